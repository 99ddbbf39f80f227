/*
 * Acts out the DMA commands of a card: each command is logged, then changes fields of the card's
 * DMA status block that later commands read back. The usual order is layout (2), build (3), start
 * (4), check (13). The layout sets the stream sizes, the build falls back on them and writes the
 * descriptor count, and the check reports that count. The control command at the end lists the log
 * and sets the sizes and completed counts these steps use.
 */
#include "processor.h"

#include "card.h"
#include "dma_status.h"
#include "numbers.h"
#include "simulator.h"
#include "test_pattern.h"

#include <cstdio>

namespace klv3sim {

namespace {

enum Field : int { State = 0, NumDesc = 4, DataSize = 6, MaxBlock = 7, Defined = 8 };

void set_field(Card &card, int stream, int field, std::uint32_t v) {
    const long at = dma_stream_field(card, stream, field);
    if (at >= 0) dma_status_set(card, at, v);
}

// A field with no place in the status block (a negative offset) reads as 0, and set_field skips
// it, so callers need not test the stream first.
std::uint32_t field(const Card &card, int stream, int f) {
    const long at = dma_stream_field(card, stream, f);
    return at >= 0 ? dma_status_get(card, at) : 0;
}

// The bits of a memory layout word that name streams.
constexpr std::uint32_t kLayoutStreams = 0x3FFE;

int lowest_stream(std::uint32_t mask) {
    for (int s = 0; s < 32; ++s)
        if (mask & (1u << s)) return s;
    return -1;
}

} // namespace

CardProcessor::CardProcessor() {
    stream_bytes.fill(0x1000);
    stream_bytes[1] = 0x10000;                  // playback
    stream_bytes[2] = stream_bytes[3] = 0x4000; // scope
    stream_bytes[4] = 0x8000;                   // scalers
}

std::array<std::uint32_t, 4> CardProcessor::command(Card &card, std::uint64_t txn,
                                                    std::uint32_t sub, std::uint32_t mask,
                                                    std::span<const std::uint32_t> words,
                                                    std::optional<std::uint32_t> forced) {
    // Logged before the refusal test, so a refused command shows in the log too.
    log.push_back({txn, sub, mask, {words.begin(), words.end()}});
    const std::uint32_t result = forced.value_or(0);
    // Sub-command 13 passes because its result word is a descriptor count, not an error: a forced
    // value is then the count to report.
    if (forced && *forced != 0 && sub != 13) return {result, 0, 0, 0}; // refused: nothing done
    switch (sub) {
    case 1: // reset
        // The sizes stay, so a build after a reset still finds those of the layout.
        for (int s = 1; s < 25; ++s)
            if (mask & (1u << s)) {
                set_field(card, s, State, 0);
                set_field(card, s, Defined, 0);
            }
        break;
    case 2: { // memory layout: the streams of the mask get their sizes
        // Bits 1-13 name streams; the bits above are options of the layout
        // (14-19 the Mini's diagnostic histogrammer layouts, 20-23 its
        // energy bits, 24-29 its channel count) and name none.  A layout
        // that names no stream is the firmware's default: the standard
        // streams 1-7 (playback, scope, scalers, frames, 10G).
        const std::uint32_t streams = (mask & kLayoutStreams) != 0 ? mask & kLayoutStreams : 0xFE;
        // Streams outside the set drop to size 0: mask 0x12 gives streams 1 and 4 their sizes and
        // clears the others.
        for (int s = 1; s < 24; ++s)
            set_field(card, s, DataSize, (streams & (1u << s)) ? stream_bytes[std::size_t(s)] : 0);
        // The whole mask is stored, option bits included.
        if (long at = dma_layout_field(card); at >= 0) dma_status_set(card, at, mask);
        break;
    }
    case 3: { // build descriptors {stream, addr, size_bytes, block_size}
        // Stream 7 (the playback upload) receives into buffer words[0]:
        // its own descriptors are the ones built.
        const int s =
            words.empty() || mask == 0x80 ? lowest_stream(mask) : static_cast<int>(words[0]);
        const std::uint32_t size =
            words.size() > 2 && words[2] != 0 ? words[2] : field(card, s, DataSize);
        // A missing or zero block size means one block for the whole size. The count rounds up:
        // size 0x10000 in blocks of 0x3000 gives 6. The test for 0 avoids a division by zero and
        // still gives one descriptor.
        const std::uint32_t block = words.size() > 3 && words[3] != 0 ? words[3] : size;
        const std::uint32_t n = size == 0 || block == 0 ? 1 : (size + block - 1) / block;
        set_field(card, s, DataSize, size);
        set_field(card, s, MaxBlock, block);
        set_field(card, s, NumDesc, n);
        set_field(card, s, Defined, n);
        set_field(card, s, State, 1);
        break;
    }
    case 4: // start
        set_field(card, lowest_stream(mask), State, 2);
        break;
    case 6: // test pattern into a DMA buffer
        build_test_pattern(card, mask, words);
        break;
    case 13: { // check descriptors: completed count, last frame, state
        const int s = lowest_stream(mask);
        auto it = completed.find(static_cast<std::uint32_t>(s));
        // The first source that applies wins: a nonzero forced result, the count set by
        // "complete", the playback's own check for stream 7, then the descriptors built. A forced
        // 0 counts as none.
        const auto done = forced && *forced != 0  ? *forced
                          : it != completed.end() ? static_cast<std::uint32_t>(it->second)
                          : s == 7                ? card.playback().check(words)
                                                  : field(card, s, Defined);
        return {done, done, 0, field(card, s, State)};
    }
    default:
        break;
    }
    return {result, 0, 0, 0};
}

std::string processor_command(Simulator &sim, const std::vector<std::string> &w) {
    const char *usage = "! usage: dma NAME log [FROM] | log-clear | size STREAM BYTES | complete "
                        "STREAM N|defined\n";
    if (w.size() < 3) return usage;
    SimCard *c = sim.find(w[1]);
    if (!c) return "! no card " + w[1] + "\n";
    CardProcessor &p = c->card->processor();
    const std::string &what = w[2];
    if (what == "log") {
        std::uint32_t from = 0;
        if (w.size() > 4 || (w.size() == 4 && !number(w[3], from))) return usage;
        std::string out;
        // The longest head is 44 characters (20 digits for txn, 10 for sub, 8 for mask) and fits
        // with its terminator.
        char buf[48];
        for (std::size_t i = from; i < p.log.size(); ++i) {
            const ProcessorCommand &cmd = p.log[i];
            std::snprintf(buf, sizeof buf, "* %llu %u 0x%x",
                          static_cast<unsigned long long>(cmd.txn), cmd.sub, cmd.mask);
            out += buf;
            for (std::uint32_t v : cmd.payload) {
                std::snprintf(buf, sizeof buf, " 0x%x", v);
                out += buf;
            }
            out += "\n";
        }
        // The total lets a caller poll: after "* end 5", "log 5" lists just the commands added
        // since, until the log is cleared.
        return out + "* end " + std::to_string(p.log.size()) + "\n";
    }
    if (what == "log-clear" && w.size() == 3) {
        p.log.clear();
        return "* ok\n";
    }
    std::uint32_t stream, v = 0;
    if (w.size() != 5 || !number(w[3], stream) || stream >= p.stream_bytes.size()) return usage;
    if (what == "size" && number(w[4], v)) {
        // Takes effect with the next memory layout command; sizes already in the status block
        // stay.
        p.stream_bytes[stream] = v;
        return "* ok\n";
    }
    if (what == "complete") {
        if (w[4] == "defined")
            p.completed.erase(stream);
        else if (number(w[4], v))
            p.completed[stream] = static_cast<std::int32_t>(v);
        else
            return usage;
        return "* ok\n";
    }
    return usage;
}

} // namespace klv3sim
