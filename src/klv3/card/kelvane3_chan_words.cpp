// Field placement of the reset, glitch, crosstalk and servo words.

#include "klv3/card/kelvane3_chan_words.h"

#include "klv3/transport/kelvane3_fields.h"

namespace klv3::card {

namespace {

using fields::place;

// Every bit of a field set, to clear it in a word read back.
std::uint32_t all_ones(const fields::Field &f) {
    // The mask is that of the bare value, so it has to be moved up to the field's first bit. A
    // six-bit field starting at bit 12 gives 0x3F000.
    return f.mask() << f.first;
}

std::uint32_t bit(bool on, int n) {
    // The shift works on an unsigned 1, so bit 31 is fine as well; `n` must stay within 0..31.
    return on ? 1u << n : 0u;
}

} // namespace

std::uint32_t reset_a_word(const ResetA &r) {
    const int thres = r.req_thres < 0 ? 0xFFFF : r.req_thres;
    return place(fields::kResetAStretch, r.stretch) | place(fields::kResetAExtend, r.extend) |
           place(fields::kResetADelay, r.delay) | place(fields::kResetAReqThres, thres);
}

std::uint32_t reset_b_word(const ResetDet &d) {
    // sum4 takes precedence when both flags are set.
    const int sum = d.sum4 ? 2 : d.sum2 ? 1 : 0;
    // The threshold loses its low four bits in an arithmetic shift, which rounds towards the more
    // negative value: -100 becomes -7, and -1 to -16 all become -1.
    return place(fields::kResetDetSep, d.sep) | place(fields::kResetDetDataDelay, d.data_delay) |
           place(fields::kResetDetSum, sum) | place(fields::kResetDetDiffThres, d.diff_thres >> 4) |
           place(fields::kResetDetTime, d.raw_time) | place(fields::kResetDetMode, d.mode);
}

std::uint32_t reset_c_word(std::uint32_t c, const ResetDet &d) {
    // The threshold has to go in first, because the hold-off then overwrites its low four bits. A
    // threshold of 0x1237 with a hold-off of 5 leaves 0x1235; the other way round the hold-off
    // would be lost.
    std::uint32_t w = fields::set_in(c, fields::kResetCEndThres, d.end_thres);
    // The firmware's kind 2 keeps its long hold-off in the threshold's low
    // four bits.
    if (d.long_hold_off_in_c) w = fields::set_in(w, fields::kResetCHoldOff, d.long_hold_off);
    return w;
}

int glitch_pre_time_code(int kind, int pre_time) {
    // Bit 6 marks the coarse form, in which the low six bits count steps of 8. A time of 200 gives
    // 25 | 64 = 89, as do the times up to 207. Below 64 the time is its own code.
    if (kind == 3 && pre_time >= 64) return (pre_time >> 3) | 64;
    return pre_time;
}

std::uint32_t glitch_a_with_pre_time(std::uint32_t a, int code) {
    using fields::kGlitchPreTimeHigh, fields::kGlitchPreTimeLow;
    // Both parts are cleared first, so that an old code in `a` cannot mix with the new one. Code
    // 89 is then split into 25 for the low part and 2 for the high part.
    a &= ~(all_ones(kGlitchPreTimeLow) | all_ones(kGlitchPreTimeHigh));
    // The code's low five bits, then its top two.
    return a | place(kGlitchPreTimeLow, code % 32) | place(kGlitchPreTimeHigh, code / 32);
}

std::uint32_t glitch_a_word(const Glitch &g) {
    std::uint32_t a = 0;
    // With suppression off, the enable bit, time and threshold stay zero, while the pre-time and
    // the flags below are still placed. Kind 1 has a narrower threshold field than the other
    // kinds.
    if (g.enable)
        a = 1u | place(fields::kGlitchTime, g.time) |
            place(g.kind == 1 ? fields::kGlitchThres8 : fields::kGlitchThres10, g.thres);
    a = glitch_a_with_pre_time(a, g.pre_time_code);
    return a | bit(g.global_level, 25) | bit(g.global_edge, 26) | bit(g.re_trig, 27) |
           bit(g.mask_event, 28) | bit(g.count_time, 29);
}

std::uint32_t glitch_b_word(const Glitch &g) {
    return place(fields::kGlitchHoldOff, g.hold_off) |
           place(fields::kGlitchRunningSum, g.running_sum) | bit(g.mask_bog, 11) |
           place(fields::kGlitchBStretch, g.bog_stretch) |
           place(fields::kGlitchBgeStretch, g.bge_stretch) | bit(g.force_event, 23) |
           place(fields::kGlitchSepCode, g.sep_code) | bit(g.bge_extend, 28) |
           bit(g.short_padding, 29) | bit(g.bge_lookahead, 30);
}

std::uint32_t glitch_b_with_stretch(std::uint32_t b, int stretch) {
    using fields::kGlitchBStretch;
    return (b & ~all_ones(kGlitchBStretch)) | place(kGlitchBStretch, stretch);
}

std::uint32_t rst_xtk_word(unsigned channels, bool edge, int stretch) {
    return place(fields::kRstXtkChans, channels) | place(fields::kRstXtkEnable, 1) |
           place(fields::kRstXtkEdge, edge) | place(fields::kRstXtkStretch, stretch);
}

std::uint32_t servo_a_word(const Servo &s) {
    using namespace fields;
    std::uint32_t a = place(kServoDivide, s.divide) | place(kServoStretch, s.stretch) |
                      place(kServoPreGap, s.pre_gap) | place(kServoErrLimit, s.err_limit) |
                      bit(s.mask_glob_glitch, 24) | bit(s.acc_on_upd, 25) |
                      bit(s.clear_on_upd, 26) | bit(s.mask_glitch, 30);
    // Code 0 is a real setting, so a negative number means off. Bit 31 has the opposite sense of
    // `pwl_mon` and is touched only while this correction is on.
    if (s.pwl >= 0) a |= place(kServoPwl, s.pwl) | bit(!s.pwl_mon, 31);
    if (s.cal >= 0) a |= place(kServoCal, s.cal) | 1u << 29;
    return a;
}

std::uint32_t servo_b_word(const Servo &s) {
    using namespace fields;
    std::uint32_t b = place(kServoGradLimit, s.grad_limit);
    // The global fields stay zero unless the adjustment is on. The position is stored in steps of
    // 4, so 10 goes in as 2.
    if (s.glob_adj)
        b |= 1u << 16 | place(kServoGlobSize, s.glob_size) |
             place(kServoGlobPosn, s.glob_posn >> 2) | place(kServoGlobShift, s.glob_shift);
    return b | bit(s.stretch_time, 29) | bit(s.glitch_as_reset, 30) | bit(s.adc_top4, 31);
}

std::uint32_t servo_c_word(const Servo &s) {
    return bit(!s.test, 0) | place(fields::kServoCStretch, s.stretch);
}

std::uint32_t servo2_c_word(std::uint32_t c, const Servo2 &s) {
    using namespace fields;
    const std::uint32_t chunks = all_ones(kServoCLenCode) | all_ones(kServoCCountCode);
    // Starts from the bits to be kept: bit 0 and the two code fields. In bi-linear mode those two
    // fields are cleared again below before the new codes go in, since OR alone would merge old
    // and new.
    std::uint32_t out = c & (1u | chunks);
    out |= bit(s.restart_on_run, 1) | bit(s.otd_servo, 2);
    out |= s.reset_stretch < 0 ? c & all_ones(kServoCResetStretch)
                               : place(kServoCResetStretch, s.reset_stretch);
    out |= s.dither < 0 ? c & all_ones(kServoCDither) : place(kServoCDither, s.dither);
    if (s.bilinear) {
        out &= ~chunks;
        out |= 1u << 15 | place(kServoCLenCode, s.len_code) | place(kServoCCountCode, s.count_code);
    }
    // The pre-time is stored in steps of 4 and the stretch in steps of 8, with remainders dropped:
    // 10 and 20 both become 2.
    return out | place(kServoCResetPre, s.reset_pre) | place(kServoCGrPreTime, s.gr_pre_time >> 2) |
           place(kServoCGrStretch, s.gr_stretch >> 3);
}

} // namespace klv3::card
