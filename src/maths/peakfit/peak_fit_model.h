#pragma once
// The numerical pieces of a peak fit of one spectrum: the peak shape and
// the model sum, the layout of the solver's parameter vector, the residual
// function, the search for the main peak and the fit window, the seeding of
// each solver pass, and the derived quantities (FWHM, tail-to-total and
// count totals).

#include "maths/peakfit/peak_fit.h"
#include "maths/peakfit/peak_fit_modules.h"

#include <cstdio>
#include <span>
#include <vector>

typedef struct peak_fit_peak_t {
    double posn = 0.0;      // centre (channels)
    double height = 0.0;    // height shared by the Gaussian and Lorentzian parts (counts)
    double sigma = 0.0;     // Gaussian standard deviation (channels)
    double lor_width = 1.0; // Lorentzian half width at half maximum (channels)
    double lor_frac = 0.0;  // Lorentzian fraction 0 .. 1
} PeakFitPeak;

// Lengths of the sections of the parameter vector of a constraint:
// positions, heights, widths, then (unless PEAK_FIT_NO_LOR) Lorentzian
// widths and fractions.
struct PeakFitCounts {
    int n_pos = 0, n_hgt = 0, n_sig = 0, n_lor_wid = 0, n_lor_frac = 0;
    int n_no_lor = 0; // n_pos + n_hgt + n_sig
    int n = 0;        // the full count
};
PeakFitCounts peak_fit_counts(const PeakFitConstraint &c);

// The model at energy channel e: the sum over the peaks of
// (1 - lor_frac) height exp(-t^2 / (2 sigma^2)) + lor_frac height / (1 + t^2 / lor_width^2)
// with t = e - posn (the Lorentzian part only when lor_frac != 0).
double peak_fit_calc_point(double e, int num_peaks, const PeakFitPeak *peaks);

// Fills trial[0 .. num_peaks) from x; enb_lor 0 takes the Lorentzian
// sections as absent (lor_width 1, lor_frac 0).  Returns 0.
int peak_fit_x_to_trial_peak(const PeakFitConstraint &c, const double *x, PeakFitPeak *trial,
                             int enb_lor);

// What the residual function of one solve reads besides the parameters.
// One per solve: fits on several threads share only the constraint.
struct PeakFitSolve {
    const PeakFitConstraint *constraint = nullptr;
    int n_no_lor = 0;
    int debug = 0;                         // debug level of this solve
    int debug_cn = 0;                      // session of the debug lines
    int region_start = 0;                  // channel of the first point of the window
    const float *measured_peaks = nullptr; // data at region_start
    int fitter_peak = 0;                   // result column (in debug file names)
    int fitter_pass = 0;                   // evaluations in the current solver call
    int num_calls = 0;                     // evaluations in the current solver run
    int log_num = 0;
    void *debug_mod = nullptr; // 2D double module m x 1000 at debug level 2 or more
};

// Residuals of one evaluation: fvec[i] = (model - data) P over the window,
// P >= 1 a penalty for parameters outside their sound ranges.  Returns 0.
int peak_fit_residuals(PeakFitSolve &s, int m, int n, const double *x, double *fvec);

// The main peak and the fit window found by the search.
struct PeakFitWindow {
    int start = 0;      // first channel of the window
    int m = 0;          // number of points
    int centre = 0;     // centre estimate
    int hw = 0;         // half width estimate
    int max = 0;        // (int) the largest data value in x1 .. x2
    double value = 0.0; // the peak value the seeds use
};

// Searches data[x1 .. x2] (0 <= x1 <= x2 < data.size()); the smoothed
// search keeps its filter and smoothed row in rows 1 and 2 of the work
// module's last plane.  Returns the warning bits 0, 2, 4 or 6, or -1 after
// an error line when the work module cannot be used.
int peak_fit_search(int cn, int point, std::span<const float> data,
                    const ko::maths::PeakFitWork &work, int x1, int x2, const PeakFitConstraint &c,
                    double typical_width, int debug, PeakFitWindow &out);

// Seeds the parameter vector of solver pass `pass` (x holds the full count
// of the constraint); `earlier` is the vector of an earlier pass (passes 9
// to 11 copy from it).  Returns the number of parameters the pass fits.
// Entries beyond that count (the Lorentzian ones of a pass seeded without
// them) are set to lor_width 1.2 sigma0 and lor_frac 0, so the vector
// describes the same curve with the Lorentzian enabled.
int peak_fit_seed(int cn, int pass, int centre, int hw, double value, const PeakFitConstraint &c,
                  const double *earlier, double *x, int debug);

// Full width at half maximum (channels) of a peak of height 1; 0 for a
// peak with no positive width.
double peak_fit_calc_fwhm(const PeakFitPeak &peak);

// Tail-to-total ratio of the data around peaks 0 and 1; -1.0 when a
// position lies outside the spectrum, the total is zero or there is no
// peak 1.
double peak_fit_calc_tail_to_total(std::span<const float> data, int num_peaks,
                                   const PeakFitPeak *peaks);
// The counts from 0.85 posn0 to 1.15 posn1 (posn1 = posn0 for one peak);
// `single` sums in single precision.
double peak_fit_calc_peak_total(std::span<const float> data, int num_peaks,
                                const PeakFitPeak *peaks, bool single = false);
double peak_fit_calc_mca_total(std::span<const float> data);
// The counts from channel 200 up.
double peak_fit_calc_mca_most_total(std::span<const float> data);
