// Reset and event crosstalk measurement on the later generations.

#include "calib/resets/measure_resets2.h"

#include "calib/common/calib_accum.h"
#include "calib/common/calib_common.h"
#include "calib/common/calib_playback.h"
#include "calib/common/calib_setup.h"
#include "calib/common/scope_guard.h"
#include "calib/xtalk/xtk_map.h"
#include "common/string_printf.h"
#include "klv3/card/kelvane3_ipxr.h"
#include "klv3/card/kelvane3_timing.h"
#include "klv3/scope/kelvane3_scope_mode.h"
#include "klv3/scope/kelvane3_scope_read.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_error.h"
#include "lang/session_api.h"
#include "unified/module/app_module.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr int kHistBins = 4096;

std::uint32_t *cell32(void *m, int x, int y, int z = 0) {
    return static_cast<std::uint32_t *>(vy_get_ptr(m, x, y, z));
}
double *celld(void *m, int x, int y) {
    return static_cast<double *>(vy_get_ptr(m, x, y, 0));
}

} // namespace

void kelvane3_find_main_peak(int cn, void *mod, int first, int last, double scale, double *near_min,
                             double *near_max, double *ends_min, double *ends_max, double min_frac,
                             double max_frac) {
    if (!mod) return;
    int nx = 0, ny = 0, nt = 1;
    vy_mod_get_shape(mod, &nx, &ny, &nt);
    const bool three_d = mod_kind(mod) == 1;
    const int planes = three_d ? std::max(nt, 0) : 1;
    const int bins = std::min(nx, kHistBins);
    for (int z = 0; z < planes; ++z)
        for (int ch = std::max(first, 0); ch <= last && ch < ny; ++ch) {
            std::uint32_t most = 0;
            int m = 0;
            for (int b = 0; b < bins; ++b)
                if (const std::uint32_t v = *cell32(mod, b, ch, z); v > most) most = v, m = b;
            sv_printf(cn, "# Chan %d found max %d at %d\n", ch, static_cast<int>(most), m);
            if (most == 0) {
                // No peak to centre on: the limits stay as the operator set them.
                sv_printf(cn, "# Chan %d: no counts, limits unchanged\n", ch);
                continue;
            }
            std::int64_t sum = 0, sum_b = 0;
            const int lo = static_cast<int>(0.95 * m),
                      hi = std::min(static_cast<int>(1.05 * m), bins - 1);
            for (int b = lo; b <= hi; ++b) {
                const std::int64_t v = *cell32(mod, b, ch, z);
                sum += v;
                sum_b += v * b;
            }
            const int k = static_cast<int>(sum_b / sum);
            const double mn = min_frac * k / scale, mx = k * max_frac / scale;
            if (!three_d) {
                if (ends_min) ends_min[ch] = mn;
                if (ends_max) ends_max[ch] = mx;
                sv_printf(cn, "# Chan %d: Min = %g, Max=%g\n", ch, mn, mx);
            } else if (z == 0) {
                if (near_min) near_min[ch] = mn;
                if (near_max) near_max[ch] = mx;
                sv_printf(cn, "# Chan %d: Near Event : Min = %g, Max=%g\n", ch, mn, mx);
            } else {
                if (ends_min) ends_min[ch] = mn;
                if (ends_max) ends_max[ch] = mx;
                sv_printf(cn, "# Chan %d: At Ends : Min = %g, Max=%g\n", ch, mn, mx);
            }
        }
}

int kelvane3_scan_for_sign_ext_problems(int cn, int src, int dst, const std::uint16_t *ana,
                                        const std::uint16_t *dig, std::uint16_t reset_mask, int t,
                                        int pre, int post, int scope_inc) {
    auto a = [&](int x) {
        return static_cast<int>(ana[static_cast<std::ptrdiff_t>(x) * scope_inc]);
    };
    int prev = a(t - pre);
    for (int x = t - pre - 1; x < t + post; ++x) {
        if (dig[static_cast<std::ptrdiff_t>(x) * scope_inc] & reset_mask) {
            sv_printf(cn, "# WARNING: detected reset bit set chan %d, t=(%d, %d)\n", dst, x % 16384,
                      x / 16384);
            return 1;
        }
        const int cur = a(x);
        if ((prev < 1000 && cur > 15000) || (prev > 15000 && cur < 1000)) {
            sv_printf(cn,
                      "# WARNING: Large jump in data from %d to %d detected  Src chan %d, Dst=%d "
                      "t=(%d, %d)\n",
                      prev, cur, src, dst, x % 16384, x / 16384);
            return 1;
        }
        prev = cur;
    }
    return 0;
}

namespace calib {

namespace {

constexpr int kMaxChan = 512;
constexpr int kMaxCards = 32;
constexpr int kMaxSnapshots = 30000;
constexpr std::size_t kRootMax = 100;

std::string root(const std::optional<std::string> &s) {
    return s ? s->substr(0, std::min(s->size(), kRootMax)) : std::string();
}

std::uint16_t mask_at(int offset, int posn) {
    const int b = offset + posn;
    return offset >= 0 && b >= 0 && b < 16 ? static_cast<std::uint16_t>(1u << b) : 0;
}

bool check(int cn, const MeasureResets2 &m, int n) {
    if (m.pre < 1 || m.pre > 2000) {
        sv_printf(cn, "! ERROR: Expected pre in range 1..2000 not %d\n", m.pre);
        return false;
    }
    if (m.post < 1 || m.post > 2000) {
        sv_printf(cn, "! ERROR: Expected post in range 1..2000 not %d\n", m.post);
        return false;
    }
    // The persistence height is 65536 / scale-reset.
    if (m.scale_reset < 1) {
        sv_printf(cn, "! ERROR : expected scale-reset > 0, not %d\n", m.scale_reset);
        return false;
    }
    if (m.col_sat < 0) {
        sv_printf(cn, "! ERROR : expected colour saturation control > 0, not %d\n", m.col_sat);
        return false;
    }
    for (const auto &v : {m.src, m.first_src, m.last_src})
        if (v && !check_chan(cn, "src", *v, n)) return false;
    if (m.glitch_thres < -10000 || m.glitch_thres > 0) {
        sv_printf(cn, "! ERROR : expected %d <= glitch_thres <= %d , not %d\n", -10000, 0,
                  m.glitch_thres);
        return false;
    }
    return true;
}

} // namespace

int measure_resets2(int cn, int path, const MeasureResets2 &m) {
    const int n = klv3_get_num_chan(path);
    if (n < 1) {
        sv_printf(cn, "! ERROR: Cannot read num_chan from path %d, %s\n", path,
                  klv3_get_error_message());
        return -1;
    }
    const int cards = std::max(klv3_get_num_cards(path), 1);
    const int cpc = std::max(klv3_get_chans_per_card(path), 1);
    KLV3ScopeModule *scope = klv3_scope_get_module(path);
    if (klv3_get_generation(path, 0) == KelvaneGen3) {
        sv_printf(cn, "! ERROR: Please use the original kelvane3 calib resets command for "
                      "Kelvane3 systems\n");
        return -1;
    }
    if (!scope) {
        sv_printf(cn, "! ERROR: Scope data module not available :%s\n", klv3_get_error_message());
        return -1;
    }
    if (n > kMaxChan) {
        sv_printf(cn, "! ERROR: measure-resets2 handles at most %d channels, not %d\n", kMaxChan,
                  n);
        return -1;
    }
    if (cards > kMaxCards) {
        sv_printf(cn, "! ERROR: measure-resets2 handles at most %d cards, not %d\n", kMaxCards,
                  cards);
        return -1;
    }
    int sync_mode = 0, enb_gr = 0, gr_card = 0;
    klv3_get_sync_mode(path, &sync_mode, &enb_gr, &gr_card);
    const bool align = cards > 1 && klv3_has_scope_dig_alt0(path, 0) > 0 &&
                       klv3_has_ipxr(path, 0) > 0 && (sync_mode & 0xFF) != 4;
    if (align) sv_printf(cn, "# Calibrating time differences using Internal PXR\n");
    if (!check(cn, m, n)) return -1;

    const bool hw = m.hw_event || m.corrected;
    const int total = m.pre + m.post, extra = total / 4;
    const int persist_rows = 65536 / m.scale_reset;
    const int rows = m.sep_detected ? 2 * n : n;
    const int phases = 1 + (m.two_phase ? 1 : 0) + (m.auto_height ? 1 : 0);
    int first = 0, last = n - 1;
    if (m.src) first = last = *m.src;
    if (m.first_src) first = *m.first_src;
    if (m.last_src) last = *m.last_src;
    const int num_t = scope->num_t;

    XtkScan scan(cn, m);
    auto &near_min = scan.near_min, &near_max = scan.near_max, &ends_min = scan.ends_min,
         &ends_max = scan.ends_max;
    for (auto *v : {&near_min, &near_max, &ends_min, &ends_max}) v->assign(kMaxChan, -1.0);
    if (m.min_event)
        for (int s = 0; s < kMaxChan; ++s)
            near_min[static_cast<std::size_t>(s)] = 0.9 * *m.min_event,
            ends_min[static_cast<std::size_t>(s)] = *m.min_event;
    if (m.max_event)
        for (int s = 0; s < kMaxChan; ++s)
            near_max[static_cast<std::size_t>(s)] = 1.05 * *m.max_event,
            ends_max[static_cast<std::size_t>(s)] = *m.max_event;

    ModuleLinks links;
    MOD_IMAGE *&map = scan.map;
    if (m.check_others > 16) {
        sv_printf(cn, "! ERROR, Expected  check all others mapped channel number to be 1..%d\n",
                  16);
        return -1;
    }
    if (m.check_others > 0) {
        const std::string name = ko::string_printf("xtk_chan_map%d", n);
        map = static_cast<MOD_IMAGE *>(links.link(name));
        if (!map) {
            sv_printf(cn,
                      "! ERROR: Cannot open xtk map module name %s. Required to check others by "
                      "neb number. Please generate first using kelvane3 calib xtk-fixed-map\n",
                      name.c_str());
            return -1;
        }
    }
    if (!m.persist && !m.average) {
        sv_printf(cn, "! ERROR : Please enable at lest 1 display mode\n");
        return -1;
    }

    // The modules of every phase (p counted from 1 in the names).
    const std::string persist_root = root(m.persist), average_root = root(m.average),
                      debug_root = root(m.debug);
    auto made = [](void *x) {
        if (x) clear_mod(x);
        return x != nullptr;
    };
    auto &ph = scan.ph;
    ph.assign(static_cast<std::size_t>(phases), XtkPhase{});
    for (int p = 0; p < phases; ++p) {
        XtkPhase &f = ph[static_cast<std::size_t>(p)];
        f.persist.assign(static_cast<std::size_t>(n), nullptr);
        f.average.assign(static_cast<std::size_t>(n), nullptr);
        f.debug.assign(static_cast<std::size_t>(n), nullptr);
        for (int c = 0; c < n && m.persist; ++c) {
            MOD_IMAGE *x =
                links.make(cn, ko::string_printf("%s_phase%d_%02d", persist_root.c_str(), p + 1, c),
                           total, persist_rows, "Time", "ADC Value", 0);
            if (!made(x)) return -1;
            f.persist[static_cast<std::size_t>(c)] = x;
        }
        if (m.average && m.reset_only) {
            f.source_average =
                links.make(cn, ko::string_printf("%s_phase%d", average_root.c_str(), p + 1), total,
                           n, "Time", "ADC Value", 2);
            if (!made(f.source_average)) return -1;
            f.counts = links.make(cn, ko::string_printf("num_ave_phase%d_%d", p + 1, n), n, 1,
                                  "Chan", "Unused", 0);
            if (!made(f.counts)) return -1;
        } else if (m.average) {
            for (int c = 0; c < n; ++c) {
                MOD_IMAGE *x = links.make(
                    cn, ko::string_printf("%s_phase%d_%02d", average_root.c_str(), p + 1, c), total,
                    rows + 2, "Time", "Src Channel", 2);
                if (!made(x)) return -1;
                f.average[static_cast<std::size_t>(c)] = x;
            }
            f.counts = links.make(cn, ko::string_printf("num_ave_phase%d_%dx%d", p + 1, rows, n),
                                  rows, n, "Chan", "Chan", 0);
            if (!made(f.counts)) return -1;
            f.aggressor =
                links.make(cn, ko::string_printf("aggressor_ave_phase%d_%dx%d", p + 1, rows, n),
                           rows, n, "Chan", "Chan", 2);
            if (!made(f.aggressor)) return -1;
        }
        for (int c = 0; c < n && m.debug; ++c) {
            MOD_IMAGE *x =
                links.make(cn, ko::string_printf("%s_phase%d_%02d", debug_root.c_str(), p + 1, c),
                           total, kMaxSnapshots, "Time", "ADC Value", 2);
            if (!made(x)) return -1;
            f.debug[static_cast<std::size_t>(c)] = x;
        }
        f.hist = links.make3d(cn, ko::string_printf("xtk_mca_phase%d_%d", p + 1, n), kHistBins, n,
                              2, "ADC Value", "Chan", "Near/End", 0);
        if (!made(f.hist)) return -1;
    }
    MOD_IMAGE *&stop_start = scan.stop_start, *&stop_hist = scan.stop_hist;
    if (m.stop_start) {
        const std::string r = root(m.stop_start);
        stop_start = links.make(cn, r, n, 14, "Chan", "Function", 2);
        if (!stop_start) return -1;
        kelvane3_clear_reset_stop_start(stop_start);
        stop_hist = links.make(cn, r + "_hist", 256, 2 * n, "ADC Value", "Chan", 0);
        if (!made(stop_hist)) return -1;
    }
    auto &scatter = scan.scatter;
    scatter.assign(static_cast<std::size_t>(n), nullptr);
    for (int s = first; s <= last && m.stop_start_scatter; ++s) {
        MOD_IMAGE *x =
            links.make(cn, ko::string_printf("%s_%02d", root(m.stop_start_scatter).c_str(), s), 256,
                       256, "Start", "Stop", 0);
        if (!made(x)) return -1;
        scatter[static_cast<std::size_t>(s)] = x;
    }
    MOD_IMAGE *&reset_time = scan.reset_time;
    if (m.reset_time) {
        reset_time = links.make(cn, root(m.reset_time), n, 6, "Chan", "Function", 2);
        if (!made(reset_time)) return -1;
    }
    MOD_IMAGE *&time_cal = scan.time_cal;
    if (align) {
        time_cal = links.make(cn, ko::string_printf("klv3_calib_time%d", num_t / 10000 + 10),
                              std::max(num_t / 10000, 1), cards, "Step", "Card", 0);
        if (!made(time_cal)) return -1;
        klv3_set_glob_timeA(path, -1, 0x280004);
        klv3_set_glob_timeA(path, 0, 0x280001);
        klv3_ipxr_setup(path, 0, num_t / 10000, 10000, 0, 3);
    }

    int saved_flags = 0;
    if (!scope_read_flags(cn, path, saved_flags)) return -1;

    int first_stream = 0, last_stream = 0, need_upper4 = 0;
    int otd = -1, cfd = -1, trig_c = -1, rst = 0, gr = -1;
    if (!m.de_glitched && !hw) {
        if (kelvane3_calib_setup_inp(cn, path, 0, &first_stream, &last_stream, &rst, &need_upper4,
                                     !m.reset_only) < 0)
            return -1;
    } else if (kelvane3_calib_setup_trig_or_servo(cn, path, 0, m.corrected, &first_stream,
                                                  &last_stream, &otd, &cfd, &trig_c, &rst, &gr,
                                                  &need_upper4, 0, !m.reset_only) < 0) {
        return -1;
    }
    const int inc = std::max(klv3_scope_mod_get_inc(scope), 1);

    CapturePass one;
    one.cn = cn;
    one.path = path;
    one.first_chan = 0;
    one.last_chan = n - 1;
    one.chans_per_card = cpc;

    scan.n = n;
    scan.cpc = cpc;
    scan.first_stream = first_stream;
    scan.num_t = num_t;
    scan.inc = inc;
    scan.total = total;
    scan.extra = extra;
    scan.persist_rows = persist_rows;
    scan.phases = phases;
    scan.align = align;
    auto &ch = scan.ch;
    ch.assign(static_cast<std::size_t>(n), XtkChannel{});
    scan.offsets.assign(static_cast<std::size_t>(cards), 0);
    auto &timing = scan.timing;
    timing.assign(3 * static_cast<std::size_t>(n), XtkSums{});

    // Where each channel lies in the capture just read.
    auto locate = [&](int c) {
        XtkChannel &x = ch[static_cast<std::size_t>(c)];
        x = XtkChannel{};
        x.card = c / cpc;
        const int stream = first_stream + c % cpc;
        int posn = 0;
        std::uint16_t *dig = nullptr;
        if (klv3_scope_stream_details(scope, x.card, stream, nullptr, &posn, &dig, nullptr, nullptr,
                                      nullptr) < 0)
            return;
        x.ana = klv3_scope_mod_get_ptr(scope, x.card, stream);
        x.dig = dig;
        x.reset = mask_at(rst, posn);
        x.event = mask_at(cfd, posn);
        x.gr = mask_at(gr, posn);
    };

    for (int p = 1; p <= phases; ++p) {
        XtkPhase &f = ph[static_cast<std::size_t>(p - 1)];
        scan.p = p;
        scan.example = 0;
        for (int pass = 0; pass < m.num_pass; ++pass) {
            if (m.playback && (pass > 0 || p == 1) && !run_playback(cn, *m.playback, pass))
                return -1;
            if (!capture_once(one)) return -1;
            calib::ScopeGuard guard(cn, scope);
            if (!guard.ok()) return -1;
            if (align && !m.reset_only)
                kelvane3_search_hist_enb_edges(scope, time_cal, 60, inc, 13);
            for (int c = 0; c < n; ++c) locate(c);

            for (int src = first; src <= last; ++src) {
                if (!scan.source(src)) return -1;
            }
            if (!guard.finish()) return -1;
        }

        if (reset_time && p == 1 && !hw)
            for (int src = first; src <= last; ++src)
                for (int i = 0; i < 3; ++i) {
                    const XtkSums &x = timing[3 * static_cast<std::size_t>(src) + i];
                    if (x.n <= 0) continue;
                    const double mu = x.s / x.n, var = x.s2 / x.n - mu * mu;
                    *celld(reset_time, src, i) = mu;
                    *celld(reset_time, src, i + 3) = var > 0 ? std::sqrt(var) : 0.0;
                }
        if (m.average && !m.reset_only) {
            for (int src = first; src <= last; ++src)
                for (int d = 0; d < n; ++d) {
                    MOD_IMAGE *a = f.average[static_cast<std::size_t>(d)];
                    if (const std::uint32_t c = *cell32(f.counts, src, d)) {
                        kelvane3_divide_average(a, src, static_cast<int>(c));
                        *celld(f.aggressor, src, d) /= c;
                    }
                    if (m.sep_detected)
                        if (const std::uint32_t c = *cell32(f.counts, n + src, d))
                            kelvane3_divide_average(a, n + src, static_cast<int>(c));
                }
        } else if (m.average) {
            for (int src = first; src <= last; ++src)
                if (const std::uint32_t c = *cell32(f.counts, src, 0))
                    kelvane3_divide_average(f.source_average, src, static_cast<int>(c));
        }
        if (m.auto_height)
            kelvane3_find_main_peak(cn, f.hist, first, last, 1.0, near_min.data(), near_max.data(),
                                    ends_min.data(), ends_max.data(), 0.9, 1.2);
    }

    if (stop_start) kelvane3_calc_stop_start(stop_start, stop_hist, first, last);
    if (!restore_run_flags(cn, path, saved_flags)) return -1;
    sv_printf(cn,
              "# Number of destination chunks ignored due to suspected sign extend wrapping = %d\n",
              scan.sign_ext_skips);
    return 0;
}

bool XtkScan::source(int src) {
    win.resize(static_cast<std::size_t>(n));
    raw.resize(static_cast<std::size_t>(total));
    const bool hw = m.hw_event || m.corrected;
    XtkPhase &f = ph[static_cast<std::size_t>(p - 1)];
    const XtkChannel &s = ch[static_cast<std::size_t>(src)];
    const int stream = first_stream + src % cpc;
    sv_printf(cn, "# Source Channel = %d: card=%d, chan=%d => src_stream=%d\n", src, s.card,
              src % cpc, stream);
    sv_printf(cn, "# event_mask=%04X, reset_mask = %04X, glob_reset_mask=%04X\n", s.event, s.reset,
              s.gr);
    int num_raw = 0, num_clean = 0, num_good = 0;
    const bool timing_now = reset_time && !hw && p == 1;
    if (timing_now)
        for (int i = 0; i < 3; ++i) timing[3 * static_cast<std::size_t>(src) + i] = {};
    if (!s.ana || !s.dig) {
        sv_printf(cn, "# num_raw_trig=%d, num_cleaned_digitally=%d, num_good_height=%d\n", 0, 0, 0);
        return true;
    }
    auto A = [&](const XtkChannel &x, int t) {
        return static_cast<int>(x.ana[static_cast<std::ptrdiff_t>(t) * inc]);
    };
    auto D = [&](const XtkChannel &x, int t) {
        return x.dig[static_cast<std::ptrdiff_t>(t) * inc];
    };
    auto mean = [&](const XtkChannel &x, int from, int len) {
        std::int64_t sum = 0;
        for (int i = 0; i < len; ++i) sum += A(x, from + i);
        return static_cast<double>(sum) / len;
    };
    auto off = [](double v, double limit) { return limit <= 0 || v >= limit; };
    auto under = [](double v, double limit) { return limit <= 0 || v <= limit; };
    const std::size_t si = static_cast<std::size_t>(src);

    // Adds the windows of a trigger at t of height h (lhs the
    // source's level before it).
    auto process = [&](int t, double h, double lhs) {
        if (MOD_IMAGE *dm = f.debug[si]; dm && example < kMaxSnapshots) {
            double *row = celld(dm, 0, example);
            for (int x = 0; x < total; ++x) row[x] = A(s, t - m.pre + x) - lhs;
            ++example;
        }
        if (hw) {
            K3FloatAve base, l, r;
            kelvane3_measure_event_baseline(s.ana, t, m.pre, m.post, &base, &l, &r, extra, extra,
                                            inc);
            if (l > r) return;
            lhs = l;
        }
        if (m.persist && !m.reset_xtk) {
            if (hw)
                kelvane3_accumulate_persist(
                    stream, s.dig, s.ana, t, f.persist[si], m.pre, m.post,
                    static_cast<int>(std::trunc(lhs - (persist_rows * 5 / 8))), 1, m.col_sat,
                    s.event, 0, 0, inc, 0, 0);
            else
                kelvane3_accumulate_persist(stream, s.dig, s.ana, t, f.persist[si], m.pre, m.post,
                                            0, m.scale_reset, m.col_sat, s.reset, 0, 0, inc, 0, 0);
        }
        const double base = hw ? lhs : 0.0;
        if (m.average && m.reset_only) {
            kelvane3_accumulate_ave(s.ana, t, f.source_average, nullptr, m.pre, m.post, src, base,
                                    inc);
            ++*cell32(f.counts, src, 0);
            return;
        }
        if (m.average) {
            kelvane3_accumulate_ave(s.ana, t, f.average[si], nullptr, m.pre, m.post, src, base,
                                    inc);
            ++*cell32(f.counts, src, src);
            if (hw) *celld(f.aggressor, src, src) += h;
        }
        if (m.reset_only) return;
        if (align) kelvane3_find_time_offsets(time_cal, t, s.card, offsets);
        for (int d = 0; d < n; ++d) {
            Window &w = win[static_cast<std::size_t>(d)];
            const XtkChannel &x = ch[static_cast<std::size_t>(d)];
            w = Window{};
            if (d == src || !x.ana || !x.dig) continue;
            w.td = t + offsets[static_cast<std::size_t>(x.card)];
            if (w.td - m.pre - extra - 1 < 0 || w.td + m.post + extra + 1 > num_t) continue;
            w.usable = true;
            for (int i = w.td - m.pre; i < w.td + m.post; ++i) {
                const std::uint16_t dw = D(x, i);
                w.found_reset += (dw & x.reset) != 0;
                w.found_event += x.event && (dw & x.event);
            }
            if (w.found_reset == 0)
                kelvane3_measure_crosstalk(x.ana, w.td, m.pre, m.post, &w.lhs, &w.rhs, extra, extra,
                                           extra, &w.lhs4, &w.rhs4, inc);
        }
        const double tol = m.event_tolerance;
        auto quiet = [&](const Window &w) { return tol > 0 && std::fabs(w.rhs4 - w.lhs4) < tol; };
        if (m.check_others < 0)
            for (int d = 0; d < n; ++d) {
                const Window &w = win[static_cast<std::size_t>(d)];
                if (d == src || !w.usable) continue;
                if (w.found_reset || (tol > 0 && !quiet(w))) return;
            }
        for (int d = 0; d < n; ++d) {
            const Window &w = win[static_cast<std::size_t>(d)];
            const XtkChannel &x = ch[static_cast<std::size_t>(d)];
            if (!w.usable || w.found_reset) continue;
            bool busy = false;
            for (int k = 0; k < m.check_others && !busy; ++k) {
                const int o = kelvane3_xtk_find_src(cn, map, d, k);
                // A mapped source outside the path is not scanned.
                if (o < 0 || o >= n || o == src) continue;
                const Window &ow = win[static_cast<std::size_t>(o)];
                busy = ow.found_reset || (tol > 0 && !quiet(ow));
            }
            if (busy || d == src) continue;
            if (kelvane3_scan_for_sign_ext_problems(cn, src, d, x.ana, x.dig, x.reset, w.td, m.pre,
                                                    m.post, inc)) {
                ++sign_ext_skips;
                continue;
            }
            bool accept;
            if (!m.two_phase) {
                accept = tol < 0 || quiet(w);
            } else if (quiet(w) || (p < phases && tol < 0)) {
                accept = true;
            } else if (p == phases && p > 1 && m.average && !m.reset_only) {
                for (int i = 0; i < total; ++i)
                    raw[static_cast<std::size_t>(i)] =
                        static_cast<std::uint16_t>(A(x, w.td - m.pre + i));
                accept =
                    kelvane3_compare_raw_ave(
                        raw.data(),
                        ph[static_cast<std::size_t>(p - 2)].average[static_cast<std::size_t>(d)], 0,
                        src, w.lhs, extra, tol) != 0;
            } else {
                accept = false;
            }
            if (!accept) continue;
            if (m.persist)
                kelvane3_accumulate_persist(
                    0, x.dig, x.ana, w.td, f.persist[static_cast<std::size_t>(d)], m.pre, m.post,
                    static_cast<int>(std::trunc(w.lhs - persist_rows * 0.5)), 1, m.col_sat, x.reset,
                    x.event, 0, inc, 0, 0);
            if (m.average) {
                const int r = m.sep_detected && w.found_event ? n + src : src;
                kelvane3_accumulate_ave(x.ana, w.td, f.average[static_cast<std::size_t>(d)],
                                        nullptr, m.pre, m.post, r, w.lhs, inc);
                ++*cell32(f.counts, r, d);
                if (hw) *celld(f.aggressor, src, d) += h;
            }
            if (MOD_IMAGE *dm = f.debug[static_cast<std::size_t>(d)];
                dm && example >= 1 && example <= kMaxSnapshots) {
                double *row = celld(dm, 0, example - 1);
                for (int i = 0; i < total; ++i) row[i] = A(x, w.td - m.pre + i) - w.lhs;
            }
        }
    };

    const int t0 = m.pre + extra + 1000, t1 = num_t - (m.post + extra + 1000) - 1;
    const int u_limit = num_t - (m.post + extra + 1000) - 5;
    int start_value = -1, s1 = -1, s2 = -1, fall = -1;
    XtkSums *sums = &timing[3 * si];
    for (int t = t0; t < t1; ++t) {
        if (!hw) {
            const bool now = D(s, t) & s.reset, next = D(s, t + 1) & s.reset;
            const bool starts = !now && next, ends = now && !next;
            if (p == 1 && (stop_start || m.stop_start_scatter)) {
                if (starts) {
                    start_value = A(s, t);
                    if (stop_start)
                        kelvane3_reset_stop_start(stop_start, stop_hist, src, 0, start_value);
                }
                if (ends) {
                    const int ts = t + std::max(m.stop_stretch, 0);
                    if (ts + 1 < num_t) {
                        const int stop =
                            ts + 51 < num_t ? std::min(A(s, ts + 1), A(s, ts + 51)) : A(s, ts + 1);
                        if (stop_start)
                            kelvane3_reset_stop_start(stop_start, stop_hist, src, 1, stop);
                        if (MOD_IMAGE *sm = scatter[si]; sm && start_value >= 0)
                            ++*cell32(sm, start_value / 256, stop / 256);
                    }
                }
            }
            if (timing_now) {
                if (starts) s1 = s2 = t;
                if (ends && s1 >= 0) {
                    sums[0].add(t - s1);
                    s1 = -1;
                }
                if (A(s, t) >= 12288 && A(s, t + 1) < 12288) fall = t;
                if (A(s, t) >= 4096 && A(s, t + 1) < 4096) {
                    if (fall >= 0 && s2 >= 0) {
                        sums[1].add(fall - s2);
                        sums[2].add(t - s2);
                    }
                    fall = s2 = -1;
                }
            }
            if (m.align_start ? starts : ends) {
                ++num_raw;
                process(t, 0.0, 0.0);
            }
            if (stopped(cn)) return false;
            continue;
        }
        // Hardware events: a rising event mark clear of resets.
        if (!(D(s, t) & s.event) || (D(s, t - 1) & s.event) ||
            ((D(s, t - 20) | D(s, t) | D(s, t + 20)) & s.reset)) {
            if (stopped(cn)) return false;
            continue;
        }
        ++num_raw;
        bool clean = true;
        const std::uint16_t bad = static_cast<std::uint16_t>(s.reset | (m.check_gr ? s.gr : 0));
        for (int i = t - m.pre - extra; i < t + m.post + extra && clean; ++i)
            clean = !(D(s, i) & bad);
        if (!clean) continue;
        ++num_clean;
        const double left4 = mean(s, t - 4, 4);
        int u = t + 1;
        while (u < u_limit && (D(s, u) & s.event)) ++u;
        const double h4 = mean(s, u, 4) - left4;
        if (const int b = static_cast<int>(h4); b >= 0 && b < kHistBins)
            ++*cell32(f.hist, b, src, 0);
        if (!off(h4, near_min[si]) || !under(h4, near_max[si])) continue;
        ++num_good;
        const double lhs = mean(s, t - m.pre - extra + 1, extra);
        const double h = mean(s, t + m.post, extra) - lhs;
        if (const int b = static_cast<int>(h); b >= 0 && b < kHistBins)
            ++*cell32(f.hist, b, src, 1);
        if (!off(h, ends_min[si]) || !under(h, ends_max[si])) continue;
        process(t, h, lhs);
        if (stopped(cn)) return false;
    }
    sv_printf(cn, "# num_raw_trig=%d, num_cleaned_digitally=%d, num_good_height=%d\n", num_raw,
              num_clean, num_good);
    return true;
}

} // namespace calib
