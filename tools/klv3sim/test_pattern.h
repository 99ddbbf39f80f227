#pragma once
// The card processor's test-pattern command (sub-command 6) on a card of
// the second protocol generation: it fills the DMA buffer of the lowest
// stream of the mask with a 32-bit count rising by one per word from the
// start value sent, from the request's byte address for its byte count (0:
// to the end of the stream's data_size in the status block).  Request
// words: {address, num_bytes, start_val, options}; every option gives the
// count.  Stream 0 (card memory directly) and first-generation cards are
// not modelled: the command is only recorded.

#include <cstdint>
#include <span>

namespace klv3sim {

class Card;

void build_test_pattern(Card &card, std::uint32_t mask, std::span<const std::uint32_t> words);

} // namespace klv3sim
