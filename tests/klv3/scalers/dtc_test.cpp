// Dead-time correction: the correction of one frame against input rates
// found here by another method, its edge cases, the parameters of a
// hardware-free system and the factors of whole requests.

#include "dtc_reference.h"
#include "klv3/scalers/kelvane3_dtc.h"
#include "klv3/system/kelvane3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iomanip>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using dtc_reference::input_rate;
std::string err() {
    return klv3_get_error_message();
}

constexpr double kTick = 12.5e-9;

void expect_rel(double got, double want, double tol, const std::string &what) {
    EXPECT_NEAR(got, want, tol * std::fabs(want)) << what;
}

// Frames below the peak of the curve: the estimate is the independent root
// to 1e-9, the factor the in-window loss at that rate times T / (T - R).
TEST(DtcCorrection, EstimateIsTheRisingRootOfTheModel) {
    const struct {
        const char *name;
        std::int64_t count, reset, time;
        Klv3DeadTimes dt;
    } cases[] = {
        {"low rate, fixed dead time", 1000, 0, 80000000, {1e-6, 0, 5e-7, 0}},
        {"near the peak", 300000, 0, 80000000, {1e-6, 0, 1e-6, 0}},
        {"resets take a quarter", 200000, 20000000, 80000000, {2e-7, 0, 1e-7, 0}},
        {"positive rate term", 150000, 1000000, 80000000, {5e-7, 1e-13, 2e-7, 1e-14}},
        {"negative rate term, curve turns", 100000, 0, 80000000, {1e-6, -1e-13, 4e-7, -1e-14}},
        {"curve never turns", 200000, 0, 80000000, {1e-6, -5e-13, 1e-7, 0}},
        {"never turns, rate above 1/e of 1/Tae", 1000000, 0, 80000000, {1e-6, -1.2625e-13, 0, 0}},
        {"one count", 1, 0, 80000000, {1e-6, 0, 1e-6, 0}},
    };
    for (const auto &c : cases) {
        const double live = static_cast<double>(c.time - c.reset) * kTick;
        const double m = static_cast<double>(c.count) / live;
        const double n = input_rate(m, c.dt.tae, c.dt.rae);
        const Klv3DtcResult r = klv3_dtc(c.count, c.reset, c.time, c.dt, kTick);
        const double total = static_cast<double>(c.time) * kTick;
        expect_rel(r.input, n * total, 1e-9, c.name);
        expect_rel(r.factor,
                   std::exp(2.0 * n * (c.dt.tiw + c.dt.riw * n)) * static_cast<double>(c.time) /
                       static_cast<double>(c.time - c.reset),
                   1e-9, c.name);
    }
}

// The search for the input rate, step by step as the model states it: 56
// halvings of the search range, each trial kept when the curve's output
// there (through the exponential) is at most the measured rate.  The
// library skips the exponential where it can; its results must be the same
// to the last bit.
double searched_rate(double m, const Klv3DeadTimes &dt) {
    auto out = [&](double n) { return n * std::exp(-n * (dt.tae + dt.rae * n)); };
    const Klv3DtcPeak peak = klv3_correct_tp_lin(dt.tae, dt.rae, m);
    if (peak.saturates && m > peak.peak_output) return peak.peak_rate;
    double search = peak.search;
    for (int i = 0; !peak.saturates && i < 1024 && out(search) < m; ++i) search *= 2.0;
    double n = 0.0;
    for (int i = 1; i <= 56; ++i)
        if (const double trial = n + std::ldexp(search, -i); out(trial) <= m) n = trial;
    return n;
}

TEST(DtcCorrection, EstimateIsTheSearchOfTheModelToTheLastBit) {
    const Klv3DeadTimes dead_times[] = {
        {1e-6, 0, 5e-7, 0},   {2e-7, 0, 1e-7, 0},  {5e-7, 1e-13, 2e-7, 0},    {1e-6, -1e-13, 0, 0},
        {1e-6, -5e-13, 0, 0}, {3e-8, 2e-15, 0, 0}, {1e-6, -1.2625e-13, 0, 0},
    };
    const std::int64_t time = 80000000, reset = 1000000;
    const double live = static_cast<double>(time - reset) * kTick;
    int compared = 0;
    for (const Klv3DeadTimes &dt : dead_times)
        for (std::int64_t count = 1; count < 3000000; count = count * 3 / 2 + 7) {
            const Klv3DtcResult r = klv3_dtc(count, reset, time, dt, kTick);
            const double n = searched_rate(static_cast<double>(count) / live, dt);
            const double input = n * (static_cast<double>(time) * kTick);
            ASSERT_EQ(r.input, input)
                << "count " << count << ", tae " << dt.tae << ", rae " << dt.rae;
            ++compared;
        }
    EXPECT_GT(compared, 100);
}

// The whole correction as the model states it, with no shortcut: the
// search asks the exponential at every trial.
Klv3DtcResult plain_dtc(std::int64_t count, std::int64_t reset, std::int64_t time,
                        const Klv3DeadTimes &dt, double tick) {
    if (time - reset <= 0 || !(tick > 0.0)) return {1.0, 0.0};
    const double live = static_cast<double>(time - reset) * tick;
    const double total = static_cast<double>(time) * tick;
    const double m = static_cast<double>(count) / live;
    auto out = [&](double n) { return n * std::exp(-n * (dt.tae + dt.rae * n)); };
    double n = 0.0;
    if (m < 0.0) {
        n = 0.0;
    } else if (dt.tae == 0.0 && dt.rae == 0.0) {
        n = m;
    } else {
        const Klv3DtcPeak peak = klv3_correct_tp_lin(dt.tae, dt.rae, m);
        if (peak.saturates && m > peak.peak_output) {
            n = peak.peak_rate;
        } else {
            double search = peak.search;
            for (int i = 0; !peak.saturates && i < 1024 && out(search) < m; ++i) search *= 2.0;
            double step = search;
            for (int i = 1; i <= 56; ++i) {
                step *= 0.5;
                if (const double trial = n + step; out(trial) <= m) n = trial;
            }
        }
    }
    double factor = 1.0 / std::exp(-2.0 * n * (dt.tiw + dt.riw * n)) * (total / live);
    if (!std::isfinite(factor) || factor == std::numeric_limits<double>::max() ||
        factor == std::numeric_limits<double>::min())
        factor = 1.0;
    return {factor, n * total};
}

std::uint64_t bits(double v) {
    std::uint64_t b = 0;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Random frames over every kind of channel: rates from a few counts to past
// the peak, dead times from none to absurd, rate terms of either sign, and
// the inputs the search treats specially.  Results equal to the last bit.
TEST(DtcCorrection, SameBitsAsTheSearchWithoutShortcuts) {
    std::mt19937_64 random(20261215);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    auto pick = [&](double lo_exp, double hi_exp) {
        return std::pow(10.0, lo_exp + (hi_exp - lo_exp) * unit(random));
    };
    int mismatches = 0, cases = 0;
    auto check = [&](std::int64_t count, std::int64_t reset, std::int64_t time,
                     const Klv3DeadTimes &dt) {
        const Klv3DtcResult got = klv3_dtc(count, reset, time, dt, kTick);
        const Klv3DtcResult want = plain_dtc(count, reset, time, dt, kTick);
        ++cases;
        if (bits(got.input) != bits(want.input) || bits(got.factor) != bits(want.factor)) {
            if (++mismatches <= 10)
                ADD_FAILURE() << std::setprecision(17) << "count " << count << " reset " << reset
                              << " time " << time << " tae " << dt.tae << " rae " << dt.rae
                              << " tiw " << dt.tiw << ": input " << got.input << " want "
                              << want.input << ", factor " << got.factor << " want " << want.factor;
        }
    };
    for (int k = 0; k < 60000; ++k) {
        Klv3DeadTimes dt{};
        const double kind = unit(random);
        dt.tae = kind < 0.1 ? 0.0 : kind < 0.95 ? pick(-9, -4) : pick(-300, 300);
        const double rate_kind = unit(random);
        if (rate_kind > 0.5) dt.rae = (rate_kind > 0.8 ? -1.0 : 1.0) * pick(-17, -11);
        dt.tiw = unit(random) < 0.5 ? 0.0 : pick(-9, -5);
        dt.riw = unit(random) < 0.8 ? 0.0 : pick(-16, -12);
        const std::int64_t time = static_cast<std::int64_t>(pick(2, 9.5));
        const std::int64_t reset =
            unit(random) < 0.3 ? 0 : static_cast<std::int64_t>(time * 0.5 * unit(random));
        // Counts up to past the peak output of the curve (about 1 / (e tae)).
        const double live = static_cast<double>(time - reset) * kTick;
        const double peak = dt.tae > 0.0 ? 0.36787944117144233 / dt.tae : 1e7;
        const double most = std::min(peak * live * 1.5, 4e12);
        const std::int64_t count = unit(random) < 0.05
                                       ? static_cast<std::int64_t>(unit(random) * 10)
                                       : static_cast<std::int64_t>(most * pick(-8, 0));
        check(count, reset, time, dt);
    }
    // Edges: no events, one event, at and around the peak, no live time,
    // negative counts, zero and huge dead times.
    const Klv3DeadTimes edges[] = {
        {1e-6, 0, 1e-6, 0},  {0, 1e-13, 0, 0},    {1e-6, 1e-12, 0, 0}, {1e-6, -1e-13, 0, 0},
        {1e-300, 0, 0, 0},   {1e300, 0, 1e-6, 0}, {5e-7, 0, 1.0, 0},   {2e-7, 1e-300, 0, 0},
        {1e-6, -1e-9, 0, 0}, {1e-9, 0, 0, 1e-12},
    };
    const std::int64_t time = 80000000;
    for (const Klv3DeadTimes &dt : edges) {
        const double peak_count =
            dt.tae > 0.0 ? 0.36787944117144233 / dt.tae * static_cast<double>(time) * kTick : 1e6;
        for (const double part : {0.0, 1e-12, 0.5, 0.9, 0.99, 0.999999, 1.0, 1.000001, 2.0})
            check(static_cast<std::int64_t>(std::min(part * peak_count, 4e18)), 0, time, dt);
        check(-5, 0, time, dt);
        check(1, 0, time, dt);
        check(1000, time, time, dt);
    }
    EXPECT_EQ(mismatches, 0) << "of " << cases << " frames";
}

// The edges: saturation, no events, no live time, no dead time, a factor
// that overflows, and the good-event and omit flags of a channel.
TEST(DtcCorrection, EdgesOfTheModel) {
    const double T = 8e7, R = 2e7; // one second of 12.5 ns ticks, a quarter in resets
    const struct {
        const char *name;
        std::int64_t count, reset, time;
        Klv3DeadTimes dt;
        double factor, input;
    } cases[] = {
        // 400000 counts/s > 367879 at 1 us: the peak input rate 1e6/s.
        {"saturated", 400000, 0, 80000000, {1e-6, 0, 2e-7, 0}, std::exp(2.0 * 1e6 * 2e-7), 1e6},
        {"no events", 0, 20000000, 80000000, {1e-6, 0, 2e-7, 0}, T / (T - R), 0.0},
        {"resets above the time", 500, 90000000, 80000000, {1e-6, 0, 2e-7, 0}, 1.0, 0.0},
        {"no live time", 500, 80000000, 80000000, {1e-6, 0, 2e-7, 0}, 1.0, 0.0},
        {"no time at all", 0, 0, 0, {1e-6, 0, 2e-7, 0}, 1.0, 0.0},
        {"no dead time", 60000, 20000000, 80000000, {0, 0, 0, 0}, T / (T - R), 60000 * T / (T - R)},
        {"no all-event dead time, in-window",
         60000,
         20000000,
         80000000,
         {0, 0, 1e-6, 0},
         std::exp(2.0 * 80000 * 1e-6) * T / (T - R),
         80000},
        {"factor overflows", 300000, 0, 80000000, {1e-6, 0, 1.0, 0}, 1.0, -1.0},
    };
    for (const auto &c : cases) {
        const Klv3DtcResult r = klv3_dtc(c.count, c.reset, c.time, c.dt, kTick);
        EXPECT_TRUE(std::isfinite(r.factor)) << c.name;
        expect_rel(r.factor, c.factor, 1e-12, c.name);
        if (c.input >= 0.0) expect_rel(r.input, c.input, 1e-12, c.name);
    }
    // No clock period: nothing is known.
    const Klv3DtcResult none = klv3_dtc(100, 0, 1000, {1e-6, 0, 1e-6, 0}, 0.0);
    EXPECT_EQ(none.factor, 1.0);
    EXPECT_EQ(none.input, 0.0);
}

TEST(DtcCorrection, EffectiveValuesAtTheEnergy) {
    ChannelDTC p{};
    p.processDeadTimeAllEventOffset = 1e-6;
    p.processDeadTimeAllEventGradient = 1e-10;
    p.processDeadTimeInWindowOffset = 5e-7;
    p.processDeadTimeAllEventRateOffset = 1e-13;
    p.processDeadTimeInWindowRateGradient = 1e-16;
    const Klv3DeadTimes at0 = klv3_dtc_effective(p, 0.0);
    EXPECT_DOUBLE_EQ(at0.tae, 1e-6);
    EXPECT_DOUBLE_EQ(at0.rae, 1e-13);
    EXPECT_DOUBLE_EQ(at0.tiw, 5e-7);
    EXPECT_DOUBLE_EQ(at0.riw, 0.0);
    const Klv3DeadTimes at = klv3_dtc_effective(p, 2000.0);
    EXPECT_DOUBLE_EQ(at.tae, 1e-6 + 2e-7);
    EXPECT_DOUBLE_EQ(at.rae, 1e-13);
    EXPECT_DOUBLE_EQ(at.tiw, 5e-7);
    EXPECT_DOUBLE_EQ(at.riw, 2e-13);
}

// A hardware-free system of two cards of four channels.
class DtcSystem : public ::testing::Test {
  protected:
    void SetUp() override {
        path = klv3_config_tcp(nullptr, 0, 2, -1, 0, KelvaneDummy3);
        ASSERT_GE(path, 0) << err();
        ASSERT_EQ(klv3_get_num_chan(path), 8);
    }
    void TearDown() override { klv3_close(path, Klv3UnlinkNone); }

    struct Eight {
        int flags = -1;
        double v[8] = {};
    };
    Eight get(int chan) {
        Eight e;
        EXPECT_EQ(klv3_getDeadtimeCorrectionParameters2(path, chan, &e.flags, &e.v[0], &e.v[1],
                                                        &e.v[2], &e.v[3], &e.v[4], &e.v[5], &e.v[6],
                                                        &e.v[7]),
                  0)
            << err();
        return e;
    }
    int path = -1;
};

TEST_F(DtcSystem, ParametersOfOneOrEveryChannel) {
    // Every channel starts at zero.
    for (int ch = 0; ch < 8; ++ch) {
        const Eight e = get(ch);
        EXPECT_EQ(e.flags, 0);
        for (double v : e.v) EXPECT_EQ(v, 0.0);
    }
    // Eight values on every channel, across both cards.
    ASSERT_EQ(klv3_setDeadtimeCorrectionParameters2(path, -1, 2, 1, 2, 3, 4, 5, 6, 7, 8), 0)
        << err();
    for (int ch = 0; ch < 8; ++ch) {
        const Eight e = get(ch);
        EXPECT_EQ(e.flags, 2) << ch;
        for (int i = 0; i < 8; ++i) EXPECT_EQ(e.v[i], i + 1.0) << ch;
    }
    // The four-value call on one channel: gradient and offset pairs in its
    // own order, rate terms cleared; the other channels keep theirs.
    ASSERT_EQ(klv3_setDeadtimeCorrectionParameters(path, 5, 1, 10, 20, 30, 40), 0) << err();
    int flags = 0;
    double ag = 0, ao = 0, io = 0, ig = 0;
    ASSERT_EQ(klv3_getDeadtimeCorrectionParameters(path, 5, &flags, &ag, &ao, &io, &ig), 0);
    EXPECT_EQ(flags, 1);
    EXPECT_EQ(ag, 10);
    EXPECT_EQ(ao, 20);
    EXPECT_EQ(io, 30);
    EXPECT_EQ(ig, 40);
    const Eight five = get(5);
    EXPECT_EQ(five.v[2], 0.0);
    EXPECT_EQ(five.v[3], 0.0);
    EXPECT_EQ(five.v[6], 0.0);
    EXPECT_EQ(five.v[7], 0.0);
    EXPECT_EQ(get(4).v[2], 3.0);
    // ... and on every channel.
    ASSERT_EQ(klv3_setDeadtimeCorrectionParameters(path, -1, 0, 0, 2e-7, 1e-7, 0), 0);
    for (int ch = 0; ch < 8; ++ch) {
        const Eight e = get(ch);
        EXPECT_EQ(e.v[0], 2e-7);
        EXPECT_EQ(e.v[4], 1e-7);
        EXPECT_EQ(e.v[2] + e.v[3] + e.v[6] + e.v[7], 0.0);
    }
    ASSERT_EQ(klv3_getDeadtimeCorrectionFlags(path, 7, &flags), 0);
    EXPECT_EQ(flags, 0);

    // Energy.
    ASSERT_EQ(klv3_setDeadtimeCalculationEnergy(path, 5900.0), 0);
    EXPECT_EQ(klv3_getDeadtimeCalculationEnergy(path), 5900.0);
}

TEST_F(DtcSystem, RefusalsChangeNothing) {
    ASSERT_EQ(klv3_setDeadtimeCorrectionParameters2(path, -1, 0, 1, 1, 1, 1, 1, 1, 1, 1), 0);
    int flags = 0;
    double d[8];
    const int bad = KLV3_NUM_PATHS - 1; // not open
    const std::string b = std::to_string(bad);
    const struct {
        std::function<int()> call;
        int code;
        std::string text; // the whole text, or a part of it
    } cases[] = {
        {[&] { return klv3_setDeadtimeCorrectionParameters(bad, 0, 0, 0, 0, 0, 0); }, -2,
         "klv3_setDeadtimeCorrectionParameters: invalid path " + b},
        {[&] { return klv3_setDeadtimeCorrectionParameters2(-1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0); },
         -2, "klv3_setDeadtimeCorrectionParameters2: invalid path -1"},
        {[&] { return klv3_getDeadtimeCorrectionParameters(34, 0, &flags, d, d, d, d); }, -2,
         "klv3_getDeadtimeCorrectionParameters: invalid path 34"},
        {[&] {
             return klv3_getDeadtimeCorrectionParameters2(bad, 0, &flags, d, d, d, d, d, d, d, d);
         },
         -2, "klv3_getDeadtimeCorrectionParameters2: invalid path " + b},
        {[&] { return klv3_getDeadtimeCorrectionFlags(bad, 0, &flags); }, -2,
         "klv3_getDeadtimeCorrectionFlags: invalid path " + b},
        {[&] { return klv3_setDeadtimeCalculationEnergy(bad, 1.0); }, -2,
         "klv3_setDeadtimeCalculationEnergy: invalid path " + b},
        {[&] { return static_cast<int>(klv3_getDeadtimeCalculationEnergy(bad)); }, -2,
         "klv3_getDeadtimeCalculationEnergy: invalid path " + b},
        {[&] { return klv3_setDeadtimeCorrectionParameters(path, 8, 0, 0, 0, 0, 0); }, -6,
         "chan=8 out of range"},
        {[&] { return klv3_setDeadtimeCorrectionParameters2(path, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0); },
         -6, "chan=8 out of range"},
        {[&] {
             return klv3_getDeadtimeCorrectionParameters2(path, -1, &flags, d, d, d, d, d, d, d, d);
         },
         -6, "chan=-1 out of range"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.call(), c.code) << c.text;
        EXPECT_NE(err().find(c.text), std::string::npos) << err();
    }
    for (int ch = 0; ch < 8; ++ch) EXPECT_EQ(get(ch).v[7], 1.0);
}

// Readings of (frame, channel[, sub-frame]): the nine scalers.
std::vector<std::uint32_t> scalers(std::uint32_t time, std::uint32_t reset, std::uint32_t all,
                                   std::uint32_t good) {
    return {time, reset, 7, all, good, 0, 0, 0, time};
}

TEST_F(DtcSystem, FactorsOfWholeFramesAndSubFrames) {
    // Channels 2..5 (across the cards): 3 all-event, 4 good events, 5 omitted.
    ASSERT_EQ(klv3_setDeadtimeCorrectionParameters2(path, -1, 0, 1e-6, 1e-10, 0, 0, 2e-7, 0, 0, 0),
              0);
    ASSERT_EQ(klv3_setDeadtimeCorrectionParameters2(path, 4, KLV3_DTC_GOOD_EVENT, 1e-6, 1e-10, 0, 0,
                                                    2e-7, 0, 0, 0),
              0);
    ASSERT_EQ(klv3_setDeadtimeCorrectionParameters(path, 5, KLV3_DTC_OMIT, 0, 1e-6, 1e-6, 0), 0);
    ASSERT_EQ(klv3_setDeadtimeCalculationEnergy(path, 1000.0), 0); // tae 1.1 us
    const Klv3DeadTimes dt{1.1e-6, 0, 2e-7, 0};

    // Two frames of channels 2..5: frame f, channel k counts 10000 * (f + 1) * (k + 1).
    const int num_tf = 2, first = 2, num = 4;
    std::vector<std::uint32_t> readings;
    auto count = [](int f, int k) { return static_cast<std::uint32_t>(10000 * (f + 1) * (k + 1)); };
    for (int f = 0; f < num_tf; ++f)
        for (int k = 0; k < num; ++k) {
            auto s = scalers(80000000, 1000000 * k, count(f, k), count(f, k) / 2);
            readings.insert(readings.end(), s.begin(), s.end());
        }
    std::vector<double> factors(num_tf * num, -5), est(num_tf * num, -5);
    ASSERT_EQ(klv3_calculateDeadtimeCorrectionFactors(path, readings.data(), factors.data(),
                                                      est.data(), num_tf, first, num),
              0)
        << err();
    for (int f = 0; f < num_tf; ++f)
        for (int k = 0; k < num; ++k) {
            const int at = f * num + k;
            const std::uint32_t a = k == 2 ? count(f, k) / 2 : count(f, k);
            const Klv3DtcResult want = klv3_dtc(a, 1000000 * k, 80000000, dt, kTick);
            if (k == 3) {
                EXPECT_EQ(factors[at], 0.0);
                EXPECT_EQ(est[at], 0.0);
                continue;
            }
            EXPECT_DOUBLE_EQ(factors[at], want.factor) << f << "," << k;
            EXPECT_DOUBLE_EQ(est[at], want.input) << f << "," << k;
        }

    // The same readings as one frame of two sub-frames: the omitted channel
    // takes 1.0; no estimate array is needed.
    std::vector<double> sf(num_tf * num, -5);
    ASSERT_EQ(klv3_calculateDeadtimeCorrectionFactors_sf(path, readings.data(), sf.data(), nullptr,
                                                         1, first, num, 2),
              0);
    for (int k = 0; k < num; ++k)
        for (int j = 0; j < 2; ++j) {
            // Reading (0, k, j) is the whole-frame reading (f, k') with
            // f * num + k' = k * 2 + j.
            const int at = k * 2 + j;
            const int f = at / num, kk = at % num;
            const std::uint32_t a = k == 2 ? count(f, kk) / 2 : count(f, kk);
            const Klv3DtcResult want = klv3_dtc(a, 1000000 * kk, 80000000, dt, kTick);
            EXPECT_DOUBLE_EQ(sf[at], k == 3 ? 1.0 : want.factor) << k << "," << j;
        }

    // A channel beyond the system: the resolve code, nothing written.
    std::vector<double> untouched(num, -5);
    EXPECT_EQ(klv3_calculateDeadtimeCorrectionFactors(path, readings.data(), untouched.data(),
                                                      nullptr, 1, 6, 4),
              -6);
    EXPECT_NE(err().find("out of range"), std::string::npos) << err();
    EXPECT_EQ(untouched, std::vector<double>(num, -5));
}

} // namespace
