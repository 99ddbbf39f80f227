#pragma once
// Systems of several cards in a private network namespace: every card sits
// on a loopback address of its own at the same fixed ports, the first of
// which the hardware library is configured with.

#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/system/kelvane3.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ko_test {

// The cards' first port; the second is the next one.
inline constexpr int kFixedPort1 = 30123;

// The simulator's options of a card on `address` at the fixed ports.
inline std::string at_fixed_ports(const std::string &address) {
    return "addr=" + address + " port1=30123 port2=30124";
}

// The system of the first `ncards` cards of `hosts` (as fem_host_names
// gives them) at the fixed ports, features decoded; a failure of either is
// a failure of the test.  The path (negative when there is no system).
inline int open_at_fixed_ports(const std::vector<char> &hosts, int ncards, int num_chan = -1) {
    const int path = klv3_config_tcp(hosts.data(), kFixedPort1, ncards, num_chan, 0, KelvaneReal);
    EXPECT_GE(path, 0) << klv3_get_error_message();
    if (path >= 0) {
        EXPECT_EQ(klv3_features_unpack(path, -1), 0) << klv3_get_error_message();
    }
    return path;
}

} // namespace ko_test
