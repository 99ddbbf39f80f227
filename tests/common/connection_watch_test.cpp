// A running command's connection, over loopback TCP: the watch's ^C wakes
// the thread that runs the command also when that thread begins its wait
// only after the ^C was counted and its first wake signal had come; a
// stopped command's block for a peer that takes nothing does not wait out
// the stall time; the stall clock of a peer whose system fills its buffer
// for a reader that takes nothing runs one period from the window's close.

#include "common/gone_watch.h"
#include "common/session_io.h"
#include "common/stop_question.h"
#include "common/unique_fd.h"
#include "ko_test/eventually.h"
#include "ko_test/tcp.h"
#include "ko_test/timing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The wake signals delivered (the watch's handler does nothing else).
std::atomic<int> g_wakes{0};
void count_wake(int) {
    g_wakes.fetch_add(1);
}

constexpr int kSignal = SIGUSR2;

// Both ends of one loopback TCP connection, the server's end prepared as
// a session's.
struct Connection {
    ko_test::TcpListener listener;
    ko_test::TcpClient client{listener.port()};
    ko::unique_fd server = listener.accept();
    Connection() {
        EXPECT_GE(server.get(), 0);
        ko::prepare_session_connection(server.get());
    }
};

TEST(ConnectionWatch, ACommandThatBeginsToWaitAfterItsCtrlCWasCountedStillWakes) {
    struct sigaction sa {
    }, old{};
    sa.sa_handler = count_wake;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(::sigaction(kSignal, &sa, &old), 0);
    Connection c;
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    const ko::unique_fd quiet_read(pipe_fds[0]), quiet_write(pipe_fds[1]);
    std::atomic<bool> begun{false};
    int poll_result = 0, poll_errno = 0;
    Clock::duration waited{};
    // The thread that runs the command: the watch signals the thread that
    // made it.
    std::thread command([&] {
        std::atomic<int> count{0};
        ko::ConnectionWatch::Hooks hooks;
        ko::SessionInput input;
        ko::ConnectionWatch watch(kSignal, hooks, count);
        watch.begin(1, c.server.get(), false, input);
        begun = true;
        // The ^C is counted and its signal has come before the wait begins.
        EXPECT_TRUE(ko_test::eventually([&] { return count.load() > 0 && g_wakes.load() > 0; }));
        pollfd p{quiet_read.get(), POLLIN, 0};
        const auto start = Clock::now();
        poll_result = ::poll(&p, 1, 10000);
        poll_errno = errno;
        waited = Clock::now() - start;
        watch.end();
    });
    ASSERT_TRUE(ko_test::eventually([&] { return begun.load(); }));
    c.client.send_raw("\x03");
    command.join();
    ::sigaction(kSignal, &old, nullptr);
    EXPECT_EQ(poll_result, -1);
    EXPECT_EQ(poll_errno, EINTR);
    EXPECT_LE(waited, ko_test::late(100ms));
}

// A command that reads its session's input takes a telnet ^C the watch has
// looked at but not counted yet (the watch counts what a look found under
// its lock, after answering the timing mark asked with it): once the
// reader has asked the watch to settle its look, the interrupt stands, so
// the read stops instead of passing over the ^C and waiting on.
TEST(ConnectionWatch, AReaderThatTakesALookedCtrlCFindsItCountedOnceTheLookSettled) {
    struct sigaction sa {
    }, old{};
    sa.sa_handler = count_wake;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(::sigaction(kSignal, &sa, &old), 0);
    // Holds the watch between its look and its count until the reader has
    // taken the bytes looked at.
    struct HeldBetweenLookAndCount : ko::ConnectionWatch::Hooks {
        std::atomic<bool> looked{false}, taken{false};
        void answer_timing_marks(int, int, bool) override {
            looked = true;
            EXPECT_TRUE(ko_test::eventually([&] { return taken.load(); }));
        }
    };
    Connection c;
    std::atomic<bool> begun{false};
    int counted_before = -1, counted_after = -1;
    std::string bytes;
    bool all_looked = true;
    std::thread command([&] {
        std::atomic<int> count{0};
        HeldBetweenLookAndCount hooks;
        ko::SessionInput input;
        ko::ConnectionWatch watch(kSignal, hooks, count);
        watch.begin(1, c.server.get(), true, input);
        begun = true;
        EXPECT_TRUE(ko_test::eventually([&] { return hooks.looked.load(); }));
        unsigned char b = 0;
        for (bool looked = false; bytes.size() < 2 && input.take(b, looked);) {
            bytes.push_back(static_cast<char>(b));
            all_looked = all_looked && looked;
        }
        counted_before = count.load();
        hooks.taken = true;
        watch.settle_look();
        counted_after = count.load();
        watch.end();
    });
    ASSERT_TRUE(ko_test::eventually([&] { return begun.load(); }));
    c.client.send_raw("\xff\xf4\xff\xfd\x06"); // IAC IP, IAC DO TIMING-MARK
    command.join();
    ::sigaction(kSignal, &old, nullptr);
    EXPECT_EQ(bytes, "\xff\xf4");
    EXPECT_TRUE(all_looked);
    EXPECT_EQ(counted_before, 0);
    EXPECT_EQ(counted_after, 1);
}

// The session's reader and the watch's look meet a telnet command in
// either order: what the reader took before the look is its own, and a
// command the reader took in part (its IAC) is still one for the look, so
// its interrupt or timing mark is found once, by one of them.
TEST(ConnectionWatch, ALookAfterTheReaderTookPartOfATelnetCommandStillFindsIt) {
    const struct {
        const char *what;
        std::string first, then; // sent before and after the reader's takes
        int taken;               // bytes the reader takes before the look
        int interrupts, marks;   // found by the look
    } cases[] = {
        {"IAC taken, then IP looked", "\xff\xf4", "", 1, 1, 0},
        {"IAC taken alone, IP sent after", "\xff", "\xf4", 1, 1, 0},
        {"IAC DO taken, then TIMING-MARK looked", "\xff\xfd\x06", "", 2, 0, 1},
        {"IAC IP taken whole", "\xff\xf4x", "", 2, 0, 0},
        {"a ^C taken", "\x03x", "", 1, 0, 0},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        Connection c;
        ko::SessionInput input;
        auto receive = [&](const std::string &bytes) {
            if (bytes.empty()) return;
            c.client.send_raw(bytes);
            std::size_t held = input.size();
            ASSERT_TRUE(ko_test::eventually([&] {
                input.fill(c.server.get());
                return input.size() >= held + bytes.size();
            }));
        };
        receive(k.first);
        unsigned char b = 0;
        bool looked = true;
        for (int i = 0; i < k.taken; ++i) {
            ASSERT_TRUE(input.take(b, looked));
            EXPECT_FALSE(looked);
        }
        receive(k.then);
        const ko::InterruptScan::Found found = input.look();
        EXPECT_EQ(found.interrupts, k.interrupts);
        EXPECT_EQ(found.timing_marks, k.marks);
    }
}

// The stop the test thread answers while it lives.
std::atomic<bool> g_stop{false};
struct StopAnswered {
    ko::StopQuestion before = ko::install_stop_question([] { return g_stop.load(); });
    ~StopAnswered() {
        ko::install_stop_question(before);
        g_stop = false;
    }
};

// Bytes the kernel holds for the peer of fd, not taken yet.
int held(int fd) {
    int n = 0;
    return ::ioctl(fd, SIOCOUTQ, &n) == 0 ? n : 0;
}

TEST(SendBlock, AStoppedCommandDoesNotWaitForAPeerThatTakesNothing) {
    // Stopped before the block: what fits goes, then it ends at once.
    // Stopped while it waits for room: it ends at the next look.  Either
    // way as stopped (EINTR), not as a stalled peer reset after the stall
    // time (EAGAIN), and the connection stays as it was.
    for (const bool stop_first : {true, false}) {
        SCOPED_TRACE(stop_first ? "stopped before" : "stopped while waiting");
        const StopAnswered answered;
        Connection c;
        const std::string block(std::size_t{8} << 20, 'x');
        g_stop = stop_first;
        std::thread stopper([&] {
            if (stop_first) return;
            // The peer's buffers are full and the sender waits for room.
            EXPECT_TRUE(ko_test::eventually([&] { return held(c.server.get()) > 0; }));
            g_stop = true;
        });
        ko::OutputStall stall;
        const auto start = Clock::now();
        const bool sent = ko::send_block(c.server.get(), block.data(), block.size(), stall);
        const int e = errno;
        const auto took = Clock::now() - start;
        stopper.join();
        EXPECT_FALSE(sent);
        EXPECT_EQ(e, EINTR);
        EXPECT_LE(took, ko_test::late(100ms));
        // Not reset: the peer still gets what was sent.
        char b = 0;
        EXPECT_EQ(::recv(c.client.fd(), &b, 1, MSG_DONTWAIT), 1);
    }
}

// The edge of the window of fd's peer (see ko::peer_window); 0 when the
// system does not tell.
std::uint64_t edge_of(int fd, std::uint32_t &window) {
    std::uint64_t edge = 0;
    return ko::peer_window(fd, edge, window) ? edge : 0;
}

// Sends from fd until its peer's window is closed: its system offers no
// more room, its reader having taken nothing since.
bool fill_until_closed(int fd) {
    static const std::string chunk(std::size_t{64} << 10, 'x');
    return ko_test::eventually(
        [fd] {
            while (::send(fd, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
            }
            std::uint32_t window = 1;
            return edge_of(fd, window) > 0 && window == 0;
        },
        ko_test::kPatience);
}

// The stall clock on made-up times, where the system tells of the peer's
// window: its system filling its buffer is no taking, so a peer whose
// reader takes nothing is stalled one period after its window is seen
// closed (not at the end of a second one); one whose reader took some in
// that period gets another.
TEST(OutputStall, APeerIsStalledOnePeriodAfterItsWindowClosesUnlessItsReaderTakesSome) {
    using std::chrono::seconds;
    const seconds period(ko::kSessionStallSeconds);
    const ko::OutputStall::clock::time_point t0{seconds(1000)};
    for (const bool reader_takes : {false, true}) {
        SCOPED_TRACE(reader_takes ? "the reader takes some" : "the reader takes nothing");
        Connection c;
        const int fd = c.server.get();
        std::uint32_t window = 0;
        if (edge_of(fd, window) == 0) GTEST_SKIP() << "the system tells no window";
        ko::OutputStall stall;
        stall.start(t0, fd); // the window is open yet
        ASSERT_TRUE(fill_until_closed(fd));
        // Seen closed a second in: the period begins again.
        EXPECT_FALSE(stall.expired(t0 + 1s, fd));
        // The end of a period from the start, the buffer's filling in it.
        EXPECT_FALSE(stall.expired(t0 + period + 500ms, fd));
        if (reader_takes) {
            const std::uint64_t closed = edge_of(fd, window);
            char buf[65536];
            while (::recv(c.client.fd(), buf, sizeof buf, MSG_DONTWAIT) > 0) {
            }
            // Its system offers the room again, and the sender fills it.
            ASSERT_TRUE(ko_test::eventually([&] { return edge_of(fd, window) > closed; },
                                            ko_test::kPatience));
            ASSERT_TRUE(fill_until_closed(fd));
        }
        EXPECT_EQ(stall.expired(t0 + 1s + period, fd), !reader_takes);
        // Nothing taken in the next period.
        if (reader_takes) {
            EXPECT_TRUE(stall.expired(t0 + 1s + 2 * period, fd));
        }
    }
}

} // namespace
