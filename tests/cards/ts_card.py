"""InCard/TS personalisation of the CNS simulator (cns_card.CnsCard).

Added to the CNS card:
  B0 FD 00 00 51                 InCard product probe (9000 with 0x51 bytes)
  3F00 1400 8100                 DS main file: version 20, status 1 = SM + always verify,
                                 status 2 = 01 (one 2048-bit slot, slot 0 complete), and from
                                 byte 33 the card's SM keys (enc || MAC, 48 bytes) enciphered
                                 (PKCS#1 v1.5 type 2) under the installation's DS key
  3F00 1400 8110                 DS key DF: 8010 public key of slot 0 (256 + 8), 811F temp file
  3F00 2FFF                      full-P11 root: 0000 main file (64 bytes, v2.0, label), 00CA
                                 cache version (8 bytes), FFF0 PIN policy when given
PINs: CNS PIN 10 / PUK 11 and DS PIN 9A / PUK 9B (DS PIN = CNS PIN, DS PUK = CNS PUK),
three tries each, FF-padded to 8.

The DS key is the installation setting pair ts_ds_key_modulus / ts_ds_key_private_exponent
of the settings file named by TAVO_KEYS_FILE (public exponent 65537); `genkeys` prints a fresh
pair for a test settings file.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cryptography.hazmat.primitives.asymmetric import padding, rsa  # noqa: E402

import cns_card  # noqa: E402
from cns_card import TEST_KENC, TEST_KMAC, CnsCard, pad_pin  # noqa: E402
from simcore import DF, EF, NEVER, Pin  # noqa: E402

TS_PIN, TS_PUK = b"123456", b"87654321"
LABEL = b"TS TEST TOKEN"


def settings(path=None):
    path = path or os.environ.get("TAVO_KEYS_FILE")
    out = {}
    if path and os.path.exists(path):
        for line in open(path):
            if "=" in line and not line.lstrip().startswith("#"):
                k, v = line.strip().split("=", 1)
                out[k.strip()] = v.strip()
    return out


def ds_key_block(keys=None):
    """The 48 SM key bytes enciphered for the installation's DS key, or 128 zero bytes."""
    s = settings() if keys is None else keys
    n = s.get("ts_ds_key_modulus")
    if not n:
        return b"\x00" * 128
    pub = rsa.RSAPublicNumbers(65537, int(n, 16)).public_key()
    return pub.encrypt(TEST_KENC + TEST_KMAC, padding.PKCS1v15())


def p11_main(label=LABEL, major=2, minor=0):
    m = bytearray(64)
    m[0], m[1] = major, minor
    m[14:14 + len(label)] = label
    return bytes(m)


class TsCard(CnsCard):
    handlers = {(0xB0, 0xFD): "cmd_incard_probe", 0x44: "cmd_activate"}

    def __init__(self, policy=None, incard=True, ds_pin=None, pin=TS_PIN, puk=TS_PUK, **kw):
        super().__init__(**kw)
        self.is_incard = incard
        mf = self.mf
        mf.pins.clear()
        ds_pin = pin if ds_pin is None else ds_pin
        for p in (Pin(0x10, pad_pin(pin), 3, puk=0x11), Pin(0x11, pad_pin(puk), 3),
                  Pin(0x9A, pad_pin(ds_pin), 3, puk=0x9B), Pin(0x9B, pad_pin(puk), 3)):
            mf.add_pin(p)
        ds_key = self.keys[0x10]
        main = bytes([0x20, 0x03, 0x01, 1, 1, 1]).ljust(32, b"\x00") + ds_key_block()
        df1400 = mf.child(0x1400)
        df1400.add(EF(0x8100, main, update=NEVER))
        df1400.add(DF(0x8110, children=[
            EF(0x8010, ds_key.n.to_bytes(256, "big") + ds_key.e.to_bytes(8, "big"), update=NEVER),
            EF(0x811F, b"\x00" * 256),
        ]))
        root = DF(0x2FFF, children=[EF(0x0000, p11_main()), EF(0x00CA, b"\x00\x00" + os.urandom(6))])
        if policy is not None:
            root.add(EF(0xFFF0, bytes(policy)))
            root.add(EF(0xFFF1, b"\x00" * 40))
        mf.add(root)
        # GET DATA product name: a TS2048 card, not a Vexon one
        self.data_objects[0x0180] = b"TS2048\x00\x00\x00\x00"

    def find_pin(self, ref, df=None):
        # 90/91: the CNS PIN and PUK under their local reference form (bit 8 set), as
        # other middleware addresses them on this card
        if ref in (0x90, 0x91):
            ref &= 0x7F
        return super().find_pin(ref, df)

    def cmd_incard_probe(self, a):
        if not self.is_incard:
            raise cns_card.CardError(0x6D00)
        return b"\x00" * 0x51

    def cmd_activate(self, a):
        return None


def make_card():
    return TsCard()


def make_plain_card():
    """A CNS card of another maker: B0 FD answers 6D00."""
    return TsCard(incard=False)


def make_split_pin_card():
    """DS PIN different from the CNS PIN."""
    return TsCard(ds_pin=b"246810")


# PIN and PUK of the end-to-end runs: values no log line carries by chance, so a
# search of the log for them finds only a leak.
E2E_PIN, E2E_PUK = b"Kq7Zx3", b"Wm4Rt8Yp"


def make_e2e_card():
    return TsCard(pin=E2E_PIN, puk=E2E_PUK)


def make_e2e_card_own_serial(serial=None):
    """The end-to-end card under a serial no other test card has: the library's token
    change flags are shared machine-wide by serial, so a test that must not see other
    tests change their cards beside it uses this one (TAVO_E2E_CARD_SERIAL, 16 digits,
    gives each such test its own)."""
    if serial is None:
        serial = os.environ.get("TAVO_E2E_CARD_SERIAL", "7766554433221100").encode()
    card = make_e2e_card()
    for fid in (0x1002, 0x1003):
        card.mf.child(0x1000).child(fid).data = bytearray(serial)
    return card


def main(argv):
    if argv[:1] == ["genkeys"]:
        k = rsa.generate_private_key(public_exponent=65537, key_size=1024).private_numbers()
        print("ts_ds_key_modulus=%0256X" % k.public_numbers.n)
        print("ts_ds_key_private_exponent=%0256X" % k.d)
        return 0
    return cns_card.main(argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
