/*
 * Parses printf-style conversions out of a format, decides whether a whole format has the one
 * accepted shape, and formats single values. The whole-format check walks the text and leaves each
 * '%' to the conversion parser, so both apply the same rules. The formatting functions check
 * nothing but the length of the result: the caller must have parsed the conversion first and must
 * pick the overload whose value type matches it. Nothing is kept between calls.
 */
#include "lang/format_check.h"

#include <cstdio>
#include <cstring>

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The flags each conversion defines.
const char *flags_of(char conv) {
    // conv must not be '\0' here, because strchr also finds the terminator of its string and would
    // report a match.
    if (conv == 's') return "-";
    if (std::strchr("diu", conv)) return "-+ 0'";
    if (std::strchr("oxX", conv) || conv == 'e' || conv == 'E') return "-+ 0#";
    // Left for f, F, g and G, which take both '#' and the grouping quote.
    return "-+ 0#'";
}

template <class T>
std::optional<std::string> format_with(const std::string &conversion_text, T value,
                                       std::size_t max_length) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The first pass writes nothing and only measures, so an oversized result is refused before
    // memory is taken for it. A negative count is a formatting error.
    const int n = std::snprintf(nullptr, 0, conversion_text.c_str(), value);
    if (n < 0 || static_cast<std::size_t>(n) > max_length) return std::nullopt;
    std::string out(static_cast<std::size_t>(n), '\0');
    // The extra byte is the string's own terminator, which snprintf overwrites with another '\0'.
    std::snprintf(out.data(), out.size() + 1, conversion_text.c_str(), value);
#pragma GCC diagnostic pop
    return out;
}

} // namespace

std::optional<pe_conversion> pe_parse_conversion(std::string_view f, std::size_t i) {
    if (i >= f.size() || f[i] != '%') return std::nullopt;
    std::size_t j = i + 1;
    const std::size_t flags_begin = j;
    while (j < f.size() && std::strchr("-+ 0#'", f[j]) && f[j] != '\0') ++j;
    // Leading zeros are taken as flags, not width: "%007d" has flags "00" and width 7.
    const std::string_view flags = f.substr(flags_begin, j - flags_begin);
    std::size_t digits = j;
    while (j < f.size() && is_digit(f[j])) ++j;
    if (j - digits > 4) return std::nullopt;
    if (j < f.size() && f[j] == '.') {
        digits = ++j;
        while (j < f.size() && is_digit(f[j])) ++j;
        // A point without digits passes, since zero digits are within the limit.
        if (j - digits > 4) return std::nullopt;
    }
    if (j >= f.size()) return std::nullopt;
    const char conv = f[j];
    if (conv == '\0' || !std::strchr("diouxXeEfFgGs", conv)) return std::nullopt;
    const char *allowed = flags_of(conv);
    for (char c : flags)
        if (!std::strchr(allowed, c)) return std::nullopt;
    // For "%-8.3f" with i at 0, j stops on the 'f' at 5, so the result is begin 0, end 6.
    return pe_conversion{i, j + 1, conv};
}

bool pe_format_is_safe(std::string_view f) {
    int conversions = 0;
    for (std::size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '%') continue;
        if (i + 1 < f.size() && f[i + 1] == '%') {
            ++i;
            continue;
        }
        const auto c = pe_parse_conversion(f, i);
        // In "a%%b%5d" the pair at 1 is skipped and the conversion at 4 ends at 7, the size of the
        // text, so it is accepted; one more character after the 'd' would refuse it.
        if (!c || c->end != f.size()) return false; // the conversion must be the last character
        ++conversions;
        // The loop's own increment then lands on the first character after the conversion.
        i = c->end - 1;
    }
    // Text without a conversion, the empty format included, ends here with a count of 0 and is
    // refused.
    return conversions == 1;
}

// Expects a character the parser has accepted; others are not reported but fall into one of the
// numeric kinds.
char pe_conversion_kind(char conv) {
    if (conv == 's') return 's';
    if (std::strchr("eEfFgG", conv)) return 'g';
    return 'd';
}

std::optional<std::string> pe_format_one(const std::string &conversion_text, int value,
                                         std::size_t max_length) {
    return format_with(conversion_text, value, max_length);
}
std::optional<std::string> pe_format_one(const std::string &conversion_text, unsigned value,
                                         std::size_t max_length) {
    return format_with(conversion_text, value, max_length);
}
std::optional<std::string> pe_format_one(const std::string &conversion_text, double value,
                                         std::size_t max_length) {
    return format_with(conversion_text, value, max_length);
}
std::optional<std::string> pe_format_one(const std::string &conversion_text, const char *value,
                                         std::size_t max_length) {
    return format_with(conversion_text, value, max_length);
}
