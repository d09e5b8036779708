#!/usr/bin/env python3
"""Oracle for the engine operation specs (python3-cryptography): makes keys and
signatures, and checks what the engine produced. Answers are Lua table sources.

  keys MSG_HEX                 RSA-2048 and P-256/P-384 keys, signatures over MSG
  check_pss N E P Q SIG MSG HASH SALT      -> ok
  decrypt MODE N E P Q CT [HASH MGFHASH]   -> the message (PKCS#1 v1.5 or OAEP)
  aes_cbc_pad KEY IV DATA                  -> the ciphertext
"""
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec, padding, rsa, utils
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives import padding as sympad

H = {"sha1": hashes.SHA1, "sha256": hashes.SHA256, "sha384": hashes.SHA384, "sha512": hashes.SHA512}


def hx(b):
    return b.hex()


def num(i, n):
    return i.to_bytes(n, "big").hex()


def rsa_key(n, e, p, q):
    n, e, p, q = (int(x, 16) for x in (n, e, p, q))
    d = pow(e, -1, (p - 1) * (q - 1))
    pub = rsa.RSAPublicNumbers(e, n)
    return rsa.RSAPrivateNumbers(p, q, d, d % (p - 1), d % (q - 1), pow(q, -1, p), pub).private_key()


def lua(d):
    def val(v):
        if isinstance(v, dict):
            return "{" + ", ".join("%s = %s" % (k, val(x)) for k, x in v.items()) + "}"
        if isinstance(v, bool):
            return "true" if v else "false"
        return '"%s"' % v
    return "return " + val(d)


def keys(msg):
    msg = bytes.fromhex(msg)
    k = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    pn = k.private_numbers()
    out = {"rsa": {"n": num(pn.public_numbers.n, 256), "e": "010001", "p": "%x" % pn.p, "q": "%x" % pn.q,
                   "d": num(pn.d, 256)}}
    for name in H:
        out["rsa"]["pkcs_" + name] = hx(k.sign(msg, padding.PKCS1v15(), H[name]()))
        out["rsa"]["pss_" + name] = hx(k.sign(msg, padding.PSS(mgf=padding.MGF1(H[name]()),
                                                               salt_length=H[name]().digest_size), H[name]()))
    for curve, size, cname in ((ec.SECP256R1(), 32, "p256"), (ec.SECP384R1(), 48, "p384")):
        e = ec.generate_private_key(curve)
        pub = e.public_key().public_numbers()
        c = {"x": num(pub.x, size), "y": num(pub.y, size)}
        for name in H:
            r, s = utils.decode_dss_signature(e.sign(msg, ec.ECDSA(H[name]())))
            c["ecdsa_" + name] = num(r, size) + num(s, size)
        out[cname] = c
    return out


def main(argv):
    cmd = argv[0]
    if cmd == "keys":
        print(lua(keys(argv[1])))
    elif cmd == "check_pss":
        n, e, p, q, sig, msg, h, salt = argv[1:9]
        key = rsa_key(n, e, p, q).public_key()
        try:
            key.verify(bytes.fromhex(sig), bytes.fromhex(msg),
                       padding.PSS(mgf=padding.MGF1(H[h]()), salt_length=int(salt)), H[h]())
            print(lua({"ok": True}))
        except Exception:  # noqa: BLE001 - any failure is a bad signature
            print(lua({"ok": False}))
    elif cmd == "decrypt":
        mode, n, e, p, q, ct = argv[1:7]
        key = rsa_key(n, e, p, q)
        if mode == "oaep":
            pad = padding.OAEP(mgf=padding.MGF1(H[argv[8]]()), algorithm=H[argv[7]](), label=None)
        else:
            pad = padding.PKCS1v15()
        print(lua({"message": hx(key.decrypt(bytes.fromhex(ct), pad))}))
    elif cmd == "aes_cbc_pad":
        key, iv, data = (bytes.fromhex(x) for x in argv[1:4])
        p = sympad.PKCS7(128).padder()
        padded = p.update(data) + p.finalize()
        c = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
        print(lua({"ct": hx(c.update(padded) + c.finalize())}))
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv[1:])
