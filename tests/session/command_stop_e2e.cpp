// A command of ko.server stops when its client leaves, whatever the client
// sent before it left (a line typed ahead, a ^C), and at ^C: sleeps,
// `system` with a shell that never ends or output that never ends, and
// include files that never end or cannot be read.  Meanwhile another
// session is served, and the lines a gone client typed ahead never run.

#include "session_e2e.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>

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

TEST(CommandStopE2e, ClientThatLeavesStopsItsCommandWhateverItSentBefore) {
    TempDir dir;
    // A script whose lines would take a minute.
    std::ofstream(dir / "slow.cmd") << "sleep 20\nsleep 20\nsleep 20\n";
    // A script loop that never ends (and never waits).
    std::ofstream(dir / "loop.cmd") << "do\nwhile 1\n";
    // A sleep of this test's own (tests may run side by side).
    const std::string own_seconds = "61." + std::to_string(::getpid());
    // Each command, and a process it starts that must not outlive it.
    const std::pair<std::string, std::string> commands[] = {
        {"sleep 60", ""},
        {"include '" + (dir / "slow.cmd").string() + "'", ""},
        {"include '" + (dir / "loop.cmd").string() + "'", ""},
        {"system 'sleep " + own_seconds + "'", cmdline({"sleep", own_seconds.c_str()})},
        {"system 'yes'", ""},
    };
    const std::pair<const char *, std::string> leavings[] = {
        {"nothing", ""},
        {"a line typed ahead", "echo 'typed-ahead-ran'\r\n"},
        {"a line typed ahead without its end", "echo 'typed-ahead-ran'"},
        {"^C", "\x03"},
        {"a telnet interrupt", "\xff\xf4"},
    };
    // The command log shows when each line starts (and what never ran).
    ServerProcess srv(KO_SERVER_PATH, {"-log"});
    for (const auto &[line, child] : commands) {
        for (const auto &[what, bytes] : leavings) {
            const std::string where = line + ", then " + what;
            SCOPED_TRACE(where);
            auto c = srv.connect();
            const std::size_t seen = srv.process().output().size();
            c->send_line(line);
            // The command runs (and has run for a while).
            const auto started = std::chrono::steady_clock::now();
            while (srv.process().output().find(": " + line, seen) == std::string::npos &&
                   millis_since(started) < 10000)
                std::this_thread::sleep_for(10ms);
            std::this_thread::sleep_for(300ms);
            if (!bytes.empty()) {
                try {
                    c->send_raw(bytes);
                } catch (const std::exception &e) {
                    ADD_FAILURE() << where << ": " << e.what() << "\n"
                                  << srv.process().output().substr(seen);
                }
            }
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
            if (!child.empty()) {
                EXPECT_FALSE(process_runs(child)) << where << ": shell left";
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
    EXPECT_LE(millis_since(start), 1500);
    EXPECT_EQ(c->command("system 'echo out; echo err >&2; exit 3'"), "# out\n# err\n* 768\n");

    // ^C ends a shell that runs on and its children, also while output keeps
    // coming.
    const std::string own_seconds = "62." + std::to_string(::getpid());
    for (const std::string &line :
         {"system 'sleep " + own_seconds + "; echo never'", std::string("system 'yes'")}) {
        c->send_line(line);
        std::this_thread::sleep_for(500ms);
        start = std::chrono::steady_clock::now();
        srv.process().signal(SIGINT);
        const std::string reply = crlf_to_lf(c->read_until("> ", 10s));
        EXPECT_LE(millis_since(start), kStopMillis) << line;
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

} // namespace
