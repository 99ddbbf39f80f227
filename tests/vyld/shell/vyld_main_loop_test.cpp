// Continuous update's rescaling and passes, run over vyld's own main-loop
// code with views put into the view list by hand.

#include "vyld/store/mem_image.h"
#include "vyld/views/common/views.h"
#include "vyld/views/main_loop.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(VyldRescale, GraphsFollowTheirMaximumByMode) {
    struct Case {
        int mode;
        double max_y, maximum, expected;
    };
    const Case cases[] = {
        {RT_AUTO, 5, 200, 202},   {RT_AUTO, 5, 0, 1},        // an all-zero row
        {RT_JUMP, 110, 250, 220},                            // doubles once per pass
        {RT_JUMP, 220, 250, 440}, {RT_JUMP, 1000, 50, 50.5}, // below a tenth: fitted
        {RT_JUMP, 1000, 0, 1},    {RT_JUMP, 1000, 150, 1000}, {RT_NONE, 7, 250, 7},
    };
    for (const Case &c : cases)
        EXPECT_DOUBLE_EQ(rt_rescale_graph_max(c.mode, c.max_y, c.maximum), c.expected)
            << c.mode << " " << c.max_y << " " << c.maximum;
}

TEST(VyldRescale, ImagesFollowTheirMeasuredMaximumByMode) {
    struct Case {
        int mode, max_disp, max_meas, expected;
    };
    const Case cases[] = {
        {RT_AUTO, 5, 100, 105},
        {RT_JUMP, 100, 150, 200},
        {RT_JUMP, 1000, 99, 103},
        {RT_JUMP, 1000, 100, 1000},
        {RT_NONE, 3, 500, 3},
        // Never past the largest display value.
        {RT_JUMP, 0x7fffffff, 0x7fffffff, 0x7fffffff},
        {RT_AUTO, 0, 0x7fffffff, 0x7fffffff},
    };
    for (const Case &c : cases)
        EXPECT_EQ(rt_rescale_2d_max(c.mode, c.max_disp, c.max_meas), c.expected)
            << c.mode << " " << c.max_disp << " " << c.max_meas;
}

TEST(VyldRescale, AContextPairSharesItsMaximum) {
    view master, context;
    master.sibling = &context;
    master.context_master = 1;
    context.sibling = &master;
    master.max_meas = 1000;
    context.max_meas = 10;
    context.max_disp = 7;
    rescale_type = RT_AUTO;
    rt_rescale_2d(&context); // not the master: left as it is
    EXPECT_EQ(context.max_disp, 7);
    rt_rescale_2d(&master);
    EXPECT_EQ(master.max_disp, 1050);
    EXPECT_EQ(context.max_disp, 1050);
    EXPECT_EQ(master.min_disp, 0);
}

// A graph whose image cannot be brought up to date, and one whose maximum
// cannot be read, are each said once (the first in the words of the image
// store, on the standard output, the second on the error stream), left as
// they were drawn, and the views after them are still served.
TEST(VyldPass, AGraphWhoseMaximumCannotBeReadIsLeftOutAndThePassGoesOn) {
    const auto make = [](int (*update)(IMAGE *)) {
        IMAGE *img = img_create();
        if (!img) return img;
        img->data_type = 3; // its maximum cannot be read
        img->getfloat = [](IMAGE *, Coord, Coord, Coord) -> DFloat * { return nullptr; };
        img->discard = [](IMAGE *) { return 0; };
        img->update = update;
        return img;
    };
    IMAGE *lost = make([](IMAGE *) { return -1; });
    ASSERT_NE(lost, nullptr);
    lost->recalculate = [](IMAGE *) {
        ADD_FAILURE() << "an image whose update failed is not recalculated";
        return 0;
    };
    IMAGE *unreadable = make([](IMAGE *) { return 0; });
    ASSERT_NE(unreadable, nullptr);
    for (int v : {3, 4}) {
        win_list[v] = std::make_unique<view>();
        win_list[v]->wtype = VY_GRAPH;
        win_list[v]->curve[0].img = v == 3 ? lost : unreadable;
        win_list[v]->max_y = 42;
    }
    win_list[5] = std::make_unique<view>();
    win_list[5]->wtype = VY_IMAGE2D;
    win_list[5]->max_meas = 100;
    win_list[5]->max_disp = 1;
    rescale_type = RT_AUTO;
    enb_rt = 1;
    const int before = realtime_count;
    for (int pass = 0; pass < 3; ++pass) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        rt_pass(false);
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(err, pass == 0 ? "Error reading max / min\n" : "") << pass;
        EXPECT_EQ(out.find("no longer available") != std::string::npos, pass == 0)
            << pass << ": " << out;
        EXPECT_EQ(win_list[3]->max_y, 42);
        EXPECT_EQ(win_list[4]->max_y, 42);
        EXPECT_EQ(win_list[5]->max_disp, 105); // the views after them are still served
    }
    EXPECT_EQ(realtime_count, before + 3);
    init_win();
    enb_rt = 0;
    img_discard(lost->inum);
    img_discard(unreadable->inum);
}

// A section view follows the rule of the other views: drawn, and its
// image measured, only when what it shows changed since the pass last drew
// it or something else drew it meanwhile.
TEST(VyldPass, ASectionViewIsDrawnAndMeasuredOnlyWhenWhatItShowsChanged) {
    auto *block = static_cast<std::int32_t *>(sfmalloc(4 * 3 * 4));
    ASSERT_NE(block, nullptr);
    for (int i = 0; i < 12; ++i) block[i] = i;
    IMAGE *img = mal_create(4, 3, 1, 1, block, "S", 1.0);
    ASSERT_NE(img, nullptr);
    win_list[7] = std::make_unique<view>();
    view *w = win_list[7].get();
    w->wtype = VY_SECTION2D;
    w->img = img;
    rescale_type = RT_NONE;
    enb_rt = 1;
    rt_pass(false);
    EXPECT_EQ(w->max_meas, 11);
    EXPECT_EQ(w->min_meas, 0);

    // Still: left as it is (a mark put in its measure stays).
    w->max_meas = -5;
    rt_pass(false);
    rt_pass(false);
    EXPECT_EQ(w->max_meas, -5);
    // A new value, or a new display range: measured again.
    block[6] = 99;
    img_invalidate_windows(img);
    rt_pass(false);
    EXPECT_EQ(w->max_meas, 99);
    w->max_meas = -5;
    w->max_disp = 500;
    rt_pass(false);
    EXPECT_EQ(w->max_meas, 99);
    // Drawn by something else meanwhile: the next pass draws it afresh.
    w->max_meas = -5;
    plot_section(w);
    rt_pass(false);
    EXPECT_EQ(w->max_meas, 99);
    init_win();
    enb_rt = 0;
    img_discard(img->inum);
}

} // namespace
