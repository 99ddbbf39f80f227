#!/usr/bin/env bash
# scripts/check-typed-lines passes on the tree as it is, and fails, naming
# the file and line, once a name is quoted by hand on a line run as if
# typed; messages that quote a name (error lines, why texts) still pass.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts"
cp -r "$repo/src" "$work/src"
cp "$repo/scripts/check-typed-lines" "$work/scripts/"

"$work/scripts/check-typed-lines" >/dev/null

lines=()
# plant <file> <named: yes when the check must name the first line planted>
# with the code on the standard input, added at the file's end.
plant() {
    local at
    at=$(($(wc -l <"$work/$1") + 1))
    [[ $2 == yes ]] && lines+=("$1:$at ")
    cat >>"$work/$1"
}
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

if out=$("$work/scripts/check-typed-lines" 2>&1); then
    echo "FAIL: hand-quoted names on typed lines passed the check" >&2
    exit 1
fi
for l in "${lines[@]}"; do
    if [[ $out != *"$l"* ]]; then
        echo "FAIL: the failure does not name: $l" >&2
        echo "$out" >&2
        exit 1
    fi
done
count=$(grep -c 'quotes a name by hand' <<<"$out")
if ((count != ${#lines[@]})); then
    echo "FAIL: the check names $count lines, not ${#lines[@]} (a message was taken for a line)" >&2
    echo "$out" >&2
    exit 1
fi
echo "check-typed-lines: passes on the tree, fails on each hand-quoted name, passes messages"
