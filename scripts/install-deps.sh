#!/usr/bin/env bash
# Installs the Debian packages kep needs, when any is missing. Safe to run
# again: with everything present it changes nothing.
#
#   scripts/install-deps.sh [--demo] [PACKAGE...]
#
# By default: everything building and testing kep needs (compilers, GoogleTest,
# Google Benchmark, OpenSSL for kep-hash, pkg-config, Doxygen). With --demo:
# only what building kep and kep-hash needs. PACKAGEs are installed as well.
set -euo pipefail

library=(cmake ninja-build g++ libboost-dev)
demo=("${library[@]}" libssl-dev)
everything=("${demo[@]}" clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev
            pkg-config doxygen)
packages=("${everything[@]}")
if [ "${1:-}" = "--demo" ]; then
  packages=("${demo[@]}")
  shift
fi
packages+=("$@")

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
