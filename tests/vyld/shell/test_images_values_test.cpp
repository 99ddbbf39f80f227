// The test images' values in the test's own process: the wedges and
// waves, the growing image through updates and clears, and the moving
// peak stepping 100 points at each clear.

#include "gtk_in_process.h"
#include "vyld/frame/main_win.h"
#include "vyld/frame/options.h"
#include "vyld/frame/program.h"
#include "vyld/shell/test_code.h"
#include "vyld/store/image.h"
#include "vyld/views/image2d/palette.h"

#include <cmath>
#include <vector>

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// The image made last.
IMAGE *newest() {
    for (int i = VY_MAX_IMAGES - 1; i >= 0; --i)
        if (images[i]) return images[i];
    return nullptr;
}

DLong value(IMAGE *img, int col, int row) {
    const DLong *p = img->getintusr(img, col, row, 1);
    EXPECT_NE(p, nullptr);
    return p ? *p : -1;
}

std::vector<DLong> all_of(IMAGE *img) {
    const DLong *p = img->getintusr(img, 0, 0, img->num_x * img->num_y);
    return std::vector<DLong>(p, p + img->num_x * img->num_y);
}

// The centre of a histogram row.
double centre(IMAGE *img) {
    double s = 0, sx = 0;
    const DLong *p = img->getintusr(img, 0, 0, img->num_x);
    for (int i = 0; i < img->num_x; ++i) {
        s += p[i];
        sx += double(i) * p[i];
    }
    return sx / s;
}

struct TestImageValues : ::testing::Test {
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
        debug_mem = 0;
        max_ram_to_use = 6291456;
        max_img_buffer = glob_maxbuff = 1101004;
    }
    void TearDown() override {
        for (auto &m : main_win)
            if (m) gtk_widget_destroy(m->gtk_window);
        gtkx::serve_pending();
        CaptureStdout();
        for (int i = 0; i < VY_MAX_IMAGES; ++i)
            if (images[i]) img_discard(i);
        GetCapturedStdout();
    }
};

TEST_F(TestImageValues, Wedges) {
    gen_wedge(nullptr);
    IMAGE *w = newest();
    EXPECT_STREQ(w->title, "Wedge1x1");
    EXPECT_EQ(value(w, 511, 511), 1022);
    gen_wedge6(nullptr);
    EXPECT_EQ(value(newest(), 0, 1), 1048576);
    gen_tall(nullptr);
    EXPECT_EQ(newest()->num_y, 1536);
    EXPECT_EQ(newest()->num_x, 512);
    gen_waves(nullptr);
    IMAGE *waves = newest();
    const DFloat *f = waves->getfloat(waves, 0, 3, 512);
    EXPECT_FLOAT_EQ(f[5], static_cast<float>(std::sin(8 * 0.1227184630308513)));
    EXPECT_FLOAT_EQ(f[510], static_cast<float>(std::sin(1 * 0.1227184630308513)));
    // Integers through the mapping the view chose for the floats.
    EXPECT_EQ(value(waves, 510, 3),
              static_cast<DLong>(f[510] * waves->float2i_m + waves->float2i_c));
}

TEST_F(TestImageValues, GrowingImageGrowsAndClearRestartsIt) {
    gen_dynamic(1, 1);
    IMAGE *g = newest();
    ASSERT_EQ(g->num_x, 256);
    // Its view has updated it already; a clear starts it again (flare 20
    // wide after the 16 of the first fill).
    ASSERT_EQ(g->recollect(g), 0);
    EXPECT_EQ(value(g, 0, 0), 30 * 30);
    EXPECT_EQ(value(g, 110, 0), (115 + 20) * 30);
    EXPECT_EQ(value(g, 128 - 6, 128 - 4), 0); // the hole
    const std::vector<DLong> cleared = all_of(g);
    for (int pass = 1; pass <= 3; ++pass) {
        const std::vector<DLong> before = all_of(g);
        ASSERT_EQ(g->update(g), 0);
        const std::vector<DLong> after = all_of(g);
        for (std::size_t i = 0; i < after.size(); ++i) {
            ASSERT_GE(after[i], before[i]) << "pass " << pass << " element " << i;
            // Each element grows by its value / pass.
            if (before[i] >= pass) {
                ASSERT_GT(after[i], before[i]) << "pass " << pass << " element " << i;
            }
        }
    }
    // The next clear: the same start with a flare 24 wide.
    ASSERT_EQ(g->recollect(g), 0);
    EXPECT_EQ(value(g, 0, 0), 30 * 30);
    EXPECT_EQ(value(g, 110, 0), (115 + 50) * 30);
    EXPECT_EQ(value(g, 50, 0), cleared[50]);
}

TEST_F(TestImageValues, MovingPeakSteps100PointsAtEachClear) {
    tc_dynamic(nullptr);
    IMAGE *p = newest();
    ASSERT_EQ(p->num_x, 1024);
    for (int step = 1; step <= 10; ++step) {
        ASSERT_EQ(p->recollect(p), 0);
        ASSERT_EQ(p->update(p), 0);
        const int want = step % 10 * 100;
        if (want > 0) {
            EXPECT_NEAR(centre(p), want, 3.0) << step;
        } else {
            EXPECT_LT(centre(p), 10.0); // back at the start, cut at point 0
        }
        long total = 0;
        for (DLong v : all_of(p)) total += v;
        EXPECT_EQ(total, 2000); // two runs of 1000 samples
    }
}

} // namespace
