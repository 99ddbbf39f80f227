// Ringing measurement, ringing-filter design and the threshold check.

#include "calib/trigger/ringing.h"

#include "calib/common/calib_common.h"
#include "calib/common/channel_range.h"
#include "calib/common/event_average.h"
#include "common/stdio_file.h"
#include "common/string_printf.h"
#include "common/user_file.h"
#include "datamod/access.h"
#include "datamod/mod_header.h"
#include "klv3/card/kelvane3_chan_proc.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_error.h"
#include "maths/lmdif.h"
#include "session_api/session_api.h"
#include "unified/module/app_module.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

int kelvane3_ringing_debug = 0;

namespace {

// The data of the current fit.  The solver's residual function reaches it
// here, so the fit runs on the command's thread only.
struct RingingFit {
    std::span<const double> diff1, diff2;
    int del[2] = {0, 0};
    int tail_start = 0, points = 0;
    double max_diff1 = 1;
    int calls = 0;
};
RingingFit g_ring_fit;

// Overshoot (a residual above 0) weighs more, and diff1 (the first half)
// twice as much as diff2.
void weight_residuals(std::span<double> r, int points, double max_diff1) {
    for (double &v : r)
        if (v > 0) {
            const double u = v / (max_diff1 / 10);
            v *= 1 + 10 * u * u;
        }
    for (int i = 0; i < points; ++i) r[static_cast<std::size_t>(i)] *= 2;
}

double at(std::span<const double> row, int i) {
    return i >= 0 && i < static_cast<int>(row.size()) ? row[static_cast<std::size_t>(i)] : 0.0;
}

} // namespace

int kelvane3_ringing_residuals(int m, int k, const double *x, double *fvec) {
    RingingFit &f = g_ring_fit;
    const int pts = f.points;
    if (m < 2 * pts) return 0;
    for (int i = 0; i < pts; ++i) {
        const int t = f.tail_start + i;
        double r1 = at(f.diff1, t), r2 = at(f.diff2, t);
        for (int j = 0; j < k && j < 2; ++j) {
            r1 += x[j] * at(f.diff1, t - f.del[j]);
            r2 += x[j] * at(f.diff2, t - f.del[j]);
        }
        fvec[i] = r1;
        fvec[pts + i] = r2;
    }
    weight_residuals({fvec, static_cast<std::size_t>(m)}, pts, f.max_diff1);
    if (kelvane3_ringing_debug >= 2) {
        double s = 0;
        for (int i = 0; i < m; ++i) s += fvec[i] * fvec[i];
        std::printf("Call %d posn[0]=%d, scale=%g, posn[1]=%d, scale=%g => sumsqr=%g\n", f.calls,
                    f.del[0], x[0], f.del[1], k > 1 ? x[1] : 0.0, s);
    }
    ++f.calls;
    return 0;
}

int kelvane3_ringing_least_squares(int cn, MOD_IMAGE *ave, int min_delay, int max_delay,
                                   int max_posn1, double max_diff1, int min_posn,
                                   int max_ring_posn1, int *del1, int *del2, double *scale1,
                                   double *scale2) {
    ko::calib::AverageRow d1_row, d2_row;
    if (!ko::calib::read_average_row(cn, ave, 6, d1_row) ||
        !ko::calib::read_average_row(cn, ave, 7, d2_row))
        return -1;
    const std::span<const double> d1 = d1_row.span(), d2 = d2_row.span();
    const int n = static_cast<int>(std::min(d1.size(), d2.size()));
    // The tail starts at the ringing minimum, or where diff1 last went
    // below 0 before it.
    int tail_start = min_posn;
    if (at(d1, min_posn) < 0) {
        tail_start = 1;
        for (int i = min_posn - 1; i >= 0; --i)
            if (d1[static_cast<std::size_t>(i)] >= 0) {
                tail_start = i + 1;
                break;
            }
    }
    const int points = std::min(60, n - tail_start);
    if (kelvane3_ringing_debug >= 1)
        sv_printf(cn, "# tail_start=%d,nptrs_tail=%d\n", tail_start, points);
    if (points < 1) {
        *del1 = *del2 = min_delay;
        *scale1 = *scale2 = 0;
        return 0;
    }
    const int m = 2 * points;
    std::vector<double> fvec(static_cast<std::size_t>(m));
    if (kelvane3_ringing_debug >= 1)
        sv_printf(cn, "# Trialing fits around min_posn=%d, max_posn=%d, max_ring_posn1=%d\n",
                  min_posn, max_posn1, max_ring_posn1);

    RingingFit &f = g_ring_fit;
    f = RingingFit{};
    f.diff1 = d1;
    f.diff2 = d2;
    f.tail_start = tail_start;
    f.points = points;
    f.max_diff1 = max_diff1;

    int best = -1;
    double best_figure = 0;
    int best_del[2] = {min_delay, min_delay};
    double best_scale[2] = {0, 0};
    for (int t = 0; t < 33; ++t) {
        const int a = (min_posn - max_posn1) - 1 + t % 3;
        const int b = (max_ring_posn1 - max_posn1) - 5 + t / 3;
        if (a < min_delay || a > max_delay || b < min_delay || b > max_delay || a == b) continue;
        double x[2] = {-at(d1, min_posn) / max_diff1, -at(d1, max_ring_posn1) / max_diff1};
        if (kelvane3_ringing_debug >= 2)
            sv_printf(cn, "# Pass %d: seed %g @ %d, %g @ %d\n", t, x[0], a, x[1], b);
        f.del[0] = a;
        f.del[1] = b;
        f.calls = 0;
        const int info =
            ko::maths::lmdif1([](int mm, int kk, const double *xx,
                                 double *ff) { kelvane3_ringing_residuals(mm, kk, xx, ff); },
                              m, std::span<double>(x, 2), fvec, 1e-6);
        // The figure weighs the returned residuals once more.
        std::vector<double> w = fvec;
        weight_residuals(w, points, max_diff1);
        double figure = 0;
        for (double v : w) figure += v * v;
        if (kelvane3_ringing_debug >= 1) {
            const double eps = ko::maths::machine_precision();
            sv_printf(cn, "# Pass %d, Solver returns %d after %d calls, tol =%g, residual=%g\n", t,
                      info, f.calls, 1e-6, figure);
            sv_printf(cn, "# Note machine precission = %g, sqrt(machine prec) = %g\n", eps,
                      std::sqrt(eps));
            sv_printf(cn, "# Pass %d: result %g @ %d, %g @ %d => residual=%g\n", t, x[0], a, x[1],
                      b, figure);
        }
        if (best < 0 || figure < best_figure) {
            best = t;
            best_figure = figure;
            best_del[0] = a, best_del[1] = b;
            best_scale[0] = x[0], best_scale[1] = x[1];
        }
    }
    if (best >= 0 && kelvane3_ringing_debug >= 1)
        sv_printf(cn, "# Picked pass %d, min_residual %g filter : %g @ %d, %g @ %d\n", best,
                  best_figure, best_scale[0], best_del[0], best_scale[1], best_del[1]);
    for (int k = 0; k < 2; ++k)
        if (best < 0 || best_del[k] < min_delay || best_del[k] > max_delay)
            best_del[k] = min_delay, best_scale[k] = 0;
    *del1 = best_del[0];
    *del2 = best_del[1];
    *scale1 = best_scale[0];
    *scale2 = best_scale[1];
    return 0;
}

namespace ko::calib {

std::optional<RingingPoints> find_ringing(std::span<const double> diff1,
                                          std::span<const double> diff2, int limit) {
    const int n = static_cast<int>(std::min(diff1.size(), diff2.size()));
    limit = std::min(limit, n);
    RingingPoints p;
    bool peak = false;
    for (int i = 0; i < limit; ++i) {
        const auto k = static_cast<std::size_t>(i);
        if (diff1[k] > p.max_diff1) p.max_diff1 = diff1[k], p.max_posn1 = i, peak = true;
        if (diff2[k] > p.max_diff2) p.max_diff2 = diff2[k];
    }
    if (!peak) return std::nullopt;
    // diff2 falls through zero after the peak, then rises through it.
    int fall = -1;
    for (int i = std::max(p.max_posn1 - 2, 0); i <= n - 2; ++i)
        if (diff2[static_cast<std::size_t>(i)] > 0 && diff2[static_cast<std::size_t>(i + 1)] <= 0) {
            fall = i;
            break;
        }
    if (fall < 0) return std::nullopt;
    int rise = -1;
    for (int j = fall + 1; j <= n - 2; ++j)
        if (diff2[static_cast<std::size_t>(j)] < 0 && diff2[static_cast<std::size_t>(j + 1)] >= 0) {
            rise = j;
            break;
        }
    if (rise < 0) return std::nullopt;
    // The ringing minimum of diff1 around the rising zero.
    p.min_posn = -1;
    for (int i = std::max(rise - 1, 0); i <= std::min(rise + 2, n - 1); ++i)
        if (p.min_posn < 0 || diff1[static_cast<std::size_t>(i)] < p.min_diff)
            p.min_diff = diff1[static_cast<std::size_t>(i)], p.min_posn = i;
    p.max_ring_posn2 = rise;
    for (int i = rise; i <= n - 2; ++i)
        if (diff2[static_cast<std::size_t>(i)] > p.max_ring2)
            p.max_ring2 = diff2[static_cast<std::size_t>(i)], p.max_ring_posn2 = i;
    bool ring1 = false;
    for (int i = p.min_posn; i <= n - 2; ++i)
        if (diff1[static_cast<std::size_t>(i)] > p.max_ring1)
            p.max_ring1 = diff1[static_cast<std::size_t>(i)], p.max_ring_posn1 = i, ring1 = true;
    if (!ring1) return std::nullopt;
    return p;
}

RingingFilter simple_ringing_filter(const RingingPoints &p, int min_delay, int max_delay) {
    RingingFilter f;
    f.del1 = p.min_posn - p.max_posn1;
    f.del2 = p.max_ring_posn1 - p.max_posn1;
    if (f.del1 >= min_delay && f.del1 <= max_delay && p.min_diff < 0)
        f.scale1 = -p.min_diff / p.max_diff1;
    else
        f.scale1 = 0, f.del1 = min_delay;
    if (f.del2 >= min_delay && f.del2 <= max_delay && p.max_diff1 > 0)
        f.scale2 = -p.max_ring1 / p.max_diff1;
    else
        f.scale2 = 0, f.del2 = min_delay;
    return f;
}

void apply_ringing_filter(std::span<const double> d, const RingingFilter &f,
                          std::span<double> out) {
    const int n = static_cast<int>(std::min(d.size(), out.size()));
    for (int x = 0; x < n; ++x) {
        double v = d[static_cast<std::size_t>(x)];
        if (x >= f.del1) v += f.scale1 * d[static_cast<std::size_t>(x - f.del1)];
        if (x >= f.del2) v += f.scale2 * d[static_cast<std::size_t>(x - f.del2)];
        out[static_cast<std::size_t>(x)] = v;
    }
}

namespace {

constexpr std::size_t kRootMax = 100;
// The smallest event (keV) the thresholds must still detect.
constexpr double kSmallestEventKeV = 3.5;

// diff2 of src into out: out[h + x] = src[x + s2] - src[x], h = s2 / 2.
void second_differential(std::span<const double> src, int s2, std::span<double> out) {
    const int n = static_cast<int>(src.size());
    std::fill(out.begin(), out.end(), 0.0);
    for (int x = 0; x + s2 < n && x >= 0; ++x) {
        const int at = s2 / 2 + x;
        if (at >= 0 && at < n)
            out[static_cast<std::size_t>(at)] =
                src[static_cast<std::size_t>(x + s2)] - src[static_cast<std::size_t>(x)];
    }
}

// The trigger-B thresholds that clear the ringing of a max_energy event and
// the noise while still detecting a 3.5 keV event.  False when the trigger
// engine refused one of them (after its own line).
bool check_thresholds(int cn, int path, int ch, const RingingPoints &p, double sigma1,
                      double sigma2, const AdjustForRinging &q, const TriggerChange &change_b) {
    if (!(sigma1 > 0 && sigma2 > 0)) {
        sv_printf(cn, "# .... Note sigma not available for channel %d\n", ch);
        return true;
    }
    // Heights scale with energy: the measured event is of `energy` keV, the
    // largest whose ringing must not trigger of `max_energy`; the margins
    // are in noise sigmas.
    const double energy = q.energy, max_energy = q.max_energy;
    const int max_thres1 =
        static_cast<int>((kSmallestEventKeV / energy) * p.max_diff1 - 1.5 * sigma1);
    const int max_thres2 =
        static_cast<int>((kSmallestEventKeV / energy) * p.max_diff2 - 1.5 * sigma2);
    const int thres1 =
        std::max(static_cast<int>((max_energy / energy) * p.max_ring1 + 2.5 * sigma1),
                 static_cast<int>(5 * sigma1));
    const int thres2 =
        std::max(static_cast<int>((max_energy / energy) * p.max_ring2 + 2.5 * sigma2),
                 static_cast<int>(5 * sigma2));
    bool taken = true;
    auto set = [&](int what, int v) {
        if (change_b && change_b(cn, path, ch, what, v, 0, 0) < 0) taken = false;
    };
    if (thres1 <= max_thres1 && thres2 <= max_thres2) {
        sv_printf(cn, "# .... Adjusted threshold: %d %d %d\n", thres1, thres1 / 2, thres2);
        set(1, thres1);
        set(2, thres1 / 2);
        set(3, thres2);
        return taken;
    }
    sv_printf(cn, "# Chan %d: Sigma 1=%g, sigma2=%g. Maximum signal diff1=%g, diff2=%g\n", ch,
              sigma1, sigma2, p.max_diff1, p.max_diff2);
    sv_printf(cn, "# .... Threshold to clear ringing/noise too large for min energy\n");
    if (thres1 <= max_thres1) {
        sv_printf(cn, "# .... Acceptable values for arm threshold\n");
        set(1, thres1);
        set(2, thres1 / 2);
    }
    if (thres2 <= max_thres2) {
        sv_printf(cn, "# .... Acceptable values for re-arm threshold\n");
        set(3, thres2);
    }
    sv_printf(cn, "# .... Threshold: %d %d %d but to detect min require %d %d %d\n", thres1,
              thres1 / 2, thres2, max_thres1, max_thres1 / 2, max_thres2);
    return taken;
}

// diff1 of the mean signal as trigger B forms it: two sums of `width`
// samples, `sep` apart, each placed at x - L + L/2 (L = sep + width - 1,
// the filter's length), so that its peak lines up with the step.
void first_differential(std::span<const double> sig, int sep, int width, std::span<double> out) {
    const int n = static_cast<int>(sig.size());
    const int length = sep + width - 1;
    for (int x = std::max(length, 0); x < n; ++x) {
        double v = 0;
        for (int j = 0; j < width; ++j)
            v += sig[static_cast<std::size_t>(x - j)] - sig[static_cast<std::size_t>(x - sep - j)];
        const int posn = x - length + length / 2;
        if (posn >= 0 && posn < static_cast<int>(out.size()))
            out[static_cast<std::size_t>(posn)] = v;
    }
}

enum class Outcome { done, skipped, failed };

// One run of the command.  Each step returns false (or failed) after its
// "! " line.
class RingingRun {
  public:
    RingingRun(int cn, int path, const AdjustForRinging &opts, const TriggerChange &change_b)
        : cn_(cn), path_(path), opts_(opts), change_b_(change_b) {}

    bool check_inputs(const std::string &average_root);
    bool make_modules(const std::string &results);
    int first() const { return first_; }
    int last() const { return last_; }
    // done also when the card refused the filter or a threshold (the result
    // is then -1).
    Outcome measure_channel(int ch);
    int result() const { return result_; }
    // The filter script, whole, in place of the old file: false after its
    // error line.
    bool finish_script();
    // A run that failed: the script is not written (one written in place
    // is left empty, and the line says so); -1.
    int abandon();

  private:
    MOD_IMAGE *open_average(int ch);
    // The ringing found on the raw differentials and, with a filter to
    // design, on the filtered ones; none when there is no event peak.
    Outcome find_and_filter(int ch, MOD_IMAGE *ave, const Kelvane3_TriggerB &trig,
                            std::optional<RingingPoints> &pts);
    bool design_filter(int ch, MOD_IMAGE *ave, const RingingPoints &pts, RingingFilter &filt);
    bool store_and_check(int ch, const RingingPoints &pts);

    int cn_, path_;
    const AdjustForRinging &opts_;
    const TriggerChange &change_b_;
    ko::replacement_file script_; // taking the old file's place when whole
    std::FILE *script_f_ = nullptr;
    int first_ = 0, last_ = 0, num_chan_ = 0;
    std::string root_;
    ko::module::ModuleSet links_;
    MOD_IMAGE *results_ = nullptr;
    std::string results_name_;
    void *thresholds_ = nullptr;
    // The trigger-B hardware limits: separation offset and maximum, and
    // the ringing filter's delay range.
    int sep_offset_ = 0, sep_max_ = 0, min_delay_ = 0, max_delay_ = 0;
    bool design_ = false; // a filter is designed (asked for, and the card has one)
    int passes_ = 1;      // raw, then filtered when designing
    int result_ = 0;
};

bool RingingRun::check_inputs(const std::string &average_root) {
    num_chan_ = klv3_get_num_chan(path_);
    // A path without channels (or whose count cannot be read) leaves no
    // range that passes.
    if (!ordered_channel_range(cn_, num_chan_, ChannelRange{opts_.chan, opts_.first, opts_.last},
                               first_, last_, RangeWording::ValidRange))
        return false;
    if (average_root.empty()) {
        sv_printf(cn_, "! Cannot Accept zero length ave module name length\n");
        return false;
    }
    root_ = average_root.substr(0, std::min(average_root.size(), kRootMax));
    if (root_.size() > 1 && root_.back() == '_') root_.pop_back();
    // The script is opened once the arguments hold: a file that has to be
    // written in place is emptied only by a run that can write it.
    if (opts_.filter) {
        script_ = ko::replacement_file(opts_.filter->c_str());
        script_f_ = script_.stream();
        if (!script_f_) {
            sv_printf(cn_, "! ERROR : Cannot open sctipt file '%s': %s\n", opts_.filter->c_str(),
                      script_.why().c_str());
            return false;
        }
    }
    return true;
}

bool RingingRun::make_modules(const std::string &results) {
    results_ = links_.make(cn_, results, num_chan_, 2, "Chan", "Function", 2);
    if (!results_ || !clear_or_stop(cn_, results_)) return false;
    if (klv3_trigger_b_get_diff_params(path_, &sep_offset_, &sep_max_) < 0 ||
        klv3_trigger_b_get_ringing_params(path_, &min_delay_, &max_delay_) < 0) {
        sv_printf(cn_, "! ERROR Reading trigger B hardware limits: %s\n", klv3_get_error_message());
        return false;
    }
    design_ = opts_.filter && max_delay_ != 0;
    passes_ = design_ ? 2 : 1;
    results_name_ = results;
    thresholds_ = links_.link("kelvane3_thresholds");
    if (!thresholds_)
        sv_printf(cn_, "# Cannot link to data module %s, so will not adjust thresholds\n",
                  "kelvane3_thresholds");
    return true;
}

MOD_IMAGE *RingingRun::open_average(int ch) {
    std::string name;
    EventAverage expect;
    expect.missing = AverageMissingWording::CannotLink;
    expect.layout = AverageLayout::ChannelRowsOfDoubles;
    return open_event_average(cn_, links_, root_, ch, expect, name);
}

bool RingingRun::design_filter(int ch, MOD_IMAGE *ave, const RingingPoints &pts,
                               RingingFilter &filt) {
    if (opts_.simple) {
        filt = simple_ringing_filter(pts, min_delay_, max_delay_);
    } else if (kelvane3_ringing_least_squares(
                   cn_, ave, min_delay_, max_delay_, pts.max_posn1, pts.max_diff1, pts.min_posn,
                   pts.max_ring_posn1, &filt.del1, &filt.del2, &filt.scale1, &filt.scale2) < 0) {
        return false;
    }
    // The script line is written whether or not the card took the filter:
    // it is the design, for a card that can run it.
    if (klv3_set_trigger_b_ringing(path_, ch, filt.scale1, filt.del1, filt.scale2, filt.del2) < 0) {
        sv_printf(cn_, "! Error setting ringing filter, chan %d : %s\n", ch,
                  klv3_get_error_message());
        result_ = -1;
    }
    std::fprintf(script_f_, "kelvane3 set-ringing %d %d %g %d %g %d\n", path_, ch, filt.scale1,
                 filt.del1, filt.scale2, filt.del2);
    return true;
}

int RingingRun::abandon() {
    // A script written in place is left empty: the line says so.
    if (script_f_ && script_.emptied())
        sv_printf(cn_, "! Script file '%s' not written%s\n", opts_.filter->c_str(), script_.loss());
    script_.discard();
    script_f_ = nullptr;
    return -1;
}

bool RingingRun::finish_script() {
    if (!script_f_ || script_.commit()) return true;
    sv_printf(cn_, "! ERROR : Cannot write sctipt file '%s': %s\n", opts_.filter->c_str(),
              script_.why().c_str());
    return false;
}

Outcome RingingRun::find_and_filter(int ch, MOD_IMAGE *ave, const Kelvane3_TriggerB &trig,
                                    std::optional<RingingPoints> &pts) {
    // The rows are worked on in copies and written back before anything
    // else reads the module (the filter design, the next command).
    AverageRow sig_row, d1_row, d2_row, f1_row, f2_row;
    if (!read_average_row(cn_, ave, 0, sig_row) || !read_average_row(cn_, ave, 6, d1_row) ||
        !read_average_row(cn_, ave, 7, d2_row) || !read_average_row(cn_, ave, 8, f1_row) ||
        !read_average_row(cn_, ave, 9, f2_row))
        return Outcome::failed;
    const int n = sig_row.size();
    if (d1_row.size() != n || d2_row.size() != n || f1_row.size() != n || f2_row.size() != n)
        return Outcome::failed;
    const std::span<double> d1 = d1_row.span(), d2 = d2_row.span(), f1 = f1_row.span(),
                            f2 = f2_row.span();
    for (auto r : {d1, d2, f1, f2}) std::fill(r.begin(), r.end(), 0.0);
    auto store = [&] {
        return write_average_row(cn_, d1_row) && write_average_row(cn_, d2_row) &&
               write_average_row(cn_, f1_row) && write_average_row(cn_, f2_row);
    };
    // Trigger B's diff1 sums 2^avemode samples on each side.
    const int s1 = trig.sep1 + sep_offset_, width = 1 << std::clamp(trig.avemode, 0, 16);
    const int s2 = trig.sep2 + sep_offset_;
    first_differential(sig_row.span(), s1, width, d1);
    const int limit = n - (s1 + width);

    RingingFilter filt;
    for (int pass = 0; pass < passes_; ++pass) {
        // Pass 0 reads the raw diff1 (rows 6, 7), pass 1 the filtered one
        // (rows 8, 9).
        const std::span<double> src = pass == 0 ? d1 : f1, dd2 = pass == 0 ? d2 : f2;
        if (pass == 1) {
            sv_printf(cn_, "# Creating filtered differential scale=%g, del=%d, scale=%g, del=%d\n",
                      filt.scale1, filt.del1, filt.scale2, filt.del2);
            apply_ringing_filter(d1, filt, f1);
        }
        second_differential(src, s2, dd2);
        if (!store()) return Outcome::failed;
        pts = find_ringing(src, dd2, limit);
        if (!pts) {
            sv_printf(cn_, "# Chan %d: no event peak or ringing found, skipping\n", ch);
            return Outcome::skipped;
        }
        if (pass == 0 && design_ && !design_filter(ch, ave, *pts, filt)) return Outcome::failed;
        const char *what = passes_ == 1 ? "" : (pass == 0 ? "Raw  " : "Filt ");
        sv_printf(cn_,
                  "# Chan %d: %sFound ringing on diff1 at %d, value=%g, diff2 @ %d, value=%g\n", ch,
                  what, pts->max_ring_posn1, pts->max_ring1, pts->max_ring_posn2, pts->max_ring2);
    }
    return Outcome::done;
}

bool RingingRun::store_and_check(int ch, const RingingPoints &pts) {
    // The modules' shapes from checked copies of their headers, the values
    // through the module access calls: another process may truncate or
    // rewrite them at any time.
    ko::datamod::ModuleShape shape;
    std::string why = ko::datamod::read_shape(results_, results_name_, shape);
    for (int row = 0; why.empty() && row < 2; ++row) {
        const double v = row == 0 ? pts.max_ring1 : pts.max_ring2;
        why = ko::datamod::write_span(results_, shape.offset_of(ch, row, 0), &v, sizeof v);
    }
    if (!why.empty()) {
        sv_printf(cn_, "! ERROR: %s\n", why.c_str());
        return false;
    }
    if (!thresholds_) return true;
    // Rows 7 and 8 of the thresholds module hold the noise sigmas of diff1
    // and diff2.
    ko::datamod::ModuleShape th;
    const bool fits = ko::datamod::read_shape(thresholds_, "kelvane3_thresholds", th).empty() &&
                      th.nx > ch && th.ny >= 9;
    const double sigma1 = fits ? module_value(thresholds_, ch, 7) : 0.0;
    const double sigma2 = fits ? module_value(thresholds_, ch, 8) : 0.0;
    // A threshold the card refused fails the command; the other channels go on.
    if (!check_thresholds(cn_, path_, ch, pts, sigma1, sigma2, opts_, change_b_)) result_ = -1;
    return true;
}

Outcome RingingRun::measure_channel(int ch) {
    MOD_IMAGE *ave = open_average(ch);
    if (!ave) return Outcome::failed;
    Kelvane3_TriggerB trig{};
    if (klv3_get_trigger_b(path_, ch, &trig) < 0) {
        sv_printf(cn_, "! ERROR extracting trigger b setup on chan %d: %s\n", ch,
                  klv3_get_error_message());
        return Outcome::failed;
    }
    std::optional<RingingPoints> pts;
    const Outcome found = find_and_filter(ch, ave, trig, pts);
    if (found != Outcome::done) return found;
    return store_and_check(ch, *pts) ? Outcome::done : Outcome::failed;
}

} // namespace

int adjust_for_ringing(int cn, int path, const std::string &average_root,
                       const std::string &results, const AdjustForRinging &q,
                       const TriggerChange &change_b) {
    kelvane3_ringing_debug = q.verbose ? 2 : (q.debug ? 1 : 0);
    RingingRun run(cn, path, q, change_b);
    if (!run.check_inputs(average_root) || !run.make_modules(results)) return run.abandon();
    for (int ch = run.first(); ch <= run.last(); ++ch)
        if (run.measure_channel(ch) == Outcome::failed) return run.abandon();
    if (!run.finish_script()) return -1;
    return run.result();
}

} // namespace ko::calib
