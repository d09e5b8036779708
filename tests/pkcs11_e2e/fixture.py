"""A private installation of the library for end-to-end runs of PKCS#11 clients.

The library is copied into a temporary folder with its ".conf" file and the
".interop.plugin" script that the library runs at start-up as trusted extra code.
That script registers the fake slot driver of tests/doubles with the fake token in
its first reader, so real clients see a token without a card. With fake_token=False
no such script is installed and the library's own slot drivers (PC/SC) are all there is.

    python3 fixture.py <libtavop11.so> <source dir> <folder>   # prints the module path
"""
import os
import shutil
import sys
import tempfile

PLAIN_CODE_TAG = "ABCDEF1234567890"  # marks trusted extra code kept in plain text

PLUGIN = PLAIN_CODE_TAG + """
package.path = {src!r} .. "/?.lua;" .. package.path
local slots = require "tests.doubles.fake_slot"
local fake = require "tests.doubles.fake_token"
local driver = slots.new {{ readers = 2, type = "fake-slots" }}
p11.register_slot_driver(driver)
driver:initialize(p11, nil, nil, p11.cfg)
driver:insert(1, fake.standard {{ label = "Fake token", serial = "0000000000000001",
  user_pin = {user_pin!r}, so_pin = {so_pin!r} }})
"""

# PINs no log line may carry: text that cannot turn up in a log by chance.
USER_PIN, SO_PIN = "Kx9Wq2", "Sj3Lp7Rv"

CONF = "waitslotevent=true\n"

# Installation settings for the run, fresh each time: a plain-text log (its code is
# given to the library through USE_CLEARTEXT_LOG) and the user PIN C_InitToken sets.
INIT_TOKEN_USER_PIN = "24681357"


def write_settings(path):
    code = "".join(str(b % 10) for b in os.urandom(8))
    with open(path, "w") as f:
        f.write("log_key=%s\nlog_iv=%s\nlog_salt=%s\n" % (os.urandom(24).hex(), os.urandom(8).hex(),
                                                        os.urandom(8).hex()))
        f.write("log_cleartext_code=%s\ninittoken_user_pin=%s\n" % (code, INIT_TOKEN_USER_PIN))
    os.chmod(path, 0o600)
    return code


def install(library, src, folder, fake_token=True):
    """Copies the library into `folder` with its files; returns the module path."""
    os.makedirs(folder, exist_ok=True)
    module = os.path.join(folder, "libtavop11.so")
    shutil.copyfile(library, module)
    with open(module + ".conf", "w") as f:
        f.write(CONF)
    if fake_token:
        with open(module + ".interop.plugin", "w") as f:
            f.write(PLUGIN.format(src=os.path.abspath(src), user_pin=USER_PIN, so_pin=SO_PIN))
    return module


class Installation:
    """A temporary installation, removed on exit."""

    def __init__(self, library, src, fake_token=True):
        self.folder = tempfile.mkdtemp(prefix="tavo-e2e-")
        self.module = install(library, src, os.path.join(self.folder, "lib"), fake_token)
        self.env = dict(os.environ)
        self.env.pop("P11_MAINLUA", None)
        self.env["HOME"] = os.path.join(self.folder, "home")  # private per-user state
        self.env["TAVO_REGISTRY_ROOT"] = os.path.join(self.folder, "registry")
        os.makedirs(self.env["HOME"], exist_ok=True)
        # The log goes to <TEMP>/zelog, in plain text.
        self.env["TEMP"] = self.folder
        for var in ("LOCALAPPDATA", "TMPDIR"):
            self.env.pop(var, None)
        os.makedirs(os.path.join(self.folder, "zelog"), mode=0o700)
        keys = os.path.join(self.folder, "test.keys")
        self.env["USE_CLEARTEXT_LOG"] = write_settings(keys)
        self.env["TAVO_KEYS_FILE"] = keys

    def log_text(self):
        """Every log file the runs wrote, one after the other."""
        folder = os.path.join(self.folder, "zelog")
        out = []
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), "rb") as f:
                out.append(f.read().decode("latin-1"))
        return "".join(out)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.folder, ignore_errors=True)


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    print(install(*sys.argv[1:]))
