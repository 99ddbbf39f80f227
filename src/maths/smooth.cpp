// smooth, smooth2d, mark-contour and histogram.

#include "maths/smooth.h"

#include "datamod/access.h"
#include "datamod/img_mod.h"
#include "datamod/mod_header.h"
#include "maths/kernels.h"
#include "session_api/session_api.h"
#include "unified/module/app_module.h"
#include "unified/module/module_handle.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <numbers>
#include <span>
#include <string>
#include <utility>
#include <vector>

using ko::module::ModuleBytes;
using ko::module::ModuleLink;
using ko::module::ModView;

bool RaisedCosineFilter::build(int n) {
    if (n == last_full_width_) return true;
    last_full_width_ = -1;
    weights_.clear();
    if (n > kMaxWidth) return false;
    try {
        weights_.resize(static_cast<std::size_t>(std::max(n, 0)));
    } catch (const std::bad_alloc &) {
        weights_ = {};
        return false;
    }
    const int h = n / 2;
    for (int j = 0; j < n; ++j) {
        // Width 1: the single weight 1 (the formula would divide by zero).
        const double w =
            n == 1 ? 1.0 : 0.5 + 0.5 * std::cos((j - h) * 2.0 * std::numbers::pi / (n - 1));
        weights_[static_cast<std::size_t>(j)] = static_cast<float>(w);
    }
    last_full_width_ = n;
    return true;
}

RaisedCosineFilter &smooth_filter() {
    static RaisedCosineFilter f;
    return f;
}
RaisedCosineFilter &smooth2d_filter() {
    static RaisedCosineFilter f;
    return f;
}

namespace {

// A linked headed module and its checked view; the text of a refusal was
// printed.
struct Linked {
    ModuleLink link;
    ModView v;
    bool held = false; // mapped by an earlier call, its pages in place
};

bool link_view(int cn, const char *name, Linked &m, const char *fail_fmt) {
    if (!name || !m.link.link(name)) {
        sv_printf(cn, fail_fmt, name ? name : "", errno);
        return false;
    }
    std::string why;
    auto v = ko::module::view_module(m.link.mod(), name, &why);
    if (!v) {
        sv_printf(cn, "! %s\n", why.c_str());
        m.link.reset();
        return false;
    }
    m.v = *v;
    // Scripts run these commands again and again on the same modules: the
    // next call finds the mapping with its pages in place.
    m.held = ko::datamod::hold_mapping(m.link.head());
    return true;
}

// Zeroes the destination `name` a command made, its stop asked as it goes:
// false after the stop line, or after the reason it cannot be cleared.
bool cleared(int cn, const char *name, void *mod) {
    std::string why;
    if (!clear_mod_unless_asked_to_end(mod, &why)) {
        sv_printf(cn, "! STOPPED By ^c: the clear of module '%s' was given up\n", name);
        return false;
    }
    if (why.empty()) return true;
    sv_printf(cn, "! %s\n", why.c_str());
    return false;
}

// These commands read 32-bit elements only.
bool elements_32bit(int cn, const char *name, const ModView &v) {
    if (v.es == 4) return true;
    sv_printf(cn, "! Module '%s' has data type %d: only 32-bit elements are served\n", name,
              v.type);
    return false;
}

float get32(const ModuleBytes &b, std::int64_t x, std::int64_t y) {
    const std::byte *p = b.at(x, y, 0);
    if (b.view().type == DATA_FLOAT) {
        float f;
        std::memcpy(&f, p, 4);
        return f;
    }
    std::uint32_t u;
    std::memcpy(&u, p, 4);
    return static_cast<float>(u);
}

std::uint32_t getu(const ModuleBytes &b, std::int64_t x, std::int64_t y) {
    std::uint32_t u;
    std::memcpy(&u, b.at(x, y, 0), 4);
    return u;
}

// A smoothed value into an integer element: truncated toward zero, held in
// the unsigned range.
std::uint32_t to_u32(float q) {
    if (!(q > 0)) return 0;
    if (q >= 4294967295.0f) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(q);
}

// The data of the destination `d` are reserved, so that writing them cannot
// fault for want of room (a module made by another program may be sparse).
// Empty, or the reason.
std::string reserve_data(const ModView &d) {
    return d.reserve(d.data_offset, d.data_bytes());
}

// Runs touch(source bytes, destination bytes), which reads the module `s`
// and writes the module `d`, with both under a guard: empty, or the reason.
template <class F> std::string guarded_pair(const ModView &s, const ModView &d, F &&touch) {
    std::string why;
    // The inner guard is disarmed first.
    std::string why_source = s.touch(0, -1, [&](const ModuleBytes &sb) {
        why = d.touch(0, -1, [&](const ModuleBytes &db) { touch(sb, db); });
    });
    return why.empty() ? why_source : why;
}

// The source's aspect ratio into the destination's header, from a copy of
// the source's header through the module access calls.
std::string copy_aspect(const ModView &s, const ModView &d) {
    ko::datamod::ModHeaderCopy h;
    std::string why = s.header(h);
    if (why.empty()) why = d.write(offsetof(mod_header, aspect), &h.h2.aspect, sizeof h.h2.aspect);
    return why;
}

std::string header_text(const char *field) {
    return std::string(field, strnlen(field, MOD_LABEL_LEN));
}

// The x label of the module mapped at `mod`, from a copy of its header.
std::string x_label_of(const void *mod) {
    ko::datamod::ModHeaderCopy h;
    std::int64_t room = 0;
    (void)ko::datamod::copy_header(mod, h, room); // zeros past what the module holds
    return header_text(mod_kind(&h) == 0 ? h.h2.x_label : h.h3.x_label);
}

} // namespace

namespace {

// Points the reader's ^C is looked at after.
constexpr int kStopCheck = 4096;

// Work memory kept between calls, as the filters are: its pages, once
// made, are not made again (a fresh mapping costs a page fault per 4 KiB,
// more than the sums themselves).  Grown to at least n elements; false
// when that cannot be allocated.
template <class T> bool at_least(std::vector<T> &v, std::size_t n) {
    if (v.size() >= n) return true;
    try {
        v.resize(n);
    } catch (const std::bad_alloc &) {
        v = {};
        return false;
    }
    return true;
}

// Whether floats may be read and written in place at p.
bool floats_aligned(const std::byte *p) {
    return reinterpret_cast<std::uintptr_t>(p) % alignof(float) == 0;
}

// A row of a 32-bit module from x on, as floats (integers converted).
void row_as_floats(const ModuleBytes &b, std::int64_t x, std::int64_t y, int n, float *out) {
    if (n <= 0) return;
    const std::byte *p = b.at(x, y, 0);
    if (b.view().type == DATA_FLOAT) {
        std::memcpy(out, p, static_cast<std::size_t>(n) * sizeof(float));
        return;
    }
    for (int k = 0; k < n; ++k) {
        std::uint32_t u;
        std::memcpy(&u, p + 4 * static_cast<std::size_t>(k), 4);
        out[k] = static_cast<float>(u);
    }
}

// One smoothed point k of a stretch of cnt points x (window h before it,
// wrapped or not): its weighted sum and the sum of the weights used, each
// added in the order of the weights.  Only the weights whose point lies in
// the stretch (or, wrapped, one stretch's length before it) are visited.
struct Point {
    float sum = 0.0f, wsum = 0.0f;
};
Point smooth_point(const float *x, int cnt, int k, std::span<const float> w, int h, bool wrapped) {
    Point pt;
    const int nw = static_cast<int>(w.size());
    const int from = std::max(0, wrapped ? h - k - cnt : h - k);
    const int to = wrapped ? nw : std::min(nw, h - k + cnt);
    for (int j = from; j < to; ++j) {
        int mm = k - h + j;
        if (wrapped) {
            if (mm < 0) mm += cnt;
            mm %= cnt;
        }
        if (mm < 0 || mm >= cnt) continue;
        pt.wsum += w[static_cast<std::size_t>(j)];
        pt.sum += x[mm] * w[static_cast<std::size_t>(j)];
    }
    return pt;
}

float smoothed(const Point &pt) {
    return pt.wsum > 0 ? pt.sum / pt.wsum : 1.0f;
}

// Whether the stretch first..last and the two rows lie in the module,
// said to the reader when not.
bool row_args_fit(int cn, const ModView &v, int first, int last, int src_row, int dst_row) {
    const int num_x = static_cast<int>(v.nx), num_y = static_cast<int>(v.ny);
    if (first < 0 || first >= num_x || last < 0 || last >= num_x) {
        sv_printf(cn, "! First and last should be in range 0 to %d, not %d, %d\n", num_x, first,
                  last);
        return false;
    }
    if (src_row < 0 || src_row >= num_y) {
        sv_printf(cn, "! Row should be 0..%d not %d\n", num_y, src_row);
        return false;
    }
    if (dst_row < 0 || dst_row >= num_y) {
        sv_printf(cn, "! Error Row should be 0..%d not %d\n", num_y, dst_row);
        return false;
    }
    return true;
}

// The responses of the in-place recurrence of smoothing (point k the sum
// over the weights of its window divided by all, their sum, the h points
// before it read as smoothed already) for ko::maths::recurrence: `own` to
// a block's own parts, `before` to the h points before the block.  Worked
// out in double; false when their memory cannot be allocated.
bool in_place_responses(std::span<const float> w, int h, float all, std::vector<float> &own,
                        std::vector<float> &before) {
    constexpr int B = ko::maths::kRecurrenceBlock;
    if (!at_least(own, std::size_t{B} * B) || !at_least(before, static_cast<std::size_t>(h) * B))
        return false;
    // a[m]: the weight of the point m before, m = 1..h.
    auto a = [&](int m) { return static_cast<double>(w[static_cast<std::size_t>(h - m)]) / all; };
    double r[B];
    // A block's part t alone: r[i] at point i of the block.
    for (int t = 0; t < B; ++t) {
        for (int i = 0; i < B; ++i) {
            double v = i == t ? 1.0 : 0.0;
            for (int m = 1; m <= std::min(i - t, h); ++m) v += a(m) * r[i - m];
            r[i] = i < t ? 0.0 : v;
            own[static_cast<std::size_t>(t * B + i)] = static_cast<float>(r[i]);
        }
    }
    // The point s before the block alone.
    for (int s = 1; s <= h; ++s) {
        for (int i = 0; i < B; ++i) {
            double v = i + s <= h ? a(i + s) : 0.0;
            for (int m = 1; m <= std::min(i, h); ++m) v += a(m) * r[i - m];
            r[i] = v;
            before[static_cast<std::size_t>(s - 1) * B + static_cast<std::size_t>(i)] =
                static_cast<float>(v);
        }
    }
    return true;
}

// Smooths the float points done..k_hi of xp in place, each point's whole
// window lying in the stretch (all the sum of the weights w, h of them
// before the point, sums work memory of up to 1 << 16 floats).  Point k
// reads the h points before it as smoothed already and the rest of its
// window as given.  The given part is a plain weighted sum, taken a block
// ahead and divided by the sum of the weights; the smoothed part is a
// linear recurrence, worked out a block of points at a time from the
// points before the block, so that the points of a block do not wait on
// one another.  Each sum is added in another order than the weights':
// equal within the float rounding of the sum.  Returns the point reached
// (short of k_hi on ^C), -1 when its work memory cannot be allocated.
int smooth_in_place_floats(float *xp, int done, int k_hi, std::span<const float> w, int h,
                           float all, float *sums) {
    const int nw = static_cast<int>(w.size());
    static std::vector<float> own, before;
    static std::vector<float> made_for; // the weights the responses are for
    if (made_for.size() != w.size() || !std::equal(w.begin(), w.end(), made_for.begin())) {
        made_for.clear();
        if (!in_place_responses(w, h, all, own, before)) return -1;
        try {
            made_for.assign(w.begin(), w.end());
        } catch (const std::bad_alloc &) {
            return -1;
        }
    }
    while (done < k_hi && !sv_should_stop()) {
        const int m = std::min(k_hi - done, 1 << 16);
        float *g = sums;
        ko::maths::taps(xp + done, m, w.data() + h, nw - h, g);
        for (int k = 0; k < m; ++k) xp[done + k] = g[k] / all;
        ko::maths::recurrence(xp + done, m, h, own.data(), before.data());
        done += m;
    }
    return done;
}

// Stores the first `done` points of the stretch from `first` on into row
// dst_row: from out for a float module, else from stored.
std::string store_row(const ModView &v, int first, int dst_row, int cnt, int done, const float *out,
                      const std::uint32_t *stored) {
    const bool is_float = v.type == DATA_FLOAT;
    return v.touch(v.offset_of(first, dst_row, 0), std::int64_t{cnt} * v.es,
                   [&](const ModuleBytes &b) {
                       for (int k = 0; k < done; ++k) {
                           std::byte *d = b.at(first + k, dst_row, 0);
                           if (is_float)
                               std::memcpy(d, &out[k], 4);
                           else
                               std::memcpy(d, &stored[k], 4);
                       }
                   });
}

} // namespace

int maths_smooth_row(int cn, const char *name, int first, int last, int src_row, int dst_row, int n,
                     bool wrapped) {
    RaisedCosineFilter &filter = smooth_filter();
    if (!filter.build(n)) {
        sv_printf(cn, "! Sorry, cannot malloc workspave for filter\n");
        return -1;
    }
    Linked m;
    if (!link_view(cn, name, m, "! Cannot link to module '%s', errno = %d\n")) return -1;
    const ModView &v = m.v;
    if (!elements_32bit(cn, name, v)) return -1;
    if (!row_args_fit(cn, v, first, last, src_row, dst_row)) return -1;
    const auto w = filter.weights();
    const int h = n / 2, nw = static_cast<int>(w.size());
    const int cnt = std::max(last - first + 1, 0);
    const bool is_float = v.type == DATA_FLOAT;
    // The stretch is smoothed in memory of its own and stored whole.  Each
    // point is stored as soon as it is computed, so with the source row as
    // destination later points read earlier points already smoothed (as
    // their stored values): `x` is then updated point by point.
    const bool in_place = src_row == dst_row;
    static std::vector<float> x, y, sums;
    static std::vector<std::uint32_t> stored;
    const auto n_points = static_cast<std::size_t>(cnt);
    if (!at_least(x, n_points) || !at_least(y, in_place ? 0 : n_points) ||
        !at_least(stored, is_float ? 0 : n_points) ||
        !at_least(sums, std::min<std::size_t>(n_points, 1 << 16))) {
        sv_printf(cn, "! Sorry, cannot malloc workspave for filter\n");
        return -1;
    }
    if (!m.held) {
        v.map_pages(v.offset_of(first, src_row, 0), std::int64_t{cnt} * v.es, false);
        if (!in_place) v.map_pages(v.offset_of(first, dst_row, 0), std::int64_t{cnt} * v.es, true);
    }
    std::string fault =
        v.touch(v.offset_of(first, src_row, 0), std::int64_t{cnt} * v.es,
                [&](const ModuleBytes &b) { row_as_floats(b, first, src_row, cnt, x.data()); });
    if (!fault.empty()) {
        sv_printf(cn, "! %s\n", fault.c_str());
        return -1;
    }
    float *out = in_place ? x.data() : y.data();
    // Point k's value as it is stored (and, in place, read back).
    auto store = [&](int k, const Point &pt) {
        const float q = smoothed(pt);
        if (is_float) {
            out[k] = q;
            return;
        }
        const std::uint32_t u = pt.wsum > 0 ? to_u32(q) : 1u;
        stored[static_cast<std::size_t>(k)] = u;
        out[k] = static_cast<float>(u);
    };
    // The points whose whole window lies in the stretch: every weight
    // counts, wrapped or not.
    const int k_lo = nw > 0 ? std::min(h, cnt) : cnt;
    const int k_hi = nw > 0 ? std::clamp(cnt - nw + h + 1, k_lo, cnt) : cnt;
    float all = 0.0f;
    for (float wj : w) all += wj;
    int done = 0;
    auto edge = [&](int to) {
        for (; done < to && !sv_should_stop(); ++done)
            store(done, smooth_point(x.data(), cnt, done, w, h, wrapped));
    };
    edge(k_lo);
    if (in_place && is_float) {
        done = smooth_in_place_floats(x.data(), done, k_hi, w, h, all, sums.data());
        if (done < 0) {
            sv_printf(cn, "! Sorry, cannot malloc workspave for filter\n");
            return -1;
        }
    } else if (in_place) {
        // Integer elements are truncated: the sum keeps the weights' order,
        // so that a value on an integer's edge is stored as before.
        while (done < k_hi && !sv_should_stop()) {
            for (const int to = std::min(k_hi, done + kStopCheck); done < to; ++done) {
                Point pt{0.0f, all};
                const float *xs = x.data() + done - h;
                for (int j = 0; j < nw; ++j) pt.sum += xs[j] * w[static_cast<std::size_t>(j)];
                store(done, pt);
            }
        }
    } else {
        while (done < k_hi && !sv_should_stop()) {
            const int m = std::min(k_hi - done, 1 << 16);
            ko::maths::taps(x.data() + done - h, m, w.data(), nw, sums.data());
            for (int k = 0; k < m; ++k, ++done)
                store(done, Point{sums[static_cast<std::size_t>(k)], all});
        }
    }
    edge(cnt);
    fault = store_row(v, first, dst_row, cnt, done, out, stored.data());
    if (!fault.empty()) {
        sv_printf(cn, "! %s\n", fault.c_str());
        return -1;
    }
    if (sv_should_stop()) {
        sv_printf(cn, "! Smoothing stopped\n");
        return -1;
    }
    return 0;
}

namespace {

// Weighted sums of the points of one line of cnt values x (window h before
// each) into out, each over the weights whose point lies in the line, and
// the sums of those weights into wsum.
void smooth_line(const float *x, int cnt, std::span<const float> w, int h, float *out,
                 float *wsum) {
    const int nw = static_cast<int>(w.size());
    const int k_lo = nw > 0 ? std::min(h, cnt) : cnt;
    const int k_hi = nw > 0 ? std::clamp(cnt - nw + h + 1, k_lo, cnt) : cnt;
    float all = 0.0f;
    for (float wj : w) all += wj;
    for (int k = 0; k < cnt; ++k) {
        if (k == k_lo && k_hi > k_lo) {
            ko::maths::taps(x + k - h, k_hi - k_lo, w.data(), nw, out + k);
            std::fill(wsum + k_lo, wsum + k_hi, all);
            k = k_hi - 1;
            continue;
        }
        const Point pt = smooth_point(x, cnt, k, w, h, false);
        out[k] = pt.sum;
        wsum[k] = pt.wsum;
    }
}

} // namespace

int maths_smooth_image(int cn, const char *src, const char *dst, int n) {
    if (src && dst && std::strcmp(src, dst) == 0) {
        sv_printf(cn, "! Smooth2D source and destination name cannot be the same\n");
        return -1;
    }
    RaisedCosineFilter &filter = smooth2d_filter();
    if (!filter.build(n)) {
        sv_printf(cn, "! Sorry, cannot malloc workspave for filter\n");
        return -1;
    }
    Linked s;
    if (!link_view(cn, src, s, "! Cannot link to module '%s', errno = %d\n")) return -1;
    if (!elements_32bit(cn, src, s.v)) return -1;
    const std::string label = x_label_of(s.link.mod());
    const int num_x = static_cast<int>(s.v.nx), num_y = static_cast<int>(s.v.ny);
    if (mkmod_head(cn, dst, num_x, num_y, label.c_str(), label.c_str(), 1) < 0) return -1;
    Linked d;
    if (!link_view(cn, dst, d, "! Cannot link to destination module '%s', errno = %d\n")) return -1;
    if (const std::string why = reserve_data(d.v); !why.empty()) {
        sv_printf(cn, "! %s\n", why.c_str());
        return -1;
    }
    if (const std::string why = copy_aspect(s.v, d.v); !why.empty()) {
        sv_printf(cn, "! %s\n", why.c_str());
        return -1;
    }
    if (!s.held) s.v.map_pages(s.v.data_offset, s.v.nx * s.v.ny * s.v.es, false);
    if (!d.held) d.v.map_pages(d.v.data_offset, d.v.nx * d.v.ny * d.v.es, true);
    const auto w = filter.weights();
    const int h = n / 2, nw = static_cast<int>(w.size());
    // The weights are separable (the weight of a point is w[j] w[i]), so
    // the window's sum is the sum down the columns of the sums along the
    // rows: each row is smoothed along x, then each column of those sums
    // along y; the sum of the weights is the product of the two.
    const std::size_t nx = static_cast<std::size_t>(std::max(num_x, 0));
    static std::vector<float> along, line, x_wsum, sums;
    if (!at_least(along, nx * static_cast<std::size_t>(std::max(num_y, 0))) ||
        !at_least(line, nx) || !at_least(x_wsum, nx) || !at_least(sums, nx)) {
        sv_printf(cn, "! Sorry, cannot malloc workspave for filter\n");
        return -1;
    }
    // Rows go a block at a time under one guard (a guard checks the
    // object's size and every page of its span).
    const int block = static_cast<int>(std::clamp<std::int64_t>(
        (std::int64_t{1} << 20) / std::max<std::int64_t>(1, nx * 4), 1, std::max(num_y, 1)));
    auto span_of = [&](const ModView &v, int y0, int y1) {
        return std::pair{v.offset_of(0, y0, 0), std::int64_t{y1 - y0} * num_x * v.es};
    };
    int stopped = -1;
    for (int y0 = 0; y0 < num_y && stopped < 0; y0 += block) {
        const int y1 = std::min(num_y, y0 + block);
        if (sv_should_stop()) {
            stopped = y0;
            break;
        }
        const auto [off, len] = span_of(s.v, y0, y1);
        const std::string fault = s.v.touch(off, len, [&](const ModuleBytes &sb) {
            for (int y = y0; y < y1; ++y) {
                // A float row is read where it lies when its elements are
                // aligned (a module made elsewhere may place its data at
                // any offset); integers are converted first.
                const std::byte *at = sb.at(0, y, 0);
                const float *row = line.data();
                if (s.v.type == DATA_FLOAT && floats_aligned(at))
                    row = reinterpret_cast<const float *>(at);
                else
                    row_as_floats(sb, 0, y, num_x, line.data());
                smooth_line(row, num_x, w, h, along.data() + static_cast<std::size_t>(y) * nx,
                            x_wsum.data());
            }
        });
        if (!fault.empty()) {
            sv_printf(cn, "! %s\n", fault.c_str());
            return -1;
        }
    }
    for (int y0 = 0; y0 < num_y && stopped < 0; y0 += block) {
        const int y1 = std::min(num_y, y0 + block);
        const auto [off, len] = span_of(d.v, y0, y1);
        const std::string fault = d.v.touch(off, len, [&](const ModuleBytes &db) {
            for (int y = y0; y < y1; ++y) {
                if (sv_should_stop()) {
                    stopped = y;
                    return;
                }
                sv_timebar(cn, y, num_y, "Smoothing");
                // The rows of the window that lie in the image.
                const int j0 = std::max(0, h - y), j1 = std::min(nw, h - y + num_y);
                float y_wsum = 0.0f;
                for (int j = j0; j < j1; ++j) y_wsum += w[static_cast<std::size_t>(j)];
                if (j1 > j0)
                    ko::maths::weighted_rows(along.data() +
                                                 static_cast<std::size_t>(y - h + j0) * nx,
                                             static_cast<std::int64_t>(nx * sizeof(float)), j1 - j0,
                                             w.data() + j0, num_x, sums.data());
                else
                    std::fill(sums.begin(), sums.begin() + static_cast<std::ptrdiff_t>(nx), 0.0f);
                // The means go straight into the row (the destination is
                // made here with its float elements aligned, but it may
                // have been made elsewhere).
                std::byte *to = db.at(0, y, 0);
                if (floats_aligned(to)) {
                    ko::maths::weighted_means(sums.data(), y_wsum, x_wsum.data(),
                                              static_cast<std::int64_t>(nx),
                                              reinterpret_cast<float *>(to));
                } else {
                    ko::maths::weighted_means(sums.data(), y_wsum, x_wsum.data(),
                                              static_cast<std::int64_t>(nx), sums.data());
                    std::memcpy(to, sums.data(), nx * sizeof(float));
                }
            }
        });
        if (!fault.empty()) {
            sv_printf(cn, "! %s\n", fault.c_str());
            return -1;
        }
    }
    if (stopped >= 0) {
        sv_printf(cn, "! Smoothing stopped at row %d\n", stopped);
        return -1;
    }
    return 0;
}

int maths_contour(int cn, const char *src, const char *dst, int level, int value, bool clear,
                  bool cumulative) {
    if (src && dst && std::strcmp(src, dst) == 0) {
        sv_printf(cn, "! Mark Contour source and destination name cannot be the same\n");
        return -1;
    }
    Linked s;
    if (!link_view(cn, src, s, "! Cannot link to module '%s', errno = %d\n")) return -1;
    if (!elements_32bit(cn, src, s.v)) return -1;
    const std::string label = x_label_of(s.link.mod());
    const std::int64_t nx = s.v.nx, ny = s.v.ny;
    if (mkmod_head(cn, dst, static_cast<int>(nx), static_cast<int>(ny), label.c_str(),
                   label.c_str(), 0) < 0)
        return -1;
    Linked d;
    if (!link_view(cn, dst, d, "! Cannot link to destination module '%s', errno = %d\n")) return -1;
    if (const std::string why = reserve_data(d.v); !why.empty()) {
        sv_printf(cn, "! %s\n", why.c_str());
        return -1;
    }
    if (const std::string why = copy_aspect(s.v, d.v); !why.empty()) {
        sv_printf(cn, "! %s\n", why.c_str());
        return -1;
    }
    if (clear && !cleared(cn, dst, d.link.mod())) return -1;
    const std::string fault =
        guarded_pair(s.v, d.v, [&](const ModuleBytes &sb, const ModuleBytes &db) {
            const ModView &v = s.v;
            auto mark = [&](auto above) {
                if (ny < 2) return;
                for (std::int64_t y = 0; y + 1 < ny; ++y)
                    for (std::int64_t x = 0; x + 1 < nx; ++x) {
                        const bool p = above(x, y), r = above(x + 1, y), dn = above(x, y + 1);
                        if ((!p && (r || dn)) || (p && (!r || !dn)))
                            std::memcpy(db.at(x, y, 0), &value, 4);
                    }
            };
            if (v.type != DATA_FLOAT) {
                std::uint32_t m = 0;
                for (std::int64_t y = 0; y < ny; ++y)
                    for (std::int64_t x = 0; x < nx; ++x) m = std::max(m, getu(sb, x, y));
                const double t = std::trunc(level * 0.01 * m);
                // Held in the unsigned range the pixels are compared in.
                const std::uint32_t tu = t <= 0              ? 0u
                                         : t >= 4294967295.0 ? 0xFFFFFFFFu
                                                             : static_cast<std::uint32_t>(t);
                sv_printf(cn, "# Setting Threshold = %d\n", static_cast<std::int32_t>(tu));
                mark([&](std::int64_t x, std::int64_t y) { return getu(sb, x, y) > tu; });
                return;
            }
            float m = 0.0f, total = 0.0f;
            for (std::int64_t y = 0; y < ny; ++y)
                for (std::int64_t x = 0; x < nx; ++x) {
                    const float f = get32(sb, x, y);
                    m = std::max(m, f);
                    total += f;
                }
            float t = 0.0f;
            if (!cumulative) {
                sv_printf(cn, "# Measured Max = %g, ", m);
                t = static_cast<float>(level * 0.01 * m);
            } else {
                // Bins of one hundredth of the maximum; negative values, and every
                // value of an image whose maximum is 0, count in bin 0.
                double count[100] = {};
                for (std::int64_t y = 0; y < ny; ++y)
                    for (std::int64_t x = 0; x < nx; ++x) {
                        const float b = m > 0 ? std::trunc(get32(sb, x, y) * 100.0f / m) : 0.0f;
                        const int bin = b > 99 ? 99 : b > 0 ? static_cast<int>(b) : 0;
                        count[bin] += 1;
                    }
                sv_printf(cn, "# Measured Max = %g, total=%g", m, total);
                const double target = level * 0.01 * total;
                double sum = 0.0;
                t = 99 * m / 100;
                for (int b = 0; b < 99; ++b) {
                    sum += count[b] * b * m / 100;
                    if (sum > target) {
                        t = b * m / 100;
                        break;
                    }
                }
            }
            sv_printf(cn, "Setting Threshold = %g\n", t);
            mark([&](std::int64_t x, std::int64_t y) { return get32(sb, x, y) > t; });
        });
    if (!fault.empty()) {
        sv_printf(cn, "! %s\n", fault.c_str());
        return -1;
    }
    return 0;
}

namespace {

double get_any(const ModuleBytes &b, std::int64_t x, std::int64_t y) {
    const std::byte *p = b.at(x, y, 0);
    switch (b.view().es) {
    case 2: {
        std::uint16_t u;
        std::memcpy(&u, p, 2);
        return u;
    }
    case 8: {
        double d;
        std::memcpy(&d, p, 8);
        return d;
    }
    default:
        return get32(b, x, y);
    }
}

// A bin from a scaled offset: not-a-number and negative values go to bin 0,
// values at or past the end to the last bin.
int bin_of(double b, int size) {
    if (!(b >= 0)) return 0;
    if (b >= size) return size - 1;
    return static_cast<int>(b);
}

} // namespace

int maths_histogram2d(int cn, const char *src, const char *dst, const HistogramOptions &o) {
    Linked s;
    if (!link_view(cn, src, s, "! Cannot link to module src Module '%s', errno = %d\n")) return -1;
    const int num_x = static_cast<int>(s.v.nx), num_y = static_cast<int>(s.v.ny);
    if (num_y < 2) {
        sv_printf(cn, "! ERROR: Source module needs at least 2 rows, not %d\n", num_y);
        return -1;
    }
    if (o.x_row < 0 || o.x_row >= num_y || o.y_row < 0 || o.y_row >= num_y) {
        sv_printf(cn, "! ERROR: X row=%d and Y row %d must be inside module size num_y=%d\n",
                  o.x_row, o.y_row, num_y);
        return -1;
    }
    int n = num_x;
    if (o.has_num) {
        if (o.num > num_x) {
            sv_printf(cn, "! ERROR: num = %d cannot be > src module size=%d\n", o.num, num_x);
            return -1;
        }
        n = std::max(o.num, 0);
    }
    if (o.has_hist_x != o.has_hist_y) {
        sv_printf(cn, "! ERROR: Must specify both of hist-x and hist-y\n");
        return -1;
    }
    Linked d;
    if (o.has_hist_x) {
        if (o.hist_x < 1 || o.hist_y < 1) {
            sv_printf(cn, "! ERROR: hist-x and hist-y must be 1 or more, not %d and %d\n", o.hist_x,
                      o.hist_y);
            return -1;
        }
        mh_com *head = nullptr;
        MOD_IMAGE *mod = app_mkmod_head(cn, dst, o.hist_x, o.hist_y, "X", "Y", 0, &head);
        if (!mod) return -1;
        d.link.adopt(head, mod);
        std::string why;
        auto v = ko::module::view_module(mod, dst, &why);
        if (!v) {
            sv_printf(cn, "! %s\n", why.c_str());
            return -1;
        }
        d.v = *v;
        d.held = ko::datamod::hold_mapping(head);
    } else {
        if (!link_view(cn, dst, d, "! Cannot link to module hist Module '%s', errno = %d\n"))
            return -1;
        if (d.v.type != DATA_LONG) {
            sv_printf(cn,
                      "! ERROR: Histogram module '%s' must hold 32-bit integers, not data type "
                      "%d\n",
                      dst, d.v.type);
            return -1;
        }
    }
    // A module resized to no rows or columns has no bin to count in.
    if (d.v.nx < 1 || d.v.ny < 1 || d.v.nx > INT_MAX || d.v.ny > INT_MAX) {
        sv_printf(cn, "! ERROR: Histogram module '%s' of (%lld, %lld) elements has no bins\n", dst,
                  static_cast<long long>(d.v.nx), static_cast<long long>(d.v.ny));
        return -1;
    }
    if (const std::string why = reserve_data(d.v); !why.empty()) {
        sv_printf(cn, "! %s\n", why.c_str());
        return -1;
    }
    const int hx = static_cast<int>(d.v.nx), hy = static_cast<int>(d.v.ny);
    // The ranges of the points first, then the bins cleared, the stop asked
    // as the clear goes, then the points counted.
    double mnx = 0, mxx = 0, mny = 0, mxy = 0;
    std::string fault = s.v.touch(0, -1, [&](const ModuleBytes &sb) {
        for (int i = 0; i < n; ++i) {
            const double x = get_any(sb, i, o.x_row), y = get_any(sb, i, o.y_row);
            if (i == 0 || x < mnx) mnx = x;
            if (i == 0 || x > mxx) mxx = x;
            if (i == 0 || y < mny) mny = y;
            if (i == 0 || y > mxy) mxy = y;
        }
    });
    if (!fault.empty()) {
        sv_printf(cn, "! %s\n", fault.c_str());
        return -1;
    }
    if (o.has_min_x) mnx = o.min_x;
    if (o.has_max_x) mxx = o.max_x;
    if (o.has_min_y) mny = o.min_y;
    if (o.has_max_y) mxy = o.max_y;
    // A range of zero width puts every point in bin 0 of that axis.
    const double sx = mxx != mnx ? (hx - 1) / (mxx - mnx) : 0.0;
    const double sy = mxy != mny ? (hy - 1) / (mxy - mny) : 0.0;
    if (!cleared(cn, dst, d.link.mod())) return -1;
    fault = guarded_pair(s.v, d.v, [&](const ModuleBytes &sb, const ModuleBytes &db) {
        for (int i = 0; i < n; ++i) {
            const int bx = bin_of(std::trunc((get_any(sb, i, o.x_row) - mnx) * sx), hx);
            const int by = bin_of(std::trunc((get_any(sb, i, o.y_row) - mny) * sy), hy);
            std::uint32_t c;
            std::byte *p = db.at(bx, by, 0);
            std::memcpy(&c, p, 4);
            ++c;
            std::memcpy(p, &c, 4);
        }
    });
    if (!fault.empty()) {
        sv_printf(cn, "! %s\n", fault.c_str());
        return -1;
    }
    return 0;
}
