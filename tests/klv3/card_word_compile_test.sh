#!/usr/bin/env bash
# A card word is made only by the table of register fields or through its
# two doors (classes defined in the files of their paths), and through the
# table's whole-word fields only by the files that hold their key: code elsewhere
# that makes one from a raw integer does not compile, by any spelling of
# the doors' makers, the typed writes (and the writes of words into a card's registers
# and devices: RDMA, timing SPI, MGT DRP, DMA and clock peripherals, and the
# bits of the read-modify-writes) take nothing but a word, and the writes of
# whole integers are not seen by code that includes only the library's
# headers (the command layer includes klv3/card/kelvane3_raw_regs.h for its
# raw register commands).  Each bad line is compiled on its own beside a
# good one that must compile, so a failure is the line's and not the
# fixture's.
#
#   card_word_compile_test.sh <c++ compiler> <source dir>
set -euo pipefail
cxx=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

compile() {
    cat >"$work/t.cpp" <<CPP
#include "klv3/card/kelvane3_card_bus.h"
#include "klv3/system/kelvane3.h"
#include "klv3/transport/kelvane3_fem_bus.h"
${2:-}
namespace fld = klv3::fields;
using klv3::card::Word;
int probe(int path, std::uint32_t raw) {
    (void)raw;
    $1
}
CPP
    "$cxx" -std=c++20 -fsyntax-only -I"$src/src" "$work/t.cpp" 2>"$work/err"
}

good=(
    'Word w = klv3::card::place_word(fld::kTrigSelect[0], 5); return klv3::card::write_glob4_word(path, 0, 14, w);'
    'Word w; if (!fld::pack("probe", w, {{fld::kTpgQwords, 3}})) return -1; return w.bits() == 3 ? 0 : 1;'
    'Word w; return kelvane3FemRDMAReadWords(nullptr, 15, 1, &w);'
    'return klv3::card::update_glob4_fields("probe", path, 0, 2, {{fld::kTimeADebounce, 4}});'
    'return klv3::card::rmw_glob4_word(path, 0, 2, fld::kTimeARun, klv3::card::place_word(fld::kTimeARun, 1));'
    'return klv3::card::rmw_glob_word(path, 0, 2, klv3::card::Bits(fld::kTimeARun) | fld::kTimeACount, Word());'
    'Word w; return klv3::card::read_glob4_word(path, 0, 2, w);'
    'return kelvane3FemSetInt(nullptr, path, 0, 0, klv3::card::place_word(fld::kTpgQwords, 1));'
    'Word w = klv3::card::place_word(fld::kFemIntPktGap, 650); return klv3_write_rdma_reg(path, 0, 13, 1, &w);'
    'constexpr Word w = Word::constant(0xAA); return kelvane3FemRDMAWrite(nullptr, 14, 1, &w);'
    'return kelvane3FemRMW(nullptr, 0, 0, 0, fld::kTimeARun, Word(), nullptr);'
    'return kelvane3FemRDMARMW(nullptr, 15, {}, klv3::card::place_word(fld::kFemCtlFrameReset, 1), nullptr);'
)
# The raw writes, as the command layer's raw register commands call them.
raw_good=(
    'return klv3_write_glob_reg(path, 0, 3, 1, &raw);'
    'return klv4_rmw_glob_reg(path, 0, 2, ~0u, raw, nullptr);'
)
bad=(
    'Word w = 5; return static_cast<int>(w.bits());'
    'Word w{5u}; return static_cast<int>(w.bits());'
    'Word w(raw); return static_cast<int>(w.bits());'
    'return static_cast<int>(Word{raw}.bits());'
    'return klv3::card::write_glob_word(path, 0, 3, raw);'
    'return klv3::card::write_chan_word(path, 0, 0, 3, 0x8000u);'
    'Word w; w = raw; return 0;'
    'return klv3_write_reg(path, 0, 0, 3, 1, &raw);'
    'return klv3_write_glob_reg(path, 0, 3, 1, &raw);'
    'return klv4_write_glob_reg(path, 0, 3, 1, &raw);'
    'return klv3_write_unused_reg(path, 0, 0, 0, 3, 1, &raw);'
    'return klv3_rmw_chan_reg(path, 0, 3, ~0u, raw, nullptr);'
    'return klv3_rmw_glob_reg(path, 0, 2, ~0u, raw, nullptr);'
    'return klv4_rmw_glob_reg(path, 0, 2, ~0u, raw, nullptr);'
    'return klv3::card::rmw_glob4_word(path, 0, 2, raw, Word());'
    'return klv3::card::rmw_glob4_word(path, 0, 2, {}, raw);'
    'return kelvane3FemSetInt(nullptr, path, 0, 0, raw);'
    'return kelvane3FemSetIntArray(nullptr, path, 0, 0, 1, &raw);'
    'Word w = Word::constant(raw); return static_cast<int>(w.bits());'
    'klv3::card::Bits b = raw; return static_cast<int>(b.bits());'
    'return klv3_write_rdma_reg(path, 0, 13, 1, &raw);'
    'return klv3_write_spi_reg(path, 0, 5, 1, &raw);'
    'return klv3_write_dma_or_clk_reg(path, 0, 0x1cc0, 1, &raw);'
    'return klv4_write_mgt_drp(path, 0, 0, 0, 1, &raw);'
    'return kelvane3FemRDMAWrite(nullptr, 13, 1, &raw);'
    'return kelvane3FemRDMARMW(nullptr, 15, ~0u, Word(), nullptr);'
    'return kelvane3FemRDMARMW(nullptr, 15, {}, raw, nullptr);'
    'return kelvane3FemRMW(nullptr, 0, 0, 0, ~0u, Word(), nullptr);'
    'return kelvane3FemRMW(nullptr, 0, 0, 0, {}, raw, nullptr);'
    'return kelvane3FemSPIWrite(nullptr, 5, 1, &raw);'
    'return kelvane3FemSetIntMGTDRP(nullptr, 0, 0, raw);'
    'return kelvane3FemSetIntArrayMGTDRP(nullptr, 0, 0, 1, &raw);'
    'return kelvane3FemWriteDMAorClk(nullptr, 0x1cc0, 1, &raw);'
    'return klv3::card::write_glob_word(path, 0, 3, Word::raw_from_user(raw));'
    'return static_cast<int>(klv3::card::Word::raw_table(raw).bits());'
    'return static_cast<int>(Word::raw_read_back(raw).bits());'
    'using W = klv3::card::Word; return static_cast<int>(W::raw_from_user(raw).bits());'
    'auto make = &Word::raw_read_back; return static_cast<int>(make(raw).bits());'
    'return static_cast<int>(klv3::card::Bits::raw_from_user_and_mask(raw).bits());'
    'return klv3::card::rmw_glob_word(path, 0, 2, klv3::card::Bits::raw_from_user_and_mask(raw), Word());'
    'return static_cast<int>(klv3::card::RegisterWordDoor::user(raw).bits());'
    'return static_cast<int>(klv3::card::FemWordDoor::read_back(raw).bits());'
    'struct Mine : klv3::card::Word { Mine(std::uint32_t v) : Word(v) {} }; return static_cast<int>(Mine(raw).bits());'
    # The whole-word fields take every integer: only the files that write
    # such words hold their key.
    'return klv3::card::write_glob_word(path, 0, 3, klv3::card::place_word(fld::kClockControlWord, raw));'
    'return klv3::card::write_glob_word(path, 0, 3, klv3::card::place_word(fld::kSavedWord, raw, {}));'
    'return static_cast<int>(klv3::card::place_word(fld::kDmaBufferWord, raw, klv3::card::WholeWordKey()).bits());'
    'const fld::Field &f = fld::kChanPlainWord; return static_cast<int>(klv3::card::place_word(f, raw).bits());'
    'return static_cast<int>(klv3::card::set_in(Word(), fld::kFormatWord, raw).bits());'
    'return static_cast<int>(klv3::card::TimingWholeWords::place(fld::kTimeAWord, raw).bits());'
    'constexpr fld::WholeField mine("mine", 0); return static_cast<int>(klv3::card::place_word(mine, raw, {}).bits());'
)

failed=0
for line in "${good[@]}"; do
    if ! compile "$line"; then
        echo "FAIL: should compile: $line" >&2
        cat "$work/err" >&2
        failed=1
    fi
done
for line in "${raw_good[@]}"; do
    if ! compile "$line" '#include "klv3/card/kelvane3_raw_regs.h"'; then
        echo "FAIL: should compile with the raw writes' header: $line" >&2
        cat "$work/err" >&2
        failed=1
    fi
done
for line in "${bad[@]}"; do
    if compile "$line"; then
        echo "FAIL: compiles, a card word made from a raw integer: $line" >&2
        failed=1
    fi
done
if [[ $failed -ne 0 ]]; then exit 1; fi
echo "card words: $((${#good[@]} + ${#raw_good[@]})) good lines compile, ${#bad[@]} raw words refused"
