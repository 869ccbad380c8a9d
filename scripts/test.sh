#!/usr/bin/env bash
# Builds kep and runs every test: an optimised build with the API reference
# (Doxygen's warnings are errors), AddressSanitizer with
# UndefinedBehaviorSanitizer, ThreadSanitizer, a compile-only clang build that
# checks the lock annotations, and a one-minute libFuzzer run. Fails when any
# step fails. CTEST_PARALLEL_LEVEL sets how many tests run at once (default:
# the number of CPUs).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
jobs="${CTEST_PARALLEL_LEVEL:-$(nproc)}"

for preset in release asan tsan thread-safety fuzz; do
  echo "=== $preset"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  # The lock-annotation build only compiles.
  [ "$preset" = thread-safety ] || ctest --preset "$preset" --parallel "$jobs"
done
echo "=== all builds passed"
