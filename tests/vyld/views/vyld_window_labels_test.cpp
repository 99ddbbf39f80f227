// The labels of vyld's main windows on the smallest screen (800x600): the
// first main window, a 2D image with its palette, tiled 2D images and a
// graph, each with a pointer position in its status label as moving the
// pointer over a view puts it there.  The text every label draws lies
// inside the label's own place, clear of the menu bar's items and of the
// text of every other label, and the status label shows its text whole.

#include "forms/dialog_walk.h"
#include "views/graph_fixture.h"
#include "vyld/frame/main_win.h"
#include "vyld/views/image2d/view2d.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace graph_test;

struct Box {
    int x = 0, y = 0, w = 0, h = 0;
    bool meets(const Box &o) const {
        return x < o.x + o.w && o.x < x + w && y < o.y + o.h && o.y < y + h;
    }
    bool inside(const Box &o) const {
        return x >= o.x && y >= o.y && x + w <= o.x + o.w && y + h <= o.y + o.h;
    }
    std::string text() const {
        return std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" +
               std::to_string(y);
    }
};

// The place of a widget in its toplevel's coordinates.
Box place(GtkWidget *w, GtkWidget *top) {
    GtkAllocation a;
    gtk_widget_get_allocation(w, &a);
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(w, top, 0, 0, &x, &y);
    return Box{x, y, a.width, a.height};
}

// Where a label draws its text, in its toplevel's coordinates.
Box drawn_text(GtkWidget *label, GtkWidget *top) {
    int lx = 0, ly = 0;
    gtk_label_get_layout_offsets(GTK_LABEL(label), &lx, &ly);
    PangoRectangle ink, logical;
    pango_layout_get_pixel_extents(gtk_label_get_layout(GTK_LABEL(label)), &ink, &logical);
    // The offsets are in the coordinates of the label's window.
    GtkAllocation a;
    gtk_widget_get_allocation(label, &a);
    const Box at = place(label, top);
    const int wx = at.x - (gtk_widget_get_has_window(label) ? 0 : a.x);
    const int wy = at.y - (gtk_widget_get_has_window(label) ? 0 : a.y);
    return Box{wx + lx + logical.x, wy + ly + logical.y, logical.width, logical.height};
}

void shown_widgets(GtkWidget *w, std::vector<GtkWidget *> &labels, std::vector<GtkWidget *> &items,
                   bool in_menu) {
    if (!gtk_widget_get_mapped(w)) return;
    if (GTK_IS_MENU_ITEM(w) && in_menu) {
        items.push_back(w);
        return;
    }
    if (GTK_IS_LABEL(w) && *gtk_label_get_text(GTK_LABEL(w))) labels.push_back(w);
    if (!GTK_IS_CONTAINER(w)) return;
    std::vector<GtkWidget *> kids;
    gtk_container_forall(GTK_CONTAINER(w), dialog_walk::collect, &kids);
    for (GtkWidget *k : kids) shown_widgets(k, labels, items, in_menu || GTK_IS_MENU_BAR(w));
}

// The faults of a main window's labels, with `status` in its status label
// ("" when none): the status label shows its text whole.
std::string label_faults(MainWin *m, const std::string &what, const char *status) {
    GtkWidget *top = m->gtk_window;
    if (m->status) gtk_label_set_text(GTK_LABEL(m->status), status);
    gtkx::pump_until([&] { return dialog_walk::laid_out(top); });
    std::vector<GtkWidget *> labels, items;
    shown_widgets(top, labels, items, false);
    std::string out;
    std::vector<std::pair<Box, std::string>> texts;
    for (GtkWidget *l : labels) {
        const std::string name = dialog_walk::widget_name(l);
        const Box own = place(l, top), text = drawn_text(l, top);
        if (l == m->status && pango_layout_is_ellipsized(gtk_label_get_layout(GTK_LABEL(l))))
            out += name + " is cut short to " + text.text() + "\n";
        if (!text.inside(own))
            out += name + " draws its text at " + text.text() + " outside its place " + own.text() +
                   "\n";
        for (GtkWidget *i : items)
            if (text.meets(place(i, top)))
                out += name + " lies under the menu bar's " +
                       dialog_walk::widget_name(gtk_bin_get_child(GTK_BIN(i))) + "\n";
        for (const auto &[other, other_name] : texts)
            if (text.meets(other)) out += name + " lies under " + other_name + "\n";
        texts.emplace_back(text, name);
    }
    return out.empty() ? "" : what + " with \"" + status + "\":\n" + out;
}

// The same with the widest texts of the status label: its first text and a
// pointer position of five digits.
std::string label_faults(MainWin *m, const std::string &what) {
    if (!m) return what + ": no window\n";
    return label_faults(m, what, "(000000,000000)") +
           label_faults(m, what, "    (99999,99999)    ");
}

struct WindowLabels : GraphFixture, ::testing::WithParamInterface<const char *> {
    void SetUp() override {
        gtkx::x_screen() = std::string(GetParam()) + "x24";
        GraphFixture::SetUp();
        GdkScreen *screen = gdk_screen_get_default();
        if (std::to_string(gdk_screen_get_width(screen)) + "x" +
                std::to_string(gdk_screen_get_height(screen)) !=
            GetParam())
            GTEST_SKIP() << "this process's X server is of another size: run the case alone";
    }
};

TEST_P(WindowLabels, NoLabelLiesUnderTheMenuBarOrAnotherLabel) {
    std::string faults;
    const int first = create_main_win("Vyld Viewer", 0);
    ASSERT_GE(first, 0);
    faults += label_faults(main_win[static_cast<std::size_t>(first)].get(), "first main window");

    MemImage plane(
        512, 384, [](int x, int y) { return (x ^ y) % 200; }, "plane");
    const int cwn = dis_2d_pal(plane.img->inum, 1, 1, nullptr);
    ASSERT_GE(cwn, 0);
    faults += label_faults(main_win[static_cast<std::size_t>(cwn >> 16)].get(), "2D image");
    for (int layout : {7, 9}) {
        const int t = display_multi2d(nullptr, 0, plane.img->inum, 1, layout);
        ASSERT_GE(t, 0) << layout;
        faults += label_faults(main_win[static_cast<std::size_t>(t >> 16)].get(),
                               "tiles of layout " + std::to_string(layout));
    }

    MemImage rows(
        256, 4, [](int x, int y) { return (x * (y + 1)) % 97; }, "four rows");
    std::vector<Vector> list;
    for (int r = 0; r < 4; ++r) list.push_back({rows.img->inum, r, 0, 0});
    open(list);
    ASSERT_NE(wd, nullptr);
    faults += label_faults(mw, "graph of 4 curves");
    EXPECT_EQ(faults, "");
}

INSTANTIATE_TEST_SUITE_P(Screens, WindowLabels, ::testing::Values("800x600", "1280x1024"),
                         [](const auto &info) { return std::string("s") + info.param; });

} // namespace
