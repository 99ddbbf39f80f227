// Trigger-B event shapes: the command, its per-card worker, the event tests
// of one stream and the event accumulators.

#include "calib/trigger/measure_trigger_b.h"

#include "datamod/module_rows.h"

#include "calib/common/calib_common.h"
#include "calib/common/calib_playback.h"
#include "calib/common/calib_setup.h"
#include "calib/common/pass_gate.h"
#include "calib/common/scope_guard.h"
#include "calib/common/scope_path.h"
#include "calib/common/stream_walk.h"
#include "calib/trigger/measure_mwd.h"
#include "common/stop_question.h"
#include "common/string_printf.h"
#include "klv3/card/kelvane3_chan_proc.h"
#include "klv3/control/kelvane3_format.h"
#include "klv3/control/kelvane3_run_start.h"
#include "klv3/dma/kelvane3_dma.h"
#include "klv3/readout/kelvane3_scope_read.h"
#include "klv3/scope/kelvane3_scope_mode.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_error.h"
#include "lang/arg_check.h"
#include "session_api/session_api.h"
#include "unified/module/app_module.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// The marks and samples of one stream of a capture, as one worker scans
// them: sample i at index i * inc of each pointer.
struct Stream {
    // The index of the stream on its card, passed on to the accumulators and otherwise unused by
    // the scan.
    int stream = 0;
    // The samples, the mark words and the word holding the fine time. The scan is entered with ana
    // and dig set; extra may be null, and the fine time then counts as 0.
    const std::uint16_t *ana = nullptr, *dig = nullptr, *extra = nullptr;
    int inc = 1;
    int num_t = 0;
    int extra_posn = 0;
    // Single-bit masks into the mark words. A mask of 0 stands for a mark that is not available,
    // and marked() is then false for any sample.
    std::uint16_t cfd = 0, otd = 0, servo = 0;
    int fine_with_ana = 0;

    // The index is widened before the multiplication, so a long capture with a large step does not
    // overflow int.
    std::uint16_t word(int i) const { return ana[static_cast<std::ptrdiff_t>(i) * inc]; }
    bool marked(int i, std::uint16_t m) const {
        return m && (dig[static_cast<std::ptrdiff_t>(i) * inc] & m);
    }
    int s(int i, int near_top) const {
        return ko::calib::sample_value(word(i), fine_with_ana, near_top);
    }
    // Mean of the n samples from `from` on.
    double mean(int from, int n, int near_top) const {
        // The sum is kept in integers and divided once at the end, so no rounding builds up over
        // the samples. n must not be 0.
        long long sum = 0;
        for (int i = from; i < from + n; ++i) sum += s(i, near_top);
        return static_cast<double>(sum) / n;
    }
};

// Row `row` of a double module (`rows` rows from it), copied out through the
// guard: empty when refused.
ko::datamod::ModuleRow<double> drow(MOD_IMAGE *m, int row, int rows = 1) {
    // The result of load() is dropped on purpose: a refused load shows as an empty row, so callers
    // must test the row or its size before indexing it.
    ko::datamod::ModuleRow<double> r;
    (void)r.load(m, row, 0, DATA_DOUBLE, rows);
    return r;
}
// Returns a proxy for one cell, so `++count_at(...)` changes the count in the module itself and
// not a copy.
ko::datamod::ModuleCell<std::uint32_t> count_at(MOD_IMAGE *m, int x, int y) {
    return {m, x, y};
}

// The fine-time selection: shift and mask of the 4-bit fine time for F
// classes; false for a count that has none.
bool fine_selection(int f, int &shift, int &mask) {
    // Fewer classes drop the low bits of the fine time: with 4 classes a fine time of 13 becomes
    // (13 >> 2) & 3 = 3. On false, shift and mask are left as they were, so callers set them
    // beforehand.
    switch (f) {
    case 16:
        shift = 0, mask = 15;
        return true;
    case 8:
        shift = 1, mask = 7;
        return true;
    case 4:
        shift = 2, mask = 3;
        return true;
    case 2:
        shift = 3, mask = 1;
        return true;
    default:
        return false;
    }
}

// The scan of one stream for channel `chan` (Klv3MeasureTriggerB's tests
// and accumulation).
class StreamScan {
  public:
    // Works out once per stream what the event tests need for each event. In phases 1 and 2 with
    // averaging on, it also loads the mean and deviation of the previous phase, which normalise()
    // must have finished by then.
    StreamScan(const Klv3MeasureTriggerB &set, const Stream &st, int chan)
        : set_(set), st_(st), chan_(chan), ph_(set.phase) {
        fine_shift_ = 0, fine_mask_ = 0;
        if (set.max_fine_time >= 2) fine_selection(set.max_fine_time, fine_shift_, fine_mask_);
        // Variable-width channels get a fixed lower tolerance of 6 deviations in the shape test;
        // the upper tolerance stays scale_sigma for both kinds of channel.
        low_tol_ = set.variable_width_mode[static_cast<std::size_t>(chan)] ? 6.0 : set.scale_sigma;
        // The number of classes, width times fine time. A value of 1 or less switches classes()
        // off.
        wf_ = set.max_width * set.max_fine_time;
        shape_ = (ph_ == 1 || ph_ == 2) && set.do_ave;
        if (shape_) {
            MOD_IMAGE *prev =
                set.ave_mod[static_cast<std::size_t>(ph_ - 1)][static_cast<std::size_t>(chan)];
            // Row 0 holds the mean signal above baseline and row 4 its deviation, as left by
            // normalise().
            mean_row_ = drow(prev, 0);
            sigma_row_ = drow(prev, 4);
            // Without the previous phase's shape (its module cut meanwhile)
            // no event is held against it.
            const int w = set.pre + set.post;
            if (mean_row_.size() < w || sigma_row_.size() < w) shape_ = false;
        }
    }

    // Finds the rising edges of the CFD mark and hands each to event(). The bounds keep the window
    // and the averaging stretches either side of it inside the capture, so event() reads them
    // without checks of its own.
    void run() {
        const Klv3MeasureTriggerB &s = set_;
        int t0 = s.pre + s.extra;
        // classes() looks back up to 16 times by_time_from_prev samples for the previous pulse,
        // and max_width is 16 in that mode, so starting this late keeps the search from running
        // before sample 0.
        if (s.by_time_from_prev > 0) t0 = std::max(t0, s.by_time_from_prev * s.max_width);
        // The last sample read for the height is t + post + extra - 1, which this end keeps below
        // num_t.
        const int end = st_.num_t - (s.post + s.extra) - 1;
        // An event may copy whole persistence images: the stop is asked at
        // each one, so a long capture ends within an event of ^C.
        for (int t = std::max(t0, 1); t < end; ++t)
            if (st_.marked(t, st_.cfd) && !st_.marked(t - 1, st_.cfd)) {
                if (ko::stop_requested()) return;
                event(t);
            }
    }

  private:
    bool cfd(int i) const { return st_.marked(i, st_.cfd); }
    bool otd(int i) const { return st_.marked(i, st_.otd); }

    // Puts the event at edge t through the tests and accumulates it if it passes them all. The
    // window is t - pre to t + post - 1. A failed test returns before anything is counted, so a
    // rejected event leaves no trace in the modules, the histogram included.
    void event(int t) {
        const Klv3MeasureTriggerB &s = set_;
        const auto c = static_cast<std::size_t>(chan_);
        // Decided once from the first sample of the window and used for all samples of the event,
        // so that they are converted on the same footing.
        const int near_top = st_.fine_with_ana && (st_.word(t - s.pre) & 0x0FFF) > 3072 ? 1 : 0;
        // Height: the means either side of the window.
        const double lhs = st_.mean(t - s.pre - s.extra, s.extra, near_top);
        const double rhs = st_.mean(t + s.post, s.extra, near_top);
        // A signal that falls across the window is no event. Equal means pass, with a height of 0.
        if (lhs > rhs) return;
        const double height = rhs - lhs;
        // A negative minimum and a maximum of 0 or less switch the limits off, which is why the
        // command fills them with -1. With auto-k-alpha these arrays are rewritten between phases.
        if (s.min_event[c] >= 0 && s.min_event[c] > height) return;
        if (s.max_event[c] > 0 && s.max_event[c] < height) return;
        if (!close_height_ok(t, near_top)) return;
        // One rise of more than eog_thres between neighbouring samples anywhere in the window
        // rejects the event; falls are not limited.
        if (s.eog_thres >= 1)
            for (int i = t - s.pre + 1; i <= t + s.post - 1; ++i)
                if (st_.s(i, near_top) - st_.s(i - 1, near_top) > s.eog_thres) return;
        // The test reads sample t + 1, so it is left out when post is 1 and the window ends at t.
        if (s.bge_time >= 1 && s.post >= 2 && !glitch_start_ok(t)) return;
        // Baseline: the first half of the pre samples (the one sample
        // before the edge when pre is 1).
        const int nb = std::max(s.pre / 2, 1);
        // With pre = 20 this is the mean of samples t - 20 to t - 11, which stays clear of the
        // samples next to the edge.
        const double baseline = st_.mean(t - s.pre, nb, near_top);
        if (shape_) {
            for (int x = 0; x < s.pre + s.post; ++x) {
                // The averages were summed with each event's own baseline taken off, so the sample
                // is compared on the same scale. The first sample outside the band ends the test.
                const double d = st_.s(t - s.pre + x, near_top) - baseline;
                if (d < mean_row_[x] - sigma_row_[x] * low_tol_ ||
                    d > mean_row_[x] + sigma_row_[x] * s.scale_sigma)
                    return;
            }
            // A second CFD pulse before the edge means a pile-up. Sample t - 1 need not be looked
            // at, as run() found it unmarked.
            if (s.pre >= 2)
                for (int i = t - s.pre; i <= t - 2; ++i)
                    if (cfd(i)) return;
            if (s.post >= 2) {
                // Steps over the event's own CFD pulse first. Sample t + k is then unmarked, so a
                // mark found after it belongs to another pulse. A pulse that fills the rest of the
                // window leaves nothing to check.
                int k = 1;
                while (k < s.post && cfd(t + k)) ++k;
                if (k < s.post)
                    for (int i = t + k + 1; i <= t + s.post - 1; ++i)
                        if (cfd(i)) return;
            }
        }
        accumulate(t, height, baseline, near_top);
    }

    // The heights just before and just after the CFD pulse.
    bool close_height_ok(int t, int near_top) const {
        // Compares num_close samples before the edge with as many after the pulse. This measures
        // the step itself, without the slope across the whole window that event() includes in its
        // height.
        const Klv3MeasureTriggerB &s = set_;
        const auto c = static_cast<std::size_t>(chan_);
        const int nc = s.num_close;
        // Passes at once when no close limit is set; min and max use the same off values as the
        // main height limits.
        if (nc < 1 || !(s.min_event_close[c] >= 0 || s.max_event_close[c] > 0)) return true;
        // A window reaching before the capture cannot be measured.
        if (t - 1 - nc < 0) return false;
        // Covers t - 1 - nc to t - 2, leaving out the sample right before the edge. With nc = 8
        // and t = 100 these are samples 91 to 98.
        const double lhs4 = st_.mean(t - 1 - nc, nc, near_top);
        // The latest start that keeps the second mean inside the window: with post = 50 and nc = 8
        // it may start at t + 42 at most and end at t + 49. A longer pulse is cut off there, so
        // the mean then overlaps it.
        const int most = s.post - nc;
        int q = 0;
        if (most >= 1) {
            q = 1;
            while (q < most && cfd(t + q)) ++q;
        }
        const double rhs4 = st_.mean(t + q, nc, near_top);
        if (lhs4 > rhs4) return false;
        if (s.min_event_close[c] >= 0 && s.min_event_close[c] > rhs4 - lhs4) return false;
        if (s.max_event_close[c] > 0 && s.max_event_close[c] < rhs4 - lhs4) return false;
        return true;
    }

    // The beginning-of-glitch test: after the CFD pulse the signal must
    // move within bge_time samples.
    bool glitch_start_ok(int t) const {
        // Takes the first sample after the CFD pulse as reference and passes the event as soon as
        // one of the following samples differs from it. A signal that stays flat for bge_time
        // samples, or up to the end of the window, fails.
        const Klv3MeasureTriggerB &s = set_;
        int k = 1;
        if (cfd(t + 1)) {
            // A pulse lasting to the end of the window leaves no reference sample, and the event
            // is let through.
            k = 2;
            while (k <= s.post - 1 && cfd(t + k)) ++k;
            if (k > s.post - 1) return true;
        }
        // With the fine time on, only the low 12 bits of the word are compared, so a change in the
        // upper bits does not count as movement of the signal.
        auto w = [&](int i) {
            const std::uint16_t v = st_.word(i);
            return st_.fine_with_ana ? (v & 0x0FFF) : v;
        };
        const int w0 = w(t + k);
        // The reference is the first of the bge_time samples: with bge_time = 4, the three samples
        // after it are compared.
        for (int i = 1; i <= s.bge_time - 1; ++i) {
            if (k + i >= s.post) return false;
            if (w(t + k + i) != w0) return true;
        }
        return false;
    }

    // Enters an accepted event into the modules of the current phase. Workers run at the same time
    // without a lock here: they scan different channels, and the cells and per-channel modules
    // used are selected by chan_.
    void accumulate(int t, double height, double baseline, int near_top) {
        const Klv3MeasureTriggerB &s = set_;
        const auto p = static_cast<std::size_t>(ph_);
        const auto c = static_cast<std::size_t>(chan_);
        const int bin = static_cast<int>(std::trunc(s.mca_scale * height));
        // The height is scaled and cut to a whole bin: with a scale of 2, a height of 410.7 goes
        // to bin 821. A height beyond bin 4095 is left out of the histogram, but the event still
        // goes on to the steps below.
        if (bin >= 0 && bin < 4096 && s.mca_mod[p]) ++count_at(s.mca_mod[p], bin, chan_);
        // In an MWD measurement an event serves the decay fits and the histogram; the persistence
        // images, averages and the OTD report are skipped.
        if (s.mwd) {
            ko::calib::kelvane3_mwd_process(*s.mwd, st_.dig, st_.ana, t, s.pre, s.post, st_.inc,
                                            st_.otd, s.mwd_min_length, s.mwd_n_events, chan_,
                                            s.mwd_m_c_mod);
            return;
        }
        // The start value passed is the baseline less a tenth of the image height: a baseline of
        // 1000 and 500 rows give 950, which leaves room for signal below the baseline.
        if (s.do_persist)
            kelvane3_accumulate_persist(
                st_.stream, st_.dig, st_.ana, t, s.persist_mod[p][c], s.pre, s.post,
                static_cast<int>(std::trunc(baseline - (s.persist_num_y / 10))), 1, s.col_sat,
                st_.cfd, st_.otd, st_.servo, st_.inc, st_.fine_with_ana, near_top);
        if (s.do_ave) {
            kelvane3_accumulate_event_ave(st_.stream, st_.dig, st_.ana, t, s.ave_mod[p][c], s.pre,
                                          s.post, baseline, st_.inc, st_.cfd, st_.otd, st_.servo,
                                          st_.fine_with_ana, near_top);
            // Must go up once for each event added to the average, as normalise() divides the sums
            // by this count.
            ++count_at(s.num_ave_mod[p], chan_, 0);
            classes(t, baseline, near_top);
        }
        if (s.trig_min_otd >= 1 || s.trig_max_otd >= 1) otd_report(t);
    }

    // Sorts the event by width (or time from the previous event) and fine time, and adds it to the
    // average of its class. An event that fits no class is already in the channel's average and is
    // only left out here.
    void classes(int t, double baseline, int near_top) {
        const Klv3MeasureTriggerB &s = set_;
        if (wf_ <= 1) return;
        const auto p = static_cast<std::size_t>(ph_);
        const auto c = static_cast<std::size_t>(chan_);
        int width = 0;
        if (s.by_time_from_prev > 0) {
            // Walks back from t - 2, as t - 1 is known to be unmarked, to the previous CFD mark.
            // With pp = 100 a mark 250 samples back gives class 2. If none is found k ends at
            // 1599, so class 15 also collects the longer times.
            const int pp = s.by_time_from_prev;
            int k = 2;
            while (k <= 16 * pp - 2 && !cfd(t - k)) ++k;
            width = k / pp;
        } else if (s.max_width >= 2) {
            // Variable-width channels take the end of the CFD pulse as the end of the event, the
            // others the end of the OTD pulse.
            const bool vw = s.variable_width_mode[c] != 0;
            int rise = -1, fall = -1;
            bool was_cfd = false, was_w = false;
            // Later edges replace earlier ones, so the last rise and the last fall in the window
            // count. A mark already on at the first sample is taken as rising there.
            for (int j = 1 - s.pre; j <= s.post - 1; ++j) {
                const bool on = cfd(t + j), w = vw ? on : otd(t + j);
                if (on && !was_cfd) rise = j;
                if (!w && was_w) fall = j;
                was_cfd = on, was_w = w;
            }
            // A rise at 0 and a fall at 6 give class 5. If the mark never falls inside the window,
            // fall stays -1 and the width is negative, which the range test below drops.
            width = fall - rise - 1;
        }
        int fine = 0;
        if (s.max_fine_time >= 2 && st_.extra) {
            // The fine time is read at the first sample after the edge with neither mark on, or at
            // t + post when the marks last that long; the `extra` samples kept free after the
            // window make that index valid.
            int u = t + 1;
            while (u <= t + s.post - 1 && (otd(u) || cfd(u))) ++u;
            const std::uint16_t e = st_.extra[static_cast<std::ptrdiff_t>(u) * st_.inc];
            // extra_posn is where the fine time starts in the word, and the shift and mask then
            // reduce it to the number of classes asked for.
            fine = (e >> (st_.extra_posn + fine_shift_)) & fine_mask_;
        }
        if (width < 0 || width >= s.max_width) return;
        // Width runs fastest: fine 3 and width 5 with 16 widths give class 53. The mask keeps fine
        // below max_fine_time, so k stays below wf_.
        const int k = fine * s.max_width + width;
        kelvane3_accumulate_event_ave_by_width(
            st_.stream, st_.dig, st_.ana, t, s.ave_by_width_mod[p][c], s.pre, s.post, baseline, k,
            wf_, st_.inc, st_.cfd, st_.otd, st_.fine_with_ana, near_top);
        ++count_at(s.num_ave_by_width_mod[p], k, chan_);
    }

    // The OTD pulse length of the window, when it holds a whole pulse
    // within the reported bounds.
    void otd_report(int t) const {
        // Finds the edges of the OTD mark in the window and prints the pulse length if both a
        // start and a stop were seen. A negative bound is not applied.
        const Klv3MeasureTriggerB &s = set_;
        int start = 0, stop = 0;
        bool have_start = false, have_stop = false, was = false;
        for (int j = 1 - s.pre; j <= s.post - 1; ++j) {
            const bool on = otd(t + j);
            if (on && !was) start = j, have_start = true;
            if (!on && was) stop = j, have_stop = true;
            was = on;
        }
        if (!have_start || !have_stop) return;
        const int otd_time = stop - start;
        if ((s.trig_min_otd < 0 || otd_time >= s.trig_min_otd) &&
            (s.trig_max_otd < 0 || otd_time <= s.trig_max_otd))
            sv_printf(s.cn, "# OTD Time=%d at row=%d, col=%d (0..%d)\n", otd_time, t / 8192,
                      t % 8192, 8191);
    }

    // Both references are held for the life of the scan, so the settings and the stream must
    // outlive it.
    const Klv3MeasureTriggerB &set_;
    const Stream &st_;
    int chan_;
    int ph_;
    int fine_shift_, fine_mask_;
    double low_tol_;
    int wf_;
    bool shape_ = false;
    // Copies of the previous phase's mean and deviation, filled only when shape_ was set at
    // construction and indexed only while it still holds.
    ko::datamod::ModuleRow<double> mean_row_, sigma_row_;
};

// The playback line before pass `pass`, through the gate when workers
// share one.
bool before_pass(const Klv3MeasureTriggerB &set, int pass) {
    // No playback line, or an empty one, means there is nothing to run and the pass goes ahead.
    if (!set.playback || !*set.playback) return true;
    // In the phases after the first, pass 0 starts without running the line again.
    if (!(set.phase == 0 || pass > 0)) return true;
    if (set.gate) return set.gate->before_pass(pass);
    return ko::calib::run_playback(set.cn, set.playback, pass);
}

// With several workers the start goes through the gate, so that they do not start their cards at
// the same time. card is -1 when one worker handles a range of cards.
int start_cards(const Klv3MeasureTriggerB &set, int card) {
    if (set.gate) return set.gate->serialised([&] { return klv3_system_start(set.path, card); });
    return klv3_system_start(set.path, card);
}

} // namespace

// One worker: for each pass it starts its cards, waits for the capture, reads each card and scans
// the wanted channels. It returns -1 after printing the reason, and 0 when all passes are done. It
// changes nothing in *set itself, only what its pointers lead to.
std::intptr_t kelvane3_measure_trigger_b_do(Klv3MeasureTriggerB *set) {
    Klv3MeasureTriggerB &s = *set;
    // Declared first so that it lasts until the worker returns by whichever path, early failures
    // included.
    ko::calib::GateMember member(s.gate);
    const int cn = s.cn;
    const int inc = klv3_scope_mod_get_inc(s.scope_mod);
    int shift = 0, mask = 0;
    // Refuses an unsupported count before any card is started. StreamScan ignores the result of
    // the same call and relies on this check.
    if (s.max_fine_time >= 2 && !fine_selection(s.max_fine_time, shift, mask)) {
        sv_printf(cn, "! ERROR: Unsupported max_fine = %d, (use 2, 4, 8, 16)\n", s.max_fine_time);
        return -1;
    }
    // Only when fine times are collected on a Gen3 card does the sample word need its special
    // reading; the generation of the first card stands for the whole range.
    const int fine_with_ana =
        s.max_fine_time >= 2 && klv3_get_generation(s.path, s.first_card) == KelvaneGen3 ? 1 : 0;
    // The extra passes go to the last phase alone; the earlier phases, which prepare shapes and
    // limits for it, run once.
    const int passes = s.phase == s.num_phase - 1 ? s.num_pass : 1;
    const int cards = s.first_card == s.last_card ? s.first_card : -1;
    // A start, wait or read that failed because the command was stopped
    // (^C, the client gone) says so after its own line.
    const auto failed = [cn] {
        (void)ko::calib::stopped(cn);
        return -1;
    };
    // The channels scanned in the current pass, gathered for an MWD measurement so that the fits
    // are collected for these and no others.
    std::vector<int> scanned;
    for (int pass = 0; pass < passes; ++pass) {
        scanned.clear();
        sv_printf(cn, "# Thread Index=%d : Card %d..%d : Source Channels = %d ..%d, pass %d\n",
                  s.thread_index, s.first_card, s.last_card, 5 * s.upper4,
                  s.upper4 ? s.chans_per_card - 1 : 4, pass);
        if (!before_pass(s, pass)) return -1;
        if (start_cards(s, cards) < 0) {
            sv_printf(cn, "! ERROR starting system: %s\n", klv3::error_text().c_str());
            return failed();
        }
        if (klv3_scope_wait(s.path, cards) < 0) {
            sv_printf(cn, "! ERROR waiting for scope DMAs %s\n", klv3::error_text().c_str());
            return failed();
        }
        for (int card = s.first_card; card <= s.last_card; ++card) {
            if (klv3_read_scope_data(s.path, card) < 0) {
                sv_printf(cn, "! ERROR reading scope data %s\n", klv3::error_text().c_str());
                return failed();
            }
            // Taken for each card before its data is copied; finish() must succeed after the scan,
            // or the worker fails.
            ko::calib::ScopeGuard guard(cn, s.scope_mod);
            if (!guard.ok()) return -1;
            const ko::calib::CapturedStreams captured{s.first_stream, s.last_stream, s.need_upper4,
                                                      s.chans_per_card};
            // The card's capture, copied out of the module in the step the
            // scan works with.
            klv3::ScopeCapture cap;
            // Stream 0 is fetched first so that the capture is loaded before its size and step are
            // checked. An empty string means that both went well.
            if (const std::string why =
                    cap.stream(s.scope_mod, card, 0) ? cap.fits(-1, inc) : klv3::error_text();
                !why.empty()) {
                sv_printf(cn, "! ERROR: %s\n", why.c_str());
                return -1;
            }
            const bool walked = ko::calib::for_each_captured_channel(
                captured, s.upper4, card, s.first_chan, s.last_chan, [&](int chan, int stream) {
                    // The per-channel arrays end at kTrigBMaxChan, so higher channels are passed
                    // over; returning true lets the walk go on.
                    if (chan >= ko::calib::kTrigBMaxChan) return true;
                    Stream st;
                    st.stream = stream;
                    st.inc = inc;
                    st.num_t = cap.num_t();
                    st.fine_with_ana = fine_with_ana;
                    st.ana = cap.stream(s.scope_mod, card, stream);
                    int bit = 0;
                    const std::uint16_t *dig = nullptr, *extra = nullptr;
                    cap.details(s.scope_mod, card, stream, nullptr, &bit, &dig, nullptr,
                                &st.extra_posn, &extra);
                    st.dig = dig;
                    st.extra = extra;
                    if (!st.dig || !st.ana) {
                        sv_printf(cn, "! ERROR reading scope data pointers:'%s'\n",
                                  klv3::error_text().c_str());
                        return false;
                    }
                    // The mark offsets hold for the whole half, while bit is the position of this
                    // stream's marks in the word: offset 1 at bit 4 gives the mask 0x0020. A
                    // negative offset gives 0, which turns the mark off.
                    auto mask_of = [&](int offset) {
                        return offset < 0 ? std::uint16_t{0}
                                          : static_cast<std::uint16_t>(1u << (offset + bit));
                    };
                    st.cfd = mask_of(s.cfd_offset);
                    st.otd = mask_of(s.otd_offset);
                    st.servo = mask_of(s.trig_c_offset);
                    sv_printf(cn,
                              "# Card %d, Stream %d, chan %d. CFD_MASK=%04X, OTD_MASK=%04X, "
                              "set->with_servo=%d\n",
                              card, stream, chan, st.cfd, st.otd, s.with_servo);
                    // The end of the last OTD pulse is an index into the previous capture, so it
                    // is reset before the new one is scanned.
                    if (s.mwd) s.mwd->begin_capture(chan), scanned.push_back(chan);
                    StreamScan(s, st, chan).run();
                    // Returning false ends the walk. This is needed because run() returns silently
                    // when a stop is asked for.
                    return !ko::calib::stopped(cn);
                });
            if (!walked) return -1;
            if (!guard.finish()) return -1;
            if (ko::calib::stopped(cn)) return -1;
        }
        if (s.mwd) {
            // Runs once per pass, after the last card. The final argument tells the last pass
            // apart, since the fit frames are cleared only when another pass follows.
            ko::calib::mwd_m_c_calculation(*s.mwd, s.mwd_m_c_mod, scanned, pass == passes - 1);
            for (int chan : scanned) {
                // A fault is recorded during the scan without ending it, so it is looked for here
                // and fails the worker.
                const std::string &why = s.mwd->module_fault[static_cast<std::size_t>(chan)];
                if (why.empty()) continue;
                sv_printf(cn, "! ERROR: %s\n", why.c_str());
                return -1;
            }
        }
    }
    sv_printf(cn, "# Thread index %d finished: Card %d...%d , Stream %d...%d\n", s.thread_index,
              s.first_card, s.last_card, s.first_stream, s.last_stream);
    return 0;
}

void kelvane3_accumulate_event_ave(int, const std::uint16_t *dig_ptr, const std::uint16_t *ana_ptr,
                                   int offset, MOD_IMAGE *mod, int pre, int post,
                                   K3FloatAve baseline, int scope_inc, std::uint16_t cfd_mask,
                                   std::uint16_t otd_mask, std::uint16_t servo_otd_mask,
                                   int fine_with_ana, int near_top) {
    // Adds one event to the sums of its channel. The window is read without bounds checks, so the
    // caller must have made sure that offset - pre to offset + post - 1 lies in the capture.
    if (!mod || pre + post <= 0) return;
    // Rows 0..4, copied in and out once an event.
    ko::datamod::ModuleRow<double> rows = drow(mod, 0, 5);
    // A module narrower than the window, for instance one replaced meanwhile, is left alone.
    if (!rows || rows.shape().nx < pre + post) return;
    double *r[5];
    // The rows lie one after another in the copy, nx values apart, which may be more than pre +
    // post.
    for (int k = 0; k < 5; ++k) r[k] = rows.data() + k * rows.shape().nx;
    for (int x = 0; x < pre + post; ++x) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(offset - pre + x) * scope_inc;
        const double d = ko::calib::sample_value(ana_ptr[at], fine_with_ana, near_top) - baseline;
        const std::uint16_t w = dig_ptr[at];
        // Row 0 sums the signal and row 4 its squares, from which normalise() gets the deviation.
        // Rows 1, 2 and 3 count the OTD, CFD and servo marks, and become fractions of events once
        // divided.
        r[0][x] += d;
        r[4][x] += d * d;
        if (w & cfd_mask) r[2][x] += 1;
        if (otd_mask && (w & otd_mask)) r[1][x] += 1;
        if (servo_otd_mask && (w & servo_otd_mask)) r[3][x] += 1;
    }
    (void)rows.store();
}

void kelvane3_accumulate_event_ave_by_width(int, const std::uint16_t *dig_ptr,
                                            const std::uint16_t *ana_ptr, int offset,
                                            MOD_IMAGE *mod, int pre, int post, K3FloatAve baseline,
                                            int width, int max_width, int scope_inc,
                                            std::uint16_t cfd_mask, std::uint16_t otd_mask,
                                            int fine_with_ana, int near_top) {
    // Here width is the combined class number and max_width the number of all classes, as
    // classes() passes k and wf_.
    if (!mod || pre + post <= 0 || width < 0 || width >= max_width) return;
    // The signal, OTD and CFD rows of a class lie max_width rows apart: class 53 of 64 uses rows
    // 53, 117 and 181. normalise() divides these same three rows.
    ko::datamod::ModuleRow<double> sig = drow(mod, width), o = drow(mod, width + max_width),
                                   c = drow(mod, width + 2 * max_width);
    // All three rows are checked before any is changed, so a refused load does not leave the class
    // half updated.
    if (sig.size() < pre + post || o.size() < pre + post || c.size() < pre + post) return;
    for (int x = 0; x < pre + post; ++x) {
        const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(offset - pre + x) * scope_inc;
        sig[x] += ko::calib::sample_value(ana_ptr[at], fine_with_ana, near_top) - baseline;
        const std::uint16_t w = dig_ptr[at];
        if (w & cfd_mask) c[x] += 1;
        if (otd_mask && (w & otd_mask)) o[x] += 1;
    }
    (void)sig.store();
    (void)o.store();
    (void)c.store();
}

namespace ko::calib {

namespace {

constexpr std::size_t kRootMax = 100;
// Bounds of the numbers that size the modules: persistence height, width
// classes, and the time from the previous event (times 16 width classes).
constexpr int kMaxNumY = 1 << 16;
constexpr int kMaxWidthClasses = 128;
constexpr int kMaxFromPrev = 1 << 20;

// Cuts a module name given by the user to 100 characters before the phase and channel are added to
// it.
std::string root(const std::string &s) {
    return s.substr(0, kRootMax);
}

} // namespace

// Runs one worker over all cards, or one thread per card, and returns after the last has ended: 0,
// or -1 if any of them failed.
int run_workers(Klv3MeasureTriggerB &set, bool threaded) {
    if (!threaded) {
        set.thread_index = 0;
        // A lone worker has nobody to wait for; with no gate it runs the playback line and starts
        // the cards directly.
        set.gate = nullptr;
        return kelvane3_measure_trigger_b_do(&set) < 0 ? -1 : 0;
    }
    const int first = set.first_card, last = set.last_card;
    const int n = last - first + 1;
    std::string line = set.playback ? set.playback : "";
    const int cn = set.cn;
    // The line is captured by value as a string, so the gate does not depend on the pointer in the
    // set. An empty line lets the pass go ahead.
    PassGate gate(n, [cn, line](int pass) { return line.empty() || run_playback(cn, line, pass); });
    std::vector<std::unique_ptr<Klv3MeasureTriggerB>> records;
    // Sized before the first thread starts, because the workers keep pointers to its elements.
    std::vector<std::intptr_t> results(static_cast<std::size_t>(n), 0);
    std::vector<std::thread> threads;
    int failed = 0;
    for (int c = first; c <= last; ++c) {
        // Each worker gets its own record for the card range and index. The copies still share the
        // modules, limits and MWD state through their pointers.
        auto r = std::make_unique<Klv3MeasureTriggerB>(set);
        r->thread_index = c;
        r->first_card = r->last_card = c;
        r->gate = &gate;
        records.push_back(std::move(r));
    }
    // Each card's worker stops when the command is stopped, its waits on
    // the card too.
    const ko::StopShare stop;
    for (int i = 0; i < n; ++i) {
        try {
            // r and out are copied into the thread, as these loop variables are gone by the time
            // it may run.
            Klv3MeasureTriggerB *r = records[static_cast<std::size_t>(i)].get();
            std::intptr_t *out = &results[static_cast<std::size_t>(i)];
            threads.emplace_back([r, out, &stop] {
                const ko::TakenStop taken(stop);
                *out = kelvane3_measure_trigger_b_do(r);
            });
        } catch (const std::system_error &) {
            sv_printf(cn, "! ERROR: Cannot start the worker of card %d\n", first + i);
            // The gate was set up for n workers, so those that will not run are taken off it;
            // otherwise the running ones could wait for them. With 4 cards and a failure at i = 2
            // it is left twice.
            for (int k = i; k < n; ++k) gate.leave();
            failed = -1;
            break;
        }
    }
    // The threads already started are joined after a failure too: they use the records, results,
    // gate and stop share of this function, and destroying an unjoined thread ends the program.
    for (std::thread &t : threads) t.join();
    for (std::intptr_t r : results)
        if (r < 0) failed = -1;
    return failed;
}

namespace {

// Rows 0..4 of each channel's average become means and the deviation; the
// by-width classes means with their counts in the last row.
void normalise(Klv3MeasureTriggerB &set, int phase) {
    // Must run once per phase, after both halves have been scanned: a second call would divide the
    // rows again.
    const auto p = static_cast<std::size_t>(phase);
    const int w = set.pre + set.post;
    const int wf = set.max_width * set.max_fine_time;
    for (int ch = set.first_chan; ch <= set.last_chan; ++ch) {
        const auto c = static_cast<std::size_t>(ch);
        MOD_IMAGE *ave = set.ave_mod[p][c];
        const int n = static_cast<int>(count_at(set.num_ave_mod[p], ch, 0));
        // A channel without events keeps its zeros, which also avoids a division by 0.
        if (n > 0) {
            for (int row = 0; row <= 4; ++row) kelvane3_divide_average(ave, row, n);
            // Loaded after the division, since the formula needs the means and not the sums.
            const ko::datamod::ModuleRow<double> mean = drow(ave, 0);
            ko::datamod::ModuleRow<double> sd = drow(ave, 4);
            for (int x = 0; x < w && x < mean.size() && x < sd.size(); ++x) {
                // Mean of the squares less the square of the mean: samples 2 and 4 give 10 - 9 =
                // 1, a deviation of 1. Rounding can bring a constant signal just below 0, so the
                // root is taken of positive values only.
                const double v = sd[x] - mean[x] * mean[x];
                sd[x] = v > 0 ? std::sqrt(v) : 0.0;
            }
            if (sd) (void)sd.store();
        }
        if (wf <= 1) continue;
        MOD_IMAGE *bw = set.ave_by_width_mod[p][c];
        for (int k = 0; k < wf; ++k) {
            const int nk = static_cast<int>(count_at(set.num_ave_by_width_mod[p], k, ch));
            if (nk > 0)
                for (int row : {k, wf + k, 2 * wf + k}) kelvane3_divide_average(bw, row, nk);
            // Written for empty classes too, as a 0. The count goes to column k of the last row,
            // so the module must be at least wf wide, which make_phase_modules() checks.
            ko::datamod::ModuleCell<double>(bw, k, 6 * wf) = nk;
        }
    }
}

// Height limits from each channel's histogram peak.
void auto_limits(Klv3MeasureTriggerB &set, int phase, K3FloatAve *min_event,
                 K3FloatAve *max_event) {
    // Takes the highest bin, refines it with the weighted mean of the bins within 5 percent, and
    // sets the limits around that. A channel whose row cannot be read or is empty keeps its
    // limits, and the others go on.
    const int cn = set.cn;
    MOD_IMAGE *mca = set.mca_mod[static_cast<std::size_t>(phase)];
    sv_printf(cn, "# End of Phase %d, Adjusting min/max to find K-alpha\n", phase + 1);
    for (int ch = set.first_chan; ch <= set.last_chan; ++ch) {
        ko::datamod::ModuleRow<std::uint32_t> row;
        if (const std::string why = row.load(mca, ch); !why.empty() || row.size() < 4096) {
            sv_printf(cn, "! ERROR: %s\n",
                      why.empty() ? "MCA module row is too short" : why.c_str());
            continue;
        }
        std::uint32_t most = 0;
        int bin = -1;
        // The strict comparison keeps the lowest of several equal bins, and leaves bin at -1 for a
        // row of zeros.
        for (int k = 0; k < 4096; ++k)
            if (row[k] > most) most = row[k], bin = k;
        if (bin < 0) {
            sv_printf(cn, "# Chan %d: no counts, limits unchanged\n", ch);
            continue;
        }
        sv_printf(cn, "# Chan %d found max %d at %d\n", ch, static_cast<int>(most), bin);
        // A peak at bin 1000 gives the range 950 to 1050. The range contains the peak bin itself,
        // so sum cannot be 0 below.
        const int lo = static_cast<int>(std::trunc(0.95 * bin));
        const int hi = std::min(static_cast<int>(std::trunc(1.05 * bin)), 4095);
        double sum = 0, sumk = 0;
        for (int k = lo; k <= hi; ++k) sum += row[k], sumk += static_cast<double>(k) * row[k];
        const int m = static_cast<int>(std::trunc(sumk / sum));
        // Variable-width channels get a wider margin on the low side.
        const double low = set.variable_width_mode[static_cast<std::size_t>(ch)] ? 0.9 : 0.95;
        // Dividing by the scale turns bins back into heights: a mean at bin 1000 with scale 2
        // gives 475 to 525. The set points at these arrays, so the next phase's event() tests
        // against the new values.
        min_event[ch] = low * m / set.mca_scale;
        max_event[ch] = 1.05 * m / set.mca_scale;
        sv_printf(cn, "# Chan %d: Min = %g, Max=%g\n", ch, min_event[ch], max_event[ch]);
    }
}

// The qualifier checks in the order the command applies them: false after
// the line.
bool apply(int cn, const MeasureTriggerB &q, int n, Klv3MeasureTriggerB &set,
           std::array<K3FloatAve, kTrigBMaxChan> &max_event,
           std::array<K3FloatAve, kTrigBMaxChan> &min_event,
           std::array<K3FloatAve, kTrigBMaxChan> &min_close,
           std::array<K3FloatAve, kTrigBMaxChan> &max_close) {
    if (q.pre) {
        if (*q.pre < 1 || *q.pre > 2000) {
            sv_printf(cn, "! ERROR: Expected pre in range 1..2000 not %d\n", *q.pre);
            return false;
        }
        set.pre = *q.pre;
    }
    // Follows pre whether it was given or left at its default, so the averages either side of the
    // window are as long as its front part.
    set.extra = set.pre;
    if (q.post) {
        if (*q.post < 1 || *q.post > 10000) {
            sv_printf(cn, "! ERROR: Expected post in range 1..10000 not %d\n", *q.post);
            return false;
        }
        set.post = *q.post;
    }
    set.do_persist = q.persist.has_value();
    set.do_ave = q.average.has_value();
    if (q.num_pass) {
        if (!check_num_pass(cn, *q.num_pass)) return false;
        set.num_pass = *q.num_pass;
    }
    if (q.num_y) {
        // The persistence modules' height.
        if (!arg_in_range(cn, "num-y", *q.num_y, 1, kMaxNumY)) return false;
        set.persist_num_y = *q.num_y;
    }
    if (q.col_sat) {
        if (*q.col_sat < 0) {
            sv_printf(cn, "! ERROR : expected colour saturation control > 0, not %d\n", *q.col_sat);
            return false;
        }
        set.col_sat = *q.col_sat;
    }
    if (q.chan) {
        if (!check_chan(cn, "chan", *q.chan, n)) return false;
        // Selects a single channel; `first` and `last`, applied further down, can still change
        // either end of the range.
        set.first_chan = set.last_chan = *q.chan;
    }
    if (q.min_event) min_event.fill(*q.min_event);
    if (q.max_event) {
        // The histogram scale divides by the maximum.
        if (*q.max_event == 0) {
            sv_printf(cn, "! ERROR : expected max-event != 0\n");
            return false;
        }
        max_event.fill(*q.max_event);
        // Places the maximum height near bin 800 of 4096: a maximum of 400 gives 2. For large
        // maxima the whole number becomes 0, which is raised to 1 because auto_limits() divides by
        // it.
        set.mca_scale = 800 / *q.max_event;
        if (set.mca_scale == 0) set.mca_scale = 1;
        sv_printf(cn, "# Note scaling MCA energy values by %d\n", set.mca_scale);
    }
    if (q.eog_thres) set.eog_thres = *q.eog_thres;
    if (q.bge_time) set.bge_time = *q.bge_time;
    if (q.trig_otd_min) set.trig_min_otd = *q.trig_otd_min;
    if (q.trig_otd_max) set.trig_max_otd = *q.trig_otd_max;
    if (q.two_phase) set.num_phase = 2;
    // Applied after two_phase, so three phases win when both are given.
    if (q.three_phase) set.num_phase = 3;
    set.auto_k_alpha = q.auto_k_alpha;
    set.with_servo = q.with_servo;
    if (q.first) {
        if (!check_chan(cn, "first", *q.first, n)) return false;
        set.first_chan = *q.first;
    }
    if (q.last) {
        if (!check_chan(cn, "last", *q.last, n)) return false;
        set.last_chan = *q.last;
    }
    // Width and fine-time classes size the by-width modules (W x F rows of
    // each): checked before any product is formed.
    if (q.by_width) {
        if (!arg_in_range(cn, "by-width", *q.by_width, 1, kMaxWidthClasses)) return false;
        set.max_width = *q.by_width;
    }
    if (q.fine_time) {
        int shift = 0, mask = 0;
        // 1 means no sorting by fine time; it is accepted here although fine_selection() has no
        // entry for it.
        if (*q.fine_time != 1 && !fine_selection(*q.fine_time, shift, mask)) {
            sv_printf(cn, "! ERROR: Unsupported max_fine = %d, (use 2, 4, 8, 16)\n", *q.fine_time);
            return false;
        }
        set.max_fine_time = *q.fine_time;
    }
    if (q.min_event_close) {
        min_close.fill(*q.min_event_close);
        // Also switches the close test on: close_height_ok() passes everything while num_close is
        // below 1.
        set.num_close = 8;
    }
    if (q.max_event_close) {
        max_close.fill(*q.max_event_close);
        set.num_close = 8;
    }
    if (q.from_prev) {
        if (*q.from_prev < 0) {
            sv_printf(cn, "! ERROR: from-prev value should be >= 0, not %d\n", *q.from_prev);
            return false;
        }
        // Times from the previous event are counted in 16 width classes.
        if (!arg_in_range(cn, "from-prev", *q.from_prev, 0, kMaxFromPrev)) return false;
        set.by_time_from_prev = *q.from_prev;
        // Replaces a number of classes given with by-width, so this has to come after it.
        // StreamScan::run() and classes() rely on the 16.
        if (*q.from_prev > 0) set.max_width = 16;
    }
    if (!set.do_persist && !set.do_ave) {
        sv_printf(cn, "! ERROR : Please enable at least 1 display mode\n");
        return false;
    }
    return true;
}

// Channel-control bit of fine-end mode: the fine time taken at the end of
// the event, which collecting by time from the previous event needs.
constexpr std::uint32_t kChanContFineEnd = 1u << 27;
// The longest CFD event time trigger B takes: variable-width channels
// measure with it so that no event is cut short.
constexpr int kLongestEventTime = 127;
constexpr int kAveRows = 12; // rows of a channel's average module
constexpr int kMcaBins = 4096;

// With every fine time collected by time from the previous event, each
// channel must be in fine-end mode: 0, or the failure after its line.
int check_fine_end_mode(int cn, int path, const Klv3MeasureTriggerB &set) {
    const int W = set.max_width, F = set.max_fine_time;
    // With fewer fine classes the mode of the channels does not matter and is not read.
    if (F != 16) return 0;
    for (int ch = set.first_chan; ch <= set.last_chan; ++ch) {
        std::uint32_t cont = 0;
        if (int rc = klv3_get_chan_cont(path, ch, &cont); rc < 0) {
            sv_printf(cn, "! ERROR reading chan cont %s\n", klv3_get_error_message());
            return rc;
        }
        if (set.by_time_from_prev > 0 && !(cont & kChanContFineEnd)) {
            sv_printf(cn,
                      "! ERROR on chan=%d, Collecting num-fine=%d and num-width=%d so expect "
                      "fine-end mode, but not set. See kelvane3 set-chan-cont\n",
                      ch, F, W);
            return -1;
        }
    }
    return 0;
}

// The modules of every phase, cleared: MCA, persistence, averages, their
// counts and, by width and fine time, the class averages and counts.
bool make_phase_modules(int cn, int n, const MeasureTriggerB &q, Klv3MeasureTriggerB &set,
                        ko::module::ModuleSet &links) {
    using ko::module::Clear;
    // At most 128 widths times 16 fine times, as apply() limits both.
    const int W = set.max_width, F = set.max_fine_time, WF = W * F;
    const int w = set.pre + set.post;
    for (int ph = 0; ph < set.num_phase; ++ph) {
        const auto p = static_cast<std::size_t>(ph);
        // One row per channel of the system, not just the selected ones, so the channel number is
        // the row number in accumulate() and auto_limits().
        set.mca_mod[p] = links.make(cn, ko::string_printf("mca_phase%d_%d", ph + 1, n), kMcaBins, n,
                                    "ADC Value", "Counts", 0, Clear::Zero);
        if (!set.mca_mod[p]) return false;
        for (int ch = set.first_chan; ch <= set.last_chan && q.persist; ++ch) {
            MOD_IMAGE *m = links.make(
                cn, ko::string_printf("%s_phase%d_%02d", root(*q.persist).c_str(), ph + 1, ch), w,
                set.persist_num_y, "Time", "ADC Value", 0, Clear::Zero);
            if (!m) return false;
            set.persist_mod[p][static_cast<std::size_t>(ch)] = m;
        }
        // The counts and class modules belong to the averages; with persistence alone they are not
        // made and their pointers are not used.
        if (!q.average) continue;
        const std::string ar = root(*q.average);
        for (int ch = set.first_chan; ch <= set.last_chan; ++ch) {
            MOD_IMAGE *m =
                links.make(cn, ko::string_printf("%s_phase%d_%02d", ar.c_str(), ph + 1, ch), w,
                           kAveRows, "Time", "ADC Value", 2, Clear::Zero);
            if (!m) return false;
            set.ave_mod[p][static_cast<std::size_t>(ch)] = m;
        }
        set.num_ave_mod[p] = links.make(cn, ko::string_printf("num_ave_phase%d_%d", ph + 1, n), n,
                                        1, "Chan", "YY", 0, Clear::Zero);
        if (!set.num_ave_mod[p]) return false;
        if (WF <= 1) continue;
        // Six rows a class (signal, OTD, CFD and work rows), then the
        // class counts in the last row.
        for (int ch = set.first_chan; ch <= set.last_chan; ++ch) {
            MOD_IMAGE *m = links.make(
                cn, ko::string_printf("%s_by_width_phase%d_%02d", ar.c_str(), ph + 1, ch), w,
                6 * WF + 1, "Time", "ADC Value", 2, Clear::Zero);
            if (!m) return false;
            set.ave_by_width_mod[p][static_cast<std::size_t>(ch)] = m;
        }
        // The class counts occupy one column each in the last row: a window of 20 + 50 = 70
        // samples cannot hold those of 16 x 16 = 256 classes.
        if (w < WF) {
            sv_printf(cn,
                      "! ERROR: Num average is also stored in the last module row for by width. "
                      "Require pre+post=%d+%d=%d > num_fine*num_width=%d+%d=%d\n",
                      set.pre, set.post, w, F, W, WF);
            return false;
        }
        set.num_ave_by_width_mod[p] =
            links.make(cn, ko::string_printf("num_ave_by_width_phase%d_%dx%d", ph + 1, WF, n), WF,
                       n, "Width and Fine", "Chan", 0, Clear::Zero);
        if (!set.num_ave_by_width_mod[p]) return false;
    }
    return true;
}

// Variable-width channels get the longest CFD event: 0, or the failure
// after its line.
int set_variable_width_events(int cn, int path, Klv3MeasureTriggerB &set, TriggerBChangeFn change) {
    for (int ch = set.first_chan; ch <= set.last_chan; ++ch) {
        Kelvane3_TriggerB tb{};
        if (klv3_get_trigger_b(path, ch, &tb) < 0) {
            sv_printf(cn, "! ERROR extracting trigger b setup on chan %d: %s\n", ch,
                      klv3_get_error_message());
            return -1;
        }
        // The flag set here makes the scan measure width on the CFD mark, widens the lower shape
        // tolerance and lowers the minimum found by auto_limits(), so it must be known before the
        // first phase.
        if (tb.enb_variable_width) {
            if (int rc = change(cn, path, ch, kTrigBChangeEventTime, kLongestEventTime, 0, 0);
                rc < 0)
                return rc;
            set.variable_width_mode[static_cast<std::size_t>(ch)] = 1;
        }
    }
    return 0;
}

// Every phase: each half of the scope streams the range needs set up and
// captured (the cards' workers in threads when several cards take part),
// then the averages normalised and, with auto-k-alpha, the next phase's
// event limits found.  0, or the failure after its line.
int run_phases(int cn, int path, Klv3MeasureTriggerB &set, bool threaded, K3FloatAve *min_event,
               K3FloatAve *max_event) {
    const int cpc = set.chans_per_card;
    for (int ph = 0; ph < set.num_phase; ++ph) {
        for (int u = 0; u <= 1; ++u) {
            // A half with none of the wanted channels is neither set up nor captured.
            if (!kelvane3_need_this_half(path, 0, set.first_chan, set.last_chan, u, cpc)) continue;
            // Fills in the stream range and mark offsets for this half. The workers copy them from
            // the set, so this must come before run_workers().
            if (int rc = kelvane3_calib_setup_trig_or_servo(
                    cn, path, u, set.with_servo, &set.first_stream, &set.last_stream,
                    &set.otd_offset, &set.cfd_offset, &set.trig_c_offset, &set.reset_bit_offset,
                    &set.gr_bit_offset, &set.need_upper4, set.max_fine_time >= 2, 0);
                rc < 0) {
                sv_printf(cn, "! ERROR setting scope multiplexers : %s\n",
                          klv3_get_error_message());
                return rc;
            }
            set.upper4 = u;
            set.phase = ph;
            if (run_workers(set, threaded) < 0) return -1;
        }
        // Done after both halves, when the sums are complete, and before the next phase, whose
        // shape test reads the means and deviations.
        if (set.do_ave) normalise(set, ph);
        if (set.auto_k_alpha) auto_limits(set, ph, min_event, max_event);
    }
    return 0;
}

} // namespace

std::unique_ptr<Klv3MeasureTriggerB> new_set(int cn, int path, int &n, int &cards) {
    ScopePath sp;
    const bool opened = open_scope_path(cn, path, ScopePathRules{}, sp);
    // Set before the test, so the caller gets the channel count that was found even when opening
    // fails; cards is set only on success.
    n = sp.num_chan;
    if (!opened) return nullptr;
    cards = sp.cards;
    auto set = std::make_unique<Klv3MeasureTriggerB>();
    set->scope_mod = sp.scope;
    set->path = path;
    set->cn = cn;
    set->chans_per_card = sp.chans_per_card;
    return set;
}

int measure_trigger_b(int cn, int path, const MeasureTriggerB &q, TriggerBChangeFn change) {
    int n = 0, cards = 0;
    auto set = new_set(cn, path, n, cards);
    if (!set) return -1;
    const int cpc = set->chans_per_card;
    set->first_chan = 0;
    // The per-channel arrays hold kTrigBMaxChan entries, so channels beyond that are not measured
    // by default.
    set->last_chan = std::min(n, kTrigBMaxChan) - 1;
    // The set keeps plain pointers to these arrays, and they are written between phases, so they
    // must live until run_phases() has returned.
    std::array<K3FloatAve, kTrigBMaxChan> min_event, max_event, min_close, max_close;
    for (auto *a : {&min_event, &max_event, &min_close, &max_close}) a->fill(-1.0);
    if (!apply(cn, q, n, *set, max_event, min_event, min_close, max_close)) return -1;
    set->min_event = min_event.data();
    set->max_event = max_event.data();
    set->min_event_close = min_close.data();
    set->max_event_close = max_close.data();
    // Kept in a local because set->playback points into it for the rest of the command.
    const std::string playback = q.playback.value_or("");
    set->playback = q.playback ? playback.c_str() : nullptr;

    if (int rc = check_fine_end_mode(cn, path, *set); rc < 0) return rc;
    // Holds the modules made for all phases and stays in scope until the command returns.
    ko::module::ModuleSet links;
    if (!make_phase_modules(cn, n, q, *set, links)) {
        stopped(cn); // a clear cut short by the stop
        return -1;
    }
    if (int rc = set_variable_width_events(cn, path, *set, change); rc < 0) return rc;
    // Written back however the command ends.
    ScopeReadFlags flags(cn, path);
    if (!flags.ok()) return -1;
    // With 10 channels a card, channels 7 to 23 take in cards 0 to 2.
    set->first_card = set->first_chan / cpc;
    set->last_card = std::min(set->last_chan / cpc, cards - 1);
    // Threads need at least two cards and no more than kTrigBMaxThreads of them; otherwise one
    // worker handles the whole range.
    const bool threaded = set->last_card > set->first_card && !q.no_threads &&
                          set->last_card - set->first_card < kTrigBMaxThreads;
    if (int rc = run_phases(cn, path, *set, threaded, min_event.data(), max_event.data()); rc < 0)
        return rc;
    // A restore that fails makes the command fail, although the measurement itself is complete.
    return flags.restore() ? 0 : -1;
}

} // namespace ko::calib
