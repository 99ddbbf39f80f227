#pragma once
// The text of a number that an export writes: the shortest text that reads
// back as the same value (a float as the same float, a double as the same
// double), so that nothing a file holds differs from what was shown.  The
// largest finite values stay finite; a value that is not finite has no
// text (the callers decide what stands in its place).
//
// Every writer of numbers into an exported file (spreadsheet cells, text
// tables, plotter coordinates) formats them here; scripts/check-exact-numbers
// fails when one formats a value with a printf conversion instead.

#include <charconv>
#include <cmath>
#include <string>

namespace ko {

// In the shortest of plain and exponent form ("0.30000000000000004",
// "1.7976931348623157e+308").
inline std::string exact_text(double v) {
    if (!std::isfinite(v)) return {};
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

inline std::string exact_text(float v) {
    if (!std::isfinite(v)) return {};
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

// Without an exponent, for readers that take plain decimals only (plotter
// coordinates): the shortest such text that reads back as the same double.
inline std::string exact_fixed_text(double v) {
    if (!std::isfinite(v)) return {};
    char buf[400]; // a sign, 309 digits before the point, 340 at most after it
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    if (r.ec != std::errc{}) return exact_text(v);
    return std::string(buf, r.ptr);
}

// A value read as a double from an image whose elements are floats is
// written as the float it is.
inline std::string exact_text(double v, bool from_float) {
    if (from_float && static_cast<double>(static_cast<float>(v)) == v)
        return exact_text(static_cast<float>(v));
    return exact_text(v);
}

} // namespace ko
