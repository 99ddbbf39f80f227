#pragma once
// The DMA status block of a simulated card, filled by tests: a card of the
// first protocol generation holds the 448-byte block of the Kelvane3 (raw
// register space from 0x8A000000), one of the second generation the
// 1356-byte block of the newer generations (its own status bus from 0).

#include <string>
#include <vector>

namespace klv3sim {

class Simulator;

// The control command `dma-status NAME status FIRST V...`,
// `dma-status NAME stream S V...` (the stream definition's words from its
// first field) or `dma-status NAME layout V` (newer block only).
std::string dma_status_command(Simulator &sim, const std::vector<std::string> &w);

} // namespace klv3sim
