"""pkcs11-tool and openssl against the library over the InCard/TS simulator.

    pkcs11_tool_ts_test.py <libtavop11.so> <source dir> <tavo-logdecipher>
Run under tests/cards/pcscd_fixture.py with tests/cards/ts_card.py:make_e2e_card.
"""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ts_env import CNS_ID, DS_ID, NEW_PIN, PIN, PUK, WRONG_PIN, Checks, TsInstallation, apdus, leaks, run  # noqa: E402

check = Checks()


def flags_line(out):
    return next((line for line in out.splitlines() if "token flags" in line), "")


def main(library, src, decipher):
    if shutil.which("pkcs11-tool") is None or shutil.which("openssl") is None:
        print("pkcs11-tool or openssl is not installed")
        return 77
    work = tempfile.mkdtemp(prefix="tavo-ts-e2e-")
    with TsInstallation(library, src) as inst:
        def tool(*args):
            before = apdus()
            rc, out = run("pkcs11-tool", "--module", inst.module, *args, env=inst.env)
            return rc, out, apdus() - before

        def f(name):
            return os.path.join(work, name)

        rc, out, _ = tool("-L", "-T")
        check("-L -T: the card's token in reader 0",
              rc == 0 and "token label        : TS TEST TOKEN" in out
              and "serial num         : 1234567890ABCDEF" in out and "login required" in out, out)

        rc, out, cold = tool("-O")
        check("-O lists both certificates and public keys",
              rc == 0 and out.count("Certificate Object") == 2 and "CN=CNS TEST" in out
              and "CN=DS TEST" in out and out.count("Public Key Object") == 2, out)
        rc2, out2, warm = tool("-O")
        check("-O again in a new process uses the cache (%d APDUs, then %d)" % (cold, warm),
              rc2 == 0 and out2 == out and 0 < warm < cold, out2)

        rc, out, _ = tool("--login", "--pin", PIN, "-O")
        check("--login -O shows the private keys",
              rc == 0 and out.count("Private Key Object") == 2 and "always authenticate" in out, out)

        rc, out, _ = tool("--test", "--login", "--pin", PIN)
        check("--test --login: digests, signatures and decryption with both keys, no error",
              rc == 0 and "No errors" in out and "testing key 1 (DS User Private Key 0)" in out
              and "ERR" not in out, out)

        rc, out, _ = tool("--read-object", "--type", "cert", "--id", CNS_ID, "-o", f("cns.der"))
        rc2, out2 = run("openssl", "x509", "-inform", "DER", "-in", f("cns.der"), "-pubkey", "-noout",
                        "-out", f("cns.pub"))
        check("--read-object gives the CNS certificate openssl reads", rc == 0 and rc2 == 0, out + out2)
        rc, out, _ = tool("--read-object", "--type", "cert", "--id", DS_ID, "-o", f("ds.der"))
        rc2, out2 = run("openssl", "x509", "-inform", "DER", "-in", f("ds.der"), "-pubkey", "-noout",
                        "-out", f("ds.pub"))
        check("--read-object gives the DS certificate openssl reads", rc == 0 and rc2 == 0, out + out2)

        with open(f("data"), "wb") as fh:
            fh.write(b"end to end over the InCard/TS card\n" * 20)
        for label, key_id, pub in (("CNS key", CNS_ID, "cns.pub"), ("DS key (always authenticate)", DS_ID, "ds.pub")):
            sig = f("sig-" + key_id)
            rc, out, _ = tool("--login", "--pin", PIN, "--sign", "-m", "SHA256-RSA-PKCS", "--id", key_id,
                              "-i", f("data"), "-o", sig)
            rc2, out2 = run("openssl", "dgst", "-sha256", "-verify", f(pub), "-signature", sig, f("data"))
            check("--sign SHA256-RSA-PKCS with the %s, verified by openssl" % label,
                  rc == 0 and rc2 == 0 and "Verified OK" in out2, out + out2)

        with open(f("short"), "wb") as fh:
            fh.write(b"a secret for the CNS key")
        rc, out = run("openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", f("cns.pub"),
                      "-pkeyopt", "rsa_padding_mode:pkcs1", "-in", f("short"), "-out", f("ct"))
        rc2, out2, _ = tool("--login", "--pin", PIN, "--decrypt", "-m", "RSA-PKCS", "--id", CNS_ID,
                            "-i", f("ct"), "-o", f("pt"))
        with open(f("pt"), "rb") as fh:
            plain = fh.read() if rc2 == 0 else b""
        check("--decrypt RSA-PKCS of what openssl enciphered with the certificate",
              rc == 0 and rc2 == 0 and plain == b"a secret for the CNS key", out + out2)

        # Wrong PINs: the counter in the token flags, then locked.
        expected = ["user PIN count low", "final user PIN try", "user PIN locked"]
        for i, flag in enumerate(expected, 1):
            rc, out, _ = tool("--login", "--pin", WRONG_PIN, "-O")
            want = "CKR_PIN_INCORRECT"
            rc2, out2, _ = tool("-T")
            check("wrong PIN %d: %s, and the token flags show '%s'" % (i, want, flag),
                  rc != 0 and want in out and flag in flags_line(out2)
                  and all(x not in flags_line(out2) for x in expected if x != flag), out + out2)
        rc, out, _ = tool("--login", "--pin", PIN, "-O")
        check("the right PIN is refused once the PIN is locked", rc != 0 and "CKR_PIN_LOCKED" in out, out)

        rc, out, _ = tool("--init-pin", "--login", "--login-type", "so", "--so-pin", PUK, "--new-pin", PIN)
        rc2, out2, _ = tool("-T")
        check("unblock with the PUK (SO login, C_InitPIN) clears the counter flags",
              rc == 0 and rc2 == 0 and all(x not in flags_line(out2) for x in expected), out + out2)

        rc, out, _ = tool("--login", "--pin", PIN, "--change-pin", "--new-pin", NEW_PIN)
        check("--change-pin", rc == 0 and "PIN successfully changed" in out, out)
        rc, out, _ = tool("--login", "--pin", NEW_PIN, "--sign", "-m", "SHA256-RSA-PKCS", "--id", CNS_ID,
                          "-i", f("data"), "-o", f("sig2"))
        rc2, out2 = run("openssl", "dgst", "-sha256", "-verify", f("cns.pub"), "-signature", f("sig2"), f("data"))
        check("the new PIN signs", rc == 0 and rc2 == 0, out + out2)
        rc, out, _ = tool("--login", "--pin", PIN, "-O")
        check("the old PIN no longer logs in", rc != 0 and "CKR_PIN_INCORRECT" in out, out)
        rc, out, _ = tool("--login", "--pin", NEW_PIN, "--change-pin", "--new-pin", PIN)
        check("--change-pin back", rc == 0, out)

        text = inst.deciphered_log(decipher)
        check("the log deciphers (%d characters)" % len(text), "C_Login" in text and "<<" not in text, text[-2000:])
        found = leaks(text, [PIN, PUK, NEW_PIN, WRONG_PIN])
        check("the deciphered log holds no PIN nor PUK", not found, "found: %r" % found)
    shutil.rmtree(work, ignore_errors=True)
    return check.result()


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
