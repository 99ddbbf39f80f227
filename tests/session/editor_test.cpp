// The line editor: completion cycling, redraw forms, history limits and
// files, and the terminal width query.

#include "session_fixture.h"

#include "session/editor.h"

#include "ko_test/tempdir.h"

#include <sys/stat.h>
#include <thread>

using namespace session_test;
using namespace std::chrono_literals;

namespace {

void two_candidates(const char *text, sv_linenoiseCompletions *lc) {
    std::string t = text;
    if (t == "mo") {
        sv_linenoiseAddCompletion(lc, "module");
        sv_linenoiseAddCompletion(lc, "motor");
    } else if (t == "ec") {
        sv_linenoiseAddCompletion(lc, "echo ");
    }
}

class SessionEditor : public SessionTest {
  protected:
    void SetUp() override {
        SessionTest::SetUp();
        cd().echo_mode = 1;
        sv_linenoiseSetCompletionCallback(two_candidates);
    }
    void TearDown() override {
        sv_linenoiseSetCompletionCallback(nullptr);
        sv_linenoiseSetMultiLine(0);
        sv_linenoiseMaskModeDisable();
        SessionTest::TearDown();
    }

    // Feeds keys to the editor; returns the result of the last byte.
    SvByte type(const std::string &keys) {
        SvByte r = SvByte::More;
        for (unsigned char c : keys) r = sv_process_byte(kCn, c);
        return r;
    }
    std::string line() { return std::string(cd().input.data(), cd().len); }
};

} // namespace

TEST_F(SessionEditor, TabCyclesThroughCandidates) {
    struct Case {
        const char *name;
        std::string keys;
        std::string line;
        bool bell;
    };
    const std::vector<Case> cases = {
        {"first candidate", "mo\t", "module", false},
        {"second candidate", "mo\t\t", "motor", false},
        {"back to the text typed, with a bell", "mo\t\t\t", "mo", true},
        {"ESC restores the text typed", "mo\t\t\x1b", "mo", false},
        {"another key keeps the candidate", "mo\t\tX", "motorX", false},
        {"one candidate: TAB again does nothing", "ec\t\t", "echo ", false},
        {"no candidate: a bell", "zz\t", "zz", true},
    };
    for (const auto &tc : cases) {
        cd().inp_state = InpState::First;
        EXPECT_EQ(type(tc.keys), SvByte::More) << tc.name;
        EXPECT_EQ(line(), tc.line) << tc.name;
        EXPECT_EQ(received().find('\x07') != std::string::npos, tc.bell) << tc.name;
        type("\x15"); // leaves completion, empties the line
    }
    // The completed line is what runs.
    cd().inp_state = InpState::First;
    EXPECT_EQ(type("mo\t\r"), SvByte::Line);
    EXPECT_STREQ(cd().input.data(), "module");
}

TEST_F(SessionEditor, TabIsInsertedWithoutCompletion) {
    sv_linenoiseSetCompletionCallback(nullptr);
    type("a\tb");
    EXPECT_EQ(line(), "a\tb");
}

TEST_F(SessionEditor, LineHoldsAtMost1023Characters) {
    type(std::string(1100, 'q'));
    EXPECT_EQ(cd().len, 1023u);
    EXPECT_EQ(type("\r"), SvByte::Line);
}

TEST_F(SessionEditor, MaskModeAndMultiLineRedraw) {
    sv_linenoiseMaskModeEnable();
    type("abc");
    EXPECT_EQ(received(), "***");
    sv_linenoiseMaskModeDisable();

    sv_linenoiseSetMultiLine(1);
    cd().cols = 10;
    type("defghijklmnopqrstu"); // 2 + 21 characters over 10 columns
    std::string out = received();
    EXPECT_EQ(cd().maxrows, 3u);
    EXPECT_NE(out.find("> abcdefghijklmnopqrstu"), std::string::npos);
    // The cursor goes back to column 3 of the third row.
    EXPECT_EQ(out.substr(out.size() - 5), "\r\x1b[3C");
}

TEST_F(SessionEditor, HistoryLimitsAndFiles) {
    client_descriptor &c = cd();
    for (const char *l : {"a", "b", "b", "c"}) sv_linenoiseHistoryAdd(&c, l);
    EXPECT_EQ(c.history, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(sv_linenoiseHistorySetMaxLen(kCn, 2), 1);
    EXPECT_EQ(c.history, (std::vector<std::string>{"b", "c"}));
    sv_linenoiseHistoryAdd(&c, "d");
    EXPECT_EQ(c.history, (std::vector<std::string>{"c", "d"}));
    EXPECT_EQ(sv_linenoiseHistorySetMaxLen(kCn + 1, 5), -1);

    ko_test::TempDir dir;
    auto file = dir / "hist";
    ASSERT_EQ(sv_linenoiseHistorySave(kCn, file.c_str()), 0);
    EXPECT_EQ(ko_test::read_file(file), "c\nd\n");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ko_test::write_file(file, "x\r\ny\n");
    EXPECT_EQ(sv_linenoiseHistorySetMaxLen(kCn, 10), 1);
    sv_freeHistory(&c);
    ASSERT_EQ(sv_linenoiseHistoryLoad(kCn, file.c_str()), 0);
    EXPECT_EQ(c.history, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(sv_linenoiseHistoryLoad(kCn, (dir / "missing").c_str()), -1);
    EXPECT_EQ(sv_linenoiseHistorySetMaxLen(kCn, 0), 1);
    EXPECT_TRUE(c.history.empty());
    EXPECT_EQ(sv_linenoiseHistoryAdd(&c, "z"), 0);
}

TEST_F(SessionEditor, TerminalWidthQuery) {
    std::thread terminal([this] {
        // Answers like a terminal of 132 columns with the cursor at 7.
        EXPECT_EQ(received_through("\x1b[6n"), "\x1b[6n");
        send_peer("\x1b[3;7R");
        EXPECT_EQ(received_through("\x1b[6n"), "\x1b[999C\x1b[6n");
        send_peer("\x1b[3;132R");
    });
    EXPECT_EQ(sv_getColumns(server_fd, server_fd), 132);
    terminal.join();
    EXPECT_EQ(received(), "\x1b[125D");
    // A client that does not answer: 80.
    EXPECT_EQ(sv_getColumns(server_fd, server_fd, 100ms), 80);
    // A malformed answer: 80.
    send_peer("\x1b[xR");
    EXPECT_EQ(sv_getColumns(server_fd, server_fd, 100ms), 80);
}

TEST_F(SessionEditor, TerminalWidthAnswersArrivingWithTypedBytes) {
    // A typed byte before the answers, both answers and the next command
    // come in one segment: the typed byte and the command are left for
    // their reader, in order.
    send_peer("\n\x1b[3;7R\x1b[3;132R42\r");
    EXPECT_EQ(sv_getColumns(server_fd, server_fd), 132);
    EXPECT_EQ(received(), "\x1b[6n\x1b[999C\x1b[6n\x1b[125D");
    ASSERT_TRUE(cd().has_input());
    EXPECT_EQ(sv_getc(kCn), '\n');
    EXPECT_EQ(sv_getc(kCn), '4');
    EXPECT_EQ(sv_getc(kCn), '2');
    EXPECT_EQ(sv_getc(kCn), '\r');
    EXPECT_FALSE(cd().has_input());
}

TEST_F(SessionEditor, TerminalWidthQueryHandsBackEveryOtherByte) {
    // Bytes that are not an answer (typed ahead, other key sequences, a
    // query that times out) stay input, in the order they came.
    struct Case {
        std::string sent;
        int width;
        std::string left;
    };
    const Case cases[] = {
        {"ab\x1b[3;7R\x1b[3;132Rcd", 132, "abcd"},
        {"x\x1b[3;7Ry\x1b[3;132Rz", 132, "xyz"},
        {"\x1b[A\x1b\x1b[3;7R\x1b[3;132R", 132, "\x1b[A\x1b"},
        {"ls\r\n", 80, "ls\r\n"},
        {"q\x1b[3;", 80, "q\x1b[3;"},
        {"\x1b[3;7Rw\x1b[3;", 80, "w\x1b[3;"},
        {"\x1b[xR1", 80, "\x1b[xR1"},
    };
    for (const Case &t : cases) {
        send_peer(t.sent);
        EXPECT_EQ(sv_getColumns(server_fd, server_fd, 100ms), t.width) << t.sent;
        received();
        std::string left;
        while (cd().has_input()) left.push_back(static_cast<char>(sv_getc(kCn)));
        EXPECT_EQ(left, t.left) << t.sent;
    }
}
