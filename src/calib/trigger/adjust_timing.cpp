// Trigger-B timing adjustment from averaged events.

#include "calib/trigger/adjust_timing.h"

#include "calib/common/calib_common.h"
#include "calib/common/channel_range.h"
#include "calib/common/event_average.h"
#include "common/string_printf.h"
#include "klv3/system/kelvane3.h"
#include "klv3/transport/kelvane3_error.h"
#include "session_api/session_api.h"
#include "unified/module/app_module.h"

#include <algorithm>
#include <climits>
#include <cstdint>

namespace ko::calib {

namespace {

// Turns one averaged event per channel into trigger edge changes. A TimingRun checks the range and
// fills in the defaults, makes the results module, then takes the channels in order: read the
// trigger B setup, open the average, find the edges, record them, work out the changes and hand
// them to the engines. The edges pass between these steps in an Edges value, while thresholds,
// offsets and module links stay in the run. A channel without a CFD or OTD signal is skipped,
// whereas a failed access ends the command.
constexpr std::size_t kRootMax = 100;
// The widest trigger-C minimum width the command sets.
constexpr int kMaxMinWidth = 127;
// Samples the CFD width reaches past the end of its time-out.
constexpr int kCfdWidthMargin = 4;

// Source row of the analogue edges: row 0, or row 5 = row 0 less a line
// fitted to the baseline before the edge (row 4).  False after an error
// that ends the command.
bool source_row(int cn, int ch, const std::string &name, MOD_IMAGE *ave, int fit_ramp,
                int cfd_start, AverageRow &signal) {
    // Row 0 goes into `signal` at once, so the early returns below that give up on the ramp fit
    // still leave the caller a usable row.
    if (!read_average_row(cn, ave, 0, signal)) return false;
    if (fit_ramp < 1) return true;
    if (fit_ramp > cfd_start) {
        sv_printf(cn,
                  "# WARNING: On Channel %d, fit_ramp=%d > cfd_start=%d, run with longer pre or "
                  "shorted fit-ramp\n",
                  ch, fit_ramp, cfd_start);
        return true;
    }
    const int n = signal.size();
    // The edge is the first sample above half the final level. The fit needs it more than a
    // quarter of the row plus 24 samples in: with 400 samples, an edge at 120 is refused (100 >=
    // 96) and one at 130 is taken.
    const int edge = first_above(signal.span(), 0.5 * signal[n - 1]);
    if (n / 4 >= edge - 24) {
        sv_printf(cn,
                  "# WARNING: Channel %d: Rising edge position %d is very early, leave too little "
                  "space for fit ramp\n",
                  ch, edge);
        return true;
    }
    int fit_end = fit_ramp;
    // The fit has to stop before the step begins, or the step would tilt the line. With the edge
    // at 130 a fit_ramp of 106 or more is cut to 105; the test above guarantees that the cut range
    // still covers at least a quarter of the row.
    if (fit_ramp >= edge - 24) {
        fit_end = edge - 25;
        sv_printf(cn, "# Note Channel %d: Early event position %d, so shortening fit ramp to %d\n",
                  ch, edge, fit_end);
    }
    if (!run_line_fit(cn, name, 0, fit_end, 0, 4)) return false;
    // The fit wrote row 4 into the module: the rows are read again.
    AverageRow r0, r4, r5;
    // Row 5 is read although its samples are about to be replaced: write_average_row is given
    // nothing but the row object, so r5 must already know its place in the module.
    if (!read_average_row(cn, ave, 0, r0) || !read_average_row(cn, ave, 4, r4) ||
        !read_average_row(cn, ave, 5, r5))
        return false;
    for (int x = 0; x < n && x < r0.size(); ++x) r5[x] = r0[x] - r4[x];
    // The residual's mean over the baseline well before the fit end.
    if (fit_ramp - 10 >= 11) {
        const int m = std::min(fit_ramp - 10, n);
        double sum = 0;
        for (int x = 0; x < m; ++x) sum += r5[x];
        const double mean = sum / m;
        for (double &v : r5.span()) v -= mean;
    }
    // The corrected row is stored in the module as well as returned, so row 5 shows what the edges
    // were measured on.
    if (!write_average_row(cn, r5)) return false;
    signal = r5;
    return true;
}

// The edges of one channel's averaged event, as sample indexes.
struct Edges {
    // Starts and ends are both inclusive, hence the + 1 in the lengths: a step from 100 to 109 is
    // 10 samples long.
    int sig_start = 0, sig_end = 0; // the analogue step
    int cfd_start = 0, cfd_end = 0;
    int cfd_timeout = 0; // the last CFD sample above 1%: where its time-out ends
    int otd_start = 0, otd_end = 0, servo_start = 0, servo_end = 0;
    int otd_length() const { return otd_end + 1 - otd_start; }
    int cfd_length() const { return cfd_end + 1 - cfd_start; }
    int servo_length() const { return servo_end + 1 - servo_start; }
    int sig_length() const { return sig_end + 1 - sig_start; }
};

// The changes that move the signal edges to their offsets from the
// analogue edges.
struct Changes {
    // Signed sample counts, required position less measured position, so a positive change means a
    // later edge.
    int cfd_first = 0, cfd_last = 0;
    int otd_first = 0, otd_last = 0;
    int servo_first = 0, servo_last = 0;
};

// The offsets asked for, the generation's defaults filled in.
struct Offsets {
    // The CFD offsets count from the analogue edges, but the OTD and servo offsets count from the
    // required CFD edges.
    int cfd_first = 0, cfd_last = 0;
    int otd_first = 0, otd_last = 0;
    int servo_first = 0, servo_last = 0;
};

// The arithmetic takes the OTD and servo signals to shift along with the CFD start. Example: step
// 100 to 110, CFD 103 to 112, OTD 101 to 111, offsets -1, 0, 2, -1. The CFD must become 99 to 110,
// so its changes are -4 and -2. The OTD start change is 2 + 103 - 101 = 4, giving 101 - 4 + 4 =
// 101, two after 99. Its end change is -1 + 110 - 111 + 4 = 2, giving 109, one before 110.
Changes required_changes(const Edges &e, const Offsets &o) {
    Changes c;
    // Required positions; the OTD and servo changes are measured against
    // the CFD signal as it stands after its own change.
    const int cfd_start = e.sig_start + o.cfd_first, cfd_end = e.sig_end + o.cfd_last;
    c.cfd_first = cfd_start - e.cfd_start;
    c.cfd_last = cfd_end - e.cfd_end;
    c.otd_first = o.otd_first + e.cfd_start - e.otd_start;
    c.otd_last = o.otd_last + cfd_end - e.otd_end - c.cfd_first;
    c.servo_first = o.servo_first + e.cfd_start - e.servo_start;
    c.servo_last = o.servo_last + cfd_end - e.servo_end - c.cfd_first;
    return c;
}

// `skipped` lets the loop go on to the next channel and leaves this channel's results column as it
// was cleared; `failed` ends the command with -1.
enum class Outcome { done, skipped, failed };

// One run of the command.  Each step returns false (or failed) after its
// "! " line.
class TimingRun {
  public:
    // Options and engines are held by reference, so they must outlive the run.
    TimingRun(int cn, int path, const TriggerBTiming &opts, const TriggerEngines &engines)
        : cn_(cn), path_(path), opts_(opts), engines_(engines) {}

    // Must come first: it sets the channel count that sizes the results module, and the root,
    // thresholds and offsets that adjust_channel uses.
    bool check_inputs(const std::string &average_root);
    bool make_results_module(const std::string &results);
    int first() const { return first_; }
    int last() const { return last_; }
    Outcome adjust_channel(int ch);

  private:
    MOD_IMAGE *open_average(int ch, std::string &name);
    Outcome find_edges(int ch, const std::string &name, MOD_IMAGE *ave,
                       const Kelvane3_TriggerB &trig, Edges &e);
    void record(int ch, const Edges &e);
    bool apply_changes(int ch, MOD_IMAGE *ave, const Kelvane3_TriggerB &trig, const Edges &e);

    int cn_, path_;
    const TriggerBTiming &opts_;
    const TriggerEngines &engines_;
    int num_chan_ = 0, first_ = 0, last_ = 0;
    std::string root_;
    double sig_first_ = 0, sig_last_ = 0; // analogue edge thresholds, of the step height
    int cfd_first_offset_ = 0, otd_first_offset_ = 0;
    // Both the averages and the results module are obtained through this set, and the class
    // releases neither by itself.
    ko::module::ModuleSet links_;
    MOD_IMAGE *results_ = nullptr;
};

bool TimingRun::check_inputs(const std::string &average_root) {
    num_chan_ = klv3_get_num_chan(path_);
    if (num_chan_ < 0) {
        sv_printf(cn_, "! ERROR : %s\n", klv3_get_error_message());
        return false;
    }
    if (!ordered_channel_range(cn_, num_chan_, ChannelRange{opts_.chan, opts_.first, opts_.last},
                               first_, last_, RangeWording::ValidRange))
        return false;
    if (average_root.empty()) {
        sv_printf(cn_, "! Cannot Accept zero length ave module name length\n");
        return false;
    }
    // The root is cut to 100 characters first, then loses one trailing underscore, because the
    // module names put their own between root and channel: "run1_" and "run1" find the same
    // averages. A root that is just "_" is kept.
    root_ = average_root.substr(0, std::min(average_root.size(), kRootMax));
    if (root_.size() > 1 && root_.back() == '_') root_.pop_back();
    // The thresholds and offsets not given: the defaults of the detector
    // kind chosen.
    sig_first_ = opts_.sig_first_thres.value_or(opts_.vortex ? 0.03 : 0.005);
    sig_last_ = opts_.sig_last_thres.value_or(opts_.vortex ? 0.9 : 0.95);
    cfd_first_offset_ = opts_.cfd_first_offset.value_or(opts_.vortex ? 0 : -1);
    otd_first_offset_ = opts_.otd_first_offset.value_or(opts_.vortex ? 1 : 2);
    return true;
}

bool TimingRun::make_results_module(const std::string &results) {
    // There is a column for every channel of the system, not just for the chosen range, so that
    // the channel number can serve directly as the column index.
    results_ = links_.make(cn_, results, num_chan_, kTimingRows, "Chan", "Function", 0);
    if (!results_ || !clear_or_stop(cn_, results_)) return false;
    return true;
}

// `name` receives the module's name, which the line fit needs later because it is called by name
// and not by pointer.
MOD_IMAGE *TimingRun::open_average(int ch, std::string &name) {
    EventAverage expect;
    expect.missing = AverageMissingWording::CannotLink;
    expect.layout = AverageLayout::ChannelRowsOfDoubles;
    return open_event_average(cn_, links_, root_, ch, expect, name);
}

Outcome TimingRun::find_edges(int ch, const std::string &name, MOD_IMAGE *ave,
                              const Kelvane3_TriggerB &trig, Edges &e) {
    AverageRow otd_row, cfd_row, servo_row;
    if (!read_average_row(cn_, ave, 1, otd_row) || !read_average_row(cn_, ave, 2, cfd_row) ||
        !read_average_row(cn_, ave, 3, servo_row))
        return Outcome::failed;
    const int n = cfd_row.size();
    const std::span<const double> otd = otd_row.span(), cfd = cfd_row.span(),
                                  servo = servo_row.span();
    // The CFD start is found before the analogue edges because source_row compares the fit range
    // with it. An index of n or more means that no sample reached the threshold.
    e.cfd_start = first_at_or_above(cfd, opts_.cfd_first_thres);
    if (e.cfd_start >= n) {
        sv_printf(cn_, "! ERROR: Missing CFD signal on channel %d, skipping\n", ch);
        return Outcome::skipped;
    }
    e.cfd_end = last_at_or_above(cfd, opts_.cfd_last_thres);
    e.cfd_timeout = last_at_or_above(cfd, 0.01);

    AverageRow signal;
    if (!source_row(cn_, ch, name, ave, opts_.fit_ramp, e.cfd_start, signal))
        return Outcome::failed;
    // The last sample stands for the full step height, and the thresholds are fractions of it.
    // With a height of 2000 and the defaults 0.005 and 0.95, the step starts at the first sample
    // of at least 10 and ends just before the first one above 1900.
    const double height = signal[signal.size() - 1];
    e.sig_start = first_at_or_above(signal.span(), sig_first_ * height);
    e.sig_end = first_above(signal.span(), sig_last_ * height) - 1;

    // A variable-width OTD ends at half height, a fixed one near its foot.
    const bool vary = trig.enb_variable_width != 0;
    // A given threshold of zero or less is treated as not given.
    const double otd_end_thres = opts_.otd_last_thres && *opts_.otd_last_thres > 0
                                     ? *opts_.otd_last_thres
                                     : (vary ? 0.5 : 0.05);
    e.otd_start = first_at_or_above(otd, opts_.otd_first_thres);
    if (e.otd_start >= n) {
        sv_printf(cn_, "! ERROR: Missing OTD signal on channel %d, skipping\n", ch);
        return Outcome::skipped;
    }
    e.otd_end = last_at_or_above(otd, otd_end_thres);
    // The servo signal shares the OTD thresholds, so the two sets of edges are comparable.
    e.servo_start = first_at_or_above(servo, opts_.otd_first_thres);
    e.servo_end = last_at_or_above(servo, otd_end_thres);
    return Outcome::done;
}

void TimingRun::record(int ch, const Edges &e) {
    // The order must match the TimingResult enumeration, since the array index is the row written.
    // These are the measured edges, before any change.
    const int values[kTimingRows] = {e.sig_start,    e.sig_end,      e.otd_start,
                                     e.otd_end,      e.cfd_start,    e.cfd_end,
                                     e.servo_start,  e.servo_end,    e.sig_length(),
                                     e.otd_length(), e.cfd_length(), e.servo_length()};
    for (int r = 0; r < kTimingRows; ++r)
        (void)ko::datamod::write_cell<std::int32_t>(results_, ch, r, 0, values[r]);
}

bool TimingRun::apply_changes(int ch, MOD_IMAGE *ave, const Kelvane3_TriggerB &trig,
                              const Edges &e) {
    const bool vary = trig.enb_variable_width != 0;
    // The default OTD end offset depends on the channel's mode: 0 with variable width, -1 with a
    // fixed one.
    const Offsets offsets{cfd_first_offset_,     opts_.cfd_last_offset,
                          otd_first_offset_,     opts_.otd_last_offset.value_or(vary ? 0 : -1),
                          opts_.otd_servo_first, opts_.otd_servo_last};
    Changes c = required_changes(e, offsets);
    const int otd_len = e.otd_length(), servo_len = e.servo_length();
    if (otd_len < 3)
        sv_printf(cn_,
                  "# Warning: OTD event signal length on channel %d is very small, %d, check "
                  "length after adjustment\n",
                  ch, otd_len);
    if (trig.enb_fast_otd) {
        // INT_MIN marks "not set": if it is still there after the call, no shift was worked out.
        // The shift goes onto both servo edges, which keeps the servo length. The helper also runs
        // with `check`, so the reported figures include it.
        int adjust = INT_MIN;
        kelvane3_adjust_fast_align(cn_, path_, ch, trig, ave, opts_.check, &adjust, engines_.b);
        if (adjust == INT_MIN) return false; // the firmware limits could not be read
        c.servo_first += adjust;
        c.servo_last += adjust;
    }
    // This is the servo length after the changes plus the width offset. A 10 sample step with
    // offsets CFD -1 and 0, servo -5 and 15, and width offset -5 gives 10 + 0 + 15 + 1 + 5 - 5 =
    // 26. It stays 0 in the report when not asked for.
    int min_width = 0;
    if (opts_.min_width)
        min_width =
            std::clamp(e.sig_length() + opts_.cfd_last_offset + opts_.otd_servo_last -
                           cfd_first_offset_ - opts_.otd_servo_first + opts_.min_width_offset,
                       1, kMaxMinWidth);
    if (!opts_.check) {
        // The engines print their own notes; their results are not checked.
        engines_.b(cn_, path_, ch, kTrigBCfdWindow, c.cfd_first, 0, c.cfd_last);
        engines_.b(cn_, path_, ch, kTrigBOtdStart, c.otd_first, otd_len, 0);
        // The stop engine gets the length as the start change has left it: moving the start 4
        // later turns 11 samples into 7. The start must therefore be changed first.
        engines_.b(cn_, path_, ch, kTrigBOtdStop, c.otd_last, otd_len - c.otd_first, 0);
        // The CFD width spans its time-out, moved with both CFD edges.
        if (vary)
            engines_.b(cn_, path_, ch, kTrigBCfdWidth,
                       c.cfd_last + (e.cfd_timeout - e.cfd_start) + kCfdWidthMargin - c.cfd_first,
                       0, 0);
        engines_.c(cn_, path_, ch, kTrigCOtdStart, c.servo_first, servo_len, 0);
        engines_.c(cn_, path_, ch, kTrigCOtdStop, c.servo_last, servo_len - c.servo_first, 0);
        if (opts_.min_width) engines_.c(cn_, path_, ch, kTrigCMinWidth, min_width, 0, 0);
    }
    sv_printf(cn_,
              "# Chan %d Changes: CFD First=%d, CFD Last=%d, OTD First=%d, OTD Last=%d, OTD "
              "Servo First=%d, Last=%d, min_width=%d\n",
              ch, c.cfd_first, c.cfd_last, c.otd_first, c.otd_last, c.servo_first, c.servo_last,
              min_width);
    return true;
}

Outcome TimingRun::adjust_channel(int ch) {
    Kelvane3_TriggerB trig{};
    if (klv3_get_trigger_b(path_, ch, &trig) != 0) {
        sv_printf(cn_, "! ERROR extracting trigger b setup on chan %d: %s\n", ch,
                  klv3_get_error_message());
        return Outcome::failed;
    }
    std::string name;
    MOD_IMAGE *ave = open_average(ch, name);
    if (!ave) return Outcome::failed;
    Edges e;
    const Outcome found = find_edges(ch, name, ave, trig, e);
    if (found != Outcome::done) return found;
    // Recorded before the changes are applied, so the measured edges are kept with `check` too,
    // and when applying them fails.
    record(ch, e);
    return apply_changes(ch, ave, trig, e) ? Outcome::done : Outcome::failed;
}

} // namespace

int adjust_trigger_b_timing(int cn, int path, const std::string &average_root,
                            const std::string &results, const TriggerBTiming &q,
                            const TriggerEngines &engines) {
    TimingRun run(cn, path, q, engines);
    if (!run.check_inputs(average_root) || !run.make_results_module(results)) return -1;
    // Stops at the first failed channel; a skipped one does not affect the return value.
    for (int ch = run.first(); ch <= run.last(); ++ch)
        if (run.adjust_channel(ch) == Outcome::failed) return -1;
    return 0;
}

} // namespace ko::calib
