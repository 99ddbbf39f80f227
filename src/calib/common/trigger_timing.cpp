// Edge searches, peak positions, line fits and the fast-path alignment.

#include "calib/common/trigger_timing.h"

#include "calib/common/calib_common.h"
#include "common/string_printf.h"
#include "common/typed_line.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_error.h"
#include "session_api/session_api.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace ko::calib {

// A negative `from` starts at 0, and one past the end gives the size at once. The size is not a
// valid index, so a caller has to test for it before using the result.
int first_at_or_above(std::span<const double> row, double thres, int from) {
    const int n = static_cast<int>(row.size());
    for (int i = std::max(from, 0); i < n; ++i)
        if (row[static_cast<std::size_t>(i)] >= thres) return i;
    return n;
}

// Differs from first_at_or_above only on equality: in {0, 1, 2} with threshold 1 this gives 2, the
// other 1.
int first_above(std::span<const double> row, double thres, int from) {
    const int n = static_cast<int>(row.size());
    for (int i = std::max(from, 0); i < n; ++i)
        if (row[static_cast<std::size_t>(i)] > thres) return i;
    return n;
}

// Sample 0 is not tested, so a result of 0 means that nothing from index 1 up reached the
// threshold.
int last_at_or_above(std::span<const double> row, double thres) {
    for (int i = static_cast<int>(row.size()) - 1; i >= 1; --i)
        if (row[static_cast<std::size_t>(i)] >= thres) return i;
    return 0;
}

// In {3, 5, 5, 2} with threshold 5 this gives 0, where last_at_or_above gives 2.
int last_above(std::span<const double> row, double thres) {
    for (int i = static_cast<int>(row.size()) - 1; i >= 1; --i)
        if (row[static_cast<std::size_t>(i)] > thres) return i;
    return 0;
}

// The maximum starts at 0 and the comparison is strict, so a row of zeros or negative values gives
// 0 and equal peaks give the lowest index.
int peak_index(std::span<const double> row) {
    int best = 0;
    double max = 0;
    for (std::size_t i = 0; i < row.size(); ++i)
        if (row[i] > max) {
            max = row[i];
            best = static_cast<int>(i);
        }
    return best;
}

double peak_position(std::span<const double> row, int i) {
    const int n = static_cast<int>(row.size());
    if (i <= 0) return 0;
    // From here on i is at most n - 3, so both neighbours read below exist.
    if (i >= n - 2) return n - 2;
    const auto k = static_cast<std::size_t>(i);
    const double u = row[k - 1], v = row[k], w = row[k + 1];
    const double d = u - 2 * v + w;
    // With u = 4, v = 10, w = 8 the denominator is -8 and the result i + 0.75. A symmetric peak
    // gives i + 0.5; that half sample cancels when two interpolated positions are subtracted.
    return d == 0 ? i : i + (u - v) / d;
}

// Drops the reason of a failed load; a command that has to report it uses read_average_row.
AverageRow module_row(const MOD_IMAGE *mod, int row) {
    AverageRow r;
    if (mod) (void)r.load(mod, row, 0, DATA_DOUBLE);
    return r;
}

// A load without an error but with no samples is refused too, so after true the row has at least
// sample 0.
bool read_average_row(int cn, const MOD_IMAGE *mod, int row, AverageRow &out) {
    const std::string why =
        mod ? out.load(mod, row, 0, DATA_DOUBLE) : std::string("module is not linked");
    if (why.empty() && out.size() > 0) return true;
    sv_printf(cn, "! ERROR: %s\n", why.empty() ? "averaged module holds no samples" : why.c_str());
    return false;
}

// Changes made through a row's span stay in the copy until this stores them.
bool write_average_row(int cn, const AverageRow &row) {
    const std::string why = row.store();
    if (why.empty()) return true;
    sv_printf(cn, "! ERROR: %s\n", why.c_str());
    return false;
}

// The name goes through typed_name because the line is parsed again as typed text, where it has to
// come back as one word.
std::string line_fit_line(std::string_view name, int first, int last, int row, int fit_row) {
    return "maths leastsqr-fit " + ko::typed_name(name) +
           ko::string_printf(" %d %d %d fit %d extrapolate", first, last, row, fit_row);
}

bool run_line_fit(int cn, const std::string &name, int first, int last, int row, int fit_row) {
    const std::string line = line_fit_line(name, first, last, row, fit_row);
    if (ko::run_as_typed(cn, line) < 0) {
        sv_printf(cn, "! Error proceesing command '%s' fitting to module\n", line.c_str());
        return false;
    }
    return true;
}

} // namespace ko::calib

double kelvane3_lin_interp_time(MOD_IMAGE *mod, int row, int index) {
    // The row copy is a temporary that lives to the end of this statement, long enough for the
    // span into it.
    return ko::calib::peak_position(ko::calib::module_row(mod, row).span(), index);
}

int kelvane3_adjust_fast_align(int cn, int path, int chan, const Kelvane3_TriggerB &t,
                               MOD_IMAGE *ave, int check, int *adjust,
                               const ko::calib::TriggerChange &change_b) {
    // *adjust stays unwritten on each early return: unreadable limits, an unreadable row or a
    // failed write-back.
    int sep_offset = 0, sep_max = 0;
    if (klv3_trigger_b_get_diff_params(path, &sep_offset, &sep_max) != 0) {
        sv_printf(cn, "! ERROR Reading trigger B hardware limits: %s\n", klv3_get_error_message());
        return -1;
    }
    using ko::calib::read_average_row;
    ko::calib::AverageRow sig_row, d1_row, d2_row;
    if (!read_average_row(cn, ave, 0, sig_row) || !read_average_row(cn, ave, 6, d1_row) ||
        !read_average_row(cn, ave, 10, d2_row))
        return -1;
    // The three rows come from one module and share its sample count, so n bounds the indices into
    // all of them.
    const int n = sig_row.size();
    const std::span<const double> sig = sig_row.span();
    const std::span<double> d1 = d1_row.span(), d2 = d2_row.span();
    // Rows of an earlier run with other settings must not hold a peak.
    std::fill(d1.begin(), d1.end(), 0.0);
    std::fill(d2.begin(), d2.end(), 0.0);
    // Sum of `len` samples ending at x.
    auto box = [&](int x, int len) {
        // Does no range check: the caller keeps x - len + 1 at 0 or above.
        double s = 0;
        for (int j = 0; j < len; ++j) s += sig[static_cast<std::size_t>(x - j)];
        return s;
    };
    // Slow differential: two boxes of 2^avemode samples `s` apart; fast: of
    // 2^fast_avemode samples fast_sep1 + 1 apart.  Both are placed at the
    // same index so that their peaks compare.
    const int s = t.sep1 + sep_offset, a = 1 << std::clamp(t.avemode, 0, 16);
    // The clamp keeps the shift between 0 and 16, so a box has 1 to 65536 samples; mode 3 gives 8.
    const int f = 1 << std::clamp(t.fast_avemode, 0, 16), fs = t.fast_sep1 + 1;
    // L is the first x at which both slow boxes fit. With s = 10 and a = 4, L = 13: the boxes
    // cover samples 10..13 and 0..3, and the difference goes to index 6.
    const int L = s + a - 1;
    for (int x = std::max(L, 0); x < n; ++x) {
        const int at = x - L + L / 2;
        if (at < 0 || at >= n) continue;
        if (x - s - (a - 1) >= 0) d1[static_cast<std::size_t>(at)] = box(x, a) - box(x - s, a);
        // A fast pair that would reach before sample 0 gives 0.0, which peak_index cannot choose.
        // With f = 2 and fs = 3 the pair fits from x = 4.
        d2[static_cast<std::size_t>(at)] =
            x >= fs - 1 + f && x - fs - (f - 1) >= 0 ? box(x, f) - box(x - fs, f) : 0.0;
    }
    // Stored before the peaks are searched, so the module shows both differentials in a check run
    // too.
    if (!ko::calib::write_average_row(cn, d1_row) || !ko::calib::write_average_row(cn, d2_row))
        return -1;
    const double p1 = ko::calib::peak_position(d1, ko::calib::peak_index(d1));
    const double p2 = ko::calib::peak_position(d2, ko::calib::peak_index(d2));
    // Rounds p1 - p2 to the nearest integer: p1 = 40.3 and p2 = 36.6 give floor(5.2) - 1 = 4.
    const int required = static_cast<int>(std::floor(p1 + 1.5 - p2)) - 1;
    sv_printf(cn,
              "# Chan %d : Diff1 max=%g, Fast diff1 max=%g, required align delay=%d, current=%d, "
              "change=%d\n",
              chan, p1, p2, required, t.fast_align, required - t.fast_align);
    *adjust = required - t.fast_align;
    if (check) return 0;
    // The engine gets the absolute delay, whereas *adjust holds the change.
    return change_b(cn, path, chan, ko::calib::kTrigBFastAlign, required, 0, 0);
}
