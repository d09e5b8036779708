"""SecureSIM card model on the simulator core: a SIM with a signature applet.

Applet: answers only the third of the host's AIDs (F000005449FFF0FF3959480500202601);
then DF 7F30 and DF 5FFF select. Before that every applet command answers 6D00 and
SELECT 5FFF answers 6A82.
  1F11  certificate store (4096 bytes): header of offsets, 7B, zlib streams, 00
  1F12  key store: 5 slots of 512 bytes (modulus area 256, exponent area 256)
  1F15  token information 7F 1F: 87 label (2-byte characters), 8A serial number
  PIN 1 and PUK 2, FF-padded to 8, 3 tries; VERIFY is INS 21.
Keys: 00 80 01 00 01 names the free slot; GENERATE 00 46 00 02|04 00 fills it (1024 or
2048 bits) and answers its number; 00 80 04 kid 01 + 00 30 00 00 00 deletes; 00 80 03
kid 01 selects a key, 00 3A 00 00|01|02 loads the data, 00 28 00 02 xx gives raw RSA.
Key commands need the PIN verified (6982). `async` answers 9201 and then 9202 to the
first GENERATE before doing it.
"""

import datetime
import os
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import rsa  # noqa: E402
from cryptography.x509.oid import NameOID  # noqa: E402

from simcore import DF, EF, Card, CardError, Pin, make_atr, tlv  # noqa: E402

APPLET_AID = bytes.fromhex("F000005449FFF0FF3959480500202601")
PIN, PUK = b"Nq5Vt2", b"Yh7Cb4Ks"
SERIAL = bytes.fromhex("5353494D00000042")
STORE_SIZE = 4096


def pad(v):
    return (bytes(v) + b"\xFF" * 8)[:8]


def certificate(key, cn, serial=1):
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
    now = datetime.datetime(2024, 1, 1)
    return (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(serial).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=3650))
            .sign(key, hashes.SHA256()).public_bytes(serialization.Encoding.DER))


def store(compressed):
    """The store's contents for the compressed certificates (FF FF when there are none)."""
    if not compressed:
        return b"\xFF\xFF"
    offsets, pos = [], 101
    for c in compressed:
        offsets.append(pos)
        pos += len(c)
    offsets.append(pos)
    head = (2 + 2 * len(offsets)).to_bytes(2, "big") + b"".join(o.to_bytes(2, "big") for o in offsets)
    return head + b"\x00" * (100 - len(head)) + b"{" + b"".join(compressed) + b"\x00"


def slot_bytes(key):
    n = key.public_key().public_numbers()
    size = key.key_size // 8
    m, e = n.n.to_bytes(size, "big"), n.e.to_bytes(size, "big")
    return (m + b"\xFF" * (256 - size)) + (e + b"\xFF" * (256 - size))


class SecureSimCard(Card):
    handlers = {0x21: "cmd_verify", 0x80: "cmd_key_select", 0x46: "cmd_generate", 0x30: "cmd_delete_key",
                0x3A: "cmd_load", 0x28: "cmd_rsa"}

    def __init__(self, async_generate=True):
        self.async_left = [0x9201, 0x9202] if async_generate else []
        self.keys = {1: rsa.generate_private_key(public_exponent=65537, key_size=1024),
                     2: rsa.generate_private_key(public_exponent=65537, key_size=2048)}
        self.certs = [certificate(self.keys[1], "SECURESIM TEST 1", 1), certificate(self.keys[2], "SECURESIM TEST 2", 2)]
        folder = os.environ.get("TAVO_SIM_CERTS_DIR")
        if folder:
            os.makedirs(folder, exist_ok=True)
            for i, der in enumerate(self.certs, 1):
                with open(os.path.join(folder, "it_telecom-%s.der" % ("OBJECT%d" % i).encode().hex()), "wb") as f:
                    f.write(der)
        keystore = b"".join(slot_bytes(self.keys[k]) if k in self.keys else b"\xFF" * 512 for k in range(1, 6))
        label = b"".join(b"\x00" + bytes((c,)) for c in b"TI SecureSIM")
        info = tlv(0x87, label) + tlv(0x8A, SERIAL)
        self.store_ef = EF(0x1F11, store([zlib.compress(c) for c in self.certs]), size=STORE_SIZE, fill=0)
        self.key_ef = EF(0x1F12, keystore)
        self.pin = Pin(0x01, pad(PIN), 3, puk=0x02)
        self.puk = Pin(0x02, pad(PUK), 3)
        app = DF(0x5FFF, pins=[self.pin, self.puk], children=[self.store_ef, self.key_ef,
                                                            EF(0x1F15, b"\x7F\x1F" + bytes((len(info),)) + info)])
        self.applet = DF(0x7F30, name=APPLET_AID, children=[app])
        self.selected = False
        self.key_ref, self.data = None, b""
        super().__init__(mf=DF(0x3F00, children=[self.applet]), atr=make_atr(b"SECURESIM"))

    def reset_state(self):
        super().reset_state()
        self.selected = False

    def _aid_lookup(self, name, next_occurrence):
        return self.applet if name == APPLET_AID else None

    def _applet(self):
        if not self.selected:
            raise CardError(0x6D00)

    def cmd_select(self, a):
        if a.p1 == 0x04:
            out = super().cmd_select(a)
            self.selected = True
            return out
        if a.p1 == 0x00 and a.data == b"\x5F\xFF" and not self.selected:
            raise CardError(0x6A82)
        return super().cmd_select(a)

    def cmd_verify(self, a):
        self._applet()
        if a.ins == 0x20:
            raise CardError(0x6D00)
        return super().cmd_verify(a)

    def cmd_change_reference_data(self, a):
        self._applet()
        return super().cmd_change_reference_data(a)

    def cmd_reset_retry_counter(self, a):
        self._applet()
        return super().cmd_reset_retry_counter(a)

    def _need_pin(self):
        self._applet()
        if not self.pin.verified:
            raise CardError(0x6982)

    def cmd_key_select(self, a):
        self._need_pin()
        if a.p1 == 0x01:
            free = next((k for k in range(1, 6) if k not in self.keys), None)
            if free is None:
                raise CardError(0x6A84)
            return bytes((free,))
        if a.p1 in (0x03, 0x04):
            if a.p2 not in self.keys:
                raise CardError(0x6A88)
            self.key_ref, self.data = a.p2, b""
            self.delete_armed = a.p1 == 0x04
            return None
        raise CardError(0x6A86)

    def cmd_generate(self, a):
        self._need_pin()
        if self.async_left:
            raise CardError(self.async_left.pop(0))
        if a.p2 not in (0x02, 0x04):
            raise CardError(0x6A86)
        free = next((k for k in range(1, 6) if k not in self.keys), None)
        if free is None:
            raise CardError(0x6A84)
        self.keys[free] = rsa.generate_private_key(public_exponent=65537, key_size=1024 if a.p2 == 2 else 2048)
        self.key_ef.data[512 * (free - 1):512 * free] = slot_bytes(self.keys[free])
        return bytes((free,))

    def cmd_delete_key(self, a):
        self._need_pin()
        if self.key_ref is None or not getattr(self, "delete_armed", False):
            raise CardError(0x6985)
        del self.keys[self.key_ref]
        self.key_ef.data[512 * (self.key_ref - 1):512 * self.key_ref] = b"\xFF" * 512
        self.key_ref = None
        return None

    def cmd_load(self, a):
        self._need_pin()
        if self.key_ref is None:
            raise CardError(0x6985)
        self.data = bytes(a.data) if a.p2 in (0x00, 0x01) else self.data + bytes(a.data)
        return None

    def cmd_rsa(self, a):
        self._need_pin()
        key = self.keys.get(self.key_ref)
        if key is None:
            raise CardError(0x6985)
        k = key.private_numbers()
        size = key.key_size // 8
        if len(self.data) != size:
            raise CardError(0x6700)
        x = int.from_bytes(self.data, "big")
        return pow(x, k.d, k.public_numbers.n).to_bytes(size, "big")


def make_card():
    return SecureSimCard()
