// A channel's correction tables through a real session against a simulated
// card: defaults by region, loads from a local file or zeros into the
// right region with the right word count, the by-width tables and control
// word bit 18, the servo tail's control entries, and the refusals.

#include "klv3sim_harness.h"
#include "ko_test/e2e_helpers.h"
#include "ko_test/tempdir.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Words = std::vector<std::uint32_t>;

constexpr std::uint32_t kKelvane3 = 0x00001003;
// Feature word 2, nibble 0: bit 0 lead correction, bits 1-2 tables by width.
constexpr std::uint32_t kLeadByWidth = 0x3;
// Feature word 1: fine time (the width/time table, trigger extra bit 3) and
// crosstalk correction (neighbour events nibble).
constexpr std::uint32_t kWidthTimeXtk = 0x800 | 0x40000;

// The fixture does not configure a system itself: a test calls open() with the feature words it
// wants, and may call it again to meet different firmware with the same server. Commands go
// through the server session, while expected words are read from the simulator.
class TableCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_NETNS();
        sim = std::make_unique<ko_test::Klv3Sim>();
        card = sim->card("c", "gen1", "port2=+1");
        server = std::make_unique<ko_test::ServerProcess>(KLV3CMD_SERVER_PATH);
        c = server->connect();
    }
    // The client goes before its server, and the simulator is released only with the fixture, so
    // the card is still there while the server shuts down.
    void TearDown() override {
        c.reset();
        server.reset();
    }
    // A second call closes the earlier system before the feature words change and then configures
    // again. The flag is set after the assertion, so a failed configuration is not taken for an
    // open one.
    void open(std::uint32_t w1, std::uint32_t w2) {
        if (opened) cmd("klv3-test close 0");
        sim->board("c", kKelvane3, 4, 0, w1, w2);
        // ASSERT_EQ returns from open() alone; the test that called it runs on.
        ASSERT_EQ(cmd("klv3-test config 0 1 '" + card.address + "' " + std::to_string(card.port1)),
                  "* 0\n");
        opened = true;
    }
    std::string cmd(const std::string &line) { return c->command(line); }
    // Reads from word 0 of the region, straight from the simulator.
    Words region(int chan, int r, int n) { return sim->regpeek("c", chan, r, 0, n); }
    // A text table of n values from `first` on.
    std::string table_file(int n, int first) {
        // The counter gives each table its own file, so a path made earlier keeps its contents.
        const std::string p = (dir / ("t" + std::to_string(files++) + ".txt")).string();
        std::ofstream out(p);
        // One value per line: n = 1024 and first = 100 give 100 to 1123.
        for (int i = 0; i < n; ++i) out << first + i << "\n";
        return p;
    }
    // The words a load of table_file(n, first) must leave in a region.
    static Words counting(int n, int first) {
        Words w(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            w[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(first + i);
        return w;
    }

    std::unique_ptr<ko_test::Klv3Sim> sim;
    ko_test::SimCard card;
    std::unique_ptr<ko_test::ServerProcess> server;
    std::unique_ptr<ko_test::TcpClient> c;
    ko_test::TempDir dir;
    int files = 0;
    bool opened = false;
};

TEST_F(TableCommands, LoadsByRegionWidthAndControlEntries) {
    open(kWidthTimeXtk, kLeadByWidth);
    const std::string by_width = table_file(8192, 1);
    const std::string plain = table_file(1024, 100);
    // Starting from all ones shows both a cleared bit and a disturbed neighbour in the control
    // word.
    sim->regpoke("c", 1, 0, 2, {0xFFFFFFFF});
    EXPECT_EQ(cmd("kelvane3 load-event-tail 0 1 by-width from-local-file '" + by_width + "'"),
              "* 0\n");
    EXPECT_EQ(region(1, 5, 8192), counting(8192, 1));
    EXPECT_EQ(sim->regpeek("c", 1, 0, 2)[0], 0xFFFFFFFFu);
    EXPECT_EQ(cmd("kelvane3 load-event-lead 0 1 from-local-file '" + plain + "'"), "* 0\n");
    EXPECT_EQ(region(1, 10, 1024), counting(1024, 100));
    // 0xFFFFFFFF less bit 18 (0x40000) is 0xFFFBFFFF, so the plain load of the lead table clears
    // that bit alone.
    EXPECT_EQ(sim->regpeek("c", 1, 0, 2)[0], 0xFFFBFFFFu);

    EXPECT_EQ(cmd("kelvane3 load-servo-tail 0 2 7 from-local-file '" + plain + "'"), "* 0\n");
    Words servo = counting(1024, 100);
    // The first two file values, 100 and 101, give way to the control entries: a fixed word and
    // then the 7 from the command line. The table's own values show from word 2 (102) on.
    servo[0] = 0x8020;
    servo[1] = 7;
    EXPECT_EQ(region(2, 9, 1024), servo);
    EXPECT_EQ(cmd("kelvane3 load-servo-tail 0 2 zero"), "* 0\n");
    // Without the number the second entry is 0, while the first is still written over the zeros.
    EXPECT_EQ(region(2, 9, 2), (Words{0x8020, 0}));

    const struct {
        const char *cmd;
        int region, words;
    } fixed[] = {
        {"load-xtk-shape", 13, 2048}, {"load-xtk-map", 12, 256}, {"load-width-time", 11, 256}};
    for (const auto &f : fixed) {
        const std::string file = table_file(f.words, 5);
        EXPECT_EQ(cmd(std::string("kelvane3 ") + f.cmd + " 0 3 from-local-file '" + file + "'"),
                  "* 0\n")
            << f.cmd;
        EXPECT_EQ(region(3, f.region, f.words), counting(f.words, 5)) << f.cmd;
        // A file one value short fails the fetch and writes nothing.
        const std::string short_file = table_file(f.words - 1, 9);
        const std::string reply =
            cmd(std::string("kelvane3 ") + f.cmd + " 0 3 from-local-file '" + short_file + "'");
        EXPECT_NE(reply.find("! Unified write system returned error\n* -1\n"), std::string::npos)
            << reply;
        // The good table starts at 5 and the short one at 9, so even a partial write would show
        // here.
        EXPECT_EQ(region(3, f.region, f.words), counting(f.words, 5)) << f.cmd;
    }
    // Just outside each end of the range. Here -1 does not mean all channels, as it does for the
    // trigger changes.
    ko_test::expect_replies(*c, {
                                    {"kelvane3 load-xtk-map 0 -1 zero",
                                     "! ERROR: Channel -1 is out of range 0..3\n* -1\n"},
                                    {"kelvane3 load-event-tail 0 4 zero",
                                     "! ERROR: Channel 4 is out of range 0..3\n* -1\n"},
                                });

    // Defaults: the chosen regions only.
    for (int r : {5, 9, 10}) sim->regpoke("c", 0, r, 0, {0x1234});
    // 0x1234 in word 0 of each region is a marker: if it is gone the region was rewritten,
    // whatever the default value is. Naming tail and servo must leave region 10 alone.
    EXPECT_EQ(cmd("kelvane3 init-event-tail 0 0 tail servo"), "* 0\n");
    EXPECT_NE(region(0, 5, 1)[0], 0x1234u);
    EXPECT_NE(region(0, 9, 1)[0], 0x1234u);
    EXPECT_EQ(region(0, 10, 1)[0], 0x1234u);
    // With no region named, region 10 is written too.
    EXPECT_EQ(cmd("kelvane3 init-event-tail 0 0"), "* 0\n");
    EXPECT_NE(region(0, 10, 1)[0], 0x1234u);
    sim->regpoke("c", 0, 13, 0, {0x1234});
    EXPECT_EQ(cmd("kelvane3 init-brams 0 0"), "* 0\n");
    EXPECT_NE(region(0, 13, 1)[0], 0x1234u);

    // Firmware without lead correction or tables by width.
    open(0, 0);
    // The file does not exist, yet the reply is about the firmware: the feature is checked before
    // the file is opened.
    EXPECT_EQ(cmd("kelvane3 load-event-lead 0 0 from-local-file '/no/such/file'"),
              "! ERROR: Requested to load lead correction but firmware does not support it\n"
              "* -1\n");
    EXPECT_EQ(cmd("kelvane3 load-event-tail 0 0 by-width zero"),
              "! ERROR: By width tail correction requested, but not available in this "
              "firmware\n* -1\n");
}

} // namespace
