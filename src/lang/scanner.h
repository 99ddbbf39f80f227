#pragma once
// The token scanner: cuts a command line into words and hands each word,
// evaluated by the expression parser, to the dispatcher as one token
// (PE_Token codes of lang/expr.h, with the value in the Scanned* cells).

#include "lang/expr.h"

#include <string_view>

// Character-level token codes of the lexer.
enum PE_LexToken : int {
    CONST = 258,
    HELP = 259,
    NEWLINE = 260,
    ERROR_TOK = 261,
    VARNAME = 262,
    EOF_TOK = 263,
    FORMAT_STRING = 264,
    LOG_OR = 265,
    LOG_AND = 266,
    NOT_EQUAL = 267,
    EQUAL = 268,
    MORE_EQUAL = 269,
    LESS_EQUAL = 270,
    SHIFT_RIGHT = 271,
    SHIFT_LEFT = 272,
    CAST = 273,
};
inline constexpr int endofexpr_token = -1;

// Position after the last token, in characters from the start of the line.
extern int ScannerInputPosn;

// Starts scanning `line`; the text must outlive the scan.
void start_scanner(std::string_view line);
// The next word as a PE_Token code (1 on a syntax or evaluation error).
int scan_next_token();
// Pushes one token code back; a second push before it was read is a
// programming error (the program exits).
void unscan_token(int code);
// Skips blanks and marks the start of the next word; returns the rest of the line.
std::string_view start_expr();
// The line being scanned.
std::string_view scanner_line();
// The next character to scan, in characters from the start of the line.
std::size_t scanner_offset();

// For the parser: the next token of the current word and its value.
int yylex();
extern PE_Value yylval;
// True when the token yylex returned last is the decimal constant 2147483648,
// which is a number only after a minus sign (its value is then -2147483648).
bool scanned_int_min_magnitude();
// Runs the parser over the word at the scan position: 0 accepted, 1 syntax
// error, 2 nesting too deep.
int yyparse();
