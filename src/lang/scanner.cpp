/*
 * Splits a command line into blank-separated words and each word into tokens for the expression
 * parser. `start_scanner` sets the line, then each `scan_next_token` skips blanks, marks where the
 * word starts and runs `yyparse`, which draws tokens from `yylex` until a blank or the end of the
 * line. A token's value travels in `yylval`. All state is global, so one line is scanned at a
 * time, and since the line is held as a view its text must outlive the scan.
 */
#include "lang/scanner.h"

#include "lang/parse_tree.h"
#include "session_api/session_api.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

int ScannerInputPosn = 0;
PE_Value yylval;

namespace {

std::string_view g_line;          // the line being scanned
std::size_t g_pos = 0;            // next character to scan
std::size_t g_expr_start = 0;     // first character of the current word
int g_untoken = 0;                // a token pushed back, 0 when none
bool g_int_min_magnitude = false; // the last token was the decimal constant 2147483648

// Reads past the end give '\0', so lookahead needs no bounds check of its own.
char at(std::size_t i) {
    return i < g_line.size() ? g_line[i] : '\0';
}
using ko::lang::pt_is_blank;
bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// An integer constant is a 32-bit integer: decimal from -2147483648 to
// 2147483647 (2147483648 only after a minus sign), hexadecimal and binary
// any 32-bit pattern.  A constant beyond that is refused rather than cut to
// its low 32 bits.
int int_token(std::string_view digits, unsigned base) {
    // The decimal limit is one above the largest int because a minus sign arrives as a separate
    // token, before the digits.
    const std::uint64_t limit = base == 10 ? std::uint64_t{1} << 31 : 0xFFFFFFFFu;
    std::uint64_t v = 0;
    bool over = false;
    for (char c : digits) {
        // Stopping at the first excess keeps `v` far below 64-bit overflow, however many digits
        // follow. The caller must pass only digits of the base, as `hex_value` gives -1 for
        // others.
        v = v * base + static_cast<std::uint64_t>(hex_value(c));
        if (v > limit) {
            over = true;
            break;
        }
    }
    if (over) {
        const char *prefix = base == 16 ? "$" : base == 2 ? "#" : "";
        sv_printf(pe_cn, "! Integer %s%.*s is out of range (%s)\n", prefix,
                  static_cast<int>(std::min<std::size_t>(digits.size(), 64)), digits.data(),
                  base == 10 ? "-2147483648 to 2147483647" : "at most 32 bits");
        // Still a CONST, with the error carried in the value; `yylex` would wipe `yylval` for an
        // ERROR_TOK.
        yylval = PE_Value::error();
        return CONST;
    }
    // $80000000 has the same bits but leaves this false, being valid without a minus sign.
    g_int_min_magnitude = base == 10 && v == limit;
    // Keeps the bit pattern: $FFFFFFFF becomes -1.
    yylval = PE_Value::of_int(static_cast<std::int32_t>(static_cast<std::uint32_t>(v)));
    return CONST;
}

int double_token(std::size_t start) {
    yylval = PE_Value::of_double(pe_strtod(g_line.substr(start, g_pos - start)));
    return CONST;
}

// Copies a name; over-long names are refused rather than cut.
int name_token(std::size_t start, int token) {
    // The caller has already moved `g_pos` past the name.
    const std::size_t n = g_pos - start;
    if (n > PE_MAX_NAME) {
        sv_printf(pe_cn, "! Name of %zu characters is too long (at most %zu)\n", n, PE_MAX_NAME);
        return ERROR_TOK;
    }
    yylval = PE_Value::of_string(std::string(g_line.substr(start, n)), PET_Id);
    if (token == VARNAME) {
        const std::string &s = yylval.StringValue;
        if (s == "int" || s == "double" || s == "string" || s == "qualifier") token = CAST;
    }
    return token;
}

int lex() {
    yylval = PE_Value{};
    const char c = at(g_pos);
    // The blank is not consumed, so further calls keep returning the end token until `start_expr`
    // moves on.
    if (c == '\0' || pt_is_blank(c)) return endofexpr_token;
    if (c == 4) { // ^D
        ++g_pos;
        return EOF_TOK;
    }
    // Anything malformed: consume the offending character unless it is the end.
    auto bad = [](int code) {
        // Stepping over the character lets a later scan get past it.
        if (at(g_pos) != '\0') ++g_pos;
        return code;
    };
    if (c == '$' || c == '#') {
        const unsigned base = c == '$' ? 16 : 2;
        ++g_pos;
        auto ok = [base](char d) {
            return base == 16 ? hex_value(d) >= 0 : (d == '0' || d == '1');
        };
        if (!ok(at(g_pos))) return bad(1);
        const std::size_t start = g_pos;
        while (ok(at(g_pos))) ++g_pos;
        return int_token(g_line.substr(start, g_pos - start), base);
    }
    const std::size_t start = g_pos;
    bool exponent = false;
    if (is_digit(c)) {
        while (is_digit(at(g_pos))) ++g_pos;
        if (at(g_pos) == '.') {
            ++g_pos;
            while (is_digit(at(g_pos))) ++g_pos;
            // A second point, as in "1.2.", is refused here rather than read as two numbers.
            if (at(g_pos) == '.') return bad(ERROR_TOK);
        } else if (at(g_pos) != 'e' && at(g_pos) != 'E') {
            return int_token(g_line.substr(start, g_pos - start), 10);
        }
        if (at(g_pos) != 'e' && at(g_pos) != 'E') return double_token(start);
        ++g_pos;
        exponent = true;
    } else if (c == '.') {
        ++g_pos; // a fraction without an integer part reads like an exponent
        exponent = true;
    }
    // For "1.5e-3" the code above has taken "1.5e"; the '-' is accepted here, then the 3, and the
    // whole text from `start` is converted. For ".25" only the point has been taken.
    if (exponent) {
        const char d = at(g_pos);
        if (!is_digit(d) && d != '+' && d != '-') return bad(ERROR_TOK);
        ++g_pos;
        while (is_digit(at(g_pos))) ++g_pos;
        return double_token(start);
    }
    if (c == '"' || c == '\'' || c == '`') {
        // Only the same quote character closes the string, so the other two kinds may stand inside
        // it. There are no escapes.
        const std::size_t close = g_line.find(c, g_pos + 1);
        if (close == std::string_view::npos) {
            // Skips the rest of the line, so the text of the broken string is not scanned as
            // tokens.
            g_pos = g_line.size();
            return ERROR_TOK; // unterminated string
        }
        yylval = PE_Value::of_string(std::string(g_line.substr(g_pos + 1, close - g_pos - 1)));
        g_pos = close + 1;
        return CONST;
    }
    if (is_letter(c)) {
        // Only at the start of a word does '-' belong to a name: "for-each" is one name, while
        // "(a-b)" is a subtraction.
        if (g_pos == g_expr_start) { // a word name: command, qualifier or identifier
            while (is_letter(at(g_pos)) || is_digit(at(g_pos)) || at(g_pos) == '-' ||
                   at(g_pos) == '_')
                ++g_pos;
            // In "x=5" the x is a variable name; without the '=' the word is a constant holding
            // its own text.
            return name_token(start, at(g_pos) == '=' ? VARNAME : CONST);
        }
    } else if (c == '%') {
        ++g_pos;
    } else {
        // Elsewhere in a word '?' is returned as an ordinary character.
        if (c == '?' && g_pos == g_expr_start) return bad(HELP);
        const char n = at(g_pos + 1);
        int two = 0;
        if (c == '|' && n == '|')
            two = LOG_OR;
        else if (c == '&' && n == '&')
            two = LOG_AND;
        else if (c == '=' && n == '=')
            two = EQUAL;
        else if (c == '!' && n == '=')
            two = NOT_EQUAL;
        else if (c == '<' && n == '<')
            two = SHIFT_LEFT;
        else if (c == '<' && n == '=')
            two = LESS_EQUAL;
        else if (c == '>' && n == '>')
            two = SHIFT_RIGHT;
        else if (c == '>' && n == '=')
            two = MORE_EQUAL;
        // Single characters are their own token codes; the unsigned cast keeps bytes above 127
        // from turning negative.
        g_pos += two ? 2 : 1;
        return two ? two : static_cast<unsigned char>(c);
    }
    // A variable name: inside an expression, or after "%".
    const std::size_t name_start = g_pos;
    while (is_letter(at(g_pos)) || is_digit(at(g_pos)) || at(g_pos) == '.' || at(g_pos) == '_')
        ++g_pos;
    return name_token(name_start, VARNAME);
}

} // namespace

int yylex() {
    // Cleared before each token, so the flag describes the latest one only.
    g_int_min_magnitude = false;
    const int t = lex();
    if (t == ERROR_TOK) yylval = PE_Value{};
    ScannerInputPosn = static_cast<int>(g_pos);
    return t;
}

// Tells 2147483648 from other constants with the same int value in `yylval`. Ask before the next
// `yylex` call, which resets it.
bool scanned_int_min_magnitude() {
    return g_int_min_magnitude;
}

// Also drops a token pushed back on the previous line.
void start_scanner(std::string_view line) {
    g_line = line;
    g_pos = 0;
    g_expr_start = 0;
    g_untoken = 0;
    ScannerInputPosn = 0;
}

// Returns the whole rest of the line, not just the next word. `ScannerInputPosn` is not updated
// until the next `yylex`.
std::string_view start_expr() {
    while (pt_is_blank(at(g_pos))) ++g_pos;
    g_expr_start = g_pos;
    return g_line.substr(std::min(g_pos, g_line.size()));
}

std::string_view scanner_line() {
    return g_line;
}

std::size_t scanner_offset() {
    return g_pos;
}

int scan_next_token() {
    // A pushed-back token comes back without scanning and without restoring `yylval`.
    if (g_untoken) {
        const int t = g_untoken;
        g_untoken = 0;
        return t;
    }
    // Must precede `yyparse`, since `lex` treats names and '?' differently at the word start.
    start_expr();
    if (yyparse() != 0) return PE_TOK_ERROR;
    return pe_return_token;
}

// There is one slot, and 0 marks it empty, so a token of code 0 cannot be pushed back.
void unscan_token(int code) {
    if (g_untoken) {
        // A programming error: the token pushed back first stays.
        std::fprintf(stderr,
                     "scanner: unscan_token: can't return more than one token to the scanner.\n");
        return;
    }
    g_untoken = code;
}
