"""The InCard/TS card flow of tests/ts_e2e/bench_flow.py with the script profiler on
(TAVO_SCRIPT_PROFILE): one run with empty caches, then one served from them, log on.
Writes <out>/cold.txt and <out>/warm.txt. Run under pcscd_fixture.py with the InCard/TS
card (scripts/bench-ts.sh does it when BENCH_PROFILE names the folder).

    profile_flow.py <libtavop11.so> <source root> <out folder>
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
E2E = os.path.join(HERE, "..", "ts_e2e")
sys.path.insert(0, E2E)
from ts_env import PIN, TsInstallation  # noqa: E402


def main(library, src, out):
    os.makedirs(out, exist_ok=True)
    with TsInstallation(library, src) as inst:
        for name in ("cold", "warm"):
            env = dict(inst.env, TAVO_SCRIPT_PROFILE=os.path.join(out, name + ".txt"))
            r = subprocess.run([sys.executable, os.path.join(E2E, "bench_flow.py"), "run", inst.module, PIN],
                               env=env, capture_output=True, timeout=120)
            if r.returncode != 0:
                sys.exit("%s run failed:\n%s" % (name, (r.stdout + r.stderr).decode()[-3000:]))
            print("%s: %s s (profiled) -> %s" % (name, r.stdout.split()[0].decode(), env["TAVO_SCRIPT_PROFILE"]))


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    main(*sys.argv[1:])
