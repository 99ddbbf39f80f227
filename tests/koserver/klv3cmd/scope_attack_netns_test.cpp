// Another process attacks the scope module while scope commands and
// calibrations read it: every few milliseconds it truncates the module to
// nothing, to half or below its header, removes it and makes it again twice
// as large, overwrites its header with random bytes, or writes its first
// bytes back.  Each reply either works or fails with an error line and -1;
// the server never dies and serves a new session afterwards.  A simulated
// Kelvane4 card of four channels (fixed ports and addresses in a private
// network namespace, the fixed module names in a private /dev/shm).
// KO_ATTACK_SECONDS sets how long the loop runs (default 10).

#include "fixed_ports.h"
#include "klv3sim_harness.h"
#include "ko_test/e2e_helpers.h"
#include "ko_test/module_attacker.h"
#include "ko_test/process.h"
#include "ko_test/tcp.h"
#include "ko_test/tempdir.h"
#include "netns.h"
#include "private_shm.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kKelvane4 = 0x00031003;
constexpr int kStreams = 16;
constexpr int kNumT = 512; // samples per stream of the 16 KiB scope buffer
constexpr char kScopeModule[] = "klv3_scope0";

// The object of the module `name` that process `pid` maps (opened for
// writing through its mapping), or -1.
int mapped_object(int pid, const std::string &name) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("/dev/shm/" + name) == std::string::npos) continue;
        const std::string range = line.substr(0, line.find(' '));
        return ::open(("/proc/" + std::to_string(pid) + "/map_files/" + range).c_str(),
                      O_RDWR | O_CLOEXEC);
    }
    return -1;
}

int attack_seconds() {
    const char *s = std::getenv("KO_ATTACK_SECONDS");
    const int n = s ? std::atoi(s) : 0;
    return n > 0 ? n : 10;
}

TEST(ScopeAttack, ScopeCommandsAndCalibrationsOutliveTheScopeModuleBeingAttacked) {
    KO_REQUIRE_PRIVATE_NETNS("127.0.0.64");
    KO_REQUIRE_PRIVATE_SHM();
    ko_test::TempDir dir;
    ko_test::Klv3Sim sim;
    sim.card("c0", "gen2", ko_test::at_fixed_ports("127.0.0.1"));
    sim.ok("clear c0");
    sim.board("c0", kKelvane4, 4, 0, 0, 0);
    // Every channel's samples a ramp, with events and resets marked.
    std::vector<std::uint16_t> w(static_cast<std::size_t>(kStreams * kNumT), 0);
    for (int t = 0; t < kNumT; ++t) {
        for (int ch = 0; ch < 4; ++ch)
            w[static_cast<std::size_t>(ch + kStreams * t)] = static_cast<std::uint16_t>(1000 + t);
        if (t % 50 < 5) w[static_cast<std::size_t>(12 + kStreams * t)] = 0x0003;
    }
    const std::string f = (dir / "capture.bin").string();
    std::ofstream(f, std::ios::binary)
        .write(reinterpret_cast<const char *>(w.data()),
               static_cast<std::streamsize>(2 * w.size()));
    ASSERT_EQ(sim.ok("stream6 c0 load 2 0 " + f), "* loaded " + std::to_string(w.size()) + "\n");

    ko_test::ServerProcess server(KO_SERVER_PATH);
    auto c = server.connect();
    ASSERT_EQ(c->command("kelvane3 config 1 2 0 baseIP '127.0.0.0'"), "* 0\n")
        << server.process().output();
    ASSERT_TRUE(std::filesystem::exists(std::string("/dev/shm/") + kScopeModule));
    // The lines work on the whole module before the attack.
    const std::vector<std::string> lines = {
        "kelvane3 calib count-scope 0",
        "kelvane3 calib hist-scope 0 full-width",
        "kelvane3 calib measure-noise 0",
        "kelvane3 scope search 0 0 1 rise0",
    };
    for (const std::string &line : lines)
        ASSERT_NE(ko_test::result_line(c->command(line, 60s)), "* -1\n") << line;

    const auto script = dir / "attacker.py";
    ko_test::write_file(script, ko_test::kModuleAttackerScript);
    ko_test::write_file(dir / "go", "");
    ko_test::ChildProcess attacker({"/usr/bin/python3", script.string(), (dir / "go").string(),
                                    std::to_string(attack_seconds()), kScopeModule});
    ASSERT_TRUE(attacker.wait_for_output("attacking", 30s)) << attacker.output();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(attack_seconds());
    int failed = 0, worked = 0;
    while (std::chrono::steady_clock::now() < end && server.process().running()) {
        for (const std::string &line : lines) {
            const std::string reply = c->command(line, 60s);
            const std::string result = ko_test::result_line(reply);
            if (result == "* -1\n") {
                ++failed;
                EXPECT_TRUE(ko_test::has_error_line(reply)) << line << "\n" << reply;
            } else {
                ++worked;
                EXPECT_TRUE(result.starts_with("* ") && result[2] != '-') << line << "\n" << reply;
            }
        }
    }
    ASSERT_TRUE(server.process().running()) << server.process().output();
    // The attacker ends by itself: waited for, so that it no longer puts
    // the module back while it is cut below.
    EXPECT_TRUE(attacker.wait_for_output("done", 60s)) << attacker.output();
    if (!attacker.wait(30s)) {
        attacker.signal(SIGKILL);
        attacker.wait(10s);
    }
    EXPECT_GT(failed + worked, 0);
    // Cut below its header, to half, or to nothing: every line fails with an
    // error line.  The object cut is the one the server maps (the attacker
    // may have left another under the name).
    const int fd = mapped_object(server.process().pid(), kScopeModule);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    const off_t size = st.st_size;
    for (const off_t cut : {off_t{300}, size / 2, off_t{0}})
        for (const std::string &line : lines) {
            ASSERT_EQ(::ftruncate(fd, cut), 0);
            const std::string reply = c->command(line, 60s);
            EXPECT_EQ(ko_test::result_line(reply), "* -1\n") << cut << ": " << line << "\n"
                                                             << reply;
            EXPECT_TRUE(ko_test::has_error_line(reply)) << cut << ": " << line << "\n" << reply;
        }
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    EXPECT_EQ(server.connect()->command("43"), "* 43\n");
}

} // namespace
