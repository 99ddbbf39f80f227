/*
 * Stores the command language's variables and runs the commands that write or compute them. Values
 * sit in one global list and one local list per script level, and the current level index picks
 * which local list is used. The setters go through one find-or-create step, then write the type
 * and the matching value field. A script's locals exist between start_script and finish_script,
 * which must be paired. The eval functions only return values; set_command ties the two halves
 * together by running a command with a variable as the target of its result.
 */
#include "lang/variables.h"

#include "lang/dispatch.h"
#include "lang/expr.h"
#include "session_api/session_api.h"

#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <tomcrypt.h>

namespace {

// Deques keep the addresses of their elements while they grow, so a loop
// may hold a pointer to its variable.
std::deque<Variable> g_globals;
// One list per script level, so growing an inner script's list never touches the outer levels'
// variables.
std::array<std::deque<Variable>, KO_SCRIPT_LEVELS> g_locals;
// Index into g_locals, kept within 0 .. KO_SCRIPT_LEVELS - 1: start_script refuses to go past the
// top and finish_script stops at 0.
int g_current = 0;

// Linear scan with an exact, case-sensitive comparison. Names are unique within a list because
// make_variable searches before it adds, so the first match is the only one.
Variable *find(std::deque<Variable> &list, std::string_view name) {
    for (auto &v : list)
        if (v.name == name) return &v;
    return nullptr;
}

// Prints one variable as the set-func listing shows it.
void show(int cn, const Variable &v) {
    switch (v.type) {
    case vt_int:
        sv_printf(cn, "# %-15s  %d\n", v.name.c_str(), v.IntVar);
        break;
    case vt_double:
        sv_printf(cn, "# %-15s  %g\n", v.name.c_str(), v.DoubleVar);
        break;
    case vt_string:
        sv_printf(cn, "# %-15s  '%s'\n", v.name.c_str(), v.StringVar.c_str());
        break;
    case vt_qualifier:
        sv_printf(cn, "# %-15s  %s\n", v.name.c_str(), v.StringVar.c_str());
        break;
    // Reached only when type holds a value outside var_type.
    default:
        sv_printf(cn, "# %-15s  ! UNKNOWN TYPE\n", v.name.c_str());
        break;
    }
}

using ko::lang::pt_qual_bit;

// A set command's variable: global unless `local` was given.
Variable *make_for_command(bool local, int cn, const char *name) {
    // A null name is looked up as the empty name, since a string_view must not be built from a
    // null pointer. The message below follows the more specific one make_variable has already
    // printed.
    Variable *v = make_variable(cn, name ? name : "", !local);
    if (!v) sv_printf(cn, "! Cannot create new variable\n");
    return v;
}

// Shared by the string and qualifier setters, which store the same field and differ only in the
// type tag. A null value is stored as an empty string.
int set_text(bool local, int cn, const char *name, const char *value, var_type type) {
    Variable *v = make_for_command(local, cn, name);
    if (!v) return -1;
    v->type = type;
    v->StringVar = value ? value : "";
    return 0;
}

// Reduces a 64-bit result modulo 2^32 to a signed 32-bit value, so overflow wraps instead of being
// undefined. For example 2147483647 + 1 = 2147483648 becomes -2147483648.
int wrap(std::int64_t v) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

} // namespace

Variable *get_variable(std::string_view name) {
    // Locals are searched first, so a local hides a global of the same name until its level ends.
    if (Variable *v = find(g_locals[static_cast<std::size_t>(g_current)], name)) return v;
    return find(g_globals, name);
}

Variable *make_variable(int cn, std::string_view name, int make_global) {
    // Checked before the lookup, so an over-long name leaves both lists unchanged.
    if (name.size() > KO_MAX_VAR_NAME) {
        sv_printf(cn, "! Variable name of %zu characters is too long (at most %zu)\n", name.size(),
                  KO_MAX_VAR_NAME);
        return nullptr;
    }
    auto &list = make_global ? g_globals : g_locals[static_cast<std::size_t>(g_current)];
    if (Variable *v = find(list, name)) {
        // Only the string is emptied; type and numbers keep their old values until the caller sets
        // them. A variable can therefore hold a stale IntVar or DoubleVar, and readers must go by
        // type.
        v->StringVar.clear();
        return v;
    }
    try {
        Variable &v = list.emplace_back();
        v.name = name;
        return &v;
    } catch (const std::bad_alloc &) {
        sv_printf(cn, "! Cannot malloc space for Variable\n");
        return nullptr;
    }
}

int start_script(int cn, const char *includefile, std::span<const pt_value> args) {
    // With 32 levels the highest index is 31, so a script started at level 31 is refused. A caller
    // that gets -1 must not call finish_script, which would drop the locals of the level still
    // running.
    if (g_current + 1 >= KO_SCRIPT_LEVELS) {
        sv_printf(cn, "! Script nesting too deep, not allocating new variables\n");
        return -1;
    }
    // Raised before any binding, because make_variable writes to the list of the current level.
    ++g_current;
    auto local = [cn](const std::string &name) { return make_variable(cn, name, 0); };
    if (Variable *v = local("0")) {
        v->type = vt_string;
        v->StringVar = includefile ? includefile : "";
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        const pt_value &a = args[i];
        if (a.type != 'd' && a.type != 'f' && a.type != 's') {
            sv_printf(cn, "! Unexpected argument type in start_script '%c'\n", a.type);
            // A skipped argument still uses up its number: for types d, x, s the locals "1" and
            // "3" are set, "2" is not, and nargs is 3.
            continue;
        }
        Variable *v = local(std::to_string(i + 1));
        if (!v) continue;
        if (a.type == 'd') {
            v->type = vt_int;
            v->IntVar = a.IntValue;
        } else if (a.type == 'f') {
            v->type = vt_double;
            v->DoubleVar = a.DoubleValue;
        } else {
            v->type = vt_string;
            v->StringVar = a.StringValue;
        }
    }
    if (Variable *v = local("nargs")) {
        v->type = vt_int;
        v->IntVar = static_cast<int>(args.size());
    }
    return 0;
}

void finish_script(int) {
    // Cleared before the index drops, otherwise the caller's locals would be lost. Pointers to
    // this level's variables end here. At level 0 the locals are cleared and the level stays 0.
    g_locals[static_cast<std::size_t>(g_current)].clear();
    if (g_current > 0) --g_current;
}

int current_script_level() {
    return g_current;
}

// ---- set-* and input

int set_command(int quals, int cn, const char *name, const char *command) {
    // Without a name or a command this lists the globals and the current level's locals; outer
    // levels are not shown.
    if (!name || !command) {
        sv_printf(cn, "# Globals:\n");
        for (const auto &v : g_globals) show(cn, v);
        sv_printf(cn, "# Current locals:\n");
        for (const auto &v : g_locals[static_cast<std::size_t>(g_current)]) show(cn, v);
        return 0;
    }
    // The command below overwrites the dispatcher's state: copy what we need.
    const bool hide = quals & pt_qual_bit(kSetFuncArgs, "hide");
    const std::string text = command;
    // The name is used up here, before service_line runs, so unlike the command text it needs no
    // copy of its own.
    Variable *v = make_for_command(quals & pt_qual_bit(kSetFuncArgs, "local"), cn, name);
    if (!v) return -1;
    int was_assignment = 0;
    // The variable's address is handed over for the whole run of the command, which may itself
    // create variables; the deques keep it valid while they grow.
    const int r = service_line(cn, text.c_str(), v, 0, nullptr, nullptr, &was_assignment);
    // `hide` hides the command's result, not its failure.
    if (was_assignment) return 0;
    // With hide, a result of 5 is returned as 0 while -3 stays -3; without hide both pass
    // unchanged.
    return hide && r >= 0 ? 0 : r;
}

int set_int_command(int quals, int cn, const char *name, int value) {
    Variable *v = make_for_command(quals & pt_qual_bit(kSetIntArgs, "local"), cn, name);
    if (!v) return -1;
    // Type and value are set together; the other value fields are left as they were.
    v->type = vt_int;
    v->IntVar = value;
    return 0;
}

int set_double_command(int quals, int cn, const char *name, double value) {
    Variable *v = make_for_command(quals & pt_qual_bit(kSetDoubleArgs, "local"), cn, name);
    if (!v) return -1;
    v->type = vt_double;
    v->DoubleVar = value;
    return 0;
}

int set_string_command(int quals, int cn, const char *name, const char *value) {
    return set_text(quals & pt_qual_bit(kSetStringArgs, "local"), cn, name, value, vt_string);
}

int set_qualifier_command(int quals, int cn, const char *name, const char *value) {
    return set_text(quals & pt_qual_bit(kSetQualifierArgs, "local"), cn, name, value, vt_qualifier);
}

int input_command(int quals, int cn, const char *message, const char *name) {
    constexpr int q_int = pt_qual_bit(kInputArgs, "int");
    constexpr int q_double = pt_qual_bit(kInputArgs, "double");
    constexpr int q_string = pt_qual_bit(kInputArgs, "string");
    constexpr int q_qualifier = pt_qual_bit(kInputArgs, "qualifier");
    const int types = quals & (q_int | q_double | q_string | q_qualifier);
    // Exactly one type bit must be set: none and two or more are both refused. This is also what
    // lets the code below compare types with a single bit by equality.
    if (std::popcount(static_cast<unsigned>(types)) != 1) {
        sv_printf(cn, "! Must specify one of int, double, string qualifier\n");
        return -1;
    }
    Variable *v = make_for_command(quals & pt_qual_bit(kInputArgs, "local"), cn, name);
    if (!v) return -1;
    sv_printf(cn, "# %s\n", message ? message : "");
    // Larger than KO_MAX_EVAL_STRING, so a line somewhat over the limit still fits and can be
    // reported with its length.
    std::array<char, 1024> line{};
    if (!sv_getline_top(cn, line.data(), static_cast<int>(line.size()))) return -1;
    std::string_view text(line.data());
    // Cuts at the first newline; without one, find gives npos and the whole text is kept.
    text = text.substr(0, text.find('\n'));
    if (text.size() > KO_MAX_EVAL_STRING) {
        sv_printf(cn, "! Input of %zu characters is too long (at most %zu)\n", text.size(),
                  KO_MAX_EVAL_STRING);
        return -1;
    }
    if (types == q_int) {
        // The text is converted before the variable is touched, so a refused number leaves its
        // type and integer as they were.
        const std::optional<int> i = pe_text_to_int(cn, text);
        if (!i) return -1;
        v->type = vt_int;
        v->IntVar = *i;
    } else if (types == q_double) {
        v->type = vt_double;
        v->DoubleVar = pe_strtod(text);
    } else {
        v->type = types == q_string ? vt_string : vt_qualifier;
        v->StringVar = text;
    }
    return 0;
}

std::optional<std::string> enc_password(int, int cn, const char *raw) {
    // The coded password is as good as the password: keep it out of the logs.
    pt_mark_result_secret();
    const std::string_view in(raw ? raw : "");
    std::array<unsigned char, 64> out{};
    // Holds the capacity on entry and the coded length, without the terminator, on return. Base64
    // turns each started group of 3 bytes into 4 characters: 45 bytes give 60 plus a terminator,
    // which fits in 64, while 46 give 64 plus a terminator and fail.
    unsigned long outlen = out.size();
    if (base64_encode(reinterpret_cast<const unsigned char *>(in.data()), in.size(), out.data(),
                      &outlen) != CRYPT_OK) {
        sv_printf(cn, "! ERROR : Cannot code password\n");
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char *>(out.data()), outlen);
}

// ---- eval

int eval_int(int quals, int cn, int i, int j) {
    constexpr int q_add = pt_qual_bit(kEvalIntArgs, "add");
    constexpr int q_sub = pt_qual_bit(kEvalIntArgs, "sub");
    constexpr int q_mult = pt_qual_bit(kEvalIntArgs, "mult");
    constexpr int q_div = pt_qual_bit(kEvalIntArgs, "div");
    constexpr int q_mod = pt_qual_bit(kEvalIntArgs, "mod");
    constexpr int q_equal = pt_qual_bit(kEvalIntArgs, "equal");
    constexpr int q_not_equal = pt_qual_bit(kEvalIntArgs, "not-equal");
    const auto ops = static_cast<unsigned>(
        quals & (q_add | q_sub | q_mult | q_div | q_mod | q_equal | q_not_equal));
    // Without an operation the first integer is returned as it is, and the second is not needed.
    if (ops == 0) return i;
    if (std::popcount(ops) > 1) {
        sv_printf(cn, "! Can only do one off add/sub/mult/div/equal\n");
        return -1;
    }
    // An operation needs the second operand, which the signature makes optional.
    if (OptionalArgumentCount < 1) {
        sv_printf(cn, "! Need Optional Argument for basic maths\n");
        return -1;
    }
    // Widened to 64 bits, where the sum, difference and product of two 32-bit integers cannot
    // overflow; wrap then brings them back to int.
    const std::int64_t x = i, y = j;
    switch (static_cast<int>(ops)) {
    case q_add:
        return wrap(x + y);
    case q_sub:
        return wrap(x - y);
    case q_mult:
        return wrap(x * y);
    case q_div:
    case q_mod:
        if (j == 0) {
            sv_printf(cn, "! Integer division by zero\n");
            return -1;
        }
        // The one quotient that does not fit: -2147483648 / -1 is 2147483648. The modulo needs no
        // such test, since its 64-bit remainder is 0.
        if (ops == q_div && i == INT_MIN && j == -1) {
            sv_printf(cn, "! Integer division overflow: %d / -1\n", INT_MIN);
            return -1;
        }
        // C++ division truncates towards zero and the remainder takes the sign of the dividend: -7
        // / 2 is -3 and -7 % 2 is -1.
        return static_cast<int>(ops == q_div ? x / y : x % y);
    case q_equal:
        return i == j ? 1 : 0;
    // Only not-equal is left, because exactly one bit is set here.
    default:
        return i != j ? 1 : 0;
    }
}

double eval_double(int quals, int cn, double x, double y) {
    constexpr int q_add = pt_qual_bit(kEvalDoubleArgs, "add");
    constexpr int q_sub = pt_qual_bit(kEvalDoubleArgs, "sub");
    constexpr int q_mult = pt_qual_bit(kEvalDoubleArgs, "mult");
    constexpr int q_div = pt_qual_bit(kEvalDoubleArgs, "div");
    const auto ops = static_cast<unsigned>(quals & (q_add | q_sub | q_mult | q_div));
    if (ops == 0) return x;
    if (std::popcount(ops) > 1) {
        sv_printf(cn, "! Can only do one off add/sub/mult/div\n");
        return -1.0;
    }
    if (OptionalArgumentCount < 1) {
        sv_printf(cn, "! Need Optional Argument for basic maths\n");
        return -1.0;
    }
    switch (static_cast<int>(ops)) {
    case q_add:
        return x + y;
    case q_sub:
        return x - y;
    case q_mult:
        return x * y;
    // Only div is left. Unlike eval_int, a zero divisor is not tested.
    default:
        return x / y;
    }
}

std::optional<std::string> eval_string(int, int cn, const char *s1, const char *s2, const char *s3,
                                       const char *s4, const char *s5, const char *s6,
                                       const char *s7, const char *s8) {
    std::string out;
    for (const char *s : {s1, s2, s3, s4, s5, s6, s7, s8}) {
        if (!s) continue;
        const std::size_t n = std::strlen(s);
        // Tested before appending, so the result is either the complete join or nothing: 600
        // characters followed by 400 make 1000 and are refused. Null arguments are skipped, and no
        // separator is put between the strings.
        if (out.size() + n > KO_MAX_EVAL_STRING) {
            sv_printf(cn, "! The joined string would be longer than %zu characters\n",
                      KO_MAX_EVAL_STRING);
            return std::nullopt;
        }
        out.append(s, n);
    }
    return out;
}

std::string eval_qualifier(int, int, const char *s) {
    return s ? s : "";
}

// clang-format off
PARSE_TREE eval_tree[] = {
    PT_COMMAND("int", "Evaluate an integer, optionally with one operation", "first integer/second integer/add the two/subtract the second/multiply the two/divide the first by the second/the first modulo the second/1 if equal, else 0/1 if not equal, else 0", kEvalIntArgs, eval_int),
    PT_COMMAND("double", "Evaluate a double, optionally with one operation", "first value/second value/add the two/subtract the second/multiply the two/divide the first by the second", kEvalDoubleArgs, eval_double),
    PT_COMMAND("string", "Join up to eight strings", "first string/second string/third string/fourth string/fifth string/sixth string/seventh string/eighth string", "%s + %s %s %s %s %s %s %s = %s", eval_string),
    PT_COMMAND("qualifier", "Evaluate a string as a qualifier value", "qualifier value", "%s = %q", eval_qualifier),
    PT_END,
};
// clang-format on

int set_data_dir_variables(const char *value) {
    if (!value || !*value) return 0;
    std::string dir = value;
    if (dir.size() > KO_MAX_DATA_DIR) {
        std::fprintf(stderr,
                     "DATA_DIR of %zu characters is too long (at most %zu): the variables "
                     "DATA_DIR and data_dir are not set\n",
                     dir.size(), KO_MAX_DATA_DIR);
        return -1;
    }
    // The early return for an empty value makes back() valid. The length was checked before this
    // step, so the stored value can be one character longer than KO_MAX_DATA_DIR.
    if (dir.back() != '/' && dir.back() != '\\') dir += '/';
    // No qualifier bits means a global variable. If this one fails, data_dir is not attempted.
    if (set_string_command(0, 0, "DATA_DIR", dir.c_str()) < 0) return -1;
    return set_string_command(0, 0, "data_dir", dir.c_str());
}

void clear_all_variables() {
    // Every pointer obtained from get_variable or make_variable is invalid after this.
    g_globals.clear();
    for (auto &level : g_locals) level.clear();
    g_current = 0;
}
