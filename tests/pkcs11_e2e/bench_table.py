"""The one table of scripts/bench.sh, from the results folder it fills: Google Benchmark
JSON files (NAME.json, NAME.noext.json for the runs without OpenSSL's AES-NI and SHA
extensions, frontdoor.ENGINE.json per PKCS#11 engine), flow.json of the card flow, and
raw.txt (benchmarks that print their own lines).

    bench_table.py RESULTS_FOLDER
"""
import json
import os
import re
import sys


def load(folder, name):
    path = os.path.join(folder, name + ".json")
    if not os.path.exists(path):
        return {}
    with open(path) as f:
        doc = json.load(f)
    return {b["name"]: b for b in doc.get("benchmarks", []) if b.get("run_type", "iteration") == "iteration"}


def figure(b):
    """The figure a row shows: throughput when the bench counts bytes, else time."""
    if b is None:
        return None, ""
    if "error_occurred" in b and b["error_occurred"]:
        return None, "error: " + b.get("error_message", "")
    if "bytes_per_second" in b:
        return b["bytes_per_second"] / 1e6, "MB/s"
    unit = b.get("time_unit", "ns")
    return b["real_time"], unit


def fmt(v):
    if v is None:
        return "-"
    return "%.3g" % v if v < 100 else "%.0f" % v


PEER = re.compile(r"openssl_?|_?openssl", re.I)


def pair_key(name):
    """Ours and OpenSSL's benchmark of the same thing share a key: the name without
    Ours/OpenSsl, and C_Digest/C_Sign read as Digest/Sign."""
    n = name.lower()
    n = re.sub(r"openssl|ours", "", n)
    n = n.replace("c_digest_", "").replace("c_sign", "sign")
    return re.sub(r"_+", "_", n).replace("_/", "/").strip("_")


def crypto_table(folder, names):
    rows = []
    for name in names:
        base, noext = load(folder, name), load(folder, name + ".noext")
        if not base:
            continue
        ours = [n for n in base if not PEER.search(n)]
        peers = {pair_key(n): n for n in base if PEER.search(n)}
        used = set()
        for n in ours:
            v, unit = figure(base[n])
            p = peers.get(pair_key(n))
            pv, _ = figure(base.get(p)) if p else (None, "")
            nv, _ = figure(noext.get(p)) if p else (None, "")
            if p:
                used.add(p)
            rows.append((n, unit, v, pv, nv, p or ""))
        for k, p in peers.items():
            if p not in used:
                v, unit = figure(base[p])
                nv, _ = figure(noext.get(p))
                rows.append(("(peer only)", unit, None, v, nv, p))
    print("%-44s %-6s %10s %10s %14s   %s" % ("benchmark (ours)", "unit", "ours", "OpenSSL", "OpenSSL no-ext", "peer benchmark"))
    for n, unit, v, pv, nv, p in rows:
        print("%-44s %-6s %10s %10s %14s   %s" % (n, unit, fmt(v), fmt(pv), fmt(nv), p))
    print("(MB/s: higher is better; times: lower is better; no-ext: OPENSSL_ia32cap without AES-NI and SHA)")


def pkcs11_table(folder):
    engines = [e for e in ("stub", "embedded", "softhsm2") if load(folder, "frontdoor." + e)]
    if not engines:
        return
    res = {e: load(folder, "frontdoor." + e) for e in engines}

    def get(engine, prefix, arg=None):
        for n, b in res[engine].items():
            parts = n.split("/")
            if parts[0] == prefix and (arg is None or (len(parts) > 2 and parts[2] == str(arg))):
                return b
        return None

    def cell(b, counter=None, scale=1.0):
        if b is None:
            return "-"
        if b.get("error_occurred"):
            return "error"
        if counter:
            return fmt(b.get(counter, 0) * scale) if counter in b else "-"
        unit = b.get("time_unit", "ns")
        f = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[unit]
        return fmt(b["real_time"] * f * scale)

    print("%-44s %12s %12s %12s" % ("PKCS#11 call (microseconds)", "tavo stub", "tavo", "SoftHSM2"))
    rows = [("C_GetSessionInfo", "BM_GetSessionInfo", None, None),
            ("C_Initialize + C_Finalize", "BM_InitializeFinalize", None, None)]
    for n in (10, 1000, 10000):
        rows += [("create, per object, %d objects" % n, "BM_SessionObjects", n, "create_us"),
                 ("find all (one search), %d objects" % n, "BM_SessionObjects", n, "find_us"),
                 ("destroy, per object, %d objects" % n, "BM_SessionObjects", n, "destroy_us")]
    for label, prefix, arg, counter in rows:
        cells = []
        for e in ("stub", "embedded", "softhsm2"):
            cells.append(cell(get(e, prefix, arg), counter) if e in res else "-")
        print("%-44s %12s %12s %12s" % (label, *cells))
    print("(goals: C_GetSessionInfo under 2 us, C_Initialize + C_Finalize under 2000 us)")


def flow_table(folder):
    path = os.path.join(folder, "flow.json")
    if not os.path.exists(path):
        print("card flow: no results")
        return
    with open(path) as f:
        rows = json.load(f)
    print("%-42s %7s %9s %9s %10s %10s" % ("card flow (median)", "APDUs", "wall ms", "sim ms", "host/APDU", "vs peer"))
    peers = {r["name"].split(", ", 1)[1]: r for r in rows if r["name"].startswith("peer")}
    for r in rows:
        cmp = ""
        if r["name"].startswith("tavo"):
            warmth = r["name"].rsplit(", ", 1)[1]
            p = peers.get("default configuration, " + warmth)
            q = peers.get("card_drivers = itacns, " + warmth)
            cmp = " ".join("%.2fx" % (r["wall_ms"] / x["wall_ms"]) for x in (p, q) if x)
        a = "%d" % r["apdus"] if r["apdus_min"] == r["apdus_max"] else "%d-%d" % (r["apdus_min"], r["apdus_max"])
        print("%-42s %7s %9.1f %9.1f %7.3f ms %10s" % (r["name"], a, r["wall_ms"], r["sim_ms"],
                                                      r["host_per_apdu_ms"], cmp))
    print("(vs peer: our wall time over the peer's, default configuration then card_drivers = itacns;"
          " host/APDU: wall minus the simulator's own time, per APDU; goal under 0.2 ms)")


def main(folder):
    print("== crypto, beside OpenSSL 3 (same run)")
    crypto_table(folder, ["ciphers", "sha", "bignum", "sm", "operations"])
    for n, b in load(folder, "memory").items():
        print("%-44s %-6s %10s   (data %d MB, process peak %d MB)" % (
            n + " peak beyond the data", "MB", fmt(b.get("peak_beyond_caller_MB")), b.get("data_MB", 0),
            b.get("peak_MB", 0)))
    print()
    print("== script state build")
    for n, b in load(folder, "state").items():
        v, unit = figure(b)
        print("%-44s %-6s %10s" % (n, unit, fmt(v)))
    print()
    print("== PKCS#11 calls in memory, beside SoftHSM2 (same run)")
    pkcs11_table(folder)
    print()
    print("== InCard/TS card flow: list, read certificates, log in, sign, finalize")
    flow_table(folder)
    raw = os.path.join(folder, "raw.txt")
    if os.path.exists(raw):
        print()
        with open(raw) as f:
            sys.stdout.write(f.read())
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
