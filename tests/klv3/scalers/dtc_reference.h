#pragma once
// The dead-time model solved here by another method than the library's, as
// the reference the dead-time correction tests check against.

#include <cmath>

namespace dtc_reference {

// The input rate n with n * exp(-n * (tae + rae * n)) = m on the rising
// side of the curve, by Newton's method on ln n - n * (tae + rae * n) -
// ln m, kept inside a bracket [lo, hi] that holds the root (a bisection
// step where Newton's would leave it); the peak rate when m lies above the
// peak of a curve that turns.
inline double input_rate(double m, double tae, double rae) {
    if (m <= 0.0) return 0.0;
    if (tae == 0.0 && rae == 0.0) return m;
    auto out = [&](double n) { return n * std::exp(-n * (tae + rae * n)); };
    const double disc = tae * tae + 8.0 * rae;
    double hi = 0.0;
    if (rae == 0.0)
        hi = 1.0 / tae; // the curve turns where its slope is 0
    else if (disc > 0.0)
        hi = (std::sqrt(disc) - tae) / (4.0 * rae);
    if (hi > 0.0 && m > out(hi)) return hi; // saturated
    auto f = [&](double n) { return std::log(n) - n * (tae + rae * n) - std::log(m); };
    auto df = [&](double n) { return 1.0 / n - tae - 2.0 * rae * n; };
    if (hi == 0.0)
        for (hi = 2.0 * m; f(hi) < 0.0;) hi *= 2.0; // the curve rises for ever
    double lo = m * 0.5, n = m;
    for (int i = 0; i < 200; ++i) {
        const double v = f(n);
        (v < 0.0 ? lo : hi) = n;
        double next = n - v / df(n);
        if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
        if (std::fabs(next - n) <= 1e-16 * n) return next;
        n = next;
    }
    return n;
}

} // namespace dtc_reference
