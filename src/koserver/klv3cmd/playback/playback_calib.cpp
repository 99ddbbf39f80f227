// Handlers of the calibration rows of `kelvane3 playback`: they decode the
// qualifiers; the calibration library does the work and prints.

#include "koserver/klv3cmd/playback/playback_calib.h"

#include "calib/playback/gen_lib.h"
#include "calib/playback/sf_read_check.h"
#include "calib/playback/sub_frames.h"
#include "lang/parse_tree.h"

#include <optional>

namespace {

using ko::lang::pt_qual_bit;
using ko::lang::pt_qual_index;

// The primary template has no body; the int and double specialisations below supply the two usable
// types.
template <typename T> std::optional<T> value(int quals, int index);
// The presence bit is tested before the slot is read, so an omitted qualifier gives nullopt and
// stays distinct from an explicit 0. With index 3, quals 0b1000 reads Qualifier[3].IntArg, while
// quals 0b0111 gives nullopt.
template <> std::optional<int> value<int>(int quals, int index) {
    return quals & (1 << index) ? std::optional<int>(Qualifier[index].IntArg) : std::nullopt;
}
// Same test, but the number comes from DoubleArg, so the type picked at the call must match how
// the qualifier was parsed.
template <> std::optional<double> value<double>(int quals, int index) {
    return quals & (1 << index) ? std::optional<double>(Qualifier[index].DoubleArg) : std::nullopt;
}

// These macros expect a variable called quals in the calling function. The signature passed must
// be that of the handler's own row, because both the bit and the Qualifier slot are found from it.
#define QINT(sig, name) value<int>(quals, pt_qual_index(sig, name))
#define QDOUBLE(sig, name) value<double>(quals, pt_qual_index(sig, name))
// A flag carries no argument, so its bit alone decides, and absent simply means false.
#define QFLAG(sig, name) ((quals & pt_qual_bit(sig, name)) != 0)

} // namespace

int kelvane3_playback_generate_module_sf(int quals, int cn, int path, int card, const char *,
                                         const char *root) {
    constexpr const char *S = kPlaybackGenSubFramesArgs;
    ko::calib::SfGenRequest q;
    // Omitted numbers travel on as nullopt, leaving generate_sub_frames to tell them from given
    // ones.
    q.min_hgt = QDOUBLE(S, "min-hgt");
    q.max_hgt = QDOUBLE(S, "max-hgt");
    q.vary_hgt = QDOUBLE(S, "vary-hgt");
    q.sine = QDOUBLE(S, "sine");
    q.sub_frames = QINT(S, "sub-frames");
    q.ts_divide = QINT(S, "ts-divide");
    q.min_sep = QINT(S, "min-sep");
    q.max_sep = QINT(S, "max-sep");
    q.rand = QDOUBLE(S, "rand");
    q.num_tf = QINT(S, "num-tf");
    q.quantised = QFLAG(S, "quantised");
    q.fixed_ts = QINT(S, "fixed-ts");
    q.sync_on_zero = QFLAG(S, "sync-on-zero");
    q.no_pileup = QFLAG(S, "no-pileup");
    // `cycles` is accepted and has no effect: the data fill the memory.
    q.mod_rate = QDOUBLE(S, "mod-rate");
    q.reset_width = QINT(S, "reset-width");
    return ko::calib::generate_sub_frames(cn, path, card, root, q);
}

// The unnamed fourth argument is accepted but not used; the check gets only cn, path and root
// besides the request.
int kelvane3_playback_check_module_sf(int quals, int cn, int path, int, const char *root) {
    constexpr const char *S = kPlaybackCheckSubFramesArgs;
    ko::calib::SfCheckRequest q;
    q.first_chan = QINT(S, "first-chan");
    q.last_chan = QINT(S, "last-chan");
    q.num_tf = QINT(S, "num-tf");
    q.mca = QFLAG(S, "mca");
    // The lookup string is spelled "scalars" although the field is scalers; it has to match the
    // signature text, not the field.
    q.scalers = QFLAG(S, "scalars");
    return ko::calib::check_sub_frames(cn, path, root, q);
}

// Shares its signature and library call with the mca handler below, so a change to
// kPlaybackCheckSfReadArgs affects both; just the SfReadKind differs.
int kelvane3_pb_check_sf_scalar_read(int quals, int cn, int path) {
    return ko::calib::check_sf_read_command(cn, path, ko::calib::SfReadKind::scalers,
                                            QINT(kPlaybackCheckSfReadArgs, "num-tf"));
}

int kelvane3_pb_check_sf_mca_read(int quals, int cn, int path) {
    return ko::calib::check_sf_read_command(cn, path, ko::calib::SfReadKind::mca,
                                            QINT(kPlaybackCheckSfReadArgs, "num-tf"));
}

int kelvane3_playback_gen_lib(int quals, int cn, int path, int card) {
    constexpr const char *S = kPlaybackGenLibArgs;
    ko::calib::GenLibRequest q;
    q.marker_chan = QINT(S, "marker-chan");
    q.marker_fixed = QINT(S, "marker-fixed");
    q.fixed_num_sf = QINT(S, "fixed-num-sf");
    q.divisor = QINT(S, "divisor");
    q.divisor_num_sf = QINT(S, "divisor-num-sf");
    q.full_frame = QINT(S, "full-frame");
    q.marker_width = QINT(S, "marker-width");
    q.lin_height = QFLAG(S, "lin-height");
    // The one floating-point qualifier in this row; the other numeric ones are read from IntArg.
    q.height = QDOUBLE(S, "height");
    q.period = QINT(S, "period");
    q.ff_chan = QINT(S, "ff-chan");
    q.ff_width = QINT(S, "ff-width");
    q.front_porch = QINT(S, "front-porch");
    q.back_porch = QINT(S, "back-porch");
    q.first_fp = QINT(S, "first-fp");
    q.num_frames = QINT(S, "num-frames");
    q.reset_time = QINT(S, "reset-time");
    q.omit_last_sync = QFLAG(S, "omit-last-sync");
    q.cal = QFLAG(S, "cal");
    q.rise10 = QFLAG(S, "rise10");
    q.lin_rate = QFLAG(S, "lin-rate");
    q.tri_rate = QFLAG(S, "tri-rate");
    // Either limit may be given alone, and the other then stays nullopt.
    q.min_sep = QINT(S, "min-sep");
    q.max_sep = QINT(S, "max-sep");
    return ko::calib::generate_lib(cn, path, card, q);
}
