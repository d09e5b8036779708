"""CNS simulator on its own: file answers a peer relies on, the secure-messaging
shapes and refusals, the 6310 continuation."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import cns_card  # noqa: E402
import sm_reference as smr  # noqa: E402

K_ENC, K_MAC = cns_card.TEST_KENC, cns_card.TEST_KMAC
H = bytes.fromhex("A1A2A3A4A5A6A7A8")


def protect(cmd_header, data, challenge, le=None, bad_mac=False):
    """Host side of a short protected command, written here from the format."""
    pcla = smr.protected_cla(cmd_header[0])
    value = b"\x01" + smr.tdes_cbc_encrypt(K_ENC, smr.pad2(data))
    do87 = b"\x87" + bytes([len(value)]) + value
    mac = smr.retail_mac(K_MAC, smr.pad1(challenge + bytes([pcla]) + cmd_header[1:4] + b"\0" * 4 + do87))
    if bad_mac:
        mac = bytes(8)
    body = do87 + b"\x8E\x08" + mac
    return bytes([pcla]) + cmd_header[1:4] + bytes([len(body)]) + body + bytes([0 if le is None else le + 21])


class CnsCardTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.card = cns_card.make_card()

    def setUp(self):
        self.card.power_on()

    def tx(self, hexstr):
        return self.card.process_apdu(bytes.fromhex(hexstr) if isinstance(hexstr, str) else hexstr)

    def open_sm(self):
        challenge = self.tx("0084000008")[:-2]
        self.assertEqual(self.tx("8086000008" + H.hex())[-2:], b"\x90\x00")
        return challenge

    def test_peer_file_rules(self):
        cases = [
            ("00A4040007A0000000308000", "6A82"),      # unknown application
            ("00A40800041100119900", "6A82"),          # absent file
            ("00A408000410001003", "9000"),            # P1 08, P2 00 without Le
        ]
        for apdu, sw in cases:
            self.assertEqual(self.tx(apdu)[-2:].hex().upper(), sw, apdu)
        fci = self.tx("00A40800041100110100")
        self.assertEqual(fci[0], 0x62)
        self.assertEqual(fci[2:4], b"\x80\x02")
        size = int.from_bytes(fci[4:6], "big")
        self.tx("00A40800041100110100")
        self.assertEqual(self.tx("00B0%04X10" % size).hex().upper(), "6282")

    def test_protected_verify_and_refusals(self):
        c = self.open_sm()
        pin = cns_card.pad_pin(cns_card.DS_PIN)
        resp = self.tx(protect(bytes.fromhex("0020009A"), pin, c)[:-1])
        do99 = b"\x99\x02\x90\x00"
        mac = smr.retail_mac(K_MAC, smr._mac_input(H, bytes.fromhex("0C20009A"), do99))
        self.assertEqual(resp, do99 + b"\x8E\x08" + mac + b"\x90\x00")
        self.assertEqual(self.tx(protect(bytes.fromhex("0020009A"), pin, c, bad_mac=True)[:-1]), b"\x69\x88")
        self.card.power_on()
        self.assertEqual(self.tx(protect(bytes.fromhex("0020009A"), pin, c)[:-1]), b"\x69\x85")

    def test_short_answer_and_chained_answer(self):
        self.tx("00200010" + "08" + cns_card.pad_pin(cns_card.PIN).hex())
        self.tx("00A40800041000100300")
        c = self.open_sm()
        resp = self.tx(protect(bytes.fromhex("00B00000"), b"", c, le=16))
        self.assertEqual(resp, smr.wrap_response(cns_card.SERIAL, b"\x90\x00", H, bytes.fromhex("0CB00000"),
                                                 K_ENC, K_MAC, do99=False))
        # a 2048-bit signature does not fit one short answer: 6310, then the rest
        self.tx(protect(bytes.fromhex("0020009A"), cns_card.pad_pin(cns_card.DS_PIN), c)[:-1])
        self.assertEqual(self.tx("0022F1B603830110")[-2:], b"\x90\x00")
        first = self.tx(protect(bytes.fromhex("002A9E9A"), b"\x01" * 51, c, le=0))
        self.assertEqual(first[-2:], b"\x63\x10")
        rest = self.tx("0C2A9E9A00")
        self.assertEqual(rest[-2:], b"\x90\x00")
        whole = first[:-2] + rest[:-2]
        value_len = 1 + 264
        self.assertEqual(whole[:2], bytes([0x87, value_len & 0xFF]))
        objs = whole[:2 + value_len]
        x = H + bytes.fromhex("0C2A9E9A") + bytes(4) + objs
        x += bytes(8 - len(x) % 8)
        self.assertEqual(whole[2 + value_len:], b"\x8E\x08" + smr.retail_mac(K_MAC, x))


if __name__ == "__main__":
    unittest.main()
