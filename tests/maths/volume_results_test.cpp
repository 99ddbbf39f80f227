// accumulate, binary-op, integrate and search-outliers give results that
// are bit for bit those of plain loops written here, summing in the order
// and the precision each command keeps: over modules read in place (whole
// planes and blocks of rows), over the same data read from raw files
// through the reader's buffer, in every instruction set this processor
// runs.  The data mix magnitudes and signs (so a change of summing order
// shows), hold not-a-number and infinities in the last plane, and lie at
// odd sizes in regions with offsets on every axis.

#include "koserver/files/file_open_cmds.h"
#include "lang/parse_tree.h"
#include "maths/binop.h"
#include "maths/kernels.h"
#include "maths/measures.h"
#include "maths/projections.h"
#include "maths/umaths.h"
#include "unified/sources/file_source.h"

#include "ko_test/tempdir.h"
#include "maths_fixture.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

using namespace maths_test;
using ko_test::take_session_output;

namespace {

constexpr int NX = 37, NY = 13, NT = 3;
constexpr int N = NX * NY * NT;
// The region x 3..35, y 2..11, t 1..2 (33 x 10 x 2), and all of it.
constexpr int X0 = 3, Y0 = 2, T0 = 1, DX = 33, DY = 10, DT = 2;

std::uint32_t mix(std::uint32_t k) {
    k = (k + 0x9E3779B9u) * 0x85EBCA6Bu;
    k ^= k >> 13;
    k *= 0xC2B2AE35u;
    return k ^ (k >> 16);
}

// Floats of both signs over 40 binary orders of magnitude; the last plane
// holds a not-a-number, +inf and -inf outside the region.
std::vector<float> float_data() {
    std::vector<float> v(N);
    for (int k = 0; k < N; ++k) {
        const std::uint32_t m = mix(static_cast<std::uint32_t>(k));
        const float unit = static_cast<float>(m >> 8) / 16777216.0f * 2.0f - 1.0f;
        v[static_cast<std::size_t>(k)] = std::ldexp(unit, static_cast<int>(m % 40) - 20);
    }
    const auto at = [](int x, int y, int t) {
        return static_cast<std::size_t>((t * NY + y) * NX + x);
    };
    v[at(1, 3, 2)] = std::numeric_limits<float>::quiet_NaN();
    v[at(30, 12, 2)] = std::numeric_limits<float>::infinity();
    v[at(36, 9, 2)] = -std::numeric_limits<float>::infinity();
    return v;
}

// 32-bit integers over their whole range (row sums pass 2^32).
std::vector<std::int32_t> int_data() {
    std::vector<std::int32_t> v(N);
    for (int k = 0; k < N; ++k)
        v[static_cast<std::size_t>(k)] =
            static_cast<std::int32_t>(mix(static_cast<std::uint32_t>(k) + 77u));
    return v;
}

std::vector<double> double_data() {
    const std::vector<float> f = float_data();
    std::vector<double> v(N);
    for (int k = 0; k < N; ++k)
        v[static_cast<std::size_t>(k)] =
            static_cast<double>(f[static_cast<std::size_t>(k)]) * (1.0 + 1e-9 * (k % 17));
    return v;
}

struct Box {
    int x, y, t, dx, dy, dt;
};
constexpr Box kRegion{X0, Y0, T0, DX, DY, DT};
constexpr Box kAll{0, 0, 0, NX, NY, NT};

template <class T> T at(const std::vector<T> &v, const Box &b, int i, int r, int p) {
    return v[static_cast<std::size_t>(((b.t + p) * NY + b.y + r) * NX + b.x + i)];
}

// ---- The plain loops ----

template <class T> double sum_of(const std::vector<T> &v, const Box &b) {
    double total = 0.0;
    for (int p = 0; p < b.dt; ++p)
        for (int r = 0; r < b.dy; ++r) {
            if constexpr (std::is_same_v<T, std::int32_t>) {
                std::int64_t s = 0;
                for (int i = 0; i < b.dx; ++i) s += at(v, b, i, r, p);
                total += static_cast<double>(s);
            } else {
                for (int i = 0; i < b.dx; ++i) total += static_cast<double>(at(v, b, i, r, p));
            }
        }
    return total;
}

// integrate onto any axis or plane, each element from its start value
// (zeros when the command clears): onto y each row is summed in the data's
// own arithmetic (floats in single precision, integers modulo 2^32) from 0
// and then added to its element; onto the others each element is one
// running sum, element by element in the order of the data.
template <class T, class R>
std::vector<R> integrated(const std::vector<T> &v, const Box &b, IntDir dir, std::vector<R> q) {
    for (int p = 0; p < b.dt; ++p)
        for (int r = 0; r < b.dy; ++r) {
            if (dir == To_Y) {
                R s{};
                for (int i = 0; i < b.dx; ++i) s += static_cast<R>(at(v, b, i, r, p));
                q[static_cast<std::size_t>(r)] += s;
                continue;
            }
            for (int i = 0; i < b.dx; ++i) {
                const int k = dir == To_T    ? p
                              : dir == To_YT ? p * b.dy + r
                              : dir == To_X  ? i
                              : dir == To_XY ? r * b.dx + i
                                             : p * b.dx + i;
                q[static_cast<std::size_t>(k)] += static_cast<R>(at(v, b, i, r, p));
            }
        }
    return q;
}

// The outlier file's lines.
template <class T>
std::string outliers_of(const std::vector<T> &v, const Box &b, double below, double above,
                        std::int32_t mask) {
    std::string out;
    char line[128];
    int index = 0;
    for (int p = 0; p < b.dt; ++p)
        for (int r = 0; r < b.dy; ++r)
            for (int i = 0; i < b.dx; ++i) {
                if constexpr (std::is_same_v<T, std::int32_t>) {
                    const std::int32_t w = at(v, b, i, r, p) & mask;
                    if (!(w < std::trunc(below) || w > std::trunc(above))) continue;
                    std::snprintf(line, sizeof line, "%d\t%d\t%d\t%d\t%d\n", index, b.x + i,
                                  b.y + r, b.t + p, w);
                } else {
                    const double w = static_cast<double>(at(v, b, i, r, p));
                    if (!(w < below || w > above)) continue;
                    std::snprintf(line, sizeof line, "%d\t%d\t%d\t%d\t%g\n", index, b.x + i,
                                  b.y + r, b.t + p, w);
                }
                out += line;
                ++index;
            }
    return out;
}

template <class T> std::uint64_t bits(T v) {
    if constexpr (sizeof(T) == 8)
        return std::bit_cast<std::uint64_t>(v);
    else
        return std::bit_cast<std::uint32_t>(v);
}

std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// One way of reading the data: modules read in place, with a buffer cap
// (0: the default) that splits the region into blocks of rows; or raw
// files read through the buffer.
struct Path {
    const char *name;
    bool files;
    std::int64_t cap;
};

class VolumeResults : public ko_test::CommandFixture,
                      public ::testing::WithParamInterface<std::tuple<Path, std::string>> {
  protected:
    VolumeResults() : CommandFixture(CN) {}
    void SetUp() override {
        CommandFixture::SetUp();
        ASSERT_TRUE(ko::maths::use_isa(std::get<1>(GetParam()).c_str()));
    }
    void TearDown() override {
        ko::maths::use_isa(nullptr);
        for (int h : handles_)
            if (files())
                file_close(0, CN, h);
            else
                module_close(CN, h);
        CommandFixture::TearDown();
    }
    bool files() const { return std::get<0>(GetParam()).files; }
    std::int64_t cap() const {
        const std::int64_t c = std::get<0>(GetParam()).cap;
        return c ? c : kUMathsMaxBytes;
    }

    // A handle on the data: a module of data_float (0 long, 1 float, 2
    // double) or a raw file of the same values.
    template <class T> int open(const std::vector<T> &v, int data_float) {
        int h = -1;
        if (files() && data_float != 2) {
            const std::string path =
                (dir_.path() / ("d" + std::to_string(handles_.size()))).string();
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char *>(v.data()),
                       static_cast<std::streamsize>(v.size() * sizeof(T)));
            OptionalArgumentCount = 3;
            constexpr int raw_float = ko::lang::pt_qual_bit(file_open_args, "raw-float");
            constexpr int raw_long = ko::lang::pt_qual_bit(file_open_args, "raw-long");
            h = file_open(data_float ? raw_float : raw_long, CN, path.c_str(), NX, NY, NT);
        } else {
            names_.emplace_back(std::make_unique<ModuleName>());
            EXPECT_TRUE(make_module(*names_.back(), NX, NY, NT, data_float, v));
            h = module_open(CN, names_.back()->c_str(), 1);
        }
        EXPECT_GE(h, 0) << take_session_output(CN);
        if (h >= 0) handles_.push_back(h);
        // The reader takes the region in place exactly from modules.
        UMaths rd;
        EXPECT_EQ(umaths_start(CN, 0, 0, 0, NX, NY, NT, h, &rd, 1, cap()), 0);
        EXPECT_EQ(rd.in_place(), !files() || data_float == 2);
        take_session_output(CN);
        return h;
    }
    // The float (or long) elements of a result module after the command.
    template <class R> std::vector<R> result(const ModuleName &m) {
        const char *n = m.c_str();
        mh_com *head = nullptr;
        void *mod = nullptr;
        if (_os_link(&n, &head, &mod, nullptr, nullptr) != 0) return {};
        std::vector<R> v = module_values<R>(mod);
        munlink(head);
        return v;
    }

    ko_test::TempDir dir_;
    std::vector<std::unique_ptr<ModuleName>> names_;
    std::vector<int> handles_;
};

UMathsRegion region(int h, const Box &b) {
    return UMathsRegion{h, b.x + b.dx - 1, b.y, b.t + b.dt - 1, b.x, b.y + b.dy - 1, b.t};
}

} // namespace

TEST_P(VolumeResults, AccumulateAddsInRowOrder) {
    const auto f = float_data();
    const auto l = int_data();
    const auto d = double_data();
    const int hf = open(f, 1), hl = open(l, 0), hd = open(d, 2);
    for (const Box &b : {kRegion, kAll}) {
        EXPECT_EQ(bits(umaths_accumulate_region(CN, region(hf, b), cap())), bits(sum_of(f, b)));
        EXPECT_EQ(bits(umaths_accumulate_region(CN, region(hl, b), cap())), bits(sum_of(l, b)));
        EXPECT_EQ(bits(umaths_accumulate_region(CN, region(hd, b), cap())), bits(sum_of(d, b)));
    }
    // The whole of the float data meets the not-a-number, the region not.
    EXPECT_TRUE(std::isnan(sum_of(f, kAll)));
    EXPECT_FALSE(std::isnan(sum_of(f, kRegion)) || std::isinf(sum_of(f, kRegion)));
}

TEST_P(VolumeResults, IntegrateSumsEachElementInItsOwnOrder) {
    const auto f = float_data();
    const auto l = int_data();
    const int hf = open(f, 1), hl = open(l, 0);
    struct Case {
        IntDir dir;
        bool no_clear;
    };
    std::vector<Case> cases;
    for (bool no_clear : {false, true})
        for (IntDir dir : {To_X, To_Y, To_T, To_XY, To_XT, To_YT}) cases.push_back({dir, no_clear});
    const auto check = [&](const auto &data, int h, int data_float, const Box &b, const Case &c) {
        using T = typename std::decay_t<decltype(data)>::value_type;
        using R = std::conditional_t<std::is_same_v<T, float>, float, std::uint32_t>;
        const int shape[6][2] = {{b.dx, 1},    {b.dy, 1},    {b.dt, 1},
                                 {b.dx, b.dy}, {b.dx, b.dt}, {b.dy, b.dt}};
        const int rnx = shape[c.dir][0], rny = shape[c.dir][1];
        // Start values of both signs and several magnitudes, or zeros.
        std::vector<R> start(static_cast<std::size_t>(rnx * rny), R{});
        ModuleName q;
        if (c.no_clear) {
            for (std::size_t k = 0; k < start.size(); ++k)
                start[k] = static_cast<R>(std::is_same_v<R, float> ? (k % 3 - 1.0) * 1e3 / (k + 1)
                                                                   : 4000000000.0 - 977.0 * k);
            ASSERT_TRUE(make_module(q, rnx, rny, 0, data_float, start));
        }
        IntegrateOptions o;
        o.directions = 1 << c.dir;
        o.no_clear = c.no_clear;
        o.out.module = true;
        o.out.name = q.name;
        o.max_bytes = cap();
        ASSERT_EQ(umaths_integrate_region(CN, region(h, b), o), 0) << take_session_output(CN);
        const auto want = integrated(data, b, c.dir, start);
        const auto got = result<R>(q);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t k = 0; k < want.size(); ++k)
            EXPECT_EQ(bits(got[k]), bits(want[k]))
                << "direction " << c.dir << (c.no_clear ? " no-clear" : "") << " element " << k;
    };
    for (const Box &b : {kRegion, kAll})
        for (const Case &c : cases) {
            check(f, hf, 1, b, c);
            check(l, hl, 0, b, c);
        }
}

TEST_P(VolumeResults, BinaryOpsElementByElement) {
    const auto f = float_data();
    const auto l = int_data();
    std::vector<float> g(N);
    for (int k = 0; k < N; ++k)
        g[static_cast<std::size_t>(k)] = f[static_cast<std::size_t>((k * 7 + 3) % N)] * 0.75f;
    const int hf = open(f, 1), hg = open(g, 1), hl = open(l, 0);
    const Box b = kRegion;
    const std::vector<int> args = {b.x, b.y, b.t, b.x + b.dx - 1, b.y + b.dy - 1, b.t + b.dt - 1};
    struct Case {
        BinOp op;
        int a, b; // handles
        double scale;
        bool threshold;
    };
    const Case cases[] = {{BinAdd, hf, hg, 0, false},    {BinAdd, hl, hl, 0, false},
                          {BinAdd, hl, hf, 0, false},    {BinMult, hf, hg, 0, false},
                          {BinMult, hf, hg, 0.3, false}, {BinDiv, hf, hg, 0, true}};
    for (const Case &c : cases) {
        ModuleName q;
        BinOpOptions o;
        o.operations = 1 << c.op;
        o.has_scale = c.scale != 0;
        o.scale = c.scale;
        o.has_threshold = c.threshold;
        o.threshold = 0.001;
        o.out.module = true;
        o.out.name = q.name;
        o.max_bytes = cap();
        ASSERT_EQ(umaths_binary_op(CN, c.a, c.b, args, o), 0) << take_session_output(CN);
        const auto got = result<float>(q);
        ASSERT_EQ(got.size(), static_cast<std::size_t>(b.dx * b.dy * b.dt));
        const float s = static_cast<float>(c.scale);
        const float thr = static_cast<float>(o.threshold);
        for (int p = 0; p < b.dt; ++p)
            for (int r = 0; r < b.dy; ++r)
                for (int i = 0; i < b.dx; ++i) {
                    float want = 0;
                    const float fa = c.a == hl   ? static_cast<float>(at(l, b, i, r, p))
                                     : c.a == hf ? at(f, b, i, r, p)
                                                 : at(g, b, i, r, p);
                    const float fb = c.b == hl   ? static_cast<float>(at(l, b, i, r, p))
                                     : c.b == hf ? at(f, b, i, r, p)
                                                 : at(g, b, i, r, p);
                    if (c.op == BinAdd && c.a == hl && c.b == hl) {
                        // Two integers: exact, then rounded once.
                        want = static_cast<float>(static_cast<double>(at(l, b, i, r, p)) +
                                                  static_cast<double>(at(l, b, i, r, p)));
                    } else if (c.op == BinAdd) {
                        want = fa + fb;
                    } else if (c.op == BinMult) {
                        want = fa * fb;
                        if (c.scale != 0) want *= s;
                    } else {
                        want = fb > thr ? fa / fb : 0.0f;
                    }
                    const std::size_t k = static_cast<std::size_t>((p * b.dy + r) * b.dx + i);
                    ASSERT_EQ(bits(got[k]), bits(want))
                        << "op " << c.op << " at " << i << "," << r << "," << p;
                }
    }
}

TEST_P(VolumeResults, SearchOutliersListsEveryHitInOrder) {
    const auto f = float_data();
    const auto l = int_data();
    const auto d = double_data();
    const int hf = open(f, 1), hl = open(l, 0), hd = open(d, 2);
    struct Case {
        int h;
        Box b;
        double below, above;
        int mask; // 0: none
        std::string want;
    };
    // Limits exactly floats, between floats, beyond the largest float and
    // far beyond it.
    const double lo = -0.25, hi = 300.0;
    const Case cases[] = {
        {hf, kAll, lo, hi, 0, outliers_of(f, kAll, lo, hi, -1)},
        {hf, kRegion, lo, hi, 0, outliers_of(f, kRegion, lo, hi, -1)},
        {hf, kAll, 0.1, 3.4028235e38, 0, outliers_of(f, kAll, 0.1, 3.4028235e38, -1)},
        {hf, kAll, -1e300, 1e-7, 0, outliers_of(f, kAll, -1e300, 1e-7, -1)},
        {hd, kAll, lo, hi, 0, outliers_of(d, kAll, lo, hi, -1)},
        // Only the infinities: blocks of values without a hit, then one.
        {hf, kAll, -1e30, 1e30, 0, outliers_of(f, kAll, -1e30, 1e30, -1)},
        {hd, kAll, -1e30, 1e30, 0, outliers_of(d, kAll, -1e30, 1e30, -1)},
        {hl, kAll, -2000000000.7, 2100000000.9, 0,
         outliers_of(l, kAll, -2000000000.7, 2100000000.9, -1)},
        {hl, kRegion, 100.5, 3000.2, 0xFFF, outliers_of(l, kRegion, 100.5, 3000.2, 0xFFF)}};
    for (const Case &c : cases) {
        OutlierOptions o;
        o.file = (dir_.path() / "outliers").string();
        o.quiet = true;
        o.below = o.above = true;
        o.below_value = c.below;
        o.above_value = c.above;
        o.has_mask = c.mask != 0;
        o.mask = c.mask;
        const int n = umaths_search_outliers(CN, region(c.h, c.b), o);
        ASSERT_GT(n, 0) << take_session_output(CN);
        if (c.below == -1e30) {
            EXPECT_EQ(n, 2);
        }
        EXPECT_EQ(std::count(c.want.begin(), c.want.end(), '\n'), n);
        EXPECT_EQ(slurp(o.file), c.want) << "case " << &c - cases;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, VolumeResults,
    ::testing::Combine(::testing::Values(Path{"InPlace", false, 0},
                                         Path{"InPlaceBlocksOfRows", false, 4 * NX * 5},
                                         Path{"Files", true, 0},
                                         Path{"FilesBlocksOfRows", true, 4 * NX * 5}),
                       ::testing::ValuesIn(ko::maths::isa_levels())),
    [](const auto &info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param);
    });
