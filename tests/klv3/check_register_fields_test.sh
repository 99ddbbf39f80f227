#!/usr/bin/env bash
# scripts/check-register-fields passes on the tree as it is, and fails,
# naming the file and line of each, once a value is placed into a register
# word by hand in each of the forms it knows; a line marked as no field
# passes.  The transport layer, below the card layer, is held to it too.
set -euo pipefail
source "$(dirname "$0")/../support/check_fixture.sh"
check_fixture check-register-fields
expect_pass scripts/check-register-fields

by_hand=(
    '    w |= static_cast<std::uint32_t>(v) << 12;'
    '    w |= (static_cast<std::uint32_t>(v) & 0x3F) << 8;'
    '    w = kGoodGradeMode.put(v);'
    '    w = kAveCode.replace(w, v);'
    '    c = (c & 0xFFFF0000u) | static_cast<std::uint32_t>(v);'
    '    w = (w & ~kMuxMask) | (static_cast<std::uint32_t>(v) & kMuxMask);'
    '    w |= (v & 3u) << 6;'
    '    w |= static_cast<unsigned>(v) << 6;'
    '    s = (s & ~0xFC0) | 0x8000 | card;'
    '    w = (w & ~kCountMask) | place(kScopeCountCode, code);'
)
file=src/koserver/klv3cmd/channel/reset_cmds.cpp
plant_each "$file" "${by_hand[@]}"
expect_failure "fields placed by hand in $file" scripts/check-register-fields

# The same lines, each marked as no field, pass.
restore "$file"
for line in "${by_hand[@]}"; do
    printf '    // not a field: a test of the check\n%s\n' "$line" >>"$work/$file"
done
expect_pass scripts/check-register-fields

# The transport layer's registers (the 10G block's) are fields as well.
restore "$file"
plant_each src/klv3/transport/kelvane3_fem_udp.cpp \
    '    return write_reg(handle, 12, (v & 0xFFFF0000u) | static_cast<std::uint32_t>(n));'
expect_failure "a field placed by hand in the transport layer" scripts/check-register-fields

# A test of bits (a logical or of two masked words) is no field.
restore src/klv3/transport/kelvane3_fem_udp.cpp
plant_each "$file" '    if ((s & kPaused) != (last & kPaused) || (s & kFinished)) return;'
expect_pass scripts/check-register-fields

# The raw register writes included by a file of the library other than the
# one implementing them (the compiler refuses a raw write elsewhere), or a
# card word made from a whole integer in a file not listed for it, fails;
# the command layer includes them for its raw register commands.
restore "$file"
places=()
plant_each src/klv3/card/kelvane3_chan_proc.cpp \
    '#include "klv3/card/kelvane3_raw_regs.h"' \
    '  #  include "klv3/card/kelvane3_raw_regs.h"'
plant_each src/klv3/card/kelvane3_i2c.cpp \
    '    const auto w = klv3::card::Word::raw_from_user(v);' \
    '    const auto b = klv3::card::Bits::raw_from_user_and_mask(v);'
expect_failure "raw card words in unlisted files" scripts/check-register-fields
restore src/klv3/card/kelvane3_chan_proc.cpp src/klv3/card/kelvane3_i2c.cpp
places=()
plant_each src/koserver/klv3cmd/dma/toggle_enb.cpp '#include "klv3/card/kelvane3_raw_regs.h"'
expect_pass scripts/check-register-fields
echo "check-register-fields: catches each form of a hand-placed field"
