"""PyKCS11 against the installed library over the simulated Oberthur card with keys of
every kind (tests/cards/oberthur_card.py:make_crypto_card): ECDSA, Ed25519 and the RSA
signatures of the three card modes verified with python3-cryptography, AES-CBC checked
against python3-cryptography with the personalised key, a crypto box made with
python3-nacl opened by the token.

    crypto_test.py <libtavop11.so> <source dir>
"""
import os
import sys
import unittest
from unittest import mock

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "piv_e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "ts_e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "cards"))
import oberthur_card  # noqa: E402
from p11_session import Session  # noqa: E402
from piv_env import PivInstallation  # noqa: E402
from ts_env import main  # noqa: E402

try:
    import PyKCS11
    import nacl.public
    import nacl.signing
    from cryptography.hazmat.primitives import hashes, padding as sympad
    from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa, utils
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
except ImportError:  # python3-pykcs11 or python3-nacl missing
    PyKCS11 = None

LIBRARY, SRC = sys.argv[1:3] if len(sys.argv) >= 3 else (None, None)
PIN = "12345"
CRYPTO_BOX = 0x8000507A
KEYS = oberthur_card.crypto_keys()


@unittest.skipIf(PyKCS11 is None, "python3-pykcs11 or python3-nacl is not installed")
class OberthurKeys(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = PivInstallation(LIBRARY, SRC)
        # the library reads its settings and folders from this process's environment
        cls.environment = mock.patch.dict(os.environ, cls.inst.env, clear=True)
        cls.environment.start()
        cls.session = Session(cls.inst.module, PIN)
        cls.lib, cls.slot, cls.s = cls.session.lib, cls.session.slot, cls.session.s

    @classmethod
    def tearDownClass(cls):
        del cls.lib
        cls.session.close()
        cls.environment.stop()
        cls.inst.__exit__(None, None, None)

    def key(self, label, cls=PyKCS11.CKO_PRIVATE_KEY if PyKCS11 else None):
        found = self.s.findObjects([(PyKCS11.CKA_CLASS, cls), (PyKCS11.CKA_LABEL, label)])
        self.assertEqual(1, len(found), label)
        return found[0]

    def attr(self, obj, a):
        return bytes(self.s.getAttributeValue(obj, [a])[0])

    def test_listing(self):
        labels = {self.s.getAttributeValue(o, [PyKCS11.CKA_LABEL])[0] for o in self.s.findObjects([])}
        for label in ("P-256 key", "P-256 signature key", "Ed25519 key", "AES key", "DSX key", "RSA 2048",
                      "Signature key", "P-256 public key", "Ed25519 public key"):
            self.assertIn(label, labels)
        mechs = self.lib.getMechanismList(self.slot)
        self.assertIn("CKM_EDDSA", mechs)
        self.assertIn(CRYPTO_BOX, [m if isinstance(m, int) else PyKCS11.CKM.get(m) for m in mechs])

    def test_ecdsa(self):
        data = b"ECDSA on the Oberthur card" * 5
        for label, scalar in (("P-256 key", KEYS["p256"]), ("P-256 signature key", KEYS["p256_ds"])):
            sig = bytes(self.s.sign(self.key(label), data, PyKCS11.Mechanism(PyKCS11.CKM_ECDSA_SHA256)))
            self.assertEqual(64, len(sig), label)
            pub = ec.derive_private_key(scalar, ec.SECP256R1()).public_key()
            der = utils.encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big"))
            pub.verify(der, data, ec.ECDSA(hashes.SHA256()))
        point = self.attr(self.key("P-256 public key", PyKCS11.CKO_PUBLIC_KEY), PyKCS11.CKA_EC_POINT)
        card_pub = ec.derive_private_key(KEYS["p256"], ec.SECP256R1()).public_key()
        self.assertEqual(card_pub.public_bytes(*_uncompressed()), point[2:])
        with self.assertRaises(PyKCS11.PyKCS11Error) as e:
            self.s.sign(self.key("secp256k1 key"), data, PyKCS11.Mechanism(PyKCS11.CKM_ECDSA_SHA256))
        self.assertEqual(PyKCS11.CKR_KEY_FUNCTION_NOT_PERMITTED, e.exception.value)

    def test_ed25519(self):
        data = b"Ed25519 in software, the secret enciphered on the card"
        sig = bytes(self.s.sign(self.key("Ed25519 key"), data, PyKCS11.Mechanism(PyKCS11.CKM_EDDSA)))
        pk = self.attr(self.key("Ed25519 public key", PyKCS11.CKO_PUBLIC_KEY), PyKCS11.CKA_EC_POINT)[2:]
        self.assertEqual(oberthur_card.ed25519_public(KEYS["ed25519_seed"]), pk)
        Ed25519PublicKey.from_public_bytes(pk).verify(sig, data)

    def test_crypto_box(self):
        pk = oberthur_card.ed25519_public(KEYS["ed25519_seed"])
        sender = nacl.signing.SigningKey(os.urandom(32))
        box = nacl.public.Box(sender.to_curve25519_private_key(), nacl.signing.VerifyKey(pk).to_curve25519_public_key())
        secret = b"a message only the card's key opens"
        sealed = box.encrypt(secret)  # nonce || box
        param = bytes(sender.verify_key)
        out = self.s.decrypt(self.key("Ed25519 key"), bytes(sealed), PyKCS11.Mechanism(CRYPTO_BOX, param))
        self.assertEqual(secret, bytes(out))
        out = self.s.decrypt(self.key("Ed25519 key"), bytes(sealed.ciphertext),
                             PyKCS11.Mechanism(CRYPTO_BOX, param + bytes(sealed.nonce)))
        self.assertEqual(secret, bytes(out))

    def test_aes(self):
        key = self.key("AES key", PyKCS11.CKO_SECRET_KEY)
        iv = os.urandom(16)
        for plain in (b"sixteen bytes!!!", b"an AES-CBC message of some length" * 3):
            ct = bytes(self.s.encrypt(key, plain, PyKCS11.Mechanism(PyKCS11.CKM_AES_CBC_PAD, iv)))
            p = sympad.PKCS7(128).padder()
            enc = Cipher(algorithms.AES(KEYS["aes"]), modes.CBC(iv)).encryptor()
            self.assertEqual(enc.update(p.update(plain) + p.finalize()) + enc.finalize(), ct, len(plain))
            back = self.s.decrypt(key, ct, PyKCS11.Mechanism(PyKCS11.CKM_AES_CBC_PAD, iv))
            self.assertEqual(plain, bytes(back))
        block = os.urandom(32)
        ct = bytes(self.s.encrypt(key, block, PyKCS11.Mechanism(PyKCS11.CKM_AES_CBC, iv)))
        dec = Cipher(algorithms.AES(KEYS["aes"]), modes.CBC(iv)).decryptor()
        self.assertEqual(block, dec.update(ct) + dec.finalize())

    def test_rsa_modes(self):
        data = b"one signature in each card mode"
        for label in ("RSA 2048", "Signature key", "DSX key"):
            key = self.key(label)
            sig = bytes(self.s.sign(key, data, PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS)))
            n = int.from_bytes(self.attr(key, PyKCS11.CKA_MODULUS), "big")
            rsa.RSAPublicNumbers(65537, n).public_key().verify(sig, data, padding.PKCS1v15(), hashes.SHA256())


def _uncompressed():
    from cryptography.hazmat.primitives import serialization
    return serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint


if __name__ == "__main__":
    main()
