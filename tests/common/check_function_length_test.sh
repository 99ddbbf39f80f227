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
if out=$("$work/scripts/check-function-length" "$work" 2>&1); then
    echo "FAIL: a function of 151 lines passed the check" >&2
    exit 1
fi
for want in "$file:1: long_one runs 151 lines (at most 150)"; do
    if [[ $out != *"$want"* ]]; then
        echo "FAIL: the failure does not say: $want" >&2
        echo "$out" >&2
        exit 1
    fi
done
# Listed at its length, it passes; one line more in it fails.
sed -i 's|^KNOWN = {}|KNOWN = {"src/common/long_one.cpp long_one": 151}|' "$work/scripts/check-function-length"
"$work/scripts/check-function-length" "$work" >/dev/null
sed -i "1a\\    // one line more" "$work/$file"
if out=$("$work/scripts/check-function-length" "$work" 2>&1); then
    echo "FAIL: a listed function that grew passed the check" >&2
    exit 1
fi
want="$file:1: long_one runs 152 lines (at most 151)"
if [[ $out != *"$want"* ]]; then
    echo "FAIL: the failure does not say: $want" >&2
    echo "$out" >&2
    exit 1
fi
echo "check-function-length: passes on the tree, fails on a long function added or grown"
