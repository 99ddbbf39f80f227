#pragma once
// Servo error tail measurement: a channel captured in scope mode as its
// servo (the baseline tracker) sees it (servo output, gradient error and
// gradient estimate with their digital marks), averaged around trigger
// points (the channel's events, resets, global resets, the end of the servo
// over-threshold signal, events of another channel or of map neighbours, a
// fixed period), split into cases, into persistence views and average
// modules.  The command prints to session cn and returns 0, or a negative
// value after a "! " line.

#include "datamod/mod_header.h"

#include <cstdint>
#include <optional>
#include <string>

namespace ko::calib {

enum SearchFor {
    SearchEvent = 0,
    SearchReset = 1,
    SearchServoOTD = 2,
    SearchOtherEvent = 3,
    SearchOtherNext = 4,
    SearchAsync = 5,
    SearchResetStart = 6,
    SearchGlobalReset = 7,
    SearchOtherNear4 = 8,
    SearchOtherNear8 = 9,
};

struct MeasureServoTail {
    int pre = 500, post = 2000;
    std::optional<std::string> persist, average;
    int num_pass = 1;
    double min_event = -1.0, max_event = -1.0;
    int col_sat = 0;
    std::optional<int> chan, first, last;
    int search_glitch = 0; // 0: no glitch search
    int glitch_max = 0;
    bool eg_cases = false, accum_d = false, acc_event = false, reset = false, lone = false;
    std::optional<int> height_div;
    bool servo_otd = false;
    std::optional<int> other_chan;
    bool other_next = false;
    std::optional<int> async;
    bool event_or_reset = false;
    int debug_thres = 0;
    int async_offset = 0;
    int reset_pre = 0;
    bool reset_start = false, glob_reset = false, other_near4 = false, other_near8 = false;
    int other_tdiff = 0;
};

// The search kind and the number of cases the qualifiers select.
struct ServoCases {
    SearchFor search = SearchEvent;
    int count = 1;
};
ServoCases servo_tail_cases(const MeasureServoTail &m);

int measure_servo_tail(int cn, int path, const MeasureServoTail &m);

} // namespace ko::calib

// Draws one window into a persistence view like kelvane3_accumulate_persist,
// but only at positions whose plot_mask entry is non-zero; the samples are
// u_ana_ptr (unsigned) or, when it is null, s_ana_ptr (signed).
void kelvane3_accumulate_persist_filtered(const std::uint16_t *dig_ptr,
                                          const std::uint16_t *u_ana_ptr,
                                          const std::int16_t *s_ana_ptr, int offset, MOD_IMAGE *mod,
                                          int pre, int post, int base_line, int divide, int cap_len,
                                          std::uint16_t bmask0, std::uint16_t bmask1,
                                          std::uint16_t bmask2, int scope_inc, int fine_with_ana,
                                          int near_top, const int *plot_mask);
// Clears event_flag (pre + post entries, index = relative sample + pre)
// around every event marked by event_mask in the samples event_dig[r x
// scope_inc], r = 1 - (extra + pre) .. post - 1, event_dig at the trigger:
// from pre_time before its start to stretch - pre_time after its end.  An
// event starting at the trigger is kept unless discard_event.  0.
int kelvane3_flag_events(const std::uint16_t *event_dig, int *event_flag, int pre, int post,
                         int extra, int scope_inc, int pre_time, int stretch,
                         std::uint16_t event_mask, int discard_event);
