// Another process attacks the modules a real ko.server reads and writes:
// every few milliseconds it truncates a module to nothing, to half, or to
// less than its header, removes it and makes it again twice as large,
// overwrites its header with random bytes, or writes its first bytes back.
// A read into a module and a module copy repeated meanwhile either work or
// fail with an error line; the server never dies.  The server and the
// attacker share a private /dev/shm (a tmpfs of their own mount namespace),
// so the fixed module names meet no other test.  KO_ATTACK_SECONDS sets how
// long each loop runs (default 12; 60 for the long form).

#include "ko_test/e2e_helpers.h"
#include "ko_test/module_attacker.h"
#include "ko_test/process.h"
#include "ko_test/tcp.h"
#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace ko_test;
using namespace std::chrono_literals;

namespace {

int attack_seconds() {
    const char *s = std::getenv("KO_ATTACK_SECONDS");
    const int n = s ? std::atoi(s) : 0;
    return n > 0 ? n : 12;
}

// A ko.server and the attacker in one private mount namespace with a tmpfs
// on /dev/shm; null with the reason in `why` where that is not allowed.
struct Attacked {
    TempDir dir;
    std::unique_ptr<ServerProcess> srv;
};

std::unique_ptr<Attacked> attacked_server(const std::string &modules, std::string &why) {
    ChildProcess probe({"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c",
                        "mount -t tmpfs -o size=1m tmpfs /dev/shm"});
    if (probe.wait() != 0) {
        why = "unshare -m with a tmpfs on /dev/shm is not allowed here: " + probe.output();
        return nullptr;
    }
    auto a = std::make_unique<Attacked>();
    const auto attacker = a->dir / "attacker.py";
    write_file(attacker, kModuleAttackerScript);
    const auto script = a->dir / "attacked_server";
    write_file(script, "#!/bin/sh\nexec /usr/bin/unshare -m --propagation private sh -c "
                       "'mount -t tmpfs -o size=128m tmpfs /dev/shm && "
                       "/usr/bin/python3 " +
                           attacker.string() + " " + (a->dir / "go").string() + " " +
                           std::to_string(attack_seconds()) + " " + modules +
                           " & exec \"$0\" \"$@\"' " KO_SERVER_PATH " \"$@\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    a->srv = std::make_unique<ServerProcess>(script.string());
    return a;
}

// Runs `lines` over and over while the attack lasts: each reply either
// works (a result that is not negative) or fails with an error line and
// -1.  The number of replies that failed.
int repeat_under_attack(Attacked &a, TcpClient &c, const std::vector<std::string> &lines) {
    ServerProcess &srv = *a.srv;
    write_file(a.dir / "go", "");
    EXPECT_TRUE(srv.process().wait_for_output("attacking", 30s)) << srv.process().output();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(attack_seconds());
    int failed = 0, worked = 0;
    while (std::chrono::steady_clock::now() < end && srv.process().running()) {
        for (const std::string &line : lines) {
            std::string reply;
            try {
                reply = c.command(line, 60s);
            } catch (const std::exception &e) {
                // The server's own words say why it went.
                ADD_FAILURE() << line << ": " << e.what() << "\n" << srv.process().output();
                return failed;
            }
            const std::string result = result_line(reply);
            if (result == "* -1\n") {
                ++failed;
                EXPECT_TRUE(has_error_line(reply)) << line << "\n" << reply;
            } else {
                ++worked;
                EXPECT_TRUE(result.starts_with("* ") && result[2] != '-') << line << "\n" << reply;
            }
        }
    }
    EXPECT_TRUE(srv.process().running()) << srv.process().output();
    EXPECT_TRUE(srv.process().wait_for_output("done", 30s)) << srv.process().output();
    EXPECT_GT(failed + worked, 0);
    return failed;
}

TEST(ModuleAttackE2e, ReadIntoAModuleWhileSourceAndDestinationAreAttacked) {
    std::string why;
    auto a = attacked_server("big dst", why);
    if (!a) GTEST_SKIP() << why;
    auto c = a->srv->connect();
    ASSERT_EQ(c->command("module create 'big' 1000 1000 header"), "* 0\n");
    ASSERT_EQ(c->command("module create 'dst' 1000 1000 header"), "* 0\n");
    const std::string open = c->command("module open 'big' header");
    ASSERT_TRUE(open.starts_with("* ")) << open;
    const std::string h = open.substr(2, open.size() - 3);
    repeat_under_attack(*a, *c,
                        {"read 0 0 0 1000 1000 1 from " + h + " to-module 'dst'",
                         "read 0 0 0 1000 1000 1 from " + h + " long to-module 'dst'",
                         "read 0 0 0 1000 1 1 from " + h + " long to-module 'dst'"});
    // Whole again (the handle may hold an object that was removed meanwhile:
    // the module is opened again): the read works, and the server serves a
    // new session.
    const std::string again = c->command("module open 'big' header");
    ASSERT_TRUE(again.starts_with("* ")) << again;
    const std::string r = c->command("read 0 0 0 1000 1000 1 from " +
                                     again.substr(2, again.size() - 3) + " long to-module 'dst'");
    EXPECT_EQ(result_line(r), "* 0\n") << r;
    EXPECT_EQ(a->srv->connect()->command("43"), "* 43\n");
}

TEST(ModuleAttackE2e, ModuleCopyWhileSourceAndDestinationAreAttacked) {
    std::string why;
    auto a = attacked_server("big newcopy", why);
    if (!a) GTEST_SKIP() << why;
    auto c = a->srv->connect();
    ASSERT_EQ(c->command("module create 'big' 1000 1000 header"), "* 0\n");
    ASSERT_EQ(result_line(c->command("module copy 'big' 'newcopy' quiet")), "* 0\n");
    repeat_under_attack(*a, *c,
                        {"module copy 'big' 'newcopy' quiet",
                         "module copy 'big' 'newcopy' src-x 10 num-x 100 dst-x 5 scale 2 quiet",
                         "module copy 'big' 'newcopy' transpose quiet"});
    EXPECT_EQ(result_line(c->command("module copy 'big' 'newcopy' quiet")), "* 0\n");
    EXPECT_EQ(a->srv->connect()->command("43"), "* 43\n");
}

// The maths commands that read and write modules in place (through a view's
// guarded calls, a reader held over the rows of a computation, a result
// written under a guard kept until the writer stops) while their source and
// destinations are attacked.
TEST(ModuleAttackE2e, MathsOnModulesWhileSourceAndDestinationsAreAttacked) {
    std::string why;
    auto a = attacked_server("img sm contour prj", why);
    if (!a) GTEST_SKIP() << why;
    auto c = a->srv->connect();
    ASSERT_EQ(c->command("module create 'img' 200 200 header"), "* 0\n");
    const std::string open = c->command("module open 'img' header");
    ASSERT_TRUE(open.starts_with("* ")) << open;
    const std::string h = open.substr(2, open.size() - 3);
    const std::vector<std::string> lines = {
        "maths smooth2d 'img' 'sm' 5",
        "maths smooth 'img' 0 199 0 1 5",
        "maths mark-contour 'img' 'contour' 50 7",
        "maths integrate " + h + " 0 0 0 199 199 0 x module 'prj'",
        "module get-point 'img' 7 9 'v'",
    };
    // Every module there before the attack starts.
    for (const std::string &line : lines) {
        const std::string reply = c->command(line);
        EXPECT_EQ(result_line(reply), "* 0\n") << line << "\n" << reply;
    }
    repeat_under_attack(*a, *c, lines);
    // Whole again: each command works, on a handle opened again.
    const std::string again = c->command("module open 'img' header");
    ASSERT_TRUE(again.starts_with("* ")) << again;
    const std::string h2 = again.substr(2, again.size() - 3);
    EXPECT_EQ(result_line(c->command("maths smooth2d 'img' 'sm' 5")), "* 0\n");
    EXPECT_EQ(result_line(c->command("maths integrate " + h2 + " 0 0 0 199 199 0 x module 'prj'")),
              "* 0\n");
    EXPECT_EQ(a->srv->connect()->command("43"), "* 43\n");
}

} // namespace
