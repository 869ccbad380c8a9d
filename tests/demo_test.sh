#!/usr/bin/env bash
# Runs the README's main job, scripts/demo.sh, as a user would from a folder
# of their own: relative paths are read from that folder, options reach
# kep-hash and are not taken for paths, the digests match sha256sum's, and the
# script says where it installed kep-hash.
set -euo pipefail
source_dir=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/tree/sub"
echo one > "$work/tree/sub/one.txt"
echo two > "$work/tree/sub/two.txt"
cd "$work/tree"

status=0
"$source_dir/scripts/demo.sh" --jobs 2 sub > "$work/out" 2> "$work/err" || status=$?
[ "$status" -eq 0 ] || fail "demo.sh --jobs 2 sub exited $status: $(cat "$work/err")"
expected=$(sha256sum sub/one.txt sub/two.txt)
[ "$(cat "$work/out")" = "$expected" ] || fail "demo.sh printed: $(cat "$work/out")"
grep -qF "kep-hash is installed as $source_dir/build/_install/bin/kep-hash" "$work/err" ||
  fail "demo.sh does not say where kep-hash is: $(cat "$work/err")"
if grep -q -- "--jobs" "$work/err"; then fail "demo.sh echoed an option: $(cat "$work/err")"; fi

status=0
"$source_dir/scripts/demo.sh" missing > /dev/null 2> "$work/err" || status=$?
[ "$status" -eq 1 ] || fail "demo.sh on a missing path exited $status, not kep-hash's 1"
grep -q "kep-hash: missing:" "$work/err" || fail "the missing path is not reported"
echo "demo.sh: relative paths, options passed through, digests as sha256sum's"
