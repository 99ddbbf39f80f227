// `kelvane3 calib measure-reset-tail` through a real session against a
// simulated Kelvane4 card of four channels (fixed ports and addresses in a
// private network namespace, fixed module names in a private /dev/shm).
// The card's scope buffer is laid out with `stream6 c0 load` in the
// 16-stream layout: stream s of sample t at word s + 16 t, channel c's ADC
// in stream c and its reset mark in stream 12 + c / 3, bit 5 (c % 3).
//
// Every channel resets eleven times, the mark over [T - 20, T) for T =
// 300 + 1400 k: before the reset its ADC is 30000, during it 0, after it
// 2000 + max(0, 400 - (t - T)) until T + 1280.  Channel 1's last tail holds an event (a
// step of 500 at T + 600), channel 2's third a glitch (-500 over T + 700
// and T + 701); channel 3 shows a second reset mark 4 samples after its
// second reset and 5 samples after its third, and dips to 1500 at T + 800
// of its sixth.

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
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using klv3cmd_test::Linked;

constexpr int kStreams = 16;
constexpr int kNumT = 16384;
constexpr int kBufferBytes = kNumT * kStreams * 2;
constexpr int kPre = 120, kPost = 1168, kW = kPre + kPost;
constexpr int kResets = 11;

int reset_end(int k) {
    return 300 + 1400 * k;
}

struct Capture {
    std::vector<std::uint16_t> w = std::vector<std::uint16_t>(kStreams * kNumT, 0);
    std::uint16_t &at(int stream, int t) {
        return w[static_cast<std::size_t>(stream + kStreams * t)];
    }
    void mark(int c, int from, int to) {
        for (int t = from; t < to; ++t)
            at(12 + c / 3, t) |= static_cast<std::uint16_t>(1u << (5 * (c % 3)));
    }
};

// The window of a clean reset, relative to its end level 2000.
double clean(int x) {
    if (x < kPre - 20) return 28000;
    if (x < kPre) return -2000;
    return std::max(0, 400 - (x - kPre));
}

Capture tail_capture() {
    Capture cap;
    for (int c = 0; c < 4; ++c) {
        for (int t = 0; t < kNumT; ++t) cap.at(c, t) = 30000;
        for (int k = 0; k < kResets; ++k) {
            const int T = reset_end(k);
            cap.mark(c, T - 20, T);
            for (int t = T - 20; t < T; ++t) cap.at(c, t) = 0;
            const int end = k + 1 < kResets ? T + 1280 : kNumT;
            for (int t = T; t < end; ++t)
                cap.at(c, t) = static_cast<std::uint16_t>(2000 + std::max(0, 400 - (t - T)));
        }
    }
    for (int t = reset_end(10) + 600; t < kNumT; ++t) cap.at(1, t) += 500;
    for (int t : {700, 701}) cap.at(2, reset_end(2) + t) -= 500;
    cap.mark(3, reset_end(1) + 4, reset_end(1) + 5);
    cap.mark(3, reset_end(2) + 5, reset_end(2) + 6);
    cap.at(3, reset_end(5) + 800) = 1500;
    return cap;
}

template <class T> T value(const Linked &m, int x, int y) {
    return *static_cast<const T *>(vy_get_ptr(m.mod, x, y, 0));
}

bool has(const std::string &reply, const std::string &line) {
    return reply.find(line) != std::string::npos;
}

class MeasureResetTail : public klv3cmd_test::OneCardCapture {
  protected:
    MeasureResetTail() : OneCardCapture(kBufferBytes) {}
    void load(const Capture &cap) { load_words(cap.w); }
    std::string run(const std::string &qualifiers) {
        const std::string reply = cmd("kelvane3 calib measure-reset-tail 0 " + qualifiers);
        EXPECT_EQ(reply.substr(reply.size() - 4), "* 0\n") << reply;
        return reply;
    }
    std::string path(const std::string &name) const { return (dir / name).string(); }
};

std::vector<std::int32_t> read_table(const std::string &file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::int32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    EXPECT_EQ(bytes.size(), 4096u) << file;
    return words;
}

TEST_F(MeasureResetTail, DefaultsAverageEveryResetWithoutASecondOne) {
    load(tail_capture());
    const std::string reply = run("");
    EXPECT_TRUE(has(reply, "# Enabling Scope mode, chans=0..4, pass = 0 Phase 1 = unfiltered\n"))
        << reply;
    EXPECT_TRUE(
        has(reply, "# Enabling Scope mode, chans=0..4, pass = 0 Phase 2 = Events removed\n"));
    // A second mark from the 5th sample on rejects the reset in both
    // phases; one within the first 4 does not.
    const std::string extra = "# Ignoring reset 2 on chan 3 time " + std::to_string(reset_end(2)) +
                              " as found extra reset within post time at offset 5\n";
    std::size_t n = 0;
    for (std::size_t at = reply.find(extra); at != std::string::npos;
         at = reply.find(extra, at + 1))
        ++n;
    EXPECT_EQ(n, 2u) << reply;
    EXPECT_FALSE(has(reply, "offset 4\n"));

    Linked raw("reset_tail_raw_ave"), ave("reset_tail_ave"), sd("reset_tail_stdev"),
        nraw("num_raw_ave4"), nave("num_ave4");
    ASSERT_TRUE(raw.head && ave.head && sd.head && nraw.head && nave.head);
    EXPECT_EQ(raw.h().num_x, static_cast<std::uint32_t>(kW));
    EXPECT_EQ(raw.h().num_y, 4u);
    EXPECT_EQ(ave.h().num_y, 5u) << "N rows and the fit row";
    EXPECT_EQ(sd.h().num_y, 4u);
    EXPECT_EQ(nraw.h().num_x, 4u);
    const std::uint32_t counts[] = {11, 11, 11, 10};
    for (int ch = 0; ch < 4; ++ch) {
        EXPECT_EQ(value<std::uint32_t>(nraw, ch, 0), counts[ch]) << ch;
        EXPECT_EQ(value<std::uint32_t>(nave, ch, 0), counts[ch]) << ch;
    }
    // Without an event threshold phase 2 takes every reset, each relative
    // to its own end level; the phase-1 row loses its end level.
    for (int x :
         {0, kPre - 21, kPre - 20, kPre - 1, kPre, kPre + 1, kPre + 399, kPre + 400, kW - 1}) {
        EXPECT_DOUBLE_EQ(value<double>(ave, x, 0), clean(x)) << x;
        EXPECT_DOUBLE_EQ(value<double>(raw, x, 0), clean(x)) << x;
        EXPECT_DOUBLE_EQ(value<double>(sd, x, 0), 0.0) << x;
        EXPECT_DOUBLE_EQ(value<double>(ave, x, 3), clean(x) + (x == kPre + 800 ? -500.0 / 10 : 0))
            << x;
    }
    // The event of channel 1's last reset moves its end level by 500.
    EXPECT_NEAR(value<double>(ave, 0, 1), 28000 - 500.0 / 11, 1e-9);
    EXPECT_GT(value<double>(sd, 0, 1), 100);
}

TEST_F(MeasureResetTail, EventsGlitchesAndLowLevelsRemovedFilesAndScript) {
    load(tail_capture());
    // Reset registers: channel 0 delay 3; channel 1 extension only (level
    // 0x12345 & 0xFFFF); channel 2 all three; channel 3 none.
    sim->regpoke("c0", 0, 0, 4, {3u << 12, 0, 0});
    sim->regpoke("c0", 1, 0, 4, {1u << 11, 0, 0x12345});
    sim->regpoke("c0", 2, 0, 4, {7u << 16 | 2u << 12 | 1u << 11, 0, 9});
    sim->regpoke("c0", 3, 0, 4, {0, 0, 0});
    const std::string reply = run("event-thres 100 glitch-thres -200 diffs min-level 1800 "
                                  "average 'ev' files '" +
                                  path("tail") + "' script '" + path("set.inc") + "'");
    EXPECT_TRUE(has(reply, "# Ignoring reset 10 on chan 1 time " + std::to_string(reset_end(10)) +
                               " as found event within post time at offset " +
                               std::to_string(kPre + 600) + "\n"))
        << reply;
    EXPECT_TRUE(has(reply, "# Rejecting event due to reset glitch at time \n"));
    EXPECT_TRUE(has(reply, "# Ignoring reset 2 on chan 2 time " + std::to_string(reset_end(2))));

    Linked ave("ev_ave"), dave("ev_diff_ave"), nave("num_ave4"), ndiff("num_diff4");
    ASSERT_TRUE(ave.head && dave.head && nave.head && ndiff.head);
    const std::uint32_t counts[] = {11, 10, 10, 9};
    for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(value<std::uint32_t>(nave, ch, 0), counts[ch]) << ch;
    // Accepted resets only: the clean shape.  The differences of every
    // reset (events and low samples masked) rebuild it as well.
    for (int x = 0; x < kW; x += 7) {
        for (int ch = 0; ch < 4; ++ch) {
            if (ch == 2) continue; // the glitch's differences are not events
            EXPECT_NEAR(value<double>(ave, x, ch), clean(x), 1e-9) << x << " chan " << ch;
            // Only the low sample itself is masked, not the difference
            // back up from it.
            if (ch != 3) {
                EXPECT_NEAR(value<double>(dave, x, ch), clean(x), 1e-9) << x << " chan " << ch;
            }
        }
    }
    // The event's difference is masked from rise-time before it to three
    // rise-times after; the low sample's two differences likewise.
    EXPECT_EQ(value<std::uint32_t>(ndiff, kPre + 600, 1), 10u);
    EXPECT_EQ(value<std::uint32_t>(ndiff, kPre + 600 - 34, 1), 11u);
    EXPECT_EQ(value<std::uint32_t>(ndiff, kPre + 600 - 33, 1), 10u);
    EXPECT_EQ(value<std::uint32_t>(ndiff, kPre + 600 + 98, 1), 10u);
    EXPECT_EQ(value<std::uint32_t>(ndiff, kPre + 600 + 99, 1), 11u);
    EXPECT_EQ(value<std::uint32_t>(ndiff, kPre + 800, 3), 9u);

    // Tables from the difference-built averages: 4 x the tail.
    for (int ch = 0; ch < 4; ++ch) {
        const auto t = read_table(path("tail") + ".c0" + std::to_string(ch) + ".d32");
        ASSERT_EQ(t.size(), 1024u);
        if (ch >= 2) continue; // the glitch and the low sample show in the differences
        for (int j : {0, 1, 399, 400, 1023})
            EXPECT_EQ(t[static_cast<std::size_t>(j)], 4 * std::max(0, 400 - j)) << j;
    }
    std::ifstream in(path("set.inc"));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 4u);
    const std::string tails[] = {" delay 3", " extend 9029", " delay 2 req-thres 7 extend 9", ""};
    for (int ch = 0; ch < 4; ++ch) {
        std::istringstream words(lines[static_cast<std::size_t>(ch)]);
        std::string k, s, p, chan, stretch;
        words >> k >> s >> p >> chan >> stretch;
        EXPECT_EQ(k + " " + s + " " + p + " " + chan,
                  "kelvane3 set-reset-corr 0 " + std::to_string(ch));
        // The stretch time the session was told.
        EXPECT_TRUE(has(reply, "choosing stretch time " + stretch + "\n")) << stretch;
        std::string rest;
        std::getline(words, rest);
        EXPECT_EQ(rest, " tail-sub binary from-local-file '" + path("tail") + ".c0" +
                            std::to_string(ch) + ".d32'" + tails[ch]);
    }
}

// The glitch detector's hold-off: the debug state reads 3 from the glitch
// sample (12 samples before the drop at separation 4) for 59 samples.
TEST_F(MeasureResetTail, GlitchHoldOffInTheDebugModules) {
    load(tail_capture());
    run("src 2 event-thres 100 glitch-thres -200 debug-trig 'dbg'");
    Linked armed("dbg_armed"), inp("dbg_inp");
    ASSERT_TRUE(armed.head && inp.head);
    EXPECT_EQ(armed.h().num_x, static_cast<std::uint32_t>(kW + 66));
    EXPECT_EQ(armed.h().num_y, 1024u);
    const int g = kPre + 700 - 12;
    EXPECT_EQ(value<double>(armed, g - 1, 2), 0.0);
    for (int x = g; x < g + 59; ++x) EXPECT_EQ(value<double>(armed, x, 2), 150.0) << x;
    EXPECT_EQ(value<double>(armed, g + 59, 2), 0.0);
    // Reset 0 has no glitch: a quiet residual at the end level.
    EXPECT_EQ(value<double>(armed, g, 0), 0.0);
    EXPECT_NEAR(value<double>(inp, kPre + 300, 0), 2000, 500.0 / 11 + 1);
}

TEST_F(MeasureResetTail, NoCollectWritesFilesFromTheModulesWithTheRampRemoved) {
    run("no-collect average 'nc'");
    {
        Linked ave("nc_ave");
        ASSERT_TRUE(ave.head);
        ASSERT_EQ(ave.h().num_y, 5u);
        // Channel 2: a ramp of 0.01 per sample from 5, with 50 more over the
        // first 100 samples of the tail.
        for (int x = 0; x < kW; ++x)
            *static_cast<double *>(vy_get_ptr(ave.mod, x, 2, 0)) =
                5 + 0.01 * x + (x >= kPre && x < kPre + 100 ? 50 : 0);
    }
    const int f = kPre + kPost / 3;
    run("no-collect average 'nc' src 2 files '" + path("nc") + "' fit-ramp " + std::to_string(f));
    const auto t = read_table(path("nc") + ".c02.d32");
    ASSERT_EQ(t.size(), 1024u);
    EXPECT_EQ(t[0], 200);
    EXPECT_EQ(t[99], 200);
    EXPECT_EQ(t[100], 0);
    EXPECT_EQ(t[1023], 0);
    EXPECT_FALSE(std::filesystem::exists(path("nc") + ".c01.d32"));
    Linked ave("nc_ave");
    ASSERT_TRUE(ave.head);
    EXPECT_NEAR(value<double>(ave, kW - 1, 4), 5 + 0.01 * (kW - 1), 1e-9) << "the fitted line";
    // Nothing was captured.
    Linked nraw("num_raw_ave4");
    ASSERT_TRUE(nraw.head);
    EXPECT_EQ(value<std::uint32_t>(nraw, 2, 0), 0u);
}

// An end-level offset beyond any capture takes no end level (the sum of
// reset position and offset does not wrap), and the server goes on.
TEST_F(MeasureResetTail, EndLevelOffsetsBeyondTheCapture) {
    load(tail_capture());
    for (const char *offset : {"2147483647", "-2147483648"}) {
        SCOPED_TRACE(offset);
        run(std::string("multi-ave 'm' by-end-level ") + offset);
        EXPECT_EQ(cmd("7"), "* 7\n");
    }
}

TEST_F(MeasureResetTail, RefusalsComeBeforeAnyModule) {
    const struct {
        const char *qualifiers, *line;
    } cases[] = {
        {"post 1023", "! ERROR: Expected post in range 1024..20000 not 1023\n"},
        {"post 20001", "! ERROR: Expected post in range 1024..20000 not 20001\n"},
        {"pre 0", "! ERROR: Expected pre in range 1..2000 not 0\n"},
        {"rise-time 51", "! ERROR : expected 5 <= Rise time  <= 50 , not 51\n"},
        {"glitch-thres 1", "! ERROR : expected -10000 <= glitch_thres <= 0 , not 1\n"},
        {"glitch-sep 20", "! ERROR : expected 1 <= glitch-sep < 20 , not 20\n"},
        {"script 'x'", "! ERROR: Must specify files qualifier to generate scripts\n"},
        {"src 4", "! ERROR : expected 0 <= chan <= 3 , not 4\n"},
        {"fit-ramp 508", "! ERROR: Expected fit ramp=508 in range 509 to 1142 measure from "
                         "beginning of data module\n"},
        {"scale-reset 0", "! ERROR : expected scale-reset > 0, not 0\n"},
    };
    for (const auto &k : cases)
        EXPECT_EQ(cmd(std::string("kelvane3 calib measure-reset-tail 0 ") + k.qualifiers),
                  std::string(k.line) + "* -1\n")
            << k.qualifiers;
    EXPECT_FALSE(Linked("reset_tail_ave").head);
    EXPECT_FALSE(Linked("num_ave4").head);
    // The ends of the ranges are accepted.
    load(tail_capture());
    run("pre 2000 post 1024 glitch-thres -10000 src 0");
    Linked n("num_ave4");
    ASSERT_TRUE(n.head);
    EXPECT_GT(value<std::uint32_t>(n, 0, 0), 0u);
}

} // namespace
