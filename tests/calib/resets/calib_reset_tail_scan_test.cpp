// The reset scan of a whole capture, its channels taken together: a capture
// long enough that the channels go through it in several stretches, with
// resets whose windows cross from one stretch into the next, two channels
// sharing one mark stream and a third whose stream also carries a busy
// unrelated bit.  The tails are known, so are the resets with events,
// glitches and second resets, and the coarse range each reset starts from
// (the averages by range); the same scan one channel at a time (as with the
// trigger debug modules) must agree.

#include "../../klv3/private_shm.h"
#include "calib/common/calib_common.h"
#include "calib/resets/reset_tail.h"
#include "ko_test/fake_session.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int kCn = 6;
constexpr int kChans = 3, kInc = 6, kNumT = 260000, kResets = 80;
constexpr int kPre = 120, kPost = 1168;
constexpr int kRangeRows = 17; // coarse ranges 0..15, then all of them

// Resets at uneven spacing, so that stretches of the capture end at every
// point of their windows.
int reset_end(int c, int k) {
    int t = 2000 + 1100 * c;
    for (int j = 0; j < k; ++j) t += 2900 + 53 * j % 400;
    return t;
}
// The ADC level reset k starts from lies in coarse range k % 4.
int start_range(int k) {
    return k % 4;
}
// Every other reset has a second one near the end of its window.
bool second_reset(int k) {
    return k % 2 == 1;
}
int second_at(int k) {
    return 1100 + 37 * k % 60;
}
bool has_event(int k) {
    return k % 8 == 0;
}
bool has_glitch(int k) {
    return k % 12 == 2;
}
// A reset followed by a second one is not counted: the number the lines
// give reset k.
int number(int k) {
    int n = 0;
    for (int j = 0; j < k; ++j) n += !second_reset(j);
    return n;
}
// The tail from the reset's end on, without events: end level 3000.
int tail(int x) {
    return 3000 + (x < 500 ? 500 - x : 0);
}

// Channel c's ADC in stream c; channels 0 and 1 have their reset marks in
// stream 3 (bits 0 and 1), channel 2 in stream 4 (bit 2, with bit 8
// changing every 37 samples).
std::vector<std::uint16_t> capture() {
    std::vector<std::uint16_t> w(std::size_t{kInc} * kNumT, 0);
    auto at = [&](int stream, int t) -> std::uint16_t & {
        return w[static_cast<std::size_t>(stream) +
                 std::size_t{kInc} * static_cast<std::size_t>(t)];
    };
    for (int t = 0; t < kNumT; ++t)
        if (t / 37 % 2) at(4, t) |= 0x100;
    for (int c = 0; c < kChans; ++c) {
        const int ms = c < 2 ? 3 : 4;
        const auto bit = static_cast<std::uint16_t>(1u << c);
        for (int t = 0; t < kNumT; ++t) at(c, t) = 3000;
        for (int k = 0; k < kResets; ++k) {
            const int T = reset_end(c, k);
            at(c, T - 16) = static_cast<std::uint16_t>(4096 * start_range(k) + 500);
            for (int t = T - 15; t < T; ++t) {
                at(c, t) = 0;
                at(ms, t) |= bit;
            }
            const int event = 300 + (17 * k) % 600;
            for (int x = 0; x < 2800; ++x) {
                int v = tail(x);
                if (has_event(k) && x >= event) v += 800;
                if (has_glitch(k) && x >= 700 && x < 703) v -= 400;
                at(c, T + x) = static_cast<std::uint16_t>(v);
            }
            if (second_reset(k))
                for (int t = T + second_at(k); t < T + second_at(k) + 2; ++t) at(ms, t) |= bit;
        }
    }
    return w;
}

struct Result {
    std::string said;
    std::vector<double> ave;    // kPost samples from the reset's end, every channel
    std::vector<double> stdev;  // the same
    std::vector<double> n_used; // num_ave, every channel
    // The resets averaged by coarse range (rows 0..15, 16 all of them) and
    // their averages, every channel.
    std::vector<double> n_range, range_ave;
};

// Phase 1 and the first pass of phase 2 as the command runs them.
Result measure(const std::vector<std::uint16_t> &w, bool debug) {
    ko::calib::MeasureResetTail m;
    m.event_thres = 100;
    m.glitch_thres = -200;
    m.average = debug ? "rts_debug" : "rts";
    m.multi_ave = debug ? "rtm_debug" : "rtm";
    if (debug) m.debug_trig = "rts_trig";
    std::vector<ko::calib::TailChannel> chans;
    for (int c = 0; c < kChans; ++c) {
        ko::calib::TailStream s;
        s.ana = w.data() + c;
        s.dig = w.data() + (c < 2 ? 3 : 4);
        s.inc = kInc;
        s.num_t = kNumT;
        s.reset_mask = static_cast<std::uint16_t>(1u << c);
        chans.push_back({c, s});
    }
    Result r;
    {
        ko::calib::ResetTail rt(kCn, m, kChans);
        EXPECT_TRUE(rt.make_modules()) << ko_test::take_session_output(kCn);
        rt.scan(0, 0, chans, true);
        EXPECT_EQ(rt.resets(), kChans * number(kResets));
        ko_test::clear_session_output(kCn);
        rt.new_capture();
        rt.scan(1, 0, chans, true);
        EXPECT_EQ(rt.resets(), kChans * number(kResets));
        r.said = ko_test::take_session_output(kCn);
    }
    ko::module::ModuleSet links;
    void *ave = links.link(m.average + "_ave");
    void *sd = links.link(m.average + "_stdev");
    void *num = links.link("num_ave" + std::to_string(kChans));
    void *num_multi = links.link("num_multi_ave" + std::to_string(kChans));
    EXPECT_TRUE(ave && sd && num && num_multi);
    if (!ave || !sd || !num || !num_multi) return r;
    for (int c = 0; c < kChans; ++c) {
        for (int x = 0; x < kPost; ++x) {
            r.ave.push_back(ko::calib::module_value(ave, kPre + x, c));
            r.stdev.push_back(ko::calib::module_value(sd, kPre + x, c));
        }
        r.n_used.push_back(ko::calib::module_value(num, c, 0));
        void *multi = links.link(*m.multi_ave + "_0" + std::to_string(c));
        EXPECT_TRUE(multi) << c;
        for (int row = 0; row < kRangeRows; ++row) {
            r.n_range.push_back(ko::calib::module_value(num_multi, c, row));
            for (int x = 0; multi && x < kPost; x += 97)
                r.range_ave.push_back(ko::calib::module_value(multi, kPre + x, row));
        }
    }
    return r;
}

// The resets each line names, channel by channel, in the order said.
std::vector<std::pair<int, int>> named(const std::string &said, const char *why) {
    const std::regex line(std::string("# Ignoring reset (\\d+) on chan (\\d+) time \\d+ as ") +
                          why);
    std::vector<std::pair<int, int>> v;
    for (auto it = std::sregex_iterator(said.begin(), said.end(), line);
         it != std::sregex_iterator(); ++it)
        v.emplace_back(std::stoi((*it)[2]), std::stoi((*it)[1]));
    return v;
}

TEST(ResetTailScan, ChannelsTogetherAcrossStretches) {
    KO_REQUIRE_PRIVATE_SHM("64m");
    const std::vector<std::uint16_t> w = capture();
    const Result r = measure(w, false);

    std::vector<std::pair<int, int>> events, seconds;
    int used = 0;
    std::vector<double> by_range(kRangeRows, 0.0);
    for (int c = 0; c < kChans; ++c)
        for (int k = 0; k < kResets; ++k)
            if (second_reset(k))
                seconds.emplace_back(c, number(k));
            else if (has_event(k) || has_glitch(k))
                events.emplace_back(c, number(k));
            else if (c == 0)
                ++used, ++by_range[static_cast<std::size_t>(start_range(k))];
    by_range.back() = used;
    EXPECT_EQ(named(r.said, "found extra reset"), seconds);
    EXPECT_EQ(named(r.said, "found event"), events);
    EXPECT_NE(r.said.find("# Rejecting event due to reset glitch"), std::string::npos);

    ASSERT_EQ(r.n_used.size(), std::size_t{kChans});
    for (int c = 0; c < kChans; ++c) {
        EXPECT_EQ(r.n_used[static_cast<std::size_t>(c)], used) << c;
        // Each used reset relative to its own end level: the tail less 3000.
        for (int x = 0; x < kPost; ++x) {
            const auto i = static_cast<std::size_t>(c * kPost + x);
            EXPECT_NEAR(r.ave[i], tail(x) - 3000, 1e-9) << c << " " << x;
            EXPECT_NEAR(r.stdev[i], 0.0, 1e-6) << c << " " << x;
        }
        const auto rows = r.n_range.begin() + c * kRangeRows;
        EXPECT_EQ(std::vector<double>(rows, rows + kRangeRows), by_range) << c;
    }

    // One channel after the other gives the same lines and averages.
    const Result one = measure(w, true);
    EXPECT_EQ(one.said, r.said);
    EXPECT_EQ(one.ave, r.ave);
    EXPECT_EQ(one.n_used, r.n_used);
    EXPECT_EQ(one.n_range, r.n_range);
    EXPECT_EQ(one.range_ave, r.range_ave);
}

} // namespace
