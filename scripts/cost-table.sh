#!/usr/bin/env bash
# Prints what one round trip costs, kep against the floor, at W1 pool 1 and
# pool 4, as a Markdown table: instructions (callgrind), lock acquisitions,
# atomic read-modify-writes, futex calls and context switches (perf stat),
# allocations and bytes allocated. Installs what it needs when missing
# (valgrind, linux-perf, binutils, python3 and the peers), builds kep-bench
# like scripts/bench.sh and runs bench/kep_bench/cost_table.py; arguments go to
# that script (--impls kep,floor, --pools 1,4, --requests N, --detail).
# Takes a few minutes.
set -euo pipefail
cd "$(dirname "$0")/.."

bench=$(scripts/build-bench.sh valgrind linux-perf binutils python3)
# kep takes a free mutex inline; a build that checks the lock order sends every
# lock through a call that callgrind counts.
lock_bench=$(KEP_BENCH_BUILD=build/bench-locks KEP_BENCH_CMAKE_ARGS=-DKEP_CHECK_LOCK_ORDER=ON \
  scripts/build-bench.sh)
python3 bench/kep_bench/cost_table.py "$bench" --lock-bench "$lock_bench" "$@"
