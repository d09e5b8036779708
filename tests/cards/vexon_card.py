"""Vexon personalisation of the InCard/TS simulator (ts_card.TsCard): the card's DSX
extensions.

Added to the InCard/TS card:
  GET DATA 01 80                 "Vexon3" (a Vexon 3 card: elliptic curves available)
  GET DATA 01 8A                 free memory (3 bytes)
  Key objects in any DF          PUT DATA OCI 01 6E: 83 = 10 kid (secure-messaging key, 8F the
                                 24-byte triple-DES key), 20/21 kid (RSA modulus / exponent
                                 object, or an EC key object when 85 byte 3 is 15); 86 gives
                                 use, change, unblock, deactivate, activate, delete and generate
                                 conditions, CB the secure-messaging conditions (08 07: the
                                 DF's own keys 10 08 / 10 07)
  PUT DATA 01 6F 86 L ac         replaces the current DF's access conditions (lock)
  GENERATE 00 46 00 00 08        20 kid tlvId paramsId 00 00: RSA into a binary EF (modulus
                                 256 || exponent 8), EC (curve from the parameter EF: 81 p,
                                 82 a, 83 b, 84 G, 85 n) appending record 10 L point to a
                                 record EF; a valued EC key object keeps its value
  GENERATE 00 46 00 10|08|04 00  ECDSA activation (accepted)
  PSO CDS with an EC key         signs the first min(64, key size) bytes as the digest and
                                 answers the DER signature
  READ RECORD / APPEND RECORD    record EFs (file type 02, 05, 06)
  DELETE FILE 20 kid             removes a key object of the current DF

Secure messaging: a protected command is accepted under the DS keys of the card or, in a
DF holding secure-messaging key objects 10 07 (MAC) and 10 08 (encryption), under those;
the answer is protected with the keys that verified the command. Keys whose SM
conditions name the DF's keys, and CREATE FILE in such a DF, need the DF's keys.
Access-condition bytes other than 00 and FF name the PIN with that reference or, for
local PINs, that reference with bit 8 set (1A: the DS PIN 9A).

With a command log (log_path), the DSX files under 3F00 1400 are dumped after every
command that writes to the card, as JSON, to <log_path>.dsx.json.
"""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, utils  # noqa: E402

import ts_card  # noqa: E402
from cns_card import TEST_KENC, TEST_KMAC, CnsSecureMessaging, Key, parse_card_tlv  # noqa: E402
from simcore import ALWAYS, DF, EF, NEVER, CardError  # noqa: E402

CURVES = {"secp256r1": ec.SECP256R1(), "secp384r1": ec.SECP384R1(), "secp521r1": ec.SECP521R1(),
          "secp256k1": ec.SECP256K1()}
# The field prime and order of each curve (SEC 2), to recognise the parameter file.
PRIMES = {
    "secp256r1": 0xFFFFFFFF00000001000000000000000000000000FFFFFFFFFFFFFFFFFFFFFFFF,
    "secp384r1": 2**384 - 2**128 - 2**96 + 2**32 - 1,
    "secp521r1": 2**521 - 1,
    "secp256k1": 2**256 - 2**32 - 977,
}
DIGESTS = {32: hashes.SHA256(), 48: hashes.SHA384(), 64: hashes.SHA512()}
WRITES = {0xE0, 0xE4, 0xD6, 0xDA, 0x46, 0xE2}


class RecordEF(EF):
    def __init__(self, fid, size, read=ALWAYS, update=ALWAYS):
        super().__init__(fid, b"", read=read, update=update)
        self.records, self.max_size = [], size

    @property
    def size(self):
        return self.max_size


class ContainerKey:
    """A key object of a DF: RSA (modulus/exponent objects) or EC."""

    def __init__(self, kid, kind, ac, sm, value=None):
        self.kid, self.kind, self.ac, self.sm, self.value = kid, kind, ac, sm, value
        self.rsa = None
        self.ec = None

    def condition(self, index):
        return self.ac[index] if index < len(self.ac) else 0xFF

    @property
    def needs_df_keys(self):
        return self.sm[:2] == b"\x08\x07"


class VexonSM(CnsSecureMessaging):
    """Tries the current DF's own keys, then the card's DS keys."""

    def candidates(self, card):
        keys = smkeys(card.current_df)
        out = []
        if 7 in keys and 8 in keys:
            out.append(("df", keys[8], keys[7]))
        out.append(("ds", TEST_KENC, TEST_KMAC))
        return out

    def unwrap(self, card, cmd):
        last = None
        for name, kenc, kmac in self.candidates(card):
            self.kenc, self.kmac = kenc, kmac
            try:
                plain = super().unwrap(card, cmd)
                card.sm_used = name
                return plain
            except CardError as e:
                last = e
                if e.sw != 0x6988:
                    raise
        raise last


class VexonCard(ts_card.TsCard):
    handlers = {0xB2: "cmd_read_record", 0xE2: "cmd_append_record"}

    def __init__(self, product=b"Vexon3", **kw):
        kw.setdefault("sm", VexonSM())
        super().__init__(**kw)
        self.data_objects[0x0180] = product.ljust(10, b"\x00")
        self.data_objects[0x018A] = b"\x01\x00\x00"
        self.sm_used = None

    # --- transport

    def process_apdu(self, raw):
        self.sm_used = None
        out = super().process_apdu(raw)
        if self.log_path and len(raw) > 1 and raw[1] in WRITES:
            self.dump(self.log_path + ".dsx.json")
        return out

    def dump(self, path):
        root = self.mf.child(0x1400)
        state = {"files": {}}
        for node in root.children:
            if node.fid & 0xFF00 in (0xDF00, 0xDC00):
                if isinstance(node, DF):
                    state["files"]["%04X" % node.fid] = {"df": [("%04X" % c.fid) for c in node.children],
                                                       "keys": sorted("%02X%02X" % k for k in kobjs(node)),
                                                       "sm": {"%02X" % k: v.hex().upper() for k, v in smkeys(node).items()}}
                else:
                    state["files"]["%04X" % node.fid] = bytes(node.data).hex().upper()
        tmp = path + ".tmp"
        with open(tmp, "w") as f:
            json.dump(state, f)
        os.replace(tmp, path)

    # --- access conditions

    def pin_of(self, b):
        for ref in (b, b | 0x80):
            try:
                return self.find_pin(ref, self.mf)
            except CardError:
                continue
        raise CardError(0x6A88)

    def need(self, b):
        if b == 0x00:
            return
        if b == 0xFF:
            raise CardError(0x6985)
        if not self.pin_of(b).verified:
            raise CardError(0x6982)

    def _condition(self, b):
        return ALWAYS if b == 0 else NEVER if b == 0xFF else self._ref(b)

    def _ref(self, b):
        return self.pin_of(b).ref

    def check_access(self, node, condition):
        if condition not in (ALWAYS, NEVER):
            if not self.find_pin(condition, self.mf).verified:
                raise CardError(0x6982)
            return
        super().check_access(node, condition)

    @staticmethod
    def df_ac(df, index):
        ac = getattr(df, "ac_bytes", b"")
        return ac[index] if len(ac) == 10 else 0x00

    # --- files

    def cmd_create_file(self, a):
        df = self.current_df
        if 7 in smkeys(df) and self.sm_used != "df":
            raise CardError(0x6982)
        self.need(self.df_ac(df, 7))
        if len(a.data) < 2 or a.data[0] not in (0x62, 0x6F):
            raise CardError(0x6A80)
        body = a.data[2:] if a.data[1] != 0x82 else a.data[4:]
        t = parse_card_tlv(body)
        if 0x83 not in t or 0x82 not in t:
            raise CardError(0x6A80)
        fid = int.from_bytes(t[0x83], "big")
        if df.child(fid) is not None:
            raise CardError(0x6A89)
        ac = t.get(0x86, b"")
        kind = t[0x82][0]
        if kind == 0x38:
            node = DF(fid)
        else:
            size = int.from_bytes(t.get(0x80, t.get(0x81, b"\0\0")), "big")
            read = self._condition(ac[0] if ac else 0)
            update = self._condition(ac[1] if len(ac) > 1 else 0)
            if kind in (0x02, 0x05, 0x06):
                node = RecordEF(fid, size, read=read, update=update)
            else:
                node = EF(fid, b"", size=size, read=read, update=update)
        node.ac_bytes = ac
        node.sm_bytes = t.get(0xCB, b"\xFF" * 24)
        df.add(node)
        self.select_node(node)
        return None

    def cmd_delete_file(self, a):
        df = self.current_df
        if len(a.data) == 2 and a.data[0] in (0x20, 0x21) and (a.data[0], a.data[1]) in kobjs(df):
            del kobjs(df)[(a.data[0], a.data[1])]
            return None
        if a.p1 not in (0x00, 0x09) or len(a.data) != 2:
            raise CardError(0x6A86)
        node = df.child(int.from_bytes(a.data, "big"))
        if node is None:
            raise CardError(0x6A82)
        ac = getattr(node, "ac_bytes", b"")
        if isinstance(node, DF) and len(ac) == 10:
            self.need(ac[5])
        elif isinstance(node, EF) and len(ac) >= 6:
            self.need(ac[5])
        df.children.remove(node)
        self.current_ef = None
        return None

    def cmd_read_record(self, a):
        ef = self.current_ef
        if not isinstance(ef, RecordEF):
            raise CardError(0x6981)
        self.check_access(ef, ef.read)
        if a.p2 & 0x07 != 0x04 or not 1 <= a.p1 <= len(ef.records):
            raise CardError(0x6A83)
        return ef.records[a.p1 - 1]

    def cmd_append_record(self, a):
        ef = self.current_ef
        if not isinstance(ef, RecordEF):
            raise CardError(0x6981)
        self.check_access(ef, ef.update)
        append(ef, a.data)
        return None

    # --- key objects

    def cmd_put_data(self, a):
        df = self.current_df
        if (a.p1, a.p2) == (0x01, 0x6F):
            t = parse_card_tlv(a.data)
            if 0x86 not in t:
                raise CardError(0x6A80)
            df.ac_bytes = t[0x86]
            return None
        if (a.p1, a.p2) != (0x01, 0x6E) or df is self.mf:
            return super().cmd_put_data(a)
        t = parse_card_tlv(a.data)
        ident, props, value = t.get(0x83, b""), t.get(0x85, b""), t.get(0x8F, b"")
        if len(ident) != 2 or len(props) < 3:
            raise CardError(0x6A80)
        if ident[0] == 0x10:
            if len(value) != 24:
                raise CardError(0x6A80)
            smkeys(df)[ident[1]] = value
            return None
        if ident[0] not in (0x20, 0x21):
            raise CardError(0x6A80)
        ac, sm = t.get(0x86, b"\xFF" * 7), t.get(0xCB, b"\xFF" * 16)
        if ident[0] == 0x20 and props[2] == 0x15:
            valued = props[0] == 0x08
            kobjs(df)[(0x20, ident[1])] = ContainerKey(ident[1], "ec", ac, sm, value if valued else None)
        elif ident[0] == 0x20:
            kobjs(df)[(0x20, ident[1])] = ContainerKey(ident[1], "rsa", ac, sm)
        elif (0x20, ident[1]) not in kobjs(df):
            raise CardError(0x6A88)
        else:
            kobjs(df)[(0x21, ident[1])] = True
        return None

    def container_key(self, kid):
        return kobjs(self.current_df).get((0x20, kid))

    def cmd_generate(self, a):
        if a.p1 == 0 and a.p2 in (0x10, 0x08, 0x04) and not a.data:
            return None
        key = self.container_key(a.data[1]) if len(a.data) == 8 and a.data[0] == 0x20 else None
        if key is None:
            return super().cmd_generate(a)
        if a.p1 or a.p2:
            raise CardError(0x6A86)
        self.need(key.condition(6))
        df = self.current_df
        pub_fid, params_fid = int.from_bytes(a.data[2:4], "big"), int.from_bytes(a.data[4:6], "big")
        if key.kind == "rsa":
            if (0x21, key.kid) not in kobjs(df):
                raise CardError(0x6A88)
            key.rsa = Key.generate(key.kid, 2048, None)
            pub = key.rsa.n.to_bytes(256, "big") + key.rsa.e.to_bytes(8, "big")
            f = df.child(pub_fid, EF)
            if f is None or isinstance(f, RecordEF):
                raise CardError(0x6A82)
            if len(f.data) < len(pub):
                raise CardError(0x6A84)
            f.data[:len(pub)] = pub
            return None
        params = df.child(params_fid, EF)
        if params is None:
            raise CardError(0x6A82)
        name = curve_of(bytes(params.data))
        if name is None:
            raise CardError(0x6A80)
        if key.value is not None:
            key.ec = ec.derive_private_key(int.from_bytes(key.value, "big"), CURVES[name])
        else:
            key.ec = ec.generate_private_key(CURVES[name])
        if pub_fid:
            f = df.child(pub_fid, RecordEF)
            if f is None:
                raise CardError(0x6A82)
            point = key.ec.public_key().public_bytes(serialization.Encoding.X962,
                                                    serialization.PublicFormat.UncompressedPoint)
            append(f, b"\x10" + bytes([len(point)]) + point)
        return None

    def cmd_mse(self, a):
        if a.p1 == 0xF1 and a.p2 in (0xB6, 0xB8) and len(a.data) == 3 and self.container_key(a.data[2]):
            self.env = (a.p2, ("df", self.current_df, a.data[2]))
            return None
        return super().cmd_mse(a)

    def _container_env(self, template):
        if self.env is None or not isinstance(self.env[1], tuple):
            return None
        if self.env[0] != template:
            raise CardError(0x6985)
        _, df, kid = self.env[1]
        key = kobjs(df).get((0x20, kid))
        if key is None:
            raise CardError(0x6A88)
        if key.needs_df_keys and self.sm_used != "df":
            raise CardError(0x6982)
        self.need(key.condition(0))
        return key

    def cmd_pso(self, a):
        if (a.p1, a.p2) == (0x9E, 0x9A):
            key = self._container_env(0xB6)
            if key is not None:
                if key.ec is None:
                    raise CardError(0x6985)
                size = (key.ec.curve.key_size + 7) // 8
                digest = bytes(a.data[:min(64, size)])
                return key.ec.sign(digest, ec.ECDSA(utils.Prehashed(DIGESTS[len(digest)])))
        if (a.p1, a.p2) == (0x80, 0x86):
            key = self._container_env(0xB8)
            if key is not None:
                if key.rsa is None or not a.data or a.data[0] != 0:
                    raise CardError(0x6A80 if key.rsa else 0x6985)
                return key.rsa.private_op(bytes(a.data[1:]))
        return super().cmd_pso(a)


def append(ef, record):
    used = sum(len(r) for r in ef.records)
    if used + len(record) > ef.max_size:
        raise CardError(0x6A84)
    ef.records.append(bytes(record))


def curve_of(params):
    """The curve whose prime the parameter file (81 p, 82 a, ...) holds."""
    t = parse_card_tlv(params)
    p = int.from_bytes(t.get(0x81, b""), "big")
    for name, prime in PRIMES.items():
        if p == prime:
            return name
    return None


def kobjs(df):
    """Key objects of a DF: (20|21, kid) -> ContainerKey (True for an exponent object)."""
    return df.__dict__.setdefault("keyobjs", {})


def smkeys(df):
    """Secure-messaging key objects of a DF: kid -> 24-byte key."""
    return df.__dict__.setdefault("sm_keys", {})


def make_card():
    # A serial of this simulator's own: the library's token-change flags are shared
    # machine-wide by serial, and runs beside this one change their cards meanwhile.
    serial = b"7766%012d" % os.getpid()
    return ts_card.with_serial(VexonCard(pin=ts_card.E2E_PIN, puk=ts_card.E2E_PUK), serial)


if __name__ == "__main__":
    sys.exit(ts_card.main(sys.argv[1:]))
