// Modules are shared with every local process: a real ko.server meets a
// module that another process truncated, and a shared memory too small for
// a large module.  Every access is an error line to the session
// that asked, and the server goes on serving.

#include "ko_test/e2e_helpers.h"
#include "ko_test/module_name.h"
#include "ko_test/process.h"
#include "ko_test/tcp.h"
#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using namespace ko_test;
using namespace std::chrono_literals;

namespace {

TEST(ModuleSharedE2e, ModuleTruncatedByAnotherProcessIsRefusedEverywhere) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    const ModuleName m, src, copy;
    ASSERT_EQ(c->command("module create " + m.q() + " 256 256 header"), "* 0\n");
    ASSERT_EQ(c->command("module create " + src.q() + " 256 256 header"), "* 0\n");
    ASSERT_EQ(c->command("module set-point " + m.q() + " 200 200 7"), "* 0\n");
    const std::string open = c->command("module open " + m.q() + " header");
    ASSERT_TRUE(open.starts_with("* ")) << open;
    const std::string h = open.substr(2, open.size() - 3);

    // A second process cuts the object down to one page.
    ChildProcess cut({"/usr/bin/truncate", "-s", "4096", "/dev/shm/" + m.name});
    ASSERT_EQ(cut.wait(), 0);

    const std::vector<std::string> lines = {
        "read 0 0 0 256 256 1 from " + h,
        "read 0 200 0 256 1 1 from " + h,
        "clear " + h,
        "module clear " + m.q(),
        "module set-point " + m.q() + " 200 200 1",
        "module get-point " + m.q() + " 200 200 'v'",
        "module copy " + m.q() + " " + copy.q(),
        "module copy " + src.q() + " " + m.q(),
        "module set-aspect " + m.q() + " 2",
        "module resize " + m.q() + " 10 10",
        "module open " + m.q() + " header",
        "test open 256 256 1 long",
    };
    for (const std::string &line : lines) {
        const std::string reply = c->command(line);
        if (line.starts_with("test open")) {
            // A source to write from: its handle for the to-module read.
            ASSERT_TRUE(reply.starts_with("* ")) << reply;
            const std::string t = reply.substr(2, reply.size() - 3);
            const std::string r =
                c->command("read 0 0 0 256 256 1 from " + t + " long to-module " + m.q());
            EXPECT_TRUE(ko_test::has_error_line(r)) << r;
            EXPECT_EQ(ko_test::result_line(r), "* -1\n") << r;
            continue;
        }
        EXPECT_TRUE(ko_test::has_error_line(reply)) << line << "\n" << reply;
        EXPECT_EQ(ko_test::result_line(reply), "* -1\n") << line << "\n" << reply;
    }
    // The server is up and serves this session and a new one.
    EXPECT_EQ(c->command("42"), "* 42\n");
    EXPECT_EQ(srv.connect()->command("43"), "* 43\n");
    EXPECT_TRUE(srv.process().running());
}

// Another process cuts the module to nothing and makes it again, header
// and all, as fast as it can, while the session opens and resizes it: the
// header is read between the size check and its use, so either the command
// works on a whole module or it is an error line; the server never faults.
TEST(ModuleSharedE2e, ModuleTruncatedWhileOpenOrResizeReadsItsHeader) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    const ModuleName m, m3;
    ASSERT_EQ(c->command("module create " + m.q() + " 64 64 header"), "* 0\n");
    ASSERT_EQ(c->command("module create " + m3.q() + " 16 16 header num-t 4"), "* 0\n");
    const char *kCutter = R"PY(
import os, sys, time
names = sys.argv[2:]
fds = [os.open('/dev/shm/' + n, os.O_RDWR) for n in names]
saved = [(os.fstat(fd).st_size, os.pread(fd, 4096, 0)) for fd in fds]
end = time.time() + float(sys.argv[1])
while time.time() < end:
    for fd, (size, head) in zip(fds, saved):
        os.ftruncate(fd, 0)
        os.ftruncate(fd, size)
        os.pwrite(fd, head, 0)
)PY";
    ChildProcess cut({"/usr/bin/python3", "-c", kCutter, "4", m.name, m3.name});
    const auto end = std::chrono::steady_clock::now() + 4s;
    int worked = 0, refused = 0;
    while (std::chrono::steady_clock::now() < end && srv.process().running()) {
        for (const ModuleName *n : {&m, &m3}) {
            const std::string open = c->command("module open " + n->q() + " header");
            if (open.starts_with("* ") && open != "* -1\n") {
                ++worked;
                c->command("module close " + open.substr(2, open.size() - 3));
            } else {
                ++refused;
                EXPECT_TRUE(ko_test::has_error_line(open) || open.starts_with("# ")) << open;
                EXPECT_EQ(ko_test::result_line(open), "* -1\n") << open;
            }
            const std::string resize =
                c->command("module resize " + n->q() + (n == &m ? " 32 32" : " 8 8 2"));
            if (resize == "* 0\n") {
                ++worked;
            } else {
                ++refused;
                EXPECT_EQ(ko_test::result_line(resize), "* -1\n") << resize;
            }
        }
    }
    ASSERT_EQ(cut.wait(), 0) << cut.output();
    EXPECT_GT(worked + refused, 0);
    // The server is up and serves this session and a new one.
    EXPECT_EQ(c->command("42"), "* 42\n");
    EXPECT_EQ(srv.connect()->command("43"), "* 43\n");
    EXPECT_TRUE(srv.process().running());
}

// Runs ko.server in a mount namespace of its own whose /dev/shm is a tmpfs
// of `megabytes`, through a small wrapper script in `dir` (the server's
// options come after the script's name); nullptr with the reason in `why`
// where the system does not allow it.
std::unique_ptr<ServerProcess> server_with_small_shm(const TempDir &dir, int megabytes,
                                                     std::string &why) {
    ChildProcess probe({"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c",
                        "mount -t tmpfs -o size=1m tmpfs /dev/shm"});
    if (probe.wait() != 0) {
        why = "unshare -m with a tmpfs on /dev/shm is not allowed here: " + probe.output();
        return nullptr;
    }
    const auto script = dir / "private_shm_server";
    write_file(script, "#!/bin/sh\nexec /usr/bin/unshare -m --propagation private sh -c "
                       "'mount -t tmpfs -o size=" +
                           std::to_string(megabytes) +
                           "m tmpfs /dev/shm && exec \"$0\" \"$@\"' " KO_SERVER_PATH " \"$@\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    return std::make_unique<ServerProcess>(script.string());
}

TEST(ModuleSharedE2e, ModuleLargerThanSharedMemoryIsRefusedNotFatal) {
    TempDir dir;
    std::string why;
    auto srv = server_with_small_shm(dir, 4, why);
    if (!srv) GTEST_SKIP() << why;
    auto c = srv->connect();
    // 64 MiB of longs in a 4 MiB /dev/shm: refused when it would be made.
    std::string r = c->command("module create 'big' 4096 4096 header");
    EXPECT_TRUE(ko_test::has_error_line(r)) << r;
    EXPECT_NE(r.find("no room in shared memory"), std::string::npos) << r;
    EXPECT_EQ(ko_test::result_line(r), "* -1\n");
    ASSERT_EQ(c->command("module create 'small' 512 512 header"), "* 0\n"); // 1 MiB

    EXPECT_EQ(c->command("module clear 'small'"), "* 0\n");
    EXPECT_EQ(c->command("module set-point 'small' 500 500 5"), "* 0\n");
    EXPECT_EQ(c->command("module get-point 'small' 500 500 'v'"), "* 0\n");
    EXPECT_EQ(c->command("%v"), "* 5\n");

    // Copies into new modules until the room runs out: the copy that does
    // not fit is refused and leaves nothing behind.
    EXPECT_EQ(ko_test::result_line(c->command("module copy 'small' 'copy1' quiet", 60s)), "* 0\n");
    EXPECT_EQ(ko_test::result_line(c->command("module copy 'small' 'copy2' quiet", 60s)), "* 0\n");
    r = c->command("module copy 'small' 'copy3' quiet", 60s);
    EXPECT_TRUE(ko_test::has_error_line(r)) << r;
    EXPECT_EQ(ko_test::result_line(r), "* -1\n");
    // The name is free again.
    EXPECT_EQ(c->command("module create 'copy3' size 1"), "* 0\n");

    const std::string h = c->command("module open 'small' header");
    ASSERT_TRUE(h.starts_with("* ")) << h;
    r = c->command("read 500 500 0 1 1 1 from " + h.substr(2, h.size() - 3));
    EXPECT_EQ(ko_test::result_line(r), "* 0\n") << r;
    EXPECT_NE(r.find("5"), std::string::npos) << r;

    EXPECT_EQ(c->command("42"), "* 42\n");
    EXPECT_TRUE(srv->process().running());
}

} // namespace
