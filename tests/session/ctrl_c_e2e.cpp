// ^C reaches ko.server's running command in every state a session can be
// in, and a client that reads slowly but steadily is served:
//  - a command that prints faster than its client reads stops within a
//    second of ^C, whether the client reads slowly or not at all, in simple
//    and in telnet mode (telnet's timing mark and the prompt then come at
//    once: the output before the IAC IP is discarded);
//  - a ^C behind more typed-ahead input than one look of the watch held;
//  - ^C ^C ends a loop around an include file that masks ^C, from a
//    session and at the server's terminal;
//  - at the server's terminal ^C stops a command once it waits, and also
//    right after its line is taken, before it has begun to wait;
//  - a reader at 100 kB/s gets the whole of a long reply (about 2 MB; 5 MB
//    with KO_SLOW_READER_LONG=1) and the rest of its batch; a batch's last
//    line without a line end runs; ^D at the start of a line ends the
//    session.

#include "pty_terminal.h"
#include "session_e2e.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <sys/socket.h>
#include <thread>

using namespace ko_test;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

long millis_since(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// What "at once" means for ^C here: the load margin of every step done at
// once (a ^C that did not stop the printing would take the whole reply).
constexpr long kCtrlCMillis = ko_test::late(std::chrono::milliseconds(0)).count();

// Milliseconds until another session has run a command (the server runs
// one command at a time: the one before has ended by then).
long other_served(ServerProcess &srv) {
    const auto start = Clock::now();
    TcpClient other(srv.port());
    other.read_until("> ", 20s);
    EXPECT_EQ(other.command("echo 'served'", 20s), "served\n* 0\n");
    return millis_since(start);
}

void send_all(int fd, const std::string &bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

TEST(CtrlCE2e, APrintingCommandStopsAtOnceWhateverItsClientReads) {
    ServerProcess srv(KO_SERVER_PATH);
    struct Case {
        bool telnet;
        long rate; // bytes a second the client reads, 0: none
    };
    for (const Case k :
         {Case{false, 1000000}, Case{false, 0}, Case{true, 1000000}, Case{true, 0}}) {
        SCOPED_TRACE(std::string(k.telnet ? "telnet" : "simple") + " at " + std::to_string(k.rate));
        ko::unique_fd fd = connect_small(srv.port(), 65536);
        ASSERT_TRUE(read_prompt(fd.get(), 10s));
        if (k.telnet) {
            // A telnet client: the server answers with its requests.
            send_all(fd.get(), "\xff\xfb\x1f");
            std::this_thread::sleep_for(200ms);
        }
        PacedReader reader(fd.get(), k.rate);
        send_all(fd.get(), "system 'seq 1 100000000'\r\n");
        std::this_thread::sleep_for(1s);
        send_all(fd.get(), k.telnet ? std::string("\xff\xf4\xff\xfd\x06") : std::string("\x03"));
        const auto start = Clock::now();
        if (k.telnet) {
            // Telnet shows nothing until the timing mark: the prompt comes
            // at once after it.
            reader.set_rate(-1);
            const std::size_t mark = reader.wait_for("\xff\xfb\x06", 20s);
            ASSERT_NE(mark, std::string::npos) << reader.tail();
            EXPECT_NE(reader.wait_for("* -1\r\n> ", 20s, mark), std::string::npos) << reader.tail();
            EXPECT_LE(millis_since(start), kCtrlCMillis);
        } else {
            // The command has ended when another session is served; its
            // queued output is sent, then the prompt.
            EXPECT_LE(other_served(srv), kCtrlCMillis);
            reader.set_rate(-1);
            EXPECT_NE(reader.wait_for("* -1\r\n> ", 30s), std::string::npos) << reader.tail();
        }
    }
}

TEST(CtrlCE2e, ACtrlCBehindMuchTypedAheadInputStopsTheCommand) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    c->send_line("sleep 20");
    std::this_thread::sleep_for(300ms);
    std::string ahead;
    while (ahead.size() < 100000) ahead += "rem 'typed ahead while the command runs'\r\n";
    const auto start = Clock::now();
    RawSender sender(c->fd(), ahead + "\x03");
    const std::string reply = c->read_until("> ", 20s);
    EXPECT_LE(millis_since(start), kServedWithinMillis);
    // The command's reply; the lines typed ahead run after it.
    EXPECT_EQ(crlf_to_lf(reply).substr(0, 7), "* -1\n> ") << reply;
}

TEST(CtrlCE2e, CtrlCCtrlCEndsALoopAroundAMaskedInclude) {
    TempDir dir;
    std::ofstream(dir / "inner.cmd") << "system 'sleep 3'\necho 'inner done'\n";
    std::ofstream(dir / "outer.cmd")
        << "do\ninclude '" << (dir / "inner.cmd").string() << "' mask-cntrl-c\nwhile 1\n";
    const std::string run = "include '" + (dir / "outer.cmd").string() + "'";
    {
        ServerProcess srv(KO_SERVER_PATH);
        auto c = srv.connect();
        // In one send, and one after the other.
        for (const char *keys : {"\x03\x03", "\x03"}) {
            SCOPED_TRACE(keys[1] ? "in one send" : "one after the other");
            c->send_line(run);
            std::this_thread::sleep_for(500ms);
            c->send_raw(keys);
            if (!keys[1]) {
                std::this_thread::sleep_for(150ms);
                c->send_raw(keys);
            }
            const auto start = Clock::now();
            const std::string reply = crlf_to_lf(c->read_until("> ", 20s));
            EXPECT_LE(millis_since(start), kServedWithinMillis);
            EXPECT_TRUE(reply.ends_with("* -1\n> ")) << reply;
            EXPECT_EQ(reply.find("inner done"), std::string::npos) << reply;
        }
        // One ^C alone ends the inner file only: the loop goes on.
        c->send_line(run);
        std::this_thread::sleep_for(500ms);
        c->send_raw("\x03");
        c->read_until_contains("! '/bin/sh' was ended", 10s);
        c->read_until_contains("inner done", 10s);
        c->send_raw("\x03\x03");
        EXPECT_TRUE(crlf_to_lf(c->read_until("> ", 20s)).ends_with("* -1\n> "));
    }
    // At the server's terminal.
    session_test::PtyTerminal term({KO_SERVER_PATH}, {"TERM=vt100", "HOME=" + dir.path().string()},
                                   dir.path());
    ASSERT_TRUE(term.started());
    ASSERT_NE(term.shown_through("> "), "") << term.missed;
    term.type(run + "\r");
    std::this_thread::sleep_for(700ms);
    // As a user types it (two signals at the same moment would be one).
    term.type("\x03");
    std::this_thread::sleep_for(150ms);
    term.type("\x03");
    EXPECT_NE(term.shown_through("* -1", 10s), "") << term.missed;
    EXPECT_NE(term.shown_through("> ", 10s), "") << term.missed;
    term.type("shutdown\r");
    EXPECT_EQ(term.exit_status(), 0) << term.missed;
}

// ko.server's own terminal session: ^C stops `sleep 20` whether it comes
// once the command waits or right after its line is taken, before the
// command has begun to wait (the race of the terminal's ^C with the
// command's start); typed in the same keystrokes as the line, the terminal
// may drop the line with it, and the prompt after it: either way no 20 s
// wait, and a prompt.  A ^C
// while a line is typed stops nothing after it.  The bound: ^C's second,
// late on a loaded machine, far from the 20 s of a ^C that is lost.
TEST(CtrlCE2e, CtrlCAtTheServersTerminalStopsSleepWheneverItComes) {
    TempDir dir;
    session_test::PtyTerminal term({KO_SERVER_PATH}, {"TERM=vt100", "HOME=" + dir.path().string()},
                                   dir.path());
    ASSERT_TRUE(term.started());
    ASSERT_NE(term.shown_through("> "), "") << term.missed;
    enum class When { Waiting, LineTaken, WithTheLine };
    for (const When when : {When::Waiting, When::LineTaken, When::WithTheLine}) {
        SCOPED_TRACE(static_cast<int>(when));
        Clock::time_point start;
        if (when == When::WithTheLine) {
            start = Clock::now();
            term.type("sleep 20\r\x03");
        } else {
            term.type("sleep 20\r");
            // The line is taken: its end is echoed.
            ASSERT_NE(term.shown_through("sleep 20\r\n"), "") << term.missed;
            if (when == When::Waiting) {
                ASSERT_TRUE(ko_test::wait_sleeping(term.pid()));
            }
            start = Clock::now();
            term.type("\x03");
        }
        if (when != When::WithTheLine) {
            EXPECT_NE(term.shown_through("* -1", 30s), "") << term.missed;
            EXPECT_NE(term.shown_through("> ", 30s), "") << term.missed;
            EXPECT_LE(millis_since(start), ko_test::late(1s).count());
            continue;
        }
        // A terminal throws away what the program has written and it has not
        // yet shown when ^C comes (as it throws away the keys typed before
        // it), so the prompt may be lost on the way: an empty line asks for
        // another, which a server still in the 20 s wait would not give.
        if (term.shown_through("> ", ko_test::late(1s)) == "") {
            term.type("\r");
            EXPECT_NE(term.shown_through("> ", 30s), "") << term.missed;
        }
        EXPECT_LE(millis_since(start), 2 * ko_test::late(1s).count());
    }
    // A ^C while a line is typed is no interrupt of the line typed next.
    term.type("sle");
    ASSERT_NE(term.shown_through("sle"), "") << term.missed;
    term.type("\x03");
    ASSERT_NE(term.shown_through("> "), "") << term.missed;
    term.type("echo 'after'\r");
    EXPECT_NE(term.shown_through("* 0", 30s).find("after"), std::string::npos) << term.missed;
    term.type("shutdown\r");
    EXPECT_EQ(term.exit_status(), 0) << term.missed;
}

TEST(CtrlCE2e, ASlowSteadyReaderGetsItsWholeReplyAndTheRestOfItsBatch) {
    ServerProcess srv(KO_SERVER_PATH, {"-log"});
    ko::unique_fd fd = connect_small(srv.port(), 65536);
    ASSERT_TRUE(read_prompt(fd.get(), 10s));
    // About 1.9 MB, read at 100 kB/s; KO_SLOW_READER_LONG=1 makes it about
    // 5 MB (a minute).
    const bool long_form = std::getenv("KO_SLOW_READER_LONG") != nullptr;
    const std::string last = long_form ? "520000" : "200000";
    send_all(fd.get(), "system 'seq 1 " + last + "'\r\necho 'after-slow'\r\n");
    ::shutdown(fd.get(), SHUT_WR);
    PacedReader reader(fd.get(), 100000);
    EXPECT_NE(
        reader.wait_for("# " + last + "\r\n* 0\r\n> after-slow\r\n* 0\r\n", long_form ? 120s : 50s),
        std::string::npos)
        << reader.tail();
    EXPECT_EQ(srv.process().output().find("Dropped"), std::string::npos) << srv.process().output();
}

TEST(CtrlCE2e, ABatchsLastLineRunsAndCtrlDEndsTheSession) {
    ServerProcess srv(KO_SERVER_PATH);
    {
        auto c = srv.connect();
        c->send_raw("echo 'first'\r\necho 'last'");
        c->end_input();
        EXPECT_EQ(crlf_to_lf(c->read_until("last\r\n* 0\r\n> ", 10s)),
                  "first\n* 0\n> last\n* 0\n> ");
    }
    auto c = srv.connect();
    c->send_raw("\x04");
    EXPECT_TRUE(c->wait_closed(10s));
    // Within a line it is no part of it.
    auto d = srv.connect();
    EXPECT_EQ(d->command("echo 'a\x04'"), "a\n* 0\n");
}

} // namespace
