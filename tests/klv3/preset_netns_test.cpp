// The simulator's presets: each answers with its cards and the config line
// that opens them, a name or option it does not know is refused in one line
// while the simulator goes on serving, and a Kelvane4 farm system or a
// Kelvane3 Mini opened with the printed line through a real ko.server
// histograms exactly the events its cards report sent.  The presets' fixed ports and addresses
// need a private network namespace (lo up, no aliases), the library's
// module names a private /dev/shm.

#include "klv3sim_harness.h"
#include "ko_test/e2e_helpers.h"
#include "ko_test/eventually.h"
#include "netns.h"
#include "private_shm.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

const char kPresets[] = "(presets: kelvane3, kelvane4, mini)";

// The total of "sent=T" in a `source` reply.
long sent(const std::string &reply) {
    const auto at = reply.find(" sent=");
    return at == std::string::npos ? -1 : std::stol(reply.substr(at + 6));
}

TEST(Klv3SimPresets, CardsAndConfigLineOrOneErrorLine) {
    KO_REQUIRE_PRIVATE_NETNS();
    ko_test::Klv3Sim sim;
    EXPECT_EQ(sim.control("preset kelvane5"),
              std::string("! unknown preset kelvane5 ") + kPresets + "\n");
    for (const char *bad : {"rate=fast", "cards=0", "cards=17", "base=127.0.0", "colour=red"}) {
        const std::string r = sim.control(std::string("preset kelvane3 ") + bad);
        EXPECT_EQ(r.rfind(std::string("! bad option ") + bad + " " + kPresets + "\n", 0), 0u) << r;
    }
    EXPECT_EQ(sim.control("cards"), "");

    EXPECT_EQ(sim.ok("preset mini base=127.0.0.200"),
              "* card m0 gen2 127.0.0.201 30123 30124 host10g=127.0.0.8 fem10g=127.0.0.9\n"
              "* preset mini: 1 x Kelvane3 Mini sending histogram frames and scalers, 2 channels "
              "a card, events of source peaks at 2000/s per channel while a run counts, pushed as "
              "one histogram frame when it stops\n"
              "* config kelvane3 config 1 1 0 baseIP '127.0.0.200' basePort 30123 baseMAC "
              "'2.0.0.0.16.0' send-hist-frames send-scalars\n");
    EXPECT_EQ(sim.ok("board m0"), "* board m0 0x00021005 2 0x00001000 0x00000000 0x00000000\n");
    EXPECT_EQ(sim.ok("source m0"),
              "* source m0 peaks rate=2000 chans=2 stopped runs=0 sent=0 (0 0)\n");
    sim.ok("preset mini base=127.0.0.200 rate=0");
    EXPECT_EQ(sim.ok("source m0"), "* source m0 none\n");

    const std::string k3 = sim.ok("preset kelvane3 cards=2 rate=500");
    EXPECT_NE(k3.find("* card k1 gen1 127.0.0.102 30123 30124 host10g=127.0.0.168 "
                      "fem10g=127.0.0.169\n"),
              std::string::npos)
        << k3;
    EXPECT_TRUE(k3.ends_with("* config kelvane3 config 2 1 0 baseIP '127.0.0.100' basePort 30123 "
                             "baseMAC '2.0.0.0.16.0'\n"))
        << k3;
    EXPECT_EQ(sim.ok("source k1"),
              "* source k1 peaks rate=500 chans=4 stopped runs=0 sent=0 (0 0 0 0)\n");
}

// A preset system opened with its config line through ko.server: after a
// run its histograms hold every event its cards report sent, the peaks
// source's strongest line standing out in the last row.
TEST(Klv3SimPresets, RunsHistogramEveryEventSent) {
    KO_REQUIRE_PRIVATE_NETNS();
    KO_REQUIRE_PRIVATE_SHM();
    ::unsetenv("KLV3READOUT");
    const struct {
        const char *preset;
        std::vector<std::string> cards;
        int rows;
        bool framed_at_stop;
    } systems[] = {
        {"kelvane4", {"f0", "f1"}, 8, false}, // farm-mode event datagrams
        {"mini", {"m0"}, 2, true},            // one histogram frame at the stop
    };
    for (const auto &sys : systems) {
        SCOPED_TRACE(sys.preset);
        ko_test::Klv3Sim sim;
        const std::string config = sim.ok(std::string("preset ") + sys.preset + " rate=1000");
        const std::string line = config.substr(config.find("* config ") + 9);
        ko_test::TempDir dir;
        ko_test::ServerProcess server(KO_SERVER_PATH, {}, ko_test::in_folder(dir.path()));
        auto c = server.connect();
        ASSERT_EQ(c->command(line.substr(0, line.size() - 1)), "* 0\n")
            << server.process().output();
        ASSERT_TRUE(c->command("kelvane3 format-run 0 -1").ends_with("* 1\n"));
        ASSERT_EQ(c->command("kelvane3 hist start 0"), "* 0\n");
        const auto events_sent = [&] {
            long events = 0;
            for (const std::string &card : sys.cards) events += sent(sim.ok("source " + card));
            return events;
        };
        if (sys.framed_at_stop) {
            // A run of 1.5 s: its frame holds the source's rate times the
            // run's time, however loaded the machine.
            std::this_thread::sleep_for(1500ms);
        } else {
            // Counting until the cards have sent more events than the rows
            // of the histograms a thousand times (counted, not a span of
            // time: a loaded machine sends fewer in a second).
            EXPECT_TRUE(ko_test::eventually([&] { return events_sent() > 1000 * sys.rows; }, 60s));
        }
        ASSERT_EQ(c->command("kelvane3 hist stop 0"), "* 0\n");
        const long events = events_sent();
        EXPECT_GT(events, 1000 * sys.rows);
        ASSERT_EQ(c->command("kelvane3 open-mca 0"), "* 0\n");
        const std::string rows = std::to_string(sys.rows);
        long total = -1;
        EXPECT_TRUE(ko_test::eventually([&] {
            const std::string file = (dir / "mca").string();
            if (!c->command("read 0 0 0 4096 " + rows + " 1 from 0 long to-local-file '" + file +
                            "'")
                     .ends_with("* 0\n"))
                return false;
            const auto v = ko_test::as_vector<std::uint32_t>(ko_test::read_file(file));
            total = std::accumulate(v.begin(), v.end(), 0L);
            return total == events;
        })) << total
            << " counted, " << events << " sent";
        const std::string file = (dir / "row").string();
        ASSERT_TRUE(c->command("read 1100 " + std::to_string(sys.rows - 1) +
                               " 0 60 1 1 from 0 long to-local-file '" + file + "'")
                        .ends_with("* 0\n"));
        const auto line_bins = ko_test::as_vector<std::uint32_t>(ko_test::read_file(file));
        EXPECT_GT(std::accumulate(line_bins.begin(), line_bins.end(), 0L), 150);
        c.reset();
        for (const auto &e : std::filesystem::directory_iterator("/dev/shm"))
            std::filesystem::remove(e.path());
    }
}

} // namespace
