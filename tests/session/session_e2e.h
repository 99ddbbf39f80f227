#pragma once
// Small helpers of the session end-to-end tests: raw connections in bulk,
// a sender that never blocks the test on a full connection, round trips and
// the server's CPU time.

#include "common/unique_fd.h"
#include "ko_test/e2e_helpers.h"
#include "ko_test/tcp.h"
#include "ko_test/tempdir.h"
#include "ko_test/timing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ko_test {

// The server's stall bound: a peer that takes no output for this long is
// dropped.
inline constexpr long kStallBoundMillis = 5000;
// What "served at once" means in these tests: output to a peer never waits
// for it, so a session is answered while others stall, before one stall
// bound has passed.  A step done at once may be held up by up to
// ko_test::kLate on a loaded machine, and the stall bound is no shorter:
// an answer that waited for a stalled peer comes no earlier than the
// bound, one that did not comes within it.
inline constexpr long kServedWithinMillis = kStallBoundMillis - 1;
static_assert(kStallBoundMillis >= ko_test::kLate.count(),
              "a wait for a stalled peer must outlast what load may hold an answer up by");
// A command that sends to a data-port listener waits for it, at most one
// stall bound in all (never started again by a little room now and then):
// the other sessions wait for that command, as for any other.  A wait the
// code bounds by T is asserted to last at most ko_test::late(T).
inline constexpr long kDataPortServedWithinMillis =
    ko_test::late(std::chrono::milliseconds(kStallBoundMillis)).count();
static_assert(kDataPortServedWithinMillis < 30000,
              "a command held by the listener without end must fail the bound, not round_trip's "
              "own wait");

// Milliseconds of one command's round trip on `c`.
inline std::chrono::milliseconds round_trip(TcpClient &c) {
    const auto start = std::chrono::steady_clock::now();
    const std::string r = c.command("1", std::chrono::seconds(30));
    if (r != "* 1\n") ADD_FAILURE() << "round trip reply: " << r;
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

// A connection to 127.0.0.1:port whose receive buffer is `rcvbuf` bytes
// (set before connecting), so that a client that does not read backs the
// server's output up quickly.
inline ko::unique_fd connect_small(int port, int rcvbuf) {
    ko::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        throw std::runtime_error("connect failed");
    return fd;
}

// Sends `bytes` on `fd` from a thread of its own, as long as the connection
// takes them; stops when it fails or the sender goes.
class RawSender {
  public:
    RawSender(int fd, std::string bytes)
        : bytes_(std::move(bytes)), thread_([this, fd] { run(fd); }) {}
    ~RawSender() {
        stop_ = true;
        thread_.join();
    }
    RawSender(const RawSender &) = delete;
    RawSender &operator=(const RawSender &) = delete;
    // Bytes the connection has taken so far.
    std::size_t sent() const { return sent_.load(); }

  private:
    void run(int fd) {
        std::size_t done = 0;
        while (!stop_ && done < bytes_.size()) {
            sent_.store(done);
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            if (p.revents & (POLLERR | POLLHUP)) break;
            const ssize_t n =
                ::send(fd, bytes_.data() + done, bytes_.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0)
                done += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                break;
        }
        sent_.store(done);
    }
    std::string bytes_;
    std::atomic<std::size_t> sent_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Reads a connection on a thread of its own at `rate` bytes a second (0:
// not at all, -1: as fast as it comes), keeping what it read.
class PacedReader {
  public:
    PacedReader(int fd, long rate) : rate_(rate), thread_([this, fd] { run(fd); }) {}
    ~PacedReader() {
        stop_ = true;
        thread_.join();
    }
    void set_rate(long rate) { rate_ = rate; }
    // Waits until `text` was read after byte `from`; its end, or npos.
    std::size_t wait_for(const std::string &text, std::chrono::milliseconds wait,
                         std::size_t from = 0) {
        const auto until = std::chrono::steady_clock::now() + wait;
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                const std::size_t at = got_.find(text, from);
                if (at != std::string::npos) return at + text.size();
                // What was looked through is not looked through again.
                if (got_.size() >= text.size())
                    from = std::max(from, got_.size() - text.size() + 1);
            }
            if (std::chrono::steady_clock::now() >= until) return std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        return got_;
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return got_.size();
    }
    std::string tail() {
        std::lock_guard lock(mutex_);
        return got_.substr(got_.size() > 200 ? got_.size() - 200 : 0);
    }
    // Waits until the connection has ended: true when it was closed,
    // false when it failed (a reset) or is still open after `wait`.
    bool wait_closed(std::chrono::milliseconds wait) {
        const auto until = std::chrono::steady_clock::now() + wait;
        while (!ended_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return ended_ && !failed_;
    }

  private:
    void run(int fd) {
        char buf[16384];
        while (!stop_) {
            const long rate = rate_;
            if (rate == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            // Ten reads a second at a paced rate.
            const std::size_t want =
                rate < 0 ? sizeof buf : std::min<std::size_t>(sizeof buf, rate / 10);
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(fd, buf, want, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                failed_ = n < 0;
                ended_ = true;
                return;
            }
            if (n > 0) {
                std::lock_guard lock(mutex_);
                got_.append(buf, static_cast<std::size_t>(n));
            }
            if (rate > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1000 * n / rate));
        }
    }
    std::atomic<long> rate_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false}, failed_{false};
    std::mutex mutex_;
    std::string got_;
    std::thread thread_;
};

inline void raise_open_file_limit() {
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
}

// `n` connections to 127.0.0.1:port, all started at once (non-blocking
// connects), then made blocking.
inline std::vector<ko::unique_fd> connect_all(int port, int n) {
    std::vector<ko::unique_fd> fds;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < n; ++i) {
        ko::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!fd) throw std::runtime_error("socket failed");
        ::connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
        fds.push_back(std::move(fd));
    }
    for (auto &fd : fds) {
        pollfd p{fd.get(), POLLOUT, 0};
        ::poll(&p, 1, 10000);
    }
    return fds;
}

// True when the prompt "> " arrives on fd within `wait`.
inline bool read_prompt(int fd, std::chrono::milliseconds wait) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (got.find("> ") == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[256];
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return false;
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// User and system CPU ticks of process `pid` so far.
inline long cpu_ticks(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(')');
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

} // namespace ko_test
