// What a graph window prints: by default nothing of its scaling or of the
// window's size; with -debug-1d both.

#include "views/graph_fixture.h"
#include "vyld/frame/options.h"

#include <gtest/gtest.h>

namespace {

using namespace graph_test;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

TEST_F(GraphFixture, DefaultOutputHoldsNoScalingOrWindowSizeLines) {
    MemImage m(
        100, 1, [](int x, int) { return 1e300 * x; }, "large");
    for (const int debug : {0, 1}) {
        debug_1d = debug;
        CaptureStdout();
        open({{m.img->inum, 0, 0, 0}});
        const std::string out = GetCapturedStdout();
        debug_1d = 0;
        ASSERT_NE(wd, nullptr);
        EXPECT_EQ(out.find("Auto scale has set") != std::string::npos, debug == 1) << out;
        EXPECT_EQ(out.find("PROBLEM") != std::string::npos, debug == 1) << out;
        for (auto &w : main_win)
            if (w) gtk_widget_destroy(w->gtk_window);
        gtkx::serve_pending();
    }
}

} // namespace
