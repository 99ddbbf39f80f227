#pragma once
// The dead-time calibration of a rate scan (command `maths kelvane-dtc`):
// gathers rates per point and channel from unified handles (scalers,
// optional MCA spectra, optional I0 monitor), fits the dead-time model
// (calib_dtc_fit.h), leaves the results in data modules and optionally
// writes a command script and ASCII files.  Main thread only.

#include <span>
#include <string>

namespace ko::calib {

// The command's arguments; has_* tell which qualifiers were given.
struct DtcOptions {
    int i0_handle = -1, scalar_handle = -1, mca_handle = -1;
    bool has_num_pts = false;
    int num_pts = 0;
    bool has_good[3] = {false, false, false};
    int good[3] = {100, 200, 300};
    bool has_min_eng = false, has_max_eng = false;
    int min_eng = 0, max_eng = 0;
    bool point_x = false, point_y = false, point_t = false;
    bool has_i0_x = false, has_i0_y = false, has_i0_t = false, has_i0_offset = false;
    int i0_x = 0, i0_y = 0, i0_t = 0;
    double i0_offset = 0;
    bool has_pick = false;
    int pick = 0;
    bool has_script = false;
    std::string script;
    int kelvane3_path = 0;
    bool wgt_sum = false, wgt_sum_adj = false;
    bool has_save = false;
    std::string save_fname;
    double clock_period = 1.25e-8;
    bool tp_lin = false;
    bool adj_ge_escape = false;
};

// The pile-up weighted sum of a 4096-bin spectrum: windows of width w from
// bin lo, the n-th counted n times, up to the end of the spectrum (bin 4095
// with the next weight when the last window would pass it while the pile-up
// limit is still inside); a width below 1 counts as 1.  Each window is
// reported on the standard output.  0 for lo outside the spectrum.
double kelvane23_dtc_pileup_sum(std::span<const double> bins, int lo, int w, int chan);

// Where the input rate of the weighted-sum modes comes from: none (I0 or
// the all-event rate), the pile-up weighted sum of the spectrum, or that
// sum with a fitted scale for the low-energy tail.
enum class DtcWeighting { none, pileup, pileup_adjusted };

// The energy window of a spectrum (MCA bins).
struct DtcEnergyWindow {
    int min_eng = 0, max_eng = 0;
    int peak = 0;             // the main peak the window was found from
    int escape_peak = 0;      // with the escape rule: the escape peak of its pile-up
    bool near_k_beta = false; // moved below the escape peak, close to the K beta line
};

// The window found from the main peak p of a 4096-bin spectrum (the
// highest bin from 100 to 4094, the first of equal ones): 7p/10 to twice
// that, limited to 4095; with `adj_ge_escape` and p above the germanium K
// edge its top moves down when it reaches into the escape peak of the
// pile-up peak.
DtcEnergyWindow dtc_auto_energy_window(std::span<const double> bins, bool adj_ge_escape);

// Runs the whole command; 0, or -1 after a "! " line (the script and file
// writers' results when asked for).
int kelvane23_calib_dtc(int cn, const DtcOptions &o);

} // namespace ko::calib
