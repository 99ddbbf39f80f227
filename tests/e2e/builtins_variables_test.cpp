// Script variables through real ko.server sessions: set-* of every type, the
// listing, set-func with eval, input answered by the session, enc-password,
// and the limits on names and strings.

#include "ko_test/e2e_helpers.h"
#include "ko_test/tcp.h"
#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace ko_test;
using namespace std::chrono_literals;

// The rows build on each other in one session. The command name is accepted in capitals, %d2 reads
// the variable d2 and not d followed by a 2, and a double without a fraction prints as a whole
// number: 2.5 * 2 gives 5.
TEST(BuiltinsVariables, EveryTypeIsSetListedAndRead) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    expect_replies(*c,
                   {
                       {"set-int 'i' 3", "* 0\n"},
                       {"SET-DOUBLE 'd' 2.5", "* 0\n"},
                       {"set-double 'd2' 4", "* 0\n"},
                       {"set-string 's' 'a b'", "* 0\n"},
                       {"set-qualifier 'q' 'fast'", "* 0\n"},
                       {"set-int 'l' 9 local", "* 0\n"},
                       {"%i+1", "* 4\n"},
                       {"%d*2", "* 5\n"},
                       {"%d2", "* 4\n"},
                       {"%s+'!'", "* \"a b!\"\n"},
                       {"%l", "* 9\n"},
                       // Overwriting keeps the variable's place and takes the new type.
                       {"set-string 'i' 'now text'", "* 0\n"},
                       {"set-int x 3", "#          ^\n! Found an identifier when we were expecting "
                                       "arguments\n* -1\n"},
                   });
    // Variables are listed in the order they were first set, so i stays on top although it was
    // overwritten last and is now a string. Strings are shown in quotes and qualifiers without,
    // which is how the two types can be told apart. Only l, set with "local", is in the second
    // section.
    EXPECT_EQ(c->command("set-func"), "# Globals:\n"
                                      "# i                'now text'\n"
                                      "# d                2.5\n"
                                      "# d2               4\n"
                                      "# s                'a b'\n"
                                      "# q                fast\n"
                                      "# Current locals:\n"
                                      "# l                9\n"
                                      "* 0\n");
    // Variables are shared by every session.
    auto other = srv.connect();
    // A second connection reads the string set by the first, so globals live in the server and not
    // in the session.
    EXPECT_EQ(other->command("%s"), "* \"a b\"\n");
}

// set-func runs its second argument as a command line, stores the result with its type and also
// answers with it. With x at 3, the addition stores and shows 7; the multiplication with "hide"
// answers 0 but still stores 15. A failing command stores its result too, so e reads as -1
// afterwards.
TEST(BuiltinsVariables, SetFuncStoresTheResultOfACommand) {
    TempDir dir;
    ServerProcess srv(KO_SERVER_PATH, {}, in_folder(dir.path()));
    auto c = srv.connect();
    expect_replies(
        *c, {
                {"set-int 'x' 3", "* 0\n"},
                {"set-func 'y' 'eval int %x 4 add'", "* 7\n"},
                {"%y", "* 7\n"},
                {"set-func 'y' 'eval int %x 5 mult' hide", "* 0\n"},
                {"%y", "* 15\n"},
                {"set-func 's' \"eval string 'ab' 'cd'\"", "* 0\n"},
                {"%s", "* \"abcd\"\n"},
                {"set-func 'q' \"eval qualifier 'fast'\"", "* 0\n"},
                {"set-func 'f' 'eval double 1.5 2 mult'", "* 0\n"},
                {"%f", "* 3\n"},
                {"set-func 'p' \"printf '%03d' 7\"", "* 0\n"},
                {"%p", "* \"007\"\n"},
                {"set-func 'z' 5",
                 "#               ^\n! Argument 2 should be of type '%s': a quoted string, not the "
                 "integer 5\n* -1\n"},
                {"set-func 'z' '5'", "* 0\n"},
                {"%z", "* 5\n"},
                // A command whose result is null stores the text "(null)".
                {"set-func 'n' \"enc-password '" + std::string(46, 'p') + "'\"",
                 "! ERROR : Cannot code password\n* -1\n"},
                {"%n", "* \"(null)\"\n"},
                // A command that fails prints its own message; the target stays readable.
                {"set-func 'e' 'eval int 1 0 div'", "! Integer division by zero\n* -1\n"},
                {"%e", "* -1\n"},
                // `hide` hides a result, never a failure.
                {"set-func 'e' 'eval int 1 0 div' hide", "! Integer division by zero\n* -1\n"},
                {"set-func 'w' 'rem'", "* 0\n"},
                {"%w", "* 0\n"},
            });
    const std::string list = c->command("set-func");
    // The missing quotes show that q kept the qualifier type, and '007' that p was stored as a
    // string, with its leading zeros.
    EXPECT_NE(list.find("# q                fast\n"), std::string::npos) << list;
    EXPECT_NE(list.find("# p                '007'\n"), std::string::npos) << list;
}

// Integer division cuts toward zero and the remainder takes the sign of the dividend: -7 / 2 is
// -3, and -7 - (-3 * 2) leaves -1. Addition wraps at 32 bits, but dividing the smallest integer by
// -1 is refused, because 2147483648 does not fit; its remainder is simply 0. Doubles follow
// floating-point rules, so 1 / 0 is inf and not an error.
TEST(BuiltinsVariables, EvalCommands) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    // This wording is for the integer command. The double command has no "equal" in its message,
    // so its row spells out its own text.
    const std::string one_op = "! Can only do one off add/sub/mult/div/equal\n* -1\n";
    const std::string need = "! Need Optional Argument for basic maths\n* -1\n";
    expect_replies(
        *c, {
                {"eval int 5", "* 5\n"},
                {"eval int 5 2 add", "* 7\n"},
                {"eval int 5 2 sub", "* 3\n"},
                {"eval int 5 2 mult", "* 10\n"},
                {"eval int -7 2 div", "* -3\n"},
                {"eval int -7 2 mod", "* -1\n"},
                {"eval int 5 5 equal", "* 1\n"},
                {"eval int 5 4 equal", "* 0\n"},
                {"eval int 5 4 not-equal", "* 1\n"},
                {"eval int 2147483647 1 add", "* -2147483648\n"},
                {"eval int 5 2 div mod", one_op},
                {"eval int 5 add", need},
                {"eval int 5 0 div", "! Integer division by zero\n* -1\n"},
                {"eval int 5 0 mod", "! Integer division by zero\n* -1\n"},
                {"eval int -2147483647-1 -1 div",
                 "! Integer division overflow: -2147483648 / -1\n* -1\n"},
                {"eval int -2147483647-1 -1 mod", "* 0\n"},
                {"eval double 1.5", "* 1.5\n"},
                {"eval double 1.5 2 add", "* 3.5\n"},
                {"eval double 1 4 div", "* 0.25\n"},
                {"eval double 1 0 div", "* inf\n"},
                {"eval double 1 2 add sub", "! Can only do one off add/sub/mult/div\n* -1\n"},
                {"eval double 1 mult", "! Need Optional Argument for basic maths\n* -1\n"},
                {"eval string 'a' 'b' 'c' 'd' 'e' 'f' 'g' 'h'", "* \"abcdefgh\"\n"},
                {"eval qualifier 'x y'", "* \"x y\"\n"},
            });
    // The joined string must fit 999 characters: longer is refused, not cut.
    const std::string half(500, 'h');
    // 500 and 499 characters make exactly 999, the longest result allowed. The next check adds one
    // more and gets a null result.
    EXPECT_EQ(c->command("eval string '" + half + "' '" + std::string(499, 'i') + "'"),
              "* \"" + half + std::string(499, 'i') + "\"\n");
    EXPECT_EQ(c->command("eval string '" + half + "' '" + half + "'"),
              "! The joined string would be longer than 999 characters\n* (null)\n");
}

// Between the question and the answer the session is not at the prompt: the next line sent is
// taken as the value and not as a command. The test therefore waits for the question, sends the
// answer and then reads the variable back.
TEST(BuiltinsVariables, InputIsAnsweredByTheSession) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    struct InputCase {
        std::string type;
        std::string answer;
        std::string value;
    };
    // Integers are read with C prefixes, so 0x10 is 16 and a leading zero means octal: 010 is 8. A
    // string answer keeps its spaces.
    const std::vector<InputCase> cases = {
        {"int", "42", "* 42\n"},
        {"int", "0x10", "* 16\n"},
        {"int", "010", "* 8\n"},
        {"double", "2.5e1", "* 25\n"},
        {"string", "a b c", "* \"a b c\"\n"},
    };
    for (const auto &k : cases) {
        // The question comes without a prompt after it, so the line is sent on its own and the
        // reply is read only as far as the question.
        c->send_line("input 'Value?' 'v' " + k.type);
        EXPECT_EQ(crlf_to_lf(c->read_until("# Value?\r\n")), "# Value?\n") << k.type;
        // The row has no result: only the prompt follows.
        EXPECT_EQ(c->command(k.answer), "") << k.type;
        EXPECT_EQ(c->command("%v"), k.value) << k.type;
    }
    // An int answer that does not fit 32 bits is refused, not cut.
    c->send_line("input 'Value?' 'v' int");
    c->read_until("# Value?\r\n");
    // The number is 2^32 + 1, so keeping just its low 32 bits would have stored 1. The refusal is
    // a message without a result line.
    EXPECT_EQ(c->command("4294967297"), "! Cannot convert '4294967297' to int: out of range\n");
    // A qualifier value reads back as a word, so look at it in the listing.
    c->send_line("input 'Value?' 'v' qualifier");
    c->read_until("# Value?\r\n");
    EXPECT_EQ(c->command("slow"), "");
    EXPECT_NE(c->command("set-func").find("\n# v                slow\n"), std::string::npos);
    // With no type, or with two, the command is refused before it asks anything, so the next row
    // is read as a command again.
    expect_replies(
        *c, {
                {"input 'Value?' 'v'", "! Must specify one of int, double, string qualifier\n"},
                {"input 'Value?' 'v' int string",
                 "! Must specify one of int, double, string qualifier\n"},
            });
    // An answer longer than 999 characters is refused, not cut.
    c->send_line("input 'Long?' 'w' string");
    c->read_until("# Long?\r\n");
    // 1000 characters is one more than the limit.
    EXPECT_EQ(c->command(std::string(1000, 'a')),
              "! Input of 1000 characters is too long (at most 999)\n");
    // w had not been set before, and it reads as 0, so no part of the refused answer was stored.
    EXPECT_EQ(c->command("%w"), "* 0\n");
}

// Base64 turns 3 bytes into 4 characters, so the longest password accepted, 45 bytes, gives 15
// groups or 60 characters. One byte more is refused with a null result.
TEST(BuiltinsVariables, EncPasswordCodesBase64AndStaysOutOfTheLogs) {
    TempDir dir;
    const auto log = dir / "cmd.log";
    const auto vlog = dir / "verbose.log";
    ServerProcess srv(KO_SERVER_PATH, {"-log=" + log.string(), "-vlog=" + vlog.string()});
    auto c = srv.connect();
    std::string kkk_coded; // "kkk" codes as "a2tr"
    for (int i = 0; i < 15; ++i) kkk_coded += "a2tr";
    expect_replies(*c,
                   {
                       {"enc-password 'secret'", "* \"c2VjcmV0\"\n"},
                       {"enc-password ''", "* \"\"\n"},
                       {"enc-password '" + std::string(45, 'k') + "'", "* \"" + kkk_coded + "\"\n"},
                       {"enc-password '" + std::string(46, 'k') + "'",
                        "! ERROR : Cannot code password\n* (null)\n"},
                       {"set-func 'pw' \"enc-password 'secret'\"", "* 0\n"},
                   });
    // The server is shut down and waited for before the logs are read, so that everything it
    // writes to them is in the files by then.
    c->send_line("shutdown");
    EXPECT_TRUE(c->wait_closed());
    srv.process().wait();
    const std::string logs = read_file(log) + read_file(vlog);
    // The coded password was produced twice, once directly and once through set-func, and it must
    // not appear as a result in either log.
    EXPECT_EQ(logs.find("=> \"c2VjcmV0\""), std::string::npos) << logs;
    EXPECT_EQ(logs.find("Ret => \"c2VjcmV0\""), std::string::npos) << logs;
    // The masked entry shows that the result was logged with its text replaced. Without this
    // check, empty logs would pass as well.
    EXPECT_NE(logs.find("=> \"****\""), std::string::npos) << logs;
}

TEST(BuiltinsVariables, OverLongNamesAreRefused) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    const std::string name(256, 'n');
    const std::string refused = "! Variable name of 256 characters is too long (at most 255)\n"
                                "! Cannot create new variable\n* -1\n";
    // All five commands that create a variable share the same limit and the same pair of messages.
    // Dropping one character with substr(1) gives a name of 255, the longest that is accepted.
    expect_replies(*c, {
                           {"set-int '" + name + "' 1", refused},
                           {"set-double '" + name + "' 1", refused},
                           {"set-string '" + name + "' 'x'", refused},
                           {"set-qualifier '" + name + "' 'x'", refused},
                           {"set-func '" + name + "' '1'", refused},
                           {"set-int '" + name.substr(1) + "' 1", "* 0\n"},
                       });
}
