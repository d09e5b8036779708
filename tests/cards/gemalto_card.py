"""Gemalto Classic card with a PKCS#15 application, on the simulator core.

Card side of the family's commands (ISO 7816-4 with the family's proprietary parts):
  SELECT          classic applet AIDs A0000000180C000001634200 / ...0E..., the PKCS#15 DF
                  3F00 5000 by AID E828BD080F0147656D20503135, files by FID or by path
                  from the MF; FCI 6F {80 size, 82, 83, 8C}
  GET DATA        9F7F: 45 bytes of card production data, ICC serial at bytes 13..20
  MSE SET 41 A4   {83 01 n 95 01 80}: master key n for device authentication
  GET CHALLENGE   80 84 00 00 08
  MUTUAL AUTH     80 82 00 00 48: CWA 14890-1 style key exchange with keys diversified
                  from the master key and the CSN (EF 0001); opens secure messaging
  SM              CLA x C: DO87 (01 || 3DES-CBC of method-2 padded data) or DO97 (Le),
                  DO8E retail MAC over SSC || header || 80 00 00 00 || DOs; answers
                  DO87 || DO99 || DO8E. SSC: 24-bit counter in its last 3 bytes,
                  incremented once for the command and once for the answer
  VERIFY/CHANGE/RESET RETRY COUNTER on 81 (PIN) and 82 (PUK), 16-byte values
  MSE RESTORE 73 01, MSE SET 41 B6/B8 {80 01 alg 84 01 kid}, PSO HASH 90 A0,
  PSO CDS 9E 9A (alg 02: the DigestInfo given; 42: a SHA-256 hash), PSO DECIPHER 80 86
  (plain, chained), GENERATE 00 46 02 kid, READ PUBLIC KEY 00 CB 00 FF, IMPORT 00 DB 00 FF
  UPDATE BINARY   only under secure messaging
  80 EE P1 00     test hook, not a card command: P1 00 flips a bit of the next answer's
                  MAC, 01 answers the next protected command with a bare 9000, 02 makes
                  the next UPDATE BINARY of the file named by the data fail (6581), 03
                  the one after it (a write that fails part way)
Command chaining (CLA b5) joins the parts before anything else.

Master key 1 is the installation setting gemalto_master_key of the settings file named by
TAVO_KEYS_FILE; key 2 (the one a `gcm` entry configures) is TEST_MASTER_KEY_2.

The file system is dumped as JSON ({"path hex": "data hex"}) beside the APDU log after
every write, so tests can read the card's files back without the host.
"""

import hashlib
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: E402

import p15_asn1 as asn  # noqa: E402
from simcore import (DF, EF, Apdu, Card, CardError, LogEntry, Pin, Response, make_atr,  # noqa: E402
                     SW_CONDITIONS_NOT_SATISFIED, SW_OK, SW_REF_NOT_FOUND,
                     SW_SECURITY_NOT_SATISFIED, SW_SM_WRONG, SW_WRONG_DATA, SW_WRONG_LENGTH,
                     SW_INCORRECT_P1P2, sw_bytes)
from sm_reference import _cbc, _ecb, pad2, retail_mac  # noqa: E402

CLASSIC_AIDS = ("A0000000180C000001634200", "A0000000180E000001634200")
P15_AID = "E828BD080F0147656D20503135"
CSN = bytes.fromhex("47454D0123456789")
ICC_SN = bytes.fromhex("1122334455667788")
PIN, PUK = b"12345", b"87654321"
PIN_LEN = 16
APP = b"\x3f\x00\x50\x00"
PUB_VALUES, PRIV_VALUES = APP + b"\x50\x40", APP + b"\x50\x50"
SHA256_PREFIX = bytes.fromhex("3031300D060960864801650304020105000420")
TEST_MASTER_KEY = bytes.fromhex("404142434445464748494A4B4C4D4E4F")
TEST_MASTER_KEY_2 = bytes.fromhex("505152535455565758595A5B5C5D5E5F")


def settings():
    path = os.environ.get("TAVO_KEYS_FILE")
    out = {}
    if path and os.path.exists(path):
        for line in open(path):
            if "=" in line and not line.lstrip().startswith("#"):
                k, v = line.strip().split("=", 1)
                out[k.strip()] = v.strip()
    return out


def master_keys():
    s = settings()
    key1 = s.get("gemalto_master_key")
    return {1: bytes.fromhex(key1) if key1 else TEST_MASTER_KEY, 2: TEST_MASTER_KEY_2}


def k3(k16):
    return k16 + k16[:8]


def diversify(master, csn):
    """Per-card (KENC, KMAC), each as a 24-byte K1 K2 K1 key."""
    k1, k2 = master[:8], master[8:16]
    mk, mkinv = k1 + k2 + k1, k2 + k1 + k2
    rcsn = csn[::-1]
    kenc = _ecb(mk, csn, True) + _ecb(mkinv, csn, True)
    kmac = _ecb(mk, rcsn, True) + _ecb(mkinv, rcsn, True)
    return k3(kenc), k3(kmac)


def session_keys(k):
    enc = hashlib.sha1(k + b"\0\0\0\1").digest()[:16]
    mac = hashlib.sha1(k + b"\0\0\0\2").digest()[:16]
    return k3(enc), k3(mac)


def mac_of(key, data):
    return retail_mac(key, pad2(data))


def ssc_next(ssc):
    n = (int.from_bytes(ssc[5:], "big") + 1) & 0xFFFFFF
    return ssc[:5] + n.to_bytes(3, "big")


def ber_len(n):
    if n < 0x80:
        return bytes((n,))
    return bytes((0x81, n)) if n < 0x100 else bytes((0x82, n >> 8, n & 0xFF))


def parse_tlvs(data):
    """(tag, value) of BER objects with one-byte tags or 7Fxx, in order."""
    out, p = [], 0
    while p < len(data):
        tag = data[p]
        p += 1
        if tag == 0x7F:
            tag = 0x7F00 | data[p]
            p += 1
        n = data[p]
        p += 1
        if n == 0x81:
            n, p = data[p], p + 1
        elif n == 0x82:
            n, p = data[p] << 8 | data[p + 1], p + 2
        if p + n > len(data):
            raise CardError(SW_WRONG_DATA)
        out.append((tag, data[p:p + n]))
        p += n
    return out


def tlvs(data):
    return dict(parse_tlvs(data))


class RsaKey:
    def __init__(self, bits, key=None):
        self.bits = bits
        self.key = key or rsa.generate_private_key(public_exponent=65537, key_size=bits)

    @property
    def n(self):
        return self.key.public_key().public_numbers().n

    @property
    def e(self):
        return self.key.public_key().public_numbers().e

    def raw(self, block):
        k = (self.bits + 7) // 8
        v = pow(int.from_bytes(block, "big"), self.key.private_numbers().d, self.n)
        return v.to_bytes(k, "big")


class GemaltoSM:
    """Secure messaging of the card, written from the card's side of the channel."""

    def __init__(self):
        self.kenc = self.kmac = self.ssc = None

    def applies(self, card, cmd):
        return (cmd.cla & 0x0C) == 0x0C

    def reset(self, card):
        self.kenc = self.kmac = self.ssc = None

    def unwrap(self, card, cmd):
        if self.kenc is None:
            raise CardError(SW_CONDITIONS_NOT_SATISFIED)
        objs = parse_tlvs(cmd.data)
        if not objs or objs[-1][0] != 0x8E or len(objs[-1][1]) != 8:
            self.reset(card)
            raise CardError(SW_SM_WRONG)
        self.ssc = ssc_next(self.ssc)
        body = cmd.data[:len(cmd.data) - 10]
        header = bytes((cmd.cla & 0xEF, cmd.ins, cmd.p1, cmd.p2)) + b"\x80\0\0\0"
        if mac_of(self.kmac, self.ssc + header + body) != objs[-1][1]:
            self.reset(card)
            raise CardError(SW_SM_WRONG)
        data, ne = b"", None
        for tag, value in objs[:-1]:
            if tag == 0x87:
                if not value or value[0] != 1:
                    raise CardError(SW_SM_WRONG)
                plain = _cbc(self.kenc, value[1:], False)
                i = plain.rfind(b"\x80")
                if i < 0 or i < len(plain) - 8 or any(plain[i + 1:]):
                    raise CardError(SW_SM_WRONG)
                data = plain[:i]
            elif tag == 0x97:
                ne = value[0] or 256
            else:
                raise CardError(SW_SM_WRONG)
        card.sm_commands += 1
        return Apdu(cmd.cla & 0xE3, cmd.ins, cmd.p1, cmd.p2, data, ne=ne)

    def wrap(self, card, cmd, plain, response):
        if self.kenc is None:            # the command itself closed the channel
            return response
        body = b""
        if response.data:
            crypt = b"\x01" + _cbc(self.kenc, pad2(response.data), True)
            body += b"\x87" + ber_len(len(crypt)) + crypt
        body += b"\x99\x02" + sw_bytes(response.sw)
        self.ssc = ssc_next(self.ssc)
        mac = mac_of(self.kmac, self.ssc + body)
        if card.tamper_next == "mac":
            card.tamper_next = None
            mac = bytes((mac[0] ^ 1,)) + mac[1:]
        elif card.tamper_next == "bare":
            card.tamper_next = None
            return Response(b"", SW_OK)
        return Response(body + b"\x8E\x08" + mac, SW_OK)


class GemaltoCard(Card):
    atr = make_atr(b"GEMCLASSICP15")
    handlers = {
        0x22: "cmd_mse",
        0x2A: "cmd_pso",
        0x46: "cmd_generate",
        0x82: "cmd_mutual_auth",
        0xCB: "cmd_read_public_key",
        0xDB: "cmd_import",
        0xCA: "cmd_get_data",
        (0x80, 0xEE): "cmd_test_hook",
    }

    def __init__(self, files=None, key_slots=None):
        self.keys = {}
        self.key_slots = dict(key_slots or {3: 1024, 4: 1024, 5: 2048, 6: 2048, 7: 1024})
        self.master = master_keys()
        self.tamper_next = None
        self.fail_updates = None        # FID whose next UPDATE BINARY fails (6581)
        self.fail_skip = 0              # updates of it that pass before
        self.sm_commands = 0
        self._chain = b""
        self._dumped = False
        self.se = {}
        mf = DF(0x3F00)
        for aid in CLASSIC_AIDS[:1]:
            mf.add(DF(0x7F10, name=bytes.fromhex(aid)))
        app = mf.add(DF(0x5000, name=bytes.fromhex(P15_AID)))
        app.add(EF(0x0001, CSN))
        for fid, (data, size) in (files or {}).items():
            app.add(EF(fid, data, size=size))
        app.add_pin(Pin(0x81, PIN.ljust(PIN_LEN, b"\0"), puk=0x82))
        app.add_pin(Pin(0x82, PUK.ljust(PIN_LEN, b"\0")))
        cplc = bytearray(45)
        cplc[0:3] = b"\x9F\x7F\x2A"
        cplc[13:21] = ICC_SN
        super().__init__(mf=mf, sm=GemaltoSM(), data_objects={0x9F7F: bytes(cplc)})
        self.auth = None

    # --- transport: chaining and the file dump

    def process_apdu(self, raw):
        raw = bytes(raw)
        if self.log_path and not self._dumped:
            self.dump()
        try:
            cmd = Apdu.parse(raw)
        except Exception:
            return super().process_apdu(raw)
        if cmd.cla & 0x10 and cmd.ins != 0xC0:
            self._chain += cmd.data
            out = sw_bytes(SW_OK)
            with self._lock:
                self.log.append(LogEntry(raw, cmd, cmd, out))
                if self.log_path:
                    with open(self.log_path, "a") as f:
                        f.write("%s %s\n" % (raw.hex().upper(), out.hex().upper()))
            return out
        if self._chain:
            data, self._chain = self._chain + cmd.data, b""
            joined = Apdu(cmd.cla, cmd.ins, cmd.p1, cmd.p2, data, ne=cmd.ne, extended=True)
            raw = joined.to_bytes()
        return super().process_apdu(raw)

    def dump(self):
        if not self.log_path:
            return
        out = {}
        for node in self.mf.walk():
            if isinstance(node, EF):
                out[self._path_hex(node)] = bytes(node.data).hex().upper()
        self._dumped = True
        tmp = self.log_path + ".fs.tmp"
        with open(tmp, "w") as f:
            json.dump(out, f)
        os.replace(tmp, self.log_path + ".fs.json")

    @staticmethod
    def _path_hex(node):
        fids = []
        while node is not None:
            fids.insert(0, "%04X" % node.fid)
            node = node.parent
        return "".join(fids)

    def file(self, fid):
        return self.mf.child(0x5000).child(fid)

    # --- commands

    def cmd_select(self, a):
        if a.p1 == 0x04 and a.data.hex().upper() == CLASSIC_AIDS[1]:
            raise CardError(0x6A82)
        return super().cmd_select(a)

    def select_answer(self, node, p2):
        if p2 & 0x0C == 0x0C:
            return b""
        body = b""
        if isinstance(node, EF):
            body += b"\x80\x02" + node.size.to_bytes(2, "big") + b"\x82\x01\x01"
        else:
            body += b"\x82\x01\x38"
        body += b"\x83\x02" + node.fid.to_bytes(2, "big") + b"\x8C\x03\x03\x00\x00"
        return b"\x6F" + bytes((len(body),)) + body

    def cmd_update_binary(self, a):
        if not getattr(a, "secure", False):
            raise CardError(SW_SECURITY_NOT_SATISFIED)
        ef = self.current_ef
        if self.fail_updates is not None and ef is not None and ef.fid == self.fail_updates:
            if self.fail_skip:
                self.fail_skip -= 1
            else:
                self.fail_updates = None
                raise CardError(0x6581)
        super().cmd_update_binary(a)
        self.dump()

    def cmd_test_hook(self, a):
        if a.p1 == 0:
            self.tamper_next = "mac"
        elif a.p1 == 1:
            self.tamper_next = "bare"
        elif a.p1 in (2, 3):
            self.fail_updates = int.from_bytes(a.data, "big")
            self.fail_skip = a.p1 - 2
        else:
            raise CardError(SW_INCORRECT_P1P2)
        return None

    def cmd_get_data(self, a):
        if (a.p1, a.p2) != (0x9F, 0x7F):
            raise CardError(SW_REF_NOT_FOUND)
        return self.data_objects[0x9F7F]

    def cmd_mse(self, a):
        if (a.p1, a.p2) == (0x73, 0x01):
            self.se = {}
            return None
        if a.p1 != 0x41 or a.p2 not in (0xA4, 0xB6, 0xB8):
            raise CardError(SW_INCORRECT_P1P2)
        t = tlvs(a.data)
        if a.p2 == 0xA4:
            n = t.get(0x83, b"\0")[0]
            if n not in self.master:
                raise CardError(SW_REF_NOT_FOUND)
            self.auth = {"key": n}
            return None
        kid = t.get(0x84, b"\0")[0]
        if kid not in self.keys:
            raise CardError(SW_REF_NOT_FOUND)
        self.se = {"op": a.p2, "alg": t.get(0x80, b"\0")[0], "kid": kid}
        return None

    def cmd_get_challenge(self, a):
        out = super().cmd_get_challenge(a)
        if self.auth is not None:
            self.auth["crnd"] = out
        return out

    def cmd_mutual_auth(self, a):
        auth, self.auth = self.auth, None
        self.sm.reset(self)
        if auth is None or "crnd" not in auth or len(a.data) != 72:
            raise CardError(SW_CONDITIONS_NOT_SATISFIED)
        kenc, kmac = diversify(self.master[auth["key"]], CSN)
        s1, mac = a.data[:64], a.data[64:]
        if mac_of(kmac, b"\0" * 8 + s1) != mac:
            raise CardError(0x6300)
        s = _cbc(kenc, s1, False)
        trnd, ifd_sn, crnd, icc_sn, kifd = s[:8], s[8:16], s[16:24], s[24:32], s[32:]
        if crnd != auth["crnd"] or icc_sn != ICC_SN:
            raise CardError(0x6300)
        kicc = os.urandom(32)
        r = _cbc(kenc, crnd + icc_sn + trnd + ifd_sn + kicc, True)
        k = bytes(x ^ y for x, y in zip(kicc, kifd))
        self.sm.kenc, self.sm.kmac = session_keys(k)
        self.sm.ssc = crnd[4:] + trnd[4:]
        return r + mac_of(kmac, b"\0" * 8 + r)

    def _user_verified(self):
        return self.find_pin(0x81, self.mf.child(0x5000)).verified

    def cmd_pso(self, a):
        p = (a.p1, a.p2)
        if p == (0x90, 0xA0):
            t = tlvs(a.data)
            self.se["hash"] = t.get(0x90, b"")
            return None
        if p == (0x9E, 0x9A):
            if self.se.get("op") != 0xB6 or "hash" not in self.se:
                raise CardError(SW_CONDITIONS_NOT_SATISFIED)
            if not self._user_verified():
                raise CardError(SW_SECURITY_NOT_SATISFIED)
            key = self.keys[self.se["kid"]]
            data = self.se.pop("hash")
            if self.se["alg"] == 0x42:
                if len(data) != 32:
                    raise CardError(SW_WRONG_LENGTH)
                data = SHA256_PREFIX + data
            k = key.bits // 8
            if len(data) > k - 4:           # the card pads with one FF byte at least
                raise CardError(SW_WRONG_LENGTH)
            return key.raw(b"\0\1" + b"\xff" * (k - 3 - len(data)) + b"\0" + data)
        if p == (0x80, 0x86):
            if getattr(a, "secure", False) or self.se.get("op") != 0xB8:
                raise CardError(SW_CONDITIONS_NOT_SATISFIED)
            if not self._user_verified():
                raise CardError(SW_SECURITY_NOT_SATISFIED)
            key = self.keys[self.se["kid"]]
            if not a.data or a.data[0] != 0x81 or len(a.data) - 1 != key.bits // 8:
                raise CardError(SW_WRONG_LENGTH)
            block = key.raw(a.data[1:])
            if block[:2] != b"\0\2" or b"\0" not in block[2:]:
                raise CardError(SW_WRONG_DATA)
            return block[block.index(b"\0", 2) + 1:]
        raise CardError(SW_INCORRECT_P1P2)

    def cmd_generate(self, a):
        if not getattr(a, "secure", False):
            raise CardError(SW_SECURITY_NOT_SATISFIED)
        if not self._user_verified():
            raise CardError(SW_SECURITY_NOT_SATISFIED)
        if a.p1 != 0x02 or a.p2 not in self.key_slots:
            raise CardError(SW_INCORRECT_P1P2)
        self.keys[a.p2] = RsaKey(self.key_slots[a.p2])
        return None

    def _kid_of(self, data, tag):
        t = tlvs(data)
        crt = tlvs(t.get(0xB6, b""))
        if tag not in crt:
            raise CardError(SW_WRONG_DATA)
        return crt[tag][0], t

    def cmd_read_public_key(self, a):
        kid, t = self._kid_of(a.data, 0x83)
        if kid not in self.keys:
            raise CardError(SW_REF_NOT_FOUND)
        want = tlvs(t.get(0x7F49, b""))
        key = self.keys[kid]
        if 0x81 in want:
            v = 0x81, key.n.to_bytes(key.bits // 8, "big")
        elif 0x82 in want:
            v = 0x82, key.e.to_bytes(3, "big")
        else:
            raise CardError(SW_WRONG_DATA)
        inner = bytes((v[0],)) + ber_len(len(v[1])) + v[1]
        return b"\x7F\x49" + ber_len(len(inner)) + inner

    def cmd_import(self, a):
        if not getattr(a, "secure", False):
            raise CardError(SW_SECURITY_NOT_SATISFIED)
        objs = parse_tlvs(a.data)
        crt = tlvs(objs[0][1]) if objs and objs[0][0] == 0xB6 else {}
        kid = (crt.get(0x83) or crt.get(0x84) or b"\0")[0]
        if kid not in self.key_slots or len(objs) != 2:
            raise CardError(SW_WRONG_DATA)
        part = self.__dict__.setdefault("_import", {}).setdefault(kid, {})
        for tag, value in parse_tlvs(objs[1][1]):
            part[tag] = int.from_bytes(value, "big")
        need = (0x81, 0x82, 0x92, 0x93, 0x94, 0x95, 0x96)
        if all(t in part for t in need):
            n, e, p, q = part[0x81], part[0x82], part[0x92], part[0x93]
            d = pow(e, -1, (p - 1) * (q - 1))
            nums = rsa.RSAPrivateNumbers(p, q, d, part[0x95], part[0x96], part[0x94],
                                         rsa.RSAPublicNumbers(e, n))
            self.keys[kid] = RsaKey(n.bit_length(), nums.private_key())
            del self._import[kid]
        elif 0x81 in part and 0x82 in part and len(part) == 2:
            self.public_only = getattr(self, "public_only", {})
            self.public_only[kid] = (part[0x81], part[0x82])
        return None


# ---------------------------------------------------------------- personalisations

def _cert(key, cn):
    import datetime
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes
    from cryptography.x509.oid import NameOID
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
    now = datetime.datetime(2026, 1, 1)
    c = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
         .public_key(key.key.public_key()).serial_number(0x0102030405)
         .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=3650))
         .sign(key.key, hashes.SHA256()))
    from cryptography.hazmat.primitives.serialization import Encoding
    return c.public_bytes(Encoding.DER)


_KEYS = {}


def _key(kid, bits):
    """Test keys made once per process (generation is slow)."""
    if kid not in _KEYS:
        _KEYS[kid] = RsaKey(bits)
    return _KEYS[kid]


def make_card(with_user_pin=True, dir_size=1024, pub_size=6000, free_blocks=None, cdf_exact=False):
    """Two keys (1024-bit authentication key 3 and a 2048-bit user-consent key 5), their
    certificates in EF 5040, a public data object, the PIN and the PUK. `free_blocks`
    ((offset, length), ...) replaces the one free block of EF 5040; with `cdf_exact` the
    CDF file is exactly as long as its entries."""
    k3_, k5 = _key(3, 1024), _key(5, 2048)
    c3, c5 = _cert(k3_, "Auth"), _cert(k5, "Sign")
    values = bytearray(pub_size)
    values[0:len(c3)] = c3
    values[len(c3):len(c3) + len(c5)] = c5
    used = len(c3) + len(c5)
    note = b"public note"
    values[used:used + len(note)] = note
    used += len(note)
    uc = (["sign", "nonRepudiation"])
    prkdf = (asn.key_entry("Auth key", b"\x45\x03", ["decrypt", "sign", "signRecover", "unwrap"], 3, 1024,
                           access=["sensitive", "alwaysSensitive", "neverExtractable", "local"])
             + asn.key_entry("Sign key", b"\x45\x05", ["sign"], 5, 2048,
                             access=["sensitive", "alwaysSensitive", "neverExtractable"]))
    pukdf = (asn.key_entry("Auth key", b"\x45\x03", ["encrypt", "wrap", "verify", "verifyRecover"], 3, 1024,
                           private=False, access=["extractable"])
             + asn.key_entry("Sign key", b"\x45\x05", ["verify"], 5, 2048, private=False,
                             access=["extractable"]))
    cdf = (asn.cert_entry("Auth cert", b"\x45\x03", PUB_VALUES, 0, len(c3))
           + asn.cert_entry("Sign cert", b"\x45\x05", PUB_VALUES, len(c3), len(c5)))
    dodf = asn.data_entry("note", "tavo", PUB_VALUES, len(c3) + len(c5), len(note))
    pins = b""
    if with_user_pin:
        pins += asn.pin_entry("User PIN", b"\x81", ["initialized", "needs_padding", "is_local"], 0x81)
    pins += asn.pin_entry("PUK", b"\x82", ["initialized", "unblockingPin", "soPin", "needs_padding"], 0x82,
                          extra_path=APP)
    kci = (asn.key_entry("c1", b"\x01", ["sign"], 3, 1024) + asn.key_entry("c2", b"\x02", uc, 5, 2048, user_consent=1)
           + asn.key_entry("c3", b"\x03", ["sign"], 4, 1024) + asn.key_entry("c4", b"\x04", uc, 6, 2048, user_consent=1)
           + asn.key_entry("c5", b"\x05", ["sign"], 7, 1024))
    blocks = free_blocks or ((used, pub_size - used),)
    us = (b"".join(asn.us_block(PUB_VALUES, o, n) for o, n in blocks) + asn.us_block(PRIV_VALUES, 0, 768)
          + asn.us_key(4) + asn.us_key(6) + asn.us_key(7))
    files = {
        0x5001: (prkdf, dir_size), 0x5002: (pukdf, dir_size), 0x5003: (cdf, len(cdf) if cdf_exact else dir_size),
        0x5004: (b"", 512), 0x5005: (dodf, 512), 0x5006: (pins, 512), 0x5033: (us, 512),
        0x5034: (kci, 1024), 0x5040: (bytes(values), pub_size), 0x5050: (b"", 768),
    }
    card = GemaltoCard(files)
    card.keys[3], card.keys[5] = k3_, k5
    return card


def make_card_without_user_pin():
    return make_card(with_user_pin=False)


def make_fit_card():
    """Free blocks of 1000, 1500 and 2000 bytes in EF 5040 and a CDF without room."""
    return make_card(pub_size=9000, free_blocks=((2000, 1000), (3500, 1500), (5500, 2000)), cdf_exact=True)


def read_files(log_path):
    """The card's files as last dumped: {path hex: bytes}."""
    with open(log_path + ".fs.json") as f:
        return {k: bytes.fromhex(v) for k, v in json.load(f).items()}


KINDS = {"5001": "prkdf", "5002": "pukdf", "5003": "cdf", "5004": "dodf", "5005": "dodf",
         "5006": "aodf", "5033": "us"}


def check_files(files):
    """The directory files decoded independently of the host, and the consistency of
    the free-space file with them: every directory parses, no value block overlaps a
    free block or another value, no key reference is both in use and free."""
    out = {}
    for fid, kind in KINDS.items():
        out[fid] = asn.decode_file(files["3F005000" + fid], kind)
    used = []
    for fid in ("5003", "5004", "5005"):
        for e in out[fid]:
            p = e["typeAttributes"]["value"] if fid == "5003" else e["typeAttributes"]
            used.append((p["path"].upper(), p["index"], p["length"]))
    free = [(u["path"]["path"].upper(), u["path"]["index"], u["path"]["length"])
            for u in out["5033"] if u["path"]["path"]]
    spans = sorted(used + free)
    for a, b in zip(spans, spans[1:]):
        if a[0] == b[0] and a[1] + a[2] > b[1]:
            raise AssertionError("overlapping blocks %r %r" % (a, b))
    in_use = {e["classAttributes"]["keyReference"] for fid in ("5001", "5002") for e in out[fid]}
    free_refs = [u["keyReference"] for u in out["5033"] if "keyReference" in u]
    if set(free_refs) & in_use or len(set(free_refs)) != len(free_refs):
        raise AssertionError("key references both free and used: %r %r" % (free_refs, in_use))
    return out


if __name__ == "__main__":
    if sys.argv[1] == "check":
        print(json.dumps(check_files(read_files(sys.argv[2]))))
