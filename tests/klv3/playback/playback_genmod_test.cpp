// Playback waveforms from event shapes, rate trains and high-rate events,
// and the rising-level rule, on plain data.

#include "klv3/playback/kelvane3_playback_genmod.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace klv3::genmod;

// Event starts of a chunk and their factors.
std::vector<int> starts(const Chunk &c) {
    std::vector<int> out{0};
    for (int e = 1; e < c.nevents; ++e) out.push_back(out.back() + c.sep[std::size_t(e - 1)]);
    return out;
}
std::vector<double> factors(const Chunk &c) {
    return std::vector<double>(c.scale.begin(), c.scale.begin() + c.nevents);
}

TEST(GenerateModuleChunks, EventsAndFactorsOfEachPattern) {
    Shapes one; // one width
    std::vector<std::string> info;
    Settings ref;
    Chunk c = chunk_params(ref, one, 0, 0, info, 512);
    EXPECT_EQ(starts(c), (std::vector<int>{0, 25, 44, 69}));
    EXPECT_EQ(factors(c), (std::vector<double>{1.375, 1.0, 1.0, 1.1}));
    EXPECT_EQ(info, (std::vector<std::string>{"iscale=0, scale[0]=1.375, scale[1]=1\n"}));
    c = chunk_params(ref, one, 20, 0, info, 512);
    EXPECT_EQ(starts(c), (std::vector<int>{0, 25, 40, 55, 80}));
    EXPECT_EQ(factors(c), (std::vector<double>{1.375, 1.0, 1.0, 1.0, 1.1}));
    c = chunk_params(ref, one, 276 * 33 + 20, 0, info, 512); // g 33: iscale 1
    EXPECT_EQ(c.iscale, 1);
    EXPECT_EQ(factors(c), (std::vector<double>{1.375, 1.0, 0.5, 0.25, 1.1}));

    Settings three;
    three.type = Pattern::ThreeEvents;
    three.simple_min_sep = 10;
    c = chunk_params(three, one, 0, 0, info, 512);
    EXPECT_EQ(starts(c), (std::vector<int>{0, 10, 20}));
    EXPECT_EQ(factors(c), (std::vector<double>{1.375, 1.0, 1.1}));
    c = chunk_params(three, one, 401, 0, info, 512);
    EXPECT_EQ(starts(c), (std::vector<int>{0, 11, 21}));
    EXPECT_EQ(factors(c), (std::vector<double>{1.375, 0.25, 1.1}));

    Settings hs;
    hs.type = Pattern::HeightSep;
    hs.hs_num_sep = 4;
    hs.hs_num_hgt = 10;
    c = chunk_params(hs, one, 0, 0, info, 512);
    EXPECT_EQ(starts(c), (std::vector<int>{0, 0}));
    EXPECT_EQ(factors(c), (std::vector<double>{0.1, 0.1}));
    c = chunk_params(hs, one, 5, 0, info, 512);
    EXPECT_EQ(starts(c), (std::vector<int>{0, 1}));
    EXPECT_DOUBLE_EQ(c.scale[0], 0.2);
    // Fine separations share the second height between two events a row
    // apart.
    hs.hs_nfine_sep = 4;
    c = chunk_params(hs, one, 1, 0, info, 512);
    EXPECT_EQ(starts(c), (std::vector<int>{0, 0, 1}));
    EXPECT_DOUBLE_EQ(c.scale[1], 0.75 * 0.1);
    EXPECT_DOUBLE_EQ(c.scale[2], 0.25 * 0.1);
}

// Shape modules: one row below 13 rows, usable widths (count above 100)
// with 13 or more.
TEST(GenerateModuleShapes, RowsChosenByHeightAndCount) {
    std::vector<double> m(8 * 11, 0.0);
    auto set = [&](std::vector<double> &v, int nx, int row, int i, double x) {
        v[std::size_t(row * nx + i)] = x;
    };
    set(m, 11, 0, 10, 250.0);
    for (int i = 3; i < 10; ++i) set(m, 11, 0, i, 250.0);
    Shapes sh;
    std::string error;
    std::vector<std::string> info;
    ASSERT_TRUE(choose_shapes({m.data(), 11, 8}, Pattern::ReferencePlusPilup, sh, error, info));
    EXPECT_EQ(sh.modal_row, 0) << "row 5 has no height";
    EXPECT_EQ(sh.event_posn, 3);
    EXPECT_EQ(sh.pre, 3);
    EXPECT_EQ(sh.post, 8) << "the window ends at the row's last value";
    set(m, 11, 0, 10, 0.0);
    EXPECT_FALSE(choose_shapes({m.data(), 11, 8}, Pattern::ReferencePlusPilup, sh, error, info));
    EXPECT_EQ(error, "! Cannot find an event shapes with height > 0\n");

    // 19 rows: 3 widths; width 0 has only 100 events.
    std::vector<double> w(19 * 11, 0.0);
    for (int k = 0; k < 3; ++k) set(w, 11, 15 + k, 10, 100.0 + k);
    set(w, 11, 18, 0, 100.0);
    set(w, 11, 18, 1, 150.0);
    set(w, 11, 18, 2, 200.0);
    info.clear();
    ASSERT_TRUE(choose_shapes({w.data(), 11, 19}, Pattern::ReferencePlusPilup, sh, error, info));
    EXPECT_EQ(sh.num_width, 3);
    EXPECT_EQ(sh.used_row, (std::vector<int>{16, 17}));
    EXPECT_EQ(sh.modal_row, 17);
    EXPECT_EQ(sh.max_used_width, 3);
    EXPECT_EQ(info.back(), "# INFO: Using 2 widths up to 3\n");
}

// ReferencePlusPilup chunk 0 of a step shape (0 up to sample 24, 100
// after): each event adds its factor x 100 from 25 rows after its start;
// the chunk ends in a reset 120 rows before its end and the baseline.
TEST(GenerateModuleWaveform, EventsAddUpAndEachChunkEndsAtTheBaseline) {
    std::vector<double> m(8 * 201, 0.0);
    for (int i = 25; i < 201; ++i) m[std::size_t(5 * 201 + i)] = 100.0;
    const ShapeTable t{m.data(), 201, 8};
    Shapes sh;
    std::string error;
    std::vector<std::string> info;
    ASSERT_TRUE(choose_shapes(t, Pattern::ReferencePlusPilup, sh, error, info));
    EXPECT_EQ(sh.modal_row, 5);
    std::vector<double> w(1024, 0.0);
    module_waveform(w, Settings{}, sh, t, 0, info);
    EXPECT_EQ(w[24], 100.0);
    EXPECT_EQ(w[25], 237.5);
    EXPECT_EQ(w[50], 337.5);
    EXPECT_EQ(w[69], 437.5);
    EXPECT_EQ(w[94], 547.5);
    EXPECT_EQ(w[391], 547.5);
    EXPECT_EQ(w[392], 100000.0) << "reset start";
    EXPECT_EQ(w[393], 547.5);
    EXPECT_EQ(w[402], 547.5 - 9 * 44.75);
    EXPECT_EQ(w[403], 100.0);
    EXPECT_EQ(w[404], -1.0) << "reset end";
    EXPECT_EQ(w[511], 100.0);
    EXPECT_EQ(w[512], 100.0) << "the next chunk from the baseline";
    EXPECT_EQ(w[1023], 100.0);
    EXPECT_EQ(word_of(w[392], 65536.0), 0xFFFF);
    EXPECT_EQ(word_of(w[404], 65536.0), 0x0000);
    EXPECT_EQ(word_of(w[25], 65536.0), 237);
}

// Calculated events of one variation: exponential rises of time constant
// 2.5 from the reference point 25 rows after each start, 400 x the factor.
TEST(GenerateModuleWaveform, CalculatedEventsRiseExponentially) {
    Settings s;
    s.calc_events = true;
    const Shapes sh = calculated_shapes(s);
    EXPECT_EQ(sh.pre, 25);
    EXPECT_EQ(sh.post, 150);
    std::vector<double> w(512, 0.0);
    std::vector<std::string> info;
    module_waveform(w, s, sh, ShapeTable{}, 0, info);
    auto rise = [](double k, int i) { return 400.0 * k * (1.0 - std::exp(-i / 2.5)); };
    EXPECT_DOUBLE_EQ(w[25], 100.0);
    EXPECT_DOUBLE_EQ(w[26], 100.0 + rise(1.375, 1));
    EXPECT_DOUBLE_EQ(w[50], 100.0 + rise(1.375, 25));
    EXPECT_DOUBLE_EQ(w[51], 100.0 + rise(1.375, 26) + rise(1.0, 1));
}

// Rate trains: each event (sep) = t x 120 / num_t + 40 rows from its start t;
// high-rate events: 3 rising rows, then flat rows to the period.
TEST(GenerateRateWaveforms, EventLengthsAndTheFinalBaseline) {
    std::vector<double> m(6 * 300, 0.0);
    for (int i = 0; i < 300; ++i) m[std::size_t(i)] = 10.0; // row 0 flat: height 10
    const ShapeTable t{m.data(), 300, 6};
    std::vector<double> w(20000, 0.0);
    rate_waveform(w, t, 0);
    long start = 0;
    int events = 0;
    for (long r = 1; r < 20000 && w[std::size_t(r)] < 60000.0; ++r) {
        if (w[std::size_t(r)] == w[std::size_t(r - 1)]) continue;
        EXPECT_EQ(r - start, start * 120 / 20000 + 40) << "event from row " << start;
        start = r;
        ++events;
    }
    EXPECT_GT(events, 100);
    EXPECT_EQ(w[19999], 100.0);

    auto zero = [] { return 0L; };
    for (int period : {20, 3}) {
        SCOPED_TRACE(period);
        std::vector<double> h(3000, 0.0);
        int n = 0, resets = 0;
        high_rate_waveform(h, period, zero, n, resets);
        const int every = std::max(period, 3);
        EXPECT_DOUBLE_EQ(h[1], 100.0 + 100.0 / 3);
        EXPECT_DOUBLE_EQ(h[std::size_t(every)], 200.0) << "the second event";
        EXPECT_DOUBLE_EQ(h[19], period > 3 ? 200.0 : h[18] + 100.0 / 3);
        EXPECT_EQ(h[2999], 100.0);
        EXPECT_EQ(resets, period == 3 ? 2 : 1) << "at the top (600 events) and at the end";
        EXPECT_GT(n, 2800 / every);
    }
}

TEST(AnalyseFindRising, FractionalIndexOfTheLevel) {
    const double a[] = {1.0, 1.0, 2.0};
    EXPECT_DOUBLE_EQ(kelvane3_playback_analyse_find_rising(a, 1.5, 3, 1), 2.5);
    const double b[] = {1.0, 1.0, 1.2, 1.8, 2.0};
    EXPECT_DOUBLE_EQ(kelvane3_playback_analyse_find_rising(b, 1.5, 5, 1), 3.5);
    const double c[] = {2.0, 9.0, 2.0, 9.0};
    EXPECT_DOUBLE_EQ(kelvane3_playback_analyse_find_rising(c, 1.5, 2, 2), 0.0);
    const std::vector<double> d(20, 1.0);
    EXPECT_DOUBLE_EQ(kelvane3_playback_analyse_find_rising(d.data(), 1.5, 20, 1), 30.0);
    // Along a column of a module of 3 values per row.
    const double e[] = {0, 1.0, 0, 0, 1.0, 0, 0, 3.0, 0};
    EXPECT_DOUBLE_EQ(kelvane3_playback_analyse_find_rising(e + 1, 1.5, 3, 3), 2.25);
}

} // namespace
