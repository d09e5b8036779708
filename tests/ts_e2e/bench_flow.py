"""Benchmark of one client flow over the simulated InCard/TS card: load the module, list
slots and the token, read every certificate, log in, sign with SHA256-RSA-PKCS with the
key of the CNS certificate, finalize. Each run is a new process.

    bench_flow.py run <module> <pin>        # one run: prints "<seconds> <signature bytes>"
    bench_flow.py bench <runs> <lib> <src> [JSON]
        # ours and the peer's configurations, each cold (empty caches) and warm, ours with
        # the log on and off; JSON: also written there as a list of rows. With
        # TAVO_BENCH_BASELINE=<another libtavop11.so>, that one too (log on and off),
        # in the same turns: a before/after comparison under the same load.
Run `bench` under tests/cards/pcscd_fixture.py with tests/ts_e2e/bench_flow.py:make_timed_card
(tests/cards/ts_card.py:make_e2e_card also works, without the simulator's own time).
"""
import contextlib
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PEER = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so"


def one_run(module, pin):
    import PyKCS11
    t0 = time.perf_counter()
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    slot = lib.getSlotList(tokenPresent=True)[0]
    lib.getTokenInfo(slot)
    s = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION)
    certs = {}
    for h in s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE)]):
        cid, subject, value = s.getAttributeValue(h, [PyKCS11.CKA_ID, PyKCS11.CKA_SUBJECT, PyKCS11.CKA_VALUE])
        certs[bytes(cid)] = (bytes(subject), bytes(value))
    s.login(pin)
    keys = s.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY)])
    want = [i for i, (subj, _) in certs.items() if b"CNS TEST" in subj]
    key = keys[0]
    for k in keys:
        if bytes(s.getAttributeValue(k, [PyKCS11.CKA_ID])[0]) in want:
            key = k
    sig = s.sign(key, b"benchmark data" * 10, PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS))
    s.logout()
    s.closeSession()
    lib.lib.C_Finalize()
    print("%.6f %d %d" % (time.perf_counter() - t0, len(sig), len(certs)))


def make_timed_card():
    """The InCard/TS simulator, also appending the seconds it spends on each command
    to "<command log>.time", so that the bench can tell its time from the host's."""
    sys.path.insert(0, os.path.join(HERE, "..", "cards"))
    import ts_card
    card = ts_card.make_e2e_card()
    answer = card.process_apdu

    def timed(raw):
        t0 = time.perf_counter()
        out = answer(raw)
        spent = time.perf_counter() - t0
        if card.log_path:
            with open(card.log_path + ".time", "a") as f:
                f.write("%.9f\n" % spent)
        return out

    card.process_apdu = timed
    return card


def simulator_log():
    """(commands answered, seconds the simulator spent on them) so far."""
    path = os.environ["TAVO_BENCH_APDU_LOG_0"]
    n = sum(1 for _ in open(path)) if os.path.exists(path) else 0
    spent = sum(float(x) for x in open(path + ".time")) if os.path.exists(path + ".time") else 0.0
    return n, spent


def measure(module, pin, env, runs, fresh=None):
    """`runs` runs; `fresh(env)` gives each run an env with empty caches (cold)."""
    out = []
    for _ in range(runs):
        run_env = fresh(env) if fresh else env
        n0, sim0 = simulator_log()
        t0 = time.perf_counter()
        r = subprocess.run([sys.executable, __file__, "run", module, pin], env=run_env, capture_output=True,
                           timeout=120)
        wall = time.perf_counter() - t0
        if r.returncode != 0:
            raise SystemExit("run failed with %s:\n%s" % (module, (r.stdout + r.stderr).decode()[-3000:]))
        inner, siglen, ncert = r.stdout.split()
        n1, sim1 = simulator_log()
        out.append({"apdus": n1 - n0, "inner": float(inner), "process": wall, "sim": sim1 - sim0,
                    "siglen": int(siglen), "certs": int(ncert)})
    return out


ROWS = []


def report(name, rows):
    a = [r["apdus"] for r in rows]
    inner = statistics.median(r["inner"] for r in rows)
    sim = statistics.median(r["sim"] for r in rows)
    host = statistics.median((r["inner"] - r["sim"]) / max(r["apdus"], 1) for r in rows)
    row = {"name": name, "apdus": statistics.median(a), "apdus_min": min(a), "apdus_max": max(a),
           "wall_ms": 1000 * inner, "process_ms": 1000 * statistics.median(r["process"] for r in rows),
           "sim_ms": 1000 * sim, "host_per_apdu_ms": 1000 * host, "runs": len(rows)}
    ROWS.append(row)
    print("%-40s APDUs %-9s wall %7.1f ms  simulator %6.1f ms  host/APDU %.3f ms  process %7.1f ms"
          "  (%d certificates, %d-byte signature)" % (
              name, "%d" % a[0] if min(a) == max(a) else "%d..%d" % (min(a), max(a)), row["wall_ms"],
              row["sim_ms"], row["host_per_apdu_ms"], row["process_ms"], rows[0]["certs"], rows[0]["siglen"]))


def bench(runs, library, src, out_json=None):
    sys.path.insert(0, HERE)
    from ts_env import PIN, TsInstallation
    runs = int(runs)
    scratch = tempfile.mkdtemp(prefix="tavo-bench-flow-")
    count = [0]

    def fresh(env):
        """Empty per-user state and registry: nothing cached from earlier runs."""
        count[0] += 1
        e = dict(env)
        e["HOME"] = os.path.join(scratch, "home%d" % count[0])
        os.makedirs(e["HOME"])
        if "TAVO_REGISTRY_ROOT" in e:
            e["TAVO_REGISTRY_ROOT"] = os.path.join(scratch, "registry%d" % count[0])
        return e

    libraries = [("tavo", library)]
    if os.environ.get("TAVO_BENCH_BASELINE"):
        libraries.append(("baseline", os.environ["TAVO_BENCH_BASELINE"]))
    with contextlib.ExitStack() as stack:
        d = stack.enter_context(tempfile.TemporaryDirectory(prefix="tavo-bench-peer-"))
        configs = []  # (name, module, env, cold)
        for who, lib in libraries:
            inst = stack.enter_context(TsInstallation(lib, src))
            nolog = dict(inst.env)
            nolog["TEMP"] = os.path.join(inst.folder, "nolog")  # no zelog folder there: no log
            os.makedirs(nolog["TEMP"])
            for log, env in (("log on", inst.env), ("log off", nolog)):
                configs += [("%s, %s, cold" % (who, log), inst.module, env, True),
                            ("%s, %s, warm" % (who, log), inst.module, env, False)]
        if os.path.exists(PEER):
            env = dict(os.environ)
            env["HOME"] = os.path.join(scratch, "peerhome")
            os.makedirs(env["HOME"])
            conf = os.path.join(d, "opensc.conf")
            with open(conf, "w") as f:
                f.write("app default {\n  card_drivers = itacns;\n  framework pkcs15 { try_emulation_first = yes; }\n}\n")
            for name, e in (("default configuration", env), ("card_drivers = itacns", dict(env, OPENSC_CONF=conf))):
                configs += [("peer, %s, cold" % name, PEER, e, True), ("peer, %s, warm" % name, PEER, e, False)]
        else:
            print("peer: %s is not installed" % PEER)
        for name, module, env, cold in configs:  # fills the caches of the warm runs
            if not cold:
                measure(module, PIN, env, 1)
        # One run of each configuration in turn, so that a load that changes while the
        # bench runs weighs on all of them alike.
        rows = {c[0]: [] for c in configs}
        for _ in range(runs):
            for name, module, env, cold in configs:
                rows[name] += measure(module, PIN, env, 1, fresh if cold else None)
        for c in configs:
            report(c[0], rows[c[0]])
    if out_json:
        with open(out_json, "w") as f:
            json.dump(ROWS, f, indent=1)
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["run"] and len(sys.argv) == 4:
        one_run(*sys.argv[2:])
    elif sys.argv[1:2] == ["bench"] and len(sys.argv) in (5, 6):
        sys.exit(bench(*sys.argv[2:]))
    else:
        sys.exit(__doc__)
