// `kelvane3 calib measure-resets2` through a real session against a
// simulated Kelvane4 card of four channels (fixed ports and addresses in a
// private network namespace, fixed module names in a private /dev/shm).
// The card's scope buffer is laid out with `stream6 c0 load` in the
// 16-stream layout: stream s of sample t at word s + 16 t, channel c's ADC in
// stream c and its marks in stream 12 + c / 3 from bit 5 (c % 3).  The input
// set-up puts a channel's reset on mark 0; the trigger set-up its hardware
// event on mark 1 and its reset on mark 2.

#include "klv3sim_harness.h"
#include "ko_test/e2e_helpers.h"
#include "linked_module.h"
#include "one_card_capture.h"

#include "datamod/mod_header.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using klv3cmd_test::Linked;

constexpr int kStreams = 16;
constexpr int kBufferBytes = 131072;
constexpr int kNumT = kBufferBytes / 2 / kStreams; // 4096 samples per stream
constexpr int kPre = 40, kPost = 40, kW = kPre + kPost;

struct Capture {
    std::vector<std::uint16_t> w = std::vector<std::uint16_t>(kStreams * kNumT, 0);
    std::uint16_t &at(int stream, int t) {
        return w[static_cast<std::size_t>(stream + kStreams * t)];
    }
    // Channel c's ADC over samples [from, to).
    void level(int c, int from, int to, int v) {
        for (int t = from; t < to; ++t) at(c, t) = static_cast<std::uint16_t>(v);
    }
    // Mark k of channel c over samples [from, to).
    void mark(int c, int k, int from, int to) {
        for (int t = from; t < to; ++t)
            at(12 + c / 3, t) |= static_cast<std::uint16_t>(1u << (5 * (c % 3) + k));
    }
};

template <class T> T value(const Linked &m, int x, int y, int t = 0) {
    return *static_cast<const T *>(vy_get_ptr(m.mod, x, y, t));
}

class MeasureResets2 : public klv3cmd_test::OneCardCapture {
  protected:
    MeasureResets2() : OneCardCapture(kBufferBytes) {}
    void load(const Capture &cap) { load_words(cap.w); }
    std::string run(const std::string &qualifiers) {
        const std::string reply =
            cmd("kelvane3 calib measure-resets2 0 pre 40 post 40 " + qualifiers);
        EXPECT_EQ(reply.substr(reply.size() - 4), "* 0\n") << reply;
        return reply;
    }
};

bool has(const std::string &reply, const std::string &line) {
    return reply.find(line) != std::string::npos;
}

// Channel 0 resets over [T + 1, T + 41) at 1500, 2000 and 2500, its ADC
// 30000 until T, 10000 over T + 1 .. T + 5 and 2000 after; channel 1 steps by -30 five samples
// after each reset end; channel 2 shows one reset-mark sample inside the second window; channel 3
// jumps from 800 to 16000 inside the third (whether the window follows the reset's end or its
// start).
Capture reset_capture() {
    Capture cap;
    cap.level(0, 0, kNumT, 30000);
    cap.level(1, 0, kNumT, 20000);
    cap.level(2, 0, kNumT, 5000);
    cap.level(3, 0, kNumT, 800);
    for (int T : {1500, 2000, 2500}) {
        cap.mark(0, 0, T + 1, T + 41);
        cap.level(0, T + 1, T + 6, 10000);
        cap.level(0, T + 6, T + 300, 2000);
        cap.level(1, T + 45, T + 300, 19970);
    }
    cap.mark(2, 0, 2020, 2021);
    cap.level(3, 2520, 2521, 16000);
    return cap;
}

TEST_F(MeasureResets2, ResetEndsAndStartsWithWindowRejections) {
    load(reset_capture());
    for (const bool start : {false, true}) {
        SCOPED_TRACE(start ? "align-start" : "reset end");
        const std::string reply =
            run(std::string("src 0 average 'av' persist 'pe' stop-start 'ss' reset-time 'rt' "
                            "stop-start-scatter 'sc'") +
                (start ? " align-start" : ""));
        EXPECT_TRUE(has(reply, "# Source Channel = 0: card=0, chan=0 => src_stream=0\n"
                               "# event_mask=0000, reset_mask = 0001, glob_reset_mask=0000\n"))
            << reply;
        EXPECT_TRUE(has(reply, "# num_raw_trig=3, num_cleaned_digitally=0, num_good_height=0\n"));
        EXPECT_TRUE(has(reply, "# WARNING: Large jump in data from 800 to 16000 detected  Src "
                               "chan 0, Dst=3 t=(2520, 0)\n"));
        EXPECT_FALSE(has(reply, "detected reset bit set"));
        EXPECT_TRUE(has(reply, "# Number of destination chunks ignored due to suspected sign "
                               "extend wrapping = 1\n"));

        Linked n("num_ave_phase1_4x4"), agg("aggressor_ave_phase1_4x4"), a0("av_phase1_00"),
            a1("av_phase1_01"), p0("pe_phase1_00"), mca("xtk_mca_phase1_4");
        ASSERT_TRUE(n.head && agg.head && a0.head && a1.head && p0.head && mca.head);
        EXPECT_EQ(a0.h().num_x, static_cast<std::uint32_t>(kW));
        EXPECT_EQ(a0.h().num_y, 6u) << "N rows and two working rows";
        EXPECT_EQ(p0.h().num_y, 2048u) << "65536 / scale-reset 32";
        EXPECT_EQ(value<std::uint32_t>(n, 0, 0), 3u);
        EXPECT_EQ(value<std::uint32_t>(n, 0, 1), 3u);
        EXPECT_EQ(value<std::uint32_t>(n, 0, 2), 2u) << "the window with a reset mark";
        EXPECT_EQ(value<std::uint32_t>(n, 0, 3), 2u) << "the window with the jump";
        EXPECT_EQ(value<double>(agg, 0, 1), 0.0) << "no height in reset mode";
        // The trigger lies at the reset end (T + 40) or at its start (T).
        const int trig_from_t = start ? 0 : 40;
        for (int x : {0, kPre, kPre + 1, kW - 1}) {
            const int t = x - kPre + trig_from_t; // relative to T
            EXPECT_EQ(value<double>(a0, x, 0), t <= 0 ? 30000 : t <= 5 ? 10000 : 2000) << x;
            EXPECT_EQ(value<double>(a1, x, 0), t < 45 ? 0 : -30) << x;
        }
        // Starts at 30000, stops min(A(end + 1), A(end + 51)) = 2000; the
        // reset lasts 40 samples, the ADC falls below 12288 at its start
        // and below 4096 five samples on.
        Linked ss("ss"), sc("sc_00"), rt("rt");
        ASSERT_TRUE(ss.head && sc.head && rt.head);
        EXPECT_EQ(value<double>(ss, 0, 2), 30000);
        EXPECT_EQ(value<double>(ss, 0, 8), 2000);
        EXPECT_EQ(value<std::uint32_t>(sc, 30000 / 256, 2000 / 256), 3u);
        for (auto [row, v] :
             std::vector<std::pair<int, double>>{{0, 40}, {1, 0}, {2, 5}, {3, 0}, {4, 0}, {5, 0}})
            EXPECT_EQ(value<double>(rt, 0, row), v) << row;
    }
}

// With a tolerance of 20, channel 1 (its level moving by 30 across each
// window) is never averaged; with check-others -1 no trigger is used for
// any destination; with check-others 2, channel 2 (whose neighbour 0 is
// channel 1) is dropped too, and channel 3's neighbour 1, channel 9 of a
// four-channel path, is ignored.  A tolerance of 0 finds no destination
// quiet.
TEST_F(MeasureResets2, QuietDestinationsAndBusyNeighbours) {
    load(reset_capture());
    mh_com *head = nullptr;
    MOD_IMAGE *map = vy_mkmod("xtk_chan_map4", 256, 4, "Src", "Dst", DATA_LONG, &head);
    ASSERT_TRUE(map);
    *static_cast<std::uint32_t *>(vy_get_ptr(map, 1, 2, 0)) = 0x80;
    *static_cast<std::uint32_t *>(vy_get_ptr(map, 9, 3, 0)) = 0x81;
    const struct {
        const char *others;
        unsigned d1, d2, d3;
    } cases[] = {{"event-tolerance 20.0", 0, 2, 2},
                 {"event-tolerance 20.0 check-others -1", 0, 0, 0},
                 {"event-tolerance 20.0 check-others 2", 0, 0, 2},
                 {"event-tolerance 0.0", 0, 0, 0}};
    for (const auto &k : cases) {
        run(std::string("src 0 average 'q' ") + k.others);
        Linked n("num_ave_phase1_4x4");
        ASSERT_TRUE(n.head);
        EXPECT_EQ(value<std::uint32_t>(n, 0, 0), 3u) << k.others;
        EXPECT_EQ(value<std::uint32_t>(n, 0, 1), k.d1) << k.others;
        EXPECT_EQ(value<std::uint32_t>(n, 0, 2), k.d2) << k.others;
        EXPECT_EQ(value<std::uint32_t>(n, 0, 3), k.d3) << k.others;
    }
    munlink(head);
}

TEST_F(MeasureResets2, PhasesPassesAndPlayback) {
    load(reset_capture());
    const std::string reply = run("src 0 average 'ph' num-pass 2 two-phase auto-height "
                                  "playback \"echo 'pass%d'\"");
    std::string passes;
    for (std::size_t at = reply.find("pass"); at != std::string::npos;
         at = reply.find("pass", at + 1))
        if (reply.compare(at, 5, "pass0") == 0 || reply.compare(at, 5, "pass1") == 0)
            passes += reply.substr(at, 5) + " ";
    EXPECT_EQ(passes, "pass0 pass1 pass1 pass1 ") << reply;
    for (int p = 1; p <= 3; ++p) {
        Linked n("num_ave_phase" + std::to_string(p) + "_4x4"),
            a("ph_phase" + std::to_string(p) + "_03");
        ASSERT_TRUE(n.head && a.head) << p;
        EXPECT_EQ(value<std::uint32_t>(n, 0, 0), 6u) << p;
    }
    EXPECT_FALSE(Linked("num_ave_phase4_4x4").head);
    // The widest window leaves no samples to scan in a capture of 4096.
    const std::string wide =
        cmd("kelvane3 calib measure-resets2 0 src 0 average 'wide' pre 2000 post 2000 "
            "glitch-thres -50");
    EXPECT_NE(wide.find("# num_raw_trig=0, num_cleaned_digitally=0, num_good_height=0\n"),
              std::string::npos)
        << wide;
    EXPECT_EQ(wide.substr(wide.size() - 4), "* 0\n");
    Linked w("wide_phase1_00");
    ASSERT_TRUE(w.head);
    EXPECT_EQ(w.h().num_x, 4000u);
    // A row without counts keeps its limits.
    EXPECT_TRUE(has(reply, "# Chan 0 found max 0 at 0\n# Chan 0: no counts, limits unchanged\n"));
}

// Hardware events of channel 0 (mark 1 over ten samples from the rising
// edge; resets on mark 2) at 1200 (a step of 1500), 1500 (880), 1800 (2080
// that settles to 1990 thirty samples on), 2100 (2080 settling to 2050) and
// 2400, fifteen samples after a reset.  Channel 1 steps by 15 two samples
// after each event; channel 2 shows an event of its own during the first;
// channel 3 jumps from 800 to 16000 during the third.
Capture event_capture() {
    Capture cap;
    cap.level(1, 0, kNumT, 20000);
    cap.level(2, 0, kNumT, 5000);
    cap.level(3, 0, kNumT, 800);
    int level0 = 10000, level1 = 20000;
    cap.level(0, 0, kNumT, level0);
    auto event = [&](int e, int near, int ends) {
        cap.mark(0, 1, e, e + 10);
        cap.level(0, e, e + 30, level0 + near);
        level0 += ends;
        cap.level(0, e + 30, kNumT, level0);
        level1 += 15;
        cap.level(1, e + 2, kNumT, level1);
    };
    event(1200, 1500, 1500);
    event(1500, 880, 880);
    event(1800, 2080, 1990);
    event(2100, 2080, 2050);
    cap.mark(0, 2, 2360, 2386);
    cap.mark(0, 1, 2400, 2410);
    cap.mark(2, 1, 1210, 1212);
    cap.level(3, 1805, 1806, 16000);
    return cap;
}

TEST_F(MeasureResets2, HardwareEventsHeightsAndSeparateRows) {
    load(event_capture());
    const std::string reply =
        run("src 0 hw-event sep-detected average 'hw' min-event 1000.0 max-event 2000.0");
    EXPECT_TRUE(has(reply, "# event_mask=0002, reset_mask = 0004, glob_reset_mask=0010\n"))
        << reply;
    // 880 fails the near minimum (900); both 2080s pass the near maximum
    // (2100) and only the one settling to 1990 the ends maximum; the event
    // after the reset is no candidate.
    EXPECT_TRUE(has(reply, "# num_raw_trig=4, num_cleaned_digitally=4, num_good_height=3\n"));
    EXPECT_TRUE(has(reply, "# WARNING: Large jump in data from 800 to 16000 detected  Src "
                           "chan 0, Dst=3 t=(1805, 0)\n"));

    Linked n("num_ave_phase1_8x4"), agg("aggressor_ave_phase1_8x4"), a0("hw_phase1_00"),
        a1("hw_phase1_01"), a2("hw_phase1_02"), mca("xtk_mca_phase1_4");
    ASSERT_TRUE(n.head && agg.head && a0.head && a1.head && a2.head && mca.head);
    EXPECT_EQ(a1.h().num_y, 10u) << "2N rows and two working rows";
    EXPECT_EQ(value<std::uint32_t>(n, 0, 0), 2u);
    EXPECT_EQ(value<std::uint32_t>(n, 0, 1), 2u);
    EXPECT_EQ(value<std::uint32_t>(n, 0, 2), 1u);
    EXPECT_EQ(value<std::uint32_t>(n, 4, 2), 1u) << "the destination's own event: row N + src";
    EXPECT_EQ(value<std::uint32_t>(n, 0, 3), 1u);
    EXPECT_EQ(value<double>(agg, 0, 0), 1745.0);
    EXPECT_EQ(value<double>(agg, 0, 1), 1745.0);
    EXPECT_EQ(value<double>(a0, kPre - 1, 0), 0.0);
    EXPECT_EQ(value<double>(a0, kPre, 0), (1500 + 2080) / 2.0);
    EXPECT_EQ(value<double>(a0, kW - 1, 0), 1745.0);
    EXPECT_EQ(value<double>(a1, kPre + 1, 0), 0.0);
    EXPECT_EQ(value<double>(a1, kPre + 2, 0), 15.0);
    EXPECT_EQ(value<double>(a2, kPre + 2, 4), 0.0);
    // Near heights of every cleaned event, ends heights of those of good
    // near height.
    for (auto [bin, z, k] : std::vector<std::tuple<int, int, unsigned>>{{1500, 0, 1},
                                                                        {880, 0, 1},
                                                                        {2080, 0, 2},
                                                                        {1500, 1, 1},
                                                                        {1990, 1, 1},
                                                                        {2050, 1, 1},
                                                                        {880, 1, 0}})
        EXPECT_EQ(value<std::uint32_t>(mca, bin, 0, z), k) << bin << " " << z;

    // The limits of the second phase come from the first phase's peaks:
    // near 0.9 .. 1.2 x 2080, ends 0.9 .. 1.2 x 880 (the first of equal
    // peaks), which no event meets on both.
    const std::string ah = run("src 0 hw-event average 'ah' auto-height");
    EXPECT_TRUE(has(ah, "# Chan 0 found max 2 at 2080\n# Chan 0: Near Event : Min = 1872, "
                        "Max=2496\n# Chan 0 found max 1 at 880\n# Chan 0: At Ends : Min = "
                        "792, Max=1056\n"))
        << ah;
    Linked n1("num_ave_phase1_4x4"), n2("num_ave_phase2_4x4");
    ASSERT_TRUE(n1.head && n2.head);
    EXPECT_EQ(value<std::uint32_t>(n1, 0, 0), 4u);
    EXPECT_EQ(value<std::uint32_t>(n2, 0, 0), 0u);

    // corrected takes the servo output: the event on mark 0, the reset on 1.
    const std::string co = run("src 0 corrected average 'co'");
    EXPECT_TRUE(has(co, "# event_mask=0001, reset_mask = 0002, glob_reset_mask=0000\n")) << co;
}

TEST_F(MeasureResets2, Refusals) {
    const std::string m = "kelvane3 calib measure-resets2 0 ";
    ko_test::expect_replies(
        *c,
        {
            {m + "average 'a' pre 0", "! ERROR: Expected pre in range 1..2000 not 0\n* -1\n"},
            {m + "average 'a' post 2001",
             "! ERROR: Expected post in range 1..2000 not 2001\n* -1\n"},
            {m + "average 'a' scale-reset 0", "! ERROR : expected scale-reset > 0, not 0\n* -1\n"},
            {m + "average 'a' scale-reset -4",
             "! ERROR : expected scale-reset > 0, not -4\n* -1\n"},
            {m + "average 'a' col-sat -1",
             "! ERROR : expected colour saturation control > 0, not -1\n* -1\n"},
            {m + "average 'a' first-src 4", "! ERROR : expected 0 <= src <= 3 , not 4\n* -1\n"},
            {m + "average 'a' glitch-thres 5",
             "! ERROR : expected -10000 <= glitch_thres <= 0 , not 5\n* -1\n"},
            {m + "average 'a' check-others 17",
             "! ERROR, Expected  check all others mapped channel number to be 1..16\n* -1\n"},
            {m + "average 'a' check-others 4",
             "! ERROR: Cannot open xtk map module name xtk_chan_map4. Required to check others "
             "by neb number. Please generate first using kelvane3 calib xtk-fixed-map\n* -1\n"},
            {m + "reset-time 'rt' stop-start 'ss'",
             "! ERROR : Please enable at lest 1 display mode\n* -1\n"},
        });
    // Nothing was made by a refused command.
    EXPECT_FALSE(Linked("xtk_mca_phase1_4").head);

    start("gen1", 0x00001003);
    EXPECT_EQ(cmd(m + "average 'a'"), "! ERROR: Please use the original kelvane3 calib resets "
                                      "command for Kelvane3 systems\n* -1\n");
}

TEST_F(MeasureResets2, InterruptEndsTheMeasurement) {
    load(event_capture());
    c->send_line("kelvane3 calib measure-resets2 0 pre 40 post 40 hw-event average 'i' "
                 "num-pass 100000");
    std::string seen = c->read_until_contains("# num_raw_trig=");
    server->process().signal(SIGINT);
    seen += c->read_until("> ", std::chrono::seconds(60));
    seen = ko_test::crlf_to_lf(seen);
    EXPECT_NE(seen.find("! STOPPED By ^c\n* -1\n> "), std::string::npos) << seen;
    EXPECT_EQ(seen.find("sign extend wrapping"), std::string::npos) << "no summary";
    EXPECT_EQ(cmd("echo 'served'"), "served\n* 0\n");
}

} // namespace
