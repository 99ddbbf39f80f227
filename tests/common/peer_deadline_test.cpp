// The one wait on a peer and the one drain of its unasked bytes, over
// socket pairs: what arrived by the bound is taken, silence ends at the
// bound, the stop and a hang-up of the watched connection end the wait;
// a drain stops when the peer goes quiet, hangs up, or talks past the limit.

#include "common/peer_deadline.h"
#include "ko_test/timing.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Pair {
    int fd[2] = {-1, -1};
    Pair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
    ~Pair() {
        for (int f : fd)
            if (f >= 0) ::close(f);
    }
    void send(const std::string &s) const {
        ASSERT_EQ(::write(fd[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
    void hang_up() {
        ::close(fd[1]);
        fd[1] = -1;
    }
};

TEST(PeerWait, TakesWhatArrivedByTheBoundAndEndsOnSilenceStopOrHangUp) {
    Pair p;
    const ko::PeerDeadline passed(1, Clock::now() - 1s);
    EXPECT_EQ(ko::wait_peer(p.fd[0], POLLIN, passed, nullptr), ko::PeerWait::timeout);
    p.send("x");
    EXPECT_EQ(ko::wait_peer(p.fd[0], POLLIN, passed, nullptr), ko::PeerWait::ready);

    Pair quiet;
    auto t0 = Clock::now();
    EXPECT_EQ(ko::wait_peer(quiet.fd[0], POLLIN, ko::PeerDeadline(1), nullptr),
              ko::PeerWait::timeout);
    EXPECT_GE(Clock::now() - t0, 950ms);
    EXPECT_EQ(ko::wait_peer(quiet.fd[0], POLLIN, ko::PeerDeadline(30), [] { return true; }),
              ko::PeerWait::stopped);

    // The wait for the data connection ends when the command connection
    // hangs up.
    Pair command;
    command.hang_up();
    t0 = Clock::now();
    errno = 0;
    EXPECT_EQ(ko::wait_peer(quiet.fd[0], POLLIN, ko::PeerDeadline(30), nullptr, command.fd[0]),
              ko::PeerWait::error);
    EXPECT_EQ(errno, ECONNRESET);
    EXPECT_LT(Clock::now() - t0, ko_test::late(0s)); // not the bound of 30 s
}

// The same wait told by errno, as the senders and data ports report it;
// a bound shorter than a millisecond is still waited in full.
TEST(PeerWait, ReadyOrErrnoOfTheBoundTheStopOrTheHangUp) {
    Pair p;
    p.send("x");
    EXPECT_TRUE(ko::wait_ready(p.fd[0], POLLIN, ko::PeerDeadline(1), nullptr));

    Pair quiet, command;
    command.hang_up();
    struct Case {
        const char *what;
        ko::PeerDeadline bound;
        bool stop;
        int hangup_fd;
        int stop_errno; // how the caller tells a stop
        int err;
    } cases[] = {
        {"bound passed", ko::PeerDeadline(1, Clock::now() - 1s), false, -1, ECANCELED, ETIMEDOUT},
        {"stopped", ko::PeerDeadline(30), true, -1, EINTR, EINTR},
        {"stopped, told as cancelled", ko::PeerDeadline(30), true, -1, ECANCELED, ECANCELED},
        {"command connection hung up", ko::PeerDeadline(30), false, command.fd[0], ECANCELED,
         ECONNRESET},
    };
    for (const Case &c : cases) {
        errno = 0;
        EXPECT_FALSE(ko::wait_ready(
            quiet.fd[0], POLLIN, c.bound, [&c] { return c.stop; }, c.hangup_fd, c.stop_errno))
            << c.what;
        EXPECT_EQ(errno, c.err) << c.what;
    }

    const auto t0 = Clock::now();
    EXPECT_FALSE(ko::wait_ready(quiet.fd[0], POLLIN, ko::PeerDeadline(0, t0 + 800us), nullptr));
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GE(Clock::now() - t0, 800us);
}

TEST(PeerDrain, EndsWhenThePeerGoesQuietHangsUpOrTalksPastTheLimit) {
    {
        Pair p;
        p.send("late answer\n");
        std::string dropped = "kept:";
        EXPECT_EQ(ko::drain_peer(p.fd[0], 20ms, 1 << 16, nullptr, nullptr, dropped),
                  ko::PeerDrain::quiet);
        EXPECT_EQ(dropped, "kept:late answer\n");
    }
    {
        Pair p;
        p.send("last words");
        p.hang_up();
        std::string dropped;
        EXPECT_EQ(ko::drain_peer(p.fd[0], 20ms, 1 << 16, nullptr, nullptr, dropped),
                  ko::PeerDrain::hung_up);
        EXPECT_EQ(dropped, "last words");
    }
    {
        Pair p;
        p.send(std::string(20000, 'c'));
        std::string dropped;
        EXPECT_EQ(ko::drain_peer(p.fd[0], 20ms, 100, nullptr, nullptr, dropped),
                  ko::PeerDrain::limit);
        EXPECT_GE(dropped.size(), 100u);
        EXPECT_LT(dropped.size(), 20000u);
        const ko::PeerDeadline passed(1, Clock::now() - 1s);
        EXPECT_EQ(ko::drain_peer(p.fd[0], 20ms, 1 << 20, &passed, nullptr, dropped),
                  ko::PeerDrain::limit);
        EXPECT_EQ(ko::drain_peer(
                      p.fd[0], 20ms, 1 << 20, nullptr, [] { return true; }, dropped),
                  ko::PeerDrain::stopped);
    }
}

} // namespace
