// Sub-frame playback test data without a card: the plan's lines and
// refusals, the generated words decoded back into events and resets (an
// independent reading of the staircase) against the expectation, the
// synchronisation codes and their deferral, the check of measured rows,
// the random-access read checks over a stand-in reader, and the library
// generator's record.

#include "calib/playback/gen_lib.h"
#include "calib/playback/sf_read_check.h"
#include "calib/playback/sub_frames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using ko::calib::SfGenRequest;
using Words = std::vector<std::uint16_t>;

// Collects what the code under test prints, so that a test can compare whole texts. The callback
// from say() holds a pointer to this object, which must therefore stay in place and outlive every
// use of the callback.
struct Lines {
    std::string text;
    ko::calib::SayLine say() {
        // Nothing is put between the pieces, so the line ends in the expected texts come from the
        // printing code itself.
        return [this](std::string_view l) { text.append(l); };
    }
};

// A generation of N streams over T samples with 2 channels per stream
// (channel c on stream c mod N).
struct Generated {
    ko::calib::SfGenPlan plan;
    // The expected histograms and scalers, one vector per channel. The channels are pointed at
    // them in the constructor and the accessors read them after generation, so they must not be
    // resized in between.
    std::vector<std::vector<std::uint32_t>> mca, scalers;
    Words words;
    std::string lines;

    // T counts samples per stream, each 1e-8 s long. A refused plan is reported with its lines and
    // leaves the object empty; an ASSERT cannot be used here because it returns from the function,
    // which a constructor does not allow.
    Generated(const SfGenRequest &q, int N, std::int64_t T, std::uint32_t good = 0,
              std::uint32_t w0lo = 0, std::uint32_t w0hi = 0) {
        Lines l;
        auto p = ko::calib::plan_sub_frames(q, N, T, 1e-8, l.say());
        EXPECT_TRUE(p) << l.text;
        if (!p) return;
        plan = *p;
        // One frame more than plan.F is allotted, which is why the loops over frames run up to and
        // including plan.F.
        const std::size_t frames = std::size_t(plan.F) + 1;
        std::vector<ko::calib::SfChannel> chans(2 * std::size_t(N));
        mca.assign(chans.size(), std::vector<std::uint32_t>(ko::calib::kSfEnergies *
                                                            std::size_t(plan.S) * frames));
        scalers.assign(chans.size(), std::vector<std::uint32_t>(ko::calib::kSfScalers *
                                                                std::size_t(plan.S) * frames));
        for (std::size_t c = 0; c < chans.size(); ++c) {
            // With N = 4, channels 1 and 5 both watch stream 1, so both must end up with the same
            // expectation.
            chans[c].stream = int(c) % N;
            chans[c].good = good;
            chans[c].win_lo[0] = w0lo;
            chans[c].win_hi[0] = w0hi;
            // The lower limit is above the upper one, so no height can fall inside and scaler 6
            // must stay 0.
            chans[c].win_lo[1] = 1;
            chans[c].win_hi[1] = 0; // empty window
            chans[c].mca = mca[c];
            chans[c].scalers = scalers[c];
        }
        words.assign(std::size_t(T) * std::size_t(N), 0);
        std::vector<double> level(static_cast<std::size_t>(T));
        // A fixed seed makes each run generate the same data. The shift in the callback below
        // leaves 31 bits, so the value is not negative even where long has 32 bits.
        std::mt19937 gen(7);
        ko::calib::generate_sub_frame_data(
            plan, chans, words, level, [&] { return long(gen() >> 1); }, l.say());
        lines = l.text;
    }
    // The streams are interleaved in reverse: stream s is word N - 1 - s of each group of N. With
    // N = 4, stream 0 is word 3 and stream 3 is word 0.
    Words column(int s) const {
        Words out;
        for (std::size_t i = std::size_t(plan.N - 1 - s); i < words.size();
             i += std::size_t(plan.N))
            out.push_back(words[i]);
        return out;
    }
    // Energy runs fastest, then sub-frame, then frame. With S = 10, frame 1 and sub-frame 2 start
    // at row 12.
    std::uint32_t mca_at(int ch, int k, int sf, int fe) const {
        return mca[std::size_t(ch)][(std::size_t(fe) * plan.S + sf) * ko::calib::kSfEnergies + k];
    }
    // Same layout as mca_at with kSfScalers values per row. As the tests below use them, index 0
    // holds ticks, 1 reset ticks, 2 resets, 3 all events, 4 events at or above the good threshold,
    // and 5 and 6 the two windows.
    std::uint32_t scaler(int ch, int i, int sf, int fe) const {
        return scalers[std::size_t(ch)]
                      [(std::size_t(fe) * plan.S + sf) * ko::calib::kSfScalers + i];
    }
    std::uint32_t scaler_sum(int ch, int i) const {
        std::uint32_t n = 0;
        for (int fe = 0; fe <= plan.F; ++fe)
            for (int sf = 0; sf < plan.S; ++sf) n += scaler(ch, i, sf, fe);
        return n;
    }
};

// An event read back from a stream's words: the start of its edge and its
// height.
struct Event {
    std::int64_t rise;
    int height;
};

// Leaves out the words that mark the start (0xFFFF) and end (0x0000) of a reset. The
// synchronisation codes 0xFFFE, 0xFFFD, 1 and 2 do pass, so decode would take them for levels.
bool plain(std::uint16_t w) {
    return w != 0x0000 && w != 0xFFFF;
}
// Events of a stream without synchronisation codes: every rise from a plain
// level, four samples long.
std::vector<Event> decode(const Words &w) {
    std::vector<Event> out;
    // The loop needs one sample before the edge and three after its first, so an edge cut off by
    // the end of the data is not reported.
    for (std::size_t t = 1; t + 3 < w.size(); ++t)
        if (plain(w[t - 1]) && plain(w[t]) && w[t] > w[t - 1]) {
            out.push_back({std::int64_t(t), int(w[t + 3]) - int(w[t - 1])});
            // Together with the loop's own increment this resumes at t + 4, which is compared with
            // the top of the edge just read, so one edge is not counted twice.
            t += 3;
        }
    return out;
}

TEST(SubFramePlan, DefaultsOnFourStreamsLimitStreamsTwoAndThree) {
    Lines l;
    const auto p = ko::calib::plan_sub_frames({}, 4, 10000, 1e-8, l.say());
    ASSERT_TRUE(p);
    // The upper height grows by a tenth of 3700 per stream: 3700, 4070, 4440, 4810. Only the last
    // two pass 4095, hence two limiting lines.
    EXPECT_EQ(l.text, "# Limitting hgt_max[2]=4440 to 4095\n"
                      "# Limitting hgt_max[3]=4810 to 4095\n"
                      "# Moving events to avoid frame change for sync+-638 to sync+20\n");
    for (int s = 0; s < 4; ++s) EXPECT_NEAR(p->hgt_min[std::size_t(s)], 100 + 10 * s, 1e-9);
    EXPECT_EQ(p->hgt_max[0], 3700);
    EXPECT_DOUBLE_EQ(p->hgt_max[1], 4070);
    EXPECT_EQ(p->hgt_max[3], 4095);
    // The separations grow by 9 and 39 per stream, a tenth of 100 - 10 and of 400 - 10.
    EXPECT_EQ(p->sep_min, (std::vector<int>{100, 109, 118, 127}));
    EXPECT_EQ(p->sep_max, (std::vector<int>{400, 439, 478, 517}));
    // The pattern P is 100 sub-frames of 100 samples, so 10000 samples hold it once (R = 1) and L
    // covers them all.
    EXPECT_EQ((std::vector<std::int64_t>{p->P, p->R, p->L}),
              (std::vector<std::int64_t>{10000, 1, 10000}));

    // Given heights vary only with vary-hgt; separations for all streams.
    SfGenRequest q;
    q.min_hgt = 200;
    q.max_hgt = 1000;
    q.min_sep = 50;
    q.max_sep = 60;
    Lines l2;
    const auto g = ko::calib::plan_sub_frames(q, 2, 10000, 1e-8, l2.say());
    ASSERT_TRUE(g);
    EXPECT_EQ(g->hgt_min, (std::vector<double>{200, 200}));
    EXPECT_EQ(g->hgt_max, (std::vector<double>{1000, 1000}));
    EXPECT_EQ(g->sep_min, (std::vector<int>{50, 50}));
    // Stream 1 now gets 1000 x 1.5 = 1500, while stream 0 keeps the given height.
    q.vary_hgt = 0.5;
    const auto v = ko::calib::plan_sub_frames(q, 2, 10000, 1e-8, l2.say());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->hgt_max, (std::vector<double>{1000, 1500}));
}

TEST(SubFramePlan, FrameChangeAvoidanceFromFramesLongerThan3294) {
    // With a single sub-frame the frame is d samples long, so these two lengths sit on either side
    // of the limit. It is the frame that counts and not ts_divide: the defaults above avoid the
    // change with ts_divide at 100.
    for (int d : {3294, 3295}) {
        SfGenRequest q;
        q.sub_frames = 1;
        q.ts_divide = d;
        Lines l;
        const auto p = ko::calib::plan_sub_frames(q, 1, d + 100, 1e-8, l.say());
        ASSERT_TRUE(p);
        EXPECT_EQ(p->avoid_frame_change, d > 3294);
        EXPECT_EQ(l.text, d > 3294 ? "# Moving events to avoid frame change for sync+-638 to "
                                     "sync+20\n"
                                   : "# Frame change is gap long compared to ts_frame_period=3294, "
                                     "so cannot moving events to avoid frame change\n");
    }
}

TEST(SubFramePlan, Refusals) {
    SfGenRequest too_big;
    too_big.num_tf = 3;
    SfGenRequest mod;
    mod.mod_rate = 0.5;
    SfGenRequest no_rate;
    // A rate of 0 that was given is refused, whereas leaving the rate out, as the default request
    // does, is accepted.
    no_rate.rand = 0;
    SfGenRequest zero;
    zero.ts_divide = 0;
    SfGenRequest wide;
    wide.sub_frames = 1;
    wide.ts_divide = 50;
    wide.reset_width = 100;
    const struct {
        SfGenRequest q;
        std::int64_t T;
        std::string line;
    } cases[] = {
        {too_big, 20000,
         "# ERROR: requested (ts_divide=100) * (num_sub_frames=100) * (num_tf=3) required 30000 "
         "time steps, but there are only 20000 available\n"},
        {mod, 20000, "! ERROR: Please specify average rate as well using the rand qualifier\n"},
        {no_rate, 20000, "! ERROR: rand must be a rate above 0 Hz, not 0\n"},
        {zero, 20000,
         "! ERROR: sub-frames (100), ts-divide (0) and num-tf (1) must be 1 or more\n"},
        {wide, 150, "! ERROR: reset-width 100 leaves no room in 150 samples per stream\n"},
    };
    for (const auto &c : cases) {
        Lines l;
        EXPECT_FALSE(ko::calib::plan_sub_frames(c.q, 1, c.T, 1e-8, l.say()));
        // The whole text is compared, so a refusal must print its one line and nothing else.
        EXPECT_EQ(l.text, c.line);
    }
    // The modulated rate is announced in events per sample.
    SfGenRequest m = mod;
    m.rand = 1e5;
    Lines l;
    const auto p = ko::calib::plan_sub_frames(m, 1, 20000, 1e-8, l.say());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->separations, ko::calib::SfSeparations::modulated);
    // 1e5 events per second times 1e-8 s is 0.001 per sample. The 46 characters end after the
    // first digit of the depth, so the rest of the line is left open.
    EXPECT_EQ(l.text.substr(0, 46), "# Modulates Random rate average 0.001, depth 0");
}

// The staircase read back from the words gives the expectation: every
// event's height in its sub-frame's histogram, the thresholds' scalers,
// and the resets and their ticks.
TEST(SubFrameData, WordsDecodeToTheExpectation) {
    SfGenRequest q;
    q.sub_frames = 10;
    q.ts_divide = 50;
    q.sync_on_zero = true;
    const Generated g(q, 4, 60000, 2000, 500, 1500);
    ASSERT_EQ(g.plan.L, 60000);
    // Stream 0 is left out because it carries the synchronisation codes, which decode cannot tell
    // from levels.
    for (int s = 1; s < 4; ++s) {
        SCOPED_TRACE(s);
        const Words w = g.column(s);
        const auto events = decode(w);
        ASSERT_GT(events.size(), 100u);
        EXPECT_EQ(events[0].rise, 26) << "the first event: time stamp 24";
        std::map<std::pair<int, int>, std::uint32_t> hist; // (bin, sub-frame)
        std::uint32_t good = 0, win = 0;
        for (const Event &e : events) {
            // The time stamp is two samples before the first raised word. A rise at 632 has time
            // stamp 630, position 130 in the 500-sample pattern, and so sub-frame 130 / 50 = 2.
            const std::int64_t ts = e.rise - 2;
            const int sf = int((ts % g.plan.P) / g.plan.D);
            ++hist[{e.height, sf}];
            good += e.height >= 2000;
            win += e.height >= 500 && e.height <= 1500;
            // Linear heights over the pattern.
            const double lo = g.plan.hgt_min[std::size_t(s)], hi = g.plan.hgt_max[std::size_t(s)];
            // On stream 1 heights run from 110 to 4070, so the first event at position 24 has 110
            // + 3960 x 24 / 500 = 300.08, cut to 300.
            EXPECT_EQ(e.height, int(lo + (hi - lo) * double(ts % g.plan.P) / double(g.plan.P)))
                << ts;
        }
        // Looks up the first event's bin directly, so that the comparison of the maps below cannot
        // succeed on a wrongly indexed histogram alone.
        EXPECT_GT(g.mca_at(s,
                           int(g.plan.hgt_min[std::size_t(s)] +
                               (g.plan.hgt_max[std::size_t(s)] - g.plan.hgt_min[std::size_t(s)]) *
                                   24 / double(g.plan.P)),
                           0, 0),
                  0u);
        for (int ch : {s, s + 4}) {
            // Frames are added together because the decoded map is keyed by bin and sub-frame
            // only. Empty bins must not be entered: a key with count 0 would make the two maps
            // unequal.
            std::map<std::pair<int, int>, std::uint32_t> expected;
            for (int fe = 0; fe <= g.plan.F; ++fe)
                for (int sf = 0; sf < g.plan.S; ++sf)
                    for (int k = 0; k < ko::calib::kSfEnergies; ++k)
                        if (auto n = g.mca_at(ch, k, sf, fe)) expected[{k, sf}] += n;
            EXPECT_EQ(expected, hist) << "channel " << ch;
            EXPECT_EQ(g.scaler_sum(ch, 3), events.size());
            EXPECT_EQ(g.scaler_sum(ch, 4), good);
            EXPECT_EQ(g.scaler_sum(ch, 5), win);
            EXPECT_EQ(g.scaler_sum(ch, 6), 0u);
            EXPECT_EQ(g.scaler_sum(ch, 7) + g.scaler_sum(ch, 8), 0u);
            // A reset writes 0xFFFF on its first sample only, so counting that word counts the
            // resets.
            const auto resets = std::uint32_t(std::count(w.begin(), w.end(), 0xFFFF));
            EXPECT_GT(resets, 1u);
            EXPECT_EQ(g.scaler_sum(ch, 2), resets);
            EXPECT_EQ(g.scaler_sum(ch, 1), resets * 22) << "reset width 10 + 12 ticks each";
            for (int sf = 0; sf < g.plan.S; ++sf) {
                // 60000 samples hold the 500-sample pattern 120 times, and each pass spends 50
                // ticks in a sub-frame: 6000 in all. Nothing is left over for the extra frame.
                EXPECT_EQ(g.scaler(ch, 0, sf, 0), 50u * 120) << "D x R ticks per sub-frame";
                EXPECT_EQ(g.scaler(ch, 0, sf, 1), 0u);
            }
        }
        // No level ever reaches the reset codes: the staircase resets above
        // 60000.
        for (std::size_t t = 0; t < w.size(); ++t) {
            if (plain(w[t])) {
                // A reset comes only after a level has passed 60000, and one event adds at most
                // 4095. The top is thus 64095, below the lowest high code 0xFFFD (65533).
                ASSERT_LE(w[t], 60000 + 4095) << t;
            }
        }
    }
    // Stream 0 carries the codes at t mod P = 1 and 10.
    const Words w0 = g.column(0);
    for (std::size_t t = 0; t < w0.size(); ++t) {
        if (t % 500 == 1) {
            ASSERT_TRUE(w0[t] == 0xFFFE || w0[t] == 0xFFFD) << t;
        }
        if (t % 500 == 10) {
            ASSERT_TRUE(w0[t] == 1 || w0[t] == 2) << t;
        }
    }
    // Sample 1 is ahead of the first edge at 26, so the staircase still stands at its starting
    // level of 100.
    EXPECT_EQ(g.column(1)[1], 100) << "no codes on the other streams with sync-on-zero";
}

TEST(SubFrameData, QuantisedHeightsStepWithTheSubFrame) {
    SfGenRequest q;
    q.quantised = true;
    const Generated g(q, 1, 10000);
    // The step is the height range over the sub-frames, (3700 - 100) / 100 = 36, so the last
    // sub-frame, 99, gets 3664.
    EXPECT_NE(g.lines.find("# Quantised height, min 100, step 36\n"), std::string::npos) << g.lines;
    int seen = 0;
    for (int fe = 0; fe <= 1; ++fe)
        for (int sf = 0; sf < 100; ++sf)
            for (int k = 0; k < ko::calib::kSfEnergies; ++k)
                if (const auto n = g.mca_at(0, k, sf, fe)) {
                    EXPECT_EQ(k, 100 + 36 * sf) << sf;
                    seen += int(n);
                }
    // Without a count of the events the loops would also succeed on an empty histogram.
    EXPECT_GT(seen, 20);
}

TEST(SubFrameData, FixedTimeStampPlacesEveryEventAtOnePosition) {
    SfGenRequest q;
    q.sub_frames = 10;
    q.ts_divide = 50;
    q.fixed_ts = 130;
    q.sync_on_zero = true;
    const Generated g(q, 2, 20000);
    const auto events = decode(g.column(1));
    // 20000 samples hold 40 patterns with at most one event in each, so more than 20 means that
    // over half of them are filled.
    ASSERT_GT(events.size(), 20u);
    for (const Event &e : events) EXPECT_EQ((e.rise - 2) % 500, 130) << e.rise;
    EXPECT_EQ(g.scaler_sum(1, 3), events.size());
    // Position 130 lies in sub-frame 130 / 50 = 2, so that one alone may hold events, in whichever
    // frame.
    for (int sf = 0; sf < 10; ++sf)
        EXPECT_EQ(g.scaler(1, 3, sf, 0) + g.scaler(1, 3, sf, 1) != 0, sf == 2) << sf;
}

TEST(SubFrameData, RandomWithoutPileUpKeepsEventsApart) {
    SfGenRequest q;
    // At this rate the mean gap would be 5 samples, well under the 15 asked for below, so the
    // spacing has to come from no_pileup.
    q.rand = 2e7; // 0.2 events per sample
    q.no_pileup = true;
    q.sync_on_zero = true;
    const Generated g(q, 2, 20000);
    const auto events = decode(g.column(1));
    ASSERT_GT(events.size(), 200u);
    for (std::size_t i = 1; i < events.size(); ++i)
        EXPECT_GE(events[i].rise - events[i - 1].rise, 15) << i;
}

// Reset edges that fall on a code's sample move to the next one.
TEST(SubFrameWords, CodesAndDeferredResetEdges) {
    // The codes fall on samples 1 and 10 of each 20, here 1, 10, 21, 30 and 41. The 45 samples
    // reach into a third pattern, where the first code changes from 0xFFFE to 0xFFFD.
    const std::int64_t P = 20;
    std::vector<double> level(45, 500.0);
    level[10] = 100000.0; // reset start on a sample 10
    level[21] = -100.0;   // reset end on a sample 1
    level[30] = 100000.0; // reset start on a sample 10 of the next pattern
    // Without codes this becomes 300. With codes the reset start put off from sample 30 lands here
    // and replaces the level.
    level[31] = 300.7;
    level[41] = 100000.0; // reset start on a sample 1
    level[43] = 0.0;      // never reached
    // The filler is none of the expected words, so a sample that was not written would show. The
    // two calls below fill one column each of the same buffer, with and without codes.
    Words w(45 * 2, 0x1234);
    ko::calib::sf_stream_words(level, P, true, w, 2, 1);
    ko::calib::sf_stream_words(level, P, false, w, 2, 0);
    auto col = [&](std::size_t c) {
        Words out;
        for (std::size_t t = 0; t < 45; ++t) out.push_back(w[2 * t + c]);
        return out;
    };
    const Words sync = col(1), plain_words = col(0);
    EXPECT_EQ((Words{sync[1], sync[10], sync[11], sync[21], sync[22], sync[30], sync[31], sync[41],
                     sync[43]}),
              (Words{0xFFFE, 1, 0xFFFF, 0xFFFE, 0x0000, 1, 0xFFFF, 0xFFFD, 0}));
    // Without codes the edges stay where the levels put them: 0xFFFF on 10 and 0x0000 on 21, with
    // sample 11 back at the plain 500.
    EXPECT_EQ(
        (Words{plain_words[1], plain_words[10], plain_words[11], plain_words[21], plain_words[31]}),
        (Words{500, 0xFFFF, 500, 0x0000, 300}));
}

TEST(SubFrameCheck, StraddlingBinsMovedCountsAndBinZero) {
    using V = std::vector<std::uint32_t>;
    auto row = [](std::initializer_list<std::pair<int, std::uint32_t>> at) {
        V r(4096);
        for (auto [e, n] : at) r[std::size_t(e)] = n;
        return r;
    };
    // Each row holds expected x, measured m, the error count and the lines. An expected bin is
    // compared with the sum of itself and the bin below, so 2 + 3 in bins 199 and 200 satisfy 5 in
    // bin 200. Counts one bin above are wrong twice: missing at 200 and extra at 201.
    const struct {
        V x, m;
        unsigned errors;
        std::string lines;
    } cases[] = {
        {row({{200, 5}}), row({{199, 2}, {200, 3}}), 0, ""},
        {row({{200, 5}}), row({{201, 5}}), 2,
         "! ERROR: TF=1, Ch=2, sub-frame=3, eng=200: Found 0+0=0, expected 5\n"
         "! ERROR: TF=1, Ch=2, sub-frame=3, eng=201: Found 5, expected 0\n"},
        {row({}), row({{0, 4}}), 1,
         "! ERROR: TF=1, Ch=2, sub-frame=3, eng=0: Found 4, expected 0\n"},
        {row({{1, 4}}), row({{0, 4}}), 0, ""},
        {row({{4095, 1}}), row({{4095, 1}}), 0, ""},
        {row({}), row({{4095, 1}}), 1,
         "! ERROR: TF=1, Ch=2, sub-frame=3, eng=4095: Found 1, expected 0\n"},
    };
    for (const auto &c : cases) {
        Lines l;
        ko::calib::SfCheckCounts n;
        ko::calib::check_mca_row(c.x, c.m, 1, 2, 3, n, l.say());
        EXPECT_EQ(n.mca_errors, c.errors) << c.lines;
        EXPECT_EQ(l.text, c.lines);
    }
    // The moved count: 5 missing in the occupied bin, 5 extra where 0 is
    // expected, balance 0.
    Lines l;
    ko::calib::SfCheckCounts n;
    ko::calib::check_mca_row(cases[1].x, cases[1].m, 1, 2, 3, n, l.say());
    // Only index 6 is reported. Indices 7 and 8 differ as well (7 and 8 against 0 and 0) but do
    // not count as errors.
    ko::calib::check_scaler_row(V{50, 1, 2, 3, 4, 5, 6, 7, 8}, V{50, 1, 2, 3, 4, 5, 7, 0, 0}, 1, 2,
                                3, n, l.say());
    Lines s;
    EXPECT_EQ(ko::calib::check_summary(n, s.say()), -1);
    EXPECT_EQ(s.text, "# Finished with 2 MCA errors and 1 scalar errors\n"
                      "! Num extra counts in occupied bin      = 0\n"
                      "! Num missing counts in occupied bin    = 5\n"
                      "! Num extra counts where should be zero = 5\n"
                      "! Balance = 0\n");
    EXPECT_NE(l.text.find("! ERROR: TF=1, Ch=2, sub-frame=3, Scalar=6: Found 7, expected 6\n"),
              std::string::npos);
    Lines ok;
    EXPECT_EQ(ko::calib::check_summary({}, ok.say()), 0);
    EXPECT_EQ(ok.text, "# Finished with 0 MCA errors and 0 scalar errors\n");

    // At most 200 lines.
    Lines many;
    ko::calib::SfCheckCounts lots;
    const V empty(4096);
    V noisy(4096, 1);
    // The same counts object goes through all three calls. Every one of the 12288 wrong bins is
    // counted while the printing stops at 200 lines over the calls together.
    for (int i = 0; i < 3; ++i) ko::calib::check_mca_row(empty, noisy, 0, 0, 0, lots, many.say());
    EXPECT_EQ(lots.mca_errors, 3u * 4096);
    EXPECT_EQ(std::count(many.text.begin(), many.text.end(), '\n'), 200);
}

TEST(SubFrameReadRanges, UnusableRangesAreSkipped) {
    using R = std::vector<ko::calib::SfRange>;
    // A range is a first index and a number of entries. Those that do not fit the size are
    // dropped, while repeats such as {0, 1} stay in the list.
    EXPECT_EQ(ko::calib::sf_outer_ranges(1), (R{{0, 1}, {0, 1}, {0, 1}}));
    EXPECT_EQ(ko::calib::sf_outer_ranges(2),
              (R{{0, 1}, {1, 1}, {0, 1}, {1, 1}, {0, 2}, {0, 1}, {1, 1}}));
    EXPECT_EQ(ko::calib::sf_sub_frame_ranges(4).size(), 11u);
    EXPECT_EQ(ko::calib::sf_sub_frame_ranges(1), (R{{0, 1}, {0, 1}, {0, 1}, {0, 1}}));
    EXPECT_EQ(ko::calib::sf_inner_ranges(ko::calib::SfReadKind::scalers).size(), 11u);
    EXPECT_EQ(ko::calib::sf_inner_ranges(ko::calib::SfReadKind::mca).back(),
              (ko::calib::SfRange{0, 4094}));
}

// A reader over a block held in memory; `bad` values differ in the point
// reads of the first stage.
class BlockReads final : public ko::calib::SfReads {
  public:
    BlockReads(int inner, int S, int Ch, int F) : inner_(inner), S_(S), Ch_(Ch) {
        block_.resize(std::size_t(inner) * S * Ch * F);
        // Values differ from element to element, so a read from the wrong place shows up as a
        // wrong value. Element 0 is 1.
        for (std::size_t i = 0; i < block_.size(); ++i) block_[i] = std::uint32_t(3 * i + 1);
    }
    int bad = 0;         // source elements read wrong ...
    int point_calls = 0; // ... by the calls after the first, this many
    // Calls are numbered from 0, so -1 means that no call fails.
    int fail_at = -1;
    int calls = 0;

    // The number is taken before anything else, so a failing call counts too. Call 0 always
    // returns true values, and calls 1 to point_calls add 1 to each element whose index in the
    // block is below bad. The output is packed without gaps.
    int raw(ko::calib::SfReadKind, std::uint32_t *to, const int f[4], const int n[4]) override {
        const int call = calls++;
        if (call == fail_at) return -6;
        const bool point = call >= 1 && call <= point_calls;
        int k = 0;
        each(f, n, [&](std::size_t src) {
            to[k] = block_[src];
            if (point && int(src) < bad) ++to[k];
            ++k;
        });
        return 0;
    }
    // Halves are exact in a double, so repeated reads can be compared for equality. The scalers
    // are optional, and there are 9 per row however many inner values were asked for.
    int corrected(ko::calib::SfReadKind, double *to, double *scalers, const int f[4],
                  const int n[4]) override {
        ++calls;
        int k = 0;
        each(f, n, [&](std::size_t src) { to[k++] = block_[src] * 0.5; });
        if (scalers)
            for (int i = 0; i < 9 * n[1] * n[2] * n[3]; ++i) scalers[i] = 1.5;
        return 0;
    }
    std::string error() const override { return "read refused"; }

  private:
    // Calls fn with the block index of each element in the requested box, inner index fastest.
    // With 9 inner values, 4 sub-frames and 2 channels, sub-frame 1 of channel 1 starts at (1 x 4
    // + 1) x 9 = 45. Nothing is checked against the block, so the box must lie inside it.
    template <typename Fn> void each(const int f[4], const int n[4], Fn fn) const {
        for (int l = 0; l < n[3]; ++l)
            for (int k = 0; k < n[2]; ++k)
                for (int j = 0; j < n[1]; ++j)
                    for (int i = 0; i < n[0]; ++i)
                        fn(((std::size_t(f[3] + l) * Ch_ + std::size_t(f[2] + k)) * S_ +
                            std::size_t(f[1] + j)) *
                               inner_ +
                           std::size_t(f[0] + i));
    }
    int inner_, S_, Ch_;
    std::vector<std::uint32_t> block_;
};

TEST(SubFrameReadCheck, ConsistentDifferingAndFailedReads) {
    {
        BlockReads r(9, 4, 2, 1);
        Lines l;
        EXPECT_EQ(ko::calib::check_sf_reads(ko::calib::SfReadKind::scalers, r, 1, 2, 4, l.say()),
                  0);
        EXPECT_EQ(l.text, "# Finished with no errors\n");
    }
    {
        // 150 scaler values read wrong one at a time: 99 printed, all counted,
        // a failed check.
        BlockReads r(9, 10, 2, 1);
        r.bad = 150;
        // One call for each of the 180 values, so only the point reads are wrong and the later
        // stages add nothing to the 150 errors.
        r.point_calls = 9 * 10 * 2;
        Lines l;
        EXPECT_EQ(ko::calib::check_sf_reads(ko::calib::SfReadKind::scalers, r, 1, 2, 10, l.say()),
                  -1);
        EXPECT_EQ(l.text.rfind("# ERROR reading point at a time No DTC\n"
                               "# ERROR at (0, 0, 0, 0) read=2 expected=1\n",
                               0),
                  0u)
            << l.text.substr(0, 200);
        std::size_t at_lines = 0;
        for (std::size_t p = l.text.find("# ERROR at ("); p != std::string::npos;
             p = l.text.find("# ERROR at (", p + 1))
            ++at_lines;
        EXPECT_EQ(at_lines, 99u);
        EXPECT_TRUE(l.text.ends_with("! Finished with 150 errors\n"))
            << l.text.substr(l.text.size() - 80);
    }
    {
        BlockReads r(4096, 2, 1, 1);
        // Lets three reads through and refuses the fourth. The check must hand back the reader's
        // own -6 and print its error text, with no summary line after it.
        r.fail_at = 3;
        Lines l;
        EXPECT_EQ(ko::calib::check_sf_reads(ko::calib::SfReadKind::mca, r, 1, 1, 2, l.say()), -6);
        EXPECT_EQ(l.text, "! ERROR reading histogram data : read refused\n");
    }
}

TEST(GenLibRecord, DefaultsQualifiersAndRefusals) {
    // The result holds either a record or an error text. The assertion on the next line has to
    // come before std::get, which throws if the other one is held.
    const auto d = ko::calib::gen_lib_record({}, 8);
    ASSERT_TRUE(std::holds_alternative<Klv3GenDataType>(d));
    const Klv3GenDataType &g = std::get<Klv3GenDataType>(d);
    EXPECT_EQ(g.period_type, Klv3GDPTriangleRate);
    EXPECT_EQ(g.height_type, Klv3GDHKAlphaBeta);
    EXPECT_EQ(g.sub_frame_type, Klv3GDSFNone);
    EXPECT_EQ(g.ave_hgt, 200.0);
    // The sub-frame marker channel is 7, one below the 8 passed in, while the ff marker channel
    // stays at -1.
    EXPECT_EQ((std::vector<int>{g.min_sep, g.max_sep, g.stream_sep, g.sf_front_porch,
                                g.sf_back_porch, g.first_front_porch, g.sf_marker_chan,
                                g.ff_marker_chan, g.num_sub_frames, g.reset_time}),
              (std::vector<int>{25, 1000, 10, 100, 100, 200, 7, -1, 0, 0}));

    ko::calib::GenLibRequest cal;
    cal.cal = true;
    cal.min_sep = 500;
    // With cal set the divisor neither selects a sub-frame type nor causes a refusal. The given
    // min_sep is kept and max_sep becomes 3000 instead of 1000.
    cal.divisor = 10;
    const auto c = std::get<Klv3GenDataType>(ko::calib::gen_lib_record(cal, 8));
    EXPECT_EQ((std::vector<int>{c.min_sep, c.max_sep, c.period_type, c.sub_frame_type}),
              (std::vector<int>{500, 3000, Klv3GDPTriangleRate, Klv3GDSFNone}));

    ko::calib::GenLibRequest per;
    // The period is delivered in min_sep, and marker_fixed both selects the sub-frame type and
    // fills sf_fixed.
    per.period = 300;
    per.lin_rate = true;
    per.marker_fixed = 1000;
    per.marker_chan = 2;
    const auto p = std::get<Klv3GenDataType>(ko::calib::gen_lib_record(per, 8));
    EXPECT_EQ((std::vector<int>{p.min_sep, p.period_type, p.sub_frame_type, p.sf_fixed,
                                p.sf_marker_chan}),
              (std::vector<int>{300, Klv3GDPLinearRate, Klv3GDSFMarkFixed, 1000, 2}));

    const std::string illegal = "! ERROR: Illegal combination of sub frame qualifiers\n";
    // Two requests combine qualifiers that exclude each other: a divisor with a marker channel,
    // and a fixed marker with a fixed number of sub-frames. The third names a marker channel with
    // no timing, which has its own message.
    ko::calib::GenLibRequest a, b, e;
    a.divisor = 4;
    a.marker_chan = 1;
    b.marker_fixed = 100;
    b.fixed_num_sf = 10;
    e.marker_chan = 1;
    EXPECT_EQ(std::get<std::string>(ko::calib::gen_lib_record(a, 8)), illegal);
    EXPECT_EQ(std::get<std::string>(ko::calib::gen_lib_record(b, 8)), illegal);
    EXPECT_EQ(std::get<std::string>(ko::calib::gen_lib_record(e, 8)),
              "! ERROR: Please specify suf frame timing if specifying the reference channel\n");
}

} // namespace
