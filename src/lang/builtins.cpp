/*
 * Carries out the interpreter's general commands: session settings, help, status, sleeping,
 * formatted output and the export of the command tables. Most handlers are thin and pass the work
 * to the session server through its sv_ calls, reporting a refusal with a "! " line and -1.
 * printf_command is the longest path: ko_format_values first builds and checks the whole text, and
 * only then is anything printed or written to a file. Values of qualifiers are read from the
 * shared Qualifier table, and count only when the matching bit of quals is set.
 */
#include "lang/builtins.h"

#include "common/user_file.h"

#include "lang/dispatch.h"
#include "lang/format_check.h"
#include "session_api/session_api.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

// One flag for the whole program, not one per session; do_debug changes and reports it.
int debug = 0;

namespace {

struct file_closer {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using unique_file = std::unique_ptr<std::FILE, file_closer>;

// One record of the command-tree export: "* \"TAG value\"".
void puttok(int cn, const char *tag, const std::string &value) {
    // The value is put between the quotes as it stands, with nothing escaped.
    sv_printf(cn, "* \"%s %s\"\n", tag, value.c_str());
}
void puttok(int cn, const char *tag, int value) {
    puttok(cn, tag, std::to_string(value));
}

// Walks the tables depth first. SIZE comes before the rows of its table, and a subtree's records
// follow directly after its SUBT and HELP, so a reader can rebuild the nesting by counting rows.
void stuff(int cn, PARSE_TREE *tree, int depth) {
    // Counts the rows up to the end marker, which every table must have; both this loop and the
    // next rely on it to stop.
    int size = 0;
    while (tree[size].type != PT_TYPE_END) ++size;
    puttok(cn, "SIZE", size);
    for (PARSE_TREE *row = tree; row->type != PT_TYPE_END; ++row) {
        if (row->type == PT_TYPE_SUBTREE) {
            puttok(cn, "SUBT", row->name);
            puttok(cn, "HELP", row->help ? row->help : "");
            // Tables are finite and acyclic; the bound only guards a table error.
            if (depth < 64) stuff(cn, row->subtree, depth + 1);
            continue;
        }
        puttok(cn, "COMM", row->name);
        puttok(cn, "HELP", row->help ? row->help : "");
        puttok(cn, "AHLP", row->arghelp ? row->arghelp : "");
        // The name and help records are already sent at this point, so a row whose signature does
        // not compile still appears and matches the SIZE count, but has no records from ARGC
        // onwards.
        const _pt_args *compiled = _xx_parse_args(row);
        if (!compiled) continue; // a wrong row; reported on the standard error
        const _pt_args &a = *compiled;
        puttok(cn, "ARGC", a.nr_args);
        // Type codes travel as numbers, not letters: a 'd' is sent as 100. The cast keeps codes
        // above 127 from turning negative.
        for (char t : a.type) puttok(cn, "ARGT", static_cast<unsigned char>(t));
        puttok(cn, "QUAC", a.nr_quals);
        for (int j = 0; j < a.nr_quals; ++j) {
            puttok(cn, "QUAL", a.name[static_cast<std::size_t>(j)]);
            puttok(cn, "QUAT", static_cast<unsigned char>(a.qtype[static_cast<std::size_t>(j)]));
        }
        puttok(cn, "RETN", static_cast<unsigned char>(a.return_type));
        puttok(cn, "OPTS", a.opt_start);
    }
}

// Each entry carries its own line end, as simple_do_help adds none.
const char *const help_notes[] = {
    "# Help notes:\n",
    "# 1. Strings. All strings need to be quoted with either \" or ' characters.\n",
    "# 2. Integers. These may be specified in binary, decimal or hex format, eg.\n",
    "#      #11110000  240  $F0\n",
    "# Arguments to commands can now be full expressions with no SPACES\n",
    "# The following functions are supported on integer and double types:\n",
    "# \t*, / ; +, - ; <, >, <=, >= ; ==, != ; ?\n",
    "# The following Binary funtions are supported on ints:\n",
    "# \t& ; ^ ; |\n",
    "# And the Logical Functions (Deal with 0 and !=0)\n",
    "# \t&& ; ||\n",
    "# String Functions\tare provided\n",
    "# \t+ Concatenate,\n",
    "# \t==, !=\tComparision\n",
    "# Variables can be set using\n",
    "# \tvarname=expr\n",
    "# Type conversion is supported using the casts\n",
    "# \t(int) , (double) and (string)\n",
    "# Conversion to/from strings use \"1234\" <-> 1234\t(Not ASCII codes)\n",
    "# \tVaraiables can be used in expresions optionally preceeded by a %, unless\n",
    "# \tat begining of an expression.\n",
    "# To get help within a command at any point, type the partial command followed\n",
    "# by a space and a '?'.\n",
};

// Only words the error lines of ko_format_values; any code other than 'd' and 'f' is called a
// string.
const char *type_name(char t) {
    return t == 'd' ? "an integer" : t == 'f' ? "a double" : "a string";
}

} // namespace

// A null str is stored as an empty string, since strdup may not be given null. When memory runs
// out the result holds nothing, so callers have to test it.
sv_string sv_strsave(int cn, const char *str) {
    sv_string copy(::strdup(str ? str : ""));
    if (!copy) sv_printf(cn, "! Insufficient memory to store string\n");
    return copy;
}

// The working directory belongs to the process, so the change applies to every session in it. A
// null dir becomes an empty path, which chdir refuses, giving -1.
int simple_do_chd(int, int, const char *dir) {
    return ::chdir(dir ? dir : "") == 0 ? 0 : -1;
}

int simple_do_chx(int, int cn, const char *) {
    sv_printf(cn, "! chx has no meaning on linux\n");
    return -1;
}

// The text is passed as an argument and not as the format, so a % in it is printed as typed. Null
// prints an empty line.
int simple_do_echo(int, int cn, const char *text) {
    sv_printf(cn, "%s\n", text ? text : "");
    return 0;
}

int simple_do_echo_on(int, int cn) {
    sv_set_echo(cn, 1);
    return 0;
}

int simple_do_echo_off(int, int cn) {
    sv_set_echo(cn, 0);
    return 0;
}

int simple_do_help(int, int cn) {
    // The notes contain % signs themselves, so they too must go through "%s".
    for (const char *line : help_notes) sv_printf(cn, "%s", line);
    return 0;
}

// For example, 65616 cut to 16 bits would become port 80. A refused number leaves the earlier port
// setting as it was.
int simple_do_port(int, int cn, int port) {
    // A TCP port is a 16-bit number and 0 is none: anything else would be
    // cut to another port when the data connection is made.
    if (port < 1 || port > 65535) {
        sv_printf(cn, "! Data port %d is out of range (1 to 65535)\n", port);
        return -1;
    }
    sv_data_setport(cn, port);
    return 0;
}

void simple_do_quit(int, int cn) {
    sv_disconnect_client(cn);
}

// Without a radix (or below 1) the result is the session's radix, printed
// once, as every result, in that radix.
int simple_do_radix(int, int cn, int radix) {
    if (radix < 1) return sv_get_radix(cn);
    // Values below 1 were answered above, so this refuses numbers such as 8 and leaves the
    // session's radix unchanged.
    if (radix != 2 && radix != 10 && radix != 16) {
        sv_printf(cn, "! Radix %d is not one of 2, 10 and 16\n", radix);
        return -1;
    }
    sv_set_radix(cn, radix);
    return 0;
}

int simple_do_rem(int, int, const char *) {
    return 0;
}

// A wrong guard number prints nothing and still returns 0, so the result does not tell whether the
// tables were sent.
int simple_do_retrieve_tree(int, int cn, int guard) {
    if (guard == KO_RETRIEVE_TREE_GUARD) stuff(cn, root_parse_tree(), 0);
    return 0;
}

void simple_do_shutdown(int, int) {
    sv_stop_server();
}

int simple_do_status(int, int cn) {
    sv_display_server_status(cn);
    return 0;
}

int simple_do_ustatus(int quals, int cn) {
    using ko::lang::pt_qual_bit, ko::lang::pt_qual_index;
    const bool one = quals & pt_qual_bit(kUstatusArgs, "of");
    // Read before it is known whether "of" was given; the value is used only where one is true.
    const int handle = Qualifier[pt_qual_index(kUstatusArgs, "of")].IntArg;
    // KO_MAX_UNIF_HANDLE is itself a valid handle, hence the > here and the <= in the loop below.
    if (one && (handle < 0 || handle > KO_MAX_UNIF_HANDLE)) {
        sv_printf(cn, "! Invalid image handle. Valid handles are in the range 0 .. %d.\n",
                  KO_MAX_UNIF_HANDLE);
        return -1;
    }
    // The program that owns the handle table shows a handle's status.
    void (*const show)(int, int) = lang_installed_application().unif_display_status;
    // The pointer is null in a program that installs no handle display, so it must be tested
    // before either call.
    if (!show) {
        sv_printf(cn, "! Unified handles are not available in this program\n");
        return -1;
    }
    if (one) {
        show(cn, handle);
    } else {
        for (int h = 0; h <= KO_MAX_UNIF_HANDLE; ++h) show(cn, h);
    }
    return 0;
}

int simple_sleep(int, int, double seconds) {
    // Longer than any run; keeps the conversion to time_t defined.
    constexpr double kLongest = 1e9;
    // The sleep is taken in slices, and the stop is asked before each: a
    // ^C counted before the sleep began (its signal came before there was a
    // wait to end) ends it within a slice, not at the end of the time.
    constexpr double kSlice = 0.1;
    // An infinite time is cut to the limit here. A NaN compares false and passes on to the next
    // test, which turns it into 0.
    if (seconds > kLongest) seconds = kLongest;
    // Not a positive number of seconds (0, below 0, NaN): no wait at all.
    if (!(seconds > 0)) seconds = 0;
    using Clock = std::chrono::steady_clock;
    // The end is fixed once on the steady clock. Slices cut short by signals therefore do not
    // shorten the total, and setting the system clock does not affect it.
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (!sv_should_stop()) {
        const double left = std::chrono::duration<double>(until - Clock::now()).count();
        if (left <= 0) break;
        // The last slice is only what is left: 0.25 seconds is slept as about 0.1, 0.1 and 0.05.
        const double slice = std::min(left, kSlice);
        // A slice is at most 0.1 seconds, so the nanoseconds stay at or below 100000000, within
        // the limit of one second that nanosleep sets, and the seconds can be 0.
        const timespec req{0, static_cast<long>(slice * 1e9)};
        ::nanosleep(&req, nullptr); // a signal ends the slice early
    }
    // Asked once more because the loop can also end by time; a sleep of 0 gives -1 too if a stop
    // is pending.
    return sv_should_stop() ? -1 : 0;
}

// Copies plain text and lets each conversion take the next value in turn. Any mismatch prints one
// error line and returns no value, so a caller never sees partial text. With the value 5, the
// format "%d%%" gives "5%".
std::optional<std::string> ko_format_values(int cn, const char *format,
                                            std::span<const pt_value> values) {
    const std::string_view f(format ? format : "");
    std::string out;
    std::size_t next = 0; // the next value to use
    int number = 0;       // conversions so far
    auto too_long = [cn]() {
        sv_printf(cn, "! printf: the text would be longer than %zu characters\n", KO_MAX_PRINTF);
        return std::nullopt;
    };
    for (std::size_t i = 0; i < f.size();) {
        if (f[i] != '%') {
            out += f[i++];
        } else if (i + 1 < f.size() && f[i + 1] == '%') {
            // A doubled % is one literal character and uses up no value.
            out += '%';
            i += 2;
        } else {
            // A single % as the last character of the format also ends up here.
            const auto c = pe_parse_conversion(f, i);
            // Counted before the check, so that error lines name the failing conversion, starting
            // from 1.
            ++number;
            if (!c) {
                // Quotes at most 20 characters of the format from the failing place; the precision
                // is needed because the view has no terminating zero of its own there.
                sv_printf(cn,
                          "! printf: conversion %d at '%.*s' is not one of %%d %%i %%o %%u %%x "
                          "%%X %%e %%E %%f %%F %%g %%G %%s with flags, width and precision\n",
                          number, static_cast<int>(std::min<std::size_t>(f.size() - i, 20)),
                          f.data() + i);
                return std::nullopt;
            }
            const std::string conversion_text(f.substr(c->begin, c->end - c->begin));
            if (next >= values.size()) {
                sv_printf(cn, "! printf: conversion %d ('%s') has no value\n", number,
                          conversion_text.c_str());
                return std::nullopt;
            }
            const pt_value &v = values[next++];
            const char kind = pe_conversion_kind(c->conv);
            // Strings go only with %s and numbers only with the others, but the two number types
            // are interchangeable: %d accepts a double and %g an integer.
            if ((kind == 's') != (v.type == 's')) {
                sv_printf(cn, "! printf: conversion %d ('%s') cannot format %s\n", number,
                          conversion_text.c_str(), type_name(v.type));
                return std::nullopt;
            }
            // The characters still allowed, passed on so that a huge width is refused before it is
            // added to the text. The min keeps the unsigned subtraction from wrapping round.
            const std::size_t room = KO_MAX_PRINTF - std::min(out.size(), KO_MAX_PRINTF);
            std::optional<std::string> piece;
            if (kind == 's') {
                piece = pe_format_one(conversion_text, v.StringValue.c_str(), room);
            } else if (kind == 'g') {
                // The two branches share the type double, so an integer value is converted and the
                // conversion always receives the type it expects.
                piece = pe_format_one(conversion_text, v.type == 'd' ? v.IntValue : v.DoubleValue,
                                      room);
            } else {
                int n = v.IntValue;
                // The bounds lie just outside the int range and are themselves excluded:
                // 2147483647.9 passes and becomes 2147483647, while 2147483648.0 is refused. NaN
                // fails the comparisons and is refused as well. The cast below would be undefined
                // for such values.
                if (v.type == 'f') {
                    // As the (int) cast: truncated toward zero, refused out of range.
                    if (!(v.DoubleValue > -2147483649.0 && v.DoubleValue < 2147483648.0)) {
                        sv_printf(cn, "! printf: cannot convert %g to int: out of range\n",
                                  v.DoubleValue);
                        return std::nullopt;
                    }
                    n = static_cast<int>(v.DoubleValue);
                }
                // %d and %i take a signed number, the rest an unsigned one, so -1 with %x prints
                // as ffffffff.
                piece = (c->conv == 'd' || c->conv == 'i')
                            ? pe_format_one(conversion_text, n, room)
                            : pe_format_one(conversion_text, static_cast<unsigned>(n), room);
            }
            if (!piece) return too_long();
            out += *piece;
            i = c->end;
        }
        // Covers plain characters and doubled percent signs, which bypass the room check; a text
        // of exactly KO_MAX_PRINTF characters is still accepted.
        if (out.size() > KO_MAX_PRINTF) return too_long();
    }
    // Left-over values are an error just like missing ones, so the format and the list must agree
    // in number.
    if (next < values.size()) {
        sv_printf(cn, "! printf: %zu values given but the format uses %zu\n", values.size(), next);
        return std::nullopt;
    }
    return out;
}

// A bad format returns no value, whereas a file that cannot be opened or written returns the
// string "ERROR". append matters only together with file.
std::optional<std::string> printf_command(int quals, int cn, const char *format,
                                          std::span<const pt_value> values) {
    using ko::lang::pt_qual_bit, ko::lang::pt_qual_index;
    const bool direct = quals & pt_qual_bit(kPrintfArgs, "direct");
    const bool to_file = quals & pt_qual_bit(kPrintfArgs, "file");
    const bool append = quals & pt_qual_bit(kPrintfArgs, "append");
    const char *const file = Qualifier[pt_qual_index(kPrintfArgs, "file")].StringArg;
    // Formatted before any output, so a bad format neither prints a line nor opens the file.
    std::optional<std::string> text = ko_format_values(cn, format, values);
    if (!text) return text;
    // This line goes out before the file is touched, so it appears even when the file then fails.
    if (direct) sv_printf(cn, "# %s\n", text->c_str());
    if (to_file) {
        // Used only to word the error line; the stream itself gets the append flag.
        const char *mode = append ? "a" : "w";
        ko::output_stream f(file, append);
        if (!f) {
            sv_printf(cn, "! Cannont open File %s in mode %s: %s\n", file, mode, f.why().c_str());
            return std::string("ERROR");
        }
        std::fputs(text->c_str(), f.get());
        // The line end goes only to the file; the returned text does not have it.
        std::fputc('\n', f.get());
        // The results of the two writes above are not looked at, so an error is reported from here
        // and the command returns "ERROR" instead of the text.
        if (!f.commit()) {
            sv_printf(cn, "! Error on write of %s: %s\n", file, f.why().c_str());
            return std::string("ERROR");
        }
    }
    return text;
}

// With neither qualifier the flag is left alone and its state is printed.
int do_debug(int quals, int cn) {
    using ko::lang::pt_qual_bit;
    const bool on = quals & pt_qual_bit(kDebugArgs, "on");
    const bool off = quals & pt_qual_bit(kDebugArgs, "off");
    // Tested before the flag is touched, so a contradictory command changes nothing.
    if (on && off) {
        sv_printf(cn, "! Debugging cannot be both on and off.\n");
        return -1;
    }
    if (on)
        debug = 1;
    else if (off)
        debug = 0;
    else
        sv_printf(cn, "# Debugging is currently %s.\n", debug ? "on" : "off");
    return 0;
}
