// 2D views in the test's own process: images made here with known values
// are shown through the single layout, and the views' pixmaps, records,
// position readout and the view table are read back directly.

#include "gtk_in_process.h"
#include "module_writer.h"
#include "vyld/drawing/regions.h"
#include "vyld/frame/main_win.h"
#include "vyld/frame/options.h"
#include "vyld/frame/program.h"
#include "vyld/shell/commands.h"
#include "vyld/shell/menus.h"
#include "vyld/store/mod_image.h"
#include "vyld/views/graph/graph.h"
#include "vyld/views/image2d/palette.h"
#include "vyld/views/image2d/view2d.h"
#include "vyld/views/main_loop.h"

#include <array>
#include <deque>
#include <functional>
#include <string>

namespace {

using namespace std::chrono_literals;

TEST(View2DMapping, MagnificationsBecomeRepeatsOrBlocks) {
    const std::pair<double, int> cases[] = {{4.0, 4},     {1.5, 1},  {1.0, 1},
                                            {0.9999, -2}, {0.5, -2}, {0.4, -3},
                                            {0.34, -3},   {0.3, -4}, {0.001, -1000}};
    for (auto [mag, rep] : cases) EXPECT_EQ(mag2rep(mag), rep) << mag;
}

// Image data kept for the images made here.
std::deque<std::vector<DLong>> int_data;
std::deque<std::vector<DFloat>> float_data;

template <class T> T *span_of(IMAGE *i, Coord x, Coord y, Coord n, std::vector<T> &d) {
    const std::int64_t off = std::int64_t{y} * i->num_x + x;
    if (off < 0 || n < 0 || off + n > std::int64_t(d.size())) return nullptr;
    return d.data() + off;
}

IMAGE *int_image(const char *title, int nx, int ny, const std::function<DLong(int, int)> &v) {
    IMAGE *img = img_create();
    img->num_x = nx;
    img->num_y = ny;
    img->data_type = 1;
    img_set_text(img->title, title);
    auto &d = int_data.emplace_back();
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) d.push_back(v(x, y));
    img->data_ptr = &d;
    img->getintusr = [](IMAGE *i, Coord x, Coord y, Coord n) {
        return span_of(i, x, y, n, *static_cast<std::vector<DLong> *>(i->data_ptr));
    };
    img->update = [](IMAGE *) { return 0; };
    img->discard = [](IMAGE *) { return 0; };
    return img;
}

IMAGE *float_image(const char *title, int nx, int ny, float value) {
    IMAGE *img = img_create();
    img->num_x = nx;
    img->num_y = ny;
    img->data_type = 3;
    img_set_text(img->title, title);
    float_data.emplace_back(std::size_t(nx * ny), value);
    img->data_ptr = &float_data.back();
    img->getfloat = [](IMAGE *i, Coord x, Coord y, Coord n) {
        return span_of(i, x, y, n, *static_cast<std::vector<DFloat> *>(i->data_ptr));
    };
    img->getintusr = img_float2int;
    img->update = [](IMAGE *) { return 0; };
    img->discard = [](IMAGE *) { return 0; };
    return img;
}

std::uint32_t entry(int i) {
    int r = 0, g = 0, b = 0;
    PALgetcol(i, &r, &g, &b);
    return std::uint32_t(r << 16 | g << 8 | b);
}

struct Shown {
    int cwn = -1;
    MainWin *mw = nullptr;
    WIN2D *wd = nullptr;
};

// Shows the image in a main window of its own, sized width x height (at
// least as wide as the 2D toolbar, which the window does not shrink below).
Shown show(IMAGE *img, int width, int height) {
    Shown s;
    s.cwn = dis_2d_single(img->inum, nullptr, 0, 0, 1, 1);
    EXPECT_GE(s.cwn, 0);
    if (s.cwn < 0) return s;
    s.mw = main_win[std::size_t(s.cwn >> 16)].get();
    s.wd = as_win2d(win_list[std::size_t(s.cwn & 0xffff)].get());
    gtk_window_resize(GTK_WINDOW(s.mw->gtk_window), width, height);
    EXPECT_TRUE(gtkx::pump_until(
        [&] { return s.wd->win_id.pixmap && s.wd->width > width / 2 && s.wd->width < width; }));
    return s;
}

struct View2D : ::testing::Test {
    void SetUp() override {
        gtkx::start();
        while (reg_stack >= 0) ms_oldreg();
        ms_newreg();
        pal_lin_false_col(0);
        max_img_buffer = glob_maxbuff = 1 << 22;
        // A window that stays, so that closing the others is not the end.
        if (!keep) {
            keep = main_win[std::size_t(create_main_win("keep", 0))].get();
            set_main_win_menubar(keep, root_menubar, nullptr, nullptr);
            keep->scrn_state = 100;
        }
    }
    static inline MainWin *keep = nullptr;
};

TEST_F(View2D, WideViewsHugeRangesAndFlatFloatImagesDrawSoundly) {
    // A view wider than 4096 pixels draws across its whole width.
    IMAGE *two = int_image("two", 2, 1, [](int x, int) { return x * 1000; });
    Shown wide = show(two, 4400, 120);
    ASSERT_GT(wide.wd->width, 4096);
    plot_2d(wide.wd, 0, 0);
    gtkx::Pixels p = gtkx::read(wide.wd->win_id.pixmap);
    const int half = wide.wd->x_rep;
    EXPECT_EQ(p.at(10, 5), entry(0));
    EXPECT_EQ(p.at(half + 10, 5), entry(238));
    EXPECT_EQ(p.at(2 * half - 1, 5), entry(238));

    // Blocks summing values near the top of the integer range, and a
    // display range wider than 2^31.
    constexpr DLong big = 2'000'000'000;
    IMAGE *steps = int_image("steps", 1000, 1, [](int x, int) { return x < 500 ? 0 : big; });
    Shown summed = show(steps, 560, 100);
    WIN2D *wd = summed.wd;
    ASSERT_LE(wd->x_rep, -3);
    EXPECT_EQ(wd->max_disp, big);
    struct Case {
        DLong min_disp;
        int low, high; // colour entries of the zero and the big blocks
    };
    for (const Case &k : {Case{0, 0, 238}, Case{-big, 119, 238}}) {
        wd->min_disp = k.min_disp;
        plot_2d(wd, 0, 0);
        p = gtkx::read(wd->win_id.pixmap);
        const int blocks = 1000 / -wd->x_rep;
        EXPECT_EQ(p.at(2, 0), entry(k.low)) << k.min_disp;
        EXPECT_EQ(p.at(blocks - 2, 0), entry(k.high)) << k.min_disp;
        EXPECT_EQ(wd->max_meas, big);
    }

    // A flat float image is scaled as a range of one: its value is entry 0.
    IMAGE *flat = float_image("flat", 5, 5, 0.5f);
    Shown f = show(flat, 560, 200);
    EXPECT_EQ(flat->float2i_m, 239.0);
    EXPECT_EQ(flat->float2i_c, -119.5);
    EXPECT_EQ(f.wd->float_flags & 2, 2);
    EXPECT_EQ(f.wd->max_disp, 239);

    for (IMAGE *img : {two, steps, flat}) img_discard(img->inum);
}

TEST_F(View2D, TheTableFollowsViewsAndThePointerPositionIsReadOut) {
    IMAGE *tall = int_image("tall", 16, 256, [](int x, int y) { return x + y; });
    IMAGE *other = int_image("other", 3, 3, [](int x, int) { return x; });
    Shown a = show(tall, 560, 700);
    Shown b = show(other, 560, 200);
    ASSERT_NE(a.mw, b.mw);
    EXPECT_EQ(find_win_by_img(tall), a.mw);
    EXPECT_EQ(find_win_by_img(other), b.mw);
    EXPECT_EQ(a.mw->curr_win, a.wd);
    EXPECT_EQ(a.mw->scrn_state, 2);

    // The same image again, no window given: its window and a new entry.
    const int again = dis_2d_pal(tall->inum, 1, 0, nullptr);
    ASSERT_GE(again, 0);
    EXPECT_EQ(again >> 16, a.cwn >> 16);
    EXPECT_EQ(win_list[std::size_t(a.cwn & 0xffff)], nullptr) << "the old view was released";
    a.wd = as_win2d(win_list[std::size_t(again & 0xffff)].get());
    ASSERT_NE(a.wd, nullptr);
    gtkx::pump_until([&] { return a.wd->win_id.pixmap != nullptr; });

    // Position readout: decimal numbered from one, and hexadecimal.
    auto readout = [&](int ix, int iy) {
        int wx = 0, wy = 0;
        img2scrn(a.wd, ix, iy, &wx, &wy);
        show_posn(a.wd->xl + wx, a.wd->yu - wy, a.wd);
        return std::string(gtk_label_get_text(GTK_LABEL(a.mw->status)));
    };
    num_from_one = 1;
    EXPECT_EQ(readout(0, 0), "    (    1,    1)    ");
    num_from_one = 0;
    posn2d_hex = 1;
    EXPECT_EQ(readout(10, 255), "    (    A,   FF)    ");
    posn2d_hex = 0;
    show_posn(a.wd->xr + 5, 0, a.wd); // right of and below the view: clamped
    EXPECT_EQ(std::string(gtk_label_get_text(GTK_LABEL(a.mw->status))), "    (   15,  255)    ");

    // Discarding an image frees its view; a window left empty closes.
    const int b_entry = b.cwn & 0xffff, b_window = b.cwn >> 16;
    img_discard(other->inum);
    EXPECT_EQ(win_list[std::size_t(b_entry)], nullptr);
    EXPECT_EQ(main_win[std::size_t(b_window)], nullptr);
    EXPECT_EQ(find_win_by_img(other), nullptr);

    // Closing the current view frees its entry too.
    const int a_entry = again & 0xffff, a_window = again >> 16;
    EXPECT_EQ(win_close(a.mw), 0);
    EXPECT_EQ(win_list[std::size_t(a_entry)], nullptr);
    EXPECT_EQ(main_win[std::size_t(a_window)], nullptr);
    EXPECT_EQ(cur_win, nullptr);
    img_discard(tall->inum);
}

// The updates of an image counted by the test.
int updates = 0;

TEST_F(View2D, OneCommandUpdatesEachImageOnceForEveryViewOfIt) {
    IMAGE *img = int_image("counted", 8, 2, [](int x, int y) { return x + y; });
    img->update = [](IMAGE *) {
        ++updates;
        return 0;
    };
    // A 2D view, and a graph of both rows.
    Shown s = show(img, 560, 200);
    ASSERT_GE(dis_1d(img->inum, -1), 0);
    WIN1D *graph = nullptr;
    for (auto &w : win_list)
        if (WIN1D *g = as_graph(w.get()); g && g->curve[0].img == img && g->curve[1].img == img)
            graph = g;
    ASSERT_NE(graph, nullptr);
    ASSERT_TRUE(gtkx::pump_until([&] { return graph->win_id.pixmap != nullptr; }));
    struct Step {
        const char *what;
        std::function<void()> run;
    };
    const Step steps[] = {
        {"update-image", [&] { EXPECT_EQ(update_by_inum(0, img->inum, 0), 2); }},
        {"autoscale-image", [&] { EXPECT_EQ(autoscale_by_inum(0, img->inum, 0), 2); }},
        {"the 2D view's Update", [&] { update2d(s.mw); }},
        {"the 2D view's autoscale", [&] { rescale_auto(s.mw); }},
        {"the graph's Update", [&] { EXPECT_EQ(win1d_update(graph), 0); }},
        {"the graph's autoscale", [&] { EXPECT_EQ(win1d_autoscale(graph), 0); }},
    };
    for (const Step &step : steps) {
        updates = 0;
        step.run();
        EXPECT_EQ(updates, 1) << step.what;
    }
    // A pass of continuous update too: its drawing of the 2D view (which
    // is drawn afresh) and of the graph reads what the pass fetched.
    enb_rt = 1;
    updates = 0;
    s.wd->rt_drawn = 0;
    const int drawn = fill_pixmap2d_count;
    rt_pass(false);
    enb_rt = 0;
    EXPECT_EQ(updates, 1) << "a pass of continuous update";
    EXPECT_EQ(fill_pixmap2d_count, drawn + 1);
    // Outside a command every drawing brings its image up to date.
    updates = 0;
    plot_2d(s.wd, 0, 0);
    plot_2d(s.wd, 0, 0);
    EXPECT_EQ(updates, 2);
    img_discard(img->inum);
}

// A data module whose writer changed its data type under a 2D view and a
// graph of it: each view says so in its status text (and once on the
// output) while it lasts, no read of the module is tried, and both are
// drawn again once the type is set back.
TEST_F(View2D, ADataTypeChangedUnderTheViewsIsSaidInTheirStatusOnce) {
    vyld_test::ModuleWriter m(DATA_LONG, 16, 8);
    for (unsigned y = 0; y < 8; ++y)
        for (unsigned x = 0; x < 16; ++x) m.set<std::int32_t>(x, y, 0, std::int32_t(x * y));
    testing::internal::CaptureStdout();
    const int inum = mod_defimg(m.name.c_str(), 1, DispModXY);
    testing::internal::GetCapturedStdout();
    IMAGE *img = get_image(inum);
    ASSERT_NE(img, nullptr);
    Shown s = show(img, 560, 200);
    ASSERT_GE(dis_1d(inum, 0), 0);
    WIN1D *graph = nullptr;
    for (auto &w : win_list)
        if (WIN1D *g = as_graph(w.get()); g && g->curve[0].img == img) graph = g;
    ASSERT_NE(graph, nullptr);
    ASSERT_TRUE(gtkx::pump_until([&] { return graph->win_id.pixmap != nullptr; }));
    const auto status = [](MainWin *mw) {
        return std::string(gtk_label_get_text(GTK_LABEL(mw->status)));
    };
    const std::string fault = "Image is " + std::string(img->title) +
                              " no longer available: module '" + m.name.name +
                              "' now holds data type 3, not 1: open it again";
    enb_rt = 1;
    rt_pass(false);
    m.header()->data_type = DATA_FLOAT;
    std::string out, err;
    for (int pass = 0; pass < 3; ++pass) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        rt_pass(false);
        err += testing::internal::GetCapturedStderr();
        out += testing::internal::GetCapturedStdout();
        EXPECT_EQ(status(s.mw), fault) << pass;
        EXPECT_EQ(status(graph->win_id.main_win), fault) << pass;
    }
    EXPECT_EQ(err, "");
    EXPECT_EQ(out, "Data module of image " + std::to_string(inum) + " ('" + img->title +
                       "') can no longer be read: module '" + m.name.name +
                       "' now holds data type 3, not 1: open it again\n" + fault + "\n" + fault +
                       "\n");

    // Set back: both drawn again, their status cleared.
    m.header()->data_type = DATA_LONG;
    const int drawn1d = fill_pixmap1d_count, drawn2d = fill_pixmap2d_count;
    rt_pass(false);
    enb_rt = 0;
    EXPECT_EQ(status(s.mw), "");
    EXPECT_EQ(status(graph->win_id.main_win), "");
    EXPECT_EQ(fill_pixmap1d_count, drawn1d + 1);
    EXPECT_EQ(fill_pixmap2d_count, drawn2d + 1);
    img_discard(inum);
}

} // namespace
