#pragma once
// The simulator's 10G data link as tests drive it: send a job of datagrams
// from a card and wait until it has left, then read what it reports.

#include "klv3sim_harness.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>

namespace ko_test {

struct UdpReport {
    std::string state; // idle, running, done
    std::uint64_t datagrams = 0, errors = 0;
    std::array<std::uint64_t, 16> events{}; // event words sent per channel
    std::uint64_t total() const {
        std::uint64_t n = 0;
        for (auto e : events) n += e;
        return n;
    }
};

inline UdpReport udp_status(Klv3Sim &sim, const std::string &card) {
    // "* udp NAME STATE datagrams=D errors=E frame=F packet=P events=e0,..."
    std::istringstream in(sim.ok("udp " + card + " status"));
    UdpReport r;
    std::string word;
    in >> word >> word >> word >> r.state;
    while (in >> word) {
        auto eq = word.find('=');
        if (eq == std::string::npos) continue;
        std::string key = word.substr(0, eq), val = word.substr(eq + 1);
        if (key == "datagrams") r.datagrams = std::stoull(val);
        if (key == "errors") r.errors = std::stoull(val);
        if (key == "events") {
            std::istringstream list(val);
            std::string e;
            for (std::size_t c = 0; c < 16 && std::getline(list, e, ','); ++c)
                r.events[c] = std::stoull(e);
        }
    }
    return r;
}

// Sends "udp CARD send OPTIONS" and waits until the job is done.
inline UdpReport udp_send(Klv3Sim &sim, const std::string &card, const std::string &options) {
    sim.ok("udp " + card + " send " + options);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        UdpReport r = udp_status(sim, card);
        if (r.state == "done" || std::chrono::steady_clock::now() > give_up) {
            EXPECT_EQ(r.state, "done");
            EXPECT_EQ(r.errors, 0u);
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace ko_test
