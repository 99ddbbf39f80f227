// The `kelvane-dtc` command: checks, rate gathering from unified handles,
// result modules, script and ASCII files around the model fits.
#include "calib/deadtime/calib_dtc.h"

#include "calib/deadtime/calib_dtc_fit.h"
#include "common/output_file.h"
#include "datamod/img_mod.h"
#include "datamod/mod_header.h"
#include "lang/session_api.h"
#include "unified/handles/unif_types.h"
#include "unified/handles/unified.h"
#include "unified/module/app_module.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ko::calib {

namespace {

constexpr int kMaxBin = 4095;
constexpr int kMaxPoints = 1024;
constexpr int kMcaBins = 4096;

const char *const kelvane3_fit_names[] = {"All_Event", "All_Good", "MCA_from_100", "MCA_from_200",
                                          "MCA_from_300"};
const char *const kelvane2_fit_names[] = {"All_Event", "MCA_from_100", "MCA_from_200",
                                          "MCA_from_300"};
const char *const kelvane3_short_fit_names[] = {"All_Ev",  "All Good", "MCA>100",
                                                "MCA>200", "MCA>300",  nullptr};
const char *const kelvane2_short_fit_names[] = {"All_Ev", "MCA>100", "MCA>200", "MCA>300", nullptr};

// Reads a block of a handle in its own element type and gives every
// element as a double; `truncate` drops the fraction of float data.
// 0, or -1 after `error`.
int read_values(int cn, int handle, int x, int y, int t, int dx, int dy, int dt, bool truncate,
                const char *error, std::vector<double> &out) {
    const int type = unified_get_type(0, cn, handle);
    const std::size_t count = static_cast<std::size_t>(dx) * dy * dt;
    if (!unif_type_valid(type) || bytesizeof[type] == 0) {
        sv_printf(cn, "%s", error);
        return -1;
    }
    const std::size_t size = static_cast<std::size_t>(bytesizeof[type]);
    std::vector<unsigned char> raw(count * size);
    if (app_unified_read(cn, handle, raw.data(), x, y, t, dx, dy, dt) < 0) {
        sv_printf(cn, "%s", error);
        return -1;
    }
    out.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const unsigned char *p = raw.data() + i * size;
        double v = 0;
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
        out[i] = truncate ? std::trunc(v) : v;
    }
    return 0;
}

// The links of the result modules, dropped on every path.
struct Links {
    std::vector<mh_com *> heads;
    ~Links() {
        for (mh_com *h : heads)
            if (h) munlink(h);
    }
};

MOD_IMAGE3D *make3d(int cn, Links &links, const std::string &name, int nx, int ny, int nt,
                    const char *xl, const char *yl, const char *tl, const char *const *labels) {
    mh_com *head = nullptr;
    MOD_IMAGE3D *m = app_mkmod3d(cn, name.c_str(), nx, ny, nt, xl, yl, tl, labels, 2, &head);
    if (m) links.heads.push_back(head);
    return m;
}

double *cell(MOD_IMAGE3D *m, int x, int y, int t) {
    return static_cast<double *>(vy_get_ptr(m, x, y, t));
}

std::string fmt(const char *f, auto... v) {
    // Most names fit the first buffer; a longer one is formatted again at
    // its own length.
    std::string s(256, '\0');
    const int n = std::snprintf(s.data(), s.size(), f, v...);
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) >= s.size()) {
        s.resize(static_cast<std::size_t>(n) + 1);
        std::snprintf(s.data(), s.size(), f, v...);
    }
    s.resize(static_cast<std::size_t>(n));
    return s;
}

struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

} // namespace

double kelvane23_dtc_pileup_sum(std::span<const double> bins, int lo, int w, int chan) {
    if (bins.size() < static_cast<std::size_t>(kMcaBins) || lo < 0 || lo > kMaxBin) return 0.0;
    // A window of no width would never reach the end of the spectrum.
    if (w < 1) w = 1;
    const auto sum = [&](int a, int b) {
        double s = 0;
        for (int k = a; k <= b; ++k) s += bins[static_cast<std::size_t>(k)];
        return s;
    };
    double wsum = 0;
    int n = 1, A = 3 * w, L = w + w / 10;
    for (;;) {
        int hi = A / 2;
        bool last = false;
        if (hi > kMaxBin) {
            if (L <= 4094) {
                wsum += (n + 1) * bins[kMaxBin];
                std::printf("Chan %d summing last bin into %X pileup\n", chan, n + 1);
                hi = 4094;
                last = true;
            } else {
                hi = kMaxBin;
            }
        }
        std::printf("Chan %d num_pileup=%d summing  %d to %d\n", chan, n, lo, hi);
        wsum += n * sum(lo, hi);
        if (last || hi >= kMaxBin) break;
        lo = hi + 1;
        A += 2 * w;
        L += w;
        ++n;
    }
    std::fflush(stdout);
    return wsum;
}

int kelvane23_calib_dtc(int cn, const DtcOptions &o) {
    // 1. Checks.
    const bool has_i0 = o.i0_handle >= 0, has_mca = o.mca_handle >= 0;
    int i0_n[3] = {0, 0, 0};
    if (has_i0) {
        i0_n[0] = unified_get_nx(0, cn, o.i0_handle);
        i0_n[1] = unified_get_ny(0, cn, o.i0_handle);
        i0_n[2] = unified_get_nt(0, cn, o.i0_handle);
    }
    const int snx = unified_get_nx(0, cn, o.scalar_handle);
    const int sny = unified_get_ny(0, cn, o.scalar_handle);
    const int snt = unified_get_nt(0, cn, o.scalar_handle);
    if (snx < 1 || sny < 1 || snt < 1) {
        sv_printf(cn, "! ERROR: Cannot access scalar handle\n");
        return -1;
    }
    int kelvane_type, fits_from_scalars, chosen;
    if (snx == 4) {
        kelvane_type = 2, fits_from_scalars = 1, chosen = 0;
    } else if (snx == 8 || snx == 9) {
        kelvane_type = 3, fits_from_scalars = 2, chosen = 1;
    } else {
        sv_printf(cn,
                  "! ERROR: Cannot understand scalar nx=%d, expected 4 for KELVANE2 or 8 or 9 for "
                  "KELVANE3\n",
                  snx);
        return -1;
    }
    int mnx = 0, mny = 0, mnt = 0, fits_from_mca = 0;
    if (!has_mca) {
        if (o.has_good[0] || o.has_good[1] || o.has_good[2]) {
            sv_printf(cn, "! ERROR: Cannot calculate All good from MCA when not using MCA data\n");
            return -1;
        }
    } else {
        mnx = unified_get_nx(0, cn, o.mca_handle);
        mny = unified_get_ny(0, cn, o.mca_handle);
        mnt = unified_get_nt(0, cn, o.mca_handle);
        if (mnx < 1 || mny < 1 || mnt < 1) {
            sv_printf(cn, "! ERROR: Cannot access MCA handle\n");
            return -1;
        }
        fits_from_mca = 3;
        for (int k = 0; k < 3; ++k)
            if (static_cast<unsigned>(o.good[k]) > kMaxBin) {
                sv_printf(cn, "! ERROR: MCA good threshold %d= %d. Should be 0...%d\n", k,
                          o.good[k], kMaxBin);
                return -1;
            }
    }
    int min_eng = 0, max_eng = 0;
    if (o.has_min_eng && o.has_max_eng) {
        if (static_cast<unsigned>(o.min_eng) > kMaxBin ||
            static_cast<unsigned>(o.max_eng) > kMaxBin || o.min_eng > o.max_eng) {
            sv_printf(cn,
                      "! ERROR: MCA wide peak minimum and maximum energy = %d...%d. Should be "
                      "0...%d\n",
                      o.min_eng, o.max_eng, kMaxBin);
            return -1;
        }
        min_eng = o.min_eng, max_eng = o.max_eng;
    } else if (o.has_min_eng || o.has_max_eng) {
        sv_printf(
            cn, "! ERROR: If specifiying energy range by hand, please specify both min and max\n");
        return -1;
    }
    int dim = 0;
    if (has_i0) {
        if (int(o.point_x) + int(o.point_y) + int(o.point_t) != 1) {
            sv_printf(cn, "! ERROR: Please specify 1 and only 1 of i0-point-x, i0-point-y or "
                          "i0-point-t\n");
            return -1;
        }
        dim = o.point_x ? 0 : o.point_y ? 1 : 2;
        if (o.has_i0_x && o.point_x)
            sv_printf(cn,
                      "# WARNING: Specifing i0 X and i0 point gives X is allowed but is this what "
                      "you want. will use x=%d+point\n",
                      o.i0_x);
        if (o.has_i0_y && o.point_y)
            sv_printf(cn,
                      "# WARNING: Specifing i0 Y and i0 point gives Y is allowed but is this what "
                      "you want. will use y=%d+point\n",
                      o.i0_y);
        if (o.has_i0_t && o.point_t)
            sv_printf(cn,
                      "# WARNING: Specifing i0 t and i0 point gives t is allowed but is this what "
                      "you want. will use t=%d+point\n",
                      o.i0_t);
    } else if (o.has_i0_x || o.has_i0_y || o.has_i0_t || o.has_i0_offset) {
        sv_printf(cn, "! ERROR: I0 file is not being used so do not specify i0-? or i0-offset\n");
        return -1;
    }
    const int F = fits_from_scalars + fits_from_mca;
    if (o.has_pick) {
        if (o.pick < 0 || o.pick > F - 1) {
            sv_printf(cn, "! Fit option %d is out of range 0...%d\n", o.pick, F - 1);
            return -1;
        }
        chosen = o.pick;
    }
    int weighted = 0;
    if (o.wgt_sum || o.wgt_sum_adj) {
        if (!has_mca) {
            sv_printf(cn, "! ERORR: Must have MCA to be able to use weighted sum of MCA mode\n");
            return -1;
        }
        if (has_i0) {
            sv_printf(cn, "! ERROR: weighted-sum-mode does not require I0 values. Specify i0 "
                          "handle = -1\n");
            return -1;
        }
        weighted = o.wgt_sum_adj ? 2 : 1;
    }
    sv_printf(cn, "# Note using Clock period = %g s = %g ns\n", o.clock_period,
              1e9 * o.clock_period);
    int num_pts;
    if (o.has_num_pts) {
        num_pts = o.num_pts;
        if (num_pts > snt) {
            sv_printf(cn,
                      "! ERROR: scalar data too small. Scalar_nt=%d, but requested num_pts=%d\n",
                      snt, num_pts);
            return -1;
        }
        if (has_mca && num_pts > mnt) {
            sv_printf(cn, "! ERROR: MCA data too small. mca_nt=%d, but requested num_pts=%d\n", mnt,
                      num_pts);
            return -1;
        }
    } else {
        num_pts = snt;
        if (has_mca && snt != mnt) {
            sv_printf(cn,
                      "! ERROR: If not specifiying num-pts, I expect scalar_nt(%d) == mca_nt(%d). "
                      "Check file sizes or specify num-pts\n",
                      snt, mnt);
            return -1;
        }
    }
    if (num_pts > kMaxPoints) {
        sv_printf(cn, "# Maximum number of points limited to %d, not %d\n", kMaxPoints, num_pts);
        return -1;
    }
    if (num_pts < 1) {
        sv_printf(cn, "! ERROR: scalar data too small. Scalar_nt=%d, but requested num_pts=%d\n",
                  snt, num_pts);
        return -1;
    }
    if (has_mca && sny != mny) {
        sv_printf(cn, "! ERROR: Number of channels does not match in scalar_ny=%d and mca+ny=%d\n",
                  sny, mny);
        return -1;
    }
    int first[3] = {o.i0_x, o.i0_y, o.i0_t};
    if (has_i0) {
        int last[3] = {first[0], first[1], first[2]};
        last[dim] += num_pts - 1;
        bool fits = true;
        for (int k = 0; k < 3; ++k)
            if (first[k] < 0 || last[k] >= i0_n[k]) fits = false;
        if (!fits) {
            sv_printf(cn,
                      "! ERROR: I0 data from (%d, %d, %d) to (%d, %d, %d) does not fit in image "
                      "(%d, %d, %d)\n",
                      first[0], first[1], first[2], last[0], last[1], last[2], i0_n[0], i0_n[1],
                      i0_n[2]);
            return -1;
        }
    }
    if (has_mca && mnx < kMcaBins) {
        // The spectra are read as 4096 bins.
        sv_printf(cn, "! ERROR: Cannot access MCA handle\n");
        return -1;
    }

    // 2. Result modules.
    const int C = sny;
    const char *const *names = kelvane_type == 3 ? kelvane3_fit_names : kelvane2_fit_names;
    const char *const *short_names =
        kelvane_type == 3 ? kelvane3_short_fit_names : kelvane2_short_fit_names;
    std::vector<const char *> shorts(short_names, short_names + F);
    shorts.push_back(nullptr);
    Links links;
    MOD_IMAGE3D *param_mod = make3d(cn, links, fmt("dtc_params%dx%d", C, F), C, kDtcParams, F,
                                    "Channel", "Function", "Fit", kelvane_param_names);
    if (!param_mod) return -1;
    std::snprintf(param_mod->z_label, sizeof param_mod->z_label, "%s", "Tp (ns)");
    std::vector<MOD_IMAGE3D *> fit_mod;
    for (int f = 0; f < F; ++f) {
        MOD_IMAGE3D *m =
            make3d(cn, links, fmt("dtc_fit_%s_%dx%d", names[f], num_pts, C), num_pts, kDtcRows, C,
                   "Input Rate Point", "Function", "Channel", fit_row_names);
        if (!m) return -1;
        m->disp_type = 65554;
        fit_mod.push_back(m);
    }
    MOD_IMAGE3D *ratio_mod[3];
    const char *ratio_fmt[3] = {"dtc_ratios_all%dx%dx%d", "dtc_ratios_win%dx%dx%d",
                                "dtc_ratios_calc%dx%dx%d"};
    for (int k = 0; k < 3; ++k) {
        ratio_mod[k] = make3d(cn, links, fmt(ratio_fmt[k], num_pts, F, C), num_pts, F, C,
                              "Rate Point", "Fit type", "Channel", shorts.data());
        if (!ratio_mod[k]) return -1;
    }
    MOD_IMAGE3D *residual_mod = C > 1 ? make3d(cn, links, fmt("dtc_residuals%dx%d", C, F), C, F, 3,
                                               "Channel", "Fit type", "All/Win/Calc", shorts.data())
                                      : make3d(cn, links, fmt("dtc_residuals%d", F), F, 3, 1,
                                               "Fit type", "All/Win/Calc", "Unused", nullptr);
    if (!residual_mod) return -1;

    sv_printf(cn, "# Number of fits to scaler data =%d, number to MCA=%d\n", fits_from_scalars,
              fits_from_mca);
    if (has_mca) {
        if (kelvane_type == 3) {
            sv_printf(cn, "# Fit 0 against AllEvent data from Scaler\n");
            sv_printf(cn, "# Fit 1 against AllGood data taken from All Good scaler, threshold MUST "
                          "have been set correctly\n");
        } else {
            sv_printf(cn, "# Fit 0 against AllEvent data from Scaler (AllGood If threshold was "
                          "set)\n");
        }
        for (int k = 0; k < 3; ++k)
            sv_printf(cn, "# Fit %d against AllGood data integrated from MCA threshold=%d\n",
                      fits_from_scalars + k, o.good[k]);
        sv_printf(cn, "# Non-pileup data will be integrated from spectra for both scaler and MCA "
                      "based fits\n");
    } else {
        if (kelvane_type == 3)
            sv_printf(cn,
                      "# All Good data taken from All Good scaler, threshold MUST have been set "
                      "correctly\n");
        sv_printf(cn, "# Non-pileup data taken from In window scaler, windows MUST have been set "
                      "correctly\n");
    }

    DtcData d(F, C, num_pts);
    // 3. I0.
    if (has_i0) {
        std::vector<double> v;
        const int dx = dim == 0 ? num_pts : 1, dy = dim == 1 ? num_pts : 1,
                  dt = dim == 2 ? num_pts : 1;
        if (read_values(cn, o.i0_handle, first[0], first[1], first[2], dx, dy, dt, false,
                        "! ERROR: from unified read of i0 data\n", v) < 0)
            return -1;
        for (int j = 0; j < num_pts; ++j) {
            const double i0 = v[static_cast<std::size_t>(j)] - o.i0_offset;
            sv_printf(cn, "# Point %d: I0 value=%g\n", j, i0);
            for (int f = 0; f < F; ++f)
                for (int c = 0; c < C; ++c) d.at(f, c, kMeasI0, j) = i0;
        }
    }
    // 4. MCA sums.
    if (has_mca) {
        std::vector<double> bins;
        for (int j = 0; j < num_pts; ++j)
            for (int c = 0; c < C; ++c) {
                if (read_values(cn, o.mca_handle, 0, c, j, kMcaBins, 1, 1, true,
                                "! ERROR: from unified read of MCA data\n", bins) < 0)
                    return -1;
                const auto sum = [&](int lo, int hi) {
                    double s = 0;
                    for (int b = lo; b <= hi; ++b) s += bins[static_cast<std::size_t>(b)];
                    return s;
                };
                int lo_eng = min_eng, hi_eng = max_eng, p = 0;
                const bool automatic = max_eng == 0;
                if (automatic) {
                    const int min_peak_posn = 100;
                    p = min_peak_posn;
                    for (int b = min_peak_posn; b <= 4094; ++b)
                        if (bins[static_cast<std::size_t>(b)] > bins[static_cast<std::size_t>(p)])
                            p = b;
                    lo_eng = 7 * p / 10;
                    hi_eng = 2 * lo_eng;
                    if (o.adj_ge_escape && p > 1111) {
                        const int e = 2 * p - 990;
                        if (hi_eng > 90 * e / 100) {
                            hi_eng = (11 * p / 10 + e) / 2;
                            if (hi_eng < 115 * p / 100)
                                sv_printf(cn,
                                          "# WARNING: moved max_eng to %d to avid escape peak, but "
                                          "now close to main (K beta) peak at %d\n",
                                          hi_eng, e);
                        }
                    }
                    if (hi_eng > kMaxBin) hi_eng = kMaxBin;
                }
                const double W = lo_eng > hi_eng ? 0.0 : sum(lo_eng, hi_eng);
                if (c == 0)
                    sv_printf(cn, "# Chan %d summing %d to %d to get %g\n", 0, lo_eng, hi_eng, W);
                for (int f = 0; f < F; ++f) d.at(f, c, kMeasWin, j) = W;
                for (int k = 0; k < 3; ++k)
                    d.at(fits_from_scalars + k, c, kMeasAll, j) = sum(o.good[k], kMaxBin);
                if (weighted) {
                    const int lo = automatic ? 575 * p / 1000 : min_eng;
                    const int w = automatic ? 105 * p / 100 : (min_eng + max_eng) / 2;
                    const double wsum = kelvane23_dtc_pileup_sum(bins, lo, w, c);
                    for (int f = 0; f < F; ++f) {
                        d.at(f, c, kEstIcr, j) = wsum;
                        d.at(f, c, kMeasI0, j) = wsum;
                    }
                }
            }
    }
    // 5. Scalers, then rates per second of live time.
    {
        std::vector<double> s;
        for (int j = 0; j < num_pts; ++j) {
            if (read_values(cn, o.scalar_handle, 0, 0, j, snx, sny, 1, true,
                            "! ERROR: from unified read of Scalar data\n", s) < 0)
                return -1;
            for (int c = 0; c < C; ++c) {
                const double *v = s.data() + static_cast<std::size_t>(c) * snx;
                const auto word = [](double x) {
                    return static_cast<std::uint32_t>(static_cast<std::int64_t>(x));
                };
                double all, good = 0, win;
                std::uint32_t time, reset;
                if (kelvane_type == 3) {
                    time = word(v[0]), reset = word(v[1]);
                    all = v[3], good = v[4], win = v[5];
                } else {
                    all = v[0], reset = word(v[1]), win = v[2], time = word(v[3]);
                }
                d.at(0, c, kMeasAll, j) = all;
                if (!has_mca)
                    for (int f = 0; f < fits_from_scalars; ++f) d.at(f, c, kMeasWin, j) = win;
                if (kelvane_type == 3) d.at(1, c, kMeasAll, j) = good;
                const std::uint32_t ticks = time - reset;
                const double live = ticks * o.clock_period;
                if (!(live > 0)) {
                    sv_printf(cn, "! ERROR: point %d of channel %d has no live time\n", j, c);
                    return -1;
                }
                for (int f = 0; f < F; ++f) {
                    d.at(f, c, kMeasAll, j) /= live;
                    d.at(f, c, kMeasWin, j) /= live;
                    if (weighted) {
                        d.at(f, c, kEstIcr, j) /= live;
                        d.at(f, c, kMeasI0, j) /= live;
                    }
                }
            }
        }
    }
    // 6. Fits.
    DtcFitSettings st;
    if (has_i0) {
        kelvane23_dtc_seed_fits(cn, d, st);
        if (o.tp_lin)
            kelvane23_dtc_run_solver_tp_lin(cn, d);
        else
            kelvane23_dtc_run_solver(cn, d);
    } else if (weighted == 1) {
        kelvane23_dtc_seed_fits_sum_pileup(cn, d);
        kelvane23_dtc_run_solver_sum_pileup(cn, d);
    } else if (weighted == 2) {
        kelvane23_dtc_seed_fits_sum_pileup(cn, d);
        kelvane23_dtc_run_solver(cn, d);
    } else {
        kelvane23_dtc_seed_fits_no_i0(cn, d);
        kelvane23_dtc_run_solver_no_i0(cn, d);
    }
    kelvane23_dtc_residuals(d, st);

    // Results into the modules.
    for (int f = 0; f < F; ++f)
        for (int c = 0; c < C; ++c) {
            for (int p = 0; p < kDtcParams; ++p) *cell(param_mod, c, p, f) = d.param(f, c, p);
            for (int r = 0; r < kDtcRows; ++r)
                for (int j = 0; j < num_pts; ++j) *cell(fit_mod[f], j, r, c) = d.at(f, c, r, j);
            for (int k = 0; k < 3; ++k) {
                for (int j = 0; j < num_pts; ++j)
                    *cell(ratio_mod[k], j, f, c) = d.ratio(k, f, c, j);
                if (C > 1)
                    *cell(residual_mod, c, f, k) = d.figure(f, c, k);
                else
                    *cell(residual_mod, f, k, 0) = d.figure(f, c, k);
            }
        }

    // 7. Outputs.
    int result = 0;
    if (o.has_script) {
        File fp(ko::fopen_output_file(o.script.c_str(), "w"));
        if (!fp) {
            sv_printf(cn, "! ERROR: Cannot open output file '%s'\n", o.script.c_str());
            result = -1;
        } else {
            const int s = o.kelvane3_path;
            if (chosen >= fits_from_scalars)
                std::fprintf(fp.get(), "kelvane3 set-good-thres %d -1 %d\n", s,
                             o.good[chosen - fits_from_scalars]);
            for (int ch = 0; ch < C; ++ch) {
                std::fprintf(fp.get(), "kelvane3 dtc set-params  %d %d %g %g %g %g ", s, ch, 0.0,
                             d.param(chosen, ch, kTpAll) * 1e-9, 0.0,
                             d.param(chosen, ch, kTpWin) * 1e-9);
                if (d.param(chosen, ch, kAdjAll) != 0)
                    std::fprintf(fp.get(), "all-rate-c %g ", d.param(chosen, ch, kAdjAll) * 1e-15);
                if (d.param(chosen, ch, kAdjWin) != 0)
                    std::fprintf(fp.get(), "win-rate-c %g ", d.param(chosen, ch, kAdjWin) * 1e-15);
                std::fprintf(fp.get(), "%s\n", chosen >= 1 ? "use-good-event" : "");
            }
            if (std::fclose(fp.release()) != 0) {
                sv_printf(cn, "! ERROR: Cannot open output file '%s'\n", o.script.c_str());
                result = -1;
            }
        }
    }
    if (o.has_save) {
        const auto open = [&](const std::string &name) {
            sv_printf(cn, "# Writing '%s'\n", name.c_str());
            File f(ko::fopen_output_file(name.c_str(), "w"));
            if (!f) sv_printf(cn, "! Cannot open output file '%s'\n", name.c_str());
            return f;
        };
        int save_result = 0;
        for (int ch = 0; ch < C && save_result == 0; ++ch) {
            File fp = open(fmt("%sfit%d.asc", o.save_fname.c_str(), ch));
            if (!fp) {
                save_result = -1;
                break;
            }
            std::fprintf(fp.get(), "Point");
            for (int f = 0; f < F; ++f)
                for (int r = 0; r < kDtcRows; ++r)
                    std::fprintf(fp.get(), "\t%s:%s", names[f], fit_row_names[r]);
            std::fprintf(fp.get(), "\n");
            for (int j = 0; j < num_pts; ++j) {
                std::fprintf(fp.get(), "%d", j);
                for (int f = 0; f < F; ++f)
                    for (int r = 0; r < kDtcRows; ++r)
                        std::fprintf(fp.get(), "\t%g", d.at(f, ch, r, j));
                std::fprintf(fp.get(), "\n");
            }
        }
        if (save_result == 0) {
            File fp = open(fmt("%sdtc_params.asc", o.save_fname.c_str()));
            if (!fp) {
                save_result = -1;
            } else {
                std::fprintf(fp.get(), "Chan");
                for (const char *head : {"TpAll", "TpWin", "AllScale", "GoodFrac"})
                    for (int f = 0; f < F; ++f) std::fprintf(fp.get(), "\t%s:%s", head, names[f]);
                std::fprintf(fp.get(), "\n");
                for (int ch = 0; ch < C; ++ch) {
                    std::fprintf(fp.get(), "%d", ch);
                    for (int p = 0; p < kDtcParams; ++p)
                        for (int f = 0; f < F; ++f)
                            std::fprintf(fp.get(), "\t%g", d.param(f, ch, p));
                    std::fprintf(fp.get(), "\n");
                }
            }
        }
        if (save_result < 0) result = -1;
    }
    return result;
}

} // namespace ko::calib
