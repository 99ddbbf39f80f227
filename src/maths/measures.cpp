// Accumulate, outlier search, peak and flood measures.

#include "maths/measures.h"

#include "common/stdio_file.h"
#include "common/user_file.h"
#include "lang/variables.h"
#include "maths/elements.h"
#include "maths/kernels.h"
#include "session_api/session_api.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

using ko::maths::Int48;
using ko::maths::to_double;
using ko::maths::visit_type;

namespace {

// The result variables root + ext must have names the language can hold:
// checked before anything is read, so a refused command sets nothing.
bool var_root_fits(int cn, const char *root, std::string_view longest_ext) {
    // A null root means that no result variables were asked for, so there is nothing to measure.
    if (!root) return true;
    // Testing the longest extension covers the shorter ones the caller will set. The limit is
    // inclusive: with ".average", 8 characters long, a root may have up to KO_MAX_RESULT_VAR_NAME
    // - 8 characters.
    if (std::strlen(root) + longest_ext.size() <= KO_MAX_RESULT_VAR_NAME) return true;
    // The extension is a string_view, which need not end in a zero byte, so it is printed with an
    // explicit length.
    sv_printf(cn, "! Variable name '%s%.*s' is longer than %zu characters\n", root,
              static_cast<int>(longest_ext.size()), longest_ext.data(), KO_MAX_RESULT_VAR_NAME);
    return false;
}

} // namespace

// Reads the region line by line through a UMaths reader and adds in double. Since a true sum can
// also be -1.0, the error line is what tells a failure from a result.
double umaths_accumulate_region(int cn, const UMathsRegion &r, std::int64_t max_bytes) {
    UMaths rd;
    if (umaths_start_region(cn, r, &rd, 0, 0, max_bytes) < 0) return -1.0;
    double total = 0.0;
    bool ok = true;
    const int dx = rd.dx, dy = rd.dy, dt = rd.dt;
    visit_type(rd.utype, [&](auto tag) {
        using T = decltype(tag);
        // Only these three element types get a body; for another type the lambda would do nothing
        // and leave total at 0.0 with ok still true.
        if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, float> ||
                      std::is_same_v<T, double>) {
            double sum = 0.0;
            // The break below leaves only the row loop, so ok is tested here to end the plane loop
            // as well.
            for (int p = 0; p < dt && ok; ++p)
                for (int row = 0; row < dy; ++row) {
                    const T *v = rd.line<T>(cn, row, p);
                    if (!v) {
                        ok = false;
                        break;
                    }
                    // Each integer row becomes a double only after its exact sum, so rounding can
                    // enter just once per row. For floating types the running sum is passed in and
                    // replaced by the result, which carries one sequence of additions from row to
                    // row.
                    if constexpr (std::is_same_v<T, std::int32_t>)
                        // A row of integers is summed exactly, in 64 bits.
                        sum += static_cast<double>(ko::maths::sum_exact(v, dx));
                    else
                        sum = ko::maths::add_in_order(v, dx, sum);
                }
            total = sum;
        }
    });
    if (!ok) {
        sv_printf(cn, "! Read returned error\n");
        return -1.0;
    }
    // Finishing comes after the last line has been used, and a failure here discards a total that
    // is otherwise complete.
    if (!rd.finish(cn)) return -1.0;
    return total;
}

int umaths_search_outliers(int cn, const UMathsRegion &r, const OutlierOptions &o) {
    // All bits set: without a mask the AND below leaves every value as it is.
    const int mask = o.has_mask ? o.mask : -1;
    // Integer data are compared with the limits truncated toward zero.
    const double imin = std::trunc(o.below_value), imax = std::trunc(o.above_value);
    UMaths rd;
    if (umaths_start_region(cn, r, &rd, o.quiet, 0) < 0) return -1;
    // The file is opened only once the region and the type are accepted.
    // A file written afresh takes the old one's place only when complete.
    ko::output_stream f(o.file.c_str(), o.append != 0);
    if (!f) {
        sv_printf(cn, "! Cannot open file '%s': %s\n", o.file.c_str(), f.why().c_str());
        return -1;
    }
    // Numbers the hits from 0 in both listings and ends as the count returned.
    int index = 0;
    bool ok = true, stopped = false;
    // A limit not given never holds: nothing is below -inf or above +inf
    // (nor is a not-a-number below or above anything).
    constexpr double inf = std::numeric_limits<double>::infinity();
    visit_type(rd.utype, [&](auto tag) {
        using T = decltype(tag);
        if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, float> ||
                      std::is_same_v<T, double>) {
            constexpr bool integer = std::is_same_v<T, std::int32_t>;
            const double lo = o.below ? (integer ? imin : o.below_value) : -inf;
            const double hi = o.above ? (integer ? imax : o.above_value) : inf;
            // Finds the first position at or after `from` whose value lies outside the limits; the
            // loop below takes a result of rd.dx or more as none left in the row.
            const auto next = [&](const T *v, std::int64_t from) {
                if constexpr (integer)
                    return ko::maths::next_outside(v, from, rd.dx, mask, lo, hi);
                else
                    return ko::maths::next_outside(v, from, rd.dx, lo, hi);
            };
            for (int p = 0; p < rd.dt && ok; ++p)
                for (int row = 0; row < rd.dy; ++row) {
                    // A long search (and its file) ends at ^C or the client gone.
                    if (sv_should_stop()) {
                        // Both flags are needed: ok ends the plane loop, and stopped, tested first
                        // afterwards, keeps a cancelled search from being reported as a read
                        // error.
                        stopped = true;
                        ok = false;
                        break;
                    }
                    const T *v = rd.line<T>(cn, row, p);
                    if (!v) {
                        ok = false;
                        break;
                    }
                    // Row and plane count from the corner of the region, but positions are
                    // reported in image coordinates: with rd.y = 100, row 5 is listed as 105.
                    const int ay = rd.y + row, at = rd.t + p;
                    // Restarting at i + 1 steps past the hit just listed. With hits at 3 and 7 the
                    // calls start from 0, 4 and 8, and the last one ends the loop.
                    for (std::int64_t i = next(v, 0); i < rd.dx; i = next(v, i + 1)) {
                        const int ax = rd.x + static_cast<int>(i);
                        if constexpr (integer) {
                            // The value listed is the masked one, under the same mask that was
                            // given to the search, not the raw element.
                            const std::int32_t w = v[i] & mask;
                            // Quiet drops only the session lines; the file still receives every
                            // hit.
                            if (!o.quiet)
                                sv_printf(cn, "# %d: (%d,%d,%d) = %d\n", index, ax, ay, at, w);
                            std::fprintf(f.get(), "%d\t%d\t%d\t%d\t%d\n", index, ax, ay, at, w);
                        } else {
                            const double w = static_cast<double>(v[i]);
                            if (!o.quiet)
                                sv_printf(cn, "# %d: (%d,%d,%d) = %g\n", index, ax, ay, at, w);
                            std::fprintf(f.get(), "%d\t%d\t%d\t%d\t%g\n", index, ax, ay, at, w);
                        }
                        ++index;
                    }
                }
        }
    });
    if (stopped) {
        sv_printf(cn, "! STOPPED By ^c: the search was given up\n");
        return -1;
    }
    if (!ok) {
        sv_printf(cn, "! Read returned error\n");
        return -1;
    }
    // The read must be finished before the file is committed, so that a failure at this point
    // returns without the new file replacing the old one.
    if (!rd.finish(cn)) return -1;
    if (!f.commit()) {
        sv_printf(cn, "! Cannot write file '%s': %s\n", o.file.c_str(), f.why().c_str());
        return -1;
    }
    return index;
}

double umaths_measure_peak_region(int cn, const UMathsRegion &r, const PeakOptions &o) {
    bool ax[3] = {o.x, o.y, o.t};
    if (!o.x && !o.y && !o.t) {
        // With no axis chosen, those along which the region has more than one element are taken: a
        // 512 x 1 x 1 region is measured along x only.
        ax[0] = r.dx() > 1;
        ax[1] = r.dy() > 1;
        ax[2] = r.dt() > 1;
    }
    // Reached when no axis is chosen and the region is a single element; it returns before any
    // variable is set.
    if (!ax[0] && !ax[1] && !ax[2]) {
        sv_printf(cn, "# Nothing to do ?\n");
        return 0.0;
    }
    if (!var_root_fits(cn, o.var, ".average")) return -1.0;
    // Zero still acts as a threshold when none is given, so negative values are left out unless a
    // negative threshold asks for them.
    const double threshold = o.has_threshold ? o.threshold : 0.0;
    UMaths rd;
    if (umaths_start_region(cn, r, &rd, 0, 1) < 0) return -1.0;
    // Running moments weighted by the values: sumf is the total weight, s1 the sum of f*c and s2
    // the sum of f*c*c for each axis. One pass over the data is therefore enough for both mean and
    // deviation.
    double sumf = 0.0, s1[3] = {0, 0, 0}, s2[3] = {0, 0, 0};
    bool ok = true;
    visit_type(rd.utype, [&](auto tag) {
        using T = decltype(tag);
        for (int p = 0; p < rd.dt && ok; ++p) {
            // Coordinates refer to the centre of an element, so a peak held entirely in element 10
            // has its mean at 10.5.
            const double ct = rd.t + p + 0.5;
            for (int row = 0; row < rd.dy; ++row) {
                const T *v = rd.line<T>(cn, row, p);
                if (!v) {
                    ok = false;
                    break;
                }
                const double cy = rd.y + row + 0.5;
                for (int i = 0; i < rd.dx; ++i) {
                    const double f = to_double(v[i]);
                    // Written as a negated >= so that a not-a-number is skipped too; the test f <
                    // threshold would let it through and spoil every sum.
                    if (!(f >= threshold)) continue;
                    const double c[3] = {rd.x + i + 0.5, cy, ct};
                    sumf += f;
                    for (int a = 0; a < 3; ++a)
                        if (ax[a]) {
                            s1[a] += f * c[a];
                            s2[a] += f * c[a] * c[a];
                        }
                }
            }
        }
    });
    if (!ok) {
        sv_printf(cn, "! Read returned error\n");
        return -1.0;
    }
    if (!rd.finish(cn)) return -1.0;
    // The average is taken over all elements of the region, including those the threshold left out
    // of sumf.
    const double n = static_cast<double>(r.dx() * r.dy() * r.dt());
    sv_printf(cn, "# Total    = %g\n", sumf);
    sv_printf(cn, "# Average  = %g\n", sumf / n);
    if (o.var) {
        set_var(cn, o.var, ".total", sumf);
        set_var(cn, o.var, ".average", sumf / n);
    }
    static const char *const names[3][4] = {
        {"# X mean   = %g\n", "# X stddev = %g\n", ".x_mean", ".x_sd"},
        {"# Y mean   = %g\n", "# Y stddev = %g\n", ".y_mean", ".y_sd"},
        {"# T mean   = %g\n", "# T stddev = %g\n", ".t_mean", ".t_sd"},
    };
    double result = 0.0;
    bool have_result = false;
    for (int a = 0; a < 3; ++a) {
        if (!ax[a]) continue;
        double mean = 0.0, sd = 0.0;
        // If nothing passed the threshold, or negative values bring the total to zero or below,
        // there is no usable weight to divide by, and mean and deviation stay 0.
        if (sumf > 0) {
            mean = s1[a] / sumf;
            // Mean of the squares less the square of the mean. Equal values at x = 0 and x = 2
            // have centres 0.5 and 2.5: the mean is 1.5 and the variance 3.25 - 2.25 = 1.
            const double var = s2[a] / sumf - mean * mean;
            // Rounding may leave a tiny negative variance for a single position.
            sd = var > 0 ? std::sqrt(var) : 0.0;
        }
        sv_printf(cn, names[a][0], mean);
        sv_printf(cn, names[a][1], sd);
        if (o.var) {
            set_var(cn, o.var, names[a][2], mean);
            set_var(cn, o.var, names[a][3], sd);
        }
        // Axes are visited in the order x, y, t, so the result is the mean of the first chosen
        // one; later axes are only printed and stored.
        if (!have_result) {
            result = mean;
            have_result = true;
        }
    }
    return result;
}

double umaths_measure_flood_region(int cn, const UMathsRegion &r, const FloodOptions &o) {
    if (!var_root_fits(cn, o.var, ".diff_percent")) return -1.0;
    // Widening keeps the sign, so a negative mask also has all its upper bits set, while a
    // non-negative one clears everything above its 31 bits in wider elements.
    const std::int64_t mask = o.has_mask ? std::int64_t{o.mask} : -1;
    UMaths rd;
    if (umaths_start_region(cn, r, &rd, o.quiet, 1) < 0) return -1.0;
    double sum = 0.0, sumsq = 0.0;
    // Floating extremes start at the opposite ends of the float range, so values inside it replace
    // both. A not-a-number fails both comparisons and leaves them alone, though it still enters
    // the sums.
    double fmax = -3.4028234663852886e38, fmin = 3.4028234663852886e38;
    // Integer extremes start at the ends of the element's own range, so
    // signed data report their true maximum.
    std::int64_t imax = std::numeric_limits<std::int64_t>::min();
    std::int64_t imin = std::numeric_limits<std::int64_t>::max();
    bool integer = false, ok = true;
    visit_type(rd.utype, [&](auto tag) {
        using T = decltype(tag);
        // The element type is known only inside the visitor; this flag carries out which pair of
        // extremes was filled.
        integer = !std::is_floating_point_v<T>;
        for (int p = 0; p < rd.dt && ok; ++p)
            for (int row = 0; row < rd.dy; ++row) {
                const T *v = rd.line<T>(cn, row, p);
                if (!v) {
                    ok = false;
                    break;
                }
                for (int i = 0; i < rd.dx; ++i) {
                    if constexpr (std::is_floating_point_v<T>) {
                        const double f = v[i];
                        sum += f;
                        sumsq += f * f;
                        if (f > fmax) fmax = f;
                        if (f < fmin) fmin = f;
                    } else {
                        std::int64_t w = 0;
                        // A 32-bit result is cast back to a signed 32-bit value, so the sign
                        // survives only if the mask keeps the top bit: -1 under mask 65535 becomes
                        // 65535, but without a mask it stays -1.
                        if constexpr (std::is_same_v<T, std::uint8_t> ||
                                      std::is_same_v<T, std::uint16_t>)
                            w = v[i] & mask;
                        else if constexpr (std::is_same_v<T, std::int32_t>)
                            w = static_cast<std::int32_t>(v[i] & static_cast<std::int32_t>(mask));
                        else
                            w = ko::maths::int_value(v[i]) & mask;
                        const double f = static_cast<double>(w);
                        sum += f;
                        sumsq += f * f;
                        if (w > imax) imax = w;
                        if (w < imin) imin = w;
                    }
                }
            }
    });
    if (!ok) {
        sv_printf(cn, "! Read returned error\n");
        return -1.0;
    }
    if (!rd.finish(cn)) return -1.0;
    const double n = static_cast<double>(r.dx() * r.dy() * r.dt());
    const double mx = integer ? static_cast<double>(imax) : fmax;
    const double mn = integer ? static_cast<double>(imin) : fmin;
    const double mean = sum / n;
    // Values 9 and 11 give sum 20 and sumsq 202: mean 10, variance 101 - 100 = 1, RMS 1 or 10 %,
    // and a spread of 20 %.
    const double variance = sumsq / n - mean * mean;
    // These starting RMS values are what is reported when the variance comes out at zero or,
    // through rounding, below it, as for a perfectly flat field.
    double rms = -1.0, rms_percent = -100.0, diff_percent = 0.0;
    if (variance > 0) {
        rms = std::sqrt(variance);
        rms_percent = mean > 0 ? rms * 100.0 / mean : 0.0;
    }
    // The relative figures are formed only for a positive mean, which also avoids a division by
    // zero.
    if (mean > 0) diff_percent = (mx - mn) * 100.0 / mean;
    if (!o.quiet) {
        sv_printf(cn, "# Total          = %g\n", sum);
        sv_printf(cn, "# Mean           = %g\n", mean);
        sv_printf(cn, "# RMS Noise      = %g\n", rms);
        sv_printf(cn, "# RMS Noise/Mean = %g%%\n", rms_percent);
        sv_printf(cn, "# Max            = %g\n", mx);
        sv_printf(cn, "# Min            = %g\n", mn);
        sv_printf(cn, "# (Max-Min)/Mean = %g%%\n", diff_percent);
    }
    // Quiet does not affect the variables; they are set whenever a root is given.
    if (o.var) {
        set_var(cn, o.var, ".total", sum);
        set_var(cn, o.var, ".mean", mean);
        set_var(cn, o.var, ".rms", rms);
        set_var(cn, o.var, ".rms_percent", rms_percent);
        set_var(cn, o.var, ".max", mx);
        set_var(cn, o.var, ".min", mn);
        set_var(cn, o.var, ".diff_percent", diff_percent);
    }
    return mean;
}
