// Crosstalk maps through a real session: the map module "xtk_chan_map<N>"
// of the fixed detector layouts (fixed module names: a private /dev/shm),
// and the servo masking and enables edited in region 12 of a simulated
// Kelvane3 card of four channels (fixed ports in a private network
// namespace), the maps placed with regpoke and read back with regpeek.

#include "fixed_ports.h"
#include "klv3sim_harness.h"
#include "ko_test/e2e_helpers.h"
#include "linked_module.h"
#include "netns.h"
#include "private_shm.h"

#include "calib/kelvane3_xtk_map.h"
#include "datamod/mod_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using klv3cmd_test::Linked;
using Words = std::vector<std::uint32_t>;

constexpr std::uint32_t kKelvane3 = 0x00001003;
// Feature word 1: crosstalk correction (the map and signature regions).
constexpr std::uint32_t kXtk = 0x40000;

const std::string kLegend = "#               NN=8              \n"
                            "#  NWW=15 NW=7   N=0   NE=4 NEE=12\n"
                            "#   WW=11  W=3  Centre  E=1  EE=9 \n"
                            "#  SWW=14 Sw=6   S=2   SE=5 SEE=13\n"
                            "#               SS=10             \n";

// The non-zero words of row `dst` of a map module: source -> word.
std::map<int, std::uint32_t> row(const Linked &m, int dst) {
    std::map<int, std::uint32_t> out;
    for (int s = 0; s < 256; ++s)
        if (const auto w = *static_cast<const std::uint32_t *>(vy_get_ptr(m.mod, s, dst, 0)))
            out[s] = w;
    return out;
}

class CalibXtk : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_NETNS("127.0.0.64");
        KO_REQUIRE_PRIVATE_SHM();
        server = std::make_unique<ko_test::ServerProcess>(KO_SERVER_PATH);
        c = server->connect();
    }
    std::string cmd(const std::string &line) { return c->command(line); }
    // A Kelvane3 of four channels, configured as path 0.
    void card() {
        sim = std::make_unique<ko_test::Klv3Sim>();
        sim->card("c0", "gen1", ko_test::at_fixed_ports("127.0.0.1"));
        sim->board("c0", kKelvane3, 4, 0, kXtk);
        ASSERT_EQ(cmd("kelvane3 config 1 2 0 baseIP '127.0.0.0' no-create no-udp"), "* 0\n");
    }
    Words map_of(int dst) { return sim->regpeek("c0", dst, 12, 0, 16); }

    ko_test::TempDir dir;
    std::unique_ptr<ko_test::Klv3Sim> sim;
    std::unique_ptr<ko_test::ServerProcess> server;
    std::unique_ptr<ko_test::TcpClient> c;
};

TEST_F(CalibXtk, FixedLayouts) {
    // 64 channels in 8 rows numbered down the columns; destination 0 has
    // neighbours only to the east and south.
    std::string grid;
    for (int r = 0; r < 8; ++r) {
        grid += "# Row " + std::to_string(r) + " :";
        for (int q = 0; q < 8; ++q) {
            const int ch = r + 8 * q;
            grid += ch < 60 ? (ch < 10 ? "   " : "  ") + std::to_string(ch) : "    ";
        }
        grid += "\n";
    }
    EXPECT_EQ(cmd("kelvane3 calib xtk-fixed-map can64full num-chan 60"), grid + kLegend + "* 0\n");
    EXPECT_EQ(cmd("kelvane3 calib xtk-fixed-map can64full").substr(0, 47),
              "# Row 0 :   0   8  16  24  32  40  48  56\n# Row");
    {
        Linked m("xtk_chan_map64");
        ASSERT_TRUE(m.head);
        EXPECT_EQ(m.h().num_x, 256u);
        EXPECT_EQ(m.h().num_y, 64u);
        EXPECT_EQ(row(m, 0),
                  (std::map<int, std::uint32_t>{
                      {8, 0xC1}, {1, 0xC2}, {9, 0xC5}, {16, 0xC9}, {2, 0xCA}, {17, 0xCD}}));
        EXPECT_EQ(kelvane3_xtk_find_src(0, static_cast<MOD_IMAGE *>(m.mod), 0, 9), 16);
        EXPECT_EQ(kelvane3_xtk_find_src(0, static_cast<MOD_IMAGE *>(m.mod), 0, 0), -1);
    }
    // Playback's middle 4 rows: destination 5 (row 1, column 1).
    ASSERT_EQ(cmd("kelvane3 calib xtk-fixed-map can64pb").substr(0, 9), "# Row 0 :");
    {
        Linked m("xtk_chan_map32");
        ASSERT_TRUE(m.head);
        EXPECT_EQ(row(m, 5), (std::map<int, std::uint32_t>{{4, 0xC0},
                                                           {9, 0xC1},
                                                           {6, 0xC2},
                                                           {1, 0xC3},
                                                           {8, 0xC4},
                                                           {10, 0xC5},
                                                           {2, 0xC6},
                                                           {0, 0xC7},
                                                           {13, 0xC9},
                                                           {7, 0xCA},
                                                           {12, 0xCC},
                                                           {14, 0xCD}}));
    }
    // Without enables: the neighbour numbers alone, which no search finds.
    ASSERT_EQ(cmd("kelvane3 calib xtk-fixed-map can36 no-enables").substr(0, 9), "# Row 0 :");
    {
        Linked m("xtk_chan_map36");
        ASSERT_TRUE(m.head);
        EXPECT_EQ(row(m, 0), (std::map<int, std::uint32_t>{
                                 {6, 1}, {1, 2}, {7, 5}, {12, 9}, {2, 10}, {13, 13}}));
        EXPECT_EQ(kelvane3_xtk_find_src(0, static_cast<MOD_IMAGE *>(m.mod), 0, 1), -1);
    }
    // One to one: sources 0..15 only, never the diagonal; nothing printed.
    EXPECT_EQ(cmd("kelvane3 calib xtk-fixed-map one2one num-chan 20"), "* 0\n");
    {
        Linked m("xtk_chan_map20");
        ASSERT_TRUE(m.head);
        std::map<int, std::uint32_t> want;
        for (int s = 0; s < 16; ++s)
            if (s != 3) want[s] = 0xC0u | static_cast<std::uint32_t>(s);
        EXPECT_EQ(row(m, 3), want);
        EXPECT_EQ(row(m, 17).size(), 16u);
    }
    // The hexagonal table: the centre uses every slot, without channels 2, 6
    // and itself; destinations beyond its 19 rows stay empty.
    EXPECT_EQ(cmd("kelvane3 calib xtk-fixed-map brask19 num-chan 21"), "* 0\n");
    {
        Linked m("xtk_chan_map21");
        ASSERT_TRUE(m.head);
        const auto centre = row(m, 9);
        EXPECT_EQ(centre.size(), 16u);
        for (int absent : {2, 6, 9}) EXPECT_EQ(centre.count(absent), 0u) << absent;
        EXPECT_EQ(centre.at(4), 0xC0u);
        EXPECT_EQ(centre.at(11), 0xCFu);
        EXPECT_TRUE(row(m, 19).empty());
        EXPECT_TRUE(row(m, 20).empty());
    }
    ko_test::expect_replies(
        *c, {
                {"kelvane3 calib xtk-fixed-map",
                 "! ERROR: Please specify one and only one mapping layout\n* -1\n"},
                {"kelvane3 calib xtk-fixed-map can36 one2one",
                 "! ERROR: Please specify one and only one mapping layout\n* -1\n"},
                {"kelvane3 calib xtk-fixed-map one2one num-chan 300",
                 "! ERROR: at most 256 channels in a crosstalk map, not 300\n* -1\n"},
            });
    EXPECT_FALSE(std::filesystem::exists("/dev/shm/xtk_chan_map300"));
}

TEST_F(CalibXtk, ServoMaskingAndEnablesInRegion12) {
    card();
    ASSERT_FALSE(HasFatalFailure());
    // Every destination: sources 0..3 the neighbours N, E, S, W with both
    // enables; source 4 neighbour 3 without bit 7; source 5 neighbour NE with
    // reserved bits set.
    const Words start = {0xC0, 0xC1, 0xC2, 0xC3, 0x03, 0x7FF000C4};
    for (int d = 0; d < 4; ++d) sim->regpoke("c0", d, 12, 0, start);
    auto first6 = [&](int d) {
        Words w = map_of(d);
        w.resize(6);
        return w;
    };
    // The same map for the path's own channel count.
    EXPECT_EQ(cmd("kelvane3 calib xtk-fixed-map 0 one2one"), "* 0\n");
    EXPECT_TRUE(Linked("xtk_chan_map4").head);

    // Unconditional masking of width 10 at the default delay 51 on every
    // neighbour; the file of each destination holds its new map.
    const std::string root = (dir / "edited").string();
    EXPECT_EQ(cmd("kelvane3 calib xtk-mask-servo 0 '" + root + "' uncond 10"),
              kLegend + "# Adding masking for mask FFFFFFFF\n* 0\n");
    const std::uint32_t on = 0x10 | 51 << 8 | 10 << 14;
    for (int d = 0; d < 4; ++d) {
        SCOPED_TRACE(d);
        EXPECT_EQ(first6(d),
                  (Words{0xC0 | on, 0xC1 | on, 0xC2 | on, 0xC3 | on, 0x03, 0x7FF000C4 | on}));
        const auto file = ko_test::as_vector<std::uint32_t>(
            ko_test::read_file(root + "_xtk_map0" + std::to_string(d) + ".dat"));
        ASSERT_EQ(file.size(), 256u);
        Words head(file.begin(), file.begin() + 6);
        EXPECT_EQ(head, first6(d));
    }
    EXPECT_EQ(first6(0)[3], 0x0002B3D3u);
    // Stretch on channel 1, then clearing: delay and width stay.
    ASSERT_EQ(cmd("kelvane3 calib xtk-mask-servo 0 '" + root + "' chan 1 uncond 10 stretch"),
              kLegend + "# Adding masking for mask FFFFFFFF\n* 0\n");
    EXPECT_EQ(first6(1)[3], 0x8002B3D3u);
    EXPECT_EQ(first6(2)[3], 0x0002B3D3u);
    ASSERT_EQ(cmd("kelvane3 calib xtk-mask-servo 0 '" + root + "' chan 1"),
              kLegend + "# Clearing masking for mask FFFFFFFF\n* 0\n");
    EXPECT_EQ(first6(1)[3], 0x0002B3C3u);
    // Conditional masking on chosen neighbours: near8 is neighbour 0 only;
    // near4 with nn prints 010F.
    ASSERT_EQ(cmd("kelvane3 calib xtk-mask-servo 0 '" + root +
                  "' first 2 last 2 cond 5 pre-time 6 near8"),
              kLegend + "# Adding masking for mask 0001\n* 0\n");
    EXPECT_EQ(first6(2)[0], 0xC0u | 0x20 | 45 << 8 | 5 << 14);
    EXPECT_EQ(first6(2)[1], 0xC1u | on) << "not selected";
    EXPECT_EQ(cmd("kelvane3 calib xtk-mask-servo 0 '" + root + "' chan 3 near4 nn"),
              kLegend + "# Clearing masking for mask 010F\n* 0\n");

    const std::string m = "kelvane3 calib xtk-mask-servo 0 '" + root + "' ";
    ko_test::expect_replies(
        *c,
        {
            {m + "uncond 4 pre-samples 20",
             kLegend + "! ERROR: pre_samples=20 and pre_time=0 requires delay 66, which is out "
                       "of range0...63\n* -1\n"},
            {m + "uncond 4 pre-time 60",
             kLegend + "! ERROR: pre_samples=5 and pre_time=60 requires delay -9, which is out "
                       "of range0...63\n* -1\n"},
            {m + "cond 64",
             kLegend + "! ERROR: mask width should be in range1..63, not 64\n* -1\n"},
            {m + "cond 0", kLegend + "! ERROR: mask width should be in range1..63, not 0\n* -1\n"},
            {m + "cond 4 uncond 4",
             " ! ERROR: Please specify at most one or cond or uncond\n* -1\n"},
            {m + "chan 4", "! ERROR : expected 0 <= chan <= 3 , not 4\n* -1\n"},
            {m + "first 4", "! ERROR : expected 0 <= first_chan <= 3 , not 4\n* -1\n"},
            {m + "first 2 last 1", "! ERROR : expected 0 <= last_chan <= 3 , not 1\n* -1\n"},
        });

    // Enables: only the N and E sources stay enabled; with no direction
    // nothing changes; a word without bit 7 is never touched.
    const Words before = first6(0);
    EXPECT_EQ(cmd("kelvane3 calib xtk-clear-enables 0 'unused'"),
              kLegend + "# Clearing enables for mask FFFFFFFF\n* 0\n");
    EXPECT_EQ(first6(0), before);
    EXPECT_EQ(cmd("kelvane3 calib xtk-clear-enables 0 'unused' chan 0 n e"),
              kLegend + "# Clearing enables for mask 0003\n* 0\n");
    EXPECT_EQ(first6(0), (Words{before[0], before[1], before[2] & ~0xC0u, before[3] & ~0xC0u, 0x03,
                                before[5] & ~0xC0u}));
    EXPECT_EQ(first6(1)[2] & 0xC0u, 0xC0u) << "other destinations untouched";
}

} // namespace
