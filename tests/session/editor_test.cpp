// The line editor: completion cycling, redraw forms, history limits and
// files, and the terminal width query.

#include "session_fixture.h"

#include "session/editor.h"

#include "ko_test/tempdir.h"

#include <fcntl.h>
#include <random>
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

TEST_F(SessionEditor, LineLongerThan1023CharactersIsRefusedNotCut) {
    // The line keeps 1023 characters; the end of a line that lost some
    // refuses it rather than run what is left, and keeps it out of the
    // history.  The next line is taken again.
    type("ok\r");
    type(std::string(1100, 'q'));
    EXPECT_EQ(cd().len, 1023u);
    EXPECT_EQ(type("\r"), SvByte::Dropped);
    EXPECT_EQ(cd().history, (std::vector<std::string>{"ok"}));
    EXPECT_EQ(type("12\r"), SvByte::Line);
    EXPECT_STREQ(cd().input.data(), "12");
    // A line of exactly 1023 characters runs.
    EXPECT_EQ(type(std::string(1023, 'r') + "\r"), SvByte::Line);
    EXPECT_EQ(cd().len, 1023u);
    // ^U empties the line with what it lost; what is typed then runs.
    EXPECT_EQ(type(std::string(1030, 's') + "\x15" + "7\r"), SvByte::Line);
    EXPECT_STREQ(cd().input.data(), "7");
    // Editing a too long line does not make it acceptable.
    EXPECT_EQ(type(std::string(1030, 't') + "\x17\x0b\r"), SvByte::Dropped);
    // Characters kept from simple mode count too.
    cd().echo_mode = 0;
    cd().inp_state = InpState::First;
    type(std::string(1024, 'u'));
    EXPECT_EQ(type("\xff\xff\r"), SvByte::Dropped);
}

TEST_F(SessionEditor, EditingOperations) {
    // Each case starts on an empty line, types `keys` and ends with the line
    // and the cursor position given.
    struct Case {
        const char *name;
        std::string keys;
        std::string line;
        std::size_t pos;
    };
    const std::vector<Case> cases = {
        {"insert in the middle",
         "ac\x02"
         "b",
         "abc", 2},
        {"^A ^E", "abc\x01", "abc", 0},
        {"^E", "abc\x01\x05", "abc", 3},
        {"^B at the start stays", "a\x02\x02\x02", "a", 0},
        {"^F at the end stays", "a\x06\x06", "a", 1},
        {"^H at the start does nothing", "ab\x01\x08", "ab", 0},
        {"DEL in the middle", "abc\x02\x7f", "ac", 1},
        {"^D under the cursor", "abc\x01\x04", "bc", 0},
        {"^D at the end does nothing", "abc\x04", "abc", 3},
        {"^K cuts at the cursor", "abcd\x02\x02\x0b", "ab", 2},
        {"^U empties", "abcd\x02\x15", "", 0},
        {"^W deletes blanks and the word", "ab cd  \x17", "ab ", 3},
        {"^W at the start does nothing", "ab\x01\x17", "ab", 0},
        {"^W keeps what follows the cursor", "ab cd\x02\x17", "ab d", 3},
        {"^T swaps and moves right", "abc\x02\x02\x14", "bac", 2},
        {"^T on the last character stays", "abc\x02\x14", "acb", 2},
        {"^T at the start does nothing", "ab\x01\x14", "ab", 0},
        {"^T at the end does nothing", "ab\x14", "ab", 2},
        {"cursor keys", "ac\x1b[Db\x1b[C\x1b[Cd", "abcd", 4},
        {"home and end keys", "b\x1b[Ha\x1b[Fc", "abc", 3},
        {"home and end, O form", "b\x1bOHa\x1bOFc", "abc", 3},
        {"delete key", "abc\x01\x1b[3~", "bc", 0},
        {"other numbered keys do nothing", "ab\x1b[5~\x1b[2~", "ab", 2},
        {"E and G do nothing", "ab\x1b[E\x1b[G", "ab", 2},
        {"a NUL is ignored", std::string("a\0b", 3), "ab", 2},
        {"a doubled IAC is dropped",
         "a\xff\xff"
         "b",
         "ab", 2},
        {"telnet commands are not typed",
         "a\xff\xfb\x18\xff\xfd\x01\xff\xfa\x18\x01\xff\xf0"
         "b",
         "ab", 2},
        {"bytes of 128 and above are typed", "\xc3\xa9", "\xc3\xa9", 2},
    };
    for (const auto &tc : cases) {
        cd().inp_state = InpState::First;
        EXPECT_EQ(type(tc.keys), SvByte::More) << tc.name;
        EXPECT_EQ(line(), tc.line) << tc.name;
        EXPECT_EQ(cd().pos, tc.pos) << tc.name;
        EXPECT_EQ(cd().input[cd().len], '\0') << tc.name;
        type("\x15\r");
    }
    // ^D on an empty line closes the session; ^C stops reading it a while.
    cd().inp_state = InpState::First;
    EXPECT_EQ(type("\x04"), SvByte::Close);
    EXPECT_EQ(type("\x03"), SvByte::StopPass);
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

TEST_F(SessionEditor, HistorySavedToAFifoThatTakesNothingFailsNamedAndBounded) {
    client_descriptor &c = cd();
    EXPECT_EQ(sv_linenoiseHistorySetMaxLen(kCn, 300), 1);
    // More than a pipe holds.
    for (int i = 0; i < 200; ++i)
        sv_linenoiseHistoryAdd(&c, (std::to_string(i) + std::string(900, 'h')).c_str());
    received();
    ko_test::TempDir dir;
    const auto fifo = dir / "hist.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(sv_linenoiseHistorySave(kCn, fifo.c_str()), -1);
    const std::string out = received();
    EXPECT_NE(
        out.find("! Cannot save the history in '" + fifo.string() + "': its reader took nothing"),
        std::string::npos)
        << out;
    ::close(reader);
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

namespace {

// Command names the tests' stand-in for the tables offers: every name that
// begins with the word being typed.
int fake_tables(std::string_view line, std::size_t &word_start, std::vector<std::string> &names) {
    static const std::vector<std::string> rows = {"module", "motor", "echo"};
    if (line.starts_with("echo ")) return 0;
    auto blank = line.find_last_of(' ');
    word_start = blank == std::string_view::npos ? 0 : blank + 1;
    const std::string_view word = line.substr(word_start);
    for (const auto &r : rows)
        if (r.starts_with(word)) names.push_back(r);
    return 1;
}

class SessionCompletion : public SessionEditor {
  protected:
    void SetUp() override {
        SessionEditor::SetUp();
        sv_application app = test_application();
        app.user_complete_command = fake_tables;
        sv_set_application(app);
        sv_linenoiseSetCompletionCallback(user_sv_ln_completion);
    }
    std::vector<std::string> candidates(const std::string &text) {
        sv_linenoiseCompletions lc;
        user_sv_ln_completion(text.c_str(), &lc);
        return lc.cvec;
    }
};

} // namespace

TEST_F(SessionCompletion, CandidatesAreWholeLines) {
    using V = std::vector<std::string>;
    EXPECT_EQ(candidates("mo"), (V{"module", "motor"}));
    EXPECT_EQ(candidates("x mod"), (V{"x module"}));
    // After a blank (or on an empty line) every row, with a blank after it.
    EXPECT_EQ(candidates(""), (V{"module ", "motor ", "echo "}));
    EXPECT_EQ(candidates("x "), (V{"x module ", "x motor ", "x echo "}));
    // A command's arguments, scripts and macros: nothing.
    EXPECT_EQ(candidates("echo "), V{});
    EXPECT_EQ(candidates("~mo"), V{});
    EXPECT_EQ(candidates("@mo"), V{});
    // The completion area holds 99 characters: a longer line gets nothing,
    // a candidate that would not fit is left out.
    EXPECT_EQ(candidates(std::string(100, 'x') + " mo"), V{});
    EXPECT_EQ(candidates(std::string(93, 'x') + " mo"), (V{std::string(93, 'x') + " motor"}));
    EXPECT_EQ(candidates(std::string(94, 'x') + " mo"), V{});
    // Without the application's tables: nothing.
    sv_set_application(test_application());
    EXPECT_EQ(candidates("mo"), V{});
}

TEST_F(SessionCompletion, TabListsCyclesAndRestores) {
    struct Case {
        const char *name;
        std::string keys;
        std::string line;
        std::size_t pos;
    };
    const std::vector<Case> cases = {
        {"first", "x mo\t", "x module", 8},
        {"second", "x mo\t\t", "x motor", 7},
        {"as typed again", "x mo\t\t\t", "x mo", 4},
        {"and round", "x mo\t\t\t\t", "x module", 8},
        {"ESC restores line and cursor", "x mo\x02\x02\t\t\x1b", "x mo", 2},
        {"a key keeps the candidate shown", "mo\t\x01Z", "Zmodule", 1},
        {"a control key after completion", "mo\t\t\x02", "motor", 4},
        {"an arrow key after completion moves in the candidate", "x mo\t\t\x1b[D", "x motor", 6},
        {"and Home in its other form", "x mo\t\x1bOH", "x module", 0},
        {"no candidates: the line stays", "zz\t", "zz", 2},
    };
    for (const auto &tc : cases) {
        cd().inp_state = InpState::First;
        type(tc.keys);
        EXPECT_EQ(line(), tc.line) << tc.name;
        EXPECT_EQ(cd().pos, tc.pos) << tc.name;
        type("\x15\r");
        EXPECT_TRUE(cd().lc.cvec.empty()) << tc.name;
    }
}

TEST_F(SessionCompletion, CompleteLineReadsItsKeysFromTheConnection) {
    type("mo");
    send_peer("\tZ");
    EXPECT_EQ(sv_completeLine(&cd()), 'Z');
    EXPECT_EQ(line(), "motor");
    EXPECT_TRUE(cd().lc.cvec.empty());
    type("\x15mo");
    send_peer("\t\x1b");
    EXPECT_EQ(sv_completeLine(&cd()), 0);
    EXPECT_EQ(line(), "mo");
    type("\x15zz");
    received();
    EXPECT_EQ(sv_completeLine(&cd()), 0);
    EXPECT_EQ(received(), "\x07");
    // The client goes while candidates are shown.
    type("\x15mo");
    ::shutdown(peer, SHUT_WR);
    EXPECT_EQ(sv_completeLine(&cd()), -1);
    EXPECT_TRUE(cd().lc.cvec.empty());
}

TEST_F(SessionCompletion, AnyByteStreamKeepsEverySessionSound) {
    // A second session in editor mode with a line half typed.
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    constexpr int kOther = kCn + 1;
    sv_init_session(kOther, sv[0], sv[0], true);
    client[kOther].echo_mode = 1;
    for (unsigned char c : std::string("keep")) sv_process_byte(kOther, c);

    // Random bytes, weighted towards what the machines treat specially:
    // escape and telnet sequences cut anywhere, control keys, TAB, line
    // ends, long runs of text; terminal widths down to 0 and 1; the history
    // at small limits; the session closing and opening in the middle.
    std::mt19937 rng(20240611);
    static constexpr char kSpecial[] =
        "\x1b[O0123456789~;\t\r\n\x01\x02\x03\x04\x05\x06\x08\x0b\x0c"
        "\x0e\x10\x14\x15\x17\x7f\xff\xfa\xfb\xfc\xfd\xfe\xf0\x1f";
    const std::string special(kSpecial, sizeof kSpecial - 1);
    const std::size_t widths[] = {0, 1, 2, 3, 40, 80, 65535};
    for (int round = 0; round < 20; ++round) {
        cd().cols = widths[rng() % std::size(widths)];
        sv_linenoiseSetMultiLine(static_cast<int>(rng() % 2));
        sv_linenoiseHistorySetMaxLen(kCn, static_cast<int>(rng() % 4));
        if (round % 5 == 4) sv_linenoiseHistorySetMaxLen(kCn, 100);
        for (int i = 0; i < 2000; ++i) {
            unsigned char c;
            switch (rng() % 4) {
            case 0:
                c = static_cast<unsigned char>(special[rng() % special.size()]);
                break;
            case 1:
                c = static_cast<unsigned char>(rng() % 256);
                break;
            default:
                c = static_cast<unsigned char>('a' + rng() % 26);
                break;
            }
            if (rng() % 4000 == 0) {
                // A long paste.
                for (int k = 0; k < 1100; ++k) sv_process_byte(kCn, 'p');
            }
            if (sv_process_byte(kCn, c) == SvByte::Close || rng() % 3000 == 0) {
                // The client goes (mid-sequence, perhaps) and another comes.
                sv_free_session(kCn);
                sv_init_session(kCn, server_fd, server_fd, true);
                cd().echo_mode = 1;
            }
            const client_descriptor &s = cd();
            ASSERT_LE(s.len, static_cast<std::size_t>(SV_MAX_LINE));
            ASSERT_LE(s.pos, s.len);
            ASSERT_EQ(s.input[s.len], '\0');
            if (s.history_max_len > 0) {
                ASSERT_LE(s.history_len(), s.history_max_len);
            }
            ASSERT_LE(static_cast<std::size_t>(s.completion_index), s.lc.len());
        }
        received();
    }
    // The other session's line is as it was and runs.
    EXPECT_EQ(std::string(client[kOther].input.data(), client[kOther].len), "keep");
    EXPECT_EQ(sv_process_byte(kOther, '\r'), SvByte::Line);
    EXPECT_STREQ(client[kOther].input.data(), "keep");
    sv_free_session(kOther);
    ::close(sv[0]);
    ::close(sv[1]);
}
