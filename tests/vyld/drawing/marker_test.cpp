// Markers drawn on a 2D view in the test's own process: into the view's
// pixmap in the white of entry 241 for colour 255, on the screen in
// invert mode where a second drawing restores the view, and nothing for
// a marker that is not set.

#include "gtk_in_process.h"
#include "vyld/frame/main_win.h"
#include "vyld/store/mem_image.h"
#include "vyld/views/image2d/palette.h"
#include "vyld/views/image2d/view2d.h"

#include <set>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Opens a real 2D view on a small image for each test and waits until the screen shows it. Tests
// then compare snapshots of the pixmap and of the screen.
struct Markers : ::testing::Test {
    IMAGE *img = nullptr;
    WIN2D *wd = nullptr;
    void SetUp() override {
        gtkx::start();
        // A static initialiser runs once per process, so the palette and its windows are set up by
        // the first test only.
        static const bool once = [] {
            ms_newreg();
            pal_lin_false_col(0);
            pal_popup();
            pal_graph();
            ACsetgraphcolours();
            return true;
        }();
        (void)once;
        auto *b = static_cast<std::int32_t *>(sfmalloc(32 * 32 * 4));
        // Each row is a ramp from 0 to 31, so the view has different colours under the markers.
        for (int i = 0; i < 32 * 32; ++i) b[i] = i % 32;
        img = mal_create(32, 32, 1, 1, b, "Marked", 1.0);
        ASSERT_NE(img, nullptr);
        ASSERT_GE(dis_2d_pal(img->inum, 1, 1, nullptr), 0);
        for (auto &v : win_list)
            if (v && v->wtype == VY_IMAGE2D && v->img == img) wd = as_win2d(v.get());
        ASSERT_NE(wd, nullptr);
        ASSERT_TRUE(gtkx::pump_until([&] {
            GdkWindow *w =
                wd->win_id.on_screen ? gtk_widget_get_window(wd->win_id.on_screen) : nullptr;
            // The screen must already equal the pixmap, otherwise a late first repaint could look
            // like a change made by a marker.
            return wd->win_id.pixmap && w && gdk_window_is_viewable(w) && screen() == pixmap();
        }));
    }
    void TearDown() override {
        // Windows go first and their pending events are served, so that no view is left drawing an
        // image when the images are discarded. The capture only keeps the discard messages out of
        // the test output.
        for (auto &m : main_win)
            if (m) gtk_widget_destroy(m->gtk_window);
        gtkx::serve_pending();
        CaptureStdout();
        for (int i = 0; i < VY_MAX_IMAGES; ++i)
            if (images[i]) img_discard(i);
        GetCapturedStdout();
    }
    gtkx::Pixels pixmap() const { return gtkx::read(wd->win_id.pixmap); }
    gtkx::Pixels screen() const { return gtkx::read(gtk_widget_get_window(wd->win_id.on_screen)); }
};

TEST_F(Markers, PlainMarkersAreWhiteInThePixmap) {
    const gtkx::Pixels before = pixmap();
    const MARKER shapes[] = {{MT_Rect, 2, 2, 12, 9},
                             {MT_Line, 20, 3, 28, 25},
                             {MT_Circle, 16, 16, 0, 0, 0, 0, 6},
                             {MT_Bomb, 8, 24}};
    for (const MARKER &m : shapes) ASSERT_EQ(draw_marker(&m, img2scrn, wd, 0, 255), 0);
    const gtkx::Pixels after = pixmap();
    std::set<std::uint32_t> drawn;
    int changed = 0;
    for (std::size_t i = 0; i < after.px.size(); ++i)
        if (after.px[i] != before.px[i]) {
            ++changed;
            drawn.insert(after.px[i]);
        }
    EXPECT_GT(changed, 100);
    // A set, so one stray colour anywhere among the changed pixels fails the test.
    EXPECT_EQ(drawn, std::set<std::uint32_t>{0xffffff});
    // The view shows its pixmap again.
    EXPECT_TRUE(gtkx::pump_until([&] { return screen() == after; }));
}

TEST_F(Markers, InvertedMarkersDrawnTwiceLeaveTheViewAsItWas) {
    const gtkx::Pixels before = screen();
    const MARKER m{MT_Rect, 3, 4, 20, 25};
    ASSERT_EQ(draw_marker(&m, img2scrn, wd, 1, 245), 0);
    // Waits until the X server has handled the drawing, since the screen is read back straight
    // away.
    gdk_flush();
    const gtkx::Pixels once = screen();
    EXPECT_NE(once, before);
    EXPECT_EQ(pixmap(), before); // the pixmap is not touched
    ASSERT_EQ(draw_marker(&m, img2scrn, wd, 1, 245), 0);
    gdk_flush();
    EXPECT_EQ(screen(), before);
}

TEST_F(Markers, MarkersNotSetOrFreeDrawNothing) {
    const gtkx::Pixels before = pixmap();
    // The two cases answer differently: a marker with a shape but a negative coordinate gives -1,
    // while a default, free one gives 0. Neither may touch the pixmap.
    const MARKER unset{MT_Rect, -1, 2, 5, 5};
    EXPECT_EQ(draw_marker(&unset, img2scrn, wd, 0, 255), -1);
    const MARKER free_slot{};
    EXPECT_EQ(draw_marker(&free_slot, img2scrn, wd, 0, 255), 0);
    // Far outside the view: drawn within the layer's limits, no failure.
    const MARKER far{MT_Line, 0, 0, 1000000, 1000000};
    // Drawn in invert mode, so the second call undoes the first on the screen.
    EXPECT_EQ(draw_marker(&far, img2scrn, wd, 1, 255), 0);
    EXPECT_EQ(draw_marker(&far, img2scrn, wd, 1, 255), 0);
    EXPECT_EQ(pixmap(), before);
}

} // namespace
