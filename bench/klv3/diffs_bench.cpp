// Throughput of the scope-difference receive threads of one card.  The
// board simulator, its sending thread pinned to a CPU of its own, sends
// pre-built full difference datagrams (1097 data words, 6582 samples each)
// to 4 channels of an output-format-8 card at rising paced rates; each rate
// runs twice: into the channels' receive threads (each pinned to a CPU of
// its own), and into plain receive loops over the same datagrams on the
// same CPUs, with the same receive buffers.  A rate counts as taken
// without loss when the kernel's UDP receive-buffer error count is
// unchanged and every sample sent was stored (the plain loops: every
// datagram received).  The summary gives the highest such rate in
// samples/s per thread for both and their ratio.
//
// It needs root: it enters private network and mount namespaces (loopback
// aliases for the 10G addresses, a tmpfs /dev/shm for the scope module of
// 2^26 samples per stream) and starts the simulator there.

#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/readout/kelvane3_histogram.h"
#include "klv3/readout/kelvane3_net_opt.h"
#include "klv3/readout/kelvane3_scope_read.h"
#include "klv3/readout/kelvane3_udp.h"
#include "klv3/scope/kelvane3_scope_mode.h"
#include "klv3/scope/kelvane3_scope_raw.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"

#include "bench_sim.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace klv3_bench;

constexpr const char *kHostIP = "127.0.0.10";
constexpr const char *kCardIP = "127.0.0.20";
constexpr int kCardPort = 0x2000;
constexpr int kHostPort = 30300;
constexpr int kPlainPort = 30400;
constexpr int kChans = 4;
constexpr int kWords = 1097;         // data words per datagram
constexpr int kSamples = 6 * kWords; // samples per datagram
constexpr int kPerPass = 16;         // datagrams per channel and pass
constexpr int kSenderCpu = 0;
const bool verbose = std::getenv("KLV3_BENCH_VERBOSE") != nullptr;

long rcvbuf_errors() {
    std::ifstream in("/proc/net/snmp");
    std::string line, header;
    while (std::getline(in, line)) {
        if (line.rfind("Udp:", 0) != 0) continue;
        if (header.empty()) {
            header = line;
            continue;
        }
        std::istringstream h(header), v(line);
        std::string name, value;
        while (h >> name && v >> value)
            if (name == "RcvbufErrors") return std::atol(value.c_str());
    }
    return -1;
}

void lib(int rc, const char *what) {
    if (rc < 0) fail(std::string(what) + ": " + klv3_get_error_message());
}

int receiver_cpu(int k) {
    const int n = std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
    return 1 + k % (n - 1);
}

struct Sent {
    std::uint64_t datagrams = 0;
    double seconds = 0;
};

Sent send(Simulator &sim, double pps, std::uint64_t passes) {
    sim.command("diffs d send seed=3 chans=" + std::to_string(kChans) +
                " fill=" + std::to_string(kPerPass) + "," + std::to_string(kWords) + " repeat=" +
                std::to_string(passes) + " pps=" + std::to_string(static_cast<long>(pps)) +
                " cpu=" + std::to_string(kSenderCpu));
    for (;;) {
        const std::string s = sim.command("diffs d status");
        if (s.find(" done ") != std::string::npos) {
            Sent r;
            std::istringstream in(s);
            std::string w;
            while (in >> w) {
                if (w.rfind("datagrams=", 0) == 0) r.datagrams = std::stoull(w.substr(10));
                if (w.rfind("us=", 0) == 0) r.seconds = std::stod(w.substr(3)) * 1e-6;
            }
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

template <typename F> auto settle(F value) {
    auto last = value();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto now = value();
        if (now == last) break;
        last = now;
    }
    return last;
}

struct Step {
    bool lossless = false;
    double pps = 0;
};

double rate(const Sent &r) {
    return r.seconds > 0 ? static_cast<double>(r.datagrams) / r.seconds : 0;
}

std::uint64_t stored(int path) {
    std::uint64_t n = 0;
    for (int c = 0; c < kChans; ++c) {
        Histogram &h = Klv3Sys[path].histogram[c];
        pthread_mutex_lock(&h.tf_mutex);
        n += static_cast<std::uint64_t>(klv3::relaxed_load(h.cur_tf));
        pthread_mutex_unlock(&h.tf_mutex);
    }
    return n;
}

// One step into the receive threads, restarted first so that their
// decoders count from 0 (a stream stores at most 2^26 samples).
Step thread_step(Simulator &sim, int path, double pps, std::uint64_t passes) {
    lib(klv3_config_histogram_threads(path, 0), "threads");
    lib(klv3_hist_cpu_set_update(path, -1), "cpu sets");
    const long errors = rcvbuf_errors();
    const Sent r = send(sim, pps, passes);
    const std::uint64_t got = settle([&] { return stored(path); });
    const long lost = rcvbuf_errors() - errors;
    if (verbose)
        std::printf("  threads: asked %.0f/s, sent %.0f/s, buffer errors %ld, samples %llu of "
                    "%llu\n",
                    pps, rate(r), lost, static_cast<unsigned long long>(got),
                    static_cast<unsigned long long>(r.datagrams * kSamples));
    return {lost == 0 && got == r.datagrams * kSamples && r.datagrams == passes * kPerPass * kChans,
            rate(r)};
}

// The receive buffer the library gave the threads' sockets, which the
// plain loops get too.
int g_rcvbuf = 0;

// One plain receive loop per channel on the channel's port.
Step plain_step(Simulator &sim, double pps, std::uint64_t passes) {
    std::vector<int> fds;
    std::atomic<std::uint64_t> datagrams{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> loops;
    for (int c = 0; c < kChans; ++c) {
        const int fd = plain_socket(kHostIP, kPlainPort + c, 128000000);
        if (g_rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &g_rcvbuf, sizeof g_rcvbuf);
        timeval tv{0, 200000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        fds.push_back(fd);
        loops.emplace_back([&, fd] {
            std::uint64_t buf[1100];
            while (!stop.load(std::memory_order_relaxed))
                if (::recv(fd, buf, sizeof buf, 0) >= 16)
                    datagrams.fetch_add(1, std::memory_order_relaxed);
        });
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(receiver_cpu(c), &set);
        pthread_setaffinity_np(loops.back().native_handle(), sizeof set, &set);
    }
    const long errors = rcvbuf_errors();
    const Sent r = send(sim, pps, passes);
    const std::uint64_t got = settle([&] { return datagrams.load(); });
    stop = true;
    for (auto &t : loops) t.join();
    for (int fd : fds) ::close(fd);
    const long lost = rcvbuf_errors() - errors;
    if (verbose)
        std::printf("  plain:   asked %.0f/s, sent %.0f/s, buffer errors %ld, datagrams %llu of "
                    "%llu\n",
                    pps, rate(r), lost, static_cast<unsigned long long>(got),
                    static_cast<unsigned long long>(r.datagrams));
    return {lost == 0 && got == r.datagrams && r.datagrams == passes * kPerPass * kChans, rate(r)};
}

template <typename StepFn> double highest(double seconds, StepFn step, bool *sender_bound) {
    double best = 0;
    int losses = 0;
    *sender_bound = false;
    for (double pps = 1000; losses < 2; pps *= 1.25) {
        const auto passes = std::max<std::uint64_t>(
            1, static_cast<std::uint64_t>(pps * seconds / (kPerPass * kChans)));
        // A loaded machine loses, or sends slowly, now and then: a rate
        // gets a second try.
        Step s = step(pps, passes);
        if (!s.lossless || s.pps < 0.9 * pps) s = step(pps, passes);
        if (s.lossless) {
            best = std::max(best, s.pps);
            losses = 0;
        } else {
            ++losses;
        }
        if (s.pps < 0.9 * pps) {
            *sender_bound = s.lossless;
            break;
        }
    }
    return best;
}

int run(double seconds) {
    enter_private_namespaces(std::uint64_t{1} << 30);
    add_loopback_addresses({kHostIP, kCardIP});
    Simulator sim;
    std::string card = sim.command("card d gen2 port2=+1");
    int port1 = 0;
    {
        std::istringstream in(card);
        std::string w;
        for (int i = 0; i < 6 && in >> w; ++i) {
        }
        port1 = std::atoi(w.c_str());
    }
    // A V7 card of four channels whose firmware sends scope differences.
    sim.command("board d 0x00010005 4 0 0 0x80");
    char hosts[16] = "127.0.0.1";
    const int path = klv3_config_tcp(hosts, port1, 1, -1, 0, KelvaneReal);
    if (path < 0) fail(std::string("configure: ") + klv3_get_error_message());
    lib(klv3_features_unpack(path, -1), "features");
    lib(klv3_config_udp(path, 0, "2.0.0.0.0.1", kCardIP, kCardPort, kHostIP, kHostPort, 0), "udp");
    lib(klv3_create_data_module(path, "klv3_scope0", 1), "scope module");
    lib(klv3_config_histogram_udp(path, 0, kHostIP, kHostPort, kCardIP, kCardPort, 0), "threads");
    lib(klv3_set_udp_buffer_size(path, 0, -1, -1), "buffers");
    {
        socklen_t len = sizeof g_rcvbuf;
        ::getsockopt(Klv3Sys[path].histogram[0].udpsock.socket, SOL_SOCKET, SO_RCVBUF, &g_rcvbuf,
                     &len);
        g_rcvbuf /= 2; // the kernel reports twice what was asked for
    }
    for (int c = 0; c < kChans; ++c) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(receiver_cpu(c), &set);
        lib(klv3_hist_cpu_set(path, c, &set), "cpu set");
    }
    // The streams' pages are mapped before the ladder, as after a first
    // record: the steps measure decoding, not first touches.
    for (int stream = 0; stream < kChans + 2; ++stream) {
        std::uint16_t *p = klv3_scope_mod_get_ptr(Klv3Sys[path].scope_mod, 0, stream);
        if (!p) fail(std::string("stream: ") + klv3_get_error_message());
        for (std::size_t i = 0; i < (std::size_t{1} << 26); i += 2048)
            std::atomic_ref<std::uint16_t>(p[i]).store(0, std::memory_order_relaxed);
    }
    auto point_at = [&](int base) {
        for (int c = 0; c < kChans; ++c)
            lib(klv3_config_udp_chan(path, c, Klv3ChanTypeNormal, nullptr, kHostIP, base + c),
                "look-up entry");
    };
    std::printf("scope differences, %d channels, per thread (datagrams of %d samples)\n", kChans,
                kSamples);
    std::printf("(samples/s at the highest paced rate without loss; '+': the sender's limit, not "
                "the receiver's)\n");
    std::printf("%22s %22s %8s\n", "thread samples/s", "plain loop samples/s", "ratio");
    point_at(kHostPort + 1);
    bool t_sender = false, p_sender = false;
    const double t = highest(
        seconds,
        [&](double pps, std::uint64_t passes) { return thread_step(sim, path, pps, passes); },
        &t_sender);
    point_at(kPlainPort);
    const double p = highest(
        seconds, [&](double pps, std::uint64_t passes) { return plain_step(sim, pps, passes); },
        &p_sender);
    const double per = static_cast<double>(kSamples) / kChans;
    std::printf("%21.0f%c %21.0f%c %8.2f\n", t * per, t_sender ? '+' : ' ', p * per,
                p_sender ? '+' : ' ', p > 0 ? t / p : 0.0);
    sim.command("diffs d stop");
    klv3_close(path, Klv3UnlinkAll);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 0.25;
    try {
        return run(seconds > 0 ? seconds : 0.25);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "klv3_diffs_bench: %s\n", e.what());
        return 1;
    }
}
