// Charge-sharing commands and scope-difference streams through real
// ko.server sessions against simulated cards, configured with `kelvane3
// config` from an explicit base address (cards at 127.0.0.101 and up, their
// 10G addresses from .164) in a private network namespace, with the modules
// in a private /dev/shm.

#include "klv3/scope/kelvane3_scope_mode.h"
#include "klv3/scope/kelvane3_scope_raw.h"
#include "klv3sim_harness.h"
#include "ko_test/e2e_helpers.h"
#include "ko_test/eventually.h"
#include "ko_test/tempdir.h"
#include "linked_module.h"
#include "netns.h"
#include "private_shm.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Words = std::vector<std::uint32_t>;
using ko_test::eventually;

constexpr std::uint32_t kKelvane3 = 0x00001005;
constexpr std::uint32_t kKelvane4 = 0x00031005;
constexpr std::uint32_t kCShareFirmware = 0x00080000; // W1: crosstalk correction kind 2
constexpr int kChans = 8;                             // per card

class CShareSystems : public ::testing::Test {
  protected:
    void SetUp() override {
        std::vector<std::string> aliases;
        for (int d = 101; d <= 102; ++d) aliases.push_back("127.0.0." + std::to_string(d));
        for (int d = 164; d < 164 + 2 * 4; ++d) aliases.push_back("127.0.0." + std::to_string(d));
        const std::string why = ko_test::enter_private_netns(aliases);
        if (!why.empty())
            GTEST_SKIP() << "needs a private network namespace (unshare -n as root): " << why;
        // The difference streams: three of 2^26 samples (384 MiB).
        KO_REQUIRE_PRIVATE_SHM("640m");
        ::unsetenv("KLV3READOUT");
        sim = std::make_unique<ko_test::Klv3Sim>();
    }
    void TearDown() override {
        for (const std::string &n : cards) sim->control("diffs " + n + " stop");
        c.reset();
        server.reset();
        if (std::filesystem::exists("/dev/shm"))
            for (const auto &e : std::filesystem::directory_iterator("/dev/shm"))
                std::filesystem::remove(e.path());
    }

    // n cards of `slots` channels; `config_words` follow the base address.
    void start(const std::string &gen, int n, std::uint32_t rev, int slots, std::uint32_t w1,
               std::uint32_t w2, const std::string &config_words = " no-create") {
        std::istringstream lines(sim->ok("system k " + gen + " 127.0.0.100 " + std::to_string(n)));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream w(line);
            std::string star, card, name;
            w >> star >> card >> name;
            cards.push_back(name);
            sim->board(name, rev, slots, 0, w1, w2);
            if (gen == "gen1") sim->ok("dma-status " + name + " stream 4 0 0 0 0 16");
        }
        ASSERT_EQ(cards.size(), static_cast<std::size_t>(n));
        server = std::make_unique<ko_test::ServerProcess>(KO_SERVER_PATH);
        c = server->connect();
        config_line = "kelvane3 config " + std::to_string(n) +
                      " 1 0 baseIP '127.0.0.100' basePort 30123 baseMAC '2.0.0.0.16.0'" +
                      config_words;
        ASSERT_EQ(cmd(config_line), "* 0\n") << server->process().output();
    }
    std::string cmd(const std::string &line) { return c->command(line); }
    // Register words of system channel ch (8 channels per card).
    Words reg(int ch, int region, int offset, int n = 1) {
        return sim->regpeek(cards[static_cast<std::size_t>(ch / kChans)], ch % kChans, region,
                            offset, n);
    }
    void poke(int ch, int region, int offset, const Words &v) {
        sim->regpoke(cards[static_cast<std::size_t>(ch / kChans)], ch % kChans, region, offset, v);
    }

    std::unique_ptr<ko_test::Klv3Sim> sim;
    std::unique_ptr<ko_test::ServerProcess> server;
    std::unique_ptr<ko_test::TcpClient> c;
    std::vector<std::string> cards;
    std::string config_line; // the configuration start() made
};

constexpr const char *kOneMode =
    "! Please specify one and only one of the coincidence modes\n* -1\n";

// Detection control and the minimum energies on two cards of eight
// channels whose firmware has charge sharing.
TEST_F(CShareSystems, ControlWordAndMinimumEnergies) {
    start("gen1", 2, kKelvane3, kChans, kCShareFirmware, 0);
    for (int ch = 0; ch < 2 * kChans; ++ch) poke(ch, 0, 49, {0x12345});
    EXPECT_EQ(cmd("kelvane3 cshare setup 0 -1"), "# Disabling Charge sharing detection\n* 0\n");
    for (int ch = 0; ch < 2 * kChans; ++ch) EXPECT_EQ(reg(ch, 0, 49), Words{0x400}) << ch;

    struct Setup {
        const char *keywords;
        std::string reply;
        std::uint32_t word; // of channel 3 afterwards
    } setups[] = {
        {"coinc-exact", "* 0\n", 0x407},        {"all neb-trig ignore-large", "* 0\n", 0x701},
        {"coinc-pm2 neb-trig", "* 0\n", 0x503}, {"coinc-pm1", "* 0\n", 0x405},
        {"all coinc-pm1", kOneMode, 0x405},     {"neb-trig", kOneMode, 0x405},
    };
    for (const Setup &s : setups) {
        SCOPED_TRACE(s.keywords);
        EXPECT_EQ(cmd(std::string("kelvane3 cshare setup 0 3 ") + s.keywords), s.reply);
        EXPECT_EQ(reg(3, 0, 49), Words{s.word});
        EXPECT_EQ(reg(4, 0, 49), Words{0x400});
    }

    const std::uint32_t e100 = 100 | 100 << 10 | 100 << 20;
    EXPECT_EQ(cmd("kelvane3 cshare set-min-eng-mark 0 3 100"), "* 0\n");
    EXPECT_EQ(reg(3, 0, 50, 2), (Words{e100, e100}));
    EXPECT_EQ(cmd("kelvane3 cshare set-min-eng-mark 0 3 100 200"), "* 0\n");
    EXPECT_EQ(reg(3, 0, 50, 2), (Words{100 | 200 << 10 | 100 << 20, e100}));
    // An energy past its 10 bits is refused, nothing written (never cut).
    const auto before = sim->transactions(cards[0]) + sim->transactions(cards[1]);
    EXPECT_EQ(cmd("kelvane3 cshare set-min-eng-trig 0 -1 1 2 3 4 5 1024"),
              "! ERROR: klv3_write_cshare_min_eng_trig: minimum energy 1024 is outside "
              "0..1023\n* -1\n");
    EXPECT_EQ(cmd("kelvane3 cshare set-min-eng-mark 0 3 1034"),
              "! ERROR: klv3_write_cshare_min_eng_mark: minimum energy 1034 is outside "
              "0..1023\n* -1\n");
    EXPECT_EQ(sim->transactions(cards[0]) + sim->transactions(cards[1]), before);
    EXPECT_EQ(cmd("kelvane3 cshare set-min-eng-trig 0 -1 1 2 3 4 5 0"), "* 0\n");
    for (int ch = 0; ch < 2 * kChans; ++ch)
        EXPECT_EQ(reg(ch, 0, 52, 2), (Words{0x00300801, 0x00001404})) << ch;
    EXPECT_EQ(reg(3, 0, 50, 2), (Words{100 | 200 << 10 | 100 << 20, e100}));

    // The list shows the marking energies of every channel.
    const std::string list = cmd("kelvane3 cshare list-min-eng 0");
    EXPECT_NE(list.find("# Chan 3 :  100  200  100  100  100  100\n"), std::string::npos) << list;
    EXPECT_NE(list.find("# Chan 15 :    0    0    0    0    0    0\n* 0\n"), std::string::npos)
        << list;
    EXPECT_EQ(cmd("kelvane3 cshare list-min-eng 9"), "* 0\n");
    EXPECT_EQ(cmd("kelvane3 cshare set-min-eng-mark 9 0 1"),
              "! ERROR: klv3_write_cshare_min_eng_mark: invalid path 9\n* -2\n");
    EXPECT_EQ(cmd("kelvane3 cshare setup 9 0"),
              "# Disabling Charge sharing detection\n! ERROR: Setting Charge sharing control "
              "register: klv3_write_cshare_control: invalid path 9\n* -2\n");
}

// Firmware without charge sharing refuses to enable it, but may disable it.
TEST_F(CShareSystems, FirmwareWithoutChargeSharingRefusesToEnable) {
    start("gen1", 1, kKelvane3, kChans, 0x00040000, 0); // crosstalk correction kind 1
    EXPECT_EQ(cmd("kelvane3 cshare setup 0 -1 coinc-exact"),
              "! ERROR: Trying to enable Charge sahring correction but firmware does not support "
              "it. correction type code=1\n* -1\n");
    EXPECT_EQ(reg(0, 0, 49), Words{0});
    EXPECT_EQ(cmd("kelvane3 cshare setup 0 -1"), "# Disabling Charge sharing detection\n* 0\n");
    EXPECT_EQ(reg(0, 0, 49), Words{0x400});
    // Nor does it take the thresholds of the block it lacks.
    for (const char *line : {"kelvane3 cshare set-min-eng-mark 0 -1 100",
                             "kelvane3 cshare set-min-eng-trig 0 0 1 2 3 4 5 6"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(cmd(line), "! ERROR: Trying to set Charge sharing minimum energies but firmware "
                             "does not support it. correction type code=1\n* -1\n");
        EXPECT_EQ(reg(0, 0, 50, 4), (Words{0, 0, 0, 0}));
    }

    // New firmware on the card: the same configuration again reads the
    // features again, and charge sharing can be enabled.
    sim->board(cards[0], kKelvane3, kChans, 0, kCShareFirmware, 0);
    ASSERT_EQ(cmd(config_line), "* 0\n") << server->process().output();
    EXPECT_EQ(cmd("kelvane3 cshare setup 0 -1 coinc-exact"), "* 0\n");
    EXPECT_EQ(reg(0, 0, 49), Words{0x407});
}

// A command that fails says so on an "! " line and ends with a negative
// result; what could be read is shown, what could not is not shown as
// zeros.
TEST_F(CShareSystems, FailuresEndWithANegativeResult) {
    start("gen1", 2, kKelvane3, kChans, kCShareFirmware, 0);
    struct Case {
        std::string what;
        int card; // whose next transaction is refused (-1: none)
        std::string command, error, result;
        std::string shown, not_shown; // lines the reply holds, and does not
    };
    std::vector<Case> cases = {
        {"a channel that cannot be read", 0, "kelvane3 cshare list-min-eng 0",
         "! ERROR: klv3_read_cshare_min_eng_mark", "* -1\n", "# Chan 1 :", "# Chan 0 :"},
        {"a card whose temperatures cannot be read", 1, "kelvane3 fan-cont read-temp 0 -1",
         "! ERROR reading current temperature: ", "* -1\n", "# Card=0\t", "# Card=1"},
    };
    for (const char *f :
         {"dcv", "acv", "dci", "aci", "res", "res4", "freq", "period", "cont", "temp"})
        cases.push_back({std::string("a filter before the multimeter is open: ") + f, -1,
                         std::string("ke2700 set-filter ") + f,
                         "! ERROR: KE2700 is not open: use ke2700 open first\n", "* -1\n", "",
                         "Bad file descriptor"});
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        if (k.card >= 0) sim->fault(cards[static_cast<std::size_t>(k.card)], 1, "count 0");
        const std::string reply = cmd(k.command);
        EXPECT_TRUE(reply.rfind(k.error, 0) == 0 || reply.find("\n" + k.error) != std::string::npos)
            << reply;
        ASSERT_GE(reply.size(), k.result.size());
        EXPECT_EQ(reply.substr(reply.size() - k.result.size()), k.result) << reply;
        if (!k.shown.empty()) {
            EXPECT_NE(reply.find(k.shown), std::string::npos) << reply;
        }
        EXPECT_EQ(reply.find(k.not_shown), std::string::npos) << reply;
        if (k.card >= 0) sim->ok("faults-clear " + cards[static_cast<std::size_t>(k.card)]);
    }
}

std::vector<std::uint32_t> file_words(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::uint32_t> w(bytes.size() / 4);
    for (std::size_t i = 0; i < w.size(); ++i)
        w[i] = static_cast<std::uint8_t>(bytes[4 * i]) |
               static_cast<std::uint8_t>(bytes[4 * i + 1]) << 8 |
               static_cast<std::uint8_t>(bytes[4 * i + 2]) << 16 |
               static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[4 * i + 3])) << 24;
    return w;
}

constexpr std::uint32_t kOldTrigger = (45u << 20) | (1u << 29) | (1u << 30);
constexpr std::uint32_t kEnabled = 1u << 7;

// Trigger routing on two cards of eight channels: each victim's crosstalk
// map gets the trigger fields for the neighbours chosen, its mapping
// registers where each measurement goes, and a map file.
TEST_F(CShareSystems, TriggerMapRoutesChosenNeighbours) {
    start("gen1", 2, kKelvane3, kChans, kCShareFirmware, 0);
    ko_test::TempDir dir;
    const std::string path = (dir / "run").string();
    const std::string root = "'" + path + "'";
    // Maps start empty (configuration loads the library's defaults).
    for (int ch = 0; ch < 2 * kChans; ++ch) poke(ch, 12, 0, Words(256, 0));
    // Victim 3 (card 0): source 12 (card 1, channel 4) is its neighbour 5,
    // source 2 its neighbour 0, source 1 a disabled neighbour 1 with old
    // trigger fields, source 7 neighbour 9 (beyond the six).
    poke(3, 12, 12, {kEnabled | 5 | (1u << 8) | kOldTrigger});
    poke(3, 12, 2, {kEnabled | 0 | kOldTrigger});
    poke(3, 12, 1, {1 | kOldTrigger});
    poke(3, 12, 7, {kEnabled | 9});
    // Victim 12 (card 1): source 3 (card 0) is its neighbour 2.
    poke(12, 12, 3, {kEnabled | 2});

    // first4 with a neighbour keyword: only neb5 counts.
    const std::string out = cmd("kelvane3 cshare trigger-map 0 10 " + root + " chan 3 first4 neb5");
    EXPECT_EQ(out, "# Victim 3 returns data to src=12 == rel_board=2, chan of card=4 as neb num=5\n"
                   "* 0\n");
    Words map = reg(3, 12, 0, 256);
    EXPECT_EQ(map[12], kEnabled | 5 | (1u << 8) | (10u << 20) | (1u << 30));
    EXPECT_EQ(map[2], kEnabled | 0);
    EXPECT_EQ(map[1], 1u);
    EXPECT_EQ(map[7], kEnabled | 9);
    // Neighbour 5 at relative board 2, channel of card 4: (0x24 << 30).
    EXPECT_EQ(reg(3, 0, 54, 2), (Words{0, 0x9}));
    EXPECT_EQ(file_words(path + "_xtk_map03.dat"), map);
    EXPECT_FALSE(std::filesystem::exists(path + "_xtk_map04.dat"));

    // With stretch, width 0 is allowed; first6 takes neighbours 0..5.
    EXPECT_EQ(cmd("kelvane3 cshare trigger-map 0 0 " + root +
                  " first-chan 2 last-chan 3 stretch "
                  "first6"),
              "# Victim 3 returns data to src=2 == rel_board=0, chan of card=2 as neb num=0\n"
              "# Victim 3 returns data to src=12 == rel_board=2, chan of card=4 as neb num=5\n"
              "* 0\n");
    map = reg(3, 12, 0, 256);
    EXPECT_EQ(map[2], kEnabled | (1u << 29) | (1u << 30));
    EXPECT_EQ(reg(3, 0, 54, 2), (Words{2, 0x9}));
    EXPECT_EQ(file_words(path + "_xtk_map02.dat"), reg(2, 12, 0, 256));
    EXPECT_EQ(reg(2, 0, 54, 2), (Words{0, 0}));

    // A victim on the card above its source.
    EXPECT_EQ(cmd("kelvane3 cshare trigger-map 0 63 " + root + " chan 12 neb2"),
              "# Victim 12 returns data to src=3 == rel_board=1, chan of card=3 as neb num=2\n"
              "* 0\n");
    EXPECT_EQ(reg(12, 12, 3)[0], kEnabled | 2 | (63u << 20) | (1u << 30));
    EXPECT_EQ(reg(12, 0, 54, 2), (Words{(0x13u << 12), 0}));

    struct Refused {
        const char *args;
        const char *reply;
    } refused[] = {
        {"0 first4", "! ERROR: Measure Event width should be in range 1..63, not 0\n* -1\n"},
        {"64 neb0", "! ERROR: Measure Event width should be in range 1..63, not 64\n* -1\n"},
        {"64 stretch neb0",
         "! ERROR: Measure Event width stretch should be in range 0..63, not 64\n* -1\n"},
        {"5 chan 16", "! ERROR : expected 0 <= chan <= 15 , not 16\n* -1\n"},
        {"5 first-chan -1", "! ERROR : expected 0 <= first_chan <= 15 , not -1\n* -1\n"},
        {"5 first-chan 5 last-chan 4", "! ERROR : expected 0 <= last_chan <= 15 , not 4\n* -1\n"},
    };
    const Words before = reg(3, 12, 0, 256);
    for (const Refused &r : refused) {
        SCOPED_TRACE(r.args);
        std::string args = r.args;
        const auto blank = args.find(' ');
        EXPECT_EQ(cmd("kelvane3 cshare trigger-map 0 " + args.substr(0, blank) + " " + root +
                      args.substr(blank)),
                  r.reply);
    }
    EXPECT_EQ(reg(3, 12, 0, 256), before);

    // No neighbour keyword: every map of the path loses its trigger fields
    // and every mapping register is zeroed.
    EXPECT_EQ(cmd("kelvane3 cshare trigger-map 0 5 " + root),
              "# Disabling all Charge sharing triggers\n* 0\n");
    for (int ch = 0; ch < 2 * kChans; ++ch) {
        SCOPED_TRACE(ch);
        map = reg(ch, 12, 0, 256);
        for (std::uint32_t w : map) EXPECT_EQ(w & ~0x9C0FFFFFu, 0u);
        EXPECT_EQ(reg(ch, 0, 54, 2), (Words{0, 0}));
        char name[32];
        std::snprintf(name, sizeof name, "_xtk_map%02d.dat", ch);
        EXPECT_EQ(file_words(path + name), map);
    }
    EXPECT_EQ(reg(3, 12, 12)[0], kEnabled | 5 | (1u << 8));
    // A map file that cannot be made stops at the first victim.
    poke(0, 12, 0, {kEnabled | kOldTrigger});
    EXPECT_EQ(cmd("kelvane3 cshare trigger-map 0 5 '" + (dir / "none" / "x").string() + "' neb0"),
              "# Victim 0 returns data to src=0 == rel_board=0, chan of card=0 as neb num=0\n"
              "! ERROR: Cannot open output file " +
                  (dir / "none" / "x").string() +
                  "_xtk_map00.dat: No such file or directory\n* -1\n");
    EXPECT_EQ(reg(0, 12, 0)[0], kEnabled | kOldTrigger) << "the map memory is not written";
}

// An output-format-8 card: its channel's thread decodes the difference
// datagrams into the layout-1 scope module: samples in stream 2, time
// frame in stream 1, count enable in stream 0.
TEST_F(CShareSystems, DifferenceStreamsFillTheScopeModule) {
    start("gen2", 1, kKelvane4, 1, 0, 0x00000080, "");
    klv3cmd_test::Linked scope("klv3_scope0");
    ASSERT_NE(scope.head, nullptr);
    auto *mod = static_cast<KLV3ScopeModule *>(scope.mod);
    ASSERT_EQ(klv3_scope_mod_get_nstreams(mod), 10) << "layout 1";
    const std::uint16_t *dig = klv3_scope_mod_get_ptr(mod, 0, 0);
    const std::uint16_t *tf = klv3_scope_mod_get_ptr(mod, 0, 1);
    const std::uint16_t *samples = klv3_scope_mod_get_ptr(mod, 0, 2);
    ASSERT_TRUE(dig && tf && samples);
    auto at = [](const std::uint16_t *s, int from, int n) {
        std::vector<int> v;
        for (int k = 0; k < n; ++k)
            v.push_back(std::atomic_ref<const std::uint16_t>(s[from + k]).load());
        return v;
    };

    // Samples 1000 .. 1005 in frame 5 without count enable; the marker at
    // 1003 ahead of them switches to frame 6 with count enable; an absolute
    // value and a padded datagram follow.
    sim->ok("diffs k0 send chan=0 first=1000,5,0 marker=1003,6,1 fields=200,130,130,130 "
            "first=1006,6,1 abs=2612 pad=2 first=1012,6,1 raw=0x10 "
            "first=1050,7,1 fields=300,131");
    ASSERT_TRUE(eventually([&] {
        return sim->ok("diffs k0 status").find("done datagrams=4 errors=0") != std::string::npos;
    }));
    ASSERT_TRUE(eventually([&] {
        return at(samples, 1050, 2) == std::vector<int>{2612, 2615};
    })) << "got "
        << ::testing::PrintToString(at(samples, 1050, 4));
    EXPECT_EQ(at(samples, 1000, 12),
              (std::vector<int>{0, 2, 4, 6, 6, 6, 6, 6, 2612, 2612, 2612, 0}));
    EXPECT_EQ(at(tf, 1000, 12), (std::vector<int>{5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 6, 0}));
    EXPECT_EQ(at(dig, 1000, 12), (std::vector<int>{0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0}));
    EXPECT_EQ(at(tf, 1050, 4), (std::vector<int>{7, 7, 7, 7}));
}

} // namespace
