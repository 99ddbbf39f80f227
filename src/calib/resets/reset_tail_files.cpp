// Reset-tail table files and the set-reset-corr script.

#include "calib/resets/reset_tail_files.h"

#include "calib/common/calib_common.h"
#include "calib/common/trigger_timing.h"
#include "common/stdio_file.h"
#include "common/string_printf.h"
#include "common/typed_line.h"
#include "common/user_file.h"
#include "datamod/access.h"
#include "datamod/mod_header.h"
#include "klv3/card/kelvane3_chan_proc.h"
#include "klv3/transport/kelvane3_error.h"
#include "session_api/session_api.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace ko::calib {

namespace {

// The stretch time is refined from the mean deviation of kRefineCount
// positions from kRefineFrom after the coarse start: the first position
// (at most kMaxRefineStep + 1 on) below kRefineFactor x scale-sigma x it.
constexpr int kRefineFrom = 5, kRefineCount = 100, kMaxRefineStep = 19;
// With the default scale_sigma of 1.5 the refined limit is 0.8 x 1.5 = 1.2 times that mean.
constexpr double kRefineFactor = 0.8;

// The shape of a module of doubles from a checked copy of its header; its
// rows go through the module access calls, as another process may truncate
// or rewrite it at any time.  Each is false after a "! " line.
bool double_shape(int cn, MOD_IMAGE *m, const char *name, ko::datamod::ModuleShape &shape) {
    std::string why = ko::datamod::read_shape(m, name, shape);
    // The type is looked at only once the shape has been read, so a read error keeps its own
    // message.
    if (why.empty() && shape.data_type != DATA_DOUBLE)
        why = ko::string_printf("module '%s' does not hold doubles", name);
    if (why.empty()) return true;
    sv_printf(cn, "! ERROR: %s\n", why.c_str());
    return false;
}

// Needs a shape that double_shape() has passed: nx * es bytes go into a buffer of nx doubles. The
// buffer is resized here, so one vector can serve every channel of a loop.
bool read_row(int cn, MOD_IMAGE *m, const ko::datamod::ModuleShape &shape, int row,
              std::vector<double> &out) {
    out.resize(static_cast<std::size_t>(shape.nx));
    const std::string why =
        ko::datamod::read_span(m, shape.offset_of(0, row, 0), out.data(), shape.nx * shape.es);
    if (why.empty()) return true;
    sv_printf(cn, "! ERROR: %s\n", why.c_str());
    return false;
}

// The row must hold at least nx doubles, as one filled by read_row() with the same shape does,
// because the byte count comes from the shape and not from the vector.
bool write_row(int cn, MOD_IMAGE *m, const ko::datamod::ModuleShape &shape, int row,
               const std::vector<double> &from) {
    const std::string why =
        ko::datamod::write_span(m, shape.offset_of(0, row, 0), from.data(), shape.nx * shape.es);
    if (why.empty()) return true;
    sv_printf(cn, "! ERROR: %s\n", why.c_str());
    return false;
}

} // namespace

// Root "tail" and channel 3 give "tail.c03.d32". The table writer and the script both take the
// name from here, so the script's lines point at the files that were written.
std::string tail_file_name(const std::string &root, int chan) {
    return ko::string_printf("%s.c%02d.d32", root.c_str(), chan);
}

// The row must reach pre + min(post, kTailEntries) samples; nothing is checked here. Samples
// before pre are left out, so entry 0 is the sample at pre.
void tail_entries(std::span<const double> a, int pre, int post, double scale,
                  std::span<std::int32_t, kTailEntries> out) {
    const int n = std::min(post, kTailEntries);
    for (int j = 0; j < n; ++j) {
        // Nearest integer of scale x A, halves upwards (floor(v + 0.5)).
        const double v = std::floor(scale * a[static_cast<std::size_t>(pre + j)] + 0.5);
        // The clamp comes before the cast because converting a double outside the int32 range is
        // undefined. Halves going upwards means 2.5 gives 3 and -2.5 gives -2.
        out[static_cast<std::size_t>(j)] =
            static_cast<std::int32_t>(std::clamp(v, -double{kTailMax}, double{kTailMax}));
    }
    // A tail shorter than the table is continued with its last value, so the table has no step
    // down to 0 at its end. With post 0 or less there is no last value and the whole table is 0.
    for (int j = std::max(n, 0); j < kTailEntries; ++j)
        out[static_cast<std::size_t>(j)] = n > 0 ? out[static_cast<std::size_t>(n - 1)] : 0;
}

// For example reset_a 0x00643800 gives req_thres 0x64 = 100, delay 3 and extend true (bit 11). The
// extend level comes from the low 16 bits of the other word, reset_c.
ResetFields reset_fields(std::uint32_t reset_a, std::uint32_t reset_c) {
    ResetFields f;
    f.delay = static_cast<int>((reset_a >> 12) & 0xF);
    f.req_thres = static_cast<int>(reset_a >> 16);
    f.extend = (reset_a >> 11) & 1;
    f.extend_level = static_cast<int>(reset_c & 0xFFFF);
    return f;
}

std::string reset_corr_line(int path, int chan, int stretch, const std::string &file,
                            const ResetFields &f) {
    std::string line =
        ko::string_printf("kelvane3 set-reset-corr %d %d %d tail-sub binary from-local-file ", path,
                          chan, stretch) +
        ko::typed_name(file);
    // Delay and req-thres are written only when not 0. The extend level depends on the flag alone:
    // a level of 0 is still written when extend is set, and a level without the flag is dropped.
    if (f.delay != 0) line += ko::string_printf(" delay %d", f.delay);
    if (f.req_thres != 0) line += ko::string_printf(" req-thres %d", f.req_thres);
    if (f.extend) line += ko::string_printf(" extend %d", f.extend_level);
    return line;
}

// Works in two steps: a coarse start from the last unstable pair of the tail, then a short walk
// forward to the first position under a tighter limit. The span must hold pre + post values and
// pre must be at least 1, since the pair search reads position pre - 1. Both results count from
// pre, not from the start of the row.
StretchChoice choose_stretch(int cn, int chan, std::span<const double> sigma, int pre, int post,
                             double scale_sigma) {
    const int total = pre + post;
    auto sd = [&](int x) { return sigma[static_cast<std::size_t>(x)]; };
    double max_sd = 0;
    for (int x = 0; x < total; ++x) max_sd = std::max(max_sd, sd(x));
    // Mean and spread of the deviation over the second half of the tail.
    const int half = post / 2, num = post - half;
    double sum = 0, sum2 = 0;
    for (int x = pre + half; x < total; ++x) {
        sum += sd(x);
        sum2 += sd(x) * sd(x);
    }
    const double mu = num > 0 ? sum / num : 0.0;
    const double var = num > 0 ? sum2 / num - mu * mu : 0.0;
    // Rounding can bring the variance of a flat tail slightly below 0, which would make the root
    // NaN.
    const double spread = var > 0 ? std::sqrt(var) : 0.0;

    // The threshold of an unstable position: scale-sigma x the settled
    // deviation, at most half the largest; raised to 5 spreads above the
    // settled deviation, or a tenth of the largest, when the tail is noisy.
    double thres = scale_sigma * mu;
    // With a settled deviation of 2 and a scale of 1.5 the threshold is 3; if the largest is 5 it
    // drops to 2.5, so that the largest deviation still lies above it.
    if (thres > 0.5 * max_sd) {
        sv_printf(cn, "# Chan %d: Sigma thres %g * %g = %g, but max_stddev=%g. Setting thres=%g\n",
                  chan, mu, scale_sigma, thres, max_sd, 0.5 * max_sd);
        thres = 0.5 * max_sd;
    } else if (mu + 5 * spread > thres) {
        // In effect the threshold rises to the smaller of the two. With mu 2, spread 0.4 and
        // threshold 3, five spreads give 4: a largest deviation of 50 takes it to 4, one of 35 to
        // 3.5, and one of 20 leaves it at 3.
        if (max_sd / 10 > mu + 5 * spread) {
            sv_printf(cn,
                      "# Chan %d: Adjusting threshold for sigma from %g*%g=%g to %g+5*%g = %g\n",
                      chan, mu, scale_sigma, thres, mu, spread, mu + 5 * spread);
            thres = mu + 5 * spread;
        } else if (max_sd / 10 > thres) {
            sv_printf(cn, "# Chan %d: Adjusting threshold for sigma from %g*%g=%g to %g/10= %g\n",
                      chan, mu, scale_sigma, thres, max_sd, max_sd / 10);
            thres = max_sd / 10;
        }
    }
    // The last pair of successive unstable positions of the tail.
    int coarse = -1;
    // Searching from the end finds the last pair first. Two neighbours are needed so that a single
    // noisy position late in the tail does not set the start. Without a pair coarse stays -1, and
    // the refinement works from position pre - 1.
    for (int k = post - 1; k >= 0; --k)
        if (sd(pre + k) > thres && sd(pre + k - 1) > thres) {
            coarse = k;
            break;
        }
    // Refined threshold from the kRefineCount positions from kRefineFrom
    // after it; only positions inside the row are summed, the divisor stays
    // kRefineCount.
    double ref = 0;
    // The fixed divisor makes the limit tighter near the end of the row: 50 positions of deviation
    // 2 at scale 1.5 give 0.8 x 1.5 x 100 / 100 = 1.2, where a full 100 would give 2.4.
    for (int j = kRefineFrom; j < std::min(post, kRefineFrom + kRefineCount); ++j) {
        const int x = pre + coarse + j;
        if (x >= 0 && x < total) ref += sd(x);
    }
    const double refined_thres = kRefineFactor * scale_sigma * ref / kRefineCount;
    int stretch = coarse;
    // The comparison is negated so that a NaN counts as not yet settled, here and in the walk
    // below.
    if (!(refined_thres > sd(pre + coarse))) {
        // With coarse 40, a limit of 2.4 and deviations of 3, 2.8 and 2.1 from there on, step 2 is
        // the first below it and the stretch is 42. If none is below, the walk stops at step 20 at
        // the latest, giving 60.
        int step = 1;
        // A step that would leave the row ends the search as the
        // length limits do.
        while (!(step >= post || step > kMaxRefineStep || pre + coarse + step >= total ||
                 refined_thres > sd(pre + coarse + step)))
            ++step;
        stretch = coarse + step;
    }
    sv_printf(cn,
              "# Channel %d, sigma approx = %g, Coarse start of good section=%d, refined start of "
              "good section=%d, choosing stretch time %d\n",
              chan, mu, coarse + pre, stretch + pre, stretch);
    return {mu, coarse, stretch};
}

} // namespace ko::calib

int kelvane3_create_tail_files(int cn, int first_chan, int last_chan, int pre, int post,
                               MOD_IMAGE *ave_mod, const char *root, double scale, int fit_ramp,
                               const char *ave_name) {
    using namespace ko::calib;
    // An empty channel range succeeds without looking at the module or writing a file.
    if (first_chan > last_chan) return 0;
    ko::datamod::ModuleShape shape;
    if (!double_shape(cn, ave_mod, ave_name, shape)) return -1;
    const int cols = static_cast<int>(shape.nx), rows = static_cast<int>(shape.ny);
    // The last row may not be a channel, even without a ramp fit, because the fit uses it as its
    // working row. Only the samples that go into the table have to lie inside the row, so a post
    // beyond kTailEntries needs no more columns.
    if (pre < 0 || post < 1 || pre + std::min(post, kTailEntries) > cols || last_chan >= rows - 1 ||
        first_chan < 0) {
        sv_printf(cn,
                  "! ERROR: Average module %s of %d x %d does not hold channels %d..%d of "
                  "%d + %d samples\n",
                  ave_name, cols, rows, first_chan, last_chan, pre, post);
        return -1;
    }
    std::array<std::int32_t, kTailEntries> words{};
    std::vector<double> a, fit;
    // Each channel's file is committed before the next begins, so an error part way leaves the
    // earlier channels' files, and their changed module rows, in place.
    for (int ch = first_chan; ch <= last_chan; ++ch) {
        const std::string name = tail_file_name(root, ch);
        ko::replacement_file out(name.c_str());
        std::FILE *f = out.stream("wb");
        if (!f) {
            sv_printf(cn, "! ERROR: Cannot open output file %s: %s\n", name.c_str(),
                      out.why().c_str());
            return -1;
        }
        if (fit_ramp > 0) {
            // The fitted line is read back from the last row, which is overwritten for every
            // channel; it has to be used before the next fit.
            if (!run_line_fit(cn, ave_name, fit_ramp, cols - 1, ch, rows - 1)) return -1;
            // The ramp out, then the table's last entry brought to 0, in
            // the module too.
            if (!read_row(cn, ave_mod, shape, ch, a) ||
                !read_row(cn, ave_mod, shape, rows - 1, fit))
                return -1;
            for (std::size_t x = 0; x < a.size(); ++x) a[x] -= fit[x];
            // Taken as a copy before the loop, which also changes this element. The whole row is
            // shifted, the samples before pre included.
            const double end = a[static_cast<std::size_t>(pre + std::min(post, kTailEntries) - 1)];
            for (double &v : a) v -= end;
            if (!write_row(cn, ave_mod, shape, ch, a)) return -1;
        } else if (!read_row(cn, ave_mod, shape, ch, a)) {
            return -1;
        }
        tail_entries(a, pre, post, scale, words);
        // The words go out as raw int32 in the machine's byte order. A short write skips commit().
        if (std::fwrite(words.data(), sizeof words[0], words.size(), f) != words.size() ||
            !out.commit()) {
            sv_printf(cn, "! ERROR  Writing file %s: %s\n", name.c_str(),
                      ko::user_file_detail::reason(errno));
            return -1;
        }
    }
    return 0;
}

int kelvane3_create_script(int cn, int path, int first_chan, int last_chan, int pre, int post,
                           MOD_IMAGE *stdev_mod, const char *stdev_name, const char *script,
                           const char *root, double scale_sigma) {
    using namespace ko::calib;
    // Nothing is committed until every channel has its line, so each error return below leaves
    // before commit().
    ko::replacement_file out(script);
    std::FILE *const f = out.stream();
    if (!f) {
        sv_printf(cn, "! ERROR: Cannot open output file %s: %s\n", script, out.why().c_str());
        return -1;
    }
    const int w = pre + post;
    ko::datamod::ModuleShape shape;
    // An empty range skips both checks, since the shape is then neither read nor used; the script
    // is committed without lines.
    if (first_chan <= last_chan && !double_shape(cn, stdev_mod, stdev_name, shape)) return -1;
    // Here the last row may be a channel, unlike in the average module. The limit on pre is what
    // choose_stretch() needs to read position pre - 1.
    if (first_chan <= last_chan && (first_chan < 0 || last_chan >= static_cast<int>(shape.ny) ||
                                    w > static_cast<int>(shape.nx) || pre < 1 || post < 1)) {
        sv_printf(cn,
                  "! ERROR: Deviation module of %d x %d does not hold channels %d..%d of %d + "
                  "%d samples\n",
                  static_cast<int>(shape.nx), static_cast<int>(shape.ny), first_chan, last_chan,
                  pre, post);
        return -1;
    }
    std::vector<double> sd;
    for (int ch = first_chan; ch <= last_chan; ++ch) {
        std::uint32_t a = 0, b = 0, c = 0;
        // The card's current reset settings are read so that the script line repeats them. A
        // failure returns the library's own negative code rather than -1.
        if (const int rc = klv3_get_reset(path, ch, &a, &b, &c); rc < 0) {
            sv_printf(cn, "! ERROR %s\n", klv3_get_error_message());
            return rc;
        }
        if (!read_row(cn, stdev_mod, shape, ch, sd)) return -1;
        // Cut to the pre + post window, so columns beyond it do not count.
        const StretchChoice sc =
            choose_stretch(cn, ch, std::span<const double>(sd).first(static_cast<std::size_t>(w)),
                           pre, post, scale_sigma);
        const std::string line =
            reset_corr_line(path, ch, sc.stretch, tail_file_name(root, ch), reset_fields(a, c));
        std::fprintf(f, "%s\n", line.c_str());
    }
    if (!out.commit()) {
        sv_printf(cn, "! ERROR  Writing file %s: %s\n", script, out.why().c_str());
        return -1;
    }
    return 0;
}
