#pragma once
// The peak-fit commands' work: rows of a module fitted one after the
// other, and every spectrum of a region of a unified handle fitted by
// worker threads that the command owns and joins before it returns.

#include "maths/peakfit/peak_fit.h"

#include <atomic>
#include <optional>

// Thread limit of `peak-fit unified`, 1 .. 64 (32 at start).
extern std::atomic<int> peak_fit_max_threads;
inline constexpr int PEAK_FIT_THREADS_MAX = 64;

// Names of the result modules of outputs 12 .. 15 in the layout with one
// module per output (the name table leaves them empty).
extern const char *const peak_fit_extra_names[PEAK_FIT_NUM_OUTPUTS - PEAK_FIT_FIRST_EXTRA_OUTPUT];

// The work order of one worker of `peak-fit unified`.
struct PeakFitSettings {
    int cn = 0;
    int handle = 0;
    int p1 = 0, p2 = 0;                  // outer axis (rows of the result area)
    int q1 = 0, q2 = 0;                  // inner axis (columns), narrowed per worker
    int r1 = 0, r2 = 0;                  // energy axis: the solver's search limits
    int p_pos = 0, q_pos = 0, r_pos = 0; // axis numbers (0 x, 1 y, 2 t)
    int fit_num_x = 0;                   // not used
    int utype = 0;                       // unified data type of the handle
    int full_num_r = 0;                  // channels read per spectrum
    int out_x = 0, out_y = 0;            // size of the result area
    double typical_width = -1.0;
    int full_num_y = 0; // lines of the handle
    int save_flags = 0;
    int chunk = 0;                            // worker number
    void *res_mod[PEAK_FIT_NUM_OUTPUTS] = {}; // result modules (unused slots null)
    int num_res = 0;                          // outputs per spectrum
    const PeakFitConstraint *constraint = nullptr;
    int warnings[5] = {}; // spectra with result bit 1, 2, 4, 8, 16
    int errors = 0;       // spectra whose solver failed
    int res_start = 0;    // result column of the worker's first spectrum
    int debug = 0, single_pass = -1; // the options when the command started
};

// Fits the spectra of one record; 0, or 1 after an error line (a module
// that cannot be made, a spectrum that cannot be read).
int peak_fit_unified_do(PeakFitSettings &s);

// The keywords of `peak-fit module`, as its handler decoded them.
struct PeakFitModuleOptions {
    std::optional<int> first_eng; // first energy point searched (default 1)
    std::optional<int> last_eng;  // last energy point searched (default the last)
    PeakFitConstraintOptions constraint;
};

// The keywords of `peak-fit unified`, as its handler decoded them.
struct PeakFitUnifiedOptions {
    bool x = false, y = false, t = false; // the energy axis (exactly one)
    std::optional<double> width;          // typical FWHM in bins, to guide seeding
    PeakFitConstraintOptions constraint;
};

// `peak-fit module`: rows first .. last of the module `source` into the
// result module `result`.  Returns the sum of the warning counts, or -1
// after an error line.
int peak_fit_module_run(const PeakFitModuleOptions &o, int cn, const char *source,
                        const char *result, int first_row, int last_row);

// `peak-fit unified`: every spectrum of the region (x1, y1, t1) ..
// (x2, y2, t2) of a handle into result modules.  Returns the sum of the
// warning counts, or -1.
int peak_fit_unified_run(const PeakFitUnifiedOptions &o, int cn, int handle, int x1, int y1, int t1,
                         int x2, int y2, int t2, const char *result);
