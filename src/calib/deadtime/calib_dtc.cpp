// The `kelvane-dtc` command: checks, rate gathering from unified handles,
// result modules, script and ASCII files around the model fits.
#include "calib/deadtime/calib_dtc.h"

#include "datamod/module_rows.h"

#include "calib/deadtime/calib_dtc_fit.h"
#include "common/stdio_file.h"
#include "common/string_printf.h"
#include "common/user_file.h"
#include "datamod/img_mod.h"
#include "datamod/mod_header.h"
#include "session_api/session_api.h"
#include "unified/handles/unif_types.h"
#include "unified/handles/unified.h"
#include "unified/module/app_module.h"
#include "unified/module/module_handle.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace ko::calib {

namespace {

// The last index of a 4096-bin spectrum, and so the upper limit of the thresholds and energies a
// user may give.
constexpr int kMaxBin = 4095;
// A run with more points than this is refused by check_points, not cut short.
constexpr int kMaxPoints = 1024;
// The bins read from each spectrum; the MCA data must be at least this wide.
constexpr int kMcaBins = 4096;
constexpr int kMcaFits = 3; // one a good threshold
// The fit modules' display type: their rows drawn as curves against the
// point (the value the display program takes for that).
constexpr int kFitDisplayType = 65554;
// The automatic energy window, in MCA bins of 10 eV.
// The main peak is searched from here up: below it lie noise and the
// low-energy tail, whose counts can outnumber a weak line.
constexpr int kMinPeakPosn = 100;
// The germanium K edge (11.1 keV): only events above it can lose a
// germanium fluorescence photon and leave an escape peak.
constexpr int kGeKEdge = 1111;
// What an escape costs: the germanium K alpha energy (9.9 keV).
constexpr int kGeEscapeLoss = 990;
// The weighted pile-up sum of an automatic window starts at 57.5% of the
// main peak, just below its own events, in windows of 105% of its position,
// so that the n-th window holds the n-fold pile-up peak.
constexpr int kPileupStartPerMille = 575;
// A main peak at bin 600 starts the sum at bin 345 and gives windows of 630 bins.
constexpr int kPileupWidthPercent = 105;

// Indexed by fit number: the scaler fits first, then one entry for each MCA threshold. The names
// become part of module names and file headings, so their order has to follow the fit numbers.
const char *const kelvane3_fit_names[] = {"All_Event", "All_Good", "MCA_from_100", "MCA_from_200",
                                          "MCA_from_300"};
// Kelvane2 has no all-good scaler, so its MCA fits start at index 1 instead of 2.
const char *const kelvane2_fit_names[] = {"All_Event", "MCA_from_100", "MCA_from_200",
                                          "MCA_from_300"};
// Labels of the fit axis, in the same order as the long names. make_result_modules copies as many
// as there are fits, so the MCA labels drop out when no MCA data is used.
const char *const kelvane3_short_fit_names[] = {"All_Ev",  "All Good", "MCA>100",
                                                "MCA>200", "MCA>300",  nullptr};
const char *const kelvane2_short_fit_names[] = {"All_Ev", "MCA>100", "MCA>200", "MCA>300", nullptr};

// Reads a block of a handle in its own element type and gives every
// element as a double; `truncate` drops the fraction of float data.
// 0, or -1 after `error`.
int read_values(int cn, int handle, int x, int y, int t, int dx, int dy, int dt, bool truncate,
                const char *error, std::vector<double> &out) {
    const int type = unified_get_type(handle);
    const std::size_t count = static_cast<std::size_t>(dx) * dy * dt;
    // The type is checked before it indexes bytesizeof, and a size of 0 would leave nothing to
    // decode.
    if (!unif_type_valid(type) || bytesizeof[type] == 0) {
        sv_printf(cn, "%s", error);
        return -1;
    }
    const std::size_t size = static_cast<std::size_t>(bytesizeof[type]);
    // The block is read raw in the handle's own type and decoded afterwards, so the buffer is
    // sized in bytes: 4096 bins of a 4-byte type take 16384.
    std::vector<unsigned char> raw(count * size);
    if (app_unified_read(cn, handle, raw.data(), x, y, t, dx, dy, dt) < 0) {
        sv_printf(cn, "%s", error);
        return -1;
    }
    out.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char *p = raw.data() + i * size;
        double v = 0;
        // The elements are copied out with memcpy because the byte buffer promises no alignment
        // for wider types. The 1, 2, 4 and 6-byte integers are taken as unsigned, the 8-byte one
        // as signed.
        switch (type) {
        case UNIF_BYTE:
            v = *p;
            break;
        case UNIF_SHORT: {
            std::uint16_t u;
            std::memcpy(&u, p, 2);
            v = u;
            break;
        }
        case UNIF_LONG: {
            std::uint32_t u;
            std::memcpy(&u, p, 4);
            v = u;
            break;
        }
        case UNIF_FLOAT: {
            float f;
            std::memcpy(&f, p, 4);
            v = f;
            break;
        }
        case UNIF_INT48: {
            // Six bytes are copied into an eight-byte integer, so it has to start at 0 for the two
            // bytes not copied. This relies on a little-endian machine.
            std::uint64_t u = 0;
            std::memcpy(&u, p, 6);
            v = static_cast<double>(u);
            break;
        }
        case UNIF_DOUBLE:
            std::memcpy(&v, p, 8);
            break;
        case UNIF_INT64: {
            std::int64_t s;
            std::memcpy(&s, p, 8);
            v = static_cast<double>(s);
            break;
        }
        default:
            break;
        }
        // Counts held as floats become whole numbers, 12.7 giving 12. The MCA and scaler reads ask
        // for this; the I0 read keeps its fraction.
        out[i] = truncate ? std::trunc(v) : v;
    }
    return 0;
}

// Result modules hold doubles; their row labels as given.
MOD_IMAGE3D *make3d(int cn, ko::module::ModuleSet &links, const std::string &name, int nx, int ny,
                    int nt, const char *xl, const char *yl, const char *tl,
                    const char *const *labels) {
    return links.make3d(cn, name, nx, ny, nt, xl, yl, tl, 2, ko::module::Clear::Keep, labels);
}

// Gives an object to assign to, so that store_results can write cell(...) = value and the write
// goes through the module access code.
ko::datamod::ModuleCell<double> cell(MOD_IMAGE3D *m, int x, int y, int t) {
    return {m, x, y, t};
}

} // namespace

// Estimates the true number of events in a spectrum. An n-fold pile-up is n events recorded as one
// count, so the counts in the n-th window are taken n times. The windows follow one another from
// `lo` to the last bin.
double kelvane23_dtc_pileup_sum(std::span<const double> bins, int lo, int w, int chan) {
    // A spectrum shorter than 4096 bins or a start outside 0...4095 gives 0, which keeps the
    // indexing below within the span.
    if (bins.size() < static_cast<std::size_t>(kMcaBins) || lo < 0 || lo > kMaxBin) return 0.0;
    // A window of no width would never reach the end of the spectrum.
    if (w < 1) w = 1;
    // Both ends are included, and a range whose end lies below its start gives 0.
    const auto sum = [&](int a, int b) {
        double s = 0;
        for (int k = a; k <= b; ++k) s += bins[static_cast<std::size_t>(k)];
        return s;
    };
    // Window `weight` ends at half of twice_end and counts that many
    // times; pileup_limit is where the pile-up of its events ends.
    double wsum = 0;
    // twice_end holds double the window end so that half widths stay exact for an odd w. With w =
    // 800 the windows end at 1200, 2000, 2800 and 3600, that is 1.5, 2.5, 3.5 and 4.5 widths.
    int weight = 1, twice_end = 3 * w, pileup_limit = w + w / 10;
    for (;;) {
        int hi = twice_end / 2;
        bool last = false;
        if (hi > kMaxBin) {
            // When this order's pile-up ends below the last bin, that bin is counted with the next
            // order. With w = 800 the fifth window would end at 4400 and its limit is 4080, so
            // bins 3601...4094 count 5 times and bin 4095 counts 6 times.
            if (pileup_limit <= 4094) {
                wsum += (weight + 1) * bins[kMaxBin];
                std::printf("Chan %d summing last bin into %X pileup\n", chan, weight + 1);
                hi = 4094;
                last = true;
            } else {
                // The pile-up of this order reaches the last bin, so the window is cut there and
                // the bin keeps this weight. With w = 1000 the fourth window ends at 4095 instead
                // of 4500.
                hi = kMaxBin;
            }
        }
        std::printf("Chan %d num_pileup=%d summing  %d to %d\n", chan, weight, lo, hi);
        wsum += weight * sum(lo, hi);
        // The end moves up by w, at least 1, on each pass, so the loop reaches this exit.
        if (last || hi >= kMaxBin) break;
        // The next window starts one bin after this one, so no bin is counted in two windows.
        lo = hi + 1;
        twice_end += 2 * w;
        pileup_limit += w;
        ++weight;
    }
    std::fflush(stdout);
    return wsum;
}

// The caller must pass at least 4095 bins, as the size is not checked here; sum_spectrum passes
// 4096.
DtcEnergyWindow dtc_auto_energy_window(std::span<const double> bins, bool adj_ge_escape) {
    DtcEnergyWindow win;
    int p = kMinPeakPosn;
    // The last bin is left out of the search. The strict comparison keeps the lowest of equal
    // peaks, and an empty spectrum leaves the peak at bin 100, which gives the window 70...140.
    for (int b = kMinPeakPosn; b <= kMaxBin - 1; ++b)
        if (bins[static_cast<std::size_t>(b)] > bins[static_cast<std::size_t>(p)]) p = b;
    win.peak = p;
    // 70% .. 140% of the main peak: its own events, clear of the low tail
    // and of the pile-up peak at twice its energy.
    win.min_eng = 7 * p / 10;
    // Twice the rounded lower edge, not 140% worked out afresh: a peak at 645 gives 451 and 902.
    win.max_eng = 2 * win.min_eng;
    // A germanium detector loses an escape photon only from events above
    // the germanium K edge; the pile-up peak at 2p then has its escape peak
    // at e = 2p - loss.  When the window reaches into it, its top moves
    // half-way between 110% of the main peak and e.
    if (adj_ge_escape && p > kGeKEdge) {
        // A peak at 1300 has e = 1610. The top of 1820 lies above 90% of e, which is 1449, so it
        // moves to (1430 + 1610) / 2 = 1520.
        const int e = 2 * p - kGeEscapeLoss;
        // Recorded even when the window is then left as it is.
        win.escape_peak = e;
        // The 10% margin allows for the width of the escape peak. For a main peak at 2300, e is
        // 3610 and the top of 3220 stays, being below 3249.
        if (win.max_eng > 90 * e / 100) {
            win.max_eng = (11 * p / 10 + e) / 2;
            // Below 115% of the main peak the window cuts its K beta line.
            win.near_k_beta = win.max_eng < 115 * p / 100;
        }
    }
    // From a peak at bin 2926 up, twice the lower edge passes 4095, and the sums over the window
    // index the bins without a check of their own.
    if (win.max_eng > kMaxBin) win.max_eng = kMaxBin;
    return win;
}

namespace {

// One run of the command: its arguments, what the checks derived from
// them, the result modules and the rates gathered.  Each step returns
// false after its "! " line.
class DtcRun {
  public:
    // Keeps a reference to the options, so they have to outlive the run.
    DtcRun(int cn, const DtcOptions &o) : cn_(cn), o_(o) {}

    // Has to come first: it derives the sizes, the number of fits and the point range that the
    // later steps use without checking again.
    bool check_inputs();
    // Creates data_ as its last step, so the reading, fitting and storing steps may run only after
    // it has returned true.
    bool make_result_modules();
    void say_fit_sources();
    bool read_i0();
    // Leaves plain counts in the data; read_scaler_rates turns them into rates and so has to
    // follow.
    bool read_mca_sums();
    bool read_scaler_rates();
    void run_fits();
    void store_results();
    // The script and the files as asked: 0, or -1 after a "! " line.
    int write_outputs();

  private:
    bool check_handles();
    bool check_energy_window();
    bool check_i0_direction();
    bool check_pick_and_mode();
    bool check_points();
    // Also checks that the spectra are wide enough to be read as 4096 bins.
    bool check_i0_range();
    // Fills the MCA rows of one point and channel from its spectrum.
    void sum_spectrum(int j, int c, const std::vector<double> &bins);
    int write_script();
    int write_files();

    int cn_;
    const DtcOptions &o_;
    bool has_i0_ = false, has_mca_ = false;
    int i0_n_[3] = {0, 0, 0};
    // The scaler block: nx scalers a channel, ny channels, nt points.
    int snx_ = 0, sny_ = 0, snt_ = 0;
    // The MCA block: nx bins, ny channels, nt points; the sizes stay 0 without MCA data.
    int mnx_ = 0, mny_ = 0, mnt_ = 0;
    // fits_from_scalars_ is also the index of the first MCA fit, and chosen_ the fit whose
    // parameters go into the script.
    int kelvane_type_ = 0, fits_from_scalars_ = 0, fits_from_mca_ = 0, chosen_ = 0;
    // Both stay 0 when no window is given, and a maximum of 0 is what makes sum_spectrum look for
    // one.
    int min_eng_ = 0, max_eng_ = 0;
    int dim_ = 0; // the direction of the I0 points: 0 x, 1 y, 2 t
    int num_fits_ = 0;
    DtcWeighting weighting_ = DtcWeighting::none;
    int num_pts_ = 0;
    int first_[3] = {0, 0, 0}; // the first I0 point
    int num_chans_ = 0;
    const char *const *names_ = nullptr;
    // The result modules are made through this set, and the raw module pointers below come from
    // it.
    ko::module::ModuleSet links_;
    MOD_IMAGE3D *param_mod_ = nullptr;
    // Indexed by fit number; make_result_modules adds the modules in that order.
    std::vector<MOD_IMAGE3D *> fit_mod_;
    MOD_IMAGE3D *ratio_mod_[3] = {nullptr, nullptr, nullptr};
    MOD_IMAGE3D *residual_mod_ = nullptr;
    // Empty until the checks have settled the three sizes it is built with. The steps after
    // make_result_modules dereference it without a test.
    std::optional<DtcData> data_;
    DtcFitSettings settings_;
};

// The order matters, as later checks use what earlier ones derived: the pick needs the number of
// fits, and the I0 range needs the direction and the number of points. The chain stops at the
// first refusal.
bool DtcRun::check_inputs() {
    return check_handles() && check_energy_window() && check_i0_direction() &&
           check_pick_and_mode() && check_points() && check_i0_range();
}

bool DtcRun::check_handles() {
    // A negative handle means that this input is not used.
    has_i0_ = o_.i0_handle >= 0, has_mca_ = o_.mca_handle >= 0;
    if (has_i0_) {
        i0_n_[0] = unified_get_nx(o_.i0_handle);
        i0_n_[1] = unified_get_ny(o_.i0_handle);
        i0_n_[2] = unified_get_nt(o_.i0_handle);
    }
    snx_ = unified_get_nx(o_.scalar_handle);
    sny_ = unified_get_ny(o_.scalar_handle);
    snt_ = unified_get_nt(o_.scalar_handle);
    if (snx_ < 1 || sny_ < 1 || snt_ < 1) {
        sv_printf(cn_, "! ERROR: Cannot access scalar handle\n");
        return false;
    }
    // The scaler layout tells the generation: 4 scalers a channel for
    // Kelvane2, 8 or 9 for Kelvane3 (which also counts all good events).
    if (snx_ == 4) {
        // Fit 0, the all-event rate, is the default choice for Kelvane2, and Kelvane3 takes fit 1,
        // the all-good scaler. A pick by the user replaces either in check_pick_and_mode.
        kelvane_type_ = 2, fits_from_scalars_ = 1, chosen_ = 0;
    } else if (snx_ == 8 || snx_ == 9) {
        kelvane_type_ = 3, fits_from_scalars_ = 2, chosen_ = 1;
    } else {
        sv_printf(cn_,
                  "! ERROR: Cannot understand scalar nx=%d, expected 4 for KELVANE2 or 8 or 9 for "
                  "KELVANE3\n",
                  snx_);
        return false;
    }
    if (!has_mca_) {
        // The good thresholds are applied to spectra, so giving one without MCA data is refused
        // instead of ignored.
        if (o_.has_good[0] || o_.has_good[1] || o_.has_good[2]) {
            sv_printf(cn_, "! ERROR: Cannot calculate All good from MCA when not using MCA data\n");
            return false;
        }
        return true;
    }
    mnx_ = unified_get_nx(o_.mca_handle);
    mny_ = unified_get_ny(o_.mca_handle);
    mnt_ = unified_get_nt(o_.mca_handle);
    if (mnx_ < 1 || mny_ < 1 || mnt_ < 1) {
        sv_printf(cn_, "! ERROR: Cannot access MCA handle\n");
        return false;
    }
    // Stays 0 without MCA data, so that the number of fits then covers the scaler fits alone.
    fits_from_mca_ = kMcaFits;
    // The cast to unsigned lets one comparison catch both ends: -1 becomes 4294967295, which is
    // above 4095.
    for (int k = 0; k < kMcaFits; ++k)
        if (static_cast<unsigned>(o_.good[k]) > kMaxBin) {
            sv_printf(cn_, "! ERROR: MCA good threshold %d= %d. Should be 0...%d\n", k, o_.good[k],
                      kMaxBin);
            return false;
        }
    return true;
}

bool DtcRun::check_energy_window() {
    if (o_.has_min_eng && o_.has_max_eng) {
        if (static_cast<unsigned>(o_.min_eng) > kMaxBin ||
            static_cast<unsigned>(o_.max_eng) > kMaxBin || o_.min_eng > o_.max_eng) {
            sv_printf(cn_,
                      "! ERROR: MCA wide peak minimum and maximum energy = %d...%d. Should be "
                      "0...%d\n",
                      o_.min_eng, o_.max_eng, kMaxBin);
            return false;
        }
        // A window of 0...0 passes the test and has the same effect as giving none.
        min_eng_ = o_.min_eng, max_eng_ = o_.max_eng;
    } else if (o_.has_min_eng || o_.has_max_eng) {
        sv_printf(
            cn_, "! ERROR: If specifiying energy range by hand, please specify both min and max\n");
        return false;
    }
    return true;
}

bool DtcRun::check_i0_direction() {
    if (!has_i0_) {
        if (o_.has_i0_x || o_.has_i0_y || o_.has_i0_t || o_.has_i0_offset) {
            sv_printf(cn_,
                      "! ERROR: I0 file is not being used so do not specify i0-? or i0-offset\n");
            return false;
        }
        return true;
    }
    // The flags add up as 0 or 1, so this refuses no direction as well as two or three.
    if (int(o_.point_x) + int(o_.point_y) + int(o_.point_t) != 1) {
        sv_printf(cn_, "! ERROR: Please specify 1 and only 1 of i0-point-x, i0-point-y or "
                       "i0-point-t\n");
        return false;
    }
    // The number indexes first_ and the sizes of the I0 data, where 0 is x, 1 is y and 2 is t.
    dim_ = o_.point_x ? 0 : o_.point_y ? 1 : 2;
    // A fixed coordinate in the direction of the points is allowed and becomes the starting
    // offset: i0-x 5 reads x = 5, 6, 7 and so on.
    if (o_.has_i0_x && o_.point_x)
        sv_printf(cn_,
                  "# WARNING: Specifing i0 X and i0 point gives X is allowed but is this what "
                  "you want. will use x=%d+point\n",
                  o_.i0_x);
    if (o_.has_i0_y && o_.point_y)
        sv_printf(cn_,
                  "# WARNING: Specifing i0 Y and i0 point gives Y is allowed but is this what "
                  "you want. will use y=%d+point\n",
                  o_.i0_y);
    if (o_.has_i0_t && o_.point_t)
        sv_printf(cn_,
                  "# WARNING: Specifing i0 t and i0 point gives t is allowed but is this what "
                  "you want. will use t=%d+point\n",
                  o_.i0_t);
    return true;
}

bool DtcRun::check_pick_and_mode() {
    // Kelvane3 with MCA data has 2 + 3 = 5 fits, numbered 0 to 4; Kelvane2 without it has one.
    num_fits_ = fits_from_scalars_ + fits_from_mca_;
    if (o_.has_pick) {
        if (o_.pick < 0 || o_.pick > num_fits_ - 1) {
            sv_printf(cn_, "! Fit option %d is out of range 0...%d\n", o_.pick, num_fits_ - 1);
            return false;
        }
        chosen_ = o_.pick;
    }
    // The weighted sum takes the place of I0 in the data, so this mode needs the spectra and
    // refuses an I0 handle.
    if (o_.wgt_sum || o_.wgt_sum_adj) {
        if (!has_mca_) {
            sv_printf(cn_, "! ERORR: Must have MCA to be able to use weighted sum of MCA mode\n");
            return false;
        }
        if (has_i0_) {
            sv_printf(cn_, "! ERROR: weighted-sum-mode does not require I0 values. Specify i0 "
                           "handle = -1\n");
            return false;
        }
        // The adjusted mode wins when both options are set.
        weighting_ = o_.wgt_sum_adj ? DtcWeighting::pileup_adjusted : DtcWeighting::pileup;
    }
    sv_printf(cn_, "# Note using Clock period = %g s = %g ns\n", o_.clock_period,
              1e9 * o_.clock_period);
    return true;
}

bool DtcRun::check_points() {
    if (o_.has_num_pts) {
        // A number given by the user may be smaller than either data set, and the rest is then not
        // read.
        num_pts_ = o_.num_pts;
        if (num_pts_ > snt_) {
            sv_printf(cn_,
                      "! ERROR: scalar data too small. Scalar_nt=%d, but requested num_pts=%d\n",
                      snt_, num_pts_);
            return false;
        }
        if (has_mca_ && num_pts_ > mnt_) {
            sv_printf(cn_, "! ERROR: MCA data too small. mca_nt=%d, but requested num_pts=%d\n",
                      mnt_, num_pts_);
            return false;
        }
    } else {
        // Without a given number the whole scaler data is used, so the MCA data must have exactly
        // as many points.
        num_pts_ = snt_;
        if (has_mca_ && snt_ != mnt_) {
            sv_printf(cn_,
                      "! ERROR: If not specifiying num-pts, I expect scalar_nt(%d) == mca_nt(%d). "
                      "Check file sizes or specify num-pts\n",
                      snt_, mnt_);
            return false;
        }
    }
    if (num_pts_ > kMaxPoints) {
        sv_printf(cn_, "# Maximum number of points limited to %d, not %d\n", kMaxPoints, num_pts_);
        return false;
    }
    // Only a requested number of 0 or less gets here, since check_handles has already refused
    // scaler data without points.
    if (num_pts_ < 1) {
        sv_printf(cn_, "! ERROR: scalar data too small. Scalar_nt=%d, but requested num_pts=%d\n",
                  snt_, num_pts_);
        return false;
    }
    // Scaler and MCA data are matched by channel index, so both must have the same number of
    // channels.
    if (has_mca_ && sny_ != mny_) {
        sv_printf(cn_, "! ERROR: Number of channels does not match in scalar_ny=%d and mca+ny=%d\n",
                  sny_, mny_);
        return false;
    }
    return true;
}

bool DtcRun::check_i0_range() {
    first_[0] = o_.i0_x, first_[1] = o_.i0_y, first_[2] = o_.i0_t;
    if (has_i0_) {
        int last[3] = {first_[0], first_[1], first_[2]};
        // The last point is included: 10 points from x = 5 end at 14 and need an image at least 15
        // wide.
        last[dim_] += num_pts_ - 1;
        bool fits = true;
        // The two directions that do not step are tested as well, with their last index equal to
        // the first.
        for (int k = 0; k < 3; ++k)
            if (first_[k] < 0 || last[k] >= i0_n_[k]) fits = false;
        if (!fits) {
            sv_printf(cn_,
                      "! ERROR: I0 data from (%d, %d, %d) to (%d, %d, %d) does not fit in image "
                      "(%d, %d, %d)\n",
                      first_[0], first_[1], first_[2], last[0], last[1], last[2], i0_n_[0],
                      i0_n_[1], i0_n_[2]);
            return false;
        }
    }
    if (has_mca_ && mnx_ < kMcaBins) {
        // The spectra are read as 4096 bins.
        sv_printf(cn_, "! ERROR: Cannot access MCA handle\n");
        return false;
    }
    return true;
}

bool DtcRun::make_result_modules() {
    num_chans_ = sny_;
    names_ = kelvane_type_ == 3 ? kelvane3_fit_names : kelvane2_fit_names;
    const char *const *short_names =
        kelvane_type_ == 3 ? kelvane3_short_fit_names : kelvane2_short_fit_names;
    // Cut to the fits of this run and ended by a null pointer. The static lists hold the MCA
    // labels too, which would be too many for a run on scalers alone.
    std::vector<const char *> shorts(short_names, short_names + num_fits_);
    shorts.push_back(nullptr);
    // The sizes are part of the name: 8 channels and 5 fits give "dtc_params8x5".
    param_mod_ =
        make3d(cn_, links_, ko::string_printf("dtc_params%dx%d", num_chans_, num_fits_), num_chans_,
               kDtcParams, num_fits_, "Channel", "Function", "Fit", kelvane_param_names);
    if (!param_mod_) return false;
    // Header fields are written through the module access calls.
    char z_label[MOD_LABEL_LEN] = "Tp (ns)";
    // The whole label field is written, including the zeros after the text, so nothing of an
    // earlier label remains.
    if (const std::string why = ko::datamod::write_span(param_mod_, offsetof(mod_header3d, z_label),
                                                        z_label, sizeof z_label);
        !why.empty()) {
        sv_printf(cn_, "! ERROR: %s\n", why.c_str());
        return false;
    }
    for (int f = 0; f < num_fits_; ++f) {
        MOD_IMAGE3D *m =
            make3d(cn_, links_,
                   ko::string_printf("dtc_fit_%s_%dx%d", names_[f], num_pts_, num_chans_), num_pts_,
                   kDtcRows, num_chans_, "Input Rate Point", "Function", "Channel", fit_row_names);
        if (!m) return false;
        // A local of fixed width, so that the bytes written into the header are exactly those of
        // this value.
        const std::int32_t disp_type = kFitDisplayType;
        if (const std::string why = ko::datamod::write_span(m, offsetof(mod_header3d, disp_type),
                                                            &disp_type, sizeof disp_type);
            !why.empty()) {
            sv_printf(cn_, "! ERROR: %s\n", why.c_str());
            return false;
        }
        fit_mod_.push_back(m);
    }
    const char *const ratio_kind[3] = {"all", "win", "calc"};
    // The index k runs over the all, window and calculated ratios; store_results passes the same k
    // to d.ratio, so the order of ratio_kind has to match it.
    for (int k = 0; k < 3; ++k) {
        ratio_mod_[k] = make3d(cn_, links_,
                               ko::string_printf("dtc_ratios_%s%dx%dx%d", ratio_kind[k], num_pts_,
                                                 num_fits_, num_chans_),
                               num_pts_, num_fits_, num_chans_, "Rate Point", "Fit type", "Channel",
                               shorts.data());
        if (!ratio_mod_[k]) return false;
    }
    residual_mod_ =
        num_chans_ > 1
            ? make3d(cn_, links_, ko::string_printf("dtc_residuals%dx%d", num_chans_, num_fits_),
                     num_chans_, num_fits_, 3, "Channel", "Fit type", "All/Win/Calc", shorts.data())
            : make3d(cn_, links_, ko::string_printf("dtc_residuals%d", num_fits_), num_fits_, 3, 1,
                     "Fit type", "All/Win/Calc", "Unused", nullptr);
    if (!residual_mod_) return false;
    // The sizes go in as fits, channels and points, the order in which the data is indexed later.
    data_.emplace(num_fits_, num_chans_, num_pts_);
    return true;
}

void DtcRun::say_fit_sources() {
    sv_printf(cn_, "# Number of fits to scaler data =%d, number to MCA=%d\n", fits_from_scalars_,
              fits_from_mca_);
    if (has_mca_) {
        if (kelvane_type_ == 3) {
            sv_printf(cn_, "# Fit 0 against AllEvent data from Scaler\n");
            sv_printf(cn_, "# Fit 1 against AllGood data taken from All Good scaler, threshold "
                           "MUST have been set correctly\n");
        } else {
            sv_printf(cn_, "# Fit 0 against AllEvent data from Scaler (AllGood If threshold was "
                           "set)\n");
        }
        // The number printed is the fit index used in the data and by the pick option: with
        // Kelvane3, threshold 0 is fit 2.
        for (int k = 0; k < kMcaFits; ++k)
            sv_printf(cn_, "# Fit %d against AllGood data integrated from MCA threshold=%d\n",
                      fits_from_scalars_ + k, o_.good[k]);
        sv_printf(cn_, "# Non-pileup data will be integrated from spectra for both scaler and MCA "
                       "based fits\n");
    } else {
        if (kelvane_type_ == 3)
            sv_printf(cn_,
                      "# All Good data taken from All Good scaler, threshold MUST have been set "
                      "correctly\n");
        sv_printf(cn_, "# Non-pileup data taken from In window scaler, windows MUST have been set "
                       "correctly\n");
    }
}

bool DtcRun::read_i0() {
    if (!has_i0_) return true;
    DtcData &d = *data_;
    std::vector<double> v;
    // The block has the length of the run in the direction of the points and 1 in the other two,
    // so the values come back in point order whichever direction was chosen.
    const int dx = dim_ == 0 ? num_pts_ : 1, dy = dim_ == 1 ? num_pts_ : 1,
              dt = dim_ == 2 ? num_pts_ : 1;
    if (read_values(cn_, o_.i0_handle, first_[0], first_[1], first_[2], dx, dy, dt, false,
                    "! ERROR: from unified read of i0 data\n", v) < 0)
        return false;
    for (int j = 0; j < num_pts_; ++j) {
        const double i0 = v[static_cast<std::size_t>(j)] - o_.i0_offset;
        sv_printf(cn_, "# Point %d: I0 value=%g\n", j, i0);
        // The monitor belongs to the point and not to a detector channel, so its value is repeated
        // for each fit and channel.
        for (int f = 0; f < num_fits_; ++f)
            for (int c = 0; c < num_chans_; ++c) d.at(f, c, kMeasI0, j) = i0;
    }
    return true;
}

bool DtcRun::read_mca_sums() {
    if (!has_mca_) return true;
    std::vector<double> bins;
    for (int j = 0; j < num_pts_; ++j)
        for (int c = 0; c < num_chans_; ++c) {
            // One spectrum a read: y is the channel and t the point. The block starts at bin 0, so
            // a wider MCA is used up to bin 4095.
            if (read_values(cn_, o_.mca_handle, 0, c, j, kMcaBins, 1, 1, true,
                            "! ERROR: from unified read of MCA data\n", bins) < 0)
                return false;
            sum_spectrum(j, c, bins);
        }
    return true;
}

void DtcRun::sum_spectrum(int j, int c, const std::vector<double> &bins) {
    DtcData &d = *data_;
    // Does no range check of its own; the window and thresholds passed in have been held to
    // 0...4095.
    const auto sum = [&](int lo, int hi) {
        double s = 0;
        for (int b = lo; b <= hi; ++b) s += bins[static_cast<std::size_t>(b)];
        return s;
    };
    // max-eng 0 (given or not) asks for the window around the main peak.
    const bool automatic = max_eng_ == 0;
    DtcEnergyWindow win{min_eng_, max_eng_};
    if (automatic) {
        // Searched afresh for each spectrum, so the window can differ between channels and points.
        win = dtc_auto_energy_window(bins, o_.adj_ge_escape);
        if (win.near_k_beta)
            sv_printf(cn_,
                      "# WARNING: moved max_eng to %d to avid escape peak, but now close to main "
                      "(K beta) peak at %d\n",
                      win.max_eng, win.escape_peak);
    }
    const double in_window = win.min_eng > win.max_eng ? 0.0 : sum(win.min_eng, win.max_eng);
    // Reported for channel 0 alone, which keeps the output to one line a point.
    if (c == 0)
        sv_printf(cn_, "# Chan %d summing %d to %d to get %g\n", 0, win.min_eng, win.max_eng,
                  in_window);
    // The scaler fits also take their in-window counts from the spectrum. read_scaler_rates
    // therefore leaves this row alone when there is MCA data.
    for (int f = 0; f < num_fits_; ++f) d.at(f, c, kMeasWin, j) = in_window;
    // The counts from a threshold to the last bin serve as the all-good counts of that threshold's
    // fit.
    for (int k = 0; k < kMcaFits; ++k)
        d.at(fits_from_scalars_ + k, c, kMeasAll, j) = sum(o_.good[k], kMaxBin);
    if (weighting_ == DtcWeighting::none) return;
    const int p = win.peak;
    // A window given by hand has no peak position, so the sum starts at its lower edge and takes
    // its middle as the width: 400...800 gives 400 and 600.
    const int lo = automatic ? kPileupStartPerMille * p / 1000 : min_eng_;
    const int w = automatic ? kPileupWidthPercent * p / 100 : (min_eng_ + max_eng_) / 2;
    const double wsum = kelvane23_dtc_pileup_sum(bins, lo, w, c);
    // The sum is stored as the estimated input rate and also in the I0 row, which has no monitor
    // value in this mode. Both are counts until read_scaler_rates divides them.
    for (int f = 0; f < num_fits_; ++f) {
        d.at(f, c, kEstIcr, j) = wsum;
        d.at(f, c, kMeasI0, j) = wsum;
    }
}

bool DtcRun::read_scaler_rates() {
    DtcData &d = *data_;
    const bool weighted = weighting_ != DtcWeighting::none;
    std::vector<double> s;
    for (int j = 0; j < num_pts_; ++j) {
        // Reads one point for all channels at once; the scalers of channel c start at element c *
        // snx_.
        if (read_values(cn_, o_.scalar_handle, 0, 0, j, snx_, sny_, 1, true,
                        "! ERROR: from unified read of Scalar data\n", s) < 0)
            return false;
        for (int c = 0; c < num_chans_; ++c) {
            const double *v = s.data() + static_cast<std::size_t>(c) * snx_;
            // Going through a signed 64-bit integer keeps the low 32 bits. Converting a double
            // beyond the 32-bit range directly would be undefined.
            const auto word = [](double x) {
                return static_cast<std::uint32_t>(static_cast<std::int64_t>(x));
            };
            double all, good = 0, win;
            std::uint32_t time, reset;
            if (kelvane_type_ == 3) {
                // The two layouts differ in order: Kelvane3 has time, reset, then all, good and
                // window at 3 to 5, whereas Kelvane2 has all, reset, window, time.
                time = word(v[0]), reset = word(v[1]);
                all = v[3], good = v[4], win = v[5];
            } else {
                all = v[0], reset = word(v[1]), win = v[2], time = word(v[3]);
            }
            d.at(0, c, kMeasAll, j) = all;
            if (!has_mca_)
                for (int f = 0; f < fits_from_scalars_; ++f) d.at(f, c, kMeasWin, j) = win;
            // The all-good scaler exists for Kelvane3 alone, where it feeds fit 1.
            if (kelvane_type_ == 3) d.at(1, c, kMeasAll, j) = good;
            // The tick counters wrap: their difference is taken in 32 bits.
            const std::uint32_t ticks = time - reset;
            // A time of 5 after a reset at 4294967290 gives 11 ticks. The period is in seconds, so
            // the divisions below give counts per second.
            const double live = ticks * o_.clock_period;
            // Written as a negation so that a clock period that is not a number is refused as well
            // as 0 ticks.
            if (!(live > 0)) {
                sv_printf(cn_, "! ERROR: point %d of channel %d has no live time\n", j, c);
                return false;
            }
            // Turns the counts of this point into rates, including those sum_spectrum left. The
            // MCA rows are divided in place, so this method may run once only on the same data.
            for (int f = 0; f < num_fits_; ++f) {
                d.at(f, c, kMeasAll, j) /= live;
                d.at(f, c, kMeasWin, j) /= live;
                // Only the weighted sums are counts here. A monitor value from read_i0 stays
                // undivided.
                if (weighted) {
                    d.at(f, c, kEstIcr, j) /= live;
                    d.at(f, c, kMeasI0, j) /= live;
                }
            }
        }
    }
    return true;
}

void DtcRun::run_fits() {
    // The model fitted, by where the input rate comes from: seeding, then
    // the solver.
    enum class Model { i0, i0_tp_lin, pileup, pileup_adjusted, no_i0 };
    using Seed = int (*)(int, DtcData &, const DtcFitSettings &);
    using Solve = int (*)(int, DtcData &);
    struct Fit {
        Seed seed;
        Solve solve;
    };
    // Indexed by the value of Model, so the entries have to stay in the order of the enumerators.
    static const Fit fits[] = {
        // I0: the monitor scaled to the input rate.
        {kelvane23_dtc_seed_fits, kelvane23_dtc_run_solver},
        {kelvane23_dtc_seed_fits, kelvane23_dtc_run_solver_tp_lin},
        // The pile-up weighted sum of the spectrum is the input rate ...
        {[](int cn, DtcData &d, const DtcFitSettings &) {
             // This seeding takes no settings, and the lambda gives it the common signature of the
             // table.
             return kelvane23_dtc_seed_fits_sum_pileup(cn, d);
         },
         kelvane23_dtc_run_solver_sum_pileup},
        // ... or, adjusted for the low-energy tail, a scaled I0.
        {[](int cn, DtcData &d, const DtcFitSettings &) {
             return kelvane23_dtc_seed_fits_sum_pileup(cn, d);
         },
         kelvane23_dtc_run_solver},
        // Neither: the input rate from the all-event rate alone.
        {[](int cn, DtcData &d, const DtcFitSettings &) {
             return kelvane23_dtc_seed_fits_no_i0(cn, d);
         },
         kelvane23_dtc_run_solver_no_i0},
    };
    // An I0 handle decides first, and tp_lin has an effect only with one. The weighting is looked
    // at without I0, which check_pick_and_mode has already ensured.
    const Model model = has_i0_ ? (o_.tp_lin ? Model::i0_tp_lin : Model::i0)
                        : weighting_ == DtcWeighting::pileup          ? Model::pileup
                        : weighting_ == DtcWeighting::pileup_adjusted ? Model::pileup_adjusted
                                                                      : Model::no_i0;
    const Fit &fit = fits[static_cast<int>(model)];
    // The three calls work on the same data, so their order is fixed: the solver starts from the
    // seeded parameters, and the residuals come after it.
    fit.seed(cn_, *data_, settings_);
    fit.solve(cn_, *data_);
    kelvane23_dtc_residuals(*data_, settings_);
}

void DtcRun::store_results() {
    DtcData &d = *data_;
    for (int f = 0; f < num_fits_; ++f)
        for (int c = 0; c < num_chans_; ++c) {
            // The axes differ from the order in the data: here the channel is x, the parameter y
            // and the fit t, as make_result_modules laid them out.
            for (int p = 0; p < kDtcParams; ++p) cell(param_mod_, c, p, f) = d.param(f, c, p);
            for (int r = 0; r < kDtcRows; ++r)
                for (int j = 0; j < num_pts_; ++j) cell(fit_mod_[f], j, r, c) = d.at(f, c, r, j);
            for (int k = 0; k < 3; ++k) {
                for (int j = 0; j < num_pts_; ++j)
                    cell(ratio_mod_[k], j, f, c) = d.ratio(k, f, c, j);
                // Follows the layout chosen in make_result_modules; with one channel c is 0, and
                // the fit takes its place on the x axis.
                if (num_chans_ > 1)
                    cell(residual_mod_, c, f, k) = d.figure(f, c, k);
                else
                    cell(residual_mod_, f, k, 0) = d.figure(f, c, k);
            }
        }
}

int DtcRun::write_outputs() {
    int result = 0;
    // A failed script does not keep the files from being written; either failure makes the result
    // -1.
    if (o_.has_script && write_script() < 0) result = -1;
    if (o_.has_save && write_files() < 0) result = -1;
    return result;
}

int DtcRun::write_script() {
    ko::replacement_file out(o_.script.c_str());
    std::FILE *const fp = out.stream();
    if (!fp) {
        sv_printf(cn_, "! ERROR: Cannot open output file '%s': %s\n", o_.script.c_str(),
                  out.why().c_str());
        return -1;
    }
    DtcData &d = *data_;
    const int s = o_.kelvane3_path;
    // A fit on an MCA threshold is valid only with that threshold set in the hardware, so the
    // script sets it first. With Kelvane3, fit 3 uses good[1].
    if (chosen_ >= fits_from_scalars_)
        std::fprintf(fp, "kelvane3 set-good-thres %d -1 %d\n", s,
                     o_.good[chosen_ - fits_from_scalars_]);
    // The dead times go in as offsets in seconds with no energy gradient;
    // the rate terms in s per count per second.
    for (int ch = 0; ch < num_chans_; ++ch) {
        // The fitted dead times are in ns: 250 is written as 2.5e-07.
        std::fprintf(fp, "kelvane3 dtc set-params  %d %d %g %g %g %g ", s, ch, 0.0,
                     d.param(chosen_, ch, kTpAll) * 1e-9, 0.0, d.param(chosen_, ch, kTpWin) * 1e-9);
        // A rate term of exactly 0 is left out of the command instead of being written as 0.
        if (d.param(chosen_, ch, kAdjAll) != 0)
            std::fprintf(fp, "all-rate-c %g ", d.param(chosen_, ch, kAdjAll) * 1e-15);
        if (d.param(chosen_, ch, kAdjWin) != 0)
            std::fprintf(fp, "win-rate-c %g ", d.param(chosen_, ch, kAdjWin) * 1e-15);
        // Fit 0 is against the all-event rate; those from 1 up are against all good events, and
        // the flag tells the command so.
        std::fprintf(fp, "%s\n", chosen_ >= 1 ? "use-good-event" : "");
    }
    // The results of the prints above are not looked at, so this is where a failed write shows up.
    if (!out.commit()) {
        sv_printf(cn_, "! ERROR: Cannot open output file '%s': %s\n", o_.script.c_str(),
                  out.why().c_str());
        return -1;
    }
    return 0;
}

int DtcRun::write_files() {
    DtcData &d = *data_;
    const auto open = [&](const std::string &name) {
        sv_printf(cn_, "# Writing '%s'\n", name.c_str());
        ko::replacement_file f(name.c_str());
        // The object is handed back even when it could not be opened; the caller tests file() and
        // stops, as the line has been printed here.
        if (!f.stream())
            sv_printf(cn_, "! Cannot open output file '%s': %s\n", name.c_str(), f.why().c_str());
        return f;
    };
    // A file whose last data did not reach the disk fails like one that
    // cannot be opened.
    const auto close = [&](ko::replacement_file &f, const std::string &name) {
        if (f.commit()) return true;
        sv_printf(cn_, "! Cannot open output file '%s': %s\n", name.c_str(), f.why().c_str());
        return false;
    };
    for (int ch = 0; ch < num_chans_; ++ch) {
        // The given name is a prefix, used as it stands: "run1_" gives "run1_fit0.asc" for channel
        // 0.
        const std::string name = ko::string_printf("%sfit%d.asc", o_.save_fname.c_str(), ch);
        ko::replacement_file out = open(name);
        std::FILE *const fp = out.file();
        // Stops at the first file that fails; those of earlier channels have already been
        // committed and stay.
        if (!fp) return -1;
        std::fprintf(fp, "Point");
        for (int f = 0; f < num_fits_; ++f)
            for (int r = 0; r < kDtcRows; ++r)
                std::fprintf(fp, "\t%s:%s", names_[f], fit_row_names[r]);
        std::fprintf(fp, "\n");
        for (int j = 0; j < num_pts_; ++j) {
            std::fprintf(fp, "%d", j);
            // The loops have the same nesting as in the heading, fit outside and row inside, which
            // keeps the values under their names.
            for (int f = 0; f < num_fits_; ++f)
                for (int r = 0; r < kDtcRows; ++r) std::fprintf(fp, "\t%g", d.at(f, ch, r, j));
            std::fprintf(fp, "\n");
        }
        if (!close(out, name)) return -1;
    }
    const std::string name = ko::string_printf("%sdtc_params.asc", o_.save_fname.c_str());
    ko::replacement_file out = open(name);
    std::FILE *const fp = out.file();
    if (!fp) return -1;
    // Only the first four parameters have a heading; every line carries all.
    std::fprintf(fp, "Chan");
    for (const char *head : {"TpAll", "TpWin", "AllScale", "GoodFrac"})
        for (int f = 0; f < num_fits_; ++f) std::fprintf(fp, "\t%s:%s", head, names_[f]);
    std::fprintf(fp, "\n");
    for (int ch = 0; ch < num_chans_; ++ch) {
        std::fprintf(fp, "%d", ch);
        // Parameter outside and fit inside, as in the heading, so the headed columns come first
        // and the rest follow without a name.
        for (int p = 0; p < kDtcParams; ++p)
            for (int f = 0; f < num_fits_; ++f) std::fprintf(fp, "\t%g", d.param(f, ch, p));
        std::fprintf(fp, "\n");
    }
    return close(out, name) ? 0 : -1;
}

} // namespace

// Gives 0, or -1 after a refusal, a failed read or a failed output file. The result modules exist
// before the data is read, so a failed read leaves them made but without new results.
int kelvane23_calib_dtc(int cn, const DtcOptions &o) {
    DtcRun run(cn, o);
    if (!run.check_inputs() || !run.make_result_modules()) return -1;
    run.say_fit_sources();
    // The order is needed: the scaler step divides the counts the MCA step left by the live time,
    // and would divide nothing if it ran first.
    if (!run.read_i0() || !run.read_mca_sums() || !run.read_scaler_rates()) return -1;
    run.run_fits();
    run.store_results();
    return run.write_outputs();
}

} // namespace ko::calib
