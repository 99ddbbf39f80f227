// A simulated Kelvane3 Mini's frame status records, DMA buffer bounds and
// histogram memory clearing.

#include "mini_persona.h"

#include "card.h"
#include "dma_status.h"
#include "numbers.h"
#include "simulator.h"
#include "udp_emitter.h"

#include "klv3/transport/kelvane3_fem_protocol.h"

#include <cstring>

namespace klv3sim {

namespace {

constexpr int kDataPath = 12;
constexpr int kStatusA = 32;
constexpr std::uint32_t kDataPathReset = 0x80000000u;
constexpr std::uint32_t kClearing = 1u << 16;
constexpr std::uint32_t kSubStatus = 19;
constexpr std::uint32_t kSubMarkers = 20;

// The 24-byte record of a status read: state, padding, frame, markers,
// padding.
struct __attribute__((packed)) WireRecord {
    std::int32_t state;
    std::int32_t pad0;
    std::int64_t frame;
    std::int32_t markers;
    std::int32_t pad1;
};
// Records are copied out byte for byte and the read width is compared with this size, so a change
// of layout must not slip through.
static_assert(sizeof(WireRecord) == 24);

bool is_global(const Card &card, int offset, std::uint32_t space, std::uint32_t address) {
    return card.register_address(31, 15, offset) == std::make_pair(space, address);
}

// Exactly one bit must be set: 0x10 gives stream 4, while 0 and 0x30 give -1.
int stream_of_mask(std::uint32_t mask) {
    for (int s = 0; s < 32; ++s)
        if (mask == (1u << s)) return s;
    return -1;
}

bool bounded_stream(int s) {
    return s == 4 || s == 5 || (s >= 8 && s <= 24);
}

} // namespace

void MiniPersona::on_write(const Card &card, std::uint32_t space, std::uint32_t address,
                           const std::uint8_t *item, int width) {
    if (card.persona() != Persona::Gen2 || !is_global(card, kDataPath, space, address)) return;
    if (!(item_word(item, width) & kDataPathReset)) return;
    last_reset = item_word(item, width);
    status_a_reads = 0;
    // Without a setting from bram-clear, a reset is recorded but no clearing is played.
    if (!clear_reads) return;
    clearing = true;
    // With a setting of 2, the next two reads of status A show the clearing bit, and the third
    // shows it gone and ends the clearing.
    clearing_left = *clear_reads;
}

void MiniPersona::after_read(const Card &card, std::uint32_t space, std::uint32_t address,
                             std::uint8_t *item, int width) {
    if (card.persona() != Persona::Gen2 || !is_global(card, kStatusA, space, address)) return;
    // Counted before the clearing test, so the status command reports reads since the last reset
    // whether or not clearing is played.
    ++status_a_reads;
    if (!clearing) return;
    std::uint32_t v = item_word(item, width);
    if (clearing_left < 0) {
        v |= kClearing;
    } else if (clearing_left > 0) {
        v |= kClearing;
        --clearing_left;
    } else {
        // The bit is removed explicitly, so this read shows the end even if the stored word has it
        // set. Later reads pass through unchanged.
        v &= ~kClearing;
        clearing = false;
    }
    std::memcpy(item, &v, static_cast<std::size_t>(std::min(width, 4)));
}

bool MiniPersona::outside_buffer(const Card &card, std::uint32_t space, std::uint32_t address,
                                 std::uint32_t n) const {
    // The lower bound must be tested before the subtraction below, which would wrap for a smaller
    // space.
    if (!bounds || space < KLV4_BUS_DMA_BUFF) return false;
    const int s = static_cast<int>(space - KLV4_BUS_DMA_BUFF);
    if (!bounded_stream(s)) return false;
    // data_size is in bytes, the address and n in 32-bit words. With 4096 bytes there are 1024
    // words: 4 words from 1020 fit, 5 do not. The sum is made in 64 bits so that a high address
    // cannot wrap round to a small one.
    const std::uint64_t words = load_stream_def(card, s).data_size / 4;
    return std::uint64_t{address} + n > words;
}

std::optional<std::vector<std::uint8_t>>
MiniPersona::personality_read(const Card &card, std::uint32_t sub, std::uint32_t stream_mask,
                              std::uint32_t first, std::uint32_t n, int width) const {
    // No value means that this is not a status read handled here; that also goes for a mask naming
    // several streams or a width that does not match the record.
    if (sub != kSubStatus && sub != kSubMarkers) return std::nullopt;
    const int s = stream_of_mask(stream_mask);
    const std::size_t size = sub == kSubStatus ? sizeof(WireRecord) : 4;
    if (s < 0 || static_cast<std::size_t>(width) != size) return std::nullopt;
    // Slots wrap at the stream's number of descriptors: with 4 of them, a read of 2 from 3 returns
    // slots 3 and 0. A count of 0 turns the wrapping off and avoids a division by zero.
    const std::uint32_t wrap = load_stream_def(card, s).num_desc;
    const auto it = records.find(s);
    std::vector<std::uint8_t> bytes(std::size_t{n} * size, 0);
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint64_t at = std::uint64_t{first} + i;
        const auto slot = static_cast<std::uint32_t>(wrap > 0 ? at % wrap : at);
        // A fresh Record each time round, so a slot that no test has set gives the default and not
        // its neighbour's values.
        Record r;
        if (it != records.end())
            if (auto f = it->second.find(slot); f != it->second.end()) r = f->second;
        if (sub == kSubStatus) {
            const WireRecord w{r.state, 0, r.frame, r.markers, 0};
            std::memcpy(bytes.data() + i * size, &w, size);
        } else {
            std::memcpy(bytes.data() + i * size, &r.markers, size);
        }
    }
    return bytes;
}

std::string mini_persona_command(Simulator &sim, const std::vector<std::string> &w) {
    const std::string usage =
        "! usage: mini-card NAME bounds on|off | bram-clear N|never|off | tf-status STREAM TF "
        "STATE FRAME [MARKERS] | tf-clear | readout MODE | status\n";
    if (w.size() < 3) return usage;
    SimCard *c = sim.find(w[1]);
    if (!c) return "! no card " + w[1] + "\n";
    Card &card = *c->card;
    MiniPersona &m = card.mini_persona();
    const std::string &what = w[2];
    // Zeroed so that the optional MARKERS of tf-status reads as 0 when it is left out.
    std::uint64_t v[5] = {};
    // The caller must have checked the word count first, because w is indexed here without a test,
    // and may ask for at most five numbers.
    auto numbers = [&](std::size_t from, std::size_t count) {
        for (std::size_t i = 0; i < count; ++i)
            if (!number(w[from + i], v[i])) return false;
        return true;
    };
    if (what == "bounds" && w.size() == 4 && (w[3] == "on" || w[3] == "off")) {
        m.bounds = w[3] == "on";
        return "* ok\n";
    }
    if (what == "bram-clear" && w.size() == 4) {
        // A clearing in progress is ended whatever the new setting; the setting itself takes
        // effect at the next data path reset.
        m.clearing = false;
        if (w[3] == "off")
            m.clear_reads.reset();
        else if (w[3] == "never")
            m.clear_reads = -1;
        else if (numbers(3, 1) && v[0] < 1000000)
            m.clear_reads = static_cast<int>(v[0]);
        else
            return usage;
        return "* ok\n";
    }
    if (what == "tf-status" && (w.size() == 7 || w.size() == 8) && numbers(3, w.size() - 3)) {
        if (v[0] > 24) return usage;
        // Setting the same stream and slot again replaces the earlier record; tf-clear removes
        // them for all streams.
        m.records[static_cast<int>(v[0])][static_cast<std::uint32_t>(v[1])] =
            MiniPersona::Record{static_cast<std::int32_t>(v[2]), static_cast<std::int64_t>(v[3]),
                                static_cast<std::int32_t>(v[4])};
        return "* ok\n";
    }
    if (what == "tf-clear" && w.size() == 3) {
        m.records.clear();
        return "* ok\n";
    }
    if (what == "readout" && w.size() == 4 && numbers(3, 1)) {
        const auto mode = static_cast<std::uint32_t>(v[0]);
        std::uint8_t item[4];
        std::memcpy(item, &mode, 4);
        card.store(KLV4_BUS_READOUT_MODE, 0, item, 4);
        return "* ok\n";
    }
    if (what == "status" && w.size() == 3) {
        return "* mini-card " + w[1] +
               " readout=" + std::to_string(card.load_word(KLV4_BUS_READOUT_MODE, 0)) +
               " clearing=" + (m.clearing ? "1" : "0") +
               " status-a-reads=" + std::to_string(m.status_a_reads) +
               " last-reset=" + std::to_string(m.last_reset) + "\n";
    }
    return usage;
}

} // namespace klv3sim
