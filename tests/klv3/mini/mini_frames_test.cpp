// The Mini's histogram-frames and scaler streams fed frame by frame as
// their receive thread feeds them, with forged frame numbers and header
// bits: each is flagged or counted on the record, its data land only in a
// slot of the destination (guard words around it stay untouched), and a
// scaler frame with no place ends the stream without writing.

#include "klv3/mini/kelvane3m_active_readout.h"
#include "klv3/scalers/kelvane3_scaler.h"
#include "klv3/system/kelvane3.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kGuard = 0xA5A5A5A5u;
constexpr std::size_t kGuardWords = 16;
constexpr std::uint64_t kBit63 = std::uint64_t{1} << 63;

// Memory with guard words on both sides.
struct Guarded {
    std::vector<std::uint32_t> m;
    std::size_t n;
    explicit Guarded(std::size_t words) : m(kGuardWords + words + kGuardWords, kGuard), n(words) {
        std::fill_n(m.begin() + kGuardWords, n, 0u);
    }
    std::uint32_t *data() { return m.data() + kGuardWords; }
    bool intact() const {
        for (std::size_t i = 0; i < kGuardWords; ++i)
            if (m[i] != kGuard || m[kGuardWords + n + i] != kGuard) return false;
        return true;
    }
};

// A frame of the stream: status, frame number, word 3, then `words` data
// words all `value`.
std::vector<unsigned char> frame(std::uint64_t number, std::uint32_t value, std::size_t words,
                                 std::uint32_t word3 = 0, std::uint32_t status = 0x8c000000u) {
    std::vector<unsigned char> f(16 + 4 * words);
    std::memcpy(f.data(), &status, 4);
    std::memcpy(f.data() + 4, &number, 8);
    std::memcpy(f.data() + 12, &word3, 4);
    for (std::size_t i = 0; i < words; ++i) std::memcpy(f.data() + 16 + 4 * i, &value, 4);
    return f;
}

// One Mini card of two channels on path 0, its histograms (16 bins, three
// frames) and scaler memory (8 scalers x 2 channels x 4 frames) in
// guarded memory.
class MiniFrames : public ::testing::Test {
  protected:
    static constexpr int kFrames = 3, kBins = 16;

    void SetUp() override {
        KLV3Path &p = Klv3Sys[0];
        p = KLV3Path{};
        p.valid = 1;
        p.num_cards = 1;
        p.num_chan = p.max_num_chan = 2;
        p.scaler_num_tf = kFrames;
        for (int c = 0; c < 2; ++c) {
            Histogram &h = p.histogram[c];
            h.chan_of_card = c;
            h.chan_of_system = c;
            h.nbits_eng = 4;
            h.nbins_eng = kBins;
            h.buffer = hist[c].data();
            h.bufsiz = kFrames * kBins;
            h.first_circ_overrun = -1;
        }
        Histogram &s = p.histogram[15];
        s.chan_of_card = 15;
        s.buffer = scalers.data();
        s.bufsiz = static_cast<std::uint32_t>(scalers.n);
        s.first_circ_overrun = -1;
        for (Histogram &h : p.histogram) {
            h.udpsock.socket = -1;
            h.list_mode_fd = -1;
        }
    }
    void TearDown() override { Klv3Sys[0] = KLV3Path{}; }

    Histogram &rec(int r) { return Klv3Sys[0].histogram[r]; }
    // Bin 0 of channel c's frame slot.
    std::uint32_t bin(int c, int slot) { return hist[c].data()[slot * kBins]; }

    Guarded hist[2] = {Guarded(kFrames * kBins), Guarded(kFrames *kBins)};
    Guarded scalers{8 * 2 * (kFrames + 1)};
};

TEST_F(MiniFrames, ForgedHistogramFramesAreFlaggedAndStayInTheirSlots) {
    klv3::MiniFrameBlocks s(rec(0));
    ASSERT_TRUE(s.start());
    struct Step {
        const char *what;
        std::uint64_t number;
        std::uint32_t word3;
        int slot;  // where the frame's data land (-1: nowhere)
        int flags; // error flags of the record afterwards
        int overruns;
    };
    const std::vector<Step> steps = {
        {"frame 0", 0, 0, 0, 0, 0},
        {"descriptor overrun bit on frame 1", 1 | kBit63, 0, 1, Klv3ErrFlag_DescOverrun, 1},
        {"frame 2^62 where 2 is due: stays in slot 2", std::uint64_t{1} << 62, 0, 2,
         Klv3ErrFlag_DescOverrun | Klv3ErrFlag_TFMismatch, 1},
        {"frame 1000 where 3 is due: the last slot", 1000, 0, 2,
         Klv3ErrFlag_DescOverrun | Klv3ErrFlag_TFMismatch, 1},
        {"the largest frame number with bit 63", ~std::uint64_t{0}, 0, 2,
         Klv3ErrFlag_DescOverrun | Klv3ErrFlag_TFMismatch, 2},
        {"frame overrun bit of word 3", 1002, 0x80000000u, 2,
         Klv3ErrFlag_DescOverrun | Klv3ErrFlag_TFMismatch | Klv3ErrFlag_HistFramesOverRun, 3},
    };
    std::uint32_t value = 0;
    for (const Step &st : steps) {
        ++value;
        const std::size_t bytes = s.next_bytes();
        ASSERT_EQ(bytes, 16u + 2 * kBins * 4) << st.what;
        ASSERT_TRUE(s.take(frame(st.number, value, 2 * kBins, st.word3).data())) << st.what;
        EXPECT_EQ(bin(0, st.slot), value) << st.what;
        EXPECT_EQ(bin(1, st.slot), value) << st.what;
        EXPECT_EQ(rec(0).error_flags, st.flags) << st.what;
        EXPECT_EQ(rec(0).num_circ_overrun, st.overruns) << st.what;
        EXPECT_TRUE(hist[0].intact() && hist[1].intact()) << st.what;
    }
    EXPECT_EQ(rec(0).first_circ_overrun, 1);

    // After a reset (the record's frame back to 0) a frame other than 0 is
    // an old one of the card: dropped, nothing written.
    rec(0).cur_tf_ext = 0;
    ASSERT_GT(s.next_bytes(), 0u);
    ASSERT_TRUE(s.take(frame(7, 99, 2 * kBins).data()));
    for (int slot = 0; slot < kFrames; ++slot) EXPECT_NE(bin(0, slot), 99u) << slot;
    ASSERT_GT(s.next_bytes(), 0u);
    ASSERT_TRUE(s.take(frame(0, 50, 2 * kBins).data()));
    EXPECT_EQ(bin(0, 0), 50u);
    EXPECT_EQ(rec(0).cur_tf_ext, 1);
}

TEST_F(MiniFrames, ScalerFramesLandInsideTheModuleOrEndTheStream) {
    // Channel 0 of the system: each frame is 2 channels x 8 scalers at
    // words 16 x slot; the module holds slots 0 .. 3.
    rec(15).chan_of_system = 0;
    klv3::MiniFrameBlocks s(rec(15));
    ASSERT_TRUE(s.start());
    const struct {
        std::uint64_t number;
        int slot;
        int flags;
    } steps[] = {
        {0, 0, 0},
        {6, 3, Klv3ErrFlag_TFMismatchScalars},                      // jumps ahead: the spare slot
        {std::uint64_t{1} << 62, 3, Klv3ErrFlag_TFMismatchScalars}, // gross: where it was read
        {std::uint64_t{1} << 62 | kBit63, 3,
         Klv3ErrFlag_TFMismatchScalars | Klv3ErrFlag_DescOverrunScalars},
    };
    std::uint32_t value = 0;
    for (const auto &st : steps) {
        ++value;
        ASSERT_EQ(s.next_bytes(), 16u + 16 * 4);
        ASSERT_TRUE(s.take(frame(st.number, value, 16).data()));
        EXPECT_EQ(scalers.data()[16 * st.slot], value) << st.number;
        EXPECT_EQ(scalers.data()[16 * st.slot + 15], value) << st.number;
        EXPECT_EQ(rec(15).error_flags, st.flags) << st.number;
        EXPECT_TRUE(scalers.intact()) << st.number;
    }

    // A record whose channel puts the block past the module: the stream
    // ends before a frame is read.
    rec(15).chan_of_system = 1;
    klv3::MiniFrameBlocks beyond(rec(15));
    ASSERT_TRUE(beyond.start());
    rec(15).cur_tf_ext = 0;
    for (int k = 0; k < kFrames && beyond.next_bytes() > 0; ++k)
        ASSERT_TRUE(beyond.take(frame(static_cast<std::uint64_t>(k), 7, 16).data()));
    EXPECT_EQ(beyond.next_bytes(), 0u);
    EXPECT_TRUE(scalers.intact());
}

} // namespace
