"""OpenSC's pkcs11-tool against the library over the fake token.

    pkcs11_tool_test.py <libtavop11.so> <source dir>
"""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engine_functions  # noqa: E402
import fixture  # noqa: E402

failures = []
NEW, WRONG = "Zr4Tm8", "Bq1Vn5"


def check(what, ok, detail=""):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        print(detail)
        failures.append(what)


def tool(inst, *args):
    r = subprocess.run(["pkcs11-tool", "--module", inst.module, *args], env=inst.env,
                       capture_output=True, timeout=60)
    return r.returncode, (r.stdout + r.stderr).decode("utf-8", "replace")


def main(library, src):
    if shutil.which("pkcs11-tool") is None:
        print("pkcs11-tool is not installed")
        return 77
    have = engine_functions.defined(src)
    with fixture.Installation(library, src) as inst:
        rc, out = tool(inst, "-I", "-L", "-T")
        check("-I -L -T lists the library, the reader and its token",
              rc == 0 and "Manufacturer     Velmor" in out and "Library          velmor PKCS#11 (ver 1.4)" in out
              and "Slot 0 (0x0): Fake reader 1" in out
              and "token label        : Fake token" in out and "serial num         : 0000000000000001" in out
              and "pin min/max        : 4/8" in out, out)

        rc, out = tool(inst, "-I", "-L", "-T", "-M")
        if "GetMechanismList" in have:
            check("-M lists the token's mechanisms", rc == 0 and "Supported mechanisms:" in out, out)
        else:
            print("not yet checked: -M (the engine has no C.GetMechanismList yet)")

        rc, out = tool(inst, "--login", "--pin", fixture.USER_PIN, "--generate-random", "16")
        check("--login --pin with the right PIN", rc == 0, out)
        rc, out = tool(inst, "--login", "--pin", WRONG, "--generate-random", "16")
        check("--login --pin with a wrong PIN is refused", rc != 0 and "CKR_PIN_INCORRECT" in out, out)

        rc, out = tool(inst, "--login", "--pin", fixture.USER_PIN, "--change-pin", "--new-pin", NEW)
        check("--change-pin", rc == 0 and "PIN successfully changed" in out, out)
        rc, out = tool(inst, "--login", "--pin", WRONG, "--change-pin", "--new-pin", NEW)
        check("--change-pin with a wrong old PIN is refused", rc != 0, out)

        if {"FindObjectsInit", "FindObjects", "DestroyObject"} <= have:
            rc, out = tool(inst, "--init-token", "--label", "Relabelled", "--so-pin", fixture.SO_PIN)
            check("--init-token", rc == 0 and "Token successfully initialized" in out, out)
        else:
            print("not yet checked: --init-token (the engine has no object search yet)")
        log = inst.log_text()
        check("the runs were logged", "ENTER: \"C_Login\"" in log and "ENTER: \"C_SetPIN\"" in log, log[-2000:])
        check("no log line carries a PIN",
              not any(p in log for p in (fixture.USER_PIN, fixture.SO_PIN, NEW, WRONG)), "")
    if failures:
        print("%d failure(s)" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
