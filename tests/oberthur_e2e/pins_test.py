"""PINs end to end: PyKCS11 against the installed library over the Oberthur simulator.

    pins_test.py <libtavop11.so> <source dir>
Run under tests/cards/pcscd_fixture.py with tests/cards/oberthur_card.py:make_pins_e2e_card
in reader 0: CNS PIN 12345 under the use2 keys, PUK 87654321, a DS PIN unlike the CNS
PIN (1234), the PIN policy 5 to 8 digits with a history of 3, and a public key read
under secure messaging, the public key of the DS signature key. Each client runs in a process of its own (`--client STEP`) with
the installation's environment.
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "piv_e2e"))
from piv_env import Checks, PivInstallation  # noqa: E402

PIN, PUK, DS_PIN, NEW_PIN, WRONG = "12345", "87654321", "1234", "97531", "55555"
check = Checks()


def client(module, step):
    import PyKCS11
    from PyKCS11 import LowLevel as LL

    p11 = PyKCS11.PyKCS11Lib()
    p11.load(module)
    slot = p11.getSlotList(tokenPresent=True)[0]

    def flags():
        return p11.getTokenInfo(slot).flags

    def rv_of(fn, *args):
        try:
            fn(*args)
            return 0
        except PyKCS11.PyKCS11Error as e:
            return e.value

    s = p11.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    if step == "ds_differs":
        check("a good login", rv_of(s.login, PIN) == 0)
        s.logout()
        # the DS PIN differs and the library takes it for the CNS PIN: the DS change fails
        # and the CNS PIN is put back
        s.login(PIN)
        rv = rv_of(s.setPin, PIN, NEW_PIN)
        check("change with a DS PIN unlike the CNS PIN: CKR_PIN_INCORRECT, nothing changed",
              rv == PyKCS11.CKR_PIN_INCORRECT, hex(rv))
        s.logout()
        check("the old PIN still logs in", rv_of(s.login, PIN) == 0)
        s.logout()
        s.login(PUK, PyKCS11.CKU_SO)
        rv = rv_of(s.initPin, PIN)
        check("an unblock: the DS PUK differs too, so CKR_PIN_INCORRECT after the CNS PIN was set",
              rv == PyKCS11.CKR_PIN_INCORRECT, hex(rv))
        s.logout()
    elif step == "counters":
        # the try that uses the last one up is still "incorrect"; the next login is "locked"
        for flag, what in ((PyKCS11.CKF_USER_PIN_COUNT_LOW, "count low"),
                           (PyKCS11.CKF_USER_PIN_FINAL_TRY, "final try"), (PyKCS11.CKF_USER_PIN_LOCKED, "locked")):
            rv = rv_of(s.login, WRONG)
            f = flags()
            check("a wrong PIN: CKR_PIN_INCORRECT, the token says %s" % what,
                  rv == PyKCS11.CKR_PIN_INCORRECT and f & flag, "%s %s" % (hex(rv), hex(f)))
        check("the right PIN no longer logs in", rv_of(s.login, PIN) == PyKCS11.CKR_PIN_LOCKED)
        check("the PUK logs in as SO", rv_of(s.login, PUK, PyKCS11.CKU_SO) == 0)
        rv = rv_of(s.initPin, NEW_PIN)
        check("C_InitPIN unblocks with a new PIN", rv == 0, hex(rv))
        s.logout()
        check("the new PIN logs in and the token flags are clear",
              rv_of(s.login, NEW_PIN) == 0 and not flags() & (PyKCS11.CKF_USER_PIN_LOCKED
                                                              | PyKCS11.CKF_USER_PIN_COUNT_LOW
                                                              | PyKCS11.CKF_USER_PIN_FINAL_TRY), hex(flags()))
        check("the policy refuses a PIN with letters", rv_of(s.setPin, NEW_PIN, "abcdef") == PyKCS11.CKR_PIN_INVALID)
        check("the policy refuses the same PIN again", rv_of(s.setPin, NEW_PIN, NEW_PIN) == PyKCS11.CKR_PIN_INVALID)
        s.logout()
    elif step == "change":
        s.login(NEW_PIN)
        check("with the DS PIN kept apart the CNS PIN changes", rv_of(s.setPin, NEW_PIN, "24680") == 0)
        s.logout()
        check("the changed PIN logs in", rv_of(s.login, "24680") == 0)
        check("the history refuses the PIN before", rv_of(s.setPin, "24680", NEW_PIN) == PyKCS11.CKR_PIN_INVALID)
        s.logout()
        s.login(PUK, PyKCS11.CKU_SO)
        check("the PUK puts the first PIN back", rv_of(s.initPin, PIN) == 0)
        s.logout()
        check("the first PIN logs in", rv_of(s.login, PIN) == 0)
        s.logout()
    elif step == "ds_key":
        s.login(PIN)
        key = s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_LABEL, "DS key")])
        pub = s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_LABEL, "SM public key")])
        check("the DS key is listed, always authenticate",
              len(key) == 1 and s.getAttributeValue(key[0], [PyKCS11.CKA_ALWAYS_AUTHENTICATE])[0] in (True, 1))
        modulus = bytes(s.getAttributeValue(pub[0], [PyKCS11.CKA_MODULUS])[0])
        data = b"signed after the DS PIN\n" * 4
        mech = PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS, None)

        def sign(ds_pin):
            rv = p11.lib.C_SignInit(s.session, mech.to_native(), key[0])
            if rv != PyKCS11.CKR_OK:
                return rv, None
            rv = rv_of(s.login, ds_pin, PyKCS11.CKU_CONTEXT_SPECIFIC)
            if rv != PyKCS11.CKR_OK:
                p11.lib.C_SignFinal(s.session, LL.ckbytelist())   # ends the operation
                return rv, None
            sig = LL.ckbytelist()
            rv = p11.lib.C_Sign(s.session, LL.ckbytelist(data), sig)
            if rv == PyKCS11.CKR_OK:
                rv = p11.lib.C_Sign(s.session, LL.ckbytelist(data), sig)
            return rv, bytes(sig)

        rv, _ = sign("4444")
        check("a wrong DS PIN as the context-specific login: CKR_PIN_INCORRECT", rv == PyKCS11.CKR_PIN_INCORRECT,
              hex(rv))
        rv, sig = sign(DS_PIN)
        ok = False
        if rv == PyKCS11.CKR_OK:
            from cryptography.hazmat.primitives import hashes
            from cryptography.hazmat.primitives.asymmetric import padding, rsa
            pk = rsa.RSAPublicNumbers(65537, int.from_bytes(modulus, "big")).public_key()
            try:
                pk.verify(sig, data, padding.PKCS1v15(), hashes.SHA256())
                ok = True
            except Exception:
                ok = False
        check("the DS PIN as the context-specific login, then the DS key signs (verified)", ok, hex(rv))
        s.logout()
    elif step == "tamper":
        key = s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_LABEL, "SM public key")])
        check("the public key read under secure messaging is listed", len(key) == 1)
        flag = os.environ["TAVO_BENCH_APDU_LOG_0"] + ".tamper"
        open(flag, "w").close()
        # one C_GetAttributeValue (PyKCS11's own would ask again attribute by attribute)
        t = LL.ckattrlist(1)
        t[0].SetType(PyKCS11.CKA_MODULUS)
        rv = p11.lib.C_GetAttributeValue(s.session, key[0], t)
        check("an answer with a wrong MAC is refused: the call fails, no modulus comes out",
              rv != PyKCS11.CKR_OK and not t[0].GetBin(), hex(rv))
        check("the card saw the switch", not os.path.exists(flag))
        modulus = s.getAttributeValue(key[0], [PyKCS11.CKA_MODULUS])[0]
        check("the next read is accepted", modulus is not None and len(modulus) == 128)
    s.closeSession()
    del LL
    return check.result()


def main(library, src):
    try:
        import PyKCS11  # noqa: F401
    except ImportError:
        print("PyKCS11 is not installed")
        return 77
    with PivInstallation(library, src) as inst:
        def step(name, conf=""):
            with open(inst.module + ".conf", "w") as f:
                f.write("waitslotevent=true\n" + conf)
            r = subprocess.run([sys.executable, __file__, "--client", inst.module, name], env=inst.env,
                               capture_output=True, timeout=300)
            out = (r.stdout + r.stderr).decode("utf-8", "replace")
            sys.stdout.write(out)
            check("client %s" % name, r.returncode == 0, out[-2000:])

        step("ds_differs")
        # the DS PIN left alone: the CNS PIN is changed and unblocked on its own
        step("counters", "odspiniscnspin=false\n")
        step("change", "odspiniscnspin=false\n")
        step("ds_key")
        step("tamper")
    return check.result()


if __name__ == "__main__":
    if sys.argv[1:2] == ["--client"]:
        sys.exit(client(sys.argv[2], sys.argv[3]))
    sys.exit(main(*sys.argv[1:3]))
