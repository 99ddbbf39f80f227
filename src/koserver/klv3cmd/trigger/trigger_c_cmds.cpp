// The `kelvane3 trigger-c` subtree: single trigger-C settings of one channel
// or every channel through the change engine, and the replay script of
// every channel's record.

#include "common/string_printf.h"
#include "klv3/card/kelvane3_chan_proc.h"
#include "klv3/card/kelvane3_trigger_rules.h"
#include "klv3/system/kelvane3.h"
#include "koserver/klv3cmd/common/firmware_checks.h"
#include "koserver/klv3cmd/trigger/trigger_cmds.h"
#include "koserver/klv3cmd/trigger/trigger_select.h"
#include "koserver/klv3cmd/trigger/trigger_tree.h"
#include "lang/parse_tree.h"
#include "session_api/session_api.h"

#include <string>

using namespace klv3::card;
using namespace ko::klv3cmd;

namespace {

using ko::lang::pt_qual_bit;

// The placeholders before '=' follow the handler's parameters after the qualifier mask and the
// session, here path then file; a change on one side needs the same change on the other.
constexpr char kSaveArgs[] = "%d %s = %d";
constexpr char kValueArgs[] = "%d %d %d = %d";
constexpr char kOtdStopArgs[] = "%d %d %d + %d = %d";
// There is no value placeholder: the mode is chosen by keyword alone, and with none given the
// handler falls to mode 0, average 2.
constexpr char kAveModeArgs[] = "%d %d ave4 ave8 ave16 = %d";

// Found by name in the signature, so the bits follow the keywords if their order there changes.
constexpr int AVE4 = pt_qual_bit(kAveModeArgs, "ave4");
constexpr int AVE8 = pt_qual_bit(kAveModeArgs, "ave8");
constexpr int AVE16 = pt_qual_bit(kAveModeArgs, "ave16");
constexpr int kMinWidthOffset = 2;

// One line of the replay script (the detector-reset choices are not
// carried: set-trigger-c sets them from its own keywords).
std::string script_line(int path, int chan, const Kelvane3_TriggerC &t) {
    // The positional values must stay in the order set-trigger-c takes them; sep1 is printed with
    // its offset added back, not as the bare record field.
    std::string line =
        ko::string_printf("kelvane3 set-trigger-c %d %d %d %d %d %d %d %d", path, chan, t.arm_thres,
                          t.end_thres, t.sep1 + kTriggerCSepOffset, t.over_thres_servo_delay,
                          t.over_thres_servo_stretch, t.over_thres_servo_trim);
    static const char *const kAve[] = {"", " ave4", " ave8", " ave16"};
    // The bounds test keeps kAve from being read past its four entries; mode 0 adds no keyword and
    // mode 3 adds " ave16".
    if (t.avemode >= 1 && t.avemode <= 3) line += kAve[t.avemode];
    if (t.enb_negative) line += " enb-negative";
    if (t.ignore_near_glitch) line += " ignore-glitch";
    if (t.two_over_mode) line += " two-over";
    // A stored min_width of 3 is printed as 5, while a stored 0 leaves the keyword out instead of
    // printing 2.
    if (t.min_width != 0) line += ko::string_printf(" min-width %d", t.min_width + kMinWidthOffset);
    return line + "\n";
}

// Writes one line per channel, in channel order. A return before close() leaves the script
// uncommitted, so an old file of that name survives a failure halfway. A path with no channels
// gives an empty script and result 0.
int kelvane3_save_trigger_c(int, int cn, int path, const char *file) {
    const int nchan = klv3_get_num_chan(path);
    if (nchan < 0) {
        sv_printf(cn, "! ERROR %s\n", klv3_get_error_message());
        return nchan;
    }
    ScriptFile out(file);
    if (!out) {
        sv_printf(cn, "! ERROR: Cannot open output file %s for kelvane3 trigger-c setup: %s\n",
                  file, out.why());
        return -1;
    }
    for (int chan = 0; chan < nchan; ++chan) {
        Kelvane3_TriggerC t{};
        if (klv3_get_trigger_c(path, chan, &t) != 0) {
            sv_printf(cn, "! ERROR extracting trigger C setup on chan %d: %s\n", chan,
                      klv3_get_error_message());
            return -1;
        }
        out.write(script_line(path, chan, t));
    }
    // write() does not look at fwrite's result, so a failed write, such as on a full disk, is
    // noticed here and not in the loop.
    if (!out.close()) {
        sv_printf(cn, "! ERROR: Cannot write output file %s for kelvane3 trigger-c setup: %s\n",
                  file, out.why());
        return -1;
    }
    return 0;
}

// The handlers from here on choose the change code and leave the rest to the engine: a chan of -1
// is passed on as it is, and the value is checked there.
int kelvane3_trigger_c_change_arm_thres(int, int cn, int path, int chan, int v) {
    return kelvane3_trigger_c_change(cn, path, chan, TRIGC_ARM_THRES, v, 0, 0);
}
int kelvane3_trigger_c_change_end_thres(int, int cn, int path, int chan, int v) {
    return kelvane3_trigger_c_change(cn, path, chan, TRIGC_END_THRES, v, 0, 0);
}
int kelvane3_trigger_c_change_sep(int, int cn, int path, int chan, int v) {
    return kelvane3_trigger_c_change(cn, path, chan, TRIGC_SEP, v, 0, 0);
}
int kelvane3_trigger_c_change_otd_start(int, int cn, int path, int chan, int v) {
    return kelvane3_trigger_c_change(cn, path, chan, TRIGC_OTD_START, v, 0, 0);
}
int kelvane3_trigger_c_change_otd_stop(int, int cn, int path, int chan, int v, int otd_len) {
    return kelvane3_trigger_c_change(cn, path, chan, TRIGC_OTD_STOP, v, otd_len, 0);
}
int kelvane3_trigger_c_change_avemode(int quals, int cn, int path, int chan) {
    // The largest average wins when several keywords are given: ave4 with ave8 gives 2. The
    // numbers are the avemode values that script_line turns back into keywords.
    const int mode = (quals & AVE16) ? 3 : (quals & AVE8) ? 2 : (quals & AVE4) ? 1 : 0;
    return kelvane3_trigger_c_change(cn, path, chan, TRIGC_AVEMODE, mode, 0, 0);
}
int kelvane3_trigger_c_change_min_width(int, int cn, int path, int chan, int v) {
    return kelvane3_trigger_c_change(cn, path, chan, TRIGC_MIN_WIDTH, v, 0, 0);
}

} // namespace

// Each channel is read, changed and written before the next one is read. There is no rollback: if
// channel 3 fails in a change of every channel, 0 to 2 keep the new value and those after 3 are
// not reached.
int kelvane3_trigger_c_change(int cn, int path, int chan, int what, int value, int, int) {
    const ChannelRange r = select_channels(cn, path, chan, "kelvane3_trigger_c_change");
    // A non-zero rc has had its message already; an empty range, as from -1 on a path without
    // channels, ends here with result 0.
    if (r.rc != 0 || r.empty()) return r.rc;
    // The arguments first, then the firmware: a change of a trigger the
    // firmware lacks is refused, as setting it is, and a value no record
    // takes is refused before any channel is read.
    if (std::string line; !trigger_c_value_ok(r.first, what, value, line)) {
        sv_printf(cn, "%s", line.c_str());
        return -1;
    }
    // Asked of the first channel only; the answer stands for the whole range.
    if (const int type = kelvane3_trigger_c_type(cn, path, r.first); type < 0) return type;
    for (int ch = r.first; ch <= r.last; ++ch) {
        // A fresh record for each channel, filled by the read, so that fields this change does not
        // touch go back with the channel's own values.
        Kelvane3_TriggerC t{};
        if (klv3_get_trigger_c(path, ch, &t) != 0) {
            sv_printf(cn, "! ERROR extracting trigger c setup on chan %d: %s\n", ch,
                      klv3_get_error_message());
            return -1;
        }
        if (!trigger_c_known(what)) {
            sv_printf(cn, "! ERROR: Unknown trigger-C change %d at %s %d\n", what,
                      source_name(__FILE__), __LINE__);
            return -1;
        }
        std::string lines;
        // The text is printed before rc is tested, so that the reason for a refusal reaches the
        // session too; a non-zero rc then leaves this channel unwritten.
        const int rc = trigger_c_apply(t, ch, what, value, lines);
        if (!lines.empty()) sv_printf(cn, "%s", lines.c_str());
        if (rc != 0) return -1;
        const int wrc = klv3_set_trigger_c(path, ch, &t);
        if (wrc != 0) {
            sv_printf(cn, "! ERROR %s\n", klv3_get_error_message());
            return wrc;
        }
    }
    return 0;
}

// clang-format off
PARSE_TREE kelvane3_trigger_c_tree[] = {
    PT_COMMAND("save", "Save Trigger C setup for all Channels", "Path/File name", kSaveArgs, kelvane3_save_trigger_c),
    PT_COMMAND("set-arm-thres", "Set Trigger C Arm Threshold", "Path/Chan or -1 for all/New Value", kValueArgs, kelvane3_trigger_c_change_arm_thres),
    PT_COMMAND("set-end-thres", "Set Trigger C End Threshold", "Path/Chan or -1 for all/New Value", kValueArgs, kelvane3_trigger_c_change_end_thres),
    PT_COMMAND("set-sep", "Set Trigger C First differential separation", "Path/Chan or -1 for all/New Value", kValueArgs, kelvane3_trigger_c_change_sep),
    PT_COMMAND("adjust-otd-start", "Adjust timing of OTD Event signal Start", "Path/Chan or -1 for all/Delta T", kValueArgs, kelvane3_trigger_c_change_otd_start),
    PT_COMMAND("adjust-otd-stop", "Adjust timing of OTD Event signal Stop", "Path/Chan or -1 for all/Delta T/Over Thres Length with current settings if know", kOtdStopArgs, kelvane3_trigger_c_change_otd_stop),
    PT_COMMAND("set-ave-mode", "Set Averageing mode", "Path/Chan or -1 for all/Average 4 (default Average 2)/Average 8/Average 16", kAveModeArgs, kelvane3_trigger_c_change_avemode),
    PT_COMMAND("set-min-width", "Set Minimum Width", "Path/Chan or -1 for all/Minimum Pulse Width", kValueArgs, kelvane3_trigger_c_change_min_width),
    PT_END,
};
// clang-format on
