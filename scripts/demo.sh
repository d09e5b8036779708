#!/usr/bin/env bash
# Installs what is needed, builds the release, writes an enciphered log with fresh
# test keys in a temporary folder and prints it back through tavo-logdecipher.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh release

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -m 700 "$work/zelog"

hexbytes() { od -An -tx1 -N"$1" /dev/urandom | tr -d ' \n'; }
keys="$work/demo.keys"
umask 077
{
  echo "# demo test values, generated for this run only"
  echo "log_key=$(hexbytes 24)"
  echo "log_iv=$(hexbytes 8)"
  echo "log_salt=$(hexbytes 8)"
} >"$keys"

echo "== writing the log (folder $work/zelog)"
env -u LOCALAPPDATA -u USE_CLEARTEXT_LOG TEMP="$work" TAVO_KEYS_FILE="$keys" \
  build/tools/logdemo/tavo-logdemo
log=$(ls "$work"/zelog/*.log.bin)
echo "== $(basename "$log"): $(stat -c %s "$log") bytes, first bytes:"
od -An -c -N24 "$log"
echo "== deciphered by tavo-logdecipher"
build/tools/logdecipher/tavo-logdecipher --keys "$keys" "$log"
