// Include files run for a session: comments, echo, errors, return, ^C,
// nesting, loops that move the read position, and over-long lines.

#include "session_fixture.h"

#include "common/unique_fd.h"
#include "ko_test/tempdir.h"

#include <charconv>
#include <fcntl.h>
#include <vector>

using namespace session_test;

namespace {

// Each test writes an include file, runs it through sv_include_file and compares the lines that
// reached the callback, the result, and what was left in the session's state. The callback stands
// in for the interpreter, so a test scripts errors, ^C or seeks simply by the words it puts in the
// file.
class SessionInclude : public SessionTest {
  protected:
    void SetUp() override {
        SessionTest::SetUp();
        // The interpreter stand-in: records each line and acts on a few words.
        on_script_line = [this](int cn, const std::string &line, int *was_value) {
            // Recorded before the line is acted on, so failing lines appear too, and an include
            // line comes before the lines of the file it opens.
            ran.push_back(line);
            if (line == "fail") return -1;
            if (line == "fail2") return -2;
            if (line == "value-1") {
                // Marks the -1 as an ordinary value, which is why "value-1" does not end a file
                // where "fail" does.
                if (was_value) *was_value = 1;
                return -1;
            }
            if (line == "return") {
                sv_break_include = 1;
                return 0;
            }
            if (line == "ctrlc") sv_quit = sv_quit + 1;
            if (line == "ctrlc2") sv_quit = sv_quit + 2;
            // The mark line has already been read here, so the position kept is the start of the
            // line after it.
            if (line == "mark") mark = sv_lseek(cn, 0, SEEK_CUR);
            // The count drops only on a jump line, because && tests the word first. Once it is
            // used up, the line does nothing and reading goes on.
            if (line == "jump" && jumps-- > 0) sv_lseek(cn, mark, SEEK_SET);
            if (line == "quit") sv_disconnect_client(cn);
            if (line == "getline" || line == "gettop") {
                char buf[256];
                char *r = line == "getline" ? sv_getline(cn, buf, sizeof buf)
                                            : sv_getline_top(cn, buf, sizeof buf);
                got.push_back(r ? std::string(r) : "<null>");
            }
            if (line.rfind("include ", 0) == 0) {
                // include <file> <mask>
                auto sp = line.rfind(' ');
                int mask = std::stoi(line.substr(sp + 1));
                // For "include inner.inc 1" the last blank is at 17, so the name is the 9
                // characters from 8.
                std::string name = line.substr(8, sp - 8);
                ko::unique_fd fd(::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC));
                // The result is computed before fd closes, so every enclosing file stays open
                // while a nested one runs.
                return sv_include_file(cn, fd.get(), 0, 1, 0, mask);
            }
            int v = 0;
            auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
            // Only a line that is a number to its last character gives its value: "7" returns 7,
            // while "  # not a comment" and other words return 0.
            if (ec == std::errc() && p == line.data() + line.size()) return v;
            return 0;
        };
    }

    // Rewrites main.inc on each call but leaves ran and got alone, so a test that runs twice must
    // clear ran itself.
    int run(const std::string &text, int echo = 0, int exit_on_error = 1, int mask = 0) {
        write_file(dir / "main.inc", text);
        ko::unique_fd fd(::open((dir / "main.inc").c_str(), O_RDONLY | O_CLOEXEC));
        return sv_include_file(kCn, fd.get(), echo, exit_on_error, 0, mask);
    }

    void write_file(const std::filesystem::path &p, const std::string &text) {
        ko_test::write_file(p, text);
    }

    ko_test::TempDir dir;
    std::vector<std::string> ran;
    std::vector<std::string> got;
    long mark = 0;
    int jumps = 0;
};

using Lines = std::vector<std::string>;

} // namespace

TEST_F(SessionInclude, CommentsEchoAndResult) {
    // Only a # or * in the first column makes a comment, which is neither echoed nor run; the
    // indented one goes through as a line. The result is that of the last line, 7.
    EXPECT_EQ(run("# comment\n*note\n  # not a comment\n7\n", 1), 7);
    EXPECT_EQ(ran, (Lines{"  # not a comment", "7"}));
    EXPECT_EQ(received(), "#   # not a comment\r\n# 7\r\n");
    EXPECT_EQ(cd().include_lvl, 0);
    EXPECT_EQ(cd().in, server_fd);
}

TEST_F(SessionInclude, ErrorsEndTheFileOnlyWhenAsked) {
    struct Case {
        std::string text;
        int exit_on_error;
        int result;
        Lines ran;
    };
    // Only a plain -1 stops a file, and only with exit_on_error set: -2 lets "3" run and become
    // the result. A last line without a line end still runs.
    const std::vector<Case> cases = {
        {"1\nfail\n2\n", 1, -1, {"1", "fail"}},
        {"1\nfail\n2\n", 0, 2, {"1", "fail", "2"}},
        {"fail2\n3\n", 1, 3, {"fail2", "3"}},
        {"value-1\n4\n", 1, 4, {"value-1", "4"}},
        {"1\nreturn\n2\n", 1, 0, {"1", "return"}},
        {"5\nlast line without end", 1, 0, {"5", "last line without end"}},
    };
    for (const auto &tc : cases) {
        ran.clear();
        EXPECT_EQ(run(tc.text, 0, tc.exit_on_error), tc.result) << tc.text;
        EXPECT_EQ(ran, tc.ran) << tc.text;
    }
}

TEST_F(SessionInclude, OverlongLineFailsWholeAndNeverRunsInPieces) {
    std::string text = std::string(1500, 'a') + "\nnext\n";
    EXPECT_EQ(run(text, 0, 0), 0);
    EXPECT_EQ(ran, (Lines{"next"}));
    EXPECT_EQ(received(), "! Include file line longer than 1023 characters\r\n");
    ran.clear();
    // With exit_on_error the same long line ends the file, so not even "next" runs.
    EXPECT_EQ(run(text, 0, 1), -1);
    EXPECT_TRUE(ran.empty());
    // 1023 characters are still a line.
    ran.clear();
    EXPECT_EQ(run(std::string(1023, 'b') + "\n"), 0);
    ASSERT_EQ(ran.size(), 1u);
    EXPECT_EQ(ran[0].size(), 1023u);
}

TEST_F(SessionInclude, NestingStopsAtEightLevels) {
    write_file(dir / "self.inc", "include self.inc 0\n");
    testing::internal::CaptureStderr();
    // main.inc is level 1 and self.inc fills levels 2 to 8, so eight lines run. The eighth asks
    // for a ninth level, and its -1 ends each file on the way out.
    EXPECT_EQ(run("include self.inc 0\n"), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "server: Current maximum include depth (8) exceeded"),
              std::string::npos);
    EXPECT_EQ(ran.size(), 8u);
    EXPECT_EQ(cd().include_lvl, 0);
    EXPECT_EQ(cd().in, server_fd);
}

TEST_F(SessionInclude, CtrlCWithAndWithoutMask) {
    struct Case {
        int mask;
        std::string text;
        int result;
        int quit_after;
        std::string message;
    };
    const std::vector<Case> cases = {
        // A stopped file fails, whatever its last line answered.
        {0, "ctrlc\n2\n", -1, 1, "! Include file aborted with ^C\r\n"},
        {1, "ctrlc\n2\n", 0, 0, "! Inner Include file aborted with ^C \r\n"},
        {2, "ctrlc\n2\n", -1, 0, "! Inner Include file aborted with ^C \r\n"},
        {3, "ctrlc\n2\n", -1, 0, "! Inner Include file aborted with ^C \r\n"},
        // A second ^C stands, so the enclosing files end too.
        {1, "ctrlc2\n2\n", -1, 2, "! Inner Include file aborted with ^C \r\n"},
    };
    for (const auto &tc : cases) {
        ran.clear();
        // Some cases leave sv_quit at 1 or 2, which would otherwise carry over into the next run.
        sv_quit = 0;
        EXPECT_EQ(run(tc.text, 0, 1, tc.mask), tc.result) << tc.mask;
        EXPECT_EQ(ran.size(), 1u) << tc.mask;
        EXPECT_EQ(sv_quit.load(), tc.quit_after) << tc.mask;
        EXPECT_EQ(received(), tc.message) << tc.mask;
    }
    // A masked inner file stops alone and the outer one goes on.
    ran.clear();
    sv_quit = 0;
    write_file(dir / "inner.inc", "ctrlc\nnever\n");
    // Mask 1 clears the ^C and makes the inner include return 0, so the outer file continues even
    // with exit_on_error set.
    EXPECT_EQ(run("include inner.inc 1\nafter\n"), 0);
    EXPECT_EQ(ran, (Lines{"include inner.inc 1", "ctrlc", "after"}));
}

TEST_F(SessionInclude, LoopsMoveTheReadPosition) {
    jumps = 2;
    // Two jumps go back to "body" and the third falls through to "end", so body and jump each run
    // three times.
    EXPECT_EQ(run("mark\nbody\njump\nend\n"), 0);
    EXPECT_EQ(ran, (Lines{"mark", "body", "jump", "body", "jump", "body", "jump", "end"}));
}

TEST_F(SessionInclude, CommandsReadFurtherLines) {
    // sv_getline reads the file, sv_getline_top the session's connection.
    send_peer("typed\r\n");
    // "data line" is taken by the first getline, so it never runs as a command; the last getline
    // finds the file at its end.
    EXPECT_EQ(run("getline\ndata line\ngettop\nafter\ngetline\n"), 0);
    EXPECT_EQ(ran, (Lines{"getline", "gettop", "after", "getline"}));
    // The end of the file ends the reading, not the session.
    EXPECT_EQ(got, (Lines{"data line", "typed", "<null>"}));
    EXPECT_TRUE(cd().valid);
}

TEST_F(SessionInclude, ConnectionBytesReceivedTogetherWaitForTheirReaders) {
    // Both answers arrive at once; the file line between them is still read
    // from the file, and the second answer is kept for the second reader.
    send_peer("first\r\nsecond\r\n");
    EXPECT_EQ(run("gettop\ngetline\nfrom the file\ngettop\n"), 0);
    EXPECT_EQ(got, (Lines{"first", "from the file", "second"}));
    // The second answer was read up to its CR, so only its LF is left on the connection.
    EXPECT_EQ(sv_getc(kCn), '\n');
    EXPECT_FALSE(cd().has_input());
}

TEST_F(SessionInclude, QuitInsideAScriptEndsIt) {
    testing::internal::CaptureStdout();
    run("quit\nnever\n");
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ran, (Lines{"quit"}));
    EXPECT_FALSE(cd().valid);
}
