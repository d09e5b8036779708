"""Small card models on the simulator core for two read-and-sign products.

ACx CNS ("CNS ACx2025"; ATR 3B8580018073C821100E)
  applications CNS (A000000530000B104001021A) and IAS (A000000530455349474E); inside IAS
  "the MF" (SELECT 00 A4 00 00 with no data) is the application's root:
    D003 EF        serial number at offset 2 (8 bytes)
    DA01 DF        C001 EF: the certificate (DER); key 81 (RSA 2048)
  PIN 81: 8 bytes FF-padded, 3 tries. MSE SET 41 A4 (80 01 02, 84 01 81) then INTERNAL
  AUTHENTICATE: PKCS#1 v1.5 signature of the data given (a DigestInfo). MSE SET 41 AA
  (80 01 40) and 41 B6 (80 01 45, 84 01 81), PSO HASH 90 A0 (90 20 and 32 bytes), PSO
  CDS: RSA-PSS, SHA-256, MGF1-SHA-256, salt 32. Both need the PIN verified (6982).

DNI (PKI applet A0000000770100700A1000F100000100, selected by its full name only)
  3F00 / 5015 DF: 3402 signature certificate (the compressed form 5A 82 with the CNS
  preset dictionary), 3407 CA certificate and 3408 intermediate CA certificate (DER).
  PINs 01 (authentication) and 04 (signature), FF-padded to 8. MSE SET 41 B6 (80 01 11,
  83 01 02) then PSO CDS: PKCS#1 v1.5 signature of the data given, PIN 04 verified.
  With `forget_pin_on_select` the applet SELECT drops the verified state.

Certificates are written to TAVO_SIM_CERTS_DIR (as <product>-<id hex>.der) when it is set.
"""

import datetime
import os
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import padding, rsa, utils  # noqa: E402
from cryptography.x509.oid import NameOID  # noqa: E402

from simcore import DF, EF, Card, CardError, Pin, make_atr  # noqa: E402

ACX_ATR = bytes.fromhex("3B8580018073C821100E")
ACX_CNS_AID = bytes.fromhex("A000000530000B104001021A")
ACX_IAS_AID = bytes.fromhex("A000000530455349474E")
ACX_SERIAL = bytes.fromhex("0102030405060708")
ACX_PIN = b"Gk5Rt8Wq"

DNI_AID = bytes.fromhex("A0000000770100700A1000F100000100")
DNI_PIN = b"Jx6Lm3"
DICT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "crypto", "data", "certdict.bin")


def pad_pin(value, n=8):
    return (bytes(value) + b"\xFF" * n)[:n]


def _cert(key, subject, issuer_key=None, issuer=None, serial=1):
    name = lambda cn: x509.Name([x509.NameAttribute(NameOID.COUNTRY_NAME, "PE"),  # noqa: E731
                                 x509.NameAttribute(NameOID.COMMON_NAME, cn)])
    now = datetime.datetime(2024, 1, 1)
    return (x509.CertificateBuilder().subject_name(name(subject)).issuer_name(name(issuer or subject))
            .public_key(key.public_key()).serial_number(serial)
            .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=3650))
            .sign(issuer_key or key, hashes.SHA256()).public_bytes(serialization.Encoding.DER))


def _publish(product, ident, der):
    folder = os.environ.get("TAVO_SIM_CERTS_DIR")
    if folder:
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "%s-%s.der" % (product, ident.hex())), "wb") as f:
            f.write(der)


def compressed_certificate(der):
    """5A 82, the length and the stored form: raw deflate with the preset dictionary and
    the Adler-32 of the certificate (the zlib header and dictionary id left out)."""
    c = zlib.compressobj(9, zlib.DEFLATED, 15, 9, zlib.Z_DEFAULT_STRATEGY, zdict=open(DICT, "rb").read())
    z = (c.compress(der) + c.flush())[6:]
    return b"\x5A\x82" + len(z).to_bytes(2, "big") + z


class ExactAidCard(Card):
    """Applications answer to their full name only."""

    def _aid_lookup(self, name, next_occurrence):
        for node in self.mf.walk():
            if isinstance(node, DF) and node.name == name:
                return node
        return None


class AcxCard(ExactAidCard):
    handlers = {0x22: "cmd_mse", 0x88: "cmd_internal_auth", 0x2A: "cmd_pso"}

    def __init__(self, pin_tries=None):
        self.key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.cert = _cert(self.key, "ACX TEST")
        _publish("acxcns", b"CNS1", self.cert)
        self.ias = DF(0x7A01, name=ACX_IAS_AID, pins=[Pin(0x81, pad_pin(ACX_PIN), 3, tries=pin_tries)], children=[
            EF(0xD003, b"\x00\x00" + ACX_SERIAL),
            DF(0xDA01, children=[EF(0xC001, self.cert)]),
        ])
        mf = DF(0x3F00, children=[DF(0x7A00, name=ACX_CNS_AID), self.ias])
        self.env, self.hash = {}, None
        super().__init__(mf=mf, atr=ACX_ATR)

    def reset_state(self):
        super().reset_state()
        self.env, self.hash = {}, None

    def cmd_select(self, a):
        # inside the IAS application its root stands for the MF
        if a.p1 == 0x00 and not a.data and self._in_ias():
            self.select_node(self.ias)
            return self.select_answer(self.ias, a.p2)
        return super().cmd_select(a)

    def _in_ias(self):
        node = self.current_df
        while node is not None:
            if node is self.ias:
                return True
            node = node.parent
        return False

    def cmd_mse(self, a):
        if a.p1 != 0x41 or a.p2 not in (0xA4, 0xAA, 0xB6):
            raise CardError(0x6A86)
        self.env[a.p2] = bytes(a.data)
        return None

    def _ready(self, template, want):
        if self.env.get(template) != want:
            raise CardError(0x6985)
        if not self.ias.pins[0x81].verified:
            raise CardError(0x6982)

    def cmd_internal_auth(self, a):
        self._ready(0xA4, bytes.fromhex("800102840181"))
        k = self.key.private_numbers()
        n, size = k.public_numbers.n, 256
        data = bytes(a.data)
        if len(data) > size - 11:
            raise CardError(0x6700)
        block = b"\x00\x01" + b"\xFF" * (size - 3 - len(data)) + b"\x00" + data
        return pow(int.from_bytes(block, "big"), k.d, n).to_bytes(size, "big")

    def cmd_pso(self, a):
        if (a.p1, a.p2) == (0x90, 0xA0):
            if a.data[:2] != b"\x90\x20" or len(a.data) != 34:
                raise CardError(0x6A80)
            self.hash = bytes(a.data[2:])
            return None
        if (a.p1, a.p2) == (0x9E, 0x9A):
            self._ready(0xB6, bytes.fromhex("800145840181"))
            if self.env.get(0xAA) != bytes.fromhex("800140") or self.hash is None:
                raise CardError(0x6985)
            h, self.hash = self.hash, None
            return self.key.sign(h, padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=32),
                                 utils.Prehashed(hashes.SHA256()))
        raise CardError(0x6A86)


def make_acx_card():
    return AcxCard()


class DniCard(ExactAidCard):
    handlers = {0x22: "cmd_mse", 0x2A: "cmd_pso"}

    def __init__(self, forget_pin_on_select=False):
        self.forget_pin_on_select = forget_pin_on_select
        ca = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        inter = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        self.certs = {
            0x02: _cert(self.key, "DNI TEST FIRMA", inter, "DNI TEST INTERMEDIA", 3),
            0x55: _cert(ca, "DNI TEST RAIZ", serial=1),
            0x56: _cert(inter, "DNI TEST INTERMEDIA", ca, "DNI TEST RAIZ", 2),
        }
        for ident, der in self.certs.items():
            _publish("dni_peru", bytes((ident,)), der)
        self.pins = [Pin(0x01, pad_pin(DNI_PIN), 3), Pin(0x04, pad_pin(DNI_PIN), 3)]
        mf = DF(0x3F00, pins=self.pins, children=[
            DF(0x7A00, name=DNI_AID),
            DF(0x5015, children=[EF(0x3402, compressed_certificate(self.certs[0x02])),
                                 EF(0x3407, self.certs[0x55]), EF(0x3408, self.certs[0x56])]),
        ])
        self.env = None
        super().__init__(mf=mf, atr=make_atr(b"DNIPERU"))

    def cmd_select(self, a):
        out = super().cmd_select(a)
        if a.p1 == 0x04 and self.forget_pin_on_select:
            for p in self.pins:
                p.verified = False
        return out

    def cmd_read_binary(self, a):
        out = super().cmd_read_binary(a)
        if hasattr(out, "sw"):   # short of the end: the card answers with what it has and 9000
            return out.data
        return out

    def cmd_mse(self, a):
        if (a.p1, a.p2) != (0x41, 0xB6) or bytes(a.data) != bytes.fromhex("800111830102"):
            raise CardError(0x6A80)
        self.env = "sign"
        return None

    def cmd_pso(self, a):
        if (a.p1, a.p2) != (0x9E, 0x9A):
            raise CardError(0x6A86)
        if self.env != "sign":
            raise CardError(0x6985)
        if not self.pins[1].verified:
            raise CardError(0x6982)
        k = self.key.private_numbers()
        data = bytes(a.data)
        block = b"\x00\x01" + b"\xFF" * (256 - 3 - len(data)) + b"\x00" + data
        return pow(int.from_bytes(block, "big"), k.d, k.public_numbers.n).to_bytes(256, "big")


def make_dni_card():
    return DniCard()


def make_dni_forgetful_card():
    """The applet SELECT drops the PIN: the first signature of a transaction answers 6982."""
    return DniCard(forget_pin_on_select=True)


def make_card():
    return AcxCard()
