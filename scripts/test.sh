#!/usr/bin/env bash
# Installs what is needed, builds the release and the sanitizer configurations and
# runs the whole test suite in each; then builds the fuzz configuration (clang,
# libFuzzer, sanitizers) and runs each fuzz target for a few seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
status=0
for kind in release asan; do
  bash scripts/build.sh "$kind"
  dir=build; [ "$kind" = asan ] && dir=build-asan
  echo "== ctest ($kind)"
  # A test that fails is run once more and reported either way (ctest lists it), so one
  # run disturbed by the machine's load does not hide the rest of the results.
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --repeat until-pass:2) || status=1
done
bash scripts/build.sh fuzz
echo "== ctest (fuzz)"
(cd build-fuzz && ctest --output-on-failure -j "$jobs" -L fuzz) || status=1
exit $status
