/*
 * Evaluates one word of a command line while parsing it: yyparse() pulls tokens from yylex() and
 * computes every operator, cast, call and assignment at once through the pe_ functions, with no
 * tree built. A refusal prints to session pe_cn and yields an error value, which the operators
 * hand on without a further message. The outcome goes into pe_return_token and the matching
 * Scanned global, so pe_cn must be set before a parse and the result read before the next one.
 * Assignments reach the variables directly or, between pe_hold_assignments() and
 * pe_release_assignments(), wait in a list that reads look through first.
 */
#include "lang/expr.h"

#include "lang/format_check.h"
#include "lang/scanner.h"
#include "lang/variables.h"
#include "session_api/session_api.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <locale.h>
#include <optional>
#include <string>
#include <sys/time.h>
#include <utility>
#include <vector>

// The session that gets the messages of a parse. The functions here read it but never set it; only
// pe_text_to_int() takes its session as an argument.
int pe_cn = 0;
// Tells which of the Scanned globals below holds the result. The others keep whatever an earlier
// word left in them, so test this token before reading one.
int pe_return_token = PE_TOK_EOL;
int ScannedInt = 0;
double ScannedDouble = 0.0;
std::string ScannedId;
std::string ScannedString;

namespace {

// Created on first use and kept for the life of the process. With it, numbers are read with '.' as
// the decimal point whatever locale the program has set.
locale_t c_locale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

bool is_err(const PE_Value &a) {
    return a.type == PET_Error;
}
bool is_num(const PE_Value &a) {
    return a.type == PET_Int || a.type == PET_Double;
}
// A word and a string both keep their text in StringValue, but most operators accept only the
// string.
bool is_text(const PE_Value &a) {
    return a.type == PET_Id || a.type == PET_String;
}
// Call it only after is_num(): any type other than int is read through DoubleValue.
double as_double(const PE_Value &a) {
    return a.type == PET_Int ? static_cast<double>(a.IntValue) : a.DoubleValue;
}
// Keeps the low 32 bits, going through unsigned types so that no step overflows a signed one:
// 2147483647 + 1 arrives as 2147483648 and comes out as -2147483648.
int wrap(std::int64_t v) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v)));
}

// What a value is, in words, for the refusals that name types by their codes.
std::string type_in_words(const PE_Value &a) {
    switch (a.type) {
    case PET_Int:
        return "an integer";
    case PET_Double:
        return "a real number";
    case PET_Id:
        return "the word " + a.StringValue;
    case PET_String:
        return "a string";
    default:
        return "an error";
    }
}

// A letter, then letters, digits, '_' or '.'. The casts to unsigned char are needed because the
// ctype functions are undefined for negative char values.
bool is_variable_name(const std::string &s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
    });
}

// Follows a refusal that names the operands' types by their codes: the
// same types in words and, for a word (a name at the start of a word is a
// word, not a variable), how to write what was meant.
void explain_types(std::initializer_list<const PE_Value *> operands) {
    std::string line = "! Type";
    const PE_Value *word = nullptr;
    // The type named last; -1 means that none has been named yet, which also selects the "is"
    // wording for the first operand.
    int last = -1;
    for (const PE_Value *v : operands) {
        if (v->type == last) continue; // "type 4 and 4": said once
        line += last < 0 ? " " : ", type ";
        line += std::to_string(v->type) + (last < 0 ? " is " : " ") + type_in_words(*v);
        last = v->type;
        // The hint below is given for the first word only, even when both operands are words.
        if (v->type == PET_Id && !word) word = v;
    }
    sv_printf(pe_cn, "%s\n", line.c_str());
    // A word that could not be a variable name, such as one starting with a digit, gets no advice
    // to put a % before it.
    if (!word || !is_variable_name(word->StringValue)) return;
    const char *name = word->StringValue.c_str();
    if (get_variable(word->StringValue))
        sv_printf(pe_cn,
                  "! A name at the start of a word is a word, not a variable: write %%%s to read "
                  "the variable %s\n",
                  name, name);
    else
        sv_printf(pe_cn,
                  "! A name at the start of a word is a word, not a value: write %%%s for a "
                  "variable, or quote it ('%s') for text\n",
                  name, name);
}

// Truncates toward zero; a value outside the int range (or NaN) is refused.
std::optional<int> truncate_to_int(double d) {
    // The limits are one beyond the int range and excluded, since the fraction is dropped:
    // 2147483647.9 passes and gives 2147483647, while 2147483648.0 is refused. NaN fails both
    // comparisons, so the negated test catches it too. The cast below would be undefined for any
    // value refused here.
    if (!(d > -2147483649.0 && d < 2147483648.0)) {
        sv_printf(pe_cn, "! Cannot convert %g to int: out of range\n", d);
        return std::nullopt;
    }
    return static_cast<int>(d);
}

// The order must match the names table in arith(), which is indexed by these values.
enum class Arith { add, sub, mult, div };

// Two ints give an int, and a double on either side makes the result a double: 7 / 2 is 3 but 7 /
// 2.0 is 3.5. Of the text types only two strings can be combined, and only by add, which joins
// them.
PE_Value arith(PE_Value a, PE_Value b, Arith op) {
    if (is_err(a) || is_err(b)) return PE_Value::error();
    if (a.type == PET_Int && b.type == PET_Int) {
        // In 64 bits no sum, difference or product of two ints can overflow; the largest magnitude
        // is 2^62, from INT_MIN * INT_MIN. wrap() then cuts the result to 32 bits.
        const std::int64_t x = a.IntValue, y = b.IntValue;
        switch (op) {
        case Arith::add:
            return PE_Value::of_int(wrap(x + y));
        case Arith::sub:
            return PE_Value::of_int(wrap(x - y));
        case Arith::mult:
            return PE_Value::of_int(wrap(x * y));
        case Arith::div:
            if (y == 0) {
                sv_printf(pe_cn, "! Integer division by zero\n");
                return PE_Value::error();
            }
            // The quotient would be 2147483648, which does not fit an int. Unlike the other three
            // operations, division refuses this case and does not wrap.
            if (x == INT_MIN && y == -1) {
                sv_printf(pe_cn, "! Integer division overflow: %d / -1\n", INT_MIN);
                return PE_Value::error();
            }
            return PE_Value::of_int(static_cast<int>(x / y));
        }
    }
    if (is_num(a) && is_num(b)) {
        const double x = as_double(a), y = as_double(b);
        switch (op) {
        case Arith::add:
            return PE_Value::of_double(x + y);
        case Arith::sub:
            return PE_Value::of_double(x - y);
        case Arith::mult:
            return PE_Value::of_double(x * y);
        case Arith::div:
            // Division by zero is not refused for doubles: it gives an infinity, or NaN for 0.0 /
            // 0.0.
            return PE_Value::of_double(x / y);
        }
    }
    if (op == Arith::add && a.type == PET_String && b.type == PET_String) {
        a.StringValue += b.StringValue;
        return a;
    }
    static const char *const names[] = {"add", "sub", "mult", "div"};
    sv_printf(pe_cn, "! Cannot %s type %d and %d\n", names[static_cast<int>(op)], a.type, b.type);
    explain_types({&a, &b});
    return PE_Value::error();
}

enum class Cmp { less, more, less_equal, more_equal };

// Orders numbers only; strings can be tested with pe_equal() but not ordered. The result is the
// int 1 or 0. An int compared with a double is converted first, and NaN makes all four comparisons
// 0.
PE_Value compare(const PE_Value &a, const PE_Value &b, Cmp op) {
    if (is_err(a) || is_err(b)) return PE_Value::error();
    if (!is_num(a) || !is_num(b)) {
        sv_printf(pe_cn, "! Cannot compare type %d and %d\n", a.type, b.type);
        explain_types({&a, &b});
        return PE_Value::error();
    }
    bool r;
    if (a.type == PET_Int && b.type == PET_Int) {
        const int x = a.IntValue, y = b.IntValue;
        r = op == Cmp::less         ? x < y
            : op == Cmp::more       ? x > y
            : op == Cmp::less_equal ? x <= y
                                    : x >= y;
    } else {
        const double x = as_double(a), y = as_double(b);
        r = op == Cmp::less         ? x < y
            : op == Cmp::more       ? x > y
            : op == Cmp::less_equal ? x <= y
                                    : x >= y;
    }
    return PE_Value::of_int(r ? 1 : 0);
}

std::optional<std::string> format_one(const std::string &fmt, double value) {
    return pe_format_one(fmt, value, PE_MAX_FORMATTED);
}

// Built-in functions.
struct PE_Function {
    // A null name ends the table.
    const char *name;
    // The only form that can fail: it prints its own message and returns nullopt. A row may leave
    // forms null but needs at least one, because pe_eval_function() calls the last candidate
    // without testing it.
    std::optional<int> (*i_of_i)(int);
    int (*i_of_d)(double);
    double (*d_of_i)(int);
    double (*d_of_d)(double);
};

constexpr double kLn2 = 0.6931471805599453;

// Rounds to the nearest whole number: 5 has log2 2.32 and gives 2, while 6 has 2.58 and gives 3.
// Zero and negative arguments are refused, since the cast of an infinity or NaN to int would be
// undefined.
std::optional<int> log2_int(int i) {
    if (i <= 0) {
        sv_printf(pe_cn, "! Function 'log2' is not defined for %d\n", i);
        return std::nullopt;
    }
    return static_cast<int>(std::floor(std::log(static_cast<double>(i)) / kLn2 + 0.5));
}
// Seconds since the epoch, with microseconds as the fraction. The argument is ignored, but the
// syntax demands one, as in time(0).
double time_now(double) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

// log2 is the one row with two forms: an int argument gives the rounded int, a double argument
// keeps its fraction. The row of nulls must stay last, as the search stops there.
const PE_Function func_tab[] = {
    {"sin", nullptr, nullptr, nullptr, [](double x) { return std::sin(x); }},
    {"cos", nullptr, nullptr, nullptr, [](double x) { return std::cos(x); }},
    {"log", nullptr, nullptr, nullptr, [](double x) { return std::log(x); }},
    {"log10", nullptr, nullptr, nullptr, [](double x) { return std::log10(x); }},
    {"log2", log2_int, nullptr, nullptr, [](double x) { return std::log(x) / kLn2; }},
    {"exp", nullptr, nullptr, nullptr, [](double x) { return std::exp(x); }},
    {"tan", nullptr, nullptr, nullptr, [](double x) { return std::tan(x); }},
    {"time", nullptr, nullptr, nullptr, time_now},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Prints nothing for an empty value: whoever returned nullopt has already told the session why.
PE_Value from_int(std::optional<int> v) {
    return v ? PE_Value::of_int(*v) : PE_Value::error();
}

} // namespace

// The view is copied because strtod_l() needs a terminating null. Reading stops at the first
// character that does not fit, so "1.5abc" gives 1.5 and text without a number gives 0.
double pe_strtod(std::string_view text) {
    const std::string s(text);
    return strtod_l(s.c_str(), nullptr, c_locale());
}

// Base 0 lets the prefix choose: "0x10" is 16, "010" is octal 8 and "10" is ten. Trailing text is
// ignored and text without digits gives 0; only a value out of range returns nullopt.
std::optional<int> pe_strtoi(std::string_view text) {
    const std::string s(text);
    // strtol_l() sets errno on overflow but does not clear it on success, so an old ERANGE would
    // otherwise be taken for a failure of this text.
    errno = 0;
    const long v = strtol_l(s.c_str(), nullptr, 0, c_locale());
    if (errno == ERANGE) return std::nullopt;
    if (v >= INT32_MIN && v <= INT32_MAX) return static_cast<int>(v);
    // Hexadecimal and octal text, as constants, may give any 32-bit pattern.
    const std::size_t first = s.find_first_not_of(" \t\n\v\f\r+");
    // After blanks and plus signs, a leading 0 marks hexadecimal or octal: "0xFFFFFFFF" gives -1,
    // while the same number in decimal, "4294967295", is refused. A minus sign is not skipped, so
    // negative text never takes this path.
    const bool based = first != std::string::npos && s[first] == '0';
    if (based && v > 0 && v <= 0xFFFFFFFFL) return wrap(v);
    return std::nullopt;
}

std::optional<int> pe_text_to_int(int cn, std::string_view text) {
    std::optional<int> v = pe_strtoi(text);
    // At most 64 characters of the text are quoted in the message.
    if (!v)
        sv_printf(cn, "! Cannot convert '%.*s' to int: out of range\n",
                  static_cast<int>(std::min<std::size_t>(text.size(), 64)), text.data());
    return v;
}

PE_Value pe_add(PE_Value a, PE_Value b) {
    return arith(std::move(a), std::move(b), Arith::add);
}
PE_Value pe_sub(PE_Value a, PE_Value b) {
    return arith(std::move(a), std::move(b), Arith::sub);
}
PE_Value pe_mult(PE_Value a, PE_Value b) {
    return arith(std::move(a), std::move(b), Arith::mult);
}
PE_Value pe_div(PE_Value a, PE_Value b) {
    return arith(std::move(a), std::move(b), Arith::div);
}

// Negating in 64 bits keeps INT_MIN defined; it wraps back to -2147483648.
PE_Value pe_neg(PE_Value a) {
    if (is_err(a)) return a;
    if (a.type == PET_Int) return PE_Value::of_int(wrap(-static_cast<std::int64_t>(a.IntValue)));
    if (a.type == PET_Double) return PE_Value::of_double(-a.DoubleValue);
    sv_printf(pe_cn, "! Cannot negate type %d\n", a.type);
    explain_types({&a});
    return PE_Value::error();
}

PE_Value pe_bit_neg(PE_Value a) {
    if (is_err(a)) return a;
    if (a.type == PET_Int) return PE_Value::of_int(~a.IntValue);
    sv_printf(pe_cn, "! Cannot negate type %d\n", a.type);
    explain_types({&a});
    return PE_Value::error();
}

// Only an int has a truth value here: a double is refused even when it is 0.0. The same rule holds
// for the operands of && and || and for the condition of ?:.
PE_Value pe_log_neg(PE_Value a) {
    if (is_err(a)) return a;
    if (a.type == PET_Int) return PE_Value::of_int(a.IntValue == 0 ? 1 : 0);
    sv_printf(pe_cn, "! Cannot negate type %d\n", a.type);
    explain_types({&a});
    return PE_Value::error();
}

// The func codes are those passed by Parser::apply(): 0 to 6 stand for || && | ^ & << >>. Both
// operands are already evaluated, so || and && do not cut short: in "0 && (a = 1)" the assignment
// is still made, and an error on the right makes the result an error.
PE_Value pe_int_op(PE_Value a, PE_Value b, int func) {
    if (is_err(a) || is_err(b)) return PE_Value::error();
    if (a.type != PET_Int || b.type != PET_Int) {
        sv_printf(pe_cn, "! Cannot perfrom integer only operation on type %d and %d\n", a.type,
                  b.type);
        explain_types({&a, &b});
        return PE_Value::error();
    }
    const int x = a.IntValue, y = b.IntValue;
    // The left shift works on the unsigned copy, so bits pushed through the sign position are
    // simply dropped.
    const auto ux = static_cast<std::uint32_t>(x);
    // Only the low five bits of the count are used, since shifting by 32 or more, or by a negative
    // count, is undefined: 1 << 33 gives 2 and 1 << -1 shifts by 31.
    const unsigned count = static_cast<unsigned>(y) & 31u;
    switch (func) {
    case 0:
        return PE_Value::of_int(x != 0 || y != 0 ? 1 : 0);
    case 1:
        return PE_Value::of_int(x != 0 && y != 0 ? 1 : 0);
    case 2:
        return PE_Value::of_int(x | y);
    case 3:
        return PE_Value::of_int(x ^ y);
    case 4:
        return PE_Value::of_int(x & y);
    case 5:
        return PE_Value::of_int(static_cast<std::int32_t>(ux << count));
    case 6:
        return PE_Value::of_int(x >> count); // arithmetic: the sign bit is copied
    default:
        return PE_Value::error();
    }
}

// Serves both == and !=, the latter with negate nonzero. An int and a double are compared as
// doubles, so 1 == 1.0 gives 1; strings are compared by content. Words are refused, and so is a
// number against text.
PE_Value pe_equal(PE_Value a, PE_Value b, int negate) {
    if (is_err(a) || is_err(b)) return PE_Value::error();
    bool eq;
    if (a.type == PET_Int && b.type == PET_Int) {
        eq = a.IntValue == b.IntValue;
    } else if (is_num(a) && is_num(b)) {
        eq = as_double(a) == as_double(b);
    } else if (a.type == PET_String && b.type == PET_String) {
        eq = a.StringValue == b.StringValue;
    } else {
        sv_printf(pe_cn, "! Cannot compare type %d and %d\n", a.type, b.type);
        explain_types({&a, &b});
        return PE_Value::error();
    }
    // negate flips the outcome: for 3 != 3, eq is true and so is the negate test, so they do not
    // differ and the result is 0.
    return PE_Value::of_int(eq != (negate != 0) ? 1 : 0);
}

PE_Value pe_less(PE_Value a, PE_Value b) {
    return compare(a, b, Cmp::less);
}
PE_Value pe_more(PE_Value a, PE_Value b) {
    return compare(a, b, Cmp::more);
}
PE_Value pe_less_equal(PE_Value a, PE_Value b) {
    return compare(a, b, Cmp::less_equal);
}
PE_Value pe_more_equal(PE_Value a, PE_Value b) {
    return compare(a, b, Cmp::more_equal);
}

// Picks between values that were both computed beforehand. An error in the branch not taken still
// makes the whole result an error, and assignments in both branches take effect. The two branches
// may have different types.
PE_Value pe_ternary(PE_Value a, PE_Value b, PE_Value c) {
    if (is_err(a) || is_err(b) || is_err(c)) return PE_Value::error();
    if (a.type != PET_Int) {
        sv_printf(pe_cn, "! Control type for ternay must be integer, not %d\n", a.type);
        explain_types({&a});
        return PE_Value::error();
    }
    return a.IntValue != 0 ? std::move(b) : std::move(c);
}

namespace {

// Assignments of a word scanned while they are held (see
// pe_hold_assignments): in the order made, read back by the rest of the word.
bool assignments_held = false;
// One name may appear several times; the latest entry counts, both when read back and when stored.
std::vector<std::pair<std::string, PE_Value>> held_assignments;

// Declared ahead because pe_release_assignments() needs it before its definition below.
PE_Value store_var(const std::string &name, PE_Value value);

} // namespace

// Drops anything still held from before, so two holds in a row do not add up. Until
// pe_release_assignments() is called, pe_set_var() changes no variable.
void pe_hold_assignments() {
    assignments_held = true;
    held_assignments.clear();
}

// With store false the held assignments are discarded and the result is true. With store true they
// are made in their original order, so the last one to a name wins; a failed one gives false but
// does not stop or undo the others.
bool pe_release_assignments(bool store) {
    assignments_held = false;
    std::vector<std::pair<std::string, PE_Value>> held;
    // The shared list is emptied before anything is stored, so later reads go to the variables
    // themselves again.
    held.swap(held_assignments);
    bool stored = true;
    if (store)
        for (auto &[name, value] : held)
            if (is_err(store_var(name, std::move(value)))) stored = false;
    return stored;
}

// Held assignments hide the variable, newest first: after a = 1 and a = 2 within a held word, a
// reads as 2 although the variable is still unchanged. The type survives the round trip through
// store_var(): a stored word comes back as a word, not as a string.
PE_Value pe_get_var(std::string name) {
    for (auto it = held_assignments.rbegin(); it != held_assignments.rend(); ++it)
        if (it->first == name) return it->second;
    const Variable *v = get_variable(name);
    if (!v) {
        sv_printf(pe_cn, "! Cannot find variable %s\n", name.c_str());
        return PE_Value::error();
    }
    switch (v->type) {
    case vt_int:
        return PE_Value::of_int(v->IntVar);
    case vt_double:
        return PE_Value::of_double(v->DoubleVar);
    case vt_string:
        return PE_Value::of_string(v->StringVar, PET_String);
    case vt_qualifier:
        return PE_Value::of_string(v->StringVar, PET_Id);
    }
    sv_printf(pe_cn, "! Invalid variable type ? name = %s\n", name.c_str());
    return PE_Value::error();
}

// Returns the value assigned, which is what lets a = b = 3 set both names.
PE_Value pe_set_var(std::string name, PE_Value value) {
    // An error value is not stored: the variable keeps what it held.
    if (is_err(value)) {
        sv_printf(pe_cn, "! Invalid expression type ? name = %d setting var name %s\n", value.type,
                  name.c_str());
        return PE_Value::error();
    }
    // While held, the assignment counts as successful at once; a variable that cannot be made is
    // reported only on release.
    if (assignments_held) {
        held_assignments.emplace_back(std::move(name), value);
        return value;
    }
    return store_var(name, std::move(value));
}

namespace {

// The variable takes the type of the value, whatever type it had before. Only the field for that
// type is written, so readers must go by v->type.
PE_Value store_var(const std::string &name, PE_Value value) {
    Variable *v = make_variable(pe_cn, name, 0);
    if (!v) {
        sv_printf(pe_cn, "! Cannot make variable %s\n", name.c_str());
        return PE_Value::error();
    }
    switch (value.type) {
    case PET_Int:
        v->type = vt_int;
        v->IntVar = value.IntValue;
        break;
    case PET_Double:
        v->type = vt_double;
        v->DoubleVar = value.DoubleValue;
        break;
    case PET_Id:
        v->type = vt_qualifier;
        v->StringVar = value.StringValue;
        break;
    // Only a string gets here, because pe_set_var() turns error values away before storing or
    // holding them.
    default:
        v->type = vt_string;
        v->StringVar = value.StringValue;
        break;
    }
    return value;
}

} // namespace

// Casts that need no format. An error operand is returned without a second message, even when the
// type name is unknown as well.
PE_Value pe_cast(std::string type_name, PE_Value a) {
    if (is_err(a)) return a;
    if (type_name == "int") {
        switch (a.type) {
        case PET_Int:
            return a;
        case PET_Double:
            // Drops the fraction toward zero: -2.7 becomes -2.
            return from_int(truncate_to_int(a.DoubleValue));
        case PET_String:
            // Follows the prefix rules of pe_strtoi(), so (int) of the string "0x10" is 16. A word
            // is refused, unlike a string.
            return from_int(pe_text_to_int(pe_cn, a.StringValue));
        default:
            sv_printf(pe_cn, "! Cannot convert type %d to int\n", a.type);
            explain_types({&a});
            return {};
        }
    }
    if (type_name == "double") {
        switch (a.type) {
        case PET_Int:
            return PE_Value::of_double(a.IntValue);
        case PET_Double:
            return a;
        case PET_String:
            return PE_Value::of_double(pe_strtod(a.StringValue));
        default:
            sv_printf(pe_cn, "! Cannot convert type %d to double\n", a.type);
            explain_types({&a});
            return {};
        }
    }
    if (type_name == "string") {
        if (a.type == PET_Int) return PE_Value::of_string(std::to_string(a.IntValue));
        // %g keeps six significant digits, so 1234567.0 becomes "1.23457e+06". A cast with a
        // format string gives more.
        if (a.type == PET_Double) return PE_Value::of_string(*format_one("%g", a.DoubleValue));
        // What remains is a word or a string; the text stays as it is and only the type changes.
        a.type = PET_String;
        return a;
    }
    if (type_name == "qualifier") {
        if (a.type == PET_String) {
            a.type = PET_Id;
            return a;
        }
        sv_printf(pe_cn, "! Cannot convert type %d to qualifier\n", a.type);
        explain_types({&a});
        return PE_Value::error();
    }
    sv_printf(pe_cn, "! Cannot recognise cast (%s), expect (int), (double) or (string)\n",
              type_name.c_str());
    return PE_Value::error();
}

// The checks narrow step by step: target type, format type, length, a % in it, the final
// conversion letter against the operand, then the whole format. Formatting comes last, when the
// argument type is known to suit the conversion.
PE_Value pe_cast_string(std::string type_name, PE_Value format, PE_Value a) {
    if (type_name != "string") {
        sv_printf(pe_cn, "! ERROR cast with format string must be to type string, not %s\n",
                  type_name.c_str());
        return PE_Value::error();
    }
    if (is_err(a) || is_err(format)) return PE_Value::error();
    if (format.type != PET_String) {
        sv_printf(pe_cn,
                  "! ERROR in cast to string with format. Format is not a string, but is type %d\n",
                  format.type);
        return PE_Value::error();
    }
    const std::string &f = format.StringValue;
    if (f.size() < 2) {
        sv_printf(pe_cn,
                  "! ERROR in cast to string with format string. Expected format string of at "
                  "least 2 characters e.g. '%%d', not '%s'\n",
                  f.c_str());
        return PE_Value::error();
    }
    if (f.find('%') == std::string::npos) {
        sv_printf(pe_cn,
                  "! ERROR in cast to string with format string. Expected format string '%s' to "
                  "contain a %%\n",
                  f.c_str());
        return PE_Value::error();
    }
    // The last character decides the C type handed to the formatter. The two must agree, since a
    // printf conversion given another type is undefined.
    const char conv = f.back();
    enum { kind_int, kind_double, kind_string } kind;
    if (std::strchr("diouxX", conv)) {
        if (is_text(a)) {
            std::printf("Error in cast to string with format string: Cannot convert string to "
                        "string via an int format\n");
            std::fflush(stdout);
            return PE_Value::error();
        }
        kind = kind_int;
    } else if (std::strchr("eEfFgG", conv)) {
        if (is_text(a)) {
            sv_printf(pe_cn, "! ERROR in cast to string with format string: Cannot convert "
                             "string to string via a double format\n");
            return PE_Value::error();
        }
        kind = kind_double;
    } else if (conv == 's') {
        if (!is_text(a)) {
            sv_printf(pe_cn, "! ERROR in cast to string with format string: Cannot convert "
                             "number to string via a string format\n");
            return PE_Value::error();
        }
        kind = kind_string;
    } else {
        sv_printf(pe_cn,
                  "! ERROR in cast to string with format string. Expected last character of "
                  "format string to be diouxX eEfFgG or s not '%s'\n",
                  f.c_str());
        return PE_Value::error();
    }
    // The tests above look only at the last character and would let "%s%d" through, whose first
    // conversion would take the int for a pointer. This check must therefore stay ahead of every
    // pe_format_one() call below.
    if (!pe_format_is_safe(f)) {
        sv_printf(pe_cn,
                  "! ERROR in cast to string with format string. Format '%s' must hold one "
                  "conversion, its last character, with only flags, width and precision\n",
                  f.c_str());
        return PE_Value::error();
    }
    std::optional<std::string> out;
    if (kind == kind_int) {
        // A double is accepted for an int conversion and truncated, so 3.9 with "%d" prints 3.
        // Outside the int range truncate_to_int() has already printed the refusal.
        std::optional<int> v = a.type == PET_Int ? a.IntValue : truncate_to_int(a.DoubleValue);
        if (!v) return PE_Value::error();
        // The other letters, o u x X, expect an unsigned argument: -1 with "%x" prints ffffffff.
        if (conv == 'd' || conv == 'i')
            out = pe_format_one(f, *v, PE_MAX_FORMATTED);
        else
            out = pe_format_one(f, static_cast<unsigned>(*v), PE_MAX_FORMATTED);
    } else if (kind == kind_double) {
        out = format_one(f, as_double(a));
    } else {
        out = pe_format_one(f, a.StringValue.c_str(), PE_MAX_FORMATTED);
    }
    if (!out) {
        sv_printf(pe_cn,
                  "! ERROR in cast to string with format string: result is longer than %zu "
                  "characters\n",
                  PE_MAX_FORMATTED);
        return PE_Value::error();
    }
    return PE_Value::of_string(std::move(*out));
}

// The name is looked up first, so an unknown function is reported even when the argument is an
// error. Words and strings are refused for every function.
PE_Value pe_eval_function(std::string name, PE_Value arg) {
    const PE_Function *f = func_tab;
    while (f->name && name != f->name) ++f;
    if (!f->name) {
        sv_printf(pe_cn, "! Cannot find function %s\n", name.c_str());
        return PE_Value::error();
    }
    if (!is_num(arg)) {
        sv_printf(pe_cn, "! Illegal Function argument type %d passed to function '%s'\n", arg.type,
                  name.c_str());
        explain_types({&arg});
        return PE_Value::error();
    }
    // An int argument prefers a form that takes an int, so log2(8) is the int 3, while log2(8.0)
    // is a double. Rows such as sin have only the double form, and the int is converted on the
    // call.
    if (arg.type == PET_Int) {
        const int i = arg.IntValue;
        if (f->i_of_i) return from_int(f->i_of_i(i));
        if (f->d_of_i) return PE_Value::of_double(f->d_of_i(i));
        if (f->i_of_d) return PE_Value::of_int(f->i_of_d(i));
        return PE_Value::of_double(f->d_of_d(i));
    }
    const double d = arg.DoubleValue;
    if (f->i_of_d) return PE_Value::of_int(f->i_of_d(d));
    if (f->d_of_d) return PE_Value::of_double(f->d_of_d(d));
    // A double is cut to an int only when the row offers no form that takes a double.
    const std::optional<int> i = truncate_to_int(d);
    if (!i) return PE_Value::error();
    if (f->i_of_i) return from_int(f->i_of_i(*i));
    return PE_Value::of_double(f->d_of_i(*i));
}

// The only place that hands a value to the caller of yyparse(). For an error just the token
// changes, and the Scanned globals keep their old contents.
void pe_set_return(PE_Value v) {
    switch (v.type) {
    case PET_Int:
        pe_return_token = PE_TOK_INT;
        ScannedInt = v.IntValue;
        break;
    case PET_Double:
        pe_return_token = PE_TOK_DOUBLE;
        ScannedDouble = v.DoubleValue;
        break;
    case PET_Id:
        pe_return_token = PE_TOK_ID;
        ScannedId = std::move(v.StringValue);
        break;
    case PET_String:
        pe_return_token = PE_TOK_STRING;
        ScannedString = std::move(v.StringValue);
        break;
    default:
        pe_return_token = PE_TOK_ERROR;
        break;
    }
}

void pe_show(const PE_Value &v) {
    switch (v.type) {
    case PET_Error:
        sv_printf(pe_cn, "# ERROR\n");
        break;
    case PET_Int:
        sv_printf(pe_cn, "# Integer: %d\n", v.IntValue);
        break;
    case PET_Double:
        sv_printf(pe_cn, "# Double : %g\n", v.DoubleValue);
        break;
    case PET_Id:
        sv_printf(pe_cn, "# Qual   :'%s'\n", v.StringValue.c_str());
        break;
    case PET_String:
        sv_printf(pe_cn, "# String :'%s'\n", v.StringValue.c_str());
        break;
    default:
        sv_printf(pe_cn, "! ERROR: Unknown type %d\n", static_cast<int>(v.type));
        break;
    }
}

void yyerror(const char *message) {
    sv_printf(pe_cn, "! %s\n", message);
}

// ---- The parser: one word, evaluated as it is parsed.  Operator precedence
// (lowest first): = (right), ?: (right), ||, &&, |, ^, &, == !=, < > <= >=,
// << >>, + -, * /, then the unary operators and casts (right).

namespace {

// Thrown from any depth of the parser and caught in yyparse(), which returns the code. Refused
// values do not use it: they travel as error values, so the rest of the word is still parsed.
struct SyntaxError {
    int code; // 1 syntax error, 2 nesting too deep
};

// One above the tightest binary operator, so expr(kPrecUnary) reads a single operand and stops: -2
// + 3 is (-2) + 3, which gives 1.
constexpr int kPrecUnary = 13;
// Limits the unary() calls open at once, so that thousands of opening parentheses end in an error
// message and do not exhaust the stack.
constexpr int kMaxDepth = 2000;

// Works with one token of lookahead: tok_ and val_ hold the current, not yet consumed token. Each
// parsing method starts on the first token of its part and leaves the first token after it as
// current.
class Parser {
  public:
    int parse_line() {
        next();
        if (tok_ == endofexpr_token) {
            pe_return_token = PE_TOK_EOL;
            return 0;
        }
        // These tokens must be the whole word; anything after them is a syntax error. The code is
        // worked out first because next() overwrites tok_.
        if (tok_ == HELP || tok_ == ERROR_TOK || tok_ == EOF_TOK) {
            const int code = tok_ == HELP ? PE_TOK_HELP : PE_TOK_ERROR;
            next();
            expect_end();
            pe_return_token = code;
            return 0;
        }
        PE_Value v = expr(1);
        // Checked before the result is published, so "1 2" is a syntax error and not 1. An
        // assignment made earlier in the word is not undone by that error unless it was being
        // held.
        expect_end();
        pe_set_return(std::move(v));
        return 0;
    }

  private:
    int tok_ = 0;
    PE_Value val_;
    int depth_ = 0;

    // Overwrites val_ as well, so a name or constant that is still needed must be moved out of it
    // first.
    void next() {
        tok_ = yylex();
        val_ = std::move(yylval);
    }
    [[noreturn]] static void syntax_error() { throw SyntaxError{1}; }
    void expect(int t) {
        if (tok_ != t) syntax_error();
        next();
    }
    void expect_end() {
        if (tok_ != endofexpr_token) syntax_error();
    }

    // Binary operators: precedence, or 0 when tok is not one.
    static int binary_prec(int t) {
        switch (t) {
        // '=' is missing from this table because it is valid only after a name, where unary()
        // deals with it.
        case '?':
            return 2;
        case LOG_OR:
            return 3;
        case LOG_AND:
            return 4;
        case '|':
            return 5;
        case '^':
            return 6;
        case '&':
            return 7;
        case EQUAL:
        case NOT_EQUAL:
            return 8;
        case '<':
        case '>':
        case LESS_EQUAL:
        case MORE_EQUAL:
            return 9;
        case SHIFT_LEFT:
        case SHIFT_RIGHT:
            return 10;
        case '+':
        case '-':
            return 11;
        case '*':
        case '/':
            return 12;
        default:
            return 0;
        }
    }

    // Only operators with a nonzero precedence arrive here, and expr() handles '?' itself, so the
    // default can only be '/'.
    static PE_Value apply(int op, PE_Value a, PE_Value b) {
        switch (op) {
        case LOG_OR:
            return pe_int_op(std::move(a), std::move(b), 0);
        case LOG_AND:
            return pe_int_op(std::move(a), std::move(b), 1);
        case '|':
            return pe_int_op(std::move(a), std::move(b), 2);
        case '^':
            return pe_int_op(std::move(a), std::move(b), 3);
        case '&':
            return pe_int_op(std::move(a), std::move(b), 4);
        case SHIFT_LEFT:
            return pe_int_op(std::move(a), std::move(b), 5);
        case SHIFT_RIGHT:
            return pe_int_op(std::move(a), std::move(b), 6);
        case EQUAL:
            return pe_equal(std::move(a), std::move(b), 0);
        case NOT_EQUAL:
            return pe_equal(std::move(a), std::move(b), 1);
        case '<':
            return pe_less(std::move(a), std::move(b));
        case '>':
            return pe_more(std::move(a), std::move(b));
        case LESS_EQUAL:
            return pe_less_equal(std::move(a), std::move(b));
        case MORE_EQUAL:
            return pe_more_equal(std::move(a), std::move(b));
        case '+':
            return pe_add(std::move(a), std::move(b));
        case '-':
            return pe_sub(std::move(a), std::move(b));
        case '*':
            return pe_mult(std::move(a), std::move(b));
        default:
            return pe_div(std::move(a), std::move(b));
        }
    }

    // Precedence climbing: reads an operand, then takes operators as long as they bind at least as
    // tightly as min_prec. For 1 + 2 * 3, '+' (11) asks for expr(12), which reads 2, accepts '*'
    // (12) and returns 6, and the sum is 7.
    PE_Value expr(int min_prec) {
        PE_Value left = unary();
        for (;;) {
            const int op = tok_;
            const int prec = binary_prec(op);
            if (prec == 0 || prec < min_prec) return left;
            next();
            if (op == '?') {
                // Between '?' and ':' any expression may stand, even an assignment, as the two
                // marks enclose it.
                PE_Value mid = expr(1);
                expect(':');
                // The same precedence again lets a further ?: join the right side: a ? b : c ? d :
                // e is a ? b : (c ? d : e).
                PE_Value right = expr(prec); // right-associative
                left = pe_ternary(std::move(left), std::move(mid), std::move(right));
            } else {
                // One level higher makes equal operators group to the left: in 10 - 4 - 3 the
                // right side stops at the second '-', so the result is (10 - 4) - 3 = 3.
                PE_Value right = expr(prec + 1);
                left = apply(op, std::move(left), std::move(right));
            }
        }
    }

    PE_Value unary() {
        // Counts the level for as long as this call runs and gives it back on every way out,
        // exceptions included. When the constructor itself throws, the destructor does not run and
        // the count stays one too high, which does no harm because yyparse() then drops the
        // parser.
        struct Depth {
            int &d;
            explicit Depth(int &x) : d(x) {
                if (++d > kMaxDepth) throw SyntaxError{2};
            }
            ~Depth() { --d; }
        } guard(depth_);
        switch (tok_) {
        case '-':
            next();
            // 2147483648 does not fit an int, so -2147483648 cannot be made by negating a
            // constant; sign and number are taken together here. The question concerns the
            // constant just scanned and must be asked before next() moves on.
            if (tok_ == CONST && scanned_int_min_magnitude()) {
                next();
                return PE_Value::of_int(INT32_MIN);
            }
            return pe_neg(expr(kPrecUnary));
        case '~':
            next();
            return pe_bit_neg(expr(kPrecUnary));
        case '!':
            next();
            return pe_log_neg(expr(kPrecUnary));
        case CONST: {
            // Without a minus directly before it, this number is refused, so -(2147483648) fails
            // too. The token is still consumed, so parsing goes on with an error value in its
            // place.
            if (scanned_int_min_magnitude()) {
                sv_printf(pe_cn, "! Integer 2147483648 is out of range "
                                 "(-2147483648 to 2147483647)\n");
                next();
                return PE_Value::error();
            }
            PE_Value v = std::move(val_);
            next();
            return v;
        }
        // The token after the name decides: '=' assigns, '(' calls a function, and anything else
        // reads the variable.
        case VARNAME: {
            std::string name = std::move(val_.StringValue);
            next();
            if (tok_ == '=') {
                next();
                // The right side takes everything that follows, whatever stood before the name: 1
                // + a = 2 + 3 sets a to 5 and gives 6.
                return pe_set_var(std::move(name), expr(1));
            }
            if (tok_ == '(') {
                next();
                PE_Value arg = expr(1);
                expect(')');
                return pe_eval_function(std::move(name), std::move(arg));
            }
            return pe_get_var(std::move(name));
        }
        case '(': {
            next();
            // A cast is either a type alone, (int), or a type followed by a format expression,
            // (string "%5d").
            if (tok_ == CAST) {
                std::string type_name = std::move(val_.StringValue);
                next();
                if (tok_ == ')') {
                    next();
                    // The cast binds tighter than any binary operator: (int) 2.7 * 2 is 2 * 2 = 4.
                    return pe_cast(std::move(type_name), expr(kPrecUnary));
                }
                // Format and operand are read in separate statements because both consume tokens;
                // as arguments of one call they could be evaluated in either order.
                PE_Value format = expr(1);
                expect(')');
                PE_Value operand = expr(kPrecUnary);
                return pe_cast_string(std::move(type_name), std::move(format), std::move(operand));
            }
            PE_Value inner = expr(1);
            expect(')');
            return inner;
        }
        default:
            syntax_error();
        }
    }
};

} // namespace

// Returns 0 whenever the syntax was right, even if the value is an error, so callers must look at
// pe_return_token too. 1 means a syntax error and 2 nesting too deep; both set PE_TOK_ERROR. A new
// Parser for each word keeps an abandoned parse from affecting the next one.
int yyparse() {
    try {
        Parser p;
        return p.parse_line();
    } catch (const SyntaxError &e) {
        yyerror(e.code == 2 ? "memory exhausted" : "syntax error");
        pe_return_token = PE_TOK_ERROR;
        return e.code;
    }
}
