// Scope-data accumulators, reset stop/start statistics, card time marks and
// difference accumulators.

#include "calib/common/calib_accum.h"

#include "datamod/module_rows.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

namespace {

// Row `row` of plane `t` of a module whose elements are of type T (the
// data-type code `type`), copied out of the module through the guard; a
// module that is missing, of another type, cut or without such a row gives
// an empty (false) row.  Changes reach the module by store(), once per call
// of the routines below.
template <class T> using Row = ko::datamod::ModuleRow<T>;

// Rows defaults to one row; callers pass rows -1 with row 0 to get the whole plane at once and
// then index it with its shape. The result of load() is dropped because the truth value of the
// returned row already tells whether it succeeded.
template <class T>
Row<T> row_of(const void *mod, std::int32_t type, int row, int t, std::int64_t rows = 1) {
    Row<T> r;
    if (mod) (void)r.load(mod, row, t, type, rows);
    return r;
}

// DATA_DOUBLE and the element type double have to agree here, and likewise DATA_LONG and uint32_t
// in counts(); a module of another type gives a false row, which the callers treat as absent.
Row<double> sums(const void *mod, int row, int t = 0) {
    return row_of<double>(mod, DATA_DOUBLE, row, t);
}
Row<std::uint32_t> counts(const void *mod, int row, int t = 0) {
    return row_of<std::uint32_t>(mod, DATA_LONG, row, t);
}

// The phase of the dotted digital edges of the persistence drawing, shared
// by every caller (worker threads included).
std::atomic<int> grey_reset{0};

// Shared body of the unsigned and signed running sums. The window is the samples offset - pre up
// to offset + post - 1, and position x of the row takes sample offset - pre + x. With offset 100,
// pre 10, post 20 and inc 3 it starts at element 270 and ends at element 357.
template <class S>
void accumulate(const S *ana, int offset, MOD_IMAGE *mod, MOD_IMAGE *stdev_mod, int pre, int post,
                int row, K3FloatAve baseline, int inc) {
    if (pre + post <= 0) return;
    Row<double> sum = sums(mod, row);
    if (!sum) return;
    // The squares are optional: without a usable stdev_mod this row is false and just the plain
    // sums are kept.
    Row<double> sq = sums(stdev_mod, row);
    const int n = std::min(pre + post, sum.size());
    // The cast comes before the multiplication by inc, so a late offset in a long interleaved
    // stream does not overflow int.
    const S *p = ana + static_cast<std::ptrdiff_t>(offset - pre) * inc;
    // Gives the same sums as the general loop below. It needs the squares row to be at least n
    // long, because it writes both rows without a test per position.
    if (inc == 1 && sq && sq.size() >= n) { // consecutive samples (a copied window)
        double *a = sum.data(), *b = sq.data();
        for (int x = 0; x < n; ++x) {
            const double v = static_cast<double>(p[x]) - baseline;
            a[x] += v;
            b[x] += v * v;
        }
    } else {
        for (int x = 0; x < n; ++x) {
            // The baseline comes off before squaring, so both rows refer to the same zero and
            // kelvane3_div_average_and_stdev can form the variance from them.
            const double v =
                static_cast<double>(p[static_cast<std::ptrdiff_t>(x) * inc]) - baseline;
            sum[x] += v;
            if (sq && x < sq.size()) sq[x] += v * v;
        }
    }
    (void)sum.store();
    if (sq) (void)sq.store();
}

// Mean of n samples from `first` (integer sum; 0/0 when n is 0).
double window_mean(const std::uint16_t *p, int first, int n, int inc) {
    // Summing in 64-bit integers keeps the total exact for 16-bit samples; the one rounding is in
    // the final division.
    std::int64_t s = 0;
    for (int i = 0; i < n; ++i) s += p[static_cast<std::ptrdiff_t>(first + i) * inc];
    // A negative n runs no loop and is divided as 0, so it gives NaN just as n = 0 does.
    return static_cast<double>(s) / static_cast<double>(n > 0 ? n : 0);
}

} // namespace

// ---------------------------------------------------------------------------
// Persistence, running averages, comparison and window means

void kelvane3_accumulate_persist(int, const std::uint16_t *dig_ptr, const std::uint16_t *ana_ptr,
                                 int offset, MOD_IMAGE *mod, int pre, int post, int base_line,
                                 int divide, int cap_len, std::uint16_t bmask0,
                                 std::uint16_t bmask1, std::uint16_t bmask2, int scope_inc,
                                 int fine_with_ana, int near_top) {
    if (pre + post <= 0) return;
    // The whole image, copied in once and written back once.
    Row<std::uint32_t> top = row_of<std::uint32_t>(mod, DATA_LONG, 0, 0, -1);
    if (!top) return;
    const int num_x = static_cast<int>(top.shape().nx), num_y = static_cast<int>(top.shape().ny);
    // One image column per sample; samples beyond the image width are not drawn.
    const int steps = std::min(pre + post, num_x);
    std::uint32_t *image = top.data();
    auto cell = [&](int x, int y) -> std::uint32_t & {
        return image[static_cast<std::ptrdiff_t>(y) * num_x + x];
    };
    const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(offset - pre) * scope_inc;

    // Digital traces (the non-zero masks, in order), each in a band of rows
    // y0..y1 of the image.
    struct Trace {
        std::uint16_t mask;
        int y0, y1;
        bool was; // the mark at the previous step (clear before the first)
    };
    // Three places match the three masks. A zero mask takes none, so the remaining traces move up
    // and share the height.
    Trace traces[3];
    int n = 0;
    for (std::uint16_t m : {bmask0, bmask1, bmask2})
        if (m) traces[n++] = {m, 0, num_y - 1, false};
    // A single trace keeps the full height. Otherwise the height is cut into n bands with a margin
    // of an eighth on both sides: num_y 240 and three masks give dy 80 and the rows 10..70,
    // 90..150 and 170..230.
    if (n > 1) {
        const int dy = num_y / n;
        for (int k = 0; k < n; ++k) {
            traces[k].y0 = dy / 8 + k * dy;
            traces[k].y1 = std::min(7 * dy / 8 + k * dy, num_y - 1);
        }
    }
    // A divide of 0 or less counts as 1, which keeps the division below defined.
    const int div = std::max(divide, 1);
    int prev = 0; // the analogue row of the previous step
    for (int x = 0; x < steps; ++x) {
        const std::ptrdiff_t at = first + static_cast<std::ptrdiff_t>(x) * scope_inc;
        for (int k = 0; k < n && dig_ptr; ++k) {
            Trace &t = traces[k];
            const bool on = (dig_ptr[at] & t.mask) != 0;
            // No change since the previous step: one dot on the band's level line, y0 for a set
            // mark and y1 for a clear one. Since was starts clear, a mark already set at the first
            // step is drawn as a rising edge.
            if (on == t.was) {
                ++cell(x, on ? t.y0 : t.y1);
            } else if (cap_len) {
                for (int y = t.y0; y <= t.y1; ++y) ++cell(x, y);
            } else {
                // Dotted edges; the dots move on at each falling edge.
                for (int y = t.y0 + grey_reset.load(); y <= t.y1; y += 4) ++cell(x, y);
                // The phase runs 0, 1, 2, 3, 0, so successive pulses dot different rows. The
                // exchange is retried with the freshly read value when another thread got in
                // between, so no step is lost and the phase stays within 0..3.
                if (!on) {
                    int g = grey_reset.load();
                    while (!grey_reset.compare_exchange_weak(g, (g + 1) % 4)) {
                    }
                }
            }
            t.was = on;
        }
        if (!ana_ptr) continue;
        // The analogue trace: rows from the previous value to this one.
        int v = ana_ptr[at];
        // Keeps the low 12 bits and, near the top, lifts the lower half by 4096 so that a signal
        // that wrapped stays continuous: 0x1005 becomes 5 and then 4101, next to 4090 instead of
        // far below it.
        if (fine_with_ana) {
            v &= 0x0FFF;
            if (v < 2048 && near_top) v += 4096;
        }
        // Out-of-range values stick to the border rows. Value 3000 with base_line 1000, div 10 and
        // num_y 256 gives y = 200, which is drawn in image row 55 because the analogue trace is
        // stored upside down.
        const int y = std::clamp((v - base_line) / div, 0, num_y - 1);
        // The first step has no previous row to join to, so it draws no analogue trace and just
        // sets prev.
        if (x > 0) {
            const int span = std::abs(prev - y) + 1;
            // With cap_len set, a stroke spreads its weight over its rows, so steep edges do not
            // outshine flat parts. For cap_len 20, a span of 1 row adds 100 per cell, a span of 5
            // adds 20, and a span of 50 is capped at 20 and adds 5.
            const std::uint32_t w =
                cap_len ? static_cast<std::uint32_t>(std::max(100 / std::min(span, cap_len), 1))
                        : 1u;
            for (int r = std::min(prev, y); r <= std::max(prev, y); ++r)
                cell(x, num_y - 1 - r) += w;
        }
        prev = y;
    }
    (void)top.store();
}

void kelvane3_accumulate_ave(const std::uint16_t *ana_ptr, int offset, MOD_IMAGE *mod,
                             MOD_IMAGE *stdev_mod, int pre, int post, int row, K3FloatAve baseline,
                             int scope_inc) {
    accumulate(ana_ptr, offset, mod, stdev_mod, pre, post, row, baseline, scope_inc);
}

// The signed element type matters: negative samples must reach the sums as negative numbers, not
// as large unsigned ones.
void kelvane3_signed_accumulate_ave(const std::int16_t *ana_ptr, int offset, MOD_IMAGE *mod,
                                    MOD_IMAGE *stdev_mod, int pre, int post, int row,
                                    K3FloatAve baseline, int scope_inc) {
    accumulate(ana_ptr, offset, mod, stdev_mod, pre, post, row, baseline, scope_inc);
}

// Returns 1 when the raw trace, less lhs, follows the average row and 0 at the first position that
// strays too far. A missing or empty average counts as a match. raw_base is read as consecutive
// samples from index 0 and must hold as many as the row is long.
int kelvane3_compare_raw_ave(const std::uint16_t *raw_base, MOD_IMAGE *ave_mod, int, int ave_row,
                             K3FloatAve lhs, int, double tol) {
    const Row<double> a = sums(ave_mod, ave_row);
    if (!a || a.size() == 0) return 1;
    const int n = a.size();
    // Neighbours are taken inside the row, so a row shorter than 3 reads
    // nothing beyond it.
    auto at = [&](int x) { return a[std::clamp(x, 0, n - 1)]; };
    for (int x = 0; x < n; ++x) {
        // The allowance grows where the average is steep, so a small shift in time is not taken
        // for a mismatch. With average 200, neighbours 190 and 215 and tol 5 it is 6 + 25 + 5 =
        // 36. At either end the change over two positions replaces the two neighbouring steps.
        double slope;
        if (x == 0)
            slope = std::fabs(at(2) - at(0));
        else if (x == n - 1)
            slope = std::fabs(at(n - 1) - at(n - 3));
        else
            slope = std::fabs(at(x + 1) - at(x)) + std::fabs(at(x) - at(x - 1));
        const double diff = std::fabs(static_cast<double>(raw_base[x]) - lhs - a[x]);
        if (diff > 0.03 * std::fabs(a[x]) + slope + tol) return 0;
    }
    return 1;
}

// Divides the stored sums in place, so it belongs once after the accumulation; a second call would
// divide again. A count of 0 gives -1, whereas a missing row is left alone and gives 0.
int kelvane3_divide_average(MOD_IMAGE *mod, int row, int n) {
    if (n == 0) return -1;
    Row<double> r = sums(mod, row);
    if (!r) return 0;
    for (int x = 0; x < r.size(); ++x) r[x] /= n;
    (void)r.store();
    return 0;
}

// Turns sums and sums of squares into mean and standard deviation, in place and once per
// accumulation. Samples 2 and 4 leave the sums 6 and 20; with n = 2 the mean is 3, the variance 10
// - 9 = 1 and the deviation 1.
int kelvane3_div_average_and_stdev(MOD_IMAGE *mod, MOD_IMAGE *stdev_mod, int row, int n) {
    if (!mod || n == 0) return -1;
    Row<double> r = sums(mod, row);
    if (!r) return 0;
    Row<double> sq = sums(stdev_mod, row);
    for (int x = 0; x < r.size(); ++x) {
        const double m = r[x] / n;
        r[x] = m;
        if (sq && x < sq.size()) {
            const double var = sq[x] / n - m * m;
            // Rounding can push the variance of a constant signal slightly below zero, where the
            // root would be NaN.
            sq[x] = var > 0 ? std::sqrt(var) : 0.0;
        }
    }
    (void)r.store();
    if (sq) (void)sq.store();
    return 0;
}

// Takes four means around the event: lhs and rhs just inside the window, lhs4 and rhs4 just
// outside it. With offset 1000, pre 100, post 200, ten samples inside and num_extra 50, these are
// samples 900..909, 1190..1199, 850..899 and 1200..1249. The stream must reach num_extra samples
// beyond both ends.
int kelvane3_measure_crosstalk(const std::uint16_t *base, int offset, int pre, int post,
                               K3FloatAve *lhs, K3FloatAve *rhs, int num_lhs, int num_rhs,
                               int num_extra, K3FloatAve *lhs4, K3FloatAve *rhs4, int scope_inc) {
    *lhs = window_mean(base, offset - pre, num_lhs, scope_inc);
    *rhs = window_mean(base, offset + post - num_rhs, num_rhs, scope_inc);
    *lhs4 = window_mean(base, offset - pre - num_extra, num_extra, scope_inc);
    *rhs4 = window_mean(base, offset + post, num_extra, scope_inc);
    return 0;
}

void kelvane3_measure_event_baseline(const std::uint16_t *ana_ptr, int offset, int pre, int post,
                                     K3FloatAve *baseline, K3FloatAve *lhs, K3FloatAve *rhs,
                                     int num_lhs, int num_rhs, int scope_inc) {
    *baseline = window_mean(ana_ptr, offset - pre, pre + post, scope_inc);
    *lhs = window_mean(ana_ptr, offset - pre, num_lhs, scope_inc);
    *rhs = window_mean(ana_ptr, offset + post - num_rhs, num_rhs, scope_inc);
}

void kelvane3_measure_event_baseline_near(const std::uint16_t *ana_ptr,
                                          const std::uint16_t *dig_ptr, int offset, int pre,
                                          int post, K3FloatAve *baseline, K3FloatAve *lhs,
                                          K3FloatAve *rhs, int num_lhs, int num_rhs, int scope_inc,
                                          K3FloatAve *just_left, K3FloatAve *just_right,
                                          std::uint16_t event_mask, int num_near) {
    kelvane3_measure_event_baseline(ana_ptr, offset, pre, post, baseline, lhs, rhs, num_lhs,
                                    num_rhs, scope_inc);
    // Same answer as window_mean gives for an empty window; it also keeps the divisions by n below
    // away from zero.
    if (num_near < 1) {
        *just_left = *just_right = std::numeric_limits<double>::quiet_NaN();
        return;
    }
    // The digital stream is read with the same index and step as the analogue one, so both must be
    // interleaved alike.
    auto marked = [&](int i) {
        return (dig_ptr[static_cast<std::ptrdiff_t>(i) * scope_inc] & event_mask) != 0;
    };
    auto sample = [&](int i) { return ana_ptr[static_cast<std::ptrdiff_t>(i) * scope_inc]; };
    // Backwards from offset - 1, stopping before a marked sample.
    std::int64_t s = 0;
    int n = 0;
    // The mark is tested from the second sample on, so at least one sample is always taken and n
    // cannot be 0 at the division.
    for (int i = offset - 1; n < num_near; --i) {
        if (n > 0 && marked(i)) break;
        s += sample(i);
        ++n;
    }
    *just_left = static_cast<double>(s) / n;
    // Past the event mark at offset, then forwards likewise.
    int at = offset;
    // Skips at most post - num_near marked samples, so the forward mean stays inside the window.
    // With post 20 and num_near 5, at ends no later than offset + 15 and the last sample read is
    // offset + 19.
    if (post - num_near >= 1)
        for (int k = 0; k < post - num_near && marked(at); ++k) ++at;
    s = 0;
    n = 0;
    for (int i = at; n < num_near; ++i) {
        if (n > 0 && marked(i)) break;
        s += sample(i);
        ++n;
    }
    *just_right = static_cast<double>(s) / n;
}

// ---------------------------------------------------------------------------
// Reset stop/start statistics and card time alignment

namespace {

// Rows 0..5 hold the start values and 6..11 the stop values, both in the order minimum, 5% point,
// sum and later mean, 95% point, maximum, sum of squares and later deviation. Rows 12 and 13 hold
// the counts of start and stop.
constexpr int kStopStartRows = 14;

// The statistics of the channels: row r, channel c of the module, copied in
// whole (rows of doubles, one column per channel).
struct StopStart {
    Row<double> rows;
    int chans = 0;
    explicit StopStart(const void *mod) : rows(row_of<double>(mod, DATA_DOUBLE, 0, 0, -1)) {
        if (rows) chans = static_cast<int>(rows.shape().nx);
    }
    int num_rows() const { return rows ? static_cast<int>(rows.shape().ny) : 0; }
    // Gives null outside the loaded rows and channels. The pointer leads into the local copy: it
    // lasts as long as this object, and changes need rows.store() to reach the module.
    double *cell(int chan, int row) {
        if (!rows || chan < 0 || chan >= chans || row < 0 || row >= num_rows()) return nullptr;
        return &rows[static_cast<std::ptrdiff_t>(row) * chans + chan];
    }
};

} // namespace

void kelvane3_clear_reset_stop_start(MOD_IMAGE *mod) {
    if (!mod) return;
    vy_clear_mod(mod);
    // Rows 0 and 6 are the minima of start and stop. They begin at the highest 16-bit value so
    // that the first reading replaces it; starting at 0 they would never rise.
    for (int row : {0, 6}) {
        Row<double> r = sums(mod, row);
        for (int x = 0; x < r.size(); ++x) r[x] = 65535.0;
        if (r) (void)r.store();
    }
}

// Adds one reading to the start or stop block of a channel and to its histogram. If the module
// lacks the channel or one of the rows, nothing is recorded, not even in the histogram.
void kelvane3_reset_stop_start(MOD_IMAGE *mod, MOD_IMAGE *hist_mod, int chan, int do_stop,
                               int adc) {
    const int b = do_stop ? 6 : 0;
    StopStart st(mod);
    double *lo = st.cell(chan, b), *sum = st.cell(chan, b + 2), *hi = st.cell(chan, b + 4),
           *sq = st.cell(chan, b + 5), *n = st.cell(chan, do_stop ? 13 : 12);
    if (!lo || !sum || !hi || !sq || !n) return;
    const double v = adc;
    *lo = std::min(*lo, v);
    *sum += v;
    *hi = std::max(*hi, v);
    *sq += v * v; // exact: below 2^53
    *n += 1;
    (void)st.rows.store();
    ko::datamod::ModuleShape hs;
    if (hist_mod && ko::datamod::module_shape(hist_mod, hs).empty() && hs.nx > 0) {
        // Width of a bin in ADC units: with hs.nx 1024 it is 64, and a reading of 6400 lands in
        // bin 100. More than 65536 bins would make it 0, and then the reading is left out of the
        // histogram.
        const int scale = 65536 / static_cast<int>(hs.nx);
        // The first half of the histogram rows belongs to the start readings, the second half to
        // the stop readings; kelvane3_calc_stop_start relies on the same split.
        const int row = do_stop ? static_cast<int>(hs.ny / 2) + chan : chan;
        Row<std::uint32_t> h = counts(hist_mod, row);
        const int bin = scale > 0 ? adc / scale : -1;
        if (h && bin >= 0 && bin < h.size()) {
            ++h[bin];
            (void)h.store();
        }
    }
    if (!do_stop && chan == 0 && adc == 0) {
        std::printf("Reset start =0\n");
        std::fflush(stdout);
    }
}

// Finishes what kelvane3_reset_stop_start gathered, for channels first to last inclusive. Sums and
// squares are overwritten by mean and deviation while the counts stay, so it must run once per
// accumulation, and further readings need a clear first.
void kelvane3_calc_stop_start(MOD_IMAGE *mod, MOD_IMAGE *hist_mod, int first, int last) {
    if (!mod) return;
    StopStart st(mod);
    // With all 14 rows present and c held within the channels, cell() cannot return null, which
    // the unchecked dereferences below depend on.
    if (st.num_rows() < kStopStartRows) return;
    ko::datamod::ModuleShape hs;
    const bool hist = hist_mod && ko::datamod::module_shape(hist_mod, hs).empty() && hs.nx > 0;
    const int end = std::min(last, st.chans - 1);
    for (int c = std::max(first, 0); c <= end; ++c) {
        for (const int b : {0, 6}) {
            const double count = *st.cell(c, b == 0 ? 12 : 13);
            if (count <= 0) continue;
            double &mean = *st.cell(c, b + 2);
            double &sd = *st.cell(c, b + 5);
            const double m = mean / count;
            mean = m;
            sd = m > 0 ? std::sqrt(std::max(sd / count - m * m, 0.0)) : 0.0;
        }
        if (!hist) continue;
        const double scale = 65536 / static_cast<int>(hs.nx);
        for (const int b : {0, 6}) {
            const int row = b == 0 ? c : static_cast<int>(hs.ny / 2) + c;
            Row<std::uint32_t> h = counts(hist_mod, row);
            if (!h || h.size() == 0) continue;
            const int hn = h.size();
            // Running sums, and percentiles where they reach a fraction of
            // the total (on the copy: the counts in the module stay).
            std::uint32_t run = 0;
            // The addition to run happens before the assignment, so h[i] becomes the total up to
            // and including bin i, and the last bin the grand total.
            for (int i = 0; i < hn; ++i) h[i] = run += h[i];
            const double total = h[hn - 1];
            if (total >= 1) {
                for (const auto &[f, r] : {std::pair{0.05, b + 1}, std::pair{0.95, b + 3}}) {
                    const double v = f * total;
                    double p;
                    if (h[0] >= v) {
                        // The point lies within the first bin, taken as evenly filled from 0. With
                        // scale 64, total 200, h[0] = 40 and f = 0.05, v is 10, a quarter of the
                        // bin, and p = 16.
                        p = f * scale * total / h[0];
                    } else {
                        int i = 1;
                        while (i < hn - 1 && h[i] < v) ++i;
                        // Here lo < v <= hi, so the divisor is positive, and the point is placed
                        // linearly within bin i. With i = 10, lo = 5, hi = 25, v = 10 and scale
                        // 64, p = (150 + 55) * 64 / 20 = 656, a quarter into the bin that starts
                        // at 640.
                        const double hi = h[i], lo = h[i - 1];
                        p = ((hi - v) * i + (v - lo) * (i + 1)) * scale / (hi - lo);
                    }
                    *st.cell(c, r) = p;
                }
            }
        }
    }
    (void)st.rows.store();
}

// Lists the sample indices at which bit 15 rises, one row per card. Entries after a card's last
// edge are not written, and kelvane3_find_time_offsets takes a 0 there as the end of the list, so
// time_cal_mod has to be zeroed beforehand.
int kelvane3_search_hist_enb_edges(KLV3ScopeModule *scope_mod, MOD_IMAGE *time_cal_mod, int adjust0,
                                   int /*scope_inc*/, int dig_stream) {
    ko::datamod::ModuleShape ts;
    if (!scope_mod || !time_cal_mod || !ko::datamod::module_shape(time_cal_mod, ts).empty() ||
        ts.data_type != DATA_LONG)
        return 0;
    const int cards = std::min<std::int64_t>(klv3_scope_mod_get_num_cards(scope_mod), ts.ny);
    // Each card's marks copied out of the scope module once.
    std::vector<std::uint16_t> p;
    for (int c = 0; c < cards; ++c) {
        if (!klv3_scope_mod_read_stream(scope_mod, c, dig_stream, p).empty()) continue;
        Row<std::uint32_t> marks = counts(time_cal_mod, c);
        if (!marks) continue;
        const int num_t = static_cast<int>(p.size());
        int k = 0;
        // Starts at 1 because an edge needs a sample before it; a bit already set at sample 0 is
        // no edge. Bits 0, 0, 1, 1, 0, 1 give the marks 2 and 5. Edges beyond the row's width are
        // dropped.
        for (int i = 1; i < num_t && k < marks.size(); ++i) {
            const bool now = p[static_cast<std::size_t>(i)] & 0x8000;
            const bool before = p[static_cast<std::size_t>(i - 1)] & 0x8000;
            // The correction applies to card 0 alone; the other cards keep their plain sample
            // index.
            if (now && !before) marks[k++] = static_cast<std::uint32_t>(i + (c == 0 ? adjust0 : 0));
        }
        (void)marks.store();
    }
    return 0;
}

// Finds the mark of src_card that belongs to time t and gives each card's distance from it at the
// same step. This presumes that equal positions in the rows mean the same pulse. The return value
// is 0 even when no step is found; the offsets are then all 0.
int kelvane3_find_time_offsets(MOD_IMAGE *time_cal_mod, int t, int src_card,
                               std::span<int> offsets) {
    std::fill(offsets.begin(), offsets.end(), 0);
    // Every card's marks, copied in once.
    const Row<std::uint32_t> marks = row_of<std::uint32_t>(time_cal_mod, DATA_LONG, 0, 0, -1);
    const int nx = marks ? static_cast<int>(marks.shape().nx) : 0;
    const int ny = marks ? static_cast<int>(marks.shape().ny) : 0;
    auto mark = [&](int card, int k) { return marks[static_cast<std::ptrdiff_t>(card) * nx + k]; };
    int step = -1;
    if (marks && src_card >= 0 && src_card < ny) {
        for (int k = 0; k < nx; ++k) {
            const int v = static_cast<int>(mark(src_card, k));
            // A 0 after the first entry ends the list, and the last real mark serves instead.
            // Marks 100, 200, 300, 0 give step 2 both for t = 250 and for t = 500. A full row
            // without a mark at or after t gives no step.
            if (k > 0 && v == 0) {
                step = k - 1;
                break;
            }
            if (v >= t) {
                step = k;
                break;
            }
        }
    }
    if (step < 0) {
        std::printf("Cannot find step for time %d\n", t);
        std::fflush(stdout);
        return 0;
    }
    const int cards = std::min(ny, static_cast<int>(offsets.size()));
    for (int c = 0; c < cards; ++c) {
        const int off = static_cast<int>(mark(c, step)) - static_cast<int>(mark(src_card, step));
        // A card whose mark is more than 1000 samples away is reported and gets no correction,
        // rather than one that is probably from another pulse. A mark of 2003 against 2000 gives
        // the offset 3.
        if (off < -1000 || off > 1000) {
            std::printf("Large time error %d at step %d, card %d\n", off, step, c);
            std::fflush(stdout);
            offsets[static_cast<std::size_t>(c)] = 0;
        } else {
            offsets[static_cast<std::size_t>(c)] = off;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Difference accumulators

namespace {

// Positions 1 .. pre + post - 1 that fit both rows.
int positions(int pre, int post, const Row<double> &s, const Row<std::uint32_t> &n) {
    return std::min({pre + post, s.size(), n.size()});
}

// Adds value(current, previous) at the positions where mask is set and counts them one by one,
// since the mask may differ between calls. Position 0 has no previous sample in the window and is
// left out, also for values that ignore it. The mask must cover the positions up to the end of the
// window or the shorter row.
template <class S, class Value>
void add_masked(const S *ana, int offset, const int *mask, void *mod, void *num, int pre, int post,
                int row, int z, int inc, Value value) {
    if (!mask) return;
    Row<double> s = sums(mod, row, z);
    Row<std::uint32_t> n = counts(num, row, z);
    if (!s || !n) return;
    const S *p = ana + static_cast<std::ptrdiff_t>(offset - pre) * inc;
    const int end = positions(pre, post, s, n);
    for (int x = 1; x < end; ++x) {
        if (!mask[x]) continue;
        s[x] += value(p[static_cast<std::ptrdiff_t>(x) * inc],
                      p[static_cast<std::ptrdiff_t>(x - 1) * inc]);
        ++n[x];
    }
    (void)s.store();
    (void)n.store();
}

} // namespace

// Sums the steps between neighbouring samples; kelvane3_div_average_diff adds them up again to a
// trace. The baseline is ignored because it would cancel in a difference.
void kelvane3_accumulate_diff(const std::uint16_t *ana_ptr, int offset, const int *mask,
                              MOD_IMAGE *mod, MOD_IMAGE *, MOD_IMAGE *num_diff_mod, int pre,
                              int post, int row, K3FloatAve, int scope_inc) {
    add_masked(ana_ptr, offset, mask, mod, num_diff_mod, pre, post, row, 0, scope_inc,
               [](int a, int b) { return static_cast<double>(a - b); });
}

void kelvane3_accumulate_diff3d(const std::uint16_t *ana_ptr, int offset, const int *mask,
                                MOD_IMAGE3D *mod, MOD_IMAGE3D *num_diff_mod, int pre, int post,
                                int row, int z, K3FloatAve, int scope_inc) {
    add_masked(ana_ptr, offset, mask, mod, num_diff_mod, pre, post, row, z, scope_inc,
               [](int a, int b) { return static_cast<double>(a - b); });
}

// Sums the samples themselves, without taking off the baseline, so the result goes to
// kelvane3_div_average_masked3d and not to the routines that integrate.
void kelvane3_accumulate_masked3d(const std::uint16_t *ana_ptr, int offset, const int *mask,
                                  MOD_IMAGE3D *mod, MOD_IMAGE3D *num_diff_mod, int pre, int post,
                                  int row, int z, K3FloatAve, int scope_inc) {
    add_masked(ana_ptr, offset, mask, mod, num_diff_mod, pre, post, row, z, scope_inc,
               [](int a, int) { return static_cast<double>(a); });
}

// Sorts samples into two planes: those under mask go to plane z, those under mask2 to plane z + 1.
// Where both are set, mask wins. Without a usable second plane the mask2 positions are skipped and
// plane z still works.
void kelvane3_signed_accumulate_masked3d(const std::int16_t *ana_ptr, int offset, const int *mask,
                                         const int *mask2, MOD_IMAGE3D *mod,
                                         MOD_IMAGE3D *num_diff_mod, int pre, int post, int row,
                                         int z, K3FloatAve, int scope_inc, int debug_thres) {
    if (!mask) return;
    Row<double> s0 = sums(mod, row, z), s1 = sums(mod, row, z + 1);
    Row<std::uint32_t> n0 = counts(num_diff_mod, row, z), n1 = counts(num_diff_mod, row, z + 1);
    if (!s0 || !n0) return;
    const std::int16_t *p = ana_ptr + static_cast<std::ptrdiff_t>(offset - pre) * scope_inc;
    const int end = positions(pre, post, s0, n0);
    for (int x = 1; x < end; ++x) {
        int which;
        if (mask[x])
            which = 0;
        else if (mask2 && mask2[x] && s1 && n1)
            which = 1;
        else
            continue;
        const int v = p[static_cast<std::ptrdiff_t>(x) * scope_inc];
        (which ? s1 : s0)[x] += v;
        ++(which ? n1 : n0)[x];
        if (debug_thres != 0 && (v > debug_thres || v < -debug_thres)) {
            // Index in the stream, printed also as block and remainder of 16384: 40000 appears as
            // (2, 7232).
            const int t = offset - pre + x;
            if (!mask2)
                std::printf("Diff %d at %d = (%d, %d)\n", v, t, t / 16384, t % 16384);
            else
                std::printf("Case %d: Diff %d at %d = (%d, %d)\n", which, v, t, t / 16384,
                            t % 16384);
            std::fflush(stdout);
        }
    }
    (void)s0.store();
    (void)n0.store();
    if (s1 && n1) {
        (void)s1.store();
        (void)n1.store();
    }
}

// Turns summed steps into a trace: mean step per position, then a running sum. Sums 6, 0, -4 with
// counts 2, 0, 4 at positions 1 to 3 give 0, 3, 3, 2; less the tail mean of 2 this becomes -2, 1,
// 1, 0.
int kelvane3_div_average_diff(MOD_IMAGE *mod, MOD_IMAGE *, MOD_IMAGE *num_diff_mod, int row) {
    Row<double> s = sums(mod, row);
    const Row<std::uint32_t> n = counts(num_diff_mod, row);
    if (!s || !n) return -1;
    const int len = std::min(s.size(), n.size());
    if (len == 0) return 0;
    s[0] = 0;
    // Must run upwards, as s[x - 1] already holds the finished trace value. A position without
    // counts adds no step and repeats its neighbour.
    for (int x = 1; x < len; ++x) s[x] = n[x] >= 1 ? s[x] / n[x] + s[x - 1] : s[x - 1];
    // The trace ends near 0: less the mean of its last 10 positions (of
    // all of them in a shorter row).
    const int tail = std::min(len, 10);
    double end = 0;
    for (int x = len - tail; x < len; ++x) end += s[x];
    end /= tail;
    for (int x = 0; x < len; ++x) s[x] -= end;
    (void)s.store();
    return 0;
}

// With acc 0 this integrates the mean steps as kelvane3_div_average_diff does, but leaves the end
// where it falls. Otherwise one common divisor replaces the count of each position.
int kelvane3_div_average_diff3d(MOD_IMAGE3D *mod, MOD_IMAGE3D *num_diff_mod, int row, int z,
                                int acc, int fixed_n, int norm_post) {
    Row<double> s = sums(mod, row, z);
    const Row<std::uint32_t> n = counts(num_diff_mod, row, z);
    if (!s || !n) return -1;
    const int len = std::min(s.size(), n.size());
    if (len == 0) return 0;
    s[0] = 0;
    if (!acc) {
        for (int x = 1; x < len; ++x) s[x] = n[x] >= 1 ? s[x] / n[x] + s[x - 1] : s[x - 1];
        (void)s.store();
        return 0;
    }
    // The divisor is fixed_n, or the count at the last position when fixed_n is negative; 0
    // becomes 1 to keep the division defined.
    double m = fixed_n >= 0 ? fixed_n : static_cast<double>(n[len - 1]);
    if (m == 0) m = 1;
    const std::int64_t n_norm =
        norm_post > 0 && norm_post < len ? static_cast<std::int64_t>(n[norm_post]) : 1;
    for (int x = 1; x < len; ++x) {
        // Past norm_post, steps are scaled up for positions that were counted less often than
        // norm_post: n_norm 1200 and a count of 300 give a factor of 4.
        if (norm_post > 0 && x > norm_post) {
            std::int64_t g = n[x] == 0 ? 1 : n[x];
            // Below a twelfth of n_norm the count is too thin to scale by, so the factor falls
            // back to 1 and stays at most about 12: with n_norm 1200, a count of 100 gives 12 and
            // a count of 60 gives 1.
            if (g < n_norm / 12) g = n_norm;
            s[x] = static_cast<double>(n_norm) / static_cast<double>(g) * s[x] / m + s[x - 1];
        } else {
            s[x] = s[x] / m + s[x - 1];
        }
    }
    (void)s.store();
    return 0;
}

// Plain mean per position, without a running sum, since the sums hold sample values and not steps.
// Positions that were never counted keep their stored value.
int kelvane3_div_average_masked3d(MOD_IMAGE3D *mod, MOD_IMAGE3D *num_mod, int row, int z) {
    Row<double> s = sums(mod, row, z);
    const Row<std::uint32_t> n = counts(num_mod, row, z);
    if (!s || !n) return -1;
    const int len = std::min(s.size(), n.size());
    for (int x = 0; x < len; ++x)
        if (n[x] > 0) s[x] /= n[x];
    (void)s.store();
    return 0;
}
