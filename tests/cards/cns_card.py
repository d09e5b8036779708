"""CNS card simulator on the simulator core.

3F00 MF                       PINs: 10 CNS PIN, 11 CNS PUK, 9A DS PIN, 9B DS PUK (8 bytes, FF-padded)
  1000 DF  1002, 1003 EF      16-byte card identifier
  1100 DF  1101 EF            certificate of the CNS key (kid 01, RSA 1024)
           1102 EF            personal data
  1400 DF  9010 EF            certificate of the signature key (kid 10, RSA 2048)
  3F01 EF                     public key of the CNS key: modulus (128) || exponent (8)

Secure messaging (the card side of the triple-DES scheme, built on sm_reference):
  GET CHALLENGE gives C (it protects commands), SET RANDOM 80 86 00 00 08 H takes H (it
  protects answers); both stay valid until replaced, and with `refuse_nonces` the card
  answers 6985 to fresh ones once it holds both, so the host reuses the old ones.
  Commands: CLA x C with DO87 + DO8E (short form as sm_reference, long form with 87 82 LL LL
  and extended Lc), or CLA x C without them (only the answer is protected).
  Answers: <= 258 bytes: DO87 (card lengths) DO8E SW, MAC over DO87; status only:
  99 02 SW 8E 08 MAC SW, MAC over DO99; longer answers to extended commands: DO87 (BER 82)
  DO99 DO8E, MAC over DO87 DO99; longer answers to short commands are chained: the DO87
  length byte holds only the low byte, the MAC covers that, zero-padded to the next
  multiple of 8 (8 zeros when aligned), the first 256 bytes end 6310 and the same header
  with Le 00 fetches the rest (6Cxx first with `chain_6c`).
Keys: RSA keys made at start (python3-cryptography); PSO DECIPHER returns the raw block,
PSO CDS pads (PKCS#1 type 1) inputs shorter than the modulus, signs full-length blocks raw.
Key objects (PUT DATA OCI, B0 DF, CHANGE KEY DATA), GENERATE, CREATE/DELETE FILE.

Run as `cns_card.py oracle ...` it is the test oracle for specs (see main()).
"""

import datetime
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import padding, rsa  # noqa: E402
from cryptography.x509.oid import NameOID  # noqa: E402

import sm_reference as smr  # noqa: E402
from simcore import (ALWAYS, DF, EF, NEVER, Apdu, Card, CardError, LogEntry, Pin,  # noqa: E402
                     RecordEF, Response, SecureMessaging, sw_bytes)

# Test-only session keys (both sides of the bench use them; no deployment value).
TEST_KENC = bytes.fromhex("0123456789ABCDEFFEDCBA98765432100F1E2D3C4B5A6978")
TEST_KMAC = bytes.fromhex("1032547698BADCFEEFCDAB89674523018796A5B4C3D2E1F0")

ATR = bytes.fromhex("3BFF1800FF8131FE55006B02090200011101434E531031808F")
SERIAL = b"1234567890ABCDEF"


def pad_pin(value, n=8):
    value = bytes(value)[:n]
    return value + b"\xFF" * (n - len(value))


PIN, PUK, DS_PIN, DS_PUK = b"12345", b"87654321", b"1234", b"11223344"


def _i(b):
    return int.from_bytes(b, "big")


def _b(n, k):
    return n.to_bytes(k, "big")


class Key:
    """A key object: modulus/exponent objects 20 kid / 21 kid."""

    def __init__(self, kid, bits, pin=None, n=None, e=65537, d=None):
        self.kid, self.bits, self.pin, self.n, self.e, self.d = kid, bits, pin, n, e, d

    @classmethod
    def generate(cls, kid, bits, pin):
        k = rsa.generate_private_key(public_exponent=65537, key_size=bits)
        nums = k.private_numbers()
        key = cls(kid, bits, pin, nums.public_numbers.n, 65537, nums.d)
        key.private = k
        return key

    @property
    def size(self):
        return self.bits // 8

    def private_op(self, block):
        if self.n is None or self.d is None:
            raise CardError(0x6985)
        x = _i(block)
        if len(block) != self.size or x >= self.n:
            raise CardError(0x6A80)
        return _b(pow(x, self.d, self.n), self.size)

    def sign(self, data):
        if len(data) != self.size:
            if len(data) > self.size - 11:
                raise CardError(0x6700)
            data = b"\x00\x01" + b"\xFF" * (self.size - 3 - len(data)) + b"\x00" + data
        return self.private_op(data)


def _certificate(key, cn):
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])
    now = datetime.datetime(2024, 1, 1)
    return (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.private.public_key()).serial_number(key.kid + 1000)
            .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=3650))
            .sign(key.private, hashes.SHA256()).public_bytes(serialization.Encoding.DER))


def _tlv1(tag, value):
    """One-byte tag and one-byte length (the FCI form the card class parses)."""
    return bytes((tag, len(value))) + bytes(value)


def parse_card_tlv(data):
    """Objects with one-byte lengths, or 82 and two bytes where that is what fits."""
    out, pos = {}, 0
    while pos + 2 <= len(data):
        tag, n, hdr = data[pos], data[pos + 1], 2
        if n == 0x82 and pos + 4 <= len(data):
            two = data[pos + 2] << 8 | data[pos + 3]
            # 130 one-byte bytes, or a two-byte length: take the one that ends the data
            # or leaves a well-formed object after it.
            if pos + 4 + two == len(data) or (pos + 2 + n != len(data) and two > 255):
                n, hdr = two, 4
        out[tag] = bytes(data[pos + hdr:pos + hdr + n])
        pos += hdr + n
    return out


class CnsSecureMessaging(SecureMessaging):
    def __init__(self, kenc=TEST_KENC, kmac=TEST_KMAC):
        self.kenc, self.kmac = kenc, kmac

    def applies(self, card, cmd):
        return cmd.cla != 0xFF and (cmd.cla & 0x0C) == 0x0C

    def reset(self, card):
        card.host_nonce = None
        card.chain_rest = None

    def unwrap(self, card, cmd):
        plain_cla = cmd.cla & 0xF0
        card.sm_ctx = {"header": cmd.raw[:4], "extended": cmd.extended, "out_only": False}
        if card.host_nonce is None:
            raise CardError(0x6985)
        if not cmd.data or cmd.data[0] != 0x87:
            card.sm_ctx["out_only"] = True
            return Apdu(plain_cla, cmd.ins, cmd.p1, cmd.p2, cmd.data, cmd.ne)
        if card.challenge is None:
            raise CardError(0x6985)
        try:
            if not cmd.extended:
                c = smr.unwrap_command(cmd.raw, card.challenge, self.kenc, self.kmac)
                return Apdu(plain_cla, c.ins, c.p1, c.p2, c.data, c.le or None)
            return self._unwrap_long(card, cmd, plain_cla)
        except smr.SmError:
            raise CardError(0x6988)

    def _unwrap_long(self, card, cmd, plain_cla):
        body = cmd.data
        if len(body) < 3 or body[0] != 0x87:
            raise smr.SmError("no DO87")
        if body[1] == 0x82:
            n, hdr = body[2] << 8 | body[3], 4
        else:
            n, hdr = body[1], 2
        do87, rest = body[:hdr + n], body[hdr + n:]
        if len(do87) != hdr + n or len(rest) != 10 or rest[:2] != b"\x8E\x08":
            raise smr.SmError("layout")
        mac_in = smr.pad1(card.challenge + bytes([smr.protected_cla(cmd.cla)]) + cmd.raw[1:4]
                          + b"\0" * 4 + do87)
        if smr.retail_mac(self.kmac, mac_in) != rest[2:]:
            raise smr.SmError("MAC")
        value = do87[hdr:]
        if value[:1] != b"\x01":
            raise smr.SmError("padding indicator")
        data = smr.unpad2(smr.tdes_cbc_decrypt(self.kenc, value[1:]))
        return Apdu(plain_cla, cmd.ins, cmd.p1, cmd.p2, data, None)

    def _mac(self, card, header, objects):
        return smr.retail_mac(self.kmac, smr._mac_input(card.host_nonce, header, objects))

    def wrap(self, card, cmd, plain, response):
        ctx = card.sm_ctx
        header, sw = ctx["header"], sw_bytes(response.sw)
        data = response.data
        if not data:
            do99 = b"\x99\x02" + sw
            return Response(do99 + b"\x8E\x08" + self._mac(card, header, do99), response.sw)
        short = smr.wrap_response(data, sw, card.host_nonce, header, self.kenc, self.kmac, do99=False)
        if len(short) <= 258:
            card.wire_log.append(("short", data, short))
            return Response(short[:-2], response.sw)
        value = b"\x01" + smr.tdes_cbc_encrypt(self.kenc, smr.pad2(data))
        if ctx["extended"]:
            objs = b"\x87" + smr.encode_length(len(value), "ber") + value + b"\x99\x02" + sw
            return Response(objs + b"\x8E\x08" + self._mac(card, header, objs), response.sw)
        # Chained: the card's length quirk and its own MAC padding.
        objs = b"\x87" + bytes([len(value) & 0xFF]) + value
        x = card.host_nonce + bytes([smr.protected_cla(header[0])]) + header[1:4] + b"\0" * 4 + objs
        x += b"\0" * (8 - len(x) % 8)
        whole = objs + b"\x8E\x08" + smr.retail_mac(self.kmac, x)
        card.chain_rest = (header, whole[256:], sw)
        return Response(whole[:256], 0x6310)


class CnsCard(Card):
    atr = ATR
    protocol = "T=1"
    handlers = {
        0x86: "cmd_set_random",
        0x22: "cmd_mse",
        0x2A: "cmd_pso",
        0xE0: "cmd_create_file",
        0xE4: "cmd_delete_file",
        0xDA: "cmd_put_data",
        (0xB0, 0xDF): "cmd_extend_bso",
        (0x90, 0x24): "cmd_change_key_data",
        0x46: "cmd_generate",
    }

    def __init__(self, incard=False, refuse_nonces=False, chain_6c=False, mse_6700=0, short_moduli=0, **kw):
        self.incard, self.refuse_nonces, self.chain_6c, self.mse_6700 = incard, refuse_nonces, chain_6c, mse_6700
        # the next `short_moduli` generations give a modulus one bit short (first byte 40-7F)
        self.short_moduli = short_moduli
        self.keys = {0x01: Key.generate(0x01, 1024, 0x10), 0x10: Key.generate(0x10, 2048, 0x9A)}
        self.certs = {0x01: _certificate(self.keys[0x01], "CNS TEST"), 0x10: _certificate(self.keys[0x10], "DS TEST")}
        k1 = self.keys[0x01]
        mf = DF(0x3F00, pins=[Pin(0x10, pad_pin(PIN), 3, puk=0x11), Pin(0x11, pad_pin(PUK), 3),
                              Pin(0x9A, pad_pin(DS_PIN), 3, puk=0x9B), Pin(0x9B, pad_pin(DS_PUK), 3)],
                children=[
                    DF(0x1000, children=[EF(0x1002, SERIAL, update=NEVER), EF(0x1003, SERIAL, update=NEVER)]),
                    DF(0x1100, children=[EF(0x1101, self.certs[0x01], update=NEVER),
                                         EF(0x1102, b"0000400A" + b"08TEST CNS", update=NEVER)]),
                    DF(0x1400, children=[EF(0x9010, self.certs[0x10], update=NEVER)]),
                    EF(0x3F01, _b(k1.n, 128) + _b(k1.e, 8), update=NEVER),
                ])
        self.host_nonce = None
        self.chain_rest = None
        self.chain_6c_sent = False
        self.sm_ctx = None
        self.wire_log = []
        self.env = None
        kw.setdefault("sm", CnsSecureMessaging())
        super().__init__(mf=mf, **kw)

    # --- transport: the 6310 continuation

    def process_apdu(self, raw):
        raw = bytes(raw)
        if self.chain_rest is not None and len(raw) == 5 and raw[:4] == self.chain_rest[0]:
            header, rest, sw = self.chain_rest
            if raw[4] == 0 and self.chain_6c and not self.chain_6c_sent:
                self.chain_6c_sent = True
                out = bytes([0x6C, len(rest) & 0xFF])
            else:
                self.chain_rest, self.chain_6c_sent = None, False
                out = rest + sw
            with self._lock:
                self.log.append(LogEntry(raw, Apdu.parse(raw), None, out))
                if self.log_path:
                    with open(self.log_path, "a") as f:
                        f.write("%s %s\n" % (raw.hex().upper(), out.hex().upper()))
            return out
        self.chain_rest, self.chain_6c_sent = None, False
        return super().process_apdu(raw)

    def _shape(self, cmd, resp):
        # A protected answer is sized by the protection, not by the Le of the wire
        # command (the net length in the response-only form).
        if self._last_plain is not None and self._last_plain.secure:
            return resp.data + sw_bytes(resp.sw)
        return super()._shape(cmd, resp)

    # --- files

    def fcp(self, node):
        body = b""
        if isinstance(node, RecordEF):
            body += _tlv1(0x80, node.size.to_bytes(2, "big"))
            body += _tlv1(0x82, bytes([0x05 if node.tlv else 0x02, 0x00, 0x00]))
        elif isinstance(node, EF):
            body += _tlv1(0x80, node.size.to_bytes(2, "big")) + _tlv1(0x82, b"\x01\x00\x00")
        else:
            body += _tlv1(0x81, (4096).to_bytes(2, "big")) + _tlv1(0x82, b"\x38\x00\x00")
        body += _tlv1(0x83, node.fid.to_bytes(2, "big")) + _tlv1(0x85, b"\x01")
        body += _tlv1(0x86, getattr(node, "ac_bytes", b"\x00" * 9))
        body += _tlv1(0xCB, getattr(node, "sm_bytes", b"\xFF" * 24))
        return body

    def select_answer(self, node, p2):
        if (p2 & 0x0C) == 0x0C:
            return b""
        return _tlv1(0x62, self.fcp(node))

    def cmd_read_binary(self, a):
        ef, offset = self._binary_target(a)
        if offset >= ef.size:
            self.check_access(ef, ef.read)
            return Response(b"", 0x6282)
        out = super().cmd_read_binary(a)
        if a.secure and (a.ne is None or a.le_max):
            # what fits in one short protected answer
            if isinstance(out, Response):
                out.data = out.data[:224]
            else:
                out = out[:224]
        return out

    def _condition(self, b):
        return ALWAYS if b == 0 else NEVER if b == 0xFF else b

    def cmd_create_file(self, a):
        if len(a.data) < 2 or a.data[0] != 0x62:
            raise CardError(0x6A80)
        t = parse_card_tlv(a.data[2:] if a.data[1] != 0x82 else a.data[4:])
        if 0x83 not in t or 0x82 not in t:
            raise CardError(0x6A80)
        fid = int.from_bytes(t[0x83], "big")
        if self.current_df.child(fid) is not None:
            raise CardError(0x6A89)
        ac = t.get(0x86, b"")
        self.check_access(self.current_df, self._condition(getattr(self.current_df, "ac_bytes", b"\0" * 9)[7]))
        if t[0x82][0] == 0x38:
            node = DF(fid)
        elif t[0x82][0] in (0x02, 0x04, 0x05):
            size = int.from_bytes(t.get(0x80, b"\0\0"), "big")
            node = RecordEF(fid, size=size, read=self._condition(ac[0] if ac else 0),
                            update=self._condition(ac[1] if len(ac) > 1 else 0),
                            append=self._condition(ac[2] if len(ac) > 2 else 0), tlv=t[0x82][0] == 0x05)
        else:
            size = int.from_bytes(t.get(0x80, b"\0\0"), "big")
            node = EF(fid, b"", size=size, read=self._condition(ac[0] if ac else 0),
                      update=self._condition(ac[1] if len(ac) > 1 else 0))
        node.ac_bytes = ac
        node.sm_bytes = t.get(0xCB, b"\xFF" * 24)
        self.current_df.add(node)
        self.select_node(node)
        return None

    def cmd_delete_file(self, a):
        if a.p1 not in (0x00, 0x09) or len(a.data) != 2:
            raise CardError(0x6A86)
        if a.data[0] in (0x20, 0x21) and a.data[1] in self.keys:
            # a key object (its two halves go together: deleting either drops the key)
            key = self.keys[a.data[1]]
            if key.pin is not None and not self.find_pin(key.pin, self.mf).verified:
                raise CardError(0x6982)
            del self.keys[a.data[1]]
            return None
        node = self.current_df.child(int.from_bytes(a.data, "big"))
        if node is None:
            raise CardError(0x6A82)
        ac = getattr(node, "ac_bytes", b"")
        self.check_access(node, self._condition(ac[5]) if len(ac) > 5 else "always")
        self.current_df.children.remove(node)
        self.current_ef = None
        return None

    # --- secure-messaging challenges

    def cmd_get_challenge(self, a):
        if self.refuse_nonces and self.challenge is not None and self.host_nonce is not None:
            raise CardError(0x6985)
        return super().cmd_get_challenge(a)

    def cmd_set_random(self, a):
        if a.cla != 0x80 or len(a.data) != 8:
            raise CardError(0x6700)
        if self.refuse_nonces and self.challenge is not None and self.host_nonce is not None:
            raise CardError(0x6985)
        self.host_nonce = a.data
        return None

    # --- keys

    def cmd_mse(self, a):
        if a.p1 == 0xF3:
            if self.mse_6700 > 0:
                self.mse_6700 -= 1
                raise CardError(0x6700)
            self.env = None
            return None
        if a.p1 == 0xF1 and a.p2 in (0xB6, 0xB8) and len(a.data) == 3 and a.data[:2] == b"\x83\x01":
            if a.data[2] not in self.keys:
                raise CardError(0x6A88)
            self.env = (a.p2, a.data[2])
            return None
        raise CardError(0x6A86)

    def _key(self, template):
        if self.env is None or self.env[0] != template:
            raise CardError(0x6985)
        key = self.keys[self.env[1]]
        if key.pin is not None and not self.find_pin(key.pin, self.mf).verified:
            raise CardError(0x6982)
        return key

    def cmd_pso(self, a):
        if (a.p1, a.p2) == (0x80, 0x86):
            key = self._key(0xB8)
            f = self.current_df.child(int.from_bytes(a.data, "big"), EF) if len(a.data) == 2 else None
            if f is not None:
                f.data[:key.size] = key.private_op(bytes(f.data[:key.size]))
                return None
            if not a.data or a.data[0] != 0:
                raise CardError(0x6A80)
            return key.private_op(a.data[1:])
        if (a.p1, a.p2) == (0x9E, 0x9A):
            key = self._key(0xB6)
            f = self.current_df.child(int.from_bytes(a.data, "big"), EF) if len(a.data) == 2 else None
            if f is not None:
                d = bytes(f.data)
                if d[0] != 0x9A:
                    raise CardError(0x6A80)
                n, start = (d[2], 3) if d[1] == 0x81 else (d[1], 2)
                sig = key.sign(d[start:start + n])
                f.data[:len(sig)] = sig
                return None
            return key.sign(a.data)
        raise CardError(0x6A86)

    def cmd_put_data(self, a):
        if (a.p1, a.p2) != (0x01, 0x6E):
            raise CardError(0x6A88)
        t = parse_card_tlv(a.data)
        ident, props = t.get(0x83, b""), t.get(0x85, b"")
        if len(ident) != 2 or ident[0] not in (0x20, 0x21) or len(props) < 3:
            raise CardError(0x6A80)
        bits = 2048 if props[2] in (0x0A, 0x8A, 0x0E) else 1024
        use = t.get(0x86, b"\xFF")[0]
        key = self.keys.get(ident[1])
        if key is None or ident[0] == 0x20:
            key = Key(ident[1], bits, None if use == 0 else use)
            key.extended = bits == 1024
            self.keys[ident[1]] = key
        return None

    def cmd_extend_bso(self, a):
        key = self.keys.get(a.p2)
        if a.p1 not in (0x20, 0x21) or key is None:
            raise CardError(0x6A88)
        return None

    def cmd_change_key_data(self, a):
        key = self.keys.get(a.p2 & 0x7F)
        if a.p1 not in (0x20, 0x21) or key is None or not (a.p2 & 0x80):
            raise CardError(0x6A88)
        if key.bits == 2048 and len(a.data) in (130, 10):
            return self._crt_part(key, a.p1, a.data)
        if len(a.data) not in (key.size, key.size + 1, 8) and a.p1 == 0x20:
            raise CardError(0x6700)
        if a.p1 == 0x20:
            key.n = _i(a.data)
        else:
            key.d = _i(a.data)
        return None

    # CRT form of 2048-bit key values: offset (2 bytes) and a 128-byte part; modulus
    # object: p at 0000, q at 0080; exponent object: q^-1 mod p at 0000, d mod (p-1) at
    # 0080, d mod (q-1) at 0100, the public exponent (8 bytes) at 0180. The key works
    # once p, q and the public exponent are in.
    CRT = {(0x20, 0x0000): "p", (0x20, 0x0080): "q", (0x21, 0x0000): "qinv", (0x21, 0x0080): "dp",
           (0x21, 0x0100): "dq", (0x21, 0x0180): "e"}

    def _crt_part(self, key, obj, data):
        name = self.CRT.get((obj, int.from_bytes(data[:2], "big")))
        if name is None or (name == "e") != (len(data) == 10):
            raise CardError(0x6A80)
        parts = key.__dict__.setdefault("crt", {})
        parts[name] = _i(data[2:])
        if all(k in parts for k in ("p", "q", "e")):
            p, q, e = parts["p"], parts["q"], parts["e"]
            key.n, key.e, key.d = p * q, e, pow(e, -1, (p - 1) * (q - 1))
        return None

    def cmd_generate(self, a):
        if a.p1 != 0 or a.p2 != 0:
            raise CardError(0x6A86)
        if len(a.data) < 6 or a.data[0] != 0x20:
            raise CardError(0x6A80)
        if self.incard and len(a.data) != 8:
            raise CardError(0x6700)
        key = self.keys.get(a.data[1])
        if key is None:
            raise CardError(0x6A88)
        short = self.short_moduli > 0
        self.short_moduli -= short
        fresh = Key.generate(key.kid, key.bits - short, key.pin)
        key.n, key.e, key.d = fresh.n, fresh.e, fresh.d
        fid = int.from_bytes(a.data[2:4], "big")
        if fid:
            f = self.current_df.child(fid)
            if isinstance(f, RecordEF):
                # 1024-bit public-key record file: 10 (modulus), 11 (exponent)
                mod, exp = _b(key.n, key.size), _b(key.e, 3)
                f.records = [bytearray([0x10, len(mod) + 2, len(mod) + 1, 0]) + mod,
                             bytearray([0x11, len(exp) + 2, len(exp) + 1, 0]) + exp]
                return None
            if f is None or not isinstance(f, EF):
                raise CardError(0x6A82)
            pub = _b(key.n, key.size) + _b(key.e, 8)
            if len(f.data) < len(pub):
                raise CardError(0x6A84)
            f.data[:len(pub)] = pub
        return None


def make_card():
    return CnsCard()


def make_incard_card():
    return CnsCard(incard=True, refuse_nonces=True, chain_6c=True, mse_6700=2)


# ---------------------------------------------------------------- oracle for specs

def _public(cert_hex):
    cert = x509.load_der_x509_certificate(bytes.fromhex(cert_hex))
    return cert.public_key()


def main(argv):
    """oracle verify CERT DATA SIG       -> "ok" when SIG^e mod n is DATA in a type-1 block
       oracle encrypt CERT MSG           -> PKCS#1 v1.5 cryptogram
       oracle unwrap CMD C               -> the plain command sm_reference reads in CMD
       oracle wrap DATA SW H HEADER      -> sm_reference's protected answer
       oracle pubkey CERT                -> modulus exponent"""
    if len(argv) < 2 or argv[0] != "oracle":
        print(main.__doc__)
        return 2
    op, args = argv[1], argv[2:]
    if op == "verify":
        nums = _public(args[0]).public_numbers()
        k = (nums.n.bit_length() + 7) // 8
        data, sig = bytes.fromhex(args[1]), bytes.fromhex(args[2])
        block = _b(pow(_i(sig), nums.e, nums.n), k)
        want = data if len(data) == k else b"\x00\x01" + b"\xFF" * (k - 3 - len(data)) + b"\x00" + data
        print("ok" if len(sig) == k and block == want else "bad")
    elif op == "verifyn":
        n, e, data, sig = (bytes.fromhex(x) for x in args)
        k = len(n)
        block = _b(pow(_i(sig), _i(e), _i(n)), k)
        print("ok" if block == b"\x00\x01" + b"\xFF" * (k - 3 - len(data)) + b"\x00" + data else "bad")
    elif op == "genkey":
        nums = rsa.generate_private_key(public_exponent=65537, key_size=int(args[0])).private_numbers()
        k = int(args[0]) // 8
        print(_b(nums.public_numbers.n, k).hex().upper(), _b(nums.d, k).hex().upper())
    elif op == "encrypt":
        print(_public(args[0]).encrypt(bytes.fromhex(args[1]), padding.PKCS1v15()).hex().upper())
    elif op == "pubkey":
        nums = _public(args[0]).public_numbers()
        k = (nums.n.bit_length() + 7) // 8
        print(_b(nums.n, k).hex().upper(), _b(nums.e, (nums.e.bit_length() + 7) // 8).hex().upper())
    elif op == "unwrap":
        c = smr.unwrap_command(bytes.fromhex(args[0]), bytes.fromhex(args[1]), TEST_KENC, TEST_KMAC)
        out = bytes([c.cla & 0xF0]) + c.header[1:]
        out += (bytes([len(c.data)]) + c.data) if c.data else b""
        out += bytes([c.le & 0xFF]) if c.le else b""
        print(out.hex().upper())
    elif op == "wrap":
        print(smr.wrap_response(bytes.fromhex(args[0]), bytes.fromhex(args[1]), bytes.fromhex(args[2]),
                                bytes.fromhex(args[3]), TEST_KENC, TEST_KMAC, do99=False).hex().upper())
    else:
        print(main.__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
