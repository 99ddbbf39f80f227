// integrate, weighted-sum and stability.

#include "maths/projections.h"

#include "maths/kernels.h"
#include "session_api/session_api.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

// Reduces a region of dx by dy by dt elements to plain sums, coordinate-weighted sums, or the
// mean, deviation, minimum and maximum along one axis. The three region functions follow one path:
// open the reader, check the options, start the output, call umaths_read_apart, run a template
// chosen by the element type, then finish the reader before stopping the output. The templates
// pull lines or blocks of rows from the reader and write through output rows, so the element type
// of the output must match the one they ask rows for. A failure ends the command with -1. Weighted
// sums and stability share sum_shape, which gives both the direction and the layout of the result.
SumShape sum_shape(int axis, int dx, int dy, int dt) {
    switch (axis) {
    case 0:
        // With dy = 50 and dt = 8 the sums over X form a table 50 wide and 8 high. With dy = 1 the
        // 8 sums lie along a single row instead, so the scans must index that row by plane.
        return dy >= 2 ? SumShape{SumFX_FofY, dy, dt} : SumShape{SumFX_FofT, dt, 1};
    case 1:
        return dx >= 2 ? SumShape{SumFY_FofX, dx, dt} : SumShape{SumFY_FofT, dt, 1};
    default:
        return dx >= 2 ? SumShape{SumFT_FofX, dx, dy} : SumShape{SumFT_FofY, dy, 1};
    }
}

int sum_axis(int cn, bool x, bool y, bool t, int dx, int dy, int dt) {
    // The flags add up as integers, so none set and several set are both refused here.
    if (x + y + t != 1) {
        sv_printf(cn, "! Must specify exactly one of X, Y, T\n");
        return -1;
    }
    if (x && dx == 1) {
        sv_printf(cn, "! Why form SUM FX when dx == 1\n");
        return -1;
    }
    if (y && dy == 1) {
        sv_printf(cn, "! Why form SUM FY when dy == 1\n");
        return -1;
    }
    if (t && dt == 1) {
        sv_printf(cn, "! Why form SUM FT when dt == 1\n");
        return -1;
    }
    // Exactly one flag is set by now, so neither x nor y means t.
    return x ? 0 : y ? 1 : 2;
}

namespace {

// Sums of 32-bit integer data run modulo 2^32 (unsigned arithmetic, so
// never a signed overflow); float data in single precision.
template <class T> struct Acc;
// The wrapped unsigned sum has the same bits as a signed 32-bit sum: -1 enters as 4294967295, and
// adding 3 gives 2. The output rows are therefore taken as uint32 although the data are signed.
template <> struct Acc<std::int32_t> {
    using type = std::uint32_t;
    static type of(std::int32_t v) { return static_cast<std::uint32_t>(v); }
};
template <> struct Acc<float> {
    using type = float;
    static type of(float v) { return v; }
};

// What every step of one integrate shares: the session, the reader, the
// output and whether the result starts from zero.
struct IntegrateRun {
    int cn;
    UMaths &rd;
    UMathsOutput &out;
    // When false, the sums are added to what the output already holds.
    bool clear;
};

// Adds the sum of each of `count` runs of dx elements, the runs `pitch`
// bytes apart from `v` on, to sums[k], in the data's arithmetic.
template <class T, class R>
void add_run_sums(const void *v, std::int64_t pitch, int count, int dx, R *sums) {
    if constexpr (std::is_same_v<T, float>) {
        ko::maths::row_sums(static_cast<const float *>(v), pitch, count, dx, sums);
    } else {
        // The pitch counts bytes, so the step from run to run is made on a byte pointer before the
        // cast to elements.
        const auto *b = static_cast<const std::byte *>(v);
        for (int k = 0; k < count; ++k)
            sums[k] +=
                ko::maths::sum_mod32(reinterpret_cast<const std::int32_t *>(b + k * pitch), dx);
    }
}

// Onto Y: each row's sum, formed in the data's arithmetic, is added to its
// element; the rows the reader holds are summed side by side.
template <class T> int integrate_rows_to_y(IntegrateRun &run) {
    using R = typename Acc<T>::type;
    UMaths &rd = run.rd;
    const int dx = rd.dx, dy = rd.dy, dt = rd.dt;
    R *q = run.out.row<R>(run.cn, 0, 0);
    if (!q) return -1;
    std::vector<R> sums(static_cast<std::size_t>(dy));
    for (int p = 0; p < dt; ++p)
        for (int r = 0; r < dy;) {
            int count = 0;
            std::int64_t pitch = 0;
            // The reader chooses how many rows it hands over. The loop relies on count being at
            // least 1, or r would not advance, and at most dy - r, or sums and q would be overrun.
            const void *v = umaths_get_rows(run.cn, r, p, &rd, &count, &pitch);
            if (!v) return -1;
            // The clear waits for the first successful read, so a region that cannot be read
            // leaves these elements as they were. It happens once only, because the later planes
            // add to the same elements.
            if (run.clear && p == 0 && r == 0) std::fill(q, q + dy, R{});
            // Each batch needs fresh subtotals, since add_run_sums adds to what it finds.
            std::fill(sums.begin(), sums.begin() + count, R{});
            add_run_sums<T>(v, pitch, count, dx, sums.data());
            // Batch entry k belongs to row r + k: with r = 64 and count = 32, sums[0..31] go to
            // q[64..95]. For float data the row is summed on its own first, which rounds
            // differently from one running sum over the planes.
            for (int k = 0; k < count; ++k) q[r + k] += sums[static_cast<std::size_t>(k)];
            r += count;
        }
    return 0;
}

// Onto X: the rows the reader holds are added into the one result row a
// block at a time, column by column, each column's sum taking the rows in
// the order of the data (as line by line).
template <class T> int integrate_rows_to_x(IntegrateRun &run) {
    using R = typename Acc<T>::type;
    UMaths &rd = run.rd;
    const int dx = rd.dx, dy = rd.dy, dt = rd.dt;
    R *q = run.out.row<R>(run.cn, 0, 0);
    if (!q) return -1;
    for (int p = 0; p < dt; ++p)
        for (int r = 0; r < dy;) {
            int count = 0;
            std::int64_t pitch = 0;
            const void *v = umaths_get_rows(run.cn, r, p, &rd, &count, &pitch);
            if (!v) return -1;
            // Every batch of every plane adds into this same row, so it is zeroed only before the
            // first one.
            if (run.clear && p == 0 && r == 0) std::fill(q, q + dx, R{});
            ko::maths::column_sums(static_cast<const T *>(v), pitch, count, dx, q);
            r += count;
        }
    return 0;
}

// Onto the YT plane: each element is one running sum over its row, from
// its start value; the rows the reader holds run side by side.
template <class T> int integrate_rows_to_yt(IntegrateRun &run) {
    using R = typename Acc<T>::type;
    UMaths &rd = run.rd;
    const int dx = rd.dx, dy = rd.dy, dt = rd.dt;
    std::vector<R> sums(static_cast<std::size_t>(dy));
    for (int p = 0; p < dt; ++p)
        for (int r = 0; r < dy;) {
            int count = 0;
            std::int64_t pitch = 0;
            const void *v = umaths_get_rows(run.cn, r, p, &rd, &count, &pitch);
            if (!v) return -1;
            // Plane p is row p of the result, and the data row is the position along it.
            R *q = run.out.row<R>(run.cn, p, 0);
            if (!q) return -1;
            // The start value goes in before the row is summed, so float rounding follows one
            // running sum. An element belongs to a single batch, which is why no separate clear of
            // the output row is needed.
            for (int k = 0; k < count; ++k)
                sums[static_cast<std::size_t>(k)] = run.clear ? R{} : q[r + k];
            add_run_sums<T>(v, pitch, count, dx, sums.data());
            // A plain store, because sums already includes the old value when nothing is cleared;
            // adding here would count it twice.
            for (int k = 0; k < count; ++k) q[r + k] = sums[static_cast<std::size_t>(k)];
            r += count;
        }
    return 0;
}

// Onto T with several planes held at once: each plane's sum is one running
// sum over its rows, from its start value; the planes the reader holds run
// side by side, row by row.
template <class T> int integrate_planes_to_t(IntegrateRun &run) {
    using R = typename Acc<T>::type;
    UMaths &rd = run.rd;
    const int dx = rd.dx, dy = rd.dy, dt = rd.dt;
    R *tp = run.out.row<R>(run.cn, 0, 0);
    if (!tp) return -1;
    std::vector<R> sums(static_cast<std::size_t>(dt));
    for (int p = 0; p < dt;) {
        int count = 0;
        std::int64_t pitch = 0;
        // Only row 0 is asked for, and count is not used: the other rows are reached from v by
        // pitch and the other planes by plane_pitch. This depends on the reader holding whole
        // planes, which is why integrate comes here only when num_planes is above 1.
        const void *v = umaths_get_rows(run.cn, 0, p, &rd, &count, &pitch);
        if (!v) return -1;
        // The planes held from p on, cut at the end of the region: with current_plane = 8,
        // num_planes = 4, dt = 10 and p = 8 this gives min(12, 10) - 8 = 2.
        const int planes = std::min(rd.current_plane + rd.num_planes, dt) - p;
        // Data read in place keep the reader's own plane pitch; otherwise the planes lie packed.
        // For 50 rows of 100 four-byte elements that is 20000 bytes. The product starts in 64 bits
        // so that large planes do not overflow an int.
        const std::int64_t plane_pitch =
            rd.in_place() ? rd.plane_pitch : std::int64_t{dy} * dx * rd.elem_size;
        for (int k = 0; k < planes; ++k)
            sums[static_cast<std::size_t>(k)] = run.clear ? R{} : tp[p + k];
        const auto *b = static_cast<const std::byte *>(v);
        // Here a run is row r of one plane, and the next run is the same row one plane on. Each
        // plane's sum thus takes its rows in order while the planes advance together.
        for (int r = 0; r < dy; ++r)
            add_run_sums<T>(b + r * pitch, plane_pitch, planes, dx, sums.data());
        for (int k = 0; k < planes; ++k) tp[p + k] = sums[static_cast<std::size_t>(k)];
        p += planes;
    }
    return 0;
}

// Onto the XY or XT plane, or T one plane at a time: line by line, in
// the order of the data, each element added to its place.
template <class T> int integrate_lines(IntegrateRun &run, IntDir dir) {
    using R = typename Acc<T>::type;
    UMaths &rd = run.rd;
    const int cn = run.cn, dx = rd.dx, dy = rd.dy, dt = rd.dt;
    for (int p = 0; p < dt; ++p) {
        // An XT row receives only the lines of its own plane, so it is cleared as that plane
        // begins.
        if (dir == To_XT) {
            R *q = run.out.row<R>(cn, p, 0);
            if (!q) return -1;
            if (run.clear) std::fill(q, q + dx, R{});
        }
        R *tp = nullptr; // To_T: the running sum of plane p
        R tsum{};
        if (dir == To_T) {
            tp = run.out.row<R>(cn, 0, 0);
            if (!tp) return -1;
            // The sum is carried in a local over the whole plane and stored after its last row, so
            // a failed read leaves tp[p] unchanged.
            tsum = run.clear ? R{} : tp[p];
        }
        for (int r = 0; r < dy; ++r) {
            const T *v = rd.line<T>(cn, r, p);
            if (!v) return -1;
            if (dir == To_T) {
                for (int i = 0; i < dx; ++i) tsum += Acc<T>::of(v[i]);
                continue;
            }
            // XY: the line's row; XT: the plane's row.
            R *q = run.out.row<R>(cn, dir == To_XY ? r : p, 0);
            if (!q) return -1;
            // An XY row collects one line from each plane, so it is cleared when plane 0 reaches
            // it and kept for the later planes.
            if (dir == To_XY && run.clear && p == 0) std::fill(q, q + dx, R{});
            for (int i = 0; i < dx; ++i) q[i] += Acc<T>::of(v[i]);
        }
        if (dir == To_T) tp[p] = tsum;
    }
    return 0;
}

// With `average`: the sums divided by the number of elements each one
// holds (onto Y of float data with `min_last`: by the elements of the last
// line above it, times the planes).
template <class T>
int integrate_average(IntegrateRun &run, IntDir dir, const IntegrateOptions &o, int rnx, int rny) {
    using R = typename Acc<T>::type;
    UMaths &rd = run.rd;
    const int cn = run.cn, dx = rd.dx, dy = rd.dy, dt = rd.dt;
    // The axes summed away for each IntDir, as indexes into ext, with -1 for no second axis. Onto
    // X the entry is {1, 2}: with dy = 50 and dt = 8 each sum holds 400 elements. The order must
    // follow the enum.
    static constexpr int kCountAxes[6][2] = {{1, 2}, {0, 2}, {0, 1}, {2, -1}, {1, -1}, {0, -1}};
    const std::int64_t ext[3] = {dx, dy, dt};
    std::int64_t divide = ext[kCountAxes[dir][0]];
    if (kCountAxes[dir][1] >= 0) divide *= ext[kCountAxes[dir][1]];
    // A sum of one element is its own average, as onto XY when dt is 1.
    if (divide < 2) return 0;
    float scale = 1.0f / static_cast<float>(divide);
    if constexpr (std::is_same_v<T, float>) {
        if (dir == To_Y && o.has_min_last && static_cast<float>(o.min_last) > 0) {
            const float *last = rd.line<float>(cn, dy - 1, dt - 1);
            if (!last) return -1;
            const float ml = static_cast<float>(o.min_last);
            std::int64_t k = 0;
            // The comparison is strict, so an element equal to min_last is not counted, and
            // neither is a not-a-number.
            for (int i = 0; i < dx; ++i) k += last[i] > ml;
            // With 30 elements above the limit and 8 planes the sums are divided by 240. With none
            // above it the scale is 1, which avoids a division by zero and leaves the sums as they
            // are.
            scale = k > 0 ? 1.0f / static_cast<float>(k * dt) : 1.0f;
        }
    }
    for (int row = 0; row < rny; ++row) {
        R *q = run.out.row<R>(cn, row, 0);
        if (!q) return -1;
        for (int i = 0; i < rnx; ++i) {
            if constexpr (std::is_same_v<T, float>) {
                q[i] *= scale;
            } else {
                // Integer sums are divided as signed values, truncating toward zero.
                q[i] = static_cast<std::uint32_t>(
                    static_cast<std::int64_t>(static_cast<std::int32_t>(q[i])) / divide);
            }
        }
    }
    return 0;
}

// Selects the loop by direction. T has two: side by side when the reader holds several planes,
// else line by line, the loop that also serves XY and XT.
template <class T>
int integrate(int cn, UMaths &rd, IntDir dir, const IntegrateOptions &o, UMathsOutput &out, int rnx,
              int rny) {
    IntegrateRun run{cn, rd, out, !o.no_clear};
    int rc;
    if (dir == To_Y)
        rc = integrate_rows_to_y<T>(run);
    else if (dir == To_X)
        rc = integrate_rows_to_x<T>(run);
    else if (dir == To_YT)
        rc = integrate_rows_to_yt<T>(run);
    else if (dir == To_T && rd.num_planes > 1)
        rc = integrate_planes_to_t<T>(run);
    else
        rc = integrate_lines<T>(run, dir);
    // Averaging rescales the finished sums in place, so it must come after the whole scan and is
    // skipped when that failed.
    if (rc < 0 || !o.average) return rc;
    return integrate_average<T>(run, dir, o, rnx, rny);
}

} // namespace

int umaths_integrate_region(int cn, const UMathsRegion &r, const IntegrateOptions &o) {
    UMaths rd;
    if (umaths_start_region(cn, r, &rd, 0, 0, o.max_bytes) < 0) return -1;
    if (rd.utype == 6) {
        sv_printf(cn, "! Umaths integrate cannot handle double data yet\n");
        return -1;
    }
    // The mask keeps the six IntDir bits. X and Y together give 3, which has two bits set and is
    // refused, as is 0.
    if (std::popcount(static_cast<unsigned>(o.directions & 63)) != 1) {
        sv_printf(cn, "! Must specify exactly one of X, Y, T ,XY, XT, YT\n");
        return -1;
    }
    // The position of the set bit is the enum value: 16 gives 4, To_XT. Higher bits need no mask
    // here, because one of the low six is known to be set and is the lowest.
    const IntDir dir = static_cast<IntDir>(std::countr_zero(static_cast<unsigned>(o.directions)));
    const int dx = rd.dx, dy = rd.dy, dt = rd.dt;
    static const char *const kTooShort[6] = {
        "! Cannot project on to X AXIS as it is 1 long\n",
        "! Cannot project on to Y AXIS as it is 1 long\n",
        "! Cannot project on to T AXIS as it is 1 long\n",
        "! Cannot project on to XY PLANE as it is not 2D\n",
        "! Cannot project on to XT PLANE as it is not 2D\n",
        "! Cannot project on to YT PLANE as it is not 2D\n",
    };
    // Every axis that remains in the result must be longer than one element, in the order of
    // IntDir.
    const bool ok[6] = {dx > 1,           dy > 1,           dt > 1,
                        dx > 1 && dy > 1, dx > 1 && dt > 1, dy > 1 && dt > 1};
    if (!ok[dir]) {
        sv_printf(cn, "%s", kTooShort[dir]);
        return -1;
    }
    if (!umaths_module_output_only(cn, o.out)) return -1;
    // Width and height of the result for each direction: onto XT with dx = 100 and dt = 8 it is
    // 100 by 8.
    const int shape[6][2] = {{dx, 1}, {dy, 1}, {dt, 1}, {dx, dy}, {dx, dt}, {dy, dt}};
    const int rnx = shape[dir][0], rny = shape[dir][1];
    const bool is_long = rd.utype == 3;
    UMathsOutput out;
    // The type argument must agree with the accumulator: 0 goes with the 32-bit integer sums, 1
    // with the float sums. The output is opened for reading as well because the sums are added to
    // it and the average rescales it.
    if (umaths_start_output_spec(cn, o.out, rnx, rny, 1, &out, RW_WriteRead, is_long ? 0 : 1,
                                 nullptr) < 0 ||
        umaths_read_apart(cn, &rd, out) < 0)
        return -1;
    const int res = is_long ? integrate<std::int32_t>(cn, rd, dir, o, out, rnx, rny)
                            : integrate<float>(cn, rd, dir, o, out, rnx, rny);
    // The reader must also finish cleanly: if it does not, the command fails although the sums are
    // already written.
    if (res < 0 || !rd.finish(cn)) return -1;
    return umaths_stop_output(cn, &out);
}

namespace {

// Value times coordinate as a float: 32-bit integers are multiplied in 64
// bits before the conversion (no overflow), floats in single precision.
inline float weighted(std::int32_t v, std::int64_t w) {
    // For example 70000 times 40000 is 2800000000, past the signed 32-bit range.
    return static_cast<float>(std::int64_t{v} * w);
}
inline float weighted(float v, std::int64_t w) {
    return v * static_cast<float>(w);
}

// Sums over X are complete after one line and are stored at once. Sums over Y or T build up in the
// output across lines, so each of their cases clears its elements at the first line that reaches
// them.
template <class T> int weighted_sum(int cn, UMaths &rd, SumDir dir, UMathsOutput &out) {
    const int dx = rd.dx, dy = rd.dy, dt = rd.dt;
    for (int p = 0; p < dt; ++p) {
        // Weights are coordinates counted from the reader's start, not from zero: with rd.t = 10
        // the third plane weighs 12.
        const std::int64_t wt = std::int64_t{rd.t} + p;
        for (int r = 0; r < dy; ++r) {
            const T *v = rd.line<T>(cn, r, p);
            if (!v) return -1;
            const std::int64_t wy = std::int64_t{rd.y} + r;
            switch (dir) {
            case SumFX_FofY:
            case SumFX_FofT: {
                // SumFX_FofT is chosen only when dy is 1, so each plane has one line and its sum
                // goes to element p of the single row.
                float *q = dir == SumFX_FofY ? out.row<float>(cn, p, 0) : out.row<float>(cn, 0, 0);
                if (!q) return -1;
                float s = 0.0f;
                for (int i = 0; i < dx; ++i) s += weighted(v[i], std::int64_t{rd.x} + i);
                q[dir == SumFX_FofY ? r : p] = s;
                break;
            }
            case SumFY_FofX: {
                float *q = out.row<float>(cn, p, 0);
                if (!q) return -1;
                // Row p belongs to plane p alone, so the plane's first line clears it.
                if (r == 0) std::fill(q, q + dx, 0.0f);
                const float w = static_cast<float>(wy);
                for (int i = 0; i < dx; ++i) q[i] += static_cast<float>(v[i]) * w;
                break;
            }
            case SumFY_FofT: {
                float *q = out.row<float>(cn, 0, 0);
                if (!q) return -1;
                // dx is 1 in this direction, so v[0] is the whole line.
                if (r == 0) q[p] = 0.0f;
                q[p] += static_cast<float>(v[0]) * static_cast<float>(wy);
                break;
            }
            case SumFT_FofX: {
                float *q = out.row<float>(cn, r, 0);
                if (!q) return -1;
                // Row r gathers line r of every plane, so only plane 0 clears it.
                if (p == 0) std::fill(q, q + dx, 0.0f);
                const float w = static_cast<float>(wt);
                for (int i = 0; i < dx; ++i) q[i] += static_cast<float>(v[i]) * w;
                break;
            }
            case SumFT_FofY: {
                float *q = out.row<float>(cn, 0, 0);
                if (!q) return -1;
                if (p == 0) q[r] = 0.0f;
                q[r] += static_cast<float>(v[0]) * static_cast<float>(wt);
                break;
            }
            }
        }
    }
    return 0;
}

} // namespace

int umaths_weighted_sum_region(int cn, const UMathsRegion &r, const WeightedSumOptions &o) {
    UMaths rd;
    if (umaths_start_region(cn, r, &rd, 0, 0, o.max_bytes) < 0) return -1;
    if (rd.utype == 6) {
        sv_printf(cn, "! Umaths weighted integrate cannot handle double data yet\n");
        return -1;
    }
    // Axis and shape are settled before the output is started, so an unsuitable axis is refused
    // without opening the destination.
    const int axis = sum_axis(cn, o.x, o.y, o.t, rd.dx, rd.dy, rd.dt);
    if (axis < 0) return -1;
    const SumShape sh = sum_shape(axis, rd.dx, rd.dy, rd.dt);
    if (!umaths_module_output_only(cn, o.out)) return -1;
    UMathsOutput out;
    if (umaths_start_output_spec(cn, o.out, sh.nx, sh.ny, 1, &out, RW_WriteRead, 1, nullptr) < 0 ||
        umaths_read_apart(cn, &rd, out) < 0)
        return -1;
    const int res = rd.utype == 3 ? weighted_sum<std::int32_t>(cn, rd, sh.dir, out)
                                  : weighted_sum<float>(cn, rd, sh.dir, out);
    if (res < 0 || !rd.finish(cn)) return -1;
    return umaths_stop_output(cn, &out);
}

namespace {

// Running totals for each result element, kept in double apart from the output. The index is
// row-major in the result: position along the width plus out_nx times the plane.
struct Stats {
    std::vector<double> sum, sumsq, min, max;
    // The minimum and maximum start at opposite ends of the float range, so a first value of 7
    // sets both to 7.
    explicit Stats(std::size_t n)
        : sum(n, 0.0), sumsq(n, 0.0), min(n, 3.4028234663852886e38),
          max(n, -3.4028234663852886e38) {}
    void add(std::size_t k, double w) {
        sum[k] += w;
        sumsq[k] += w * w;
        // Two separate tests, since the first value has to set both. A not-a-number fails both and
        // changes neither, though it does enter the sums.
        if (w < min[k]) min[k] = w;
        if (w > max[k]) max[k] = w;
    }
};

// The sign flag matters only for 32-bit integers: the bits of -1 count as -1 when signed and as
// 4294967295 otherwise. The 16-bit type is unsigned whatever the flag says.
template <class T> double stability_value(T v, bool is_signed) {
    if constexpr (std::is_same_v<T, std::int32_t>)
        return is_signed ? static_cast<double>(v)
                         : static_cast<double>(static_cast<std::uint32_t>(v));
    else
        return static_cast<double>(v);
}

template <class T>
bool stability_scan(int cn, UMaths &rd, SumDir dir, int skip, bool is_signed, Stats &st) {
    const int dx = rd.dx, dy = rd.dy, dt = rd.dt;
    // The skip thins out samples along the tracked axis only; the other axes are visited in full,
    // so that each result element gets its samples.
    const bool track_t = dir == SumFT_FofX || dir == SumFT_FofY;
    const bool track_y = dir == SumFY_FofX || dir == SumFY_FofT;
    for (int p = 0; p < dt; p += track_t ? skip : 1)
        for (int r = 0; r < dy; r += track_y ? skip : 1) {
            const T *v = rd.line<T>(cn, r, p);
            if (!v) return false;
            switch (dir) {
            case SumFT_FofX:
                // One line feeds dx result elements, with row r as the result's plane. With dx =
                // 100, element 5 of row 2 is entry 205.
                for (int i = 0; i < dx; ++i)
                    st.add(static_cast<std::size_t>(r) * dx + i, stability_value(v[i], is_signed));
                break;
            case SumFT_FofY:
                st.add(static_cast<std::size_t>(r), stability_value(v[0], is_signed));
                break;
            case SumFY_FofX:
                for (int i = 0; i < dx; ++i)
                    st.add(static_cast<std::size_t>(p) * dx + i, stability_value(v[i], is_signed));
                break;
            case SumFY_FofT:
                st.add(static_cast<std::size_t>(p), stability_value(v[0], is_signed));
                break;
            case SumFX_FofY:
            case SumFX_FofT: {
                // In the FofT case dy is 1 and the plane number alone is the index.
                const std::size_t k = dir == SumFX_FofY ? static_cast<std::size_t>(p) * dy + r : p;
                for (int i = 0; i < dx; i += skip) st.add(k, stability_value(v[i], is_signed));
                break;
            }
            }
        }
    return true;
}

} // namespace

int umaths_stability_region(int cn, const UMathsRegion &r, const StabilityOptions &o) {
    const int skip = o.has_skip ? o.skip : 1;
    // A skip of 0 would keep the scan on the same sample for ever.
    if (skip < 1) {
        sv_printf(cn, "! Skip must be 1 or more, not %d\n", skip);
        return -1;
    }
    UMaths rd;
    if (umaths_start_region(cn, r, &rd, 0, 1, o.max_bytes) < 0) return -1;
    // These are the types the switch below has a scan for; its default case therefore means type
    // 6, double.
    if (rd.utype != 2 && rd.utype != 3 && rd.utype != 4 && rd.utype != 6) {
        sv_printf(cn, "# maths stability does not accept data type %d\n", rd.utype);
        return -1;
    }
    const int dx = rd.dx, dy = rd.dy, dt = rd.dt;
    if (o.x + o.y + o.t != 1) {
        sv_printf(cn, "! Must specify exactly one of X, Y, T\n");
        return -1;
    }
    if (o.x && dx == 1) {
        sv_printf(cn, "! Why Track stability wrt X when dx == 1\n");
        return -1;
    }
    if (o.y && dy == 1) {
        sv_printf(cn, "! Why Track stability wrt Y when dy == 1\n");
        return -1;
    }
    if (o.t && dt == 1) {
        sv_printf(cn, "! Why Track stability wrt T when dt == 1\n");
        return -1;
    }
    const int axis = o.x ? 0 : o.y ? 1 : 2;
    // The result: one element per position of the other two axes, as the
    // weighted sums lay them out, its rows of that table becoming planes.
    const SumShape sh = sum_shape(axis, dx, dy, dt);
    const SumDir dir = sh.dir;
    const int out_nx = sh.nx, out_nt = sh.ny;
    const int extent = axis == 0 ? dx : axis == 1 ? dy : dt;
    // The number of samples taken, rounded up: an extent of 10 with skip 3 visits 0, 3, 6 and 9,
    // and (10 + 3 - 1) / 3 is 4. It must match the steps in stability_scan, as the mean divides by
    // it. The sum is formed in 64 bits because a large skip could overflow an int.
    const int num_ave = static_cast<int>((std::int64_t{extent} + skip - 1) / skip);
    UMathsOutput out;
    if (umaths_start_output_spec(cn, o.out, out_nx, 4, out_nt, &out, RW_WriteRead, 2, nullptr) <
            0 ||
        umaths_read_apart(cn, &rd, out) < 0)
        return -1;
    // Both factors are widened before the product, which could exceed an int.
    Stats st(static_cast<std::size_t>(out_nx) * static_cast<std::size_t>(out_nt));
    bool ok = false;
    switch (rd.utype) {
    case 2:
        ok = stability_scan<std::uint16_t>(cn, rd, dir, skip, o.is_signed, st);
        break;
    case 3:
        ok = stability_scan<std::int32_t>(cn, rd, dir, skip, o.is_signed, st);
        break;
    case 4:
        ok = stability_scan<float>(cn, rd, dir, skip, o.is_signed, st);
        break;
    default:
        ok = stability_scan<double>(cn, rd, dir, skip, o.is_signed, st);
        break;
    }
    if (!ok || !rd.finish(cn)) return -1;
    for (int q = 0; q < out_nt; ++q) {
        double *rows[4];
        // The four row pointers of a plane are fetched first, as the loop below writes to them
        // together.
        for (int k = 0; k < 4; ++k) {
            rows[k] = out.row<double>(cn, k, q);
            if (!rows[k]) return -1;
        }
        for (int i = 0; i < out_nx; ++i) {
            const std::size_t k = static_cast<std::size_t>(q) * out_nx + i;
            const double mean = st.sum[k] / num_ave;
            // The mean of the squares less the square of the mean: samples 2 and 4 give 20 / 2 - 3
            // * 3 = 1, a deviation of 1. This divides by the number of samples, not by one less.
            const double variance = st.sumsq[k] / num_ave - mean * mean;
            rows[0][i] = mean;
            // For a nearly constant signal rounding can leave the variance slightly below zero,
            // where the square root would be not-a-number; such cases give 0.
            rows[1][i] = variance > 0 ? std::sqrt(variance) : 0.0;
            rows[2][i] = st.min[k];
            rows[3][i] = st.max[k];
        }
    }
    return umaths_stop_output(cn, &out);
}
