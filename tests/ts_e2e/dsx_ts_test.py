"""PyKCS11 against the library over the simulated Vexon card (tests/cards/vexon_card.py):
elliptic-curve keys on the four container curves and an RSA-2048 key generated into DSX
containers, their signatures checked with python3-cryptography, and the card's index
file after every creation and destruction read back with a parser of its own.

    dsx_ts_test.py <libtavop11.so> <source dir> <tavo-logdecipher>
Run under tests/cards/pcscd_fixture.py with tests/cards/vexon_card.py:make_card.
"""
import datetime
import hashlib
import hmac
import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "oberthur_e2e"))
import ts_env  # noqa: E402
from p11_session import Session  # noqa: E402
from ts_env import PIN, TsInstallation  # noqa: E402

try:
    import PyKCS11
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.x509.oid import NameOID
    from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa, utils
except ImportError:  # python3-pykcs11 missing
    PyKCS11 = None

LIBRARY, SRC, DECIPHER = sys.argv[1:4] if len(sys.argv) >= 4 else (None, None, None)
MASTER_KEY = "00112233445566778899AABBCCDDEEFF102132435465768798A9BACBDCEDFE0F"

# name, DER OID, index type, key bits, digest
CURVES = [
    ("secp256r1", "06082A8648CE3D030107", 0x10, 256, hashes.SHA256()),
    ("secp384r1", "06052B81040022", 0x11, 384, hashes.SHA384()),
    ("secp521r1", "06052B81040023", 0x12, 521, hashes.SHA512()),
    ("secp256k1", "06052B8104000A", 0x13, 256, hashes.SHA256()),
]
PY_CURVES = {"secp256r1": ec.SECP256R1(), "secp384r1": ec.SECP384R1(), "secp521r1": ec.SECP521R1(),
             "secp256k1": ec.SECP256K1()}
# Switches of a generated key: MODIFIABLE, LOCAL, SIGN, ALWAYS_AUTHENTICATE (a DX# name).
GENERATED = 0x0001 | 0x0004 | 0x0020 | 0x0800


# ---------------------------------------------------------------- index format

def der_item(data, i):
    """tag, value and end of the DER element at i (short, 81 and 82 lengths)."""
    tag, n = data[i], data[i + 1]
    i += 2
    if n == 0x81:
        n, i = data[i], i + 1
    elif n == 0x82:
        n, i = int.from_bytes(data[i:i + 2], "big"), i + 2
    assert i + n <= len(data), "element past the end"
    return tag, data[i:i + n], i + n


def der_items(data):
    out, i = [], 0
    while i < len(data):
        tag, value, i = der_item(data, i)
        out.append((tag, value))
    return out


def parse_index(data):
    """version, cache id and objects of the index: 2 + 6 bytes, then a SEQUENCE of A0."""
    seq = der_item(data, 8)
    assert seq[0] == 0x30
    objects = []
    for tag, body in der_items(seq[1]):
        assert tag == 0xA0
        fields = der_items(body)
        tags = [t for t, _ in fields]
        assert tags[:6] == [0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6], tags
        f = dict(fields)
        objects.append({"type": f[0xA1][0], "id": f[0xA1][1], "flags": int.from_bytes(f[0xA2], "big"),
                        "size": int.from_bytes(f[0xA3], "big"), "label": f[0xA4], "cka_id": f[0xA5],
                        "switches": int.from_bytes(f[0xA6], "big")})
    return data[:2], data[2:8], objects


def derive_keys(mk, sn, chars=8):
    """The per-card key: HMAC-SHA-256 diversification of the master key by the serial."""
    def h(k, m):
        return hmac.new(k, m, hashlib.sha256).digest()
    key_range = bytes(32)
    for i in range(1, chars + 1):
        ki = h(mk, b"\0\0\0" + bytes([i]))
        part = h(ki, sn[i - 1:i] + b"\0\0\0\2")
        key_range = bytes(a ^ b for a, b in zip(key_range, part))
    return h(key_range, sn)


def container_keys(serial, cid):
    """(encryption, MAC) keys of container cid: 16 bytes of an HMAC, then its first 8 again."""
    dk = derive_keys(bytes.fromhex(MASTER_KEY), serial)
    out = []
    for n in (1, 2):
        k = hmac.new(dk, bytes([cid]) + b"\0\0\0" + bytes([n]), hashlib.sha256).digest()
        out.append(k[:16] + k[:8])
    return tuple(out)


def card_files():
    """The simulator's DSX files after its last write (none before the first)."""
    path = os.environ["TAVO_BENCH_APDU_LOG_0"] + ".dsx.json"
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        return json.load(f)["files"]


def index_bytes():
    return bytes.fromhex(card_files()["DF00"])


@unittest.skipIf(PyKCS11 is None, "python3-pykcs11 is not installed")
class DsxContainers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(os.environ["TAVO_KEYS_FILE"]) as f:
            keys = f.read()
        cls.keys = tempfile.NamedTemporaryFile("w", suffix=".keys", delete=False)
        cls.keys.write(keys + "ts_dsx_master_key=%s\n" % MASTER_KEY)
        cls.keys.close()
        os.chmod(cls.keys.name, 0o600)
        cls.saved = dict(os.environ)
        ts_env.CONF = ts_env.CONF + "dspiniscnspin=true\n"
        cls.keyless = TsInstallation(LIBRARY, SRC)  # the same card, no master key
        os.environ["TAVO_KEYS_FILE"] = cls.keys.name
        cls.inst = TsInstallation(LIBRARY, SRC)
        os.environ.clear()
        os.environ.update(cls.inst.env)
        cls.session = Session(cls.inst.module, PIN, rw=True)
        cls.lib, cls.slot, cls.s = cls.session.lib, cls.session.slot, cls.session.s

    @classmethod
    def tearDownClass(cls):
        del cls.lib
        cls.session.close()
        if cls.saved.get("DSX_DEBUG"):  # a file for the deciphered log and the card's commands
            with open(cls.saved["DSX_DEBUG"], "w") as f:
                f.write(cls.inst.deciphered_log(DECIPHER))
                f.write(open(cls.inst.env["TAVO_BENCH_APDU_LOG_0"]).read())
        os.environ.clear()
        os.environ.update(cls.saved)
        cls.inst.__exit__(None, None, None)
        cls.keyless.__exit__(None, None, None)
        os.unlink(cls.keys.name)

    def ec_pair(self, params, label):
        pub = [(PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_EC_PARAMS, bytes.fromhex(params)),
               (PyKCS11.CKA_LABEL, label), (PyKCS11.CKA_ID, label.encode())]
        priv = [(PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_SIGN, True),
                (PyKCS11.CKA_LABEL, label), (PyKCS11.CKA_ID, label.encode())]
        return self.s.generateKeyPair(pub, priv, PyKCS11.Mechanism(PyKCS11.CKM_EC_KEY_PAIR_GEN))

    def objects(self, label):
        return self.s.findObjects([(PyKCS11.CKA_LABEL, label)])

    def test_1_mechanisms(self):
        mechs = self.lib.getMechanismList(self.slot)
        self.assertIn("CKM_EC_KEY_PAIR_GEN", mechs)
        self.assertIn("CKM_ECDSA", mechs)

    def test_2_ec_keys_on_the_four_curves(self):
        self.assertNotIn("DF00", card_files())  # the first DSX key creates the index
        cache_ids = set()
        for n, (name, params, ctype, bits, digest) in enumerate(CURVES, 1):
            with self.subTest(curve=name):
                label = "DX#%s" % name
                hpub, hpriv = self.ec_pair(params, label)
                point = bytes(self.s.getAttributeValue(hpub, [PyKCS11.CKA_EC_POINT])[0])
                self.assertEqual(0x04, point[0])  # DER OCTET STRING of the point
                key = ec.EllipticCurvePublicKey.from_encoded_point(PY_CURVES[name], point[2:] if point[1] < 0x80
                                                                   else point[3:])
                h = hashes.Hash(digest)
                h.update(b"signed in container %d" % n)
                dig = h.finalize()
                sig = bytes(self.s.sign(hpriv, dig, PyKCS11.Mechanism(PyKCS11.CKM_ECDSA)))
                size = (bits + 7) // 8
                self.assertEqual(2 * size, len(sig))
                r, s = int.from_bytes(sig[:size], "big"), int.from_bytes(sig[size:], "big")
                key.verify(utils.encode_dss_signature(r, s), dig, ec.ECDSA(utils.Prehashed(digest)))
                version, cache_id, objs = parse_index(index_bytes())
                self.assertEqual(b"\x00\x01", version)
                self.assertEqual(b"\x00\x00", cache_id[:2])
                self.assertNotIn(cache_id, cache_ids)  # renewed at every write
                cache_ids.add(cache_id)
                self.assertEqual({"type": ctype, "id": n, "flags": 0, "size": bits, "label": label.encode(),
                                  "cka_id": label.encode(), "switches": GENERATED}, objs[-1])
                self.assertEqual(n, len(objs))
                files = card_files()
                self.assertEqual(["ECDC", "8041"], files["DF%02X" % n]["df"])
                self.assertEqual(["2041"], files["DF%02X" % n]["keys"])

    def test_3_rsa_container(self):
        label = "DX#rsa"
        pub = [(PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_MODULUS_BITS, 2048), (PyKCS11.CKA_LABEL, label),
               (PyKCS11.CKA_ID, label.encode())]
        priv = [(PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_SIGN, True),
                (PyKCS11.CKA_LABEL, label), (PyKCS11.CKA_ID, label.encode())]
        hpub, hpriv = self.s.generateKeyPair(pub, priv)
        n, e = (bytes(v) for v in self.s.getAttributeValue(hpub, [PyKCS11.CKA_MODULUS, PyKCS11.CKA_PUBLIC_EXPONENT]))
        key = rsa.RSAPublicNumbers(int.from_bytes(e, "big"), int.from_bytes(n, "big")).public_key()
        data = b"an RSA signature from a DSX container"
        sig = bytes(self.s.sign(hpriv, data, PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS)))
        key.verify(sig, data, padding.PKCS1v15(), hashes.SHA256())
        objs = parse_index(index_bytes())[2]
        self.assertEqual({"type": 0x01, "id": 5, "flags": 0, "size": 2048, "label": label.encode(),
                          "cka_id": label.encode(), "switches": GENERATED}, objs[-1])
        self.assertEqual(["8041"], card_files()["DF05"]["df"])
        self.assertEqual(["2041", "2141"], card_files()["DF05"]["keys"])

    def test_4_refused_before_the_card(self):
        cases = [
            ("RSA 1024 in DSX", "rsa", 1024, None),
            ("curve outside DSX (secp224r1)", "ec", None, "06052B81040021"),
        ]
        index = index_bytes()
        for what, kind, bits, params in cases:
            with self.subTest(what):
                with self.assertRaises(PyKCS11.PyKCS11Error) as e:
                    if kind == "ec":
                        self.ec_pair(params, "DX#bad")
                    else:
                        self.s.generateKeyPair([(PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_MODULUS_BITS, bits),
                                                (PyKCS11.CKA_LABEL, "DX#bad")],
                                               [(PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_LABEL, "DX#bad")])
                self.assertEqual(PyKCS11.CKR_ATTRIBUTE_VALUE_INVALID, e.exception.value)
        self.assertEqual(index, index_bytes())

    def test_6_container_keys_follow_master_key_and_serial(self):
        serial = self.lib.getTokenInfo(self.slot).serialNumber.strip().encode()
        for cid in (1, 3, 5):
            enc, mac = container_keys(serial, cid)
            self.assertEqual({"07": mac.hex().upper(), "08": enc.hex().upper()}, card_files()["DF%02X" % cid]["sm"])

    def test_7_imported_ec_key(self):
        key = ec.generate_private_key(ec.SECP256R1())
        label = "DX#imported"
        h = self.s.createObject([
            (PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_EC),
            (PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_SIGN, True),
            (PyKCS11.CKA_LABEL, label), (PyKCS11.CKA_ID, label.encode()),
            (PyKCS11.CKA_EC_PARAMS, bytes.fromhex(CURVES[0][1])),
            (PyKCS11.CKA_VALUE, key.private_numbers().private_value.to_bytes(32, "big"))])
        point = key.public_key().public_bytes(serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
        self.assertEqual(b"\x04\x41" + point, bytes(self.s.getAttributeValue(h, [PyKCS11.CKA_EC_POINT])[0]))
        dig = hashlib.sha256(b"imported").digest()
        sig = bytes(self.s.sign(h, dig, PyKCS11.Mechanism(PyKCS11.CKM_ECDSA)))
        key.public_key().verify(utils.encode_dss_signature(int.from_bytes(sig[:32], "big"),
                                                           int.from_bytes(sig[32:], "big")),
                                dig, ec.ECDSA(utils.Prehashed(hashes.SHA256())))
        entry = parse_index(index_bytes())[2][-1]
        self.assertEqual((0x10, 0, GENERATED & ~0x0004), (entry["type"], entry["flags"], entry["switches"]))
        self.assertEqual(1, len(self.objects(label)))  # the private key only
        value = key.private_numbers().private_value.to_bytes(32, "big").hex()
        text = self.inst.deciphered_log(DECIPHER)
        self.assertIn("CKA.VALUE", text)
        self.assertNotIn(value, text.lower())

    def test_8_certificate(self):
        key = ec.generate_private_key(ec.SECP256R1())
        name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "DSX TEST")])
        now = datetime.datetime(2025, 1, 1)
        cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
                .serial_number(4242).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=30))
                .sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.DER))
        self.s.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE), (PyKCS11.CKA_TOKEN, True),
                             (PyKCS11.CKA_CERTIFICATE_TYPE, PyKCS11.CKC_X_509), (PyKCS11.CKA_LABEL, "ec cert"),
                             (PyKCS11.CKA_ID, b"C1"), (PyKCS11.CKA_VALUE, cert)])
        entry = parse_index(index_bytes())[2][-1]
        stored = bytes.fromhex(card_files()["DC%02X" % entry["id"]])
        self.assertEqual((0x81, 0, len(stored)), (entry["type"], entry["flags"], entry["size"]))
        self.assertEqual(0x0800 | 0x0001, entry["switches"])  # ALWAYS_AUTHENTICATE, MODIFIABLE
        # Read back by another process, from the card.
        out = os.path.join(self.inst.folder, "cert.der")
        r = subprocess.run(["pkcs11-tool", "--module", self.inst.module, "--read-object", "--type", "cert",
                            "--label", "ec cert", "-o", out], env=self.inst.env, capture_output=True, timeout=60)
        self.assertEqual(0, r.returncode, r.stderr)
        with open(out, "rb") as f:
            self.assertEqual(cert, f.read())

    def test_91_without_master_key(self):
        def tool(*args):
            r = subprocess.run(["pkcs11-tool", "--module", self.keyless.module] + list(args),
                               env=self.keyless.env, capture_output=True, timeout=60)
            self.assertEqual(0, r.returncode, r.stderr)
            return r.stdout.decode()
        mechs = tool("-M")
        self.assertIn("RSA-PKCS", mechs)
        self.assertNotIn("ECDSA", mechs)
        self.assertNotIn("EC-KEY-PAIR-GEN", mechs)
        self.assertNotIn("DX#", tool("-O"))

    def test_9_index_that_cannot_grow(self):
        index = index_bytes()
        with self.assertRaises(PyKCS11.PyKCS11Error) as e:
            self.ec_pair(CURVES[0][1], "DX#" + "L" * 2100)
        self.assertEqual(PyKCS11.CKR_DEVICE_MEMORY, e.exception.value)
        self.assertEqual(index, index_bytes())
        # The id stays free: the next key replaces the half-made container.
        free = min(set(range(1, 65)) - {o["id"] for o in parse_index(index)[2]})
        self.ec_pair(CURVES[0][1], "DX#after")
        self.assertEqual(free, parse_index(index_bytes())[2][-1]["id"])

    def test_5_destroy(self):
        label = "DX#secp384r1"
        pub = [o for o in self.objects(label)
               if self.s.getAttributeValue(o, [PyKCS11.CKA_CLASS])[0] == PyKCS11.CKO_PUBLIC_KEY]
        priv = [o for o in self.objects(label)
                if self.s.getAttributeValue(o, [PyKCS11.CKA_CLASS])[0] == PyKCS11.CKO_PRIVATE_KEY]
        self.assertEqual((1, 1), (len(pub), len(priv)))
        index = index_bytes()
        self.s.destroyObject(pub[0])  # a public key: nothing on the card
        self.assertEqual(index, index_bytes())
        self.s.destroyObject(priv[0])
        version, cache_id, objs = parse_index(index_bytes())
        self.assertNotEqual(index[2:8], cache_id)
        self.assertEqual([1, 3, 4, 5], [o["id"] for o in objs])
        self.assertNotIn("DF02", card_files())
        self.assertEqual([], self.objects(label))
        # The freed id is the next one used.
        self.ec_pair(CURVES[0][1], "DX#again")
        self.assertEqual([1, 3, 4, 5, 2], [o["id"] for o in parse_index(index_bytes())[2]])


if __name__ == "__main__":
    preload = os.environ.get("TAVO_CLIENT_PRELOAD")  # the library is loaded in this process
    if preload and os.environ.get("LD_PRELOAD") != preload:
        os.environ.update(LD_PRELOAD=preload, ASAN_OPTIONS="detect_leaks=0")
        os.execv(sys.executable, [sys.executable] + sys.argv)
    unittest.main(argv=sys.argv[:1], verbosity=2)
