// Channel processing registers: packing of the trigger, crosstalk, ringing,
// calibration, window and threshold settings into the words of a channel's
// region-0 block, and unpacking them again.  Each word's layout is written
// down once (kelvane3_chan_regs.h and the tables below) and both directions
// use it.

#include "klv3/card/kelvane3_chan_proc.h"

#include "klv3/card/kelvane3_chan_regs.h"
#include "klv3/system/kelvane3_features.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>

using klv3::path_ok;
using klv3::set_error;
using namespace klv3::regs;

namespace {

// How a record member fills its bits: a value cut to the width (taken from
// bit `from_bit` of the member on), or a flag that is 1 when the member is
// non-zero.  A field with `only_with` is packed only while that member is
// non-zero; reading back fills every field.
enum class Kind { Value, Flag };

template <class Rec> struct FieldMap {
    int Rec::*member;
    int word; // index in the record's words
    Bits bits;
    Kind kind = Kind::Value;
    int from_bit = 0;
    int Rec::*only_with = nullptr;
};

template <class Rec, std::size_t N>
void pack(const Rec &r, std::span<const FieldMap<Rec>> map, std::array<std::uint32_t, N> &w) {
    w.fill(0);
    for (const auto &f : map) {
        if (f.only_with && r.*f.only_with == 0) continue;
        const int v = r.*f.member;
        const std::uint32_t bits =
            f.kind == Kind::Flag ? (v != 0 ? 1u : 0u) : static_cast<std::uint32_t>(v) >> f.from_bit;
        w[static_cast<std::size_t>(f.word)] |= f.bits.put(bits);
    }
}

template <class Rec, std::size_t N>
void unpack(const std::array<std::uint32_t, N> &w, std::span<const FieldMap<Rec>> map, Rec &r) {
    r = Rec{};
    for (const auto &f : map)
        r.*f.member |=
            static_cast<int>(f.bits.get(w[static_cast<std::size_t>(f.word)]) << f.from_bit);
}

// ---------------------------------------------------------------------------
// Trigger B: thresholds (10), time A (11), time B (12), fast trigger (21),
// time C (22).

using TB = Kelvane3_TriggerB;
enum { kBThres, kBTimeA, kBTimeB, kBFast, kBTimeC, kBWords };

constexpr FieldMap<TB> kTriggerB[] = {
    {&TB::arm_thres, kBThres, {0, 10}},
    {&TB::end_thres, kBThres, {10, 10}},
    {&TB::rearm_thres, kBThres, {20, 10}},
    {&TB::two_over_mode, kBThres, {30, 1}, Kind::Flag},
    {&TB::enable, kBThres, {31, 1}, Kind::Value, 0},
    {&TB::sep1, kBTimeA, {0, 7}},
    {&TB::sep2, kBTimeA, {7, 7}},
    {&TB::data_delay, kBTimeA, {14, 7}},
    {&TB::event_time, kBTimeA, {21, 7}},
    {&TB::avemode, kBTimeA, {28, 2}},
    {&TB::disable_split, kBTimeA, {30, 1}, Kind::Flag},
    {&TB::enable, kBTimeA, {31, 1}, Kind::Value, 1},
    {&TB::over_thres_delay, kBTimeB, {0, 5}},
    {&TB::over_thres_stretch, kBTimeB, {8, 6}},
    {&TB::over_thres_trim, kBTimeB, {16, 5}},
    {&TB::enb_otd_split, kBTimeB, {29, 1}, Kind::Flag},
    {&TB::fast_avemode, kBFast, {0, 2}, Kind::Value, 0, &TB::enb_fast_otd},
    {&TB::fast_sep1, kBFast, {2, 5}, Kind::Value, 0, &TB::enb_fast_otd},
    {&TB::fast_align, kBFast, {7, 4}, Kind::Value, 0, &TB::enb_fast_otd},
    {&TB::fast_arm_thres, kBFast, {11, 10}, Kind::Value, 0, &TB::enb_fast_otd},
    {&TB::fast_end_thres, kBFast, {21, 10}, Kind::Value, 0, &TB::enb_fast_otd},
    {&TB::enb_fast_otd, kBFast, {31, 1}, Kind::Flag},
    {&TB::enb_variable_width, kBTimeC, {0, 1}, Kind::Flag},
    {&TB::variable_width_delay, kBTimeC, {1, 5}, Kind::Value, 0, &TB::enb_variable_width},
    {&TB::enb_split_touching, kBTimeC, {6, 1}, Kind::Flag, 0, &TB::enb_variable_width},
    {&TB::enb_fast_diff2, kBTimeC, {7, 1}, Kind::Flag, 0, &TB::enb_fast_otd},
};
// Time B's scaled-threshold mode: bit 31 "on", bit 30 its bit 0; read back
// as 8 or 9.
constexpr Bits kScaledOn{31, 1};
constexpr Bits kScaledLow{30, 1};

// ---------------------------------------------------------------------------
// Trigger C: over-threshold servo word (13), thresholds (14).

using TC = Kelvane3_TriggerC;
enum { kCServo, kCThres, kCWords };

constexpr FieldMap<TC> kTriggerC[] = {
    {&TC::over_thres_servo_delay, kCServo, {0, 5}},
    {&TC::over_thres_servo_stretch, kCServo, {8, 6}},
    {&TC::over_thres_servo_trim, kCServo, {16, 4}},
    {&TC::min_width, kCServo, {21, 7}},
    {&TC::use_det_reset_b, kCServo, {30, 1}, Kind::Flag},
    {&TC::use_det_reset_c, kCServo, {31, 1}, Kind::Flag},
    {&TC::arm_thres, kCThres, {0, 10}},
    {&TC::end_thres, kCThres, {10, 10}},
    {&TC::sep1, kCThres, {20, 7}},
    {&TC::avemode, kCThres, {27, 2}},
    {&TC::two_over_mode, kCThres, {29, 1}, Kind::Flag},
    {&TC::enb_negative, kCThres, {30, 1}, Kind::Flag},
    {&TC::ignore_near_glitch, kCThres, {31, 1}, Kind::Flag},
};

// ---------------------------------------------------------------------------
// Other words.

// Ringing subtraction (15): scale and delay-3 of A and B.
constexpr Bits kRingScaleA{0, 11}, kRingDelayA{11, 5}, kRingScaleB{16, 11}, kRingDelayB{27, 5};
constexpr double kRingScaleUnit = 2048.0;
constexpr int kRingMinDelay = 3, kRingMaxDelay = 34;

// Reset detector B (5).
constexpr Bits kNegFrac{0, 4}, kPosFrac{4, 4}, kDiffBaseline{8, 1}, kTrigCMagic{9, 1};

// Crosstalk correction A (9), B (27), C (23).
constexpr Bits kXtkHasLen{0, 1}, kXtkLen{1, 7}, kXtkPreSamples{8, 6}, kXtkMinEng{14, 10},
    kXtkMaxDelete{24, 8};
constexpr Bits kXtkDeleteMode{0, 3}, kXtkServoDeleteTrigB{3, 1}, kXtkServoDelete{4, 4},
    kXtkServoMaxDelete{8, 8}, kXtkDelMinAgg{16, 10}, kXtkServoPreTime{26, 5},
    kXtkDisableSplit{31, 1};
constexpr Bits kXtkServoStretch{11, 6};

// Calibration events (16).
constexpr Bits kCalInternal{0, 1}, kCalPeriod{1, 14}, kCalExtFall{28, 1}, kCalTtl3{29, 1},
    kCalExtRise{30, 1}, kCalAvoid{31, 1};
constexpr int kCalMaxPeriod = 16383;

// Windows (24, 25).
constexpr Bits kWinLow{0, 16}, kWinHigh{16, 16};

// ---------------------------------------------------------------------------
// Word access.

int write_words(int path, int chan, int offset, std::initializer_list<std::uint32_t> words) {
    return klv3_write_reg(path, chan, 0, offset, static_cast<int>(words.size()), words.begin());
}

// Reads consecutive words into the outputs (null outputs are skipped); the
// outputs stay as they were when the read fails.
int read_words(int path, int chan, int offset, std::initializer_list<std::uint32_t *> outs) {
    std::array<std::uint32_t, 8> w{};
    int rc = klv3_read_reg(path, chan, 0, offset, static_cast<int>(outs.size()), w.data());
    if (rc != 0) return rc;
    std::size_t i = 0;
    for (std::uint32_t *o : outs) {
        if (o) *o = w[i];
        ++i;
    }
    return 0;
}

// The checks shared by the per-channel setters that keep copies or look at
// the channel's own card: path (-2), every channel (the setter calls itself
// per channel, `none` when there are none), a channel in use (-1), and the
// channel resolved to its card's leaf path.
struct ChannelTarget {
    int rc = 0; // non-zero: return it
    bool all = false;
    int leaf = -1;
    int chan_of_card = -1;
};

ChannelTarget target(const char *name, int path, int chan) {
    ChannelTarget t;
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", name, path);
        t.rc = -2;
        return t;
    }
    if (chan < 0) {
        t.all = true;
        return t;
    }
    if (chan >= Klv3Sys[path].num_chan) {
        set_error("%s: illegal channel specified (%d)", name, chan);
        t.rc = -1;
        return t;
    }
    t.rc = klv3_resolve_path(path, chan, &t.leaf, &t.chan_of_card);
    return t;
}

// Calls `one(chan)` for channels 0..num_chan-1 and answers the last result,
// or `none` when the path has no channels.
template <class F> int every_channel(const char *name, int path, int none, F one) {
    const int n = Klv3Sys[path].num_chan;
    if (n < 1) {
        if (none < 0) set_error("%s: illegal channel specified (%d)", name, -1);
        return none;
    }
    int rc = none;
    for (int c = 0; c < n; ++c) rc = one(c);
    return rc;
}

// A fraction as the ringing word stores it: times 2048, truncated toward
// zero, in the 11-bit field (a negative value in two's complement), so
// -1024..2047; nothing for a value the field cannot hold, or not a number.
std::optional<int> ringing_scale(double scale) {
    const double t = std::trunc(scale * kRingScaleUnit);
    if (!(t >= -1024.0 && t <= 2047.0)) return std::nullopt;
    return static_cast<int>(t);
}

} // namespace

// ---------------------------------------------------------------------------
// Plain words

int klv3_set_reset(int path, int chan, std::uint32_t resetA, std::uint32_t resetB,
                   std::uint32_t resetC) {
    return write_words(path, chan, kReset, {resetA, resetB, resetC});
}

int klv3_get_reset(int path, int chan, std::uint32_t *resetA, std::uint32_t *resetB,
                   std::uint32_t *resetC) {
    return read_words(path, chan, kReset, {resetA, resetB, resetC});
}

int klv3_set_mwd_multiplier(int path, int chan, std::uint32_t multiplier) {
    return write_words(path, chan, kReset, {multiplier});
}

int klv3_set_mwd_dc_offset(int path, int chan, std::uint32_t offset_val) {
    return write_words(path, chan, kMwdDcOffset, {offset_val});
}

int klv3_set_glitch(int path, int chan, std::uint32_t glitchA, std::uint32_t glitchB) {
    return write_words(path, chan, kGlitch, {glitchA, glitchB});
}

int klv3_get_glitch(int path, int chan, std::uint32_t *glitchA, std::uint32_t *glitchB) {
    return read_words(path, chan, kGlitch, {glitchA, glitchB});
}

int klv3_set_servo(int path, int chan, std::uint32_t servoA, std::uint32_t servoB,
                   std::uint32_t servoC) {
    return write_words(path, chan, kServo, {servoA, servoB, servoC});
}

int klv3_get_servo(int path, int chan, std::uint32_t *servoA, std::uint32_t *servoB,
                   std::uint32_t *servoC) {
    return read_words(path, chan, kServo, {servoA, servoB, servoC});
}

int klv3_set_rst_xtk(int path, int chan, std::uint32_t rst_xtk) {
    return write_words(path, chan, kRstXtk, {rst_xtk});
}

int klv3_get_rst_xtk(int path, int chan, std::uint32_t *rst_xtk) {
    return read_words(path, chan, kRstXtk, {rst_xtk});
}

int klv3_set_scope_search(int path, int chan, std::uint32_t scope_search) {
    return write_words(path, chan, kScopeSearch, {scope_search});
}

int klv3_get_scope_search(int path, int chan, std::uint32_t *scope_search) {
    return read_words(path, chan, kScopeSearch, {scope_search});
}

int klv3_set_trigger_regs_b(int path, int chan, std::uint32_t trigb_thres,
                            std::uint32_t trigb_timea, std::uint32_t trigb_timeb,
                            std::uint32_t trigb_fast, std::uint32_t trigb_timec) {
    const int first = write_words(path, chan, kTrigBThres, {trigb_thres, trigb_timea, trigb_timeb});
    const int second = write_words(path, chan, kTrigBFast, {trigb_fast, trigb_timec});
    return second < 0 ? second : first;
}

int klv3_get_trigger_regs_b(int path, int chan, std::uint32_t *trigb_thres,
                            std::uint32_t *trigb_timea, std::uint32_t *trigb_timeb,
                            std::uint32_t *trigb_fast, std::uint32_t *trigb_timec) {
    int rc = read_words(path, chan, kTrigBThres, {trigb_thres, trigb_timea, trigb_timeb});
    if (rc != 0) return rc;
    return read_words(path, chan, kTrigBFast, {trigb_fast, trigb_timec});
}

int klv3_set_trigger_regs_c(int path, int chan, std::uint32_t trigc_otd_servo,
                            std::uint32_t trigc_thres) {
    return write_words(path, chan, kTrigCServo, {trigc_otd_servo, trigc_thres});
}

int klv3_get_trigger_regs_c(int path, int chan, std::uint32_t *trigc_otd_servo,
                            std::uint32_t *trigc_thres) {
    return read_words(path, chan, kTrigCServo, {trigc_otd_servo, trigc_thres});
}

// ---------------------------------------------------------------------------
// Trigger records

int klv3_set_trigger_b(int path, int chan, const Kelvane3_TriggerB *trig_b) {
    Kelvane3_TriggerB defaults{};
    defaults.data_delay = 56;
    const Kelvane3_TriggerB &r = trig_b ? *trig_b : defaults;
    std::array<std::uint32_t, kBWords> w{};
    pack<TB>(r, kTriggerB, w);
    w[kBTimeB] |= kScaledOn.put(r.scaled_thres_mode != 0 ? 1u : 0u) |
                  kScaledLow.put(static_cast<std::uint32_t>(r.scaled_thres_mode));
    if (r.enb_fast_otd && klv3_has_dual_diff_trig(path, chan) != 1) {
        set_error(" klv3_set_trigger_b: Requested fast otd on channel %d, but it is not supported",
                  chan);
        return -1;
    }
    if (r.enb_variable_width && klv3_has_varaiable_width_cfd(path, chan) != 1) {
        set_error(" klv3_set_trigger_b: Requestedvariable width CFD on channel %d, but it is not "
                  "supported",
                  chan);
        return -1;
    }
    return klv3_set_trigger_regs_b(path, chan, w[kBThres], w[kBTimeA], w[kBTimeB], w[kBFast],
                                   w[kBTimeC]);
}

int klv3_get_trigger_b(int path, int chan, Kelvane3_TriggerB *trig_b) {
    std::array<std::uint32_t, kBWords> w{};
    int rc = klv3_get_trigger_regs_b(path, chan, &w[kBThres], &w[kBTimeA], &w[kBTimeB], &w[kBFast],
                                     &w[kBTimeC]);
    if (rc != 0) return rc;
    Kelvane3_TriggerB r;
    unpack<TB>(w, kTriggerB, r);
    r.scaled_thres_mode =
        kScaledOn.get(w[kBTimeB]) ? 8 + static_cast<int>(kScaledLow.get(w[kBTimeB])) : 0;
    if (trig_b) *trig_b = r;
    return 0;
}

int klv3_set_trigger_c(int path, int chan, const Kelvane3_TriggerC *trig_c) {
    const Kelvane3_TriggerC zero{};
    std::array<std::uint32_t, kCWords> w{};
    pack<TC>(trig_c ? *trig_c : zero, kTriggerC, w);
    return klv3_set_trigger_regs_c(path, chan, w[kCServo], w[kCThres]);
}

int klv3_get_trigger_c(int path, int chan, Kelvane3_TriggerC *trig_c) {
    std::array<std::uint32_t, kCWords> w{};
    int rc = klv3_get_trigger_regs_c(path, chan, &w[kCServo], &w[kCThres]);
    if (rc != 0) return rc;
    Kelvane3_TriggerC r;
    unpack<TC>(w, kTriggerC, r);
    if (trig_c) *trig_c = r;
    return 0;
}

// ---------------------------------------------------------------------------
// Ringing subtraction

int klv3_set_trigger_b_ringing(int path, int chan, double scale_a, int delay_a, double scale_b,
                               int delay_b) {
    // A scale past the field would be cut to another one: refused before
    // anything is written.
    const std::optional<int> sa = ringing_scale(scale_a);
    const std::optional<int> sb = ringing_scale(scale_b);
    if (!sa || !sb) {
        set_error("klv3_set_trigger_b_ringing: %s=%g not in range -0.5 <= scale < 1",
                  sa ? "scale_b" : "scale_a", sa ? scale_b : scale_a);
        return -1;
    }
    const int ia = *sa;
    const int ib = *sb;
    if (ia == 0) delay_a = kRingMinDelay;
    if (ib == 0) delay_b = kRingMinDelay;
    if (delay_a < kRingMinDelay || delay_a > kRingMaxDelay) {
        set_error(" klv3_set_trigger_b_ringing: delay_a=%d not in range %d < delay < %d", delay_a,
                  kRingMinDelay, kRingMaxDelay);
        return -1;
    }
    if (delay_b < kRingMinDelay || delay_b > kRingMaxDelay) {
        set_error(" klv3_set_trigger_b_ringing: delay_b=%d not in range %d < delay < %d", delay_b,
                  kRingMinDelay, kRingMaxDelay);
        return -1;
    }
    const std::uint32_t word =
        kRingScaleA.put(static_cast<std::uint32_t>(ia)) |
        kRingDelayA.put(static_cast<std::uint32_t>(delay_a - kRingMinDelay)) |
        kRingScaleB.put(static_cast<std::uint32_t>(ib)) |
        kRingDelayB.put(static_cast<std::uint32_t>(delay_b - kRingMinDelay));
    const int rc = write_words(path, chan, kRinging, {word});
    if ((ia != 0 || ib != 0) && klv3_get_ringing_sub(path, chan) == 0) {
        set_error("klv3_set_trigger_b_ringing: Ringing subtraction requested but firmware does "
                  "not support it");
        return -1;
    }
    return rc;
}

int klv3_get_trigger_b_ringing(int path, int chan, double *scale_a, int *delay_a, double *scale_b,
                               int *delay_b) {
    std::uint32_t w = 0;
    int rc = read_words(path, chan, kRinging, {&w});
    if (rc != 0) return rc;
    if (scale_a) *scale_a = kRingScaleA.get(w) / kRingScaleUnit;
    if (delay_a) *delay_a = static_cast<int>(kRingDelayA.get(w)) + kRingMinDelay;
    if (scale_b) *scale_b = kRingScaleB.get(w) / kRingScaleUnit;
    if (delay_b) *delay_b = static_cast<int>(kRingDelayB.get(w)) + kRingMinDelay;
    return 0;
}

// ---------------------------------------------------------------------------
// Reset detector B bits

namespace {

int modify_reset_b(int path, int chan, std::initializer_list<std::pair<Bits, int>> fields) {
    std::uint32_t w = 0;
    int rc = read_words(path, chan, kResetB, {&w});
    if (rc != 0) return rc;
    for (const auto &[bits, v] : fields) w = bits.replace(w, static_cast<std::uint32_t>(v));
    return write_words(path, chan, kResetB, {w});
}

} // namespace

int klv3_set_diff_baseline_shifts_offset(int path, int chan, int neg_frac, int pos_frac) {
    return modify_reset_b(path, chan, {{kNegFrac, neg_frac}, {kPosFrac, pos_frac}});
}

int klv3_enable_diff_baseline(int path, int chan, int enable) {
    return modify_reset_b(path, chan, {{kDiffBaseline, enable}});
}

int klv3_enable_trigc_magic(int path, int chan, int enable) {
    return modify_reset_b(path, chan, {{kTrigCMagic, enable}});
}

// ---------------------------------------------------------------------------
// Crosstalk correction

int klv3_set_xtk_corr(int path, int chan, int len, int pre_samples, int min_eng, int max_delete,
                      int delete_mode, int enb_servo_delete_trig_b, int servo_max_delete,
                      int servo_delete, int del_min_agg, int disable_split, int servo_pre_time,
                      int servo_stretch, int discard_flags) {
    static constexpr const char *kName = "klv3_set_xtk_corr";
    const ChannelTarget t = target(kName, path, chan);
    if (t.rc != 0) return t.rc;
    if (t.all)
        return every_channel(kName, path, -1, [&](int c) {
            return klv3_set_xtk_corr(path, c, len, pre_samples, min_eng, max_delete, delete_mode,
                                     enb_servo_delete_trig_b, servo_max_delete, servo_delete,
                                     del_min_agg, disable_split, servo_pre_time, servo_stretch,
                                     discard_flags);
        });
    const bool has_xtk = (Klv3Sys[t.leaf].features.neighbour_events & 0xC) != 0;
    const int max_agg = static_cast<int>(kXtkMinEng.mask());
    const int max_delete_mode = 4, max_servo_delete = 4;
    std::uint32_t a = 0, b = 0, c = 0;
    if (len != 0) {
        if (!has_xtk) {
            set_error("klv3_set_xtk_corr: Enables Crosstalk correction, but firmware does not "
                      "support it");
            return -1;
        }
        if (len < 1 || len > 127) {
            set_error("klv3_set_xtk_corr: invalid shape length %d, expected 1..127", len);
            return -1;
        }
        if (pre_samples < 1 || pre_samples > 63) {
            set_error("klv3_set_xtk_corr: invalid shape pre_samples %d, expected 1..63",
                      pre_samples);
            return -1;
        }
        if (min_eng < 0 || min_eng > max_agg) {
            set_error("klv3_set_xtk_corr: invalid minimum aggressor height %d ADUs, expected 0..%d",
                      min_eng, max_agg);
            return -1;
        }
        a = kXtkHasLen.put(1) | kXtkLen.put(static_cast<std::uint32_t>(len)) |
            kXtkPreSamples.put(static_cast<std::uint32_t>(pre_samples)) |
            kXtkMinEng.put(static_cast<std::uint32_t>(min_eng));
    }
    if (max_delete != 0) {
        if (!has_xtk) {
            set_error("klv3_set_xtk_corr: Enables Crosstalk noise trigger deletion, but firmware "
                      "does not support it");
            return -1;
        }
        if (max_delete < 0 || max_delete > 255) {
            set_error("klv3_set_xtk_corr: invalid maximum number of deleted events %d, expected "
                      "0..255",
                      max_delete);
            return -1;
        }
        if (delete_mode < 1 || delete_mode > max_delete_mode) {
            set_error("klv3_set_xtk_corr: invalid noise event delete mode %d , expected 1..%d",
                      delete_mode, max_delete_mode);
            return -1;
        }
        if (del_min_agg < 0 || del_min_agg > max_agg) {
            set_error("klv3_set_xtk_corr: invalid minimum aggressor size for coincident "
                      "aggressort check %d , expected 0..%d",
                      del_min_agg, max_agg);
            return -1;
        }
        if (servo_delete < 0 || servo_delete > max_servo_delete) {
            set_error("klv3_set_xtk_corr: invalid Servo OTD event delete mode %d , expected 0..%d",
                      servo_delete, max_servo_delete);
            return -1;
        }
        a |= kXtkMaxDelete.put(static_cast<std::uint32_t>(max_delete));
        b = kXtkDeleteMode.put(static_cast<std::uint32_t>(delete_mode)) |
            kXtkServoDeleteTrigB.put(enb_servo_delete_trig_b != 0 ? 1u : 0u) |
            kXtkServoDelete.put(static_cast<std::uint32_t>(servo_delete)) |
            kXtkServoMaxDelete.put(static_cast<std::uint32_t>(servo_max_delete)) |
            kXtkDelMinAgg.put(static_cast<std::uint32_t>(del_min_agg));
    }
    b |= kXtkDisableSplit.put(disable_split != 0 ? 1u : 0u) |
         kXtkServoPreTime.put(static_cast<std::uint32_t>(servo_pre_time));
    c = kXtkServoStretch.put(static_cast<std::uint32_t>(servo_stretch)) |
        static_cast<std::uint32_t>(discard_flags);
    // All three words are written; the first failure is the answer.
    const std::pair<int, std::uint32_t> words[] = {{kXtkA, a}, {kXtkB, b}, {kXtkC, c}};
    int rc = 0;
    for (const auto &[offset, word] : words) {
        const int r = write_words(path, chan, offset, {word});
        if (rc == 0) rc = r;
    }
    return rc;
}

// ---------------------------------------------------------------------------
// Windows and the good-event threshold

int klv3_set_window(int path, int chan, int win, int low, int high) {
    static constexpr const char *kName = "klv3_set_window";
    const ChannelTarget t = target(kName, path, chan);
    if (t.rc != 0) return t.rc;
    if (t.all)
        return every_channel(kName, path, 0,
                             [&](int c) { return klv3_set_window(path, c, win, low, high); });
    if (win != 0 && win != 1) {
        set_error("klv3_set_window: invalid window %d", win);
        return -1;
    }
    const int top = klv3_get_bins_per_mca(path) - 1;
    if (low < 0 || low > top || high < 0 || high > top) {
        set_error("klv3_set_window: invalid limits on path=%d, chan=%d: low=%d, high=%d, "
                  "expected 0..%d",
                  path, chan, low, high, top);
        return -1;
    }
    Klv3Sys[t.leaf].histogram[t.chan_of_card].window[win] = {low, high};
    return write_words(path, chan, kWindow0 + win,
                       {kWinLow.put(static_cast<std::uint32_t>(low)) |
                        kWinHigh.put(static_cast<std::uint32_t>(high))});
}

int klv3_get_window(int path, int chan, int win, std::uint32_t *low, std::uint32_t *high) {
    if (!path_ok(path)) {
        set_error("klv3_get_window: invalid path %d", path);
        return -2;
    }
    if (!Klv3Sys[path].features.soft_scalers) {
        if (win != 0 && win != 1) {
            set_error("klv3_get_window: invalid window %d", win);
            return -1;
        }
        std::uint32_t w = 0;
        int rc = read_words(path, chan, kWindow0 + win, {&w});
        if (rc != 0) return rc;
        if (low) *low = kWinLow.get(w);
        if (high) *high = kWinHigh.get(w);
        return 0;
    }
    int leaf = -1, c = -1;
    int rc = klv3_resolve_path(path, chan, &leaf, &c);
    if (rc < 0) return rc;
    if (win != 0 && win != 1) {
        set_error("klv3_get_window: invalid win %d", win);
        return -1;
    }
    const window_limits &kept = Klv3Sys[leaf].histogram[c].window[win];
    if (low) *low = static_cast<std::uint32_t>(kept.low);
    if (high) *high = static_cast<std::uint32_t>(kept.high);
    return 0;
}

int klv3_set_good_thres(int path, int chan, std::uint32_t good_thres) {
    static constexpr const char *kName = "klv3_set_good_thres";
    const ChannelTarget t = target(kName, path, chan);
    if (t.rc != 0) return t.rc;
    if (t.all)
        return every_channel(kName, path, -1,
                             [&](int c) { return klv3_set_good_thres(path, c, good_thres); });
    const int bins = klv3_get_bins_per_mca(path);
    if (good_thres >= static_cast<std::uint32_t>(bins)) {
        set_error("klv3_set_good_thres: invalid threshold on path=%d, chan=%d: threshold=%d, "
                  "expected 0..%d",
                  path, chan, static_cast<int>(good_thres), bins - 1);
        return -1;
    }
    Klv3Sys[t.leaf].histogram[t.chan_of_card].good_thres = static_cast<int>(good_thres);
    return write_words(path, chan, kGoodThres, {good_thres});
}

int klv3_get_good_thres(int path, int chan, std::uint32_t *good_thres) {
    if (!path_ok(path)) {
        set_error("klv3_get_good_thres: invalid path %d", path);
        return -2;
    }
    if (!Klv3Sys[path].features.soft_scalers)
        return read_words(path, chan, kGoodThres, {good_thres});
    int leaf = -1, c = -1;
    int rc = klv3_resolve_path(path, chan, &leaf, &c);
    if (rc < 0) return rc;
    if (good_thres) *good_thres = static_cast<std::uint32_t>(Klv3Sys[leaf].histogram[c].good_thres);
    return 0;
}

// ---------------------------------------------------------------------------
// Calibration events

int klv3_set_cal_events(int path, int chan, int enable, int period, int avoid, int enb_ext_rise,
                        int enb_ext_fall, int sel_ttl3) {
    std::uint32_t w = 0;
    if (enable) {
        if (enb_ext_rise || enb_ext_fall) {
            set_error("klv3_set_cal_events: Please enable at most one of internal or external "
                      "calibration events, not both");
            return -1;
        }
        if (static_cast<unsigned>(period) > static_cast<unsigned>(kCalMaxPeriod)) {
            set_error("klv3_set_cal_events: out of range period %d, expected 0...%d", period,
                      kCalMaxPeriod);
            return -1;
        }
        w = kCalInternal.put(1) | kCalPeriod.put(static_cast<std::uint32_t>(period)) |
            kCalAvoid.put(avoid ? 1u : 0u);
    } else if (enb_ext_rise || enb_ext_fall) {
        w = kCalExtRise.put(enb_ext_rise ? 1u : 0u) | kCalExtFall.put(enb_ext_fall ? 1u : 0u) |
            kCalTtl3.put(sel_ttl3 ? 1u : 0u) | kCalAvoid.put(avoid ? 1u : 0u);
    }
    return write_words(path, chan, kCalEvents, {w});
}
