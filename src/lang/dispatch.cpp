#include "lang/dispatch.h"

#include "common/typed_line.h"
#include "lang/expr.h"
#include "lang/macros.h"
#include "lang/scanner.h"
#include "lang/scripts.h"
#include "lang/secrets.h"
#include "lang/service.h"
#include "lang/variables.h"
#include "session_api/session_api.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <strings.h>
#include <vector>

namespace {

PARSE_TREE g_empty_root[] = {PT_END};
lang_application g_app;
bool g_secret_result = false; // set by the running handler
int g_nesting = 0;            // command lines now running, the outermost included
bool g_last_line_failed = false; // the line that ended last gave -1, not as a bare value
bool g_place_named = false;      // a failure's place in a script told since a line started

// Counts one running command line for as long as it runs.
struct NestingLevel {
    NestingLevel() { ++g_nesting; }
    ~NestingLevel() { --g_nesting; }
    NestingLevel(const NestingLevel &) = delete;
    NestingLevel &operator=(const NestingLevel &) = delete;
};

// Text of any length to the session: sv_printf formats into a buffer of its
// own size, so long lines go out whole through sv_writeln.
void put(int cn, const std::string &text) {
    if (text.size() < 1000)
        sv_printf(cn, "%s", text.c_str());
    else
        sv_writeln(cn, text.data(), text.size());
}

int fail(int cn, const char *message, bool caret = true) {
    if (caret) locate(cn);
    sv_printf(cn, "%s", message);
    sv_printf(cn, "* -1\n");
    return -1;
}

PARSE_TREE *find_row(PARSE_TREE *table, const std::string &word) {
    for (PARSE_TREE *row = table; row->type != PT_TYPE_END; ++row)
        if (row->name && strcasecmp(row->name, word.c_str()) == 0) return row;
    return nullptr;
}

const char *type_word(char t) {
    switch (t) {
    case 'd':
        return "<int>    ";
    case 'f':
    case 'g':
        return "<real>   ";
    case 's':
        return "<string> ";
    default:
        return "<?>      ";
    }
}

std::string binary32(int v) {
    std::string s(32, '0');
    const auto u = static_cast<unsigned>(v);
    for (int b = 0; b < 32; ++b)
        if (u & (1u << (31 - b))) s[static_cast<std::size_t>(b)] = '1';
    return s;
}

// The int result in the session's radix, after `prefix`.  A radix other
// than 2, 10 or 16 (a session that has gone away) prints in decimal.
// (Without printf, which is slow in this process: every result goes
// through here.)
std::string int_in_radix(const char *prefix, int value, int radix) {
    std::string s = prefix;
    if (radix == 2) return s + '#' + binary32(value);
    char digits[16];
    std::to_chars_result r;
    if (radix == 16) {
        s += '$';
        r = std::to_chars(digits, digits + sizeof digits, static_cast<unsigned>(value), 16);
    } else {
        r = std::to_chars(digits, digits + sizeof digits, value);
    }
    return s.append(digits, r.ptr);
}

std::string double_text(const char *prefix, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s%g", prefix, v);
    return buf;
}

// Prints, logs or stores a result of type t ('d', 'f', 'g', 's', 'q' or 0)
// and gives service_line's return value.
int finish(int cn, Variable *var, int show_return, FILE *log_file, FILE *vlog_file, char t,
           const pt_result &r) {
    const bool is_string = t == 's' || t == 'q';
    const bool is_double = t == 'f' || t == 'g';
    const char *str = r.StringValue ? r.StringValue->c_str() : nullptr;
    const bool secret = g_secret_result;
    g_secret_result = false;
    if (t == 0) return r.IntValue < 0 ? r.IntValue : 0;
    if (var) {
        if (t == 'd') {
            var->type = vt_int;
            var->IntVar = r.IntValue;
        } else if (is_double) {
            var->type = vt_double;
            var->DoubleVar = r.DoubleValue;
        } else {
            var->type = t == 's' ? vt_string : vt_qualifier;
            var->StringVar = str ? str : "(null)";
        }
    } else {
        const int radix = t == 'd' ? sv_get_radix(cn) : 10;
        if (show_return) {
            if (t == 'd')
                put(cn, int_in_radix("* ", r.IntValue, radix) + "\n");
            else if (is_double)
                put(cn, double_text("* ", r.DoubleValue) + "\n");
            else if (str && secret) {
                // Straight to the session: sv_printf would copy it to the verbose log.
                const std::string line = std::string("* \"") + str + "\"\n";
                sv_writeln(cn, line.data(), line.size());
            } else if (str)
                put(cn, std::string("* \"") + str + "\"\n");
            else
                sv_printf(cn, "* (null)\n");
        }
        if (log_file) {
            if (t == 'd')
                std::fputs(int_in_radix("=> ", r.IntValue, radix).c_str(), log_file);
            else if (is_double)
                std::fputs(double_text("=> ", r.DoubleValue).c_str(), log_file);
            else if (str)
                std::fprintf(log_file, "=> \"%s\"", secret ? "****" : str);
            else
                std::fputs("* (null)", log_file);
        }
        if (vlog_file) {
            char head[32];
            std::snprintf(head, sizeof head, "%d:Ret => ", cn);
            if (t == 'd')
                std::fprintf(vlog_file, "%s\n", int_in_radix(head, r.IntValue, radix).c_str());
            else if (is_double)
                std::fprintf(vlog_file, "%s\n", double_text(head, r.DoubleValue).c_str());
            else if (str)
                std::fprintf(vlog_file, "%d:Ret => \"%s\"\n", cn, secret ? "****" : str);
            else
                std::fprintf(vlog_file, "%d:Ret * (null)\n", cn);
        }
    }
    if (t == 'd') return r.IntValue;
    if (is_string && !str) return -1;
    return 0;
}

// A row whose signature does not compile (reported on the standard error).
void wrong_row(int cn, const PARSE_TREE *cmd) {
    sv_printf(cn, "! Command %s cannot run: its table row is wrong\n", cmd->name);
}

void list_choices(int cn, PARSE_TREE *table) {
    std::string names = "#  ";
    for (PARSE_TREE *row = table; row->type != PT_TYPE_END; ++row) {
        names += row->name;
        names += ' ';
    }
    put(cn, names + "\n");
}

} // namespace

void pt_mark_result_secret() {
    g_secret_result = true;
}

void lang_install_application(const lang_application &app) {
    g_app = app;
    // A line a library runs as if typed walks this program's root table.
    ko::install_typed_line_runner([](int cn, const std::string &line) {
        std::string text = line;
        return user_service(cn, text.data(), 0, nullptr, nullptr);
    });
}

const lang_application &lang_installed_application() {
    return g_app;
}

PARSE_TREE *root_parse_tree() {
    return g_app.root ? g_app.root : g_empty_root;
}

void locate(int cn) {
    // In an include file the line is not on the screen (unless echoed):
    // show it, so the caret points into something.
    if (sv_get_include_lvl(cn) > 0) put(cn, "# " + mask_secrets(scanner_line()) + "\n");
    put(cn,
        "# " + std::string(static_cast<std::size_t>(std::max(ScannerInputPosn, 0)), ' ') + "^\n");
}

void user_prompt(int cn) {
    sv_printf(cn, "> ");
}

void help(int cn, PARSE_TREE *cmd) {
    const _pt_args *compiled = _xx_parse_args(cmd);
    if (!compiled) {
        wrong_row(cn, cmd);
        return;
    }
    const _pt_args &a = *compiled;
    put(cn, std::string("# The ") + cmd->name + " command function is :\n# " +
                (cmd->help ? cmd->help : "") + "\n");
    const std::vector<std::string_view> pieces =
        ko::lang::pt_help_pieces(cmd->arghelp ? cmd->arghelp : "");
    std::size_t piece = 0;
    auto next_piece = [&pieces, &piece]() {
        return piece < pieces.size() ? std::string(pieces[piece++]) : std::string();
    };
    if (a.nr_args > 0) {
        sv_printf(cn, "# And expects arguments of the following types:\n");
        for (int k = 0; k < a.nr_args; ++k) {
            if (k == a.opt_start) sv_printf(cn, "# Optional arguments\n");
            put(cn, std::string("# ") + type_word(a.type[static_cast<std::size_t>(k)]) + " " +
                        next_piece() + "\n");
        }
    } else {
        sv_printf(cn, "# There are no arguments to this command.\n");
    }
    if (a.nr_quals > 0) {
        sv_printf(cn,
                  "# Zero or more of the following qualifiers may appear after the arguments:\n");
        for (int j = 0; j < a.nr_quals; ++j) {
            char name[64];
            std::snprintf(name, sizeof name, "# %-10s ",
                          a.name[static_cast<std::size_t>(j)].c_str());
            const char q = a.qtype[static_cast<std::size_t>(j)];
            put(cn, std::string(name) +
                        (q ? std::string(type_word(q)) + " " : std::string(10, ' ')) +
                        next_piece() + "\n");
        }
    } else {
        sv_printf(cn, "# No qualifiers can be added at the end of this command.\n");
    }
    if (a.return_type) sv_printf(cn, "# This command returns %s.\n", type_word(a.return_type));
}

namespace {

// Where a line's result goes (see service_line).
struct LineContext {
    int cn;
    Variable *var;
    int show_return;
    FILE *log_file;
    FILE *vlog_file;
    int *was_assignment;
};

// A bare value at the start of a line: it is the line's result.
int bare_value(const LineContext &lc, int t) {
    if (lc.was_assignment) *lc.was_assignment = 1;
    pt_result r;
    char rt;
    if (t == PE_TOK_INT) {
        rt = 'd';
        r.IntValue = ScannedInt;
    } else if (t == PE_TOK_DOUBLE) {
        rt = 'g';
        r.DoubleValue = ScannedDouble;
    } else {
        rt = 's';
        r.StringValue = ScannedString;
    }
    return finish(lc.cn, lc.var, lc.show_return, lc.log_file, lc.vlog_file, rt, r);
}

// A line that is a value is one expression: a word after it is refused,
// named, and not evaluated (an expression has no blanks, so `1 + 2` is the
// value 1 and two words, not 3).  False after the error lines.
bool rest_is_empty(int cn) {
    const std::string_view rest = start_expr();
    if (rest.empty()) return true;
    std::size_t end = 0;
    while (end < rest.size() && !ko::lang::pt_is_blank(rest[end])) ++end;
    const std::string word(rest.substr(0, std::min<std::size_t>(end, 64)));
    ScannerInputPosn = static_cast<int>(scanner_offset() + end); // the caret under its end
    fail(cn, ("! Unexpected '" + word +
              "' after the value: an expression is one word, without blanks (1+2, not 1 + 2)\n")
                 .c_str());
    return false;
}

// Walks the tables to a command row (`cmd`); the line's result instead when
// it ends before reaching one (help, an error, a bare value, no command).
std::optional<int> walk_to_command(const LineContext &lc, PARSE_TREE *&cmd) {
    const int cn = lc.cn;
    PARSE_TREE *table = root_parse_tree();
    cmd = nullptr;
    for (bool at_root = true; !cmd; at_root = false) {
        // A value line with words after its value is refused before the
        // value's assignments take effect.
        if (at_root) pe_hold_assignments();
        const int t = scan_next_token();
        if (at_root) {
            const bool refused =
                (t == PE_TOK_INT || t == PE_TOK_DOUBLE || t == PE_TOK_STRING) && !rest_is_empty(cn);
            const bool stored = pe_release_assignments(!refused);
            if (refused) return -1;
            if (!stored) {
                sv_printf(cn, "* -1\n");
                return -1;
            }
        }
        switch (t) {
        case PE_TOK_ID: {
            PARSE_TREE *row = find_row(table, ScannedId);
            if (!row) {
                locate(cn);
                sv_printf(cn, "! Unexpected identifier, or non-existent command\n");
                sv_printf(cn, "# Choices at this point are:\n");
                list_choices(cn, table);
                sv_printf(cn, "# Type partial command followed by '?' for more help\n");
                sv_printf(cn, "* -1\n");
                return -1;
            }
            if (row->type == PT_TYPE_SUBTREE)
                table = row->subtree;
            else
                cmd = row;
            break;
        }
        case PE_TOK_HELP:
            sv_printf(cn, "# Choices at this point are:\n");
            for (PARSE_TREE *row = table; row->type != PT_TYPE_END; ++row) {
                char head[64];
                std::snprintf(head, sizeof head, "#%16s ", row->name);
                put(cn, std::string(head) + (row->help ? row->help : "") + "\n");
            }
            sv_printf(cn, "# Type partial command and '?' for more help\n");
            sv_printf(cn, "* -1\n");
            return -1;
        case PE_TOK_INT:
        case PE_TOK_DOUBLE:
        case PE_TOK_STRING:
            if (!at_root) return fail(cn, "! Expected a command name here\n");
            return bare_value(lc, t);
        case PE_TOK_EOL:
            if (at_root) return 0;
            return fail(cn, "! Line of input finished unexpectedly\n");
        default:
            return fail(cn, "! Unexpected character in input\n");
        }
    }
    return std::nullopt;
}

// What a value of a signature's type letter is, and what the token just
// scanned was, for the refusals of a value of the wrong type.
const char *what_type_takes(char type, bool qualifier) {
    switch (type) {
    case 'd':
        return "an integer";
    case 'f':
    case 'g':
        return qualifier ? "a number with a decimal point (such as 2.0)" : "a number";
    case 's':
        return "a quoted string";
    default:
        return "a value";
    }
}
std::string token_found(int t) {
    switch (t) {
    case PE_TOK_INT:
        return "the integer " + std::to_string(ScannedInt);
    case PE_TOK_DOUBLE: {
        char b[64];
        std::snprintf(b, sizeof b, "the number %g", ScannedDouble);
        return b;
    }
    case PE_TOK_STRING:
        return "the string '" + ScannedString + "'";
    case PE_TOK_ID:
        return "the word " + ScannedId;
    case PE_TOK_EOL:
        return "the end of the line";
    default:
        return "something else";
    }
}

// The arguments, matched against the signature: the fixed ones in their
// places, the variable ones after them.  False after the error lines.
bool scan_arguments(int cn, PARSE_TREE *cmd, const _pt_args &a, std::vector<pt_value> &args) {
    std::size_t nfixed = 0;
    while (nfixed < a.type.size() && a.type[nfixed] != 'v') ++nfixed;
    args.resize(nfixed);
    TotalArgumentCount = 0;
    OptionalArgumentCount = -a.opt_start;
    for (int k = 0; k < a.nr_args; ++k) {
        const int t = scan_next_token();
        const char want = a.type[static_cast<std::size_t>(k)];
        if (t == PE_TOK_HELP) {
            help(cn, cmd);
            sv_printf(cn, "* -1\n");
            return false;
        }
        if (t == PE_TOK_ID || t == PE_TOK_EOL) {
            if (k >= a.opt_start) {
                unscan_token(t);
                break;
            }
            fail(cn, t == PE_TOK_ID ? "! Found an identifier when we were expecting arguments\n"
                                    : "! Unexpected end of line in input\n");
            return false;
        }
        if (t != PE_TOK_INT && t != PE_TOK_DOUBLE && t != PE_TOK_STRING) {
            fail(cn, "! Unknown character found in the arguments\n");
            return false;
        }
        const bool suits = want == 'v' || (want == 'd' && t == PE_TOK_INT) ||
                           ((want == 'f' || want == 'g') && t != PE_TOK_STRING) ||
                           (want == 's' && t == PE_TOK_STRING);
        if (!suits) {
            locate(cn);
            sv_printf(cn, "! Argument %d should be of type '%%%c': %s, not %s\n", k + 1, want,
                      what_type_takes(want, false), token_found(t).c_str());
            sv_printf(cn, "* -1\n");
            return false;
        }
        pt_value v;
        if (t == PE_TOK_INT) {
            v.type = 'd';
            v.IntValue = ScannedInt;
            v.DoubleValue = ScannedInt;
        } else if (t == PE_TOK_DOUBLE) {
            v.type = 'f';
            v.DoubleValue = ScannedDouble;
        } else {
            v.type = 's';
            v.StringValue = ScannedString;
        }
        ArgumentType[TotalArgumentCount] = v.type;
        ++TotalArgumentCount;
        ++OptionalArgumentCount;
        if (want == 'v')
            args.push_back(std::move(v));
        else
            args[static_cast<std::size_t>(k)] = std::move(v);
    }
    return true;
}

// Qualifiers, to the end of the line: their bits in `mask`, their values in
// the qualifier slots.  False after the error lines.
bool scan_qualifiers(int cn, PARSE_TREE *cmd, const _pt_args &a, unsigned &mask) {
    mask = 0;
    for (;;) {
        const int t = scan_next_token();
        if (t == PE_TOK_EOL) return true;
        if (t == PE_TOK_HELP) {
            // Ends with a result line, as the help after an argument does.
            help(cn, cmd);
            sv_printf(cn, "* -1\n");
            return false;
        }
        if (t != PE_TOK_ID) {
            fail(cn, "! Unexpected character when reading qualifiers\n");
            return false;
        }
        int j = 0;
        while (j < a.nr_quals &&
               strcasecmp(a.name[static_cast<std::size_t>(j)].c_str(), ScannedId.c_str()) != 0)
            ++j;
        if (j == a.nr_quals) {
            locate(cn);
            put(cn, "! Qualifier " + ScannedId + " not found.\n");
            sv_printf(cn, "* -1\n");
            return false;
        }
        mask |= 1u << j;
        const char q = a.qtype[static_cast<std::size_t>(j)];
        if (!q) continue;
        const int v = scan_next_token();
        _qualtype &slot = Qualifier[j];
        if (q == 'd' && v == PE_TOK_INT) {
            slot.IntArg = ScannedInt;
        } else if ((q == 'f' || q == 'g') && v == PE_TOK_DOUBLE) {
            slot.DoubleArg = ScannedDouble;
        } else if (q == 's' && v == PE_TOK_STRING) {
            if (ScannedString.size() > PT_MAX_QUALIFIER_STRING) {
                locate(cn);
                sv_printf(cn, "! Qualifier %s value of %zu characters is too long (at most %zu)\n",
                          a.name[static_cast<std::size_t>(j)].c_str(), ScannedString.size(),
                          PT_MAX_QUALIFIER_STRING);
                sv_printf(cn, "* -1\n");
                return false;
            }
            std::memcpy(slot.StringArg, ScannedString.c_str(), ScannedString.size() + 1);
        } else {
            locate(cn);
            sv_printf(cn,
                      "! This qualifier takes an argument of type '%%%c': %s takes %s, not %s\n", q,
                      a.name[static_cast<std::size_t>(j)].c_str(), what_type_takes(q, true),
                      token_found(v).c_str());
            sv_printf(cn, "* -1\n");
            return false;
        }
    }
}

} // namespace

namespace {

int run_line(int cn, const char *line, Variable *var, int show_return, FILE *log_file,
             FILE *vlog_file, int *was_assignment) {
    // A command text may run a further line (set-func, if, include), and a
    // variable or macro may hand that line its own text again: refuse to
    // nest without end rather than run out of stack.
    const NestingLevel level;
    if (was_assignment) *was_assignment = 0;
    if (g_nesting > KO_MAX_NESTED_LINES) {
        sv_printf(cn, "! Command lines nested too deeply (more than %d levels)\n",
                  KO_MAX_NESTED_LINES);
        sv_printf(cn, "* -1\n");
        return -1;
    }
    std::string refused;
    const std::optional<std::string> text = pre_process(line ? line : "", &refused);
    pe_cn = cn;
    g_secret_result = false;
    if (!text) {
        sv_printf(cn, "%s", refused.c_str());
        sv_printf(cn, "* -1\n");
        return -1;
    }
    start_scanner(*text);

    // Walk the tables to a command row.
    const LineContext lc{cn, var, show_return, log_file, vlog_file, was_assignment};
    PARSE_TREE *cmd = nullptr;
    if (const std::optional<int> ended = walk_to_command(lc, cmd)) return *ended;

    // Arguments, matched against the signature, and qualifiers.
    const _pt_args *compiled = _xx_parse_args(cmd);
    if (!compiled) {
        wrong_row(cn, cmd);
        sv_printf(cn, "* -1\n");
        return -1;
    }
    const _pt_args &a = *compiled;
    std::vector<pt_value> args;
    unsigned mask = 0;
    if (!scan_arguments(cn, cmd, a, args) || !scan_qualifiers(cn, cmd, a, mask)) return -1;

    // The handler.
    pt_result r;
    g_secret_result = false;
    try {
        r = cmd->fn.call(static_cast<int>(mask), cn, args);
    } catch (const std::exception &e) {
        sv_printf(cn, "! %s: %s\n", cmd->name, e.what());
        sv_printf(cn, "* -1\n");
        return -1;
    }
    return finish(cn, var, show_return, log_file, vlog_file, a.return_type, r);
}

} // namespace

int service_line(int cn, const char *line, Variable *var, int show_return, FILE *log_file,
                 FILE *vlog_file, int *was_assignment) {
    // What an earlier line left is not this one's (an include that ends
    // before any of its lines fails names no place).
    g_place_named = false;
    g_last_line_failed = false;
    int bare = 0;
    const int r = run_line(cn, line, var, show_return, log_file, vlog_file, &bare);
    if (was_assignment) *was_assignment = bare;
    g_last_line_failed = r == -1 && !bare;
    if (g_last_line_failed && !g_place_named && sv_get_include_lvl(cn) > 0 &&
        name_failed_line_of_going_script(cn))
        g_place_named = true;
    return r;
}

bool lang_failure_place_unnamed() {
    return g_last_line_failed && !g_place_named;
}

void lang_failure_place_named() {
    g_place_named = true;
}

int user_service(int cn, char *line, int show_return, FILE *log_file, FILE *vlog_file) {
    return service_line(cn, line, nullptr, show_return, log_file, vlog_file, nullptr);
}

int user_service_script(int cn, char *line, int show_return, FILE *log_file, FILE *vlog_file,
                        int *was_assignment) {
    return service_line(cn, line, nullptr, show_return, log_file, vlog_file, was_assignment);
}
