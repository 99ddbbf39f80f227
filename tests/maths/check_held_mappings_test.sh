#!/usr/bin/env bash
# scripts/check-held-mappings passes on the tree as it is, and fails, naming
# the file and line of each, once a maths command links a module without
# holding it, or maps a module's pages by its own madvise(); a link marked
# with the reason it is not held passes.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts"
cp -r "$repo/src" "$work/src"
cp "$repo/scripts/check-held-mappings" "$work/scripts/"

"$work/scripts/check-held-mappings" "$work" >/dev/null

around=(
    'static bool unheld(ko::module::ModuleLink &l, const char *n) { return l.link(n); }'
    'static int unheld_os(const char **n, mh_com **h, void **m) { return _os_link(n, h, m, nullptr, nullptr); }'
    'static void *unheld_made(int cn, mh_com **h) { return app_mkmod_head(cn, "x", 1, 1, "X", "Y", 1, h); }'
    'static void own_pages(void *p, std::size_t n) { ::madvise(p, n, MADV_POPULATE_WRITE); }'
    'static void own_pages_by_number(void *p, std::size_t n) { ::madvise(p, n, 22); }'
)
for file in src/maths/linefit.cpp src/maths/peakfit/peak_fit_commands.cpp \
    src/koserver/maths/maths_module_cmds.cpp; do
    cp "$work/$file" "$work/saved"
    # Far enough from the file's own holds.
    printf '\n%.0s' {1..20} >>"$work/$file"
    first=$(($(wc -l <"$work/$file") + 1))
    printf '%s\n' "${around[@]}" >>"$work/$file"
    if out=$("$work/scripts/check-held-mappings" "$work" 2>&1); then
        echo "FAIL: links and pages around the layer added to $file passed the check" >&2
        exit 1
    fi
    for ((i = 0; i < ${#around[@]}; ++i)); do
        if [[ $out != *"$file:$((first + i)):"* ]]; then
            echo "FAIL: the failure does not name $file:$((first + i)) (${around[i]}):" >&2
            echo "$out" >&2
            exit 1
        fi
    done
    mv "$work/saved" "$work/$file"
done

# Pages mapped around the layer fail anywhere outside it, not only in the
# maths commands.
file=src/koserver/module/module_cmds.cpp
printf '%s\n' "${around[3]}" >>"$work/$file"
if out=$("$work/scripts/check-held-mappings" "$work" 2>&1) || [[ $out != *"$file:"* ]]; then
    echo "FAIL: madvise() added to $file was not named:" >&2
    echo "$out" >&2
    exit 1
fi
cp "$repo/$file" "$work/$file"

# A link whose reason not to hold it is given passes.
file=src/maths/linefit.cpp
printf '%s\n%s\n' '// Not held: made once, for this test.' "${around[0]}" >>"$work/$file"
"$work/scripts/check-held-mappings" "$work" >/dev/null
echo "check-held-mappings: passes on the tree, fails on each link and mapping around it"
