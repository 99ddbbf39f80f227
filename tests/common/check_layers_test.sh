#!/usr/bin/env bash
# scripts/check-layers passes on the tree as it is, and fails, naming the
# file and line, once an include against a room's layer order is added: an
# upward include, an include between peers, and a sub-folder the order
# leaves out.
#
#   check_layers_test.sh <build-dir>    (the folder of the built libraries)
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:?the build folder}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts"
cp -r "$repo/src" "$work/src"
cp "$repo/scripts/check-layers" "$work/scripts/"

"$work/scripts/check-layers" "$build" >/dev/null

# "<file>|<include added at its end>|<what the failure says>"
cases=(
    'src/calib/common/calib_accum.cpp|calib/noise/diff_hist.h|calib/common lies below calib/noise'
    'src/calib/noise/diff_hist.h|calib/gain/calib_gain.h|calib/noise and calib/gain are peers'
)
for c in "${cases[@]}"; do
    IFS='|' read -r file header says <<<"$c"
    cp "$work/$file" "$work/saved"
    line=$(($(wc -l <"$work/$file") + 1))
    echo "#include \"$header\"" >>"$work/$file"
    if out=$("$work/scripts/check-layers" "$build" 2>&1); then
        echo "FAIL: $file including $header passed the check" >&2
        exit 1
    fi
    if [[ $out != *"$file:$line includes $header ($says)"* ]]; then
        echo "FAIL: the failure does not name $file:$line including $header ($says):" >&2
        echo "$out" >&2
        exit 1
    fi
    mv "$work/saved" "$work/$file"
done

# A sub-folder the layer order does not name.
mkdir "$work/src/calib/unlisted"
echo '#include "calib/common/calib_common.h"' >"$work/src/calib/unlisted/x.cpp"
if out=$("$work/scripts/check-layers" "$build" 2>&1); then
    echo "FAIL: a sub-folder left out of calib's layer order passed the check" >&2
    exit 1
fi
if [[ $out != *"src/calib/CMakeLists.txt: its layers line leaves out the sub-folder unlisted"* ]]; then
    echo "FAIL: the failure does not name the sub-folder left out:" >&2
    echo "$out" >&2
    exit 1
fi
echo "check-layers: passes on the tree, fails on each include against a layer order"
