// Event tail, servo tail and lead tables from averaged events, and the
// tail adjustment from peak fits.

#include "calib/tails/event_tail.h"

#include "calib/common/calib_common.h"
#include "calib/common/calib_tables.h"
#include "calib/common/event_average.h"
#include "calib/common/trigger_timing.h"
#include "common/string_printf.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_error.h"
#include "session_api/session_api.h"
#include "unified/module/app_module.h"

#include <algorithm>
#include <cmath>

namespace ko::calib {

namespace {

// calc_event_tail cuts the average root to this many characters without a message, so two roots
// that differ only further along name the same averages.
constexpr std::size_t kRootMax = 100;

// One before the first sample above 0.5 (so -1 when sample 0 is high and
// n - 1 when none is).
int start_of(std::span<const double> row) {
    return first_above(row, 0.5) - 1;
}

// A table into its module row, its file, then its region.
bool store_table(int cn, int path, int ch, MOD_IMAGE *mod, const std::string &root, int region,
                 const TailTable &t) {
    // The row is loaded before it is changed: that gives it its length, and cells beyond the end
    // of the table keep the values they had.
    ko::datamod::ModuleRow<std::int32_t> row;
    std::string why = row.load(mod, ch);
    if (why.empty()) {
        std::copy_n(t.begin(), std::min<std::size_t>(t.size(), row.span().size()),
                    row.span().begin());
        why = row.store();
    }
    if (!why.empty()) {
        sv_printf(cn, "! ERROR: %s\n", why.c_str());
        return false;
    }
    // The module row is already stored at this point. A failure here or in the region write
    // returns false but leaves the earlier copies in place, so the three can differ after an
    // error.
    if (!write_words_file(cn, table_file_name(root, ch), std::span<const std::int32_t>(t)))
        return false;
    return write_table_region(cn, path, ch, region, t);
}

} // namespace

// The start is the last sample before the signal goes high, the end the first one after it was
// last high, moved by end_offset. With cfd high on samples 100 to 149 and offset 0, the edges are
// 99 and 150. A cfd that is high at sample 0 alone counts as not found. There is no such flag for
// otd.
TailEdges tail_edges(std::span<const double> cfd, std::span<const double> otd, int end_offset) {
    TailEdges e;
    e.cfd_start = start_of(cfd);
    const int cfd_last = last_above(cfd, 0.5);
    e.cfd_found = cfd_last > 0;
    e.cfd_end = cfd_last + 1 + end_offset;
    e.otd_start = start_of(otd);
    e.otd_end = last_above(otd, 0.5) + 1 + end_offset;
    return e;
}

// Takes the leakage slope out of one averaged row. A line fitted from fit_ramp to the last sample
// goes to fit_row, its change since sample 0 is subtracted, and the result goes to res_row as well
// as back to the caller in res. False means a message was printed or a helper failed.
bool ramp_corrected(int cn, const std::string &name, MOD_IMAGE *ave, int row, int fit_row,
                    int res_row, int fit_ramp, int end, int base, AverageRow &res) {
    ko::datamod::ModuleShape shape;
    if (const std::string why = ko::datamod::module_shape(ave, shape); !why.empty()) {
        sv_printf(cn, "! ERROR: %s\n", why.c_str());
        return false;
    }
    const int n = static_cast<int>(shape.nx);
    // The line has to be fitted to samples behind the event, otherwise the event itself would bend
    // the slope. An end equal to fit_ramp is still accepted.
    if (end > fit_ramp) {
        sv_printf(cn,
                  "! ERROR: Event end at position %d is after beginning of fit ramp %d. This "
                  "cannot be sensible\n",
                  end, fit_ramp);
        return false;
    }
    // Keeps at least four samples in the fit: with n = 1024 the latest start is 1020, which fits
    // samples 1020 to 1023.
    if (fit_ramp > n - 4) {
        sv_printf(cn,
                  "! ERROR fitting leakage ramp from start point to RHS. Expected start point near "
                  "middle of data module not %d\n",
                  fit_ramp);
        return false;
    }
    if (!run_line_fit(cn, name, fit_ramp, n - 1, row, fit_row)) return false;
    // The fit wrote its row into the module: the rows are read now.
    AverageRow r, fit;
    // res is read although its samples are overwritten below, because write_average_row gets
    // nothing but res and so depends on what this read put there.
    if (!read_average_row(cn, ave, row, r) || !read_average_row(cn, ave, fit_row, fit) ||
        !read_average_row(cn, ave, res_row, res))
        return false;
    const int len = std::min({r.size(), fit.size(), res.size()});
    // Subtracting fit[x] - fit[0] removes the slope and keeps the level. If the line runs from 50
    // at sample 0 to 60 at sample 1000, sample 1000 drops by 10 and sample 0 is unchanged.
    for (int x = 0; x < len; ++x) res[x] = r[x] - (fit[x] - fit[0]);
    // The level before the event is brought to zero using the mean of samples 0 to base - 1. With
    // 10 or fewer samples ahead of the event the step is skipped and the offset stays in the row.
    if (base > 10) {
        const int m = std::min(base, n);
        double sum = 0;
        for (int x = 0; x < m; ++x) sum += res[x];
        const double mean = sum / m;
        for (double &v : res.span()) v -= mean;
    }
    return write_average_row(cn, res);
}

// Returns exactly kTailLength samples starting at end, a length the table functions rely on as
// they index w without checks. end must not be negative, which calc_event_tail tests first, and S
// must hold at least one sample. If the row ends early, its last sample is repeated.
std::vector<double> tail_samples(int cn, std::span<const double> S, int end) {
    const int n = static_cast<int>(S.size());
    std::vector<double> w;
    w.reserve(kTailLength);
    for (int i = end; i < n && static_cast<int>(w.size()) < kTailLength; ++i)
        w.push_back(S[static_cast<std::size_t>(i)]);
    if (static_cast<int>(w.size()) < kTailLength) {
        // An event ending at or beyond the last sample has no tail sample:
        // the row's last sample stands for it.
        const double pad = w.empty() ? S[S.size() - 1] : w.back();
        sv_printf(cn, "# Padding tail with %f\n", pad);
        w.resize(kTailLength, pad);
    }
    return w;
}

// Entry i is the correction that turns the mean of the first i + 1 tail samples into the mean over
// the full tail length. As both means are the same at the last entry, the table ends at 0.
TailTable tail_table(std::span<const double> w) {
    double total = 0;
    for (double v : w) total += v;
    const double M = total / kTailLength;
    TailTable T(kTailLength);
    double sum = 0;
    for (int i = 0; i < kTailLength; ++i) {
        sum += w[static_cast<std::size_t>(i)];
        const double m = sum / (i + 1);
        // With a full mean M of 90 and a running mean m of 100 the entry is 0.9 - 1 = -0.1, in
        // units of kTableOne.
        T[static_cast<std::size_t>(i)] = table_word((M / m - 1.0) * kTableOne);
    }
    return T;
}

// Entry i is the step from tail sample i to i + 1, scaled so that the height w[0] - b0 corresponds
// to scale times 2^22. The last entry has no following sample and stays 0.
TailTable servo_table(std::span<const double> w, double b0, double scale) {
    const double K = scale * 4194304.0 / (w[0] - b0);
    TailTable V(kTailLength, 0);
    double carry = 0;
    for (int i = 0; i + 1 < kTailLength; ++i) {
        const auto k = static_cast<std::size_t>(i);
        const double a = carry + (w[k + 1] - w[k]) * K;
        if (!std::isfinite(a)) {
            // A step of zero height: 0 / 0 is 0, a change over it the limit.
            V[k] = table_word(std::isnan(a) ? 0.0 : a);
            carry = 0;
            continue;
        }
        // The part lost by truncation is carried into the next step, so rounding does not add up
        // along the tail. Scaled steps of 0.6 each give 0, 1, 0, 1 with carries 0.6, 0.2, 0.8,
        // 0.4; without the carry they would all become 0.
        const double v = std::trunc(a);
        V[k] = table_word(v);
        carry = a - v;
    }
    return V;
}

// Walks backwards from the event start, the opposite direction to tail_table. Entry i compares the
// mean m of the i + 1 samples up to start, less the baseline b, with the height H at the far end
// of the tail.
TailTable lead_table(std::span<const double> S, int start, std::span<const double> w) {
    const int n = static_cast<int>(S.size());
    // The baseline is taken from the first half of the samples before the edge, away from the edge
    // itself. A start of 101 averages samples 0 to 49; a start below 23 gives k of 10 or less and
    // leaves the baseline at 0.
    const int k = (start - 1) / 2;
    double b = 0;
    if (k > 10) {
        const int m = std::min(k, n);
        for (int x = 0; x < m; ++x) b += S[static_cast<std::size_t>(x)];
        b /= m;
    }
    const double H = w[kTailLength - 1];
    TailTable L(kTailLength, 0);
    double s = 0;
    for (int i = 0; i < kTailLength; ++i) {
        // Once the walk has passed sample 0 nothing more is added, but the divisor keeps growing,
        // so the mean shrinks towards 0. The upper check skips positions beyond the end of the
        // row.
        if (start >= 0 && i <= start && start - i < n)
            s += S[static_cast<std::size_t>(start - i)] - b;
        const double m = s / (i + 1);
        // With H = 100 and m = 20 the entry is 20 / 80 = 0.25, in units of kTableOne.
        L[static_cast<std::size_t>(i)] = table_word(m / (H - m) * kTableOne);
    }
    L[kTailLength - 1] = 0;
    return L;
}

// For each channel: find the event edges in its average, optionally remove the ramp, cut out the
// tail, then build and store the requested tables. An empty root switches its table off. Tables
// are stored channel by channel, so a -1 part way through leaves those of earlier channels in
// place.
int calc_event_tail(int cn, int path, const std::string &average_root,
                    const std::string &tail_root_arg, const std::string &servo_root_arg,
                    const std::string &lead_root_arg, const EventTail &q) {
    const int N = klv3_get_num_chan(path);
    if (N < 1) {
        sv_printf(cn, "! ERROR: Cannot read num_chan from path %d, %s\n", path,
                  klv3_get_error_message());
        return -1;
    }
    int first = 0, last = 0;
    if (!channel_range(cn, N, q.range, first, last)) return -1;
    std::string tail_root = tail_root_arg, servo_root = servo_root_arg, lead_root = lead_root_arg;
    // With servo_only the first output name becomes the servo root and the tail root is emptied,
    // so the later tests on tail skip the event tail table.
    if (q.servo_only) {
        if (!servo_root.empty()) {
            sv_printf(cn, "! ERROR: If using servo-only qualifier, please specify only 1 output "
                          "file name, which will be used for the servo corrections\n");
            return -1;
        }
        servo_root = tail_root;
        tail_root.clear();
    }
    ko::module::ModuleSet links;
    MOD_IMAGE *tail = nullptr, *servo = nullptr, *lead = nullptr;
    const auto name_n = [N](const char *stem) { return ko::string_printf("%s%d", stem, N); };
    if (!tail_root.empty()) {
        tail = links.make(cn, name_n("event_tail"), kTailLength, N, "Time", "Channel", 0);
        if (!tail) return -1;
    }
    if (!servo_root.empty()) {
        servo = links.make(cn, name_n("servo_event_tail"), kTailLength, N, "Time", "Channel", 0);
        if (!servo) return -1;
    }
    if (!lead_root.empty()) {
        // Lacking firmware support is not an error: lead stays null, the lead step is skipped for
        // each channel, and the other tables are still made.
        if (klv3_has_lead_corr(path, 0) < 1) {
            sv_printf(cn, "# Event Lead correction was requested, but firmware does not support "
                          "it. Continuing without event lead correction\n");
        } else {
            lead = links.make(cn, name_n("event_lead"), kTailLength, N, "Time", "Channel", 0);
            if (!lead) return -1;
        }
    }
    // The root is cut first and then loses one trailing underscore, so "run_" and "run" name the
    // same averages. A root of just "_" is kept.
    std::string root = average_root.substr(0, std::min(average_root.size(), kRootMax));
    if (root.size() > 1 && root.back() == '_') root.pop_back();

    // Counts channels without an event end. They turn the result into an error only if the whole
    // range was omitted; otherwise the run returns 0 with warnings.
    int omitted = 0;
    for (int ch = first; ch <= last; ++ch) {
        ko::module::ModuleSet chan_links;
        std::string name;
        MOD_IMAGE *ave = open_event_average(cn, chan_links, root, ch, EventAverage{}, name);
        if (!ave) return -1;
        sv_printf(cn, "# Processing chan %d from module %s\n", ch, name.c_str());
        AverageRow cfd, otd, S;
        // In the averaged module row 0 holds the signal, row 1 the OTD mark and row 2 the CFD
        // mark.
        if (!read_average_row(cn, ave, 2, cfd) || !read_average_row(cn, ave, 1, otd) ||
            !read_average_row(cn, ave, 0, S))
            return -1;
        const TailEdges e = tail_edges(cfd.span(), otd.span(), q.end_offset);
        if (!e.cfd_found) {
            sv_printf(cn, "! WARNING : Cannot find event end point on channel %d. Omitting\n", ch);
            ++omitted;
            continue;
        }
        int start = e.cfd_start, end = e.cfd_end;
        // If OTD reaches outside the CFD window on either side, the union of both is used, so the
        // tail begins after both signals have ended. CFD 99 to 150 with OTD 97 to 140 gives 97 to
        // 150.
        if (e.otd_end > e.cfd_end || e.otd_start < e.cfd_start) {
            start = std::min(e.otd_start, e.cfd_start);
            end = std::max(e.otd_end, e.cfd_end);
            sv_printf(cn,
                      "# Event signal Starts at OTD=%d, cfd=%d and ends at OTD=%d, CFD=%d. Using\n",
                      e.otd_start, e.cfd_start, e.otd_end, e.cfd_end);
        } else {
            sv_printf(cn, "# Event signal Starts at %d and ends at bin %d defined by CFD\n", start,
                      end);
        }
        if (end < 0) {
            // A negative end offset can move the end before the row.
            sv_printf(cn, "! ERROR: Event end %d lies before the first sample of module %s\n", end,
                      name.c_str());
            return -1;
        }
        // A negative fit_ramp means no correction. Otherwise S is replaced by the corrected row,
        // so this has to come before the tail samples and b0 are taken. The fitted line goes to
        // row 4 and the corrected signal to row 5.
        if (q.fit_ramp >= 0 &&
            !ramp_corrected(cn, name, ave, 0, 4, 5, q.fit_ramp, end, start - 1, S))
            return -1;
        const int n = S.size();
        const std::vector<double> w = tail_samples(cn, S.span(), end);
        // The signal just before the edge (sample 0 when the CFD is high
        // from the first sample on).
        const double b0 = S[static_cast<std::size_t>(std::clamp(start, 0, n - 1))];
        if (tail && !store_table(cn, path, ch, tail, tail_root, kRegionEventTail, tail_table(w)))
            return -1;
        if (servo) {
            sv_printf(cn, "# Event Height at end of event =%g, at far end =%g\n", w[0],
                      w[kTailLength - 1]);
            if (!store_table(cn, path, ch, servo, servo_root, kRegionServoTail,
                             servo_table(w, b0, q.scale_tail)))
                return -1;
        }
        if (lead) {
            sv_printf(cn, "# Event Height at end of event =%g, at far end =%g\n", w[0],
                      w[kTailLength - 1]);
            if (!store_table(cn, path, ch, lead, lead_root, kRegionEventLead,
                             lead_table(S.span(), start, w)))
                return -1;
        }
    }
    // Every channel of the range omitted: nothing was made.
    if (first <= last && omitted == last - first + 1) {
        sv_printf(cn, "! ERROR: No channel of %d..%d has an event end point: no table made\n",
                  first, last);
        return -1;
    }
    return 0;
}

// Refines the event tail table already in the channel's region, using measured peak positions
// against time. Entries 0 to 20 are corrected so that their peaks line up with the trend of the
// later times. As the result is written back, a second run with the same peaks would apply the
// correction again.
int adjust_event_tail(int cn, int path, const std::string &peak_module, const std::string &root,
                      const AdjustTail &q) {
    constexpr int kLastCorr = 20, kMinCounts = 2000, kLastFitMin = 40, kPeakRows = 16;
    const int N = klv3_get_num_chan(path);
    if (N < 0) {
        sv_printf(cn, "! ERROR : %s\n", klv3_get_error_message());
        return N;
    }
    int first = 0, last = 0;
    if (!channel_range(cn, N, q.range, first, last)) return -1;
    ko::module::ModuleSet links;
    MOD_IMAGE *tail =
        links.make(cn, ko::string_printf("event_tail%d", N), kTailLength, N, "Time", "Channel", 0);
    if (!tail) return -1;
    MOD_IMAGE *err =
        links.make(cn, ko::string_printf("posn_error%d", N), kTailLength, N, "Time", "Channel", 1);
    if (!err) return -1;
    void *peak = links.link(peak_module);
    if (!peak) {
        sv_printf(cn, "! ERROR: Cannot open Peak information module name %s\n",
                  peak_module.c_str());
        return -1;
    }
    ko::datamod::ModuleShape ps;
    if (const std::string why = ko::datamod::module_shape(peak, ps); !why.empty()) {
        sv_printf(cn, "! ERROR: %s\n", why.c_str());
        return -1;
    }
    // The peak module puts the channels side by side, kTailLength columns each, with one fit
    // result per row. Time 5 of channel 2 is column 2 * 1024 + 5 = 2053.
    if (ps.nx != N * kTailLength || ps.ny != kPeakRows) {
        sv_printf(cn, "! ERROR: Peak info module name %s is wrong size. Expected %dx%d not %dx%d\n",
                  peak_module.c_str(), N * kTailLength, kPeakRows, static_cast<int>(ps.nx),
                  static_cast<int>(ps.ny));
        return -1;
    }
    for (int ch = first; ch <= last; ++ch) {
        sv_printf(cn, "# Processing chan %d\n", ch);
        const int base = ch * kTailLength;
        auto counts = [&](int t) { return module_value(peak, base + t, 15); };
        auto posn = [&](int t) { return module_value(peak, base + t, 0); };
        // Looks for the end of the unbroken stretch with enough counts, starting at time 20. A
        // channel needs that stretch to cover at least 20 to 39; otherwise it is omitted without
        // an error and its table stays as it was.
        int t = kLastCorr;
        while (t < kTailLength && counts(t) >= kMinCounts) ++t;
        if (t < kLastFitMin) {
            sv_printf(cn,
                      "# Insufficient counts at channel %d, counts[last_corr_t=%d]=%g, then first "
                      "< %g = %d\n",
                      ch, kLastCorr, counts(kLastCorr), static_cast<double>(kMinCounts), t);
            sv_printf(cn, "# Omitting channel\n");
            continue;
        }
        const int L = t - 1; // 1023 when every count from 20 on is enough
        std::vector<double> trend(kLastCorr + 1);
        // Without a ramp the trend is flat: the mean position over times 20 to L. The sum is kept
        // in single precision, so a change to double can alter the last digits of the tables.
        if (q.fit_ramp < 0) {
            float sum = 0;
            for (int i = kLastCorr; i <= L; ++i) sum += static_cast<float>(posn(i));
            std::fill(trend.begin(), trend.end(), sum / static_cast<float>(L - kLastCorr + 1));
        } else {
            // The fit needs at least 21 points, from fit_ramp to L. Unlike low counts, a shorter
            // range ends the whole run, while channels already done keep their new tables.
            if (L - q.fit_ramp < kLastCorr) {
                sv_printf(cn,
                          "! ERROR: insufficient data to fit ramp last_fit_t=%d, fit_ramp=%d, "
                          "last_corr_t=%d\n",
                          L, q.fit_ramp, kLastCorr);
                return -1;
            }
            // The line is fitted in module columns, hence the base offset, and lands in row 14. It
            // is then read at times 0 to 20, before the fitted range if fit_ramp is above 20.
            if (!run_line_fit(cn, peak_module, base + q.fit_ramp, base + L, 0, 14)) return -1;
            for (int i = 0; i <= kLastCorr; ++i) trend[i] = module_value(peak, base + i, 14);
        }
        // -1 marks a time without a correction and is also what the error module shows there. A
        // corrected time holds its position divided by the trend, so 1.02 means the peak sits 2
        // percent high.
        std::vector<double> e(kTailLength, -1.0);
        for (int i = 0; i <= kLastCorr; ++i)
            if (counts(i) > kMinCounts) e[i] = posn(i) / trend[i];
        ko::datamod::ModuleRow<float> err_row;
        std::string why = err_row.load(err, ch);
        if (why.empty()) {
            for (int i = 0; i < kTailLength && i < err_row.size(); ++i)
                err_row[i] = static_cast<float>(e[i]);
            why = err_row.store();
        }
        if (!why.empty()) {
            sv_printf(cn, "! ERROR: %s\n", why.c_str());
            return -1;
        }

        std::vector<std::uint32_t> words(kTailLength);
        // The starting point is the table the hardware holds now, not the module or the file, so
        // the correction builds on what was in effect.
        if (klv3_read_reg(path, ch, kRegionEventTail, 0, kTailLength, words.data()) < 0) {
            sv_printf(cn, "! Error reading event tail BRAM, chan %d : %s\n", ch,
                      klv3_get_error_message());
            return -1;
        }
        TailTable T(kTailLength);
        for (int i = 0; i < kTailLength; ++i) {
            double v = static_cast<double>(table_read_back(words[i])) / kTableOne;
            // A table word is a gain less one, so the 1 is added before dividing by the error and
            // taken off again. With v = 0.05 and e = 1.02 the new value is 1.05 / 1.02 - 1, about
            // 0.0294. Times marked -1 keep their value.
            if (e[i] > 0) v = (v + 1) / e[i] - 1;
            T[i] = table_word(v * kTableOne);
        }
        if (!store_table(cn, path, ch, tail, root, kRegionEventTail, T)) return -1;
    }
    return 0;
}

} // namespace ko::calib
