// Refusals that say what to do: a configuration over the data modules an
// earlier run of another preset or number of cards left in /dev/shm, on
// the simulator's presets with their fixed ports and module names, in a
// private network namespace and a private /dev/shm.

#include "ko_test/e2e_helpers.h"
#include "ko_test/tcp.h"
#include "ko_test/tempdir.h"
#include "netns.h"
#include "private_shm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::set<std::string> klv3_modules() {
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator("/dev/shm"))
        if (e.path().filename().string().starts_with("klv3_"))
            names.insert(e.path().filename().string());
    return names;
}

// The simulator of a preset, and the config line it prints.
struct Sim {
    explicit Sim(std::vector<std::string> args) {
        args.insert(args.begin(), KLV3SIM_PATH);
        process = std::make_unique<ko_test::ChildProcess>(args, ko_test::ProcessOptions{});
        EXPECT_TRUE(process->wait_for_output("klv3sim ready")) << process->output();
        const std::string out = process->output();
        const std::string key = "type in ko.server: ";
        const auto at = out.find(key);
        if (at != std::string::npos)
            config = out.substr(at + key.size(), out.find('\n', at) - at - key.size());
    }
    ~Sim() {
        process->signal(SIGINT);
        (void)process->wait();
    }
    std::unique_ptr<ko_test::ChildProcess> process;
    std::string config;
};

// Runs `remove` (the refusal's command) through the shell.
void run_shell(const std::string &remove) {
    ko_test::ChildProcess sh({"/bin/sh", "-c", remove}, ko_test::ProcessOptions{});
    EXPECT_EQ(sh.wait(), 0) << sh.output();
}

// The modules of a run of one preset are still there when the server (the
// same user's) is configured for another preset, or for another number of
// cards: the refusal keeps its first words, names every module left and
// the one command that removes them all, and the system is not opened;
// after that command the same line opens it.
TEST(Refusals, ModulesOfAnotherPresetOrCardCountAreNamedWithTheOneCommand) {
    KO_REQUIRE_PRIVATE_NETNS();
    KO_REQUIRE_PRIVATE_SHM();
    ko_test::TempDir dir;
    struct Round {
        std::vector<std::string> first, then;
        const char *first_words;
    } const rounds[] = {
        {{"--preset", "kelvane3"},
         {"--preset", "kelvane4"},
         "! ERROR klv3_config: Found data module 'klv3_scope0' but layout=0 != 18: "},
        {{"--preset", "kelvane3", "--cards", "2"},
         {"--preset", "kelvane3"},
         "! ERROR klv3_config: Found data module 'klv3_scope0' but num_cards=2 > requested = 1: "},
    };
    for (const Round &r : rounds) {
        SCOPED_TRACE(r.first_words);
        ASSERT_EQ(klv3_modules(), std::set<std::string>{});
        {
            Sim sim(r.first);
            ASSERT_FALSE(sim.config.empty()) << sim.process->output();
            ko_test::ServerProcess srv(KO_SERVER_PATH, {}, ko_test::in_folder(dir.path()));
            auto c = srv.connect();
            EXPECT_TRUE(c->command(sim.config, 60s).ends_with("* 0\n"));
            EXPECT_TRUE(c->command("kelvane3 format-run 0 -1", 60s).ends_with("* 1\n"));
            c->send_line("shutdown");
            EXPECT_TRUE(c->wait_closed(20s));
        }
        const std::set<std::string> left = klv3_modules();
        ASSERT_TRUE(left.contains("klv3_scope0") && left.contains("klv3_sys0_chan0"));

        Sim sim(r.then);
        ASSERT_FALSE(sim.config.empty()) << sim.process->output();
        ko_test::ServerProcess srv(KO_SERVER_PATH, {}, ko_test::in_folder(dir.path()));
        auto c = srv.connect();
        const std::string refused = c->command(sim.config, 60s);
        EXPECT_TRUE(refused.starts_with(std::string(r.first_words) +
                                        "this system's data modules from an earlier run do not "
                                        "fit this configuration (another preset or number of "
                                        "cards made them): "))
            << refused;
        EXPECT_TRUE(refused.ends_with(") and configure again\n* -1\n")) << refused;
        for (const std::string &name : left)
            if (!name.starts_with("klv3_sys0_chan"))
                EXPECT_NE(refused.find("/dev/shm/" + name), std::string::npos) << name;
        EXPECT_NE(refused.find("/dev/shm/klv3_sys0_chan0 to /dev/shm/klv3_sys0_chan"),
                  std::string::npos)
            << refused;
        EXPECT_EQ(klv3_modules(), left); // none made, none removed
        EXPECT_NE(c->command("kelvane3 format-run 0 -1")
                      .find("invalid path 0\n"
                            "! No system is configured: give 'kelvane3 config' first\n* -"),
                  std::string::npos);

        const auto from = refused.find("(rm -f ");
        ASSERT_NE(from, std::string::npos);
        run_shell(refused.substr(from + 1, refused.find(')', from) - from - 1));
        EXPECT_EQ(klv3_modules(), std::set<std::string>{});
        EXPECT_TRUE(c->command(sim.config, 60s).ends_with("* 0\n"));
        EXPECT_TRUE(c->command("kelvane3 format-run 0 -1", 60s).ends_with("* 1\n"));
        c->send_line("shutdown");
        EXPECT_TRUE(c->wait_closed(20s));
        run_shell("rm -f /dev/shm/klv3_*");
    }
}

// Before any configuration a command on a path, and a command on a handle
// nobody opened, keep their own line and add one that says what to do
// first; a path that no configuration can open gets no such line.
TEST(Refusals, NothingOpenYetSaysWhatToOpenFirst) {
    KO_REQUIRE_PRIVATE_SHM();
    ko_test::TempDir dir;
    const std::string no_system = "! No system is configured: give 'kelvane3 config' first\n";
    const auto no_handle = [](int h) {
        return "! No handle " + std::to_string(h) +
               " is open: open one first ('module open', 'file open', 'kelvane3 open-mca' ...) "
               "and give the number it answers\n";
    };
    struct Case {
        const char *line;
        std::string want;
    } const cases[] = {
        {"kelvane3 format-run 0 -1",
         "! ERROR: klv3_histogram_stop_list_mode: invalid path 0\n" + no_system + "* -2\n"},
        {"kelvane3 open-mca 0",
         "! ERROR: Cannot get current memory config: klv3_get_format: invalid path 0\n" +
             no_system + "* -2\n"},
        {"kelvane3 format-run 40 -1",
         "! ERROR: klv3_histogram_stop_list_mode: invalid path 40\n* -2\n"},
        {"clear 0", "! Invalid handle passed to unified clear\n" + no_handle(0) + "* -1\n"},
        {"clear 19", "! Invalid handle passed to unified clear\n" + no_handle(19) + "* -1\n"},
    };
    ko_test::ServerProcess srv(KO_SERVER_PATH, {}, ko_test::in_folder(dir.path()));
    auto c = srv.connect();
    for (const Case &k : cases) EXPECT_EQ(c->command(k.line, 60s), k.want) << k.line;
    c->send_line("shutdown");
    EXPECT_TRUE(c->wait_closed(20s));
}

} // namespace
