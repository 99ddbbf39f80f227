/*
 * Finds the lowest stream from 1 up in the mask, turns the request's byte address and length into
 * word indices, and stores a rising count there word by word.
 */
#include "test_pattern.h"

#include "card.h"
#include "dma_status.h"
#include "klv3/transport/kelvane3_fem_protocol.h"

#include <cstring>

namespace klv3sim {

void build_test_pattern(Card &card, std::uint32_t mask, std::span<const std::uint32_t> words) {
    if (card.persona() != Persona::Gen2 || words.size() < 3) return;
    int stream = 1;
    while (stream < 32 && !(mask & (1u << stream))) ++stream;
    if (stream >= 32) return;
    constexpr int kDataSize = 6; // field of a stream definition
    const long at = dma_stream_field(card, stream, kDataSize);
    const std::uint32_t size = at >= 0 ? dma_status_get(card, at) : 0;
    const std::uint32_t first = words[0] / 4;
    // Request words 16, 8, 5 store 5 and 6 at word indices 4 and 5; without a size field, length 0
    // writes nothing.
    const std::uint32_t end = words[1] != 0 ? first + words[1] / 4 : size / 4;
    const auto space = static_cast<std::uint32_t>(KLV4_BUS_DMA_BUFF + stream);
    std::uint32_t v = words[2];
    for (std::uint32_t w = first; w < end; ++w, ++v) {
        std::uint8_t item[4];
        std::memcpy(item, &v, 4);
        card.store(space, w, item, 4);
    }
}

} // namespace klv3sim
