"""Real PKCS#11 clients against the library's PC/SC slots, behind a private pcscd with
simulated cards: the slot list and token presence (pkcs11-tool), slot events through
C_WaitForSlotEvent, blocking and not (PyKCS11), and a card pulled under open sessions.

Run beside a bench with no cards in its two readers (cards come and go through `ctl`):
    pcscd_fixture.py run --entries 1 -- pcsc_e2e_test.py <libtavop11.so> <source dir>

TAVO_E2E_PRELOAD (sanitizer builds) is put into LD_PRELOAD of the clients only, not
of the bench's daemon.
"""
import faulthandler
import os
import re
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "pkcs11_e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "cards"))
import fixture  # noqa: E402
import pcscd_fixture  # noqa: E402

PYTHON = "/usr/bin/python3"
BENCH = os.path.join(HERE, "..", "cards", "pcscd_fixture.py")
DEMO, TS = "demo", "ts_card:make_card"
TS_LABEL = "TS TEST TOKEN"

# The library is loaded into this process: a sanitized build needs its runtime first.
_preload = os.environ.get("TAVO_E2E_PRELOAD")
if _preload and os.environ.get("LD_PRELOAD") != _preload and __name__ == "__main__":
    os.environ["LD_PRELOAD"] = _preload
    os.execv(sys.executable, [sys.executable] + sys.argv)

try:
    import PyKCS11
except ImportError:  # python3-pykcs11 missing
    PyKCS11 = None

LIBRARY, SRC = sys.argv[1:3] if len(sys.argv) >= 3 else (None, None)

# PyKCS11 keeps the interpreter lock inside its calls: a C_WaitForSlotEvent that never
# returns would stop every Python thread, so the watchdog is a native one.
WATCHDOG_S = 240
# What must come back soon gets this long: a loaded machine must not fail it, a call
# that hangs still does.
DEADLINE_S = 60


def ctl(*request):
    pcscd_fixture.control(*request)


def ctl_later(delay, started, *request):
    """A card change `delay` seconds from now, while this process is blocked; the file
    `started` appears just before the change is made."""
    return subprocess.Popen(["/bin/sh", "-c", 'sleep "$0"; : > "$1"; shift; exec "$@"', str(delay),
                             started, PYTHON, BENCH, "ctl", *request])


def reader(i):
    return os.environ["TAVO_BENCH_READER_%d" % i]


class Bench:
    """The installation and what is in the bench's readers (cleared between tests)."""
    inst = None
    held = {}  # reader -> card spec

    @classmethod
    def start(cls):
        if cls.inst is None:
            cls.inst = fixture.Installation(LIBRARY, SRC, fake_token=False)
            # the token driver's settings (test values, written by the build)
            with open(os.environ["TAVO_TEST_CARD_KEYS"]) as src, open(cls.inst.env["TAVO_KEYS_FILE"], "a") as f:
                f.write(src.read())
        return cls.inst

    @classmethod
    def insert(cls, i, spec):
        ctl("insert", str(i), spec)
        cls.held[i] = spec

    @classmethod
    def remove(cls, i):
        ctl("remove", str(i))
        cls.held.pop(i, None)

    @classmethod
    def empty(cls):
        for i in sorted(cls.held):
            cls.remove(i)


def tool(inst, *args):
    env = dict(inst.env)
    if _preload:
        env["LD_PRELOAD"] = _preload
    r = subprocess.run(["pkcs11-tool", "--module", inst.module, *args], env=env,
                       capture_output=True, timeout=60)
    return r.returncode, (r.stdout + r.stderr).decode("utf-8", "replace")


def slot_blocks(out):
    """pkcs11-tool -L output as {slot description: text of its block}."""
    blocks = {}
    for m in re.finditer(r"^Slot \d+ \(0x[0-9a-f]+\): (.*?)\n((?:  .*\n?)*)", out, re.M):
        blocks[m.group(1).strip()] = m.group(2)
    return blocks


@unittest.skipIf(not os.path.exists("/usr/bin/pkcs11-tool"), "pkcs11-tool is not installed")
class SlotList(unittest.TestCase):
    """pkcs11-tool -L: one slot per reader; a token only while a card is in."""

    def setUp(self):
        self.inst = Bench.start()
        Bench.empty()

    def tearDown(self):
        Bench.empty()

    def test_slots_follow_the_cards(self):
        # (cards in the readers, expected text per reader: None = empty); a card of
        # another kind in the same reader must be detected anew
        label = "token label        : " + TS_LABEL
        steps = [
            ({}, {0: None, 1: None}),
            ({0: DEMO}, {0: "(token not recognized)", 1: None}),
            ({0: TS}, {0: label, 1: None}),
            ({0: DEMO}, {0: "(token not recognized)", 1: None}),
            ({}, {0: None, 1: None}),
            ({1: TS}, {0: None, 1: label}),
            ({0: DEMO, 1: TS}, {0: "(token not recognized)", 1: label}),
            ({0: TS, 1: DEMO}, {0: label, 1: "(token not recognized)"}),
            ({}, {0: None, 1: None}),
        ]
        for cards, want in steps:
            for i in sorted(Bench.held):
                if Bench.held[i] != cards.get(i):
                    Bench.remove(i)
            for i, spec in sorted(cards.items()):
                if i not in Bench.held:
                    Bench.insert(i, spec)
            rc, out = tool(self.inst, "-L")
            self.assertEqual(rc, 0, out)
            blocks = slot_blocks(out)
            self.assertEqual(sorted(blocks), sorted([reader(0), reader(1)]), out)
            for i, text in want.items():
                block = blocks[reader(i)]
                if text is None:
                    self.assertIn("(empty)", block, "%r: %s" % (cards, out))
                else:
                    self.assertIn(text, block, "%r: %s" % (cards, out))
                    self.assertNotIn("(empty)", block, out)

    def test_token_present_list(self):
        Bench.insert(1, TS)
        Bench.insert(0, DEMO)
        rc, out = tool(self.inst, "-T")
        self.assertEqual(rc, 0, out)
        blocks = slot_blocks(out)
        # both readers hold a card; only the recognised one has a label
        self.assertEqual(sorted(blocks), sorted([reader(0), reader(1)]), out)
        self.assertIn("serial num         : 1234567890ABCDEF", blocks[reader(1)], out)
        Bench.remove(1)
        Bench.remove(0)
        rc, out = tool(self.inst, "-T")
        self.assertIn("No slots.", out)  # pkcs11-tool fails on an empty token list
        self.assertEqual(slot_blocks(out), {}, out)


@unittest.skipIf(PyKCS11 is None, "python3-pykcs11 is not installed")
class Events(unittest.TestCase):
    """C_WaitForSlotEvent and sessions over cards that come and go, in one process."""
    lib = None

    @classmethod
    def setUpClass(cls):
        inst = Bench.start()
        Bench.empty()
        if Events.lib is None:
            os.environ.clear()
            os.environ.update(inst.env)  # the library reads its settings from our environment
            Events.lib = PyKCS11.PyKCS11Lib()
            Events.lib.load(inst.module)

    def setUp(self):
        Bench.empty()
        self.drain()

    def tearDown(self):
        Bench.empty()

    def poll(self):
        """One non-blocking wait: the slot id, or None for CKR_NO_EVENT."""
        try:
            return self.lib.waitForSlotEvent(PyKCS11.CKF_DONT_BLOCK)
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

    def slot_of(self, i):
        for s in self.lib.getSlotList(tokenPresent=False):
            if self.lib.getSlotInfo(s).slotDescription.rstrip() == reader(i):
                return s
        self.fail("no slot for reader %s" % reader(i))

    def blocking_wait(self):
        start = time.monotonic()
        slot = self.lib.waitForSlotEvent()
        return slot, time.monotonic() - start

    def test_1_non_blocking_insert_and_remove(self):
        self.assertIsNone(self.poll())
        for i in (1, 0):
            Bench.insert(i, DEMO)
            self.assertEqual(self.poll(), self.slot_of(i))
            self.assertIsNone(self.poll())  # one change, one event
            Bench.remove(i)
            self.assertEqual(self.poll(), self.slot_of(i))
            self.assertIsNone(self.poll())

    def test_2_two_changes_between_polls_are_two_events(self):
        Bench.insert(0, TS)
        Bench.insert(1, DEMO)
        self.assertEqual(sorted(self.drain()), sorted([self.slot_of(0), self.slot_of(1)]))
        Bench.remove(0)
        Bench.remove(1)
        self.assertEqual(sorted(self.drain()), sorted([self.slot_of(0), self.slot_of(1)]))

    def test_3_blocking_wait_returns_on_insert_and_on_removal(self):
        started = os.path.join(os.environ["TAVO_BENCH_DIR"], "change-started")
        for action, i, spec in (("insert", 1, TS), ("remove", 1, None), ("insert", 0, DEMO),
                                ("remove", 0, None)):
            if os.path.exists(started):
                os.remove(started)
            later = ctl_later(0.3, started, action, str(i), *([spec] if spec else []))
            slot, took = self.blocking_wait()
            self.assertTrue(os.path.exists(started), action)  # it did wait for the change
            self.assertEqual(later.wait(DEADLINE_S), 0)
            if action == "insert":
                Bench.held[i] = spec
            else:
                Bench.held.pop(i, None)
            self.assertEqual(slot, self.slot_of(i), action)
            self.assertLess(took, DEADLINE_S, action)
            self.assertIsNone(self.poll(), action)

    def test_4_card_pulled_under_open_sessions(self):
        Bench.insert(1, TS)
        slot = self.slot_of(1)
        self.assertEqual(self.lib.getTokenInfo(slot).label.rstrip(), TS_LABEL)
        first = self.lib.openSession(slot)
        second = self.lib.openSession(slot)
        self.assertEqual(first.getSessionInfo().slotID, slot)
        Bench.remove(1)
        start = time.monotonic()
        with self.assertRaises(PyKCS11.PyKCS11Error) as gone:
            first.getSessionInfo()
        self.assertEqual(gone.exception.value, PyKCS11.CKR_DEVICE_REMOVED)
        for s in (first, second):  # every session of that token went with it
            with self.assertRaises(PyKCS11.PyKCS11Error) as closed:
                s.getSessionInfo()
            self.assertIn(closed.exception.value,
                          (PyKCS11.CKR_SESSION_CLOSED, PyKCS11.CKR_SESSION_HANDLE_INVALID))
        self.assertLess(time.monotonic() - start, DEADLINE_S)
        with self.assertRaises(PyKCS11.PyKCS11Error) as absent:
            self.lib.getTokenInfo(slot)
        self.assertEqual(absent.exception.value, PyKCS11.CKR_TOKEN_NOT_PRESENT)
        with self.assertRaises(PyKCS11.PyKCS11Error) as no_open:
            self.lib.openSession(slot)
        self.assertEqual(no_open.exception.value, PyKCS11.CKR_TOKEN_NOT_PRESENT)
        self.assertNotIn(slot, self.lib.getSlotList(tokenPresent=True))

        Bench.insert(1, TS)  # the card back: a new token and new sessions
        again = self.lib.openSession(slot)
        self.assertEqual(again.getSessionInfo().slotID, slot)
        self.assertEqual(self.lib.getTokenInfo(slot).label.rstrip(), TS_LABEL)
        with self.assertRaises(PyKCS11.PyKCS11Error) as old:
            first.getSessionInfo()
        self.assertIn(old.exception.value, (PyKCS11.CKR_SESSION_CLOSED, PyKCS11.CKR_SESSION_HANDLE_INVALID))
        again.closeSession()

    def test_5_card_swapped_between_calls(self):
        # pulled and put back before the next call: the session's card handle is gone all
        # the same, and the session must not carry on over the new card
        for other in (TS, DEMO):
            Bench.insert(1, TS)
            slot = self.slot_of(1)
            session = self.lib.openSession(slot)
            session.getSessionInfo()
            Bench.remove(1)
            Bench.insert(1, other)
            with self.assertRaises(PyKCS11.PyKCS11Error) as gone:
                session.getSessionInfo()
            self.assertEqual(gone.exception.value, PyKCS11.CKR_DEVICE_REMOVED, other)
            if other == TS:
                fresh = self.lib.openSession(slot)
                self.assertEqual(fresh.getSessionInfo().slotID, slot)
                fresh.closeSession()
            else:  # the new card is detected anew, not taken for the old one
                with self.assertRaises(PyKCS11.PyKCS11Error) as e:
                    self.lib.getTokenInfo(slot)
                self.assertEqual(e.exception.value, PyKCS11.CKR_TOKEN_NOT_RECOGNIZED)
            Bench.remove(1)

    def test_6_unrecognised_card(self):
        Bench.insert(0, DEMO)
        slot = self.slot_of(0)
        self.assertIn(slot, self.lib.getSlotList(tokenPresent=True))
        for call in (lambda: self.lib.getTokenInfo(slot), lambda: self.lib.openSession(slot)):
            with self.assertRaises(PyKCS11.PyKCS11Error) as e:
                call()
            self.assertEqual(e.exception.value, PyKCS11.CKR_TOKEN_NOT_RECOGNIZED)
        Bench.remove(0)
        with self.assertRaises(PyKCS11.PyKCS11Error) as e:
            self.lib.getTokenInfo(slot)
        self.assertEqual(e.exception.value, PyKCS11.CKR_TOKEN_NOT_PRESENT)

    def test_7_finalize_with_a_card_in(self):
        Bench.insert(1, TS)
        self.lib.openSession(self.slot_of(1))
        low = self.lib.lib
        self.assertEqual(low.C_Finalize(), PyKCS11.CKR_OK)
        Bench.remove(1)
        self.assertEqual(low.C_Initialize(), PyKCS11.CKR_OK)
        self.assertEqual(len(self.lib.getSlotList(tokenPresent=False)), 2)
        self.assertEqual(self.lib.getSlotList(tokenPresent=True), [])
        self.drain()
        Bench.insert(1, TS)
        self.assertEqual(self.poll(), self.slot_of(1))


def main():
    if "TAVO_BENCH_CONTROL" not in os.environ:
        sys.exit("run beside a bench: pcscd_fixture.py run --entries 1 -- " + " ".join(sys.argv))
    faulthandler.dump_traceback_later(WATCHDOG_S, exit=True)
    if PyKCS11 is None and not os.path.exists("/usr/bin/pkcs11-tool"):
        print("neither pkcs11-tool nor python3-pykcs11 is installed")
        return 77
    try:
        prog = unittest.main(argv=[sys.argv[0], "-v"], exit=False)
    finally:
        if Bench.inst is not None:
            Bench.empty()
            Bench.inst.__exit__(None, None, None)
    result = prog.result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
