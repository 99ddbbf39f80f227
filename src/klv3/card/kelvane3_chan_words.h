#pragma once
// Register words of the reset, glitch, reset-crosstalk, servo and
// crosstalk-correction stages, each built by one function from a record of
// the decoded keywords.  The command handlers check every value first; a
// builder places each through the table of register fields, where a value
// outside its field is a fault of the caller and aborts (bit 0 the least
// significant).

#include <cstdint>

namespace klv3::card {

// Reset A: stretch 0-9, over-range extends 11, delay 12-15, request
// threshold 16-31 (all ones when not given).
struct ResetA {
    int stretch = 0;
    int delay = 0;
    int req_thres = -1; // -1: not given
    bool extend = false;
};
std::uint32_t reset_a_word(const ResetA &r);

// Reset B (the reset detector) and the end threshold half of reset C.
struct ResetDet {
    int sep = 0; // 1 .. 16, stored modulo 16
    int data_delay = 0;
    bool sum2 = false, sum4 = false;
    int diff_thres = 0; // -32768 .. -1
    int raw_time = 0;   // fixed width or re-trigger hold-off
    int mode = 0;       // 1 fixed, 2 diff, 3 level
    int end_thres = 0;
    int long_hold_off = 0;
    bool long_hold_off_in_c = false; // detector kind 2
};
std::uint32_t reset_b_word(const ResetDet &d);
// Reset C with bits 0-15 kept from `c` and the end threshold (and long
// hold-off) in bits 16-31.
std::uint32_t reset_c_word(std::uint32_t c, const ResetDet &d);

// Glitch pre-time coding: detector kind 3 stores 64 .. 511 as
// (pre-time >> 3) | 64; the 7-bit code goes to bits 20-24 and 30-31.
int glitch_pre_time_code(int kind, int pre_time);
std::uint32_t glitch_a_with_pre_time(std::uint32_t a, int code);

struct Glitch {
    int kind = 0; // detector kind 1..3 (8-bit threshold on 1)
    bool enable = false;
    int time = 0;
    int thres = 0; // negative
    int pre_time_code = 0;
    bool mask_event = false, count_time = false, re_trig = false, global_edge = false,
         global_level = false;
    int hold_off = 0;
    bool mask_bog = false;
    int bog_stretch = 0;
    int bge_stretch = 0;
    int running_sum = 0; // 1 sum 2, 2 sum 4
    int sep_code = 0;    // separation - 1
    bool force_event = false, bge_extend = false, short_padding = false, bge_lookahead = false;
};
std::uint32_t glitch_a_word(const Glitch &g);
std::uint32_t glitch_b_word(const Glitch &g);
// Glitch B with the stretch near an event in bits 12-17.
std::uint32_t glitch_b_with_stretch(std::uint32_t b, int stretch);

// Reset-crosstalk padding: channels 0-15, enable 16, rising edge 17,
// stretch 18-26.
std::uint32_t rst_xtk_word(unsigned channels, bool edge, int stretch);

struct Servo {
    int divide = 0;
    int stretch = 0;
    int pre_gap = 0;
    bool mask_glitch = false;
    int pwl = -1; // length code 0..3, -1 off
    bool pwl_mon = false;
    int err_limit = 0;
    int cal = -1; // factor code 0..3, -1 off
    bool clear_on_upd = false, acc_on_upd = false, mask_glob_glitch = false;
    int grad_limit = 0;
    bool glob_adj = false;
    int glob_size = 0, glob_posn = 0, glob_shift = 0;
    bool adc_top4 = false, glitch_as_reset = false, stretch_time = false;
    bool test = false;
};
std::uint32_t servo_a_word(const Servo &s);
std::uint32_t servo_b_word(const Servo &s);
std::uint32_t servo_c_word(const Servo &s);

// Servo C as set-servo2 leaves it: bits 0 and 16-20 kept (16-20 replaced in
// bi-linear mode), the rest rebuilt.
struct Servo2 {
    bool restart_on_run = false, otd_servo = false;
    int reset_stretch = -1; // -1: keep bits 3-11
    int dither = -1;        // -1: keep bits 12-14
    bool bilinear = false;
    int len_code = 0, count_code = 0;
    int reset_pre = 0, gr_pre_time = 0, gr_stretch = 0;
};
std::uint32_t servo2_c_word(std::uint32_t c, const Servo2 &s);

} // namespace klv3::card
