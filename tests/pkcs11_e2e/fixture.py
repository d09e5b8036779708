"""A private installation of the library for end-to-end runs of PKCS#11 clients.

The library is copied into a temporary folder with its ".conf" file and the
".interop.plugin" script that the library runs at start-up as trusted extra code.
That script registers the fake slot driver of pkcs11/testing with the fake token in
its first reader, so real clients see a token without a card. With fake_token=False
no such script is installed and the library's own slot drivers (PC/SC) are all there is.

    python3 fixture.py [--no-fake-token] <libtavop11.so> <source dir> <folder>   # prints the module path
"""
import os
import shutil
import subprocess
import sys
import tempfile

PLAIN_CODE_TAG = "ABCDEF1234567890"  # marks trusted extra code kept in plain text

PLUGIN = PLAIN_CODE_TAG + """
package.path = {src!r} .. "/?.lua;" .. package.path
local slots = require "pkcs11.testing.fake_slot"
local fake = require "pkcs11.testing.fake_token"
local driver = slots.new {{ readers = 2, type = "fake-slots" }}
p11.register_slot_driver(driver)
driver:initialize(p11, nil, nil, p11.cfg)
local keys = {keys}
driver:insert(1, fake.standard {{ label = "Fake token", serial = "0000000000000001",
  user_pin = {user_pin!r}, so_pin = {so_pin!r}, keys = keys }})
"""

# The keys of a real-key token, read by the plug-in script (the fake token's real-key mode).
KEYS_FILE = "fake-keys.lua"

# PINs no log line may carry: text that cannot turn up in a log by chance.
USER_PIN, SO_PIN = "Kx9Wq2", "Sj3Lp7Rv"

CONF = "waitslotevent=true\n"

# Installation settings for the run, fresh each time: the log keys, the code of a
# plain-text log (given to the library through USE_CLEARTEXT_LOG unless the run wants
# an enciphered log) and the user PIN C_InitToken sets.
INIT_TOKEN_USER_PIN = "24681357"


def write_settings(path, extra=""):
    code = "".join(str(b % 10) for b in os.urandom(8))
    with open(path, "w") as f:
        f.write("log_key=%s\nlog_iv=%s\nlog_salt=%s\n" % (os.urandom(24).hex(), os.urandom(8).hex(),
                                                        os.urandom(8).hex()))
        f.write("log_cleartext_code=%s\ninittoken_user_pin=%s\n" % (code, INIT_TOKEN_USER_PIN))
        f.write(extra)
    os.chmod(path, 0o600)
    return code


class TestKeys:
    """Keys made for one run: an RSA key, an EC key on P-256 and an AES key, with their
    parts as the fake token's real-key mode reads them."""

    def __init__(self, rsa_bits=2048):
        from cryptography.hazmat.primitives.asymmetric import ec, rsa
        self.rsa = rsa.generate_private_key(public_exponent=65537, key_size=rsa_bits)
        self.ec = ec.generate_private_key(ec.SECP256R1())
        self.aes = os.urandom(16)

    def private_parts(self):
        """Every private component as big-endian bytes (for log checks)."""
        r = self.rsa.private_numbers()
        ints = [r.d, r.p, r.q, r.dmp1, r.dmq1, r.iqmp, self.ec.private_numbers().private_value]
        return [i.to_bytes((i.bit_length() + 7) // 8, "big") for i in ints] + [self.aes]

    def lua(self):
        from cryptography.hazmat.primitives import serialization
        r, pub = self.rsa.private_numbers(), self.rsa.public_key().public_numbers()

        def h(i):
            t = "%x" % i
            return "0" * (len(t) % 2) + t

        point = self.ec.public_key().public_bytes(serialization.Encoding.X962,
                                                   serialization.PublicFormat.UncompressedPoint)
        rsa_part = ", ".join("%s = %r" % kv for kv in (
            ("n", h(pub.n)), ("e", h(pub.e)), ("d", h(r.d)), ("p", h(r.p)), ("q", h(r.q)),
            ("dp", h(r.dmp1)), ("dq", h(r.dmq1)), ("qinv", h(r.iqmp))))
        return ("return { rsa = { %s },\n  ec = { d = %r, params = '06082a8648ce3d030107', point = %r },\n"
                "  aes = %r }\n" % (rsa_part, h(self.ec.private_numbers().private_value), point.hex(),
                                    self.aes.hex()))


def install(library, src, folder, fake_token=True, keys=None):
    """Copies the library into `folder` with its files; returns the module path.
    Without `fake_token` no plug-in is written: the library sees only the real
    PC/SC readers (those of the private pcscd named by PCSCLITE_CSOCK_NAME).
    With `keys` (TestKeys) the fake token holds those keys and really signs with them."""
    os.makedirs(folder, exist_ok=True)
    module = os.path.join(folder, "libtavop11.so")
    shutil.copyfile(library, module)
    with open(module + ".conf", "w") as f:
        f.write(CONF)
    if fake_token:
        keys_lua = "nil"
        if keys is not None:
            path = os.path.join(folder, KEYS_FILE)
            with open(path, "w") as f:
                f.write(keys.lua())
            os.chmod(path, 0o600)
            keys_lua = "dofile(%r)" % path
        with open(module + ".interop.plugin", "w") as f:
            f.write(PLUGIN.format(src=os.path.abspath(src), user_pin=USER_PIN, so_pin=SO_PIN, keys=keys_lua))
    return module


class Installation:
    """A temporary installation, removed on exit."""

    def __init__(self, library, src, fake_token=True, settings="", keys=None, cleartext_log=True):
        """`settings`: extra lines for the installation settings file (card keys).
        `keys` (TestKeys): real keys for the fake token."""
        self.folder = tempfile.mkdtemp(prefix="tavo-e2e-")
        self.keys = keys
        self.module = install(library, src, os.path.join(self.folder, "lib"), fake_token, keys)
        self.env = dict(os.environ)
        self.env.pop("P11_MAINLUA", None)
        self.env["HOME"] = os.path.join(self.folder, "home")  # private per-user state
        self.env["TAVO_REGISTRY_ROOT"] = os.path.join(self.folder, "registry")
        os.makedirs(self.env["HOME"], exist_ok=True)
        # The log goes to <TEMP>/zelog (in plain text with cleartext_log).
        self.env["TEMP"] = self.folder
        for var in ("LOCALAPPDATA", "TMPDIR"):
            self.env.pop(var, None)
        os.makedirs(os.path.join(self.folder, "zelog"), mode=0o700)
        keys = os.path.join(self.folder, "test.keys")
        code = write_settings(keys, settings)
        if cleartext_log:
            self.env["USE_CLEARTEXT_LOG"] = code
        else:
            self.env.pop("USE_CLEARTEXT_LOG", None)
        self.env["TAVO_KEYS_FILE"] = keys
        self.settings = keys

    def log_text(self):
        """Every log file the runs wrote, one after the other."""
        folder = os.path.join(self.folder, "zelog")
        out = []
        for name in sorted(os.listdir(folder)):
            with open(os.path.join(folder, name), "rb") as f:
                out.append(f.read().decode("latin-1"))
        return "".join(out)

    def log_files(self):
        folder = os.path.join(self.folder, "zelog")
        return [os.path.join(folder, n) for n in sorted(os.listdir(folder))]

    def deciphered_log(self, decipher):
        """Every log file as the log decipher tool prints it (`decipher`: its path)."""
        files = self.log_files()
        if not files:
            return ""
        r = subprocess.run([decipher, "--keys", self.settings, *files], capture_output=True, timeout=120)
        if r.returncode != 0:
            raise RuntimeError("log decipher failed: %s" % r.stderr.decode("utf-8", "replace"))
        return r.stdout.decode("latin-1")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.folder, ignore_errors=True)


if __name__ == "__main__":
    args = sys.argv[1:]
    fake = "--no-fake-token" not in args
    args = [a for a in args if a != "--no-fake-token"]
    if len(args) != 3:
        sys.exit(__doc__)
    print(install(*args, fake_token=fake))
