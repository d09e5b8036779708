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

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cryptography.hazmat.primitives.asymmetric import padding, rsa  # noqa: E402

import cns_card  # noqa: E402
import p11_layout as p11  # noqa: E402
from cns_card import TEST_KENC, TEST_KMAC, CnsCard, Key, _b, _certificate, pad_pin  # noqa: E402
from simcore import DF, EF, NEVER, Pin, RecordEF  # noqa: E402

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

    def __init__(self, policy=None, incard=True, ds_pin=None, pin=TS_PIN, puk=TS_PUK, puk_fixed=False, **kw):
        super().__init__(**kw)
        self.is_incard = incard
        self.puk_fixed = puk_fixed
        mf = self.mf
        mf.pins.clear()
        ds_pin = pin if ds_pin is None else ds_pin
        for p in (Pin(0x10, pad_pin(pin), 3, puk=0x11), Pin(0x11, pad_pin(puk), 3),
                  Pin(0x9A, pad_pin(ds_pin), 3, puk=0x9B), Pin(0x9B, pad_pin(puk), 3)):
            mf.add_pin(p)
        # The CNS files as this card has them: the key's public part as records (10
        # modulus, 11 exponent), certificate and personal data rewritable with the PIN.
        k1 = self.keys[0x01]
        mf.children = [c for c in mf.children if c.fid != 0x3F01]
        mf.add(RecordEF(0x3F01, p11.pubkey_records(_b(k1.n, 128), _b(k1.e, 3)), size=288, update=0x10))
        df1100 = mf.child(0x1100)
        df1100.children = []
        df1100.add(EF(0x1101, self.certs[0x01], size=2048, update=0x10))
        df1100.add(EF(0x1102, b"0000400A" + b"08TEST CNS", size=400, update=0x10))
        ds_key = self.keys[0x10]
        main = bytes([0x20, 0x03, 0x01, 1, 1, 1]).ljust(32, b"\x00") + ds_key_block()
        df1400 = mf.child(0x1400)
        df1400.add(EF(0x8100, main, update=0x10))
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

    # --- full-PKCS#11 objects (fixtures)

    def p11_root(self):
        return self.mf.child(0x2FFF)

    def add_p11_key_pair(self, n_priv, n_pub, n_cert, bits, label, ident, cn):
        """A key pair on the full-P11 file system: private key object n_priv (key object
        0x21+i or 0x41+i), public key n_pub, certificate n_cert (0 when none)."""
        root, main = self.p11_root(), self.p11_main()
        pool, base = (main["keys2048"], 0x41) if bits > 1024 else (main["keys1024"], 0x21)
        kid = next(base + i for i in range(16) if base + i not in pool)
        key = Key.generate(kid, bits, 0x10)
        self.keys[kid] = key
        k = bits // 8
        mod, exp = _b(key.n, k), _b(key.e, 3)
        root.add(EF(p11.fid(n_priv, p11.PRIV, p11.MAIN), p11.main_attr2(
            p11.PRIV, ("MODIFIABLE", "LOCAL", "DECRYPT", "SIGN"), kid, label=label, id=ident,
            modulus=mod, exponent=exp)))
        root.add(EF(p11.fid(n_pub, p11.PUB, p11.MAIN), p11.main_attr2(
            p11.PUB, ("MODIFIABLE", "ENCRYPT", "VERIFY"), label=label, id=ident, bits=bits)))
        vfid = p11.fid(n_pub, p11.PUB, p11.VALUE)
        if bits > 1024:
            root.add(EF(vfid, mod + _b(key.e, 8)))
        else:
            root.add(RecordEF(vfid, p11.pubkey_records(mod, exp), size=288))
        objs, cert = {n_priv, n_pub}, None
        if n_cert:
            cert = _certificate(key, cn)
            root.add(EF(p11.fid(n_cert, p11.CERT, p11.MAIN), p11.main_attr2(
                p11.CERT, ("MODIFIABLE", "TRUSTED"), label=label, id=ident)))
            root.add(EF(p11.fid(n_cert, p11.CERT, p11.VALUE), p11.attr_file(cert)))
            objs.add(n_cert)
        self.set_p11_main(objects=main["objects"] | objs, **{
            "keys2048" if bits > 1024 else "keys1024": pool | {kid}})
        return key, cert

    def add_p11_data(self, n, label, application, value, private=False):
        root = self.p11_root()
        root.add(EF(p11.fid(n, p11.DATA, p11.MAIN), p11.main_attr2(
            p11.DATA, ("MODIFIABLE",), label=label, application=application)))
        ef = root.add(EF(p11.fid(n, p11.DATA, p11.VALUE), p11.attr_file(value),
                         read=0x10 if private else "always"))
        ef.ac_bytes = bytes([0x10 if private else 0x00, 0x00, 0x00]) + b"\xFF" * 6
        self.set_p11_main(objects=self.p11_main()["objects"] | {n})

    def p11_main(self):
        return p11.parse_main(self.p11_root().child(0x0000).data)

    def set_p11_main(self, **changes):
        f = self.p11_root().child(0x0000)
        m = p11.parse_main(f.data)
        m.update(changes)
        new = bytearray(p11.build_main(m["label"], m["objects"], m["keys1024"], m["keys2048"],
                                       m["major"], m["minor"]))
        new[62] = m["fsflags"]
        f.data[:64] = new

    # --- what the tests read back: the file tree after every command that writes

    WRITING = {0xE0, 0xE4, 0xD6, 0xDC, 0xE2, 0xDA, 0x24, 0x2C, 0x46, 0x44, 0x20}

    def file_tree(self):
        out = {}
        for node in self.mf.walk():
            key = "".join("%04X" % x for x in node.path)
            if isinstance(node, EF):
                out[key] = {"data": bytes(node.data).hex().upper(),
                            "ac": getattr(node, "ac_bytes", b"").hex().upper()}
            elif isinstance(node, RecordEF):
                out[key] = {"records": [bytes(r).hex().upper() for r in node.records],
                            "ac": getattr(node, "ac_bytes", b"").hex().upper()}
        out["pins"] = {"%02X" % p.ref: {"tries": p.tries, "max": p.max_tries} for p in self.mf.pins.values()}
        out["keys"] = {"%02X" % k: {"bits": v.bits, "n": "%X" % v.n if v.n else None}
                       for k, v in self.keys.items()}
        return out

    def process_apdu(self, raw):
        out = super().process_apdu(raw)
        if self.log_path and len(raw) > 1 and raw[1] in self.WRITING:
            tmp = self.log_path + ".fs.tmp"
            with open(tmp, "w") as f:
                json.dump(self.file_tree(), f)
            os.replace(tmp, self.log_path + ".fs")
        return out

    def find_pin(self, ref, df=None):
        # 90/91: the CNS PIN and PUK under their local reference form (bit 8 set), as
        # other middleware addresses them on this card
        if ref in (0x90, 0x91):
            ref &= 0x7F
        return super().find_pin(ref, df)

    def cmd_change_reference_data(self, a):
        # The simulator's choice for a card whose PUK is fixed at issue: changing it is
        # not allowed in any state (6985), whatever the data.
        if self.puk_fixed and a.p2 & 0x7F == 0x11:
            raise cns_card.CardError(0x6985)
        return super().cmd_change_reference_data(a)

    def cmd_put_data(self, a):
        t = cns_card.parse_card_tlv(a.data) if (a.p1, a.p2) == (0x01, 0x6E) else {}
        if t.get(0x83) == b"\x00\x10":
            # The CNS PIN object again: its retry count (byte 2 of 85) changes, its value
            # stays (the simulator's choice); changing it takes the PUK.
            if not self.find_pin(0x11, self.mf).verified:
                raise cns_card.CardError(0x6982)
            props = t.get(0x85, b"")
            if len(props) < 2 or props[1] == 0:
                raise cns_card.CardError(0x6A80)
            pin = self.find_pin(0x10, self.mf)
            pin.max_tries = pin.tries = props[1]
            return None
        return super().cmd_put_data(a)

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


def make_fixed_puk_card():
    """A card whose PUK cannot be changed (used as a CNS-only card)."""
    return TsCard(puk_fixed=True)


# PIN and PUK of the end-to-end runs: values no log line carries by chance, so a
# search of the log for them finds only a leak.
E2E_PIN, E2E_PUK = b"Kq7Zx3", b"Wm4Rt8Yp"


def make_e2e_card():
    return TsCard(pin=E2E_PIN, puk=E2E_PUK)


P11_POLICY = bytes([6, 8, 0, 0, 0])


def make_p11_card():
    """The end-to-end card with full-PKCS#11 objects: a 1024-bit and a 2048-bit key pair
    with certificates, a public key without its private half, a public data object and a
    private one (object 40: the high object table), and a PIN policy of 6 to 8 characters."""
    # a serial of its own (see make_e2e_card_own_serial)
    card = with_serial(TsCard(pin=E2E_PIN, puk=E2E_PUK, policy=P11_POLICY), b"5566778899AABBCC")
    card.add_p11_key_pair(0, 1, 2, 1024, b"P11 key 1024", b"\xA1", "P11 TEST 1024")
    card.add_p11_key_pair(3, 4, 5, 2048, b"P11 key 2048", b"\xA2", "P11 TEST 2048")
    card.add_p11_data(6, b"P11 public data", b"tavo tests", b"public value")
    card.add_p11_data(40, b"P11 private data", b"tavo tests", b"private value", private=True)
    return card


def make_p11_v1_card():
    """A card whose full-PKCS#11 file system has the version-1 layout and no objects yet."""
    card = TsCard(pin=E2E_PIN, puk=E2E_PUK)
    card.set_p11_main(major=1)
    return card


def make_p11_full_card():
    """The full-PKCS#11 card whose object table has all 64 numbers in use."""
    card = make_p11_card()
    card.set_p11_main(objects=set(range(64)))
    return card


def make_p11_short_card():
    """The full-PKCS#11 card whose key generation always gives a modulus one bit short."""
    card = make_p11_card()
    card.short_moduli = 10 ** 6
    return card


def make_e2e_card_own_serial(serial=None):
    """The end-to-end card under a serial no other test card has: the library's token
    change flags are shared machine-wide by serial, so a test that must not see other
    tests change their cards beside it uses this one (TAVO_E2E_CARD_SERIAL, 16 digits,
    gives each such test its own)."""
    if serial is None:
        serial = os.environ.get("TAVO_E2E_CARD_SERIAL", "7766554433221100").encode()
    return with_serial(make_e2e_card(), serial)


def with_serial(card, serial):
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
