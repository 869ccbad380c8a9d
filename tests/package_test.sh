#!/usr/bin/env bash
# Installs kep from a build tree and builds the README's minimal host against
# it the ways a user would: find_package and pkg-config against a private
# prefix, add_subdirectory of the source tree with the parent installing its
# program, a static libkep.a configured without any optional dependency, and,
# where this process may make a private mount namespace, an install into
# /usr/local. Every host runs from outside its build tree without
# LD_LIBRARY_PATH. Also checks what the installed library exports, the
# package's version rule, and that the README's example is the tested one.
set -euo pipefail
source_dir=$(realpath "$1")
build_dir=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
example_dir="$source_dir/examples/minimal_host"
example="$example_dir/main.cc"
strict=(-Wall -Wextra -Werror)

# The README shows the example word for word.
awk '/^## A minimal host/{section=1} section && /^```cpp$/{copy=1; next}
     copy && /^```$/{exit} copy{print}' "$source_dir/README.md" > "$work/readme_example.cc"
cmp -s "$work/readme_example.cc" "$example" || fail "README's minimal host differs from $example"

# Runs a host from the root folder, so nothing of a build tree is near, with
# the loader left to find libkep by itself.
run_host() {
  local output
  output=$(cd / && env -u LD_LIBRARY_PATH "$1") || fail "$1 failed: $output"
  grep -q "4 squared is 16" <<< "$output" || fail "$1 printed: $output"
}

# Builds the example with CMake against the kep found in $1, installs it into
# $2 and runs the installed program. The remaining arguments go to the
# configuration.
build_cmake_host() {
  local found_in=$1 host_prefix=$2
  shift 2
  cmake -S "$example_dir" -B "$host_prefix.build" -G Ninja -DCMAKE_PREFIX_PATH="$found_in" \
    -DCMAKE_INSTALL_PREFIX="$host_prefix" -DCMAKE_CXX_STANDARD=11 \
    -DCMAKE_CXX_STANDARD_REQUIRED=ON -DCMAKE_CXX_EXTENSIONS=OFF \
    -DCMAKE_CXX_FLAGS="${strict[*]}" "$@" > /dev/null
  cmake --build "$host_prefix.build" > /dev/null
  cmake --install "$host_prefix.build" > /dev/null
  run_host "$host_prefix/bin/minimal_host"
}

# Builds the example with the flags pkg-config gives for the kep.pc in $1,
# plus the remaining arguments, into $work/$2, and runs it.
build_pkg_config_host() {
  local pc_dir=$1 program="$work/$2"
  shift 2
  PKG_CONFIG_PATH="$pc_dir" pkg-config --exists kep || fail "pkg-config finds no kep in $pc_dir"
  local flags
  flags=$(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs kep)
  # shellcheck disable=SC2086
  g++ -std=c++11 "${strict[@]}" "$example" $flags "$@" -o "$program"
  run_host "$program"
}

prefix="$work/prefix"
cmake --install "$build_dir" --prefix "$prefix" > /dev/null
library=$(find "$prefix" -name 'libkep.so.*.*' | head -n 1)
[ -n "$library" ] || fail "no versioned libkep.so installed"
exported=$(nm -D --defined-only -C "$library")
grep -q 'Kep::startup' <<< "$exported" || fail "Kep::startup is not exported"
leaks=$(grep -E 'Threads::|Kep_Impl|Core_ThreadSafeQueue|Kep_ThreadSafe|Kep_RPUThread|Kep_OutputMgrImpl|kep_testing|LogFormatted' <<< "$exported" || true)
[ -z "$leaks" ] || fail "internal symbols exported: $leaks"
libdir=$(dirname "$library")
docdir="$prefix/share/doc/kep"
[ -f "$docdir/LICENSE" ] || fail "no LICENSE installed in $docdir"
if [ -f "$build_dir/docs/docs.stamp" ]; then
  [ -f "$docdir/html/index.html" ] || fail "the API reference is not installed in $docdir/html"
fi

# 1. The installed tools find the library through their install RPATH.
if [ -x "$prefix/bin/kep-hash" ]; then
  echo "squares" > "$work/sample.txt"
  expected=$(sha256sum "$work/sample.txt")
  actual=$(cd / && env -u LD_LIBRARY_PATH "$prefix/bin/kep-hash" "$work/sample.txt") ||
    fail "the installed kep-hash does not run"
  [ "$actual" = "$expected" ] || fail "the installed kep-hash printed: $actual"
fi

# 2. find_package(kep 0.1 CONFIG REQUIRED) and kep::kep; the host's install
#    keeps the path to the private prefix.
build_cmake_host "$prefix" "$work/cmake-host" -DCMAKE_INSTALL_RPATH_USE_LINK_PATH=ON

# 3. pkg-config, with the private prefix's library folder as the rpath.
build_pkg_config_host "$libdir/pkgconfig" pkg-config-host -Wl,-rpath,"$libdir"

# 4. Versions: a 0.x package satisfies requests for its own minor version only.
version=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --modversion kep)
IFS=. read -r major minor patch <<< "$version"
check_version() {
  local requested=$1 expected=$2 dir="$work/version-$1"
  mkdir -p "$dir"
  cat > "$dir/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.21)
project(version_check NONE)
find_package(kep $requested CONFIG QUIET)
message(STATUS "kep_FOUND=\${kep_FOUND}")
CMAKE
  local output
  output=$(cmake -S "$dir" -B "$dir/build" -DCMAKE_PREFIX_PATH="$prefix")
  [[ "$output" == *"kep_FOUND=$expected"* ]] ||
    fail "find_package(kep $requested) with kep $version installed should give kep_FOUND=$expected"
}
check_version "$major.$minor" 1
check_version "$major.$minor.$patch" 1
check_version "$major.$((minor + 1))" 0
check_version "$((major + 1)).0" 0
check_version "$major.$minor.$((patch + 1))" 0

# 5. add_subdirectory of the source tree: only the library is built, and a
#    parent that installs its program installs the shared library with it,
#    and nothing else of kep.
mkdir -p "$work/parent"
cat > "$work/parent/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.21)
project(parent LANGUAGES CXX)
include(GNUInstallDirs)
add_subdirectory("$source_dir" kep)
add_executable(minimal_host "$example")
set_target_properties(minimal_host PROPERTIES CXX_STANDARD 11 CXX_EXTENSIONS OFF
                      INSTALL_RPATH "\\\$ORIGIN/../\${CMAKE_INSTALL_LIBDIR}")
target_compile_options(minimal_host PRIVATE ${strict[*]})
target_link_libraries(minimal_host PRIVATE kep::kep)
install(TARGETS minimal_host RUNTIME DESTINATION \${CMAKE_INSTALL_BINDIR})
CMAKE
cmake -S "$work/parent" -B "$work/parent/build" -G Ninja > /dev/null
cmake --build "$work/parent/build" > /dev/null
run_host "$work/parent/build/minimal_host"
targets=$(cmake --build "$work/parent/build" --target help)
if grep -qE '_test|kep-hash|_bench' <<< "$targets"; then fail "a subproject build has tests, examples or benchmarks"; fi
cmake --install "$work/parent/build" --prefix "$work/parent-prefix" > /dev/null
installed=$(cd "$work/parent-prefix" && find . -type f -o -type l | sort | tr '\n' ' ')
[[ "$installed" =~ ^./bin/minimal_host\ ./lib/libkep.so.[0-9]+\ ./lib/libkep.so.[0-9.]+\ $ ]] ||
  fail "a parent's install should hold its program and libkep.so.N only, not: $installed"
run_host "$work/parent-prefix/bin/minimal_host"

# 6. A static libkep.a, configured with none of the optional dependencies
#    available: the library needs Boost and threads only.
cmake -S "$source_dir" -B "$work/static" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DBUILD_SHARED_LIBS=OFF -DKEP_BUILD_TESTS=OFF -DKEP_BUILD_EXAMPLES=OFF \
  -DKEP_BUILD_BENCHMARKS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON \
  -DCMAKE_DISABLE_FIND_PACKAGE_Doxygen=ON > "$work/static.log" 2>&1 ||
  fail "configuring with only the library's dependencies failed: $(cat "$work/static.log")"
cmake --build "$work/static" > /dev/null
static_prefix="$work/static-prefix"
cmake --install "$work/static" --prefix "$static_prefix" > /dev/null
[ -n "$(find "$static_prefix" -name libkep.a)" ] || fail "no libkep.a installed"
[ -z "$(find "$static_prefix" -name 'libkep.so*')" ] || fail "a static build installed libkep.so"
build_cmake_host "$static_prefix" "$work/static-cmake-host"
static_libdir=$(dirname "$(find "$static_prefix" -name libkep.a)")
build_pkg_config_host "$static_libdir/pkgconfig" static-pkg-config-host
for program in "$work/static-cmake-host/bin/minimal_host" "$work/static-pkg-config-host"; do
  if grep -q libkep <<< "$(ldd "$program")"; then fail "$program loads a shared libkep"; fi
done

# 7. A switch whose dependency is missing names itself and the way out.
if cmake -S "$source_dir" -B "$work/missing" -G Ninja -DKEP_BUILD_TESTS=OFF \
     -DKEP_BUILD_BENCHMARKS=OFF -DKEP_BUILD_EXAMPLES=ON -DCMAKE_DISABLE_FIND_PACKAGE_OpenSSL=ON \
     > "$work/missing.log" 2>&1; then
  fail "configuring kep-hash without OpenSSL succeeded"
fi
grep -q "KEP_BUILD_EXAMPLES needs OpenSSL" "$work/missing.log" ||
  fail "a missing OpenSSL is not explained: $(cat "$work/missing.log")"

# 8. An install into /usr/local, the README's command, in a mount namespace of
#    its own (a fresh /usr/local and a copy of /etc for the loader's cache):
#    the hosts start without ldconfig by hand, rpath or LD_LIBRARY_PATH.
system_install() {
  cp -a /etc "$work/etc"
  mount --bind "$work/etc" /etc
  mount -t tmpfs tmpfs /usr/local
  cmake --install "$build_dir" --prefix /usr/local > /dev/null
  build_cmake_host /usr/local "$work/system-cmake-host"
  build_pkg_config_host /usr/local/lib/pkgconfig system-pkg-config-host
  echo "system install: ok"
}
if [ "$(id -u)" -eq 0 ] &&
   unshare --mount --propagation private mount -t tmpfs tmpfs /usr/local 2> /dev/null; then
  export -f system_install build_cmake_host build_pkg_config_host run_host fail
  export work build_dir example_dir example
  strict_text="${strict[*]}"
  result=$(unshare --mount --propagation private \
    bash -c "set -euo pipefail; strict=($strict_text); system_install" 2>&1) ||
    fail "install into /usr/local: $result"
  grep -q "system install: ok" <<< "$result" || fail "install into /usr/local: $result"
  echo "install into /usr/local: hosts run without ldconfig by hand"
else
  echo "install into /usr/local: not checked (needs root and unshare --mount)"
fi

echo "package installs and links: find_package, pkg-config, add_subdirectory, static, versions"
