// Reset-tail measurement.

#include "calib/resets/reset_tail.h"

#include "datamod/module_rows.h"

#include "calib/common/calib_accum.h"
#include "calib/common/calib_common.h"
#include "calib/common/calib_playback.h"
#include "calib/common/calib_setup.h"
#include "calib/common/scope_path.h"
#include "calib/common/stream_walk.h"
#include "calib/resets/reset_tail_files.h"
#include "common/stop_question.h"
#include "common/string_printf.h"
#include "klv3/readout/kelvane3_scope_read.h"
#include "klv3/scope/kelvane3_scope_mode.h"
#include "klv3/system/kelvane3.h"
#include "klv3/transport/kelvane3_error.h"
#include "session_api/session_api.h"
#include "unified/module/app_module.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <new>
#include <type_traits>

namespace ko::calib {

namespace {

constexpr int kRanges = 17;        // coarse ranges 0..15, then all
constexpr int kDebugResets = 1024; // rows of the trigger debug modules
constexpr std::size_t kRootMax = 100;
// A reset whose back (its last sample at 0) lies more than this many
// samples after the search start is taken for a fault and not used.
constexpr int kMaxBackDelay = 100;
// A second reset from this many samples after the end of one makes the
// first unusable.
constexpr int kSecondResetFrom = 5;
// The channels scanned together go through the capture in stretches of
// 128 K words (at least 4096 samples), each read from memory once.
constexpr int kStretchWords = 1 << 17, kMinStretch = 4096;
// The table files hold the tail as 4 x ADC codes.
constexpr double kTableScale = 4.0;
// A reset's end level is the mean of its last 128 samples.
constexpr int kEndLevelSamples = 128;
// The verdicts on a reset in phase 2: used, an event (or glitch) found in
// it, not usable.
constexpr int kUse = 0, kEventFound = 1, kUnusable = 2;
// The event search's states (their numbers are drawn in the debug modules).
enum class EventState {
    Idle = 0,      // waiting for the first difference to pass the threshold
    Armed = 1,     // waiting for the second difference to turn
    Falling = 2,   // an event found: waiting for the first difference to fall
    GlitchHold = 3 // resting after a glitch
};
// The glitch difference is taken from this many samples after x, across
// glitch-sep samples; after a glitch the search rests kGlitchHold samples.
constexpr int kGlitchFrom = 8;
constexpr int kGlitchHold = 60;

std::string root_of(const std::string &s) {
    return s.substr(0, kRootMax);
}

// Row `row` of a double module, copied out (empty when refused).
ko::datamod::ModuleRow<double> drow(MOD_IMAGE *m, int row) {
    ko::datamod::ModuleRow<double> r;
    (void)r.load(m, row, 0, DATA_DOUBLE);
    return r;
}
ko::datamod::ModuleCell<std::uint32_t> cnt(MOD_IMAGE *m, int x, int y) {
    return {m, x, y};
}

// The range checks, in the order the command makes them: false after the
// line.
bool check(int cn, const MeasureResetTail &m, int n) {
    if (m.pre < 1 || m.pre > 2000) {
        sv_printf(cn, "! ERROR: Expected pre in range 1..2000 not %d\n", m.pre);
        return false;
    }
    if (m.post < 1024 || m.post > 20000) {
        sv_printf(cn, "! ERROR: Expected post in range 1024..20000 not %d\n", m.post);
        return false;
    }
    if (m.col_sat < 0) {
        sv_printf(cn, "! ERROR : expected colour saturation control > 0, not %d\n", m.col_sat);
        return false;
    }
    // The persistence images are 65536 / scale-reset rows high.
    if (m.scale_reset < 1) {
        sv_printf(cn, "! ERROR : expected scale-reset > 0, not %d\n", m.scale_reset);
        return false;
    }
    if (m.event_thres < 0) {
        sv_printf(cn, "! ERROR : expected Event Threshold > 0, not %d\n", m.event_thres);
        return false;
    }
    if (m.rise_time < 5 || m.rise_time > 50) {
        sv_printf(cn, "! ERROR : expected 5 <= Rise time  <= 50 , not %d\n", m.rise_time);
        return false;
    }
    if (m.src && !check_chan(cn, "chan", *m.src, n)) return false;
    if (m.glitch_thres < -10000 || m.glitch_thres > 0) {
        sv_printf(cn, "! ERROR : expected %d <= glitch_thres <= %d , not %d\n", -10000, 0,
                  m.glitch_thres);
        return false;
    }
    if (m.script && !m.files) {
        sv_printf(cn, "! ERROR: Must specify files qualifier to generate scripts\n");
        return false;
    }
    if (m.first && !check_chan(cn, "first", *m.first, n)) return false;
    if (m.last && !check_chan(cn, "last", *m.last, n)) return false;
    if (m.glitch_sep < 1 || m.glitch_sep > 19) {
        sv_printf(cn, "! ERROR : expected 1 <= glitch-sep < 20 , not %d\n", m.glitch_sep);
        return false;
    }
    if (m.fit_ramp) {
        const int lo = m.pre + m.post / 3, hi = m.pre + (7 * m.post) / 8;
        if (*m.fit_ramp < lo || *m.fit_ramp > hi) {
            sv_printf(cn,
                      "! ERROR: Expected fit ramp=%d in range %d to %d measure from beginning of "
                      "data module\n",
                      *m.fit_ramp, lo, hi);
            return false;
        }
    }
    return true;
}

} // namespace

struct ResetTail::Modules {
    ko::module::ModuleSet links;
    std::vector<MOD_IMAGE *> persist1, persist2, multi, multi_sd, multi_diff, multi_num;
    MOD_IMAGE *num_multi = nullptr, *raw_ave = nullptr, *ave = nullptr, *stdev = nullptr,
              *num_raw = nullptr, *num_ave = nullptr, *num_diff = nullptr, *diff_ave = nullptr;
    std::array<MOD_IMAGE *, 4> debug{}; // inp, diff1, diff2, armed
};

ResetTail::ResetTail(int cn, const MeasureResetTail &m, int num_chan)
    : cn_(cn), m_(m), n_(num_chan), w_(m.pre + m.post), rt_(m.rise_time), ns_(m.sum4   ? 4
                                                                              : m.sum2 ? 2
                                                                                       : 1),
      ext_(w_ + 2 * m.rise_time +
           (m.sum4   ? 4
            : m.sum2 ? 2
                     : 1) -
           1),
      mods_(std::make_unique<Modules>()) {
    work_.assign(static_cast<std::size_t>(ext_), 0);
    copy_.assign(static_cast<std::size_t>(ext_), 0);
    mask_.assign(static_cast<std::size_t>(w_), 1);
    search_start_.assign(static_cast<std::size_t>(n_), 0);
    end_level_.assign(static_cast<std::size_t>(n_), 0.0);
}

ResetTail::~ResetTail() = default;

bool ResetTail::make_modules() {
    Modules &d = *mods_;
    const int cn = cn_, n = n_, w = w_;
    // A no-collect run adds to what the modules hold.
    const ko::module::Clear clear =
        m_.no_collect ? ko::module::Clear::Keep : ko::module::Clear::Zero;
    auto each = [&](std::vector<MOD_IMAGE *> &v) {
        v.assign(static_cast<std::size_t>(n), nullptr);
    };
    // Each image is made and cleared: many large ones take a while, so the
    // stop (^C, the client gone) is asked before each, and during each clear.
    auto make = [&](const std::string &name, int x, int y, const char *x_label, const char *y_label,
                    int type, ko::module::Clear how) -> MOD_IMAGE * {
        if (stopped(cn)) return nullptr;
        MOD_IMAGE *made = d.links.make(cn, name, x, y, x_label, y_label, type, how);
        if (!made) stopped(cn);
        return made;
    };
    if (m_.persist) {
        const std::string root = root_of(*m_.persist);
        const int h = 65536 / m_.scale_reset;
        each(d.persist1), each(d.persist2);
        for (int c = 0; c < n; ++c) {
            auto &p1 = d.persist1[static_cast<std::size_t>(c)];
            auto &p2 = d.persist2[static_cast<std::size_t>(c)];
            p1 = make(ko::string_printf("%s_phase1_%02d", root.c_str(), c), w, h, "Time",
                      "ADC Value", 0, clear);
            if (!p1) return false;
            p2 = make(ko::string_printf("%s_phase2_%02d", root.c_str(), c), w, h, "Time",
                      "ADC Value", 0, clear);
            if (!p2) return false;
        }
    }
    if (m_.multi_ave) {
        const std::string root = root_of(*m_.multi_ave);
        each(d.multi), each(d.multi_sd), each(d.multi_diff), each(d.multi_num);
        for (int c = 0; c < n; ++c) {
            const auto i = static_cast<std::size_t>(c);
            d.multi[i] = make(ko::string_printf("%s_%02d", root.c_str(), c), w, kRanges, "Time",
                              "ADC Value", 2, clear);
            if (!d.multi[i]) return false;
            d.multi_sd[i] = make(ko::string_printf("%s_stdev_%02d", root.c_str(), c), w, kRanges,
                                 "Time", "ADC Value", 2, clear);
            if (!d.multi_sd[i]) return false;
            if (!m_.diffs) continue;
            d.multi_diff[i] = make(ko::string_printf("%s_diff_%02d", root.c_str(), c), w, kRanges,
                                   "Time", "ADC Value", 2, clear);
            if (!d.multi_diff[i]) return false;
            d.multi_num[i] = make(ko::string_printf("%s_num_%02d", root.c_str(), c), w, kRanges,
                                  "Time", "ADC Value", 0, clear);
            if (!d.multi_num[i]) return false;
        }
        d.num_multi = make(ko::string_printf("num_multi_ave%d", n), n, kRanges, "Chan", "ADC Value",
                           0, clear);
        if (!d.num_multi) return false;
    }
    const std::string root = root_of(m_.average);
    d.raw_ave = make(root + "_raw_ave", w, n, "Time", "ADC Value", 2, clear);
    if (!d.raw_ave) return false;
    d.ave = make(root + "_ave", w, n + 1, "Time", "ADC Value", 2, clear);
    if (!d.ave) return false;
    d.stdev = make(root + "_stdev", w, n, "Time", "ADC Value", 2, clear);
    if (!d.stdev) return false;
    d.num_raw = make(ko::string_printf("num_raw_ave%d", n), n, 1, "Chan", "Unused", 0, clear);
    if (!d.num_raw) return false;
    d.num_ave = make(ko::string_printf("num_ave%d", n), n, 1, "Chan", "Unused", 0, clear);
    if (!d.num_ave) return false;
    if (m_.diffs) {
        d.num_diff = make(ko::string_printf("num_diff%d", n), w, n, "Time", "Chan", 0, clear);
        if (!d.num_diff) return false;
        d.diff_ave = make(root + "_diff_ave", w, n + 1, "Time", "Chan", 2, clear);
        if (!d.diff_ave) return false;
    }
    if (m_.debug_trig) {
        const std::string droot = root_of(*m_.debug_trig);
        const char *kinds[4] = {"inp", "diff1", "diff2", "armed"};
        for (int k = 0; k < 4; ++k) {
            MOD_IMAGE *x = make(droot + "_" + kinds[k], w + 2 * rt_, kDebugResets, "Time",
                                "ADC Value", 2, ko::module::Clear::Zero);
            if (!x) return false;
            d.debug[static_cast<std::size_t>(k)] = x;
        }
    }
    return true;
}

// The event search of phase 2 in the window of the reset ending at i (its
// samples and those beyond it in copy_, the residual in work_, the back of
// the reset at window position z, searched from `from`): the verdict (kUse,
// kEventFound for an event or glitch, kUnusable) and, in event_at, the window position of the
// last event found.
int ResetTail::check_events(int i, int reset_no, int from, int z, int &event_at) {
    const int pre = m_.pre;
    if (z - from > kMaxBackDelay) {
        say("# Funny reset %d reached 0 again at time %d, offset\n", reset_no, i - pre + z);
        return kUnusable;
    }
    switch (ns_) {
    case 4:
        return event_scan<4>(z, reset_no, event_at);
    case 2:
        return event_scan<2>(z, reset_no, event_at);
    default:
        return event_scan<1>(z, reset_no, event_at);
    }
}

// The two-difference trigger over the residual from z + rise-time + 1 on:
// kUse, or kEventFound when an event or a glitch was found.
template <int NS> int ResetTail::event_scan(int z, int reset_no, int &event_at) {
    const int w = w_, rt = rt_, half = rt / 2, T = m_.event_thres;
    const int G = m_.glitch_thres, S = m_.glitch_sep;
    const int *wk = work_.data();
    const std::array<MOD_IMAGE *, 4> &dbg = mods_->debug;
    const bool debug = dbg[0] && reset_no < kDebugResets;
    const int end = w + rt;
    auto first_diff = [&](int x) {
        int d1 = 0;
        for (int k = 0; k < NS; ++k) d1 += wk[x + k + half] - wk[x + k - half];
        return d1;
    };
    auto second_diff = [&](int x) {
        int d2 = 0;
        for (int k = 0; k < NS; ++k) d2 += wk[x + k + rt] - 2 * wk[x + k] + wk[x + k - rt];
        return d2;
    };
    // While the detector is idle nothing happens at x unless d1
    // passes T or a glitch shows, so idle stretches are passed by a search
    // for the next such x, in blocks the compiler can vectorise.  The
    // glitch difference exists while x + 8 + S stays inside the residual.
    const int glitch_end = G != 0 ? std::min(end, w + 2 * rt - kGlitchFrom - S) : 0;
    auto next_hit = [&](int x) {
        constexpr int kBlock = 32;
        // From x to x1, with or without the glitch detector: the first x
        // where something happens, or x1.
        auto search = [&](int x, int x1, auto glitch) {
            for (; x + kBlock <= x1; x += kBlock) {
                int hit = 0;
                for (int k = 0; k < kBlock; ++k) {
                    const int y = x + k;
                    hit |= first_diff(y) > T;
                    if constexpr (glitch) hit |= wk[y + kGlitchFrom + S] - wk[y + kGlitchFrom] < G;
                }
                if (hit) break;
            }
            for (; x < x1; ++x) {
                if (first_diff(x) > T) return x;
                if constexpr (glitch)
                    if (wk[x + kGlitchFrom + S] - wk[x + kGlitchFrom] < G) return x;
            }
            return x1;
        };
        if (x < glitch_end) {
            x = search(x, glitch_end, std::true_type{});
            if (x < glitch_end) return x;
        }
        return search(x, end, std::false_type{});
    };
    int v = kUse, hold = 0, prev_d2 = 0;
    EventState state = EventState::Idle;
    for (int x = z + rt + 1; x < end; ++x) {
        if (state == EventState::Idle && !debug) {
            const int h = next_hit(x);
            if (h >= end) break;
            if (h > x) {
                prev_d2 = second_diff(h - 1);
                x = h;
            }
        }
        int d1 = 0, d2 = 0;
        for (int k = 0; k < NS; ++k) {
            d1 += wk[x + k + half] - wk[x + k - half];
            d2 += wk[x + k + rt] - 2 * wk[x + k] + wk[x + k - rt];
        }
        if (G != 0 && state == EventState::Idle) {
            const int g = x + kGlitchFrom + S < w + 2 * rt
                              ? wk[x + kGlitchFrom + S] - wk[x + kGlitchFrom]
                              : 0;
            if (g < G) {
                say("# Rejecting event due to reset glitch at time \n");
                hold = kGlitchHold;
                state = EventState::GlitchHold;
                v = kEventFound;
            }
        }
        switch (state) {
        case EventState::Idle:
            if (d1 <= T) break;
            state = EventState::Armed;
            [[fallthrough]];
        case EventState::Armed:
            if (d2 > 0 || prev_d2 <= 0) break; // still rising: stay armed
            // The second difference has crossed to zero or below: an event.
            if (m_.diffs)
                for (int y = std::max(x - rt, 0); y < std::min(x + 3 * rt, w); ++y) mask_[y] = 0;
            event_at = x;
            v = kEventFound;
            state = d1 >= T / 2 ? EventState::Falling : EventState::Idle;
            break;
        case EventState::Falling:
            if (d1 < T / 2) state = EventState::Idle;
            break;
        case EventState::GlitchHold:
            if (--hold <= 0) state = EventState::Idle;
            break;
        }
        if (debug) {
            const double vals[4] = {static_cast<double>(wk[x]), static_cast<double>(d1),
                                    static_cast<double>(d2), 50.0 * static_cast<int>(state)};
            for (int k = 0; k < 4; ++k)
                ko::datamod::ModuleCell<double>(dbg[static_cast<std::size_t>(k)], x, reset_no) =
                    vals[k];
        }
        prev_d2 = d2;
    }
    return v;
}

ResetTail::Marks &ResetTail::marks(const TailStream &s) {
    for (const std::unique_ptr<Marks> &m : marks_)
        if (m->dig == s.dig && m->inc == s.inc && m->num_t == s.num_t) return *m;
    auto m = std::make_unique<Marks>();
    m->dig = s.dig;
    m->inc = s.inc;
    m->num_t = s.num_t;
    m->prev = s.num_t > 0 ? s.dig[0] : 0;
    marks_.push_back(std::move(m));
    return *marks_.back();
}

void ResetTail::index_to(Marks &m, int to) {
    to = std::min(to, m.num_t);
    const std::uint16_t *d = m.dig;
    const std::ptrdiff_t inc = m.inc;
    std::uint16_t prev = m.prev;
    // Blocks without a change (most of them) are passed after one test of
    // the whole block.
    constexpr int kBlock = 64;
    int t = m.done;
    for (; t + kBlock <= to; t += kBlock) {
        const std::uint16_t *b = d + t * inc;
        std::uint16_t diff = 0;
        for (int k = 0; k < kBlock; ++k) diff |= static_cast<std::uint16_t>(b[k * inc] ^ prev);
        if (diff != 0)
            for (int k = 0; k < kBlock; ++k)
                if (b[k * inc] != b[(k - 1) * inc]) m.at.push_back(t + k);
        prev = b[(kBlock - 1) * inc];
    }
    for (; t < to; ++t) {
        const std::uint16_t now = d[t * inc];
        if (now != prev) m.at.push_back(t);
        prev = now;
    }
    m.prev = prev;
    m.done = std::max(m.done, to);
}

void ResetTail::say(const char *f, ...) {
    va_list ap;
    va_start(ap, f);
    const std::string line = ko::string_vprintf(f, ap);
    va_end(ap);
    if (line.empty()) return;
    said_->text += line;
    said_->ends.push_back(said_->text.size());
}

void ResetTail::scan(int phase, int pass, int chan, const TailStream &s) {
    const TailChannel c{chan, s};
    scan(phase, pass, std::span(&c, 1), false);
}

void ResetTail::scan(int phase, int pass, std::span<const TailChannel> chans, bool finish_each) {
    Modules &d = *mods_;
    const int pre = m_.pre, post = m_.post, w = w_;
    std::vector<Cursor> cur(chans.size());
    if (saids_.size() < chans.size()) saids_.resize(chans.size());
    for (std::size_t k = 0; k < chans.size(); ++k) {
        Cursor &c = cur[k];
        c.chan = chans[k].chan;
        c.stream = chans[k].stream;
        c.marks = &marks(c.stream);
        c.said = &saids_[k];
        c.said->text.clear();
        c.said->ends.clear();
        c.i = pre;
        const auto ci = static_cast<std::size_t>(c.chan);
        if (phase == 0) {
            c.start = std::max(m_.search_delay, 0);
        } else if (pass == 0) {
            ko::datamod::ModuleRow<double> raw = drow(d.raw_ave, c.chan);
            // A row that cannot be read (its module cut meanwhile): the
            // search starts at 0, and finds no events (search_events).
            if (raw.size() < w) {
                search_start_[ci] = end_level_[ci] = 0;
                c.start = 0;
                c.end_level = 0;
                continue;
            }
            int start = 0;
            if (m_.search_delay >= 0) {
                start = m_.search_delay;
            } else {
                // The end of the reset's zero plateau.
                for (int x = 0; x < post; ++x)
                    if (raw[pre + x] == 0.0) start = x;
            }
            double e = 0;
            for (int x = w - 16; x < w; ++x) e += raw[x];
            e *= 0.0625;
            for (int x = 0; x < w; ++x) raw[x] -= e;
            (void)raw.store();
            search_start_[ci] = start;
            end_level_[ci] = e;
            c.start = start;
        } else {
            c.start = search_start_[ci];
        }
        c.end_level = end_level_[ci];
    }
    // The channels go through the capture together, a stretch at a time
    // (the mark index built as they go), so that each stretch is read from
    // memory once for all of them.  The trigger debug modules share their
    // rows between channels, and the persistence views' dotted edges move
    // on from one reset to the next whatever its channel: with either,
    // one channel after the other.
    const bool together = !d.debug[0] && d.persist1.empty();
    int num_t = 0, inc = 1;
    for (const Cursor &c : cur)
        num_t = std::max(num_t, c.stream.num_t), inc = std::max(inc, c.stream.inc);
    const int stretch = std::max(kMinStretch, kStretchWords / inc);
    // The stop (^C, the client gone) is asked before each stretch and each
    // channel as well as at each reset (advance): a stopped scan leaves
    // the rest of the capture, and its channels are not finished.
    if (together) {
        for (int to = 0; to < num_t;) {
            if (ko::stop_requested()) return;
            to = to > num_t - stretch ? num_t : to + stretch;
            for (Cursor &c : cur) index_to(*c.marks, to);
            for (Cursor &c : cur) advance(phase, c);
        }
    } else {
        for (Cursor &c : cur) {
            if (ko::stop_requested()) return;
            index_to(*c.marks, num_t);
            advance(phase, c);
        }
    }
    if (ko::stop_requested()) return;
    resets_ = 0;
    for (Cursor &c : cur) {
        resets_ += c.resets;
        std::size_t b = 0;
        for (const std::size_t e : c.said->ends) {
            sv_printf(cn_, "%.*s", static_cast<int>(e - b), c.said->text.data() + b);
            b = e;
        }
        if (finish_each) finish(phase, c.chan);
    }
}

namespace {

// The reset flag and the ADC sample of a channel's stream at t.
bool reset_at(const TailStream &s, int t) {
    return (s.dig[static_cast<std::ptrdiff_t>(t) * s.inc] & s.reset_mask) != 0;
}
int adc_at(const TailStream &s, int t) {
    return static_cast<int>(s.ana[static_cast<std::ptrdiff_t>(t) * s.inc]);
}
// The coarse ADC range of a sample: its top 4 bits.
int coarse_range(int adc) {
    return adc >> 12;
}

} // namespace

void ResetTail::advance(int phase, Cursor &cur) {
    if (cur.done) return;
    const TailStream &s = cur.stream;
    const int post = m_.post;
    said_ = cur.said;
    const Marks &mk = *cur.marks;
    const int lim = s.num_t - post - 1;
    // The resets are taken while the index reaches past what each reads:
    // the window after the end, and what the event search reads beyond.
    const int reach = std::max(post, ext_ - m_.pre);
    for (int &i = cur.i;;) {
        // Each reset adds to whole images: the stop is asked at each.
        if (ko::stop_requested()) {
            cur.done = true;
            return;
        }
        const int end = next_reset_end(cur, lim);
        if (end < 0) {
            cur.done = mk.done >= std::min(lim, s.num_t);
            return;
        }
        if (mk.done < s.num_t && end + reach >= mk.done) return;
        i = end;
        note_range(cur);
        if (const int extra = second_reset(cur); extra >= 0) {
            say("# Ignoring reset %d on chan %d time %d as found extra reset within post "
                "time at offset %d\n",
                cur.resets, cur.chan, i, extra);
            i += post + 1;
            continue;
        }
        if (phase == 0)
            accumulate_unfiltered(cur);
        else
            take_filtered(cur);
        i += post + 1;
        ++cur.resets;
    }
}

std::size_t ResetTail::change_from(const Cursor &cur, int t) {
    const std::vector<int> &chg = cur.marks->at;
    return static_cast<std::size_t>(std::lower_bound(chg.begin(), chg.end(), t) - chg.begin());
}

// The next reset end (mark set at t - 1, clear at t) from cur.i on and
// before lim, found from where the mark words change; a reset's start
// (clear at t - 1, set at t) seen on the way gives its coarse range
// (multi-ave by the start level).  -1 when there is none (yet).  A search
// from the same cur.i goes on where the last one stopped (at the end it
// found, or past the changes indexed then).
int ResetTail::next_reset_end(Cursor &cur, int lim) {
    const TailStream &s = cur.stream;
    const std::vector<int> &chg = cur.marks->at;
    const bool starts = m_.multi_ave.has_value() && !m_.by_end_level;
    std::size_t k = cur.scan_i == cur.i ? cur.scan_k : change_from(cur, cur.i);
    for (; k < chg.size() && chg[k] < lim; ++k) {
        const int c = chg[k];
        const bool was = reset_at(s, c - 1), now = reset_at(s, c);
        if (!was && now) {
            if (starts && c - 1 >= cur.i) cur.range = coarse_range(adc_at(s, c - 1));
        } else if (was && !now) {
            break;
        }
    }
    cur.scan_i = cur.i;
    cur.scan_k = k;
    return k < chg.size() && chg[k] < lim ? chg[k] : -1;
}

// The coarse range of the reset ending at cur.i: at a new reset starting
// right after it, or by-end-level samples from its end.
void ResetTail::note_range(Cursor &cur) const {
    const TailStream &s = cur.stream;
    const int i = cur.i;
    const bool starts = m_.multi_ave.has_value() && !m_.by_end_level;
    if (starts && reset_at(s, i + 1)) cur.range = coarse_range(adc_at(s, i));
    if (m_.by_end_level) {
        // The offset is any integer the session gives.
        const long long k = static_cast<long long>(i) + *m_.by_end_level;
        if (k >= 0 && k < s.num_t) cur.range = coarse_range(adc_at(s, static_cast<int>(k)));
    }
}

// The offset of a second reset from the 5th sample after the end at cur.i
// on, within post; -1 when there is none.
int ResetTail::second_reset(const Cursor &cur) const {
    const TailStream &s = cur.stream;
    const std::vector<int> &chg = cur.marks->at;
    const int i = cur.i, post = m_.post;
    if (post > kSecondResetFrom && reset_at(s, i + kSecondResetFrom)) return kSecondResetFrom;
    for (std::size_t k = change_from(cur, i + kSecondResetFrom + 1);
         k < chg.size() && chg[k] < i + post; ++k)
        if (reset_at(s, chg[k])) return chg[k] - i;
    return -1;
}

// Phase 1: every reset into the persistence and the unfiltered average.
void ResetTail::accumulate_unfiltered(const Cursor &cur) {
    Modules &d = *mods_;
    const TailStream &s = cur.stream;
    const int i = cur.i, chan = cur.chan;
    if (!d.persist1.empty())
        kelvane3_accumulate_persist(0, s.dig, s.ana, i, d.persist1[static_cast<std::size_t>(chan)],
                                    m_.pre, m_.post, 0, m_.scale_reset, m_.col_sat, s.reset_mask, 0,
                                    0, s.inc, 0, 0);
    kelvane3_accumulate_ave(s.ana, i, d.raw_ave, nullptr, m_.pre, m_.post, chan, 0.0, s.inc);
    ++cnt(d.num_raw, chan, 0);
}

// Phase 2: the reset's verdict (the minimum level, the event search), the
// differences with the events masked out, and the average of the resets
// without events.
void ResetTail::take_filtered(Cursor &cur) {
    const TailStream &s = cur.stream;
    const int i = cur.i, post = m_.post, pre = m_.pre;
    const int reset_no = cur.resets;
    int v = kUse, event_at = 0;
    if (!m_.diffs && m_.min_level >= 0)
        for (int k = cur.start; k < post; ++k)
            if (adc_at(s, i + k) <= m_.min_level) {
                v = kUnusable;
                break;
            }
    if (m_.diffs) {
        // The differences leave out the samples at or below the minimum.
        std::fill(mask_.begin(), mask_.end(), 1);
        if (m_.min_level >= 0)
            for (int k = 0; k < post; ++k)
                if (adc_at(s, i + k) <= m_.min_level) mask_[static_cast<std::size_t>(pre + k)] = 0;
    }
    if (m_.event_thres > 0) {
        if (i + (ext_ - pre) > s.num_t) {
            say("# Ignoring reset %d on chan %d time %d as its event search passes the "
                "end of the capture\n",
                reset_no, cur.chan, i);
            return;
        }
        v = std::max(v, search_events(cur, event_at));
    }
    auto ignore = [&] {
        say("# Ignoring reset %d on chan %d time %d as found event within post time at "
            "offset %d\n",
            reset_no, cur.chan, i, event_at);
    };
    if (m_.diffs) {
        if (v == kUnusable) {
            ignore();
            return;
        }
        accumulate_diffs(cur);
    }
    if (v != kUse) {
        ignore();
        return;
    }
    accumulate_filtered(cur);
}

// The event search of the reset ending at cur.i: the window and what lies
// beyond it copied once (the only strided read of the capture); the
// residual from the phase-1 average (which no longer holds its end level)
// in the window, the raw samples beyond, where the event search reads
// them.  The verdict of check_events.
int ResetTail::search_events(const Cursor &cur, int &event_at) {
    const TailStream &s = cur.stream;
    const int i = cur.i, pre = m_.pre, w = w_, inc = s.inc;
    const std::uint16_t *a = s.ana + static_cast<std::ptrdiff_t>(i - pre) * inc;
    const ko::datamod::ModuleRow<double> raw = drow(mods_->raw_ave, cur.chan);
    if (raw.size() < w) return kUnusable;
    std::uint16_t *cp = copy_.data();
    int *wk = work_.data();
    for (int x = 0; x < ext_; ++x) cp[x] = a[static_cast<std::ptrdiff_t>(x) * inc];
    // The back of the reset: the last sample at exactly 0 from the search
    // start on (before the end of the event scan).
    constexpr int kZeroBlock = 64;
    const int from = pre + cur.start, to = w + rt_;
    int back = from;
    for (int x1 = to; x1 > from;) {
        // Blocks from the end, each first tested as a whole.
        const int x0 = std::max(from, x1 - kZeroBlock);
        int zero = 0;
        for (int x = x0; x < x1; ++x) zero |= cp[x] == 0;
        if (zero) {
            back = x1 - 1;
            while (cp[back] != 0) --back;
            break;
        }
        x1 = x0;
    }
    // The search reads the residual from the back of the reset on.
    for (int x = back + 1; x < w; ++x) wk[x] = static_cast<int>(cp[x] - raw[x]);
    for (int x = std::max(back + 1, w); x < ext_; ++x) wk[x] = cp[x];
    return check_events(i, cur.resets, from, back, event_at);
}

// The differences of the reset's samples, those masked left out, into the
// difference averages (and its coarse range's and the all-ranges row).
void ResetTail::accumulate_diffs(const Cursor &cur) {
    Modules &d = *mods_;
    const TailStream &s = cur.stream;
    const int i = cur.i, chan = cur.chan;
    const auto ci = static_cast<std::size_t>(chan);
    kelvane3_accumulate_diff(s.ana, i, mask_.data(), d.diff_ave, nullptr, d.num_diff, m_.pre,
                             m_.post, chan, 0.0, s.inc);
    if (m_.multi_ave && cur.range >= 0)
        for (int r : {cur.range, kRanges - 1})
            kelvane3_accumulate_diff(s.ana, i, mask_.data(), d.multi_diff[ci], nullptr,
                                     d.multi_num[ci], m_.pre, m_.post, r, 0.0, s.inc);
}

// A reset without events relative to its own end level into the second
// persistence, the average and deviation, and its coarse range's and the
// all-ranges rows.
void ResetTail::accumulate_filtered(const Cursor &cur) {
    Modules &d = *mods_;
    const TailStream &s = cur.stream;
    const int i = cur.i, chan = cur.chan, pre = m_.pre, post = m_.post;
    const auto ci = static_cast<std::size_t>(chan);
    // The window read once: from the copy when the event search made it.
    const bool copied = m_.event_thres > 0;
    const std::uint16_t *win = copied ? copy_.data() + pre : s.ana;
    const int at = copied ? 0 : i, step = copied ? 1 : s.inc;
    // The reset's own end level: the mean of its last kEndLevelSamples.
    std::int64_t sum = 0;
    for (int t = at + post - kEndLevelSamples; t < at + post; ++t)
        sum += win[static_cast<std::ptrdiff_t>(t) * step];
    const double level = static_cast<double>(sum) * (1.0 / kEndLevelSamples);
    if (!d.persist2.empty())
        kelvane3_accumulate_persist(0, s.dig, s.ana, i, d.persist2[ci], pre, post,
                                    static_cast<int>(level - cur.end_level), m_.scale_reset,
                                    m_.col_sat, s.reset_mask, 0, 0, s.inc, 0, 0);
    kelvane3_accumulate_ave(win, at, d.ave, d.stdev, pre, post, chan, level, step);
    ++cnt(d.num_ave, chan, 0);
    if (m_.multi_ave && cur.range >= 0) {
        const double base = m_.offset_multi ? level : 0.0;
        for (int r : {cur.range, kRanges - 1}) {
            kelvane3_accumulate_ave(win, at, d.multi[ci], d.multi_sd[ci], pre, post, r, base, step);
            ++cnt(d.num_multi, chan, r);
        }
    }
}

void ResetTail::finish(int phase, int chan) {
    Modules &d = *mods_;
    const auto ci = static_cast<std::size_t>(chan);
    if (phase == 0) {
        if (const auto k = cnt(d.num_raw, chan, 0); k > 0)
            kelvane3_divide_average(d.raw_ave, chan, static_cast<int>(k));
        return;
    }
    if (m_.diffs) {
        kelvane3_div_average_diff(d.diff_ave, nullptr, d.num_diff, chan);
        if (m_.multi_ave)
            for (int r = 0; r < kRanges; ++r) {
                sv_printf(cn_, "# dividing difference for row=%d\n", r);
                kelvane3_div_average_diff(d.multi_diff[ci], nullptr, d.multi_num[ci], r);
            }
    }
    if (const auto k = cnt(d.num_ave, chan, 0); k > 0)
        kelvane3_div_average_and_stdev(d.ave, d.stdev, chan, static_cast<int>(k));
    if (m_.multi_ave)
        for (int r = 0; r < kRanges; ++r)
            if (const auto k = cnt(d.num_multi, chan, r); k > 0)
                kelvane3_div_average_and_stdev(d.multi[ci], d.multi_sd[ci], r, static_cast<int>(k));
}

bool ResetTail::output(int path, int first, int last) {
    Modules &d = *mods_;
    const std::string root = root_of(m_.average);
    if (m_.files) {
        MOD_IMAGE *src = m_.diffs ? d.diff_ave : d.ave;
        const std::string name = root + (m_.diffs ? "_diff_ave" : "_ave");
        if (kelvane3_create_tail_files(cn_, first, last, m_.pre, m_.post, src, m_.files->c_str(),
                                       kTableScale, m_.fit_ramp.value_or(0), name.c_str()) < 0)
            return false;
    }
    if (m_.script && kelvane3_create_script(cn_, path, first, last, m_.pre, m_.post, d.stdev,
                                            (root + "_stdev").c_str(), m_.script->c_str(),
                                            m_.files->c_str(), m_.scale_sigma) < 0)
        return false;
    return true;
}

int measure_reset_tail(int cn, int path, const MeasureResetTail &m) {
    ScopePath sp;
    if (!open_scope_path(cn, path, ScopePathRules{}, sp)) return -1;
    const int n = sp.num_chan;
    KLV3ScopeModule *mod = sp.scope;
    if (!check(cn, m, n)) return -1;
    // The channel qualifiers were checked one by one among the other
    // arguments (their refusals keep that order); first and last override
    // the one channel.
    int first = 0, last = n - 1;
    if (m.src) first = last = *m.src;
    if (m.first) first = *m.first;
    if (m.last) last = *m.last;

    std::unique_ptr<ResetTail> rt;
    try {
        rt = std::make_unique<ResetTail>(cn, m, n);
    } catch (const std::bad_alloc &) {
        sv_printf(cn, "! ERROR: Insufficient memory for workspace buffer\n");
        return -1;
    }
    if (!rt->make_modules()) return -1;
    if (m.no_collect || first > last) return rt->output(path, first, last) ? 0 : -1;

    const int cpc = std::max(klv3_get_chans_per_card(path), 1);
    for (int phase = 0; phase < 2; ++phase) {
        CapturePass p;
        p.cn = cn;
        p.path = path;
        p.first_chan = first;
        p.last_chan = last;
        p.chans_per_card = cpc;
        p.num_pass = phase == 0 ? 1 : std::max(m.num_pass, 1);
        p.read_per_card = true;
        int half = 0, reset_offset = 0;
        CapturedStreams captured;
        captured.chans_per_card = cpc;
        p.setup = [&](int u) {
            half = u;
            if (kelvane3_calib_setup_inp(cn, path, u, &captured.first_stream, &captured.last_stream,
                                         &reset_offset, &captured.need_upper4, 0) < 0) {
                sv_printf(cn, "! Error setting scope multiplexers: %s\n", klv3_get_error_message());
                return -1;
            }
            return 0;
        };
        p.before_pass = [&](int pass) {
            sv_printf(cn, "# Enabling Scope mode, chans=%d..%d, pass = %d Phase %s\n",
                      kChansPerHalf * half, kChansPerHalf * half + kChansPerHalf - 1, pass,
                      phase == 0 ? "1 = unfiltered" : "2 = Events removed");
            // The second phase's first pass uses the data loaded last.
            if (m.playback && (phase == 0 || pass > 0) && !run_playback(cn, *m.playback, pass))
                return false;
            return true;
        };
        p.card_done = [&](int u, int pass, int card) {
            const int inc = klv3_scope_mod_get_inc(mod);
            rt->new_capture();
            // The card's channels are scanned together; each is finished
            // after its average's last pass.
            const bool finish = phase == 0 || pass == p.num_pass - 1;
            std::vector<TailChannel> chans;
            // The card's capture, copied out of the module once for all its channels.
            klv3::ScopeCapture cap;
            const bool walked =
                for_each_captured_channel(captured, u, card, first, last, [&](int ch, int st) {
                    TailStream ts;
                    ts.ana = cap.stream(mod, card, st);
                    const std::uint16_t *dig = nullptr;
                    int bit = 0;
                    const Klv3ScopeStream kind = cap.details(mod, card, st, nullptr, &bit, &dig);
                    if (!ts.ana || !dig || kind == Klv3ScopeStream_Error || inc < 1) {
                        // The channels before this one are taken as usual.
                        rt->scan(phase, pass, chans, finish);
                        sv_printf(cn, "! ERROR reading scope data pointers:'%s'\n",
                                  klv3_get_error_message());
                        return false;
                    }
                    ts.dig = dig;
                    ts.inc = inc;
                    ts.num_t = cap.num_t();
                    ts.reset_mask = static_cast<std::uint16_t>(1u << (bit + reset_offset));
                    chans.push_back({ch, ts});
                    return true;
                });
            if (!walked) return false;
            rt->scan(phase, pass, chans, finish);
            return !stopped(cn);
        };
        if (capture(p) != CaptureResult::Done) return -1;
    }
    return rt->output(path, first, last) ? 0 : -1;
}

} // namespace ko::calib
