"""PIV simulator on its own: its CMAC against RFC 4493, its key derivations against the
SP 800-108 counter-mode KDF of python3-cryptography, the SCP03 channel driven by a host
written here from GlobalPlatform SCP03 (a tampered MAC refused and the channel closed),
and the card edge a PIV peer relies on (chained reads and writes, management key,
PIN always for 9C)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402
from cryptography.hazmat.primitives.kdf.kbkdf import KBKDFCMAC, CounterLocation, Mode  # noqa: E402

import piv_card  # noqa: E402
from simcore import split_sw  # noqa: E402

KEYS = dict(piv_card.TEST_SETTINGS)
SELECT = bytes.fromhex("00A404000BA00000030800001000010000")


def kbkdf_static(key, n, context):
    """SP 800-108 counter mode, counter before the fixed data label || 00 || context || L."""
    return KBKDFCMAC(algorithms.AES, Mode.CounterMode, 32, 1, 2, CounterLocation.BeforeFixed,
                     bytes((0, 0, 0, n)), context, None).derive(key)


def kbkdf_scp03(key, constant, context, bits):
    """SCP03 derivation: 11 zeros || constant || 00 || L || i || context."""
    fixed = b"\x00" * 11 + bytes((constant, 0)) + bits.to_bytes(2, "big") + context
    return KBKDFCMAC(algorithms.AES, Mode.CounterMode, bits // 8, 1, None, CounterLocation.MiddleFixed,
                     None, None, fixed, break_location=15).derive(key)


def send(card, apdu):
    data, sw = split_sw(card.process_apdu(apdu))
    while sw >> 8 == 0x61:
        more, sw = split_sw(card.process_apdu(bytes((0, 0xC0, 0, 0, sw & 0xFF))))
        data += more
    return data, sw


class Host:
    """The host side of an SCP03 C-MAC channel."""

    def __init__(self, card, admin_key):
        self.card = card
        send(card, SELECT)
        host_challenge = os.urandom(8)
        data, sw = send(card, b"\x80\x50\x00\x00\x08" + host_challenge + b"\x00")
        assert sw == 0x9000, hex(sw)
        div, card_challenge, card_cryptogram = data[:10], data[13:21], data[21:29]
        ctx = host_challenge + card_challenge
        key_mac = kbkdf_static(admin_key, 2, div[:8])
        self.dek = kbkdf_static(admin_key, 3, div[:8])
        self.s_mac = kbkdf_scp03(key_mac, 0x06, ctx, 256)
        self.cryptogram_ok = kbkdf_scp03(self.s_mac, 0x00, ctx, 64) == card_cryptogram
        self.chaining = b"\x00" * 16
        self.last = self.wrap(b"\x80\x82\x01\x00", kbkdf_scp03(self.s_mac, 0x01, ctx, 64))
        self.auth_sw = send(card, self.last)[1]

    def wrap(self, header, data, le=None, tamper=False):
        header = bytes((header[0] | 0x04,)) + header[1:]
        body = header + bytes((len(data) + 8,)) + data
        mac = piv_card.aes_cmac(self.s_mac, self.chaining + body)
        self.chaining = mac
        tag = bytes((mac[0] ^ 1,)) + mac[1:8] if tamper else mac[:8]
        return body + tag + (b"" if le is None else bytes((le,)))

    def send(self, header, data=b"", le=None, tamper=False):
        return send(self.card, self.wrap(header, data, le, tamper))

    def pin(self, value):
        e = Cipher(algorithms.AES(self.dek), modes.CBC(b"\x00" * 16)).encryptor()
        return e.update(piv_card.pad_pin(value) + b"\x80" + b"\x00" * 7) + e.finalize()


class Crypto(unittest.TestCase):
    def test_cmac_rfc4493(self):
        k = bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c")
        m = bytes.fromhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
                          "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710")
        for n, mac in ((0, "bb1d6929e95937287fa37d129b756746"), (16, "070a16b46b4d4144f79bdd9dd04a287c"),
                       (40, "dfa66747de9ae63030ca32611497c827"), (64, "51f0bebf7e3b9d92fc49741779363cfe")):
            self.assertEqual(mac, piv_card.aes_cmac(k, m[:n]).hex(), n)

    def test_derivations_match_sp800_108(self):
        key, ctx = bytes(range(32)), bytes.fromhex("0102030405060708")
        for n in (1, 2, 3, 4):
            self.assertEqual(kbkdf_static(key, n, ctx), piv_card.static_kdf(key, n, ctx), n)
        ctx16 = bytes(range(16, 32))
        for constant, bits in ((0x04, 256), (0x06, 256), (0x00, 64), (0x01, 64)):
            self.assertEqual(kbkdf_scp03(key, constant, ctx16, bits), piv_card.scp03_derive(key, constant, ctx16, bits))


class MakerChannel(unittest.TestCase):
    def setUp(self):
        self.card = piv_card.PivCard(maker=True, keys=KEYS)
        self.card.power_on()

    def test_plain_commands_are_refused(self):
        send(self.card, SELECT)
        self.assertEqual(0x6982, send(self.card, bytes.fromhex("0020008000"))[1])
        self.assertEqual(0x6982, send(self.card, bytes.fromhex("00CB3FFF055C035FC10500"))[1])

    def test_channel_with_the_production_key_and_a_tampered_mac(self):
        host = Host(self.card, bytes.fromhex(KEYS["piv_admin_key"]))
        self.assertTrue(host.cryptogram_ok)
        self.assertEqual(0x9000, host.auth_sw)
        self.assertEqual(0x63CA, host.send(b"\x00\x20\x00\x80", le=0)[1])
        data, sw = host.send(b"\x00\xCB\x3F\xFF", bytes.fromhex("5C035FC105"), le=0)
        self.assertEqual(0x9000, sw)
        self.assertEqual(0x53, data[0])
        self.assertEqual(0x9000, host.send(b"\x00\x20\x00\x80", host.pin(piv_card.E2E_PIN))[1])
        self.assertEqual(0x6982, host.send(b"\x00\x20\x00\x80", le=0, tamper=True)[1])
        self.assertEqual(1, self.card.mac_refused)
        # the channel is closed: a correct MAC no longer helps
        self.assertEqual(0x6982, host.send(b"\x00\x20\x00\x80", le=0)[1])

    def test_wrong_key_gives_another_cryptogram_and_no_channel(self):
        host = Host(self.card, bytes.fromhex(KEYS["piv_admin_key_test"]))
        self.assertFalse(host.cryptogram_ok)
        self.assertEqual(0x6982, host.auth_sw)

    def test_test_key_set(self):
        card = piv_card.PivCard(maker=True, keyset=1, keys=KEYS)
        card.power_on()
        self.assertTrue(Host(card, bytes.fromhex(KEYS["piv_admin_key_test"])).cryptogram_ok)


class PlainCard(unittest.TestCase):
    def setUp(self):
        self.card = piv_card.PivCard(keys=KEYS)
        self.card.power_on()
        send(self.card, SELECT)

    def mgmt_auth(self, key=None):
        from piv_card import des3_encrypt
        data, sw = send(self.card, bytes.fromhex("0087039B047C028100"))
        self.assertEqual(0x9000, sw)
        challenge = data[4:]
        answer = des3_encrypt(key or bytes.fromhex(KEYS["piv_admin_key_des3"]), challenge)
        return send(self.card, bytes.fromhex("0087039B0C7C0A8208") + answer)[1]

    def test_chained_read_and_write(self):
        data, sw = send(self.card, bytes.fromhex("00CB3FFF055C035FC10A00"))
        self.assertEqual(0x9000, sw)
        self.assertGreater(len(data), 256)        # came in pieces
        body = bytes.fromhex("5C035FC10D") + piv_card.tlv(0x53, piv_card.tlv(0x70, b"\x30" * 500))
        self.assertEqual(0x6982, send(self.card, b"\x00\xDB\x3F\xFF" + bytes((10,)) + body[:10])[1])
        self.assertEqual(0x6982, self.mgmt_auth(bytes(24)))
        self.assertEqual(0x9000, self.mgmt_auth())
        for i in range(0, len(body), 248):
            chunk = body[i:i + 248]
            cla = 0x00 if i + 248 >= len(body) else 0x10
            self.assertEqual(0x9000, send(self.card, bytes((cla, 0xDB, 0x3F, 0xFF, len(chunk))) + chunk)[1])
        data, sw = send(self.card, bytes.fromhex("00CB3FFF055C035FC10D00"))
        self.assertEqual(piv_card.tlv(0x53, piv_card.tlv(0x70, b"\x30" * 500)), data)

    def test_pin_always_for_9c_and_chained_signature(self):
        key = self.card.keys[0x9C]
        block = b"\x00\x01" + b"\xFF" * 200 + b"\x00" + os.urandom(53)
        inner = piv_card.tlv(0x7C, b"\x82\x00" + piv_card.tlv(0x81, block))

        def sign():
            self.assertEqual(0x9000, send(self.card, b"\x10\x87\x07\x9C" + bytes((128,)) + inner[:128])[1])
            rest = inner[128:]
            return send(self.card, b"\x00\x87\x07\x9C" + bytes((len(rest),)) + rest + b"\x00")

        self.assertEqual(0x6982, sign()[1])
        verify = b"\x00\x20\x00\x80\x08" + piv_card.pad_pin(piv_card.E2E_PIN)
        self.assertEqual(0x9000, send(self.card, verify)[1])
        data, sw = sign()
        self.assertEqual(0x9000, sw)
        sig = piv_card.ber_dict(piv_card.ber_dict(data)[0x7C])[0x82]
        pub = key.public_key().public_numbers()
        self.assertEqual(block, pow(int.from_bytes(sig, "big"), pub.e, pub.n).to_bytes(256, "big"))
        self.assertEqual(0x6982, sign()[1])        # one VERIFY, one signature

    def test_pin_counters_and_unblock(self):
        pin = piv_card.pad_pin(piv_card.E2E_PIN)
        self.assertEqual(0x63CA, send(self.card, bytes.fromhex("0020008000"))[1])
        for left in range(9, -1, -1):
            sw = send(self.card, b"\x00\x20\x00\x80\x08" + b"\x31" * 8)[1]
            self.assertEqual(0x63C0 | left, sw)
        self.assertEqual(0x6983, send(self.card, b"\x00\x20\x00\x80\x08" + pin)[1])
        new = piv_card.pad_pin(b"112233")
        self.assertEqual(0x9000, send(self.card, b"\x00\x2C\x00\x80\x10" + piv_card.pad_pin(piv_card.E2E_PUK) + new)[1])
        self.assertEqual(0x9000, send(self.card, b"\x00\x20\x00\x80\x08" + new)[1])


if __name__ == "__main__":
    unittest.main()
