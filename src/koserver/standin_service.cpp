// A minimal stand-in for the command interpreter, so that the session server
// can be run and tested end to end before the interpreter is linked in.  It
// knows a bare integer, quit, shutdown, echo-on, echo-off and port.

#include "lang/service.h"
#include "lang/session_api.h"

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

// The result is a view into the caller's text, not a copy, so it must not outlive that text.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The whole of s must be a decimal number that fits an int: 12x, +5 and 99999999999 all give
// false. v can be changed even then, as 12x leaves 12 in it.
bool parse_int(std::string_view s, int &v) {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size();
}

// The radix affects only what the client sees; the log gets the number in decimal, without a line
// end.
void print_int(int cn, int v, FILE *log) {
    switch (sv_get_radix(cn)) {
    // Negative numbers show as their 32-bit pattern: -1 prints as $ffffffff.
    case 16:
        sv_printf(cn, "* $%x\n", static_cast<unsigned>(v));
        break;
    case 2: {
        std::string bits;
        // Runs from the highest bit down and keeps leading zeros, so the text is always 32 digits
        // long.
        for (int i = 31; i >= 0; --i)
            bits.push_back((static_cast<unsigned>(v) >> i) & 1 ? '1' : '0');
        sv_printf(cn, "* #%s\n", bits.c_str());
        break;
    }
    default:
        sv_printf(cn, "* %d\n", v);
        break;
    }
    if (log) std::fprintf(log, "%d", v);
}

// Blank lines give 0 and print nothing. was_value may be null and is only ever set to 1 here, for
// a bare integer.
int run(int cn, char *line, int show_return, FILE *log, int *was_value) {
    std::string_view s = trim(line);
    if (s.empty()) return 0;
    int v = 0;
    if (parse_int(s, v)) {
        if (was_value) *was_value = 1;
        if (show_return) print_int(cn, v, log);
        return v;
    }
    if (s == "quit") {
        sv_disconnect_client(cn);
        return 0;
    }
    if (s == "shutdown") {
        sv_stop_server();
        return 0;
    }
    if (s == "echo-on" || s == "echo-off") {
        sv_set_echo(cn, s == "echo-on" ? 1 : 0);
        return 0;
    }
    // A port line whose number does not parse is not handled here; it falls through to the
    // unknown-command error.
    if (s.starts_with("port ") && parse_int(trim(s.substr(5)), v)) {
        sv_data_setport(cn, v);
        return 0;
    }
    sv_printf(cn, "! Unexpected identifier, or non-existent command\n");
    if (show_return) sv_printf(cn, "* -1\n");
    return -1;
}

} // namespace

int user_service(int cn, char *line, int show_return, FILE *log_file, FILE *) {
    return run(cn, line, show_return, log_file, nullptr);
}

int user_service_script(int cn, char *line, int show_return, FILE *log_file, FILE *,
                        int *was_assignment) {
    // Cleared first because run never writes a 0 to it.
    if (was_assignment) *was_assignment = 0;
    return run(cn, line, show_return, log_file, was_assignment);
}
