"""Demo personalisation: a generic ISO card for the bench's own tests.

3F00 MF
  2F00 EF  application list (SFI 1E)
  2F02 EF  serial number, never updatable
  5000 DF  "demo" application, AID A0 00 00 05 55 44 45 4D 4F
    PIN 81 "123456" (3 tries), PUK 82 "12345678" (5 tries), both local
    5001 EF  300 bytes public (longer than one short READ BINARY)
    5002 EF  32 bytes, read and update after PIN 81
GET DATA 0101 answers "DEMO".
"""

from simcore import DF, EF, NEVER, Card, Pin, make_atr, tlv

DEMO_AID = bytes.fromhex("A00000055544454D4F")
PIN = b"123456"
PUK = b"12345678"
PUBLIC = bytes(i & 0xFF for i in range(300))
SERIAL = bytes.fromhex("0011223344556677")


class DemoCard(Card):
    atr = make_atr(b"TAVODEMO")

    def __init__(self, **kw):
        app = DF(0x5000, name=DEMO_AID, pins=[Pin(0x81, PIN, 3, puk=0x82), Pin(0x82, PUK, 5)],
                 children=[EF(0x5001, PUBLIC),
                           EF(0x5002, b"private", size=32, read=0x81, update=0x81)])
        mf = DF(0x3F00, children=[
            EF(0x2F00, tlv(0x61, tlv(0x4F, DEMO_AID) + tlv(0x50, b"demo")), sfi=0x1E),
            EF(0x2F02, SERIAL, update=NEVER),
            app,
        ])
        kw.setdefault("data_objects", {0x0101: b"DEMO"})
        super().__init__(mf=mf, **kw)


def make_card():
    return DemoCard()


def make_t0_card():
    return DemoCard(protocol="T=0", atr=make_atr(b"TAVODEMO", "T=0"))
