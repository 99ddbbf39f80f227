#pragma once
// The scope-difference datagrams of a simulated card whose firmware has
// output format 8: each channel's samples as 10-bit codes packed six to a
// 64-bit word, between marker words that carry timestamp, time frame and
// count enable.  The datagrams go, as the farm-mode events do, from the
// card's 10G address and data port to the channel's farm look-up entry, on
// an emitter of their own (farm_emitter.h).

#include <string>
#include <vector>

namespace klv3sim {

class Simulator;

// The control command "diffs NAME ..." (see the README).
std::string diffs_control(Simulator &sim, const std::vector<std::string> &w);

} // namespace klv3sim
