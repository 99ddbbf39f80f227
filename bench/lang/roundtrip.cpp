// Round-trip latency of a no-op command line ("0", its reply "* 0" and the
// prompt) through ko.server over loopback, p50 and p99, beside a minimal
// server (a process of its own answering the same exchange in one send)
// measured in the same run; then again with 300 idle sessions.
//
//   lang_roundtrip [path/to/ko.server] [round trips]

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
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

ko::unique_fd listen_on(int port) {
    ko::unique_fd fd(::socket(AF_INET, SOCK_STREAM, 0));
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(port);
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::listen(fd.get(), 512) != 0)
        throw std::runtime_error("cannot listen on loopback");
    return fd;
}

int port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

ko::unique_fd connect_to(int port, std::chrono::milliseconds timeout) {
    const auto end = Clock::now() + timeout;
    for (;;) {
        ko::unique_fd fd(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in a = loopback(port);
        if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
            int one = 1;
            ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        if (Clock::now() > end) throw std::runtime_error("cannot connect to the server");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Reads until the received text ends with `marker`; the number of receives
// it took.
int read_until(int fd, std::string &buf, const std::string &marker) {
    buf.clear();
    int receives = 0;
    char tmp[4096];
    while (buf.size() < marker.size() ||
           buf.compare(buf.size() - marker.size(), marker.size(), marker) != 0) {
        const ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) throw std::runtime_error("connection lost");
        ++receives;
        buf.append(tmp, static_cast<std::size_t>(n));
    }
    return receives;
}

// A minimal server in a process of its own, as ko.server is, answering
// every line with the same exchange: "* 0", CR LF and the prompt, in one
// send.  Ended (SIGTERM) and reaped by its owner.
class MinimalServer {
  public:
    MinimalServer() : listener_(listen_on(0)), port_(port_of(listener_.get())) {
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            run(listener_.get());
            ::_exit(0);
        }
        listener_.reset();
    }
    ~MinimalServer() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    MinimalServer(const MinimalServer &) = delete;
    MinimalServer &operator=(const MinimalServer &) = delete;
    int port() const { return port_; }

  private:
    static void run(int listener) {
        static constexpr char reply[] = "* 0\r\n> ";
        ko::unique_fd c(::accept(listener, nullptr, nullptr));
        int one = 1;
        ::setsockopt(c.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        char buf[4096];
        std::string out;
        for (;;) {
            const ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
            if (n <= 0) return;
            out.clear();
            for (ssize_t i = 0; i < n; ++i)
                if (buf[i] == '\n') out += reply;
            if (!out.empty()) ::send(c.get(), out.data(), out.size(), MSG_NOSIGNAL);
        }
    }
    ko::unique_fd listener_;
    int port_;
    pid_t pid_ = -1;
};

// ko.server started on a free port, ended (SIGTERM, then SIGKILL) and reaped
// by its owner.
class Server {
  public:
    explicit Server(const std::string &path) {
        int port;
        {
            ko::unique_fd probe = listen_on(0);
            port = port_of(probe.get());
        }
        port_ = port;
        const std::string opt = "-port=" + std::to_string(port);
        std::vector<char *> argv{const_cast<char *>(path.c_str()), const_cast<char *>(opt.c_str()),
                                 nullptr};
        // The server's own messages (one per connection) would drown the report.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        const int rc = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::runtime_error("cannot start " + path);
    }
    ~Server() {
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
};

struct Stats {
    double p50_us, p99_us;
    double receives; // receives per round trip: 1 when the reply and prompt come together
};

Stats stats_of(std::vector<double> &us, long receives) {
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 99 / 100],
            static_cast<double>(receives) / static_cast<double>(us.size())};
}

// Round trips on the two connections in turn, so that both see the same
// load of the machine; the statistics of each.
std::pair<Stats, Stats> measure(int fd_a, int fd_b, const std::string &line,
                                const std::string &marker, int rounds) {
    std::string buf;
    std::vector<double> us[2];
    long receives[2] = {0, 0};
    for (auto &v : us) v.reserve(static_cast<std::size_t>(rounds));
    for (int i = 0; i < rounds + rounds / 10; ++i) {
        for (int k = 0; k < 2; ++k) {
            const int fd = k == 0 ? fd_a : fd_b;
            const auto t0 = Clock::now();
            ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
            const int n = read_until(fd, buf, marker);
            const auto t1 = Clock::now();
            if (i >= rounds / 10) { // the first tenth warms up
                us[k].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
                receives[k] += n;
            }
        }
    }
    return {stats_of(us[0], receives[0]), stats_of(us[1], receives[1])};
}

void report(const char *what, Stats s, Stats base) {
    std::printf("%-34s p50 %8.1f us  p99 %8.1f us  p50 ratio to minimal %5.2f  receives %4.2f\n",
                what, s.p50_us, s.p99_us, s.p50_us / base.p50_us, s.receives);
}

} // namespace

int main(int argc, char **argv) {
#ifdef KO_SERVER_PATH
    std::string path = KO_SERVER_PATH;
#else
    std::string path;
#endif
    if (argc > 1) path = argv[1];
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 20000;
    if (path.empty() || rounds < 10) {
        std::fprintf(stderr, "usage: lang_roundtrip path/to/ko.server [round trips]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    try {
        MinimalServer minimal;
        Server server(path);
        ko::unique_fd e = connect_to(minimal.port(), std::chrono::seconds(5));
        ko::unique_fd s = connect_to(server.port(), std::chrono::seconds(10));
        std::string buf;
        read_until(s.get(), buf, "> "); // the first prompt

        const std::string line = "0\r\n", reply = "* 0\r\n> ";
        const auto [base, one] = measure(e.get(), s.get(), line, reply, rounds);
        std::vector<ko::unique_fd> idle;
        for (int i = 0; i < 300; ++i)
            idle.push_back(connect_to(server.port(), std::chrono::seconds(10)));
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // let the server take them all
        const auto [base_many, many] = measure(e.get(), s.get(), line, reply, rounds);

        std::printf("round trips per measurement: %d (ko.server: %s)\n", rounds, path.c_str());
        report("minimal server", base, base);
        report("ko.server, one session", one, base);
        report("minimal server (second run)", base_many, base_many);
        report("ko.server, 300 idle sessions open", many, base_many);
        std::printf("goal: one session within 1.3x of the minimal server; with 300 idle within 2x "
                    "of that: %s, %s\n",
                    one.p50_us <= 1.3 * base.p50_us ? "met" : "NOT met",
                    many.p50_us / base_many.p50_us <= 2.0 * one.p50_us / base.p50_us ? "met"
                                                                                     : "NOT met");
    } catch (const std::exception &ex) {
        std::fprintf(stderr, "lang_roundtrip: %s\n", ex.what());
        return 1;
    }
    return 0;
}
