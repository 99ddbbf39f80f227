// A command of ko.server stops when its client has gone (its connection
// failed), whatever the client typed ahead, and at ^C, from the server's
// terminal or from the client (the byte 3, telnet's IAC IP): sleeps,
// `system` with a shell that never ends or output that never ends, and
// include files that never end or cannot be read.  Meanwhile another
// session is served, and the lines a gone client typed ahead never run.
// A client that only ends its input (a half-close) has not gone: every
// line it sent runs and every reply reaches it.

#include "ko_test/eventually.h"
#include "pty_terminal.h"
#include "session_e2e.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

using namespace ko_test;
using namespace std::chrono_literals;

namespace {

// What a stopped command is given to end and another session to be
// served: served at once, with room for a loaded machine.
constexpr long kStopMillis = kServedWithinMillis;

long millis_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

// A command line as /proc shows it: each word ends with a NUL.
std::string cmdline(std::initializer_list<const char *> words) {
    std::string s;
    for (const char *w : words) s += std::string(w) + '\0';
    return s;
}

// True when a process runs whose command line is exactly `words` (as
// cmdline gives it).
// A process may end while it is looked at: its entry then reads as
// nothing (the stream's read error throws).
bool process_runs(const std::string &words) {
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline;
        try {
            std::ifstream in(e.path() / "cmdline", std::ios::binary);
            cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::exception &) {
            continue;
        }
        if (cmdline == words) return true;
    }
    return false;
}

// Milliseconds until a new session has run a command; -1 when it was not
// served at all.
long new_session_served(ServerProcess &srv) {
    const auto start = std::chrono::steady_clock::now();
    try {
        TcpClient other(srv.port());
        other.read_until("> ", 20s);
        const std::string reply = other.command("echo 'served'", 20s);
        if (reply != "served\n* 0\n") {
            ADD_FAILURE() << "reply: " << reply;
            return -1;
        }
    } catch (const std::exception &e) {
        ADD_FAILURE() << e.what();
        return -1;
    }
    return millis_since(start);
}

// Waits until the command log shows `line` started after `seen`, and a
// little more (the command runs, and is watched).
void wait_started(ServerProcess &srv, const std::string &line, std::size_t seen) {
    const auto started = std::chrono::steady_clock::now();
    while (srv.process().output().find(": " + line, seen) == std::string::npos &&
           millis_since(started) < 10000)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
}

// How a client leaves while its command runs.
enum class Leave {
    Reset, // killed, or closed with replies unread: a reset, seen at once
    Close, // closed after reading all: found at the next write to it
};

TEST(CommandStopE2e, ClientThatLeavesStopsItsCommandWhateverItTypedAhead) {
    TempDir dir;
    // A script whose lines would take a minute.
    std::ofstream(dir / "slow.cmd") << "sleep 20\nsleep 20\nsleep 20\n";
    // A script loop that never ends (and never waits).
    std::ofstream(dir / "loop.cmd") << "do\nwhile 1\n";
    // A script loop that prints now and then.
    std::ofstream(dir / "ticks.cmd") << "do\necho 'tick'\nsleep 0.2\nwhile 1\n";
    // A sleep of this test's own (tests may run side by side).
    const std::string own_seconds = "61." + std::to_string(::getpid());
    // Each command, a process it starts that must not outlive it, and how
    // its client leaves (a client that closes while its command prints
    // nothing: see AClientThatClosesDuringASilentCommandIsFoundAtOnce).
    struct Case {
        std::string line;
        std::string child;
        Leave leave;
        std::string printed; // read before leaving
    };
    const Case commands[] = {
        {"sleep 60", "", Leave::Reset, ""},
        {"include '" + (dir / "slow.cmd").string() + "'", "", Leave::Reset, ""},
        {"include '" + (dir / "loop.cmd").string() + "'", "", Leave::Reset, ""},
        {"system 'sleep " + own_seconds + "'", cmdline({"sleep", own_seconds.c_str()}),
         Leave::Reset, ""},
        {"system 'yes'", "", Leave::Reset, ""},
        {"system 'yes'", "", Leave::Close, "y\r\n"},
        {"include '" + (dir / "ticks.cmd").string() + "'", "", Leave::Close, "tick\r\n"},
    };
    const std::pair<const char *, std::string> leavings[] = {
        {"nothing", ""},
        {"a line typed ahead", "echo 'typed-ahead-ran'\r\n"},
        {"a line typed ahead without its end", "echo 'typed-ahead-ran'"},
    };
    // The command log shows when each line starts (and what never ran).
    ServerProcess srv(KO_SERVER_PATH, {"-log"});
    for (const Case &k : commands) {
        for (const auto &[what, bytes] : leavings) {
            const std::string where =
                k.line + ", then " + what +
                (k.leave == Leave::Reset ? ", then a reset" : ", then a close");
            SCOPED_TRACE(where);
            auto c = srv.connect();
            const std::size_t seen = srv.process().output().size();
            c->send_line(k.line);
            wait_started(srv, k.line, seen);
            try {
                if (!k.printed.empty()) c->read_until_contains(k.printed, 10s);
                if (!bytes.empty()) c->send_raw(bytes);
            } catch (const std::exception &e) {
                ADD_FAILURE() << where << ": " << e.what() << "\n"
                              << srv.process().output().substr(seen);
            }
            if (k.leave == Leave::Reset)
                c->reset();
            else
                c->close();
            const long served = new_session_served(srv);
            EXPECT_GE(served, 0) << where << ": no other session served\n"
                                 << srv.process().output().substr(seen);
            EXPECT_LE(served, kStopMillis) << where;
            const std::string out = srv.process().output().substr(seen);
            EXPECT_NE(out.find("The client has gone: its command is interrupted"),
                      std::string::npos)
                << where << "\n"
                << out;
            EXPECT_EQ(out.find("typed-ahead-ran"), std::string::npos) << where << "\n" << out;
            if (!k.child.empty()) {
                EXPECT_FALSE(process_runs(k.child)) << where << ": shell left";
            }
        }
    }
}

TEST(CommandStopE2e, SystemWaitsForItsShellAndStopsAtCtrlC) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    // A background job keeps the output open, not the command.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c->command("system 'echo early; sleep 6 &'"), "# early\n* 0\n");
    // Well before the job's 6 s (late(0) is shorter).
    EXPECT_LT(millis_since(start), ko_test::late(0ms).count());
    EXPECT_EQ(c->command("system 'echo out; echo err >&2; exit 3'"), "# out\n# err\n* 768\n");

    // ^C ends a shell that runs on and its children, also while output keeps
    // coming.
    const std::string own_seconds = "62." + std::to_string(::getpid());
    for (const std::string &line :
         {"system 'sleep " + own_seconds + "; echo never'", std::string("system 'yes'")}) {
        c->send_line(line);
        // The shell runs (a ^C before its command would be forgotten): its
        // sleep is there, or its output comes.
        if (line == "system 'yes'") {
            c->read_until_contains("y\r\n", 20s);
        } else {
            ASSERT_TRUE(eventually([&] {
                return process_runs(cmdline({"sleep", own_seconds.c_str()}));
            })) << line;
        }
        start = std::chrono::steady_clock::now();
        srv.process().signal(SIGINT);
        // The prompt follows what `yes` had printed before the ^C, which
        // this client reads first (as much as the server queued meanwhile):
        // timed only where there is no such output.
        const std::string reply = crlf_to_lf(c->read_until("> ", ko_test::kPatience));
        if (line != "system 'yes'") {
            EXPECT_LE(millis_since(start), kStopMillis) << line;
        }
        EXPECT_NE(reply.find("! '/bin/sh' was ended (^C, or the client has gone)\n* -1\n> "),
                  std::string::npos)
            << line << ": " << reply.substr(reply.size() > 300 ? reply.size() - 300 : 0);
        EXPECT_EQ(reply.find("never"), std::string::npos);
    }
    EXPECT_FALSE(process_runs(cmdline({"sleep", own_seconds.c_str()})));
    EXPECT_EQ(c->command("echo 'served'"), "served\n* 0\n");
}

TEST(CommandStopE2e, IncludeFilesThatNeverEndOrCannotBeReadFail) {
    TempDir dir;
    // A device that never ends is refused before anything is read; a
    // regular file whose line runs on past the bound is refused at it.
    std::filesystem::create_symlink("/dev/zero", dir / "zero.cmd");
    std::filesystem::create_symlink("/proc/self/mem", dir / "mem.cmd");
    {
        std::ofstream endless(dir / "endless.cmd", std::ios::binary);
        endless << "echo '" << std::string(2u << 20, 'x');
    }
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    EXPECT_EQ(c->command("include '" + (dir / "zero.cmd").string() + "'"),
              "! Can't open file " + (dir / "zero.cmd").string() + ".\n* -1\n");
    EXPECT_EQ(c->command("include '" + (dir / "endless.cmd").string() + "'"),
              "! Include file line runs past 1048576 bytes without a line end\n* -1\n");
    EXPECT_EQ(c->command("include '" + (dir / "mem.cmd").string() + "'"),
              "! Cannot read the include file: Input/output error\n* -1\n");
    EXPECT_EQ(c->command("echo 'served'"), "served\n* 0\n");
}

// Runs `shell_line` through the shell; returns what it printed.
std::string shell_output(const std::string &shell_line) {
    std::string out;
    FILE *f = ::popen(shell_line.c_str(), "r");
    if (!f) return out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    ::pclose(f);
    return out;
}

TEST(CommandStopE2e, AClientThatEndsItsInputGetsEveryReply) {
    TempDir dir;
    std::ofstream(dir / "two.cmd") << "echo 'two'\n";
    ServerProcess srv(KO_SERVER_PATH, {"-log"});
    const std::string batch = "echo 'one'\nsleep 1\ninclude '" + (dir / "two.cmd").string() +
                              "'\nsystem 'sleep 0.3; echo three'\necho 'four'\n";
    const std::string replies = "> one\n* 0\n> * 0\n> two\n* 0\n> # three\n* 0\n> four\n* 0\n> ";
    // With nc, as the README sends a batch: it ends its input and reads on.
    if (::access("/usr/bin/nc", X_OK) == 0) {
        std::ofstream(dir / "batch.txt") << batch;
        const std::string got = shell_output("nc -N 127.0.0.1 " + std::to_string(srv.port()) +
                                             " < '" + (dir / "batch.txt").string() + "'");
        EXPECT_EQ(crlf_to_lf(got), replies);
    }
    // A client that ends its input (shutdown) before it reads the replies.
    TcpClient c(srv.port());
    c.send_raw(batch);
    c.end_input();
    EXPECT_EQ(crlf_to_lf(read_all(c.fd(), 20s)), replies);
    EXPECT_TRUE(srv.process().wait_for_output("Infered disconnect because of EOF", 5s));
    EXPECT_EQ(srv.process().output().find("The client has gone"), std::string::npos)
        << srv.process().output();
}

TEST(CommandStopE2e, CtrlCFromTheClientStopsItsCommand) {
    TempDir dir;
    std::ofstream(dir / "inner.cmd") << "sleep 30\necho 'inner-went-on'\n";
    std::ofstream(dir / "outer.cmd")
        << "include '" << (dir / "inner.cmd").string() << "' mask-cntrl-c\necho 'outer-went-on'\n";
    const std::string outer = "include '" + (dir / "outer.cmd").string() + "'";
    // In order: a raw client (simple mode), then a telnet client (editor
    // mode), whose interrupt asks for a timing mark.
    const struct {
        const char *what;
        std::string line;
        std::string bytes;
        std::string reply; // how the reply ends
    } cases[] = {
        {"^C", "sleep 30", "\x03", "* -1\r\n> "},
        {"two ^C in one send", "sleep 30", "\x03\x03", "* -1\r\n> "},
        // (`input` shows no result of its own.)
        {"^C while the command reads a line", "input 'give' 'x' int", "\x03", "# give\r\n> "},
        // The mask of an inner script takes one ^C: the outer one goes on.
        {"^C in a masked script", outer, "\x03", "outer-went-on\r\n* 0\r\n> "},
        {"telnet's IAC IP, DO TIMING-MARK", "sleep 30", "\xff\xf4\xff\xfd\x06",
         "\xff\xfb\x06* -1\r\n> "},
        {"IAC IP in editor mode", "sleep 30", "\xff\xf4", "* -1\r\n> "},
        {"IAC IP while the command reads a line", "input 'give' 'y' int", "\xff\xf4\xff\xfd\x06",
         "\xff\xfb\x06> "},
    };
    ServerProcess srv(KO_SERVER_PATH, {"-log"});
    auto c = srv.connect();
    bool telnet = false;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        if (k.bytes.starts_with("\xff") && !telnet) {
            // A telnet client from here on: it offers its window size, and
            // the server's requests come back.
            c->send_raw("\xff\xfb\x1f");
            c->read_at_least(12, 10s);
            telnet = true;
        }
        const std::size_t seen = srv.process().output().size();
        c->send_line(k.line);
        wait_started(srv, k.line, seen);
        const auto start = std::chrono::steady_clock::now();
        c->send_raw(k.bytes);
        std::string reply = c->read_until("> ", 20s);
        EXPECT_LE(millis_since(start), kStopMillis);
        // In editor mode the echo of the line comes first.
        EXPECT_TRUE(reply.ends_with(k.reply)) << reply;
        EXPECT_EQ(reply.find("inner-went-on"), std::string::npos) << reply;
        // The session goes on, and its next command is not interrupted.
        c->send_raw("echo 'after'\r\n");
        reply = c->read_until("> ", 20s);
        EXPECT_NE(reply.find("after\r\n* 0\r\n> "), std::string::npos) << reply;
    }
    // Between commands ^C changes nothing, and a timing mark is answered.
    c->send_raw("\x03\xff\xf4\xff\xfd\x06");
    EXPECT_EQ(c->read_at_least(3, 10s), "\xff\xfb\x06");
    c->send_raw("echo 'still'\r\n");
    EXPECT_NE(c->read_until("> ", 20s).find("still\r\n* 0\r\n> "), std::string::npos);
}

// How many times `part` occurs in `text`.
std::size_t occurrences(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// A ^C that the session received together with its command's line (sent
// in one piece, or typed while the server was busy with another session)
// stops that command as one sent later does; after a command that ended at
// once it stops nothing.
TEST(CommandStopE2e, ACtrlCReceivedWithItsLineStopsTheCommand) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    auto start = std::chrono::steady_clock::now();
    c->send_raw("sleep 30\r\n\x03");
    EXPECT_EQ(crlf_to_lf(c->read_until("> ", 20s)), "* -1\n> ");
    EXPECT_LE(millis_since(start), kStopMillis);
    c->send_raw("echo 'one'\r\n\x03sleep 0.3\r\n");
    EXPECT_EQ(crlf_to_lf(c->read_until("> ", 20s)), "one\n* 0\n> ");
    EXPECT_EQ(crlf_to_lf(c->read_until("> ", 20s)), "* 0\n> ");
    // A telnet client's IAC IP and its request for a timing mark, answered once.
    c->send_raw("\xff\xfb\x1f");
    c->read_at_least(12, 10s);
    start = std::chrono::steady_clock::now();
    c->send_raw("sleep 30\r\n\xff\xf4\xff\xfd\x06");
    const std::string reply = c->read_until("* -1\r\n> ", 20s);
    EXPECT_LE(millis_since(start), kStopMillis);
    EXPECT_EQ(occurrences(reply, "\xff\xfb\x06"), 1u) << reply;
    c->send_raw("echo 'after'\r\n");
    const std::string after = c->read_until("> ", 20s);
    EXPECT_NE(after.find("after\r\n* 0\r\n> "), std::string::npos) << after;
    EXPECT_EQ(after.find("\xff\xfb\x06"), std::string::npos) << after;
}

// The watch of the running command counts a ^C (and answers a timing mark)
// in the bytes it looks at; a command that reads those bytes afterwards
// does not count it again: one ^C is one interrupt, one timing mark one
// answer, whoever meets it first.
TEST(CommandStopE2e, EachCtrlCAndTimingMarkCountsOnce) {
    TempDir dir;
    std::ofstream(dir / "inner.cmd") << "sleep 30\necho 'inner-went-on'\n";
    std::ofstream(dir / "outer.cmd") << "include '" << (dir / "inner.cmd").string()
                                     << "' mask-cntrl-c\ninput 'give' 'w' int\necho 'read'\n";
    const std::string outer = "include '" + (dir / "outer.cmd").string() + "'";
    const std::string will_mark = "\xff\xfb\x06";
    ServerProcess srv(KO_SERVER_PATH, {"-log"});
    auto c = srv.connect();
    for (const std::string ctrl_c : {"\x03", "\xff\xf4\xff\xfd\x06"}) {
        const bool telnet = ctrl_c.size() > 1;
        SCOPED_TRACE(telnet ? "telnet's IAC IP, DO TIMING-MARK" : "^C");
        if (telnet) {
            c->send_raw("\xff\xfb\x1f");
            c->read_at_least(12, 10s);
        }
        std::string all;
        // The ^C comes while a masked script sleeps: the mask takes it, and
        // the `input` after it reads the bytes that held it and waits for
        // its line.
        std::size_t seen = srv.process().output().size();
        c->send_line(outer);
        wait_started(srv, outer, seen);
        c->send_raw(ctrl_c);
        all += c->read_until_contains("# give\r\n", 20s);
        c->send_raw("7\r\n");
        all += c->read_until("> ", 20s);
        EXPECT_NE(all.find("read\r\n* 0\r\n> "), std::string::npos) << all;
        c->send_raw("%w\r\n");
        all += c->read_until("> ", 20s);
        EXPECT_NE(all.find("* 7\r\n> "), std::string::npos) << all;
        // The ^C comes after a line typed ahead of it, while the command
        // before that line sleeps: it stops the sleep, and the `input` of
        // the next line reads it and waits for its line.
        seen = srv.process().output().size();
        c->send_line("sleep 30");
        wait_started(srv, "sleep 30", seen);
        c->send_raw(
            std::string(telnet ? "input 'give' 'v2' int\r\n" : "input 'give' 'v1' int\r\n") +
            ctrl_c);
        all += c->read_until_contains("# give\r\n", 20s);
        c->send_raw("42\r\n");
        all += c->read_until("> ", 20s);
        c->send_raw(telnet ? "%v2\r\n" : "%v1\r\n");
        const std::string value = c->read_until("> ", 20s);
        EXPECT_NE(value.find("* 42\r\n> "), std::string::npos) << all << value;
        EXPECT_EQ(occurrences(all, will_mark), telnet ? 2u : 0u) << all;
    }
}

TEST(CommandStopE2e, AClientThatClosedIsFoundGoneWithoutOutput) {
    TempDir dir;
    // Loops of masked scripts: a mask is for ^C, not for a client that has
    // gone, which ends them all.
    std::ofstream(dir / "inner.cmd") << "system 'sleep 0.2'\necho 'inner done'\n";
    for (const char *mask : {"mask-cntrl-c", "cntrl-c-ret-neg", "mask-cntrl-c cntrl-c-ret-neg"}) {
        std::ofstream(dir / (std::string("loop-") + mask + ".cmd"))
            << "do\ninclude '" << (dir / "inner.cmd").string() << "' " << mask << "\nwhile 1\n";
    }
    ServerProcess srv(KO_SERVER_PATH, {"-log"});
    const struct {
        std::string what;
        bool telnet;
        std::string line;
        std::string printed; // read before the close
    } cases[] = {
        {"a silent command in editor mode", true, "sleep 60", ""},
        {"a loop of scripts masking ^C", false,
         "include '" + (dir / "loop-mask-cntrl-c.cmd").string() + "'", "inner done\r\n"},
        {"a loop of scripts answering ^C with -1", false,
         "include '" + (dir / "loop-cntrl-c-ret-neg.cmd").string() + "'", "inner done\r\n"},
        {"a loop of scripts with both masks, in editor mode", true,
         "include '" + (dir / "loop-mask-cntrl-c cntrl-c-ret-neg.cmd").string() + "'",
         "inner done\r\n"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        const std::size_t seen = srv.process().output().size();
        {
            auto c = srv.connect();
            if (k.telnet) {
                // A telnet client: it offers its window size.
                c->send_raw("\xff\xfb\x1f");
                c->read_at_least(12, 10s);
            }
            c->send_raw(k.line + "\r\n");
            wait_started(srv, k.line, seen);
            if (!k.printed.empty()) c->read_until_contains(k.printed, 10s);
            // Whatever came meanwhile is read: the close is a plain one.
            c->read_some(50ms);
            c->close();
        }
        const long served = new_session_served(srv);
        EXPECT_GE(served, 0) << srv.process().output().substr(seen);
        EXPECT_LE(served, kStopMillis);
        const std::string out = srv.process().output().substr(seen);
        const auto gone = out.find("The client has gone: its command is interrupted");
        EXPECT_NE(gone, std::string::npos) << out;
        EXPECT_EQ(out.find("The client has gone", gone + 1), std::string::npos) << out;
    }
    // Lines typed ahead by a client that closed run no more: its ended
    // input is probed while the first one runs (or the reply to it meets
    // the closed end).
    const std::size_t seen = srv.process().output().size();
    {
        auto c = srv.connect();
        c->send_raw("sleep 0.3\r\necho 'typed-ahead-ran'\r\necho 'typed-ahead-ran'\r\n");
        c->close();
    }
    const auto since = std::chrono::steady_clock::now();
    while (srv.process().output().find("The client has gone", seen) == std::string::npos &&
           std::chrono::steady_clock::now() - since < 10s)
        std::this_thread::sleep_for(20ms);
    EXPECT_NE(srv.process().output().find("The client has gone", seen), std::string::npos)
        << srv.process().output().substr(seen);
    EXPECT_EQ(srv.process().output().find("typed-ahead-ran", seen), std::string::npos);
}

// A client that is no telnet one in editor mode and closes while its
// command prints nothing is found gone at once: its ended input is probed
// (the probes of the connection would take a minute and a half).  Raw, and
// a real telnet in line mode, as the README starts it.
TEST(CommandStopE2e, AClientThatClosesDuringASilentCommandIsFoundAtOnce) {
    ServerProcess srv(KO_SERVER_PATH, {"-log"});
    for (const bool telnet : {false, true}) {
        SCOPED_TRACE(telnet ? "telnet in line mode" : "a raw client");
        const std::size_t seen = srv.process().output().size();
        if (!telnet) {
            auto c = srv.connect();
            c->send_line("sleep 60");
            wait_started(srv, "sleep 60", seen);
            c->close();
        } else {
            session_test::PtyTerminal term(
                {"/usr/bin/telnet", "127.0.0.1", std::to_string(srv.port())}, {"TERM=vt100"});
            ASSERT_TRUE(term.started());
            ASSERT_NE(term.shown_through("> "), "") << term.missed;
            term.type("sleep 60\r");
            wait_started(srv, "sleep 60", seen);
            // ^], then quit at telnet's own prompt.
            term.type("\x1d");
            ASSERT_NE(term.shown_through("telnet>"), "") << term.missed;
            term.type("quit\r");
            EXPECT_EQ(term.exit_status(), 0) << term.missed;
        }
        const long served = new_session_served(srv);
        EXPECT_GE(served, 0) << srv.process().output().substr(seen);
        EXPECT_LE(served, kStopMillis);
        EXPECT_NE(
            srv.process().output().find("The client has gone: its command is interrupted", seen),
            std::string::npos)
            << srv.process().output().substr(seen);
    }
}

// The kernel's table of TCP sockets: the keepalive timer (2) of the
// server's end of the connection from local port `client_port`, and the
// time to its expiry in hundredths of a second; -1 when not found.
std::pair<int, long> keepalive_timer(int server_port, int client_port) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, st, queues, timer;
        f >> sl >> local >> remote >> st >> queues >> timer;
        const auto port_of = [](const std::string &a) {
            return std::stoi(a.substr(a.find(':') + 1), nullptr, 16);
        };
        if (port_of(local) != server_port || port_of(remote) != client_port) continue;
        const auto colon = timer.find(':');
        return {std::stoi(timer.substr(0, colon), nullptr, 16),
                std::stol(timer.substr(colon + 1), nullptr, 16)};
    }
    return {-1, -1};
}

TEST(CommandStopE2e, KeepAliveProbesEverySession) {
    // A client that closed while its command prints nothing is found by
    // the probes of its quiet connection: the first one within 20 s.
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(c->fd(), reinterpret_cast<sockaddr *>(&a), &len), 0);
    const auto [timer, when] = keepalive_timer(srv.port(), ntohs(a.sin_port));
    EXPECT_EQ(timer, 2);
    EXPECT_GT(when, 0);
    EXPECT_LE(when, 20 * 100);
}

} // namespace
