// The toolbar's integrals in the test's own process: the box mode run on
// a 2D view while X drives the pointer; a box makes the integral and pops
// up its graph, a box one column wide is refused, the right button leaves
// the mode with nothing made.

#include "forms/form_driver.h"
#include "vyld/frame/main_win.h"
#include "vyld/store/derived.h"
#include "vyld/store/mem_image.h"
#include "vyld/views/image2d/box2d.h"
#include "vyld/views/image2d/palette.h"
#include "vyld/views/image2d/view2d.h"

namespace {

using namespace forms_test;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

struct Integrate2d : ::testing::Test {
    IMAGE *img = nullptr;
    WIN2D *wd = nullptr;
    void SetUp() override {
        gtkx::start();
        static const bool once = [] {
            ms_newreg();
            pal_lin_false_col(0);
            pal_popup();
            pal_graph();
            ACsetgraphcolours();
            return true;
        }();
        (void)once;
        auto *b = static_cast<std::int32_t *>(sfmalloc(16 * 16 * 4));
        for (int i = 0; i < 16 * 16; ++i) b[i] = 1;
        img = mal_create(16, 16, 1, 1, b, "Ones", 1.0);
        ASSERT_GE(dis_2d_pal(img->inum, 1, 1, nullptr), 0);
        for (auto &v : win_list)
            if (v && v->wtype == VY_IMAGE2D && v->img == img) wd = as_win2d(v.get());
        ASSERT_NE(wd, nullptr);
        ASSERT_TRUE(gtkx::pump_until([&] {
            GdkWindow *w = gtk_widget_get_window(wd->win_id.on_screen);
            return w && gdk_window_is_viewable(w) && wd->x_rep > 1;
        }));
    }
    void TearDown() override {
        for (auto &m : main_win)
            if (m) gtk_widget_destroy(m->gtk_window);
        gtkx::serve_pending();
        for (int i = 0; i < VY_MAX_IMAGES; ++i)
            if (images[i]) img_discard(i);
    }
    // xdotool on the view at the centre of image pixel (i, j).
    Step at(int i, int j, std::vector<std::string> then) {
        return [=, this] {
            std::vector<std::string> args{"mousemove", "--window", gtkx::xid(wd->win_id.on_screen),
                                          std::to_string(i * wd->x_rep + wd->x_rep / 2),
                                          std::to_string(j * wd->y_rep + wd->y_rep / 2)};
            args.insert(args.end(), then.begin(), then.end());
            return gtkx::xdo(args);
        };
    }
    int run(std::vector<Step> steps, int dir) {
        int r = -2;
        cur_win = wd;
        steps.insert(steps.begin(), [this] {
            return gtkx::xdo({"windowraise", gtkx::xid(wd->win_id.window)});
        });
        // Should X never deliver the pointer, the view goes and so does the mode.
        const guint watchdog = g_timeout_add_seconds(
            40,
            [](gpointer w) {
                gtk_widget_destroy(GTK_WIDGET(w));
                return FALSE;
            },
            wd->win_id.window);
        EXPECT_TRUE(drive([&] { r = integrate2d(nullptr, dir, 0); }, std::move(steps)));
        g_source_remove(watchdog);
        return r;
    }
};

TEST_F(Integrate2d, ToolbarIntegrals) {
    // "V(y)": a box dragged from (9, 8) to (2, 3), summed along x.
    EXPECT_EQ(run({at(9, 8, {"mousedown", "1"}), at(5, 5, {}), at(2, 3, {"mouseup", "1"})}, 1), 0);
    IMAGE *in = get_image(img->child[CHILD_INT_X]);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(in->num_x, 6);
    EXPECT_EQ(in->getfloat(in, 0, 0, 1)[0], 8.0f);
    // "H(x)" one column wide: refused.
    CaptureStdout();
    EXPECT_EQ(run({at(4, 2, {"mousedown", "1"}), at(4, 6, {}), at(4, 9, {"mouseup", "1"})}, 0), -1);
    // The right button leaves the mode.
    EXPECT_EQ(run({at(4, 4, {"click", "3"})}, 0), -1);
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("Selected area is too small\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Box taken (4,4) to (4,4), valid 0\n"), std::string::npos) << out;
    EXPECT_EQ(img->child[CHILD_INT_Y], -1);
}

} // namespace
