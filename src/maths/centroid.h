#pragma once
// Centroids along one axis of a region (composed of weighted-sum, integrate
// and binary-op lines, or in one pass with a threshold), and re-binning by
// block sums.

#include "maths/umaths.h"

struct CentroidOptions {
    bool x = false, y = false, t = false;
    bool has_threshold = false;
    double threshold = 0.0;
    UMathsOutputSpec out;
    std::int64_t max_bytes = kUMathsMaxBytes;
};

// Runs "maths weighted-sum", "maths integrate" and "maths binary-op ... div"
// lines for session cn into N_fx, N_f and N.  0 or -1.
int umaths_centroid_old(int cn, const UMathsRegion &r, const CentroidOptions &o);
// One pass: N (float), N_f (sums of the values counted), N_fx (sums of
// coordinate times value) and, with a threshold above 0, N_thres (maxima).
int umaths_centroid_region(int cn, const UMathsRegion &r, const CentroidOptions &o);

struct RebinOptions {
    bool has_x = false, has_y = false, has_t = false;
    int x = 1, y = 1, t = 1;
    UMathsOutputSpec out;
    std::int64_t max_bytes = kUMathsMaxBytes;
};
// Block sums of rx x ry x rt values.
int umaths_rebin_region(int cn, const UMathsRegion &r, const RebinOptions &o);
