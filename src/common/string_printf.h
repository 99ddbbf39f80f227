#pragma once
// printf-style formatting into a std::string, at whatever length the text
// needs (never cut).  The compiler checks the arguments against the format.
// The one formatter of the tree: every text made printf-style is made here.

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace ko {

inline std::string string_vprintf(const char *format, va_list ap)
    __attribute__((format(printf, 1, 0)));
inline std::string string_vprintf(const char *format, va_list ap) {
    // A format of plain text, or of one "%s" (how most replies are printed),
    // is taken as it is: formatting in a program whose libraries hook into
    // printf is slow.
    if (std::strcmp(format, "%s") == 0) {
        va_list copy;
        va_copy(copy, ap);
        const char *text = va_arg(copy, const char *);
        va_end(copy);
        if (text) return text;
    } else if (!std::strchr(format, '%')) {
        return format;
    }
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, format, ap);
    std::string s(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(s.data(), s.size() + 1, format, again);
    va_end(again);
    return s;
}

inline std::string string_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
inline std::string string_printf(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string s = string_vprintf(format, ap);
    va_end(ap);
    return s;
}

} // namespace ko
