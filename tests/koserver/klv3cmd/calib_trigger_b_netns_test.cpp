// `kelvane3 calib measure-trigger-b` and `measure-mwd` through a real
// session against two simulated Kelvane4 cards of four channels (path 0 of
// eight channels; fixed ports and addresses in a private network namespace,
// fixed module names in a private /dev/shm).  Each card's scope buffer is
// laid out with `stream6 cN load` in the 16-stream layout: stream s of
// sample t at word s + 16 t, channel c's signal in stream c and its marks in
// stream 12 + c / 3 from bit 5 (c % 3): OTD on mark 0, CFD on mark 1.
//
// An event at T is a pulse: the signal climbs from the baseline by a tenth
// of its height per sample over T .. T + 9, holds, and falls back at
// T + 205; CFD is set over T .. T + 4 and OTD over T - 2 .. T + w (the
// event's width w).  Events are 290 samples apart, so the windows of the
// default pre 40 / post 160 (and the 40-sample height means beyond them)
// never overlap.

#include "fixed_ports.h"
#include "klv3sim_harness.h"
#include "ko_test/e2e_helpers.h"
#include "linked_module.h"
#include "netns.h"
#include "private_shm.h"

#include "datamod/mod_header.h"
#include "ko_test/eventually.h"
#include "ko_test/timing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using klv3cmd_test::Linked;
using namespace std::chrono_literals;

constexpr std::uint32_t kKelvane4 = 0x00031003;
constexpr int kStreams = 16;
constexpr int kBase = 2000;
constexpr int kPre = 40, kPost = 160, kW = kPre + kPost;
constexpr int kSpacing = 290, kEvents = 27;
const char *const kNames[] = {"c0", "c1"};
const char *const kAddrs[] = {"127.0.0.1", "127.0.0.2"};

int slot(int k) {
    return kSpacing * (k + 1);
}

struct Capture {
    int num_t;
    std::vector<std::uint16_t> w;
    explicit Capture(int n) : num_t(n), w(static_cast<std::size_t>(kStreams * n), 0) {
        for (int c = 0; c < 4; ++c) level(c, 0, n, kBase);
    }
    std::uint16_t &at(int stream, int t) {
        return w[static_cast<std::size_t>(stream + kStreams * t)];
    }
    void level(int c, int from, int to, int v) {
        for (int t = from; t < to; ++t) at(c, t) = static_cast<std::uint16_t>(v);
    }
    void mark(int c, int k, int from, int to) {
        for (int t = from; t < to; ++t)
            at(12 + c / 3, t) |= static_cast<std::uint16_t>(1u << (5 * (c % 3) + k));
    }
    void event(int c, int T, int height, int width) {
        for (int j = 0; j < 205; ++j)
            at(c, T + j) = static_cast<std::uint16_t>(kBase + height * std::min(j + 1, 10) / 10);
        mark(c, 1, T, T + 5);
        mark(c, 0, T - 2, T + width + 1);
    }
};

// Card 0: channel 0 heights 1000, 1100, 1200 and widths 1, 2, 3 in turn;
// channel 1 a second CFD pulse (no signal) 60 samples after event 5, a
// pile-up; channel 2 one event (13) with an overshoot of 300 from T + 22 to
// T + 40, out of shape; channel 3 one event (3) with a step of 500 at
// T + 100, a glitch.  Card 1: channels 4..6 heights 1300 + 100 (c - 4), no
// event on channel 7.
std::vector<Capture> event_captures() {
    std::vector<Capture> cards(2, Capture(8192));
    for (int k = 0; k < kEvents; ++k) {
        const int T = slot(k);
        cards[0].event(0, T, 1000 + 100 * (k % 3), 1 + k % 3);
        for (int c = 1; c <= 3; ++c) cards[0].event(c, T, 1000, 2);
        for (int c = 0; c < 3; ++c) cards[1].event(c, T, 1300 + 100 * c, 2);
    }
    cards[0].mark(1, 1, slot(5) + 60, slot(5) + 63);
    for (int t = slot(13) + 20; t <= slot(13) + 40; ++t)
        cards[0].at(2, t) =
            static_cast<std::uint16_t>(kBase + 1000 + std::min(100 * (t - slot(13) - 19), 300));
    cards[0].level(3, slot(3) + 100, slot(3) + 205, kBase + 1500);
    return cards;
}

template <class T> T value(const Linked &m, int x, int y, int t = 0) {
    return *static_cast<const T *>(vy_get_ptr(m.mod, x, y, t));
}
// The data bytes of a module, to compare two of them.
std::string bytes(const Linked &m) {
    const auto &h = m.h();
    const int es = datamod_elem_size(h.data_type);
    const std::size_t n = std::size_t{h.num_x} * h.num_y * es;
    return std::string(static_cast<const char *>(vy_get_ptr(m.mod, 0, 0, 0)), n);
}
int occurrences(const std::string &text, const std::string &what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class MeasureTriggerB : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_NETNS("127.0.0.2", "127.0.0.64", "127.0.0.68");
        KO_REQUIRE_PRIVATE_SHM();
        sim = std::make_unique<ko_test::Klv3Sim>();
    }
    void TearDown() override {
        c.reset();
        server.reset();
    }
    // Two cards whose scope buffers hold `num_t` samples of 16 streams, a
    // fresh ko.server and path 0 over both.
    // `w1`: the cards' firmware feature word 1.
    void start(int num_t, std::uint32_t w1 = 0) {
        c.reset();
        server.reset();
        for (const auto &e : std::filesystem::directory_iterator("/dev/shm"))
            std::filesystem::remove(e.path());
        for (int i = 0; i < 2; ++i) {
            const std::string n = kNames[i];
            sim->card(n, "gen2", ko_test::at_fixed_ports(kAddrs[i]));
            sim->ok("clear " + n);
            sim->board(n, kKelvane4, 4, 0, w1, 0);
            sim->ok("dma " + n + " size 2 " + std::to_string(2 * kStreams * num_t));
        }
        server = std::make_unique<ko_test::ServerProcess>(KO_SERVER_PATH);
        c = server->connect();
        ASSERT_EQ(cmd("kelvane3 config 2 2 0 baseIP '127.0.0.0'"), "* 0\n")
            << server->process().output();
    }
    void load(std::vector<Capture> cards) {
        for (int i = 0; i < 2; ++i) {
            const auto &w = cards[static_cast<std::size_t>(i)].w;
            const std::string f = (dir / ("card" + std::to_string(i))).string();
            std::ofstream(f, std::ios::binary)
                .write(reinterpret_cast<const char *>(w.data()),
                       static_cast<std::streamsize>(2 * w.size()));
            ASSERT_EQ(sim->ok(std::string("stream6 ") + kNames[i] + " load 2 0 " + f),
                      "* loaded " + std::to_string(w.size()) + "\n");
        }
    }
    std::string cmd(const std::string &line) { return c->command(line, std::chrono::seconds(240)); }
    std::string run(const std::string &qualifiers) {
        const std::string reply = cmd("kelvane3 calib measure-trigger-b 0 " + qualifiers);
        EXPECT_TRUE(reply.ends_with("* 0\n")) << reply;
        return reply;
    }

    ko_test::TempDir dir;
    std::unique_ptr<ko_test::Klv3Sim> sim;
    std::unique_ptr<ko_test::ServerProcess> server;
    std::unique_ptr<ko_test::TcpClient> c;
};

// One phase of two passes with averages, persistence and width classes, run
// by a worker per card; the same run in the handler's thread leaves the
// same modules.
TEST_F(MeasureTriggerB, OnePhaseAveragesClassesAndThreadsAgree) {
    start(8192);
    load(event_captures());
    const std::string reply = run("average 'ta' persist 'tp' col-sat 1 num-pass 2 by-width 4 "
                                  "playback \"echo 'pb%d'\"");
    EXPECT_EQ(occurrences(reply, "pb0\n"), 1) << reply;
    EXPECT_EQ(occurrences(reply, "pb1\n"), 1) << reply;
    EXPECT_EQ(occurrences(reply, "# Thread index 1 finished: Card 1...1 , Stream 0...3\n"), 1);

    Linked mca("mca_phase1_8"), n("num_ave_phase1_8"), a0("ta_phase1_00"), a5("ta_phase1_05"),
        p0("tp_phase1_00"), bw("ta_by_width_phase1_00"), nbw("num_ave_by_width_phase1_4x8");
    ASSERT_TRUE(mca.head && n.head && a0.head && a5.head && p0.head && bw.head && nbw.head);
    EXPECT_EQ(mca.h().num_x, 4096u);
    EXPECT_EQ(mca.h().num_y, 8u);
    EXPECT_EQ(a0.h().data_type, 4);
    EXPECT_EQ(a0.h().num_x, unsigned(kW));
    EXPECT_EQ(a0.h().num_y, 12u);
    EXPECT_EQ(p0.h().num_y, 1000u);
    EXPECT_EQ(bw.h().num_y, 25u);
    EXPECT_EQ(nbw.h().num_x, 4u);
    EXPECT_EQ(nbw.h().num_y, 8u);
    EXPECT_FALSE(std::filesystem::exists("/dev/shm/ta_phase2_00"));

    // Every event of both passes; channel 1's second CFD pulse fails the
    // height test (its signal falls back within the window), channel 3's
    // glitch is taken (no end-of-glitch test).
    const std::uint32_t counts[] = {54, 54, 54, 54, 54, 54, 54, 0};
    for (int ch = 0; ch < 8; ++ch) EXPECT_EQ(value<std::uint32_t>(n, ch, 0), counts[ch]) << ch;
    for (int h : {1000, 1100, 1200}) EXPECT_EQ(value<std::uint32_t>(mca, h, 0), 18u) << h;
    EXPECT_EQ(value<std::uint32_t>(mca, 1400, 5), 54u) << "card 1's second channel";

    // Channel 0: the mean of the three heights, their deviation, the marks'
    // fractions.
    EXPECT_EQ(value<double>(a0, 0, 0), 0.0);
    EXPECT_DOUBLE_EQ(value<double>(a0, kPre + 4, 0), 550.0);
    EXPECT_DOUBLE_EQ(value<double>(a0, kW - 1, 0), 1100.0);
    EXPECT_NEAR(value<double>(a0, kW - 1, 4), std::sqrt(20000.0 / 3), 1e-9);
    EXPECT_EQ(value<double>(a0, kPre - 1, 2), 0.0);
    EXPECT_EQ(value<double>(a0, kPre, 2), 1.0);
    EXPECT_EQ(value<double>(a0, kPre + 4, 2), 1.0);
    EXPECT_EQ(value<double>(a0, kPre + 5, 2), 0.0);
    EXPECT_EQ(value<double>(a0, kPre - 2, 1), 1.0);
    EXPECT_DOUBLE_EQ(value<double>(a0, kPre + 3, 1), 1.0 / 3) << "width 3 only";
    EXPECT_EQ(value<double>(a0, kPre + 3, 3), 0.0) << "no servo-OTD";
    for (int r = 5; r < 12; ++r) EXPECT_EQ(value<double>(a0, kW - 1, r), 0.0);
    EXPECT_DOUBLE_EQ(value<double>(a5, kW - 1, 0), 1400.0);
    EXPECT_EQ(value<double>(a5, kW - 1, 4), 0.0);

    // Width classes 1..3 (heights 1000, 1100, 1200 in turn): means, OTD and
    // CFD fractions, counts in the last row and in the count module.
    for (int k = 1; k <= 3; ++k) {
        EXPECT_DOUBLE_EQ(value<double>(bw, kW - 1, k), 900.0 + 100 * k) << k;
        EXPECT_EQ(value<double>(bw, kPre + k, 4 + k), 1.0) << k;
        EXPECT_EQ(value<double>(bw, kPre + k + 1, 4 + k), 0.0) << k;
        EXPECT_EQ(value<double>(bw, kPre, 8 + k), 1.0) << k;
        EXPECT_EQ(value<double>(bw, k, 24), 18.0) << k;
        EXPECT_EQ(value<std::uint32_t>(nbw, k, 0), 18u) << k;
    }
    EXPECT_EQ(value<double>(bw, 0, 24), 0.0);
    EXPECT_EQ(value<std::uint32_t>(nbw, 2, 4), 54u);

    // Persistence: the baseline lands a tenth of the way up (value 100 of
    // the image at the top of its analogue band).
    std::uint64_t drawn = 0;
    for (int y = 0; y < 1000; ++y) drawn += value<std::uint32_t>(p0, 0, y);
    EXPECT_GT(drawn, 0u);

    // The same in the handler's thread.
    const std::string mca_threaded = bytes(mca), n_threaded = bytes(n), nbw_threaded = bytes(nbw);
    run("average 'ua' persist 'up' col-sat 1 num-pass 2 by-width 4 no-threads");
    EXPECT_EQ(bytes(mca), mca_threaded);
    EXPECT_EQ(bytes(n), n_threaded);
    EXPECT_EQ(bytes(nbw), nbw_threaded);
    for (int ch = 0; ch < 8; ++ch) {
        char t[3][32], u[3][32];
        std::snprintf(t[0], 32, "ta_phase1_%02d", ch),
            std::snprintf(u[0], 32, "ua_phase1_%02d", ch);
        std::snprintf(t[1], 32, "tp_phase1_%02d", ch),
            std::snprintf(u[1], 32, "up_phase1_%02d", ch);
        std::snprintf(t[2], 32, "ta_by_width_phase1_%02d", ch),
            std::snprintf(u[2], 32, "ua_by_width_phase1_%02d", ch);
        for (int k = 0; k < 3; ++k) {
            Linked a(t[k]), b(u[k]);
            ASSERT_TRUE(a.head && b.head) << t[k];
            EXPECT_EQ(bytes(a), bytes(b)) << t[k];
        }
    }
}

// Three phases: pile-up and shape are tested from phase 2 on, the end of a
// glitch in every phase, and the height limits follow each channel's peak.
// The last phase captures num-pass times; the playback line runs before
// the passes of phase 1 and the later passes of phase 3, once for both
// cards.
TEST_F(MeasureTriggerB, ThreePhasesPileUpShapeGlitchAndAutoLimits) {
    start(8192);
    load(event_captures());
    const std::string reply = run("average 'ph' two-phase three-phase num-pass 4 eog-thres 150 "
                                  "auto-k-alpha playback \"echo 'pb%d'\"");
    std::string passes;
    for (std::size_t at = reply.find("pb"); at != std::string::npos; at = reply.find("pb", at + 1))
        if (reply.compare(at + 3, 1, "\n") == 0) passes += reply.substr(at, 3) + " ";
    EXPECT_EQ(passes, "pb0 pb1 pb2 pb3 ") << reply;
    EXPECT_NE(reply.find("# End of Phase 1, Adjusting min/max to find K-alpha\n# Chan 0 found max "
                         "9 at 1000\n# Chan 0: Min = 950, Max=1050\n"),
              std::string::npos)
        << reply;
    EXPECT_NE(reply.find("# Chan 7: no counts, limits unchanged\n"), std::string::npos);

    // Channel 0 keeps its 1000 events after phase 1; channel 1 loses the
    // event followed by a second CFD pulse, channel 2 the one out of
    // shape; channel 3's glitch is never taken.
    const std::uint32_t want[3][8] = {{27, 27, 27, 26, 27, 27, 27, 0},
                                      {9, 26, 26, 26, 27, 27, 27, 0},
                                      {36, 104, 104, 104, 108, 108, 108, 0}};
    for (int p = 0; p < 3; ++p) {
        Linked n("num_ave_phase" + std::to_string(p + 1) + "_8");
        ASSERT_TRUE(n.head) << p;
        for (int ch = 0; ch < 8; ++ch)
            EXPECT_EQ(value<std::uint32_t>(n, ch, 0), want[p][ch]) << p << " " << ch;
    }
    Linked a0("ph_phase3_00"), a2("ph_phase3_02");
    ASSERT_TRUE(a0.head && a2.head);
    EXPECT_DOUBLE_EQ(value<double>(a0, kW - 1, 0), 1000.0);
    EXPECT_EQ(value<double>(a2, kPre + 30, 0), 1000.0) << "the overshoot left out";
    EXPECT_EQ(value<double>(a2, kPre + 30, 4), 0.0);
}

// One sample before the edge: the baseline is that sample.  A window of
// three samples from the edge holds the whole OTD pulse of the width-1
// events only; the others are not reported.
TEST_F(MeasureTriggerB, OneSampleBeforeTheEdgeAndOtdReport) {
    start(8192);
    load(event_captures());
    const std::string reply =
        run("average 'short' pre 1 post 3 chan 0 trig-otd-min 1 trig-otd-max 5");
    std::string expected;
    for (int k = 0; k < kEvents; k += 3)
        expected += "# OTD Time=2 at row=0, col=" + std::to_string(slot(k)) + " (0..8191)\n";
    std::string reports;
    for (std::size_t at = reply.find("# OTD Time"); at != std::string::npos;
         at = reply.find("# OTD Time", at + 1))
        reports += reply.substr(at, reply.find('\n', at) + 1 - at);
    EXPECT_EQ(reports, expected);
    Linked a("short_phase1_00"), n("num_ave_phase1_8");
    ASSERT_TRUE(a.head && n.head);
    EXPECT_EQ(value<std::uint32_t>(n, 0, 0), 27u);
    EXPECT_EQ(value<double>(a, 0, 0), 0.0);
    EXPECT_DOUBLE_EQ(value<double>(a, 1, 0), 110.0);
    EXPECT_DOUBLE_EQ(value<double>(a, 3, 0), 330.0);
}

// A channel whose trigger B runs with variable width: its CFD event time
// goes to 127 (and stays), its width is the CFD pulse's and its lower
// height limit 0.9 of the peak.
TEST_F(MeasureTriggerB, VariableWidthChannel) {
    start(8192, 0x400); // firmware with variable-width CFD
    load(event_captures());
    const std::string set = cmd("kelvane3 set-trigger-b 0 1 200 100 50 8 20 vary-cfd 9");
    ASSERT_TRUE(set.ends_with("* 0\n")) << set;
    const std::string reply =
        run("average 'vw' first 0 last 1 two-phase auto-k-alpha by-width 8 no-threads");
    EXPECT_NE(reply.find("# Chan 1: Min = 900, Max=1050\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("# Chan 0: Min = 950, Max=1050\n"), std::string::npos) << reply;
    const std::string f = (dir / "trig.inc").string();
    ASSERT_EQ(cmd("kelvane3 trigger-b save 0 '" + f + "'"), "* 0\n");
    std::ifstream in(f);
    std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(script, m,
                                  std::regex("kelvane3 set-trigger-b 0 1( -?[0-9]+){6} ([0-9]+) ")))
        << script;
    EXPECT_EQ(m[2], "127") << script;
    ASSERT_TRUE(std::regex_search(
        script, m, std::regex("kelvane3 set-trigger-b 0 0( -?[0-9]+){6} ([0-9]+) ")));
    EXPECT_NE(m[2], "127");
    // Channel 1's width is its CFD pulse (5 samples, class 4), the last in
    // the window (the second pulse after event 5, 3 samples: class 2);
    // channel 0's its OTD pulse.
    Linked nbw("num_ave_by_width_phase1_8x8");
    ASSERT_TRUE(nbw.head);
    EXPECT_EQ(value<std::uint32_t>(nbw, 4, 1), 26u);
    EXPECT_EQ(value<std::uint32_t>(nbw, 2, 1), 1u);
    EXPECT_EQ(value<std::uint32_t>(nbw, 1, 0), 9u);
}

// Two fine-time classes: the top bit of the 4-bit fine time.  With fine
// time the marks of channel 0 are the low four bits of stream 12 (OTD bit
// 0, CFD bit 1) and its fine time the low four bits of stream 14, read at
// the first sample after the pulse.
TEST_F(MeasureTriggerB, FineTimeTwoClasses) {
    start(8192);
    std::vector<Capture> cards(2, Capture(8192));
    Capture &cap = cards[0];
    for (int k = 0; k < kEvents; ++k) {
        const int T = slot(k);
        for (int j = 0; j < 205; ++j)
            cap.at(0, T + j) = static_cast<std::uint16_t>(kBase + 100 * std::min(j + 1, 10));
        for (int t = T - 2; t < T + 2; ++t) cap.at(12, t) |= 1;
        for (int t = T; t < T + 2; ++t) cap.at(12, t) |= 2;
        cap.at(14, T + 2) = k % 2 ? 8 : 7;
    }
    load(cards);
    run("average 'fine' chan 0 fine-time 2");
    Linked bw("fine_by_width_phase1_00"), nbw("num_ave_by_width_phase1_2x8");
    ASSERT_TRUE(bw.head && nbw.head);
    EXPECT_EQ(bw.h().num_y, 13u);
    EXPECT_EQ(value<double>(bw, 0, 12), 14.0);
    EXPECT_EQ(value<double>(bw, 1, 12), 13.0);
    EXPECT_EQ(value<std::uint32_t>(nbw, 0, 0), 14u);
    EXPECT_EQ(value<std::uint32_t>(nbw, 1, 0), 13u);
    EXPECT_DOUBLE_EQ(value<double>(bw, kW - 1, 1), 1000.0);
}

// The workers take their command's stop: ^C while one of them waits for a
// card gone silent ends the measurement within a moment, not after the
// card's time-out, and the server serves the next command.
TEST_F(MeasureTriggerB, CtrlCEndsAWorkerWaitingForASilentCard) {
    start(8192);
    load(event_captures());
    c->send_line("kelvane3 calib measure-trigger-b 0 average 'ta' num-pass 1000000");
    const std::string early = c->read_some(1s);
    EXPECT_EQ(early.find("\n* "), std::string::npos) << early;
    const std::uint64_t logged = sim->log_next(kNames[1]);
    sim->fault(kNames[1], 1, "mute");
    // Card 1's worker waits for it.
    ASSERT_TRUE(ko_test::eventually(
        [&] { return !ko_test::of_kind(sim->log(kNames[1], logged), "req").empty(); }));
    const auto start = std::chrono::steady_clock::now();
    server->process().signal(SIGINT);
    const std::string reply = ko_test::crlf_to_lf(c->read_until("> ", 30s));
    const auto took = std::chrono::steady_clock::now() - start;
    // The card's time-out is 10 s.
    EXPECT_LT(took, ko_test::late(0s)) << reply;
    EXPECT_NE(reply.find("! STOPPED By ^c\n* -1\n"), std::string::npos) << reply;
    EXPECT_EQ(cmd("echo 'served'"), "served\n* 0\n");
}

// Each event adds its stretch to whole persistence images, tall ones here
// (8192 rows, 6.5 MB each): a card's scan takes half a minute, and ^C ends
// it at the next event, not once the card's channels are done (the bound
// leaves a loaded machine's event its time).  On a loaded machine the ^C
// may come while the capture is still read, which it stops as well.
TEST_F(MeasureTriggerB, CtrlCEndsAScanOfTallPersistenceImages) {
    constexpr int kLong = 65536;
    start(kLong);
    std::vector<Capture> cards(2, Capture(kLong));
    for (int k = 0; slot(k) + kSpacing < kLong; ++k)
        for (auto &card : cards)
            for (int ch = 0; ch < 4; ++ch) card.event(ch, slot(k), 1000, 2);
    load(std::move(cards));
    c->send_line("kelvane3 calib measure-trigger-b 0 persist 'tall' num-y 8192 no-threads");
    const std::string early = c->read_some(1500ms);
    EXPECT_EQ(early.find("\n* "), std::string::npos) << early;
    const auto start = std::chrono::steady_clock::now();
    server->process().signal(SIGINT);
    const std::string reply = ko_test::crlf_to_lf(c->read_until("> ", 60s));
    // One event's work, which a loaded machine slows, and its margin: still
    // well short of the card's scan.
    EXPECT_LT(std::chrono::steady_clock::now() - start, ko_test::late(10s)) << reply;
    // A read it stopped says so after its own line.
    EXPECT_NE(reply.find("! STOPPED By ^c\n* -1\n"), std::string::npos) << reply;
    EXPECT_EQ(cmd("echo 'served'"), "served\n* 0\n");
}

TEST_F(MeasureTriggerB, Refusals) {
    start(8192);
    const std::string m = "kelvane3 calib measure-trigger-b 0 ";
    ko_test::expect_replies(
        *c, {
                {m + "average 'a' pre 0", "! ERROR: Expected pre in range 1..2000 not 0\n* -1\n"},
                {m + "average 'a' post 10001",
                 "! ERROR: Expected post in range 1..10000 not 10001\n* -1\n"},
                {m + "average 'a' col-sat -1",
                 "! ERROR : expected colour saturation control > 0, not -1\n* -1\n"},
                {m + "average 'a' chan 8", "! ERROR : expected 0 <= chan <= 7 , not 8\n* -1\n"},
                {m + "average 'a' first -1", "! ERROR : expected 0 <= first <= 7 , not -1\n* -1\n"},
                {m + "average 'a' last 9", "! ERROR : expected 0 <= last <= 7 , not 9\n* -1\n"},
                {m + "average 'a' max-event 0", "! ERROR : expected max-event != 0\n* -1\n"},
                {m + "average 'a' from-prev -2",
                 "! ERROR: from-prev value should be >= 0, not -2\n* -1\n"},
                {m + "chan 2", "! ERROR : Please enable at least 1 display mode\n* -1\n"},
                {m + "average 'a' fine-time 16 from-prev 2 chan 1",
                 "! ERROR on chan=1, Collecting num-fine=16 and num-width=16 so expect fine-end "
                 "mode, but not set. See kelvane3 set-chan-cont\n* -1\n"},
            });
    const std::string no_path = cmd("kelvane3 calib measure-trigger-b 3 average 'a'");
    EXPECT_EQ(no_path.rfind("! ERROR: Cannot read num_chan from path 3, ", 0), 0u) << no_path;
    EXPECT_FALSE(std::filesystem::exists("/dev/shm/mca_phase1_8")) << "nothing is made";
    // pre + post must hold the class counts: equal is enough.
    EXPECT_EQ(cmd(m + "average 'a' pre 1 post 2 by-width 2 fine-time 2 chan 0"),
              "! ERROR: Num average is also stored in the last module row for by width. Require "
              "pre+post=1+2=3 > num_fine*num_width=2+2=4\n* -1\n");
    const std::string odd = cmd(m + "average 'b' pre 1 post 10 by-width 2 fine-time 3 chan 0");
    EXPECT_TRUE(odd.ends_with("! ERROR: Unsupported max_fine = 3, (use 2, 4, 8, 16)\n* -1\n"))
        << odd;
    // The numbers that size the modules are checked before any product of
    // them is formed (16 x 1000000001 overflowed an int).
    ko_test::expect_replies(
        *c, {
                {m + "average 'a' fine-time 1000000001",
                 "! ERROR: Unsupported max_fine = 1000000001, (use 2, 4, 8, 16)\n* -1\n"},
                {m + "average 'a' fine-time 0",
                 "! ERROR: Unsupported max_fine = 0, (use 2, 4, 8, 16)\n* -1\n"},
                {m + "average 'a' by-width 2147483647 fine-time 16",
                 "! ERROR: by-width should be in range 1..128, not 2147483647\n* -1\n"},
                {m + "average 'a' by-width 0",
                 "! ERROR: by-width should be in range 1..128, not 0\n* -1\n"},
                {m + "average 'a' persist 'p' num-y -1",
                 "! ERROR: num-y should be in range 1..65536, not -1\n* -1\n"},
                {m + "average 'a' from-prev 2147483647",
                 "! ERROR: from-prev should be in range 0..1048576, not 2147483647\n* -1\n"},
            });
}

// measure-mwd: channel 0 (card 0) and channel 4 (card 1) decay after each
// event (OTD over T .. T + 9) as a exp(-(i + 1) / tau) + c from the end of
// the pulse; the stretches to the next event are 10490 samples on channel
// 0 and 10491 on channel 4.  The last event of each capture gives no fit,
// its stretch runs out with the capture.
TEST_F(MeasureTriggerB, MwdDecayFitsReportAndLimits) {
    constexpr int kNumT = 45000;
    start(kNumT);
    std::vector<Capture> cards(2, Capture(kNumT));
    const struct {
        int card, spacing;
        double a, tau, c;
    } chans[] = {{0, 10500, 20000, 2000, 3000}, {1, 10501, 15000, 3000, 5000}};
    for (const auto &k : chans) {
        Capture &cap = cards[static_cast<std::size_t>(k.card)];
        cap.level(0, 0, kNumT, static_cast<int>(k.c));
        for (int T = 500; T < kNumT; T += k.spacing) {
            cap.mark(0, 1, T, T + 5);
            cap.mark(0, 0, T, T + 10);
            cap.level(0, T, T + 10, static_cast<int>(k.a + k.c));
            for (int i = 0; T + 10 + i < kNumT; ++i)
                cap.at(0, T + 10 + i) =
                    static_cast<std::uint16_t>(std::lround(k.a * std::exp(-(i + 1) / k.tau) + k.c));
        }
    }
    load(cards);
    const std::string reply =
        cmd("kelvane3 calib measure-mwd 0 num-pass 2 playback \"echo 'pb%d'\"");
    EXPECT_EQ(reply.find("! "), std::string::npos) << reply;
    EXPECT_EQ(occurrences(reply, "pb0\n"), 1) << reply;
    EXPECT_EQ(occurrences(reply, "pb1\n"), 1) << reply;
    {
        Linked mwd("mwd_m_c"), mca("mca_phase1_8");
        ASSERT_TRUE(mwd.head && mca.head);
        EXPECT_EQ(mwd.h().num_x, 10000u);
        EXPECT_EQ(mwd.h().num_y, 2u);
        EXPECT_EQ(mwd.h().num_t, 8u);
        // Fits of the stretches from 11010 (column 0) and 21510 (column 1).
        for (const auto &k : chans)
            for (int col : {0, 1}) {
                const int t = 4 * k.card;
                EXPECT_NEAR(value<double>(mwd, col, 0, t), k.tau, 0.01 * k.tau) << t << " " << col;
                EXPECT_NEAR(value<double>(mwd, col, 1, t), k.c, 0.01 * k.c) << t << " " << col;
            }
        EXPECT_EQ(value<double>(mwd, 2, 0, 0), 0.0);
        EXPECT_EQ(value<double>(mwd, 0, 0, 1), 0.0) << "a channel without events";
        std::uint32_t events = 0;
        for (int b = 0; b < 4096; ++b) events += value<std::uint32_t>(mca, b, 0);
        EXPECT_EQ(events, 8u) << "four events a pass";
    }
    // The report on the server's output: the column of the latest fit is
    // not collected, so one point a pass.
    const std::string out = server->process().output();
    for (const auto &k : chans) {
        const int ch = 4 * k.card;
        SCOPED_TRACE(ch);
        EXPECT_NE(out.find("Chan " + std::to_string(ch) +
                           " : We have 2 starting points of appropriate length\n"),
                  std::string::npos)
            << out;
        std::smatch m;
        const std::regex line("Chan " + std::to_string(ch) +
                              ": 1/m average ([0-9.]+) with std [0-9.]+ and 2 points\n32 bit "
                              "decimal representing multiplier with 32 fractional bits for "
                              "set-mwd-multiplier: ([0-9]+)\n");
        ASSERT_TRUE(std::regex_search(out, m, line)) << out;
        const double tau = std::stod(m[1]);
        EXPECT_NEAR(tau, k.tau, 0.01 * k.tau);
        EXPECT_NEAR(std::stod(m[2]), 4294967296.0 / tau, 1.0);
    }
    EXPECT_NE(out.find("Chan 1: 1/m average 0.000000 with std 0.000000 and 0 points\n32 bit "
                       "decimal representing multiplier with 32 fractional bits for "
                       "set-mwd-multiplier: 0\n"),
              std::string::npos);

    // A stretch of exactly the minimum length is not fitted, one sample
    // more is; 10000 fits a channel are allowed, 10001 not.
    const std::string limited = cmd("kelvane3 calib measure-mwd 0 min_length 10490 n_events 10000");
    EXPECT_EQ(limited.find("! "), std::string::npos) << limited;
    {
        Linked mwd("mwd_m_c");
        ASSERT_TRUE(mwd.head);
        EXPECT_EQ(value<double>(mwd, 0, 0, 0), 0.0);
        EXPECT_EQ(value<double>(mwd, 1, 0, 0), 0.0);
        EXPECT_NEAR(value<double>(mwd, 1, 0, 4), 3000, 30);
    }
    const std::string refused = cmd("kelvane3 calib measure-mwd 0 n_events 10001");
    EXPECT_EQ(refused.rfind("! ERROR: mwd_n_events must be less than 10000 not 10001\n", 0), 0u)
        << refused;
}

} // namespace
