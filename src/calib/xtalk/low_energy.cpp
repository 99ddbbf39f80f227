// Low-energy tail emulation on scope captures.

#include "calib/xtalk/low_energy.h"

#include "calib/common/calib_accum.h"
#include "calib/common/calib_common.h"
#include "calib/common/calib_playback.h"
#include "calib/common/calib_setup.h"
#include "calib/common/scope_guard.h"
#include "calib/xtalk/xtk_map.h"
#include "common/string_printf.h"
#include "datamod/img_mod.h"
#include "klv3/card/kelvane3_ipxr.h"
#include "klv3/card/kelvane3_lut.h"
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
#include <vector>

namespace calib {

namespace {

constexpr int kBins = 4096;
// Samples kept clear at each end of a capture, and the longest window.
constexpr int kMargin = 1000;
constexpr int kWindow = 512;

// One 3D module made with row labels; the link is dropped with the object.
class Module3d {
  public:
    Module3d() = default;
    Module3d(const Module3d &) = delete;
    Module3d &operator=(const Module3d &) = delete;
    ~Module3d() {
        if (head_) munlink(head_);
    }
    MOD_IMAGE3D *make(int cn, const std::string &name, int nx, int ny, int nt, const char *xl,
                      const char *yl, const char *tl, const char *const *labels, int kind) {
        mod_ = app_mkmod3d(cn, name.c_str(), nx, ny, nt, xl, yl, tl, labels, kind, &head_);
        return mod_;
    }
    MOD_IMAGE3D *mod() const { return mod_; }

  private:
    mh_com *head_ = nullptr;
    MOD_IMAGE3D *mod_ = nullptr;
};

std::uint32_t &count3(MOD_IMAGE3D *m, int x, int y, int t) {
    return *static_cast<std::uint32_t *>(vy_get_ptr(m, x, y, t));
}

int clamp_bin(double v) {
    const double t = std::trunc(v);
    if (!(t >= 0)) return 0; // negative (or not a number)
    return t >= kBins - 1 ? kBins - 1 : static_cast<int>(t);
}

std::uint16_t mask_at(int offset, int base) {
    const int b = base + offset;
    return offset >= 0 && b >= 0 && b < 16 ? static_cast<std::uint16_t>(1u << b) : 0;
}

const char *const kSquareLabels[] = {
    "Raw 0", "Raw 1",   "Low Eng 1",  "Full Eng 1", "Low N",  "Low E",
    "Low S", "Low W",   "Full N",     "Full E",     "Full S", "Full W",
    "Raw 2", "Cleaned", "Summed One", "Summed All", nullptr};
const char *const kHexLabels[] = {
    "Raw 0",  "Raw 1",   "Low Eng 1", "Full Eng 1", "Low NE",     "Low E",      "Low SE",
    "Low SW", "Low W",   "Low NW",    "Full NE",    "Full E",     "Full SE",    "Full SW",
    "Full W", "Full NW", "Raw 2",     "Cleaned",    "Summed One", "Summed All", nullptr};
const char *const kSquarePositions[] = {"North", "East", "South", "West", nullptr};
const char *const kHexPositions[] = {"North East", "East",       "South East", "South West",
                                     "West",       "North West", nullptr};

// Where one channel lies in the current capture.
struct Located {
    const std::uint16_t *ana = nullptr, *dig = nullptr;
    int base = 0;
    int card = 0, chan_of_card = 0;
};

} // namespace

int low_energy_neighbours(int ch, bool hexagonal, std::array<int, 6> &out) {
    out.fill(-1);
    if (hexagonal) {
        if (ch >= 0 && ch <= 18)
            for (int k = 0; k < 6; ++k)
                out[static_cast<std::size_t>(k)] = kelvane3_brask19_map[ch][k];
        return 6;
    }
    const int r = ch / 8, q = ch % 8;
    auto at = [](int rr, int qq) {
        return rr >= 0 && rr < 8 && qq >= 0 && qq < 8 ? qq + 8 * rr : -1;
    };
    if (r >= 0 && r < 8) {
        out[0] = at(r, q - 1);
        out[1] = at(r + 1, q);
        out[2] = at(r, q + 1);
        out[3] = at(r - 1, q);
    }
    return 4;
}

double window_mean(const std::uint16_t *ana, int inc, int from, int to) {
    double s = 0;
    for (int i = from; i < to; ++i) s += ana[static_cast<std::ptrdiff_t>(i) * inc];
    return to > from ? s / (to - from) : 0.0;
}

MainPeak find_main_peak_le(std::span<const std::uint32_t> raw0) {
    MainPeak m;
    const int nb = static_cast<int>(raw0.size());
    if (nb <= 100) return m;
    m.bin = 100;
    m.count = raw0[100];
    for (int i = 101; i < nb; ++i)
        if (raw0[static_cast<std::size_t>(i)] > m.count) {
            m.count = raw0[static_cast<std::size_t>(i)];
            m.bin = i;
        }
    const int lo = static_cast<int>(0.95 * m.bin),
              hi = std::min(static_cast<int>(1.05 * m.bin), nb - 1);
    long long s = 0, sb = 0;
    for (int i = lo; i <= hi; ++i) {
        s += raw0[static_cast<std::size_t>(i)];
        sb += static_cast<long long>(i) * raw0[static_cast<std::size_t>(i)];
    }
    if (s > 0) m.centroid = static_cast<int>(sb / s);
    return m;
}

int emulate_low_energy(int cn, int path, const EmulateLowEnergy &e) {
    const int N = klv3_get_num_chan(path);
    if (N < 1) {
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
    int sync_mode = 0, enb_gr = 0, gr_card = 0;
    klv3_get_sync_mode(path, &sync_mode, &enb_gr, &gr_card);
    const bool align = cards > 1 && klv3_has_scope_dig_alt0(path, 0) > 0 &&
                       klv3_has_ipxr(path, 0) >= 1 && sync_mode != 4;
    if (align) sv_printf(cn, "# Calibrating time differences using Internal PXR\n");

    int first = 0, last = N - 1;
    if (e.src) {
        if (*e.src < 0 || *e.src >= N) {
            sv_printf(cn, "! ERROR : expected %d <= src <= %d , not %d\n", 0, N - 1, *e.src);
            return -1;
        }
        first = last = *e.src;
    }
    for (const auto &[v, slot] : {std::pair{e.first, &first}, std::pair{e.last, &last}}) {
        if (!v) continue;
        if (*v < 0 || *v >= N) {
            sv_printf(cn, "! ERROR : expected %d <= src <= %d , not %d\n", 0, N - 1, *v);
            return -1;
        }
        *slot = *v;
    }
    int scatter_chan = -1;
    if (e.scatter) {
        if (*e.scatter >= N) {
            sv_printf(cn, "! ERROR: Expected scatter chan in range 0..%d, not %d\n", N - 1,
                      *e.scatter);
            return -1;
        }
        if (*e.scatter < 0)
            sv_printf(cn, "# WARNING: scatter_chan <0 so disabling\n");
        else
            scatter_chan = *e.scatter;
    }
    const bool hex = e.brask19;
    const int nb = hex ? 6 : 4;
    const int tol = static_cast<int>(e.event_tolerance);
    const int manual = e.manual_thres.value_or(12);
    const int row_raw2 = 4 + 2 * nb, rows = row_raw2 + 4;

    Module3d mca, thres, scatter, time_mod;
    if (!mca.make(cn, ko::string_printf("le_mca_%d", N), kBins, rows, N, "Height", "Function",
                  "Chan", hex ? kHexLabels : kSquareLabels, 0))
        return -1;
    clear_mod(mca.mod());
    if (!thres.make(cn, ko::string_printf("le_thres%d", N), N, nb, 3, "Chan", "Position",
                    "Thres/Ave/Sigma", hex ? kHexPositions : kSquarePositions, 2))
        return -1;
    if (scatter_chan >= 0) {
        if (!scatter.make(cn, ko::string_printf("klv3_mca_scatter%02d", scatter_chan), kBins, kBins,
                          nb + 1, "Central", "Neb Charge", "Neb Num", nullptr, 0))
            return -1;
        clear_mod(scatter.mod());
    }
    const int num_t = scope->num_t;
    ModuleLinks links;
    MOD_IMAGE *time_cal = nullptr;
    if (align) {
        time_cal = links.make(cn, ko::string_printf("klv3_calib_time%d", num_t / 10000 + 10),
                              std::max(num_t / 10000, 1), cards, "Step", "Card", 0);
        if (!time_cal) return -1;
        clear_mod(time_cal);
        klv3_set_glob_timeA(path, -1, 0x280004);
        klv3_set_glob_timeA(path, 0, 0x280001);
        klv3_ipxr_setup(path, 0, num_t / 10000, 10000, 0, 3);
    }
    std::vector<double> gain(static_cast<std::size_t>(N), 1.0);
    if (e.scale)
        for (int ch = 0; ch < N; ++ch)
            gain[static_cast<std::size_t>(ch)] = klv3_get_scaling(path, ch);
    std::vector<double> min_low(static_cast<std::size_t>(N), -1.0),
        max_low = min_low, min_full = min_low, max_full = min_low;

    int saved_flags = 0;
    if (!scope_read_flags(cn, path, saved_flags)) return -1;
    int first_stream = 0, last_stream = 0, otd = -1, cfd = -1, trig_c = -1, rst = 0, gr = -1,
        need_upper4 = 0;
    if (kelvane3_calib_setup_trig_or_servo(cn, path, 0, 1, &first_stream, &last_stream, &otd, &cfd,
                                           &trig_c, &rst, &gr, &need_upper4, 0, 1) < 0)
        return -1;
    const int inc = std::max(klv3_scope_mod_get_inc(scope), 1);
    CapturePass one;
    one.cn = cn;
    one.path = path;
    one.first_chan = 0;
    one.last_chan = N - 1;
    one.chans_per_card = cpc;

    auto locate = [&](int ch, Located &l) {
        l = Located{};
        l.card = ch / cpc;
        l.chan_of_card = ch % cpc;
        const int stream = first_stream + l.chan_of_card;
        std::uint16_t *dig = nullptr;
        if (klv3_scope_stream_details(scope, l.card, stream, nullptr, &l.base, &dig, nullptr,
                                      nullptr, nullptr) < 0)
            dig = nullptr;
        l.dig = dig;
        l.ana = klv3_scope_mod_get_ptr(scope, l.card, stream);
    };
    const int T = num_t, top = T - kMargin;

    for (int phase = e.manual_thres ? 2 : 0; phase <= 2; ++phase) {
        static const char *const kPhaseLines[] = {
            "# Phase 0: measuring main peak energy only\n",
            "# Phase 1: measuring neighbour signals\n",
            "# Phase 2: testing cleaning of low energy tail\n"};
        sv_printf(cn, "%s", kPhaseLines[phase]);
        for (int pass = 0; pass < e.num_pass; ++pass) {
            if (e.playback && !run_playback(cn, *e.playback, pass)) return -1;
            if (!capture_once(one)) return -1;
            calib::ScopeGuard guard(cn, scope);
            if (!guard.ok()) return -1;
            if (align) kelvane3_search_hist_enb_edges(scope, time_cal, 60, inc, 13);

            for (int s = first; s <= last; ++s) {
                Located src;
                locate(s, src);
                sv_printf(cn, "# Source Channel = %d: card=%d, chan=%d\n", s, src.card,
                          src.chan_of_card);
                sv_printf(cn, "# src_stream=%d\n", first_stream + src.chan_of_card);
                const std::uint16_t R = mask_at(rst, src.base), E = mask_at(cfd, src.base),
                                    G = mask_at(gr, src.base), M = R | E | G;
                sv_printf(cn, "# event or reset_mask = %04X\n", M);
                if (!src.dig || !src.ana) continue;
                auto dig_at = [&](const Located &l, int t) {
                    return l.dig[static_cast<std::ptrdiff_t>(t) * inc];
                };
                auto active = [&](int t) { return (dig_at(src, t) & M) != 0; };

                int a = kMargin;
                while (a < top && !active(a)) ++a;
                if (a >= top) continue;
                int q = a - 1, prev_post = -1;
                const double gs = gain[static_cast<std::size_t>(s)];
                while (true) {
                    int end = a;
                    bool reset = false;
                    while (end < top && active(end)) {
                        if (dig_at(src, end) & (R | G)) reset = true;
                        ++end;
                    }
                    if (end >= top) break;
                    const int p = end + 10;
                    int next = end;
                    while (next < top && !active(next)) ++next;
                    if (next >= top) break;

                    const int pre_len = std::min(q - prev_post + 1, kWindow);
                    const int post_len = std::min(next - p, kWindow);
                    // An event needs a measured stretch on either side.
                    if (!reset && prev_post >= 0 && pre_len > 0 && post_len > 0) {
                        const double H = (window_mean(src.ana, inc, p, p + post_len) -
                                          window_mean(src.ana, inc, q - pre_len + 1, q + 1)) *
                                         gs;
                        const int bin = clamp_bin(H);
                        const auto si = static_cast<std::size_t>(s);
                        int cls = -1; // 0 low, 1 full
                        if (phase == 0) {
                            ++count3(mca.mod(), bin, 0, s);
                        } else if (phase == 1) {
                            ++count3(mca.mod(), bin, 1, s);
                            if (max_low[si] >= 0 && min_low[si] <= H && H <= max_low[si]) {
                                cls = 0;
                                ++count3(mca.mod(), bin, 2, s);
                            } else if (max_full[si] >= 0 && min_full[si] <= H &&
                                       H <= max_full[si]) {
                                cls = 1;
                                ++count3(mca.mod(), bin, 3, s);
                            }
                        }
                        if (phase == 2 || cls >= 0) {
                            std::array<int, 6> nbs{};
                            low_energy_neighbours(s, hex, nbs);
                            bool central = true, marked = false;
                            double S = 0, X = -10000;
                            std::array<std::optional<double>, 6> h{};
                            for (int k = 0; k < nb; ++k) {
                                const int n = nbs[static_cast<std::size_t>(k)];
                                if (n < 0 || n >= N) continue;
                                Located nl;
                                locate(n, nl);
                                if (!nl.dig || !nl.ana) {
                                    sv_printf(cn,
                                              "# CODING ERROR no neighbout for src=%d, neb=%d, "
                                              "neb_chan=%d, neb_card=%d, neb_chan_of_card=%d\n",
                                              s, k, n, nl.card, nl.chan_of_card);
                                    continue;
                                }
                                const std::uint16_t nm =
                                    mask_at(cfd, nl.base) | mask_at(gr, nl.base);
                                auto n_active = [&](int t) { return (dig_at(nl, t) & nm) != 0; };
                                int ps = p;
                                while (ps < top && n_active(ps)) ++ps;
                                int pe = ps;
                                while (pe < top && pe - ps < kWindow && !n_active(pe)) ++pe;
                                int qe = q;
                                while (qe >= kMargin && n_active(qe)) --qe;
                                int qs = qe;
                                while (qs - 1 >= kMargin + 1 && qe - (qs - 1) < kWindow &&
                                       !n_active(qs - 1))
                                    --qs;
                                if (qe < kMargin + 1 || pe <= ps) continue;
                                const double hk = (window_mean(nl.ana, inc, ps, pe) -
                                                   window_mean(nl.ana, inc, qs, qe + 1)) *
                                                  gain[static_cast<std::size_t>(n)];
                                h[static_cast<std::size_t>(k)] = hk;
                                if (hk > H) central = false;
                                S += hk;
                                X = std::max(X, hk);
                                const int th = static_cast<int>(std::trunc(hk));
                                if (phase == 1) {
                                    const int nbin = std::clamp(th + 2048, 0, kBins - 1);
                                    ++count3(mca.mod(), nbin, 4 + cls * nb + k, s);
                                } else if (manual < th && th < tol) {
                                    marked = true;
                                }
                            }
                            if (phase == 2) {
                                ++count3(mca.mod(), bin, row_raw2, s);
                                if (!marked) ++count3(mca.mod(), bin, row_raw2 + 1, s);
                                if (central) {
                                    ++count3(mca.mod(), clamp_bin(X + H), row_raw2 + 2, s);
                                    ++count3(mca.mod(), clamp_bin(H + S), row_raw2 + 3, s);
                                    if (s == scatter_chan) {
                                        for (int k = 0; k < nb; ++k)
                                            if (h[static_cast<std::size_t>(k)])
                                                ++count3(scatter.mod(), bin,
                                                         clamp_bin(*h[static_cast<std::size_t>(k)]),
                                                         k);
                                        ++count3(scatter.mod(), bin, clamp_bin(S), nb);
                                    }
                                }
                            }
                        }
                        if (stop_requested()) {
                            sv_printf(cn, "# STOPPED By ^c\n");
                            return 0;
                        }
                    }
                    prev_post = p;
                    q = next - 1;
                    a = next;
                }
            }
            if (!guard.finish()) return -1;
        }
        if (phase == 0) {
            for (int ch = first; ch <= last; ++ch) {
                const auto *row =
                    static_cast<const std::uint32_t *>(vy_get_ptr(mca.mod(), 0, 0, ch));
                const MainPeak mp = find_main_peak_le({row, static_cast<std::size_t>(kBins)});
                sv_printf(cn, "# Chan %d found max %d at %d\n", ch, static_cast<int>(mp.count),
                          mp.bin);
                if (!mp.centroid) {
                    sv_printf(cn, "# Chan %d: no counts around the main peak, not classified\n",
                              ch);
                    continue;
                }
                const auto ci = static_cast<std::size_t>(ch);
                const double m = *mp.centroid;
                min_low[ci] = 0.61 * m;
                max_low[ci] = min_full[ci] = 0.93 * m;
                max_full[ci] = 1.2 * m;
                sv_printf(cn, "# Chan %d: Min = %g, seperate=%g, Max=%g\n", ch, min_low[ci],
                          max_low[ci], max_full[ci]);
            }
        }
    }
    restore_run_flags(cn, path, saved_flags);
    return 0;
}

} // namespace calib
