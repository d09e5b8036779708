#!/usr/bin/env bash
# Benchmark of list + read certificates + login + sign over the simulated InCard/TS card
# behind a private pcscd (run as root): this library (first run with an empty value
# cache, then runs served from it) beside OpenSC's PKCS#11 module as a yardstick, in its
# default configuration and with card_drivers = itacns. Prints APDUs and wall time per
# configuration (median of RUNS runs, each a new process). Not part of ctest.
# With BENCH_PROFILE=<folder>: instead, one cold and one warm run of this library with
# the script profiler on, the reports written there (cold.txt, warm.txt).
#   scripts/bench-ts.sh [RUNS] [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
build=${2:-build}
[ -f "$build/libtavop11.so" ] || { echo "bench-ts: build first ($build/libtavop11.so missing)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
hexbytes() { od -An -tx1 -N"$1" /dev/urandom | tr -d ' \n'; }
umask 077
{
  echo "# benchmark test values, generated for this run only"
  /usr/bin/python3 tests/cards/ts_card.py genkeys
  echo "cache_master_key=$(hexbytes 24)"
  echo "sm_key_default=$(hexbytes 24)"
} >"$work/test.keys"
if [ -n "${BENCH_PROFILE:-}" ]; then
  client=(tests/cards/profile_flow.py "$build/libtavop11.so" . "$BENCH_PROFILE")
else
  client=(tests/ts_e2e/bench_flow.py bench "$runs" "$build/libtavop11.so" .)
fi
TAVO_KEYS_FILE="$work/test.keys" /usr/bin/python3 tests/cards/pcscd_fixture.py run \
  --card tests/cards/ts_card.py:make_e2e_card -- /usr/bin/python3 "${client[@]}" 2>&1 |
  grep -v -e CryptographyDeprecationWarning -e 'c = Cipher'
exit "${PIPESTATUS[0]}"
