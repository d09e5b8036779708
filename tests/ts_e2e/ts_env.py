"""The InCard/TS simulator (tests/cards/ts_card.py:make_e2e_card) in reader 0 of the
private pcscd (run under tests/cards/pcscd_fixture.py) and a private installation of the
library that sees only the PC/SC readers.

The installation's settings file gets the card keys of TAVO_KEYS_FILE (the same file the
simulator was made with: DS key, cache key, fallback SM key). Its log is enciphered;
`deciphered_log` reads it back through tavo-logdecipher.
"""
import glob
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pkcs11_e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "cards"))
import fixture  # noqa: E402
from ts_card import E2E_PIN, E2E_PUK  # noqa: E402

PIN, PUK = E2E_PIN.decode(), E2E_PUK.decode()
NEW_PIN, WRONG_PIN = "Hd5Jw2", "Yf8Nc1"
CNS_ID, DS_ID = "434e5330", "445330"  # key pairs: CNS0 (1024 bits), DS (2048 bits)
# The value cache is on (the card keeps a cache version file the driver checks). InCard
# cards go to the PIN-pad driver unless the configuration names this one.
CONF = fixture.CONF + "fastread=true\ntokens=incardts\n"


class TsInstallation(fixture.Installation):
    def __init__(self, library, src):
        with open(os.environ["TAVO_KEYS_FILE"]) as f:
            keys = f.read()
        super().__init__(library, src, fake_token=False, settings=keys)
        with open(self.module + ".conf", "w") as f:
            f.write(CONF)
        self.env.pop("USE_CLEARTEXT_LOG", None)  # enciphered, as installed
        preload = os.environ.get("TAVO_CLIENT_PRELOAD")  # sanitizer runtime for the clients
        if preload:
            self.env["LD_PRELOAD"] = preload
            self.env["ASAN_OPTIONS"] = "detect_leaks=0"

    def deciphered_log(self, tool):
        out = []
        for name in sorted(glob.glob(os.path.join(self.folder, "zelog", "*"))):
            r = subprocess.run([tool, "--keys", self.env["TAVO_KEYS_FILE"], name],
                               capture_output=True, timeout=60)
            out.append(r.stdout.decode("latin-1"))
            if r.returncode != 0:
                out.append("\n<<tavo-logdecipher failed on %s: %s>>\n" % (name, r.stderr.decode()))
        return "".join(out)


class Checks:
    """Named checks of a client run: printed as they go, failures counted."""

    def __init__(self):
        self.passes, self.failures = [], []

    def __call__(self, what, ok, detail=""):
        print(("ok   " if ok else "FAIL ") + what)
        (self.passes if ok else self.failures).append(what)
        if not ok:
            print(detail)

    def result(self):
        print("%d passed, %d failed" % (len(self.passes), len(self.failures)))
        return 1 if self.failures else 0


def run(*cmd, env=None, input=None):
    """Runs a client; its exit code and its output and errors as one text."""
    r = subprocess.run(list(cmd), env=env, capture_output=True, timeout=120, input=input)
    return r.returncode, (r.stdout + r.stderr).decode("utf-8", "replace")


def apdus(reader=0):
    """Commands the simulator has answered so far (its command log)."""
    path = os.environ["TAVO_BENCH_APDU_LOG_%d" % reader]
    if not os.path.exists(path):
        return 0
    with open(path) as f:
        return sum(1 for _ in f)


def secret_forms(value):
    """A secret as text, as hex in either case and as the log's escaped bytes."""
    raw = value.encode()
    return [value, raw.hex(), raw.hex().upper(), "".join("\\x%02x" % b for b in raw),
            "".join("\\x%02X" % b for b in raw)]


def leaks(text, secrets):
    return [s for v in secrets for s in secret_forms(v) if s in text]


def main():
    """Runs the calling test module's tests in this process, which loads the library:
    with the sanitizer runtime of the clients preloaded when the run gives one."""
    preload = os.environ.get("TAVO_CLIENT_PRELOAD")
    if preload and os.environ.get("LD_PRELOAD") != preload:
        os.environ.update(LD_PRELOAD=preload, ASAN_OPTIONS="detect_leaks=0")
        os.execv(sys.executable, [sys.executable] + sys.argv)
    unittest.main(module="__main__", argv=sys.argv[:1], verbosity=2)
