// A fixture for calibration commands that analyse a scope capture: one
// simulated card of four channels as path 0 (scope buffers of the size
// given), served by a fresh ko.server, in a private network namespace and
// /dev/shm (skipped where those cannot be had); captures are laid into the
// card's scope buffer with `stream6 c0 load`.

#pragma once

#include "fixed_ports.h"
#include "klv3sim_harness.h"
#include "ko_test/e2e_helpers.h"
#include "netns.h"
#include "private_shm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace klv3cmd_test {

class OneCardCapture : public ::testing::Test {
  protected:
    static constexpr std::uint32_t kKelvane4 = 0x00031003;

    // `buffer_bytes`: the size of the card's scope buffer.
    explicit OneCardCapture(int buffer_bytes) : buffer_bytes_(buffer_bytes) {}

    void SetUp() override {
        KO_REQUIRE_PRIVATE_NETNS("127.0.0.64");
        KO_REQUIRE_PRIVATE_SHM();
        sim = std::make_unique<ko_test::Klv3Sim>();
        start("gen2", kKelvane4);
    }
    void TearDown() override {
        c.reset();
        server.reset();
    }
    // The card as `persona` of `revision`, with a fresh ko.server and an
    // empty /dev/shm.
    void start(const char *persona, std::uint32_t revision) {
        c.reset();
        server.reset();
        for (const auto &e : std::filesystem::directory_iterator("/dev/shm"))
            std::filesystem::remove(e.path());
        sim->card("c0", persona, ko_test::at_fixed_ports("127.0.0.1"));
        sim->ok("clear c0");
        sim->board("c0", revision, 4);
        if (std::string(persona) == "gen1") {
            sim->ok("dma-status c0 stream 4 0 0 0 0 16");
            sim->ok("clk-lock c0 1");
        }
        sim->ok("dma c0 size 2 " + std::to_string(buffer_bytes_));
        // A first-generation card captures into two scope buffers.
        if (std::string(persona) == "gen1")
            sim->ok("dma c0 size 3 " + std::to_string(buffer_bytes_));
        server = std::make_unique<ko_test::ServerProcess>(KO_SERVER_PATH);
        c = server->connect();
        ASSERT_EQ(cmd("kelvane3 config 1 2 0 baseIP '127.0.0.0'"), "* 0\n")
            << server->process().output();
    }
    // The capture's 16-bit words, stream-interleaved, into the scope buffer.
    void load_words(const std::vector<std::uint16_t> &w) {
        const std::string f = (dir / "capture.bin").string();
        std::ofstream(f, std::ios::binary)
            .write(reinterpret_cast<const char *>(w.data()),
                   static_cast<std::streamsize>(2 * w.size()));
        ASSERT_EQ(sim->ok("stream6 c0 load 2 0 " + f),
                  "* loaded " + std::to_string(w.size()) + "\n");
    }
    std::string cmd(const std::string &line) { return c->command(line, std::chrono::seconds(120)); }

    ko_test::TempDir dir;
    std::unique_ptr<ko_test::Klv3Sim> sim;
    std::unique_ptr<ko_test::ServerProcess> server;
    std::unique_ptr<ko_test::TcpClient> c;

  private:
    int buffer_bytes_;
};

} // namespace klv3cmd_test
