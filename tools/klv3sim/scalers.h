#pragma once
// What a simulated card shows of its run progress and scalers:
//  - the internal time frame generator (once a test switches it on): while
//    bit 28 of timing register A
//    (global 2) is set, every host read of time status A (global 34) steps
//    the current frame by one (bits 24 counting and 25 running), until the
//    frame count of generator word 1 (globals 12 / 17) is reached (bit 27
//    finished); a stopped generator keeps its frame.  Until the host first
//    starts it, time status A is plain memory;
//  - the descriptor-check answers a test sets per DMA stream, for the
//    processor's check command (sub-command 13: result and detail words)
//    and the Kelvane3 Mini's circular check (personality read 18);
//  - the scaler memory of a first-generation card, filled frame by frame.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace klv3sim {

class Card;
class Simulator;
struct PersonalityResult;

class ScalerDevices {
  public:
    // A host write / read of one item (little-endian bytes of `width`).
    void on_write(const Card &card, std::uint32_t space, std::uint32_t address,
                  const std::uint8_t *item, int width);
    void after_read(const Card &card, std::uint32_t space, std::uint32_t address,
                    std::uint8_t *item, int width);

    struct CheckAnswer {
        std::uint64_t good = 0, completed = 0, last = 0;
        std::uint32_t status = 0, desc_status = 0;
        std::uint64_t desc_frame = 0;
    };
    void set_check(int stream, const CheckAnswer &a) { checks_[stream] = a; }
    // Switches the generator on (time status A steps) or off (plain memory).
    void set_generator(bool on) {
        generator_ = on;
        started_ = running_ = finished_ = run_bit_ = false;
        paused_ = count_bit_cleared_ = false;
        frame_ = 0;
    }
    // The answer of a personality write, when a test set one for its stream.
    std::optional<PersonalityResult> personality_write(std::uint32_t sub,
                                                       std::uint32_t stream_mask) const;
    // The bytes of a personality read (items of `width` from `first`), when
    // a test set an answer for its stream.
    std::optional<std::vector<std::uint8_t>> personality_read(std::uint32_t sub,
                                                              std::uint32_t stream_mask,
                                                              std::uint32_t first, std::uint32_t n,
                                                              int width) const;

  private:
    const CheckAnswer *check_of(std::uint32_t stream_mask) const;

    std::map<int, CheckAnswer> checks_;
    bool generator_ = false;
    bool started_ = false; // the host has started the generator once
    bool run_bit_ = false; // bit 28 as the host last wrote it
    bool running_ = false;
    bool finished_ = false;
    std::uint32_t frame_ = 0;
    // Trigger modes 1 (before every frame) and 5 (before the first): the
    // generator waits until the host clears and sets bit 29 of timing
    // register A again.
    bool paused_ = false;
    bool count_bit_cleared_ = false;
};

// The control commands check-desc, scaler-frame and ipxr (see the README).
std::string scaler_command(Simulator &sim, const std::vector<std::string> &w);

} // namespace klv3sim
