#!/usr/bin/python3
"""APDU round trips per second through the bench (a figure, not a test).

  apdu_rate.py [SECONDS]
"""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import demo_card  # noqa: E402
import pcsc  # noqa: E402
from pcscd_fixture import PcscBench  # noqa: E402


def rate(handle, cmd, seconds):
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        handle.transmit(cmd)
        n += 1
    return n / (time.perf_counter() - start)


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 3.0
    with PcscBench(entries=1) as bench:
        bench.insert(0, demo_card.make_card())
        with pcsc.Client() as c, c.connect(bench.readers[0]) as h:
            h.transmit(bytes.fromhex("00A4080C0450005001"))
            for label, cmd in (("GET DATA, 4 bytes", "00CA010100"),
                               ("READ BINARY, 256 bytes", "00B0000000"),
                               ("READ BINARY, 300 bytes (extended)", "00B00000000000")):
                print("%-36s %8.0f APDU/s" % (label, rate(h, bytes.fromhex(cmd), seconds)))
        n = 50
        start = time.perf_counter()
        subprocess.run(["opensc-tool", "--reader", "0"] + ["--send-apdu", "00CA010100"] * n,
                       stdout=subprocess.DEVNULL, env=dict(os.environ, **bench.env), check=True)
        print("%-36s %8.0f APDU/s (one process, %d APDUs)"
              % ("opensc-tool GET DATA", n / (time.perf_counter() - start), n))


if __name__ == "__main__":
    main()
