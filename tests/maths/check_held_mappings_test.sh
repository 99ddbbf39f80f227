#!/usr/bin/env bash
# scripts/check-held-mappings passes on the tree as it is, and fails, naming
# the file and line of each, once a maths command links a module without
# holding it, or maps a module's pages by its own madvise(); a link marked
# with the reason it is not held passes.
set -euo pipefail
source "$(dirname "$0")/../support/check_fixture.sh"
check_fixture check-held-mappings
expect_pass scripts/check-held-mappings "$work"

around=(
    'static bool unheld(ko::module::ModuleLink &l, const char *n) { return l.link(n); }'
    'static int unheld_os(const char **n, mh_com **h, void **m) { return _os_link(n, h, m, nullptr, nullptr); }'
    'static void *unheld_made(int cn, mh_com **h) { return app_mkmod_head(cn, "x", 1, 1, "X", "Y", 1, h); }'
    'static void own_pages(void *p, std::size_t n) { ::madvise(p, n, MADV_POPULATE_WRITE); }'
    'static void own_pages_by_number(void *p, std::size_t n) { ::madvise(p, n, 22); }'
)
for file in src/maths/linefit.cpp src/maths/peakfit/peak_fit_commands.cpp \
    src/koserver/maths/maths_module_cmds.cpp; do
    # Far enough from the file's own holds.
    printf '\n%.0s' {1..20} >>"$work/$file"
    plant_each "$file" "${around[@]}"
    expect_failure "links and pages around the layer added to $file" \
        scripts/check-held-mappings "$work"
    restore "$file"
done

# Pages mapped around the layer fail anywhere outside it, not only in the
# maths commands.
file=src/koserver/module/module_cmds.cpp
plant_each "$file" "${around[3]}"
expect_failure "madvise() added to $file" scripts/check-held-mappings "$work"
restore "$file"

# A link whose reason not to hold it is given passes.
file=src/maths/linefit.cpp
printf '%s\n%s\n' '// Not held: made once, for this test.' "${around[0]}" >>"$work/$file"
expect_pass scripts/check-held-mappings "$work"
echo "check-held-mappings: passes on the tree, fails on each link and mapping around it"
