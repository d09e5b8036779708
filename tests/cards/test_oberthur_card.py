"""Oberthur simulator on its own: nonce pairs good for one command (two after a CLA 10
first half), key objects written in halves, erase semantics and key conditions."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import oberthur_card as oc  # noqa: E402
import sm_reference as smr  # noqa: E402

ADMIN_ENC, ADMIN_MAC, USE_ENC, USE_MAC = oc.SETS["production"]
HOST = bytes.fromhex("B1B2B3B4B5B6B7B8")


def protect(header, data, challenge, kenc, kmac, le=False):
    """Host side of a short protected command, written from the format."""
    pcla = smr.protected_cla(header[0])
    value = b"\x01" + smr.tdes_cbc_encrypt(kenc, smr.pad2(data))
    do87 = b"\x87" + smr.encode_length(len(value)) + value
    mac = smr.retail_mac(kmac, smr.pad1(challenge + bytes([pcla]) + header[1:4] + b"\0" * 4 + do87))
    body = do87 + b"\x8E\x08" + mac
    return bytes([pcla]) + header[1:4] + bytes([len(body)]) + body + (b"\x00" if le else b"")


def tlv(tag, value):
    return bytes([tag]) + smr.encode_length(len(value)) + value


class OberthurCardTest(unittest.TestCase):
    def setUp(self):
        self.card = oc.make_card()
        self.card.power_on()

    def tx(self, apdu):
        return self.card.process_apdu(bytes.fromhex(apdu) if isinstance(apdu, str) else apdu)

    def nonces(self):
        challenge = self.tx("0084000008")[:-2]
        self.assertEqual(self.tx(b"\x80\x86\x00\x00\x08" + HOST)[-2:], b"\x90\x00")
        return challenge

    def sm(self, header, data, challenge, keys=(ADMIN_ENC, ADMIN_MAC), le=False):
        return self.tx(protect(bytes.fromhex(header), data, challenge, *keys, le=le))

    def test_nonce_pair_serves_one_command_or_one_chained_pair(self):
        self.tx("00A40800041400" + "9002")
        c = self.nonces()
        self.assertEqual(self.sm("0020009D", oc.pad_pin(oc.DS_PIN), c, (USE_ENC, USE_MAC))[-2:], b"\x90\x00")
        # the same pair again: refused, whatever the MAC
        self.assertEqual(self.sm("0020009D", oc.pad_pin(oc.DS_PIN), c, (USE_ENC, USE_MAC)), b"\x69\x85")
        # a chained first half keeps the pair for exactly one more command
        body = (tlv(0x83, b"\x20\x05") + tlv(0x85, b"\x22\x00\x88\x0F\xFF\xFF\x00\x00") + tlv(0x86, b"\x10" * 7)
                + tlv(0x8F, b"\x81\x00" + b"\x11" * 128))
        c = self.nonces()
        self.assertEqual(self.sm("10DA016E", body, c)[-2:], b"\x90\x00")
        self.assertEqual(self.sm("00DA016E", b"\x22" * 128, c)[-2:], b"\x90\x00")
        self.assertEqual(self.sm("00DA016E", b"\x22" * 128, c), b"\x69\x85")
        stored = self.card._find(b"\x20\x05")
        self.assertEqual(stored.value, b"\x11" * 128 + b"\x22" * 128)
        # a bad MAC is refused and drops the pair
        c = self.nonces()
        self.assertEqual(self.sm("0020009D", oc.pad_pin(oc.DS_PIN), c, (USE_ENC, ADMIN_ENC)), b"\x69\x88")
        self.assertEqual(self.sm("0020009D", oc.pad_pin(oc.DS_PIN), c, (USE_ENC, USE_MAC)), b"\x69\x85")

    def test_key_objects_layout_erase_and_conditions(self):
        self.tx("00A40800041400" + "9002")
        bad_order = tlv(0x83, b"\x20\x06") + tlv(0x86, b"\x10" * 7) + tlv(0x85, b"\x22\x00\x88\x0F\xFF\xFF\x00\x00") \
            + tlv(0x8F, b"\x81\x00" + b"\x11" * 128)
        self.assertEqual(self.tx(b"\x00\xDA\x01\x6E" + bytes([len(bad_order)]) + bad_order), b"\x6A\x80")
        n, d = 2 ** 1023 + 12345, 3
        for tag, value in ((0x20, n.to_bytes(128, "big")), (0x21, d.to_bytes(128, "big"))):
            body = (tlv(0x83, bytes([tag, 7])) + tlv(0x85, b"\x02\x00\x0C\x0F\xFF\xFF\x00\x00") + tlv(0x86, b"\x10" * 7)
                    + tlv(0x8F, b"\x81\x00" + value))
            self.assertEqual(self.tx(b"\x00\xDA\x01\x6E" + bytes([len(body)]) + body), b"\x90\x00")
        self.assertEqual(self.tx("0022F303"), b"\x90\x00")
        self.assertEqual(self.tx("0022F1B803830107"), b"\x90\x00")
        block = b"\x00" + (5).to_bytes(128, "big")
        self.assertEqual(self.tx(b"\x00\x2A\x80\x86\x81" + block + b"\x00"), b"\x69\x82")   # CNS PIN first
        self.tx(b"\x00\x20\x00\x10\x08" + oc.pad_pin(oc.PIN))
        out = self.tx(b"\x00\x2A\x80\x86\x81" + block + b"\x00")
        self.assertEqual(out[-2:], b"\x90\x00")
        self.assertEqual(int.from_bytes(out[:-2], "big"), pow(5, 3, n))
        # erasing removes only the named object; a second erase finds nothing
        self.assertEqual(self.tx("80E4016E022107"), b"\x90\x00")
        self.assertEqual(self.tx("80E4016E022107"), b"\x6A\x88")
        self.assertIsNotNone(self.card._find(b"\x20\x07"))
        self.assertEqual(self.tx(b"\x00\x2A\x80\x86\x81" + block + b"\x00"), b"\x6A\x88")

    def test_ds_pin_commands_need_secure_messaging(self):
        self.tx("00A40800021400")
        self.assertEqual(self.tx(b"\x00\x20\x00\x9D\x08" + oc.pad_pin(oc.DS_PIN)), b"\x69\x82")
        c = self.nonces()
        out = self.sm("0020009D", oc.pad_pin(b"0000"), c, (USE_ENC, USE_MAC))
        self.assertEqual(out[-2:], b"\x63\xC2")


def fcp(fid, ftype, size, ac):
    body = tlv(0x80, size.to_bytes(2, "big")) + tlv(0x82, bytes([ftype, 0, 0])) + tlv(0x83, fid) \
        + tlv(0x85, b"\x01") + tlv(0x86, ac)
    return b"\x62" + bytes([len(body)]) + body


class OberthurWriteCardTest(unittest.TestCase):
    """The writing side: creation under the DF's SM rule, deletion conditions, records and
    RSA generation into a record file."""
    tx, nonces, sm = OberthurCardTest.tx, OberthurCardTest.nonces, OberthurCardTest.sm

    def setUp(self):
        self.card = oc.make_write_card()
        self.card.power_on()

    def create(self, data, secure=False):
        if secure:
            return self.sm("00E00000", data, self.nonces())
        return self.tx(b"\x00\xE0\x00\x00" + bytes([len(data)]) + data)

    def test_protected_files_in_9002_need_the_administration_pair(self):
        self.tx("00A40800041400" + "9002")
        protected_ef = fcp(b"\x61\x05", 1, 8, b"\x10\x10\x10\xFF\xFF\x10\xFF\xFF\xFF")
        self.assertEqual(self.create(protected_ef), b"\x69\x82")
        self.assertEqual(self.sm("00E00000", protected_ef, self.nonces(), (USE_ENC, USE_MAC))[-2:], b"\x69\x82")
        self.assertEqual(self.create(protected_ef, secure=True)[-2:], b"\x90\x00")
        # a public file goes in plain; an existing one is refused
        public_ef = fcp(b"\x61\x06", 1, 8, b"\x00\x10\x10\xFF\xFF\x10\xFF\xFF\xFF")
        self.assertEqual(self.create(public_ef), b"\x90\x00")
        self.assertEqual(self.create(public_ef), b"\x6A\x89")
        # deletion under the file's delete condition (the CNS PIN)
        self.tx("00A40800041400" + "9002")
        self.assertEqual(self.tx("00E40000026106"), b"\x69\x82")
        self.tx(b"\x00\x20\x00\x10\x08" + oc.pad_pin(oc.PIN))
        self.assertEqual(self.tx("00E40000026106"), b"\x90\x00")
        self.assertEqual(self.tx("00E40000026106"), b"\x6A\x82")
        self.assertIsNone(self.card.node(0x1400, 0x9002, 0x6106))

    def test_rsa_generation_fills_empty_objects_and_the_record_file(self):
        self.tx("00A40800041400" + "9002")
        self.assertEqual(self.create(fcp(b"\x32\x00", 5, 280, b"\x00" * 9)), b"\x90\x00")
        for bits in (1024, 2048):
            for tag in (0x20, 0x21):
                body = (tlv(0x83, bytes([tag, 0x0C])) + tlv(0x85, b"\x02\x00\x0C\x0F\xFF\xFF\x00\x00")
                        + tlv(0x86, b"\x10\x10\xFF\xFF\xFF\x10\x10") + tlv(0x8F, b"\x81\x00" + b"\xFF" * 128))
                if bits == 1024:
                    self.assertEqual(self.tx(b"\x00\xDA\x01\x6E" + bytes([len(body)]) + body), b"\x90\x00")
                else:
                    self.assertEqual(self.tx(b"\x10\xDA\x01\x6E" + bytes([len(body)]) + body), b"\x90\x00")
                    self.assertEqual(self.tx(b"\x00\xDA\x01\x6E\x80" + b"\xFF" * 128), b"\x90\x00")
            if bits == 1024:
                self.assertEqual(self.tx("0046000006200C32000000"), b"\x69\x82")   # generate: CNS PIN
                self.tx(b"\x00\x20\x00\x10\x08" + oc.pad_pin(oc.PIN))
            self.assertEqual(self.tx("0046000006200C32000000"), b"\x90\x00")
            self.tx("00A40000023200")
            first = self.tx("00B2010400")
            if bits == 2048:
                self.assertEqual(first[-2:], b"\x63\x10")
                rec = first[:-2] + self.tx("00B2010400")[:-2]
                self.assertEqual(rec[:2] + rec[4:8], b"\x10\xFF\xFF\x01\x01\x00")
                modulus = rec[8:]
            else:
                self.assertEqual(first[:4], b"\x10\x82\x81\x00")
                modulus = first[4:-2]
            self.assertEqual(len(modulus) * 8, bits)
            n = int.from_bytes(self.card._find(bytes([0x20, 0x0C])).value, "big")
            d = int.from_bytes(self.card._find(bytes([0x21, 0x0C])).value, "big")
            self.assertEqual(n, int.from_bytes(modulus, "big"))
            self.assertEqual(pow(pow(7, 65537, n), d, n), 7)
            self.assertEqual(self.tx("00B2020400")[:-2], b"\x11\x05\x04\x00\x01\x00\x01")

    def test_records_append_within_the_file_size(self):
        self.tx("00A40800041400" + "9001")
        self.assertEqual(self.create(fcp(b"\x10\x07", 5, 10, b"\x00" * 9)), b"\x90\x00")
        self.assertEqual(self.tx("00E2000006" + "10040300AABB"), b"\x90\x00")
        self.assertEqual(self.tx("00E2000005" + "1103020001"), b"\x6A\x84")
        self.assertEqual(self.tx("00DC010402" + "1000"), b"\x90\x00")
        self.assertEqual(self.tx("00B2010400"), b"\x10\x00\x90\x00")


class PinsCardTest(unittest.TestCase):
    """The PIN card: the main PIN under the use2 pair, and the clients' tamper switch."""

    def setUp(self):
        import tempfile
        self.folder = tempfile.mkdtemp()
        self.card = oc.make_pins_card()
        self.card.log_path = os.path.join(self.folder, "apdu.log")
        self.card.power_on()

    def tx(self, apdu):
        return self.card.process_apdu(bytes.fromhex(apdu) if isinstance(apdu, str) else apdu)

    def verify_main(self):
        challenge = self.tx("0084000008")[:-2]
        self.tx(b"\x80\x86\x00\x00\x08" + HOST)
        return self.tx(protect(bytes.fromhex("00200010"), oc.pad_pin(oc.PIN), challenge, *oc.SETS["use2"]))

    def test_the_main_pin_under_use2_and_the_protected_read(self):
        self.tx("00A40800041400A001")
        self.assertEqual(self.tx("00B0000000"), b"\x69\x82")
        out = self.verify_main()
        self.assertEqual(out[-2:], b"\x90\x00")
        self.tx("00A40800041400A001")
        self.assertEqual(self.tx("00B0000000")[:-2], b"read after the CNS PIN")

    def test_the_tamper_file_spoils_one_answer_mac(self):
        from unittest import mock
        computed = []
        wrap = oc.CnsSecureMessaging.wrap

        def spy(sm, card, cmd, plain, response):
            out = wrap(sm, card, cmd, plain, response)
            computed.append(bytes(out.data))
            return out

        flag = self.card.log_path + ".tamper"
        with mock.patch.object(oc.CnsSecureMessaging, "wrap", spy):
            good = self.verify_main()
            open(flag, "w").close()
            tampered = self.verify_main()
            again = self.verify_main()
        self.assertFalse(os.path.exists(flag))
        self.assertEqual(good[:-2], computed[0])
        # only the last MAC byte of the one answer after the switch differs
        self.assertEqual(tampered[:-2], computed[1][:-1] + bytes([computed[1][-1] ^ 0x01]))
        self.assertEqual(again[:-2], computed[2])


class OberthurCryptoCardTest(unittest.TestCase):
    """The card with keys of every kind: the DSX authentication object, one use per DS
    PIN verification, a signature-only RSA key, ECDSA over a digest without its leading
    zeros."""
    tx, nonces, sm = OberthurCardTest.tx, OberthurCardTest.nonces, OberthurCardTest.sm

    def setUp(self):
        self.card = oc.make_crypto_card()
        self.card.power_on()

    def ext_auth(self, key):
        challenge = self.tx("0084000008")[:-2]
        return self.tx(b"\x00\x82\x00\x9E\x08" + smr.retail_mac(key, challenge))

    def verify_ds_pin(self):
        c = self.nonces()
        self.assertEqual(self.sm("0020009D", oc.pad_pin(oc.PIN), c, (USE_ENC, USE_MAC))[-2:], b"\x90\x00")

    def test_dsx_authentication_needs_the_ds_pin_once_and_the_card_key(self):
        self.tx("00A40800041400" + "9002")
        key = oc.dsx_auth_key(oc.CRYPTO_SERIAL)
        self.assertEqual(self.ext_auth(key), b"\x69\x82")          # no DS PIN yet
        self.verify_ds_pin()
        self.assertEqual(self.ext_auth(bytes(24)), b"\x63\x00")
        self.assertFalse(self.card.dsx_open)
        self.verify_ds_pin()
        self.assertEqual(self.ext_auth(key), b"\x90\x00")
        self.assertTrue(self.card.dsx_open)
        self.assertEqual(self.ext_auth(key), b"\x69\x82")          # the verification served once
        # the DSX key wants secure messaging even when open
        self.assertEqual(self.tx("0022F303"), b"\x90\x00")
        self.assertEqual(self.tx("0022F1B803830104"), b"\x90\x00")
        self.assertEqual(self.tx(b"\x10\x2A\x80\x86\x81" + bytes(129) + b"\x00"), b"\x90\x00")
        self.assertEqual(self.tx(b"\x00\x2A\x80\x86\x80" + bytes(128) + b"\x00"), b"\x69\x82")

    def test_signature_key_refuses_raw_deciphering(self):
        self.tx("00A40800041400" + "9002")
        self.assertEqual(self.tx("0022F1B803830102"), b"\x90\x00")
        self.assertEqual(self.tx(b"\x00\x2A\x80\x86\x81" + bytes(129) + b"\x00"), b"\x6A\x80")

    def test_ecdsa_takes_the_digest_as_a_number(self):
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.asymmetric import ec, utils
        self.tx(b"\x00\x20\x00\x10\x08" + oc.pad_pin(oc.PIN))
        self.tx("00A40800041400" + "9ECC")
        self.assertEqual(self.tx("0022F1B603830105"), b"\x90\x00")
        digest = b"\x00" + bytes(range(1, 32))
        out = self.tx(b"\x00\x2A\x9E\x9A\x1F" + digest[1:] + b"\x00")
        self.assertEqual((len(out), out[-2:]), (66, b"\x90\x00"))
        pub = ec.derive_private_key(oc.crypto_keys()["p256"], ec.SECP256R1()).public_key()
        der = utils.encode_dss_signature(int.from_bytes(out[:32], "big"), int.from_bytes(out[32:64], "big"))
        pub.verify(der, digest, ec.ECDSA(utils.Prehashed(hashes.SHA256())))


if __name__ == "__main__":
    unittest.main()
