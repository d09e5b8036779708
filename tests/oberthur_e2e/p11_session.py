"""The PyKCS11 session of the end-to-end scripts, and pkcs11-tool on an installation."""
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "piv_e2e"))
from piv_env import run  # noqa: E402


class Session:
    """The library loaded from `module`, a session on the first slot with a token (read-write
    when asked) and, with a PIN, the user's login: lib, slot, s. close() logs out and closes."""

    def __init__(self, module, pin=None, rw=False):
        import PyKCS11
        self.lib = PyKCS11.PyKCS11Lib()
        self.lib.load(module)
        self.slot = self.lib.getSlotList(tokenPresent=True)[0]
        flags = PyKCS11.CKF_SERIAL_SESSION | (PyKCS11.CKF_RW_SESSION if rw else 0)
        self.s = self.lib.openSession(self.slot, flags)
        self.logged_in = pin is not None
        if self.logged_in:
            self.s.login(pin)

    def close(self):
        if self.logged_in:
            self.s.logout()
        self.s.closeSession()
        del self.lib


def pkcs11_tool(inst, *args):
    """pkcs11-tool on the installation's module: (return code, output)."""
    return run("pkcs11-tool", "--module", inst.module, *args, env=inst.env)[:2]


def work_folder(prefix):
    """A new temporary folder: the function giving the path of a file in it."""
    work = tempfile.mkdtemp(prefix=prefix)
    return lambda name: os.path.join(work, name)
