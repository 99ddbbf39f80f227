// centroid-old, centroid and re-bin.

#include "maths/centroid.h"

#include "common/string_printf.h"
#include "common/typed_line.h"
#include "maths/projections.h"
#include "session_api/session_api.h"
#include "unified/module/module_handle.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Runs one command line for the session as if it had typed it.
int run_line(int cn, const std::string &line) {
    return ko::run_as_typed(cn, line);
}

} // namespace

// Divides the weighted sums by the plain sums, both made by command lines: N_fx first, then N_f,
// then N as their quotient. Each line needs the modules of the ones before it, so the first
// failure ends the run, and modules already formed stay.
int umaths_centroid_old(int cn, const UMathsRegion &r, const CentroidOptions &o) {
    // Command lines take inclusive corners, hence the - 1: x = 10 with dx = 5 ends at 14.
    const std::int64_t xl = r.x(), yl = r.y(), tl = r.t();
    const std::int64_t xh = xl + r.dx() - 1, yh = yl + r.dy() - 1, th = tl + r.dt() - 1;
    if (!umaths_module_output_only(cn, o.out)) return -1;
    // sum_axis and sum_shape are given ints, so a longer extent is held at INT32_MAX instead of
    // wrapping to a negative one.
    const int dx = static_cast<int>(std::min<std::int64_t>(r.dx(), INT32_MAX));
    const int dy = static_cast<int>(std::min<std::int64_t>(r.dy(), INT32_MAX));
    const int dt = static_cast<int>(std::min<std::int64_t>(r.dt(), INT32_MAX));
    const int axis = sum_axis(cn, o.x, o.y, o.t, dx, dy, dt);
    if (axis < 0) return -1;
    const SumShape sh = sum_shape(axis, dx, dy, dt);
    const char *sum_kw = axis == 0 ? "x" : axis == 1 ? "y" : "t";
    const char *int_kw = "";
    // integrate is told the axes that remain, where weighted-sum is told the axis summed away.
    // Summing 64 x 32 x 10 values over x leaves y and t, so "yt"; with a single frame it is just
    // "y".
    switch (sh.dir) {
    case SumFX_FofT:
    case SumFY_FofT:
        int_kw = "t";
        break;
    case SumFX_FofY:
        int_kw = dt >= 2 ? "yt" : "y";
        break;
    case SumFY_FofX:
        int_kw = dt >= 2 ? "xt" : "x";
        break;
    case SumFT_FofY:
        int_kw = "y";
        break;
    case SumFT_FofX:
        int_kw = dy >= 2 ? "xy" : "x";
        break;
    }
    // The names go onto command lines in quotes: checked first.
    const std::string n = o.out.name, fx = n + "_fx", f = n + "_f";
    // N_fx is the longest of the three names and begins with N. A refusal here comes before any
    // line has run.
    if (!ko::module::check_module_name(cn, fx.c_str())) return -1;
    const auto corners = [&](const char *what) {
        return ko::string_printf("maths %s %d %lld %lld %lld %lld %lld %lld", what, r.handle,
                                 static_cast<long long>(xl), static_cast<long long>(yl),
                                 static_cast<long long>(tl), static_cast<long long>(xh),
                                 static_cast<long long>(yh), static_cast<long long>(th));
    };
    const std::string l1 = corners("weighted-sum") + " " + sum_kw + " module " + ko::typed_name(fx);
    if (run_line(cn, l1) < 0) {
        sv_printf(cn, "! ERROR Forming SUMFX from\n! '%s'\n", l1.c_str());
        return -1;
    }
    const std::string l2 = corners("integrate") + " " + int_kw + " module " + ko::typed_name(f);
    if (run_line(cn, l2) < 0) {
        sv_printf(cn, "! ERROR Forming SUMF from\n! '%s'\n", l2.c_str());
        return -1;
    }
    // binary-op takes handles, not names, so both modules are opened again for the divide.
    const int h_fx = module_open(cn, fx.c_str(), 1);
    if (h_fx < 0) return -1;
    const int h_f = module_open(cn, f.c_str(), 1);
    if (h_f < 0) {
        module_close(cn, h_fx);
        return -1;
    }
    // The order of the handles matters: N_fx is the dividend and N_f the divisor. The corners are
    // those of the result, so a 32 x 10 shape gives 0 0 0 31 9 0.
    std::string l3 = ko::string_printf("maths binary-op %d %d 0 0 0 %d %d 0 div module ", h_fx, h_f,
                                       sh.nx - 1, sh.ny - 1) +
                     ko::typed_name(n);
    // Start coordinates go to the final module's line alone; N_fx and N_f are formed without them.
    if (o.out.has_start_x) l3 += ko::string_printf(" start-x %d", o.out.start_x);
    if (o.out.has_start_y) l3 += ko::string_printf(" start-y %d", o.out.start_y);
    // Kept in a variable so that both handles are closed whether or not the divide succeeds.
    int result = 0;
    if (run_line(cn, l3) < 0) {
        sv_printf(cn, "! ERROR: Performing divide using\n! '%s'\n", l3.c_str());
        result = -1;
    }
    module_close(cn, h_fx);
    module_close(cn, h_f);
    return result;
}

namespace {

// Pairs an element type with the type its sums are kept in, so that centroid and rebin are written
// once for long and float data.
template <class T> struct Sum;
template <> struct Sum<std::int32_t> {
    using type = std::uint32_t; // modulo 2^32, no signed overflow
    static type of(std::int32_t v) { return static_cast<std::uint32_t>(v); }
    // The sign is read after the cast back: a sum of -5 is held as 4294967291 and must not pass as
    // positive.
    static bool positive(type s) { return static_cast<std::int32_t>(s) > 0; }
    static float as_float(type s) { return static_cast<float>(static_cast<std::int32_t>(s)); }
};
template <> struct Sum<float> {
    using type = float;
    static type of(float v) { return v; }
    static bool positive(type s) { return s > 0; }
    static float as_float(type s) { return s; }
};

// Coordinate times value: 32-bit integers multiplied in 64 bits before the
// conversion (x direction); otherwise value and coordinate as floats.
inline float product(std::int32_t v, std::int64_t w, bool x_dir) {
    // 100000 at x = 50000 gives 5000000000, too large for 32 bits but exact in 64, so only the
    // final conversion can round. The other directions round each factor first, which can differ
    // in the last bits for large values.
    return x_dir ? static_cast<float>(std::int64_t{v} * w)
                 : static_cast<float>(v) * static_cast<float>(w);
}
inline float product(float v, std::int64_t w, bool) {
    return v * static_cast<float>(w);
}

// Gathers maxima, sums and weighted sums for the whole result in memory, then writes the modules
// row by row. The outputs must already be started with the shape sh; outs[3] is null without a
// threshold above 0.
template <class T> int centroid(int cn, UMaths &rd, SumShape sh, float rel, UMathsOutput *outs[4]) {
    using S = Sum<T>;
    const int dx = rd.dx, dy = rd.dy, dt = rd.dt;
    const std::size_t n = static_cast<std::size_t>(sh.nx) * static_cast<std::size_t>(sh.ny);
    // Maxima start at 0, not at the first value: where all values are negative the maximum stays
    // 0, nothing exceeds the threshold and the centroid becomes 0.
    std::vector<T> mx(n, T{});
    std::vector<typename S::type> f(n, typename S::type{});
    std::vector<float> fx(n, 0.0f);
    const bool x_dir = sh.dir == SumFX_FofY || sh.dir == SumFX_FofT;
    // Result index and coordinate of value (i, r, p).
    auto index = [&](int i, int r, int p) -> std::size_t {
        // Results are stored row by row, the faster remaining axis first: summing over x with dy =
        // 32, the value at r = 5, p = 2 goes to 2 * 32 + 5 = 69. Where only one axis remains, its
        // own position is the index.
        switch (sh.dir) {
        case SumFX_FofY:
            return static_cast<std::size_t>(p) * dy + r;
        case SumFX_FofT:
        case SumFY_FofT:
            return static_cast<std::size_t>(p);
        case SumFY_FofX:
            return static_cast<std::size_t>(p) * dx + i;
        case SumFT_FofX:
            return static_cast<std::size_t>(r) * dx + i;
        default:
            return static_cast<std::size_t>(r);
        }
    };
    // Coordinates count from the origin of the source, not of the region, so a region starting at
    // x = 100 yields centroids of 100 and up for positive values.
    auto coord = [&](int i, int r, int p) -> std::int64_t {
        if (x_dir) return std::int64_t{rd.x} + i;
        if (sh.dir == SumFY_FofX || sh.dir == SumFY_FofT) return std::int64_t{rd.y} + r;
        return std::int64_t{rd.t} + p;
    };
    // The threshold is relative to the maximum, which must be complete before any value can be
    // judged, so the region is read twice. Without a threshold above 0 the first pass is skipped.
    for (int pass = rel > 0 ? 0 : 1; pass < 2; ++pass)
        for (int p = 0; p < dt; ++p)
            for (int r = 0; r < dy; ++r) {
                const T *v = rd.line<T>(cn, r, p);
                if (!v) return -1;
                for (int i = 0; i < dx; ++i) {
                    const std::size_t k = index(i, r, p);
                    if (pass == 0) {
                        mx[k] = std::max(mx[k], v[i]);
                        continue;
                    }
                    // With no threshold, or one of 0, every value counts, negative ones included.
                    bool counted = rel <= 0;
                    if (!counted) {
                        if constexpr (std::is_same_v<T, std::int32_t>) {
                            // Cutting the limit to an integer loses nothing for whole values: a
                            // maximum of 15 at 0.5 gives 7.5, cut to 7, and 8 is the first value
                            // counted either way. The test is strict, so a value equal to the
                            // limit is left out.
                            if (x_dir)
                                counted = std::int64_t{v[i]} > static_cast<std::int64_t>(
                                                                   rel * static_cast<float>(mx[k]));
                            else
                                counted =
                                    static_cast<float>(v[i]) > rel * static_cast<float>(mx[k]);
                        } else {
                            counted = v[i] > rel * mx[k];
                        }
                    }
                    if (!counted) continue;
                    f[k] += S::of(v[i]);
                    fx[k] += product(v[i], coord(i, r, p), x_dir);
                }
            }
    // The four modules, row by row: N, N_f, N_fx, N_thres.
    for (int y = 0; y < sh.ny; ++y) {
        float *c = outs[0]->row<float>(cn, y, 0);
        auto *fr = outs[1]->row<typename S::type>(cn, y, 0);
        float *fxr = outs[2]->row<float>(cn, y, 0);
        if (!c || !fr || !fxr) return -1;
        T *th = nullptr;
        if (outs[3] && !x_dir) {
            th = outs[3]->row<T>(cn, y, 0);
            if (!th) return -1;
        }
        for (int i = 0; i < sh.nx; ++i) {
            const std::size_t k = static_cast<std::size_t>(y) * sh.nx + i;
            fr[i] = f[k];
            fxr[i] = fx[k];
            // Values 1 and 3 at x = 10 and 11 give 43 / 4 = 10.75. A sum of zero or below gives 0
            // instead of a division.
            c[i] = S::positive(f[k]) ? fx[k] / S::as_float(f[k]) : 0.0f;
            if (th) th[i] = mx[k];
        }
    }
    return 0;
}

} // namespace

int umaths_centroid_region(int cn, const UMathsRegion &r, const CentroidOptions &o) {
    UMaths rd;
    if (umaths_start_region(cn, r, &rd, 0, 0, o.max_bytes) < 0) return -1;
    // Sum and product exist for 32-bit integers and floats only, so double data is turned away
    // before any output is started.
    if (rd.utype == 6) {
        sv_printf(cn, "! Umaths centroid2 cannot handle double data yet\n");
        return -1;
    }
    const int axis = sum_axis(cn, o.x, o.y, o.t, rd.dx, rd.dy, rd.dt);
    if (axis < 0) return -1;
    float rel = -1.0f;
    if (o.has_threshold) {
        rel = static_cast<float>(o.threshold);
        // Written as a negated range so that a not-a-number, which fails both comparisons, is
        // refused too.
        if (!(rel >= 0.0f && rel <= 1.0f)) {
            sv_printf(cn, "! Relative threshold should be 0..1.0, not %g\n", rel);
            return -1;
        }
    }
    if (!umaths_module_output_only(cn, o.out)) return -1;
    const SumShape sh = sum_shape(axis, rd.dx, rd.dy, rd.dt);
    // N_f and N_thres keep the kind of the data, long or float; N and N_fx are always float.
    const int data_float = rd.utype == 3 ? 0 : 1;
    UMathsOutput c, f, fx, thres;
    if (umaths_start_output_spec(cn, o.out, sh.nx, sh.ny, 1, &c, RW_WriteRead, 1, nullptr) < 0 ||
        umaths_start_output_spec(cn, o.out, sh.nx, sh.ny, 1, &f, RW_WriteRead, data_float, "_f") <
            0 ||
        umaths_start_output_spec(cn, o.out, sh.nx, sh.ny, 1, &fx, RW_WriteRead, 1, "_fx") < 0)
        return -1;
    if (rel > 0 && umaths_start_output_spec(cn, o.out, sh.nx, sh.ny, 1, &thres, RW_WriteRead,
                                            data_float, "_thres") < 0)
        return -1;
    UMathsOutput *outs[4] = {&c, &f, &fx, rel > 0 ? &thres : nullptr};
    for (const UMathsOutput *q : outs)
        if (q && umaths_read_apart(cn, &rd, *q) < 0) return -1;
    const int res = rd.utype == 3 ? centroid<std::int32_t>(cn, rd, sh, rel, outs)
                                  : centroid<float>(cn, rd, sh, rel, outs);
    // Outputs are stopped only after the whole pass and the reader's own finish have succeeded.
    if (res < 0 || !rd.finish(cn)) return -1;
    for (UMathsOutput *q : outs)
        if (q && umaths_stop_output(cn, q) < 0) return -1;
    return res;
}

namespace {

// Forms one output row at a time from its ry * rt input lines. Extents are taken as multiples of
// the factors, which the caller arranges by trimming the region.
template <class T> int rebin(int cn, UMaths &rd, int rx, int ry, int rt, UMathsOutput &out) {
    using S = Sum<T>;
    const int odx = rd.dx / rx, ody = rd.dy / ry, odt = rd.dt / rt;
    for (int op = 0; op < odt; ++op)
        for (int oy = 0; oy < ody; ++oy) {
            auto *q = out.row<typename S::type>(cn, oy, op);
            if (!q) return -1;
            std::fill(q, q + odx, typename S::type{});
            for (int p = op * rt; p < op * rt + rt; ++p)
                for (int r = oy * ry; r < oy * ry + ry; ++r) {
                    const T *v = rd.line<T>(cn, r, p);
                    if (!v) return -1;
                    for (int ox = 0; ox < odx; ++ox) {
                        // Each line's share of a block is summed by itself and then added to the
                        // output. For floats this grouping decides the rounding, so merging the
                        // two steps could change results.
                        typename S::type s{};
                        for (int i = ox * rx; i < ox * rx + rx; ++i) s += S::of(v[i]);
                        q[ox] += s;
                    }
                }
        }
    return 0;
}

} // namespace

int umaths_rebin_region(int cn, const UMathsRegion &r, const RebinOptions &o) {
    const std::int64_t ext[3] = {r.dx(), r.dy(), r.dt()};
    const bool given[3] = {o.has_x, o.has_y, o.has_t};
    const int want[3] = {o.x, o.y, o.t};
    static const char *const kMsg[3] = {
        "! EROR Expected rebin X to be in range 2 to %lld not %d\n",
        "! EROR Expected rebin Y to be in range 2 to %lld not %d\n",
        "! EROR Expected rebin T to be in range 2 to %lld not %d\n",
    };
    int factor[3] = {1, 1, 1};
    for (int a = 0; a < 3; ++a) {
        if (!given[a]) continue;
        // The upper bound leaves at least two blocks along the axis: an extent of 10 accepts 2 to
        // 5, and one below 4 accepts no factor at all.
        if (want[a] < 2 || want[a] > ext[a] / 2) {
            sv_printf(cn, kMsg[a], static_cast<long long>(ext[a] / 2), want[a]);
            return -1;
        }
        factor[a] = want[a];
    }
    // Values that do not fill a block are dropped: 10 values by 3 give 3 blocks, and the reader is
    // started on 9 of them.
    const std::int64_t odx = ext[0] / factor[0], ody = ext[1] / factor[1], odt = ext[2] / factor[2];
    UMaths rd;
    if (umaths_start(cn, r.x(), r.y(), r.t(), odx * factor[0], ody * factor[1], odt * factor[2],
                     r.handle, &rd, 0, o.max_bytes) < 0)
        return -1;
    if (rd.utype == 6) {
        sv_printf(cn, "! Umaths rebin cannot handle double data yet\n");
        return -1;
    }
    if (!umaths_module_output_only(cn, o.out)) return -1;
    UMathsOutput out;
    if (umaths_start_output_spec(cn, o.out, static_cast<int>(odx), static_cast<int>(ody),
                                 static_cast<int>(odt), &out, RW_WriteRead, rd.utype == 3 ? 0 : 1,
                                 nullptr) < 0 ||
        umaths_read_apart(cn, &rd, out) < 0)
        return -1;
    const int res = rd.utype == 3
                        ? rebin<std::int32_t>(cn, rd, factor[0], factor[1], factor[2], out)
                        : rebin<float>(cn, rd, factor[0], factor[1], factor[2], out);
    if (res < 0 || !rd.finish(cn)) return -1;
    if (umaths_stop_output(cn, &out) < 0) return -1;
    return res;
}
