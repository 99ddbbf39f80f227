#pragma once
// The one checked reading of a number typed by a user (a form field, an
// option) or sent by a peer (an instrument's reply): blanks around the
// number are allowed, nothing else.  A text that is no number, holds more
// than one, or a number beyond its type is refused (false) and the value is
// left as it was, so garbage is never read as 0.

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

namespace ko {

namespace checked_detail {
inline std::string trimmed(std::string_view t) {
    const auto b = t.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    const auto e = t.find_last_not_of(" \t\r");
    return std::string(t.substr(b, e - b + 1));
}
} // namespace checked_detail

// A finite floating-point number ("1.5", "-2e-09").
inline bool parse_number(std::string_view text, double &v) {
    const std::string t = checked_detail::trimmed(text);
    if (t.empty() || t.find('\0') != std::string::npos) return false;
    const char *p = t.c_str();
    char *end = nullptr;
    errno = 0;
    const double x = std::strtod(p, &end);
    if (end == p || *end != '\0' || errno == ERANGE || !std::isfinite(x)) return false;
    v = x;
    return true;
}

// An integer in `base` (0: a 0x prefix is hexadecimal, a leading 0 octal).
inline bool parse_integer(std::string_view text, long &v, int base = 10) {
    const std::string t = checked_detail::trimmed(text);
    if (t.empty() || t.find('\0') != std::string::npos) return false;
    const char *p = t.c_str();
    char *end = nullptr;
    errno = 0;
    const long x = std::strtol(p, &end, base);
    if (end == p || *end != '\0' || errno == ERANGE) return false;
    v = x;
    return true;
}

// An integer that fits an int.
inline bool parse_integer(std::string_view text, int &v, int base = 10) {
    long x = 0;
    if (!parse_integer(text, x, base) || x < INT_MIN || x > INT_MAX) return false;
    v = static_cast<int>(x);
    return true;
}

} // namespace ko
