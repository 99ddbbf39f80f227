// Samples per second of the differential histogramming of hist-diffs in
// all-glitch mode (48 settings: sums of 1, 2 and 4 samples, separations 1
// to 16) over a capture of 2^20 samples of 16 channels without resets (ADC
// words interleaved as the scope module holds them, 16 streams), chunks of
// 1024 back to back from sample 99.  Beside it, in the same run, a plain
// loop over the same chunks that histograms the same 48 differentials with
// every sum recomputed afresh at each position.  The goal: the command's
// kernel at least 3 times faster than the plain loop.

#include "calib/kelvane3_diff_hist.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cstdint>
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

struct Hists {
    std::vector<std::uint32_t> counts =
        std::vector<std::uint32_t>(static_cast<std::size_t>(calib::kDiffSlots) * kChans * kBins, 0);
    std::uint32_t *row(int slot, int ch) {
        return counts.data() + (static_cast<std::size_t>(slot) * kChans + ch) * kBins;
    }
};

void BM_HistDiffsAllGlitch(benchmark::State &state) {
    calib::DiffSlotTable t;
    calib::apply_all_glitch(t);
    Hists h;
    std::vector<int> x(kChunk), d1(kChunk);
    std::array<std::uint32_t *, calib::kDiffSlots> rows{};
    for (auto _ : state) {
        for (int start = kFirst; start + kChunk < kNumT; start += kChunk)
            for (int ch = 0; ch < kChans; ++ch) {
                gather(ch, start, x);
                float lhs = 0;
                if (!calib::chunk_is_flat(x, kBase, 40.0, lhs)) continue;
                for (int k = 0; k < calib::kDiffSlots; ++k)
                    rows[static_cast<std::size_t>(k)] = h.row(k, ch);
                benchmark::DoNotOptimize(calib::histogram_chunk(t, x, kBase, rows, d1));
            }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kNumT) * kChans);
}

void BM_PlainLoopAllGlitch(benchmark::State &state) {
    Hists h;
    std::vector<int> x(kChunk);
    for (auto _ : state) {
        for (int start = kFirst; start + kChunk < kNumT; start += kChunk)
            for (int ch = 0; ch < kChans; ++ch) {
                gather(ch, start, x);
                float lhs = 0;
                if (!calib::chunk_is_flat(x, kBase, 40.0, lhs)) continue;
                for (int k = 0; k < calib::kDiffSlots; ++k) {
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
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kNumT) * kChans);
}

} // namespace

BENCHMARK(BM_HistDiffsAllGlitch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLoopAllGlitch)->Unit(benchmark::kMillisecond);
