// The `kelvane3 calib` table through a real session: its 25 rows in order
// with their help, and the rows whose commands are not built yet.

#include "ko_test/e2e_helpers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Runs a fresh server and sends everything over one connection: first the help request, then two
// calibration commands that fail because no path has been configured. The help is searched with an
// offset that only moves forward, so a row listed out of turn fails just as a missing one does.
TEST(CalibTree, RowsInOrderAndPendingRows) {
    ko_test::ServerProcess server(KO_SERVER_PATH);
    auto c = server.connect();
    const std::string help = c->command("kelvane3 calib ?");
    const char *const rows[] = {
        "measure-resets",
        "measure-resets2",
        "xtk-fixed-map",
        "measure-reset-tail",
        "count-scope",
        "hist-scope",
        "measure-noise",
        "measure-trigger-b",
        "measure-mwd",
        "adjust-trigger-b-timing",
        "adjust-for-ringing",
        "calc-event-tail",
        "calc-tail-width",
        "calc-event-xtk",
        "dummy-event-xtk",
        "xtk-mask-servo",
        "xtk-clear-enables",
        "adjust-event-tail",
        "hist-diffs",
        "measure-diffs",
        "adjust-trigger-thres",
        "measure-servo-tail",
        "calc-gain",
        "scan-adc-phase",
        "emulate-low-energy",
    };
    std::size_t at = 0;
    for (const char *r : rows) {
        const std::size_t found = help.find(r, at);
        // Must stop the test here: npos plus a name's length would wrap to a small offset and make
        // the later searches meaningless.
        ASSERT_NE(found, std::string::npos) << r << " after " << at << "\n" << help;
        // Resuming after the match keeps names sharing a prefix apart: "measure-resets" found at
        // 10 moves the offset to 24, so "measure-resets2" needs its own later entry.
        at = found + std::string(r).size();
    }
    EXPECT_NE(help.find("Calculate gain scaling commands from Peak fit result modules at 1 or "
                        "more energies"),
              std::string::npos)
        << help;
    // A built row runs its handler: no system is configured here.
    const std::string reply = c->command("kelvane3 calib measure-reset-tail 0 num-pass 2");
    // With position 0, rfind matches only at the start, leaving the message's remaining text
    // unchecked.
    EXPECT_EQ(reply.rfind("! ERROR: Cannot read num_chan from path 0, ", 0), 0u) << reply;
    EXPECT_EQ(reply.substr(reply.size() - 5), "* -1\n") << reply;
    // Compared whole, so both error lines and the status -2, not -1 as above, are fixed.
    EXPECT_EQ(c->command("kelvane3 calib adjust-event-tail 0 'fit0' 'tail'"),
              "! ERROR : klv3_get_num_chan: invalid path 0\n"
              "! No system is configured: give 'kelvane3 config' first\n* -2\n");
}

} // namespace
