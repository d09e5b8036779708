"""pkcs11-tool and openssl against the library over the small CNS-class products, one
simulated card per reader (tests/cards/small_cns_cards.py): one table of cases over
the products.

    pkcs11_tool_small_test.py <libtavop11.so> <source dir>
Run under tests/cards/pcscd_fixture.py with the cards of PRODUCTS in their readers.
"""
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ts_e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "pkcs11_e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "cards"))
import fixture  # noqa: E402
import id_cards  # noqa: E402
import securesim_card  # noqa: E402
import small_cns_cards as cards  # noqa: E402
from ts_env import Checks, leaks, run  # noqa: E402

WRONG_PIN, NEW_PIN = "Zx8Pk4", "Mc2Yt6"  # letters no hex dump holds

# label: the token label; reader: its reader; certs, sign, decrypt: the ids of the
# certificates, of the keys that sign and of those that decipher; tries: PIN tries shown
# in the token flags (None: the product shows no counters); objects: what a logged-in
# listing shows; pin_ops: the product changes and unblocks its PIN.
def _hex(*names):
    return [n.encode().hex() if isinstance(n, str) else n.hex() for n in names]


SIAE_IDS = _hex(b"SIAEKEY1", b"SIAEKEY3")
PRODUCTS = [
    dict(name="siae", label="SIAE-" + cards.SIAE_SERIAL.decode(), pin=cards.SIAE_PIN.decode(),
         puk=cards.SIAE_PUK.decode(), certs=SIAE_IDS, sign=SIAE_IDS, decrypt=SIAE_IDS, tries=5,
         objects=dict(cert=2, priv=2, pub=0)),
    dict(name="cardos44", label="Firma Sicura Telecom Italia", pin=cards.CARDOS_PIN.decode(),
         puk=cards.CARDOS_PUK.decode(), certs=["4501", "4502"], sign=["4501", "4502"], decrypt=["4501", "4502"],
         tries=None, objects=dict(cert=2, priv=2, pub=2)),
    dict(name="cmg", label="CMG", pin=cards.CMG_PIN.decode(), puk=cards.CMG_PUK.decode(),
         certs=_hex("CNS0", "DS0", "CMG1"), sign=_hex("CNS0", "DS0"), decrypt=_hex("CNS0", "CMG1"), tries=None,
         objects=dict(cert=3, priv=3, pub=3)),
    dict(name="cmd", label="CMD", pin=cards.CMG_PIN.decode(), puk=cards.CMG_PUK.decode(),
         certs=_hex("CMD0", "DS0", "CMD1"), sign=_hex("CMD0", "DS0"), decrypt=_hex("CMD0", "CMD1"), tries=None,
         after_change=_hex("CMD0"),
         objects=dict(cert=3, priv=3, pub=3)),
    dict(name="acxcns", label="CNS-" + id_cards.ACX_SERIAL.hex().upper(), pin=id_cards.ACX_PIN.decode(),
         certs=_hex("CNS1"), sign=_hex("CNS1"), decrypt=[], tries=3, pin_ops=False,
         objects=dict(cert=1, priv=1, pub=0)),
    # its card drops the PIN when the applet is selected again: a signature answered 6982
    # is sent again after the cached PIN
    dict(name="dni_peru", label="OT AWP", pin=id_cards.DNI_PIN.decode(), certs=["02", "55", "56"],
         sign=["02"], decrypt=[], tries=None, pin_ops=False, objects=dict(cert=3, priv=1, pub=1),
         sign_retry=True),
    # PIN counters follow the PIN commands of the process only: not shown to a new one
    dict(name="it_telecom", label="TI SecureSIM", pin=securesim_card.PIN.decode(), puk=securesim_card.PUK.decode(),
         certs=_hex("OBJECT1", "OBJECT2"), sign=_hex("OBJECT1", "OBJECT2"), decrypt=_hex("OBJECT1", "OBJECT2"),
         tries=None, objects=dict(cert=2, priv=2, pub=2)),
]
# SecureSIM answers its first key generation asynchronously: the wait between tries, short.
CONF_EXTRA = "itasyncwaitms=1\n"

COUNTER_FLAGS = ["user PIN count low", "final user PIN try", "user PIN locked"]


def flags_line(out, label):
    """The token flags of the slot whose token has `label` (-L lists every slot)."""
    lines = out.splitlines()
    for i, line in enumerate(lines):
        if line.split(":", 1)[-1].strip() == label and "token label" in line:
            return next((x for x in lines[i:] if "token flags" in x), "")
    return ""


def securesim_writes(inst, check, work):
    """SecureSIM: key generation, a certificate made for the new key written to the
    certificate store and read back, then both deleted."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    from cryptography.x509.oid import NameOID
    import datetime

    p = next(q for q in PRODUCTS if q["name"] == "it_telecom")

    def tool(*args):
        return run("pkcs11-tool", "--module", inst.module, "--token-label", p["label"], *args, env=inst.env)

    def f(what):
        return os.path.join(work, "sim-" + what)

    login = ("--login", "--pin", p["pin"])
    rc, out = tool(*login, "--keypairgen", "--key-type", "rsa:1024", "--label", "new key")
    log = [x.split() for x in open(os.environ["TAVO_BENCH_APDU_LOG_%d" % PRODUCTS.index(p)]) if x.startswith("00460002")]
    check("it_telecom: --keypairgen rsa:1024, the card answering 9201 and 9202 before the key",
          rc == 0 and [x[1][-4:] for x in log] == ["9201", "9202", "9000"], out + repr(log))
    new_id = b"OBJECT3".hex()
    rc, out = tool(*login, "-O")
    check("it_telecom: the new key pair is listed from the key store as slot 3",
          rc == 0 and out.count("Private Key Object") == 3 and new_id in out, out)
    rc, out = tool("--read-object", "--type", "pubkey", "--id", new_id, "-o", f("new.pub"))
    ok = rc == 0
    if ok:
        pub = serialization.load_der_public_key(open(f("new.pub"), "rb").read())
        ca = rsa.generate_private_key(public_exponent=65537, key_size=2048)
        now = datetime.datetime(2024, 1, 1)
        cert = (x509.CertificateBuilder()
                .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "SECURESIM NEW")]))
                .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "THROWAWAY CA")]))
                .public_key(pub).serial_number(77).not_valid_before(now)
                .not_valid_after(now + datetime.timedelta(days=30)).sign(ca, hashes.SHA256())
                .public_bytes(serialization.Encoding.DER))
        with open(f("new.der"), "wb") as fh:
            fh.write(cert)
    check("it_telecom: the new public key reads back", ok, out)
    rc, out = tool(*login, "--write-object", f("new.der"), "--type", "cert", "--id", new_id, "--label", "new")
    check("it_telecom: --write-object writes a certificate to the store", rc == 0, out)
    rc, out = tool("--read-object", "--type", "cert", "--id", new_id, "-o", f("back.der"))
    back = open(f("back.der"), "rb").read() if rc == 0 else b""
    check("it_telecom: a new process reads the certificate back from the store, paired with its key",
          back == open(f("new.der"), "rb").read(), out)
    rc, out = tool(*login, "--delete-object", "--type", "cert", "--id", b"OBJECT1".hex())
    rc2, out2 = tool("-O")
    check("it_telecom: deleting the first certificate leaves the others with their keys' ids",
          rc == 0 and out2.count("Certificate Object") == 2 and b"OBJECT1".hex() not in out2.split("Public Key")[0]
          and new_id in out2, out + out2)
    rc, out = tool("--read-object", "--type", "cert", "--id", new_id, "-o", f("back2.der"))
    check("it_telecom: the new certificate still reads back after the deletion",
          rc == 0 and open(f("back2.der"), "rb").read() == open(f("new.der"), "rb").read(), out)
    # A certificate that does not fit the store file: refused before the store is touched.
    big = (x509.CertificateBuilder()
           .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "TOO BIG")]))
           .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "TOO BIG")]))
           .public_key(pub).serial_number(78).not_valid_before(now).not_valid_after(now + datetime.timedelta(days=30))
           .add_extension(x509.UnrecognizedExtension(x509.ObjectIdentifier("1.3.6.1.4.1.99999.1"), os.urandom(4000)),
                          critical=False)
           .sign(ca, hashes.SHA256()).public_bytes(serialization.Encoding.DER))
    with open(f("big.der"), "wb") as fh:
        fh.write(big)
    rc, out = tool(*login, "--write-object", f("big.der"), "--type", "cert", "--id", "99")
    rc2, out2 = tool("--read-object", "--type", "cert", "--id", new_id, "-o", f("back3.der"))
    check("it_telecom: a certificate too big for the store is refused (CKR_DEVICE_MEMORY), the store intact",
          rc != 0 and "CKR_DEVICE_MEMORY" in out and rc2 == 0
          and open(f("back3.der"), "rb").read() == open(f("new.der"), "rb").read(), out + out2)
    rc, out = tool(*login, "--delete-object", "--type", "privkey", "--id", new_id)
    rc2, out2 = tool(*login, "-O")
    check("it_telecom: deleting the new private key empties its slot",
          rc == 0 and out2.count("Private Key Object") == 2, out + out2)


def client_preload(inst):
    """The sanitizer runtime for the clients of an installation, when the build has one."""
    preload = os.environ.get("TAVO_CLIENT_PRELOAD")
    if preload:
        inst.env["LD_PRELOAD"], inst.env["ASAN_OPTIONS"] = preload, "detect_leaks=0"


def securesim_cache(library, src, settings, check):
    """SecureSIM with the value cache: a second process takes the certificates from the
    cache (fewer reads in the card's log); an attribute write empties it."""
    p = next(q for q in PRODUCTS if q["name"] == "it_telecom")
    apdu_log = os.environ["TAVO_BENCH_APDU_LOG_%d" % PRODUCTS.index(p)]
    with fixture.Installation(library, src, fake_token=False, settings=settings) as inst:
        client_preload(inst)
        with open(inst.module + ".conf", "a") as fh:
            fh.write(CONF_EXTRA + "fastread=true\nfastreadcache=%s\n" % os.path.join(inst.folder, "cache"))

        def reads(*args):
            """The output of one pkcs11-tool run and the READ BINARY commands it sent."""
            before = len(open(apdu_log).readlines())
            rc, out = run("pkcs11-tool", "--module", inst.module, "--token-label", p["label"], *args, env=inst.env)
            return rc, out, sum(1 for x in open(apdu_log).readlines()[before:] if x[2:4] == "B0")

        listing = ("--login", "--pin", p["pin"], "-O")
        rc1, out1, first = reads(*listing)
        rc2, out2, second = reads(*listing)
        check("it_telecom cache: a second process reads the certificates from the cache (%d reads, then %d)"
              % (first, second), rc1 == 0 and rc2 == 0 and 0 < second < first
              and out2.count("Certificate Object") == out1.count("Certificate Object") > 0, out1 + out2)
        text = inst.log_text()
        check("it_telecom cache: the log says where the certificates came from",
              "reading from card..." in text and "using cached value!" in text)
        ids = [x.split()[-1] for x in out2.splitlines() if x.strip().startswith("ID:")] or ["00"]
        rc, out, _ = reads("--login", "--pin", p["pin"], "--set-id", ids[0], "--id", ids[0], "--type", "cert")
        rc3, out3, third = reads(*listing)
        check("it_telecom cache: an attribute write empties the cache, the next process reads the card",
              rc == 0 and rc3 == 0 and third == first, out + out3)


def main(library, src):
    if shutil.which("pkcs11-tool") is None or shutil.which("openssl") is None:
        print("pkcs11-tool or openssl is not installed")
        return 77
    check = Checks()
    work = tempfile.mkdtemp(prefix="tavo-small-e2e-")
    bench = os.environ["TAVO_SIM_CERTS_DIR"]  # the simulators' certificates
    with open(os.environ["TAVO_KEYS_FILE"]) as fh:
        settings = fh.read()  # the card keys the simulators were made with
    with fixture.Installation(library, src, fake_token=False, settings=settings) as inst:
        with open(inst.module + ".conf", "a") as fh:
            fh.write(CONF_EXTRA)
        client_preload(inst)
        for p in PRODUCTS:
            name = p["name"]

            def tool(*args):
                return run("pkcs11-tool", "--module", inst.module, "--token-label", p["label"], *args,
                           env=inst.env)

            def f(what):
                return os.path.join(work, "%s-%s" % (name, what))

            rc, out = tool("-L")
            check("%s: -L names the token" % name, rc == 0 and p["label"] in out, out)
            rc, out = tool("--login", "--pin", p["pin"], "-O")
            counts = dict(cert=out.count("Certificate Object"), priv=out.count("Private Key Object"),
                          pub=out.count("Public Key Object"))
            check("%s: --login -O lists %r" % (name, p["objects"]), rc == 0 and counts == p["objects"],
                  out)

            with open(f("data"), "wb") as fh:
                fh.write(b"end to end over the %s card\n" % name.encode())
            for key_id in p["certs"]:
                rc, out = tool("--read-object", "--type", "cert", "--id", key_id, "-o", f(key_id + ".der"))
                with open(os.path.join(bench, "%s-%s.der" % (name, key_id)), "rb") as fh:
                    want = fh.read()
                got = open(f(key_id + ".der"), "rb").read() if rc == 0 else b""
                check("%s %s: the certificate reads back as the card's" % (name, key_id), got == want, out)
                run("openssl", "x509", "-inform", "DER", "-in", f(key_id + ".der"), "-pubkey", "-noout",
                    "-out", f(key_id + ".pub"))
            for key_id in p["sign"]:
                rc, out = tool("--login", "--pin", p["pin"], "--sign", "-m", "SHA256-RSA-PKCS", "--id", key_id,
                               "-i", f("data"), "-o", f(key_id + ".sig"))
                rc2, out2 = run("openssl", "dgst", "-sha256", "-verify", f(key_id + ".pub"), "-signature",
                                f(key_id + ".sig"), f("data"))
                check("%s %s: --sign SHA256-RSA-PKCS verified by openssl" % (name, key_id),
                      rc == 0 and "Verified OK" in out2, out + out2)
            if p.get("sign_retry"):
                log = open(os.environ["TAVO_BENCH_APDU_LOG_%d" % PRODUCTS.index(p)]).read().split("\n")
                pso = [x.split() for x in log if x.startswith("002A9E9A")]
                check("%s: the signature refused for the PIN (6982) went again after a VERIFY" % name,
                      any(a[1].endswith("6982") and b[1].endswith("9000") for a, b in zip(pso, pso[1:])),
                      "\n".join(log[-20:]))
            for key_id in p["decrypt"]:
                secret = b"a secret for " + key_id.encode()
                with open(f("secret"), "wb") as fh:
                    fh.write(secret)
                run("openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", f(key_id + ".pub"), "-pkeyopt",
                    "rsa_padding_mode:pkcs1", "-in", f("secret"), "-out", f("ct"))
                rc, out = tool("--login", "--pin", p["pin"], "--decrypt", "-m", "RSA-PKCS", "--id", key_id,
                               "-i", f("ct"), "-o", f("pt"))
                plain = open(f("pt"), "rb").read() if rc == 0 else b""
                check("%s %s: --decrypt RSA-PKCS of what openssl enciphered" % (name, key_id),
                      plain == secret, out)

            if not p.get("pin_ops", True):
                # No unblock: one wrong PIN only, then the right one clears the counter.
                rc, out = tool("--login", "--pin", WRONG_PIN, "-O")
                rc2, out2 = tool("-L")
                ok = rc != 0 and "CKR_PIN_INCORRECT" in out
                if p["tries"]:
                    ok = ok and COUNTER_FLAGS[0] in flags_line(out2, p["label"])
                check("%s: a wrong PIN is refused%s" % (name, ", flags '%s'" % COUNTER_FLAGS[0] if p["tries"] else ""),
                      ok, out + out2)
                rc, out = tool("--login", "--pin", p["pin"], "-O")
                rc2, out2 = tool("-L")
                check("%s: the right PIN logs in, the counter flags clear" % name,
                      rc == 0 and all(x not in flags_line(out2, p["label"]) for x in COUNTER_FLAGS), out + out2)
                rc, out = tool("--login", "--pin", p["pin"], "--change-pin", "--new-pin", NEW_PIN)
                check("%s: --change-pin is refused (the product has none)" % name, rc != 0, out)
                continue
            # Wrong PINs down to blocked: each answer, and the counter in the token flags.
            tries = p["tries"] or 3
            for left in range(tries - 1, -1, -1):
                rc, out = tool("--login", "--pin", WRONG_PIN, "-O")
                want = "CKR_PIN_INCORRECT" if left else "CKR_PIN"
                rc2, out2 = tool("-L")
                flag = COUNTER_FLAGS[0] if left > 1 else COUNTER_FLAGS[1] if left == 1 else COUNTER_FLAGS[2]
                shown = flags_line(out2, p["label"])
                ok = rc != 0 and want in out
                if p["tries"]:
                    ok = ok and flag in shown and all(x not in shown for x in COUNTER_FLAGS if x != flag)
                check("%s: wrong PIN, %d left: refused%s" % (name, left, ", flags '%s'" % flag if p["tries"] else ""),
                      ok, out + out2)
            rc, out = tool("--login", "--pin", p["pin"], "-O")
            check("%s: the right PIN is refused once blocked" % name, rc != 0 and "CKR_PIN_LOCKED" in out, out)
            rc, out = tool("--init-pin", "--login", "--login-type", "so", "--so-pin", p["puk"],
                           "--new-pin", p["pin"])
            rc2, out2 = tool("-L")
            check("%s: the PUK unblocks the PIN, the counter flags clear" % name,
                  rc == 0 and all(x not in flags_line(out2, p["label"]) for x in COUNTER_FLAGS), out + out2)
            rc, out = tool("--login", "--pin", p["pin"], "--change-pin", "--new-pin", NEW_PIN)
            check("%s: --change-pin" % name, rc == 0, out)
            # the keys with a PIN of their own follow the user PIN, except on CMD
            for key_id in p.get("after_change", p["sign"]):
                rc, out = tool("--login", "--pin", NEW_PIN, "--sign", "-m", "SHA256-RSA-PKCS", "--id", key_id,
                               "-i", f("data"), "-o", f("sig2"))
                rc2, out2 = run("openssl", "dgst", "-sha256", "-verify", f(key_id + ".pub"), "-signature",
                                f("sig2"), f("data"))
                check("%s %s: the new PIN signs" % (name, key_id), rc == 0 and "Verified OK" in out2, out + out2)
            rc, out = tool("--login", "--pin", p["pin"], "-O")
            check("%s: the old PIN no longer logs in" % name, rc != 0 and "CKR_PIN_INCORRECT" in out, out)
            rc, out = tool("--login", "--pin", NEW_PIN, "--change-pin", "--new-pin", p["pin"])
            check("%s: --change-pin back" % name, rc == 0, out)
        securesim_writes(inst, check, work)
        text = inst.log_text()
        found = leaks(text, [q[k] for q in PRODUCTS for k in ("pin", "puk") if k in q] + [NEW_PIN, WRONG_PIN])
        check("the log holds no PIN nor PUK", not found, "found: %r" % found)
    securesim_cache(library, src, settings, check)
    shutil.rmtree(work, ignore_errors=True)
    return check.result()


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
