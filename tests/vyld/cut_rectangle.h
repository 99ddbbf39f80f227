#pragma once
// A cut rectangle made with the mouse in a 2D view of vyld run on its own,
// and shown in a 2D view of its own.

#include "view2d_pixels.h"
#include "xkit/vyld_run.h"

#include "ko_test/eventually.h"

#include <cstdio>
#include <string>
#include <vector>

namespace vyld_test {

struct CutRectangle {
    Area view;                          // its own view (id 0 when none came)
    Geometry g;                         // that view's fit
    int x1 = 0, y1 = 0, x2 = 0, y2 = 0; // the module's elements it holds
};

// Edit > CUT RECTANGLE > New/Replace in the 2D view `a` of vyld `v`, dragged
// over most of the view, then the cut (image `cut_inum`) shown in a view
// of its own.  vyld takes the X events sent before a round trip through
// its session: each needs a pass of its main loop, and each pass handles
// one X event that came before the line.
inline CutRectangle cut_rectangle_by_mouse(xkit::VyldRun &v, ko_test::TcpClient &c,
                                           xkit::XConnection &x, const Area &a,
                                           const std::string &cut_inum) {
    CutRectangle cut;
    const auto xdo = [&](std::vector<std::string> args) {
        EXPECT_TRUE(xkit::xdotool(v.x.display(), args));
    };
    const auto settle = [&](int events) {
        for (int i = 0; i <= events; ++i) EXPECT_EQ(c.command("1"), "* 1\n");
    };
    xdo({"windowraise", std::to_string(a.top)});
    xdo({"windowfocus", "--sync", std::to_string(a.top)});
    const std::vector<std::string> keys{"F10", "Right", "Up", "Up", "Up", "Right", "Return"};
    std::vector<std::string> typed{"key", "--delay", "30"};
    typed.insert(typed.end(), keys.begin(), keys.end());
    xdo(typed);
    settle(2 * static_cast<int>(keys.size())); // a press and a release a key
    xdo({"mousemove", "--window", std::to_string(a.id), "2", "2", "mousedown", "1"});
    settle(2);
    xdo({"mousemove", "--window", std::to_string(a.id), std::to_string(a.width - 3),
         std::to_string(a.height - 3), "mouseup", "1"});
    EXPECT_TRUE(v.process().wait_for_output("valid 1\n")) << v.process().output();
    EXPECT_NE(c.command("display image -1 " + cut_inum), "* -1\n");
    std::string title;
    EXPECT_TRUE(ko_test::eventually(
        [&] {
            for (xkit::Window w : x.viewable_toplevels())
                if (x.name(w).rfind("Region", 0) == 0) title = x.name(w);
            return !title.empty();
        },
        20s));
    EXPECT_EQ(
        std::sscanf(title.c_str(), "Region (%d,%d) to (%d,%d)", &cut.x1, &cut.y1, &cut.x2, &cut.y2),
        4)
        << title;
    cut.view = find_view(x, title);
    cut.g = Geometry{cut.view.width, cut.view.height, cut.x2 - cut.x1 + 1, cut.y2 - cut.y1 + 1, 0};
    cut.g.fit();
    return cut;
}

} // namespace vyld_test
