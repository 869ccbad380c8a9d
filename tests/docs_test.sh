#!/usr/bin/env bash
# Checks the generated API reference as a reader meets it: every link between
# its pages resolves, every class in the class list has a description, no page
# is named after the folder it was built in, and the main page starts with the
# host's classes and the minimal host.
set -euo pipefail
html=$(realpath "$1")
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -f "$html/index.html" ] || fail "no index.html in $html"

broken=""
for page in "$html"/*.html; do
  while IFS= read -r target; do
    [ -z "$target" ] || [ -f "$html/$target" ] || broken+=" $(basename "$page") -> $target"
  done < <(grep -o 'href="[^"#]*' "$page" | sed 's/^href="//' | grep -v '^[a-z]*:' | sort -u)
done
[ -z "$broken" ] || fail "broken links:$broken"

grep -q '<tr id="row_' "$html/annotated.html" || fail "the class list is empty"
undescribed=$(grep -o '<tr id="row_.*<td class="desc"> *</td>' "$html/annotated.html" |
  grep -o 'target="_self">[^<]*' | sed 's/.*>//' || true)
[ -z "$undescribed" ] || fail "classes without a description in the class list: $undescribed"

source_dir=$(cd "$(dirname "$0")/.." && pwd)
mangled=$(echo "$source_dir" | tr '/' '_')
if ls "$html" | grep -qF -- "$mangled"; then fail "a page is named after $source_dir"; fi

start=$(sed -n '/Start here/,/A minimal host/p' "$html/index.html")
for class in Kep Kep__Request Kep__Result Kep__ResultsCB Kep__RequestQPolicy; do
  grep -q "href=\"class$class.html\"" <<< "$start" || fail "the main page's start omits ${class/__/_}"
done
grep -q 'Kep::startup' "$html/index.html" || fail "the main page shows no minimal host"
echo "API reference: links resolve, classes described, main page starts with the host's classes"
