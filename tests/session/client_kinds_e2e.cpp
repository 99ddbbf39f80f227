// No client can hold either command server: one table of client kinds, each
// run against ko.server and against vyld (under its own X server):
//  - a client that does not read during a large reply: every other session
//    is answered at once, and the client is dropped by the stall rule;
//  - a client that does not read sends ^C during a reply without end: the
//    command stops, the others are served, and its program is reaped;
//  - a ^C behind 1 MiB of typed-ahead input stops the command, and the
//    lines before it still run, in order;
//  - a batch typed ahead beyond the input's bound between its commands is
//    no client that sent too much while a command ran: it runs to its end;
//  - a telnet client's ^C sent as the byte 3 drops the output it has not
//    taken, and the prompt comes at once (ko.server: vyld speaks no telnet);
//  - a steady slow reader (250 kB/s) of a 20 MB reply is served to its end
//    and the rest of its batch runs;
//  - CR NUL ends a line; ^D at the start of a line ends the session.

#include "session_e2e.h"

#include "xkit/vyld_run.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <memory>
#include <string>
#include <sys/ioctl.h>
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

// "At once": the half second, three times over for a loaded
// two-core machine running the sanitizer build.  A server that waits for
// the client that does not read takes at least the stall bound (5 s).
constexpr long kAtOnceMillis = 1500;
// ^C stops a command within half a second; the same margin.
constexpr long kCtrlCMillis = 2000;

// One of the two command servers on a free port.
class Program {
  public:
    explicit Program(bool vyld) {
        if (vyld)
            vyld_ = std::make_unique<xkit::VyldRun>();
        else
            ko_ = std::make_unique<ServerProcess>(KO_SERVER_PATH);
    }
    ServerProcess &server() { return vyld_ ? *vyld_->server : *ko_; }
    int port() { return server().port(); }
    ChildProcess &process() { return server().process(); }
    std::unique_ptr<TcpClient> connect() { return server().connect(); }

  private:
    std::unique_ptr<xkit::VyldRun> vyld_;
    std::unique_ptr<ServerProcess> ko_;
};

void send_all(int fd, const std::string &bytes) {
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

// Waits until the connection holds at least n bytes the client has not
// read (the server's reply has begun and backs up); false after `wait`.
bool unread_at_least(int fd, int n, std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    while (Clock::now() < until) {
        int held = 0;
        if (::ioctl(fd, FIONREAD, &held) == 0 && held >= n) return true;
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, 20);
    }
    return false;
}

// The children of process `pid` that have ended and were not reaped.
int zombie_children(int pid) {
    int zombies = 0;
    DIR *d = ::opendir("/proc");
    if (!d) return 0;
    while (dirent *e = ::readdir(d)) {
        std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        const std::size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == pid &&
            state == 'Z')
            ++zombies;
    }
    ::closedir(d);
    return zombies;
}

// Reads c until `marker` has come, looking only at the end of what came
// (a long reply is read in many pieces); the text read, or empty after
// `wait`.
std::string read_through(TcpClient &c, const std::string &marker, std::chrono::milliseconds wait) {
    std::string got;
    const auto until = Clock::now() + wait;
    while (Clock::now() < until) {
        const std::size_t from = got.size() > marker.size() ? got.size() - marker.size() : 0;
        got += c.read_some(100ms);
        if (got.find(marker, from) != std::string::npos) return got;
    }
    return {};
}

class ClientKinds : public ::testing::TestWithParam<bool> {
  protected:
    bool vyld() const { return GetParam(); }
    void SetUp() override {
#if defined(__SANITIZE_THREAD__)
        // vyld started by this fixture under ThreadSanitizer closes its first
        // session (the race reports come from the display libraries); its
        // session layer is the one ko.server's cases run here.
        if (vyld()) GTEST_SKIP() << "vyld under ThreadSanitizer";
#endif
    }
    // The line end of replies: vyld sends LF alone.
    std::string nl() const { return vyld() ? "\n" : "\r\n"; }
};

TEST_P(ClientKinds, AClientThatDoesNotReadCostsTheOthersNothing) {
    Program p(vyld());
    auto other = p.connect();
    ko::unique_fd quiet = connect_small(p.port(), 4096);
    ASSERT_TRUE(read_prompt(quiet.get(), 10s));
    // About 8 MB of reply, and the client reads none of it.
    send_all(quiet.get(), "system 'seq 1 1000000'\r\n");
    ASSERT_TRUE(unread_at_least(quiet.get(), 1, 20s));
    // The other session runs once that command has ended (it began first),
    // whatever its client takes; then every round trip is at once.
    EXPECT_EQ(other->command("echo 'served'", 60s), "served\n* 0\n");
    for (int i = 0; i < 3; ++i) EXPECT_LE(round_trip(*other).count(), kAtOnceMillis);
    // The client that takes nothing is dropped, with its line in the log.
    EXPECT_TRUE(p.process().wait_for_output(": Dropped: the client took no output for 5 s", 30s))
        << p.process().output();
    EXPECT_LE(round_trip(*other).count(), kAtOnceMillis);
    EXPECT_TRUE(p.process().running());
}

TEST_P(ClientKinds, CtrlCFromAClientThatDoesNotReadStopsItsCommand) {
    Program p(vyld());
    auto other = p.connect();
    ko::unique_fd quiet = connect_small(p.port(), 4096);
    ASSERT_TRUE(read_prompt(quiet.get(), 10s));
    send_all(quiet.get(), "system 'seq 1 100000000'\r\n");
    ASSERT_TRUE(unread_at_least(quiet.get(), 1, 20s));
    send_all(quiet.get(), "\x03");
    const auto start = Clock::now();
    EXPECT_EQ(other->command("echo 'served'", 30s), "served\n* 0\n");
    EXPECT_LE(millis_since(start), kCtrlCMillis);
    // The stopped program is reaped at once, not by a later command.
    const auto until = Clock::now() + 10s;
    while (zombie_children(p.process().pid()) > 0 && Clock::now() < until)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(zombie_children(p.process().pid()), 0);
}

TEST_P(ClientKinds, CtrlCBehindAMebibyteOfTypedAheadInput) {
    Program p(vyld());
    auto c = p.connect();
    c->send_line("sleep 20");
    std::string ahead;
    while (ahead.size() < (std::size_t{1} << 20)) ahead += "rem 'typed ahead of the ^C'\r\n";
    ahead += "echo 'last-ahead'\r\n";
    const auto start = Clock::now();
    RawSender sender(c->fd(), ahead + "\x03");
    const std::string reply = crlf_to_lf(c->read_until("> ", 30s));
    EXPECT_LE(millis_since(start), kCtrlCMillis);
    EXPECT_EQ(reply.substr(0, 7), "* -1\n> ");
    // The lines before the ^C run after the command, in order.
    const std::string rest = read_through(*c, "last-ahead" + nl() + "* 0" + nl() + "> ", 240s);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.find("! "), std::string::npos) << rest.substr(0, 500);
}

TEST_P(ClientKinds, ABatchTypedAheadBeyondTheInputBoundRunsToItsEnd) {
#if defined(__SANITIZE_THREAD__)
    // 24 MiB through the watch under ThreadSanitizer outlasts its bounds on a
    // loaded machine; the AddressSanitizer build runs it.
    GTEST_SKIP() << "too slow under ThreadSanitizer";
#endif
    // The bound is the shared session layer's; vyld's lines (256 characters
    // at most) make a batch past it too long a test.
    if (vyld()) GTEST_SKIP() << "the shared input bound is tried through ko.server";
    Program p(vyld());
    ko::unique_fd fd = connect_small(p.port(), 4096);
    ASSERT_TRUE(read_prompt(fd.get(), 10s));
    // A reply the client does not take yet: the lines after it wait, and
    // the server receives them meanwhile up to the input's bound.
    auto other = p.connect();
    send_all(fd.get(), "system 'seq 1 200000'\r\n");
    ASSERT_TRUE(unread_at_least(fd.get(), 1, 20s));
    // The other session is served once that command has ended.
    EXPECT_EQ(crlf_to_lf(other->command("echo 'ended'", 60s)), "ended\n* 0\n");
    // A command that runs a while, then 24 MiB more of the batch.
    std::string batch = "sleep 0.5\r\n";
    const std::string line = "rem '" + std::string(1000, 'x') + "'\r\n";
    while (batch.size() < (std::size_t{24} << 20)) batch += line;
    batch += "echo 'batch-end'\r\n";
    RawSender sender(fd.get(), batch);
    // The server has received all it may (16 MiB) once the sender is held
    // up past it (the wait only makes the case sharper: the batch runs to
    // its end however much the server held when the `sleep` began).
    const auto until = Clock::now() + 60s;
    std::size_t last = 0;
    auto still_since = Clock::now();
    while (Clock::now() < until) {
        const std::size_t now = sender.sent();
        if (now != last) {
            last = now;
            still_since = Clock::now();
        } else if (now > (std::size_t{16} << 20) && Clock::now() - still_since > 500ms) {
            break;
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GT(sender.sent(), std::size_t{16} << 20);
    // The batch was sent before its `sleep` began: it is no client that
    // sent too much while a command ran, and runs to its end.
    PacedReader reader(fd.get(), -1);
    const std::string n = nl();
    EXPECT_NE(reader.wait_for("batch-end" + n + "* 0" + n + "> ", 240s), std::string::npos)
        << reader.tail() << p.process().output();
    EXPECT_EQ(reader.text().find("! "), std::string::npos);
}

TEST_P(ClientKinds, ATelnetClientsCtrlCDropsItsQueuedOutput) {
    if (vyld()) GTEST_SKIP() << "vyld speaks no telnet";
    Program p(vyld());
    auto other = p.connect();
    ko::unique_fd fd = connect_small(p.port(), 65536);
    ASSERT_TRUE(read_prompt(fd.get(), 10s));
    // A telnet client in editor mode: it sends ^C as the byte 3.
    send_all(fd.get(), "\xff\xfb\x1f");
    EXPECT_EQ(crlf_to_lf(other->command("echo 'negotiated'")), "negotiated\n* 0\n");
    PacedReader reader(fd.get(), 0);
    send_all(fd.get(), "system 'seq 1 100000000'\r\n");
    // Its output backs up: the client's receive buffer is full.
    ASSERT_TRUE(unread_at_least(fd.get(), 60000, 20s));
    send_all(fd.get(), "\x03");
    const auto start = Clock::now();
    reader.set_rate(-1);
    const std::size_t end = reader.wait_for("* -1\r\n> ", 20s);
    ASSERT_NE(end, std::string::npos) << reader.tail();
    EXPECT_LE(millis_since(start), kCtrlCMillis);
    // What came before the prompt is what the connection held, not the
    // output queued behind it (the kernel's buffers hold well under 2 MB).
    EXPECT_LT(end, std::size_t{2} << 20);
}

TEST_P(ClientKinds, ASteadySlowReaderIsServedToTheEnd) {
    Program p(vyld());
    ko::unique_fd fd = connect_small(p.port(), 65536);
    ASSERT_TRUE(read_prompt(fd.get(), 10s));
    // About 20 MB, and a line after it.
    send_all(fd.get(), "system 'seq 1 2000000'\r\necho 'after-slow'\r\n");
    PacedReader reader(fd.get(), 250000);
    // 3 MB at 250 kB/s: more than two stall times of taking a little at a
    // time while almost all of the reply waits.
    const auto until = Clock::now() + 120s;
    while (reader.size() < (std::size_t{3} << 20) && Clock::now() < until)
        std::this_thread::sleep_for(50ms);
    ASSERT_GE(reader.size(), std::size_t{3} << 20) << p.process().output();
    // The rest as fast as it comes (only to keep the test short).
    reader.set_rate(-1);
    const std::string n = nl();
    EXPECT_NE(reader.wait_for("# 2000000" + n + "* 0" + n + "> after-slow" + n + "* 0" + n + "> ",
                              180s, reader.size()),
              std::string::npos)
        << reader.tail();
    EXPECT_EQ(p.process().output().find("Dropped"), std::string::npos) << p.process().output();
}

TEST_P(ClientKinds, CrNulEndsALineAndCtrlDEndsTheSession) {
    Program p(vyld());
    auto c = p.connect();
    c->send_raw(std::string("echo 'a'\r\0echo 'b'\r\0echo 'c'\r\0", 30));
    EXPECT_EQ(crlf_to_lf(read_through(*c, "c" + nl() + "* 0" + nl() + "> ", 20s)),
              "a\n* 0\n> b\n* 0\n> c\n* 0\n> ");
    // Within a line ^D is no part of it; at its start it ends the session.
    EXPECT_EQ(c->command("echo 'd\x04'"), "d\n* 0\n");
    c->send_raw("\x04");
    EXPECT_TRUE(c->wait_closed(10s));
    EXPECT_TRUE(p.process().running());
}

INSTANTIATE_TEST_SUITE_P(BothServers, ClientKinds, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? std::string("vyld") : std::string("koserver");
                         });

} // namespace
