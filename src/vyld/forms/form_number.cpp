// Numbers typed in forms, read with the one checked parser.

#include "vyld/forms/form_number.h"

#include "common/checked_number.h"

#include <cstdio>
#include <string_view>
#include <type_traits>

namespace {

// Wraps the shared checked parser in two manners of failing. form_number and form_integer print a
// refusal through refused(), which returns false so that it can end their expression, while the
// field_or_zero overloads go through read_or_zero, which prints nothing and turns missing or blank
// text into 0. On both paths null text is dealt with before the parser is called.
bool refused(const char *what, const char *text) {
    std::printf("Cannot read %s from '%s'\n", what, text ? text : "");
    return false;
}

template <class T> bool read_or_zero(const char *text, T &v) {
    if (!text || std::string_view(text).find_first_not_of(" \t") == std::string_view::npos) {
        v = 0;
        return true;
    }
    // Settled at compile time: double takes the first branch, int and long the second.
    if constexpr (std::is_floating_point_v<T>)
        return ko::parse_number(text, v);
    else
        return ko::parse_integer(text, v);
}

} // namespace

bool form_number(const char *what, const char *text, double &v) {
    return (text && ko::parse_number(text, v)) || refused(what, text);
}

bool form_integer(const char *what, const char *text, int &v, int base) {
    return (text && ko::parse_integer(text, v, base)) || refused(what, text);
}

bool field_or_zero(const char *text, double &v) {
    return read_or_zero(text, v);
}

bool field_or_zero(const char *text, long &v) {
    return read_or_zero(text, v);
}

bool field_or_zero(const char *text, int &v) {
    return read_or_zero(text, v);
}
