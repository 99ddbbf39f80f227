/*
 * Gives access to the DMA status block held in a card's registers, one 32-bit word at a time. The
 * block is treated as a run of status words followed by stream definitions of 13 words each.
 * layout_of picks the bus, base and counts for the card's generation, and word_address turns a
 * word index into an address on that bus. No copy of the block is kept here, so the control
 * command and the accessors used by the card's devices both go straight to the card.
 */
#include "dma_status.h"

#include "numbers.h"
#include "simulator.h"

#include "klv3/transport/kelvane3_dma_protocol.h"
#include "klv3/transport/kelvane3_fem_protocol.h"

#include <cstddef>
#include <cstring>

namespace klv3sim {

namespace {

// Where the words of a card's block lie.
struct Layout {
    std::uint32_t space, base;
    std::uint32_t num_status, num_streams;
    long mem_layout; // word index, -1 when the block has none
};

Layout layout_of(const Card &card) {
    constexpr std::uint32_t kStreamWords = sizeof(DMAStream) / 4;
    // The functions below multiply a stream number by a literal 13, so a change in the size of
    // DMAStream has to stop the build here rather than shift their addresses.
    static_assert(kStreamWords == 13);
    if (card.persona() == Persona::Gen1)
        return {BUS_RAW_REG, 0x8A000000u, KLV3_DMA_NUM_STATUS, KLV3_DMA_NUM_STREAMS, -1};
    // offsetof counts bytes; dividing by 4 gives the word index that the rest of the code works
    // in.
    return {KLV4_BUS_DMA_STATUS, 0, KLV4_DMA_NUM_STATUS, KLV4_DMA_NUM_STREAMS,
            static_cast<long>(offsetof(KLV4_DMA_StatusBlock, mem_layout) / 4)};
}

// The address of word `word` of the card's block.
std::pair<std::uint32_t, std::uint32_t> word_address(const Card &card, const Layout &l,
                                                     std::uint32_t word) {
    // The step is the address distance between neighbouring words in that space, so word 3 lies at
    // base + 3 * step. It is asked of the card because it depends on the space.
    return {l.space, l.base + word * static_cast<std::uint32_t>(card.step(l.space))};
}

} // namespace

// Collects the 13 words of the definition one by one and copies them over the struct. A stream
// outside the block gives an all-zero definition, which looks the same as one that was never
// filled.
DMAStream load_stream_def(const Card &card, int stream) {
    DMAStream def{};
    const Layout l = layout_of(card);
    if (stream < 0 || static_cast<std::uint32_t>(stream) >= l.num_streams) return def;
    std::uint32_t words[sizeof def / 4];
    for (std::uint32_t i = 0; i < sizeof def / 4; ++i) {
        auto [space, address] =
            word_address(card, l, l.num_status + static_cast<std::uint32_t>(stream) * 13 + i);
        words[i] = card.load_word(space, address);
    }
    std::memcpy(&def, words, sizeof def);
    return def;
}

// The mirror of load_stream_def, with the same word indices. A stream outside the block is dropped
// without a sign to the caller.
void store_stream_def(Card &card, int stream, const DMAStream &def) {
    const Layout l = layout_of(card);
    if (stream < 0 || static_cast<std::uint32_t>(stream) >= l.num_streams) return;
    std::uint32_t words[sizeof def / 4];
    std::memcpy(words, &def, sizeof def);
    for (std::uint32_t i = 0; i < sizeof def / 4; ++i) {
        auto [space, address] =
            word_address(card, l, l.num_status + static_cast<std::uint32_t>(stream) * 13 + i);
        std::uint8_t item[4];
        std::memcpy(item, &words[i], 4);
        card.store(space, address, item, 4);
    }
}

// Resolves the part to be written to a first word and a limit, parses the values, and only then
// stores them in consecutive words.
std::string dma_status_command(Simulator &sim, const std::vector<std::string> &w) {
    const std::string usage =
        "! usage: dma-status NAME status FIRST V... | stream S V... | layout V\n";
    if (w.size() < 4) return usage;
    SimCard *c = sim.find(w[1]);
    if (!c) return "! no card " + w[1] + "\n";
    Card &card = *c->card;
    const Layout l = layout_of(card);
    constexpr std::uint32_t kStreamWords = sizeof(DMAStream) / 4;
    std::vector<std::uint32_t> values;
    std::uint32_t first_word; // word index within the block
    std::uint32_t limit;      // words the part written may take
    std::size_t from;
    if (w[2] == "status" || w[2] == "stream") {
        std::uint32_t index;
        if (w.size() < 5 || !number(w[3], index)) return usage;
        if (w[2] == "status") {
            if (index >= l.num_status) return "! status word out of range\n";
            first_word = index;
            // Keeps a status write from running on into the stream definitions: starting at the
            // last status word leaves room for one value.
            limit = l.num_status - index;
        } else {
            if (index >= l.num_streams) return "! stream out of range\n";
            // Streams follow the status words directly, so stream 2 starts 26 words after the last
            // status word.
            first_word = l.num_status + index * kStreamWords;
            limit = kStreamWords;
        }
        from = 4;
    } else if (w[2] == "layout") {
        if (l.mem_layout < 0) return "! the first-generation block has no memory layout\n";
        if (w.size() != 4) return usage;
        first_word = static_cast<std::uint32_t>(l.mem_layout);
        limit = 1;
        from = 3;
    } else {
        return usage;
    }
    // Each value is parsed before the first store, so a bad value or too many of them leaves the
    // block untouched.
    for (std::size_t i = from; i < w.size(); ++i) {
        std::uint32_t v;
        if (!number(w[i], v)) return "! bad value " + w[i] + "\n";
        values.push_back(v);
    }
    if (values.size() > limit) return "! too many values\n";
    const auto step = static_cast<std::uint32_t>(card.step(l.space));
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint8_t item[4];
        std::memcpy(item, &values[i], 4);
        card.store(l.space, l.base + (first_word + static_cast<std::uint32_t>(i)) * step, item, 4);
    }
    return "* ok\n";
}

// Returns a word index for dma_status_get and dma_status_set, or -1 when the stream or field is
// outside the block. Field 4 of stream 2 is num_status + 30.
long dma_stream_field(const Card &card, int stream, int field) {
    const Layout l = layout_of(card);
    if (stream < 0 || static_cast<std::uint32_t>(stream) >= l.num_streams || field < 0 ||
        field >= static_cast<int>(sizeof(DMAStream) / 4))
        return -1;
    return static_cast<long>(l.num_status + static_cast<std::uint32_t>(stream) * 13) + field;
}

long dma_layout_field(const Card &card) {
    return layout_of(card).mem_layout;
}

// The index is not checked here, so a caller has to rule out the -1 of the field lookups first.
std::uint32_t dma_status_get(const Card &card, long index) {
    const Layout l = layout_of(card);
    auto [space, address] = word_address(card, l, static_cast<std::uint32_t>(index));
    return card.load_word(space, address);
}

void dma_status_set(Card &card, long index, std::uint32_t value) {
    const Layout l = layout_of(card);
    auto [space, address] = word_address(card, l, static_cast<std::uint32_t>(index));
    std::uint8_t item[4];
    std::memcpy(item, &value, 4);
    card.store(space, address, item, 4);
}

} // namespace klv3sim
