// Palettes: the generators, computed again here from their definitions,
// and the palette strip of main windows on screen with its menu and marker.

#include "gtk_in_process.h"
#include "vyld/drawing/regions.h"
#include "vyld/frame/main_win.h"
#include "vyld/shell/menus.h"
#include "vyld/views/image2d/palette.h"

#include <array>
#include <cmath>

namespace {

using namespace std::chrono_literals;

using RGB = std::array<int, 3>;
using Scale = std::array<RGB, 240>;

// Expected scales of 240 RGB entries are worked out here and compared with the live palette in two
// ways. The first test calls each menu function directly and reads the entries back through
// PALgetcol. The second opens two main windows and compares the pixels of their strips while real
// pointer events choose a scale and drag the marker. The palette and the region tables are shared
// by the whole process, so the fixture resets them before each test.
int limit(double v) {
    return std::max(0, std::min(255, static_cast<int>(v)));
}

// Piecewise-linear scales: each segment's intercept truncated first, and a
// point shared by two segments written again by the second.
Scale linear(const std::vector<std::array<int, 4>> &points) {
    // The first number of each point is an entry and must rise from point to point, since the
    // slope divides by the difference; the other three are red, green and blue.
    Scale s{};
    for (std::size_t p = 0; p + 1 < points.size(); ++p) {
        const auto &a = points[p], &b = points[p + 1];
        for (int c = 0; c < 3; ++c) {
            const double slope = double(b[c + 1] - a[c + 1]) / (b[0] - a[0]);
            // Truncating here shifts shared points. In the false colours, red from 75 to 110 has
            // slope 75/35 and intercept int(19.29) = 19, so entry 75 becomes int(19 + 160.71) =
            // 179 although the point says 180.
            const int intercept = int(a[c + 1] - a[0] * slope);
            for (int e = a[0]; e <= b[0]; ++e)
                s[std::size_t(e)][std::size_t(c)] = limit(intercept + slope * e);
        }
    }
    return s;
}

Scale false_colour() {
    // The points run from 0 to 239, so no entry keeps its initial zero.
    return linear({{0, 0, 0, 0},
                   {40, 0, 0, 255},
                   {75, 180, 0, 255},
                   {110, 255, 0, 0},
                   {150, 255, 255, 0},
                   {185, 0, 255, 0},
                   {220, 0, 255, 255},
                   {239, 255, 255, 255}});
}

Scale from(const std::function<RGB(int)> &f) {
    Scale s;
    // This loop writes all 240 entries, which is why the scale above can start uninitialised.
    for (int i = 0; i < 240; ++i) s[std::size_t(i)] = f(i);
    return s;
}

Scale grey() {
    return from([](int i) { return RGB{i * 255 / 239, i * 255 / 239, i * 255 / 239}; });
}

// The nine scales of the palette menu, in its order.
std::vector<std::pair<const char *, Scale>> menu_scales() {
    Scale hot = from([](int i) {
        auto step = [&](int centre) {
            // The curve passes 128 where i = 239 - centre, because exp(0) + 1 is 2. Centres 192,
            // 128 and 64 thus put the half-way points of red, green and blue at entries 47, 111
            // and 175.
            return limit(std::min(255.0, 256 / (std::exp((239.0 - i - centre) / 40) + 1)));
        };
        return RGB{step(192), step(128), step(64)};
    });
    // The curve does not reach its limits within the table: red is still 60 at entry 0 and blue
    // only 213 at entry 239, so both ends are set by hand.
    hot[0] = {0, 0, 0};
    hot[239] = {255, 255, 255};
    Scale alt = from([](int i) {
        // The order of multiplication and division matters in integers. Entry 160 gives green 81 *
        // 765 / 478 = 129 and blue 1 * 765 / 239 = 3, while red has just reached 255.
        return RGB{std::min(255, i * 765 / 478), i > 79 ? std::min(255, (i - 79) * 765 / 478) : 0,
                   i > 159 ? std::min(255, (i - 159) * 765 / 239) : 0};
    });
    alt[239] = {255, 255, 255};
    Scale incremental;
    // The sums stay in double so that steps such as 1/6 add up; only the stored copy is truncated.
    double r = 0, g = 0, b = 0;
    for (int i = 0; i < 240; ++i) {
        // Storing comes before adding, so a step taken at i first shows in entry i + 1. Red is 150
        // at entry 50 and 220 at entry 120, and the last entry is (239, 252, 251), not white.
        incremental[std::size_t(i)] = {int(r), int(g), int(b)};
        r = std::min(255.0, r + (i < 50 ? 3 : i < 120 ? 1 : 1.0 / 6));
        if (i > 50) g = std::min(255.0, g + 255.0 / 190);
        if (i > 100) b = std::min(255.0, b + 255.0 / 140);
    }
    Scale cube = from([](int i) {
        // Band 0 holds entries 0 to 40 and the later bands start one past a multiple of 40. Entry
        // 80 is band 1 with k = 40, entry 81 is band 2 with k = 1, so k reaches 40 and a ramp its
        // full 255.
        const int band = i <= 40 ? 0 : (i - 1) / 40, k = i - 40 * band;
        const int up = k * 255 / 40, down = 255 - up;
        const int red[6] = {0, up, 255, down, 0, up}, blue[6] = {up, 255, down, 0, up, 255};
        return RGB{red[band], i * 255 / 239, blue[band]};
    });
    // The walk ends in band 5 at k = 39, where red is only 248, so white has to be set.
    cube[239] = {255, 255, 255};
    const Scale reverse = from([](int i) {
        const int v = (239 - i) * 255 / 239;
        return RGB{v, v, v};
    });
    const Scale cyclic = from([](int i) {
        const RGB c[4] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
        return c[i % 4];
    });
    // Two rows carry the same name, so a scale is identified by its position and not by its text.
    return {{"Hot metal", hot},
            {"Alternate Hot metal", alt},
            {"Another   Hot metal", linear({{0, 0, 0, 0}, {100, 255, 0, 0}, {239, 255, 255, 255}})},
            {"Another   Hot metal", incremental},
            {"False Colour 1", false_colour()},
            {"False colour (cube walk)", cube},
            {"Grey Scale", grey()},
            {"Reverse Grey Scale", reverse},
            {"Cyclic 4 levels", cyclic}};
}

RGB entry(int i) {
    RGB c{};
    PALgetcol(i, &c[0], &c[1], &c[2]);
    return c;
}

std::uint32_t packed(const RGB &c) {
    // Gives 0xRRGGBB, the form the screen pixels are compared in; a channel outside 0 to 255 would
    // spill into its neighbour.
    return std::uint32_t(c[0] << 16 | c[1] << 8 | c[2]);
}

struct Palettes : ::testing::Test {
    void SetUp() override {
        gtkx::start();
        while (reg_stack >= 0) ms_oldreg();
        // With the stack emptied first, this table is the only one and holds no regions from an
        // earlier test.
        ms_newreg();
        // An earlier test may have left another scale loaded.
        pal_lin_false_col(0);
        testing::internal::CaptureStdout();
        pal_popup();
        testing::internal::GetCapturedStdout();
        pal_graph();
    }
};

TEST_F(Palettes, EveryMenuEntryLoadsItsScaleAndLeavesTheFixedColours) {
    // The start-up scale, with the Part's own sample entries.
    const std::pair<int, RGB> samples[] = {{40, {0, 0, 255}},
                                           {75, {179, 0, 254}},
                                           {92, {216, 0, 130}},
                                           {110, {255, 0, 0}},
                                           {150, {254, 255, 0}}};
    for (auto [i, c] : samples) EXPECT_EQ(entry(i), c) << i;

    // Entries 240 to 254 are read before any menu function runs, so that each scale can be checked
    // for leaving them alone.
    std::array<RGB, 15> fixed;
    for (int i = 240; i < 255; ++i) fixed[std::size_t(i - 240)] = entry(i);
    EXPECT_EQ(fixed[0], (RGB{100, 100, 100}));
    EXPECT_EQ(fixed[5], (RGB{255, 0, 0}));
    EXPECT_EQ(fixed[13], (RGB{100, 0, 180}));
    EXPECT_EQ(fixed[14], (RGB{0, 0, 0}));

    const auto scales = menu_scales();
    std::size_t row = 0;
    for (const auto &[name, scale] : scales) {
        ASSERT_EQ(std::string(pal_menu[row].text), name);
        pal_menu[row].f(nullptr);
        for (int i = 0; i < 240; ++i)
            ASSERT_EQ(entry(i), scale[std::size_t(i)]) << name << " entry " << i;
        for (int i = 240; i < 255; ++i) EXPECT_EQ(entry(i), fixed[std::size_t(i - 240)]) << name;
        ++row;
    }
    // After the loop, row is one past the last expected scale, so an extra menu entry would fail
    // here.
    EXPECT_EQ(pal_menu[row].type, endmenu);

    // The Part's samples of the other scales.
    pal_hotmetal();
    EXPECT_EQ(entry(47)[0], 128);
    EXPECT_EQ(entry(111)[1], 128);
    EXPECT_EQ(entry(175)[2], 128);
    pal_hotlin();
    EXPECT_EQ(entry(160), (RGB{255, 129, 3}));
    EXPECT_EQ(entry(238), (RGB{255, 254, 252}));
    pal16();
    EXPECT_EQ(entry(14), (RGB{0, 0, 0}));
    EXPECT_EQ(entry(15 * 5), (RGB{128, 0, 128}));
    EXPECT_EQ(entry(15 * 15), (RGB{255, 255, 255}));
}

// A main window made here with a palette strip between its two labels.
struct Strip {
    // Not owned: the main_win table holds the window record.
    MainWin *mw = nullptr;
    // Side by side, without a window manager: x is the window's left edge.
    Strip(const char *title, int x) {
        const int n = create_main_win(title, 0);
        mw = main_win[std::size_t(n)].get();
        gtk_window_resize(GTK_WINDOW(mw->gtk_window), 600, 450);
        gtk_window_move(GTK_WINDOW(mw->gtk_window), x, 0);
        set_main_win_menubar(mw, root_menubar, nullptr, nullptr);
        mw->scrn_state = 2; // the next main window is a new one
        GtkWidget *box = gtk_vbox_new(FALSE, 0);
        mw->pal_max_label = gtk_label_new("");
        mw->pal_min_label = gtk_label_new("");
        // EXPECT, because the ASSERT macros return from the function and cannot be used in a
        // constructor.
        EXPECT_EQ(create_pal(mw), 0);
        gtk_box_pack_start(GTK_BOX(box), mw->pal_max_label, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), mw->pal_win_id.on_screen, TRUE, TRUE, 0);
        gtk_box_pack_start(GTK_BOX(box), mw->pal_min_label, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(mw->menu_vbox), box, TRUE, TRUE, 0);
        pal_label(mw, 0, 239);
        gtk_widget_show_all(mw->gtk_window);
        gtkx::pump_until([this] { return mw->pal_win_id.pixmap != nullptr; });
    }
    GtkWidget *area() const { return mw->pal_win_id.on_screen; }
    int height() const {
        GtkAllocation a;
        gtk_widget_get_allocation(area(), &a);
        return a.height;
    }
    // True when every row y (from the bottom) of the strip on screen shows
    // the colour that `colour_of_row` gives.
    bool shows(const std::function<RGB(int)> &colour_of_row) const {
        // Rows are counted from the bottom but pixels from the top, hence the flip below. Three
        // columns are compared in each row: both edges and the middle.
        const gtkx::Pixels p = gtkx::read(gtk_widget_get_window(area()));
        if (p.height < 2) return false;
        for (int y = 0; y < p.height; ++y)
            for (int x : {0, p.width / 2, p.width - 1})
                if (p.at(x, p.height - 1 - y) != packed(colour_of_row(y))) return false;
        return true;
    }
    bool shows_scale(const Scale &s) const {
        const int h = height();
        // The bottom row maps to entry 0 and the top row, h - 1, to entry 239.
        return shows([&](int y) { return s[std::size_t(y * 239 / (h - 1))]; });
    }
    bool pointer_to(int y) const {
        GtkAllocation a;
        gtk_widget_get_allocation(area(), &a);
        // A negative y is allowed and lands below the strip; -30 is 30 pixels under its bottom
        // row.
        return gtkx::xdo({"mousemove", "--window", gtkx::xid(mw->gtk_window),
                          std::to_string(a.x + a.width / 2),
                          std::to_string(a.y + a.height - 1 - y)});
    }
};

TEST_F(Palettes, StripsFollowTheMenuAndTheMarker) {
    Strip one("Palette one", 0), two("Palette two", 640);
    ASSERT_NE(one.mw, two.mw);
    ASSERT_GT(one.height(), 100);
    EXPECT_TRUE(gtkx::pump_until([&] {
        return one.shows_scale(false_colour()) && two.shows_scale(false_colour());
    })) << "the start-up scale";

    // Right click, "Grey Scale": every strip turns grey.
    ASSERT_TRUE(one.pointer_to(one.height() / 2));
    ASSERT_TRUE(gtkx::xdo({"click", "3"}));
    ASSERT_TRUE(gtkx::pump_until(
        [] { return pal_menu[0].menu && gtk_widget_get_mapped(pal_menu[0].menu); }));
    EXPECT_EQ(cur_mwp, one.mw);
    gtkx::pump_until([] { return false; }, 700ms); // a click this soon would only close it
    GtkWidget *item = pal_menu[6].menu_item;
    ASSERT_STREQ(pal_menu[6].text, "Grey Scale");
    gint ox = 0, oy = 0;
    // This xdo call names no window, so it needs screen coordinates: the origin of the item's GDK
    // window plus the item's offset inside it.
    gdk_window_get_origin(gtk_widget_get_window(item), &ox, &oy);
    GtkAllocation a;
    gtk_widget_get_allocation(item, &a);
    ASSERT_TRUE(gtkx::xdo({"mousemove", std::to_string(ox + a.x + a.width / 2),
                           std::to_string(oy + a.y + a.height / 2), "click", "1"}));
    EXPECT_TRUE(
        gtkx::pump_until([&] { return one.shows_scale(grey()) && two.shows_scale(grey()); }));

    // Button 1 held at a level: five entries grey 239 round it, the two on
    // each side black; the upper label shows the level's value.
    const int h = one.height(), y = h / 3, level = y * 239 / h;
    ASSERT_TRUE(one.pointer_to(y));
    ASSERT_TRUE(gtkx::xdo({"mousedown", "1"}));
    auto banded = [&](int lvl) {
        Scale s = grey();
        for (int off = -4; off <= 4; ++off) {
            // Near an end the band is cut off: for level 0 only entries 0 to 4 change, three grey
            // and two black.
            const int e = lvl + off;
            if (e >= 0 && e < 240)
                s[std::size_t(e)] = off >= -2 && off <= 2 ? RGB{239, 239, 239} : RGB{0, 0, 0};
        }
        return s;
    };
    EXPECT_TRUE(gtkx::pump_until([&] { return one.shows_scale(banded(level)); }));
    EXPECT_EQ(marker_on, 1);
    EXPECT_EQ(std::string(gtk_label_get_text(GTK_LABEL(one.mw->pal_max_label))),
              std::to_string(level));

    // Dragged below the strip, then released there: the scale as before.
    ASSERT_TRUE(one.pointer_to(-30));
    // Below the strip the level stops at 0 while the button is still held.
    EXPECT_TRUE(gtkx::pump_until([&] { return one.shows_scale(banded(0)); }));
    ASSERT_TRUE(gtkx::xdo({"mouseup", "1"}));
    EXPECT_TRUE(gtkx::pump_until([&] { return one.shows_scale(grey()) && marker_on == 0; }));
    EXPECT_EQ(std::string(gtk_label_get_text(GTK_LABEL(one.mw->pal_max_label))), "239");
    EXPECT_TRUE(two.shows_scale(grey()));
    // The palette entries must be restored too, not just the pixels.
    for (int i = 0; i < 240; ++i) ASSERT_EQ(entry(i), grey()[std::size_t(i)]) << i;

    // A strip destroyed with its window leaves no region behind.
    const int tag = one.mw->pal_ms_tag;
    ASSERT_GE(tag, 0);
    gtk_widget_destroy(one.mw->gtk_window);
    gtkx::serve_pending();
    EXPECT_EQ((*regions)[std::size_t(tag)], nullptr);
    gtk_widget_destroy(two.mw->gtk_window);
    gtkx::serve_pending();
}

} // namespace
