// The run index in real ko.server processes: two servers drawing numbers
// from one directory at once, a garbled index file, and a lock another
// process keeps.

#include "common/unique_fd.h"
#include "ko_test/e2e_helpers.h"
#include "ko_test/eventually.h"
#include "ko_test/tcp.h"
#include "ko_test/tempdir.h"
#include "ko_test/timing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace ko_test;

namespace {

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

TEST(RunIndexE2e, TwoServersNeverHandOutOneNumberTwice) {
    TempDir data;
    ServerProcess a(KO_SERVER_PATH), b(KO_SERVER_PATH);
    constexpr int per_server = 40;
    std::map<std::string, std::vector<int>> got;
    auto draw = [&](ServerProcess &srv, const std::string &who, std::vector<int> &out) {
        auto c = srv.connect();
        for (int i = 0; i < per_server; ++i) {
            const std::string r =
                c->command("file get-next-index '" + data.path().string() + "' 'from " + who + "'");
            out.push_back(r.starts_with("* ") ? std::stoi(r.substr(2)) : -100);
        }
    };
    std::vector<int> from_a, from_b;
    std::thread ta([&] { draw(a, "A", from_a); });
    std::thread tb([&] { draw(b, "B", from_b); });
    ta.join();
    tb.join();

    std::vector<int> all = from_a;
    all.insert(all.end(), from_b.begin(), from_b.end());
    std::sort(all.begin(), all.end());
    std::vector<int> want(2 * per_server);
    for (int i = 0; i < 2 * per_server; ++i) want[i] = i;
    EXPECT_EQ(all, want);
    // Each server's numbers rise.
    EXPECT_TRUE(std::is_sorted(from_a.begin(), from_a.end()));
    EXPECT_TRUE(std::is_sorted(from_b.begin(), from_b.end()));
    EXPECT_EQ(read_file(data / "index.txt"), std::to_string(2 * per_server - 1) + " 3\n");

    // One whole entry per number, in the order handed out, never interleaved.
    const std::vector<std::string> log = lines_of(read_file(data / "koserver.log"));
    ASSERT_EQ(log.size(), 3u * 2 * per_server);
    std::set<int> seen;
    for (std::size_t k = 0; k < log.size(); k += 3) {
        const int n = static_cast<int>(k / 3);
        EXPECT_EQ(log[k], std::string(79, '='));
        EXPECT_TRUE(log[k + 1].starts_with("Index " + std::to_string(n) + " Created on "))
            << log[k + 1];
        const bool mine_a = std::find(from_a.begin(), from_a.end(), n) != from_a.end();
        EXPECT_EQ(log[k + 2], mine_a ? "from A" : "from B") << "entry " << n;
        seen.insert(n);
    }
    EXPECT_EQ(seen.size(), 2u * per_server);
}

TEST(RunIndexE2e, GarbledIndexIsAnErrorLineAndTheServerGoesOn) {
    TempDir cwd;
    fs::create_directory(cwd / "data");
    ServerProcess srv(KO_SERVER_PATH, {}, in_folder(cwd.path()));
    auto c = srv.connect();
    auto other = srv.connect();
    write_file(cwd / "data" / "index.txt", "\x7f\x45LF garbage");
    const std::string bad = c->command("file get-next-index 'data'");
    EXPECT_EQ(bad, "! Cannot read sequence number from local file 'data/index.txt', "
                   "string='\\x7fELF garbage'\n* -2\n");
    EXPECT_EQ(other->command("echo 'still here'"), "still here\n* 0\n");
    EXPECT_EQ(read_file(cwd / "data" / "index.txt"), "\x7f\x45LF garbage");
    EXPECT_FALSE(fs::exists(cwd / "data" / "koserver.log"));
    // Mended by hand, the index goes on from the number it holds.
    write_file(cwd / "data" / "index.txt", "41 4\nrun\n");
    EXPECT_EQ(c->command("file get-next-index 'data' get-fname 'f'"), "* 42\n");
    EXPECT_EQ(c->command("eval string %f"), "* \"data/run0042\"\n");
}

// An empty folder is the server's working folder: the index and its log
// are made there and named without a leading "/"; a VKM header's empty
// folder is ".", and its index and log are made there too.  The server runs as a user who may not
// write at the root of the file system (nobody, when the test is root), so a path that went to the
// root shows as an error reply and leaves nothing there.
TEST(RunIndexE2e, AnEmptyFolderIsTheWorkingFolder) {
    TempDir top;
    ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
    const fs::path cwd = top / "work";
    fs::create_directory(cwd);
    ASSERT_EQ(::chmod(cwd.c_str(), 0777), 0);
    std::string program = KO_SERVER_PATH;
    if (::geteuid() == 0) {
        if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs /usr/bin/setpriv";
        program = (top / "as-nobody").string();
        write_file(program, "#!/bin/sh\nexec /usr/bin/setpriv --reuid=65534 --regid=65534 "
                            "--clear-groups '" KO_SERVER_PATH "' \"$@\"\n");
        ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    }
    ServerProcess srv(program, {}, in_folder(cwd));
    auto c = srv.connect();
    EXPECT_EQ(c->command("file get-next-index '' 'first' set-prefix 'e' get-fname 'f'"), "* 0\n");
    EXPECT_EQ(c->command("eval string %f"), "* \"e000\"\n");
    EXPECT_EQ(read_file(cwd / "index.txt"), "0 3\ne\n");
    EXPECT_NE(read_file(cwd / "koserver.log").find("\nfirst\n"), std::string::npos);

    const std::string header = c->command("file write-vkm-header '' 3 first 'b'");
    ASSERT_TRUE(header.starts_with("* \"./B00000.")) << header;
    const std::string name = header.substr(5, header.find('"', 5) - 5);
    EXPECT_TRUE(fs::is_regular_file(cwd / name)) << name;
    EXPECT_TRUE(fs::is_regular_file(cwd / "BINDEX.NDX"));
    EXPECT_TRUE(fs::is_regular_file(cwd / "BINFO.LOG"));
}

// Another process holds the index's lock and keeps it: the command waits
// for it a few seconds at most and then answers an error naming the file,
// and a ^C, or its client's going, ends the wait at once.  The server
// serves another session all the while.
TEST(RunIndexE2e, AWaitForTheLockIsBoundedAndEndsOnCtrlCOrWhenTheClientGoes) {
    using namespace std::chrono_literals;
    TempDir data;
    write_file(data / "index.txt", "6 3\n");
    ko::unique_fd held(::open((data / "index.txt").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(held);
    ASSERT_EQ(::lockf(held.get(), F_LOCK, 0), 0);
    // With the command log, which shows when a command starts.
    ServerProcess srv(KO_SERVER_PATH, {"-log"});
    const std::string next = "file get-next-index '" + data.path().string() + "'";
    const std::string index = (data / "index.txt").string();
    const std::string busy = "! ERROR: Index file '" + index +
                             "' is still locked by another program after 5 s\n* -1\n> ";
    const auto started = [&](std::size_t seen) {
        return eventually(
            [&] { return srv.process().output().find(": " + next, seen) != std::string::npos; });
    };
    for (const std::string how : {"bound", "^C", "leave"}) {
        SCOPED_TRACE(how);
        // A ^C that a slow server reads only after the bound has passed
        // finds the command answered: the case is tried again.
        for (int attempt = 0; attempt < 3; ++attempt) {
            const std::size_t seen = srv.process().output().size();
            auto c = srv.connect();
            const auto sent_line = std::chrono::steady_clock::now();
            c->send_line(next);
            ASSERT_TRUE(started(seen));
            // Still waiting.
            EXPECT_EQ(c->read_some(100ms), "");
            const auto stop = std::chrono::steady_clock::now();
            if (how == "bound") {
                // The other session is served meanwhile.
                auto other = srv.connect();
                EXPECT_EQ(other->command("echo 'served'", 30s), "served\n* 0\n");
                const std::string got = crlf_to_lf(c->read_until("> ", 60s));
                const auto waited = std::chrono::steady_clock::now() - sent_line;
                EXPECT_GE(waited, 5s);
                EXPECT_LT(waited, ko_test::late(5s));
                EXPECT_EQ(got, busy);
            } else if (how == "^C") {
                // A ^C that comes before the command runs (a slow server)
                // changes nothing: it is sent again until the command answers.
                std::string got;
                auto sent = stop;
                for (int i = 0; i < 40 && got.find("> ") == std::string::npos; ++i) {
                    sent = std::chrono::steady_clock::now();
                    c->send_raw("\x03");
                    got += c->read_some(500ms);
                }
                if (got.find("> ") == std::string::npos) got += c->read_until("> ", 20s);
                got = crlf_to_lf(got);
                if (got == busy && attempt < 2) continue;
                EXPECT_LT(std::chrono::steady_clock::now() - sent, ko_test::late(0s));
                EXPECT_EQ(got, "! ERROR: Stopped while waiting for the lock of index file '" +
                                   index + "'\n* -1\n> ");
            } else {
                c->reset();
                auto other = srv.connect();
                EXPECT_EQ(other->command("echo 'served'", 30s), "served\n* 0\n");
                EXPECT_LT(std::chrono::steady_clock::now() - stop, ko_test::late(0s));
            }
            break;
        }
    }
    EXPECT_EQ(read_file(data / "index.txt"), "6 3\n");
    held.reset();
    auto c = srv.connect();
    EXPECT_EQ(c->command(next), "* 7\n");
}

} // namespace
