#pragma once
// The simulator's card processor as tests read it: the commands a card's
// processor has taken, from its log ("dma CARD log FROM").

#include "klv3sim_harness.h"

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace ko_test {

// One command as the card processor recorded it.
struct ProcessorCmd {
    std::uint32_t sub, mask;
    std::vector<std::uint32_t> payload;
    bool operator==(const ProcessorCmd &) const = default;
};

inline std::ostream &operator<<(std::ostream &o, const ProcessorCmd &c) {
    o << "{sub " << c.sub << " mask 0x" << std::hex << c.mask;
    for (auto w : c.payload) o << " 0x" << w;
    return o << std::dec << "}";
}

// The commands of the card's processor from entry `from` on.
inline std::vector<ProcessorCmd> processor_commands(Klv3Sim &sim, const std::string &card,
                                                    std::size_t from = 0) {
    std::istringstream in(sim.ok("dma " + card + " log " + std::to_string(from)));
    std::vector<ProcessorCmd> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string star, txn;
        l >> star >> txn;
        if (txn == "end" || star != "*") continue;
        ProcessorCmd c;
        std::string w;
        l >> c.sub >> w;
        c.mask = static_cast<std::uint32_t>(std::stoul(w, nullptr, 16));
        while (l >> w) c.payload.push_back(static_cast<std::uint32_t>(std::stoul(w, nullptr, 16)));
        out.push_back(c);
    }
    return out;
}

} // namespace ko_test
