#!/usr/bin/python3
"""The bench end to end: simulated cards behind a private pcscd."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import demo_card  # noqa: E402
from detect_profiles import with_tck  # noqa: E402
import pcsc  # noqa: E402
from pcscd_fixture import PcscBench  # noqa: E402
from simcore import apdu, split_sw  # noqa: E402

FIXTURE = os.path.join(HERE, "pcscd_fixture.py")
PYTHON = "/usr/bin/python3"

usable = os.geteuid() == 0 and shutil.which("pcscd", path="/usr/sbin:/usr/bin") \
    and shutil.which("unshare") and os.path.exists("/usr/lib/pcsc/drivers/serial/libifdvpcd.so")


def read(path):
    with open(path) as f:
        return f.read()


def transmit(handle, cmd):
    return split_sw(handle.transmit(cmd))


@unittest.skipUnless(usable, "needs root, pcscd, unshare and the vpcd driver")
class ThroughPcscd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bench = PcscBench(entries=2).start()
        cls.client = pcsc.Client()

    @classmethod
    def tearDownClass(cls):
        cls.client.release()
        cls.bench.stop()

    def tearDown(self):
        for i in list(self.bench.sims):
            self.bench.remove(i)

    def test_readers_listed_by_both_clients(self):
        self.assertEqual(self.bench.readers, ["Tavo Sim 0 00 00", "Tavo Sim 0 00 01",
                                              "Tavo Sim 1 00 00", "Tavo Sim 1 00 01"])
        self.assertEqual(self.client.list_readers(), self.bench.readers)
        out = subprocess.run(["opensc-tool", "-l"], stdout=subprocess.PIPE, text=True,
                             env=dict(os.environ, **self.bench.env)).stdout
        for name in self.bench.readers:
            self.assertIn(name, out)

    def test_card_comes_and_goes_with_the_simulator(self):
        reader = self.bench.readers[1]
        state, _ = self.client.reader_state(reader)
        self.assertTrue(state & pcsc.SCARD_STATE_EMPTY)
        card = demo_card.make_card()
        self.bench.insert(1, card)
        state, atr = self.client.reader_state(reader)
        self.assertTrue(state & pcsc.SCARD_STATE_PRESENT)
        self.assertEqual(atr, card.atr)
        handle = self.client.connect(reader, pcsc.SCARD_PROTOCOL_T1)
        self.assertEqual(handle.status()[3], card.atr)
        self.assertEqual(transmit(handle, apdu("00CA010100")), (b"DEMO", 0x9000))
        self.bench.remove(1)
        self.assertTrue(self.client.reader_state(reader)[0] & pcsc.SCARD_STATE_EMPTY)
        with self.assertRaises(pcsc.PcscError):
            handle.transmit(apdu("00CA010100"))
        handle.disconnect = lambda *a: None
        self.bench.insert(1, demo_card.make_card())              # a new card in the same reader
        with self.client.connect(reader) as h2:
            self.assertEqual(transmit(h2, apdu("00CA010100"))[1], 0x9000)

    def test_apdus_round_trip_with_extended_lengths(self):
        card = demo_card.make_card()
        self.bench.insert(0, card)
        card.clear_log()
        new = bytes((i * 7) & 0xFF for i in range(300))
        with self.client.connect(self.bench.readers[0]) as h:
            self.assertEqual(transmit(h, apdu(0, 0xA4, 4, 0x0C, demo_card.DEMO_AID))[1], 0x9000)
            self.assertEqual(transmit(h, apdu(0, 0xA4, 2, 0x0C, b"\x50\x01"))[1], 0x9000)
            self.assertEqual(transmit(h, apdu(0, 0xB0, 0, 0, le=0, extended=True)),
                             (demo_card.PUBLIC, 0x9000))
            self.assertEqual(transmit(h, apdu(0, 0xD6, 0, 0, new, extended=True))[1], 0x9000)
            self.assertEqual(transmit(h, apdu(0, 0xB0, 0, 0, le=0, extended=True))[0], new)
            self.assertEqual(transmit(h, apdu(0, 0x20, 0, 0x81, b"000000"))[1], 0x63C2)
        # The daemon sends nothing of its own: the card saw exactly these commands.
        self.assertEqual([e.header for e in card.commands()],
                         ["00A4040C", "00A4020C", "00B00000", "00D60000", "00B00000", "00200081"])
        lines = read(self.bench.apdu_log_path(0)).splitlines()
        self.assertEqual(lines[-1], "0020008106303030303030 63C2")

    def test_opensc_tool_round_trip(self):
        self.bench.insert(2, demo_card.make_card())
        out = subprocess.run(["opensc-tool", "--reader", "2", "--send-apdu", "00A4040C09" +
                              demo_card.DEMO_AID.hex(), "--send-apdu", "00CA010100"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             env=dict(os.environ, **self.bench.env))
        self.assertEqual(out.returncode, 0, out.stdout)
        self.assertIn("44 45 4D 4F", out.stdout)

    def test_t0_card_needs_get_response(self):
        card = demo_card.make_t0_card()
        self.bench.insert(3, card)
        with self.client.connect(self.bench.readers[3]) as h:
            self.assertEqual(h.protocol, pcsc.SCARD_PROTOCOL_T0)
            self.assertEqual(transmit(h, apdu("00A40000022F02")), (b"", 0x6110))
            data, sw = transmit(h, apdu("00C0000010"))
            self.assertEqual((data[:2], sw), (b"\x6F\x0E", 0x9000))

    def test_place_changes_several_readers_at_once(self):
        # reader 1 holds a card already: pcscd must see it go, or it keeps the old ATR
        self.bench.insert(1, demo_card.make_card())
        cards = {}
        for i, name in ((1, b"ONE"), (2, b"TWO")):
            cards[i] = demo_card.make_card()
            cards[i].atr = with_tck((cards[i].atr[:-2] + bytes((i,)) + b"\0").hex())
            cards[i].data_objects[0x0101] = name
        self.bench.place(cards)
        for i, name in ((1, b"ONE"), (2, b"TWO")):
            state, atr = self.client.reader_state(self.bench.readers[i])
            self.assertTrue(state & pcsc.SCARD_STATE_PRESENT, i)
            self.assertEqual(atr, cards[i].atr, i)
            with self.client.connect(self.bench.readers[i]) as h:
                self.assertEqual(transmit(h, apdu("00CA010100"))[0], name)
        self.assertTrue(self.client.wait_presence(self.bench.readers[1:3], True, 0.1))
        self.assertFalse(self.client.wait_presence(self.bench.readers[0:2], True, 0.1))

    def test_daemon_polls_its_readers_often(self):
        if not shutil.which("cc"):
            self.skipTest("no C compiler for the poll shim")
        pid = self.bench.proc.pid  # unshare and sh exec the daemon in this process
        self.assertIn("pcscd", read("/proc/%d/cmdline" % pid))
        self.assertIn("pcscd_poll-", read("/proc/%d/maps" % pid))

    def test_cards_in_both_entries_answer_separately(self):
        # Both vpcd entries use one driver; each must keep its own readers.
        first, second = demo_card.make_card(), demo_card.make_card()
        first.data_objects[0x0101] = b"ONE"
        second.data_objects[0x0101] = b"TWO"
        self.bench.insert(0, first)
        self.bench.insert(3, second)
        with self.client.connect(self.bench.readers[0]) as a, \
                self.client.connect(self.bench.readers[3]) as b:
            self.assertEqual(transmit(b, apdu("00CA010100"))[0], b"TWO")
            self.assertEqual(transmit(a, apdu("00CA010100"))[0], b"ONE")
        self.assertEqual((first.count(0xCA), second.count(0xCA)), (1, 1))


@unittest.skipUnless(usable, "needs root, pcscd, unshare and the vpcd driver")
class LaterBenchInTheSameProcess(unittest.TestCase):
    def test_in_process_client_reaches_a_new_daemon(self):
        # libpcsclite keeps its first socket path; the next bench must be reachable too.
        for _ in range(2):
            with PcscBench(entries=1) as bench:
                bench.insert(0, demo_card.make_card())
                with pcsc.Client() as c, c.connect(bench.readers[0]) as h:
                    self.assertEqual(transmit(h, apdu("00CA010100"))[0], b"DEMO")
                folder = bench.dir
            self.assertFalse(os.path.exists(folder))


@unittest.skipUnless(usable, "needs root, pcscd, unshare and the vpcd driver")
class CommandLine(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def fixture(self, *args, **kw):
        return subprocess.run([PYTHON, FIXTURE] + list(args), stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=120, **kw)

    def test_status_environment_and_cleanup(self):
        script = ('echo "$TAVO_BENCH_DIR $(cat $TAVO_BENCH_DIR/pcscd.pid) $TAVO_BENCH_READERS" > %s/env;'
                  '%s %s/pcsc.py send 1 00CA010100 && exit 7' % (self.tmp, PYTHON, HERE))
        out = self.fixture("run", "--card", "1=demo", "--", "sh", "-c", script)
        self.assertEqual(out.returncode, 7, out.stdout)
        self.assertIn("44454D4F9000", out.stdout)
        folder, pid, count = read(os.path.join(self.tmp, "env")).split()
        self.assertEqual(count, "4")
        self.assertFalse(os.path.exists(folder))
        self.assertFalse(os.path.exists("/proc/%s" % pid))

    def test_ctl_inserts_and_removes(self):
        wait = "%s %s/pcsc.py wait \"$TAVO_BENCH_READER_2\"" % (PYTHON, HERE)
        ctl = "%s %s ctl" % (PYTHON, FIXTURE)
        script = " && ".join([
            wait + " 0 1", ctl + " insert 2 demo", wait + " 1 1",
            "%s %s/pcsc.py send 2 00CA010100" % (PYTHON, HERE),
            ctl + " remove 2", wait + " 0 1",
            "! " + ctl + " remove 9",
            "wc -l < $TAVO_BENCH_APDU_LOG_2"])
        out = self.fixture("run", "--", "sh", "-c", script)
        self.assertEqual(out.returncode, 0, out.stdout)
        self.assertIn("44454D4F9000", out.stdout)
        self.assertTrue(out.stdout.strip().endswith("1"), out.stdout)

    def test_parallel_benches_and_termination(self):
        procs, files = [], []
        for i in range(2):
            f = os.path.join(self.tmp, "ready%d" % i)
            files.append(f)
            script = 'echo "$TAVO_BENCH_DIR $TAVO_BENCH_PORT_0 $(cat $TAVO_BENCH_DIR/pcscd.pid)" > %s.t; ' \
                     'mv %s.t %s; exec sleep 60' % (f, f, f)
            procs.append(subprocess.Popen([PYTHON, FIXTURE, "run", "--card", "demo", "--",
                                           "sh", "-c", script]))
        deadline = time.monotonic() + 60
        while not all(os.path.exists(f) for f in files) and time.monotonic() < deadline:
            time.sleep(0.05)
        seen = [read(f).split() for f in files]
        self.assertEqual(len(seen), 2)
        self.assertNotEqual(seen[0][1], seen[1][1])
        self.assertNotEqual(seen[0][0], seen[1][0])
        for p in procs:
            p.send_signal(signal.SIGTERM)
        for p, (folder, _, pid) in zip(procs, seen):
            self.assertEqual(p.wait(30), 128 + signal.SIGTERM)
            self.assertFalse(os.path.exists(folder))
            self.assertFalse(os.path.exists("/proc/%s" % pid))


if __name__ == "__main__":
    unittest.main(verbosity=2)
