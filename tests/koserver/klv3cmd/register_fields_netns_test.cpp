// What reaches a card is what the user typed, or a refusal: every setter
// row (register_field_rows.h) writes one field of the table of register
// fields, on a simulated Kelvane3 and a simulated Kelvane3 Mini.  The
// values at the edges the command takes are found in the written word
// exactly (decoded through the table); one past each edge, the int's own
// edges, NaN and infinity are refused with an "! " line and -1, the
// word is left as it was and no write reaches the card (the byte log); where the command clamps
// (its definition says so) one past the edge is written as the edge, never cut to the bits. Every
// field of the table has a row, or a line below saying why not.

#include "fixed_ports.h"
#include "klv3sim_harness.h"
#include "ko_test/e2e_helpers.h"
#include "ko_test/tempdir.h"
#include "netns.h"
#include "private_shm.h"
#include "register_field_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::uint32_t kKelvane3 = 0x00001003;
constexpr std::uint32_t kMini = 0x00021003;
// Feature word 0: a reset detector of kind 1 (nibble 4), a glitch detector
// of kind 2 with reset crosstalk padding (nibble 6).
constexpr std::uint32_t kFeatures0 = 0x0A010000;
// Feature word 1: ringing subtraction (nibble 0), trigger C (1), the fast OTD and variable
// width CFD (2), charge sharing with crosstalk correction (4), the servo's
// bi-linear time and reset pre-time (6), fine running averages up to 4096
// (7).
constexpr std::uint32_t kFeatures1 = 0xAC080624;
// Feature word 2: the global reset generator (nibble 4) and the internal
// time frame generator with markers (6).
constexpr std::uint32_t kFeatures2 = 2 << 16 | 3 << 24;

// A reply of success: no "! " line, and a result of 0 or more (format-run
// answers the time frames that fit).
bool succeeded(const std::string &reply) {
    if (reply.starts_with("! ") || reply.find("\n! ") != std::string::npos) return false;
    const std::size_t at = reply.rfind("* ");
    if (at == std::string::npos || (at > 0 && reply[at - 1] != '\n')) return false;
    const std::string result = reply.substr(at + 2);
    return !result.empty() && std::isdigit(static_cast<unsigned char>(result[0]));
}

// The numbers the "! " lines of a reply name.
std::set<std::string> numbers_in_refusal(const std::string &reply) {
    std::set<std::string> out;
    std::istringstream in(reply);
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("! ")) continue;
        for (std::size_t at = 0; at < line.size();) {
            const bool starts = std::isdigit(static_cast<unsigned char>(line[at])) ||
                                (line[at] == '-' && at + 1 < line.size() &&
                                 std::isdigit(static_cast<unsigned char>(line[at + 1])));
            if (!starts) {
                ++at;
                continue;
            }
            std::size_t end = at + 1;
            while (end < line.size() && std::isdigit(static_cast<unsigned char>(line[end]))) ++end;
            out.insert(line.substr(at, end - at));
            at = end;
        }
    }
    return out;
}

// The preset, and whether the rows run on a system configured with its
// histogram memory and scope module (kelvane3 config on ko.server, the card
// at its fixed ports) rather than the test configuration of the other rows.
struct Preset {
    bool mini;
    bool configured;
};

class RegisterFields : public ::testing::TestWithParam<Preset> {
  protected:
    void SetUp() override {
        if (GetParam().configured) {
            KO_REQUIRE_PRIVATE_NETNS("127.0.0.2", "127.0.0.64");
            KO_REQUIRE_PRIVATE_SHM();
        } else {
            KO_REQUIRE_PRIVATE_NETNS();
        }
        sim = std::make_unique<ko_test::Klv3Sim>();
        const char *persona = GetParam().mini ? "gen2" : "gen1";
        if (GetParam().configured) {
            sim->card("c0", persona, ko_test::at_fixed_ports("127.0.0.1"));
            if (!GetParam().mini) {
                sim->ok("dma-status c0 stream 4 0 0 0 0 16");
                sim->ok("clk-lock c0 1");
            }
        } else {
            sim->card("c0", persona, "addr=127.0.0.2 port1=30123 port2=30124");
        }
        sim->ok("i2c c0 on");
        sim->ok("mdio c0 on");
        board(kFeatures0, revision());
    }
    void TearDown() override {
        c.reset();
        server.reset();
    }
    // The preset's board revision.
    static std::uint32_t revision() { return GetParam().mini ? kMini : kKelvane3; }
    // The card's board revision and feature word 0 (the others the
    // test's), and a server that has configured the system since.
    void board(std::uint32_t w0, std::uint32_t rev) {
        sim->board("c0", rev, 4, w0, kFeatures1, kFeatures2);
        c.reset();
        server.reset();
        if (GetParam().configured) {
            for (const auto &e : std::filesystem::directory_iterator("/dev/shm"))
                std::filesystem::remove(e.path());
            server = std::make_unique<ko_test::ServerProcess>(KO_SERVER_PATH);
            c = server->connect();
            // A Mini configured without a readout mode says which one it took.
            const std::string r = c->command("kelvane3 config 1 2 0 baseIP '127.0.0.0' no-udp");
            ASSERT_TRUE(r == "* 0\n" ||
                        (r.starts_with("# Kelvane3 Mini readout: ") && r.ends_with("\n* 0\n") &&
                         std::count(r.begin(), r.end(), '\n') == 2))
                << r;
            return;
        }
        // The files a command writes (the charge sharing maps) go to a
        // folder of the test's.
        server = std::make_unique<ko_test::ServerProcess>(
            KLV3CMD_SERVER_PATH, std::vector<std::string>{}, ko_test::in_folder(folder.path()));
        c = server->connect();
        ASSERT_EQ(c->command("klv3-test config 0 1 '127.0.0.2' 30123"), "* 0\n");
    }
    std::uint32_t word(const ko_test::FieldRow &r) {
        if (r.sim_log) {
            const auto sent = r.sent_word(ko_test::listed_words(sim->ok(r.sim_log)));
            EXPECT_TRUE(sent) << r.line << ": no word sent";
            return sent.value_or(0);
        }
        if (r.sim_get) return ko_test::answered_word(r, sim->ok(r.sim_get));
        return sim->regpeek("c0", r.global ? r.global_chan : 1, r.region, r.offset, 1)[0];
    }
    // The row's starting state, when it has one.
    void set_up(const ko_test::FieldRow &r) {
        if (r.sim_setup) sim->ok(r.sim_setup);
        if (r.sim_log_clear) sim->ok(r.sim_log_clear);
        if (!r.setup) return;
        const std::string reply = c->command(r.setup);
        EXPECT_TRUE(succeeded(reply)) << r.setup << "\n" << reply;
    }
    void mark(const ko_test::FieldRow &r, std::uint32_t value) {
        if (r.sim_set) {
            char line[128];
            std::snprintf(line, sizeof line, r.sim_set, value);
            sim->ok(line);
            return;
        }
        sim->regpoke("c0", r.global ? r.global_chan : 1, r.region, r.offset, {value});
    }

    ko_test::TempDir folder;
    std::unique_ptr<ko_test::Klv3Sim> sim;
    std::unique_ptr<ko_test::ServerProcess> server;
    std::unique_ptr<ko_test::TcpClient> c;
};

TEST_P(RegisterFields, EdgesAreWrittenExactlyAndWhatLiesPastThemIsRefused) {
    constexpr std::uint32_t kMark = 0x5A5A5A5A;
    std::uint32_t features0 = kFeatures0, rev = revision();
    for (const ko_test::FieldRow &r : ko_test::register_field_rows()) {
        if (!(GetParam().mini ? r.mini : r.kelvane3) || r.configured != GetParam().configured)
            continue;
        SCOPED_TRACE(r.line);
        const std::uint32_t w0 = r.features0 ? r.features0 : kFeatures0;
        const std::uint32_t r_rev = r.revision ? r.revision : revision();
        if (w0 != features0 || r_rev != rev) board(features0 = w0, rev = r_rev);
        for (const std::int64_t v : {r.min(), r.max()}) {
            const std::string line = ko_test::field_line(r, std::to_string(v));
            set_up(r);
            const std::string reply = c->command(line);
            EXPECT_TRUE(succeeded(reply)) << line << "\n" << reply;
            EXPECT_EQ(r.value_in(word(r)), r.expected(v)) << line;
        }
        // Past each edge: refused with nothing written, or, one past an edge
        // where the command clamps, written as the edge (an extreme of int
        // there may be either: some commands refuse what is far out).
        struct Past {
            std::string text;
            bool low, high, far = false;
        };
        const std::vector<Past> past = {{std::to_string(r.min() - 1), true, false},
                                        {std::to_string(r.max() + 1), false, true},
                                        {"2147483647", false, true, true},
                                        {"-2147483648", true, false, true},
                                        {"2147483648", false, true, true},
                                        {"1e300", false, true, true},
                                        {"nan", false, false},
                                        {"inf", false, false},
                                        {"(0.0/0.0)", false, false}};
        for (const Past &p : past) {
            // An extreme of int the row takes (a field of 31 bits) is no
            // value past it.
            if (p.far && (p.text == std::to_string(r.max()) || p.text == std::to_string(r.min())))
                continue;
            const std::string line = ko_test::field_line(r, p.text);
            set_up(r);
            const std::uint64_t logged = sim->log_next("c0");
            // A word the simulator cannot be given, or one the command reads
            // back as its starting state, is judged by staying as it was; a
            // word sent, by none sent.
            const bool keep = (r.sim_get && !r.sim_set) || r.setup || r.sim_log;
            const std::uint32_t before = keep && !r.sim_log ? word(r) : 0;
            if (!keep) mark(r, r.sim_set ? kMark & 0xFFFF : kMark);
            const std::string reply = c->command(line);
            const bool clamps = (p.low && r.clamp_lo) || (p.high && r.clamp_hi);
            if (clamps && !(p.far && reply.ends_with("* -1\n"))) {
                EXPECT_TRUE(succeeded(reply)) << line << "\n" << reply;
                // 1e300 as the int it stands for: past every edge.
                const std::int64_t v = static_cast<std::int64_t>(std::min(std::stod(p.text), 9e18));
                EXPECT_EQ(r.value_in(word(r)), r.expected(v)) << line;
                continue;
            }
            EXPECT_TRUE(reply.starts_with("! ") || reply.find("\n! ") != std::string::npos)
                << line << "\n"
                << reply;
            EXPECT_TRUE(reply.ends_with("* -1\n")) << line << "\n" << reply;
            // Nothing written to the card, not even a word it already held
            // (a read of its state is allowed).
            if (!r.writes_first) {
                EXPECT_EQ(ko_test::writes_of(sim->log("c0", logged, 16)).size(), 0u) << line;
            }
            // One past an edge: the refusal names the value given and the
            // range (an edge of it).  A command that keeps its value less an
            // offset or in steps (a decoded row) may name the field's own.
            if (!p.far && (p.low || p.high) && !r.decode && !r.decode_word) {
                const std::set<std::string> said = numbers_in_refusal(reply);
                const bool range =
                    said.count(std::to_string(r.min())) || said.count(std::to_string(r.max()));
                EXPECT_TRUE(said.count(p.text) && range)
                    << line << ": the refusal names no value " << p.text << " and range " << r.min()
                    << ".." << r.max() << "\n"
                    << reply;
            }
            if (r.sim_log) {
                EXPECT_EQ(ko_test::listed_words(sim->ok(r.sim_log)), std::vector<std::uint32_t>{})
                    << line;
                continue;
            }
            EXPECT_EQ(word(r), keep ? before : r.sim_set ? kMark & 0xFFFF : kMark) << line;
        }
    }
}

// The "! " lines of a reply.
std::vector<std::string> refusals(const std::string &reply) {
    std::vector<std::string> out;
    std::istringstream in(reply);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("! ")) out.push_back(line);
    return out;
}

// A card or a register offset is checked against the system the line
// names, in the library: a card the one-card system lacks, or an offset
// outside the global block, is refused with nothing sent to the card and
// nothing recorded; every refusal of a command names what was typed and
// its range, with the command's one prefix.
TEST_P(RegisterFields, CardsOffsetsAndTheirRefusals) {
    if (GetParam().configured) GTEST_SKIP() << "the test configuration's system only";
    for (const char *card : {"70", "-1", "1", "64"}) {
        SCOPED_TRACE(card);
        const std::string reply =
            c->command(std::string("kelvane3 set-sync-mode 0 lemo-radial global-reset ") + card);
        EXPECT_EQ(reply, std::string("! ERROR: Setting sync mode: klv3_set_sync_mode: "
                                     "global-reset card ") +
                             card + " is outside 0..0\n* -1\n");
    }
    EXPECT_EQ(c->command("kelvane3 set-sync-mode 0 lemo-radial global-reset 0"), "* 0\n");

    // A refused global reset generator marks no card as driving the global
    // reset: the saved sync word is the one set before it.
    const auto saved_sync_word = [&](const std::string &name) {
        const std::filesystem::path dir = folder.path() / name;
        std::filesystem::create_directories(dir);
        EXPECT_EQ(c->command("kelvane3 save-settings 0 '" + dir.string() + "'"), "* 0\n");
        std::int32_t word = -1;
        std::ifstream in(dir / "sync_mode.dat", std::ios::binary);
        in.read(reinterpret_cast<char *>(&word), sizeof word);
        return word;
    };
    ASSERT_EQ(c->command("kelvane3 set-sync-mode 0 lemo-radial"), "* 0\n");
    for (const char *line :
         {"kelvane3 set-glob-rst-gen 0 0 128 10 10 10", "kelvane3 set-glob-rst-gen 0 0 -1 10 10 10",
          "kelvane3 set-glob-rst-gen 0 0 10 10 10 10 sync 2048"}) {
        const std::string reply = c->command(line);
        EXPECT_TRUE(reply.ends_with("* -1\n")) << line << "\n" << reply;
    }
    EXPECT_EQ(saved_sync_word("refused"), 1);
    ASSERT_EQ(c->command("kelvane3 set-glob-rst-gen 0 0 10 10 10 10"), "* 0\n");
    EXPECT_EQ(saved_sync_word("taken"), 0x8001);
    // Nor does a saved sync word naming a card this system lacks (saved on
    // a larger one): restoring it is refused and records nothing.
    {
        const std::int32_t card1 = 0x8000 | 1 << 6 | 1;
        std::ofstream(folder.path() / "taken" / "sync_mode.dat", std::ios::binary)
            .write(reinterpret_cast<const char *>(&card1), sizeof card1);
        const std::string line =
            "kelvane3 restore-settings 0 '" + (folder.path() / "taken").string() + "'";
        const std::string reply = c->command(line);
        EXPECT_TRUE(reply.ends_with("* -1\n")) << line << "\n" << reply;
        EXPECT_NE(reply.find("global-reset card 1 is outside 0..0"), std::string::npos) << reply;
        EXPECT_EQ(saved_sync_word("after restore"), 0x8001);
    }

    // The global block: 16384 words.
    const int glob = GetParam().mini ? 31 : 15;
    sim->regpoke("c0", glob, 15, 0, {0x5A5A5A5A});
    sim->regpoke("c0", glob, 15, 16383, {0x5A5A5A5A});
    const auto before = sim->transactions("c0");
    for (const char *offset : {"1073741824", "16384", "-1", "-2147483648"}) {
        SCOPED_TRACE(offset);
        const std::string range = std::string(" ") + offset + " is outside 0..16383";
        for (const std::string &line :
             {std::string("kelvane3 dma write-glob-reg 0 0 ") + offset + " 5",
              std::string("kelvane3 dma read-glob-reg 0 0 ") + offset}) {
            const std::string reply = c->command(line);
            EXPECT_TRUE(reply.ends_with("* -1\n")) << line << "\n" << reply;
            EXPECT_NE(reply.find("offset" + range), std::string::npos) << line << "\n" << reply;
        }
    }
    // On the Mini the bus clock block is the qualifier's: an offset typed
    // with the block's flag (0x100000 + 5) is outside the block, never
    // register 5 of the bus clock block.
    if (GetParam().mini) {
        for (const std::string q : {"", " bus-clock"}) {
            for (const std::string &line : {"kelvane3 dma write-glob-reg 0 0 1048581 5" + q,
                                            "kelvane3 dma read-glob-reg 0 0 1048581" + q}) {
                const std::string reply = c->command(line);
                EXPECT_TRUE(reply.ends_with("* -1\n")) << line << "\n" << reply;
                EXPECT_NE(reply.find("offset 1048581 is outside 0..16383"), std::string::npos)
                    << line << "\n"
                    << reply;
            }
        }
    }
    // A card the one-card system lacks: named as typed, with the system's
    // range, on either generation.
    for (const auto &[line, refusal] : std::vector<std::pair<std::string, std::string>>{
             {"kelvane3 dma write-glob-reg 0 2 5 7",
              "! ERROR: card 2 is outside 0..0 (below 0 for all)"},
             {"kelvane3 dma write-glob-reg 0 1 16384 7",
              "! ERROR: card 1 is outside 0..0 (below 0 for all)"},
             {"kelvane3 dma read-glob-reg 0 1 5", "! ERROR: card 1 is outside 0..0"},
             {"kelvane3 dma read-glob-reg 0 -1 5", "! ERROR: card -1 is outside 0..0"}})
        EXPECT_EQ(c->command(line), refusal + "\n* -1\n") << line;
    EXPECT_EQ(c->command("kelvane3 dma write-glob-reg 0 0 16384 5"),
              "! ERROR: offset 16384 is outside 0..16383\n* -1\n");
    EXPECT_EQ(sim->transactions("c0"), before);
    EXPECT_EQ(sim->regpeek("c0", glob, 15, 0, 1)[0], 0x5A5A5A5Au);
    EXPECT_EQ(c->command("kelvane3 dma write-glob-reg 0 0 16383 5"),
              "# rc=0, Reg=0x00000005=5\n* 5\n");
    EXPECT_EQ(sim->regpeek("c0", glob, 15, 16383, 1)[0], 5u);
    EXPECT_EQ(sim->regpeek("c0", glob, 15, 0, 1)[0], 0x5A5A5A5Au);

    // The texts: the argument typed, the value typed, the range in the
    // line's terms; and a value refused before the card is asked anything
    // (none of these needs the card's state to know its range).
    EXPECT_EQ(refusals(c->command("kelvane3 set-reset-corr 0 1 10 extend 70000")),
              std::vector<std::string>{
                  "! ERROR : Expected extend (over-range ADC value) in range 0..65535 not 70000"});
    const struct {
        const char *line, *refusal;
    } tb[] = {
        {"kelvane3 set-trigger-b 0 1 100 0 0 10 10 138 10 1 1 1",
         "! ERROR: set-trigger-b: data delay 138 is outside 3..130"},
        {"kelvane3 set-trigger-b 0 1 1024 0 0 10 10 10 10 1 1 1",
         "! ERROR: set-trigger-b: arm threshold 1024 is outside 0..1023"},
        {"kelvane3 set-trigger-b 0 1 100 0 0 10 10 10 10 32 1 1",
         "! ERROR: set-trigger-b: over threshold delay 32 is outside 0..31"},
        {"kelvane3 set-trigger-b 0 1 100 0 0 10 10 10 10 1 1 1 fast-sep 33 fast-arm 10 fast-end 5",
         "! ERROR: set-trigger-b: fast-sep 33 is outside 1..32"},
        {"kelvane3 set-trigger-b 0 1 100 0 0 10 10 10 10 1 1 1 vary-cfd 32",
         "! ERROR: set-trigger-b: vary-cfd 32 is outside 0..31"},
        {"kelvane3 trigger-c set-min-width 0 1 128",
         "! ERROR: Expected Trigger-C minimum width in range 0..127, not 128"},
        {"kelvane3 dma set-fem-config 0 0 63",
         "! ERROR: Expected new card to be in range 0 to 62, not 63"},
        {"kelvane3 dma set-fem-config 0 0 3 t_crit 110",
         "! ERROR: T_crit should be in range 40 to 100 and usually about 75 C not 110. Use "
         "'force' to override"},
    };
    for (const auto &t : tb) {
        const auto txn = sim->transactions("c0");
        EXPECT_EQ(refusals(c->command(t.line)), std::vector<std::string>{t.refusal}) << t.line;
        EXPECT_EQ(sim->transactions("c0"), txn) << t.line;
    }
}

// The fields of the table no row above writes from a number, each with
// why.  A field added to the table must get a row or a line here.
const std::map<std::string, std::string> kFieldsWithoutRow = {
    // Bits and words the library sets itself, from no number a command
    // line gives: a run's control bits, the steps of a set-up sequence, the
    // flags of a set-up, words it copies.  Each is placed through its row
    // of the table (a value outside it aborts: a fault of the library, not
    // of a user).
    {"kAdcClkDither", "clock set-up: the no-dither flag"},
    {"kAdcClkLmk61e2", "Mini clock set-up: the clock source chosen"},
    {"kAdcClkMidPlane", "Kelvane4 clock set-up: the clock source chosen"},
    {"kBoardNumber", "the card's place in the system, at configuration"},
    {"kCShareEnable", "charge sharing set-up: an on/off flag"},
    {"kCShareNebTrig", "charge sharing set-up: an on/off flag"},
    {"kCShareMaskLarge", "charge sharing set-up: an on/off flag"},
    {"kCShareOverrideDiscard", "charge sharing set-up: an on/off flag"},
    {"kCShareMapHigh", "the neighbour map's top bits, packed from the geometry (kCShareMapChan)"},
    {"kCShareMapLow", "the neighbour map's low bits, packed from the geometry (kCShareMapChan)"},
    {"kClockCtlExternal", "clock set-up: the clock source"},
    {"kClockCtlMmcmReset", "clock set-up: a pulse of the MMCM reset"},
    {"kClockCtlRun", "clock set-up: the run bit"},
    {"kClockCtlTsSyncRun", "clock set-up: run on the time stamp sync, from the flags"},
    {"kClkCtlTestPattern", "Kelvane3 clock set-up: the test pattern flag"},
    {"kClkCtlDisOverTemp", "Kelvane3 clock set-up: a flag"},
    {"kClkCtlShutdown0", "Kelvane3 clock set-up: a flag"},
    {"kClkCtlShutdown123", "Kelvane3 clock set-up: a flag"},
    {"kClkCtlShutdown4", "Kelvane3 clock set-up: a flag"},
    {"kClkCtlShutdown5678", "Kelvane3 clock set-up: a flag"},
    {"kDataPathMode", "run start, scope and 10G upload: the library's mode"},
    {"kDataPathReset", "run start, scope and 10G upload: a reset pulse"},
    {"kFreqCounterStart", "a constant word that starts the frequency counters"},
    {"kK3ClockReset", "Kelvane3 clock set-up: a reset pulse"},
    {"kK3ClockRun", "Kelvane3 clock set-up and restore: the run bit"},
    {"kK3ClockTestPattern", "Kelvane3 clock set-up: the test pattern flag"},
    {"kMdioBusy", "MDIO: the connection chosen (set-connection), or the start edge"},
    {"kMiniAdcShutdown0", "Mini clock set-up: a flag"},
    {"kMiniAdcShutdown1", "Mini clock set-up: a flag"},
    {"kMiniIgnoreOverTemp", "Mini clock set-up and ADC board: a flag"},
    {"kMiniTrigIn", "synchronisation: the card's place in the chain"},
    {"kMiniTrigOut", "synchronisation: the card's place in the chain"},
    {"kMiniTrigOutDriver", "synchronisation: the card's place in the chain"},
    {"kMmcmOddEdge", "computed from the divide (odd or even)"},
    {"kScopeContPbHigh", "scope copy: the higher playback buffer, a flag"},
    {"kScopeContPbSync12", "run start: the playback sync of the bits of energy"},
    {"kScopeContPbSync14", "run start: the playback sync of the bits of energy"},
    {"kScopeContSwap", "scope read: the swap of its arguments, a flag"},
    {"kScopeDelayedStart", "scope select: a qualifier"},
    {"kScopeExtraDelay", "scope select: a qualifier"},
    {"kScopeWords", "run start: the words per stream of the scope module configured"},
    {"kTimeACount", "run control bit"},
    {"kTimeACountAll", "run control bit"},
    {"kTimeAHistogram", "run control bit"},
    {"kTimeAPlayback", "run control bit"},
    {"kTimeARun", "run control bit"},
    {"kTimeAScalers", "run control bit"},
    // The crosstalk maps are written by the crosstalk calibration from its
    // map files: the neighbour's place, flags, and a masking delay computed
    // from pre-samples and pre-time (refused outside 0..63 by the command).
    {"kXtkMapEnables", "crosstalk map: a flag per neighbour"},
    {"kXtkMapMaskDelay", "crosstalk map: computed from pre-samples and pre-time"},
    {"kXtkMapMaskMode", "crosstalk map: a qualifier (cond or uncond)"},
    {"kXtkMapMaskStretch", "crosstalk map: a qualifier"},
    {"kXtkMapMaskWidth", "crosstalk map: the value of a qualifier, in a map file"},
    {"kXtkMapNeb", "crosstalk map: the neighbour's place in the map"},
    {"kXtkMapNebEnabled", "crosstalk map: a qualifier (neb0..)"},
    {"kXtkMapStretch", "crosstalk map: a qualifier"},
    {"kXtkMapTrigger", "crosstalk map: a qualifier"},
    // A flag or a mode the command takes from a qualifier (or sets itself),
    // not from a number: nothing to be one past.
    {"kChanContLive", "qualifier"},
    {"kChanContGrade", "qualifier"},
    {"kChanContNebMode", "qualifier (set-c2c)"},
    {"kFmtSubFrames", "qualifier"},
    {"kTrigBTwoOver", "qualifier"},
    {"kTrigBEnableCfd", "qualifier"},
    {"kTrigBEnableOtd", "qualifier"},
    {"kTrigBDisableSplit", "qualifier"},
    {"kTrigBAveMode", "qualifier"},
    {"kTrigBOtdSplit", "qualifier"},
    {"kTrigBScaledLow", "qualifier"},
    {"kTrigBScaledOn", "qualifier"},
    {"kTrigBFastAve", "qualifier"},
    {"kTrigBFastOn", "qualifier"},
    {"kTrigBVaryOn", "qualifier"},
    {"kTrigBSplitTouching", "qualifier"},
    {"kTrigBFastDiff2", "qualifier"},
    {"kTrigCDetResetB", "qualifier"},
    {"kTrigCDetResetC", "qualifier"},
    {"kTrigCAveMode", "qualifier"},
    {"kTrigCTwoOver", "qualifier"},
    {"kTrigCNegative", "qualifier"},
    {"kTrigCIgnoreGlitch", "qualifier"},
    {"kDiffBaseline", "on or off"},
    {"kTrigCMagic", "on or off"},
    {"kResetAExtend", "qualifier"},
    {"kResetDetSum", "qualifier"},
    {"kResetDetMode", "qualifier"},
    {"kGlitchRunningSum", "qualifier"},
    {"kRstXtkChans", "qualifiers c0..c15"},
    {"kRstXtkEnable", "set by the command"},
    {"kRstXtkEdge", "qualifier"},
    {"kServoDivide", "qualifier"},
    {"kServoPwl", "qualifier"},
    {"kServoCal", "qualifier"},
    {"kServoCLenCode", "qualifier"},
    {"kServoCCountCode", "qualifier"},
    {"kXtkHasLen", "set by the command"},
    {"kXtkDeleteMode", "qualifier"},
    {"kXtkServoDeleteTrigB", "qualifier"},
    {"kXtkServoDelete", "qualifier"},
    {"kXtkDisableSplit", "qualifier"},
    {"kXtkDiscardFlags", "qualifiers"},
    {"kCalInternal", "set by the command"},
    {"kCalExtFall", "qualifier"},
    {"kCalTtl3", "qualifier"},
    {"kCalExtRise", "qualifier"},
    {"kCalAvoid", "qualifier"},
    {"kCShareCoincMode", "qualifier"},
    {"kTpgEnable", "set by the command"},
    {"kGrgEnable", "set by the command"},
    {"kIpxrAcqInPause", "qualifier"},
    {"kIpxrGapMode", "qualifier"},
    {"kIpxrTrigMode", "qualifier"},
    // A fraction, not an integer (set-ringing's scales).
    {"kRingScaleA", "fraction"},
    {"kRingScaleB", "fraction"},
    // Computed by the command, or rows still to be written ("pending":
    // what the simulator or the system needs first); this list only
    // shrinks.
    {"kFmtAux1Mode", "qualifier"},
    {"kFmtAux2Cont", "qualifier"},
    {"kFmtAux2Mode", "qualifier"},
    {"kCShareMapChan", "computed from the detector geometry"},
    {"kCShareMapBoard", "computed from the detector geometry"},
    {"kTimeATtlMode", "qualifier"},
    {"kTimeAScalerChans", "computed from the card's channel count"},
    {"kClockCtlUserTsSync", "qualifier"},
    {"kMmcmPhaseMux", "computed from a phase in degrees (eighths of a period)"},
    {"kTrigSelect", "no command sets it (its library edges: klv3_timing_test)"},
    {"kTpgQwords", "no command sets it (its library edges: klv3_timing_test)"},
    {"kTpgFrames", "no command sets it (its library edges: klv3_timing_test)"},
    {"kGrgSyncMode", "qualifier"},
    {"kTestPatChan", "the line's channel, resolved against the path"},
    // Set by the library itself (the readout's host port, the 10G packet
    // size), from no argument of a command: their edges and refusals are
    // in FemUdp.HostPortPacketSizeAndFrameCounterOnBothGenerations.
    {"kFemHostPort", "the readout's own port"},
    {"kFemPacketSize", "the library's own size"},
    {"kUdpPort", "the card's and the readout's own ports (FemUdp)"},
    {"kFemIpIdent", "a constant of the library"},
    {"kFemIpLength", "a constant of the library"},
    {"kFemByte", "the bytes of the MAC and IP addresses given at configuration"},
    {"kFemCtlEnable", "10G set-up: the enable bit"},
    {"kFemCtlLink", "10G set-up: the scope link, once its socket is open"},
    {"kFemCtlFarm", "10G set-up: farm mode, from the firmware's features"},
    {"kFemCtlFrameReset", "a pulse (reset-10g-frame-counter, dma read-ethernet-status)"},
    {"kFarmHostPort", "the readout's own port (FemUdp)"},
    // Library state, no card word: its edges in
    // Dummy.GlobalResetCardIsOneOfTheSystems and CardsAndOffsetsAreChecked.
    {"kSyncGrCard", "library state (set-sync-mode global-reset)"},
    {"kSyncGrOn", "set by the command"},
    {"kTimeASource", "qualifier"},
    {"kChanContSource", "from the KLV3PLAYBACK environment variable"},
    {"kMemLayoutChans", "the card's channel count"},
    {"kChanSpiChan", "transaction address: the line's channel, resolved against the path"},
    {"kChanSpiReg", "transaction address: set by the library"},
    {"kMmcmLowTime", "computed from the divide"},
    {"kMmcmHighTime", "computed from the divide"},
    {"kMmcmDelayTime", "computed from a phase in degrees"},
    {"kGainSwitchB0", "computed from stage 2 (the kGainStage2 row)"},
    {"kGainSwitchB1", "computed from stage 2 (the kGainStage2 row)"},
    {"kGainSwitchB2", "computed from stage 2 (the kGainStage2 row)"},
    {"kGainStage1Low", "computed from stage 1 (the kGainStage1 row)"},
    {"kGainStage1High", "computed from stage 1 (the kGainStage1 row)"},
    {"kResetCHoldOff", "needs a reset detector of kind 2 (its edges: klv3_chan_requests_test)"},
    // The check of set-trigger-b's enable argument (0..3), placed as its
    // two bits (the rows of kTrigBEnableCfd and kTrigBEnableOtd).
    {"kTrigBEnable", "checked as one argument, placed as two flags"},
    // Whole words: every value of 32 bits fits, so nothing is one past.
    {"kChanCont2Word", "a whole word its caller gives"},
    {"kChanContWord", "a whole word its caller gives"},
    {"kChanPlainWord", "a whole word its caller gives"},
    {"kClockControlWord", "a whole word its caller gives"},
    {"kControlWord", "a whole word its caller gives"},
    {"kDataMuxWord", "a whole word its caller gives"},
    {"kFormatWord", "a whole word its caller gives"},
    {"kIpxrColTime", "a whole word its caller gives"},
    {"kMdioCommandWord", "a whole word its caller gives"},
    {"kNumSubFramesWord", "a whole word its caller gives"},
    {"kScopeSelectWord", "a whole word its caller gives"},
    {"kTimeAWord", "a whole word its caller gives"},
    {"kTimeFixedWord", "a whole word its caller gives"},
    {"kSavedWord", "a word a save read back, written again"},
    {"kDmaBufferWord", "playback data, written whole"},
    // Words of the fan controller, on its own bus rather than a register:
    // set-point and set-controler are swept at their edges by the fan
    // commands' tests; the mode and trigger come from qualifiers.
    {"kFanMode", "qualifier"},
    {"kFanTrigger", "set by the command"},
    {"kFanSetPoint", "the fan controller's bus"},
    {"kFanPTerm", "the fan controller's bus"},
    {"kFanITerm", "the fan controller's bus"},
    // Set at configuration from the mode requested, from no number a
    // command line gives.
    {"kReadoutMode", "configuration: the Mini's readout mode"},
};

// Every field of the table is written by a row above, or said above why
// not; a name listed above that a row writes, or that the table no longer
// has, is a stale line.
TEST(RegisterFieldRows, EveryFieldOfTheTableHasARow) {
    std::ifstream in(KO_FIELDS_HEADER);
    ASSERT_TRUE(in) << KO_FIELDS_HEADER;
    std::stringstream text;
    text << in.rdbuf();
    const std::string header = text.str();
    const std::regex decl(R"(inline constexpr (?:Whole)?Field (k[A-Za-z0-9_]+))");
    std::set<std::string> table;
    for (auto it = std::sregex_iterator(header.begin(), header.end(), decl);
         it != std::sregex_iterator(); ++it)
        table.insert((*it)[1]);
    ASSERT_GT(table.size(), 100u);
    std::set<std::string> rows;
    for (const ko_test::FieldRow &r : ko_test::register_field_rows()) {
        ASSERT_NE(r.name, nullptr) << r.line;
        EXPECT_TRUE(table.count(r.name))
            << r.name << " (" << r.line << ") is no field of the table";
        rows.insert(r.name);
    }
    for (const std::string &f : table)
        EXPECT_TRUE(rows.count(f) || kFieldsWithoutRow.count(f))
            << f << ": a field of the table that no setter row writes";
    for (const auto &[f, why] : kFieldsWithoutRow) {
        EXPECT_TRUE(table.count(f)) << f << " is listed without a row but is no field";
        EXPECT_FALSE(rows.count(f)) << f << " has a row now: remove it from the list";
    }
}

INSTANTIATE_TEST_SUITE_P(Presets, RegisterFields,
                         ::testing::Values(Preset{false, false}, Preset{true, false},
                                           Preset{false, true}, Preset{true, true}),
                         [](const auto &info) {
                             return std::string(info.param.mini ? "Mini" : "Kelvane3") +
                                    (info.param.configured ? "Configured" : "");
                         });

} // namespace
