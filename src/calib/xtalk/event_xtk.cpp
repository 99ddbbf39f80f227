// Event crosstalk signatures from hardware-event averages, and the test
// pattern.

#include "calib/xtalk/event_xtk.h"

#include "calib/common/calib_common.h"
#include "calib/common/calib_tables.h"
#include "calib/xtalk/xtk_map.h"
#include "common/string_printf.h"
#include "klv3/system/kelvane3.h"
#include "klv3/transport/kelvane3_error.h"
#include "lang/service.h"
#include "lang/session_api.h"
#include "unified/module/app_module.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <span>
#include <vector>

namespace calib {

namespace {

constexpr std::size_t kRootMax = 100;

// The destinations of the command, after the range checks: false after
// the line.
bool destinations(int cn, int n, const EventXtk &x, int &first, int &last) {
    first = 0;
    last = n - 1;
    if (x.chan) {
        if (!check_chan(cn, "src", *x.chan, n)) return false;
        first = last = *x.chan;
    }
    if (x.first) {
        if (!check_chan(cn, "first", *x.first, n)) return false;
        first = *x.first;
    }
    if (x.last) {
        if (!check_chan(cn, "last", *x.last, n)) return false;
        last = *x.last;
    }
    return true;
}

int num_chan(int cn, int path) {
    const int n = klv3_get_num_chan(path);
    if (n < 1)
        sv_printf(cn, "! ERROR: Cannot read num_chan from path %d, %s\n", path,
                  klv3_get_error_message());
    return n;
}

std::uint32_t *shape_row(MOD_IMAGE *shape, int d) {
    return static_cast<std::uint32_t *>(vy_get_ptr(shape, 0, d, 0));
}

// Row d of the signature module to its file and region 13.
bool write_shape(int cn, int path, const std::string &root, MOD_IMAGE *shape, int d) {
    std::span<const std::uint32_t> row(shape_row(shape, d), kXtkShapeWords);
    if (!write_words_file(cn, ko::string_printf("%s_xtk_%02d.dat", root.c_str(), d), row))
        return false;
    std::vector<std::uint32_t> w(row.begin(), row.end());
    if (klv3_write_reg(path, d, kRegionXtkShape, 0, kXtkShapeWords, w.data()) < 0) {
        sv_printf(cn, "! Error writing event xtk BRAM, dst %d : %s\n", d, klv3_get_error_message());
        return false;
    }
    return true;
}

} // namespace

int calc_event_xtk(int cn, int path, const std::string &average_root,
                   const std::string &output_root, const EventXtk &x) {
    const int n = num_chan(cn, path);
    if (n < 1) return -1;
    int first = 0, last = 0;
    if (!destinations(cn, n, x, first, last)) return -1;
    if (x.auto_map) {
        sv_printf(cn, "! ERROR: automap mode not supported yet/ ever?\n");
        return -1;
    }
    const int pre = x.pre, S = x.pre_samples, R = x.fit_ramp;
    if (pre < R) {
        sv_printf(cn,
                  "! ERROR: Event Start at position %d is before end of fit ramp %d. This cannot "
                  "be sensible\n",
                  pre, R);
        return -1;
    }
    if (first > last) return 0;

    ModuleLinks links;
    const std::string agg_name = ko::string_printf("aggressor_ave_phase%d_%dx%d", 1, n, n);
    auto *agg = static_cast<MOD_IMAGE *>(links.link(agg_name));
    if (!agg) {
        sv_printf(cn, "! ERROR: Cannot open aggressor average module name %s\n", agg_name.c_str());
        return -1;
    }
    if (static_cast<int>(agg->num_x) != n || static_cast<int>(agg->num_y) != n ||
        agg->data_type != DATA_DOUBLE) {
        sv_printf(cn,
                  "! ERROR: Aggressor average module name %s is wrong size. Expected (%d, %d) not "
                  "(%d, %d)\n",
                  agg_name.c_str(), n, n, static_cast<int>(agg->num_x),
                  static_cast<int>(agg->num_y));
        return -1;
    }
    const std::string map_name = ko::string_printf("xtk_chan_map%d", n);
    auto *map = static_cast<MOD_IMAGE *>(links.link(map_name));
    // The map rows are copied out whole: a map narrower than a region row or
    // with fewer rows than channels is as unusable as none.
    if (!map || map->data_type != DATA_LONG || static_cast<int>(map->num_x) < kXtkMapWords ||
        static_cast<int>(map->num_y) < n) {
        sv_printf(cn,
                  "! ERROR: Cannot open xtk map module name %s. Please generate first using "
                  "kelvane3 calib xtk-fixed-map or use xtk-map-auto option\n",
                  map_name.c_str());
        return -1;
    }
    // The signature and summary modules are made once the inputs are found.
    MOD_IMAGE *shape = links.make(cn, ko::string_printf("xtk_shape%d", n), kXtkShapeWords, n,
                                  "Time and Src", "Channel", 0);
    if (!shape) return -1;
    MOD_IMAGE3D *summary = links.make3d(cn, "xtk_summary", n, kXtkSlots, 5, "Dest", "Mapped",
                                        "Agg/Peak/Offset/Area", 2);
    if (!summary) return -1;
    std::string root = average_root.substr(0, std::min(average_root.size(), kRootMax));
    if (root.size() > 1 && root.back() == '_') root.pop_back();

    for (int d = first; d <= last; ++d) {
        ModuleLinks dest;
        const std::string name = ko::string_printf("%s_%02d", root.c_str(), d);
        auto *ave = static_cast<MOD_IMAGE *>(dest.link(name));
        if (!ave) {
            sv_printf(cn, "! ERROR: Cannot open average module name %s\n", name.c_str());
            return -1;
        }
        if (static_cast<int>(ave->num_y) != n + 2 || ave->data_type != DATA_DOUBLE) {
            sv_printf(cn,
                      "! ERROR: Average module name %s is wrong size. Expected num_y=%d not %d\n",
                      name.c_str(), n + 2, static_cast<int>(ave->num_y));
            return -1;
        }
        sv_printf(cn, "# Processing chan %d from module %s\n", d, name.c_str());
        const int W = static_cast<int>(ave->num_x);
        if (pre >= W - 49) {
            sv_printf(cn,
                      "! ERROR: number of samples before event =%d is too large compared to "
                      "module width %d\n",
                      pre, W);
            return -1;
        }
        // The signature reads samples pre - S .. pre - S + 127 of each trace
        // (in 64 bits: S is any integer the session gives).
        const long long from = static_cast<long long>(pre) - S;
        if (from < 0 || from + kXtkSlotWords > W) {
            sv_printf(cn, "! ERROR: signature samples %lld..%lld lie outside module width %d\n",
                      from, from + kXtkSlotWords - 1, W);
            return -1;
        }
        const int num_lhs = pre / 4, num_rhs = (W - pre) / 4;
        std::uint32_t *out = shape_row(shape, d);
        for (int k = 0; k < kXtkSlots; ++k) {
            std::uint32_t *slot = out + k * kXtkSlotWords;
            const int s = kelvane3_xtk_find_src(cn, map, d, k);
            // A mapped source outside the path has no trace (rows N and N + 1
            // are working rows).
            if (s < 0 || s >= n) {
                std::fill(slot, slot + kXtkSlotWords, 0u);
                continue;
            }
            double *f = static_cast<double *>(vy_get_ptr(ave, 0, s, 0));
            if (R >= 0) {
                const std::string line =
                    ko::string_printf("maths leastsqr-fit '%s' %d %d %d fit %d extrapolate",
                                      name.c_str(), 0, R, s, n + 1);
                std::vector<char> buf(line.begin(), line.end());
                buf.push_back('\0');
                if (user_service(cn, buf.data(), 0, nullptr, nullptr) < 0) {
                    sv_printf(cn, "! Error proceesing command '%s' fitting to module\n",
                              line.c_str());
                    return -1;
                }
                double *fit = static_cast<double *>(vy_get_ptr(ave, 0, n + 1, 0));
                double *res = static_cast<double *>(vy_get_ptr(ave, 0, n, 0));
                for (int i = 0; i < W; ++i) res[i] = f[i] - fit[i];
                f = res;
            }
            double base = 0;
            for (int i = W - num_rhs; i < W; ++i) base += f[i];
            base = num_rhs > 0 ? base / num_rhs : 0.0;
            for (int i = 0; i < W; ++i) f[i] -= base;
            double offset = 0, peak = 0, area = 0, sum2 = 0;
            for (int i = 0; i < num_lhs; ++i) offset += f[i];
            offset = num_lhs > 0 ? offset / num_lhs : 0.0;
            for (int i = 0; i < W; ++i) {
                peak = std::max(peak, f[i]);
                sum2 += f[i] * f[i];
            }
            for (int i = pre; i < std::min(pre + kXtkSlotWords, W); ++i) area += f[i];
            const double height = *static_cast<double *>(vy_get_ptr(agg, s, d, 0));
            const double figures[5] = {height, peak, offset, area, std::sqrt(sum2 / W)};
            for (int z = 0; z < 5; ++z)
                *static_cast<double *>(vy_get_ptr(summary, d, k, z)) = figures[z];
            sv_printf(cn, "# .... Src chan %d aggressor hgt=%g\n", s, height);
            if (height <= 1.0) {
                std::fill(slot, slot + kXtkSlotWords, 0u);
                continue;
            }
            for (int j = 0; j < kXtkSlotWords; ++j)
                slot[j] = static_cast<std::uint32_t>(
                    table_word(f[pre - S + j] * kTableOne / height * x.scale));
            if (x.sum_remaining) {
                double rem = 0;
                if (W + S - pre > kXtkSlotWords - 1) {
                    for (int i = pre - S + kXtkSlotWords - 1; i < W; ++i) rem += f[i];
                    rem *= kTableOne;
                }
                slot[kXtkSlotWords - 1] =
                    static_cast<std::uint32_t>(table_word(rem / height * x.scale));
            }
        }
        if (!write_shape(cn, path, output_root, shape, d)) return -1;
        std::vector<std::uint32_t> mrow(static_cast<std::size_t>(kXtkMapWords));
        for (int s = 0; s < kXtkMapWords; ++s)
            mrow[static_cast<std::size_t>(s)] =
                *static_cast<std::uint32_t *>(vy_get_ptr(map, s, d, 0));
        if (!write_words_file(cn, ko::string_printf("%s_xtk_map%02d.dat", output_root.c_str(), d),
                              std::span<const std::uint32_t>(mrow)))
            return -1;
        if (klv3_write_reg(path, d, kRegionXtkMap, 0, kXtkMapWords, mrow.data()) < 0) {
            sv_printf(cn, "! Error writing xtk map BRAM, dst %d : %s\n", d,
                      klv3_get_error_message());
            return -1;
        }
    }
    return 0;
}

int dummy_event_xtk(int cn, int path, const std::string &output_root, const EventXtk &x) {
    const int n = num_chan(cn, path);
    if (n < 1) return -1;
    int first = 0, last = 0;
    if (!destinations(cn, n, x, first, last)) return -1;
    const int S = x.pre_samples;
    // The pattern fills pre-samples + 20 words of a 128-word slot.
    if (S < 0 || S > kXtkSlotWords - 20) {
        sv_printf(cn, "! ERROR : expected %d <= pre-samples <= %d , not %d\n", 0,
                  kXtkSlotWords - 20, S);
        return -1;
    }
    ModuleLinks links;
    MOD_IMAGE *shape = links.make(cn, ko::string_printf("xtk_shape%d", n), kXtkShapeWords, n,
                                  "Time and Src", "Channel", 0);
    if (!shape) return -1;
    for (int d = first; d <= last; ++d) {
        std::uint32_t *out = shape_row(shape, d);
        // One slot per source channel: only sources 0..15 have one.
        for (int s = 0; s < std::min(n, kXtkSlots); ++s) {
            std::uint32_t *slot = out + s * kXtkSlotWords;
            std::fill(slot, slot + kXtkSlotWords, 0u);
            if (s == d) continue;
            std::fill(slot, slot + S, 32768u);
            std::fill(slot + S, slot + S + 20, 65536u);
        }
        if (!write_shape(cn, path, output_root, shape, d)) return -1;
    }
    return 0;
}

} // namespace calib
