#pragma once
// The change rules of the trigger-B and trigger-C records: one change of
// one channel's record, with every value held to its hardware field.  They
// touch no session and no card: the clamp lines ("# ...") and a refusal's
// line ("! ...") are appended to `out`, so the rules are tested on records
// alone and the change engines (koserver/klv3cmd/trigger/trigger_cmds.h) print them.

#include "klv3/card/kelvane3_chan_proc.h"

#include <string>

namespace klv3::card {

// Change codes of trigger B.
enum TriggerBChange : int {
    TRIGB_ARM_THRES = 1,
    TRIGB_END_THRES = 2,
    TRIGB_REARM_THRES = 3,
    TRIGB_SEP1 = 4,
    TRIGB_SEP2 = 5,
    TRIGB_CFD_START = 6,
    TRIGB_CFD_STOP = 7,
    TRIGB_OTD_START = 8,
    TRIGB_OTD_STOP = 9,
    TRIGB_AVEMODE = 10,
    TRIGB_END_DIV = 11,
    TRIGB_FAST_ARM_THRES = 12,
    TRIGB_FAST_END_THRES = 13,
    TRIGB_FAST_ALIGN = 14,
    TRIGB_VARIABLE_DELAY = 15,
    TRIGB_CFD_WIDTH = 16,
    TRIGB_CFD_WINDOW = 20,
};

// Change codes of trigger C.
enum TriggerCChange : int {
    TRIGC_ARM_THRES = 1,
    TRIGC_END_THRES = 2,
    TRIGC_SEP = 4,
    TRIGC_OTD_START = 8,
    TRIGC_OTD_STOP = 9,
    TRIGC_AVEMODE = 10,
    TRIGC_MIN_WIDTH = 21,
};

// The firmware's trigger-B separations: stored as the separation less
// `sep_offset`, at most `sep_max`.
struct TriggerBLimits {
    int sep_offset = 3;
    int sep_max = 127;
};

inline constexpr int kTriggerMaxThres = 1023;
inline constexpr int kTriggerCSepOffset = 3;
inline constexpr int kTriggerCMaxMinWidth = 127;

// Codes the rules know (trigger B's code 15 is known and always refused).
bool trigger_b_known(int what);
bool trigger_c_known(int what);
// Codes that set a threshold (0 .. 1023, checked before any channel).
bool trigger_b_is_threshold(int what);
bool trigger_c_is_threshold(int what);
bool threshold_ok(int value);
// Codes that move a timing by `value` (with `otd_len` and `dt2` as below).
// A move, the over-threshold length and the window's end beyond
// +-kTriggerMaxTimingChange cycles exceed every field they touch many times
// over and are refused: false with the refusal line appended to `out`.
inline constexpr int kTriggerMaxTimingChange = 65535;
bool trigger_b_is_timing(int what);
bool trigger_c_is_timing(int what);
bool timing_change_ok(int chan, int value, int otd_len, int dt2, std::string &out);
// A trigger C change's value that no record takes (a threshold, a minimum
// width, a timing move out of range), as channel `chan` would refuse it:
// false with the refusal line appended to `out`.  Needs no record, so a
// change checks it before it reads or writes any channel.
bool trigger_c_value_ok(int chan, int what, int value, std::string &out);

// Applies change `what` by `value` to channel `chan`'s record: 0, or -1
// with the refusal line appended to `out` (the record then unchanged).
// `otd_len` is the over-threshold length measured with the current
// settings (0 or less when unknown); `dt2` the end of the CFD window of
// code 20.
int trigger_b_apply(Kelvane3_TriggerB &t, int chan, int what, int value, int otd_len, int dt2,
                    const TriggerBLimits &limits, std::string &out);
int trigger_c_apply(Kelvane3_TriggerC &t, int chan, int what, int value, std::string &out);

} // namespace klv3::card
