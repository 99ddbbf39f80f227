// `kelvane3 calib measure-servo-tail` through a real session against a
// simulated Kelvane4 card of four channels (fixed ports and addresses in a
// private network namespace, fixed module names in a private /dev/shm).
// The servo set-up captures four streams (gradient error, gradient
// estimate, servo output, marks: word s + 4 t), or eight with another
// channel (its servo output in stream 3; marks in streams 6 and 7); the
// marks of stream s (s <= 2) start at bit 5 s of the mark stream: the output's
// event at bit 10, its reset at 11; the other channel's event at bit 0 of
// stream 7.  The back end has 2 fraction bits.
//
// Channel 0 shows events at T = 2500 + 400 k (k = 0..12), marked for 20
// samples: its output steps from 1000 by 250 (even k) or 1000 (odd k) for
// 150 samples, its gradient error is 100 - r over the first 100 samples r
// after T, its estimate 7 throughout.

#include "klv3sim_harness.h"
#include "ko_test/e2e_helpers.h"
#include "linked_module.h"
#include "one_card_capture.h"

#include "datamod/mod_header.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using klv3cmd_test::Linked;

constexpr int kBufferBytes = 65536;
constexpr int kPre = 100, kPost = 200, kTotal = kPre + kPost;
constexpr int kEvents = 13;

int event_at(int k) {
    return 2500 + 400 * k;
}
int height(int k) {
    return k % 2 ? 1000 : 250;
}

struct Capture {
    int streams;
    std::vector<std::uint16_t> w;
    explicit Capture(int s) : streams(s), w(kBufferBytes / 2, 0) {}
    int num_t() const { return kBufferBytes / 2 / streams; }
    std::uint16_t &at(int stream, int t) {
        return w[static_cast<std::size_t>(stream + streams * t)];
    }
    // Mark `bit` of the mark stream of the four- or eight-stream layout.
    void mark(int stream, int bit, int from, int to) {
        for (int t = from; t < to; ++t) at(stream, t) |= static_cast<std::uint16_t>(1u << bit);
    }
};

// Channel 0 (streams 0..2, marks in stream `marks` from bit 0).
void channel0(Capture &cap, int marks) {
    for (int t = 0; t < cap.num_t(); ++t) {
        cap.at(1, t) = 7;
        cap.at(2, t) = 1000;
    }
    for (int k = 0; k < kEvents; ++k) {
        const int T = event_at(k);
        cap.mark(marks, 10, T, T + 20);
        for (int r = 0; r < 150; ++r)
            cap.at(2, T + r) = static_cast<std::uint16_t>(1000 + height(k));
        for (int r = 0; r < 100; ++r) cap.at(0, T + r) = static_cast<std::uint16_t>(100 - r);
    }
}

template <class T> T value(const Linked &m, int x, int y, int z = 0) {
    return *static_cast<const T *>(vy_get_ptr(m.mod, x, y, z));
}

bool has(const std::string &reply, const std::string &line) {
    return reply.find(line) != std::string::npos;
}

class MeasureServoTail : public klv3cmd_test::OneCardCapture {
  protected:
    MeasureServoTail() : OneCardCapture(kBufferBytes) {}
    void load(const Capture &cap) { load_words(cap.w); }
    std::string run(const std::string &qualifiers) {
        const std::string reply =
            cmd("kelvane3 calib measure-servo-tail 0 pre 100 post 200 " + qualifiers);
        EXPECT_EQ(reply.substr(reply.size() - 4), "* 0\n") << reply;
        return reply;
    }
};

// The gradient error summed over the window (its own event masked), over
// the 13 events, in units of 1/4.
double error_trace(int x) {
    double s = 0;
    for (int u = 1; u <= x; ++u) {
        const int r = u - kPre;
        if (r >= 20 && r < 100) s += 100 - r;
    }
    return s / 4;
}

TEST_F(MeasureServoTail, DefaultSearchAveragesAfterEveryEvent) {
    Capture cap(4);
    channel0(cap, 3);
    load(cap);
    const std::string reply = run("chan 0 average 'sv' persist 'pv'");
    EXPECT_TRUE(has(reply, "# Channel of card = 0\n")) << reply;
    Linked n("num_ave4"), ev("sv_event"), err("sv_error"), nerr("sv_num_error"), est("sv_est"),
        pe("pv_event00"), pr("pv_error00");
    ASSERT_TRUE(n.head && ev.head && err.head && nerr.head && est.head && pe.head && pr.head);
    EXPECT_EQ(value<std::uint32_t>(n, 0, 0), static_cast<std::uint32_t>(kEvents));
    EXPECT_EQ(err.h().num_t, 1u);
    EXPECT_EQ(pe.h().num_y, 2048u);
    for (int x : {0, kPre - 1, kPre, kPre + 19, kPre + 20, kPre + 50, kPre + 99, kTotal - 1})
        EXPECT_DOUBLE_EQ(value<double>(err, x, 0), error_trace(x)) << x;
    // The event's own samples are left out of the error.
    EXPECT_EQ(value<std::uint32_t>(nerr, kPre + 19, 0), 0u);
    EXPECT_EQ(value<std::uint32_t>(nerr, kPre + 20, 0), static_cast<std::uint32_t>(kEvents));
    // The output step rebuilt from its differences; the estimate's mean.
    const double mean_height = (7 * 250 + 6 * 1000) / 13.0;
    EXPECT_NEAR(value<double>(ev, kPre - 1, 0), 0, 1e-9);
    EXPECT_NEAR(value<double>(ev, kPre, 0), mean_height, 1e-9);
    EXPECT_NEAR(value<double>(ev, kPre + 149, 0), mean_height, 1e-9);
    EXPECT_NEAR(value<double>(ev, kPre + 150, 0), 0, 1e-9);
    EXPECT_DOUBLE_EQ(value<double>(est, 1, 0), 7);
    EXPECT_DOUBLE_EQ(value<double>(est, kTotal - 1, 0), 7);
}

TEST_F(MeasureServoTail, HeightRangesAndFirstAfterLast) {
    Capture cap(4);
    channel0(cap, 3);
    load(cap);
    run("chan 0 average 'hd' height-div 100");
    Linked nerr("hd_num_error");
    ASSERT_TRUE(nerr.head);
    ASSERT_EQ(nerr.h().num_t, 8u);
    // 250 goes to range 2, 1000 to the last range (7).
    for (int z = 0; z < 8; ++z)
        EXPECT_EQ(value<std::uint32_t>(nerr, kPre + 50, 0, z), z == 2 ? 7u : z == 7 ? 6u : 0u) << z;

    run("first 3 last 2 average 'none'");
    Linked n("num_ave4");
    ASSERT_TRUE(n.head);
    for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(value<std::uint32_t>(n, ch, 0), 0u);
}

// Channel 1's events at the same times (its output stepping by 500 or 1500
// for 10 samples); channel 0's own event overlaps every other pair.
TEST_F(MeasureServoTail, OtherChannelCases) {
    Capture cap(8);
    for (int t = 0; t < cap.num_t(); ++t) {
        cap.at(1, t) = 7;
        cap.at(2, t) = 1000;
        cap.at(3, t) = 2000;
    }
    const int kOther = 8;
    for (int k = 0; k < kOther; ++k) {
        const int T = 1500 + 300 * k;
        cap.mark(7, 0, T, T + 10);
        for (int r = 0; r < 150; ++r)
            cap.at(3, T + r) = static_cast<std::uint16_t>(2000 + (k % 2 ? 1500 : 500));
        if ((k / 2) % 2) cap.mark(6, 10, T + 3, T + 13);
    }
    load(cap);
    std::string reply = run("chan 0 average 'oc' other-chan 1 max-event 1000.0");
    EXPECT_TRUE(has(reply, "# Search for events from other_channel=1 using card=0, on stream 3, "
                           "mask 0x0001, dig-ana="))
        << reply;
    Linked n4("oc_num_error");
    ASSERT_TRUE(n4.head);
    ASSERT_EQ(n4.h().num_t, 4u);
    // (no event of the channel, small), (none, big), (overlap, small),
    // (overlap, big); the overlapping ones are masked from 7 samples
    // before to 35 after the channel's event.
    for (int z = 0; z < 4; ++z) EXPECT_EQ(value<std::uint32_t>(n4, kPre + 100, 0, z), 2u) << z;

    run("chan 0 average 'td' other-chan 1 max-event 1000.0 other-tdiff 4");
    Linked n12("td_num_error");
    ASSERT_TRUE(n12.head);
    ASSERT_EQ(n12.h().num_t, 12u);
    // An overlap starting 3 samples after the other event is within 4:
    // class 4 (cases 8 and 9).
    for (int z = 0; z < 12; ++z)
        EXPECT_EQ(value<std::uint32_t>(n12, kPre + 100, 0, z), z <= 1 || z == 8 || z == 9 ? 2u : 0u)
            << z;
}

// The map puts channel 1 north (neighbour 0) and channel 2 south
// (neighbour 2) of channel 0; with all servo outputs captured (16 streams:
// channel c's output in stream c + 2, its marks in stream 12 + (c + 2) / 3
// from bit 5 ((c + 2) % 3)), their events go to cases 0 and 1 (no event of
// the channel), the neighbours 4 and 6 have no source and are skipped.
TEST_F(MeasureServoTail, FourNeighboursFromTheMap) {
    Capture cap(16);
    for (int t = 0; t < cap.num_t(); ++t)
        for (int c = 0; c < 4; ++c) cap.at(c + 2, t) = 1000;
    for (int k = 0; k < 4; ++k) {
        const int T = 700 + 250 * k, c = k % 2 ? 2 : 1;
        cap.mark(12 + (c + 2) / 3, 5 * ((c + 2) % 3), T, T + 10);
        for (int r = 0; r < 100; ++r) cap.at(c + 2, T + r) = 1300;
    }
    load(cap);
    mh_com *head = nullptr;
    MOD_IMAGE *map = vy_mkmod("xtk_chan_map4", 256, 4, "Src", "Dst", DATA_LONG, &head);
    ASSERT_TRUE(map);
    *static_cast<std::uint32_t *>(vy_get_ptr(map, 1, 0, 0)) = 0x80;
    *static_cast<std::uint32_t *>(vy_get_ptr(map, 2, 0, 0)) = 0x82;
    munlink(head);
    const std::string reply = run("chan 0 average 'nb' other-near4");
    EXPECT_TRUE(has(reply, "# Search for events from other_channel=1 using card=0, on stream 3, "
                           "mask 0x0001, dig-ana="))
        << reply;
    EXPECT_TRUE(has(reply, "# Search for events from other_channel=2 using card=0, on stream 4, "
                           "mask 0x0020, dig-ana="));
    Linked nerr("nb_num_error"), n("num_ave4");
    ASSERT_TRUE(nerr.head && n.head);
    ASSERT_EQ(nerr.h().num_t, 8u);
    EXPECT_EQ(value<std::uint32_t>(n, 0, 0), 4u);
    for (int z = 0; z < 8; ++z)
        EXPECT_EQ(value<std::uint32_t>(nerr, kPre + 100, 0, z), z <= 1 ? 2u : 0u) << z;
}

// A reset inside the scan restarts the period's phase: triggers at the
// scan's start + pre + 30 + 100 k before it, at its end + pre + 30 + 100 k
// after it, none within 40 samples before it.
TEST_F(MeasureServoTail, AsyncTriggersFollowTheLastResetEnd) {
    Capture cap(4);
    for (int t = 0; t < cap.num_t(); ++t) cap.at(2, t) = 1000;
    cap.mark(3, 11, 3000, 3050);
    // The error marks the samples 30 after each period start from the
    // reset's end.
    for (int t = 3049 + kPre + 30; t < cap.num_t(); t += 100) cap.at(0, t) = 9;
    load(cap);
    run("chan 0 average 'as' async 100 async-offset 30");
    Linked n("num_ave4"), err("as_num_error"), sum("as_error");
    ASSERT_TRUE(n.head && err.head && sum.head);
    const int num_t = cap.num_t(), extra = kPre / 2, t0 = num_t / 4 + kPre + extra;
    int expected = 0;
    for (int t = t0 + kPre + 30; t <= 3000 - 41; t += 100) ++expected;
    for (int t = 3049 + kPre + 30; t < num_t - (extra + kPost) - 1; t += 100) ++expected;
    EXPECT_EQ(value<std::uint32_t>(n, 0, 0), static_cast<std::uint32_t>(expected));
}

// With accum-d the error is kept where the servo accumulates (here always)
// up to reset-pre samples before the next reset; a reset closer than that
// to the window's start leaves nothing of the window.
TEST_F(MeasureServoTail, AccumulateMaskEndsBeforeTheNextReset) {
    Capture cap(4);
    for (int t = 0; t < cap.num_t(); ++t) cap.at(2, t) = 1000;
    cap.mark(3, 0, 0, cap.num_t()); // accumulate
    cap.mark(3, 11, 3000, 3050);
    load(cap);
    const int reset_pre = 250;
    run("chan 0 average 'ad' async 100 async-offset 30 accum-d reset-pre " +
        std::to_string(reset_pre));
    Linked nerr("ad_num_error"), n("num_ave4");
    ASSERT_TRUE(nerr.head && n.head);
    const int num_t = cap.num_t(), extra = kPre / 2, t0 = num_t / 4 + kPre + extra;
    std::vector<int> cuts; // where each trigger's mask ends
    for (int t = t0 + kPre + 30; t <= 3000 - 41; t += 100)
        cuts.push_back(3000 < t + kPost ? std::max(3000 - t - reset_pre + kPre, 0) : kTotal);
    for (int t = 3049 + kPre + 30; t < num_t - (extra + kPost) - 1; t += 100)
        cuts.push_back(kTotal);
    ASSERT_EQ(value<std::uint32_t>(n, 0, 0), cuts.size());
    EXPECT_EQ(cuts[cuts.size() - 49], 0) << "the trigger 72 samples before the reset";
    for (int x : {1, 10, 21, 22, 100, kTotal - 1}) {
        std::uint32_t expected = 0;
        for (int c : cuts) expected += x < c ? 1 : 0;
        EXPECT_EQ(value<std::uint32_t>(nerr, x, 0), expected) << x;
    }
}

// search-glitch: a trigger where the output leaves a run of equal values
// longer than the limit; the event/glitch cases need eg-cases, without it
// every trigger goes to the one plane.
TEST_F(MeasureServoTail, GlitchPaddingTriggersAndTheirCases) {
    Capture cap(4);
    for (int t = 0; t < cap.num_t(); ++t) cap.at(2, t) = 1000;
    for (int k = 0; k < kEvents; ++k) {
        const int T = event_at(k);
        cap.at(2, T) = 1001;
        if (k % 2 == 0) cap.mark(3, 10, T, T + 5);
    }
    load(cap);
    run("chan 0 average 'g1' search-glitch 3");
    Linked one("g1_num_error");
    ASSERT_TRUE(one.head);
    ASSERT_EQ(one.h().num_t, 1u);
    EXPECT_EQ(value<std::uint32_t>(one, kPre + 100, 0), static_cast<std::uint32_t>(kEvents));

    run("chan 0 average 'g4' search-glitch 3 eg-cases");
    Linked four("g4_num_error");
    ASSERT_TRUE(four.head);
    ASSERT_EQ(four.h().num_t, 4u);
    // The event mark is set at the trigger (case 2) for every other one;
    // the others' runs of padding began inside the previous one's mark
    // (case 1).
    const std::uint32_t counts[] = {0, 6, 7, 0};
    for (int z = 0; z < 4; ++z) EXPECT_EQ(value<std::uint32_t>(four, kPre + 100, 0, z), counts[z]);
}

TEST_F(MeasureServoTail, RefusalsBeforeAnyModule) {
    const struct {
        const char *qualifiers, *line;
    } cases[] = {
        {"persist 'p' other-near8", "! ERROR: persistence views hold at most 8 cases and "
                                    "channels 0..127\n"},
        {"persist 'p' other-chan 1 max-event 10.0 other-tdiff 4",
         "! ERROR: persistence views hold at most 8 cases and channels 0..127\n"},
        {"average 'a' other-next chan 3",
         "! ERROR: other-next: channel 3, the last of the last card, has no next channel\n"},
        {"", "! ERROR : Please enable at lest 1 display mode\n"},
        {"average 'a' pre 0", "! ERROR: Expected pre in range 1..10000 not 0\n"},
        {"average 'a' post 10001", "! ERROR: Expected post in range 1..10000 not 10001\n"},
        {"average 'a' last 4", "! ERROR : expected 0 <= las-chan <= 3 , not 4\n"},
    };
    for (const auto &k : cases)
        EXPECT_EQ(cmd(std::string("kelvane3 calib measure-servo-tail 0 ") + k.qualifiers),
                  std::string(k.line) + "* -1\n")
            << k.qualifiers;
    EXPECT_FALSE(Linked("num_ave4").head);
    EXPECT_FALSE(Linked("a_error").head);
}

} // namespace
