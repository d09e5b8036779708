#!/usr/bin/env bash
# Benchmark: APDU round trips through the library's pcsc.transmit and through the
# bench's own PC/SC client, against the same simulated card. Needs a built tree.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "== library (pcsc.transmit in a script state)"
/usr/bin/python3 tests/cards/pcscd_fixture.py run --card demo -- \
  build/tools/tavoscript/tavoscript slots/pcsc_transmit_bench.lua
echo "== bench client (ctypes over libpcsclite) and opensc-tool"
/usr/bin/python3 tests/cards/apdu_rate.py "${BENCH_SECONDS:-3}"
