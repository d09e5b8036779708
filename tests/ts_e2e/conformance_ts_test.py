"""PKCS#11 rules standard clients rely on, called through ctypes (so buffers and lengths
are the test's own) over the InCard/TS simulator: the size-query table, the PIN-length
table with the card's try counters, and AES session keys and RSA and EC session key pairs
made in a read-only session, checked with python3-cryptography.

    conformance_ts_test.py <libtavop11.so> <source dir> <tavo-logdecipher>
Run under tests/cards/pcscd_fixture.py with tests/cards/ts_card.py:make_e2e_card.
"""
import ctypes
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ts_env import CNS_ID, PIN, PUK, TsInstallation  # noqa: E402

try:
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, padding as sympad
    from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa, utils
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
except ImportError:
    x509 = None

LIBRARY, SRC, DECIPHER = sys.argv[1:4] if len(sys.argv) >= 4 else (None, None, None)

UL = ctypes.c_ulong
CKR_OK, CKR_ATTRIBUTE_SENSITIVE, CKR_PIN_INCORRECT, CKR_PIN_LEN_RANGE = 0, 0x11, 0xA0, 0xA2
CKR_BUFFER_TOO_SMALL, CKR_SESSION_READ_ONLY = 0x150, 0xB5
CKR_OBJECT_HANDLE_INVALID, CKR_SIGNATURE_INVALID = 0x82, 0xC0
CKU_SO, CKU_USER = 0, 1
CKF_RW_SESSION, CKF_SERIAL_SESSION = 2, 4
CKF_USER_PIN_COUNT_LOW, CKF_SO_PIN_COUNT_LOW = 0x10000, 0x100000
CKO_CERTIFICATE, CKO_PRIVATE_KEY = 1, 3
CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_SHA256 = 0x1, 0x40, 0x250
CKM_AES_KEY_GEN, CKM_AES_CBC_PAD = 0x1080, 0x1085
CKM_RSA_PKCS_KEY_PAIR_GEN, CKM_EC_KEY_PAIR_GEN, CKM_ECDSA_SHA256 = 0x0, 0x1040, 0x1044
CKA_CLASS, CKA_TOKEN, CKA_VALUE, CKA_ID, CKA_SENSITIVE, CKA_VALUE_LEN = 0x0, 0x1, 0x11, 0x102, 0x103, 0x161
CKA_EXTRACTABLE, CKA_LOCAL, CKA_KEY_GEN_MECHANISM = 0x162, 0x163, 0x166
# PKCS#11 2.20's attributes of an AES secret key
SECRET_KEY_ATTRIBUTES = {
    "CLASS": 0x0, "TOKEN": 0x1, "PRIVATE": 0x2, "LABEL": 0x3, "VALUE": 0x11, "TRUSTED": 0x86,
    "KEY_TYPE": 0x100, "ID": 0x102, "SENSITIVE": 0x103, "ENCRYPT": 0x104, "DECRYPT": 0x105, "WRAP": 0x106,
    "UNWRAP": 0x107, "SIGN": 0x108, "VERIFY": 0x10A, "DERIVE": 0x10C, "START_DATE": 0x110, "END_DATE": 0x111,
    "VALUE_LEN": 0x161, "EXTRACTABLE": 0x162, "LOCAL": 0x163, "NEVER_EXTRACTABLE": 0x164,
    "ALWAYS_SENSITIVE": 0x165, "KEY_GEN_MECHANISM": 0x166, "MODIFIABLE": 0x170, "WRAP_WITH_TRUSTED": 0x210,
    "WRAP_TEMPLATE": 0x40000211, "UNWRAP_TEMPLATE": 0x40000212, "ALLOWED_MECHANISMS": 0x40000600,
}
# ... and those of RSA and EC public and private keys
COMMON_KEY_ATTRIBUTES = {
    "CLASS": 0x0, "TOKEN": 0x1, "PRIVATE": 0x2, "LABEL": 0x3, "KEY_TYPE": 0x100, "ID": 0x102,
    "DERIVE": 0x10C, "START_DATE": 0x110, "END_DATE": 0x111, "LOCAL": 0x163, "KEY_GEN_MECHANISM": 0x166,
    "MODIFIABLE": 0x170, "ALLOWED_MECHANISMS": 0x40000600,
}
PUBLIC_KEY_ATTRIBUTES = {
    "SUBJECT": 0x101, "ENCRYPT": 0x104, "WRAP": 0x106, "VERIFY": 0x10A, "VERIFY_RECOVER": 0x10B,
    "TRUSTED": 0x86, "WRAP_TEMPLATE": 0x40000211,
}
PRIVATE_KEY_ATTRIBUTES = {
    "SUBJECT": 0x101, "SENSITIVE": 0x103, "DECRYPT": 0x105, "UNWRAP": 0x107, "SIGN": 0x108,
    "SIGN_RECOVER": 0x109, "EXTRACTABLE": 0x162, "NEVER_EXTRACTABLE": 0x164, "ALWAYS_SENSITIVE": 0x165,
    "WRAP_WITH_TRUSTED": 0x210, "UNWRAP_TEMPLATE": 0x40000212, "ALWAYS_AUTHENTICATE": 0x202,
}
CKA_MODULUS, CKA_MODULUS_BITS, CKA_PUBLIC_EXPONENT = 0x120, 0x121, 0x122
RSA_PRIVATE_PARTS = (0x123, 0x124, 0x125, 0x126, 0x127, 0x128)
CKA_EC_PARAMS, CKA_EC_POINT = 0x180, 0x181
P256_PARAMS = bytes.fromhex("06082a8648ce3d030107")
PIN_INS = ("20", "24", "2C")  # VERIFY, CHANGE REFERENCE DATA, RESET RETRY COUNTER


class Attribute(ctypes.Structure):
    _fields_ = [("type", UL), ("pValue", ctypes.c_void_p), ("ulValueLen", UL)]


class Mechanism(ctypes.Structure):
    _fields_ = [("mechanism", UL), ("pParameter", ctypes.c_void_p), ("ulParameterLen", UL)]


class Version(ctypes.Structure):
    _fields_ = [("major", ctypes.c_ubyte), ("minor", ctypes.c_ubyte)]


class TokenInfo(ctypes.Structure):
    _fields_ = [("label", ctypes.c_char * 32), ("manufacturerID", ctypes.c_char * 32), ("model", ctypes.c_char * 16),
                ("serialNumber", ctypes.c_char * 16), ("flags", UL), ("ulMaxSessionCount", UL),
                ("ulSessionCount", UL), ("ulMaxRwSessionCount", UL), ("ulRwSessionCount", UL),
                ("ulMaxPinLen", UL), ("ulMinPinLen", UL), ("ulTotalPublicMemory", UL), ("ulFreePublicMemory", UL),
                ("ulTotalPrivateMemory", UL), ("ulFreePrivateMemory", UL), ("hardwareVersion", Version),
                ("firmwareVersion", Version), ("utcTime", ctypes.c_char * 16)]


def ulong_bytes(v):
    return bytes(UL(v))


def pin_commands(reader=0):
    """The PIN-carrying commands the card has answered (status checks carry no PIN)."""
    path = os.environ["TAVO_BENCH_APDU_LOG_%d" % reader]
    if not os.path.exists(path):
        return 0
    with open(path) as f:
        cmds = [line.split()[0] for line in f if line.strip()]
    return sum(1 for c in cmds if c[2:4].upper() in PIN_INS and len(c) > 10)


def card_commands(ins, reader=0):
    path = os.environ["TAVO_BENCH_APDU_LOG_%d" % reader]
    if not os.path.exists(path):
        return 0
    with open(path) as f:
        return sum(1 for line in f if line.strip() and line.split()[0][2:4].upper() == ins)


@unittest.skipIf(x509 is None, "python3-cryptography is not installed")
class Conformance(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = TsInstallation(LIBRARY, SRC)
        cls.saved = dict(os.environ)
        os.environ.update(cls.inst.env)  # the library reads its settings from our environment
        cls.p = ctypes.CDLL(cls.inst.module)
        assert cls.p.C_Initialize(None) == CKR_OK
        n = UL(0)
        assert cls.p.C_GetSlotList(1, None, ctypes.byref(n)) == CKR_OK and n.value >= 1
        slots = (UL * n.value)()
        assert cls.p.C_GetSlotList(1, slots, ctypes.byref(n)) == CKR_OK
        cls.slot = slots[0]

    @classmethod
    def tearDownClass(cls):
        cls.p.C_Finalize(None)
        os.environ.clear()
        os.environ.update(cls.saved)
        cls.inst.__exit__(None, None, None)

    # ---- helpers -------------------------------------------------------------------

    def open(self, rw=True):
        h = UL(0)
        flags = CKF_SERIAL_SESSION | (CKF_RW_SESSION if rw else 0)
        self.assertEqual(CKR_OK, self.p.C_OpenSession(self.slot, UL(flags), None, None, ctypes.byref(h)))
        self.addCleanup(self.p.C_CloseSession, h)
        return h

    def login(self, h, pin, user=CKU_USER):
        b = pin.encode()
        return self.p.C_Login(h, UL(user), b, UL(len(b)))

    def token_info(self):
        info = TokenInfo()
        self.assertEqual(CKR_OK, self.p.C_GetTokenInfo(UL(self.slot), ctypes.byref(info)))
        return info

    def template(self, pairs):
        arr = (Attribute * len(pairs))()
        keep = []
        for i, (t, v) in enumerate(pairs):
            buf = ctypes.create_string_buffer(v, len(v)) if v is not None else None
            keep.append(buf)
            arr[i] = Attribute(t, ctypes.cast(buf, ctypes.c_void_p) if buf is not None else None,
                               len(v) if v is not None else 0)
        return arr, keep

    def find(self, h, pairs):
        arr, _keep = self.template(pairs)
        self.assertEqual(CKR_OK, self.p.C_FindObjectsInit(h, arr, UL(len(pairs))))
        out, n = (UL * 4)(), UL(0)
        self.assertEqual(CKR_OK, self.p.C_FindObjects(h, out, UL(4), ctypes.byref(n)))
        self.p.C_FindObjectsFinal(h)
        return list(out[:n.value])

    def attribute(self, h, obj, t):
        """(rv, value) of one attribute, read with a size query first."""
        a = (Attribute * 1)(Attribute(t, None, 0))
        rv = self.p.C_GetAttributeValue(h, UL(obj), a, UL(1))
        if rv != CKR_OK:
            return rv, None
        buf = ctypes.create_string_buffer(max(a[0].ulValueLen, 1))
        a[0].pValue = ctypes.cast(buf, ctypes.c_void_p)
        rv = self.p.C_GetAttributeValue(h, UL(obj), a, UL(1))
        return rv, buf.raw[:a[0].ulValueLen]

    def output_rule(self, call, what):
        """A 1-byte buffer: CKR_BUFFER_TOO_SMALL and the length needed; then that room:
        the result. Returns it."""
        one, n = ctypes.create_string_buffer(1), UL(1)
        self.assertEqual(CKR_BUFFER_TOO_SMALL, call(one, ctypes.byref(n)), what + ": 1-byte buffer")
        self.assertGreater(n.value, 1, what + ": the length needed")
        needed = n.value
        out = ctypes.create_string_buffer(needed)
        self.assertEqual(CKR_OK, call(out, ctypes.byref(n)), what + ": with the room asked for")
        self.assertEqual(needed, n.value, what)
        return out.raw[:n.value]

    def cns_key_and_cert(self, h):
        kid = bytes.fromhex(CNS_ID)
        key = self.find(h, [(CKA_CLASS, ulong_bytes(CKO_PRIVATE_KEY)), (CKA_ID, kid)])
        cert = self.find(h, [(CKA_CLASS, ulong_bytes(CKO_CERTIFICATE)), (CKA_ID, kid)])
        self.assertEqual((1, 1), (len(key), len(cert)))
        rv, der = self.attribute(h, cert[0], CKA_VALUE)
        self.assertEqual(CKR_OK, rv)
        return key[0], x509.load_der_x509_certificate(der).public_key()

    # ---- the size-query table ---------------------------------------------------------

    def test_1_size_queries(self):
        h = self.open()
        self.assertEqual(CKR_OK, self.login(h, PIN))
        key, pub = self.cns_key_and_cert(h)
        data = b"the size-query table over the InCard/TS card"

        def signing(mech, parts):
            m = Mechanism(mech, None, 0)
            self.assertEqual(CKR_OK, self.p.C_SignInit(h, ctypes.byref(m), UL(key)))
            before = card_commands("2A")
            if parts:
                for part in (data[:10], data[10:]):
                    self.assertEqual(CKR_OK, self.p.C_SignUpdate(h, part, UL(len(part))))
                sig = self.output_rule(lambda b, n: self.p.C_SignFinal(h, b, n), "C_SignFinal")
            else:
                sig = self.output_rule(lambda b, n: self.p.C_Sign(h, data, UL(len(data)), b, n), "C_Sign")
            return sig, card_commands("2A") - before

        sig, ops = signing(CKM_SHA256_RSA_PKCS, False)
        pub.verify(sig, data, padding.PKCS1v15(), hashes.SHA256())
        self.assertEqual(1, ops, "C_Sign: one signing command on the card")
        sig, ops = signing(CKM_SHA256_RSA_PKCS, True)
        pub.verify(sig, data, padding.PKCS1v15(), hashes.SHA256())
        self.assertEqual(1, ops, "C_SignFinal: one signing command on the card")

        # C_Decrypt: a size query, a 1-byte buffer, then room: one card operation
        ct = pub.encrypt(b"for the CNS key", padding.PKCS1v15())
        m = Mechanism(CKM_RSA_PKCS, None, 0)
        self.assertEqual(CKR_OK, self.p.C_DecryptInit(h, ctypes.byref(m), UL(key)))
        before, n = card_commands("2A"), UL(0)
        self.assertEqual(CKR_OK, self.p.C_Decrypt(h, ct, UL(len(ct)), None, ctypes.byref(n)))
        self.assertEqual(b"for the CNS key",
                         self.output_rule(lambda b, n: self.p.C_Decrypt(h, ct, UL(len(ct)), b, n), "C_Decrypt"))
        self.assertEqual(1, card_commands("2A") - before, "C_Decrypt: one deciphering command on the card")

        # C_Encrypt (in software from the certificate's key): the card deciphers it back
        enc_key = self.find(h, [(CKA_CLASS, ulong_bytes(2)), (CKA_ID, bytes.fromhex(CNS_ID))])
        self.assertEqual(1, len(enc_key))
        self.assertEqual(CKR_OK, self.p.C_EncryptInit(h, ctypes.byref(m), UL(enc_key[0])))
        ct = self.output_rule(lambda b, n: self.p.C_Encrypt(h, b"abc", UL(3), b, n), "C_Encrypt")
        self.assertEqual(CKR_OK, self.p.C_DecryptInit(h, ctypes.byref(m), UL(key)))
        out, n = ctypes.create_string_buffer(256), UL(256)
        self.assertEqual(CKR_OK, self.p.C_Decrypt(h, ct, UL(len(ct)), out, ctypes.byref(n)))
        self.assertEqual(b"abc", out.raw[:n.value])

        # digests, in one part and several
        want = hashes.Hash(hashes.SHA256())
        want.update(data)
        want = want.finalize()
        d = Mechanism(CKM_SHA256, None, 0)
        self.assertEqual(CKR_OK, self.p.C_DigestInit(h, ctypes.byref(d)))
        self.assertEqual(want, self.output_rule(lambda b, n: self.p.C_Digest(h, data, UL(len(data)), b, n),
                                                "C_Digest"))
        self.assertEqual(CKR_OK, self.p.C_DigestInit(h, ctypes.byref(d)))
        self.assertEqual(CKR_OK, self.p.C_DigestUpdate(h, data, UL(len(data))))
        self.assertEqual(want, self.output_rule(lambda b, n: self.p.C_DigestFinal(h, b, n), "C_DigestFinal"))

        # the vendor call
        name = b"dspiniscnspin"
        self.assertEqual(b"true", self.output_rule(
            lambda b, n: self.p.C_GetTokenParam(h, name, UL(len(name)), b, n), "C_GetTokenParam"))
        self.p.C_Logout(h)

    # ---- the PIN-length table ----------------------------------------------------------

    def test_2_pin_lengths(self):
        info = self.token_info()
        lo, hi = info.ulMinPinLen, info.ulMaxPinLen
        self.assertLessEqual(lo, len(PIN))
        self.assertGreaterEqual(hi, len(PUK))
        refused = [0, lo - 1, hi + 1, 255]

        def wrong(n):
            return ("9" * n) if n else ""

        def unchanged(call, what, flag):
            before = pin_commands()
            for n in refused:
                self.assertEqual(CKR_PIN_LEN_RANGE, call(wrong(n)), "%s, %d characters" % (what, n))
            self.assertEqual(before, pin_commands(), what + ": no PIN reached the card")
            self.assertFalse(self.token_info().flags & flag, what + ": the try counter is unchanged")

        # login: refused lengths cost nothing; min and max reach the card and cost a try
        h = self.open()
        unchanged(lambda p: self.login(h, p), "C_Login", CKF_USER_PIN_COUNT_LOW)
        for n in (lo, hi):
            before = pin_commands()
            self.assertEqual(CKR_PIN_INCORRECT, self.login(h, wrong(n)), "C_Login, %d characters" % n)
            self.assertEqual(before + 1, pin_commands(), "the PIN went to the card")
            self.assertTrue(self.token_info().flags & CKF_USER_PIN_COUNT_LOW)
            self.assertEqual(CKR_OK, self.login(h, PIN))  # the counter back to full
            self.p.C_Logout(h)
        unchanged(lambda p: self.login(h, p, CKU_SO), "C_Login as SO", CKF_SO_PIN_COUNT_LOW)

        # change: the new PIN's length is checked before the card
        self.assertEqual(CKR_OK, self.login(h, PIN))
        b = PIN.encode()
        unchanged(lambda p: self.p.C_SetPIN(h, b, UL(len(b)), p.encode(), UL(len(p))), "C_SetPIN",
                  CKF_USER_PIN_COUNT_LOW)
        for n in (lo, hi):
            new = ("1234567890" * 26)[:n]
            self.assertEqual(CKR_OK, self.p.C_SetPIN(h, b, UL(len(b)), new.encode(), UL(n)), "C_SetPIN %d" % n)
            self.assertEqual(CKR_OK, self.p.C_SetPIN(h, new.encode(), UL(n), b, UL(len(b))), "back from %d" % n)
        self.p.C_Logout(h)

        # unblock: the SO (PUK) sets a new PIN of a checked length
        self.assertEqual(CKR_OK, self.login(h, PUK, CKU_SO))
        unchanged(lambda p: self.p.C_InitPIN(h, p.encode(), UL(len(p))), "C_InitPIN", CKF_USER_PIN_COUNT_LOW)
        for n in (hi, lo):
            new = (PIN * 50)[:n] if n != len(PIN) else PIN
            self.assertEqual(CKR_OK, self.p.C_InitPIN(h, new.encode(), UL(n)), "C_InitPIN %d" % n)
        self.assertEqual(CKR_OK, self.p.C_InitPIN(h, b, UL(len(b))))
        self.p.C_Logout(h)
        self.assertEqual(CKR_OK, self.login(h, PIN))
        self.p.C_Logout(h)

    # ---- AES session keys in a read-only session -----------------------------------------

    def test_3_aes_session_keys_read_only(self):
        h = self.open(rw=False)
        m = Mechanism(CKM_AES_KEY_GEN, None, 0)
        arr, _keep = self.template([(CKA_VALUE_LEN, ulong_bytes(16))])  # no CKA_TOKEN: a session key
        key = UL(0)
        self.assertEqual(CKR_OK, self.p.C_GenerateKey(h, ctypes.byref(m), arr, UL(1), ctypes.byref(key)))
        for name, t in SECRET_KEY_ATTRIBUTES.items():
            rv, _ = self.attribute(h, key.value, t)
            self.assertEqual(CKR_OK, rv, "CKA_" + name)
        self.assertEqual((CKR_OK, b"\0"), self.attribute(h, key.value, CKA_TOKEN))
        self.assertEqual((CKR_OK, b"\1"), self.attribute(h, key.value, CKA_LOCAL))
        self.assertEqual((CKR_OK, ulong_bytes(CKM_AES_KEY_GEN)), self.attribute(h, key.value, CKA_KEY_GEN_MECHANISM))
        _, value = self.attribute(h, key.value, CKA_VALUE)
        self.assertEqual(16, len(value))

        iv = os.urandom(16)
        plain = b"AES over a session key made in a read-only session"
        ivbuf = ctypes.create_string_buffer(iv, 16)
        cbc = Mechanism(CKM_AES_CBC_PAD, ctypes.cast(ivbuf, ctypes.c_void_p), 16)
        self.assertEqual(CKR_OK, self.p.C_EncryptInit(h, ctypes.byref(cbc), key))
        ct = self.output_rule(lambda b, n: self.p.C_Encrypt(h, plain, UL(len(plain)), b, n), "C_Encrypt AES")
        pad = sympad.PKCS7(128).padder()
        enc = Cipher(algorithms.AES(value), modes.CBC(iv)).encryptor()
        self.assertEqual(enc.update(pad.update(plain) + pad.finalize()) + enc.finalize(), ct)
        self.assertEqual(CKR_OK, self.p.C_DecryptInit(h, ctypes.byref(cbc), key))
        self.assertEqual(plain, self.output_rule(lambda b, n: self.p.C_Decrypt(h, ct, UL(len(ct)), b, n),
                                                 "C_Decrypt AES"))
        # in parts, with the size rule on each
        self.assertEqual(CKR_OK, self.p.C_DecryptInit(h, ctypes.byref(cbc), key))
        first = self.output_rule(lambda b, n: self.p.C_DecryptUpdate(h, ct[:40], UL(40), b, n), "C_DecryptUpdate")
        rest = ct[40:]
        out, n = ctypes.create_string_buffer(64), UL(64)
        self.assertEqual(CKR_OK, self.p.C_DecryptUpdate(h, rest, UL(len(rest)), out, ctypes.byref(n)))
        mid = out.raw[:n.value]
        last = self.output_rule(lambda b, n: self.p.C_DecryptFinal(h, b, n), "C_DecryptFinal")
        self.assertEqual(plain, first + mid + last)

        # a sensitive one: its value stays inside, it still deciphers what it enciphered
        arr, _keep = self.template([(CKA_VALUE_LEN, ulong_bytes(32)), (CKA_SENSITIVE, b"\1"),
                                    (CKA_EXTRACTABLE, b"\0")])
        self.assertEqual(CKR_OK, self.p.C_GenerateKey(h, ctypes.byref(m), arr, UL(3), ctypes.byref(key)))
        self.assertEqual(CKR_ATTRIBUTE_SENSITIVE, self.attribute(h, key.value, CKA_VALUE)[0])
        self.assertEqual(CKR_OK, self.p.C_EncryptInit(h, ctypes.byref(cbc), key))
        ct = self.output_rule(lambda b, n: self.p.C_Encrypt(h, plain, UL(len(plain)), b, n), "C_Encrypt AES-256")
        self.assertEqual(CKR_OK, self.p.C_DecryptInit(h, ctypes.byref(cbc), key))
        self.assertEqual(plain, self.output_rule(lambda b, n: self.p.C_Decrypt(h, ct, UL(len(ct)), b, n),
                                                 "C_Decrypt AES-256"))
        # a token key still needs a read-write session
        arr, _keep = self.template([(CKA_VALUE_LEN, ulong_bytes(16)), (CKA_TOKEN, b"\1")])
        self.assertEqual(CKR_SESSION_READ_ONLY,
                         self.p.C_GenerateKey(h, ctypes.byref(m), arr, UL(2), ctypes.byref(key)))

    # ---- RSA and EC session key pairs in a read-only session ----------------------------

    def generate_pair(self, h, mech, pub, priv):
        m = Mechanism(mech, None, 0)
        pa, _k1 = self.template(pub)
        qa, _k2 = self.template(priv)
        hpub, hpriv = UL(0), UL(0)
        self.assertEqual(CKR_OK, self.p.C_GenerateKeyPair(h, ctypes.byref(m), pa, UL(len(pub)), qa, UL(len(priv)),
                                                          ctypes.byref(hpub), ctypes.byref(hpriv)))
        return hpub.value, hpriv.value

    def pair_attributes(self, h, pub, priv, mech, public_parts):
        """Every attribute of both keys reads; the generation's marks are right; the private
        parts stay inside."""
        for key, own in ((pub, PUBLIC_KEY_ATTRIBUTES), (priv, PRIVATE_KEY_ATTRIBUTES)):
            for name, t in list(COMMON_KEY_ATTRIBUTES.items()) + list(own.items()):
                self.assertEqual(CKR_OK, self.attribute(h, key, t)[0], "CKA_" + name)
            for t in public_parts:
                self.assertEqual(CKR_OK, self.attribute(h, key, t)[0], "0x%X" % t)
            self.assertEqual((CKR_OK, b"\0"), self.attribute(h, key, CKA_TOKEN))
            self.assertEqual((CKR_OK, b"\1"), self.attribute(h, key, CKA_LOCAL))
            self.assertEqual((CKR_OK, ulong_bytes(mech)), self.attribute(h, key, CKA_KEY_GEN_MECHANISM))
        for name in ("SENSITIVE", "ALWAYS_SENSITIVE", "NEVER_EXTRACTABLE"):
            self.assertEqual((CKR_OK, b"\1"), self.attribute(h, priv, PRIVATE_KEY_ATTRIBUTES[name]), name)
        self.assertEqual((CKR_OK, b"\0"), self.attribute(h, priv, PRIVATE_KEY_ATTRIBUTES["EXTRACTABLE"]))

    def sign(self, h, mech, key, data):
        m = Mechanism(mech, None, 0)
        self.assertEqual(CKR_OK, self.p.C_SignInit(h, ctypes.byref(m), UL(key)))
        return self.output_rule(lambda b, n: self.p.C_Sign(h, data, UL(len(data)), b, n), "C_Sign 0x%X" % mech)

    def verify(self, h, mech, key, data, sig):
        m = Mechanism(mech, None, 0)
        self.assertEqual(CKR_OK, self.p.C_VerifyInit(h, ctypes.byref(m), UL(key)))
        return self.p.C_Verify(h, data, UL(len(data)), sig, UL(len(sig)))

    def test_4_session_key_pairs_read_only(self):
        h = self.open(rw=False)
        # RSA-2048, no CKA_TOKEN in either template
        pub, priv = self.generate_pair(h, CKM_RSA_PKCS_KEY_PAIR_GEN, [(CKA_MODULUS_BITS, ulong_bytes(2048))],
                                       [(CKA_ID, b"pair")])
        self.pair_attributes(h, pub, priv, CKM_RSA_PKCS_KEY_PAIR_GEN, (CKA_MODULUS, CKA_PUBLIC_EXPONENT))
        self.assertEqual((CKR_OK, ulong_bytes(2048)), self.attribute(h, pub, CKA_MODULUS_BITS))
        for t in RSA_PRIVATE_PARTS:
            self.assertEqual(CKR_ATTRIBUTE_SENSITIVE, self.attribute(h, priv, t)[0], "0x%X" % t)
        _, n = self.attribute(h, pub, CKA_MODULUS)
        _, e = self.attribute(h, pub, CKA_PUBLIC_EXPONENT)
        self.assertEqual(256, len(n))
        key = rsa.RSAPublicNumbers(int.from_bytes(e, "big"), int.from_bytes(n, "big")).public_key()
        data = b"signed by a session key made in a read-only session"
        digest = hashes.Hash(hashes.SHA256())
        digest.update(data)
        digest = digest.finalize()
        digest_info = bytes.fromhex("3031300d060960864801650304020105000420") + digest
        # hashed by the engine, and CKM_RSA_PKCS over the DigestInfo the caller made
        for mech, tbs in ((CKM_SHA256_RSA_PKCS, data), (CKM_RSA_PKCS, digest_info)):
            sig = self.sign(h, mech, priv, tbs)
            key.verify(sig, digest, padding.PKCS1v15(), utils.Prehashed(hashes.SHA256()))
            self.assertEqual(CKR_OK, self.verify(h, mech, pub, tbs, sig))
            self.assertEqual(CKR_SIGNATURE_INVALID, self.verify(h, mech, pub, tbs + b"!", sig))
        ct = key.encrypt(b"enciphered by the reference", padding.PKCS1v15())
        m = Mechanism(CKM_RSA_PKCS, None, 0)
        self.assertEqual(CKR_OK, self.p.C_DecryptInit(h, ctypes.byref(m), UL(priv)))
        self.assertEqual(b"enciphered by the reference",
                         self.output_rule(lambda b, n: self.p.C_Decrypt(h, ct, UL(len(ct)), b, n), "C_Decrypt RSA"))

        # EC on P-256
        epub, epriv = self.generate_pair(h, CKM_EC_KEY_PAIR_GEN, [(CKA_EC_PARAMS, P256_PARAMS)], [])
        self.pair_attributes(h, epub, epriv, CKM_EC_KEY_PAIR_GEN, (CKA_EC_PARAMS,))
        self.assertEqual(CKR_ATTRIBUTE_SENSITIVE, self.attribute(h, epriv, CKA_VALUE)[0])
        rv, point = self.attribute(h, epub, CKA_EC_POINT)
        self.assertEqual((CKR_OK, b"\x04\x41\x04"), (rv, point[:3]))
        eckey = ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), point[2:])
        sig = self.sign(h, CKM_ECDSA_SHA256, epriv, data)
        self.assertEqual(64, len(sig))
        der = utils.encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big"))
        eckey.verify(der, data, ec.ECDSA(hashes.SHA256()))
        self.assertEqual(CKR_OK, self.verify(h, CKM_ECDSA_SHA256, epub, data, sig))

        # token pairs still need a read-write session
        m = Mechanism(CKM_RSA_PKCS_KEY_PAIR_GEN, None, 0)
        pa, _k1 = self.template([(CKA_MODULUS_BITS, ulong_bytes(2048))])
        qa, _k2 = self.template([(CKA_TOKEN, b"\1")])
        hp, hq = UL(0), UL(0)
        self.assertEqual(CKR_SESSION_READ_ONLY, self.p.C_GenerateKeyPair(
            h, ctypes.byref(m), pa, UL(1), qa, UL(1), ctypes.byref(hp), ctypes.byref(hq)))

        # the pairs end with their session
        self.assertEqual(CKR_OK, self.p.C_CloseSession(h))
        h2 = self.open(rw=False)
        for k in (pub, priv, epub, epriv):
            self.assertEqual(CKR_OBJECT_HANDLE_INVALID, self.attribute(h2, k, CKA_CLASS)[0])
        self.assertEqual([], self.find(h2, [(CKA_TOKEN, b"\0"), (CKA_LOCAL, b"\1")]))


if __name__ == "__main__":
    preload = os.environ.get("TAVO_CLIENT_PRELOAD")  # the library is loaded in this process
    if preload and os.environ.get("LD_PRELOAD") != preload:
        os.environ.update(LD_PRELOAD=preload, ASAN_OPTIONS="detect_leaks=0")
        os.execv(sys.executable, [sys.executable] + sys.argv)
    unittest.main(argv=sys.argv[:1], verbosity=2)
