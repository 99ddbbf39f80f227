#pragma once
// The look-up memories of a card's channel slots: register regions 1..13
// of every slot hold as many words as the card's feature words give each
// region (none where the firmware lacks the memory).  A host transfer that
// reaches past a region's last word is refused as a whole, so a host that
// writes a table of the wrong size sees the failure a card would give.

#include <array>
#include <cstdint>

namespace klv3sim {

struct Board;

// Words of regions 0..15 of a channel slot on a card with this identity
// (regions 0, 14 and 15 are not look-up memories: 0 there).
std::array<std::uint32_t, 16> bram_words(const Board &board);

} // namespace klv3sim
