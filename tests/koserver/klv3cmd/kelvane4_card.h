// One simulated Kelvane4 board of four channels as card c0 at the fixed
// ports, an emptied /dev/shm and a fresh ko.server: the set-up of the tests
// that make the card misbehave under a running server.

#pragma once

#include "fixed_ports.h"
#include "klv3sim_harness.h"
#include "ko_test/e2e_helpers.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace klv3cmd_test {

inline constexpr std::uint32_t kKelvane4 = 0x00031003;
inline constexpr const char *kKelvane4Config =
    "kelvane3 config 1 2 0 baseIP '127.0.0.0' baseMAC '2.0.0.0.16.0'";

// Makes the card in `sim` and starts ko.server with `env` added to its
// environment; the server is not configured yet (kKelvane4Config does it).
inline std::unique_ptr<ko_test::ServerProcess> start_kelvane4_card(ko_test::Klv3Sim &sim,
                                                                   std::vector<std::string> env) {
    for (const auto &e : std::filesystem::directory_iterator("/dev/shm"))
        std::filesystem::remove(e.path());
    sim.card("c0", "gen2", ko_test::at_fixed_ports("127.0.0.1"));
    sim.board("c0", kKelvane4, 4);
    ko_test::ProcessOptions opts;
    opts.env = std::move(env);
    return std::make_unique<ko_test::ServerProcess>(KO_SERVER_PATH, std::vector<std::string>{},
                                                    opts);
}

} // namespace klv3cmd_test
