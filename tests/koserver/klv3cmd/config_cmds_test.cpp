// The `kelvane3` configuration and set-up commands through a real session
// on hardware-free (dummy) systems: the dummy kinds, readout-mode and dummy
// refusals, a repeated request, `kelvane3_num_chan`, the run flags, and the
// keyword groups every command refuses before it reaches the hardware.  The
// dummy systems' modules have fixed names, so ko.server runs with a private
// /dev/shm (label private_ns).

#include "ko_test/e2e_helpers.h"
#include "private_shm.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace {

bool module_exists(const std::string &name) {
    return std::filesystem::exists("/dev/shm/" + name);
}

class DummyConfig : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_SHM();
        server = std::make_unique<ko_test::ServerProcess>(KO_SERVER_PATH);
        c = server->connect();
    }
    std::string cmd(const std::string &line) { return c->command(line); }
    // The run-flag words the library was asked to set, in order.
    std::string run_flag_requests() {
        std::string out;
        const std::string text = server->process().output();
        const std::string key = "Trying to set run_flags=";
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
            out += text.substr(at + key.size(), 8) + " ";
        return out;
    }

    std::unique_ptr<ko_test::ServerProcess> server;
    std::unique_ptr<ko_test::TcpClient> c;
};

TEST_F(DummyConfig, KindsRefusalsAndARepeatedRequest) {
    ko_test::expect_replies(
        *c, {
                // Kelvane3 Mini (two channels), a Kelvane4 node of two cards
                // (path 1, cards on 2 and 3), a Kelvane3 limited to 3 channels.
                {"kelvane3 config 1 2 0 dummy3m", "* 0\n"},
                {"%kelvane3_num_chan", "* 2\n"},
                {"kelvane3 config 2 2 2 dummy4", "* 1\n"},
                {"%kelvane3_num_chan", "* 20\n"},
                {"kelvane3 config 1 2 4 dummy3 nchan 3", "* 4\n"},
                {"%kelvane3_num_chan", "* 3\n"},
                // The identical request: the same path.
                {"kelvane3 config 1 2 0 dummy3m", "* 0\n"},
                {"%kelvane3_num_chan", "* 2\n"},
                // Refusals open nothing and leave the variable alone.
                {"kelvane3 config 1 2 6 dummy3 dummy4",
                 "! ERROR: Please specify at most one type of dummy system\n* -1\n"},
                {"kelvane3 config 1 2 6 dummy3m dummy3 dummy4",
                 "! ERROR: Please specify at most one type of dummy system\n* -1\n"},
                {"kelvane3 config 1 2 6 dummy3m passive send-scalars",
                 "! ERROR: If specifiying passive readout, don't enable any of the active "
                 "modes\n* -1\n"},
                {"kelvane3 config 1 2 6 dummy3m passive send-hist-frames",
                 "! ERROR: If specifiying passive readout, don't enable any of the active "
                 "modes\n* -1\n"},
                {"kelvane3 config 1 2 6 dummy3m send-hist-list send-hist-frames",
                 "! ERROR: Please specify at  most one of send-hist-list and "
                 "send-hist-frames\n* -1\n"},
                // The library's own refusals.
                {"kelvane3 config 1 2 0 dummy3m passive",
                 "! ERROR klv3_config: Cannot change readoutmode of Kelvane3mini. previous=0, "
                 "requested=256 Please restart application (kelvane3.server)\n* -1\n"},
                // Cards of another kind of system: what differs, and the way on.
                {"kelvane3 config 1 2 0 dummy3",
                 "! ERROR klv3_config: card index=0 and ncards=1 conflicts with saved card "
                 "index=0, ncards=1 (path 0; this request differs in kind dummy3 (saved "
                 "dummy3m)); to open these cards otherwise, end the server with 'shutdown' and "
                 "start it again\n* -1\n"},
                {"kelvane3 config 1 3 0 dummy3m baseIP '127.0.0.7'",
                 "! ERROR klv3_config: card index=0 and ncards=1 conflicts with saved card "
                 "index=0, ncards=1 (path 0; this request differs in frames 3 (saved 2), base IP "
                 "'127.0.0.7' (saved '')); to open these cards otherwise, end the server with "
                 "'shutdown' and start it again\n* -1\n"},
                {"kelvane3 config 1 2 6 dummy3 baseIP '1.2.3'",
                 "! ERROR klv3_config: base IP address '1.2.3' is not four dotted numbers\n* "
                 "-1\n"},
                // A byte out of range is named, with its value.
                {"kelvane3 config 1 2 6 dummy3 baseIP '1.2.3.256'",
                 "! ERROR klv3_config: base IP address '1.2.3.256': number 4 is 256, outside "
                 "0..255\n* -1\n"},
                {"kelvane3 config 1 2 6 dummy3 baseMAC '2.0.-1.0.16.0'",
                 "! ERROR klv3_config: base MAC address '2.0.-1.0.16.0': number 3 is -1, outside "
                 "0..255\n* -1\n"},
                // Ranges whose ends lie beyond any int are refused, not wrapped.
                {"kelvane3 config 2147483647 -2147483648 7 dummy3",
                 "! ERROR klv3_config: starting card 7 + ncards 2147483647 is out of range 0 "
                 "to 62\n* -1\n"},
                {"kelvane3 config 2147483647 2 50 dummy3",
                 "! ERROR klv3_config: starting card 50 + ncards 2147483647 is out of range 0 "
                 "to 62\n* -1\n"},
                {"kelvane3 config 1 2 2147483647 dummy3",
                 "! ERROR klv3_config: starting card 2147483647 + ncards 1 is out of range 0 "
                 "to 62\n* -1\n"},
                {"kelvane3 config 1 2 7 dummy3 basePort 2147483647",
                 "! ERROR klv3_config: base port 2147483647 is out of range 1 to 65534\n* -1\n"},
                {"%kelvane3_num_chan", "* 2\n"},
                // The next system takes the next free path.
                {"kelvane3 config 1 1 6 dummy3", "* 5\n"},
            });
    EXPECT_TRUE(module_exists("klv3_sys0_chan1"));
    EXPECT_TRUE(module_exists("klv3_sys2_chan19"));
    EXPECT_TRUE(module_exists("klv3_sys4_chan2"));
    EXPECT_FALSE(module_exists("klv3_sys4_chan3"));

    // Bad arguments: the parser's lines, and nothing opened.
    for (const char *line : {"kelvane3 config 1 2", "kelvane3 config 1 2 7 dummy5",
                             "kelvane3 config 1 2 7 nchan", "kelvane3 config 1 2 x"}) {
        const std::string r = cmd(line);
        EXPECT_NE(r.find("! "), std::string::npos) << line << ": " << r;
        EXPECT_EQ(r.substr(r.size() - 5), "* -1\n") << line << ": " << r;
    }
    EXPECT_EQ(cmd("kelvane3 config 1 1 7 dummy3"), "* 6\n");
}

// `no-create` makes no scope module whatever an earlier command left in
// its qualifier slot; without it the module is made.
// Every dummy kind serves the progress check and its data handles without
// a card: nothing counted yet, histograms of the run's frames, and scalers
// that count nothing.
TEST_F(DummyConfig, EveryKindServesProgressAndHandles) {
    const struct {
        const char *kind;
        int path;
        const char *channels;
    } cases[] = {{"dummy3", 0, "4"}, {"dummy3m", 1, "2"}, {"dummy4", 2, "10"}};
    ko_test::TempDir dir;
    for (const auto &k : cases) {
        SCOPED_TRACE(k.kind);
        const std::string p = std::to_string(k.path);
        ASSERT_EQ(cmd("kelvane3 config 1 2 " + std::to_string(2 * k.path) + " " + k.kind),
                  "* " + p + "\n");
        EXPECT_EQ(cmd("kelvane3 check-progress " + p + " once"),
                  "# Completed=0, Flags=0x00000000, busy=0, furthest_frame=0\n* 0\n");
        ASSERT_EQ(cmd("kelvane3 open-mca " + p), "* 0\n");
        // Two frames of the run, as the modules hold them.
        EXPECT_EQ(cmd("ustatus of 0"),
                  std::string("#  0    1 x ") + (k.path == 2 ? "  " : "   ") + k.channels +
                      " x    2 long   Kelvane3 System - Histogram Mode\n* 0\n");
        const std::string file = (dir / "read.raw").string();
        const std::string read = cmd("read 0 0 1 1 2 1 from 0 to-local-file '" + file + "'");
        EXPECT_TRUE(read.ends_with("# Finished write\n* 0\n")) << read;
        EXPECT_EQ(cmd("kelvane3 open-scalers " + p), "* 1\n");
        // Nothing counted yet: every scaler of both frames reads 0.
        const std::string scalers = (dir / (std::string("scalers_") + k.kind + ".txt")).string();
        const std::string sread = cmd("read 0 0 0 9 " + std::string(k.channels) +
                                      " 2 from 1 to-local-file '" + scalers + "'");
        EXPECT_TRUE(sread.ends_with("# Finished write\n* 0\n")) << sread;
        std::string zeros;
        for (int row = 0; row < 2 * std::stoi(k.channels); ++row)
            zeros += "0\t0\t0\t0\t0\t0\t0\t0\t0\t\n";
        EXPECT_EQ(ko_test::read_file(scalers), zeros);
        EXPECT_EQ(cmd("close 0"), "* 0\n");
        EXPECT_EQ(cmd("close 1"), "* 0\n");
    }
}

TEST_F(DummyConfig, NoCreateMakesNoScopeModule) {
    // aux1-cshare is keyword 4 of format-run, as no-create is of config.
    EXPECT_EQ(cmd("kelvane3 format-run 9 -1 aux1-cshare 7"),
              "! ERROR: klv3_histogram_stop_list_mode: invalid path 9\n"
              "! No system is configured: give 'kelvane3 config' first\n* -2\n");
    EXPECT_EQ(cmd("kelvane3 config 1 1 0 dummy3 no-create"), "* 0\n");
    EXPECT_FALSE(module_exists("klv3_scope0"));
    EXPECT_EQ(cmd("kelvane3 config 1 1 1 dummy3"), "* 1\n");
    EXPECT_TRUE(module_exists("klv3_scope1"));
    EXPECT_EQ(cmd("kelvane3 config 1 1 2 dummy3 modname 'scope_b'"), "* 2\n");
    EXPECT_TRUE(module_exists("scope_b"));
}

TEST_F(DummyConfig, RunModeDebugAndThreading) {
    ASSERT_EQ(cmd("kelvane3 config 1 1 0 dummy3"), "* 0\n");
    const std::string before = run_flag_requests();
    ko_test::expect_replies(
        *c, {
                {"kelvane3 set-run-mode 0", "* 0\n"},
                {"kelvane3 set-run-mode 0 no-scaler no-hist scope-mode", "* 0\n"},
                {"kelvane3 set-run-mode 0 playback diag-hist", "* 0\n"},
                {"kelvane3 set-run-mode 9",
                 "! ERROR: Cannot set run flags : klv3_set_run_flags: invalid path 9\n* -2\n"},
                {"kelvane3 set-debug 0 2", "* 0\n"},
                {"kelvane3 set-debug 0 1 20", "* 0\n"},
                // The library's code alone, as the command has no line of its own.
                {"kelvane3 set-debug 9 1", "* -2\n"},
                {"kelvane3 set-threading 0 scope", "* 0\n"},
                {"kelvane3 set-threading 0", "* 0\n"},
                {"kelvane3 set-threading 9",
                 "! ERROR: Cannot set multi threading flags: klv3_set_disable_threading: invalid "
                 "path 9\n* -1\n"},
            });
    EXPECT_EQ(run_flag_requests().substr(before.size()), "0000000C 00000002 0000001D ");
}

// Keyword groups and argument checks refused before any hardware access (a
// dummy system has none: a command that got past its checks would fail with
// the library's text instead).
TEST_F(DummyConfig, KeywordGroupsAreRefusedFirst) {
    ASSERT_EQ(cmd("kelvane3 config 1 1 0 dummy3"), "* 0\n");
    ko_test::TempDir dir;
    const std::string root = (dir / "events").string();
    ko_test::expect_replies(
        *c,
        {
            {"kelvane3 setup-clocks 0 -1 int fpga", "! Please specify 1 clock source\n* -1\n"},
            {"kelvane3 setup-clocks 0 -1 xtal mp-lmk61e2 master",
             "! Please specify 1 clock source\n* -1\n"},
            // A delay given is checked against its field: a negative one is
            // not taken as the library's default.
            {"kelvane3 setup-clocks 0 -1 ext fpga-del -1",
             "! ERROR setting clocks:setup-clocks: fpga clock delay -1 is outside 0..15\n* -1\n"},
            {"kelvane3 setup-clocks 0 -1 ext adc-del 16",
             "! ERROR setting clocks:setup-clocks: adc clock delay 16 is outside 0..15\n* -1\n"},
            {"kelvane3 format-run 0 -1 13",
             "! ERROR: Expected nbits eng in range 1 .. 12 not 13\n* -1\n"},
            {"kelvane3 format-run 0 -1 0",
             "! ERROR: Expected nbits eng in range 1 .. 12 not 0\n* -1\n"},
            {"kelvane3 format-run 0 -1 aux1-top aux1-bot",
             "! ERROR : Please specify one and only one aux1 mode\n* -1\n"},
            {"kelvane3 format-run 0 -1 aux1-none aux1-cshare 1",
             "! ERROR : Please specify one and only one aux1 mode\n* -1\n"},
            {"kelvane3 format-run 0 -1 nbits-aux4 nbits-aux16",
             "! Please specify at most 1 number of ADC/AUX bits\n* -1\n"},
            {"kelvane3 format-run 0 -1 aux-width aux-neb-rst-timex8",
             "! Please specify at most 1 Aux mode\n* -1\n"},
            // List mode is not opened by a refused command.
            {"kelvane3 format-run 0 -1 list-mode '" + root + "' cshare-mark cshare-delete",
             "! ERROR: Please specify at most one of cshare-mark or cshare-delete\n* -1\n"},
            {"kelvane3 check-progress 0 once num-t 3",
             "! ERROR: Please do not specify once and wait for num-tf at the same time\n* -1\n"},
            {"kelvane3 setup-diag 0 on",
             "! ERROR: Separate diagnostic histogram is only available of Kelvane3Mini\n* -1\n"},
            {"kelvane3 setup-diag 0 all",
             "! ERROR: Separate diagnostic histogram is only available of Kelvane3Mini\n* -1\n"},
            {"kelvane3 setup-diag 9",
             "! ERROR Determining kelvane3 generation : klv3_get_generation: invalid path 9\n* "
             "-1\n"},
            {"kelvane3 dma set-ppc-debuglevel 0 -1 ppc1", "! Please Specify 1 debug level\n* -1\n"},
            {"kelvane3 dma set-ppc-debuglevel 0 -1 ppc2 quiet verbose",
             "! Please Specify 1 debug level\n* -1\n"},
            {"kelvane3 dma set-ppc-debuglevel 0 -1 normal",
             "! Please Specify which ppc to set the debug level for\n* -1\n"},
            {"kelvane3 dma set-ppc-debuglevel 9 -1 ppc1 ppc2 sparse",
             "! ERROR klv3_set_ppc_debuglevel: invalid path 9\n* -2\n"},
            {"kelvane3 check-settings 9",
             "! ERROR Checking settings :klv3_check_settings: invalid path 9\n* -1\n"},
            {"kelvane3 start 9",
             "! ERROR updating scope settings from module: klv3_scope_settings_from_mod: "
             "invalid path 9\n* -2\n"},
            {"kelvane3 read-scope-data 9 0",
             "! ERROR klv3_read_scope_data: invalid path 9\n* -2\n"},
        });
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

} // namespace
