// ADC board gain, offset, terminations, over-temperature override,
// revision and power supply word.

#include "klv3/card/kelvane3_adc_board.h"

#include "klv3/card/kelvane3_card_bus.h"
#include "klv3/card/kelvane3_timing.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_fields.h"

#include <string>
#include <vector>

using klv3::path_in_range;
using klv3::path_ok;
using klv3::set_error;

namespace {

// Channel SPI registers of the ADC board.
constexpr int kOffsetReg = 0;
// Both gain stages of a channel share this one register, so a gain call writes them together as a
// single word.
constexpr int kGainReg = 1;
constexpr int kBoardReg = 2; // channel 0: power supply control; channel 1: revision

// Kelvane3 Mini ADC control (global): terminations and over-temperature.
constexpr int kMiniAdcCont = 0x100003;
// The two input bits sit at 28..29 and the two output bits at 12..13 of the control word; get_term
// reads them back with the same shifts.
constexpr int kMiniInShift = 28;
constexpr int kMiniOutShift = 12;
// Kelvane4: mid-plane SPI parallel expander chip 2, register 11.
constexpr int kTermChip = 2;
constexpr int kTermReg = 11;
// Inputs take bits 4..7 and outputs bits 0..3 of the same expander register, so setting one side
// has to keep the other side's four bits.
constexpr int kK4InShift = 4;
constexpr int kK4OutShift = 0;

// Callers run this before they index Klv3Sys or ask for the generation, and answer a refusal with
// -2.
bool valid(const char *name, int path) {
    if (path_ok(path)) return true;
    set_error("%s: invalid path %d", name, path);
    return false;
}

int generation(int path) {
    return klv3_get_generation(path, 0);
}

// The channel range of a gain or offset call: false after the refusal.
bool channel_range(const char *name, int path, int first, int &count) {
    const int n = Klv3Sys[path].num_chan;
    // first lies in 0..n-1 before n - first is formed, so neither wraps.
    const bool first_ok = first >= 0 && first < n;
    // A negative count becomes the rest of the channels: with 384 channels, first 100 and count -1
    // give 284. The caller's count is changed in place, and its buffers must be sized from the new
    // value.
    if (first_ok && count < 0) count = n - first;
    // With 384 channels, first 380 leaves room for 4, so a count of 10 is refused. A count of 0
    // passes as an empty range. A path without channels refuses any first.
    if (!first_ok || count > n - first) {
        set_error("%s: illegal channel range %d for %d, 0...%d", name, first, count, n - 1);
        return false;
    }
    return true;
}

// Gives each channel of the range the same register word by handing over a vector of count copies.
// The count must have been through channel_range, because a negative one would turn into a huge
// size here.
int write_words(const char *name, int path, int first, int count, int reg, std::uint16_t word) {
    const std::vector<std::uint16_t> words(static_cast<std::size_t>(count), word);
    const int rc = klv3_write_chan_spi_reg(path, first, reg, count, words.data());
    if (rc != 0) {
        // The inner text is copied out before set_error stores the new message that quotes it.
        const std::string inner = klv3::error_text();
        set_error("%s:klv3_write_chan_spi_reg: returns %d: %s", name, rc, inner.c_str());
    }
    return rc;
}

// One termination set or get.
struct Term {
    // The names go into the error texts, so the shared routines report under the public function
    // that was called.
    const char *set_name, *get_name;
    int mini_shift, k4_shift;
};
constexpr Term kIn{"klv3_set_trig_in_term", "klv3_get_trig_in_term", kMiniInShift, kK4InShift};
constexpr Term kOut{"klv3_set_trig_out_term", "klv3_get_trig_out_term", kMiniOutShift, kK4OutShift};

bool midplane_sync(int path) {
    int mode = 0;
    klv3_get_sync_mode(path, &mode, nullptr, nullptr);
    return mode == KLV3_SYNC_MIDPLANE;
}

// Reads the expander register, replaces the four bits at k4_shift and writes the word back, so the
// other direction's terminations survive. The card must be a real one: the read refuses a negative
// card, though the write would accept it.
int set_k4_term(const Term &t, int path, int card, int flags) {
    int value = 0;
    int rc = klv4_read_spi_par_exp(path, card, kTermChip, kTermReg, &value);
    if (rc != 0) {
        const std::string inner = klv3::error_text();
        set_error("%s: error reading from parallel expander card %d: %s", t.set_name, card,
                  inner.c_str());
        return rc;
    }
    std::uint32_t word = static_cast<std::uint32_t>(value);
    // The flags are checked against the field before the write, so a value that does not fit
    // leaves the hardware as it was.
    if (!klv3::fields::pack(
            t.set_name, word,
            {{klv3::fields::shifted(klv3::fields::kK4TermMask, t.k4_shift), flags}}))
        return -1;
    value = static_cast<int>(word);
    rc = klv4_write_spi_par_exp(path, card, kTermChip, kTermReg, value);
    if (rc != 0) {
        const std::string inner = klv3::error_text();
        set_error("%s: error writing to parallel expander card %d: %s", t.set_name, card,
                  inner.c_str());
    }
    return rc;
}

// Returns -2 for a bad path, -1 for a generation or flags it refuses, otherwise the code of the
// register access.
int set_term(const Term &t, int path, int card, int flags) {
    if (!valid(t.set_name, path)) return -2;
    const int gen = generation(path);
    if (gen == KelvaneGen3) {
        set_error("%s: Not Supported on KELVANE3", t.set_name);
        return -1;
    }
    if (gen == KelvaneGen3Mini) {
        // Two inputs (or outputs): the mask's two bits go to the control
        // word at the terminations' place.
        const klv3::fields::Field f =
            klv3::fields::shifted(klv3::fields::kMiniTermMask, t.mini_shift);
        klv3::card::Word bits;
        if (!klv3::fields::pack(t.set_name, bits, {{f, flags}})) return -1;
        // The field goes along with the bits because this register also holds the other
        // direction's terminations and the over-temperature override, which have to stay as they
        // are.
        return klv3::card::rmw_glob4_word(path, card, kMiniAdcCont, f, bits);
    }
    if (gen == KelvaneGen4) {
        // A negative card is resolved to real cards here, since set_k4_term has to read a card's
        // own register before changing it.
        if (card >= 0) return set_k4_term(t, path, card, flags);
        if (midplane_sync(path)) return set_k4_term(t, path, 0, flags);
        // Cards are set in order and the first failure ends the loop: the cards before it keep the
        // new setting, the later ones the old.
        for (int k = 0; k < Klv3Sys[path].num_cards; ++k)
            if (const int rc = set_k4_term(t, path, k, flags); rc != 0) return rc;
        return 0;
    }
    set_error("%s: Unknown generation code=%d", t.set_name, gen);
    return -1;
}

// Writes *flags only after a successful read. A null flags is accepted, and the call then only
// shows whether the register can be read.
int get_term(const Term &t, int path, int card, int *flags) {
    if (!valid(t.get_name, path)) return -2;
    const int gen = generation(path);
    if (gen == KelvaneGen3) {
        set_error("%s: Not Supported on KELVANE3", t.get_name);
        return -1;
    }
    if (gen == KelvaneGen3Mini) {
        std::uint32_t word = 0;
        const int rc = klv4_read_glob_reg(path, card, kMiniAdcCont, 1, &word);
        if (rc != 0) {
            const std::string inner = klv3::error_text();
            set_error("%s: Error reading ADC cont: %s: %d", t.get_name, inner.c_str(), rc);
            return rc;
        }
        // A control word of 0x20001000 gives 2 for the inputs (shift 28) and 1 for the outputs
        // (shift 12).
        if (flags) *flags = static_cast<int>((word >> t.mini_shift) & 3u);
        return 0;
    }
    if (gen == KelvaneGen4) {
        // Card -1 is refused here too, although set_term takes it to mean card 0 in this mode.
        // Without mid-plane synchronisation a negative card is turned down by
        // klv4_read_spi_par_exp instead.
        if (card != 0 && midplane_sync(path)) {
            set_error("%s: Kelvane4 with radial backplane controls termination through card 0 "
                      "only, not %d",
                      t.get_name, card);
            return -1;
        }
        int value = 0;
        const int rc = klv4_read_spi_par_exp(path, card, kTermChip, kTermReg, &value);
        if (rc != 0) {
            const std::string inner = klv3::error_text();
            set_error("%s: error reading from parallel expander card %d: %s", t.get_name, card,
                      inner.c_str());
            return rc;
        }
        // A register value of 0x35 gives 3 for the inputs and 5 for the outputs.
        if (flags) *flags = (value >> t.k4_shift) & 0xF;
        return 0;
    }
    set_error("%s: Unknown generation code=%d", t.get_name, gen);
    return -1;
}

// Register 2 of channel `chan` of a Kelvane4 card.
int read_board_word(const char *name, int path, int card, int chan, int *value) {
    // The refusals differ by code: -2 path, -1 generation, -6 card, -4 sub path. Any other code
    // comes from the register read.
    if (!valid(name, path)) return -2;
    if (generation(path) != KelvaneGen4) {
        set_error("%s: Not supported on KELVANE3 or KELVANE3Mini", name);
        return -1;
    }
    const KLV3Path &p = Klv3Sys[path];
    if (card < 0 || card >= p.num_cards) {
        set_error("%s: Illegal card %d , expected 0...%d", name, card, p.num_cards - 1);
        return -6;
    }
    int leaf = path;
    // The channel counts from the start of one card, while a type 1 path numbers its channels
    // across its cards. Reading through the card's own sub path makes channel 0 or 1 that of the
    // chosen card.
    if (p.type == 1) {
        leaf = p.sub_path[card];
        if (!path_in_range(leaf)) {
            set_error("%s: resolved illegal sub path (path=%d)", name, leaf);
            return -4;
        }
    }
    std::uint16_t word = 0;
    const int rc = klv3_read_chan_spi_reg(leaf, chan, kBoardReg, 1, &word);
    if (rc != 0) {
        const std::string inner = klv3::error_text();
        set_error("%s:klv3_read_chan_spi_reg: returns %d: %s", name, rc, inner.c_str());
        return rc;
    }
    if (value) *value = word;
    return 0;
}

} // namespace

// Gains 2 and 5 give 7 - 2 = 5 in both stage-1 fields; of stage 2, bits 1 and 4 are set, so only
// the B1 pair is closed. The hardware is not touched.
int klv3_calc_gain_switches(int stage1, int stage2) {
    namespace fld = klv3::fields;
    if (!fld::check("klv3_calc_gain_switches",
                    {{fld::kGainStage1, stage1}, {fld::kGainStage2, stage2}}))
        return -1;
    // Each switch pair is closed for a clear bit of stage 2; stage 1 is
    // held as 7 - s1 in both of its fields.
    auto pair = [stage2](const fld::Field(&f)[2], int bit) {
        const int closed = stage2 & bit ? 0 : 1;
        return fld::place(f[0], closed) | fld::place(f[1], closed);
    };
    return static_cast<int>(
        pair(fld::kGainSwitchB0, 1) | pair(fld::kGainSwitchB2, 4) | pair(fld::kGainSwitchB1, 2) |
        fld::place(fld::kGainStage1Low, 7 - stage1) | fld::place(fld::kGainStage1High, 7 - stage1));
}

// Inverts klv3_calc_gain_switches from one copy of each doubled field. 0x1410 has 5 in bits
// 10..12, so stage 1 is 7 - 5 = 2; bit 4 is set while bits 2 and 3 are clear, so stage 2 is 1 + 0
// + 4 = 5. Either pointer may be null.
void klv3_unpack_gain_switches(std::uint16_t word, int *stage1, int *stage2) {
    if (stage1) *stage1 = 7 - ((word >> 10) & 7);
    if (stage2)
        *stage2 = ((word >> 2) & 1 ? 0 : 1) + 2 * ((word >> 4) & 1 ? 0 : 1) +
                  4 * ((word >> 3) & 1 ? 0 : 1);
}

int klv3_set_gain(int path, int first, int count, int stage1, int stage2) {
    static constexpr const char *name = "klv3_set_gain";
    if (!valid(name, path)) return -2;
    if (generation(path) == KelvaneGen3) {
        set_error("%s: Not supported on KELVANE 3", name);
        return -1;
    }
    if (!channel_range(name, path, first, count)) return -6;
    // The gains are checked before the word is formed: the -1 of klv3_calc_gain_switches would
    // otherwise be cast to 0xFFFF and written as if it were a switch word.
    if (!klv3::fields::check(
            name, {{klv3::fields::kGainStage1, stage1}, {klv3::fields::kGainStage2, stage2}}))
        return -1;
    return write_words(name, path, first, count, kGainReg,
                       static_cast<std::uint16_t>(klv3_calc_gain_switches(stage1, stage2)));
}

// Fills one entry per channel, starting at index 0 for channel first. With a negative count the
// arrays must hold all channels from first to the last one. Either array may be null, and both
// stay untouched when the read fails.
int klv3_get_gain(int path, int first, int count, int *stage1, int *stage2) {
    static constexpr const char *name = "klv3_get_gain";
    if (!valid(name, path)) return -2;
    if (generation(path) == KelvaneGen3) {
        set_error("%s: Not supported on KELVANE 3", name);
        return -1;
    }
    if (!channel_range(name, path, first, count)) return -6;
    std::vector<std::uint16_t> words(static_cast<std::size_t>(count));
    const int rc = klv3_read_chan_spi_reg(path, first, kGainReg, count, words.data());
    if (rc != 0) {
        const std::string inner = klv3::error_text();
        set_error("%s:klv3_read_chan_spi_reg: returns %d: %s", name, rc, inner.c_str());
        return rc;
    }
    for (int i = 0; i < count; ++i)
        klv3_unpack_gain_switches(words[static_cast<std::size_t>(i)], stage1 ? stage1 + i : nullptr,
                                  stage2 ? stage2 + i : nullptr);
    return 0;
}

int klv3_set_offset(int path, int first, int count, int offset) {
    static constexpr const char *name = "klv3_set_offset";
    if (!valid(name, path)) return -2;
    if (generation(path) == KelvaneGen3) {
        set_error("%s: Not supported on KELVANE 3", name);
        return -1;
    }
    if (!channel_range(name, path, first, count)) return -6;
    // The range check comes before the cast to 16 bits, which would otherwise cut an oversized
    // offset down to some other value.
    if (!klv3::fields::check(name, {{klv3::fields::kAdcOffsetDac, offset}})) return -1;
    return write_words(
        name, path, first, count, kOffsetReg,
        static_cast<std::uint16_t>(klv3::fields::place(klv3::fields::kAdcOffsetDac, offset)));
}

int klv3_set_ignore_over_temp(int path, int card, int value) {
    static constexpr const char *name = "klv3_set_ignore_over_temp";
    if (!valid(name, path)) return -2;
    if (generation(path) != KelvaneGen3Mini) {
        set_error("%s: Supported only on KELVANE3-Mini", name);
        return -1;
    }
    namespace fld = klv3::fields;
    // Any nonzero value sets the bit and zero clears it; the terminations in the same register are
    // outside the field that is passed.
    return klv3::card::rmw_glob4_word(path, card, kMiniAdcCont, fld::kMiniIgnoreOverTemp,
                                      value ? klv3::card::place_word(fld::kMiniIgnoreOverTemp, 1)
                                            : klv3::card::Word());
}

int klv3_set_trig_in_term(int path, int card, int flags) {
    return set_term(kIn, path, card, flags);
}

int klv3_set_trig_out_term(int path, int card, int flags) {
    return set_term(kOut, path, card, flags);
}

int klv3_get_trig_in_term(int path, int card, int *flags) {
    return get_term(kIn, path, card, flags);
}

int klv3_get_trig_out_term(int path, int card, int *flags) {
    return get_term(kOut, path, card, flags);
}

int klv3_read_adc_revision(int path, int card, int *revision) {
    return read_board_word("klv3_read_adc_revision", path, card, 1, revision);
}

int klv3_read_psu_cont(int path, int card, int *value) {
    return read_board_word("klv3_read_psu_cont", path, card, 0, value);
}
