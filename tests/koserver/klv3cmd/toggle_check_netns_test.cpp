// The count-enable toggle test end to end: a ko.server configured with
// `kelvane3 config` against a simulated Kelvane3 with an internal time
// frame generator (card at 127.0.0.101, its 10G addresses from .164), the
// histogram modules in a private /dev/shm filled by the test and the
// all-event scalers in the card's scaler memory.  The run follows the
// generator and the check then judges every frame's counts.

#include "klv3sim_harness.h"
#include "ko_test/e2e_helpers.h"
#include "linked_module.h"
#include "netns.h"
#include "private_shm.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using klv3cmd_test::Linked;

constexpr int kChans = 4;
constexpr int kFrames = 6; // the generator's 5 frames as the run counts them
constexpr std::uint32_t kScalerStart = 0x100000;
constexpr std::uint32_t kGenerator = 0x02000000; // feature word 2: generator variant 2
constexpr std::uint32_t kOn = 1000, kOff = 10;

class ToggleCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        std::vector<std::string> aliases{"127.0.0.101"};
        for (int d = 164; d < 168; ++d) aliases.push_back("127.0.0." + std::to_string(d));
        const std::string why = ko_test::enter_private_netns(aliases);
        if (!why.empty())
            GTEST_SKIP() << "needs a private network namespace (unshare -n as root): " << why;
        KO_REQUIRE_PRIVATE_SHM();
        ::unsetenv("KLV3READOUT");
        sim = std::make_unique<ko_test::Klv3Sim>();
        std::istringstream lines(sim->ok("system k gen1 127.0.0.100 1"));
        std::string star, card;
        lines >> star >> card >> name;
        sim->board(name, 0x00001005, kChans, 0, 0, kGenerator);
        sim->ok("dma-status " + name + " stream 4 1 0 0 0 " + std::to_string(kFrames) + " " +
                std::to_string(kScalerStart) + " 4096");
        server = std::make_unique<ko_test::ServerProcess>(KO_SERVER_PATH);
        c = server->connect();
        ASSERT_EQ(cmd("kelvane3 config 1 " + std::to_string(kFrames) +
                      " 0 baseIP '127.0.0.100' basePort 30123 baseMAC '2.0.0.0.16.0' no-create"),
                  "* 0\n")
            << server->process().output();
        sim->ok("ipxr " + name + " on");
    }
    void TearDown() override {
        c.reset();
        server.reset();
        if (sim)
            for (const auto &e : std::filesystem::directory_iterator("/dev/shm"))
                std::filesystem::remove(e.path());
    }
    std::string cmd(const std::string &line) { return c->command(line, std::chrono::seconds(60)); }

    // Frame f of channel ch: `hist` counts spread over four bins, and the
    // all-event scaler `all`.
    void fill(int ch, int f, std::uint32_t hist, std::uint32_t all) {
        Linked h("klv3_sys0_chan" + std::to_string(ch));
        ASSERT_TRUE(h.head) << ch;
        ASSERT_GE(h.h().num_y, static_cast<std::uint32_t>(kFrames));
        auto *bins = reinterpret_cast<std::uint32_t *>(static_cast<char *>(h.mod) + 360) +
                     static_cast<std::size_t>(f) * 4096;
        for (int b = 0; b < 4; ++b) bins[100 + 1000 * b] = hist / 4 + (b == 0 ? hist % 4 : 0);
        scalers[f][ch] = all;
    }
    // The card's words per channel: reset ticks, reset count, all events,
    // good events, ...
    void write_scalers() {
        for (int f = 0; f < kFrames; ++f) {
            std::string line = "scaler-frame " + name + " " + std::to_string(kScalerStart) + " " +
                               std::to_string(kChans) + " " + std::to_string(f) + " " +
                               std::to_string(f) + " 100000";
            for (int ch = 0; ch < kChans; ++ch)
                for (std::uint32_t w : {0u, 0u, scalers[f][ch], 0u, 0u, 0u, 0u, 0u})
                    line.append(" ").append(std::to_string(w));
            sim->ok(line);
        }
    }
    // Frames 1, 3, 5 off (the default period 2, offset 1), the others on.
    void fill_all() {
        for (int ch = 0; ch < kChans; ++ch)
            for (int f = 0; f < kFrames; ++f) {
                const std::uint32_t n = f % 2 == 1 ? kOff : kOn;
                fill(ch, f, n, n);
            }
    }
    std::string run() {
        EXPECT_EQ(cmd("kelvane3 ipxr setup 0 0 5 0.001"), "* 0\n");
        EXPECT_EQ(cmd("kelvane3 ipxr stop 0 0"), "* 0\n");
        EXPECT_EQ(cmd("kelvane3 ipxr start 0 0"), "* 0\n");
        return cmd("kelvane3 dma toggle-enb 0");
    }
    static bool has(const std::string &reply, const std::string &line) {
        return reply.find(line) != std::string::npos;
    }

    std::unique_ptr<ko_test::Klv3Sim> sim;
    std::unique_ptr<ko_test::ServerProcess> server;
    std::unique_ptr<ko_test::TcpClient> c;
    std::string name;
    std::uint32_t scalers[kFrames][kChans] = {};
};

TEST_F(ToggleCheck, FramesThatFollowTheTogglePass) {
    fill_all();
    write_scalers();
    const std::string r = run();
    EXPECT_TRUE(has(r, "# Checking data in 6 frames after 0 continues\n")) << r;
    for (int ch = 0; ch < kChans; ++ch)
        EXPECT_TRUE(
            has(r, "# Chan " + std::to_string(ch) + ": Ave on=1000, Ave off=10, threshold= 505\n"))
            << r;
    EXPECT_TRUE(has(r, "# TF=0..5\n")) << r;
    EXPECT_TRUE(has(r, "# Passed toggle enb  tests\n")) << r;
    EXPECT_TRUE(r.ends_with("* 0\n")) << r;
}

// Counts in the wrong frames: an off frame of channel 2 whose histogram
// holds many counts (it also moves that channel's threshold), an on frame
// of channel 1 whose all-event scaler holds few, and an off frame whose
// count equals its threshold (that passes).
TEST_F(ToggleCheck, CountsInTheWrongFramesAreCountedAsErrors) {
    fill_all();
    fill(2, 3, 900, kOff); // off frames of chan 2: 10, 900, 10 -> 306; threshold 653
    fill(1, 2, kOn, 100);  // scaler only: the threshold stays 505
    fill(3, 1, 604, 604);  // off frames of chan 3: 604, 10, 10 -> 208; threshold 604
    write_scalers();
    const std::string r = run();
    EXPECT_TRUE(has(r, "# Chan 2: Ave on=1000, Ave off=306, threshold= 653\n")) << r;
    EXPECT_TRUE(has(r, "# Chan 3: Ave on=1000, Ave off=208, threshold= 604\n")) << r;
    EXPECT_TRUE(has(r, "! ERROR: Too many counts in chan 2 frame 3, found 900 expected <= 653\n"))
        << r;
    EXPECT_TRUE(has(r, "! ERROR: Too few counts in all event scalar, chan 1 frame 2, found 100 "
                       "expected >= 505\n"))
        << r;
    EXPECT_FALSE(has(r, "chan 3 frame 1")) << r;
    EXPECT_TRUE(has(r, "# Toggle enable tests failed with 0 IO Errors and 2 Data Errors\n")) << r;
    EXPECT_TRUE(r.ends_with("* 2\n")) << r;
}

} // namespace
