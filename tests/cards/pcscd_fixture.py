#!/usr/bin/python3
"""Private pcscd with virtual readers, for tests.

The daemon runs in its own mount namespace with a private folder bound over /run/pcscd
(pcscd ignores PCSCLITE_CSOCK_NAME for its own socket; clients honour it). Each vpcd
entry gives two readers, on PORT and PORT+1; ports are picked free under a machine-wide
lock and checked to belong to this daemon, so fixtures can run in parallel.

Command line (any test runner):
  pcscd_fixture.py run [--entries N] [--card [R=]SPEC]... [--keep] [--debug] -- CMD...
      starts the daemon, puts card SPEC into reader R (default: the next reader), runs
      CMD with the environment below, stops everything, exits with CMD's status.
  pcscd_fixture.py ctl insert R SPEC | ctl remove R | ctl place R=SPEC...
      inserts or removes a card while `run` is running (returns once pcscd sees it);
      `place` swaps the cards of several readers at once.
  pcscd_fixture.py ctl arm R pull INS | ctl arm R stall SECONDS INS
      the next command to the card in reader R with that INS byte (hex, or "any") pulls
      the card unanswered, or is answered only after SECONDS.
  pcscd_fixture.py sim --port P SPEC
      one card as its own process: inserted while the process runs.

Environment given to CMD:
  PCSCLITE_CSOCK_NAME        the private daemon's socket
  TAVO_BENCH_DIR             the bench folder (daemon log: pcscd.log)
  TAVO_BENCH_READERS         number of readers
  TAVO_BENCH_READER_<i>      name of reader i (0-based, in port order)
  TAVO_BENCH_PORT_<i>        its vpcd port
  TAVO_BENCH_APDU_LOG_<i>    file where the card in reader i appends "CMDHEX RESPHEX" lines
  TAVO_BENCH_CONTROL         control socket used by `ctl`

SPEC: "demo" (demo_card.make_card), "MODULE" (its make_card()), "MODULE:FUNC", or
"path/to/file.py[:FUNC]"; modules are looked up beside this file first.

Python API:
  with PcscBench(entries=2) as bench:
      bench.insert(0, card)      # card in reader 0, returns once pcscd reports it
      bench.readers[0]           # its name; bench.env has PCSCLITE_CSOCK_NAME
      bench.remove(0)
      bench.place({1: a, 2: b})  # whatever 1 and 2 held out, a and b in, all at once

pcscd looks at each reader after a 400 ms sleep, and a card change waits for that
look; a swap (out, then in) for two. The daemon runs with pcscd_poll.c preloaded, which
makes that sleep 40 ms (TAVO_PCSCD_POLL_MS; built on first use, left out with a warning
when no C compiler is there). Readers are looked at in parallel, so many changes at once
cost no more than one. pcscd serves at most 16 readers (8 entries).
"""

import argparse
import atexit
import ctypes
import fcntl
import glob
import hashlib
import importlib
import importlib.util
import json
import os
import random
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

import vpcd  # noqa: E402

PYTHON = "/usr/bin/python3"
VPCD_DRIVER = "/usr/lib/pcsc/drivers/serial/libifdvpcd.so"
PORT_LOCK = os.path.join(tempfile.gettempdir(), "tavo-pcsc-ports.lock")
PORT_RANGE = (20000, 60000)
FRIENDLY = "Tavo Sim"

_active_dirs = set()          # bench folders in use by this process


class BenchError(Exception):
    pass


def load_card(spec):
    """Builds a card from a SPEC (see the module text)."""
    target, _, func = spec.partition(":")
    func = func or "make_card"
    if target == "demo":
        target = "demo_card"
    if target.endswith(".py"):
        path = os.path.abspath(target)
        name = "tavo_card_" + os.path.splitext(os.path.basename(path))[0]
        mod_spec = importlib.util.spec_from_file_location(name, path)
        module = importlib.util.module_from_spec(mod_spec)
        mod_dir = os.path.dirname(path)
        if mod_dir not in sys.path:
            sys.path.insert(0, mod_dir)
        mod_spec.loader.exec_module(module)
    else:
        module = importlib.import_module(target)
    return getattr(module, func)()


def _set_pdeathsig():
    # The daemon dies with the fixture, even when the fixture is killed.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM, 0, 0, 0)   # PR_SET_PDEATHSIG


def _pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def _port_free(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    try:
        s.bind(("0.0.0.0", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def _listening_inodes(ports):
    """{port: socket inode} of TCP sockets listening on these ports."""
    found = {}
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    cols = line.split()
                    port = int(cols[1].rsplit(":", 1)[1], 16)
                    if cols[3] == "0A" and port in ports:
                        found[port] = cols[9]
        except FileNotFoundError:
            pass
    return found


def _socket_inodes_of(pid):
    inodes = set()
    for fd in glob.glob("/proc/%d/fd/*" % pid):
        try:
            target = os.readlink(fd)
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    return inodes


def _private_dir(path):
    """`path` as a folder only this user can write to, or None."""
    try:
        os.mkdir(path, 0o700)
    except FileExistsError:
        pass
    except OSError:
        return None
    st = os.lstat(path)
    if not stat.S_ISDIR(st.st_mode) or st.st_uid != os.getuid() or st.st_mode & 0o022:
        return None
    return path


def _poll_shim(bench_dir):
    """Path of pcscd_poll.c built (once per source text, in a folder of this user's, as
    the daemon runs it); None when it cannot be built."""
    src = os.path.join(HERE, "pcscd_poll.c")
    with open(src, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:16]
    cache = _private_dir(os.path.join(tempfile.gettempdir(), "tavo-pcscd-poll-%d" % os.getuid()))
    path = os.path.join(cache or bench_dir, "pcscd_poll-%s.so" % digest)
    if os.path.exists(path):
        return path
    part = "%s.%d.part" % (path, os.getpid())
    try:
        r = subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", part, src, "-ldl"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        why = r.stdout.strip() if r.returncode else None
    except OSError as e:
        why = str(e)
    if why is not None:
        sys.stderr.write("pcscd_fixture: pcscd keeps its 400 ms reader poll (%s)\n" % why)
        return None
    os.replace(part, path)
    return path


class PcscBench:
    """A private pcscd with `entries` vpcd entries (2 readers each)."""

    def __init__(self, entries=2, debug=False, keep=False, export=True, timeout=20.0):
        self.entries = entries
        self.debug = debug
        self.keep = keep or os.environ.get("TAVO_BENCH_KEEP") == "1"
        self.export = export
        self.timeout = timeout
        self.dir = None
        self.proc = None
        self.ports = []
        self.readers = []
        self.sims = {}
        self._saved_env = None
        self._waiter = None
        self._waiter_lock = threading.Lock()

    # --- life cycle

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    @property
    def socket_path(self):
        return os.path.join(self.dir, "pcscd.comm")

    @property
    def env(self):
        env = {"PCSCLITE_CSOCK_NAME": self.socket_path, "TAVO_BENCH_DIR": self.dir,
               "TAVO_BENCH_READERS": str(len(self.readers))}
        for i, (name, port) in enumerate(zip(self.readers, self.ports)):
            env["TAVO_BENCH_READER_%d" % i] = name
            env["TAVO_BENCH_PORT_%d" % i] = str(port)
            env["TAVO_BENCH_APDU_LOG_%d" % i] = self.apdu_log_path(i)
        return env

    def apdu_log_path(self, index):
        return os.path.join(self.dir, "apdu-%d.log" % index)

    def _make_dir(self):
        base = tempfile.gettempdir()
        # Folders left by killed fixtures.
        for old in glob.glob(os.path.join(base, "tavo-pcsc-*")):
            try:
                pid = int(os.path.basename(old).split("-")[2])
            except (IndexError, ValueError):
                continue
            if not _pid_alive(pid) and not os.path.exists(os.path.join(old, "KEEP")):
                shutil.rmtree(old, ignore_errors=True)
        # libpcsclite keeps the first socket path a process used: a process's benches
        # reuse one folder, one after the other.
        n, path = 0, os.path.join(base, "tavo-pcsc-%d" % os.getpid())
        while path in _active_dirs:
            n += 1
            path = os.path.join(base, "tavo-pcsc-%d-%d" % (os.getpid(), n))
        shutil.rmtree(path, ignore_errors=True)
        os.makedirs(os.path.join(path, "conf"))
        _active_dirs.add(path)
        self.dir = path

    def start(self):
        self._make_dir()
        try:
            with open(PORT_LOCK, "a") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX)
                self._pick_ports()
                self._launch()
                self._wait_ready()
                self._check_ports_ours()
        except BaseException:
            self.stop()
            raise
        if self.export:
            self._saved_env = {k: os.environ.get(k) for k in self.env}
            os.environ.update(self.env)
        atexit.register(self.stop)
        return self

    def _pick_ports(self):
        rng = random.Random()
        for _ in range(2000):
            base = rng.randrange(PORT_RANGE[0], PORT_RANGE[1] - 2 * self.entries, 2)
            ports = list(range(base, base + 2 * self.entries))
            if all(_port_free(p) for p in ports):
                self.ports = ports
                break
        else:
            raise BenchError("no free ports for the virtual readers")
        for i in range(self.entries):
            port = self.ports[2 * i]
            # The driver keeps its readers in a table indexed by slot only, so a second
            # entry over the same loaded copy takes the first one's places. Each entry
            # gets a copy of its own file, which the loader maps separately.
            driver = os.path.join(self.dir, "ifdvpcd-%d.so" % i)
            shutil.copyfile(VPCD_DRIVER, driver)
            with open(os.path.join(self.dir, "conf", "vpcd%d" % i), "w") as f:
                f.write('FRIENDLYNAME "%s %d"\nDEVICENAME /dev/null:%d\nLIBPATH %s\nCHANNELID %d\n'
                        % (FRIENDLY, i, port, driver, port))

    def _launch(self):
        script = ('mkdir -p /run/pcscd && mount --bind "$1" /run/pcscd && '
                  'exec pcscd -f %s -c "$1/conf"' % ("-d -a" if self.debug else ""))
        self._logf = open(os.path.join(self.dir, "pcscd.log"), "wb")
        env = dict(os.environ)
        shim = _poll_shim(self.dir)
        if shim:
            # after what is preloaded already: a sanitizer runtime must come first
            env["LD_PRELOAD"] = " ".join(p for p in (env.get("LD_PRELOAD"), shim) if p)
        self.proc = subprocess.Popen(["unshare", "-m", "sh", "-c", script, "sh", self.dir], env=env,
                                     stdin=subprocess.DEVNULL, stdout=self._logf,
                                     stderr=subprocess.STDOUT, preexec_fn=_set_pdeathsig)

    def _daemon_log(self):
        try:
            with open(os.path.join(self.dir, "pcscd.log"), "rb") as f:
                return f.read()[-4000:].decode(errors="replace")
        except OSError:
            return ""

    def _wait_ready(self):
        deadline = time.monotonic() + self.timeout
        want = 2 * self.entries
        env = dict(os.environ, PCSCLITE_CSOCK_NAME=self.socket_path)
        names = []
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise BenchError("pcscd exited with %s:\n%s" % (self.proc.returncode, self._daemon_log()))
            if os.path.exists(self.socket_path):
                out = subprocess.run([PYTHON, os.path.join(HERE, "pcsc.py"), "list"], env=env,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                names = [n for n in out.stdout.splitlines() if n.startswith(FRIENDLY)]
                if out.returncode == 0 and len(names) >= want:
                    break
            time.sleep(0.05)
        else:
            raise BenchError("pcscd not ready (readers %r):\n%s" % (names, self._daemon_log()))
        # Entry i is named "<FRIENDLY> i"; its two readers follow each other.
        self.readers = []
        for i in range(self.entries):
            mine = sorted(n for n in names if n.startswith("%s %d " % (FRIENDLY, i)))
            if len(mine) != 2:
                raise BenchError("unexpected reader names %r" % names)
            self.readers += mine

    def _check_ports_ours(self):
        deadline = time.monotonic() + 5.0
        while True:
            listening = _listening_inodes(set(self.ports))
            ours = _socket_inodes_of(self.proc.pid)
            if all(listening.get(p) in ours for p in self.ports):
                return
            if time.monotonic() > deadline:
                raise BenchError("vpcd ports %r are not held by this daemon" % self.ports)
            time.sleep(0.05)

    def stop(self):
        for index in list(self.sims):
            self._stop_sim(index)
        self._stop_waiter()
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.terminate()
                try:
                    self.proc.wait(5)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
            self.proc = None
            self._logf.close()
        if self._saved_env is not None:
            for k, v in self._saved_env.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v
            self._saved_env = None
        if self.dir is not None:
            if self.keep:
                open(os.path.join(self.dir, "KEEP"), "w").close()
                sys.stderr.write("pcscd_fixture: bench folder kept: %s\n" % self.dir)
            else:
                shutil.rmtree(self.dir, ignore_errors=True)
            _active_dirs.discard(self.dir)
            self.dir = None

    # --- cards

    def _index(self, reader):
        if isinstance(reader, str):
            return self.readers.index(reader)
        if not 0 <= reader < len(self.ports):
            raise BenchError("no reader %r" % reader)
        return reader

    def insert(self, reader, card, wait=True):
        """Puts `card` (a simcore.Card or any vpcd card object) into a reader."""
        index = self._index(reader)
        if index in self.sims:
            raise BenchError("reader %d already holds a card" % index)
        return self.place({index: card}, wait)[index]

    def remove(self, reader, wait=True):
        index = self._index(reader)
        self._stop_sim(index)
        if wait:
            self.wait_presence(index, False)

    def arm(self, reader, ins=None, pull=False, stall=0.0):
        """A fault at the next command (with INS `ins`) of the card in a reader: see
        vpcd.VpcdConnection.arm."""
        index = self._index(reader)
        if index not in self.sims:
            raise BenchError("reader %d holds no card" % index)
        self.sims[index].arm(ins, pull, stall)

    def place(self, cards, wait=True):
        """Puts cards {reader: card} in, after taking out what those readers hold; all
        readers change together. Returns {reader index: simulator}."""
        cards = {self._index(r): card for r, card in cards.items()}
        held = [i for i in cards if i in self.sims]
        for index in held:
            self._stop_sim(index)
        if wait and held:
            # pcscd must see each reader empty, or it takes the new card for the old one.
            self.wait_presence(held, False)
        started = {}
        for index, card in cards.items():
            if hasattr(card, "log_path") and card.log_path is None:
                card.log_path = self.apdu_log_path(index)
            started[index] = self.sims[index] = vpcd.SimulatorThread(card, self.ports[index]).start(
                wait_powered=False)
        if wait:
            for sim in started.values():
                sim.wait_powered()
            self.wait_presence(list(started), True)
        return started

    def _stop_sim(self, index):
        sim = self.sims.pop(index, None)
        if sim is not None:
            sim.stop()

    def wait_presence(self, readers, present, timeout=10.0):
        """Waits until pcscd reports a card in the reader (or each of a list), or none."""
        indices = [self._index(r) for r in (readers if isinstance(readers, list) else [readers])]
        if not indices:
            return
        request = json.dumps({"readers": [self.readers[i] for i in indices],
                              "present": bool(present), "timeout": timeout})
        # One client process for the bench's life (it ends with its input): libpcsclite
        # talks to the daemon its process reached first, and a process per wait cost
        # more than the wait.
        with self._waiter_lock:
            if self._waiter is None or self._waiter.poll() is not None:
                env = dict(os.environ, PCSCLITE_CSOCK_NAME=self.socket_path)
                self._waiter = subprocess.Popen([PYTHON, "-S", os.path.join(HERE, "pcsc.py"), "serve"],
                                                env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                                text=True)
            try:
                self._waiter.stdin.write(request + "\n")
                self._waiter.stdin.flush()
                answer = self._waiter.stdout.readline().strip()
            except OSError as e:
                answer = "error %s" % e
        if answer != "ok":
            raise BenchError("readers %s: card %s not seen by pcscd (%s)"
                             % (indices, "insertion" if present else "removal", answer or "no answer"))

    def _stop_waiter(self):
        with self._waiter_lock:
            if self._waiter is not None:
                self._waiter.stdin.close()
                try:
                    self._waiter.wait(5)
                except subprocess.TimeoutExpired:
                    self._waiter.kill()
                    self._waiter.wait()
                self._waiter.stdout.close()
                self._waiter = None


# ---------------------------------------------------------------- command line

def _ins(text):
    return None if text == "any" else int(text, 16)


class _Control(threading.Thread):
    """`ctl` requests while `run` is running: one line in, "ok" or "error ..." out."""

    def __init__(self, bench):
        super().__init__(daemon=True)
        self.bench = bench
        self.path = os.path.join(bench.dir, "control")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.path)
        self.sock.listen(4)

    def run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                line = conn.makefile().readline().split()
                try:
                    if len(line) == 3 and line[0] == "insert":
                        self.bench.insert(int(line[1]), load_card(line[2]))
                    elif len(line) == 2 and line[0] == "remove":
                        self.bench.remove(int(line[1]))
                    elif len(line) == 4 and line[0] == "arm" and line[2] == "pull":
                        self.bench.arm(int(line[1]), _ins(line[3]), pull=True)
                    elif len(line) == 5 and line[0] == "arm" and line[2] == "stall":
                        self.bench.arm(int(line[1]), _ins(line[4]), stall=float(line[3]))
                    elif len(line) >= 2 and line[0] == "place":
                        self.bench.place(_placements(line[1:]))
                    else:
                        raise BenchError("bad request %r" % line)
                    conn.sendall(b"ok\n")
                except Exception as e:          # the answer carries the reason
                    conn.sendall(("error %s\n" % e).replace("\n", " ").encode() + b"\n")


def _placements(items):
    """{reader: card} of "R=SPEC" items."""
    cards = {}
    for item in items:
        where, eq, spec = item.partition("=")
        if not (eq and where.isdigit() and spec):
            raise BenchError("bad placement %r (want READER=SPEC)" % item)
        cards[int(where)] = load_card(spec)
    return cards


def _cmd_run(args):
    cmd = args.command
    if cmd and cmd[0] == "--":
        cmd = cmd[1:]
    if not cmd:
        sys.stderr.write("pcscd_fixture run: no command\n")
        return 2

    def on_signal(signum, frame):
        raise SystemExit(128 + signum)

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGHUP, on_signal)
    bench = PcscBench(entries=args.entries, debug=args.debug, keep=args.keep, export=False)
    child = None
    try:
        bench.start()
        control = _Control(bench)
        control.start()
        nxt, cards = 0, {}
        for spec in args.card:
            where, eq, rest = spec.partition("=")
            if eq and where.isdigit():
                index, spec = int(where), rest
            else:
                index = nxt
            cards[index] = load_card(spec)
            nxt = index + 1
        bench.place(cards)
        env = dict(os.environ, **bench.env)
        env["TAVO_BENCH_CONTROL"] = control.path
        child = subprocess.Popen(cmd, env=env)
        return child.wait()
    except KeyboardInterrupt:
        return 130
    finally:
        if child is not None and child.poll() is None:
            child.terminate()
            try:
                child.wait(5)
            except subprocess.TimeoutExpired:
                child.kill()
        bench.stop()


def control(*request, timeout=60.0):
    """`ctl` from inside a Python test run by `run`: raises BenchError when refused."""
    path = os.environ.get("TAVO_BENCH_CONTROL")
    if not path:
        raise BenchError("TAVO_BENCH_CONTROL is not set")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall((" ".join(request) + "\n").encode())
        answer = s.makefile().readline().strip()
    if answer != "ok":
        raise BenchError(answer)


def _cmd_ctl(args):
    try:
        control(*args.request)
    except (BenchError, OSError) as e:
        sys.stderr.write("pcscd_fixture ctl: %s\n" % e)
        return 1
    return 0


def _cmd_sim(args):
    card = load_card(args.spec)
    signal.signal(signal.SIGTERM, lambda *a: sys.exit(0))
    vpcd.serve_forever(card, args.port)
    return 0


def main(argv=None):
    p = argparse.ArgumentParser(prog="pcscd_fixture.py")
    sub = p.add_subparsers(dest="what", required=True)
    r = sub.add_parser("run", help="run a command beside a private pcscd")
    r.add_argument("--entries", type=int, default=2, help="vpcd entries (2 readers each)")
    r.add_argument("--card", action="append", default=[], help="[READER=]SPEC")
    r.add_argument("--keep", action="store_true", help="keep the bench folder")
    r.add_argument("--debug", action="store_true", help="daemon debug and APDU log")
    r.add_argument("command", nargs=argparse.REMAINDER)
    c = sub.add_parser("ctl", help="insert or remove a card during `run`")
    c.add_argument("request", nargs="+")
    s = sub.add_parser("sim", help="serve one card as a process")
    s.add_argument("--port", type=int, required=True)
    s.add_argument("spec")
    args = p.parse_args(argv)
    return {"run": _cmd_run, "ctl": _cmd_ctl, "sim": _cmd_sim}[args.what](args)


if __name__ == "__main__":
    sys.exit(main())
