// measure-mask: hole centroids of a mask image.

#include "maths/mask.h"

#include "common/string_printf.h"
#include "common/typed_line.h"
#include "datamod/img_mod.h"
#include "datamod/mod_header.h"
#include "session_api/session_api.h"
#include "unified/module/app_module.h"
#include "unified/module/module_handle.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace {

// The peak-smoothing cache of the process (weights and work buffer for
// one data length).
struct MaskSmoothCache {
    // Data length the table was built for; a call with another length rebuilds it.
    int num = 0;
    // Number of weights in `filter`, in data points.
    int wavelength = 0;
    std::vector<float> filter;
    // Receives the smoothed values, so that the input stays intact until the last point is
    // computed.
    std::vector<float> wspace;
};
// One table shared by the whole process without a lock, so calls to mask_smooth must not overlap.
MaskSmoothCache mask_cache;

} // namespace

// Smooths in place by a weighted sum around each point. The weights depend on the data length
// alone, so repeated calls with one length reuse them.
void mask_smooth(std::span<float> data) {
    const int n = static_cast<int>(data.size());
    MaskSmoothCache &c = mask_cache;
    if (n != c.num) {
        // The window is 1.5% of the data length, truncated: 1024 points give 3 / 0.1953125 =
        // 15.36, so 15 weights.
        c.wavelength = static_cast<int>(3.0 / (200.0 / n));
        std::printf("Building smoothing table with %d points\n", c.wavelength);
        c.filter.assign(static_cast<std::size_t>(std::max(c.wavelength, 0)), 0.0f);
        // A raised cosine over one full period: 0 at i = 0 and largest, about 2 / wavelength, in
        // the middle. With two or more weights they add up to 1, so smoothing keeps the level of
        // the data away from the ends.
        for (int i = 0; i < c.wavelength; ++i)
            c.filter[static_cast<std::size_t>(i)] = static_cast<float>(
                (std::cos((i - c.wavelength * 0.5) * 2.0 * std::numbers::pi / c.wavelength) + 1) /
                c.wavelength);
        c.wspace.assign(static_cast<std::size_t>(n), 0.0f);
        c.num = n;
    }
    const int w = c.wavelength, half = w / 2;
    for (int k = 0; k < n; ++k) {
        double s = 0.0;
        for (int j = 0; j < w; ++j) {
            // The window starts half a width before k: with 15 weights it covers k - 7 to k + 7.
            const int m = k - half + j;
            // Points beyond the ends count as 0 and the remaining weights are not rescaled, so the
            // result sinks towards both ends.
            if (m < 0 || m >= n) continue;
            s += c.filter[static_cast<std::size_t>(j)] * data[static_cast<std::size_t>(m)];
        }
        c.wspace[static_cast<std::size_t>(k)] = static_cast<float>(s);
    }
    std::printf("Copying answers back \n");
    std::fflush(stdout);
    std::copy(c.wspace.begin(), c.wspace.end(), data.begin());
}

namespace {

// One linked module of the analysis: rows of `nx` 32-bit elements, worked
// on in a copy that is read from the module and written back to it through
// the guard.
struct MaskModule {
    ko::module::ModuleLink link;
    // Set by MaskAnalysis::make and left empty when that fails; store then has nothing to write.
    std::optional<ko::module::ModView> view;
    // The rows end to end. The same 32-bit cells hold floats or integers, and frow and lrow choose
    // the reading.
    std::vector<std::uint32_t> copy;
    int nx = 0;
    // A row number equal to the row count gives the end of the data, which the fills in run use as
    // their upper bound.
    float *frow(int r) { return reinterpret_cast<float *>(copy.data() + std::int64_t{r} * nx); }
    const std::uint32_t *lrow(int r) const { return copy.data() + std::int64_t{r} * nx; }
    // The module's data into the copy / the copy into the module: false
    // after an error line.
    bool load(int cn) { return done(cn, view->read(view->data_offset, copy.data(), bytes())); }
    // A module that was never made counts as stored, so an analysis that stopped early can still
    // write back the others.
    bool store(int cn) const {
        return !view || done(cn, view->write(view->data_offset, copy.data(), bytes()));
    }

  private:
    std::int64_t bytes() const {
        return static_cast<std::int64_t>(copy.size() * sizeof(std::uint32_t));
    }
    // Turns the error text of a guarded read or write into a result: an empty text means success.
    static bool done(int cn, const std::string &why) {
        if (why.empty()) return true;
        sv_printf(cn, "! %s\n", why.c_str());
        return false;
    }
};

// The working state of one measure-mask command.
class MaskAnalysis {
  public:
    MaskAnalysis(int cn, int handle, bool do_y) : cn_(cn), handle_(handle), do_y_(do_y) {}
    int run();
    // The two modules the analysis writes, back into shared memory: false
    // after an error line.
    bool store() const { return image_.store(cn_) && perp_.store(cn_); }

  private:
    bool make(MaskModule &m, const char *name, int nx, int ny, const char *xl, int data_float,
              const char *fail);
    int measure_area();
    int integrate(const std::string &line, MaskModule &result);
    int find_integrate_limits();
    int find_peaks(int phase);

    int cn_, handle_;
    bool do_y_;
    std::string image_name_, raw_name_;
    // Rows of image_: 0 the centroids, 1 to 3 the profiles of the three phases, 4 the centroid
    // marks. Rows of perp_: 0 the profile across the hole rows, 1 the edge marks, 2 the limits as
    // pairs of start and end. The raw modules receive the integer output of the integrate commands
    // and are not written back.
    MaskModule image_, raw_, perp_, raw_perp_;
};

// Creates the module, links to it, checks that it has the requested shape, then fills the copy.
// `fail` is a format that receives the module name; one without %s simply ignores it.
bool MaskAnalysis::make(MaskModule &m, const char *name, int nx, int ny, const char *xl,
                        int data_float, const char *fail) {
    if (mkmod_head(cn_, name, nx, ny, xl, "Counts", data_float) < 0) return false;
    std::string why;
    std::optional<ko::module::ModView> v;
    if (m.link.link(name)) v = ko::module::view_module(m.link.mod(), name, &why);
    // The copy and its row pointers assume 4-byte elements and exactly this shape.
    if (!v || v->nx != nx || v->ny != ny || v->es != 4) {
        sv_printf(cn_, fail, name);
        m.link.reset();
        return false;
    }
    // The analysis is run again on the same modules: their pages stay.
    (void)ko::datamod::hold_mapping(m.link.head());
    // load reads through the view, so the view must be set first; if the read fails it is cleared
    // again, which keeps store from writing a copy that was never filled.
    m.view = v;
    m.nx = nx;
    m.copy.assign(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny), 0u);
    if (m.load(cn_)) return true;
    m.view.reset();
    return false;
}

// Makes the four modules and then measures. The order matters on failure: those made before the
// failing one are still written back by mask_analyse.
int MaskAnalysis::run() {
    const char *label = do_y_ ? "Y" : "X";
    const char *perp_label = do_y_ ? "X" : "Y";
    image_name_ = do_y_ ? "mask_y" : "mask_x";
    raw_name_ = do_y_ ? "raw_mask_y" : "raw_mask_x";
    if (!make(image_, image_name_.c_str(), kMaskLength, 6, label, 1,
              "! Cannot link to data module '%s' for processed image\n"))
        return -1;
    // A negative value marks an unused centroid slot; measure_area finds the end of the list by
    // it.
    std::fill(image_.frow(0), image_.frow(0) + kMaskLength, -1.0f);
    std::fill(image_.frow(1), image_.frow(6), 0.0f);
    if (!make(raw_, raw_name_.c_str(), kMaskLength, 1, label, 0,
              "! Cannot link to data module '%s' for raw image data\n"))
        return -1;
    if (!make(perp_, "perp_image", kMaskWidth, 3, perp_label, 1,
              "! Cannot link to data module for perpendicular image\n"))
        return -1;
    std::fill(perp_.frow(0), perp_.frow(3), 0.0f);
    if (!make(raw_perp_, "raw_perp_image", kMaskWidth, 1, perp_label, 0,
              "! Cannot link to data module for perpendicular image\n"))
        return -1;
    return measure_area();
}

// Runs the command as if typed in the session, then reloads the copy, which would otherwise still
// hold the values from before the command.
int MaskAnalysis::integrate(const std::string &line, MaskModule &result) {
    if (ko::run_as_typed(cn_, line) < 0) {
        sv_printf(cn_, "! Cannot integrate image\n");
        return -1;
    }
    return result.load(cn_) ? 0 : -1;
}

int MaskAnalysis::measure_area() {
    sv_printf(cn_, "# Looking for rows of holes to determine integration limits\n");
    if (integrate(ko::string_printf(do_y_ ? "maths integrate %d 0 0 0 255 8191 0 x module "
                                          : "maths integrate %d 0 0 0 8191 255 0 y module ",
                                    handle_) +
                      ko::typed_name("raw_perp_image"),
                  raw_perp_) < 0)
        return -1;
    // The counts are converted to float here because the edge search and its marks work in the
    // float module.
    for (int i = 0; i < kMaskWidth; ++i)
        perp_.frow(0)[i] = static_cast<float>(raw_perp_.lrow(0)[i]);
    if (find_integrate_limits() < 0) return -1;
    const float *lim = perp_.frow(2);
    for (int p = 0; p < 3; ++p) {
        sv_printf(cn_, "#    Analysing mask phase %d\n", p);
        float *profile = image_.frow(p + 1);
        std::fill(profile, profile + kMaskLength, 0.0f);
        // Phase p: hole rows p, p + 3, p + 6 and p + 9, summed.
        for (int r = p; r < kMaskRows; r += 3) {
            // Each hole row has its two limits side by side: row 4 uses lim[8] and lim[9].
            const int lo = static_cast<int>(lim[2 * r]), hi = static_cast<int>(lim[2 * r + 1]);
            const std::string line =
                ko::string_printf(do_y_ ? "maths integrate %d %d 0 0 %d 8191 0 y module "
                                        : "maths integrate %d 0 %d 0 8191 %d 0 x module ",
                                  handle_, lo, hi) +
                ko::typed_name(raw_name_);
            if (integrate(line, raw_) < 0) return -1;
            for (int i = 0; i < kMaskLength; ++i) profile[i] += static_cast<float>(raw_.lrow(0)[i]);
        }
        // A wrong number of peaks gives an error line but does not stop the remaining phases.
        find_peaks(p);
    }
    const float *row0 = image_.frow(0);
    // The phases fill row 0 interleaved, so the list ends at the first slot that a phase left
    // empty. If phase 1 finds only two peaks it fills slots 1 and 4, and the check below stops
    // before slot 7 even where later slots are filled.
    int first_empty = kMaskLength;
    for (int i = 0; i < kMaskLength; ++i)
        if (row0[i] < 0) {
            first_empty = i;
            break;
        }
    const int m = first_empty - 1;
    if (m >= 1) {
        // The mean gap from the first to the last centroid: 100 and 180 with m = 4 give 20, and
        // gaps below 16 or above 24 are reported. It needs m of at least 1, or it would divide by
        // 0.
        const double a = (row0[m] - row0[0]) / m;
        for (int k = 0; k < m; ++k) {
            const double d = row0[k + 1] - row0[k];
            if (d < 0.8 * a || d > 1.2 * a)
                sv_printf(cn_,
                          "# Peak separation between peak %d and %d is %g, compared with "
                          "average=%g\n",
                          k, k + 1, d, a);
        }
    }
    sv_printf(cn_, "# I have now marked where I think the centroids are in row %d of x_image\n", 4);
    return 0;
}

// Walks along the perpendicular profile, alternating between looking for a rise above the
// threshold and a fall below it. Each rise and fall pair becomes the integration limits of one
// hole row.
int MaskAnalysis::find_integrate_limits() {
    const int n = kMaskWidth;
    const float *v = perp_.frow(0);
    float *marks = perp_.frow(1);
    float *lim = perp_.frow(2);
    float s = 0.0f;
    for (int i = 0; i < n; ++i) s += v[i];
    const float a = s / n;
    sv_printf(cn_, "# Found %g counts, average = %g\n", s, a);
    // Three quarters of the average: an average of 100 gives 150 * 0.5 = 75.
    const float t = a * 15 / 10 * 0.5f;
    sv_printf(cn_, "# Using threshold = %g\n", t);
    bool inside = false;
    int fall = -2, rise = 0, rows = 0;
    for (int i = 0; i < n; ++i) {
        if (!inside) {
            // A new row must start some distance after the last fall, so that ripple on a falling
            // edge is not taken for another row. With n = 1000 the distance is 10 points, and the
            // initial fall of -2 lets the first row start from point 9.
            if (i > fall + 5 * n / 500 && v[i] > t) {
                // Rows beyond the expected number are still counted, for the message below, but
                // their limits are not kept.
                if (2 * rows < 2 * kMaskRows) lim[2 * rows] = static_cast<float>(i);
                inside = true;
                rise = i;
                marks[i] = 2 * t;
            }
        } else if (i > rise + 10 * n / 500 && v[i] < t) {
            if (2 * rows + 1 < 2 * kMaskRows) lim[2 * rows + 1] = static_cast<float>(i);
            ++rows;
            inside = false;
            fall = i;
            marks[i] = 2 * t;
        }
    }
    // measure_area reads a pair of limits for each of the kMaskRows rows, so any other count has
    // to stop the analysis.
    if (rows != kMaskRows) {
        sv_printf(cn_,
                  "! Found incorrect number of rows (%d), adjust find_integrate_limits threshold, "
                  "or image quality\n",
                  rows);
        return -1;
    }
    // The count can be right while one more rise has had no fall before the profile ended.
    if (inside) {
        sv_printf(cn_, "! Finished search not looking for a rising edge, do no know why\n");
        return -1;
    }
    return 0;
}

// Smooths the profile of one phase, splits it at the middle of the gaps between peaks and writes
// one centroid for each piece.
int MaskAnalysis::find_peaks(int phase) {
    const int n = kMaskLength;
    float *v = image_.frow(phase + 1);
    float *row0 = image_.frow(0);
    float *marks = image_.frow(4);
    // Smoothing comes first so that noise does not cross the threshold repeatedly; the centroids
    // are taken from the smoothed values too.
    mask_smooth(std::span<float>(v, static_cast<std::size_t>(n)));
    float s = 0.0f;
    for (int i = 0; i < n; ++i) s += v[i];
    const float a = s / n;
    const float t = a * 3 / 3;
    sv_printf(cn_, "# Found %g counts, average = %g, setting threshold = %g\n", s, a, t);
    // Phase 1 writes slots 1, 4, 7 and so on, so the three phases together number the peaks in
    // turn.
    int slot = phase, written = 0;
    // The centroid of x = from..to-1 into the next slot of row 0, marked in
    // row 4; a window without counts gives none.
    auto centroid = [&](int from, int to) {
        double sx = 0.0, sv = 0.0;
        for (int x = from; x < to; ++x) {
            sx += static_cast<float>(x * v[x]);
            sv += v[x];
        }
        // Written this way the test also refuses a not-a-number sum; the slot check keeps the
        // write inside row 0.
        if (!(sv > 0) || slot >= n) return;
        const float c = static_cast<float>(sx / sv);
        row0[slot] = c;
        const long mark = std::lround(std::floor(c + 0.5));
        if (mark >= 0 && mark < n) marks[mark] = 2 * t;
        // Advances only after a write, so a window without counts leaves no empty slot in the
        // phase.
        slot += 3;
        ++written;
    };
    // State 0 waits for the first rise, 1 is inside a peak, 2 is past a fall and waits for the
    // next rise. A peak is only measured at that next rise, when the gap after it is known.
    int state = 0, rise = 0, fall = 0, start = 0, half_gap = -1;
    for (int i = 0; i < n; ++i) {
        if (state == 0) {
            if (v[i] > t) {
                rise = i;
                state = 1;
            }
        } else if (state == 1) {
            if (i > rise + n / 200 && v[i] < t) {
                fall = i;
                state = 2;
            }
        } else if (i > fall + n / 100 && v[i] > t) {
            // With a rise at 100, a fall at 120 and the next rise at 140, the middle is 130 and
            // the half gap 10. The first window starts at 100 - 10 = 90, so the centroid is taken
            // over 90 to 129 and the next window starts at 130.
            const int mid = (i + fall) / 2;
            // Only the first peak has start at 0. It has no gap before it, so half of the gap
            // after it is used instead; if that would begin before the data, the window starts at
            // 0.
            if (start == 0 && rise - (i - fall) / 2 >= 0) start = rise - (i - fall) / 2;
            centroid(start, mid);
            half_gap = mid - fall;
            start = mid;
            rise = i;
            state = 1;
        }
    }
    if (state != 2)
        sv_printf(cn_, "# Finished search not looking for a rising edge, do no know why\n");
    // The last peak: to half a gap past its fall.  A profile that never
    // completed a first peak (no fall, or no second rise) gives none.
    if (state == 2 && half_gap >= 0) centroid(start, std::min(fall + half_gap, n - 1));
    if (written != kMaskPeaks) {
        sv_printf(cn_, "! Found %d peaks, expected %d\n", written, kMaskPeaks);
        return -1;
    }
    return 0;
}

} // namespace

// Returns the result of the analysis, or -1 when the modules cannot be written back, even if the
// analysis itself succeeded.
int mask_analyse(int cn, int handle, bool do_y) {
    MaskAnalysis a(cn, handle, do_y);
    // What the analysis worked out goes into the modules also when it stops
    // part way, as far as it got.
    const int rc = a.run();
    return a.store() ? rc : -1;
}
