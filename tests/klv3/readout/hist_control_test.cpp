// Histogram control and reading on a card of four channels: region reads in
// three shapes (wrapped in circular mode) and their refusals, clears by
// channel and frame range, test patterns, circular acknowledge, overruns,
// frame status and markers, and a run end to end (the simulator's 32-bit
// events flow while the run bits are set).  The 10G addresses are loopback
// aliases in a private network namespace; the modules live in a private
// /dev/shm.

#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/control/kelvane3_format.h"
#include "klv3/control/kelvane3_hist_control.h"
#include "klv3/dma/kelvane3_dma.h"
#include "klv3/readout/kelvane3_histogram.h"
#include "klv3/readout/kelvane3_tf_status.h"
#include "klv3/readout/kelvane3_udp.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_mod.h"
#include "klv3/system/kelvane3_mod_raw.h"
#include "klv3sim_harness.h"
#include "ko_test/eventually.h"
#include "netns.h"
#include "private_shm.h"
#include "udp_sim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using ko_test::Klv3Sim;
using Words = std::vector<std::uint32_t>;
using ko_test::eventually;

const char kHostIP[] = "127.0.0.10";
const char kCardIP[] = "127.0.0.20";
const char kCardMAC[] = "2.0.0.0.0.1";
constexpr int kCardPort = 0x2000;
constexpr int kHostPort = 30300;
// Fills destination buffers before a read. A refused read that writes anything shows up, and so
// does an accepted read that leaves part of its region unwritten.
constexpr std::uint32_t kSentinel = 0xDEADBEEF;

std::string err() {
    return klv3_get_error_message();
}

// One Kelvane3 card of four channels with histogram modules of two frames
// of 4096 energy bins and its 32-bit event thread.
class HistControl : public ::testing::Test {
  protected:
    // A failed ASSERT returns from here at once; googletest then skips the test body but still
    // runs TearDown, so path may still be -1 there.
    void SetUp() override {
        KO_REQUIRE_PRIVATE_NETNS(kHostIP, kCardIP);
        KO_REQUIRE_PRIVATE_SHM();
        sim = std::make_unique<Klv3Sim>();
        auto c = sim->card("c", "gen1", "port2=+1");
        sim->board("c", 0x00001005, 4);
        const auto host = ko_test::fem_host_names({"127.0.0.1"});
        path = klv3_config_tcp(host.data(), c.port1, 1, -1, 0, KelvaneReal);
        ASSERT_GE(path, 0) << err();
        ASSERT_EQ(klv3_features_unpack(path, -1), 0) << err();
        ASSERT_EQ(klv3_config_udp(path, 0, kCardMAC, kCardIP, kCardPort, kHostIP, kHostPort, 0), 0)
            << err();
        ASSERT_EQ(klv3_histogram_mkmod(path, -1, nullptr, 2, 1), 0) << err();
        ASSERT_EQ(klv3_config_histogram_udp(path, 0, kHostIP, kHostPort, kCardIP, kCardPort, 0), 0)
            << err();
        ASSERT_EQ(klv3_set_udp_port(path, 0, kHostPort + 1), 0) << err();
        // Histogramming without hardware scalers: the frames are not cut
        // to a scaler count.
        ASSERT_EQ(klv3_set_run_flags(path, Klv3Run_Histogram), 0);
        // A resolution of 12 bits gives 2^12 = 4096 bins and leaves room for two frames, 8192
        // words per channel. The tests rely on this exact shape for their flat offsets, so it is
        // checked here for each channel.
        for (int c = 0; c < 4; ++c) {
            ASSERT_GE(klv3_format_run(path, c, 0, 0, 0, 0, 0, 12), 0) << err();
            int shape[4] = {};
            ASSERT_EQ(klv3_get_format(path, c, &shape[0], &shape[1], &shape[2], &shape[3]), 0);
            ASSERT_EQ(std::vector<int>(shape, shape + 4), (std::vector<int>{4096, 1, 1, 2}));
        }
    }
    void TearDown() override {
        // Goes over every path number instead of using path, so it also works when SetUp stopped
        // early. The simulator is a member and is destroyed only after this, so the paths close
        // while it still exists.
        for (int p = 0; p < KLV3_NUM_PATHS; ++p) klv3_close(p, Klv3UnlinkNone);
    }
    // The index is flat within one channel: frame * 4096 + bin, so bin 3 of frame 1 is 4096 + 3.
    // It is not range checked. The load is atomic because a test may poll a bin while the event
    // thread is counting into it; a plain read would be a data race.
    std::uint32_t word(int chan, std::uint32_t i) {
        return std::atomic_ref<std::uint32_t>(Klv3Sys[path].histogram[chan].buffer[i])
            .load(std::memory_order_relaxed);
    }
    int path = -1;
    std::unique_ptr<Klv3Sim> sim;
};

TEST_F(HistControl, RegionsInThreeShapesAndTheirRefusals) {
    ASSERT_EQ(klv3_histogram_write_test_pat(path, Klv3TP_Inc), 0) << err();
    // Bin 10 of channel 3 in frame 0: 10 * 16 + 3 = 163.
    EXPECT_EQ(word(3, 10), 163u);
    // The channel sits in the low four bits and the flat bin number above it, so no two words of
    // the card are equal and a read from a wrong place cannot match by chance.
    auto inc = [](int chan, long frame, long e) {
        return static_cast<std::uint32_t>((frame * 4096 + e) * 16 + chan);
    };
    // read4d: frames 0-1, channels 1-2, energy 4090..4095.
    Words got(2 * 2 * 6, kSentinel);
    // Four origins (energy, auxiliary, channel, frame) come first, then four counts in the same
    // order. The region ends on bin 4095, so it also tests that the last bin is still accepted. In
    // the result energy runs fastest, then channel, then frame.
    ASSERT_EQ(klv3_histogram_read4d(path, got.data(), 4090, 0, 1, 0, 6, 1, 2, 2), 0) << err();
    for (long k = 0; k < 2; ++k)
        for (int c = 0; c < 2; ++c)
            for (long e = 0; e < 6; ++e)
                EXPECT_EQ(got[static_cast<std::size_t>((k * 2 + c) * 6 + e)],
                          inc(1 + c, k, 4090 + e));
    // read3d: y runs over the channels (one auxiliary index each).
    got.assign(2 * 3 * 2, kSentinel);
    ASSERT_EQ(klv3_histogram_read3d(path, got.data(), 7, 1, 0, 2, 3, 2), 0) << err();
    for (long t = 0; t < 2; ++t)
        for (int y = 0; y < 3; ++y)
            for (long x = 0; x < 2; ++x)
                EXPECT_EQ(got[static_cast<std::size_t>((t * 3 + y) * 2 + x)], inc(1 + y, t, 7 + x));
    got.assign(2, kSentinel);
    ASSERT_EQ(klv3_histogram_read_chan(path, got.data(), 3, 100, 0, 1, 2, 1, 1), 0) << err();
    EXPECT_EQ(got, (Words{inc(3, 1, 100), inc(3, 1, 101)}));
    // The pointer call takes energy, auxiliary, channel, frame: (4096 + 5) * 16 + 2 = 65618.
    EXPECT_EQ(*klv3_histogram_get_data_ptr(path, 5, 0, 2, 1), inc(2, 1, 5));

    // Refusals leave the destination as it was.
    const struct {
        const char *what;
        int rc;
        // Held as a callable so that each read runs inside the loop, after the buffer is refilled
        // and under its own trace. The last row changes a channel's format when it runs, so rows
        // that expect four channels of 4096 bins must stay before it.
        std::function<int(std::uint32_t *)> read;
        const char *text;
    } refused[] = {
        {"negative origin", -6,
         [&](std::uint32_t *b) { return klv3_histogram_read4d(path, b, -1, 0, 0, 0, 2, 1, 1, 1); },
         "klv3_histogram_read4d: Requested region from (-1, 0, 0, 0) for (2, 1, 1, 1) DOES NOT "
         "FIT IN (4096, 1, 4, 2)"},
        {"negative count", -6,
         [&](std::uint32_t *b) { return klv3_histogram_read3d(path, b, 0, 0, 0, 2, -1, 1); },
         "klv3_histogram_read3d: Requested region from (0, 0, 0) for (2, -1, 1) DOES NOT FIT IN "
         "(4096, 1x4, 2)"},
        {"nothing", -6,
         [&](std::uint32_t *b) { return klv3_histogram_read_chan(path, b, 1, 0, 0, 0, 0, 1, 1); },
         "klv3_histogram_read_chan: num data requested from chan=1 region from (0, 0, 0) for (0, "
         "1, 1)"},
        {"past the frames", -6,
         [&](std::uint32_t *b) { return klv3_histogram_read4d(path, b, 0, 0, 0, 1, 2, 1, 1, 2); },
         "klv3_histogram_read4d: Requested region from (0, 0, 0, 1) for (2, 1, 1, 2) DOES NOT FIT "
         "IN (4096, 1, 4, 2)"},
        {"channel", -6,
         [&](std::uint32_t *b) { return klv3_histogram_read_chan(path, b, 4, 0, 0, 0, 1, 1, 1); },
         "klv3_histogram_read_chan: Invalid Channel 4 expected 0..3"},
        {"formats differ", -1,
         [&](std::uint32_t *b) {
             // One bit less halves the bins to 2048 and doubles the frames to 4, the count
             // returned here. The region asked for below would fit either shape, so only the
             // mismatch between channels 1 and 2 can refuse it.
             EXPECT_EQ(klv3_format_run(path, 2, 0, 0, 0, 0, 0, 11), 4) << err();
             return klv3_histogram_read4d(path, b, 0, 0, 1, 0, 2, 1, 2, 1);
         },
         "klv3_histogram_read4d: If reading more than 1 channel formats must match but "
         "Chan 1=(4096,1,1, 2), Chan 2=(2048, 1, 1, 4)"},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.what);
        got.assign(8, kSentinel);
        EXPECT_EQ(r.read(got.data()), r.rc);
        EXPECT_EQ(err(), r.text);
        EXPECT_EQ(got, Words(8, kSentinel));
    }
    // One frame before the first, then one bin past the last.
    EXPECT_EQ(klv3_histogram_get_data_ptr(path, 0, 0, 0, -1), nullptr);
    EXPECT_EQ(klv3_histogram_get_data_ptr(path, 4096, 0, 0, 0), nullptr);

    // A frame of no bins is refused, never divided by.
    Klv3Sys[path].histogram[1].nbins_eng = 0;
    // The channel, origin and counts are all valid for the usual shape, so the zero bin count
    // alone causes these refusals. The test pattern call names no channel, yet channel 1 is enough
    // to make it fail.
    EXPECT_EQ(klv3_histogram_read_chan(path, got.data(), 1, 0, 0, 0, 1, 1, 1), -6);
    EXPECT_EQ(klv3_histogram_clear(path, 1, 1, 0, 1), -6);
    EXPECT_EQ(klv3_histogram_write_test_pat(path, Klv3TP_IncPlusPeaks), -6);
    Klv3Sys[path].histogram[1].nbins_eng = 4096;
}

TEST_F(HistControl, CircularReadsWrapAndClearsTakeRanges) {
    ASSERT_EQ(klv3_histogram_write_test_pat(path, Klv3TP_IncPlusPeaks), 0) << err();
    // The ramp of frame 2 (k = 2) below a quarter of the bins; a peak at
    // n/2 + 5 ch.
    EXPECT_EQ(word(1, 4096 + 3), (3u * 16 + 1 + 65536));
    // The peak height is 1000 times the frame counted from 1, shifted and tagged with the channel
    // like the ramp. Channel 2 in the second frame has its peak at 2048 + 5 * 2 = 2058 with height
    // 2000.
    EXPECT_EQ(word(1, 2048 + 5), 1000u * 16 + 1);
    EXPECT_EQ(word(2, 4096 + 2048 + 10), 2000u * 16 + 2);

    // Circular mode (the library's run flag; the readers only look at it):
    // frames 1, 2 read 1, 0.
    Klv3Sys[path].run_flags = Klv3Run_Circular;
    Words got(2, kSentinel);
    ASSERT_EQ(klv3_histogram_read_chan(path, got.data(), 0, 3, 0, 1, 1, 1, 2), 0) << err();
    EXPECT_EQ(got, (Words{word(0, 4096 + 3), word(0, 3)}));
    // The start frame 5 is acceptable in this mode; the count is not. Three frames from a buffer
    // of two would return one of them twice.
    EXPECT_EQ(klv3_histogram_read4d(path, got.data(), 0, 0, 0, 5, 1, 1, 1, 3), -6);
    EXPECT_EQ(
        err(),
        "klv3_histogram_read4d: Circular buffer read requests 3 frames, but buffer has only 2");
    // 5 mod 2 = 1, so the pointer falls in the second frame.
    EXPECT_EQ(klv3_histogram_get_data_ptr(path, 3, 0, 0, 5),
              &Klv3Sys[path].histogram[0].buffer[4096 + 3]);
    Klv3Sys[path].run_flags = Klv3Run_Histogram;

    // Clears: frame 1 of channels 1-2, then every frame of channel 3.
    ASSERT_EQ(klv3_histogram_clear(path, 1, 2, 1, 1), 0) << err();
    for (int c = 0; c < 4; ++c) {
        SCOPED_TRACE(c);
        // Compares two truth values: the bin must be zero in channels 1 and 2 and nonzero in 0 and
        // 3. This works because the pattern left a nonzero value in bin 3 of every channel and
        // frame.
        EXPECT_EQ(word(c, 4096 + 3) == 0, c == 1 || c == 2);
        EXPECT_NE(word(c, 3), 0u);
    }
    // A first frame of -1 selects all frames, and the count of 0 after it is not used. The call at
    // the end of this test does the same for channels.
    ASSERT_EQ(klv3_histogram_clear(path, 3, 1, -1, 0), 0) << err();
    EXPECT_EQ(word(3, 3), 0u);
    EXPECT_NE(word(0, 3), 0u);
    EXPECT_EQ(klv3_histogram_clear(path, 2, 3, 0, 1), -6);
    EXPECT_EQ(err(), "klv3_histogram_clear: Invalid channel first=2, num=3");
    // Frame 1 exists and only the one after it does not. The check on channel 0 below looks at
    // frame 1, so it would catch a clear that zeroed the valid part before refusing.
    EXPECT_EQ(klv3_histogram_clear(path, 0, 1, 1, 2), -6);
    EXPECT_EQ(err(), "klv3_histogram_clear: invalid frame range Chan=0: first=1, num=2, "
                     "total_frames=2");
    EXPECT_NE(word(0, 4096 + 3), 0u) << "a refused clear zeroes nothing";
    ASSERT_EQ(klv3_histogram_clear(path, -1, 0, -1, -1), 0) << err();
    for (int c = 0; c < 4; ++c) EXPECT_EQ(word(c, 4096 + 3), 0u);
}

TEST_F(HistControl, AcknowledgeOverrunsFrameStatusAndMarkers) {
    Klv3Sys[path].scaler_num_tf = 2;
    ASSERT_EQ(klv3_config_tf_status(path, 0), 0) << err();
    MOD_IMAGE3D *mod = Klv3Sys[path].tf_status_mod;
    ASSERT_NE(mod, nullptr);
    // The rows of a frame are: 0 the used flag, 1 and 2 the low and high 32 bits of the time
    // frame, 3 the markers. Low 5 with high 1 gives 0x100000005, which shows that the high word is
    // not dropped.
    auto cell = [&](int f, int row, int chan) {
        return static_cast<std::uint32_t *>(klv3_mod_get_ptr(mod, f, row, chan));
    };
    // Channel 2: frame 0 used, time frame 0x100000005, markers 7; frame 1
    // used, time frame 6, markers 9.
    *cell(0, 0, 2) = 1, *cell(0, 1, 2) = 5, *cell(0, 2, 2) = 1, *cell(0, 3, 2) = 7;
    *cell(1, 0, 2) = 1, *cell(1, 1, 2) = 6, *cell(1, 3, 2) = 9;

    Klv3TFStatus st[3] = {};
    ASSERT_EQ(klv3_histogram_get_tf_status_block(path, 2, 0, 2, st), 0) << err();
    // Outside circular mode the used flag is not reported, although it is set to 1 in the module.
    EXPECT_EQ(st[0].state, 0);
    EXPECT_EQ(st[1].time_frame, 1) << "linear: the frame number";
    EXPECT_EQ(st[1].markers, 9);
    // Frames 1 and 2 run past the two frames of a linear buffer. The same request succeeds below
    // once circular mode is on.
    EXPECT_EQ(klv3_histogram_get_tf_status_block(path, 2, 1, 2, st), -1);

    EXPECT_EQ(klv3_histogram_circ_ack(path, 2, 1, 1, 1), -1);
    EXPECT_EQ(err(), "klv3_histogram_circ_ack: Not in circular buffer mode");
    Klv3Sys[path].run_flags = Klv3Run_Circular;
    // Frames 1, 2 wrap to 1, 0.
    ASSERT_EQ(klv3_histogram_get_tf_status_block(path, 2, 1, 2, st), 0) << err();
    EXPECT_EQ(st[0].state, 1);
    EXPECT_EQ(st[0].time_frame, 6);
    EXPECT_EQ(st[1].time_frame, 0x100000005);
    EXPECT_EQ(st[1].markers, 7);
    int markers[2] = {};
    // Frames 3 and 4 wrap to 1 and 0, hence markers 9 and then 7.
    ASSERT_EQ(klv3_histogram_get_tf_markers(path, 2, 3, 2, markers), 0) << err();
    EXPECT_EQ(markers[0], 9);
    EXPECT_EQ(markers[1], 7);
    // The array holds two values, so this refusal also keeps the call from writing past its end.
    EXPECT_EQ(klv3_histogram_get_tf_markers(path, 2, 0, 3, markers), -1);

    // Acknowledge frame 3 (wrapped: 1) of channels 1-2.
    ASSERT_EQ(klv3_histogram_circ_ack(path, 1, 3, 2, 1), 0) << err();
    EXPECT_EQ(*cell(1, 0, 2), 0u);
    EXPECT_EQ(*cell(0, 0, 2), 1u);
    EXPECT_EQ(*cell(1, 3, 2), 9u) << "only the Used row changes";

    // Overruns: the largest count, the first overrun frame of any channel.
    Klv3Sys[path].histogram[1].num_circ_overrun = 3;
    Klv3Sys[path].histogram[1].first_circ_overrun = 40;
    Klv3Sys[path].histogram[3].num_circ_overrun = 1;
    Klv3Sys[path].histogram[3].first_circ_overrun = 12;
    std::int64_t first = 0;
    // The two results may come from different channels: the count is the largest, 3 from channel
    // 1, not the sum 4, and the first frame is the smallest, 12 from channel 3. Channels without
    // overruns do not lower it.
    EXPECT_EQ(klv3_histogram_get_circ_overrun(path, -1, &first), 3);
    EXPECT_EQ(first, 12);
    EXPECT_EQ(klv3_histogram_get_circ_overrun(path, 0, &first), 0);

    // A start resets the frame state and the status module.
    ASSERT_EQ(klv3_histogram_arm(path, -1), 0) << err();
    EXPECT_EQ(klv3_histogram_get_circ_overrun(path, -1, &first), 0);
    EXPECT_EQ(first, -1);
    EXPECT_EQ(*cell(0, 3, 2), 0u);
}

TEST_F(HistControl, ARunCountsExactlyTheEventsSentWhileItRuns) {
    ASSERT_EQ(klv3_set_run_flags(path, Klv3Run_Histogram), 0) << err();
    ASSERT_EQ(klv3_histogram_clear(path, -1, -1, -1, -1), 0) << err();
    // Events of every channel and both frames, held until the run starts.
    const std::string words = "per=3 run=1 words=0x5,0x10001000,0x20001FFF,0x30000007,0x5,"
                              "0x30000007,0x30000007";
    sim->ok("udp c send " + words);
    ASSERT_EQ(klv3_histogram_start(path, -1), 0) << err();
    // Bits 31, 29 and 28 must be set during the run together with bit 6. After the stop only the
    // first three are checked to be clear.
    EXPECT_EQ(sim->regpeek("c", 15, 15, 2)[0] & 0xB0000040u, 0xB0000040u);
    ASSERT_TRUE(eventually([&] { return ko_test::udp_status(*sim, "c").state == "done"; }))
        << sim->ok("udp c status") << std::hex << sim->regpeek("c", 15, 15, 2)[0];
    // The card having sent everything does not mean the host has counted it. The list ends with
    // 0x30000007, so the third count in this bin belongs to the last word; stopping before it
    // arrives could lose events.
    ASSERT_TRUE(eventually([&] { return word(3, 7) == 3; })) << word(3, 7);
    ASSERT_EQ(klv3_histogram_stop(path, -1), 0) << err();
    EXPECT_EQ(sim->regpeek("c", 15, 15, 2)[0] & 0xB0000000u, 0u);

    // After the stop the card sends nothing.
    sim->ok("udp c send " + words);
    // That nothing arrives cannot be polled for, so this waits a fixed time before looking at the
    // count.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ko_test::udp_status(*sim, "c").datagrams, 0u);
    sim->ok("udp c stop");

    Words all(2 * 4 * 4096, kSentinel);
    ASSERT_EQ(klv3_histogram_read4d(path, all.data(), 0, 0, 0, 0, 4096, 1, 4, 2), 0) << err();
    Words expected(all.size(), 0);
    // Index into the read4d result, where the channels of one frame lie together: frame 1, channel
    // 2, bin 4095 is (1 * 4 + 2) * 4096 + 4095 = 28671. This differs from word(), which works
    // within one channel.
    auto at = [](int frame, int chan, int bin) {
        return static_cast<std::size_t>((frame * 4 + chan) * 4096 + bin);
    };
    expected[at(0, 0, 5)] = 2;
    expected[at(1, 1, 0)] = 1;
    expected[at(1, 2, 4095)] = 1;
    expected[at(0, 3, 7)] = 3;
    // Comparing all 32768 words also catches stray counts in bins no event named, and any event of
    // the second send that got through after the stop.
    EXPECT_EQ(all, expected);
}

} // namespace
