#pragma once
// Command tables: every command of the system is one row of a static table.
//
// A table is an array of PARSE_TREE rows ending with PT_END.  A row is a
// command (argument signature and handler) or a subtree (a prefix word that
// leads to another table).  Declare a table as data next to its handlers:
//
//     int do_echo(int quals, int cn, const char *text);
//     double do_sleep(int quals, int cn, double seconds);
//     std::optional<std::string> do_printf(int quals, int cn, const char *fmt,
//                                          std::span<const pt_value> values);
//
//     PARSE_TREE echo_tree[] = {
//         PT_COMMAND("echo", "echo the given string", "text", "%s = %d", do_echo),
//         PT_COMMAND("sleep", "sleep a while", "seconds/no output", "%g quiet = %d", do_sleep),
//         PT_SUBTREE("more", "prefix for more commands", more_tree),
//         PT_END,
//     };
//
// Argument signature (`raw_args`), read left to right, blanks between items:
//   %d integer, %g or %f double, %s string, %v a value of any of the three;
//   "+" once, before an argument: it and all later ones are optional;
//   then qualifiers: names (a letter, then letters, digits, '-', '_'), each
//   optionally followed by %d, %f, %g or %s for a value; qualifier j sets bit
//   j of the mask (at most 32);
//   then "=" and %d, %g/%f, %s or %q (a string meant as a qualifier value).
//
// Handlers are ordinary typed functions: (qualifier mask, session number,
// then one parameter per argument in signature order): int for %d, double
// for %f/%g, const char * for %s (null when an optional one was not given).
// All %v arguments must come last; they reach the handler as one trailing
// std::span<const pt_value> holding the values given, each of its scanned
// type.  The result: int for "= %d" and for rows without "=" (void is also
// allowed there), double for "= %g"/"= %f", std::optional<std::string> (or
// std::string) for "= %s"/"= %q"; an empty optional prints "* (null)".  A
// handler reports failure by printing a "! " line and returning a negative
// value.
//
// PT_COMMAND checks at compile time that the signature is well formed and
// that the handler's parameters and result match it.  Qualifier values are
// read from Qualifier[j] when bit j of the mask is set.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

enum _pt_t { PT_TYPE_COMMAND = 0, PT_TYPE_SUBTREE = 1, PT_TYPE_END = 2 };

// Qualifier values of the command now running; entry j is meaningful only
// when bit j of the handler's mask is set.  Entries are not cleared between
// commands.
union _qualtype {
    int IntArg;
    double DoubleArg;
    char StringArg[256];
};
inline constexpr int PT_MAX_QUALIFIERS = 32;
inline constexpr int PT_MAX_ARGUMENTS = 100;
inline constexpr std::size_t PT_MAX_QUALIFIER_STRING = sizeof(_qualtype::StringArg) - 1;

extern _qualtype Qualifier[PT_MAX_QUALIFIERS];
// Arguments given on the line for the running command.
extern int TotalArgumentCount;
// Optional arguments given (given minus the index of the first optional one).
extern int OptionalArgumentCount;
// The scanned type of each given argument: 'd', 'f' or 's'.
extern char ArgumentType[PT_MAX_ARGUMENTS];

// One argument value as the dispatcher hands it to a handler.
struct pt_value {
    char type = 0; // 'd', 'f' or 's' as scanned; 0 when an optional one was not given
    int IntValue = 0;
    double DoubleValue = 0.0; // also set for an integer given for %g/%f
    std::string StringValue;
    const char *str() const { return type == 's' ? StringValue.c_str() : nullptr; }
};

// The result of a handler as the dispatcher sees it.
struct pt_result {
    char type = 0; // 'd', 'g', 's' or 0 (nothing returned)
    int IntValue = 0;
    double DoubleValue = 0.0;
    std::optional<std::string> StringValue;
};

using pt_invoker = pt_result (*)(int quals, int cn, std::span<const pt_value> args);

// A handler with its parameter kinds ('d', 'g', 's' and a final 'v' for the
// %v values) and result kind ('d', 'g', 's' or 0 for void).
struct pt_handler {
    pt_invoker call = nullptr;
    const char *params = "";
    char returns = 0;
};

// The compiled argument signature of a row, built on first dispatch.
struct _pt_args {
    int nr_args = 0;
    int stack_size = 0;
    int nr_strings = 0;
    int opt_start = 0;
    std::string type; // one letter per argument: d f g s v
    int nr_quals = 0;
    std::vector<std::string> name; // qualifier names
    std::string qtype;             // per qualifier: 0, 'd', 'f', 'g' or 's'
    char return_type = 0;          // 'd', 'f', 'g', 's', 'q' or 0
};

struct _parse_tree {
    _pt_t type;
    _parse_tree *subtree;
    const char *name;
    const char *help;
    const char *arghelp;
    const char *raw_args;
    int cmd_flags;
    std::unique_ptr<_pt_args> args; // compiled signature, null until first use
    pt_handler fn;
    const char *file;
    int line;
};
using PARSE_TREE = _parse_tree;

// Compiles a row's signature if not yet done and returns it.  A malformed
// signature, or one that does not match the handler, is a programming error
// in the table (PT_COMMAND rows are checked when they compile): it is
// reported on the standard error and the result is null.
const _pt_args *_xx_parse_args(PARSE_TREE *cmd);

namespace ko::lang {

// The pieces of a row's argument help, one per argument and then one per
// qualifier, in signature order: the text split at each '/' that is not
// inside a closed pair of parentheses (so that "(default /dev/ttyS0)" stays
// one piece; an opening bracket never closed is plain text); a '/' at the
// end adds no empty piece.  An empty text has no pieces.
std::vector<std::string_view> pt_help_pieces(std::string_view arghelp);

// ---- Signature parsing, shared by the compile-time check and the dispatcher.

struct pt_signature {
    std::array<char, PT_MAX_ARGUMENTS> type{};
    int nr_args = 0;
    int opt_start = -1; // -1: no "+"
    std::array<std::string_view, PT_MAX_QUALIFIERS> names{};
    std::array<char, PT_MAX_QUALIFIERS> qtype{};
    int nr_quals = 0;
    char return_type = 0;
    int error_pos = -1; // index of the offending character, -1 when well formed
    const char *error = nullptr;
};

constexpr bool pt_is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool pt_is_digit(char c) {
    return c >= '0' && c <= '9';
}
constexpr bool pt_is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

constexpr pt_signature pt_parse_signature(std::string_view sig) {
    enum {
        start,
        read_arg_type,
        read_quals,
        read_quals2,
        read_qual_arg,
        read_qual_arg2,
        read_rtn,
        read_rtn2,
        end_line
    } state = start;
    pt_signature s;
    std::size_t i = 0, name_start = 0;
    auto fail = [&](const char *why) {
        s.error_pos = static_cast<int>(i);
        s.error = why;
        return s;
    };
    for (;;) {
        const char c = i < sig.size() ? sig[i] : '\0';
        switch (state) {
        case start:
            if (c == '\0') return s;
            if (c == '%')
                state = read_arg_type;
            else if (c == '=')
                state = read_rtn;
            else if (c == '+') {
                if (s.opt_start >= 0) return fail("unexpected character");
                s.opt_start = s.nr_args;
            } else if (pt_is_letter(c)) {
                state = read_quals;
                continue; // the letter starts the first qualifier
            } else if (!pt_is_blank(c))
                return fail("unexpected character");
            break;
        case read_arg_type:
            if (c != 'd' && c != 'f' && c != 'g' && c != 's' && c != 'v')
                return fail("unexpected character");
            if (s.nr_args == PT_MAX_ARGUMENTS) return fail("too many arguments");
            s.type[static_cast<std::size_t>(s.nr_args++)] = c;
            state = start;
            break;
        case read_quals:
            if (c == '\0') return s;
            if (c == '=')
                state = read_rtn;
            else if (pt_is_letter(c)) {
                if (s.nr_quals == PT_MAX_QUALIFIERS) return fail("too many qualifiers");
                name_start = i;
                state = read_quals2;
            } else if (!pt_is_blank(c))
                return fail("unexpected character");
            break;
        case read_quals2:
            if (pt_is_letter(c) || pt_is_digit(c) || c == '-' || c == '_') break;
            s.names[static_cast<std::size_t>(s.nr_quals)] = sig.substr(name_start, i - name_start);
            s.qtype[static_cast<std::size_t>(s.nr_quals++)] = 0;
            state = read_qual_arg;
            continue;
        case read_qual_arg:
            if (c == '\0') return s;
            if (c == '%')
                state = read_qual_arg2;
            else if (!pt_is_blank(c)) {
                state = read_quals;
                continue;
            }
            break;
        case read_qual_arg2:
            if (c != 'd' && c != 'f' && c != 'g' && c != 's') return fail("unexpected character");
            s.qtype[static_cast<std::size_t>(s.nr_quals - 1)] = c;
            state = read_quals;
            break;
        case read_rtn:
            if (c == '%')
                state = read_rtn2;
            else if (!pt_is_blank(c) || c == '\0')
                return fail("unexpected character");
            break;
        case read_rtn2:
            if (c != 'd' && c != 'f' && c != 'g' && c != 'q' && c != 's')
                return fail("unexpected character");
            s.return_type = c;
            state = end_line;
            break;
        case end_line:
            if (c == '\0') return s;
            if (!pt_is_blank(c)) return fail("unexpected character");
            break;
        }
        ++i;
    }
}

// The handler kind an argument or result letter asks for.
constexpr char pt_kind_of(char letter) {
    switch (letter) {
    case 'd':
        return 'd';
    case 'f':
    case 'g':
        return 'g';
    case 's':
    case 'q':
        return 's';
    case 'v':
        return 'v';
    default:
        return '?';
    }
}

// nullptr when `sig` suits a handler of these parameter and result kinds,
// else the reason it does not.
constexpr const char *pt_signature_mismatch(const pt_signature &sig, std::string_view params,
                                            char returns) {
    if (sig.error) return "malformed argument signature";
    std::size_t p = 0;
    bool in_values = false;
    for (int k = 0; k < sig.nr_args; ++k) {
        const char want = pt_kind_of(sig.type[static_cast<std::size_t>(k)]);
        if (want == 'v') {
            if (!in_values) {
                if (p + 1 != params.size() || params[p] != 'v')
                    return "%v arguments need a final std::span<const pt_value> parameter";
                in_values = true;
            }
            continue;
        }
        if (in_values) return "%v arguments must come after every other argument";
        if (p >= params.size() || params[p] != want)
            return "handler parameters do not match the argument signature";
        ++p;
    }
    if (!in_values && p != params.size())
        return "handler has more parameters than the argument signature";
    const char rk = sig.return_type ? pt_kind_of(sig.return_type) : 0;
    if (rk == 0 ? (returns != 'd' && returns != 0) : rk != returns)
        return "handler result does not match the signature's return type";
    return nullptr;
}

namespace detail {

template <class T> struct param_kind {
    static_assert(sizeof(T) == 0, "handler parameters after (int quals, int cn) must be int, "
                                  "double, const char * or a final std::span<const pt_value>");
};
template <> struct param_kind<int> { static constexpr char value = 'd'; };
template <> struct param_kind<double> { static constexpr char value = 'g'; };
template <> struct param_kind<const char *> { static constexpr char value = 's'; };
template <> struct param_kind<std::span<const pt_value>> { static constexpr char value = 'v'; };

template <class R> struct return_kind {
    static_assert(sizeof(R) == 0, "handlers return int, double, std::optional<std::string>, "
                                  "std::string or void");
};
template <> struct return_kind<int> { static constexpr char value = 'd'; };
template <> struct return_kind<double> { static constexpr char value = 'g'; };
template <> struct return_kind<std::string> { static constexpr char value = 's'; };
template <> struct return_kind<std::optional<std::string>> { static constexpr char value = 's'; };
template <> struct return_kind<void> { static constexpr char value = 0; };

template <class T> T pt_arg(std::span<const pt_value> a, std::size_t i) {
    if constexpr (std::is_same_v<T, std::span<const pt_value>>) {
        return i < a.size() ? a.subspan(i) : std::span<const pt_value>{};
    } else {
        if (i >= a.size()) return T{};
        if constexpr (std::is_same_v<T, int>)
            return a[i].IntValue;
        else if constexpr (std::is_same_v<T, double>)
            return a[i].DoubleValue;
        else
            return a[i].str();
    }
}

inline pt_result pt_make_result(int v) {
    pt_result r;
    r.type = 'd';
    r.IntValue = v;
    return r;
}
inline pt_result pt_make_result(double v) {
    pt_result r;
    r.type = 'g';
    r.DoubleValue = v;
    return r;
}
inline pt_result pt_make_result(std::optional<std::string> v) {
    pt_result r;
    r.type = 's';
    r.StringValue = std::move(v);
    return r;
}
inline pt_result pt_make_result(std::string v) {
    return pt_make_result(std::optional<std::string>(std::move(v)));
}

template <auto Fn> struct handler_traits;
template <class R, class... P, R (*Fn)(int, int, P...)> struct handler_traits<Fn> {
    static constexpr char params[] = {param_kind<P>::value..., '\0'};
    static constexpr char returns = return_kind<R>::value;

    template <std::size_t... I>
    static pt_result call_impl(int quals, int cn, std::span<const pt_value> a,
                               std::index_sequence<I...>) {
        if constexpr (std::is_void_v<R>) {
            Fn(quals, cn, pt_arg<P>(a, I)...);
            return {};
        } else {
            return pt_make_result(Fn(quals, cn, pt_arg<P>(a, I)...));
        }
    }
    static pt_result call(int quals, int cn, std::span<const pt_value> a) {
        return call_impl(quals, cn, a, std::index_sequence_for<P...>{});
    }
};

// Called only when a table row is wrong: none is constexpr, so the
// compiler stops at the call and names the function, and each function's
// name says the reason ("call to non-'constexpr' function
// 'command_table_row_handler_parameters_do_not_match_the_signature'"),
// with the failing row in the notes that follow.
const char *command_table_row_is_wrong(const char *why);
const char *command_table_row_signature_has_an_unexpected_character(const char *why);
const char *command_table_row_signature_has_too_many_arguments(const char *why);
const char *command_table_row_signature_has_too_many_qualifiers(const char *why);
const char *command_table_row_v_arguments_need_a_final_span_parameter(const char *why);
const char *command_table_row_v_arguments_must_come_last(const char *why);
const char *command_table_row_handler_parameters_do_not_match_the_signature(const char *why);
const char *command_table_row_handler_has_more_parameters_than_the_signature(const char *why);
const char *command_table_row_handler_result_does_not_match_the_return_type(const char *why);
const char *command_table_row_qualifier_is_not_in_the_signature(const char *why);

// Stops the compilation of a wrong row at the function named for `why`.
constexpr const char *refuse_row(const char *why) {
    const std::string_view w(why);
    if (w == "unexpected character")
        return command_table_row_signature_has_an_unexpected_character(why);
    if (w == "too many arguments") return command_table_row_signature_has_too_many_arguments(why);
    if (w == "too many qualifiers") return command_table_row_signature_has_too_many_qualifiers(why);
    if (w == "%v arguments need a final std::span<const pt_value> parameter")
        return command_table_row_v_arguments_need_a_final_span_parameter(why);
    if (w == "%v arguments must come after every other argument")
        return command_table_row_v_arguments_must_come_last(why);
    if (w == "handler parameters do not match the argument signature")
        return command_table_row_handler_parameters_do_not_match_the_signature(why);
    if (w == "handler has more parameters than the argument signature")
        return command_table_row_handler_has_more_parameters_than_the_signature(why);
    if (w == "handler result does not match the signature's return type")
        return command_table_row_handler_result_does_not_match_the_return_type(why);
    if (w == "no such qualifier in the signature")
        return command_table_row_qualifier_is_not_in_the_signature(why);
    if (!w.empty()) return command_table_row_is_wrong(why);
    return why;
}

} // namespace detail

template <auto Fn> constexpr pt_handler pt_handler_of() {
    using T = detail::handler_traits<Fn>;
    return pt_handler{&T::call, T::params, T::returns};
}

template <auto Fn> consteval const char *pt_checked_signature(const char *sig) {
    using T = detail::handler_traits<Fn>;
    const pt_signature s = pt_parse_signature(sig);
    if (s.error) return detail::refuse_row(s.error);
    if (const char *why = pt_signature_mismatch(s, T::params, T::returns))
        return detail::refuse_row(why);
    return sig;
}

// The qualifier number of `name` in the signature `sig`; a name the
// signature does not list stops the compilation.  Handlers derive their
// qualifier bits from the row's own signature string with these, so a bit is
// never written down twice:
//
//     constexpr const char kReadArgs[] = "%d ... raw long ... = %d";
//     constexpr int Q_RAW = pt_qual_bit(kReadArgs, "raw");
//     ... PT_COMMAND("read", "...", "...", kReadArgs, do_read) ...
consteval int pt_qual_index(std::string_view sig, std::string_view name) {
    const pt_signature s = pt_parse_signature(sig);
    if (s.error) return detail::refuse_row(s.error) ? -1 : -1;
    for (int j = 0; j < s.nr_quals; ++j)
        if (s.names[static_cast<std::size_t>(j)] == name) return j;
    return detail::refuse_row("no such qualifier in the signature") ? -1 : -1;
}
consteval int pt_qual_bit(std::string_view sig, std::string_view name) {
    return 1 << pt_qual_index(sig, name);
}

} // namespace ko::lang

// One table row on one line; the source position is kept for messages.
#define PT_COMMAND(name, help, arghelp, raw_args, handler)                                         \
    PARSE_TREE {                                                                                   \
        PT_TYPE_COMMAND, nullptr, name, help, arghelp,                                             \
            ::ko::lang::pt_checked_signature<&handler>(raw_args), 0, nullptr,                      \
            ::ko::lang::pt_handler_of<&handler>(), __FILE__, __LINE__                              \
    }
#define PT_SUBTREE(name, help, table)                                                              \
    PARSE_TREE {                                                                                   \
        PT_TYPE_SUBTREE, table, name, help, "", "", 0, nullptr, ::pt_handler{}, __FILE__, __LINE__ \
    }
#define PT_END                                                                                     \
    PARSE_TREE {                                                                                   \
        PT_TYPE_END, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, ::pt_handler{},      \
            __FILE__, __LINE__                                                                     \
    }
