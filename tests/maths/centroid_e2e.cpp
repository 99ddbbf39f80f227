// centroid, centroid-old and re-bin through a real ko.server over TCP.

#include "maths_e2e.h"

using namespace maths_e2e;

namespace {

// Compares only the end of the reply, because report lines may come before the result. A reply
// shorter than the tail must be turned away first, or the unsigned subtraction would wrap.
bool ends_with(const std::string &reply, const std::string &tail) {
    return reply.size() >= tail.size() &&
           reply.compare(reply.size() - tail.size(), tail.size(), tail) == 0;
}

// Cuts away what precedes the first "! ", so that refusals compare equal whatever was reported
// before them. A reply without one comes back whole, which makes a failed comparison show all of
// it.
std::string last_error(const std::string &reply) {
    const auto p = reply.find("! ");
    return p == std::string::npos ? reply : reply.substr(p);
}

} // namespace

TEST(MathsCentroidE2e, ThresholdCountsOnlyValuesAboveTheFraction) {
    Server s;
    ModuleName src, c, none;
    // Column 0 holds the profile 1, 4, 10, 6, 2 down rows 0..4; column 1 is negative.
    const std::string h = std::to_string(
        s.module<float>(src, 2, 5, 0, "float", {1, -1, 4, -2, 10, -3, 6, -1, 2, -5}));
    EXPECT_TRUE(ends_with(
        s.cmd("maths centroid " + h + " 0 0 0 1 4 0 y threshold 0.5 module " + c.q()), "* 0\n"));
    // Only 10 and 6 exceed half the maximum: (2 x 10 + 3 x 6) / 16.
    EXPECT_EQ(ModuleData(c.name).get<float>(), (std::vector<float>{38.0f / 16, 0}));
    // The sum for the negative column is 0, and its centroid is then 0 as well, not the NaN of 0 /
    // 0.
    EXPECT_EQ(ModuleData(c.name + "_f").get<float>(), (std::vector<float>{16, 0}));
    EXPECT_EQ(ModuleData(c.name + "_fx").get<float>(), (std::vector<float>{38, 0}));
    // Holds the maximum itself, 10, and not the cut-off of 5. The negative column gives 0 although
    // its largest value is -1.
    EXPECT_EQ(ModuleData(c.name + "_thres").get<float>(), (std::vector<float>{10, 0}));
    ModuleName all;
    EXPECT_TRUE(ends_with(
        s.cmd("maths centroid " + h + " 0 0 0 1 4 0 y threshold 0.0 module " + all.q()), "* 0\n"));
    // With threshold 0.0 every row of the profile counts: 50 / 23. No "_thres" output is made in
    // that case.
    EXPECT_EQ(ModuleData(all.name).get<float>()[0],
              (0 * 1 + 1 * 4 + 2 * 10 + 3 * 6 + 4 * 2) / 23.0f);
    EXPECT_FALSE(ModuleName(all.name + "_thres").exists());
    // The server creates the suffixed outputs beside the named one, and shared memory stays until
    // it is unlinked.
    for (const char *suffix : {"", "_f", "_fx"}) ::shm_unlink(("/" + all.name + suffix).c_str());
    EXPECT_EQ(last_error(
                  s.cmd("maths centroid " + h + " 0 0 0 1 4 0 y threshold 1.5 module " + none.q())),
              "! Relative threshold should be 0..1.0, not 1.5\n* -1\n");
    // The region runs from x = 0 to x = 0, a single column, so there is nothing to sum along x.
    EXPECT_EQ(last_error(s.cmd("maths centroid " + h + " 0 0 0 0 4 0 x module " + none.q())),
              "! Why form SUM FX when dx == 1\n* -1\n");
    EXPECT_EQ(last_error(s.cmd("maths centroid " + h + " 0 0 0 1 4 0 module " + none.q())),
              "! Must specify exactly one of X, Y, T\n* -1\n");
    EXPECT_FALSE(none.exists());
    for (const char *suffix : {"_f", "_fx", "_thres"})
        ::shm_unlink(("/" + c.name + suffix).c_str());
}

TEST(MathsCentroidE2e, DirectionsShapesAndIntegerProducts) {
    Server s;
    ModuleName planes, wide, cy, cx;
    // One column over 5 planes: y centroid of each plane.
    std::vector<std::int32_t> v(1 * 3 * 5, 0);
    // Plane p holds a single 5 in row p % 3, so its centroid is that row number: plane 4 has it at
    // index 13, row 1.
    for (int p = 0; p < 5; ++p) v[static_cast<std::size_t>(p * 3 + p % 3)] = 5;
    const std::string h = std::to_string(s.module<std::int32_t>(planes, 1, 3, 5, "long", v));
    EXPECT_TRUE(
        ends_with(s.cmd("maths centroid " + h + " 0 0 0 0 2 4 y module " + cy.q()), "* 0\n"));
    ModuleData d(cy.name);
    // With y summed away and only one column, the five planes lie along x of the result.
    EXPECT_EQ(d.nx(), 5u);
    EXPECT_EQ(d.ny(), 1u);
    EXPECT_EQ(d.get<float>(), (std::vector<float>{0, 1, 2, 0, 1}));
    EXPECT_EQ(ModuleData(cy.name + "_f").type(), 1);
    // x of 32-bit values 2e9 at columns 3 and 4: 3 x 2e9 + 4 x 2e9 without overflow.
    const std::string hw = std::to_string(
        s.module<std::int32_t>(wide, 5, 1, 0, "long", {0, 0, 0, 2000000000, 2000000000}));
    EXPECT_TRUE(
        ends_with(s.cmd("maths centroid " + hw + " 0 0 0 4 0 0 x module " + cx.q()), "* 0\n"));
    // The products are 6e9 and 8e9, each already beyond 32 bits before they are added.
    EXPECT_EQ(ModuleData(cx.name + "_fx").get<float>(), (std::vector<float>{1.4e10f}));
    for (const auto &n : {cy.name, cx.name})
        for (const char *suffix : {"_f", "_fx"}) ::shm_unlink(("/" + n + suffix).c_str());
}

TEST(MathsCentroidE2e, CentroidOldComposesItsThreeLines) {
    Server s;
    ModuleName src, c;
    // dx = 1, dy = 8, 3 planes: row r holds r + 1 in plane 2 and 1 in plane 0.
    std::vector<std::int32_t> v(8 * 3, 0);
    // Plane 2 starts at index 16, after two planes of 8 rows. Row r then sums to r + 2, and its
    // t-weighted sum is 2 (r + 1), as plane 0 adds nothing to the latter.
    for (int r = 0; r < 8; ++r) {
        v[static_cast<std::size_t>(r)] = 1;
        v[static_cast<std::size_t>(16 + r)] = r + 1;
    }
    const std::string h = std::to_string(s.module<std::int32_t>(src, 1, 8, 3, "long", v));
    const std::string r = s.cmd("maths centroid-old " + h + " 0 0 0 0 7 2 t module " + c.q());
    EXPECT_TRUE(ends_with(r, "* 0\n")) << r;
    ModuleData fx(c.name + "_fx"), f(c.name + "_f"), out(c.name);
    EXPECT_EQ(fx.nx(), 8u);
    EXPECT_EQ(f.type(), 1);
    const auto got = out.get<float>();
    // Row 0 has the smallest divisor, 2, and gives 2 / 2 = 1; row 7 gives 16 / 9.
    for (int k = 0; k < 8; ++k) {
        // Sum of t v over sum of v: (2 (k + 1)) / (k + 2); the division of
        // binary-op leaves 0 where the divisor is 1 or less (never here).
        EXPECT_FLOAT_EQ(got[static_cast<std::size_t>(k)], 2.0f * (k + 1) / (k + 2)) << k;
    }
    ModuleName none;
    EXPECT_EQ(last_error(s.cmd("maths centroid-old " + h + " 0 0 0 0 7 2 x module " + none.q())),
              "! Why form SUM FX when dx == 1\n* -1\n");
    // The whole reply is compared here, so the refusal has to come before any report line.
    EXPECT_EQ(
        s.cmd("maths centroid-old " + h + " 0 0 0 0 7 2 t module " + none.q() + " detfile 'x'"),
        "! Only support module mode output at the moment\n* -1\n");
    for (const char *suffix : {"_f", "_fx"}) ::shm_unlink(("/" + c.name + suffix).c_str());
}

TEST(MathsCentroidE2e, RebinSumsBlocks) {
    Server s;
    ModuleName row, ones;
    std::vector<float> r(10);
    for (int i = 0; i < 10; ++i) r[static_cast<std::size_t>(i)] = static_cast<float>(i + 1);
    const std::string h = std::to_string(s.module<float>(row, 10, 1, 0, "float", r));
    ModuleName x3, copy;
    EXPECT_TRUE(
        ends_with(s.cmd("maths re-bin " + h + " 0 0 0 9 0 0 x 3 module " + x3.q()), "* 0\n"));
    // Ten values make three whole blocks of 3, and the leftover 10 is dropped: 1 + 2 + 3 = 6, 4 +
    // 5 + 6 = 15, 7 + 8 + 9 = 24.
    EXPECT_EQ(ModuleData(x3.name).get<float>(), (std::vector<float>{6, 15, 24}));
    // Without a factor the region is copied unchanged, and its x ends may be given in reverse.
    EXPECT_TRUE(ends_with(s.cmd("maths re-bin " + h + " 9 0 0 0 0 0 module " + copy.q()), "* 0\n"));
    EXPECT_EQ(ModuleData(copy.name).get<float>(), r);
    ModuleName none;
    // 6 and 1 lie just outside the accepted factors 2 to 5. A factor of 1 is refused when written
    // out, although leaving it out is allowed.
    EXPECT_EQ(s.cmd("maths re-bin " + h + " 0 0 0 9 0 0 x 6 module " + none.q()),
              "! EROR Expected rebin X to be in range 2 to 5 not 6\n* -1\n");
    EXPECT_EQ(s.cmd("maths re-bin " + h + " 0 0 0 9 0 0 x 1 module " + none.q()),
              "! EROR Expected rebin X to be in range 2 to 5 not 1\n* -1\n");
    // Ones over 3 x 4 rows x 4 planes, y 2 t 2: 2 rows in 2 planes of 4.
    const std::string ho = std::to_string(
        s.module<std::int32_t>(ones, 3, 4, 4, "long", std::vector<std::int32_t>(48, 1)));
    ModuleName yt;
    EXPECT_TRUE(
        ends_with(s.cmd("maths re-bin " + ho + " 0 0 0 2 3 3 y 2 t 2 module " + yt.q()), "* 0\n"));
    ModuleData d(yt.name);
    EXPECT_TRUE(d.three_d());
    EXPECT_EQ(d.nt(), 2u);
    // The result is 3 x 2 x 2 = 12 elements, each the sum of 2 rows by 2 planes of ones, and
    // integer input gives integer output.
    EXPECT_EQ(d.get<std::int32_t>(), std::vector<std::int32_t>(12, 4));
}
