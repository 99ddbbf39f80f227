#pragma once
// The result streams of a simulated Mini card: it listens on its address at
// a base port + 1 (event list), + 2 (histogram frames) and + 3 (scaler
// frames) and sends on them what a test asks for.  The newest connection of
// a stream replaces an older one; connections are taken when a command
// comes, so the streams need no thread of their own.

#include "common/unique_fd.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace klv3sim {

class Simulator;

struct MiniStreams {
    int base = -1;
    std::array<ko::unique_fd, 3> listen;
    std::array<ko::unique_fd, 3> conn;
};

// Sends histogram frame `tf` on stream 2: a block of words per channel
// (waiting up to 5 s for the host's connection).  An error text, empty on
// success.
std::string send_histogram_frame(MiniStreams &m, std::uint64_t tf,
                                 const std::vector<std::vector<std::uint32_t>> &channels);

// The control command "mini NAME ..." (see the README).
std::string mini_command(Simulator &sim, const std::vector<std::string> &w);

} // namespace klv3sim
