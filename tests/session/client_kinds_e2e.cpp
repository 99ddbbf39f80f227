// No client can hold either command server: one table of client kinds, each
// run against ko.server and against vyld (under its own X server):
//  - a client that does not read during a large reply: every other session
//    is answered at once, and the client is dropped by the stall rule; one
//    that reads nothing of a large `system` reply holds no one, and gets
//    it whole later;
//  - a client that reads nothing of a reply of 1 MB (one the system could
//    hold for it) is dropped all the same; one that reads nothing of a
//    reply without end is dropped after one stall time, not two;
//  - a client that does not read sends ^C during a reply without end: the
//    command stops, the others are served, and its program is reaped;
//  - a ^C behind 1 MiB of typed-ahead input stops the command, and the
//    lines before it still run, in order;
//  - a batch typed ahead beyond the input's bound between its commands is
//    no client that sent too much while a command ran: it runs to its end;
//  - the line after telnet's interrupt (IAC IP) runs whole;
//  - telnet's ^C (IAC IP, then IAC DO TIMING-MARK) while a command runs is
//    answered with the mark (IAC WILL TIMING-MARK), then the command's
//    reply and the prompt; at the prompt the mark is answered too, and the
//    session goes on;
//  - ^C sent as urgent data, and telnet's interrupt with its urgent Synch,
//    stop the command, and the line after it runs whole;
//  - a telnet client's ^C (the byte 3 or IAC IP) drops the output it has
//    not taken, while its command runs and after it has ended, and the
//    prompt comes at once;
//  - a steady slow reader (250 kB/s) of a 20 MB reply is served to its end
//    and the rest of its batch runs;
//  - CR NUL ends a line; ^D at the start of a line ends the session;
//  - clients that send their lines, end their input (the last line without
//    a line end, `quit`, or ^D) and read steadily get every byte of their
//    replies before their sessions close;
//  - a client that ends its input while its command prints gets all of
//    its reply; one that closes (after a ^C or not) while its reply waits
//    stops its command at once;
//  - a client that sends `quit` and then more lines than its session takes
//    gets every byte of the replies before `quit`: the lines it sent after
//    are discarded, and never make the close reset the connection early;
//  - at `shutdown` steady readers get every byte of their replies (their
//    sessions open or closed), and a client that takes nothing or closes
//    holds the end at most for the stall rule; the session that typed it
//    gets its whole reply and its prompt before the end.

#include "session_e2e.h"

#include "common/session_io.h"
#include "ko_test/eventually.h"
#include "xkit/vyld_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

using namespace ko_test;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

long millis_since(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// "At once": half a second, three times over for a loaded
// two-core machine running the sanitizer build (twice that under
// ThreadSanitizer, which runs both programs several times slower).  A
// server that waits for the client that does not read takes at least the
// stall bound (5 s).
#if defined(__SANITIZE_THREAD__)
constexpr long kSlowBuild = 2;
#else
constexpr long kSlowBuild = 1;
#endif
constexpr long kAtOnceMillis = 1500 * kSlowBuild;
// ^C stops a command within half a second; the same margin.
constexpr long kCtrlCMillis = 2000 * kSlowBuild;
// How long a new session's first prompt may take: vyld under
// ThreadSanitizer on a loaded machine builds its first window for many
// seconds before it serves its sessions.
constexpr auto kPromptWait = 60s;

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

// How often `what` occurs in `text`.
std::size_t count_of(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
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
    // The line end of replies: vyld sends LF alone.
    std::string nl() const { return vyld() ? "\n" : "\r\n"; }
};

TEST_P(ClientKinds, AClientThatDoesNotReadCostsTheOthersNothing) {
    Program p(vyld());
    auto other = p.connect();
    ko::unique_fd quiet = connect_small(p.port(), 4096);
    ASSERT_TRUE(read_prompt(quiet.get(), kPromptWait));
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

TEST_P(ClientKinds, AClientThatReadsNothingOfAMegabyteIsDropped) {
    Program p(vyld());
    ko::unique_fd quiet = connect_small(p.port(), 4096);
    ASSERT_TRUE(read_prompt(quiet.get(), 10s));
    // About 1 MB: less than the system would hold for the client itself.
    send_all(quiet.get(), "system 'seq 1 150000'\r\n");
    EXPECT_TRUE(p.process().wait_for_output(": Dropped: the client took no output for 5 s", 30s))
        << p.process().output();
    auto other = p.connect();
    EXPECT_EQ(crlf_to_lf(other->command("echo 'served'")), "served\n* 0\n");
}

// A client that reads nothing of a large `system` reply holds no one: the
// command queues the reply and ends, the other session is answered while
// all of that reply still waits (before the reader could be dropped), and
// the reader then gets it whole, its prompt last.
TEST_P(ClientKinds, LargeSystemReplyToAClientThatReadsNothingHoldsNoOne) {
    Program p(vyld());
    ko::unique_fd c = connect_small(p.port(), 4096);
    ASSERT_TRUE(read_prompt(c.get(), kPromptWait));
    auto other = p.connect();
    // 400,000 lines "# y": 1.6 to 2 MB, far more than the connection holds,
    // and relayed well within the stall time also by a sanitizer build on a
    // loaded machine.
    constexpr std::size_t kLines = 400'000;
    send_all(c.get(), "system 'yes 2>/dev/null | head -n " + std::to_string(kLines) + "'\r\n");
    // The reply backs up first.
    ASSERT_TRUE(unread_at_least(c.get(), 1, 60s)) << "the reader got no output";
    EXPECT_EQ(crlf_to_lf(other->command("echo 'x'", 60s)), "x\n* 0\n");
    EXPECT_EQ(p.process().output().find(": Dropped"), std::string::npos)
        << "the other session was answered only after the reader was dropped";
    std::string got;
    const std::string line = "# y" + nl(), end = "* 0" + nl() + "> ";
    const auto give_up = Clock::now() + 60s;
    while (!got.ends_with(end) && Clock::now() < give_up) {
        pollfd pfd{c.get(), POLLIN, 0};
        if (::poll(&pfd, 1, 1000) <= 0) continue;
        char buf[65536];
        const ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_TRUE(got.ends_with(end)) << p.process().output();
    EXPECT_EQ(count_of(got, line), kLines);
    // Nothing but those lines between what came before them and the prompt.
    EXPECT_EQ(got.size() - got.find(line), kLines * line.size() + end.size());
}

// The stall time runs from when a client's output first waits: its system
// filling its receive buffer is no taking, so a client that reads nothing
// of a reply without end is dropped after one stall time (5 s), not two.
// The bound runs from when the client's buffer stopped filling (a loaded
// machine may take seconds to fill a large one): that time and all but a
// quarter second of another, for a loaded machine (a drop 4.2 s late was
// seen at load 72), short of the 10 s of two stall times (ko_test::late
// would not tell them apart).
TEST_P(ClientKinds, AClientThatReadsNothingOfAnEndlessReplyIsDroppedAfterOneStallTime) {
    Program p(vyld());
    const std::string dropped = ": Dropped: the client took no output for 5 s";
    const auto drops = [&p, &dropped] { return count_of(p.process().output(), dropped); };
    // A small receive buffer, and a large one that the system fills for
    // longer before the client's window closes.
    for (const int rcvbuf : {4096, 1 << 20}) {
        SCOPED_TRACE(rcvbuf);
        const std::size_t before = drops();
        ko::unique_fd quiet = connect_small(p.port(), rcvbuf);
        ASSERT_TRUE(read_prompt(quiet.get(), kPromptWait));
        const auto start = Clock::now();
        send_all(quiet.get(), "system 'yes'\r\n");
        // The last time the client's system took more of the reply.
        auto last_taken = Clock::now();
        int held = 0;
        const auto give_up = Clock::now() + 60s;
        while (drops() == before && Clock::now() < give_up) {
            int now_held = 0;
            if (::ioctl(quiet.get(), FIONREAD, &now_held) == 0 && now_held > held) {
                held = now_held;
                last_taken = Clock::now();
            }
            std::this_thread::sleep_for(20ms);
        }
        ASSERT_GT(drops(), before) << p.process().output();
        EXPECT_GE(ko_test::seconds_since(start), 5.0);
        EXPECT_LT(ko_test::seconds_since(last_taken), 9.75);
    }
    auto other = p.connect();
    EXPECT_EQ(crlf_to_lf(other->command("echo 'served'")), "served\n* 0\n");
}

TEST_P(ClientKinds, CtrlCFromAClientThatDoesNotReadStopsItsCommand) {
    Program p(vyld());
    auto other = p.connect();
    ko::unique_fd quiet = connect_small(p.port(), 4096);
    ASSERT_TRUE(read_prompt(quiet.get(), kPromptWait));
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
    const std::string bytes = ahead + "\x03";
    RawSender sender(c->fd(), bytes);
    // The ^C has left the client once its connection has taken every byte
    // (on a loaded machine that may take a while): the bound runs from
    // then.  A server that does not read while the command runs never sees
    // the ^C (it waits in the kernel's buffers behind what went before).
    const auto sending = Clock::now() + 60s;
    while (sender.sent() < bytes.size() && Clock::now() < sending) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(sender.sent(), bytes.size());
    const auto start = Clock::now();
    const std::string reply = crlf_to_lf(c->read_until("> ", 30s));
    EXPECT_LE(millis_since(start), kCtrlCMillis);
    EXPECT_EQ(reply.substr(0, 7), "* -1\n> ");
    // The lines before the ^C run after the command, in order.
    const std::string rest = read_through(*c, "last-ahead" + nl() + "* 0" + nl() + "> ", 240s);
    ASSERT_FALSE(rest.empty());
    EXPECT_EQ(rest.find("! "), std::string::npos) << rest.substr(0, 500);
}

TEST_P(ClientKinds, ABatchTypedAheadBeyondTheInputBoundRunsToItsEnd) {
    // The bound is the shared session layer's; vyld's lines (256 characters
    // at most) make a batch past it too long a test.
    if (vyld()) GTEST_SKIP() << "the shared input bound is tried through ko.server";
    Program p(vyld());
    ko::unique_fd fd = connect_small(p.port(), 4096);
    ASSERT_TRUE(read_prompt(fd.get(), kPromptWait));
    // A reply the client takes slowly (1.4 MB at 20 kB/s: it still waits
    // long after the batch is sent, and no stall clock runs out however
    // loaded the machine): the lines after it wait, and the server receives
    // them meanwhile up to the input's bound.
    auto other = p.connect();
    PacedReader reader(fd.get(), 20000);
    send_all(fd.get(), "system 'seq 1 200000'\r\n");
    ASSERT_NE(reader.wait_for("# 1\r\n", 60s), std::string::npos);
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
    // sent too much while a command ran, and runs to its end (read as fast
    // as it comes, only to keep the test short).
    reader.set_rate(-1);
    const std::string n = nl();
    // Some 25000 commands: minutes under ThreadSanitizer on a loaded machine.
    EXPECT_NE(reader.wait_for("batch-end" + n + "* 0" + n + "> ", 480s), std::string::npos)
        << reader.tail() << p.process().output();
    EXPECT_EQ(reader.text().find("! "), std::string::npos);
}

TEST_P(ClientKinds, TheLineAfterATelnetInterruptRunsWhole) {
    Program p(vyld());
    auto c = p.connect();
    // A command that runs, and one that reads a line of the session (it
    // shows no result of its own, and its prompt line may be dropped with
    // the output the interrupt finds waiting).
    const struct {
        std::string line, reply_end;
    } commands[] = {{"sleep 20", "* -1" + nl() + "> "}, {"input 'give' 'v' int", "> "}};
    // IAC IP, sent with the line, in a segment of its own, and split.
    for (const auto &k : commands)
        for (const std::string &ip :
             {k.line + "\r\n\xff\xf4", std::string("\xff\xf4"), std::string("\xff")}) {
            SCOPED_TRACE(k.line);
            if (ip.size() < 3) c->send_line(k.line);
            const auto start = Clock::now();
            send_all(c->fd(), ip);
            if (ip == "\xff") send_all(c->fd(), "\xf4");
            // (ko.server answers telnet's first command with its own requests,
            // and echoes the lines from then on.)
            c->read_until_contains(k.reply_end, 10s);
            EXPECT_LE(millis_since(start), kCtrlCMillis);
            c->send_line("echo 'after-interrupt'");
            const std::string after =
                read_through(*c, "after-interrupt" + nl() + "* 0" + nl() + "> ", 10s);
            EXPECT_NE(after, "");
            EXPECT_EQ(after.find("! "), std::string::npos) << after;
        }
}

// A telnet client shows nothing after its ^C until the mark comes.
TEST_P(ClientKinds, TelnetsCtrlCGetsItsTimingMarkThenTheReply) {
    Program p(vyld());
    auto c = p.connect();
    const std::string ctrl_c = "\xff\xf4\xff\xfd\x06", mark = "\xff\xfb\x06";
    const std::string prompt_after_stop = "* -1" + nl() + "> ";
    c->send_line("sleep 10");
    const auto start = Clock::now();
    send_all(c->fd(), ctrl_c);
    // (ko.server answers telnet's first command with its own requests.)
    const std::string reply = read_through(*c, prompt_after_stop, 10s);
    EXPECT_LE(millis_since(start), kCtrlCMillis);
    const std::size_t at = reply.find(mark);
    ASSERT_NE(at, std::string::npos) << reply;
    // The mark first, once, then the command's reply and the prompt.
    EXPECT_LT(at, reply.find(prompt_after_stop)) << reply;
    EXPECT_EQ(reply.find(mark, at + 1), std::string::npos) << reply;
    // At the prompt: the mark is answered, and the next line runs.
    send_all(c->fd(), ctrl_c);
    EXPECT_NE(read_through(*c, mark, 10s), "");
    c->send_line("echo 'after-mark'");
    const std::string after = read_through(*c, "after-mark" + nl() + "* 0" + nl() + "> ", 10s);
    EXPECT_NE(after, "");
    EXPECT_EQ(after.find("! "), std::string::npos) << after;
    EXPECT_EQ(after.find(mark), std::string::npos) << after;
}

TEST_P(ClientKinds, CtrlCSentAsUrgentDataStopsTheCommand) {
    Program p(vyld());
    auto c = p.connect();
    const std::string prompt_after_stop = "* -1" + nl() + "> ";
    // The byte 3 sent as urgent data.
    c->send_line("sleep 20");
    auto start = Clock::now();
    ASSERT_EQ(::send(c->fd(), "\x03", 1, MSG_OOB | MSG_NOSIGNAL), 1);
    EXPECT_EQ(c->read_until("> ", 10s), prompt_after_stop);
    EXPECT_LE(millis_since(start), kCtrlCMillis);
    // Telnet's interrupt with its Synch: IAC IP, then IAC DM with the data
    // mark as the urgent byte.  The line after it runs whole.
    c->send_line("sleep 20");
    start = Clock::now();
    send_all(c->fd(), "\xff\xf4\xff");
    ASSERT_EQ(::send(c->fd(), "\xf2", 1, MSG_OOB | MSG_NOSIGNAL), 1);
    // (ko.server answers telnet's first command with its own requests.)
    const std::string reply = c->read_until_contains(prompt_after_stop, 10s);
    EXPECT_LE(millis_since(start), kCtrlCMillis);
    EXPECT_EQ(reply.substr(0, prompt_after_stop.size()), prompt_after_stop);
    c->send_line("echo 'after-synch'");
    const std::string after = read_through(*c, "after-synch" + nl() + "* 0" + nl() + "> ", 10s);
    EXPECT_NE(after, "");
    EXPECT_EQ(after.find("! "), std::string::npos) << after;
}

// The two ways telnet sends ^C: editor-mode telnet sends it as the byte 3;
// line-mode telnet, which negotiated nothing before, sends its interrupt
// and asks for a mark.
struct TelnetCtrlC {
    const char *client, *negotiation, *ctrl_c;
};
constexpr TelnetCtrlC kTelnetCtrlCs[] = {{"editor mode", "\xff\xfb\x1f", "\x03"},
                                         {"line mode", "", "\xff\xf4\xff\xfd\x06"}};

// A client of program p speaking telnet as k's does, with a small receive
// buffer, its prompt read (its negotiation taken once the other session's
// command is answered).
ko::unique_fd telnet_client(Program &p, TcpClient &other, const TelnetCtrlC &k) {
    ko::unique_fd fd = connect_small(p.port(), 65536);
    EXPECT_TRUE(read_prompt(fd.get(), kPromptWait));
    if (*k.negotiation) {
        send_all(fd.get(), k.negotiation);
        EXPECT_EQ(crlf_to_lf(other.command("echo 'negotiated'")), "negotiated\n* 0\n");
    }
    return fd;
}

// Sends k's ^C, then reads at full speed until `marker` comes after the
// first `from` bytes (within `wait`), and within the bound of a ^C: where
// it ended, or npos.
std::size_t ctrl_c_and_read_to(int fd, const TelnetCtrlC &k, PacedReader &reader,
                               const std::string &marker, std::chrono::seconds wait,
                               std::size_t from = 0) {
    send_all(fd, k.ctrl_c);
    const auto start = Clock::now();
    reader.set_rate(-1);
    const std::size_t end = reader.wait_for(marker, wait, from);
    EXPECT_LE(millis_since(start), kCtrlCMillis);
    return end;
}

TEST_P(ClientKinds, ATelnetClientsCtrlCDropsItsQueuedOutput) {
    Program p(vyld());
    auto other = p.connect();
    for (const TelnetCtrlC &k : kTelnetCtrlCs) {
        SCOPED_TRACE(k.client);
        ko::unique_fd fd = telnet_client(p, *other, k);
        PacedReader reader(fd.get(), 0);
        send_all(fd.get(), "system 'seq 1 100000000'\r\n");
        // Its output backs up: the client's receive buffer is full.
        ASSERT_TRUE(unread_at_least(fd.get(), 60000, 20s));
        const std::size_t end = ctrl_c_and_read_to(fd.get(), k, reader, "* -1" + nl() + "> ", 20s);
        ASSERT_NE(end, std::string::npos) << reader.tail();
        // What came before the prompt is what the connection held, not the
        // output queued behind it (the kernel's buffers hold well under 2 MB).
        EXPECT_LT(end, std::size_t{2} << 20);
    }
}

// Between commands too: a finished command's large reply still waits for
// its telnet client when the ^C comes, and the prompt comes at once.  The
// client reads a trickle while the command runs (so that the stall rule
// never drops it, however long the command takes on a loaded machine).
TEST_P(ClientKinds, ATelnetClientsCtrlCBetweenCommandsDropsTheReplyThatWaits) {
    Program p(vyld());
    auto other = p.connect();
    for (const TelnetCtrlC &k : kTelnetCtrlCs) {
        SCOPED_TRACE(k.client);
        ko::unique_fd fd = telnet_client(p, *other, k);
        PacedReader reader(fd.get(), 20000);
        // About 16 MB.
        send_all(fd.get(), "system 'seq 1 2000000'\r\n");
        // Commands run one at a time: the other session is answered once
        // that one, begun first, has ended, with almost all of its reply
        // still waiting.
        ASSERT_NE(reader.wait_for("# 1" + nl(), 60s), std::string::npos);
        EXPECT_EQ(crlf_to_lf(other->command("echo 'ended'", 120s)), "ended\n* 0\n");
        const std::size_t before = reader.size();
        const std::size_t end = ctrl_c_and_read_to(fd.get(), k, reader, "> ", 60s, before);
        ASSERT_NE(end, std::string::npos) << reader.tail();
        // What came after the ^C is what the connection held, then the
        // prompt, not the rest of the reply.
        EXPECT_LT(end - before, std::size_t{2} << 20);
        EXPECT_EQ(p.process().output().find("Dropped"), std::string::npos) << p.process().output();
    }
}

TEST_P(ClientKinds, ASteadySlowReaderIsServedToTheEnd) {
    Program p(vyld());
    ko::unique_fd fd = connect_small(p.port(), 65536);
    ASSERT_TRUE(read_prompt(fd.get(), kPromptWait));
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

// The reply to `system 'seq 1 <n>'`, result line included.
std::string seq_reply(int n, const std::string &nl) {
    std::string reply;
    for (int i = 1; i <= n; ++i) reply += "# " + std::to_string(i) + nl;
    return reply + "* 0" + nl;
}

// What a client read is the whole reply, and a prompt after it at most.
void expect_whole_reply(const std::string &got, const std::string &reply) {
    ASSERT_GE(got.size(), reply.size()) << got.size() << " of " << reply.size() << " bytes came";
    EXPECT_TRUE(got.compare(0, reply.size(), reply) == 0);
    EXPECT_LE(got.size() - reply.size(), 2u) << got.substr(reply.size());
}

// A steady reader: it takes something in every stall period however
// loaded the machine, and is slower than either program makes an 8.9 MB
// reply, so that most of it still waits for the client when its command
// ends (and its session closes).
constexpr long kSteadyRate = 400000;

TEST_P(ClientKinds, AClientThatEndsItsInputGetsAllItsRepliesBeforeTheClose) {
    const std::string reply = seq_reply(1000000, nl());
    // Each client sends its line, ends its input and keeps reading; all at
    // once, so that the connections of closed sessions are written side by
    // side while the next session's command runs.
    const struct {
        const char *name;
        std::string ending;
    } cases[] = {
        {"last line without its line end", ""},
        {"quit", "\r\nquit\r\n"},
        {"^D", "\r\n\x04"},
    };
    Program p(vyld());
    struct Client {
        ko::unique_fd fd;
        std::unique_ptr<PacedReader> reader;
    };
    // Every client has its prompt before the first command runs: a command
    // holds the next session's prompt until it ends.
    std::vector<Client> clients;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        clients.push_back(Client{connect_small(p.port(), 65536), nullptr});
        ASSERT_TRUE(read_prompt(clients.back().fd.get(), kPromptWait));
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        Client &c = clients[i];
        c.reader = std::make_unique<PacedReader>(c.fd.get(), kSteadyRate);
        send_all(c.fd.get(), "system 'seq 1 1000000'" + cases[i].ending);
        ::shutdown(c.fd.get(), SHUT_WR);
    }
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // The connection is closed once all has gone, never reset.
        EXPECT_TRUE(clients[i].reader->wait_closed(240s)) << clients[i].reader->size();
        expect_whole_reply(clients[i].reader->text(), reply);
    }
    EXPECT_EQ(p.process().output().find("Dropped"), std::string::npos) << p.process().output();
    EXPECT_TRUE(p.process().running());
}

TEST_P(ClientKinds, LinesSentAfterQuitNeverCutTheReplyBeforeItShort) {
    const std::string reply = seq_reply(200000, nl());
    Program p(vyld());
    ko::unique_fd fd = connect_small(p.port(), 65536);
    ASSERT_TRUE(read_prompt(fd.get(), kPromptWait));
    // A steady reader: much of the reply still waits for it (in the queue,
    // then with the system) when `quit` runs.
    PacedReader reader(fd.get(), kSteadyRate);
    send_all(fd.get(), "system 'seq 1 200000'\r\nquit\r\n");
    // Lines keep coming after `quit`, also once the session has closed,
    // at a pace that never fills the session's input before it.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        std::string piece;
        while (piece.size() < (std::size_t{64} << 10)) piece += "echo 'after quit'\r\n";
        for (std::size_t sent = 0; !done && sent < ko::kSessionInputBound / 2;
             sent += piece.size()) {
            if (::send(fd.get(), piece.data(), piece.size(), MSG_NOSIGNAL) <= 0) break;
            std::this_thread::sleep_for(64ms); // 1 MB/s
        }
    });
    // The connection is closed once all has gone, never reset.
    EXPECT_TRUE(reader.wait_closed(240s)) << reader.size();
    done = true;
    writer.join();
    expect_whole_reply(reader.text(), reply);
    EXPECT_TRUE(p.process().running());
}

TEST_P(ClientKinds, AClientThatHalfClosesMidCommandGetsItsWholeReply) {
    const std::string reply = seq_reply(1000000, nl());
    Program p(vyld());
    ko::unique_fd fd = connect_small(p.port(), 65536);
    ASSERT_TRUE(read_prompt(fd.get(), kPromptWait));
    PacedReader reader(fd.get(), kSteadyRate);
    send_all(fd.get(), "system 'seq 1 1000000'\r\n");
    // Its input ends while its command prints.
    ASSERT_NE(reader.wait_for("# 1" + nl(), 60s), std::string::npos);
    ::shutdown(fd.get(), SHUT_WR);
    EXPECT_TRUE(reader.wait_closed(240s)) << reader.size();
    expect_whole_reply(reader.text(), reply);
    EXPECT_EQ(p.process().output().find("Dropped"), std::string::npos) << p.process().output();
    EXPECT_TRUE(p.process().running());
}

TEST_P(ClientKinds, AClientThatClosesWithOutputQueuedStopsItsCommandAtOnce) {
    const struct {
        const char *name;
        std::string before_close;
    } cases[] = {
        {"closes", ""},
        {"^C, then closes", "\x03"},
    };
    Program p(vyld());
    auto other = p.connect();
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        ko::unique_fd fd = connect_small(p.port(), 4096);
        ASSERT_TRUE(read_prompt(fd.get(), kPromptWait));
        send_all(fd.get(), "system 'seq 1 100000000'\r\n");
        ASSERT_TRUE(unread_at_least(fd.get(), 1, 20s));
        if (!k.before_close.empty()) send_all(fd.get(), k.before_close);
        fd.reset();
        const auto start = Clock::now();
        EXPECT_EQ(other->command("echo 'served'", 30s), "served\n* 0\n");
        EXPECT_LE(millis_since(start), kCtrlCMillis);
        const auto until = Clock::now() + 10s;
        while (zombie_children(p.process().pid()) > 0 && Clock::now() < until)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(zombie_children(p.process().pid()), 0);
    }
    EXPECT_TRUE(p.process().running());
}

TEST_P(ClientKinds, AtShutdownEveryClientGetsWhatWaitsForItWithinTheStallRule) {
    const std::string reply = seq_reply(1000000, nl());
    Program p(vyld());
    // When the program is told to end: two steady readers whose replies
    // mostly wait, one of them with its session still open, the other one
    // whose input has ended (its session closed); a client that takes
    // nothing; and one that closes while the program ends.  The readers get
    // all, the others hold the end no longer than the stall rule.
    // Every client has its prompt before the first command runs: a command
    // holds the next session's prompt until it ends.
    const char *const steady_kinds[] = {"session open", "input ended"};
    std::vector<ko::unique_fd> steady;
    for (std::size_t i = 0; i < std::size(steady_kinds); ++i) {
        steady.push_back(connect_small(p.port(), 65536));
        ASSERT_TRUE(read_prompt(steady.back().get(), kPromptWait));
    }
    ko::unique_fd quiet = connect_small(p.port(), 4096);
    ASSERT_TRUE(read_prompt(quiet.get(), kPromptWait));
    ko::unique_fd leaving = connect_small(p.port(), 4096);
    ASSERT_TRUE(read_prompt(leaving.get(), kPromptWait));
    auto other = p.connect();
    // Commands run one at a time: each of these begins once the one before
    // has ended.
    std::vector<std::unique_ptr<PacedReader>> readers;
    for (std::size_t i = 0; i < steady.size(); ++i) {
        readers.push_back(std::make_unique<PacedReader>(steady[i].get(), kSteadyRate));
        send_all(steady[i].get(), "system 'seq 1 1000000'\r\n");
        if (std::string(steady_kinds[i]) == "input ended") ::shutdown(steady[i].get(), SHUT_WR);
        ASSERT_NE(readers.back()->wait_for("# 1" + nl(), 60s), std::string::npos);
    }
    for (int fd : {quiet.get(), leaving.get()}) {
        send_all(fd, "system 'seq 1 200000'\r\n");
        ASSERT_TRUE(unread_at_least(fd, 1, 60s));
    }
    other->send_line("shutdown");
    leaving.reset();
    const auto status = p.process().wait(120s);
    ASSERT_TRUE(status.has_value()) << p.process().output();
    for (std::size_t i = 0; i < readers.size(); ++i) {
        SCOPED_TRACE(steady_kinds[i]);
        EXPECT_TRUE(readers[i]->wait_closed(60s));
        expect_whole_reply(readers[i]->text(), reply);
    }
}

TEST_P(ClientKinds, TheSessionThatTypesShutdownGetsItsReplyAndPromptBeforeTheEnd) {
    Program p(vyld());
    ko::unique_fd fd = connect_small(p.port(), 65536);
    ASSERT_TRUE(read_prompt(fd.get(), kPromptWait));
    // Its reply mostly waits for it when `shutdown` runs.
    PacedReader reader(fd.get(), kSteadyRate);
    send_all(fd.get(), "system 'seq 1 200000'\r\nshutdown\r\n");
    ASSERT_TRUE(p.process().wait(120s).has_value()) << p.process().output();
    EXPECT_TRUE(reader.wait_closed(60s)) << reader.size();
    // The prompt after the reply, and the one after `shutdown`.
    EXPECT_EQ(reader.text(), seq_reply(200000, nl()) + "> > ");
}

INSTANTIATE_TEST_SUITE_P(BothServers, ClientKinds, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return i.param ? std::string("vyld") : std::string("koserver");
                         });

} // namespace
