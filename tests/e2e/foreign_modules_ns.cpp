// A server run as an ordinary user after one run as root, on the
// simulator's other preset: root's data modules of the system are still in
// /dev/shm.  The configuration names every one of them and the one command
// that removes them all, and opens nothing (no module linked, none made);
// once they are gone it opens the system.  Fixed ports and module names:
// a private network namespace and a private /dev/shm.

#include "ko_test/e2e_helpers.h"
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

constexpr const char *kUnprivileged[] = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                         "--clear-groups"};

std::set<std::string> shm_names() {
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator("/dev/shm"))
        names.insert(e.path().filename().string());
    return names;
}

// The simulator of a preset, and the config line it prints.
struct Sim {
    explicit Sim(const char *preset)
        : process({KLV3SIM_PATH, "--preset", preset}, ko_test::ProcessOptions{}) {
        EXPECT_TRUE(process.wait_for_output("klv3sim ready")) << process.output();
        const std::string out = process.output();
        const std::string key = "type in ko.server: ";
        const auto at = out.find(key);
        if (at != std::string::npos)
            config = out.substr(at + key.size(), out.find('\n', at) - at - key.size());
    }
    ko_test::ChildProcess process;
    std::string config;
};

// A ko.server on port 1972 in `dir`, as root or as the user nobody.
struct Server {
    Server(const fs::path &dir, bool root) {
        std::vector<std::string> argv;
        if (!root) argv.assign(std::begin(kUnprivileged), std::end(kUnprivileged));
        argv.insert(argv.end(), {KO_SERVER_PATH, "-port"});
        process = std::make_unique<ko_test::ChildProcess>(argv, ko_test::in_folder(dir));
        try {
            session = std::make_unique<ko_test::TcpClient>(1972, 30s);
        } catch (...) {
            ADD_FAILURE() << "the server does not serve: " << process->output();
            throw;
        }
        session->read_until(); // the first prompt
    }
    std::string cmd(const std::string &line) { return session->command(line, 60s); }
    void shutdown() {
        session->send_line("shutdown");
        EXPECT_TRUE(session->wait_closed(20s));
        EXPECT_EQ(process->wait(), 0) << process->output();
    }
    std::unique_ptr<ko_test::ChildProcess> process;
    std::unique_ptr<ko_test::TcpClient> session;
};

TEST(ForeignModules, AnotherUsersModulesAreNamedAndNothingIsOpened) {
    KO_REQUIRE_PRIVATE_NETNS();
    KO_REQUIRE_PRIVATE_SHM();
    ko_test::TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);

    // Root: the Kelvane3 preset, its run format made the channels' modules.
    std::set<std::string> roots;
    {
        Sim sim("kelvane3");
        ASSERT_FALSE(sim.config.empty()) << sim.process.output();
        Server server(dir.path(), true);
        EXPECT_TRUE(server.cmd(sim.config).ends_with("* 0\n"));
        EXPECT_TRUE(server.cmd("kelvane3 format-run 0 -1").ends_with("* 1\n"));
        server.shutdown();
        roots = shm_names();
        sim.process.signal(SIGINT);
        EXPECT_TRUE(sim.process.wait().has_value());
    }
    ASSERT_TRUE(roots.contains("klv3_scope0"));
    ASSERT_TRUE(roots.contains("klv3_sys0_chan0") && roots.contains("klv3_sys0_chan3"));

    // nobody: the Kelvane4 preset (two cards).  Every module root left is
    // named, with the command that removes them all; none is linked or made.
    Sim sim("kelvane4");
    ASSERT_FALSE(sim.config.empty()) << sim.process.output();
    Server server(dir.path(), false);
    const std::string refused = server.cmd(sim.config);
    EXPECT_TRUE(refused.starts_with("! ERROR klv3_config: this system's data modules from an "
                                    "earlier run belong to another user (root (uid 0))"))
        << refused;
    EXPECT_TRUE(refused.ends_with("or run the server as that user\n* -1\n")) << refused;
    for (const std::string &name : roots)
        if (!name.starts_with("klv3_sys0_chan"))
            EXPECT_NE(refused.find("/dev/shm/" + name + ","), std::string::npos) << name;
    EXPECT_NE(refused.find("/dev/shm/klv3_sys0_chan0 to /dev/shm/klv3_sys0_chan3 (4 channels)"),
              std::string::npos)
        << refused;
    EXPECT_EQ(shm_names(), roots);
    const std::string unopened = server.cmd("kelvane3 format-run 0 -1");
    EXPECT_NE(unopened.find("invalid path 0\n"
                            "! No system is configured: give 'kelvane3 config' first\n* -"),
              std::string::npos)
        << unopened;

    // The command given, run as root, removes them all; then it opens.
    const auto from = refused.find("(rm -f ");
    ASSERT_NE(from, std::string::npos);
    const std::string rm = refused.substr(from + 1, refused.find(')', from) - from - 1);
    ko_test::ChildProcess sh({"/bin/sh", "-c", rm}, ko_test::ProcessOptions{});
    EXPECT_EQ(sh.wait(), 0) << sh.output();
    EXPECT_EQ(shm_names(), std::set<std::string>{}) << rm;
    EXPECT_TRUE(server.cmd(sim.config).ends_with("* 0\n"));
    EXPECT_TRUE(server.cmd("kelvane3 format-run 0 -1").ends_with("* 1\n"));
    EXPECT_TRUE(shm_names().contains("klv3_sys0_chan7"));
    server.shutdown();
}

} // namespace
