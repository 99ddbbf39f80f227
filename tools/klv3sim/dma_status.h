#pragma once
// The DMA status block of a simulated card, filled by tests: a card of the
// first protocol generation holds the 448-byte block of the Kelvane3 (raw
// register space from 0x8A000000), one of the second generation the
// 1356-byte block of the newer generations (its own status bus from 0).

#include "klv3/transport/kelvane3_dma_protocol.h"
#include <cstdint>

#include <string>
#include <vector>

namespace klv3sim {

class Simulator;
class Card;

// The control command `dma-status NAME status FIRST V...`,
// `dma-status NAME stream S V...` (the stream definition's words from its
// first field) or `dma-status NAME layout V` (newer block only).
std::string dma_status_command(Simulator &sim, const std::vector<std::string> &w);

// Words of a card's block for the card's own devices: the index of field
// `field` (0..12) of stream `stream`, of the layout word (-1 on the first
// generation's block), and a word by index.
long dma_stream_field(const Card &card, int stream, int field);
long dma_layout_field(const Card &card);
std::uint32_t dma_status_get(const Card &card, long index);
void dma_status_set(Card &card, long index, std::uint32_t value);
// One stream definition of the card's block (stream below the block's
// stream count; others read as zeros and are not stored).
DMAStream load_stream_def(const Card &card, int stream);
void store_stream_def(Card &card, int stream, const DMAStream &def);

} // namespace klv3sim
