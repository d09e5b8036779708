#!/usr/bin/python3
"""Simulator core against its own card objects, no daemon involved."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import demo_card  # noqa: E402
from simcore import (DF, EF, Apdu, Card, CardError, Pin, Response,  # noqa: E402
                     SecureMessaging, apdu, make_atr, split_sw)

AID = demo_card.DEMO_AID


def run(card, *hex_cmds):
    """Sends each command; returns (data, sw) of the last."""
    out = None
    for h in hex_cmds:
        out = split_sw(card.process_apdu(apdu(h) if isinstance(h, str) else h))
    return out


def select_app(card):
    return run(card, apdu(0, 0xA4, 4, 0x0C, AID))


class ApduParsing(unittest.TestCase):
    def test_cases_and_lengths(self):
        rows = [
            # hex, data length, ne, extended
            ("00A40000", 0, None, False),
            ("00B0000000", 0, 256, False),
            ("00B0000010", 0, 16, False),
            ("00A4000C023F00", 2, None, False),
            ("00A40000023F0000", 2, 256, False),
            ("00B00000000000", 0, 65536, True),
            ("00B00000000100", 0, 256, True),
            ("00D60000000003AABBCC", 3, None, True),
            ("00D60000000003AABBCC0000", 3, 65536, True),
        ]
        for h, lc, ne, ext in rows:
            with self.subTest(h=h):
                a = Apdu.parse(bytes.fromhex(h))
                self.assertEqual((a.lc, a.ne, a.extended), (lc, ne, ext))
                self.assertEqual(a.to_bytes(), bytes.fromhex(h))

    def test_malformed_lengths_answer_6700(self):
        card = demo_card.make_card()
        for h in ("00A4", "00A4000C033F00", "00A4000C013F00AA00", "00D600000201", "00D6000000000401", "00B00000"+"0000"):
            with self.subTest(h=h):
                self.assertEqual(run(card, h)[1], 0x6700)
        self.assertEqual(card.count(), 6)

    def test_atr_check_byte(self):
        atr = make_atr(b"TAVODEMO")
        x = 0
        for b in atr[1:]:
            x ^= b
        self.assertEqual(x, 0)
        self.assertEqual(make_atr(b"AB", "T=0"), bytes.fromhex("3B024142"))


class FileSystem(unittest.TestCase):
    def setUp(self):
        self.card = demo_card.make_card()
        self.card.power_on()

    def test_select_table(self):
        # (commands run first, select command, expected sw, expected FID selected or None)
        rows = [
            ([], "00A40000023F00", 0x9000, 0x3F00),
            ([], "00A4000000", 0x9000, 0x3F00),                     # no data: MF
            ([], "00A40000022F02", 0x9000, 0x2F02),
            ([], "00A40000025000", 0x9000, 0x5000),
            ([], "00A40000025001", 0x6A82, None),                    # not a child of MF
            (["00A40000025000"], "00A40000025001", 0x9000, 0x5001),
            (["00A40000025000"], "00A40000023F00", 0x9000, 0x3F00),
            (["00A40000025000", "00A40000025001"], "00A40000025002", 0x9000, 0x5002),  # sibling
            (["00A40000025000"], "00A40000022F00", 0x9000, 0x2F00),  # child of the parent
            ([], "00A40100025000", 0x9000, 0x5000),
            ([], "00A40100022F02", 0x6A82, None),                    # P1=01 takes DFs only
            ([], "00A40200022F02", 0x9000, 0x2F02),
            ([], "00A40200025000", 0x6A82, None),                    # P1=02 takes EFs only
            (["00A40000025000"], "00A4030000", 0x9000, 0x3F00),
            ([], "00A4080004500050 01".replace(" ", ""), 0x9000, 0x5001),
            ([], "00A40800063F0050005002", 0x9000, 0x5002),          # path with the MF id
            ([], "00A4080004500050 09".replace(" ", ""), 0x6A82, None),
            ([], "00A4080004 2F02 5001".replace(" ", ""), 0x6A82, None),  # through an EF
            ([], "00A4080003500050", 0x6700, None),                  # odd path length
            (["00A40000025000"], "00A40900025002", 0x9000, 0x5002),
            ([], "00A40900025002", 0x6A82, None),
            ([], "00A40400" + "09" + AID.hex(), 0x9000, 0x5000),
            ([], "00A40400" + "05" + AID[:5].hex(), 0x9000, 0x5000),  # right-truncated name
            ([], "00A4040005A000000999", 0x6A82, None),              # unknown application
            ([], "00A40500023F00", 0x6A86, None),
            ([], "00A40010023F00", 0x6A86, None),
        ]
        for before, cmd, sw, fid in rows:
            with self.subTest(cmd=cmd, before=before):
                self.card.reset()
                for cmd_before in before:
                    run(self.card, cmd_before)
                self.assertEqual(run(self.card, cmd)[1], sw)
                if fid is not None:
                    current = self.card.current_ef or self.card.current_df
                    self.assertEqual(current.fid, fid)

    def test_select_answers_fci_fcp_or_nothing(self):
        data, sw = run(self.card, "00A4000C023F00")
        self.assertEqual((data, sw), (b"", 0x9000))
        data, sw = run(self.card, "00A40000022F02")
        self.assertEqual(data, bytes.fromhex("6F0E 8002 0008 820101 83022F02 8A0105".replace(" ", "")))
        data, _ = run(self.card, "00A40004022F02")
        self.assertEqual(data[0], 0x62)
        data, _ = run(self.card, "00A4040409" + AID.hex() + "00")
        self.assertEqual(data[0], 0x62)
        self.assertIn(b"\x84\x09" + AID, data)
        data, _ = run(self.card, "00A40000025001")
        self.assertIn(bytes.fromhex("8002012C"), data)             # size of the 300-byte EF

    def test_read_binary_offsets_and_end(self):
        run(self.card, "00A4080C0450005001")
        pub = demo_card.PUBLIC
        rows = [
            ("00B0000010", pub[:16], 0x9000),
            ("00B0010010", pub[256:272], 0x9000),
            ("00B0000000", pub[:256], 0x9000),             # Le 00: up to 256
            ("00B0012000", pub[288:], 0x9000),             # Le 00 past the end: what is there
            ("00B0012010", pub[288:], 0x6282),             # Le 16, 12 left: end of file
            ("00B0012B01", pub[299:], 0x9000),             # last byte
            ("00B0012C01", b"", 0x6B00),                   # at the end
            ("00B0020001", b"", 0x6B00),                   # past it
            ("00B00000000000", pub, 0x9000),                # extended Le: the whole file
        ]
        for cmd, data, sw in rows:
            with self.subTest(cmd=cmd):
                self.assertEqual(run(self.card, cmd), (data, sw))

    def test_read_binary_by_sfi_and_without_current_ef(self):
        self.assertEqual(run(self.card, "00B0000001")[1], 0x6986)
        data, sw = run(self.card, "00B09E0000")
        self.assertEqual(sw, 0x9000)
        self.assertEqual(data[:2], b"\x61\x11")
        self.assertEqual(self.card.current_ef.fid, 0x2F00)
        self.assertEqual(run(self.card, "00B0000002")[0], b"\x61\x11")  # SFI selected it
        self.assertEqual(run(self.card, "00B09D0000")[1], 0x6A82)

    def test_update_binary(self):
        run(self.card, "00A4080C043F002F02")
        self.assertEqual(run(self.card, "00D6000002AABB")[1], 0x6985)   # never
        run(self.card, "00A4080C0450005002")
        self.assertEqual(run(self.card, "00D6000002AABB")[1], 0x6982)   # PIN first
        run(self.card, apdu(0, 0x20, 0, 0x81, demo_card.PIN))
        rows = [
            ("00D6001E02AABB", 0x9000),
            ("00D6001F02AABB", 0x6A84),     # runs over the end
            ("00D6002001AA", 0x6B00),       # starts past it
            ("00D60000", 0x6700),           # no data
        ]
        for cmd, sw in rows:
            with self.subTest(cmd=cmd):
                self.assertEqual(run(self.card, cmd)[1], sw)
        data, _ = run(self.card, "00B0000000")
        self.assertEqual(len(data), 32)
        self.assertEqual(data[:7] + data[30:], b"private\xAA\xBB")

    def test_long_answers_come_through_get_response(self):
        card = Card(mf=DF(0x3F00, children=[EF(0x0001, b"x")]),
                    data_objects={0x0102: bytes(range(256)) * 2 + b"end"})
        data, sw = run(card, "00CA010200")
        self.assertEqual((len(data), sw), (256, 0x6100))
        data2, sw = run(card, "00C0000000")
        self.assertEqual((data2, sw), (bytes(range(256)), 0x6103))
        data3, sw = run(card, "00C0000003")
        self.assertEqual((data3, sw), (b"end", 0x9000))
        self.assertEqual(run(card, "00C0000000")[1], 0x6985)            # nothing left
        data, sw = run(card, "00CA0102000000")
        self.assertEqual((len(data), sw), (515, 0x9000))                # extended Le: all
        run(card, "00CA010210")
        self.assertEqual(run(card, "00A4000C023F00")[1], 0x9000)       # another command drops it
        self.assertEqual(run(card, "00C0000000")[1], 0x6985)

    def test_t0_card_answers_case4_with_61xx(self):
        card = demo_card.make_t0_card()
        data, sw = run(card, "00A40000022F02")
        self.assertEqual((data, sw), (b"", 0x6110))
        data, sw = run(card, "00C0000010")
        self.assertEqual((data[:2], len(data), sw), (b"\x6F\x0E", 16, 0x9000))
        self.assertEqual(run(card, "00A4000C022F02"), (b"", 0x9000))     # nothing to return
        self.assertEqual(run(card, "00B0000008"), (demo_card.SERIAL, 0x9000))  # case 2 direct


class Pins(unittest.TestCase):
    def setUp(self):
        self.card = demo_card.make_card()
        select_app(self.card)

    def verify(self, value=None, ref=0x81):
        return run(self.card, apdu(0, 0x20, 0, ref, value or b""))[1]

    def test_verify_counter_and_block(self):
        self.assertEqual(self.verify(), 0x63C3)
        self.assertEqual(self.verify(b"000000"), 0x63C2)
        self.assertEqual(self.verify(b"000000"), 0x63C1)
        self.assertEqual(self.verify(demo_card.PIN), 0x9000)          # right one resets
        self.assertEqual(self.verify(), 0x9000)
        self.assertEqual(self.verify(b"1"), 0x63C2)                   # wrong one unverifies
        self.assertEqual(self.verify(), 0x63C2)
        self.assertEqual(self.verify(b"000000"), 0x63C1)
        self.assertEqual(self.verify(b"000000"), 0x63C0)
        self.assertEqual(self.verify(demo_card.PIN), 0x6983)          # blocked stays blocked
        self.assertEqual(self.verify(), 0x6983)

    def test_verification_lost_on_reset_and_by_p1_ff(self):
        self.verify(demo_card.PIN)
        self.assertEqual(run(self.card, "00200081")[1], 0x9000)
        self.assertEqual(run(self.card, "00 20 FF 81".replace(" ", ""))[1], 0x9000)
        self.assertEqual(self.verify(), 0x63C3)
        self.verify(demo_card.PIN)
        self.card.reset()
        select_app(self.card)
        self.assertEqual(self.verify(), 0x63C3)

    def test_pin_scope_and_unknown_reference(self):
        run(self.card, "00A4000C023F00")
        self.assertEqual(self.verify(), 0x6A88)                       # local to DF 5000
        select_app(self.card)
        self.assertEqual(self.verify(ref=0x99), 0x6A88)
        self.assertEqual(run(self.card, "00200281")[1], 0x6A86)

    def test_change_reference_data(self):
        new = b"654321"
        self.assertEqual(run(self.card, apdu(0, 0x24, 1, 0x81, new))[1], 0x6982)
        self.assertEqual(run(self.card, apdu(0, 0x24, 0, 0x81, b"999999" + new))[1], 0x63C2)
        self.assertEqual(run(self.card, apdu(0, 0x24, 0, 0x81, demo_card.PIN))[1], 0x6700)
        self.assertEqual(run(self.card, apdu(0, 0x24, 0, 0x81, demo_card.PIN + new))[1], 0x9000)
        self.assertEqual(self.verify(demo_card.PIN), 0x63C2)
        self.assertEqual(self.verify(new), 0x9000)
        self.assertEqual(run(self.card, apdu(0, 0x24, 1, 0x81, b"1111"))[1], 0x9000)
        self.assertEqual(self.verify(b"1111"), 0x9000)

    def test_reset_retry_counter(self):
        for _ in range(3):
            self.verify(b"000000")
        self.assertEqual(self.verify(), 0x6983)
        rows = [
            (apdu(0, 0x2C, 3, 0x81), 0x6982),                         # PUK not verified
            (apdu(0, 0x2C, 0, 0x81, b"00000000" + b"1111"), 0x63C4),   # wrong PUK costs a try
            (apdu(0, 0x2C, 1, 0x81, demo_card.PUK), 0x9000),          # counter back
        ]
        for cmd, sw in rows:
            self.assertEqual(run(self.card, cmd)[1], sw)
        self.assertEqual(self.verify(), 0x63C3)
        self.assertEqual(run(self.card, apdu(0, 0x2C, 0, 0x81, demo_card.PUK + b"2222"))[1], 0x9000)
        self.assertEqual(self.verify(b"2222"), 0x9000)
        run(self.card, apdu(0, 0x20, 0, 0x82, demo_card.PUK))
        self.assertEqual(run(self.card, apdu(0, 0x2C, 2, 0x81, b"3333"))[1], 0x9000)
        self.assertEqual(self.verify(b"3333"), 0x9000)
        self.assertEqual(run(self.card, apdu(0, 0x2C, 0, 0x82, b"x"))[1], 0x6985)  # PUK has none

    def test_blocked_puk(self):
        for i in range(5):
            run(self.card, apdu(0, 0x2C, 1, 0x81, b"00000000"))
        self.assertEqual(run(self.card, apdu(0, 0x2C, 1, 0x81, demo_card.PUK))[1], 0x6983)

    def test_pin_guards_file(self):
        run(self.card, "00A4020C025002")
        self.assertEqual(run(self.card, "00B0000000")[1], 0x6982)
        self.verify(demo_card.PIN)
        self.assertEqual(run(self.card, "00B0000007"), (b"private", 0x9000))


class XorSm(SecureMessaging):
    """A toy protection for the hook's test: data XOR 0x55, answers marked with a 99 tag."""

    def unwrap(self, card, cmd):
        if cmd.data[:1] != b"\x87":
            raise CardError(0x6988)
        return Apdu(cmd.cla & 0xF3, cmd.ins, cmd.p1, cmd.p2, bytes(b ^ 0x55 for b in cmd.data[1:]),
                    ne=cmd.ne)

    def wrap(self, card, cmd, plain, response):
        return Response(b"\x99" + bytes(b ^ 0x55 for b in response.data), response.sw)


class Hooks(unittest.TestCase):
    def test_secure_messaging_hook(self):
        card = demo_card.DemoCard(sm=XorSm())
        body = b"\x87" + bytes(b ^ 0x55 for b in AID)
        data, sw = run(card, apdu(0x0C, 0xA4, 4, 0, body, le=0))
        self.assertEqual(sw, 0x9000)
        self.assertEqual(data[0], 0x99)
        self.assertEqual(bytes(b ^ 0x55 for b in data[1:])[:2], b"\x6F\x15")
        entry = card.log[-1]
        self.assertEqual(entry.header, "0CA40400")
        self.assertTrue(entry.plain.secure)
        self.assertEqual(entry.plain.data, AID)
        self.assertEqual(run(card, apdu(0x0C, 0xA4, 4, 0, AID))[1], 0x6988)   # refused by SM
        self.assertEqual(run(card, "00A4000C023F00")[1], 0x9000)              # plain still plain

    def test_sm_class_without_sm_is_refused(self):
        self.assertEqual(run(demo_card.make_card(), "0CA4000C023F00")[1], 0x6882)

    def test_extra_handlers_and_failures(self):
        calls = []

        def internal_auth(card, a):
            calls.append(a.data)
            return a.data[::-1]

        def broken(card, a):
            raise KeyError("bug")

        card = demo_card.DemoCard(handlers={0x88: internal_auth, (0x80, 0x10): broken})
        self.assertEqual(run(card, "0088000003010203"), (b"\x03\x02\x01", 0x9000))
        self.assertEqual(calls, [b"\x01\x02\x03"])
        self.assertEqual(run(card, "8010000000")[1], 0x6F00)
        self.assertEqual(len(card.errors), 1)
        self.assertEqual(run(card, "0010000000")[1], 0x6D00)                 # CLA matters
        self.assertEqual(run(card, "FFA4000000")[1], 0x6E00)

    def test_subclass_handler_table_and_log(self):
        class Family(demo_card.DemoCard):
            handlers = {0xB0: "read_anything"}

            def read_anything(self, a):
                return b"family"

        card = Family()
        self.assertEqual(run(card, "00B0000000"), (b"family", 0x9000))
        self.assertEqual(run(card, "00CA010100"), (b"DEMO", 0x9000))          # base ones stay
        run(card, "0084000008")
        self.assertEqual(len(card.challenge), 8)
        self.assertEqual(card.count(), 3)
        self.assertEqual(card.count(0xCA), 1)
        self.assertEqual([e.header for e in card.commands()], ["00B00000", "00CA0101", "00840000"])
        card.clear_log()
        self.assertEqual(card.count(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
