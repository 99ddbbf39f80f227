// The `kelvane3 adc-board` and `kelvane3 lmk61e2` subtrees: ADC board gains,
// offsets, terminations, over-temperature override, revision and supply
// control word; the LMK61E2 clock synthesiser on the ADC board or the
// Kelvane4 mid-plane.

#include "klv3/card/kelvane3_adc_board.h"
#include "klv3/card/kelvane3_card_bus.h"
#include "klv3/card/kelvane3_i2c.h"
#include "klv3/system/kelvane3.h"
#include "koserver/klv3cmd/tree.h"
#include "lang/arg_check.h"
#include "lang/parse_tree.h"
#include "session_api/session_api.h"

#include <cstdint>
#include <vector>

namespace {

using ko::lang::pt_qual_bit;

// The conversions left of the equals sign match, in number and order, the handler parameters that
// follow `quals` and `cn`: the five here are path, first, count, stage1 and stage2. A change to a
// string therefore needs the same change in every handler registered with it; kThreeIntArgs and
// kLmkRegArgs each serve several.
constexpr char kSetGainArgs[] = "%d %d %d %d %d = %d";
constexpr char kSetRangeArgs[] = "%d %d %d %g = %d";
constexpr char kSetOffsetArgs[] = "%d %d %d %d = %d";
constexpr char kThreeIntArgs[] = "%d %d %d = %d";
constexpr char kGetGainOffsetArgs[] = "%d %d = %d";
constexpr char kWriteFromFileArgs[] = "%d %d %s mid-plane save = %d";
constexpr char kLmkRegArgs[] = "%d %d %d %d mid-plane = %d";

// Each mask is worked out from the very string its command is registered with, so it follows when
// words in that string are added or moved. The FILE_ and REG_ masks come from different strings
// and must not be swapped, even where both stand for "mid-plane".
constexpr int FILE_MID_PLANE = pt_qual_bit(kWriteFromFileArgs, "mid-plane");
constexpr int FILE_SAVE = pt_qual_bit(kWriteFromFileArgs, "save");
constexpr int REG_MID_PLANE = pt_qual_bit(kLmkRegArgs, "mid-plane");

// The synthesiser has 8-bit register addresses.
constexpr int kLmkRegisters = 256;

// Only the gains are checked here; path, first and count go to the card library as typed,
// including the -1 that asks for all channels. A gain of 9 (binary 1001) would keep its low three
// bits and be set as 1, so it is refused before anything is written.
int kelvane3_set_gain(int, int cn, int path, int first, int count, int stage1, int stage2) {
    // Each stage is three bits of the switch word: a larger gain would be
    // cut to another one.
    if (!arg_in_range(cn, "Stage 1 gain", stage1, 0, 7) ||
        !arg_in_range(cn, "Stage 2 gain", stage2, 0, 7))
        return -1;
    const int rc = klv3_set_gain(path, first, count, stage1, stage2);
    if (rc < 0) {
        sv_printf(cn, "! ERROR: Setting programable gain: %s\n", klv3_get_error_message());
        return rc;
    }
    return 0;
}

int kelvane3_set_range(int, int cn, int, int, int, double) {
    sv_printf(cn, "! ERROR: Not yet implmented\n");
    return -1;
}

// As with the gains, only the value is checked here and a count of -1 is passed on. 65536 would be
// cut to 0 in 16 bits, hence the upper limit of 65535.
int kelvane3_set_offset(int, int cn, int path, int first, int count, int value) {
    // The DAC takes 16 bits: a larger value would be cut to another one.
    if (!arg_in_range(cn, "Offset DAC value", value, 0, 65535)) return -1;
    const int rc = klv3_set_offset(path, first, count, value);
    if (rc < 0) {
        sv_printf(cn, "! ERROR: Setting offset DAC: %s\n", klv3_get_error_message());
        return rc;
    }
    return 0;
}

// Unlike the setters, this handler must settle the count itself, because it allocates the buffers
// the library fills. It therefore asks for the path's channel count first and gives up if that
// fails.
int kelvane3_list_gain_offsets(int, int cn, int path, int first, int count) {
    const int n = klv3_get_num_chan(path);
    if (n < 0) {
        sv_printf(cn, "! ERROR: Cannot get number of channels: %s\n", klv3_get_error_message());
        return n;
    }
    // Any negative count means "from first to the last channel": with 16 channels and first 4 it
    // becomes 12. If first is already past the end, the result is zero or negative and the next
    // test refuses it. That test compares count with n - first rather than adding first and count,
    // which could overflow.
    if (count < 0) count = n - first;
    // The buffers are sized by the path's channels.
    if (first < 0 || count < 1 || first >= n || count > n - first) {
        sv_printf(cn, "! ERROR: Reading offset DAC: illegal channel range %d for %d, 0...%d\n",
                  first, count, n - 1);
        return -6;
    }
    // The three buffers run in parallel, one entry per channel, with index 0 standing for channel
    // `first`. The count is at least 1 by now, so the cast to an unsigned size cannot wrap.
    std::vector<std::uint16_t> offsets(static_cast<std::size_t>(count));
    std::vector<int> s1(offsets.size()), s2(offsets.size());
    int rc = klv3_read_chan_spi_reg(path, first, 0, count, offsets.data());
    if (rc != 0) {
        sv_printf(cn, "! ERROR: Reading offset DAC: %s\n", klv3_get_error_message());
        return rc;
    }
    rc = klv3_get_gain(path, first, count, s1.data(), s2.data());
    if (rc != 0) {
        sv_printf(cn, "! ERROR: Reading gain switches DAC: %s\n", klv3_get_error_message());
        return rc;
    }
    // Printing waits until both reads have succeeded, so a failure never leaves half a table in
    // the output. The columns are channel, stage 1 gain, stage 2 gain and offset.
    for (std::size_t i = 0; i < offsets.size(); ++i)
        sv_printf(cn, "# %d\t%d\t%d\t%d\n", first + static_cast<int>(i), s1[i], s2[i], offsets[i]);
    return 0;
}

// Reads one channel into single variables, so it needs no channel count and leaves the range of
// `chan` to the library. A failed read returns the library's code unchanged in place of the packed
// value.
int kelvane3_get_gain_offset(int, int cn, int path, int chan) {
    std::uint16_t offset = 0;
    int rc = klv3_read_chan_spi_reg(path, chan, 0, 1, &offset);
    if (rc != 0) {
        sv_printf(cn, "! ERROR: Reading offset DAC: %s\n", klv3_get_error_message());
        return rc;
    }
    int s1 = 0, s2 = 0;
    rc = klv3_get_gain(path, chan, 1, &s1, &s2);
    if (rc != 0) {
        sv_printf(cn, "! ERROR: Reading gain switch DAC: %s\n", klv3_get_error_message());
        return rc;
    }
    sv_printf(cn, "# %d\t%d\t%d\t%d\n", chan, s1, s2, offset);
    // Gains 2 and 3 with offset 0x8000 give 0x02038000. With three-bit gains the largest result is
    // 0x0707FFFF, so a good reading is never negative.
    return s1 << 24 | s2 << 16 | offset;
}

// The value is handed on unchecked. A negative code from the library is reported and returned, and
// anything else becomes 0; the two termination setters below work the same way.
int kelvane3_set_ignore_over_temp(int, int cn, int path, int card, int value) {
    const int rc = klv3_set_ignore_over_temp(path, card, value);
    if (rc < 0) {
        sv_printf(cn, "! ERROR: Setting ignore over temp: %s\n", klv3_get_error_message());
        return rc;
    }
    return 0;
}

int kelvane3_set_trig_in_term(int, int cn, int path, int card, int mask) {
    const int rc = klv3_set_trig_in_term(path, card, mask);
    if (rc < 0) {
        sv_printf(cn, "! ERROR: Setting USER Input termination: %s\n", klv3_get_error_message());
        return rc;
    }
    return 0;
}

int kelvane3_set_trig_out_term(int, int cn, int path, int card, int mask) {
    const int rc = klv3_set_trig_out_term(path, card, mask);
    if (rc < 0) {
        sv_printf(cn, "! ERROR: Setting USER Output termination: %s\n", klv3_get_error_message());
        return rc;
    }
    return 0;
}

// The board word of cards first..first+count-1; the last card's value, 0
// when no card is read.
int read_board_word(int cn, int path, int first, int count, int (*read)(int, int, int *),
                    const char *error) {
    // Starting from 0 gives the result for a count of zero or less, when the loop body never runs.
    int value = 0;
    // The end in 64 bits: first + count may lie beyond any int; the first
    // card that is not there ends the loop.
    const long long end = static_cast<long long>(first) + count;
    // First 2 and count 3 read cards 2, 3 and 4. A failure part way returns -1, but the lines of
    // the earlier cards have already been printed.
    for (long long c = first; c < end; ++c) {
        const int card = static_cast<int>(c);
        if (read(path, card, &value) != 0) {
            // `error` is itself the format string, so a caller must pass a text with exactly one
            // %s for the library's message.
            sv_printf(cn, error, klv3_get_error_message());
            return -1;
        }
        sv_printf(cn, "# Card %d : 0x%04X\n", card, value);
    }
    return value;
}

int kelvane3_read_adc_revision(int, int cn, int path, int first, int count) {
    return read_board_word(cn, path, first, count, klv3_read_adc_revision,
                           "! ERROR reading ADC revision '%s'\n");
}

int kelvane3_read_psu_cont(int, int cn, int path, int first, int count) {
    return read_board_word(cn, path, first, count, klv3_read_psu_cont,
                           "! ERROR reading PSU control '%s'\n");
}

// Loads the file into the device first and saves to EEPROM only if that worked and the `save` word
// was given. If the save fails, its code is returned although the file has already been written.
int kelvane3_lmk61e2_write_from_file(int quals, int cn, int path, int card, const char *fname) {
    const int mid_plane = (quals & FILE_MID_PLANE) ? 1 : 0;
    int rc = klv3_lmk61e2_write_from_file(path, card, mid_plane, fname);
    if (rc != 0) {
        sv_printf(cn, "! ERROR: Setting LMK61E2 from file: %s\n", klv3_get_error_message());
        return rc;
    }
    if (quals & FILE_SAVE) {
        rc = klv3_lmk61e2_save_to_eeprom(path, card, mid_plane);
        if (rc != 0) {
            sv_printf(cn, "! ERROR: Saving LMK61E2 to EEPROM file: %s\n", klv3_get_error_message());
            return rc;
        }
    }
    return 0;
}

// Both range tests must come before the narrowing to eight bits below: address 256 would otherwise
// become register 0, and value 256 would be written as 0.
int kelvane3_lmk61e2_write(int quals, int cn, int path, int card, int address, int value) {
    if (address < 0 || address >= kLmkRegisters) {
        sv_printf(cn,
                  "! ERROR: Writing LMK61E2 register: expected register in range 0..%d, not %d\n",
                  kLmkRegisters - 1, address);
        return -1;
    }
    if (value < 0 || value > 0xff) {
        sv_printf(cn, "! ERROR: Writing LMK61E2 register: expected value in range 0..255, not %d\n",
                  value);
        return -1;
    }
    const Klv3I2CAddrData pair{static_cast<std::uint8_t>(address & 0xff),
                               static_cast<std::uint8_t>(value & 0xff)};
    // The library takes a list of address and value pairs; the 1 is its length, and the pair lives
    // on this stack frame for the call.
    const int rc = klv3_lmk61e2_write(path, card, (quals & REG_MID_PLANE) ? 1 : 0, 1, &pair);
    if (rc != 0) {
        sv_printf(cn, "! ERROR: Writing LMK61E2 register: %s\n", klv3_get_error_message());
        return rc;
    }
    return 0;
}

// Shares its argument string with the write command, so the third and fourth numbers, address and
// value there, are first register and count here. A count of -1 is not a request for all registers
// and is refused.
int kelvane3_lmk61e2_list(int quals, int cn, int path, int card, int first, int count) {
    // The count is tested first, which keeps kLmkRegisters - count between 0 and 255 in the last
    // comparison. First 250 with count 6 passes and ends at register 255; count 7 is refused
    // because 250 is above 249.
    if (count < 1 || count > kLmkRegisters || first < 0 || first > kLmkRegisters - count) {
        sv_printf(cn,
                  "! ERROR: Reading LMK61E2 register: expected registers in range 0..%d, not %d "
                  "from %d\n",
                  kLmkRegisters - 1, count, first);
        return -1;
    }
    std::vector<std::uint8_t> values(static_cast<std::size_t>(count));
    const int rc =
        klv3_lmk61e2_read(path, card, (quals & REG_MID_PLANE) ? 1 : 0, first, count, values.data());
    if (rc != 0) {
        sv_printf(cn, "! ERROR: Reading LMK61E2 register: %s\n", klv3_get_error_message());
        return rc;
    }
    // The address is shown in decimal and in hex, so register 10 appears as "Reg 10=0x0A".
    for (int i = 0; i < count; ++i)
        sv_printf(cn, "# Reg %d=0x%02X : 0x%02X\n", first + i, first + i,
                  values[static_cast<std::size_t>(i)]);
    return 0;
}

} // namespace

// clang-format off
PARSE_TREE kelvane3_adc_board_tree[] = {
    PT_COMMAND("set-gain", "Set values of ADC board gain control switches", "Path/First Channel/Number of channels (-1 for all)/Stage 1 gain (0..7)/Stage 2 gain (0..7)", kSetGainArgs, kelvane3_set_gain),
    PT_COMMAND("set-input-range", "Set ADC board gain control switches to achive specified range", "Path/First Channel/Number of channels/Required total input range (Volts)", kSetRangeArgs, kelvane3_set_range),
    PT_COMMAND("set-offset", "Set values of ADC board offset DACs", "Path/First Channel/Number of channels (-1 for all)/Value (default in DAC codes 0..65535)", kSetOffsetArgs, kelvane3_set_offset),
    PT_COMMAND("list-gain-offsets", "List values of ADC board gain switches and offset DACs", "Path/First Channel/Number of channels (-1 for all)", kThreeIntArgs, kelvane3_list_gain_offsets),
    PT_COMMAND("get-gain-offsets", "Get 1 channel of ADC board gain switch and offset DAC and return as stage1<<24 | stage2<<16 | offset", "Path/Channel", kGetGainOffsetArgs, kelvane3_get_gain_offset),
    PT_COMMAND("ignore-over-temp", "Set whether KELVANE3Mini ignores over temperature (DEBUGGING ONLY)", "Path/Card/Value (0 => normal, 1 => Ignore over temp)", kThreeIntArgs, kelvane3_set_ignore_over_temp),
    PT_COMMAND("set-trig-in-term", "Enable 50 ohm input termination on KELVANE3Mini and KELVANE4 USER inputs", "Path/Card/Bit mask, 1 to enable termination", kThreeIntArgs, kelvane3_set_trig_in_term),
    PT_COMMAND("set-trig-out-term", "Enable 50 ohm series termination on KELVANE3Mini and KELVANE4 USER outputs", "Path/Card/Bit mask, 1 to enable termination", kThreeIntArgs, kelvane3_set_trig_out_term),
    PT_COMMAND("read-revision", "Read the revision code from KELVANE4 ADC board CPLD. Returns last card", "Path/First Card/Number of cards", kThreeIntArgs, kelvane3_read_adc_revision),
    PT_COMMAND("read-psu-cont", "Read the PSU control from KELVANE4 ADC board CPLD. Returns last card", "Path/First Card/Number of cards", kThreeIntArgs, kelvane3_read_psu_cont),
    PT_END,
};

// Both register commands are registered with kLmkRegArgs, which is why REG_MID_PLANE is valid in
// either handler; write-from-file has its own string and masks. New rows go before PT_END, which
// closes the table.
PARSE_TREE kelvane3_lmk61e2_tree[] = {
    PT_COMMAND("write-from-file", "Write LMK61E2 settings from file written by TI tool", "Path/Card (-1 for all)/File name/Access device on KELVANE4 midplane/Save to EEPROM", kWriteFromFileArgs, kelvane3_lmk61e2_write_from_file),
    PT_COMMAND("write-reg", "Write LMK61E2 register from file", "Path/Card (-1 1for all)/Register Address/Value/Access device on KELVANE4 mid plane", kLmkRegArgs, kelvane3_lmk61e2_write),
    PT_COMMAND("list-regs", "List values from LMK61E2 registers", "Path/Card/First register address/Number of Registers/Access device on KELVANE4 mid plane", kLmkRegArgs, kelvane3_lmk61e2_list),
    PT_END,
};
// clang-format on
