// The MCA and scaler handles through a real session, on a hardware-free
// system of two Kelvane3 cards (eight channels, software scalers) whose
// histogram and scaler modules have names of this test's own.

#include "datamod/img_mod.h"
#include "datamod/mod_header.h"
#include "ko_test/e2e_helpers.h"
#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using ko_test::ModuleName;
using Words = std::vector<std::uint32_t>;

// Histogram shape: 64 energy bins, aux1 2, aux2 1 (frames of 128 words).
constexpr int E = 64, A = 2, F = E * A, kChans = 8;

class HistHandles : public ::testing::Test {
  protected:
    void SetUp() override {
        server = std::make_unique<ko_test::ServerProcess>(HIST_SERVER_PATH);
        c = server->connect();
        ASSERT_EQ(c->command("klv3-test config 1 2"), "* 0\n");
        for (int ch = 0; ch < kChans; ++ch)
            names.push_back(std::make_unique<ModuleName>(root.name + std::to_string(ch)));
        names.push_back(std::make_unique<ModuleName>(root.name + "scalers"));
        ASSERT_EQ(c->command("klv3-test modules 0 " + root.q() + " 100"), "* 0\n");
        ASSERT_EQ(c->command("klv3-test shape 0 64 2 1"), "* 0\n");
    }
    std::string cmd(const std::string &line) { return c->command(line); }
    // A region "x y t dx dy dt" of handle h as `type` values.
    template <typename T> std::vector<T> read(int h, const std::string &region, const char *type) {
        const std::string file = (dir.path() / ("r" + std::to_string(++files))).string();
        const std::string reply = cmd("read " + region + " from " + std::to_string(h) + " " + type +
                                      " to-local-file '" + file + "'");
        EXPECT_TRUE(reply.ends_with("* 0\n")) << region << ": " << reply;
        return ko_test::as_vector<T>(ko_test::read_file(file));
    }
    std::string shape(int h) {
        std::string s;
        for (const char *q : {"nx", "ny", "nt", "type"}) {
            const std::string r = cmd(std::string("unif-get-") + q + " " + std::to_string(h));
            s += r.substr(2, r.size() - 3) + " ";
        }
        return s;
    }

    std::unique_ptr<ko_test::ServerProcess> server;
    std::unique_ptr<ko_test::TcpClient> c;
    ModuleName root;
    std::vector<std::unique_ptr<ModuleName>> names;
    ko_test::TempDir dir;
    int files = 0;
};

TEST_F(HistHandles, HistCommandsOnADummySystem) {
    // The incrementing pattern: word i of channel c holds 16 i + c.
    ASSERT_EQ(cmd("kelvane3 hist test-pattern 0 inc"), "* 0\n");
    ASSERT_EQ(cmd("module open '" + root.name + "3' header"), "* 0\n");
    const Words v = read<std::uint32_t>(0, "5 2 0 3 1 1", "long");
    EXPECT_EQ(v,
              (Words{16 * (2 * 4096 + 5) + 3, 16 * (2 * 4096 + 6) + 3, 16 * (2 * 4096 + 7) + 3}));
    ko_test::expect_replies(
        *c, {
                {"kelvane3 hist read-dropped 0 3", "* 0\n"},
                {"kelvane3 hist read-dropped 0 8",
                 "! ERROR reading dropped frames: klv3_histogram_get_dropped: klv3_resolve_path: "
                 "chan=8 out of range "
                 "0..7\n* -6\n"},
                {"kelvane3 hist start 5",
                 "! ERROR starting histogram: klv3_histogram_start: invalid path 5\n* -2\n"},
                {"kelvane3 hist stop 0 2",
                 "! ERROR stopping histogram: klv3_histogram_stop: illegal card specified "
                 "(2)\n* -3\n"},
                // A time that is not a time is refused before anything starts.
                {"kelvane3 hist collect 0 -1",
                 "! ERROR: acquisition time -1 s is not a time from 0 to 1e+09 s\n* -1\n"},
                {"kelvane3 hist collect 0 1e300",
                 "! ERROR: acquisition time 1e+300 s is not a time from 0 to 1e+09 s\n* -1\n"},
            });
}

} // namespace
