"""The minidriver front through the CSP stand-in over the InCard/TS simulator: the
command-line face (files, containers and certificates, PIN, signatures checked with
openssl, RSA decryption of data enciphered with openssl) and the native checks of
minidriver_e2e (PIN change and counters, every signing road, properties, malformed
key blobs and padding records, recycling).

    md_ts_test.py <libtavop11.so> <source dir> <tavo-cspstub> <minidriver_e2e_test> <tavo-logdecipher>
Run under tests/cards/pcscd_fixture.py with tests/cards/ts_card.py:make_e2e_card.
"""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ts_e2e"))
import ts_env  # noqa: E402
from ts_env import CNS_ID, PIN, WRONG_PIN, TsInstallation  # noqa: E402

try:
    import PyKCS11
except ImportError:
    PyKCS11 = None

LIBRARY, SRC, STUB, NATIVE, DECIPHER = sys.argv[1:6] if len(sys.argv) >= 6 else (None,) * 5


def card_certificates(module, env):
    """The card's certificates by CKA_ID, read through the PKCS#11 front."""
    saved = dict(os.environ)
    os.environ.clear()
    os.environ.update(env)
    try:
        lib = PyKCS11.PyKCS11Lib()
        lib.load(module)
        slot = lib.getSlotList(tokenPresent=True)[0]
        s = lib.openSession(slot)
        out = {}
        for h in s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE)]):
            cid, value = s.getAttributeValue(h, [PyKCS11.CKA_ID, PyKCS11.CKA_VALUE])
            out[bytes(cid)] = bytes(value)
        s.closeSession()
        del lib
        return out
    finally:
        os.environ.clear()
        os.environ.update(saved)


class Minidriver(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = TsInstallation(LIBRARY, SRC)
        with open(cls.inst.module + ".conf", "a") as f:
            f.write("pinexpire=300\n")
        cls.env = dict(cls.inst.env)
        cls.work = tempfile.mkdtemp(prefix="md-e2e-", dir=cls.inst.folder)

    @classmethod
    def tearDownClass(cls):
        cls.inst.__exit__(None, None, None)

    def stub(self, *args):
        r = subprocess.run([STUB, self.inst.module, *args], env=self.env, capture_output=True, timeout=120)
        return r.returncode, (r.stdout + r.stderr).decode("utf-8", "replace")

    def listing(self):
        rc, out = self.stub("list", self.work)
        self.assertEqual(0, rc, out)
        return out

    def test_1_files_containers_certificates(self):
        out = self.listing()
        with open(os.path.join(self.work, "cardid"), "rb") as f:
            self.assertEqual(b"1234567890ABCDEF", f.read())
        with open(os.path.join(self.work, "cardapps"), "rb") as f:
            self.assertEqual(b"mscp\0\0\0\0", f.read())
        with open(os.path.join(self.work, "cardcf"), "rb") as f:
            cf = f.read()
        self.assertEqual(8, len(cf))
        self.assertEqual(b"\1\1", cf[:2])
        self.assertEqual(cf[2:4] * 3, cf[2:])
        with open(os.path.join(self.work, "cmapfile"), "rb") as f:
            cmap = f.read()
        containers = [l.split() for l in out.splitlines() if l.startswith("container ")]
        self.assertEqual(2, len(containers), out)
        self.assertEqual(86 * len(containers), len(cmap))
        self.assertEqual(1, sum(1 for c in containers if c[3] == "flags=3"), out)
        if PyKCS11 is not None:
            certs = card_certificates(self.inst.module, self.env)
            for c in containers:
                i = int(c[1])
                with open(os.path.join(self.work, "cert%d.der" % i), "rb") as f:
                    der = f.read()
                self.assertIn(der, certs.values(), "certificate %d is not the card's" % i)
        # the container keys converted back equal the certificates' keys
        for line in out.splitlines():
            if not line.startswith("key "):
                continue
            _, i, kind, modulus, exp = line.split()[:5]
            self.assertEqual("rsa", kind)
            pem = subprocess.run(["openssl", "x509", "-inform", "DER", "-in",
                                  os.path.join(self.work, "cert%s.der" % i), "-noout", "-modulus"],
                                 capture_output=True, text=True).stdout.strip()
            self.assertEqual("Modulus=" + modulus.upper(), pem)
            self.assertEqual("65537", exp)

    def test_2_pin_right_and_wrong(self):
        rc, out = self.stub("verify", WRONG_PIN)
        self.assertEqual(1, rc, out)
        self.assertIn("rv=0x8010006B attempts=2", out)
        rc, out = self.stub("verify", PIN)
        self.assertEqual(0, rc, out)
        self.assertIn("rv=0x00000000", out)

    def test_2b_expiry_marker_never_reaches_the_card(self):
        rc, out = self.stub("verify", "#EXPIRD#")
        self.assertEqual(1, rc, out)
        self.assertIn("rv=0x8010006B attempts=0", out)
        rc, out = self.stub("verify", PIN)
        self.assertEqual(0, rc, out)
        log = self.inst.deciphered_log(DECIPHER) if DECIPHER else ""
        if log:
            self.assertIn("pin expire dummy call", log)
            self.assertIn("pin will expire @", log)
            self.assertNotIn(PIN, log)

    def public_pem(self, index):
        pem = os.path.join(self.work, "pub%d.pem" % index)
        subprocess.run(["openssl", "x509", "-inform", "DER", "-in", os.path.join(self.work, "cert%d.der" % index),
                        "-pubkey", "-noout", "-out", pem], check=True)
        return pem

    def cns_index(self):
        out = self.listing()
        for line in out.splitlines():
            if line.startswith("container ") and line.split()[2] == bytes.fromhex(CNS_ID).decode():
                return int(line.split()[1])
        self.fail("no CNS0 container: " + out)

    def test_3_sign_verified_with_openssl(self):
        i = self.cns_index()
        data = os.path.join(self.work, "data")
        with open(data, "wb") as f:
            f.write(b"minidriver over the InCard/TS card")
        pem = self.public_pem(i)
        for h in ("md5", "sha1", "sha256", "sha384", "sha512"):
            sig = os.path.join(self.work, "sig-" + h)
            rc, out = self.stub("sign", str(i), PIN, h, data, sig)
            self.assertEqual(0, rc, out)
            r = subprocess.run(["openssl", "dgst", "-" + h, "-verify", pem, "-signature", sig, data],
                               capture_output=True, text=True)
            self.assertIn("Verified OK", r.stdout, h + ": " + r.stdout + r.stderr)

    def test_4_decrypt(self):
        i = self.cns_index()
        pem = self.public_pem(i)
        plain = os.path.join(self.work, "plain")
        with open(plain, "wb") as f:
            f.write(b"48 bytes of secret session key material......!!")
        cipher = os.path.join(self.work, "cipher")
        subprocess.run(["openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", pem, "-in", plain, "-out", cipher],
                       check=True)
        back = os.path.join(self.work, "back")
        rc, out = self.stub("decrypt", str(i), PIN, cipher, back)
        self.assertEqual(0, rc, out)
        with open(plain, "rb") as f, open(back, "rb") as g:
            self.assertEqual(f.read(), g.read())

    def test_5_native_checks(self):
        env = dict(self.env)
        env.update(MD_LIBRARY=self.inst.module, MD_PIN=PIN, MD_WRONG_PIN=WRONG_PIN, MD_WORK=self.work,
                   MD_CNS_NAME=bytes.fromhex(CNS_ID).decode())
        r = subprocess.run([NATIVE], env=env, capture_output=True, timeout=240)
        out = (r.stdout + r.stderr).decode("utf-8", "replace")
        self.assertEqual(0, r.returncode, out)


if __name__ == "__main__":
    ts_env.main()  # PyKCS11 loads the library in this process
