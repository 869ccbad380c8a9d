#!/usr/bin/env bash
# kep-hash against sha256sum on a generated tree: identical output, byte for
# byte, identical exit status, and the usage errors; standard input, write
# errors, what a walk skips, --check against sha256sum -c, the log's refusals,
# Ctrl-C with a blocked worker, and the progress bar on a terminal.
set -euo pipefail
kep_hash=$(realpath "$1")

work=$(mktemp -d)
trap 'umount "$work/small" 2> /dev/null || true; chmod -R u+rwX "$work"; rm -rf "$work"' EXIT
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

# --stats prints the queue's figures on stderr and changes nothing on stdout.
"$kep_hash" --stats --jobs 2 "$tree/b" "$tree/nested/a.txt" > "$work/stats.out" 2> "$work/stats.err"
[ "$(cat "$work/stats.out")" = "$(sha256sum "$tree/b/1" "$tree/nested/a.txt")" ] || fail "--stats output"
grep -qE "^kep-hash: 2 files in [0-9.]+ s, [0-9]+ files/s, 2 workers$" "$work/stats.err" ||
  fail "--stats: no files line"
grep -qE "^kep-hash: time in queue +p50 [0-9.]+ [num]?s +p99 " "$work/stats.err" || fail "--stats: queue"
grep -qE "^kep-hash: time in process +p50 [0-9.]+ [num]?s +p99 " "$work/stats.err" ||
  fail "--stats: process"

# Options as people spell them, and standard input for "-" and for no file.
for args in "-j 2" "-j2" "--jobs=3" "--order=lifo -j 1"; do
  # shellcheck disable=SC2086
  "$kep_hash" $args "$tree/b" "$tree/nested/deeper" > "$work/spelled.out" || fail "'$args' failed"
  sha256sum "$tree/b/1" "$tree/nested/deeper/deepest/z" | cmp - "$work/spelled.out" ||
    fail "'$args' output"
done
"$kep_hash" -h | grep -q "^Usage: kep-hash" || fail "-h"
"$kep_hash" --help | grep -q "links met inside" || fail "--help must state the walk's rule"
for stdin_args in "" "-" "- -" "$tree/empty -"; do
  # shellcheck disable=SC2086
  "$kep_hash" $stdin_args < "$tree/large.bin" > "$work/stdin.out" || fail "stdin with '$stdin_args'"
  # shellcheck disable=SC2086
  sha256sum $stdin_args < "$tree/large.bin" > "$work/stdin.expected"
  cmp "$work/stdin.out" "$work/stdin.expected" || fail "stdin with '$stdin_args' differs from sha256sum"
done
set +e
"$kep_hash" --quiet "$tree/b" > /dev/null 2>&1
[ $? -eq 2 ] || fail "--quiet without --check must be a usage error"
set -e

# Write errors are reported, with status 1; a closed pipe ends quietly.
many="$work/many"
mkdir "$many"
for i in $(seq 1500); do printf '%s' "$i" > "$many/file-with-a-long-name-$i"; done
set +e
"$kep_hash" "$many" > /dev/full 2> "$work/full.err"
status=$?
set -e
[ "$status" -eq 1 ] || fail "/dev/full gave status $status, not 1"
grep -qxF "kep-hash: write error: No space left on device" "$work/full.err" || fail "/dev/full message"
small="$work/small"
mkdir "$small"
if mount -t tmpfs -o size=64k tmpfs "$small" 2> /dev/null; then
  set +e
  "$kep_hash" "$many" > "$small/sums" 2> "$work/small.err"
  status=$?
  set -e
  umount "$small"
  [ "$status" -eq 1 ] || fail "a full disk gave status $status, not 1"
  grep -qxF "kep-hash: write error: No space left on device" "$work/small.err" || fail "full disk message"
else
  echo "note: no tmpfs could be mounted; the full disk is tried with /dev/full only"
fi
set +e
"$kep_hash" "$many" 2> "$work/pipe.err" | head -1 > "$work/pipe.out"
status=${PIPESTATUS[0]}
set -e
[ "$status" -eq 141 ] || fail "a closed pipe gave status $status, not 141 (SIGPIPE)"
[ ! -s "$work/pipe.err" ] || fail "a closed pipe must end quietly: $(cat "$work/pipe.err")"
[ "$(wc -l < "$work/pipe.out")" -eq 1 ] || fail "head saw no line"

# What a walk skips: links inside a folder are not followed (a link to a file
# silently, any other link said), FIFOs are said and never opened; links
# named on the command line are followed.
skip="$work/skip"
mkdir -p "$skip/tree/sub" "$skip/loopdir"
printf 'f\n' > "$skip/tree/file"
printf 's\n' > "$skip/tree/sub/inner"
ln -s file "$skip/tree/link-to-file"
ln -s sub "$skip/tree/link-to-folder"
ln -s missing "$skip/tree/dangling"
ln -s ../loopdir "$skip/loopdir/self"
mkfifo "$skip/tree/fifo"
set +e
timeout 20 "$kep_hash" "$skip/tree" > "$work/skip.out" 2> "$work/skip.err"
status=$?
set -e
[ "$status" -eq 0 ] || fail "the walk with skips gave status $status (124: a FIFO was opened)"
sha256sum "$skip/tree/file" "$skip/tree/sub/inner" | cmp - "$work/skip.out" || fail "walk output"
for said in "$skip/tree/link-to-folder: skipped: symbolic link to a folder, not followed" \
  "$skip/tree/dangling: skipped: symbolic link not followed (No such file or directory)" \
  "$skip/tree/fifo: skipped: FIFO, not a regular file"; do
  grep -qxF "kep-hash: $said" "$work/skip.err" || fail "not said: $said"
done
grep -q "link-to-file" "$work/skip.err" && fail "a link to a file is skipped silently"
[ "$(wc -l < "$work/skip.err")" -eq 3 ] || fail "unexpected messages: $(cat "$work/skip.err")"
"$kep_hash" "$skip/loopdir" > "$work/loop.out" 2> "$work/loop.err" || true
[ -s "$work/loop.out" ] || [ -s "$work/loop.err" ] || fail "kep-hash loopdir printed nothing"
"$kep_hash" "$skip/tree/link-to-file" "$skip/tree/link-to-folder" > "$work/named.out"
sha256sum "$skip/tree/link-to-file" "$skip/tree/link-to-folder/inner" | cmp - "$work/named.out" ||
  fail "links named on the command line must be followed"

# --check against sha256sum -c: same status lines, warnings and status.
checks="$work/checks"
mkdir "$checks"
(
  cd "$tree"
  sha256sum "with space.txt" "back\\slash" "new"$'\n'"line" b/1 empty > "$checks/good"
  sha256sum --tag b/1 nested/a.txt > "$checks/tagged"
  {
    cat "$checks/good"
    echo "0000000000000000000000000000000000000000000000000000000000000000  nested/a.txt"
    echo "not a checksum line"
    echo "# a comment"
    echo "$(sha256sum empty | cut -c1-64)  missing-file"
    echo "$(sha256sum empty | cut -c1-64)  nested"
    echo "also not a line"
    sha256sum b/1 | tr a-f A-F | sed 's/  B/  b/'
  } > "$checks/mixed"
  : > "$checks/empty"
  echo garbage > "$checks/garbage"
)
compare_check() {
  local label=$1
  shift
  set +e
  (cd "$tree" && sha256sum "$@" > "$work/check.expected" 2> "$work/check.expected.err")
  local expected=$?
  (cd "$tree" && "$kep_hash" -j 3 "$@" > "$work/check.out" 2> "$work/check.err")
  local actual=$?
  set -e
  cmp "$work/check.expected" "$work/check.out" || fail "--check output differs ($label)"
  [ "$actual" -eq "$expected" ] || fail "--check status $actual, sha256sum gave $expected ($label)"
  sed -n 's/^sha256sum: WARNING: /kep-hash: WARNING: /p' "$work/check.expected.err" > "$work/warn.expected"
  { grep '^kep-hash: WARNING: ' "$work/check.err" || true; } | cmp - "$work/warn.expected" ||
    fail "--check warnings differ ($label)"
  if grep -q "no properly formatted" "$work/check.expected.err"; then
    grep -q "no properly formatted checksum lines found" "$work/check.err" || fail "no-lines note ($label)"
  fi
}
compare_check "good list" -c "$checks/good"
compare_check "tagged list" --check "$checks/tagged"
compare_check "mixed list" -c "$checks/mixed"
compare_check "mixed list, quiet" -c --quiet "$checks/mixed"
compare_check "two lists" -c "$checks/mixed" "$checks/good"
compare_check "empty list" -c "$checks/empty"
compare_check "garbage list" -c "$checks/garbage"
compare_check "missing list" -c "$checks/none"
set +e
(cd "$tree" && "$kep_hash" -c < "$checks/good" > "$work/check.stdin")
status=$?
set -e
[ "$status" -eq 0 ] || fail "--check from standard input gave $status"
(cd "$tree" && sha256sum -c < "$checks/good") | cmp - "$work/check.stdin" || fail "--check from stdin"

# The log never destroys what it does not own, and a name that gives no log
# is refused with status 2 before anything is hashed.
logs="$work/logs"
mkdir -p "$logs/folder" "$logs/readonly"
printf 'precious\n' > "$logs/precious.txt"
printf 'target\n' > "$logs/target"
ln -s target "$logs/link"
mkfifo "$logs/fifo"
chmod a+rwx "$logs" && chmod 555 "$logs/readonly"
log_refused() {
  local label=$1
  shift
  set +e
  timeout 20 "${as_user[@]}" "$kep_hash" "$@" > "$work/log.out" 2> "$work/log.err"
  local status=$?
  set -e
  [ "$status" -eq 2 ] || fail "--log $label gave status $status, not 2"
  [ ! -s "$work/log.out" ] || fail "--log $label hashed before refusing"
  grep -q "^kep-hash: cannot use '.*' as the log: " "$work/log.err" || fail "--log $label not said"
}
log_refused "folder" --log "$logs/folder" "$tree/b"
log_refused "missing folder" --log "$logs/none/engine.log" "$tree/b"
log_refused "read-only folder" --log "$logs/readonly/engine.log" "$tree/b"
log_refused "empty name" --log "" "$tree/b"
log_refused "symbolic link" --log "$logs/link" "$tree/b"
log_refused "FIFO" --log "$logs/fifo" "$tree/b"
log_refused "device" --log /dev/null "$tree/b"
log_refused "same file as input" --log "$logs/precious.txt" "$logs/precious.txt"
log_refused "same file, other spelling" --log "$logs/../logs/precious.txt" "$logs"
log_refused "list being checked" --log "$checks/good" -c "$checks/good"
log_refused "file given by a link" --log "$logs/target" "$logs/link"
[ -L "$logs/link" ] && [ -p "$logs/fifo" ] || fail "the log removed what it names"
[ "$(cat "$logs/precious.txt")" = precious ] || fail "the log destroyed an input"
[ "$(cat "$logs/target")" = target ] || fail "the log wrote through a link"
set +e
"$kep_hash" --log "$logs/out.log" "$tree/b" > "$logs/out.log" 2> "$work/log.err"
status=$?
set -e
[ "$status" -eq 2 ] || fail "a log that is also the output gave $status"
set +e
"$kep_hash" --log "$logs/precious.txt" < "$logs/precious.txt" > /dev/null 2> "$work/log.err"
status=$?
set -e
[ "$status" -eq 2 ] || fail "a log that is also standard input gave $status"
[ "$(cat "$logs/precious.txt")" = precious ] || fail "the log destroyed standard input's file"

# Names reach the log with their control characters escaped.
forged="$work/x"$'\n'"[Thu Dec 31 00:00:00 2026] KEP log ENDED"
printf 'forged\n' > "$forged"
"$kep_hash" --log "$work/forged.log" "$forged" > /dev/null
[ "$(grep -c '^\[[^]]*\] KEP log ENDED$' "$work/forged.log")" -eq 1 ] || fail "a name forged a log line"
[ "$(wc -l < "$work/forged.log")" -eq "$(grep -c '^\[... ... .. ..:..:.. ....\] ' "$work/forged.log")" ] ||
  fail "a log line does not start with a stamp"

# Ctrl-C with a worker blocked opening a FIFO that no one writes: status 130
# well within the limit, without anyone writing to the FIFO.
mkfifo "$work/fifo2"
"$kep_hash" --jobs 1 "$tree/empty" "$work/fifo2" > "$work/int2.out" 2> "$work/int2.err" &
pid=$!
for _ in $(seq 200); do [ -s "$work/int2.out" ] && break; sleep 0.1; done
[ -s "$work/int2.out" ] || { kill -9 "$pid"; fail "no output before the interrupt"; }
started=$(date +%s%N)
kill -INT "$pid"
( sleep 10; kill -9 "$pid" 2> /dev/null ) &
watchdog=$!
set +e
wait "$pid"
status=$?
set -e
elapsed_ms=$((($(date +%s%N) - started) / 1000000))
kill "$watchdog" 2> /dev/null || true
[ "$status" -eq 130 ] || fail "Ctrl-C on a blocked worker gave status $status, not 130"
[ "$elapsed_ms" -lt 5000 ] || fail "Ctrl-C took $elapsed_ms ms"
grep -qxF "kep-hash: interrupted: 1 of 2 files canceled" "$work/int2.err" || fail "cancel count (blocked)"
echo "Ctrl-C with a worker blocked on a FIFO: status 130 after $elapsed_ms ms"

# Short of memory, kep-hash says what it could not do instead of waiting
# forever (a sanitizer build fails at start-up instead, which is said too).
set +e
(ulimit -v 30000 && timeout 20 "$kep_hash" "$tree/b/1" "$tree/empty" > "$work/lowmem.out" 2> "$work/lowmem.err")
status=$?
set -e
[ "$status" -ne 124 ] || fail "kep-hash hung when short of memory"
[ "$status" -eq 0 ] || [ -s "$work/lowmem.err" ] || fail "kep-hash failed short of memory without a word"

# The default --jobs follows the CPUs the process may use: pinned to one CPU,
# it runs one worker (threads named after the engine's worker pools).
if command -v taskset > /dev/null; then
  mkfifo "$work/fifo3"
  taskset -c 0 "$kep_hash" "$tree/empty" "$work/fifo3" > "$work/pinned.out" 2> /dev/null &
  pid=$!
  for _ in $(seq 200); do [ -s "$work/pinned.out" ] && break; sleep 0.1; done
  workers=$(cat /proc/"$pid"/task/*/comm | grep -c '^Kep_RequestProc' || true)
  kill -INT "$pid"
  wait "$pid" || true
  [ "$workers" -eq 1 ] || fail "pinned to one CPU, kep-hash ran $workers workers, not 1"
fi

# The progress bar on a terminal stays while digests go to a file.
if script -qec true /dev/null > /dev/null 2>&1; then
  script -qec "'$kep_hash' --jobs 1 '$tree' > '$work/bar.out'" /dev/null > "$work/bar.tty" || true
  grep -q "files" "$work/bar.tty" || fail "no progress line on the terminal"
  grep -q "$(sha256sum "$tree/b/1" | cut -c1-64)" "$work/bar.out" || fail "digests with the bar"
fi

echo "kep-hash matches sha256sum"
