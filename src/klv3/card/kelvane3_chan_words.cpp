// Field placement of the reset, glitch, crosstalk and servo words.

#include "klv3/card/kelvane3_chan_words.h"

namespace klv3::card {

namespace {

std::uint32_t put(int value, int first, int width) {
    const std::uint32_t mask = width >= 32 ? ~0u : (1u << width) - 1u;
    return (static_cast<std::uint32_t>(value) & mask) << first;
}

std::uint32_t bit(bool on, int n) {
    return on ? 1u << n : 0u;
}

} // namespace

std::uint32_t reset_a_word(const ResetA &r) {
    const std::uint32_t thres = r.req_thres < 0 ? 0xFFFFu : static_cast<std::uint32_t>(r.req_thres);
    return put(r.stretch, 0, 10) | bit(r.extend, 11) | put(r.delay, 12, 4) | (thres & 0xFFFF) << 16;
}

std::uint32_t reset_b_word(const ResetDet &d) {
    const int sum = d.sum4 ? 2 : d.sum2 ? 1 : 0;
    return put(d.sep, 0, 4) | put(d.data_delay, 4, 6) | put(sum, 10, 2) |
           put(d.diff_thres >> 4, 12, 11) | put(d.raw_time, 23, 6) | put(d.mode, 30, 2);
}

std::uint32_t reset_c_word(std::uint32_t c, const ResetDet &d) {
    int high = d.end_thres;
    if (d.long_hold_off_in_c) high = (high & ~15) | (d.long_hold_off & 15);
    return (c & 0xFFFF) | put(high, 16, 16);
}

int glitch_pre_time_code(int kind, int pre_time) {
    if (kind == 3 && pre_time >= 64) return (pre_time >> 3) | 64;
    return pre_time;
}

std::uint32_t glitch_a_with_pre_time(std::uint32_t a, int code) {
    a &= ~(put(31, 20, 5) | put(3, 30, 2));
    return a | put(code, 20, 5) | put(code >> 5, 30, 2);
}

std::uint32_t glitch_a_word(const Glitch &g) {
    std::uint32_t a = 0;
    if (g.enable) a = 1u | put(g.time, 1, 9) | put(g.thres, 10, g.kind == 1 ? 8 : 10);
    a = glitch_a_with_pre_time(a, g.pre_time_code);
    return a | bit(g.global_level, 25) | bit(g.global_edge, 26) | bit(g.re_trig, 27) |
           bit(g.mask_event, 28) | bit(g.count_time, 29);
}

std::uint32_t glitch_b_word(const Glitch &g) {
    return put(g.hold_off, 0, 9) | put(g.running_sum, 9, 2) | bit(g.mask_bog, 11) |
           put(g.bog_stretch, 12, 6) | put(g.bge_stretch, 18, 5) | bit(g.force_event, 23) |
           put(g.sep_code, 24, 4) | bit(g.bge_extend, 28) | bit(g.short_padding, 29) |
           bit(g.bge_lookahead, 30);
}

std::uint32_t glitch_b_with_stretch(std::uint32_t b, int stretch) {
    return (b & ~put(63, 12, 6)) | put(stretch, 12, 6);
}

std::uint32_t rst_xtk_word(unsigned channels, bool edge, int stretch) {
    return (channels & 0xFFFF) | 1u << 16 | bit(edge, 17) | put(stretch, 18, 9);
}

std::uint32_t servo_a_word(const Servo &s) {
    std::uint32_t a = put(s.divide, 0, 3) | put(s.stretch, 3, 7) | put(s.pre_gap, 12, 4) |
                      put(s.err_limit, 16, 8) | bit(s.mask_glob_glitch, 24) |
                      bit(s.acc_on_upd, 25) | bit(s.clear_on_upd, 26) | bit(s.mask_glitch, 30);
    if (s.pwl >= 0) a |= put(s.pwl, 10, 2) | bit(!s.pwl_mon, 31);
    if (s.cal >= 0) a |= put(s.cal, 27, 2) | 1u << 29;
    return a;
}

std::uint32_t servo_b_word(const Servo &s) {
    std::uint32_t b = put(s.grad_limit, 0, 16);
    if (s.glob_adj)
        b |= 1u << 16 | put(s.glob_size, 17, 2) | put(s.glob_posn >> 2, 19, 7) |
             put(s.glob_shift, 26, 3);
    return b | bit(s.stretch_time, 29) | bit(s.glitch_as_reset, 30) | bit(s.adc_top4, 31);
}

std::uint32_t servo_c_word(const Servo &s) {
    return bit(!s.test, 0) | put(s.stretch, 3, 7);
}

std::uint32_t servo2_c_word(std::uint32_t c, const Servo2 &s) {
    std::uint32_t out = c & (1u | put(0x1F, 16, 5));
    out |= bit(s.restart_on_run, 1) | bit(s.otd_servo, 2);
    out |= s.reset_stretch < 0 ? c & put(0x1FF, 3, 9) : put(s.reset_stretch, 3, 9);
    out |= s.dither < 0 ? c & put(7, 12, 3) : put(s.dither, 12, 3);
    if (s.bilinear) {
        out &= ~put(0x1F, 16, 5);
        out |= 1u << 15 | put(s.len_code, 16, 2) | put(s.count_code, 18, 3);
    }
    return out | put(s.reset_pre, 21, 5) | put(s.gr_pre_time >> 2, 26, 3) |
           put(s.gr_stretch >> 3, 29, 3);
}

} // namespace klv3::card
