// Sub-frame playback test data through a real session: a ko.server with a
// simulated Kelvane4 card of 16-stream firmware in farm mode, configured
// with `kelvane3 config` and formatted for sub-frames (card at 127.0.0.101,
// its 10G addresses from .164, in a private network namespace and
// /dev/shm).  The data uploaded into the card's playback memory is read
// back from the simulator; the histograms and software scalers that the
// check reads are placed by the test to match (or deliberately miss) the
// expectation modules; the library generator's image is compared with one
// the test makes itself on a second card.

#include "datamod/img_mod.h"
#include "datamod/mod_header.h"
#include "fixed_ports.h"
#include "klv3/playback/kelvane3_gen_playback.h"
#include "klv3/readout/kelvane3_udp.h"
#include "klv3/readout/kelvane3_udp_write.h"
#include "klv3sim_harness.h"
#include "ko_test/e2e_helpers.h"
#include "linked_module.h"
#include "netns.h"
#include "private_shm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using klv3cmd_test::Linked;
using Words = std::vector<std::uint16_t>;

constexpr std::uint32_t kKelvane4 = 0x00031005;
constexpr int kStreams = 8, kChans = 4;
constexpr std::uint32_t kRows = 10000, kBytes = kRows * kStreams * 2;

class SubFramePlayback : public ::testing::Test {
  protected:
    void SetUp() override {
        std::vector<std::string> aliases{"127.0.0.101", "127.0.0.9", "127.0.0.29", "127.0.0.30"};
        for (int d = 164; d < 168; ++d) aliases.push_back("127.0.0." + std::to_string(d));
        const std::string why = ko_test::enter_private_netns(aliases);
        if (!why.empty())
            GTEST_SKIP() << "needs a private network namespace (unshare -n as root): " << why;
        KO_REQUIRE_PRIVATE_SHM();
        ::unsetenv("KLV3READOUT");
        sim = std::make_unique<ko_test::Klv3Sim>();
        std::istringstream lines(sim->ok("system f gen2 127.0.0.100 1"));
        std::string star, card;
        lines >> star >> card >> name;
        sim->board(name, kKelvane4, kChans, 0, 0, 0x5030);
        sim->ok("dma " + name + " size 1 " + std::to_string(kBytes));
        server = std::make_unique<ko_test::ServerProcess>(KLV3CMD_SERVER_PATH);
        c = server->connect();
        ASSERT_EQ(cmd("klv3-test ack-wait 300000").substr(0, 1), "*");
        // Two frames of four sub-frames.
        ASSERT_EQ(cmd("kelvane3 config 1 8 0 baseIP '127.0.0.100' basePort 30123 "
                      "baseMAC '2.0.0.0.16.0' no-create"),
                  "* 0\n")
            << server->process().output();
        sim->ok("dma-status " + name + " stream 1 0 0 0 0 0 0 " + std::to_string(kBytes));
        const std::string f = cmd("kelvane3 format-run 0 -1 sub-frames 4");
        ASSERT_NE(f.find("\n* "), std::string::npos) << f;
        sim->ok("playback " + name + " log-clear");
    }
    void TearDown() override {
        c.reset();
        server.reset();
        if (sim)
            for (const auto &e : std::filesystem::directory_iterator("/dev/shm"))
                std::filesystem::remove(e.path());
    }
    std::string cmd(const std::string &line) { return c->command(line, std::chrono::seconds(300)); }
    // Stream s of the card's playback memory (stream 0 in the last word of
    // each row).
    Words stream(const std::string &card, int s, int ns = kStreams) {
        Words all;
        for (auto x : sim->peek(card, "dmabuf1", 0, int(kBytes / 4))) {
            all.push_back(static_cast<std::uint16_t>(x));
            all.push_back(static_cast<std::uint16_t>(x >> 16));
        }
        Words out;
        for (std::size_t i = std::size_t(ns - 1 - s); i < all.size(); i += std::size_t(ns))
            out.push_back(all[i]);
        return out;
    }
    int uploads() {
        std::istringstream in(sim->ok("playback " + name + " log"));
        int n = 0;
        for (std::string l; std::getline(in, l);)
            if (l.rfind("* ", 0) == 0 && l.rfind("* end", 0) != 0) ++n;
        sim->ok("playback " + name + " log-clear");
        return n;
    }

    std::unique_ptr<ko_test::Klv3Sim> sim;
    std::unique_ptr<ko_test::ServerProcess> server;
    std::unique_ptr<ko_test::TcpClient> c;
    std::string name;
};

constexpr int kS = 4, kFrames = 2; // sub-frames; frames with the extra last one

std::string limit_lines() {
    std::string out;
    for (int s = 2; s < kStreams; ++s)
        out += "# Limitting hgt_max[" + std::to_string(s) + "]=" + std::to_string(3700 + 370 * s) +
               " to 4095\n";
    return out;
}

// The histograms and software scalers of every channel set to the
// expectation of generation `root`: MCA rows frame x 4 + sub-frame; scaler
// entries (11 words) per channel and slot frame x 4 + sub-frame, words 1-3
// the reset ticks, resets and events, word 5 the good events, word 8 of
// sub-frame 1 the frame's ticks.
void place_expectation(const std::string &root) {
    Linked sc("klv3_scalers0");
    ASSERT_TRUE(sc.head);
    ASSERT_EQ(sc.h().num_x, 11u);
    for (int ch = 0; ch < kChans; ++ch) {
        char n[64];
        std::snprintf(n, sizeof n, "%s_mca_ch%02d", root.c_str(), ch);
        Linked x(n);
        std::snprintf(n, sizeof n, "%s_scalars_ch%02d", root.c_str(), ch);
        Linked xs(n);
        Linked h("klv3_sys0_chan" + std::to_string(ch));
        ASSERT_TRUE(x.head && xs.head && h.head) << ch;
        ASSERT_EQ(h.h().num_y, std::uint32_t(kS * kFrames));
        auto *bins = reinterpret_cast<std::uint32_t *>(static_cast<char *>(h.mod) + 360);
        std::copy_n(x.data(), 4096 * kS * kFrames, bins);
        for (int f = 0; f < kFrames; ++f)
            for (int j = 0; j < kS; ++j) {
                const std::uint32_t *e = xs.data() + (f * kS + j) * 9;
                std::uint32_t *cell = sc.data() + ((f * kS + j) * kChans + ch) * 11;
                std::fill_n(cell, 11, 0u);
                cell[1] = e[1];
                cell[2] = e[2];
                cell[3] = e[3];
                cell[5] = e[4];
            }
        for (int f = 0; f < kFrames; ++f)
            sc.data()[((f * kS + 1) * kChans + ch) * 11 + 8] = xs.data()[(f * kS) * 9] * kS;
    }
}

// Defaults on a card of eight streams: the limiting lines, the codes and
// the first event in the memory, playback on; the data placed to match
// checks clean, a moved count gives the two errors and the balance; both
// read checks agree with the whole-block reads.
TEST_F(SubFramePlayback, GenerateThenCheckMatchingAndMovedCounts) {
    sim->regpoke(name, 31, 15, 4, {0x100});
    const std::size_t seen = server->process().output().size();
    ASSERT_EQ(cmd("kelvane3 playback generate-sub-frames 0 0 'none' 'sf' sub-frames 4"),
              limit_lines() +
                  "# Moving events to avoid frame change for sync+-638 to sync+20\n* 0\n");
    EXPECT_EQ(sim->regpeek(name, 31, 15, 4)[0] & 0x100, 0u);
    const std::string out = server->process().output().substr(seen);
    const auto at = out.rfind("Trying to set run_flags=");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(std::stoul(out.substr(at + 24, 8), nullptr, 16) & 1, 1u) << "playback on";

    const Words s0 = stream(name, 0);
    for (std::size_t t = 0; t < s0.size(); ++t) {
        if (t % 400 == 1) {
            ASSERT_TRUE(s0[t] == 0xFFFE || s0[t] == 0xFFFD) << t;
        }
        if (t % 400 == 10) {
            ASSERT_TRUE(s0[t] == 1 || s0[t] == 2) << t;
        }
    }
    // The first event: time stamp 24, its edge from sample 26; linear
    // height 100 + 3600 x 24 / 400 = 316, counted in sub-frame 0 of frame 0.
    EXPECT_EQ((Words{s0[25], s0[26], s0[29]}), (Words{100, 131, 416}));
    {
        Linked x("sf_mca_ch00");
        ASSERT_TRUE(x.head);
        EXPECT_EQ((std::vector<std::uint32_t>{x.h().num_x, x.h().num_y, x.h().num_t}),
                  (std::vector<std::uint32_t>{4096, kS, kFrames}));
        EXPECT_GE(x.data()[316], 1u);
        Linked xs("sf_scalars_ch00");
        EXPECT_EQ(xs.data()[0], 100u * 25) << "ts-divide x patterns per frame";
        EXPECT_EQ(xs.data()[kS * 9], 0u) << "nothing in the extra frame";
    }

    place_expectation("sf");
    EXPECT_EQ(cmd("kelvane3 playback check-sub-frames 0 0 'sf'"),
              "# Finished with 0 MCA errors and 0 scalar errors\n* 0\n");
    for (const char *rows : {"check-sf-scalars 0", "check-sf-mca 0", "check-sf-scalars 0 num-tf 2"})
        EXPECT_EQ(cmd(std::string("kelvane3 playback ") + rows), "# Finished with no errors\n* 0\n")
            << rows;

    // One count of channel 1 moved a bin up, to where nothing is expected.
    {
        Linked x("sf_mca_ch01");
        Linked h("klv3_sys0_chan1");
        const std::uint32_t *want = x.data() + 2 * 4096; // frame 0, sub-frame 2
        auto *bins = reinterpret_cast<std::uint32_t *>(static_cast<char *>(h.mod) + 360) + 2 * 4096;
        int e = 1;
        while (e < 4093 && !(want[e] && !want[e - 1] && !want[e + 1] && !want[e + 2])) ++e;
        ASSERT_LT(e, 4093);
        const std::uint32_t n = want[e];
        bins[e + 1] = n;
        bins[e] = 0;
        const std::string E = std::to_string(e), N = std::to_string(n);
        EXPECT_EQ(cmd("kelvane3 playback check-sub-frames 0 0 'sf' mca"),
                  "! ERROR: TF=0, Ch=1, sub-frame=2, eng=" + E + ": Found 0+0=0, expected " + N +
                      "\n! ERROR: TF=0, Ch=1, sub-frame=2, eng=" + std::to_string(e + 1) +
                      ": Found " + N +
                      ", expected 0\n# Finished with 2 MCA errors and 0 scalar errors\n"
                      "! Num extra counts in occupied bin      = 0\n"
                      "! Num missing counts in occupied bin    = " +
                      N + "\n! Num extra counts where should be zero = " + N +
                      "\n! Balance = 0\n* -1\n");
        EXPECT_EQ(cmd("kelvane3 playback check-sub-frames 0 0 'sf' mca first-chan 2"),
                  "# Finished with 0 MCA errors and 0 scalar errors\n* 0\n");
    }
    // A scaler that differs.
    {
        Linked sc("klv3_scalers0");
        sc.data()[((0 * kS + 3) * kChans + 2) * 11 + 3] += 7;
        const std::string r = cmd("kelvane3 playback check-sub-frames 0 0 'sf' scalars num-tf 1");
        EXPECT_EQ(r.rfind("! ERROR: TF=0, Ch=2, sub-frame=3, Scalar=3: Found ", 0), 0u) << r;
        EXPECT_NE(r.find("# Finished with 0 MCA errors and 1 scalar errors\n"), std::string::npos)
            << r;
        EXPECT_TRUE(r.ends_with("! Balance = 0\n* -1\n")) << r;
    }

    const struct {
        const char *args;
        const char *reply;
    } refused[] = {
        {"'sf' first-chan 3 last-chan 2",
         "! ERROR: expected last_chan in range 0..3, and >= first_cha (3), not 2\n* -1\n"},
        {"'sf' first-chan 4", "! ERROR: expected first_chan in range 0..3, not 4\n* -1\n"},
        {"'sf' num-tf 3", "! ERROR: Expected number of time frames in range 1..2, not 3\n* -1\n"},
        {"'nope'", "! Cannot link to data module nope_mca_ch00\n* -1\n"},
    };
    for (const auto &r : refused)
        EXPECT_EQ(cmd(std::string("kelvane3 playback check-sub-frames 0 0 ") + r.args), r.reply)
            << r.args;
}

// Refusals before anything is made or uploaded; quantised heights; codes
// on stream 0 only.
TEST_F(SubFramePlayback, RefusalsQuantisedAndSyncOnZero) {
    const struct {
        const char *args;
        std::string reply;
    } refused[] = {
        {"'big' sub-frames 100 num-tf 2",
         limit_lines() + "# ERROR: requested (ts_divide=100) * (num_sub_frames=100) * (num_tf=2) "
                         "required 20000 time steps, but there are only 10000 available\n* -1\n"},
        {"'big' mod-rate 0.5", limit_lines() +
                                   "! ERROR: Please specify average rate as well using the rand "
                                   "qualifier\n* -1\n"},
    };
    for (const auto &r : refused)
        EXPECT_EQ(cmd(std::string("kelvane3 playback generate-sub-frames 0 0 'x' ") + r.args),
                  r.reply)
            << r.args;
    EXPECT_FALSE(Linked("big_mca_ch00").head) << "no module made";
    EXPECT_EQ(uploads(), 0) << "nothing uploaded";

    const std::string q =
        cmd("kelvane3 playback generate-sub-frames 0 0 'x' 'q' quantised cycles 5");
    EXPECT_TRUE(q.ends_with("* 0\n")) << q;
    EXPECT_NE(q.find("# Quantised height, min 100, step 36\n"), std::string::npos) << q;
    {
        Linked x("q_mca_ch00");
        ASSERT_TRUE(x.head);
        int events = 0;
        for (int f = 0; f < 2; ++f)
            for (int sf = 0; sf < 100; ++sf)
                for (int e = 0; e < 4096; ++e)
                    if (const auto n = x.data()[(f * 100 + sf) * 4096 + e]) {
                        EXPECT_EQ(e, 100 + 36 * sf) << sf;
                        events += int(n);
                    }
        EXPECT_GT(events, 20);
    }

    ASSERT_TRUE(cmd("kelvane3 playback generate-sub-frames 0 0 'x' 'z' sub-frames 4 sync-on-zero")
                    .ends_with("* 0\n"));
    EXPECT_EQ(stream(name, 0)[1], 0xFFFE);
    EXPECT_EQ(stream(name, 1)[1], 100) << "stream 1 at the base level";
    EXPECT_EQ(stream(name, 1)[10], 100);
}

// Values no generator or check can use: each is refused with its line
// before anything is made, read or uploaded, and the server goes on.
TEST_F(SubFramePlayback, UnusableNumbersAreRefused) {
    const struct {
        std::string line, text;
    } refused[] = {
        {"generate-lib 0 0 fixed-num-sf -1", "invalid num_sub_frames=-1"},
        {"generate-lib 0 0 height 1e308*10", "invalid average height=inf"},
        {"generate-lib 0 0 height 0.0/0.0", "invalid average height="},
        {"generate-lib 0 0 period 2147483647", "minimum separation=2147483647 is beyond the"},
        {"generate-lib 0 0 front-porch 2147483647",
         "sf_front_porch=2147483647 is beyond the 5000 rows"},
        {"generate-lib 0 0 max-sep 0", "invalid maximum separation=0"},
        {"generate-sub-frames 0 0 'x' 'm' min-hgt 0.0/0.0", "! ERROR: min-hgt must be a finite"},
        {"generate-sub-frames 0 0 'x' 'm' sine 1e308", "! ERROR: sine must be a finite number"},
        {"generate-sub-frames 0 0 'x' 'm' vary-hgt 1e308", "! ERROR: vary-hgt must be a finite"},
        {"generate-sub-frames 0 0 'x' 'm' min-hgt 900000.0 vary-hgt 1000.0",
         "of stream 1 must be finite numbers within"},
        {"check-sf-mca 0 num-tf 2147483647", "! ERROR: num-tf 2147483647 needs"},
        {"check-sf-scalars 0 num-tf 2147483647", "! ERROR: num-tf 2147483647 needs"},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.line);
        const std::string reply = cmd("kelvane3 playback " + r.line);
        EXPECT_NE(reply.find(r.text), std::string::npos) << reply;
        EXPECT_TRUE(reply.ends_with("* -1\n")) << reply;
        EXPECT_EQ(cmd("7"), "* 7\n");
    }
    EXPECT_EQ(uploads(), 0) << "nothing uploaded";
    EXPECT_FALSE(Linked("m_mca_ch00").head) << "no module made";
}

// generate-lib: the refusals upload nothing; the image is the one the
// library makes from the record the qualifiers give, here made by the test
// on a second card.
TEST_F(SubFramePlayback, LibraryGeneration) {
    for (const char *args :
         {"marker-chan 2", "divisor 10 marker-chan 1", "marker-fixed 100 fixed-num-sf 4"}) {
        const std::string r = cmd(std::string("kelvane3 playback generate-lib 0 0 ") + args);
        EXPECT_EQ(r, std::string(args) == "marker-chan 2"
                         ? "! ERROR: Please specify suf frame timing if specifying the reference "
                           "channel\n* -1\n"
                         : "! ERROR: Illegal combination of sub frame qualifiers\n* -1\n")
            << args;
    }
    EXPECT_EQ(uploads(), 0);
    EXPECT_EQ(cmd("kelvane3 playback generate-lib 0 0"), "* 0\n") << "the defaults";
    EXPECT_GT(uploads(), 0);

    ASSERT_EQ(cmd("kelvane3 playback generate-lib 0 0 lin-height height 300.0 period 250 "
                  "fixed-num-sf 5 num-frames 2 ff-chan 2 max-sep 900"),
              "* 0\n")
        << server->process().output();

    sim->card("c9", "gen2", ko_test::at_fixed_ports("127.0.0.9"));
    sim->board("c9", kKelvane4, kChans, 0, 0, 0x5030);
    sim->ok("dma c9 size 1 " + std::to_string(kBytes));
    sim->ok("dma-status c9 stream 1 0 0 0 0 0 0 " + std::to_string(kBytes));
    klv3::set_upload_ack_wait(std::chrono::milliseconds(300));
    const int path = ko_test::open_at_fixed_ports(ko_test::fem_host_names({"127.0.0.9"}), 1);
    ASSERT_GE(path, 0);
    ASSERT_EQ(klv3_config_udp(path, 0, "2.0.0.0.0.1", "127.0.0.29", 0x2000, "127.0.0.30", 30300, 0),
              0)
        << klv3_get_error_message();
    Klv3GenDataType g{};
    g.period_type = Klv3GDPFixed;
    g.height_type = Klv3GDHLinear;
    g.sub_frame_type = Klv3GDSFMarkFixed;
    g.ave_hgt = 300;
    g.min_sep = 250;
    g.max_sep = 900;
    g.stream_sep = 10;
    g.sf_marker_chan = kChans - 1;
    g.num_sub_frames = 5;
    g.sf_front_porch = 100;
    g.sf_back_porch = 100;
    g.ff_marker_chan = 2;
    g.first_front_porch = 200;
    g.num_frames = 2;
    EXPECT_GE(klv3_playback_generate(path, 0, &g), 0) << klv3_get_error_message();
    klv3_close(path, Klv3UnlinkNone);
    const auto mine = sim->peek("c9", "dmabuf1", 0, int(kBytes / 4));
    const auto theirs = sim->peek(name, "dmabuf1", 0, int(kBytes / 4));
    EXPECT_EQ(theirs, mine);
    EXPECT_NE(std::count(mine.begin(), mine.end(), 0u), std::ptrdiff_t(mine.size()));
}

} // namespace
