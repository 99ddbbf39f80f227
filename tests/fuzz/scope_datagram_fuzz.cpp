// libFuzzer harness: scope datagrams into the frame reassembly of the scope
// read, one receive pass as its loop runs it: each datagram is placed where
// the assembly says (straight into the destination or the side buffer, as
// much as the socket's read size takes) and then handed to it.
//
// The first five bytes choose the transfer (1 to 8 frames of 8 to 512
// bytes, the last one short), farm-mode padding, the read size, the pass
// (the whole transfer or a resend of some frames) and which frames are
// complete from earlier passes; the rest is a run of datagrams, each a
// little-endian 16-bit length and that many bytes (a length beyond the
// input takes what is left; the length the socket reports is the full one).
//
// The top bits of the first byte: bit 6 takes the datagrams as the read
// does, several per receive, each scattered over the places the assembly
// plans for it (Batch); bit 7 is unused.
//
// After every datagram (or receive): the guard bytes around the destination are intact,
// frames complete before it are unchanged, no frame bit was cleared or set
// outside the transfer, and the completed count matches the new bits.
#include "klv3/scope/kelvane3_scope_frames.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace {

using namespace klv3::scope;

constexpr std::size_t kGuard = 64;
constexpr std::uint8_t kGuardByte = 0xA5;
constexpr std::size_t kReadSizes[4] = {24, 64, 200, 9000};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 5) return 0;
    const std::int64_t frames = 1 + (data[0] & 7);
    const bool farm = data[0] & 8;
    const std::size_t read_size = kReadSizes[(data[0] >> 4) & 3];
    const std::int64_t block = 8 * (1 + data[1] % 64);
    const std::int64_t total = frames * block - data[2] % block;
    DMAStream s6{};
    s6.num_frames = static_cast<std::int32_t>(frames);
    s6.max_block_bytes = static_cast<std::uint32_t>(block);
    s6.transfer_size = static_cast<std::uint32_t>(total);
    if (!transfer_ok("fuzz", s6)) std::abort();

    int first = 0, count = 0;
    if (data[3] != 0) {
        first = data[3] % static_cast<int>(frames);
        count = 1 + (data[3] >> 4) % (static_cast<int>(frames) - first);
    }
    PassRange r{};
    if (!pass_range("fuzz", s6, first, count, r)) std::abort();
    std::vector<std::uint32_t> flags(1, data[4] & ((1u << frames) - 1));

    std::vector<std::uint8_t> memory(kGuard + static_cast<std::size_t>(total) + kGuard, kGuardByte);
    Dest d;
    d.base = memory.data() + kGuard;
    d.capacity = total;
    std::vector<std::uint8_t> side(std::max<std::size_t>(read_size, 9000));
    PassAssembly a(s6, d, r, read_size, farm, 0, flags.data(), side);

    std::vector<std::uint8_t> before;
    std::size_t at = 5;
    // The next datagram of the input: its bytes and the length the socket
    // reports.
    auto next_datagram = [&](const std::uint8_t *&bytes_at, std::size_t &bytes) {
        const std::size_t len = data[at] | std::size_t{data[at + 1]} << 8;
        at += 2;
        bytes = std::min(len, size - at);
        bytes_at = data + at;
        at += bytes;
    };
    std::optional<Batch> batch;
    if (data[0] & 0x40) batch.emplace(a, read_size);
    while (a.wants_more() && at + 2 <= size) {
        before = memory;
        const std::uint32_t flags_before = flags[0];
        const int completed_before = a.completed();

        if (batch) {
            // One receive of several datagrams, each scattered over its
            // message's parts as the kernel does.
            bool direct = false;
            const int n = batch->arm(direct);
            mmsghdr *m = batch->messages();
            int got = 0;
            for (; got < n && at + 2 <= size; ++got) {
                const std::uint8_t *from = nullptr;
                std::size_t bytes = 0;
                next_datagram(from, bytes);
                std::size_t left = bytes;
                const msghdr &h = m[got].msg_hdr;
                for (std::size_t v = 0; v < h.msg_iovlen && left > 0; ++v) {
                    auto *base = static_cast<std::uint8_t *>(h.msg_iov[v].iov_base);
                    const std::size_t part = std::min(left, h.msg_iov[v].iov_len);
                    if (base >= memory.data() && base < memory.data() + memory.size() &&
                        (base < d.base || base + h.msg_iov[v].iov_len > d.base + total))
                        std::abort();
                    std::memcpy(base, from, part);
                    from += part;
                    left -= part;
                }
                m[got].msg_len = static_cast<unsigned>(bytes);
            }
            batch->take(got, [] {});
        } else {
            const std::uint8_t *from = nullptr;
            std::size_t bytes = 0;
            next_datagram(from, bytes);
            std::uint8_t *into = a.next_place();
            const bool direct = into != side.data();
            if (direct && (into < d.base || into + read_size > d.base + total)) std::abort();
            std::memcpy(into, from, std::min(bytes, read_size));
            a.take(into, bytes);
        }

        for (std::size_t i = 0; i < kGuard; ++i)
            if (memory[i] != kGuardByte || memory[memory.size() - 1 - i] != kGuardByte)
                std::abort();
        for (std::int64_t f = 0; f < frames; ++f) {
            if (!bit(&flags_before, f)) continue;
            const auto from = static_cast<std::ptrdiff_t>(kGuard + f * block);
            const auto n = static_cast<std::size_t>(std::min(block, total - f * block));
            if (std::memcmp(memory.data() + from, before.data() + from, n) != 0) std::abort();
        }
        if ((flags[0] & flags_before) != flags_before) std::abort();
        if (flags[0] >> frames) std::abort();
        if (a.completed() - completed_before !=
            std::popcount(flags[0]) - std::popcount(flags_before))
            std::abort();
    }
    return 0;
}
