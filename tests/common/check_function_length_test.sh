#!/usr/bin/env bash
# scripts/check-function-length passes on the tree as it is, and fails,
# naming the file, line and function, once a function of 151 lines is added
# or a listed one grows.
set -euo pipefail
source "$(dirname "$0")/../support/check_fixture.sh"
check_fixture check-function-length
expect_pass scripts/check-function-length "$work"

file=src/common/long_one.cpp
{
    echo 'int long_one(int x) {'
    for ((i = 0; i < 149; ++i)); do echo '    x += 1;'; done
    echo '}'
} >"$work/$file"
expect "$file:1: long_one runs 151 lines (at most 150)"
expect_failure "a function of 151 lines" scripts/check-function-length "$work"

# Listed at its length, it passes; one line more in it fails.
sed -i 's|^KNOWN = {}|KNOWN = {"src/common/long_one.cpp long_one": 151}|' "$work/scripts/check-function-length"
expect_pass scripts/check-function-length "$work"
sed -i "1a\\    // one line more" "$work/$file"
expect "$file:1: long_one runs 152 lines (at most 151)"
expect_failure "a listed function that grew" scripts/check-function-length "$work"
echo "check-function-length: passes on the tree, fails on a long function added or grown"
