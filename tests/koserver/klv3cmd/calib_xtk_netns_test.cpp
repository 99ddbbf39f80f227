// Crosstalk maps through a real session: the map module "xtk_chan_map<N>"
// of the fixed detector layouts (fixed module names: a private /dev/shm),
// and the servo masking and enables edited in region 12 of a simulated
// Kelvane3 card of four channels (fixed ports in a private network
// namespace), the maps placed with regpoke and read back with regpeek; the
// event crosstalk signatures derived from averages, aggressor heights and a
// map the test makes, and the dummy pattern, read back from region 13 and
// their files.

#include "fixed_ports.h"
#include "klv3sim_harness.h"
#include "ko_test/e2e_helpers.h"
#include "linked_module.h"
#include "netns.h"
#include "private_shm.h"

#include "calib/common/calib_tables.h"
#include "calib/xtalk/xtk_map.h"
#include "datamod/mod_header.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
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
             "! ERROR: Please specify at most one or cond or uncond\n* -1\n"},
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

namespace {

// A module the test makes for the signature commands to read; unlinked
// when the test ends (the server's links keep nothing).
struct Made {
    mh_com *head = nullptr;
    MOD_IMAGE *mod = nullptr;
    Made(const std::string &name, int nx, int ny, std::int32_t type) {
        mod = vy_mkmod(name.c_str(), nx, ny, "X", "Y", type, &head);
    }
    ~Made() {
        if (head) munlink(head);
    }
    Made(const Made &) = delete;
    Made &operator=(const Made &) = delete;
    double &d(int x, int y) { return *static_cast<double *>(vy_get_ptr(mod, x, y, 0)); }
    std::uint32_t &u(int x, int y) {
        return *static_cast<std::uint32_t *>(vy_get_ptr(mod, x, y, 0));
    }
};

std::vector<std::int32_t> file_words(const std::string &f) {
    std::ifstream in(f, std::ios::binary);
    std::vector<std::int32_t> w(4096);
    in.read(reinterpret_cast<char *>(w.data()), static_cast<std::streamsize>(4 * w.size()));
    w.resize(static_cast<std::size_t>(in.gcount() / 4));
    return w;
}

std::vector<std::int32_t> read_back(const Words &w) {
    std::vector<std::int32_t> out;
    for (auto v : w) out.push_back(ko::calib::table_read_back(v));
    return out;
}

constexpr int kW = 400; // samples of an average; the event starts at 200

} // namespace

// Destination 0 hears source 1 (neighbour 0, height 1000), source 2
// (neighbour 3, height 500) and source 3 (neighbour 5, height 0.5);
// destination 1 has no active source.  Every trace sits on a level of 7.
TEST_F(CalibXtk, EventSignaturesFromAverages) {
    card();
    Made map("xtk_chan_map4", 256, 4, DATA_LONG),
        agg("aggressor_ave_phase1_4x4", 4, 4, DATA_DOUBLE), a0("av_00", kW, 6, DATA_DOUBLE),
        a1("av_01", kW, 6, DATA_DOUBLE);
    ASSERT_TRUE(map.mod && agg.mod && a0.mod && a1.mod);
    map.u(1, 0) = 0x80;
    map.u(2, 0) = 0x83;
    map.u(3, 0) = 0x85;
    map.u(0, 1) = 0x41; // enabled for coincidence only: not an active source
    agg.d(1, 0) = 1000;
    agg.d(2, 0) = 500;
    agg.d(3, 0) = 0.5;
    for (int x = 0; x < kW; ++x)
        for (int r = 0; r < 4; ++r) a0.d(x, r) = 7;
    // Source 1: 1 at pre - 5, 2 x height over 200..209 (limited), -2 x
    // height at 210, a quarter of the height at 211, and 10 over 330..339
    // (past the slot: only the folded last word sees it).
    a0.d(195, 1) += 1;
    for (int x = 200; x < 210; ++x) a0.d(x, 1) += 2000;
    a0.d(210, 1) -= 2000;
    a0.d(211, 1) += 250;
    for (int x = 330; x < 340; ++x) a0.d(x, 1) += 10;
    // Source 2: a ramp of 0.5 a sample and a bump of 100 at 250.
    for (int x = 0; x < kW; ++x) a0.d(x, 2) += 0.5 * x;
    a0.d(250, 2) += 100;
    // Source 3: a ramp of 0.25 a sample.
    for (int x = 0; x < kW; ++x) a0.d(x, 3) += 0.25 * x;

    std::vector<std::int32_t> slot1(128, 0);
    slot1[0] = 131;
    for (int j = 5; j < 15; ++j) slot1[static_cast<std::size_t>(j)] = 131071;
    slot1[15] = -131071;
    slot1[16] = 32768;
    const std::string root = (dir / "out").string();
    const std::string line = "kelvane3 calib calc-event-xtk 0 'av_' '" + root + "' last 1";

    // Twice on the same averages: the first run takes the level out of the
    // traces in shared memory, the second finds none and gives the same words.
    for (int run = 0; run < 2; ++run) {
        const std::string reply = cmd(line + (run ? " sum-remaining" : ""));
        EXPECT_EQ(reply.substr(reply.size() - 4), "* 0\n") << reply;
        EXPECT_NE(reply.find("# Processing chan 0 from module av_00\n# .... Src chan 1 aggressor "
                             "hgt=1000\n"),
                  std::string::npos)
            << reply;
        const auto r0 = read_back(sim->regpeek("c0", 0, 13, 0, 2048));
        ASSERT_EQ(r0.size(), 2048u);
        auto s1 = slot1;
        if (run) s1[127] = 13107; // 131072 x 100 / 1000
        EXPECT_EQ(std::vector<std::int32_t>(r0.begin(), r0.begin() + 128), s1) << run;
        EXPECT_EQ(std::vector<std::int32_t>(r0.begin() + 5 * 128, r0.begin() + 6 * 128),
                  std::vector<std::int32_t>(128, 0))
            << "height 0.5";
        EXPECT_EQ(file_words(root + "_xtk_00.dat"), r0);
        EXPECT_EQ(a0.d(0, 1), 0.0);
    }
    Linked summary("xtk_summary");
    ASSERT_TRUE(summary.head);
    auto sum = [&](int d, int k, int z) {
        return *static_cast<const double *>(vy_get_ptr(summary.mod, d, k, z));
    };
    EXPECT_EQ(sum(0, 0, 0), 1000);
    EXPECT_EQ(sum(0, 0, 1), 2000);
    EXPECT_EQ(sum(0, 0, 2), 0);
    EXPECT_EQ(sum(0, 0, 3), 2000 * 10 - 2000 + 250);
    EXPECT_NEAR(sum(0, 0, 4), std::sqrt((11 * 4e6 + 62500 + 1 + 1000) / kW), 1e-9);
    EXPECT_EQ(sum(0, 5, 0), 0.5) << "written though the slot is zero";
    // Destination 1: no slot, its map row as it was.
    EXPECT_EQ(sim->regpeek("c0", 1, 13, 0, 2048), Words(2048, 0));
    EXPECT_EQ(map_of(1), Words({0x41, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(map_of(0), Words({0, 0x80, 0x83, 0x85, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(file_words(root + "_xtk_map00.dat").size(), 256u);

    // A line fitted over 0..50 takes the ramp out: the bump alone remains;
    // the working rows hold the residual and the fit of the last source
    // (source 3, a plain ramp).
    const std::string fit = cmd(line + " chan 0 fit-ramp 50");
    EXPECT_EQ(fit.substr(fit.size() - 4), "* 0\n") << fit;
    const auto r0 = read_back(sim->regpeek("c0", 0, 13, 3 * 128, 128));
    std::vector<std::int32_t> slot2(128, 0);
    slot2[55] = 26214; // 131072 x 100 / 500
    for (int j = 0; j < 128; ++j)
        EXPECT_NEAR(r0[static_cast<std::size_t>(j)], slot2[static_cast<std::size_t>(j)], 1) << j;
    EXPECT_NEAR(a0.d(399, 5) - a0.d(0, 5), 0.25 * 399, 1e-6) << "the fitted line";
    for (int x : {0, 250, 399}) EXPECT_NEAR(a0.d(x, 4), 0, 1e-6) << x;
}

TEST_F(CalibXtk, EventSignatureRefusals) {
    card();
    const std::string out = (dir / "out").string();
    const std::string m = "kelvane3 calib calc-event-xtk 0 'av' '" + out + "' ";
    // The reply without the notes on modules made by an earlier run.
    auto refused = [&](const std::string &q, const std::string &line) {
        std::istringstream in(cmd(m + q));
        std::string out;
        for (std::string l; std::getline(in, l);)
            if (l.rfind("# Warning: module", 0) != 0) out += l + "\n";
        EXPECT_EQ(out, line + "* -1\n") << q;
    };
    refused("chan 4", "! ERROR : expected 0 <= src <= 3 , not 4\n");
    refused("first -1", "! ERROR : expected 0 <= first <= 3 , not -1\n");
    refused("last 4", "! ERROR : expected 0 <= last <= 3 , not 4\n");
    refused("auto-map", "! ERROR: automap mode not supported yet/ ever?\n");
    refused("fit-ramp 201", "! ERROR: Event Start at position 200 is before end of fit ramp 201. "
                            "This cannot be sensible\n");
    EXPECT_EQ(cmd(m + "first 3 last 1"), "* 0\n");
    refused("", "! ERROR: Cannot open aggressor average module name aggressor_ave_phase1_4x4\n");
    EXPECT_FALSE(Linked("xtk_shape4").head) << "nothing made before the inputs are found";
    Made agg("aggressor_ave_phase1_4x4", 8, 4, DATA_DOUBLE);
    refused("", "! ERROR: Aggressor average module name aggressor_ave_phase1_4x4 is wrong "
                "size. Expected (4, 4) not (8, 4)\n");
    ASSERT_EQ(vy_mod_resize(agg.mod, 4, 4, 1), 0);
    refused("", "! ERROR: Cannot open xtk map module name xtk_chan_map4. Please generate first "
                "using kelvane3 calib xtk-fixed-map or use xtk-map-auto option\n");
    Made map("xtk_chan_map4", 256, 4, DATA_LONG);
    refused("", "! ERROR: Cannot open average module name av_00\n");
    Made a0("av_00", kW, 10, DATA_DOUBLE); // averages of sep-detected
    refused("", "! ERROR: Average module name av_00 is wrong size. Expected num_y=6 not 10\n");
    ASSERT_EQ(vy_mod_resize(a0.mod, kW, 6, 1), 0);
    const std::string p = "# Processing chan 0 from module av_00\n";
    refused("pre 351",
            p + "! ERROR: number of samples before event =351 is too large compared to module "
                "width 400\n");
    refused("pre 340", p + "! ERROR: signature samples 335..462 lie outside module width 400\n");
    refused("pre-samples 201",
            p + "! ERROR: signature samples -1..126 lie outside module width 400\n");
    // The ends of the integer range do not wrap round into the module.
    refused("pre-samples -2147483648",
            p + "! ERROR: signature samples 2147483848..2147483975 lie outside module width "
                "400\n");
    refused("pre-samples 2147483647",
            p + "! ERROR: signature samples -2147483447..-2147483320 lie outside module width "
                "400\n");
    EXPECT_FALSE(std::filesystem::exists(out + "_xtk_00.dat"));
    EXPECT_EQ(sim->regpeek("c0", 0, 13, 0, 2048), Words(2048, 0));
}

TEST_F(CalibXtk, DummySignatures) {
    card();
    const std::string root = (dir / "dummy").string();
    const Words map1 = map_of(1);
    EXPECT_EQ(cmd("kelvane3 calib dummy-event-xtk 0 '" + root + "' pre-samples 109"),
              "! ERROR : expected 0 <= pre-samples <= 108 , not 109\n* -1\n");
    EXPECT_EQ(cmd("kelvane3 calib dummy-event-xtk 0 '" + root + "' chan 1"), "* 0\n");
    std::vector<std::int32_t> pattern(128, 0);
    for (int j = 0; j < 25; ++j) pattern[static_cast<std::size_t>(j)] = j < 5 ? 32768 : 65536;
    const auto r1 = read_back(sim->regpeek("c0", 1, 13, 0, 2048));
    ASSERT_EQ(r1.size(), 2048u);
    for (int s = 0; s < 16; ++s) {
        const std::vector<std::int32_t> slot(r1.begin() + 128 * s, r1.begin() + 128 * (s + 1));
        EXPECT_EQ(slot, s < 4 && s != 1 ? pattern : std::vector<std::int32_t>(128, 0)) << s;
    }
    EXPECT_EQ(file_words(root + "_xtk_01.dat"), r1);
    EXPECT_EQ(sim->regpeek("c0", 0, 13, 0, 2048), Words(2048, 0)) << "only the chosen channel";
    EXPECT_EQ(map_of(1), map1) << "the map is not touched";
}
