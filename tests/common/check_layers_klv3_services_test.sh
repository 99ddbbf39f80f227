#!/usr/bin/env bash
# scripts/check-layers fails when the vyld library takes from the hardware
# library a name that is not one of the services listed for the display in
# src/vyld/CMakeLists.txt, and names it; the listed names and patterns pass.
set -euo pipefail
source "$(dirname "$0")/../support/check_fixture.sh"
check_fixture check-layers
mkdir -p "$work/build/src/vyld" "$work/build/src/klv3"

# Two small libraries standing for the built ones: klv3 defines a listed
# function, a listed name table (a pattern) and a card register read; vyld
# uses all three.
cc=${CC:-cc}
cat >"$work/klv3.c" <<'C'
int klv3_get_num_chan(int path) { return path; }
const char *klv4_scope_name_s1[4];
int klv3_read_reg(int path) { return path; }
C
cat >"$work/vyld.c" <<'C'
int klv3_get_num_chan(int path);
extern const char *klv4_scope_name_s1[4];
int klv3_read_reg(int path);
int view(void) { return klv3_get_num_chan(0) + klv3_read_reg(1) + (klv4_scope_name_s1[0] != 0); }
C
"$cc" -c -o "$work/klv3.o" "$work/klv3.c"
"$cc" -c -o "$work/vyld.o" "$work/vyld.c"
ar rcs "$work/build/src/klv3/libko_klv3.a" "$work/klv3.o"
ar rcs "$work/build/src/vyld/libko_vyld.a" "$work/vyld.o"

expect "the vyld library uses klv3_read_reg from klv3 (not one of the klv3 services of src/vyld/CMakeLists.txt)"
expect_failure "a klv3 name outside the display's services" scripts/check-layers build
expect_not klv3_get_num_chan "a listed service was refused"
expect_not klv4_scope_name_s1 "a listed service was refused"
echo "check-layers: vyld takes only the listed klv3 services"
