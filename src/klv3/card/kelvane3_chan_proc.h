#pragma once
// The pulse processor of a channel: the reset, glitch and servo words, the
// trigger B and trigger C event detectors with ringing subtraction, the
// crosstalk correction, the calibration event generator, the two energy
// windows and the good-event threshold, and the scope search word, all in
// region 0 of the channel's register block.
//
// Every call takes (path, chan) first and returns 0 or a negative code with
// the library's error text (kelvane3.h).  A setter given a negative chan
// sets every channel in turn and returns the last channel's result; a getter
// reads one channel, and leaves its outputs untouched when the read fails.
// A value that does not fit its field (kelvane3_fields.h) is refused with
// -1 and an error text naming it, its value and the range, before anything
// is written; it is never cut to its bits.

#include "klv3/system/kelvane3.h"

#include <cstdint>

// Trigger B: the main event trigger (two differentiators, constant-fraction
// and over-threshold event signals, an optional fast second path and a
// variable-width mode).
struct Kelvane3_TriggerB {
    int avemode;
    int two_over_mode;
    int enable; // bit 0 and bit 1 enable the two event signals
    int enb_otd_split;
    int disable_split;
    int combined;          // always 0 when read back
    int scaled_thres_mode; // 0 off; reads back 8, or 9 when bit 0 was set
    int arm_thres;
    int end_thres;
    int rearm_thres;
    int sep1;
    int sep2;
    int data_delay;
    int event_time;
    int over_thres_delay;
    int over_thres_stretch;
    int over_thres_trim;
    int enb_fast_otd;
    int fast_avemode;
    int fast_sep1;
    int fast_align;
    int fast_arm_thres;
    int fast_end_thres;
    int enb_variable_width;
    int variable_width_delay;
    int enb_split_touching;
    int enb_fast_diff2;
};

// Trigger C: the second event trigger and its over-threshold servo word.
struct Kelvane3_TriggerC {
    int arm_thres;
    int end_thres;
    int sep1;
    int avemode;
    int two_over_mode;
    int enb_negative;
    int ignore_near_glitch;
    int over_thres_servo_delay;
    int over_thres_servo_stretch;
    int over_thres_servo_trim;
    int use_det_reset_b;
    int use_det_reset_c;
    int min_width;
};

// Opaque words that callers compose.
int klv3_set_reset(int path, int chan, std::uint32_t resetA, std::uint32_t resetB,
                   std::uint32_t resetC);
int klv3_get_reset(int path, int chan, std::uint32_t *resetA, std::uint32_t *resetB,
                   std::uint32_t *resetC);
int klv3_set_mwd_multiplier(int path, int chan, std::uint32_t multiplier);
int klv3_set_mwd_dc_offset(int path, int chan, std::uint32_t offset_val);
int klv3_set_glitch(int path, int chan, std::uint32_t glitchA, std::uint32_t glitchB);
int klv3_get_glitch(int path, int chan, std::uint32_t *glitchA, std::uint32_t *glitchB);
int klv3_set_servo(int path, int chan, std::uint32_t servoA, std::uint32_t servoB,
                   std::uint32_t servoC);
int klv3_get_servo(int path, int chan, std::uint32_t *servoA, std::uint32_t *servoB,
                   std::uint32_t *servoC);
int klv3_set_rst_xtk(int path, int chan, std::uint32_t rst_xtk);
int klv3_get_rst_xtk(int path, int chan, std::uint32_t *rst_xtk);
int klv3_set_scope_search(int path, int chan, std::uint32_t scope_search);
int klv3_get_scope_search(int path, int chan, std::uint32_t *scope_search);

// The raw trigger words: B thresholds, time A, time B, fast trigger and
// time C; C servo word and thresholds.  Setting B writes both groups and
// returns the second write's failure, else the first's result.
int klv3_set_trigger_regs_b(int path, int chan, std::uint32_t trigb_thres,
                            std::uint32_t trigb_timea, std::uint32_t trigb_timeb,
                            std::uint32_t trigb_fast, std::uint32_t trigb_timec);
int klv3_get_trigger_regs_b(int path, int chan, std::uint32_t *trigb_thres,
                            std::uint32_t *trigb_timea, std::uint32_t *trigb_timeb,
                            std::uint32_t *trigb_fast, std::uint32_t *trigb_timec);
int klv3_set_trigger_regs_c(int path, int chan, std::uint32_t trigc_otd_servo,
                            std::uint32_t trigc_thres);
int klv3_get_trigger_regs_c(int path, int chan, std::uint32_t *trigc_otd_servo,
                            std::uint32_t *trigc_thres);

// Records.  A null record sets the defaults (trigger B: all 0 but
// data_delay 56; trigger C: all 0).  Trigger B refuses the fast path or the
// variable width where the firmware lacks them, before writing anything.
int klv3_set_trigger_b(int path, int chan, const Kelvane3_TriggerB *trig_b);
int klv3_get_trigger_b(int path, int chan, Kelvane3_TriggerB *trig_b);
int klv3_set_trigger_c(int path, int chan, const Kelvane3_TriggerC *trig_c);
int klv3_get_trigger_c(int path, int chan, Kelvane3_TriggerC *trig_c);

// Ringing subtraction: scales are fractions (stored times 2048), delays
// 3..34 (a delay whose scale is 0 is stored as 3).  The word is written
// before the firmware's support is checked.
int klv3_set_trigger_b_ringing(int path, int chan, double scale_a, int delay_a, double scale_b,
                               int delay_b);
int klv3_get_trigger_b_ringing(int path, int chan, double *scale_a, int *delay_a, double *scale_b,
                               int *delay_b);

// Bits of reset detector B, by read-modify-write of one channel.
int klv3_set_diff_baseline_shifts_offset(int path, int chan, int neg_frac, int pos_frac);
int klv3_enable_diff_baseline(int path, int chan, int enable);
int klv3_enable_trigc_magic(int path, int chan, int enable);

// Crosstalk correction (registers A, B and C); returns the first failing
// write of a channel, and for every channel the last channel's result.
int klv3_set_xtk_corr(int path, int chan, int len, int pre_samples, int min_eng, int max_delete,
                      int delete_mode, int enb_servo_delete_trig_b, int servo_max_delete,
                      int servo_delete, int del_min_agg, int disable_split, int servo_pre_time,
                      int servo_stretch, int discard_flags);

// Energy windows 0 and 1 and the good-event threshold (0..bins-1).  The
// values set are kept in the channel's Histogram record; on firmware with
// software scalers the getters answer from there.
int klv3_set_window(int path, int chan, int win, int low, int high);
int klv3_get_window(int path, int chan, int win, std::uint32_t *low, std::uint32_t *high);
int klv3_set_good_thres(int path, int chan, std::uint32_t good_thres);
int klv3_get_good_thres(int path, int chan, std::uint32_t *good_thres);

// Calibration events: the internal generator (enable, period 0..16383) or
// an external edge (rising, falling, from TTL input 3); avoid keeps them
// apart from real events.
int klv3_set_cal_events(int path, int chan, int enable, int period, int avoid, int enb_ext_rise,
                        int enb_ext_fall, int sel_ttl3);
