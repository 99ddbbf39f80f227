// libFuzzer harness: 32-bit event datagrams of a card that is not in farm
// mode, taken by the code its receive thread runs on each datagram.  The
// card has a small histogram layout: four channels of 0 (none), 64, 100 and
// 1024 counters, each followed by guard words.  The first byte of the input
// is the card's channel count (0 to 16); the rest is a run of datagrams,
// each a little-endian 16-bit length and that many bytes (a length beyond
// the input takes what is left).
//
// After every datagram: no guard word changed (no count outside a
// histogram), no counter went down, the counters grew by no more than the
// datagram's event words, and the dropped-packet count did not go down.
#include "klv3/readout/kelvane3_histogram.h"
#include "klv3/system/kelvane3.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The checks run after every datagram: kept out of the coverage the fuzzer
// steers by, and fast.
#define KO_UNGUIDED __attribute__((no_sanitize("coverage")))

constexpr std::array<std::uint32_t, 4> kSizes = {0, 64, 100, 1024};
constexpr std::size_t kGuard = 64;
constexpr std::uint32_t kGuardWord = 0xA5A5A5A5u;

struct Layout {
    std::array<std::vector<std::uint32_t>, kSizes.size()> memory;
    std::vector<std::uint32_t> before;

    Layout() {
        for (std::size_t c = 0; c < kSizes.size(); ++c)
            memory[c].assign(kGuard + kSizes[c] + kGuard, kGuardWord);
    }
    void reset(KLV3Path &card) {
        for (std::size_t c = 0; c < kSizes.size(); ++c) {
            std::fill(memory[c].begin(), memory[c].end(), kGuardWord);
            std::fill_n(memory[c].begin() + kGuard, kSizes[c], 0u);
            Histogram &h = card.histogram[c];
            h.buffer = kSizes[c] ? memory[c].data() + kGuard : nullptr;
            h.bufsiz = kSizes[c];
        }
    }
    // Raw pointers: the loops stay free of calls into instrumented code.
    KO_UNGUIDED std::uint64_t snapshot() {
        before.resize(kGuard + kSizes[0] + kSizes[1] + kSizes[2] + kSizes[3]);
        std::uint32_t *to = before.data();
        std::uint64_t sum = 0;
        for (std::size_t c = 0; c < kSizes.size(); ++c) {
            const std::uint32_t *m = memory[c].data() + kGuard;
            for (std::uint32_t i = 0; i < kSizes[c]; ++i) sum += *to++ = m[i];
        }
        return sum;
    }
    // The sum of the counters now; aborts when a guard changed or a
    // counter went down.
    KO_UNGUIDED std::uint64_t check() const {
        const std::uint32_t *was = before.data();
        std::uint64_t sum = 0;
        for (std::size_t c = 0; c < kSizes.size(); ++c) {
            const std::uint32_t *m = memory[c].data();
            const std::uint32_t *after = m + kGuard + kSizes[c];
            for (std::size_t i = 0; i < kGuard; ++i)
                if (m[i] != kGuardWord || after[i] != kGuardWord) std::abort();
            for (std::uint32_t i = 0; i < kSizes[c]; ++i) {
                if (m[kGuard + i] < *was++) std::abort();
                sum += m[kGuard + i];
            }
        }
        return sum;
    }
};

Layout *g_layout = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_layout = new Layout;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    KLV3Path &card = Klv3Sys[0];
    card.num_chan = data[0] % 17;
    g_layout->reset(card);
    Histogram &h = card.histogram[0];
    h.expected_frame = 0;
    h.expected_packet = 0;
    h.dropped_frames = 0;
    h.reset_frame = 0;

    // The receive area, as the thread's: a datagram longer than it arrives
    // cut short with its own length.
    std::vector<std::uint32_t> area(klv3::kMaxEventDatagram / 4);
    std::size_t at = 1;
    while (at + 2 <= size) {
        const std::size_t len = data[at] | std::size_t{data[at + 1]} << 8;
        at += 2;
        const std::size_t bytes = std::min(len, size - at);
        std::memcpy(area.data(), data + at, std::min(bytes, klv3::kMaxEventDatagram));
        at += bytes;
        const std::uint64_t sum = g_layout->snapshot();
        const int dropped = h.dropped_frames;
        klv3::take_event_datagram(h, card, area.data(), bytes);
        if (g_layout->check() - sum > bytes / 4) std::abort();
        if (h.dropped_frames < dropped) std::abort();
    }
    return 0;
}
