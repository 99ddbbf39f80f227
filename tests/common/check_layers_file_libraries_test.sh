#!/usr/bin/env bash
# The symbol check (scripts/layer-symbols) fails when a file library
# (files, file_formats), which links no session API, calls it, and names
# the call; another library's calls of it pass (they go to whichever program
# links the provider).
set -euo pipefail
source "$(dirname "$0")/../support/check_fixture.sh"
check_fixture layer-symbols
mkdir -p "$work/build" "$work/src/files" "$work/src/maths"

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
# ... and the session server that provides them.
cat >"$work/session.c" <<'C'
int sv_printf(int cn, const char *format, ...) { return cn + (format != 0); }
_Bool sv_should_stop(void) { return 0; }
C
for l in files formats maths session; do "$cc" -c -o "$work/$l.o" "$work/$l.c"; done
for l in files formats maths session; do ar rcs "$work/build/libko_$l.a" "$work/$l.o"; done
cp "$work/files.c" "$work/src/files/files.c"
cp "$work/formats.c" "$work/src/files/formats.c"
cat >"$work/build/layers.txt" <<LAYERS
ko_session $work/build/libko_session.a $work/src/session
ko_file_formats $work/build/libko_formats.a $work/src/files
ko_files $work/build/libko_files.a $work/src/files ko_file_formats
ko_maths $work/build/libko_maths.a $work/src/maths ko_session_api
LAYERS

expect "src/files/files.c: ko_files calls sv_printf, defined in ko_session" \
    "src/files/formats.c: ko_file_formats calls sv_should_stop, defined in ko_session"
expect_failure "a file library calling the session API" scripts/layer-symbols build/layers.txt
expect_not "ko_maths" "the maths library's session call was refused"
echo "layer-symbols: the file libraries call no session API"
