// The `kelvane3 calib` subtree: the calibration commands, in the order the
// table lists them.

#include "koserver/klv3cmd/calib/calib_tree.h"
#include "calib/gain/calib_gain.h"
#include "calib/noise/count_scope.h"
#include "calib/resets/measure_resets.h"
#include "calib/resets/measure_resets2.h"
#include "calib/xtalk/event_xtk.h"
#include "calib/xtalk/xtk_map.h"
#include "koserver/klv3cmd/calib/calib_cmds.h"
#include "lang/qualifier_values.h"
#include "session_api/session_api.h"

#include <optional>
#include <string>

namespace {

using ko::lang::pt_qual_bit;
using ko::lang::pt_qual_index;

} // namespace

// Turns the typed qualifiers into a MeasureResets struct and hands it to
// ko::calib::measure_resets, whose int becomes the result of the command. Nothing is measured or
// range-checked here; the work is to keep "not given" apart from "given", and three patterns do
// that: value_or for settings with a default, plain assignment where absence itself matters, and a
// bit test for words without a value.
int kelvane3_measure_resets(int quals, int cn, int path) {
    // The lookups below find a word by its name in this string, so it has to be the constant used
    // in the measure-resets row. With another command's string the names might still be found, but
    // at the bit positions of the wrong command.
    constexpr const char *S = kCalibMeasureResetsArgs;
    ko::calib::MeasureResets m;
    // The member is its own fallback, so the defaults live in MeasureResets and not in this
    // function. With `pre 50` the member becomes 50, and without the word it keeps the value the
    // struct started with. An explicit `pre 0` is kept as 0, because value_or steps in only when
    // the value is absent, not when it is zero.
    m.pre = QUAL_INT(S, quals, "pre").value_or(m.pre);
    m.post = QUAL_INT(S, quals, "post").value_or(m.post);
    // The macro has to agree with the conversion after the word in the string: QUAL_STR for %s,
    // QUAL_INT for %d and QUAL_DOUBLE for %g. Changing a conversion in calib_cmds.h means changing
    // the macro here as well.
    m.persist = QUAL_STR(S, quals, "persist");
    m.average = QUAL_STR(S, quals, "average");
    // A word without a conversion has no value to fetch, so its presence is the whole message. The
    // test yields the bit itself and not 1, and any nonzero result counts as set.
    m.reset_only = quals & pt_qual_bit(S, "reset-only");
    m.num_pass = QUAL_INT(S, quals, "num-pass").value_or(m.num_pass);
    m.scale_reset = QUAL_INT(S, quals, "scale-reset").value_or(m.scale_reset);
    m.event_tolerance = QUAL_DOUBLE(S, quals, "event-tolerance").value_or(m.event_tolerance);
    m.reset_xtk = quals & pt_qual_bit(S, "reset-xtk");
    m.col_sat = QUAL_INT(S, quals, "col-sat").value_or(m.col_sat);
    m.event_thres = QUAL_INT(S, quals, "event-thres").value_or(m.event_thres);
    m.rise_time = QUAL_INT(S, quals, "rise-time").value_or(m.rise_time);
    // There is no value_or here, so the struct can still tell a missing src from src 0. Adding a
    // numeric fallback would make the two look the same to measure_resets.
    m.src = QUAL_INT(S, quals, "src");
    m.debug_trig = QUAL_STR(S, quals, "debug-trig");
    m.glitch_thres = QUAL_INT(S, quals, "glitch-thres").value_or(m.glitch_thres);
    m.stop_start = QUAL_STR(S, quals, "stop-start");
    m.stop_stretch = QUAL_INT(S, quals, "stop-stretch").value_or(m.stop_stretch);
    m.de_glitched = quals & pt_qual_bit(S, "de-glitched");
    m.reset_time = QUAL_STR(S, quals, "reset-time");
    m.two_phase = quals & pt_qual_bit(S, "two-phase");
    // Like src, both ends of the source range stay empty when they are not typed. No order between
    // first and last is checked here, nor whether src was given along with them.
    m.first_src = QUAL_INT(S, quals, "first-src");
    m.last_src = QUAL_INT(S, quals, "last-src");
    m.hw_event = quals & pt_qual_bit(S, "hw-event");
    m.sep_detected = quals & pt_qual_bit(S, "sep-detected");
    // Both limits fall back to the struct's numbers, so measure_resets gets a lower and an upper
    // bound whether or not they were typed. kelvane3_measure_resets2 treats the same two words
    // differently.
    m.min_event = QUAL_DOUBLE(S, quals, "min-event").value_or(m.min_event);
    m.max_event = QUAL_DOUBLE(S, quals, "max-event").value_or(m.max_event);
    m.stop_start_scatter = QUAL_STR(S, quals, "stop-start-scatter");
    m.playback = QUAL_STR(S, quals, "playback");
    m.align_start = quals & pt_qual_bit(S, "align-start");
    // cn and path go through unchanged ahead of the settings. By now m holds a value or an
    // explicit absence for each qualifier in the string, so the callee needs neither `quals` nor
    // the string.
    return ko::calib::measure_resets(cn, path, m);
}
// Fills MeasureResets2 in the same way as kelvane3_measure_resets, but against its own string and
// struct. Many lines look identical in the two handlers, yet each bit is worked out from a
// different layout: src, for example, comes right after col-sat here, while event-thres and
// rise-time stand between them in the other string. A qualifier meant for both commands has to be
// added to both strings, both structs and both handlers.
int kelvane3_measure_resets2(int quals, int cn, int path) {
    constexpr const char *S = kCalibMeasureResets2Args;
    ko::calib::MeasureResets2 m;
    m.pre = QUAL_INT(S, quals, "pre").value_or(m.pre);
    m.post = QUAL_INT(S, quals, "post").value_or(m.post);
    m.persist = QUAL_STR(S, quals, "persist");
    m.average = QUAL_STR(S, quals, "average");
    m.reset_only = quals & pt_qual_bit(S, "reset-only");
    m.num_pass = QUAL_INT(S, quals, "num-pass").value_or(m.num_pass);
    m.scale_reset = QUAL_INT(S, quals, "scale-reset").value_or(m.scale_reset);
    m.event_tolerance = QUAL_DOUBLE(S, quals, "event-tolerance").value_or(m.event_tolerance);
    m.reset_xtk = quals & pt_qual_bit(S, "reset-xtk");
    m.col_sat = QUAL_INT(S, quals, "col-sat").value_or(m.col_sat);
    m.src = QUAL_INT(S, quals, "src");
    // This command has the word debug, with a string value, where measure-resets has debug-trig.
    // The lookup has to use the spelling of its own string.
    m.debug = QUAL_STR(S, quals, "debug");
    m.glitch_thres = QUAL_INT(S, quals, "glitch-thres").value_or(m.glitch_thres);
    m.stop_start = QUAL_STR(S, quals, "stop-start");
    m.stop_stretch = QUAL_INT(S, quals, "stop-stretch").value_or(m.stop_stretch);
    m.de_glitched = quals & pt_qual_bit(S, "de-glitched");
    m.reset_time = QUAL_STR(S, quals, "reset-time");
    m.two_phase = quals & pt_qual_bit(S, "two-phase");
    m.first_src = QUAL_INT(S, quals, "first-src");
    m.last_src = QUAL_INT(S, quals, "last-src");
    m.hw_event = quals & pt_qual_bit(S, "hw-event");
    m.sep_detected = quals & pt_qual_bit(S, "sep-detected");
    // Unlike in kelvane3_measure_resets, the two limits have no fallback, so a missing min-event
    // or max-event stays visible to the callee. Copying the value_or form from the other handler
    // would hide that difference.
    m.min_event = QUAL_DOUBLE(S, quals, "min-event");
    m.max_event = QUAL_DOUBLE(S, quals, "max-event");
    m.stop_start_scatter = QUAL_STR(S, quals, "stop-start-scatter");
    m.playback = QUAL_STR(S, quals, "playback");
    m.align_start = quals & pt_qual_bit(S, "align-start");
    // This flag and the next two exist only in the measure-resets2 string. They carry no value, so
    // leaving a word out clears its member and does not bring in a default from the struct.
    m.check_gr = quals & pt_qual_bit(S, "check-gr");
    m.corrected = quals & pt_qual_bit(S, "corrected");
    m.auto_height = quals & pt_qual_bit(S, "auto-height");
    // A typed -1 is passed on like any other number. Only leaving the word out brings in the
    // struct's own value, so that initial value decides what the command does when check-others is
    // not mentioned.
    m.check_others = QUAL_INT(S, quals, "check-others").value_or(m.check_others);
    return ko::calib::measure_resets2(cn, path, m);
}
// Passes on an optional path, an optional channel count, one flag and a five-bit set of layouts.
// The layout words are not looked up one by one: they are cut out of `quals` as a block, which
// works only while they stay next to each other in the string.
int kelvane3_xtk_fixed_map(int quals, int cn, int path) {
    constexpr const char *S = kCalibXtkFixedMapArgs;
    // This is the bit position of the first layout word, worked out by the compiler from the
    // string. Adding a qualifier ahead of can64full moves it without any edit here. S has to be
    // constexpr for this line and for the check below.
    constexpr int kFirstLayout = pt_qual_index(S, "can64full");
    // Ties the 0x1F mask to the string: five words from can64full to can36 means a distance of
    // four. Inserting or removing a word between them stops the build. Swapping two of the inner
    // words keeps the distance at four, so their order has to be looked after by hand.
    static_assert(pt_qual_index(S, "can36") == kFirstLayout + 4);
    // The shift brings can64full down to bit 0, which makes can64pb 0x2, brask19 0x4, one2one 0x8
    // and can36 0x10; typing can64full and one2one together gives 0x9. The mask drops whatever
    // lies above those five bits. OptionalArgumentCount decides whether path was really supplied,
    // so path 0 is not mistaken for a missing one. Nothing here insists on exactly one layout, so
    // the callee may receive no bits or several.
    return ko::calib::xtk_fixed_map(
        cn, OptionalArgumentCount >= 1 ? std::optional<int>(path) : std::nullopt,
        QUAL_INT(S, quals, "num-chan"), quals & pt_qual_bit(S, "no-enables"),
        static_cast<unsigned>(quals >> kFirstLayout) & 0x1Fu);
}
// Runs one pass unless num-pass says otherwise. That 1 is written here and not in a settings
// struct, so it is separate from the default in kelvane3_hist_scope and kelvane3_measure_noise. A
// missing chan is passed on as missing and not as channel 0.
int kelvane3_count_scope(int quals, int cn, int path) {
    constexpr const char *S = kCalibCountScopeArgs;
    return ko::calib::count_scope(cn, path, QUAL_INT(S, quals, "num-pass").value_or(1),
                                  QUAL_INT(S, quals, "chan"));
}
// Adds two flags to the arguments used by kelvane3_count_scope. They are passed by position and
// both expressions have the same type, so swapping full-width and mask-reset would still compile;
// the order here has to follow the parameters of hist_scope.
int kelvane3_hist_scope(int quals, int cn, int path) {
    constexpr const char *S = kCalibHistScopeArgs;
    return ko::calib::hist_scope(cn, path, QUAL_INT(S, quals, "num-pass").value_or(1),
                                 QUAL_INT(S, quals, "chan"), quals & pt_qual_bit(S, "full-width"),
                                 quals & pt_qual_bit(S, "mask-reset"));
}
// Its string has the same words as kCalibCountScopeArgs, but the handler still reads its own
// constant, so either command can gain a qualifier without moving the bits of the other.
int kelvane3_measure_noise(int quals, int cn, int path) {
    constexpr const char *S = kCalibMeasureNoiseArgs;
    return ko::calib::measure_noise(cn, path, QUAL_INT(S, quals, "num-pass").value_or(1),
                                    QUAL_INT(S, quals, "chan"));
}
// Collects the correction settings in an EventXtk and passes the two root names beside it. The
// names are positional arguments and so are not looked up in the string, unlike the members of x.
int kelvane3_calc_event_xtk(int quals, int cn, int path, const char *average_root,
                            const char *output_root) {
    constexpr const char *S = kCalibCalcEventXtkArgs;
    // Starts from the struct's own defaults. The lines below overwrite fit_ramp, scale,
    // pre_samples and pre only when their words were typed, while chan, first and last have no
    // fallback and can stay empty.
    ko::calib::EventXtk x;
    x.chan = QUAL_INT(S, quals, "chan");
    x.fit_ramp = QUAL_INT(S, quals, "fit-ramp").value_or(x.fit_ramp);
    x.scale = QUAL_DOUBLE(S, quals, "scale").value_or(x.scale);
    x.pre_samples = QUAL_INT(S, quals, "pre-samples").value_or(x.pre_samples);
    x.first = QUAL_INT(S, quals, "first");
    x.last = QUAL_INT(S, quals, "last");
    // pre and pre-samples are two separate qualifiers with separate members. The row's help gives
    // pre as the time used when the modules were collected, and pre-samples as the number of
    // correction samples ahead of the event signal.
    x.pre = QUAL_INT(S, quals, "pre").value_or(x.pre);
    x.auto_map = quals & pt_qual_bit(S, "auto-map");
    x.sum_remaining = quals & pt_qual_bit(S, "sum-remaining");
    // A null root name is replaced by an empty string, so the callee does not have to deal with a
    // null pointer. It cannot tell a missing name from one typed as empty, because both arrive the
    // same way.
    return ko::calib::calc_event_xtk(cn, path, average_root ? average_root : "",
                                     output_root ? output_root : "", x);
}
// Builds the same EventXtk as kelvane3_calc_event_xtk but passes only an output root, as this
// command has no averaged input to read. Both handlers take the defaults for scale and pre-samples
// from the struct, so changing one there affects both commands.
int kelvane3_dummy_event_xtk(int quals, int cn, int path, const char *output_root) {
    constexpr const char *S = kCalibDummyEventXtkArgs;
    // Only five members are set below. The string has no words for fit_ramp, pre, auto_map and
    // sum_remaining, so those keep the values EventXtk starts with.
    ko::calib::EventXtk x;
    x.chan = QUAL_INT(S, quals, "chan");
    x.scale = QUAL_DOUBLE(S, quals, "scale").value_or(x.scale);
    x.pre_samples = QUAL_INT(S, quals, "pre-samples").value_or(x.pre_samples);
    x.first = QUAL_INT(S, quals, "first");
    x.last = QUAL_INT(S, quals, "last");
    // The output root gets the same replacement of null by an empty string as in
    // kelvane3_calc_event_xtk, and x follows the names as the last argument.
    return ko::calib::dummy_event_xtk(cn, path, output_root ? output_root : "", x);
}
// Gathers a channel selection, a set of directions and the masking widths for xtk_mask_servo. The
// directions are 18 separate words on the command line but travel as one number, which
// xtk_direction_mask converts before the call.
int kelvane3_calc_xtk_servo_mask(int quals, int cn, int path, const char *root) {
    constexpr const char *S = kCalibXtkMaskServoArgs;
    // near4 is the lowest word of the direction block, so its position is the shift that brings
    // the block down to bit 0. It is taken from this command's own string because near4 has a
    // different number of words before it in kCalibXtkClearEnablesArgs.
    constexpr int kFirstDirection = pt_qual_index(S, "near4");
    // Eighteen words from near4 to nww put the last one 17 places after the first, which matches
    // the 18 one-bits of 0x3FFFF. If a direction is added, this distance, the mask and the bit
    // meanings used by xtk_direction_mask have to change together.
    static_assert(pt_qual_index(S, "nww") == kFirstDirection + 17);
    // After the shift near4 is 0x1, near8 is 0x2, n is 0x4, e is 0x8 and nww is 0x20000, so typing
    // n and e gives 0xC. The braces are filled by position as chan, first, last. pre-samples falls
    // back to a literal 5, so a new default in EventXtk does not reach this command. uncond and
    // cond have no fallback, which keeps a missing width apart from a width of 0, while a missing
    // pre-time simply becomes 0.
    return ko::calib::xtk_mask_servo(
        cn, path, root ? root : "",
        {QUAL_INT(S, quals, "chan"), QUAL_INT(S, quals, "first"), QUAL_INT(S, quals, "last")},
        ko::calib::xtk_direction_mask(static_cast<unsigned>(quals >> kFirstDirection) & 0x3FFFFu),
        QUAL_INT(S, quals, "pre-samples").value_or(5), QUAL_INT(S, quals, "uncond"),
        QUAL_INT(S, quals, "cond"), QUAL_INT(S, quals, "pre-time").value_or(0),
        quals & pt_qual_bit(S, "stretch"));
}
// Selects channels and directions just as kelvane3_calc_xtk_servo_mask does, but against its own
// string, and passes them to xtk_clear_enables. According to the row's help, the directions name
// the sources to keep and not the ones to clear, so adding a word to the command narrows what is
// cleared.
int kelvane3_calc_xtk_disable_src(int quals, int cn, int path, const char *) {
    constexpr const char *S = kCalibXtkClearEnablesArgs;
    constexpr int kFirstDirection = pt_qual_index(S, "near4");
    // This is the same 17-place check as in kelvane3_calc_xtk_servo_mask, repeated because it
    // guards a different string. A direction added to only one of the two strings stops the build
    // in one handler and leaves the two commands with different bit layouts.
    static_assert(pt_qual_index(S, "nww") == kFirstDirection + 17);
    // The direction bits have the same meaning here as in the servo mask command, with near4 at
    // 0x1 and nww at 0x20000, although they start from another position in `quals`. That lets both
    // handlers share xtk_direction_mask. With no direction typed, it is given 0.
    return ko::calib::xtk_clear_enables(
        cn, path,
        {QUAL_INT(S, quals, "chan"), QUAL_INT(S, quals, "first"), QUAL_INT(S, quals, "last")},
        ko::calib::xtk_direction_mask(static_cast<unsigned>(quals >> kFirstDirection) & 0x3FFFFu));
}
// Gathers up to ten module names into one array and passes them to calc_gain with the target gain
// and a channel selection. mod0 matches the required module in the string, and mod1 to mod9 match
// the nine after the plus sign.
int kelvane3_calib_gain(int quals, int cn, int path, const char *fname, double codes_per_kev,
                        const char *mod0, const char *mod1, const char *mod2, const char *mod3,
                        const char *mod4, const char *mod5, const char *mod6, const char *mod7,
                        const char *mod8, const char *mod9) {
    constexpr const char *S = kCalibCalcGainArgs;
    // The strings start out empty, so a slot that the loop does not reach stays an empty string.
    // The array is the same size as the parameter list, and both have to grow together if the
    // command is to take more modules.
    std::string mods[10];
    // Puts the separate parameters into an array so that they can be walked by index. Their order
    // is kept, so the first module typed ends up in mods[0].
    const char *given[10] = {mod0, mod1, mod2, mod3, mod4, mod5, mod6, mod7, mod8, mod9};
    // Stops at the first null pointer, so the names fill the array from the front without gaps.
    // With three modules typed, mods[0] to mods[2] are set and mods[3] to mods[9] stay empty. The
    // bound is tested before given[i], because with all ten names present the loop would otherwise
    // read past the end of the array.
    for (int i = 0; i < 10 && given[i]; ++i) mods[i] = given[i];
    // No count of the filled slots goes along with mods, so an empty name is what marks an unused
    // one. codes_per_kev is a required positional argument and is passed on as typed, with no
    // default. The braces again take chan, first and last in that order.
    return ko::calib::calc_gain(
        cn, path, fname ? fname : "", codes_per_kev, mods,
        {QUAL_INT(S, quals, "chan"), QUAL_INT(S, quals, "first"), QUAL_INT(S, quals, "last")},
        quals & pt_qual_bit(S, "const-zero"));
}
// Passes the channel range without defaults, so the choice of channels when none are typed is left
// to scan_adc_phase. The string has no chan word; a single channel is asked for by giving first
// and last the same number.
int kelvane3_scan_adc_phase(int quals, int cn, int path) {
    constexpr const char *S = kCalibScanAdcPhaseArgs;
    // The fallback of 14 is the same number that the row's help text quotes as the default, so the
    // two have to be changed together. By that help text the value divides the VCO frequency down
    // to the ADC clock: at the 1400 MHz maximum, 14 gives 100 MHz. A typed value replaces it
    // without a range check here.
    return ko::calib::scan_adc_phase(cn, path, QUAL_INT(S, quals, "first"),
                                     QUAL_INT(S, quals, "last"),
                                     QUAL_INT(S, quals, "divide").value_or(14));
}

// clang-format off
PARSE_TREE kelvane3_calib_tree[] = {
    PT_COMMAND("measure-resets", "Measure resets and reset cross-talk and event crosstalk", "Path/Number of pre rest points (default 120)/Number of post reset points (default 100)/Enable persistance display into module name/Enable averaging display into module name/Measure just reset not crosstalk/Number of passes (default 1)/Scale down reset amplitude (default 8)/Compare LHS and RHS to see if an event > this has occured/Reset Cross talk only, not reset in persistance view/Colour Saturation control 0 = off (default) 1..20 on/Switch to event crosstalk mode with this threshold/Event rise time/Trace from single src channel/Debug Trigger in module named/Enable glitch detector with this negative threshold/Enable recording of reset stop and start ADC Values in named module/Sample end of reset after this delay/Show reset data after glitch removal/Measure Reset time average and Std Dev/Two phase reset crosstalk analysis/First source chan/Last source chan/Events from HW event trigger/Separated detected events in hw measure event xtk/Min src evevnt to average event and its XTK/Max src event to average event and Xtk/Histogram Reset stop against start into module name/Complete command to load playback file (%d for pass)/Align averages using the start of reset rather than the end", kCalibMeasureResetsArgs, kelvane3_measure_resets),
    PT_COMMAND("measure-resets2", "Measure resets and reset cross-talk and event crosstalk", "Path/Number of pre rest points (default 120)/Number of post reset points (default 100)/Enable persistance display into module name/Enable averaging display into module name/Measure just reset not crosstalk/Number of passes (default 1)/Scale down reset amplitude (default 8)/Compare LHS and RHS to see if an event > this has occured/Reset Cross talk only, not reset in persistance view/Colour Saturation control 0 = off (default) 1..20 on/Trace from single src channel/Save snapshot of used data across all channels/Enable glitch detector with this negative threshold/Enable recording of reset stop and start ADC Values in named module/Sample end of reset after this delay/Show reset data after glitch removal/Measure Reset time average and Std Dev/Two phase reset crosstalk analysis/First source chan/Last source chan/Events from HW event trigger/Separated detected events in hw measure event xtk/Min src evevnt to average event and its XTK/Max src event to average event and Xtk/Histogram Reset stop against start into module name/Complete command to load playback file (%d for pass)/Align averages using the start of reset rather than the end/Check no global reset in event pre+post time/Use data for servo output to see corrected data/Ajust min and max height so phases 2 (and 3) just use main peak/Check for events on other channels (-1 for all, >0 for mapped channel 0..n-1) and exclude from all signatures is found", kCalibMeasureResets2Args, kelvane3_measure_resets2),
    PT_COMMAND("xtk-fixed-map", "Created fixed Crosstak source mapping data module", "Path number (for number of channels, optional)/Over ride number of channels/Do not set enable bit (for viewing only)/Full 64 element detector numberd in columns/Middle 4 rows of 64 element detector for playback/Brask 19 element detector/One to One mapping of channel 0..15 typically for single board test/Canberra 36 element", kCalibXtkFixedMapArgs, kelvane3_xtk_fixed_map),
    PT_COMMAND("measure-reset-tail", "Measure average reset tail", "Path/Number of pre rest points (default 120)/Number of post reset points (default 1168)/Enable persistance display into module name/Over-ride averaging display module name/Number of passes (default 1)/Scale down reset amplitude (default 8)/Colour Saturation control 0 = off (default) 1..20 on/Reject event on reset tail using this Event threshold/Event rise time=diff1-sep=diff2-sep/Trace from single src channel/Debug Trigger in module named/Enable glitch detector with this negative threshold/Create Binary tail files to given root name/Create script to set reset tail stretch and file names/Fixed delay from BACK of Reset before looking for event/Make multiple averages spliting Reset start point into 16 ranges/Offset Multi ave/First Channel/Last Channel/Glitch diff separation (default 4)/Sum 2 points in event trigger/Sum 4 samples in event trigger/Don't collect, take but extra data from modules/Fit and subtract ramp starting from this module posn/Scale sigma (typically 1.5 to 2.0) to define when tail is unstable/With multi-ave, form table by end level taken at this offset from end of reset/Use data between events by accumulating differences/Command to load playback data/Check reset is above this minimum level to use in average", kCalibMeasureResetTailArgs, kelvane3_measure_reset_tail),
    PT_COMMAND("count-scope", "Run is scope mode Counting resets and event widths", "Path/Number of passes/Test Single Channel", kCalibCountScopeArgs, kelvane3_count_scope),
    PT_COMMAND("hist-scope", "Run in scope mode Histogramming raw ADC data", "Path Number/Number of passes/Test Single Channel/Measure Full Width 0.1,0.01, 0.001, 0.0001 max/Don't Hist when Det Reset is true", kCalibHistScopeArgs, kelvane3_hist_scope),
    PT_COMMAND("measure-noise", "Run in scope mode and measure mean, std dev min/max code spread", "Path/Number of passes/Test Single Channel", kCalibMeasureNoiseArgs, kelvane3_measure_noise),
    PT_COMMAND("measure-trigger-b", "Measure Events and event signals as seen by trigger-b", "Path/Number of pre rest points (default 40)/Number of post reset points (default 160)/Enable persistance display into module name/Enable averaging display into module name/Number of passes (default 1)/Module height for persitance ( > than largest event) /Colour Saturation control 0 = off (default) 1..20 on/Channel rather than all/Compare LHS and RHS to see if an event > this has occured/Compare LHS and RHS to see if an event < this has occured/Detect and Reject End of Glicth events where there is a step> thres/Detect and reject event at begining of glitch from grad=0 for specified time/Report event if Over Thres duration < time/Report event if Over Thres duration > time/Run the supplied playback command (with embedded %d for num_passs)/Run second phase which checks that event follow average within (defualt 5) sigma/Add a Third phase filter with now better defined sigma/Determine K-alpha peak position automatically from MCA/Take data from servo out for event shape, OTD timing not available/Disable multi-threaded code/First Channel (default 0)/Last Channel (default num-1)/Form separate average for each OTD width up to width specified/Form separate averages with fine time current 4 or 8 or 16/Minimum event height measured just before and after the event signal/Maximum event height measured just before and after the event/Separate plots by time from previous event. Use with short prev/", kCalibMeasureTriggerBArgs, kelvane3_measure_trigger_b),
    PT_COMMAND("measure-mwd", "Measure 1/m and offset variables on set of input events for MWD", "Path/Minimum length required of event to be processed (default 10000). Results are more accurate with longer events/Number of suitable events to be processed (default 1000)/Number of passes (default 1)/Run the supplied playback command (with embedded %d for num_passs)", kCalibMeasureMwdArgs, kelvane3_measure_mwd),
    PT_COMMAND("adjust-trigger-b-timing", "Adjust timing of CFD and OTD event signals from measure-trigger-b results", "Path/Averaged Event signal module root name ..._phase3/Module name for per channel results/Single Channel/First Channel/Last Channel/Threshold (default 0.005) for start of 'analogue' edge/Threshold (default 0.95) for end of 'analogue' edge/Threshold (default 0.5) for start of CFD event signal/Threshold (default 0.5) for end of CFD event signal/Threshold (default 0.05) for start of OTD event signal/Threshold (default 0.05) for end of OTD event signal/Offset (default -2) from signal to CFD Start/Offset (default 0) from signal to CFD end/Offset (default 3) from CFD Start to OTD Start/Offset (default -3) from CFD end to OTD end/Offset (default -5) from CFD start to OTD for servo signal (trigger-C)/Offset (default +15) from CFD end to OTD for servo signal (trigger-C)/Fit ramp from LHS to this point (before edge)/Timing optimised for use with vortex with event lead correction/If value != 0, just print what chanegs would be, but do not change/Enable Trig-C minimum width with default length/Specify length offset between trig-C signal and minimum width (default -5)", kCalibAdjustTriggerBTimingArgs, kelvane3_adjust_trigger_b_timing),
    PT_COMMAND("adjust-for-ringing", "measure ringing and program he ringing removal filter or adjust thresholds to compensate", "Path/Averaged Event signal module root name ..._phase3/Module name for per channel results/Specify single Channel (default all)/Specify first channel/Last Channel/Energy of current measurement (default 5.89 keV)/Maximum energy to allow for (default 20 keV)/Design filter to reduce ringing and save commands in script/Use original direct filter design (default least squares filter design)/Print debug messages/Verbose debug messages", kCalibAdjustForRingingArgs, kelvane3_adjust_trigger_b_threshold_ringing),
    PT_COMMAND("calc-event-tail", "Calculate event tail correction tables from output of measure-trigger-b (three-phase)", "Path/Root average module name including _phase3/root output file name for tail unless servo-only (_nn.dat appended)/Root output file name for Event Tail into servo/Root output name for event lead/Do just one channel/Lin least squares fit servo ramp from this time onwards/Scale tail by this amount/Assume end of event has been offset by this amount, adjust trigger to match/First Channel/Last Channel/Just calculate Servo tail, for use with calc-tail-width", kCalibCalcEventTailArgs, kelvane3_calc_event_tail),
    PT_COMMAND("calc-tail-width", "Calculate event tail correction tables from output of measure-trigger-b (three-phase) where the correction varies with event width (for SGX detector)", "Path/Root average module name including _phase3/root output file name for tail (_nn.dat appended)/Root output name for event lead (if required)/Do just one channel/Lin least squares fit servo ramp from this time onwards/Scale tail by this amount/Assume end of event has been offset by this amount, adjust trigger to match/First Channel/Last Channel/Minimum number of evnts to be averaged in a given width to be used/Number of fine time bins to be used/", kCalibCalcTailWidthArgs, kelvane3_calc_event_tail_width),
    PT_COMMAND("calc-event-xtk", "Calculate event crosstalk correction tables from output of measure-resets2 (hw-event)", "Path/Root average module name including _phase3/root output file name for crosstalk (_xtk__nn.dat appended)/Do just one channel/Lin least squares fit servo ramp from 0 to this time/Scale correction by this amount/Number of samples of correction before event signal/First Destination Channel/Last Destination Channel/Pre time used to collect the xtk modules/Place holder for possible futire auto-map mode/Sum remaining error from end of signature and accumulate into the last point", kCalibCalcEventXtkArgs, kelvane3_calc_event_xtk),
    PT_COMMAND("dummy-event-xtk", "Create dummy crosstalk correction data for testing", "Path/Root output file name for crosstalk (_xtk__nn.dat appended)/Do just one channel/Scale correction by this amount/Number of samples of correction before event signal/First Destination Channel/Last Destination Channel", kCalibDummyEventXtkArgs, kelvane3_dummy_event_xtk),
    PT_COMMAND("xtk-mask-servo", "Set (or clear) masking of servo accumulation during event crosstalk", "Path/Root file name to saved the updated xtk map files/Do single channel/First Channel/Last Channel/Pre-samples used in the subtraction signature/Enable unconditional masking of specified width/Enable masking only when xtlk overlaps an detected event, for specified width/Number of samples before event that the masking starts/Stretch Width rather than fixed width/From nearest 4 (North, East, South and West)/From nearest 8(N, NE, E, SE, S, Sw, W, NW)/From North/From East/From South/From West/From North East/From South East/From South West/From North West/From 2 North/From 2 East/From 2 South/From 2 West/From North+2East/From South+2 East/From South+2 West/From North+2West", kCalibXtkMaskServoArgs, kelvane3_calc_xtk_servo_mask),
    PT_COMMAND("xtk-clear-enables", "Clear enables of SXtk SUbtract and Coin for all BUT specified aggressors", "Path/root file name for xtk map files/Do single channel/First Channel/Last Channel/Clear Shape only (not implemented yet/From nearest 4 (North, East, South and West)/From nearest 8(N, NE, E, SE, S, Sw, W, NW)/From North/From East/From South/From West/From North East/From South East/From South West/From North West/From 2 North/From 2 East/From 2 South/From 2 West/From North+2East/From South+2 East/From South+2 West/From North+2West", kCalibXtkClearEnablesArgs, kelvane3_calc_xtk_disable_src),
    PT_COMMAND("adjust-event-tail", "Adjust event tail correction tables from peak fit on MCA by top", "Path/Peak fit output module name/root output file name (_nn.dat appended)/Root output file name for Event Tail into servo/Root output name for event lead/Do just one channel/Lin least squares fit servo ramp from this time onwards (-1 to disable)/Scale tail by this amount/First Channel/Last Channel", kCalibAdjustEventTailArgs, kelvane3_adjust_event_tail),
    PT_COMMAND("hist-diffs", "Histogram differentials from 'clean' background chunks", "Path/Chunk length (default 1024)/Make persistence mode display of good chunks/Number of passes/Colour Saturation for persistence display/Process single Channel/Event tolerance filter in ADC RHS-LHS codes/Playback command/Persistence display glitches > +- threshold/Persistence display trib-diff1 > +- threshold/Persistence display trig-b-diff1 > +- threshold/Persistence display Trig-a > +- threshold/Calculate for glitch trigger sep 1/Calculate for glitch trigger Sep 4/Glitch trigger sums 2/Glitch trigger sums 4/Glitch Trigger prog delay (1..16)/Trigger B average 2 points/Trigger B Average 4 points/Trigger B average 8 points/Trigger B Diff1 separation/Trigger B Diff2 separation/Trigger B as hardware/Trigger C average 4 points/Trigger C Average 8 points/Trigger C average 16 points/Trigger c Diff separation/Trigger C as hardware/All glitch setting (sum 1, 2, 4, sep 1..16)/Test Noise in running averages length1,2,4,8..2048/First Channel (default 0)/Last Channel (num_chan-1)/Ignore reset on channels outside the first and last range", kCalibHistDiffsArgs, kelvane3_histogram_diffs),
    PT_COMMAND("measure-diffs", "Measure Noise and percentiles from Histograms from hist-diffs", "Path/Measure Glitch Diff/Measure Trig B Diff1/Measure Trig B Diff2/Measure Trig C Diff/Measure all 16 glitch settings/Measure Run ave Lengths 1, 2, 4...2048/Don't mask 0 difference", kCalibMeasureDiffsArgs, kelvane3_measure_diff_hist),
    PT_COMMAND("adjust-trigger-thres", "Adjust Trigger B & C Thresholds using outputs of hist-diffs", "Path/Do Single Channel/First Channel (default 0)/Last Channel (default n-1)/Trigger-B only (default all)/Trigger-B fast option only (default all)/Trigger-C only (default all)/Set trig-b Arm threshold from std deviation x scaling/Set trig-b Arm Threshold so only this fraction of differentials trigger/Set trig-b End threshold from std deviation x scaling/Set trig-b End Threshold so only this fraction of differentials trigger/Set trig-b Rearm threshold from std deviation x scaling/Set trig-b Rearm Threshold so only this fraction of differentials trigger/Set trig-c Arm threshold from std deviation x scaling/Set trig-c Arm Threshold so only this fraction of differentials trigger/Set trig-c End threshold from std deviation x scaling/Set trig-c End Threshold so only this fraction of differentials trigger/Set trig-b-fast Arm threshold from std deviation x scaling/Set trig-b-fast Arm Threshold so only this fraction of differentials trigger/Set trig-b-fast End threshold from std deviation x scaling/Set trig-b-fast End Threshold so only this fraction of differentials trigger/", kCalibAdjustTriggerThresArgs, kelvane3_adjust_trigger_thresholds),
    PT_COMMAND("measure-servo-tail", "Average servo error tail after event", "Path/Number of pre event points (default 500)/Number of post event points (default 2000)/Enable persistance display into module name/Enable averaging display into module name/Number of passes (default 1)/Min Event/Max Event/Colour Saturation control 0 = off (default) 1..20 on/Single channel/First channel/Last channel/Trigger after glitch padding > length/Also check glitch is < max-len/Split event and Glitch interaction cases/Mask using accum-d (otherwise event stretched)/Accumulate error through event/Average around reset instead/Average lone events only, do not rely on difference to slice data together/Separate into 8 ranges of height (in ADUs)/Search for error around servo OTD/Search for events on Other channel/Search for events on next channel/Accumulate error async to events at specified fixed period/Use EventOrReset signal (stretched) to mask accumulation/Debug Threshold (+ve) outside which warning is printed/Async offset (0..async_period-1)/Trim extra time before reset/Search for start of reset (rather than end)/Search for Global Reset and form cases with and without reset on current channel/Search for events on nearest 4 neighbours/Search for events on nearest 8 neighbours/Further separate other cases to before, similar or later cases", kCalibMeasureServoTailArgs, kelvane3_measure_servo_tail),
    PT_COMMAND("calc-gain", "Calculate gain scaling commands from Peak fit result modules at 1 or more energies", "Path/File name for set-scaling commands/Target gain in bins per keV/1st Peak Fit module/2nd Peak Fit module/3rd Peak Fit module/4th Peak Fit module/5th Peak Fit module/6th Peak Fit module/7th Peak Fit module/8th Peak Fit module/9th Peak Fit module/10th Peak Fit module/Do single channel/First Channel (default=0)/Last Channel (default=num-1)/Force 0 offset error in fitting", kCalibCalcGainArgs, kelvane3_calib_gain),
    PT_COMMAND("scan-adc-phase", "Scan ADC capture phase and record average and sigma", "Path/First Channel (default=0)/Last Channel (default=num-1)/Divide ratio from VCO (Max 1400 MHz) to ADC clock, default 14", kCalibScanAdcPhaseArgs, kelvane3_scan_adc_phase),
    PT_COMMAND("emulate-low-energy", "Emulate low energy tail deletion", "Path/Number of passes (default 1)/Compare LHS and RHS to see if an event > this has occured/Src Channel/First source chan/Last source chan/Complete command to load playback file (%d for pass)/Manual threshold/Check no global reset in event/Hexagonal pixel layout for Barsk 19 element detector/Form an MCA scatter plot for the specified channel./Apply gain scaling from last kelvane3 set-scaling", kCalibEmulateLowEnergyArgs, kelvane3_emulate_low_energy),
    PT_END,
};
// clang-format on
