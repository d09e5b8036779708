"""NSS registration as the README gives it: `modutil -add`, then the PublicCerts slot
flag, without which NSS finds the card's certificates only after login.

    nss_ts_test.py <libtavop11.so> <source dir> <tavo-logdecipher>
Run under tests/cards/pcscd_fixture.py with tests/cards/ts_card.py:make_e2e_card.
"""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ts_env import Checks, TsInstallation, run  # noqa: E402

check = Checks()


def main(library, src, decipher):
    if shutil.which("modutil") is None or shutil.which("certutil") is None:
        print("modutil or certutil is not installed")
        return 77
    db = tempfile.mkdtemp(prefix="tavo-ts-nss-")
    with TsInstallation(library, src) as inst:
        env = inst.env
        rc, out = run("certutil", "-N", "-d", "sql:" + db, "--empty-password", env=env)
        rc2, out2 = run("modutil", "-dbdir", "sql:" + db, "-add", "tavop11", "-libfile", inst.module,
                        "-mechanisms", "RSA", "-force", env=env, input=b"\n")
        path = os.path.join(db, "pkcs11.txt")
        with open(path) as f:
            text = f.read()
        check("modutil -add registers the module with one RSA slot flag per reader",
              rc == 0 and rc2 == 0 and text.count("slotFlags=RSA ") == 4, out + out2 + text)

        def certs():
            return run("certutil", "-L", "-d", "sql:" + db, "-h", "TS TEST TOKEN", env=env, input=b"")

        rc, out = certs()
        check("without PublicCerts NSS wants the PIN before listing", rc != 0 and "CNS0" not in out, out)
        with open(path, "w") as f:
            f.write(text.replace("slotFlags=RSA ", "slotFlags=RSA,PublicCerts "))
        rc, out = certs()
        check("with PublicCerts NSS lists both certificates before login",
              rc == 0 and "TS TEST TOKEN:CNS0" in out and "TS TEST TOKEN:DS User Certificate0" in out, out)
    shutil.rmtree(db, ignore_errors=True)
    return check.result()


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
