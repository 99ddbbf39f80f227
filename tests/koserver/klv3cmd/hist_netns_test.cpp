// The histogram commands and the MCA and scaler handles through real
// ko.server sessions against simulated systems: Kelvane3 cards sending
// 32-bit events, Kelvane4 cards in farm mode and a Kelvane3 Mini, each
// configured with `kelvane3 config` from an explicit base address (cards at
// 127.0.0.101 and up, their 10G addresses from .164) in a private network
// namespace, with the modules in a private /dev/shm.

#include "datamod/img_mod.h"
#include "datamod/mod_header.h"
#include "handle_reader.h"
#include "klv3sim_harness.h"
#include "ko_test/e2e_helpers.h"
#include "ko_test/eventually.h"
#include "linked_module.h"
#include "netns.h"
#include "private_shm.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Words = std::vector<std::uint32_t>;
using Clock = std::chrono::steady_clock;
using klv3cmd_test::Linked;
using ko_test::eventually;

constexpr std::uint32_t kCountBits = 0xB0000000u; // armed, run, count enable
constexpr std::uint32_t kCountEnable = 0x20000000u;

std::string nonzero(const Words &w) {
    std::string s;
    for (std::size_t i = 0; i < w.size(); ++i)
        if (w[i]) s.append(" ").append(std::to_string(i)).append("=").append(std::to_string(w[i]));
    return s;
}

std::string hex(std::uint64_t v) {
    std::ostringstream o;
    o << "0x" << std::hex << v;
    return o.str();
}

class HistSystems : public ::testing::Test {
  protected:
    void SetUp() override {
        std::vector<std::string> aliases;
        for (int d = 101; d <= 104; ++d) aliases.push_back("127.0.0." + std::to_string(d));
        for (int d = 164; d < 164 + 4 * 4; ++d) aliases.push_back("127.0.0." + std::to_string(d));
        const std::string why = ko_test::enter_private_netns(aliases);
        if (!why.empty())
            GTEST_SKIP() << "needs a private network namespace (unshare -n as root): " << why;
        KO_REQUIRE_PRIVATE_SHM();
        ::unsetenv("KLV3READOUT");
        sim = std::make_unique<ko_test::Klv3Sim>();
    }
    void TearDown() override {
        for (const std::string &n : cards) {
            sim->control("udp " + n + " stop");
            sim->control("farm " + n + " stop");
        }
        c.reset();
        server.reset();
        for (const auto &e : std::filesystem::directory_iterator("/dev/shm"))
            std::filesystem::remove(e.path());
    }

    // Places the cards of a system (each with `slots` channels) and starts
    // ko.server with it configured for `num_tf` frames.
    void start(const std::string &prefix, const std::string &gen, int n, std::uint32_t rev,
               int slots, std::uint32_t w2, int num_tf, bool mini = false,
               const std::function<void(const std::string &)> &before = nullptr,
               const std::string &keywords = "") {
        std::istringstream lines(sim->ok("system " + prefix + " " + gen + " 127.0.0.100 " +
                                         std::to_string(n) + (mini ? " mini" : "")));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream w(line);
            std::string star, card, name;
            w >> star >> card >> name;
            cards.push_back(name);
            sim->board(name, rev, slots, 0, 0, w2);
            if (gen == "gen1") sim->ok("dma-status " + name + " stream 4 0 0 0 0 16");
            if (before) before(name);
        }
        ASSERT_EQ(cards.size(), static_cast<std::size_t>(n));
        server = std::make_unique<ko_test::ServerProcess>(KO_SERVER_PATH);
        c = server->connect();
        config_line = "kelvane3 config " + std::to_string(n) + " " + std::to_string(num_tf) +
                      " 0 baseIP '127.0.0.100' basePort 30123 baseMAC '2.0.0.0.16.0' no-create" +
                      keywords;
        // A Mini configured without a readout mode says which one it took.
        const std::string r = cmd(config_line);
        ASSERT_TRUE(r == "* 0\n" ||
                    (r.starts_with("# Kelvane3 Mini readout: ") && r.ends_with("\n* 0\n") &&
                     std::count(r.begin(), r.end(), '\n') == 2))
            << r << server->process().output();
    }
    std::string config_line; // the last system's configuration command
    std::string cmd(const std::string &line) { return c->command(line); }
    // A region "x y t dx dy dt" of handle h, as 32-bit words.
    Words read(int h, const std::string &region) {
        return handles.read<std::uint32_t>(h, region, "long");
    }
    std::string shape(int h) { return handles.shape(h); }
    std::uint32_t timing_a(const std::string &card, bool newer) {
        return sim->regpeek(card, newer ? 31 : 15, 15, 2)[0];
    }
    // Whether a card's run job has sent nothing.
    bool held(const std::string &kind, const std::string &card) {
        return sim->ok(kind + " " + card + " status").find("datagrams=0 ") != std::string::npos;
    }
    // Reads the whole region until it is `expected`.
    void expect_read(int h, const std::string &region, const Words &expected) {
        Words got;
        EXPECT_TRUE(eventually([&] {
            got = read(h, region);
            return got == expected;
        })) << "got"
            << nonzero(got) << "\n expected" << nonzero(expected);
    }

    std::unique_ptr<ko_test::Klv3Sim> sim;
    std::unique_ptr<ko_test::ServerProcess> server;
    std::unique_ptr<ko_test::TcpClient> c;
    std::vector<std::string> cards;
    klv3cmd_test::HandleReader handles{[this](const std::string &line) { return cmd(line); }};
};

constexpr int E = 4096;

// A Kelvane3 card of four channels: armed it holds its events, continue
// lets them into the histograms, pause holds them again until the next
// continue of that card, stop ends the run and a start counts at once.
TEST_F(HistSystems, Kelvane3RunControlCountsExactlyTheEventsSent) {
    start("k", "gen1", 1, 0x00001005, 4, 0, 2);
    ASSERT_EQ(cmd("kelvane3 open-mca 0"), "* 0\n");
    EXPECT_EQ(shape(0), "4096 4 2 3 ");
    const std::string all = "0 0 0 4096 4 2";
    Words expected(2 * 4 * E, 0);
    auto at = [](int frame, int chan, int bin) {
        return static_cast<std::size_t>((frame * 4 + chan) * E + bin);
    };
    expect_read(0, all, expected);
    // Channel 0 bin 0x10 twice, channel 3 bin 7 once.
    const std::string job = "udp k0 send per=2 run=1 words=0x10,0x10,0x30000007";
    auto count_job = [&](int times) {
        expected[at(0, 0, 0x10)] = static_cast<std::uint32_t>(2 * times);
        expected[at(0, 3, 7)] = static_cast<std::uint32_t>(times);
    };

    sim->ok(job);
    ASSERT_EQ(cmd("kelvane3 hist arm 0"), "* 0\n");
    EXPECT_EQ(timing_a("k0", false) & kCountEnable, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(held("udp", "k0"));
    ASSERT_EQ(cmd("kelvane3 hist continue 0"), "* 0\n");
    EXPECT_EQ(timing_a("k0", false) & kCountBits, kCountBits);
    count_job(1);
    expect_read(0, all, expected);

    ASSERT_EQ(cmd("kelvane3 hist pause 0 0"), "* 0\n");
    EXPECT_EQ(timing_a("k0", false) & kCountEnable, 0u);
    sim->ok(job);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(held("udp", "k0"));
    ASSERT_EQ(cmd("kelvane3 hist continue 0 0"), "* 0\n");
    count_job(2);
    expect_read(0, all, expected);

    ASSERT_EQ(cmd("kelvane3 hist stop 0"), "* 0\n");
    EXPECT_EQ(timing_a("k0", false) & kCountBits, 0u);
    sim->ok(job);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_TRUE(held("udp", "k0"));
    // Stopped, pause and continue are refused with the library's text.
    const std::string stopped = cmd("kelvane3 hist continue 0");
    EXPECT_EQ(stopped.rfind("! ERROR continuing histogram: klv3_histogram_continue: System should "
                            "be armed",
                            0),
              0u)
        << stopped;
    EXPECT_EQ(cmd("kelvane3 hist start 0 3"),
              "! ERROR starting histogram: klv3_histogram_start: illegal card specified "
              "(3)\n* -3\n");
    ASSERT_EQ(cmd("kelvane3 hist start 0"), "* 0\n");
    count_job(3);
    expect_read(0, all, expected);
    ASSERT_EQ(cmd("kelvane3 hist stop 0 0"), "* 0\n");

    // A clear through the handle: rows 1 and 3 of frame 0 clear those
    // channels only.
    ASSERT_EQ(cmd("clear 0 0 3 0 4096 1 1"), "* 0\n");
    expected[at(0, 3, 7)] = 0;
    expect_read(0, all, expected);
}

// Two Kelvane4 cards in farm mode: both cards' events reach the MCA
// handle, card 1 counting from its own fixed time frame; the dropped-frame
// count of a channel; a timed collection ends by its time or by ^C.
TEST_F(HistSystems, FarmCardsStartStopDroppedAndCollections) {
    start("f", "gen2", 2, 0x00031005, 4, 0x5010, 4);
    ASSERT_EQ(cmd("kelvane3 open-mca 0"), "* 0\n");
    EXPECT_EQ(shape(0), "4096 8 4 3 ");
    sim->regpoke("f1", 31, 15, 3, {2});
    constexpr std::uint64_t kGood = 1u << 12 | 1u << 16;
    const auto ev = [&](int energy) { return hex(static_cast<std::uint64_t>(energy) | kGood); };
    const std::string job =
        "run=1 chan=1 events=" + ev(100) + "," + ev(100) + " eof chan=2 events=" + ev(7) + " eof";
    for (const std::string &n : cards) sim->ok("farm " + n + " send " + job);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    for (const std::string &n : cards) EXPECT_TRUE(held("farm", n));

    ASSERT_EQ(cmd("kelvane3 hist start 0"), "* 0\n");
    for (const std::string &n : cards) EXPECT_EQ(timing_a(n, true) & kCountBits, kCountBits) << n;
    const std::string all = "0 0 0 4096 8 4";
    Words expected(4 * 8 * E, 0);
    auto at = [](int frame, int chan, int bin) {
        return static_cast<std::size_t>((frame * 8 + chan) * E + bin);
    };
    for (int i = 0; i < 2; ++i) {
        const int first = i == 0 ? 0 : 2;
        expected[at(first, 4 * i + 1, 100)] = 2;
        expected[at(first + 1, 4 * i + 2, 7)] = 1;
    }
    expect_read(0, all, expected);
    // A region of the same data: channel 5 (card 1, channel 1), frame 2.
    const Words part = read(0, "98 5 2 4 1 1");
    EXPECT_EQ(part, (Words{0, 0, 2, 0}));
    ASSERT_EQ(cmd("kelvane3 hist stop 0"), "* 0\n");
    for (const std::string &n : cards) EXPECT_EQ(timing_a(n, true) & kCountBits, 0u) << n;

    // Nothing was dropped; a channel outside the system is refused.
    EXPECT_EQ(cmd("kelvane3 hist read-dropped 0 5"), "* 0\n");
    const std::string bad = cmd("kelvane3 hist read-dropped 0 8");
    EXPECT_EQ(bad.rfind("! ERROR reading dropped frames: ", 0), 0u) << bad;
    EXPECT_TRUE(bad.ends_with("\n* -6\n")) << bad;

    // A timed collection: counting for 2.5 s, then stopped; the events of
    // a job sent meanwhile are in the histograms.
    sim->ok("farm f0 send " + job);
    c->send_line("kelvane3 hist collect 0 2.5");
    const auto began = Clock::now();
    EXPECT_TRUE(eventually([&] { return (timing_a("f0", true) & kCountBits) == kCountBits; }));
    const std::string timed = ko_test::crlf_to_lf(c->read_until());
    const double took = std::chrono::duration<double>(Clock::now() - began).count();
    EXPECT_EQ(timed, "* 0\n> ");
    EXPECT_GE(took, 2.4);
    EXPECT_LT(took, 10.0);
    for (const std::string &n : cards) EXPECT_EQ(timing_a(n, true) & kCountBits, 0u) << n;
    // Card 0 counted its frames from 0 again.
    expected[at(0, 1, 100)] = 4;
    expected[at(1, 2, 7)] = 2;
    expect_read(0, all, expected);

    // ^C ends a long collection early, stopped as by its time.
    c->send_line("kelvane3 hist collect 0 600");
    const auto began2 = Clock::now();
    EXPECT_TRUE(eventually([&] { return (timing_a("f1", true) & kCountBits) == kCountBits; }));
    server->process().signal(SIGINT);
    EXPECT_EQ(ko_test::crlf_to_lf(c->read_until()), "* 0\n> ");
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - began2).count(), 30.0);
    for (const std::string &n : cards) EXPECT_EQ(timing_a(n, true) & kCountBits, 0u) << n;
    EXPECT_EQ(cmd("kelvane3 hist collect 0 -1"),
              "! ERROR: acquisition time -1 s is not a time from 0 to 1e+09 s\n* -1\n");
}

// Four sub-frames of 100 scaler frames over eight farm channels: the
// scaler handle is 9 x 32 x 25 and any region reads as its part of the
// whole.
TEST_F(HistSystems, SubFramesOfTheSoftwareScalers) {
    start("f", "gen2", 2, 0x00031005, 4, 0x5030, 100);
    ASSERT_EQ(cmd("kelvane3 open-scalers 0"), "* 0\n");
    EXPECT_EQ(shape(0), "9 8 100 3 ");
    const std::string formatted = cmd("kelvane3 format-run 0 -1 sub-frames 4");
    EXPECT_NE(formatted.find("# kelvane3 resize type=1, (9, 32, 25)\n"), std::string::npos)
        << formatted;
    ASSERT_TRUE(formatted.ends_with("\n* 25\n")) << formatted;
    EXPECT_EQ(shape(0), "9 32 25 3 ");
    {
        Linked m("klv3_scalers0");
        ASSERT_TRUE(m.head);
        const std::size_t n = std::size_t{m.h().num_x} * m.h().num_y * m.h().num_t;
        ASSERT_GE(n, 9u * 8 * 100);
        std::uint32_t *d = m.data();
        for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint32_t>(7 * i + 1);
    }
    const Words whole = read(0, "0 0 0 9 32 25");
    ASSERT_EQ(whole.size(), 9u * 32 * 25);
    EXPECT_NE(nonzero(whole), "");
    auto at = [&](int t, int y, int s) { return whole[(t * 32 + y) * 9 + s]; };
    struct Region {
        int x, y, t, dx, dy, dt;
    };
    // Inside one channel; whole channels; a channel's tail and the next
    // one's head; head, whole channels between and tail over two frames;
    // the last frame.
    const Region regions[] = {{0, 5, 1, 9, 2, 2},
                              {0, 0, 0, 9, 8, 1},
                              {0, 3, 0, 9, 2, 1},
                              {2, 2, 1, 3, 15, 2},
                              {4, 30, 24, 5, 2, 1}};
    for (const Region &r : regions) {
        const std::string text = std::to_string(r.x) + " " + std::to_string(r.y) + " " +
                                 std::to_string(r.t) + " " + std::to_string(r.dx) + " " +
                                 std::to_string(r.dy) + " " + std::to_string(r.dt);
        const Words v = read(0, text);
        ASSERT_EQ(v.size(), static_cast<std::size_t>(r.dx * r.dy * r.dt)) << text;
        for (int k = 0; k < r.dt; ++k)
            for (int e = 0; e < r.dy; ++e)
                for (int s = 0; s < r.dx; ++s)
                    ASSERT_EQ(v[(k * r.dy + e) * r.dx + s], at(r.t + k, r.y + e, r.x + s))
                        << text << ": " << k << "/" << e << "/" << s;
    }
    // Past the last sub-frame row or frame: refused.
    EXPECT_NE(cmd("read 0 31 0 9 2 1 from 0 long to-local-file '" + handles.path("bad") + "'")
                  .find("* -"),
              std::string::npos);
}

// A Kelvane3 Mini of two channels with diagnostic buffers of three frames:
// the diagnostic handle (1024 bins with `calib`), reads of rows spanning
// both channels and clears through the handle.
TEST_F(HistSystems, MiniDiagnosticHandle) {
    constexpr int kDiagFrames = 3;
    // The card's diagnostic buffers as its firmware laid them out: a
    // system opened without initialising the card finds them.
    start(
        "m", "gen2", 1, 0x00021005, 2, 0, 2, true,
        [&](const std::string &n) {
            for (int ch = 0; ch < 2; ++ch)
                sim->ok("dma-status " + n + " stream " + std::to_string(9 + ch) + " 0 0 0 0 0 0 " +
                        std::to_string(4 * kDiagFrames * E));
        },
        " no-init");
    ASSERT_EQ(cmd("kelvane3 open-mca 0 diag"), "* 0\n");
    ASSERT_EQ(cmd("kelvane3 open-mca 0 diag calib"), "* 1\n");
    EXPECT_EQ(shape(0), "4096 2 3 3 ");
    EXPECT_EQ(shape(1), "1024 2 3 3 ");
    EXPECT_NE(cmd("ustatus of 0").find("Kelvane3 System - Diagnostic Histogram Mode"),
              std::string::npos);

    // Word w of channel c's buffer: c << 28 | w.
    for (int ch = 0; ch < 2; ++ch) {
        Words w(kDiagFrames * E);
        for (std::size_t i = 0; i < w.size(); ++i)
            w[i] = static_cast<std::uint32_t>(ch) << 28 | static_cast<std::uint32_t>(i);
        sim->poke("m0", "dmabuf" + std::to_string(9 + ch), 0, w);
    }
    const Words v = read(0, "5 0 1 3 2 2");
    ASSERT_EQ(v.size(), 12u);
    for (int k = 0; k < 2; ++k)
        for (int ch = 0; ch < 2; ++ch)
            for (int e = 0; e < 3; ++e)
                EXPECT_EQ(v[(k * 2 + ch) * 3 + e],
                          static_cast<std::uint32_t>(ch) << 28 |
                              static_cast<std::uint32_t>((1 + k) * E + 5 + e))
                    << k << "/" << ch << "/" << e;
    // Channel 1's last frame reads through the calibration-sized handle too.
    EXPECT_EQ(read(1, "0 1 2 2 1 1"), (Words{0x10000000u | 2 * E, 0x10000000u | (2 * E + 1)}));

    // Clearing row 1 of frame 1 zeroes that frame of channel 1 only.
    ASSERT_EQ(cmd("clear 0 0 1 1 4096 1 1"), "* 0\n");
    EXPECT_EQ(sim->peek("m0", "dmabuf10", E, 2), (Words{0, 0}));
    EXPECT_EQ(sim->peek("m0", "dmabuf10", 2 * E, 1), Words{0x10000000u | 2 * E});
    EXPECT_EQ(sim->peek("m0", "dmabuf9", E, 1), Words{static_cast<std::uint32_t>(E)});
}

} // namespace

// The file in /dev/shm of a histogram module of channel `chan`, or empty.
std::string shm_channel_file(int chan) {
    std::string names;
    for (const auto &e : std::filesystem::directory_iterator("/dev/shm")) {
        const std::string n = e.path().filename().string();
        const std::string tail = "_chan" + std::to_string(chan);
        if (n.find("calib") == std::string::npos && n.size() > tail.size() &&
            n.compare(n.size() - tail.size(), tail.size(), tail) == 0)
            return e.path().string();
    }
    return {};
}

// Whether the data of the module in `file` (past its 2D header) holds a
// count.
bool counted(const std::string &file) {
    const std::string bytes = ko_test::read_file(file);
    const auto header = static_cast<std::size_t>(MOD_HEADER_SIZE);
    return bytes.size() > header && bytes.find_first_not_of('\0', header) != std::string::npos;
}

// Another local process truncates a histogram module before the run
// starts (any local user can: the objects are world-writable).  The
// datagrams or frames that come end the receive thread's run, not the
// server: the session hears why at its next run command, and the server
// goes on serving every session.  Once the module is written back whole,
// the next start (or the same configuration line) starts the thread again
// and the run counts.
TEST_F(HistSystems, AModuleTruncatedUnderAReceiveThreadEndsTheRunNotTheServer) {
    struct Case {
        const char *name;
        std::function<void()> start;
        std::function<void()> send;
        bool again_by_config; // the thread restarted by the configuration line
    };
    const Case cases[] = {
        {"Kelvane3 events", [this] { start("k", "gen1", 1, 0x00001005, 4, 0, 2); },
         [this] { sim->ok("udp k0 send per=2 words=0x10,0x10,0x30000007"); }, false},
        {"Mini frames",
         [this] {
             start("m", "gen2", 1, 0x00021005, 2, 0, 4, true, nullptr,
                   " send-hist-frames send-scalars");
         },
         [this] { sim->ok("mini m0 frame 2 0 chans=2 words=4096 value=1000"); }, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        k.start();
        if (HasFatalFailure()) return;
        const std::string file = shm_channel_file(0);
        ASSERT_FALSE(file.empty());
        const std::string whole = ko_test::read_file(file);
        ASSERT_GT(whole.size(), static_cast<std::size_t>(MOD_HEADER_SIZE));
        ASSERT_FALSE(counted(file));
        ASSERT_EQ(::truncate(file.c_str(), 0), 0);
        ASSERT_EQ(cmd("kelvane3 hist start 0"), "* 0\n");
        k.send();
        // The thread's end is reported by the next run command, with the
        // reason, until the system is configured again.
        std::string stop;
        ASSERT_TRUE(eventually([&] {
            stop = cmd("kelvane3 hist stop 0");
            return stop != "* 0\n";
        })) << stop;
        EXPECT_EQ(stop.rfind("! ERROR stopping histogram: klv3_histogram_stop: the receive thread "
                             "of card 0 channel ",
                             0),
                  0u)
            << stop;
        EXPECT_NE(stop.find("has stopped: "), std::string::npos) << stop;
        EXPECT_NE(stop.find("truncated"), std::string::npos) << stop;
        EXPECT_EQ(stop.substr(stop.size() - 5), "* -1\n") << stop;
        const std::string again = cmd("kelvane3 hist start 0");
        EXPECT_EQ(again.rfind("! ERROR starting histogram: klv3_histogram_start: the receive "
                              "thread of card 0 channel ",
                              0),
                  0u)
            << again;
        // The line says what is wrong now and what to do.
        EXPECT_NE(again.find("shrunk"), std::string::npos) << again;
        EXPECT_NE(again.find("write the module back whole"), std::string::npos) << again;
        EXPECT_EQ(again.substr(again.size() - 5), "* -1\n") << again;

        // Written back whole: the thread starts again and the run counts.
        ko_test::write_file(file, whole);
        if (k.again_by_config) {
            ASSERT_EQ(cmd(config_line), "* 0\n");
        }
        ASSERT_EQ(cmd("kelvane3 hist start 0"), "* 0\n");
        k.send();
        EXPECT_TRUE(eventually([&] { return counted(file); }));
        EXPECT_EQ(cmd("kelvane3 hist stop 0"), "* 0\n");
        EXPECT_NE(server->process().output().find("): started again"), std::string::npos);
        EXPECT_TRUE(server->process().running());
        EXPECT_NE(server->process().output().find("terminating: module '"), std::string::npos);
        auto other = server->connect();
        EXPECT_EQ(other->command("sleep 0"), "* 0\n");
        other.reset();
        TearDown();
        cards.clear();
        // A fresh simulator for the next system's addresses.
        sim.reset();
        sim = std::make_unique<ko_test::Klv3Sim>();
    }
}

// A Kelvane3 Mini sending histogram frames: each frame the card pushes
// reads through the MCA handle as its own time frame, one row per channel.
TEST_F(HistSystems, MiniHistogramFramesReadThroughTheHandle) {
    start("m", "gen2", 1, 0x00021005, 2, 0, 4, true, nullptr, " send-hist-frames send-scalars");
    ASSERT_EQ(cmd("kelvane3 open-mca 0"), "* 0\n");
    // The four frames asked for.
    EXPECT_EQ(shape(0), "4096 2 4 3 ");
    for (int tf = 0; tf < 2; ++tf)
        sim->ok("mini m0 frame 2 " + std::to_string(tf) +
                " chans=2 words=4096 value=" + std::to_string(1000 * (tf + 1)));
    // Bins 7 and 8 of both channels in frames 0 and 1.
    Words want;
    for (std::uint32_t tf = 0; tf < 2; ++tf)
        for (std::uint32_t ch = 0; ch < 2; ++ch)
            for (std::uint32_t e = 7; e < 9; ++e) want.push_back(1000 * (tf + 1) + 65536 * ch + e);
    expect_read(0, "7 0 0 2 2 2", want);
}

// A passive Kelvane3 Mini (event time stamps out) keeps its histogram
// frames in card memory (sixteen frames of both channels): the MCA handle reads them there, and
// in circular mode a region past the last frame wraps to the first.
TEST_F(HistSystems, MiniFramesInCardMemory) {
    start(
        "m", "gen2", 1, 0x00021005, 2, 0x30, 2, true,
        [&](const std::string &n) {
            sim->ok("dma-status " + n + " stream 4 0 0 0 0 16");
            sim->ok("dma-status " + n + " stream 5 0 0 0 0 16");
            sim->ok("fill " + n + " dmabuf5 0 " + std::to_string(16 * 2 * E) + " 0 1");
        },
        " passive");
    ASSERT_EQ(cmd("kelvane3 open-mca 0"), "* 0\n");
    EXPECT_EQ(shape(0), "4096 2 16 3 ");
    // Word w of the stream is w: frame t, channel c, bin e at (2 t + c) E + e.
    const auto word = [](long t, long ch, long e) {
        return static_cast<std::uint32_t>((2 * t + ch) * E + e);
    };
    Words want;
    for (long t = 14; t < 16; ++t)
        for (long ch = 0; ch < 2; ++ch)
            for (long e = 5; e < 8; ++e) want.push_back(word(t, ch, e));
    EXPECT_EQ(read(0, "5 0 14 3 2 2"), want);
    // A region past the last frame is the handle's to refuse.
    EXPECT_NE(cmd("read 9 0 14 1 2 4 from 0 long to-local-file '" + handles.path("past") + "'")
                  .find("does not lie within the boundaries"),
              std::string::npos);
}
