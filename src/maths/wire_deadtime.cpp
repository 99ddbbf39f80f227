// Wire-detector dead-time helpers.

#include "maths/wire_deadtime.h"

#include "session_api/session_api.h"

#include <new>
#include <vector>

namespace {

// The broadening filter of one axis and the fine-bin count it was built for.
struct AxisFilter {
    std::vector<float> filter;
    int fine = -1; // -1: none built
};
AxisFilter filter_x, filter_y;

double Twire_x = 1.45e-07;
double Twire_y = 1.45e-07;

constexpr int kMaxFine = 65536;

} // namespace

int init_filters(int cn, int fine, int do_y) {
    AxisFilter &a = do_y ? filter_y : filter_x;
    if (fine < 1) {
        sv_printf(cn, "! Fine bins per wire must be 1 or more, not %d\n", fine);
        return -1;
    }
    // Ten wires of filter taps, their offsets computed in int.
    if (fine > kMaxFine) {
        sv_printf(cn, "! Fine bins per wire must be at most %d, not %d\n", kMaxFine, fine);
        return -1;
    }
    if (a.fine == fine) return 0;
    sv_printf(cn, "# Building filter for %d fine bins per wire\n", fine);
    a.filter = {};
    a.fine = -1;
    const int f = fine;
    try {
        a.filter.assign(static_cast<std::size_t>(10) * static_cast<std::size_t>(f), 0.0f);
    } catch (const std::bad_alloc &) {
        sv_printf(cn, "! Cannot malloc space for filter\n");
        return -1;
    }
    // A trapezoid about nine wires wide: a flat top of about seven wires
    // between two linear edges of one wire each from 0.2 upwards.
    for (int k = -7 * f / 2; k <= 7 * f / 2; ++k)
        a.filter[static_cast<std::size_t>(5 * f + k)] = 1.0f;
    for (int i = 0; i < f; ++i) {
        const float edge = static_cast<float>(0.2 + 0.8 * i / f);
        a.filter[static_cast<std::size_t>(5 * f - 9 * f / 2 + i)] = edge;
        a.filter[static_cast<std::size_t>(5 * f + 9 * f / 2 - 1 - i)] = edge;
    }
    a.fine = fine;
    return 0;
}

int dtc_broaden(int cn, const float *s, float *d, int num, int fine, int do_y) {
    if (init_filters(cn, fine, do_y) < 0) return -1;
    const AxisFilter &a = do_y ? filter_y : filter_x;
    const int f = fine, taps = 10 * f;
    for (int m = 0; m < num; ++m) {
        float sum = 0.0f;
        for (int t = 0; t < taps; ++t) {
            // Element 0 of the input never contributes.
            const long j = static_cast<long>(m) - 5L * f + t;
            if (j < 1 || j > num - 1) continue;
            sum += a.filter[static_cast<std::size_t>(t)] * s[j];
        }
        d[m] = sum;
    }
    return 0;
}

int dtc_fixed_make_correction(double deadtime, const float *acc, float *corr, int num) {
    for (int i = 0; i < num; ++i) corr[i] = static_cast<float>(1.0 / (1.0 - acc[i] * deadtime));
    return 0;
}

double dtc_default_deadtime(int do_y) {
    return do_y ? Twire_y : Twire_x;
}
