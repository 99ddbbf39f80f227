// Graph windows: the record and its drawing area, rendering of every plot
// type into the pixmap, curve markers, and making and replacing curves.

#include "vyld/views/graph/graph.h"

#include "common/string_printf.h"
#include "vyld/drawing/regions.h"
#include "vyld/frame/main_win.h"
#include "vyld/frame/options.h"
#include "vyld/store/mod_image.h"
#include "vyld/views/common/digest.h"
#include "vyld/views/common/update.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

// Draws graph windows into a backing pixmap and looks after their curve slots, where a null img
// marks a free slot. A resize or plot_1d goes through fill_pixmap1d to render, which drops curves
// that can no longer be read, paints frame, legend and axes, then draws the curves clipped to the
// curve area; an expose merely copies the pixmap. Curves enter by first_curve, add_curve or
// change_curve and leave by drop_curve. The functions at the end digest settings and rows, so that
// continuous update can tell an unchanged graph; they share the list rows_read, which each digest
// refills.
int col_grf_back = 0, col_grf_text = 241, col_grf_axes = 243;

namespace {

// A screen coordinate from a data position: limited to the layer's range
// and truncated (a position that is not a number lands at the low end).
int to_screen(double v) {
    // Written as a negation because comparisons with NaN are false, so NaN takes this return too.
    // Casting NaN or a double outside the int range would be undefined behaviour, so both limits
    // must be tested before the cast.
    if (!(v > -GRAPH_SCREEN_LIMIT)) return -GRAPH_SCREEN_LIMIT;
    if (v > GRAPH_SCREEN_LIMIT) return GRAPH_SCREEN_LIMIT;
    return static_cast<int>(v);
}

// Compares addresses without reading through img, so it may be asked about a pointer whose image
// has already been discarded.
bool image_alive(const IMAGE *img) {
    if (!img) return false;
    for (const IMAGE *i : images)
        if (i == img) return true;
    return false;
}

// The region tag is given back before the reset, which would otherwise lose its number. Afterwards
// img is null and get_free_c can hand the slot out again.
void drop_curve(CURVE_DEF &cd) {
    if (cd.tag >= 0) ms_relreg(cd.tag);
    cd = CURVE_DEF{};
}

// Types that draw bit traces. The two mixed types and PLOT_EMUL24_8 also get a channel curve in
// draw_curve, but for the stacking of traces in render they count like the purely digital ones.
bool is_logic(int t) {
    return t == PLOT_DIG8 || t == PLOT_DIG16 || t == PLOT_DIG32 || t == PLOT_KLV2_MIXED ||
           t == PLOT_KLV3_MIXED || t == PLOT_EMUL24_8;
}

bool is_xy(int t) {
    return t == PLOT_XY || t == PLOT_XY_FORWARD;
}

// Trace count and first bit of a logic-analyser type.
void logic_bits(const CURVE_DEF &cd, int &n, int &b) {
    // Bits b to b + n - 1 are drawn, for example 14 and 15 for PLOT_KLV2_MIXED and 24 to 31 for
    // PLOT_EMUL24_8. PLOT_KLV3_MIXED takes both numbers from the image, so cd.img must not be null
    // here; any other type yields no traces.
    switch (cd.plot_type) {
    case PLOT_DIG8:
        n = 8, b = 0;
        break;
    case PLOT_DIG16:
        n = 16, b = 0;
        break;
    case PLOT_DIG32:
        n = 32, b = 0;
        break;
    case PLOT_KLV2_MIXED:
        n = 2, b = 14;
        break;
    case PLOT_KLV3_MIXED:
        n = cd.img->nbits_dig, b = cd.img->bpos_dig;
        break;
    case PLOT_EMUL24_8:
        n = 8, b = 24;
        break;
    default:
        n = 0, b = 0;
    }
}

// Values below log_min are raised to it, so zero and negative values land at the bottom of a log
// axis instead of giving minus infinity or NaN. With log_min 0.1, a value of 0 becomes -1.
double log_value(const WIN1D *wd, double v) {
    return std::log10(std::max(v, wd->log_min));
}

// The last channel drawn of a channel curve, or -1 (after the message when
// the range holds a single channel) when nothing is to be drawn.
int last_channel(WIN1D *wd, const CURVE_DEF &cd) {
    // The window's range can reach past a narrower image: with max_x 4095 and an image of 1024
    // channels, the last channel is 1023. At least two channels are needed, since one gives no
    // segment to draw.
    const int last = std::min(wd->max_x, cd.img->num_x - 1);
    if (last < wd->min_x) return -1;
    if (last - wd->min_x < 1) {
        say_once(wd, "You have zoomed in so far that there is less than one segment to plot\n");
        return -1;
    }
    return last;
}

void draw_point(bool move, int x, int y, const CURVE_DEF &cd) {
    if (move)
        ACmove_to(x, y);
    else
        ACline_to(x, y);
    // The marker may follow the pen move directly because plot_marker puts the pen back on the
    // point, from where the next line must start.
    if (cd.mark_type != 0) plot_marker(x, y, &cd);
}

// The points of a curve joined by lines since its last break: a run of one
// point (a finite value between values that are not, or at an end) has no
// line to show it, so it is drawn as a dot.
struct PointRun {
    int n = 0, x = 0, y = 0;
    void add(bool starts, int px, int py, const CURVE_DEF &cd) {
        // For the values 5, NaN, 7, 8 the point of 5 is a run of one. The 7 starts a new run, so
        // end() dots the 5 first; 7 and 8 are joined by a line and get no dot.
        if (starts) end(cd);
        ++n;
        x = px;
        y = py;
    }
    void end(const CURVE_DEF &cd) {
        // Curves with line_type 0 are shown by their markers and have no lines to miss, so they
        // get no dot.
        if (n == 1 && cd.line_type != 0) {
            ACmove_to(x, y);
            ACdot();
        }
        n = 0;
    }
};

// The screen y of a curve value, or false for a value that is not finite
// (or whose place is not): such points are left out, the line breaks there.
bool screen_y(const WIN1D *wd, double v, double my, double cy, int &y) {
    // Tested before the logarithm, because log_value would raise minus infinity to log_min and
    // draw it as a real point. The second test catches a finite value that overflows when scaled.
    // On false, y is left as it was.
    if (!std::isfinite(v)) return false;
    if (wd->log_y) v = log_value(wd, v);
    const double s = v * my + cy;
    if (!std::isfinite(s)) return false;
    y = to_screen(s);
    return true;
}

void draw_channel_curve(WIN1D *wd, int c, const GraphMapping &map, std::vector<double> &ys) {
    const CURVE_DEF &cd = wd->curve[static_cast<std::size_t>(c)];
    const int last = last_channel(wd, cd);
    if (last < 0) return;
    const int num = last - wd->min_x + 1;
    if (!get_corrected1d_values(wd, c, wd->min_x, num, -1, ys)) {
        say_once(wd, "ERROR: Cannot read floating data\n");
        return;
    }
    // Folds the curve's own scale and offset into the window's: (v * m + c) * my + cy. With m 2, c
    // 10, map.my 3 and map.cy 5, a value of 1 gives 6 + 35 = 41. On a log axis screen_y takes the
    // logarithm first, so m and c then act on the logarithm and not on the value.
    const double my = cd.m * map.my, cy = cd.c * map.my + map.cy;
    bool gap = true;
    PointRun run;
    for (int j = wd->min_x; j <= last; ++j) {
        int y = 0;
        // ys starts at channel min_x, not at channel 0, hence the subtraction.
        if (!screen_y(wd, ys[static_cast<std::size_t>(j - wd->min_x)], my, cy, y)) {
            gap = true;
            continue;
        }
        const int x = to_screen(map.sx(j));
        // The run before is ended (a lone point dotted where it is) before
        // the pen moves on to this one.
        run.add(gap, x, y, cd);
        draw_point(gap || cd.line_type == 0, x, y, cd);
        gap = false;
    }
    run.end(cd);
}

// The x values of XY curves, kept from curve to curve of the same image
// and x row (in the window's buffer).
struct XValues {
    std::vector<double> &x;
    const IMAGE *img = nullptr;
    int xrow = -1;
    bool increasing = true;
};

bool read_x_values(WIN1D *wd, const CURVE_DEF &cd, XValues &xv) {
    // Curves sharing an image and x row reuse the buffer and the direction found for it. The key
    // is cleared before a new read and set again only once that succeeds, so a failed read cannot
    // leave half-filled values looking valid for the next curve.
    if (xv.img == cd.img && xv.xrow == cd.xrow && !xv.x.empty()) return true;
    xv.img = nullptr;
    const int n = cd.img->num_x;
    xv.x.resize(static_cast<std::size_t>(std::max(n, 0)));
    if (!img_read_doubles(cd.img, 0, cd.xrow, n, xv.x.data())) {
        say_once(wd, ko::string_printf("Error reading X data from row %d\n", cd.xrow).c_str());
        return false;
    }
    int up = 0;
    for (int j = 1; j < n; ++j)
        if (xv.x[static_cast<std::size_t>(j)] > xv.x[static_cast<std::size_t>(j - 1)]) ++up;
    // The x values count as increasing when more than half of the n - 1 steps rise. With 5 values
    // there are 4 steps: 3 rising give 6 > 4, true; 2 rising give 4 > 4, false. Equal neighbours
    // do not count as rising.
    xv.increasing = 2 * up > n - 1;
    xv.img = cd.img;
    xv.xrow = cd.xrow;
    return true;
}

void draw_xy_curve(WIN1D *wd, int c, const GraphMapping &map, std::vector<double> &ys,
                   XValues &xv) {
    const CURVE_DEF &cd = wd->curve[static_cast<std::size_t>(c)];
    if (!read_x_values(wd, cd, xv)) return;
    // The whole row is read, not min_x to max_x: x here is a data value that need not follow the
    // channel order, so a channel range could not select the visible part. The clip set in render
    // cuts off what lies outside.
    const int n = cd.img->num_x;
    if (!get_corrected1d_values(wd, c, 0, n, -1, ys)) {
        say_once(wd, "ERROR: Cannot read floating data\n");
        return;
    }
    const double my = cd.m * map.my, cy = cd.c * map.my + map.cy;
    bool gap = true;
    PointRun run;
    double prev = 0;
    for (int j = 0; j < n; ++j) {
        const double x = xv.x[static_cast<std::size_t>(j)];
        int y = 0;
        if (!std::isfinite(x) || !std::isfinite(map.sx(x)) ||
            !screen_y(wd, ys[static_cast<std::size_t>(j)], my, cy, y)) {
            gap = true;
            continue;
        }
        bool move = gap || cd.line_type == 0;
        // A forward curve lifts the pen when x runs against its main direction, so no line is
        // drawn back across the plot. For x = 1, 2, 3, 1, 2 three of four steps rise, and the
        // second 1 starts a new stroke. Equal x values stay joined. prev is the last drawn point,
        // and after a gap the pen moves anyway.
        if (!move && cd.plot_type == PLOT_XY_FORWARD) move = xv.increasing ? x < prev : x > prev;
        const int sx = to_screen(map.sx(x));
        // Only a gap ends a run: a point where an XY forward curve runs
        // back is a pen move, not a lone point.
        run.add(gap, sx, y, cd);
        draw_point(move, sx, y, cd);
        gap = false;
        prev = x;
    }
    run.end(cd);
}

void draw_logic_traces(WIN1D *wd, int c, const GraphMapping &map, int rows_before, int total) {
    const CURVE_DEF &cd = wd->curve[static_cast<std::size_t>(c)];
    int n = 0, b = 0;
    logic_bits(cd, n, b);
    if (n <= 0 || total <= 0) return;
    const int last = last_channel(wd, cd);
    if (last < 0) return;
    const int h = wd->cv_yu - wd->cv_yl;
    int sep = 0, height = 0;
    // Mode 0 spreads each curve's own n traces over the full height, so curves overlap; the others
    // stack the traces of all logic curves, mode 2 at half the spacing. With h 600 and 16 traces
    // in total on one curve, mode 0 gives sep 37 and height 24, mode 2 gives 18 and 13, and the
    // default 37 and 27. The height stays below sep so that neighbouring traces do not touch.
    switch (wd->logic_analyser_mode) {
    case 0:
        sep = h / n;
        height = 2 * sep / 3;
        break;
    case 2:
        sep = (h / total) / 2;
        height = 3 * sep / 4;
        break;
    default:
        sep = h / total;
        height = 3 * sep / 4;
        break;
    }
    img_used[0] = cd.img;
    // The words themselves: an unsigned module's top bit is a bit too.
    WordBuffers words;
    const DLong *vals = img_read_words(cd.img, wd->min_x, cd.row, last - wd->min_x + 1, words);
    if (!vals) {
        say_once(wd, "ERROR: Cannot read integer data\n");
        return;
    }
    // In mode 0 the curve number shifts the traces up by a pixel per curve, so that overlapping
    // traces can be told apart. Otherwise they start above the traces of the earlier logic curves,
    // counted by rows_before.
    const int base =
        wd->logic_analyser_mode == 0 ? wd->cv_yl + c + 3 : wd->cv_yl + rows_before * sep + 3;
    // Shifting a 32-bit value by 32 or more is undefined, and the first bit can come from the
    // image, so a position outside the word reads as 0.
    auto bit = [](std::uint32_t v, int k) { return k >= 0 && k < 32 ? (v >> k) & 1u : 0u; };
    int last_x = to_screen(map.sx(wd->min_x));
    // Starting from 0 gives a bit already set in the first channel a rising edge at the left end.
    // After that each channel's level is held until the next channel's x, where a vertical edge is
    // drawn if the bit changed.
    std::uint32_t last_v = 0;
    for (int ch = wd->min_x; ch <= last; ++ch) {
        const int x = to_screen(map.sx(ch));
        const auto v = static_cast<std::uint32_t>(vals[ch - wd->min_x]);
        for (int k = 0; k < n; ++k) {
            const int ty = base + k * sep;
            const unsigned was = bit(last_v, b + k), now = bit(v, b + k);
            ACmove_to(last_x, ty + (was ? height : 0));
            ACline_to(x, ty + (was ? height : 0));
            if (was != now) ACline_to(x, ty + (now ? height : 0));
        }
        last_v = v;
        last_x = x;
    }
}

void draw_curve(WIN1D *wd, int c, const GraphMapping &map, std::vector<double> &ys, XValues &xv,
                const std::array<int, VY_MAX_CURVES> &rows_before, int total) {
    CURVE_DEF &cd = wd->curve[static_cast<std::size_t>(c)];
    if (!cd.img) return;
    if (cd.row >= cd.img->num_y) {
        drop_curve(cd);
        return;
    }
    ACgraphcolour(c, col_grf_back, cd.line_width > 1, 0);
    // A width of 1 is the layer's thin line, which draws both end points.
    ACsetlinewidth(cd.line_width > 1 ? cd.line_width : 0);
    switch (cd.plot_type) {
    case PLOT_XY:
    case PLOT_XY_FORWARD:
        draw_xy_curve(wd, c, map, ys, xv);
        break;
    case PLOT_NORMAL:
        draw_channel_curve(wd, c, map, ys);
        break;
    case PLOT_KLV2_MIXED:
    case PLOT_KLV3_MIXED:
    case PLOT_EMUL24_8:
        draw_channel_curve(wd, c, map, ys);
        draw_logic_traces(wd, c, map, rows_before[static_cast<std::size_t>(c)], total);
        break;
    case PLOT_DIG8:
    case PLOT_DIG16:
    case PLOT_DIG32:
        draw_logic_traces(wd, c, map, rows_before[static_cast<std::size_t>(c)], total);
        break;
    default:
        break;
    }
    // Back to the thin line, so that a wide curve does not thicken the marker lines or whatever is
    // drawn next.
    ACsetlinewidth(0);
}

void draw_marker_lines(WIN1D *wd, const GraphMapping &map, double ymin, double ymax) {
    auto sy = [&](double y) {
        if (wd->log_y) y = log_value(wd, y);
        return to_screen(y * map.my + map.cy);
    };
    // ymin and ymax come from the mapping and are already in axis units, so they skip the
    // logarithm. The horizontal markers are data values and go through sy, which applies it on a
    // log axis.
    const int y0 = to_screen(ymin * map.my + map.cy), y1 = to_screen(ymax * map.my + map.cy);
    for (double x : {wd->mark_xl, wd->mark_xr}) {
        ACmove_to(to_screen(map.sx(x)), y0);
        ACline_to(to_screen(map.sx(x)), y1);
    }
    const int x0 = to_screen(map.sx(wd->fmin_x)), x1 = to_screen(map.sx(wd->fmax_x));
    for (double y : {wd->mark_yl, wd->mark_yu}) {
        ACmove_to(x0, sy(y));
        ACline_to(x1, sy(y));
    }
}

gboolean configure1d(GtkWidget *widget, GdkEventConfigure *, gpointer data) {
    auto *wd = static_cast<WIN1D *>(data);
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    // ps_xr and ps_yu are the last pixels inside the area, so a width of 640 gives 639. They and
    // the pixmap must fit the new size before fill_pixmap1d draws with them.
    wd->ps_xr = a.width - 1;
    wd->ps_yu = a.height - 1;
    fit_backing_pixmap(wd->win_id, widget, a.width, a.height);
    gdk_draw_rectangle(wd->win_id.pixmap, gtk_widget_get_style(widget)->black_gc, TRUE, 0, 0,
                       a.width, a.height);
    fill_pixmap1d(wd);
    menu_1d(wd);
    return TRUE;
}

gboolean expose1d(GtkWidget *widget, GdkEventExpose *e, gpointer data) {
    auto *wd = static_cast<WIN1D *>(data);
    if (wd->win_id.pixmap) expose_from_pixmap(widget, wd->win_id.pixmap, e->area);
    ++expose1d_count;
    return FALSE;
}

void destroy1d_signal(GtkWidget *widget, gpointer data) {
    destroy1d(widget, static_cast<WIN1D *>(data));
}

// A new curve in the slot, with the defaults shared by first and added curves.
CURVE_DEF make_curve(IMAGE *img, int row, std::uint8_t colour, std::uint8_t mark_size) {
    // plot_type is left for the caller to set. A tag of -1 means that no region is held, so
    // drop_curve has nothing to release.
    CURVE_DEF cd;
    cd.img = img;
    cd.row = row;
    cd.m = 1;
    cd.c = 0;
    cd.colour = cd.mark_col = colour;
    cd.mark_type = 0;
    cd.line_width = 1;
    cd.line_type = 1;
    cd.mark_size = mark_size;
    cd.tag = -1;
    cd.xrow = 0;
    return cd;
}

// An XY Forward curve of rows r1, r2, r3 is drawn as markers 1, 2, 3.
void forward_markers(CURVE_DEF &cd, int r1, int r2, int r3) {
    const int rows[] = {r1, r2, r3};
    // A row that matches none of the three keeps its line and has no marker.
    for (int k = 0; k < 3; ++k)
        if (cd.row == rows[k]) {
            cd.line_type = 0;
            cd.mark_type = static_cast<std::uint8_t>(k + 1);
        }
}

int apply_scaling(WIN1D *wd, int scale_type) {
    switch (scale_type) {
    case 1:
        break;
    case 2:
        man_scale_1d(wd);
        break;
    case 3:
        auto_scale_1d(wd);
        break;
    default:
        std::fprintf(stderr, "Invalid scaling type %d\n", scale_type);
    }
    return 0;
}

void warn_size(const WIN1D *wd, const IMAGE *img) {
    if (img->num_x != wd->max_x_out + 1)
        std::fprintf(stderr,
                     "Warning, images are not the same size current plotting will not work\n");
}

} // namespace

// The type tag is tested before the cast, and null comes back for a null view or one of another
// kind. The entry points that take a view or a main window rely on this null to turn such calls
// away.
WIN1D *as_graph(view *w) {
    return w && w->wtype == VY_GRAPH ? dynamic_cast<WIN1D *>(w) : nullptr;
}

namespace {

// The smallest graph that still shows its axes and a curve.
constexpr int kGraphMinWidth = 320, kGraphMinHeight = 200;

// A graph opens at the size asked for, but that size is no minimum: once
// shown, the window can be shrunk down to a usable graph, and a window
// larger than its screen is fitted onto it (the graph gives up the room).
void graph_shown(GtkWidget *area, GtkAllocation *, gpointer) {
    // Once, at the first size the graph is given.
    g_signal_handlers_disconnect_by_func(area, reinterpret_cast<gpointer>(graph_shown), nullptr);
    GtkWidget *top = gtk_widget_get_toplevel(area);
    if (!GTK_IS_WINDOW(top)) {
        gtk_widget_set_size_request(area, kGraphMinWidth, kGraphMinHeight);
        return;
    }
    GdkScreen *screen = gtk_widget_get_screen(top);
    const int sw = gdk_screen_get_width(screen), sh = gdk_screen_get_height(screen);
    gint w = 0, h = 0, x = 0, y = 0;
    // Size and position are read while the opening size is still requested. Once the request is
    // lowered below, the explicit resize is what keeps the window at that size.
    gtk_window_get_size(GTK_WINDOW(top), &w, &h);
    gtk_window_get_position(GTK_WINDOW(top), &x, &y);
    // The window keeps the size it opened at, within the screen.
    gtk_window_set_default_size(GTK_WINDOW(top), std::min(w, sw), std::min(h, sh));
    gtk_widget_set_size_request(area, kGraphMinWidth, kGraphMinHeight);
    gtk_window_resize(GTK_WINDOW(top), std::min(w, sw), std::min(h, sh));
    // Keeps the window's far edge on the screen where it fits. On a screen 1920 wide, a window 800
    // wide at x 1500 moves to 1120; one 2400 wide is cut to 1920 and moves to 0.
    const int nx = std::clamp(x, 0, std::max(0, sw - std::min(w, sw)));
    const int ny = std::clamp(y, 0, std::max(0, sh - std::min(h, sh)));
    if (nx != x || ny != y) gtk_window_move(GTK_WINDOW(top), nx, ny);
}

} // namespace

std::unique_ptr<WIN1D> create_1d(MainWin *mwp, int xl, int yl, int xr, int yu) {
    if (xl < 0 || yl < 0 || xl > _ACmaxX - 2 || yl > _ACmaxY - 2) {
        std::fprintf(stderr, "def_1d setup error in bottom left (%d,%d)\n", xl, yl);
        return nullptr;
    }
    if (xr < 0 || yu < 0 || xr > _ACmaxX - 1 || yu > _ACmaxY - 1) {
        std::fprintf(stderr, "def_1d setup error in top right (%d,%d)\n", xr, yu);
        return nullptr;
    }
    if (xl >= xr || yl >= yu) {
        std::fprintf(stderr, "def_1d setup error in bot_left/top_right\n");
        return nullptr;
    }
    auto wd = std::make_unique<WIN1D>();
    // The callbacks hold the bare address of the record, so it must outlive the drawing area.
    // Moving the unique_ptr does not change that address.
    GtkWidget *area = ACopen_drawing_area(configure1d, expose1d, ms_interp, nullptr, wd.get());
    if (!area) {
        std::printf("Cannot allocate new window");
        return nullptr;
    }
    g_signal_connect(area, "delete_event", G_CALLBACK(delete_event1d), wd.get());
    g_signal_connect(area, "destroy", G_CALLBACK(destroy1d_signal), wd.get());
    // Both corners are included: xl 100 and xr 739 ask for 640 pixels.
    gtk_widget_set_size_request(area, xr - xl + 1, yu - yl + 1);
    g_signal_connect_after(area, "size-allocate", G_CALLBACK(graph_shown), nullptr);
    wd->wtype = VY_GRAPH;
    wd->win_id.on_screen = area;
    wd->win_id.window = mwp ? mwp->gtk_window : nullptr;
    wd->win_id.main_win = mwp;
    wd->ps_xl = wd->ps_yl = 0;
    wd->ps_xr = xr - xl;
    wd->ps_yu = yu - yl;
    wd->win_tags.fill(-1);
    return wd;
}

gint delete_event1d(GtkWidget *, GdkEvent *, gpointer) {
    std::printf("Delete event 1D occurred\n");
    return FALSE;
}

// Reached through the area's destroy signal. Regions, pixmap and the pointers held by main windows
// and cur_win1d must be cleared while the record still exists; remove_win has to stay last, since
// nothing may touch wd after it.
void destroy1d(GtkWidget *widget, WIN1D *wd) {
    for (int &t : wd->win_tags)
        if (t != -1) ms_relreg(t), t = -1;
    for (CURVE_DEF &cd : wd->curve) drop_curve(cd);
    if (wd->win_id.pixmap) g_object_unref(wd->win_id.pixmap);
    wd->win_id.pixmap = nullptr;
    ACregister_usershow(wd->win_id, wd, nullptr, nullptr);
    ACdrag_notify_close(widget);
    // A main window still open forgets the view.
    for (auto &m : main_win) {
        if (!m) continue;
        for (view *&s : m->slot_used)
            if (s == wd) s = nullptr;
        if (m->curr_win == wd) m->curr_win = nullptr;
    }
    if (cur_win1d == wd) cur_win1d = nullptr;
    remove_win(wd); // frees the record
}

// Destroying the widget emits its destroy signal, which runs destroy1d and frees the record.
// Callers must treat wd as gone on return.
void rel_1d(WIN1D *wd) {
    if (wd && wd->win_id.on_screen) gtk_widget_destroy(wd->win_id.on_screen);
}

void WIN1D::release() {
    rel_1d(this);
}

int WIN1D::drop_curves_of(IMAGE *img) {
    return del_curve_by_image(this, img);
}

int resize1d(WIN1D *, int) {
    return 0;
}

// A view that is not a graph reaches fill_pixmap1d as null, which reports it and returns 1;
// nothing is repainted then.
int plot_1d(view *w) {
    WIN1D *wd = as_graph(w);
    const int r = fill_pixmap1d(wd);
    if (wd) ACrepaint_win(wd->win_id);
    return r;
}

void say_once(WIN1D *wd, const char *message) {
    const auto has = [message](const std::vector<std::string> &v) {
        return std::find(v.begin(), v.end(), message) != v.end();
    };
    // said_now holds this rendering's messages and said those of the one before. A message is
    // recorded even when it is not printed, so a lasting condition stays silent; once a rendering
    // passes without it, its next appearance is printed again.
    if (has(wd->said_now)) return;
    wd->said_now.emplace_back(message);
    if (!has(wd->said)) std::fputs(message, stderr);
}

namespace {

int render(WIN1D *wd);

} // namespace

int fill_pixmap1d(WIN1D *wd) {
    if (!wd) {
        std::fprintf(stderr, "plot_rt_1d passed a bad pointer, perhaps get failed\n");
        return 1;
    }
    // After the swap of the previous call this still holds the messages from two renderings ago,
    // so it must be emptied before render adds to it.
    wd->said_now.clear();
    const int r = render(wd);
    // What this rendering said stays unsaid while the next one meets it.
    wd->said.swap(wd->said_now);
    return r;
}

namespace {

int render(WIN1D *wd) {
    img_used[2] = nullptr;
    if (ACset_win(wd->win_id) < 0) return 1;
    ++fill_pixmap1d_count;

    // Curves whose image was discarded go first: nothing below reads them.
    for (CURVE_DEF &cd : wd->curve)
        if (cd.img && !image_alive(cd.img)) drop_curve(cd);

    // Bit 0 is worked out afresh and ends up set when a frame-timing curve is shown. If such a
    // curve's time axis cannot be made, rendering stops with -1 before the background is painted.
    wd->flags &= ~1;
    PXRTimesInfo pxr_info;
    for (std::size_t c = 0; c < wd->curve.size(); ++c) {
        if (!wd->curve[c].img || wd->curve[c].plot_type != PLOT_PXR_TIMES) continue;
        if (!pxr_times_t_axis(wd, static_cast<int>(c), &pxr_info)) return -1;
        wd->flags |= 1;
    }

    ACpencolour(col_grf_back);
    ACsetdrawmode(0);
    ACmove_to(wd->ps_xl, wd->ps_yl);
    ACfilledrect_to(wd->ps_xr, wd->ps_yu);
    ACpencolour(240);
    ACmove_to(wd->ps_xl, wd->ps_yl);
    ACrect_to(wd->ps_xr, wd->ps_yu);
    ACmove_to(wd->ps_xl + 2, wd->ps_yl + 2);
    ACrect_to(wd->ps_xr - 2, wd->ps_yu - 2);
    ACpencolour(242);
    ACmove_to(wd->ps_xl + 1, wd->ps_yl + 1);
    ACrect_to(wd->ps_xr - 1, wd->ps_yu - 1);

    wd->cv_xl = wd->ps_xl + 4;
    wd->cv_yl = wd->ps_yl + 4;
    wd->cv_xr = wd->ps_xr - 4;
    wd->cv_yu = wd->ps_yu - 4;
    if (wd->cv_xr < wd->cv_xl || wd->cv_yu < wd->cv_yl) {
        say_once(wd, "Adjusted picture space too small\n");
        return 1;
    }

    for (CURVE_DEF &cd : wd->curve)
        if (cd.img && cd.row >= cd.img->num_y) drop_curve(cd);

    // Placed after both rounds of drops, so the toolbar is not given a discarded image or a row
    // past the image's end.
    if (CURVE_DEF *first = get_first_c(wd); first && wd->win_id.main_win) {
        toolbar_set_row(wd->win_id.main_win, first->row);
        toolbar_set_img(wd->win_id.main_win, first->img);
    }

    if (wd->legend_on) plot_1d_setup_legend(wd);
    axes(wd);

    const GraphMapping map = graph_mapping(wd, false);
    ACtextorg(3);

    std::vector<double> &values = wd->buffers.values; // one curve's corrected values at a time

    // The first curve wider than one pixel is remembered so that it can be drawn after the others
    // and lie on top of them.
    int bold = -1;
    for (std::size_t c = 0; c < wd->curve.size() && bold < 0; ++c)
        if (wd->curve[c].img && wd->curve[c].line_width > 1) bold = static_cast<int>(c);

    std::array<int, VY_MAX_CURVES> rows_before{};
    int total = 0;
    for (std::size_t c = 0; c < wd->curve.size(); ++c) {
        const CURVE_DEF &cd = wd->curve[c];
        if (!cd.img || !is_logic(cd.plot_type)) continue;
        int n = 0, b = 0;
        logic_bits(cd, n, b);
        // Counts the traces of the logic curves in earlier slots. With PLOT_DIG16 in slot 0, a
        // normal curve in slot 1 and PLOT_DIG8 in slot 2, slot 2 gets 16 and the total is 24.
        rows_before[c] = total;
        total += std::max(n, 0);
    }
    plot_1d_legend(wd);

    // Curves and marker lines stay inside the curve area.
    ACclip(wd->cv_xl, wd->cv_yl, wd->cv_xr, wd->cv_yu);
    // Made new for each rendering with a null image, so x values left in the window's buffer by an
    // earlier rendering are read again and not reused.
    XValues xv{wd->buffers.x};
    for (int pass = 0; pass < 2; ++pass) {
        for (int c = 0; c < VY_MAX_CURVES; ++c) {
            // The first pass skips the bold curve and the second skips everything else. With no
            // bold curve, bold is -1 and the second pass draws nothing.
            if ((pass == 0) == (c == bold)) continue;
            CURVE_DEF &cd = wd->curve[static_cast<std::size_t>(c)];
            if (!cd.img) continue;
            if (cd.plot_type == PLOT_PXR_TIMES) {
                if (cd.row >= cd.img->num_y)
                    drop_curve(cd);
                else
                    plot_pxr_times(wd, c, &pxr_info);
                continue;
            }
            draw_curve(wd, c, map, values, xv, rows_before, total);
        }
    }

    if (wd->markers_on) draw_marker_lines(wd, map, map.ymin, map.ymax);
    ACclipoff();
    for (IMAGE *&u : img_used) u = nullptr;
    return 0;
}

} // namespace

int plot_marker(int ix, int iy, const CURVE_DEF *cd) {
    int s = cd->mark_size;
    // Markers of a wide curve are at least 4, or the thick line would cover them.
    if (cd->line_width > 1 && s <= 3) s = 4;
    switch (cd->mark_type) {
    case 1:
        ACmove_to(ix + s, iy + s);
        ACrect_to(ix - s, iy - s);
        break;
    case 2:
        ACmove_to(ix + s, iy + s);
        ACline_to(ix - s, iy - s);
        ACmove_to(ix - s, iy + s);
        ACline_to(ix + s, iy - s);
        break;
    case 3:
        ACmove_to(ix - s, iy);
        ACline_to(ix + s, iy);
        ACmove_to(ix, iy + s);
        ACline_to(ix, iy - s);
        break;
    default:
        break;
    }
    // Leaves the pen on the data point whatever was drawn, as draw_point needs for the next
    // segment.
    ACmove_to(ix, iy);
    return 0;
}

int first_curve(WIN1D *wd, IMAGE *img, int row, int scale_type, int plot_type) {
    if (!wd || !img) {
        std::fprintf(stderr, "Invalid window  def or image  \n");
        return 1;
    }
    wd->min_x = wd->min_x_out = 0;
    wd->max_x = wd->max_x_out = img->num_x - 1;
    wd->fmin_x = wd->fmin_x_out = 0;
    // An image of one channel would give a range from 0 to 0; ending it at 1 keeps the width above
    // zero.
    wd->fmax_x = wd->fmax_x_out = img->num_x - 1 == 0 ? 1.0 : img->num_x - 1;
    CURVE_DEF cd = make_curve(img, row, 245, 3);
    cd.mark_col = 245;
    if (plot_type == PLOT_UNUSED0) {
        cd.plot_type = PLOT_NORMAL;
    } else if (plot_type == PLOT_XY_FORWARD_REQUEST) {
        cd.plot_type = PLOT_XY_FORWARD;
        forward_markers(cd, 2, 4, 6);
    } else {
        cd.plot_type = plot_type;
    }
    wd->curve[0] = cd;
    return apply_scaling(wd, scale_type);
}

int add_curve(WIN1D *wd, IMAGE *img, int row, int scale_type, int plot_type) {
    if (!wd || !img) {
        std::fprintf(stderr, "Invalid window  def or image  \n");
        return 1;
    }
    warn_size(wd, img);
    int xy_type = PLOT_NORMAL;
    for (const CURVE_DEF &cd : wd->curve) {
        if (!cd.img) continue;
        // The new curve follows the type of the XY curves already shown, the last one found
        // winning, when the caller leaves the type open with PLOT_UNUSED0.
        if (is_xy(cd.plot_type)) xy_type = cd.plot_type;
        if (cd.img == img && cd.row == row) {
            std::printf("Already display %s, row %d\n", img->title, row + num_from_one);
            return 1;
        }
    }
    const int slot = get_free_c(wd);
    if (slot < 0) return 1;
    // Colours 245 to 253 are used in turn: slot 8 gets 253, slot 9 starts again at 245.
    const auto colour = static_cast<std::uint8_t>(245 + slot % 9);
    CURVE_DEF cd = make_curve(img, row, colour, 2);
    int request = plot_type;
    // An image with disp_type 18 goes to the forward type both when the type is left open and when
    // plain XY is asked for. Other explicit requests are kept as they are.
    if (request == PLOT_UNUSED0) request = img->disp_type == 18 ? PLOT_XY_FORWARD_REQUEST : xy_type;
    if (request == PLOT_XY_FORWARD_REQUEST || (request == PLOT_XY && img->disp_type == 18)) {
        cd.plot_type = PLOT_XY_FORWARD;
        forward_markers(cd, 2, 4, 7);
    } else {
        cd.plot_type = request;
    }
    wd->curve[static_cast<std::size_t>(slot)] = cd;
    return apply_scaling(wd, scale_type);
}

int change_curve(WIN1D *wd, IMAGE *img, int row, int scale_type, int cnum) {
    if (!wd || !img) {
        std::fprintf(stderr, "Invalid window  def or image  \n");
        return 1;
    }
    if (cnum < 0 || cnum >= VY_MAX_CURVES) {
        std::fprintf(stderr, "Invalid curve number %d\n", cnum);
        return 1;
    }
    // The slot must already hold a curve. It is changed in place, so line width, line type, marker
    // size and region tag carry over from the old curve.
    CURVE_DEF &cd = wd->curve[static_cast<std::size_t>(cnum)];
    if (!cd.img) {
        std::fprintf(stderr, "Cannot allocate memory for curve def\n");
        return 1;
    }
    warn_size(wd, img);
    cd.img = img;
    cd.plot_type = PLOT_NORMAL;
    cd.row = row;
    cd.m = 1;
    cd.c = 0;
    cd.colour = cd.mark_col = static_cast<std::uint8_t>(std::min(245 + cnum, 253));
    // Not 0, so draw_point still calls plot_marker, but no shape there has this number and nothing
    // is drawn.
    cd.mark_type = 255;
    // The x row was chosen for the old image and may lie past the end of the new one.
    if (cd.xrow >= img->num_y) cd.xrow = 0;
    apply_scaling(wd, scale_type);
    return 0;
}

int get_free_c(WIN1D *wd) {
    for (std::size_t c = 0; c < wd->curve.size(); ++c)
        if (!wd->curve[c].img) return static_cast<int>(c);
    std::fprintf(stderr, "No more curves available\n");
    return -1;
}

// Returns how many curves remain, so 0 tells the caller that the graph is empty.
int del_curve_by_image(WIN1D *wd, IMAGE *img) {
    int left = 0;
    for (CURVE_DEF &cd : wd->curve) {
        if (cd.img && cd.img == img) drop_curve(cd);
        if (cd.img) ++left;
    }
    return left;
}

int hide_cont1d() {
    std::printf("1d context not implemented ");
    return 0;
}

int show_cont1d() {
    std::printf("1d context not implemented ");
    return 0;
}

namespace {

// A row a graph is drawn from.
struct RowRead {
    IMAGE *img;
    int row;
};

// What a graph's picture is drawn from but the values of its rows: its
// ranges, size and options, its curves, the labels of their images, which
// rows it reads, and how continuous update rescales it.  The rows read
// (each curve's, its x row, and those its corrections use) go to `rows`.
void digest_settings(WIN1D *wd, Digest &d, std::vector<RowRead> &rows) {
    rows.clear();
    d.add(wd->ps_xr), d.add(wd->ps_yu);
    d.add(wd->min_x), d.add(wd->max_x), d.add(wd->min_x_out), d.add(wd->max_x_out);
    d.add(wd->fmin_x), d.add(wd->fmax_x), d.add(wd->min_y), d.add(wd->max_y);
    d.add(wd->log_y), d.add(wd->log_min), d.add(wd->legend_on), d.add(wd->auto_title);
    d.add(wd->x_binary), d.add(wd->y_binary), d.add(wd->markers_on), d.add(wd->mark_xl);
    d.add(wd->mark_xr), d.add(wd->mark_yl), d.add(wd->mark_yu), d.add(wd->normalise);
    d.add(wd->norm_min_x), d.add(wd->norm_max_x), d.add(wd->norm_row), d.add(wd->smooth);
    d.add(wd->bg_scale), d.add(wd->bg_scale_min_x), d.add(wd->bg_scale_max_x);
    d.add(wd->logic_analyser_mode), d.add(wd->rt_flags), d.add(rescale_type);
    d.text(wd->title.c_str());
    for (const CURVE_DEF &cd : wd->curve) {
        d.add(cd.img);
        // The pointer itself is digested above, but the image's fields may be read only while it
        // is still in the store.
        if (!cd.img || !image_alive(cd.img)) continue;
        IMAGE *img = cd.img;
        // A frame-timing plot reads more than its row: it is always drawn.
        static std::uint64_t always = 0;
        if (cd.plot_type == PLOT_PXR_TIMES) d.add(++always);
        d.add(cd.row), d.add(cd.xrow), d.add(cd.plot_type), d.add(cd.m), d.add(cd.c);
        d.add(cd.colour), d.add(cd.line_width), d.add(cd.line_type), d.add(cd.mark_type);
        d.add(cd.mark_size), d.add(cd.tag);
        d.add(img->num_y), d.add(img->cal_inum), d.add(img->nbits_dig), d.add(img->bpos_dig);
        for (const char *t : {img->title, img->stitle, img->x_label, img->y_label, img->z_label})
            d.text(t);
        if (img->getlabel) {
            // Labels can depend on the row and may be null; a null one is digested as an empty
            // text.
            const char *l = img->getlabel(img, cd.row);
            d.text(l ? l : "");
        }
        rows.push_back({img, cd.row});
        if (is_xy(cd.plot_type)) rows.push_back({img, cd.xrow});
        // With calibration the picture also depends on a row of another image, so that row is
        // listed too and a change in it counts as a change of the graph.
        if (wd->normalise == Norm_Calib && img->cal_inum >= 0)
            rows.push_back({get_image(img->cal_inum), wd->norm_row});
    }
    if (wd->bg_inum >= 0) rows.push_back({get_image(wd->bg_inum), wd->bg_row});
    if (wd->flat_field_inum >= 0)
        rows.push_back({get_image(wd->flat_field_inum), wd->flat_field_row});
    for (const RowRead &r : rows) {
        d.add(r.img), d.add(r.row);
        // An image that is not found is listed with null and sizes of -1, so its coming or going
        // alters the digest.
        d.add(r.img ? r.img->num_x : -1), d.add(r.img ? r.img->num_y : -1);
    }
}

// The rows of the last digest_settings, kept from pass to pass.
std::vector<RowRead> rows_read;

// The digest of a graph's settings alone.
std::uint64_t settings_of(WIN1D *wd) {
    Digest d;
    digest_settings(wd, d, rows_read);
    return d.value();
}

} // namespace

std::uint64_t graph_fingerprint(view *w) {
    WIN1D *wd = as_graph(w);
    if (!wd) return 1;
    Digest d;
    digest_settings(wd, d, rows_read);
    std::vector<double> &buf = wd->buffers.digest;
    // The list was filled by the digest_settings call just above and holds until the next digest
    // of some graph. Adding the row values makes the result follow the data as well as the
    // settings.
    for (const RowRead &r : rows_read) d.row(r.img, r.row, buf);
    for (IMAGE *&u : img_used) u = nullptr;
    return d.value();
}

bool graph_rows_still(view *w, StillBands::Clock::time_point now, double *maximum) {
    WIN1D *wd = as_graph(w);
    // An rt_source of 0 means that no usable record exists. settings_of stands last because it
    // also refills rows_read, which the comparisons below need for this graph; earlier tests that
    // fail save its cost.
    if (!wd || w->rt_drawn == 0 || wd->rt_source == 0 || settings_of(wd) != wd->rt_source)
        return false;
    if (rows_read.size() != wd->rt_rows.size()) return false;
    // Rows are matched by position, which holds because equal settings list the same rows in the
    // same order. maximum is written only when all of them are unchanged.
    for (std::size_t k = 0; k < rows_read.size(); ++k)
        if (!wd->rt_rows[k].unchanged(rows_read[k].img, now)) return false;
    *maximum = wd->rt_max;
    return true;
}

void graph_rows_taken(view *w, StillBands::Clock::time_point now) {
    WIN1D *wd = as_graph(w);
    if (!wd) return;
    // Cleared first, so that until graph_rows_read completes the record, or if taking the rows
    // fails below, graph_rows_still answers false.
    wd->rt_source = 0;
    settings_of(wd);
    try {
        wd->rt_rows.resize(rows_read.size());
    } catch (const std::bad_alloc &) {
        // An empty list makes graph_rows_read return early. Running out of memory therefore costs
        // a fresh read on later passes, not an error.
        wd->rt_rows.clear();
        return;
    }
    for (std::size_t k = 0; k < rows_read.size(); ++k) {
        const RowRead &r = rows_read[k];
        // Takes the full width of one row. If a single row cannot be taken the whole list is
        // dropped, since a partial record could miss a change.
        if (!r.img || !wd->rt_rows[k].take(r.img, 0, r.row, r.img->num_x, 1, now)) {
            wd->rt_rows.clear();
            return;
        }
    }
}

void graph_rows_read(view *w, double maximum) {
    WIN1D *wd = as_graph(w);
    if (!wd || wd->rt_rows.empty()) return;
    // Completes the record begun by graph_rows_taken. The digest is made anew here, so it
    // describes the settings as they stand after the read, including ranges changed in between.
    wd->rt_source = settings_of(wd);
    wd->rt_max = maximum;
    // Rows other than those whose bands were taken: read again next pass.
    if (rows_read.size() != wd->rt_rows.size()) wd->rt_source = 0;
}
