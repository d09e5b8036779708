"""PIN entry on the reader's keypad: pkcs11-tool and openssl against the library over the
InCard/TS simulator, with the test extension plug-in beside the library.

    pinpad_ts_test.py <libtavop11.so> <source dir> <tavo-logdecipher> <tavoextplg.so>
Run under tests/cards/pcscd_fixture.py with tests/cards/ts_card.py:make_e2e_card_own_serial.

The plug-in's pad runs live: it sends the VERIFY, CHANGE REFERENCE DATA and RESET RETRY
COUNTER commands with the PINs the test makes it "type", so the simulator's PIN state
changes as on a real pad. Its record file shows the mode and PIN reference of each call.
"""
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ts_e2e"))
import ts_env  # noqa: E402  (puts tests/pkcs11_e2e on the path)
import fixture  # noqa: E402
from ts_env import CNS_ID, DS_ID, NEW_PIN, PIN, PUK, WRONG_PIN, Checks, TsInstallation, leaks, run  # noqa: E402

check = Checks()
READER = os.environ.get("TAVO_BENCH_READER_0", "")
CANCELLED, TIMED_OUT = "0x80100002", "0x8010000A"


def apdu_lines(reader=0):
    path = os.environ["TAVO_BENCH_APDU_LOG_%d" % reader]
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line.upper() for line in f]


def flags_line(out):
    return next((line for line in out.splitlines() if "token flags" in line), "")


class PadInstallation(TsInstallation):
    """The library with the test plug-in beside it and `conf` as its configuration."""

    def __init__(self, library, src, plugin, conf):
        saved = ts_env.CONF
        ts_env.CONF = fixture.CONF + conf
        try:
            super().__init__(library, src)
        finally:
            ts_env.CONF = saved
        shutil.copyfile(plugin, os.path.join(os.path.dirname(self.module), "tavoextplg.so"))
        self.record = os.path.join(self.folder, "plugin.record")
        self.env.update({"EXTPLG_RECORD": self.record, "EXTPLG_PAD_READERS": READER, "EXTPLG_PAD_LIVE": "1"})
        # the PIN dialogs are answered "cancel": a test that reaches one fails
        self.env["EXTPLG_RESULT"] = "0"

    def pad_calls(self):
        """The pad operations (mode, reference) since the last look, probes left out."""
        calls = []
        if os.path.exists(self.record):
            with open(self.record) as f:
                for line in f:
                    if line.startswith("pinpad mode=") and not line.startswith("pinpad mode=0 "):
                        w = dict(x.split("=", 1) for x in line.split()[1:4])
                        calls.append((int(w["mode"]), int(w["ref"])))
            os.remove(self.record)
        return calls


def main(library, src, decipher, plugin):
    if shutil.which("pkcs11-tool") is None or shutil.which("openssl") is None:
        print("pkcs11-tool or openssl is not installed")
        return 77
    work = tempfile.mkdtemp(prefix="tavo-pad-e2e-")

    def f(name):
        return os.path.join(work, name)

    with open(f("data"), "wb") as fh:
        fh.write(b"typed on the reader's own keypad\n" * 10)

    # Without the pinpad setting, and with it on a reader without a pad, no protected path.
    for conf, readers, what in (("", READER, "no pinpad setting"), ("pinpad=true\n", "NoSuchReader",
                                                                     "a reader without a pad")):
        with PadInstallation(library, src, plugin, conf) as inst:
            inst.env["EXTPLG_PAD_READERS"] = readers
            rc, out = run("pkcs11-tool", "--module", inst.module, "-T", env=inst.env)
            check("%s: the token shows no protected authentication path" % what,
                  rc == 0 and "login required" in out and "PIN pad present" not in flags_line(out), out)
            rc, out = run("pkcs11-tool", "--module", inst.module, "--login", "-O", env=inst.env)
            check("%s: a login without a PIN is refused, no pad call" % what,
                  rc != 0 and inst.pad_calls() == [], out)

    # The same card through either InCard/TS driver: the default and the configured one.
    seen = {}
    for conf, what in (("", "by default"), ("tokens=incardts\n", "with tokens=incardts")):
        with PadInstallation(library, src, plugin, conf) as inst:
            rc, objs = run("pkcs11-tool", "--module", inst.module, "--login", "--pin", PIN, "-O", env=inst.env)
            rc2, mechs = run("pkcs11-tool", "--module", inst.module, "-M", env=inst.env)
            text = inst.deciphered_log(decipher)
            seen[what] = (rc, objs, rc2, mechs, text)
    d, t = seen["by default"], seen["with tokens=incardts"]
    check("by default the PIN-pad driver serves the card, with tokens=incardts the InCard/TS driver",
          "token_class_cns_incard_pinpad" in d[4] and "incardtspinpad" in d[4]
          and "token_class_cns_incard_pinpad" not in t[4], d[4][-1500:] + t[4][-1500:])
    check("both drivers list the same objects",
          d[0] == 0 and t[0] == 0 and d[1].count("Private Key Object") == 2 and d[1] == t[1], d[1] + t[1])

    def pss_line(mechs):
        return next((line for line in mechs.splitlines() if line.strip().startswith("RSA-PKCS-PSS")), "")
    check("RSA-PKCS-PSS is a card mechanism only for the InCard/TS driver",
          "hw" in pss_line(t[3]) and "hw" not in pss_line(d[3]) and pss_line(d[3]) != "", d[3] + t[3])

    # dsmode keeps the card to one application; only the exact lower-case texts count.
    for conf, flags_has_login, login_calls, change_calls in (
            ("dsmode=dsonly\n", False, [(769, 0x9A)], [(769, 0x9A), (770, 0x9A)]),
            ("dsmode=authonly\n", True, [(257, 0x10)], [(257, 0x10), (258, 0x10)]),
            ("dsmode=DSONLY\n", True, [(257, 0x10)], [(257, 0x10), (258, 0x10), (770, 0x9A)])):
        with PadInstallation(library, src, plugin, "pinpad=true\n" + conf) as inst:
            what = conf.strip()
            rc, out = run("pkcs11-tool", "--module", inst.module, "-T", env=inst.env)
            check("%s: login required shown: %s" % (what, flags_has_login),
                  rc == 0 and ("login required" in flags_line(out)) == flags_has_login, out)
            e = dict(inst.env, EXTPLG_PAD_TYPED_1=PIN)
            rc, out = run("pkcs11-tool", "--module", inst.module, "--login", "-O", env=e)
            calls = inst.pad_calls()
            check("%s: a pad login runs %r" % (what, login_calls), rc == 0 and calls == login_calls,
                  out + repr(calls))
            e.update(EXTPLG_PAD_TYPED_2=PIN + "," + NEW_PIN)
            rc, out = run("pkcs11-tool", "--module", inst.module, "--login", "--change-pin", env=e)
            calls = inst.pad_calls()
            e.update(EXTPLG_PAD_TYPED_1=NEW_PIN, EXTPLG_PAD_TYPED_2=NEW_PIN + "," + PIN)
            rc2, out2 = run("pkcs11-tool", "--module", inst.module, "--login", "--change-pin", env=e)
            inst.pad_calls()
            check("%s: a pad PIN change runs %r (and back)" % (what, change_calls),
                  rc == 0 and rc2 == 0 and calls == change_calls, out + out2 + repr(calls))
        if what == "dsmode=authonly":
            with PadInstallation(library, src, plugin, conf) as inst:
                rc, out = run("pkcs11-tool", "--module", inst.module, "--login", "--pin", PIN, "--sign", "-m",
                              "SHA256-RSA-PKCS", "--id", "445330", "-i", f("data"), "-o", f("sigds"), env=inst.env)
                check("dsmode=authonly: the DS key is not listed", rc != 0, out)

    with PadInstallation(library, src, plugin, "pinpad=true\n") as inst:
        env = inst.env

        def tool(*args, **pad):
            e = dict(env)
            e.update(pad)
            return run("pkcs11-tool", "--module", inst.module, *args, env=e)

        rc, out = tool("-T")
        check("pinpad=true on a pad reader: the token shows the protected authentication path",
              rc == 0 and "PIN pad present" in flags_line(out), out)
        inst.pad_calls()

        rc, out = tool("--read-object", "--type", "cert", "--id", CNS_ID, "-o", f("cns.der"))
        rc2, out2 = run("openssl", "x509", "-inform", "DER", "-in", f("cns.der"), "-pubkey", "-noout",
                        "-out", f("cns.pub"))
        check("the CNS certificate reads", rc == 0 and rc2 == 0, out + out2)

        rc, out = tool("--login", "-O", EXTPLG_PAD_TYPED_1=PIN)
        calls = inst.pad_calls()
        check("--login without a PIN: the pad verifies the CNS PIN (mode 257, reference 0x10)",
              rc == 0 and out.count("Private Key Object") == 2 and calls == [(257, 0x10)], out + repr(calls))

        rc, out = tool("--login", "--sign", "-m", "SHA256-RSA-PKCS", "--id", CNS_ID, "-i", f("data"),
                       "-o", f("sig"), EXTPLG_PAD_TYPED_1=PIN)
        rc2, out2 = run("openssl", "dgst", "-sha256", "-verify", f("cns.pub"), "-signature", f("sig"), f("data"))
        check("a signature after the pad login, verified by openssl",
              rc == 0 and rc2 == 0 and "Verified OK" in out2, out + out2)
        inst.pad_calls()

        rc, out = tool("--login", "-O", EXTPLG_PAD_TYPED_1=WRONG_PIN)
        rc2, out2 = tool("-T")
        check("a wrong PIN typed on the pad: CKR_PIN_INCORRECT and the counter in the flags",
              rc != 0 and "CKR_PIN_INCORRECT" in out and "user PIN count low" in flags_line(out2), out + out2)
        inst.pad_calls()
        for code, what in ((CANCELLED, "cancelled"), (TIMED_OUT, "timed out")):
            rc, out = tool("--login", "-O", EXTPLG_PAD_LIVE="0", EXTPLG_PAD_CODE=code)
            check("an entry %s on the pad answers CKR_FUNCTION_FAILED" % what,
                  rc != 0 and "CKR_FUNCTION_FAILED" in out and inst.pad_calls() == [(257, 0x10)], out)
        rc, out = tool("--login", "-O", EXTPLG_PAD_TYPED_1=PIN)
        rc2, out2 = tool("-T")
        check("the right PIN on the pad resets the counter",
              rc == 0 and "user PIN count low" not in flags_line(out2), out + out2)
        inst.pad_calls()

        rc, out = tool("--login", "--login-type", "so", "--session-rw", "-O", EXTPLG_PAD_TYPED_1=PUK)
        calls = inst.pad_calls()
        check("an SO login without a PUK: the pad verifies the PUK (mode 513, reference 0x11)",
              rc == 0 and calls == [(513, 0x11)], out + repr(calls))

        rc, out = tool("--login", "--change-pin", EXTPLG_PAD_TYPED_1=PIN, EXTPLG_PAD_TYPED_2=PIN + "," + NEW_PIN)
        calls = inst.pad_calls()
        check("--change-pin on the pad: CNS PIN (258, 0x10), then DS PIN (770, 0x9A)",
              rc == 0 and calls == [(257, 0x10), (258, 0x10), (770, 0x9A)], out + repr(calls))
        rc, out = tool("--login", "--pin", NEW_PIN, "--sign", "-m", "SHA256-RSA-PKCS", "--id", CNS_ID,
                       "-i", f("data"), "-o", f("sig2"))
        rc2, out2 = run("openssl", "dgst", "-sha256", "-verify", f("cns.pub"), "-signature", f("sig2"), f("data"))
        check("the PIN set on the pad is the card's PIN: typed, it logs in and signs",
              rc == 0 and rc2 == 0 and "Verified OK" in out2, out + out2)
        rc, out = tool("--login", "--pin", PIN, "-O")
        check("the old PIN no longer logs in", rc != 0 and "CKR_PIN_INCORRECT" in out, out)

        rc, out = tool("--init-pin", "--login", "--login-type", "so", EXTPLG_PAD_TYPED_1=PUK,
                       EXTPLG_PAD_TYPED_3=PUK + "," + PIN)
        calls = inst.pad_calls()
        check("unblock on the pad: CNS PIN (259, 0x10), then DS PIN (771, 0x9A)",
              rc == 0 and calls[-2:] == [(259, 0x10), (771, 0x9A)], out + repr(calls))
        rc, out = tool("--login", "--pin", PIN, "-O")
        check("after the unblock the PIN typed on the pad logs in", rc == 0, out)

        before = apdu_lines()
        rc, out = tool("--init-pin", "--login", "--login-type", "so", "--new-pin", NEW_PIN, EXTPLG_PAD_TYPED_1=PUK)
        resets = [line for line in apdu_lines()[len(before):] if line[2:4] == "2C"]
        check("a typed unblock after an SO login on the pad fails before the card (no PUK to send)",
              rc != 0 and "CKR_FUNCTION_FAILED" in out and resets == [], out + repr(resets))

        rc, out = tool("--login", "-O", EXTPLG_PAD_LIVE="0", EXTPLG_PAD_CODE="0x8010006C")
        check("a blocked PIN reported by the pad answers CKR_PIN_LOCKED", rc != 0 and "CKR_PIN_LOCKED" in out, out)

        text = inst.deciphered_log(decipher)
        check("the log tells the protected path is on", "PROTECTED_AUTHENTICATION_PATH: active!" in text,
              text[-2000:])
        found = leaks(text, [PIN, PUK, NEW_PIN, WRONG_PIN])
        check("the deciphered log holds no PIN nor PUK", not found, "found: %r" % found)

    # Reader 1: a card that takes the DS PIN only in plain and wants the follow-up VERIFY.
    def ds_sign_flow(inst, slot_args, pad, what):
        e = dict(inst.env)
        if pad:
            e.update(EXTPLG_PAD_READERS=os.environ["TAVO_BENCH_READER_1"], EXTPLG_PAD_TYPED_1=PIN)
        rc, out = run("pkcs11-tool", "--module", inst.module, *slot_args, "--read-object", "--type", "cert",
                      "--id", DS_ID, "-o", f("ds1.der"), env=e)
        run("openssl", "x509", "-inform", "DER", "-in", f("ds1.der"), "-pubkey", "-noout", "-out", f("ds1.pub"))
        before = apdu_lines(1)
        login = ["--login"] if pad else ["--login", "--pin", PIN]
        rc, out = run("pkcs11-tool", "--module", inst.module, *slot_args, *login, "--sign", "-m", "SHA256-RSA-PKCS",
                      "--id", DS_ID, "-i", f("data"), "-o", f("sig-ds1"), env=e)
        rc2, out2 = run("openssl", "dgst", "-sha256", "-verify", f("ds1.pub"), "-signature", f("sig-ds1"),
                        f("data"))
        cmds = [line.split()[0] for line in apdu_lines(1)[len(before):]]
        ds_pin = [i for i, c in enumerate(cmds) if c[2:8] == "20009A" and len(c) > 10]
        plain = all(c.startswith("00") for c in cmds if c[2:8] == "20009A")
        follow = [i for i, c in enumerate(cmds) if c[2:8] == "20009D"]
        pso = [i for i, c in enumerate(cmds) if c[2:8] == "2A9E9A"]
        ordered = bool(ds_pin and follow and pso) and ds_pin[-1] < follow[-1] < pso[-1]
        check("%s: DS signature verified by openssl, the DS PIN in plain, then the follow-up VERIFY "
              "(00 20 00 9D), then the signature" % what,
              rc == 0 and rc2 == 0 and "Verified OK" in out2 and plain and ordered,
              out + out2 + "\n".join(cmds))
        return e

    with PadInstallation(library, src, plugin, "") as inst:
        rc, out = run("pkcs11-tool", "--module", inst.module, "-L", env=inst.env)
        slot1 = ["--slot-index", "1"]
        ds_sign_flow(inst, slot1, False, "typed PIN, card with DS status bit 0x80")
    with PadInstallation(library, src, plugin, "pinpad=true\n") as inst:
        e = ds_sign_flow(inst, slot1, True, "PIN pad, card with DS status bit 0x80")

    # Reader 2: the DS PIN change fails after the CNS PIN changed: the CNS PIN goes back.
    with PadInstallation(library, src, plugin, "") as inst:
        slot2 = ["--slot-index", "2"]
        rc, out = run("pkcs11-tool", "--module", inst.module, *slot2, "--login", "--pin", PIN, "--change-pin",
                      "--new-pin", NEW_PIN, env=inst.env)
        rc2, out2 = run("pkcs11-tool", "--module", inst.module, *slot2, "--login", "--pin", PIN, "-O", env=inst.env)
        rc3, out3 = run("pkcs11-tool", "--module", inst.module, *slot2, "--login", "--pin", NEW_PIN, "-O",
                        env=inst.env)
        check("a DS PIN change the card refuses (63C2) fails and leaves the CNS PIN at its old value",
              rc != 0 and "CKR_PIN_INCORRECT" in out and rc2 == 0 and rc3 != 0, out + out2 + out3)
    shutil.rmtree(work, ignore_errors=True)
    return check.result()


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
