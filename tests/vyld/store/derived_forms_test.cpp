// The forms of the derived images run in the test's process under a
// private X server and driven through X: the integration form with a
// dragged box (a function giving fixed corners), typed corners that switch
// it to manual entry and stay for the next use, a box too small to use;
// the normalise form over a dragged range and cancelled; the wire form's
// bins following a typed wire; typed texts that are no numbers refused.

#include "forms/form_driver.h"
#include "vyld/frame/main_win.h"
#include "vyld/frame/options.h"
#include "vyld/store/derived.h"
#include "vyld/store/mem_image.h"
#include "vyld/views/graph/graph.h"
#include "vyld/views/image2d/palette.h"

#include <cstring>
#include <functional>
#include <string>

namespace {

using namespace forms_test;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

IMAGE *make(int nx, int ny, const std::function<double(int, int)> &value) {
    auto *b = static_cast<float *>(sfmalloc(nx * ny * 4));
    for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x) b[x + nx * y] = static_cast<float>(value(x, y));
    return mal_create(nx, ny, 3, 1, b, "F", 1.0);
}

float at(IMAGE *img, int x, int y) {
    const DFloat *p = img->getfloat(img, x, y, 1);
    return p ? *p : -12345.0f;
}

Step press(int row) {
    return [row] { return click_row(local->form[row])(); };
}

int box_x1 = 0, box_y1 = 0, box_x2 = 0, box_y2 = 0;
int fixed_box(int, int *x1, int *y1, int *x2, int *y2) {
    *x1 = box_x1;
    *y1 = box_y1;
    *x2 = box_x2;
    *y2 = box_y2;
    return 0;
}
int fixed_region(int, int *x1, int *x2) {
    *x1 = 2;
    *x2 = 3;
    return 0;
}

struct DerivedForms : ::testing::Test {
    void SetUp() override {
        gtkx::start();
        static const bool once = [] {
            ms_newreg();
            load_form_colours();
            pal_lin_false_col(0);
            pal_graph();
            ACsetgraphcolours();
            return true;
        }();
        (void)once;
        debug_mem = 0;
        num_from_one = 0;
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

TEST_F(DerivedForms, IntegrationForm) {
    IMAGE *img = make(20, 20, [](int x, int y) { return x + y; });
    // A dragged box (the default mode), integrated along y, popped up.
    box_x1 = 5, box_y1 = 3, box_x2 = 2, box_y2 = 1;
    int r = -2;
    CaptureStdout();
    ASSERT_TRUE(drive([&] { r = integrate_form(img, fixed_box, nullptr); }, {shown(), press(9)}));
    GetCapturedStdout();
    EXPECT_GE(r, 0); // the graph's window
    IMAGE *iy = get_image(img->child[CHILD_INT_Y]);
    ASSERT_NE(iy, nullptr);
    EXPECT_EQ(iy->num_x, 4);
    EXPECT_EQ(at(iy, 0, 0), 2 * 3 + 1 + 2 + 3);

    // A box one column wide is refused.
    box_x1 = box_x2 = 4;
    CaptureStdout();
    ASSERT_TRUE(drive([&] { r = integrate_form(img, fixed_box, nullptr); }, {shown(), press(9)}));
    EXPECT_NE(GetCapturedStdout().find("Selected area is too small\n"), std::string::npos);
    EXPECT_EQ(r, -1);

    // Typed corners switch to manual entry; they and the mode stay for the
    // next use, which needs no drag: Left "0" + "2", Bottom "1" + "4".
    CaptureStdout();
    ASSERT_TRUE(drive([&] { r = integrate_form(img, nullptr, nullptr); },
                      {shown(), click_entry(5), type("2"), keys({"Return"}), shown(),
                       click_entry(8), type("4"), keys({"Return"}), shown(),
                       until([] { return local->form[4].selected == 3; }), press(9)}));
    // "Popup Graph" off this time.
    ASSERT_TRUE(
        drive([&] { r = integrate_form(img, nullptr, nullptr); },
              {shown(), press(3), until([] { return local->form[3].selected == 0; }), press(9)}));
    GetCapturedStdout();
    EXPECT_EQ(r, 0); // no pop-up this time
    // Left 2 and Right 1 (its default) give columns 1..2.
    EXPECT_EQ(iy->num_x, 2);
    EXPECT_EQ(iy->img_priv.int_area.y2, 14);
    EXPECT_EQ(at(iy, 0, 0), 15 * 1 + 105);
}

TEST_F(DerivedForms, NormaliseForm) {
    IMAGE *img = make(8, 1, [](int x, int) { return x; });
    const Vector list[] = {{img->inum, 0, 3, 0}, {-1, 0, 0, 0}};
    int r = -2;
    CaptureStdout();
    ASSERT_TRUE(drive([&] { r = norm_1d(list, fixed_region, nullptr); }, {shown(), press(7)}));
    EXPECT_EQ(r, 1); // Cancel
    EXPECT_EQ(img->child[CHILD_NORMALISE], -1);
    ASSERT_TRUE(drive([&] { r = norm_1d(list, fixed_region, nullptr); }, {shown(), press(6)}));
    GetCapturedStdout();
    EXPECT_EQ(r, 1); // "Add curve" is on
    IMAGE *n = get_image(img->child[CHILD_NORMALISE]);
    ASSERT_NE(n, nullptr);
    EXPECT_FLOAT_EQ(at(n, 5, 0), 5 / 2.5f);
}

TEST_F(DerivedForms, WireFormKeepsBinsAndWiresTogether) {
    IMAGE *img = make(256, 1, [](int x, int) { return x % 16; });
    const Vector list[] = {{img->inum, 0, 3, 0}, {-1, 0, 0, 0}};
    int r = -2;
    CaptureStdout();
    // "Last  Wire " 1 + "3": the last bin becomes 16 x 13.
    ASSERT_TRUE(drive([&] { r = superimpose_wires(list, nullptr, nullptr); },
                      {shown(), click_entry(7), type("3"), keys({"Return"}), shown(), until([] {
                           return std::strcmp(local->form[5].text_entry.data(), "208") == 0;
                       }),
                       press(9)}));
    GetCapturedStdout();
    EXPECT_EQ(r, 1);
    IMAGE *s = get_image(img->child[CHILD_SUPERIMPOSE]);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->img_priv.gen1dto1d.x2, 208);
    EXPECT_FLOAT_EQ(at(s, 20, 0), 4.0f);
}

// A typed text that is no number is refused with a line naming the field,
// and nothing is made: it is never read as 0 (or as its leading digits).
TEST_F(DerivedForms, TypedTextsThatAreNoNumbersAreRefused) {
    IMAGE *img = make(20, 20, [](int x, int y) { return x + y; });
    box_x1 = 5, box_y1 = 3, box_x2 = 2, box_y2 = 1;
    int r = -2;
    // The number of rows (a field that takes any key) over a dragged box.
    CaptureStdout();
    ASSERT_TRUE(drive([&] { r = integrate_form(img, fixed_box, nullptr); },
                      {shown(), act([] { local->form[4].selected = 0; }), click_entry(11),
                       type("x"), keys({"Return"}), shown(), press(9)}));
    std::string out = GetCapturedStdout();
    EXPECT_EQ(r, 1);
    EXPECT_NE(out.find("Cannot read the number of rows from '1x'\n"), std::string::npos) << out;
    // A corner with a sign after its digits.
    CaptureStdout();
    ASSERT_TRUE(drive([&] { r = integrate_form(img, fixed_box, nullptr); },
                      {shown(), click_entry(5), type("-"), keys({"Return"}), shown(),
                       until([] { return local->form[4].selected == 3; }), press(9)}));
    out = GetCapturedStdout();
    EXPECT_EQ(r, -1);
    const auto at = out.find("Cannot read the left edge from '");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_NE(out.find("-'\n", at), std::string::npos) << out;
    EXPECT_EQ(img->child[CHILD_INT_X], -1);
    EXPECT_EQ(img->child[CHILD_INT_Y], -1);

    // The wire form's bins per wire: its bins and wires stay as they were
    // while it holds no number, and OK refuses it.
    IMAGE *curve = make(64, 1, [](int x, int) { return x; });
    const Vector list[] = {{curve->inum, 0, 3, 0}, {-1, 0, 0, 0}};
    CaptureStdout();
    ASSERT_TRUE(drive([&] { r = superimpose_wires(list, nullptr, nullptr); },
                      {shown(), click_entry(8), type("-"), keys({"Return"}), shown(), press(9)}));
    out = GetCapturedStdout();
    EXPECT_EQ(r, -1);
    EXPECT_NE(out.find("Cannot read the number of bins per wire from '16-'\n"), std::string::npos)
        << out;
    EXPECT_EQ(curve->child[CHILD_SUPERIMPOSE], -1);
}

// Typing a bin shows the wire it gives in the open form at once, and no two
// rows of the form are drawn over each other.
TEST_F(DerivedForms, WireFormShowsTypedBinsWiresAtOnceAndKeepsRowsApart) {
    IMAGE *img = make(256, 1, [](int x, int) { return x % 16; });
    const Vector list[] = {{img->inum, 0, 3, 0}, {-1, 0, 0, 0}};
    gtkx::Pixels before, after;
    std::string overlap;
    int wire_x = 0, wire_y = 0, wire_w = 0;
    auto look = [&] {
        for (int i = 1; local->form[i].type != form_kind::end; ++i)
            for (int j = i + 1; local->form[j].type != form_kind::end; ++j) {
                const FORM &a = local->form[i], &b = local->form[j];
                if (a.pos_x < b.pos_x + b.size_x && b.pos_x < a.pos_x + a.size_x &&
                    a.pos_y < b.pos_y + b.size_y && b.pos_y < a.pos_y + a.size_y)
                    overlap += std::string(a.text) + " / " + b.text + "\n";
            }
        const FORM &w = local->form[7]; // Last Wire
        wire_x = w.pos_x;
        wire_y = w.pos_y;
        wire_w = w.size_x;
        before = form_pixels();
    };
    // The Last Wire row shows something else than before: its new value.
    auto wire_changed = [&] {
        if (before.height != after.height || before.width != after.width) return false;
        const int bottom = after.height - 1 - (4 + wire_y);
        for (int y = bottom - 15; y <= bottom; ++y)
            for (int x = 4 + wire_x; x < 4 + wire_x + wire_w && x < after.width; ++x)
                if (after.at(x, y) != before.at(x, y)) return true;
        return false;
    };
    int r = -2;
    CaptureStdout();
    // "Last  Bin " 0 + "100": the last wire becomes (100 + 1) / 16 = 6.
    ASSERT_TRUE(drive(
        [&] { r = superimpose_wires(list, nullptr, nullptr); },
        {shown(), act(look), click_entry(5), type("100"), keys({"Return"}),
         until([] { return std::strcmp(local->form[7].text_entry.data(), "6") == 0; }), until([&] {
             // The row is drawn once the form is served: the
             // pixels are read until they show it.
             after = form_pixels();
             return wire_changed();
         }),
         press(10)}));
    GetCapturedStdout();
    EXPECT_EQ(overlap, "");
    ASSERT_EQ(before.height, after.height);
    ASSERT_EQ(before.width, after.width);
    EXPECT_TRUE(wire_changed());
}

} // namespace
