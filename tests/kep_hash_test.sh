#!/usr/bin/env bash
# kep-hash against sha256sum on a generated tree: identical output, byte for
# byte, identical exit status, and the usage errors.
set -euo pipefail
kep_hash=$(realpath "$1")

work=$(mktemp -d)
trap 'chmod -R u+rwX "$work"; rm -rf "$work"' EXIT
tree="$work/tree"
mkdir -p "$tree/nested/deeper/deepest" "$tree/empty dir" "$tree/b"
: > "$tree/empty"
head -c 3670017 /dev/urandom > "$tree/large.bin"   # several read chunks and a tail
printf 'hello\n' > "$tree/with space.txt"
printf 'x' > "$tree/back\\slash"
printf 'y' > "$tree/new"$'\n'"line"
printf 'nested\n' > "$tree/nested/a.txt"
printf 'deep\n' > "$tree/nested/deeper/deepest/z"
printf 'dash\n' > "$tree/nested-sibling"
printf 'b\n' > "$tree/b/1"
printf 'locked\n' > "$tree/nested/locked"
chmod a+rX -R "$work"
chmod 000 "$tree/nested/locked"

# Run both tools as an unprivileged user when root, so the locked file is
# really unreadable.
as_user=()
if [ "$(id -u)" -eq 0 ]; then as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups); fi

# The order kep-hash promises: each directory's entries in byte order.
walk() {
  local entry
  for entry in "$1"/*; do
    if [ -d "$entry" ] && [ ! -L "$entry" ]; then walk "$entry"; elif [ -f "$entry" ]; then
      printf '%s\0' "$entry"
    fi
  done
}
expected_files() {
  LC_ALL=C
  shopt -s dotglob nullglob
  walk "$tree"
  printf '%s\0' "$tree/with space.txt"
}

fail() { echo "FAIL: $*" >&2; exit 1; }

mapfile -d '' files < <(expected_files)
set +e
"${as_user[@]}" sha256sum "${files[@]}" > "$work/expected.out" 2> /dev/null
expected_status=$?
for args in "--jobs 1" "--jobs 3" "--jobs 4 --order lifo" ""; do
  # shellcheck disable=SC2086
  "${as_user[@]}" "$kep_hash" $args "$tree" "$tree/with space.txt" > "$work/actual.out" 2> "$work/actual.err"
  status=$?
  set -e
  cmp "$work/expected.out" "$work/actual.out" || fail "output differs from sha256sum with '$args'"
  [ "$status" -eq "$expected_status" ] || fail "status $status, sha256sum gave $expected_status ($args)"
  grep -qxF "kep-hash: $tree/nested/locked: Permission denied" "$work/actual.err" ||
    fail "no error line for the unreadable file ($args)"
  set +e
done

"$kep_hash" "$work/missing" "$tree/empty" > "$work/missing.out" 2> "$work/missing.err"
[ $? -eq 1 ] || fail "a missing path must give status 1"
set -e
grep -qxF "kep-hash: $work/missing: No such file or directory" "$work/missing.err" ||
  fail "no error line for the missing path"
[ "$(cat "$work/missing.out")" = "$(sha256sum "$tree/empty")" ] || fail "other files must still be hashed"

for bad in "--jobs 0" "--jobs x" "--jobs" "--order sideways" "--bogus"; do
  set +e
  # shellcheck disable=SC2086
  "$kep_hash" $bad "$tree" > /dev/null 2> "$work/usage.err"
  status=$?
  set -e
  [ "$status" -eq 2 ] || fail "'$bad' must give status 2, gave $status"
  grep -q "^Usage: kep-hash" "$work/usage.err" || fail "'$bad' must print the usage"
done
"$kep_hash" --help | grep -q "^Usage: kep-hash" || fail "--help"
"$kep_hash" --version | grep -q "^kep-hash (kep) " || fail "--version"

# --log writes the engine's log; --audit prints the audit text on stderr.
"$kep_hash" --log "$work/engine.log" --audit "$tree/b" > /dev/null 2> "$work/audit.err"
grep -q "KEP log STARTED in file: $work/engine.log" "$work/engine.log" || fail "--log"
grep -q "KEP log ENDED" "$work/engine.log" || fail "--log end line"
grep -q "^Results Waiting for Delivery: 0$" "$work/audit.err" || fail "--audit"

# Ctrl-C: a worker is held on a named pipe until the interrupt has been sent;
# what finished is printed, the rest is counted as canceled, status 130.
mkfifo "$work/fifo"
"$kep_hash" --jobs 1 "$tree/empty" "$work/fifo" > "$work/int.out" 2> "$work/int.err" &
pid=$!
for _ in $(seq 200); do [ -s "$work/int.out" ] && break; sleep 0.1; done
[ -s "$work/int.out" ] || { kill -9 "$pid"; fail "no output before the interrupt"; }
kill -INT "$pid"
timeout 20 bash -c 'printf data > "$1"' _ "$work/fifo" || { kill -9 "$pid"; fail "worker never opened the pipe"; }
( sleep 20; kill -9 "$pid" 2> /dev/null ) &
watchdog=$!
set +e
wait "$pid"
status=$?
set -e
kill "$watchdog" 2> /dev/null || true
[ "$status" -eq 130 ] || fail "interrupted run gave status $status, not 130"
[ "$(cat "$work/int.out")" = "$(sha256sum "$tree/empty")" ] || fail "finished file not printed whole"
grep -qxF "kep-hash: interrupted: 1 of 2 files canceled" "$work/int.err" || fail "cancel count"

echo "kep-hash matches sha256sum"
