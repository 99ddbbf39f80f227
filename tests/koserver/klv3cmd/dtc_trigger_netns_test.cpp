// `kelvane3 dtc from-trigger` through a real session against a simulated
// card: the parameters come from each channel's trigger-B event width and
// the clock period, the script it writes sets them again through `include`,
// and bad channels or files change nothing.

#include "klv3/card/kelvane3_chan_proc.h"
#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3sim_harness.h"
#include "ko_test/e2e_helpers.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

namespace {

std::string read_file(const std::filesystem::path &p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Feature word 1: trigger extra, bit 2 of nibble 2 (variable-width CFD).
constexpr std::uint32_t kVarWidth = 0x400;

TEST(DtcFromTrigger, ParametersFromTheEventWidthAndTheirScript) {
    KO_REQUIRE_PRIVATE_NETNS();
    ko_test::Klv3Sim sim;
    const ko_test::SimCard card = sim.card("c", "gen1", "port2=+1");
    sim.board("c", 0x00001002, 4, 0, kVarWidth, 0);

    // This process sets the triggers on the card: event time 40 with
    // variable width on channels 0 and 1, 20 without on 2 and 3.
    const auto host = ko_test::fem_host_names({card.address});
    const int mine = klv3_config_tcp(host.data(), card.port1, 1, -1, 0, KelvaneReal);
    ASSERT_GE(mine, 0) << klv3_get_error_message();
    ASSERT_EQ(klv3_features_unpack(mine, -1), 0) << klv3_get_error_message();
    for (int ch = 0; ch < 4; ++ch) {
        Kelvane3_TriggerB t{};
        t.event_time = ch < 2 ? 40 : 20;
        t.enb_variable_width = ch < 2 ? 1 : 0;
        ASSERT_EQ(klv3_set_trigger_b(mine, ch, &t), 0) << klv3_get_error_message();
    }
    klv3_close(mine, Klv3UnlinkNone);

    ko_test::ServerProcess server(KLV3CMD_SERVER_PATH);
    auto c = server.connect();
    ASSERT_EQ(
        c->command("klv3-test config 0 1 '" + card.address + "' " + std::to_string(card.port1)),
        "* 0\n");
    ko_test::TempDir dir;
    const std::string script = (dir / "dtc.inc").string();

    // 40 - 3 + 1 = 38 ticks of 12.5 ns = 475 ns; 20 + 1 = 21 ticks.
    const std::string listed = "# Chan 0 : Tp-all=4.75e-07, gradient=0, Tp-win=4.75e-07, "
                               "gradient=0\n"
                               "# Chan 1 : Tp-all=4.75e-07, gradient=0, Tp-win=4.75e-07, "
                               "gradient=0\n"
                               "# Chan 2 : Tp-all=2.625e-07, gradient=0, Tp-win=2.625e-07, "
                               "gradient=0\n"
                               "# Chan 3 : Tp-all=2.625e-07, gradient=0, Tp-win=2.625e-07, "
                               "gradient=0\n* 0\n";
    ko_test::expect_replies(*c, {
                                    {"kelvane3 dtc from-trigger 0 '" + script + "'", "* 0\n"},
                                    {"kelvane3 dtc list 0", listed},
                                });
    EXPECT_EQ(read_file(script), "kelvane3 dtc set-params 0 0 0 4.75e-07 0 4.75e-07  \n"
                                 "kelvane3 dtc set-params 0 1 0 4.75e-07 0 4.75e-07  \n"
                                 "kelvane3 dtc set-params 0 2 0 2.625e-07 0 2.625e-07  \n"
                                 "kelvane3 dtc set-params 0 3 0 2.625e-07 0 2.625e-07  \n");

    // The script sets the same values again.
    ko_test::expect_replies(*c, {
                                    {"kelvane3 dtc set-params 0 -1 1 1 1 1", "* 0\n"},
                                    {"include '" + script + "'", "* 0\n"},
                                    {"kelvane3 dtc list 0", listed},
                                });

    // Half a tick, a range of channels and the flags, in the script too.
    const std::string part = (dir / "part.inc").string();
    ko_test::expect_replies(
        *c, {
                {"kelvane3 dtc from-trigger 0 '" + part +
                     "' first 1 last 2 plus-half omit-chan use-good-event",
                 "* 0\n"},
                {"kelvane3 dtc list 0 0 3",
                 "# Chan 0 : Tp-all=4.75e-07, gradient=0, Tp-win=4.75e-07, gradient=0\n"
                 "# Chan 1 : Tp-all=4.6875e-07, gradient=0, Tp-win=4.6875e-07, gradient=0\n"
                 "# Chan 2 : Tp-all=2.5625e-07, gradient=0, Tp-win=2.5625e-07, gradient=0\n"
                 "* 0\n"},
            });
    EXPECT_EQ(read_file(part),
              "kelvane3 dtc set-params 0 1 0 4.6875e-07 0 4.6875e-07 omit-chan use-good-event\n"
              "kelvane3 dtc set-params 0 2 0 2.5625e-07 0 2.5625e-07 omit-chan use-good-event\n");

    // Bad channels, files and paths change nothing.
    const std::string before = c->command("kelvane3 dtc list 0");
    const std::string unwritable = (dir / "no-such-folder" / "x.inc").string();
    ko_test::expect_replies(
        *c, {
                {"kelvane3 dtc from-trigger 0 first 2 last 4",
                 "! ERROR extracting trigger b setup on chan 4: klv3_read_reg: illegal channel "
                 "specified (4)\n* -1\n"},
                {"kelvane3 dtc from-trigger 0 '" + unwritable + "'",
                 "! ERROR: Cannot open output file '" + unwritable +
                     "', errno=2: No such file or directory\n* -1\n"},
                {"kelvane3 dtc from-trigger 5",
                 "! ERROR: Cannot determine number of channels: 'klv3_get_num_chan: invalid path "
                 "5'\n* -1\n"},
            });
    EXPECT_EQ(c->command("kelvane3 dtc list 0"), before);
}

} // namespace
