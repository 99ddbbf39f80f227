// The settings check: channel control against its explicit copy, the
// width-time table that fine time needs, and the glitch detector against the
// servo's masks.

#include "klv3/setup/kelvane3_check.h"

#include "klv3/card/kelvane3_chan_proc.h"
#include "klv3/card/kelvane3_chan_regs.h"
#include "klv3/control/kelvane3_format.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"

#include <array>
#include <cstdint>

using klv3::path_ok;
using klv3::print;
using klv3::set_error;
using namespace klv3::regs;

namespace {

constexpr int kWidthTimeRegion = 11;
constexpr int kWidthTimeWords = 256;

// A hard error: the error text just set, printed too.
int hard_error() {
    print("%s\n", klv3::error_text().c_str());
    return -1;
}

// Resolves the path-wide channel to its card's leaf and the index c on that card. Registers and
// features are looked up with those two, while the messages name the channel as the caller
// numbered it. One channel adds at most 3 warnings: one for the control word, one for the glitch
// mask and one for the global mask, whose two tests exclude each other.
int check_channel(int path, int chan) {
    int leaf, c;
    int rc = klv3_resolve_path(path, chan, &leaf, &c);
    if (rc < 0) return rc;
    const KLV3Path &l = Klv3Sys[leaf];
    int warnings = 0;

    std::uint32_t cont = 0;
    rc = klv3_get_chan_cont(leaf, c, &cont);
    if (rc < 0) return rc;
    const std::uint32_t explicit_cont = l.explicit_chan_cont[c];
    if (cont != explicit_cont) {
        print("klv3_check_settings: Warning: Chan %d: chan_cont now=%08X, changed since "
              "set-chan-cont =%08X\n",
              chan, cont, explicit_cont);
        ++warnings;
    }

    // The table is read back only when bit 3 of trigger_extra is set and the control word now in
    // the register, not the explicit copy, asks for width time.
    if ((l.features.trigger_extra & 8) && kWidthTimeLut.get(cont)) {
        std::array<std::uint32_t, kWidthTimeWords> t{};
        rc = klv3_read_reg(leaf, c, kWidthTimeRegion, 0, kWidthTimeWords, t.data());
        if (rc != 0) return rc;
        // Only the low 4 bits of an entry count. A pass-width table holds its own index there, so
        // entry 19 must read 3 (19 & 15). A table of zeros already fails pass_width at entry 1, so
        // the two flags cannot both be true after the loop.
        bool all_zero = true, pass_width = true;
        for (int i = 0; i < kWidthTimeWords; ++i) {
            const std::uint32_t nib = t[static_cast<std::size_t>(i)] & 15;
            all_zero = all_zero && nib == 0;
            pass_width = pass_width && nib == (static_cast<std::uint32_t>(i) & 15);
        }
        if (all_zero) {
            set_error("klv3_check_settings: ERROR: chan %d, requires width_time LUT, but reads "
                      "all zero",
                      chan);
            return hard_error();
        }
        if (kFineTimeLut.get(cont) && pass_width) {
            set_error("klv3_check_settings: ERROR: chan %d, requires width_time LUT to use "
                      "fine_time, but reads pass width only",
                      chan);
            return hard_error();
        }
    }

    int with_rst_xtk = 0;
    // Without a glitch detector there is nothing to hold against the servo masks, so the warnings
    // counted so far are the answer. A negative reply of the query ends here in the same way.
    if (klv3_has_glitch_det(leaf, 0, nullptr, &with_rst_xtk) <= 0) return warnings;
    std::uint32_t glitch_a = 0, glitch_b = 0;
    rc = klv3_get_glitch(leaf, c, &glitch_a, &glitch_b);
    if (rc != 0) return rc;
    const bool enable = kGlitchEnable.get(glitch_a) != 0;
    // Two settings can make the global side active: this bit of the glitch register or, where
    // with_rst_xtk is set, the from-reset bit read below. The mask tests look at the combined
    // result.
    bool global = kGlitchGlobal.get(glitch_a) != 0;
    if (with_rst_xtk) {
        std::uint32_t rst_xtk = 0;
        rc = klv3_get_rst_xtk(leaf, c, &rst_xtk);
        if (rc != 0) return rc;
        global = global || kRstXtkFromReset.get(rst_xtk) != 0;
    }
    std::uint32_t servo_a = 0, servo_b = 0, servo_c = 0;
    if (klv3_get_servo(leaf, c, &servo_a, &servo_b, &servo_c) != 0) return -1;
    const bool mask_glitch = kServoMaskGlitch.get(servo_a) != 0;
    const bool mask_global = kServoMaskGlobalGlitch.get(servo_a) != 0;

    if (!mask_glitch && enable)
        print("klv3_check_settings: Note: Chan %d: Using normal Glitch detector with no mask of "
              "update in servo. May be OK?\n",
              chan);
    if (mask_glitch && !enable) {
        print("klv3_check_settings: Warning: Chan %d: Glitch detector is not enabled, but servo "
              "set to mask update on glitch\n",
              chan);
        ++warnings;
    }
    if (mask_global && !global) {
        print("klv3_check_settings: Warning: Chan %d: Neither GlobalReset Active nor Reset Xtk "
              "from Reset enabld, but servo set to mask update on global glitch\n",
              chan);
        ++warnings;
    }
    if (global && !mask_global) {
        print("klv3_check_settings: Warning: Chan %d: GlobalReset Active or Reset Xtk from Reset "
              "is enabld, but servo NOT set to mask update on global glitch. IS THIS OK\n",
              chan);
        ++warnings;
    }
    return warnings;
}

} // namespace

int klv3_check_settings(int path, int chan) {
    if (!path_ok(path)) {
        set_error("klv3_check_settings: invalid path %d", path);
        return -1;
    }
    if (chan >= 0) return check_channel(path, chan);
    int sum = 0;
    // A negative answer from one channel replaces the sum, so the warnings of earlier channels are
    // then printed but not returned.
    for (int c = 0; c < Klv3Sys[path].num_chan; ++c) {
        const int rc = check_channel(path, c);
        if (rc < 0) return rc;
        sum += rc;
    }
    return sum;
}
