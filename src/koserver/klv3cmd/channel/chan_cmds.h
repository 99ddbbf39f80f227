/*
 * Pairs argument signature strings with the handler functions that take the parsed values. In a
 * signature, the numbers before the equals sign line up in order with the handler parameters that
 * follow `quals` and `cn`, and the one after it fits the int return. Bare words are qualifiers,
 * which reach the handler as bits in `quals`. A changed signature therefore has to be matched by
 * its handler's parameter list, since nothing here makes the compiler compare the two.
 */
#pragma once
// The `kelvane3` commands that set up the signal chain of the channels:
// where a channel takes its data and its control words, the two triggers,
// the ringing filter, the energy scaling, regions of interest, scaler
// windows, the pile-up width table, calibration events, the card's ADC
// multiplexer and scope search value, and the raw register rows of the
// `dma` subtree.  The signatures are shared with the table rows so that the
// handlers derive their qualifier bits from the strings the parser reads.

inline constexpr char kKlv3SetC2cArgs[] = "%d %d trigger reject-lone reject-all = %d";
// 25 qualifier words, of which only `run-ave-len`, `shift-eng` and `fine-run-ave-len` carry a
// number. Those numbers are not parameters of `kelvane3_set_chan_cont`, which gets just path and
// chan besides `quals` and `cn`.
inline constexpr char kKlv3SetChanContArgs[] =
    "%d %d alt mux pb0 pb1 pb-chan glob-rst inv-data inv-reset gr-masks-reset run-ave-len %d "
    "shift-eng %d ringing-removed live-on-reset live-on-win1 live-on-pileup good-grade-mca-only "
    "good-grade-mca-win good-grade-all-event good-grade-all-good no-extend-reset-ticks "
    "lead-tail-by-width fine-end disable-lead lost-on-pileup fine-run-ave-len %d = %d";
// Fits any handler that takes path, chan and one int, such as `kelvane3_set_mwd_multiplier` or
// `kelvane3_set_good_thres`, so an edit here can affect several commands.
inline constexpr char kKlv3ChanValueArgs[] = "%d %d %d = %d";
inline constexpr char kKlv3SetDiffBaselineArgs[] = "%d %d %d %d= %d";
inline constexpr char kKlv3SetRingingArgs[] = "%d %d %g %d %g %d = %d";
// The plus sign splits the twelve positional numbers six and six: path, chan, arm, end, rearm and
// p5 come before it, p6 to p11 after. With 26 qualifier words, one bit each would leave little
// room in a 32-bit `quals`.
inline constexpr char kKlv3SetTriggerBArgs[] =
    "%d %d %d %d %d %d + %d %d %d %d %d %d ave2 ave4 ave8 cfd-adjust-start %d cfd-adjust-stop %d "
    "otd-adjust-start %d otd-adjust-stop %d two-over split combined enb-cfd enb-otd end-div-2 "
    "end-div-4 no-split-otd fast-ave2 fast-ave4 fast-ave8 fast-sep %d fast-align %d fast-arm %d "
    "fast-end %d vary-cfd %d split-touching fast-diff2 disable = %d";
inline constexpr char kKlv3SetTriggerCArgs[] =
    "%d %d %d %d %d %d %d %d ave4 ave8 ave16 two-over enb-negative ignore-glitch use-det-reset-b "
    "use-det-reset-c min-width %d = %d";
inline constexpr char kKlv3SetScalingArgs[] = "%d %d %g = %d";
// Two numbers before the plus sign and 24 after it (15 on this line, 9 on the next) match path,
// chan and v0 to v23.
inline constexpr char kKlv3SetRoiArgs[] = "%d %d + %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d "
                                          "%d %d %d %d %d %d %d %d %d = %d";
inline constexpr char kKlv3SetWindowArgs[] = "%d %d %d %d %d = %d";
// The string given with `save` has no parameter in `kelvane3_build_pileup_time`; only the ten
// numbers do.
inline constexpr char kKlv3SetPileupArgs[] = "%d %d %d + %d %d %d %d %d %d %d save %s = %d";
inline constexpr char kKlv3SetAdcMuxArgs[] = " %d %d %d grst-from-0 = %d";
inline constexpr char kKlv3SetScopeSearchArgs[] = " %d %d %d = %d";
inline constexpr char kKlv3SetCalEventsArgs[] =
    "%d %d + %d avoid num-tf %d enb-ext-rise enb-ext-fall sel-ttl3 = %d";
inline constexpr char kKlv3SetTriggerRegsBArgs[] = "%d %d %d %d %d %d = %d";
inline constexpr char kKlv3SetTriggerRegsCArgs[] = "%d %d %d %d = %d";
// Path, chan and three values, the shape of both `kelvane3_set_reset_regs` and
// `kelvane3_set_servo_regs`.
inline constexpr char kKlv3SetThreeRegsArgs[] = "%d %d %d %d %d = %d";
inline constexpr char kKlv3SetTwoRegsArgs[] = "%d %d %d %d = %d";

int kelvane3_set_chan2chan(int quals, int cn, int path, int chan);
int kelvane3_set_chan_cont(int quals, int cn, int path, int chan);
int kelvane3_set_mwd_multiplier(int quals, int cn, int path, int chan, int multiplier);
int kelvane3_set_mwd_dc_offset(int quals, int cn, int path, int chan, int offset);
int kelvane3_set_diff_baseline_shifts_offset(int quals, int cn, int path, int chan, int neg,
                                             int pos);
int kelvane3_enable_diff_baseline(int quals, int cn, int path, int chan, int enable);
int kelvane3_enable_trigc_magic(int quals, int cn, int path, int chan, int enable);
// The two scales are doubles to match the `%g` fields, each followed by its integer delay.
int kelvane3_set_ringing_sub(int quals, int cn, int path, int chan, double scale_a, int delay_a,
                             double scale_b, int delay_b);
int kelvane3_setup_trigger_b(int quals, int cn, int path, int chan, int arm, int end, int rearm,
                             int p5, int p6, int p7, int p8, int p9, int p10, int p11);
int kelvane3_setup_trigger_c(int quals, int cn, int path, int chan, int arm, int end, int sep,
                             int servo_delay, int servo_stretch, int servo_trim);
int kelvane3_set_scaling(int quals, int cn, int path, int chan, double scaling);
int kelvane3_set_roi(int quals, int cn, int path, int chan, int v0, int v1, int v2, int v3, int v4,
                     int v5, int v6, int v7, int v8, int v9, int v10, int v11, int v12, int v13,
                     int v14, int v15, int v16, int v17, int v18, int v19, int v20, int v21,
                     int v22, int v23);
int kelvane3_set_window(int quals, int cn, int path, int chan, int win, int low, int high);
int kelvane3_set_good_thres(int quals, int cn, int path, int chan, int thres);
int kelvane3_build_pileup_time(int quals, int cn, int path, int chan, int w, int a1, int a2, int a3,
                               int a4, int a5, int a6, int a7);
// The number after path is a card here and in `kelvane3_set_scope_search`, not a channel; both are
// plain ints, so a mix-up still compiles.
int kelvane3_setup_adc_mux(int quals, int cn, int path, int card, int adc_chan);
int kelvane3_set_scope_search(int quals, int cn, int path, int card, int value);
int kelvane3_setup_cal_events(int quals, int cn, int path, int chan, int period);
int kelvane3_set_trigger_regs_b(int quals, int cn, int path, int chan, int thres, int timea,
                                int timeb, int fast);
int kelvane3_set_trigger_regs_c(int quals, int cn, int path, int chan, int time, int thres);
int kelvane3_set_reset_regs(int quals, int cn, int path, int chan, int a, int b, int c);
int kelvane3_set_glitch_regs(int quals, int cn, int path, int chan, int a, int b);
int kelvane3_set_servo_regs(int quals, int cn, int path, int chan, int a, int b, int c);
