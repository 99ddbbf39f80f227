/*
 * Gives each calibration command one string that spells out its arguments and one prototype for
 * the function that runs it. In a string, the conversions at the front are positional arguments, a
 * plus sign opens the optional ones, and the words after them are qualifiers, each followed by a
 * conversion if it takes a value. The typed qualifiers reach a handler as bits of `quals`, one bit
 * per word in string order, ahead of cn and the positional arguments. A table row and its handler
 * must use the same constant, because a bit has meaning only against the string that numbered it.
 */
#pragma once
// `kelvane3 calib`: the signatures of the calibration commands, shared by
// the table rows (calib_tree.cpp) and their handlers.

inline constexpr char kCalibMeasureResetsArgs[] =
    "%d pre %d post %d persist %s average %s reset-only num-pass %d scale-reset %d event-tolerance "
    "%g reset-xtk col-sat %d event-thres %d rise-time %d src %d debug-trig %s glitch-thres %d "
    "stop-start %s stop-stretch %d de-glitched reset-time %s two-phase first-src %d last-src %d "
    "hw-event sep-detected min-event %g max-event %g stop-start-scatter %s playback %s align-start "
    "= %d";
// Lists 31 qualifiers, so a 32-bit `quals` has room for one more word at most. Compared with
// kCalibMeasureResetsArgs it leaves out event-thres and rise-time, has debug in place of
// debug-trig, and adds check-gr, corrected, auto-height and check-others. The two strings
// therefore number their words differently after col-sat, and a bit taken from one must not be
// tested against the other.
inline constexpr char kCalibMeasureResets2Args[] =
    "%d pre %d post %d persist %s average %s reset-only num-pass %d scale-reset %d event-tolerance "
    "%g reset-xtk col-sat %d src %d debug %s glitch-thres %d stop-start %s stop-stretch %d "
    "de-glitched reset-time %s two-phase first-src %d last-src %d hw-event sep-detected min-event "
    "%g max-event %g stop-start-scatter %s playback %s align-start check-gr corrected auto-height "
    "check-others %d = %d";
// The plus sign makes the path number optional, so the handler has to ask whether one came. The
// last five words are read together as one bit field, so they must stay adjacent and in this
// order.
inline constexpr char kCalibXtkFixedMapArgs[] =
    "+%d num-chan %d no-enables can64full can64pb brask19 one2one can36 = %d";
inline constexpr char kCalibMeasureResetTailArgs[] =
    "%d pre %d post %d persist %s average %s num-pass %d scale-reset %d col-sat %d event-thres %d "
    "rise-time %d src %d debug-trig %s glitch-thres %d files %s script %s search-delay %d "
    "multi-ave %s offset-multi first %d last %d glitch-sep %d sum2 sum4 no-collect fit-ramp %d "
    "scale-sigma %g by-end-level %d diffs playback %s min-level %d = %d";
inline constexpr char kCalibCountScopeArgs[] = "%d num-pass %d chan %d = %d";
inline constexpr char kCalibHistScopeArgs[] = "%d num-pass %d chan %d full-width mask-reset = %d";
inline constexpr char kCalibMeasureNoiseArgs[] = "%d num-pass %d chan %d = %d";
inline constexpr char kCalibMeasureTriggerBArgs[] =
    "%d pre %d post %d persist %s average %s num-pass %d num-y %d col-sat %d chan %d min-event %d "
    "max-event %d eog-thres %d bge-time %d trig-otd-min %d trig-otd-max %d playback %s two-phase "
    "three-phase auto-k-alpha with-servo no-threads first %d last %d by-width %d fine-time %d "
    "min-event-close %d max-event-close %d from-prev %d = %d";
inline constexpr char kCalibMeasureMwdArgs[] =
    "%d min_length %d n_events %d num-pass %d playback %s";
inline constexpr char kCalibAdjustTriggerBTimingArgs[] =
    "%d %s %s chan %d first %d last %d sig-first-thres %g sig-last-thres %g cfd-first-thres %g "
    "cfd-last-thres %g otd-first-thres %g otd-last-thres %g cfd-first-offset %d cfd-last-offset %d "
    "otd-first-offset %d otd-last-offset %d otd-servo-first %d otd-servo-last %d fit-ramp %d "
    "vortex check %d min-width min-width-offset %d = %d";
inline constexpr char kCalibAdjustForRingingArgs[] =
    "%d %s %s chan %d first %d last %d energy %g max-energy %g filter %s simple debug verbose = %d";
// Two strings are required and two more may follow the plus sign, which is why the prototype ends
// in four string pointers.
inline constexpr char kCalibCalcEventTailArgs[] =
    "%d %s %s + %s %s chan %d fit-ramp %d scale-tail %g end-offset %d first %d last %d servo-only "
    "= %d";
inline constexpr char kCalibCalcTailWidthArgs[] =
    "%d %s %s + %s chan %d fit-ramp %d scale-tail %g end-offset %d first %d last %d min-num %d "
    "num-fine %d = %d";
inline constexpr char kCalibCalcEventXtkArgs[] =
    "%d %s %s chan %d fit-ramp %d scale %g pre-samples %d first %d last %d pre %d auto-map "
    "sum-remaining = %d";
inline constexpr char kCalibDummyEventXtkArgs[] =
    "%d %s chan %d scale %g pre-samples %d first %d last %d = %d";
// Eight qualifiers come before near4 here but only four in kCalibXtkClearEnablesArgs, so the same
// 18 direction words sit at different bit positions in the two commands. Their order decides which
// bit each direction gets in the extracted mask.
inline constexpr char kCalibXtkMaskServoArgs[] =
    "%d %s chan %d first %d last %d pre-samples %d uncond %d cond %d pre-time %d stretch near4 "
    "near8 n e s w ne se sw nw nn ee ss ww nee see sww nww = %d";
inline constexpr char kCalibXtkClearEnablesArgs[] =
    "%d %s chan %d first %d last %d clear-shape near4 near8 n e s w ne se sw nw nn ee ss ww nee "
    "see sww nww = %d";
inline constexpr char kCalibAdjustEventTailArgs[] =
    "%d %s %s + %s %s chan %d fit-ramp %d scale-tail %g first %d last %d = %d";
// The 32 qualifier words take as many flags as a 32-bit int has bits, so one more word would need
// a wider `quals`.
inline constexpr char kCalibHistDiffsArgs[] =
    "%d length %d persist %s num-pass %d col-sat %d chan %d event-tol %g playback %s errant-glitch "
    "%d errant-diff1 %d errant-diff2 %d errant-trig-c %d glitch-short glitch-long glitch-sum2 "
    "glitch-sum4 glitch-sep %d  trig-b-ave2 trig-b-ave4 trig-b-ave8 trig-b-sep1 %d trig-b-sep2 %d "
    "trig-b-hw  trig-c-ave4 trig-c-ave8 trig-c-ave16 trig-c-sep %d trig-c-hw  all-glitch "
    "all-run-ave first %d last %d ignore-others = %d";
inline constexpr char kCalibMeasureDiffsArgs[] =
    "%d glitch diff1 diff2 trig-c all-glitch all-run-ave no-mask-0-diff = %d";
inline constexpr char kCalibAdjustTriggerThresArgs[] =
    "%d chan %d first-chan %d last-chan %d trig-b trig-b-fast trig-c arm-std-dev-b %g "
    "arm-fraction-b %g end-std-dev-b %g end-fraction-b %g rearm-std-dev-b %g rearm-fraction-b %g "
    "arm-std-dev-c %g arm-fraction-c %g end-std-dev-c %g end-fraction-c %g arm-std-dev-fast %g "
    "arm-fraction-fast %g end-std-dev-fast %g end-fraction-fast %g= %d";
// This string also has 32 qualifier words and so the same limit as kCalibHistDiffsArgs.
inline constexpr char kCalibMeasureServoTailArgs[] =
    "%d pre %d post %d persist %s average %s num-pass %d  min-event %g max-event %g col-sat %d "
    "chan %d first %d last %d search-glitch %d glitch-max %d eg-cases accum-d acc-event reset lone "
    "height-div %d servo-otd other-chan %d other-next async %d event-or-reset debug-thres %d "
    "async-offset %d reset-pre %d reset-start glob-reset other-near4 other-near8 other-tdiff %d = "
    "%d";
// One module name is required and nine more may follow, which gives the ten module parameters of
// kelvane3_calib_gain. The %g must stay the third positional argument, because the prototype takes
// its double there.
inline constexpr char kCalibCalcGainArgs[] =
    "%d %s %g %s + %s %s %s %s %s %s %s %s %s chan %d first %d last %d const-zero = %d";
inline constexpr char kCalibScanAdcPhaseArgs[] = "%d first %d last %d divide %d = %d";
inline constexpr char kCalibEmulateLowEnergyArgs[] =
    "%d num-pass %d event-tolerance %g src %d first %d last %d playback %s manual-thres %d "
    "check-gr brask19 scatter %d scale = %d";

// After quals and cn, a prototype follows the positional part of its string one for one: %d is an
// int, %g a double and %s a const char pointer. Changing that part of a string means changing the
// prototype and the handler too, while adding a qualifier leaves the prototype as it is.
int kelvane3_measure_resets(int quals, int cn, int);
int kelvane3_measure_resets2(int quals, int cn, int);
int kelvane3_xtk_fixed_map(int quals, int cn, int);
int kelvane3_measure_reset_tail(int quals, int cn, int);
int kelvane3_count_scope(int quals, int cn, int);
int kelvane3_hist_scope(int quals, int cn, int);
int kelvane3_measure_noise(int quals, int cn, int);
int kelvane3_measure_trigger_b(int quals, int cn, int);
int kelvane3_measure_mwd(int quals, int cn, int);
int kelvane3_adjust_trigger_b_timing(int quals, int cn, int, const char *, const char *);
int kelvane3_adjust_trigger_b_threshold_ringing(int quals, int cn, int, const char *, const char *);
int kelvane3_calc_event_tail(int quals, int cn, int, const char *, const char *, const char *,
                             const char *);
int kelvane3_calc_event_tail_width(int quals, int cn, int, const char *, const char *,
                                   const char *);
int kelvane3_calc_event_xtk(int quals, int cn, int, const char *, const char *);
int kelvane3_dummy_event_xtk(int quals, int cn, int, const char *);
int kelvane3_calc_xtk_servo_mask(int quals, int cn, int, const char *);
int kelvane3_calc_xtk_disable_src(int quals, int cn, int, const char *);
int kelvane3_adjust_event_tail(int quals, int cn, int, const char *, const char *, const char *,
                               const char *);
int kelvane3_histogram_diffs(int quals, int cn, int);
int kelvane3_measure_diff_hist(int quals, int cn, int);
int kelvane3_adjust_trigger_thresholds(int quals, int cn, int);
int kelvane3_measure_servo_tail(int quals, int cn, int);
int kelvane3_calib_gain(int quals, int cn, int, const char *, double, const char *, const char *,
                        const char *, const char *, const char *, const char *, const char *,
                        const char *, const char *, const char *);
int kelvane3_scan_adc_phase(int quals, int cn, int);
int kelvane3_emulate_low_energy(int quals, int cn, int);
