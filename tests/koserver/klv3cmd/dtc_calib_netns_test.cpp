// maths kelvane-dtc on the scaler and MCA handles of a simulated Kelvane3
// card: a ko.server configured with `kelvane3 config` against klv3sim in a
// private network namespace (card at 127.0.0.101, its 10G addresses from
// .164) with the modules in a private /dev/shm.  The card's scaler memory
// (one frame per point) and its histogram modules hold a rate scan made
// from the dead-time model; the command reads them through the hardware
// handles.

#include "datamod/img_mod.h"
#include "datamod/mod_header.h"
#include "klv3sim_harness.h"
#include "ko_test/e2e_helpers.h"
#include "linked_module.h"
#include "netns.h"
#include "private_shm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using klv3cmd_test::Linked;

constexpr int kChans = 4, kPoints = 12;
constexpr double kTa = 450e-9, kTw = 650e-9, kPhi = 0.55; // the truth
constexpr double kClock = 1.25e-8, kLive = 0.25;
constexpr std::uint32_t kReset = 5000;
constexpr std::uint32_t kScalerStart = 0x100000;

double input_rate(int j) {
    return 1e4 + 4e5 * j / (kPoints - 1);
}
std::uint32_t counts(double rate) {
    return static_cast<std::uint32_t>(std::lround(rate * kLive));
}
// Dead times of channel ch: each channel its own.
double scale(int ch) {
    return 1 + ch / 8.0;
}
std::uint32_t all_counts(int ch, int j) {
    const double r = input_rate(j);
    return counts(r * std::exp(-r * scale(ch) * kTa));
}
std::uint32_t win_counts(int ch, int j) {
    const double r = input_rate(j);
    return counts(kPhi * r * std::exp(-2 * r * scale(ch) * kTw));
}

class DtcOnCards : public ::testing::Test {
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
    }
    void TearDown() override {
        c.reset();
        server.reset();
        if (sim)
            for (const auto &e : std::filesystem::directory_iterator("/dev/shm"))
                std::filesystem::remove(e.path());
    }
    std::string cmd(const std::string &line) { return c->command(line, std::chrono::seconds(120)); }

    std::unique_ptr<ko_test::Klv3Sim> sim;
    std::unique_ptr<ko_test::ServerProcess> server;
    std::unique_ptr<ko_test::TcpClient> c;
};

TEST_F(DtcOnCards, ScalersAndHistogramsOfACardGiveTheModelParameters) {
    std::istringstream lines(sim->ok("system k gen1 127.0.0.100 1"));
    std::string star, card, name;
    lines >> star >> card >> name;
    sim->board(name, 0x00001005, kChans, 0, 0, 0);
    // The scaler memory: per frame the time word, then per channel its
    // words (reset ticks, -, all, good, window, ...).
    sim->ok("dma-status " + name + " stream 4 1 0 0 0 " + std::to_string(kPoints) + " " +
            std::to_string(kScalerStart) + " 4096");
    const auto time = kReset + static_cast<std::uint32_t>(std::lround(kLive / kClock));
    for (int j = 0; j < kPoints; ++j) {
        std::string line = "scaler-frame " + name + " " + std::to_string(kScalerStart) + " " +
                           std::to_string(kChans) + " " + std::to_string(j) + " " +
                           std::to_string(j) + " " + std::to_string(time);
        for (int ch = 0; ch < kChans; ++ch)
            for (std::uint32_t w :
                 {kReset, 0u, all_counts(ch, j), all_counts(ch, j), win_counts(ch, j), 0u, 0u, 0u})
                line.append(" ").append(std::to_string(w));
        sim->ok(line);
    }
    server = std::make_unique<ko_test::ServerProcess>(KO_SERVER_PATH);
    c = server->connect();
    ASSERT_EQ(cmd("kelvane3 config 1 " + std::to_string(kPoints) +
                  " 0 baseIP '127.0.0.100' basePort 30123 baseMAC '2.0.0.0.16.0' no-create"),
              "* 0\n")
        << server->process().output();
    ASSERT_EQ(cmd("kelvane3 open-mca 0"), "* 0\n");
    ASSERT_EQ(cmd("kelvane3 open-scalers 0"), "* 1\n");
    ASSERT_EQ(cmd("unif-get-nt 1"), "* " + std::to_string(kPoints) + "\n");

    // Spectra: window events at bin 1500 (the main peak: automatic window
    // 1050..2100), the others at bin 50, below the peak search; the MCA
    // thresholds count both.
    for (int ch = 0; ch < kChans; ++ch) {
        Linked h("klv3_sys0_chan" + std::to_string(ch));
        ASSERT_TRUE(h.head) << ch;
        ASSERT_GE(h.h().num_y, static_cast<std::uint32_t>(kPoints));
        auto *bins = reinterpret_cast<std::uint32_t *>(static_cast<char *>(h.mod) + 360);
        for (int j = 0; j < kPoints; ++j) {
            bins[j * 4096 + 1500] = win_counts(ch, j);
            bins[j * 4096 + 50] = all_counts(ch, j) - win_counts(ch, j);
        }
    }
    const std::string r = cmd("maths kelvane-dtc -1 1 0 good0 0 good1 10 good2 20");
    ASSERT_TRUE(r.ends_with("* 0\n")) << r;
    EXPECT_NE(
        r.find("# Chan 0 summing 1050 to 2100 to get " + std::to_string(win_counts(0, 0)) + "\n"),
        std::string::npos)
        << r;
    Linked params("dtc_params4x5");
    ASSERT_TRUE(params.head);
    const double *p = params.data<double>();
    for (int f = 0; f < 5; ++f)
        for (int ch = 0; ch < kChans; ++ch) {
            const auto at = [&](int par) { return p[(f * 6 + par) * kChans + ch]; };
            EXPECT_NEAR(at(0), 1e9 * scale(ch) * kTa, 0.005 * 1e9 * scale(ch) * kTa)
                << f << "/" << ch;
            EXPECT_NEAR(at(1), 1e9 * scale(ch) * kTw, 0.005 * 1e9 * scale(ch) * kTw)
                << f << "/" << ch;
            EXPECT_NEAR(at(3), kPhi, 0.005 * kPhi) << f << "/" << ch;
        }
}

} // namespace
