// Hardcopy of a graph window as an HP-GL/2 plot in "plot.hp": the stream
// primitives, the axes as the plotter draws them (6 units per character,
// fixed-width tick labels) and the plot of the curves, legend and markers.

#include "vyld/views/graph/hpgl_plot.h"

#include "common/exact_number.h"
#include "common/stdio_file.h"
#include "common/string_printf.h"
#include "common/user_file.h"
#include "vyld/drawing/regions.h"
#include "vyld/store/mod_image.h"
#include "vyld/views/graph/axes_layout.h"
#include "vyld/views/graph/graph.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

HPGLOptions HPGLopts;
int hpgl_open_errno = 0;

namespace {

constexpr char ESC = '\033';
constexpr char ETX = '\003';
// Scaling points of the page, plotter units.
constexpr int P1x = 240, P1y = 640, P2x = 11000, P2y = 8000;
constexpr int kCharUnits = 6;    // user units per character of text
constexpr int kLabelHeight = 12; // user units of a character's height (SR)
// Longest print command, file name included.
constexpr std::size_t kMaxPrintCommand = 80;

// The plot file: it takes the old file's place only when the plot is whole.
ko::replacement_file plot_out;

int put(const char *format, ...) __attribute__((format(printf, 1, 2)));
int put(const char *format, ...) {
    if (!plot_out.file()) return -1;
    va_list ap;
    va_start(ap, format);
    const int n = std::vfprintf(plot_out.file(), format, ap);
    va_end(ap);
    return n;
}

// A label instruction: "LB", the text, ETX.
int put_label(const char *before, const char *text, const char *after) {
    if (!plot_out.file()) return -1;
    return put("%sLB%s%c%s\n", before, text, ETX, after);
}

// The page in user units (the scaling of HPGLstart).  A position is kept
// within a page's width and height around it: far enough out that every
// line into the page keeps its direction where it crosses the clip window
// (as the screen keeps its positions within its drawing limit), and never
// so far that a plotter's number range overflows.
struct Page {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    double clamp_x(double x) const {
        const double w = std::max(x2 - x1, 1.0);
        return std::clamp(x, x1 - w, x2 + w);
    }
    double clamp_y(double y) const {
        const double h = std::max(y2 - y1, 1.0);
        return std::clamp(y, y1 - h, y2 + h);
    }
} page;

// A position instruction ("PU", "PD") with the position's exact numbers.
int put_position(const char *before, double x, double y, const char *after) {
    if (!plot_out.file()) return -1;
    // NaN goes to the page's lower left rather than into the file.
    if (!(x == x)) x = page.x1;
    if (!(y == y)) y = page.y1;
    return put("%s%s,%s;%s\n", before, ko::exact_fixed_text(page.clamp_x(x)).c_str(),
               ko::exact_fixed_text(page.clamp_y(y)).c_str(), after);
}

double log_value(const WIN1D *wd, double v) {
    return std::log10(std::max(v, wd->log_min));
}

// The y range of the plot, on a log axis in log10 units: the window's own,
// so that a range the window widens is widened on paper alike.
void y_range(const WIN1D *wd, double &ymin, double &ymax) {
    graph_y_range(wd, false, ymin, ymax);
}

// A tick label in `width` columns ("%*.*g" or "%-*.*g") with the axis's
// precision.
std::string format_value(const char *format, int width, int precision, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, width, precision, v);
    return buf;
}

struct Mapping {
    double mx = 0, cx = 0, my = 0, cy = 0;
    double ymin = 0, ymax = 0;
};

// A length in units as an integer that fits the window's coordinates.
int units(double v) {
    return static_cast<int>(std::clamp(v, -1e6, 1e6));
}

// The mapping of graph values onto the window's curve area.
Mapping mapping(const WIN1D *wd) {
    Mapping m;
    m.mx = axis_scale(wd->cv_xr - wd->cv_xl, wd->fmin_x, wd->fmax_x);
    m.cx = wd->cv_xl - wd->fmin_x * m.mx;
    y_range(wd, m.ymin, m.ymax);
    m.my = axis_scale(wd->cv_yu - wd->cv_yl, m.ymin, m.ymax);
    m.cy = wd->cv_yl - m.ymin * m.my;
    return m;
}

// The last channel plotted of a curve, or -1 (after the message when the
// range holds a single channel) when nothing is to be drawn.
int last_channel(const WIN1D *wd, const CURVE_DEF &cd) {
    const int last = std::min(wd->max_x, cd.img->num_x - 1);
    if (last < wd->min_x) return -1;
    if (last <= wd->min_x) {
        std::fprintf(stderr,
                     "You have zoomed in so far that there is less than one segment to plot\n");
        return -1;
    }
    return last;
}

// What one plot has met on its way.
struct PlotRun {
    int unplottable = 0; // values that are not finite, left out as gaps
    std::string failure; // why the plot cannot be whole; empty while it can
};

// A curve whose values cannot be read (its module went or is too short)
// leaves the plot incomplete: false, with the reason in `run`.
bool unreadable(const CURVE_DEF &cd, const char *what, PlotRun &run) {
    std::fprintf(stderr, "ERROR: Cannot read %s data\n", what);
    run.failure = ko::string_printf("row %d of image %d ('%s') cannot be read", cd.row,
                                    cd.img->inum, cd.img->title);
    return false;
}

bool plot_curve(WIN1D *wd, int c, const Mapping &map, std::vector<double> &ys, PlotRun &run) {
    const CURVE_DEF &cd = wd->curve[static_cast<std::size_t>(c)];
    const int last = last_channel(wd, cd);
    if (last < 0) return true;
    // Values as the module holds them: a module of doubles keeps its range.
    if (!get_corrected1d_values(wd, c, wd->min_x, last - wd->min_x + 1, -1, ys))
        return unreadable(cd, "floating", run);
    const double cm = cd.m * map.my, cc = cd.c * map.my + map.cy;
    bool pen_up = true;
    int joined = 0; // points joined since the last break
    double last_x = 0, last_y = 0;
    // A lone point (between breaks or at an end) is drawn as a dot.
    const auto end_run = [&] {
        if (joined == 1) HPGLline_to(last_x, last_y);
        joined = 0;
    };
    for (int x = wd->min_x; x <= last; ++x) {
        double v = ys[static_cast<std::size_t>(x - wd->min_x)];
        const bool finite = std::isfinite(v);
        if (wd->log_y) v = log_value(wd, v);
        const double X = x * map.mx + map.cx, Y = v * cm + cc;
        // A value that is not finite cannot be plotted: the line breaks.
        if (!finite || !std::isfinite(Y)) {
            run.unplottable += !finite;
            pen_up = true;
            end_run();
            continue;
        }
        if (pen_up)
            HPGLmove_to(X, Y);
        else
            HPGLline_to(X, Y);
        pen_up = false;
        ++joined;
        last_x = X;
        last_y = Y;
    }
    end_run();
    return true;
}

bool plot_logic(WIN1D *wd, int c, const Mapping &map, PlotRun &run) {
    const CURVE_DEF &cd = wd->curve[static_cast<std::size_t>(c)];
    const int bits = cd.plot_type == PLOT_DIG8 ? 8 : cd.plot_type == PLOT_DIG16 ? 16 : 32;
    const int last = last_channel(wd, cd);
    if (last < 0) return true;
    const int s = (wd->cv_yu - wd->cv_yl) / bits;
    const int h = 2 * s / 3;
    img_used[0] = cd.img;
    WordBuffers kept;
    const DLong *words = img_read_words(cd.img, wd->min_x, cd.row, last - wd->min_x + 1, kept);
    if (!words) return unreadable(cd, "integer", run);
    std::printf("Num_bits=%d, Trace Y spacing = %d, height = %d\n", bits, s, h);
    std::uint32_t prev = 0;
    int prev_x = units(wd->min_x * map.mx + map.cx);
    for (int x = wd->min_x; x <= last; ++x) {
        const int X = units(x * map.mx + map.cx);
        const auto word = static_cast<std::uint32_t>(words[x - wd->min_x]);
        for (int j = 0; j < bits; ++j) {
            const int base = wd->cv_yl + s * j + c;
            const bool was = (prev >> j) & 1u, now = (word >> j) & 1u;
            const int level = base + (was ? h : 0);
            HPGLmove_to(prev_x, level);
            HPGLline_to(X, level);
            if (was != now) HPGLline_to(X, base + (now ? h : 0));
        }
        prev = word;
        prev_x = X;
    }
    return true;
}

void plot_markers(WIN1D *wd, const Mapping &map) {
    auto sy = [&](double y) { return (wd->log_y ? log_value(wd, y) : y) * map.my + map.cy; };
    auto sx = [&](double x) { return x * map.mx + map.cx; };
    HPGLpencolour(253);
    HPGLdashdot();
    // The vertical lines span the y range drawn, as on the screen.
    for (double x : {wd->mark_xl, wd->mark_xr}) {
        HPGLmove_to(sx(x), map.ymin * map.my + map.cy);
        HPGLline_to(sx(x), map.ymax * map.my + map.cy);
    }
    for (double y : {wd->mark_yl, wd->mark_yu}) {
        HPGLmove_to(sx(wd->fmin_x), sy(y));
        HPGLline_to(sx(wd->fmax_x), sy(y));
    }
    HPGLsolid();
}

void drop_curve(CURVE_DEF &cd) {
    if (cd.tag >= 0) ms_relreg(cd.tag);
    cd = CURVE_DEF{};
}

// The plot after the preamble; the file is closed by the caller.  -1 when
// a curve cannot be read (the reason in `run`): the plot is not whole.
int plot_body(WIN1D *wd, PlotRun &run) {
    int numc = 0;
    for (const CURVE_DEF &cd : wd->curve) numc += cd.img != nullptr;

    wd->cv_xl = wd->ps_xl + 4;
    wd->cv_yl = wd->ps_yl + 4;
    wd->cv_xr = wd->ps_xr - 4;
    wd->cv_yu = wd->ps_yu - 4;
    if (wd->cv_xr < wd->cv_xl || wd->cv_yu < wd->cv_yl) {
        std::fprintf(stderr, "Adjusted picture space too small\n");
        return 1;
    }
    if (wd->legend_on) wd->cv_yl = wd->ps_yl + numc * 16 + 8;
    hpgl_axes(wd);

    const int longest = (wd->cv_xr - wd->cv_xl - 20) / kCharUnits;
    int legend_y = wd->ps_yl + numc * 16 - 12;
    HPGLclip(wd->ps_xl, wd->ps_yl, wd->ps_xr, wd->ps_yu);
    const Mapping map = mapping(wd);

    img_used[2] = nullptr;
    std::vector<double> values; // one curve's corrected values at a time

    for (int c = 0; c < VY_MAX_CURVES; ++c) {
        CURVE_DEF &cd = wd->curve[static_cast<std::size_t>(c)];
        if (!cd.img) continue;
        if (cd.row >= cd.img->num_y) {
            drop_curve(cd);
            continue;
        }
        HPGLpencolour(cd.colour);
        HPGL_LO(1);
        if (wd->legend_on) {
            HPGLclip(wd->ps_xl, wd->ps_yl, wd->ps_xr, wd->ps_yu);
            HPGLtextcol(cd.colour);
            char label[200];
            if (cd.img->num_y > 1)
                std::snprintf(label, sizeof label, "%s row %d", cd.img->title, cd.row);
            else
                std::snprintf(label, sizeof label, "%s", cd.img->title);
            std::string text(label, std::min<std::size_t>(std::strlen(label), 93));
            if (longest < 0)
                text.clear();
            else if (longest <= 91 && text.size() > static_cast<std::size_t>(longest))
                text.resize(static_cast<std::size_t>(longest));
            HPGLmove_to(wd->cv_xl, legend_y + 6);
            HPGLline_by(16, 0);
            HPGLplotcurs(wd->cv_xl + 20, legend_y);
            HPGLputs(text.c_str());
            legend_y -= 16;
        }
        // Curves stay inside the curve area.
        HPGLclip(wd->cv_xl, wd->cv_yl, wd->cv_xr, wd->cv_yu);
        switch (cd.plot_type) {
        case PLOT_NORMAL:
            if (!plot_curve(wd, c, map, values, run)) return -1;
            break;
        case PLOT_DIG8:
        case PLOT_DIG16:
        case PLOT_DIG32:
            if (!plot_logic(wd, c, map, run)) return -1;
            break;
        default:
            std::fprintf(stderr, "Funny 1d graphs not implemented yet\n");
            break;
        }
    }
    if (wd->markers_on) {
        HPGLclip(wd->cv_xl, wd->cv_yl, wd->cv_xr, wd->cv_yu);
        plot_markers(wd, map);
    }
    if (run.unplottable > 0)
        std::fprintf(stderr, "%d values that are not finite are left out of %s\n", run.unplottable,
                     HPGL_FILE);
    return 0;
}

} // namespace

// ---- The stream.

int HPGLstart(int x1, int y1, int x2, int y2) {
    plot_out = ko::replacement_file(HPGL_FILE);
    if (!plot_out.stream()) {
        hpgl_open_errno = errno;
        std::printf("Cannot open output file %s. Errno = %d: %s\n", HPGL_FILE, hpgl_open_errno,
                    plot_out.why().c_str());
        return -1;
    }
    hpgl_open_errno = 0;
    page = Page{double(x1), double(y1), double(x2), double(y2)};
    int n = 0;
    if (HPGLopts.from_ps) n += put("%%!\n");
    if (HPGLopts.from_lj3) n += put("%c%%1B\n", ESC);
    n += put("IN;DF;RO90;\n");
    n += put("IP%d,%d,%d,%d;PA;\n", P1x, P1y, P2x, P2y);
    n += put("SD1,277;SD7,52;SD2,1;SS;\n");
    n += put("IP%d,%d,%d,%d;PA;\n", P1x, P1y, P2x, P2y);
    n += put("SC%d,%d,%d,%d;\n", x1, x2, y1, y2);
    // exact-numbers: not data (the relative character size)
    n += put("SR%g,%g;\n", 600.0 / (x2 - x1), 1200.0 / (y2 - y1));
    n += put("PW0.2,1;\n");
    return n;
}

int HPGLstop() {
    if (!plot_out.file()) return -1;
    int n = 0;
    if (HPGLopts.from_lj3) n += put("%c%%1A!\n", ESC);
    if (HPGLopts.form_feed) n += put("\f");
    if (HPGLopts.from_ps) n += put("%c\1770\n", ESC);
    if (!plot_out.commit()) {
        hpgl_open_errno = errno;
        std::printf("Cannot write output file %s. Errno = %d: %s\n", HPGL_FILE, hpgl_open_errno,
                    plot_out.why().c_str());
        return -1;
    }
    if (!HPGLopts.lpr_command.empty()) {
        const std::string command = HPGLopts.lpr_command + " " + HPGL_FILE;
        if (command.size() > kMaxPrintCommand)
            std::fprintf(stderr, "Print command longer than %zu characters, not run\n",
                         kMaxPrintCommand);
        else if (std::system(command.c_str()) != 0)
            std::fprintf(stderr, "Print command '%s' failed\n", command.c_str());
    }
    return n;
}

int HPGLclip(int x1, int y1, int x2, int y2) {
    return put("IW%d,%d,%d,%d;\n", x1, y1, x2, y2);
}

int HPGLpencolour(int colour) {
    int type = 1;
    if (HPGLopts.num_pens == 1 && colour >= 245 && colour <= 253)
        type = colour == 253 ? 2 : colour - 244;
    return type == 1 ? put("SP1;LT;\n") : put("SP1;LT%d,1.0;\n", type);
}

int HPGLtextcol(int) {
    return put("SP1;\n");
}

int HPGLmove_to(double x, double y) {
    return put_position("PU", x, y, "");
}

int HPGLplotcurs(double x, double y) {
    return put_position("PU", x, y, "");
}

int HPGLline_to(double x, double y) {
    return put_position("PD", x, y, "");
}

int HPGLline_by(double dx, double dy) {
    if (!plot_out.file()) return -1;
    return put("PD;PR%s,%s;PA;\n", ko::exact_fixed_text(dx).c_str(),
               ko::exact_fixed_text(dy).c_str());
}

int HPGL_LO(int origin) {
    return put("LO%d;\n", origin);
}

int HPGLputs(const char *text) {
    return put_label("", text, "");
}

int HPGLputsR(const char *text) {
    return put_label("DI0,1;", text, "DI1,0;");
}

int HPGLdashdot() {
    return put("LT4,2.0;\n");
}

int HPGLsolid() {
    return put("LT4;\n");
}

// ---- The plot.

namespace {

// Y ticks and labels, right-aligned and centred on their tick (in columns
// of the axis's width); true when the origin's label was put below its
// tick (the x axis then leaves it out).
bool plot_y_ticks(const WIN1D *wd, const AxesLayout &l, int y_width) {
    HPGL_LO(18);
    const bool x_reaches_zero = wd->fmin_x <= 1e-28 && wd->fmax_x >= -1e-28;
    bool origin_label = false;
    for_each_tick(l.ymin, l.ymax, l.yi.major, false, [&](double v) {
        const double Y = l.sy(v);
        HPGLmove_to(l.axis_x, Y);
        HPGLline_by(-8, 0);
        double label_y = Y;
        if (v == 0 && x_reaches_zero) {
            label_y = Y - 20;
            origin_label = true;
        } else if (std::fabs(Y - l.axis_y) < 8 && wd->fmin_x < l.x_orig) {
            label_y = l.axis_y + 8;
        }
        HPGLplotcurs(l.axis_x - 12, label_y);
        HPGLputs(format_value("%*.*g", y_width, l.y_precision, v).c_str());
    });
    for_each_tick(l.ymin, l.ymax, l.yi.minor, true, [&](double v) {
        HPGLmove_to(l.axis_x, l.sy(v));
        HPGLline_by(-4, 0);
    });
    return origin_label;
}

// X ticks and labels, centred on their tick, or starting or ending at the
// curve area's edge where they would pass it; none across the y axis.
void plot_x_ticks(const WIN1D *wd, const AxesLayout &l, bool origin_label) {
    if (!l.xi.found) return;
    for_each_tick(wd->fmin_x, wd->fmax_x, l.xi.major, false, [&](double v) {
        if (v == 0 && origin_label) return;
        double X = l.sx(v);
        HPGLmove_to(X, l.axis_y);
        HPGLline_by(0, -8);
        const std::string text = tick_label(v, l.x_precision);
        const double half = 3.6 * static_cast<double>(text.size());
        int origin = 16;
        if (X - half < wd->cv_xl) {
            origin = 13;
            X = wd->cv_xl;
        } else if (X + half > wd->cv_xr) {
            origin = 19;
            X = wd->cv_xr;
        }
        if (X < l.axis_x && X + kCharUnits * static_cast<double>(text.size()) > l.axis_x) return;
        HPGL_LO(origin);
        HPGLplotcurs(X, l.axis_y - 12);
        HPGLputs(text.c_str());
    });
    for_each_tick(wd->fmin_x, wd->fmax_x, l.xi.minor, false, [&](double v) {
        HPGLmove_to(l.sx(v), l.axis_y);
        HPGLline_by(0, -4);
    });
}

// The axis titles of the first curve's image: x below the labels, y
// turned left of the label columns.
void plot_titles(const WIN1D *wd, const AxesLayout &l, int y_width) {
    HPGL_LO(1);
    {
        const int len = kCharUnits * static_cast<int>(l.x_title.size());
        int x = (l.axis_x + l.px(wd->fmax_x)) / 2 - len / 2;
        if (x < l.axis_x + 4) x = l.axis_x + 4;
        if (x + len > wd->cv_xr) x = wd->cv_xl;
        if (!(x < l.axis_x && x + len > l.axis_x)) {
            HPGLplotcurs(x, l.axis_y - 44);
            HPGLputs(l.x_title.c_str());
        }
    }
    const int len = kCharUnits * static_cast<int>(l.y_title.size());
    int y = (l.axis_y + l.py(l.ymax)) / 2 - len / 2;
    if (y < l.axis_y + 4) y = l.axis_y + 4;
    if (y + len > wd->cv_yu) y = wd->cv_yl;
    if (!(y < l.axis_y && y + len > l.axis_y)) {
        HPGLplotcurs(l.axis_x - (kCharUnits * y_width + 8) - 4, y);
        HPGLputsR(l.y_title.c_str());
    }
}

} // namespace

int hpgl_axes(WIN1D *wd) {
    if (!wd) {
        std::fprintf(stderr, "axes passed a bad pointer, perhaps get failed\n");
        return 1;
    }
    AxesMeasures m;
    m.char_width = kCharUnits;
    m.label_height = kLabelHeight;
    m.limit = 1e6;
    m.say = [](const char *why) { std::fprintf(stderr, "%s", why); };
    AxesLayout l;
    if (!lay_out_axes(wd, m, l)) return 1;
    const int y_width = std::max(l.y_digits, 6);

    HPGLpencolour(col_grf_axes);
    HPGLmove_to(l.sx(wd->fmin_x), l.axis_y);
    HPGLline_to(l.sx(wd->fmax_x), l.axis_y);
    HPGLmove_to(l.axis_x, l.sy(l.ymin));
    HPGLline_to(l.axis_x, l.sy(l.ymax));
    HPGLtextcol(col_grf_text);
    const bool origin_label = plot_y_ticks(wd, l, y_width);
    plot_x_ticks(wd, l, origin_label);
    if (!l.titled) return 0;
    plot_titles(wd, l, y_width);

    // The title, cut to the curve area's width.
    if (wd->auto_title) build_graph_title(wd, 0);
    const auto fit = static_cast<std::size_t>(std::max(0, (wd->cv_xr - wd->cv_xl) / kCharUnits));
    HPGL_LO(4);
    HPGLplotcurs((wd->cv_xl + wd->cv_xr) / 2, wd->cv_yu);
    HPGLputs(wd->title.substr(0, fit).c_str());
    return 0;
}

int hpgl_plot_1d(WIN1D *wd, std::string *why) {
    if (!wd) {
        std::fprintf(stderr, "plot_rt_1d passed a bad pointer, perhaps get failed\n");
        return 1;
    }
    const auto failed = [why](const char *what, const std::string &reason) {
        if (why)
            *why =
                ko::string_printf("Cannot %s output file %s: %s", what, HPGL_FILE, reason.c_str());
        return -1;
    };
    if (HPGLstart(wd->ps_xl, wd->ps_yl, wd->ps_xr, wd->ps_yu) < 0)
        return failed("open", plot_out.why());
    // The plot lays out its own curve area; the screen keeps its own.
    const int xl = wd->cv_xl, yl = wd->cv_yl, xr = wd->cv_xr, yu = wd->cv_yu;
    PlotRun run;
    const int r = plot_body(wd, run);
    wd->cv_xl = xl, wd->cv_yl = yl, wd->cv_xr = xr, wd->cv_yu = yu;
    for (IMAGE *&u : img_used) u = nullptr;
    // A plot that could not be drawn whole leaves the old file as it was.
    if (r < 0) {
        plot_out.discard();
        std::printf("Cannot write output file %s: %s; the old file is kept\n", HPGL_FILE,
                    run.failure.c_str());
        return failed("write", run.failure);
    }
    if (HPGLstop() < 0) return failed("write", plot_out.why());
    return r;
}
