"""Card side of DO87/DO8E secure messaging, for card simulators and their tests.

A host wraps a command as
    CLA' INS P1 P2 Lc' | 87 L 01 C | 8E 08 M | Le'
with CLA' = (CLA & FC) | 0C, C the data padded by ISO 9797-1 method 2 and
enciphered by triple-DES CBC under kenc from a zero IV (a command without data
still carries the block 80 00 .. 00), M the retail MAC under kmac over
    SSC | CLA' INS P1 P2 | 00 00 00 00 | DO87, zero-padded to 8 bytes,
L one byte (cryptogram length + 1, not BER), Lc' = len(DO87) + 10 and
Le' = 00 (no Le), Le + 21 (Le 1..233) or FF (Le 234 and more).

A card answers
    87 L 01 C' (or 81 L data) | [99 02 SW1 SW2] | 8E 08 M' | SW1 SW2
with L one byte up to FE or FF hi lo, and M' over
    SSC | CLA' INS P1 P2 of the command | 00 00 00 00 | the whole payload object,
zero-padded. DO99 and the status word are not MACed.

The SSC (8 bytes) is the caller's: this module never advances it.
Debian's python3-cryptography only; TripleDES with one 8-byte key is single DES.
"""

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

__all__ = [
    "SmError", "Command", "pad1", "pad2", "unpad2", "tdes_cbc_encrypt", "tdes_cbc_decrypt",
    "retail_mac", "protected_cla", "encode_length", "unwrap_command", "wrap_response",
]


class SmError(Exception):
    """A protected command that the card must refuse."""


class Command:
    """An unwrapped command. `le` is 0 without Le, Le' - 21 for Le' 22..254, and
    256 for Le' FF (the host asked for 234 bytes or more: send what there is)."""

    def __init__(self, cla, ins, p1, p2, data, le):
        self.cla, self.ins, self.p1, self.p2, self.data, self.le = cla, ins, p1, p2, data, le

    @property
    def header(self):
        return bytes([self.cla, self.ins, self.p1, self.p2])

    def __repr__(self):
        return "Command(%s data=%s le=%d)" % (self.header.hex(), self.data.hex(), self.le)


def pad1(data, block=8):
    return data + b"\0" * (-len(data) % block)


def pad2(data, block=8):
    data = data + b"\x80"
    return data + b"\0" * (-len(data) % block)


def unpad2(data, block=8):
    """Strict removal: 80 then zeros, inside the last block."""
    i = data.rfind(b"\x80")
    if i < 0 or i < len(data) - block or data[i + 1:].strip(b"\0"):
        raise SmError("bad padding")
    return data[:i]


def _ecb(key, data, encrypt):
    c = Cipher(algorithms.TripleDES(key), modes.ECB())
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def _cbc(key, data, encrypt):
    if len(data) % 8:
        raise SmError("length not a multiple of 8")
    c = Cipher(algorithms.TripleDES(key), modes.CBC(b"\0" * 8))
    op = c.encryptor() if encrypt else c.decryptor()
    return op.update(data) + op.finalize()


def tdes_cbc_encrypt(key, data):
    return _cbc(key, data, True)


def tdes_cbc_decrypt(key, data):
    return _cbc(key, data, False)


def retail_mac(key, data):
    """ISO 9797-1 MAC algorithm 3, three keys K1 K2 K3, padding method 1."""
    if len(key) != 24 or not data:
        raise SmError("bad MAC input")
    last = _cbc(key[:8], pad1(data), True)[-8:]
    return _ecb(key[16:], _ecb(key[8:16], last, False), True)


def protected_cla(cla):
    return (cla & 0xFC) | 0x0C


def encode_length(n, form="card"):
    """Length bytes of an object: 'card' is the format of this family (one byte
    up to FE, else FF hi lo); 'ber' the BER long forms some cards write."""
    if form == "card":
        return bytes([n]) if n < 0xFF else bytes([0xFF, n >> 8, n & 0xFF])
    if n < 0x80:
        return bytes([n])
    return bytes([0x81, n]) if n <= 0xFF else bytes([0x82, n >> 8, n & 0xFF])


def _objects(body):
    """Card-format objects of a command body; SmError for a bad structure."""
    out, pos = [], 0
    while pos < len(body):
        if len(body) - pos < 2:
            raise SmError("truncated object")
        tag, n, hdr = body[pos], body[pos + 1], 2
        if n == 0xFF:
            if len(body) - pos < 4:
                raise SmError("truncated length")
            n, hdr = body[pos + 2] << 8 | body[pos + 3], 4
        if pos + hdr + n > len(body):
            raise SmError("object runs past the end")
        out.append((tag, body[pos:pos + hdr + n], body[pos + hdr:pos + hdr + n]))
        pos += hdr + n
    return out


def _mac_input(ssc, header, obj):
    return pad1(ssc + bytes([protected_cla(header[0])]) + bytes(header[1:4]) + b"\0" * 4 + obj)


def unwrap_command(apdu, ssc, kenc, kmac=None):
    """Checks and deciphers a protected command as the card must; SmError when
    the card must refuse it (bad layout, MAC or padding)."""
    kmac = kmac or kenc
    apdu = bytes(apdu)
    if len(apdu) < 5:
        raise SmError("too short")
    cla, ins, p1, p2, lc = apdu[:5]
    if cla & 0x0C != 0x0C:
        raise SmError("CLA does not announce secure messaging")
    body = apdu[5:5 + lc]
    rest = apdu[5 + lc:]
    if len(body) != lc or len(rest) > 1:
        raise SmError("Lc' does not match the APDU")
    le_prime = rest[0] if rest else 0
    objs = _objects(body)
    if [t for t, _, _ in objs] != [0x87, 0x8E]:
        raise SmError("expected DO87 then DO8E")
    (_, do87, v87), (_, _, mac) = objs
    if len(mac) != 8 or retail_mac(kmac, _mac_input(ssc, apdu, do87)) != mac:
        raise SmError("MAC")
    if not v87 or v87[0] != 0x01:
        raise SmError("padding indicator")
    data = unpad2(tdes_cbc_decrypt(kenc, v87[1:]))
    le = 0 if le_prime == 0 else 256 if le_prime == 0xFF else le_prime - 21
    if le < 0:
        raise SmError("Le' below 22")
    return Command(protected_cla(cla), ins, p1, p2, data, le)


def wrap_response(data, sw, ssc, command, kenc, kmac=None, plain=False, do99=True, mac=True, form="card"):
    """A protected response to `command` (at least its 4 header bytes):
    enciphered DO87 or, with `plain`, DO81; then DO99 with `sw` when asked,
    DO8E when `mac`, and the status word `sw` (2 bytes)."""
    kmac = kmac or kenc
    if plain:
        payload = b"\x81" + encode_length(len(data), form) + data
    else:
        value = b"\x01" + tdes_cbc_encrypt(kenc, pad2(data))
        payload = b"\x87" + encode_length(len(value), form) + value
    out = payload
    if do99:
        out += b"\x99\x02" + sw
    if mac:
        out += b"\x8E\x08" + retail_mac(kmac, _mac_input(ssc, command, payload))
    return out + sw
