// The width classes of a fine time that get table rows: the classes with
// enough events, the window shrunk from its weaker end to the rows there
// are, and the modal class.

#include "calib/tails/tail_width.h"

#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <utility>

namespace {

std::array<double, 16> counts(std::initializer_list<std::pair<int, double>> given) {
    std::array<double, 16> c{};
    for (auto [w, n] : given) c[static_cast<std::size_t>(w)] = n;
    return c;
}

} // namespace

TEST(TailWidthClasses, WindowShrinksFromItsWeakerEnd) {
    struct Case {
        const char *what;
        std::array<double, 16> counts;
        int rows;
        int first, last, modal;
        bool any;
    };
    const std::vector<Case> cases = {
        {"none reaches min-num", counts({{3, 19}, {9, 5}}), 8, 0, -1, 0, false},
        {"fits as it is", counts({{2, 20}, {4, 50}, {6, 30}}), 8, 2, 6, 4, true},
        // 1..12 is 12 classes for 4 rows: the end with fewer events goes
        // each time (the last one on a tie).
        {"weak low end goes", counts({{1, 20}, {5, 100}, {6, 90}, {12, 60}}), 4, 5, 8, 5, true},
        {"weak high end goes", counts({{0, 80}, {2, 100}, {9, 30}}), 4, 0, 3, 2, true},
        {"tie drops the high end", counts({{0, 40}, {1, 90}, {3, 40}}), 2, 0, 1, 1, true},
        {"first of equal maxima is modal", counts({{4, 70}, {7, 70}}), 16, 4, 7, 4, true},
        {"one row", counts({{6, 25}, {7, 26}}), 1, 7, 7, 7, true},
    };
    for (const Case &c : cases) {
        const ko::calib::WidthRange r = ko::calib::width_classes_in_use(c.counts, 20, c.rows);
        EXPECT_EQ(r.first, c.first) << c.what;
        EXPECT_EQ(r.last, c.last) << c.what;
        EXPECT_EQ(r.modal, c.modal) << c.what;
        EXPECT_EQ(r.any, c.any) << c.what;
    }
}
