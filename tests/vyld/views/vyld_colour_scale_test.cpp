// The automatic colour scale of 2D views over values of any size: doubles
// beyond the float and 32-bit ranges and unsigned 32-bit words beyond the
// signed range spread over the whole scale, values that are not finite
// take colour 0 in every image, and an image with no finite value says so
// and shows in that one colour.

#include "view2d_pixels.h"
#include "xkit/vyld_run.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>

namespace {

using namespace vyld_test;
using xkit::VyldRun;

TEST(Vyld2DColourScale, DoublesOfAnySizeAndValuesThatAreNotFinite) {
    VyldRun v;
    auto c = v.connect();
    xkit::XConnection x(v.x.display());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double dmax = std::numeric_limits<double>::max();
    struct Case {
        const char *what;
        std::array<double, 3> values;
        std::array<Colour, 3> colours; // entries 0, 119 and 239 of the scale
    };
    const Colour lo = kScale[0], mid = kScale[119], hi = kScale[239];
    const Case cases[] = {
        {"beyond 32 bits", {-1e300, 0, 1e300}, {lo, mid, hi}},
        {"a third of the largest doubles", {-dmax / 3, 0, dmax / 3}, {lo, mid, hi}},
        {"the largest doubles", {-dmax, 0, dmax}, {lo, mid, hi}},
        {"a NaN cell", {nan, 0.5, 1.0}, {lo, lo, hi}},
        {"infinities around a finite value", {-inf, 0.5, inf}, {lo, lo, hi}},
        {"no finite value", {nan, nan, nan}, {lo, lo, lo}},
    };
    for (const Case &k : cases) {
        ModuleWriter m(DATA_DOUBLE, 3, 1);
        for (unsigned i = 0; i < 3; ++i) m.set<double>(i, 0, 0, k.values[i]);
        m.header()->aspect = 0;
        open_2d(*c, m);
        const Area a = find_view(x, m.name.name);
        // Each value shows as a block of whole pixels; the columns the
        // blocks leave to the right show colour 0.
        Geometry g{a.width, a.height, 3, 1, 0};
        g.fit();
        expect_shows(
            x, a,
            [&](int i, int) { return i / g.x_rep < 3 ? k.colours[std::size_t(i / g.x_rep)] : lo; },
            k.what);
    }
    const std::string out = v.process().output();
    EXPECT_NE(out.find("Measured -1e+300 < image < 1e+300\n"), std::string::npos) << out;
    EXPECT_NE(out.find("holds no finite value: shown in one colour\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Guessing this is an integer image"), std::string::npos) << out;

    c->send_line("shutdown");
    EXPECT_TRUE(c->wait_closed());
    EXPECT_EQ(v.process().wait(), 1);
    EXPECT_TRUE(xkit::sanitizer_clean(v.process().output())) << v.process().output();
}

TEST(Vyld2DColourScale, UnsignedWordsAboveTheSignedRange) {
    VyldRun v;
    auto c = v.connect();
    xkit::XConnection x(v.x.display());
    struct Case {
        std::array<std::uint32_t, 4> words;
        std::array<int, 4> entries; // of the scale, 0 .. 2^32 - 1 over 0 .. 239
    };
    const Case cases[] = {
        {{0, 2147483647u, 2147483648u, 4294967295u}, {0, 119, 119, 239}},
        {{1u << 30, 3u << 30, 4294967295u, 0}, {59, 179, 239, 0}},
    };
    for (const Case &k : cases) {
        ModuleWriter m(DATA_LONG, 4, 1);
        for (unsigned i = 0; i < 4; ++i) m.set<std::uint32_t>(i, 0, 0, k.words[i]);
        m.header()->aspect = 0;
        open_2d(*c, m);
        const Area a = find_view(x, m.name.name);
        Geometry g{a.width, a.height, 4, 1, 0};
        g.fit();
        expect_shows(
            x, a,
            [&](int i, int) {
                return i / g.x_rep < 4 ? kScale[std::size_t(k.entries[std::size_t(i / g.x_rep)])]
                                       : kScale[0];
            },
            std::to_string(k.words[0]).c_str());
    }
    // The scale's range is the words' own.
    const std::string out = v.process().output();
    EXPECT_NE(out.find("Measured 0 < image < 4.29497e+09\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Auto scaling: Measured"), std::string::npos) << out;

    c->send_line("shutdown");
    EXPECT_TRUE(c->wait_closed());
    EXPECT_EQ(v.process().wait(), 1);
    EXPECT_TRUE(xkit::sanitizer_clean(v.process().output())) << v.process().output();
}

} // namespace
