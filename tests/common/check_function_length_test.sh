#!/usr/bin/env bash
# scripts/check-function-length passes on the tree as it is, and fails,
# naming the file, line and function, once a function of 151 lines is added
# (in src or tools) or a listed one grows.
set -euo pipefail
source "$(dirname "$0")/../support/check_fixture.sh"
check_fixture check-function-length
expect_pass scripts/check-function-length "$work"

# Writes a function NAME of 151 lines into FILE (of the scratch tree).
long_function() {
    mkdir -p "$(dirname "$work/$2")"
    {
        echo "int $1(int x) {"
        for ((i = 0; i < 149; ++i)); do echo '    x += 1;'; done
        echo '}'
    } >"$work/$2"
}

file=src/common/long_one.cpp
long_function long_one "$file"
expect "$file:1: long_one runs 151 lines (at most 150)"
expect_failure "a function of 151 lines" scripts/check-function-length "$work"

# The simulator's functions too.
long_function long_sim tools/klv3sim/long_sim.cpp
expect "tools/klv3sim/long_sim.cpp:1: long_sim runs 151 lines (at most 150)"
expect_failure "a function of 151 lines in tools" scripts/check-function-length "$work"
rm "$work/tools/klv3sim/long_sim.cpp"

# Listed at its length, it passes; one line more in it fails.
sed -i 's|^KNOWN = {}|KNOWN = {"src/common/long_one.cpp long_one": 151}|' "$work/scripts/check-function-length"
expect_pass scripts/check-function-length "$work"
sed -i "1a\\    // one line more" "$work/$file"
expect "$file:1: long_one runs 152 lines (at most 151)"
expect_failure "a listed function that grew" scripts/check-function-length "$work"
echo "check-function-length: passes on the tree, fails on a long function added or grown"
