// integrate, weighted-sum and stability through a real ko.server over TCP.

#include "maths_e2e.h"

#include <cmath>

using namespace maths_e2e;

namespace {

// The reply ends with this result line.
bool ends_with(const std::string &reply, const std::string &tail) {
    // The size test has to come first: with a reply shorter than the tail, the unsigned
    // subtraction would wrap and compare would throw std::out_of_range instead of giving false.
    return reply.size() >= tail.size() &&
           reply.compare(reply.size() - tail.size(), tail.size(), tail) == 0;
}

// The last "! " line of a reply and its result.
std::string error_of(const std::string &reply) {
    // Searching from the end drops progress lines and earlier "! " lines but keeps the result line
    // that follows the error. A reply with no error comes back whole, so a failed comparison shows
    // what the server really said.
    const auto p = reply.rfind("! ");
    return p == std::string::npos ? reply : reply.substr(p);
}

} // namespace

// The region corners are sent as 2 1 1 then 0 0 0, the far one first, and the sums still cover the
// whole module, so corners in descending order must be accepted.
TEST(MathsProjectionsE2e, IntegrateEveryDirectionWithItsShape) {
    Server s;
    ModuleName src;
    // v(i, r, p) = i + 3 r + 6 p over 3 x 2 x 2.
    std::vector<float> v(12);
    // Storage runs along columns, then rows, then planes, so the value k at index k equals i + 3 r
    // + 6 p. The sums are small whole numbers that float holds exactly, which lets the checks
    // below use exact equality.
    for (int k = 0; k < 12; ++k) v[static_cast<std::size_t>(k)] = static_cast<float>(k);
    const std::string h = std::to_string(s.module<float>(src, 3, 2, 2, "float", v));
    auto at = [&](int i, int r, int p) { return static_cast<float>(i + 3 * r + 6 * p); };
    struct Case {
        std::string dir;
        int nx, ny;
        // For the one-axis directions the result has a single row, so the second argument is
        // always 0 and their lambdas ignore it.
        std::function<float(int, int)> want; // element (column, row) of the result
    };
    // The direction names the axes that are kept; the others are summed away. For "x", element 0
    // is 0 + 3 + 6 + 9 = 18; for "xt", element (0, 1) is 6 + 9 = 15. In "yt" the source rows
    // become the columns of the result and the planes its rows.
    const std::vector<Case> cases = {
        {"x", 3, 1,
         [&](int i, int) { return at(i, 0, 0) + at(i, 1, 0) + at(i, 0, 1) + at(i, 1, 1); }},
        {"y", 2, 1,
         [&](int r, int) {
             float s = 0;
             for (int p = 0; p < 2; ++p)
                 for (int i = 0; i < 3; ++i) s += at(i, r, p);
             return s;
         }},
        {"t", 2, 1,
         [&](int p, int) {
             float s = 0;
             for (int r = 0; r < 2; ++r)
                 for (int i = 0; i < 3; ++i) s += at(i, r, p);
             return s;
         }},
        {"xy", 3, 2, [&](int i, int r) { return at(i, r, 0) + at(i, r, 1); }},
        {"xt", 3, 2, [&](int i, int p) { return at(i, 0, p) + at(i, 1, p); }},
        {"yt", 2, 2, [&](int r, int p) { return at(0, r, p) + at(1, r, p) + at(2, r, p); }},
    };
    for (const Case &c : cases) {
        ModuleName dst;
        const std::string r =
            s.cmd("maths integrate " + h + " 2 1 1 0 0 0 " + c.dir + " module " + dst.q());
        ASSERT_TRUE(ends_with(r, "* 0\n")) << c.dir << ": " << r;
        ModuleData d(dst.name);
        EXPECT_EQ(d.type(), 3);
        EXPECT_FALSE(d.three_d());
        // The shape is asserted, not merely expected, because the loop below indexes the data with
        // c.nx and c.ny and could run past the end of a smaller result.
        ASSERT_EQ(d.nx(), static_cast<std::uint32_t>(c.nx)) << c.dir;
        ASSERT_EQ(d.ny(), static_cast<std::uint32_t>(c.ny)) << c.dir;
        const auto got = d.get<float>();
        for (int y = 0; y < c.ny; ++y)
            for (int x = 0; x < c.nx; ++x)
                EXPECT_EQ(got[static_cast<std::size_t>(y * c.nx + x)], c.want(x, y))
                    << c.dir << " at " << x << "," << y;
    }
}

TEST(MathsProjectionsE2e, IntegrateAverageNoClearAndMinLast) {
    Server s;
    ModuleName il, fl, yl;
    // Four planes of 1, 2, 3, 4 over 2 x 2.
    std::vector<std::int32_t> iv;
    // Each pass appends one plane of four equal values, so the planes lie one after another in
    // storage order.
    for (int p = 1; p <= 4; ++p) iv.insert(iv.end(), 4, p);
    const std::string hi = std::to_string(s.module<std::int32_t>(il, 2, 2, 4, "long", iv));
    const std::string hf = std::to_string(
        s.module<float>(fl, 2, 2, 4, "float", std::vector<float>(iv.begin(), iv.end())));
    ModuleName di, df, acc;
    EXPECT_TRUE(ends_with(
        s.cmd("maths integrate " + hi + " 0 0 0 1 1 3 xy average module " + di.q()), "* 0\n"));
    EXPECT_EQ(ModuleData(di.name).type(), 1);
    // Each pixel sums to 1 + 2 + 3 + 4 = 10 over 4 planes. The integer module stores 10 / 4 cut to
    // 2, while the float one below keeps 2.5.
    EXPECT_EQ(ModuleData(di.name).get<std::int32_t>(), std::vector<std::int32_t>(4, 2));
    EXPECT_TRUE(ends_with(
        s.cmd("maths integrate " + hf + " 0 0 0 1 1 3 xy average module " + df.q()), "* 0\n"));
    EXPECT_EQ(ModuleData(df.name).get<float>(), std::vector<float>(4, 2.5f));
    // Accumulating runs: twice without clearing doubles, then averaged on top.
    const std::string line = "maths integrate " + hi + " 0 0 0 1 1 3 t module " + acc.q();
    EXPECT_TRUE(ends_with(s.cmd(line), "* 0\n"));
    EXPECT_TRUE(ends_with(s.cmd(line + " no-clear"), "* 0\n"));
    // One run along t gives 4, 8, 12, 16, four elements per plane; the second run adds the same
    // again.
    EXPECT_EQ(ModuleData(acc.name).get<std::int32_t>(), (std::vector<std::int32_t>{8, 16, 24, 32}));
    EXPECT_TRUE(ends_with(s.cmd(line + " no-clear average"), "* 0\n"));
    // The average divides the accumulated total, old contents included, by the element count of a
    // single run: (8 + 4) / 4 = 3 for the first plane.
    EXPECT_EQ(ModuleData(acc.name).get<std::int32_t>(), (std::vector<std::int32_t>{3, 6, 9, 12}));
    // Without no-clear, the existing module is zeroed first, so nothing of the averaged values
    // remains.
    EXPECT_TRUE(ends_with(s.cmd(line), "* 0\n"));
    EXPECT_EQ(ModuleData(acc.name).get<std::int32_t>(), (std::vector<std::int32_t>{4, 8, 12, 16}));
    // y over 2 planes of 8 x 2 floats, min-last 0.5: 3 of the last row's 8
    // values are above it, so every sum is divided by 3 x 2.
    std::vector<float> y(8 * 2 * 2, 1.0f);
    // Index 24 is the start of row 1 in plane 1: 16 elements for plane 0 plus 8 for row 0.
    for (int i = 0; i < 8; ++i) y[static_cast<std::size_t>(24 + i)] = i < 3 ? 0.75f : 0.25f;
    const std::string hy = std::to_string(s.module<float>(yl, 8, 2, 2, "float", y));
    ModuleName dy, dz;
    EXPECT_TRUE(ends_with(
        s.cmd("maths integrate " + hy + " 0 0 0 7 1 1 y average min-last 0.5 module " + dy.q()),
        "* 0\n"));
    const float row1 = 8.0f + 3 * 0.75f + 5 * 0.25f;
    // The expected values multiply by the reciprocal of 6 because the comparison is exact, and
    // dividing by 6 may round differently in the last bit.
    EXPECT_EQ(ModuleData(dy.name).get<float>(),
              (std::vector<float>{16.0f * (1.0f / 6), row1 * (1.0f / 6)}));
    // None above the level: the sums stay.
    EXPECT_TRUE(ends_with(
        s.cmd("maths integrate " + hy + " 0 0 0 7 1 1 y average min-last 0.9 module " + dz.q()),
        "* 0\n"));
    // The highest value in the last row is 0.75, so the count above 0.9 is zero and no division
    // takes place: 16 and 11.5 come back as summed.
    EXPECT_EQ(ModuleData(dz.name).get<float>(), (std::vector<float>{16.0f, row1}));
}

TEST(MathsProjectionsE2e, IntegrateDestinationsAndRefusals) {
    Server s;
    ModuleName src, dbl, three, small;
    std::vector<std::int32_t> v(4 * 3 * 2, 1);
    const std::string h = std::to_string(s.module<std::int32_t>(src, 4, 3, 2, "long", v));
    const std::string hd = std::to_string(s.module<double>(dbl, 2, 2, 0, "double", {}));
    // start-t: a 3D module of start_t + 1 planes, the result in its last.
    EXPECT_TRUE(ends_with(s.cmd("maths integrate " + h + " 0 0 0 3 2 1 xy module " + three.q() +
                                " start-t 2 start-x 1"),
                          "* 0\n"));
    ModuleData d3(three.name);
    EXPECT_TRUE(d3.three_d());
    // The width is the start-x offset of 1 plus the 4 result columns.
    EXPECT_EQ(d3.nx(), 5u);
    EXPECT_EQ(d3.nt(), 3u);
    // A plane holds 5 x 3 = 15 elements, so this is plane 2, row 0, column 1, the first element of
    // the result. It is 2 because two planes of ones were summed.
    EXPECT_EQ(d3.get<std::int32_t>()[2 * 15 + 1], 2);
    // Four columns by two rows is one row short of the 4 x 3 that an xy projection of this source
    // needs, which sets up the "too small" case.
    EXPECT_EQ(s.cmd("module create " + small.q() + " 4 2 header"), "* 0\n");
    const std::string base = "maths integrate " + h + " 0 0 0 3 2 1 ";
    struct Case {
        std::string line, error;
    };
    // The texts are compared byte for byte up to the result line, spacing and punctuation
    // included, so a change of wording in the server must be matched here.
    const std::vector<Case> cases = {
        {base + "x y module " + small.q(),
         "! Must specify exactly one of X, Y, T ,XY, XT, YT\n* -1\n"},
        {base + "module " + small.q(), "! Must specify exactly one of X, Y, T ,XY, XT, YT\n* -1\n"},
        {"maths integrate " + h + " 2 0 0 2 2 1 x module " + small.q(),
         "! Cannot project on to X AXIS as it is 1 long\n* -1\n"},
        {"maths integrate " + h + " 0 0 0 3 2 0 xt module " + small.q(),
         "! Cannot project on to XT PLANE as it is not 2D\n* -1\n"},
        {"maths integrate " + hd + " 0 0 0 1 1 0 x module " + small.q(),
         "! Umaths integrate cannot handle double data yet\n* -1\n"},
        {base + "x module " + small.q() + " detfile 'f'",
         "! Only support module mode output at the moment\n* -1\n"},
        {base + "xy module " + small.q(),
         "! Error, module '" + small.name +
             "' exists but is too small (4,2)\n! Require at least (4, 3)\n* -1\n"},
        {base + "xy module " + small.q() + " start-x -1",
         "! Output offset start-x must not be negative, not -1\n* -1\n"},
    };
    for (const Case &c : cases) {
        const std::string r = s.cmd(c.line);
        // This takes the first "! " and not the last, as error_of does, because the "too small"
        // refusal has two error lines and both must be checked.
        const auto first = r.find("! ");
        EXPECT_EQ(first == std::string::npos ? r : r.substr(first), c.error) << c.line;
    }
}

TEST(MathsProjectionsE2e, WeightedSums) {
    Server s;
    ModuleName src, big, longmod;
    // 3 x 9 x 2 floats: the only non-zero value is 2 at (1, 7, 1).
    std::vector<float> v(3 * 9 * 2, 0.0f);
    // Plane 1 starts at 27 = 3 x 9, and row 7, column 1 adds 7 x 3 + 1.
    v[27 + 7 * 3 + 1] = 2.0f;
    const std::string h = std::to_string(s.module<float>(src, 3, 9, 2, "float", v));
    ModuleName wy, wx, wt;
    EXPECT_TRUE(
        ends_with(s.cmd("maths weighted-sum " + h + " 0 0 0 2 8 1 y module " + wy.q()), "* 0\n"));
    // The result has 3 columns by 2 planes. The value 2 weighted by its row 7 gives 14 at column
    // 1, plane 1, which is index 1 x 3 + 1 = 4.
    EXPECT_EQ(ModuleData(wy.name).get<float>(), (std::vector<float>{0, 0, 0, 0, 14, 0}));
    // x over a region one row high: one element per plane.
    EXPECT_TRUE(
        ends_with(s.cmd("maths weighted-sum " + h + " 0 7 0 2 7 1 x module " + wx.q()), "* 0\n"));
    EXPECT_EQ(ModuleData(wx.name).nx(), 2u);
    // Here the weight is the column, 1, so plane 1 gives 2 x 1 = 2.
    EXPECT_EQ(ModuleData(wx.name).get<float>(), (std::vector<float>{0, 2}));
    // t over one column: one element per row.
    EXPECT_TRUE(
        ends_with(s.cmd("maths weighted-sum " + h + " 1 0 0 1 8 1 t module " + wt.q()), "* 0\n"));
    auto t = ModuleData(wt.name).get<float>();
    ASSERT_EQ(t.size(), 9u);
    EXPECT_EQ(t[7], 2.0f);
    // 32-bit values times their column, formed in 64 bits.
    const std::string hb =
        std::to_string(s.module<std::int32_t>(big, 4, 1, 0, "long", {0, 0, 0, 2000000000}));
    ModuleName wb;
    EXPECT_TRUE(
        ends_with(s.cmd("maths weighted-sum " + hb + " 0 0 0 3 0 0 x module " + wb.q()), "* 0\n"));
    // 2000000000 x 3 = 6000000000 is beyond the 32-bit range and would wrap if multiplied there.
    // Float represents this number exactly, so equality holds.
    EXPECT_EQ(ModuleData(wb.name).get<float>(), (std::vector<float>{6e9f}));
    // Created without a type, the module gets type 1. At 9 x 2 it has room for the 3 x 2 result,
    // so the type is what gets it refused.
    EXPECT_EQ(s.cmd("module create " + longmod.q() + " 9 2 header"), "* 0\n");
    EXPECT_EQ(error_of(s.cmd("maths weighted-sum " + h + " 0 0 0 2 8 1 y module " + longmod.q())),
              "! Error, module '" + longmod.name +
                  "' exists but is wrong data type 1 not 3\n* -1\n");
    EXPECT_EQ(error_of(s.cmd("maths weighted-sum " + h + " 0 0 0 0 8 1 x module " + longmod.q())),
              "! Why form SUM FX when dx == 1\n* -1\n");
    EXPECT_EQ(error_of(s.cmd("maths weighted-sum " + h + " 0 0 0 2 8 1 x t module " + longmod.q())),
              "! Must specify exactly one of X, Y, T\n* -1\n");
}

TEST(MathsProjectionsE2e, StabilityAlongEachAxisWithSkip) {
    Server s;
    ModuleName src, u;
    // 2 x 1 x 4: pixel 0 holds 1, 2, 3, 4 over the frames, pixel 1 holds 5.
    const std::string h =
        std::to_string(s.module<float>(src, 2, 1, 4, "float", {1, 5, 2, 5, 3, 5, 4, 5}));
    struct Case {
        // The step between the frames used, starting at frame 0: skip 2 takes the values 1 and 3,
        // skip 3 takes 1 and 4.
        int skip;
        double mean, sd, min, max;
    };
    // The deviation divides by the number of frames n, not n - 1: for 1, 2, 3, 4 the squared
    // deviations add up to 5, and 5 / 4 = 1.25.
    for (const Case &c :
         {Case{1, 2.5, std::sqrt(1.25), 1, 4}, Case{2, 2, 1, 1, 3}, Case{3, 2.5, 1.5, 1, 4}}) {
        ModuleName dst;
        EXPECT_TRUE(ends_with(s.cmd("maths stability " + h + " 0 0 0 1 0 3 t skip " +
                                    std::to_string(c.skip) + " module " + dst.q()),
                              "* 0\n"));
        ModuleData d(dst.name);
        EXPECT_EQ(d.type(), 4);
        EXPECT_EQ(d.nx(), 2u);
        // The four rows are mean, deviation, minimum and maximum, with one column per pixel. Pixel
        // 0 is therefore at indices 0, 2, 4 and 6, and pixel 1 at the odd ones.
        EXPECT_EQ(d.ny(), 4u);
        const auto r = d.get<double>();
        EXPECT_DOUBLE_EQ(r[0], c.mean) << c.skip;
        EXPECT_DOUBLE_EQ(r[2], c.sd) << c.skip;
        EXPECT_EQ(r[4], c.min);
        EXPECT_EQ(r[6], c.max);
        // The constant pixel: deviation 0.
        EXPECT_EQ(r[1], 5.0);
        EXPECT_EQ(r[3], 0.0);
    }
    // Along x over one row: one element per frame.
    ModuleName dx;
    EXPECT_TRUE(
        ends_with(s.cmd("maths stability " + h + " 0 0 0 1 0 3 x module " + dx.q()), "* 0\n"));
    EXPECT_EQ(ModuleData(dx.name).nx(), 4u);
    // Frame 0 holds 1 and 5, whose mean is 3.
    EXPECT_EQ(ModuleData(dx.name).get<double>()[0], 3.0);
    // 0xFFFFFFFF unsigned and signed.
    const std::string hu =
        std::to_string(s.module<std::uint32_t>(u, 1, 1, 2, "long", {0xFFFFFFFFu, 0xFFFFFFFFu}));
    ModuleName du, ds;
    EXPECT_TRUE(
        ends_with(s.cmd("maths stability " + hu + " 0 0 0 0 0 1 t module " + du.q()), "* 0\n"));
    // The elements are read as unsigned unless the command says signed, which turns the same bits
    // into -1 below.
    EXPECT_EQ(ModuleData(du.name).get<double>()[0], 4294967295.0);
    EXPECT_TRUE(ends_with(s.cmd("maths stability " + hu + " 0 0 0 0 0 1 t signed module " + ds.q()),
                          "* 0\n"));
    EXPECT_EQ(ModuleData(ds.name).get<double>()[0], -1.0);
    ModuleName none;
    EXPECT_EQ(s.cmd("maths stability " + h + " 0 0 0 1 0 3 t skip 0 module " + none.q()),
              "! Skip must be 1 or more, not 0\n* -1\n");
    // The bad skip must be refused before the destination is created, so no module of that name
    // may be left behind.
    EXPECT_FALSE(none.exists());
    const std::string b = s.cmd("test open 4 4 2 byte");
    // The substr drops the two-character prefix and the final newline of the reply, leaving the
    // handle: "* 7\n" would give "7". This refusal is a "# " line, which error_of would not find,
    // hence ends_with.
    EXPECT_TRUE(ends_with(
        s.cmd("maths stability " + b.substr(2, b.size() - 3) + " 0 0 0 3 3 1 t module " + none.q()),
        "# maths stability does not accept data type 1\n* -1\n"));
    // The region spans row 0 to row 0, so there is a single value along y and nothing to track.
    EXPECT_EQ(error_of(s.cmd("maths stability " + h + " 0 0 0 1 0 3 y module " + none.q())),
              "! Why Track stability wrt Y when dy == 1\n* -1\n");
}
