#!/usr/bin/env bash
# scripts/check-writers passes on the tree as it is, and fails, naming the
# file and line of each, once a file is opened, created, truncated or
# renamed around common/user_file.h; the places it lists with their reason,
# and commented lines, pass.
set -euo pipefail
source "$(dirname "$0")/../support/check_fixture.sh"
check_fixture check-writers
expect_pass scripts/check-writers

around=(
    'static FILE *own_open(const char *n) { return fopen(n, "w"); }'
    'static FILE *own_reopen(const char *n) { return std::freopen(n, "a", stdout); }'
    'static void own_stream(const char *n) { std::ofstream f(n); f << 1; }'
    'static int own_create(const char *n) { return ::open(n, O_WRONLY | O_CREAT, 0644); }'
    'static int own_truncate(const char *n) { return ::open(n, O_WRONLY | O_TRUNC); }'
    'static int own_creat(const char *n) { return creat(n, 0644); }'
    'static int own_rename(const char *a, const char *b) { return ::rename(a, b); }'
    'static int own_scratch(char *t) { return mkstemp(t); }'
)
for file in src/koserver/module/module_save.cpp src/vyld/output/write_raw_ascii.cpp \
    src/unified/sinks/sink_local.cpp; do
    plant_each "$file" "${around[@]}"
    expect_failure "files written around the writer in $file" scripts/check-writers
    restore "$file"
done

# A place listed for one call is not listed for another; a comment passes.
file=src/unified/formats/format_gel.cpp
plant_each "$file" "${around[0]}"
plant "$file" no <<'CODE'
static int listed_scratch(char *t) { return mkstemp(t); }
// fopen(name, "w") would follow no link.
CODE
expect_failure "fopen in a file listed for mkstemp" scripts/check-writers
count=$(grep -c 'writes a file around' <<<"$out")
((count == 1)) || fail_test "the check names $count places, not 1"
echo "check-writers: passes on the tree, fails on each writer around common/user_file.h"
