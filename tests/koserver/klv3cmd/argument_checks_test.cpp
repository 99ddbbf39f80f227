// Numeric arguments that no command can use, through a real session on a
// hardware-free (dummy) system and on data modules: each is refused with an
// "! " line and a negative result before it sizes, indexes or counts
// anything, and the server goes on serving.  The dummy systems' modules have fixed names, so
// ko.server runs with a private /dev/shm (label private_ns).

#include "ko_test/e2e_helpers.h"
#include "ko_test/timing.h"
#include "private_shm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

using namespace std::chrono_literals;

namespace {

struct Refusal {
    std::string line;
    std::string text; // a fragment of the "! " line
};

class ArgumentChecks : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_SHM();
        server = std::make_unique<ko_test::ServerProcess>(KO_SERVER_PATH);
        c = server->connect();
    }
    std::string cmd(const std::string &line) { return c->command(line, 20s); }
    // Each line answers at once with its "! " line and a negative result,
    // and the server still answers the next command.
    void expect_refused(const std::vector<Refusal> &cases) {
        for (const auto &k : cases) {
            SCOPED_TRACE(k.line);
            const auto start = std::chrono::steady_clock::now();
            const std::string r = cmd(k.line);
            EXPECT_NE(r.find("! "), std::string::npos) << r;
            EXPECT_NE(r.find(k.text), std::string::npos) << r;
            EXPECT_NE(r.rfind("* -"), std::string::npos) << r;
            EXPECT_LT(std::chrono::steady_clock::now() - start, ko_test::late(0s));
            EXPECT_EQ(cmd("7"), "* 7\n");
        }
    }

    std::unique_ptr<ko_test::ServerProcess> server;
    std::unique_ptr<ko_test::TcpClient> c;
};

TEST_F(ArgumentChecks, CardsCountsAndTimingChangesOnADummySystem) {
    ASSERT_EQ(cmd("kelvane3 config 1 1 0 dummy3"), "* 0\n");
    expect_refused({
        {"kelvane3 dma get-clock-period 0 2147483647",
         "! ERROR: card should be in range 0..0, not 2147483647"},
        {"kelvane3 dma get-udp-buffers 0 2147483647",
         "! ERROR: card should be in range 0..0, not 2147483647"},
        {"kelvane3 dma ethernet-status 0 2147483647", "! ERROR: card should be in range 0..0"},
        {"kelvane3 dma show-b2b-status 0 2147483647", "! ERROR: card should be in range 0..0"},
        {"kelvane3 dma read-adc-clk 0 2147483647", "! ERROR: card should be in range 0..0"},
        {"kelvane3 playback generate-module 0 0 'x' hgt-sep 2 hs-max-scale 1e308*10",
         "! ERROR: hs-max-scale must be a finite number within -1e6..1e6, not inf"},
        {"kelvane3 playback generate-module 0 0 'x' hs-vary-2nd 0.0/0.0",
         "! ERROR: hs-vary-2nd must be a finite number"},
        {"kelvane3 playback generate-module 0 0 'x' calc-fine 2147483647 calc-width 2",
         "! ERROR: Total number of fine x width variations = 2147483647 x 2"},
        {"kelvane3 playback generate-module 0 0 'x' diff-streams -2147483648",
         "! ERROR: diff-streams must be 1 or more, not -2147483648"},
        {"kelvane3 fan-cont set-point 0 0 2147483647",
         "! ERROR: set point (Deg C) should be in range 0..125, not 2147483647"},
        {"kelvane3 fan-cont set-point 0 0 -1", "should be in range 0..125, not -1"},
        {"kelvane3 scope load-mod 0 'f' first-card 2147483647",
         "! ERROR: first-card should be in range 0..15, not 2147483647"},
        {"kelvane3 scope load-mod 0 'f' num-cards 2147483647",
         "! ERROR: num-cards should be in range"},
        {"kelvane3 scope load-mod 0 'f' total-cards -1",
         "! ERROR: total-cards should be in range 0..16, not -1"},
        {"kelvane3 trigger-b adjust-cfd-stop 0 0 2147483647",
         "! ERROR: Timing change 2147483647 for chan 0 should be in range -65535..65535"},
        {"kelvane3 trigger-b adjust-cfd-start 0 0 -2147483648", "! ERROR: Timing change"},
        {"kelvane3 trigger-b adjust-otd-start 0 0 2147483647", "! ERROR: Timing change"},
        {"kelvane3 trigger-b adjust-otd-stop 0 0 1 2147483647",
         "! ERROR: Over threshold length 2147483647 for chan 0"},
        {"kelvane3 trigger-c adjust-otd-stop 0 0 2147483647", "! ERROR: Timing change"},
        {"kelvane3 calib xtk-mask-servo 0 'x' pre-samples 2147483647 uncond 10",
         "requires delay 2147483693, which is out of range0...63"},
        {"kelvane3 dma toggle-enb 0 offset 2",
         "! ERROR: toggle offset should be in range 0..1, not 2"},
        {"kelvane3 dma toggle-enb 0 period 3 offset -1", "should be in range 0..2, not -1"},
        // Cards that cannot be read: the toggle test ends at the first
        // failed read.
        {"kelvane3 dma toggle-enb 0", "! Error reading trigger regs"},
    });
    // One error line, not one per channel or per poll.
    const std::string r = cmd("kelvane3 dma toggle-enb 0");
    EXPECT_EQ(r.find("! "), r.rfind("! ")) << r;
}

TEST_F(ArgumentChecks, FilterWidthsBeyondTheData) {
    const ko_test::ModuleName m, d;
    ASSERT_EQ(cmd("module headed " + m.q() + " 64 16"), "* 0\n");
    expect_refused({
        {"maths smooth " + m.q() + " 0 0 0 0 1000000001",
         "! ERROR: filter width 1000000001 is wider than the data of '" + m.name +
             "': at most 1025"},
        {"maths smooth2d " + m.q() + " " + d.q() + " 2147483647",
         "! ERROR: filter width 2147483647 is wider than the data"},
    });
    EXPECT_FALSE(d.exists());
    // The widest filter taken still smooths.
    EXPECT_EQ(cmd("maths smooth " + m.q() + " 0 63 0 1 1025"), "* 0\n");
}

// The widest filter on a large image is slow: it ends when its client
// goes, and the next session is served at once.
TEST_F(ArgumentChecks, WideSmoothingEndsWhenTheClientGoes) {
    const ko_test::ModuleName m, d;
    ASSERT_EQ(cmd("module headed " + m.q() + " 512 64"), "* 0\n");
    auto first = server->connect();
    first->send_line("maths smooth2d " + m.q() + " " + d.q() + " 1025");
    first->read_until_contains("'Smoothing'");
    first->reset(); // gone: its connection is reset
    first.reset();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server->connect()->command("7", 10s), "* 7\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, ko_test::late(0s));
}

} // namespace
