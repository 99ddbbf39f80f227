// The token scanner and the expression language, one word at a time.
#include "lang/scanner.h"
#include "lang/variables.h"

#include "ko_test/fake_session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <sys/time.h>

namespace {

// The session whose output buffer receives the messages of the scanner and the parser.
constexpr int kCn = 3;

// A copy of what one scan left behind. The scanner reports through globals that the next scan
// overwrites, so the results are taken out before a test goes on.
struct Scanned {
    int token;
    std::string value; // "i:7", "d:3.5", "s:ab", "q:abc" or "" for other tokens
    std::string output;
    int posn;
};

// The token says which of the scanner's globals holds the value; the others may still carry
// something from an earlier scan and are not read. The error, help and end tokens have no value
// and give "". The prefix letter keeps the int 3, the string 3 and the word 3 apart in the
// comparisons.
std::string describe(int token) {
    char buf[64];
    switch (token) {
    case PE_TOK_INT:
        return "i:" + std::to_string(ScannedInt);
    case PE_TOK_DOUBLE:
        std::snprintf(buf, sizeof buf, "d:%.10g", ScannedDouble);
        return buf;
    case PE_TOK_STRING:
        return "s:" + ScannedString;
    case PE_TOK_ID:
        return "q:" + ScannedId;
    default:
        return "";
    }
}

// Scans the first word of the line and no more; a test that needs the following tokens calls the
// scanner itself.
Scanned scan(const std::string &line) {
    ko_test::clear_session_output(kCn);
    // Error messages go to the session named here, so it is set before scanning starts. Otherwise
    // the output read back below could belong to another session.
    pe_cn = kCn;
    start_scanner(line);
    const int t = scan_next_token();
    return {t, describe(t), ko_test::session_output(kCn), ScannerInputPosn};
}

class LangExpr : public ::testing::Test {
  protected:
    // Variables outlive a scan, and some cases expect a name to be unknown: "x==" must report that
    // x can't be found, which a leftover x would break.
    void SetUp() override { clear_all_variables(); }
    void TearDown() override { clear_all_variables(); }
};

// One word with the token expected for it. The last field is the described value in the table of
// valid words and the exact printed output in the table of errors.
struct Case {
    const char *word;
    int token;
    const char *value;
};

TEST_F(LangExpr, ConstantsAndOperatorsEvaluate) {
    // Function calls start with "0+" because a name at the start of a word is taken as a word;
    // "sin(1)" alone is a syntax error. Two results need a second look: 1<<33 is 2 because the
    // count 33 acts as 1, and in 1|2^3&1 the steps are 3&1 = 1, 2^1 = 3, 1|3 = 3. Sums and
    // products beyond 32 bits wrap, but a decimal constant beyond them is refused.
    const Case cases[] = {
        // numbers in three bases, doubles
        {"$ff", PE_TOK_INT, "i:255"},
        {"$FF", PE_TOK_INT, "i:255"},
        {"#101", PE_TOK_INT, "i:5"},
        {"010", PE_TOK_INT, "i:10"},
        {"1.5e3", PE_TOK_DOUBLE, "d:1500"},
        {".5", PE_TOK_DOUBLE, "d:0.5"},
        {"1.", PE_TOK_DOUBLE, "d:1"},
        {"2e-2", PE_TOK_DOUBLE, "d:0.02"},
        // the ends of the 32-bit range; hexadecimal and binary are bit patterns
        {"2147483647", PE_TOK_INT, "i:2147483647"},
        {"-2147483648", PE_TOK_INT, "i:-2147483648"},
        {"$FFFFFFFF", PE_TOK_INT, "i:-1"},
        {"#11111111111111111111111111111111", PE_TOK_INT, "i:-1"},
        {"0002147483647", PE_TOK_INT, "i:2147483647"},
        // strings and identifiers
        {"'a b'", PE_TOK_STRING, "s:a b"},
        {"`q\"x`", PE_TOK_STRING, "s:q\"x"},
        {"read", PE_TOK_ID, "q:read"},
        {"set-int", PE_TOK_ID, "q:set-int"},
        {"x-1", PE_TOK_ID, "q:x-1"},
        {"?", PE_TOK_HELP, ""},
        {"", PE_TOK_EOL, ""},
        {"   ", PE_TOK_EOL, ""},
        // precedence and association
        {"1+2*3", PE_TOK_INT, "i:7"},
        {"(1+2)*3", PE_TOK_INT, "i:9"},
        {"-2*3", PE_TOK_INT, "i:-6"},
        {"2-3-4", PE_TOK_INT, "i:-5"},
        {"7/2", PE_TOK_INT, "i:3"},
        {"7/2.0", PE_TOK_DOUBLE, "d:3.5"},
        {"-7/2", PE_TOK_INT, "i:-3"},
        {"1<<33", PE_TOK_INT, "i:2"},
        {"-8>>1", PE_TOK_INT, "i:-4"},
        {"1<<31", PE_TOK_INT, "i:-2147483648"},
        {"2147483647+1", PE_TOK_INT, "i:-2147483648"},
        {"-(-2147483647-1)", PE_TOK_INT, "i:-2147483648"},
        {"65536*65536", PE_TOK_INT, "i:0"},
        {"1|2^3&1", PE_TOK_INT, "i:3"}, // & before ^ before |
        {"6&3==3", PE_TOK_INT, "i:0"},  // == binds tighter than &
        {"1+1<<1", PE_TOK_INT, "i:4"},  // + before <<
        {"1<2==1", PE_TOK_INT, "i:1"},
        {"2||0&&0", PE_TOK_INT, "i:1"},
        {"0?1:0?2:3", PE_TOK_INT, "i:3"},
        {"1?2:3+10", PE_TOK_INT, "i:2"},
        {"~0", PE_TOK_INT, "i:-1"},
        {"!5", PE_TOK_INT, "i:0"},
        {"!0+1", PE_TOK_INT, "i:2"},
        {"--3", PE_TOK_INT, "i:3"},
        {"1.5*2", PE_TOK_DOUBLE, "d:3"},
        // comparisons
        {"1==1.0", PE_TOK_INT, "i:1"},
        {"2.5>2", PE_TOK_INT, "i:1"},
        {"3<=3", PE_TOK_INT, "i:1"},
        {"-1>=0", PE_TOK_INT, "i:0"},
        {"\"ab\"==\"ab\"", PE_TOK_INT, "i:1"},
        {"'ab'!='ab'", PE_TOK_INT, "i:0"},
        {"\"a\"+\"b\"", PE_TOK_STRING, "s:ab"},
        // casts
        {"(int)\"0x10\"", PE_TOK_INT, "i:16"},
        {"(int)\"010\"", PE_TOK_INT, "i:8"},
        // text holds the int range; hexadecimal and octal any 32-bit pattern
        {"(int)'2147483647'", PE_TOK_INT, "i:2147483647"},
        {"(int)'-2147483648'", PE_TOK_INT, "i:-2147483648"},
        {"(int)'0xFFFFFFFF'", PE_TOK_INT, "i:-1"},
        {"(int)'037777777777'", PE_TOK_INT, "i:-1"},
        {"(int)'-0x10'", PE_TOK_INT, "i:-16"},
        {"(int)'abc'", PE_TOK_INT, "i:0"},
        {"(int)2.9", PE_TOK_INT, "i:2"},
        {"(int)-2.9", PE_TOK_INT, "i:-2"},
        {"(int)2.5*2", PE_TOK_INT, "i:4"}, // the cast binds tighter than *
        {"(double)3", PE_TOK_DOUBLE, "d:3"},
        {"(double)'2.5x'", PE_TOK_DOUBLE, "d:2.5"},
        {"(string)3", PE_TOK_STRING, "s:3"},
        {"(string)2.5", PE_TOK_STRING, "s:2.5"},
        {"(qualifier)\"abc\"", PE_TOK_ID, "q:abc"},
        {"(string\"%5.1f\")2", PE_TOK_STRING, "s:  2.0"},
        {"(string\"%d\")2.7", PE_TOK_STRING, "s:2"},
        {"(string\"<%-4s\")'ab'", PE_TOK_STRING, "s:<ab  "},
        {"(string\"%04x\")255", PE_TOK_STRING, "s:00ff"},
        {"(string\"100%%:%d\")7", PE_TOK_STRING, "s:100%:7"},
        {"(string\"%e\")1", PE_TOK_STRING, "s:1.000000e+00"},
        {"(string\"[%-+8.2f\")-2", PE_TOK_STRING, "s:[-2.00   "},
        {"(string\"%#x\")255", PE_TOK_STRING, "s:0xff"},
        {"(string\"%.2s\")'abc'", PE_TOK_STRING, "s:ab"},
        // functions
        {"0+log2(8)", PE_TOK_INT, "i:3"},
        {"0+log2(8.0)", PE_TOK_DOUBLE, "d:3"},
        {"0+log10(100)", PE_TOK_DOUBLE, "d:2"},
        {"0+exp(0)", PE_TOK_DOUBLE, "d:1"},
        {"0+cos(0)", PE_TOK_DOUBLE, "d:1"},
    };
    // The output must be empty too, so a right value that comes with a stray message still fails.
    // The text printed by the scanner is added to the failure report, since it usually names the
    // cause.
    for (const auto &c : cases) {
        const Scanned s = scan(c.word);
        EXPECT_EQ(s.token, c.token) << c.word << " -> " << s.output;
        EXPECT_EQ(s.value, c.value) << c.word;
        EXPECT_EQ(s.output, "") << c.word;
    }
}

TEST_F(LangExpr, ErrorsPrintOneLineAndGiveTheErrorToken) {
    // The token 1 is the error token. The type numbers in the messages are 1 for an integer, 2 for
    // a real number, 3 for a word and 4 for a string. The minus is an operator and not part of the
    // number: -2147483649 is reported without its sign, and 2147483648 is accepted after a unary
    // minus but not in 1-2147483648. The -nan text depends on the sign the platform gives to
    // 0.0/0.
    const Case cases[] = {
        // integers beyond 32 bits are refused, not cut to their low bits
        {"4294967306", 1, "! Integer 4294967306 is out of range (-2147483648 to 2147483647)\n"},
        {"2147483648", 1, "! Integer 2147483648 is out of range (-2147483648 to 2147483647)\n"},
        {"-2147483649", 1, "! Integer 2147483649 is out of range (-2147483648 to 2147483647)\n"},
        {"1-2147483648", 1, "! Integer 2147483648 is out of range (-2147483648 to 2147483647)\n"},
        {"99999999999999999999999", 1,
         "! Integer 99999999999999999999999 is out of range (-2147483648 to 2147483647)\n"},
        {"$100000001", 1, "! Integer $100000001 is out of range (at most 32 bits)\n"},
        {"#111111111111111111111111111111111", 1,
         "! Integer #111111111111111111111111111111111 is out of range (at most 32 bits)\n"},
        {"\"a\"<\"b\"", 1, "! Cannot compare type 4 and 4\n! Type 4 is a string\n"},
        {"(qualifier)3", 1, "! Cannot convert type 1 to qualifier\n! Type 1 is an integer\n"},
        {"(int)read", 1, "! Cannot find variable read\n"}, // not at the start: a variable
        {"(string\"%d\")\"a\"", 1, ""},                    // reported on the standard output
        {"(string \"%d\")2", 1, "! syntax error\n"},
        {"(int\"%d\")2", 1, "! ERROR cast with format string must be to type string, not int\n"},
        {"(string\"d\")2", 1,
         "! ERROR in cast to string with format string. Expected format string of at least 2 "
         "characters e.g. '%d', not 'd'\n"},
        {"(string\"dd\")2", 1,
         "! ERROR in cast to string with format string. Expected format string 'dd' to contain "
         "a %\n"},
        {"(string$3)2", 1,
         "! ERROR in cast to string with format. Format is not a string, but is type 1\n"},
        {"(string\"%c\")65", 1,
         "! ERROR in cast to string with format string. Expected last character of format "
         "string to be diouxX eEfFgG or s not '%c'\n"},
        {"(string\"%s\")2", 1,
         "! ERROR in cast to string with format string: Cannot convert number to string via a "
         "string format\n"},
        {"(string\"%f\")'x'", 1,
         "! ERROR in cast to string with format string: Cannot convert string to string via a "
         "double format\n"},
        {"0+foo(1)", 1, "! Cannot find function foo\n"},
        {"0+sin('x')", 1,
         "! Illegal Function argument type 4 passed to function 'sin'\n! Type 4 is a string\n"},
        {"sin(1)", 1, "! syntax error\n"},
        {"%nosuch", 1, "! Cannot find variable nosuch\n"},
        {"1.2.3", 1, "! syntax error\n"},
        {"'abc", 1, ""}, // unterminated: the dispatcher reports it
        {"1e", 1, ""},
        {"$g", 1, "! syntax error\n"},
        {"#2", 1, "! syntax error\n"},
        {"1,2", 1, "! syntax error\n"},
        {"(1+2", 1, "! syntax error\n"},
        {"1+", 1, "! syntax error\n"},
        {"a?", 1, "! syntax error\n"},
        {"x==", 1, "! Cannot find variable x\n! syntax error\n"},
        {"\"a\"-1", 1, "! Cannot sub type 4 and 1\n! Type 4 is a string, type 1 an integer\n"},
        {"read+1", 1,
         "! Cannot add type 3 and 1\n! Type 3 is the word read, type 1 an integer\n"
         "! A name at the start of a word is a word, not a value: write %read for a variable, "
         "or quote it ('read') for text\n"},
        {"2*'a'", 1, "! Cannot mult type 1 and 4\n! Type 1 is an integer, type 4 a string\n"},
        {"'a'/2", 1, "! Cannot div type 4 and 1\n! Type 4 is a string, type 1 an integer\n"},
        {"-'a'", 1, "! Cannot negate type 4\n! Type 4 is a string\n"},
        {"~1.5", 1, "! Cannot negate type 2\n! Type 2 is a real number\n"},
        {"1.5|1", 1,
         "! Cannot perfrom integer only operation on type 2 and 1\n"
         "! Type 2 is a real number, type 1 an integer\n"},
        {"1.5?1:2", 1,
         "! Control type for ternay must be integer, not 2\n! Type 2 is a real number\n"},
        {"'a'==1", 1, "! Cannot compare type 4 and 1\n! Type 4 is a string, type 1 an integer\n"},
        // an error operand adds no message of its own; independent failures each print
        {"('a'-1)+('b'-1)", 1,
         "! Cannot sub type 4 and 1\n! Type 4 is a string, type 1 an integer\n"
         "! Cannot sub type 4 and 1\n! Type 4 is a string, type 1 an integer\n"},
        {"('a'-1)*2+3", 1, "! Cannot sub type 4 and 1\n! Type 4 is a string, type 1 an integer\n"},
        // guarded integer faults
        {"1/0", 1, "! Integer division by zero\n"},
        {"(-2147483647-1)/-1", 1, "! Integer division overflow: -2147483648 / -1\n"},
        {"1.0/0", PE_TOK_DOUBLE, ""},
        {"(int)1e10", 1, "! Cannot convert 1e+10 to int: out of range\n"},
        {"(int)(0.0/0)", 1, "! Cannot convert -nan to int: out of range\n"},
        // text that does not fit 32 bits is refused as a double is, not cut
        {"(int)'4294967297'", 1, "! Cannot convert '4294967297' to int: out of range\n"},
        {"(int)'2147483648'", 1, "! Cannot convert '2147483648' to int: out of range\n"},
        {"(int)'-2147483649'", 1, "! Cannot convert '-2147483649' to int: out of range\n"},
        {"(int)'99999999999999999999'", 1,
         "! Cannot convert '99999999999999999999' to int: out of range\n"},
        {"(int)'-99999999999999999999'", 1,
         "! Cannot convert '-99999999999999999999' to int: out of range\n"},
        {"(int)'0x100000000'", 1, "! Cannot convert '0x100000000' to int: out of range\n"},
        {"(int)'-0xFFFFFFFF'", 1, "! Cannot convert '-0xFFFFFFFF' to int: out of range\n"},
        {"0+log2(0)", 1, "! Function 'log2' is not defined for 0\n"},
    };
    for (const auto &c : cases) {
        const Scanned s = scan(c.word);
        EXPECT_EQ(s.token, c.token) << c.word;
        // The whole output is compared, so a second message caused by the first error would show
        // up. Two messages are expected where both sides fail independently, as in
        // ('a'-1)+('b'-1).
        EXPECT_EQ(s.output, c.value) << c.word;
    }
}

TEST_F(LangExpr, FormattedCastRefusesUnsafeFormats) {
    // The format is passed on to a printf-style call with one value, so it must hold exactly one
    // conversion that fits that value. %n would write to memory, %* and a second conversion would
    // take arguments that are not there, "%%d" converts nothing, and length modifiers such as %ld
    // would ask for another type than the one passed.
    const char *bad[] = {
        "(string\"%n%d\")1",  "(string\"%*d\")1",     "(string\"%s%d\")1",   "(string\"%ld\")1",
        "(string\"%d%d\")1",  "(string\"%%d\")1",     "(string\"%.*f\")1",   "(string\"%hhd\")1",
        "(string\"%5$d\")1",  "(string\"%99999d\")1", "(string\"%1$s\")'a'", "(string\"%#d\")1",
        "(string\"%0s\")'a'", "(string\"%'x\")1",
    };
    for (const char *w : bad) {
        const Scanned s = scan(w);
        EXPECT_EQ(s.token, 1) << w;
        // The refusals differ in their endings, so the common beginning is compared.
        EXPECT_EQ(s.output.rfind("! ERROR in cast to string with format string", 0), 0u)
            << w << ": " << s.output;
    }
    // Results are never cut: a wide field is refused beyond the line length.
    Scanned s = scan("(string\"%1023d\")1");
    EXPECT_EQ(s.token, PE_TOK_STRING);
    EXPECT_EQ(ScannedString.size(), 1023u);
    s = scan("(string\"%1024d\")1");
    EXPECT_EQ(s.token, 1);
}

TEST_F(LangExpr, VariablesAreReadAssignedAndTyped) {
    // The lines of this test build on each other: x is set here, changes its type in "y=x=2.5" and
    // is read again near the end, so their order matters.
    EXPECT_EQ(scan("x=3").value, "i:3");
    // After an operator a plain name is read as a variable. At the start of a word it needs the
    // percent sign, as in the next line, or an = or == behind it.
    EXPECT_EQ(scan("0+x").value, "i:3");
    EXPECT_EQ(scan("%x+1").value, "i:4");
    // With the percent sign the minus is a subtraction, 3 - 1 = 2. Without it "x-1" is a single
    // word, because word names may hold a '-'.
    EXPECT_EQ(scan("%x-1").value, "i:2");
    EXPECT_EQ(scan("x==3").value, "i:1"); // a name followed by == is a variable
    // Assignment groups from the right: x gets 2.5 first and passes it to y. The variable x was an
    // int before and takes the type of its new value.
    EXPECT_EQ(scan("y=x=2.5").value, "d:2.5");
    EXPECT_EQ(get_variable("x")->type, vt_double);
    EXPECT_EQ(scan("s='ab'+'cd'").value, "s:abcd");
    EXPECT_EQ(scan("%s").value, "s:abcd");
    EXPECT_EQ(scan("q=(qualifier)'fast'").value, "q:fast");
    // The cast result keeps its type in the variable, so reading it back gives a word token and
    // not a string.
    EXPECT_EQ(get_variable("q")->type, vt_qualifier);
    EXPECT_EQ(scan("%q").value, "q:fast");
    // both sides of || are evaluated: the assignment happens all the same
    EXPECT_EQ(scan("0||(z=5)").value, "i:1");
    EXPECT_EQ(scan("1||(z=6)").value, "i:1");
    // The second assignment ran although the 1 on the left already decides the result; with a
    // short-circuit the value would still be 5.
    EXPECT_EQ(get_variable("z")->IntVar, 6);
    // assignment takes everything to its right
    EXPECT_EQ(scan("1+w=2*3").value, "i:7");
    EXPECT_EQ(get_variable("w")->IntVar, 6);
    EXPECT_EQ(scan("a.b=1").token, 1); // a word name holds no '.'
    // After a percent sign a name may hold dots, underscores and digits. The message shows the
    // name whole, which proves that it was not split at the dot.
    EXPECT_EQ(scan("0+%a_1.b").output, "! Cannot find variable a_1.b\n");
    // a failed assignment leaves the variable as it was
    Scanned s = scan("x='a'-1");
    EXPECT_EQ(s.output, "! Cannot sub type 4 and 1\n! Type 4 is a string, type 1 an integer\n"
                        "! Invalid expression type ? name = 0 setting var name x\n");
    // The 2.5 comes from "y=x=2.5" above; the failed subtraction has not replaced it.
    EXPECT_EQ(scan("%x").value, "d:2.5");
    // casts are reserved names
    EXPECT_EQ(scan("int=3").output, "! syntax error\n");
    // over-long names are refused, not cut
    s = scan(std::string(300, 'n'));
    EXPECT_EQ(s.token, 1);
    EXPECT_EQ(s.output, "! Name of 300 characters is too long (at most 255)\n");
    // The limit holds for names after a percent sign as well: 256 characters are one too many. The
    // exact wording is not compared here.
    s = scan("0+%" + std::string(256, 'v'));
    EXPECT_EQ(s.token, 1);
    EXPECT_NE(s.output.find("too long"), std::string::npos);
    EXPECT_EQ(scan(std::string(255, 'n')).token, PE_TOK_ID);
}

// A name at the start of a word is a word (commands and qualifiers are
// matched against it), so a variable there is not read: the refusal names
// the variable and how to read it.
TEST_F(LangExpr, AVariableAtTheStartOfAWordIsNamedInTheRefusal) {
    // Both variables must exist for the longer refusal expected below. Where no such variable is
    // known, as for "read+1" in the error table, the message offers quoting the word as a second
    // way out.
    scan("n=5");
    scan("s='x'");
    struct {
        const char *word;
        const char *output;
    } const cases[] = {
        {"n/5", "! Cannot div type 3 and 1\n! Type 3 is the word n, type 1 an integer\n"
                "! A name at the start of a word is a word, not a variable: write %n to read the "
                "variable n\n"},
        {"s+'y'", "! Cannot add type 3 and 4\n! Type 3 is the word s, type 4 a string\n"
                  "! A name at the start of a word is a word, not a variable: write %s to read "
                  "the variable s\n"},
        {"n<2", "! Cannot compare type 3 and 1\n! Type 3 is the word n, type 1 an integer\n"
                "! A name at the start of a word is a word, not a variable: write %n to read the "
                "variable n\n"},
        {"n&1", "! Cannot perfrom integer only operation on type 3 and 1\n"
                "! Type 3 is the word n, type 1 an integer\n"
                "! A name at the start of a word is a word, not a variable: write %n to read the "
                "variable n\n"},
    };
    // The complete text is compared, since the advice must name the variable that was typed, %n or
    // %s, and not a fixed example.
    for (const auto &c : cases) {
        const Scanned r = scan(c.word);
        EXPECT_EQ(r.token, 1) << c.word;
        EXPECT_EQ(r.output, c.output) << c.word;
    }
    // written as the refusal says, each is read
    EXPECT_EQ(scan("%n/5").value, "i:1");
    EXPECT_EQ(scan("%s+'y'").value, "s:xy");
    // a bare word alone stays a word, for commands and qualifiers
    EXPECT_EQ(scan("n").value, "q:n");
}

// Takes one line through the scanner token by token, where the other tests scan a single word.
TEST_F(LangExpr, ScannerWalksWordsAndTracksThePosition) {
    pe_cn = kCn;
    start_scanner("  foo 'a b'  3+4 ? ");
    EXPECT_EQ(scan_next_token(), PE_TOK_ID);
    EXPECT_EQ(ScannedId, "foo");
    // Two blanks and three letters have been read, so the position is just past the word and the
    // following blank is not counted yet.
    EXPECT_EQ(ScannerInputPosn, 5);
    EXPECT_EQ(scan_next_token(), PE_TOK_STRING);
    EXPECT_EQ(ScannedString, "a b");
    // A token handed back is returned by the next call, and its value is still in the global.
    // Scanning then goes on where it was, so the string is not read from the line a second time.
    unscan_token(PE_TOK_STRING);
    EXPECT_EQ(scan_next_token(), PE_TOK_STRING);
    EXPECT_EQ(scan_next_token(), PE_TOK_INT);
    EXPECT_EQ(ScannedInt, 7);
    // The count runs over the whole line: the string ends at 11, two blanks lead to 13, and "3+4"
    // ends at 16. It is one token because an expression without blanks is one word.
    EXPECT_EQ(ScannerInputPosn, 16);
    EXPECT_EQ(scan_next_token(), PE_TOK_HELP);
    EXPECT_EQ(scan_next_token(), PE_TOK_EOL);
    // The end of the line can be asked for repeatedly and gives the same token, so a caller may
    // look again after it.
    EXPECT_EQ(scan_next_token(), PE_TOK_EOL);

    // The caret of an error sits just past the token that failed.
    EXPECT_EQ(scan("1+2)").posn, 4);
    EXPECT_EQ(scan("abc?").posn, 4);
    // A control character outside any string gives the error token.
    EXPECT_EQ(scan("\x04").token, 1);
}

TEST_F(LangExpr, TimeIsTheCurrentTime) {
    const Scanned s = scan("0+time(0)");
    // The test stops if this fails, since ScannedDouble would then hold the result of some earlier
    // scan.
    ASSERT_EQ(s.token, PE_TOK_DOUBLE);
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // The clock is read a second time after the scan, and the microseconds are dropped on this
    // side. The tolerance of 2 seconds covers both the lost fraction and a second that passes in
    // between.
    EXPECT_NEAR(ScannedDouble, static_cast<double>(tv.tv_sec), 2.0);
}

TEST_F(LangExpr, DeepNestingIsRefusedNotOverflowed) {
    // The scanner is called directly here, so the limit of 1023 characters for a command line does
    // not apply and the nesting reaches the parser. It must stop with an error token and one
    // message and leave the process running.
    const Scanned s = scan(std::string(5000, '(') + "1" + std::string(5000, ')'));
    EXPECT_EQ(s.token, 1);
    EXPECT_EQ(s.output, "! memory exhausted\n");
    // Moderate nesting has to keep working, also right after the refusal above. An even number of
    // minus signs cancels out, so 500 of them leave the 1 as it is.
    EXPECT_EQ(scan(std::string(500, '-') + "1").value, "i:1");
}

} // namespace
