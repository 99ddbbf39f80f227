// The split of sub-frame regions of the data handles into reads: the reads
// made for regions of each shape, that together they fill the buffer with
// every (frame, row) once in order, stopping at a failed read, and the
// refusal of regions that cannot be split.

#include "klv3/readout/kelvane3_subframe_region.h"
#include "klv3/system/kelvane3.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Piece = Klv3SubframeRead::Piece;

// Copy of what the split hands to its callback, so a whole list of reads can be compared with ==.
// The test tables fill it by position, so the order of the fields must match theirs.
struct Read {
    Piece piece;
    int i, chan, n_chan, first_sf, n_sf, t, dt;
    std::size_t entry;
    bool operator==(const Read &) const = default;
};

// Runs the split with a callback that accepts each read, so the list holds the complete sequence
// in call order.
std::vector<Read> reads_of(int y, int dy, int t, int dt, int q) {
    std::vector<Read> out;
    const int rc = klv3_subframe_region(y, dy, t, dt, q, [&](const Klv3SubframeRead &r) {
        out.push_back(
            {r.piece, r.frame_index, r.chan, r.n_chan, r.first_sf, r.n_sf, r.t, r.dt, r.entry});
        return 0;
    });
    EXPECT_EQ(rc, 0) << klv3_get_error_message();
    return out;
}

TEST(SubframeRegion, ReadsOfEachShape) {
    const Piece S = Klv3SubframeRead::Single, F = Klv3SubframeRead::FirstLine,
                M = Klv3SubframeRead::MiddleLines, L = Klv3SubframeRead::LastLine;
    // A region that fits one block of channels and sub-frames is a single read over all its
    // frames; otherwise each frame is read in pieces. With y=2, dy=7, q=4 the rows are 2 to 8:
    // sub-frames 2 and 3 of channel 0, all of channel 1, sub-frame 0 of channel 2. They start at
    // entries 0, 2 and 6, and the next frame starts at 7.
    const struct {
        const char *name;
        int y, dy, t, dt, q;
        std::vector<Read> want;
    } cases[] = {
        {"within one channel", 5, 2, 3, 4, 4, {{S, 0, 1, 1, 1, 2, 3, 4, 0}}},
        {"two whole channels", 0, 8, 0, 5, 4, {{S, 0, 0, 2, 0, 4, 0, 5, 0}}},
        {"one sub-frame per channel", 3, 2, 1, 2, 1, {{S, 0, 3, 2, 0, 1, 1, 2, 0}}},
        {"tail and head of neighbours",
         3,
         2,
         0,
         1,
         4,
         {{F, 0, 0, 1, 3, 1, 0, 1, 0}, {L, 0, 1, 1, 0, 1, 0, 1, 1}}},
        {"tail, a whole channel, head; two frames",
         2,
         7,
         6,
         2,
         4,
         {{F, 0, 0, 1, 2, 2, 6, 1, 0},
          {M, 0, 1, 1, 0, 4, 6, 1, 2},
          {L, 0, 2, 1, 0, 1, 6, 1, 6},
          {F, 1, 0, 1, 2, 2, 7, 1, 7},
          {M, 1, 1, 1, 0, 4, 7, 1, 9},
          {L, 1, 2, 1, 0, 1, 7, 1, 13}}},
        {"whole channels ending in a part",
         8,
         6,
         0,
         1,
         4,
         {{F, 0, 2, 1, 0, 4, 0, 1, 0}, {L, 0, 3, 1, 0, 2, 0, 1, 4}}},
        {"split region without frames", 3, 2, 0, 0, 4, {}},
    };
    for (const auto &k : cases) EXPECT_EQ(reads_of(k.y, k.dy, k.t, k.dt, k.q), k.want) << k.name;
}

// Whatever the shape, the reads fill entry (f - t) * dy + (row - y) with
// frame f and row = channel * q + sub-frame, every entry exactly once.
TEST(SubframeRegion, ReadsTileTheBufferInFrameRowOrder) {
    // Starts cover each row of the first three channels and lengths run up to four channels, so
    // each alignment of both ends occurs for each q.
    for (int q = 1; q <= 5; ++q)
        for (int y = 0; y < 3 * q; ++y)
            for (int dy = 1; dy <= 4 * q; ++dy) {
                // A first frame other than 0 tells entries counted from t apart from entries
                // counted from frame 0.
                const int t = 2, dt = 3;
                // -1 marks an entry not yet filled; the values stored later are 2000 or more, so
                // they cannot be mistaken for it.
                std::vector<int> filled(static_cast<std::size_t>(dy * dt), -1);
                const int rc =
                    klv3_subframe_region(y, dy, t, dt, q, [&](const Klv3SubframeRead &r) {
                        // One read fills consecutive entries from its start, with the sub-frame
                        // running fastest, then the channel, then the frame.
                        std::size_t at = r.entry;
                        for (int f = r.t; f < r.t + r.dt; ++f)
                            for (int c = r.chan; c < r.chan + r.n_chan; ++c)
                                for (int j = r.first_sf; j < r.first_sf + r.n_sf; ++j) {
                                    // Stops at an entry past the buffer or filled twice; the split
                                    // passes -99 back, which fails the check of rc below.
                                    if (at >= filled.size() || filled[at] != -1) return -99;
                                    // Rows stay below 1000 here, so the value identifies both
                                    // frame and row: frame 3, row 14 gives 3014.
                                    filled[at++] = f * 1000 + c * q + j;
                                }
                        return 0;
                    });
                ASSERT_EQ(rc, 0) << q << " " << y << " " << dy;
                for (int f = 0; f < dt; ++f)
                    for (int r = 0; r < dy; ++r)
                        ASSERT_EQ(filled[static_cast<std::size_t>(f * dy + r)],
                                  (t + f) * 1000 + y + r)
                            << "q " << q << " y " << y << " dy " << dy;
            }
}

// Each frame of this region takes three reads. The failure comes at the second read of frame 1, so
// five reads are made, and neither the rest of that frame nor frame 2 is tried.
TEST(SubframeRegion, AFailedReadEndsTheSplitWithItsCode) {
    std::vector<Piece> made;
    const int rc = klv3_subframe_region(2, 7, 0, 3, 4, [&](const Klv3SubframeRead &r) {
        made.push_back(r.piece);
        return r.frame_index == 1 && r.piece == Klv3SubframeRead::MiddleLines ? -6 : 0;
    });
    EXPECT_EQ(rc, -6);
    EXPECT_EQ(made, (std::vector<Piece>{Klv3SubframeRead::FirstLine, Klv3SubframeRead::MiddleLines,
                                        Klv3SubframeRead::LastLine, Klv3SubframeRead::FirstLine,
                                        Klv3SubframeRead::MiddleLines}));
    EXPECT_STREQ(klv3_subframe_piece_text(Klv3SubframeRead::MiddleLines), "Reading Middle lines");
    EXPECT_STREQ(klv3_subframe_piece_text(Klv3SubframeRead::FirstLine), "Reading first line");
    EXPECT_STREQ(klv3_subframe_piece_text(Klv3SubframeRead::LastLine), "Reading last line");
}

// Each case spoils one argument: negative y, zero dy, negative t, negative dt, zero q. A dt of 0
// is not among them, as it is a valid region without reads.
TEST(SubframeRegion, RegionsThatCannotBeSplitAreRefusedBeforeAnyRead) {
    const struct {
        int y, dy, t, dt, q;
    } cases[] = {
        {-1, 2, 0, 1, 4}, {0, 0, 0, 1, 4}, {0, 2, -1, 1, 4}, {0, 2, 0, -1, 4}, {0, 2, 0, 1, 0}};
    for (const auto &k : cases) {
        int reads = 0;
        // The callback counts its calls and reports success, so the -6 can come only from the
        // split's own check.
        EXPECT_EQ(klv3_subframe_region(k.y, k.dy, k.t, k.dt, k.q,
                                       [&](const Klv3SubframeRead &) { return ++reads, 0; }),
                  -6);
        EXPECT_EQ(reads, 0);
    }
    // The message is the one left by the last case, so the case with q=0 has to stay at the end of
    // the table.
    EXPECT_EQ(std::string(klv3_get_error_message()),
              "klv3_subframe_region: invalid region y=0 dy=2 t=0 dt=1 with 0 sub-frames per "
              "channel");
    // Rows near the top of int still split without overflow.
    const auto big = reads_of(2147483644, 3, 0, 1, 4);
    // 2147483644 is 4 * 536870911, the first row of that channel, and y + dy is exactly
    // 2147483647, the largest int.
    ASSERT_EQ(big.size(), 1u);
    EXPECT_EQ(big[0].chan, 536870911);
    EXPECT_EQ(big[0].n_sf, 3);
}

} // namespace
