"""PyKCS11 against the library over the InCard/TS simulator: slots and token, objects,
certificate, SHA256-RSA-PKCS signature and RSA-PKCS decryption checked with
python3-cryptography, wrong PINs in the token flags, unblock with the PUK, PIN change,
no PIN nor PUK in the deciphered log.

    pykcs11_ts_test.py <libtavop11.so> <source dir> <tavo-logdecipher>
Run under tests/cards/pcscd_fixture.py with tests/cards/ts_card.py:make_e2e_card.
"""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ts_env import CNS_ID, DS_ID, NEW_PIN, PIN, PUK, WRONG_PIN, TsInstallation, leaks, main  # noqa: E402

try:
    import PyKCS11
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import padding
except ImportError:  # python3-pykcs11 missing
    PyKCS11 = None

LIBRARY, SRC, DECIPHER = sys.argv[1:4] if len(sys.argv) >= 4 else (None, None, None)
COUNT_FLAGS = ("CKF_USER_PIN_COUNT_LOW", "CKF_USER_PIN_FINAL_TRY", "CKF_USER_PIN_LOCKED")


@unittest.skipIf(PyKCS11 is None, "python3-pykcs11 is not installed")
class TsCard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = TsInstallation(LIBRARY, SRC)
        cls.saved = dict(os.environ)
        os.environ.clear()
        os.environ.update(cls.inst.env)  # the library reads its settings from our environment
        cls.lib = PyKCS11.PyKCS11Lib()
        cls.lib.load(cls.inst.module)
        cls.slot = cls.lib.getSlotList(tokenPresent=True)[0]

    @classmethod
    def tearDownClass(cls):
        del cls.lib
        os.environ.clear()
        os.environ.update(cls.saved)
        cls.inst.__exit__(None, None, None)

    def flags(self):
        return [f for f in self.lib.getTokenInfo(self.slot).flags2text() if f in COUNT_FLAGS]

    def session(self, pin=None, user=PyKCS11.CKU_USER if PyKCS11 else None):
        s = self.lib.openSession(self.slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
        if pin is not None:
            s.login(pin, user)
        return s

    def key_and_cert(self, s, key_id):
        kid = tuple(bytes.fromhex(key_id))
        key = s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_ID, kid)])
        cert = s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE), (PyKCS11.CKA_ID, kid)])
        self.assertEqual((1, 1), (len(key), len(cert)))
        der = bytes(s.getAttributeValue(cert[0], [PyKCS11.CKA_VALUE])[0])
        return key[0], x509.load_der_x509_certificate(der).public_key()

    def test_1_token_and_objects(self):
        info = self.lib.getTokenInfo(self.slot)
        self.assertEqual("TS TEST TOKEN", info.label.strip())
        self.assertEqual("1234567890ABCDEF", info.serialNumber.strip())
        self.assertIn("CKF_LOGIN_REQUIRED", info.flags2text())
        s = self.session()
        try:
            certs = s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE)])
            self.assertEqual(2, len(certs))
            self.assertEqual([], s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY)]))
        finally:
            s.closeSession()

    def test_2_sign_and_decrypt(self):
        s = self.session(PIN)
        try:
            data = b"PyKCS11 over the InCard/TS card"
            for key_id in (CNS_ID, DS_ID):
                key, pub = self.key_and_cert(s, key_id)
                sig = bytes(s.sign(key, data, PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS)))
                pub.verify(sig, data, padding.PKCS1v15(), hashes.SHA256())  # raises when wrong
            key, pub = self.key_and_cert(s, CNS_ID)
            ct = pub.encrypt(b"for the CNS key", padding.PKCS1v15())
            self.assertEqual(b"for the CNS key",
                             bytes(s.decrypt(key, ct, PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS))))
        finally:
            s.logout()
            s.closeSession()

    def test_3_wrong_pins_unblock_change(self):
        s = self.session()
        try:
            for want in COUNT_FLAGS:
                with self.assertRaises(PyKCS11.PyKCS11Error) as e:
                    s.login(WRONG_PIN)
                self.assertEqual(PyKCS11.CKR_PIN_INCORRECT, e.exception.value)
                self.assertEqual([want], self.flags())
            with self.assertRaises(PyKCS11.PyKCS11Error) as e:
                s.login(PIN)
            self.assertEqual(PyKCS11.CKR_PIN_LOCKED, e.exception.value)
            s.login(PUK, PyKCS11.CKU_SO)
            s.initPin(PIN)
            s.logout()
            self.assertEqual([], self.flags())
            s.login(PIN)
            s.setPin(PIN, NEW_PIN)
            s.logout()
            with self.assertRaises(PyKCS11.PyKCS11Error):
                s.login(PIN)
            s.login(NEW_PIN)
            s.setPin(NEW_PIN, PIN)
            s.logout()
        finally:
            s.closeSession()

    def test_4_log_holds_no_secret(self):
        text = self.inst.deciphered_log(DECIPHER)
        self.assertIn("C_Login", text)
        self.assertNotIn("<<", text)
        self.assertEqual([], leaks(text, [PIN, PUK, NEW_PIN, WRONG_PIN]))


if __name__ == "__main__":
    main()
