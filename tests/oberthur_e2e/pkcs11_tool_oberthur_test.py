"""pkcs11-tool and openssl against the installed library over the Oberthur simulator.

    pkcs11_tool_oberthur_test.py <libtavop11.so> <source dir>
Run under tests/cards/pcscd_fixture.py with tests/cards/oberthur_card.py:make_objects_card
in reader 0 (the CNS key pair, its certificate and personal data in the DS lists).
"""
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "piv_e2e"))
sys.path.insert(0, HERE)
from p11_session import pkcs11_tool, work_folder  # noqa: E402
from piv_env import Checks, PivInstallation, run  # noqa: E402

PIN, WRONG_PIN, NEW_PIN = "12345", "54321", "13579"
KEY_ID = "4501"
check = Checks()


def main(library, src):
    if shutil.which("pkcs11-tool") is None or shutil.which("openssl") is None:
        print("pkcs11-tool or openssl is not installed")
        return 77
    f = work_folder("tavo-oberthur-e2e-")

    with PivInstallation(library, src) as inst:
        def tool(*args):
            return pkcs11_tool(inst, *args)

        rc, out = tool("-L")
        check("-L: the Oberthur token in reader 0", rc == 0 and "OBERTHUR TEST" in out, out)

        rc, out = tool("-O")
        check("-O lists the certificate, the public key and the personal data, not the private key",
              rc == 0 and "Certificate Object" in out and "Public Key Object" in out and "Data object" in out
              and "Private Key Object" not in out, out)
        rc, out = tool("--login", "--pin", PIN, "-O")
        check("after login -O lists the private key too", rc == 0 and "Private Key Object" in out, out)

        rc, out = tool("--read-object", "--type", "cert", "--id", KEY_ID, "-o", f("cert.der"))
        card_cert = open(os.environ["TAVO_BENCH_APDU_LOG_0"] + ".cns.der", "rb").read()
        got = open(f("cert.der"), "rb").read() if rc == 0 else b""
        check("certificate read back equal to the card's", got == card_cert, out)
        run("openssl", "x509", "-inform", "DER", "-in", f("cert.der"), "-pubkey", "-noout", "-out", f("pub.pem"))

        with open(f("data"), "wb") as fh:
            fh.write(b"end to end over the Oberthur card\n" * 20)
        for mech, dgst in (("SHA256-RSA-PKCS", "-sha256"), ("SHA1-RSA-PKCS", "-sha1")):
            rc, out = tool("--login", "--pin", PIN, "--sign", "-m", mech, "--id", KEY_ID,
                           "-i", f("data"), "-o", f("sig"))
            rc2, out2, _ = run("openssl", "dgst", dgst, "-verify", f("pub.pem"), "-signature", f("sig"), f("data"))
            check("--sign %s, verified by openssl" % mech, rc == 0 and rc2 == 0 and "Verified OK" in out2,
                  out + out2)

        secret = b"a secret for the CNS key"
        with open(f("secret"), "wb") as fh:
            fh.write(secret)
        rc, out, _ = run("openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", f("pub.pem"),
                         "-pkeyopt", "rsa_padding_mode:pkcs1", "-in", f("secret"), "-out", f("ct"))
        rc2, out2 = tool("--login", "--pin", PIN, "--decrypt", "-m", "RSA-PKCS", "--id", KEY_ID,
                         "-i", f("ct"), "-o", f("pt"))
        plain = open(f("pt"), "rb").read() if rc2 == 0 else b""
        check("--decrypt RSA-PKCS of what openssl enciphered", rc == 0 and plain == secret, out + out2)

        rc, out = tool("--login", "--pin", WRONG_PIN, "-O")
        rc2, out2 = tool("-T")
        check("a wrong PIN is CKR_PIN_INCORRECT and the token shows the count low",
              rc != 0 and "CKR_PIN_INCORRECT" in out and "user PIN count low" in out2, out + out2)
        rc, out = tool("--login", "--pin", PIN, "--change-pin", "--new-pin", NEW_PIN)
        rc2, out2 = tool("--login", "--pin", NEW_PIN, "--change-pin", "--new-pin", PIN)
        rc3, out3 = tool("-T")
        check("the PIN changed and back; the good PIN cleared the counter",
              rc == 0 and rc2 == 0 and "count low" not in out3, out + out2 + out3)
    return check.result()


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:3]))
