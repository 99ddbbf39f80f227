// smooth, smooth2d, mark-contour and histogram.

#include "maths/smooth.h"

#include "datamod/access.h"
#include "datamod/mod_header.h"
#include "lang/session_api.h"
#include "unified/module/app_module.h"
#include "unified/module/module_handle.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <numbers>
#include <string>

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
    return true;
}

// These commands read 32-bit elements only.
bool elements_32bit(int cn, const char *name, const ModView &v) {
    if (v.es == 4) return true;
    sv_printf(cn, "! Module '%s' has data type %d: only 32-bit elements are served\n", name,
              v.type);
    return false;
}

float get32(const ModView &v, std::int64_t x, std::int64_t y) {
    const std::byte *p = v.at(x, y, 0);
    if (v.type == DATA_FLOAT) {
        float f;
        std::memcpy(&f, p, 4);
        return f;
    }
    std::uint32_t u;
    std::memcpy(&u, p, 4);
    return static_cast<float>(u);
}

std::uint32_t getu(const ModView &v, std::int64_t x, std::int64_t y) {
    std::uint32_t u;
    std::memcpy(&u, v.at(x, y, 0), 4);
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
    return ko::datamod::reserve_span(d.base, d.data - d.base, d.nx * d.ny * d.nt * d.es);
}

// Runs `touch`, which reads the module `s` and writes the module `d`, with
// both under a guard: empty, or the reason.
template <class F> std::string guarded_pair(const ModView &s, const ModView &d, F &&touch) {
    ko::datamod::MappingGuard source(s.base, 0, -1);
    if (!source.refusal().empty()) return source.refusal();
    ko::datamod::MappingGuard dest(d.base, 0, -1);
    if (!dest.refusal().empty()) return dest.refusal();
    touch();
    // The inner guard is disarmed first.
    std::string why = dest.finish();
    std::string why_source = source.finish();
    return why.empty() ? why_source : why;
}

// The source's aspect ratio into the destination's header.
std::string copy_aspect(const ModView &s, const ModView &d) {
    return guarded_pair(s, d, [&] {
        reinterpret_cast<mod_header *>(d.base)->aspect =
            reinterpret_cast<const mod_header *>(s.base)->aspect;
    });
}

std::string header_text(const char *field) {
    return std::string(field, strnlen(field, MOD_LABEL_LEN));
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
    const int num_x = static_cast<int>(v.nx), num_y = static_cast<int>(v.ny);
    if (first < 0 || first >= num_x || last < 0 || last >= num_x) {
        sv_printf(cn, "! First and last should be in range 0 to %d, not %d, %d\n", num_x, first,
                  last);
        return -1;
    }
    if (src_row < 0 || src_row >= num_y) {
        sv_printf(cn, "! Row should be 0..%d not %d\n", num_y, src_row);
        return -1;
    }
    if (dst_row < 0 || dst_row >= num_y) {
        sv_printf(cn, "! Error Row should be 0..%d not %d\n", num_y, dst_row);
        return -1;
    }
    const auto w = filter.weights();
    const int h = n / 2;
    const int cnt = last - first + 1;
    const bool is_float = v.type == DATA_FLOAT;
    const std::string fault = ko::datamod::guarded(v.base, 0, -1, [&] {
        for (int k = 0; k < cnt && !sv_should_stop(); ++k) {
            float wsum = 0.0f, s = 0.0f;
            // Only the weights whose point lies in the row (or, wrapped, one
            // row's length before it) can count: the others are not visited.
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
                wsum += w[static_cast<std::size_t>(j)];
                s += get32(v, first + mm, src_row) * w[static_cast<std::size_t>(j)];
            }
            std::byte *d = v.at(first + k, dst_row, 0);
            if (is_float) {
                const float q = wsum > 0 ? s / wsum : 1.0f;
                std::memcpy(d, &q, 4);
            } else {
                const std::uint32_t q = wsum > 0 ? to_u32(s / wsum) : 1u;
                std::memcpy(d, &q, 4);
            }
        }
    });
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

int maths_smooth_image(int cn, const char *src, const char *dst, int n) {
    if (src && dst && std::strcmp(src, dst) == 0) {
        sv_printf(cn, "# Smooth2D source and destination name cannot be the same\n");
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
    const auto *sh = static_cast<const mod_header *>(s.link.mod());
    const std::string label = header_text(sh->x_label);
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
    const auto w = filter.weights();
    const int h = n / 2, nw = static_cast<int>(w.size());
    for (int y = 0; y < num_y; ++y) {
        if (sv_should_stop()) {
            sv_printf(cn, "! Smoothing stopped at row %d\n", y);
            return -1;
        }
        sv_timebar(cn, y, num_y, "Smoothing");
        const std::string fault = guarded_pair(s.v, d.v, [&] {
            for (int x = 0; x < num_x && !sv_should_stop(); ++x) {
                float wsum = 0.0f, sum = 0.0f;
                // Only the weights over points of the image are visited.
                const int j_to = std::min(nw, h - y + num_y), i_to = std::min(nw, h - x + num_x);
                for (int j = std::max(0, h - y); j < j_to; ++j) {
                    const int yy = y - h + j;
                    if (yy < 0 || yy >= num_y) continue;
                    for (int i = std::max(0, h - x); i < i_to; ++i) {
                        const int xx = x - h + i;
                        if (xx < 0 || xx >= num_x) continue;
                        const float ww =
                            w[static_cast<std::size_t>(j)] * w[static_cast<std::size_t>(i)];
                        wsum += ww;
                        sum += get32(s.v, xx, yy) * ww;
                    }
                }
                const float q = wsum > 0 ? sum / wsum : 1.0f;
                std::memcpy(d.v.at(x, y, 0), &q, 4);
            }
        });
        if (!fault.empty()) {
            sv_printf(cn, "! %s\n", fault.c_str());
            return -1;
        }
    }
    if (sv_should_stop()) {
        sv_printf(cn, "! Smoothing stopped\n");
        return -1;
    }
    return 0;
}

int maths_contour(int cn, const char *src, const char *dst, int level, int value, bool clear,
                  bool cumulative) {
    if (src && dst && std::strcmp(src, dst) == 0) {
        sv_printf(cn, "# Mark Contour source and destination name cannot be the same\n");
        return -1;
    }
    Linked s;
    if (!link_view(cn, src, s, "! Cannot link to module '%s', errno = %d\n")) return -1;
    if (!elements_32bit(cn, src, s.v)) return -1;
    const auto *sh = static_cast<const mod_header *>(s.link.mod());
    const std::string label = header_text(sh->x_label);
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
    if (clear) clear_mod(d.link.mod());
    const std::string fault = guarded_pair(s.v, d.v, [&] {
        const ModView &v = s.v;
        auto mark = [&](auto above) {
            if (ny < 2) return;
            for (std::int64_t y = 0; y + 1 < ny; ++y)
                for (std::int64_t x = 0; x + 1 < nx; ++x) {
                    const bool p = above(x, y), r = above(x + 1, y), dn = above(x, y + 1);
                    if ((!p && (r || dn)) || (p && (!r || !dn)))
                        std::memcpy(d.v.at(x, y, 0), &value, 4);
                }
        };
        if (v.type != DATA_FLOAT) {
            std::uint32_t m = 0;
            for (std::int64_t y = 0; y < ny; ++y)
                for (std::int64_t x = 0; x < nx; ++x) m = std::max(m, getu(v, x, y));
            const double t = std::trunc(level * 0.01 * m);
            // Held in the unsigned range the pixels are compared in.
            const std::uint32_t tu = t <= 0              ? 0u
                                     : t >= 4294967295.0 ? 0xFFFFFFFFu
                                                         : static_cast<std::uint32_t>(t);
            sv_printf(cn, "# Setting Threshold = %d\n", static_cast<std::int32_t>(tu));
            mark([&](std::int64_t x, std::int64_t y) { return getu(v, x, y) > tu; });
            return;
        }
        float m = 0.0f, total = 0.0f;
        for (std::int64_t y = 0; y < ny; ++y)
            for (std::int64_t x = 0; x < nx; ++x) {
                const float f = get32(v, x, y);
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
                    const float b = m > 0 ? std::trunc(get32(v, x, y) * 100.0f / m) : 0.0f;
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
        mark([&](std::int64_t x, std::int64_t y) { return get32(v, x, y) > t; });
    });
    if (!fault.empty()) {
        sv_printf(cn, "! %s\n", fault.c_str());
        return -1;
    }
    return 0;
}

namespace {

double get_any(const ModView &v, std::int64_t x, std::int64_t y) {
    const std::byte *p = v.at(x, y, 0);
    switch (v.es) {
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
        return get32(v, x, y);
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
        d.v = *ko::module::view_module(mod, dst, nullptr);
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
    const std::string fault = guarded_pair(s.v, d.v, [&] {
        double mnx = 0, mxx = 0, mny = 0, mxy = 0;
        for (int i = 0; i < n; ++i) {
            const double x = get_any(s.v, i, o.x_row), y = get_any(s.v, i, o.y_row);
            if (i == 0 || x < mnx) mnx = x;
            if (i == 0 || x > mxx) mxx = x;
            if (i == 0 || y < mny) mny = y;
            if (i == 0 || y > mxy) mxy = y;
        }
        if (o.has_min_x) mnx = o.min_x;
        if (o.has_max_x) mxx = o.max_x;
        if (o.has_min_y) mny = o.min_y;
        if (o.has_max_y) mxy = o.max_y;
        // A range of zero width puts every point in bin 0 of that axis.
        const double sx = mxx != mnx ? (hx - 1) / (mxx - mnx) : 0.0;
        const double sy = mxy != mny ? (hy - 1) / (mxy - mny) : 0.0;
        if (std::int64_t{hx} * hy > 0) clear_mod(d.link.mod());
        for (int i = 0; i < n; ++i) {
            const int bx = bin_of(std::trunc((get_any(s.v, i, o.x_row) - mnx) * sx), hx);
            const int by = bin_of(std::trunc((get_any(s.v, i, o.y_row) - mny) * sy), hy);
            std::uint32_t c;
            std::byte *p = d.v.at(bx, by, 0);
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
