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
# one implementing them, a door of whole words or a holder of the
# whole-word key defined outside its file (the compiler sees only that a
# class of that name exists), a card word
# cast from other bytes, or a field made outside the table, fails, each
# named; the command layer includes the raw writes for its raw register
# commands.
restore "$file"
places=()
plant_each src/klv3/card/kelvane3_chan_proc.cpp \
    '#include "klv3/card/kelvane3_raw_regs.h"' \
    '  #  include "klv3/card/kelvane3_raw_regs.h"'
plant_each src/klv3/card/kelvane3_i2c.cpp \
    'namespace klv3::card { class RegisterWordDoor { public: static Word w(std::uint32_t); }; }' \
    'struct klv3::card::FemWordDoor final {};' \
    'namespace klv3::card { class TimingWholeWords { public: static Word w(const fields::WholeField &f, std::uint32_t v) { return place_word(f, v, WholeWordKey()); } }; }' \
    'class klv3::card::SetupSavedWords final {};' \
    'namespace klv3::card { class alignas(4) ControlWholeWords {}; }' \
    'namespace klv3::card { class [[maybe_unused]] ChanWholeWords final {}; }' \
    $'namespace klv3::card { class IpxrWholeWords // a door\n{};\n}' \
    'constexpr klv3::fields::Field kMine = klv3::fields::whole("mine", 0);' \
    'constexpr fld::Field kMine2 = fld::bits("mine", 0, 0, 12);' \
    'constexpr klv3::fields::Field kMine3{"mine", 0, 0, 32, false, 0, 4294967295};' \
    'inline klv3::card::Word mine(std::uint32_t v) { return std::bit_cast<klv3::card::Word>(v); }' \
    'inline const klv3::card::Word *mine(const std::uint32_t *v) { return reinterpret_cast<const klv3::card::Word *>(v); }'
expect_failure "raw card words in unlisted files" scripts/check-register-fields
restore src/klv3/card/kelvane3_chan_proc.cpp src/klv3/card/kelvane3_i2c.cpp
places=()
plant_each src/koserver/klv3cmd/dma/toggle_enb.cpp '#include "klv3/card/kelvane3_raw_regs.h"'
expect_pass scripts/check-register-fields

# Byte views: what only looks like one passes (the words in a comment or a
# text, a new object made without throwing, a socket address, an address
# taken as a number, the size of a pointer, a cast to void *); a listed
# file that has fewer views than its entry says fails, naming the file, so
# the list stays what the tree holds.
restore src/koserver/klv3cmd/dma/toggle_enb.cpp
places=()
plant src/klv3/card/kelvane3_timing.cpp no <<'CODE'
// a reinterpret_cast<unsigned char *>(&w) or a new (&w) in prose; std::launder too
inline const char *not_a_view() { return "reinterpret_cast<char *>(&w), new (p) int"; }
inline int *made() { return new (std::nothrow) int(1); }
inline int bound(int fd, const sockaddr_in &a) { return ::bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a); }
inline std::uintptr_t address(const int *p) { return reinterpret_cast<std::uintptr_t>(p); }
inline std::size_t room(int n) { return sizeof(char *) * n + sizeof(void *); }
inline void *any(int &v) { return (void *)&v; }
inline const char *raw_text() { return R"x(reinterpret_cast<char *>(&w) " new (p) int)x"; }
inline int wide(int n) { return n + L'"' + 1'000'000 + 0xFF'FF; }
inline std::uintptr_t number(const int *p) { return reinterpret_cast<unsigned long>(p); }
inline float as_float(std::uint32_t u) { return std::bit_cast<float>(u); }
using NameTable = const char *const *;
using Callback = void (*)(int);
typedef void (*callback_t)(int);
inline std::vector<char *> args() { std::vector<char *> argv; return argv; }
inline int *same(int *p) { return std::type_identity_t<int>(1) ? p : nullptr; }
inline auto handler(void *p) { return reinterpret_cast<void (*)(int)>(p); }
inline auto old_handler(void *p) { return (void (*)(int))p; }
CODE
expect_pass scripts/check-register-fields
restore src/klv3/card/kelvane3_timing.cpp
# A view in a file of any name (one included as .inc), in a new folder.
mkdir -p "$work/src/klv3/extra"
: >"$work/src/klv3/extra/words.inc"
plant_each src/klv3/extra/words.inc \
    'inline void put(klv3::card::Word &w) { reinterpret_cast<unsigned char *>(&w)[0] = 7; }'
expect_failure "a byte view in an included file" scripts/check-register-fields
rm -r "$work/src/klv3/extra"
# A listed file whose view is moved to another object keeps its count but
# not its listed text.
view='reinterpret_cast<const std::uint32_t \*>(at)'
at=$(grep -n "$view" "$repo/src/klv3/readout/kelvane3_udp_write.cpp" | cut -d: -f1)
sed -i "s/$view/reinterpret_cast<const std::uint32_t *>(\\&words[0])/" \
    "$work/src/klv3/readout/kelvane3_udp_write.cpp"
place "src/klv3/readout/kelvane3_udp_write.cpp:$at"
expect "a byte view its file does not list"
expect_failure "a listed view moved to another object" scripts/check-register-fields
restore src/klv3/readout/kelvane3_udp_write.cpp
sed -i 's/reinterpret_cast<std::uint32_t \*>(img->int_ptr)/static_cast<std::uint32_t *>(img->int_ptr)/' \
    "$work/src/vyld/views/klv3/mca_view.cpp"
expect "src/vyld/views/klv3/mca_view.cpp: 0 byte views of kind reinterpret where 1 are listed"
expect_failure "a listed byte view gone" scripts/check-register-fields
echo "check-register-fields: catches each form of a hand-placed field"
