#!/usr/bin/env bash
# Installs what is needed, builds the release and the sanitizer configurations and
# runs the whole test suite in each.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
status=0
for kind in release asan; do
  bash scripts/build.sh "$kind"
  dir=build; [ "$kind" = asan ] && dir=build-asan
  echo "== ctest ($kind)"
  (cd "$dir" && ctest --output-on-failure -j "$jobs") || status=1
done
exit $status
