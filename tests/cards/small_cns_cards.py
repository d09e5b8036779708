"""Personalisations of the CNS simulator for the small CNS-class products.

SIAE (ATR 3BFB1100FF81318055006802001010534941450004)
  3F00 MF            PIN 81 (5 tries), PUK 82 (10 tries), both FF-padded to 8
    2F02 EF          18 bytes, then the 8-character serial
    0000 DF / 1111 DF
      5F02 rec EF    index: state, then LV id, public-key fid, certificate fid, two
                     attribute fids; records 1 (state 1), 2 (state 0), 3 (state 2)
      0101/0301 rec  public keys of kid 1 and 3 (records 10: modulus, 11: exponent)
      0201/0401 EF   certificates, after two leading bytes
  PSO DECIPHER of kid 1 and 3 needs PIN 81; `pso_6982` refusals come first.

CardOS 4.4 (application 05 04 02 00)
  3F00 MF            PIN 81, PUK 82, unpadded (PIN 4..8, PUK 8..8)
    5000 DF 05040200
      0001 EF        DER main file: version 2, application, serial, credentials, the
                     certificate list (60 00) and the key list (40 00)
      4000 DF / 0001 DF / 0001 rec EF    key 1 (1024 bits, algorithm 0C)
      6000 DF / 1001 EF                  certificate of key 1: 30 L <zlib stream>
  MSE RESTORE F3 03 answers 6A83 (the host restores F3 40); CHANGE REFERENCE DATA
  mode 01 needs the PIN or its PUK verified before (with the PUK it unblocks).

Each card makes a throwaway RSA key and self-signed certificate per key; with
TAVO_SIM_CERTS_DIR set they are written there as <product>-<id>.der for the tests.
"""

import os
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import sm_reference as smr  # noqa: E402
from cns_card import CnsCard, CnsSecureMessaging, Key, _b, _certificate, _tlv1, pad_pin  # noqa: E402
from simcore import DF, EF, Card, CardError, Pin, make_atr  # noqa: E402

SIAE_ATR = bytes.fromhex("3BFB1100FF81318055006802001010534941450004")
SIAE_SERIAL = b"00AB7731"
SIAE_PIN, SIAE_PUK = b"Wq7Kz", b"Rt5Jm8Xp"

CARDOS_ATR = make_atr(b"CARDOS44")
CARDOS_SERIAL = b"CARDOS4400000042"
CARDOS_PIN, CARDOS_PUK = b"Hv3Ny6", b"Gm4Qs9Lw"


class RecordEF(EF):
    """Linear fixed record file: READ RECORD by number (P2 04)."""

    def __init__(self, fid, records, read=None):
        super().__init__(fid, b"".join(records))
        self.records = [bytes(r) for r in records]
        self.read_ref = read


def _publish(product, ident, der):
    folder = os.environ.get("TAVO_SIM_CERTS_DIR")
    if folder:
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "%s-%s.der" % (product, ident)), "wb") as f:
            f.write(der)


def _key_records(key):
    m, e = _b(key.n, key.size), _b(key.e, 3)
    return [b"\x10" + bytes((len(m) + 2 & 0xFF, len(m) + 1 & 0xFF, 0)) + m,
            b"\x11" + bytes((len(e) + 2, len(e) + 1, 0)) + e]


class SmallCnsCard(CnsCard):
    """The CNS card's commands over a file tree and keys of the product's own."""

    handlers = {0xB2: "cmd_read_record"}

    def __init__(self, mf, keys, atr, pso_6982=0, sm=None):
        # CnsCard's state without its own personalisation.
        self.incard, self.refuse_nonces, self.chain_6c, self.mse_6700 = False, False, False, 0
        self.keys = keys
        self.host_nonce = self.chain_rest = self.sm_ctx = self.env = None
        self.chain_6c_sent = False
        self.wire_log = []
        self.pso_6982 = pso_6982
        Card.__init__(self, mf=mf, atr=atr, sm=sm)

    def fcp(self, node):
        body = super().fcp(node)
        if isinstance(node, RecordEF):
            body = body.replace(_tlv1(0x82, b"\x01\x00\x00"), _tlv1(0x82, b"\x02\x00\x00"))
        return body

    def cmd_read_binary(self, a):
        if isinstance(self.current_ef, RecordEF):
            raise CardError(0x6981)
        return super().cmd_read_binary(a)

    def cmd_read_record(self, a):
        ef = self.current_ef
        if not isinstance(ef, RecordEF):
            raise CardError(0x6981)
        if a.p2 != 0x04:
            raise CardError(0x6A86)
        if not 1 <= a.p1 <= len(ef.records):
            raise CardError(0x6A83)
        rec = ef.records[a.p1 - 1]
        return rec if a.ne is None or a.le_max else rec[:a.ne]   # Le shorter: its first bytes

    def cmd_mse(self, a):
        # Keys may be local to a DF: (DF fid, kid) before the card-wide kid.
        if a.p1 == 0xF1 and len(a.data) == 3 and a.data[:2] == b"\x83\x01":
            local = (self.current_df.fid, a.data[2])
            if local in self.keys:
                if a.p2 not in (0xB6, 0xB8):
                    raise CardError(0x6A86)
                self.env = (a.p2, local)
                return None
        return super().cmd_mse(a)

    def cmd_pso(self, a):
        if self.pso_6982 > 0:
            self.pso_6982 -= 1
            raise CardError(0x6982)
        return super().cmd_pso(a)


# ---------------------------------------------------------------- SIAE

def _lv(b):
    return bytes((len(b),)) + b


class SiaeCard(SmallCnsCard):
    def __init__(self, pso_6982=0, pin_tries=None, puk_tries=None):
        keys = {1: Key.generate(1, 1024, 0x81), 3: Key.generate(3, 1024, 0x81)}
        self.certs = {kid: _certificate(k, "SIAE TEST %d" % kid) for kid, k in keys.items()}
        app = DF(0x1111)
        index = []
        for kid, state in ((1, 1), (2, 0), (3, 2)):
            ident = b"SIAEKEY%d" % kid
            pub, cert = bytes((kid, 1)), bytes((kid + 1, 1))
            index.append(bytes((state,)) + _lv(ident) + _lv(pub) + _lv(cert) + _lv(b"\xAA\x01") + _lv(b"\xBB\x01"))
            if kid in keys:
                app.add(RecordEF(int.from_bytes(pub, "big"), _key_records(keys[kid])))
                app.add(EF(int.from_bytes(cert, "big"), b"\x00\x00" + self.certs[kid]))
                _publish("siae", ident.hex(), self.certs[kid])
        app.add(RecordEF(0x5F02, index))
        mf = DF(0x3F00, pins=[Pin(0x81, pad_pin(SIAE_PIN), 5, tries=pin_tries, puk=0x82),
                              Pin(0x82, pad_pin(SIAE_PUK), 10, tries=puk_tries)],
                children=[EF(0x2F02, b"\x00" * 18 + SIAE_SERIAL), DF(0x0000, children=[app])])
        super().__init__(mf, keys, SIAE_ATR, pso_6982)


def make_siae_card():
    return SiaeCard()


def make_siae_counters_card():
    """PIN with 2 tries left, PUK blocked: the counters of the token flags."""
    return SiaeCard(pin_tries=2, puk_tries=0)


def make_siae_retry_card():
    """The first deciphering answers 6982: the host verifies the PIN again."""
    return SiaeCard(pso_6982=1)


# ---------------------------------------------------------------- CardOS 4.4

def _der(tag, value):
    n = len(value)
    if n < 0x80:
        head = bytes((n,))
    elif n < 0x100:
        head = bytes((0x81, n))
    else:
        head = bytes((0x82, n >> 8, n & 0xFF))
    return bytes((tag,)) + head + bytes(value)


def _seq(*parts):
    return _der(0x30, b"".join(parts))


def _set(*parts):
    return _der(0x31, b"".join(parts))


def _int(n):
    return _der(0x02, bytes((n,)))


def _attr(ckatype, value):
    return _seq(_der(0x06, ckatype.to_bytes(4, "little")), _der(0x04, value))


CKA_LABEL, CKA_ID = 0x03, 0x102


def cardos_main_file(serial, pin, puk, certs, keys):
    """The DER main file: certs [(path, label, id)], keys [(kid, algo, label, id)]."""
    creds = _seq(_set(_seq(_der(0x12, b"PIN"), _int(pin[0]), _int(pin[1]), _int(pin[2]), _der(0x12, b"PUK")),
                      _seq(_der(0x12, b"PUK"), _int(puk[0]), _int(puk[1]), _int(puk[2]))))
    cert_list = _seq(_der(0x04, b"\x60\x00"), _set(*[
        _seq(_int(3), _der(0x04, path), _set(_attr(CKA_LABEL, label), _attr(CKA_ID, ident)))
        for path, label, ident in certs] + [_der(0x05, b"")]))
    key_list = _seq(_der(0x04, b"\x40\x00"), _set(*[
        _seq(_int(4), _int(algo), _int(0), _int(kid), _set(_attr(CKA_LABEL, label), _attr(CKA_ID, ident)))
        for kid, algo, label, ident in keys]))
    return _seq(_int(2), _der(0x13, b"\x05\x04\x02\x00"), _der(0x13, serial), creds,
                _der(0x04, b"not a list"), cert_list, key_list)


class CardosCard(SmallCnsCard):
    def __init__(self):
        keys = {1: Key.generate(1, 1024, 0x81)}
        self.certs = {1: _certificate(keys[1], "CARDOS TEST 1")}
        ident = b"\x45\x01"
        _publish("cardos44", ident.hex(), self.certs[1])
        main = cardos_main_file(CARDOS_SERIAL, (1, 4, 8), (2, 8, 8), [(b"\x10\x01", b"Firma 1", ident)],
                                [(1, 0x0C, b"Firma 1", ident)])
        app = DF(0x5000, name=bytes.fromhex("05040200"), children=[
            EF(0x0001, main),
            DF(0x4000, children=[DF(0x0001, children=[RecordEF(0x0001, _key_records(keys[1]))])]),
            DF(0x6000, children=[EF(0x1001, _der(0x30, zlib.compress(self.certs[1])))]),
        ])
        mf = DF(0x3F00, pins=[Pin(0x81, CARDOS_PIN, 3, puk=0x82, lengths=(4, 8)),
                              Pin(0x82, CARDOS_PUK, 3, lengths=(8, 8))], children=[app])
        super().__init__(mf, keys, CARDOS_ATR)

    def cmd_mse(self, a):
        if a.p1 == 0xF3 and a.p2 == 0x03:
            raise CardError(0x6A83)
        if a.p1 == 0xF3 and a.p2 != 0x40:
            raise CardError(0x6A88)
        return super().cmd_mse(a)

    def cmd_change_reference_data(self, a):
        if a.p1 == 0x01:
            pin = self.find_pin(a.p2)
            if not pin.verified and pin.puk is not None and self.find_pin(pin.puk).verified:
                pin.verified, pin.tries = True, pin.max_tries   # the PUK's unblock
        return super().cmd_change_reference_data(a)


def make_cardos_card():
    return CardosCard()


# ---------------------------------------------------------------- CMG and CMD

CMG_SERIAL = b"CMG0000000000077"
CMD_SERIAL = b"CMD0000000000088"
CMG_PIN, CMG_PUK = b"Tz4Wk7", b"Pb6Hr2Dq"


def _setting(name):
    path = os.environ.get("TAVO_KEYS_FILE")
    if path and os.path.exists(path):
        for line in open(path):
            if line.startswith(name + "="):
                return bytes.fromhex(line.split("=", 1)[1].strip())
    return None


def cmg_sm_key(master, serial, demo=True):
    """The signature application's key: MACa MACb MACb (demonstration master key) or
    MACa MACb MACa, MACs of the two serial halves under the master key."""
    a, b = smr.retail_mac(master, serial[:8]), smr.retail_mac(master, serial[8:16])
    return a + b + (b if demo else a)


def _tree(mf, path, node):
    """Puts `node` at hex `path` (below the MF), making the DFs on the way."""
    fids = [int(path[i:i + 4], 16) for i in range(0, len(path), 4)]
    df = mf
    for fid in fids[:-1]:
        df = df.child(fid) or df.add(DF(fid))
    node.fid = fids[-1]
    df.add(node)
    return df


class CmgCard(SmallCnsCard):
    """CMG (with the signature application under secure messaging) or CMD (plain)."""

    PATHS = {
        "cmg": dict(cns_kid=0x01, sig_cert="140015011402", sig_pub="1400150124002401", sig_df="140015012400",
                    crypt_cert="12001F072401", crypt_pub="12001F073F01", crypt_df="12001F07",
                    ids=("CNS0", "DS0", "CMG1")),
        "cmd": dict(cns_kid=0x31, sig_cert="12001400C000", sig_pub="12001400C100", sig_df="12001400",
                    crypt_cert="1200300060000000", crypt_pub="12003000400000010001",
                    crypt_df="1200300040000001", ids=("CMD0", "DS0", "CMD1")),
    }

    def __init__(self, product="cmg", mse_seid=0x30):
        p = self.PATHS[product]
        self.mse_seid = mse_seid
        serial = CMG_SERIAL if product == "cmg" else CMD_SERIAL
        # Both applications share the user's PIN and PUK values (the host may treat the
        # CNS PIN as the DS PIN).
        mf = DF(0x3F00, pins=[Pin(0x10, pad_pin(CMG_PIN), 3, puk=0x11), Pin(0x11, pad_pin(CMG_PUK), 3),
                              Pin(0x81, pad_pin(CMG_PIN), 3, puk=0x8A), Pin(0x8A, pad_pin(CMG_PUK), 3)])
        _tree(mf, "10001003", EF(0, serial))
        cns = Key.generate(p["cns_kid"], 1024, 0x10)
        sig = Key.generate(2, 1024, 0x81)
        crypt = Key.generate(1, 1024, 0x10)
        names = dict(zip(("cns", "sig", "crypt"), p["ids"]))
        keys = {}
        for what, key, cert_path, pub_path, df_path in (
                ("cns", cns, "11001101", "3F01", ""), ("sig", sig, p["sig_cert"], p["sig_pub"], p["sig_df"]),
                ("crypt", crypt, p["crypt_cert"], p["crypt_pub"], p["crypt_df"])):
            cert = _certificate(key, "%s TEST %s" % (product.upper(), what.upper()))
            _publish(product, names[what].encode().hex(), cert)
            _tree(mf, cert_path, EF(0, cert))
            _tree(mf, pub_path, RecordEF(0, _key_records(key)))
            df = mf
            for i in range(0, len(df_path), 4):
                df = df.child(int(df_path[i:i + 4], 16))
            keys[(df.fid, key.kid)] = key
        sm = None
        if product == "cmg":
            master = _setting("cmg_demo_master_key")
            if master is None:
                raise SystemExit("cmg card: no cmg_demo_master_key in TAVO_KEYS_FILE")
            k = cmg_sm_key(master, serial)
            sm = CnsSecureMessaging(k, k)
        super().__init__(mf, keys, make_atr(product.upper().encode() + b"CARD"), sm=sm)
        self.data_objects[0x018A] = b"\x40\x00"

    def cmd_mse(self, a):
        if a.p1 == 0xF3:
            if a.p2 == 0x03:
                raise CardError(0x6A83)
            if a.p2 != self.mse_seid:
                raise CardError(0x6A88)
            self.env = None
            return None
        return super().cmd_mse(a)


def make_cmg_card():
    return CmgCard("cmg")


def make_cmd_card():
    return CmgCard("cmd", mse_seid=0x30)


def make_card():
    return SiaeCard()
