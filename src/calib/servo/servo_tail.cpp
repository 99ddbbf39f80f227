// Servo error tail measurement: its cases and modules, the trigger search
// of one capture and the masked accumulation.

#include "calib/servo/servo_tail.h"

#include "calib/common/calib_accum.h"
#include "calib/common/calib_common.h"
#include "calib/common/calib_setup.h"
#include "calib/common/scope_guard.h"
#include "calib/xtalk/xtk_map.h"
#include "common/string_printf.h"
#include "klv3/dma/kelvane3_dma.h"
#include "klv3/scope/kelvane3_scope_mode.h"
#include "klv3/scope/kelvane3_scope_read.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_error.h"
#include "lang/session_api.h"
#include "unified/module/app_module.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <tuple>
#include <vector>

namespace {

// The phase of the dotted digital edges of the filtered persistence views.
std::atomic<int> grey_filtered{0};

} // namespace

void kelvane3_accumulate_persist_filtered(const std::uint16_t *dig_ptr,
                                          const std::uint16_t *u_ana_ptr,
                                          const std::int16_t *s_ana_ptr, int offset, MOD_IMAGE *mod,
                                          int pre, int post, int base_line, int divide, int cap_len,
                                          std::uint16_t bmask0, std::uint16_t bmask1,
                                          std::uint16_t bmask2, int scope_inc, int fine_with_ana,
                                          int near_top, const int *plot_mask) {
    if (!mod || mod->data_type != DATA_LONG || !plot_mask || pre + post <= 0) return;
    const int num_x = static_cast<int>(mod->num_x), num_y = static_cast<int>(mod->num_y);
    if (num_x < 1 || num_y < 1) return;
    auto *top = static_cast<std::uint32_t *>(vy_get_ptr(mod, 0, 0, 0));
    auto cell = [&](int x, int y) -> std::uint32_t & {
        return top[static_cast<std::ptrdiff_t>(y) * num_x + x];
    };
    const int steps = std::min(pre + post, num_x);
    const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(offset - pre) * scope_inc;
    struct Trace {
        std::uint16_t mask;
        int y0, y1;
        bool was;
    };
    Trace traces[3];
    int n = 0;
    for (std::uint16_t m : {bmask0, bmask1, bmask2})
        if (m) traces[n++] = {m, 0, num_y - 1, false};
    if (n > 1) {
        const int dy = num_y / n;
        for (int k = 0; k < n; ++k) {
            traces[k].y0 = dy / 8 + k * dy;
            traces[k].y1 = std::min(7 * dy / 8 + k * dy, num_y - 1);
        }
    }
    const int div = std::max(divide, 1);
    int prev = 0;
    bool prev_drawn = false;
    for (int x = 0; x < steps; ++x) {
        if (!plot_mask[x]) {
            prev_drawn = false; // the last value is kept for the next line
            continue;
        }
        const std::ptrdiff_t at = first + static_cast<std::ptrdiff_t>(x) * scope_inc;
        for (int k = 0; k < n && dig_ptr; ++k) {
            Trace &t = traces[k];
            const bool on = (dig_ptr[at] & t.mask) != 0;
            if (on == t.was || !prev_drawn) {
                ++cell(x, on ? t.y0 : t.y1);
            } else if (cap_len) {
                for (int y = t.y0; y <= t.y1; ++y) ++cell(x, y);
            } else {
                for (int y = t.y0 + grey_filtered.load(); y <= t.y1; y += 4) ++cell(x, y);
                if (!on) {
                    int g = grey_filtered.load();
                    while (!grey_filtered.compare_exchange_weak(g, (g + 1) % 4)) {
                    }
                }
            }
            t.was = on;
        }
        if (u_ana_ptr || s_ana_ptr) {
            int v = u_ana_ptr ? u_ana_ptr[at] : s_ana_ptr[at];
            if (fine_with_ana) {
                v &= 0x0FFF;
                if (v < 2048 && near_top) v += 4096;
            }
            const int y = std::clamp((v - base_line) / div, 0, num_y - 1);
            const bool join = prev_drawn && x > 0;
            const int lo = join ? std::min(prev, y) : y, hi = join ? std::max(prev, y) : y;
            const int span = hi - lo + 1;
            const std::uint32_t w =
                cap_len ? static_cast<std::uint32_t>(std::max(100 / std::min(span, cap_len), 1))
                        : 1u;
            for (int r = lo; r <= hi; ++r) cell(x, num_y - 1 - r) += w;
            prev = y;
        }
        prev_drawn = true;
    }
}

int kelvane3_flag_events(const std::uint16_t *event_dig, int *event_flag, int pre, int post,
                         int extra, int scope_inc, int pre_time, int stretch,
                         std::uint16_t event_mask, int discard_event) {
    auto bit = [&](int r) {
        return (event_dig[static_cast<std::ptrdiff_t>(r) * scope_inc] & event_mask) != 0;
    };
    bool in_event = bit(-(extra + pre));
    int start = -pre;
    for (int r = 1 - (extra + pre); r < post; ++r) {
        const bool on = bit(r);
        if (!in_event) {
            if (on) {
                in_event = true;
                start = r;
            }
            continue;
        }
        if (on && r != post - 1) continue;
        in_event = false;
        if (start == 0 && !discard_event) continue;
        const int from = std::max(start - pre_time, -pre),
                  to = std::min(r + stretch - pre_time, post);
        for (int k = from; k < to; ++k) event_flag[k + pre] = 0;
    }
    return 0;
}

namespace calib {

ServoCases servo_tail_cases(const MeasureServoTail &m) {
    ServoCases c;
    // Later qualifiers replace earlier search kinds.
    if (m.reset) c.search = SearchReset;
    if (m.servo_otd) c.search = SearchServoOTD;
    if (m.other_chan) c.search = SearchOtherEvent;
    if (m.other_next) c.search = SearchOtherNext;
    if (m.async) c.search = SearchAsync;
    if (m.reset_start) c.search = SearchResetStart;
    if (m.glob_reset) c.search = SearchGlobalReset;
    if (m.other_near4) c.search = SearchOtherNear4;
    if (m.other_near8) c.search = SearchOtherNear8;
    int b = 1;
    if (m.eg_cases) b = 4;
    if (m.height_div) b = 8;
    if (m.servo_otd) b = 2;
    if (m.other_chan) b = 2;
    if (m.other_next) b = 2;
    if (m.async) b = 1;
    if (m.glob_reset) b = 2;
    if (m.other_near4) b = 8;
    if (m.other_near8) b = 16;
    if (m.event_or_reset && m.accum_d) ++b;
    if (c.search == SearchOtherEvent || c.search == SearchOtherNext ||
        c.search == SearchOtherNear4 || c.search == SearchOtherNear8) {
        if (m.max_event > 0) b *= 2;
        if (m.other_tdiff > 0) b *= 3;
    }
    c.count = b;
    return c;
}

namespace {

constexpr int kViewRows = 2048;
constexpr int kMaxViewCases = 8, kMaxViewChans = 128;
constexpr std::size_t kRootMax = 100;

bool other_search(SearchFor s) {
    return s == SearchOtherEvent || s == SearchOtherNext || s == SearchOtherNear4 ||
           s == SearchOtherNear8;
}
bool reset_search(SearchFor s) {
    return s == SearchReset || s == SearchResetStart || s == SearchGlobalReset;
}

// A 3D module made with plane labels: its link is dropped with the object.
struct Labelled {
    mh_com *head = nullptr;
    MOD_IMAGE3D *mod = nullptr;
    Labelled() = default;
    Labelled(const Labelled &) = delete;
    Labelled &operator=(const Labelled &) = delete;
    ~Labelled() {
        if (head) munlink(head);
    }
};

// Everything one command holds.
struct Run {
    int cn = 0, path = 0;
    const MeasureServoTail *m = nullptr;
    ServoCases cases;
    int n = 0, cpc = 1, cards = 1;
    int total = 0, extra = 0;
    KLV3ScopeModule *scope = nullptr;
    ModuleLinks links;
    Labelled error, num_error;
    // [case][chan] persistence views.
    std::vector<std::vector<MOD_IMAGE *>> event_views, error_views;
    MOD_IMAGE *num_ave = nullptr, *event = nullptr, *num_event = nullptr;
    MOD_IMAGE3D *est = nullptr, *num_est = nullptr;
    MOD_IMAGE *map = nullptr;
    std::vector<int> flags, accum;
    // The streams and mark offsets of the current set-up.
    int out_s = 0, err_s = 0, est_s = 0, other_s = 0;
    int ev_off = 0, acc_off = 0, rst_off = 0, oev_off = 0, sotd_off = -1, eor_off = 0, gr_off = -1;
    bool interrupted = false;
};

const char *const kTwoCases[] = {"without_event", "with_event"};
const char *const kFourCases[] = {"none", "ev_beg", "ev_eng", "ev_both"};

std::string view_name(const Run &r, const char *kind, const std::string &root, int ch, int z) {
    const MeasureServoTail &m = *r.m;
    const int count = r.cases.count;
    if (count == 1) return ko::string_printf("%s_%s%02d", root.c_str(), kind, ch);
    if (m.height_div)
        return ko::string_printf("%s_%s%02d_htg%d", root.c_str(), kind, ch, z * *m.height_div);
    const bool err = kind[1] == 'r';
    if (count == 2)
        return ko::string_printf("%s_%s%02d_%s", root.c_str(), kind, ch,
                                 err ? kFourCases[z] : kTwoCases[z]);
    if (count == 4) return ko::string_printf("%s_%s%02d_%s", root.c_str(), kind, ch, kFourCases[z]);
    return ko::string_printf("%s_%s%02d_case%d", root.c_str(), kind, ch, z);
}

bool make_modules(Run &r, int first, int last) {
    const MeasureServoTail &m = *r.m;
    const int cn = r.cn, total = r.total, count = r.cases.count, n = r.n;
    auto made = [](void *x) {
        if (x) clear_mod(x);
        return x != nullptr;
    };
    if (m.persist) {
        const std::string root = m.persist->substr(0, kRootMax);
        r.event_views.assign(static_cast<std::size_t>(count),
                             std::vector<MOD_IMAGE *>(static_cast<std::size_t>(n), nullptr));
        r.error_views = r.event_views;
        for (int z = 0; z < count; ++z)
            for (int ch = first; ch <= last; ++ch) {
                MOD_IMAGE *e = r.links.make(cn, view_name(r, "event", root, ch, z), total,
                                            kViewRows, "Time", "ADC Value", 0);
                if (!made(e)) return false;
                r.event_views[static_cast<std::size_t>(z)][static_cast<std::size_t>(ch)] = e;
                MOD_IMAGE *x = r.links.make(cn, view_name(r, "error", root, ch, z), total,
                                            kViewRows, "Time", "ADC Value", 0);
                if (!made(x)) return false;
                r.error_views[static_cast<std::size_t>(z)][static_cast<std::size_t>(ch)] = x;
            }
    }
    if (m.average) {
        const std::string root = m.average->substr(0, kRootMax);
        r.num_ave = r.links.make(cn, ko::string_printf("num_ave%d", n), n, 1, "Chan", "X", 0);
        if (!made(r.num_ave)) return false;
        r.event = r.links.make(cn, root + "_event", total, n, "Time", "Chan", 2);
        if (!made(r.event)) return false;
        r.num_event = r.links.make(cn, root + "_num_event", total, n, "Time", "Chan", 0);
        if (!made(r.num_event)) return false;
        static const char *const kPlaneLabels[] = {"Without Event", "With Event", nullptr};
        const bool labels =
            (r.cases.search == SearchOtherEvent || r.cases.search == SearchOtherNext) && count == 2;
        for (auto [l, name, kind] : {std::tuple{&r.error, root + "_error", 2},
                                     std::tuple{&r.num_error, root + "_num_error", 0}}) {
            l->mod = app_mkmod3d(cn, name.c_str(), total, n, count, "Time", "Chan", "Case",
                                 labels ? kPlaneLabels : nullptr, kind, &l->head);
            if (!made(l->mod)) return false;
        }
        r.est = r.links.make3d(cn, root + "_est", total, n, 1, "Time", "Chan", "Z", 2);
        if (!made(r.est)) return false;
        r.num_est = r.links.make3d(cn, root + "_num_est", total, n, 1, "Time", "Chan", "Z", 0);
        if (!made(r.num_est)) return false;
    }
    if (r.cases.search == SearchOtherNear4 || r.cases.search == SearchOtherNear8) {
        const std::string name = ko::string_printf("xtk_chan_map%d", n);
        r.map = static_cast<MOD_IMAGE *>(r.links.link(name));
        if (!r.map || r.map->num_y < static_cast<std::uint32_t>(n)) {
            sv_printf(cn,
                      "! ERROR: Cannot open xtk map module name %s. Please generate first using "
                      "kelvane3 calib xtk-fixed-map\n",
                      name.c_str());
            return false;
        }
    }
    return true;
}

// One capture channel's streams.
struct Streams {
    const std::uint16_t *O = nullptr, *D = nullptr, *De = nullptr, *Do = nullptr, *Oo = nullptr;
    const std::int16_t *Err = nullptr, *Est = nullptr;
    std::uint16_t E = 0, R = 0, G = 0, EOR = 0, Acc = 0, S = 0, OE = 0;
};

// Scans the capture of channel ch (card k, channel of card q) for
// neighbour `neb`: false when the command is to end (after its line).
bool scan(Run &r, int ch, int k, int q, int neb) {
    const MeasureServoTail &m = *r.m;
    const SearchFor kind = r.cases.search;
    const int cn = r.cn, pre = m.pre, post = m.post, total = r.total, extra = r.extra;
    const int inc = klv3_scope_mod_get_inc(r.scope), num_t = r.scope->num_t;
    Streams s;
    std::uint16_t *dig = nullptr, *dig_e = nullptr;
    int bit = 0, bit_e = 0;
    s.O = klv3_scope_mod_get_ptr(r.scope, k, r.out_s);
    s.Err = reinterpret_cast<const std::int16_t *>(klv3_scope_mod_get_ptr(r.scope, k, r.err_s));
    s.Est = reinterpret_cast<const std::int16_t *>(klv3_scope_mod_get_ptr(r.scope, k, r.est_s));
    const bool d_ok = klv3_scope_stream_details(r.scope, k, r.out_s, nullptr, &bit, &dig, nullptr,
                                                nullptr, nullptr) >= 0;
    const bool e_ok = klv3_scope_stream_details(r.scope, k, r.err_s, nullptr, &bit_e, &dig_e,
                                                nullptr, nullptr, nullptr) >= 0;
    if (!s.O || !s.Err || !s.Est || !d_ok || !e_ok || !dig || !dig_e || inc < 1) {
        sv_printf(cn, "! ERROR reading scope data pointers:'%s'\n", klv3_get_error_message());
        return false;
    }
    s.D = dig;
    s.De = dig_e;
    auto m16 = [](int b) { return static_cast<std::uint16_t>(b >= 0 && b < 16 ? 1u << b : 0u); };
    s.E = m16(bit + r.ev_off);
    s.R = m16(bit + r.rst_off);
    s.G = r.gr_off >= 0 ? m16(bit + r.gr_off) : 0;
    s.EOR = m16(bit + r.eor_off);
    s.Acc = m16(bit_e + r.acc_off);
    s.S = r.sotd_off >= 0 ? m16(bit_e + r.sotd_off) : 0;

    if (other_search(kind)) {
        int oc = 0, ok = k; // the other channel of card and its card
        if (kind == SearchOtherNear4 || kind == SearchOtherNear8) {
            const int src =
                kelvane3_xtk_find_src(cn, r.map, ch, kind == SearchOtherNear4 ? 2 * neb : neb);
            if (src < 0 || src >= r.n) return true; // no such neighbour
            oc = src % r.cpc;
            ok = src / r.cpc;
        } else if (kind == SearchOtherNext) {
            oc = (q + 1) % r.cpc;
            ok = oc == 0 ? k + 1 : k;
        } else {
            oc = *m.other_chan % r.cpc;
            ok = *m.other_chan / r.cpc;
        }
        // With all servo outputs captured, channel c of a card is in
        // stream c + 2.
        const int os = r.other_s == 2 && (kind == SearchOtherNear4 || kind == SearchOtherNear8)
                           ? oc + 2
                           : r.other_s;
        std::uint16_t *odig = nullptr;
        int obit = 0;
        s.Oo = klv3_scope_mod_get_ptr(r.scope, ok, os);
        if (klv3_scope_stream_details(r.scope, ok, os, nullptr, &obit, &odig, nullptr, nullptr,
                                      nullptr) < 0 ||
            !odig || !s.Oo) {
            sv_printf(cn, "! ERROR: finding digital data for other chan %d on card %d\n", oc, ok);
            return false;
        }
        s.Do = odig;
        s.OE = m16(obit + r.oev_off);
        sv_printf(cn,
                  "# Search for events from other_channel=%d using card=%d, on stream %d, mask "
                  "0x%04X, dig-ana=%d\n",
                  oc, ok, os, s.OE, static_cast<int>(s.Do - s.O));
    }
    if (kind == SearchGlobalReset)
        sv_printf(cn, "# Searching for global reset using mask %04X\n", s.G);

    auto at = [inc](const std::uint16_t *p, int t) {
        return p[static_cast<std::ptrdiff_t>(t) * inc];
    };
    auto has = [&](const std::uint16_t *p, int t, std::uint16_t mask) {
        return (at(p, t) & mask) != 0;
    };
    auto next_set = [&](const std::uint16_t *p, int from, std::uint16_t mask) {
        for (int u = from; u < num_t; ++u)
            if (has(p, u, mask)) return u;
        return num_t;
    };
    // The first sample with `mask` after the end of the run of it at t.
    auto after_run = [&](int t, std::uint16_t mask) {
        int u = t;
        while (u < num_t && has(s.D, u, mask)) ++u;
        return next_set(s.D, u, mask);
    };

    const int count = r.cases.count;
    const int W = kind == SearchOtherNear4 ? 4 : kind == SearchOtherNear8 ? 8 : 1;
    const int M = m.max_event > 0 ? 2 : 1;
    const auto ci = static_cast<std::size_t>(ch);
    int *F = r.flags.data(), *A = r.accum.data();
    const std::uint16_t flag_mask = m.event_or_reset ? s.EOR : s.E;

    const int t0 = num_t / 4 + pre + extra;
    int n = -1, p = t0, run = 0, last_v = -1;
    for (int t = t0; t < num_t - (extra + post) - 1;) {
        if (stop_requested()) {
            r.interrupted = true;
            return true;
        }
        bool trig = false;
        int z = 0;
        if (kind == SearchReset) {
            if (has(s.D, t - 1, s.R) && !has(s.D, t, s.R)) {
                trig = true;
                n = next_set(s.D, t + 1, s.R);
            }
        } else if (kind == SearchResetStart) {
            if (!has(s.D, t - 1, s.R) && has(s.D, t, s.R)) {
                trig = true;
                n = after_run(t, s.R);
            }
        } else if (kind == SearchGlobalReset) {
            if (s.G && !has(s.D, t - 1, s.G) && has(s.D, t, s.G)) {
                trig = true;
                n = after_run(t, s.G);
                for (int u = t; u < num_t && has(s.D, u, s.G); ++u)
                    if (has(s.D, u, s.R)) {
                        z = 1;
                        break;
                    }
            }
        } else {
            if (has(s.D, t, s.R)) {
                if (!has(s.D, t + 1, s.R)) {
                    n = next_set(s.D, t + 2, s.R);
                    p = t;
                    t += pre + 1;
                } else {
                    n = -1;
                    ++t;
                }
                continue;
            }
            if (n < 0) {
                n = next_set(s.D, t, s.R);
                int last_r = 0;
                for (int u = t - 1; u >= 0; --u)
                    if (has(s.D, u, s.R)) {
                        last_r = u;
                        break;
                    }
                if (t < last_r + pre) {
                    t = last_r + pre + 1;
                    continue;
                }
            }
            if (n <= t + 40) {
                t = n; // no trigger within 40 samples before a reset
                continue;
            }
            if (other_search(kind)) {
                trig = !has(s.Do, t - 1, s.OE) && has(s.Do, t, s.OE);
            } else if (kind == SearchServoOTD) {
                trig = has(s.De, t - 1, s.S) && !has(s.De, t, s.S);
            } else if (kind == SearchAsync) {
                trig = (t - pre - p) % *m.async == m.async_offset;
            } else if (m.search_glitch == 0) {
                trig = !has(s.D, t - 1, s.E) && has(s.D, t, s.E);
            } else {
                const int v = at(s.O, t);
                if (v == last_v) {
                    ++run;
                } else {
                    if (run > m.search_glitch && (m.glitch_max == 0 || run < m.glitch_max)) {
                        trig = true;
                        // The padding cases need their four planes; else
                        // every glitch goes to the one plane.
                        if (m.eg_cases)
                            z = (has(s.D, t - run, s.E) ? 1 : 0) + (has(s.D, t, s.E) ? 2 : 0);
                    }
                    last_v = v;
                    run = 0;
                }
            }
            if (trig && m.lone) {
                bool alone = true;
                if (!m.accum_d) {
                    for (int u = t - pre; u < t && alone; ++u) alone = !has(s.D, u, s.E);
                    int u = t;
                    while (u < t + post && has(s.D, u, s.E)) ++u;
                    for (; u < t + post && alone; ++u) alone = !has(s.D, u, s.E);
                } else {
                    int u = t;
                    while (u < t + post && !has(s.De, u, s.Acc)) ++u;
                    for (; u < t + post && alone; ++u) alone = has(s.De, u, s.Acc);
                }
                trig = alone;
            }
        }
        if (!trig) {
            ++t;
            continue;
        }

        K3FloatAve baseline, lhs, rhs, jl, jr;
        kelvane3_measure_event_baseline_near(s.O, s.D, t, pre, post, &baseline, &lhs, &rhs, extra,
                                             extra, inc, &jl, &jr, s.E, 10);
        double height = jr - jl;
        if (kind == SearchServoOTD) {
            z = 0;
            for (int u = 0; u < post && !has(s.De, t + u, s.S); ++u)
                if (has(s.D, t + u, s.E)) {
                    z = 1;
                    break;
                }
        } else if (other_search(kind)) {
            jl = at(s.Oo, t - 1);
            int u = 0;
            while (u < post && has(s.Do, t + u, s.OE)) ++u;
            jr = at(s.Oo, t + u);
            height = jr - jl;
            int cls = 0;
            for (int k2 = 0; k2 < post && has(s.Do, t + k2, s.OE); ++k2)
                if (has(s.D, t + k2, s.E)) {
                    if (m.other_tdiff <= 0) {
                        cls = 1;
                    } else if (k2 > 0) {
                        cls = k2 > m.other_tdiff ? 5 : 4;
                    } else {
                        int before = 0;
                        while (before < pre && has(s.D, t - 1 - before, s.E)) ++before;
                        cls = before >= m.other_tdiff ? 3 : 4;
                    }
                    break;
                }
            const int big = m.max_event > 0 && height > m.max_event ? 1 : 0;
            const int neighbour = kind == SearchOtherNear4 || kind == SearchOtherNear8 ? neb : 0;
            z = W * (cls * M + big) + neighbour;
        } else if (m.height_div) {
            const int h = static_cast<int>(std::trunc(height));
            z = h < 0 ? 0 : std::min(h / *m.height_div, count - 1);
        }
        z = std::clamp(z, 0, count - 1);
        if (m.min_event >= 0 && height < m.min_event) {
            ++t;
            continue;
        }
        if (m.max_event >= 0 && height > m.max_event && !other_search(kind)) {
            ++t;
            continue;
        }

        // Usable positions: all but other events of the window, and none
        // from the next reset on.
        std::fill(F, F + total, 1);
        kelvane3_flag_events(s.D + static_cast<std::ptrdiff_t>(t) * inc, F, pre, post, extra, inc,
                             10, 35, flag_mask, kind == SearchAsync ? 1 : 0);
        auto cut_at_reset = [&](int *mask) {
            if (n >= 0 && n < t + post)
                for (int x = std::max(n - t + pre, 0); x < total; ++x) mask[x] = 0;
        };
        cut_at_reset(F);
        if (m.persist) {
            const bool rs = reset_search(kind);
            kelvane3_accumulate_persist_filtered(
                s.D, s.O, nullptr, t, r.event_views[static_cast<std::size_t>(z)][ci], pre, post,
                rs ? 0 : static_cast<int>(std::trunc(lhs - 512)), rs ? 8 : 1, m.col_sat, s.E, s.R,
                0, inc, 0, 0, F);
        }
        if (m.average) {
            ++*static_cast<std::uint32_t *>(vy_get_ptr(r.num_ave, ch, 0, 0));
            kelvane3_accumulate_diff(s.O, t, F, r.event, nullptr, r.num_event, pre, post, ch, lhs,
                                     inc);
            const int *plot = F;
            if (!m.accum_d) {
                if (!m.acc_event)
                    for (int u = 0; u < post && has(s.D, t + u, s.E); ++u) F[pre + u] = 0;
                kelvane3_signed_accumulate_masked3d(s.Err, t, F, nullptr, r.error.mod,
                                                    r.num_error.mod, pre, post, ch, z, baseline,
                                                    inc, m.debug_thres);
            } else {
                for (int x = 0; x < total; ++x) A[x] = has(s.De, t - pre + x, s.Acc) ? 1 : 0;
                // The accumulate mask ends reset-pre samples before the next
                // reset, never before the window's start.
                if (n >= 0 && n < t + post && n - t - m.reset_pre < post)
                    for (int x = std::max(n - t - m.reset_pre + pre, 0); x < total; ++x) A[x] = 0;
                kelvane3_signed_accumulate_masked3d(s.Err, t, A, m.event_or_reset ? F : nullptr,
                                                    r.error.mod, r.num_error.mod, pre, post, ch, z,
                                                    baseline, inc, m.debug_thres);
                plot = A;
            }
            if (m.persist)
                kelvane3_accumulate_persist_filtered(
                    s.De, nullptr, s.Err, t, r.error_views[static_cast<std::size_t>(z)][ci], pre,
                    post, -1024, 1, m.col_sat, s.E, s.R, s.Acc, inc, 0, 0, plot);
            std::fill(F, F + total, 1);
            cut_at_reset(F);
            kelvane3_signed_accumulate_masked3d(s.Est, t, F, nullptr, r.est, r.num_est, pre, post,
                                                ch, 0, 0.0, inc, 0);
        }
        if (stop_requested()) {
            r.interrupted = true;
            return true;
        }
        ++t;
    }
    return true;
}

} // namespace

int measure_servo_tail(int cn, int path, const MeasureServoTail &m) {
    Run r;
    r.cn = cn;
    r.path = path;
    r.m = &m;
    r.n = klv3_get_num_chan(path);
    if (r.n < 0) {
        sv_printf(cn, "! ERROR getting of number of channels: %s\n", klv3_get_error_message());
        return r.n;
    }
    r.cpc = std::max(klv3_get_chans_per_card(path), 1);
    r.cards = std::max(klv3_get_num_cards(path), 1);
    r.scope = klv3_scope_get_module(path);
    if (!r.scope) {
        sv_printf(cn, "! ERROR: Cannot determine scope module pointer for path %d : %s\n", path,
                  klv3_get_error_message());
        return -1;
    }
    if (m.pre < 1 || m.pre > 10000) {
        sv_printf(cn, "! ERROR: Expected pre in range 1..10000 not %d\n", m.pre);
        return -1;
    }
    if (m.post < 1 || m.post > 10000) {
        sv_printf(cn, "! ERROR: Expected post in range 1..10000 not %d\n", m.post);
        return -1;
    }
    if (m.col_sat < 0) {
        sv_printf(cn, "! ERROR : expected colour saturation control > 0, not %d\n", m.col_sat);
        return -1;
    }
    const int n = r.n;
    int first = 0, last = n - 1;
    if (m.chan) {
        if (*m.chan < 0 || *m.chan >= n) {
            sv_printf(cn, "! ERROR : expected %d <= chan <= %d , not %d\n", 0, n - 1, *m.chan);
            return -1;
        }
        first = last = *m.chan;
    }
    if (m.first) {
        if (*m.first < 0 || *m.first >= n) {
            sv_printf(cn, "! ERROR : expected %d <= fisrt-chan <= %d , not %d\n", 0, n - 1,
                      *m.first);
            return -1;
        }
        first = *m.first;
    }
    if (m.last) {
        if (*m.last < 0 || *m.last >= n) {
            sv_printf(cn, "! ERROR : expected %d <= las-chan <= %d , not %d\n", 0, n - 1, *m.last);
            return -1;
        }
        last = *m.last;
    }
    r.cases = servo_tail_cases(m);
    r.total = m.pre + m.post;
    r.extra = std::min(m.pre, m.post) / 2;
    // Settings the command cannot serve are refused before anything is
    // made: a height range or period of 0 divides by 0.
    if (m.height_div && *m.height_div < 1) {
        sv_printf(cn, "! ERROR : expected height-div > 0, not %d\n", *m.height_div);
        return -1;
    }
    if (m.async && *m.async < 1 && r.cases.search == SearchAsync) {
        sv_printf(cn, "! ERROR : expected async period > 0, not %d\n", *m.async);
        return -1;
    }
    if (r.cases.search == SearchOtherNext && first <= last && last == n - 1 &&
        (n - 1) / r.cpc == r.cards - 1 && (n - 1) % r.cpc == r.cpc - 1) {
        sv_printf(cn,
                  "! ERROR: other-next: channel %d, the last of the last card, has no next "
                  "channel\n",
                  n - 1);
        return -1;
    }
    if (!m.persist && !m.average) {
        sv_printf(cn, "! ERROR : Please enable at lest 1 display mode\n");
        return -1;
    }
    if (m.persist && (r.cases.count > kMaxViewCases || (first <= last && last >= kMaxViewChans))) {
        sv_printf(cn, "! ERROR: persistence views hold at most 8 cases and channels 0..127\n");
        return -1;
    }
    try {
        r.flags.assign(static_cast<std::size_t>(r.total), 1);
        r.accum.assign(static_cast<std::size_t>(r.total), 1);
    } catch (const std::bad_alloc &) {
        sv_printf(cn, "! ERROR: Out of memory\n");
        return -1;
    }
    if (!make_modules(r, first, last)) return -1;
    const SearchFor kind = r.cases.search;
    const int num_neb = kind == SearchOtherNear4 ? 4 : kind == SearchOtherNear8 ? 8 : 1;
    const int norm = reset_search(kind) ? m.pre + 200 : m.pre + 65;

    int saved = 0;
    bool flags_set = false;
    for (int q = 0; q < r.cpc; ++q) {
        bool any = false;
        for (int k = 0; k < r.cards; ++k)
            any = any || (k * r.cpc + q >= first && k * r.cpc + q <= last);
        if (!any) continue;
        int other = -1;
        if (kind == SearchOtherNext)
            other = (q + 1) % r.cpc;
        else if (kind == SearchOtherNear4 || kind == SearchOtherNear8)
            other = -2;
        else if (m.other_chan && kind == SearchOtherEvent)
            other = *m.other_chan % r.cpc;
        if (kelvane3_calib_setup_servo_grad(cn, path, q, other, &r.out_s, &r.err_s, &r.est_s,
                                            &r.other_s, &r.ev_off, &r.acc_off, &r.rst_off,
                                            &r.oev_off, &r.sotd_off, &r.eor_off, &r.gr_off,
                                            other >= 0 || other == -2 ? 1 : 0) < 0)
            return -1;
        sv_printf(cn, "# Channel of card = %d\n", q);
        if (!flags_set) {
            if (!scope_read_flags(cn, path, saved)) return -1;
            flags_set = true;
        }
        for (int pass = 0; pass < std::max(m.num_pass, 1); ++pass) {
            if (klv3_system_start(path, -1) < 0) {
                sv_printf(cn, "! ERROR starting system: %s\n", klv3_get_error_message());
                return -1;
            }
            if (klv3_scope_wait(path, -1) < 0) {
                sv_printf(cn, "! ERROR waiting for scope DMAs %s\n", klv3_get_error_message());
                return -1;
            }
            // The cards of the group's channels, and those the other
            // channels lie on: for other-next from the last channel of a
            // card the next card, for other-chan that channel's card, for
            // the neighbours every card.
            std::vector<bool> read(static_cast<std::size_t>(r.cards), false);
            for (int k = 0; k < r.cards; ++k) {
                const int ch = k * r.cpc + q;
                if (ch < first || ch > last) continue;
                read[static_cast<std::size_t>(k)] = true;
                if (kind == SearchOtherNext && q == r.cpc - 1 && k + 1 < r.cards)
                    read[static_cast<std::size_t>(k + 1)] = true;
                if (kind == SearchOtherEvent && *m.other_chan >= 0 &&
                    *m.other_chan / r.cpc < r.cards)
                    read[static_cast<std::size_t>(*m.other_chan / r.cpc)] = true;
                if (kind == SearchOtherNear4 || kind == SearchOtherNear8)
                    std::fill(read.begin(), read.end(), true);
            }
            for (int k = 0; k < r.cards; ++k)
                if (read[static_cast<std::size_t>(k)] && klv3_read_scope_data(path, k) < 0) {
                    sv_printf(cn, "! ERROR reading scope data %s\n", klv3_get_error_message());
                    return -1;
                }
            calib::ScopeGuard guard(cn, r.scope);
            if (!guard.ok()) return -1;
            for (int k = 0; k < r.cards; ++k) {
                const int ch = k * r.cpc + q;
                if (ch < first || ch > last) continue;
                for (int neb = 0; neb < num_neb; ++neb) {
                    if (!scan(r, ch, k, q, neb)) return -1;
                    if (r.interrupted) {
                        sv_printf(cn, "! STOPPED By ^c\n");
                        return -1;
                    }
                }
            }
            if (!guard.finish()) return -1;
        }
        if (!m.average) continue;
        for (int k = 0; k < r.cards; ++k) {
            const int ch = k * r.cpc + q;
            if (ch < first || ch > last) continue;
            const int cnt =
                static_cast<int>(*static_cast<std::uint32_t *>(vy_get_ptr(r.num_ave, ch, 0, 0)));
            kelvane3_div_average_diff(r.event, nullptr, r.num_event, ch);
            for (int z = 0; z < r.cases.count; ++z)
                kelvane3_div_average_diff3d(r.error.mod, r.num_error.mod, ch, z, 1, cnt, norm);
            kelvane3_div_average_masked3d(r.est, r.num_est, ch, 0);
        }
    }
    if (flags_set && !restore_run_flags(cn, path, saved)) return -1;
    if (m.average) {
        const int f = klv3_get_nbits_frac_be(path, 0);
        if (f < 0) {
            sv_printf(cn, "! ERROR getting the back end's fraction bits: %s\n",
                      klv3_get_error_message());
            return -1;
        }
        scale_mod(r.error.mod, std::ldexp(1.0, -f));
    }
    return 0;
}

} // namespace calib
