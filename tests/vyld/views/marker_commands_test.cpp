// The marker commands and "Clear" of a 2D view in the test's own process:
// a full table refusing the 1025th marker, the test set replacing every
// marker, "Delete All" leaving nothing to show or move, and "Clear"
// reaching the image's source.

#include "gtk_in_process.h"
#include "vyld/frame/main_win.h"
#include "vyld/store/mem_image.h"
#include "vyld/views/image2d/box2d.h"
#include "vyld/views/image2d/palette.h"
#include "vyld/views/image2d/view2d.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

int clears = 0;

struct MarkerCommands : ::testing::Test {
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
        auto *b = static_cast<std::int32_t *>(sfmalloc(64 * 64 * 4));
        for (int i = 0; i < 64 * 64; ++i) b[i] = i % 64;
        img = mal_create(64, 64, 1, 1, b, "Marked", 1.0);
        ASSERT_NE(img, nullptr);
        img->recollect = [](IMAGE *) { return ++clears, 0; };
        ASSERT_GE(dis_2d_pal(img->inum, 1, 1, nullptr), 0);
        for (auto &v : win_list)
            if (v && v->wtype == VY_IMAGE2D && v->img == img) wd = as_win2d(v.get());
        ASSERT_NE(wd, nullptr);
        cur_win = wd;
        gtkx::serve_pending();
    }
    void TearDown() override {
        for (auto &m : main_win)
            if (m) gtk_widget_destroy(m->gtk_window);
        gtkx::serve_pending();
        for (int i = 0; i < VY_MAX_IMAGES; ++i)
            if (images[i]) img_discard(i);
    }
};

TEST_F(MarkerCommands, TableLimitsTestSetAndDeleteAll) {
    // Nothing to show or move before the first marker.
    EXPECT_EQ(marker_show(nullptr), -1);
    EXPECT_EQ(marker_move(nullptr), -1);
    ASSERT_EQ(marker_test(nullptr), 0);
    ASSERT_TRUE(wd->markers);
    EXPECT_EQ(wd->markers_on, 1);
    const auto &m = *wd->markers;
    EXPECT_EQ(m[2].type, MT_Circle);
    EXPECT_EQ(m[2].r, 100);
    EXPECT_EQ(m[3].x1, 400);
    EXPECT_EQ(m[4].type, MT_Unused);

    // A full table refuses one more, changing nothing.
    for (MARKER &k : *wd->markers) k = MARKER{MT_Bomb, 5, 5};
    CaptureStdout();
    EXPECT_EQ(marker_add_rect(nullptr), -1);
    EXPECT_EQ(GetCapturedStdout(), "No more markers available\n");
    for (const MARKER &k : *wd->markers) ASSERT_EQ(k.type, MT_Bomb);

    // The test set replaces every marker.
    ASSERT_EQ(marker_test(nullptr), 0);
    EXPECT_EQ(m[4].type, MT_Unused);
    EXPECT_EQ(m[1023].type, MT_Unused);

    // All deleted: a delete has nothing to pick (and says nothing).
    for (MARKER &k : *wd->markers) k.type = MT_Unused;
    CaptureStdout();
    EXPECT_EQ(marker_del(nullptr), -1);
    EXPECT_EQ(marker_move(nullptr), -1);
    EXPECT_EQ(GetCapturedStdout(), "No markers to move\n");

    ASSERT_EQ(marker_del_all(nullptr), 0);
    EXPECT_FALSE(wd->markers);
    EXPECT_EQ(wd->markers_on, 0);
    EXPECT_EQ(marker_show(nullptr), -1);
    EXPECT_EQ(marker_del_all(nullptr), -1);
}

TEST_F(MarkerCommands, ClearReachesTheSource) {
    clears = 0;
    EXPECT_EQ(clear_this(nullptr), 0);
    EXPECT_EQ(clears, 1);
}

} // namespace
