"""Threads against the library over the InCard/TS simulator, with `mt=Enabled`: eight
threads signing and searching give the answers of a single thread and finish by a
deadline; a card whose reader answers nothing holds up no call of another thread that
does not need its command; a card pulled while it works on a signature answers
CKR_DEVICE_REMOVED.

    threads_ts_test.py <libtavop11.so> <source dir>
Run under tests/cards/pcscd_fixture.py with tests/cards/ts_card.py:make_e2e_card_own_serial.
"""
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import p11c  # noqa: E402
from ts_env import CNS_ID, DS_ID, PIN, TsInstallation, main  # noqa: E402
from pcscd_fixture import control as bench  # noqa: E402

LIBRARY, SRC = (sys.argv[1:3] if len(sys.argv) >= 3 else (None, None))
INS_PSO = "2A"        # the card's signing command
STALL = 10.0          # seconds the stalled reader keeps a command
PROMPT = 3.0          # what another thread's call may take meanwhile
THREADS, ROUNDS = 8, 12
DEADLINE = 120.0      # the whole threaded run; a deadlock never gets there


def run_threads(targets, deadline):
    """Runs the functions in threads; the names of those not done by the deadline."""
    threads = [threading.Thread(target=f, daemon=True, name=n) for n, f in targets]
    for t in threads:
        t.start()
    end = time.monotonic() + deadline
    for t in threads:
        t.join(max(0.0, end - time.monotonic()))
    return [t.name for t in threads if t.is_alive()]


class Threads(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.inst = TsInstallation(LIBRARY, SRC)
        with open(cls.inst.module + ".conf", "a") as f:
            f.write("mt=Enabled\n")
        os.environ.clear()
        os.environ.update(cls.inst.env)  # the library reads its settings from our environment
        cls.lib = p11c.Library(cls.inst.module)
        cls.lib.check("C_Initialize", None)
        cls.slot = cls.lib.slots()[0]
        cls.first = cls.lib.open(cls.slot)
        cls.lib.login(cls.first, PIN)
        cls.keys = {kid: cls.lib.find_key(cls.first, bytes.fromhex(kid)) for kid in (CNS_ID, DS_ID)}

    @classmethod
    def tearDownClass(cls):
        cls.lib.call("C_Finalize", None)
        cls.inst.__exit__(None, None, None)

    def job(self, n):
        """One round's work: which key, which data."""
        kid = (CNS_ID, DS_ID)[n % 2]
        return kid, b"round %d of the thread run" % n

    def test_1_eight_threads_answer_as_one(self):
        want = {}
        for n in range(ROUNDS):
            kid, data = self.job(n)
            rv, sig = self.lib.sign(self.first, self.keys[kid][0], data)
            self.assertEqual(p11c.CKR_OK, rv)
            want[n] = (self.keys[kid], sig)
        got, errors = {}, []

        def worker(i):
            try:
                s = self.lib.open(self.slot)
                for r in range(ROUNDS):
                    n = (i + r) % ROUNDS
                    kid, data = self.job(n)
                    found = self.lib.find_key(s, bytes.fromhex(kid))
                    rv, sig = self.lib.sign(s, found[0], data) if found else (None, None)
                    got[(i, n)] = (found, sig) if rv == p11c.CKR_OK else ("rv", rv)
            except Exception as e:  # reported below, with the thread
                errors.append("thread %d: %s" % (i, e))

        stuck = run_threads([("worker %d" % i, lambda i=i: worker(i)) for i in range(THREADS)], DEADLINE)
        if stuck:
            sys.stderr.write("threads still running at the deadline: %s\n" % stuck)
            sys.stderr.flush()
            os._exit(1)  # they wait inside the library: nothing can end them
        self.assertEqual([], errors)
        self.assertEqual(THREADS * ROUNDS, len(got))
        for (i, n), answer in sorted(got.items()):
            self.assertEqual(want[n], answer, "thread %d, round %d" % (i, n))

    def test_2_a_stalled_card_holds_up_no_other_call(self):
        other = self.lib.open(self.slot)
        signed = {}

        def signer():
            signed["rv"] = self.lib.sign(self.first, self.keys[CNS_ID][0], b"signed while the reader stalls")

        bench("arm", "0", "stall", str(STALL), INS_PSO)
        started = time.monotonic()
        t = threading.Thread(target=signer, daemon=True)
        t.start()
        time.sleep(1.0)  # lets the signer reach the card; the checks below have deadlines
        calls = {
            "C_GetSessionInfo (the card's other session)": lambda: self.lib.session_info(other),
            "C_GetSessionInfo (the signing session)": lambda: self.lib.session_info(self.first),
            "C_GetSlotList (tokens present)": lambda: self.lib.slots(True),
            "C_GetSlotList (all slots)": lambda: self.lib.slots(False),
        }
        took, results = {}, {}

        def timed(name, f):
            t0 = time.monotonic()
            results[name] = f()
            took[name] = time.monotonic() - t0

        stuck = run_threads([(name, lambda n=name, f=f: timed(n, f)) for name, f in calls.items()], STALL)
        self.assertEqual([], stuck)
        self.assertTrue(t.is_alive(), "the stall ended before the checks did")
        for name in calls:
            self.assertLess(took[name], PROMPT, name)
        self.assertEqual(p11c.CKR_OK, results["C_GetSessionInfo (the card's other session)"])
        self.assertIn(self.slot, results["C_GetSlotList (tokens present)"])
        t.join(STALL + 30)
        self.assertFalse(t.is_alive())
        self.assertGreaterEqual(time.monotonic() - started, STALL)
        rv, sig = signed["rv"]
        self.assertEqual(p11c.CKR_OK, rv)
        self.assertEqual(self.lib.sign(self.first, self.keys[CNS_ID][0], b"signed while the reader stalls"),
                         (rv, sig))

    def test_3_card_pulled_during_a_signature(self):
        bench("arm", "0", "pull", INS_PSO)
        rv, _ = self.lib.sign(self.first, self.keys[CNS_ID][0], b"the card leaves during this")
        self.assertIn(rv, (p11c.CKR_DEVICE_REMOVED, p11c.CKR_TOKEN_NOT_PRESENT), "rv 0x%X" % rv)
        # and as after a removal between calls
        self.assertIn(self.lib.session_info(self.first), (p11c.CKR_DEVICE_REMOVED, p11c.CKR_SESSION_HANDLE_INVALID))
        self.assertNotIn(self.slot, self.lib.slots(True))

if __name__ == "__main__":
    main()
