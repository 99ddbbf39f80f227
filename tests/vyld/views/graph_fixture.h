#pragma once
// Graph windows in the test's own process: images held in memory, graph
// windows opened from curve lists of them, their pixmaps read back, and
// the pickers and forms they open driven through X (forms/form_driver.h).

#include "forms/form_driver.h"
#include "vyld/drawing/regions.h"
#include "vyld/frame/main_win.h"
#include "vyld/frame/options.h"
#include "vyld/views/graph/graph.h"
#include "vyld/views/image2d/palette.h"

#include <functional>
#include <string>
#include <vector>

namespace graph_test {

// An image in memory: num_y rows of num_x float values, with optional row
// labels and counters of its recalculate and recollect operations.
struct MemImage {
    IMAGE *img = nullptr;
    std::vector<float> f;
    std::vector<DLong> ints;
    std::vector<std::string> labels;
    int recalculated = 0, recollected = 0;
    int float_reads = 0; // calls of getfloat

    MemImage(int nx, int ny, const std::function<double(int, int)> &value,
             const char *title = "mem") {
        img = img_create();
        inum_ = img->inum;
        img->num_x = nx;
        img->num_y = ny;
        img->data_type = 3;
        img->disp_type = 3;
        img->image_type = IMG_TYPE_MALLOC;
        img_set_text(img->title, title);
        img->data_ptr = this;
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) f.push_back(static_cast<float>(value(x, y)));
        ints.resize(f.size());
        img->getfloat = [](IMAGE *i, Coord x, Coord y, Coord n) -> DFloat * {
            auto *m = static_cast<MemImage *>(i->data_ptr);
            ++m->float_reads;
            if (x < 0 || y < 0 || n < 1) return nullptr;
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
        img->recalculate = [](IMAGE *i) {
            ++static_cast<MemImage *>(i->data_ptr)->recalculated;
            return 0;
        };
    }
    ~MemImage() {
        if (get_image(inum_) == img) img_discard(inum_);
    }
    MemImage(const MemImage &) = delete;
    MemImage &operator=(const MemImage &) = delete;

    void set_labels(std::vector<std::string> l) {
        labels = std::move(l);
        img->getlabel = [](IMAGE *i, Coord row) -> char * {
            auto *m = static_cast<MemImage *>(i->data_ptr);
            if (row < 0 || static_cast<std::size_t>(row) >= m->labels.size()) return nullptr;
            return m->labels[static_cast<std::size_t>(row)].data();
        };
    }
    void collectable() {
        img->recollect = [](IMAGE *i) {
            ++static_cast<MemImage *>(i->data_ptr)->recollected;
            return 0;
        };
    }

  private:
    int inum_ = -1;
};

// 0xRRGGBB of a colour-table entry, and of the graph colour of a curve.
inline std::uint32_t palette_rgb(int c) {
    int r = 0, g = 0, b = 0;
    PALgetcol(c, &r, &g, &b);
    return static_cast<std::uint32_t>(r << 16 | g << 8 | b);
}
inline std::uint32_t graph_rgb(int c) {
    const GdkColor &g = _ACgraphcolours[c % 72];
    return static_cast<std::uint32_t>((g.red >> 8) << 16 | (g.green >> 8) << 8 | (g.blue >> 8));
}

struct GraphFixture : ::testing::Test {
    WIN1D *wd = nullptr;
    MainWin *mw = nullptr;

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
    void TearDown() override {
        wd = nullptr;
        for (auto &m : main_win)
            if (m) gtk_widget_destroy(m->gtk_window);
        gtkx::serve_pending();
    }
    // The graph window of a combined window number, once it has rendered.
    WIN1D *graph(int cwn) {
        EXPECT_GE(cwn, 0);
        if (cwn < 0) return nullptr;
        WIN1D *g = as_graph(win_list[static_cast<std::size_t>(cwn & 0xffff)].get());
        EXPECT_NE(g, nullptr);
        if (g) {
            EXPECT_TRUE(gtkx::pump_until([g] { return g->win_id.pixmap && g->cv_xr > 100; }));
        }
        return g;
    }
    // Opens the list in a new main window.
    void open(std::vector<Vector> list, int plot_type = PLOT_NORMAL) {
        list.push_back(Vector{-1, 0, 0, 0});
        wd = graph(dis_1d_list_alt0(list.data(), 0, nullptr, plot_type, plot_type));
        mw = wd ? wd->win_id.main_win : nullptr;
    }
    gtkx::Pixels render() {
        EXPECT_EQ(fill_pixmap1d(wd), 0);
        return gtkx::read(wd->win_id.pixmap);
    }
    std::uint32_t at(const gtkx::Pixels &p, int x, int y) const {
        if (x < 0 || y < 0 || x >= p.width || y >= p.height) return 0xffffffff;
        return p.at(x, p.height - 1 - y);
    }
    int count(const gtkx::Pixels &p, std::uint32_t c, int x0, int x1, int y0, int y1) const {
        int n = 0;
        for (int x = x0; x <= x1; ++x)
            for (int y = y0; y <= y1; ++y) n += at(p, x, y) == c;
        return n;
    }
    int sx(double x) const {
        return static_cast<int>(wd->cv_xl + (x - wd->fmin_x) * (wd->cv_xr - wd->cv_xl) /
                                                (wd->fmax_x - wd->fmin_x));
    }
    // xdotool on the graph's drawing area at layer (x, y), then the actions.
    bool mouse(int x, int y, std::vector<std::string> then) const {
        GtkAllocation a;
        gtk_widget_get_allocation(wd->win_id.on_screen, &a);
        std::vector<std::string> args{"mousemove", "--window", gtkx::xid(wd->win_id.on_screen),
                                      std::to_string(x), std::to_string(a.height - 1 - y)};
        args.insert(args.end(), then.begin(), then.end());
        return gtkx::xdo(args);
    }
    std::vector<int> rows() const {
        std::vector<int> r;
        for (const CURVE_DEF &cd : wd->curve)
            if (cd.img) r.push_back(cd.row);
        return r;
    }
};

// A graph fixture with the debugging lines of -debug-1d on (the lines
// that name the legend's layout and the corrections).
struct Debug1dGraphFixture : GraphFixture {
    void SetUp() override {
        GraphFixture::SetUp();
        debug_1d = 1;
    }
    void TearDown() override {
        debug_1d = 0;
        GraphFixture::TearDown();
    }
};

} // namespace graph_test
