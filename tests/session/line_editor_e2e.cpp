// ko.server with a real telnet client at a terminal: the line editor of
// editor mode (editing keys, history, TAB completion of command names), and
// the completion of ko.server's own terminal session; the README's two ways
// into editor mode (telnet's `mode character`, echo-on from a raw client).

#include "pty_terminal.h"

#include "ko_test/tcp.h"
#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace ko_test;
using session_test::PtyTerminal;

namespace {

const char *const kTelnet = "/usr/bin/inetutils-telnet";

// A user at a terminal of 100 columns who connects to the server with
// telnet.  The minus before the port asks the client to negotiate its
// options, as it does with a telnet server: the server then edits the line.
class TelnetUser {
  public:
    explicit TelnetUser(ServerProcess &srv)
        : home_(),
          term_({kTelnet, "--", "127.0.0.1", std::string("-").append(std::to_string(srv.port()))},
                {"TERM=vt100", "HOME=" + home_.path().string()}) {}

    // Waits for the connection and for the client's switch to character
    // mode: the server's requests reach the client before the reply to a
    // first line, so once that reply is shown every key goes out as typed.
    bool connected() {
        if (!term_.started() || term_.shown_through("Escape character is").empty() ||
            term_.shown_through("> ").empty())
            return false;
        term_.type("0\r");
        return !term_.shown_through("* 0\r\n> ").empty();
    }
    void type(const std::string &keys) { term_.type(keys); }
    // What the terminal shows until `text` (empty when it never does).
    std::string shown_through(const std::string &text) { return term_.shown_through(text); }
    // Types keys and Return; returns what the command printed up to the
    // next prompt, with LF for CR LF (the echo and redraws of the line
    // before its end hold no line end).
    std::string run(const std::string &keys) {
        term_.type(keys + "\r");
        std::string all = term_.shown_through("\r\n> ");
        if (all.empty()) return "<no prompt> " + term_.missed;
        all.resize(all.size() - 4);
        auto start = all.find("\r\n");
        return start == std::string::npos ? "<no line end> " + all
                                          : crlf_to_lf(all.substr(start + 2));
    }

  private:
    TempDir home_;
    PtyTerminal term_;
};

bool have_telnet() {
    return ::access(kTelnet, X_OK) == 0;
}

} // namespace

TEST(LineEditorTelnet, EditsTheLineWithTheKeysOfTheEditor) {
    if (!have_telnet()) GTEST_SKIP() << kTelnet << " is not installed";
    struct Case {
        const char *name;
        std::string keys;
        std::string reply;
    };
    const std::vector<Case> cases = {
        {"cursor keys", "13\x1b[D2\x1b[C4", "* 1234"},
        {"home and end keys", "12\x1b[H3\x1b[F4", "* 3124"},
        {"^A and ^E",
         "12\x01"
         "3\x05"
         "4",
         "* 3124"},
        {"^B and ^F",
         "13\x02\x02\x06"
         "2",
         "* 123"},
        {"^K cuts at the cursor", "1234\x02\x02\x0b", "* 12"},
        {"^U empties the line",
         "99\x15"
         "7",
         "* 7"},
        {"^W deletes the word before the cursor", "5 66\x17", "* 5"},
        {"^T swaps inside the line", "12\x02\x14", "* 21"},
        {"^H and DEL", "1234\x08\x7f", "* 12"},
        {"^D and the delete key", "4567\x01\x04\x1b[3~", "* 67"},
        {"^L redraws the line",
         "8\x0c"
         "9",
         "* 89"},
    };
    ServerProcess srv(KO_SERVER_PATH);
    TelnetUser user(srv);
    ASSERT_TRUE(user.connected());
    for (const auto &tc : cases) EXPECT_EQ(user.run(tc.keys), tc.reply) << tc.name;
    // A line longer than 1023 characters is refused, not cut and run.
    EXPECT_EQ(user.run(std::string(1030, '7')), "! Input line longer than 1023 characters ignored");
    EXPECT_EQ(user.run("3"), "* 3");
    // ^D on an empty line ends the session: the client says the server closed.
    user.type("\x04");
    EXPECT_NE(user.shown_through("closed by foreign host"), "");
}

TEST(LineEditorTelnet, WalksTheSessionsHistory) {
    if (!have_telnet()) GTEST_SKIP() << kTelnet << " is not installed";
    ServerProcess srv(KO_SERVER_PATH);
    TelnetUser user(srv);
    TelnetUser other(srv);
    ASSERT_TRUE(user.connected());
    ASSERT_TRUE(other.connected());
    EXPECT_EQ(user.run("1"), "* 1");
    EXPECT_EQ(user.run("2"), "* 2");
    EXPECT_EQ(other.run("40"), "* 40");
    // Up twice, down once: the line before.
    EXPECT_EQ(user.run("\x1b[A\x1b[A\x1b[B"), "* 2");
    // ^P ^P: two back (the 2 just run is kept once).
    EXPECT_EQ(user.run("\x10\x10"), "* 1");
    // What is being typed is kept while browsing.
    EXPECT_EQ(user.run("77\x1b[A\x1b[B"), "* 77");
    // Up at the oldest entry (the 0 typed at connection) stays there; a
    // recalled line can be edited.
    EXPECT_EQ(user.run("\x1b[A\x1b[A\x1b[A\x1b[A\x1b[A\x1b[A\x01"
                       "2"),
              "* 20");
    // Each session has its own history.
    EXPECT_EQ(other.run("\x1b[A"), "* 40");
}

TEST(LineEditorTelnet, TabCompletesCommandNames) {
    if (!have_telnet()) GTEST_SKIP() << kTelnet << " is not installed";
    ServerProcess srv(KO_SERVER_PATH);
    TelnetUser user(srv);
    ASSERT_TRUE(user.connected());
    // One candidate: the completed command runs (radix shows the radix).
    EXPECT_EQ(user.run("rad\t"), "* 10");
    // Two candidates: each in turn, then the text as typed with a bell, then
    // round again; ESC brings back the text as typed.
    user.type("mo\t");
    EXPECT_NE(user.shown_through("\r> module\x1b[0K"), "");
    user.type("\t");
    EXPECT_NE(user.shown_through("\r> motor\x1b[0K"), "");
    user.type("\t");
    EXPECT_NE(user.shown_through("\a"), "");
    EXPECT_NE(user.shown_through("\r> mo\x1b[0K"), "");
    user.type("\t");
    EXPECT_NE(user.shown_through("\r> module\x1b[0K"), "");
    user.type("\x1b");
    EXPECT_NE(user.shown_through("\r> mo\x1b[0K"), "");
    // After a subtree's name and a blank: every row of its table.
    user.type("\x15module \t");
    EXPECT_NE(user.shown_through("\r> module create \x1b[0K"), "");
    user.type("\t");
    EXPECT_NE(user.shown_through("\r> module clear \x1b[0K"), "");
    // A command's arguments get no candidates: a bell, the line unchanged.
    user.type("\x15"
              "echo \t");
    EXPECT_NE(user.shown_through("\a"), "");
    // Another key keeps the candidate shown and goes on editing.
    EXPECT_EQ(user.run("\x15"
                       "radi\t\x01\x06"),
              "* 10");
    // The server ends cleanly, sessions with their candidates and history
    // freed (the sanitizer build reports any leak).
    user.type("shutdown\r");
    EXPECT_EQ(srv.process().wait(), 0) << srv.process().output();
}

TEST(LineEditorTerminal, TabCompletesCommandAndScriptNames) {
    TempDir dir;
    write_file(dir / "run.cmd", "echo 'script ran'\n");
    write_file(dir / "rx.txt", "");
    PtyTerminal term({KO_SERVER_PATH}, {"TERM=vt100", "HOME=" + dir.path().string()}, dir.path());
    ASSERT_TRUE(term.started());
    ASSERT_NE(term.shown_through("> "), "") << term.missed;
    // A command name.
    term.type("rad\t\r");
    EXPECT_NE(term.shown_through("* 10"), "") << term.missed;
    // A script name: run.cmd is offered as ~run (rx.txt is no script).
    term.type("~r\t");
    EXPECT_NE(term.shown_through("~run "), "") << term.missed;
    term.type("\r");
    EXPECT_NE(term.shown_through("> "), "") << term.missed;
    // Past a command's name the library completes file names.
    term.type("echo 'rx.t\t'\r");
    EXPECT_NE(term.shown_through("\nrx.txt"), "") << term.missed;
    // The completed command runs: the server ends.
    term.type("shutd\t\r");
    // ... and ends cleanly (nothing leaked).
    EXPECT_EQ(term.exit_status(), 0) << term.missed;
}

// In editor mode the TAB completes and the line runs as the command shown;
// then the server is shut down from the terminal.
static void expect_editor_mode_then_shut_down(PtyTerminal &term, ServerProcess &srv) {
    term.type("radi\t\r");
    const std::string shown = term.shown_through("* 10\r\n> ");
    EXPECT_NE(shown.find("\r> radix\x1b[0K"), std::string::npos) << shown << term.missed;
    EXPECT_NE(shown.find("* 10\r\n"), std::string::npos) << shown << term.missed;
    term.type("shutdown\r");
    EXPECT_EQ(srv.process().wait(), 0) << srv.process().output();
}

// The two ways the README gives to editor mode.  telnet given a plain port
// sends no option and stays in line mode (a TAB goes into the line), until
// its `mode character` command (after ^]) makes it negotiate; a client
// that already sends each key as typed turns editor mode on with echo-on.
TEST(LineEditorTelnet, PlainTelnetReachesEditorModeWithModeCharacter) {
    if (!have_telnet()) GTEST_SKIP() << kTelnet << " is not installed";
    ServerProcess srv(KO_SERVER_PATH);
    TempDir home;
    PtyTerminal term({kTelnet, "127.0.0.1", std::to_string(srv.port())},
                     {"TERM=vt100", "HOME=" + home.path().string()});
    ASSERT_NE(term.shown_through("Escape character is"), "") << term.missed;
    ASSERT_NE(term.shown_through("> "), "") << term.missed;
    // Line mode: the TAB is not a completion, the line is no command.
    term.type("radi\t\r");
    ASSERT_NE(term.shown_through("! "), "") << term.missed;
    ASSERT_NE(term.shown_through("> "), "") << term.missed;
    term.type("\x1d");
    ASSERT_NE(term.shown_through("telnet> "), "") << term.missed;
    term.type("mode character\r");
    // Editor mode: the TAB completes, the line runs as the command shown.
    expect_editor_mode_then_shut_down(term, srv);
}

// ^C at telnet stops the command of its session within a second, and
// telnet goes on showing output: in line mode telnet sends IAC IP and asks
// for a timing mark (it shows nothing until the mark comes), in character
// mode it sends the ^C byte.
TEST(LineEditorTelnet, CtrlCStopsTheCommandAndOutputGoesOn) {
    if (!have_telnet()) GTEST_SKIP() << kTelnet << " is not installed";
    ServerProcess srv(KO_SERVER_PATH, {"-log"});
    TempDir home;
    const std::string port = std::to_string(srv.port());
    for (const std::string &how : {port, "-" + port}) {
        SCOPED_TRACE(how);
        PtyTerminal term({kTelnet, "--", "127.0.0.1", how},
                         {"TERM=vt100", "HOME=" + home.path().string()});
        ASSERT_NE(term.shown_through("Escape character is"), "") << term.missed;
        ASSERT_NE(term.shown_through("> "), "") << term.missed;
        for (int round = 0; round < 2; ++round) {
            const std::size_t seen = srv.process().output().size();
            term.type("sleep 30\r");
            ASSERT_TRUE(srv.process().wait_for_output(": sleep 30", 10s));
            while (srv.process().output().find(": sleep 30", seen) == std::string::npos)
                std::this_thread::sleep_for(10ms);
            std::this_thread::sleep_for(300ms);
            const auto start = std::chrono::steady_clock::now();
            term.type("\x03");
            EXPECT_NE(term.shown_through("* -1\r\n> ", 10s), "") << term.missed;
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
            term.type("echo 'after'\r");
            EXPECT_NE(term.shown_through("after\r\n* 0\r\n> ", 10s), "") << term.missed;
        }
        // In line mode the ^C went as telnet's interrupt with its request
        // for a timing mark.
        if (how == port) {
            EXPECT_NE(srv.process().output().find("Rcv: DO 06"), std::string::npos);
        }
    }
}

TEST(LineEditorTelnet, EchoOnGivesEditorModeToARawClient) {
    ServerProcess srv(KO_SERVER_PATH);
    PtyTerminal term(
        {"/bin/sh", "-c", "stty raw -echo && exec nc 127.0.0.1 " + std::to_string(srv.port())},
        {"TERM=vt100"});
    ASSERT_NE(term.shown_through("> "), "") << term.missed;
    term.type("echo-on\r");
    ASSERT_NE(term.shown_through("* 0\r\n> "), "") << term.missed;
    expect_editor_mode_then_shut_down(term, srv);
}

// A telnet started with a minus before the port (as the README says)
// negotiates at once and is watched from its first line: when it closes
// during a command that prints nothing, the command stops within seconds
// and the other sessions are served.  (A line-mode telnet given a plain
// port cannot be told from a raw client that ended its input, so it is
// not probed; the README says so.)
TEST(LineEditorTelnet, ANegotiatingTelnetThatClosesDuringASilentCommandIsFoundGone) {
    if (!have_telnet()) GTEST_SKIP() << kTelnet << " is not installed";
    ServerProcess srv(KO_SERVER_PATH, {"-log"});
    {
        TelnetUser user(srv);
        ASSERT_TRUE(user.connected());
        user.type("sleep 60\r");
        ASSERT_TRUE(srv.process().wait_for_output(": sleep 60", 10s)) << srv.process().output();
        user.type("\x1d");
        ASSERT_NE(user.shown_through("telnet> "), "");
        user.type("quit\r");
        ASSERT_NE(user.shown_through("Connection closed"), "");
    }
    const auto closed = std::chrono::steady_clock::now();
    EXPECT_TRUE(srv.process().wait_for_output("The client has gone", 10s))
        << srv.process().output();
    EXPECT_LT(std::chrono::steady_clock::now() - closed, 5s);
    auto other = srv.connect();
    EXPECT_EQ(other->command("echo 'next'", 5s), "next\n* 0\n");
}
