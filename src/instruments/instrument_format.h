/*
 * Measures the formatted length in a first pass, then writes into a string of exactly that size.
 */
#pragma once
// printf-style formatting of instrument command texts.

#include <cstdarg>
#include <cstdio>
#include <string>

namespace ko::instruments {

inline std::string strf(const char *format, ...) __attribute__((format(printf, 1, 2)));
inline std::string strf(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list again;
    // The measuring pass uses up ap, so the writing pass needs its own copy.
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    // A formatting error (negative n) gives an empty string.
    std::string s(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(s.data(), s.size() + 1, format, again);
    va_end(again);
    return s;
}

} // namespace ko::instruments
