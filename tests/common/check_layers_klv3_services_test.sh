#!/usr/bin/env bash
# The symbol check (scripts/layer-symbols) fails when a layer of vyld takes
# from the hardware library a name that is not one of the services listed
# for the display in src/vyld/CMakeLists.txt, and names it; the listed
# names and patterns pass.
set -euo pipefail
source "$(dirname "$0")/../support/check_fixture.sh"
check_fixture layer-symbols
mkdir -p "$work/build" "$work/src/vyld/views/klv3"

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
ar rcs "$work/build/libko_klv3_card.a" "$work/klv3.o"
ar rcs "$work/build/libko_vyld_views.a" "$work/vyld.o"
cp "$work/vyld.c" "$work/src/vyld/views/klv3/vyld.c"
cat >"$work/build/layers.txt" <<LAYERS
ko_klv3_card $work/build/libko_klv3_card.a $work/src/klv3
ko_vyld_views $work/build/libko_vyld_views.a $work/src/vyld/views ko_klv3_card
LAYERS

expect "src/vyld/views/klv3/vyld.c: ko_vyld_views calls klv3_read_reg of the hardware library, not one of the klv3 services of src/vyld/CMakeLists.txt"
expect_failure "a klv3 name outside the display's services" scripts/layer-symbols build/layers.txt
expect_not klv3_get_num_chan "a listed service was refused"
expect_not klv4_scope_name_s1 "a listed service was refused"
echo "layer-symbols: vyld takes only the listed klv3 services"
