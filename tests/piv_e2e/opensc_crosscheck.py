"""Cross-check and benchmark on the plain PIV simulator: OpenSC's PKCS#11 module (run as a
black-box client) must read the same four certificates as the library, and both sign
with 9C; the figures (APDUs and wall time of list + login + sign, per module) are printed.

    opensc_crosscheck.py <libtavop11.so> <source dir>
Run under tests/cards/pcscd_fixture.py with tests/cards/piv_card.py:make_card in reader 0.
"""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from piv_env import IDS, OPENSC, PIN, Checks, PivInstallation, apdus, exported_cert, hex_id, run  # noqa: E402

check = Checks()
# OpenSC's identifiers of the four standard keys.
OPENSC_IDS = {0x9A: "01", 0x9C: "02", 0x9D: "03", 0x9E: "04"}


def main(library, src):
    if shutil.which("pkcs11-tool") is None or shutil.which("openssl") is None or not os.path.exists(OPENSC):
        print("pkcs11-tool, openssl or %s is not installed" % OPENSC)
        return 77
    work = tempfile.mkdtemp(prefix="tavo-piv-x-")

    def f(name):
        return os.path.join(work, name)

    with open(f("data"), "wb") as fh:
        fh.write(b"cross-check over the PIV card\n" * 20)
    with PivInstallation(library, src) as inst:
        modules = {"tavo": (inst.module, lambda ref: hex_id(IDS[ref])),
                   "opensc": (OPENSC, lambda ref: OPENSC_IDS[ref])}
        figures = {}
        for name, (module, key_id) in modules.items():
            def tool(*args):
                before = apdus()
                rc, out, secs = run("pkcs11-tool", "--module", module, *args, env=inst.env)
                return rc, out, apdus() - before, secs

            rc, out, n_list, t_list = tool("-L", "-O")
            check("%s: -L -O lists the four certificates" % name, rc == 0 and out.count("Certificate Object") == 4, out)
            for ref in sorted(IDS):
                path = f("%s-%02X.der" % (name, ref))
                rc, out, _, _ = tool("--read-object", "--type", "cert", "--id", key_id(ref), "-o", path)
                got = open(path, "rb").read() if rc == 0 else b""
                check("%s: certificate of %02X equal to the card's" % (name, ref), got == exported_cert(ref), out)
            rc, out, n_sign, t_sign = tool("--login", "--pin", PIN, "--sign", "-m", "SHA256-RSA-PKCS",
                                           "--id", key_id(0x9C), "-i", f("data"), "-o", f(name + ".sig"))
            run("openssl", "x509", "-inform", "DER", "-in", f("tavo-9C.der"), "-pubkey", "-noout", "-out", f("9C.pub"))
            rc2, out2, _ = run("openssl", "dgst", "-sha256", "-verify", f("9C.pub"), "-signature", f(name + ".sig"),
                               f("data"))
            check("%s: --login --sign by 9C verified by openssl" % name, rc == 0 and rc2 == 0, out + out2)
            figures[name] = (n_list, t_list, n_sign, t_sign)
        print("benchmark (plain PIV card, one process each):")
        print("  module   list APDUs  list s  login+sign APDUs  login+sign s")
        for name, (n_list, t_list, n_sign, t_sign) in figures.items():
            print("  %-8s %10d  %6.2f  %16d  %12.2f" % (name, n_list, t_list, n_sign, t_sign))
    shutil.rmtree(work, ignore_errors=True)
    return check.result()


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
