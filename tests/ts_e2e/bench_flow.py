"""Benchmark of one client flow over the simulated InCard/TS card: load the module, list
slots and the token, read every certificate, log in, sign with SHA256-RSA-PKCS with the
key of the CNS certificate, finalize. Each run is a new process.

    bench_flow.py run <module> <pin>        # one run: prints "<seconds> <signature bytes>"
    bench_flow.py bench <runs> <lib> <src>  # ours (cold, then warm) and the peer's configurations
Run `bench` under tests/cards/pcscd_fixture.py with tests/cards/ts_card.py:make_e2e_card.
"""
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


def apdus():
    path = os.environ["TAVO_BENCH_APDU_LOG_0"]
    return sum(1 for _ in open(path)) if os.path.exists(path) else 0


def measure(module, pin, env, runs):
    out = []
    for _ in range(runs):
        before = apdus()
        t0 = time.perf_counter()
        r = subprocess.run([sys.executable, __file__, "run", module, pin], env=env, capture_output=True,
                           timeout=120)
        wall = time.perf_counter() - t0
        if r.returncode != 0:
            raise SystemExit("run failed with %s:\n%s" % (module, (r.stdout + r.stderr).decode()[-3000:]))
        inner, siglen, ncert = r.stdout.split()
        out.append((apdus() - before, float(inner), wall, int(siglen), int(ncert)))
    return out


def report(name, rows):
    a = [r[0] for r in rows]
    print("%-34s APDUs %-12s in-process %7.1f ms   process %7.1f ms   (%d certificates, %d-byte signature)" % (
        name, "%d" % a[0] if min(a) == max(a) else "%d..%d" % (min(a), max(a)),
        1000 * statistics.median(r[1] for r in rows), 1000 * statistics.median(r[2] for r in rows),
        rows[0][4], rows[0][3]))


def bench(runs, library, src):
    sys.path.insert(0, HERE)
    from ts_env import PIN, TsInstallation
    runs = int(runs)
    with TsInstallation(library, src) as inst:
        report("tavo, first run (empty cache)", measure(inst.module, PIN, inst.env, 1))
        report("tavo, next runs (cache)", measure(inst.module, PIN, inst.env, runs))
    if not os.path.exists(PEER):
        print("peer: %s is not installed" % PEER)
        return 0
    env = dict(os.environ)
    report("peer, default configuration", measure(PEER, PIN, env, runs))
    with tempfile.TemporaryDirectory(prefix="tavo-bench-peer-") as d:
        conf = os.path.join(d, "opensc.conf")
        with open(conf, "w") as f:
            f.write("app default {\n  card_drivers = itacns;\n  framework pkcs15 { try_emulation_first = yes; }\n}\n")
        env["OPENSC_CONF"] = conf
        report("peer, card_drivers = itacns", measure(PEER, PIN, env, runs))
    return 0


if __name__ == "__main__":
    if sys.argv[1:2] == ["run"] and len(sys.argv) == 4:
        one_run(*sys.argv[2:])
    elif sys.argv[1:2] == ["bench"] and len(sys.argv) == 5:
        sys.exit(bench(*sys.argv[2:]))
    else:
        sys.exit(__doc__)
