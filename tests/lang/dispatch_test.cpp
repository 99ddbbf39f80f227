// The dispatcher through the fake session, against command tables of its own
// that use every kind of signature.
#include "koserver/main_tree/main_parse_tree.h"
#include "lang/dispatch.h"
#include "lang/macros.h"
#include "lang/service.h"
#include "lang/variables.h"
#include "session_api/session_api.h"

#include "ko_test/fake_session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Session number of the runs in these tests. The fake keeps output and radix per session, and the
// number shows up in results: as the second value in "two 0 5 a b" and as the "5:" prefix in the
// second log.
constexpr int kCn = 5;
// Written by the handlers that record their call and emptied in SetUp. A refused line leaves the
// previous text in place, so an empty string at the end of a test means no recording handler ran
// in it.
std::string g_call; // what the last handler saw

// A handler gets the qualifier bits and the session number first, then the arguments its row's
// signature lists. The result 42 differs from both 0 and -1, so it can't be confused with success
// or refusal.
int two_strings(int quals, int cn, const char *a, const char *b) {
    g_call = "two " + std::to_string(quals) + " " + std::to_string(cn) + " " + a + " " + b;
    return 42;
}
// An omitted optional int arrives as 0, which a typed 0 would also give. The two global counts
// tell them apart: "opt" records 0/0, "opt 21" records 1/1. Doubling the argument shows that the
// result is the handler's own and not an echo.
int opt_int(int, int, int n) {
    g_call = "opt " + std::to_string(n) + " given " + std::to_string(TotalArgumentCount) + "/" +
             std::to_string(OptionalArgumentCount);
    return n * 2;
}
// Bit 0 stands for the first qualifier of the signature, here quiet. The %g format drops trailing
// zeros, so the integer word 1 is recorded as "1" and 1.5e1 as "15".
int double_flag(int quals, int, double x) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "dbl %g quiet=%d", x, quals & 1);
    g_call = buf;
    return 0;
}
// Bit i of quals and slot i of Qualifier belong to the same name, counted in signature order: of
// is 0, name is 1, x is 2. A slot is read after its bit was tested, because a qualifier that was
// not given has no value for this call. Returning the mask lets a test see the set directly, such
// as 7 for all three.
int qual_values(int quals, int) {
    g_call = "quals " + std::to_string(quals);
    if (quals & 1) g_call += " of=" + std::to_string(Qualifier[0].IntArg);
    if (quals & 2) g_call += " name=" + std::string(Qualifier[1].StringArg);
    if (quals & 4) g_call += " x=" + std::to_string(Qualifier[2].DoubleArg);
    return quals;
}
int mixed(int quals, int, const char *s, int a, int b, int c) {
    g_call = std::string("mixed ") + s + " " + std::to_string(a) + " " + std::to_string(b) + " " +
             std::to_string(c) + " q" + std::to_string(quals);
    // The row of this handler declares no result, so the 7 must come back from the dispatcher as 0
    // with nothing printed. The value 99 for the third int selects the failing path, whose -3 must
    // come through unchanged.
    return c == 99 ? -3 : 7; // no result shown; a failure is passed on
}
// A double result can't travel in the int return of service_line, which gives 0 for it; the 2.5 of
// "half 5" is seen in the output, the variable or the log.
double half(int, int, double x) {
    return x / 2;
}
// An empty optional is the null result. The dispatcher shows it as (null) without quotes and
// returns -1, while a present string is shown in quotes and returns 0. The null flag is bit 0.
std::optional<std::string> maybe(int quals, int, const char *s) {
    if (quals & 1) return std::nullopt;
    return std::string("<") + s + ">";
}
// The handler returns plain text; it is the %q in its row that makes the dispatcher store the
// result as a qualifier and not as a string.
std::string as_qualifier(int, int, const char *s) {
    return s;
}
// The %v arguments of the row arrive together as one span, holding as many values as were typed.
// With 3 'x' 2.5 the loop appends " d:3 s:x f:2.500000" to the first argument, which is copied as
// it is and not used as a format.
std::optional<std::string> format_values(int quals, int cn, const char *fmt,
                                         std::span<const pt_value> values) {
    std::string out = fmt;
    for (const auto &v : values) {
        out += ' ';
        out += v.type;
        out += ':';
        // The type letter decides which member of the value is read: d for the int, f for the
        // double, and the string otherwise.
        if (v.type == 'd')
            out += std::to_string(v.IntValue);
        else if (v.type == 'f')
            out += std::to_string(v.DoubleValue);
        else
            out += v.StringValue;
    }
    // ArgumentType has one letter per argument given, the leading string included, so three values
    // after it yield "sdsf". The length is taken from TotalArgumentCount, which keeps letters
    // beyond the current call out of the text.
    out += " types=" + std::string(ArgumentType, static_cast<std::size_t>(TotalArgumentCount));
    // With the direct flag the handler prints for itself while it runs, so its "# " line comes
    // before the "* " line the dispatcher adds for the result. The text goes through %s because it
    // may hold percent signs.
    if (quals & 1) sv_printf(cn, "# %s\n", out.c_str());
    return out;
}
// A handler without a return value fits a row with an empty signature; the dispatcher then returns
// 0 and prints nothing.
void nothing(int, int) {
    g_call = "nothing";
}
// Used by two rows to show the difference a declared result makes. As "sub inner" (= %d) its
// message is followed by "* -1"; as "fails" (no result) the message stands alone, and -1 is
// returned in both cases.
int failing(int, int cn) {
    sv_printf(cn, "! it failed\n");
    return -1;
}
// The length as result shows that a long argument arrived whole, without comparing a thousand
// characters.
int long_string(int, int, const char *s) {
    return static_cast<int>(std::string(s).size());
}

PARSE_TREE sub_tree[] = {
    PT_COMMAND("inner", "an inner command", "", "= %d", failing),
    PT_END,
};

// In a signature the arguments come first, those after '+' are optional, bare words are qualifiers
// (followed by a type if they take a value), and '=' starts the result. The slash-separated text
// describes the arguments and then the qualifiers in that same order. The order of the rows is the
// order of the "Choices" list, so a new row changes the texts expected below.
PARSE_TREE test_tree[] = {
    PT_COMMAND("two", "two strings", "first/second", "%s %s = %d", two_strings),
    PT_COMMAND("opt", "one optional int", "count", "+%d = %d", opt_int),
    PT_COMMAND("dbl", "a double and a flag", "value/say nothing", "%g quiet = %d", double_flag),
    PT_COMMAND("quals", "qualifiers with values", "the handle/a name/a real",
               "of %d name %s x %f = %d", qual_values),
    PT_COMMAND("mixed", "three args, one optional, two flags", "s/a/b/c/local/global",
               "%s %d %d + %d local global ", mixed),
    PT_COMMAND("half", "a double result", "x", "%f = %g", half),
    PT_COMMAND("maybe", "a string result", "text/give null", "%s null = %s", maybe),
    PT_COMMAND("qual", "a qualifier result", "text", "%s = %q", as_qualifier),
    PT_COMMAND("fmt", "values of any type", "format/v1/v2/v3/print it", "%s + %v %v %v direct = %s",
               format_values),
    PT_COMMAND("nothing", "no result", "", "", nothing),
    PT_COMMAND("fails", "a failing row without a result", "", "", failing),
    PT_COMMAND("len", "length of a string", "text", "%s = %d", long_string),
    PT_SUBTREE("sub", "prefix for inner commands", sub_tree),
    PT_END,
};

// What one line gave: the value returned by service_line, the text printed to the session, and the
// assignment flag. The flag is 1 for an accepted bare value and 0 for a command or a refused value
// line.
struct Reply {
    int ret;
    std::string out;
    int assignment;
};

// Each test sends lines through run: service_line expands and parses the line, finds the row in
// the installed table, calls the handler, and prints the result to the fake session. The table,
// variables, macros, radix and g_call are global state, so SetUp puts them in a known condition
// before the first line is run.
class LangDispatch : public ::testing::Test {
  protected:
    void SetUp() override {
        lang_install_application({test_tree, nullptr});
        // Some tests leave the radix at 8 or 16 and TearDown does not touch it, so decimal output
        // in the next test depends on this call.
        ko_test::set_fake_radix(kCn, 10);
        clear_all_variables();
        clear_all_macros();
        g_call.clear();
    }
    void TearDown() override {
        // An empty application replaces whatever the test installed. One test installs a table
        // that is a local array of its body, and a pointer to it must not be used after the body
        // ends.
        lang_install_application(lang_application{});
        clear_all_variables();
        clear_all_macros();
    }
    // Old output is cleared first, so the reply holds the text of this line alone. No variable and
    // no logs are passed, which sends the result to the session; show = 0 suppresses it.
    static Reply run(const std::string &line, int show = 1) {
        ko_test::clear_session_output(kCn);
        Reply r{};
        // The dispatcher writes 0 or 1 here. Starting from -1 makes a call that leaves the flag
        // alone visible to the checks.
        r.assignment = -1;
        r.ret = service_line(kCn, line.c_str(), nullptr, show, nullptr, nullptr, &r.assignment);
        r.out = ko_test::session_output(kCn);
        return r;
    }
};

TEST_F(LangDispatch, CommandsMatchWholeWordsIgnoringCase) {
    Reply r = run("TWO 'a' \"b\"");
    EXPECT_EQ(r.ret, 42);
    EXPECT_EQ(r.out, "* 42\n");
    EXPECT_EQ(r.assignment, 0);
    EXPECT_EQ(g_call, "two 0 5 a b");

    // A prefix is no match, even where just one command starts with it. The caret stands two
    // blanks after "# ", which is the position just past "tw".
    r = run("tw 'a' 'b'");
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.out, "#   ^\n"
                     "! Unexpected identifier, or non-existent command\n"
                     "# Choices at this point are:\n"
                     "#  two opt dbl quals mixed half maybe qual fmt nothing fails len sub \n"
                     "# Type partial command followed by '?' for more help\n"
                     "* -1\n");
    // Blanks before and between the words don't matter, and the case is ignored in the inner table
    // as well as the outer one.
    EXPECT_EQ(run("  Sub   INNER").out, "! it failed\n* -1\n");
}

TEST_F(LangDispatch, ArgumentErrorsPointAtTheWord) {
    // Builds the marker line: n blanks after the "# " prefix, then the caret. The position counts
    // the characters read so far, so for "two x 'b'" it is 5, just past the x and not under it.
    auto caret = [](int n) { return "# " + std::string(static_cast<std::size_t>(n), ' ') + "^\n"; };
    struct Case {
        const char *line;
        int posn;
        const char *out;
    } cases[] = {
        {"two x 'b'", 5, "! Found an identifier when we were expecting arguments\n"},
        {"two 'a'", 7, "! Unexpected end of line in input\n"},
        {"two 'a' 3", 9,
         "! Argument 2 should be of type '%s': a quoted string, not the integer 3\n"},
        {"opt 2.5", 7, "! Argument 1 should be of type '%d': an integer, not the number 2.5\n"},
        {"half 'x'", 8, "! Argument 1 should be of type '%f': a number, not the string 'x'\n"},
        {"two 'a' 'b' there", 17, "! Qualifier there not found.\n"},
        {"two 'a' 'b' 3", 13, "! Unexpected character when reading qualifiers\n"},
        {"two 1+ 'b'", 6, "! Unknown character found in the arguments\n"},
        {"quals of 2.5", 12,
         "! This qualifier takes an argument of type '%d': of takes an integer, not the number "
         "2.5\n"},
        {"quals x 2", 9,
         "! This qualifier takes an argument of type '%f': x takes a number with a decimal point "
         "(such as 2.0), not the integer 2\n"},
        {"quals name", 10,
         "! This qualifier takes an argument of type '%s': name takes a quoted string, not the end "
         "of the line\n"},
        {"sub", 3, "! Line of input finished unexpectedly\n"},
        {"sub 5", 5, "! Expected a command name here\n"},
        {"'abc", 4, "! Unexpected character in input\n"},
        {"1+*2", 3, "! Unexpected character in input\n"},
    };
    for (const auto &c : cases) {
        const Reply r = run(c.line);
        EXPECT_EQ(r.ret, -1) << c.line;
        std::string want = caret(c.posn) + c.out + "* -1\n";
        // In this table the characters + and * occur just in the two malformed expressions, "two
        // 1+ 'b'" and "1+*2". For those the expression parser prints its own line before the
        // dispatcher adds the caret. A new case with a valid + or * would need a different test
        // here.
        if (std::string(c.line).find_first_of("+*") != std::string::npos)
            want = "! syntax error\n" + want;
        EXPECT_EQ(r.out, want) << c.line;
    }
    // Checked once after the loop: none of the refused lines reached a handler that records its
    // call.
    EXPECT_EQ(g_call, "");
}

// A line that is a value and no command returns the value itself if it is an int, and 0 for a
// string or a double.
TEST_F(LangDispatch, BareValuesAreTheResult) {
    Reply r = run("5");
    EXPECT_EQ(r.ret, 5);
    EXPECT_EQ(r.out, "* 5\n");
    EXPECT_EQ(r.assignment, 1);
    r = run("5   ");
    EXPECT_EQ(r.out, "* 5\n");
    r = run("'hi there'");
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.out, "* \"hi there\"\n");
    r = run("5/2.0");
    EXPECT_EQ(r.out, "* 2.5\n");
    EXPECT_EQ(r.ret, 0);
    // Here -1 is a value and not a failure. The return code can't tell the two apart, but the
    // assignment flag can: it is 1 here and 0 for a refused value line.
    r = run("x=-1");
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.out, "* -1\n");
    EXPECT_EQ(r.assignment, 1);
    EXPECT_EQ(run("%x*3").out, "* -3\n");
    r = run("   ");
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(run("7", 0).out, ""); // not shown
}

// A value line is one expression: a word after it is refused by name, not
// dropped, and is not evaluated (an assignment after it does not happen).
TEST_F(LangDispatch, WordsAfterABareValueAreRefusedByName) {
    // The first argument is the run of blanks before the caret, which ends just past the refused
    // word: three for "1 + 2", where the + is the third character. Where several words follow, the
    // first one is named.
    const auto refusal = [](const std::string &caret, const std::string &word) {
        return "# " + caret + "^\n! Unexpected '" + word +
               "' after the value: an expression is one word, without blanks (1+2, not 1 + "
               "2)\n* -1\n";
    };
    // Later checks build on this value, so the test stops here if it can't be set: %n*2 must give
    // 10, and the refused n=7 must leave the 5 in place.
    ASSERT_EQ(run("n=5").ret, 5);
    struct {
        const char *line;
        std::string out;
    } const cases[] = {
        {"1 + 2", refusal("   ", "+")},
        {"5 6", refusal("   ", "6")},
        {"n=5 junk", refusal("        ", "junk")},
        {"%n*2 extra words", refusal("          ", "extra")},
        {"'a b'   y=7", refusal("           ", "y=7")},
        {"2.5\tx", refusal("     ", "x")},
    };
    for (const auto &c : cases) {
        const Reply r = run(c.line);
        EXPECT_EQ(r.ret, -1) << c.line;
        EXPECT_EQ(r.out, c.out) << c.line;
        EXPECT_EQ(r.assignment, 0) << c.line; // an include file stops here
    }
    // The word y=7 was named in a refusal above but not evaluated, so no such variable exists.
    EXPECT_EQ(get_variable("y"), nullptr);
    // The refused line's own assignments do not take effect either, and an
    // assignment read back later in its word still sees its value.
    EXPECT_EQ(run("n=7 junk").ret, -1);
    EXPECT_EQ(run("m=3 junk").ret, -1);
    EXPECT_EQ(get_variable("m"), nullptr);
    EXPECT_EQ(run("(k=2)+k junk").ret, -1);
    EXPECT_EQ(get_variable("k"), nullptr);
    // Still 5: the refused "n=7 junk" changed nothing.
    EXPECT_EQ(run("%n").out, "* 5\n");
    EXPECT_EQ(run("(k=2)+k").out, "* 4\n");
    EXPECT_EQ(run("%k").out, "* 2\n");
    // Blanks or a tab after the value are no words.
    EXPECT_EQ(run("%n*2   ").out, "* 10\n");
    EXPECT_EQ(run("%n*2\t").out, "* 10\n");
}

// Radix 2 prints '#' and the full 32 digits, radix 16 prints '$' without leading zeros, and both
// show a negative number as its 32-bit pattern.
TEST_F(LangDispatch, IntegersPrintInTheSessionRadix) {
    ko_test::set_fake_radix(kCn, 2);
    EXPECT_EQ(run("5").out, "* #00000000000000000000000000000101\n");
    EXPECT_EQ(run("-1").out, "* #11111111111111111111111111111111\n");
    ko_test::set_fake_radix(kCn, 16);
    EXPECT_EQ(run("5").out, "* $5\n");
    // Input prefixes work whatever the radix: $7f+1 is 128, the handler doubles it to 256, and
    // that prints as $100.
    EXPECT_EQ(run("opt $7f+1").out, "* $100\n");
    EXPECT_EQ(run("-2").out, "* $fffffffe\n");
    EXPECT_EQ(run("2.5").out, "* 2.5\n"); // doubles are not affected
    // A session whose radix is unknown (it has gone away) gets decimal.
    ko_test::set_fake_radix(kCn, -1);
    EXPECT_EQ(run("255").out, "* 255\n");
    // Radix 8 has no notation of its own and falls back to decimal; in octal the 42 would read 52.
    ko_test::set_fake_radix(kCn, 8);
    EXPECT_EQ(run("two 'a' 'b'").out, "* 42\n");
}

TEST_F(LangDispatch, EverySignatureKindReachesItsHandler) {
    EXPECT_EQ(run("opt").out, "* 0\n");
    EXPECT_EQ(g_call, "opt 0 given 0/0");
    EXPECT_EQ(run("opt 21").out, "* 42\n");
    EXPECT_EQ(g_call, "opt 21 given 1/1");

    EXPECT_EQ(run("dbl 1").out, "* 0\n"); // an integer is taken as a double
    EXPECT_EQ(g_call, "dbl 1 quiet=0");
    EXPECT_EQ(run("dbl 1.5e1 QUIET").out, "* 0\n");
    EXPECT_EQ(g_call, "dbl 15 quiet=1");

    // All three bits are set, 1 + 2 + 4 = 7. The second "of" overwrites the 3 with $10, which is
    // 16.
    EXPECT_EQ(run("quals of 3 x 2.5 name 'n1' of $10").ret, 7);
    EXPECT_EQ(g_call,
              "quals 7 of=16 name=n1 x=2.500000"); // a repeated qualifier keeps the later value
    EXPECT_EQ(run("quals").ret, 0);

    Reply r = run("mixed 's' 1 2");
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.out, ""); // a row without a result shows nothing
    EXPECT_EQ(g_call, "mixed s 1 2 0 q0");
    EXPECT_EQ(run("mixed 's' 1 2 3 global").out, "");
    // The flag global is second in the signature, so it sets bit 1, which is the value 2.
    EXPECT_EQ(g_call, "mixed s 1 2 3 q2");
    r = run("mixed 's' 1 2 99 local");
    EXPECT_EQ(r.ret, -3); // a failure of a row without a result is still a failure
    EXPECT_EQ(r.out, "");

    EXPECT_EQ(run("half 5").out, "* 2.5\n");
    EXPECT_EQ(run("half 5").ret, 0);
    r = run("maybe 'x'");
    EXPECT_EQ(r.out, "* \"<x>\"\n");
    EXPECT_EQ(r.ret, 0);
    r = run("maybe 'x' null");
    EXPECT_EQ(r.out, "* (null)\n");
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(run("qual 'fast'").out, "* \"fast\"\n");

    // The percent signs in the first argument must come out unchanged both in the line the handler
    // prints and in the result line, so neither path may use the text as a format.
    r = run("fmt '%d-%s' 3 'x' 2.5 direct");
    EXPECT_EQ(r.out, "# %d-%s d:3 s:x f:2.500000 types=sdsf\n"
                     "* \"%d-%s d:3 s:x f:2.500000 types=sdsf\"\n");
    EXPECT_EQ(run("fmt 'f'").out, "* \"f types=s\"\n");
    // The row takes three values at most. The fourth is read where qualifiers are expected and is
    // refused there, with the caret just past it at position 15.
    EXPECT_EQ(run("fmt 'f' 1 2 3 4").out,
              "#                ^\n! Unexpected character when reading qualifiers\n* -1\n");

    r = run("nothing");
    EXPECT_EQ(r.ret, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(g_call, "nothing");
    r = run("fails");
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.out, "! it failed\n");
}

TEST_F(LangDispatch, HelpAtAnyDepth) {
    Reply r = run("?");
    EXPECT_EQ(r.ret, -1);
    // A search backwards that may start at 0 alone is a test for a prefix. The beginning and the
    // end of the listing are checked, so rows can be added in the middle of the table without
    // touching this test.
    EXPECT_EQ(r.out.rfind("# Choices at this point are:\n"
                          "#             two two strings\n"
                          "#             opt one optional int\n",
                          0),
              0u);
    EXPECT_NE(r.out.find("#             sub prefix for inner commands\n"
                         "# Type partial command and '?' for more help\n* -1\n"),
              std::string::npos);
    EXPECT_EQ(run("sub ?").out, "# Choices at this point are:\n"
                                "#           inner an inner command\n"
                                "# Type partial command and '?' for more help\n* -1\n");

    // Built from the row alone: the description, then each slash-separated text beside its
    // argument or qualifier. The row declares no result, so there is no "returns" line.
    const std::string mixed_help =
        "# The mixed command function is :\n"
        "# three args, one optional, two flags\n"
        "# And expects arguments of the following types:\n"
        "# <string>  s\n"
        "# <int>     a\n"
        "# <int>     b\n"
        "# Optional arguments\n"
        "# <int>     c\n"
        "# Zero or more of the following qualifiers may appear after the arguments:\n"
        "# local                local\n"
        "# global               global\n";
    // The help is the same wherever the question mark stands, before, after or among the
    // arguments, and the line returns as a failure with "* -1".
    EXPECT_EQ(run("mixed ?").out, mixed_help + "* -1\n");
    EXPECT_EQ(run("mixed 's' 1 2 ?").out, mixed_help + "* -1\n");
    // Among the qualifiers too the help ends with a result line.
    EXPECT_EQ(run("mixed 's' 1 2 3 local ?").out, mixed_help + "* -1\n");

    EXPECT_EQ(run("quals ?").out,
              "# The quals command function is :\n"
              "# qualifiers with values\n"
              "# There are no arguments to this command.\n"
              "# Zero or more of the following qualifiers may appear after the arguments:\n"
              "# of         <int>     the handle\n"
              "# name       <string>  a name\n"
              "# x          <real>    a real\n"
              "# This command returns <int>    .\n* -1\n");
    EXPECT_EQ(run("nothing ?").out, "# The nothing command function is :\n"
                                    "# no result\n"
                                    "# There are no arguments to this command.\n"
                                    "# No qualifiers can be added at the end of this command.\n"
                                    "* -1\n");
}

TEST_F(LangDispatch, OverLongInputIsRefusedNotCut) {
    const std::string v255(255, 'q');
    // The longest qualifier value that fits. The 2 is the mask for name alone, as returned by the
    // handler.
    EXPECT_EQ(run("quals name '" + v255 + "'").ret, 2);
    EXPECT_EQ(g_call, "quals 2 name=" + v255);

    Reply r = run("quals name '" + std::string(256, 'q') + "' of 1");
    EXPECT_EQ(r.ret, -1);
    EXPECT_NE(r.out.find("! Qualifier name value of 256 characters is too long (at most 255)\n"
                         "* -1\n"),
              std::string::npos);

    // A line of 1023 characters is taken, a longer one refused.
    const std::string arg(1023 - 6, 'a');
    EXPECT_EQ(run("len '" + arg + "'").ret, 1017);
    r = run("len '" + arg + "a'");
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.out, "! Command line of 1024 characters is too long (at most 1023)\n* -1\n");
    // Long results and long caret lines arrive whole.
    r = run("'" + std::string(1000, 'b') + "'");
    EXPECT_EQ(r.out, "* \"" + std::string(1000, 'b') + "\"\n");
    // The caret position is 1000 blanks plus the 5 characters of "two x". The 1010 characters
    // compared are the 2 of the prefix, 1005 blanks, the caret, the line end and the '!'.
    r = run(std::string(1000, ' ') + "two x");
    EXPECT_EQ(r.out.substr(0, 1010), "# " + std::string(1005, ' ') + "^\n!");
}

// With a variable passed, the result is stored there and not printed, although show is 1. The
// variable takes the type of each new result in turn.
TEST_F(LangDispatch, ResultsGoToTheVariableOrTheLogs) {
    Variable *v = make_variable(kCn, "target", 1);
    ko_test::clear_session_output(kCn);
    EXPECT_EQ(service_line(kCn, "opt 4", v, 1, nullptr, nullptr, nullptr), 8);
    EXPECT_EQ(v->type, vt_int);
    EXPECT_EQ(v->IntVar, 8);
    service_line(kCn, "half 3", v, 1, nullptr, nullptr, nullptr);
    EXPECT_EQ(v->type, vt_double);
    EXPECT_EQ(v->DoubleVar, 1.5);
    service_line(kCn, "qual 'fast'", v, 1, nullptr, nullptr, nullptr);
    EXPECT_EQ(v->type, vt_qualifier);
    EXPECT_EQ(v->StringVar, "fast");
    // A null result is stored as the text (null), with the type of a string; it is the return
    // value -1 that tells it from real text.
    EXPECT_EQ(service_line(kCn, "maybe 'a' null", v, 1, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(v->type, vt_string);
    EXPECT_EQ(v->StringVar, "(null)");
    EXPECT_EQ(ko_test::session_output(kCn), ""); // nothing printed

    char *log_buf = nullptr, *vlog_buf = nullptr;
    std::size_t log_len = 0, vlog_len = 0;
    // The stream allocates the buffer and sets pointer and length when it is flushed or closed.
    // Both logs are therefore closed before their text is read, and the buffers are freed by hand
    // at the end.
    FILE *log = open_memstream(&log_buf, &log_len);
    FILE *vlog = open_memstream(&vlog_buf, &vlog_len);
    ko_test::set_fake_radix(kCn, 16);
    service_line(kCn, "255", nullptr, 0, log, vlog, nullptr);
    // The first log gets no line end after a result, so the test writes a separator of its own.
    // The second log gets a session prefix and a line end from the dispatcher.
    std::fputc('|', log);
    service_line(kCn, "half 1", nullptr, 0, log, vlog, nullptr);
    std::fputc('|', log);
    service_line(kCn, "maybe 'z'", nullptr, 0, log, vlog, nullptr);
    std::fputc('|', log);
    service_line(kCn, "maybe 'z' null", nullptr, 0, log, vlog, nullptr);
    std::fclose(log);
    std::fclose(vlog);
    EXPECT_EQ(std::string(log_buf, log_len), "=> $ff|=> 0.5|=> \"<z>\"|* (null)");
    EXPECT_EQ(std::string(vlog_buf, vlog_len),
              "5:Ret => $ff\n5:Ret => 0.5\n5:Ret => \"<z>\"\n5:Ret * (null)\n");
    std::free(log_buf);
    std::free(vlog_buf);
}

TEST_F(LangDispatch, MalformedRowsArePROGRAMMINGErrors) {
    // Rows written out by hand, since PT_COMMAND checks signature against handler during the build
    // and would not accept them. The first has a type letter the signature syntax does not know;
    // the second promises a string to a handler that takes an int. The file name and number at the
    // end are what the error report quotes.
    PARSE_TREE bad[] = {
        PARSE_TREE{PT_TYPE_COMMAND, nullptr, "bad", "", "", "%d %x", 0, nullptr,
                   ko::lang::pt_handler_of<&opt_int>(), "table.cpp", 12},
        PARSE_TREE{PT_TYPE_COMMAND, nullptr, "odd", "", "", "%s = %d", 0, nullptr,
                   ko::lang::pt_handler_of<&opt_int>(), "table.cpp", 13},
        PT_END,
    };
    // Reported on the standard error; the server goes on, and the command
    // fails with an error line each time it is given.
    testing::internal::CaptureStderr();
    EXPECT_EQ(_xx_parse_args(&bad[0]), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "parser: Programming error in file table.cpp, line 12\n\"%d %x\"\n    ^ "
              "unexpected character\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(_xx_parse_args(&bad[1]), nullptr);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                testing::HasSubstr("line 13\n\"%s = %d\"\nhandler parameters do not match"));
    // The array lives in this body, so the application must be replaced before another line runs
    // after the test; TearDown does that.
    lang_install_application({bad, nullptr});
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2; ++i) {
        const Reply r = run("bad 1");
        EXPECT_EQ(r.ret, -1);
        EXPECT_EQ(r.out, "! Command bad cannot run: its table row is wrong\n* -1\n");
    }
    // Asking for help on such a row gives the error as well, since there is no valid signature to
    // describe.
    EXPECT_EQ(run("odd ?").out, "! Command odd cannot run: its table row is wrong\n* -1\n");
    testing::internal::GetCapturedStderr();
}

TEST_F(LangDispatch, MacrosAndScriptShortcutsExpand) {
    EXPECT_EQ(pre_process("  plain line"), "  plain line");
    // An unknown macro is turned into an echo command, so the message appears when the expanded
    // line is run.
    EXPECT_EQ(pre_process("@nosuch rest"), "echo '! macro nosuch not found'");
    EXPECT_EQ(pre_process("~run 1 2"), "include 'run.cmd' 1 2");
    EXPECT_EQ(pre_process("~ dir/run.x"), "include 'dir/run.x' ");
    // The ending .cmd is added when the last part of the path has no dot. A dot in a directory
    // name does not count, whereas "dir/run.x" above keeps its own ending.
    EXPECT_EQ(pre_process("~a.b/run"), "include 'a.b/run.cmd' ");
    // A name pasted between quotes could close the quote and add qualifiers
    // or commands: it is refused whole, as is a line that would not fit.
    const struct {
        std::string line, error;
    } refused[] = {
        {"~run' echo 1", "! Script name holds a quote or a control character\n"},
        {"~run\" 2", "! Script name holds a quote or a control character\n"},
        {"~r`x", "! Script name holds a quote or a control character\n"},
        {"~run\x01", "! Script name holds a quote or a control character\n"},
        {"@no'such", "! Macro name holds a quote or a control character\n"},
        {"@no\x7fsuch", "! Macro name holds a quote or a control character\n"},
        {"@" + std::string(80, 'm'), "! Macro name of 80 characters is too long (at most 79)\n"},
        {"~" + std::string(1010, 'r') + " 1",
         "! Command line of 1026 characters is too long (at most 1023)\n"},
        {std::string(1024, ' '), "! Command line of 1024 characters is too long (at most 1023)\n"},
    };
    // pre_process prints nothing itself: it returns no value and hands the reason back in the
    // string. The same line given to the dispatcher must print that reason followed by "* -1".
    for (const auto &c : refused) {
        std::string error;
        EXPECT_EQ(pre_process(c.line, &error), std::nullopt) << c.line;
        EXPECT_EQ(error, c.error) << c.line;
        const Reply r = run(c.line);
        EXPECT_EQ(r.ret, -1);
        EXPECT_EQ(r.out, c.error + "* -1\n");
    }
    // The length is 9 for "include '", 1000 for the name, 4 for ".cmd" and 2 for the closing quote
    // and blank. In the refused case above, 1010 and the extra "1" give 1026 in the same way.
    EXPECT_EQ(pre_process("~" + std::string(1000, 'r')).value().size(), 1015u);

    // The commands macro and macro-list are in the server's own table and not in test_tree, so the
    // lines from here on need that table.
    lang_install_application(ko_server_language());
    EXPECT_EQ(run("macro 'm' 'macro-list'").out, "* 0\n");
    EXPECT_EQ(run("macro 'M' 'macro-list'").out, "* 0\n"); // names are case-sensitive
    EXPECT_EQ(run("macro 'm' 'MACRO-LIST'").out,
              "# Overwriting macro m with value MACRO-LIST\n* 0\n");
    // The blanks before the @ are allowed, and the expansion in capitals still finds macro-list,
    // because commands ignore case while macro names do not.
    EXPECT_EQ(run("  @m").out, "# 'm'\t'MACRO-LIST'\n# 'M'\t'macro-list'\n* 0\n");
    // What follows the macro name is kept after the expansion, so the question mark asks for help
    // on macro-list.
    EXPECT_EQ(run("@m ?").out.rfind("# The macro-list command function is :\n", 0), 0u);
    Reply r = run("macro '" + std::string(80, 'n') + "' 'x'");
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.out, "! Macro name of 80 characters is too long (at most 79)\n* -1\n");
    // An expansion beyond the line length is refused whole.
    run("macro 'big' '" + std::string(1000, ' ') + "'");
    // The limit applies to the expanded line: 1000 blanks, one blank between and 30 digits make
    // 1031, although the line as typed is short.
    r = run("@big " + std::string(30, '1'));
    EXPECT_EQ(r.ret, -1);
    EXPECT_EQ(r.out, "! Command line of 1031 characters is too long (at most 1023)\n* -1\n");
}

} // namespace
