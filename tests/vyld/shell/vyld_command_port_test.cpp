// A command from vyld's command port never waits for someone who is not
// there: a command whose client has gone stops as ^C would stop it, ^C
// from the client stops it, a client that only ends its input gets every
// reply, and a
// message that a menu action shows in a dialog goes to the command's
// session as an "! " line instead.

#include "ko_test/eventually.h"
#include "ko_test/timing.h"
#include "module_writer.h"
#include "view2d_pixels.h"
#include "xkit/vyld_run.h"
#include "xkit/xkit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using xkit::VyldRun;

void shut_down(VyldRun &v, ko_test::TcpClient &c) {
    c.send_line("shutdown");
    EXPECT_TRUE(c.wait_closed());
    EXPECT_EQ(v.process().wait(), 1);
    EXPECT_TRUE(xkit::sanitizer_clean(v.process().output())) << v.process().output();
}

TEST(VyldCommandPort, ACommandWhoseClientHasGoneStops) {
    ko_test::TempDir dir;
    std::ofstream(dir / "long.cmd") << "echo 'started'\nsleep 30\n";
    VyldRun v;
    auto other = v.connect();
    // Its client is killed (its connection is reset), or closes with every
    // reply read while the command prints nothing (its ended input is
    // probed).
    for (const bool reset : {true, false}) {
        SCOPED_TRACE(reset ? "reset" : "closed");
        const std::size_t seen = v.process().output().size();
        {
            auto gone = v.connect();
            gone->send_line("include '" + (dir / "long.cmd").string() + "'");
            // The command runs: the other session waits for it.
            gone->read_until_contains("started\n", 20s);
            if (reset)
                gone->reset();
            else
                gone->close();
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(other->command("echo 'served'", 10s), "served\n* 0\n");
        // At once, not at the end of the sleep.
        EXPECT_LT(std::chrono::steady_clock::now() - start, ko_test::late(0s));
        EXPECT_NE(
            v.process().output().find("The client has gone: its command is interrupted", seen),
            std::string::npos)
            << v.process().output().substr(seen);
    }
    shut_down(v, *other);
}

TEST(VyldCommandPort, AClientThatEndsItsInputGetsEveryReply) {
    ko_test::TempDir dir;
    std::ofstream(dir / "two.cmd") << "echo 'two'\n";
    VyldRun v;
    ko_test::TcpClient c(v.port());
    c.read_until();
    // The batch, and the end of the client's input, before any reply is read.
    c.send_raw("echo 'one'\nsleep 1\ninclude '" + (dir / "two.cmd").string() +
               "'\nsystem 'sleep 0.3; echo three'\necho 'four'\n");
    c.end_input();
    EXPECT_EQ(ko_test::crlf_to_lf(ko_test::read_all(c.fd(), 20s)),
              "one\n* 0\n> * 0\n> two\n* 0\n> # three\n* 0\n> four\n* 0\n> ");
    EXPECT_TRUE(v.process().wait_for_output("Infered disconnect because of EOF"));
    EXPECT_EQ(v.process().output().find("The client has gone"), std::string::npos);
    auto other = v.connect();
    shut_down(v, *other);
}

TEST(VyldCommandPort, CtrlCFromTheClientStopsItsCommand) {
    VyldRun v;
    auto c = v.connect();
    for (const char *bytes : {"\x03", "\x03\x03"}) {
        c->send_line("sleep 30");
        // A ^C that comes before the command runs changes nothing: it is
        // sent again until the command answers.
        std::string got;
        auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < 40 && got.find("> ") == std::string::npos; ++i) {
            start = std::chrono::steady_clock::now();
            c->send_raw(bytes);
            got += c->read_some(500ms);
        }
        if (got.find("> ") == std::string::npos) got += c->read_until("> ", 20s);
        EXPECT_EQ(ko_test::crlf_to_lf(got), "* -1\n> ");
        EXPECT_LT(std::chrono::steady_clock::now() - start, ko_test::late(0s));
        // Between commands ^C changes nothing: the next one runs whole.
        EXPECT_EQ(c->command("sleep 0.2"), "* 0\n");
    }
    // Lines typed ahead by a client that has gone (its connection reset)
    // never run.
    {
        auto gone = v.connect();
        gone->send_raw("sleep 0.3\r\necho 'typed-ahead-ran'\r\necho 'typed-ahead-ran'\r\n");
        gone->reset();
    }
    EXPECT_TRUE(v.process().wait_for_output("The client has gone: "));
    EXPECT_EQ(v.process().output().find("typed-ahead-ran"), std::string::npos);
    shut_down(v, *c);
}

// The watch of the running command counts a ^C in the bytes it looks at;
// the command that reads those bytes afterwards does not count it again.
TEST(VyldCommandPort, ACtrlCCountsOnceWhoeverMeetsItFirst) {
    VyldRun v{{"-vlog"}};
    auto c = v.connect();
    // A ^C received together with its command's line stops that command.
    const auto start = std::chrono::steady_clock::now();
    c->send_raw("sleep 30\r\n\x03");
    EXPECT_EQ(ko_test::crlf_to_lf(c->read_until("> ", 20s)), "* -1\n> ");
    EXPECT_LT(std::chrono::steady_clock::now() - start, ko_test::late(0s));
    const std::size_t seen = v.process().output().size();
    c->send_line("sleep 30");
    // The log shows the command as it begins.
    ASSERT_TRUE(ko_test::eventually([&] {
        return v.process().output().find(": sleep 30\n", seen) != std::string::npos;
    })) << v.process().output();
    // The ^C comes after a line typed ahead of it: it stops the sleep, and
    // the `input` of the next line reads it and waits for its line.
    c->send_raw("input 'give' 'v' int\r\n\x03");
    EXPECT_EQ(ko_test::crlf_to_lf(c->read_until_contains("# give\n", 20s)), "* -1\n> # give\n");
    c->send_raw("42\r\n");
    c->read_until("> ", 20s);
    EXPECT_EQ(c->command("%v"), "* 42\n");
    shut_down(v, *c);
}

// The byte 3 of a telnet command is no ^C: a client that negotiates
// option 3 (suppress go-ahead) or tells a window size holding a 3 while a
// command reads a line neither stops the read nor loses a byte of the line.
TEST(VyldCommandPort, TelnetCommandsHoldingAThreeWhileACommandReadsAreNoCtrlC) {
    VyldRun v;
    auto c = v.connect();
    c->send_line("input 'give' 'v' int");
    c->read_until_contains("# give", 20s);
    c->send_raw(std::string("\xff\xfc\x03", 3) +
                std::string("\xff\xfa\x1f\x00\x50\x00\x03\xff\xf0", 9) + "42\r\n");
    c->read_until("> ", 20s);
    // (A line cut short would run as a command of its own, and v unset.)
    c->send_line("%v+1");
    EXPECT_NE(c->read_until_contains("* 43", 20s), "");
    shut_down(v, *c);
}

TEST(VyldCommandPort, AnImageNoLongerAvailableIsAnErrorLineNotADialog) {
    VyldRun v;
    auto c = v.connect();
    xkit::XConnection x{v.x.display()};
    vyld_test::ModuleWriter m{DATA_LONG, 16, 8};
    const std::string open = c->command("module open " + m.name.q() + " display1d");
    ASSERT_TRUE(open.starts_with("* ")) << open;
    const std::string inum = open.substr(2, open.size() - 3);
    // Another program turns the module's header into one of another kind.
    m.header()->disp_type = 0x10003;
    const std::string r = c->command("display autoscale-image " + inum, 10s);
    EXPECT_TRUE(r.starts_with("! Image is ")) << r;
    EXPECT_NE(r.find(" no longer available: module "), std::string::npos) << r;
    // No dialog waits for a click, and the port goes on serving.
    EXPECT_FALSE(x.wait_for_toplevels("vyld", 1, 1s));
    EXPECT_EQ(c->command("echo 'served'"), "served\n* 0\n");
    const std::string again = c->command("module get-inum " + m.name.q() + " update", 10s);
    EXPECT_TRUE(again.starts_with("! Image is ")) << again;
    // The image is not given: the refusal is a negative result.
    EXPECT_TRUE(again.ends_with("\n* -1\n")) << again;
    EXPECT_FALSE(x.wait_for_toplevels("vyld", 1, 1s));
    shut_down(v, *c);
}

// Another process keeps cutting a module that a view shows: `module get-inum
// ... update` answers within a bound with an error line, and vyld serves on.
TEST(VyldCommandPort, GetInumOfAModuleAnotherProcessKeepsTruncatingAnswersWithAnError) {
    VyldRun v;
    auto c = v.connect();
    vyld_test::ModuleWriter m{DATA_LONG, 64, 64};
    const std::string open = c->command("module open " + m.name.q() + " display2d");
    ASSERT_TRUE(open.starts_with("* ") && open != "* -1\n") << open;
    // The view has drawn the image once: an update reads the module.
    xkit::XConnection x{v.x.display()};
    ASSERT_NE(vyld_test::find_view(x, m.name.name).id, 0u);

    // The child never leaves the module whole: its header at most.
    const int fd = ::shm_open(m.name.object().c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    int cut[2];
    ASSERT_EQ(::pipe(cut), 0);
    const pid_t cutter = ::fork();
    ASSERT_GE(cutter, 0);
    if (cutter == 0) {
        (void)::ftruncate(fd, 0);
        (void)::write(cut[1], "c", 1); // from here on the module is never whole
        for (;;) {
            (void)::ftruncate(fd, 0);
            (void)::ftruncate(fd, 100);
            (void)::ftruncate(fd, MOD_HEADER_SIZE);
        }
    }
    struct Reap {
        pid_t pid;
        ~Reap() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } reap{cutter};
    char first;
    ASSERT_EQ(::read(cut[0], &first, 1), 1);
    ::close(cut[0]);
    ::close(cut[1]);
    ::close(fd);
    for (int i = 0; i < 3; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const std::string r = c->command("module get-inum " + m.name.q() + " update", 10s);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << r;
        EXPECT_TRUE(r.starts_with("! ") || r.find("\n! ") != std::string::npos) << r;
        EXPECT_NE(r.rfind("* "), std::string::npos) << r;
    }
    EXPECT_EQ(c->command("echo 'served'"), "served\n* 0\n");
    shut_down(v, *c);
}

} // namespace
