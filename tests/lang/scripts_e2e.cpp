// Scripts end to end: a real ko.server runs the script fixtures of
// tests/lang/scripts (copied into a temporary working folder, with two of
// its sub-folders on KOPATH) for a TCP session, and each include line gives
// exactly the session output of the table.  ^C is a real SIGINT sent to the
// server while a script runs.
#include "ko_test/e2e_helpers.h"
#include "ko_test/timing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace ko_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The fixtures in a fresh working folder.
struct ScriptFolder {
    TempDir dir;
    ScriptFolder() {
        fs::copy(fs::path(KO_SOURCE_DIR) / "tests/lang/scripts", dir.path(),
                 fs::copy_options::recursive);
    }
    ProcessOptions options() const {
        ProcessOptions opts = in_folder(dir.path());
        opts.env.push_back("KOPATH=" + (dir / "path_a").string() + ":" + (dir / "path_b").string() +
                           "/");
        return opts;
    }
};

class Scripts : public ::testing::Test {
  protected:
    ScriptFolder folder;
    ServerProcess server{KO_SERVER_PATH, {}, folder.options()};
    std::unique_ptr<TcpClient> c = server.connect();
};

TEST_F(Scripts, IncludeRunsLinesWithArgumentsAndResults) {
    std::string values32, values33;
    for (int i = 1; i <= 32; ++i) values32.append(" ").append(std::to_string(i));
    values33 = values32 + " 33";
    expect_replies(
        *c,
        {
            // Comment lines run nothing and are not echoed.
            {"include 'comments.cmd'", "a\n* 0\n"},
            {"include 'comments.cmd' echo", "#    \n# echo 'a'\na\n* 0\n"},
            // %0 is the name as given, %1.. the values of their own types.
            {"include 'args.cmd' 5 2.5 't' show-returns",
             "* \"args.cmd\"\n* 3\n* 5\n* 2.5\n* \"t\"\n* 0\n"},
            {"include 'nargs.cmd'" + values32 + " show-returns", "* 32\n* 32\n* 0\n"},
            {"include 'nargs.cmd'" + values33,
             "# " + std::string(std::string("include 'nargs.cmd'" + values33).size(), ' ') +
                 "^\n! Unexpected character when reading qualifiers\n* -1\n"},
            // A last line without a line end runs too.
            {"include 'nolf.cmd'", "first\nlast\n* 0\n"},
            // The first failing line ends the script, which then fails
            // and says where.
            {"include 'fail.cmd'", "one\n! Can only do one off add/sub/mult/div/equal\n"
                                   "! Include file 'fail.cmd' stopped at line 2: eval int 5 "
                                   "2 div mod\n* -1\n"},
            // A caret points into the failing line, shown above it.
            {"include 'syntax.cmd'",
             "! Cannot div type 3 and 1\n! Type 3 is the word n, type 1 an integer\n"
             "! A name at the start of a word is a word, not a variable: write %n to read the "
             "variable n\n# sleep n/5\n#          ^\n! Unknown character found in the "
             "arguments\n* -1\n! Include file 'syntax.cmd' stopped at line 2: sleep n/5\n"
             "* -1\n"},
            // A script that goes on past a failing line names it there;
            // one inside another names itself, the outer one does not.
            {"include 'fail.cmd' no-exit-error",
             "one\n! Can only do one off add/sub/mult/div/equal\n! Include file 'fail.cmd' line "
             "2 failed (no-exit-error: it goes on): eval int 5 2 div mod\ntwo\n* 0\n"},
            {"include 'keep_going.cmd'",
             "one\n! Can only do one off add/sub/mult/div/equal\n! Include file 'fail.cmd' line "
             "2 failed (no-exit-error: it goes on): eval int 5 2 div mod\ntwo\nafter\n* 0\n"},
            {"include 'nested_fail.cmd'",
             "outer\none\n! Can only do one off add/sub/mult/div/equal\n! Include file "
             "'fail.cmd' stopped at line 2: eval int 5 2 div mod\n* -1\n"},
            {"include 'nested_fail.cmd' no-exit-error",
             "outer\none\n! Can only do one off add/sub/mult/div/equal\n! Include file "
             "'fail.cmd' stopped at line 2: eval int 5 2 div mod\nouter again\n* 0\n"},
            // Only a command's -1 ends it: not -2, not a bare -1.
            {"include 'results.cmd'",
             "still here\n! Include file 'results.cmd' stopped at line 4: eval int -1\n* "
             "-1\n"},
            {"include 'ret.cmd'", "before\n* 7\n"},
            // A script's result is its own return value, not that of a
            // script it ran.
            {"include 'inner_ret.cmd'", "before\nouter\n* 0\n"},
            {"include 'nosuch.cmd'", "! Can't open file nosuch.cmd.\n* -1\n"},
            {"include 'path_a'", "! Can't open file path_a.\n* -1\n"},
            // Found along KOPATH: the first directory that has it.
            {"include 'both.cmd'", "a\n* 0\n"},
            {"include 'only_b.cmd'", "found in b\n* 0\n"},
            {"include 'deep.cmd' 1",
             "1\n2\n3\n4\n5\n6\n7\n8\n! Current maximum include depth (8) exceeded\n* -1\n"},
            // Passwords never show in echoed lines.
            {"include 'secret.cmd' echo",
             "# enc-password '****'\n# if 0 \"read 0 0 0 1 1 1 user 'u' password '****'\"\n"
             "* 0\n"},
        });
}

TEST_F(Scripts, MacrosAndScriptShortcuts) {
    expect_replies(*c,
                   {
                       {"macro 'm' 'echo'", "* 0\n"},
                       {"@m 'rest'", "rest\n* 0\n"},
                       {"@nosuch", "! macro nosuch not found\n* 0\n"},
                       {"macro 'm' 'include'", "# Overwriting macro m with value include\n* 0\n"},
                       {"@m 'run.cmd' 3 4", "# 3 4\n* 0\n"},
                       {"macro-list", "# 'm'\t'include'\n* 0\n"},
                       {"~run 1 2", "# 1 2\n* 0\n"},
                       {"~ path_b/only_b.cmd", "found in b\n* 0\n"},
                       {"~run' echo", "! Script name holds a quote or a control character\n* -1\n"},
                       {"@a\"b", "! Macro name holds a quote or a control character\n* -1\n"},
                   });
}

TEST_F(Scripts, LoopsAndConditionals) {
    expect_replies(
        *c,
        {
            {"include 'for.cmd' 1 3", "1\n2\n3\nafter\n4\n* 0\n"},
            {"include 'for.cmd' 3 1", "3\n2\n1\nafter\n0\n* 0\n"},
            {"include 'forstep.cmd' 1 10 3", "1\n4\n7\n10\n* 0\n"},
            {"include 'forstep.cmd' 1 2 0", "1\n* 0\n"},
            {"include 'foreach.cmd'", "a\nb\nc\nc\n* 0\n"},
            {"include 'dowhile.cmd'", "1\n2\n3\n* 0\n"},
            {"include 'nested.cmd'", "# 1x\n# 1y\n# 2x\n# 2y\n* 0\n"},
            {"include 'if.cmd' 1", "yes\n* 3\n"},
            {"include 'if.cmd' 0", "no return\n* 0\n"},
            {"if 0 'quit'", "* 0\n"},
            {"if 1 \"echo 'x'\"", "x\n* 0\n"},
            // Loops left open are tidied when their script ends.
            {"include 'openloop.cmd'", "body\n# Note tidying incomplete loop type 0\n* 0\n"},
            {"include 'nonext.cmd'", "! Loop stack is empty, next without for error\n"
                                     "! Include file 'nonext.cmd' stopped at line 1: next\n"
                                     "* -1\n"},
            {"include 'nowhile.cmd'", "! Unexpected loop type 0 at next command\n"
                                      "! Include file 'nowhile.cmd' stopped at line 2: while 0\n"
                                      "# Note tidying incomplete loop type 0\n* -1\n"},
            // A script cannot close a loop of the script that ran it;
            // the innermost file says where.
            {"include 'outer_next.cmd'", "! Loop stack is empty, next without for error\n"
                                         "! Include file 'nonext.cmd' stopped at line 1: next\n"
                                         "# Note tidying incomplete loop type 0\n* -1\n"},
            // Loops work only in scripts.
            {"for 'i' 1 2", "! Not include file, Cannot lsek\n! Cannot seek on input path\n"},
            {"do", "! Not include file, Cannot lsek\n! Cannot seek on input path\n* -1\n"},
            {"next", "! Loop stack is empty, next without for error\n"},
            {"while 1", "! Loop stack is empty, while without do error\n* -1\n"},
        });
}

TEST_F(Scripts, LoopStackHoldsTwentyNineLoops) {
    std::string script;
    for (int i = 0; i < 30; ++i) script += "for 'v' 1 1\n";
    write_file(folder.dir / "full.cmd", script);
    std::string notes;
    for (int i = 0; i < 29; ++i) notes += "# Note tidying incomplete loop type 0\n";
    expect_replies(*c, {{"include 'full.cmd'",
                         "! Loop stack Full\n! Include file 'full.cmd' stopped at line 30: for 'v' "
                         "1 1\n" +
                             notes + "* -1\n"}});
}

// KOPATH gives at most 20 directories, and a path made of a directory and
// the file name must fit 1024 characters: longer ones are refused, never cut.
TEST(ScriptsKoPath, TwentyDirectoriesAndPathsThatFit) {
    ScriptFolder folder;
    {
        std::string kopath;
        for (int i = 1; i <= 20; ++i) kopath += "nowhere" + std::to_string(i) + ":";
        kopath += "path_b";
        ProcessOptions opts = in_folder(folder.dir.path());
        opts.env.push_back("KOPATH=" + kopath);
        ServerProcess server(KO_SERVER_PATH, {}, opts);
        auto c = server.connect();
        expect_replies(
            *c, {{"include 'only_b.cmd'", "! ERROR: Too Many paths parsing ko_path '" + kopath +
                                              "' kopath.\n! Can't open file only_b.cmd.\n* -1\n"},
                 {"include 'path_b/only_b.cmd'", "found in b\n* 0\n"}});
    }
    {
        ProcessOptions opts = in_folder(folder.dir.path());
        opts.env.push_back("KOPATH=" + std::string(1000, 'd') + "/");
        ServerProcess server(KO_SERVER_PATH, {}, opts);
        auto c = server.connect();
        const std::string fits(23, 'f'), too_long(24, 'f');
        expect_replies(*c,
                       {{"include '" + fits + "'", "! Can't open file " + fits + ".\n* -1\n"},
                        {"include '" + too_long + "'",
                         "! Include path of 1025 characters is too long (at most 1024)\n* -1\n"}});
    }
}

// ^C: SIGINT to the server while the session's script runs.
struct CtrlCCase {
    std::string name;
    std::string line;
    std::string reply;
};

void PrintTo(const CtrlCCase &k, std::ostream *os) {
    *os << k.name;
}

// The do ... while 1 loop that ^C left open.
const std::string kDoNote = "# Note tidying incomplete loop type 2\n";

class ScriptsCtrlC : public Scripts, public ::testing::WithParamInterface<CtrlCCase> {};

TEST_P(ScriptsCtrlC, GivesThePromptBackAndTheServerGoesOn) {
    const CtrlCCase &k = GetParam();
    c->send_line(k.line);
    const std::string started = c->read_until("\r\n");
    const auto sent = std::chrono::steady_clock::now();
    server.process().signal(SIGINT);
    const std::string reply = crlf_to_lf(started + c->read_until("> ", 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, ko_test::late(0s));
    EXPECT_EQ(reply, k.reply + "> ");
    // The session and the server go on serving.
    EXPECT_EQ(c->command("5"), "* 5\n");
    auto other = server.connect();
    EXPECT_EQ(other->command("include 'ret.cmd'"), "before\n* 7\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptsCtrlC,
    // A script that ^C ended fails.
    ::testing::Values(CtrlCCase{"forever", "include 'forever.cmd'",
                                "looping\n! Include file aborted with ^C\n" + kDoNote + "* -1\n"},
                      CtrlCCase{"for_step_0", "include 'spin.cmd'",
                                "counting\n! Include file aborted with ^C\n"
                                "# Note tidying incomplete loop type 0\n* -1\n"},
                      CtrlCCase{"nested", "include 'nest_forever.cmd'",
                                "looping\n! Include file aborted with ^C\n" + kDoNote +
                                    "! Include file aborted with ^C\n* -1\n"},
                      // The ^C qualifiers: only the inner script ends, returning 0 or -1.
                      CtrlCCase{"mask_cntrl_c", "include 'masked.cmd'",
                                "looping\n! Inner Include file aborted with ^C \n" + kDoNote +
                                    "outer goes on\n* 0\n"},
                      CtrlCCase{"cntrl_c_ret_neg", "include 'retneg.cmd'",
                                "looping\n! Inner Include file aborted with ^C \n" + kDoNote +
                                    "* -1\n"}),
    [](const ::testing::TestParamInfo<CtrlCCase> &info) { return info.param.name; });

// The start-up file runs through the same include path: macros, loops and
// nested scripts work in it, and what it defines stays for the sessions.
// The file ends inside a loop.
TEST(ScriptsStartup, StartupFileRunsLikeAnInclude) {
    ScriptFolder folder;
    ServerProcess server(KO_SERVER_PATH, {"-startup=start.inc"}, folder.options());
    auto c = server.connect();
    EXPECT_EQ(c->command("@greet 'hi'"), "hi\n* 0\n");
    // The loop the file left open is not taken for a later script's.
    EXPECT_EQ(c->command("include 'for.cmd' 1 2"), "1\n2\nafter\n3\n* 0\n");
    const std::string out = crlf_to_lf(server.process().output());
    EXPECT_NE(out.find("Executing initialization commands from start.inc\n# count 1\n# count 2\n"),
              std::string::npos)
        << out;
}

} // namespace
