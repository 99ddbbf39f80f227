// Reset crosstalk measurement on first-generation paths.

#include "calib/resets/measure_resets.h"

#include "calib/common/calib_accum.h"
#include "calib/common/calib_common.h"
#include "calib/common/calib_playback.h"
#include "calib/common/calib_setup.h"
#include "calib/common/scope_guard.h"
#include "common/string_printf.h"
#include "klv3/card/kelvane3_ipxr.h"
#include "klv3/card/kelvane3_timing.h"
#include "klv3/scope/kelvane3_scope_mode.h"
#include "klv3/scope/kelvane3_scope_read.h"
#include "klv3/scope/kelvane3_scope_select.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_error.h"
#include "lang/session_api.h"
#include "unified/module/app_module.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace calib {

namespace {

// Columns of the trigger debug module.
constexpr int kDebugColumns = 131072;

double *drow(MOD_IMAGE *m, int row) {
    return static_cast<double *>(vy_get_ptr(m, 0, row, 0));
}
std::uint32_t &count_at(MOD_IMAGE *m, int x, int y) {
    return *static_cast<std::uint32_t *>(vy_get_ptr(m, x, y, 0));
}
double &value_at(MOD_IMAGE *m, int x, int y) {
    return *static_cast<double *>(vy_get_ptr(m, x, y, 0));
}

// Count, sum and sum of squares of one reset timing.
struct Sums {
    double n = 0, s = 0, s2 = 0;
    void add(double v) {
        n += 1;
        s += v;
        s2 += v * v;
    }
};

// The range checks and refusals, in the order the command makes them:
// false after the line.
bool check(int cn, const MeasureResets &m, int num_chan) {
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
    if (m.event_thres < 0) {
        sv_printf(cn, "! ERROR : expected Event Threshold > 0, not %d\n", m.event_thres);
        return false;
    }
    if (m.rise_time < 5 || m.rise_time > 50) {
        sv_printf(cn, "! ERROR : expected 5 <= Rise time  <= 50 , not %d\n", m.rise_time);
        return false;
    }
    for (const auto &v : {m.src, m.first_src, m.last_src})
        if (v && (*v < 0 || *v >= num_chan)) {
            sv_printf(cn, "! ERROR : expected %d <= src <= %d , not %d\n", 0, num_chan - 1, *v);
            return false;
        }
    if (m.glitch_thres < -10000 || m.glitch_thres > 0) {
        sv_printf(cn, "! ERROR : expected %d <= glitch_thres <= %d , not %d\n", -10000, 0,
                  m.glitch_thres);
        return false;
    }
    if (m.two_phase && m.event_thres) {
        sv_printf(cn, "! Two phase analysis only for reset cross-talk\n");
        return false;
    }
    // The second phase compares with, and the offsets are read from, the
    // first phase's per-destination averages.
    if (m.two_phase && (!m.average || m.reset_only)) {
        sv_printf(cn, "! ERROR : Two phase analysis needs average modules (average without "
                      "reset-only)\n");
        return false;
    }
    if (!m.persist && !m.average) {
        sv_printf(cn, "! ERROR : Please enable at lest 1 display mode\n");
        return false;
    }
    return true;
}

} // namespace

int measure_resets(int cn, int path, const MeasureResets &m) {
    const int n = klv3_get_num_chan(path);
    if (n < 1) {
        sv_printf(cn, "! ERROR: Cannot read num_chan from path %d, %s\n", path,
                  klv3_get_error_message());
        return -1;
    }
    if (klv3_get_generation(path, 0) != KelvaneGen3) {
        sv_printf(cn, "! ERROR: Please use the new kelvane3 calib resets2 command for Kelvane3 "
                      "virtex-7 onwards systems\n");
        return -1;
    }
    KLV3ScopeModule *mod = klv3_scope_get_module(path);
    if (!mod) {
        sv_printf(cn, "! ERROR: Scope data module not available :%s\n", klv3_get_error_message());
        return -1;
    }
    if (!check(cn, m, n)) return -1;

    const int cards = std::max(klv3_get_num_cards(path), 1);
    const int cpc = std::max(klv3_get_chans_per_card(path), 1);
    const int w = m.pre + m.post, q = w / 4, y = 65536 / m.scale_reset;
    const int rows = m.sep_detected ? 2 * n : n;
    const int phases = m.two_phase ? 2 : 1;
    const bool servo = m.de_glitched || m.hw_event;
    int first = 0, last = n - 1;
    if (m.src) first = last = *m.src;
    if (m.first_src) first = *m.first_src;
    if (m.last_src) last = *m.last_src;
    const int num_t = mod->num_t;

    const bool align =
        cards > 1 && klv3_has_scope_dig_alt0(path, 0) > 0 && klv3_has_ipxr(path, 0) > 0;
    if (align) sv_printf(cn, "# Calibrating time differences using Internal PXR\n");

    // The modules of every phase (p counted from 1 in the names).
    ModuleLinks links;
    std::vector<std::vector<MOD_IMAGE *>> persist(static_cast<std::size_t>(phases)),
        average(static_cast<std::size_t>(phases));
    std::vector<MOD_IMAGE *> counts(static_cast<std::size_t>(phases)),
        source_average(static_cast<std::size_t>(phases));
    auto made = [&](MOD_IMAGE *x) {
        if (x) clear_mod(x);
        return x != nullptr;
    };
    for (int p = 0; p < phases; ++p) {
        auto &pm = persist[static_cast<std::size_t>(p)];
        auto &am = average[static_cast<std::size_t>(p)];
        pm.assign(static_cast<std::size_t>(n), nullptr);
        am.assign(static_cast<std::size_t>(n), nullptr);
        for (int c = 0; c < n && m.persist; ++c) {
            MOD_IMAGE *x =
                links.make(cn, ko::string_printf("%s_phase%d_%02d", m.persist->c_str(), p + 1, c),
                           w, y, "Time", "ADC Value", 0);
            if (!made(x)) return -1;
            pm[static_cast<std::size_t>(c)] = x;
        }
        sv_printf(cn, "# Now building modules for averaging\n");
        if (!m.average) continue;
        if (m.reset_only) {
            MOD_IMAGE *a =
                links.make(cn, ko::string_printf("%s_phase%d", m.average->c_str(), p + 1), w, n,
                           "Time", "ADC Value", 2);
            if (!made(a)) return -1;
            source_average[static_cast<std::size_t>(p)] = a;
            MOD_IMAGE *k = links.make(cn, ko::string_printf("num_ave_phase%d_%d", p + 1, n), n, 1,
                                      "Chan", "Unused", 0);
            if (!made(k)) return -1;
            counts[static_cast<std::size_t>(p)] = k;
            continue;
        }
        for (int c = 0; c < n; ++c) {
            MOD_IMAGE *a =
                links.make(cn, ko::string_printf("%s_phase%d_%02d", m.average->c_str(), p + 1, c),
                           w, rows, "Time", "Src Channel", 2);
            if (!made(a)) return -1;
            am[static_cast<std::size_t>(c)] = a;
        }
        MOD_IMAGE *k = links.make(cn, ko::string_printf("num_ave_phase%d_%dx%d", p + 1, rows, n),
                                  rows, n, "Chan", "Chan", 0);
        if (!made(k)) return -1;
        counts[static_cast<std::size_t>(p)] = k;
    }
    MOD_IMAGE *debug = nullptr;
    if (m.debug_trig) {
        debug = links.make(cn, *m.debug_trig, kDebugColumns, 6, "Time", "ADC Value", 2);
        if (!debug) return -1;
    }
    MOD_IMAGE *stop_start = nullptr, *stop_hist = nullptr;
    if (m.stop_start) {
        stop_start = links.make(cn, *m.stop_start, n, 14, "Chan", "Function", 2);
        if (!stop_start) return -1;
        kelvane3_clear_reset_stop_start(stop_start);
        stop_hist = links.make(cn, *m.stop_start + "_hist", 256, 2 * n, "ADC Value", "Chan", 0);
        if (!made(stop_hist)) return -1;
    }
    std::vector<MOD_IMAGE *> scatter(static_cast<std::size_t>(n), nullptr);
    for (int s = first; s <= last && m.stop_start_scatter; ++s) {
        MOD_IMAGE *x =
            links.make(cn, ko::string_printf("%s_%02d", m.stop_start_scatter->c_str(), s), 256, 256,
                       "Start", "Stop", 0);
        if (!made(x)) return -1;
        scatter[static_cast<std::size_t>(s)] = x;
    }
    MOD_IMAGE *offsets_mod = nullptr;
    if (m.two_phase) {
        offsets_mod = links.make(cn, "xtk_offsets", n, n, "Chan", "Chan", 2);
        if (!made(offsets_mod)) return -1;
    }
    MOD_IMAGE *reset_time = nullptr;
    if (m.reset_time) {
        reset_time = links.make(cn, *m.reset_time, n, 6, "Chan", "Function", 2);
        if (!made(reset_time)) return -1;
    }
    MOD_IMAGE *time_cal = nullptr;
    if (align) {
        time_cal = links.make(cn, ko::string_printf("klv3_calib_time%d", num_t / 10000 + 10),
                              num_t / 10000, cards, "Step", "Card", 0);
        if (!made(time_cal)) return -1;
    }

    // Scope options, time marks, run flags.
    Klv3ScopeOptions options{m.reset_only ? 0 : static_cast<int>(Klv3ScopeOpt_Synchronised),
                             klv3_scope_mod_max_nstreams(mod)};
    klv3_set_scope_options(path, -1, &options);
    if (align) {
        klv3_set_glob_timeA(path, -1, 0x280004);
        klv3_set_glob_timeA(path, 0, 0x280001);
        klv3_ipxr_setup(path, 0, num_t / 10000, 10000, 0, 3);
    }
    if (m.event_thres == 0 && !m.hw_event)
        sv_printf(cn, "# Search for %s edges of reset\n", m.align_start ? "Rising" : "Falling");
    int saved_flags = 0;
    if (!scope_read_flags(cn, path, saved_flags)) return -1;

    const int rd = klv3_has_reset_det(path, 0) > 0 ? 1 : 0;
    const int stream_src = servo ? 2 : 0, stream_alt = servo ? 0 : rd;
    CapturePass one;
    one.cn = cn;
    one.path = path;
    one.first_chan = 0;
    one.last_chan = n - 1;
    one.chans_per_card = cpc;
    std::vector<std::uint16_t> stretch(static_cast<std::size_t>(w));
    std::vector<int> offsets(static_cast<std::size_t>(cards), 0);
    int src_stream = 1;

    for (int phase = 0; phase < phases; ++phase) {
        MOD_IMAGE *const counts_p = counts[static_cast<std::size_t>(phase)];
        for (int s = first; s <= last; ++s) {
            const int sc = s / cpc, k = s % cpc;
            sv_printf(cn, "# Source Channel = %d: card=%d, chan=%d\n", s, sc, k);
            Sums lengths, t1_times, low_times;
            for (int pass = 0; pass < m.num_pass; ++pass) {
                if (m.playback && (pass > 0 || phase == 0) && !run_playback(cn, *m.playback, pass))
                    return -1;
                for (int h = 0; h < (m.reset_only ? 1 : 2); ++h) {
                    // Stream 0 the marks, streams 1..5 five channels.
                    if (klv3_set_scope_stream(path, -1, 0, 0, 1, 1) != 0) {
                        sv_printf(cn, "! Error setting scope stream 0: %s\n",
                                  klv3_get_error_message());
                        return -1;
                    }
                    for (int j = 1; j <= 5; ++j) {
                        int ch;
                        if (k <= 4)
                            ch = h == 0 ? j - 1 : (j == 1 ? k : j + 3);
                        else
                            ch = h == 0 ? (j == 1 ? k : j - 2) : j + 3;
                        sv_printf(cn, "# Stream %d, chan %d, src=%d, alt=%d\n", j, ch, stream_src,
                                  stream_alt);
                        if (klv3_set_scope_stream(path, -1, j, ch, stream_src, stream_alt) != 0) {
                            sv_printf(cn, "! Error setting scope stream %d: %s\n", j,
                                      klv3_get_error_message());
                            return -1;
                        }
                    }
                    klv3_scope_settings_to_mod(path);
                    const int inc = klv3_scope_mod_get_inc(mod);
                    sv_printf(cn, "# Enabled Scope mode, src=%d, dest type=%d\n", s, h);
                    if (!capture_once(one)) return -1;
                    calib::ScopeGuard guard(cn, mod);
                    if (!guard.ok()) return -1;
                    if (align) kelvane3_search_hist_enb_edges(mod, time_cal, 60, inc, 0);

                    // The source stream: the first whose channel is k.
                    const std::uint32_t chan_word = mod->card[0].chan_sel;
                    auto chan_of = [&](int j) {
                        return static_cast<int>((chan_word >> (4 * j + 4)) & 15);
                    };
                    for (int j = 1; j <= 5; ++j)
                        if (chan_of(j) == k) {
                            src_stream = j;
                            break;
                        }
                    sv_printf(cn, "# src_stream=%d\n", src_stream);
                    const int shift = 3 * (src_stream - 1);
                    const std::uint16_t mark = static_cast<std::uint16_t>((servo ? 2 : 1) << shift);
                    const std::uint16_t event = servo ? static_cast<std::uint16_t>(1 << shift) : 0;
                    sv_printf(cn, "# reset_mask = %04X\n", mark);

                    const std::uint16_t *sdig = klv3_scope_mod_get_ptr(mod, sc, 0);
                    const std::uint16_t *sana = klv3_scope_mod_get_ptr(mod, sc, src_stream);
                    if (!sdig || !sana || inc < 1) {
                        sv_printf(cn, "! ERROR readign scope data pointers:'%s'\n",
                                  klv3_get_error_message());
                        return -1;
                    }
                    auto a = [&](int t) {
                        return static_cast<int>(sana[static_cast<std::ptrdiff_t>(t) * inc]);
                    };
                    auto marked = [&](int t, std::uint16_t bits) {
                        return (sdig[static_cast<std::ptrdiff_t>(t) * inc] & bits) != 0;
                    };
                    auto mean = [&](const std::uint16_t *p, int from, int len) {
                        std::int64_t sum = 0;
                        for (int i = 0; i < len; ++i)
                            sum += p[static_cast<std::ptrdiff_t>(from + i) * inc];
                        return static_cast<double>(sum) / len;
                    };

                    // Trigger search state of this capture.
                    int state = 0, glitch_count = 0, prev_diff2 = 0, last_trig = INT_MIN / 2;
                    int hold_until = INT_MIN / 2;
                    int reset_start = -1, t1 = -1, start_value = -1;

                    // Adds the stretch of a trigger at t.
                    auto use_trigger = [&](int t) {
                        const int r = m.rise_time;
                        if ((m.event_thres > 0 || m.hw_event) &&
                            (m.min_event > 0 || m.max_event > 0)) {
                            const double h4 = mean(sana, t + r, 4) - mean(sana, t - 4, 4);
                            const double hq =
                                mean(sana, t + m.post, q) - mean(sana, t - m.pre - q + 1, q);
                            for (double hgt : {h4, hq}) {
                                if (m.min_event > 0 && hgt < m.min_event) return;
                                if (m.max_event > 0 && hgt > m.max_event) return;
                            }
                        }
                        if (h == 0) {
                            double lhs = 0;
                            if (m.event_thres > 0 || m.hw_event) {
                                lhs = mean(sana, t - m.pre, q);
                                if (lhs > mean(sana, t + m.post - q, q)) return;
                            }
                            if (m.persist && !m.reset_xtk) {
                                MOD_IMAGE *pm = persist[static_cast<std::size_t>(phase)]
                                                       [static_cast<std::size_t>(s)];
                                if (m.event_thres == 0 && !m.hw_event)
                                    kelvane3_accumulate_persist(0, sdig, sana, t, pm, m.pre, m.post,
                                                                0, m.scale_reset, m.col_sat, mark,
                                                                0, 0, inc, 0, 0);
                                else
                                    kelvane3_accumulate_persist(
                                        0, sdig, sana, t, pm, m.pre, m.post,
                                        static_cast<int>(std::trunc(lhs - (5 * y) / 8)), 1,
                                        m.col_sat, event, 0, 0, inc, 0, 0);
                            }
                            if (m.average) {
                                if (m.reset_only) {
                                    kelvane3_accumulate_ave(
                                        sana, t, source_average[static_cast<std::size_t>(phase)],
                                        nullptr, m.pre, m.post, s, lhs, inc);
                                    ++count_at(counts_p, s, 0);
                                } else {
                                    kelvane3_accumulate_ave(sana, t,
                                                            average[static_cast<std::size_t>(phase)]
                                                                   [static_cast<std::size_t>(s)],
                                                            nullptr, m.pre, m.post, s, lhs, inc);
                                    ++count_at(counts_p, s, s);
                                }
                            }
                        }
                        if (m.reset_only) return;
                        if (align) kelvane3_find_time_offsets(time_cal, t, sc, offsets);
                        for (int c = 0; c < cards; ++c) {
                            for (int j = 1; j <= 5; ++j) {
                                const int ch = chan_of(j);
                                if (ch >= cpc) continue;
                                const int d = c * cpc + ch;
                                if (d == s || d >= n) continue;
                                const int td =
                                    t + (align ? offsets[static_cast<std::size_t>(c)] : 0);
                                const std::uint16_t *dana = klv3_scope_mod_get_ptr(mod, c, j);
                                const std::uint16_t *ddig = klv3_scope_mod_get_ptr(mod, c, 0);
                                if (!dana || !ddig) continue;
                                const int js = 3 * (j - 1);
                                const std::uint16_t md =
                                    static_cast<std::uint16_t>((servo ? 2 : 1) << js);
                                const std::uint16_t ed =
                                    servo ? static_cast<std::uint16_t>(1 << js) : 0;
                                bool own_mark = false, own_event = false;
                                for (int x = 0; x < w; ++x) {
                                    const std::uint16_t dw =
                                        ddig[static_cast<std::ptrdiff_t>(td - m.pre + x) * inc];
                                    own_mark = own_mark || (dw & md);
                                    own_event = own_event || (ed && (dw & ed));
                                }
                                if (own_mark) continue;
                                K3FloatAve lhs, rhs, lhs4, rhs4;
                                kelvane3_measure_crosstalk(dana, td, m.pre, m.post, &lhs, &rhs, q,
                                                           q, q, &lhs4, &rhs4, inc);
                                const double tol = m.event_tolerance;
                                bool accept;
                                if (phases == 1 && tol < 0)
                                    accept = true;
                                else if (tol > std::fabs(rhs4 - lhs4) && tol > std::fabs(rhs - lhs))
                                    accept = true;
                                else if (phases == 2 && phase == 0)
                                    accept = true;
                                else if (phases == 2) {
                                    for (int x = 0; x < w; ++x)
                                        stretch[static_cast<std::size_t>(x)] =
                                            dana[static_cast<std::ptrdiff_t>(td - m.pre + x) * inc];
                                    accept =
                                        kelvane3_compare_raw_ave(
                                            stretch.data(), average[0][static_cast<std::size_t>(d)],
                                            s, s, lhs, 0, tol) != 0;
                                } else {
                                    accept = false;
                                }
                                if (!accept) continue;
                                if (m.persist)
                                    kelvane3_accumulate_persist(
                                        0, ddig, dana, td,
                                        persist[static_cast<std::size_t>(phase)]
                                               [static_cast<std::size_t>(d)],
                                        m.pre, m.post, static_cast<int>(std::trunc(lhs - 0.5 * y)),
                                        1, m.col_sat, md, ed, 0, inc, 0, 0);
                                if (m.average) {
                                    const int row = m.sep_detected && own_event ? n + s : s;
                                    kelvane3_accumulate_ave(dana, td,
                                                            average[static_cast<std::size_t>(phase)]
                                                                   [static_cast<std::size_t>(d)],
                                                            nullptr, m.pre, m.post, row, lhs, inc);
                                    ++count_at(counts_p, row, d);
                                }
                            }
                        }
                    };

                    const int r = m.rise_time, r2 = r / 2;
                    for (int t = m.pre + q + 1000; t < num_t - (m.post + q + 1000) - 1; ++t) {
                        bool trig = false;
                        if (m.hw_event) {
                            trig = !(marked(t - r, mark) || marked(t, mark) ||
                                     marked(t + r, mark) || marked(t - 1, event)) &&
                                   marked(t, event);
                        } else if (m.event_thres == 0) {
                            const bool now = marked(t, mark), next = marked(t + 1, mark);
                            if (phase == 0 && (stop_start || m.stop_start_scatter)) {
                                if (!now && next) {
                                    start_value = a(t);
                                    if (stop_start)
                                        kelvane3_reset_stop_start(stop_start, stop_hist, s, 0,
                                                                  start_value);
                                }
                                if (now && !next) {
                                    const int ts = t + std::max(m.stop_stretch, 0);
                                    if (ts + 1 < num_t) {
                                        const int stop = ts + 51 >= num_t
                                                             ? a(ts + 1)
                                                             : std::min(a(ts + 1), a(ts + 51));
                                        if (stop_start)
                                            kelvane3_reset_stop_start(stop_start, stop_hist, s, 1,
                                                                      stop);
                                        if (MOD_IMAGE *sm = scatter[static_cast<std::size_t>(s)];
                                            sm && start_value >= 0)
                                            ++count_at(sm, start_value / 256, stop / 256);
                                    }
                                }
                            }
                            if (!now) {
                                if (reset_time && phase == 0 && next) reset_start = t;
                                if (m.align_start && next) trig = true;
                            } else if (!next) {
                                if (!m.align_start) trig = true;
                                if (reset_time && phase == 0 && reset_start >= 0) {
                                    lengths.add(t - reset_start);
                                    reset_start = -1;
                                }
                            }
                            if (reset_time) {
                                if (a(t) >= 12288 && a(t + 1) < 12288) t1 = t;
                                if (a(t) >= 4096 && a(t + 1) < 4096) {
                                    if (reset_start >= 0 && t1 >= 0) {
                                        t1_times.add(t1 - reset_start);
                                        low_times.add(t - reset_start);
                                    }
                                    reset_start = t1 = -1;
                                }
                            }
                        } else {
                            // Event mode: no event is looked for near a reset.
                            if (marked(t - r, mark) || marked(t, mark) || marked(t + r, mark)) {
                                prev_diff2 = 0;
                                last_trig = hold_until = t + 40;
                                continue;
                            }
                            if (t < hold_until) continue;
                            const int diff = a(t + r2) - a(t - r2);
                            const int diff2 = a(t + r) - 2 * a(t) + a(t - r);
                            const int gdiff = m.glitch_thres ? a(t + 14) - a(t + 10) : 0;
                            auto arming = [&] {
                                if (diff2 > 0 || prev_diff2 < 1) {
                                    state = 1;
                                    return;
                                }
                                trig = t - last_trig >= m.pre + 2 * r;
                                last_trig = t;
                                state = diff >= (3 * m.event_thres) / 4 ? 2 : 0;
                            };
                            if (m.glitch_thres && state == 0 && gdiff < m.glitch_thres) {
                                state = 3;
                                glitch_count = 69;
                            } else if (state == 0) {
                                if (diff > m.event_thres) arming();
                            } else if (state == 1) {
                                arming();
                            } else if (state == 2) {
                                if (diff < (3 * m.event_thres) / 4) state = 0;
                            } else if (state == 3) {
                                if (glitch_count-- <= 1) state = 0;
                            }
                            prev_diff2 = diff2;
                            if (debug && t < kDebugColumns) {
                                const double col[6] = {static_cast<double>(a(t)),
                                                       static_cast<double>(diff),
                                                       static_cast<double>(diff2),
                                                       static_cast<double>(gdiff),
                                                       50.0 * state,
                                                       trig ? 100.0 : 0.0};
                                for (int i = 0; i < 6; ++i) value_at(debug, t, i) = col[i];
                            }
                        }
                        if (trig) use_trigger(t);
                    }
                    if (!guard.finish()) return -1;
                    if (stopped(cn)) return -1;
                }
            }
            if (reset_time) {
                const Sums *sets[3] = {&lengths, &t1_times, &low_times};
                for (int i = 0; i < 3; ++i) {
                    const Sums &x = *sets[i];
                    if (x.n <= 0) continue;
                    const double mu = x.s / x.n, var = x.s2 / x.n - mu * mu;
                    value_at(reset_time, s, i) = mu;
                    value_at(reset_time, s, i + 3) = var > 0 ? std::sqrt(var) : 0.0;
                }
            }
        }

        // Sums become averages.
        if (m.average && m.reset_only) {
            for (int s = 0; s < n; ++s)
                if (const std::uint32_t c = count_at(counts_p, s, 0))
                    kelvane3_divide_average(source_average[static_cast<std::size_t>(phase)], s,
                                            static_cast<int>(c));
        } else if (m.average) {
            for (int d = 0; d < n; ++d)
                for (int row = 0; row < rows; ++row)
                    if (const std::uint32_t c = count_at(counts_p, row, d))
                        kelvane3_divide_average(
                            average[static_cast<std::size_t>(phase)][static_cast<std::size_t>(d)],
                            row, static_cast<int>(c));
        }
        if (offsets_mod) {
            int at = 0;
            for (int d = 0; d < n; ++d)
                for (int s = first; s <= last; ++s) {
                    if (s == d) continue;
                    const double *row = drow(
                        average[static_cast<std::size_t>(phase)][static_cast<std::size_t>(d)], s);
                    double sum = 0;
                    for (int x = w - q; x < w; ++x) sum += row[x];
                    value_at(offsets_mod, at % n, at / n) = sum / q;
                    ++at;
                }
        }
    }

    if (stop_start) kelvane3_calc_stop_start(stop_start, stop_hist, first, last);
    return restore_run_flags(cn, path, saved_flags) ? 0 : -1;
}

} // namespace calib
