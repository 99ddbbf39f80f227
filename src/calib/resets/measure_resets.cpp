// Reset crosstalk measurement on first-generation paths.

#include "calib/resets/measure_resets.h"

#include "datamod/module_rows.h"

#include "calib/common/calib_accum.h"
#include "calib/common/calib_common.h"
#include "calib/common/calib_playback.h"
#include "calib/common/calib_setup.h"
#include "calib/common/channel_range.h"
#include "calib/common/scope_guard.h"
#include "calib/common/scope_path.h"
#include "calib/resets/reset_shared.h"
#include "common/string_printf.h"
#include "klv3/card/kelvane3_ipxr.h"
#include "klv3/card/kelvane3_timing.h"
#include "klv3/readout/kelvane3_scope_read.h"
#include "klv3/scope/kelvane3_scope_mode.h"
#include "klv3/scope/kelvane3_scope_select.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_error.h"
#include "session_api/session_api.h"
#include "unified/module/app_module.h"

#include <array>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

namespace ko::calib {

CrosstalkVerdict accept_crosstalk(int phases, int phase, double tolerance, double lhs, double rhs,
                                  double lhs4, double rhs4) {
    if (phases == 1 && tolerance < 0) return CrosstalkVerdict::Accept;
    if (tolerance > std::fabs(rhs4 - lhs4) && tolerance > std::fabs(rhs - lhs))
        return CrosstalkVerdict::Accept;
    if (phases == 2 && phase == 0) return CrosstalkVerdict::Accept;
    if (phases == 2) return CrosstalkVerdict::CompareWithFirstPhase;
    return CrosstalkVerdict::Reject;
}

// The scope has five channel streams, so the channels 0..8 of every card
// are seen in two captures (halves), each of which must carry the source
// channel k so that its resets can be found: for k <= 4 half 0 takes
// channels 0..4 and half 1 takes k and 5..8; for k > 4 half 0 takes k and
// 0..3, half 1 channels 4..8.
int stream_channel(int half, int k, int j) {
    if (k <= 4) return half == 0 ? j - 1 : (j == 1 ? k : j + 3);
    return half == 0 ? (j == 1 ? k : j - 2) : j + 3;
}

namespace {

// Columns of the trigger debug module: one per capture sample searched.
constexpr int kDebugColumns = 131072;
// Rows of the trigger debug module: the sample, diff, diff2, the glitch
// difference, 50 x the search state and 100 x the trigger.
constexpr int kDebugRows = 6;
// The scope's channel streams 1..5 (stream 0 carries the marks).
constexpr int kChanStreams = 5;
// Each channel stream has three mark bits in stream 0's digital word.
constexpr int kMarkBitsPerStream = 3;
// Event search: samples it rests after a reset mark near t, and after a
// glitch.
constexpr int kResetHold = 40;
constexpr int kGlitchHold = 69;
// The samples whose difference a(t + 14) - a(t + 10) the glitch detector
// compares with the glitch threshold.
constexpr int kGlitchFar = 14, kGlitchNear = 10;

ko::datamod::ModuleRow<double> drow(MOD_IMAGE *m, int row) {
    ko::datamod::ModuleRow<double> r;
    (void)r.load(m, row, 0, DATA_DOUBLE);
    return r;
}
ko::datamod::ModuleCell<std::uint32_t> count_at(MOD_IMAGE *m, int x, int y) {
    return {m, x, y};
}
ko::datamod::ModuleCell<double> value_at(MOD_IMAGE *m, int x, int y) {
    return {m, x, y};
}

// The range checks and refusals, in the order the command makes them, and
// the sources first..last: false after the line.
bool check(int cn, const MeasureResets &m, int num_chan, int &first, int &last) {
    if (!check_stretch_args(cn, m.pre, m.post, m.scale_reset, m.col_sat)) return false;
    if (!check_num_pass(cn, m.num_pass)) return false;
    if (m.event_thres < 0) {
        sv_printf(cn, "! ERROR : expected Event Threshold > 0, not %d\n", m.event_thres);
        return false;
    }
    if (m.rise_time < 5 || m.rise_time > 50) {
        sv_printf(cn, "! ERROR : expected 5 <= Rise time  <= 50 , not %d\n", m.rise_time);
        return false;
    }
    if (!channel_range(cn, num_chan, ChannelRange{m.src, m.first_src, m.last_src}, first, last,
                       kSourceWords))
        return false;
    if (!check_glitch_thres(cn, m.glitch_thres)) return false;
    if (m.two_phase && m.event_thres) {
        sv_printf(cn, "! Two phase analysis only for reset cross-talk\n");
        return false;
    }
    // The second phase compares with, and the offsets are read from, the
    // first phase's per-destination averages.
    if (m.two_phase && (!m.average || m.reset_only)) {
        sv_printf(cn, "! ERROR : Two phase analysis needs average modules (average without "
                      "reset-only)\n");
        return false;
    }
    if (!m.persist && !m.average) {
        sv_printf(cn, "! ERROR : Please enable at lest 1 display mode\n");
        return false;
    }
    return true;
}

// The source's samples in one capture: the ADC of its stream and the marks
// of stream 0 of its card, every `inc` words; its reset (or, in the servo
// modes, non-event) mark and its event mark.
struct SourceCapture {
    const std::uint16_t *dig = nullptr, *ana = nullptr;
    int inc = 1;
    std::uint16_t mark = 0, event = 0;

    int sample(int t) const { return static_cast<int>(ana[static_cast<std::ptrdiff_t>(t) * inc]); }
    bool marked(int t, std::uint16_t bits) const {
        return (dig[static_cast<std::ptrdiff_t>(t) * inc] & bits) != 0;
    }
    double mean(int from, int len) const {
        std::int64_t sum = 0;
        for (int i = 0; i < len; ++i) sum += ana[static_cast<std::ptrdiff_t>(from + i) * inc];
        return static_cast<double>(sum) / len;
    }
};

// The reset timings of one source (the sums of reset_shared.h).
enum ResetTiming { kMarkLength = 0, kToFallStart = 1, kToFallEnd = 2 };
using ResetTimes = std::array<ResetSums, kResetTimings>;

// What the search records of the source's resets besides its triggers.
struct ResetRecords {
    int src = 0;
    // Start and stop values (first phase with stop-start or its scatter).
    bool stop_values = false;
    MOD_IMAGE *stop_start = nullptr, *stop_hist = nullptr, *scatter = nullptr;
    // Reset timing (the reset-time module is made); the starts are noted in
    // the first phase only.
    bool timing = false, first_phase = false;
    ResetTimes *times = nullptr;
};

// The states of the event search (their numbers are drawn in the debug
// module).
enum class EventState {
    Idle = 0,      // waiting for the rise difference to pass the threshold
    Armed = 1,     // waiting for the rise's curvature to turn
    Triggered = 2, // waiting for the rise difference to fall back
    GlitchHold = 3 // resting after a glitch
};

// The trigger search over one capture of the source in one of three
// strategies: hardware event marks, reset mark edges (with the stop/start
// values and timing of each reset), or an event search over the ADC with
// a two-difference trigger and an optional glitch detector.
class ResetTriggerSearch {
  public:
    ResetTriggerSearch(const MeasureResets &m, const SourceCapture &src, int num_t,
                       const ResetRecords &rec, MOD_IMAGE *debug)
        : m_(m), source_(src), num_t_(num_t), rec_(rec), debug_(debug) {}

    // Whether the source triggers at t (called for t in increasing order).
    bool at(int t) {
        if (m_.hw_event) return hw_event_at(t);
        if (m_.event_thres == 0) return reset_edge_at(t);
        return event_at(t);
    }

  private:
    // A rising event mark clear of reset marks.
    bool hw_event_at(int t) const {
        const int r = m_.rise_time;
        const std::uint16_t mark = source_.mark, event = source_.event;
        return !(source_.marked(t - r, mark) || source_.marked(t, mark) ||
                 source_.marked(t + r, mark) || source_.marked(t - 1, event)) &&
               source_.marked(t, event);
    }
    bool reset_edge_at(int t);
    void record_stop_start(int t, bool now, bool next);
    void time_fall(int t);
    bool event_at(int t);
    void arm(int t, int diff, int diff2, bool &trig);
    void draw_debug(int t, int diff, int diff2, int gdiff, bool trig) const;

    const MeasureResets &m_;
    const SourceCapture &source_;
    int num_t_;
    ResetRecords rec_;
    MOD_IMAGE *debug_;
    // Event search.
    EventState state_ = EventState::Idle;
    int glitch_count_ = 0, prev_diff2_ = 0, last_trig_ = INT_MIN / 2, hold_until_ = INT_MIN / 2;
    // Reset edges.
    int reset_start_ = -1, fall_start_ = -1, start_value_ = -1;
};

// The falling edge of the reset mark (the rising one with align-start).
bool ResetTriggerSearch::reset_edge_at(int t) {
    const bool now = source_.marked(t, source_.mark), next = source_.marked(t + 1, source_.mark);
    if (rec_.stop_values) record_stop_start(t, now, next);
    bool trig = false;
    const bool note_starts = rec_.timing && rec_.first_phase;
    if (!now) {
        if (note_starts && next) reset_start_ = t;
        if (m_.align_start && next) trig = true;
    } else if (!next) {
        if (!m_.align_start) trig = true;
        if (note_starts && reset_start_ >= 0) {
            (*rec_.times)[kMarkLength].add(t - reset_start_);
            reset_start_ = -1;
        }
    }
    if (rec_.timing) time_fall(t);
    return trig;
}

// The value before the reset at its start, the stop value at its end (or
// stop-stretch later).
void ResetTriggerSearch::record_stop_start(int t, bool now, bool next) {
    if (!now && next) {
        start_value_ = source_.sample(t);
        if (rec_.stop_start)
            kelvane3_reset_stop_start(rec_.stop_start, rec_.stop_hist, rec_.src, 0, start_value_);
    }
    if (now && !next) {
        const int ts = t + std::max(m_.stop_stretch, 0);
        if (ts + 1 < num_t_) {
            const int stop =
                reset_stop_value([this](int x) { return source_.sample(x); }, ts, num_t_);
            if (rec_.stop_start)
                kelvane3_reset_stop_start(rec_.stop_start, rec_.stop_hist, rec_.src, 1, stop);
            if (MOD_IMAGE *sm = rec_.scatter; sm && start_value_ >= 0)
                ++count_at(sm, start_value_ / kAdcBinWidth, stop / kAdcBinWidth);
        }
    }
}

// The ADC fall after the reset start: where it passes the upper level and
// then the lower one.
void ResetTriggerSearch::time_fall(int t) {
    if (source_.sample(t) >= kFallStartLevel && source_.sample(t + 1) < kFallStartLevel)
        fall_start_ = t;
    if (source_.sample(t) >= kFallEndLevel && source_.sample(t + 1) < kFallEndLevel) {
        if (reset_start_ >= 0 && fall_start_ >= 0) {
            (*rec_.times)[kToFallStart].add(fall_start_ - reset_start_);
            (*rec_.times)[kToFallEnd].add(t - reset_start_);
        }
        reset_start_ = fall_start_ = -1;
    }
}

// The event search: no event is looked for near a reset.
bool ResetTriggerSearch::event_at(int t) {
    const int r = m_.rise_time, r2 = r / 2;
    if (source_.marked(t - r, source_.mark) || source_.marked(t, source_.mark) ||
        source_.marked(t + r, source_.mark)) {
        prev_diff2_ = 0;
        last_trig_ = hold_until_ = t + kResetHold;
        return false;
    }
    if (t < hold_until_) return false;
    const int diff = source_.sample(t + r2) - source_.sample(t - r2);
    const int diff2 = source_.sample(t + r) - 2 * source_.sample(t) + source_.sample(t - r);
    const int gdiff =
        m_.glitch_thres ? source_.sample(t + kGlitchFar) - source_.sample(t + kGlitchNear) : 0;
    bool trig = false;
    if (m_.glitch_thres && state_ == EventState::Idle && gdiff < m_.glitch_thres) {
        state_ = EventState::GlitchHold;
        glitch_count_ = kGlitchHold;
    } else if (state_ == EventState::Idle) {
        if (diff > m_.event_thres) arm(t, diff, diff2, trig);
    } else if (state_ == EventState::Armed) {
        arm(t, diff, diff2, trig);
    } else if (state_ == EventState::Triggered) {
        if (diff < (3 * m_.event_thres) / 4) state_ = EventState::Idle;
    } else if (state_ == EventState::GlitchHold) {
        if (glitch_count_-- <= 1) state_ = EventState::Idle;
    }
    prev_diff2_ = diff2;
    if (debug_ && t < kDebugColumns) draw_debug(t, diff, diff2, gdiff, trig);
    return trig;
}

// The rise triggers once its curvature has turned (diff2 from positive to
// at most 0), and not again within pre + 2 rise times of the last trigger.
void ResetTriggerSearch::arm(int t, int diff, int diff2, bool &trig) {
    if (diff2 > 0 || prev_diff2_ < 1) {
        state_ = EventState::Armed;
        return;
    }
    trig = t - last_trig_ >= m_.pre + 2 * m_.rise_time;
    last_trig_ = t;
    state_ = diff >= (3 * m_.event_thres) / 4 ? EventState::Triggered : EventState::Idle;
}

void ResetTriggerSearch::draw_debug(int t, int diff, int diff2, int gdiff, bool trig) const {
    const double col[kDebugRows] = {static_cast<double>(source_.sample(t)),
                                    static_cast<double>(diff),
                                    static_cast<double>(diff2),
                                    static_cast<double>(gdiff),
                                    50.0 * static_cast<int>(state_),
                                    trig ? 100.0 : 0.0};
    for (int i = 0; i < kDebugRows; ++i) value_at(debug_, t, i) = col[i];
}

// One measurement: its modules, the scope set-up and the sums it keeps.
class ResetsMeasurement {
  public:
    ResetsMeasurement(int cn, int path, const MeasureResets &m, KLV3ScopeModule *mod, int num_chan,
                      int first, int last);

    // Card time alignment: more than one card, and card 0 with the
    // alternative digital source 0 and an internal time frame generator.
    bool aligned() const { return align_; }
    int phases() const { return phases_; }
    int first() const { return first_; }
    int last() const { return last_; }

    // Makes the modules of every phase, then the others asked for: false
    // after the module library's line.
    bool make_modules();
    // Scope options, card time frames, run flags: false after a line.
    bool prepare_capture();
    // Every pass and destination half of source s in `phase`, then its
    // reset timing: false after a line (or ^C).
    bool measure_source(int phase, int s);
    // The phase's sums become averages.
    void divide_averages(int phase);
    // Two phases: the level at the end of each destination's average row.
    void store_offsets(int phase);
    // The stop/start statistics and the run flags as they were.
    bool finish();

  private:
    bool make_phase_modules(int p);
    bool made(MOD_IMAGE *x) const { return x && clear_or_stop(cn_, x); }
    bool capture_half(int phase, int s, int half, ResetTimes &times);
    bool search_source(int phase, int s, int half, ResetTimes &times);
    bool select_streams(int half, int k) const;
    void find_source_stream(int k);
    int chan_of_stream(int j) const { return static_cast<int>((chan_word_ >> (4 * j + 4)) & 15); }
    void use_trigger(int phase, int s, int half, const SourceCapture &src, int t);
    bool event_height_ok(const SourceCapture &src, int t) const;
    bool accumulate_source(int phase, int s, const SourceCapture &src, int t);
    void accumulate_destinations(int phase, int s, int t);

    const int cn_, path_;
    const MeasureResets &m_;
    KLV3ScopeModule *const mod_;
    const int num_chan_, cards_, cpc_;
    // Stretch length, side window length, persistence rows, average rows.
    const int total_, side_, persist_rows_, rows_;
    const int phases_;
    // De-glitched and hardware-event modes read the servo output and its
    // event and non-event marks.
    const bool servo_;
    int first_ = 0, last_ = 0;
    const int num_t_;
    const bool align_;

    ko::module::ModuleSet links_;
    // Per phase, per channel.
    std::vector<std::vector<MOD_IMAGE *>> persist_, average_;
    std::vector<MOD_IMAGE *> counts_, source_average_;
    MOD_IMAGE *debug_ = nullptr, *stop_start_ = nullptr, *stop_hist_ = nullptr;
    std::vector<MOD_IMAGE *> scatter_;
    MOD_IMAGE *offsets_mod_ = nullptr, *reset_time_ = nullptr, *time_cal_ = nullptr;

    // The run flags of the scope read, written back however the command ends.
    std::optional<ScopeReadFlags> flags_;
    int stream_src_ = 0, stream_alt_ = 0;
    CapturePass one_;
    int inc_ = 1;
    // Card 0's channel selection of the streams in the capture.
    std::uint32_t chan_word_ = 0;
    // The capture being searched, copied out of the module.
    klv3::ScopeCapture capture_;
    // Kept from capture to capture when no stream carries the source.
    int src_stream_ = 1;
    std::vector<std::uint16_t> stretch_;
    std::vector<int> offsets_;
};

ResetsMeasurement::ResetsMeasurement(int cn, int path, const MeasureResets &m, KLV3ScopeModule *mod,
                                     int num_chan, int first, int last)
    : cn_(cn), path_(path), m_(m), mod_(mod), num_chan_(num_chan),
      cards_(std::max(klv3_get_num_cards(path), 1)),
      cpc_(std::max(klv3_get_chans_per_card(path), 1)), total_(m.pre + m.post), side_(total_ / 4),
      persist_rows_(65536 / m.scale_reset), rows_(m.sep_detected ? 2 * num_chan : num_chan),
      phases_(m.two_phase ? 2 : 1), servo_(m.de_glitched || m.hw_event),
      num_t_(klv3_scope_mod_get_num_t(mod)),
      align_(cards_ > 1 && klv3_has_scope_dig_alt0(path, 0) > 0 && klv3_has_ipxr(path, 0) > 0) {
    first_ = first, last_ = last;
    stretch_.assign(static_cast<std::size_t>(total_), 0);
    offsets_.assign(static_cast<std::size_t>(cards_), 0);
}

bool ResetsMeasurement::make_modules() {
    persist_.assign(static_cast<std::size_t>(phases_), {});
    average_.assign(static_cast<std::size_t>(phases_), {});
    counts_.assign(static_cast<std::size_t>(phases_), nullptr);
    source_average_.assign(static_cast<std::size_t>(phases_), nullptr);
    for (int p = 0; p < phases_; ++p)
        if (!make_phase_modules(p)) return false;
    const int n = num_chan_, cn = cn_;
    if (m_.debug_trig) {
        debug_ = links_.make(cn, *m_.debug_trig, kDebugColumns, kDebugRows, "Time", "ADC Value", 2);
        if (!debug_) return false;
    }
    StopStartModules stop;
    if (!make_stop_start_modules(links_, cn, m_.stop_start, m_.stop_start_scatter, n, first_, last_,
                                 stop))
        return false;
    stop_start_ = stop.values;
    stop_hist_ = stop.hist;
    scatter_ = std::move(stop.scatter);
    if (m_.two_phase) {
        offsets_mod_ = links_.make(cn, "xtk_offsets", n, n, "Chan", "Chan", 2);
        if (!made(offsets_mod_)) return false;
    }
    if (m_.reset_time) {
        reset_time_ = links_.make(cn, *m_.reset_time, n, 2 * kResetTimings, "Chan", "Function", 2);
        if (!made(reset_time_)) return false;
    }
    if (align_) {
        time_cal_ =
            links_.make(cn, ko::string_printf("klv3_calib_time%d", num_t_ / kFrameCycles + 10),
                        num_t_ / kFrameCycles, cards_, "Step", "Card", 0);
        if (!made(time_cal_)) return false;
    }
    return true;
}

// The modules of phase p (counted from 1 in the names).
bool ResetsMeasurement::make_phase_modules(int p) {
    const int n = num_chan_, cn = cn_, total = total_;
    auto &pm = persist_[static_cast<std::size_t>(p)];
    auto &am = average_[static_cast<std::size_t>(p)];
    pm.assign(static_cast<std::size_t>(n), nullptr);
    am.assign(static_cast<std::size_t>(n), nullptr);
    // An image per channel, each made and cleared: the stop (^C, the client
    // gone) is asked before each.
    for (int c = 0; c < n && m_.persist; ++c) {
        if (stopped(cn)) return false;
        MOD_IMAGE *x =
            links_.make(cn, ko::string_printf("%s_phase%d_%02d", m_.persist->c_str(), p + 1, c),
                        total, persist_rows_, "Time", "ADC Value", 0);
        if (!made(x)) return false;
        pm[static_cast<std::size_t>(c)] = x;
    }
    sv_printf(cn, "# Now building modules for averaging\n");
    if (!m_.average) return true;
    if (m_.reset_only) {
        MOD_IMAGE *a = links_.make(cn, ko::string_printf("%s_phase%d", m_.average->c_str(), p + 1),
                                   total, n, "Time", "ADC Value", 2);
        if (!made(a)) return false;
        source_average_[static_cast<std::size_t>(p)] = a;
        MOD_IMAGE *k = links_.make(cn, ko::string_printf("num_ave_phase%d_%d", p + 1, n), n, 1,
                                   "Chan", "Unused", 0);
        if (!made(k)) return false;
        counts_[static_cast<std::size_t>(p)] = k;
        return true;
    }
    for (int c = 0; c < n; ++c) {
        if (stopped(cn)) return false;
        MOD_IMAGE *a =
            links_.make(cn, ko::string_printf("%s_phase%d_%02d", m_.average->c_str(), p + 1, c),
                        total, rows_, "Time", "Src Channel", 2);
        if (!made(a)) return false;
        am[static_cast<std::size_t>(c)] = a;
    }
    MOD_IMAGE *k = links_.make(cn, ko::string_printf("num_ave_phase%d_%dx%d", p + 1, rows_, n),
                               rows_, n, "Chan", "Chan", 0);
    if (!made(k)) return false;
    counts_[static_cast<std::size_t>(p)] = k;
    return true;
}

bool ResetsMeasurement::prepare_capture() {
    Klv3ScopeOptions options{m_.reset_only ? 0 : static_cast<int>(Klv3ScopeOpt_Synchronised),
                             klv3_scope_mod_max_nstreams(mod_)};
    klv3_set_scope_options(path_, -1, &options);
    if (align_) start_card_time_frames(path_, num_t_);
    if (m_.event_thres == 0 && !m_.hw_event)
        sv_printf(cn_, "# Search for %s edges of reset\n", m_.align_start ? "Rising" : "Falling");
    if (!flags_.emplace(cn_, path_).ok()) return false;

    // The servo modes read the servo output (source 2, alternative 0);
    // the others the ADC input, with the reset detector's marks when the
    // card has one.
    const int rd = klv3_has_reset_det(path_, 0) > 0 ? 1 : 0;
    stream_src_ = servo_ ? 2 : 0;
    stream_alt_ = servo_ ? 0 : rd;
    one_.cn = cn_;
    one_.path = path_;
    one_.first_chan = 0;
    one_.last_chan = num_chan_ - 1;
    one_.chans_per_card = cpc_;
    return true;
}

bool ResetsMeasurement::measure_source(int phase, int s) {
    const int sc = s / cpc_, k = s % cpc_;
    sv_printf(cn_, "# Source Channel = %d: card=%d, chan=%d\n", s, sc, k);
    ResetTimes times{};
    for (int pass = 0; pass < m_.num_pass; ++pass) {
        // The second phase's first pass captures what the first phase's
        // last pass loaded.
        if (m_.playback && (pass > 0 || phase == 0) && !run_playback(cn_, *m_.playback, pass))
            return false;
        for (int half = 0; half < (m_.reset_only ? 1 : 2); ++half)
            if (!capture_half(phase, s, half, times)) return false;
    }
    if (reset_time_) {
        if (const std::string why = store_reset_times(reset_time_, *m_.reset_time, s, times);
            !why.empty()) {
            sv_printf(cn_, "! ERROR: %s\n", why.c_str());
            return false;
        }
    }
    return true;
}

bool ResetsMeasurement::select_streams(int half, int k) const {
    // Stream 0 the marks, streams 1..5 five channels.
    if (klv3_set_scope_stream(path_, -1, 0, 0, 1, 1) != 0) {
        sv_printf(cn_, "! Error setting scope stream 0: %s\n", klv3_get_error_message());
        return false;
    }
    for (int j = 1; j <= kChanStreams; ++j) {
        const int ch = stream_channel(half, k, j);
        sv_printf(cn_, "# Stream %d, chan %d, src=%d, alt=%d\n", j, ch, stream_src_, stream_alt_);
        if (klv3_set_scope_stream(path_, -1, j, ch, stream_src_, stream_alt_) != 0) {
            sv_printf(cn_, "! Error setting scope stream %d: %s\n", j, klv3_get_error_message());
            return false;
        }
    }
    return true;
}

// The source stream: the first whose channel is k.
void ResetsMeasurement::find_source_stream(int k) {
    // A module cut short leaves the word 0: every stream then shows channel 0.
    if (!ko::datamod::read_span(mod_, offsetof(klv3_scope_module_head, card), &chan_word_,
                                sizeof chan_word_)
             .empty())
        chan_word_ = 0;
    for (int j = 1; j <= kChanStreams; ++j)
        if (chan_of_stream(j) == k) {
            src_stream_ = j;
            break;
        }
    sv_printf(cn_, "# src_stream=%d\n", src_stream_);
}

// One capture of source s with the destinations of `half`, and its
// trigger search.
bool ResetsMeasurement::capture_half(int phase, int s, int half, ResetTimes &times) {
    const int k = s % cpc_;
    if (!select_streams(half, k)) return false;
    klv3_scope_settings_to_mod(path_);
    inc_ = klv3_scope_mod_get_inc(mod_);
    sv_printf(cn_, "# Enabled Scope mode, src=%d, dest type=%d\n", s, half);
    CapturePass p = one_;
    p.caller_set_up = true;
    p.pass_done = [&](int) { return search_source(phase, s, half, times); };
    if (capture(p) != CaptureResult::Done) return false;
    return !stopped(cn_);
}

// The trigger search of source s in the capture just read.
bool ResetsMeasurement::search_source(int phase, int s, int half, ResetTimes &times) {
    const int sc = s / cpc_, k = s % cpc_;
    if (align_) kelvane3_search_hist_enb_edges(mod_, time_cal_, kCard0MarkAdjust, inc_, 0);

    find_source_stream(k);
    const int shift = kMarkBitsPerStream * (src_stream_ - 1);
    SourceCapture src;
    src.mark = static_cast<std::uint16_t>((servo_ ? 2 : 1) << shift);
    src.event = servo_ ? static_cast<std::uint16_t>(1 << shift) : 0;
    sv_printf(cn_, "# reset_mask = %04X\n", src.mark);
    if (const std::string why = capture_.take(mod_); !why.empty()) {
        sv_printf(cn_, "! ERROR: %s\n", why.c_str());
        return false;
    }
    src.dig = capture_.stream(mod_, sc, 0);
    src.ana = capture_.stream(mod_, sc, src_stream_);
    src.inc = inc_;
    if (!src.dig || !src.ana || inc_ < 1) {
        sv_printf(cn_, "! ERROR readign scope data pointers:'%s'\n", klv3_get_error_message());
        return false;
    }

    ResetRecords rec;
    rec.src = s;
    rec.stop_values = phase == 0 && (stop_start_ || m_.stop_start_scatter);
    rec.stop_start = stop_start_;
    rec.stop_hist = stop_hist_;
    rec.scatter = scatter_[static_cast<std::size_t>(s)];
    rec.timing = reset_time_ != nullptr;
    rec.first_phase = phase == 0;
    rec.times = &times;
    ResetTriggerSearch search(m_, src, num_t_, rec, debug_);
    const int side = side_;
    for (int t = m_.pre + side + kCaptureMargin; t < num_t_ - (m_.post + side + kCaptureMargin) - 1;
         ++t)
        if (search.at(t)) {
            // Each trigger adds to whole images: the stop is asked at each.
            if (stopped(cn_)) return false;
            use_trigger(phase, s, half, src, t);
        }
    return true;
}

// Event and hardware-event modes with height limits: the height over the
// rise (4 samples each side) and over the stretch (the side windows
// outside it) must lie within them (a limit of 0 or below is off).
bool ResetsMeasurement::event_height_ok(const SourceCapture &src, int t) const {
    if (!((m_.event_thres > 0 || m_.hw_event) && (m_.min_event > 0 || m_.max_event > 0)))
        return true;
    const int r = m_.rise_time, side = side_;
    const double h4 = src.mean(t + r, 4) - src.mean(t - 4, 4);
    const double hq = src.mean(t + m_.post, side) - src.mean(t - m_.pre - side + 1, side);
    for (double hgt : {h4, hq}) {
        if (m_.min_event > 0 && hgt < m_.min_event) return false;
        if (m_.max_event > 0 && hgt > m_.max_event) return false;
    }
    return true;
}

// Adds the stretch of a trigger at t.
void ResetsMeasurement::use_trigger(int phase, int s, int half, const SourceCapture &src, int t) {
    if (!event_height_ok(src, t)) return;
    if (half == 0 && !accumulate_source(phase, s, src, t)) return;
    if (m_.reset_only) return;
    accumulate_destinations(phase, s, t);
}

// The source's own stretch into its persistence and average: false when
// an event's stretch falls (the trigger is dropped).
bool ResetsMeasurement::accumulate_source(int phase, int s, const SourceCapture &src, int t) {
    const auto pi = static_cast<std::size_t>(phase), si = static_cast<std::size_t>(s);
    const int side = side_, inc = inc_;
    const bool events = m_.event_thres > 0 || m_.hw_event;
    double lhs = 0;
    if (events) {
        lhs = src.mean(t - m_.pre, side);
        if (lhs > src.mean(t + m_.post - side, side)) return false;
    }
    if (m_.persist && !m_.reset_xtk) {
        MOD_IMAGE *pm = persist_[pi][si];
        if (!events)
            kelvane3_accumulate_persist(0, src.dig, src.ana, t, pm, m_.pre, m_.post, 0,
                                        m_.scale_reset, m_.col_sat, src.mark, 0, 0, inc, 0, 0);
        else
            kelvane3_accumulate_persist(0, src.dig, src.ana, t, pm, m_.pre, m_.post,
                                        static_cast<int>(std::trunc(lhs - (5 * persist_rows_) / 8)),
                                        1, m_.col_sat, src.event, 0, 0, inc, 0, 0);
    }
    if (m_.average) {
        if (m_.reset_only) {
            kelvane3_accumulate_ave(src.ana, t, source_average_[pi], nullptr, m_.pre, m_.post, s,
                                    lhs, inc);
            ++count_at(counts_[pi], s, 0);
        } else {
            kelvane3_accumulate_ave(src.ana, t, average_[pi][si], nullptr, m_.pre, m_.post, s, lhs,
                                    inc);
            ++count_at(counts_[pi], s, s);
        }
    }
    return true;
}

// Every other channel's stretch of a trigger at t on the source's card:
// destinations showing their own mark in it are skipped, the others taken
// as accept_crosstalk says.
void ResetsMeasurement::accumulate_destinations(int phase, int s, int t) {
    const auto pi = static_cast<std::size_t>(phase);
    const int total = total_, side = side_, inc = inc_, n = num_chan_;
    if (align_) kelvane3_find_time_offsets(time_cal_, t, s / cpc_, offsets_);
    for (int c = 0; c < cards_; ++c) {
        for (int j = 1; j <= kChanStreams; ++j) {
            const int ch = chan_of_stream(j);
            if (ch >= cpc_) continue;
            const int d = c * cpc_ + ch;
            if (d == s || d >= n) continue;
            const int td = t + (align_ ? offsets_[static_cast<std::size_t>(c)] : 0);
            const std::uint16_t *dana = capture_.stream(mod_, c, j);
            const std::uint16_t *ddig = capture_.stream(mod_, c, 0);
            if (!dana || !ddig) continue;
            const int js = kMarkBitsPerStream * (j - 1);
            const std::uint16_t md = static_cast<std::uint16_t>((servo_ ? 2 : 1) << js);
            const std::uint16_t ed = servo_ ? static_cast<std::uint16_t>(1 << js) : 0;
            bool own_mark = false, own_event = false;
            for (int x = 0; x < total; ++x) {
                const std::uint16_t dw = ddig[static_cast<std::ptrdiff_t>(td - m_.pre + x) * inc];
                own_mark = own_mark || (dw & md);
                own_event = own_event || (ed && (dw & ed));
            }
            if (own_mark) continue;
            K3FloatAve lhs, rhs, lhs4, rhs4;
            kelvane3_measure_crosstalk(dana, td, m_.pre, m_.post, &lhs, &rhs, side, side, side,
                                       &lhs4, &rhs4, inc);
            const double tol = m_.event_tolerance;
            const CrosstalkVerdict verdict =
                accept_crosstalk(phases_, phase, tol, lhs, rhs, lhs4, rhs4);
            if (verdict == CrosstalkVerdict::Reject) continue;
            if (verdict == CrosstalkVerdict::CompareWithFirstPhase) {
                for (int x = 0; x < total; ++x)
                    stretch_[static_cast<std::size_t>(x)] =
                        dana[static_cast<std::ptrdiff_t>(td - m_.pre + x) * inc];
                if (kelvane3_compare_raw_ave(stretch_.data(),
                                             average_[0][static_cast<std::size_t>(d)], s, s, lhs, 0,
                                             tol) == 0)
                    continue;
            }
            const auto di = static_cast<std::size_t>(d);
            if (m_.persist)
                kelvane3_accumulate_persist(0, ddig, dana, td, persist_[pi][di], m_.pre, m_.post,
                                            static_cast<int>(std::trunc(lhs - 0.5 * persist_rows_)),
                                            1, m_.col_sat, md, ed, 0, inc, 0, 0);
            if (m_.average) {
                const int row = m_.sep_detected && own_event ? n + s : s;
                kelvane3_accumulate_ave(dana, td, average_[pi][di], nullptr, m_.pre, m_.post, row,
                                        lhs, inc);
                ++count_at(counts_[pi], row, d);
            }
        }
    }
}

void ResetsMeasurement::divide_averages(int phase) {
    const auto pi = static_cast<std::size_t>(phase);
    MOD_IMAGE *const counts = counts_[pi];
    if (m_.average && m_.reset_only) {
        for (int s = 0; s < num_chan_; ++s)
            if (const std::uint32_t c = count_at(counts, s, 0))
                kelvane3_divide_average(source_average_[pi], s, static_cast<int>(c));
    } else if (m_.average) {
        for (int d = 0; d < num_chan_; ++d)
            for (int row = 0; row < rows_; ++row)
                if (const std::uint32_t c = count_at(counts, row, d))
                    kelvane3_divide_average(average_[pi][static_cast<std::size_t>(d)], row,
                                            static_cast<int>(c));
    }
}

// Each destination's level over the last side window of its average row
// of every other source, in (destination, source) order.
void ResetsMeasurement::store_offsets(int phase) {
    if (!offsets_mod_) return;
    const int total = total_, side = side_, n = num_chan_;
    int at = 0;
    for (int d = 0; d < n; ++d)
        for (int s = first_; s <= last_; ++s) {
            if (s == d) continue;
            const ko::datamod::ModuleRow<double> row =
                drow(average_[static_cast<std::size_t>(phase)][static_cast<std::size_t>(d)], s);
            double sum = 0;
            for (int x = std::max(total - side, 0); x < total && x < row.size(); ++x) sum += row[x];
            value_at(offsets_mod_, at % n, at / n) = sum / side;
            ++at;
        }
}

bool ResetsMeasurement::finish() {
    if (stop_start_) kelvane3_calc_stop_start(stop_start_, stop_hist_, first_, last_);
    return flags_->restore();
}

} // namespace

int measure_resets(int cn, int path, const MeasureResets &m) {
    ScopePath sp;
    ScopePathRules rules;
    rules.generation = GenerationRule::OnlyGen3;
    if (!open_scope_path(cn, path, rules, sp)) return -1;
    const int n = sp.num_chan;
    int first = 0, last = 0;
    if (!check(cn, m, n, first, last)) return -1;

    ResetsMeasurement run(cn, path, m, sp.scope, n, first, last);
    if (run.aligned()) sv_printf(cn, "# Calibrating time differences using Internal PXR\n");
    if (!run.make_modules() || !run.prepare_capture()) return -1;
    for (int phase = 0; phase < run.phases(); ++phase) {
        for (int s = run.first(); s <= run.last(); ++s)
            if (!run.measure_source(phase, s)) return -1;
        run.divide_averages(phase);
        run.store_offsets(phase);
    }
    return run.finish() ? 0 : -1;
}

} // namespace ko::calib
