// A card whose simulator has gone, through a real session of ko.server
// (fixed ports and addresses in a private network namespace, the fixed
// module names in a private /dev/shm): every command on it fails with one
// error line that names the card's address and says to check that the card,
// or the simulator, runs; the text holds no pointer value, and the same
// command fails alike every time.

#include "kelvane4_card.h"
#include "netns.h"
#include "private_shm.h"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

namespace {

TEST(GoneCard, EveryCommandSaysWhichCardDoesNotAnswerAndWhatToCheck) {
    KO_REQUIRE_PRIVATE_NETNS("127.0.0.64");
    KO_REQUIRE_PRIVATE_SHM();
    auto sim = std::make_unique<ko_test::Klv3Sim>();
    auto server = klv3cmd_test::start_kelvane4_card(*sim, {"KO_CARD_TIMEOUT=2"});
    auto c = server->connect();
    ASSERT_EQ(c->command(klv3cmd_test::kKelvane4Config), "* 0\n") << server->process().output();
    sim.reset();

    const std::string check = "check that the card, or the simulator standing for it, runs";
    // A command of each kind that talks to the card: a run format, a check,
    // a run, register reads and writes, read-modify-write of trigger
    // records (this card has no trigger C: its changes are refused by the
    // firmware facts read at configuration), fan controller, timing status,
    // scope data.
    for (const char *line :
         {"kelvane3 format-run 0 -1", "kelvane3 format-run 0 -1", "kelvane3 check-settings 0 -1",
          "kelvane3 hist start 0", "kelvane3 hist stop 0", "kelvane3 dma read-glob-reg 0 0 5",
          "kelvane3 dma write-glob-reg 0 0 5 77", "kelvane3 set-chan-cont 0 1",
          "kelvane3 set-window 0 1 1 100 200", "kelvane3 trigger-b set-fast-align 0 0 2",
          "kelvane3 trigger-b set-arm-thres 0 -1 100", "kelvane3 dtc from-trigger 0",
          "kelvane3 fan-cont read-temp 0 -1", "kelvane3 ipxr status 0 0",
          "kelvane3 read-scope-data 0 0"}) {
        SCOPED_TRACE(line);
        const std::string reply = c->command(line);
        // One error line, then the failure.
        ASSERT_EQ(reply.find("! "), 0u) << reply;
        const auto end = reply.find('\n');
        EXPECT_EQ(reply.substr(end + 1).rfind("* -", 0), 0u) << reply;
        EXPECT_EQ(reply.find("\n! "), std::string::npos) << reply;
        const std::string error = reply.substr(0, end);
        EXPECT_NE(error.find("the card at 127.0.0.1:3012"), std::string::npos) << error;
        EXPECT_TRUE(error.ends_with(check)) << error;
        EXPECT_FALSE(std::regex_search(error, std::regex("0x[0-9a-fA-F]{8,}"))) << error;
    }
    // A configuration of the card says the same.
    auto other = server->connect();
    const std::string config =
        other->command("kelvane3 config 1 1 4 baseIP '127.0.0.0' baseMAC '2.0.0.0.16.0'");
    EXPECT_NE(config.find("does not answer"), std::string::npos) << config;
}

} // namespace
