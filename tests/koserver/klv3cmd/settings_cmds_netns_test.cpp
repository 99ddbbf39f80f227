// Saving and restoring a system's set-up through a real session against
// simulated cards: the directory's files per generation, a restore onto a
// freshly configured system after the registers were scribbled (the same
// registers, tables, dead-time parameters and ADC words back), revision
// mismatches with and without force, missing and short files, the older
// dead-time file, the 32-word register file, the data-source override of
// the server's environment and dummy systems.

#include "klv3sim_harness.h"
#include "ko_test/e2e_helpers.h"
#include "ko_test/tempdir.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Words = std::vector<std::uint32_t>;
using Bytes = std::vector<char>;

constexpr std::uint32_t kKelvane3 = 0x00001003;
constexpr std::uint32_t kV7 = 0x00011003;
constexpr std::uint32_t kMini = 0x00021003;
constexpr std::uint32_t kKelvane4 = 0x00031003;

Bytes read_bytes(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path &p, const Bytes &b) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(b.data(), static_cast<std::streamsize>(b.size()));
}

// Every file of `a` has the same bytes in `b` and `b` has no other file.
void expect_same_dirs(const fs::path &a, const fs::path &b) {
    int n = 0;
    for (const auto &e : fs::directory_iterator(a)) {
        ++n;
        const fs::path other = b / e.path().filename();
        ASSERT_TRUE(fs::exists(other)) << other;
        EXPECT_EQ(read_bytes(e.path()), read_bytes(other)) << e.path().filename();
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(b), fs::directory_iterator()), n);
}

class SettingsCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_NETNS();
        sim = std::make_unique<ko_test::Klv3Sim>();
        card = sim->card("c", "gen2", "port2=+1");
        start_server({});
    }
    void TearDown() override {
        c.reset();
        server.reset();
    }
    void start_server(std::vector<std::string> env) {
        c.reset();
        ko_test::ProcessOptions opts;
        opts.env = std::move(env);
        server = std::make_unique<ko_test::ServerProcess>(KLV3CMD_SERVER_PATH,
                                                          std::vector<std::string>{}, opts);
        c = server->connect();
        opened = false;
    }
    void open(const char *persona, std::uint32_t revision) {
        if (opened) cmd("klv3-test close 0");
        sim->card("c", persona, "port2=+1");
        sim->board("c", revision, 4);
        // Clocks lock at once and count 80 MHz.
        if (std::string(persona) == "gen1") {
            sim->ok("clk-lock c 1");
        } else {
            sim->ok("clk-freq c 80e6");
            sim->ok("clk-mmcm c locked");
        }
        ASSERT_EQ(cmd("klv3-test config 0 1 '" + card.address + "' " + std::to_string(card.port1)),
                  "* 0\n");
        ASSERT_EQ(cmd("klv3-test buffers 0 65536"), "* 0\n");
        opened = true;
    }
    // Closes and configures the same card again (a fresh system).
    void reopen() {
        ASSERT_EQ(cmd("klv3-test close 0"), "* 0\n");
        ASSERT_EQ(cmd("klv3-test config 0 1 '" + card.address + "' " + std::to_string(card.port1)),
                  "* 0\n");
        ASSERT_EQ(cmd("klv3-test buffers 0 65536"), "* 0\n");
    }
    fs::path new_dir(const std::string &name) {
        const fs::path p = tmp / name;
        fs::create_directories(p);
        return p;
    }
    std::string save(const fs::path &d) {
        return cmd("kelvane3 save-settings 0 '" + d.string() + "'");
    }
    // The reply without the lines of the handles' resizing.
    std::string restore(const fs::path &d, const std::string &opts = "") {
        return without_resize(cmd("kelvane3 restore-settings 0 '" + d.string() + "' " + opts));
    }
    static std::string without_resize(const std::string &reply) {
        std::string out;
        std::size_t at = 0;
        while (at < reply.size()) {
            std::size_t end = reply.find('\n', at);
            end = end == std::string::npos ? reply.size() : end + 1;
            const std::string line = reply.substr(at, end - at);
            if (line.rfind("# kelvane3 resize", 0) != 0) out += line;
            at = end;
        }
        return out;
    }
    std::string cmd(const std::string &line) { return c->command(line); }
    Words spi(int reg, int chan) {
        return sim->peek("c", "chanspi", static_cast<std::uint32_t>(reg << 8 | chan), 1);
    }

    std::unique_ptr<ko_test::Klv3Sim> sim;
    ko_test::SimCard card;
    std::unique_ptr<ko_test::ServerProcess> server;
    std::unique_ptr<ko_test::TcpClient> c;
    ko_test::TempDir tmp;
    bool opened = false;
};

// A configured system saved, scribbled, configured afresh and restored gets
// every saved word back: a second save is byte for byte the first.
TEST_F(SettingsCommands, RoundTripByGeneration) {
    const struct {
        const char *persona;
        std::uint32_t revision;
        std::uintmax_t global_bytes;
        bool term, adc;
    } gens[] = {
        {"gen1", kKelvane3, 60, false, false},
        {"gen2", kMini, 128, true, true},
        {"gen2", kKelvane4, 128, true, true},
        // The terminations are fixed on V7 boards: no file, and the save
        // goes on.
        {"gen2", kV7, 128, false, true},
    };
    int k = 0;
    for (const auto &g : gens) {
        SCOPED_TRACE(g.revision);
        open(g.persona, g.revision);
        const std::string params = "kelvane3 dtc set-params 0 -1 1.5 2e-06 0.25 3e-06";
        ASSERT_EQ(cmd(params), "* 0\n");
        const std::string dtc = cmd("kelvane3 dtc list 0");
        const std::string clocks = cmd("kelvane3 setup-clocks 0 -1 int");
        ASSERT_EQ(clocks.substr(0, 2) == "! ", false) << clocks;
        sim->regpoke("c", 1, 0, 24, {0x00300020, 0x00500040, 77});
        sim->regpoke("c", 2, 3, 0, {0xabc, 0xdef});
        if (g.adc) {
            sim->poke("c", "chanspi", 1u << 8 | 0, {0xb490});
            sim->poke("c", "chanspi", 0u << 8 | 3, {0x1234});
        }
        const fs::path a = new_dir("a" + std::to_string(k));
        const fs::path b = new_dir("b" + std::to_string(k++));
        ASSERT_EQ(save(a), "* 0\n");

        EXPECT_EQ(fs::file_size(a / "card0_global.dat"), g.global_bytes);
        EXPECT_EQ(fs::exists(a / "card0_term_flags.dat"), g.term);
        if (g.term) {
            EXPECT_EQ(fs::file_size(a / "card0_term_flags.dat"), 8u);
        }
        EXPECT_EQ(fs::exists(a / "chan3_offset.dat"), g.adc);
        EXPECT_EQ(fs::exists(a / "chan0_gain.dat"), g.adc);
        EXPECT_EQ(fs::file_size(a / "chan0_region4.dat"), 0u);
        EXPECT_FALSE(fs::exists(a / "chan0_region6.dat"));
        EXPECT_EQ(fs::file_size(a / "dtc_parameters2.dat"), 1152u);
        EXPECT_EQ(fs::file_size(a / "card0_clocks.dat"), 20u);
        EXPECT_EQ(fs::file_size(a / "card0_scope_cpu_set.dat"), 128u);
        EXPECT_EQ(fs::file_size(a / "sync_mode.dat"), 4u);
        const Words region0 = sim->regpeek("c", 1, 0, 0, 32);
        const Bytes file0 = read_bytes(a / "chan1_region0.dat");
        ASSERT_GE(file0.size(), 32u * 4);
        EXPECT_EQ(std::memcmp(file0.data(), region0.data(), 32 * 4), 0);

        // Scribble, configure afresh, restore.
        sim->regpoke("c", 1, 0, 24, {1, 2, 3});
        sim->regpoke("c", 2, 3, 0, {5, 6});
        if (g.adc) {
            sim->poke("c", "chanspi", 1u << 8 | 0, {0});
            sim->poke("c", "chanspi", 0u << 8 | 3, {0});
        }
        ASSERT_EQ(cmd("kelvane3 dtc set-params 0 -1 9 9e-06 9 9e-06"), "* 0\n");
        reopen();
        ASSERT_EQ(restore(a, "clocks force"), "* 0\n");
        EXPECT_EQ(sim->regpeek("c", 1, 0, 24, 3), (Words{0x00300020, 0x00500040, 77}));
        EXPECT_EQ(sim->regpeek("c", 2, 3, 0, 2), (Words{0xabc, 0xdef}));
        if (g.adc) {
            EXPECT_EQ(spi(1, 0), Words{0xb490});
            EXPECT_EQ(spi(0, 3), Words{0x1234});
        }
        EXPECT_EQ(cmd("kelvane3 dtc list 0"), dtc);
        ASSERT_EQ(save(b), "* 0\n");
        expect_same_dirs(a, b);
    }
}

TEST_F(SettingsCommands, RefusalsAndOlderFiles) {
    open("gen2", kKelvane4);
    const fs::path a = new_dir("a");
    ASSERT_EQ(save(a), "* 0\n");

    // Revision bits 12-23 differ: refused without force.
    Bytes region0 = read_bytes(a / "chan0_region0.dat");
    const Bytes saved0 = region0;
    std::uint32_t rev = 0;
    std::memcpy(&rev, region0.data(), 4);
    const std::uint32_t other = rev ^ 0x00005000;
    std::memcpy(region0.data(), &other, 4);
    write_bytes(a / "chan0_region0.dat", region0);
    char text[160];
    std::snprintf(text, sizeof text,
                  "! ERROR klv3_restore_settings: Revision mismatch chan 0 hardware=%08X, "
                  "file=%08X\n* -1\n",
                  rev, other);
    EXPECT_EQ(restore(a), text);
    EXPECT_EQ(restore(a, "force"), "* 0\n");
    // Bits outside 12-23 do not count.
    const std::uint32_t minor = rev ^ 0xff000fffu;
    std::memcpy(region0.data(), &minor, 4);
    write_bytes(a / "chan0_region0.dat", region0);
    EXPECT_EQ(restore(a), "* 0\n");

    // The older 32-word register layout: the rest of the block is zeroed.
    Bytes old0(saved0.begin(), saved0.begin() + 32 * 4);
    write_bytes(a / "chan0_region0.dat", old0);
    sim->regpoke("c", 0, 0, 40, {0x55});
    EXPECT_EQ(restore(a), "* 0\n");
    EXPECT_EQ(sim->regpeek("c", 0, 0, 40)[0], 0u);
    write_bytes(a / "chan0_region0.dat", saved0);

    // The older dead-time file: rate terms zero.
    const Bytes dtc2 = read_bytes(a / "dtc_parameters2.dat");
    ASSERT_EQ(cmd("kelvane3 dtc set-params 0 -1 1.5 2e-06 0.25 3e-06 all-rate-c 1.0 all-rate-m 2.0 "
                  "win-rate-c 3.0 win-rate-m 4.0"),
              "* 0\n");
    ASSERT_EQ(save(a), "* 0\n");
    const Bytes with_rates = read_bytes(a / "dtc_parameters2.dat");
    Bytes old;
    for (std::size_t r = 0; r < 16; ++r)
        old.insert(old.end(), with_rates.begin() + static_cast<long>(r * 72),
                   with_rates.begin() + static_cast<long>(r * 72 + 40));
    fs::remove(a / "dtc_parameters2.dat");
    write_bytes(a / "dtc_parameters.dat", old);
    ASSERT_EQ(restore(a), "* 0\n");
    const fs::path b = new_dir("b");
    ASSERT_EQ(save(b), "* 0\n");
    Bytes expected = with_rates;
    for (std::size_t r = 0; r < 16; ++r)
        std::fill(expected.begin() + static_cast<long>(r * 72 + 40),
                  expected.begin() + static_cast<long>(r * 72 + 72), 0);
    EXPECT_EQ(read_bytes(b / "dtc_parameters2.dat"), expected);
    EXPECT_NE(dtc2, with_rates);

    // Missing and short files.
    const std::string d = a.string();
    fs::remove(a / "dtc_parameters.dat");
    EXPECT_EQ(restore(a), "! ERROR klv3_restore_settings: Cannot open input file " + d +
                              "/dtc_parameters.dat\n* -1\n");
    write_bytes(a / "dtc_parameters2.dat", Bytes(100));
    EXPECT_EQ(restore(a), "! ERROR klv3_restore_settings: Error reading input file " + d +
                              "/dtc_parameters2.dat\n* -1\n");
    write_bytes(a / "dtc_parameters2.dat", with_rates);
    write_bytes(a / "chan1_region3.dat", Bytes(12));
    EXPECT_EQ(restore(a), "! ERROR klv3_restore_settings: Error reading input file " + d +
                              "/chan1_region3.dat\n* -1\n");
    fs::remove(a / "chan1_region3.dat");
    EXPECT_EQ(restore(a), "! ERROR klv3_restore_settings: Cannot open input file " + d +
                              "/chan1_region3.dat\n* -1\n");
    fs::remove(a / "card0_clocks.dat");
    EXPECT_EQ(restore(a, "clocks"), "! ERROR klv3_restore_settings_and_clock: Cannot open input "
                                    "file " +
                                        d + "/card0_clocks.dat\n* -1\n");
    fs::remove(a / "sync_mode.dat");
    // A Kelvane4 needs the sync mode before anything is touched.
    sim->regpoke("c", 0, 13, 0, {0x77});
    const std::string failed = cmd("kelvane3 restore-settings 0 '" + d + "'");
    EXPECT_EQ(without_resize(failed), "! ERROR klv3_restore_settings: Cannot open input file " + d +
                                          "/sync_mode.dat\n* -1\n");
    // The handles are resized all the same.
    EXPECT_NE(failed.find("# kelvane3 resize type=0"), std::string::npos) << failed;
    EXPECT_EQ(sim->regpeek("c", 0, 13, 0)[0], 0x77u);

    EXPECT_EQ(cmd("kelvane3 save-settings 0 '/no/such/dir'"),
              "! ERROR klv3_save_settings: Cannot open output file "
              "/no/such/dir/chan0_region0.dat: No such file or directory\n* -1\n");
    EXPECT_EQ(cmd("kelvane3 save-settings 7 '" + d + "'"),
              "! ERROR klv3_save_settings: invalid path 7\n* -2\n");
}

// Kelvane3: a missing sync mode file gives mode 1, a missing clocks file the
// default clock set-up.
TEST_F(SettingsCommands, Kelvane3Defaults) {
    open("gen1", kKelvane3);
    const fs::path a = new_dir("a");
    ASSERT_EQ(save(a), "* 0\n");
    fs::remove(a / "sync_mode.dat");
    fs::remove(a / "card0_clocks.dat");
    EXPECT_EQ(restore(a.string() + "/", "clocks"), "* 0\n");
    EXPECT_EQ(cmd("klv3-test sync-mode 0"), "* 1\n");
}

// The data source of every channel from the server's environment; a dummy
// system takes only the sync mode and the dead-time parameters.
TEST_F(SettingsCommands, PlaybackOverride) {
    const struct {
        const char *value;
        std::uint32_t code;
    } cases[] = {{"pb1", 5}, {"ADC", 0}, {"xyz", 6}, {"Adc", 6}};
    open("gen1", kKelvane3);
    const fs::path a = new_dir("a");
    ASSERT_EQ(save(a), "* 0\n");
    for (const auto &cs : cases) {
        SCOPED_TRACE(cs.value);
        start_server({std::string("KLV3PLAYBACK=") + cs.value});
        open("gen1", kKelvane3);
        sim->regpoke("c", 2, 0, 2, {0xfff8});
        ASSERT_EQ(restore(a), "* 0\n");
        for (int ch = 0; ch < 4; ++ch) EXPECT_EQ(sim->regpeek("c", ch, 0, 2)[0] & 7, cs.code);
    }

    start_server({});
    ASSERT_EQ(cmd("klv3-test config 1 1"), "* 0\n");
    const fs::path d = new_dir("dummy");
    const std::int32_t mode = 2;
    write_bytes(d / "sync_mode.dat", Bytes(reinterpret_cast<const char *>(&mode),
                                           reinterpret_cast<const char *>(&mode) + 4));
    write_bytes(d / "dtc_parameters2.dat", read_bytes(a / "dtc_parameters2.dat"));
    EXPECT_EQ(restore(d), "* 0\n");
    EXPECT_EQ(cmd("klv3-test sync-mode 0"), "* 2\n");
}

// A card that refuses a region read or write ends the save or restore with
// the step, the channel and the region named, and the card's own text.
TEST_F(SettingsCommands, RefusedRegionTransfer) {
    open("gen2", kKelvane4);
    const fs::path a = new_dir("a");
    ASSERT_EQ(save(a), "* 0\n");

    sim->fault("c", 1, "nack");
    const std::string saved = save(new_dir("b"));
    EXPECT_EQ(saved.rfind("! ERROR klv3_save_settings: Cannot read chan 0 region 0:", 0), 0u)
        << saved;

    // The restore reads region 0 before writing it back: refusing the k-th
    // transaction, the first k that fails a write names it.
    std::string restored;
    for (int k = 1; k <= 8 && restored.find("Cannot write") == std::string::npos; ++k) {
        sim->ok("faults-clear c");
        sim->fault("c", k, "nack");
        restored = restore(a);
    }
    sim->ok("faults-clear c");
    EXPECT_EQ(restored.rfind("! ERROR klv3_restore_settings: Cannot write chan 0 region 0:", 0), 0u)
        << restored;
    for (const std::string &reply : {saved, restored})
        EXPECT_NE(reply.find("\n* -"), std::string::npos) << reply;
}

} // namespace
