// Round-trip latency of a no-op command line ("0", its reply "* 0" and the
// prompt) through ko.server over loopback, p50 and p99, beside a minimal
// server (a process of its own answering the same exchange in one send).
// Three connections take turns round trip by round trip, so that all see
// the same load: the minimal server, ko.server with that one session, and a
// second ko.server with 300 idle sessions open besides the measured one.
// Each round gives the ratios ours / minimal; the report is their median
// over the rounds, with the smallest and largest.
//
// Where the scheduler puts a server when it wakes decides much of a round
// trip on loopback (on the client's processor or another, idle one), and
// it decides it afresh now and then: rounds of the same servers differed
// by half.  So the client runs on one processor and every server, the
// minimal one too, on another (the first two this program may use; all on
// the one when there is only one), the same for all three.
//
//   lang_roundtrip [path/to/ko.server] [round trips per round] [rounds]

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
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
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
    pid_t pid() const { return pid_; }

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
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
};

struct Stats {
    double p50_us, p99_us;
    double receives; // receives per round trip: 1 when the reply and prompt come together
    double cpu_us;   // the server's processor time per round trip
};

Stats stats_of(std::vector<double> &us, long receives) {
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 99 / 100],
            static_cast<double>(receives) / static_cast<double>(us.size()), 0};
}

// Nanoseconds process `pid` has run on a processor, all its threads
// together (the scheduler's own count, which the machine's load does not
// inflate as it does wall time).
double cpu_ns(pid_t pid) {
    double total = 0;
    std::error_code ec;
    for (const auto &task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream f(task.path() / "schedstat");
        double ns = 0;
        if (f >> ns) total += ns;
    }
    return total;
}

// One round: round trips on every connection in turn, so that all of them
// see the same load of the machine; the statistics of each.
std::vector<Stats> measure(const std::vector<int> &fds, const std::vector<pid_t> &pids,
                           const std::string &line, const std::string &marker, int trips) {
    std::string buf;
    std::vector<std::vector<double>> us(fds.size());
    std::vector<long> receives(fds.size(), 0);
    for (auto &v : us) v.reserve(static_cast<std::size_t>(trips));
    std::vector<double> cpu(fds.size(), 0);
    for (int i = 0; i < trips + trips / 10; ++i) {
        if (i == trips / 10)
            for (std::size_t k = 0; k < fds.size(); ++k) cpu[k] = cpu_ns(pids[k]);
        for (std::size_t k = 0; k < fds.size(); ++k) {
            const auto t0 = Clock::now();
            ::send(fds[k], line.data(), line.size(), MSG_NOSIGNAL);
            const int n = read_until(fds[k], buf, marker);
            const auto t1 = Clock::now();
            if (i >= trips / 10) { // the first tenth warms up
                us[k].push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
                receives[k] += n;
            }
        }
    }
    std::vector<Stats> out;
    for (std::size_t k = 0; k < fds.size(); ++k) {
        out.push_back(stats_of(us[k], receives[k]));
        out.back().cpu_us = (cpu_ns(pids[k]) - cpu[k]) / 1000.0 / trips;
    }
    return out;
}

// The calling thread, and the processes and threads it starts from now on,
// run on processor `cpu` only.
void run_on(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0)
        throw std::runtime_error("cannot choose the processor to run on");
}

// The processors for the client and for the servers: the first two this
// process may run on, or its only one twice.
std::pair<int, int> processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0)
        throw std::runtime_error("cannot read the processors to run on");
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    if (cpus.empty()) throw std::runtime_error("no processor to run on");
    return {cpus.front(), cpus.back()};
}

// The machine's load averages, as /proc/loadavg gives them.
std::string load_average() {
    std::ifstream f("/proc/loadavg");
    double a = 0, b = 0, c = 0;
    if (!(f >> a >> b >> c)) return "unknown";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.2f %.2f %.2f", a, b, c);
    return buf;
}

// Median, smallest and largest of a set of figures.
struct Spread {
    double median, low, high;
};

Spread spread_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v.front(), v.back()};
}

} // namespace

int main(int argc, char **argv) {
#ifdef KO_SERVER_PATH
    std::string path = KO_SERVER_PATH;
#else
    std::string path;
#endif
    if (argc > 1) path = argv[1];
    const int trips = argc > 2 ? std::atoi(argv[2]) : 5000;
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 7;
    if (path.empty() || trips < 10 || rounds < 1) {
        std::fprintf(stderr, "usage: lang_roundtrip path/to/ko.server [round trips per round] "
                             "[rounds]\n");
        return 2;
    }
    constexpr int kIdle = 300;
    constexpr double kGoal = 1.1;
    std::signal(SIGPIPE, SIG_IGN);
    try {
        // The minimal server, ko.server with its one session, and a second
        // ko.server with kIdle idle sessions besides the measured one, all
        // on the servers' processor; the client on its own.
        const auto [client_cpu, server_cpu] = processors();
        run_on(server_cpu);
        MinimalServer minimal;
        Server quiet(path), busy(path);
        run_on(client_cpu);
        ko::unique_fd e = connect_to(minimal.port(), std::chrono::seconds(5));
        ko::unique_fd q = connect_to(quiet.port(), std::chrono::seconds(10));
        ko::unique_fd b = connect_to(busy.port(), std::chrono::seconds(10));
        std::string buf;
        read_until(q.get(), buf, "> "); // the first prompt
        read_until(b.get(), buf, "> ");
        std::vector<ko::unique_fd> idle;
        for (int i = 0; i < kIdle; ++i) {
            idle.push_back(connect_to(busy.port(), std::chrono::seconds(10)));
            read_until(idle.back().get(), buf, "> "); // taken by the server
        }

        const std::string line = "0\r\n", reply = "* 0\r\n> ";
        const std::vector<int> fds{e.get(), q.get(), b.get()};
        const std::vector<pid_t> pids{minimal.pid(), quiet.pid(), busy.pid()};
        std::vector<double> p50[2], p99[2], receives[2], cpu[2];
        std::printf("%d rounds of %d round trips on each connection in turn (ko.server: %s)\n"
                    "client on processor %d, the three servers on processor %d; load average "
                    "%s\n",
                    rounds, trips, path.c_str(), client_cpu, server_cpu, load_average().c_str());
        std::printf("%5s  %-17s  %-17s  %-17s  %-10s  %s\n", "round", "minimal p50/p99",
                    "one session", "300 idle", "p50 ratios", "server CPU us/trip");
        for (int r = 0; r < rounds; ++r) {
            const std::vector<Stats> st = measure(fds, pids, line, reply, trips);
            for (int k = 0; k < 2; ++k) {
                p50[k].push_back(st[static_cast<std::size_t>(k) + 1].p50_us / st[0].p50_us);
                p99[k].push_back(st[static_cast<std::size_t>(k) + 1].p99_us / st[0].p99_us);
                receives[k].push_back(st[static_cast<std::size_t>(k) + 1].receives);
                cpu[k].push_back(st[static_cast<std::size_t>(k) + 1].cpu_us / st[0].cpu_us);
            }
            std::printf("%5d  %7.1f/%7.1f us  %7.1f/%7.1f us  %7.1f/%7.1f us  %4.2f %4.2f   %.1f "
                        "%.1f %.1f\n",
                        r + 1, st[0].p50_us, st[0].p99_us, st[1].p50_us, st[1].p99_us, st[2].p50_us,
                        st[2].p99_us, p50[0].back(), p50[1].back(), st[0].cpu_us, st[1].cpu_us,
                        st[2].cpu_us);
        }
        const char *what[2] = {"one session", "300 idle sessions"};
        bool met = true;
        for (int k = 0; k < 2; ++k) {
            const Spread a = spread_of(p50[k]), c = spread_of(p99[k]);
            const Spread n = spread_of(receives[k]), u = spread_of(cpu[k]);
            std::printf("ko.server, %-17s ratio to minimal: p50 %.2fx (%.2f-%.2f), p99 %.2fx "
                        "(%.2f-%.2f), server CPU per round trip %.2fx (%.2f-%.2f); receives "
                        "per reply %.2f\n",
                        what[k], a.median, a.low, a.high, c.median, c.low, c.high, u.median, u.low,
                        u.high, n.median);
            met = met && a.median <= kGoal;
        }
        std::printf("load average at the end %s\n", load_average().c_str());
        std::printf("goal: p50 within %.1fx of the minimal server, also with %d idle sessions "
                    "(median of %d rounds): %s\n",
                    kGoal, kIdle, rounds, met ? "met" : "NOT met");
    } catch (const std::exception &ex) {
        std::fprintf(stderr, "lang_roundtrip: %s\n", ex.what());
        return 1;
    }
    return 0;
}
