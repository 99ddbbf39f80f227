/*
 * Binds the rows of the maths commands to their handlers through signature strings that both sides
 * must agree on. The placeholders before '=' give the handler's arguments after the qualifier mask
 * and session, the keywords give the bits of the mask, and the part after '=' gives the result, %g
 * for a double and %d for an int. For rows with output keywords, umaths_output_spec turns the mask
 * into one UMathsOutputSpec. It takes the keyword values from the shared Qualifier table, so it
 * has to be called while that table still holds the command being run.
 */
#pragma once
// The `maths` command set of ko.server: argument signatures of its rows
// (the handlers derive their qualifier bits from them) and the handlers.

#include "lang/parse_tree.h"
#include "maths/umaths.h"

// clang-format off
inline constexpr char kAccumulateArgs[] = "%d %d %d %d %d %d %d = %g";
// The var argument comes after the '+', as in the flood and fit rows, while the outlier row has
// its file name with no '+' before it.
inline constexpr char kMeasurePeakArgs[] = "%d %d %d %d %d %d %d + %s x y t threshold %g = %g";
inline constexpr char kMeasureFloodArgs[] = "%d %d %d %d %d %d %d + %s mask %d quiet = %g";
inline constexpr char kSearchOutliersArgs[] = "%d %d %d %d %d %d %d %s mask %d quiet append below %g above %g = %d";
// Nine keywords stand before module here but three in the weighted-sum row, so the same output
// keyword has a different bit in each; a mask has meaning only with its own signature.
inline constexpr char kIntegrateArgs[] = "%d %d %d %d %d %d %d x y t xy xt yt no-clear average min-last %g module %s detfile %s qm200 mem0 start-x %d start-y %d start-t %d  = %d";
inline constexpr char kWeightedSumArgs[] = "%d %d %d %d %d %d %d x y t module %s detfile %s qm200 mem0 start-x %d start-y %d start-t %d  = %d";
// The 12 numbers after the '+' are a1 to a12 of umaths_bin_op.
inline constexpr char kBinaryOpArgs[] = "%d %d + %d %d %d %d %d %d %d %d %d %d %d %d add sub mult div threshold %g scale %g module %s detfile %s qm200 mem0 start-x %d start-y %d start-t %d  = %d";
inline constexpr char kCentroidOldArgs[] = "%d %d %d %d %d %d %d x y t module %s detfile %s qm200 mem0 start-x %d start-y %d start-t %d  = %d";
// The threshold keyword moves module and those after it one place on from kCentroidOldArgs, so the
// two rows cannot share bit numbers.
inline constexpr char kCentroidArgs[] = "%d %d %d %d %d %d %d x y t threshold %g module %s detfile %s qm200 mem0 start-x %d start-y %d start-t %d  = %d";
// Here x, y and t each carry a number, where in the integrate and centroid rows they are bare
// flags.
inline constexpr char kReBinArgs[] = "%d %d %d %d %d %d %d x %d y %d t %d module %s detfile %s qm200 mem0 start-x %d start-y %d start-t %d  = %d";
inline constexpr char kLeastSqrFitArgs[] = "%s %d %d %d + %s errors %d fit %d extrapolate x-row %d const-zero cross-x0 %g = %d";
inline constexpr char kStabilityArgs[] = "%d %d %d %d %d %d %d x y t signed skip %d module %s detfile %s qm200 mem0 start-x %d start-y %d start-t %d  = %d";
inline constexpr char kMeasureMaskArgs[] = "%d x y = %d";
inline constexpr char kSmoothArgs[] = "%s %d %d %d %d %d wrapped = %d";
inline constexpr char kSmooth2dArgs[] = "%s %s %d = %d";
inline constexpr char kMarkContourArgs[] = "%s %s %d %d clear cumulative = %d";
inline constexpr char kHistogramArgs[] = " %s %s x-row %d y-row %d num %d hist-x %d hist-y %d min-x %g max-x %g min-y %g max-y %g = %d";
// Each of the 22 keywords takes a bit of the int mask, which limits how many more can be added.
inline constexpr char kKelvaneDtcArgs[] = "%d %d %d num-pts %d good0 %d good1 %d good2 %d min-eng %d max-eng %d i0-point-x i0-point-y i0-point-t i0-x %d i0-y %d i0-t %d i0-offset %g pick %d script %s kelvane3-num %d wgt-sum wgt-sum-adj save %s clock-period %g tp-lin adj-ge-escape = %d";
// clang-format on

extern PARSE_TREE maths_tree[];

// The output keywords "module %s detfile %s qm200 mem0 start-x %d start-y %d
// start-t %d" of the row with signature `Sig`, each found by its name there.
template <const auto &Sig> UMathsOutputSpec umaths_output_spec(int quals) {
    using ko::lang::pt_qual_index;
    // These four serve twice, as bit number in the mask and as index into Qualifier, so the flag
    // and the value read belong to the same keyword.
    constexpr int kModule = pt_qual_index(Sig, "module");
    constexpr int kStartX = pt_qual_index(Sig, "start-x");
    constexpr int kStartY = pt_qual_index(Sig, "start-y");
    constexpr int kStartT = pt_qual_index(Sig, "start-t");
    // The shift binds tighter than the '&': index 3 tests the bit of value 8.
    const auto given = [quals](int index) { return (quals >> index & 1) != 0; };
    UMathsOutputSpec s;
    s.module = given(kModule);
    s.detfile = given(pt_qual_index(Sig, "detfile"));
    s.qm200 = given(pt_qual_index(Sig, "qm200"));
    s.mem0 = given(pt_qual_index(Sig, "mem0"));
    // A Qualifier entry is read only when its bit is set, since without the keyword this command
    // has supplied no value there.
    if (s.module) s.name = Qualifier[kModule].StringArg;
    // Separate flags keep a given "start-x 0" distinct from no start-x at all.
    s.has_start_x = given(kStartX);
    s.has_start_y = given(kStartY);
    s.has_start_t = given(kStartT);
    if (s.has_start_x) s.start_x = Qualifier[kStartX].IntArg;
    if (s.has_start_y) s.start_y = Qualifier[kStartY].IntArg;
    if (s.has_start_t) s.start_t = Qualifier[kStartT].IntArg;
    return s;
}

// ---- Handlers (qualifier mask, session, arguments in signature order) ----

double umaths_accumulate(int quals, int cn, int handle, int x1, int y1, int t1, int x2, int y2,
                         int t2);
double umaths_measure_peak(int quals, int cn, int handle, int x1, int y1, int t1, int x2, int y2,
                           int t2, const char *var);
double umaths_measure_flood(int quals, int cn, int handle, int x1, int y1, int t1, int x2, int y2,
                            int t2, const char *var);
int umaths_search_outlier(int quals, int cn, int handle, int x1, int y1, int t1, int x2, int y2,
                          int t2, const char *file);
int umaths_integrate(int quals, int cn, int handle, int x1, int y1, int t1, int x2, int y2, int t2);
int umaths_weighted_integrate(int quals, int cn, int handle, int x1, int y1, int t1, int x2, int y2,
                              int t2);
int umaths_bin_op(int quals, int cn, int upath_a, int upath_b, int a1, int a2, int a3, int a4,
                  int a5, int a6, int a7, int a8, int a9, int a10, int a11, int a12);
int umaths_centroid(int quals, int cn, int handle, int x1, int y1, int t1, int x2, int y2, int t2);
int umaths_centroid2(int quals, int cn, int handle, int x1, int y1, int t1, int x2, int y2, int t2);
int umaths_rebin(int quals, int cn, int handle, int x1, int y1, int t1, int x2, int y2, int t2);
int cli_leastsqr_fit(int quals, int cn, const char *mname, int first, int last, int row,
                     const char *var);
int umaths_stability(int quals, int cn, int handle, int x1, int y1, int t1, int x2, int y2, int t2);
int analyse_mask(int quals, int cn, int handle);
// The five ints would compile in any order, so they must be kept in step with kSmoothArgs by hand.
int maths_smooth(int quals, int cn, const char *mname, int first, int last, int src_row,
                 int dst_row, int width);
int maths_smooth2d(int quals, int cn, const char *src, const char *dst, int width);
int maths_mark_contour(int quals, int cn, const char *src, const char *dst, int level, int value);
int maths_histogram(int quals, int cn, const char *src, const char *dst);
int kelvane23_calib_dtc(int quals, int cn, int a, int b, int c);
