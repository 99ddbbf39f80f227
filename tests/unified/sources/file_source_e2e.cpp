// Local files as unified handles in a real ko.server: a text file with
// comments, a raw file and a det file made by the server itself are opened,
// read region by region to the session and closed.

#include "ko_test/e2e_helpers.h"
#include "ko_test/tcp.h"
#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

using namespace ko_test;

namespace {

// The reply without its information lines (the read command reports its
// steps on them).
std::string without_info(const std::string &reply) {
    std::istringstream in(reply);
    std::string out;
    for (std::string l; std::getline(in, l);)
        if (!l.starts_with("# ")) out += l + "\n";
    return out;
}

TEST(FileSourceE2e, TextRawAndDetFilesReadThroughHandles) {
    TempDir dir;
    write_file(dir / "rows.txt", "# three rows of four\n1 2 3 4\n\n5 6 7 8\n# last\n9 10 11 12\n");
    std::string raw(4 * 6 + 3, '\0'); // six words and a partial one
    for (std::uint32_t i = 0; i < 6; ++i) {
        const std::uint32_t v = 1000 + i;
        std::memcpy(raw.data() + 4 * i, &v, 4);
    }
    write_file(dir / "w.raw", raw);
    const std::string rows = (dir / "rows.txt").string();
    const std::string rawf = (dir / "w.raw").string();
    const std::string det = (dir / "m.det").string();

    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    EXPECT_EQ(c->command("file open '" + rows + "' ascii"), "# Setting size = 4x3x1\n* 0\n");
    const std::vector<ReplyCase> cases = {
        {"read 1 1 0 2 2 1 from 0", "6 7 \n10 11 \n* 0\n"},
        {"read 0 0 0 4 1 1 from 0", "1 2 3 4 \n* 0\n"},
        {"file open '" + rawf + "' 3 raw-long", "* 1\n"},
        {"read 1 0 0 2 2 1 from 1", "1001\t1002\t\n1004\t1005\t\n* 0\n"},
        // The text file again, written by the server as a det file and read
        // back through a det handle.
        {"read 0 0 0 4 3 1 from 0 det to-local-file '" + det + "'", "* 0\n"},
        {"file open '" + det + "' detfile", "* 2\n"},
        {"unif-get-type 2", "* 4\n"},
        {"read 2 2 0 2 1 1 from 2", "11 12 \n* 0\n"},
        {"file close 1", "* 0\n"},
        {"file close 2", "* 0\n"},
        {"close 0", "* 0\n"},
        {"file close 0", "! FILE close passed invalid local path\n* -1\n"},
    };
    for (const ReplyCase &k : cases) EXPECT_EQ(without_info(c->command(k.line)), k.reply) << k.line;
}

} // namespace
