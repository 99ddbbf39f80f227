#!/usr/bin/env bash
# scripts/check-register-fields passes on the tree as it is, and fails,
# naming the file and line of each, once a value is placed into a register
# word by hand in each of the forms it knows; a line marked as no field
# passes.  The transport layer, below the card layer, is held to it too.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts" "$work/src"
cp -r "$repo/src/klv3" "$repo/src/koserver" "$work/src/"
cp "$repo/scripts/check-register-fields" "$work/scripts/"

"$work/scripts/check-register-fields" >/dev/null

by_hand=(
    '    w |= static_cast<std::uint32_t>(v) << 12;'
    '    w |= (static_cast<std::uint32_t>(v) & 0x3F) << 8;'
    '    w = kGoodGradeMode.put(v);'
    '    w = kAveCode.replace(w, v);'
    '    c = (c & 0xFFFF0000u) | static_cast<std::uint32_t>(v);'
    '    w = (w & ~kMuxMask) | (static_cast<std::uint32_t>(v) & kMuxMask);'
)
file=src/koserver/klv3cmd/channel/reset_cmds.cpp
cp "$work/$file" "$work/saved"
first=$(($(wc -l <"$work/$file") + 1))
printf '%s\n' "${by_hand[@]}" >>"$work/$file"
if out=$("$work/scripts/check-register-fields" 2>&1); then
    echo "FAIL: fields placed by hand in $file passed the check" >&2
    exit 1
fi
for ((i = 0; i < ${#by_hand[@]}; ++i)); do
    if [[ $out != *"$file:$((first + i)):"* ]]; then
        echo "FAIL: the failure does not name $file:$((first + i)) (${by_hand[i]}):" >&2
        echo "$out" >&2
        exit 1
    fi
done

# The same lines, each marked as no field, pass.
cp "$work/saved" "$work/$file"
for line in "${by_hand[@]}"; do
    printf '    // not a field: a test of the check\n%s\n' "$line" >>"$work/$file"
done
if ! out=$("$work/scripts/check-register-fields" 2>&1); then
    echo "FAIL: lines marked as no field failed the check:" >&2
    echo "$out" >&2
    exit 1
fi

# The transport layer's registers (the 10G block's) are fields as well.
cp "$work/saved" "$work/$file"
file=src/klv3/transport/kelvane3_fem_udp.cpp
printf '%s\n' '    return write_reg(handle, 12, (v & 0xFFFF0000u) | static_cast<std::uint32_t>(n));' >>"$work/$file"
if out=$("$work/scripts/check-register-fields" 2>&1) || [[ $out != *"$file:"* ]]; then
    echo "FAIL: a field placed by hand in $file was not named:" >&2
    echo "$out" >&2
    exit 1
fi
echo "check-register-fields: catches each form of a hand-placed field"
