// The graph window's mouse, menu operations and pickers, row and frame
// stepping, the Window menu's curve displays and the frame-timing plot,
// run in the test's process on images held in memory; pickers and forms
// are driven through X.

#include "graph_fixture.h"
#include "ko_test/tempdir.h"
#include "output/write_driver.h"
#include "vyld/frame/options.h"
#include "vyld/views/image2d/view2d.h"
#include "vyld/views/main_loop.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace {

using namespace graph_test;
using namespace forms_test;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

std::string captured_stdout() {
    std::fflush(stdout);
    return GetCapturedStdout();
}

std::string captured_stderr() {
    std::fflush(stderr);
    return GetCapturedStderr();
}

struct GraphMenus : GraphFixture {
    // The OK button of a running pick list or image picker.
    static Step list_ok() {
        return [] { return click_row(local->form[1])(); };
    }
    static Step picker_ok() {
        return [] { return click_row(local->form[4])(); };
    }
    // The running form is the one with this title.
    static Step titled(const std::string &title) {
        return [title] { return local && local->form[0].text && local->form[0].text == title; };
    }
    // Line i of the list in form row r.
    static Step line(int r, int i) {
        return [r, i] {
            const FORM &l = local->form[r];
            return click(local->form_x + l.pos_x + 20,
                         local->form_y + l.pos_y + 16 * l.height - 16 * i - 8 + 8)();
        };
    }
    // Sets the rows of the window's curves (in slot order).
    void set_rows(const std::vector<int> &r) {
        std::size_t k = 0;
        for (CURVE_DEF &cd : wd->curve)
            if (cd.img && k < r.size()) cd.row = r[k++];
    }
};

TEST_F(GraphMenus, RowsStepTogetherWithinTheirImages) {
    MemImage ten(8, 10, [](int x, int y) { return x + y; });
    open({{ten.img->inum, 3, 0, 0}, {ten.img->inum, 4, 0, 0}, {ten.img->inum, 5, 0, 0}});
    ASSERT_NE(wd, nullptr);
    struct Case {
        std::vector<int> from;
        int delta, mode;
        std::vector<int> to;
    };
    const Case cases[] = {
        {{3, 4, 5}, 1, 1, {4, 5, 6}},   {{3, 4, 5}, 10, 1, {6, 7, 8}},
        {{6, 7, 8}, 10, 1, {7, 8, 9}},  {{6, 7, 8}, -10, 1, {3, 4, 5}},
        {{7, 8, 9}, 1, 1, {7, 8, 9}},   {{0, 1, 2}, -1, 1, {0, 1, 2}},
        {{3, 4, 5}, 0, 0, {0, 1, 2}},   {{3, 4, 5}, 20, 0, {7, 8, 9}},
        {{3, 4, 5}, -10, 1, {0, 1, 2}},
    };
    for (const Case &k : cases) {
        set_rows(k.from);
        EXPECT_EQ(chng_row1d(mw, k.delta, k.mode), 0);
        EXPECT_EQ(rows(), k.to) << k.from[0] << " by " << k.delta << " mode " << k.mode;
    }
    // The toolbar's "+1" steps, and its entry shows the first row.
    set_rows({3, 4, 5});
    GtkWidget *plus1 = nullptr;
    GList *kids = gtk_container_get_children(GTK_CONTAINER(mw->toolbar));
    for (GList *k = kids; k; k = k->next)
        if (GTK_IS_BUTTON(k->data) && !plus1) {
            const char *label = gtk_button_get_label(GTK_BUTTON(k->data));
            if (label && std::string(label) == "+1") plus1 = GTK_WIDGET(k->data);
        }
    g_list_free(kids);
    ASSERT_NE(plus1, nullptr);
    gtk_button_clicked(GTK_BUTTON(plus1));
    EXPECT_EQ(rows(), (std::vector<int>{4, 5, 6}));
    EXPECT_EQ(std::string(gtk_entry_get_text(GTK_ENTRY(mw->row_entry))),
              std::to_string(4 + num_from_one));
}

TEST_F(GraphMenus, TwoImagesPageByTheWiderAndAShrunkImageKeepsItsRows) {
    MemImage a(8, 10, [](int x, int) { return x; }), b(8, 6, [](int x, int) { return x; });
    open({{a.img->inum, 0, 0, 0},
          {a.img->inum, 1, 0, 0},
          {a.img->inum, 2, 0, 0},
          {b.img->inum, 0, 0, 0}});
    ASSERT_NE(wd, nullptr);
    // Pages of 3 rows (the span of image a); b is limited to its 6 rows.
    chng_row1d(mw, 10, 1);
    EXPECT_EQ(rows(), (std::vector<int>{3, 4, 5, 3}));
    chng_row1d(mw, 10, 1);
    EXPECT_EQ(rows(), (std::vector<int>{6, 7, 8, 5}));
    // Image a now has 2 rows but the window shows 3 of it: every row
    // stays inside the image.
    a.img->num_y = 2;
    chng_row1d(mw, -1, 1);
    for (const CURVE_DEF &cd : wd->curve)
        if (cd.img == a.img) {
            EXPECT_GE(cd.row, 0);
            EXPECT_LE(cd.row, 1);
        }
}

TEST_F(GraphMenus, FramesStepAlongTheirSeries) {
    // Five frames 0..4 of one series, and an image of no series.
    std::vector<std::unique_ptr<MemImage>> tf;
    for (int t = 0; t < 5; ++t)
        tf.push_back(std::make_unique<MemImage>(8, 2, [t](int x, int) { return x * (t + 1); }));
    for (int t = 0; t < 5; ++t) {
        tf[static_cast<std::size_t>(t)]->img->tf = t;
        tf[static_cast<std::size_t>(t)]->img->inum_tf0 = tf[0]->img->inum;
        tf[static_cast<std::size_t>(t)]->img->next_inum =
            t < 4 ? tf[static_cast<std::size_t>(t + 1)]->img->inum : -1;
    }
    MemImage alone(8, 2, [](int x, int) { return x; });
    open({{tf[1]->img->inum, 0, 0, 0}, {tf[2]->img->inum, 1, 0, 0}, {alone.img->inum, 0, 0, 0}});
    ASSERT_NE(wd, nullptr);
    auto frames = [this] {
        std::vector<int> f;
        for (const CURVE_DEF &cd : wd->curve)
            if (cd.img) f.push_back(cd.img->tf);
        return f;
    };
    chng_img1d(mw, 1, 1);
    EXPECT_EQ(frames(), (std::vector<int>{2, 3, 0}));
    chng_img1d(mw, 10, 1); // a page of 2, limited by the last frame
    EXPECT_EQ(frames(), (std::vector<int>{3, 4, 0}));
    chng_img1d(mw, 0, 0);
    EXPECT_EQ(frames(), (std::vector<int>{0, 1, 0}));
    EXPECT_EQ(wd->curve[1].row, 1);
    EXPECT_EQ(wd->curve[2].img, alone.img);
}

TEST_F(GraphMenus, TheMouseRecentresZoomsToADragZoomsOutAndOpensTheMenu) {
    MemImage m(1001, 1, [](int x, int) { return x % 100; });
    open({{m.img->inum, 0, 0, 0}});
    ASSERT_NE(wd, nullptr);
    zoom_1d(wd, 4.0, (wd->cv_xl + wd->cv_xr) / 2, (wd->cv_yl + wd->cv_yu) / 2);
    plot_1d(wd);
    gtkx::serve_pending();
    const double span = wd->fmax_x - wd->fmin_x;
    ASSERT_NEAR(span, 250, 1);

    // A press and a release 7 pixels apart re-centre at the press point.
    const int px = wd->cv_xl + (wd->cv_xr - wd->cv_xl) / 4, py = (wd->cv_yl + wd->cv_yu) / 2;
    double gx = 0, gy = 0;
    scrn2graph(wd, px, py, &gx, &gy);
    ASSERT_TRUE(mouse(px, py, {"mousedown", "1"}));
    ASSERT_TRUE(gtkx::pump_until([this] { return (wd->rt_flags & VY_RT_EXCLUDE) != 0; }));
    ASSERT_TRUE(mouse(px + 7, py + 7, {"mouseup", "1"}));
    ASSERT_TRUE(
        gtkx::pump_until([&] { return std::fabs((wd->fmin_x + wd->fmax_x) / 2 - gx) < 1; }));
    EXPECT_NEAR(wd->fmax_x - wd->fmin_x, span, 1e-6);
    EXPECT_EQ(wd->rt_flags & VY_RT_EXCLUDE, 0);

    // 8 pixels apart: the dragged box becomes the view.
    const double per_px = span / (wd->cv_xr - wd->cv_xl);
    ASSERT_TRUE(mouse(px, py, {"mousedown", "1"}));
    gtkx::pump_until([this] { return (wd->rt_flags & VY_RT_EXCLUDE) != 0; });
    ASSERT_TRUE(mouse(px + 8, py, {"mouseup", "1"}));
    ASSERT_TRUE(gtkx::pump_until([&] { return wd->fmax_x - wd->fmin_x < span / 2; }));
    EXPECT_NEAR(wd->fmax_x - wd->fmin_x, 8 * per_px, per_px / 4);

    // The middle button doubles the spans, never past the full extent.
    const double zoomed = wd->fmax_x - wd->fmin_x;
    ASSERT_TRUE(mouse(px, py, {"click", "2"}));
    ASSERT_TRUE(gtkx::pump_until([&] { return wd->fmax_x - wd->fmin_x > 1.5 * zoomed; }));
    EXPECT_NEAR(wd->fmax_x - wd->fmin_x, 2 * zoomed, 1e-6);

    // The right button: the graph menu, over this window.
    ASSERT_TRUE(mouse(px, py, {"click", "3"}));
    ASSERT_TRUE(gtkx::pump_until(
        [] { return graph_menu[0].menu && gtk_widget_get_visible(graph_menu[0].menu); }));
    EXPECT_EQ(cur_win1d, wd);
    gtk_menu_popdown(GTK_MENU(graph_menu[0].menu));
}

TEST_F(GraphMenus, CurveOperationsColourClearDeleteAndShowTheParent) {
    MemImage parent(
        8, 8, [](int x, int y) { return x * y; }, "parent");
    MemImage a(8, 6, [](int x, int y) { return x + y; }), b(8, 1, [](int x, int) { return x; });
    a.img->parent[0] = parent.img->inum;
    a.collectable();
    open({{a.img->inum, 0, 0, 0},
          {a.img->inum, 1, 0, 0},
          {a.img->inum, 2, 0, 0},
          {a.img->inum, 3, 0, 0},
          {a.img->inum, 4, 0, 0},
          {b.img->inum, 0, 0, 0}});
    ASSERT_NE(wd, nullptr);

    // Cyclic colours on slots 0, 1, 2, 5, without a redraw.
    wd->curve[3] = CURVE_DEF{};
    wd->curve[4] = CURVE_DEF{};
    const int drawn = fill_pixmap1d_count;
    EXPECT_EQ(colour_cyclic4(mw), 0);
    EXPECT_EQ(fill_pixmap1d_count, drawn);
    const int want[] = {245, 246, 247, -1, -1, 246};
    for (int c = 0; c < 6; ++c)
        if (want[c] > 0) {
            EXPECT_EQ(wd->curve[static_cast<std::size_t>(c)].colour, want[c]) << c;
        }

    // Recalculate and Clear act once on each image; b has nothing to
    // collect again.
    EXPECT_EQ(recalculate1d(mw), 0);
    EXPECT_EQ(a.recalculated, 1);
    EXPECT_EQ(b.recalculated, 1);
    EXPECT_EQ(clear1d(mw), 0);
    EXPECT_EQ(a.recollected, 1);

    // The 2D parent of the curve in slot 0 opens; a curve without parent
    // says so.
    EXPECT_EQ(disp_par_pal(mw), 0);
    bool parent_shown = false;
    for (auto &w : win_list)
        if (w && w->wtype == VY_IMAGE2D && w->img == parent.img) parent_shown = true;
    EXPECT_TRUE(parent_shown);
    a.img->parent[0] = -1;
    CaptureStderr();
    EXPECT_EQ(disp_par_pal(mw), 1);
    EXPECT_EQ(captured_stderr(), "NO parent\n");

    // Delete Curve with nothing ticked: 4 offered, nothing deleted, redrawn.
    const int before = fill_pixmap1d_count;
    int r = -99;
    ASSERT_TRUE(drive([&] { r = del_curve(mw); }, {shown(), list_ok()}));
    EXPECT_EQ(r, 0);
    EXPECT_EQ(rows().size(), 4u);
    EXPECT_GT(fill_pixmap1d_count, before);
    CurveSet set;
    set_curve_set(&set, 129);
    ASSERT_TRUE(drive([&] { r = get_curves(wd, nullptr, mw, &set); }, {shown(), list_ok()}));
    EXPECT_EQ(r, 4);
    EXPECT_EQ(get_curve_set(&set, 129), 0);

    // Ticking the second curve deletes it.
    ASSERT_TRUE(drive([&] { r = del_curve(mw); },
                      {shown(), line(3, 1),
                       until([] { return local->form[3].multi_select[1] == 1; }), list_ok()}));
    EXPECT_EQ(wd->curve[1].img, nullptr);
    EXPECT_EQ(rows().size(), 3u);

    // The 8-bit logic display: one curve left of image b is taken
    // without a list when it is the only one.
    wd->curve[0] = wd->curve[2] = CURVE_DEF{};
    EXPECT_EQ(logic_analyser(mw, PLOT_DIG8), 0);
    EXPECT_EQ(wd->curve[5].plot_type, PLOT_DIG8);
}

TEST_F(GraphMenus, AddingAndChangingCurvesAsksOnlyWhenItMust) {
    MemImage a(8, 3, [](int x, int y) { return x + y; });
    MemImage point(1, 1, [](int, int) { return 5; });
    open({{a.img->inum, 0, 0, 0}});
    ASSERT_NE(wd, nullptr);
    // The next row of the last curve's image, without asking.
    EXPECT_EQ(add_next_opt(mw, 1), 0);
    EXPECT_EQ(rows(), (std::vector<int>{0, 1}));
    // Past the last row the user picks: "ALL ROWS" adds the rows not shown.
    wd->curve[1].row = 2;
    int r = -99;
    ASSERT_TRUE(drive([&] { r = add_next_opt(mw, 1); },
                      {shown(), picker_ok(), titled("SELECT ROW"), shown(), list_ok()}));
    EXPECT_EQ(r, 0);
    EXPECT_EQ(rows(), (std::vector<int>{0, 2, 1}));

    // Changing the curve on the last row to many rows is refused.
    wd->curve[0] = wd->curve[2] = CURVE_DEF{};
    CaptureStderr();
    ASSERT_TRUE(drive([&] { r = chng_next_opt(mw, 1); },
                      {shown(), picker_ok(), titled("SELECT ROW"), shown(), list_ok()}));
    EXPECT_EQ(r, 1);
    EXPECT_NE(captured_stderr().find("Cannot change a curve to many!\n"), std::string::npos);
    EXPECT_EQ(rows(), (std::vector<int>{2}));

    // An image of one point: after Update the x range ends at 1.
    change_curve(wd, point.img, 0, 1, 1);
    EXPECT_EQ(win1d_update(wd), 0);
    EXPECT_EQ(wd->max_x_out, 1);
    EXPECT_EQ(wd->fmax_x, 1.0);

    // The 131st curve is refused.
    MemImage many(4, 140, [](int x, int y) { return x + y; });
    for (int row = 0; row < 129; ++row) add_curve(wd, many.img, row, 1, 0);
    CaptureStderr();
    EXPECT_EQ(add_curve(wd, many.img, 129, 1, 0), 1);
    EXPECT_NE(captured_stderr().find("No more curves available\n"), std::string::npos);
}

// A range whose span overflows (directly, or once an empty range is
// widened around its value) cannot be drawn and is refused like a
// reversed one.
TEST_F(GraphMenus, ManualScalingAcceptsAnEmptyRangeAndRefusesAReversedOrUndrawableOne) {
    MemImage a(8, 1, [](int x, int) { return x; });
    open({{a.img->inum, 0, 0, 0}});
    ASSERT_NE(wd, nullptr);
    // The form shows the range the window has; OK reads it back.
    struct Case {
        double min, max;
        int button; // 3 OK, 4 Autoscale, 5 Cancel
        int result;
        double min_after, max_after;
    };
    const Case cases[] = {
        {10, 10, 3, 0, 10, 10},
        {10, 5, 3, -1, 10, 5},
        {2, 3, 5, 0, 2, 3},
        {2, 3, 4, 0, 0, 7},
        // Any finite ends map onto the height, up to the largest double;
        // a span too thin for a pixel does not.
        {-1e308, 1e308, 3, 0, -1e308, 1e308},
        {1.5e308, 1.5e308, 3, 0, 1.5e308, 1.5e308},
        {-1e300, 1e300, 3, 0, -1e300, 1e300},
        {0, 1e-310, 3, -1, 0, 1e-310},
    };
    for (const Case &k : cases) {
        wd->min_y = wd->min_y_out = 10;
        wd->max_y = wd->max_y_out = 10;
        wd->min_y = k.min;
        wd->max_y = k.max;
        int r = -99;
        CaptureStdout();
        ASSERT_TRUE(drive([&] { r = man_scale_1d(wd); },
                          {shown(), [&k] { return click_row(local->form[k.button])(); }}));
        const std::string out = captured_stdout();
        EXPECT_EQ(r, k.result) << out;
        if (k.result < 0)
            EXPECT_NE(out.find("Invalid Read Number Input"), std::string::npos) << out;
        EXPECT_EQ(wd->min_y, k.min_after) << out;
        EXPECT_EQ(wd->max_y, k.max_after) << out;
        // Only a range set or autoscaled becomes the full extent.
        EXPECT_EQ(wd->max_y_out, k.button == 5 || k.result < 0 ? 10 : k.max_after) << out;
    }
}

// The fields take "+-.E" among digits: what they hold must be one number,
// not a number with more after it.
TEST_F(GraphMenus, ManualScalingRefusesAFieldThatIsNotOneNumber) {
    MemImage a(8, 1, [](int x, int) { return x; });
    open({{a.img->inum, 0, 0, 0}});
    ASSERT_NE(wd, nullptr);
    for (const int field : {1, 2}) {
        wd->min_y = wd->min_y_out = 2;
        wd->max_y = wd->max_y_out = 3;
        int r = -99;
        CaptureStdout();
        ASSERT_TRUE(drive([&] { r = man_scale_1d(wd); },
                          {shown(), click_entry(field), keys({"End", "minus"}), type("1"),
                           [] { return click_row(local->form[3])(); }}));
        const std::string out = captured_stdout();
        EXPECT_EQ(r, -1) << out;
        EXPECT_NE(out.find("Invalid Read Number Input"), std::string::npos) << out;
        EXPECT_EQ(wd->min_y, 2) << out;
        EXPECT_EQ(wd->max_y, 3) << out;
    }
}

TEST_F(GraphMenus, ClearingRescaleModesAskForTheCollectionTime) {
    // Line 4 of the times is "1 s", line 8 "20 s".
    struct Case {
        int (*choose)();
        int line;
        int type;
        double seconds;
    };
    const Case cases[] = {
        {chng_1drc_jump, 4, RT_JUMP, 1.0},
        {chng_1drc_fixed, 8, RT_NONE, 20.0},
        {chng_1drc_smooth, 0, RT_AUTO, 0.05},
    };
    for (const Case &k : cases) {
        int r = -99;
        ASSERT_TRUE(drive([&] { r = k.choose(); },
                          {shown(), line(3, k.line),
                           until([&k] { return local->form[3].selected == k.line; }), list_ok()}));
        EXPECT_EQ(r, 0);
        EXPECT_EQ(rescale_type, k.type);
        EXPECT_EQ(col_seconds, k.seconds);
        dis_rt_stop();
    }
    // Cancel leaves the mode alone.
    int r = -99;
    ASSERT_TRUE(drive([&] { r = chng_1drc_jump(); },
                      {shown(), [] { return click_row(local->form[2])(); }}));
    EXPECT_EQ(r, 1);
    EXPECT_EQ(rescale_type, RT_AUTO);
}

TEST_F(GraphMenus, CurveMathsAndWritingStopWithoutTheirSecondChoice) {
    MemImage a(8, 2, [](int x, int y) { return x + y; });
    open({{a.img->inum, 0, 0, 0}});
    ASSERT_NE(wd, nullptr);
    // The divisor's image picker cancelled: nothing is made or added.
    int r = -99;
    ASSERT_TRUE(drive([&] { r = binary_op(mw, 3); },
                      {shown(), [] { return click_row(local->form[5])(); }}));
    EXPECT_EQ(r, -1);
    // Its row list cancelled, likewise; "ALL ROWS" is no divisor either.
    for (int button : {2, 1}) {
        ASSERT_TRUE(drive([&] { r = binary_op(mw, 3); },
                          {shown(), picker_ok(), titled("SELECT ROW"), shown(),
                           [button] { return click_row(local->form[button])(); }}));
        EXPECT_EQ(r, -1) << button;
    }
    EXPECT_EQ(rows(), (std::vector<int>{0}));
    EXPECT_EQ(a.img->child[13], -1);

    // A window whose curves are all gone has nothing to write.
    wd->curve[0] = CURVE_DEF{};
    CaptureStderr();
    EXPECT_EQ(write_all_curves(mw), 1);
    EXPECT_EQ(captured_stderr(), "Cannot find a valid curve\n");
}

TEST_F(GraphMenus, DividingByARowOfZerosGivesZeros) {
    MemImage a(
        6, 1, [](int x, int) { return x + 1; }, "dividend");
    // Row 0 of the divisor is 2 everywhere, row 1 all zeros.
    MemImage b(
        6, 2, [](int, int y) { return y == 0 ? 2 : 0; }, "divisor");
    open({{a.img->inum, 0, 0, 0}});
    ASSERT_NE(wd, nullptr);
    // The only curve is taken without a list; then the divisor image and its row 1.
    int r = -99;
    CaptureStdout();
    ASSERT_TRUE(drive([&] { r = binary_op(mw, 3); },
                      {shown(), act([] {
                           FORM &l = local->form[1];
                           for (int i = 0; l.strings[i]; ++i)
                               if (std::string(l.strings[i]) == "divisor") l.selected = i;
                       }),
                       picker_ok(), titled("SELECT ROW"), shown(), line(3, 2),
                       until([] { return local->form[3].selected == 2; }), list_ok()}));
    const std::string out = captured_stdout();
    EXPECT_EQ(r, 0) << out;
    EXPECT_NE(out.find("Dividing 'dividend' row=0 by 'divisor' row=1\n"), std::string::npos) << out;
    IMAGE *q = get_image(a.img->child[13]);
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(q->title, "dividend / divisor");
    const DFloat *v = q->getfloat(q, 0, 0, 6);
    ASSERT_NE(v, nullptr);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(v[i], 0.0f) << i;
    // The quotient is shown as a second curve.
    EXPECT_EQ(wd->curve[1].img, q);
    EXPECT_EQ(wd->curve[1].row, 0);
}

TEST_F(GraphMenus, SeveralCurvesInOneFilePadShortCurvesWithZeros) {
    ko_test::TempDir dir;
    const auto start = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    struct Back {
        std::filesystem::path to;
        ~Back() { std::filesystem::current_path(to); }
    } back{start};
    MemImage hundred(
        100, 1, [](int x, int) { return x + 1; }, "hundred");
    MemImage sixty(
        60, 1, [](int x, int) { return 1000 + x; }, "sixty");
    open({{hundred.img->inum, 0, 0, 0}, {sixty.img->inum, 0, 0, 0}});
    ASSERT_NE(wd, nullptr);
    using namespace write_test;
    int r = -99;
    CaptureStdout();
    ASSERT_TRUE(drive([&] { r = write_several(mw); },
                      {shown(), line(3, 0), line(3, 1),
                       until([] { return local->form[3].multi_select[1] == 1; }), list_ok(),
                       dialog_shown(), press(ww.file_type[1]), press(ww.ascii_type[0]),
                       set_text(ww.name_field, "two.txt"), press_stock("gtk-ok")}));
    const std::string out = captured_stdout();
    EXPECT_EQ(r, 0) << out;
    EXPECT_NE(out.find("Writing Image 'Multiple curves'"), std::string::npos) << out;
    // A 100 x 2 image, one line per x: the 60-point curve ends in 40 zeros.
    std::string want;
    for (int x = 0; x < 100; ++x)
        want += std::to_string(x + 1) + " " + (x < 60 ? std::to_string(1000 + x) : "0") + "\n";
    EXPECT_EQ(ko_test::read_file(dir / "two.txt"), want);
    // The temporary image is gone.
    for (IMAGE *img : images) {
        if (img) {
            EXPECT_STRNE(img->title, "Multiple curves");
        }
    }
}

TEST_F(GraphMenus, TheWindowMenuOpensGraphsOfPickedRows) {
    MemImage a(
        8, 4, [](int x, int y) { return x * (y + 1); }, "four rows");
    CaptureStdout();
    const int first = create_main_win("first", 0);
    ASSERT_GE(first, 0);
    MainWin *m0 = main_win[static_cast<std::size_t>(first)].get();
    int r = -99;
    // "Display 1d": the image, then rows 1 and 3 of it.
    ASSERT_TRUE(drive(
        [&] {
            r = 0;
            disp1d_menu[0].f(m0);
        },
        {shown(), line(1, 0), until([] { return local->form[1].multi_select[0]; }), picker_ok(),
         titled("Select multiple rows"), shown(), line(1, 1), line(1, 3),
         until([] { return local->form[1].multi_select[3] == 1; }),
         [] { return click_row(local->form[5])(); }}));
    const std::string out = captured_stdout();
    EXPECT_NE(out.find("Curve 1 is image number " + std::to_string(a.img->inum) + ", row 3\n"),
              std::string::npos)
        << out;
    wd = as_graph(m0->curr_win);
    ASSERT_NE(wd, nullptr);
    ASSERT_TRUE(gtkx::pump_until([this] { return wd->win_id.pixmap && wd->cv_xr > 100; }));
    EXPECT_EQ(wd->win_id.main_win, m0);
    EXPECT_EQ(rows(), (std::vector<int>{1, 3}));
    (void)r;
}

TEST_F(GraphMenus, FrameTimingIsAStaircaseWithVetoOutputsAndTriggers) {
    // A VKM 004 file of 3 frames: dead 0.1 s, live 1 s, starting at 0, 1.1
    // and 2.2 s; frame 1's live phase waits for TTL0 falling, and USER0 is
    // set in every live phase.
    const std::uint32_t paused = 1u << 16 | 8u << 17 | 1u << 21;
    MemImage vkm(3, 8, [&](int i, int row) -> double {
        switch (row) {
        case 0:
            return 0.1;
        case 1:
            return 1.0;
        case 4:
            return 1.1 * i;
        case 5:
            return 1.1 * i + 0.1;
        case 7:
            return i == 1 ? paused | 1u : 1u;
        default:
            return 0;
        }
    });
    vkm.img->image_type = IMG_TYPE_VKM;
    open({{vkm.img->inum, 0, 0, 0}}, PLOT_PXR_TIMES);
    ASSERT_NE(wd, nullptr);
    const gtkx::Pixels p = render();
    EXPECT_NEAR(wd->fmax_x, 3.3, 1e-6);
    EXPECT_EQ(wd->max_y, 3);
    EXPECT_EQ(wd->flags & 1, 1);

    const std::uint32_t dead = palette_rgb(245), live = palette_rgb(247);
    const double h = wd->cv_yu - wd->cv_yl, my = 0.5 * h / 3, cy = 0.5 * h + wd->cv_yl;
    auto stair = [&](int frame) { return static_cast<int>(frame * my + cy); };
    // The staircase: frame i over its live phase, one step up at 1.1, 2.2.
    EXPECT_EQ(at(p, sx(0.6), stair(0)), live);
    EXPECT_EQ(at(p, sx(1.15), stair(1)), dead);
    EXPECT_EQ(at(p, sx(1.7), stair(1)), live);
    EXPECT_EQ(at(p, sx(2.8), stair(2)), live);
    EXPECT_NE(at(p, sx(0.6), stair(1)), live);
    EXPECT_EQ(at(p, sx(1.1), (stair(0) + stair(1)) / 2), dead);
    // The veto: low and 3 pixels thick while dead, high and thin while live.
    const int sep = (wd->cv_yu - wd->cv_yl) / 20, th = 7 * sep / 10;
    const int veto = wd->cv_yl + 19 * sep;
    for (double t : {0.05, 1.15, 2.25}) {
        EXPECT_EQ(count(p, live, sx(t), sx(t), veto - 1, veto + 1), 3) << t;
    }
    EXPECT_EQ(at(p, sx(0.6), veto + th), live);
    EXPECT_NE(at(p, sx(0.6), veto), live);
    // USER0 high while live, low and thick while dead.
    const int user0 = wd->cv_yl + 7 * sep + 2;
    EXPECT_EQ(at(p, sx(0.6), user0 + th), dead);
    EXPECT_EQ(count(p, dead, sx(1.15), sx(1.15), user0 - 1, user0 + 1), 3);
    // The paused live phase of frame 1: two marks over the curve area.
    const int ix1 = sx(1.2), mid = wd->cv_yl + 13 * sep;
    const bool marks = (at(p, ix1 + 1, mid) == live || at(p, ix1 + 2, mid) == live) &&
                       (at(p, ix1 + 3, mid) == live || at(p, ix1 + 4, mid) == live);
    EXPECT_TRUE(marks);

    // The trigger texts.
    const std::pair<std::uint32_t, const char *> texts[] = {
        {1u << 16, "Software"},
        {paused, "TTL0 Falling"},
        {1u << 16 | 2u << 17, "ADC0 Rising"},
        {1u << 16 | 12u << 17, "LVDS Rising"},
        {1u << 16 | 15u << 17 | 1u << 21, "Comb TF3 Falling"},
    };
    for (const auto &[word, text] : texts) EXPECT_EQ(pxr_trigger_text(word), text) << word;
}

} // namespace
