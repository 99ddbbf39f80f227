// integrate onto x, smooth and smooth2d at the sizes users run them (a
// million elements, and ten million for the column sums), against plain
// loops written here: integrate and smooth keep the order of every sum,
// so their results are those of the loops bit for bit, in every
// instruction set this processor runs (smooth in place of integers too,
// where later points read earlier points already smoothed; in place of
// floats it works a block of points out at a time from the points before
// it, within the float rounding of the sums); smooth2d takes the
// separable form of its weights, so its results are the window's weighted
// mean within the float rounding of the sum.

#include "maths/kernels.h"
#include "maths/projections.h"
#include "maths/smooth.h"

#include "maths_fixture.h"

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

using namespace maths_test;
using ko_test::take_session_output;

namespace {

std::uint32_t mix(std::uint32_t k) {
    k = (k + 0x9E3779B9u) * 0x85EBCA6Bu;
    k ^= k >> 13;
    k *= 0xC2B2AE35u;
    return k ^ (k >> 16);
}

// Floats of both signs over 30 binary orders of magnitude (a change in the
// order of a sum shows), or positive ones of one order (for a tolerance
// relative to the mean).
std::vector<float> floats(std::size_t n, bool positive = false) {
    std::vector<float> v(n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint32_t m = mix(static_cast<std::uint32_t>(k));
        const float unit = static_cast<float>(m >> 8) / 16777216.0f;
        v[k] = positive ? 1.0f + unit : std::ldexp(unit * 2 - 1, static_cast<int>(m % 30) - 15);
    }
    return v;
}

std::vector<std::int32_t> ints(std::size_t n) {
    std::vector<std::int32_t> v(n);
    for (std::size_t k = 0; k < n; ++k) v[k] = static_cast<std::int32_t>(mix(k + 5u));
    return v;
}

std::uint32_t bits(float f) {
    return std::bit_cast<std::uint32_t>(f);
}
std::uint32_t bits(std::uint32_t u) {
    return u;
}

std::vector<float> weights(int n) {
    RaisedCosineFilter f;
    EXPECT_TRUE(f.build(n));
    return {f.weights().begin(), f.weights().end()};
}

class DirectionResults : public ko_test::CommandFixture {
  protected:
    DirectionResults() : CommandFixture(CN) {}
    void TearDown() override {
        ko::maths::use_isa(nullptr);
        CommandFixture::TearDown();
    }
    template <class R> std::vector<R> values(const ModuleName &m) {
        const char *n = m.c_str();
        mh_com *head = nullptr;
        void *mod = nullptr;
        if (_os_link(&n, &head, &mod, nullptr, nullptr) != 0) return {};
        std::vector<R> v = module_values<R>(mod);
        munlink(head);
        return v;
    }
};

// Column sums in the order of the rows, from zero: floats in single
// precision, integers modulo 2^32.
template <class T, class R> std::vector<R> plain_columns(const std::vector<T> &v, int nx, int ny) {
    std::vector<R> q(static_cast<std::size_t>(nx), R{});
    for (int r = 0; r < ny; ++r)
        for (int i = 0; i < nx; ++i)
            q[static_cast<std::size_t>(i)] +=
                static_cast<R>(v[static_cast<std::size_t>(r) * nx + static_cast<std::size_t>(i)]);
    return q;
}

TEST_F(DirectionResults, IntegrateOntoXIsThePlainColumnSumsBitForBit) {
    struct Size {
        int nx, ny;
        bool every_isa;
    };
    for (const Size &s : {Size{1000, 1000, true}, Size{1000, 10000, false}}) {
        const std::size_t n = static_cast<std::size_t>(s.nx) * static_cast<std::size_t>(s.ny);
        const std::vector<float> f = floats(n);
        const std::vector<std::int32_t> l = s.every_isa ? ints(n) : std::vector<std::int32_t>{};
        ModuleName mf, ml;
        ASSERT_TRUE(make_module(mf, s.nx, s.ny, 0, 1, f));
        if (s.every_isa) {
            ASSERT_TRUE(make_module(ml, s.nx, s.ny, 0, 0, l));
        }
        const auto want_f = plain_columns<float, float>(f, s.nx, s.ny);
        const auto want_l = s.every_isa ? plain_columns<std::int32_t, std::uint32_t>(l, s.nx, s.ny)
                                        : std::vector<std::uint32_t>{};
        const std::vector<std::string> isas =
            s.every_isa ? ko::maths::isa_levels() : std::vector<std::string>{"widest"};
        for (const std::string &isa : isas) {
            SCOPED_TRACE(std::to_string(s.nx) + " x " + std::to_string(s.ny) + " " + isa);
            ASSERT_TRUE(ko::maths::use_isa(isa == "widest" ? nullptr : isa.c_str()));
            auto check = [&](const ModuleName &src, const auto &want) {
                using R = typename std::decay_t<decltype(want)>::value_type;
                const int h = module_open(CN, src.c_str(), 1);
                ASSERT_GE(h, 0) << take_session_output(CN);
                ModuleName q;
                IntegrateOptions o;
                o.directions = 1 << To_X;
                o.out.module = true;
                o.out.name = q.name;
                ASSERT_EQ(
                    umaths_integrate_region(CN, UMathsRegion{h, s.nx - 1, 0, 0, 0, s.ny - 1, 0}, o),
                    0)
                    << take_session_output(CN);
                module_close(CN, h);
                const std::vector<R> got = values<R>(q);
                ASSERT_EQ(got.size(), want.size());
                std::size_t differ = 0;
                for (std::size_t k = 0; k < want.size(); ++k)
                    differ += bits(got[k]) != bits(want[k]);
                EXPECT_EQ(differ, 0u);
            };
            check(mf, want_f);
            if (s.every_isa) check(ml, want_l);
        }
    }
}

// One row smoothed as the command does it point by point: the weights
// whose point lies in first..last (wrapped: one stretch's length before
// it), each point stored as computed, so that in place later points read
// it.  Integer elements store the mean truncated and held in range.
template <class T>
std::vector<T> plain_smooth(std::vector<T> row, bool dst_row_is_src, const std::vector<float> &w,
                            bool wrapped, std::vector<T> *dst) {
    const int cnt = static_cast<int>(row.size()), h = static_cast<int>(w.size()) / 2;
    std::vector<T> &out = dst_row_is_src ? row : *dst;
    for (int k = 0; k < cnt; ++k) {
        float wsum = 0.0f, s = 0.0f;
        for (int j = 0; j < static_cast<int>(w.size()); ++j) {
            int mm = k - h + j;
            if (wrapped) mm = ((mm % cnt) + cnt) % cnt;
            if (mm < 0 || mm >= cnt) continue;
            wsum += w[static_cast<std::size_t>(j)];
            float x;
            if constexpr (std::is_same_v<T, float>)
                x = row[static_cast<std::size_t>(mm)];
            else
                x = static_cast<float>(row[static_cast<std::size_t>(mm)]);
            s += x * w[static_cast<std::size_t>(j)];
        }
        if constexpr (std::is_same_v<T, float>) {
            out[static_cast<std::size_t>(k)] = wsum > 0 ? s / wsum : 1.0f;
        } else {
            const float q = s / wsum;
            out[static_cast<std::size_t>(k)] = !(wsum > 0)          ? 1u
                                               : !(q > 0)           ? 0u
                                               : q >= 4294967295.0f ? 0xFFFFFFFFu
                                                                    : static_cast<std::uint32_t>(q);
        }
    }
    return out;
}

// How far a float row smoothed in place may lie from `want` (the same in
// the weights' order) when each sum is added in another order: each sum's
// own rounding (of its terms' magnitudes, 2 units of the last place per
// weight) and what the point read of the points smoothed before it,
// carried on with their weights.  `given` is the row before smoothing.
std::vector<double> in_place_bound(const std::vector<float> &want, const std::vector<float> &given,
                                   const std::vector<float> &w, bool wrapped) {
    const int cnt = static_cast<int>(want.size()), nw = static_cast<int>(w.size()), h = nw / 2;
    const double unit = std::ldexp(1.0, -24);
    std::vector<double> bound(want.size(), 0.0);
    for (int k = 0; k < cnt; ++k) {
        double wsum = 0, size = 0, carried = 0;
        for (int j = 0; j < nw; ++j) {
            int mm = k - h + j;
            if (wrapped) mm = ((mm % cnt) + cnt) % cnt;
            if (mm < 0 || mm >= cnt) continue;
            const double wj = w[static_cast<std::size_t>(j)];
            const auto at = static_cast<std::size_t>(mm);
            wsum += wj;
            size += wj * std::abs(mm < k ? want[at] : given[at]);
            if (mm < k) carried += wj * bound[at];
        }
        if (wsum > 0)
            bound[static_cast<std::size_t>(k)] =
                (2.0 * nw * unit * size + carried) / wsum +
                2.0 * unit * std::abs(want[static_cast<std::size_t>(k)]);
    }
    return bound;
}

// A million points in the widest instruction set, a hundred thousand in
// every one, wrapped or not.  Into another row, and integers in place, the
// weights' order of each sum is kept: the plain loop's results bit for
// bit; floats in place take the given part of each window first.
TEST_F(DirectionResults, SmoothOfAMillionPointsIsThePlainLoop) {
    constexpr int kWidth = 21;
    const std::vector<float> w = weights(kWidth);
    struct Run {
        int n;
        std::string isa;
        bool wrapped;
    };
    std::vector<Run> runs{{1000000, "", false}};
    for (const std::string &isa : ko::maths::isa_levels())
        for (bool wrapped : {false, true}) runs.push_back({100000, isa, wrapped});
    for (const Run &r : runs) {
        const int kN = r.n;
        const bool wrapped = r.wrapped;
        const std::string isa = r.isa.empty() ? ko::maths::isa_in_use() : r.isa;
        ASSERT_TRUE(ko::maths::use_isa(r.isa.empty() ? nullptr : r.isa.c_str()));
        const std::vector<float> f = floats(static_cast<std::size_t>(kN));
        std::vector<std::uint32_t> u(static_cast<std::size_t>(kN));
        for (int k = 0; k < kN; ++k)
            u[static_cast<std::size_t>(k)] = mix(static_cast<std::uint32_t>(k)) >> 4;
        for (bool in_place : {false, true}) {
            SCOPED_TRACE(std::to_string(kN) + " " + isa + (wrapped ? " wrapped" : "") +
                         (in_place ? " in place" : ""));
            const std::string tail = std::string(in_place ? " 0 " : " 1 ") +
                                     std::to_string(kWidth) + (wrapped ? " wrapped" : "");
            {
                // Two rows: the source, and a destination of other values.
                std::vector<float> both = f;
                both.insert(both.end(), f.rbegin(), f.rend());
                ModuleName m;
                ASSERT_TRUE(make_module(m, kN, 2, 0, 1, both));
                ASSERT_EQ(
                    run("maths smooth " + m.q() + " 0 " + std::to_string(kN - 1) + " 0" + tail),
                    "* 0\n");
                std::vector<float> dst(f.rbegin(), f.rend());
                const std::vector<float> want = plain_smooth(f, in_place, w, wrapped, &dst);
                const std::vector<float> got = values<float>(m);
                std::size_t differ = 0;
                const std::size_t row = in_place ? 0 : static_cast<std::size_t>(kN);
                if (in_place) {
                    // Another order of the sums: each point within the
                    // rounding of its own sum and what it read of the
                    // points before.
                    const std::vector<double> bound = in_place_bound(want, f, w, wrapped);
                    for (std::size_t k = 0; k < want.size(); ++k)
                        differ +=
                            !(std::abs(static_cast<double>(got[row + k]) - want[k]) <= bound[k]);
                } else {
                    for (std::size_t k = 0; k < want.size(); ++k)
                        differ += bits(got[row + k]) != bits(want[k]);
                }
                EXPECT_EQ(differ, 0u) << "float";
            }
            {
                std::vector<std::uint32_t> both = u;
                both.insert(both.end(), u.begin(), u.end());
                ModuleName m;
                ASSERT_TRUE(make_module(m, kN, 2, 0, 0, both));
                ASSERT_EQ(
                    run("maths smooth " + m.q() + " 0 " + std::to_string(kN - 1) + " 0" + tail),
                    "* 0\n");
                std::vector<std::uint32_t> dst = u;
                const std::vector<std::uint32_t> want = plain_smooth(u, in_place, w, wrapped, &dst);
                const std::vector<std::uint32_t> got = values<std::uint32_t>(m);
                std::size_t differ = 0;
                const std::size_t row = in_place ? 0 : static_cast<std::size_t>(kN);
                for (std::size_t k = 0; k < want.size(); ++k) differ += got[row + k] != want[k];
                EXPECT_EQ(differ, 0u) << "int";
            }
        }
    }
}

// A part of a row: the points outside first..last are neither read nor
// written, and a window wider than the stretch takes only its points.
TEST_F(DirectionResults, SmoothOfAStretchLeavesTheRestOfTheRow) {
    const std::vector<float> f = floats(64, true);
    for (int width : {5, 21, 101}) {
        const std::vector<float> w = weights(width);
        ModuleName m;
        ASSERT_TRUE(make_module(m, 64, 1, 0, 1, f));
        ASSERT_EQ(run("maths smooth " + m.q() + " 10 49 0 0 " + std::to_string(width)), "* 0\n");
        const std::vector<float> given(f.begin() + 10, f.begin() + 50);
        const std::vector<float> want = plain_smooth<float>(given, true, w, false, nullptr);
        const std::vector<double> bound = in_place_bound(want, given, w, false);
        const std::vector<float> got = values<float>(m);
        for (std::size_t k = 0; k < 64; ++k) {
            if (k < 10 || k >= 50)
                EXPECT_EQ(bits(got[k]), bits(f[k])) << "width " << width << " point " << k;
            else
                EXPECT_LE(std::abs(static_cast<double>(got[k]) - want[k - 10]), bound[k - 10])
                    << "width " << width << " point " << k;
        }
    }
}

TEST_F(DirectionResults, Smooth2dOfAMillionPixelsIsTheWindowsMeanWithinFloatRounding) {
    constexpr int kX = 1000, kY = 1000;
    const std::vector<float> f = floats(static_cast<std::size_t>(kX) * kY, true);
    for (int width : {5, 9}) {
        const std::vector<float> w = weights(width);
        const int h = width / 2;
        ModuleName src, dst;
        ASSERT_TRUE(make_module(src, kX, kY, 0, 1, f));
        const std::string said =
            run("maths smooth2d " + src.q() + " " + dst.q() + " " + std::to_string(width));
        ASSERT_TRUE(said.ends_with("'Smoothing'\n* 0\n")) << said.substr(0, 200);
        const std::vector<float> got = values<float>(dst);
        ASSERT_EQ(got.size(), f.size());
        // The weighted mean over the window's points in the image, in
        // double; each float sum of `width`^2 positive terms is within
        // width^2 roundings of it.
        const double tolerance = 2.0 * width * width * std::ldexp(1.0, -24);
        double worst = 0;
        for (int y = 0; y < kY; ++y)
            for (int x = 0; x < kX; ++x) {
                double s = 0, ws = 0;
                for (int j = 0; j < width; ++j)
                    for (int i = 0; i < width; ++i) {
                        const int xx = x - h + i, yy = y - h + j;
                        if (xx < 0 || xx >= kX || yy < 0 || yy >= kY) continue;
                        const double ww = static_cast<double>(w[static_cast<std::size_t>(j)]) *
                                          static_cast<double>(w[static_cast<std::size_t>(i)]);
                        ws += ww;
                        s += ww *
                             f[static_cast<std::size_t>(yy) * kX + static_cast<std::size_t>(xx)];
                    }
                const double want = s / ws;
                const double g =
                    got[static_cast<std::size_t>(y) * kX + static_cast<std::size_t>(x)];
                worst = std::max(worst, std::abs(g - want) / want);
            }
        EXPECT_LE(worst, tolerance) << "width " << width;
    }
}

// The window's means come out of the same sums and quotients whatever the
// processor: the same bits on every instruction set, from float and from
// integer pixels, at the edges and inside (a row not a multiple of any
// vector's width).
TEST_F(DirectionResults, Smooth2dGivesTheSameBitsOnEveryInstructionSet) {
    constexpr int kX = 203, kY = 61;
    const std::size_t n = static_cast<std::size_t>(kX) * kY;
    const std::vector<float> f = floats(n);
    const std::vector<std::int32_t> l = ints(n);
    for (bool integers : {false, true}) {
        ModuleName src;
        ASSERT_TRUE(integers ? make_module(src, kX, kY, 0, 0, l)
                             : make_module(src, kX, kY, 0, 1, f));
        std::vector<std::uint32_t> first;
        for (const std::string &isa : ko::maths::isa_levels()) {
            SCOPED_TRACE(isa + (integers ? " integers" : " floats"));
            ASSERT_TRUE(ko::maths::use_isa(isa.c_str()));
            ModuleName dst;
            const std::string said = run("maths smooth2d " + src.q() + " " + dst.q() + " 7");
            ASSERT_TRUE(said.ends_with("* 0\n")) << said.substr(0, 200);
            std::vector<std::uint32_t> got;
            for (float v : values<float>(dst)) got.push_back(bits(v));
            ASSERT_EQ(got.size(), n);
            if (first.empty())
                first = got;
            else
                EXPECT_EQ(got, first);
        }
    }
}

// A module made elsewhere may place its data at any offset: smooth2d of
// float pixels that do not lie on a float's alignment (a 3D module of one
// frame whose data start one byte past the labels) gives the bits of the
// same pixels aligned.
TEST_F(DirectionResults, Smooth2dOfUnalignedPixelsIsThatOfTheSamePixelsAligned) {
    constexpr int kX = 37, kY = 11;
    const std::vector<float> f = floats(static_cast<std::size_t>(kX) * kY);
    ModuleName aligned, unaligned, a_out, u_out;
    ASSERT_TRUE(make_module(aligned, kX, kY, 1, 1, f));
    // Two frames of room; the header then says one frame, one byte on.
    void *mod = make_module(unaligned, kX, kY, 2, 1, std::vector<float>{});
    ASSERT_TRUE(mod);
    auto v = ko::module::view_module(mod, unaligned.name, nullptr);
    ASSERT_TRUE(v.has_value());
    const std::int32_t offset = static_cast<std::int32_t>(v->data_offset) + 1;
    const std::uint32_t one = 1;
    ASSERT_EQ(v->write(offsetof(mod_header3d, data_offset), &offset, sizeof offset), "");
    ASSERT_EQ(v->write(offsetof(mod_header3d, num_t), &one, sizeof one), "");
    ASSERT_EQ(v->write(offset, f.data(), static_cast<std::int64_t>(f.size() * sizeof(float))), "");
    for (const ModuleName *out : {&a_out, &u_out}) {
        const ModuleName &src = out == &a_out ? aligned : unaligned;
        const std::string said = run("maths smooth2d " + src.q() + " " + out->q() + " 5");
        ASSERT_TRUE(said.ends_with("* 0\n")) << said.substr(0, 300);
    }
    std::vector<std::uint32_t> want, got;
    for (float x : values<float>(a_out)) want.push_back(bits(x));
    for (float x : values<float>(u_out)) got.push_back(bits(x));
    ASSERT_EQ(want.size(), f.size());
    EXPECT_EQ(got, want);
}

} // namespace
