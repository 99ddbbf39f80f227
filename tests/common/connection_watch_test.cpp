// A running command's connection, over loopback TCP: the watch's ^C wakes
// the thread that runs the command also when that thread begins its wait
// only after the ^C was counted and its first wake signal had come; a
// stopped command's block for a peer that takes nothing does not wait out
// the stall time.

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

} // namespace
