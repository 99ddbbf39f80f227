// The drawing layer, drawing into the pixmap of a small window and read
// back: shapes with y counted from the bottom row, raster modes, palette
// entries and graph colours exact on the 24-bit visual, text at the nine
// origins, rubber-band figures on screen and the show/hide call-backs.

#include "gtk_in_process.h"

#include <algorithm>
#include <set>
#include <utility>

namespace {

using namespace std::chrono_literals;

using gtkx::Pixels;
using gtkx::TestArea;
using Point = std::pair<int, int>; // x, screen row

// Collects each pixel that differs from the background as (x, screen row). Rows count from the top
// here, while the drawing calls count y from the bottom.
std::set<Point> lit(const Pixels &p, std::uint32_t background = 0) {
    std::set<Point> s;
    for (int r = 0; r < p.height; ++r)
        for (int x = 0; x < p.width; ++x)
            if (p.at(x, r) != background) s.insert({x, r});
    return s;
}

// Both corners belong to the box. The corner points are inserted twice, which a set ignores, so
// (2, 91) to (5, 94) gives 12 points.
std::set<Point> box_outline(int left, int top, int right, int bottom) {
    std::set<Point> s;
    for (int x = left; x <= right; ++x) s.insert({x, top}), s.insert({x, bottom});
    for (int r = top; r <= bottom; ++r) s.insert({left, r}), s.insert({right, r});
    return s;
}

// The palette is global and some tests overwrite parts of it, so the entries used for pens, text
// and background are set again before each test. Entry 254 must be black, because lit() takes 0 as
// background.
struct Drawing : ::testing::Test {
    void SetUp() override {
        gtkx::start();
        PALsetcol(7, 0x12, 0x34, 0x56);
        PALsetcol(8, 0xfe, 0x01, 0x80);
        PALsetcol(254, 0, 0, 0);
        PALsetcol(241, 255, 255, 255);
        PALsetcol(243, 200, 0, 0);
    }
};

TEST_F(Drawing, ShapesLandWhereTheLayerPutsThem) {
    // A target 100 rows high: layer row y is screen row 99 - y.
    struct Case {
        const char *what;
        std::function<void()> draw;
        std::set<Point> expected;
        Point pen; // layer position of the pen afterwards
    };
    std::set<Point> line;
    // Both ends are drawn, so a line from 0 to 10 covers 11 pixels, and layer row 0 is the last
    // screen row, 99.
    for (int x = 0; x <= 10; ++x) line.insert({x, 99});
    std::set<Point> filled;
    // Corners (5, 5) and (2, 8) become screen rows 94 and 91, giving 16 pixels. The second corner
    // lies to the left of the first, so the layer has to sort them itself.
    for (int x = 2; x <= 5; ++x)
        for (int r = 91; r <= 94; ++r) filled.insert({x, r});
    // The relative calls must land where the absolute ones do: from (2, 8), a step of (3, -3) ends
    // at (5, 5). In the last case (60, 100) is one past the last column and the last row, so the
    // pen stays at (3, 3).
    const Case cases[] = {
        {"line on the bottom row", [] { ACmove_to(0, 0), ACline_to(10, 0); }, line, {10, 0}},
        {"line by", [] { ACmove_to(0, 0), ACline_by(10, 0); }, line, {10, 0}},
        {"rectangle from (5,5) to (2,8)",
         [] { ACmove_to(5, 5), ACrect_to(2, 8); },
         box_outline(2, 91, 5, 94),
         {2, 8}},
        {"rectangle by",
         [] { ACmove_to(2, 8), ACrect_by(3, -3); },
         box_outline(2, 91, 5, 94),
         {5, 5}},
        {"filled rectangle", [] { ACmove_to(5, 5), ACfilledrect_to(2, 8); }, filled, {2, 8}},
        {"dot", [] { ACmove_to(30, 40), ACdot(); }, {{30, 59}}, {30, 40}},
        {"moved dot", [] { ACmove_to(30, 40), ACmove_by(-5, 1), ACdot(); }, {{25, 58}}, {25, 41}},
        {"plot cursor outside the target keeps the pen",
         [] { ACmove_to(3, 3), ACplotcurs(60, 100), ACdot(); },
         {{3, 96}},
         {3, 3}},
    };
    for (const Case &c : cases) {
        // A fresh target for each case, so that no pixel of an earlier shape can fill in for a
        // missing one.
        TestArea t(60, 100);
        ASSERT_EQ(ACset_win(t.w), 0);
        EXPECT_EQ(_ACwin_height, 100);
        ACpencolour(7);
        c.draw();
        const Pixels p = t.pixmap();
        EXPECT_EQ(lit(p), c.expected) << c.what;
        for (const Point &q : c.expected) EXPECT_EQ(p.at(q.first, q.second), 0x123456u) << c.what;
        EXPECT_EQ(Point(_ACcurX, _ACcurY), c.pen) << c.what;
    }

    // A circle of radius 10 round (30, 40) spans its box and leaves the
    // centre alone.
    TestArea t(60, 100);
    ACset_win(t.w);
    ACpencolour(8);
    ACmove_to(30, 40);
    ACcircle(10);
    const auto pts = lit(t.pixmap());
    ASSERT_FALSE(pts.empty());
    int left = 1000, right = -1, top = 1000, bottom = -1;
    for (auto [x, r] : pts) {
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, r), bottom = std::max(bottom, r);
    }
    // The centre (30, 40) is at screen row 59, so a radius of 10 reaches columns 20 to 40 and rows
    // 49 to 69.
    EXPECT_EQ(left, 20);
    EXPECT_EQ(right, 40);
    EXPECT_EQ(top, 49);
    EXPECT_EQ(bottom, 69);
    EXPECT_FALSE(pts.count({30, 59}));
}

TEST_F(Drawing, ExclusiveOrAndInvertTwiceRestoreEveryPixel) {
    // Mode 3 is exclusive-or and mode 9 is invert. Both undo themselves when the same pixels are
    // drawn again.
    for (int mode : {3, 9}) {
        TestArea t(80, 60);
        ACset_win(t.w);
        // A background of several colours.
        for (int i = 0; i < 4; ++i) {
            ACpencolour(i % 2 ? 7 : 8);
            ACmove_to(i * 20, 0);
            ACfilledrect_to(i * 20 + 19, 59);
        }
        const Pixels before = t.pixmap();
        // The shapes overlap on purpose. A pixel hit twice within one pass may cancel out, but the
        // second pass hits it just as often, so the background still returns.
        auto figure = [] {
            ACpencolour(8);
            ACmove_to(5, 5);
            ACline_to(70, 50);
            ACrect_to(10, 20);
            ACmove_to(40, 30);
            ACcircle(15);
            ACfilledrect_by(6, 6);
        };
        ACsetdrawmode(mode);
        figure();
        const Pixels once = t.pixmap();
        EXPECT_NE(once, before) << mode;
        if (mode == 9) {
            // Invert flips the pixel whatever the pen.
            EXPECT_EQ(once.at(5, 54), before.at(5, 54) ^ 0xffffffu);
        }
        figure();
        EXPECT_EQ(t.pixmap(), before) << mode;
    }
}

TEST_F(Drawing, RefusedInputIsReportedAndChangesNothing) {
    TestArea t(20, 20);
    ACset_win(t.w);
    ACpencolour(7);
    int r = -1, g = -1, b = -1;
    struct Case {
        std::function<void()> call;
        std::string out;
    };
    // Ten entries of three bytes each. Starting at 250 they would run up to 259, past the last
    // entry 255, so the whole block must be refused.
    const std::uint8_t block[30] = {1, 2, 3};
    const Case cases[] = {
        {[] { ACpencolour(256); }, "Invalid colour 256\n"},
        {[] { ACpencolour(-1); }, "Invalid colour -1\n"},
        {[] { EXPECT_EQ(PALsetcol(256, 1, 1, 1), -1); }, "Invalid colour 256\n"},
        {[&] { EXPECT_EQ(PALgetcol(-3, &r, &g, &b), -1); }, "Invalid colour -3\n"},
        {[&] { EXPECT_EQ(PALsetblock(250, 10, block), -1); }, "Invalid palette range\n"},
        {[&] { EXPECT_EQ(PALsetblock(-1, 2, block), -1); }, "Invalid palette range\n"},
        {[] { ACsetdrawmode(2); }, "Unsupported replacement mode 2\n"},
        {[] { ACsetdrawmode(6); }, "Unsupported replacement mode 6\n"},
        {[] { ACsetdrawmode(12); }, ""},
        {[] { ACtextorg(0); }, "Invalid Origin 0\n"},
        {[] { ACtextorg(10); }, "Invalid Origin 10\n"},
    };
    // Set to a known value first, so that the refused origins 0 and 10 can be shown to leave it
    // alone.
    ACtextorg(5);
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        c.call();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    }
    EXPECT_EQ(_ACcur_text_org, 5);
    EXPECT_EQ(PALgetcol(250, &r, &g, &b), 0);
    // 1, 2, 3 are the first bytes of the refused block. Finding them here would mean that it was
    // written in part before the range was checked.
    EXPECT_NE(std::make_tuple(r, g, b), std::make_tuple(1, 2, 3));
    // Still entry 7, still copy mode: drawing over a dot of entry 8 gives 7.
    ACpencolour(8);
    ACmove_to(3, 3);
    ACdot();
    ACpencolour(7);
    ACsetdrawmode(4);
    ACdot();
    // Layer row 3 of 20 is screen row 16. In a combining mode the second dot would mix with the
    // first and not give the plain colour of entry 7.
    EXPECT_EQ(t.pixmap().at(3, 16), 0x123456u);

    // A drag kind above 5 leaves the running figure alone.
    testing::internal::CaptureStderr();
    EXPECT_EQ(ACsetdrag(6, t.w, 0, 0, 0, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ERROR: unrecognised mouse drag type 6\n");
}

TEST_F(Drawing, ARecordWithoutAreaOrPixmapLeavesNoTarget) {
    TestArea t(20, 20);
    ACset_win(t.w);
    struct Case {
        WIN_ID w;
        bool onscreen;
        std::string out;
    };
    // A copy of a working record with only the pixmap removed, so this case gets past the check
    // for the drawing area.
    WIN_ID no_pixmap = t.w;
    no_pixmap.pixmap = nullptr;
    GtkWidget *unrealised = gtk_drawing_area_new();
    // The widget is never put into a container, so the test takes the floating reference itself
    // and gives it back at the end. Not being realised, it has no window to draw on.
    g_object_ref_sink(unrealised);
    WIN_ID no_window{};
    no_window.on_screen = unrealised;
    const Case cases[] = {
        {WIN_ID{}, false,
         "Fatal Error, ACset_win called with incomplete win_id, on_screen == NULL\n"},
        {no_pixmap, false,
         "Fatal Error, ACset_win called with incomplete win_id, pixmap == NULL\n"},
        {no_window, true, "Fatal Error in ACset_oncsreen, _ACcur_pixmap == NULL\n"},
    };
    for (const Case &c : cases) {
        // Selects a good target before each bad record. If the failed call left that target in
        // place, the line and the text below would appear in its pixmap.
        ASSERT_EQ(ACset_win(t.w), 0);
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.onscreen ? ACset_onscreen(c.w) : ACset_win(c.w), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        // The drawing that follows goes nowhere, not into the last target.
        ACpencolour(7);
        ACmove_to(0, 0);
        ACline_to(19, 19);
        ACputs("x");
        EXPECT_TRUE(lit(t.pixmap()).empty());
    }
    g_object_unref(unrealised);
}

TEST_F(Drawing, PaletteAndGraphColoursAreExact) {
    TestArea t(80, 10);
    ACset_win(t.w);
    // Palette entries, through the pen.
    const std::uint8_t block[30] = {10,  20,  30,  40,  50,  60,  70,  80,  90,  100,
                                    110, 120, 130, 140, 150, 160, 170, 180, 190, 200,
                                    210, 220, 230, 240, 250, 1,   2,   3,   4,   5};
    // Fills entries 246 to 255, three bytes each. Entry 250 starts at byte 12, so it gets 130,
    // 140, 150, which is 0x828c96.
    ASSERT_EQ(PALsetblock(246, 10, block), 0);
    ASSERT_EQ(PALsetcol(0, 255, 255, 255), 0);
    ASSERT_EQ(PALsetcol(1, 1, 0, 128), 0);
    const std::pair<int, std::uint32_t> entries[] = {
        {0, 0xffffff}, {1, 0x010080}, {246, 0x0a141e}, {250, 0x828c96}, {255, 0x030405}};
    int x = 0;
    for (auto [entry, rgb] : entries) {
        ACpencolour(entry);
        ACmove_to(x, 0);
        ACdot();
        int r, g, b;
        ASSERT_EQ(PALgetcol(entry, &r, &g, &b), 0);
        EXPECT_EQ(static_cast<std::uint32_t>(r << 16 | g << 8 | b), rgb) << entry;
        EXPECT_EQ(t.pixmap().at(x, 9), rgb) << entry;
        ++x;
    }

    // Graph colours: full hues, darker thirds, pale halves; bold takes the
    // number modulo 12, otherwise modulo 72.
    ASSERT_EQ(ACsetgraphcolours(), 0);
    struct Graph {
        int c, bold;
        std::uint32_t rgb;
    };
    // 75 leaves 3 both modulo 72 and modulo 12, so it matches colour 3 with and without bold. 17
    // in bold becomes 5. 12 is the first of the darker colours and 36 the first of the pale ones,
    // both versions of hue 0.
    const Graph graphs[] = {{0, 0, 0xff0000},  {1, 0, 0xcccc00},  {3, 0, 0x00cccc},
                            {75, 0, 0x00cccc}, {75, 1, 0x00cccc}, {17, 1, 0xcc00cc},
                            {12, 0, 0xd50000}, {36, 0, 0xff7f7f}, {9, 0, 0x0080cc}};
    x = 10;
    for (const Graph &gr : graphs) {
        ACgraphcolour(gr.c, 254, gr.bold, 0);
        ACmove_to(x, 0);
        ACdot();
        EXPECT_EQ(t.pixmap().at(x, 9), gr.rgb) << gr.c << " bold " << gr.bold;
        ++x;
    }

    // Indexed images render through the RGB colour map of the palette, which
    // follows every change.
    const guchar indices[4] = {0, 1, 246, 255};
    // The same four indices are drawn twice, on rows 0 and 1, with entry 1 changed in between.
    // Only the second row may show the new colour, as the pixels already drawn hold plain RGB.
    gdk_draw_indexed_image(t.w.pixmap, _ACgc, 40, 0, 4, 1, GDK_RGB_DITHER_NONE, indices, 4,
                           ACget_rgb_cmap());
    PALsetcol(1, 9, 9, 9);
    gdk_draw_indexed_image(t.w.pixmap, _ACgc, 40, 1, 4, 1, GDK_RGB_DITHER_NONE, indices, 4,
                           ACget_rgb_cmap());
    const Pixels p = t.pixmap();
    const std::uint32_t first[4] = {0xffffff, 0x010080, 0x0a141e, 0x030405};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p.at(40 + i, 0), first[i]);
    EXPECT_EQ(p.at(41, 1), 0x090909u);
}

TEST_F(Drawing, TextSitsAtEachOfTheNineOrigins) {
    // Text on a background of its own: the painted box is the text's box.
    const char *text = "Hg";
    TestArea probe(200, 100);
    const int w = ACget_text_width(probe.w.on_screen, text);
    ASSERT_GT(w, 4);
    int h = -1;
    for (int org = 1; org <= 9; ++org) {
        TestArea t(200, 100);
        ACset_win(t.w);
        // Neither the text colour nor its background is black, so lit() returns the whole text box
        // and not just the strokes.
        ACtextcol(241, 243);
        ACtextorg(org);
        ACmove_to(100, 50); // screen row 49
        ACputs(text);
        // The pen moves on by the text width from where it was, whichever origin places the text.
        EXPECT_EQ(_ACcurX, 100 + w) << org;
        const auto pts = lit(t.pixmap());
        ASSERT_FALSE(pts.empty()) << org;
        int left = 1000, right = -1, top = 1000, bottom = -1;
        for (auto [x, r] : pts) {
            left = std::min(left, x), right = std::max(right, x);
            top = std::min(top, r), bottom = std::max(bottom, r);
        }
        EXPECT_EQ(right - left + 1, w) << org;
        // The first origin sets the height, and the others have to match it.
        if (h < 0) h = bottom - top + 1;
        EXPECT_EQ(bottom - top + 1, h) << org;
        // Origins run down each column before moving to the next: 1 to 3 start at the pen, 4 to 6
        // are centred on it and 7 to 9 end at it. Origin 5 gives column 1, row 1, so the box is
        // centred both ways.
        const int col = (org - 1) / 3, row = (org - 1) % 3;
        EXPECT_EQ(left, col == 0 ? 100 : col == 1 ? 100 - w / 2 : 100 - w) << org;
        EXPECT_EQ(top, row == 0 ? 49 : row == 1 ? 49 - h / 2 : 49 - h) << org;
    }

    // The pen wraps to the next text row near the right edge, and back to
    // the top below row 0.
    TestArea t(200, 100);
    ACset_win(t.w);
    ACmove_to(195 - w, 20);
    ACputs(text);
    // The text would end at 195 in a target 200 wide, near enough to the edge to wrap. The pen
    // returns to x = 0 and drops 16 rows, from 20 to 4. From 10 the same drop would go below 0, so
    // it restarts at 100, the target height.
    EXPECT_EQ(std::make_pair(_ACcurX, _ACcurY), std::make_pair(0, 4));
    ACmove_to(195 - w, 10);
    ACprintf("%s", text);
    EXPECT_EQ(std::make_pair(_ACcurX, _ACcurY), std::make_pair(0, 100));
}

TEST_F(Drawing, RubberBandFiguresEraseThemselves) {
    TestArea t(120, 100);
    t.show_pixmap();
    const Pixels black = t.screen();
    ASSERT_TRUE(lit(black).empty());
    // Flushes before reading, so that the X server has finished the figure when the screen is
    // copied.
    auto screen_after = [&](const std::function<void()> &f) {
        f();
        gdk_flush();
        return t.screen();
    };
    // Each kind drawn toward (70, 60) from the corner (20, 10); box limits
    // (100, 90) for the cross-hair and the circles.
    for (int form = 1; form <= 5; ++form) {
        ASSERT_EQ(ACsetdrag(form, t.w, 20, 10, 100, 90), 0);
        // Toggling draws the figure when it is hidden and erases it when drawn, so the same point
        // has to be given both times.
        const Pixels shown = screen_after([] { ACtoggledrag(70, 60); });
        const auto pts = lit(shown);
        EXPECT_FALSE(pts.empty()) << form;
        for (auto [x, r] : pts) EXPECT_EQ(shown.at(x, r), 0xffffffu) << form;
        switch (form) {
        case 1:
            // Layer rows 10 and 60 are screen rows 89 and 39 in a target 100 high.
            EXPECT_EQ(pts, box_outline(20, 39, 70, 89));
            break;
        case 2:
            // Both ends and the midpoint: (45, 35) in layer coordinates is screen row 64.
            EXPECT_TRUE(pts.count({20, 89}) && pts.count({70, 39}) && pts.count({45, 64}));
            break;
        case 3: // through the pointer, bounded by the box
            EXPECT_TRUE(pts.count({20, 39}) && pts.count({100, 39}) && pts.count({70, 9}) &&
                        pts.count({70, 89}));
            EXPECT_FALSE(pts.count({19, 39}) || pts.count({101, 39}));
            break;
        case 4: // centre (45, 35): a ring of radius 5 at least
            EXPECT_TRUE(pts.count({50, 64}) && pts.count({40, 64}));
            break;
        case 5: // the rectangle and both diagonals
            // One point on the bottom edge and one on each diagonal. The diagonals have slope 1,
            // so ten columns in from the left they are ten rows in from the bottom, 79, and from
            // the top, 49.
            EXPECT_TRUE(pts.count({45, 89}) && pts.count({30, 79}) && pts.count({30, 49}));
            break;
        }
        EXPECT_EQ(screen_after([] { ACtoggledrag(70, 60); }), black) << form;
    }
    // The cross-hair's box is the same with its corners in either order.
    ACsetdrag(3, t.w, 20, 10, 100, 90);
    const Pixels one = screen_after([] { ACtoggledrag(50, 50); });
    ACtoggledrag(50, 50);
    ACsetdrag(3, t.w, 100, 90, 20, 10);
    // The first figure was toggled off before, so a match means that the swapped corners alone
    // give the same cross.
    EXPECT_EQ(screen_after([] { ACtoggledrag(50, 50); }), one);
    ACtoggledrag(50, 50);

    // With the pointer: the figure follows it, and a new drag erases it.
    ASSERT_EQ(ACsetdrag(1, t.w, 10, 10, 0, 0), 0);
    ASSERT_TRUE(t.move_to(30, 40));
    // An exact comparison: any remains of the previous box would add points and the wait would
    // fail.
    EXPECT_TRUE(gtkx::pump_until([&] { return lit(t.screen()) == box_outline(10, 59, 30, 89); }));
    ASSERT_TRUE(t.move_to(50, 20));
    EXPECT_TRUE(gtkx::pump_until([&] { return lit(t.screen()) == box_outline(10, 79, 50, 89); }));
    // Kind 0 starts no new figure, so this simply ends the drag and removes the box still on the
    // screen.
    ACsetdrag(0, t.w, 0, 0, 0, 0);
    gdk_flush();
    EXPECT_EQ(t.screen(), black);
}

// Receives the call-backs through their void pointer, in the order in which they came, so one list
// checks both the calls and their sequence.
struct Shown {
    std::vector<std::string> calls;
};

TEST_F(Drawing, ShowAndHideFollowThePointer) {
    TestArea t(100, 80);
    Shown s;
    auto show = [](int x, int y, void *d) {
        static_cast<Shown *>(d)->calls.push_back("show " + std::to_string(x) + "," +
                                                 std::to_string(y));
    };
    auto hide = [](int x, int y, void *d) {
        static_cast<Shown *>(d)->calls.push_back("hide " + std::to_string(x) + "," +
                                                 std::to_string(y));
    };
    ASSERT_EQ(ACregister_usershow(t.w, &s, show, hide), 0);
    ASSERT_TRUE(t.move_to(20, 30));
    ASSERT_TRUE(gtkx::pump_until([&] { return s.calls.size() == 1; }));
    ASSERT_TRUE(t.move_to(40, 70));
    // The second move makes two calls: a hide with the old position, then a show with the new one.
    // The first move had nothing to hide.
    ASSERT_TRUE(gtkx::pump_until([&] { return s.calls.size() == 3; }));
    EXPECT_EQ(s.calls, (std::vector<std::string>{"show 20,30", "hide 20,30", "show 40,70"}));

    // Removed, nothing more is called; a second removal is reported.
    ASSERT_EQ(ACregister_usershow(t.w, nullptr, nullptr, nullptr), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(ACregister_usershow(t.w, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Cannot find callback to delete\n");
    ASSERT_TRUE(t.move_to(10, 10));
    // The condition is never true, so events are served for the full 200 ms. A call-back that was
    // still registered would have time to arrive.
    gtkx::pump_until([] { return false; }, 200ms);
    EXPECT_EQ(s.calls.size(), 3u);

    // 200 drawing areas at most; one area registered twice keeps one entry.
    std::vector<GtkWidget *> areas;
    // One area more than the table holds. The test owns a reference to each, because they are
    // never placed in a window.
    for (int i = 0; i < 201; ++i) areas.push_back(g_object_ref_sink(gtk_drawing_area_new()));
    testing::internal::CaptureStdout();
    for (int i = 0; i < 200; ++i) {
        WIN_ID w;
        w.on_screen = areas[static_cast<std::size_t>(i)];
        EXPECT_EQ(ACregister_usershow(w, &s, show, nullptr), 0);
    }
    WIN_ID again;
    again.on_screen = areas[0];
    // The table is full by now, so success means that the existing entry of areas[0] was updated
    // and no new one was needed.
    EXPECT_EQ(ACregister_usershow(again, &s, show, hide), 0);
    WIN_ID last;
    last.on_screen = areas[200];
    EXPECT_EQ(ACregister_usershow(last, &s, show, hide), -1);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Run out of User Show/HIDE callbacks, suspect leak\n"), std::string::npos);
    for (GtkWidget *a : areas) {
        WIN_ID w;
        w.on_screen = a;
        // Entries are removed before their widgets are released, so the table keeps no pointer to
        // a freed area. The last area was refused above, so its removal fails, and the result is
        // ignored.
        ACregister_usershow(w, nullptr, nullptr, nullptr);
        g_object_unref(a);
    }
}

} // namespace
