"""PyKCS11 over the library's PC/SC slots while the PC/SC daemon comes and goes: no
daemon at start, the daemon stopped under open sessions, started again with the same
readers and with more readers. Every call must come back at once with the device-removed
path or an empty answer, and the slots must recover.

    pcsc_restart_test.py <libtavop11.so> <source dir>

The bench runs in this process (its daemon is a child); cards are simulator processes,
since PyKCS11 holds the interpreter lock inside library calls.
"""
import faulthandler
import os
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pkcs11_e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "cards"))
import fixture  # noqa: E402
from pcscd_fixture import PcscBench  # noqa: E402

PYTHON = "/usr/bin/python3"
BENCH = os.path.join(HERE, "..", "cards", "pcscd_fixture.py")
TS, TS_LABEL = "ts_card:make_card", "TS TEST TOKEN"

_preload = os.environ.get("TAVO_E2E_PRELOAD")
if _preload and os.environ.get("LD_PRELOAD") != _preload and __name__ == "__main__":
    os.environ["LD_PRELOAD"] = _preload
    os.execv(sys.executable, [sys.executable] + sys.argv)

try:
    import PyKCS11
except ImportError:  # python3-pykcs11 missing
    PyKCS11 = None

LIBRARY, SRC = sys.argv[1:3] if len(sys.argv) >= 3 else (None, None)
QUICK_S = 5.0  # no call may wait for the daemon longer than this


class Daemon:
    """The bench (started and stopped at will) and simulator processes as cards."""

    def __init__(self):
        self.bench = None
        self.cards = {}

    def start(self, entries):
        self.bench = PcscBench(entries=entries, export=False).start()

    def _end(self, i):
        card = self.cards.pop(i)
        card.terminate()
        card.wait(10)

    def stop(self):
        for i in list(self.cards):
            self._end(i)
        self.bench.stop()
        self.bench = None

    def insert(self, i, spec=TS):
        self.cards[i] = subprocess.Popen([PYTHON, BENCH, "sim", "--port", str(self.bench.ports[i]), spec])
        self.bench.wait_presence(i, True)

    def remove(self, i):
        self._end(i)
        self.bench.wait_presence(i, False)


@unittest.skipIf(PyKCS11 is None, "python3-pykcs11 is not installed")
class DaemonRestart(unittest.TestCase):
    def setUp(self):
        self.daemon = Daemon()
        # the socket path the benches of this process use, known before any daemon runs
        probe = PcscBench(entries=1, export=False)
        probe._make_dir()
        socket_path = probe.socket_path
        probe.stop()
        self.inst = fixture.Installation(LIBRARY, SRC, fake_token=False)
        self.saved = dict(os.environ)
        os.environ.clear()
        os.environ.update(self.inst.env)  # the library reads its settings from our environment
        os.environ["PCSCLITE_CSOCK_NAME"] = socket_path
        self.lib = PyKCS11.PyKCS11Lib()

    def tearDown(self):
        try:
            self.lib.lib.C_Finalize()
        finally:
            if self.daemon.bench is not None:
                self.daemon.stop()
            os.environ.clear()
            os.environ.update(self.saved)
            self.inst.__exit__(None, None, None)

    def quick(self, call, *args):
        start = time.monotonic()
        try:
            return call(*args)
        finally:
            self.assertLess(time.monotonic() - start, QUICK_S, getattr(call, "__name__", call))

    def poll(self):
        try:
            return self.quick(self.lib.waitForSlotEvent, PyKCS11.CKF_DONT_BLOCK)
        except PyKCS11.PyKCS11Error as e:
            self.assertEqual(e.value, PyKCS11.CKR_NO_EVENT)
            return None

    def drain(self):
        seen = []
        for _ in range(10):
            s = self.poll()
            if s is None:
                return seen
            seen.append(s)
        self.fail("events without end: %r" % seen)

    def slots(self, present=False):
        return self.quick(self.lib.getSlotList, present)

    def slot_of(self, i):
        for s in self.slots():
            if self.lib.getSlotInfo(s).slotDescription.rstrip() == self.daemon.bench.readers[i]:
                return s
        self.fail("no slot for reader %d" % i)

    def error_of(self, call, *args):
        with self.assertRaises(PyKCS11.PyKCS11Error) as e:
            self.quick(call, *args)
        return e.exception.value

    def test_daemon_comes_and_goes(self):
        self.lib.load(self.inst.module)  # no daemon yet: no slots, no events
        self.assertEqual(self.slots(), [])
        self.assertEqual(self.drain(), [])

        self.daemon.start(entries=1)
        self.assertTrue(self.drain())  # the reader list changed
        self.assertEqual(len(self.slots()), 2)  # listing all slots takes the new readers in
        self.drain()
        self.daemon.insert(1)
        slot = self.slot_of(1)
        self.assertEqual(self.drain(), [slot])
        self.assertEqual(self.lib.getTokenInfo(slot).label.rstrip(), TS_LABEL)
        session = self.lib.openSession(slot)

        # the daemon stops under an open session; the slots stay until listed again
        self.daemon.stop()
        self.assertEqual(self.slots(present=True), [])
        self.assertEqual(self.error_of(session.getSessionInfo), PyKCS11.CKR_DEVICE_REMOVED)
        self.assertIn(self.error_of(session.getSessionInfo),
                      (PyKCS11.CKR_SESSION_CLOSED, PyKCS11.CKR_SESSION_HANDLE_INVALID))
        self.assertEqual(self.error_of(self.lib.getTokenInfo, slot), PyKCS11.CKR_TOKEN_NOT_PRESENT)
        self.drain()

        # back with the same readers: the slots get their cards again without a re-listing
        self.daemon.start(entries=1)
        self.drain()
        self.daemon.insert(1)
        self.assertIn(slot, self.drain())
        self.assertEqual(self.slots(present=True), [slot])
        self.assertEqual(self.lib.getTokenInfo(slot).label.rstrip(), TS_LABEL)
        again = self.lib.openSession(slot)
        self.assertEqual(again.getSessionInfo().slotID, slot)
        self.daemon.remove(1)
        self.assertEqual(self.drain(), [slot])
        self.daemon.insert(0)
        self.assertEqual(self.drain(), [self.slot_of(0)])

        # back with more readers: the readers seen before keep their slots, the new ones
        # get slots with new ids
        self.daemon.stop()
        self.drain()
        self.daemon.start(entries=2)
        self.drain()
        slots = self.slots()
        self.assertEqual(len(slots), 4)
        self.assertEqual(sorted(self.lib.getSlotInfo(s).slotDescription.rstrip() for s in slots),
                         sorted(self.daemon.bench.readers))
        self.assertEqual(self.slot_of(1), slot)
        self.assertGreater(min(self.slot_of(2), self.slot_of(3)), max(self.slot_of(0), slot))
        self.drain()
        self.daemon.insert(3)
        late = self.slot_of(3)
        self.assertEqual(self.drain(), [late])
        self.assertEqual(self.slots(present=True), [late])
        self.assertEqual(self.lib.getTokenInfo(late).label.rstrip(), TS_LABEL)

    def test_virtual_slots_take_only_new_readers(self):
        with open(self.inst.module + ".conf", "a") as f:
            f.write("virtualslots=2\n")
        self.daemon.start(entries=1)
        self.lib.load(self.inst.module)
        start = self.daemon.bench.readers
        describe = lambda: [self.lib.getSlotInfo(s).slotDescription.rstrip() for s in self.slots()]
        self.assertEqual(describe(), start + ["token 0", "token 1"])
        self.drain()

        # the daemon away and back with two more readers: those go to the virtual slots,
        # and no start reader shows up twice
        self.daemon.stop()
        self.drain()
        self.daemon.start(entries=2)
        self.drain()
        self.assertEqual(describe(), self.daemon.bench.readers)
        self.daemon.insert(2)
        slot = self.slot_of(2)
        self.assertEqual(self.drain(), [slot])
        self.assertEqual(self.slots(present=True), [slot])
        self.assertEqual(self.lib.getTokenInfo(slot).label.rstrip(), TS_LABEL)


if __name__ == "__main__":
    faulthandler.dump_traceback_later(240, exit=True)
    prog = unittest.main(argv=[sys.argv[0], "-v"], exit=False)
    sys.exit(0 if prog.result.wasSuccessful() else 1)
