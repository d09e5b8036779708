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

# The PKCS#11 module in a real client: a private installation of the library whose
# ".interop.plugin" script registers the test slot driver with the fake token.
lib=build/libtavop11.so
module=$(/usr/bin/python3 tests/pkcs11_e2e/fixture.py "$lib" . "$work/p11")
echo "== pkcs11-tool --module $module -I -L -T -M"
HOME="$work" TAVO_REGISTRY_ROOT="$work/registry" pkcs11-tool --module "$module" -I -L -T -M ||
  echo "(pkcs11-tool stopped: the mechanism list needs the engine's mechanism tables)"
