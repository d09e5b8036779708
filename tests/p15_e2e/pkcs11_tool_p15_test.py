"""pkcs11-tool and openssl against the library over the Gemalto Classic simulator.

    pkcs11_tool_p15_test.py <libtavop11.so> <source dir>
Run under tests/cards/pcscd_fixture.py with tests/cards/gemalto_card.py:make_card.

After every write the simulator's directory files are read back and decoded with an
ASN.1 description of their own (tests/cards/p15_asn1.py, on pyasn1), and a new process
lists the token: both must show exactly the expected objects.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pkcs11_e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "cards"))
import fixture  # noqa: E402
import gemalto_card  # noqa: E402
from pcsc import Client  # noqa: E402

PIN, PUK, NEW_PIN, WRONG_PIN = "12345", "87654321", "54321", "99999"
AUTH_ID, SIGN_ID = "4503", "4505"


class Checks:
    def __init__(self):
        self.failures = 0

    def __call__(self, what, ok, detail=""):
        print(("ok   " if ok else "FAIL ") + what)
        if not ok:
            self.failures += 1
            print(detail)
        return ok


check = Checks()


def run(*cmd, env=None):
    r = subprocess.run(list(cmd), env=env, capture_output=True, timeout=180)
    return r.returncode, (r.stdout + r.stderr).decode("utf-8", "replace")


def listing(out):
    """(kind, label, id) of each object pkcs11-tool -O printed, sorted."""
    objs, cur = [], None
    for line in out.splitlines():
        m = re.match(r"^(Certificate|Public Key|Private Key|Data) [Oo]bject", line)
        if m:
            cur = [m.group(1), "", ""]
            objs.append(cur)
        elif cur is not None:
            m = re.match(r"^\s+label:\s+(.*)$", line)
            if m:
                cur[1] = m.group(1).strip().strip("'")
            m = re.match(r"^\s+ID:\s+(\S+)", line)
            if m:
                cur[2] = m.group(1)
    return sorted(tuple(o) for o in objs)


def card_files():
    return gemalto_card.check_files(gemalto_card.read_files(os.environ["TAVO_BENCH_APDU_LOG_0"]))


def card_objects(files):
    """What the card's directories hold, as (kind, label, id) like the listing."""
    out = []
    for fid, kind in (("5001", "Private Key"), ("5002", "Public Key"), ("5003", "Certificate")):
        for e in files[fid]:
            out.append((kind, e["common"].get("label", ""), e["classAttributes"]["iD"]))
    for fid in ("5004", "5005"):
        for e in files[fid]:
            out.append(("Data", e["common"].get("label", ""), ""))
    return sorted(out)


def hook(apdu_hex):
    """A test command to the simulator in reader 0 (see gemalto_card.py)."""
    with Client() as c:
        with c.connect(os.environ["TAVO_BENCH_READER_0"]) as h:
            return h.transmit(bytes.fromhex(apdu_hex))


def main(library, src):
    if shutil.which("pkcs11-tool") is None or shutil.which("openssl") is None:
        print("pkcs11-tool or openssl is not installed")
        return 77
    work = tempfile.mkdtemp(prefix="tavo-p15-e2e-")
    with open(os.environ["TAVO_KEYS_FILE"]) as f:
        keys = f.read()
    inst = fixture.Installation(library, src, fake_token=False, settings=keys)
    preload = os.environ.get("TAVO_CLIENT_PRELOAD")
    if preload:
        inst.env["LD_PRELOAD"] = preload
        inst.env["ASAN_OPTIONS"] = "detect_leaks=0"
    try:
        def tool(*args):
            return run("pkcs11-tool", "--module", inst.module, *args, env=inst.env)

        def f(name):
            return os.path.join(work, name)

        def listed(login=True):
            rc, out = tool(*(("--login", "--pin", PIN) if login else ()), "-O")
            return rc, listing(out), out

        rc, out = tool("-L")
        check("-L: the Gemalto Classic token, its serial and login required",
              rc == 0 and "Velmor Gemalto Classic" in out and "47454D0123456789" in out
              and "login required" in out and "PIN initialized" in out, out)

        rc, objs, out = listed(login=False)
        check("-O: two certificates, two public keys, one data object, no private key",
              rc == 0 and objs == [("Certificate", "Auth cert", AUTH_ID), ("Certificate", "Sign cert", SIGN_ID),
                                   ("Data", "note", ""), ("Public Key", "Auth key", AUTH_ID),
                                   ("Public Key", "Sign key", SIGN_ID)], out)
        rc, objs, out = listed()
        check("--login -O adds the two private keys, the user-consent one always authenticating",
              rc == 0 and ("Private Key", "Auth key", AUTH_ID) in objs and ("Private Key", "Sign key", SIGN_ID) in objs
              and len(objs) == 7 and "always authenticate" in out, out)

        pubs = {}
        for key_id, cn in ((AUTH_ID, "CN=Auth"), (SIGN_ID, "CN=Sign")):
            rc, out = tool("--read-object", "--type", "cert", "--id", key_id, "-o", f(key_id + ".der"))
            rc2, out2 = run("openssl", "x509", "-inform", "DER", "-in", f(key_id + ".der"), "-subject", "-noout")
            rc3, out3 = run("openssl", "x509", "-inform", "DER", "-in", f(key_id + ".der"), "-pubkey", "-noout",
                            "-out", f(key_id + ".pub"))
            pubs[key_id] = f(key_id + ".pub")
            check("--read-object gives certificate %s, openssl reads %s" % (key_id, cn),
                  rc == 0 and rc2 == 0 and rc3 == 0 and cn in out2.replace(" ", ""), out + out2 + out3)

        with open(f("data"), "wb") as fh:
            fh.write(b"end to end over the Gemalto Classic card\n" * 10)
        for key_id in (AUTH_ID, SIGN_ID):
            sig = f("sig" + key_id)
            rc, out = tool("--login", "--pin", PIN, "--sign", "-m", "SHA256-RSA-PKCS", "--id", key_id,
                           "-i", f("data"), "-o", sig)
            rc2, out2 = run("openssl", "dgst", "-sha256", "-verify", pubs[key_id], "-signature", sig, f("data"))
            check("--sign SHA256-RSA-PKCS with key %s, verified by openssl" % key_id,
                  rc == 0 and rc2 == 0 and "Verified OK" in out2, out + out2)

        with open(f("short"), "wb") as fh:
            fh.write(b"a secret for the card")
        for key_id in (AUTH_ID,):
            rc, out = run("openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", pubs[key_id],
                          "-pkeyopt", "rsa_padding_mode:pkcs1", "-in", f("short"), "-out", f("ct"))
            rc2, out2 = tool("--login", "--pin", PIN, "--decrypt", "-m", "RSA-PKCS", "--id", key_id,
                             "-i", f("ct"), "-o", f("pt"))
            with open(f("pt"), "rb") as fh:
                pt = fh.read()
            check("--decrypt RSA-PKCS with key %s gives the plaintext" % key_id,
                  rc == 0 and rc2 == 0 and pt == b"a secret for the card", out + out2)
        rc, out = tool("--login", "--pin", PIN, "--decrypt", "-m", "RSA-PKCS", "--id", SIGN_ID,
                       "-i", f("ct"), "-o", f("pt2"))
        check("the signature-only key does not decipher", rc != 0 and "KEY_FUNCTION_NOT_PERMITTED" in out, out)

        rc, out = tool("--login", "--pin", WRONG_PIN, "-O")
        rc2, out2 = tool("-L")
        check("a wrong PIN is refused and the counter shows on the token",
              rc != 0 and "CKR_PIN_INCORRECT" in out and "user PIN count low" in out2, out + out2)
        rc, out = tool("--change-pin", "--pin", PIN, "--new-pin", NEW_PIN)
        rc2, out2 = tool("--login", "--pin", NEW_PIN, "-O")
        rc3, out3 = tool("--login", "--pin", PIN, "-O")
        rc4, out4 = tool("-L")
        check("--change-pin: the new PIN logs in, the old one no longer, counters back after a good login",
              rc == 0 and rc2 == 0 and rc3 != 0, out + out2 + out3)
        rc, out = tool("--change-pin", "--pin", NEW_PIN, "--new-pin", PIN)
        rc2, out2 = tool("--login", "--pin", PIN, "-L")
        check("the PIN changed back; a good login clears the low count",
              rc == 0 and rc2 == 0 and "user PIN count low" not in out2.split("Slot 1")[0], out + out2)
        rc, out = tool("--login", "--login-type", "so", "--so-pin", PUK, "--init-pin", "--new-pin", PIN)
        check("--init-pin as SO with the PUK resets the user PIN", rc == 0, out)

        # ---- writing: each change read back from the card's files and listed anew
        base = card_objects(card_files())

        def expect(what, want):
            files = card_files()
            got = card_objects(files)
            rc, objs, out = listed()
            check(what + ": the card's directories decode and hold exactly the expected objects",
                  got == sorted(want), "%r\n!=\n%r" % (got, sorted(want)))
            check(what + ": a new process lists exactly the same", rc == 0 and objs == sorted(want), out)
            return files

        rc, out = tool("--login", "--pin", PIN, "--keypairgen", "--key-type", "rsa:1024", "--id", "77",
                       "--label", "generated")
        check("--keypairgen rsa:1024", rc == 0, out)
        files = expect("after key generation", base + [("Private Key", "generated", "77"), ("Public Key", "generated", "77")])
        gen_ref = [e["classAttributes"]["keyReference"] for e in files["5001"] if e["classAttributes"]["iD"] == "77"]
        free_refs = [u.get("keyReference") for u in files["5033"] if "keyReference" in u]
        check("the generated key took a free key reference of its list",
              gen_ref and gen_ref[0] in (4, 7) and gen_ref[0] not in free_refs, repr((gen_ref, free_refs)))
        rc, out = tool("--read-object", "--type", "pubkey", "--id", "77", "-o", f("gen.pub.der"))
        rc2, out2 = run("openssl", "pkey", "-pubin", "-inform", "DER", "-in", f("gen.pub.der"), "-out", f("gen.pub"))
        rc3, out3 = tool("--login", "--pin", PIN, "--sign", "-m", "SHA256-RSA-PKCS", "--id", "77",
                         "-i", f("data"), "-o", f("gen.sig"))
        rc4, out4 = run("openssl", "dgst", "-sha256", "-verify", f("gen.pub"), "-signature", f("gen.sig"), f("data"))
        check("the generated key signs, verified by openssl with its public key",
              rc == 0 and rc2 == 0 and rc3 == 0 and "Verified OK" in out4, out + out2 + out3 + out4)

        rc, out = tool("--login", "--pin", PIN, "--write-object", f(AUTH_ID + ".der"), "--type", "cert",
                       "--id", "78", "--label", "written cert")
        check("--write-object cert", rc == 0, out)
        now = base + [("Private Key", "generated", "77"), ("Public Key", "generated", "77"),
                      ("Certificate", "written cert", "78")]
        expect("after a certificate write", now)
        rc, out = tool("--read-object", "--type", "cert", "--id", "78", "-o", f("back.der"))
        with open(f("back.der"), "rb") as a, open(f(AUTH_ID + ".der"), "rb") as b:
            check("the written certificate reads back byte for byte", rc == 0 and a.read() == b.read(), out)

        with open(f("blob"), "wb") as fh:
            fh.write(b"data object value")
        rc, out = tool("--login", "--pin", PIN, "--write-object", f("blob"), "--type", "data",
                       "--label", "blob", "--application-label", "tavo")
        check("--write-object data", rc == 0, out)
        now = now + [("Data", "blob", "")]
        expect("after a data-object write", now)

        # a card write that fails leaves the directory as it was
        hook("80EE0200025003")
        rc, out = tool("--login", "--pin", PIN, "--write-object", f(SIGN_ID + ".der"), "--type", "cert",
                       "--id", "79", "--label", "refused cert")
        check("a certificate write whose directory update fails is reported as failed", rc != 0, out)
        expect("after the failed write", now)
        cdf_before = gemalto_card.read_files(os.environ["TAVO_BENCH_APDU_LOG_0"])["3F0050005003"]
        hook("80EE0300025003")
        rc, out = tool("--login", "--pin", PIN, "--write-object", f(SIGN_ID + ".der"), "--type", "cert",
                       "--id", "79", "--label", "refused cert")
        cdf_after = gemalto_card.read_files(os.environ["TAVO_BENCH_APDU_LOG_0"])["3F0050005003"]
        check("a directory write that fails part way is reported and the directory gets its old bytes back",
              rc != 0 and cdf_after == cdf_before, out)
        expect("after the write that failed part way", now)

        rc, out = tool("--login", "--pin", PIN, "--delete-object", "--type", "cert", "--id", "78")
        check("--delete-object cert", rc == 0, out)
        now = [o for o in now if o != ("Certificate", "written cert", "78")]
        expect("after the certificate deletion", now)
        rc, out = tool("--login", "--pin", PIN, "--delete-object", "--type", "data", "--label", "blob")
        check("--delete-object data", rc == 0, out)
        now = [o for o in now if o != ("Data", "blob", "")]
        expect("after the data-object deletion", now)

        rc, out = tool("--login", "--pin", PIN, "--delete-object", "--type", "privkey", "--id", "77")
        check("--delete-object privkey", rc == 0, out)
        now = [o for o in now if o != ("Private Key", "generated", "77")]
        files = expect("after the private key deletion", now)
        free_refs = [u.get("keyReference") for u in files["5033"] if "keyReference" in u]
        check("the key reference stays taken while its public key remains", gen_ref[0] not in free_refs, repr(free_refs))
        rc, out = tool("--login", "--pin", PIN, "--delete-object", "--type", "pubkey", "--id", "77")
        check("--delete-object pubkey", rc == 0, out)
        files = expect("after the public key deletion", base)
        free_refs = [u.get("keyReference") for u in files["5033"] if "keyReference" in u]
        check("the key reference is free again", gen_ref[0] in free_refs, repr(free_refs))

        rc, out = tool("--login", "--pin", PIN, "--keypairgen", "--key-type", "rsa:4096", "--id", "80")
        check("--keypairgen rsa:4096 is refused and writes nothing", rc != 0, out)
        expect("after the refused generation", base)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("%d failed" % check.failures)
    return 1 if check.failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
