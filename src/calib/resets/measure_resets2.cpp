// Reset and event crosstalk measurement on the later generations.

#include "calib/resets/measure_resets2.h"

#include "datamod/module_rows.h"

#include "calib/common/calib_accum.h"
#include "calib/common/calib_common.h"
#include "calib/common/calib_playback.h"
#include "calib/common/calib_setup.h"
#include "calib/common/channel_range.h"
#include "calib/common/scope_guard.h"
#include "calib/common/scope_path.h"
#include "calib/common/stream_walk.h"
#include "calib/common/xtk_map_read.h"
#include "common/string_printf.h"
#include "klv3/card/kelvane3_ipxr.h"
#include "klv3/card/kelvane3_timing.h"
#include "klv3/readout/kelvane3_scope_read.h"
#include "klv3/scope/kelvane3_scope_mode.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_error.h"
#include "session_api/session_api.h"
#include "unified/module/app_module.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace {

constexpr int kHistBins = 4096;
// The centroid of a histogram peak is taken over 95 % .. 105 % of its
// position.
constexpr double kPeakFrom = 0.95, kPeakTo = 1.05;
// A jump of a destination's samples from below kWrapLow to above
// kWrapHigh, or back, is taken for a sign extension wrapping the 16-bit
// word.
constexpr int kWrapLow = 1000, kWrapHigh = 15000;
// Times in the warnings are (column, row) of a capture 16384 samples wide.
constexpr int kWarnRowLength = 16384;

// A height within its limits (a limit of 0 or below is off).
bool within(double v, double min, double max) {
    return (min <= 0 || v >= min) && (max <= 0 || v <= max);
}

ko::datamod::ModuleCell<std::uint32_t> cell32(void *m, int x, int y, int z = 0) {
    return {m, x, y, z};
}
ko::datamod::ModuleCell<double> celld(void *m, int x, int y) {
    return {m, x, y};
}

} // namespace

void kelvane3_find_main_peak(int cn, void *mod, int first, int last, double scale, double *near_min,
                             double *near_max, double *ends_min, double *ends_max, double min_frac,
                             double max_frac) {
    if (!mod) return;
    ko::datamod::ModuleShape shape;
    if (const std::string why = ko::datamod::module_shape(mod, shape); !why.empty()) {
        sv_printf(cn, "! ERROR: %s\n", why.c_str());
        return;
    }
    const int ny = static_cast<int>(shape.ny);
    const bool three_d = shape.kind == 1;
    const int planes = three_d ? static_cast<int>(shape.nt) : 1;
    const int bins = static_cast<int>(std::min<std::int64_t>(shape.nx, kHistBins));
    for (int z = 0; z < planes; ++z)
        for (int ch = std::max(first, 0); ch <= last && ch < ny; ++ch) {
            // The channel's histogram, copied out once.
            ko::datamod::ModuleRow<std::uint32_t> hist;
            if (const std::string why = hist.load(mod, ch, z); !why.empty()) {
                sv_printf(cn, "! ERROR: %s\n", why.c_str());
                return;
            }
            std::uint32_t most = 0;
            int m = 0;
            for (int b = 0; b < bins; ++b)
                if (const std::uint32_t v = hist[b]; v > most) most = v, m = b;
            sv_printf(cn, "# Chan %d found max %d at %d\n", ch, static_cast<int>(most), m);
            if (most == 0) {
                // No peak to centre on: the limits stay as the operator set them.
                sv_printf(cn, "# Chan %d: no counts, limits unchanged\n", ch);
                continue;
            }
            std::int64_t sum = 0, sum_b = 0;
            const int lo = static_cast<int>(kPeakFrom * m),
                      hi = std::min(static_cast<int>(kPeakTo * m), bins - 1);
            for (int b = lo; b <= hi; ++b) {
                const std::int64_t v = hist[b];
                sum += v;
                sum_b += v * b;
            }
            const int k = static_cast<int>(sum_b / sum);
            const double mn = min_frac * k / scale, mx = k * max_frac / scale;
            if (!three_d) {
                if (ends_min) ends_min[ch] = mn;
                if (ends_max) ends_max[ch] = mx;
                sv_printf(cn, "# Chan %d: Min = %g, Max=%g\n", ch, mn, mx);
            } else if (z == 0) {
                if (near_min) near_min[ch] = mn;
                if (near_max) near_max[ch] = mx;
                sv_printf(cn, "# Chan %d: Near Event : Min = %g, Max=%g\n", ch, mn, mx);
            } else {
                if (ends_min) ends_min[ch] = mn;
                if (ends_max) ends_max[ch] = mx;
                sv_printf(cn, "# Chan %d: At Ends : Min = %g, Max=%g\n", ch, mn, mx);
            }
        }
}

int kelvane3_scan_for_sign_ext_problems(int cn, int src, int dst, const std::uint16_t *ana,
                                        const std::uint16_t *dig, std::uint16_t reset_mask, int t,
                                        int pre, int post, int scope_inc) {
    auto a = [&](int x) {
        return static_cast<int>(ana[static_cast<std::ptrdiff_t>(x) * scope_inc]);
    };
    int prev = a(t - pre);
    for (int x = t - pre - 1; x < t + post; ++x) {
        if (dig[static_cast<std::ptrdiff_t>(x) * scope_inc] & reset_mask) {
            sv_printf(cn, "# WARNING: detected reset bit set chan %d, t=(%d, %d)\n", dst,
                      x % kWarnRowLength, x / kWarnRowLength);
            return 1;
        }
        const int cur = a(x);
        if ((prev < kWrapLow && cur > kWrapHigh) || (prev > kWrapHigh && cur < kWrapLow)) {
            sv_printf(cn,
                      "# WARNING: Large jump in data from %d to %d detected  Src chan %d, Dst=%d "
                      "t=(%d, %d)\n",
                      prev, cur, src, dst, x % kWarnRowLength, x / kWarnRowLength);
            return 1;
        }
        prev = cur;
    }
    return 0;
}

namespace ko::calib {

CrosstalkVerdict accept_xtk_window(bool two_phase, int p, int phases, bool can_compare,
                                   double tolerance, bool quiet) {
    if (!two_phase)
        return tolerance < 0 || quiet ? CrosstalkVerdict::Accept : CrosstalkVerdict::Reject;
    if (quiet || (p < phases && tolerance < 0)) return CrosstalkVerdict::Accept;
    if (p == phases && p > 1 && can_compare) return CrosstalkVerdict::CompareWithFirstPhase;
    return CrosstalkVerdict::Reject;
}

namespace {

constexpr int kMaxChan = 512;
constexpr int kMaxCards = 32;
constexpr int kMaxSnapshots = 30000;
constexpr std::size_t kRootMax = 100;
// The xtk map gives at most 16 neighbours of a channel.
constexpr int kMaxCheckOthers = 16;
// The card time alignment is not used in this sync mode (its low byte).
constexpr int kSyncModeNoAlign = 4;
// Stream 13 holds the time marks the card time alignment reads.
constexpr int kTimeMarkStream = 13;
// A hardware event candidate needs no reset mark this many samples before
// or after it.
constexpr int kEventResetGap = 20;
// The event height over the rise: 4 samples before it, 4 from where the
// event mark ends; the mark end is searched this many samples short of the
// scan's end.
constexpr int kRiseSamples = 4;
constexpr int kMarkEndSlack = 5;
// The main-peak search between phases: limits 0.9 .. 1.2 x the peak.
constexpr double kPeakMinFrac = 0.9, kPeakMaxFrac = 1.2;
// Height limits from min-event and max-event: the near (rise) height is
// allowed 10 % below the minimum and 5 % above the maximum.
constexpr double kNearMinFrac = 0.9, kNearMaxFrac = 1.05;

std::string root(const std::optional<std::string> &s) {
    return s ? s->substr(0, std::min(s->size(), kRootMax)) : std::string();
}

std::uint16_t mask_at(int offset, int posn) {
    const int b = offset + posn;
    return offset >= 0 && b >= 0 && b < 16 ? static_cast<std::uint16_t>(1u << b) : 0;
}

// The range checks, in the order the command makes them, and the sources
// first..last: false after the line.
bool check(int cn, const MeasureResets2 &m, int n, int &first, int &last) {
    if (!check_stretch_args(cn, m.pre, m.post, m.scale_reset, m.col_sat)) return false;
    if (!channel_range(cn, n, ChannelRange{m.src, m.first_src, m.last_src}, first, last,
                       kSourceWords))
        return false;
    return check_glitch_thres(cn, m.glitch_thres);
}

// The path as the measurement sees it.
struct Resets2System {
    int n = 0, cards = 1, cpc = 1;
    KLV3ScopeModule *scope = nullptr;
    bool align = false;
};

// The path's channels, cards, scope module and card time alignment, in
// the order the command asks for them: false after the line.
bool check_system(int cn, int path, Resets2System &sys) {
    ScopePath sp;
    ScopePathRules rules;
    rules.generation = GenerationRule::NotGen3;
    if (!open_scope_path(cn, path, rules, sp)) return false;
    const int n = sp.num_chan, cards = sp.cards, cpc = sp.chans_per_card;
    KLV3ScopeModule *scope = sp.scope;
    if (n > kMaxChan) {
        sv_printf(cn, "! ERROR: measure-resets2 handles at most %d channels, not %d\n", kMaxChan,
                  n);
        return false;
    }
    if (cards > kMaxCards) {
        sv_printf(cn, "! ERROR: measure-resets2 handles at most %d cards, not %d\n", kMaxCards,
                  cards);
        return false;
    }
    int sync_mode = 0, enb_gr = 0, gr_card = 0;
    klv3_get_sync_mode(path, &sync_mode, &enb_gr, &gr_card);
    sys.align = cards > 1 && klv3_has_scope_dig_alt0(path, 0) > 0 && klv3_has_ipxr(path, 0) > 0 &&
                (sync_mode & 0xFF) != kSyncModeNoAlign;
    sys.n = n;
    sys.cards = cards;
    sys.cpc = cpc;
    sys.scope = scope;
    return true;
}

// One measurement: its modules, the scope set-up, and the trigger scan
// that holds what every source's scan shares.
class Resets2Measurement {
  public:
    Resets2Measurement(int cn, int path, const MeasureResets2 &m, const Resets2System &sys,
                       int first, int last);

    // The height limits of every source from min-event and max-event.
    void set_height_limits();
    // The xtk map that check-others reads: false after the line.
    bool link_map();
    // False after the line (of the module library's, or the command's).
    bool make_modules();
    // Run flags and the scope streams: false after the line.
    bool prepare_capture();
    // Every pass of phase p (1..phases) and what follows it: false after
    // a line (or ^C).
    bool measure_phase(int p);
    bool finish();
    int phases() const { return phases_; }

  private:
    bool made(void *x) const { return x && clear_or_stop(cn_, x); }
    bool make_phase_modules(int p);
    bool make_side_modules();
    void locate(int c);
    bool store_reset_times();
    void divide_averages(XtkPhase &f);

    const int cn_, path_;
    const MeasureResets2 &m_;
    const Resets2System sys_;
    // Hardware-event (or corrected) mode: the trigger or servo stream set-up.
    const bool hw_;
    const int total_, extra_, persist_rows_, rows_, phases_;
    int first_ = 0, last_ = 0;
    const int num_t_;
    ko::module::ModuleSet links_;
    XtkScan scan_;
    // The run flags of the scope read, written back however the command ends.
    std::optional<ScopeReadFlags> flags_;
    // The stream set-up: the first channel stream and the bit offsets of
    // the reset, event (CFD) and global-reset marks (-1: none).
    int first_stream_ = 0, rst_ = 0, cfd_ = -1, gr_ = -1;
    int inc_ = 1;
    CapturePass one_;
    // The capture being searched, copied out of the module.
    klv3::ScopeCapture capture_;
};

Resets2Measurement::Resets2Measurement(int cn, int path, const MeasureResets2 &m,
                                       const Resets2System &sys, int first, int last)
    : cn_(cn), path_(path), m_(m), sys_(sys), hw_(m.hw_event || m.corrected),
      total_(m.pre + m.post), extra_(total_ / 4), persist_rows_(65536 / m.scale_reset),
      rows_(m.sep_detected ? 2 * sys.n : sys.n),
      phases_(1 + (m.two_phase ? 1 : 0) + (m.auto_height ? 1 : 0)),
      num_t_(klv3_scope_mod_get_num_t(sys.scope)), scan_(cn, m) {
    first_ = first, last_ = last;
}

void Resets2Measurement::set_height_limits() {
    auto &near_min = scan_.near_min, &near_max = scan_.near_max, &ends_min = scan_.ends_min,
         &ends_max = scan_.ends_max;
    for (auto *v : {&near_min, &near_max, &ends_min, &ends_max}) v->assign(kMaxChan, -1.0);
    if (m_.min_event)
        for (int s = 0; s < kMaxChan; ++s)
            near_min[static_cast<std::size_t>(s)] = kNearMinFrac * *m_.min_event,
            ends_min[static_cast<std::size_t>(s)] = *m_.min_event;
    if (m_.max_event)
        for (int s = 0; s < kMaxChan; ++s)
            near_max[static_cast<std::size_t>(s)] = kNearMaxFrac * *m_.max_event,
            ends_max[static_cast<std::size_t>(s)] = *m_.max_event;
}

bool Resets2Measurement::link_map() {
    if (m_.check_others > kMaxCheckOthers) {
        sv_printf(cn_, "! ERROR, Expected  check all others mapped channel number to be 1..%d\n",
                  kMaxCheckOthers);
        return false;
    }
    if (m_.check_others > 0) {
        const std::string name = ko::string_printf("xtk_chan_map%d", sys_.n);
        scan_.map = ko::datamod::image_handle(links_.link(name));
        if (!scan_.map) {
            sv_printf(cn_,
                      "! ERROR: Cannot open xtk map module name %s. Required to check others by "
                      "neb number. Please generate first using kelvane3 calib xtk-fixed-map\n",
                      name.c_str());
            return false;
        }
    }
    return true;
}

bool Resets2Measurement::make_modules() {
    if (!m_.persist && !m_.average) {
        sv_printf(cn_, "! ERROR : Please enable at lest 1 display mode\n");
        return false;
    }
    scan_.ph.assign(static_cast<std::size_t>(phases_), XtkPhase{});
    for (int p = 0; p < phases_; ++p)
        if (!make_phase_modules(p)) return false;
    return make_side_modules();
}

// The modules of phase p (counted from 1 in the names).
bool Resets2Measurement::make_phase_modules(int p) {
    const int n = sys_.n, cn = cn_, total = total_, rows = rows_;
    const std::string persist_root = root(m_.persist), average_root = root(m_.average),
                      debug_root = root(m_.debug);
    XtkPhase &f = scan_.ph[static_cast<std::size_t>(p)];
    f.persist.assign(static_cast<std::size_t>(n), nullptr);
    f.average.assign(static_cast<std::size_t>(n), nullptr);
    f.debug.assign(static_cast<std::size_t>(n), nullptr);
    // Images per channel, each made and cleared: the stop (^C, the client
    // gone) is asked before each.
    for (int c = 0; c < n && m_.persist; ++c) {
        if (stopped(cn)) return false;
        MOD_IMAGE *x =
            links_.make(cn, ko::string_printf("%s_phase%d_%02d", persist_root.c_str(), p + 1, c),
                        total, persist_rows_, "Time", "ADC Value", 0);
        if (!made(x)) return false;
        f.persist[static_cast<std::size_t>(c)] = x;
    }
    if (m_.average && m_.reset_only) {
        f.source_average =
            links_.make(cn, ko::string_printf("%s_phase%d", average_root.c_str(), p + 1), total, n,
                        "Time", "ADC Value", 2);
        if (!made(f.source_average)) return false;
        f.counts = links_.make(cn, ko::string_printf("num_ave_phase%d_%d", p + 1, n), n, 1, "Chan",
                               "Unused", 0);
        if (!made(f.counts)) return false;
    } else if (m_.average) {
        for (int c = 0; c < n; ++c) {
            if (stopped(cn)) return false;
            MOD_IMAGE *x = links_.make(
                cn, ko::string_printf("%s_phase%d_%02d", average_root.c_str(), p + 1, c), total,
                rows + 2, "Time", "Src Channel", 2);
            if (!made(x)) return false;
            f.average[static_cast<std::size_t>(c)] = x;
        }
        f.counts = links_.make(cn, ko::string_printf("num_ave_phase%d_%dx%d", p + 1, rows, n), rows,
                               n, "Chan", "Chan", 0);
        if (!made(f.counts)) return false;
        f.aggressor =
            links_.make(cn, ko::string_printf("aggressor_ave_phase%d_%dx%d", p + 1, rows, n), rows,
                        n, "Chan", "Chan", 2);
        if (!made(f.aggressor)) return false;
    }
    for (int c = 0; c < n && m_.debug; ++c) {
        if (stopped(cn)) return false;
        MOD_IMAGE *x =
            links_.make(cn, ko::string_printf("%s_phase%d_%02d", debug_root.c_str(), p + 1, c),
                        total, kMaxSnapshots, "Time", "ADC Value", 2);
        if (!made(x)) return false;
        f.debug[static_cast<std::size_t>(c)] = x;
    }
    f.hist = links_.make3d(cn, ko::string_printf("xtk_mca_phase%d_%d", p + 1, n), kHistBins, n, 2,
                           "ADC Value", "Chan", "Near/End", 0);
    return made(f.hist);
}

// Stop/start, scatter, reset-time and time calibration modules; with the
// last the cards' time frames are started.
bool Resets2Measurement::make_side_modules() {
    const int n = sys_.n, cn = cn_;
    std::optional<std::string> stop_name, scatter_root;
    if (m_.stop_start) stop_name = root(m_.stop_start);
    if (m_.stop_start_scatter) scatter_root = root(m_.stop_start_scatter);
    StopStartModules stop;
    if (!make_stop_start_modules(links_, cn, stop_name, scatter_root, n, first_, last_, stop))
        return false;
    scan_.stop_start = stop.values;
    scan_.stop_hist = stop.hist;
    scan_.scatter = std::move(stop.scatter);
    if (m_.reset_time) {
        scan_.reset_time =
            links_.make(cn, root(m_.reset_time), n, 2 * kResetTimings, "Chan", "Function", 2);
        if (!made(scan_.reset_time)) return false;
    }
    if (sys_.align) {
        scan_.time_cal =
            links_.make(cn, ko::string_printf("klv3_calib_time%d", num_t_ / kFrameCycles + 10),
                        std::max(num_t_ / kFrameCycles, 1), sys_.cards, "Step", "Card", 0);
        if (!made(scan_.time_cal)) return false;
        start_card_time_frames(path_, num_t_);
    }
    return true;
}

bool Resets2Measurement::prepare_capture() {
    const int n = sys_.n;
    if (!flags_.emplace(cn_, path_).ok()) return false;

    // The plain modes read the ADC input, the others the trigger or servo
    // output with its event and global-reset marks.
    int last_stream = 0, need_upper4 = 0, otd = -1, trig_c = -1;
    if (!m_.de_glitched && !hw_) {
        if (kelvane3_calib_setup_inp(cn_, path_, 0, &first_stream_, &last_stream, &rst_,
                                     &need_upper4, !m_.reset_only) < 0)
            return false;
    } else if (kelvane3_calib_setup_trig_or_servo(cn_, path_, 0, m_.corrected, &first_stream_,
                                                  &last_stream, &otd, &cfd_, &trig_c, &rst_, &gr_,
                                                  &need_upper4, 0, !m_.reset_only) < 0) {
        return false;
    }
    inc_ = std::max(klv3_scope_mod_get_inc(sys_.scope), 1);

    one_.cn = cn_;
    one_.path = path_;
    one_.first_chan = 0;
    one_.last_chan = n - 1;
    one_.chans_per_card = sys_.cpc;

    scan_.n = n;
    scan_.cpc = sys_.cpc;
    scan_.first_stream = first_stream_;
    scan_.num_t = num_t_;
    scan_.inc = inc_;
    scan_.total = total_;
    scan_.extra = extra_;
    scan_.persist_rows = persist_rows_;
    scan_.phases = phases_;
    scan_.align = sys_.align;
    scan_.ch.assign(static_cast<std::size_t>(n), XtkChannel{});
    scan_.offsets.assign(static_cast<std::size_t>(sys_.cards), 0);
    scan_.timing.assign(kResetTimings * static_cast<std::size_t>(n), XtkSums{});
    return true;
}

// Where channel c lies in the capture just read: channel k of a card is
// on stream first_stream + k, its marks at the stream's bit position.
void Resets2Measurement::locate(int c) {
    XtkChannel &x = scan_.ch[static_cast<std::size_t>(c)];
    x = XtkChannel{};
    CapturedStreams captured;
    captured.first_stream = first_stream_;
    captured.chans_per_card = sys_.cpc;
    const StreamPlace place = captured_place(captured, c);
    x.card = place.card;
    const int stream = place.stream;
    int posn = 0;
    const std::uint16_t *dig = nullptr;
    if (capture_.details(sys_.scope, x.card, stream, nullptr, &posn, &dig) < 0) return;
    x.ana = capture_.stream(sys_.scope, x.card, stream);
    x.dig = dig;
    x.reset = mask_at(rst_, posn);
    x.event = mask_at(cfd_, posn);
    x.gr = mask_at(gr_, posn);
}

bool Resets2Measurement::measure_phase(int p) {
    XtkPhase &f = scan_.ph[static_cast<std::size_t>(p - 1)];
    scan_.p = p;
    scan_.example = 0;
    CapturePass passes = one_;
    passes.num_pass = m_.num_pass;
    passes.caller_set_up = true;
    passes.before_pass = [&](int pass) {
        // The later phases' first pass captures what the last pass loaded.
        return !(m_.playback && (pass > 0 || p == 1) && !run_playback(cn_, *m_.playback, pass));
    };
    passes.pass_done = [&](int) {
        if (sys_.align && !m_.reset_only)
            kelvane3_search_hist_enb_edges(sys_.scope, scan_.time_cal, kCard0MarkAdjust, inc_,
                                           kTimeMarkStream);
        if (const std::string why = capture_.take(sys_.scope); !why.empty()) {
            sv_printf(cn_, "! ERROR: %s\n", why.c_str());
            return false;
        }
        for (int c = 0; c < sys_.n; ++c) locate(c);
        for (int src = first_; src <= last_; ++src)
            if (!scan_.source(src)) return false;
        return true;
    };
    if (capture(passes) != CaptureResult::Done) return false;
    if (scan_.reset_time && p == 1 && !hw_ && !store_reset_times()) return false;
    divide_averages(f);
    if (m_.auto_height)
        kelvane3_find_main_peak(cn_, f.hist, first_, last_, 1.0, scan_.near_min.data(),
                                scan_.near_max.data(), scan_.ends_min.data(), scan_.ends_max.data(),
                                kPeakMinFrac, kPeakMaxFrac);
    return true;
}

bool Resets2Measurement::store_reset_times() {
    const std::string name = root(m_.reset_time);
    for (int src = first_; src <= last_; ++src) {
        const std::string why = ko::calib::store_reset_times(
            scan_.reset_time, name, src,
            std::span<const ResetSums, kResetTimings>(
                scan_.timing.data() + kResetTimings * static_cast<std::size_t>(src),
                kResetTimings));
        if (!why.empty()) {
            sv_printf(cn_, "! ERROR: %s\n", why.c_str());
            return false;
        }
    }
    return true;
}

// The phase's sums become averages, the aggressor heights their means.
void Resets2Measurement::divide_averages(XtkPhase &f) {
    const int n = sys_.n;
    if (m_.average && !m_.reset_only) {
        for (int src = first_; src <= last_; ++src)
            for (int d = 0; d < n; ++d) {
                MOD_IMAGE *a = f.average[static_cast<std::size_t>(d)];
                if (const std::uint32_t c = cell32(f.counts, src, d)) {
                    kelvane3_divide_average(a, src, static_cast<int>(c));
                    celld(f.aggressor, src, d) /= c;
                }
                if (m_.sep_detected)
                    if (const std::uint32_t c = cell32(f.counts, n + src, d))
                        kelvane3_divide_average(a, n + src, static_cast<int>(c));
            }
    } else if (m_.average) {
        for (int src = first_; src <= last_; ++src)
            if (const std::uint32_t c = cell32(f.counts, src, 0))
                kelvane3_divide_average(f.source_average, src, static_cast<int>(c));
    }
}

bool Resets2Measurement::finish() {
    if (scan_.stop_start)
        kelvane3_calc_stop_start(scan_.stop_start, scan_.stop_hist, first_, last_);
    if (!flags_->restore()) return false;
    sv_printf(cn_,
              "# Number of destination chunks ignored due to suspected sign extend wrapping = %d\n",
              scan_.sign_ext_skips);
    return true;
}

} // namespace

int measure_resets2(int cn, int path, const MeasureResets2 &m) {
    if (!check_num_pass(cn, m.num_pass)) return -1;
    Resets2System sys;
    if (!check_system(cn, path, sys)) return -1;
    if (sys.align) sv_printf(cn, "# Calibrating time differences using Internal PXR\n");
    int first = 0, last = 0;
    if (!check(cn, m, sys.n, first, last)) return -1;

    Resets2Measurement run(cn, path, m, sys, first, last);
    run.set_height_limits();
    if (!run.link_map() || !run.make_modules() || !run.prepare_capture()) return -1;
    for (int p = 1; p <= run.phases(); ++p)
        if (!run.measure_phase(p)) return -1;
    return run.finish() ? 0 : -1;
}

// The scan of one source: its reset edges, or its hardware events with
// their heights, each trigger processed into the phase's modules.
bool XtkScan::source(int src) {
    win.resize(static_cast<std::size_t>(n));
    raw.resize(static_cast<std::size_t>(total));
    const bool hw = m.hw_event || m.corrected;
    const XtkChannel &s = ch[static_cast<std::size_t>(src)];
    const int stream = first_stream + src % cpc;
    sv_printf(cn, "# Source Channel = %d: card=%d, chan=%d => src_stream=%d\n", src, s.card,
              src % cpc, stream);
    sv_printf(cn, "# event_mask=%04X, reset_mask = %04X, glob_reset_mask=%04X\n", s.event, s.reset,
              s.gr);
    const bool timing_now = reset_time && !hw && p == 1;
    if (timing_now)
        for (int i = 0; i < kResetTimings; ++i)
            timing[kResetTimings * static_cast<std::size_t>(src) + i] = {};
    if (!s.ana || !s.dig) {
        sv_printf(cn, "# num_raw_trig=%d, num_cleaned_digitally=%d, num_good_height=%d\n", 0, 0, 0);
        return true;
    }

    const int t0 = m.pre + extra + kCaptureMargin,
              t1 = num_t - (m.post + extra + kCaptureMargin) - 1;
    TriggerCounts counts;
    ResetEdges edges;
    for (int t = t0; t < t1; ++t) {
        if (!hw) {
            if (reset_edge_at(src, t, timing_now, edges)) {
                ++counts.raw;
                process(src, t, 0.0, 0.0);
            }
            if (stopped(cn)) return false;
            continue;
        }
        double h = 0, lhs = 0;
        const HwCandidate c = hw_event_at(src, t, counts, h, lhs);
        if (c == HwCandidate::None) {
            if (stopped(cn)) return false;
            continue;
        }
        if (c == HwCandidate::Rejected) continue;
        process(src, t, h, lhs);
        if (stopped(cn)) return false;
    }
    sv_printf(cn, "# num_raw_trig=%d, num_cleaned_digitally=%d, num_good_height=%d\n", counts.raw,
              counts.clean, counts.good);
    return true;
}

// Reset mode at t: the stop/start values and reset timing of the first
// phase, and whether t is the reset's end (its start with align-start).
bool XtkScan::reset_edge_at(int src, int t, bool timing_now, ResetEdges &e) {
    const XtkChannel &s = ch[static_cast<std::size_t>(src)];
    const auto si = static_cast<std::size_t>(src);
    const bool now = word(s, t) & s.reset, next = word(s, t + 1) & s.reset;
    const bool starts = !now && next, ends = now && !next;
    if (p == 1 && (stop_start || m.stop_start_scatter)) {
        if (starts) {
            e.start_value = sample(s, t);
            if (stop_start) kelvane3_reset_stop_start(stop_start, stop_hist, src, 0, e.start_value);
        }
        if (ends) {
            const int ts = t + std::max(m.stop_stretch, 0);
            if (ts + 1 < num_t) {
                const int stop = reset_stop_value([&](int x) { return sample(s, x); }, ts, num_t);
                if (stop_start) kelvane3_reset_stop_start(stop_start, stop_hist, src, 1, stop);
                if (MOD_IMAGE *sm = scatter[si]; sm && e.start_value >= 0)
                    ++cell32(sm, e.start_value / kAdcBinWidth, stop / kAdcBinWidth);
            }
        }
    }
    if (timing_now) {
        XtkSums *sums = &timing[kResetTimings * si];
        if (starts) e.mark_start = e.fall_from = t;
        if (ends && e.mark_start >= 0) {
            sums[0].add(t - e.mark_start);
            e.mark_start = -1;
        }
        if (sample(s, t) >= kFallStartLevel && sample(s, t + 1) < kFallStartLevel) e.fall = t;
        if (sample(s, t) >= kFallEndLevel && sample(s, t + 1) < kFallEndLevel) {
            if (e.fall >= 0 && e.fall_from >= 0) {
                sums[1].add(e.fall - e.fall_from);
                sums[2].add(t - e.fall_from);
            }
            e.fall = e.fall_from = -1;
        }
    }
    return m.align_start ? starts : ends;
}

// Hardware-event mode at t: a rising event mark clear of resets, clean of
// reset (and with check-gr global-reset) marks around its stretch, whose
// heights over its rise (h4) and over its stretch (h, from lhs) are
// counted in the histogram and lie within the source's limits.
XtkScan::HwCandidate XtkScan::hw_event_at(int src, int t, TriggerCounts &counts, double &h,
                                          double &lhs) {
    const XtkChannel &s = ch[static_cast<std::size_t>(src)];
    const auto si = static_cast<std::size_t>(src);
    XtkPhase &f = ph[static_cast<std::size_t>(p - 1)];
    if (!(word(s, t) & s.event) || (word(s, t - 1) & s.event) ||
        ((word(s, t - kEventResetGap) | word(s, t) | word(s, t + kEventResetGap)) & s.reset))
        return HwCandidate::None;
    ++counts.raw;
    const std::uint16_t bad = static_cast<std::uint16_t>(s.reset | (m.check_gr ? s.gr : 0));
    for (int i = t - m.pre - extra; i < t + m.post + extra; ++i)
        if (word(s, i) & bad) return HwCandidate::Rejected;
    ++counts.clean;
    // The rise's height: the 4 samples before it to the 4 from the end of
    // the event mark.
    const double left4 = mean(s, t - kRiseSamples, kRiseSamples);
    const int u_limit = num_t - (m.post + extra + kCaptureMargin) - kMarkEndSlack;
    int u = t + 1;
    while (u < u_limit && (word(s, u) & s.event)) ++u;
    const double h4 = mean(s, u, kRiseSamples) - left4;
    if (const int b = static_cast<int>(h4); b >= 0 && b < kHistBins) ++cell32(f.hist, b, src, 0);
    if (!within(h4, near_min[si], near_max[si])) return HwCandidate::Rejected;
    ++counts.good;
    lhs = mean(s, t - m.pre - extra + 1, extra);
    h = mean(s, t + m.post, extra) - lhs;
    if (const int b = static_cast<int>(h); b >= 0 && b < kHistBins) ++cell32(f.hist, b, src, 1);
    if (!within(h, ends_min[si], ends_max[si])) return HwCandidate::Rejected;
    return HwCandidate::Taken;
}

// Adds the windows of a trigger at t of height h (lhs the source's level
// before it).
void XtkScan::process(int src, int t, double h, double lhs) {
    if (!accumulate_source(src, t, h, lhs)) return;
    measure_destinations(src, t);
    if (m.check_others < 0 && others_busy(src)) return;
    for (int d = 0; d < n; ++d) {
        const Window &w = win[static_cast<std::size_t>(d)];
        if (!w.usable || w.found_reset) continue;
        if (neighbours_busy(src, d) || d == src) continue;
        const XtkChannel &x = ch[static_cast<std::size_t>(d)];
        if (kelvane3_scan_for_sign_ext_problems(cn, src, d, x.ana, x.dig, x.reset, w.td, m.pre,
                                                m.post, inc)) {
            ++sign_ext_skips;
            continue;
        }
        if (accept_destination(src, d)) accumulate_destination(src, d, h);
    }
}

// The source's snapshot, persistence and average: false when the trigger
// goes no further (an event whose level falls, or reset-only).
bool XtkScan::accumulate_source(int src, int t, double h, double lhs) {
    const bool hw = m.hw_event || m.corrected;
    XtkPhase &f = ph[static_cast<std::size_t>(p - 1)];
    const XtkChannel &s = ch[static_cast<std::size_t>(src)];
    const auto si = static_cast<std::size_t>(src);
    const int stream = first_stream + src % cpc;
    if (MOD_IMAGE *dm = f.debug[si]; dm && example < kMaxSnapshots) {
        ko::datamod::ModuleRow<double> row;
        if (row.load(dm, example).empty()) {
            for (int x = 0; x < total && x < row.size(); ++x)
                row[x] = sample(s, t - m.pre + x) - lhs;
            (void)row.store();
        }
        ++example;
    }
    if (hw) {
        K3FloatAve base, l, r;
        kelvane3_measure_event_baseline(s.ana, t, m.pre, m.post, &base, &l, &r, extra, extra, inc);
        if (l > r) return false;
        lhs = l;
    }
    if (m.persist && !m.reset_xtk) {
        if (hw)
            kelvane3_accumulate_persist(stream, s.dig, s.ana, t, f.persist[si], m.pre, m.post,
                                        static_cast<int>(std::trunc(lhs - (persist_rows * 5 / 8))),
                                        1, m.col_sat, s.event, 0, 0, inc, 0, 0);
        else
            kelvane3_accumulate_persist(stream, s.dig, s.ana, t, f.persist[si], m.pre, m.post, 0,
                                        m.scale_reset, m.col_sat, s.reset, 0, 0, inc, 0, 0);
    }
    const double base = hw ? lhs : 0.0;
    if (m.average && m.reset_only) {
        kelvane3_accumulate_ave(s.ana, t, f.source_average, nullptr, m.pre, m.post, src, base, inc);
        ++cell32(f.counts, src, 0);
        return false;
    }
    if (m.average) {
        kelvane3_accumulate_ave(s.ana, t, f.average[si], nullptr, m.pre, m.post, src, base, inc);
        ++cell32(f.counts, src, src);
        if (hw) celld(f.aggressor, src, src) += h;
    }
    if (m.reset_only) return false;
    if (align) kelvane3_find_time_offsets(time_cal, t, s.card, offsets);
    return true;
}

// What a trigger at t finds on every other channel's window (shifted by
// its card's time offset): reset and event marks, and, without resets,
// its levels.
void XtkScan::measure_destinations(int src, int t) {
    for (int d = 0; d < n; ++d) {
        Window &w = win[static_cast<std::size_t>(d)];
        const XtkChannel &x = ch[static_cast<std::size_t>(d)];
        w = Window{};
        if (d == src || !x.ana || !x.dig) continue;
        w.td = t + offsets[static_cast<std::size_t>(x.card)];
        if (w.td - m.pre - extra - 1 < 0 || w.td + m.post + extra + 1 > num_t) continue;
        w.usable = true;
        for (int i = w.td - m.pre; i < w.td + m.post; ++i) {
            const std::uint16_t dw = word(x, i);
            w.found_reset += (dw & x.reset) != 0;
            w.found_event += x.event && (dw & x.event);
        }
        if (w.found_reset == 0)
            kelvane3_measure_crosstalk(x.ana, w.td, m.pre, m.post, &w.lhs, &w.rhs, extra, extra,
                                       extra, &w.lhs4, &w.rhs4, inc);
    }
}

// A window flat within the tolerance outside the stretch (none without a
// positive tolerance).
bool XtkScan::quiet(const Window &w) const {
    const double tol = m.event_tolerance;
    return tol > 0 && std::fabs(w.rhs4 - w.lhs4) < tol;
}

// check-others negative: any other channel with a reset in its window, or
// (with a tolerance) not quiet, drops the trigger for every destination.
bool XtkScan::others_busy(int src) const {
    for (int d = 0; d < n; ++d) {
        const Window &w = win[static_cast<std::size_t>(d)];
        if (d == src || !w.usable) continue;
        if (w.found_reset || (m.event_tolerance > 0 && !quiet(w))) return true;
    }
    return false;
}

// check-others k positive: destination d is skipped when one of its first
// k mapped neighbours (other than the source) is busy in the same way.
bool XtkScan::neighbours_busy(int src, int d) const {
    bool busy = false;
    for (int k = 0; k < m.check_others && !busy; ++k) {
        const int o = kelvane3_xtk_find_src(cn, map, d, k);
        // A mapped source outside the path is not scanned.
        if (o < 0 || o >= n || o == src) continue;
        const Window &ow = win[static_cast<std::size_t>(o)];
        busy = ow.found_reset || (m.event_tolerance > 0 && !quiet(ow));
    }
    return busy;
}

// Whether d's window is taken (accept_xtk_window), comparing its raw trace
// with the previous phase's average row of the source when it says so.
bool XtkScan::accept_destination(int src, int d) {
    const Window &w = win[static_cast<std::size_t>(d)];
    const CrosstalkVerdict v = accept_xtk_window(m.two_phase, p, phases, m.average && !m.reset_only,
                                                 m.event_tolerance, quiet(w));
    if (v != CrosstalkVerdict::CompareWithFirstPhase) return v == CrosstalkVerdict::Accept;
    const XtkChannel &x = ch[static_cast<std::size_t>(d)];
    for (int i = 0; i < total; ++i)
        raw[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(sample(x, w.td - m.pre + i));
    return kelvane3_compare_raw_ave(
               raw.data(), ph[static_cast<std::size_t>(p - 2)].average[static_cast<std::size_t>(d)],
               0, src, w.lhs, extra, m.event_tolerance) != 0;
}

// d's window into its persistence, its average (row N + src with
// sep-detected when it shows its own event), counts, aggressor height and
// snapshot.
void XtkScan::accumulate_destination(int src, int d, double h) {
    const bool hw = m.hw_event || m.corrected;
    XtkPhase &f = ph[static_cast<std::size_t>(p - 1)];
    const Window &w = win[static_cast<std::size_t>(d)];
    const XtkChannel &x = ch[static_cast<std::size_t>(d)];
    const auto di = static_cast<std::size_t>(d);
    if (m.persist)
        kelvane3_accumulate_persist(0, x.dig, x.ana, w.td, f.persist[di], m.pre, m.post,
                                    static_cast<int>(std::trunc(w.lhs - persist_rows * 0.5)), 1,
                                    m.col_sat, x.reset, x.event, 0, inc, 0, 0);
    if (m.average) {
        const int r = m.sep_detected && w.found_event ? n + src : src;
        kelvane3_accumulate_ave(x.ana, w.td, f.average[di], nullptr, m.pre, m.post, r, w.lhs, inc);
        ++cell32(f.counts, r, d);
        if (hw) celld(f.aggressor, src, d) += h;
    }
    // The destinations' snapshots go into the row the source's last took.
    if (MOD_IMAGE *dm = f.debug[di]; dm && example >= 1 && example <= kMaxSnapshots) {
        ko::datamod::ModuleRow<double> row;
        if (row.load(dm, example - 1).empty()) {
            for (int i = 0; i < total && i < row.size(); ++i)
                row[i] = sample(x, w.td - m.pre + i) - w.lhs;
            (void)row.store();
        }
    }
}

} // namespace ko::calib
