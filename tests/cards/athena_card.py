"""Athena personalisation of the CNS simulator (cns_card.CnsCard).

Layout (the CNS files as cns_card, plus):
  3F00 1400 7100     DS main file, 32 bytes: version 20, status 1 (02: a PIN per
                     signature, 01 would ask for SM), status 2 = 02 (two 2048-bit slots),
                     slot 0 complete, slot 1 empty (its key object 11 and file 8011 ready)
  3F00 1400 7110     signature DF: 8010, 8011 public keys of slots 0, 1 (256 + 8); SELECT of it
                     answers 6283 while the DS area is not initialised, ACTIVATE
                     00 44 00 00 (no data) initialises it
  3F00 1400 9010     certificate of the DS key (from cns_card)
  3F00 4FFF 7FFF     full-P11 main file, 64 bytes: object bit sets (u32 LE) at 2, 6, 10,
                     security-object tables (u16 LE) at 18 (1024 bits) and 22 (2048 bits)
  No 3F00 1400 8100 (InCard) nor 9002 (another maker): the card detects by 1003 + 7100.

Commands beyond cns_card:
  GET DATA 00 CA 01 1C 00   free memory, u32 big-endian;  00 CA 01 10 00  free private, u16
  00 2A 8A 10 00 / 11 00    modulus / public exponent of the key set by MSE ... B6 (or B8)
  DELETE FILE 00 E4         P1 02 EF, 01 DF (2-byte id in the current DF), 04 the current
                            DF (no data), 0A the security object 20K or 21K (both halves go)
  PUT DATA 00 DA 01 6E      key objects 20K / 21K (CLA 10: first part, data kept)
  PSO                       the whole result whatever Le says (the host uses the 1024-bit
                            forms with Le 80 for 2048-bit keys too, after an extended Lc)
PINs: CNS PIN 10 / PUK 11, DS PIN 9A / PUK 9B (DS PIN = CNS PIN, DS PUK = CNS PUK), three
tries each, FF-padded to 8. No B0 FD answer: the card is not an InCard card.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cns_card  # noqa: E402
from cns_card import CnsCard, Key, _b, pad_pin  # noqa: E402
from simcore import DF, EF, NEVER, CardError, Pin, sw_bytes  # noqa: E402

FREE_MEMORY, FREE_PRIVATE = 0x2A000, 0x7F00


def p11_main(objects=(), bso1024=(), bso2048=()):
    m = bytearray(64)
    m[0], m[1] = 1, 0
    for n in objects:
        off = 2 + 4 * (n // 32)
        v = int.from_bytes(m[off:off + 4], "little") | (1 << (n % 32))
        m[off:off + 4] = v.to_bytes(4, "little")
    for off, first, used in ((18, 0x21, bso1024), (22, 0x41, bso2048)):
        v = 0
        for b in used:
            v |= 1 << (b - first)
        m[off:off + 2] = v.to_bytes(2, "little")
    return bytes(m)


class AthenaCard(CnsCard):
    handlers = {0x44: "cmd_activate"}

    def __init__(self, pin=b"123456", puk=b"87654321", ds_initialised=True, **kw):
        super().__init__(**kw)
        self.ds_initialised = ds_initialised
        mf = self.mf
        mf.pins.clear()
        for p in (Pin(0x10, pad_pin(pin), 3, puk=0x11), Pin(0x11, pad_pin(puk), 3),
                  Pin(0x9A, pad_pin(pin), 3, puk=0x9B), Pin(0x9B, pad_pin(puk), 3)):
            mf.add_pin(p)
        ds_key = self.keys[0x10]
        df1400 = mf.child(0x1400)
        df1400.add(EF(0x7100, bytes([0x20, 0x02, 0x02, 1, 1, 1, 0, 0, 0]).ljust(32, b"\x00")))
        self.sig_df = df1400.add(DF(0x7110, children=[
            EF(0x8010, _b(ds_key.n, 256) + _b(ds_key.e, 8), update=NEVER), EF(0x8011, b"\x00" * 264)]))
        self.keys[0x11] = Key(0x11, 2048, 0x9A)
        mf.add(DF(0x4FFF, children=[EF(0x7FFF, p11_main())]))
        self.data_objects[0x011C] = FREE_MEMORY.to_bytes(4, "big")
        self.data_objects[0x0110] = FREE_PRIVATE.to_bytes(2, "big")

    def process_apdu(self, raw):
        raw = bytes(raw)
        # The 1024-bit PSO form with a 2048-bit key: extended Lc, then the short Le 80
        # that form always carries. The card takes that Le as "everything".
        if len(raw) > 8 and raw[1] == 0x2A and raw[4] == 0 and len(raw) == 7 + (raw[5] << 8 | raw[6]) + 1:
            raw = raw[:-1] + b"\x00\x00"
        return super().process_apdu(raw)

    def select_answer(self, node, p2):
        if node is self.sig_df and not self.ds_initialised:
            raise CardError(0x6283)
        return super().select_answer(node, p2)

    def _shape(self, cmd, resp):
        if cmd.ins == 0x2A and resp.data:
            return resp.data + sw_bytes(resp.sw)
        return super()._shape(cmd, resp)

    def cmd_activate(self, a):
        if a.p1 or a.p2 or a.data:
            raise CardError(0x6A86)
        self.ds_initialised = True
        return None

    def cmd_pso(self, a):
        if a.p1 == 0x8A and a.p2 in (0x10, 0x11):
            if self.env is None:
                raise CardError(0x6985)
            key = self.keys[self.env[1]]
            return _b(key.n, key.size) if a.p2 == 0x10 else _b(key.e, (key.e.bit_length() + 7) // 8)
        return super().cmd_pso(a)

    def cmd_put_data(self, a):
        """RSA key objects: 83 (20|21, K), 85, 86 (use condition first), 8F (prefix, value),
        lengths over 254 as FF + two bytes; CLA 10 keeps the data for the next command."""
        if (a.p1, a.p2) != (0x01, 0x6E):
            raise CardError(0x6A88)
        if a.cla & 0x10:
            self.oci_part = getattr(self, "oci_part", b"") + a.data
            return None
        data, self.oci_part = getattr(self, "oci_part", b"") + a.data, b""
        t, pos = {}, 0
        while pos + 2 <= len(data):
            tag, n, hdr = data[pos], data[pos + 1], 2
            if n == 0xFF:
                n, hdr = int.from_bytes(data[pos + 2:pos + 4], "big"), 4
            t[tag] = data[pos + hdr:pos + hdr + n]
            pos += hdr + n
        ident, value = t.get(0x83, b""), t.get(0x8F, b"")
        if len(ident) != 2 or ident[0] not in (0x20, 0x21) or value[:2] not in (b"\x81\x00", b"\x01\x00"):
            raise CardError(0x6A80)
        bits, v = 8 * len(value[2:]), value[2:]
        use = t.get(0x86, b"\xFF")[0]
        key = self.keys.get(ident[1])
        if key is None or key.bits != bits:
            key = Key(ident[1], bits, None if use == 0 else use)
            self.keys[ident[1]] = key
        if v != b"\xFF" * len(v):
            if ident[0] == 0x20:
                key.n = int.from_bytes(v, "big")
            else:
                key.d = int.from_bytes(v, "big")
        return None

    def cmd_delete_file(self, a):
        if a.p1 == 0x0A:
            if len(a.data) != 2 or a.data[0] not in (0x20, 0x21) or a.data[1] not in self.keys:
                raise CardError(0x6A88)
            del self.keys[a.data[1]]
            return None
        if a.p1 == 0x04 and not a.data:
            df = self.current_df
            if df.parent is None:
                raise CardError(0x6985)
            df.parent.children.remove(df)
            self.current_df, self.current_ef = df.parent, None
            return None
        if a.p1 in (0x01, 0x02) and len(a.data) == 2:
            node = self.current_df.child(int.from_bytes(a.data, "big"), DF if a.p1 == 0x01 else EF)
            if node is None:
                raise CardError(0x6A82)
            self.current_df.children.remove(node)
            self.current_ef = None
            return None
        raise CardError(0x6A86)


def make_card():
    return AthenaCard()


def make_e2e_card():
    from ts_card import E2E_PIN, E2E_PUK
    return AthenaCard(pin=E2E_PIN, puk=E2E_PUK)


def make_uninitialised_card():
    from ts_card import E2E_PIN, E2E_PUK
    return AthenaCard(pin=E2E_PIN, puk=E2E_PUK, ds_initialised=False)


if __name__ == "__main__":
    sys.exit(cns_card.main(sys.argv[1:]))
