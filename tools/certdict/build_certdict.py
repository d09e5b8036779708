#!/usr/bin/env python3
"""Builds the certificate-compression dictionary of the zlib script module.

Makes a set of certification-authority certificates with the openssl command
line, reduces each to a skeleton (subject replaced by an empty SEQUENCE, public
key by an rsaEncryption key with an empty BIT STRING, signature by an empty BIT
STRING; version, serial number, algorithm identifiers, issuer, validity and
extensions kept), concatenates the skeletons into crypto/data/certdict.bin and
writes the packed form with its length and Adler-32 into crypto/zlib.lua.

Run from anywhere: python3 tools/certdict/build_certdict.py
The certificates are random (keys, serial numbers), so every run gives another
dictionary; certificates stored with one dictionary need that same one to be
read back, so rebuild only when no stored data depends on the current one.
"""
import base64
import os
import subprocess
import tempfile
import zlib

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT_BIN = os.path.join(ROOT, "crypto", "data", "certdict.bin")
MODULE = os.path.join(ROOT, "crypto", "zlib.lua")

# (issuer common name, organisation, days of validity, digest, extension profile)
AUTHORITIES = [
    ("Tavo Qualified Signature CA", "Tavo Trust Services", 7300, "sha256", "root"),
    ("Tavo Certification Services CA", "Tavo Trust Services", 7300, "sha256", "root"),
    ("Tavo Time Stamping Authority", "Tavo Trust Services", 5475, "sha256", "tsa"),
    ("Tavo Qualified Signature CA 2", "Tavo Trust Services", 5475, "sha256", "sub"),
    ("Tavo Authentication CA", "Tavo Trust Services", 3650, "sha256", "sub"),
    ("Tavo National Services CA", "Tavo Public Registry", 7300, "sha256", "root"),
    ("Tavo Registry Signature CA", "Tavo Public Registry", 3650, "sha256", "sub"),
    ("Tavo Registry Time Stamping", "Tavo Public Registry", 3650, "sha256", "tsa"),
    ("Tavo Legacy Signature CA", "Tavo Trust Services", 7300, "sha1", "root"),
    ("Tavo Legacy Time Stamping", "Tavo Trust Services", 7300, "sha1", "tsa"),
    ("Tavo Card Issuing CA", "Tavo Card Services", 3650, "sha384", "sub"),
    ("Tavo Card Root CA", "Tavo Card Services", 9125, "sha512", "root"),
]

PROFILES = {
    "root": ["basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign,cRLSign",
             "subjectKeyIdentifier=hash", "certificatePolicies=1.3.6.1.4.1.99999.1.1"],
    "sub": ["basicConstraints=critical,CA:TRUE,pathlen:0", "keyUsage=critical,keyCertSign,cRLSign",
            "subjectKeyIdentifier=hash", "authorityKeyIdentifier=keyid:always",
            "certificatePolicies=1.3.6.1.4.1.99999.1.2",
            "crlDistributionPoints=URI:http://crl.tavo.example/ca.crl",
            "authorityInfoAccess=OCSP;URI:http://ocsp.tavo.example/,caIssuers;URI:http://ca.tavo.example/ca.cer"],
    "tsa": ["basicConstraints=critical,CA:FALSE", "keyUsage=critical,digitalSignature,nonRepudiation",
            "extendedKeyUsage=critical,timeStamping", "subjectKeyIdentifier=hash",
            "crlDistributionPoints=URI:http://crl.tavo.example/tsa.crl"],
}


def tlv(data, pos):
    """(tag, header length, contents length) of the element at pos."""
    tag = data[pos]
    first = data[pos + 1]
    if first < 0x80:
        return tag, 2, first
    k = first & 0x7F
    return tag, 2 + k, int.from_bytes(data[pos + 2:pos + 2 + k], "big")


def elements(data):
    out, pos = [], 0
    while pos < len(data):
        tag, hl, cl = tlv(data, pos)
        out.append(data[pos:pos + hl + cl])
        pos += hl + cl
    return out


def contents(element):
    _, hl, cl = tlv(element, 0)
    return element[hl:hl + cl]


def build(tag, body):
    n = len(body)
    if n < 0x80:
        head = bytes([tag, n])
    else:
        lb = n.to_bytes((n.bit_length() + 7) // 8, "big")
        head = bytes([tag, 0x80 | len(lb)]) + lb
    return head + body


EMPTY_RSA_KEY = build(0x30, build(0x30, bytes.fromhex("06092A864886F70D010101") + b"\x05\x00") + b"\x03\x00")


def skeleton(cert):
    tbs, alg, _sig = elements(contents(cert))
    fields = elements(contents(tbs))
    i = 1 if fields[0][0] == 0xA0 else 0
    # serial, signature, issuer, validity, subject, spki follow the optional version
    fields[i + 4] = b"\x30\x00"
    fields[i + 5] = EMPTY_RSA_KEY
    return build(0x30, build(0x30, b"".join(fields)) + alg + b"\x03\x00")


def make_certificates(work):
    certs = []
    for n, (cn, org, days, dg, profile) in enumerate(AUTHORITIES):
        key = os.path.join(work, "k%d.pem" % n)
        crt = os.path.join(work, "c%d.der" % n)
        cmd = ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
               "-outform", "DER", "-out", crt,
               "-subj", "/C=XX/O=%s/OU=Certification Services/CN=%s" % (org, cn),
               "-" + dg, "-days", str(days)]
        for ext in PROFILES[profile]:
            cmd += ["-addext", ext]
        subprocess.run(cmd, check=True, capture_output=True)
        with open(crt, "rb") as f:
            certs.append(f.read())
    return certs


def write_module(dictionary):
    packed = base64.b64encode(zlib.compress(dictionary, 9)).decode()
    lines = [packed[i:i + 100] for i in range(0, len(packed), 100)]
    rotated = dictionary[15:] + dictionary[:15]
    block = ["-- BEGIN certdict (written by tools/certdict/build_certdict.py)",
             "local DICT_LEN = %d" % len(dictionary),
             "local DICT_ADLER = 0x%08X" % zlib.adler32(dictionary),
             "local DICT2_ADLER = 0x%08X" % zlib.adler32(rotated),
             "local DICT_PACKED = [[", *lines, "]]",
             "-- END certdict"]
    with open(MODULE) as f:
        text = f.read()
    head, rest = text.split("-- BEGIN certdict", 1)
    _, tail = rest.split("-- END certdict\n", 1)
    with open(MODULE, "w") as f:
        f.write(head + "\n".join(block) + "\n" + tail)


def main():
    with tempfile.TemporaryDirectory() as work:
        certs = make_certificates(work)
    dictionary = b"".join(skeleton(c) for c in certs)
    with open(OUT_BIN, "wb") as f:
        f.write(dictionary)
    write_module(dictionary)
    print("%d skeletons, %d bytes, Adler-32 0x%08X" % (len(certs), len(dictionary), zlib.adler32(dictionary)))


if __name__ == "__main__":
    main()
