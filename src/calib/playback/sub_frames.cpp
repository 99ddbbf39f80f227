// Sub-frame playback test data and its expectation.  See the header for
// the sizes; the numbers below are the rules of the data:
//
// - an event at sample t has its time stamp e = t + 24 and its four-sample
//   edge from t + 26; its sub-frame is (e mod P) / D, its frame e / L;
// - a frame change is seen by the electronics at the next event, so an
//   event whose successor lies in a later frame is counted there;
// - with time-stamp synchronisation codes, sample t mod P = 1 carries
//   0xFFFE (0xFFFD with a reset start) and t mod P = 10 carries 1 (2 with a
//   reset end); reset edges that would fall on them move to the next sample.

#include "calib/playback/sub_frames.h"
#include "common/string_printf.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <optional>
#include <utility>

namespace ko::calib {

namespace {

// The level each pass starts from and returns to after a reset. It must not be 0, because run()
// reads 0.0 in the level row as "not written yet".
constexpr double kBaseLevel = 100.0;
// Markers outside the 16-bit range. sf_stream_words() recognises a reset start by a level above
// 65536 and a reset end by one below 0, so no ordinary step of the staircase may reach either.
constexpr double kResetStart = 100000.0, kResetEnd = -100.0;
// Tested after an event has been added. With heights up to 4095 the staircase peaks at 64095 or
// less, below the reset start marker.
constexpr double kResetLevel = 60000.0;
constexpr int kAvoidBefore = 638, kAvoidAfter = 20;
constexpr std::int64_t kAvoidMinFrame = 3294;
// The largest height, height factor, depth or number of sine cycles taken:
// far beyond every useful value, and small enough that the heights and
// phases made of them stay finite and fit an int.
constexpr double kMaxReal = 1e6;

// The leading zeros leave the level unchanged until sample 26 of the event, and the ones carry the
// full step on to the end of the shape.
const std::array<double, kSfShapeLength> kShape = [] {
    std::array<double, kSfShapeLength> s{};
    s[26] = 0.1;
    s[27] = 0.35;
    s[28] = 0.6;
    for (int i = 29; i < kSfShapeLength; ++i) s[std::size_t(i)] = 1.0;
    return s;
}();

// One stream's pass over the level row.
class StreamPass {
  public:
    // The plan and the draw function are kept by reference and must outlive the pass. With
    // sync_on_zero, stream 0 alone carries the synchronisation codes.
    StreamPass(const SfGenPlan &p, int s, std::vector<SfChannel *> chans, std::span<double> level,
               const std::function<long()> &draw)
        : p_(p), s_(s), chans_(std::move(chans)), level_(level), draw_(draw),
          sync_(!p.sync_on_zero || s == 0) {}

    void run(const SayLine &say);
    bool has_sync() const { return sync_; }

  private:
    // A counted event: its energy bin, its sub-frame, and the frame it is booked in at present,
    // which move_previous() may change.
    struct Event {
        int k = 0, sf = 0, fe = 0;
    };

    // Drops samples outside the memory, so a reset close to either end needs no bounds checks of
    // its own.
    void put(std::int64_t i, double v) {
        if (i >= 0 && i < p_.T) level_[std::size_t(i)] = v;
    }
    // The second modulo brings a negative sample into range: with S = D = 100, sample -1 becomes
    // 9999 and so sub-frame 99, while sample 250 is in sub-frame 2.
    int sub_frame_of(std::int64_t u) const {
        const std::int64_t m = ((u % p_.P) + p_.P) % p_.P;
        return int(std::min<std::int64_t>(m / p_.D, p_.S - 1));
    }
    // Frame F is a valid result, the one that takes whatever lies beyond the last full frame, so
    // the arrays indexed with it need F + 1 frames.
    int frame_of(std::int64_t u) const { return int(std::clamp<std::int64_t>(u / p_.L, 0, p_.F)); }
    std::size_t mca_at(int k, int sf, int fe) const {
        return (std::size_t(fe) * std::size_t(p_.S) + std::size_t(sf)) * kSfEnergies +
               std::size_t(k);
    }
    std::size_t scaler_at(int i, int sf, int fe) const {
        return (std::size_t(fe) * std::size_t(p_.S) + std::size_t(sf)) * kSfScalers +
               std::size_t(i);
    }
    // The event's contributions to every channel of the stream, added
    // (sign 1) or taken off (sign -1) in frame fe.
    void count(const Event &ev, int fe, int sign) {
        // A sign of -1 becomes 2^32 - 1, and adding that to an unsigned counter takes one off.
        const auto d = static_cast<std::uint32_t>(sign);
        for (SfChannel *c : chans_) {
            c->mca[mca_at(ev.k, ev.sf, fe)] += d;
            const auto k = static_cast<std::uint32_t>(ev.k);
            // Scaler 3 counts every event, 4 those at or above the channel's threshold, and 5 and
            // 6 those inside the two windows, both limits included.
            c->scalers[scaler_at(3, ev.sf, fe)] += d;
            if (k >= c->good) c->scalers[scaler_at(4, ev.sf, fe)] += d;
            for (int w = 0; w < 2; ++w)
                if (c->win_lo[w] <= k && k <= c->win_hi[w])
                    c->scalers[scaler_at(5 + w, ev.sf, fe)] += d;
        }
    }
    // Rebooks the last event in frame fe, keeping its bin and sub-frame. An event in frame 0
    // followed by one in frame 1 ends up counted in frame 1. After a reset there is no previous
    // event, so nothing moves.
    void move_previous(int fe) {
        if (!prev_ || prev_->fe == fe) return;
        count(*prev_, prev_->fe, -1);
        count(*prev_, fe, 1);
        prev_->fe = fe;
    }
    double height(std::int64_t pos, int sf, int fe) const;
    std::int64_t draw_separation(std::int64_t pos, int fe);
    bool write_reset(std::int64_t &t);

    const SfGenPlan &p_;
    int s_;
    std::vector<SfChannel *> chans_;
    std::span<double> level_;
    const std::function<long()> &draw_;
    bool sync_;
    // The level reached by the events so far, counted from the last reset.
    double cur_ = kBaseLevel;
    int qmin_ = 0, qstep_ = 0;
    // The last event, as long as its frame may still change; empty at the start and after a reset.
    std::optional<Event> prev_;
};

// Height for an event at position pos of the pattern. Linear runs from lo towards hi: 100 to 3700
// with P = 10000 gives 1900 at pos 5000. The sine swings about the middle of the range, and its
// cycles per pattern are multiplied by fe + 1, so frame 1 has twice as many as frame 0.
double StreamPass::height(std::int64_t pos, int sf, int fe) const {
    const double lo = p_.hgt_min[std::size_t(s_)], hi = p_.hgt_max[std::size_t(s_)];
    switch (p_.heights) {
    case SfHeights::quantised:
        return double(qstep_) * sf + qmin_;
    case SfHeights::sine:
        return (lo + hi) / 2 + (hi - lo) / 2 *
                                   std::sin((fe + 1) * 2 * std::numbers::pi * p_.sine_cycles *
                                            double(pos) / double(p_.P));
    case SfHeights::linear:
        break;
    }
    return lo + (hi - lo) * double(pos) / double(p_.P);
}

// An exponential separation of mean 1 / q samples.
std::int64_t StreamPass::draw_separation(std::int64_t pos, int fe) {
    // The rate is modulated over the pattern, faster in later frames. A depth above 1 could make
    // it zero or negative, so it is held at 1e-8 or more before it is used as a divisor.
    double q = p_.rate;
    if (p_.separations == SfSeparations::modulated)
        q = std::max(1e-8, (1 + p_.depth * std::sin((fe + 1) * 2 * std::numbers::pi * double(pos) /
                                                    double(p_.P))) *
                               p_.rate);
    for (;;) {
        // Adding 1 to the draw gives u in (0, 1], which keeps the logarithm finite. For example u
        // = 0.5 at a rate of 0.01 gives 69 samples.
        const double u = (double(draw_()) + 1.0) * std::ldexp(1.0, -31);
        const double sep = std::floor(-std::log(u) / q + 0.5);
        // Longer than any memory: the rest of the stream is empty anyway.
        const auto s = std::int64_t(std::min(sep, double(p_.T) + 1.0));
        // Without pile-up, separations of 14 samples or less are drawn again, which uses up
        // further values of the generator.
        if (p_.separations != SfSeparations::random_no_pileup || s > 14) return s;
    }
}

// A reset at sample t; t moves past it.  True when the stream ends.
bool StreamPass::write_reset(std::int64_t &t) {
    // Held past the end of memory: no reset in the data.
    if (t >= p_.T) return true;
    const int w = p_.reset_width;
    // Expected reset ticks for scaler 1. They are corrected below wherever sf_stream_words() will
    // shift an edge, so the two functions must agree on the rules for samples 1 and 10.
    std::int64_t ticks = w + 12;
    std::int64_t u0 = t;
    // The start marker would fall on a synchronisation code and is written one sample later, so
    // the reset begins at t + 1 and lasts one tick less.
    if (sync_ && t % p_.P == 10) {
        u0 = t + 1;
        ticks = w + 11;
    }
    put(t, kResetStart);
    // Ramps from the current level to the base in w samples; from 60100 with w = 10 the step is
    // -6000. This reads cur_, so the caller may set it back to the base only afterwards.
    const double step = w > 0 ? (kBaseLevel - cur_) / w : 0.0;
    double v = cur_;
    std::int64_t k = t + 1;
    for (; k <= t + w && k < p_.T - 1; ++k) {
        put(k, v);
        v += step;
    }
    put(k, kBaseLevel);
    // The end marker falls on sample 1 of a pattern and will be moved on by one, which makes the
    // reset one tick longer.
    if (sync_ && (k + 1) % p_.P == 1) ++ticks;
    put(k + 1, kResetEnd);
    t = k + 2;
    for (SfChannel *c : chans_) {
        // One reset in scaler 2, then its ticks one by one in scaler 1, so that a reset crossing a
        // sub-frame or frame boundary is divided between both sides.
        c->scalers[scaler_at(2, sub_frame_of(u0 - 1), frame_of(u0 - 1))] += 1;
        for (std::int64_t u = u0; u < u0 + ticks; ++u)
            c->scalers[scaler_at(1, sub_frame_of(u - 1), frame_of(u))] += 1;
    }
    // Earlier events wrote their tails up to 175 samples ahead, possibly past this reset.
    // Overwriting as many samples with the base level removes them before new events are added on
    // top.
    for (int i = 0; i < kSfShapeLength; ++i) put(t + i, kBaseLevel);
    // Too little memory is left for further events. A reset written at run()'s limit leaves t at T
    // - 77, so it always ends the stream here.
    if (t >= p_.T - 99) {
        for (std::int64_t u = t; u < p_.T; ++u) put(u, kBaseLevel);
        return true;
    }
    return false;
}

// Walks the stream from sample 0, adding events to the level row and booking each in the channels'
// expectation at the same time. Each turn either steps over one sample where no event may start,
// or places an event and moves on by the separation, with a reset when the level is too high or
// the memory runs out.
void StreamPass::run(const SayLine &say) {
    // Scaler 0 holds the time stamps of a sub-frame over all R patterns, for example 100 x 5 =
    // 500. Frame F gets none.
    for (SfChannel *c : chans_)
        for (int fe = 0; fe < p_.F; ++fe)
            for (int sf = 0; sf < p_.S; ++sf)
                c->scalers[scaler_at(0, sf, fe)] = static_cast<std::uint32_t>(p_.D * p_.R);
    // The row is shared by all streams, and zeros left here mark the samples that no event has
    // reached yet.
    std::fill(level_.begin(), level_.end(), 0.0);
    const auto ss = std::size_t(s_);
    if (p_.heights == SfHeights::quantised) {
        qmin_ = int(p_.hgt_min[ss]);
        // Whole-number steps: 100 to 3700 over 100 sub-frames gives a step of 36, so the last
        // sub-frame has height 3664.
        qstep_ = (int(p_.hgt_max[ss]) - qmin_) / p_.S;
        say(ko::string_printf("# Quantised height, min %d, step %d\n", qmin_, qstep_));
    }
    // The latest start of the closing reset. plan_sub_frames() refuses sizes that would bring it
    // below 1.
    const std::int64_t T = p_.T, limit = T - p_.reset_width - 80;
    std::int64_t sep = p_.sep_min[ss];
    std::int64_t next_sync = 1;
    std::int64_t t = 0;
    while (t < T) {
        const std::int64_t e = t + 24;
        // No event may start while its edge would fall near a frame's first synchronisation code.
        // With L = 20000 the next one is at 20001, and t from 19339 to 19995 is stepped over.
        if (p_.avoid_frame_change && next_sync - kAvoidBefore < t + 25 &&
            t + 25 < next_sync + kAvoidAfter) {
            // Fills only unwritten samples, so the tail of an earlier event stays as it is.
            if (level_[std::size_t(t)] == 0.0) level_[std::size_t(t)] = cur_;
            ++t;
            continue;
        }
        // With a fixed time stamp, events start only where (t + 24) mod P equals it; a negative
        // value turns this off.
        if (p_.fixed_ts >= 0 && e % p_.P != p_.fixed_ts) {
            level_[std::size_t(t)] = cur_;
            ++t;
            continue;
        }
        // An edge that would not be complete before the end-of-memory
        // reset is not an event of the data: the stream ends there.
        if (t + 30 > limit) {
            t = limit;
            write_reset(t);
            break;
        }
        const int fe = frame_of(e);
        // Past the sync window: the next frame's sync (more than one
        // frame on after a long random separation).
        while (t + 25 >= next_sync + kAvoidAfter) next_sync += p_.L;
        // Must come before the new event replaces prev_, as its frame decides where the previous
        // one is counted.
        move_previous(fe);
        const std::int64_t pos = e % p_.P;
        const int sf = int(std::min<std::int64_t>(pos / p_.D, p_.S - 1));
        const double h = std::floor(height(pos, sf, fe));
        // The bin is clamped because it indexes the MCA array.
        const Event ev{int(std::clamp(h, 0.0, double(kSfEnergies - 1))), sf, fe};
        count(ev, fe, 1);
        prev_ = ev;
        // Linear separations instead keep the value that grows by one after each event.
        if (p_.separations != SfSeparations::linear) sep = draw_separation(pos, fe);
        for (int i = 0; i < kSfShapeLength && t + i < T; ++i) {
            double &l = level_[std::size_t(t + i)];
            // Samples already written hold the sum of earlier events, and unwritten ones start
            // from cur_. From level 100 a height of 500 gives 150, 275, 400 and 600 at samples 26
            // to 29. cur_ is raised only after this loop, or the unwritten samples would get the
            // height twice.
            l = kShape[std::size_t(i)] * h + (l != 0.0 ? l : cur_);
        }
        cur_ += h;
        bool ended = false;
        if (cur_ > kResetLevel) {
            // Leaves room for the edge to reach its full height, at sample 29 of the event, before
            // the reset starts.
            if (sep <= 34) sep = 35;
            t = std::min(t + sep, limit);
            ++sep;
            // A reset that would run into the guarded zone is held back at the present level until
            // the zone is over. With width 10 and the next code at 20001, a reset due at 19344 is
            // written at 20021, and the last event then counts in the frame reached there.
            if (p_.avoid_frame_change && t + p_.reset_width + 10 > next_sync - kAvoidBefore) {
                const std::int64_t to = std::min(next_sync + kAvoidAfter, T);
                for (; t < to; ++t) level_[std::size_t(t)] = cur_;
                move_previous(frame_of(t + 24));
            }
            ended = write_reset(t);
            // The event before a reset keeps its frame; the next event must not move it.
            prev_.reset();
            cur_ = kBaseLevel;
        } else {
            // Reaching the limit forces the closing reset, whatever the level is.
            t = std::min(t + sep, limit);
            if (t == limit) {
                ended = write_reset(t);
                prev_.reset();
                cur_ = kBaseLevel;
            } else {
                ++sep;
            }
        }
        // Linear separations run from the minimum to the maximum and start over; for stream 0 the
        // defaults give 100, 101 and so on to 400.
        if (sep > p_.sep_max[ss]) sep = p_.sep_min[ss];
        if (ended) break;
    }
}

} // namespace

std::span<const double> sf_event_shape() {
    return kShape;
}

std::uint16_t sf_plain_word(double level) {
    // The reset markers become full scale and zero. Levels from 65535 to 65536 are held at 65535,
    // so the conversion below cannot overflow.
    if (level > 65536.0) return 0xFFFF;
    if (level < 0.0) return 0x0000;
    return static_cast<std::uint16_t>(std::min(level, 65535.0));
}

std::optional<SfGenPlan> plan_sub_frames(const SfGenRequest &q, int num_streams,
                                         std::int64_t samples, double clock_period,
                                         const SayLine &say) {
    SfGenPlan p;
    p.N = num_streams;
    p.T = samples;
    p.S = q.sub_frames.value_or(100);
    p.D = q.ts_divide.value_or(100);
    p.F = q.num_tf.value_or(1);
    if (p.S < 1 || p.D < 1 || p.F < 1) {
        say(ko::string_printf(
            "! ERROR: sub-frames (%d), ts-divide (%d) and num-tf (%d) must be 1 or more\n", p.S,
            p.D, p.F));
        return std::nullopt;
    }
    p.reset_width = q.reset_width.value_or(10);
    if (p.reset_width < 0) {
        say(ko::string_printf("! ERROR: reset-width must be 0 or more, not %d\n", p.reset_width));
        return std::nullopt;
    }
    // A negative separation would move the pass backwards.
    if (q.min_sep && *q.min_sep < 0) {
        say(ko::string_printf("! ERROR: min-sep must be 0 or more, not %d\n", *q.min_sep));
        return std::nullopt;
    }
    // Heights are energies of a 4096-bin histogram and the sine's phase
    // must stay a finite angle: nothing but finite values of a sensible
    // size.
    const std::pair<const char *, std::optional<double>> reals[] = {{"min-hgt", q.min_hgt},
                                                                    {"max-hgt", q.max_hgt},
                                                                    {"vary-hgt", q.vary_hgt},
                                                                    {"sine", q.sine},
                                                                    {"mod-rate", q.mod_rate}};
    for (const auto &[name, value] : reals)
        if (value && !(std::isfinite(*value) && std::fabs(*value) <= kMaxReal)) {
            say(ko::string_printf("! ERROR: %s must be a finite number within -%g..%g, not %g\n",
                                  name, kMaxReal, kMaxReal, *value));
            return std::nullopt;
        }
    for (int s = 0; s < p.N; ++s) {
        // The default heights grow by 0.1 per stream unless vary-hgt is given, while requested
        // heights vary only when it is. Stream 2 by default gets 120 and 4440, the latter cut to
        // 4095.
        const double h = q.vary_hgt.value_or(0.1), v = q.vary_hgt.value_or(0.0);
        double lo = 100.0 * (1 + h * s), hi = 3700.0 * (1 + h * s);
        if (q.min_hgt) lo = *q.min_hgt * (1 + v * s);
        if (q.max_hgt) hi = *q.max_hgt * (1 + v * s);
        if (hi > 4095) {
            say(ko::string_printf("# Limitting hgt_max[%d]=%g to 4095\n", s, hi));
            hi = 4095;
        }
        // Checked again after scaling: a min-hgt of 1e6 with vary-hgt 1 passes the first test but
        // gives 2e6 for stream 1.
        if (!(std::fabs(lo) <= kMaxReal && std::fabs(hi) <= kMaxReal)) {
            say(ko::string_printf(
                "! ERROR: heights %g..%g of stream %d must be finite numbers within -%g..%g\n", lo,
                hi, s, kMaxReal, kMaxReal));
            return std::nullopt;
        }
        p.hgt_min.push_back(lo);
        p.hgt_max.push_back(hi);
        p.sep_min.push_back(q.min_sep.value_or(100 + 9 * s));
        p.sep_max.push_back(q.max_sep.value_or(400 + 39 * s));
    }
    // Quantised heights win when a sine is requested as well.
    if (q.quantised)
        p.heights = SfHeights::quantised;
    else if (q.sine) {
        p.heights = SfHeights::sine;
        p.sine_cycles = *q.sine;
    }
    if (q.mod_rate && !q.rand) {
        say("! ERROR: Please specify average rate as well using the rand qualifier\n");
        return std::nullopt;
    }
    if (q.rand) {
        // Written as a negation so that a NaN is refused too.
        if (!(*q.rand > 0) || !std::isfinite(*q.rand)) {
            say(ko::string_printf("! ERROR: rand must be a rate above 0 Hz, not %g\n", *q.rand));
            return std::nullopt;
        }
        // Hz times seconds gives events per sample: 1 MHz with a 10 ns clock is 0.01, a mean
        // separation of 100 samples.
        p.rate = clock_period * *q.rand;
        p.separations = q.no_pileup ? SfSeparations::random_no_pileup : SfSeparations::random;
        // Modulation takes precedence over no_pileup, so short separations are then not drawn
        // again.
        if (q.mod_rate) {
            p.separations = SfSeparations::modulated;
            p.depth = *q.mod_rate;
            say(ko::string_printf("# Modulates Random rate average %g, depth %g\n", p.rate,
                                  p.depth));
        }
    }
    p.P = std::int64_t{p.S} * p.D;
    // Whole patterns per frame. 1000000 samples with P = 10000 and F = 3 give R = 33 and L =
    // 330000; the last 10000 samples belong to frame F. Refusing R = 0 also keeps L above 0, which
    // frame_of() divides by.
    p.R = p.T / p.P / p.F;
    if (p.R == 0) {
        // Held at the largest value instead of overflowing, since this is only for the message.
        const long needed = p.P > INT64_MAX / p.F ? INT64_MAX : static_cast<long>(p.P * p.F);
        say(ko::string_printf(
            "# ERROR: requested (ts_divide=%d) * (num_sub_frames=%d) * (num_tf=%d) required "
            "%ld time steps, but there are only %d available\n",
            p.D, p.S, p.F, needed, static_cast<int>(p.T)));
        return std::nullopt;
    }
    p.L = p.P * p.R;
    if (p.T - p.reset_width - 80 < 1) {
        say(ko::string_printf("! ERROR: reset-width %d leaves no room in %d samples per stream\n",
                              p.reset_width, static_cast<int>(p.T)));
        return std::nullopt;
    }
    p.avoid_frame_change = p.L > kAvoidMinFrame;
    if (p.avoid_frame_change)
        say(ko::string_printf("# Moving events to avoid frame change for sync+%d to sync+%d\n",
                              -kAvoidBefore, kAvoidAfter));
    else
        say(ko::string_printf(
            "# Frame change is gap long compared to ts_frame_period=%d, so cannot moving "
            "events to avoid frame change\n",
            static_cast<int>(p.L)));
    p.fixed_ts = q.fixed_ts.value_or(-1);
    p.sync_on_zero = q.sync_on_zero;
    return p;
}

// Takes the streams one after another, each converted to words before the next pass clears the
// shared level row. The streams also share one sequence of draws, so their order affects the
// random data.
void generate_sub_frame_data(const SfGenPlan &plan, std::span<SfChannel> channels,
                             std::span<std::uint16_t> words, std::span<double> level,
                             const std::function<long()> &draw, const SayLine &say) {
    const auto N = std::size_t(plan.N);
    for (int s = 0; s < plan.N; ++s) {
        std::vector<SfChannel *> mine;
        for (SfChannel &c : channels)
            if (c.stream == s) mine.push_back(&c);
        StreamPass pass(plan, s, std::move(mine), level, draw);
        pass.run(say);
        sf_stream_words(level, plan.P, pass.has_sync(), words, N, N - 1 - std::size_t(s));
    }
}

void sf_stream_words(std::span<const double> level, std::int64_t P, bool sync,
                     std::span<std::uint16_t> words, std::size_t stride, std::size_t col) {
    // The word an edge moved off a code puts into the next sample. -1 means none, because 0 is
    // itself a word that can be moved.
    int deferred = -1;
    for (std::size_t t = 0; t < level.size(); ++t) {
        const double v = level[t];
        std::uint16_t w = sf_plain_word(v);
        int defer_next = -1;
        if (sync) {
            const std::int64_t m = std::int64_t(t) % P;
            if (m == 1) {
                // A reset start is merged into the code at sample 1, but a reset end has no code
                // of its own here and waits one sample. At sample 10 the roles are reversed.
                w = v > 65536.0 ? 0xFFFD : 0xFFFE;
                if (v < 0.0) defer_next = 0x0000;
            } else if (m == 10) {
                w = v < 0.0 ? 2 : 1;
                if (v > 65536.0) defer_next = 0xFFFF;
            }
        }
        // The moved edge replaces whatever the next sample would have held.
        if (deferred >= 0) w = static_cast<std::uint16_t>(deferred);
        deferred = defer_next;
        words[t * stride + col] = w;
    }
}

void check_mca_row(std::span<const std::uint32_t> x, std::span<const std::uint32_t> m, int tf,
                   int ch, int sf, SfCheckCounts &c, const SayLine &say) {
    const std::size_t n = std::min(x.size(), m.size());
    for (std::size_t e = 0; e < n; ++e) {
        const std::uint32_t next = e + 1 < n ? x[e + 1] : 0;
        if (x[e] != 0 && e > 0) {
            // An expected 40 at e = 500 is met by 15 in bin 499 and 25 in bin 500.
            const std::uint32_t sum = m[e - 1] + m[e];
            if (sum != x[e]) {
                if (c.mca_errors < kSfCheckPrintLimit)
                    say(ko::string_printf(
                        "! ERROR: TF=%d, Ch=%d, sub-frame=%d, eng=%d: Found %u+%u=%u, "
                        "expected %u\n",
                        tf, ch, sf, int(e), m[e - 1], m[e], sum, x[e]));
                ++c.mca_errors;
                if (sum > x[e])
                    c.extra += sum - x[e];
                else
                    c.missing += x[e] - sum;
            }
        } else if (x[e] == 0 && next == 0 && m[e] != 0) {
            // A count at e is accepted when e + 1 expects one, as it may be the lower part of that
            // bin's count. Past the last bin 0 is expected.
            if (c.mca_errors < kSfCheckPrintLimit)
                say(ko::string_printf(
                    "! ERROR: TF=%d, Ch=%d, sub-frame=%d, eng=%d: Found %u, expected 0\n", tf, ch,
                    sf, int(e), m[e]));
            // Errors go on being counted after the print limit, so the summary has the full
            // totals.
            ++c.mca_errors;
            c.extra_where_zero += m[e];
        }
    }
}

void check_scaler_row(std::span<const std::uint32_t> x, std::span<const std::uint32_t> m, int tf,
                      int ch, int sf, SfCheckCounts &c, const SayLine &say) {
    for (std::size_t i = 0; i < 7 && i < x.size() && i < m.size(); ++i) {
        if (x[i] == m[i]) continue;
        if (c.scaler_errors < kSfCheckPrintLimit)
            say(ko::string_printf(
                "! ERROR: TF=%d, Ch=%d, sub-frame=%d, Scalar=%d: Found %u, expected %u\n", tf, ch,
                sf, int(i), m[i], x[i]));
        ++c.scaler_errors;
    }
}

int check_summary(const SfCheckCounts &c, const SayLine &say) {
    say(ko::string_printf("# Finished with %d MCA errors and %d scalar errors\n", int(c.mca_errors),
                          int(c.scaler_errors)));
    if (c.mca_errors == 0 && c.scaler_errors == 0) return 0;
    say(ko::string_printf("! Num extra counts in occupied bin      = %u\n", c.extra));
    say(ko::string_printf("! Num missing counts in occupied bin    = %u\n", c.missing));
    say(ko::string_printf("! Num extra counts where should be zero = %u\n", c.extra_where_zero));
    // The unsigned sum may wrap, and the conversion turns it into a signed difference: 3 extra and
    // 5 missing give -2.
    say(ko::string_printf("! Balance = %d\n", int(c.extra_where_zero + c.extra - c.missing)));
    return -1;
}

} // namespace ko::calib
