"""pkcs11-tool and openssl against the library over the PIV simulator.

    pkcs11_tool_piv_test.py <libtavop11.so> <source dir> plain|maker
Run under tests/cards/pcscd_fixture.py with tests/cards/piv_card.py:make_card (plain)
or :make_maker_card_own_serial (maker, secure channel) in reader 0.
"""
import datetime
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from piv_env import (IDS, NEW_PIN, PIN, PUK, WRONG_PIN, Checks, PivInstallation, apdu_lines, apdus,  # noqa: E402
                     exported_cert, fixture, hex_id, run)

check = Checks()


def flags_line(out):
    return next((line for line in out.splitlines() if "token flags" in line), "")


def make_certificate(pub_der, path):
    """A certificate for the public key (DER SubjectPublicKeyInfo), by a throwaway CA."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    from cryptography.x509.oid import NameOID
    ca = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    now = datetime.datetime(2026, 6, 1)
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "GENERATED ON CARD")]))
            .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "E2E CA")]))
            .public_key(serialization.load_der_public_key(pub_der)).serial_number(77)
            .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=30))
            .sign(ca, hashes.SHA256()))
    with open(path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.DER))


def log_excerpt(inst, n=40):
    """The driver's last log lines, to show why a step failed."""
    newest = max(inst.log_files(), key=os.path.getmtime)
    lines = [line for line in open(newest, "rb").read().decode("latin-1").splitlines()
             if "token-piv" in line or "C.InitToken" in line
             or "ERROR" in line and "GetSlotEvent" not in line and "GetAttributeValue" not in line]
    return "\n".join(lines[-n:])


def main(library, src, kind):
    if shutil.which("pkcs11-tool") is None or shutil.which("openssl") is None:
        print("pkcs11-tool or openssl is not installed")
        return 77
    maker = kind == "maker"
    work = tempfile.mkdtemp(prefix="tavo-piv-e2e-")

    def f(name):
        return os.path.join(work, name)

    with PivInstallation(library, src) as inst:
        def tool(*args):
            before = apdus()
            rc, out, _ = run("pkcs11-tool", "--module", inst.module, *args, env=inst.env)
            return rc, out, apdus() - before

        rc, out, _ = tool("-L")
        label = "PIV MAKER TEST" if maker else "P-0000000000000000"
        check("-L: the PIV token in reader 0 (%s)" % label,
              rc == 0 and ("token label        : " + label) in out and "login required" in out, out)
        if maker:
            secured = [c for c, _ in apdu_lines() if c[:2] == "84" and c[2:4] == "82"]
            check("the maker's card asked for the channel: EXTERNAL AUTHENTICATE with its C-MAC", len(secured) >= 1)

        rc, out, _ = tool("-O")
        check("-O lists the four certificates and their public keys",
              rc == 0 and out.count("Certificate Object") == 4 and out.count("Public Key Object") == 4
              and "CN=PIV DIGSIG TEST" in out, out + log_excerpt(inst))

        for ref, cid in sorted(IDS.items()):
            rc, out, _ = tool("--read-object", "--type", "cert", "--id", hex_id(cid), "-o", f("%02X.der" % ref))
            got = open(f("%02X.der" % ref), "rb").read() if rc == 0 else b""
            check("certificate of %02X read back equal to the card's" % ref, got == exported_cert(ref), out)
            with open(f("%02X.pem" % ref), "wb") as fh:
                fh.write(exported_cert(ref))
            run("openssl", "x509", "-inform", "DER", "-in", f("%02X.der" % ref), "-pubkey", "-noout",
                "-out", f("%02X.pub" % ref))

        with open(f("data"), "wb") as fh:
            fh.write(b"end to end over the PIV card\n" * 30)
        rc, out, n = tool("--login", "--pin", PIN, "--sign", "-m", "SHA256-RSA-PKCS", "--id", hex_id(IDS[0x9C]),
                          "-i", f("data"), "-o", f("sig"))
        rc2, out2, _ = run("openssl", "dgst", "-sha256", "-verify", f("9C.pub"), "-signature", f("sig"), f("data"))
        check("--login --sign SHA256-RSA-PKCS by 9C (2048 bits, chained), verified by openssl",
              rc == 0 and rc2 == 0 and "Verified OK" in out2, out + out2)

        with open(f("secret"), "wb") as fh:
            fh.write(b"a secret for the key management key")
        rc, out, _ = run("openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", f("9D.pub"),
                         "-pkeyopt", "rsa_padding_mode:pkcs1", "-in", f("secret"), "-out", f("ct"))
        rc2, out2, _ = tool("--login", "--pin", PIN, "--decrypt", "-m", "RSA-PKCS", "--id", hex_id(IDS[0x9D]),
                            "-i", f("ct"), "-o", f("pt"))
        with open(f("pt"), "rb") as fh:
            plain = fh.read() if rc2 == 0 else b""
        check("--decrypt RSA-PKCS with 9D of what openssl enciphered",
              rc == 0 and rc2 == 0 and plain == b"a secret for the key management key", out + out2)

        # Wrong PINs: the counter in the token flags (ten tries), then locked.
        expected = ["user PIN count low", "final user PIN try", "user PIN locked"]
        for i in range(1, 11):
            rc, out, _ = tool("--login", "--pin", WRONG_PIN, "-O")
            if i not in (1, 9, 10):
                continue
            flag = expected[0] if i == 1 else expected[1] if i == 9 else expected[2]
            rc2, out2, _ = tool("-T")
            want = "CKR_PIN_LOCKED" if i == 10 and "CKR_PIN_LOCKED" in out else "CKR_PIN_INCORRECT"
            check("wrong PIN %d: %s, and the token flags show '%s'" % (i, want, flag),
                  rc != 0 and want in out and flag in flags_line(out2)
                  and all(x not in flags_line(out2) for x in expected if x != flag), out + out2)
        rc, out, _ = tool("--login", "--pin", PIN, "-O")
        check("the right PIN is refused once the PIN is blocked", rc != 0 and "CKR_PIN_LOCKED" in out, out)

        rc, out, _ = tool("--init-pin", "--login", "--login-type", "so", "--so-pin", PUK, "--new-pin", PIN)
        rc2, out2, _ = tool("-T")
        check("unblock with the PUK (SO login, C_InitPIN) clears the counter flags",
              rc == 0 and rc2 == 0 and all(x not in flags_line(out2) for x in expected), out + out2)

        rc, out, _ = tool("--login", "--pin", PIN, "--change-pin", "--new-pin", NEW_PIN)
        check("--change-pin", rc == 0 and "PIN successfully changed" in out, out)
        rc, out, _ = tool("--login", "--pin", NEW_PIN, "--sign", "-m", "SHA256-RSA-PKCS", "--id", hex_id(IDS[0x9C]),
                          "-i", f("data"), "-o", f("sig2"))
        rc2, out2, _ = run("openssl", "dgst", "-sha256", "-verify", f("9C.pub"), "-signature", f("sig2"), f("data"))
        check("the new PIN signs", rc == 0 and rc2 == 0, out + out2)
        rc, out, _ = tool("--login", "--pin", PIN, "-O")
        check("the old PIN no longer logs in", rc != 0 and "CKR_PIN_INCORRECT" in out, out)
        rc, out, _ = tool("--login", "--pin", NEW_PIN, "--change-pin", "--new-pin", PIN)
        check("--change-pin back", rc == 0, out)

        # Card management: the label (C_InitToken, which also empties the card and sets
        # the installation's user PIN), then a key generated into a retired container and
        # its certificate; a new process lists them.
        pin = PIN
        if maker:
            new_label = "RENAMED PIV"
            rc, out, _ = tool("--init-token", "--label", new_label, "--so-pin", PUK)
            check("C_InitToken with the PUK changes the label", rc == 0, out + log_excerpt(inst))
            pin = fixture.INIT_TOKEN_USER_PIN
        gid, glabel = "4745", "GENERATED"
        rc, out, _ = tool("--login", "--pin", pin, "--keypairgen", "--key-type", "rsa:1024", "--id", gid,
                          "--label", glabel)
        check("--keypairgen rsa:1024 into a retired container", rc == 0 and "Private Key Object" in out,
              out + log_excerpt(inst))
        rc, out, _ = tool("--read-object", "--type", "pubkey", "--id", gid, "-o", f("gen.pub.der"))
        ok = rc == 0 and os.path.getsize(f("gen.pub.der")) > 100
        if ok:
            make_certificate(open(f("gen.pub.der"), "rb").read(), f("gen.der"))
        rc2, out2, _ = tool("--login", "--pin", pin, "--write-object", f("gen.der"), "--type", "cert",
                            "--id", gid, "--label", glabel)
        check("its certificate written to the card", ok and rc2 == 0, out + out2)
        rc, out, _ = tool("--login", "--pin", pin, "--sign", "-m", "SHA256-RSA-PKCS", "--id", gid,
                          "-i", f("data"), "-o", f("gsig"))
        run("openssl", "x509", "-inform", "DER", "-in", f("gen.der"), "-pubkey", "-noout", "-out", f("gen.pub"))
        rc2, out2, _ = run("openssl", "dgst", "-sha256", "-verify", f("gen.pub"), "-signature", f("gsig"), f("data"))
        check("the generated key signs, verified with its certificate", rc == 0 and rc2 == 0, out + out2)
        written = [c for c, _ in apdu_lines() if c[2:8] == "DB3FFF" and "5C035FC10D" in c]
        check("the key's container 5FC10D was written (key record, then certificate)", len(written) >= 2)

        rc, out, _ = tool("--login", "--pin", pin, "-L", "-O")
        want_certs = 1 if maker else 5
        check("a new process lists the generated key and its certificate (%d certificates)%s"
              % (want_certs, " under the new label" if maker else ""),
              rc == 0 and "GENERATED" in out and "CN=GENERATED ON CARD" in out
              and out.count("Certificate Object") == want_certs
              and (not maker or "token label        : RENAMED PIV" in out), out)

        text = inst.log_text()
        secrets = [PIN, PUK, NEW_PIN, WRONG_PIN, fixture.INIT_TOKEN_USER_PIN]
        forms = [v for x in secrets for v in (x, x.encode().hex(), x.encode().hex().upper(),
                                               "".join("\\x%02x" % b for b in x.encode()))]
        forms += [v.lower() for v in piv_card_settings().values()] + list(piv_card_settings().values())
        found = [v for v in forms if v in text]
        check("the log (%d characters) holds no PIN, PUK nor administration key" % len(text),
              "C_Login" in text and not found, "found: %r" % found)
    shutil.rmtree(work, ignore_errors=True)
    return check.result()


def piv_card_settings():
    import piv_card
    return piv_card.settings()


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
