"""Gemalto simulator on its own: its cryptography against the published worked example
of ICAO Doc 9303 Part 11 (basic access control: triple-DES CBC, the retail MAC and the
SHA-1 key derivation, the same primitives as this channel), the send sequence counter,
and the card side of device authentication and secure messaging, written here from the
format, including the answers the card refuses."""
import hashlib
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import gemalto_card as g  # noqa: E402
from sm_reference import _cbc  # noqa: E402

# ICAO Doc 9303 Part 11, Appendix D (BAC worked example)
K_SEED = bytes.fromhex("239AB9CB282DAF66231DC5A4DF6BFBAE")
K_ENC = bytes.fromhex("AB94FDECF2674FDFB9B391F85D7F76F2")
K_MAC = bytes.fromhex("7962D9ECE03D1ACD4C76089DCE131543")
S = bytes.fromhex("781723860C06C2264608F919887022120B795240CB7049B01C19B33E32804F0B")
E_IFD = bytes.fromhex("72C29C2371CC9BDB65B779B8E8D37B29ECC154AA56A8799FAE2F498F76ED92F2")
M_IFD = bytes.fromhex("5F1448EEA8AD90A7")


def no_parity(key):
    return bytes(b & 0xFE for b in key)


def ok(resp):
    return resp[-2:] == b"\x90\x00"


class Host:
    """The host side of the channel, from the format (not from the driver)."""

    def __init__(self, card, key_number=1):
        self.card = card
        assert ok(card.process_apdu(bytes.fromhex("00A404000D" + g.P15_AID)))
        card.process_apdu(bytes.fromhex("00A40000020001"))
        self.csn = card.process_apdu(bytes.fromhex("00B0000008"))[:8]
        cplc = card.process_apdu(bytes.fromhex("00CA9F7F2D"))[:-2]
        self.icc_sn = cplc[13:21]
        assert ok(card.process_apdu(bytes.fromhex("002241A4068301%02X950180" % key_number)))
        self.crnd = card.process_apdu(bytes.fromhex("8084000008"))[:8]
        self.kenc, self.kmac = g.diversify(card.master[key_number], self.csn)

    def authenticate(self, bad_mac=False):
        trnd, kifd = os.urandom(8), os.urandom(32)
        s1 = _cbc(self.kenc, trnd + b"00000001" + self.crnd + self.icc_sn + kifd, True)
        mac = g.mac_of(self.kmac, b"\0" * 8 + s1)
        if bad_mac:
            mac = bytes(8)
        resp = self.card.process_apdu(bytes.fromhex("8082000048") + s1 + mac)
        if not ok(resp):
            return resp
        r, rmac = resp[:64], resp[64:72]
        assert g.mac_of(self.kmac, b"\0" * 8 + r) == rmac
        plain = _cbc(self.kenc, r, False)
        assert plain[:32] == self.crnd + self.icc_sn + trnd + b"00000001"
        k = bytes(a ^ b for a, b in zip(plain[32:], kifd))
        self.senc, self.smac = g.session_keys(k)
        self.ssc = self.crnd[4:] + trnd[4:]
        return resp

    def protected(self, apdu, tamper=False):
        header = bytes(((apdu[0] & 0xF0) | 0x0C,)) + apdu[1:4]
        self.ssc = g.ssc_next(self.ssc)
        if len(apdu) == 5 and apdu[4]:
            do = b"\x97\x01" + apdu[4:5]
        else:
            c = b"\x01" + _cbc(self.senc, g.pad2(apdu[5:]), True)
            do = b"\x87" + g.ber_len(len(c)) + c
        mac = g.mac_of(self.smac, self.ssc + header + b"\x80\0\0\0" + do)
        if tamper:
            mac = bytes(8)
        body = do + b"\x8E\x08" + mac
        resp = self.card.process_apdu(header + bytes((len(body),)) + body)
        if len(resp) == 2:
            return None, resp
        objs = g.parse_tlvs(resp[:-2])
        self.ssc = g.ssc_next(self.ssc)
        macin = b"".join(bytes((t,)) + g.ber_len(len(v)) + v for t, v in objs[:-1])
        assert g.mac_of(self.smac, self.ssc + macin) == objs[-1][1], "answer MAC"
        data, sw = b"", None
        for t, v in objs[:-1]:
            if t == 0x87:
                p = _cbc(self.senc, v[1:], False)
                data = p[:p.rfind(b"\x80")]
            elif t == 0x99:
                sw = v
        return data, sw


class Vectors(unittest.TestCase):
    def test_published_bac_example(self):
        self.assertEqual(E_IFD, _cbc(g.k3(K_ENC), S, True))
        self.assertEqual(M_IFD, g.mac_of(g.k3(K_MAC), E_IFD))
        enc, mac = g.session_keys(K_SEED)
        self.assertEqual(no_parity(K_ENC), no_parity(enc[:16]))
        self.assertEqual(no_parity(K_MAC), no_parity(mac[:16]))
        self.assertEqual(enc[16:], enc[:8])

    def test_counter_wraps_in_its_last_three_bytes(self):
        self.assertEqual(bytes(8), g.ssc_next(bytes.fromhex("0000000000FFFFFF")))
        self.assertEqual(bytes.fromhex("AABBCCDDEE000001"), g.ssc_next(bytes.fromhex("AABBCCDDEE000000")))

    def test_diversified_keys_differ_by_card(self):
        a = g.diversify(g.TEST_MASTER_KEY, g.CSN)
        b = g.diversify(g.TEST_MASTER_KEY, bytes(8))
        self.assertNotEqual(a, b)
        self.assertEqual(a[0][:8], _cbc(g.TEST_MASTER_KEY + g.TEST_MASTER_KEY[:8], g.CSN, True))


class CardSide(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.card = g.make_card()

    def test_authentication_and_protected_commands(self):
        host = Host(self.card)
        host.authenticate()
        data, sw = host.protected(bytes.fromhex("00A4000002") + b"\x50\x03")
        self.assertEqual(b"\x90\x00", sw)
        data, sw = host.protected(bytes.fromhex("00B0000007"))
        self.assertEqual((7, b"\x90\x00"), (len(data), sw))
        self.assertEqual(bytes(self.card.file(0x5003).data[:7]), data)
        # an empty cryptogram block is a command without data (PSO CDS, PIN status)
        data, sw = host.protected(bytes.fromhex("0020008100"))
        self.assertEqual(0x63, sw[0])
        data, sw = host.protected(bytes.fromhex("0020008110") + g.PIN.ljust(16, b"\0"))
        self.assertEqual(b"\x90\x00", sw)

    def test_refusals(self):
        host = Host(self.card)
        self.assertEqual(b"\x63\x00", host.authenticate(bad_mac=True))
        host = Host(self.card)
        host.authenticate()
        _, sw = host.protected(bytes.fromhex("00B0000008"), tamper=True)
        self.assertEqual(b"\x69\x88", sw)
        # the channel is closed after a bad command MAC
        _, sw = host.protected(bytes.fromhex("00B0000008"))
        self.assertEqual(b"\x69\x85", sw)
        # a plain write is refused
        self.card.process_apdu(bytes.fromhex("00A4000002") + b"\x50\x03")
        self.assertEqual(b"\x69\x82", self.card.process_apdu(bytes.fromhex("00D6000001") + b"\x30"))
        # a master key the card does not hold
        self.assertEqual(b"\x6A\x88", self.card.process_apdu(bytes.fromhex("002241A406830109950180")))

    def test_signature_padding(self):
        host = Host(self.card)
        host.authenticate()
        host.protected(bytes.fromhex("0020008110") + g.PIN.ljust(16, b"\0"))
        digest = hashlib.sha256(b"abc").digest()
        for alg, data in ((0x42, digest), (0x02, g.SHA256_PREFIX + digest)):
            host.protected(bytes.fromhex("0022730100"))
            host.protected(bytes.fromhex("002241B6068001%02X840103" % alg))
            body = b"\x90" + bytes((len(data),)) + data
            host.protected(bytes.fromhex("002A90A0") + bytes((len(body),)) + body)
            sig, sw = host.protected(bytes.fromhex("002A9E9A00"))
            self.assertEqual(b"\x90\x00", sw)
            key = self.card.keys[3]
            block = pow(int.from_bytes(sig, "big"), key.e, key.n).to_bytes(128, "big")
            self.assertEqual(b"\0\1" + b"\xff" * (128 - 3 - len(g.SHA256_PREFIX + digest)) + b"\0"
                             + g.SHA256_PREFIX + digest, block)


if __name__ == "__main__":
    unittest.main()
