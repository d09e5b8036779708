"""The full-PKCS#11 file system of InCard/TS cards, card side: builders for the
simulator's fixtures and parsers for the tests that inspect what a host wrote.

Root DF 2FFF (or 4FFF):
  0000  main file (>= 64 bytes): version major/minor; object table (objects 0-31 in
        bytes 3-6, 32-55 in bytes 12-14, 56-63 in byte 64, little-endian bit sets); key
        tables (1024-bit key objects 0x21+i in bytes 7-8, 2048-bit 0x41+i in byte 11);
        label in bytes 15-47; file-system flags in byte 63
  8000 + n*0x100 + type*0x10 + attr   files of object n
        types: public key 0, private key 1, certificate 2, secret key 3, data 4
        attrs: main 0, label 1, id 2, subject 3, issuer 4, serial 5, modulus 6,
               exponent 7, value 8, application 9, object id 10
  attribute file: 00, length (2), CRC-16/CCITT-FALSE (2), value
  main attribute file (version 2): flags (2, big-endian), then 2-byte-length fields
"""

PUB, PRIV, CERT, SECRET, DATA = 0, 1, 2, 3, 4
MAIN, LABEL, ID, SUBJECT, ISSUER, SERIAL, MODULUS, EXPONENT, VALUE, APPLICATION, OBJECT_ID = range(11)

# version-2 flags
F2 = {"MODIFIABLE": 0x0001, "TRUSTED": 0x0002, "LOCAL": 0x0004, "ENCRYPT": 0x0008, "DECRYPT": 0x0010,
      "SIGN": 0x0020, "VERIFY": 0x0040, "SIGN_RECOVER": 0x0080, "VERIFY_RECOVER": 0x0100, "WRAP": 0x0200,
      "UNWRAP": 0x0400, "ALWAYS_AUTHENTICATE": 0x0800, "DERIVE": 0x1000, "COPYABLE": 0x2000,
      "NOT_DESTROYABLE": 0x8000}

# version-2 field names per kind, in file order (private keys have the key object first)
FIELDS2 = {
    PUB: ["label", "id", "subject", "start", "end", "bits"],
    PRIV: ["label", "id", "subject", "start", "end", "modulus", "exponent"],
    CERT: ["label", "id"],
    DATA: ["label", "application", "object_id"],
}


def fid(n, kind, attr):
    return 0x8000 + n * 0x100 + kind * 0x10 + attr


def crc16(data):
    crc = 0xFFFF
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021) if crc & 0x8000 else crc << 1
            crc &= 0xFFFF
    return crc


def attr_file(value):
    value = bytes(value)
    return b"\x00" + len(value).to_bytes(2, "big") + crc16(value).to_bytes(2, "big") + value


def parse_attr_file(data):
    """(value, crc ok) of an attribute file."""
    data = bytes(data)
    n = int.from_bytes(data[1:3], "big")
    value = data[5:5 + n]
    return value, int.from_bytes(data[3:5], "big") == crc16(value)


def main_attr2(kind, flags=(), kid=None, **fields):
    out = bytearray(sum(F2[f] for f in flags).to_bytes(2, "big"))
    if kind == PRIV:
        out.append(kid)
    for name in FIELDS2[kind]:
        v = fields.get(name, b"")
        if name == "bits":
            if v == b"":
                continue
            v = int(v).to_bytes(2, "big")
        out += len(v).to_bytes(2, "big") + bytes(v)
    return bytes(out)


def parse_main_attr2(kind, data):
    data = bytes(data)
    flags = int.from_bytes(data[:2], "big")
    out = {"flags": {k for k, v in F2.items() if flags & v}}
    pos = 2
    if kind == PRIV:
        out["kid"], pos = data[2], 3
    for name in FIELDS2[kind]:
        if pos + 2 > len(data):
            break
        n = int.from_bytes(data[pos:pos + 2], "big")
        out[name] = data[pos + 2:pos + 2 + n]
        pos += 2 + n
    if "bits" in out:
        out["bits"] = int.from_bytes(out["bits"], "big")
    return out


def _bits_set(value, nbytes, base):
    return {base + i for i in range(8 * nbytes) if value >> i & 1}


def parse_main(data):
    data = bytes(data)
    objects = _bits_set(int.from_bytes(data[2:6], "little"), 4, 0)
    objects |= _bits_set(int.from_bytes(data[11:14] + data[63:64], "little"), 4, 32)
    return {
        "major": data[0], "minor": data[1], "objects": objects,
        "keys1024": _bits_set(int.from_bytes(data[6:8], "little"), 2, 0x21),
        "keys2048": _bits_set(data[10], 1, 0x41),
        "label": data[14:47].rstrip(b"\x00"), "fsflags": data[62],
    }


def build_main(label=b"", objects=(), keys1024=(), keys2048=(), major=2, minor=0):
    m = bytearray(64)
    m[0], m[1] = major, minor
    lo = sum(1 << n for n in objects if n < 32)
    hi = sum(1 << (n - 32) for n in objects if n >= 32)
    m[2:6] = lo.to_bytes(4, "little")
    h = hi.to_bytes(4, "little")
    m[11:14], m[63] = h[:3], h[3]
    m[6:8] = sum(1 << (k - 0x21) for k in keys1024).to_bytes(2, "little")
    m[10] = sum(1 << (k - 0x41) for k in keys2048)
    m[14:14 + len(label)] = label
    return bytes(m)


def pubkey_records(modulus, exponent):
    """Records of a 1024-bit public-key value file."""
    def rec(tag, v):
        return bytes([tag, len(v) + 2, len(v) + 1, 0]) + v
    return [rec(0x10, modulus), rec(0x11, exponent)]
