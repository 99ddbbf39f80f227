// Files named to commands that are not what the command can use: a FIFO
// without a writer, a device that never ends, a directory, a dangling link
// and a file whose read fails (a link to /proc/self/mem).  Each command
// answers at once with its own error line and a negative result, changes
// nothing, and the server goes on serving another session.  Runs in a
// private /dev/shm: the scope module has a fixed name.

#include "../klv3/private_shm.h"
#include "ko_test/e2e_helpers.h"
#include "ko_test/tcp.h"
#include "ko_test/tempdir.h"
#include "ko_test/timing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace fs = std::filesystem;
using namespace ko_test;
using Clock = std::chrono::steady_clock;

namespace {

class NamedFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_SHM();
        server = std::make_unique<ServerProcess>(KO_SERVER_PATH, std::vector<std::string>{},
                                                 in_folder(dir.path()));
        c = server->connect();
    }
    // The reply to `line`, which must come within a few seconds.
    std::string quick(const std::string &line) {
        const auto t0 = Clock::now();
        std::string r = c->command(line, std::chrono::seconds(10));
        EXPECT_LT(Clock::now() - t0, ko_test::late(std::chrono::seconds(0))) << line;
        return r;
    }
    // The server still serves another session.
    void serves() {
        auto other = server->connect();
        EXPECT_EQ(other->command("sleep 0"), "* 0\n");
    }
    TempDir dir;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<TcpClient> c;
};

TEST_F(NamedFiles, ScriptsModulesAndScopeFilesOfTheWrongKindAreRefusedAtOnce) {
    for (SpecialFile k : kSpecialFiles) {
        SCOPED_TRACE(special_file_name(k));
        const fs::path f = dir.path() / ("f" + std::to_string(static_cast<int>(k)));
        make_special_file(f, k);
        const std::string name = f.string();
        if (k != SpecialFile::unreadable) {
            // A script is read whole: a regular file only.
            EXPECT_EQ(quick("include '" + name + "'"), "! Can't open file " + name + ".\n* -1\n");
            EXPECT_EQ(quick("kelvane3 scope load-mod 3 '" + name + "'"),
                      "! ERROR: Cannot open file '" + name + "'\n* -1\n");
            EXPECT_FALSE(fs::exists("/dev/shm/klv3_scope3")) << "made before the file was read";
        }
        const std::string load =
            quick("module load '" + name + "' 'm" + std::to_string(static_cast<int>(k)) + "'");
        EXPECT_TRUE(load.starts_with("! ")) << load;
        EXPECT_TRUE(load.find("\n* -") != std::string::npos) << load;
        EXPECT_FALSE(fs::exists("/dev/shm/m" + std::to_string(static_cast<int>(k)))) << load;
        serves();
    }
}

// The run index is advanced only when its entry can be logged; an index
// file that is no regular file is refused, for a query too.
TEST_F(NamedFiles, TheRunIndexIsAdvancedOnlyWhenItsLogCanBeWritten) {
    for (SpecialFile k :
         {SpecialFile::fifo, SpecialFile::device, SpecialFile::directory, SpecialFile::dangling}) {
        SCOPED_TRACE(special_file_name(k));
        const fs::path rd = dir.path() / ("rd" + std::to_string(static_cast<int>(k)));
        fs::create_directory(rd);
        write_file(rd / "index.txt", "5 3\n");
        make_special_file(rd / "koserver.log", k);
        const std::string log = (rd / "koserver.log").string();
        const std::string r = quick("file get-next-index '" + rd.string() + "' 'c1'");
        EXPECT_TRUE(r.starts_with("! Cannot open output file '" + log + "': ")) << r;
        EXPECT_TRUE(r.ends_with("\n* -2\n")) << r;
        EXPECT_EQ(read_file(rd / "index.txt"), "5 3\n");

        const fs::path qd = dir.path() / ("qd" + std::to_string(static_cast<int>(k)));
        fs::create_directory(qd);
        make_special_file(qd / "index.txt", k);
        const std::string index = (qd / "index.txt").string();
        for (const char *how : {"query", "'c1'"}) {
            const std::string q = quick("file get-next-index '" + qd.string() + "' " + how);
            // A query makes no index: a dangling link names none yet.
            if (k == SpecialFile::dangling && std::string(how) == "query") {
                EXPECT_EQ(q, "* -1\n");
                EXPECT_FALSE(fs::exists(qd / "index.txt")) << "the link's target made";
                continue;
            }
            EXPECT_TRUE(
                q.starts_with("! ERROR: Cannot open or create index file '" + index + "': "))
                << q;
            EXPECT_EQ(std::count(q.begin(), q.end(), '\n'), 2) << q;
            EXPECT_TRUE(q.ends_with("\n* -2\n")) << q;
        }
        EXPECT_FALSE(fs::exists(qd / "koserver.log"));
        serves();
    }
    // A good directory still numbers from where it was.
    const fs::path ok = dir.path() / "ok";
    fs::create_directory(ok);
    write_file(ok / "index.txt", "5 3\n");
    EXPECT_EQ(quick("file get-next-index '" + ok.string() + "' 'c1'"), "* 6\n");
}

} // namespace
