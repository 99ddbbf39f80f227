// Graph axes: room for the tick labels taken from the curve area, round
// tick intervals (steps of 1, 2, 5 or powers of two), the two axis lines
// with major and minor ticks and "%g" labels, the axis titles of the first
// curve's image and the window title, built from the curves when asked.

#include "vyld/views/graph/graph.h"

#include "vyld/frame/options.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kCharWidth = 10; // pixels reserved per character of text
// No tick search runs longer than this many candidates (a span that is
// not a finite positive number finds none).
constexpr int kMaxCandidates = 4000;
// At most this many ticks of one kind are drawn.
constexpr long kMaxTicks = 100000;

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

int screen(double v) {
    if (!(v > -GRAPH_SCREEN_LIMIT)) return -GRAPH_SCREEN_LIMIT;
    return v > GRAPH_SCREEN_LIMIT ? GRAPH_SCREEN_LIMIT : static_cast<int>(v);
}

// A tick label with the axis's precision (tick_precision).
std::string label_of(double v, int precision) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*g", precision, v);
    strip_sp(buf);
    return buf;
}

// The y mapping and tick interval of the curve area.
struct YScale {
    double my = 0, cy = 0;
    TickInterval yi;
};

// The y scale of the range on the curve area.  The labels are centred on
// their ticks: the lowest keeps its lower half above `floor` (out of the
// legend), the area's bottom rising by half a label when its tick stands
// too near it.  False when no interval fits or the area has no room.
bool y_scale(WIN1D *wd, double ymin, double ymax, int floor, YScale &s) {
    auto map = [&] {
        const double h = wd->cv_yu - wd->cv_yl;
        if (wd->flags & 1) {
            s.my = 0.5 * h / (ymax - ymin);
            s.cy = 0.5 * h + wd->cv_yl - ymin * s.my;
        } else {
            s.my = h / (ymax - ymin);
            s.cy = wd->cv_yl - ymin * s.my;
        }
        s.yi = wd->y_binary ? binary_interval(ymax - ymin, s.my, 40, false, 0)
                            : decimal_interval(ymax - ymin, s.my, 40);
        return s.yi.found;
    };
    if (!map()) return false;
    const int label_h = ACget_text_height(_ACcur_widget, "0");
    const int lowest = screen(std::ceil(ymin / s.yi.major) * s.yi.major * s.my + s.cy);
    if (lowest - label_h / 2 >= floor) return true;
    const int raised = std::max(wd->cv_yl, floor + (label_h + 1) / 2);
    if (raised >= wd->cv_yu) return false;
    wd->cv_yl = raised;
    return map();
}

void put_text(int x, int y, int org, const std::string &text) {
    ACtextorg(org);
    ACplotcurs(x, y);
    ACputs(text.c_str());
}

void append_limited(std::string &title, const char *text) {
    if (title.size() >= WIN1D_TITLE_MAX) return;
    title.append(text, std::min(std::strlen(text), WIN1D_TITLE_MAX - title.size()));
}

void build_title(WIN1D *wd) {
    wd->title.clear();
    const IMAGE *prev = nullptr;
    for (const CURVE_DEF &cd : wd->curve) {
        if (!cd.img) continue;
        char buf[200];
        const char *sep = wd->title.empty() ? "" : ", ";
        if (cd.img == prev)
            std::snprintf(buf, sizeof buf, ", ROW %d", cd.row + num_from_one);
        else if (cd.img->num_y == 1)
            std::snprintf(buf, sizeof buf, "%s%s", sep, cd.img->title);
        else
            std::snprintf(buf, sizeof buf, "%s%s ROW %d", sep, cd.img->title,
                          cd.row + num_from_one);
        append_limited(wd->title, buf);
        prev = cd.img;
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
    // 1. Where the axes stand.
    const double x_orig = wd->fmin_x <= 0 && 0 <= wd->fmax_x ? 0 : wd->fmin_x;
    double ymin = 0, ymax = 0;
    graph_y_range(wd, false, ymin, ymax);
    const double y_orig = ymin <= 0 && 0 <= ymax ? 0 : ymin;

    // 2, 3. Room for the title and below the x axis.  What lies below the
    // curve area (the legend, or the frame) starts under `floor`.
    const int floor = wd->cv_yl;
    wd->cv_yu -= 16;
    const double below = (y_orig - ymin) * (wd->cv_yu - wd->cv_yl) / (ymax - ymin);
    if (below < 40) {
        const int raised = wd->cv_yl + static_cast<int>(40 - below);
        if (raised >= wd->cv_yu) {
            say_once(wd, "Not enough space for X labels, give up axes\n");
            return 1;
        }
        wd->cv_yl = raised;
    }

    // 4, 5. Y mapping and interval.
    YScale ys;
    if (!y_scale(wd, ymin, ymax, floor, ys)) {
        say_once(wd, "Not enough space for Y labels, give up axes\n");
        return 1;
    }
    const double my = ys.my, cy = ys.cy;
    const TickInterval yi = ys.yi;
    auto sy = [&](double y) { return screen(y * my + cy); };

    // 6. Label digits.
    int yd = tick_digits(std::max(std::fabs(ymin), std::fabs(ymax)), yi.major) + 6;
    const int y_precision = tick_precision(std::max(std::fabs(ymin), std::fabs(ymax)), yi.major);

    // 7. Room left of the y axis: the labels' columns, and the y title
    // turned beside the widest label drawn, so that the two never meet.
    const int frame_left = wd->cv_xl;
    const CURVE_DEF *titled = get_first_c(wd);
    const std::string y_title = !titled           ? std::string()
                                : (wd->flags & 1) ? "Time Frame"
                                                  : titled->img->z_label;
    const int title_h = y_title.empty() ? 0 : ACget_text_height(_ACcur_widget, y_title.c_str());
    int widest_label = 0;
    {
        long k = static_cast<long>(std::ceil(ymin / yi.major));
        for (long n = 0; n < kMaxTicks; ++n, ++k) {
            const double v = k * yi.major;
            if (n > 0 && v > ymax) break;
            widest_label = std::max(
                widest_label, ACget_text_width(_ACcur_widget, label_of(v, y_precision).c_str()));
        }
    }
    const double width =
        (x_orig - wd->fmin_x) * (wd->cv_xr - wd->cv_xl) / (wd->fmax_x - wd->fmin_x);
    const int need = std::max(yd * kCharWidth + 28, 16 + widest_label + title_h);
    if (width < need) {
        const int raised = wd->cv_xl + static_cast<int>(need - width);
        if (raised >= wd->cv_xr) {
            say_once(wd, "Not enough space for Y labels, give up axes\n");
            return 1;
        }
        wd->cv_xl = raised;
    }

    // 8. X mapping.
    const double mx = (wd->cv_xr - wd->cv_xl) / (wd->fmax_x - wd->fmin_x);
    const double cx = wd->cv_xl - wd->fmin_x * mx;
    auto sx = [&](double x) { return screen(x * mx + cx); };
    const int axis_x = sx(x_orig), axis_y = sy(y_orig);

    // 9. Axis lines.
    ACpencolour(col_grf_axes);
    ACsetdrawmode(0);
    ACmove_to(sx(wd->fmin_x), axis_y);
    ACline_to(sx(wd->fmax_x), axis_y);
    ACmove_to(axis_x, sy(ymin));
    ACline_to(axis_x, sy(ymax));

    // 10. Y ticks and labels.
    if (yd > 12) {
        say_once(wd, "Warning, truncating Y lables \n");
        yd = 12;
    }
    ACtextcol(col_grf_text, col_grf_back);
    const int label_x = axis_x - 12;
    const bool x_reaches_zero = wd->fmin_x <= 1e-28 && wd->fmax_x >= -1e-28;
    bool origin_label = false;
    {
        long k = static_cast<long>(std::ceil(ymin / yi.major));
        for (long n = 0; n < kMaxTicks; ++n, ++k) {
            const double v = k * yi.major;
            if (n > 0 && v > ymax) break;
            const int y = sy(v);
            ACmove_to(axis_x, y);
            ACline_to(axis_x - 8, y);
            if (v == 0 && x_reaches_zero) {
                put_text(label_x, y - 12, 7, label_of(v, y_precision));
                origin_label = true;
            } else {
                int ly = y;
                if (v != 0 && ly < axis_y && ly > axis_y - 16 && wd->fmin_x < x_orig) ly = axis_y;
                put_text(label_x, ly, 8, label_of(v, y_precision));
            }
        }
    }

    // 11. Y minor ticks.
    {
        long k = static_cast<long>(std::floor(ymin / yi.minor));
        for (long n = 0; n < kMaxTicks && k * yi.minor <= ymax; ++n, ++k) {
            ACmove_to(axis_x, sy(k * yi.minor));
            ACline_to(axis_x - 4, sy(k * yi.minor));
        }
    }

    // 12, 13. Y title column; x interval.
    const int title_col = label_x - yd * kCharWidth;
    const double xspan = wd->fmax_x - wd->fmin_x;
    int xd = tick_digits(std::max(std::fabs(wd->fmin_x), std::fabs(wd->fmax_x)), xspan / 20) + 6;
    const TickInterval xi =
        wd->x_binary ? binary_interval(xspan, mx, (xd + 2) * kCharWidth, debug_1d != 0, xd)
                     : decimal_interval(xspan, mx, xd * kCharWidth * 1.5);
    if (xd > 12) {
        say_once(wd, "Warning, truncating X lables \n");
        xd = 12;
    }

    // 14, 15. X ticks and labels.
    const int x_precision =
        tick_precision(std::max(std::fabs(wd->fmin_x), std::fabs(wd->fmax_x)), xi.major);
    if (xi.found) {
        long k = static_cast<long>(std::ceil(wd->fmin_x / xi.major));
        for (long n = 0; n < kMaxTicks; ++n, ++k) {
            const double v = k * xi.major;
            if (n > 0 && v > wd->fmax_x) break;
            if (v == 0 && origin_label) continue;
            const int x = sx(v);
            ACmove_to(x, axis_y);
            ACline_to(x, axis_y - 8);
            const std::string text = label_of(v, x_precision);
            const int len = static_cast<int>(text.size()) * kCharWidth;
            int lx = x;
            if (lx < wd->cv_xl)
                lx = wd->cv_xl;
            else if (lx > wd->cv_xr - len)
                lx = wd->cv_xr - len;
            if (lx >= axis_x || lx + len <= axis_x) put_text(lx, axis_y - 12, 4, text);
        }
        k = static_cast<long>(std::ceil(wd->fmin_x / xi.minor));
        for (long n = 0; n < kMaxTicks && k * xi.minor <= wd->fmax_x; ++n, ++k) {
            ACmove_to(sx(k * xi.minor), axis_y);
            ACline_to(sx(k * xi.minor), axis_y - 4);
        }
    }

    // 16. Titles need a curve.
    ACtextorg(3);
    const CURVE_DEF *first = get_first_c(wd);
    if (!first) return 0;

    // 17. X title.
    {
        const std::string t = (wd->flags & 1) ? "Time (s)" : first->img->x_label;
        const int len = static_cast<int>(t.size()) * kCharWidth;
        int x = (axis_x + sx(wd->fmax_x)) / 2 - len / 2;
        if (x < axis_x + 4) x = axis_x + 4;
        if (x + len > wd->cv_xr) x = wd->cv_xl;
        if (!(x < axis_x && x + len > axis_x)) put_text(x, axis_y - 44, 3, t);
    }
    // 18. Y title, turned, in the label column (or beside the widest
    // label, when the column would put it past the frame).
    {
        const std::string &t = y_title;
        const int len = static_cast<int>(t.size()) * kCharWidth;
        int y = (axis_y + sy(ymax)) / 2 - len / 2;
        if (y < axis_y + 4) y = axis_y + 4;
        if (y + len > wd->cv_yu) y = wd->cv_yl;
        int right = title_col - 4;
        if (right - title_h < frame_left)
            right = std::min(frame_left + title_h, label_x - widest_label - 4);
        if (!t.empty() && !(y < axis_y && y + len > axis_y)) {
            ACtextorg(3);
            ACplotcurs(right, y);
            ACputsR(t.c_str());
        }
    }

    // 19, 20. Title.
    if (wd->auto_title) build_title(wd);
    const std::size_t fit =
        static_cast<std::size_t>(std::max(0, (wd->cv_xr - wd->cv_xl) / kCharWidth));
    const std::string shown = wd->title.substr(0, fit);
    const int len = static_cast<int>(shown.size()) * kCharWidth;
    put_text((wd->cv_xl + wd->cv_xr) / 2 - len / 2, wd->cv_yu, 3, shown);
    return 0;
}
