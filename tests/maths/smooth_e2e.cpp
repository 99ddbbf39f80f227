// smooth, smooth2d, mark-contour and histogram through a real ko.server.

#include "maths_e2e.h"

using namespace maths_e2e;

namespace {

std::vector<float> row_of(const std::vector<float> &v, std::size_t nx, std::size_t row) {
    return std::vector<float>(v.begin() + static_cast<long>(row * nx),
                              v.begin() + static_cast<long>((row + 1) * nx));
}

} // namespace

TEST(MathsSmoothE2e, RaisedCosineRows) {
    Server s;
    ModuleName f, l, d;
    // Row 0: 0 0 9 0 0; row 1: 1 2 3 4 5; rows 2-3 outputs.
    s.module<float>(f, 5, 4, 0, "float", {0, 0, 9, 0, 0, 1, 2, 3, 4, 5});
    struct Case {
        std::string args; // first last src dst N [wrapped]
        std::vector<float> want;
    };
    const std::vector<Case> cases = {
        {"0 4 0 2 5", {0, 2.25f, 4.5f, 2.25f, 0}},
        {"0 4 1 2 5 wrapped", {2.25f, 2, 3, 4, 3.75f}},
        {"0 4 1 2 2", {1, 1.5f, 2.5f, 3.5f, 4.5f}},
        {"0 4 1 2 3", {1, 2, 3, 4, 5}},
        {"0 4 1 2 1", {1, 2, 3, 4, 5}},
        {"0 4 1 2 0", {1, 1, 1, 1, 1}},
        {"0 4 1 2 -3", {1, 1, 1, 1, 1}},
        {"1 3 0 2 5", {1, 3, 4.5f, 3, 1}}, // points 0 and 4 keep the last case's 1
    };
    for (const Case &c : cases) {
        ModuleData(f.name).put<float>({1, 2, 3, 4, 5}, 5);
        EXPECT_EQ(s.cmd("maths smooth " + f.q() + " " + c.args), "* 0\n") << c.args;
        EXPECT_EQ(row_of(ModuleData(f.name).get<float>(), 5, 2), c.want) << c.args;
    }
    // A long row smoothed onto itself: later points see earlier results.
    s.module<std::uint32_t>(l, 5, 1, 0, "long", {0, 0, 9, 0, 0});
    EXPECT_EQ(s.cmd("maths smooth " + l.q() + " 0 4 0 0 5"), "* 0\n");
    // d1 = 4.5 / 2 -> 2; d2 = (2 x 0.5 + 9) / 2 = 5; d3 = 5 x 0.5 / 2 -> 1; d4 = 0.5 / 1.5 -> 0.
    EXPECT_EQ(ModuleData(l.name).get<std::uint32_t>(), (std::vector<std::uint32_t>{0, 2, 5, 1, 0}));
    s.module<double>(d, 5, 1, 0, "double", {});
    expect_replies(
        *s.c,
        {{"maths smooth " + f.q() + " 0 5 0 2 5",
          "! First and last should be in range 0 to 5, not 0, 5\n* -1\n"},
         {"maths smooth " + f.q() + " 0 4 4 2 5", "! Row should be 0..4 not 4\n* -1\n"},
         {"maths smooth " + f.q() + " 0 4 0 -1 5", "! Error Row should be 0..4 not -1\n* -1\n"},
         {"maths smooth " + d.q() + " 0 4 0 0 5",
          "! Module '" + d.name + "' has data type 4: only 32-bit elements are served\n* -1\n"},
         {"maths smooth " + f.q() + " 3 1 0 2 5", "* 0\n"},
         // A module resized to a billion columns and no rows: a filter as
         // wide is still refused before anything is allocated.
         {"module resize " + d.q() + " 1000000001 0 0", "* 0\n"},
         {"maths smooth " + d.q() + " 0 0 0 0 1000000001",
          "! Sorry, cannot malloc workspave for filter\n* -1\n"}});
}

TEST(MathsSmoothE2e, SmoothImages) {
    Server s;
    ModuleName one, img, out, out1;
    s.module<float>(one, 1, 1, 0, "float", {7.5f});
    EXPECT_EQ(s.cmd("maths smooth2d " + one.q() + " " + out1.q() + " 5"),
              "@ 0 1 'Smoothing'\n* 0\n");
    EXPECT_EQ(ModuleData(out1.name).get<float>(), (std::vector<float>{7.5f}));
    // A long image: a point of 16 spreads with the weights 0.5 1 0.5 per axis.
    std::vector<std::uint32_t> v(9, 0);
    v[4] = 16;
    s.module<std::uint32_t>(img, 3, 3, 0, "long", v);
    EXPECT_EQ(s.cmd("maths smooth2d " + img.q() + " " + out.q() + " 5"),
              "@ 0 3 'Smoothing'\n@ 1 3 'Smoothing'\n@ 2 3 'Smoothing'\n* 0\n");
    ModuleData d(out.name);
    EXPECT_EQ(d.type(), 3);
    // Corner (0, 0): weights 1, 0.5 by 1, 0.5 -> 16 x 0.25 / 2.25.
    EXPECT_FLOAT_EQ(d.get<float>()[0], 16 * 0.25f / 2.25f);
    EXPECT_FLOAT_EQ(d.get<float>()[4], 16 / 4.0f);
    EXPECT_EQ(s.cmd("maths smooth2d " + img.q() + " " + img.q() + " 5"),
              "! Smooth2D source and destination name cannot be the same\n* -1\n");
}

TEST(MathsSmoothE2e, MarkContours) {
    Server s;
    ModuleName sq, dst, cum, cdst, neg, ndst, row, rdst, li;
    s.module<float>(sq, 2, 2, 0, "float", {0, 10, 0, 10});
    EXPECT_EQ(s.cmd("maths mark-contour " + sq.q() + " " + dst.q() + " 50 7"),
              "# Measured Max = 10, Setting Threshold = 5\n* 0\n");
    EXPECT_EQ(ModuleData(dst.name).get<std::int32_t>(), (std::vector<std::int32_t>{7, 0, 0, 0}));
    // Cumulative: values 1..10, half of the total 55 is passed at bin 70.
    s.module<float>(cum, 5, 2, 0, "float", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    EXPECT_EQ(s.cmd("maths mark-contour " + cum.q() + " " + cdst.q() + " 50 1 cumulative"),
              "# Measured Max = 10, total=55Setting Threshold = 7\n* 0\n");
    // Row 0 is marked where the value below it (8, 9) is above 7.
    EXPECT_EQ(ModuleData(cdst.name).get<std::int32_t>(),
              (std::vector<std::int32_t>{0, 0, 1, 1, 0, 0, 0, 0, 0, 0}));
    // Negative values and a maximum of 0: every value in bin 0.
    s.module<float>(neg, 2, 2, 0, "float", {-1, -2, -3, 0});
    EXPECT_EQ(s.cmd("maths mark-contour " + neg.q() + " " + ndst.q() + " 50 1 cumulative"),
              "# Measured Max = 0, total=-6Setting Threshold = 0\n* 0\n");
    // One row: the threshold, nothing marked.
    s.module<std::uint32_t>(row, 3, 1, 0, "long", {1, 5, 9});
    EXPECT_EQ(s.cmd("maths mark-contour " + row.q() + " " + rdst.q() + " 50 3"),
              "# Setting Threshold = 4\n* 0\n");
    EXPECT_EQ(ModuleData(rdst.name).get<std::int32_t>(), (std::vector<std::int32_t>{0, 0, 0}));
    // With clear, earlier marks go.
    s.module<std::uint32_t>(li, 2, 2, 0, "long", {9, 9, 9, 9});
    EXPECT_EQ(s.cmd("maths mark-contour " + sq.q() + " " + dst.q() + " 50 3 clear").substr(0, 2),
              "# ");
    EXPECT_EQ(ModuleData(dst.name).get<std::int32_t>(), (std::vector<std::int32_t>{3, 0, 0, 0}));
    EXPECT_EQ(s.cmd("maths mark-contour " + li.q() + " " + li.q() + " 50 3"),
              "! Mark Contour source and destination name cannot be the same\n* -1\n");
}

TEST(MathsSmoothE2e, HistogramsOfPairs) {
    Server s;
    ModuleName src, h11, h10, one, fl;
    // Rows: x 0 5 10 -4, y 0 5 10 20.
    s.module<float>(src, 4, 2, 0, "float", {0, 5, 10, -4, 0, 5, 10, 20});
    EXPECT_EQ(s.cmd("maths histogram " + src.q() + " " + h11.q() + " num 3 hist-x 11 hist-y 11"),
              "* 0\n");
    auto c = ModuleData(h11.name).get<std::uint32_t>();
    EXPECT_EQ(c[0], 1u);
    EXPECT_EQ(c[5 * 11 + 5], 1u);
    EXPECT_EQ(c[10 * 11 + 10], 1u);
    // hist-x 10 over 0..10: 10 in bin 9, 5 in bin 4, -4 clamped to bin 0;
    // y over 5..5: every point in bin 0.
    EXPECT_EQ(s.cmd("maths histogram " + src.q() + " " + h10.q() +
                    " hist-x 10 hist-y 2 min-x 0.0 max-x 10.0 min-y 5.0 max-y 5.0"),
              "* 0\n");
    EXPECT_EQ(
        ModuleData(h10.name).get<std::uint32_t>(),
        (std::vector<std::uint32_t>{2, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // An existing histogram is cleared and refilled; num 0 counts nothing.
    EXPECT_EQ(s.cmd("maths histogram " + src.q() + " " + h10.q() + " num 0"), "* 0\n");
    EXPECT_EQ(ModuleData(h10.name).get<std::uint32_t>(), std::vector<std::uint32_t>(20, 0));
    s.module<float>(one, 4, 1, 0, "float", {});
    s.module<float>(fl, 2, 2, 0, "float", {});
    expect_replies(
        *s.c, {{"maths histogram " + one.q() + " " + h10.q() + " x-row 0 y-row 0",
                "! ERROR: Source module needs at least 2 rows, not 1\n* -1\n"},
               {"maths histogram " + src.q() + " " + h10.q() + " y-row 2",
                "! ERROR: X row=0 and Y row 2 must be inside module size num_y=2\n* -1\n"},
               {"maths histogram " + src.q() + " " + h10.q() + " num 5",
                "! ERROR: num = 5 cannot be > src module size=4\n* -1\n"},
               {"maths histogram " + src.q() + " " + h10.q() + " hist-x 4",
                "! ERROR: Must specify both of hist-x and hist-y\n* -1\n"},
               {"maths histogram " + src.q() + " " + h10.q() + " hist-x 0 hist-y 3",
                "! ERROR: hist-x and hist-y must be 1 or more, not 0 and 3\n* -1\n"},
               {"maths histogram " + src.q() + " " + fl.q(),
                "! ERROR: Histogram module '" + fl.name +
                    "' must hold 32-bit integers, not data type 3\n* -1\n"},
               {"maths histogram " + src.q() + " 'no-such-hist-module'",
                "! Cannot link to module hist Module 'no-such-hist-module', errno = 2\n* -1\n"}});
    // A histogram resized to no rows has no bin to count in.
    EXPECT_EQ(s.cmd("module resize " + h10.q() + " 1000 0 0"), "* 0\n");
    EXPECT_EQ(s.cmd("maths histogram " + src.q() + " " + h10.q()),
              "! ERROR: Histogram module '" + h10.name +
                  "' of (1000, 0) elements has no bins\n* -1\n");
}
