#!/usr/bin/env bash
# Every benchmark of the project in one run, each figure beside its peer measured in the
# same run: builds the release configuration, runs the crypto benchmarks with OpenSSL 3
# as it is and without its AES-NI and SHA extensions, the PKCS#11 calls beside SoftHSM2,
# the script state build, and the InCard/TS card flow (behind a private pcscd; run as
# root) beside OpenSC's PKCS#11 module; then prints one table. Not part of ctest.
#   scripts/bench.sh [FLOW_RUNS]        (BENCH_MIN_TIME: seconds per micro benchmark)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
min_time=${BENCH_MIN_TIME:-0.3}
bash scripts/build.sh release >/dev/null
b=build
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
noext='~0x200000200000000:~0x20000000'  # OPENSSL_ia32cap: AES-NI and the SHA extensions off

gbench() {  # NAME BINARY [ARGS...]: JSON results to $out/NAME.json
  local name=$1
  shift
  echo "bench: $name" >&2
  "$@" --benchmark_min_time="$min_time" --benchmark_format=json --benchmark_out="$out/$name.json" \
    --benchmark_out_format=json >/dev/null
}

for x in ciphers sha bignum sm; do
  gbench "$x" "$b/crypto/${x}_bench"
  OPENSSL_ia32cap=$noext gbench "$x.noext" "$b/crypto/${x}_bench"
done
gbench operations "$b/tests/operations_bench" --benchmark_filter=-BM_C_Sign_Memory
gbench memory "$b/tests/operations_bench" --benchmark_filter=BM_C_Sign_Memory  # alone: its own peak
OPENSSL_ia32cap=$noext gbench operations.noext "$b/tests/operations_bench" --benchmark_filter=OpenSSL
gbench state "$b/tools/tavoscript/state_bench"
for engine in stub embedded; do
  gbench "frontdoor.$engine" "$b/tests/frontdoor_bench" --engine "$engine"
done

# SoftHSM2 with a token of its own for the in-memory PKCS#11 calls.
softhsm=/usr/lib/softhsm/libsofthsm2.so
if [ -f "$softhsm" ] && command -v softhsm2-util >/dev/null; then
  mkdir -p "$out/softhsm-tokens"
  printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$out/softhsm-tokens" \
    >"$out/softhsm2.conf"
  export SOFTHSM2_CONF="$out/softhsm2.conf"
  softhsm2-util --init-token --free --label bench --pin 1234 --so-pin 12345678 >/dev/null
  gbench frontdoor.softhsm2 "$b/tests/frontdoor_bench" --module "$softhsm" --pin 1234
else
  echo "bench: SoftHSM2 is not installed (apt-get install softhsm2)" >&2
fi

# The card flow: simulator, pcscd and the clients all on this host.
echo "bench: card flow ($runs runs per configuration)" >&2
hexbytes() { od -An -tx1 -N"$1" /dev/urandom | tr -d ' \n'; }
(
  umask 077
  echo "# benchmark test values, generated for this run only"
  /usr/bin/python3 tests/cards/ts_card.py genkeys
  echo "cache_master_key=$(hexbytes 24)"
  echo "sm_key_default=$(hexbytes 24)"
) >"$out/test.keys" 2>/dev/null
TAVO_KEYS_FILE="$out/test.keys" /usr/bin/python3 tests/cards/pcscd_fixture.py run \
  --card tests/ts_e2e/bench_flow.py:make_timed_card -- \
  /usr/bin/python3 tests/ts_e2e/bench_flow.py bench "$runs" "$b/libtavop11.so" . "$out/flow.json" >&2 2>/dev/null ||
  echo "bench: the card flow failed" >&2

# Benchmarks that print their own lines: script-level crypto beside OpenSSL, and APDU
# round trips through pcsc.transmit beside a bare PC/SC client.
echo "bench: script crypto, pcsc.transmit" >&2
{
  echo "== script-level crypto, beside OpenSSL (crypto/scriptcrypto_bench.lua)"
  "$b/tools/tavoscript/tavoscript" crypto/scriptcrypto_bench.lua 2>&1 || echo "(failed)"
  echo
  echo "== APDU round trips (scripts/bench-transmit.sh)"
  BENCH_SECONDS=${BENCH_SECONDS:-2} bash scripts/bench-transmit.sh 2>&1 || echo "(failed)"
} >"$out/raw.txt"

/usr/bin/python3 tests/pkcs11_e2e/bench_table.py "$out"
