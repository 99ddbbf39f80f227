#!/usr/bin/env bash
# scripts/check-layers fails when a file library (files, file_formats)
# calls the session API, and names the call; another library's calls of it
# pass (they go to whichever program links the provider).
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts" "$work/build/src/files" "$work/build/src/maths"
cp -r "$repo/src" "$work/src"
cp "$repo/scripts/check-layers" "$work/scripts/"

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

if out=$(cd "$work" && scripts/check-layers build 2>&1); then
    echo "FAIL: a file library calling the session API passed the check" >&2
    exit 1
fi
for want in "the files library uses sv_printf of the session API" \
    "the file_formats library uses sv_should_stop of the session API"; do
    if [[ $out != *"$want"* ]]; then
        echo "FAIL: the failure does not say: $want" >&2
        echo "$out" >&2
        exit 1
    fi
done
if [[ $out == *"maths library"* ]]; then
    echo "FAIL: the maths library's session call was refused" >&2
    echo "$out" >&2
    exit 1
fi
echo "check-layers: the file libraries call no session API"
