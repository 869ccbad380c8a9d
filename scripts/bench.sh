#!/usr/bin/env bash
# Runs kep-bench: kep against libuv, Boost.Asio, oneTBB and a hand-written
# floor, five interleaved runs of each workload, printed as one table. Installs
# the peers' Debian packages when missing, builds an optimised kep-bench in
# build/bench and runs it; arguments go to kep-bench (--runs N, --smoke,
# --only W1,W1b,W2,W3,W4,MEM,ALLOC, --requests N, --impls kep,floor,...).
# A full run takes several minutes.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh libuv1-dev libtbb-dev libboost-dev

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEP_SANITIZE= \
      -DKEP_BENCH_REQUIRE_PEERS=ON
cmake --build "$build" --target kep-bench
"$build/bench/kep_bench/kep-bench" "$@"
