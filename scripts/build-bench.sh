#!/usr/bin/env bash
# Builds an optimised kep-bench in build/bench with every peer built in
# (libuv, Boost.Asio, oneTBB), installing their Debian packages, and any
# further packages named as arguments, when missing. Prints the path of the
# kep-bench it built on standard output.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh libuv1-dev libtbb-dev libboost-dev "$@" >&2

# KEP_BENCH_BUILD names another build folder, KEP_BENCH_CMAKE_ARGS adds
# configure options (word-split), for a second flavour beside the first.
build=${KEP_BENCH_BUILD:-build/bench}
# shellcheck disable=SC2086
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEP_SANITIZE= \
      -DKEP_BENCH_REQUIRE_PEERS=ON ${KEP_BENCH_CMAKE_ARGS:-} >&2
cmake --build "$build" --target kep-bench >&2
echo "$PWD/$build/bench/kep_bench/kep-bench"
