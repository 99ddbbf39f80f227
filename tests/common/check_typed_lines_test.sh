#!/usr/bin/env bash
# scripts/check-typed-lines passes on the tree as it is, and fails, naming
# the file and line, once a name is quoted by hand on a line run as if
# typed; messages that quote a name (error lines, why texts) still pass.
set -euo pipefail
source "$(dirname "$0")/../support/check_fixture.sh"
check_fixture check-typed-lines
expect_pass scripts/check-typed-lines

# A module name quoted by hand, concatenated.
plant src/maths/centroid.cpp yes <<'CODE'
std::string planted_a(const std::string &n) { return "maths integrate 1 module '" + n + "'"; }
CODE
# A file name quoted in a format split over two literals.
plant src/calib/common/trigger_timing.cpp yes <<'CODE'
std::string planted_b(const char *n) { return ko::string_printf("read 0 0 0 1 1 1 from 1 "
                                                                 "to-local-file '%s' asc-col", n); }
CODE
# Messages: an error line split over two literals, and a why text.
plant src/koserver/module/module_save.cpp no <<'CODE'
void planted_c(int cn, const char *n) {
    sv_printf(cn, "! Cannot save "
                  "'%s'\n", n);
}
CODE
plant src/maths/mask.cpp no <<'CODE'
std::string planted_d(const char *n) {
    std::string why = "module '" + std::string(n) + "' is gone";
    return why;
}
CODE

named=${#places[@]}
expect_failure "hand-quoted names on typed lines" scripts/check-typed-lines
count=$(grep -c 'quotes a name by hand' <<<"$out")
((count == named)) || fail_test "the check names $count lines, not $named (a message was taken for a line)"
echo "check-typed-lines: passes on the tree, fails on each hand-quoted name, passes messages"
