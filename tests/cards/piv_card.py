"""PIV card simulator on the simulator core (NIST SP 800-73-4 card edge).

Application A000000308000010000100 (SELECT answers the application property template;
it is also selected by default after a reset).
Data objects (GET DATA 00 CB 3F FF 5C <tag>, answer 53 {...}; the discovery object 7E is
answered as 7E {...}); PUT DATA 00 DB 3F FF 5C <tag> 53 {...} with command chaining
(CLA 10), 53 00 deletes; writes need the card management key (9B).
Keys 9A 9C 9D 9E and retired 82..95 (RSA 1024 = algorithm 06, 2048 = 07):
  GENERAL AUTHENTICATE 00 87 <alg> <key> 7C{82 00, 81 <block>} -> 7C{82 <block^d>},
    CLA 10 chains the command data; 9A/9D need the PIN, 9C needs a VERIFY right before it
    (PIN always), 9E needs nothing.
  GENERAL AUTHENTICATE 00 87 <alg> 9B 7C{81 00} -> 7C{81 <challenge>}; then 7C{82 <E(challenge)>}
    authenticates the card management key (03 triple-DES, 0C AES-256).
  GENERATE ASYMMETRIC KEY PAIR 00 47 00 <key> AC{80 <alg>} -> 7F49{81 n, 82 e}.
  GENERATE without Le answers 61xx (GET RESPONSE fetches the key).
PINs: 80 (PIN) and 81 (PUK), FF-padded to 8 bytes, 10 tries; VERIFY, CHANGE REFERENCE
DATA (old || new), RESET RETRY COUNTER (PUK || new PIN).

Two personalisations:
  make_card       the plain card: no secure channel, card management key = the
                  installation setting piv_admin_key_des3 (triple-DES).
  make_maker_card the maker's card: PIV version object 3FF0 (2.40), vendor object 5FC107
                  {C0 serial, C1 label, CF key-set flag}, object CF (management key
                  context); plain VERIFY answers 6982 and every command but SELECT and
                  INITIALIZE UPDATE needs the SCP03 channel (C-MAC, security level 01):
                  static keys KDF(admin key, 1/2/3, div data[0:8]) of the production key
                  piv_admin_key (piv_admin_key_test with key-set flag 1); PIN values are
                  enciphered with the DEK (AES-CBC, zero IV, ISO padding); the card
                  management key is AES-256 KDF(admin key, 4, CF context).
                  make_maker_card_own_serial is it under a serial of its own.

KDF(K, n, ctx) = CMAC(K, 01 || 000000 n || 00 || ctx || 0100) || CMAC(K, 02 || ...).
Keys come from the settings file named by TAVO_KEYS_FILE; `piv_card.py keys` prints test
values. The containers' certificates are written as DER files to <APDU log>.certs/ at
first power-on, for tests to compare.
"""

import datetime
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import cmac, hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402
from cryptography.x509.oid import NameOID  # noqa: E402

from simcore import (DF, Card, CardError, Pin, Response, SecureMessaging, make_atr,  # noqa: E402
                     sw_more, tlv)

PIV_AID = bytes.fromhex("A000000308000010000100")
SW_SECURITY = 0x6982
SW_WRONG_DATA = 0x6A80
SW_NOT_FOUND = 0x6A82
SW_P1P2 = 0x6A86
SW_REF = 0x6A88

# Test values only (no deployment's): what `keys` prints for a test settings file.
TEST_SETTINGS = {
    "piv_admin_key": "00112233445566778899AABBCCDDEEFF102132435465768798A9BACBDCEDFE0F",
    "piv_admin_key_test": "F0E1D2C3B4A5968778695A4B3C2D1E0F0F1E2D3C4B5A69788796A5B4C3D2E1F0",
    "piv_admin_key_des3": "0102030405060708A1A2A3A4A5A6A7A8B1B2B3B4B5B6B7B8",
}
E2E_PIN, E2E_PUK = b"472913", b"83625104"
CONTAINERS = {0x9E: "5FC101", 0x9A: "5FC105", 0x9C: "5FC10A", 0x9D: "5FC10B"}
for _x in range(20):
    CONTAINERS[0x82 + _x] = "5FC1%02X" % (0x0D + _x)
ALGORITHMS = {0x06: 1024, 0x07: 2048}


def settings(path=None):
    path = path or os.environ.get("TAVO_KEYS_FILE")
    out = dict(TEST_SETTINGS)
    if path and os.path.exists(path):
        for line in open(path):
            if "=" in line and not line.lstrip().startswith("#"):
                k, v = line.strip().split("=", 1)
                out[k.strip()] = v.strip()
    return out


def pad_pin(value):
    return (bytes(value) + b"\xFF" * 8)[:8]


# ---------------------------------------------------------------- crypto

def aes_cmac(key, data):
    c = cmac.CMAC(algorithms.AES(key))
    c.update(data)
    return c.finalize()


def static_kdf(key, n, context):
    return b"".join(aes_cmac(key, bytes((i, 0, 0, 0, n, 0)) + context + b"\x01\x00") for i in (1, 2))


def scp03_derive(key, constant, context, bits):
    """GlobalPlatform SCP03 KDF: label (11 zeros || constant) || 00 || L || i || context."""
    out = b""
    for i in range(1, (bits + 127) // 128 + 1):
        out += aes_cmac(key, b"\x00" * 11 + bytes((constant, 0)) + bits.to_bytes(2, "big") + bytes((i,)) + context)
    return out[:bits // 8]


def aes_ecb(key, block, encrypt=True):
    c = Cipher(algorithms.AES(key), modes.ECB())
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(block) + op.finalize()


def aes_cbc_decrypt(key, data):
    d = Cipher(algorithms.AES(key), modes.CBC(b"\x00" * 16)).decryptor()
    return d.update(data) + d.finalize()


def des3_encrypt(key, block):
    try:
        from cryptography.hazmat.decrepit.ciphers.algorithms import TripleDES
    except ImportError:                      # Debian's python3-cryptography
        TripleDES = algorithms.TripleDES
    e = Cipher(TripleDES(key), modes.ECB()).encryptor()
    return e.update(block) + e.finalize()


def iso_unpad(data):
    i = data.rstrip(b"\x00")
    if not i.endswith(b"\x80"):
        raise CardError(SW_WRONG_DATA)
    return i[:-1]


# ---------------------------------------------------------------- BER-TLV

def parse_ber(data):
    """[(tag, value)] of the top-level TLVs (multi-byte tags as in ISO 7816-4)."""
    out, pos = [], 0
    data = bytes(data)
    try:
        while pos < len(data):
            tag = data[pos]
            pos += 1
            if tag & 0x1F == 0x1F:
                while True:
                    tag = (tag << 8) | data[pos]
                    pos += 1
                    if not data[pos - 1] & 0x80:
                        break
            n = data[pos]
            pos += 1
            if n & 0x80:
                k = n & 0x7F
                n = int.from_bytes(data[pos:pos + k], "big")
                pos += k
            if pos + n > len(data):
                raise CardError(SW_WRONG_DATA)
            out.append((tag, data[pos:pos + n]))
            pos += n
    except IndexError:
        raise CardError(SW_WRONG_DATA)
    return out


def ber_dict(data):
    return dict(parse_ber(data))


# ---------------------------------------------------------------- SCP03 (card side)

class Scp03(SecureMessaging):
    """C-MAC of every command after EXTERNAL AUTHENTICATE (CLA bit 0x04); answers plain."""

    def __init__(self):
        self.active = False
        self.pending = None          # session keys between INITIALIZE UPDATE and EXTERNAL AUTHENTICATE
        self.chaining = b""
        self.s_mac = None

    def reset(self, card):
        self.active, self.pending, self.chaining, self.s_mac = False, None, b"", None

    def applies(self, card, cmd):
        return bool(cmd.cla & 0x04) and cmd.ins != 0xC0

    def check_mac(self, key, chaining, cmd):
        if len(cmd.data) < 8:
            raise CardError(SW_SECURITY)
        body, mac = cmd.data[:-8], cmd.data[-8:]
        lc = (b"\x00" + len(cmd.data).to_bytes(2, "big")) if cmd.extended else bytes((len(cmd.data),))
        full = aes_cmac(key, chaining + cmd.header + lc + body)
        if full[:8] != mac:
            return None, None
        return body, full

    def unwrap(self, card, cmd):
        from simcore import Apdu
        if (cmd.cla & 0x80) and cmd.ins == 0x82:      # EXTERNAL AUTHENTICATE
            if self.pending is None:
                raise CardError(0x6985)
            keys = self.pending
            self.pending = None
            body, full = self.check_mac(keys["s_mac"], b"\x00" * 16, cmd)
            if body is None or cmd.p1 != 0x01 or body != keys["host_cryptogram"]:
                raise CardError(SW_SECURITY)
            self.active, self.s_mac, self.chaining = True, keys["s_mac"], full
            card.dek = keys["dek"]
            return Apdu(cmd.cla & ~0x04, cmd.ins, cmd.p1, cmd.p2, b"", raw=cmd.raw)
        if not self.active:
            raise CardError(SW_SECURITY)
        body, full = self.check_mac(self.s_mac, self.chaining, cmd)
        if body is None:
            card.mac_refused += 1
            self.reset(card)             # a wrong MAC ends the channel
            raise CardError(SW_SECURITY)
        self.chaining = full
        return Apdu(cmd.cla & ~0x04, cmd.ins, cmd.p1, cmd.p2, body, ne=cmd.ne, extended=cmd.extended,
                    le_max=cmd.le_max, raw=cmd.raw)


# ---------------------------------------------------------------- the card

class PivCard(Card):
    handlers = {
        0xCB: "cmd_get_data_piv", 0xDB: "cmd_put_data", 0x87: "cmd_general_authenticate",
        0x47: "cmd_generate", (0x80, 0x50): "cmd_initialize_update", (0x80, 0x82): "cmd_external_authenticate",
    }

    def __init__(self, maker=False, keyset=0, pin=E2E_PIN, puk=E2E_PUK, keys=None, serial=b"PIV0000123456789",
                 label=b"PIV MAKER TEST"):
        s = settings() if keys is None else keys
        self.maker = maker
        self.admin_key = bytes.fromhex(s["piv_admin_key_test" if keyset else "piv_admin_key"])
        self.des3_key = bytes.fromhex(s["piv_admin_key_des3"])[:24]
        self.div = os.urandom(10)
        self.cf_context = os.urandom(8)
        self.dek = None
        self.mac_refused = 0
        app = DF(0x7F00, name=PIV_AID, pins=[Pin(0x80, pad_pin(pin), 10, puk=0x81), Pin(0x81, pad_pin(puk), 10)])
        mf = DF(0x3F00, children=[app])
        super().__init__(mf=mf, atr=make_atr(b"TAVOPIVSIM"), sm=Scp03() if maker else None)
        self.app = app
        self.keys = {}                 # key reference -> RSA private key
        self.objects = {}              # tag (bytes) -> content of the 53 template
        self.mgmt_ok = False
        self.challenge_9b = None
        self.pin_always = False        # the previous command was a successful VERIFY
        self.chain = b""               # chained command data (PUT DATA, GENERAL AUTHENTICATE)
        self.exported = False
        self.personalise(serial, label, keyset)

    # --- personalisation

    def personalise(self, serial, label, keyset):
        now = datetime.datetime(2026, 1, 1)
        ca_key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        ca = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "PIV TEST CA")])
        for ref, bits, cn in ((0x9A, 2048, "PIV AUTH"), (0x9C, 2048, "PIV DIGSIG"),
                              (0x9D, 1024, "PIV KEYMANAGE"), (0x9E, 2048, "PIV CARDAUTH")):
            key = rsa.generate_private_key(public_exponent=65537, key_size=bits)
            self.keys[ref] = key
            cert = (x509.CertificateBuilder()
                    .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "%s TEST" % cn)]))
                    .issuer_name(ca).public_key(key.public_key())
                    .serial_number(0x1000 + ref).not_valid_before(now)
                    .not_valid_after(now + datetime.timedelta(days=3650))
                    .sign(ca_key, hashes.SHA256()))
            der = cert.public_bytes(serialization.Encoding.DER)
            self.objects[bytes.fromhex(CONTAINERS[ref])] = tlv(0x70, der) + tlv(0x71, b"\x00") + tlv(0xFE, b"")
        fascn = bytes.fromhex("D4E739DA739CED39CE739D836858210842108421C84210C3EB")
        guid = bytes.fromhex("00112233445566778899AABBCCDDEEFF")
        self.objects[bytes.fromhex("5FC102")] = (tlv(0x30, fascn) + tlv(0x34, guid) + tlv(0x35, b"20361231")
                                                 + tlv(0x3E, b"") + tlv(0xFE, b""))
        self.objects[b"\x7E"] = tlv(0x4F, PIV_AID) + tlv(0x5F2F, b"\x40\x00")
        if self.maker:
            self.objects[bytes.fromhex("3FF0")] = b"\x02\x28"
            self.objects[b"\xCF"] = self.cf_context
            self.objects[bytes.fromhex("5FC107")] = (tlv(0xC0, serial) + tlv(0xC1, label)
                                                     + tlv(0xCF, bytes((keyset,))))
        else:
            ccc = (tlv(0xF0, b"\xA0\x00\x00\x01\x16\xFF\x02" + os.urandom(14)) + tlv(0xF1, b"\x21")
                   + tlv(0xF2, b"\x21") + tlv(0xF3, b"") + tlv(0xF4, b"\x00") + tlv(0xF5, b"\x10")
                   + tlv(0xF6, b"") + tlv(0xF7, b"") + tlv(0xFA, b"") + tlv(0xFB, b"") + tlv(0xFC, b"")
                   + tlv(0xFD, b"") + tlv(0xFE, b""))
            self.objects[bytes.fromhex("5FC107")] = ccc

    def certificate(self, ref):
        """DER certificate in the container of key ref, or None."""
        content = self.objects.get(bytes.fromhex(CONTAINERS[ref]))
        if not content:
            return None
        return ber_dict(content).get(0x70) or None

    def export(self):
        if self.exported or not self.log_path:
            return
        self.exported = True
        folder = self.log_path + ".certs"
        os.makedirs(folder, exist_ok=True)
        for ref in (0x9A, 0x9C, 0x9D, 0x9E):
            with open(os.path.join(folder, "%02X.der" % ref), "wb") as f:
                f.write(self.certificate(ref))

    # --- power and transport

    def power_on(self):
        super().power_on()
        self.export()

    def reset_state(self):
        super().reset_state()
        if getattr(self, "app", None) is not None:
            self.select_node(self.app)     # the PIV application is the default one after a reset
        self.mgmt_ok = False
        self.challenge_9b = None
        self.pin_always = False
        self.chain = b""

    def _shape(self, cmd, resp):
        if resp.data and cmd.ne is None and cmd.ins == 0x47:
            self._pending = (resp.data, resp.sw)
            return bytes(((sw_more(len(resp.data)) >> 8), sw_more(len(resp.data)) & 0xFF))
        return super()._shape(cmd, resp)

    def dispatch(self, cmd):
        was_verify = cmd.ins == 0x20 and bool(cmd.data)
        if self.maker and not cmd.secure and cmd.ins not in (0xA4, 0x50, 0x82):
            raise CardError(SW_SECURITY)        # only through the channel
        try:
            out = super().dispatch(cmd)
        except CardError:
            self.chain = b""
            self.pin_always = False
            raise
        if not cmd.cla & 0x10:        # a chained part keeps what the command follows
            self.pin_always = was_verify
        return out

    def cmd_select(self, a):
        if self.sm is not None:
            self.sm.reset(self)
        if a.p1 == 0x04 and PIV_AID.startswith(bytes(a.data)) and a.data:
            self.select_node(self.app)
            self.mgmt_ok = False
            return tlv(0x61, tlv(0x4F, PIV_AID[5:]) + tlv(0x79, tlv(0x4F, PIV_AID[:7]))
                       + tlv(0x50, b"Tavo PIV sim") + tlv(0xAC, b"\x80\x01\x07\x06\x01\x00"))
        raise CardError(SW_NOT_FOUND)

    # --- secure channel

    def cmd_initialize_update(self, a):
        if not self.maker:
            raise CardError(0x6D00)
        if len(a.data) != 8:
            raise CardError(0x6700)
        host = bytes(a.data)
        card = os.urandom(8)
        ctx = self.div[:8]
        key_mac = static_kdf(self.admin_key, 2, ctx)
        s_mac = scp03_derive(key_mac, 0x06, host + card, 256)
        card_cryptogram = scp03_derive(s_mac, 0x00, host + card, 64)
        self.sm.pending = {"s_mac": s_mac, "dek": static_kdf(self.admin_key, 3, ctx),
                           "host_cryptogram": scp03_derive(s_mac, 0x01, host + card, 64)}
        self.sm.active = False
        return self.div + b"\x01\x03\x70" + card + card_cryptogram

    def cmd_external_authenticate(self, a):
        if not a.secure:
            raise CardError(SW_SECURITY)
        return None

    def pin_value(self, a, count):
        """The `count` 8-byte PIN values of a command (enciphered with the DEK under SCP03)."""
        data = bytes(a.data)
        if self.maker:
            if len(data) != 16 * count:
                raise CardError(0x6700)
            data = b"".join(iso_unpad(aes_cbc_decrypt(self.dek, data[i:i + 16])) for i in range(0, len(data), 16))
        if len(data) != 8 * count:
            raise CardError(0x6700)
        return data

    def cmd_verify(self, a):
        if a.p2 != 0x80 or a.p1 not in (0x00, 0xFF):
            raise CardError(SW_REF if a.p1 == 0 else SW_P1P2)
        if a.data and a.p1 == 0:
            a = type(a)(a.cla, a.ins, a.p1, a.p2, self.pin_value(a, 1), raw=a.raw)
        return super().cmd_verify(a)

    def cmd_change_reference_data(self, a):
        if a.p1 != 0 or a.p2 not in (0x80, 0x81):
            raise CardError(SW_REF)
        data = self.pin_value(a, 2)
        pin = self.find_pin(a.p2)
        pin.check(data[:8])
        pin.value = data[8:]
        return None

    def cmd_reset_retry_counter(self, a):
        if a.p1 != 0 or a.p2 != 0x80:
            raise CardError(SW_REF)
        data = self.pin_value(a, 2)
        self.find_pin(0x81).check(data[:8])
        pin = self.find_pin(0x80)
        pin.value, pin.tries, pin.verified = data[8:], pin.max_tries, False
        return None

    # --- data objects

    def cmd_get_data_piv(self, a):
        if (a.p1, a.p2) != (0x3F, 0xFF):
            raise CardError(SW_P1P2)
        d = ber_dict(a.data)
        tag = d.get(0x5C)
        if tag is None:
            raise CardError(SW_WRONG_DATA)
        content = self.objects.get(tag)
        if content is None:
            raise CardError(SW_NOT_FOUND)
        return tlv(0x7E, content) if tag == b"\x7E" else tlv(0x53, content)

    def collect_chain(self, a):
        """The whole data of a chained command once its last part arrives, else None."""
        self.chain += bytes(a.data)
        if a.cla & 0x10:
            return None
        data, self.chain = self.chain, b""
        return data

    def cmd_put_data(self, a):
        if (a.p1, a.p2) != (0x3F, 0xFF):
            raise CardError(SW_P1P2)
        if not self.mgmt_ok:
            self.chain = b""
            raise CardError(SW_SECURITY)
        data = self.collect_chain(a)
        if data is None:
            return None
        items = parse_ber(data)
        if len(items) != 2 or items[0][0] != 0x5C or items[1][0] != 0x53:
            raise CardError(SW_WRONG_DATA)
        tag, content = items[0][1], items[1][1]
        if content:
            self.objects[tag] = content
        else:
            self.objects.pop(tag, None)
        return None

    # --- keys

    def need_pin(self, ref):
        if ref == 0x9E:
            return
        pin = self.find_pin(0x80)
        if not pin.verified or (ref == 0x9C and not self.pin_always):
            raise CardError(SW_SECURITY)

    def cmd_general_authenticate(self, a):
        data = self.collect_chain(a)
        if data is None:
            return None
        items = ber_dict(data)
        if 0x7C not in items:
            raise CardError(SW_WRONG_DATA)
        inner = ber_dict(items[0x7C])
        if a.p2 == 0x9B:
            return self.management_auth(a.p1, inner)
        key = self.keys.get(a.p2)
        if key is None:
            raise CardError(SW_NOT_FOUND)
        if ALGORITHMS.get(a.p1) != key.key_size:
            raise CardError(SW_WRONG_DATA)
        block = inner.get(0x81)
        if 0x82 not in inner or block is None or len(block) != key.key_size // 8:
            raise CardError(SW_WRONG_DATA)
        self.need_pin(a.p2)
        n = key.private_numbers()
        m = int.from_bytes(block, "big")
        if m >= n.public_numbers.n:
            raise CardError(SW_WRONG_DATA)
        out = pow(m, n.d, n.public_numbers.n).to_bytes(len(block), "big")
        return tlv(0x7C, tlv(0x82, out))

    def management_auth(self, alg, inner):
        want = 0x0C if self.maker else 0x03
        if alg != want:
            raise CardError(SW_WRONG_DATA)
        if inner.get(0x81) == b"":
            self.challenge_9b = os.urandom(16 if alg == 0x0C else 8)
            self.mgmt_ok = False
            return tlv(0x7C, tlv(0x81, self.challenge_9b))
        answer = inner.get(0x82)
        challenge, self.challenge_9b = self.challenge_9b, None
        if challenge is None or answer is None:
            raise CardError(SW_WRONG_DATA)
        if alg == 0x0C:
            expected = aes_ecb(static_kdf(self.admin_key, 4, self.cf_context), challenge)
        else:
            expected = des3_encrypt(self.des3_key, challenge)
        if answer != expected:
            raise CardError(SW_SECURITY)
        self.mgmt_ok = True
        return None

    def cmd_generate(self, a):
        if a.p1 != 0 or a.p2 not in CONTAINERS:
            raise CardError(SW_P1P2)
        if not self.mgmt_ok:
            raise CardError(SW_SECURITY)
        ac = ber_dict(a.data).get(0xAC)
        alg = ber_dict(ac).get(0x80) if ac is not None else None
        if alg is None or len(alg) != 1 or alg[0] not in ALGORITHMS:
            raise CardError(SW_WRONG_DATA)
        key = rsa.generate_private_key(public_exponent=65537, key_size=ALGORITHMS[alg[0]])
        self.keys[a.p2] = key
        pub = key.public_key().public_numbers()
        return tlv(0x7F49, tlv(0x81, pub.n.to_bytes(key.key_size // 8, "big")) + tlv(0x82, b"\x01\x00\x01"))


def make_card():
    return PivCard()


def make_maker_card():
    return PivCard(maker=True)


def make_maker_card_own_serial():
    """The maker's card under a serial of this simulator's own: the library's token-change
    flags are shared machine-wide by serial, and runs beside this one change their cards
    meanwhile."""
    return PivCard(maker=True, serial=b"PIV%013d" % os.getpid())


def make_maker_test_keyset_card():
    return PivCard(maker=True, keyset=1)


def oracle(argv):
    """kdf KEY N CTX                 -> the static-key derivation
       scp03 KEY CONST CTX BITS      -> the SCP03 derivation
       unwrap SMAC CHAIN APDU        -> "PLAIN NEWCHAIN" as the card reads the command, or "refused"
    (all values hex)"""
    h = bytes.fromhex
    if argv[0] == "kdf":
        return static_kdf(h(argv[1]), int(argv[2]), h(argv[3])).hex().upper()
    if argv[0] == "scp03":
        return scp03_derive(h(argv[1]), int(argv[2], 16), h(argv[3]), int(argv[4])).hex().upper()
    if argv[0] == "unwrap":
        from simcore import Apdu
        sm = Scp03()
        sm.active, sm.s_mac, sm.chaining = True, h(argv[1]), h(argv[2])

        class Sink:
            mac_refused = 0
        try:
            plain = sm.unwrap(Sink(), Apdu.parse(h(argv[3])))
        except CardError:
            return "refused"
        return "%s %s" % (plain.to_bytes().hex().upper(), sm.chaining.hex().upper())
    raise SystemExit(oracle.__doc__)


def main(argv):
    if argv[:1] == ["keys"]:
        for k, v in TEST_SETTINGS.items():
            print("%s=%s" % (k, v))
        return 0
    if argv[:1] == ["oracle"] and len(argv) > 1:
        print(oracle(argv[1:]))
        return 0
    sys.stderr.write("usage: piv_card.py keys | oracle ...\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
