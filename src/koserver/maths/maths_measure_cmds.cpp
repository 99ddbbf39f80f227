// Handlers of the measures and the line fit: they decode the qualifiers and
// call the maths library.

#include "koserver/maths/maths_cmds.h"

#include "lang/variables.h"
#include "maths/linefit.h"
#include "maths/measures.h"
#include "session_api/session_api.h"

#include <cstring>

using ko::lang::pt_qual_bit;
using ko::lang::pt_qual_index;

namespace {

// The braces fill UMathsRegion by position. All seven values are ints, so two of them swapped here
// or in a caller would still compile and would measure the wrong box.
UMathsRegion region(int handle, int x1, int y1, int t1, int x2, int y2, int t2) {
    return UMathsRegion{handle, x1, y1, t1, x2, y2, t2};
}

} // namespace

// The qualifier word has no name because nothing in this command depends on it.
double umaths_accumulate(int, int cn, int handle, int x1, int y1, int t1, int x2, int y2, int t2) {
    return umaths_accumulate_region(cn, region(handle, x1, y1, t1, x2, y2, t2));
}

// The axis flags, the threshold and the variable name go into PeakOptions, and the measured value
// comes back as the result of the command. Whatever mix of x, y and t was typed is passed on as it
// is.
double umaths_measure_peak(int quals, int cn, int handle, int x1, int y1, int t1, int x2, int y2,
                           int t2, const char *var) {
    constexpr int kThreshold = pt_qual_index(kMeasurePeakArgs, "threshold");
    PeakOptions o;
    o.x = quals & pt_qual_bit(kMeasurePeakArgs, "x");
    o.y = quals & pt_qual_bit(kMeasurePeakArgs, "y");
    o.t = quals & pt_qual_bit(kMeasurePeakArgs, "t");
    o.has_threshold = quals & (1 << kThreshold);
    // The slot is read behind its bit; without the keyword, threshold stays as PeakOptions sets it
    // and has_threshold tells the library so.
    if (o.has_threshold) o.threshold = Qualifier[kThreshold].DoubleArg;
    o.var = var;
    return umaths_measure_peak_region(cn, region(handle, x1, y1, t1, x2, y2, t2), o);
}

double umaths_measure_flood(int quals, int cn, int handle, int x1, int y1, int t1, int x2, int y2,
                            int t2, const char *var) {
    constexpr int kMask = pt_qual_index(kMeasureFloodArgs, "mask");
    FloodOptions o;
    o.has_mask = quals & (1 << kMask);
    if (o.has_mask) o.mask = Qualifier[kMask].IntArg;
    o.quiet = quals & pt_qual_bit(kMeasureFloodArgs, "quiet");
    o.var = var;
    return umaths_measure_flood_region(cn, region(handle, x1, y1, t1, x2, y2, t2), o);
}

// Two independent limits can be given: below, above, both or neither. Each has a flag of its own,
// so a limit of 0 can be told from one that was left out.
int umaths_search_outlier(int quals, int cn, int handle, int x1, int y1, int t1, int x2, int y2,
                          int t2, const char *file) {
    constexpr int kMask = pt_qual_index(kSearchOutliersArgs, "mask");
    constexpr int kBelow = pt_qual_index(kSearchOutliersArgs, "below");
    constexpr int kAbove = pt_qual_index(kSearchOutliersArgs, "above");
    OutlierOptions o;
    // A null file name is replaced here, so o.file is not made from a null pointer.
    o.file = file ? file : "";
    o.has_mask = quals & (1 << kMask);
    if (o.has_mask) o.mask = Qualifier[kMask].IntArg;
    o.quiet = quals & pt_qual_bit(kSearchOutliersArgs, "quiet");
    o.append = quals & pt_qual_bit(kSearchOutliersArgs, "append");
    o.below = quals & (1 << kBelow);
    if (o.below) o.below_value = Qualifier[kBelow].DoubleArg;
    o.above = quals & (1 << kAbove);
    if (o.above) o.above_value = Qualifier[kAbove].DoubleArg;
    return umaths_search_outliers(cn, region(handle, x1, y1, t1, x2, y2, t2), o);
}

// Runs in a fixed order: decode the rows and flags, check the variable name, fit, print the line,
// set the variables, print the worst point. Any failure on the way returns -1 and skips the steps
// after it.
int cli_leastsqr_fit(int quals, int cn, const char *mname, int first, int last, int row,
                     const char *var) {
    constexpr int kErrors = pt_qual_index(kLeastSqrFitArgs, "errors");
    constexpr int kFit = pt_qual_index(kLeastSqrFitArgs, "fit");
    constexpr int kXRow = pt_qual_index(kLeastSqrFitArgs, "x-row");
    constexpr int kCrossX0 = pt_qual_index(kLeastSqrFitArgs, "cross-x0");
    // -1 stands for a row that was not asked for, here and for the next two, so typing -1 has the
    // same effect as leaving the keyword out.
    const int err_row = (quals & (1 << kErrors)) ? Qualifier[kErrors].IntArg : -1;
    const int fit_row = (quals & (1 << kFit)) ? Qualifier[kFit].IntArg : -1;
    const int x_row = (quals & (1 << kXRow)) ? Qualifier[kXRow].IntArg : -1;
    int flags = 0;
    double x0 = 0.0;
    if (quals & pt_qual_bit(kLeastSqrFitArgs, "extrapolate")) flags |= LSQ_EXTRAPOLATE;
    if (quals & pt_qual_bit(kLeastSqrFitArgs, "const-zero")) flags |= LSQ_CONST_ZERO;
    // x0 has a meaning only together with LSQ_CROSS_X0; without the keyword it goes on as 0.0 and
    // the flag stays clear.
    if (quals & (1 << kCrossX0)) {
        flags |= LSQ_CROSS_X0;
        x0 = Qualifier[kCrossX0].DoubleArg;
    }
    // The variables' names are checked before the module is touched.
    if (var && std::strlen(var) + 1 > KO_MAX_RESULT_VAR_NAME) {
        // The + 1 in the test counts the letter m or c added to the root, so the longest root that
        // passes has KO_MAX_RESULT_VAR_NAME - 1 characters.
        sv_printf(cn, "! Variable name '%sm' is longer than %zu characters\n", var,
                  KO_MAX_RESULT_VAR_NAME);
        return -1;
    }
    // The row arguments are not in the order they were decoded: x_row comes before row, and
    // fit_row before err_row. All are ints, so the compiler would not notice a swap.
    const LinLeastSqrFit fit =
        leastsqr_fit(cn, mname, first, last, x_row, row, fit_row, err_row, flags, x0);
    if (fit.error) return -1;
    sv_printf(cn, "# y = %g*x+%g\n", fit.m, fit.c);
    if (var) {
        // m is set first. If setting c then fails, m keeps its new value although the command
        // returns -1.
        if (set_var(cn, var, "m", fit.m) < 0 || set_var(cn, var, "c", fit.c) < 0) return -1;
    }
    sv_printf(cn, "# Max error is %g at point %d\n", fit.max_error, fit.worst_point);
    return 0;
}
