#pragma once
// The expression language: every word of a command line is one expression,
// evaluated as it is parsed into one typed value.

#include <optional>
#include <string>
#include <string_view>

enum PE_Type : int { PET_Error = 0, PET_Int = 1, PET_Double = 2, PET_Id = 3, PET_String = 4 };

struct PE_Value {
    PE_Type type = PET_Error;
    int IntValue = 0;
    double DoubleValue = 0.0;
    std::string StringValue; // PET_Id and PET_String

    static PE_Value error() { return {}; }
    static PE_Value of_int(int v) {
        PE_Value r;
        r.type = PET_Int;
        r.IntValue = v;
        return r;
    }
    static PE_Value of_double(double v) {
        PE_Value r;
        r.type = PET_Double;
        r.DoubleValue = v;
        return r;
    }
    static PE_Value of_string(std::string s, PE_Type t = PET_String) {
        PE_Value r;
        r.type = t;
        r.StringValue = std::move(s);
        return r;
    }
};

// The session that receives the evaluator's messages (set by the dispatcher).
extern int pe_cn;

// Token codes handed back for one word (pe_return_token).
enum PE_Token : int {
    PE_TOK_ERROR = 1,
    PE_TOK_INT = 2,
    PE_TOK_DOUBLE = 3,
    PE_TOK_ID = 4,
    PE_TOK_HELP = 5,
    PE_TOK_STRING = 6,
    PE_TOK_EOL = 7,
};
extern int pe_return_token;
extern int ScannedInt;
extern double ScannedDouble;
extern std::string ScannedId;
extern std::string ScannedString;

// Evaluation operations; each consumes its operands.
PE_Value pe_add(PE_Value a, PE_Value b);
PE_Value pe_sub(PE_Value a, PE_Value b);
PE_Value pe_mult(PE_Value a, PE_Value b);
PE_Value pe_div(PE_Value a, PE_Value b);
PE_Value pe_neg(PE_Value a);
// func: 0 ||, 1 &&, 2 |, 3 ^, 4 &, 5 <<, 6 >>
PE_Value pe_int_op(PE_Value a, PE_Value b, int func);
PE_Value pe_equal(PE_Value a, PE_Value b, int negate);
PE_Value pe_more(PE_Value a, PE_Value b);
PE_Value pe_less(PE_Value a, PE_Value b);
PE_Value pe_more_equal(PE_Value a, PE_Value b);
PE_Value pe_less_equal(PE_Value a, PE_Value b);
PE_Value pe_bit_neg(PE_Value a);
PE_Value pe_log_neg(PE_Value a);
PE_Value pe_ternary(PE_Value a, PE_Value b, PE_Value c);
PE_Value pe_get_var(std::string name);
PE_Value pe_set_var(std::string name, PE_Value value);
// While held, the assignments of the word being scanned are kept aside (the
// rest of the word reads them back) until released: stored, or dropped when
// the line is refused after the word.  False when one could not be stored
// (after its error line).
void pe_hold_assignments();
bool pe_release_assignments(bool store);
PE_Value pe_cast(std::string type_name, PE_Value a);
PE_Value pe_cast_string(std::string type_name, PE_Value format, PE_Value a);
PE_Value pe_eval_function(std::string name, PE_Value arg);

// Sets pe_return_token and the scanned cell from a value.
void pe_set_return(PE_Value v);
// Diagnostic print of a value on session pe_cn.
void pe_show(const PE_Value &v);
// Prints "! <message>" on session pe_cn.
void yyerror(const char *message);

// Longest text a cast to string may produce.
inline constexpr std::size_t PE_MAX_FORMATTED = 1023;
// Longest identifier, variable or function name a word may hold.
inline constexpr std::size_t PE_MAX_NAME = 255;

// Conversions of text as the C library does them in the "C" locale: the
// longest valid prefix counts, no valid prefix gives 0.
double pe_strtod(std::string_view text);
// Integer with base detection (0x hexadecimal, leading 0 octal): a value in
// the int range, or for hexadecimal and octal text any 32-bit pattern;
// nothing for a value that does not fit 32 bits.
std::optional<int> pe_strtoi(std::string_view text);
// The same, with the refusal "! Cannot convert '<text>' to int: out of
// range" printed on session cn.
std::optional<int> pe_text_to_int(int cn, std::string_view text);
