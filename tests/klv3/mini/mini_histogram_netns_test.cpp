// Kelvane3 Mini histograms in card memory against the board simulator: a
// Mini card of two channels on its own loopback address at the fixed ports
// in a private network namespace (label "netns"; skipped where namespaces
// are not allowed).  The diagnostic buffers (DMA streams 9 and 10) are
// filled by the card's test pattern, the histogram frames (stream 5) by the
// simulator's memory fill.

#include "fixed_ports.h"
#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/control/kelvane3_hist_control.h"
#include "klv3/mini/kelvane3m_histogram.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3sim_harness.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

using ko_test::Klv3Sim;
using Words = std::vector<std::uint32_t>;

std::string err() {
    return klv3_get_error_message();
}

const std::vector<std::string> kAddrs = {"127.0.0.2"};
const auto kHosts = ko_test::fem_host_names(kAddrs);
constexpr std::uint32_t kMiniRev = 0x00021000;
constexpr std::uint32_t kSentinel = 0xDEADBEEF;

// Diagnostic format: 16 energy bins, 2 x 2 aux bins (M = 4 rows), frames
// of 64 words, three frames per channel.
constexpr int E = 16, M = 4, F = E * M, kDiagFrames = 3;

class MiniHistogram : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_NETNS("127.0.0.2");
        sim = std::make_unique<Klv3Sim>();
        sim->card("c0", "gen2", ko_test::at_fixed_ports("127.0.0.2"));
        sim->board("c0", kMiniRev, 2);
        path = klv3_config_tcp(kHosts.data(), ko_test::kFixedPort1, 1, -1, 0, KelvaneReal);
        ASSERT_GE(path, 0) << err();
        ASSERT_EQ(klv3_features_unpack(path, -1), 0) << err();
        ASSERT_EQ(Klv3Sys[path].features.generation, KelvaneGen3Mini);
        ASSERT_EQ(klv3_get_num_chan(path), 2);
        for (int ch = 0; ch < 2; ++ch) {
            Histogram &h = Klv3Sys[path].histogram[ch];
            h.nbins_eng = E;
            h.nbins_aux1 = h.nbins_aux2 = 2;
            h.diag_bufsiz = kDiagFrames * F;
            // The card fills the stream's whole data_size with its pattern.
            sim->ok("dma-status c0 stream " + std::to_string(9 + ch) + " 0 0 0 0 0 0 " +
                    std::to_string(4 * kDiagFrames * F));
        }
    }
    void TearDown() override {
        for (int p = 0; p < KLV3_NUM_PATHS; ++p) klv3_close(p, Klv3UnlinkNone);
    }
    std::uint64_t txns() { return sim->transactions("c0"); }

    std::unique_ptr<Klv3Sim> sim;
    int path = -1;
};

// Word w of channel c's diagnostic buffer after the test pattern.
std::uint32_t pattern(int c, long w) {
    return (static_cast<std::uint32_t>(c) << 28) + static_cast<std::uint32_t>(w);
}

TEST_F(MiniHistogram, DiagnosticReadsOfTheTestPattern) {
    ASSERT_EQ(klv3_diag_histogram_write_test_pat(path, -1), 0) << err();
    EXPECT_EQ(sim->peek("c0", "dmabuf10", 0, 2), (Words{0x10000000, 0x10000001}));
    EXPECT_EQ(sim->peek("c0", "dmabuf9", 3 * F - 1), Words{3 * F - 1});

    // Whole frames of one channel: one transfer into the caller's buffer.
    Words out(2 * F, kSentinel);
    std::uint64_t before = txns();
    ASSERT_EQ(klv3_diag_histogram_read_chan(path, out.data(), 1, 0, 0, 1, E, M, 2), 0) << err();
    EXPECT_EQ(txns() - before, 1u);
    for (long i = 0; i < 2 * F; ++i) ASSERT_EQ(out[i], pattern(1, F + i)) << i;

    // A part region of both channels: frame, channel, aux, energy.
    out.assign(2 * 2 * 2 * 5, kSentinel);
    ASSERT_EQ(klv3_diag_histogram_read4d(path, out.data(), 3, 1, 0, 1, 5, 2, 2, 2), 0) << err();
    for (int k = 0; k < 2; ++k)
        for (int c = 0; c < 2; ++c)
            for (int a = 0; a < 2; ++a)
                for (int e = 0; e < 5; ++e)
                    ASSERT_EQ(out[((k * 2 + c) * 2 + a) * 5 + e],
                              pattern(c, (1 + k) * F + (1 + a) * E + 3 + e))
                        << k << "/" << c << "/" << a << "/" << e;

    // Rows 3..6 span channel 0 (row 3) and channel 1 (rows 0..2): two
    // transfers per frame, whole rows straight into the buffer.
    out.assign(2 * 4 * E, kSentinel);
    before = txns();
    ASSERT_EQ(klv3_diag_histogram_read3d(path, out.data(), 0, 3, 1, E, 4, 2), 0) << err();
    EXPECT_EQ(txns() - before, 4u);
    // Part rows of the same region, and the whole rows of one channel.
    Words part(2 * 4 * 5, kSentinel);
    ASSERT_EQ(klv3_diag_histogram_read3d(path, part.data(), 7, 3, 1, 5, 4, 2), 0) << err();
    for (int k = 0; k < 2; ++k)
        for (int r = 0; r < 4; ++r) {
            const int y = 3 + r, c = y / M, a = y % M;
            for (int e = 0; e < E; ++e)
                ASSERT_EQ(out[(k * 4 + r) * E + e], pattern(c, (1 + k) * F + a * E + e))
                    << k << "/" << r << "/" << e;
            for (int e = 0; e < 5; ++e)
                ASSERT_EQ(part[(k * 4 + r) * 5 + e], pattern(c, (1 + k) * F + a * E + 7 + e));
        }
    Words whole(kDiagFrames * F, kSentinel);
    before = txns();
    ASSERT_EQ(klv3_diag_histogram_read3d(path, whole.data(), 0, M, 0, E, M, kDiagFrames), 0);
    EXPECT_EQ(txns() - before, 1u);
    EXPECT_EQ(whole[5], pattern(1, 5));
}

TEST_F(MiniHistogram, RefusedDiagnosticReadsTransferNothing) {
    struct Case {
        int eng, aux, chan, tf, num_eng, num_aux, num_chan, num_tf;
        const char *why;
    };
    const Case cases[] = {
        {-1, 0, 0, 0, 2, 1, 1, 1, "negative energy"},
        {0, -2, 0, 0, 1, 3, 1, 1, "negative aux"},
        {0, 0, -1, 0, 1, 1, 2, 1, "negative channel"},
        {0, 0, 0, -1, 1, 1, 1, 2, "negative frame"},
        {0, 0, 0, 0, -1, 1, 1, 1, "negative count"},
        {0, 0, 0, 0, 1, 1, 1, 0, "no frames"},
        {10, 0, 0, 0, 7, 1, 1, 1, "energy past the end"},
        {0, 0, 1, 0, 1, 1, 2, 1, "channel past the end"},
        {0, 0, 0, 2, 1, 1, 1, 2, "frame past the end"},
    };
    const std::uint64_t before = txns();
    for (const Case &c : cases) {
        Words out(64, kSentinel);
        EXPECT_EQ(klv3_diag_histogram_read4d(path, out.data(), c.eng, c.aux, c.chan, c.tf,
                                             c.num_eng, c.num_aux, c.num_chan, c.num_tf),
                  -6)
            << c.why;
        EXPECT_EQ(out, Words(64, kSentinel)) << c.why;
    }
    Words out(64, kSentinel);
    EXPECT_EQ(klv3_diag_histogram_read3d(path, out.data(), 0, -1, 0, 1, 2, 1), -6);
    EXPECT_EQ(klv3_diag_histogram_read3d(path, out.data(), 0, 5, 0, 1, 4, 1), -6);
    EXPECT_EQ(err(), "klv3_diag_histogram_read3d: Requested region from (0, 5, 0 for (1, 4, 1 "
                     "DOES NOT FIT IN (16, 4x2, 3)");
    EXPECT_EQ(klv3_diag_histogram_read3d(path, out.data(), 0, 0, 0, 0, 1, 1), -6);
    EXPECT_EQ(out, Words(64, kSentinel));
    EXPECT_EQ(txns(), before);

    // A buffer smaller than a frame counts as one frame; words past its end
    // read as 0.
    Klv3Sys[path].histogram[0].diag_bufsiz = 40;
    ASSERT_EQ(klv3_diag_histogram_write_test_pat(path, 0), 0) << err();
    Words frame(F, kSentinel);
    ASSERT_EQ(klv3_diag_histogram_read_chan(path, frame.data(), 0, 0, 0, 0, E, M, 1), 0) << err();
    for (int i = 0; i < F; ++i) ASSERT_EQ(frame[i], i < 40 ? pattern(0, i) : 0u) << i;
    EXPECT_EQ(klv3_diag_histogram_read_chan(path, frame.data(), 0, 0, 0, 1, E, M, 1), -6);

    // Only on a Mini.
    const int k3 = klv3_config_tcp(nullptr, 0, 1, -1, 0, KelvaneDummy3);
    ASSERT_GE(k3, 0) << err();
    ASSERT_EQ(klv3_features_unpack(k3, -1), 0) << err();
    EXPECT_EQ(klv3_diag_histogram_read4d(k3, out.data(), 0, 0, 0, 0, 1, 1, 1, 1), -2);
    EXPECT_EQ(err(), "klv3_diag_histogram_read4d: Only supported on kelvane3 mini");
    EXPECT_EQ(klv3_diag_histogram_clear(k3, -1, -1, -1, -1), -1);
    EXPECT_EQ(klv3_diag_histogram_write_test_pat(k3, -1), -1);
}

TEST_F(MiniHistogram, ClearsChecksEveryChannelFirst) {
    ASSERT_EQ(klv3_diag_histogram_write_test_pat(path, -1), 0) << err();
    // Frame 1 of channel 1 only.
    ASSERT_EQ(klv3_diag_histogram_clear(path, 1, 1, 1, 1), 0) << err();
    EXPECT_EQ(sim->peek("c0", "dmabuf10", F - 1, 3), (Words{pattern(1, F - 1), 0, 0}));
    EXPECT_EQ(sim->peek("c0", "dmabuf10", 2 * F - 1, 2), (Words{0, pattern(1, 2 * F)}));
    EXPECT_EQ(sim->peek("c0", "dmabuf9", F, 1), Words{pattern(0, F)});

    // Channel 1's buffer is too small for frames 1..2: nothing is zeroed,
    // not even channel 0's.
    Klv3Sys[path].histogram[1].diag_bufsiz = 2 * F;
    EXPECT_EQ(klv3_diag_histogram_clear(path, 0, 2, 1, 2), -6);
    EXPECT_EQ(err(), "klv3_diag_histogram_clear: invalid frame range Chan=1: first=1, num=2, "
                     "total_frames=2");
    EXPECT_EQ(sim->peek("c0", "dmabuf9", F, 1), Words{pattern(0, F)});
    EXPECT_EQ(klv3_diag_histogram_clear(path, 1, 2, 0, 1), -6);
    EXPECT_EQ(err(), "klv3_diag_histogram_clear: Invalid channel first=1, num=2");

    // A negative first frame: every channel's whole buffer.
    ASSERT_EQ(klv3_diag_histogram_clear(path, -1, -1, -1, 1), 0) << err();
    EXPECT_EQ(sim->peek("c0", "dmabuf9", 0, 1), Words{0});
    EXPECT_EQ(sim->peek("c0", "dmabuf9", 3 * F - 1, 1), Words{0});
    EXPECT_EQ(sim->peek("c0", "dmabuf10", 2 * F - 1, 2), (Words{0, pattern(1, 2 * F)}));
}

TEST_F(MiniHistogram, FramesReadThroughTheHistogramReads) {
    // Hist-frames mode: 8 energy bins, one aux bin, 16 frames on the card;
    // word w of stream 5 holds w, so (frame f, channel k, bin e) holds
    // (2 f + k) x 8 + e.
    constexpr int kE = 8, kB = 16;
    for (int ch = 0; ch < 2; ++ch) {
        Histogram &h = Klv3Sys[path].histogram[ch];
        h.nbins_eng = kE;
        h.nbins_aux1 = h.nbins_aux2 = 1;
    }
    Klv3Sys[path].hist_frames_num_tf = kB;
    sim->ok("fill c0 dmabuf5 0 " + std::to_string(kB * 2 * kE) + " 0 1");
    auto word = [](int f, int k, int e) {
        return static_cast<std::uint32_t>((2 * f + k) * kE + e);
    };

    Klv3Sys[path].run_flags |= 0x100;
    // Both channels, whole range: frames 14, 15, 0 and 1 in two transfers.
    Words out(4 * 2 * kE, kSentinel);
    std::uint64_t before = txns();
    ASSERT_EQ(klv3_histogram_read4d(path, out.data(), 0, 0, 0, 14, kE, 1, 2, 4), 0) << err();
    EXPECT_EQ(txns() - before, 2u);
    const int frames[] = {14, 15, 0, 1};
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 2; ++k)
            for (int e = 0; e < kE; ++e)
                ASSERT_EQ(out[(i * 2 + k) * kE + e], word(frames[i], k, e)) << i << "/" << k;
    // Channel 1, bins 2..5, through the 3-D read (y is the channel).
    Words part(4 * 4, kSentinel);
    ASSERT_EQ(klv3_histogram_read3d(path, part.data(), 2, 1, 30, 4, 1, 4), 0) << err();
    for (int i = 0; i < 4; ++i)
        for (int e = 0; e < 4; ++e) ASSERT_EQ(part[i * 4 + e], word(frames[i], 1, 2 + e));
    // The same regions into doubles, each row times the factor of its frame,
    // channel and row (the dead-time corrected reads).
    const klv3::RowScale scale = [](long k, int c, long row) {
        return 1.0 + static_cast<double>(k) + 0.25 * c + 0.125 * static_cast<double>(row);
    };
    std::vector<double> scaled(4 * 2 * kE, -1.0);
    ASSERT_EQ(klv3::histogram_read4d_scaled(path, scaled.data(), scale, 0, 0, 0, 14, kE, 1, 2, 4),
              0)
        << err();
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 2; ++k)
            for (int e = 0; e < kE; ++e)
                ASSERT_EQ(scaled[(i * 2 + k) * kE + e], word(frames[i], k, e) * scale(i, k, 0))
                    << i << "/" << k;
    std::vector<double> scaled3(4 * 4, -1.0);
    ASSERT_EQ(klv3::histogram_read3d_scaled(path, scaled3.data(), scale, 2, 1, 30, 4, 1, 4), 0)
        << err();
    for (int i = 0; i < 4; ++i)
        for (int e = 0; e < 4; ++e)
            ASSERT_EQ(scaled3[i * 4 + e], word(frames[i], 1, 2 + e) * scale(i, 1, 0));
    EXPECT_EQ(klv3::histogram_read3d_scaled(path, scaled3.data(), scale, 0, -1, 0, kE, 2, 1), -6);
    EXPECT_EQ(klv3::histogram_read4d_scaled(path, scaled3.data(), scale, 0, 0, 0, 0, kE, 1, 2, 17),
              -6);
    EXPECT_EQ(scaled3[0], word(frames[0], 1, 2) * scale(0, 1, 0));

    Words none(17 * 2 * kE, kSentinel);
    EXPECT_EQ(klv3m_histogram_read_frames(path, none.data(), 0, 0, 0, kE, 2, 17), -6);
    EXPECT_EQ(err(), "klv3_histogram_read: Circular buffer read requested num_tf=17, but buffer "
                     "is only 16");

    Klv3Sys[path].run_flags &= ~0x100;
    EXPECT_EQ(klv3m_histogram_read_frames(path, none.data(), 0, 0, 14, kE, 2, 4), -6);
    EXPECT_EQ(err(), "klv3_histogram_read: Requested region from (0, 0, 14) for (8, 2, 4) DOES "
                     "NOT FIT IN (8, 2, 16)");
    EXPECT_EQ(klv3m_histogram_read_frames(path, none.data(), 0, -1, 0, kE, 2, 1), -6);
    EXPECT_EQ(klv3_histogram_read4d(path, none.data(), 0, 1, 0, 0, kE, 1, 2, 1), -6);
    EXPECT_EQ(none, Words(17 * 2 * kE, kSentinel));
    Words chan(3 * kE, kSentinel);
    ASSERT_EQ(klv3_histogram_read_chan(path, chan.data(), 0, 0, 0, 13, kE, 1, 3), 0) << err();
    EXPECT_EQ(chan[kE + 3], word(14, 0, 3));
}

} // namespace
