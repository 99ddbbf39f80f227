// Handlers of centroid-old, centroid, re-bin, smooth, smooth2d,
// mark-contour and histogram.

#include "koserver/maths/maths_cmds.h"

#include "datamod/img_mod.h"
#include "maths/centroid.h"
#include "maths/mask.h"
#include "maths/smooth.h"
#include "session_api/session_api.h"
#include "unified/module/module_handle.h"

#include <algorithm>
#include <cstdint>

using ko::lang::pt_qual_bit;
using ko::lang::pt_qual_index;

// The output keywords sit at different bits in different signatures, so umaths_output_spec is told
// which signature quals belongs to. Passing another command's signature would compile and read the
// wrong bits.
int umaths_centroid(int quals, int cn, int handle, int x1, int y1, int t1, int x2, int y2, int t2) {
    CentroidOptions o;
    o.x = quals & pt_qual_bit(kCentroidOldArgs, "x");
    o.y = quals & pt_qual_bit(kCentroidOldArgs, "y");
    o.t = quals & pt_qual_bit(kCentroidOldArgs, "t");
    o.out = umaths_output_spec<kCentroidOldArgs>(quals);
    return umaths_centroid_old(cn, UMathsRegion{handle, x1, y1, t1, x2, y2, t2}, o);
}

// Fills the same CentroidOptions as umaths_centroid, but from kCentroidArgs, adds the threshold
// and calls a different library routine.
int umaths_centroid2(int quals, int cn, int handle, int x1, int y1, int t1, int x2, int y2,
                     int t2) {
    constexpr int kThreshold = pt_qual_index(kCentroidArgs, "threshold");
    CentroidOptions o;
    o.x = quals & pt_qual_bit(kCentroidArgs, "x");
    o.y = quals & pt_qual_bit(kCentroidArgs, "y");
    o.t = quals & pt_qual_bit(kCentroidArgs, "t");
    o.has_threshold = quals & (1 << kThreshold);
    if (o.has_threshold) o.threshold = Qualifier[kThreshold].DoubleArg;
    o.out = umaths_output_spec<kCentroidArgs>(quals);
    return umaths_centroid_region(cn, UMathsRegion{handle, x1, y1, t1, x2, y2, t2}, o);
}

// Here x, y and t carry reduction factors rather than being plain flags, so each needs its bit for
// has_ and its slot for the number. An axis left out keeps the factor RebinOptions starts with.
int umaths_rebin(int quals, int cn, int handle, int x1, int y1, int t1, int x2, int y2, int t2) {
    constexpr int kX = pt_qual_index(kReBinArgs, "x");
    constexpr int kY = pt_qual_index(kReBinArgs, "y");
    constexpr int kT = pt_qual_index(kReBinArgs, "t");
    RebinOptions o;
    o.has_x = quals & (1 << kX);
    o.has_y = quals & (1 << kY);
    o.has_t = quals & (1 << kT);
    if (o.has_x) o.x = Qualifier[kX].IntArg;
    if (o.has_y) o.y = Qualifier[kY].IntArg;
    if (o.has_t) o.t = Qualifier[kT].IntArg;
    o.out = umaths_output_spec<kReBinArgs>(quals);
    return umaths_rebin_region(cn, UMathsRegion{handle, x1, y1, t1, x2, y2, t2}, o);
}

namespace {

// The widest filter taken on any data: its weights and the work per point
// stay small.
constexpr std::int64_t kMaxSmallDataWidth = 1025;

// A raised-cosine filter wider than twice the data plus one reaches no point
// that a narrower one does not: wider than that (and than the small-data
// limit) it is refused before its weights are made.  A module that cannot be
// viewed is left to the smoothing, which reports it.
bool width_fits(int cn, const char *name, int width, bool image) {
    // True means "not refused here", not "the module exists": a null name, a failed link and a
    // failed view all return true without a message.
    ko::module::ModuleLink link;
    if (!name || !link.link(name)) return true;
    const auto v = ko::module::view_module(link.mod(), name, nullptr);
    if (!v) return true;
    // The smoothing that follows finds it mapped.
    (void)ko::datamod::hold_mapping(link.head());
    // A row is filtered along x, so nx alone counts; an image takes its longer side. With nx 500
    // and ny 2000 the span is 500 for a row and 2000 for an image.
    const std::int64_t span = image ? std::max(v->nx, v->ny) : v->nx;
    // For nx 100, 2 * 100 + 1 is 201 and the limit is raised to 1025. For nx 2000 it is 4001:
    // width 4001 passes and 4002 is refused. The sum is done in 64 bits.
    const std::int64_t most = std::max(2 * span + 1, kMaxSmallDataWidth);
    if (width <= most) return true;
    sv_printf(cn, "! ERROR: filter width %d is wider than the data of '%s': at most %lld\n", width,
              name, static_cast<long long>(most));
    return false;
}

} // namespace

int maths_smooth(int quals, int cn, const char *mname, int first, int last, int src_row,
                 int dst_row, int width) {
    // width_fits has already printed the reason when it returns false, so no second message is
    // needed.
    if (!width_fits(cn, mname, width, false)) return -1;
    return maths_smooth_row(cn, mname, first, last, src_row, dst_row, width,
                            quals & pt_qual_bit(kSmoothArgs, "wrapped"));
}

int maths_smooth2d(int, int cn, const char *src, const char *dst, int width) {
    // The width is measured against the source, whose data the filter runs over; the destination
    // is not looked at here.
    if (!width_fits(cn, src, width, true)) return -1;
    return maths_smooth_image(cn, src, dst, width);
}

int maths_mark_contour(int quals, int cn, const char *src, const char *dst, int level, int value) {
    // The two flags are neighbours in the call, clear first and cumulative second, and swapping
    // them would compile.
    return maths_contour(cn, src, dst, level, value, quals & pt_qual_bit(kMarkContourArgs, "clear"),
                         quals & pt_qual_bit(kMarkContourArgs, "cumulative"));
}

int maths_histogram(int quals, int cn, const char *src, const char *dst) {
    HistogramOptions o;
    // The keyword text passed first is ignored and serves the reader of the calls below; the index
    // alone picks the bit and the slot. Both lambdas leave value untouched when the keyword is
    // absent.
    auto int_qual = [&](const char *, int index, bool &has, int &value) {
        has = quals & (1 << index);
        if (has) value = Qualifier[index].IntArg;
    };
    auto dbl_qual = [&](int index, bool &has, double &value) {
        has = quals & (1 << index);
        if (has) value = Qualifier[index].DoubleArg;
    };
    // A throwaway target: both row keywords write it and nothing reads it. The row numbers speak
    // for themselves, since x_row and y_row keep their HistogramOptions defaults when not typed.
    bool has_row = false;
    int_qual("x-row", pt_qual_index(kHistogramArgs, "x-row"), has_row, o.x_row);
    int_qual("y-row", pt_qual_index(kHistogramArgs, "y-row"), has_row, o.y_row);
    int_qual("num", pt_qual_index(kHistogramArgs, "num"), o.has_num, o.num);
    int_qual("hist-x", pt_qual_index(kHistogramArgs, "hist-x"), o.has_hist_x, o.hist_x);
    int_qual("hist-y", pt_qual_index(kHistogramArgs, "hist-y"), o.has_hist_y, o.hist_y);
    // Each limit has its own flag, so one end of a range can be fixed while the other is reported
    // as not given.
    dbl_qual(pt_qual_index(kHistogramArgs, "min-x"), o.has_min_x, o.min_x);
    dbl_qual(pt_qual_index(kHistogramArgs, "max-x"), o.has_max_x, o.max_x);
    dbl_qual(pt_qual_index(kHistogramArgs, "min-y"), o.has_min_y, o.min_y);
    dbl_qual(pt_qual_index(kHistogramArgs, "max-y"), o.has_max_y, o.max_y);
    return maths_histogram2d(cn, src, dst, o);
}

int analyse_mask(int quals, int cn, int handle) {
    // Storing the masked bits as bool turns them into 0 or 1. The comparison below needs that: as
    // ints, the bits of two typed keywords would differ and the "both" case would slip through.
    const bool x = quals & pt_qual_bit(kMeasureMaskArgs, "x");
    const bool y = quals & pt_qual_bit(kMeasureMaskArgs, "y");
    // Equal flags mean neither or both were typed, and both cases are refused.
    if (x == y) {
        sv_printf(cn, "! Must specify one of X or Y\n");
        return -1;
    }
    // One flag is enough now: y true means Y, and y false can only mean X.
    return mask_analyse(cn, handle, y);
}
