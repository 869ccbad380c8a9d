#!/usr/bin/env bash
# Builds kep and runs every test: an optimised build, AddressSanitizer with
# UndefinedBehaviorSanitizer, ThreadSanitizer, a compile-only clang build that
# checks the lock annotations, and a one-minute libFuzzer run; then builds the
# API reference with Doxygen's warnings as errors. Fails when any step fails.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
export CTEST_PARALLEL_LEVEL="${CTEST_PARALLEL_LEVEL:-$(nproc)}"

for preset in release asan tsan thread-safety fuzz; do
  echo "=== $preset"
  cmake --workflow --preset "$preset"
done
echo "=== API reference (Doxygen warnings are errors)"
cmake --build build/release --target docs
echo "=== all builds passed"
