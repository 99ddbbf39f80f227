// Low-energy tail emulation on scope captures.

#include "calib/xtalk/low_energy.h"

#include "datamod/module_rows.h"

#include "calib/common/calib_accum.h"
#include "calib/common/calib_common.h"
#include "calib/common/calib_playback.h"
#include "calib/common/calib_setup.h"
#include "calib/common/channel_range.h"
#include "calib/common/scope_guard.h"
#include "calib/common/scope_path.h"
#include "calib/common/stream_walk.h"
#include "calib/xtalk/xtk_map.h"
#include "common/string_printf.h"
#include "datamod/access.h"
#include "datamod/img_mod.h"
#include "datamod/mod_header.h"
#include "klv3/card/kelvane3_ipxr.h"
#include "klv3/card/kelvane3_lut.h"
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
#include <optional>
#include <string>
#include <vector>

namespace ko::calib {

namespace {

constexpr int kBins = 4096;
// Samples kept clear at each end of a capture, and the longest window.
constexpr int kMargin = 1000;
constexpr int kWindow = 512;

ko::datamod::ModuleCell<std::uint32_t> count3(MOD_IMAGE3D *m, int x, int y, int t) {
    return {m, x, y, t};
}

int clamp_bin(double v) {
    const double t = std::trunc(v);
    if (!(t >= 0)) return 0; // negative (or not a number)
    return t >= kBins - 1 ? kBins - 1 : static_cast<int>(t);
}

std::uint16_t mask_at(int offset, int base) {
    const int b = base + offset;
    return offset >= 0 && b >= 0 && b < 16 ? static_cast<std::uint16_t>(1u << b) : 0;
}

const char *const kSquareLabels[] = {
    "Raw 0", "Raw 1",   "Low Eng 1",  "Full Eng 1", "Low N",  "Low E",
    "Low S", "Low W",   "Full N",     "Full E",     "Full S", "Full W",
    "Raw 2", "Cleaned", "Summed One", "Summed All", nullptr};
const char *const kHexLabels[] = {
    "Raw 0",  "Raw 1",   "Low Eng 1", "Full Eng 1", "Low NE",     "Low E",      "Low SE",
    "Low SW", "Low W",   "Low NW",    "Full NE",    "Full E",     "Full SE",    "Full SW",
    "Full W", "Full NW", "Raw 2",     "Cleaned",    "Summed One", "Summed All", nullptr};
const char *const kSquarePositions[] = {"North", "East", "South", "West", nullptr};
const char *const kHexPositions[] = {"North East", "East",       "South East", "South West",
                                     "West",       "North West", nullptr};

// Where one channel lies in the current capture.
struct Located {
    const std::uint16_t *ana = nullptr, *dig = nullptr;
    int base = 0;
    int card = 0, chan_of_card = 0;
};

} // namespace

int low_energy_neighbours(int ch, bool hexagonal, std::array<int, 6> &out) {
    out.fill(-1);
    if (hexagonal) {
        if (ch >= 0 && ch <= 18)
            for (int k = 0; k < 6; ++k)
                out[static_cast<std::size_t>(k)] = kelvane3_brask19_map[ch][k];
        return 6;
    }
    const int r = ch / 8, q = ch % 8;
    auto at = [](int rr, int qq) {
        return rr >= 0 && rr < 8 && qq >= 0 && qq < 8 ? qq + 8 * rr : -1;
    };
    if (r >= 0 && r < 8) {
        out[0] = at(r, q - 1);
        out[1] = at(r + 1, q);
        out[2] = at(r, q + 1);
        out[3] = at(r - 1, q);
    }
    return 4;
}

double window_mean(const std::uint16_t *ana, int inc, int from, int to) {
    double s = 0;
    for (int i = from; i < to; ++i) s += ana[static_cast<std::ptrdiff_t>(i) * inc];
    return to > from ? s / (to - from) : 0.0;
}

MainPeak find_main_peak_le(std::span<const std::uint32_t> raw0) {
    MainPeak m;
    const int nb = static_cast<int>(raw0.size());
    if (nb <= 100) return m;
    m.bin = 100;
    m.count = raw0[100];
    for (int i = 101; i < nb; ++i)
        if (raw0[static_cast<std::size_t>(i)] > m.count) {
            m.count = raw0[static_cast<std::size_t>(i)];
            m.bin = i;
        }
    const int lo = static_cast<int>(0.95 * m.bin),
              hi = std::min(static_cast<int>(1.05 * m.bin), nb - 1);
    long long s = 0, sb = 0;
    for (int i = lo; i <= hi; ++i) {
        s += raw0[static_cast<std::size_t>(i)];
        sb += static_cast<long long>(i) * raw0[static_cast<std::size_t>(i)];
    }
    if (s > 0) m.centroid = static_cast<int>(sb / s);
    return m;
}

namespace {

// The post window of an event starts this many samples after its mark
// ends, once the step has settled.
constexpr int kPostGap = 10;
// The default lower limit (exclusive) of a neighbour signal that marks an
// event for deletion.
constexpr int kDefaultManualThres = 12;
// A neighbour's signal is signed: its histogram has its zero in the middle.
constexpr int kNeighbourZeroBin = kBins / 2;
// The largest neighbour signal starts below any one measured.
constexpr double kNoSignal = -10000;
// The energy windows around the main peak's centroid m: low energy from
// 0.61 m to 0.93 m, full energy from there to 1.2 m.
constexpr double kLowFrom = 0.61, kSeparate = 0.93, kFullTo = 1.2;
// The card time calibration: the internal frame generator marks every
// 10000 samples; the marks are searched in digital stream 13, the first 60
// samples left out (as the reset measurements do).
constexpr int kTimeCalStep = 10000;
constexpr int kTimeCalAdjust = 60, kTimeCalStream = 13;

// One event of a source channel and where its windows lie.
struct Event {
    int post_start = 0, pre_end = 0;
    double height = 0;
    int bin = 0;
    int cls = -1; // phase 1: 0 low energy, 1 full energy, -1 neither
};

// What the neighbours showed at the time of an event.
struct NeighbourSignals {
    bool central = true; // no neighbour signal above the event's height
    bool marked = false; // a signal in the deletion band
    double sum = 0, largest = kNoSignal;
    std::array<std::optional<double>, 6> each{};
};

// The command's modules and state, one method per step.
class LowEnergy {
  public:
    LowEnergy(int cn, int path, const EmulateLowEnergy &e) : cn_(cn), path_(path), e_(e) {}
    // 0, or -1 after an error line or the stop line.
    int run();

  private:
    bool check_inputs();
    bool make_modules();
    bool set_up_capture();
    // false after an error line or the stop line.
    bool run_phase(int phase);
    void locate(int ch, Located &l) const;
    // false after the stop line.
    bool scan_source(int phase, int s);
    void analyse_event(int phase, int s, Event &ev);
    NeighbourSignals measure_neighbours(int phase, int s, const Event &ev);
    std::optional<double> neighbour_signal(const Located &nl, int n, const Event &ev) const;
    void count_cleaning(int s, const Event &ev, const NeighbourSignals &ns);
    bool set_energy_windows();

    std::uint16_t dig_at(const Located &l, int t) const {
        return l.dig[static_cast<std::ptrdiff_t>(t) * inc_];
    }
    ko::datamod::ModuleCell<std::uint32_t> mca(int bin, int row, int ch) {
        return count3(mca_, bin, row, ch);
    }

    const int cn_, path_;
    const EmulateLowEnergy &e_;
    int num_chan_ = 0, cards_ = 1, cpc_ = 1;
    KLV3ScopeModule *scope_ = nullptr;
    bool align_ = false; // calibrate the card time differences
    int first_ = 0, last_ = 0, scatter_chan_ = -1;
    bool hex_ = false;
    int num_neb_ = 4, tolerance_ = 0, manual_ = kDefaultManualThres, row_raw2_ = 0;
    MOD_IMAGE3D *mca_ = nullptr, *thres_ = nullptr, *scatter_ = nullptr;
    ko::module::ModuleSet links_;
    MOD_IMAGE *time_cal_ = nullptr;
    std::vector<double> gain_, min_low_, max_low_, min_full_, max_full_;
    // The run flags of the scope read, written back however the command ends.
    std::optional<ScopeReadFlags> flags_;
    int first_stream_ = 0, cfd_ = -1, rst_ = 0, gr_ = -1;
    int inc_ = 1, top_ = 0;
    // The capture being scanned, copied out of the module.
    mutable klv3::ScopeCapture capture_;
    CapturePass one_;
};

bool LowEnergy::check_inputs() {
    const int cn = cn_, path = path_;
    if (!check_num_pass(cn, e_.num_pass)) return false;
    ScopePathRules rules;
    rules.generation = GenerationRule::NotGen3;
    ScopePath sp;
    if (!open_scope_path(cn, path, rules, sp)) return false;
    num_chan_ = sp.num_chan;
    const int num_chan = num_chan_;
    cards_ = sp.cards;
    cpc_ = sp.chans_per_card;
    scope_ = sp.scope;
    int sync_mode = 0, enb_gr = 0, gr_card = 0;
    klv3_get_sync_mode(path, &sync_mode, &enb_gr, &gr_card);
    align_ = cards_ > 1 && klv3_has_scope_dig_alt0(path, 0) > 0 && klv3_has_ipxr(path, 0) >= 1 &&
             sync_mode != 4;
    if (align_) sv_printf(cn, "# Calibrating time differences using Internal PXR\n");

    if (!channel_range(cn, num_chan, ChannelRange{e_.src, e_.first, e_.last}, first_, last_,
                       kSourceWords))
        return false;
    if (e_.scatter) {
        if (*e_.scatter >= num_chan) {
            sv_printf(cn, "! ERROR: Expected scatter chan in range 0..%d, not %d\n", num_chan - 1,
                      *e_.scatter);
            return false;
        }
        if (*e_.scatter < 0)
            sv_printf(cn, "# WARNING: scatter_chan <0 so disabling\n");
        else
            scatter_chan_ = *e_.scatter;
    }
    hex_ = e_.brask19;
    num_neb_ = hex_ ? 6 : 4;
    tolerance_ = static_cast<int>(e_.event_tolerance);
    manual_ = e_.manual_thres.value_or(kDefaultManualThres);
    // Rows: raw 0, raw 1, low and full energy, the low and the full
    // neighbour rows, then raw 2, cleaned, summed one and summed all.
    row_raw2_ = 4 + 2 * num_neb_;
    return true;
}

bool LowEnergy::make_modules() {
    const int cn = cn_, num_chan = num_chan_, num_neb = num_neb_;
    using ko::module::Clear;
    mca_ = links_.make3d(cn, ko::string_printf("le_mca_%d", num_chan), kBins, row_raw2_ + 4,
                         num_chan, "Height", "Function", "Chan", 0, Clear::Zero,
                         hex_ ? kHexLabels : kSquareLabels);
    if (!mca_) return false;
    thres_ = links_.make3d(cn, ko::string_printf("le_thres%d", num_chan), num_chan, num_neb, 3,
                           "Chan", "Position", "Thres/Ave/Sigma", 2, Clear::Keep,
                           hex_ ? kHexPositions : kSquarePositions);
    if (!thres_) return false;
    if (scatter_chan_ >= 0) {
        scatter_ =
            links_.make3d(cn, ko::string_printf("klv3_mca_scatter%02d", scatter_chan_), kBins,
                          kBins, num_neb + 1, "Central", "Neb Charge", "Neb Num", 0, Clear::Zero);
        if (!scatter_) return false;
    }
    const int num_t = klv3_scope_mod_get_num_t(scope_);
    if (align_) {
        time_cal_ =
            links_.make(cn, ko::string_printf("klv3_calib_time%d", num_t / kTimeCalStep + 10),
                        std::max(num_t / kTimeCalStep, 1), cards_, "Step", "Card", 0);
        // A stop during the clear: run() says so.
        if (!time_cal_ || !clear_mod_unless_asked_to_end(time_cal_)) return false;
        klv3_set_glob_timeA(path_, -1, 0x280004);
        klv3_set_glob_timeA(path_, 0, 0x280001);
        klv3_ipxr_setup(path_, 0, num_t / kTimeCalStep, kTimeCalStep, 0, 3);
    }
    return true;
}

// Gains and energy windows, run flags, the scope streams and the capture.
bool LowEnergy::set_up_capture() {
    const auto N = static_cast<std::size_t>(num_chan_);
    gain_.assign(N, 1.0);
    if (e_.scale)
        for (int ch = 0; ch < num_chan_; ++ch)
            gain_[static_cast<std::size_t>(ch)] = klv3_get_scaling(path_, ch);
    min_low_.assign(N, -1.0);
    max_low_ = min_full_ = max_full_ = min_low_;

    if (!flags_.emplace(cn_, path_).ok()) return false;
    int last_stream = 0, otd = -1, trig_c = -1, need_upper4 = 0;
    if (kelvane3_calib_setup_trig_or_servo(cn_, path_, 0, 1, &first_stream_, &last_stream, &otd,
                                           &cfd_, &trig_c, &rst_, &gr_, &need_upper4, 0, 1) < 0)
        return false;
    inc_ = std::max(klv3_scope_mod_get_inc(scope_), 1);
    one_.cn = cn_;
    one_.path = path_;
    one_.first_chan = 0;
    one_.last_chan = num_chan_ - 1;
    one_.chans_per_card = cpc_;
    top_ = klv3_scope_mod_get_num_t(scope_) - kMargin;
    return true;
}

void LowEnergy::locate(int ch, Located &l) const {
    l = Located{};
    CapturedStreams captured;
    captured.first_stream = first_stream_;
    captured.chans_per_card = cpc_;
    const StreamPlace place = captured_place(captured, ch);
    l.card = place.card;
    l.chan_of_card = ch % cpc_;
    const int stream = place.stream;
    const std::uint16_t *dig = nullptr;
    if (capture_.details(scope_, l.card, stream, nullptr, &l.base, &dig) < 0) dig = nullptr;
    l.dig = dig;
    l.ana = capture_.stream(scope_, l.card, stream);
}

// The neighbour signal of channel n at the event: the mean of its quiet
// samples after p less that before q (none when a window is empty).
std::optional<double> LowEnergy::neighbour_signal(const Located &nl, int n, const Event &ev) const {
    const std::uint16_t nm = mask_at(cfd_, nl.base) | mask_at(gr_, nl.base);
    auto n_active = [&](int t) { return (dig_at(nl, t) & nm) != 0; };
    int ps = ev.post_start;
    while (ps < top_ && n_active(ps)) ++ps;
    int pe = ps;
    while (pe < top_ && pe - ps < kWindow && !n_active(pe)) ++pe;
    int qe = ev.pre_end;
    while (qe >= kMargin && n_active(qe)) --qe;
    int qs = qe;
    while (qs - 1 >= kMargin + 1 && qe - (qs - 1) < kWindow && !n_active(qs - 1)) --qs;
    if (qe < kMargin + 1 || pe <= ps) return std::nullopt;
    return (window_mean(nl.ana, inc_, ps, pe) - window_mean(nl.ana, inc_, qs, qe + 1)) *
           gain_[static_cast<std::size_t>(n)];
}

// Phase 1 histograms each neighbour's signal by the event's class; phase 2
// marks the event when a signal lies in the deletion band.
NeighbourSignals LowEnergy::measure_neighbours(int phase, int s, const Event &ev) {
    NeighbourSignals ns;
    std::array<int, 6> nbs{};
    low_energy_neighbours(s, hex_, nbs);
    for (int k = 0; k < num_neb_; ++k) {
        const int n = nbs[static_cast<std::size_t>(k)];
        if (n < 0 || n >= num_chan_) continue;
        Located nl;
        locate(n, nl);
        if (!nl.dig || !nl.ana) {
            sv_printf(cn_,
                      "# CODING ERROR no neighbout for src=%d, neb=%d, neb_chan=%d, neb_card=%d, "
                      "neb_chan_of_card=%d\n",
                      s, k, n, nl.card, nl.chan_of_card);
            continue;
        }
        const std::optional<double> signal = neighbour_signal(nl, n, ev);
        if (!signal) continue;
        const double hk = *signal;
        ns.each[static_cast<std::size_t>(k)] = hk;
        if (hk > ev.height) ns.central = false;
        ns.sum += hk;
        ns.largest = std::max(ns.largest, hk);
        const int th = static_cast<int>(std::trunc(hk));
        if (phase == 1) {
            const int nbin = std::clamp(th + kNeighbourZeroBin, 0, kBins - 1);
            ++mca(nbin, 4 + ev.cls * num_neb_ + k, s);
        } else if (manual_ < th && th < tolerance_) {
            ns.marked = true;
        }
    }
    return ns;
}

// Phase 2: the spectrum before and after deletion, and for central events
// the spectra summed with the neighbours' charge.
void LowEnergy::count_cleaning(int s, const Event &ev, const NeighbourSignals &ns) {
    ++mca(ev.bin, row_raw2_, s);
    if (!ns.marked) ++mca(ev.bin, row_raw2_ + 1, s);
    if (!ns.central) return;
    ++mca(clamp_bin(ns.largest + ev.height), row_raw2_ + 2, s);
    ++mca(clamp_bin(ev.height + ns.sum), row_raw2_ + 3, s);
    if (s != scatter_chan_) return;
    for (int k = 0; k < num_neb_; ++k)
        if (ns.each[static_cast<std::size_t>(k)])
            ++count3(scatter_, ev.bin, clamp_bin(*ns.each[static_cast<std::size_t>(k)]), k);
    ++count3(scatter_, ev.bin, clamp_bin(ns.sum), num_neb_);
}

void LowEnergy::analyse_event(int phase, int s, Event &ev) {
    const auto si = static_cast<std::size_t>(s);
    if (phase == 0) {
        ++mca(ev.bin, 0, s);
    } else if (phase == 1) {
        ++mca(ev.bin, 1, s);
        if (max_low_[si] >= 0 && min_low_[si] <= ev.height && ev.height <= max_low_[si]) {
            ev.cls = 0;
            ++mca(ev.bin, 2, s);
        } else if (max_full_[si] >= 0 && min_full_[si] <= ev.height && ev.height <= max_full_[si]) {
            ev.cls = 1;
            ++mca(ev.bin, 3, s);
        }
    }
    if (phase != 2 && ev.cls < 0) return;
    const NeighbourSignals ns = measure_neighbours(phase, s, ev);
    if (phase == 2) count_cleaning(s, ev, ns);
}

// The events of source channel s, between its active blocks (events and
// resets) in the part of the capture away from its ends.
bool LowEnergy::scan_source(int phase, int s) {
    Located src;
    locate(s, src);
    sv_printf(cn_, "# Source Channel = %d: card=%d, chan=%d\n", s, src.card, src.chan_of_card);
    sv_printf(cn_, "# src_stream=%d\n", first_stream_ + src.chan_of_card);
    const std::uint16_t reset_mask = mask_at(rst_, src.base), event_mask = mask_at(cfd_, src.base),
                        global_mask = mask_at(gr_, src.base),
                        active_mask = reset_mask | event_mask | global_mask;
    sv_printf(cn_, "# event or reset_mask = %04X\n", active_mask);
    if (!src.dig || !src.ana) return true;
    auto active = [&](int t) { return (dig_at(src, t) & active_mask) != 0; };

    // Blocks of active samples: events and resets.
    int block = kMargin;
    while (block < top_ && !active(block)) ++block;
    if (block >= top_) return true;
    int pre_end = block - 1, prev_post = -1;
    const double gain = gain_[static_cast<std::size_t>(s)];
    while (true) {
        int end = block;
        bool reset = false;
        while (end < top_ && active(end)) {
            if (dig_at(src, end) & (reset_mask | global_mask)) reset = true;
            ++end;
        }
        if (end >= top_) break;
        const int post_start = end + kPostGap;
        int next = end;
        while (next < top_ && !active(next)) ++next;
        if (next >= top_) break;

        const int pre_len = std::min(pre_end - prev_post + 1, kWindow);
        const int post_len = std::min(next - post_start, kWindow);
        // An event needs a measured stretch on either side.
        if (!reset && prev_post >= 0 && pre_len > 0 && post_len > 0) {
            Event ev;
            ev.post_start = post_start;
            ev.pre_end = pre_end;
            ev.height = (window_mean(src.ana, inc_, post_start, post_start + post_len) -
                         window_mean(src.ana, inc_, pre_end - pre_len + 1, pre_end + 1)) *
                        gain;
            ev.bin = clamp_bin(ev.height);
            analyse_event(phase, s, ev);
            if (stopped(cn_)) return false;
        }
        prev_post = post_start;
        pre_end = next - 1;
        block = next;
    }
    return true;
}

// One phase's passes of the capture set up before: the playback line, the
// capture and the scan of every source.
bool LowEnergy::run_phase(int phase) {
    CapturePass p = one_;
    p.num_pass = e_.num_pass;
    p.caller_set_up = true;
    if (e_.playback)
        p.before_pass = [this](int pass) { return run_playback(cn_, *e_.playback, pass); };
    p.pass_done = [&](int) {
        if (align_)
            kelvane3_search_hist_enb_edges(scope_, time_cal_, kTimeCalAdjust, inc_, kTimeCalStream);
        // The capture, copied out of the module in the shape the scan
        // works with.
        if (const std::string why = capture_.take(scope_, top_ + kMargin, inc_); !why.empty()) {
            sv_printf(cn_, "! ERROR: %s\n", why.c_str());
            return false;
        }
        for (int s = first_; s <= last_; ++s)
            if (!scan_source(phase, s)) return false;
        return true;
    };
    return capture(p) == CaptureResult::Done;
}

// Phase 0's result: each channel's low and full energy windows from the
// centroid of its main peak.
bool LowEnergy::set_energy_windows() {
    // The rows are read through the module access calls at offsets from a
    // checked copy of the header: another process may truncate the module
    // at any time.
    const std::string name = ko::string_printf("le_mca_%d", num_chan_);
    ko::datamod::ModuleShape shape;
    std::string why = ko::datamod::read_shape(mca_, name, shape);
    if (why.empty() && (shape.es != 4 || shape.nx < kBins))
        why = "module '" + name + "' does not hold rows of " + std::to_string(kBins) + " counts";
    std::vector<std::uint32_t> row(kBins);
    for (int ch = first_; why.empty() && ch <= last_; ++ch) {
        why = ko::datamod::read_span(mca_, shape.offset_of(0, 0, ch), row.data(), kBins * 4);
        if (!why.empty()) break;
        const MainPeak mp = find_main_peak_le(row);
        sv_printf(cn_, "# Chan %d found max %d at %d\n", ch, static_cast<int>(mp.count), mp.bin);
        if (!mp.centroid) {
            sv_printf(cn_, "# Chan %d: no counts around the main peak, not classified\n", ch);
            continue;
        }
        const auto ci = static_cast<std::size_t>(ch);
        const double m = *mp.centroid;
        min_low_[ci] = kLowFrom * m;
        max_low_[ci] = min_full_[ci] = kSeparate * m;
        max_full_[ci] = kFullTo * m;
        sv_printf(cn_, "# Chan %d: Min = %g, seperate=%g, Max=%g\n", ch, min_low_[ci], max_low_[ci],
                  max_full_[ci]);
    }
    if (why.empty()) return true;
    sv_printf(cn_, "! ERROR: %s\n", why.c_str());
    return false;
}

int LowEnergy::run() {
    if (!check_inputs()) return -1;
    if (!make_modules()) {
        stopped(cn_); // a clear cut short by the stop
        return -1;
    }
    if (!set_up_capture()) return -1;
    // A manual threshold needs no windows: straight to the cleaning test.
    for (int phase = e_.manual_thres ? 2 : 0; phase <= 2; ++phase) {
        static const char *const kPhaseLines[] = {
            "# Phase 0: measuring main peak energy only\n",
            "# Phase 1: measuring neighbour signals\n",
            "# Phase 2: testing cleaning of low energy tail\n"};
        sv_printf(cn_, "%s", kPhaseLines[phase]);
        if (!run_phase(phase)) return -1;
        if (phase == 0 && !set_energy_windows()) return -1;
    }
    return flags_->restore() ? 0 : -1;
}

} // namespace

int emulate_low_energy(int cn, int path, const EmulateLowEnergy &e) {
    return LowEnergy(cn, path, e).run();
}

} // namespace ko::calib
