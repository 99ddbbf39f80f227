// Dead-time corrected histogram reads beside plain ones, in the same run:
// a region of 16 channels x 4096 bins x 1000 frames read through the reads
// of the MCA handles (the plain handle's klv3_histogram_read3d and the
// corrected handle's klv3_hist_dtc_read3d): in large blocks (all channels,
// 100 frames a call), and in the read command's blocks (its 128 KiB buffer
// of lines of one frame: 8 lines of words, or 4 of doubles, a call).  The system is one simulated
// farm card of sixteen channels (the board simulator as a child process on loopback); its
// histograms hold the incrementing test pattern and its software scalers are filled by this
// program.  Module names are this run's own and are removed at the end.  Goal: the corrected read
// within 1.3x of the plain read's time.  The two reads take turns; each pair of turns gives one
// ratio, and the median ratio is printed with its spread over the pairs (wall time, and the
// thread's processor time, which a loaded machine disturbs less).  Beside them, in the same
// turns, the loops alone on the same memory and shapes: the counters copied (memcpy) and
// converted to doubles times a factor (a plain loop, compiled for the widest vectors the
// processor has), which shows what the machine gives; and the dead-time factors alone, computed
// in the corrected read's blocks from scalers read beforehand.
//
//   <build>/bench/klv3/klv3_dtc_read_bench [repeats (7)]

#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/control/kelvane3_dtc_read.h"
#include "klv3/control/kelvane3_hist_control.h"
#include "klv3/readout/kelvane3_count_copy.h"
#include "klv3/readout/kelvane3_histogram.h"
#include "klv3/readout/kelvane3_soft_scaler.h"
#include "klv3/scalers/kelvane3_dtc.h"
#include "klv3/scalers/kelvane3_scaler.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"

#include "datamod/mod_header.h"

#include "bench_sim.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kChans = 16, kBins = 4096, kFrames = 1000, kBlock = 100;

using klv3_bench::fail;
using klv3_bench::Simulator;

void lib(int rc, const char *what) {
    if (rc < 0) fail(std::string(what) + ": " + klv3_get_error_message());
}

double seconds_of(const std::chrono::steady_clock::time_point &t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double thread_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Wall and processor seconds of one timed turn.
struct Turn {
    double wall = 0, cpu = 0;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// "median (min .. max)" of the ratios b[i] / a[i].
std::string ratio_text(const std::vector<double> &a, const std::vector<double> &b) {
    std::vector<double> r;
    for (std::size_t i = 0; i < a.size(); ++i) r.push_back(b[i] / a[i]);
    char out[96];
    std::snprintf(out, sizeof out, "%.2f (%.2f .. %.2f over %zu pairs)", median(r),
                  *std::min_element(r.begin(), r.end()), *std::max_element(r.begin(), r.end()),
                  r.size());
    return out;
}

// The baseline loops.  The copy is glibc's; the conversion a loop the
// compiler vectorises, in one version per vector width.
void copy_loop(std::uint32_t *to, const std::uint32_t *from, long n) {
    std::memcpy(to, from, static_cast<std::size_t>(n) * sizeof *to);
}

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void scale_loop(double *__restrict to, const std::uint32_t *__restrict from, long n, double f) {
    for (long i = 0; i < n; ++i) to[i] = from[i] * f;
}

int run(int repeats) {
    Simulator sim;
    const std::string card = sim.command("card f gen2 port2=+1");
    // "* card f gen2 ADDR PORT1 PORT2"
    char name[8], gen[8], addr[32];
    int port1 = 0;
    if (std::sscanf(card.c_str(), "* card %7s %7s %31s %d", name, gen, addr, &port1) != 4)
        fail("card: " + card);
    // A V7 card of sixteen channels whose firmware sends 64-bit events.
    sim.command("board f 0x00010005 16 0 0 0x10");
    char hosts[16] = "127.0.0.1";
    const int path = klv3_config_tcp(hosts, port1, 1, -1, 0, KelvaneReal);
    lib(path, "configure");
    lib(klv3_features_unpack(path, -1), "features");
    KLV3Path &p = Klv3Sys[path];
    if (!p.features.farm_mode || !p.features.soft_scalers) fail("not a farm card");

    const std::string root = "klv3_dtc_bench_" + std::to_string(::getpid()) + "_";
    std::vector<std::string> names;
    for (int c = 0; c < kChans; ++c) names.push_back(root + std::to_string(c));
    names.push_back(root + "scalers");
    struct Cleanup {
        std::vector<std::string> &names;
        ~Cleanup() {
            for (const std::string &n : names) ::shm_unlink(("/" + n).c_str());
        }
    } cleanup{names};

    lib(klv3_histogram_mkmod(path, -1, root.c_str(), kFrames, 1), "histogram modules");
    lib(klv3_config_soft_scaler(path, names.back().c_str(), kFrames), "scaler module");
    for (int c = 0; c < kChans; ++c) {
        Histogram &h = p.histogram[c];
        h.nbins_eng = kBins;
        h.nbins_aux1 = h.nbins_aux2 = 1;
    }
    lib(klv3_histogram_write_test_pat(path, Klv3TP_Inc), "test pattern");
    // Scalers: 1 ms frames of 80000 ticks, 2% in resets, rates rising with
    // the channel; every channel with its own dead times.
    auto *head = reinterpret_cast<mod_header3d *>(p.scalers_mod);
    auto *entry = reinterpret_cast<std::uint32_t *>(reinterpret_cast<char *>(p.scalers_mod) +
                                                    head->data_offset);
    for (int f = 0; f < kFrames; ++f)
        for (int c = 0; c < kChans; ++c) {
            std::uint32_t *e = entry + (std::size_t{static_cast<unsigned>(f)} * kChans +
                                        static_cast<unsigned>(c)) *
                                           KLV3_SOFT_SCALER_WORDS;
            const std::uint32_t events =
                100u + 20u * static_cast<std::uint32_t>(c) + static_cast<std::uint32_t>(f % 7);
            const std::uint32_t w[KLV3_SOFT_SCALER_WORDS] = {80000,
                                                             1600,
                                                             3,
                                                             events,
                                                             events / 10,
                                                             events - events / 5,
                                                             events - events / 10,
                                                             events - events / 8,
                                                             80000,
                                                             events / 2,
                                                             events / 3};
            std::memcpy(e, w, sizeof w);
        }
    for (int c = 0; c < kChans; ++c)
        lib(klv3_setDeadtimeCorrectionParameters(path, c, 0, 1e-9 * c, 2e-7, 1e-9, 1.5e-7),
            "dead times");

    // Each way of reading is timed over the whole region, the two handles
    // taking turns within each repeat.
    const double words = double{kBins} * kChans * kFrames;
    std::printf("region %d channels x %d bins x %d frames (%.0f values), %d repeats; "
                "counters copied with %s loads\n",
                kChans, kBins, kFrames, words, repeats, klv3::count_copy_variant());
    std::vector<std::uint32_t> plain(std::size_t{kBins} * kChans * kBlock);
    std::vector<double> corrected(plain.size());
    // Reads rows [0, rows) of frames [t, t + frames) for the whole region,
    // in blocks of `block_rows` rows and `block_frames` frames.
    auto whole_region = [&](auto &&read, int block_rows, int block_frames) {
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = thread_seconds();
        for (int t = 0; t < kFrames; t += block_frames)
            for (int y = 0; y < kChans; y += block_rows) read(y, t, block_rows, block_frames);
        return Turn{seconds_of(t0), thread_seconds() - c0};
    };
    auto read_plain = [&](int y, int t, int dy, int dt) {
        lib(klv3_histogram_read3d(path, plain.data(), 0, y, t, kBins, dy, dt), "read");
    };
    auto read_dtc = [&](int y, int t, int dy, int dt) {
        lib(klv3_hist_dtc_read3d(path, corrected.data(), 0, y, t, kBins, dy, dt), "corrected read");
    };
    // The loops alone, over the same counters into the same buffers.
    std::vector<const std::uint32_t *> counters;
    for (int c = 0; c < kChans; ++c) {
        counters.push_back(klv3_histogram_get_data_ptr(path, 0, 0, c, 0));
        if (!counters.back()) fail(std::string("counters: ") + klv3_get_error_message());
    }
    auto loop_copy = [&](int y, int t, int dy, int dt) {
        for (int k = 0; k < dt; ++k)
            for (int c = y; c < y + dy; ++c)
                copy_loop(plain.data() + (std::size_t{unsigned(k)} * dy + unsigned(c - y)) * kBins,
                          counters[unsigned(c)] + std::size_t{unsigned(t + k)} * kBins, kBins);
    };
    auto loop_scale = [&](int y, int t, int dy, int dt) {
        for (int k = 0; k < dt; ++k)
            for (int c = y; c < y + dy; ++c)
                scale_loop(corrected.data() +
                               (std::size_t{unsigned(k)} * dy + unsigned(c - y)) * kBins,
                           counters[unsigned(c)] + std::size_t{unsigned(t + k)} * kBins, kBins,
                           1.0 + 1e-3 * (c + t + k));
    };
    // The factors alone: every channel's scalers of every frame, read once.
    std::vector<std::uint32_t> scalers(std::size_t{KLV3_NUM_SCALERS} * kChans * kFrames);
    lib(klv3_scaler_read(path, scalers.data(), 0, 0, 0, KLV3_NUM_SCALERS, kChans, kFrames),
        "scalers");
    std::vector<double> factors(std::size_t{kChans} * kBlock), estimates(factors.size());
    auto solve = [&](int y, int t, int dy, int dt) {
        lib(klv3_calculateDeadtimeCorrectionFactors(
                path,
                scalers.data() +
                    (std::size_t{unsigned(t)} * kChans + unsigned(y)) * KLV3_NUM_SCALERS,
                factors.data(), estimates.data(), dt, y, dy),
            "factors");
    };
    auto measure = [&](const char *how, int rows_plain, int rows_dtc, int frames) {
        std::vector<double> wall_plain, wall_dtc, cpu_plain, cpu_dtc, cpu_copy, cpu_scale,
            cpu_solve;
        for (int r = 0; r < repeats; ++r) {
            const Turn p = whole_region(read_plain, rows_plain, frames);
            const Turn d = whole_region(read_dtc, rows_dtc, frames);
            wall_plain.push_back(p.wall);
            cpu_plain.push_back(p.cpu);
            wall_dtc.push_back(d.wall);
            cpu_dtc.push_back(d.cpu);
            cpu_copy.push_back(whole_region(loop_copy, rows_plain, frames).cpu);
            cpu_scale.push_back(whole_region(loop_scale, rows_dtc, frames).cpu);
            cpu_solve.push_back(whole_region(solve, rows_dtc, frames).cpu);
        }
        const double best_plain = *std::min_element(wall_plain.begin(), wall_plain.end());
        const double best_dtc = *std::min_element(wall_dtc.begin(), wall_dtc.end());
        std::printf("%s\n", how);
        std::printf("  plain     %8.3f s  %8.1f Mvalues/s (best)\n", best_plain,
                    words / best_plain / 1e6);
        std::printf("  corrected %8.3f s  %8.1f Mvalues/s (best)\n", best_dtc,
                    words / best_dtc / 1e6);
        std::printf("  corrected / plain = %s (goal: 1.3 or less)\n",
                    ratio_text(wall_plain, wall_dtc).c_str());
        std::printf("  processor time: corrected / plain = %s\n",
                    ratio_text(cpu_plain, cpu_dtc).c_str());
        std::printf(
            "  loops alone (processor time, median): copy %.3f s, convert and scale %.3f s\n",
            median(cpu_copy), median(cpu_scale));
        std::printf("  loops alone: convert and scale / copy = %s\n",
                    ratio_text(cpu_copy, cpu_scale).c_str());
        std::printf("  the factors alone: %.4f s (median), %.1f%% of the plain read\n",
                    median(cpu_solve), 100.0 * median(cpu_solve) / median(cpu_plain));
    };

    // Large blocks: all channels, 100 frames a call.
    measure("blocks of 16 channels x 100 frames:", kChans, kChans, kBlock);

    // The read command's blocks: its buffer of 128 KiB holds whole lines of
    // the output (4-byte words for the plain handle, doubles for the
    // corrected one) of one frame.
    constexpr int kCommandBuffer = 0x20000;
    const int rows_plain = kCommandBuffer / (kBins * 4), rows_dtc = kCommandBuffer / (kBins * 8);
    char how[128];
    std::snprintf(how, sizeof how,
                  "the read command's blocks (%d and %d lines of one frame):", rows_plain,
                  rows_dtc);
    measure(how, rows_plain, rows_dtc, 1);
    klv3_close(path, Klv3UnlinkNone);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const int repeats = argc > 1 ? std::atoi(argv[1]) : 7;
    try {
        return run(repeats > 0 ? repeats : 7);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "klv3_dtc_read_bench: %s\n", e.what());
        return 1;
    }
}
