#pragma once
// Whole systems in one simulator: the cards of one system placed at the
// addresses the hardware library derives from a base address and a card
// index, each with its own ports, 10G link, emitters and Mini streams.

#include <string>
#include <vector>

namespace klv3sim {

class Simulator;

// The control command "system PREFIX gen1|gen2 BASE NCARDS [OPTIONS]" (see
// the README).
std::string system_command(Simulator &sim, const std::vector<std::string> &w);

} // namespace klv3sim
