#pragma once
// What a simulated card does as a Kelvane3 Mini beyond plain memory:
//  - its frame status records and markers per DMA stream (4 scalers, 5
//    histogram frames), answered to the personality reads 19 (24-byte
//    records) and 20 (4-byte markers), wrapping at the stream's descriptor
//    count;
//  - the bounds of its DMA buffers 4, 5 and 8 .. 24 (once a test switches
//    them on): a host read, write or zeroing past a buffer's data_size in
//    the status block is refused as a whole;
//  - the clearing of its histogram memory: once a test sets a read count,
//    every host write of the data-path reset (bit 31 of global 12) sets bit
//    16 of status register A (global 32) for that many host reads of it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace klv3sim {

class Card;
class Simulator;

class MiniPersona {
  public:
    // A host write / read of one item (little-endian bytes of `width`).
    void on_write(const Card &card, std::uint32_t space, std::uint32_t address,
                  const std::uint8_t *item, int width);
    void after_read(const Card &card, std::uint32_t space, std::uint32_t address,
                    std::uint8_t *item, int width);
    // Whether a host transfer of n items from (space, address) reaches past
    // a DMA buffer.
    bool outside_buffer(const Card &card, std::uint32_t space, std::uint32_t address,
                        std::uint32_t n) const;
    // The bytes of a status or marker read.
    std::optional<std::vector<std::uint8_t>> personality_read(const Card &card, std::uint32_t sub,
                                                              std::uint32_t stream_mask,
                                                              std::uint32_t first, std::uint32_t n,
                                                              int width) const;

    struct Record {
        std::int32_t state = 0;
        std::int64_t frame = 0;
        std::int32_t markers = 0;
    };
    std::map<int, std::map<std::uint32_t, Record>> records; // stream -> frame slot -> record
    bool bounds = false;
    // Reads of status A that show the clearing bit after a data-path reset
    // (-1: the card never clears; unset: the bit is plain memory).
    std::optional<int> clear_reads;
    bool clearing = false;
    int clearing_left = 0;
    std::uint64_t status_a_reads = 0; // since the last data-path reset
    std::uint32_t last_reset = 0;     // the last data-path reset value written
};

// The control command "mini-card NAME ..." (see the README).
std::string mini_persona_command(Simulator &sim, const std::vector<std::string> &w);

} // namespace klv3sim
