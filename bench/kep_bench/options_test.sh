#!/usr/bin/env bash
# kep-bench's command line: --help prints the usage on standard output and
# exits 0; a bad command line prints the problem and the usage on standard
# error and exits 2, before any run starts.
set -uo pipefail
bench=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# expect STATUS STREAM-WITH-USAGE ARGS...: runs kep-bench with ARGS and checks
# its exit status and that the usage went to the named stream only.
expect() {
  local want=$1 stream=$2
  shift 2
  "$bench" "$@" > "$work/out" 2> "$work/err"
  local got=$?
  [ "$got" -eq "$want" ] || fail "kep-bench $*: exit status $got, want $want"
  local other=err
  [ "$stream" = err ] && other=out
  grep -q '^usage: kep-bench' "$work/$stream" || fail "kep-bench $*: no usage on std$stream"
  grep -q '^usage: kep-bench' "$work/$other" && fail "kep-bench $*: usage on std$other too"
}

expect 0 out --help
expect 0 out -h
expect 2 err --no-such-option
expect 2 err --runs
expect 2 err --runs 0
expect 2 err --runs many
expect 2 err --only W9
expect 2 err --impls no-such-engine
grep -q 'unknown option --no-such-option' <("$bench" --no-such-option 2>&1) ||
  fail "kep-bench --no-such-option: the option is not named"

[ "$failures" -eq 0 ] && echo "kep-bench options: all passed"
exit $((failures != 0))
