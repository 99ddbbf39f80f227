#!/usr/bin/env bash
# scripts/check-layers fails when a file library (files, file_formats)
# calls the session API, and names the call; another library's calls of it
# pass (they go to whichever program links the provider).
set -euo pipefail
source "$(dirname "$0")/../support/check_fixture.sh"
check_fixture check-layers
mkdir -p "$work/build/src/files" "$work/build/src/maths"

# Small libraries standing for the built ones: the run index prints on a
# session, a det file reader asks the session's stop, and maths prints too.
cc=${CC:-cc}
cat >"$work/files.c" <<'C'
int sv_printf(int cn, const char *format, ...);
int index_failed(int cn) { return sv_printf(cn, "! no index\n"); }
C
cat >"$work/formats.c" <<'C'
_Bool sv_should_stop(void);
int det_read(void) { return sv_should_stop(); }
C
cat >"$work/maths.c" <<'C'
int sv_printf(int cn, const char *format, ...);
int fit_failed(int cn) { return sv_printf(cn, "! no fit\n"); }
C
for l in files formats maths; do "$cc" -c -o "$work/$l.o" "$work/$l.c"; done
ar rcs "$work/build/src/files/libko_files.a" "$work/files.o"
ar rcs "$work/build/src/files/libko_file_formats.a" "$work/formats.o"
ar rcs "$work/build/src/maths/libko_maths.a" "$work/maths.o"

expect "the files library uses sv_printf of the session API" \
    "the file_formats library uses sv_should_stop of the session API"
expect_failure "a file library calling the session API" scripts/check-layers build
expect_not "maths library" "the maths library's session call was refused"
echo "check-layers: the file libraries call no session API"
