"""A private installation of the library over the PIV simulator (tests/cards/piv_card.py)
in reader 0 of the private pcscd (run under tests/cards/pcscd_fixture.py): settings
file with the administration keys of TAVO_KEYS_FILE, plain-text log, helpers to run
pkcs11-tool and to read what the simulator exported."""
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pkcs11_e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "cards"))
import fixture  # noqa: E402
from piv_card import E2E_PIN, E2E_PUK  # noqa: E402

PIN, PUK = E2E_PIN.decode(), E2E_PUK.decode()
NEW_PIN, WRONG_PIN = "518264", "999111"
# Containers by key reference: CKA_ID (hex of the text) of the four standard ones.
IDS = {0x9E: "CERT_CARDAUTH", 0x9A: "CERT_PIVAUTH", 0x9C: "CERT_DIGSIG", 0x9D: "CERT_KEYMANAGE"}
OPENSC = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so"


def hex_id(text):
    return text.encode().hex()


class PivInstallation(fixture.Installation):
    def __init__(self, library, src):
        with open(os.environ["TAVO_KEYS_FILE"]) as f:
            keys = f.read()
        super().__init__(library, src, fake_token=False, settings=keys)
        preload = os.environ.get("TAVO_CLIENT_PRELOAD")  # sanitizer runtime for the clients
        if preload:
            self.env["LD_PRELOAD"] = preload
            self.env["ASAN_OPTIONS"] = "detect_leaks=0"


def apdus(reader=0):
    path = os.environ["TAVO_BENCH_APDU_LOG_%d" % reader]
    if not os.path.exists(path):
        return 0
    with open(path) as f:
        return sum(1 for _ in f)


def apdu_lines(reader=0):
    path = os.environ["TAVO_BENCH_APDU_LOG_%d" % reader]
    with open(path) as f:
        return [line.split() for line in f]


def exported_cert(ref, reader=0):
    with open(os.path.join(os.environ["TAVO_BENCH_APDU_LOG_%d" % reader] + ".certs", "%02X.der" % ref), "rb") as f:
        return f.read()


def run(*cmd, env=None, data=None):
    start = time.monotonic()
    r = subprocess.run(list(cmd), env=env, capture_output=True, timeout=180, input=data)
    return r.returncode, (r.stdout + r.stderr).decode("utf-8", "replace"), time.monotonic() - start


class Checks:
    def __init__(self):
        self.failures, self.passes = [], 0

    def __call__(self, what, ok, detail=""):
        print(("ok   " if ok else "FAIL ") + what)
        if ok:
            self.passes += 1
        else:
            print(detail)
            self.failures.append(what)
        sys.stdout.flush()
        return ok

    def result(self):
        print("%d passed, %d failed" % (self.passes, len(self.failures)))
        return 1 if self.failures else 0
