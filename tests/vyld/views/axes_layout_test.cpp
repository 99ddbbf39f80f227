// The layout of a graph's axes that the screen and the print share, in the
// test's own process, with the measures of each medium: for ranges from a
// few units in the last digits to the largest doubles, every major tick
// lies inside its range and the curve area, no two labels of an axis read
// the same, the lowest y label keeps clear of what lies below the area,
// the room left of the y axis follows the medium's measures, and an area
// too small for the labels gives up with the reason.

#include "vyld/views/graph/axes_layout.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int kLeft = 4, kFloor = 60, kRight = 700, kTop = 500;

struct Medium {
    const char *name;
    AxesMeasures m;
    std::vector<std::string> said;
};

// The screen measures its texts (7 units a character, 13 high); the plot
// counts characters of 6 units only.
void set_media(Medium &screen, Medium &plot) {
    screen.name = "screen";
    screen.m.char_width = 10;
    screen.m.label_height = 13;
    screen.m.text_width = [](const std::string &t) { return 7 * static_cast<int>(t.size()); };
    screen.m.text_height = [](const std::string &) { return 13; };
    screen.m.say = [&screen](const char *why) { screen.said.emplace_back(why); };
    plot.name = "plot";
    plot.m.char_width = 6;
    plot.m.label_height = 12;
    plot.m.limit = 1e6;
    plot.m.say = [&plot](const char *why) { plot.said.emplace_back(why); };
}

void set_window(WIN1D &w, double x0, double x1, double y0, double y1) {
    w.cv_xl = kLeft, w.cv_yl = kFloor, w.cv_xr = kRight, w.cv_yu = kTop;
    w.fmin_x = x0, w.fmax_x = x1;
    w.min_y = y0, w.max_y = y1;
}

// The major ticks of an axis from lo to hi and their labels.
std::vector<double> ticks(double lo, double hi, double interval) {
    std::vector<double> v;
    for_each_tick(lo, hi, interval, false, [&](double t) { v.push_back(t); });
    return v;
}

TEST(AxesLayout, TicksAndLabelsStayInsideTheRangeAndTheAreaAndNeverRepeat) {
    struct Case {
        double x0, x1, y0, y1;
    };
    const Case cases[] = {
        {0, 1000, 0, 1},
        {-50, 50, -1, 1},
        {10, 20, 1e6, 1e6 + 3},
        {0, 100, -5, -5 + 1e-9},
        {0, 100, 1, 1 + 64 * DBL_EPSILON},
        {-1e300, 1e300, -1e300, 1e300},
        {-DBL_MAX, DBL_MAX, -DBL_MAX, DBL_MAX},
    };
    for (const Case &c : cases) {
        Medium screen, plot;
        set_media(screen, plot);
        for (Medium *md : {&screen, &plot}) {
            SCOPED_TRACE(std::string(md->name) + " x " + std::to_string(c.x0) + ".." +
                         std::to_string(c.x1) + " y " + std::to_string(c.y0) + ".." +
                         std::to_string(c.y1));
            WIN1D w;
            set_window(w, c.x0, c.x1, c.y0, c.y1);
            AxesLayout l;
            ASSERT_TRUE(lay_out_axes(&w, md->m, l));
            EXPECT_GE(l.axis_x, w.cv_xl);
            EXPECT_LE(l.axis_x, w.cv_xr);
            EXPECT_GE(l.axis_y, w.cv_yl);
            EXPECT_LE(l.axis_y, w.cv_yu);

            const std::vector<double> ys = ticks(l.ymin, l.ymax, l.yi.major);
            ASSERT_GE(ys.size(), 2u);
            std::set<std::string> labels;
            for (double v : ys) {
                EXPECT_GE(v, l.ymin);
                EXPECT_LE(v, l.ymax);
                EXPECT_GE(l.sy(v), w.cv_yl - 0.5) << v;
                EXPECT_LE(l.sy(v), w.cv_yu + 0.5) << v;
                labels.insert(tick_label(v, l.y_precision));
            }
            EXPECT_EQ(labels.size(), ys.size()) << "repeated y labels";
            // The lowest label, centred on its tick, stays above the floor.
            EXPECT_GE(l.sy(ys.front()) - md->m.label_height / 2.0, kFloor - 1.0);

            ASSERT_TRUE(l.xi.found);
            const std::vector<double> xs = ticks(w.fmin_x, w.fmax_x, l.xi.major);
            ASSERT_GE(xs.size(), 2u);
            labels.clear();
            for (double v : xs) {
                EXPECT_GE(l.sx(v), w.cv_xl - 0.5) << v;
                EXPECT_LE(l.sx(v), w.cv_xr + 0.5) << v;
                labels.insert(tick_label(v, l.x_precision));
            }
            EXPECT_EQ(labels.size(), xs.size()) << "repeated x labels";
        }
    }
}

TEST(AxesLayout, TheRoomLeftOfTheYAxisFollowsTheMediumsMeasures) {
    // The x axis starts at its range's left end, so the y labels take
    // their whole room from the curve area.
    Medium screen, plot;
    set_media(screen, plot);
    for (Medium *md : {&screen, &plot}) {
        SCOPED_TRACE(md->name);
        WIN1D w;
        set_window(w, 10, 20, 0, 1);
        AxesLayout l;
        ASSERT_TRUE(lay_out_axes(&w, md->m, l));
        int need = l.y_digits * md->m.char_width + 28;
        if (md->m.text_width) {
            int widest = 0;
            for (double v : ticks(l.ymin, l.ymax, l.yi.major))
                widest = std::max(widest, md->m.text_width(tick_label(v, l.y_precision)));
            EXPECT_EQ(l.widest_y_label, widest);
            need = std::max(need, 16 + widest + l.y_title_height);
        }
        EXPECT_EQ(w.cv_xl, kLeft + need);
        EXPECT_EQ(l.axis_x, w.cv_xl);
    }
    // Labels measured wider than their columns take the room they need.
    screen.m.text_width = [](const std::string &t) { return 40 * static_cast<int>(t.size()); };
    WIN1D w;
    set_window(w, 10, 20, 0, 1);
    AxesLayout l;
    ASSERT_TRUE(lay_out_axes(&w, screen.m, l));
    EXPECT_EQ(w.cv_xl, kLeft + 16 + l.widest_y_label);
    EXPECT_GE(l.widest_y_label, 3 * 40); // "0.2" at least
}

TEST(AxesLayout, AnAreaTooSmallForTheLabelsGivesUpWithTheReason) {
    struct Case {
        int xr, yu;
        const char *why;
    };
    const Case cases[] = {
        {kRight, kFloor + 30, "Not enough space for X labels, give up axes\n"},
        {kLeft + 40, kTop, "Not enough space for Y labels, give up axes\n"},
    };
    for (const Case &c : cases) {
        Medium screen, plot;
        set_media(screen, plot);
        for (Medium *md : {&screen, &plot}) {
            SCOPED_TRACE(std::string(md->name) + " " + c.why);
            WIN1D w;
            set_window(w, 10, 20, 0, 1);
            w.cv_xr = c.xr, w.cv_yu = c.yu;
            AxesLayout l;
            EXPECT_FALSE(lay_out_axes(&w, md->m, l));
            ASSERT_EQ(md->said.size(), 1u);
            EXPECT_EQ(md->said[0], c.why);
        }
    }
}

} // namespace
