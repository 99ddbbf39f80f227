// Numbers typed in forms, read with the one checked parser.

#include "vyld/forms/form_number.h"

#include "common/checked_number.h"

#include <cstdio>

namespace {

bool refused(const char *what, const char *text) {
    std::printf("Cannot read %s from '%s'\n", what, text ? text : "");
    return false;
}

} // namespace

bool form_number(const char *what, const char *text, double &v) {
    return (text && ko::parse_number(text, v)) || refused(what, text);
}

bool form_integer(const char *what, const char *text, int &v, int base) {
    return (text && ko::parse_integer(text, v, base)) || refused(what, text);
}
