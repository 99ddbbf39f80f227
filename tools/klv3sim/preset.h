#pragma once
// Ready systems in one command: a preset per card family places the cards
// of a system at the addresses the hardware library derives from a base
// address, gives each the firmware identity (revision, channels, feature
// words) of a real card of its kind and an event source that sends while
// the card's run counts, and names the `kelvane3 config` line that opens
// the system.

#include <string>
#include <vector>

namespace klv3sim {

class Simulator;

// The control command "preset NAME [base=A] [cards=N] [rate=R] [port=P]"
// (see the README).
std::string preset_command(Simulator &sim, const std::vector<std::string> &w);

} // namespace klv3sim
