"""Operations through real clients over a fake token that holds real keys made here:
pkcs11-tool --test, then a PyKCS11 table of every signing and cipher mechanism the
token offers, in one part and in several, each result checked with
python3-cryptography; last, the deciphered log of the whole run carries neither the
PIN nor any private-key part.

    operations_test.py <libtavop11.so> <source dir> <tavo-logdecipher>
"""
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture  # noqa: E402

try:
    import PyKCS11
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec, padding, utils
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
except ImportError:  # python3-pykcs11 or python3-cryptography missing
    PyKCS11 = None

LIBRARY, SRC, DECIPHER = sys.argv[1:4] if len(sys.argv) >= 4 else (None, None, None)

MSG = b"operations through a real client " * 5

# The one error pkcs11-tool --test counts that is the engine's rule, not a fault:
# C_SignUpdate for a mechanism without a digest answers CKR_FUNCTION_FAILED (the tool
# accepts only CKR_FUNCTION_NOT_SUPPORTED there).
KNOWN_TOOL_ERRORS = {"C_SignUpdate failed: CKR_FUNCTION_FAILED"}


def mech(m, param=None):
    return PyKCS11.Mechanism(m, param)


@unittest.skipIf(PyKCS11 is None, "python3-pykcs11 or python3-cryptography is not installed")
class Operations(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = fixture.TestKeys()
        cls.inst = fixture.Installation(LIBRARY, SRC, keys=cls.keys, cleartext_log=False)
        os.environ.clear()
        os.environ.update(cls.inst.env)
        cls.lib = None

    @classmethod
    def tearDownClass(cls):
        cls.inst.__exit__(None, None, None)

    def session(self):
        cls = type(self)
        if cls.lib is None:
            cls.lib = PyKCS11.PyKCS11Lib()
            cls.lib.load(cls.inst.module)
            slot = cls.lib.getSlotList(tokenPresent=True)[0]
            cls.s = cls.lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
            cls.s.login(fixture.USER_PIN)
            cls.slot = slot
        return cls.s

    def key(self, cls_, key_type):
        found = self.session().findObjects([(PyKCS11.CKA_CLASS, cls_), (PyKCS11.CKA_KEY_TYPE, key_type),
                                            (PyKCS11.CKA_TOKEN, PyKCS11.CK_TRUE)])
        self.assertEqual(len(found), 1)
        return found[0]

    def low(self):
        return self.lib.lib, self.session().session

    def sign_parts(self, key, m, parts):
        low, h = self.low()
        self.assertEqual(low.C_SignInit(h, m.to_native(), key), PyKCS11.CKR_OK)
        for p in parts:
            self.assertEqual(low.C_SignUpdate(h, PyKCS11.ckbytelist(p)), PyKCS11.CKR_OK)
        out = PyKCS11.ckbytelist()
        self.assertEqual(low.C_SignFinal(h, out), PyKCS11.CKR_OK)  # size
        self.assertEqual(low.C_SignFinal(h, out), PyKCS11.CKR_OK)
        return bytes(out)

    def cipher_parts(self, key, m, parts, encrypting):
        low, h = self.low()
        init, update, final = ((low.C_EncryptInit, low.C_EncryptUpdate, low.C_EncryptFinal) if encrypting
                               else (low.C_DecryptInit, low.C_DecryptUpdate, low.C_DecryptFinal))
        self.assertEqual(init(h, m.to_native(), key), PyKCS11.CKR_OK)
        result = b""
        for p in parts:
            out = PyKCS11.ckbytelist([0] * (len(p) + 32))
            self.assertEqual(update(h, PyKCS11.ckbytelist(p), out), PyKCS11.CKR_OK)
            result += bytes(out)
        out = PyKCS11.ckbytelist([0] * 32)
        self.assertEqual(final(h, out), PyKCS11.CKR_OK)
        return result + bytes(out)

    # ---- pkcs11-tool first: its run is part of the log checked at the end ----

    @unittest.skipIf(shutil.which("pkcs11-tool") is None, "pkcs11-tool is not installed")
    def test_1_pkcs11_tool_test(self):
        r = subprocess.run(["pkcs11-tool", "--module", self.inst.module, "--test", "--login",
                            "--pin", fixture.USER_PIN], env=self.inst.env, capture_output=True, timeout=300)
        out = (r.stdout + r.stderr).decode("utf-8", "replace")
        self.assertEqual(r.returncode, 0, out)
        for section in ("Digests:", "Signatures", "Verify", "Decryption"):
            self.assertIn(section, out)
        self.assertNotIn("verification failed", out)
        self.assertNotIn("Encryption failed", out)
        errors = set(m.split(" (0x")[0].strip() for m in re.findall(r"ERR: ([^\n]*)", out))
        self.assertLessEqual(errors, KNOWN_TOOL_ERRORS, out)
        counted = re.search(r"(\d+) errors?\n", out)
        self.assertTrue(counted is None or int(counted.group(1)) <= len(KNOWN_TOOL_ERRORS), out)
        ok = re.findall(r"^\s+(RSA[-\w]*|SHA\d*-RSA[-\w]*): OK", out, re.M)
        self.assertGreaterEqual(len(ok), 4, out)

    # ---- signing, each signature checked with the test key's public half ----

    def test_2_sign_and_verify_table(self):
        s = self.session()
        rsa_priv = self.key(PyKCS11.CKO_PRIVATE_KEY, PyKCS11.CKK_RSA)
        rsa_pub = self.key(PyKCS11.CKO_PUBLIC_KEY, PyKCS11.CKK_RSA)
        ec_priv = self.key(PyKCS11.CKO_PRIVATE_KEY, PyKCS11.CKK_EC)
        ec_pub = self.key(PyKCS11.CKO_PUBLIC_KEY, PyKCS11.CKK_EC)
        rsa_key, ec_key = self.keys.rsa.public_key(), self.keys.ec.public_key()
        H = {"sha1": hashes.SHA1(), "sha256": hashes.SHA256(), "sha384": hashes.SHA384(), "sha512": hashes.SHA512()}
        CKM_H = {"sha1": PyKCS11.CKM_SHA_1, "sha256": PyKCS11.CKM_SHA256, "sha384": PyKCS11.CKM_SHA384,
                 "sha512": PyKCS11.CKM_SHA512}
        MGF = {"sha1": PyKCS11.CKG_MGF1_SHA1, "sha256": PyKCS11.CKG_MGF1_SHA256,
               "sha384": PyKCS11.CKG_MGF1_SHA384, "sha512": PyKCS11.CKG_MGF1_SHA512}

        def rsa_check(pad, h):
            return lambda sig: rsa_key.verify(sig, MSG, pad, h)

        def ec_check(h):
            def check(sig):
                self.assertEqual(len(sig), 64)
                der = utils.encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big"))
                ec_key.verify(der, MSG, ec.ECDSA(h))
            return check

        cases = []  # (name, mechanism, private, public, check, multi-part)
        for name in ("sha1", "sha256", "sha384", "sha512"):
            m = getattr(PyKCS11, "CKM_%s_RSA_PKCS" % name.upper())
            cases.append(("%s-rsa-pkcs" % name, mech(m), rsa_priv, rsa_pub,
                          rsa_check(padding.PKCS1v15(), H[name]), True))
            m = getattr(PyKCS11, "CKM_%s_RSA_PKCS_PSS" % name.upper())
            pss = PyKCS11.RSA_PSS_Mechanism(m, CKM_H[name], MGF[name], H[name].digest_size)
            cases.append(("%s-rsa-pss" % name, pss, rsa_priv, rsa_pub,
                          rsa_check(padding.PSS(padding.MGF1(H[name]), H[name].digest_size), H[name]), True))
            m = getattr(PyKCS11, "CKM_ECDSA_%s" % name.upper())
            cases.append(("ecdsa-%s" % name, mech(m), ec_priv, ec_pub, ec_check(H[name]), True))
        # a PSS salt other than the hash length
        pss20 = PyKCS11.RSA_PSS_Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS_PSS, PyKCS11.CKM_SHA256,
                                          PyKCS11.CKG_MGF1_SHA256, 20)
        cases.append(("sha256-rsa-pss salt 20", pss20, rsa_priv, rsa_pub,
                      rsa_check(padding.PSS(padding.MGF1(hashes.SHA256()), 20), hashes.SHA256()), True))
        failures = []
        for name, m, priv, pub, check, multi in cases:
            try:
                sig = bytes(s.sign(priv, MSG, m))
                check(sig)
                self.assertTrue(s.verify(pub, MSG, sig, m), name)
                bad = sig[:-1] + bytes([sig[-1] ^ 1])
                self.assertFalse(s.verify(pub, MSG, bad, m), name)
                if multi:
                    check(self.sign_parts(priv, m, [MSG[:7], MSG[7:100], MSG[100:]]))
            except (AssertionError, InvalidSignature, PyKCS11.PyKCS11Error) as e:
                failures.append("%s: %r" % (name, e))
        self.assertEqual(failures, [])

    def test_3_raw_mechanisms(self):
        s = self.session()
        priv = self.key(PyKCS11.CKO_PRIVATE_KEY, PyKCS11.CKK_RSA)
        pub = self.key(PyKCS11.CKO_PUBLIC_KEY, PyKCS11.CKK_RSA)
        rsa_key = self.keys.rsa.public_key()
        digest = hashes.Hash(hashes.SHA256())
        digest.update(MSG)
        info = bytes.fromhex("3031300d060960864801650304020105000420") + digest.finalize()
        sig = bytes(s.sign(priv, info, mech(PyKCS11.CKM_RSA_PKCS)))
        rsa_key.verify(sig, MSG, padding.PKCS1v15(), hashes.SHA256())
        self.assertTrue(s.verify(pub, info, sig, mech(PyKCS11.CKM_RSA_PKCS)))
        # raw RSA: the signature opens to the data itself
        raw = bytes(s.sign(priv, b"raw", mech(PyKCS11.CKM_RSA_X_509)))
        n, e = rsa_key.public_numbers().n, rsa_key.public_numbers().e
        self.assertEqual(pow(int.from_bytes(raw, "big"), e, n), int.from_bytes(b"raw", "big"))
        self.assertTrue(s.verify(pub, b"raw", raw, mech(PyKCS11.CKM_RSA_X_509)))
        # CKM_ECDSA over a hash
        ec_priv = self.key(PyKCS11.CKO_PRIVATE_KEY, PyKCS11.CKK_EC)
        h = hashes.Hash(hashes.SHA256())
        h.update(MSG)
        h = h.finalize()
        sig = bytes(s.sign(ec_priv, h, mech(PyKCS11.CKM_ECDSA)))
        der = utils.encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big"))
        self.keys.ec.public_key().verify(der, h, ec.ECDSA(utils.Prehashed(hashes.SHA256())))
        self.assertTrue(s.verify(self.key(PyKCS11.CKO_PUBLIC_KEY, PyKCS11.CKK_EC), h, sig, mech(PyKCS11.CKM_ECDSA)))

    # ---- RSA encryption (software, public key) and decryption on the token ----

    def test_4_rsa_ciphers(self):
        s = self.session()
        priv = self.key(PyKCS11.CKO_PRIVATE_KEY, PyKCS11.CKK_RSA)
        pub = self.key(PyKCS11.CKO_PUBLIC_KEY, PyKCS11.CKK_RSA)
        rsa_priv, rsa_pub = self.keys.rsa, self.keys.rsa.public_key()
        secret = b"a secret for the token"
        cases = [("rsa-pkcs", mech(PyKCS11.CKM_RSA_PKCS), padding.PKCS1v15())]
        for h, ckm, mgf in ((hashes.SHA1(), PyKCS11.CKM_SHA_1, PyKCS11.CKG_MGF1_SHA1),
                            (hashes.SHA256(), PyKCS11.CKM_SHA256, PyKCS11.CKG_MGF1_SHA256)):
            for label in (None, b"lbl"):
                cases.append(("oaep %s label %r" % (h.name, label), PyKCS11.RSAOAEPMechanism(ckm, mgf, label),
                              padding.OAEP(mgf=padding.MGF1(h), algorithm=h, label=label)))
        for name, m, pad in cases:
            with self.subTest(name):
                ours = bytes(s.encrypt(pub, secret, m))
                self.assertEqual(rsa_priv.decrypt(ours, pad), secret)  # the client's key opens ours
                theirs = rsa_pub.encrypt(secret, pad)
                self.assertEqual(bytes(s.decrypt(priv, theirs, m)), secret)
                self.assertEqual(bytes(s.decrypt(priv, ours, m)), secret)

    # ---- AES: the token's key (real AES) and keys of the session token ----

    def test_5_aes(self):
        s = self.session()
        iv = os.urandom(16)
        data = os.urandom(16 * 5)
        parts = [data[:5], data[5:25], data[25:32], data[32:]]
        value = os.urandom(32)
        session_key = s.createObject([
            (PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_AES),
            (PyKCS11.CKA_TOKEN, PyKCS11.CK_FALSE), (PyKCS11.CKA_VALUE, value),
            (PyKCS11.CKA_ENCRYPT, PyKCS11.CK_TRUE), (PyKCS11.CKA_DECRYPT, PyKCS11.CK_TRUE)])
        token_key = self.key(PyKCS11.CKO_SECRET_KEY, PyKCS11.CKK_AES)
        cases = [("session key AES-CBC", session_key, value, PyKCS11.CKM_AES_CBC, False),
                 ("session key AES-CBC-PAD", session_key, value, PyKCS11.CKM_AES_CBC_PAD, True),
                 ("token key AES-CBC", token_key, self.keys.aes, PyKCS11.CKM_AES_CBC, False)]
        for name, key, raw, m, padded in cases:
            with self.subTest(name):
                plain = data[:-3] if padded else data
                expect_in = plain + bytes([3] * 3) if padded else plain
                enc = Cipher(algorithms.AES(raw), modes.CBC(iv)).encryptor()
                expected = enc.update(expect_in) + enc.finalize()
                mm = mech(m, iv)
                self.assertEqual(bytes(s.encrypt(key, plain, mm)), expected)
                self.assertEqual(bytes(s.decrypt(key, expected, mm)), plain)
                pparts = [p for p in parts]
                if padded:
                    pparts[-1] = pparts[-1][:-3]
                self.assertEqual(self.cipher_parts(key, mm, pparts, True), expected)
                cparts = [expected[:3], expected[3:40], expected[40:]]
                self.assertEqual(self.cipher_parts(key, mm, cparts, False), plain)

    # ---- digests beside the oracle ----

    def test_6_digests(self):
        s = self.session()
        for ckm, h in ((PyKCS11.CKM_SHA_1, hashes.SHA1()), (PyKCS11.CKM_SHA256, hashes.SHA256()),
                       (PyKCS11.CKM_SHA384, hashes.SHA384()), (PyKCS11.CKM_SHA512, hashes.SHA512())):
            d = hashes.Hash(h)
            d.update(MSG)
            expected = d.finalize()
            self.assertEqual(bytes(s.digest(MSG, mech(ckm))), expected)
            ds = s.digestSession(mech(ckm))
            ds.update(MSG[:9])
            ds.update(MSG[9:])
            self.assertEqual(bytes(ds.final()), expected)

    # ---- last: the log of everything above ----

    def test_9_log_keeps_no_secret(self):
        if type(self).lib is not None:
            type(self).lib.lib.C_Finalize()
            type(self).lib = None
        log = self.inst.deciphered_log(DECIPHER)
        self.assertIn('ENTER: "C_Login"', log)
        self.assertIn('ENTER: "C_Sign"', log)
        self.assertNotIn(fixture.USER_PIN, log)
        self.assertNotIn(fixture.USER_PIN.encode().hex(), log.lower())
        lower = log.lower()
        for part in self.keys.private_parts():
            # as text in hexadecimal, and as its raw bytes
            self.assertNotIn(part.hex(), lower)
            self.assertNotIn(part[:16].hex(), lower)
            self.assertNotIn(part[:16].decode("latin-1"), log)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
