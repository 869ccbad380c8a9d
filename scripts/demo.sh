#!/usr/bin/env bash
# The main job: builds kep and kep-hash, installs them into build/_install of
# the source tree, and hashes files and folders through the engine with a
# progress bar, printing sha256sum-format digests and how long it took.
#
#   scripts/demo.sh [OPTION]... [FILE|DIR]...
#
# Arguments go to kep-hash as they are (see kep-hash --help), relative paths
# from the caller's folder; without a file or folder it hashes /usr/include.
# Installs only the Debian packages the demo needs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

"$root/scripts/install-deps.sh" --demo >&2
prefix="$root/build/_install"
build="$root/build/demo"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEP_BUILD_TESTS=OFF \
  -DKEP_BUILD_BENCHMARKS=OFF -DKEP_BUILD_EXAMPLES=ON -DKEP_BUILD_DOCS=OFF \
  -DCMAKE_INSTALL_PREFIX="$prefix" > /dev/null
cmake --build "$build" >&2
cmake --install "$build" > /dev/null
kep_hash="$prefix/bin/kep-hash"
echo "demo: kep-hash is installed as $kep_hash" >&2

# Whether the arguments name something to hash, as opposed to options only;
# the values of kep-hash's options that take one are not names.
names_something() {
  while [ $# -gt 0 ]; do
    case $1 in
      --) [ $# -gt 1 ]; return ;;
      -j | --jobs | --order | --log) shift ;;
      -?*) ;;
      *) return 0 ;;
    esac
    [ $# -gt 0 ] && shift
  done
  return 1
}
names_something "$@" || set -- "$@" /usr/include

start=$(date +%s.%N)
status=0
"$kep_hash" --progress "$@" || status=$?
end=$(date +%s.%N)
awk -v s="$start" -v e="$end" -v status="$status" \
  'BEGIN { printf "demo: kep-hash took %.2f s (exit status %d)\n", e - s, status }' >&2
exit "$status"
