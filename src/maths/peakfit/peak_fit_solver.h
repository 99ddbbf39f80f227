#pragma once
// The fit of one spectrum: the search for the main peak and the fit
// window, up to 15 seeded least-squares passes, the refinement of the best,
// and the fitted quantities written into one column of a result module.

#include "maths/peakfit/peak_fit.h"

#include <atomic>

// Process-wide options of the peak-fit commands.
extern std::atomic<int> peak_fit_debug;       // debug level, 0 at start
extern std::atomic<int> peak_fit_single_pass; // -1: all passes; else the one pass 0 .. 8

// Result codes of peak_fit_run_solver (bits).
enum : int {
    PEAK_FIT_LOW_NOT_FITTED = 1, // maximum below the first threshold: not fitted
    PEAK_FIT_EDGES_HIGH = 2,     // data at the window edges above half the maximum
    PEAK_FIT_NEAR_LIMITS = 4,    // expected peaks close to the search limits
    PEAK_FIT_LOW = 8,            // maximum below the second threshold
    PEAK_FIT_EMPTY = 16,         // maximum 0 (with bit 1)
};

// Outputs selected by save_flags: bits 0 .. 15 the standard layout (one row
// per set bit, in bit order), PEAK_FIT_PER_PEAK the per-peak layout.
inline constexpr int PEAK_FIT_ALL_OUTPUTS = 0xffff;
inline constexpr int PEAK_FIT_PER_PEAK = 1 << 20;

struct PeakFitSolverArgs {
    int cn = 0;
    int point = 0;               // in messages only
    void *work_module = nullptr; // 3D float, channels x 4 x 15; row 0 of plane 0 holds the data
    int x1 = -1, x2 = -1;        // search limits (either negative: the whole spectrum)
    const PeakFitConstraint *constraint = nullptr;
    void *result_module = nullptr; // 2D float
    int result_column = 0;
    bool save_fit = true; // keep every pass's curves in the work module
    int save_flags = PEAK_FIT_ALL_OUTPUTS;
    bool print = false;          // print the fitted line
    double typical_width = -1.0; // typical FWHM in channels; <= 0: none
    bool skip_if_low = false;    // below the second threshold: do not fit
    int num_sum = 1;             // spectra summed into the data
    bool single_precision_peaks_total = false;
    // The options of the peak-fit commands, read when the call starts:
    // the debug level and the single pass (-1 all).
    int debug = 0;
    int single_pass = -1;
};

// Fits one spectrum; returns the result code, or -1 after an error line
// (no memory, an unusable module, search limits outside the spectrum, a
// single pass outside 0 .. 8, a window too small for the parameters).
int peak_fit_run_solver(const PeakFitSolverArgs &a);
