#pragma once
// Measures of a region of a unified handle: the sum of its values, its
// outliers, a peak's position and width, a flood field's uniformity.  Each
// prints its report to session `cn`.

#include "maths/umaths.h"

#include <string>

// The sum of every value (32-bit integers summed in 64 bits); -1.0 after an
// error line.
double umaths_accumulate_region(int cn, const UMathsRegion &r,
                                std::int64_t max_bytes = kUMathsMaxBytes);

struct OutlierOptions {
    std::string file;
    bool has_mask = false;
    int mask = 0;
    bool quiet = false, append = false;
    bool below = false, above = false;
    double below_value = 0.0, above_value = 0.0;
};
// Lists the values below or above the limits on the session and in the
// file (tab-separated: index, x, y, t, value); the number found, or -1.
int umaths_search_outliers(int cn, const UMathsRegion &r, const OutlierOptions &o);

struct PeakOptions {
    bool x = false, y = false, t = false;
    bool has_threshold = false;
    double threshold = 0.0;
    const char *var = nullptr; // root of the result variables, or null
};
// Total, average and the intensity-weighted mean and deviation along each
// chosen axis; returns the first chosen axis's mean, 0.0 with nothing to
// do, -1.0 after an error line.
double umaths_measure_peak_region(int cn, const UMathsRegion &r, const PeakOptions &o);

struct FloodOptions {
    bool has_mask = false;
    int mask = 0;
    bool quiet = false;
    const char *var = nullptr;
};
// Total, mean, RMS noise (absolute and relative), maximum, minimum and the
// spread relative to the mean; returns the mean, -1.0 after an error line.
double umaths_measure_flood_region(int cn, const UMathsRegion &r, const FloodOptions &o);
