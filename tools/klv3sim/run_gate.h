#pragma once
// A card's run as its emitters see it: timing register A (global 2) and the
// fixed time frame register (global 3) as the host last left them.  Jobs
// that follow the run send only while the run bits 28 and 29 (run, count
// enable) are set and wait while they are clear, so a stop halts them and a
// new start resumes them; their frames count from the fixed time frame the
// card held when the run started, and their datagrams go where the card's
// 10G block sends as the run starts.

#include <atomic>
#include <cstdint>
#include <netinet/in.h>

namespace klv3sim {

class Card;

class RunGate {
  public:
    // Takes the registers from the card (after every host transaction).
    void update(const Card &card);

    bool counting() const { return (timing_a_.load() & kRunBits) == kRunBits; }
    // Waits until the run bits are set; false when `stop` came first.
    bool wait(const std::atomic<bool> &stop) const;
    // The frame a run's first frame takes: bits 0-23 of the fixed time
    // frame register.
    std::uint32_t first_frame() const { return fixed_tf_.load() & 0xFFFFFF; }
    // The host address and port the card's 10G block sends to.
    sockaddr_in destination() const;

  private:
    static constexpr std::uint32_t kRunBits = 0x30000000;
    std::atomic<std::uint32_t> timing_a_{0}, fixed_tf_{0};
    std::atomic<std::uint64_t> to_{0}; // address << 16 | port, network order
};

} // namespace klv3sim
