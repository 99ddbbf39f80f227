// Dead-time corrected reads of scalers and histograms: the raw scalers and
// counts come from the scaler and histogram reads, the factors and input
// estimates from the correction of each (frame, channel) or sub-frame.

#include "klv3/control/kelvane3_dtc_read.h"

#include "klv3/control/kelvane3_hist_control.h"
#include "klv3/scalers/kelvane3_dtc.h"
#include "klv3/scalers/kelvane3_scaler.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <new>
#include <string>
#include <vector>

using klv3::path_ok;
using klv3::print;
using klv3::set_error;

namespace {

// Every raw scaler buffer here ends up with kScalers words per set, so the set at flat index `at`
// starts at word at * kScalers, even where fewer scalers were read or are wanted.
constexpr std::size_t kScalers = KLV3_NUM_SCALERS;
using Words = std::vector<std::uint32_t>;
using Doubles = std::vector<double>;

// Sizes `v` to the product of `dims`; false when the product overflows or
// the memory cannot be had.
template <class T> bool allocate(std::vector<T> &v, std::initializer_list<std::size_t> dims) {
    // A zero in `dims` makes the product 0, which gives an empty vector and true, so a read of no
    // frames or channels is not an allocation failure.
    std::size_t n = 1;
    for (std::size_t d : dims) {
        // The limit is divided rather than the product formed, so the test itself cannot wrap. For
        // 8-byte elements and a 64-bit size_t, dims {4, 2^60} reach d = 2^60 with n = 4 and a
        // quotient of 1, and are refused. The d != 0 test keeps the division defined.
        if (d != 0 && n > std::numeric_limits<std::size_t>::max() / sizeof(T) / d) return false;
        n *= d;
    }
    try {
        // The elements are zeroed as well as sized, so no buffer starts with old contents.
        v.assign(n, T{});
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// "<fn>: <what>: <callee's text>\n" with the callee's code.
int wrapped(int rc, const char *fn, const char *what) {
    // The callee's text is copied before set_error replaces it, because the new message quotes it.
    const std::string inner = klv3::error_text();
    set_error("%s: %s: %s\n", fn, what, inner.c_str());
    return rc;
}

// Returns the code as well as setting the text, so a caller can leave with one return statement.
int no_buffers(const char *fn) {
    set_error("%s: cannot malloc buffers\n", fn);
    return -8;
}

// The flags of system channels first .. first + n - 1.
int channel_flags(int path, int first, int n, std::vector<int> &flags) {
    // flags[k] belongs to channel first + k, so callers index it by relative channel. `n` must not
    // be negative because it is cast to an unsigned size; 0 gives an empty vector and success.
    flags.assign(static_cast<std::size_t>(n), 0);
    for (int k = 0; k < n; ++k)
        if (int rc = klv3_getDeadtimeCorrectionFlags(path, first + k, &flags[std::size_t(k)]);
            rc < 0)
            return rc;
    // The first negative code ends the loop and goes back as it is, with the callee's own error
    // text.
    return 0;
}

// Scalers scaler .. scaler + n_scalers - 1 of one raw set, corrected.
void corrected_set(const std::uint32_t *raw, double factor, double estimate, int flags,
                   unsigned scaler, unsigned n_scalers, double *out) {
    // The input estimate replaces just one event count: scaler 4 when KLV3_DTC_GOOD_EVENT is set,
    // otherwise scaler 3. The other of the two is passed on as read.
    const unsigned counted = (flags & KLV3_DTC_GOOD_EVENT) ? 4 : 3;
    for (unsigned s = scaler; s < scaler + n_scalers; ++s) {
        // `s` is the absolute scaler number while `out` is packed from the first one asked for, so
        // the corrections hit the same scalers for any sub-range. With scaler = 4, n_scalers = 3,
        // the flag clear and a factor of 1.25, raw 4, 5, 6 = 80, 100, 200 come out as 80, 125,
        // 250.
        double v = raw[s];
        if (s == 5 || s == 6)
            v *= factor;
        else if (s == counted)
            v = estimate;
        *out++ = v;
    }
}

bool scaler_range_ok(const char *fn, unsigned scaler, unsigned n_scalers) {
    // The sum is taken in 64 bits: in 32 bits, scaler = 0xFFFFFFFF with n_scalers = 2 would wrap
    // to 1 and pass.
    if (std::uint64_t{scaler} + n_scalers <= kScalers) return true;
    set_error("%s: invalid scaler range first=%d, num=%d out of range 0..8", fn,
              static_cast<int>(scaler), static_cast<int>(n_scalers));
    return false;
}

// Zero sizes pass. Negative values must be stopped here, before sz() and the unsigned casts turn
// them into huge counts.
bool region_ok(const char *fn, std::initializer_list<int> values) {
    for (int v : values)
        if (v < 0) {
            set_error("%s: negative origin or size in the requested region", fn);
            return false;
        }
    return true;
}

// Needs a value that is not negative, which the callers ensure with region_ok before they convert
// sizes.
std::size_t sz(long long v) {
    return static_cast<std::size_t>(v);
}

// The factors take scalers 0 to 4 (time, reset ticks, all and good
// events) only.  A histogram read that gives no scalers reads just those:
// the in-window scalers 5 and 6 would cost a sum over each frame's
// histogram.
constexpr unsigned kFactorScalers = 5;

// Spreads `sets` scaler sets of kFactorScalers words, packed at the start
// of `raw`, to kScalers words each (the rest zero), in place.
void spread_factor_scalers(Words &raw, std::size_t sets) {
    // Sets are moved from the last to the first because each destination lies at or beyond its
    // source. If kScalers were 9, set 1 would go to words 9 to 17 and, in upward order, destroy
    // set 2, still packed at words 10 to 14. Testing before the decrement also makes zero sets a
    // no-op with the unsigned index.
    for (std::size_t i = sets; i-- > 0;) {
        std::uint32_t *to = raw.data() + i * kScalers;
        // Source and destination can overlap, and for set 0 they are the same words, hence memmove
        // and not memcpy.
        std::memmove(to, raw.data() + i * kFactorScalers, kFactorScalers * sizeof(std::uint32_t));
        // These words may still hold packed values of later sets. Those sets have already been
        // moved, so clearing them loses nothing.
        std::fill(to + kFactorScalers, to + kScalers, 0u);
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Scalers

int klv3_scaler_dtc_read(int path, double *dest, unsigned scaler, unsigned chan, unsigned t,
                         unsigned n_scalers, unsigned n_chan, unsigned dt) {
    // `dest` is filled frame by frame, then channel by channel, with n_scalers values each, so it
    // needs room for dt * n_chan * n_scalers doubles. It is written only in the last loop, so a
    // failing return leaves it untouched.
    const char *fn = "klv3_scaler_dtc_read";
    if (!scaler_range_ok(fn, scaler, n_scalers)) return -6;
    Words raw;
    Doubles factors, estimates;
    if (!allocate(raw, {kScalers, n_chan, dt}) || !allocate(factors, {n_chan, dt}) ||
        !allocate(estimates, {n_chan, dt}))
        return no_buffers(fn);
    // Whole sets are read from scaler 0 even if one scaler is asked for, because the factors are
    // worked out from the lower scalers and corrected_set indexes by absolute number.
    if (int rc = klv3_scaler_read(path, raw.data(), 0, chan, t, kScalers, n_chan, dt); rc < 0)
        return wrapped(rc, fn, "read error");
    const int nc = static_cast<int>(n_chan), nt = static_cast<int>(dt);
    // This call takes the number of frames before the first channel and the channel count, unlike
    // the scaler read; swapped ints would still compile.
    if (int rc = klv3_calculateDeadtimeCorrectionFactors(
            path, raw.data(), factors.data(), estimates.data(), nt, static_cast<int>(chan), nc);
        rc < 0)
        return wrapped(rc, fn, "dtc calculation");
    // Prints the factors of the first frame only. The size test matters when dt is 0, as `factors`
    // is then empty.
    if (Klv3Sys[path].debug > 1)
        for (unsigned k = 0; k < n_chan && k < factors.size(); ++k)
            print("channel=%d t=%d: dtc factor %g\n", static_cast<int>(chan + k),
                  static_cast<int>(t), factors[k]);
    std::vector<int> flags;
    if (int rc = channel_flags(path, static_cast<int>(chan), nc, flags); rc < 0) return rc;
    for (std::size_t f = 0; f < dt; ++f)
        for (std::size_t k = 0; k < n_chan; ++k) {
            // With n_chan = 4, frame 2 and channel offset 1 give at = 9; for n_scalers = 2 the
            // results go to dest[18] and dest[19].
            const std::size_t at = f * n_chan + k;
            corrected_set(&raw[at * kScalers], factors[at], estimates[at], flags[k], scaler,
                          n_scalers, dest + at * n_scalers);
        }
    return 0;
}

int klv3_scaler_dtc_read_sf(int path, double *dest, unsigned scaler, unsigned first_sf,
                            unsigned chan, unsigned t, unsigned n_scalers, unsigned n_sf,
                            unsigned n_chan, unsigned dt) {
    // Works as klv3_scaler_dtc_read does, with the sub-frame as an extra dimension between scaler
    // and channel, so each sub-frame gets its own factor and estimate.
    const char *fn = "klv3_scaler_dtc_read_sf";
    if (!scaler_range_ok(fn, scaler, n_scalers)) return -6;
    Words raw;
    Doubles factors, estimates;
    if (!allocate(raw, {kScalers, n_sf, n_chan, dt}) || !allocate(factors, {n_sf, n_chan, dt}) ||
        !allocate(estimates, {n_sf, n_chan, dt}))
        return no_buffers(fn);
    if (int rc =
            klv3_scaler_read_sf(path, raw.data(), 0, first_sf, chan, t, kScalers, n_sf, n_chan, dt);
        rc < 0)
        return wrapped(rc, fn, "read error");
    const int nc = static_cast<int>(n_chan);
    if (int rc = klv3_calculateDeadtimeCorrectionFactors_sf(
            path, raw.data(), factors.data(), estimates.data(), static_cast<int>(dt),
            static_cast<int>(chan), nc, static_cast<int>(n_sf));
        rc < 0)
        return wrapped(rc, fn, "dtc calculation");
    // Prints frame 0 only, whose factors start at index 0; with dt = 0 there would be none to
    // index.
    if (Klv3Sys[path].debug > 1 && dt > 0)
        for (unsigned k = 0; k < n_chan; ++k)
            for (unsigned j = 0; j < n_sf; ++j)
                print("channel %d sub-frame %d tf=%d , n_scalers=%d, n_sf=%d, dt=%d dtc factor "
                      "%g\n",
                      static_cast<int>(chan + k), static_cast<int>(first_sf + j),
                      static_cast<int>(t), static_cast<int>(n_scalers), static_cast<int>(n_sf),
                      static_cast<int>(dt), factors[std::size_t(k) * n_sf + j]);
    std::vector<int> flags;
    if (int rc = channel_flags(path, static_cast<int>(chan), nc, flags); rc < 0) return rc;
    for (std::size_t f = 0; f < dt; ++f)
        for (std::size_t k = 0; k < n_chan; ++k)
            for (std::size_t j = 0; j < n_sf; ++j) {
                // The sub-frame runs fastest: with n_sf = 3 and n_chan = 2, frame 1, channel
                // offset 1, sub-frame offset 2 give (1 * 2 + 1) * 3 + 2 = 11. The flags are per
                // channel, so all its sub-frames and frames share flags[k].
                const std::size_t at = (f * n_chan + k) * n_sf + j;
                corrected_set(&raw[at * kScalers], factors[at], estimates[at], flags[k], scaler,
                              n_scalers, dest + at * n_scalers);
            }
    return 0;
}

// ---------------------------------------------------------------------------
// Histograms

namespace {

// The shared body of the 4-D reads: `n_sf` factors per (frame, channel),
// the sub-frame of an element being its auxiliary index when n_sf > 1.
int hist_read4d(const char *fn, bool sub_frames, int path, double *hist_buff, double *scal_buff,
                int eng, int aux, int chan, int tf, int num_eng, int num_aux, int num_chan,
                int num_tf) {
    if (!region_ok(fn, {eng, aux, chan, tf, num_eng, num_aux, num_chan, num_tf})) return -6;
    // With sub-frames, `aux` and `num_aux` select the scaler sub-frames as well as the histogram
    // rows, so the two ranges must correspond. Without them one factor serves all auxiliary rows
    // of a channel and frame.
    const std::size_t nsf = sub_frames ? sz(num_aux) : 1;
    Words raw;
    Doubles factors, estimates;
    if (!allocate(raw, {kScalers, nsf, sz(num_chan), sz(num_tf)}) ||
        !allocate(factors, {nsf, sz(num_chan), sz(num_tf)}) ||
        !allocate(estimates, {nsf, sz(num_chan), sz(num_tf)}))
        return no_buffers(fn);
    // Full sets are needed only when the caller wants the corrected scalers back. The buffer is
    // sized for full sets either way, which leaves room to spread the short ones in place.
    const unsigned n_scalers = scal_buff ? static_cast<unsigned>(kScalers) : kFactorScalers;
    const int rc_read =
        sub_frames
            ? klv3_scaler_read_sf(path, raw.data(), 0, static_cast<unsigned>(aux),
                                  static_cast<unsigned>(chan), static_cast<unsigned>(tf), n_scalers,
                                  static_cast<unsigned>(num_aux), static_cast<unsigned>(num_chan),
                                  static_cast<unsigned>(num_tf))
            : klv3_scaler_read(path, raw.data(), 0, static_cast<unsigned>(chan),
                               static_cast<unsigned>(tf), n_scalers,
                               static_cast<unsigned>(num_chan), static_cast<unsigned>(num_tf));
    if (rc_read < 0) return wrapped(rc_read, fn, "read scaler error");
    // Must come before the factor calculation, which gets the same buffer layout whether 5 or
    // kScalers words were read.
    if (!scal_buff) spread_factor_scalers(raw, nsf * sz(num_chan) * sz(num_tf));
    const int rc_dtc =
        sub_frames
            ? klv3_calculateDeadtimeCorrectionFactors_sf(path, raw.data(), factors.data(),
                                                         estimates.data(), num_tf, chan, num_chan,
                                                         num_aux)
            : klv3_calculateDeadtimeCorrectionFactors(path, raw.data(), factors.data(),
                                                      estimates.data(), num_tf, chan, num_chan);
    if (rc_dtc < 0) return wrapped(rc_dtc, fn, "dtc calculation");
    // The counts go straight into the caller's buffer, each row times its
    // factor.
    const std::size_t nk = sz(num_chan);
    // `k` and `a` are used as offsets from the first frame and auxiliary index, while `c` is an
    // absolute channel, so only `chan` is subtracted. With chan = 2, num_chan = 4 and nsf = 8, the
    // row k = 1, c = 3, a = 5 takes factor (1 * 4 + 1) * 8 + 5 = 45. Locals are captured by
    // reference, so the function object must not outlive this call.
    const klv3::RowScale scale = [&](long k, int c, long a) {
        const std::size_t fk = sz(k) * nk + sz(c - chan);
        return factors[fk * nsf + (sub_frames ? sz(a) : 0)];
    };
    if (int rc = klv3::histogram_read4d_scaled(path, hist_buff, scale, eng, aux, chan, tf, num_eng,
                                               num_aux, num_chan, num_tf);
        rc < 0)
        return wrapped(rc, fn, "read hist error");

    // The histogram is already in `hist_buff` here, so a failure to get the flags below returns an
    // error with the counts written but `scal_buff` not.
    if (!scal_buff) return 0;
    std::vector<int> flags;
    if (int rc = channel_flags(path, chan, num_chan, flags); rc < 0) return rc;
    for (std::size_t f = 0; f < sz(num_tf); ++f)
        for (std::size_t k = 0; k < nk; ++k)
            for (std::size_t j = 0; j < nsf; ++j) {
                const std::size_t at = (f * nk + k) * nsf + j;
                // Always full sets: `scal_buff` needs kScalers doubles for each sub-frame, channel
                // and frame.
                corrected_set(&raw[at * kScalers], factors[at], estimates[at], flags[k], 0,
                              kScalers, scal_buff + at * kScalers);
            }
    return 0;
}

} // namespace

int klv3_hist_dtc_read4d(int path, double *hist_buff, double *scal_buff, int eng, int aux, int chan,
                         int tf, int num_eng, int num_aux, int num_chan, int num_tf) {
    const char *fn = "klv3_hist_dtc_read4d";
    // Must precede the reference into Klv3Sys, which is indexed by `path`.
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    KLV3Path &p = Klv3Sys[path];
    // An unset count of 0 is taken as 1 and stored back, so this read can change the path's shared
    // state.
    if (p.scaler_num_sub_frames == 0) p.scaler_num_sub_frames = 1;
    // More than one sub-frame switches to the per-sub-frame factors, and error texts then carry
    // the name of the _sf function.
    if (p.scaler_num_sub_frames > 1)
        return klv3_hist_dtc_read4d_sf(path, hist_buff, scal_buff, eng, aux, chan, tf, num_eng,
                                       num_aux, num_chan, num_tf);
    return hist_read4d(fn, false, path, hist_buff, scal_buff, eng, aux, chan, tf, num_eng, num_aux,
                       num_chan, num_tf);
}

int klv3_hist_dtc_read4d_sf(int path, double *hist_buff, double *scal_buff, int eng, int aux,
                            int chan, int tf, int num_eng, int num_aux, int num_chan, int num_tf) {
    const char *fn = "klv3_hist_dtc_read4d_sf";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    KLV3Path &p = Klv3Sys[path];
    if (p.scaler_num_sub_frames == 0) p.scaler_num_sub_frames = 1;
    // Takes the sub-frame route even when the path has a single sub-frame, so `num_aux` is the
    // sub-frame count whatever scaler_num_sub_frames holds.
    return hist_read4d(fn, true, path, hist_buff, scal_buff, eng, aux, chan, tf, num_eng, num_aux,
                       num_chan, num_tf);
}

int klv3_hist_dtc_read3d(int path, double *hist_buff, int eng, int y, int tf, int num_eng, int dy,
                         int num_tf) {
    const char *fn = "klv3_hist_dtc_read3d";
    int nbins_eng = 0, aux1 = 0, aux2 = 0, frames = 0;
    if (int rc = klv3_get_format(path, 0, &nbins_eng, &aux1, &aux2, &frames); rc < 0)
        return wrapped(rc, fn, "get current memory config");
    if (!region_ok(fn, {eng, y, tf, num_eng, dy, num_tf})) return -6;
    // `y` counts rows through all channels, each channel owning aux1 * aux2 consecutive rows. The
    // product is widened first so that it cannot overflow an int.
    const long long rows_per_chan = static_cast<long long>(aux1) * aux2;
    // Keeps the divisions below away from zero and from an empty range, whose last row would lie
    // before its first. `hist_buff` is not touched on this path.
    if (rows_per_chan <= 0 || dy == 0) {
        // Nothing to correct: the histogram read gives its refusal.
        std::uint32_t none = 0;
        return wrapped(klv3_histogram_read3d(path, &none, eng, y, tf, num_eng, dy, num_tf), fn,
                       "read hist error");
    }
    // The channels are those the row range touches, even in part: with 4 rows per channel, y = 3
    // and dy = 6 cover rows 3 to 8, so first = 0, last = 2 and n_chan = 3.
    const int first = static_cast<int>(y / rows_per_chan);
    const int last = static_cast<int>((static_cast<long long>(y) + dy - 1) / rows_per_chan);
    const int n_chan = last - first + 1;

    Words raw;
    Doubles factors, estimates;
    if (!allocate(raw, {kScalers, sz(n_chan), sz(num_tf)}) ||
        !allocate(factors, {sz(n_chan), sz(num_tf)}) ||
        !allocate(estimates, {sz(n_chan), sz(num_tf)}))
        return no_buffers(fn);
    // This read returns no scalers to its caller, so the short sets always suffice, and they are
    // spread before the calculation.
    if (int rc = klv3_scaler_read(path, raw.data(), 0, static_cast<unsigned>(first),
                                  static_cast<unsigned>(tf), kFactorScalers,
                                  static_cast<unsigned>(n_chan), static_cast<unsigned>(num_tf));
        rc < 0)
        return wrapped(rc, fn, "read scaler error");
    spread_factor_scalers(raw, sz(n_chan) * sz(num_tf));
    if (int rc = klv3_calculateDeadtimeCorrectionFactors(path, raw.data(), factors.data(),
                                                         estimates.data(), num_tf, first, n_chan);
        rc < 0)
        return wrapped(rc, fn, "dtc calculation");
    // The counts go straight into the caller's buffer, each row times the
    // factor of its channel and frame.
    const std::size_t nk = sz(n_chan);
    // The row's auxiliary index is ignored, since there is one factor per channel and frame. `c`
    // is absolute and is taken relative to `first`, the channel holding row `y`, not to `y`
    // itself.
    const klv3::RowScale scale = [&](long k, int c, long) {
        return factors[sz(k) * nk + sz(c - first)];
    };
    if (int rc =
            klv3::histogram_read3d_scaled(path, hist_buff, scale, eng, y, tf, num_eng, dy, num_tf);
        rc < 0)
        return wrapped(rc, fn, "read hist error");
    return 0;
}
