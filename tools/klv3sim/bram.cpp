/*
 * Works out how many words each look-up memory of a channel slot holds and tells whether a
 * transfer would run past one. bram_words derives the sizes from nibbles of the board's feature
 * words. Card::outside_bram splits an address into channel, region and offset and compares it with
 * the sizes kept in bram_.
 */
#include "bram.h"

#include "card.h"

#include "klv3/transport/kelvane3_fem_protocol.h"

namespace klv3sim {

namespace {

// Nibble 0 is the lowest: nibble(0x1234, 1) is 3.
unsigned nibble(std::uint32_t w, int i) {
    return (w >> (4 * i)) & 15;
}

} // namespace

std::array<std::uint32_t, 16> bram_words(const Board &b) {
    const unsigned lead_tail = nibble(b.w[2], 0), format = nibble(b.w[2], 1),
                   details_b = nibble(b.w[2], 3), trigger_extra = nibble(b.w[1], 2),
                   neighbours = nibble(b.w[1], 4);
    const bool hw_histogram = format == 0 || format == 4;
    const bool events = hw_histogram || format == 1 || format == 3;
    const bool xtk = (neighbours & 0xC) != 0;
    // Bits 1 and 2 of the nibble form the selector: values 2 and 3 give 8192 words, 4 gives 1024.
    const std::uint32_t lead_tail_words = ((lead_tail >> 1) & 3) == 1 ? 8192 : 1024;
    std::array<std::uint32_t, 16> w{};
    w[2] = w[3] = w[9] = 1024;
    w[4] = hw_histogram && (details_b & 8) ? 0 : 4096;
    w[5] = lead_tail_words;
    w[6] = 512;
    w[7] = hw_histogram ? 2048 : 0;
    w[8] = 4096;
    w[10] = (lead_tail & 1) ? lead_tail_words : 0;
    w[11] = events && (trigger_extra & 8) ? 256 : 0;
    // The crosstalk map holds a page of 256 words for each back-to-back
    // stream, the shapes 2048 words.
    w[12] = xtk ? 8 * 256 : 0;
    w[13] = xtk ? 2048 : 0;
    return w;
}

bool Card::outside_bram(std::uint32_t space, std::uint32_t address, std::uint32_t n) const {
    if (!board_.present) return false;
    std::uint32_t chan, region, offset;
    if (persona_ == Persona::Gen1) {
        if (space != BUS_RAW_REG || address < 0xA0000000u || address >= 0xB0000000u) return false;
        // 0xA0350010 is channel 3, region 5, word 4.
        chan = (address >> 20) & 15;
        region = (address >> 16) & 15;
        offset = (address & 0xFFFF) / 4;
        if (chan == 15) return false; // the global block
    } else {
        if (space != KLV4_BUS_KELVANE) return false;
        chan = (address >> 18) & 31;
        region = (address >> 14) & 15;
        offset = address & 0x3FFF;
        if (chan >= 30) return false; // the global blocks
    }
    if (region < 1 || region > 13) return false;
    // The 64-bit sum cannot wrap for a huge n. Offset 1020 plus 4 words just fits a region of
    // 1024; a region of 0 words refuses any item.
    return std::uint64_t{offset} + n > bram_[region];
}

} // namespace klv3sim
