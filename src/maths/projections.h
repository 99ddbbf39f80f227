#pragma once
// Projections of a region of a unified handle onto an axis or a plane
// (integrate), coordinate-weighted sums (weighted-sum) and the statistics
// of a signal along one axis (stability), written into data modules.

#include "maths/umaths.h"

// Direction of integrate.
enum IntDir { To_X = 0, To_Y = 1, To_T = 2, To_XY = 3, To_XT = 4, To_YT = 5 };

// Direction and shape of the sums along one axis: SumFA_FofB sums over axis
// A (weighted by the coordinate along A for weighted-sum and the centroids)
// as a function of axis B.  Shared by weighted-sum, stability and the
// centroids.
enum SumDir {
    SumFX_FofY = 0, // result dy x dt
    SumFX_FofT = 1, // dy = 1: result dt x 1
    SumFY_FofX = 2, // result dx x dt
    SumFY_FofT = 3, // dx = 1: result dt x 1
    SumFT_FofX = 4, // result dx x dy
    SumFT_FofY = 5, // dx = 1: result dy x 1
};

// The SumDir of the axis keyword (0 x, 1 y, 2 t) over a region of that
// extent, with the result's width and height (per the table above).
struct SumShape {
    SumDir dir;
    int nx, ny;
};
SumShape sum_shape(int axis, int dx, int dy, int dt);
// The "! Why form SUM FX when dx == 1" family and "! Must specify exactly one
// of X, Y, T": the axis (0, 1, 2) of exactly one of the flags x, y, t over a
// region of that extent, or -1 after the line.
int sum_axis(int cn, bool x, bool y, bool t, int dx, int dy, int dt);

struct IntegrateOptions {
    int directions = 0; // bit k set for IntDir k given
    bool no_clear = false, average = false;
    bool has_min_last = false;
    double min_last = 0.0;
    UMathsOutputSpec out;
    std::int64_t max_bytes = kUMathsMaxBytes;
};
// 0, or -1 after an error line.
int umaths_integrate_region(int cn, const UMathsRegion &r, const IntegrateOptions &o);

struct WeightedSumOptions {
    bool x = false, y = false, t = false;
    UMathsOutputSpec out;
    std::int64_t max_bytes = kUMathsMaxBytes;
};
int umaths_weighted_sum_region(int cn, const UMathsRegion &r, const WeightedSumOptions &o);

struct StabilityOptions {
    bool x = false, y = false, t = false;
    bool is_signed = false;
    bool has_skip = false;
    int skip = 1;
    UMathsOutputSpec out;
    std::int64_t max_bytes = kUMathsMaxBytes;
};
// Mean, deviation, minimum and maximum along the tracked axis as four rows
// of doubles per result plane.
int umaths_stability_region(int cn, const UMathsRegion &r, const StabilityOptions &o);
