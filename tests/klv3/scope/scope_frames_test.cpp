// The reassembly of a scope transfer from its datagrams, fed as the scope
// read's receive loop feeds it: each datagram goes where the assembly says
// (the destination or the side buffer), then is taken.

#include "klv3/scope/kelvane3_scope_frames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace klv3::scope;

constexpr std::uint8_t kGuard = 0xA5;

// A datagram: `n` bytes of `fill`, then the trailer.
std::vector<std::uint8_t> datagram(std::size_t n, std::uint8_t fill, std::uint32_t frame,
                                   std::uint32_t packet, std::uint32_t bits) {
    std::vector<std::uint8_t> d(n, fill);
    const std::uint32_t trailer[2] = {frame, packet | bits};
    const auto *t = reinterpret_cast<const std::uint8_t *>(trailer);
    d.insert(d.end(), t, t + 8);
    return d;
}

// A transfer of `frames` frames of 32 bytes into a destination with guard
// bytes on both sides, read `read_size` bytes at a time.
struct Transfer {
    DMAStream s6{};
    std::vector<std::uint8_t> memory;
    Dest d;
    std::vector<std::uint32_t> flags{0};
    std::vector<std::uint8_t> side = std::vector<std::uint8_t>(9000);

    explicit Transfer(int frames) {
        s6.num_frames = frames;
        s6.max_block_bytes = 32;
        s6.transfer_size = 32u * static_cast<std::uint32_t>(frames);
        memory.assign(16 + s6.transfer_size + 16, kGuard);
        d.base = memory.data() + 16;
    }
    std::uint8_t *frame(int f) { return d.base + 32 * f; }
    bool guards_intact() const {
        for (int i = 0; i < 16; ++i)
            if (memory[static_cast<std::size_t>(i)] != kGuard ||
                memory[memory.size() - 1 - static_cast<std::size_t>(i)] != kGuard)
                return false;
        return true;
    }
    // Runs one pass over the datagrams; the frames it completed.
    int pass(int first, int count, std::size_t read_size,
             const std::vector<std::vector<std::uint8_t>> &grams) {
        PassRange r{};
        EXPECT_TRUE(pass_range("test", s6, first, count, r));
        PassAssembly a(s6, d, r, read_size, false, 0, flags.data(), side);
        for (const auto &g : grams) {
            if (!a.wants_more()) break;
            std::uint8_t *into = a.next_place();
            std::memcpy(into, g.data(), std::min(g.size(), read_size));
            a.take(into, g.size());
        }
        return a.completed();
    }
};

constexpr std::uint32_t S = kStartBit, E = kEndBit;

TEST(ScopeFrames, FramesAreAssembledInOrderAndFaultyFramesLeftForAResend) {
    Transfer t(3);
    // Frame 0 in two packets; frame 1 loses its first packet; frame 2 whole.
    const int done = t.pass(0, 0, 64,
                            {datagram(16, 1, 0, 0, S), datagram(16, 2, 0, 1, E),
                             datagram(16, 3, 1, 1, E), datagram(32, 4, 2, 0, S | E)});
    EXPECT_EQ(done, 2);
    EXPECT_EQ(t.flags[0], 0b101u);
    EXPECT_EQ(t.frame(0)[0], 1);
    EXPECT_EQ(t.frame(0)[16], 2);
    EXPECT_EQ(t.frame(2)[31], 4);
    EXPECT_TRUE(t.guards_intact());

    // The resend of frame 1 completes the transfer.
    EXPECT_EQ(t.pass(1, 1, 64, {datagram(32, 5, 0, 0, S | E)}), 1);
    EXPECT_EQ(t.flags[0], 0b111u);
    EXPECT_EQ(t.frame(1)[0], 5);
    EXPECT_TRUE(t.guards_intact());
}

TEST(ScopeFrames, AResendNamingACompleteFrameLeavesItsDataAlone) {
    // Frame 0 is whole already; a resend of frames 0 and 1 must not read
    // a datagram into frame 0's bytes, whatever the card sends for it.
    Transfer t(2);
    t.flags[0] = 0b01;
    std::memset(t.frame(0), 7, 32);
    const int done = t.pass(0, 2, 24, {datagram(16, 9, 0, 0, S), datagram(32, 8, 1, 0, S | E)});
    EXPECT_EQ(done, 0); // the datagram of frame 1 is longer than a read
    for (int i = 0; i < 32; ++i) ASSERT_EQ(t.frame(0)[i], 7) << "byte " << i;
    EXPECT_EQ(t.flags[0], 0b01u);
    EXPECT_TRUE(t.guards_intact());
}

} // namespace
