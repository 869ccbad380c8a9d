#!/usr/bin/env bash
# The main job: builds kep and kep-hash, installs them into build/_install,
# and hashes a tree through the engine (default /usr/include) with a progress
# bar, printing sha256sum-format digests and how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh >&2
prefix="$PWD/build/_install"
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEP_BUILD_TESTS=OFF \
  -DKEP_BUILD_BENCHMARKS=OFF -DCMAKE_INSTALL_PREFIX="$prefix" > /dev/null
cmake --build build/demo >&2
cmake --install build/demo > /dev/null

[ $# -gt 0 ] || set -- /usr/include
start=$(date +%s.%N)
status=0
"$prefix/bin/kep-hash" --progress "$@" || status=$?
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" -v what="$*" 'BEGIN { printf "kep-hash: hashed %s in %.2f s\n", what, e - s }' >&2
exit "$status"
