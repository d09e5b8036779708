"""Oberthur CNS card simulator on the simulator core (CNS transport and SM of cns_card).

3F00 MF (applet AID v1; the v2 card answers only the v2 AID)
                              PINs 10 CNS PIN, 11 CNS PUK; 8 bytes, FF-padded
  1000 DF  1003 EF            16-digit CNS serial
  1100 DF  1101 EF            certificate of the CNS key; 1102 personal data
  1400 DF                     PINs 1D DS PIN (local: P2 9D), 1F DS PUK (9F)
           4000, 5000 EF      public and private object lists (20 free 5-byte entries)
           1000 EF            DS token information (label 32, flags u32, manufacturer 32,
                              model 16, EC flags u32)
           9001 DF            public objects
           9002 DF            private objects; its SM conditions (CB) are
                              FF FF 03 04 03 04 FF.. with 03 04 at bytes 15-16 (1-based)
           9ECC DF            EC and Ed25519 private objects; 3200 record EF (public key)
  3F01 EF                     record file: public key of the CNS key

Secure messaging: DO87/DO8E triple-DES as cns_card, with per-command nonces: a
protected command consumes the challenge and the host random, except one sent with CLA
bit 10 (first half of a chained PUT DATA or PSO): its pair stays for the next command
only. Answers over 258 bytes are chained (6310) with the CNS length quirk.
Keys: ENC/MAC 1/2 use keys, 3/4 administration keys (KEYS below); commands to 9002
objects and PIN commands on 1D/1F need SM under the use or administration pair.

Security objects (PUT DATA 00 DA 01 6E, card TLV order 83 85 86 CB 8F, FF-escaped
lengths; CLA 10 then CLA 00 with the raw second 128 bytes for 2048-bit halves):
  20 K RSA modulus, 21 K private exponent (81 00 + value; 128 FF bytes = not set)
  38 K EC public part (8F = curve ref), 39 K EC private scalar (8F = L 00 scalar)
  40..44 R domain parameters (L 00 value)
ERASE 80 E4 01 6E 02 id removes that object only.
MSE 00 22 F3 03 (restore), 00 22 F1 B8|B6 03 83 01 K. PSO DECIPHER 00|10 2A 80 86
(00 + first 128 bytes, then the rest under the same nonces) answers the raw RSA result;
PSO CDS 00 2A 9E 9A with an EC key answers r || s (each the field size).
GENERATE 00 46 00 00 06 39 K fid 00 00: a key on the curve of 38 K; record 1 of record
file fid (current DF) becomes 20 L (L' 00 04 X Y).
Key use needs the PIN of access byte 1 (10 global, 1D the DS PIN) and, when the key's
SM conditions begin 01 02, secure messaging.

GET DATA 80 CA DF 64: free memory (57920); DF 65: CNS applet version 1.
Bench control (for tests only): 80 FE 00 01 makes the next protected answer carry a
MAC with one bit flipped.

`oberthur_card.py genkeys` prints the test settings; `oberthur_card.py oracle ...` is
the test oracle (see main()).
"""

import hashlib
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cryptography.hazmat.primitives import hashes  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, utils  # noqa: E402

import cns_card  # noqa: E402
import sm_reference as smr  # noqa: E402
from cns_card import CnsCard, CnsSecureMessaging, Key, _b, _i, pad_pin  # noqa: E402
from simcore import ALWAYS, DF, EF, NEVER, Card, CardError, Pin  # noqa: E402
from vexon_card import RecordEF  # noqa: E402

AID_V1 = bytes.fromhex("A0000000770103000610000000000002")
AID_V2 = bytes.fromhex("A000000077010800071000FE00000900")
ATR_V1 = bytes.fromhex("3BFF1800FF8131FE55006B02090200011101434E531031808F")
ATR_V2 = bytes.fromhex("3BFF1800008131FE45006B05052000012101434E5310318079")
SERIAL = b"7028001600000100"

LIST_ENTRIES = 20
PIN, PUK, DS_PIN, DS_PUK = b"12345", b"87654321", b"1234", b"11223344"

# Test values only. Key 10 protects the key-set cryptograms; each set is four 24-byte
# keys: admin-enc, admin-MAC, use-enc, use-MAC.
KEY10 = bytes.fromhex("A1B2C3D4E5F60718293A4B5C6D7E8F901122334455667788")


def _test_key(name, i):
    return hashlib.sha256(("%s %d" % (name, i)).encode()).digest()[:24]


SETS = {name: [_test_key(name, i) for i in range(2 if name == "use2" else 4)]
        for name in ("production", "test", "special", "use2", "configured")}
SETTINGS = {"production": "oberthur_sm_production", "test": "oberthur_sm_test",
            "special": "oberthur_sm_special", "use2": "oberthur_sm_use2"}

CURVES = {1: ec.SECP192R1(), 2: ec.SECP224R1(), 3: ec.SECP256R1(), 4: ec.SECP384R1(),
          5: ec.SECP521R1(), 0x10: ec.SECP256K1()}


def cryptogram(key):
    """A key as the installation stores it: 3DES-CBC under key 10, ISO padding 2."""
    return smr.tdes_cbc_encrypt(KEY10, smr.pad2(key))


def genkeys():
    lines = ["sm_key_10=" + KEY10.hex().upper()]
    for name, setting in SETTINGS.items():
        lines.append(setting + "=" + b"".join(cryptogram(k) for k in SETS[name]).hex().upper())
    return "\n".join(lines) + "\n"


class OberthurSM(CnsSecureMessaging):
    """Checks commands under the use or the administration pair; answers under the
    pair that checked."""

    def __init__(self, keys):
        super().__init__(keys[2], keys[3])
        self.pairs = [(keys[2], keys[3], "use"), (keys[0], keys[1], "admin")]

    def unwrap(self, card, cmd):
        last = None
        for kenc, kmac, name in self.pairs:
            self.kenc, self.kmac = kenc, kmac
            try:
                plain = super().unwrap(card, cmd)
                card.sm_pair = name
                return plain
            except CardError as e:
                last = e
                if e.sw != 0x6988:
                    break
        card.drop_nonces()
        raise last

    def wrap(self, card, cmd, plain, response):
        out = super().wrap(card, cmd, plain, response)
        if card.tamper_next:
            card.tamper_next = False
            if len(out.data) >= 8:
                out.data = out.data[:-1] + bytes([out.data[-1] ^ 0x01])
        if not plain.cla & 0x10:
            card.drop_nonces()
        return out


class Bso:
    def __init__(self, ident, props, ac, sm, value):
        self.ident, self.props, self.ac, self.sm, self.value = ident, props, ac, sm, value


class OberthurCard(CnsCard):
    handlers = {
        0xB2: "cmd_read_record",
        (0x80, 0xE4): "cmd_erase_bso",
        (0x80, 0xFE): "cmd_bench",
    }

    def __init__(self, v2=False, sm_set="production", token_flags=0, serial=SERIAL, ec_flags=0x0000001E,
                 ds_pin=DS_PIN, ds_puk=DS_PUK):
        self.incard, self.refuse_nonces, self.chain_6c, self.mse_6700 = False, False, False, 0
        self.host_nonce = self.chain_rest = self.sm_ctx = self.env = None
        self.chain_6c_sent, self.wire_log = False, []
        self.tamper_next, self.sm_pair = False, None
        self.pending = None          # first half of a chained PUT DATA or PSO
        self.bsos = {}               # 2-byte identifier -> Bso, per DF path
        self.cns_key = Key.generate(0x01, 1024, 0x10)
        self.cns_cert = cns_card._certificate(self.cns_key, "CNS OBERTHUR TEST")
        keys = SETS[sm_set]
        k = self.cns_key
        pub = RecordEF(0x3F01, 512, update=NEVER)
        pub.records = [b"\x10\x82\x81\x00" + _b(k.n, 128), b"\x11\x0A\x81\x00" + _b(k.e, 8)]
        info = (b"OBERTHUR TEST".ljust(32, b" ") + token_flags.to_bytes(4, "big")
                + b"TEST MAKER".ljust(32, b" ") + b"ID-TEST".ljust(16, b" ") + ec_flags.to_bytes(4, "big"))
        ds_sm = b"\xFF\xFF\x03\x04\x03\x04" + b"\xFF" * 8 + b"\x03\x04" + b"\xFF" * 8
        d9002 = DF(0x9002)
        d9002.sm_bytes = ds_sm
        ds = DF(0x1400, pins=[Pin(0x9D, pad_pin(ds_pin), 3, puk=0x9F), Pin(0x9F, pad_pin(ds_puk), 3)],
                children=[EF(0x1000, info), EF(0x4000, b"\0" * 5 * LIST_ENTRIES),
                          EF(0x5000, b"\0" * 5 * LIST_ENTRIES), DF(0x9001), d9002,
                          DF(0x9ECC, children=[RecordEF(0x3200, 280)])])
        mf = DF(0x3F00, name=AID_V2 if v2 else AID_V1,
                pins=[Pin(0x10, pad_pin(PIN), 3, puk=0x11), Pin(0x11, pad_pin(PUK), 3)],
                children=[
                    DF(0x1000, children=[EF(0x1003, serial, update=NEVER)]),
                    DF(0x1100, children=[EF(0x1101, self.cns_cert, update=NEVER),
                                         EF(0x1102, b"0000400A08TEST CNS", update=NEVER)]),
                    ds, pub,
                ])
        Card.__init__(self, mf=mf, atr=ATR_V2 if v2 else ATR_V1, sm=OberthurSM(keys),
                      data_objects={0xDF64: bytes.fromhex("DF6402E240"), 0xDF65: bytes.fromhex("DF65040210")})
        self.keys = {0x01: k}

    def power_on(self):
        super().power_on()
        # the CNS certificate as DER beside the APDU log, for the clients' comparisons
        if self.log_path and not os.path.exists(self.log_path + ".cns.der"):
            with open(self.log_path + ".cns.der", "wb") as f:
                f.write(self.cns_cert)

    def drop_nonces(self):
        self.challenge = self.host_nonce = None

    # --- files

    def fcp(self, node):
        body = super().fcp(node)
        if isinstance(node, RecordEF):
            body = body.replace(cns_card._tlv1(0x82, b"\x01\x00\x00"), cns_card._tlv1(0x82, b"\x05\x00\x00"))
        return body

    def cmd_read_record(self, a):
        ef = self.current_ef
        if not isinstance(ef, RecordEF):
            raise CardError(0x6981)
        if a.p2 & 0x07 != 0x04 or not 1 <= a.p1 <= len(ef.records):
            raise CardError(0x6A83)
        return ef.records[a.p1 - 1]

    def cmd_bench(self, a):
        if a.p2 == 1:
            self.tamper_next = True
            return None
        raise CardError(0x6A86)

    # --- PINs: the DS PINs only under secure messaging

    def cmd_verify(self, a):
        self._ds_pin_needs_sm(a)
        return super().cmd_verify(a)

    def cmd_change_reference_data(self, a):
        self._ds_pin_needs_sm(a)
        return super().cmd_change_reference_data(a)

    def cmd_reset_retry_counter(self, a):
        self._ds_pin_needs_sm(a)
        return super().cmd_reset_retry_counter(a)

    def _ds_pin_needs_sm(self, a):
        if a.p2 in (0x9D, 0x9F) and not a.secure:
            raise CardError(0x6982)

    # --- security objects

    def _store(self):
        return self.bsos.setdefault(tuple(self.current_df.path), {})

    def _find(self, ident):
        df = self.current_df
        while df is not None:
            b = self.bsos.get(tuple(df.path), {}).get(ident)
            if b is not None:
                return b
            df = df.parent
        return None

    def cmd_put_data(self, a):
        if (a.p1, a.p2) != (0x01, 0x6E):
            raise CardError(0x6A88)
        if self.pending is not None and self.pending[0] == "put" and not a.cla & 0x10:
            _, bso = self.pending
            self.pending = None
            if len(a.data) != 128:
                raise CardError(0x6700)
            bso.value += a.data
            self._store()[bso.ident] = bso
            return None
        self.pending = None
        t = parse_ordered(a.data)
        if [tag for tag, _ in t] not in ([0x83, 0x85, 0x86, 0x8F], [0x83, 0x85, 0x86, 0xCB, 0x8F]):
            raise CardError(0x6A80)
        v = dict(t)
        ident = v[0x83]
        if len(ident) != 2 or ident[0] not in (0x20, 0x21, 0x38, 0x39, 0x40, 0x41, 0x42, 0x43, 0x44):
            raise CardError(0x6A80)
        bso = Bso(ident, v[0x85], v[0x86], v.get(0xCB, b""), v[0x8F])
        if ident[0] in (0x20, 0x21):
            if bso.value[:2] != b"\x81\x00":
                raise CardError(0x6A80)
            bso.value = bso.value[2:]
        if a.cla & 0x10:
            self.pending = ("put", bso)
            return None
        self._store()[ident] = bso
        return None

    def cmd_erase_bso(self, a):
        if (a.p1, a.p2) != (0x01, 0x6E) or len(a.data) != 2:
            raise CardError(0x6A80)
        ident = a.data
        store = self._store()
        if bytes(ident) not in store:
            raise CardError(0x6A88)
        del store[bytes(ident)]
        return None

    def cmd_mse(self, a):
        if a.p1 == 0xF3:
            self.env = None
            return None
        if a.p1 == 0xF1 and a.p2 in (0xB6, 0xB8) and len(a.data) == 3 and a.data[:2] == b"\x83\x01":
            kid = a.data[2]
            if self._find(bytes([0x20, kid])) is None and self._find(bytes([0x39, kid])) is None \
                    and kid not in self.keys:
                raise CardError(0x6A88)
            self.env = (a.p2, kid)
            return None
        raise CardError(0x6A86)

    def _use(self, b, a):
        pin = b.ac[0] if b.ac else 0xFF
        if pin == 0xFF:
            raise CardError(0x6982)
        if pin != 0:
            ref = 0x9D if pin == 0x1D else pin
            if not self.find_pin(ref, self.current_df).verified:
                raise CardError(0x6982)
        if b.sm[:2] == b"\x01\x02" and not a.secure:
            raise CardError(0x6982)

    def _rsa_key(self, a):
        if self.env is None or self.env[0] != 0xB8:
            raise CardError(0x6985)
        kid = self.env[1]
        mod, exp = self._find(bytes([0x20, kid])), self._find(bytes([0x21, kid]))
        if mod is None or exp is None:
            if kid in self.keys:
                return self.keys[kid]
            raise CardError(0x6A88)
        self._use(exp, a)
        n, d = _i(mod.value), _i(exp.value)
        if mod.value.strip(b"\xFF") == b"" or exp.value.strip(b"\xFF") == b"":
            raise CardError(0x6985)
        key = Key(kid, len(mod.value) * 8, None, n=n, d=d)
        return key

    def cmd_pso(self, a):
        if (a.p1, a.p2) == (0x80, 0x86):
            if a.cla & 0x10:
                if not a.data or a.data[0] != 0:
                    raise CardError(0x6A80)
                self.pending = ("pso", a.data[1:])
                return None
            if self.pending is not None and self.pending[0] == "pso":
                block = self.pending[1] + a.data
                self.pending = None
            else:
                if not a.data or a.data[0] != 0:
                    raise CardError(0x6A80)
                block = a.data[1:]
            key = self._rsa_key(a)
            if len(block) != key.size:
                raise CardError(0x6700)
            return _b(pow(_i(block), key.d, key.n), key.size)
        if (a.p1, a.p2) == (0x9E, 0x9A):
            if self.env is None or self.env[0] != 0xB6:
                raise CardError(0x6985)
            priv = self._find(bytes([0x39, self.env[1]]))
            pub = self._find(bytes([0x38, self.env[1]]))
            if priv is None or pub is None:
                return super().cmd_pso(a)
            self._use(priv, a)
            curve = CURVES[pub.value[0]]
            scalar = _i(priv.value[2:])
            key = ec.derive_private_key(scalar, curve)
            der = key.sign(bytes(a.data), ec.ECDSA(utils.Prehashed(_digest(len(a.data)))))
            r, s = utils.decode_dss_signature(der)
            n = (curve.key_size + 7) // 8
            return _b(r, n) + _b(s, n)
        raise CardError(0x6A86)

    def cmd_generate(self, a):
        if a.p1 or a.p2 or len(a.data) != 6 or a.data[0] != 0x39 or a.data[4:] != b"\0\0":
            raise CardError(0x6A80)
        kid = a.data[1]
        pub = self._find(bytes([0x38, kid]))
        if pub is None:
            raise CardError(0x6A88)
        f = self.current_df.child(int.from_bytes(a.data[2:4], "big"))
        if not isinstance(f, RecordEF):
            raise CardError(0x6A82)
        key = ec.generate_private_key(CURVES[pub.value[0]])
        n = (key.curve.key_size + 7) // 8
        scalar = _b(key.private_numbers().private_value, n)
        self._store()[bytes([0x39, kid])] = Bso(bytes([0x39, kid]), pub.props, pub.ac, pub.sm,
                                                bytes([len(scalar) + 1, 0]) + scalar)
        nums = key.public_key().public_numbers()
        point = b"\x04" + _b(nums.x, n) + _b(nums.y, n)
        value = bytes([len(point) + 1, 0]) + point
        f.records = [b"\x20" + smr.encode_length(len(value)) + value]
        return None


# ---------------------------------------------------------------- writing (creation, generation)

FREE_MEMORY = 57920

from simcore import Response  # noqa: E402


class OberthurWriteCard(OberthurCard):
    """The card side of writing the DS application: CREATE FILE and DELETE FILE with their
    access conditions, record writes, RSA GENERATE into a record file, the DSX
    authentication object, and free memory that follows what is created.

    CREATE FILE 00 E0 00 00 62 L (80 size, 82 type, 83 fid, 85, 86 conditions, CB SM):
    types 01 binary, 02/04/05 record files. In a DF whose SM conditions hold 03 04 at
    bytes 15-16 (1-based), a file whose read condition is not 00 (a protected file) is
    created only under secure messaging with the administration pair (6982 otherwise).
    The card selects the file it created. Conditions (1-based): 1 read, 2 update, 3 append,
    6 delete; 00 always, FF never, else a PIN reference.
    DELETE FILE 00 E4 00|09 00 02 fid: a file of the current DF, under its delete condition;
    while `<APDU log>.nodelete` exists, every deletion is refused with 6982.
    GENERATE 00 46 00 00 06|08 20 K fid 00 00 [exponent bits]: a new RSA key in the empty
    objects 20 K / 21 K (the size of 20 K's value), under the generate condition (byte 7)
    of 21 K; record file fid (current DF) gets record 1 = 10 L L' 00 modulus and record 2
    = 11 L L' 00 exponent, and for moduli over 250 bytes 10 FF LL LL FF L'L' 00 modulus.
    Key 01 of the CNS application (no objects) is generated the same way. A record over
    256 bytes is answered in two parts: 256 bytes and 6310, the rest to the same header
    with Le 00.
    PUT DATA 83 02 00 1E ...: the DSX authentication object (a triple-DES key object);
    83 02 00 10|11, 85 with the retry count in its second byte: that PIN with the new
    count (its value kept).
    GET DATA DF64: FREE_MEMORY less the sizes of the files created.
    After each write command the card's files go to APDU-log path + ".files", one per
    line: "PATH HEX" (binary), "PATH#N HEX" (record N), "PATH!ID HEX" (key object of
    the DF), "PATH!PINnn TTMM" (tries and maximum of PIN nn), PATH the fids in hex joined
    by "/" (3F00/1400/9001/1102).
    """

    def __init__(self, **kw):
        super().__init__(**kw)
        self.created_bytes = 0

    def cmd_create_file(self, a):
        if len(a.data) < 2 or a.data[0] != 0x62:
            raise CardError(0x6A80)
        body = a.data[4:] if a.data[1] == 0x82 else a.data[2:]
        t = dict((tag, v) for tag, v in _fcp_objects(body))
        if 0x83 not in t or 0x82 not in t or len(t[0x83]) != 2:
            raise CardError(0x6A80)
        df = self.current_df
        fid = int.from_bytes(t[0x83], "big")
        if df.child(fid) is not None:
            raise CardError(0x6A89)
        ac = t.get(0x86, b"\0" * 9)
        read = ac[0] if ac else 0
        if getattr(df, "sm_bytes", b"")[14:16] == b"" and read != 0 \
                and not (a.secure and self.sm_pair == "admin"):
            raise CardError(0x6982)
        size = int.from_bytes(t.get(0x80, t.get(0x81, b"\0\0")), "big")
        cond = [self._condition(ac[i]) if len(ac) > i else ALWAYS for i in range(6)]
        if t[0x82][0] in (0x02, 0x04, 0x05):
            node = RecordEF(fid, size, read=cond[0], update=cond[1])
        elif t[0x82][0] == 0x01:
            node = EF(fid, b"", size=size, read=cond[0], update=cond[1])
        else:
            raise CardError(0x6A80)
        node.append, node.delete = cond[2], cond[5]
        node.ac_bytes, node.sm_bytes = ac, t.get(0xCB, b"\xFF" * 24)
        df.add(node)
        self.created_bytes += size
        self.select_node(node)
        return None

    def cmd_delete_file(self, a):
        if a.p1 not in (0x00, 0x09) or a.p2 or len(a.data) != 2:
            raise CardError(0x6A86)
        if self.log_path and os.path.exists(self.log_path + ".nodelete"):
            raise CardError(0x6982)
        node = self.current_df.child(int.from_bytes(a.data, "big"))
        if node is None or isinstance(node, DF):
            raise CardError(0x6A82)
        self.check_access(node, getattr(node, "delete", ALWAYS))
        self.current_df.children.remove(node)
        self.current_ef = None
        self.created_bytes = max(0, self.created_bytes - node.size)
        return None

    def _records(self, a, what):
        ef = self.current_ef
        if not isinstance(ef, RecordEF):
            raise CardError(0x6981)
        self.check_access(ef, getattr(ef, what, ALWAYS))
        if not a.data:
            raise CardError(0x6700)
        return ef

    def cmd_read_record(self, a):
        rec = super().cmd_read_record(a)
        if len(rec) > 256 and not a.secure:
            # a long record comes in two answers, as the card's long protected ones
            self.chain_rest = (bytes([a.cla, a.ins, a.p1, a.p2]), bytes(rec[256:]), b"\x90\x00")
            return Response(bytes(rec[:256]), 0x6310)
        return rec

    def cmd_update_record(self, a):
        ef = self._records(a, "update")
        if a.p2 & 0x07 != 0x04 or not 1 <= a.p1 <= len(ef.records):
            raise CardError(0x6A83)
        ef.records[a.p1 - 1] = bytes(a.data)
        return None

    def cmd_append_record(self, a):
        ef = self._records(a, "append")
        if sum(len(r) for r in ef.records) + len(a.data) > ef.size:
            raise CardError(0x6A84)
        ef.records.append(bytes(a.data))
        return None

    def cmd_put_data(self, a):
        if (a.p1, a.p2) == (0x01, 0x6E) and a.data[:4] == b"\x83\x02\x00\x1E" and self.pending is None:
            v = dict(parse_ordered(a.data))
            if not all(tag in v for tag in (0x85, 0x86, 0x8F)) or len(v[0x8F]) != 24:
                raise CardError(0x6A80)
            self._store()[b"\x00\x1E"] = Bso(b"\x00\x1E", v[0x85], v[0x86], v.get(0xCB, b""), v[0x8F])
            return None
        if (a.p1, a.p2) == (0x01, 0x6E) and a.data[:3] == b"\x83\x02\x00" and len(a.data) > 3 \
                and a.data[3] in self.mf.pins and self.pending is None:
            # the PIN object again: its value stays, the retry count is the new one
            v = dict(parse_ordered(a.data))
            if len(v.get(0x85, b"")) < 2 or not v[0x85][1]:
                raise CardError(0x6A80)
            pin = self.mf.pins[a.data[3]]
            pin.max_tries = pin.tries = v[0x85][1]
            return None
        return super().cmd_put_data(a)

    def cmd_generate(self, a):
        if not a.data or a.data[0] != 0x20:
            return super().cmd_generate(a)
        if a.p1 or a.p2 or len(a.data) not in (6, 8) or a.data[4:6] != b"\0\0":
            raise CardError(0x6A80)
        kid = a.data[1]
        mod, exp = self._find(bytes([0x20, kid])), self._find(bytes([0x21, kid]))
        if mod is not None and exp is not None:
            self.check_access(self.current_df, self._condition(exp.ac[6] if len(exp.ac) > 6 else 0xFF))
            key = Key.generate(kid, len(mod.value) * 8, None)
            mod.value, exp.value = _b(key.n, key.size), _b(key.d, key.size)
        elif kid in self.keys and self.current_df is self.mf:
            self.check_access(self.mf, 0x10)
            key = self.keys[kid] = Key.generate(kid, self.keys[kid].bits, self.keys[kid].pin)
        else:
            raise CardError(0x6A88)
        f = self.current_df.child(int.from_bytes(a.data[2:4], "big"))
        if not isinstance(f, RecordEF):
            raise CardError(0x6A82)
        m, e = _b(key.n, key.size), _b(key.e, 3)
        if len(m) > 250:
            value = b"\xFF" + (len(m) + 1).to_bytes(2, "big") + b"\0" + m
            first = b"\x10\xFF" + len(value).to_bytes(2, "big") + value
        else:
            first = bytes([0x10, len(m) + 2, len(m) + 1, 0]) + m
        f.records = [first, bytes([0x11, len(e) + 2, len(e) + 1, 0]) + e]
        return None

    def cmd_get_data(self, a):
        if (a.p1, a.p2) == (0xDF, 0x64):
            free = max(0, FREE_MEMORY - self.created_bytes)
            return bytes([0xDF, 0x64, 0x02]) + free.to_bytes(2, "big")
        return super().cmd_get_data(a)

    WRITES = {0xE0, 0xE4, 0xD6, 0xDC, 0xE2, 0xDA, 0x46}

    def process_apdu(self, raw):
        out = super().process_apdu(raw)
        if self.log_path and len(raw) > 1 and raw[1] in self.WRITES:
            self.dump_files(self.log_path + ".files")
        return out

    def dump_files(self, path):
        lines = []
        for node in self.mf.walk():
            name = "/".join("%04X" % f for f in node.path)
            if isinstance(node, RecordEF):
                lines += ["%s#%d %s" % (name, i + 1, bytes(r).hex().upper()) for i, r in enumerate(node.records)]
            elif isinstance(node, EF):
                lines.append("%s %s" % (name, bytes(node.data).hex().upper()))
            else:
                lines += ["%s!PIN%02X %02X%02X" % (name, ref, p.tries, p.max_tries) for ref, p in node.pins.items()]
        for df, store in self.bsos.items():
            name = "/".join("%04X" % f for f in df)
            lines += ["%s!%s %s" % (name, ident.hex().upper(), b.value.hex().upper()) for ident, b in store.items()]
        with open(path + ".tmp", "w") as f:
            f.write("\n".join(lines) + "\n")
        os.replace(path + ".tmp", path)

    # --- for the tests: the card's files by path

    def node(self, *fids):
        n = self.mf
        for f in fids:
            n = n.child(f) if n is not None else None
        return n

    def entries(self, list_fid):
        data = bytes(self.node(0x1400, list_fid).data)
        return [data[i:i + 5] for i in range(0, len(data), 5)]


def _fcp_objects(data):
    """FCP objects: one-byte tags, one-byte lengths (82 LL LL for two)."""
    out, pos, data = [], 0, bytes(data)
    while pos + 2 <= len(data):
        tag, n, hdr = data[pos], data[pos + 1], 2
        if n == 0x82 and pos + 4 <= len(data):
            n, hdr = int.from_bytes(data[pos + 2:pos + 4], "big"), 4
        out.append((tag, data[pos + hdr:pos + hdr + n]))
        pos += hdr + n
    return out


def _digest(n):
    return {20: hashes.SHA1(), 28: hashes.SHA224(), 32: hashes.SHA256(), 48: hashes.SHA384(),
            64: hashes.SHA512()}.get(n, hashes.SHA256())


def parse_ordered(data):
    """Card TLV (one-byte tags, FF-escaped lengths) in order; CardError on bad layout."""
    out, pos = [], 0
    data = bytes(data)
    while pos < len(data):
        if pos + 2 > len(data):
            raise CardError(0x6A80)
        tag, n, hdr = data[pos], data[pos + 1], 2
        if n == 0xFF:
            if pos + 4 > len(data):
                raise CardError(0x6A80)
            n, hdr = int.from_bytes(data[pos + 2:pos + 4], "big"), 4
        if pos + hdr + n > len(data):
            raise CardError(0x6A80)
        out.append((tag, data[pos + hdr:pos + hdr + n]))
        pos += hdr + n
    return out


def make_card():
    return OberthurCard()


def make_v2_card():
    return OberthurCard(v2=True)


def _f2(b):
    return len(b).to_bytes(2, "big") + b


def _attr(flags, *fields):
    return flags.to_bytes(2, "big") + b"".join(fields)


def _entry(usage, ident, infos):
    return bytes([usage]) + ident.to_bytes(2, "big") + infos.to_bytes(2, "big")


def make_objects_card(card=None):
    """The CNS key pair, its certificate and the personal data listed in the DS
    application, with their attribute files as the card's own tools write them; the DS
    PIN and PUK equal the CNS ones."""
    card = card or OberthurCard(ds_pin=PIN, ds_puk=PUK)
    k = card.cns_key
    ds = card.mf.child(0x1400)
    pub_list, priv_list, d9001, d9002 = (ds.child(f) for f in (0x4000, 0x5000, 0x9001, 0x9002))
    pub_list.data[:15] = _entry(0xFF, 0x5001, 0xFFFF) + _entry(0xFF, 0x1001, 1024) + _entry(0xFF, 0x2001, 2048)
    priv_list.data[:10] = _entry(0xFF, 0x3001, 1024) + _entry(0xFF, 0x6002, 0xFFFF)
    kid, dates = b"\x45\x01", b"20260101" + b"20361231"
    d9002.add(EF(0x3101, _attr(0x0031, _f2(b"CNS key"), _f2(kid), dates, _f2(b""), _b(k.n, 128), b"\x03\x01\x00\x01")))
    d9001.add(EF(0x1101, _attr(0x0048, _f2(b"CNS public key"), _f2(kid), dates, _f2(b""))))
    d9001.add(EF(0x2101, _attr(0x0001, _f2(b"CNS certificate"), _f2(kid), _f2(b""), _f2(b""), _f2(b""))))
    d9002.add(EF(0x6102, _attr(0x0001, _f2(b"Private data"), _f2(b"TEST"), _f2(b""))))
    d9002.add(EF(0x6002, b"private value"))
    d9001.add(EF(0x5101, _attr(0x0001, _f2(b"Personal data"), _f2(b"CNS"), _f2(b""))))
    return card


def make_same_pin_card():
    """The DS PIN and PUK equal the CNS ones (as the token assumes by default)."""
    return OberthurCard(ds_pin=PIN, ds_puk=PUK)


def make_write_card(serial=b"7032000000000001"):
    """The objects card as a card to write on (its own serial: tests change it): the CNS
    objects listed, the other entries free, protected creation under SM in 9002 and 9ECC."""
    card = make_objects_card(OberthurWriteCard(ds_pin=PIN, ds_puk=PUK, serial=serial, ec_flags=0x8000001E))
    ds = card.mf.child(0x1400)
    ds.child(0x9ECC).sm_bytes = ds.child(0x9002).sm_bytes
    # the CNS application's files can be written after the CNS PIN
    for node in (card.node(0x1100, 0x1101), card.node(0x1100, 0x1102), card.node(0x3F01)):
        node.update = 0x10
    pdata = card.node(0x1100, 0x1102)
    pdata.data += bytes(400 - len(pdata.data))
    return card


def make_write_card_2():
    """A second card to write on, with a serial of its own."""
    return make_write_card(serial=b"7032000000000002")


def make_write_card_3():
    """A third one (the CNS application's objects replaced)."""
    return make_write_card(serial=b"7032000000000003")


# --- PIN policy and history, the use2 keys and a tamper switch for clients

PINS_SERIAL = b"7033000000000001"
PINS_E2E_SERIAL = b"7033000000000002"
# minimum 5, maximum 8, complexity 1 (digits only), history depth 3, 3 tries
PIN_POLICY = bytes([5, 8, 1, 3, 3]) + b"\0" * 5
PROTECTED_READ = 0xA001      # DS root EF readable after the CNS PIN only


class PinsCard(OberthurCard):
    """The CNS serial in 1010 (main-PIN commands under the use2 keys), the PIN policy
    FFF0 and history FFF1 in 9001, EF A001 readable after the CNS PIN, and the DS
    signature key 2 (always authenticate: the DS PIN before each signature) with its
    public key 9001/1002 read under secure messaging. Clients switch the tamper on with a file:
    while `<APDU log>.tamper` exists, the next protected answer carries a flipped MAC
    bit (the file is removed when it is seen)."""

    def __init__(self, serial=PINS_SERIAL, **kw):
        super().__init__(serial=serial, **kw)
        self.sm.pairs.append((SETS["use2"][0], SETS["use2"][1], "use2"))
        cns = self.mf.child(0x1000)
        ef = cns.child(0x1003)
        cns.children.remove(ef)
        cns.add(EF(0x1010, serial, update=NEVER))
        ds = self.mf.child(0x1400)
        d9001 = ds.child(0x9001)
        d9001.add(EF(0xFFF0, PIN_POLICY))
        d9001.add(EF(0xFFF1, b"\0" * 60, update=0x10))
        ds.add(EF(PROTECTED_READ, b"read after the CNS PIN", read=0x10))
        k = Key.generate(0x02, 1024, 0x9D)
        self.keys[0x02] = k
        pub = RecordEF(0x1002, 512, update=NEVER)
        pub.records = [b"\x10\x82\x81\x00" + _b(k.n, 128), b"\x11\x0A\x81\x00" + _b(k.e, 8)]
        pub.sm_bytes = b"\x01\x02" + b"\xFF" * 22
        d9001.add(pub)
        d9001.add(EF(0x1102, _attr(0x0048, _f2(b"SM public key"), _f2(b"\x45\x02"), b"20260101" + b"20361231",
                                   _f2(b""))))
        ds.child(0x4000).data[:5] = _entry(0xFF, 0x1002, 1024)
        # modifiable, sign, always authenticate
        ds.child(0x9002).add(EF(0x3102, _attr(0x0821, _f2(b"DS key"), _f2(b"\x45\x02"), b"20260101" + b"20361231",
                                              _f2(b""), _b(k.n, 128), b"\x03\x01\x00\x01")))
        ds.child(0x5000).data[:5] = _entry(0xFF, 0x3002, 1024)

    def find_pin(self, ref, df=None):
        # key conditions look from the MF; the DS PIN of key 2 lives in the DS DF below it
        if ref == 0x9D and df is self.mf:
            df = self.mf.child(0x1400)
        return super().find_pin(ref, df)

    def process_apdu(self, raw):
        flag = self.log_path and self.log_path + ".tamper"
        if flag and os.path.exists(flag):
            os.remove(flag)
            self.tamper_next = True
        return super().process_apdu(raw)


def make_pins_card():
    return PinsCard()


def make_pins_e2e_card():
    return PinsCard(serial=PINS_E2E_SERIAL)

# ---------------------------------------------------------------- keys in use: EC, Ed25519, AES, DSX
#
# A card personalised with key objects of every kind the token uses (make_crypto_card):
#   private list 9002: 3001 CNS key (number 1), 3002 RSA signature key (algorithm 88: PSO
#   DECIPHER refused with 6A80), 300C RSA-2048 deciphering key, 3004 DSX key (usage FE,
#   2048 bits, used by the authentication object 1E under SM), 4010 a DES key (a class the
#   token does not serve), 7006 P-256 signature key (infos 8000 + 256, DS PIN, SM),
#   7005 P-256 and 7007 secp256k1 keys and 9008 Ed25519 key in 9ECC, D009 AES-256 key;
#   public list 9001: 8005 P-256 public key, A008 Ed25519 public key.
# Attribute files: flags word, then 2-byte-length fields (dates 8 bytes fixed); EC_POINT
# and EC_PARAMS as PKCS#11 holds them (DER OCTET STRING, DER OID). The AES key value in
# its attribute file is AES-CBC (zero IV, 80-padding) under SHA-256(serial || the
# installation's text) of "00000001", eight random bytes and the key; the Ed25519 value
# file holds the 64-byte secret the same way under SHA-256(key 10 || serial) with the
# check 00..01.
# EXTERNAL AUTHENTICATE 00 82 00 9E: the retail MAC of the last challenge under the
# triple-DES object 1E of the DS DF (its use needs the DS PIN); it opens the keys whose
# use condition is 1E for one use.

CRYPTO_SERIAL = b"7031000000000001"
SECRET_KEY_TEXT = "OBERTHUR-TEST-SECRET-KEY-TEXT-0123456789-ABCDEFGHI"
DSX_MASTER_KEY = hashlib.sha256(b"oberthur dsx master key (test)").digest()
ORDERS = {1: 0xFFFFFFFFFFFFFFFFFFFFFFFF99DEF836146BC9B1B4D22831,
          2: 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFF16A2E0B8F03E13DD29455C5C2A3D,
          3: 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551,
          4: int("FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFC7634D81F4372DDF581A0DB248B0A77AECEC196ACCC52973", 16),
          5: int("01FF" + "FF" * 31 + "FA51868783BF2F966B7FCC0148F709A5D03BB5C9B8899C47AEBB6FB71E91386409", 16),
          0x10: 0xFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFEBAAEDCE6AF48A03BBFD25E8CD0364141}
OIDS = {3: bytes.fromhex("06082A8648CE3D030107"), 0x10: bytes.fromhex("06052B8104000A")}
ED25519_OID = bytes.fromhex("06032B6570")


def crypto_settings():
    return "oberthur_secret_key_text=%s\noberthur_dsx_master_key=%s\n" % (SECRET_KEY_TEXT, DSX_MASTER_KEY.hex().upper())


def _hmac(key, data):
    import hmac as _h
    return _h.new(key, data, hashlib.sha256).digest()


def derive_keys(mk, sn, chars=8):
    """Key diversification of the host's hmac library (SHA-256)."""
    key_range = None
    for i in range(1, chars + 1):
        ki = _hmac(mk, b"\0\0\0" + bytes([i]))
        part = _hmac(ki, sn[i - 1:i] + b"\0\0\0\x02")
        key_range = part if key_range is None else bytes(a ^ b for a, b in zip(key_range, part))
    return _hmac(key_range, sn)


def dsx_auth_key(serial):
    h = _hmac(derive_keys(DSX_MASTER_KEY, serial), b"\0\0\0\x01")
    return h[:16] + h[:8]


def _aes_cbc(key, data, iv=b"\0" * 16, encrypt=True):
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    c = Cipher(algorithms.AES(key), modes.CBC(iv))
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def _checked(key, check, data):
    head = check + os.urandom(16 - len(check))
    return _aes_cbc(key, smr.pad2(head + data, 16))


def crypto_keys(serial=CRYPTO_SERIAL):
    """The personalised key values (the same for every instance: tests know them)."""
    def scalar(label, ref):
        return int.from_bytes(hashlib.sha256(label + serial).digest(), "big") % (ORDERS[ref] - 1) + 1
    return {"p256": scalar(b"p256 key", 3), "p256_ds": scalar(b"p256 ds key", 3),
            "k1": scalar(b"secp256k1 key", 0x10),
            "ed25519_seed": hashlib.sha256(b"ed25519 seed" + serial).digest(),
            "aes": hashlib.sha256(b"aes key" + serial).digest()}


def _ec_point(ref, d):
    nums = ec.derive_private_key(d, CURVES[ref]).public_key().public_numbers()
    n = (CURVES[ref].key_size + 7) // 8
    return b"\x04" + _b(nums.x, n) + _b(nums.y, n)


def ed25519_public(seed):
    from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
    from cryptography.hazmat.primitives import serialization
    return Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def _octet(v):
    return b"\x04" + (bytes([len(v)]) if len(v) < 128 else bytes([0x81, len(v)])) + v


class OberthurCryptoCard(OberthurCard):
    handlers = {0x82: "cmd_external_authenticate"}

    def reset_state(self):
        super().reset_state()
        self.dsx_open = False

    def cmd_external_authenticate(self, a):
        if a.p1 != 0 or a.p2 != 0x80 | 0x1E or len(a.data) != 8:
            raise CardError(0x6A86)
        key = self._find(b"\x00\x1E")
        if key is None:
            raise CardError(0x6A88)
        self._use(key, a)
        challenge, self.challenge = self.challenge, None
        if challenge is None or len(challenge) != 8:
            raise CardError(0x6985)
        if smr.retail_mac(key.value, challenge) != bytes(a.data):
            self.dsx_open = False
            raise CardError(0x6300)
        self.dsx_open = True
        return None

    def _use(self, b, a):
        if b.ac and b.ac[0] == 0x1E:
            if not self.dsx_open:
                raise CardError(0x6982)
            if b.sm[:2] == b"\x01\x02" and not a.secure:
                raise CardError(0x6982)
            self.dsx_open = False
            return
        super()._use(b, a)
        if b.ac and b.ac[0] == 0x1D:
            # one use per DS PIN verification
            self.find_pin(0x9D, self.current_df).verified = False

    def _ec_sign(self, priv, ref, data):
        """ECDSA over the data as the hash value (leading zeros may be missing)."""
        order, nbits = ORDERS[ref], CURVES[ref].key_size
        z = int.from_bytes(bytes(data), "big")
        if len(data) * 8 > order.bit_length():
            z >>= len(data) * 8 - order.bit_length()
        d = _i(priv.value[2:])
        while True:
            k = int.from_bytes(os.urandom(len(data) + 16), "big") % (order - 1) + 1
            r = ec.derive_private_key(k, CURVES[ref]).public_key().public_numbers().x % order
            s = pow(k, -1, order) * (z + r * d) % order
            if r and s:
                n = (nbits + 7) // 8
                return _b(r, n) + _b(s, n)

    def cmd_pso(self, a):
        if (a.p1, a.p2) == (0x80, 0x86) and self.env and self.env[0] == 0xB8 and not a.cla & 0x10:
            exp = self._find(bytes([0x21, self.env[1]]))
            if exp is not None and exp.props[2:3] == b"\x88":
                self.pending = None
                raise CardError(0x6A80)
        if (a.p1, a.p2) == (0x9E, 0x9A) and self.env and self.env[0] == 0xB6:
            kid = self.env[1]
            priv, pub = self._find(bytes([0x39, kid])), self._find(bytes([0x38, kid]))
            if priv is not None and pub is not None:
                self._use(priv, a)
                return self._ec_sign(priv, pub.value[0], a.data)
            mod, exp = self._find(bytes([0x20, kid])), self._find(bytes([0x21, kid]))
            if mod is not None and exp is not None:
                self._use(exp, a)
                key = Key(kid, len(mod.value) * 8, None, n=_i(mod.value), d=_i(exp.value))
                return key.sign(bytes(a.data))
        return super().cmd_pso(a)


def _rsa_bso(store, kid, key, algo, ac, sm):
    n = (key.bits + 7) // 8
    store[bytes([0x20, kid])] = Bso(bytes([0x20, kid]), bytes([0x22, 0, algo, 0x0F, 0xFF, 0xFF, 0, 0]), ac, sm,
                                    _b(key.n, n))
    store[bytes([0x21, kid])] = Bso(bytes([0x21, kid]), bytes([0x02, 0, algo, 0x0F, 0xFF, 0xFF, 0, 0]), ac, sm,
                                    _b(key.d, n))


def _ec_bso(store, kid, ref, d, ac, sm):
    n = (CURVES[ref].key_size + 7) // 8
    props = b"\x41\x00\x91\xFF\xFF\xFF\xFF\x00"
    store[bytes([0x38, kid])] = Bso(bytes([0x38, kid]), props, ac, sm, bytes([ref]))
    store[bytes([0x39, kid])] = Bso(bytes([0x39, kid]), props, ac, sm, bytes([n + 1, 0]) + _b(d, n))


def _ecc_attr(flags, label, kid, point, params):
    return _attr(flags, _f2(label), _f2(kid), b"\0" * 16, _f2(b""), _f2(point), _f2(params))


def _rsa_attr(flags, label, kid, key):
    return _attr(flags, _f2(label), _f2(kid), b"\0" * 16, _f2(b""), _b(key.n, key.bits // 8), b"\x03\x01\x00\x01")


def make_crypto_card(serial=CRYPTO_SERIAL, ec_flags=0x80010008):
    """Keys of every kind in use (see above); DS PIN and PUK equal the CNS ones."""
    card = OberthurCryptoCard(serial=serial, ds_pin=PIN, ds_puk=PUK, ec_flags=ec_flags)
    keys = crypto_keys(serial)
    ds = card.mf.child(0x1400)
    pub_list, priv_list, d9001, d9002, d9ecc = (ds.child(f) for f in (0x4000, 0x5000, 0x9001, 0x9002, 0x9ECC))
    pin_ac, ds_ac = b"\x10\x10\xFF\xFF\xFF\x10\x10", b"\x1D\xFF\xFF\xFF\xFF\x10\x10"
    dsx_ac = b"\x1E\xFF\xFF\xFF\xFF\x10\x10"
    use_sm = b"\x01\x02\x03\x04" + b"\xFF" * 10 + b"\x01\x02"
    entries = [(0xFF, 0x3001, 1024), (0xFF, 0x3002, 1024), (0xFF, 0x300C, 2048), (0xFE, 0x3004, 2048),
               (0xFF, 0x4010, 16), (0xFF, 0x7006, 0x8000 + 256), (0xFF, 0x7005, 256), (0xFF, 0x7007, 256),
               (0xFF, 0x9008, 256), (0xFF, 0xD009, 32)]
    priv_list.data[:5 * len(entries)] = b"".join(_entry(*e) for e in entries)
    pub_list.data[:10] = _entry(0xFF, 0x8005, 256) + _entry(0xFF, 0xA008, 256)
    s9002 = card.bsos.setdefault(tuple(d9002.path), {})
    s9ecc = card.bsos.setdefault(tuple(d9ecc.path), {})
    s1400 = card.bsos.setdefault(tuple(ds.path), {})
    card.rsa_keys = {2: Key.generate(2, 1024, None), 12: Key.generate(12, 2048, None),
                     4: Key.generate(4, 2048, None)}
    k = card.cns_key
    d9002.add(EF(0x3101, _rsa_attr(0x0031, b"CNS key", b"\x45\x01", k)))
    _rsa_bso(s9002, 2, card.rsa_keys[2], 0x88, ds_ac, use_sm)
    d9002.add(EF(0x3102, _rsa_attr(0x0021, b"Signature key", b"\x02", card.rsa_keys[2])))
    _rsa_bso(s9002, 12, card.rsa_keys[12], 0x0C, pin_ac, b"")
    d9002.add(EF(0x310C, _rsa_attr(0x0031, b"RSA 2048", b"\x0C", card.rsa_keys[12])))
    _rsa_bso(s9002, 4, card.rsa_keys[4], 0x0C, dsx_ac, use_sm)
    d9002.add(EF(0x3104, _rsa_attr(0x0821, b"DSX key", b"\x04", card.rsa_keys[4])))
    s1400[b"\x00\x1E"] = Bso(b"\x00\x1E", b"\x83\x03\x82\x03\xFF\xFF\x02\x08", b"\x1D\x1D\x1D\xFF\xFF\x10\xFF",
                             b"\xFF" * 16, dsx_auth_key(serial))
    p256 = _ec_point(3, keys["p256"])
    _ec_bso(s9ecc, 5, 3, keys["p256"], pin_ac, b"")
    d9ecc.add(EF(0x7105, _ecc_attr(0x0021, b"P-256 key", b"\x05", _octet(p256), OIDS[3])))
    d9001.add(EF(0x8105, _ecc_attr(0x0040, b"P-256 public key", b"\x05", _octet(p256), OIDS[3])))
    _ec_bso(s9002, 6, 3, keys["p256_ds"], ds_ac, use_sm)
    d9002.add(EF(0x7106, _ecc_attr(0x0821, b"P-256 signature key", b"\x06",
                                   _octet(_ec_point(3, keys["p256_ds"])), OIDS[3])))
    _ec_bso(s9ecc, 7, 0x10, keys["k1"], pin_ac, b"")
    d9ecc.add(EF(0x7107, _ecc_attr(0x0021, b"secp256k1 key", b"\x07", _octet(_ec_point(0x10, keys["k1"])),
                                   OIDS[0x10])))
    seed = keys["ed25519_seed"]
    pk = ed25519_public(seed)
    d9ecc.add(EF(0x9108, _ecc_attr(0x0031, b"Ed25519 key", b"\x08", _octet(pk), ED25519_OID)))
    sk_file = _checked(hashlib.sha256(KEY10 + serial).digest(), b"\0" * 7 + b"\x01", seed + pk)
    d9ecc.add(EF(0x9008, sk_file, read=0x10, update=0x10))
    d9001.add(EF(0xA108, _ecc_attr(0x0040, b"Ed25519 public key", b"\x08", _octet(pk), ED25519_OID)))
    mk = hashlib.sha256(serial + SECRET_KEY_TEXT.encode()).digest()
    d9002.add(EF(0xD109, _attr(0x2019, _f2(b"AES key"), _f2(b"\x09"), b"\0" * 16, _f2(b""),
                               _f2(_checked(mk, b"00000001", keys["aes"])))))
    return card


def crypto_oracle(cmd, args):
    """edverify PK MSG SIG -> ok | bad; aescbc KEY IV DATA enc|dec -> out;
    box SEED RECIPIENT_PK NONCE MSG -> the box (Ed25519 keys converted to X25519);
    cryptokeys [SERIAL] -> the personalised values, one NAME=HEX per line."""
    h = bytes.fromhex
    if cmd == "edverify":
        from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
        try:
            Ed25519PublicKey.from_public_bytes(h(args[0])).verify(h(args[2]), h(args[1]))
            return "ok"
        except Exception:
            return "bad"
    if cmd == "aescbc":
        return _aes_cbc(h(args[0]), h(args[2]), h(args[1]), args[3] == "enc").hex().upper()
    if cmd == "box":
        import nacl.public
        import nacl.signing
        own = nacl.signing.SigningKey(h(args[0])).to_curve25519_private_key()
        peer = nacl.signing.VerifyKey(h(args[1])).to_curve25519_public_key()
        return nacl.public.Box(own, peer).encrypt(h(args[3]), h(args[2])).ciphertext.hex().upper()
    if cmd == "cryptokeys":
        serial = args[0].encode() if args else CRYPTO_SERIAL
        k = crypto_keys(serial)
        out = {"p256_point": _ec_point(3, k["p256"]), "p256_ds_point": _ec_point(3, k["p256_ds"]),
               "ed25519_pk": ed25519_public(k["ed25519_seed"]), "aes": k["aes"]}
        return "\n".join("%s=%s" % (n, v.hex().upper()) for n, v in out.items())
    return None


def make_crypto_noec_card():
    """The same keys on a card that names no curve: the EC entries stay unserved."""
    return make_crypto_card(serial=b"7031000000000002", ec_flags=0)


# --- a CNS application the card keeps read-only

def make_cns_read_only_card():
    """The objects card whose CNS certificate file says so in its conditions (update
    FF): the token treats the whole CNS application as read-only."""
    card = make_objects_card()
    card.mf.child(0x1100).child(0x1101).ac_bytes = b"\x00\xFF" + b"\x00" * 7
    return card


def main(argv):
    """oracle commands (hex in and out):
         rsakey BITS                -> N D E
         rsapub N E X               -> X^E mod N (length of N)
         eckey REF                  -> SCALAR POINT
         ecverify REF POINT DIGEST SIG -> ok | bad
         cryptogram SET INDEX       -> the installation cryptogram of that key
         key SET INDEX              -> the plain key
    """
    if argv[:1] == ["genkeys"]:
        sys.stdout.write(genkeys() + crypto_settings())
        return 0
    if argv[:1] != ["oracle"]:
        print(main.__doc__)
        return 2
    cmd, args = argv[1], argv[2:]
    if cmd == "rsakey":
        k = Key.generate(0, int(args[0]), None)
        print(_b(k.n, k.size).hex().upper(), _b(k.d, k.size).hex().upper(), "%X" % k.e)
    elif cmd == "rsapub":
        n = bytes.fromhex(args[0])
        print(_b(pow(_i(bytes.fromhex(args[2])), int(args[1], 16), _i(n)), len(n)).hex().upper())
    elif cmd == "eckey":
        curve = CURVES[int(args[0], 16)]
        key = ec.generate_private_key(curve)
        n = (curve.key_size + 7) // 8
        nums = key.public_key().public_numbers()
        print(_b(key.private_numbers().private_value, n).hex().upper(),
              ("04" + _b(nums.x, n).hex() + _b(nums.y, n).hex()).upper())
    elif cmd == "ecverify":
        curve = CURVES[int(args[0], 16)]
        pub = ec.EllipticCurvePublicKey.from_encoded_point(curve, bytes.fromhex(args[1]))
        digest, sig = bytes.fromhex(args[2]), bytes.fromhex(args[3])
        n = len(sig) // 2
        der = utils.encode_dss_signature(_i(sig[:n]), _i(sig[n:]))
        try:
            pub.verify(der, digest, ec.ECDSA(utils.Prehashed(_digest(len(digest)))))
            print("ok")
        except Exception:
            print("bad")
    elif cmd == "cryptogram":
        print(cryptogram(SETS[args[0]][int(args[1])]).hex().upper())
    elif cmd == "key":
        print(SETS[args[0]][int(args[1])].hex().upper())
    elif crypto_oracle(cmd, args) is not None:
        print(crypto_oracle(cmd, args))
    else:
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
