// Hardware information rows of `kelvane3 dma`: temperatures and voltages,
// the FEM configuration record, the firmware's features, the board-to-board
// links, the ADC clock MMCM and frequencies, and the UDP receive buffers.

#include "calib/common/calib_common.h"
#include "klv3/card/kelvane3_card_bus.h"
#include "klv3/card/kelvane3_clocks.h"
#include "klv3/card/kelvane3_i2c.h"
#include "klv3/card/kelvane3_lut.h"
#include "klv3/readout/kelvane3_udp.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "koserver/klv3cmd/common/keywords.h"
#include "koserver/klv3cmd/dma/board_cmds.h"
#include "lang/arg_check.h"
#include "lang/parse_tree.h"
#include "session_api/session_api.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using ko::klv3cmd::Choice;
using ko::klv3cmd::choose;
using ko::lang::pt_qual_bit;
using ko::lang::pt_qual_index;

// Starting value for the search for the highest temperature. It lies far below zero so that
// readings of -5 and -3 give -3; a start at 0 would hide them.
constexpr double kNoTemperature = -200.0;

// The bits are looked up by name in the row's own argument string at compile time, so reordering
// the keywords there needs no change here, while renaming one does.
constexpr int FEM_FORCE = pt_qual_bit(kKlv3SetFemConfigArgs, "force");
constexpr int FEM_T_CRIT = pt_qual_bit(kKlv3SetFemConfigArgs, "t_crit");
// The bit tells whether t_crit was given; this index finds its entry in Qualifier, where the
// number typed after the keyword is kept.
constexpr int kFemTCritQual = pt_qual_index(kKlv3SetFemConfigArgs, "t_crit");

constexpr const char *kLB = kKlv3SetB2bLoopbackArgs;
// The position in the array is the link number, which kelvane3_set_b2b_loopback also uses to place
// the link's four bits in the control word. The order must stay l0 to l5.
constexpr std::array<int, 6> kLinkBits = {pt_qual_bit(kLB, "l0"), pt_qual_bit(kLB, "l1"),
                                          pt_qual_bit(kLB, "l2"), pt_qual_bit(kLB, "l3"),
                                          pt_qual_bit(kLB, "l4"), pt_qual_bit(kLB, "l5")};
// Codes for the lower three bits of a link's nibble. They have to stay below 8, because bit 3 of
// the nibble carries the over-ride flag.
constexpr Choice kLoopbackModes[] = {
    {pt_qual_bit(kLB, "near-pcs"), 1},
    {pt_qual_bit(kLB, "near-pma"), 2},
    {pt_qual_bit(kLB, "far-pma"), 4},
    {pt_qual_bit(kLB, "far-pcs"), 6},
};
constexpr int LB_OVER_RIDE = pt_qual_bit(kLB, "over-ride");

constexpr int XTK_ENABLE = pt_qual_bit(kKlv3InitXtkMapArgs, "enable");
constexpr int MMCM_RELOAD = pt_qual_bit(kKlv3ResetAdcMmcmArgs, "reload");
constexpr int FREQ_ALL = pt_qual_bit(kKlv3MeasureFreqArgs, "all");

// The cards a "card (-1 for all)" argument names: [first, last], or false
// after the row's messages (the code in *rc).
struct CardRange {
    // The defaults form an empty range, so a loop from first to last does nothing until
    // temperature_cards has filled it in.
    int first = 0, last = -1;
};

// The range of the temperature rows: a num_cards failure returns its value,
// a card out of range -1.
bool temperature_cards(int cn, int path, int card, CardRange &r, double &rc) {
    const int n = klv3_get_num_cards(path);
    if (n < 1) {
        sv_printf(cn, "! ERROR: klv3_get_num_cards returns error : %s\n", klv3_get_error_message());
        rc = n;
        return false;
    }
    // Only the upper end is checked, because a negative card selects all cards. With 4 cards, card
    // 4 is refused, card 2 gives the range 2..2 and card -1 gives 0..3.
    if (card >= n) {
        sv_printf(cn, "! ERROR: card %d is out of range 0..%d\n", card, n - 1);
        rc = -1.0;
        return false;
    }
    r.first = card < 0 ? 0 : card;
    r.last = card < 0 ? n - 1 : card;
    return true;
}

// The FEM configuration record: the first 32 bytes of the store.
constexpr int kFemRecordBytes = 32;
// Byte offsets into the record. They must agree with the layout that print_fem_record shows: MAC
// address in bytes 2 to 7, IP address in 8 to 11, temperature set points in 20 and 21.
constexpr int kFemMacLast = 7;
constexpr int kFemIpLast = 11;
constexpr int kFemTHigh = 20;
constexpr int kFemTCrit = 21;
// The IP address ends in the card number plus 2, so this limit keeps its last byte at 64 or below.
constexpr int kMaxCardNumber = 62;

// Reads bytes 0 to 21 of b, so the caller must supply at least 22; both callers pass the full
// 32-byte record.
void print_fem_record(int cn, const std::uint8_t *b) {
    // The header is stored low byte first: bytes 34 12 print as 1234.
    sv_printf(cn, "# Header   = %04X\n", b[0] | b[1] << 8);
    sv_printf(cn, "# MAC Addr = %02X:%02X:%02X:%02X:%02X:%02X\n", b[2], b[3], b[4], b[5], b[6],
              b[7]);
    sv_printf(cn, "# IP  Addr = %d.%d.%d.%d\n", b[8], b[9], b[10], b[11]);
    sv_printf(cn, "# Net Mask = %d.%d.%d.%d\n", b[12], b[13], b[14], b[15]);
    sv_printf(cn, "# Gateway  = %d.%d.%d.%d\n", b[16], b[17], b[18], b[19]);
    sv_printf(cn, "# LM82 Temperature high set point (unused)       = %d\n", b[kFemTHigh]);
    sv_printf(cn, "# LM82 Temperature crytical set point (shutdown) = %d\n", b[kFemTCrit]);
}

// The number of cards for the rows that print their own text on failure.
int cards_or_message(int cn, int path, const char *fmt) {
    const int n = klv3_get_num_cards(path);
    if (n < 0) sv_printf(cn, fmt, klv3_get_error_message());
    return n;
}

} // namespace

// Prints four readings for each card in the range and returns the highest over all of them. The
// first card that cannot be read ends the command, and its error code is returned in place of a
// temperature.
double kelvane3_read_adc_temp(int, int cn, int path, int card) {
    CardRange r;
    double rc = 0;
    if (!temperature_cards(cn, path, card, r, rc)) return rc;
    double highest = kNoTemperature;
    for (int c = r.first; c <= r.last; ++c) {
        sv_printf(cn, "# Card=%d", c);
        float t[4] = {};
        const int err = klv3_i2c_read_adc_temp(path, c, t);
        if (err != 0) {
            // The card's line ends before the error.
            sv_printf(cn, "\n! ERROR reading temperatures: %s\n", klv3_get_error_message());
            return err;
        }
        for (float v : t) {
            sv_printf(cn, "\t%g", static_cast<double>(v));
            highest = std::max(highest, static_cast<double>(v));
        }
        sv_printf(cn, "\n");
    }
    return highest;
}

// Works like the ADC board command, but for three sensors that belong to the path, so there is no
// card range to resolve.
double kelvane3_read_mid_plane_temp(int, int cn, int path) {
    float t[3] = {};
    const int err = klv3_i2c_read_mid_plane_temp(path, t);
    if (err != 0) {
        sv_printf(cn, "! ERROR reading temperatures: %s\n", klv3_get_error_message());
        return err;
    }
    double highest = kNoTemperature;
    sv_printf(cn, "# Mid-plane Temperatures :");
    for (float v : t) {
        sv_printf(cn, "\t%g", static_cast<double>(v));
        highest = std::max(highest, static_cast<double>(v));
    }
    sv_printf(cn, "\n");
    return highest;
}

double kelvane3_read_fpga_temp(int, int cn, int path, int card) {
    CardRange r;
    double rc = 0;
    if (!temperature_cards(cn, path, card, r, rc)) return rc;
    // The generation of card 0 decides the heading and the number of columns for the whole path,
    // so the later cards are printed in the same layout.
    const int gen = klv3_get_generation(path, 0);
    if (gen == KelvaneGen3)
        sv_printf(cn, "#\t FEM Temp\tFPGA Temp\n");
    else if (gen == KelvaneGen3Mini)
        sv_printf(cn, "#\t\tZyTemp\tZyTemp\tVCCInt\tVCCAux\tVCCBRAM\tVCCPInt\tVCCPAux\tVCCODDR\n");
    else
        sv_printf(cn, "#\t\tZyTemp\tV7Temp\tVCCInt\tVCCAux\tVCCBRAM\tVCCPInt\tVCCPAux\tVCCODDR\t"
                      "V7VInt\tV7VAux\tV7VBRAM\n");
    // The Virtex-7 words 8-10 follow wherever the header names them.
    const int words = gen == KelvaneGen3 ? 2 : gen == KelvaneGen3Mini ? 8 : 11;
    double highest = kNoTemperature;
    for (int c = r.first; c <= r.last; ++c) {
        sv_printf(cn, "# Card=%d", c);
        std::uint32_t w[11] = {};
        // All 11 words are requested whatever the generation; the value of words then limits how
        // many are printed, so that the columns match the heading.
        const int err = klv3_read_xadc(path, c, 0, 11, w);
        if (err != 0) {
            sv_printf(cn, "\n! ERROR reading temperatures: %s\n", klv3_get_error_message());
            return err;
        }
        for (int i = 0; i < words; ++i) {
            // Thousandths of a degree or a volt; a temperature below zero
            // comes as a negative word.
            const double v = static_cast<std::int32_t>(w[i]) / 1000.0;
            // The first two words are temperatures and the only ones that enter the maximum; the
            // rest are voltages. A word holding -1250 in slot 0 prints as -1.25, while 1005 in
            // slot 2 prints as 1.005 and leaves the maximum alone.
            if (i < 2) {
                const float t = static_cast<float>(v);
                sv_printf(cn, "\t%g", static_cast<double>(t));
                highest = std::max(highest, static_cast<double>(t));
            } else {
                sv_printf(cn, "\t%1.3f", v);
            }
        }
        sv_printf(cn, "\n");
    }
    return highest;
}

// The card number is passed on unchecked, and the library call does the printing. A negative
// result alone counts as an error; any other value is returned without a message.
int kelvane3_print_lm82_regs(int, int cn, int path, int card) {
    const int rc = klv3_i2c_print_lm82_regs(path, card);
    if (rc < 0) sv_printf(cn, "! ERROR reading LM82 registers: %s\n", klv3_get_error_message());
    return rc;
}

// Any nonzero result is reported here, unlike the LM82 command above, where only negative values
// are errors.
int kelvane3_set_adc_temp(int, int cn, int path, int card, int threshold) {
    const int rc = klv3_i2c_set_adc_temp_limit(path, card, threshold);
    if (rc != 0) sv_printf(cn, "! ERROR writing temperature: %s\n", klv3_get_error_message());
    return rc;
}

int kelvane3_read_fem_config(int, int cn, int path, int card) {
    std::uint8_t b[kFemRecordBytes] = {};
    const int rc = klv3_read_fem_config(path, card, 0, kFemRecordBytes, b);
    if (rc != 0) {
        sv_printf(cn, "! ERROR reading FEM Config: %s\n", klv3_get_error_message());
        return rc;
    }
    print_fem_record(cn, b);
    return 0;
}

// Changes the record by reading all 32 bytes, replacing two or three of them and writing the whole
// block back. The read must come first, since otherwise the header, network mask and gateway would
// be overwritten with zeros.
int kelvane3_set_fem_config(int quals, int cn, int path, int card, int new_card) {
    // The arguments first: a refused value reads and writes nothing.
    if (new_card < 0 || new_card > kMaxCardNumber) {
        sv_printf(cn, "! ERROR: Expected new card to be in range 0 to %d, not %d\n", kMaxCardNumber,
                  new_card);
        return -1;
    }
    const bool t_crit = (quals & FEM_T_CRIT) != 0;
    // The Qualifier entry is read only when the t_crit bit is set; without the keyword, t stays 0
    // and is not used again.
    const int t = t_crit ? Qualifier[kFemTCritQual].IntArg : 0;
    // This limit holds even with force, because the value has to fit in one signed byte of the
    // record.
    if (t_crit && (t < -127 || t > 127)) {
        sv_printf(cn,
                  "! ERROR: T_crit must be in range -127 to 127 and usually about 75 C, "
                  "not %d\n",
                  t);
        return -1;
    }
    // The narrower range can be overridden: 110 is refused here without force, but with force it
    // passes and gives the warning further down.
    if (t_crit && (t < 40 || t > 100) && !(quals & FEM_FORCE)) {
        sv_printf(cn,
                  "! ERROR: T_crit should be in range 40 to 100 and usually about 75 C "
                  "not %d. Use 'force' to override\n",
                  t);
        return -1;
    }
    std::uint8_t b[kFemRecordBytes] = {};
    int rc = klv3_read_fem_config(path, card, 0, kFemRecordBytes, b);
    if (rc != 0) {
        sv_printf(cn, "! ERROR reading FEM Config: %s\n", klv3_get_error_message());
        return rc;
    }
    // The card number sets the last byte of both addresses, with the IP address two higher: card 5
    // gives a MAC address ending in 05 and an IP address ending in 7.
    b[kFemMacLast] = static_cast<std::uint8_t>(new_card);
    b[kFemIpLast] = static_cast<std::uint8_t>(new_card + 2);
    if (t_crit) {
        if (t < 40 || t > 100)
            sv_printf(cn,
                      "# WARNING: T_crit should be in range 40 to 100 and usually about 75 C "
                      "not %d.\n",
                      t);
        // Stored as one byte, so a negative value takes its two's complement form: -10 becomes
        // 246. Without t_crit the byte keeps the value read from the card.
        b[kFemTCrit] = static_cast<std::uint8_t>(t);
    }
    // Printed before the write, so the listing shows the record about to be stored and appears
    // even when the write then fails.
    print_fem_record(cn, b);
    rc = klv3_write_fem_config(path, card, 0, kFemRecordBytes, b);
    if (rc != 0) {
        sv_printf(cn, "! ERROR writing FEM Config: %s\n", klv3_get_error_message());
        return rc;
    }
    return 0;
}

// Fetches the feature record once, then turns its 4-bit codes into text through lookup tables.
// Some codes are split into bit groups with a table for each group, so a shift or mask must match
// the size of the table it indexes.
int kelvane3_get_features(int, int cn, int path, int card) {
    Kelvane3_features f{};
    const int rc = klv3_get_features(path, card, &f);
    if (rc != 0) {
        sv_printf(cn, "! ERROR: Cannot read features: %s\n", klv3_get_error_message());
        return rc;
    }
    // The mask keeps each code within 0 to 15 even where char is signed and the conversion gives a
    // negative number. That bounds the table indexes below; a table indexed by the whole code
    // needs 16 entries.
    auto v = [](char field) { return static_cast<int>(field) & 0xf; };
    // The low two bits and the high two bits select separate texts: code 6 takes entry 2 of the
    // first table and entry 1 of the second.
    int x = v(f.test_data_source);
    sv_printf(cn, "# Test data Source = %d => %s and %s \n", x,
              klv3_feature_test_data_source_a[x & 3], klv3_feature_test_data_source_b[x >> 2]);
    x = v(f.real_data_source);
    sv_printf(cn, "# Real data Source = %d => %s\n", x, klv3_feature_real_data_source[x]);
    // One code feeds two output lines: its top bit selects the detector type and its lower three
    // bits the multiplexer text. Code 13 gives entries 1 and 5.
    x = v(f.data_mux);
    sv_printf(cn, "# Detector Type    = %d => %s\n", x, klv3_feature_data_mux3[x >> 3]);
    sv_printf(cn, "# Data Mux         = %d => %s\n", x, klv3_feature_data_mux20_pr[x & 7]);
    x = v(f.inl_corr);
    sv_printf(cn, "# INL Correction   = %d => %s and %s\n", x, klv3_feature_inl_corr_a[x & 3],
              klv3_feature_inl_corr_b[x >> 2]);
    x = v(f.reset_detector);
    sv_printf(cn, "# Reset Detector   = %d => %s\n", x, klv3_feature_reset_detector[x]);
    x = v(f.reset_corr);
    sv_printf(cn, "# Reset Correction = %d => %s\n", x, klv3_feature_reset_corr[x]);
    x = v(f.glitch_detect);
    sv_printf(cn, "# Glitch Detector  = %d => %s %s\n", x, klv3_feature_glitch_detect02[x & 7],
              klv3_feature_glitch_detect3[x >> 3]);
    x = v(f.glitch_pad);
    sv_printf(cn, "# Glitch Pad       = %d => %s\n", x, klv3_feature_glitch_pad[x]);
    x = v(f.trigger_b);
    sv_printf(cn, "# Trigger B        = %d => %s, %s\n", x, klv3_feature_trigger_b_l[x & 3],
              klv3_feature_trigger_b_m[x >> 2]);
    x = v(f.trigger_c);
    sv_printf(cn, "# Trigger C        = %d => %s\n", x, klv3_feature_trigger_c[x]);
    // Four independent flags, one table of two texts for each. Code 5 selects entry 1 for bits 0
    // and 2 and entry 0 for bits 1 and 3.
    x = v(f.trigger_extra);
    sv_printf(cn, "# Trigger Extra    = %d => %s, %s, %s, %s\n", x,
              klv3_feature_trigger_extra0[x & 1], klv3_feature_trigger_extra1[x >> 1 & 1],
              klv3_feature_trigger_extra2[x >> 2 & 1], klv3_feature_trigger_extra3[x >> 3 & 1]);
    x = v(f.calibrator);
    sv_printf(cn, "# Calibrator       = %d => %s\n", x, klv3_feature_calibrator[x]);
    // Bit 0 and bits 2 to 3 have texts; bit 1 shows only in the printed number.
    x = v(f.neighbour_events);
    sv_printf(cn, "# Neighbour Events = %d => %s, %s\n", x, klv3_feature_neighbour_events0[x & 1],
              klv3_feature_neighbour_events32[x >> 2]);
    x = v(f.servo_base);
    sv_printf(cn, "# Servo Base       = %d => %s\n", x, klv3_feature_servo_base[x]);
    // Only bits 1 and 3 are put into words here; bits 0 and 2 show only in the printed number.
    x = v(f.run_ave);
    sv_printf(cn, "# Run Ave          = %d => %s, %s\n", x, klv3_feature_run_ave1[x >> 1 & 1],
              klv3_feature_run_ave3[x >> 3]);
    x = v(f.lead_tail_corr);
    sv_printf(cn, "# Lead Tail Correct= %d => %s and %s\n", x, klv3_feature_lead_tail0[x & 1],
              klv3_feature_lead_tail12[x >> 1 & 3]);
    x = v(f.output_format);
    sv_printf(cn, "# Output Format    = %d => %s\n", x, klv3_feature_output_format[x]);
    x = v(f.format_details_a);
    sv_printf(cn, "# Format Details A = %d => %s and %s\n", x,
              klv3_feature_format_details_a01[x & 3], klv3_feature_format_details_a23[x >> 2]);
    x = v(f.global_reset);
    sv_printf(cn, "# Global Reset     = %d => %s\n", x, klv3_feature_global_reset[x]);
    x = v(f.timing_generator);
    sv_printf(cn, "# Timing Generator = %d => %s\n", x, klv3_feature_timing_generator[x]);
    x = v(f.scope_mode);
    sv_printf(cn, "# Scope Mode       = %d => %s and %s\n", x, klv3_feature_scope_mode210[x & 7],
              klv3_feature_scope_mode3[x >> 3]);
    // The last two fields are printed as plain numbers, without the 4-bit mask used for the codes
    // above.
    sv_printf(cn, "# Farm Mode    = %d\n", static_cast<int>(f.farm_mode));
    sv_printf(cn, "# Soft Scalers = %d\n", static_cast<int>(f.soft_scalers));
    return 0;
}

// Builds one control word with four bits per link and writes it twice. Links that are not named
// get a zero nibble, so every call replaces the settings of all six links; naming no link clears
// them all.
int kelvane3_set_b2b_loopback(int quals, int cn, int path, int card) {
    int mode = 0;
    // Without a mode keyword, mode becomes 0, and two mode keywords together are refused before
    // anything is written.
    if (!choose(quals, kLoopbackModes, 0, mode)) {
        sv_printf(cn, "! ERROR: Please specify at most 1 loop back mode\n");
        return -1;
    }
    std::uint32_t word = 0;
    for (std::size_t n = 0; n < kLinkBits.size(); ++n) {
        if (!(quals & kLinkBits[n])) continue;
        std::uint32_t nibble = static_cast<std::uint32_t>(mode);
        if (quals & LB_OVER_RIDE) nibble |= 8;
        // Link n occupies bits 4n to 4n+3, so six links fill bits 0 to 23 and stay clear of bits
        // 30 and 31. With l0, l2, near-pma and over-ride the nibble is 2 | 8 = A and the word is
        // A0A.
        word |= nibble << (4 * n);
    }
    if (klv4_set_aurora_cont(path, card, word) != 0) {
        sv_printf(cn, "! ERROR writing loopback control register '%s'\n", klv3_get_error_message());
        return -1;
    }
    // The same word is written again with bit 31 set, after the first write with that bit clear
    // has succeeded. For the word A0A the second write is 80000A0A.
    const int rc = klv4_set_aurora_cont(path, card, word | 0x80000000u);
    if (rc != 0) {
        sv_printf(cn, "! ERROR writing loopback control register '%s'\n", klv3_get_error_message());
        return rc;
    }
    // The links take their new mode.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    return 0;
}

// Prints one line per link with the raw status and the names of its set bits. A path with no cards
// gives an empty range for card -1, so nothing is printed and the result is 0.
int kelvane3_show_b2b_status(int, int cn, int path, int card) {
    const int n = cards_or_message(cn, path, "! ERROR reading number of cards :'%s'\n");
    if (n < 0) return n;
    if (card >= 0 && !arg_in_range(cn, "card", card, 0, n - 1)) return -1;
    // The position of a text is the bit number it describes. A status of 2C has bits 2, 3 and 5
    // set and so reads Channel up, Lane up, CPLL lock.
    static constexpr const char *kBits[] = {" Hard error", " Soft Error", " Channel up",
                                            " Lane up",    " Link reset", " CPLL lock"};
    const int first = card < 0 ? 0 : card, last = card < 0 ? n - 1 : card;
    for (int c = first; c <= last; ++c) {
        std::uint16_t status[6] = {};
        const int rc = klv4_get_aurora_status(path, c, status);
        if (rc != 0) {
            sv_printf(cn, "! ERROR reading aurora status :'%s'\n", klv3_get_error_message());
            return rc;
        }
        for (int link = 0; link < 6; ++link) {
            std::string line;
            for (int b = 0; b < 6; ++b)
                if (status[link] >> b & 1) line += kBits[b];
            sv_printf(cn, "# Card %d, Link %d: %-26s : Status=%02X => %s\n", c, link,
                      klv4_aurora_names[link], status[link], line.c_str());
        }
    }
    return 0;
}

// Writes the same register as the loopback command, with bit 30 set to disable the correction.
// Each of the two commands replaces the whole word, so the one run last decides all of its bits.
int kelvane3_set_b2b_ecc(int, int cn, int path, int card, int disable) {
    // The whole control word: loop-back settings are cleared.
    const int rc = klv4_set_aurora_cont(path, card, disable ? 0x40000000u : 0u);
    if (rc != 0) {
        sv_printf(cn, "! ERROR writing aurora_cont control register '%s'\n",
                  klv3_get_error_message());
        return rc;
    }
    return 0;
}

// Leaving out the enable keyword passes 0, so the plain command turns the selected stream off
// rather than leaving it as it was.
int kelvane3_init_xtk_map(int quals, int cn, int path, int chan, int b2b_stream) {
    const int rc = klv3_bram_init_xtk(path, chan, b2b_stream, (quals & XTK_ENABLE) ? 1 : 0);
    if (rc != 0) {
        sv_printf(cn, "! ERROR setting xtk map BRAM '%s'\n", klv3_get_error_message());
        return rc;
    }
    return 0;
}

int kelvane3_read_adc_clk(int, int cn, int path, int card) {
    const int n = klv3_get_num_cards(path);
    if (n < 0) {
        sv_printf(cn, "! ERROR reading number of cards: %s\n", klv3_get_error_message());
        return -1;
    }
    if (card >= 0 && !arg_in_range(cn, "card", card, 0, n - 1)) return -1;
    constexpr int kRegs = 23;
    const int first = card < 0 ? 0 : card, last = card < 0 ? n - 1 : card;
    for (int c = first; c <= last; ++c) {
        std::uint32_t status[2] = {}, ccr[kRegs] = {}, drp[kRegs] = {};
        // The three reads are chained, so the first failure skips the rest and nothing is printed
        // for that card. Cards handled earlier in the loop have already been listed.
        if (klv3_read_dma_or_clk_reg(path, c, 0x1c01, 2, status) != 0 ||
            klv3_read_dma_or_clk_reg(path, c, 0x1c80, kRegs, ccr) != 0 ||
            klv3_read_dma_or_clk_reg(path, c, 0x1cc0, kRegs, drp) != 0) {
            sv_printf(cn, "! ERROR reading From MMCM registers : %s\n", klv3_get_error_message());
            return -1;
        }
        sv_printf(cn, "# Card %d : Status   = %d = 0x%08X\n", c, status[0], status[0]);
        sv_printf(cn, "# Card %d : Clk Mon  = %d = 0x%08X\n", c, status[1], status[1]);
        for (int i = 0; i < kRegs; ++i)
            sv_printf(cn, "# Card %d : CCR %2d = %6d = 0x%08X, DRP %02d = %6d = 0x%08X\n", c, i,
                      ccr[i], ccr[i], i, drp[i], drp[i]);
    }
    return 0;
}

int kelvane3_set_adc_clk_phase(int, int cn, int path, int card, int divide, double phase0,
                               double phase1, double phase2) {
    for (double p : {phase0, phase1, phase2}) {
        // Written as a negated range test so that a NaN is refused too; comparing with p < -360 ||
        // p > 360 would let it through.
        if (!(p >= -360 && p <= 360)) {
            sv_printf(cn, "! ERROR: Expected phase in range -360 to 360, not %g\n", p);
            return -1;
        }
    }
    // The two comparisons with the main clock only warn, and equal phases count as questionable
    // too. The setup below still runs with the values given.
    if (phase1 <= phase0)
        sv_printf(cn,
                  "# WARNING: phase of delayed ADC clock %g <= phase of main ADC Clk, so "
                  "questionable Hold in FPGA\n",
                  phase1);
    if (phase2 <= phase0)
        sv_printf(cn,
                  "# WARNING: phase of ADC clock for radial %g <= phase of main ADC Clk, so "
                  "questionable Hold in FPGA\n",
                  phase2);
    if (klv3_adc_mmcm_setup(path, card, divide, phase0, phase1, phase2) != 0) {
        sv_printf(cn, "! ERROR: Cannot setup ADC MMCM : '%s'\n", klv3_get_error_message());
        return -1;
    }
    return 0;
}

int kelvane3_adc_mmcm_reset(int quals, int cn, int path, int card) {
    const bool reload = (quals & MMCM_RELOAD) != 0;
    // Both calls report failure as a negative value, which lets them share one message call; the
    // two format texts must take the same arguments, a string and then a number.
    const int rc = reload ? klv3_adc_mmcm_reload(path, card) : klv3_adc_mmcm_reset(path, card);
    if (rc < 0)
        sv_printf(cn,
                  reload ? "! ERROR reloading ADC MMCM '%s' : %d\n"
                         : "! ERROR reseting ADC MMCM '%s' : %d\n",
                  klv3_get_error_message(), rc);
    return rc;
}

// Without the all keyword the library call does the work and its result is returned directly. With
// it, four clocks are measured per card and printed as a table, one line for each card.
int kelvane3_measure_clock_frequency(int quals, int cn, int path, int card) {
    if (!(quals & FREQ_ALL)) {
        const int rc = klv3_measure_clock_frequency(path, card);
        if (rc < 0) sv_printf(cn, "! ERROR: %s\n", klv3_get_error_message());
        return rc;
    }
    const int n = klv3_get_num_cards(path);
    if (n < 0) {
        sv_printf(cn, "! ERROR: %s\n", klv3_get_error_message());
        return n;
    }
    if (card >= n) {
        sv_printf(cn, "! ERROR: Expected card in range 0..%d for single card or -1 to read all\n",
                  n - 1);
        return -1;
    }
    const int cards = card < 0 ? n : 1;
    // Four entries per card: clock j of the k-th measured card is at 4k + j. Both buffers must
    // hold the 4 * cards entries announced to the call; for a single card k is 0 whatever its
    // number.
    std::vector<std::uint32_t> raw(static_cast<std::size_t>(4 * cards));
    std::vector<int> freq(raw.size());
    const int rc = klv3_measure_clock_frequency_all(path, card, 4 * cards, raw.data(), freq.data());
    if (rc < 0) {
        sv_printf(cn, "! ERROR: %s\n", klv3_get_error_message());
        return rc;
    }
    sv_printf(cn, "# Card      ADC (MHz)  10G UDP    MGT113     MGT114\n");
    for (int k = 0; k < cards; ++k) {
        std::string line;
        for (int j = 0; j < 4; ++j) {
            const std::size_t i = static_cast<std::size_t>(4 * k + j);
            const std::uint32_t w = raw[i];
            char field[32];
            // Bit 30 is tested first, and bit 29 matters only when bit 30 is set. A word with only
            // bit 29 set prints BusClkErr, one with only bit 30 prints Not Ready, and with both
            // set the frequency appears, 250000000 as 250.0000. All three texts are 11 characters
            // wide, which keeps the columns aligned.
            if (!(w >> 30 & 1))
                std::snprintf(field, sizeof field, " BusClkErr ");
            else if (w >> 29 & 1)
                std::snprintf(field, sizeof field, " %10.4F", freq[i] / 1e6);
            else
                std::snprintf(field, sizeof field, " Not Ready ");
            line += field;
        }
        // For a single card k is 0, so the card number from the command line is printed instead.
        sv_printf(cn, "#    %d   %s\n", card < 0 ? k : card, line.c_str());
    }
    return rc;
}

// Prints the period of each selected card but returns only that of the last one. A stop request
// ends the loop with -1, which is also the result when there are no cards.
double kelvane3_get_clock_period(int, int cn, int path, int card) {
    const int n = klv3_get_num_cards(path);
    if (n < 0) {
        sv_printf(cn, "! ERROR: Cannot read number of cards: %s\n", klv3_get_error_message());
        return n;
    }
    if (card >= 0 && !arg_in_range(cn, "card", card, 0, n - 1)) return -1.0;
    double period = -1.0;
    const int first = card < 0 ? 0 : card, last = card < 0 ? n - 1 : card;
    for (int c = first; c <= last; ++c) {
        if (ko::calib::stopped(cn)) return -1.0;
        period = klv3_get_clock_period(path, c);
        sv_printf(cn, "# Card %d: Period = %g s = %g ns\n", c, period, period * 1e9);
    }
    return period;
}

// The sizes go to the library unchanged, including the -1 that the help text gives for the default
// size.
int kelvane3_set_udp_buffer_size(int, int cn, int path, int card, int hist_size, int scope_size) {
    const int rc = klv3_set_udp_buffer_size(path, card, hist_size, scope_size);
    if (rc < 0)
        sv_printf(cn, "! ERROR: Error setting buffer sizes: %s\n", klv3_get_error_message());
    return rc;
}

int kelvane3_get_udp_buffer_size(int, int cn, int path, int card) {
    const int n = klv3_get_num_cards(path);
    if (n < 0) {
        sv_printf(cn, "! ERROR : getting number of cards: %s\n", klv3_get_error_message());
        return n;
    }
    if (card >= 0 && !arg_in_range(cn, "card", card, 0, n - 1)) return -1;
    int result = -1;
    const int first = card < 0 ? 0 : card, last = card < 0 ? n - 1 : card;
    for (int c = first; c <= last; ++c) {
        if (ko::calib::stopped(cn)) return -1;
        std::array<int, KLV3_CHANS_PER_PATH> hist{};
        int scope = 0;
        // The call fills hist and scope and returns the number of histogram ports, which bounds
        // the loop below.
        int ports = klv3_get_udp_buffer_size(path, c, hist.data(), &scope);
        if (ports < 0) {
            sv_printf(cn, "! ERROR reading buffer sizes: %s\n", klv3_get_error_message());
            // A card that cannot be read does not end the command: its line shows a scope size of
            // 0 and no ports, and the loop goes on.
            ports = 0;
            scope = 0;
        }
        std::string line;
        for (int i = 0; i < ports; ++i) {
            char field[32];
            std::snprintf(field, sizeof field, " C%d=%d", i, hist[static_cast<std::size_t>(i)]);
            line += field;
        }
        sv_printf(cn, "# Card %d: Scope=%d, Hist %s\n", c, scope, line.c_str());
        // Overwritten for each card, so the command returns the first port's size from the last
        // card, or -1 if that card gave no ports.
        result = ports > 0 ? hist[0] : -1;
    }
    return result;
}
