#!/usr/bin/env bash
# Runs kep-bench: kep against libuv, Boost.Asio, oneTBB and a hand-written
# floor, five interleaved runs of each workload, printed as one table. Installs
# the peers' Debian packages when missing, builds an optimised kep-bench in
# build/bench and runs it; arguments go to kep-bench (--runs N, --smoke,
# --only W1,W1b,W2,W3,W4,MEM,ALLOC, --requests N, --impls kep,floor,...,
# --help). A full run takes several minutes.
set -euo pipefail
cd "$(dirname "$0")/.."

bench=$(scripts/build-bench.sh)
"$bench" "$@"
