"""The full-PKCS#11 file system of the InCard/TS card through pkcs11-tool, openssl and
PyKCS11: listing, certificates and data read back equal to the card's files, signatures
verified by openssl, the PIN-policy object and the PIN lengths it sets; then writing:
key generation, certificate and data objects written and deleted, attribute changes,
each checked in the simulator's files (parsed by tests/cards/p11_layout.py).

    p11fs_ts_test.py <libtavop11.so> <source dir> <tavo-logdecipher>
Run under tests/cards/pcscd_fixture.py with tests/cards/ts_card.py:make_p11_card.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "cards"))
import p11_layout as p11  # noqa: E402
from ts_card import P11_POLICY  # noqa: E402
from ts_env import PIN, TsInstallation  # noqa: E402

try:
    import PyKCS11
except ImportError:
    PyKCS11 = None

failures, passes = [], []
ROOT = "3F002FFF"
CKO_PIN_POLICY = 0x80001000


def check(what, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + what)
    (passes if ok else failures).append(what)
    if not ok:
        print(detail)


def run(*cmd, env=None, stdin=None):
    r = subprocess.run(list(cmd), env=env, capture_output=True, timeout=120, input=stdin)
    return r.returncode, (r.stdout + r.stderr).decode("utf-8", "replace")


def card_files():
    """The simulator's file tree after its last command: {path: {"data"|"records", "ac"}}."""
    with open(os.environ["TAVO_BENCH_APDU_LOG_0"] + ".fs") as f:
        return json.load(f)


def card_file(n, kind, attr, files=None):
    files = files or card_files()
    e = files.get(ROOT + "%04X" % p11.fid(n, kind, attr))
    if e is None:
        return None
    if "records" in e:
        return [bytes.fromhex(r) for r in e["records"]]
    return bytes.fromhex(e["data"])


def card_main(files=None):
    return p11.parse_main(bytes.fromhex((files or card_files())[ROOT + "0000"]["data"]))


def blocks(out, kind):
    """pkcs11-tool -O output split into the blocks of one object kind."""
    parts, cur = [], None
    for line in out.splitlines():
        if line and not line.startswith(" "):
            cur = [line] if line.startswith(kind) else None
            if cur is not None:
                parts.append(cur)
        elif cur is not None:
            cur.append(line)
    return ["\n".join(p) for p in parts]


def block_with(out, kind, label):
    return next((b for b in blocks(out, kind) if "label:" in b and label in b), "")


def main(library, src, decipher):
    if shutil.which("pkcs11-tool") is None or shutil.which("openssl") is None:
        print("pkcs11-tool or openssl is not installed")
        return 77
    work = tempfile.mkdtemp(prefix="tavo-p11fs-e2e-")
    with TsInstallation(library, src) as inst:
        def tool(*args):
            return run("pkcs11-tool", "--module", inst.module, *args, env=inst.env)

        def login(*args):
            return tool("--login", "--pin", PIN, *args)

        def f(name):
            return os.path.join(work, name)

        read_side(tool, login, f)
        policy_object(inst)
        write_side(tool, login, f)
        set_attributes(inst)
    shutil.rmtree(work, ignore_errors=True)
    print("%d passed, %d failed" % (len(passes), len(failures)))
    return 1 if failures else 0


def read_side(tool, login, f):
    rc, out = tool("-O")
    pub = block_with(out, "Public Key Object", "P11 key 2048")
    check("-O: full-P11 public key, certificate and public data without login",
          rc == 0 and "RSA 2048 bits" in pub and "ID:         a2" in pub and "encrypt, verify" in pub
          and "CN=P11 TEST 1024" in block_with(out, "Certificate Object", "P11 key 1024")
          and "tavo tests" in block_with(out, "Data object", "P11 public data")
          and "P11 private data" not in out and "Private Key Object" not in out, out)
    rc, out = login("-O")
    k1, k2 = (block_with(out, "Private Key Object", "P11 key %d" % b) for b in (1024, 2048))
    check("--login -O: full-P11 private keys (sign, decrypt, local) and the private data object",
          rc == 0 and all("ID:         a%d" % i in k and "decrypt, sign" in k and "local" in k
                          and "sensitive" in k for i, k in ((1, k1), (2, k2)))
          and "private" in block_with(out, "Data object", "P11 private data"), out)

    files = card_files()
    for bits, key_id, n in ((1024, "a1", 2), (2048, "a2", 5)):
        rc, out = tool("--read-object", "--type", "cert", "--id", key_id, "-o", f("c%d.der" % bits))
        with open(f("c%d.der" % bits), "rb") as fh:
            got = fh.read() if rc == 0 else b""
        value, crc_ok = p11.parse_attr_file(card_file(n, p11.CERT, p11.VALUE, files))
        check("the %d-bit certificate read back equals the card's value file" % bits,
              rc == 0 and crc_ok and got == value, out)
        rc2, out2 = run("openssl", "x509", "-inform", "DER", "-in", f("c%d.der" % bits), "-pubkey", "-noout",
                        "-out", f("p%d.pem" % bits))
        with open(f("data"), "wb") as fh:
            fh.write(b"full-PKCS#11 objects of the InCard/TS card\n" * 10)
        rc, out = login("--sign", "-m", "SHA256-RSA-PKCS", "--id", key_id, "-i", f("data"), "-o", f("s"))
        rc3, out3 = run("openssl", "dgst", "-sha256", "-verify", f("p%d.pem" % bits), "-signature", f("s"),
                        f("data"))
        check("--sign with the %d-bit full-P11 key, verified by openssl" % bits,
              rc == 0 and rc2 == 0 and rc3 == 0 and "Verified OK" in out3, out + out2 + out3)

    for label, n, login_needed in (("P11 public data", 6, False), ("P11 private data", 40, True)):
        rc, out = (login if login_needed else tool)("--read-object", "--type", "data", "--label", label,
                                                    "-o", f("d"))
        with open(f("d"), "rb") as fh:
            got = fh.read() if rc == 0 else b""
        check("--read-object of '%s' equals the card's value file" % label,
              rc == 0 and got == p11.parse_attr_file(card_file(n, p11.DATA, p11.VALUE, files))[0], out)

    rc, out = tool("-T")
    check("-T: the PIN lengths follow the card's PIN policy (6 to 8)",
          rc == 0 and "pin min/max        : %d/%d" % tuple(P11_POLICY[:2]) in out, out)


def card_object(kind, label, files=None):
    """(number, parsed main file) of the card's object of `kind` labelled `label`."""
    files = files or card_files()
    for n in sorted(card_main(files)["objects"]):
        d = card_file(n, kind, p11.MAIN, files)
        if d is not None:
            m = p11.parse_main_attr2(kind, d)
            if m.get("label") == label:
                return n, m
    return None, None


def write_side(tool, login, f):
    from cryptography import x509
    from cryptography.hazmat.primitives import serialization

    before = card_main()
    rc, out = login("--keypairgen", "--key-type", "rsa:2048", "--id", "b2", "--label", "gen2048")
    after, files = card_main(), card_files()
    npub, mpub = card_object(p11.PUB, b"gen2048", files)
    npriv, mpriv = card_object(p11.PRIV, b"gen2048", files)
    check("--keypairgen rsa:2048: two new objects and a 2048-bit key object on the card",
          rc == 0 and len(after["objects"] - before["objects"]) == 2 and npub is not None
          and npriv is not None and mpriv["kid"] in after["keys2048"] - before["keys2048"]
          and mpub["bits"] == 2048 and mpub["id"] == b"\xb2", out)
    rc, out = tool("--read-object", "--type", "pubkey", "--id", "b2", "-o", f("gen.der"))
    with open(f("gen.der"), "rb") as fh:
        pub = serialization.load_der_public_key(fh.read()) if rc == 0 else None
    value = card_file(npub, p11.PUB, p11.VALUE, files) if npub is not None else b""
    check("the generated public key read back is the one in the card's value file",
          pub is not None and pub.public_numbers().n == int.from_bytes(value[:256], "big"), out)
    rc, out = login("--sign", "-m", "SHA256-RSA-PKCS", "--id", "b2", "-i", f("data"), "-o", f("gs"))
    rc2, out2 = run("openssl", "dgst", "-sha256", "-verify", f("gen.der"), "-keyform", "DER", "-signature",
                    f("gs"), f("data"))
    check("a signature with the generated key verifies with its public key",
          rc == 0 and rc2 == 0 and "Verified OK" in out2, out + out2)

    run("openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", f("wk.pem"), "-subj",
        "/CN=written by the test", "-days", "30", "-outform", "DER", "-out", f("w.der"))
    with open(f("w.der"), "rb") as fh:
        cert = fh.read()
    rc, out = login("--write-object", f("w.der"), "--type", "cert", "--id", "c1", "--label", "written cert")
    rc2, out2 = tool("--read-object", "--type", "cert", "--id", "c1", "-o", f("wback.der"))
    with open(f("wback.der"), "rb") as fh:
        back = fh.read() if rc2 == 0 else b""
    n, m = card_object(p11.CERT, b"written cert")
    stored = p11.parse_attr_file(card_file(n, p11.CERT, p11.VALUE)) if n is not None else (b"", False)
    check("--write-object of a certificate: read back equal; on the card its main and value files",
          rc == 0 and back == cert and m["id"] == b"\xc1" and stored[1]
          and (stored[0] == cert or stored[0][:2] in (b"\x5a\x82", b"\x7a\x82")), out + out2)
    x509.load_der_x509_certificate(back or cert)

    with open(f("wd"), "wb") as fh:
        fh.write(b"a data object written by the test")
    rc, out = login("--write-object", f("wd"), "--type", "data", "--label", "written data",
                    "--application-label", "tavo writer")
    rc2, out2 = tool("--read-object", "--type", "data", "--label", "written data", "-o", f("wdback"))
    with open(f("wdback"), "rb") as fh:
        back = fh.read() if rc2 == 0 else b""
    nd, md = card_object(p11.DATA, b"written data")
    check("--write-object of a data object: read back equal and in the card's value file",
          rc == 0 and back == b"a data object written by the test" and md["application"] == b"tavo writer"
          and p11.parse_attr_file(card_file(nd, p11.DATA, p11.VALUE)) == (back, True), out + out2)

    for bits in (1024, 2048):
        run("openssl", "genrsa", "-out", f("ik.pem"), str(bits))
        run("openssl", "rsa", "-in", f("ik.pem"), "-outform", "DER", "-out", f("ik.der"))
        run("openssl", "rsa", "-in", f("ik.pem"), "-pubout", "-outform", "DER", "-out", f("ip.der"))
        before = card_main()
        key_id = "e%d" % (bits // 1024)
        rc, out = login("--write-object", f("ik.der"), "--type", "privkey", "--id", key_id, "--label", "imported")
        rc2, out2 = login("--write-object", f("ip.der"), "--type", "pubkey", "--id", key_id, "--label", "imported")
        rc3, out3 = login("--sign", "-m", "SHA256-RSA-PKCS", "--id", key_id, "-i", f("data"), "-o", f("is"))
        rc4, out4 = run("openssl", "dgst", "-sha256", "-verify", f("ip.der"), "-keyform", "DER", "-signature",
                        f("is"), f("data"))
        after = card_main()
        table = "keys2048" if bits > 1024 else "keys1024"
        with open(f("ip.der"), "rb") as fh:
            n = serialization.load_der_public_key(fh.read()).public_numbers().n
        kids = after[table] - before[table]
        card_keys = card_files()["keys"]
        check("--write-object of a %d-bit key pair: a new key object holding its modulus, signing "
              "verified by openssl" % bits,
              rc == rc2 == rc3 == rc4 == 0 and "Verified OK" in out4 and len(kids) == 1
              and int(card_keys["%02X" % kids.pop()]["n"], 16) == n
              and len(after["objects"] - before["objects"]) == 2, out + out2 + out3 + out4)

    rc, out = login("--delete-object", "--type", "data", "--label", "written data")
    rc2, out2 = tool("-O")
    check("--delete-object: gone from the listing, its main file and table bit gone from the card",
          rc == 0 and "written data" not in out2 and nd not in card_main()["objects"]
          and card_file(nd, p11.DATA, p11.MAIN) is None, out + out2)


def set_attributes(inst):
    if PyKCS11 is None:
        print("skip: python3-pykcs11 is not installed")
        return
    saved = dict(os.environ)
    os.environ.clear()
    os.environ.update(inst.env)
    try:
        lib = PyKCS11.PyKCS11Lib()
        lib.load(inst.module)
        slot = lib.getSlotList(tokenPresent=True)[0]
        s = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
        s.login(PIN)
        h = s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE), (PyKCS11.CKA_LABEL, "written cert")])
        s.setAttributeValue(h[0], [(PyKCS11.CKA_LABEL, "renamed cert"), (PyKCS11.CKA_ID, (0xC2,))])
        n, m = card_object(p11.CERT, b"renamed cert")
        check("C_SetAttributeValue of label and id: on the card's main file",
              n is not None and m["id"] == b"\xc2", "card: %r" % (m,))
        h2 = s.findObjects([(PyKCS11.CKA_LABEL, "renamed cert")])
        check("C_SetAttributeValue: the object answers to its new label", len(h2) == 1)
        s.logout()
        s.closeSession()
        del lib
    finally:
        os.environ.clear()
        os.environ.update(saved)


def policy_object(inst):
    if PyKCS11 is None:
        print("skip: python3-pykcs11 is not installed")
        return
    saved = dict(os.environ)
    os.environ.clear()
    os.environ.update(inst.env)
    try:
        lib = PyKCS11.PyKCS11Lib()
        lib.load(inst.module)
        slot = lib.getSlotList(tokenPresent=True)[0]
        s = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION)
        found = s.findObjects([(PyKCS11.CKA_CLASS, CKO_PIN_POLICY)])
        value = bytes(s.getAttributeValue(found[0], [PyKCS11.CKA_VALUE])[0]) if len(found) == 1 else b""
        check("the PIN-policy object: one object whose value is the card's policy file",
              value == P11_POLICY.ljust(10, b"\0"), "found %d, value %r" % (len(found), value))
        s.closeSession()
        del lib
    finally:
        os.environ.clear()
        os.environ.update(saved)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    preload = os.environ.get("TAVO_CLIENT_PRELOAD")  # PyKCS11 loads the library in this process
    if preload and os.environ.get("LD_PRELOAD") != preload:
        os.environ.update(LD_PRELOAD=preload, ASAN_OPTIONS="detect_leaks=0")
        os.execv(sys.executable, [sys.executable] + sys.argv)
    sys.exit(main(*sys.argv[1:]))
