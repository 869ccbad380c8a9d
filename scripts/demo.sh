#!/usr/bin/env bash
# The main job: builds kep, installs it into a local prefix, builds the
# minimal host program against the installed package and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
prefix="$PWD/build/_install"
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEP_BUILD_TESTS=OFF \
  -DCMAKE_INSTALL_PREFIX="$prefix" >/dev/null
cmake --build build/demo
cmake --install build/demo >/dev/null
cmake -S examples/minimal_host -B build/demo-host -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build build/demo-host
LD_LIBRARY_PATH="$prefix/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" build/demo-host/minimal_host
