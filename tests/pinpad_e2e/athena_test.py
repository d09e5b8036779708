"""pkcs11-tool and openssl against the library over the Athena simulator.

    athena_test.py <libtavop11.so> <source dir> <tavo-logdecipher>
Run under tests/cards/pcscd_fixture.py with tests/cards/athena_card.py:make_e2e_card.
"""
import json
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ts_e2e"))
import ts_env  # noqa: E402  (puts tests/pkcs11_e2e on the path)
import fixture  # noqa: E402
from ts_env import CNS_ID, DS_ID, NEW_PIN, PIN, PUK, WRONG_PIN, Checks, TsInstallation, leaks, run  # noqa: E402

check = Checks()


def apdu_lines(reader=0):
    path = os.environ["TAVO_BENCH_APDU_LOG_%d" % reader]
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line.split()[0].upper() for line in f if line.strip()]


def flags_line(out, slot=0):
    """The token flags line of slot `slot` in a -L/-T listing (the first one otherwise)."""
    mark = "Slot %d (" % slot
    if mark in out:
        out = out[out.index(mark):]
    return next((line for line in out.splitlines() if "token flags" in line), "")


def main(library, src, decipher):
    if shutil.which("pkcs11-tool") is None or shutil.which("openssl") is None:
        print("pkcs11-tool or openssl is not installed")
        return 77
    work = tempfile.mkdtemp(prefix="tavo-athena-e2e-")
    ts_env.CONF = fixture.CONF

    def f(name):
        return os.path.join(work, name)

    with TsInstallation(library, src) as inst:
        def tool(*args):
            return run("pkcs11-tool", "--module", inst.module, *args, env=inst.env)

        rc, out = tool("-L", "-T")
        check("-L -T: the Athena token with its label, maker, model and serial",
              rc == 0 and "token label        : Velmor Ferrona" in out and "token manufacturer : Athena" in out
              and "token model        : 2048" in out and "serial num         : 1234567890ABCDEF" in out, out)
        rc, out = run(sys.executable, os.path.join(HERE, "pinpad_memory_test.py"), "--info", inst.module,
                      env=inst.env)
        # athena_card.FREE_MEMORY and FREE_PRIVATE: the free figure is above the 0x10000 total
        want = ["2048", 0x2A000, 0x2A000, 0x2A000, 0x7F00]
        check("C_GetTokenInfo: free memory from the card, totals raised to it, free private from its own query",
              rc == 0 and json.loads(out.strip().splitlines()[-1])[0] == want, out)
        rc, out = tool("-M")
        check("-M: RSA key generation, RSA-PKCS and RSA-X-509 up to 2048 bits, no PSS nor OAEP",
              rc == 0 and "RSA-PKCS-KEY-PAIR-GEN" in out and "RSA-X-509" in out and "keySize={1024,2048}" in out
              and "RSA-PKCS-PSS" not in out and "RSA-PKCS-OAEP" not in out, out)

        rc, out = tool("-O")
        check("-O lists both certificates and public keys",
              rc == 0 and out.count("Certificate Object") == 2 and "CN=CNS TEST" in out and "CN=DS TEST" in out
              and out.count("Public Key Object") == 2, out)
        rc, out = tool("--login", "--pin", PIN, "-O")
        check("--login -O shows both private keys, the DS key always-authenticate",
              rc == 0 and out.count("Private Key Object") == 2 and "always authenticate" in out, out)

        for key_id, name in ((CNS_ID, "cns"), (DS_ID, "ds")):
            rc, out = tool("--read-object", "--type", "cert", "--id", key_id, "-o", f(name + ".der"))
            rc2, out2 = run("openssl", "x509", "-inform", "DER", "-in", f(name + ".der"), "-pubkey", "-noout",
                            "-out", f(name + ".pub"))
            check("the %s certificate reads and openssl takes it" % name.upper(), rc == 0 and rc2 == 0, out + out2)

        with open(f("data"), "wb") as fh:
            fh.write(b"signed on the Athena card\n" * 20)
        for label, key_id, pub in (("CNS key (1024)", CNS_ID, "cns.pub"),
                                   ("DS key (2048, the 1024-bit command form)", DS_ID, "ds.pub")):
            sig = f("sig-" + key_id)
            rc, out = tool("--login", "--pin", PIN, "--sign", "-m", "SHA256-RSA-PKCS", "--id", key_id,
                           "-i", f("data"), "-o", sig)
            rc2, out2 = run("openssl", "dgst", "-sha256", "-verify", f(pub), "-signature", sig, f("data"))
            check("--sign SHA256-RSA-PKCS with the %s, verified by openssl" % label,
                  rc == 0 and rc2 == 0 and "Verified OK" in out2, out + out2)

        with open(f("short"), "wb") as fh:
            fh.write(b"a secret for the Athena CNS key")
        rc, out = run("openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", f("cns.pub"),
                      "-pkeyopt", "rsa_padding_mode:pkcs1", "-in", f("short"), "-out", f("ct"))
        rc2, out2 = tool("--login", "--pin", PIN, "--decrypt", "-m", "RSA-PKCS", "--id", CNS_ID,
                         "-i", f("ct"), "-o", f("pt"))
        plain = open(f("pt"), "rb").read() if rc2 == 0 else b""
        check("--decrypt RSA-PKCS of what openssl enciphered", rc == 0 and rc2 == 0
              and plain == b"a secret for the Athena CNS key", out + out2)
        rc2, out2 = tool("--login", "--pin", PIN, "--decrypt", "-m", "RSA-X-509", "--id", CNS_ID,
                         "-i", f("ct"), "-o", f("raw"))
        raw = open(f("raw"), "rb").read() if rc2 == 0 else b""
        check("--decrypt RSA-X-509 gives the raw block, padding and all",
              rc2 == 0 and len(raw) == 128 and raw[:2] == b"\x00\x02"
              and raw.endswith(b"\x00a secret for the Athena CNS key"), out2 + raw.hex())

        # PIN counters on the card: two wrong tries leave the right PIN working, three lock it.
        for i in (1, 2):
            rc, out = tool("--login", "--pin", WRONG_PIN, "-O")
            check("wrong PIN %d: CKR_PIN_INCORRECT" % i, rc != 0 and "CKR_PIN_INCORRECT" in out, out)
        rc, out = tool("--login", "--pin", PIN, "-O")
        check("the right PIN after two wrong ones logs in (the counter is reset)", rc == 0, out)
        for i in (1, 2, 3):
            rc, out = tool("--login", "--pin", WRONG_PIN, "-O")
        check("the third wrong PIN in a row is refused", rc != 0 and ("CKR_PIN_INCORRECT" in out or "CKR_PIN_LOCKED" in out),
              out)
        rc, out = tool("--login", "--pin", PIN, "-O")
        check("then the right PIN is refused: CKR_PIN_LOCKED", rc != 0 and "CKR_PIN_LOCKED" in out, out)
        rc, out = tool("-T")
        check("no retry-counter flags are reported", rc == 0 and "PIN count low" not in out
              and "PIN locked" not in out, out)

        rc, out = tool("--init-pin", "--login", "--login-type", "so", "--so-pin", PUK, "--new-pin", PIN)
        rc2, out2 = tool("--login", "--pin", PIN, "-O")
        check("unblock with the PUK (SO login, C_InitPIN): the PIN logs in again", rc == 0 and rc2 == 0, out + out2)

        rc, out = tool("--login", "--pin", PIN, "--change-pin", "--new-pin", NEW_PIN)
        check("--change-pin", rc == 0 and "PIN successfully changed" in out, out)
        rc, out = tool("--login", "--pin", NEW_PIN, "--sign", "-m", "SHA256-RSA-PKCS", "--id", DS_ID,
                       "-i", f("data"), "-o", f("sig2"))
        rc2, out2 = run("openssl", "dgst", "-sha256", "-verify", f("ds.pub"), "-signature", f("sig2"), f("data"))
        check("the new PIN signs with the DS key (its PIN changed with the CNS PIN)",
              rc == 0 and rc2 == 0 and "Verified OK" in out2, out + out2)
        rc, out = tool("--login", "--pin", PIN, "-O")
        check("the old PIN no longer logs in", rc != 0 and "CKR_PIN_INCORRECT" in out, out)
        rc, out = tool("--login", "--pin", NEW_PIN, "--change-pin", "--new-pin", PIN)
        check("--change-pin back", rc == 0, out)

        # An imported RSA-2048 key: modulus and private exponent, each object in two parts.
        run("openssl", "genrsa", "-out", f("imp2.pem"), "2048")
        run("openssl", "pkey", "-in", f("imp2.pem"), "-outform", "DER", "-out", f("imp2.key"))
        run("openssl", "pkey", "-in", f("imp2.pem"), "-pubout", "-out", f("imp2.pub"))
        before = apdu_lines()
        rc, out = tool("--login", "--pin", PIN, "--write-object", f("imp2.key"), "--type", "privkey",
                       "--id", "4155", "--label", "ath-key2048")
        puts = [c[:10] for c in apdu_lines()[len(before):] if c[2:8] == "DA016E"]
        rc2, out2 = tool("--login", "--pin", PIN, "--sign", "-m", "SHA256-RSA-PKCS", "--id", "4155",
                         "-i", f("data"), "-o", f("sig-imp2"))
        rc3, out3 = run("openssl", "dgst", "-sha256", "-verify", f("imp2.pub"), "-signature", f("sig-imp2"),
                        f("data"))
        check("an imported RSA-2048 key: each key object in 200 bytes (CLA 10) and the rest; it signs, "
              "verified by openssl",
              rc == 0 and puts == ["10DA016EC8", "00DA016E56", "10DA016EC8", "00DA016E56"] and rc2 == 0
              and rc3 == 0 and "Verified OK" in out3, out + out2 + out3 + repr(puts))

        # Writing on the full-P11 file system (DF 4FFF): a data object, an imported key pair
        # with its certificate, then their removal.
        with open(f("blob"), "wb") as fh:
            fh.write(b"athena data object value")
        rc, out = tool("--login", "--pin", PIN, "--write-object", f("blob"), "--type", "data", "--label", "ath-data")
        rc2, out2 = tool("--login", "--pin", PIN, "-O")
        check("a data object written to the card is listed", rc == 0 and rc2 == 0 and "ath-data" in out2, out + out2)
        rc, out = run("openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", f("imp.pem"),
                      "-subj", "/CN=ATHENA IMPORT", "-days", "2", "-outform", "DER", "-out", f("imp.der"))
        rc2, out2 = run("openssl", "pkey", "-in", f("imp.pem"), "-outform", "DER", "-out", f("imp.key"))
        run("openssl", "x509", "-inform", "DER", "-in", f("imp.der"), "-pubkey", "-noout", "-out", f("imp.pub"))
        before = apdu_lines()
        rc3, out3 = tool("--login", "--pin", PIN, "--write-object", f("imp.key"), "--type", "privkey",
                         "--id", "4154", "--label", "ath-key")
        puts = [c for c in apdu_lines()[len(before):] if c[2:8] == "DA016E"]
        rc4, out4 = tool("--login", "--pin", PIN, "--write-object", f("imp.der"), "--type", "cert",
                         "--id", "4154", "--label", "ath-cert")
        check("an RSA-1024 key imported: modulus (20 K) and exponent (21 K) objects by PUT DATA, and its certificate",
              rc == 0 and rc2 == 0 and rc3 == 0 and rc4 == 0 and len(puts) == 2
              and all(c.startswith("00DA016E") for c in puts), out + out2 + out3 + out4 + repr(puts))
        rc, out = tool("--login", "--pin", PIN, "--sign", "-m", "SHA256-RSA-PKCS", "--id", "4154",
                       "-i", f("data"), "-o", f("sig-imp"))
        rc2, out2 = run("openssl", "dgst", "-sha256", "-verify", f("imp.pub"), "-signature", f("sig-imp"), f("data"))
        check("the imported key signs, verified by openssl with its certificate",
              rc == 0 and rc2 == 0 and "Verified OK" in out2, out + out2)
        # C_SetAttributeValue: the new ID is written to the card (a later process reads it back)
        before = apdu_lines()
        rc, out = tool("--login", "--pin", PIN, "--set-id", "4155", "--id", "4154", "--type", "cert")
        writes = [c for c in apdu_lines()[len(before):] if c[2:4] in ("D6", "DC", "E2")]
        rc2, out2 = tool("--login", "--pin", PIN, "-O")
        cert = out2[out2.find("ath-cert"):]
        check("--set-id on the imported certificate: written to the card, read back by a new session; "
              "the key keeps its ID",
              rc == 0 and rc2 == 0 and writes and "ID:         4155" in cert.split("Object;")[0]
              and out2.count("ID:         4154") >= 1, out + out2 + repr(writes))
        before = apdu_lines()
        rc, out = tool("--login", "--pin", PIN, "--delete-object", "--type", "privkey", "--id", "4154")
        deletes = [c[:14] for c in apdu_lines()[len(before):] if c[2:4] == "E4"]
        rc2, out2 = tool("--login", "--pin", PIN, "--delete-object", "--type", "data", "--label", "ath-data")
        rc3, out3 = tool("--login", "--pin", PIN, "-O")
        bso = [d for d in deletes if d.startswith("00E40A0002")]
        check("destroying: the key's objects go by DELETE FILE 0A (21 K, then 20 K), its files by 02; "
              "the data object goes too",
              rc == 0 and rc2 == 0 and "ath-key\n" not in out3 and "ath-data" not in out3 and "ath-cert" in out3
              and [d[10:12] for d in bso] == ["21", "20"] and any(d.startswith("00E40200") for d in deletes),
              out + out2 + out3 + repr(deletes))

        # Key pairs generated on the card: the public key read back with Athena's own
        # command and stored in records (1024) or a binary file (2048).
        for bits, key_id in ((1024, "4701"), (2048, "4702")):
            before = apdu_lines()
            rc, out = tool("--login", "--pin", PIN, "--keypairgen", "--key-type", "rsa:%d" % bits, "--id", key_id,
                           "--label", "gen%d" % bits)
            cmds = apdu_lines()[len(before):]
            reads = [c for c in cmds if c in ("002A8A1000", "002A8A1100")]
            gen = [c for c in cmds if c.startswith("00460000")]
            rc2, out2 = tool("--read-object", "--type", "pubkey", "--id", key_id, "-o", f("gen.der"))
            rc3, out3 = run("openssl", "pkey", "-pubin", "-inform", "DER", "-in", f("gen.der"), "-out", f("gen.pub"))
            rc4, out4 = tool("--login", "--pin", PIN, "--sign", "-m", "SHA256-RSA-PKCS", "--id", key_id,
                             "-i", f("data"), "-o", f("sig-gen"))
            rc5, out5 = run("openssl", "dgst", "-sha256", "-verify", f("gen.pub"), "-signature", f("sig-gen"),
                            f("data"))
            check("RSA-%d key pair generated (GENERATE without a file, modulus and exponent read back), "
                  "its signature verified by openssl with the stored public key" % bits,
                  rc == 0 and reads == ["002A8A1000", "002A8A1100"] and len(gen) == 1 and gen[0][14:18] == "0000"
                  and rc2 == 0 and rc3 == 0 and rc4 == 0 and rc5 == 0 and "Verified OK" in out5,
                  out + out2 + out3 + out4 + out5 + "\n".join(cmds))

        # A key pair generated in the free DS slot 1 (key 11, public key in 7110 8011).
        before = apdu_lines()
        rc, out = tool("--login", "--pin", PIN, "--keypairgen", "--key-type", "rsa:2048", "--label", "DS1")
        cmds = apdu_lines()[len(before):]
        gen = [c for c in cmds if c.startswith("00460000")]
        rc2, out2 = tool("--read-object", "--type", "pubkey", "--id", "445331", "-o", f("ds1.der"))
        rc3, out3 = run("openssl", "pkey", "-pubin", "-inform", "DER", "-in", f("ds1.der"), "-out", f("ds1.pub"))
        rc4, out4 = tool("--login", "--pin", PIN, "--sign", "-m", "SHA256-RSA-PKCS", "--id", "445331", "-i", f("data"),
                         "-o", f("sig-ds1"))
        rc5, out5 = run("openssl", "dgst", "-sha256", "-verify", f("ds1.pub"), "-signature", f("sig-ds1"), f("data"))
        check("a DS key pair generated in slot 1 (GENERATE of key 11), its signature verified by openssl",
              rc == 0 and len(gen) == 1 and gen[0][10:14] == "2011" and rc2 == 0 and rc3 == 0 and rc4 == 0
              and "Verified OK" in out5, out + out2 + out3 + out4 + out5)

        # Reader 1: the DS area is not initialised (SELECT of the signature DF answers 6283).
        slot1 = ["--slot-index", "1"]
        rc, out = tool(*slot1, "-T")
        check("a card whose DS area is not initialised: the user PIN is shown not initialised",
              rc == 0 and "PIN initialized" not in flags_line(out, 1), out)
        before = apdu_lines(1)
        rc, out = tool(*slot1, "--init-pin", "--login", "--login-type", "so", "--so-pin", PUK, "--new-pin", PIN)
        cmds = apdu_lines(1)[len(before):]
        steps = [i for i, c in enumerate(cmds) if c.startswith("0020009B08") or c == "00440000"
                 or c.startswith("002C009A")]
        order = [cmds[i][:8] for i in steps]
        rc2, out2 = tool(*slot1, "-T")
        check("the unblock verifies the DS PUK, activates the DS area (00 44 00 00), then resets the DS PIN",
              rc == 0 and order[:2] == ["0020009B", "00440000"] and order[-1] == "002C009A"
              and "PIN initialized" in flags_line(out2, 1),
              out + out2 + "\n".join(cmds))

        text = inst.deciphered_log(decipher)
        check("the card went to the Athena driver", "token_class_athena" in text, text[-2000:])
        found = leaks(text, [PIN, PUK, NEW_PIN, WRONG_PIN])
        check("the deciphered log holds no PIN nor PUK", not found, "found: %r" % found)
    ts_env.CONF = fixture.CONF + "tdefaultlabel=Site Athena Label\n"
    with TsInstallation(library, src) as inst:
        rc, out = run("pkcs11-tool", "--module", inst.module, "-T", env=inst.env)
        check("tdefaultlabel replaces the token label", rc == 0 and "token label        : Site Athena Label" in out, out)
    shutil.rmtree(work, ignore_errors=True)
    return check.result()


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
