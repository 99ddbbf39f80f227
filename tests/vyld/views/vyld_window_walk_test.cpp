// The walk of vyld's windows on the smallest screen: the first main
// window, a 2D image, every tiled layout of 2D images, graphs with a
// four-row legend, and the Remote Servers window, each opened through its
// own entry point under a private X server of 800x600.  Each window lies
// on the screen whole, asks for no more than the screen (so that a window
// manager can keep it there), and its widgets lie inside it and apart.
// (The forms and dialogs are walked by the form layout tests, the scope
// set-up dialogs by the scope walk.)

#include "forms/dialog_walk.h"
#include "ko_test/fake_command_server.h"
#include "views/graph_fixture.h"
#include "vyld/frame/main_win.h"
#include "vyld/remote/remote_window.h"
#include "vyld/views/image2d/view2d.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace graph_test;

struct WindowWalk : GraphFixture, ::testing::WithParamInterface<const char *> {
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
    // The faults of the main window once it has settled ("" when none).
    std::string faults_of(MainWin *m, const std::string &what) {
        if (!m) return what + ": no window\n";
        GtkWidget *top = m->gtk_window;
        gtkx::pump_until([&] { return dialog_walk::laid_out(top); });
        std::string out;
        if (!dialog_walk::laid_out(top)) out += "its layout did not settle\n";
        GtkRequisition r;
        gtk_widget_size_request(top, &r);
        if (r.width > sw || r.height > sh)
            out += "it asks for " + std::to_string(r.width) + "x" + std::to_string(r.height) + "\n";
        out += dialog_walk::dialog_faults(top);
        return out.empty() ? "" : what + ":\n" + out;
    }
    int sw = 0, sh = 0;
};

TEST_P(WindowWalk, EveryWindowFitsTheScreenWithItsWidgetsInsideAndApart) {
    std::string faults;
    const int first = create_main_win("Vyld Viewer", 0);
    ASSERT_GE(first, 0);
    faults += faults_of(main_win[static_cast<std::size_t>(first)].get(), "first main window");

    MemImage plane(
        512, 384, [](int x, int y) { return (x ^ y) % 200; }, "plane");
    const int cwn = dis_2d_pal(plane.img->inum, 1, 1, nullptr);
    ASSERT_GE(cwn, 0);
    faults += faults_of(main_win[static_cast<std::size_t>(cwn >> 16)].get(), "2D image");

    // Every tiled layout: 2, 4, 6, 9, 16, 48 and 96 tiles.
    for (int layout : {7, 8, 14, 15, 9, 19, 20}) {
        const int t = display_multi2d(nullptr, 0, plane.img->inum, 1, layout);
        ASSERT_GE(t, 0) << layout;
        faults += faults_of(main_win[static_cast<std::size_t>(t >> 16)].get(),
                            "tiles of layout " + std::to_string(layout));
    }

    MemImage rows(
        256, 16, [](int x, int y) { return (x * (y + 1)) % 97; }, "sixteen rows");
    std::vector<Vector> list;
    for (int r = 0; r < 16; ++r) list.push_back({rows.img->inum, r, 0, 0});
    open(list);
    ASSERT_NE(wd, nullptr);
    faults += faults_of(mw, "graph of 16 curves");

    ko_test::FakeCommandServer fake(ko_test::fake_command_server_script(), {});
    ASSERT_EQ(remote_window_create("fake", "127.0.0.1", fake.port()), 0);
    faults += faults_of(remote_window(), "Remote Servers");

    EXPECT_EQ(faults, "");
}

INSTANTIATE_TEST_SUITE_P(Screens, WindowWalk, ::testing::Values("800x600"),
                         [](const auto &info) { return std::string("s") + info.param; });

} // namespace
