// Throughput of the scope data read over the 10G link.  Simulated Kelvane4
// cards (one scope buffer each) send their buffers through their DMA
// stream 6 engines, paced by the inter-packet gap, in datagrams of 8000
// bytes and frames of 64 KiB; 64 and 256 MiB per card, 1 and 4 cards, with
// 0, 0.01% and 1% of the datagrams lost (chosen by a fixed seed, each lost
// once).  Every step runs twice in the same run: the library's read into
// the scope module (one thread per card, resends of what was lost), and a
// plain receive loop per card that takes the same transfer on a socket of
// its own and only places each datagram by its frame and packet.  For each
// it prints MB/s, the read's passes (1 + resends) and whether every byte
// equals the card's buffer, and the read's growth of private memory.
// Without loss both take turns several times, and the median ratio of the
// read's rate to the plain loop's is printed with its spread.
//
// It needs root: it enters private network and mount namespaces (loopback
// aliases for the cards and the host's 10G address, a tmpfs /dev/shm for
// the module) and starts the simulator there.
//   <build>/bench/klv3/klv3_scope_read_bench [MiB per card ...]
// The environment variable KLV3_BENCH_GAP sets the inter-packet gap
// register (default 650: one datagram every 4.16 us per card);
// KLV3_BENCH_RUNS the turns without loss (default 5).

#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/readout/kelvane3_scope_read.h"
#include "klv3/readout/kelvane3_udp.h"
#include "klv3/scope/kelvane3_scope_raw.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_fem_bus.h"

#include "bench_sim.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <random>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace klv3_bench;

constexpr const char *kHostIP = "127.0.0.10";
constexpr int kCardPort = 0x2000;
constexpr int kHostPort = 30300;  // card i's scope socket: kHostPort + i
constexpr int kPlainPort = 30400; // card i's plain loop: kPlainPort + i
constexpr std::uint32_t kPacket = 8000, kBlock = 65536;
constexpr int kMaxCards = 4;

std::string ctl_ip(int i) {
    return cat("127.0.0.", std::to_string(2 + i));
}
std::string teng_ip(int i) {
    return cat("127.0.0.", std::to_string(20 + i));
}

// Private network and mount namespaces: lo up with the host's 10G address
// and each card's control and 10G addresses on it, and a tmpfs of
// `shm_bytes` on /dev/shm.
void enter_namespaces(std::uint64_t shm_bytes) {
    enter_private_namespaces(shm_bytes);
    std::vector<std::string> addrs{kHostIP};
    for (int i = 0; i < kMaxCards; ++i) {
        addrs.push_back(ctl_ip(i));
        addrs.push_back(teng_ip(i));
    }
    add_loopback_addresses(addrs);
}

std::uint16_t pattern(int k, int b, std::uint64_t n) {
    const std::uint64_t m = n / 2;
    if (n % 2 == 0) return static_cast<std::uint16_t>(m & 0xFFFF);
    return static_cast<std::uint16_t>(k << 12 | b << 8 | ((m >> 16) & 0xFF));
}

bool matches(const std::uint16_t *at, int k, std::uint64_t samples) {
    for (std::uint64_t n = 0; n < samples; ++n)
        if (at[n] != pattern(k, 2, n)) return false;
    return true;
}

long rss_anon_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("RssAnon:", 0) == 0) return std::atol(line.c_str() + 8);
    return -1;
}

std::string name(int i) {
    return cat("c", std::to_string(i));
}

// Loses `fraction` of each card's datagrams once.
void add_loss(Simulator &sim, int ncards, std::uint64_t bytes, double fraction) {
    const std::uint64_t frames = (bytes + kBlock - 1) / kBlock;
    const std::uint64_t per_frame = (kBlock + kPacket - 1) / kPacket;
    const auto lost = static_cast<std::uint64_t>(double(frames * per_frame) * fraction + 0.5);
    std::mt19937_64 rng(7);
    for (int i = 0; i < ncards; ++i) {
        sim.command("stream6 " + name(i) + " faults-clear");
        for (std::uint64_t k = 0; k < lost; ++k) {
            const std::uint64_t d = rng() % (frames * per_frame);
            sim.command("stream6 " + name(i) + " fault drop " + std::to_string(d / per_frame) +
                        " " + std::to_string(d % per_frame));
        }
    }
}

int resends(Simulator &sim, int card) {
    std::istringstream in(sim.command("stream6 " + name(card) + " resends"));
    std::string w;
    int n = -3; // "*", "stream6", name, "resends"
    while (in >> w) ++n;
    return n;
}

// The plain loop of one card: every datagram of the transfer placed by its
// frame and packet, until all arrived or nothing came for a second.  Its
// time runs from the moment the cards are told to send (as the read's runs
// from its call) to the last datagram.
struct Plain {
    std::vector<std::uint8_t> data; // sized (and its pages made) before the clock starts
    std::uint64_t datagrams = 0;
    std::chrono::steady_clock::time_point last{};
};

void plain_receive(int fd, std::uint64_t bytes, Plain &out) {
    const std::uint64_t frames = (bytes + kBlock - 1) / kBlock;
    const std::uint64_t per_frame = (kBlock + kPacket - 1) / kPacket;
    const std::uint64_t want = frames * per_frame;
    std::vector<std::uint8_t> buf(9000);
    while (out.datagrams < want) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) break;
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 8) continue;
        out.last = std::chrono::steady_clock::now();
        ++out.datagrams;
        std::uint32_t frame, word;
        std::memcpy(&frame, buf.data() + n - 8, 4);
        std::memcpy(&word, buf.data() + n - 4, 4);
        const std::uint64_t at = std::uint64_t{frame} * kBlock + (word & 0x0FFFFFFF) * kPacket;
        const std::size_t len = static_cast<std::size_t>(n) - 8;
        if (at + len <= bytes) std::memcpy(out.data.data() + at, buf.data(), len);
    }
}

// The receive buffer in force on the library's scope socket of card i.
int scope_rcvbuf(int path, int i) {
    const int leaf = Klv3Sys[path].type == 1 ? Klv3Sys[path].sub_path[i] : path;
    int size = 0;
    socklen_t len = sizeof size;
    check(::getsockopt(Klv3Sys[leaf].udpsock.socket, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0,
          "scope socket buffer size");
    return size;
}

struct Setup {
    Simulator sim;
    int path = -1;
    int ncards = 0;
};

void open_system(Setup &s, int ncards, std::uint64_t bytes, int gap) {
    s.ncards = ncards;
    std::vector<char> hosts(16 * static_cast<std::size_t>(ncards), '\0');
    for (int i = 0; i < ncards; ++i) {
        s.sim.command("card " + name(i) + " gen2 addr=" + ctl_ip(i) + " port1=30123 port2=30124");
        s.sim.command("board " + name(i) + " " + std::to_string(0x00031000) + " 4");
        ctl_ip(i).copy(hosts.data() + 16 * i, 15);
    }
    s.path = klv3_config_tcp(hosts.data(), 30123, ncards, -1, 0, KelvaneReal);
    check(s.path >= 0, std::string("configure: ") + klv3_get_error_message());
    check(klv3_features_unpack(s.path, -1) == 0, klv3_get_error_message());
    for (int i = 0; i < ncards; ++i) {
        check(klv3_config_udp(s.path, i, "2.0.0.0.0.1", teng_ip(i).c_str(), kCardPort, kHostIP,
                              kHostPort + i, 0) == 0,
              klv3_get_error_message());
        check(klv3_set_udp_packet_size(s.path, i, kPacket) == 0, klv3_get_error_message());
        check(klv3_udp_set_inter_packet_gap(s.path, i, gap) == 0, klv3_get_error_message());
        s.sim.command("stream6 " + name(i) + " pattern " + std::to_string(i));
        s.sim.command("stream6 " + name(i) + " block " + std::to_string(kBlock));
        s.sim.command("stream6 " + name(i) + " buffer 2 " + std::to_string(bytes));
    }
    // The scope sockets take the library's default size for these cards
    // (the histogram sockets, which klv3_set_udp_buffer_size sets first,
    // are not opened here).
    for (int i = 0; i < ncards; ++i) {
        const int leaf = Klv3Sys[s.path].type == 1 ? Klv3Sys[s.path].sub_path[i] : s.path;
        check(klv3_udp_set_1_buf_size(&Klv3Sys[leaf].udpsock, 2147483647) == 0,
              klv3_get_error_message());
    }
    std::printf("scope socket receive buffer: %d bytes (the plain loops' sockets the same)\n",
                scope_rcvbuf(s.path, 0));
    if (const char *d = std::getenv("KLV3_BENCH_DEBUG")) Klv3Sys[s.path].debug = std::atoi(d);
    Klv3Sys[s.path].total_lwords_per_card = static_cast<int>(bytes / 4);
    check(klv3_create_data_module(s.path, "klv3_scope_bench", 18) == 0, klv3_get_error_message());
}

// One timed read of every card beside the plain loops on the same
// transfers.
struct StepResult {
    double read_mbs = 0, plain_mbs = 0;
    int passes = 0;
    bool equal = false, plain_equal = false;
    long private_kib = 0;
    std::uint64_t plain_datagrams = 0;
    double ratio() const { return plain_mbs > 0 ? read_mbs / plain_mbs : 0.0; }
};

StepResult step(Setup &s, std::uint64_t bytes, double loss) {
    using Clock = std::chrono::steady_clock;
    const int n = s.ncards;
    const double mb = double(bytes) * n / 1e6;
    KLV3ScopeModule *mod = klv3_scope_get_module(s.path);
    StepResult out;

    // The library's read.
    add_loss(s.sim, n, bytes, loss);
    std::vector<int> before(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) before[static_cast<std::size_t>(i)] = resends(s.sim, i);
    for (int i = 0; i < n; ++i) std::memset(klv3_scope_mod_get_ptr(mod, i, 0), 0, bytes);
    const long anon0 = rss_anon_kib();
    const auto t0 = Clock::now();
    const int rc = klv3_read_scope_data(s.path, -1);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    out.private_kib = rss_anon_kib() - anon0;
    out.read_mbs = mb / secs;
    out.equal = rc > 0;
    for (int i = 0; i < n; ++i) {
        out.equal = out.equal && matches(klv3_scope_mod_get_ptr(mod, i, 0), i, bytes / 2);
        out.passes =
            std::max(out.passes, 1 + resends(s.sim, i) - before[static_cast<std::size_t>(i)]);
    }

    // The plain loops on the same transfers, sent to their own ports.
    add_loss(s.sim, n, bytes, loss);
    std::vector<Plain> plain(static_cast<std::size_t>(n));
    for (Plain &p : plain) p.data.assign(bytes, 0);
    std::vector<int> fds;
    std::vector<std::thread> loops;
    for (int i = 0; i < n; ++i) {
        // The receive buffer the library's socket of this card has.
        const int lib_size = scope_rcvbuf(s.path, i);
        int fd = plain_socket(kHostIP, kPlainPort + i, lib_size / 2);
        fds.push_back(fd);
        check(klv3_set_udp_port(s.path, i, kPlainPort + i) == 0, klv3_get_error_message());
        loops.emplace_back(plain_receive, fd, bytes, std::ref(plain[static_cast<std::size_t>(i)]));
    }
    const auto p0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        FemHandle *h =
            Klv3Sys[Klv3Sys[s.path].type == 1 ? Klv3Sys[s.path].sub_path[i] : s.path].femHandle;
        const std::uint32_t build[4] = {2, 0, 0, 0}, start[3] = {0, 0, 0};
        check(kelvane3FemResetFrameCounter(h) == 0, "frame counter");
        check(kelvane3FemPersonalityWrite(h, 3, 0x40, 4, build, 0, nullptr) == 0, "build");
        check(kelvane3FemPersonalityWrite(h, 4, 0x40, 3, start, 0, nullptr) == 0, "start");
    }
    for (auto &t : loops) t.join();
    for (int fd : fds) ::close(fd);
    Clock::time_point last = p0;
    out.plain_equal = true;
    for (int i = 0; i < n; ++i) {
        const Plain &p = plain[static_cast<std::size_t>(i)];
        last = std::max(last, p.last);
        out.plain_datagrams += p.datagrams;
        out.plain_equal =
            out.plain_equal &&
            matches(reinterpret_cast<const std::uint16_t *>(p.data.data()), i, bytes / 2);
    }
    const double plain_secs = std::chrono::duration<double>(last - p0).count();
    out.plain_mbs = plain_secs > 0 ? mb / plain_secs : 0.0;
    return out;
}

void show(std::uint64_t bytes, int ncards, double loss, const StepResult &r) {
    std::printf("%4llu MiB x %d  loss %5.2f%%  read %8.1f MB/s passes %d %s  private +%ld KiB  |  "
                "plain %8.1f MB/s (%llu datagrams) %s  |  ratio %.2f\n",
                static_cast<unsigned long long>(bytes >> 20), ncards, loss * 100, r.read_mbs,
                r.passes, r.equal ? "equal" : "DIFFERENT", r.private_kib, r.plain_mbs,
                static_cast<unsigned long long>(r.plain_datagrams),
                r.plain_equal ? "equal" : "incomplete", r.ratio());
    std::fflush(stdout);
}

// The rate the cards' pacing allows: a datagram of kPacket bytes of data
// every gap x 6.4 ns per card.
double paced_mbs(int ncards, int gap) {
    return gap > 0 ? ncards * double(kPacket) / (gap * 6.4e-9) / 1e6 : 0.0;
}

int run(const std::vector<std::uint64_t> &mibs, int gap, int runs) {
    const std::uint64_t largest = *std::max_element(mibs.begin(), mibs.end()) << 20;
    enter_namespaces(largest * kMaxCards + (64u << 20));
    for (int ncards : {1, kMaxCards}) {
        for (std::uint64_t mib : mibs) {
            Setup s;
            open_system(s, ncards, mib << 20, gap);
            // The first transfer of a simulator also fills its buffers: not
            // timed.
            step(s, mib << 20, 0.0);
            // Without loss the read and the plain loop take turns `runs`
            // times: the ratio's median and spread.
            std::vector<double> ratios;
            for (int r = 0; r < runs; ++r) {
                const StepResult res = step(s, mib << 20, 0.0);
                show(mib << 20, ncards, 0.0, res);
                ratios.push_back(res.ratio());
            }
            std::sort(ratios.begin(), ratios.end());
            std::printf("%4llu MiB x %d  no loss: ratio read / plain median %.2f (min %.2f, max "
                        "%.2f, %d runs; goal >= 0.80); paced link rate %.1f MB/s\n",
                        static_cast<unsigned long long>(mib), ncards, ratios[ratios.size() / 2],
                        ratios.front(), ratios.back(), runs, paced_mbs(ncards, gap));
            for (double loss : {0.0001, 0.01})
                show(mib << 20, ncards, loss, step(s, mib << 20, loss));
            klv3_close(s.path, Klv3UnlinkAll);
        }
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::uint64_t> mibs;
    for (int i = 1; i < argc; ++i)
        if (std::atoi(argv[i]) > 0) mibs.push_back(static_cast<std::uint64_t>(std::atoi(argv[i])));
    if (mibs.empty()) mibs = {64, 256};
    const char *g = std::getenv("KLV3_BENCH_GAP");
    const int gap = g ? std::atoi(g) : 650;
    try {
        const char *r = std::getenv("KLV3_BENCH_RUNS");
        return run(mibs, gap, r && std::atoi(r) > 0 ? std::atoi(r) : 5);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "klv3_scope_read_bench: %s\n", e.what());
        return 1;
    }
}
