// The `kelvane3 scope` set-ups through a real session against simulated
// cards (fixed ports and addresses in a private network namespace, the
// scope module's fixed name in a private /dev/shm): keyword pairs reaching
// the selection registers, scope DMA switched on by every set-up, the
// layout refusals of a 4-stream Kelvane4 module, the ADC-input set-up and
// its channel map, and the set-up script replayed with `include`.

#include "fixed_ports.h"
#include "klv3sim_harness.h"
#include "ko_test/e2e_helpers.h"
#include "netns.h"
#include "private_shm.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using Words = std::vector<std::uint32_t>;

constexpr std::uint32_t kKelvane3 = 0x00001003;
constexpr std::uint32_t kKelvane4 = 0x00031003;

class ScopeSetups : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_NETNS("127.0.0.2", "127.0.0.64", "127.0.0.68");
        KO_REQUIRE_PRIVATE_SHM();
        sim = std::make_unique<ko_test::Klv3Sim>();
    }
    void TearDown() override {
        c.reset();
        server.reset();
    }
    // One card of `revision` with `slots` channels, a fresh ko.server and
    // a system with its scope module.
    void start(const char *persona, std::uint32_t revision, int slots) {
        c.reset();
        server.reset();
        for (const auto &e : std::filesystem::directory_iterator("/dev/shm"))
            std::filesystem::remove(e.path());
        newer = revision >> 16 != 0;
        sim->card("c0", persona, ko_test::at_fixed_ports("127.0.0.1"));
        sim->ok("clear c0");
        sim->board("c0", revision, slots);
        server = std::make_unique<ko_test::ServerProcess>(KO_SERVER_PATH);
        c = server->connect();
        ASSERT_EQ(cmd("kelvane3 config 1 2 0 baseIP '127.0.0.0' no-udp"), "* 0\n")
            << server->process().output();
        seen_ = server->process().output().size();
    }
    std::string cmd(const std::string &line) { return c->command(line); }
    // The scope block of the global registers: Kelvane3 4..7, newer 4..10.
    Words glob(int offset, int n) { return sim->regpeek("c0", newer ? 31 : 15, 15, offset, n); }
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
    std::string read_file(const std::string &f) {
        std::ifstream in(f);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::unique_ptr<ko_test::Klv3Sim> sim;
    std::unique_ptr<ko_test::ServerProcess> server;
    std::unique_ptr<ko_test::TcpClient> c;
    bool newer = false;
    std::size_t seen_ = 0;
};

TEST_F(ScopeSetups, Kelvane3KeywordsInputsAndScript) {
    start("gen1", kKelvane3, 8);
    // Keyword pairs: stream 4 is nibble 4 of source and alternative, its
    // channel nibble 5 of the channel word.
    const struct {
        const char *line;
        std::uint32_t chan, src, alt;
    } cases[] = {
        {"kelvane3 scope setup45 0 -1 4 3 gdet", 3, 3, 1},
        {"kelvane3 scope setup45 0 -1 4 3 gdet-det-rst", 3, 3, 1},
        {"kelvane3 scope setup45 0 -1 4 2 servo-out-rst-eve", 2, 2, 0},
        {"kelvane3 scope setup45 0 -1 4 2 gross-ot-acc", 2, 7, 7},
        {"kelvane3 scope setup45 0 -1 4 2 src 9 alt 4", 2, 9, 4},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.line);
        const std::string reply = cmd(k.line);
        EXPECT_NE(reply.find("Src Sel = " + std::to_string(k.src) +
                             ", Alternates=" + std::to_string(k.alt) + "\n* 0\n"),
                  std::string::npos)
            << reply;
        const Words w = glob(4, 4);
        EXPECT_EQ((w[0] >> 20) & 0xF, k.chan);
        EXPECT_EQ((w[1] >> 16) & 0xF, k.src);
        EXPECT_EQ((w[3] >> 16) & 0xF, k.alt);
    }
    // Every set-up switches scope DMA on (run-flag bit 1).
    ASSERT_EQ(cmd("kelvane3 scope disable 0"), "");
    run_flag_requests();
    ASSERT_EQ(cmd("kelvane3 scope setup123 0 -1 2 5 output-veto"), "* 0\n");
    const std::string flags = run_flag_requests();
    ASSERT_FALSE(flags.empty());
    EXPECT_TRUE(std::stoul(flags.substr(0, 8), nullptr, 16) & 2) << flags;

    // Eight channels on six streams: the lower or the upper channels.
    EXPECT_EQ(cmd("kelvane3 scope setup-inp 0"),
              "# num_cards=1, chans_per_card = 8, num_chan=8\n* \"Chans=Lower, C0=>S0, C1=>S1, "
              "C2=>S2, C3=>S3, C4=>S4, C5=>S5\"\n");
    EXPECT_EQ(cmd("kelvane3 scope setup-inp 0 do-upper"),
              "# num_cards=1, chans_per_card = 8, num_chan=8\n* \"Chans=Upper, C6=>S0, C7=>S1\"\n");

    // The script restores the selections it saved.
    ASSERT_EQ(cmd("kelvane3 scope setup123 0 -1 3 4 output-fifo"), "* 0\n");
    const Words saved = glob(4, 4);
    ko_test::TempDir dir;
    const std::string f = (dir / "scope.kcl").string();
    ASSERT_EQ(cmd("kelvane3 scope setup-save 0 '" + f + "'"), "* 0\n");
    EXPECT_NE(read_file(f).find("kelvane3 scope setup123 0 0 3 4 src 3 alt 3\n"), std::string::npos)
        << read_file(f);
    ASSERT_EQ(cmd("kelvane3 scope setup-inp 0"),
              "# num_cards=1, chans_per_card = 8, num_chan=8\n* \"Chans=Lower, C0=>S0, C1=>S1, "
              "C2=>S2, C3=>S3, C4=>S4, C5=>S5\"\n");
    ASSERT_NE(glob(4, 4), saved);
    const std::string replay = cmd("include '" + f + "'");
    ASSERT_TRUE(replay.ends_with("* 0\n")) << replay;
    // The control bits of the channel word stay as the options left them.
    const Words back = glob(4, 4);
    EXPECT_EQ(back[0] & ~0xFu, saved[0] & ~0xFu);
    EXPECT_EQ(back[1], saved[1]);
    EXPECT_EQ(back[3], saved[3]);
}

TEST_F(ScopeSetups, Kelvane4FourStreamModule) {
    start("gen2", kKelvane4, 4);
    // Four channels: four streams, the last from slot 12.
    EXPECT_EQ(cmd("kelvane3 scope setup-inp 0"),
              "# num_cards=1, chans_per_card = 4, num_chan=4\n* \"Chans=All, C0=>S0, C1=>S1, "
              "C2=>S2, C3=>S3\"\n");
    const std::string four =
        "! ERROR: Note that in 4 stream mode output stream 3 comes from stream 12 (usually 5 bit "
        "digital but can be analog)\n* -1\n";
    ko_test::expect_replies(
        *c,
        {
            {"kelvane3 scope v7-setup0-5 0 -1 3 0 inp",
             "! ERROR: Current module layout is for 4 streams, so stream 3 is not available. Use "
             "kelvane3 scope set-options ... set-streams if necessary or use streams 0..3\n" +
                 four},
            {"kelvane3 scope v7-setup6-11 0 -1 6 0 inp",
             "! ERROR: Current module layout is for 4 streams, so stream 6 is not available. Use "
             "kelvane3 scope set-options ... set-streams if necessary or use streams 0..3\n" +
                 four},
            {"kelvane3 scope v7-setup13 0 -1 0 inp",
             "# ERROR: Current module layout is for 4 streams with stream 3 coming from stream "
             "12. Stream 13 is not used in this case\n* -1\n"},
            {"kelvane3 scope v7-setup15 0 -1 dig-5-bit",
             "# ERROR: Current module layout is for 4 or 8 streams. Stream 15 is used to specify "
             "all dig options if required, but not src=8\n* -1\n"},
            {"kelvane3 scope v7-setup15 0 -1 all-raw-event", "* 0\n"},
            {"kelvane3 scope setup0 0 -1 inp",
             "! ERROR: Please use the v7setup commands on kelvane3 in virtex-7 onwards\n* -1\n"},
            {"kelvane3 scope v7-setup0-5 0 -1 1 3 fast-diff1", "* 0\n"},
        });
    // Slot 1: nibble 1 of the first channel, source and alternative words.
    Words w = glob(5, 6);
    EXPECT_EQ((w[0] >> 4) & 0xF, 3u);
    EXPECT_EQ((w[2] >> 4) & 0xF, 4u);
    EXPECT_EQ((w[4] >> 4) & 0xF, 1u);

    ko_test::TempDir dir;
    const std::string f = (dir / "scope.kcl").string();
    ASSERT_EQ(cmd("kelvane3 scope setup-save 0 '" + f + "'"), "* 0\n");
    EXPECT_EQ(read_file(f), "kelvane3 scope set-options 0 -1 sync set-streams 4\n"
                            "kelvane3 scope v7-setup0-5 0 0 0 0 src 0 alt 0\n"
                            "kelvane3 scope v7-setup0-5 0 0 1 3 src 4 alt 1\n"
                            "kelvane3 scope v7-setup0-5 0 0 2 2 src 0 alt 0\n"
                            "kelvane3 scope v7-setup12 0 0 3 src 0 alt 0\n");
    const Words saved = glob(5, 6);
    ASSERT_EQ(cmd("kelvane3 scope v7-setup0-5 0 -1 1 0 inp"), "* 0\n");
    ASSERT_NE(glob(5, 6), saved);
    const std::string replay = cmd("include '" + f + "'");
    ASSERT_TRUE(replay.ends_with("* 0\n")) << replay;
    EXPECT_EQ(glob(5, 6), saved);
}

} // namespace
