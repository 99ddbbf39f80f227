#!/usr/bin/env bash
# scripts/check-function-length passes on the tree as it is, and fails,
# naming the file, line and function, once a function of 151 lines is added
# or a listed one grows.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts"
cp -r "$repo/src" "$work/src"
cp "$repo/scripts/check-function-length" "$work/scripts/"
"$work/scripts/check-function-length" "$work" >/dev/null

file=src/common/long_one.cpp
{
    echo 'int long_one(int x) {'
    for ((i = 0; i < 149; ++i)); do echo '    x += 1;'; done
    echo '}'
} >"$work/$file"
# and one line more in a listed function, after its head
listed=src/vyld/views/graph/axes.cpp
line=$(grep -n '^int axes(' "$work/$listed" | cut -d: -f1)
body=$(awk -v s="$line" 'NR >= s && /\) \{$/ {print NR; exit}' "$work/$listed")
sed -i "${body}a\\    // one line more" "$work/$listed"
if out=$("$work/scripts/check-function-length" "$work" 2>&1); then
    echo "FAIL: a function of 151 lines passed the check" >&2
    exit 1
fi
for want in "$file:1: long_one runs 151 lines (at most 150)" \
    "$listed:$line: axes runs 202 lines (at most 201)"; do
    if [[ $out != *"$want"* ]]; then
        echo "FAIL: the failure does not say: $want" >&2
        echo "$out" >&2
        exit 1
    fi
done
echo "check-function-length: passes on the tree, fails on a long function added or grown"
