#!/usr/bin/env bash
# Runs one fuzz target for longer: scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]
# TARGET is der, sm, chunks, base64, bin_unpack or p11_templates. Builds the fuzz
# configuration first. New inputs go to build-fuzz/tests/fuzz/corpus/TARGET, crashes
# to build-fuzz/tests/fuzz/artifacts/; the seeds in tests/fuzz/corpus/TARGET are read
# only. Runs in build-fuzz/tests/fuzz/run-TARGET, where -jobs=N leaves its logs.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 2 ]; then
  echo "usage: $0 TARGET SECONDS [libFuzzer options...]" >&2
  exit 2
fi
target=$1 seconds=$2
shift 2
bash scripts/build.sh fuzz >/dev/null
src=$PWD
dir=$src/build-fuzz/tests/fuzz
exe=$dir/fuzz_$target
[ -x "$exe" ] || { echo "$0: no fuzz target '$target'" >&2; exit 2; }
mkdir -p "$dir/corpus/$target" "$dir/artifacts" "$dir/run-$target"
cd "$dir/run-$target"
exec "$exe" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$dir/artifacts/$target-" "$@" "$dir/corpus/$target" "$src/tests/fuzz/corpus/$target"
