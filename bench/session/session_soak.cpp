// A soak of one ko.server filled to its 339 sessions with peers that
// misbehave, for minutes, while well-behaved sessions measure their round
// trips all the time:
//  - clients that pipeline output-heavy commands and never read (simple and
//    editor mode), replaced as the server drops them;
//  - clients that vanish: with a command sleeping, in the middle of a reply,
//    or reset;
//  - data-port listeners that never read (only when asked for: a command
//    that sends to one holds the others, as every command does, for up to
//    the stall bound of 5 s; give a bound above that then);
//  - modules that this process (another process to the server) truncates
//    under the server while a session reads, clears, copies and sets points;
//  - idle sessions that fill the rest of the table and answer now and then.
// Each ten seconds it reports the round trips, the server's memory and
// descriptors; at the end the server is told to shut down and must end with
// status 0 (in a sanitizer build: no leak).  The exit status is 0 when the
// server stayed up, ended cleanly and every round trip came within the
// bound.
//
//   session_soak [path/to/ko.server] [seconds (default 300)] [bound ms (default 2000)]
//                [data-port listeners (default 0)]

#include "common/unique_fd.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kWellBehaved = 8;
constexpr int kFlooders = 24;
constexpr int kIdle = 280; // with the others, the table is (nearly) full

std::atomic<bool> g_done{false};
std::atomic<long> g_worst_ms{0};
std::atomic<long> g_answers{0};
std::atomic<long> g_late{0};
std::atomic<long> g_failures{0};
std::atomic<long> g_dropped_floods{0};
std::atomic<long> g_vanished{0};
std::atomic<long> g_module_rounds{0};
long g_bound_ms = 2000;
std::mutex g_print;

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int free_port() {
    ko::unique_fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = loopback(0);
    ::bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// A connection to the server; `rcvbuf` > 0 makes the receive buffer small
// (set before connecting), so that a client that does not read backs up
// quickly.
ko::unique_fd dial(int port, int rcvbuf = 0) {
    ko::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (rcvbuf > 0) ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a = loopback(port);
    if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return {};
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Reads until the text received ends with `marker` or `wait` has passed.
bool read_until(int fd, const std::string &marker, std::chrono::milliseconds wait,
                std::string *got = nullptr) {
    std::string buf;
    const auto end = Clock::now() + wait;
    char tmp[65536];
    while (buf.size() < marker.size() ||
           buf.compare(buf.size() - marker.size(), marker.size(), marker) != 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) return false;
        buf.append(tmp, static_cast<std::size_t>(n));
    }
    if (got) *got = std::move(buf);
    return true;
}

bool send_all(int fd, const std::string &s) {
    std::size_t done = 0;
    while (done < s.size()) {
        const ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// One command and its reply up to the next prompt.
bool command(int fd, const std::string &line, std::string *reply = nullptr,
             std::chrono::milliseconds wait = 30s) {
    return send_all(fd, line + "\r\n") && read_until(fd, "> ", wait, reply);
}

void note_round_trip(long ms) {
    ++g_answers;
    long w = g_worst_ms;
    while (ms > w && !g_worst_ms.compare_exchange_weak(w, ms)) {
    }
    if (ms > g_bound_ms) ++g_late;
}

// ko.server on a free port; its console goes to a file of the soak.
class Server {
  public:
    Server(const std::string &path, const std::string &log) {
        port_ = free_port();
        const std::string opt = "-port=" + std::to_string(port_);
        std::vector<char *> argv{const_cast<char *>(path.c_str()), const_cast<char *>(opt.c_str()),
                                 nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start " + path);
    }
    ~Server() {
        if (pid_ > 0 && !ended_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    int pid() const { return pid_; }
    bool running() {
        if (ended_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            ended_ = true;
            status_ = status;
        }
        return !ended_;
    }
    // The exit status once it has ended within `wait`, else -1.
    int wait_exit(std::chrono::seconds wait) {
        const auto end = Clock::now() + wait;
        while (running() && Clock::now() < end) std::this_thread::sleep_for(50ms);
        if (!ended_) return -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
    }

  private:
    int port_ = 0;
    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = 0;
};

long rss_kib(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            long v = 0;
            in >> v;
            return v;
        }
        in.ignore(1 << 10, '\n');
    }
    return -1;
}

long descriptors(int pid) {
    long n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

template <class F> std::thread role(const char *what, F f) {
    return std::thread([what, f]() mutable {
        try {
            f();
        } catch (const std::exception &e) {
            ++g_failures;
            std::lock_guard lock(g_print);
            std::fprintf(stderr, "%s: %s\n", what, e.what());
        }
    });
}

void well_behaved(int port) {
    ko::unique_fd c = dial(port);
    if (!c || !read_until(c.get(), "> ", 30s)) throw std::runtime_error("not served");
    int n = 0;
    while (!g_done) {
        const auto start = Clock::now();
        const std::string line = std::to_string(++n % 1000);
        std::string reply;
        if (!command(c.get(), line, &reply)) throw std::runtime_error("no reply");
        if (reply != "* " + line + "\r\n> ") throw std::runtime_error("reply: " + reply);
        note_round_trip(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        std::this_thread::sleep_for(20ms);
    }
}

// Floods output-heavy commands and never reads, until the server drops it;
// then again.  Every other one floods ^L in editor mode.
void flooder(int port, int k) {
    std::string flood;
    if (k % 2 == 0) {
        for (int i = 0; i < 2000; ++i) flood += "status\r\n";
    } else {
        flood = "\xff\xf1" + std::string(1 << 20, '\x0c');
    }
    while (!g_done) {
        ko::unique_fd c = dial(port, 4096);
        if (!c) {
            std::this_thread::sleep_for(100ms);
            continue;
        }
        ::fcntl(c.get(), F_SETFL, O_NONBLOCK);
        std::size_t done = 0;
        const auto give_up = Clock::now() + 60s;
        bool closed = false;
        while (!g_done && !closed && Clock::now() < give_up) {
            pollfd p{c.get(), POLLOUT | POLLRDHUP, 0};
            ::poll(&p, 1, 100);
            if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) closed = true;
            if (done < flood.size() && (p.revents & POLLOUT)) {
                const ssize_t n =
                    ::send(c.get(), flood.data() + done, flood.size() - done, MSG_NOSIGNAL);
                if (n > 0) done += static_cast<std::size_t>(n);
                if (n < 0 && errno != EAGAIN) closed = true;
            }
        }
        if (closed) ++g_dropped_floods;
    }
}

// Clients that vanish: with a command sleeping, in the middle of a long
// reply, or with a reset.
void vanishing(int port) {
    int k = 0;
    while (!g_done) {
        ko::unique_fd c = dial(port, 4096);
        if (!c) {
            std::this_thread::sleep_for(100ms);
            continue;
        }
        switch (k++ % 3) {
        case 0:
            send_all(c.get(), "sleep 1e9\r\n");
            break;
        case 1:
            send_all(c.get(), "status\r\nstatus\r\nstatus\r\n");
            break;
        default: {
            send_all(c.get(), "status\r\n");
            linger hard{1, 0};
            ::setsockopt(c.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
            break;
        }
        }
        std::this_thread::sleep_for(100ms);
        c.reset();
        ++g_vanished;
        std::this_thread::sleep_for(200ms);
    }
}

// A read to a data port whose listener takes the connection and never reads.
void data_port_staller(int port) {
    ko::unique_fd c = dial(port);
    if (!c || !read_until(c.get(), "> ", 30s)) throw std::runtime_error("not served");
    ko::unique_fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a = loopback(0);
    ::bind(listener.get(), reinterpret_cast<sockaddr *>(&a), sizeof a);
    ::listen(listener.get(), 4);
    socklen_t len = sizeof a;
    ::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&a), &len);
    std::string reply;
    if (!command(c.get(), "port " + std::to_string(ntohs(a.sin_port))))
        throw std::runtime_error("port");
    if (!command(c.get(), "test open 1024 1024 4 long", &reply) || reply.rfind("* ", 0) != 0)
        throw std::runtime_error("test open: " + reply);
    const std::string handle = reply.substr(2, reply.find('\r') - 2);
    while (!g_done) {
        if (!command(c.get(), "read 0 0 0 1024 1024 4 from " + handle + " long", &reply, 60s))
            throw std::runtime_error("no reply to a read to a stalled data port");
        // Connections the server made, taken and left unread until the next round.
        for (;;) {
            ko::unique_fd taken(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK));
            if (!taken) break;
        }
        for (int i = 0; i < 100 && !g_done; ++i) std::this_thread::sleep_for(100ms);
    }
}

// Modules made, opened, truncated by this process and used by the server.
void shrinking_modules(int port) {
    ko::unique_fd c = dial(port);
    if (!c || !read_until(c.get(), "> ", 30s)) throw std::runtime_error("not served");
    long n = 0;
    const std::string base = "soak" + std::to_string(::getpid()) + "_";
    while (!g_done) {
        const std::string name = base + std::to_string(n++ % 4);
        const std::string q = "'" + name + "'";
        std::string reply;
        ::shm_unlink(("/" + name).c_str());
        ::shm_unlink(("/" + name + "c").c_str());
        command(c.get(), "module create " + q + " 512 512 header");
        command(c.get(), "module create '" + name + "c' 512 512 header");
        command(c.get(), "module open " + q + " header", &reply);
        ::truncate(("/dev/shm/" + name).c_str(), 1000);
        command(c.get(), "module clear " + q);
        command(c.get(), "module set-point " + q + " 500 500 1");
        command(c.get(), "module copy '" + name + "c' " + q);
        command(c.get(), "module copy " + q + " '" + name + "c'");
        if (reply.rfind("* ", 0) == 0) {
            const std::string h = reply.substr(2, reply.find('\r') - 2);
            command(c.get(), "read 0 0 0 512 512 1 from " + h);
            command(c.get(), "close " + h);
        }
        ::shm_unlink(("/" + name).c_str());
        ::shm_unlink(("/" + name + "c").c_str());
        ++g_module_rounds;
    }
}

// Sessions that sit idle and answer now and then.
void idle_sessions(int port) {
    std::vector<ko::unique_fd> cs;
    for (int i = 0; i < kIdle && !g_done; ++i) {
        ko::unique_fd c = dial(port);
        if (!c || !read_until(c.get(), "> ", 30s)) throw std::runtime_error("idle not served");
        cs.push_back(std::move(c));
    }
    std::size_t k = 0;
    while (!g_done && !cs.empty()) {
        const auto start = Clock::now();
        if (!command(cs[k % cs.size()].get(), "7")) throw std::runtime_error("idle: no reply");
        note_round_trip(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
        ++k;
        std::this_thread::sleep_for(100ms);
    }
}

} // namespace

int main(int argc, char **argv) {
#ifdef KO_SERVER_PATH
    std::string path = KO_SERVER_PATH;
#else
    std::string path = "ko.server";
#endif
    if (argc > 1) path = argv[1];
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 300;
    if (argc > 3) g_bound_ms = std::atol(argv[3]);
    const int data_ports = argc > 4 ? std::atoi(argv[4]) : 0;
    std::signal(SIGPIPE, SIG_IGN);
    rlimit r{};
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0) {
        r.rlim_cur = r.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &r);
    }
    const std::string log = (std::filesystem::temp_directory_path() /
                             ("session_soak_" + std::to_string(::getpid()) + ".log"))
                                .string();
    Server srv(path, log);
    std::printf("ko.server pid %d on port %d for %d s; its console: %s\n", srv.pid(), srv.port(),
                seconds, log.c_str());
    ko::unique_fd watcher;
    for (int i = 0; i < 100 && !watcher; ++i) {
        watcher = dial(srv.port());
        if (!watcher) std::this_thread::sleep_for(50ms);
    }
    if (!watcher || !read_until(watcher.get(), "> ", 30s)) {
        std::fprintf(stderr, "the server does not answer\n");
        return 1;
    }
    const long fds_before = descriptors(srv.pid());

    std::vector<std::thread> roles;
    for (int i = 0; i < kWellBehaved; ++i)
        roles.push_back(role("well-behaved", [&] { well_behaved(srv.port()); }));
    roles.push_back(role("idle", [&] { idle_sessions(srv.port()); }));
    for (int i = 0; i < kFlooders; ++i)
        roles.push_back(role("flooder", [&, i] { flooder(srv.port(), i); }));
    for (int i = 0; i < data_ports; ++i)
        roles.push_back(role("data port", [&] { data_port_staller(srv.port()); }));
    roles.push_back(role("vanishing", [&] { vanishing(srv.port()); }));
    roles.push_back(role("modules", [&] { shrinking_modules(srv.port()); }));

    const auto start = Clock::now();
    const auto until = start + std::chrono::seconds(seconds);
    auto next_report = start + 10s;
    bool up = true;
    while (Clock::now() < until && (up = srv.running())) {
        std::this_thread::sleep_for(200ms);
        if (Clock::now() >= next_report) {
            next_report += 10s;
            std::lock_guard lock(g_print);
            std::printf(
                "%4lld s: %ld answers, worst %ld ms, %ld late; %ld floods dropped, %ld "
                "vanished, %ld module rounds; server %ld KiB, %ld descriptors\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count()),
                g_answers.load(), g_worst_ms.load(), g_late.load(), g_dropped_floods.load(),
                g_vanished.load(), g_module_rounds.load(), rss_kib(srv.pid()),
                descriptors(srv.pid()));
            std::fflush(stdout);
        }
    }
    g_done = true;
    for (auto &t : roles) t.join();
    if (!up) {
        std::printf("FAILED: the server ended during the soak (see %s)\n", log.c_str());
        return 1;
    }
    // Every peer of the soak has gone; the server holds what it held before.
    const auto settle = Clock::now() + 30s;
    while (descriptors(srv.pid()) > fds_before && Clock::now() < settle) {
        command(watcher.get(), "2");
        std::this_thread::sleep_for(100ms);
    }
    const long fds_after = descriptors(srv.pid());
    send_all(watcher.get(), "shutdown\r\n");
    const int status = srv.wait_exit(120s);
    std::printf("done: %ld answers, worst %ld ms (bound %ld), %ld late, %ld role failures; "
                "descriptors %ld before, %ld after; exit status %d\n",
                g_answers.load(), g_worst_ms.load(), g_bound_ms, g_late.load(), g_failures.load(),
                fds_before, fds_after, status);
    const bool ok = status == 0 && g_late == 0 && g_failures == 0 && fds_after <= fds_before;
    std::printf("%s\n", ok ? "PASSED" : "FAILED");
    return ok ? 0 : 1;
}
