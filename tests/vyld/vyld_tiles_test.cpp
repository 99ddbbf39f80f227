// Tiled image windows end to end: vyld under a private X server fills the
// tiles of every grid from the command port and refuses slots it has not.

#include "module_writer.h"
#include "xkit/vyld_run.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using vyld_test::ModuleWriter;
using xkit::VyldRun;

// Drives one vyld process over its command port, adding the same 4x4 image to grids of 2 to 96
// tiles. Each reply's combined window number is passed to the next request, so the requests build
// on one another and their order matters. The refusals are checked twice, in the replies and in
// the program's output after it has ended.
TEST(VyldTiles, EveryGridFillsInRowOrderThenRefusesFurtherAndInvalidSlots) {
    VyldRun v;
    auto c = v.connect();
    xkit::XConnection x(v.x.display());
    ModuleWriter m(DATA_LONG, 4, 4);
    const std::string opened = c->command("module open " + m.name.q());
    ASSERT_EQ(opened.substr(0, 2), "* ") << opened;
    const std::string inum = std::to_string(std::atoi(opened.c_str() + 2));

    struct Case {
        const char *layout;
        int tiles;
    };
    const Case cases[] = {{"dis6", 6},   {"dis2", 2},   {"dis4", 4},  {"dis9", 9},
                          {"dis16", 16}, {"dis48", 48}, {"dis96", 96}};
    // Carries over from grid to grid, so only the very first request passes -1; main_win starts
    // afresh for each grid.
    int window = -1;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.layout);
        int main_win = -1;
        for (int s = 0; s < k.tiles; ++s) {
            const std::string r = c->command("display multi-image " + std::to_string(window) +
                                             " -1 " + inum + " " + k.layout);
            ASSERT_EQ(r.substr(0, 2), "* ") << r;
            const int cwn = std::atoi(r.c_str() + 2);
            ASSERT_GE(cwn, 0) << "tile " << s;
            // The high 16 bits hold the main window: 131075 (0x20003) gives 2.
            if (main_win < 0) main_win = cwn >> 16;
            EXPECT_EQ(cwn >> 16, main_win) << "tile " << s;
            window = cwn;
        }
        // Slot -1 takes a free slot, and the loop has just used them all.
        EXPECT_EQ(c->command("display multi-image " + std::to_string(window) + " -1 " + inum + " " +
                             k.layout),
                  "* -1\n");
        // Slots count from 0, so dis6 has 0 to 5 and 6 is the first invalid one.
        EXPECT_EQ(c->command("display multi-image " + std::to_string(window) + " " +
                             std::to_string(k.tiles) + " " + inum + " " + k.layout),
                  "* -1\n");
        // A given slot is replaced.
        const std::string r = c->command("display multi-image " + std::to_string(window) + " 0 " +
                                         inum + " " + k.layout);
        EXPECT_NE(r, "* -1\n");
    }
    ASSERT_TRUE(x.wait_for_toplevels("VY: 2D Images", 1));

    c->send_line("shutdown");
    EXPECT_TRUE(c->wait_closed());
    EXPECT_EQ(v.process().wait(), 1);
    // Read after the wait, when the program has written everything.
    const std::string out = v.process().output();
    EXPECT_NE(out.find("No Free slots, use replace option if required\n"), std::string::npos);
    EXPECT_NE(out.find("Invalid slot number 96\n"), std::string::npos);
    EXPECT_NE(out.find("Invalid slot number 6\n"), std::string::npos);
    EXPECT_TRUE(xkit::sanitizer_clean(v.process().output())) << out;
}

} // namespace
