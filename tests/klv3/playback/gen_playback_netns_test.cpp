// Synthetic playback generated into simulated cards: the Fixed staircase
// with its resets, disabled streams, the full-frame and sub-frame marker
// trains, the refusals, and the count estimate.  Cards and their 10G
// addresses on loopback aliases in a private network namespace.

#include "fixed_ports.h"
#include "klv3/playback/kelvane3_gen_playback.h"
#include "klv3/readout/kelvane3_udp.h"
#include "klv3/readout/kelvane3_udp_write.h"
#include "klv3sim_harness.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using ko_test::Klv3Sim;
using Samples = std::vector<std::uint16_t>;

const char kHostIP[] = "127.0.0.10", kCtl[] = "127.0.0.2", kTenG[] = "127.0.0.20";
constexpr std::uint32_t kKelvane3 = 0x00001005;

std::string err() {
    return klv3_get_error_message();
}

Klv3GenDataType fixed_record() {
    Klv3GenDataType g{};
    g.period_type = Klv3GDPFixed;
    g.height_type = Klv3GDHFixed;
    g.sub_frame_type = Klv3GDSFNone;
    g.ave_hgt = 200;
    g.min_sep = 100;
    g.max_sep = 100;
    g.ff_marker_chan = -1;
    return g;
}

class GenPlayback : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_NETNS(kCtl, kHostIP, kTenG);
        sim = std::make_unique<Klv3Sim>();
        klv3::set_upload_ack_wait(std::chrono::milliseconds(300));
    }
    void TearDown() override {
        for (int p = 0; p < KLV3_NUM_PATHS; ++p)
            if (Klv3Sys[p].valid) klv3_close(p, Klv3UnlinkNone);
    }
    // A Kelvane3 card (two streams, swapped in each row) of `rows` rows.
    void open(std::uint32_t rows) {
        sim->card("c0", "gen1", ko_test::at_fixed_ports(kCtl));
        sim->board("c0", kKelvane3, 4);
        bytes = rows * 4;
        sim->ok("dma-status c0 stream 1 0 0 0 0 0 0 " + std::to_string(bytes));
        path = ko_test::open_at_fixed_ports(ko_test::fem_host_names({kCtl}), 1);
        ASSERT_GE(path, 0);
        ASSERT_EQ(klv3_config_udp(path, 0, "2.0.0.0.0.1", kTenG, 0x2000, kHostIP, 30300, 0), 0)
            << err();
    }
    // Stream s as the card received it (stream 0 in the second word).
    Samples stream(int s) {
        Samples out;
        for (auto x : sim->peek("c0", "dmabuf1", 0, static_cast<int>(bytes / 4)))
            out.push_back(static_cast<std::uint16_t>(s == 0 ? x >> 16 : x));
        return out;
    }
    std::unique_ptr<Klv3Sim> sim;
    int path = -1;
    std::uint32_t bytes = 0;
};

// Events every 100 rows adding 200 each from the baseline 100; the 300th
// passes 60000 and a reset of 20 rows brings the level back; the next event
// starts on the next multiple of 100.  Stream 1 is disabled.
TEST_F(GenPlayback, FixedStaircaseResetsAtTheTop) {
    open(32000);
    Klv3GenDataType g = fixed_record();
    g.dis_stream_mask = 1u << 1;
    ASSERT_EQ(klv3_playback_generate(path, 0, &g), 32000) << err();
    EXPECT_EQ(g.num_t, 32000);
    EXPECT_EQ(g.reset_time, 20) << "the default written back";
    EXPECT_EQ(g.sf_marker_width, 1);
    const Samples s = stream(0);
    EXPECT_EQ(
        (Samples{s[0], s[7], s[19], s[99], s[100], s[119]}),
        (Samples{100, static_cast<std::uint16_t>(100 + 200 * 0.507653132), 300, 300, 300, 500}));
    EXPECT_EQ(s[29899], 59900) << "the 299th event ends below the top";
    EXPECT_EQ(s[29999], 60100);
    EXPECT_EQ(s[30000], 0xFFFF) << "reset start";
    EXPECT_EQ(s[30001], 57100);
    EXPECT_EQ(s[30020], 100);
    EXPECT_EQ(s[30021], 100);
    EXPECT_EQ(s[30022], 0x0000) << "reset end";
    EXPECT_EQ(s[30023], 100);
    EXPECT_EQ(s[30099], 100);
    EXPECT_EQ(s[30119], 300) << "the next event from the next multiple of 100";
    EXPECT_EQ(s[31999], 100) << "a flat tail at the baseline";
    EXPECT_EQ(stream(1), Samples(32000, 0)) << "system stream 1 disabled";

    // The estimate of the same data: 1000 events in 100000 cycles, less 4
    // per reset (1000 / 299 = 3) and 6.
    int min = 0;
    double rate = 0;
    EXPECT_EQ(klv3_playback_generate_est_counts(path, 0, 0, &g, 0, 100000, &min, &rate), 1000);
    EXPECT_EQ(min, 982);
    EXPECT_DOUBLE_EQ(rate, 0.01);
}

// Full-frame markers on stream 1, fixed sub-frame markers on stream 0: 3
// frames of 1035 cycles from row 50, 10 sub-frames in 1005 active cycles
// (front porch 10 + 5, back porch 20).
TEST_F(GenPlayback, MarkerTrainsOfFullFramesAndFixedSubFrames) {
    open(3200);
    for (int omit : {0, 1}) {
        SCOPED_TRACE(omit ? "last full-frame marker omitted" : "every full-frame marker");
        Klv3GenDataType g = fixed_record();
        g.height_type = Klv3GDHLinear;
        g.sub_frame_type = Klv3GDSFMarkFixed;
        g.sf_marker_chan = 0;
        g.ff_marker_chan = 1;
        g.num_sub_frames = 10;
        g.sf_front_porch = 10;
        g.sf_back_porch = 20;
        g.sf_full_frame = 1035;
        g.num_frames = 3;
        g.first_front_porch = 50;
        g.omit_sync_flags = omit ? Klv3GDSFOmitLastFull : Klv3GDSFOmitNone;
        ASSERT_EQ(klv3_playback_generate(path, 0, &g), 3200) << err();
        EXPECT_EQ(g.sf_fixed, 100);
        EXPECT_EQ(g.sf_front_porch, 15);

        const Samples ff = stream(1);
        EXPECT_EQ(ff[49], 990);
        for (int sync : {50, 1085, 2120}) EXPECT_EQ(ff[std::size_t(sync)], 0xFFFC) << sync;
        EXPECT_EQ(ff[3155], omit ? 0 : 0xFFFC);
        EXPECT_EQ(ff[51], 0x0003);
        EXPECT_EQ(ff[52], 1001);
        EXPECT_EQ(ff[1100], 1002);

        const Samples sf = stream(0);
        EXPECT_EQ(sf[49], 1500);
        EXPECT_EQ(sf[69], 16000);
        EXPECT_EQ(sf[70], 0xFFFC) << "first sub-frame after the back porch";
        EXPECT_EQ(sf[71], 0x0003);
        EXPECT_EQ(sf[72], 16001);
        EXPECT_EQ(sf[970], 0xFFFC);
        EXPECT_EQ(sf[1070], 0xFFFC) << "the last marker, a front porch before the next frame";
        EXPECT_EQ(sf[1080], 16011);
        EXPECT_EQ(sf[1105], 0xFFFC);
        EXPECT_EQ(sf[3156], 0x0003);
        EXPECT_EQ(sf[3160], 14000) << "past the last frame";
        for (std::size_t t = 3192; t < 3200; ++t) {
            EXPECT_EQ(sf[t], 0x0003) << t;
            EXPECT_EQ(ff[t], 0x0003) << t;
        }
    }
}

// Without a full-frame length the frames share the memory after the first
// front porch and 8 closing rows: (100008 - 8 - 200) / 2 = 49900.
TEST_F(GenPlayback, FullFramesShareTheMemory) {
    open(100008);
    Klv3GenDataType g = fixed_record();
    g.height_type = Klv3GDHLinear;
    g.sub_frame_type = Klv3GDSFMarkFixed;
    g.sf_marker_chan = 0;
    g.ff_marker_chan = 1;
    g.num_sub_frames = 4;
    g.num_frames = 2;
    g.first_front_porch = 200;
    ASSERT_EQ(klv3_playback_generate(path, 0, &g), 100008) << err();
    EXPECT_EQ(g.sf_fixed, 49900 / 4);
    const Samples ff = stream(1);
    EXPECT_EQ((Samples{ff[199], ff[200], ff[201], ff[50099], ff[50100], ff[50101], ff[99999]}),
              (Samples{990, 0xFFFC, 0x0003, 1001, 0xFFFC, 0x0003, 1002}));
    EXPECT_EQ(ff[100000], 0x0003) << "the closing rows";
}

TEST_F(GenPlayback, RefusalsUploadNothing) {
    open(3200);
    const std::string before = sim->ok("playback c0 status");
    const struct {
        const char *what;
        void (*set)(Klv3GenDataType &);
        const char *text;
    } cases[] = {
        {"frames longer than memory",
         [](Klv3GenDataType &g) {
             g.sf_full_frame = 1100;
             g.num_frames = 3;
             g.first_front_porch = 100;
         },
         "klv3_playback_generate: (num_frames=3) x (full_frame_len=1100) = 3300 > (num_t=3192)-"
         "(first_front_porch=100)=3092"},
        {"fixed sub-frames without a count or length",
         [](Klv3GenDataType &g) {
             g.sub_frame_type = Klv3GDSFMarkFixed;
             g.sf_marker_chan = 0;
         },
         "klv3_playback_generate: Please specify one and only one of num_sub_frames and sf_fixed "
         "when using fixed length sub frames"},
        {"divisor sub-frames without either",
         [](Klv3GenDataType &g) { g.sub_frame_type = Klv3GDSFDivisor; },
         "klv3_playback_generate: Please specify sf_divisor or num_sub_frames when using fixed "
         "length divisor sub frames"},
        {"a separation of 0", [](Klv3GenDataType &g) { g.min_sep = 0; },
         "klv3_playback_generate: invalid minimum separation=0"},
        {"marker channel outside the system",
         [](Klv3GenDataType &g) {
             g.sub_frame_type = Klv3GDSFMarkFixed;
             g.num_sub_frames = 4;
             g.sf_marker_chan = 9;
         },
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Klv3GenDataType g = fixed_record();
        c.set(g);
        EXPECT_LT(klv3_playback_generate(path, 0, &g), 0);
        if (c.text) {
            EXPECT_EQ(err(), c.text);
        } else {
            EXPECT_EQ(err().rfind("klv3_playback_generate: Cannot determine card and channel for "
                                  "timing markers system channel 9: ",
                                  0),
                      0u)
                << err();
        }
    }
    EXPECT_EQ(sim->ok("playback c0 status"), before) << "nothing uploaded";

    Klv3GenDataType g = fixed_record();
    g.period_type = Klv3GDPLinear;
    EXPECT_EQ(klv3_playback_generate_est_counts(path, 0, 0, &g, 0, 10, nullptr, nullptr), -1);
    EXPECT_EQ(err(),
              "klv3_playback_generate_est_counts: Cannot support period variation type=1 yet");
    g.period_type = Klv3GDPFixed;
    g.min_sep = 0;
    EXPECT_EQ(klv3_playback_generate_est_counts(path, 0, 0, &g, 0, 10, nullptr, nullptr), -1);
    EXPECT_EQ(err(), "klv3_playback_generate_est_counts: invalid minimum separation=0");
}

// Rates that rise along memory: an interval across the end of memory counts
// as its two parts, and the estimate brackets the events generated.
TEST_F(GenPlayback, RateEstimatesAcrossTheEndOfMemory) {
    open(20000);
    Klv3GenDataType g = fixed_record();
    g.period_type = Klv3GDPLinearRate;
    g.min_sep = 50;
    g.max_sep = 200;
    g.ave_hgt = 50;
    ASSERT_EQ(klv3_playback_generate(path, 0, &g), 20000) << err();
    auto est = [&](std::int64_t a, std::int64_t b) {
        return klv3_playback_generate_est_counts(path, 0, 0, &g, a, b, nullptr, nullptr);
    };
    EXPECT_EQ(est(15000, 20000 + 3000), est(15000, 19999) + est(20000, 23000));
    EXPECT_EQ(est(15000, 3 * 20000 + 3000),
              est(15000, 19999) + est(20000, 23000) + 2 * est(0, 19999));

    // Events generated: each rises by 4 or more per row on its steep part
    // (rows 5 to 10 of its edge), one run of such rows per event.
    const Samples s = stream(0);
    int events = 0;
    auto steep = [&](std::size_t t) {
        return s[t] != 0xFFFF && s[t - 1] != 0 && s[t] >= s[t - 1] + 4;
    };
    for (std::size_t t = 2; t < 10000; ++t)
        if (steep(t) && !steep(t - 1)) ++events;
    int min = 0;
    const int max = klv3_playback_generate_est_counts(path, 0, 0, &g, 0, 10000, &min, nullptr);
    EXPECT_LE(min, events);
    EXPECT_GE(max + 1, events);
}

} // namespace
