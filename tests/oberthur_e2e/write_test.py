"""Writing the Oberthur card through the installed library: pkcs11-tool (each call a new
process) and PyKCS11 create every kind, generate pairs on the card and in software,
change attributes and destroy; the card's files (the simulator's dump) and new
processes' listings show the result, python3-cryptography checks the signatures.

    write_test.py <libtavop11.so> <source dir>
Run under tests/cards/pcscd_fixture.py with tests/cards/oberthur_card.py:make_write_card
in reader 0.
"""
import os
import shutil
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "piv_e2e"))
sys.path.insert(0, HERE)
from p11_session import Session, pkcs11_tool, work_folder  # noqa: E402
from piv_env import Checks, PivInstallation  # noqa: E402

try:
    import PyKCS11
except ImportError:
    PyKCS11 = None
from cryptography import x509  # noqa: E402
from cryptography.hazmat.primitives import hashes, serialization  # noqa: E402
from cryptography.hazmat.primitives import padding as sympad  # noqa: E402
from cryptography.hazmat.primitives.asymmetric import ec, ed25519, padding, rsa, utils  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402

PIN = "12345"
P256 = bytes.fromhex("06082A8648CE3D030107")
ED25519_OID = bytes.fromhex("06032B6570")
check = Checks()


def verifies(fn):
    try:
        fn()
        return True
    except Exception:  # noqa: BLE001
        return False


def ecdsa_ok(pub, sig, data):
    n = len(sig) // 2
    der = utils.encode_dss_signature(int.from_bytes(sig[:n], "big"), int.from_bytes(sig[n:], "big"))
    return verifies(lambda: pub.verify(der, data, ec.ECDSA(hashes.SHA256())))


def aes_cbc_pad(key, iv, plain):
    p = sympad.PKCS7(128).padder()
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    return enc.update(p.update(plain) + p.finalize()) + enc.finalize()


def card_files():
    """The card's files as the simulator dumped them: path -> bytes."""
    out = {}
    with open(os.environ["TAVO_BENCH_APDU_LOG_0"] + ".files") as f:
        for line in f:
            k, _, v = line.strip().partition(" ")
            out[k] = bytes.fromhex(v)
    return out


def entries(list_fid):
    data = card_files()["3F00/1400/" + list_fid]
    return [data[i:i + 5] for i in range(0, len(data), 5)]


def entry_of(ident):
    for lst in ("4000", "5000"):
        for e in entries(lst):
            if e[0] in (0xFE, 0xFF) and e[1:3] == ident.to_bytes(2, "big"):
                return e
    return None


def field(attr_file, n, dates=False):
    """Field n (0-based) of an attribute file: 2-byte lengths, and with `dates` the two
    8-byte dates of keys after label and id."""
    pos = 2
    for i in range(n):
        if dates and i == 2:
            pos += 16
        pos += 2 + int.from_bytes(attr_file[pos:pos + 2], "big")
    if dates and n == 2:
        pos += 16
    return attr_file[pos + 2:pos + 2 + int.from_bytes(attr_file[pos:pos + 2], "big")]


def rsa_key_entry(key_id):
    """(number, entry) of the RSA private key whose attribute file holds CKA_ID key_id."""
    files = card_files()
    for e in entries("5000"):
        if e[0] in (0xFE, 0xFF) and e[1] == 0x30:
            attr = files.get("3F00/1400/9002/31%02X" % e[2])
            if attr is not None and field(attr, 1) == key_id:
                return e[2], e
    return None, None


def main(library, src):
    if shutil.which("pkcs11-tool") is None or PyKCS11 is None:
        print("pkcs11-tool or python3-pykcs11 is not installed")
        return 77
    f = work_folder("tavo-oberthur-write-")

    with PivInstallation(library, src) as inst:
        def tool(*args):
            return pkcs11_tool(inst, "--login", "--pin", PIN, *args)

        def listing():
            return tool("-O")[1]

        # certificate and public data object
        cert_der = open(os.environ["TAVO_BENCH_APDU_LOG_0"] + ".cns.der", "rb").read() \
            if os.path.exists(os.environ["TAVO_BENCH_APDU_LOG_0"] + ".cns.der") else None
        if cert_der is None:
            tool("-L")
            cert_der = open(os.environ["TAVO_BENCH_APDU_LOG_0"] + ".cns.der", "rb").read()
        open(f("cert.der"), "wb").write(cert_der)
        rc, out = tool("--write-object", f("cert.der"), "--type", "cert", "--id", "77", "--label", "e2e cert")
        e = entry_of(0x2002)
        stored = card_files().get("3F00/1400/9001/2002", b"")
        check("certificate written: entry 2002 with its length, value file as it is or compressed",
              rc == 0 and e is not None and int.from_bytes(e[3:5], "big") == len(cert_der)
              and (stored == cert_der or (stored[:2] == b"\x5a\x82" and len(stored) < len(cert_der))), out)
        rc, out = tool("--read-object", "--type", "cert", "--id", "77", "-o", f("back.der"))
        check("a new process reads the certificate back",
              rc == 0 and open(f("back.der"), "rb").read() == cert_der and "e2e cert" in listing(), out)

        open(f("data.bin"), "wb").write(b"data of the e2e test")
        rc, out = tool("--write-object", f("data.bin"), "--type", "data", "--label", "e2e data")
        rc2, out2 = tool("--read-object", "--type", "data", "--label", "e2e data", "-o", f("data.back"))
        check("public data object written and read back by a new process",
              rc == 0 and rc2 == 0 and open(f("data.back"), "rb").read() == b"data of the e2e test"
              and card_files().get("3F00/1400/9001/5002") == b"data of the e2e test", out + out2)

        # RSA private key import (1024 bits), signing verified with its public key
        key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
        open(f("key.der"), "wb").write(key.private_bytes(serialization.Encoding.DER,
                                                          serialization.PrivateFormat.TraditionalOpenSSL,
                                                          serialization.NoEncryption()))
        rc, out = tool("--write-object", f("key.der"), "--type", "privkey", "--id", "78", "--label", "e2e imported",
                       "--usage-sign")
        open(f("msg"), "wb").write(b"signed on the Oberthur card\n" * 10)
        rc2, out2 = tool("--sign", "-m", "SHA256-RSA-PKCS", "--id", "78", "-i", f("msg"), "-o", f("sig"))
        ok = False
        if rc == 0 and rc2 == 0:
            try:
                key.public_key().verify(open(f("sig"), "rb").read(), open(f("msg"), "rb").read(),
                                        padding.PKCS1v15(), hashes.SHA256())
                ok = True
            except Exception as exc:  # noqa: BLE001
                out2 += str(exc)
        check("imported RSA key signs (verified with its public key) in a new process", ok, out + out2)

        # RSA pair generated on the card
        rc, out = tool("--keypairgen", "--key-type", "rsa:1024", "--id", "79", "--label", "e2e gen", "--usage-sign")
        rc2, out2 = tool("--read-object", "--type", "pubkey", "--id", "79", "-o", f("gen.pub"))
        rc3, out3 = tool("--sign", "-m", "SHA256-RSA-PKCS", "--id", "79", "-i", f("msg"), "-o", f("sig2"))
        ok = False
        if rc == 0 and rc2 == 0 and rc3 == 0:
            try:
                pub = serialization.load_der_public_key(open(f("gen.pub"), "rb").read())
                pub.verify(open(f("sig2"), "rb").read(), open(f("msg"), "rb").read(), padding.PKCS1v15(),
                           hashes.SHA256())
                ok = True
            except Exception as exc:  # noqa: BLE001
                out3 += str(exc)
        check("generated RSA pair signs, verified with the public key read by a new process", ok, out + out2 + out3)
        check("the temporary public-key file is gone", "3F00/1400/9002/3200#1" not in card_files())

        # EC pair generated on the card: the point on file is the card's scalar times G
        rc, out = tool("--keypairgen", "--key-type", "EC:prime256v1", "--id", "7b", "--label", "e2e ec")
        files = card_files()
        ec_ok = False
        for k, v in files.items():
            if k.startswith("3F00/1400/9ECC!39"):
                kid = k[-2:]
                attr = files.get("3F00/1400/9ECC/71" + kid)
                scalar = int.from_bytes(v[2:], "big")
                point = ec.derive_private_key(scalar, ec.SECP256R1()).public_key().public_bytes(
                    serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
                ec_ok = ec_ok or (attr is not None and field(attr, 3, dates=True) == b"\x04\x41" + point)
        check("EC pair generated on the card, its point in the attribute file", rc == 0 and ec_ok, out)

        # Ed25519 in software, EC, Ed25519 and AES imports, attribute changes: PyKCS11
        saved = dict(os.environ)
        os.environ.clear()
        os.environ.update(inst.env)
        session = Session(inst.module, PIN, rw=True)
        s = session.s
        try:
            oid = bytes.fromhex("06032B6570")
            pub_t = [(PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_EC_PARAMS, oid), (PyKCS11.CKA_LABEL, "e2e ed")]
            priv_t = [(PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_LABEL, "e2e ed")]
            mech = PyKCS11.Mechanism(PyKCS11.CKM_EC_EDWARDS_KEY_PAIR_GEN, None)
            hpub, hpriv = s.generateKeyPair(pub_t, priv_t, mech)
            point = bytes(s.getAttributeValue(hpub, [PyKCS11.CKA_EC_POINT])[0])
            ed25519.Ed25519PublicKey.from_public_bytes(point[2:])
            files = card_files()
            ed_files = [k for k in files if k.startswith("3F00/1400/9ECC/90")]
            check("Ed25519 pair generated in software: the enciphered secret in 9ECC, the public key listed",
                  len(point) == 34 and len(ed_files) == 1 and point[2:] not in files[ed_files[0]])
            data = b"signed by a key written through the library"
            sig = bytes(s.sign(hpriv, data, PyKCS11.Mechanism(PyKCS11.CKM_EDDSA, None)))
            check("the generated Ed25519 key signs (verified with its public key)",
                  verifies(lambda: ed25519.Ed25519PublicKey.from_public_bytes(point[2:]).verify(sig, data)))

            gen_ec = s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_LABEL, "e2e ec")])
            ec_pub = s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_LABEL, "e2e ec")])
            ok = len(gen_ec) == 1 and len(ec_pub) == 1
            if ok:
                pt = bytes(s.getAttributeValue(ec_pub[0], [PyKCS11.CKA_EC_POINT])[0])[2:]
                sig = bytes(s.sign(gen_ec[0], data, PyKCS11.Mechanism(PyKCS11.CKM_ECDSA_SHA256, None)))
                ok = ecdsa_ok(ec.EllipticCurvePublicKey.from_encoded_point(ec.SECP256R1(), pt), sig, data)
            check("the EC pair generated on the card signs (verified with its listed public key)", ok)

            key = ec.generate_private_key(ec.SECP256R1())
            scalar = key.private_numbers().private_value.to_bytes(32, "big")
            h = s.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_EC),
                                (PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_SIGN, True),
                                (PyKCS11.CKA_LABEL, "e2e ec import"), (PyKCS11.CKA_EC_PARAMS, P256),
                                (PyKCS11.CKA_VALUE, scalar)])
            sig = bytes(s.sign(h, data, PyKCS11.Mechanism(PyKCS11.CKM_ECDSA_SHA256, None)))
            check("an imported EC key signs on the card", ecdsa_ok(key.public_key(), sig, data))

            seed = os.urandom(32)
            h = s.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY),
                                (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_EC_EDWARDS), (PyKCS11.CKA_TOKEN, True),
                                (PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_SIGN, True),
                                (PyKCS11.CKA_LABEL, "e2e ed import"), (PyKCS11.CKA_EC_PARAMS, ED25519_OID),
                                (PyKCS11.CKA_VALUE, seed)])
            sig = bytes(s.sign(h, data, PyKCS11.Mechanism(PyKCS11.CKM_EDDSA, None)))
            pk = ed25519.Ed25519PrivateKey.from_private_bytes(seed).public_key()
            check("an imported Ed25519 seed signs", verifies(lambda: pk.verify(sig, data)))

            aes_key = os.urandom(32)
            iv = os.urandom(16)
            h = s.createObject([(PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_AES),
                                (PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_LABEL, "e2e aes import"),
                                (PyKCS11.CKA_VALUE, aes_key)])
            ct = bytes(s.encrypt(h, data, PyKCS11.Mechanism(PyKCS11.CKM_AES_CBC_PAD, iv)))
            check("an imported AES key enciphers as AES-CBC does", ct == aes_cbc_pad(aes_key, iv, data))
            h = s.generateKey([(PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_PRIVATE, True),
                               (PyKCS11.CKA_VALUE_LEN, 16), (PyKCS11.CKA_LABEL, "e2e aes gen")],
                              PyKCS11.Mechanism(PyKCS11.CKM_AES_KEY_GEN, None))
            ct = bytes(s.encrypt(h, data, PyKCS11.Mechanism(PyKCS11.CKM_AES_CBC_PAD, iv)))
            back = bytes(s.decrypt(h, ct, PyKCS11.Mechanism(PyKCS11.CKM_AES_CBC_PAD, iv)))
            check("a generated AES key enciphers and deciphers", back == data and ct != data)

            data = s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA), (PyKCS11.CKA_LABEL, "e2e data")])[0]
            s.setAttributeValue(data, [(PyKCS11.CKA_LABEL, "e2e data renamed")])
            gen = s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_ID, (0x79,))])[0]
            s.setAttributeValue(gen, [(PyKCS11.CKA_LABEL, "e2e gen renamed")])
        finally:
            session.close()
            os.environ.clear()
            os.environ.update(saved)
        out = listing()
        check("the imported and generated keys are listed by a new process",
              all(x in out for x in ("e2e ec import", "e2e ed import", "e2e aes import", "e2e aes gen", "e2e ed")), out)
        check("label changes read back by a new process", "e2e data renamed" in out and "e2e gen renamed" in out, out)
        check("label change in the card's attribute files",
              field(card_files()["3F00/1400/9001/5102"], 0) == b"e2e data renamed")

        n_before, _ = rsa_key_entry(b"\x79")
        rc, out = tool("--set-id", "7a", "--id", "79", "--type", "privkey")
        n, _ = rsa_key_entry(b"\x7a")
        check("--set-id rewrites the key's attribute file", rc == 0 and n is not None and n == n_before, out)

        # destruction
        rc, out = tool("--delete-object", "--type", "privkey", "--id", "7a")
        files = card_files()
        check("deleted key: entry freed, attribute file and key objects gone",
              rc == 0 and n is not None and entry_of(0x3000 + n) is None
              and b"\x00\xFA\xFE\x00\x00" in entries("5000")
              and "3F00/1400/9002/31%02X" % n not in files and "3F00/1400/9002!21%02X" % n not in files, out)
        rc, out = tool("--delete-object", "--type", "cert", "--id", "77")
        out2 = listing()
        check("deleted certificate gone from the card and a new process's listing",
              rc == 0 and "3F00/1400/9001/2002" not in card_files() and "e2e cert" not in out2
              and "e2e gen renamed" not in out2, out + out2)
        keys_before = [k for k in card_files() if k.startswith("3F00/1400/9ECC!")]
        rc, out = tool("--delete-object", "--type", "privkey", "--label", "e2e ec import")
        rc2, out2 = tool("--delete-object", "--type", "secrkey", "--label", "e2e aes import")
        keys_after = [k for k in card_files() if k.startswith("3F00/1400/9ECC!")]
        out3 = listing()
        check("deleted EC and AES keys: their key objects gone, not listed by a new process",
              rc == 0 and rc2 == 0 and len(keys_before) - len(keys_after) == 2
              and "e2e ec import" not in out3 and "e2e aes import" not in out3, out + out2 + out3)
    return check.result()


if __name__ == "__main__":
    # PyKCS11 loads the library into this process: the clients' sanitizer runtime first.
    preload = os.environ.get("TAVO_CLIENT_PRELOAD")
    if preload and os.environ.get("LD_PRELOAD") != preload:
        os.environ.update(LD_PRELOAD=preload, ASAN_OPTIONS="detect_leaks=0")
        os.execv(sys.executable, [sys.executable] + sys.argv)
    sys.exit(main(*sys.argv[1:3]))
