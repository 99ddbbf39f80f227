// Least-squares line fit of module rows.

#include "maths/linefit.h"

#include "datamod/access.h"
#include "datamod/img_mod.h"
#include "datamod/mod_header.h"
#include "session_api/session_api.h"
#include "unified/module/module_handle.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace {

// Widens one element to double, exactly for the two 4-byte types: type 1 is read as unsigned. The
// default branch copies 8 bytes, so it relies on leastsqr_fit having refused the types other than
// 1, 3 and 4.
double get(const ko::module::ModuleBytes &b, std::int64_t i, std::int64_t row) {
    const std::byte *p = b.at(i, row, 0);
    switch (b.view().type) {
    case DATA_LONG: {
        std::uint32_t u;
        std::memcpy(&u, p, 4);
        return u;
    }
    case DATA_FLOAT: {
        float f;
        std::memcpy(&f, p, 4);
        return f;
    }
    default: {
        double d;
        std::memcpy(&d, p, 8);
        return d;
    }
    }
}

// A 32-bit integer element receives the value truncated toward zero, held
// at the limits of the type; not-a-number becomes 0.
std::int32_t to_int32(double v) {
    // This test has to come first: both comparisons below are false for not-a-number, which would
    // then reach the cast, where the result is undefined.
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(v);
}

// Counterpart of get for the output rows, with the same reliance on the type check. In an integer
// module the fraction is lost: a residual of -2.7 is stored as -2.
void put(const ko::module::ModuleBytes &b, std::int64_t i, std::int64_t row, double value) {
    std::byte *p = b.at(i, row, 0);
    switch (b.view().type) {
    case DATA_LONG: {
        const std::int32_t w = to_int32(value);
        std::memcpy(p, &w, 4);
        break;
    }
    case DATA_FLOAT: {
        const float f = static_cast<float>(value);
        std::memcpy(p, &f, 4);
        break;
    }
    default:
        std::memcpy(p, &value, 8);
        break;
    }
}

} // namespace

LinLeastSqrFit leastsqr_fit(int cn, const char *mname, int first, int last, int x_row, int row,
                            int fit_row, int err_row, int flags, double x0) {
    // Starts with error = 1, so the early returns report a failure without setting anything.
    LinLeastSqrFit out;
    ko::module::ModuleLink link;
    if (!mname || !link.link(mname)) {
        sv_printf(cn, "! Cannot link to module '%s', errno = %d\n", mname ? mname : "", errno);
        return out;
    }
    std::string why;
    const auto view = ko::module::view_module(link.mod(), mname, &why);
    if (!view) {
        sv_printf(cn, "! %s\n", why.c_str());
        return out;
    }
    // Scripts fit the same module again and again.
    (void)ko::datamod::hold_mapping(link.head());
    const ko::module::ModView &v = *view;
    // get and put treat whatever is not type 1 or 3 as an 8-byte double, so other types have to
    // stop here.
    if (v.type != DATA_LONG && v.type != DATA_FLOAT && v.type != DATA_DOUBLE) {
        sv_printf(cn, "! Module '%s' has data type %d: only types 1, 3 and 4 can be fitted\n",
                  mname, v.type);
        return out;
    }
    const int num_x = static_cast<int>(v.nx), num_y = static_cast<int>(v.ny);
    // The pair 0, 0 stands for the whole row: with 100 points it becomes 0..99. A range of point 0
    // alone therefore cannot be asked for.
    if (first == 0 && last == 0) {
        last = num_x - 1;
    } else if (first < 0 || first >= num_x || last < 0 || last >= num_x) {
        sv_printf(cn, "! First and last should be in range 0 to %d, not %d, %d\n", num_x - 1, first,
                  last);
        return out;
    }
    if (row < 0 || row >= num_y) {
        sv_printf(cn, "! Row should be 0..%d not %d\n", num_y - 1, row);
        return out;
    }
    // Only the upper end is checked for this row and the two below, because a negative number
    // means that the row is not used.
    if (err_row >= num_y) {
        sv_printf(cn, "! Error Row should be 0..%d not %d\n", num_y - 1, err_row);
        return out;
    }
    if (fit_row >= num_y) {
        sv_printf(cn, "! Fit Row should be 0..%d not %d\n", num_y - 1, fit_row);
        return out;
    }
    if (x_row >= num_y) {
        sv_printf(cn, "! X Row should be 0..%d not %d\n", num_y - 1, x_row);
        return out;
    }
    const bool constrained = flags & (LSQ_CONST_ZERO | LSQ_CROSS_X0);
    // The data are touched under a guard: a module cut short by another
    // process meanwhile is a refusal, not a fault.
    const std::string fault = v.touch(0, -1, [&](const ko::module::ModuleBytes &b) {
        // With LSQ_CROSS_X0 the x values are shifted by x0, which turns a line through (x0, 0)
        // into one through the origin. The intercept of 0 then belongs to the shifted x: the line
        // is y = m (x - x0).
        auto xv = [&](int i) {
            double x = x_row < 0 ? i : get(b, i, x_row);
            if (flags & LSQ_CROSS_X0) x -= x0;
            return x;
        };
        // The sums of the normal equations. For the points (0,1), (1,3), (2,5) they are sx = 3, sy
        // = 9, sxx = 5 and sxy = 13, so the free fit gives m = (39 - 27) / (15 - 9) = 2 and c = (9
        // - 6) / 3 = 1.
        double sx = 0, sy = 0, sxx = 0, sxy = 0;
        for (int i = first; i <= last; ++i) {
            const double x = xv(i), y = get(b, i, row);
            sx += x;
            sy += y;
            sxx += x * x;
            sxy += x * y;
        }
        const double n = static_cast<double>(last + 1 - first);
        if (constrained) {
            // With no intercept to find, the least-squares slope is this single ratio: (1,2) and
            // (2,4) give 10 / 5 = 2.
            out.m = sxy / sxx;
            out.c = 0.0;
        } else {
            out.m = (n * sxy - sx * sy) / (n * sxx - sx * sx);
            out.c = (sy - out.m * sx) / n;
        }
        out.max_error = 0.0;
        out.worst_point = first;
        for (int i = first; i <= last; ++i) {
            const double e = std::fabs(get(b, i, row) - (out.m * xv(i) + out.c));
            // The strict comparison keeps the earliest of equal residuals.
            if (e > out.max_error) {
                out.max_error = e;
                out.worst_point = i;
            }
        }
        if (fit_row >= 0 || err_row >= 0) {
            const int from = (flags & LSQ_EXTRAPOLATE) ? 0 : first;
            const int to = (flags & LSQ_EXTRAPOLATE) ? num_x - 1 : last;
            for (int i = from; i <= to; ++i) {
                // Both inputs are read before either output is written, and the fit is already
                // complete, so an output row may be the data row or the x row itself. If fit_row
                // and err_row are the same row, the residual is what remains.
                const double x = xv(i), y = get(b, i, row);
                const double y_fit = out.m * x + out.c;
                if (fit_row >= 0) put(b, i, fit_row, y_fit);
                if (err_row >= 0) put(b, i, err_row, y - y_fit);
            }
        }
    });
    if (!fault.empty()) {
        sv_printf(cn, "! %s\n", fault.c_str());
        // A fresh result is returned because the interrupted pass may already have filled some
        // fields of `out`.
        return LinLeastSqrFit{};
    }
    out.error = 0;
    return out;
}
