// Graph windows in the test's own process: windows opened from curve lists
// of images held in memory, rendered and read back from their pixmap, for
// the plot types no command reaches (logic-analyser traces, XY and XY
// Forward), markers, the bold curve, clamping, logarithmic axes, the
// limits on curves and zoom, and the position read-out.

#include "gtk_in_process.h"
#include "module_writer.h"
#include "vyld/frame/main_win.h"
#include "vyld/store/mod_image.h"
#include "vyld/views/graph/graph.h"
#include "vyld/views/image2d/palette.h"

#include <cmath>
#include <functional>
#include <limits>

namespace {

using gtkx::Pixels;

constexpr std::uint32_t kRed = 0xff0000, kYellow = 0xcccc00, kAxes = 0xc80000;

// An image in memory: num_y rows of num_x float values.
struct MemImage {
    IMAGE *img = nullptr;
    std::vector<float> f;
    std::vector<DLong> ints;
    MemImage(int nx, int ny, const std::function<double(int, int)> &value) {
        img = img_create();
        img->num_x = nx;
        img->num_y = ny;
        img->data_type = 3;
        img->image_type = IMG_TYPE_MALLOC;
        img_set_text(img->title, "mem");
        img->data_ptr = this;
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) f.push_back(static_cast<float>(value(x, y)));
        ints.resize(f.size());
        img->getfloat = [](IMAGE *i, Coord x, Coord y, Coord n) -> DFloat * {
            auto *m = static_cast<MemImage *>(i->data_ptr);
            const std::size_t at = static_cast<std::size_t>(y * i->num_x + x);
            return at + static_cast<std::size_t>(n) <= m->f.size() ? m->f.data() + at : nullptr;
        };
        img->getintusr = [](IMAGE *i, Coord x, Coord y, Coord n) -> DLong * {
            auto *m = static_cast<MemImage *>(i->data_ptr);
            const std::size_t at = static_cast<std::size_t>(y * i->num_x + x);
            if (at + static_cast<std::size_t>(n) > m->f.size()) return nullptr;
            for (std::size_t k = 0; k < m->f.size(); ++k) m->ints[k] = static_cast<DLong>(m->f[k]);
            return m->ints.data() + at;
        };
        img->update = [](IMAGE *) { return 0; };
        img->discard = [](IMAGE *) { return 0; };
    }
    ~MemImage() { img_discard(img->inum); }
    MemImage(const MemImage &) = delete;
    MemImage &operator=(const MemImage &) = delete;
};

struct GraphDraw : ::testing::Test {
    WIN1D *wd = nullptr;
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
    }
    // The images of a test go at its end, and with them the graphs that
    // show nothing else: the record may be gone by now, so only the main
    // windows still open are closed.
    void TearDown() override {
        wd = nullptr;
        for (auto &m : main_win)
            if (m) gtk_widget_destroy(m->gtk_window);
        gtkx::serve_pending();
    }
    // Opens the list; the window once it has rendered.
    void open(std::vector<Vector> list, int plot_type, int alt0) {
        list.push_back(Vector{-1, 0, 0, 0});
        const int cwn = dis_1d_list_alt0(list.data(), 0, nullptr, plot_type, alt0);
        ASSERT_GE(cwn, 0);
        wd = as_graph(win_list[static_cast<std::size_t>(cwn & 0xffff)].get());
        ASSERT_NE(wd, nullptr);
        ASSERT_TRUE(gtkx::pump_until([this] { return wd->win_id.pixmap && wd->cv_xr > 100; }));
    }
    Pixels render() {
        EXPECT_EQ(fill_pixmap1d(wd), 0);
        return gtkx::read(wd->win_id.pixmap);
    }
    std::uint32_t at(const Pixels &p, int x, int y) const {
        if (x < 0 || y < 0 || x >= p.width || y >= p.height) return 0xffffffff;
        return p.at(x, p.height - 1 - y);
    }
    int sx(double x) const {
        return static_cast<int>(wd->cv_xl + (x - wd->fmin_x) * (wd->cv_xr - wd->cv_xl) /
                                                (wd->fmax_x - wd->fmin_x));
    }
    int sy(double y) const {
        return static_cast<int>(wd->cv_yl + (y - wd->min_y) * (wd->cv_yu - wd->cv_yl) /
                                                (wd->max_y - wd->min_y));
    }
    // Pixels of the colour in the column range, rows y0..y1.
    int count(const Pixels &p, std::uint32_t c, int x0, int x1, int y0, int y1) const {
        int n = 0;
        for (int x = x0; x <= x1; ++x)
            for (int y = y0; y <= y1; ++y) n += at(p, x, y) == c;
        return n;
    }
};

TEST_F(GraphDraw, TwoByteCurvesAreSixteenTraceRowsWithAnEdgeAtEachBitChange) {
    const auto value = [](int x, int y) { return y == 0 ? x : (x * 37) & 0xff; };
    MemImage m(16, 2, value);
    open({{m.img->inum, 0, 4, 0}, {m.img->inum, 1, 4, 0}}, PLOT_DIG8, PLOT_DIG8);
    const Pixels p = render();
    const int sep = (wd->cv_yu - wd->cv_yl) / 16, height = 3 * sep / 4;
    for (int c = 0; c < 2; ++c) {
        const std::uint32_t colour = c == 0 ? kRed : kYellow;
        for (int k = 0; k < 8; ++k) {
            const int ty = wd->cv_yl + 3 + (8 * c + k) * sep;
            int last = 0;
            for (int ch = 0; ch < 16; ++ch) {
                const int bit = (static_cast<int>(value(ch, c)) >> k) & 1;
                const int x = sx(ch);
                EXPECT_EQ(at(p, x, ty + height / 2) == colour, bit != last)
                    << "curve " << c << " bit " << k << " channel " << ch;
                if (ch < 15) {
                    const int mid = (x + sx(ch + 1)) / 2;
                    EXPECT_EQ(at(p, mid, ty + (bit ? height : 0)), colour);
                    EXPECT_NE(at(p, mid, ty + (bit ? 0 : height)), colour);
                }
                last = bit;
            }
        }
    }
}

TEST_F(GraphDraw, MixedAndWideLogicCurvesTraceTheirOwnBits) {
    // The top bit of each type's traces rises at channel 4; the analogue
    // part of the mixed types stays at 0.
    struct Case {
        int type, n, first_bit;
    };
    const Case cases[] = {
        {PLOT_DIG32, 32, 0},
        {PLOT_KLV2_MIXED, 2, 14},
        {PLOT_KLV3_MIXED, 3, 29}, // bits named by the image
        {PLOT_EMUL24_8, 8, 24},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.type);
        MemImage m(8, 1, [](int, int) { return 0; });
        m.img->nbits_dig = 3;
        m.img->bpos_dig = 29;
        for (std::size_t j = 0; j < 8; ++j)
            m.ints[j] = static_cast<DLong>(j >= 4 ? 1u << (k.first_bit + k.n - 1) : 0u);
        m.img->getintusr = [](IMAGE *i, Coord x, Coord y, Coord) -> DLong * {
            return static_cast<MemImage *>(i->data_ptr)->ints.data() + y * i->num_x + x;
        };
        open({{m.img->inum, 0, 3, 0}}, k.type, k.type);
        const Pixels p = render();
        const int sep = (wd->cv_yu - wd->cv_yl) / k.n, height = 3 * sep / 4;
        const int top = wd->cv_yl + 3 + (k.n - 1) * sep, bottom = wd->cv_yl + 3;
        EXPECT_EQ(at(p, sx(4), top + height / 2), kRed) << "the edge of the top bit";
        EXPECT_EQ(at(p, (sx(5) + sx(6)) / 2, top + height), kRed) << "high after it";
        EXPECT_EQ(at(p, (sx(1) + sx(2)) / 2, top), kRed) << "low before it";
        EXPECT_NE(at(p, sx(2), top + height / 2), kRed) << "no edge without a change";
        EXPECT_NE(at(p, sx(4), bottom + height / 2), kRed) << "the lowest bit";
        TearDown();
    }
}

// A module of unsigned words: the top bit of its words is traced as any
// other bit is, and none of the bits below it.
TEST_F(GraphDraw, TheTopBitOfAnUnsignedModuleIsTraced) {
    vyld_test::ModuleWriter m(DATA_LONG, 8, 1);
    for (unsigned j = 0; j < 8; ++j) m.set<std::uint32_t>(j, 0, 0, j >= 4 ? 0x80000000u : 0u);
    const int inum = mod_defimg(m.name.c_str(), 1, DispModXY);
    ASSERT_GE(inum, 0);
    open({{inum, 0, 3, 0}}, PLOT_DIG32, PLOT_DIG32);
    const Pixels p = render();
    const int sep = (wd->cv_yu - wd->cv_yl) / 32, height = 3 * sep / 4;
    const int top = wd->cv_yl + 3 + 31 * sep, bottom = wd->cv_yl + 3;
    EXPECT_EQ(at(p, sx(4), top + height / 2), kRed) << "the edge of the top bit";
    EXPECT_EQ(at(p, (sx(5) + sx(6)) / 2, top + height), kRed) << "high after it";
    EXPECT_NE(at(p, sx(4), bottom + height / 2), kRed) << "the lowest bit";
}

// A flat curve of doubles, near zero or far from it, is given a y range
// of some height by autoscale and drawn inside the curve area: a negative
// one beyond the reach of adding 1 reaches up to 0, as a positive one
// starts there.  Equal x values of an XY curve get a range of some width
// the same way: up to x + 1, and beyond its reach a step of 2^-32 x each
// side (as far as the largest double), with the points drawn inside.
TEST_F(GraphDraw, AutoscaleGivesAFlatCurveARangeOfSomeHeightWhereverItLies) {
    const double dmax = std::numeric_limits<double>::max();
    const auto step = [](double v) { return std::ldexp(std::fabs(v), -32); };
    struct Case {
        bool x; // the level is every x value of an XY curve (its y: 5)
        double level, lo, hi;
    };
    const Case cases[] = {
        {false, -3, -3, -2},
        {false, 5, 0, 6},
        {false, -1e20, -1e20, 0},
        {false, 1e20, 0, 1e20},
        {false, -dmax, -dmax, 0},
        {false, dmax, 0, dmax},
        {true, 3, 3, 4},
        {true, -1e20, -1e20 - step(1e20), -1e20 + step(1e20)},
        {true, 1e20, 1e20 - step(1e20), 1e20 + step(1e20)},
        {true, -dmax, -dmax, -dmax + step(dmax)},
        {true, dmax, dmax - step(dmax), dmax},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.x ? "x " : "y ") + std::to_string(k.level));
        vyld_test::ModuleWriter m(DATA_DOUBLE, 5, 2);
        for (unsigned j = 0; j < 5; ++j) {
            m.set<double>(j, 0, 0, k.level);
            m.set<double>(j, 1, 0, 5);
        }
        const int inum = mod_defimg(m.name.c_str(), 1, DispModXY);
        ASSERT_GE(inum, 0);
        if (k.x)
            open({{inum, 1, 0, 0}}, PLOT_XY, PLOT_XY);
        else
            open({{inum, 0, 0, 0}}, PLOT_NORMAL, PLOT_NORMAL);
        ASSERT_EQ(auto_scale_1d(wd), 0);
        const Pixels p = render();
        if (k.x) {
            EXPECT_EQ(wd->fmin_x, k.lo);
            EXPECT_EQ(wd->fmax_x, k.hi);
            EXPECT_LT(wd->fmin_x, wd->fmax_x);
            const int px = sx(k.level), py = sy(5);
            EXPECT_GT(count(p, kRed, px - 2, px + 2, py - 2, py + 2), 0)
                << "no point drawn at (" << px << ", " << py << ")";
        } else {
            EXPECT_EQ(wd->min_y, k.lo);
            EXPECT_EQ(wd->max_y, k.hi);
            EXPECT_GT(count(p, kRed, sx(1), sx(3), wd->cv_yl, wd->cv_yu), sx(3) - sx(1))
                << "the curve is not drawn across the area";
        }
        img_discard(inum);
        TearDown();
    }
}

TEST_F(GraphDraw, XYForwardBreaksWhereXRunsBackAndXYJoinsIt) {
    // x runs 0..9 and back 8.5..3.5; y is 2 going out and 6 coming back.
    const auto value = [](int j, int row) {
        if (row == 0) return j < 10 ? j : 18.5 - j;
        return j < 10 ? 2.0 : 6.0;
    };
    for (int type : {PLOT_XY, PLOT_XY_FORWARD}) {
        MemImage m(16, 2, value);
        open({{m.img->inum, 1, 0, 0}}, type, type);
        EXPECT_EQ(wd->fmin_x, 0);
        EXPECT_EQ(wd->fmax_x, 9);
        const Pixels p = render();
        EXPECT_GT(count(p, kRed, sx(1), sx(8), sy(2) - 1, sy(2) + 1), sx(8) - sx(1)) << type;
        const int back = count(p, kRed, sx(4), sx(8), sy(6) - 1, sy(6) + 1);
        if (type == PLOT_XY)
            EXPECT_GT(back, sx(8) - sx(4));
        else
            EXPECT_EQ(back, 0);
        gtk_widget_destroy(wd->win_id.main_win->gtk_window);
        wd = nullptr;
        gtkx::serve_pending();
    }
}

TEST_F(GraphDraw, BoldCurveLiesOnTopMarkersAndClampedPoints) {
    // Row 0 rises and row 1 falls through it at channel 4.
    MemImage m(9, 2, [](int j, int row) { return row == 0 ? j : 8 - j; });
    open({{m.img->inum, 0, 3, 0}, {m.img->inum, 1, 3, 0}}, PLOT_NORMAL, PLOT_NORMAL);
    struct Case {
        int width0;
        std::uint32_t on_top;
    };
    for (const Case c : {Case{1, kYellow}, Case{3, kRed}}) {
        wd->curve[0].line_width = c.width0;
        const Pixels p = render();
        EXPECT_EQ(at(p, sx(4), sy(4)), c.on_top) << c.width0;
    }

    // Unjoined points with plus markers of half-size 4.
    wd->curve[0].line_width = 1;
    wd->curve[0].line_type = 0;
    wd->curve[0].mark_type = 3;
    wd->curve[0].mark_size = 4;
    Pixels p = render();
    for (int j : {1, 2, 6}) {
        for (auto [dx, dy] : {std::pair{-4, 0}, {4, 0}, {0, -4}, {0, 4}})
            EXPECT_EQ(at(p, sx(j) + dx, sy(j) + dy), kRed) << j;
        EXPECT_NE(at(p, (sx(j) + sx(j + 1)) / 2, (sy(j) + sy(j + 1)) / 2), kRed) << j;
    }

    // A value far beyond the range is drawn at the limit, not wrapped:
    // the line to it climbs through the upper half of the graph.
    wd->curve[0].line_type = 1;
    wd->curve[0].mark_type = 0;
    m.f[5] = 1e12f;
    p = render();
    EXPECT_GT(count(p, kRed, sx(4), sx(5), sy(6), wd->cv_yu), 0);
}

TEST_F(GraphDraw, LogarithmicAxisAndPositionReadOut) {
    MemImage m(4, 1, [](int j, int) { return std::pow(10.0, j); });
    open({{m.img->inum, 0, 3, 0}}, PLOT_NORMAL, PLOT_NORMAL);
    wd->log_y = 1;
    wd->log_min = 1;
    const Pixels p = render();
    // Decades are evenly spaced: 1, 10, 100 and 1000 lie on a straight line.
    for (int j = 0; j < 4; ++j) {
        const int y = wd->cv_yl + j * (wd->cv_yu - wd->cv_yl) / 3;
        EXPECT_GT(count(p, kRed, sx(j) - 1, sx(j) + 1, y - 1, y + 1), 0) << j;
    }
    EXPECT_EQ(graph_posn_text(wd, wd->cv_xl - 1, wd->cv_yl), "()");
    // At the bottom of the curve area a log axis with log_min 1 reads 1.
    EXPECT_EQ(graph_posn_text(wd, wd->cv_xl, wd->cv_yl), "(        0,        1)");
}

TEST_F(GraphDraw, CurveAndZoomLimits) {
    MemImage m(10, 131, [](int j, int row) { return j + row; });
    const int cwn = dis_1d(m.img->inum, -1);
    ASSERT_GE(cwn, 0);
    wd = as_graph(win_list[static_cast<std::size_t>(cwn & 0xffff)].get());
    ASSERT_NE(wd, nullptr);
    int curves = 0;
    for (const CURVE_DEF &c : wd->curve) curves += c.img != nullptr;
    EXPECT_EQ(curves, 130);

    testing::internal::CaptureStderr();
    EXPECT_EQ(add_curve(wd, m.img, 130, 1, 0), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "No more curves available\n");
    EXPECT_EQ(add_curve(wd, m.img, 5, 1, 0), 1); // shown already

    // A row equal to the row count is refused before any window opens.
    testing::internal::CaptureStdout();
    EXPECT_EQ(dis_1d(m.img->inum, 131), -1);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Row 131 too large num_y = 131"),
              std::string::npos);

    // Zooming below a ten-millionth of the span keeps that span.
    testing::internal::CaptureStdout();
    EXPECT_EQ(rezoom_1d(wd, 4.5, 70, 1e-12, 1e-12), 0);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("You have zoomed in too far"),
              std::string::npos);
    EXPECT_NEAR(wd->fmax_x - wd->fmin_x, 9 / 1e7, 1e-15);
    EXPECT_NEAR(wd->max_y - wd->min_y, (wd->max_y_out - wd->min_y_out) / 1e7, 1e-12);
    // Zoom out beyond the full extent stops at it.
    rezoom_1d(wd, 100, 100, 1000, 1000);
    EXPECT_EQ(wd->fmin_x, 0);
    EXPECT_EQ(wd->fmax_x, 9);
    ASSERT_TRUE(gtkx::pump_until([this] { return wd->win_id.pixmap != nullptr; }));
}

// A fault met at every rendering (the continuous update renders many times
// a second) is reported once while it lasts, and again once it comes back.
TEST_F(GraphDraw, AFaultOfEveryRenderingIsSaidOnceWhileItLasts) {
    MemImage m(8, 1, [](int j, int) { return j; });
    open({{m.img->inum, 0, 3, 0}}, PLOT_NORMAL, PLOT_NORMAL);
    const auto reads = m.img->getfloat;
    const auto fail = [](IMAGE *, Coord, Coord, Coord) -> DFloat * { return nullptr; };
    auto said = [this](int renderings) {
        testing::internal::CaptureStderr();
        for (int i = 0; i < renderings; ++i) EXPECT_EQ(fill_pixmap1d(wd), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        int n = 0;
        for (auto at = err.find("ERROR: Cannot read floating data\n"); at != std::string::npos;
             at = err.find("ERROR: Cannot read floating data\n", at + 1))
            ++n;
        return n;
    };
    m.img->getfloat = fail;
    EXPECT_EQ(said(5), 1);
    EXPECT_EQ(said(3), 0);
    m.img->getfloat = reads;
    EXPECT_EQ(said(1), 0);
    m.img->getfloat = fail;
    EXPECT_EQ(said(4), 1);
    m.img->getfloat = reads;
}

TEST_F(GraphDraw, ChangedCurvesShowTheirNewRowOrAreRefused) {
    MemImage a(8, 3, [](int, int row) { return row; });
    MemImage b(8, 1, [](int j, int) { return 8 - j; });
    open({{a.img->inum, 0, 3, 0}, {a.img->inum, 1, 3, 0}}, PLOT_NORMAL, PLOT_NORMAL);
    wd->curve[0].xrow = 2;
    struct Refusal {
        IMAGE *img;
        int cnum;
        const char *message;
    };
    const Refusal refusals[] = {
        {nullptr, 0, "Invalid window  def or image  \n"},
        {b.img, VY_MAX_CURVES, "Invalid curve number 130\n"},
        {b.img, 5, "Cannot allocate memory for curve def\n"},
    };
    for (const Refusal &r : refusals) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(change_curve(wd, r.img, 0, 1, r.cnum), 1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message);
    }
    EXPECT_EQ(wd->curve[0].img, a.img);

    // Slot 0 now shows image b as a plain curve: its x row, past b's rows,
    // goes back to 0, and no marker is drawn.
    EXPECT_EQ(change_curve(wd, b.img, 0, 3, 0), 0);
    const CURVE_DEF &cd = wd->curve[0];
    EXPECT_EQ(cd.img, b.img);
    EXPECT_EQ(cd.plot_type, PLOT_NORMAL);
    EXPECT_EQ(cd.xrow, 0);
    EXPECT_EQ(cd.colour, 245);
    EXPECT_EQ(wd->max_y, 8); // scale type 3 autoscaled
    const Pixels p = render();
    // (At channel 7 the constant row 1 of slot 1 is drawn over it.)
    for (int j = 0; j < 7; ++j) EXPECT_EQ(at(p, sx(j), sy(8 - j)), kRed) << j;
}

TEST_F(GraphDraw, DiscardedImagesTakeTheirCurvesAndLastlyTheGraph) {
    auto a = std::make_unique<MemImage>(8, 1, [](int j, int) { return j; });
    auto b = std::make_unique<MemImage>(8, 1, [](int j, int) { return 8 - j; });
    open({{a->img->inum, 0, 3, 0}, {b->img->inum, 0, 3, 0}}, PLOT_NORMAL, PLOT_NORMAL);
    const std::size_t entry = [this] {
        for (std::size_t i = 0; i < win_list.size(); ++i)
            if (win_list[i].get() == wd) return i;
        return win_list.size();
    }();
    ASSERT_LT(entry, win_list.size());
    MainWin *mw = wd->win_id.main_win;
    const auto mnum = static_cast<std::size_t>(mw->num);

    // The graph keeps the other image's curve and draws it alone.
    a.reset();
    ASSERT_EQ(win_list[entry].get(), wd);
    EXPECT_EQ(wd->curve[0].img, nullptr);
    EXPECT_EQ(wd->curve[1].img, b->img);
    // An update passes over the emptied slot.
    EXPECT_EQ(win1d_update(wd), 0);
    Pixels p = render();
    EXPECT_EQ(count(p, kRed, 0, p.width - 1, 0, p.height - 1), 0);
    EXPECT_GT(count(p, kYellow, 0, p.width - 1, 0, p.height - 1), 0);

    // With its last image the graph closes: its entry is free and its main
    // window (the only one, so kept) holds no view.
    b.reset();
    wd = nullptr;
    EXPECT_EQ(win_list[entry], nullptr);
    ASSERT_EQ(main_win[mnum].get(), mw);
    EXPECT_EQ(mw->curr_win, nullptr);
    for (const view *s : mw->slot_used) EXPECT_EQ(s, nullptr);
    gtkx::serve_pending();
}

TEST_F(GraphDraw, TicksFollowTheIntervalsOfDecimalAndBinaryAxes) {
    // A curve area of 700 x 400 pixels; the axes stand at the origin.
    struct Case {
        bool binary;
        int num_x;
        double top; // the last channel's value
        double x_major, x_minor, y_major, y_minor;
    };
    const Case cases[] = {
        // x 0..1000 needs 120 pixels: 200 (140) after 100 (70); y 0..1
        // needs 40 pixels: 0.1.
        {false, 1001, 1.0, 200, 100, 0.1, 0.02},
        // x 0..1024 in powers of two needs 100 pixels: 256 (175); y
        // 0..4096 needs 40 pixels: 512 (50), minor ticks a quarter of it.
        {true, 1025, 4096.0, 256, 64, 512, 128},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.binary ? "binary" : "decimal");
        MemImage m(k.num_x, 1, [&](int j, int) { return k.top * j / (k.num_x - 1); });
        open({{m.img->inum, 0, 3, 0}}, PLOT_NORMAL, PLOT_NORMAL);
        wd->x_binary = wd->y_binary = k.binary;
        wd->legend_on = 0; // the legend's room would come off the curve area
        wd->ps_xr = 806;   // room for 7 label digits, 700 for the curves
        wd->ps_yu = 464;   // 16 for the title, 40 under the x axis, 400 for the curves
        const Pixels p = render();
        ASSERT_EQ(wd->cv_xr - wd->cv_xl, 700);
        ASSERT_EQ(wd->cv_yu - wd->cv_yl, 400);
        const int ax = wd->cv_xl, ay = wd->cv_yl;
        // The longest tick within a pixel of the position, in axis colour.
        const auto tick = [&](int at_pos, bool on_x) {
            int best = 0;
            for (int d = -1; d <= 1; ++d) {
                int n = 0;
                while (n < 12 && (on_x ? at(p, at_pos + d, ay - 1 - n)
                                       : at(p, ax - 1 - n, at_pos + d)) == kAxes)
                    ++n;
                best = std::max(best, n);
            }
            return best;
        };
        for (double v = k.x_minor; v <= wd->fmax_x; v += k.x_minor)
            EXPECT_EQ(tick(sx(v), true), std::fmod(v, k.x_major) == 0 ? 8 : 4) << "x " << v;
        for (double v = k.y_minor; v <= wd->max_y; v += k.y_minor) {
            const bool major = std::fabs(std::remainder(v, k.y_major)) < 1e-9 * k.y_major;
            EXPECT_EQ(tick(sy(v), false), major ? 8 : 4) << "y " << v;
        }
        // The axes run the full curve area from the origin.
        EXPECT_EQ(at(p, wd->cv_xr, ay), kAxes);
        EXPECT_EQ(at(p, ax, wd->cv_yu), kAxes);
        TearDown();
    }
}

TEST_F(GraphDraw, TheAutomaticTitleNamesTheCurves) {
    MemImage three(4, 3, [](int j, int) { return j; });
    MemImage one(4, 1, [](int j, int) { return j; });
    img_set_text(three.img->title, "three");
    img_set_text(one.img->title, "one");
    struct Case {
        std::vector<Vector> curves;
        const char *title;
    };
    const int t = three.img->inum, o = one.img->inum;
    const Case cases[] = {
        {{{t, 0, 3, 0}, {t, 1, 3, 0}, {t, 2, 3, 0}}, "three ROW 0, ROW 1, ROW 2"},
        {{{o, 0, 3, 0}, {t, 2, 3, 0}, {o, 0, 3, 0}}, "one, three ROW 2"},
        {{{t, 1, 3, 0}, {o, 0, 3, 0}, {t, 0, 3, 0}}, "three ROW 1, one, three ROW 0"},
    };
    for (const Case &k : cases) {
        open(k.curves, PLOT_NORMAL, PLOT_NORMAL);
        render();
        EXPECT_EQ(wd->title, k.title);
        TearDown();
    }
}

// A toolbar button of the graph's main window, by its text.
GtkWidget *toolbar_button(MainWin *mw, const char *text) {
    GtkWidget *found = nullptr;
    GList *children = gtk_container_get_children(GTK_CONTAINER(mw->toolbar));
    for (GList *c = children; c; c = c->next)
        if (GTK_IS_BUTTON(c->data) && !found &&
            std::string(gtk_button_get_label(GTK_BUTTON(c->data))) == text)
            found = GTK_WIDGET(c->data);
    g_list_free(children);
    return found;
}

TEST_F(GraphDraw, ToolbarAndPointerReachTheGraph) {
    MemImage m(16, 3, [](int j, int row) { return j % 8 + row; });
    m.img->num_x = 8; // the module grows later
    img_set_text(m.img->y_label, "Strip number");
    open({{m.img->inum, 2, 3, 0}}, PLOT_NORMAL, PLOT_NORMAL);
    MainWin *mw = wd->win_id.main_win;
    EXPECT_STREQ(gtk_entry_get_text(GTK_ENTRY(mw->row_entry)), "2");
    // A y label longer than 6 characters leaves the row entry's own name.
    EXPECT_NE(toolbar_button(mw, "Row"), nullptr);

    // "Zoom All" returns a zoomed graph to its full extent.
    rezoom_1d(wd, 3, 4, 2, 2);
    ASSERT_LT(wd->fmax_x, 7);
    gtk_button_clicked(GTK_BUTTON(toolbar_button(mw, "Zoom All")));
    EXPECT_EQ(wd->fmin_x, 0);
    EXPECT_EQ(wd->fmax_x, 7);
    EXPECT_EQ(wd->min_y, wd->min_y_out);
    EXPECT_EQ(wd->max_y, wd->max_y_out);

    // "Update" takes the new width and draws the curve out to it.
    m.img->num_x = 16;
    gtk_button_clicked(GTK_BUTTON(toolbar_button(mw, "Update")));
    EXPECT_EQ(wd->max_x_out, 15);
    EXPECT_EQ(wd->fmax_x, 15);
    const Pixels p = render();
    EXPECT_GT(count(p, kRed, sx(14), sx(15), wd->cv_yl, p.height - 1), 0);

    // The pointer's graph position shows in the status label, "()" outside
    // the curve area.
    GtkAllocation a;
    gtk_widget_get_allocation(wd->win_id.on_screen, &a);
    const auto point_at = [&](int x, int y) {
        return gtkx::xdo({"mousemove", "--window", gtkx::xid(mw->gtk_window),
                          std::to_string(a.x + x), std::to_string(a.y + a.height - 1 - y)});
    };
    const auto status = [&] { return std::string(gtk_label_get_text(GTK_LABEL(mw->status))); };
    const int x = sx(10), y = (wd->cv_yl + wd->cv_yu) / 2;
    const std::string inside = graph_posn_text(wd, x, y);
    ASSERT_NE(inside, "()");
    ASSERT_TRUE(point_at(x, y));
    EXPECT_TRUE(gtkx::pump_until([&] { return status() == inside; })) << status();
    ASSERT_TRUE(point_at(wd->cv_xl - 5, y));
    EXPECT_TRUE(gtkx::pump_until([&] { return status() == "()"; })) << status();
}

} // namespace
