// Throughput of the 32-bit event receive thread of one card.  The board
// simulator, its sending thread pinned to a CPU of its own, sends pre-built
// full datagrams (1998 events each) over 1, 4 and 16 channels at rising
// paced rates; each rate runs twice: into the receive thread, and into a
// plain receive loop over the same datagrams (both pinned to one other
// CPU).  A rate counts as taken without loss when nothing was dropped: the
// thread's dropped count stays 0 (the plain loop receives every datagram),
// the kernel's UDP receive-buffer error count is unchanged, and the
// histograms hold every event sent.  The summary gives the highest such
// rate in events/s for both and their ratio.
//
// The second part does the same for a farm-mode card: 1, 4 and 16 channel
// threads of 64-bit events, each channel fed full datagrams of 1000 events
// (the software scaler entries counted as well), beside one plain receive
// loop per channel on the same CPUs, with list mode off and on (files in a
// tmpfs); the rate is given per thread.
//
// It needs root: it enters private network and mount namespaces (loopback
// aliases for the 10G addresses, a tmpfs /dev/shm for the fixed module
// names) and starts the simulator there.

#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/readout/kelvane3_hist_hgt64.h"
#include "klv3/readout/kelvane3_histogram.h"
#include "klv3/readout/kelvane3_net_opt.h"
#include "klv3/readout/kelvane3_udp.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/system/kelvane3_mod.h"

#include "datamod/access.h"

#include "bench_sim.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace klv3_bench;

constexpr const char *kHostIP = "127.0.0.10";
constexpr const char *kCardIP = "127.0.0.20";
constexpr int kCardPort = 0x2000;
constexpr int kHostPort = 30300;  // scope socket; the thread's socket on the next port
constexpr int kPlainPort = 30400; // the plain loop's socket
constexpr int kEventsPerDatagram = 1998;
constexpr int kDatagramsPerPass = 64;
constexpr int kSenderCpu = 0, kReceiverCpu = 1;
constexpr const char *kListDir = "/tmp/klv3_bench_list_mode"; // a tmpfs of its own
constexpr int kFarmEvents = 1000;                             // per datagram
constexpr int kFarmPerPass = 64;                              // datagrams per pass
// Every step's outcome is printed when KLV3_BENCH_VERBOSE is set.
const bool verbose = std::getenv("KLV3_BENCH_VERBOSE") != nullptr;

// Private network and mount namespaces: lo up with the two 10G addresses
// on it, a private tmpfs on /dev/shm and one for the list-mode files.
void enter_namespaces() {
    enter_private_namespaces(64u << 20);
    ::mkdir(kListDir, 0700);
    check(::mount("tmpfs", kListDir, "tmpfs", 0, "size=4g") == 0, "tmpfs for list-mode files");
    add_loopback_addresses({kHostIP, kCardIP});
}

// The kernel's count of datagrams dropped for want of receive buffer.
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

struct JobResult {
    std::uint64_t datagrams = 0, events = 0;
    double seconds = 0;
};

// Sends `passes` passes of the pre-built datagrams at `pps` and waits until
// the sender is done.
// Asks `status` of a sender until it is done; what it sent.
JobResult wait_sent(Simulator &sim, const std::string &status) {
    for (;;) {
        std::string s = sim.command(status);
        if (s.find(" done ") != std::string::npos) {
            JobResult r;
            std::istringstream in(s);
            std::string w;
            while (in >> w) {
                if (w.rfind("datagrams=", 0) == 0) r.datagrams = std::stoull(w.substr(10));
                if (w.rfind("us=", 0) == 0) r.seconds = std::stod(w.substr(3)) * 1e-6;
                if (w.rfind("events=", 0) == 0) {
                    std::istringstream list(w.substr(7));
                    std::string e;
                    while (std::getline(list, e, ',')) r.events += std::stoull(e);
                }
            }
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

JobResult send(Simulator &sim, int chans, double pps, std::uint64_t passes) {
    sim.command(
        "udp c send events=" + std::to_string(kEventsPerDatagram * kDatagramsPerPass) +
        " seed=11 chans=" + std::to_string(chans) + " bins=4096 repeat=" + std::to_string(passes) +
        " pps=" + std::to_string(static_cast<long>(pps)) + " cpu=" + std::to_string(kSenderCpu));
    return wait_sent(sim, "udp c status");
}

void pin(pthread_t t, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(t, sizeof set, &set);
}

std::uint64_t histogram_total(int path, int chans) {
    std::uint64_t n = 0;
    for (int c = 0; c < chans; ++c) {
        const Histogram &h = Klv3Sys[path].histogram[c];
        for (std::uint32_t i = 0; i < h.bufsiz; ++i)
            n += std::atomic_ref<std::uint32_t>(h.buffer[i]).load(std::memory_order_relaxed);
    }
    return n;
}

void clear_histograms(int path) {
    for (int c = 0; c < 16; ++c) {
        Histogram &h = Klv3Sys[path].histogram[c];
        for (std::uint32_t i = 0; i < h.bufsiz; ++i)
            std::atomic_ref<std::uint32_t>(h.buffer[i]).store(0, std::memory_order_relaxed);
    }
}

// Waits until `value()` stops changing for 50 ms (the receiver has drained
// its socket), at most 2 s.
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

// The outcome of one step: lost nothing or not, and the rate the sender
// reached (datagrams/s).
struct Step {
    bool lossless = false;
    double pps = 0;
};

double rate(const JobResult &r) {
    return r.seconds > 0 ? static_cast<double>(r.datagrams) / r.seconds : 0;
}

// The outcome of a step into the library's receiver: lossless when every
// datagram expected was sent and every event landed, with none dropped and
// no receive buffer overflowing.  `what` names the step in the verbose line.
Step receiver_step(const std::string &what, double pps, const JobResult &r, std::uint64_t got,
                   int dropped, long buffer_errors, std::uint64_t expected_datagrams) {
    if (verbose)
        std::printf("  %s: asked %.0f/s, sent %.0f/s, dropped %d, buffer errors %ld, "
                    "events %llu of %llu\n",
                    what.c_str(), pps, rate(r), dropped, buffer_errors,
                    static_cast<unsigned long long>(got),
                    static_cast<unsigned long long>(r.events));
    return {dropped == 0 && buffer_errors == 0 && got == r.events &&
                r.datagrams == expected_datagrams,
            rate(r)};
}

// One step into the receive thread.
Step thread_step(Simulator &sim, int path, int chans, double pps, std::uint64_t passes) {
    clear_histograms(path);
    std::atomic_ref<char>(Klv3Sys[path].histogram[0].reset_frame).store(1);
    const long errors = rcvbuf_errors();
    JobResult r = send(sim, chans, pps, passes);
    const std::uint64_t got = settle([&] { return histogram_total(path, chans); });
    const int dropped = klv3_histogram_get_dropped(path, 0);
    const long buffer_errors = rcvbuf_errors() - errors;
    return receiver_step("thread " + std::to_string(chans) + " chans", pps, r, got, dropped,
                         buffer_errors, passes * kDatagramsPerPass);
}

// One step into a plain receive loop over the same datagrams.
Step plain_step(Simulator &sim, int chans, double pps, std::uint64_t passes) {
    int fd = plain_socket(kHostIP, kPlainPort, 128000000);
    timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::atomic<std::uint64_t> datagrams{0}, events{0};
    std::atomic<bool> stop{false};
    std::thread loop([&] {
        std::uint32_t buf[2250];
        while (!stop.load(std::memory_order_relaxed)) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n < 8) continue;
            datagrams.fetch_add(1, std::memory_order_relaxed);
            events.fetch_add(static_cast<std::uint64_t>(n - 8) / 4, std::memory_order_relaxed);
        }
    });
    pin(loop.native_handle(), kReceiverCpu);
    const long errors = rcvbuf_errors();
    JobResult r = send(sim, chans, pps, passes);
    const std::uint64_t got = settle([&] { return datagrams.load(); });
    stop = true;
    loop.join();
    ::close(fd);
    if (verbose)
        std::printf("  plain  %d chans: asked %.0f/s, sent %.0f/s, buffer errors %ld, datagrams "
                    "%llu of %llu\n",
                    chans, pps, rate(r), rcvbuf_errors() - errors,
                    static_cast<unsigned long long>(got),
                    static_cast<unsigned long long>(r.datagrams));
    return {rcvbuf_errors() == errors && got == r.datagrams && events.load() == r.events &&
                r.datagrams == passes * kDatagramsPerPass,
            rate(r)};
}

// The highest rate (datagrams/s, as the sender reached it) of a rising
// ladder that `step` takes without loss (in one of two tries).  The ladder
// ends after two lost rates in a row, or when the sender no longer reaches
// the rate it is asked for (*sender_bound is then set: the receiver was not
// the limit).
template <typename StepFn> double highest(double seconds, StepFn step, bool *sender_bound) {
    double best = 0;
    int losses = 0;
    *sender_bound = false;
    for (double pps = 2000; losses < 2; pps *= 1.25) {
        const auto passes = std::max<std::uint64_t>(
            1, static_cast<std::uint64_t>(pps * seconds / kDatagramsPerPass));
        // A loaded machine loses now and then: a rate gets a second try.
        Step s = step(pps, passes);
        if (!s.lossless) s = step(pps, passes);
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

// Throws with the library's error text when `rc` is a failure.
void lib(int rc, const char *what) {
    if (rc < 0) fail(std::string(what) + ": " + klv3_get_error_message());
}

// Adds simulator card `name` (generation 2, its second port next to the
// first) as the board `board` ("ID CHANNELS ..."), configures it as a
// system of its own and reads its features; the path.
int open_card(Simulator &sim, const std::string &name, const std::string &board) {
    std::string card = sim.command("card " + name + " gen2 port2=+1");
    int port1 = 0;
    {
        std::istringstream in(card);
        std::string w;
        for (int i = 0; i < 6 && in >> w; ++i) { // "* card c gen1 ADDR PORT1"
        }
        port1 = std::atoi(w.c_str());
    }
    sim.command("board " + name + " " + board);
    char hosts[16] = "127.0.0.1";
    int path = klv3_config_tcp(hosts, port1, 1, -1, 0, KelvaneReal);
    if (path < 0) fail(std::string("configure: ") + klv3_get_error_message());
    lib(klv3_features_unpack(path, -1), "features");
    return path;
}

// ---------------------------------------------------------------------------
// Farm-mode card: one 64-bit event thread per channel.

// The CPU of receiver k (the sender keeps kSenderCpu).
int receiver_cpu(int k) {
    const int n = std::max(2, static_cast<int>(std::thread::hardware_concurrency()));
    return 1 + k % (n - 1);
}

JobResult farm_send(Simulator &sim, int chans, double pps, std::uint64_t passes) {
    sim.command("farm f send frame=0 ticks=1000 seed=5 chans=" + std::to_string(chans) +
                " fill=" + std::to_string(kFarmPerPass) + "," + std::to_string(kFarmEvents) +
                " repeat=" + std::to_string(passes) + " pps=" +
                std::to_string(static_cast<long>(pps)) + " cpu=" + std::to_string(kSenderCpu));
    return wait_sent(sim, "farm f status");
}

Step farm_thread_step(Simulator &sim, int path, int chans, double pps, std::uint64_t passes,
                      bool list_mode) {
    clear_histograms(path);
    for (int c = 0; c < chans; ++c)
        std::atomic_ref<char>(Klv3Sys[path].histogram[c].reset_frame).store(1);
    if (list_mode &&
        klv3_histogram_start_list_mode(path, -1, (std::string(kListDir) + "/run").c_str()) < 0)
        fail(std::string("list mode: ") + klv3_get_error_message());
    const long errors = rcvbuf_errors();
    JobResult r = farm_send(sim, chans, pps, passes);
    const std::uint64_t got = settle([&] { return histogram_total(path, chans); });
    int dropped = 0;
    for (int c = 0; c < chans; ++c) dropped += klv3_histogram_get_dropped(path, c);
    const long buffer_errors = rcvbuf_errors() - errors;
    if (list_mode) klv3_histogram_stop_list_mode(path, -1);
    return receiver_step("farm " + std::to_string(chans) + " chans" +
                             (list_mode ? " (list mode)" : ""),
                         pps, r, got, dropped, buffer_errors, passes * kFarmPerPass);
}

// One plain receive loop per channel on the channel's port.
Step farm_plain_step(Simulator &sim, int chans, double pps, std::uint64_t passes) {
    std::vector<int> fds;
    std::atomic<std::uint64_t> datagrams{0}, events{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> loops;
    for (int c = 0; c < chans; ++c) {
        int fd = plain_socket(kHostIP, kPlainPort + c, 128000000);
        timeval tv{0, 200000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        fds.push_back(fd);
        loops.emplace_back([&, fd] {
            std::uint64_t buf[1101];
            while (!stop.load(std::memory_order_relaxed)) {
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n < 24) continue;
                datagrams.fetch_add(1, std::memory_order_relaxed);
                events.fetch_add(static_cast<std::uint64_t>(n - 24) / 8, std::memory_order_relaxed);
            }
        });
        pin(loops.back().native_handle(), receiver_cpu(c));
    }
    const long errors = rcvbuf_errors();
    JobResult r = farm_send(sim, chans, pps, passes);
    const std::uint64_t got = settle([&] { return datagrams.load(); });
    stop = true;
    for (auto &t : loops) t.join();
    for (int fd : fds) ::close(fd);
    const long buffer_errors = rcvbuf_errors() - errors;
    if (verbose)
        std::printf("  farm plain %d chans: asked %.0f/s, sent %.0f/s, buffer errors %ld, "
                    "datagrams %llu of %llu\n",
                    chans, pps, rate(r), buffer_errors, static_cast<unsigned long long>(got),
                    static_cast<unsigned long long>(r.datagrams));
    return {buffer_errors == 0 && got == r.datagrams && events.load() == r.events &&
                r.datagrams == passes * kFarmPerPass,
            rate(r)};
}

void run_farm(Simulator &sim, double seconds) {
    // A V7 card of sixteen channels whose firmware sends 64-bit events
    // (output format 1, no end-of-frame acknowledge).
    const int path = open_card(sim, "f", "0x00010005 16 0 0 0x10");
    KLV3Path &p = Klv3Sys[path];
    if (!p.features.farm_mode) fail("the card is not in farm mode");
    lib(klv3_config_udp(path, 0, "2.0.0.0.0.1", kCardIP, kCardPort, kHostIP, kHostPort, 0), "udp");
    lib(klv3_histogram_mkmod(path, -1, nullptr, 1, 1), "modules");
    p.scaler_num_tf = p.total_scaler_num_tf = 1;
    mh_com *head = nullptr;
    p.scalers_mod = klv3_mkmod3d(("klv3_scalers" + std::to_string(p.startingCard)).c_str(),
                                 klv3::soft_scaler::kWords, p.num_chan, 1, "Scaler", "Channel",
                                 "TimeFrame", nullptr, DATA_LONG, &head);
    if (p.scalers_mod == nullptr) fail(std::string("scalers: ") + klv3_get_error_message());
    p.scalers_mod_head = head;
    if (!ko::datamod::reserve_span(p.scalers_mod, p.scalers_mod->data_offset,
                                   std::int64_t{4} * klv3::soft_scaler::kWords * p.num_chan)
             .empty())
        fail("scaler pages");
    lib(klv3_config_histogram_udp(path, 0, kHostIP, kHostPort, kCardIP, kCardPort, 0), "threads");
    lib(klv3_set_udp_buffer_size(path, 0, -1, -1), "buffers");
    for (int c = 0; c < 16; ++c) {
        Histogram &h = p.histogram[c];
        pthread_mutex_lock(&h.mutex);
        h.nbits_eng = 12;
        h.nbins_eng = 4096;
        pthread_mutex_unlock(&h.mutex);
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(receiver_cpu(c), &set);
        lib(klv3_hist_cpu_set(path, c, &set), "cpu set");
    }

    std::printf("\nfarm card, per channel thread (datagrams of %d events)\n", kFarmEvents);
    std::printf("%-9s %22s %22s %22s %8s\n", "channels", "thread events/s", "list mode events/s",
                "plain loop events/s", "ratio");
    for (int chans : {1, 4, 16}) {
        auto point_at = [&](int base) {
            for (int c = 0; c < chans; ++c)
                lib(klv3_config_udp_chan(path, c, Klv3ChanTypeNormal, nullptr, kHostIP, base + c),
                    "look-up entry");
        };
        point_at(kHostPort + 1);
        bool t_sender = false, l_sender = false, p_sender = false;
        const double t = highest(
            seconds,
            [&](double pps, std::uint64_t passes) {
                return farm_thread_step(sim, path, chans, pps, passes, false);
            },
            &t_sender);
        const double l = highest(
            seconds,
            [&](double pps, std::uint64_t passes) {
                return farm_thread_step(sim, path, chans, pps, passes, true);
            },
            &l_sender);
        point_at(kPlainPort);
        const double pl = highest(
            seconds,
            [&](double pps, std::uint64_t passes) {
                return farm_plain_step(sim, chans, pps, passes);
            },
            &p_sender);
        const double per = static_cast<double>(kFarmEvents) / chans;
        std::printf("%-9d %21.0f%c %21.0f%c %21.0f%c %8.2f\n", chans, t * per, t_sender ? '+' : ' ',
                    l * per, l_sender ? '+' : ' ', pl * per, p_sender ? '+' : ' ',
                    pl > 0 ? t / pl : 0.0);
        std::fflush(stdout);
    }
    sim.command("farm f stop");
    klv3_close(path, Klv3UnlinkAll);
}

int run(double seconds) {
    enter_namespaces();
    Simulator sim;
    // A V7 card of sixteen channels, 32-bit events.
    const int path = open_card(sim, "c", "0x00010005 16 0 0 0");
    lib(klv3_config_udp(path, 0, "2.0.0.0.0.1", kCardIP, kCardPort, kHostIP, kHostPort, 0), "udp");
    lib(klv3_histogram_mkmod(path, -1, nullptr, 1, 1), "modules");
    lib(klv3_config_histogram_udp(path, 0, kHostIP, kHostPort, kCardIP, kCardPort, 0), "threads");
    lib(klv3_set_udp_buffer_size(path, 0, -1, -1), "buffers");
    lib(klv3_set_udp_packet_size(path, 0, 8000), "packet size");
    pin(Klv3Sys[path].thread[0], kReceiverCpu);

    std::printf("%-9s %22s %22s %8s\n", "channels", "thread events/s", "plain loop events/s",
                "ratio");
    std::printf("(events/s at the highest paced rate without loss; '+': the sender's limit, not "
                "the receiver's)\n");
    for (int chans : {1, 4, 16}) {
        lib(klv3_set_udp_port(path, 0, kHostPort + 1), "port");
        bool t_sender = false, p_sender = false;
        const double t = highest(
            seconds,
            [&](double pps, std::uint64_t passes) {
                return thread_step(sim, path, chans, pps, passes);
            },
            &t_sender);
        lib(klv3_set_udp_port(path, 0, kPlainPort), "port");
        const double p = highest(
            seconds,
            [&](double pps, std::uint64_t passes) { return plain_step(sim, chans, pps, passes); },
            &p_sender);
        std::printf("%-9d %21.0f%c %21.0f%c %8.2f\n", chans, t * kEventsPerDatagram,
                    t_sender ? '+' : ' ', p * kEventsPerDatagram, p_sender ? '+' : ' ',
                    p > 0 ? t / p : 0.0);
        std::fflush(stdout);
    }
    klv3_close(path, Klv3UnlinkAll);
    run_farm(sim, seconds);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 0.25;
    try {
        return run(seconds > 0 ? seconds : 0.25);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "klv3_hist_udp_bench: %s\n", e.what());
        return 1;
    }
}
