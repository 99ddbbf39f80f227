// Servo error tail measurement: its cases and modules, the trigger search
// of one capture and the masked accumulation.

#include "calib/servo/servo_tail.h"

#include "datamod/module_rows.h"

#include "calib/common/calib_accum.h"
#include "calib/common/calib_common.h"
#include "calib/common/calib_setup.h"
#include "calib/common/channel_range.h"
#include "calib/common/scope_guard.h"
#include "calib/common/scope_path.h"
#include "calib/common/xtk_map_read.h"
#include "common/string_printf.h"
#include "klv3/dma/kelvane3_dma.h"
#include "klv3/readout/kelvane3_scope_read.h"
#include "klv3/scope/kelvane3_scope_mode.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_error.h"
#include "session_api/session_api.h"
#include "unified/module/app_module.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <optional>
#include <tuple>
#include <vector>

namespace {

// The phase of the dotted digital edges of the filtered persistence views.
std::atomic<int> grey_filtered{0};

} // namespace

void kelvane3_accumulate_persist_filtered(const std::uint16_t *dig_ptr,
                                          const std::uint16_t *u_ana_ptr,
                                          const std::int16_t *s_ana_ptr, int offset, MOD_IMAGE *mod,
                                          int pre, int post, int base_line, int divide, int cap_len,
                                          std::uint16_t bmask0, std::uint16_t bmask1,
                                          std::uint16_t bmask2, int scope_inc, int fine_with_ana,
                                          int near_top, const int *plot_mask) {
    if (!mod || !plot_mask || pre + post <= 0) return;
    // The whole image, copied in once and written back once.
    ko::datamod::ModuleRow<std::uint32_t> image;
    if (!image.load(mod, 0, 0, DATA_LONG, -1).empty()) return;
    const int num_x = static_cast<int>(image.shape().nx),
              num_y = static_cast<int>(image.shape().ny);
    if (num_x < 1 || num_y < 1) return;
    std::uint32_t *top = image.data();
    auto cell = [&](int x, int y) -> std::uint32_t & {
        return top[static_cast<std::ptrdiff_t>(y) * num_x + x];
    };
    const int steps = std::min(pre + post, num_x);
    const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(offset - pre) * scope_inc;
    struct Trace {
        std::uint16_t mask;
        int y0, y1;
        bool was;
    };
    Trace traces[3];
    int n = 0;
    for (std::uint16_t m : {bmask0, bmask1, bmask2})
        if (m) traces[n++] = {m, 0, num_y - 1, false};
    if (n > 1) {
        const int dy = num_y / n;
        for (int k = 0; k < n; ++k) {
            traces[k].y0 = dy / 8 + k * dy;
            traces[k].y1 = std::min(7 * dy / 8 + k * dy, num_y - 1);
        }
    }
    const int div = std::max(divide, 1);
    int prev = 0;
    bool prev_drawn = false;
    for (int x = 0; x < steps; ++x) {
        if (!plot_mask[x]) {
            prev_drawn = false; // the last value is kept for the next line
            continue;
        }
        const std::ptrdiff_t at = first + static_cast<std::ptrdiff_t>(x) * scope_inc;
        for (int k = 0; k < n && dig_ptr; ++k) {
            Trace &t = traces[k];
            const bool on = (dig_ptr[at] & t.mask) != 0;
            if (on == t.was || !prev_drawn) {
                ++cell(x, on ? t.y0 : t.y1);
            } else if (cap_len) {
                for (int y = t.y0; y <= t.y1; ++y) ++cell(x, y);
            } else {
                for (int y = t.y0 + grey_filtered.load(); y <= t.y1; y += 4) ++cell(x, y);
                if (!on) {
                    int g = grey_filtered.load();
                    while (!grey_filtered.compare_exchange_weak(g, (g + 1) % 4)) {
                    }
                }
            }
            t.was = on;
        }
        if (u_ana_ptr || s_ana_ptr) {
            int v = u_ana_ptr ? u_ana_ptr[at] : s_ana_ptr[at];
            if (fine_with_ana) {
                v &= 0x0FFF;
                if (v < 2048 && near_top) v += 4096;
            }
            const int y = std::clamp((v - base_line) / div, 0, num_y - 1);
            const bool join = prev_drawn && x > 0;
            const int lo = join ? std::min(prev, y) : y, hi = join ? std::max(prev, y) : y;
            const int span = hi - lo + 1;
            const std::uint32_t w =
                cap_len ? static_cast<std::uint32_t>(std::max(100 / std::min(span, cap_len), 1))
                        : 1u;
            for (int r = lo; r <= hi; ++r) cell(x, num_y - 1 - r) += w;
            prev = y;
        }
        prev_drawn = true;
    }
    (void)image.store();
}

int kelvane3_flag_events(const std::uint16_t *event_dig, int *event_flag, int pre, int post,
                         int extra, int scope_inc, int pre_time, int stretch,
                         std::uint16_t event_mask, int discard_event) {
    auto bit = [&](int r) {
        return (event_dig[static_cast<std::ptrdiff_t>(r) * scope_inc] & event_mask) != 0;
    };
    bool in_event = bit(-(extra + pre));
    int start = -pre;
    for (int r = 1 - (extra + pre); r < post; ++r) {
        const bool on = bit(r);
        if (!in_event) {
            if (on) {
                in_event = true;
                start = r;
            }
            continue;
        }
        if (on && r != post - 1) continue;
        in_event = false;
        if (start == 0 && !discard_event) continue;
        const int from = std::max(start - pre_time, -pre),
                  to = std::min(r + stretch - pre_time, post);
        for (int k = from; k < to; ++k) event_flag[k + pre] = 0;
    }
    return 0;
}

namespace ko::calib {

ServoCases servo_tail_cases(const MeasureServoTail &m) {
    ServoCases c;
    // Later qualifiers replace earlier search kinds.
    if (m.reset) c.search = SearchReset;
    if (m.servo_otd) c.search = SearchServoOTD;
    if (m.other_chan) c.search = SearchOtherEvent;
    if (m.other_next) c.search = SearchOtherNext;
    if (m.async) c.search = SearchAsync;
    if (m.reset_start) c.search = SearchResetStart;
    if (m.glob_reset) c.search = SearchGlobalReset;
    if (m.other_near4) c.search = SearchOtherNear4;
    if (m.other_near8) c.search = SearchOtherNear8;
    // The case count (the planes of the error averages): the last of these
    // qualifiers given sets it.  Glitch cases: event at the padding's start
    // and/or at its end (4); height ranges (8); servo OTD and other-channel
    // triggers: with or without an event of the channel (2); global resets:
    // with or without the channel's own reset (2); neighbours: each of them
    // with or without an event of the channel (8, 16).
    int count = 1;
    if (m.eg_cases) count = 4;
    if (m.height_div) count = 8;
    if (m.servo_otd) count = 2;
    if (m.other_chan) count = 2;
    if (m.other_next) count = 2;
    if (m.async) count = 1;
    if (m.glob_reset) count = 2;
    if (m.other_near4) count = 8;
    if (m.other_near8) count = 16;
    // The second mask of event-or-reset with accum-d fills plane z + 1.
    if (m.event_or_reset && m.accum_d) ++count;
    // Other-channel triggers split further by height (big or not) and by
    // the time between the two events (before, similar, later).
    if (c.search == SearchOtherEvent || c.search == SearchOtherNext ||
        c.search == SearchOtherNear4 || c.search == SearchOtherNear8) {
        if (m.max_event > 0) count *= 2;
        if (m.other_tdiff > 0) count *= 3;
    }
    c.count = count;
    return c;
}

namespace {

constexpr int kViewRows = 2048;
constexpr int kMaxViewCases = 8, kMaxViewChans = 128;
constexpr std::size_t kRootMax = 100;

bool other_search(SearchFor s) {
    return s == SearchOtherEvent || s == SearchOtherNext || s == SearchOtherNear4 ||
           s == SearchOtherNear8;
}
bool reset_search(SearchFor s) {
    return s == SearchReset || s == SearchResetStart || s == SearchGlobalReset;
}

// Everything one command holds.
struct Run {
    int cn = 0, path = 0;
    const MeasureServoTail *m = nullptr;
    ServoCases cases;
    int num_chan = 0, cpc = 1, cards = 1;
    int total = 0, extra = 0;
    KLV3ScopeModule *scope = nullptr;
    ko::module::ModuleSet links;
    MOD_IMAGE3D *error = nullptr, *num_error = nullptr;
    // [case][chan] persistence views.
    std::vector<std::vector<MOD_IMAGE *>> event_views, error_views;
    MOD_IMAGE *num_ave = nullptr, *event = nullptr, *num_event = nullptr;
    MOD_IMAGE3D *est = nullptr, *num_est = nullptr;
    MOD_IMAGE *map = nullptr;
    std::vector<int> flags, accum;
    // The streams and mark offsets of the current set-up.
    int out_s = 0, err_s = 0, est_s = 0, other_s = 0;
    int ev_off = 0, acc_off = 0, rst_off = 0, oev_off = 0, sotd_off = -1, eor_off = 0, gr_off = -1;
    bool interrupted = false;
};

const char *const kTwoCases[] = {"without_event", "with_event"};
const char *const kFourCases[] = {"none", "ev_beg", "ev_eng", "ev_both"};

std::string view_name(const Run &r, const char *kind, const std::string &root, int ch, int z) {
    const MeasureServoTail &m = *r.m;
    const int count = r.cases.count;
    if (count == 1) return ko::string_printf("%s_%s%02d", root.c_str(), kind, ch);
    if (m.height_div)
        return ko::string_printf("%s_%s%02d_htg%d", root.c_str(), kind, ch, z * *m.height_div);
    // "error" rather than "event": with two cases the error views keep the
    // first two glitch-case names.
    const bool err = kind[1] == 'r';
    if (count == 2)
        return ko::string_printf("%s_%s%02d_%s", root.c_str(), kind, ch,
                                 err ? kFourCases[z] : kTwoCases[z]);
    if (count == 4) return ko::string_printf("%s_%s%02d_%s", root.c_str(), kind, ch, kFourCases[z]);
    return ko::string_printf("%s_%s%02d_case%d", root.c_str(), kind, ch, z);
}

bool make_modules(Run &r, int first, int last) {
    const MeasureServoTail &m = *r.m;
    const int cn = r.cn, total = r.total, count = r.cases.count, n = r.num_chan;
    using ko::module::Clear;
    if (m.persist) {
        const std::string root = m.persist->substr(0, kRootMax);
        r.event_views.assign(static_cast<std::size_t>(count),
                             std::vector<MOD_IMAGE *>(static_cast<std::size_t>(n), nullptr));
        r.error_views = r.event_views;
        // Two views per case and channel, each made and cleared: a long
        // loop for many of them, which stops on ^C or the client gone (the
        // caller says so).
        for (int z = 0; z < count; ++z)
            for (int ch = first; ch <= last; ++ch) {
                if (sv_should_stop()) return false;
                MOD_IMAGE *e = r.links.make(cn, view_name(r, "event", root, ch, z), total,
                                            kViewRows, "Time", "ADC Value", 0, Clear::Zero);
                if (!e) return false;
                r.event_views[static_cast<std::size_t>(z)][static_cast<std::size_t>(ch)] = e;
                MOD_IMAGE *x = r.links.make(cn, view_name(r, "error", root, ch, z), total,
                                            kViewRows, "Time", "ADC Value", 0, Clear::Zero);
                if (!x) return false;
                r.error_views[static_cast<std::size_t>(z)][static_cast<std::size_t>(ch)] = x;
            }
    }
    if (m.average) {
        const std::string root = m.average->substr(0, kRootMax);
        r.num_ave =
            r.links.make(cn, ko::string_printf("num_ave%d", n), n, 1, "Chan", "X", 0, Clear::Zero);
        if (!r.num_ave) return false;
        r.event = r.links.make(cn, root + "_event", total, n, "Time", "Chan", 2, Clear::Zero);
        if (!r.event) return false;
        r.num_event =
            r.links.make(cn, root + "_num_event", total, n, "Time", "Chan", 0, Clear::Zero);
        if (!r.num_event) return false;
        static const char *const kPlaneLabels[] = {"Without Event", "With Event", nullptr};
        const bool labels =
            (r.cases.search == SearchOtherEvent || r.cases.search == SearchOtherNext) && count == 2;
        for (auto [mod, name, kind] : {std::tuple{&r.error, root + "_error", 2},
                                       std::tuple{&r.num_error, root + "_num_error", 0}}) {
            *mod = r.links.make3d(cn, name, total, n, count, "Time", "Chan", "Case", kind,
                                  Clear::Zero, labels ? kPlaneLabels : nullptr);
            if (!*mod) return false;
        }
        r.est = r.links.make3d(cn, root + "_est", total, n, 1, "Time", "Chan", "Z", 2, Clear::Zero);
        if (!r.est) return false;
        r.num_est =
            r.links.make3d(cn, root + "_num_est", total, n, 1, "Time", "Chan", "Z", 0, Clear::Zero);
        if (!r.num_est) return false;
    }
    if (r.cases.search == SearchOtherNear4 || r.cases.search == SearchOtherNear8) {
        const std::string name = ko::string_printf("xtk_chan_map%d", n);
        r.map = ko::datamod::image_handle(r.links.link(name));
        ko::datamod::ModuleShape map_shape;
        if (!r.map || !ko::datamod::module_shape(r.map, map_shape).empty() || map_shape.ny < n) {
            sv_printf(cn,
                      "! ERROR: Cannot open xtk map module name %s. Please generate first using "
                      "kelvane3 calib xtk-fixed-map\n",
                      name.c_str());
            return false;
        }
    }
    return true;
}

// One capture channel's streams and the marks the scan looks for.
struct Streams {
    // The channel's servo output and its digital word.
    const std::uint16_t *output = nullptr, *output_dig = nullptr;
    // The digital word that comes with the gradient error.
    const std::uint16_t *error_dig = nullptr;
    // The other channel's output and digital word (other-channel searches).
    const std::uint16_t *other_output = nullptr, *other_dig = nullptr;
    // The servo's gradient error and gradient estimate.
    const std::int16_t *error = nullptr, *estimate = nullptr;
    // In output_dig: event, reset, global reset (0: none), event or reset.
    std::uint16_t event = 0, reset = 0, global_reset = 0, event_or_reset = 0;
    // In error_dig: the servo's accumulate signal and its OTD (0: none).
    std::uint16_t accumulate = 0, servo_otd = 0;
    // In other_dig: the other channel's event.
    std::uint16_t other_event = 0;
};

// The mask of bit b of a digital word, 0 when b is not one of its 16 bits.
std::uint16_t bit_mask(int b) {
    return static_cast<std::uint16_t>(b >= 0 && b < 16 ? 1u << b : 0u);
}

// No trigger is taken this close before a reset: the reset would cut the
// trigger's window short before its tail is seen.
constexpr int kResetGuard = 40;
// Samples averaged just left and right of an event for its height.
constexpr int kHeightNear = 10;
// Another event in the window disturbs the output from this many samples
// before its mark ...
constexpr int kFlagPreTime = 10;
// ... to this many samples after the mark's end, less kFlagPreTime.
constexpr int kFlagStretch = 35;
// The output view puts the level before the trigger this many ADC codes
// above its bottom row (a quarter of its 2048 rows), so that an event's
// step stays in view.
constexpr int kOutputViewBelow = 512;
// Around resets the output view shows the whole ADC range: 2048 rows of 8
// codes each.
constexpr int kResetViewDivide = 8;
// The signed gradient error is drawn with its zero in the middle row.
constexpr int kErrorViewBase = -kViewRows / 2;
// From this many samples after the trigger on, the error sums are scaled
// up for the windows the next reset cut short: a reset's own window is cut
// later than an event's (values of the measurement's hardware set-up).
constexpr int kResetNormAfter = 200, kEventNormAfter = 65;

// Where the scan of one capture stands.
struct ScanState {
    int t = 0;
    // The next reset's first sample, -1 while unknown.
    int next_reset = -1;
    // The last reset's end: the async search counts its period from it.
    int last_reset_end = 0;
    // The glitch search: how many samples the output has kept last_output.
    int glitch_run = 0, last_output = -1;
};

// What the search found at a sample.
enum class SearchStep {
    Trigger,   // a trigger at state.t
    NoTrigger, // none: go on at the next sample
    Moved,     // the search moved state.t itself
};

// A trigger measured: its window's baselines, the event height and the case.
struct Trigger {
    int t = 0, z = 0;
    K3FloatAve baseline = 0, lhs = 0;
    double height = 0;
};

// The scan of one channel's capture (card k, channel of card q) for one
// neighbour: finds the triggers of the search kind, classifies them and
// adds their windows to the views and averages.
class CaptureScan {
  public:
    CaptureScan(Run &r, int ch, int neb)
        : r_(r), m_(*r.m), kind_(r.cases.search), ch_(ch), neb_(neb), pre_(m_.pre), post_(m_.post),
          total_(r.total), extra_(r.extra), inc_(klv3_scope_mod_get_inc(r.scope)),
          num_t_(klv3_scope_mod_get_num_t(r.scope)) {}

    // False when the command is to end (after its line).
    bool run(int k, int q);

  private:
    enum class Found { Streams, NoNeighbour, Failed };
    Found find_streams(int k, int q);
    Found find_other_streams(int k, int q);
    SearchStep search(ScanState &st, int &z) const;
    SearchStep search_between_resets(ScanState &st, int &z) const;
    bool trigger_test(ScanState &st, int &z) const;
    bool stands_alone(int t) const;
    bool measure(int t, int z, Trigger &tr) const;
    int other_channel_case(Trigger &tr) const;
    void accumulate(const Trigger &tr, int next_reset);
    void cut_at_reset(int *mask, int t, int next_reset) const;

    std::uint16_t at(const std::uint16_t *p, int t) const {
        return p[static_cast<std::ptrdiff_t>(t) * inc_];
    }
    bool has(const std::uint16_t *p, int t, std::uint16_t mask) const {
        return (at(p, t) & mask) != 0;
    }
    // The first sample from `from` on with `mask` (num_t when none).
    int next_set(const std::uint16_t *p, int from, std::uint16_t mask) const {
        for (int u = from; u < num_t_; ++u)
            if (has(p, u, mask)) return u;
        return num_t_;
    }
    // The first sample with `mask` after the end of the run of it at t.
    int after_run(int t, std::uint16_t mask) const {
        int u = t;
        while (u < num_t_ && has(s_.output_dig, u, mask)) ++u;
        return next_set(s_.output_dig, u, mask);
    }

    Run &r_;
    const MeasureServoTail &m_;
    // The capture scanned, copied out of the module.
    klv3::ScopeCapture capture_;
    const SearchFor kind_;
    const int ch_, neb_, pre_, post_, total_, extra_, inc_, num_t_;
    Streams s_;
};

CaptureScan::Found CaptureScan::find_streams(int k, int q) {
    const int cn = r_.cn;
    const std::uint16_t *dig = nullptr, *dig_e = nullptr;
    int bit = 0, bit_e = 0;
    // The card's capture, copied out of the module in the shape the scan
    // works with.
    s_.output = capture_.stream(r_.scope, k, r_.out_s);
    if (const std::string why = s_.output ? capture_.fits(num_t_, inc_) : std::string();
        !why.empty()) {
        sv_printf(cn, "! ERROR: %s\n", why.c_str());
        return Found::Failed;
    }
    s_.error = reinterpret_cast<const std::int16_t *>(capture_.stream(r_.scope, k, r_.err_s));
    s_.estimate = reinterpret_cast<const std::int16_t *>(capture_.stream(r_.scope, k, r_.est_s));
    const bool d_ok = capture_.details(r_.scope, k, r_.out_s, nullptr, &bit, &dig) >= 0;
    const bool e_ok = capture_.details(r_.scope, k, r_.err_s, nullptr, &bit_e, &dig_e) >= 0;
    if (!s_.output || !s_.error || !s_.estimate || !d_ok || !e_ok || !dig || !dig_e || inc_ < 1) {
        sv_printf(cn, "! ERROR reading scope data pointers:'%s'\n", klv3_get_error_message());
        return Found::Failed;
    }
    s_.output_dig = dig;
    s_.error_dig = dig_e;
    s_.event = bit_mask(bit + r_.ev_off);
    s_.reset = bit_mask(bit + r_.rst_off);
    s_.global_reset = r_.gr_off >= 0 ? bit_mask(bit + r_.gr_off) : 0;
    s_.event_or_reset = bit_mask(bit + r_.eor_off);
    s_.accumulate = bit_mask(bit_e + r_.acc_off);
    s_.servo_otd = r_.sotd_off >= 0 ? bit_mask(bit_e + r_.sotd_off) : 0;
    if (other_search(kind_)) {
        const Found f = find_other_streams(k, q);
        if (f != Found::Streams) return f;
    }
    if (kind_ == SearchGlobalReset)
        sv_printf(cn, "# Searching for global reset using mask %04X\n", s_.global_reset);
    return Found::Streams;
}

CaptureScan::Found CaptureScan::find_other_streams(int k, int q) {
    const int cn = r_.cn;
    int oc = 0, ok = k; // the other channel of card and its card
    if (kind_ == SearchOtherNear4 || kind_ == SearchOtherNear8) {
        // The four neighbours are the map's even neighbour numbers.
        const int src =
            kelvane3_xtk_find_src(cn, r_.map, ch_, kind_ == SearchOtherNear4 ? 2 * neb_ : neb_);
        if (src < 0 || src >= r_.num_chan) return Found::NoNeighbour;
        oc = src % r_.cpc;
        ok = src / r_.cpc;
    } else if (kind_ == SearchOtherNext) {
        oc = (q + 1) % r_.cpc;
        ok = oc == 0 ? k + 1 : k;
    } else {
        oc = *m_.other_chan % r_.cpc;
        ok = *m_.other_chan / r_.cpc;
    }
    // With all servo outputs captured, channel c of a card is in
    // stream c + 2.
    const int os = r_.other_s == 2 && (kind_ == SearchOtherNear4 || kind_ == SearchOtherNear8)
                       ? oc + 2
                       : r_.other_s;
    const std::uint16_t *odig = nullptr;
    int obit = 0;
    s_.other_output = capture_.stream(r_.scope, ok, os);
    if (capture_.details(r_.scope, ok, os, nullptr, &obit, &odig) < 0 || !odig ||
        !s_.other_output) {
        sv_printf(cn, "! ERROR: finding digital data for other chan %d on card %d\n", oc, ok);
        return Found::Failed;
    }
    s_.other_dig = odig;
    s_.other_event = bit_mask(obit + r_.oev_off);
    sv_printf(cn,
              "# Search for events from other_channel=%d using card=%d, on stream %d, mask "
              "0x%04X, dig-ana=%d\n",
              oc, ok, os, s_.other_event, static_cast<int>(s_.other_dig - s_.output));
    return Found::Streams;
}

// The reset searches trigger on the reset marks themselves; every other
// kind looks between resets.
SearchStep CaptureScan::search(ScanState &st, int &z) const {
    const int t = st.t;
    const std::uint16_t *dig = s_.output_dig;
    if (kind_ == SearchReset) {
        if (!has(dig, t - 1, s_.reset) || has(dig, t, s_.reset)) return SearchStep::NoTrigger;
        st.next_reset = next_set(dig, t + 1, s_.reset);
        return SearchStep::Trigger;
    }
    if (kind_ == SearchResetStart) {
        if (has(dig, t - 1, s_.reset) || !has(dig, t, s_.reset)) return SearchStep::NoTrigger;
        st.next_reset = after_run(t, s_.reset);
        return SearchStep::Trigger;
    }
    if (kind_ == SearchGlobalReset) {
        if (!s_.global_reset || has(dig, t - 1, s_.global_reset) || !has(dig, t, s_.global_reset))
            return SearchStep::NoTrigger;
        st.next_reset = after_run(t, s_.global_reset);
        // Case 1: the channel's own reset came during the global one.
        for (int u = t; u < num_t_ && has(dig, u, s_.global_reset); ++u)
            if (has(dig, u, s_.reset)) {
                z = 1;
                break;
            }
        return SearchStep::Trigger;
    }
    return search_between_resets(st, z);
}

SearchStep CaptureScan::search_between_resets(ScanState &st, int &z) const {
    const std::uint16_t *dig = s_.output_dig;
    int &t = st.t;
    if (has(dig, t, s_.reset)) {
        if (!has(dig, t + 1, s_.reset)) {
            // The reset ends here: nothing is taken in the next pre samples.
            st.next_reset = next_set(dig, t + 2, s_.reset);
            st.last_reset_end = t;
            t += pre_ + 1;
        } else {
            st.next_reset = -1;
            ++t;
        }
        return SearchStep::Moved;
    }
    if (st.next_reset < 0) {
        st.next_reset = next_set(dig, t, s_.reset);
        int last_r = 0;
        for (int u = t - 1; u >= 0; --u)
            if (has(dig, u, s_.reset)) {
                last_r = u;
                break;
            }
        if (t < last_r + pre_) {
            t = last_r + pre_ + 1;
            return SearchStep::Moved;
        }
    }
    if (st.next_reset <= t + kResetGuard) {
        t = st.next_reset;
        return SearchStep::Moved;
    }
    bool trig = trigger_test(st, z);
    if (trig && m_.lone) trig = stands_alone(t);
    return trig ? SearchStep::Trigger : SearchStep::NoTrigger;
}

// The trigger test of the kinds that look between resets; the glitch
// search sets the case of its trigger.
bool CaptureScan::trigger_test(ScanState &st, int &z) const {
    const int t = st.t;
    if (other_search(kind_))
        return !has(s_.other_dig, t - 1, s_.other_event) && has(s_.other_dig, t, s_.other_event);
    if (kind_ == SearchServoOTD)
        return has(s_.error_dig, t - 1, s_.servo_otd) && !has(s_.error_dig, t, s_.servo_otd);
    if (kind_ == SearchAsync) return (t - pre_ - st.last_reset_end) % *m_.async == m_.async_offset;
    if (m_.search_glitch == 0)
        return !has(s_.output_dig, t - 1, s_.event) && has(s_.output_dig, t, s_.event);
    // A glitch: the output held one value longer than search-glitch (and
    // shorter than glitch-max) and now moves.
    const int v = at(s_.output, t);
    if (v == st.last_output) {
        ++st.glitch_run;
        return false;
    }
    bool trig = false;
    const int run = st.glitch_run;
    if (run > m_.search_glitch && (m_.glitch_max == 0 || run < m_.glitch_max)) {
        trig = true;
        // The padding cases need their four planes; else every glitch goes
        // to the one plane.  Bit 0: an event at the padding's start; bit 1:
        // an event at the trigger.
        if (m_.eg_cases)
            z = (has(s_.output_dig, t - run, s_.event) ? 1 : 0) +
                (has(s_.output_dig, t, s_.event) ? 2 : 0);
    }
    st.last_output = v;
    st.glitch_run = 0;
    return trig;
}

// `lone`: no other event in the window (without accum-d), or the servo
// accumulates without a break once it has started (with it).
bool CaptureScan::stands_alone(int t) const {
    bool alone = true;
    if (!m_.accum_d) {
        for (int u = t - pre_; u < t && alone; ++u) alone = !has(s_.output_dig, u, s_.event);
        int u = t;
        while (u < t + post_ && has(s_.output_dig, u, s_.event)) ++u;
        for (; u < t + post_ && alone; ++u) alone = !has(s_.output_dig, u, s_.event);
    } else {
        int u = t;
        while (u < t + post_ && !has(s_.error_dig, u, s_.accumulate)) ++u;
        for (; u < t + post_ && alone; ++u) alone = has(s_.error_dig, u, s_.accumulate);
    }
    return alone;
}

// The case of an other-channel trigger; sets the height to the other
// event's.  The planes are grouped by overlap class, then by height (big
// or not, when max-event splits them), then by neighbour:
// z = neighbours x (class x height_cases + big) + neighbour.
int CaptureScan::other_channel_case(Trigger &tr) const {
    const int t = tr.t;
    const int neighbours = kind_ == SearchOtherNear4 ? 4 : kind_ == SearchOtherNear8 ? 8 : 1;
    const int height_cases = m_.max_event > 0 ? 2 : 1;
    const double just_left = at(s_.other_output, t - 1);
    int u = 0;
    while (u < post_ && has(s_.other_dig, t + u, s_.other_event)) ++u;
    const double just_right = at(s_.other_output, t + u);
    tr.height = just_right - just_left;
    // Class 0: no event of the channel during the other event; 1: one
    // overlaps it; with other-tdiff T the overlap is 3 (the channel's event
    // began at least T samples earlier), 4 (within T) or 5 (more than T
    // samples later).
    int cls = 0;
    for (int k2 = 0; k2 < post_ && has(s_.other_dig, t + k2, s_.other_event); ++k2)
        if (has(s_.output_dig, t + k2, s_.event)) {
            if (m_.other_tdiff <= 0) {
                cls = 1;
            } else if (k2 > 0) {
                cls = k2 > m_.other_tdiff ? 5 : 4;
            } else {
                int before = 0;
                while (before < pre_ && has(s_.output_dig, t - 1 - before, s_.event)) ++before;
                cls = before >= m_.other_tdiff ? 3 : 4;
            }
            break;
        }
    const int big = m_.max_event > 0 && tr.height > m_.max_event ? 1 : 0;
    const int neighbour = kind_ == SearchOtherNear4 || kind_ == SearchOtherNear8 ? neb_ : 0;
    return neighbours * (cls * height_cases + big) + neighbour;
}

// Measures the trigger at t (z: the case the search gave): false when its
// height puts it out.
bool CaptureScan::measure(int t, int z, Trigger &tr) const {
    tr.t = t;
    tr.z = z;
    K3FloatAve rhs, just_left, just_right;
    kelvane3_measure_event_baseline_near(s_.output, s_.output_dig, t, pre_, post_, &tr.baseline,
                                         &tr.lhs, &rhs, extra_, extra_, inc_, &just_left,
                                         &just_right, s_.event, kHeightNear);
    tr.height = just_right - just_left;
    if (kind_ == SearchServoOTD) {
        // Case 1: an event of the channel before the servo OTD returns.
        tr.z = 0;
        for (int u = 0; u < post_ && !has(s_.error_dig, t + u, s_.servo_otd); ++u)
            if (has(s_.output_dig, t + u, s_.event)) {
                tr.z = 1;
                break;
            }
    } else if (other_search(kind_)) {
        tr.z = other_channel_case(tr);
    } else if (m_.height_div) {
        const int h = static_cast<int>(std::trunc(tr.height));
        tr.z = h < 0 ? 0 : std::min(h / *m_.height_div, r_.cases.count - 1);
    }
    tr.z = std::clamp(tr.z, 0, r_.cases.count - 1);
    if (m_.min_event >= 0 && tr.height < m_.min_event) return false;
    // In the other-channel searches max-event only splits the cases.
    if (m_.max_event >= 0 && tr.height > m_.max_event && !other_search(kind_)) return false;
    return true;
}

// Positions from the next reset on are not usable.
void CaptureScan::cut_at_reset(int *mask, int t, int next_reset) const {
    if (next_reset >= 0 && next_reset < t + post_)
        for (int x = std::max(next_reset - t + pre_, 0); x < total_; ++x) mask[x] = 0;
}

void CaptureScan::accumulate(const Trigger &tr, int next_reset) {
    const int t = tr.t, z = tr.z;
    const auto ci = static_cast<std::size_t>(ch_);
    const auto zi = static_cast<std::size_t>(z);
    int *flags = r_.flags.data(), *accum = r_.accum.data();
    const std::uint16_t flag_mask = m_.event_or_reset ? s_.event_or_reset : s_.event;
    // Usable positions: all but other events of the window, and none
    // from the next reset on.
    std::fill(flags, flags + total_, 1);
    kelvane3_flag_events(s_.output_dig + static_cast<std::ptrdiff_t>(t) * inc_, flags, pre_, post_,
                         extra_, inc_, kFlagPreTime, kFlagStretch, flag_mask,
                         kind_ == SearchAsync ? 1 : 0);
    cut_at_reset(flags, t, next_reset);
    if (m_.persist) {
        const bool rs = reset_search(kind_);
        kelvane3_accumulate_persist_filtered(
            s_.output_dig, s_.output, nullptr, t, r_.event_views[zi][ci], pre_, post_,
            rs ? 0 : static_cast<int>(std::trunc(tr.lhs - kOutputViewBelow)),
            rs ? kResetViewDivide : 1, m_.col_sat, s_.event, s_.reset, 0, inc_, 0, 0, flags);
    }
    if (!m_.average) return;
    ++ko::datamod::ModuleCell<std::uint32_t>(r_.num_ave, ch_, 0);
    kelvane3_accumulate_diff(s_.output, t, flags, r_.event, nullptr, r_.num_event, pre_, post_, ch_,
                             tr.lhs, inc_);
    const int *plot = flags;
    if (!m_.accum_d) {
        if (!m_.acc_event)
            for (int u = 0; u < post_ && has(s_.output_dig, t + u, s_.event); ++u)
                flags[pre_ + u] = 0;
        kelvane3_signed_accumulate_masked3d(s_.error, t, flags, nullptr, r_.error, r_.num_error,
                                            pre_, post_, ch_, z, tr.baseline, inc_, m_.debug_thres);
    } else {
        for (int x = 0; x < total_; ++x)
            accum[x] = has(s_.error_dig, t - pre_ + x, s_.accumulate) ? 1 : 0;
        // The accumulate mask ends reset-pre samples before the next
        // reset, never before the window's start.
        if (next_reset >= 0 && next_reset < t + post_ && next_reset - t - m_.reset_pre < post_)
            for (int x = std::max(next_reset - t - m_.reset_pre + pre_, 0); x < total_; ++x)
                accum[x] = 0;
        kelvane3_signed_accumulate_masked3d(s_.error, t, accum, m_.event_or_reset ? flags : nullptr,
                                            r_.error, r_.num_error, pre_, post_, ch_, z,
                                            tr.baseline, inc_, m_.debug_thres);
        plot = accum;
    }
    if (m_.persist)
        kelvane3_accumulate_persist_filtered(
            s_.error_dig, nullptr, s_.error, t, r_.error_views[zi][ci], pre_, post_, kErrorViewBase,
            1, m_.col_sat, s_.event, s_.reset, s_.accumulate, inc_, 0, 0, plot);
    std::fill(flags, flags + total_, 1);
    cut_at_reset(flags, t, next_reset);
    kelvane3_signed_accumulate_masked3d(s_.estimate, t, flags, nullptr, r_.est, r_.num_est, pre_,
                                        post_, ch_, 0, 0.0, inc_, 0);
}

bool CaptureScan::run(int k, int q) {
    const Found found = find_streams(k, q);
    if (found == Found::Failed) return false;
    if (found == Found::NoNeighbour) return true;
    // The first quarter of the capture is left to the servo to settle.
    const int t0 = num_t_ / 4 + pre_ + extra_;
    ScanState st;
    st.t = t0;
    st.last_reset_end = t0;
    while (st.t < num_t_ - (extra_ + post_) - 1) {
        if (sv_should_stop()) {
            r_.interrupted = true;
            return true;
        }
        int z = 0;
        const SearchStep step = search(st, z);
        if (step == SearchStep::Moved) continue;
        Trigger tr;
        if (step == SearchStep::Trigger && measure(st.t, z, tr)) {
            accumulate(tr, st.next_reset);
            if (sv_should_stop()) {
                r_.interrupted = true;
                return true;
            }
        }
        ++st.t;
    }
    return true;
}

// The channels first..last and the state of their measurement.
struct ServoTail {
    Run r;
    int first = 0, last = 0;
    // The run flags of the scope read, set on the first group and written
    // back however the command ends.
    std::optional<ScopeReadFlags> flags;

    int check_inputs();
    bool make_work_arrays();
    bool measure_group(int q);
    bool set_up_group(int q);
    bool scan_group(int q);
    void divide_averages(int q);
    int finish();

    bool in_range(int ch) const { return ch >= first && ch <= last; }
    // Does any card hold channel of card q within the range?
    bool group_used(int q) const {
        bool any = false;
        for (int k = 0; k < r.cards; ++k) any = any || in_range(k * r.cpc + q);
        return any;
    }
    std::vector<bool> cards_to_read(int q) const;
};

// 0, or the command's negative result after its line.
int ServoTail::check_inputs() {
    const MeasureServoTail &m = *r.m;
    const int cn = r.cn, path = r.path;
    ScopePath sp;
    ScopePathRules rules;
    rules.no_channels = NoChannelsWording::Getting;
    rules.min_num_chan = 0;
    rules.no_scope = NoScopeWording::CannotDetermine;
    const bool opened = open_scope_path(cn, path, rules, sp);
    r.num_chan = sp.num_chan;
    // A path whose channels cannot be read gives the library's own result.
    if (!opened) return r.num_chan < 0 ? r.num_chan : -1;
    r.cpc = sp.chans_per_card;
    r.cards = sp.cards;
    r.scope = sp.scope;
    if (m.pre < 1 || m.pre > 10000) {
        sv_printf(cn, "! ERROR: Expected pre in range 1..10000 not %d\n", m.pre);
        return -1;
    }
    if (m.post < 1 || m.post > 10000) {
        sv_printf(cn, "! ERROR: Expected post in range 1..10000 not %d\n", m.post);
        return -1;
    }
    if (m.col_sat < 0) {
        sv_printf(cn, "! ERROR : expected colour saturation control > 0, not %d\n", m.col_sat);
        return -1;
    }
    const int n = r.num_chan;
    // The words of this command's refusals, as its operators know them.
    const ChannelWords words{"chan", "fisrt-chan", "las-chan"};
    if (!channel_range(cn, n, ChannelRange{m.chan, m.first, m.last}, first, last, words)) return -1;
    r.cases = servo_tail_cases(m);
    r.total = m.pre + m.post;
    r.extra = std::min(m.pre, m.post) / 2;
    // Settings the command cannot serve are refused before anything is
    // made: a height range or period of 0 divides by 0.
    if (m.height_div && *m.height_div < 1) {
        sv_printf(cn, "! ERROR : expected height-div > 0, not %d\n", *m.height_div);
        return -1;
    }
    if (m.async && *m.async < 1 && r.cases.search == SearchAsync) {
        sv_printf(cn, "! ERROR : expected async period > 0, not %d\n", *m.async);
        return -1;
    }
    if (r.cases.search == SearchOtherNext && first <= last && last == n - 1 &&
        (n - 1) / r.cpc == r.cards - 1 && (n - 1) % r.cpc == r.cpc - 1) {
        sv_printf(cn,
                  "! ERROR: other-next: channel %d, the last of the last card, has no next "
                  "channel\n",
                  n - 1);
        return -1;
    }
    if (!m.persist && !m.average) {
        sv_printf(cn, "! ERROR : Please enable at lest 1 display mode\n");
        return -1;
    }
    if (m.persist && (r.cases.count > kMaxViewCases || (first <= last && last >= kMaxViewChans))) {
        sv_printf(cn, "! ERROR: persistence views hold at most 8 cases and channels 0..127\n");
        return -1;
    }
    return 0;
}

bool ServoTail::make_work_arrays() {
    try {
        r.flags.assign(static_cast<std::size_t>(r.total), 1);
        r.accum.assign(static_cast<std::size_t>(r.total), 1);
    } catch (const std::bad_alloc &) {
        sv_printf(r.cn, "! ERROR: Out of memory\n");
        return false;
    }
    return true;
}

// The streams of channel of card q (and of the other channel the search
// needs), and the run flags of the scope on the first group.
bool ServoTail::set_up_group(int q) {
    const MeasureServoTail &m = *r.m;
    const SearchFor kind = r.cases.search;
    // -2 asks for the servo outputs of every channel.
    int other = -1;
    if (kind == SearchOtherNext)
        other = (q + 1) % r.cpc;
    else if (kind == SearchOtherNear4 || kind == SearchOtherNear8)
        other = -2;
    else if (m.other_chan && kind == SearchOtherEvent)
        other = *m.other_chan % r.cpc;
    if (kelvane3_calib_setup_servo_grad(r.cn, r.path, q, other, &r.out_s, &r.err_s, &r.est_s,
                                        &r.other_s, &r.ev_off, &r.acc_off, &r.rst_off, &r.oev_off,
                                        &r.sotd_off, &r.eor_off, &r.gr_off,
                                        other >= 0 || other == -2 ? 1 : 0) < 0)
        return false;
    sv_printf(r.cn, "# Channel of card = %d\n", q);
    if (!flags && !flags.emplace(r.cn, r.path).ok()) return false;
    return true;
}

// The cards of the group's channels, and those the other channels lie on:
// for other-next from the last channel of a card the next card, for
// other-chan that channel's card, for the neighbours every card.
std::vector<bool> ServoTail::cards_to_read(int q) const {
    const MeasureServoTail &m = *r.m;
    const SearchFor kind = r.cases.search;
    std::vector<bool> read(static_cast<std::size_t>(r.cards), false);
    for (int k = 0; k < r.cards; ++k) {
        if (!in_range(k * r.cpc + q)) continue;
        read[static_cast<std::size_t>(k)] = true;
        if (kind == SearchOtherNext && q == r.cpc - 1 && k + 1 < r.cards)
            read[static_cast<std::size_t>(k + 1)] = true;
        if (kind == SearchOtherEvent && *m.other_chan >= 0 && *m.other_chan / r.cpc < r.cards)
            read[static_cast<std::size_t>(*m.other_chan / r.cpc)] = true;
        if (kind == SearchOtherNear4 || kind == SearchOtherNear8)
            std::fill(read.begin(), read.end(), true);
    }
    return read;
}

// The scan of the group's channels in one capture, once per neighbour
// examined.
bool ServoTail::scan_group(int q) {
    const SearchFor kind = r.cases.search;
    const int num_neb = kind == SearchOtherNear4 ? 4 : kind == SearchOtherNear8 ? 8 : 1;
    for (int k = 0; k < r.cards; ++k) {
        const int ch = k * r.cpc + q;
        if (!in_range(ch)) continue;
        for (int neb = 0; neb < num_neb; ++neb) {
            if (!CaptureScan(r, ch, neb).run(k, q)) return false;
            if (r.interrupted) {
                sv_printf(r.cn, "! STOPPED By ^c\n");
                return false;
            }
        }
    }
    return true;
}

// The group's averages from their sums.
void ServoTail::divide_averages(int q) {
    const int norm =
        reset_search(r.cases.search) ? r.m->pre + kResetNormAfter : r.m->pre + kEventNormAfter;
    for (int k = 0; k < r.cards; ++k) {
        const int ch = k * r.cpc + q;
        if (!in_range(ch)) continue;
        const int cnt = static_cast<int>(
            static_cast<std::uint32_t>(ko::datamod::ModuleCell<std::uint32_t>(r.num_ave, ch, 0)));
        kelvane3_div_average_diff(r.event, nullptr, r.num_event, ch);
        for (int z = 0; z < r.cases.count; ++z)
            kelvane3_div_average_diff3d(r.error, r.num_error, ch, z, 1, cnt, norm);
        kelvane3_div_average_masked3d(r.est, r.num_est, ch, 0);
    }
}

bool ServoTail::measure_group(int q) {
    if (!set_up_group(q)) return false;
    CapturePass p;
    p.cn = r.cn;
    p.path = r.path;
    p.num_pass = std::max(r.m->num_pass, 1);
    p.caller_set_up = true;
    p.read_cards = cards_to_read(q);
    p.pass_done = [&](int) { return scan_group(q); };
    if (capture(p) != CaptureResult::Done) return false;
    if (r.m->average) divide_averages(q);
    return true;
}

// The run flags back and the error averages in ADC units: 0 or -1.
int ServoTail::finish() {
    if (flags && !flags->restore()) return -1;
    if (r.m->average) {
        const int f = klv3_get_nbits_frac_be(r.path, 0);
        if (f < 0) {
            sv_printf(r.cn, "! ERROR getting the back end's fraction bits: %s\n",
                      klv3_get_error_message());
            return -1;
        }
        scale_mod(r.error, std::ldexp(1.0, -f));
    }
    return 0;
}

} // namespace

int measure_servo_tail(int cn, int path, const MeasureServoTail &m) {
    ServoTail st;
    st.r.cn = cn;
    st.r.path = path;
    st.r.m = &m;
    if (const int rc = st.check_inputs(); rc < 0) return rc;
    if (!st.make_work_arrays()) return -1;
    if (!make_modules(st.r, st.first, st.last)) {
        stopped(cn); // a clear cut short by the stop
        return -1;
    }
    for (int q = 0; q < st.r.cpc; ++q) {
        if (!st.group_used(q)) continue;
        if (!st.measure_group(q)) return -1;
    }
    return st.finish();
}

} // namespace ko::calib
