// libFuzzer harness: scope-difference datagrams of an output-format-8 card,
// taken by the decoder its receive thread runs on each datagram.  The first
// byte of the input is the channel of the card (low four bits; channel 0
// also writes the card's time-frame and count-enable streams); the rest is a
// run of datagrams, each a little-endian 16-bit length and that many bytes
// (a length beyond the input takes what is left; a datagram longer than the
// thread's receive area arrives cut short to it, with its own length).
//
// The three streams are the full 2^26 entries (mapped once, pages made as
// they are touched), so a write outside them is an address error.  After
// every datagram the stored-sample and datagram counts have not gone down,
// and its markers have re-labelled no more entries than one marker's reach
// and the samples the datagram could carry, however many markers it held.
#include "klv3/readout/kelvane3_hist_diffs.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/mman.h>

namespace {

std::uint16_t *stream() {
    void *p = ::mmap(nullptr, std::size_t{klv3::diffs::kSamples} * 2, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) std::abort();
    return static_cast<std::uint16_t *>(p);
}

std::uint16_t *const g_diffs = stream();
std::uint16_t *const g_tf = stream();
std::uint16_t *const g_dig = stream();

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    const int chan = data[0] & 0x0F;
    const klv3::diffs::Who who{0, 0, chan, chan, 0};
    const klv3::diffs::Streams out{g_diffs, g_tf, g_dig, chan == 0};
    klv3::diffs::Decoder decoder;
    static std::uint64_t area[klv3::diffs::kMaxWords];
    std::size_t at = 1;
    while (at + 2 <= size) {
        const std::size_t len = data[at] | std::size_t{data[at + 1]} << 8;
        at += 2;
        const std::size_t bytes = std::min(len, size - at);
        std::memcpy(area, data + at, std::min(bytes, sizeof area));
        at += bytes;
        const std::uint64_t stored = decoder.stored(), datagrams = decoder.datagrams();
        const std::uint64_t relabelled = decoder.relabelled();
        const std::size_t taken = std::min(bytes, sizeof area);
        decoder.datagram(area, taken, who, out);
        if (decoder.stored() < stored || decoder.datagrams() < datagrams) std::abort();
        if (decoder.relabelled() - relabelled > klv3::diffs::kRelabelReach + 6 * (taken / 8))
            std::abort();
    }
    return 0;
}
