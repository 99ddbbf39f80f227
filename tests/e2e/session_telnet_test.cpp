// ko.server with telnet clients: option negotiation, window size, and the
// line editor of editor mode.

#include "ko_test/tcp.h"

#include <gtest/gtest.h>

#include <vector>

using namespace ko_test;
using namespace std::chrono_literals;

namespace {

const std::string kRequests("\xFF\xFE\x22\xFF\xFB\x01\xFF\xFB\x03\xFF\xFD\x1F", 12);

// Switches a fresh session into editor mode the way a telnet client does:
// its first IAC.
void enter_editor(TcpClient &c) {
    c.send_raw("\xFF\xFB\x1F"); // IAC WILL NAWS
    ASSERT_EQ(c.read_at_least(kRequests.size()), kRequests);
}

// Sends keys and CR; returns the reply line ("* ..." or "! ...") of the
// command, reading up to the prompt that follows it.
std::string run_keys(TcpClient &c, const std::string &keys) {
    c.send_raw(keys + "\r");
    std::string all = c.read_until_contains("\r\n> ");
    auto end = all.rfind("\r\n> ");
    auto start = all.rfind("\r\n", end == std::string::npos || end == 0 ? 0 : end - 1);
    if (end == std::string::npos || start == std::string::npos) return "<no reply> " + all;
    return all.substr(start + 2, end - start - 2);
}

} // namespace

TEST(SessionTelnet, RequestsAreSentOnceAndOptionsReported) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    enter_editor(*c);
    // Later telnet commands get no answer.
    c->send_raw("\xFF\xFD\x01");                                         // IAC DO ECHO
    c->send_raw(std::string("\xFF\xFA\x1F\x00\x50\x00\x18\xFF\xF0", 9)); // NAWS 80 x 24
    c->send_raw("\xFF\xFC\x05");                                         // IAC WONT STATUS
    // The session works on in editor mode: the typed line is echoed, and
    // nothing came before it in answer to the telnet commands.
    c->send_raw("42\r");
    EXPECT_EQ(crlf_to_lf(c->read_until_contains("\r\n> ")), "42\n* 42\n> ");
    auto &p = srv.process();
    EXPECT_TRUE(p.wait_for_output("Rcv: WONT 05"));
    std::string out = p.output();
    EXPECT_NE(out.find("Rcv: WILL 1f\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Rcv: DO 01\n"), std::string::npos) << out;
    EXPECT_NE(out.find("NAWS (80, 24)\n"), std::string::npos) << out;
    const std::string sending =
        "Sending don't line mode, will echo, will supress-go-ahead, do_naws";
    auto first = out.find(sending);
    ASSERT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find(sending, first + 1), std::string::npos) << out;
}

TEST(SessionTelnet, WindowWidthDecidesTheRedraw) {
    struct Case {
        int width;
        bool redraw;
    };
    ServerProcess srv(KO_SERVER_PATH);
    for (Case tc : {Case{80, false}, Case{0, true}, Case{40, true}}) {
        auto c = srv.connect();
        enter_editor(*c);
        std::string naws("\xFF\xFA\x1F\x00\x00\x00\x18\xFF\xF0", 9);
        naws[4] = static_cast<char>(tc.width);
        c->send_raw(naws);
        c->send_raw(std::string(50, '1'));
        std::string echo = c->read_until_contains(tc.redraw ? "\x1b[39C" : std::string(50, '1'));
        // With 40 columns (the default, kept when the client says 0) and a
        // prompt of 2 the cursor stays visible: the last 37 characters.
        const std::string redraw = "\r> " + std::string(37, '1') + "\x1b[0K\r\x1b[39C";
        EXPECT_EQ(echo.find(redraw) != std::string::npos, tc.redraw) << tc.width;
        EXPECT_EQ(echo.find("\x1b[0K") != std::string::npos, tc.redraw) << tc.width;
    }
}

TEST(SessionTelnet, EditingKeys) {
    struct Case {
        const char *name;
        std::string keys;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"ctrl-A then insert",
         "12\x01"
         "3",
         "* 312"},
        {"ctrl-B twice then DEL", "123\x02\x02\x7f", "* 23"},
        {"ctrl-H",
         "12\x08"
         "3",
         "* 13"},
        {"ctrl-U empties",
         "99\x15"
         "7",
         "* 7"},
        {"ctrl-W deletes the word", "5 66\x17", "* 5"},
        {"ctrl-T swaps inside the line", "12\x02\x14", "* 21"},
        {"ctrl-T at the end does nothing", "12\x14", "* 12"},
        {"ctrl-K cuts", "123\x01\x06\x0b", "* 1"},
        {"ctrl-D deletes under the cursor", "45\x01\x04", "* 5"},
        {"delete key", "123\x01\x1b[3~", "* 23"},
        {"home and end", "12\x1b[H3\x1b[F4", "* 3124"},
        {"home and end, O form", "12\x1bOH3\x1bOF4", "* 3124"},
        {"arrows", "13\x1b[D2\x1b[C4", "* 1234"},
        {"ctrl-C leaves the line",
         "8\x03"
         "9",
         "* 89"},
    };
    ServerProcess srv(KO_SERVER_PATH);
    for (const auto &tc : cases) {
        auto c = srv.connect();
        enter_editor(*c);
        EXPECT_EQ(run_keys(*c, tc.keys), tc.reply) << tc.name;
    }
}

TEST(SessionTelnet, HistoryBrowsing) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    enter_editor(*c);
    EXPECT_EQ(run_keys(*c, "1"), "* 1");
    EXPECT_EQ(run_keys(*c, "2"), "* 2");
    // Up twice, down once: the previous line again.
    EXPECT_EQ(run_keys(*c, "\x1b[A\x1b[A\x1b[B"), "* 2");
    // ^P ^P: two back.
    EXPECT_EQ(run_keys(*c, "\x10\x10"), "* 1");
    // What is being typed survives browsing.
    EXPECT_EQ(run_keys(*c, "77\x1b[A\x1b[B"), "* 77");
    // A line equal to the one before is kept once: 4, 5, 5 then up twice is 4.
    EXPECT_EQ(run_keys(*c, "4"), "* 4");
    EXPECT_EQ(run_keys(*c, "5"), "* 5");
    EXPECT_EQ(run_keys(*c, "5"), "* 5");
    EXPECT_EQ(run_keys(*c, "\x1b[A\x1b[A"), "* 4");
}

TEST(SessionTelnet, CtrlDOnEmptyLineCloses) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    enter_editor(*c);
    c->send_raw("\x04");
    EXPECT_TRUE(c->wait_closed());
    EXPECT_TRUE(srv.process().wait_for_output("0: Disconnected"));
}

TEST(SessionTelnet, EchoOnMeasuresTheTerminalAndEchoOffReturns) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    c->send_raw("echo-on\r\n");
    // The server asks where the cursor is, moves it far right and asks again.
    EXPECT_NE(c->read_until_contains("\x1b[6n").find("\x1b[6n"), std::string::npos);
    c->send_raw("\x1b[5;3R");
    std::string second = c->read_until_contains("\x1b[6n");
    EXPECT_NE(second.find("\x1b[999C"), std::string::npos);
    c->send_raw("\x1b[5;100R");
    // ... and puts it back: 97 columns to the left.
    std::string back = crlf_to_lf(c->read_until_contains("> "));
    EXPECT_EQ(back.rfind("\x1b[97D", 0), 0u) << back;
    EXPECT_EQ(back.substr(back.size() - 2), "> ");
    // Editor mode: typed characters come back; a 60-character line fits.
    c->send_raw(std::string(60, '2'));
    std::string echo = c->read_at_least(60);
    EXPECT_EQ(echo, std::string(60, '2'));
    c->send_raw("\x15");
    c->read_until_contains("\x1b[0K");
    c->send_raw("echo-off\r");
    std::string off = c->read_until_contains("\r\n> ");
    EXPECT_EQ(off.substr(off.size() - 4), "\r\n> ");
    // Simple mode again: no echo.
    c->send_raw("5\r\n");
    EXPECT_EQ(c->read_until_contains("> "), "* 5\r\n> ");
}

TEST(SessionTelnet, BytesAfterCtrlCAreReadWithoutWaitingForMore) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    enter_editor(*c);
    // ^C ends the reading of the session for one pass; the line behind it
    // in the same segment is still read at once, long before the loop's
    // 5-second wait would end.
    c->send_raw("1\x03"
                "2\r");
    EXPECT_EQ(crlf_to_lf(c->read_until("\r\n> ", 3s)), "12\n* 12\n> ");
}

TEST(SessionTelnet, WidthAnswersAndTheNextCommandInOneSegment) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    c->send_raw("echo-on\r\n");
    c->read_until_contains("\x1b[6n");
    // A client that answers both queries at once, and types on.
    c->send_raw("\x1b[5;3R\x1b[5;100R7\r");
    std::string all = crlf_to_lf(c->read_until_contains("* 7\r\n> "));
    EXPECT_NE(all.find("\x1b[97D"), std::string::npos) << all;
    // The prompt, the typed 7 echoed, its result.
    const std::string tail = "> 7\n* 7\n> ";
    ASSERT_GE(all.size(), tail.size()) << all;
    EXPECT_EQ(all.substr(all.size() - tail.size()), tail) << all;
}

TEST(SessionTelnet, CommandTypedAheadOfAnUnansweredWidthQueryRuns) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    // A client without a terminal: it never answers, and its next command
    // is already on its way.  After the wait that command runs.
    c->send_raw("echo-on\r\n5\r\n");
    std::string all = crlf_to_lf(c->read_until_contains("* 5\r\n> "));
    const std::string tail = "> 5\n* 5\n> ";
    ASSERT_GE(all.size(), tail.size()) << all;
    EXPECT_EQ(all.substr(all.size() - tail.size()), tail) << all;
}

TEST(SessionTelnet, BytesTypedBeforeTheWidthAnswersAreInput) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    c->send_raw("echo-on\r\n");
    c->read_until_contains("\x1b[6n");
    c->send_raw("6\x1b[5;3R");
    c->read_until_contains("\x1b[6n");
    c->send_raw("7\x1b[5;100R");
    std::string all = c->read_until_contains("\x1b[97D");
    c->send_raw("\r");
    all = crlf_to_lf(all + c->read_until_contains("* 67\r\n> "));
    // After the prompt, the two typed bytes are echoed and run as a line.
    const std::string tail = "> 67\n* 67\n> ";
    ASSERT_GE(all.size(), tail.size()) << all;
    EXPECT_EQ(all.substr(all.size() - tail.size()), tail) << all;
}
