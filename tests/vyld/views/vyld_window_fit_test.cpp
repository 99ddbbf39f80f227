// Graph windows on small screens: a graph with a four-row legend fits the
// screen whole, can be shrunk by the window manager to a usable size, and
// a second graph leaves the first one that size at least.

#include "views/graph_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace graph_test;

struct WindowFit : GraphFixture, ::testing::WithParamInterface<const char *> {
    void SetUp() override {
        gtkx::x_screen() = std::string(GetParam()) + "x24";
        GraphFixture::SetUp();
        GdkScreen *screen = gdk_screen_get_default();
        sw = gdk_screen_get_width(screen);
        sh = gdk_screen_get_height(screen);
        if (std::to_string(sw) + "x" + std::to_string(sh) != GetParam())
            GTEST_SKIP() << "this process's X server is " << sw << "x" << sh
                         << ": run the case alone";
    }
    // The window's place and size once it has settled.
    static void frame(GtkWidget *top, int &x, int &y, int &w, int &h) {
        gtkx::serve_pending();
        gdk_window_get_origin(gtk_widget_get_window(top), &x, &y);
        gtk_window_get_size(GTK_WINDOW(top), &w, &h);
    }
    int sw = 0, sh = 0;
};

TEST_P(WindowFit, AGraphWithAFourRowLegendFitsTheScreenAndShrinks) {
    MemImage m(
        256, 16, [](int x, int y) { return (x * (y + 1)) % 97; }, "sixteen rows");
    std::vector<Vector> rows;
    for (int r = 0; r < 16; ++r) rows.push_back({m.img->inum, r, 0, 0});
    open(rows);
    ASSERT_NE(wd, nullptr);
    GtkWidget *top = mw->gtk_window;
    int x = 0, y = 0, w = 0, h = 0;
    ASSERT_TRUE(gtkx::pump_until([&] {
        frame(top, x, y, w, h);
        return w <= sw && h <= sh;
    })) << w
        << "x" << h << " on " << GetParam();
    EXPECT_GE(x, 0);
    EXPECT_GE(y, 0);
    EXPECT_LE(x + w, sw) << GetParam();
    EXPECT_LE(y + h, sh) << GetParam();
    // The legend takes rows below the curves, all inside the window.
    EXPECT_GE(count_grid_rows(wd, 4), 4);
    GtkAllocation a;
    gtk_widget_get_allocation(wd->win_id.on_screen, &a);
    EXPECT_GT(wd->cv_yu - wd->cv_yl, 50) << "the curves keep their room";

    // Shrunk as a window manager would: the window takes the size.
    gtk_window_resize(GTK_WINDOW(top), 520, 360);
    EXPECT_TRUE(gtkx::pump_until([&] {
        frame(top, x, y, w, h);
        return w == 520 && h == 360;
    })) << w
        << "x" << h;
    gtk_widget_get_allocation(wd->win_id.on_screen, &a);
    EXPECT_GE(a.width, 320);
    EXPECT_GE(a.height, 150);
}

// The README's two graphs, each opened as `module open ... display1d`
// opens it: the second leaves the first a usable size, and both fit the
// screen.
TEST_P(WindowFit, ASecondGraphLeavesTheFirstAUsableSize) {
    MemImage a(
        512, 4, [](int x, int y) { return (x * (y + 1)) % 101; }, "spectrum");
    MemImage b(
        512, 1, [](int x, int) { return x % 53; }, "klv3_sys0_chan0");
    WIN1D *first = graph(dis_1d(a.img->inum, -1));
    ASSERT_NE(first, nullptr);
    WIN1D *second = graph(dis_1d(b.img->inum, -1));
    ASSERT_NE(second, nullptr);
    for (WIN1D *g : {first, second}) {
        GtkWidget *top = g->win_id.main_win->gtk_window;
        int x = 0, y = 0, w = 0, h = 0;
        GtkAllocation area;
        EXPECT_TRUE(gtkx::pump_until([&] {
            frame(top, x, y, w, h);
            gtk_widget_get_allocation(g->win_id.on_screen, &area);
            return area.width >= 320 && area.height >= 150 && w <= sw && h <= sh;
        })) << (g == first ? "first" : "second")
            << " graph: window " << w << "x" << h << ", area " << area.width << "x" << area.height
            << " on " << GetParam();
        EXPECT_GT(g->cv_yu - g->cv_yl, 50) << "the curves keep their room";
    }
}

INSTANTIATE_TEST_SUITE_P(Screens, WindowFit, ::testing::Values("800x600", "1024x768"),
                         [](const auto &info) { return std::string("s") + info.param; });

} // namespace
