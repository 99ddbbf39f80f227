/*
 * Copies a card's run registers and destination into atomics, so emitter threads can read them
 * without touching the card.
 */
#include "run_gate.h"

#include "card.h"
#include "udp_emitter.h"

#include <chrono>
#include <thread>

namespace klv3sim {

void RunGate::update(const Card &card) {
    timing_a_ = card.global_word(2);
    fixed_tf_ = card.global_word(3);
    const sockaddr_in to = link_of(card).to;
    // One atomic holds both parts, so a reader never pairs a new address with an old port.
    to_ = std::uint64_t{to.sin_addr.s_addr} << 16 | to.sin_port;
}

sockaddr_in RunGate::destination() const {
    const std::uint64_t v = to_.load();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = static_cast<std::uint32_t>(v >> 16);
    to.sin_port = static_cast<std::uint16_t>(v & 0xFFFF);
    return to;
}

bool RunGate::wait(const std::atomic<bool> &stop) const {
    while (!stop && !counting()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    return !stop;
}

} // namespace klv3sim
