// The reassembly of a scope transfer from its datagrams, fed as the scope
// read's receive loop feeds it: each datagram goes where the assembly says
// (the destination or the side buffer), then is taken.

#include "klv3/scope/kelvane3_scope_frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <sys/uio.h>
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

// A transfer of `frames` frames of `block` bytes into a destination with guard
// bytes on both sides, read `read_size` bytes at a time.
struct Transfer {
    std::uint32_t block;
    DMAStream s6{};
    std::vector<std::uint8_t> memory;
    Dest d;
    std::vector<std::uint32_t> flags{0};
    std::vector<std::uint8_t> side = std::vector<std::uint8_t>(9000);

    explicit Transfer(int frames, std::uint32_t block = 32) : block(block) {
        s6.num_frames = frames;
        s6.max_block_bytes = block;
        s6.transfer_size = block * static_cast<std::uint32_t>(frames);
        memory.assign(16 + s6.transfer_size + 16, kGuard);
        d.base = memory.data() + 16;
    }
    std::uint8_t *frame(int f) { return d.base + block * f; }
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
    // The same pass read as the scope read's receive loop does, in
    // receives of at most `batches[i]` datagrams: each datagram scattered
    // over the places the receive armed, as the kernel fills them.
    int batched_pass(int first, int count, std::size_t read_size,
                     const std::vector<std::vector<std::uint8_t>> &grams,
                     const std::vector<int> &batches) {
        PassRange r{};
        EXPECT_TRUE(pass_range("test", s6, first, count, r));
        PassAssembly a(s6, d, r, read_size, false, 0, flags.data(), side);
        Batch b(a, read_size);
        std::size_t next = 0;
        for (std::size_t i = 0; a.wants_more() && next < grams.size(); ++i) {
            bool direct = false;
            const int n = b.arm(direct);
            const int want = std::min<int>(n, batches[i % batches.size()]);
            int got = 0;
            for (; got < want && next < grams.size(); ++got, ++next) {
                const auto &g = grams[next];
                mmsghdr &m = b.messages()[got];
                std::size_t at = 0;
                for (std::size_t v = 0; v < m.msg_hdr.msg_iovlen && at < g.size(); ++v) {
                    const iovec &io = m.msg_hdr.msg_iov[v];
                    const std::size_t k = std::min(io.iov_len, g.size() - at);
                    std::memcpy(io.iov_base, g.data() + at, k);
                    at += k;
                }
                m.msg_len = static_cast<unsigned>(g.size());
            }
            b.take(got, [] {});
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

// Datagrams read several at a time straight into their places end as
// when read one by one, whatever comes: the same frames complete with the
// same bytes, nothing written outside the destination or into a complete
// frame.  Frames of 64 bytes in datagrams of 24, 24 and 16 bytes of data.
TEST(ScopeFrames, DatagramsReadAheadIntoTheirPlacesEndAsReadOneByOne) {
    auto frame = [](std::uint32_t f, std::uint8_t fill) {
        return std::vector<std::vector<std::uint8_t>>{datagram(24, fill, f, 0, S),
                                                      datagram(24, fill + 1, f, 1, 0),
                                                      datagram(16, fill + 2, f, 2, E)};
    };
    auto transfer = [&](int frames) {
        std::vector<std::vector<std::uint8_t>> g;
        for (int f = 0; f < frames; ++f) {
            auto d = frame(static_cast<std::uint32_t>(f), static_cast<std::uint8_t>(10 * f + 1));
            g.insert(g.end(), d.begin(), d.end());
        }
        return g;
    };
    using Grams = std::vector<std::vector<std::uint8_t>>;
    struct Case {
        const char *what;
        std::function<void(Grams &)> fault;
        std::uint32_t complete; // frames complete beforehand
    } cases[] = {
        {"in order", [](Grams &) {}, 0},
        {"a datagram lost mid-frame", [](Grams &g) { g.erase(g.begin() + 7); }, 0},
        {"a frame's first datagram lost", [](Grams &g) { g.erase(g.begin() + 6); }, 0},
        {"a frame's last datagram lost", [](Grams &g) { g.erase(g.begin() + 5); }, 0},
        {"a datagram repeated", [](Grams &g) { g.insert(g.begin() + 4, g[4]); }, 0},
        {"two datagrams swapped", [](Grams &g) { std::swap(g[3], g[4]); }, 0},
        {"a datagram shorter than its trailer",
         [](Grams &g) { g.insert(g.begin() + 2, std::vector<std::uint8_t>(5, 0xEE)); }, 0},
        {"a datagram with more data", [](Grams &g) { g[4] = datagram(32, 0x77, 1, 1, 0); }, 0},
        {"a datagram with less data", [](Grams &g) { g[4] = datagram(16, 0x66, 1, 1, 0); }, 0},
        {"a frame started again",
         [&](Grams &g) {
             const auto again = frame(1, 0x50);
             g.insert(g.begin() + 5, again.begin(), again.end());
         },
         0},
        {"a datagram longer than a read",
         [](Grams &g) { g.insert(g.begin() + 1, datagram(200, 0x44, 0, 1, 0)); }, 0},
        {"a frame beyond the transfer",
         [](Grams &g) { g.insert(g.begin() + 3, datagram(24, 0x33, 9, 0, S)); }, 0},
        {"frames complete beforehand", [](Grams &) {}, 0b1010},
        {"a later frame's datagrams first",
         [](Grams &g) { std::rotate(g.begin() + 3, g.begin() + 9, g.begin() + 12); }, 0},
    };
    for (const Case &c : cases) {
        for (const std::vector<int> &batches :
             {std::vector<int>{16}, std::vector<int>{1, 3, 2}, std::vector<int>{5}}) {
            SCOPED_TRACE(std::string(c.what) + ", receives of " + std::to_string(batches[0]) +
                         (batches.size() > 1 ? "..." : ""));
            Grams grams = transfer(5);
            c.fault(grams);
            Transfer one(5, 64), many(5, 64);
            for (Transfer *t : {&one, &many}) {
                t->flags[0] = c.complete;
                for (int f = 0; f < 5; ++f)
                    if (c.complete >> f & 1) std::memset(t->frame(f), 0x99, 64);
            }
            const int a = one.pass(0, 0, 64, grams);
            const int b = many.batched_pass(0, 0, 64, grams, batches);
            EXPECT_EQ(b, a);
            EXPECT_EQ(many.flags[0], one.flags[0]);
            EXPECT_TRUE(many.guards_intact());
            for (int f = 0; f < 5; ++f) {
                if (one.flags[0] >> f & 1) {
                    EXPECT_EQ(std::memcmp(many.frame(f), one.frame(f), 64), 0) << "frame " << f;
                }
            }
        }
    }
}

} // namespace
