#!/usr/bin/env bash
# Installs every Debian package the build, the demo and the tests need.
# Safe to run again: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  liblua5.1-0-dev lua5.1 zlib1g-dev libsodium-dev libpcsclite-dev libcurl4-openssl-dev lua-dkjson
  libssl-dev openssl
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  lua-busted pcscd vsmartcard-vpcd python3 python3-cryptography opensc python3-pykcs11 python3-pyasn1 python3-nacl
  softhsm2 gnutls-bin libnss3-tools p11-kit
  clang llvm libclang-rt-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
