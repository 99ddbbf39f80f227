// Samples per second of the differential histogramming of hist-diffs in
// all-glitch mode (48 settings: sums of 1, 2 and 4 samples, separations 1
// to 16) over a capture of 2^20 samples of 16 channels without resets (ADC
// words interleaved as the scope module holds them, 16 streams), chunks of
// 1024 back to back from sample 99, counted into 48 shared-memory modules
// of one row per channel as the command makes them.  Beside it, in the same
// run, a plain loop over the same chunks that histograms the same 48
// differentials with every sum recomputed afresh at each position, into
// the rows of the same modules.  The goal: the command's kernel at least 3
// times faster than the plain loop.
//
// After the usual benchmark lines the program times both in alternating
// rounds (processor time of the thread) and prints the ratio of their times
// (median, lowest and highest).
// Run by hand:
//   <build>/bench/calib/calib_diff_hist_bench [--rounds=N] [benchmark flags]

#include "calib/noise/diff_hist.h"
#include "datamod/mod_header.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kChans = 16, kNumT = 1 << 20, kChunk = 1024, kBase = kChunk / 8, kFirst = 99;
constexpr int kBins = 1024, kOffset = 512;

// Noise about 8000 of a few codes, every channel its own sequence.
const std::vector<std::uint16_t> &capture() {
    static const std::vector<std::uint16_t> words = [] {
        std::vector<std::uint16_t> w(static_cast<std::size_t>(kChans) * kNumT);
        std::uint32_t r = 1;
        for (std::size_t i = 0; i < w.size(); ++i) {
            r = r * 1664525u + 1013904223u;
            w[i] = static_cast<std::uint16_t>(8000 + static_cast<int>((r >> 20) % 13) - 6);
        }
        return w;
    }();
    return words;
}

// The chunk of channel ch from `start`, out of the interleaved streams.
void gather(int ch, int start, std::vector<int> &x) {
    const auto &w = capture();
    for (int k = 0; k < kChunk; ++k)
        x[static_cast<std::size_t>(k)] =
            w[static_cast<std::size_t>(start + k) * kChans + static_cast<std::size_t>(ch)];
}

// The 48 histogram modules of one run, removed at the end.
class Hists {
  public:
    explicit Hists(const char *tag) {
        for (int k = 0; k < ko::calib::kDiffSlots; ++k) {
            names_.push_back("ko_diff_hist_bench_" + std::string(tag) + std::to_string(k) + "_" +
                             std::to_string(::getpid()));
            MOD_IMAGE *m = vy_mkmod(names_.back().c_str(), kBins, kChans, "ADC Value", "Channel",
                                    DATA_LONG, nullptr);
            if (!m) throw std::runtime_error("cannot create module " + names_.back());
            mods_.push_back(m);
        }
        clear();
    }
    ~Hists() {
        for (const auto &name : names_) ::shm_unlink(("/" + name).c_str());
    }
    Hists(const Hists &) = delete;
    Hists &operator=(const Hists &) = delete;

    std::uint32_t *row(int slot, int ch) {
        return static_cast<std::uint32_t *>(
            vy_get_ptr(mods_[static_cast<std::size_t>(slot)], 0, ch, 0));
    }
    void clear() {
        for (int k = 0; k < ko::calib::kDiffSlots; ++k)
            std::memset(row(k, 0), 0, sizeof(std::uint32_t) * kBins * kChans);
    }
    bool same_as(Hists &o) {
        for (int k = 0; k < ko::calib::kDiffSlots; ++k)
            if (std::memcmp(row(k, 0), o.row(k, 0), sizeof(std::uint32_t) * kBins * kChans) != 0)
                return false;
        return true;
    }

  private:
    std::vector<std::string> names_;
    std::vector<MOD_IMAGE *> mods_;
};

// One pass of the command's kernel over the capture.
void kernel_pass(Hists &h) {
    static const ko::calib::DiffSlotTable t = [] {
        ko::calib::DiffSlotTable s;
        ko::calib::apply_all_glitch(s);
        return s;
    }();
    std::vector<int> x(kChunk), d1(kChunk);
    std::array<std::uint32_t *, ko::calib::kDiffSlots> rows{};
    for (int start = kFirst; start + kChunk < kNumT; start += kChunk)
        for (int ch = 0; ch < kChans; ++ch) {
            gather(ch, start, x);
            float lhs = 0;
            if (!ko::calib::chunk_is_flat(x, kBase, 40.0, lhs)) continue;
            for (int k = 0; k < ko::calib::kDiffSlots; ++k)
                rows[static_cast<std::size_t>(k)] = h.row(k, ch);
            benchmark::DoNotOptimize(ko::calib::histogram_chunk(t, x, kBase, rows, d1));
        }
    benchmark::ClobberMemory();
}

// One pass of the plain loop: every sum taken afresh at every position.
void plain_pass(Hists &h) {
    std::vector<int> x(kChunk);
    for (int start = kFirst; start + kChunk < kNumT; start += kChunk)
        for (int ch = 0; ch < kChans; ++ch) {
            gather(ch, start, x);
            float lhs = 0;
            if (!ko::calib::chunk_is_flat(x, kBase, 40.0, lhs)) continue;
            for (int k = 0; k < ko::calib::kDiffSlots; ++k) {
                const int A = k < 16 ? 1 : (k < 32 ? 2 : 4), S = k % 16 + 1;
                std::uint32_t *row = h.row(k, ch);
                for (int j = kBase; j < kChunk + 1 - A - kBase - S; ++j) {
                    int d = 0;
                    for (int m = 0; m < A; ++m)
                        d += x[static_cast<std::size_t>(j + m + S)] -
                             x[static_cast<std::size_t>(j + m)];
                    ++row[std::clamp(d + kOffset, 0, kBins - 1)];
                }
            }
        }
    benchmark::ClobberMemory();
}

void BM_HistDiffsAllGlitch(benchmark::State &state) {
    Hists h("bk");
    for (auto _ : state) kernel_pass(h);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kNumT) * kChans);
}

void BM_PlainLoopAllGlitch(benchmark::State &state) {
    Hists h("bp");
    for (auto _ : state) plain_pass(h);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kNumT) * kChans);
}

BENCHMARK(BM_HistDiffsAllGlitch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLoopAllGlitch)->Unit(benchmark::kMillisecond);

// Processor time of the calling thread in ms: on a loaded machine it leaves
// out the time spent waiting for a core.
double cpu_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

double ms_of(void (*pass)(Hists &), Hists &h) {
    const double t0 = cpu_ms();
    pass(h);
    return cpu_ms() - t0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Alternating rounds of both, after checking that they count the same.
int compare(int rounds) {
    Hists hk("ck"), hp("cp");
    kernel_pass(hk);
    plain_pass(hp);
    if (!hk.same_as(hp)) {
        std::fprintf(stderr, "calib_diff_hist_bench: the kernel and the plain loop disagree\n");
        return 1;
    }
    std::vector<double> tk, tp, ratio;
    for (int r = 0; r < rounds; ++r) {
        const bool kernel_first = r % 2 == 0;
        const double a = ms_of(kernel_first ? kernel_pass : plain_pass, kernel_first ? hk : hp);
        const double b = ms_of(kernel_first ? plain_pass : kernel_pass, kernel_first ? hp : hk);
        tk.push_back(kernel_first ? a : b);
        tp.push_back(kernel_first ? b : a);
        ratio.push_back(tp.back() / tk.back());
    }
    std::printf("\nhist-diffs all-glitch, %d channels x %d samples, %d alternating rounds "
                "(thread processor time)\n",
                kChans, kNumT, rounds);
    std::printf("  kernel     median %8.1f ms  (%.1f .. %.1f)\n", median(tk),
                *std::min_element(tk.begin(), tk.end()), *std::max_element(tk.begin(), tk.end()));
    std::printf("  plain loop median %8.1f ms  (%.1f .. %.1f)\n", median(tp),
                *std::min_element(tp.begin(), tp.end()), *std::max_element(tp.begin(), tp.end()));
    std::printf("  plain / kernel: median %.2fx faster (rounds %.2f .. %.2f), goal 3x\n",
                median(ratio), *std::min_element(ratio.begin(), ratio.end()),
                *std::max_element(ratio.begin(), ratio.end()));
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    int rounds = 7;
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strncmp(argv[i], "--rounds=", 9) == 0)
            rounds = std::max(1, std::atoi(argv[i] + 9));
        else
            args.push_back(argv[i]);
    }
    int n = static_cast<int>(args.size());
    benchmark::Initialize(&n, args.data());
    if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
    try {
        capture(); // made before any timing
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        return compare(rounds);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "calib_diff_hist_bench: %s\n", e.what());
        return 1;
    }
}
