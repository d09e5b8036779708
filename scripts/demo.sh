#!/usr/bin/env bash
# Installs what is needed, builds the release, writes an enciphered log with fresh
# test keys in a temporary folder and prints it back through tavo-logdecipher, runs
# pkcs11-tool on the test slot, then starts a private pcscd with the simulated InCard/TS
# card and uses it through the library: slots, tokens, objects, login, a signature that
# openssl verifies with the card's certificate. Run as root (the private pcscd gets its
# own mount namespace; the system daemon is not touched). Everything goes in a temporary
# folder, removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

# The card part, run by pcscd_fixture.py while the private pcscd and the card are up.
if [ "${1:-}" = "--card-part" ]; then
  work=$2
  module=$(/usr/bin/python3 tests/pkcs11_e2e/fixture.py --no-fake-token build/libtavop11.so . "$work/p11card")
  echo "fastread=true" >>"$module.conf"  # the value cache: a second run reads less
  export HOME="$work" TAVO_REGISTRY_ROOT="$work/registry"
  p11() { echo "== pkcs11-tool $*"; pkcs11-tool --module "$module" "$@"; }
  pin=$(/usr/bin/python3 -c 'import sys; sys.path.insert(0, "tests/cards"); import ts_card; print(ts_card.E2E_PIN.decode())')
  p11 -L
  p11 -T
  p11 -O
  p11 --login --pin "$pin" -O
  p11 --read-object --type cert --id 434e5330 -o "$work/cert.der"
  openssl x509 -inform DER -in "$work/cert.der" -noout -subject
  openssl x509 -inform DER -in "$work/cert.der" -pubkey -noout >"$work/cert.pub"
  printf 'signed on the simulated InCard/TS card\n' >"$work/file.txt"
  p11 --login --pin "$pin" --sign -m SHA256-RSA-PKCS --id 434e5330 -i "$work/file.txt" -o "$work/file.sig"
  echo "== openssl dgst -sha256 -verify <card certificate key> -signature file.sig file.txt"
  openssl dgst -sha256 -verify "$work/cert.pub" -signature "$work/file.sig" "$work/file.txt"
  echo "== the card answered $(wc -l <"$TAVO_BENCH_APDU_LOG_0") commands"
  exit 0
fi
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

# The simulated InCard/TS card behind a private pcscd. Its settings: a fresh DS key (the
# card enciphers its SM keys for it), the cache key and the fallback SM key, test values
# made for this run only, in the same settings file as the log keys.
{
  /usr/bin/python3 tests/cards/ts_card.py genkeys
  echo "cache_master_key=$(hexbytes 24)"
  echo "sm_key_default=$(hexbytes 24)"
} >>"$keys"
echo "== private pcscd with the simulated InCard/TS card in reader 0"
TAVO_KEYS_FILE="$keys" /usr/bin/python3 tests/cards/pcscd_fixture.py run \
  --card tests/cards/ts_card.py:make_e2e_card -- bash scripts/demo.sh --card-part "$work" 2>&1 |
  grep -v -e CryptographyDeprecationWarning -e 'c = Cipher'
exit "${PIPESTATUS[0]}"
