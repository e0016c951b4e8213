#!/usr/bin/env bash
# Installs the packages needed to build, test and benchmark conn on Debian 12.
# Idempotent: when every package is already present it installs nothing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  libace-dev libace-ssl-dev libssl-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl
  tshark wireshark-common
  clang libclang-rt-14-dev
  libcli11-dev nlohmann-json3-dev
  pybind11-dev python3-dev python3-pytest
  strace
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
