/*
 * Imitates time frame progress, descriptor-check answers and scaler memory for the host. Register
 * traffic alone drives the generator: on_write follows the run and count enable bits of timing
 * register A, and after_read steps the frame and replaces what a read of time status A returns, so
 * the frame stands still between reads. Check answers are stored per stream by scaler_command and
 * handed out by personality_write and personality_read. The generator stays off until the ipxr
 * command switches it on.
 */
#include "scalers.h"

#include "card.h"
#include "numbers.h"
#include "simulator.h"

#include "klv3/transport/kelvane3_dma_protocol.h"
#include "klv3/transport/kelvane3_fem_protocol.h"

#include <cstring>

namespace klv3sim {

namespace {

constexpr std::uint32_t kRunBit = 0x10000000;
constexpr int kTimingA = 2;
constexpr int kTimeStatusA = 34;
constexpr std::uint32_t kCheckDesc = 13;
constexpr std::uint32_t kCheckCircular = 18;

// The address of a global register in the card's generation.
std::pair<std::uint32_t, std::uint32_t> global(const Card &card, int offset) {
    return card.register_address(card.persona() == Persona::Gen1 ? 15 : 31, 15, offset);
}

bool is_global(const Card &card, int offset, std::uint32_t space, std::uint32_t address) {
    return global(card, offset) == std::make_pair(space, address);
}

constexpr std::uint32_t kCountEnable = 0x20000000;

// The trigger mode of generator word 1 (bits 24-26).
int trigger_mode(const Card &card) {
    // The same word holds the frame count in bits 0-23: 0x01000064 is mode 1 with 100 frames.
    auto [s, a] = global(card, card.persona() == Persona::Gen1 ? 12 : 17);
    return static_cast<int>(card.load_word(s, a) >> 24 & 7);
}

} // namespace

void ScalerDevices::on_write(const Card &card, std::uint32_t space, std::uint32_t address,
                             const std::uint8_t *item, int width) {
    if (!generator_ || !is_global(card, kTimingA, space, address)) return;
    // The generator starts on the bit's rising edge and stops when it falls.
    const std::uint32_t word = item_word(item, width);
    const bool run = word & kRunBit;
    // A rising edge restarts from frame 0. Writing the register again with bit 28 still set keeps
    // the frame, which the pause steps below rely on.
    if (run && !run_bit_) {
        started_ = true;
        finished_ = false;
        frame_ = 0;
        const int mode = trigger_mode(card);
        paused_ = mode == 1 || mode == 5;
        count_bit_cleared_ = false;
    }
    // A pause ends when the count enable is cleared and set again.
    if (paused_ && !(word & kCountEnable)) count_bit_cleared_ = true;
    // In mode 5, 0x30000000 starts the generator paused, 0x10000000 marks the count enable as
    // cleared, and the next 0x30000000 releases it. A set bit alone is not enough, since the
    // starting write may already carry it.
    if (paused_ && (word & kCountEnable) && count_bit_cleared_)
        paused_ = count_bit_cleared_ = false;
    run_bit_ = run;
    // A finished generator stays finished until bit 28 falls and rises again.
    running_ = run && !finished_;
}

void ScalerDevices::after_read(const Card &card, std::uint32_t space, std::uint32_t address,
                               std::uint8_t *item, int width) {
    // started_ stays set after a stop, so the last frame can still be read.
    if (!generator_ || !started_ || !is_global(card, kTimeStatusA, space, address)) return;
    std::uint32_t status = 0;
    if (running_ && !paused_) {
        const int words = card.persona() == Persona::Gen1 ? 11 : 16;
        auto [s, a] = global(card, words + 1);
        const std::uint32_t num_tf = card.load_word(s, a) & 0xFFFFFF;
        // With 2 frames and mode 0 the reads give 0x3000001, 0x8000002 and then 0x8000002 again. A
        // count of 0 finishes on the first read, at frame 0.
        if (frame_ < num_tf) ++frame_;
        if (frame_ >= num_tf) {
            finished_ = true;
            running_ = false;
        } else if (trigger_mode(card) == 1) {
            paused_ = true; // before the next frame
            count_bit_cleared_ = false;
        }
    }
    status = frame_ & 0xFFFFFF;
    // Mode 1 pauses within the read that steps the frame, so with more frames to come that read
    // already shows 0x6000001 for frame 1.
    if (running_) status |= paused_ ? 0x6000000 : 0x3000000;
    if (finished_) status |= 0x8000000;
    std::uint8_t le[4];
    std::memcpy(le, &status, 4);
    std::memcpy(item, le, static_cast<std::size_t>(std::min(width, 4)));
}

const ScalerDevices::CheckAnswer *ScalerDevices::check_of(std::uint32_t stream_mask) const {
    // The mask must name exactly one stream: 0x10 finds stream 4, 0x30 finds nothing.
    for (const auto &[stream, a] : checks_)
        if (stream_mask == (1u << stream)) return &a;
    return nullptr;
}

std::optional<PersonalityResult> ScalerDevices::personality_write(std::uint32_t sub,
                                                                  std::uint32_t stream_mask) const {
    const CheckAnswer *a = sub == kCheckDesc ? check_of(stream_mask) : nullptr;
    if (!a) return std::nullopt;
    PersonalityResult r;
    r.result = static_cast<std::uint32_t>(a->good);
    r.details = {static_cast<std::uint32_t>(a->completed), static_cast<std::uint32_t>(a->last),
                 a->status};
    return r;
}

std::optional<std::vector<std::uint8_t>>
ScalerDevices::personality_read(std::uint32_t sub, std::uint32_t stream_mask, std::uint32_t first,
                                std::uint32_t n, int width) const {
    const CheckAnswer *a = sub == kCheckCircular ? check_of(stream_mask) : nullptr;
    if (!a || width <= 0) return std::nullopt;
    KLV3_DMA_CheckCircular c{};
    c.num_good = a->good;
    c.num_completed = a->completed;
    c.last_tf = a->last;
    c.dma_status = a->status;
    c.desc_status = a->desc_status;
    c.desc_tf = a->desc_frame;
    std::vector<std::uint8_t> bytes(std::size_t{n} * static_cast<std::size_t>(width), 0);
    const std::size_t from = std::size_t{first} * static_cast<std::size_t>(width);
    // Without this test a start past the structure would wrap the subtraction; bytes past its end
    // stay 0. With first 2 and width 4 the copy starts at byte 8.
    if (from < sizeof c)
        std::memcpy(bytes.data(), reinterpret_cast<const std::uint8_t *>(&c) + from,
                    std::min(bytes.size(), sizeof c - from));
    return bytes;
}

std::string scaler_command(Simulator &sim, const std::vector<std::string> &w) {
    const std::string &cmd = w[0];
    if (cmd == "check-desc") {
        const std::string usage = "! usage: check-desc NAME STREAM GOOD [COMPLETED [LAST [STATUS "
                                  "[DESC_STATUS [DESC_FRAME]]]]]\n";
        if (w.size() < 4 || w.size() > 9) return usage;
        SimCard *c = sim.find(w[1]);
        if (!c) return "! no card " + w[1] + "\n";
        int stream;
        ScalerDevices::CheckAnswer a;
        if (!number(w[2], stream) || stream < 0 || stream > 24 || !number(w[3], a.good))
            return usage;
        a.completed = a.good;
        // GOOD 5 alone gives completed 5 and last 4; GOOD 0 gives last 0 and does not wrap.
        a.last = a.good > 0 ? a.good - 1 : 0;
        std::uint64_t *wide[] = {&a.completed, &a.last};
        std::uint32_t *narrow[] = {&a.status, &a.desc_status};
        for (std::size_t i = 4; i < w.size(); ++i) {
            bool ok = i < 6   ? number(w[i], *wide[i - 4])
                      : i < 8 ? number(w[i], *narrow[i - 6])
                              : number(w[i], a.desc_frame);
            if (!ok) return "! bad value " + w[i] + "\n";
        }
        // Reached only when every value parsed, so a bad one leaves an earlier answer in place.
        c->card->scalers().set_check(stream, a);
        return "* ok\n";
    }
    if (cmd == "scaler-frame") {
        const std::string usage =
            "! usage: scaler-frame NAME START CHANS FRAME NUMBER TIME [W...]\n";
        if (w.size() < 7) return usage;
        SimCard *c = sim.find(w[1]);
        if (!c) return "! no card " + w[1] + "\n";
        Card &card = *c->card;
        if (card.persona() != Persona::Gen1)
            return "! scaler memory is read raw on first-generation cards only\n";
        std::uint32_t start, chans, frame, words[2];
        if (!number(w[2], start) || !number(w[3], chans) || chans > 16 || !number(w[4], frame) ||
            !number(w[5], words[0]) || !number(w[6], words[1]))
            return usage;
        // Two head words, then eight a channel. With 2 channels a frame is 18 words or 72 bytes,
        // so frame 3 begins at start + 216.
        const std::uint32_t frame_words = 8 * chans + 2;
        if (w.size() - 7 > 8 * chans) return "! too many channel words\n";
        const std::uint32_t base = start + 4 * frame * frame_words;
        // Word i of a channel comes from w[i + 5]; words not given are stored as 0. A bad value
        // ends the loop with the words before it already stored.
        for (std::uint32_t i = 0; i < frame_words; ++i) {
            std::uint32_t v = 0;
            if (i < 2)
                v = words[i];
            else if (i - 2 + 7 < w.size() && !number(w[i - 2 + 7], v))
                return "! bad value " + w[i - 2 + 7] + "\n";
            std::uint8_t item[4];
            std::memcpy(item, &v, 4);
            card.store(BUS_RAW_REG, base + 4 * i, item, 4);
        }
        return "* ok\n";
    }
    if (cmd == "ipxr") {
        if (w.size() != 3 || (w[2] != "on" && w[2] != "off")) return "! usage: ipxr NAME on|off\n";
        SimCard *c = sim.find(w[1]);
        if (!c) return "! no card " + w[1] + "\n";
        // This also clears the generator's state, so after "on" the next write with bit 28 set
        // counts as a rising edge.
        c->card->scalers().set_generator(w[2] == "on");
        return "* ok\n";
    }
    return "! unknown command " + cmd + "\n";
}

} // namespace klv3sim
