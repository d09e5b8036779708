"""The host's sm.sm_encode / sm.sm_decode against the card-side reference.

Usage: sm_reference_test.py PATH_TO_SM_ORACLE [unittest options]
"""

import os
import random
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sm_reference as ref  # noqa: E402

ORACLE = None


class Host:
    """The library's functions, through the oracle program."""

    def __init__(self, path):
        self.p = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def close(self):
        self.p.stdin.close()
        self.p.wait(timeout=30)

    def _ask(self, *words):
        self.p.stdin.write(" ".join(words) + "\n")
        self.p.stdin.flush()
        line = self.p.stdout.readline().rstrip("\n")
        if not line:
            raise RuntimeError("oracle ended")
        return line

    @staticmethod
    def _hex(b):
        return b.hex() or "-"

    @staticmethod
    def _bytes(h):
        return b"" if h == "-" else bytes.fromhex(h)

    def encode(self, apdu, ssc, kenc, kmac):
        r = self._ask("E", *(self._hex(x) for x in (apdu, ssc, kenc, kmac)))
        if r.startswith("ERR "):
            raise ValueError(r[4:])
        return self._bytes(r.split()[1])

    def decode(self, resp, cmd, ssc, kenc, kmac):
        r = self._ask("D", *(self._hex(x) for x in (resp, cmd, ssc, kenc, kmac)))
        if r.startswith("ERR "):
            raise ValueError(r[4:])
        _, data, decoded, mac = r.split()
        return self._bytes(data), decoded == "1", mac == "1"


class SecureMessaging(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.host = Host(ORACLE)
        cls.rng = random.Random(0x5A17)

    @classmethod
    def tearDownClass(cls):
        cls.host.close()

    def keys(self):
        r = self.rng
        return r.randbytes(8), r.randbytes(24), r.randbytes(24)

    def check_command(self, apdu, data, le):
        ssc, kenc, kmac = self.keys()
        protected = self.host.encode(apdu, ssc, kenc, kmac)
        cmd = ref.unwrap_command(protected, ssc, kenc, kmac)
        self.assertEqual(cmd.header, bytes([ref.protected_cla(apdu[0])]) + apdu[1:4])
        self.assertEqual(cmd.data, data)
        want_le = 0 if le == 0 else le if le <= 233 else 256
        self.assertEqual(cmd.le, want_le)
        self.assertEqual(len(protected), len(ref.pad2(data)) + 19)
        # Another counter must not pass the card's MAC check.
        with self.assertRaisesRegex(ref.SmError, "MAC"):
            ref.unwrap_command(protected, bytes(8) if ssc != bytes(8) else b"\1" * 8, kenc, kmac)

    def test_commands_cases_1_to_4(self):
        r = self.rng
        for le in range(256):  # case 1 (P3 00) and case 2
            with self.subTest(case=2, le=le):
                self.check_command(bytes([r.randrange(256), 0xB0, 0, 0, le]), b"", le)
        for lc in range(240):  # cases 3 and 4, Lc 0 to 239
            data = r.randbytes(lc)
            head = bytes([0x80 | r.randrange(4), 0xD6, r.randrange(256), r.randrange(256), lc])
            with self.subTest(case=3, lc=lc):
                if lc:
                    self.check_command(head + data, data, 0)
            le = r.randrange(256)
            with self.subTest(case=4, lc=lc, le=le):
                self.check_command(head + data + bytes([le]), data, le)

    def test_commands_refused(self):
        ssc, kenc, kmac = self.keys()
        for apdu, msg in [
            (bytes.fromhex("00a40400"), "invalid length in a parameter"),
            (bytes.fromhex("00a404"), "APDU len must be >= 4, got 3"),
            (bytes.fromhex("00d60000f0") + bytes(240), "invalid APDU specified"),
            (bytes.fromhex("00d6000010") + bytes(15), "invalid APDU specified"),
        ]:
            with self.subTest(apdu=apdu[:6].hex()):
                with self.assertRaisesRegex(ValueError, msg):
                    self.host.encode(apdu, ssc, kenc, kmac)

    def decode(self, resp, cmd, ssc, kenc, kmac):
        return self.host.decode(resp, cmd, ssc, kenc, kmac)

    def test_responses(self):
        r = self.rng
        for n in [0, 1, 7, 8, 15, 16, 100, 126, 127, 128, 239, 240, 246, 247, 253, 254, 255, 300, 1000]:
            data = r.randbytes(n)
            cmd = bytes([0x00, 0xB0, r.randrange(256), r.randrange(256), 0x00])
            ssc, kenc, kmac = self.keys()
            sw = b"\x90\x00"
            for opts in [dict(), dict(plain=True), dict(do99=False), dict(form="ber"), dict(plain=True, form="ber")]:
                with self.subTest(n=n, **opts):
                    resp = ref.wrap_response(data, sw, ssc, cmd, kenc, kmac, **opts)
                    want = data
                    if n == 128 and opts == dict(plain=True, form="ber"):
                        # 81 81 80 + 128 bytes is also this family's one-byte length
                        # 0x81 over 80 + 128 bytes; the family's reading wins. (DO87
                        # values are 8k + 1 bytes long, so they are never ambiguous.)
                        want = b"\x80" + data
                    self.assertEqual(self.decode(resp, cmd, ssc, kenc, kmac), (want, True, True))
            with self.subTest(n=n, what="no DO8E"):
                resp = ref.wrap_response(data, sw, ssc, cmd, kenc, kmac, mac=False)
                self.assertEqual(self.decode(resp, cmd, ssc, kenc, kmac), (data, True, False))
            with self.subTest(n=n, what="bad MAC"):
                resp = bytearray(ref.wrap_response(data, sw, ssc, cmd, kenc, kmac))
                resp[-3] ^= 0x01
                self.assertEqual(self.decode(bytes(resp), cmd, ssc, kenc, kmac), (data, True, False))
            with self.subTest(n=n, what="other counter"):
                resp = ref.wrap_response(data, sw, ssc, cmd, kenc, kmac)
                other = bytes(8) if ssc != bytes(8) else b"\1" * 8
                self.assertEqual(self.decode(resp, cmd, other, kenc, kmac), (data, True, False))

    def test_escape_length(self):
        # 247 data bytes: a 248-byte cryptogram, value 249 = F9 (one byte);
        # 253: 256 + 1 = 0101 behind FF; a value of exactly 255 also takes FF.
        ssc, kenc, kmac = self.keys()
        cmd = bytes.fromhex("0cb00000")
        resp = ref.wrap_response(bytes(253), b"\x90\x00", ssc, cmd, kenc, kmac)
        self.assertEqual(resp[:4].hex(), "87ff0101")
        self.assertEqual(self.decode(resp, cmd, ssc, kenc, kmac), (bytes(253), True, True))
        resp = ref.wrap_response(bytes(255), b"\x90\x00", ssc, cmd, kenc, kmac, plain=True)
        self.assertEqual(resp[:4].hex(), "81ff00ff")
        self.assertEqual(self.decode(resp, cmd, ssc, kenc, kmac), (bytes(255), True, True))

    def test_bad_responses_come_back_unchanged(self):
        ssc, kenc, kmac = self.keys()
        cmd = bytes.fromhex("00b0000000")
        good = ref.wrap_response(b"some data", b"\x90\x00", ssc, cmd, kenc, kmac)
        cases = {
            "status only": b"\x6a\x82",
            "truncated TLV": good[:-4] + good[-2:],  # the MAC object loses two bytes
            "truncated payload": good[:5] + good[-2:],
            "no payload": b"\x99\x02\x90\x00" + good[-12:],
            "cut escape": b"\x87\xff\x00\x90\x00",
        }
        for what, resp in cases.items():
            with self.subTest(what=what):
                self.assertEqual(self.decode(resp, cmd, ssc, kenc, kmac), (resp, False, False))

    def test_reference_primitives(self):
        # ISO 9797-1 padding and the strict card-side removal.
        self.assertEqual(ref.pad2(b""), b"\x80" + bytes(7))
        self.assertEqual(ref.unpad2(b"ab\x80" + bytes(5)), b"ab")
        for bad in [b"ab\x80\x01" + bytes(4), bytes(8), bytes(7) + b"\x80" + bytes(8)]:
            with self.assertRaises(ref.SmError):
                ref.unpad2(bad)
        self.assertEqual(ref.encode_length(254), b"\xfe")
        self.assertEqual(ref.encode_length(255), b"\xff\x00\xff")
        self.assertEqual(ref.encode_length(200, "ber"), b"\x81\xc8")
        self.assertEqual(ref.encode_length(300, "ber"), b"\x82\x01\x2c")


if __name__ == "__main__":
    ORACLE = sys.argv.pop(1)
    unittest.main()
