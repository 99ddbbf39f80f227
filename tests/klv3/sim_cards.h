#pragma once
// A fixture for the hardware library's tests on systems of simulated cards:
// card i is named "c<i>" in the simulator and sits on loopback address i of
// the fixture at the fixed ports, in a private network namespace (skipped
// where namespaces are not allowed); every path left open is closed at the
// end of the test.

#include "fixed_ports.h"
#include "klv3/system/kelvane3.h"
#include "klv3sim_harness.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ko_test {

class SimCards : public ::testing::Test {
  protected:
    // `addresses`: one per card; `unlink`: what closing a path unlinks.
    explicit SimCards(std::vector<std::string> addresses, int unlink = Klv3UnlinkNone)
        : addresses_(std::move(addresses)), unlink_(unlink) {}

    void SetUp() override {
        const std::string why = enter_private_netns(addresses_);
        if (!why.empty())
            GTEST_SKIP() << "needs a private network namespace (unshare -n as root): " << why;
        sim = std::make_unique<Klv3Sim>();
    }
    void TearDown() override {
        for (int p = 0; p < KLV3_NUM_PATHS; ++p)
            if (Klv3Sys[p].valid) klv3_close(p, unlink_);
    }

    static std::string card_name(std::size_t i) { return "c" + std::to_string(i); }

    // Every card as `persona` of `revision` with `slots` channel slots
    // answering the probe (feature word 0 `w0`), and the system of them
    // with `num_chan` channels (-1: all); its path, negative (and the test
    // failed) when it could not be opened.
    int open(const char *persona, std::uint32_t revision, int slots, int num_chan = -1,
             std::uint32_t w0 = 0) {
        for (std::size_t i = 0; i < addresses_.size(); ++i) {
            sim->card(card_name(i), persona, at_fixed_ports(addresses_[i]));
            sim->board(card_name(i), revision, slots, w0, 0, 0);
        }
        return open_at_fixed_ports(fem_host_names(addresses_), static_cast<int>(addresses_.size()),
                                   num_chan);
    }

    std::unique_ptr<Klv3Sim> sim;

  private:
    std::vector<std::string> addresses_;
    int unlink_;
};

} // namespace ko_test
