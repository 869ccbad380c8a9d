#!/usr/bin/env bash
# Builds an optimised kep-bench in build/bench with every peer built in
# (libuv, Boost.Asio, oneTBB), installing their Debian packages, and any
# further packages named as arguments, when missing. Prints the path of the
# kep-bench it built on standard output.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh libuv1-dev libtbb-dev libboost-dev "$@" >&2

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEP_SANITIZE= \
      -DKEP_BENCH_REQUIRE_PEERS=ON >&2
cmake --build "$build" --target kep-bench >&2
echo "$PWD/$build/bench/kep_bench/kep-bench"
