// The MCA and scaler handles through a real session, on a hardware-free
// system of two Kelvane3 cards (eight channels, software scalers) whose
// histogram and scaler modules have names of this test's own.

#include "datamod/img_mod.h"
#include "datamod/mod_header.h"
#include "handle_reader.h"
#include "ko_test/e2e_helpers.h"
#include "linked_module.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using ko_test::ModuleName;
using Words = std::vector<std::uint32_t>;
using klv3cmd_test::Linked;

// Histogram shape: 64 energy bins, aux1 2, aux2 1 (frames of 128 words).
constexpr int E = 64, A = 2, F = E * A, kChans = 8;

class HistHandles : public ::testing::Test {
  protected:
    void SetUp() override {
        server = std::make_unique<ko_test::ServerProcess>(HIST_SERVER_PATH);
        c = server->connect();
        ASSERT_EQ(c->command("klv3-test config 1 2"), "* 0\n");
        for (int ch = 0; ch < kChans; ++ch)
            names.push_back(std::make_unique<ModuleName>(root.name + std::to_string(ch)));
        names.push_back(std::make_unique<ModuleName>(root.name + "scalers"));
        ASSERT_EQ(c->command("klv3-test modules 0 " + root.q() + " 100"), "* 0\n");
        ASSERT_EQ(c->command("klv3-test shape 0 64 2 1"), "* 0\n");
    }
    std::string cmd(const std::string &line) { return c->command(line); }
    template <typename T> std::vector<T> read(int h, const std::string &region, const char *type) {
        return handles.read<T>(h, region, type);
    }
    std::string shape(int h) { return handles.shape(h); }

    std::unique_ptr<ko_test::ServerProcess> server;
    std::unique_ptr<ko_test::TcpClient> c;
    ModuleName root;
    std::vector<std::unique_ptr<ModuleName>> names;
    klv3cmd_test::HandleReader handles{[this](const std::string &line) { return cmd(line); }};
};

TEST_F(HistHandles, McaHandlesReadTheTestPatternAndClearWholeChannels) {
    ASSERT_EQ(cmd("kelvane3 hist test-pattern 0 inc"), "* 0\n");
    ASSERT_EQ(cmd("kelvane3 open-mca 0"), "* 0\n");
    EXPECT_EQ(shape(0), "64 16 100 3 ");
    EXPECT_NE(cmd("ustatus of 0").find("Kelvane3 System - Histogram Mode"), std::string::npos);

    // Word i of channel c holds 16 i + c; row y is channel y / 2, aux y % 2.
    auto expect = [](int x, int y, int t) {
        const int i = t * F + (y % A) * E + x;
        return static_cast<std::uint32_t>(16 * i + y / A);
    };
    Words v = read<std::uint32_t>(0, "3 5 2 4 6 3", "long");
    ASSERT_EQ(v.size(), 4u * 6 * 3);
    for (int k = 0; k < 3; ++k)
        for (int r = 0; r < 6; ++r)
            for (int e = 0; e < 4; ++e)
                ASSERT_EQ(v[(k * 6 + r) * 4 + e], expect(3 + e, 5 + r, 2 + k))
                    << k << "/" << r << "/" << e;

    // Rows 5 and 6 of frame 1 clear channels 2 and 3 in full (both aux
    // rows), frame 1 only.
    ASSERT_EQ(cmd("clear 0 0 5 1 64 2 1"), "* 0\n");
    v = read<std::uint32_t>(0, "0 3 0 64 6 3", "long");
    for (int k = 0; k < 3; ++k)
        for (int r = 0; r < 6; ++r)
            for (int e = 0; e < E; ++e) {
                const int y = 3 + r;
                const bool cleared = k == 1 && (y / A == 2 || y / A == 3);
                ASSERT_EQ(v[(k * 6 + r) * E + e], cleared ? 0u : expect(e, y, k))
                    << k << "/" << r << "/" << e;
            }

    // The other kinds and their shapes; diag only on a Mini.
    ko_test::expect_replies(
        *c, {
                {"kelvane3 open-mca 0 calib", "* 1\n"},
                {"kelvane3 open-mca 0 dtc calib", "* 2\n"},
                {"kelvane3 open-mca 0 dtc", "* 3\n"},
                {"kelvane3 open-mca 0 diag",
                 "! ERROR: Diagnostic histogram is only supported on Kelvane3 mini, not "
                 "generation 0\n* -1\n"},
                {"kelvane3 open-mca 7", "! ERROR: Cannot get current memory config: "
                                        "klv3_get_format: invalid path 7\n* -2\n"},
            });
    EXPECT_EQ(shape(1), "1024 16 100 3 ");
    EXPECT_EQ(shape(2), "1024 16 100 3 ");
    EXPECT_EQ(shape(3), "64 16 100 6 ");
    EXPECT_NE(cmd("ustatus of 3").find("Kelvane3 System - Histogram Mode - DTC"),
              std::string::npos);
    // The calibration handle's clear does nothing and succeeds.
    EXPECT_EQ(cmd("clear 1"), "* 0\n");
}

TEST_F(HistHandles, ScalerHandlesAndTheHandleLimit) {
    ko_test::expect_replies(*c, {
                                    {"kelvane3 open-scalers 0", "* 0\n"},
                                    {"kelvane3 open-scalers 0 dtc", "* 1\n"},
                                    {"kelvane3 open-scalers 0 dtc direct",
                                     "! Direct readout only supported on Kelvane3 mini\n* -1\n"},
                                    {"enable 0", "* 0\n"},
                                    {"disable 0", "* 0\n"},
                                    {"clear 0", "* 0\n"},
                                });
    EXPECT_EQ(shape(0), "9 8 100 3 ");
    EXPECT_EQ(shape(1), "9 8 100 6 ");
    EXPECT_NE(cmd("ustatus of 1").find("Kelvane3 System - scaler dtc Mode"), std::string::npos);

    // Every handle in use: the open fails; a closed handle is free again.
    for (int h = 2; h < 20; ++h)
        ASSERT_EQ(cmd("kelvane3 open-mca 0"), "* " + std::to_string(h) + "\n");
    EXPECT_EQ(cmd("kelvane3 open-scalers 0"), "! Unified open command failed.\n* -1\n");
    EXPECT_EQ(cmd("kelvane3 open-mca 0"), "! Unified open command failed.\n* -1\n");
    EXPECT_EQ(cmd("close 7"), "* 0\n");
    EXPECT_EQ(cmd("kelvane3 open-scalers 0"), "* 7\n");
    EXPECT_EQ(shape(7), "9 8 100 3 ");
}

TEST_F(HistHandles, SubFrameRegionsOfScalersReadAsTheirPartOfTheWhole) {
    // Four sub-frames: 100 slots are 25 frames of 8 x 4 entries.
    ASSERT_EQ(cmd("klv3-test sub-frames 0 4"), "* 0\n");
    {
        Linked m(root.name + "scalers");
        ASSERT_TRUE(m.head);
        std::uint32_t *d = m.data();
        for (int i = 0; i < 11 * kChans * 100; ++i) d[i] = static_cast<std::uint32_t>(7 * i + 1);
    }
    ASSERT_EQ(cmd("kelvane3 open-scalers 0"), "* 0\n");
    EXPECT_EQ(shape(0), "9 32 25 3 ");
    const Words whole = read<std::uint32_t>(0, "0 0 0 9 32 3", "long");
    ASSERT_EQ(whole.size(), 9u * 32 * 3);
    // Entry (frame t, row y), scaler s of the whole read.
    auto at = [&](int t, int y, int s) { return whole[(t * 32 + y) * 9 + s]; };
    struct Region {
        int x, y, t, dx, dy, dt;
    };
    // Inside one channel; whole channels; a channel's tail and the next
    // one's head; head, whole channels between and tail over two frames.
    const Region regions[] = {
        {0, 5, 1, 9, 2, 2}, {0, 0, 0, 9, 8, 1}, {0, 3, 0, 9, 2, 1}, {2, 2, 1, 3, 15, 2}};
    for (const Region &r : regions) {
        const std::string text = std::to_string(r.x) + " " + std::to_string(r.y) + " " +
                                 std::to_string(r.t) + " " + std::to_string(r.dx) + " " +
                                 std::to_string(r.dy) + " " + std::to_string(r.dt);
        const Words v = read<std::uint32_t>(0, text, "long");
        ASSERT_EQ(v.size(), static_cast<std::size_t>(r.dx * r.dy * r.dt)) << text;
        for (int k = 0; k < r.dt; ++k)
            for (int e = 0; e < r.dy; ++e)
                for (int s = 0; s < r.dx; ++s)
                    ASSERT_EQ(v[(k * r.dy + e) * r.dx + s], at(r.t + k, r.y + e, r.x + s))
                        << text << ": " << k << "/" << e << "/" << s;
    }
}

} // namespace
