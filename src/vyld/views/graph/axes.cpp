// Graph axes: their layout for the screen and the plot (room for the tick
// labels taken from the curve area, round tick intervals in steps of 1, 2,
// 5 or powers of two, the labels' digits, the titles of the first curve's
// image and the window's title built from the curves), and the screen's
// drawing of it: the two axis lines with major and minor ticks, "%g"
// labels and the titles.

#include "vyld/views/graph/graph.h"

#include "vyld/views/graph/axes_layout.h"

#include "vyld/frame/options.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace {

// No tick search runs longer than this many candidates (a span that is
// not a finite positive number finds none).
constexpr int kMaxCandidates = 4000;

} // namespace

TickInterval decimal_interval(double span, double px_per_unit, double min_px) {
    TickInterval r;
    if (!(span > 0) || !std::isfinite(span) || !(px_per_unit > 0)) return r;
    int b = static_cast<int>(std::floor(std::log10(span) - 2));
    static constexpr double steps[3][2] = {{1, 0.2}, {2, 1}, {5, 1}};
    for (int n = 0; n < kMaxCandidates; ++b) {
        const double p = std::pow(10.0, b);
        for (const auto &s : steps) {
            ++n;
            if (s[0] * p * px_per_unit >= min_px) {
                r.major = s[0] * p;
                r.minor = s[1] * p;
                r.found = true;
                return r;
            }
        }
    }
    return r;
}

TickInterval binary_interval(double span, double px_per_unit, double min_px, bool report,
                             int digits) {
    TickInterval r;
    if (!(span > 0) || !std::isfinite(span) || !(px_per_unit > 0)) return r;
    int e = static_cast<int>(std::floor(std::log10(span) / 0.3010299956639812 - 5));
    for (int n = 0; n < kMaxCandidates; ++n, ++e) {
        const double iv = std::ldexp(1.0, e);
        if (report)
            std::printf("Trying interval %g, int_base=%d, mx=%g, num_dig=%d\n", iv, e, px_per_unit,
                        digits);
        if (iv * px_per_unit >= min_px) {
            const int k = e + 1;
            r.major = iv;
            r.minor = k == 0 ? iv : k == 1 ? iv / 2 : iv / 4;
            r.found = true;
            return r;
        }
    }
    return r;
}

int tick_precision(double largest, double interval) {
    // The digits from the largest value's down to the interval's, and one
    // more for the steps of 2 and 5; six at least, as "%g" has.
    const double e = std::ceil(std::log10(largest / interval)) + 1;
    return std::isfinite(e) ? static_cast<int>(std::clamp(e, 6.0, 16.0)) : 6;
}

int tick_digits(double largest, double interval) {
    const double e = std::ceil(std::log10(largest / interval));
    return std::isfinite(e) ? static_cast<int>(std::clamp(e, -100.0, 100.0)) : 0;
}

namespace {

// The span of an axis as the tick intervals take it: the largest double
// where the ends are further apart than that.
double span_of(double lo, double hi) {
    return std::min(hi - lo, std::numeric_limits<double>::max());
}

void append_limited(std::string &title, const char *text) {
    if (title.size() >= WIN1D_TITLE_MAX) return;
    title.append(text, std::min(std::strlen(text), WIN1D_TITLE_MAX - title.size()));
}

// Room below the x axis for its labels: the curve area's bottom rises
// until 40 units lie under the axis.
bool room_below(WIN1D *wd, const AxesLayout &l) {
    const double below = (l.y_orig - l.ymin) * axis_scale(wd->cv_yu - wd->cv_yl, l.ymin, l.ymax);
    if (!(below < 40)) return true;
    const int raised = wd->cv_yl + static_cast<int>(40 - below);
    if (raised >= wd->cv_yu) return false;
    wd->cv_yl = raised;
    return true;
}

// The y mapping and interval of the curve area.  The labels are centred
// on their ticks: the lowest keeps its lower half above `floor` (out of
// the legend), the area's bottom rising by half a label when its tick
// stands too near it.  False when no interval fits or the area has no room.
bool y_scale(WIN1D *wd, const AxesMeasures &m, int floor, AxesLayout &l) {
    const double yspan = span_of(l.ymin, l.ymax);
    auto map = [&] {
        const double scale = axis_scale(wd->cv_yu - wd->cv_yl, l.ymin, l.ymax);
        if (m.time_frame) {
            l.my = 0.5 * scale;
            l.cy = 0.5 * (wd->cv_yu - wd->cv_yl) + wd->cv_yl - l.ymin * l.my;
        } else {
            l.my = scale;
            l.cy = wd->cv_yl - l.ymin * l.my;
        }
        l.yi = wd->y_binary ? binary_interval(yspan, l.my, 40, false, 0)
                            : decimal_interval(yspan, l.my, 40);
        return l.yi.found;
    };
    if (!map()) return false;
    const int lowest = l.py(std::ceil(l.ymin / l.yi.major) * l.yi.major);
    if (lowest - m.label_height / 2 >= floor) return true;
    const int raised = std::max(wd->cv_yl, floor + (m.label_height + 1) / 2);
    if (raised >= wd->cv_yu) return false;
    wd->cv_yl = raised;
    return map();
}

// Room left of the y axis: the labels' columns, and where the drawer
// measures texts, the y title turned beside the widest label drawn, so
// that the two never meet.
bool room_left(WIN1D *wd, const AxesMeasures &m, AxesLayout &l) {
    if (m.text_width) {
        l.y_title_height = l.y_title.empty() ? 0
                           : m.text_height   ? m.text_height(l.y_title)
                                             : m.label_height;
        for_each_tick(l.ymin, l.ymax, l.yi.major, false, [&](double v) {
            l.widest_y_label =
                std::max(l.widest_y_label, m.text_width(tick_label(v, l.y_precision)));
        });
    }
    const double width =
        (l.x_orig - wd->fmin_x) * axis_scale(wd->cv_xr - wd->cv_xl, wd->fmin_x, wd->fmax_x);
    const int need =
        std::max(l.y_digits * m.char_width + 28, 16 + l.widest_y_label + l.y_title_height);
    if (!(width < need)) return true;
    const int raised = wd->cv_xl + static_cast<int>(need - width);
    if (raised >= wd->cv_xr) return false;
    wd->cv_xl = raised;
    return true;
}

// The x mapping, the axes' positions and the x interval.
void x_scale(WIN1D *wd, const AxesMeasures &m, AxesLayout &l) {
    l.mx = axis_scale(wd->cv_xr - wd->cv_xl, wd->fmin_x, wd->fmax_x);
    l.cx = wd->cv_xl - wd->fmin_x * l.mx;
    l.axis_x = l.px(l.x_orig);
    l.axis_y = l.py(l.y_orig);
    const double xspan = span_of(wd->fmin_x, wd->fmax_x);
    const double largest = std::max(std::fabs(wd->fmin_x), std::fabs(wd->fmax_x));
    l.x_digits = tick_digits(largest, xspan / 20) + 6;
    const int c = m.char_width;
    l.xi = wd->x_binary ? binary_interval(xspan, l.mx, (l.x_digits + 2) * c, m.report, l.x_digits)
                        : decimal_interval(xspan, l.mx, l.x_digits * c * 1.5);
    l.x_precision = tick_precision(largest, l.xi.major);
}

} // namespace

double axis_scale(double length, double lo, double hi) {
    return 0.5 * length / (0.5 * hi - 0.5 * lo);
}

long tick_index(double q) {
    return static_cast<long>(std::clamp(q, -1e18, 1e18));
}

int AxesLayout::clamp(double v) const {
    if (!(v > -limit)) return static_cast<int>(-limit);
    return v > limit ? static_cast<int>(limit) : static_cast<int>(v);
}

std::string tick_label(double v, int precision) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*g", precision, v);
    strip_sp(buf);
    return buf;
}

void build_graph_title(WIN1D *wd, int first_row) {
    wd->title.clear();
    const IMAGE *prev = nullptr;
    for (const CURVE_DEF &cd : wd->curve) {
        if (!cd.img) continue;
        char buf[200];
        const char *sep = wd->title.empty() ? "" : ", ";
        if (cd.img == prev)
            std::snprintf(buf, sizeof buf, ", ROW %d", cd.row + first_row);
        else if (cd.img->num_y == 1)
            std::snprintf(buf, sizeof buf, "%s%s", sep, cd.img->title);
        else
            std::snprintf(buf, sizeof buf, "%s%s ROW %d", sep, cd.img->title, cd.row + first_row);
        append_limited(wd->title, buf);
        prev = cd.img;
    }
}

bool lay_out_axes(WIN1D *wd, const AxesMeasures &m, AxesLayout &l) {
    l = AxesLayout{};
    l.limit = m.limit;
    // Where the axes stand.
    l.x_orig = wd->fmin_x <= 0 && 0 <= wd->fmax_x ? 0 : wd->fmin_x;
    graph_y_range(wd, false, l.ymin, l.ymax);
    l.y_orig = l.ymin <= 0 && 0 <= l.ymax ? 0 : l.ymin;
    if (const CURVE_DEF *first = get_first_c(wd)) {
        l.titled = true;
        l.x_title = m.time_frame ? "Time (s)" : first->img->x_label;
        l.y_title = m.time_frame ? "Time Frame" : first->img->z_label;
    }
    // Room for the title, and below the x axis.  What lies below the curve
    // area (the legend, or the frame) starts under `floor`.
    const int floor = wd->cv_yl;
    wd->cv_yu -= 16;
    if (!room_below(wd, l)) {
        m.say("Not enough space for X labels, give up axes\n");
        return false;
    }
    if (!y_scale(wd, m, floor, l)) {
        m.say("Not enough space for Y labels, give up axes\n");
        return false;
    }
    const double largest = std::max(std::fabs(l.ymin), std::fabs(l.ymax));
    l.y_digits = tick_digits(largest, l.yi.major) + 6;
    l.y_precision = tick_precision(largest, l.yi.major);
    if (!room_left(wd, m, l)) {
        m.say("Not enough space for Y labels, give up axes\n");
        return false;
    }
    x_scale(wd, m, l);
    if (l.y_digits > 12) {
        m.say("Warning, truncating Y lables \n");
        l.y_digits = 12;
    }
    if (l.x_digits > 12) {
        m.say("Warning, truncating X lables \n");
        l.x_digits = 12;
    }
    return true;
}

// ---- The screen's drawing.

namespace {

constexpr int kCharWidth = 10; // pixels reserved per character of text

void put_text(int x, int y, int org, const std::string &text) {
    ACtextorg(org);
    ACplotcurs(x, y);
    ACputs(text.c_str());
}

// Y ticks and labels, right-aligned beside their ticks; true when the
// origin's label was drawn below its tick (the x axis then leaves it out).
bool screen_y_ticks(const WIN1D *wd, const AxesLayout &l) {
    const int label_x = l.axis_x - 12;
    const bool x_reaches_zero = wd->fmin_x <= 1e-28 && wd->fmax_x >= -1e-28;
    bool origin_label = false;
    for_each_tick(l.ymin, l.ymax, l.yi.major, false, [&](double v) {
        const int y = l.py(v);
        ACmove_to(l.axis_x, y);
        ACline_to(l.axis_x - 8, y);
        if (v == 0 && x_reaches_zero) {
            put_text(label_x, y - 12, 7, tick_label(v, l.y_precision));
            origin_label = true;
            return;
        }
        int ly = y;
        if (v != 0 && ly < l.axis_y && ly > l.axis_y - 16 && wd->fmin_x < l.x_orig) ly = l.axis_y;
        put_text(label_x, ly, 8, tick_label(v, l.y_precision));
    });
    for_each_tick(l.ymin, l.ymax, l.yi.minor, true, [&](double v) {
        ACmove_to(l.axis_x, l.py(v));
        ACline_to(l.axis_x - 4, l.py(v));
    });
    return origin_label;
}

// X ticks and labels, kept within the curve area and off the y axis.
void screen_x_ticks(const WIN1D *wd, const AxesLayout &l, bool origin_label) {
    if (!l.xi.found) return;
    for_each_tick(wd->fmin_x, wd->fmax_x, l.xi.major, false, [&](double v) {
        if (v == 0 && origin_label) return;
        const int x = l.px(v);
        ACmove_to(x, l.axis_y);
        ACline_to(x, l.axis_y - 8);
        const std::string text = tick_label(v, l.x_precision);
        const int len = static_cast<int>(text.size()) * kCharWidth;
        int lx = x;
        if (lx < wd->cv_xl)
            lx = wd->cv_xl;
        else if (lx > wd->cv_xr - len)
            lx = wd->cv_xr - len;
        if (lx >= l.axis_x || lx + len <= l.axis_x) put_text(lx, l.axis_y - 12, 4, text);
    });
    for_each_tick(wd->fmin_x, wd->fmax_x, l.xi.minor, false, [&](double v) {
        ACmove_to(l.px(v), l.axis_y);
        ACline_to(l.px(v), l.axis_y - 4);
    });
}

// The x title below the labels, the y title turned in the label column
// (or beside the widest label, when the column would put it past the
// frame).
void screen_titles(const WIN1D *wd, const AxesLayout &l, int frame_left) {
    ACtextorg(3);
    if (!l.titled) return;
    {
        const int len = static_cast<int>(l.x_title.size()) * kCharWidth;
        int x = (l.axis_x + l.px(wd->fmax_x)) / 2 - len / 2;
        if (x < l.axis_x + 4) x = l.axis_x + 4;
        if (x + len > wd->cv_xr) x = wd->cv_xl;
        if (!(x < l.axis_x && x + len > l.axis_x)) put_text(x, l.axis_y - 44, 3, l.x_title);
    }
    const std::string &t = l.y_title;
    const int len = static_cast<int>(t.size()) * kCharWidth;
    int y = (l.axis_y + l.py(l.ymax)) / 2 - len / 2;
    if (y < l.axis_y + 4) y = l.axis_y + 4;
    if (y + len > wd->cv_yu) y = wd->cv_yl;
    const int label_x = l.axis_x - 12;
    int right = label_x - l.y_digits * kCharWidth - 4;
    if (right - l.y_title_height < frame_left)
        right = std::min(frame_left + l.y_title_height, label_x - l.widest_y_label - 4);
    if (!t.empty() && !(y < l.axis_y && y + len > l.axis_y)) {
        ACtextorg(3);
        ACplotcurs(right, y);
        ACputsR(t.c_str());
    }
}

} // namespace

CURVE_DEF *get_first_c(view *w) {
    if (!w) return nullptr;
    for (auto &c : w->curve)
        if (c.img) return &c;
    return nullptr;
}

int strip_sp(char *str) {
    std::size_t n = std::strlen(str);
    while (n > 0 && str[n - 1] == ' ') str[--n] = 0;
    return 0;
}

int axes(WIN1D *wd) {
    if (!wd) {
        std::fprintf(stderr, "axes passed a bad pointer, perhaps get failed\n");
        return 1;
    }
    AxesMeasures m;
    m.char_width = kCharWidth;
    m.label_height = ACget_text_height(_ACcur_widget, "0");
    m.time_frame = (wd->flags & 1) != 0;
    m.report = debug_1d != 0;
    m.text_width = [](const std::string &t) { return ACget_text_width(_ACcur_widget, t.c_str()); };
    m.text_height = [](const std::string &t) {
        return ACget_text_height(_ACcur_widget, t.c_str());
    };
    m.say = [wd](const char *why) { say_once(wd, why); };
    const int frame_left = wd->cv_xl;
    AxesLayout l;
    if (!lay_out_axes(wd, m, l)) return 1;

    ACpencolour(col_grf_axes);
    ACsetdrawmode(0);
    ACmove_to(l.px(wd->fmin_x), l.axis_y);
    ACline_to(l.px(wd->fmax_x), l.axis_y);
    ACmove_to(l.axis_x, l.py(l.ymin));
    ACline_to(l.axis_x, l.py(l.ymax));
    ACtextcol(col_grf_text, col_grf_back);
    const bool origin_label = screen_y_ticks(wd, l);
    screen_x_ticks(wd, l, origin_label);
    screen_titles(wd, l, frame_left);
    if (!l.titled) return 0;

    // The title, cut to the curve area's width.
    if (wd->auto_title) build_graph_title(wd, num_from_one);
    const std::size_t fit =
        static_cast<std::size_t>(std::max(0, (wd->cv_xr - wd->cv_xl) / kCharWidth));
    const std::string shown = wd->title.substr(0, fit);
    const int len = static_cast<int>(shown.size()) * kCharWidth;
    put_text((wd->cv_xl + wd->cv_xr) / 2 - len / 2, wd->cv_yu, 3, shown);
    return 0;
}
