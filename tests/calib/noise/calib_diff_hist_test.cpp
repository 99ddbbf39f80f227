// The differential histogramming of one chunk against sums taken afresh at
// every position, in the three slot modes, with errant counting and the
// bins clamped at both ends.

#include "calib/noise/diff_hist.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace {

using ko::calib::DiffSlotTable;

// Noise of +-amp codes about 30000, with spikes of +-spike every 997
// samples.
std::vector<int> chunk_of(int size, int amp, int spike) {
    std::vector<int> x(static_cast<std::size_t>(size));
    std::uint32_t r = 7;
    for (int i = 0; i < size; ++i) {
        r = r * 1664525u + 1013904223u;
        x[static_cast<std::size_t>(i)] =
            30000 + static_cast<int>((r >> 16) % static_cast<std::uint32_t>(2 * amp + 1)) - amp;
        if (i % 997 == 500) x[static_cast<std::size_t>(i)] += (i % 2 ? spike : -spike);
    }
    return x;
}

struct Result {
    std::vector<std::vector<std::uint32_t>> rows;
    int errant = 0;
};

// Every slot in use, sums taken afresh.
Result reference(const DiffSlotTable &t, const std::vector<int> &x, int n) {
    Result r;
    r.rows.assign(ko::calib::kDiffSlots,
                  std::vector<std::uint32_t>(static_cast<std::size_t>(t.num_x)));
    const int chunk = static_cast<int>(x.size());
    std::vector<int> d1(x.size(), 0);
    for (int k = 0; k < ko::calib::kDiffSlots; ++k) {
        if (!t.in_use(k)) continue;
        const int A = t.ave[static_cast<std::size_t>(k)], S = t.sep[static_cast<std::size_t>(k)];
        auto bin = [&](int d) {
            if (t.mode == 2 && A > 128) d /= A / 128;
            return static_cast<std::size_t>(std::clamp(d + t.offset, 0, t.num_x - 1));
        };
        if (t.mode == 0 && k == 3) {
            const int s = t.diff2_source();
            for (int j = n; j < chunk + 1 -
                                    (t.ave[static_cast<std::size_t>(s)] + n +
                                     t.sep[static_cast<std::size_t>(s)]) -
                                    S;
                 ++j)
                ++r.rows[3][bin(d1[static_cast<std::size_t>(j + S)] -
                                d1[static_cast<std::size_t>(j)])];
            continue;
        }
        for (int j = n; j < chunk + 1 - A - n - S; ++j) {
            long long d = 0;
            for (int m = 0; m < A; ++m)
                d += x[static_cast<std::size_t>(j + m + S)] - x[static_cast<std::size_t>(j + m)];
            const int lim = t.errant[static_cast<std::size_t>(k)];
            if (lim > 0 && (d > lim || d < -lim)) ++r.errant;
            if (t.mode == 0 && k == t.diff2_source())
                d1[static_cast<std::size_t>(j)] = static_cast<int>(d);
            ++r.rows[static_cast<std::size_t>(k)][bin(static_cast<int>(d))];
        }
    }
    return r;
}

Result kernel(const DiffSlotTable &t, const std::vector<int> &x, int n) {
    Result r;
    r.rows.assign(ko::calib::kDiffSlots,
                  std::vector<std::uint32_t>(static_cast<std::size_t>(t.num_x)));
    std::array<std::uint32_t *, ko::calib::kDiffSlots> rows{};
    for (int k = 0; k < ko::calib::kDiffSlots; ++k)
        if (t.in_use(k))
            rows[static_cast<std::size_t>(k)] = r.rows[static_cast<std::size_t>(k)].data();
    std::vector<int> d1(x.size());
    // Twice, so that the second call adds to the first.
    r.errant = ko::calib::histogram_chunk(t, x, n, rows, d1);
    r.errant += ko::calib::histogram_chunk(t, x, n, rows, d1);
    for (auto &row : r.rows)
        for (auto &c : row) c /= 2;
    r.errant /= 2;
    return r;
}

TEST(DiffHist, ChunkHistogramsMatchSumsTakenAfresh) {
    // Spikes push differentials beyond the histogram's ends; quiet noise
    // keeps them in few bins near the offset, wider noise spreads them.
    struct Case {
        const char *what;
        int size;
        DiffSlotTable t;
        int amp = 40;
        int spike = 9000;
    };
    std::vector<Case> cases;
    {
        DiffSlotTable t;
        ko::calib::DiffSlotQualifiers q;
        q.glitch_long = true;
        q.glitch_sum4 = true;
        q.trig_b_ave = 8;
        q.trig_b_sep1 = 5;
        q.trig_b_sep2 = 7;
        q.trig_c_ave = 16;
        q.trig_c_sep = 9;
        ko::calib::apply_slot_qualifiers(t, q);
        t.errant[0] = 60;
        t.errant[1] = 2000;
        cases.push_back({"single settings", 1024, t});
        DiffSlotTable fast = t;
        fast.ave[2] = 2, fast.sep[2] = 3, fast.fast_diff2 = true;
        cases.push_back({"second differential from the fast filter", 1024, fast});
        cases.push_back({"single settings on quiet noise", 1024, t, 3, 0});
    }
    {
        DiffSlotTable t;
        ko::calib::apply_all_glitch(t);
        t.errant[3] = 50;
        cases.push_back({"all glitch settings", 4096, t});
        t.errant[3] = 5;
        t.errant[18] = 7;
        t.errant[40] = 9;
        cases.push_back({"all glitch settings on quiet noise", 1024, t, 3, 0});
    }
    {
        // The longest sums do not fit this chunk and count nothing.
        DiffSlotTable t;
        ko::calib::apply_all_run_ave(t);
        cases.push_back({"running averages", 5000, t});
        // Long sums of quiet noise scale down into the histogram, on both
        // sides of zero.
        cases.push_back({"running averages on quiet noise", 5000, t, 2, 0});
        // Glitch settings in the wide series histogram: the widest sums of
        // this noise spread over more than a thousand bins.
        ko::calib::apply_all_glitch(t);
        t.mode = 2;
        cases.push_back({"glitch settings in the series histogram", 3000, t, 150, 0});
    }
    {
        // Quiet noise again after the wide histogram.
        DiffSlotTable t;
        ko::calib::apply_all_glitch(t);
        cases.push_back({"all glitch settings after the series", 1024, t, 6, 0});
        // Spikes within the histogram.
        cases.push_back({"all glitch settings with small spikes", 2048, t, 6, 200});
    }
    for (const Case &c : cases) {
        const auto x = chunk_of(c.size, c.amp, c.spike);
        const int n = c.size / 8;
        const Result want = reference(c.t, x, n), got = kernel(c.t, x, n);
        EXPECT_EQ(got.errant, want.errant) << c.what;
        for (int k = 0; k < ko::calib::kDiffSlots; ++k)
            EXPECT_EQ(got.rows[static_cast<std::size_t>(k)], want.rows[static_cast<std::size_t>(k)])
                << c.what << " slot " << k;
    }
}

} // namespace
