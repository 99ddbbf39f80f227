// The scope data read on the receive buffers a user has, through loss.  A
// simulated Kelvane3 card (two scope buffers of 8 or 32 MiB) sends each
// buffer through its DMA stream 6 engine, paced by the inter-packet gap the
// configuration sets (650: one datagram every 4.16 us), in datagrams of
// 8000 bytes and frames of 64 KiB.  The scope socket is sized three ways:
//   system default   the size a socket gets when nobody sizes it (the
//                    system's net.core.rmem_default);
//   config           what `kelvane3 config` leaves to a server not run as
//                    root: the default sizes of `set-udp-buffers`, held to
//                    the system's limit (net.core.rmem_max);
//   set-udp-buffers  `kelvane3 dma set-udp-buffers 0 -1 -1 -1` run as root:
//                    the whole default size.
// On each, three kinds of loss: none, 1 % of the datagrams of every
// transmission (resends included), and the last datagram of one buffer's
// transfer.  Every step prints the median time of the library's read
// (klv3_read_scope_data of the card, both buffers, resends of what was
// lost, every sample checked) and, beside it, of a plain receive loop that
// takes the same transmissions on a socket of the same size and only
// places each datagram by its frame and packet (no resends: the time to
// the last datagram that came).  The ratios the targets name follow:
// config / set-udp-buffers without loss, last datagram lost / no loss and
// 1 % loss / no loss, each on the same sockets.
//
// Then, for each buffer size, the endurance of reads on the small socket
// (425,984 bytes, what `kelvane3 dma set-udp-buffers 0 -1 -1 212992` gives,
// as a server not run as root gets it under the usual system limit): reads
// in a row with 1 % of every transmission lost (KLV3_BENCH_ENDURANCE, 200
// by default; 0 leaves the endurance out), and a quarter as many with the
// last datagram of every transfer lost and without loss, each counting the
// reads that failed and those whose data differ from a lossless read's;
// and the lossless read on the small socket beside the read on the socket
// `set-udp-buffers 0 -1 -1 -1` gives, taken in turn (KLV3_BENCH_RUNS x 2
// each), with the ratio of their medians (target: at most 1.5x).
//
// It needs root: it enters private network and mount namespaces (loopback
// aliases for the card and the host's 10G address, a tmpfs /dev/shm for
// the module) and starts the simulator there.
//   <build>/bench/klv3/klv3_scope_socket_bench [MiB per buffer ...]
// KLV3_BENCH_GAP sets the inter-packet gap (default 650), KLV3_BENCH_RUNS
// the runs of each step (default 5).

#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/readout/kelvane3_scope_read.h"
#include "klv3/readout/kelvane3_udp.h"
#include "klv3/scope/kelvane3_scope_raw.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_fem_bus.h"

#include "bench_sim.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <linux/capability.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace klv3_bench;
using Clock = std::chrono::steady_clock;

constexpr const char *kHostIP = "127.0.0.10";
constexpr const char *kCardCtl = "127.0.0.2";
constexpr const char *kCardTenG = "127.0.0.20";
constexpr int kCardPort = 0x2000;
constexpr int kHostPort = 30300;
constexpr int kPlainPort = 30400;
constexpr std::uint32_t kPacket = 8000, kBlock = 65536;
constexpr std::uint32_t kKelvane3 = 0x00001005;

int sysctl_int(const char *file) {
    std::ifstream in(file);
    int v = 0;
    in >> v;
    return v;
}

// CAP_NET_ADMIN off in this thread's effective set while it lives (as a
// server not run as root has it).
class WithoutNetAdmin {
  public:
    WithoutNetAdmin() {
        head_.version = _LINUX_CAPABILITY_VERSION_3;
        check(::syscall(SYS_capget, &head_, data_) == 0, "capget");
        __user_cap_data_struct off[2] = {data_[0], data_[1]};
        off[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
        check(::syscall(SYS_capset, &head_, off) == 0, "capset");
    }
    ~WithoutNetAdmin() { ::syscall(SYS_capset, &head_, data_); }
    WithoutNetAdmin(const WithoutNetAdmin &) = delete;
    WithoutNetAdmin &operator=(const WithoutNetAdmin &) = delete;

  private:
    __user_cap_header_struct head_{};
    __user_cap_data_struct data_[2]{};
};

// The simulator's sample n of buffer b (card pattern 0), as the card sends
// it after the read's swap (host order).
std::uint16_t pattern(int b, std::uint64_t n) {
    const std::uint64_t m = n / 2;
    if (n % 2 == 0) return static_cast<std::uint16_t>(m & 0xFFFF);
    return static_cast<std::uint16_t>(b << 8 | ((m >> 16) & 0xFF));
}

bool matches(const std::uint16_t *at, int b, std::uint64_t samples) {
    for (std::uint64_t n = 0; n < samples; ++n)
        if (at[n] != pattern(b, n)) {
            std::fprintf(stderr, "buffer %d: sample %llu is %u, not %u\n", b,
                         static_cast<unsigned long long>(n), at[n], pattern(b, n));
            return false;
        }
    return true;
}

int rcvbuf(int fd) {
    int size = 0;
    socklen_t len = sizeof size;
    check(::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0, "receive buffer size");
    return size;
}

struct System {
    Simulator sim;
    int path = -1;
    std::uint64_t bytes = 0; // per buffer
};

void open_system(System &s, std::uint64_t bytes, int gap) {
    s.bytes = bytes;
    s.sim.command(cat("card c0 gen1 addr=", kCardCtl, " port1=30123 port2=30124"));
    s.sim.command("board c0 " + std::to_string(kKelvane3) + " 4");
    char hosts[16] = {};
    std::strncpy(hosts, kCardCtl, sizeof hosts - 1);
    s.path = klv3_config_tcp(hosts, 30123, 1, -1, 0, KelvaneReal);
    check(s.path >= 0, std::string("configure: ") + klv3_get_error_message());
    check(klv3_features_unpack(s.path, -1) == 0, klv3_get_error_message());
    check(Klv3Sys[s.path].features.num_scope_dma == 2, "two scope buffers");
    check(klv3_config_udp(s.path, 0, "2.0.0.0.0.1", kCardTenG, kCardPort, kHostIP, kHostPort, 0) ==
              0,
          klv3_get_error_message());
    check(klv3_set_udp_packet_size(s.path, 0, kPacket) == 0, klv3_get_error_message());
    // The histogram socket of channel 0, which the buffer sizes also reach.
    check(klv3_udp_init(&Klv3Sys[s.path].histogram[0].udpsock, kHostIP, kHostPort + 1, kCardTenG,
                        kCardPort + 1) == 0,
          "histogram socket");
    check(klv3_udp_set_inter_packet_gap(s.path, 0, gap) == 0, klv3_get_error_message());
    s.sim.command("stream6 c0 pattern 0");
    s.sim.command("stream6 c0 block " + std::to_string(kBlock));
    for (int b : {2, 3})
        s.sim.command(cat("stream6 c0 buffer ", std::to_string(b), " ", std::to_string(bytes)));
    Klv3Sys[s.path].total_lwords_per_card = static_cast<int>(2 * bytes / 4);
    check(klv3_create_data_module(s.path, "klv3_scope_bench", 0) == 0,
          cat("scope module: ", klv3_get_error_message()));
}

enum class Sockets { SystemDefault, Small, Config, SetUdpBuffers };
const char *name(Sockets k) {
    switch (k) {
    case Sockets::SystemDefault:
        return "system default";
    case Sockets::Small:
        return "set 212992";
    case Sockets::Config:
        return "config";
    default:
        return "set-udp-buffers";
    }
}

// Sizes the scope socket; its size in force.
int size_socket(System &s, Sockets k) {
    UDPconnection &u = Klv3Sys[s.path].udpsock;
    switch (k) {
    case Sockets::SystemDefault:
        // The size asked is doubled by the kernel for its book-keeping.
        check(klv3_udp_set_1_buf_size(&u, sysctl_int("/proc/sys/net/core/rmem_default") / 2) == 0,
              cat("default size: ", klv3_get_error_message()));
        break;
    case Sockets::Small:
        check(klv3_set_udp_buffer_size(s.path, -1, -1, 212992) == 0,
              cat("set-udp-buffers 212992: ", klv3_get_error_message()));
        break;
    case Sockets::Config: {
        WithoutNetAdmin held;
        check(klv3_size_udp_buffers(s.path) == 0, cat("config sizes: ", klv3_get_error_message()));
        break;
    }
    case Sockets::SetUdpBuffers:
        check(klv3_set_udp_buffer_size(s.path, -1, -1, -1) == 0,
              cat("set-udp-buffers: ", klv3_get_error_message()));
        break;
    }
    return rcvbuf(u.socket);
}

enum class Loss { None, OnePercent, LastDatagram };
const char *name(Loss l) {
    switch (l) {
    case Loss::None:
        return "no loss";
    case Loss::OnePercent:
        return "1% of every transmission";
    default:
        return "last datagram of a transfer";
    }
}

// Sets the simulator's faults for the next read or plain loop.
void set_loss(System &s, Loss l) {
    s.sim.command("stream6 c0 faults-clear");
    if (l == Loss::OnePercent) s.sim.command("stream6 c0 fault lose 10000");
    // The read's first transfer, or the plain loop's first buffer.
    if (l == Loss::LastDatagram) s.sim.command("stream6 c0 fault droplast");
}

// The library's read of both buffers: seconds, or a negative value when
// the read failed or a sample is wrong.
double timed_read(System &s) {
    KLV3ScopeModule *mod = klv3_scope_get_module(s.path);
    for (int b = 0; b < 2; ++b) std::memset(klv3_scope_mod_get_ptr(mod, 0, 3 * b), 0, s.bytes);
    const auto t0 = Clock::now();
    const int rc = klv3_read_scope_data(s.path, 0);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (rc <= 0) {
        std::fprintf(stderr, "read: %d %s\n", rc, klv3_get_error_message());
        return -1;
    }
    for (int b = 0; b < 2; ++b)
        if (!matches(klv3_scope_mod_get_ptr(mod, 0, 3 * b), b + 2, s.bytes / 2)) return -1;
    return secs;
}

// The plain loop on the same transmissions: both buffers sent in turn to a
// socket of `size` bytes (as read back), each datagram placed by its frame
// and packet; for each buffer the time from its start to the last datagram
// that came, summed.  `datagrams` counts those that came.
double timed_plain(System &s, int size, std::uint64_t &datagrams) {
    const int fd = plain_socket(kHostIP, kPlainPort, size / 2);
    check(klv3_set_udp_port(s.path, 0, kPlainPort) == 0, klv3_get_error_message());
    std::vector<std::uint8_t> dest(s.bytes), buf(9000);
    const std::uint64_t per_frame = (kBlock + kPacket - 1) / kPacket;
    const std::uint64_t want = (s.bytes + kBlock - 1) / kBlock * per_frame;
    FemHandle *h = Klv3Sys[s.path].femHandle;
    datagrams = 0;
    double secs = 0;
    for (std::uint32_t b : {2u, 3u}) {
        // Its time: from the start to the last datagram that came.
        const auto t0 = Clock::now();
        Clock::time_point last = t0;
        const std::uint32_t build[4] = {b, 0, 0, 0}, start[3] = {0, 0, 0};
        check(kelvane3FemResetFrameCounter(h) == 0, "frame counter");
        check(kelvane3FemPersonalityWrite(h, 3, 0x40, 4, build, 0, nullptr) == 0, "build");
        check(kelvane3FemPersonalityWrite(h, 4, 0x40, 3, start, 0, nullptr) == 0, "start");
        std::uint64_t got = 0;
        while (got < want) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) break;
            const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
            if (n < 8) continue;
            last = Clock::now();
            ++got;
            std::uint32_t frame, word;
            std::memcpy(&frame, buf.data() + n - 8, 4);
            std::memcpy(&word, buf.data() + n - 4, 4);
            const std::uint64_t at = std::uint64_t{frame} * kBlock + (word & 0x0FFFFFFF) * kPacket;
            const std::size_t len = static_cast<std::size_t>(n) - 8;
            if (at + len <= s.bytes) std::memcpy(dest.data() + at, buf.data(), len);
        }
        datagrams += got;
        secs += std::chrono::duration<double>(last - t0).count();
    }
    ::close(fd);
    check(klv3_set_udp_port(s.path, 0, kHostPort) == 0, klv3_get_error_message());
    return secs;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Both buffers of the card as the module holds them.
std::vector<std::uint16_t> module_data(System &s) {
    KLV3ScopeModule *mod = klv3_scope_get_module(s.path);
    std::vector<std::uint16_t> out(s.bytes); // two buffers of bytes / 2 samples
    for (int b = 0; b < 2; ++b)
        std::memcpy(out.data() + b * s.bytes / 2, klv3_scope_mod_get_ptr(mod, 0, 3 * b), s.bytes);
    return out;
}

// Reads in a row on the small socket with the loss `l`: how many failed
// and how many differ from `lossless`, with the median and longest time.
struct Endurance {
    int reads = 0, failed = 0, differ = 0;
    double median = 0, longest = 0;
};
Endurance endure(System &s, Loss l, int reads, const std::vector<std::uint16_t> &lossless) {
    Endurance out;
    std::vector<double> times;
    KLV3ScopeModule *mod = klv3_scope_get_module(s.path);
    set_loss(s, l);
    for (int r = 0; r < reads; ++r) {
        for (int b = 0; b < 2; ++b) std::memset(klv3_scope_mod_get_ptr(mod, 0, 3 * b), 0, s.bytes);
        const auto t0 = Clock::now();
        const int rc = klv3_read_scope_data(s.path, 0);
        times.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
        ++out.reads;
        if (rc <= 0) {
            ++out.failed;
            std::fprintf(stderr, "read %d: %d %s\n", r, rc, klv3_get_error_message());
        } else if (module_data(s) != lossless) {
            ++out.differ;
        }
    }
    s.sim.command("stream6 c0 faults-clear");
    out.median = median(times);
    out.longest = times.empty() ? 0 : *std::max_element(times.begin(), times.end());
    return out;
}

// The endurance of reads on the small socket and its lossless time beside
// the large socket's.
void endurance(System &s, std::uint64_t mib, int reads, int runs) {
    size_socket(s, Sockets::Small);
    set_loss(s, Loss::None);
    check(timed_read(s) >= 0, "the lossless read on the small socket");
    const std::vector<std::uint16_t> lossless = module_data(s);
    const struct {
        Loss loss;
        int reads;
    } kinds[] = {{Loss::OnePercent, reads},
                 {Loss::LastDatagram, std::max(1, reads / 4)},
                 {Loss::None, std::max(1, reads / 4)}};
    for (const auto &k : kinds) {
        const Endurance e = endure(s, k.loss, k.reads, lossless);
        std::printf("2 x %3llu MiB  425,984 B socket  %-28s %4d reads in a row: %d failed, %d "
                    "differ from the lossless read; median %.1f ms, longest %.1f ms\n",
                    static_cast<unsigned long long>(mib), name(k.loss), e.reads, e.failed, e.differ,
                    e.median * 1e3, e.longest * 1e3);
        std::fflush(stdout);
    }
    std::vector<double> small, large;
    for (int r = 0; r < 2 * runs; ++r) {
        size_socket(s, Sockets::Small);
        small.push_back(timed_read(s));
        size_socket(s, Sockets::SetUdpBuffers);
        large.push_back(timed_read(s));
    }
    const bool right = std::none_of(small.begin(), small.end(), [](double t) { return t < 0; }) &&
                       std::none_of(large.begin(), large.end(), [](double t) { return t < 0; });
    std::printf("2 x %3llu MiB  without loss, in turn: 425,984 B socket %.1f ms, set-udp-buffers "
                "socket %d B %.1f ms (medians of %d, %s): %.2fx (target at most 1.50x)\n",
                static_cast<unsigned long long>(mib), median(small) * 1e3,
                rcvbuf(Klv3Sys[s.path].udpsock.socket), median(large) * 1e3, 2 * runs,
                right ? "right" : "WRONG", median(small) / median(large));
    std::fflush(stdout);
}

struct Step {
    double read = 0, plain = 0;
    bool right = true;
    std::uint64_t datagrams = 0;
};

Step step(System &s, Loss l, int size, int runs) {
    std::vector<double> reads, plains;
    Step out;
    for (int r = 0; r < runs; ++r) {
        set_loss(s, l);
        const double t = timed_read(s);
        if (t < 0) out.right = false;
        reads.push_back(t);
        set_loss(s, l);
        std::uint64_t d = 0;
        plains.push_back(timed_plain(s, size, d));
        out.datagrams = d;
    }
    s.sim.command("stream6 c0 faults-clear");
    out.read = median(reads);
    out.plain = median(plains);
    return out;
}

int run(const std::vector<std::uint64_t> &mibs, int gap, int runs, int endurance_reads) {
    const std::uint64_t largest = *std::max_element(mibs.begin(), mibs.end()) << 20;
    enter_private_namespaces(2 * largest + (64u << 20));
    add_loopback_addresses({kHostIP, kCardCtl, kCardTenG});
    std::printf("system: net.core.rmem_default %d, net.core.rmem_max %d; inter-packet gap %d; "
                "medians of %d runs\n",
                sysctl_int("/proc/sys/net/core/rmem_default"),
                sysctl_int("/proc/sys/net/core/rmem_max"), gap, runs);
    for (std::uint64_t mib : mibs) {
        System s;
        open_system(s, mib << 20, gap);
        size_socket(s, Sockets::SetUdpBuffers);
        timed_read(s); // the simulator's first transfer also fills its buffers
        double lossless[4] = {};
        for (Sockets k :
             {Sockets::SystemDefault, Sockets::Small, Sockets::Config, Sockets::SetUdpBuffers}) {
            const int size = size_socket(s, k);
            for (Loss l : {Loss::None, Loss::LastDatagram, Loss::OnePercent}) {
                const Step r = step(s, l, size, runs);
                std::printf("2 x %3llu MiB  %-15s socket %10d B  %-28s read %8.1f ms %s  |  "
                            "plain loop %8.1f ms (%llu datagrams)",
                            static_cast<unsigned long long>(mib), name(k), size, name(l),
                            r.read * 1e3, r.right ? "right" : "WRONG", r.plain * 1e3,
                            static_cast<unsigned long long>(r.datagrams));
                if (l == Loss::None)
                    lossless[static_cast<int>(k)] = r.read;
                else
                    std::printf("  |  %.2fx the read without loss",
                                r.read / lossless[static_cast<int>(k)]);
                std::printf("\n");
                std::fflush(stdout);
            }
        }
        std::printf("2 x %3llu MiB  without loss: config / set-udp-buffers %.2fx, system default / "
                    "set-udp-buffers %.2fx, set 212992 / set-udp-buffers %.2fx\n",
                    static_cast<unsigned long long>(mib),
                    lossless[static_cast<int>(Sockets::Config)] /
                        lossless[static_cast<int>(Sockets::SetUdpBuffers)],
                    lossless[static_cast<int>(Sockets::SystemDefault)] /
                        lossless[static_cast<int>(Sockets::SetUdpBuffers)],
                    lossless[static_cast<int>(Sockets::Small)] /
                        lossless[static_cast<int>(Sockets::SetUdpBuffers)]);
        if (endurance_reads > 0) endurance(s, mib, endurance_reads, runs);
        klv3_close(s.path, Klv3UnlinkAll);
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::vector<std::uint64_t> mibs;
    for (int i = 1; i < argc; ++i)
        if (std::atoi(argv[i]) > 0) mibs.push_back(static_cast<std::uint64_t>(std::atoi(argv[i])));
    if (mibs.empty()) mibs = {8, 32};
    const char *g = std::getenv("KLV3_BENCH_GAP");
    const char *r = std::getenv("KLV3_BENCH_RUNS");
    const char *e = std::getenv("KLV3_BENCH_ENDURANCE");
    try {
        return run(mibs, g ? std::atoi(g) : 650, r && std::atoi(r) > 0 ? std::atoi(r) : 5,
                   e ? std::max(0, std::atoi(e)) : 200);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "klv3_scope_socket_bench: %s\n", e.what());
        return 1;
    }
}
