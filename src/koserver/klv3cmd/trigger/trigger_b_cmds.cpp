// The `kelvane3 trigger-b` subtree: single trigger-B settings of one channel
// or every channel through the change engine, and the replay script of
// every channel's record.

#include "common/string_printf.h"
#include "klv3/card/kelvane3_chan_proc.h"
#include "klv3/card/kelvane3_trigger_rules.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "koserver/klv3cmd/trigger/trigger_cmds.h"
#include "koserver/klv3cmd/trigger/trigger_select.h"
#include "koserver/klv3cmd/trigger/trigger_tree.h"
#include "lang/parse_tree.h"
#include "session_api/session_api.h"

#include <cstdio>
#include <memory>
#include <string>

using namespace klv3::card;
using namespace ko::klv3cmd;

namespace {

using ko::lang::pt_qual_bit;

constexpr char kSaveArgs[] = "%d %s = %d";
// Shared by the rows that take one number: path, channel and value. Whether the number is a new
// setting or a shift depends on the command.
constexpr char kValueArgs[] = "%d %d %d = %d";
// The argument after the `+` is optional: the over-threshold length, which only adjust-otd-stop
// takes.
constexpr char kOtdStopArgs[] = "%d %d %d + %d = %d";
constexpr char kAveModeArgs[] = "%d %d ave2 ave4 ave8 = %d";
constexpr char kEndDivArgs[] = "%d %d end-div-2 end-div-4 = %d";
// Stretch and trim both follow the `+`, so `reset-otd` can be typed with just path and channel.
constexpr char kResetOtdArgs[] = "%d %d + %d %d = %d";

constexpr int AVE2 = pt_qual_bit(kAveModeArgs, "ave2");
constexpr int AVE4 = pt_qual_bit(kAveModeArgs, "ave4");
constexpr int AVE8 = pt_qual_bit(kAveModeArgs, "ave8");
constexpr int END_DIV_2 = pt_qual_bit(kEndDivArgs, "end-div-2");
constexpr int END_DIV_4 = pt_qual_bit(kEndDivArgs, "end-div-4");

// This limit and the next are inclusive: 63 and 31 are still accepted by
// kelvane3_trigger_b_set_otd.
constexpr int kMaxOtdStretch = 63;
constexpr int kMaxOtdTrim = 31;
// The script's data delay is the record's plus 3 (set-trigger-b's
// detailed form stores it less 3).
constexpr int kDataDelayOffset = 3;

// Fetches the separation offset and maximum of this path. The save command needs the offset to
// print separations and the change engine passes both on, so each calls this first and stops on a
// non-zero code.
int read_limits(int cn, int path, TriggerBLimits &limits) {
    const int rc = klv3_trigger_b_get_diff_params(path, &limits.sep_offset, &limits.sep_max);
    if (rc != 0)
        sv_printf(cn, "! ERROR Reading trigger B hardware limits: %s\n", klv3_get_error_message());
    return rc;
}

// Any failure becomes -1 here, whereas write_record hands the library's own code back to the
// caller.
int read_record(int cn, int path, int chan, Kelvane3_TriggerB &t) {
    if (klv3_get_trigger_b(path, chan, &t) == 0) return 0;
    sv_printf(cn, "! ERROR extracting trigger b setup on chan %d: %s\n", chan,
              klv3_get_error_message());
    return -1;
}

// Writes the whole record, so callers start from one just read with read_record to keep the fields
// they do not change.
int write_record(int cn, int path, int chan, const Kelvane3_TriggerB &t) {
    const int rc = klv3_set_trigger_b(path, chan, &t);
    if (rc != 0) sv_printf(cn, "! ERROR %s\n", klv3_get_error_message());
    return rc;
}

// One line of the replay script.
std::string script_line(int path, int chan, const Kelvane3_TriggerB &t,
                        const TriggerBLimits &limits) {
    // The numbers must stand in the order set-trigger-b expects. The record holds separations less
    // the hardware offset and the data delay less 3, so both are added back: with an offset of 2,
    // a stored sep1 of 3 prints as 5, and a stored delay of 4 prints as 7.
    std::string line =
        ko::string_printf("kelvane3 set-trigger-b %d %d %d %d %d %d %d %d %d %d %d %d", path, chan,
                          t.arm_thres, t.end_thres, t.rearm_thres, t.sep1 + limits.sep_offset,
                          t.sep2 + limits.sep_offset, t.data_delay + kDataDelayOffset, t.event_time,
                          t.over_thres_delay, t.over_thres_stretch, t.over_thres_trim);
    static const char *const kAve[] = {"", " ave2", " ave4", " ave8"};
    // The range test keeps the index inside kAve; mode 0 needs no keyword.
    if (t.avemode >= 1 && t.avemode <= 3) line += kAve[t.avemode];
    // Bit 0 of enable is the CFD signal and bit 1 the OTD signal, so a value of 3 writes both
    // keywords.
    if (t.enable & 1) line += " enb-cfd";
    if (t.enable & 2) line += " enb-otd";
    if (t.two_over_mode) line += " two-over";
    // The sense is reversed: the record stores "disabled" while the keyword asks for splitting, so
    // a stored 0 has to print `split`.
    if (t.disable_split == 0) line += " split";
    if (t.combined) line += " combined";
    // 9 and 8 are the codes kelvane3_trigger_b_change_end_div uses for the same two keywords. Any
    // other value prints nothing.
    if (t.scaled_thres_mode == 9) line += " end-div-2";
    if (t.scaled_thres_mode == 8) line += " end-div-4 ";
    // Here the keyword switches the feature off, so it is written when the stored flag is 0.
    if (t.enb_otd_split == 0) line += " no-split-otd";
    // The fast settings are written only while the fast OTD is enabled. With it off, the values
    // still held in the record do not appear in the script.
    if (t.enb_fast_otd) {
        static const char *const kFastAve[] = {"", " fast-ave2", " fast-ave4", " fast-ave8"};
        if (t.fast_avemode >= 1 && t.fast_avemode <= 3) line += kFastAve[t.fast_avemode];
        // The record holds the fast separation less one: a stored 4 is written as `fast-sep 5`.
        line += ko::string_printf(" fast-sep %d ", t.fast_sep1 + 1);
        line += ko::string_printf(" fast-align %d", t.fast_align);
        line += ko::string_printf(" fast-arm %d", t.fast_arm_thres);
        line += ko::string_printf(" fast-end %d", t.fast_end_thres);
        if (t.enb_fast_diff2) line += " fast-diff2";
    }
    // split-touching is written only together with the variable CFD width.
    if (t.enb_variable_width) {
        line += ko::string_printf(" vary-cfd %d ", t.variable_width_delay);
        if (t.enb_split_touching) line += " split-touching";
    }
    // Without a keyword set-trigger-b enables both event signals: a
    // disabled channel must say so to stay disabled.
    if (t.enable == 0) line += " disable";
    return line + "\n";
}

// ---- subtree handlers ----

int kelvane3_save_trigger_b(int, int cn, int path, const char *file) {
    // Writes one set-trigger-b line per channel, so that running the file restores the set-up. The
    // limits come first because script_line needs the separation offset for each channel.
    TriggerBLimits limits;
    if (const int rc = read_limits(cn, path, limits); rc != 0) return rc;
    const int nchan = klv3_get_num_chan(path);
    // The channel count is checked before the file is opened, so a failure up to here does not
    // touch an existing file of that name.
    if (nchan < 0) {
        sv_printf(cn, "! ERROR %s\n", klv3_get_error_message());
        return nchan;
    }
    ScriptFile out(file);
    if (!out) {
        sv_printf(cn, "! ERROR: Cannot open output file %s for kelvane3 trigger-b setup: %s\n",
                  file, out.why());
        return -1;
    }
    for (int chan = 0; chan < nchan; ++chan) {
        // A fresh record for each channel, so no field of the previous channel can carry over.
        Kelvane3_TriggerB t{};
        if (read_record(cn, path, chan, t) != 0) return -1;
        out.write(script_line(path, chan, t, limits));
    }
    // The loop does not test single writes, so an output error is reported from here. Without this
    // check a full disk could pass as a good save.
    if (!out.close()) {
        sv_printf(cn, "! ERROR: Cannot write output file %s for kelvane3 trigger-b setup: %s\n",
                  file, out.why());
        return -1;
    }
    return 0;
}

// This handler and the similar ones below only add the code of the setting; checking, reading and
// writing happen in kelvane3_trigger_b_change. The two trailing zeros are otd_len and dt2, which
// these changes do not supply.
int kelvane3_trigger_b_change_arm_thres(int, int cn, int path, int chan, int v) {
    return kelvane3_trigger_b_change(cn, path, chan, TRIGB_ARM_THRES, v, 0, 0);
}
int kelvane3_trigger_b_change_end_thres(int, int cn, int path, int chan, int v) {
    return kelvane3_trigger_b_change(cn, path, chan, TRIGB_END_THRES, v, 0, 0);
}
int kelvane3_trigger_b_change_rearm_thres(int, int cn, int path, int chan, int v) {
    return kelvane3_trigger_b_change(cn, path, chan, TRIGB_REARM_THRES, v, 0, 0);
}
// The fast thresholds use codes of their own, so changing one is a separate request from changing
// the normal arm or end threshold.
int kelvane3_trigger_b_change_fast_arm_thres(int, int cn, int path, int chan, int v) {
    return kelvane3_trigger_b_change(cn, path, chan, TRIGB_FAST_ARM_THRES, v, 0, 0);
}
int kelvane3_trigger_b_change_fast_end_thres(int, int cn, int path, int chan, int v) {
    return kelvane3_trigger_b_change(cn, path, chan, TRIGB_FAST_END_THRES, v, 0, 0);
}
int kelvane3_trigger_b_change_sep1(int, int cn, int path, int chan, int v) {
    return kelvane3_trigger_b_change(cn, path, chan, TRIGB_SEP1, v, 0, 0);
}
int kelvane3_trigger_b_change_sep2(int, int cn, int path, int chan, int v) {
    return kelvane3_trigger_b_change(cn, path, chan, TRIGB_SEP2, v, 0, 0);
}
// In the four start and stop handlers v is a shift in time, not a new position, as the `Delta T`
// of their help texts says. Repeating such a command therefore asks for a further shift.
int kelvane3_trigger_b_change_cfd_start(int, int cn, int path, int chan, int v) {
    return kelvane3_trigger_b_change(cn, path, chan, TRIGB_CFD_START, v, 0, 0);
}
int kelvane3_trigger_b_change_cfd_stop(int, int cn, int path, int chan, int v) {
    return kelvane3_trigger_b_change(cn, path, chan, TRIGB_CFD_STOP, v, 0, 0);
}
int kelvane3_trigger_b_change_otd_start(int, int cn, int path, int chan, int v) {
    return kelvane3_trigger_b_change(cn, path, chan, TRIGB_OTD_START, v, 0, 0);
}
// The one handler here that passes otd_len on, since moving the OTD stop can depend on the
// over-threshold length.
int kelvane3_trigger_b_change_otd_stop(int, int cn, int path, int chan, int v, int otd_len) {
    return kelvane3_trigger_b_change(cn, path, chan, TRIGB_OTD_STOP, v, otd_len, 0);
}
int kelvane3_trigger_b_change_avemode(int quals, int cn, int path, int chan) {
    // The largest average wins if several keywords are typed, and none gives 0, which turns
    // averaging off. The codes 1 to 3 are those script_line uses to index its keyword table.
    const int mode = (quals & AVE8) ? 3 : (quals & AVE4) ? 2 : (quals & AVE2) ? 1 : 0;
    return kelvane3_trigger_b_change(cn, path, chan, TRIGB_AVEMODE, mode, 0, 0);
}
int kelvane3_trigger_b_change_end_div(int quals, int cn, int path, int chan) {
    // `end-div-4` wins if both are typed; no keyword gives 0, the off state. The codes must match
    // those script_line tests, or a saved script would lose the setting.
    const int mode = (quals & END_DIV_4) ? 8 : (quals & END_DIV_2) ? 9 : 0;
    return kelvane3_trigger_b_change(cn, path, chan, TRIGB_END_DIV, mode, 0, 0);
}
int kelvane3_trigger_b_set_fast_align(int, int cn, int path, int chan, int v) {
    return kelvane3_trigger_b_change(cn, path, chan, TRIGB_FAST_ALIGN, v, 0, 0);
}
// The help text gives v as `Delta T`, an adjustment of the event length, whereas
// kelvane3_trigger_b_set_cfd_width below uses a separate code to set the length itself.
int kelvane3_trigger_b_change_variable_delay(int, int cn, int path, int chan, int v) {
    return kelvane3_trigger_b_change(cn, path, chan, TRIGB_VARIABLE_DELAY, v, 0, 0);
}
int kelvane3_trigger_b_set_cfd_width(int, int cn, int path, int chan, int v) {
    return kelvane3_trigger_b_change(cn, path, chan, TRIGB_CFD_WIDTH, v, 0, 0);
}

// Sets stretch and trim together without the change engine, whose calls carry one setting at a
// time. Both values are checked before the loop, so a bad one changes no channel.
int kelvane3_trigger_b_set_otd(int, int cn, int path, int chan, int stretch, int trim) {
    const ChannelRange r = select_channels(cn, path, chan, "kelvane3_trigger_b_set_otd");
    // An empty selection without an error returns 0: having no channel to change is not a failure.
    if (r.rc != 0 || r.empty()) return r.rc;
    if (stretch < 0 || stretch > kMaxOtdStretch) {
        sv_printf(cn, "# ERROR: Required OTD stretch in range 0...%d, not %d\n", kMaxOtdStretch,
                  stretch);
        return -1;
    }
    if (trim < 0 || trim > kMaxOtdTrim) {
        sv_printf(cn, "# ERROR: Required OTD trim in range 0...%d, not %d\n", kMaxOtdTrim, trim);
        return -1;
    }
    for (int ch = r.first; ch <= r.last; ++ch) {
        // Read, change two fields, write back: the other settings of the channel survive because
        // the whole record is written.
        Kelvane3_TriggerB t{};
        if (read_record(cn, path, ch, t) != 0) return -1;
        t.over_thres_stretch = stretch;
        t.over_thres_trim = trim;
        // The loop stops at the first failure and does not undo earlier channels. If channel 3 of
        // 0..7 fails, 0 to 2 already have the new values and 4 to 7 keep the old ones.
        if (const int rc = write_record(cn, path, ch, t); rc != 0) return rc;
    }
    return 0;
}

} // namespace

// The change engine behind the single-setting commands. It reads the hardware limits, selects the
// channels and checks the request once, then reads, changes and writes the record of each channel
// in turn. It returns 0 on success or for an empty selection.
int kelvane3_trigger_b_change(int cn, int path, int chan, int what, int value, int otd_len,
                              int dt2) {
    TriggerBLimits limits;
    if (const int rc = read_limits(cn, path, limits); rc != 0) return rc;
    const ChannelRange r = select_channels(cn, path, chan, "kelvane3_trigger_b_change");
    if (r.rc != 0 || r.empty()) return r.rc;
    // Checked ahead of the loop, so an unknown code is refused before a record is read.
    if (!trigger_b_known(what)) {
        sv_printf(cn, "! ERROR: Unknown triggerb change %d at %s %d\n", what, source_name(__FILE__),
                  __LINE__);
        return -1;
    }
    // The value is the same for the whole selection, so one check before the loop is enough. The
    // message names just the first channel, even when several were selected.
    if (trigger_b_is_threshold(what) && !threshold_ok(value)) {
        sv_printf(cn, "! Threshold %d for chan %d is out of range 0..1023\n", value, r.first);
        return -1;
    }
    // timing_change_ok is called only for timing codes and leaves its message in line, which lives
    // just as long as this if. It is given the first channel of the selection and runs before a
    // record is changed.
    if (std::string line;
        trigger_b_is_timing(what) && !timing_change_ok(r.first, value, otd_len, dt2, line)) {
        sv_printf(cn, "%s", line.c_str());
        return -1;
    }
    for (int ch = r.first; ch <= r.last; ++ch) {
        Kelvane3_TriggerB t{};
        if (read_record(cn, path, ch, t) != 0) return -1;
        // Collects the text of the apply step. It is printed before the result is tested, so
        // messages come out for an accepted change as well as for a refused one.
        std::string lines;
        // The change is made on the local copy t. If it is refused, the loop ends before
        // write_record and this channel keeps its old record.
        const int rc = trigger_b_apply(t, ch, what, value, otd_len, dt2, limits, lines);
        if (!lines.empty()) sv_printf(cn, "%s", lines.c_str());
        if (rc != 0) return -1;
        // Channels already written stay changed when a later one fails, so after an error a
        // selection of several channels may hold both old and new settings.
        if (const int wrc = write_record(cn, path, ch, t); wrc != 0) return wrc;
    }
    return 0;
}

// clang-format off
PARSE_TREE kelvane3_trigger_b_tree[] = {
    PT_COMMAND("save", "Save Trigger B setup for all Channels", "Path/File name", kSaveArgs, kelvane3_save_trigger_b),
    PT_COMMAND("set-arm-thres", "Set Trigger B Arm Threshold", "Path/Chan or -1 for all/New Value", kValueArgs, kelvane3_trigger_b_change_arm_thres),
    PT_COMMAND("set-end-thres", "Set Trigger B End Threshold", "Path/Chan or -1 for all/New Value", kValueArgs, kelvane3_trigger_b_change_end_thres),
    PT_COMMAND("set-rearm-thres", "Set Trigger B ReArm Threshold", "Path/Chan or -1 for all/New Value", kValueArgs, kelvane3_trigger_b_change_rearm_thres),
    PT_COMMAND("set-fast-arm-thres", "Set Trigger B Fast Arm Threshold", "Path/Chan or -1 for all/New Value", kValueArgs, kelvane3_trigger_b_change_fast_arm_thres),
    PT_COMMAND("set-fast-end-thres", "Set Trigger B Fast End Threshold", "Path/Chan or -1 for all/New Value", kValueArgs, kelvane3_trigger_b_change_fast_end_thres),
    PT_COMMAND("set-sep1", "Set Trigger B First differential separation", "Path/Chan or -1 for all/New Value", kValueArgs, kelvane3_trigger_b_change_sep1),
    PT_COMMAND("set-sep2", "Set Trigger B Second differential separation", "Path/Chan or -1 for all/New Value", kValueArgs, kelvane3_trigger_b_change_sep2),
    PT_COMMAND("adjust-cfd-start", "Adjust timing of CFD Event signal Start", "Path/Chan or -1 for all/Delta T", kValueArgs, kelvane3_trigger_b_change_cfd_start),
    PT_COMMAND("adjust-cfd-stop", "Adjust timing of CFD Event signal Stop", "Path/Chan or -1 for all/Delta T", kValueArgs, kelvane3_trigger_b_change_cfd_stop),
    PT_COMMAND("adjust-otd-start", "Adjust timing of OTD Event signal Start", "Path/Chan or -1 for all/Delta T", kValueArgs, kelvane3_trigger_b_change_otd_start),
    PT_COMMAND("adjust-otd-stop", "Adjust timing of OTD Event signal Stop", "Path/Chan or -1 for all/Delta T/Over Thres Length with current settings if know", kOtdStopArgs, kelvane3_trigger_b_change_otd_stop),
    PT_COMMAND("set-ave-mode", "Set Averageing mode", "Path/Chan or -1 for all/Average 2 (default No averageing)/Average4/Average 8", kAveModeArgs, kelvane3_trigger_b_change_avemode),
    PT_COMMAND("set-scaled-end-thres", "Set Scaled end threshold mode", "Path/Chan or -1 for all/Max divided 2 (default Off)/Max Divided 4", kEndDivArgs, kelvane3_trigger_b_change_end_div),
    PT_COMMAND("reset-otd", "Set Over Threshold stretch and trim values", "Path/Chan or -1 for all/Stretch time (default 0)/Trim Time (Default0)", kResetOtdArgs, kelvane3_trigger_b_set_otd),
    PT_COMMAND("set-fast-align", "Set fast align timing, adjusting OTD delay to compensate", "Path/Chan or -1 for all/Delta T", kValueArgs, kelvane3_trigger_b_set_fast_align),
    PT_COMMAND("adjust-vary-cfd", "Adjust the event length in Variable width CFD Mode", "Path/Chan or -1 for all/Delta T", kValueArgs, kelvane3_trigger_b_change_variable_delay),
    PT_COMMAND("set-cfd-width", "Set the CFD event length (timeout ) in Variable width CFD Mode", "Path/Chan or -1 for all/Delta T", kValueArgs, kelvane3_trigger_b_set_cfd_width),
    PT_END,
};
// clang-format on
