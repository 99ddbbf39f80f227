#pragma once
// A card's event source: while the host's run counts on the card (timing
// register A), the card sends events drawn from a named spectrum at a set
// rate per channel, as 32-bit histogram addresses over its 10G link or as
// farm-mode event datagrams; a Kelvane3 Mini counts them in its own
// histograms and pushes them as one histogram frame when the run stops.
// When a run stops, the simulator prints what the card sent on its
// standard output.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace klv3sim {

class Simulator;
struct SimCard;

struct RunSource {
    enum class Kind { None, Udp, Farm, MiniFrames };
    Kind kind = Kind::None;
    std::string spectrum = "peaks";
    std::uint64_t rate = 0; // events per second per channel
    int chans = 0;
    // The run as last seen, and the runs begun so far.
    bool counting = false;
    std::uint64_t runs = 0;
    std::chrono::steady_clock::time_point since{};
    std::string last; // the report of the last run
    // MiniFrames: the events per channel of the last frame pushed.
    std::array<std::uint64_t, 16> framed{};
};

// After each host transaction of a card: starts the source's job when the
// card's run starts counting, reports what it sent when it stops.
void follow_run(Simulator &sim, SimCard &c);

// The control command "source NAME": the card's source and what it sent.
std::string source_command(Simulator &sim, const std::vector<std::string> &w);

} // namespace klv3sim
