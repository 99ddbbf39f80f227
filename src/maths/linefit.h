#pragma once
// Straight-line least-squares fit y = m x + c over a range of points of one
// row of a data module, free, through the origin or through (x0, 0), with
// optional rows of the same module for the fitted values and residuals.

// Fit flags.
inline constexpr int LSQ_EXTRAPOLATE = 1; // fitted and residual rows over the whole row
inline constexpr int LSQ_CONST_ZERO = 2;  // through the origin
inline constexpr int LSQ_CROSS_X0 = 4;    // through (x0, 0)

struct LinLeastSqrFit {
    double m = 0.0;         // slope
    double c = 0.0;         // intercept (0 for the constrained fits)
    double max_error = 0.0; // largest absolute residual over the fitted points
    int worst_point = 0;    // its index (`first` when no residual is above 0)
    int error = 1;          // 0 after a fit, 1 when none was made
};

// Fits points first..last of row `row` of module `mname` (first = last = 0:
// the whole row); x from the indices (x_row < 0) or from row x_row; fit_row
// and err_row (< 0: none) receive the fitted values and the residuals.
// Messages go to session cn.  Modules of data type 1 (unsigned 32-bit),
// 3 (float) and 4 (double) are served.
LinLeastSqrFit leastsqr_fit(int cn, const char *mname, int first, int last, int x_row, int row,
                            int fit_row, int err_row, int flags, double x0);
