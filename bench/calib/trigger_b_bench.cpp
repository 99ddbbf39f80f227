// `kelvane3 calib measure-trigger-b` with averages and persistence images
// over four simulated Kelvane4 cards of eight channels holding the same
// loaded capture, run by ko.server with a worker thread per card beside the
// same measurement with `no-threads`, in turns in the same run.  It prints
// the time of each run, the median of each kind and their ratio (the goal:
// the threaded run at most half the unthreaded time with four free cores).
//
// It needs root: it enters private network and mount namespaces (loopback
// aliases for the cards and the host's 10G addresses, a tmpfs /dev/shm for
// the modules) and starts the simulator and ko.server there.
//   <build>/bench/calib/calib_trigger_b_bench [samples per stream] [rounds] [passes]
// TRIGGER_B_BENCH_LOG=<file> keeps ko.server's output, TRIGGER_B_BENCH_REPLY
// prints the replies and TRIGGER_B_BENCH_ONLY=0 (1) runs only the threaded
// (no-threads) measurement.

#include "../klv3/bench_sim.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <netinet/tcp.h>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace klv3_bench;
using Clock = std::chrono::steady_clock;

constexpr int kCards = 4, kChans = 8, kStreams = 16;

// ko.server on a fixed port in the namespace, and one session to it.
class Server {
  public:
    explicit Server(int port) {
        const std::string opt = cat("-port=", std::to_string(port));
        char *argv[] = {const_cast<char *>(KO_SERVER_PATH), const_cast<char *>(opt.c_str()),
                        nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const char *log = std::getenv("TRIGGER_B_BENCH_LOG");
        posix_spawn_file_actions_addopen(&fa, 1, log ? log : "/dev/null",
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        check(posix_spawn(&pid_, KO_SERVER_PATH, &fa, nullptr, argv, environ) == 0,
              "start ko.server");
        posix_spawn_file_actions_destroy(&fa);
        for (int i = 0; i < 250 && fd_ < 0; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<std::uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) {
                fd_ = fd;
            } else {
                ::close(fd);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        check(fd_ >= 0, "connect to ko.server");
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        prompt(); // the greeting ends with the first prompt
    }
    ~Server() {
        if (fd_ >= 0) ::close(fd_);
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Sends one line; the reply up to the prompt.
    std::string command(const std::string &line) {
        const std::string l = line + "\n";
        check(::write(fd_, l.data(), l.size()) == static_cast<ssize_t>(l.size()), "session write");
        return prompt();
    }
    // What arrives up to the next prompt.
    std::string prompt() {
        std::string r;
        char buf[65536];
        while (r.size() < 2 || r.compare(r.size() - 2, 2, "> ") != 0) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            check(n > 0, "session read");
            r.append(buf, static_cast<std::size_t>(n));
        }
        return r;
    }
    // A line that must end in "* 0"; its reply.
    std::string ok(const std::string &line) {
        const std::string r = command(line);
        if (r.find("* 0\r\n") == std::string::npos && r.find("* 0\n") == std::string::npos)
            fail(cat("ko.server: '", line, "' answered ",
                     r.substr(r.size() > 2000 ? r.size() - 2000 : 0)));
        return r;
    }

  private:
    pid_t pid_ = -1;
    int fd_ = -1;
};

// The same capture for every card: eight channels of pulses every 290
// samples (heights 1000 + 50 k over the channels), CFD over five samples,
// OTD over twelve.
std::vector<std::uint16_t> capture(int num_t) {
    std::vector<std::uint16_t> w(static_cast<std::size_t>(kStreams) * num_t, 0);
    auto at = [&](int s, int t) -> std::uint16_t & {
        return w[static_cast<std::size_t>(s) + static_cast<std::size_t>(kStreams) * t];
    };
    for (int c = 0; c < kChans; ++c)
        for (int t = 0; t < num_t; ++t) at(c, t) = 2000;
    for (int T = 290; T + 300 < num_t; T += 290)
        for (int c = 0; c < kChans; ++c) {
            const int h = 1000 + 50 * c + 10 * ((T / 290) % 5);
            for (int j = 0; j < 205; ++j)
                at(c, T + j) = static_cast<std::uint16_t>(2000 + h * std::min(j + 1, 10) / 10);
            const int s = 12 + c / 3, b = 5 * (c % 3);
            for (int t = T; t < T + 5; ++t) at(s, t) |= static_cast<std::uint16_t>(2u << b);
            for (int t = T - 2; t < T + 10; ++t) at(s, t) |= static_cast<std::uint16_t>(1u << b);
        }
    return w;
}

// Events the last measurement averaged over every channel: the count
// module's 32-bit elements after its 360-byte header.
long long events_counted() {
    std::ifstream in("/dev/shm/num_ave_phase1_" + std::to_string(kCards * kChans),
                     std::ios::binary);
    in.seekg(360);
    long long sum = 0;
    for (int c = 0; c < kCards * kChans; ++c) {
        std::uint32_t n = 0;
        in.read(reinterpret_cast<char *>(&n), 4);
        sum += n;
    }
    return in ? sum : -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    const int num_t = argc > 1 ? std::atoi(argv[1]) : 131072;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const int passes = argc > 3 ? std::atoi(argv[3]) : 2;
    try {
        const std::uint64_t bytes = std::uint64_t{2} * kStreams * static_cast<std::uint64_t>(num_t);
        enter_private_namespaces(std::uint64_t{2048} << 20);
        std::vector<std::string> addrs;
        for (int i = 1; i < kCards; ++i) addrs.push_back(cat("127.0.0.", std::to_string(1 + i)));
        for (int i = 0; i < kCards; ++i)
            addrs.push_back(cat("127.0.0.", std::to_string(64 + 4 * i)));
        add_loopback_addresses(addrs);

        Simulator sim;
        const std::string file = "/dev/shm/trigger_b_bench_capture";
        {
            const auto w = capture(num_t);
            std::ofstream(file, std::ios::binary)
                .write(reinterpret_cast<const char *>(w.data()),
                       static_cast<std::streamsize>(2 * w.size()));
        }
        for (int i = 0; i < kCards; ++i) {
            const std::string n = cat("c", std::to_string(i));
            sim.command(cat("card ", n, " gen2 addr=127.0.0.", std::to_string(1 + i),
                            " port1=30123 port2=30124"));
            sim.command(cat("clear ", n));
            sim.command(cat("board ", n, " ", std::to_string(0x00031003), " ",
                            std::to_string(kChans), " 0 0 0"));
            sim.command(cat("dma ", n, " size 2 ", std::to_string(bytes)));
        }
        Server server(1972);
        server.ok("kelvane3 config 4 2 0 baseIP '127.0.0.0'");
        // The scope sockets sized as a system reading at link rate sets
        // them (the kernel's default holds a few dozen datagrams).
        server.ok("kelvane3 dma set-udp-buffers 0 -1 -1 -1");
        for (int i = 0; i < kCards; ++i)
            sim.command(cat("stream6 c", std::to_string(i), " load 2 0 ", file));
        std::remove(file.c_str());

        std::printf("measure-trigger-b: %d cards x %d channels, %d samples per stream, %d "
                    "pass(es), average and persist\n",
                    kCards, kChans, num_t, passes);
        const std::string line = cat("kelvane3 calib measure-trigger-b 0 average 'bench_ave' "
                                     "persist 'bench_per' num-pass ",
                                     std::to_string(passes));
        std::vector<double> threaded, single;
        for (int r = 0; r < rounds; ++r)
            for (int k = 0; k < 2; ++k) {
                if (std::getenv("TRIGGER_B_BENCH_ONLY") &&
                    std::atoi(std::getenv("TRIGGER_B_BENCH_ONLY")) != k)
                    continue;
                const auto t0 = Clock::now();
                const std::string reply = server.ok(k == 0 ? line : cat(line, " no-threads"));
                if (std::getenv("TRIGGER_B_BENCH_REPLY")) std::fputs(reply.c_str(), stdout);
                const double s = std::chrono::duration<double>(Clock::now() - t0).count();
                (k == 0 ? threaded : single).push_back(s);
                std::printf("round %d %-10s %8.3f s, %lld events\n", r,
                            k == 0 ? "threads" : "no-threads", s, events_counted());
            }
        if (threaded.empty() || single.empty()) return 0;
        const double a = median(threaded), b = median(single);
        std::printf("median: threads %.3f s, no-threads %.3f s, ratio %.2f (goal <= 0.50)\n", a, b,
                    a / b);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "calib_trigger_b_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
