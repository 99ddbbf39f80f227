# The fixture of the check scripts' tests, sourced by each: a scratch copy
# of the tree's sources, code planted in it, and the check's failure read
# for what it must say.
#
#   source "$(dirname "$0")/../support/check_fixture.sh"
#   check_fixture check-foo [other scripts]  # sets repo and work (removed at exit)
#   plant FILE yes|no <<'CODE' ... CODE      # appended to FILE; yes: the failure
#                                            # must name FILE:<its first line>
#   plant_each FILE LINE...                  # each line appended to FILE; the
#                                            # failure must name each
#   place FILE:LINE                          # the failure must name this place
#   restore FILE...                          # FILE as the tree has it
#   expect "text"                            # the failure must say this too
#   expect_failure "what was planted" CMD... # CMD (run in $work) must fail and
#                                            # say each expected text; $out holds it
#   expect_not "text" "why"                  # the failure must not say this
#   expect_pass CMD...                       # CMD (run in $work) must pass

check_fixture() {
    repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
    mkdir -p "$work/scripts"
    cp -r "$repo/src" "$work/src"
    local s
    for s in "$@"; do cp "$repo/scripts/$s" "$work/scripts/"; done
    expected=()
    places=()
    out=
}

plant() {
    local at
    at=$(($(wc -l <"$work/$1") + 1))
    [[ $2 == yes ]] && places+=("$1:$at")
    cat >>"$work/$1"
}

plant_each() {
    local file=$1 at l
    shift
    for l in "$@"; do
        at=$(($(wc -l <"$work/$file") + 1))
        places+=("$file:$at")
        printf '%s\n' "$l" >>"$work/$file"
    done
}

restore() {
    local f
    for f in "$@"; do cp "$repo/$f" "$work/$f"; done
}

place() {
    places+=("$@")
}

expect() {
    expected+=("$@")
}

fail_test() {
    echo "FAIL: $1" >&2
    [[ -n $out ]] && echo "$out" >&2
    exit 1
}

expect_failure() {
    local what=$1
    shift
    if out=$(cd "$work" && "$@" 2>&1); then
        fail_test "$what passed the check"
    fi
    local e
    for e in "${expected[@]}"; do
        [[ $out == *"$e"* ]] || fail_test "the failure does not say: $e"
    done
    # A place is named by its line, not by a longer number that starts so.
    for e in "${places[@]}"; do
        grep -qE "${e//./\\.}([^0-9]|\$)" <<<"$out" || fail_test "the failure does not name $e"
    done
    expected=()
    places=()
}

expect_not() {
    [[ $out != *"$1"* ]] || fail_test "$2"
}

expect_pass() {
    local got
    got=$(cd "$work" && "$@" 2>&1) || {
        out=$got
        fail_test "the check fails on the tree as it is"
    }
}
