// `kelvane3 calib measure-servo-tail` and `measure-reset-tail`: the
// qualifiers decoded into the measurements' settings.

#include "calib/kelvane3_reset_tail.h"
#include "koserver/klv3cmd/kelvane3_calib_cmds.h"
#include "lang/parse_tree.h"
#include "lang/session_api.h"

#include <optional>
#include <string>

namespace {

using ko::lang::pt_qual_bit;
using ko::lang::pt_qual_index;

// Qualifier `name` of signature `sig` when given (the bit and index are
// computed when compiling).
#define QUAL_INT(sig, quals, name)                                                                 \
    ((quals)&pt_qual_bit(sig, name)                                                                \
         ? std::optional<int>(Qualifier[pt_qual_index(sig, name)].IntArg)                          \
         : std::nullopt)
// The slot of Qualifier is read only when the bit of `name` is set in `quals`. The empty optional
// tells "not given" apart from each value that can be given, 0 included.
#define QUAL_DOUBLE(sig, quals, name)                                                              \
    ((quals)&pt_qual_bit(sig, name)                                                                \
         ? std::optional<double>(Qualifier[pt_qual_index(sig, name)].DoubleArg)                    \
         : std::nullopt)
// The text is copied into a std::string, so the setting keeps its own copy whatever later happens
// to the Qualifier slot.
#define QUAL_STR(sig, quals, name)                                                                 \
    ((quals)&pt_qual_bit(sig, name)                                                                \
         ? std::optional<std::string>(Qualifier[pt_qual_index(sig, name)].StringArg)               \
         : std::nullopt)
// For qualifiers that carry no value: the bit alone is the answer, and no Qualifier slot is read.
#define QUAL_SET(sig, quals, name) (((quals)&pt_qual_bit(sig, name)) != 0)

} // namespace

// Starts from the defaults of MeasureResetTail and replaces just the settings whose qualifier was
// given. The result of the measurement is passed back unchanged as the command's result.
int kelvane3_measure_reset_tail(int quals, int cn, int path) {
    // Must stay a compile-time constant, since the macros work out bits and slots from this
    // signature. A name used below has to be spelled as in the signature.
    constexpr const char *S = kCalibMeasureResetTailArgs;
    calib::MeasureResetTail m;
    m.pre = QUAL_INT(S, quals, "pre").value_or(m.pre);
    m.post = QUAL_INT(S, quals, "post").value_or(m.post);
    // Without value_or the setting stays an optional, so the measurement itself can see that the
    // qualifier was not given. `src`, `files`, `first` and `last` work the same way.
    m.persist = QUAL_STR(S, quals, "persist");
    m.average = QUAL_STR(S, quals, "average").value_or(m.average);
    m.num_pass = QUAL_INT(S, quals, "num-pass").value_or(m.num_pass);
    m.scale_reset = QUAL_INT(S, quals, "scale-reset").value_or(m.scale_reset);
    m.col_sat = QUAL_INT(S, quals, "col-sat").value_or(m.col_sat);
    m.event_thres = QUAL_INT(S, quals, "event-thres").value_or(m.event_thres);
    m.rise_time = QUAL_INT(S, quals, "rise-time").value_or(m.rise_time);
    m.src = QUAL_INT(S, quals, "src");
    m.debug_trig = QUAL_STR(S, quals, "debug-trig");
    m.glitch_thres = QUAL_INT(S, quals, "glitch-thres").value_or(m.glitch_thres);
    m.files = QUAL_STR(S, quals, "files");
    m.script = QUAL_STR(S, quals, "script");
    m.search_delay = QUAL_INT(S, quals, "search-delay").value_or(m.search_delay);
    m.multi_ave = QUAL_STR(S, quals, "multi-ave");
    // Flags are assigned in both cases: an absent qualifier stores false, whatever the struct
    // started with.
    m.offset_multi = QUAL_SET(S, quals, "offset-multi");
    m.first = QUAL_INT(S, quals, "first");
    m.last = QUAL_INT(S, quals, "last");
    m.glitch_sep = QUAL_INT(S, quals, "glitch-sep").value_or(m.glitch_sep);
    m.sum2 = QUAL_SET(S, quals, "sum2");
    m.sum4 = QUAL_SET(S, quals, "sum4");
    m.no_collect = QUAL_SET(S, quals, "no-collect");
    m.fit_ramp = QUAL_INT(S, quals, "fit-ramp");
    m.scale_sigma = QUAL_DOUBLE(S, quals, "scale-sigma").value_or(m.scale_sigma);
    m.by_end_level = QUAL_INT(S, quals, "by-end-level");
    m.diffs = QUAL_SET(S, quals, "diffs");
    m.playback = QUAL_STR(S, quals, "playback");
    m.min_level = QUAL_INT(S, quals, "min-level").value_or(m.min_level);
    return calib::measure_reset_tail(cn, path, m);
}
