// The `kelvane3` configuration, set-up and run commands through a real
// session against simulated cards: systems of each generation configured
// from their base address (the cards at 127.0.0.1 and up on the fixed
// ports, in a private network namespace) with the Mini's readout modes
// reaching its card, clock keywords reaching the clock devices, format
// keywords giving the format words, run starts paused or counting, the
// run flags kept by a start that reads back, the progress monitor and the
// Mini's diagnostic histogrammer.  Modules have fixed names: a private
// /dev/shm too.

#include "fixed_ports.h"
#include "klv3sim_harness.h"
#include "ko_test/e2e_helpers.h"
#include "netns.h"
#include "private_shm.h"

#include "datamod/img_mod.h"
#include "klv3/scope/kelvane3_scope_mode.h"
#include "klv3/scope/kelvane3_scope_raw.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Lines = std::vector<std::string>;
using Words = std::vector<std::uint32_t>;

constexpr std::uint32_t kKelvane3 = 0x00001003;
constexpr std::uint32_t kMini = 0x00021003;
constexpr std::uint32_t kKelvane4 = 0x00031003;
// Feature word 2: output format 3 (event time stamps).
constexpr std::uint32_t kTimeStamps = 0x30;

const char *const kNames[] = {"c0", "c1"};
// Cards from a base address of 127.0.0.0 and card index 0.
const char *const kAddrs[] = {"127.0.0.1", "127.0.0.2"};

struct Card {
    const char *persona;
    std::uint32_t revision;
    std::uint32_t w2 = 0;
};

class RunCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        // The host's 10G addresses of cards 0 and 1 too.
        KO_REQUIRE_PRIVATE_NETNS("127.0.0.2", "127.0.0.64", "127.0.0.68");
        KO_REQUIRE_PRIVATE_SHM();
        sim = std::make_unique<ko_test::Klv3Sim>();
    }
    void TearDown() override {
        c.reset();
        server.reset();
    }

    // Places the cards (4 channel slots each, hardware scalers of 16 frames
    // on a Kelvane3, PLLs that lock) and starts a fresh ko.server.
    void start(const std::vector<Card> &cards) {
        c.reset();
        server.reset();
        // The modules of the last server's systems.
        for (const auto &e : std::filesystem::directory_iterator("/dev/shm"))
            std::filesystem::remove(e.path());
        for (std::size_t i = 0; i < cards.size(); ++i) {
            const std::string n = kNames[i];
            sim->card(n, cards[i].persona, ko_test::at_fixed_ports(kAddrs[i]));
            sim->ok("clear " + n);
            sim->board(n, cards[i].revision, 4, 0, 0, cards[i].w2);
            if (std::string(cards[i].persona) == "gen1") {
                sim->ok("dma-status " + n + " stream 4 0 0 0 0 16");
                sim->ok("clk-lock " + n + " 1");
            }
        }
        server = std::make_unique<ko_test::ServerProcess>(KO_SERVER_PATH);
        c = server->connect();
    }
    // A system of `ncards` without a scope module or data links.
    std::string config(int ncards, const std::string &keywords = "") {
        return cmd("kelvane3 config " + std::to_string(ncards) +
                   " 2 0 baseIP '127.0.0.0' no-create no-udp " + keywords);
    }
    std::string cmd(const std::string &line) { return c->command(line); }
    // The run-flag words the library was asked to set since the last call.
    std::string run_flag_requests() {
        std::string out;
        const std::string text = server->process().output();
        const std::string key = "Trying to set run_flags=";
        for (auto at = text.find(key, seen_); at != std::string::npos; at = text.find(key, at + 1))
            out += text.substr(at + key.size(), 8) + " ";
        seen_ = text.size();
        return out;
    }
    // The clock devices' writes of a card.
    Lines clock_writes(const std::string &card) {
        std::istringstream in(sim->ok("clk-log " + card));
        Lines out;
        for (std::string l; std::getline(in, l);)
            if (l.rfind("* ", 0) == 0 && l != "* end") out.push_back(l.substr(2));
        sim->ok("clk-log-clear " + card);
        return out;
    }
    // The card processor's commands: "SUB MASK PAYLOAD..." each.
    Lines processor_commands(const std::string &card) {
        std::istringstream in(sim->ok("dma " + card + " log"));
        Lines out;
        for (std::string l; std::getline(in, l);) {
            if (l.rfind("* end", 0) == 0 || l.rfind("* ", 0) != 0) continue;
            const std::string rest = l.substr(2);
            out.push_back(rest.substr(rest.find(' ') + 1));
        }
        sim->ok("dma " + card + " log-clear");
        return out;
    }

    std::unique_ptr<ko_test::Klv3Sim> sim;
    std::unique_ptr<ko_test::ServerProcess> server;
    std::unique_ptr<ko_test::TcpClient> c;
    std::size_t seen_ = 0;
};

TEST_F(RunCommands, EachGenerationAndTheMiniReadoutModes) {
    const struct {
        const char *what;
        std::vector<Card> cards;
        const char *keywords;
        int num_chan;
        int mode;            // the readout mode asked of a Mini, -1: not a Mini
        const char *another; // the same request with another readout mode
    } cases[] = {
        {"Kelvane3, one card", {{"gen1", kKelvane3}}, "", 4, -1, ""},
        {"Kelvane4, two cards", {{"gen2", kKelvane4}, {"gen2", kKelvane4}}, "", 8, -1, ""},
        {"Mini, library's choice", {{"gen2", kMini, kTimeStamps}}, "", 4, 0, "passive"},
        {"Mini, frames and scalers",
         {{"gen2", kMini, kTimeStamps}, {"gen2", kMini, kTimeStamps}},
         "send-hist-frames send-scalars",
         8,
         3,
         "passive"},
        {"Mini, passive event list",
         {{"gen2", kMini, kTimeStamps}},
         "passive send-hist-list",
         4,
         260,
         "passive"},
        {"Mini, limited channels",
         {{"gen2", kMini, kTimeStamps}},
         "nchan 3 send-hist-list",
         3,
         4,
         "nchan 3 passive"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        start(k.cards);
        const int n = static_cast<int>(k.cards.size());
        // A Mini left to the library's choice says which readout it took
        // and what a card that sends histogram frames needs.
        const std::string note =
            k.mode == 0 ? "# Kelvane3 Mini readout: event lists and scalers (the default); for "
                          "cards that send histogram frames give send-hist-frames send-scalars "
                          "on the kelvane3 config line\n"
                        : "";
        ASSERT_EQ(config(n, k.keywords), note + "* 0\n") << server->process().output();
        EXPECT_EQ(cmd("%kelvane3_num_chan"), "* " + std::to_string(k.num_chan) + "\n");
        if (k.mode < 0) continue;
        // The card takes the low three bits; the library's choice is 5.
        const std::uint32_t word = k.mode == 0 ? 5u : static_cast<std::uint32_t>(k.mode & 7);
        for (int i = 0; i < n; ++i) EXPECT_EQ(sim->peek(kNames[i], "statics", 0), Words{word});
        // The identical request: the same path; another mode of the same
        // Mini: the library's refusal.
        EXPECT_EQ(config(n, k.keywords), note + "* 0\n");
        EXPECT_EQ(config(n, k.another),
                  "! ERROR klv3_config: Cannot change readoutmode of Kelvane3mini. previous=" +
                      std::to_string(k.mode) +
                      ", requested=256 Please restart application (kelvane3.server)\n* -1\n");
    }

    // A card that does not answer: the library's text, nothing opened.
    start({{"gen1", kKelvane3}});
    sim->ok("refuse c0 on");
    EXPECT_EQ(config(1), "! ERROR klv3_config: klv3_config: Cannot initialise Fem 127.0.0.1 on "
                         "port 30123: the card at 127.0.0.1:30123 does not answer (no connection "
                         "on its ports): check that the card, or the simulator standing for it, "
                         "runs\n* -1\n");
    EXPECT_EQ(cmd("%kelvane3_num_chan"),
              "! Cannot find variable kelvane3_num_chan\n#                 "
              "  ^\n! Unexpected character in input\n* -1\n");
    sim->ok("refuse c0 off");
    EXPECT_EQ(config(1), "* 0\n");
}

TEST_F(RunCommands, ClockKeywordsReachTheClockDevices) {
    start({{"gen1", kKelvane3}});
    ASSERT_EQ(config(1), "* 0\n");
    clock_writes("c0");
    // Lines of the crystal set-up with the default delays, then what each
    // form changes.
    const Lines crystal = clock_writes("c0");
    ASSERT_EQ(cmd("kelvane3 setup-clocks 0 -1"), "* 0\n");
    const Lines base = clock_writes("c0");
    ASSERT_EQ(base.size(), 11u);
    EXPECT_EQ(base[0], "spi 0x0 0x80000000 0x100 0x101 0x102 0x10103 0x104 0x105 0x106 0x107 "
                       "0x6800000e");
    const struct {
        const char *keywords;
        std::size_t line;
        std::string want;
    } cases[] = {
        {"xtal", 0, base[0]},
        {"ext master", 0,
         "spi 0x0 0x80000000 0x10100 0x10101 0x10102 0x10103 0x10104 0x10105 0x10106 0x10107 "
         "0x6800000e"},
        {"fpga", 0,
         "spi 0x0 0x80000000 0x100 0x101 0x102 0x10103 0x104 0x105 0x106 0x107 0x4800000e"},
        {"no-dither tp-enb 2", 6, "spi 0x5 0xc000ff"},
        {"no-dither tp-enb 2", 10, "glob 0x0 0x101"},
        {"dis-over-temp shutdown0 shutdown123 shutdown4 shutdown5678", 6, "spi 0x5 0x3fff"},
        {"adc-del 4 fpga-del 3", 3,
         "spi 0x2 0x80000000 0x12070800 0x70831 0x70832 0x70443 0x70444 0x70445 0x70446 0x70447 "
         "0x10000908 0xa0022a09 0x82000b 0x28a000d 0x830640e 0x8806400f"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.keywords);
        ASSERT_EQ(cmd(std::string("kelvane3 setup-clocks 0 0 ") + k.keywords), "* 0\n");
        const Lines got = clock_writes("c0");
        ASSERT_GT(got.size(), k.line);
        EXPECT_EQ(got[k.line], k.want);
    }
    // Refusals write nothing.
    EXPECT_EQ(cmd("kelvane3 setup-clocks 0 0 int ext"), "! Please specify 1 clock source\n* -1\n");
    EXPECT_EQ(
        cmd("kelvane3 setup-clocks 0 0 tp-enb 6"),
        "! ERROR setting clocks:klv3_clocks_setup: test pattern type 6 is outside 0..3\n* -1\n");
    EXPECT_EQ(cmd("kelvane3 setup-clocks 0 0 adc-del 20"),
              "! ERROR setting clocks:setup-clocks: adc clock delay 20 is outside 0..15\n* -1\n");
    EXPECT_EQ(cmd("kelvane3 setup-clocks 0 3"),
              "! ERROR setting clocks:klv3_clocks_setup_int: illegal card specified (3)\n* -3\n");
    EXPECT_TRUE(clock_writes("c0").empty());
    // A PLL that never locks: the library's text.
    sim->ok("clk-lock c0 never");
    const std::string r = cmd("kelvane3 setup-clocks 0 0");
    EXPECT_EQ(r.rfind("! ERROR setting clocks:klv3_clocks_setup: Timeout waiting for Lock", 0), 0u)
        << r;
    EXPECT_EQ(r.substr(r.size() - 5), "* -1\n");
}

TEST_F(RunCommands, FormatKeywordsGiveTheFormatWords) {
    start({{"gen1", kKelvane3, kTimeStamps}});
    ASSERT_EQ(config(1), "* 0\n");
    ko_test::TempDir dir;
    const std::string root = (dir / "lm").string();
    const struct {
        std::string args;
        std::uint32_t word; // format word of channel 1
    } cases[] = {
        {"1", 0},
        {"1 10", 2u << 21},
        {"1 1", 11u << 21},
        {"1 aux1-top good-grade 5", 15u << 4 | 5u << 8},
        // Aux bins times energy bins within the channel's buffer.
        {"1 2 aux1-bot", 10u << 21 | 5u << 4},
        {"1 aux1-pileup", 7u << 4},
        {"1 6 aux1-cshare 0", 6u << 21 | 10u << 4},
        {"1 8 aux1-cshare 2", 4u << 21 | 11u << 4},
        {"1 4 nbits-aux8 aux-rst-and-time", 8u << 21 | 3u << 25 | 5u << 28},
        {"1 8 nbits-aux4 aux-neb-rst-timex8 pileup-reject",
         4u << 21 | 1u << 25 | 7u << 28 | 0x80000000u},
        {"1 aux-width cshare-mark", 1u << 28 | 2u},
        {"1 cshare-delete", 4u},
        {"1 sub-frames 1", 0},
        {"1 list-mode '" + root + "'", 8u},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.args);
        const std::string r = cmd("kelvane3 format-run 0 " + k.args);
        EXPECT_EQ(r.substr(0, 26), "# kelvane3 resize type=0, ") << r;
        EXPECT_NE(r.find("# kelvane3 resize type=1, (9, 4, "), std::string::npos) << r;
        EXPECT_EQ(r.rfind("! ", 0), std::string::npos) << r;
        EXPECT_EQ(sim->regpeek("c0", 1, 0, 28), Words{k.word});
        EXPECT_EQ(sim->regpeek("c0", 0, 0, 28), Words{0u}); // other channels untouched
    }
    // List mode wrote the channel's file; the next format closed it.
    EXPECT_TRUE(std::filesystem::exists(root + "_ch01.dat"));

    // Sub-frames: every channel, the scaler handles sized by them.
    const std::string sub = cmd("kelvane3 format-run 0 -1 10 sub-frames 4");
    EXPECT_NE(sub.find("# kelvane3 resize type=1, (9, 16, "), std::string::npos) << sub;

    // Regions of interest (a card that keeps them in its registers) are
    // reset with 12 energy bits only.
    start({{"gen1", kKelvane3}});
    ASSERT_EQ(config(1), "* 0\n");
    sim->regpoke("c0", 2, 4, 100, {0xABCD});
    std::string r = cmd("kelvane3 format-run 0 2 10");
    ASSERT_EQ(r.find("! "), std::string::npos) << r;
    EXPECT_EQ(sim->regpeek("c0", 2, 4, 100), Words{0xABCD});
    r = cmd("kelvane3 format-run 0 2");
    ASSERT_EQ(r.find("! "), std::string::npos) << r;
    EXPECT_NE(sim->regpeek("c0", 2, 4, 100), Words{0xABCD});
}

} // namespace

namespace {

// Bits of timing register A (global 2): run and count enable.
constexpr std::uint32_t kRun = 1u << 28, kCountEnable = 1u << 29;

TEST_F(RunCommands, StartPausedOrCountingAndTheRunFlagsOfARead) {
    start({{"gen1", kKelvane3}});
    ASSERT_EQ(config(1), "* 0\n");
    run_flag_requests();
    const auto timing_a = [&] { return sim->regpeek("c0", 15, 15, 2)[0]; };

    // Without a scope module the selection cannot be reloaded from it.
    EXPECT_EQ(cmd("kelvane3 start 0"), "! ERROR updating scope settings from module: "
                                       "klv3_scope_settings_from_mod: Scope Module not defined\n* "
                                       "-7\n");
    EXPECT_EQ(timing_a() & (kRun | kCountEnable), 0u);
    EXPECT_EQ(cmd("kelvane3 start 0 no-set"), "* 0\n");
    EXPECT_EQ(timing_a() & (kRun | kCountEnable), kRun | kCountEnable);
    EXPECT_EQ(cmd("kelvane3 start 0 -1 no-set pause"), "* 0\n");
    EXPECT_EQ(timing_a() & (kRun | kCountEnable), kRun);
    EXPECT_EQ(cmd("kelvane3 start 0 1 no-set"),
              "! ERROR starting system: klv3_system_start: invalid card 1\n* -3\n");
    EXPECT_EQ(run_flag_requests(), "");

    // A read back: scope mode for this run only, whether the read fails
    // (no scope memory here) or the start itself does.
    EXPECT_EQ(cmd("kelvane3 start 0 no-set read"),
              "! ERROR reading scope data klv3_read_scope_data: data buffer has not been "
              "defined\n* -1\n");
    EXPECT_EQ(run_flag_requests(), "0000000E 0000000C ");
    ASSERT_EQ(cmd("kelvane3 set-run-mode 0 no-hist circ-buffer"),
              "! ERROR: Cannot set run flags : klv3_set_run_flags: path 0, flags=00000104, Circulr "
              "buffer mode only available with 64 bit event list mode or Kelvane3Mini with 64 bit "
              "time frame.\n* -1\n");
    ASSERT_EQ(cmd("kelvane3 set-run-mode 0 no-hist playback"), "* 0\n");
    run_flag_requests();
    sim->ok("fault c0 2 error 7"); // the write of timing register A fails
    EXPECT_EQ(cmd("kelvane3 start 0 no-set read"),
              "! ERROR starting system: klv3_system_start: Error writing Global Timing reg A "
              "klv3_write_glob_reg: at offset 0x2 array of values: returns -5\n* -5\n");
    EXPECT_EQ(run_flag_requests(), "00000007 00000005 ");
    EXPECT_EQ(cmd("kelvane3 read-scope-data 0 0"),
              "! ERROR klv3_read_scope_data: data buffer has not been defined\n* -1\n");
}

TEST_F(RunCommands, ProgressOnceToAFrameCountAndUntilTwoInterrupts) {
    start({{"gen1", kKelvane3}});
    ASSERT_EQ(config(1), "* 0\n");
    const auto report = [](int n) {
        return "# Completed=" + std::to_string(n) +
               ", Flags=0x00000000, busy=0, furthest_frame=0\n";
    };
    sim->ok("check-desc c0 4 5");
    EXPECT_EQ(cmd("kelvane3 check-progress 0 once"), report(5) + "* 5\n");
    EXPECT_EQ(cmd("kelvane3 check-progress 0 busy once"), report(5) + "* 5\n");

    // Polls until the card has completed the frames asked for.
    sim->ok("check-desc c0 4 3");
    c->send_line("kelvane3 check-progress 0 num-t 7");
    EXPECT_EQ(ko_test::crlf_to_lf(c->read_until_contains("Completed=3,")).substr(0, 13),
              "# Completed=3");
    sim->ok("check-desc c0 4 7");
    const std::string rest = ko_test::crlf_to_lf(c->read_until());
    EXPECT_EQ(rest.substr(rest.find("# Completed=7")), report(7) + "# Finished\n* 7\n> ");

    // Without a target it runs until the second ^C; each ^C shows every
    // channel record of the card.
    std::string channels;
    for (int ch = 0; ch < 16; ++ch)
        channels +=
            "# Card 0, chan of card=" + std::to_string(ch) + " : busy=0, cur_tf=0, cur_tf_ext=0\n";
    c->send_line("kelvane3 check-progress 0");
    std::string seen = c->read_until_contains("Completed=7,");
    server->process().signal(SIGINT);
    seen += c->read_until_contains("chan of card=15 :");
    server->process().signal(SIGINT);
    seen += c->read_until();
    EXPECT_EQ(ko_test::crlf_to_lf(seen),
              report(7) + report(7) + channels + report(7) + channels + "* 7\n> ");
    EXPECT_EQ(cmd("kelvane3 check-progress 5 once"),
              "! ERROR: Cannot read progress: klv3_scaler_check_progress_details: invalid path "
              "5\n* -1\n");
}

TEST_F(RunCommands, SettingsCheckAndProcessorDebugLevels) {
    start({{"gen1", kKelvane3}});
    ASSERT_EQ(config(1), "* 0\n");
    EXPECT_EQ(cmd("kelvane3 check-settings 0"), "* 0\n");
    EXPECT_EQ(cmd("kelvane3 check-settings 0 3"), "* 0\n");
    EXPECT_EQ(cmd("kelvane3 check-settings 0 4"),
              "! ERROR Checking settings :klv3_resolve_path: chan=4 out of range 0..3\n* -6\n");
    processor_commands("c0");
    const struct {
        const char *keywords;
        Lines sent; // sub-command and level of each processor
    } cases[] = {
        {"ppc1 quiet", {"14 0x0"}},
        {"ppc2 sparse", {"15 0x1"}},
        {"ppc1 normal", {"14 0x2"}},
        {"ppc1 ppc2 verbose", {"14 0x3", "15 0x3"}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.keywords);
        EXPECT_EQ(cmd(std::string("kelvane3 dma set-ppc-debuglevel 0 -1 ") + k.keywords), "* 0\n");
        EXPECT_EQ(processor_commands("c0"), k.sent);
    }
    EXPECT_EQ(cmd("kelvane3 dma set-ppc-debuglevel 0 0 ppc1 ppc2 quiet normal"),
              "! Please Specify 1 debug level\n* -1\n");
    // A processor that refuses: its result word.
    sim->ok("personality c0 14 9");
    EXPECT_EQ(cmd("kelvane3 dma set-ppc-debuglevel 0 0 ppc1 sparse"),
              "! ERROR klv3_set_ppc_debuglevel: Error writing debug level 1: return code 9\n* 9\n");
}

} // namespace

namespace {

TEST_F(RunCommands, MiniDiagnosticHistogrammer) {
    start({{"gen2", kMini, kTimeStamps}});
    ASSERT_EQ(config(1, "send-hist-frames"), "* 0\n");
    run_flag_requests();
    processor_commands("c0");
    // The layout keeps the channel count in bits 24-29 and the energy bits
    // of the format (12 after config) in bits 20-23.
    const auto resized = [](const std::string &r) {
        return r.find("# kelvane3 resize type=3, ") != std::string::npos;
    };
    const struct {
        const char *keywords;
        std::string layout_line;
        std::string flags;
        std::string sent;
    } cases[] = {
        {"on", "# Setting memory layout=79757312=04C10000\n", "0000001C ", "2 0x4c10000"},
        {"all", "# Setting memory layout=79773696=04C14000\n", "00000010 ", "2 0x4c14000"},
        {"", "# Setting memory layout=79691776=04C00000\n", "00000000 ", "2 0x4c00000"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.keywords);
        run_flag_requests();
        const std::string r = cmd(std::string("kelvane3 setup-diag 0 ") + k.keywords);
        EXPECT_EQ(r.substr(0, k.layout_line.size()), k.layout_line) << r;
        EXPECT_TRUE(resized(r)) << r;
        EXPECT_EQ(r.substr(r.size() - 4), "* 0\n");
        EXPECT_EQ(run_flag_requests(), k.flags);
        EXPECT_EQ(processor_commands("c0"), Lines{k.sent});
    }
    // A card that refuses the layout: the line without a class, a failure.
    sim->ok("personality c0 2 5");
    EXPECT_EQ(cmd("kelvane3 setup-diag 0 on"),
              "# Setting memory layout=79757312=04C10000\n! ERROR: Cannot configure memory : "
              "klv3_dma_config_memory: Error writing stream_mask 0x4c10000: return code 5\n* -1\n");
}

} // namespace

namespace {

// The simulator's sample n of scope buffer b of the card of pattern number
// k (stream6 in the simulator's README).
std::uint16_t scope_pattern(int k, int b, std::uint64_t n) {
    const std::uint64_t m = n / 2;
    if (n % 2 == 0) return static_cast<std::uint16_t>(m & 0xFFFF);
    return static_cast<std::uint16_t>(k << 12 | b << 8 | ((m >> 16) & 0xFF));
}

// The server's scope module, mapped in this process too.  A buffer's
// samples follow each other from its first stream's sample 0.
struct ScopeView {
    mh_com *head = nullptr;
    KLV3ScopeModule *mod = nullptr;
    explicit ScopeView(const char *name) {
        mh_data *data = nullptr;
        if (_os_link(&name, &head, &data, nullptr, nullptr) == 0)
            mod = reinterpret_cast<KLV3ScopeModule *>(data);
    }
    ~ScopeView() {
        if (head) munlink(head);
    }
    ScopeView(const ScopeView &) = delete;
    ScopeView &operator=(const ScopeView &) = delete;
    // The first sample of `count` of buffer b (module stream 3 * (b - 2))
    // that differs from the card's pattern, as text; empty when all match.
    std::string mismatch(int card, int b, std::uint64_t count) const {
        const std::uint16_t *at = klv3_scope_mod_get_ptr(mod, card, 3 * (b - 2));
        if (!at) return "no samples";
        for (std::uint64_t n = 0; n < count; ++n)
            if (at[n] != scope_pattern(0, b, n))
                return "sample " + std::to_string(n) + " is " + std::to_string(at[n]);
        return {};
    }
    void clear(int card, int b, std::uint64_t count) {
        std::memset(klv3_scope_mod_get_ptr(mod, card, 3 * (b - 2)), 0xA5, 2 * count);
    }
    // Bytes from buffer 2's first sample to buffer 3's: the room the
    // module keeps for a buffer.
    std::ptrdiff_t place(int card) const {
        const auto *b2 = reinterpret_cast<const char *>(klv3_scope_mod_get_ptr(mod, card, 0));
        const auto *b3 = reinterpret_cast<const char *>(klv3_scope_mod_get_ptr(mod, card, 3));
        return b2 && b3 ? b3 - b2 : -1;
    }
};

// A Kelvane3 of two scope buffers of `bytes` each, in frames of 4096 bytes,
// configured with its scope module and its 10G link.  The buffers' sizes
// are those the card's memory layout gives them: `kelvane3 config` lays
// out the card's memory afresh.
void configure_scope_card(ko_test::Klv3Sim &sim, ko_test::TcpClient &c, int bytes) {
    sim.ok("stream6 c0 block 4096");
    for (int b : {2, 3}) sim.ok("dma c0 size " + std::to_string(b) + " " + std::to_string(bytes));
    ASSERT_EQ(c.command("kelvane3 config 1 2 0 baseIP '127.0.0.0'"), "* 0\n");
}

// A Kelvane3 configured with its scope module and its 10G link (host
// 127.0.0.64, card 127.0.0.65, data port 30124): a run started with
// `read` brings its scope buffers back into the module, and
// `read-scope-data` asks for lost frames again unless `test` is given.
TEST_F(RunCommands, ScopeDataComeBackOverTheDataLink) {
    start({{"gen1", kKelvane3}});
    constexpr int kBytes = 4 * 4096; // 4 frames of each buffer
    configure_scope_card(*sim, *c, kBytes);
    ASSERT_FALSE(HasFatalFailure()) << server->process().output();
    run_flag_requests();
    ScopeView view("klv3_scope0");
    ASSERT_NE(view.mod, nullptr);
    ASSERT_EQ(view.place(0), kBytes);

    EXPECT_EQ(cmd("kelvane3 start 0 read"), "* 4\n") << server->process().output();
    EXPECT_EQ(run_flag_requests(), "0000000E 0000000C ");
    for (int b : {2, 3}) EXPECT_EQ(view.mismatch(0, b, kBytes / 2), "") << b;

    // Resends asked of the card since the last call.
    std::string asked;
    const auto resends = [&] {
        const std::string all = sim->ok("stream6 c0 resends");
        std::string r = all.substr(std::min(all.size(), all.find("resends") + 7 + asked.size()));
        asked = all.substr(all.find("resends") + 7);
        while (!asked.empty() && (asked.back() == '\n' || asked.back() == '\r')) asked.pop_back();
        while (!r.empty() && (r.back() == '\n' || r.back() == '\r')) r.pop_back();
        return r;
    };
    const struct {
        const char *what;
        std::vector<std::string> faults;
        const char *command;
        std::string reply;
        std::string resent;
        bool whole; // both buffers arrive
    } cases[] = {
        {"whole", {}, "kelvane3 read-scope-data 0 0", "* 4\n", "", true},
        {"a lost frame asked for again",
         {"drop 1 0"},
         "kelvane3 read-scope-data 0 -1",
         "* 4\n",
         " 1+1",
         true},
        {"a lost frame counted without retries",
         {"drop 1 0"},
         "kelvane3 read-scope-data 0 0 test",
         "* 4\n",
         "",
         false},
        // Asked for again until nothing has come for 5 s: two passes of 3 s.
        {"a frame the card never resends",
         {"noresend", "drop 2 0"},
         "kelvane3 read-scope-data 0 0",
         "! ERROR klv3_read_data_10g: card 0 sent nothing for 5.0 s; 1 frame missing of 4: 2\n* "
         "-1\n",
         " 2+1 2+1",
         false},
        {"nothing sent",
         {"silent"},
         "kelvane3 read-scope-data 0 0 test",
         "! ERROR klv3_read_data_10g: No frames received => lockout ?\n* -1\n",
         "",
         false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        sim->ok("stream6 c0 faults-clear");
        for (const auto &f : k.faults) sim->ok("stream6 c0 fault " + f);
        for (int b : {2, 3}) view.clear(0, b, kBytes / 2);
        EXPECT_EQ(cmd(k.command), k.reply);
        const std::string resent = resends();
        if (k.resent == " 1+1") {
            // Frame 1 is asked for again, frame 0 never.  The frames after it
            // may be asked for with it: a sender held up by a loaded
            // machine's scheduler past the pause that ends a pass has not
            // sent them yet, and their resend is whole all the same.
            EXPECT_TRUE(resent == " 1+1" || resent == " 1+2" || resent == " 1+3") << resent;
        } else {
            EXPECT_EQ(resent, k.resent);
        }
        if (k.whole) {
            for (int b : {2, 3}) EXPECT_EQ(view.mismatch(0, b, kBytes / 2), "") << b;
        } else if (k.faults == std::vector<std::string>{"drop 1 0"}) {
            // Without retries the lost frame stays a gap.
            EXPECT_EQ(view.mismatch(0, 2, kBytes / 2).substr(0, 12), "sample 2048 ");
            EXPECT_EQ(view.mismatch(0, 3, kBytes / 2), "");
        }
    }
}

// `kelvane3 config` gives the data sockets the buffers `set-udp-buffers`
// gives by default (here run as root: the whole size asked, which the
// kernel doubles); the command still changes them.  A read finishes and is
// right with 2 % of every transmission lost and each transfer's last
// datagram lost, and a read that could only ask again stops when its
// client leaves: the next session is served at once.
TEST_F(RunCommands, ConfigSizesTheDataSocketsAndReadsFinishThroughLossOrStopWithTheirClient) {
    start({{"gen1", kKelvane3}});
    constexpr int kBytes = 64 * 4096; // 64 frames of each buffer
    configure_scope_card(*sim, *c, kBytes);
    ASSERT_FALSE(HasFatalFailure()) << server->process().output();
    EXPECT_EQ(cmd("kelvane3 dma get-udp-buffers 0 0"),
              "# Card 0: Scope=1048576000, Hist  C0=256000000\n* 256000000\n");
    EXPECT_EQ(cmd("kelvane3 dma set-udp-buffers 0 0 100000 200000"), "* 0\n");
    EXPECT_EQ(cmd("kelvane3 dma get-udp-buffers 0 0"),
              "# Card 0: Scope=400000, Hist  C0=200000\n* 200000\n");
    ScopeView view("klv3_scope0");
    ASSERT_NE(view.mod, nullptr);

    sim->ok("stream6 c0 fault lose 20000");
    sim->ok("stream6 c0 fault droplast always");
    for (int b : {2, 3}) view.clear(0, b, kBytes / 2);
    EXPECT_EQ(cmd("kelvane3 read-scope-data 0 0"), "* 64\n");
    for (int b : {2, 3}) EXPECT_EQ(view.mismatch(0, b, kBytes / 2), "") << b;

    sim->ok("stream6 c0 faults-clear");
    sim->ok("stream6 c0 fault noresend");
    sim->ok("stream6 c0 fault drop 3 0");
    auto leaving = server->connect();
    leaving->send_line("kelvane3 read-scope-data 0 0");
    // Gone while the read asks the card again (a card that sends nothing
    // is given up after two passes, 6 s).
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sim->ok("stream6 c0 status").find("resends=0") != std::string::npos &&
           std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    leaving->reset(); // gone: its connection is reset
    leaving.reset();
    EXPECT_EQ(server->connect()->command("7", std::chrono::seconds(4)), "* 7\n");
}

// The same configuration again lays out the card's memory with the layout
// word 0x1c000, whose bits name no stream: the scope buffers keep their
// sizes and their data still arrive.  A buffer that holds nothing sends no
// frames, which is a failure, not a read of nothing.
TEST_F(RunCommands, ScopeDataAfterASecondConfigAndFromAnEmptyBuffer) {
    start({{"gen1", kKelvane3}});
    constexpr int kBytes = 4 * 4096;
    configure_scope_card(*sim, *c, kBytes);
    ASSERT_FALSE(HasFatalFailure()) << server->process().output();
    ScopeView view("klv3_scope0");
    ASSERT_NE(view.mod, nullptr);
    processor_commands("c0");
    const struct {
        const char *what;
        std::string setup;   // a simulator line first ("" for none)
        std::string command; // then this
        std::string reply;
        bool whole; // both buffers arrive
    } cases[] = {
        {"the same configuration again", "", "kelvane3 config 1 2 0 baseIP '127.0.0.0'", "* 0\n",
         false},
        {"a read after it", "", "kelvane3 read-scope-data 0 0", "* 4\n", true},
        {"a buffer that holds nothing", "stream6 c0 buffer 2 0", "kelvane3 read-scope-data 0 0",
         "! ERROR klv3_read_data_10g: No frames received => lockout ?\n* -1\n", false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        if (!k.setup.empty()) sim->ok(k.setup);
        for (int b : {2, 3}) view.clear(0, b, kBytes / 2);
        EXPECT_EQ(cmd(k.command), k.reply) << server->process().output();
        if (k.whole)
            for (int b : {2, 3}) EXPECT_EQ(view.mismatch(0, b, kBytes / 2), "") << b;
    }
    const Lines sent = processor_commands("c0");
    EXPECT_NE(std::find(sent.begin(), sent.end(), "2 0x1c000"), sent.end())
        << "the second configuration sends the layout 0x1c000";
}

// Buffers of 64 KiB (16 frames each) keep their own places in the module:
// buffer 3 lands 64 KiB after buffer 2 and leaves all of buffer 2 whole.
TEST_F(RunCommands, LargerScopeBuffersKeepTheirPlaces) {
    start({{"gen1", kKelvane3}});
    constexpr int kBytes = 16 * 4096;
    configure_scope_card(*sim, *c, kBytes);
    ASSERT_FALSE(HasFatalFailure()) << server->process().output();
    ScopeView view("klv3_scope0");
    ASSERT_NE(view.mod, nullptr);
    ASSERT_EQ(view.place(0), kBytes);
    for (int b : {2, 3}) view.clear(0, b, kBytes / 2);
    EXPECT_EQ(cmd("kelvane3 start 0 read"), "* 16\n") << server->process().output();
    for (int b : {2, 3}) EXPECT_EQ(view.mismatch(0, b, kBytes / 2), "") << b;
}

} // namespace

namespace {

// A Mini whose firmware histograms on the host (farm mode) and sends its
// frames and scalers: its progress is the farm threads' frame count, not a
// failure without a text.  A system set up without data links says so on a
// line of its own.
TEST_F(RunCommands, ProgressOfAFarmModeMiniSendingFrames) {
    start({{"gen2", kMini, kTimeStamps}});
    ASSERT_EQ(config(1, "send-hist-frames send-scalars"), "* 0\n");
    EXPECT_EQ(cmd("kelvane3 check-progress 0 once"),
              "# Completed=0, Flags=0x00000000, busy=0, furthest_frame=0\n* 0\n");
    EXPECT_NE(server->process().output().find(
                  "Warning omitting UDP (or Kelvane3mini active readout TCP) setup\n"),
              std::string::npos)
        << server->process().output();
}

} // namespace
