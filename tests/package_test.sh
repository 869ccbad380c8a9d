#!/usr/bin/env bash
# Installs kep from a build tree into a temporary prefix and builds the
# README's minimal host against it three ways: find_package, pkg-config, and
# add_subdirectory of the source tree. Also checks what the installed library
# exports and that the README's example is the tested one.
set -euo pipefail
source_dir=$(realpath "$1")
build_dir=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
example="$source_dir/examples/minimal_host/main.cc"
strict=(-Wall -Wextra -Werror)

# The README shows the example word for word.
awk '/^## A minimal host/{section=1} section && /^```cpp$/{copy=1; next}
     copy && /^```$/{exit} copy{print}' "$source_dir/README.md" > "$work/readme_example.cc"
cmp -s "$work/readme_example.cc" "$example" || fail "README's minimal host differs from $example"

prefix="$work/prefix"
cmake --install "$build_dir" --prefix "$prefix" > /dev/null
library=$(find "$prefix" -name 'libkep.so.*.*' | head -n 1)
[ -n "$library" ] || fail "no versioned libkep.so installed"
exported=$(nm -D --defined-only -C "$library")
echo "$exported" | grep -q 'Kep::startup' || fail "Kep::startup is not exported"
leaks=$(echo "$exported" |
  grep -E 'Threads::|Kep_Impl|Core_ThreadSafeQueue|Kep_ThreadSafe|Kep_RPUThread|Kep_OutputMgrImpl|kep_testing|LogFormatted' || true)
[ -z "$leaks" ] || fail "internal symbols exported: $leaks"
libdir=$(dirname "$library")

run_host() {
  local output
  output=$(LD_LIBRARY_PATH="$libdir" "$1") || fail "$1 failed"
  echo "$output" | grep -q "4 squared is 16" || fail "$1 printed: $output"
}

# 1. find_package(kep CONFIG REQUIRED) and kep::kep.
cmake -S "$source_dir/examples/minimal_host" -B "$work/by-package" -G Ninja \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_STANDARD=11 -DCMAKE_CXX_STANDARD_REQUIRED=ON \
  -DCMAKE_CXX_EXTENSIONS=OFF -DCMAKE_CXX_FLAGS="${strict[*]}" > /dev/null
cmake --build "$work/by-package" > /dev/null
run_host "$work/by-package/minimal_host"

# 2. pkg-config.
PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --exists kep || fail "pkg-config finds no kep"
flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs kep)
# shellcheck disable=SC2086
g++ -std=c++11 "${strict[@]}" "$example" $flags -o "$work/by-pkg-config"
run_host "$work/by-pkg-config"

# 3. add_subdirectory of the source tree: only the library is built, and
#    nothing is installed.
mkdir -p "$work/parent"
cat > "$work/parent/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.21)
project(parent LANGUAGES CXX)
add_subdirectory("$source_dir" kep)
add_executable(minimal_host "$example")
set_target_properties(minimal_host PROPERTIES CXX_STANDARD 11 CXX_EXTENSIONS OFF)
target_compile_options(minimal_host PRIVATE ${strict[*]})
target_link_libraries(minimal_host PRIVATE kep::kep)
CMAKE
cmake -S "$work/parent" -B "$work/parent/build" -G Ninja > /dev/null
cmake --build "$work/parent/build" > /dev/null
LD_LIBRARY_PATH="$work/parent/build/kep" run_host "$work/parent/build/minimal_host"
targets=$(cmake --build "$work/parent/build" --target help)
if echo "$targets" | grep -qE '_test|kep-hash|_bench'; then fail "a subproject build has tests, examples or benchmarks"; fi
cmake --install "$work/parent/build" --prefix "$work/parent-prefix" > /dev/null
[ -z "$(find "$work/parent-prefix" -type f 2> /dev/null)" ] || fail "a subproject installed files"

echo "package installs and links: find_package, pkg-config, add_subdirectory"
