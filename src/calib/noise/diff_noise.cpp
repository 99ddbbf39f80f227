// Differential noise statistics and the trigger thresholds set from them.

#include "calib/noise/diff_noise.h"

#include "calib/common/calib_common.h"
#include "common/string_printf.h"
#include "klv3/card/kelvane3_chan_proc.h"
#include "klv3/system/kelvane3.h"
#include "klv3/transport/kelvane3_error.h"
#include "lang/session_api.h"
#include "unified/module/app_module.h"

#include <cmath>
#include <string>

namespace calib {

namespace {

constexpr char kSourceFile[] = "kelvane3_diff_noise.cpp";

const char *const kHistNames[5] = {"hist_diff_glitch", "hist_diff1_trig_b",
                                   "hist_diff1_trig_b_fast", "hist_diff2_trig_b",
                                   "hist_diff_trig_c"};
const char *const kNoiseNames[5] = {"noise_diff_glitch", "noise_diff1_trig_b",
                                    "noise_diff1_trig_b_fast", "noise_diff2_trig_b",
                                    "noise_diff_trig_c"};

float &cell(MOD_IMAGE *m, int x, int y) {
    return *static_cast<float *>(vy_get_ptr(m, x, y, 0));
}

} // namespace

DiffStats diff_stats(std::span<const std::uint32_t> h, bool mask_zero, bool low_end,
                     double fraction, int decades) {
    DiffStats r;
    const int nx = static_cast<int>(h.size());
    const int mid = nx / 2;
    std::uint32_t F = 0;
    std::int64_t M1 = 0, M2 = 0;
    for (int i = 0; i < nx; ++i) {
        const std::uint32_t c = h[static_cast<std::size_t>(i)];
        const std::int64_t x = i - mid;
        if (x == 0) {
            if (mask_zero) {
                // The zero differential is swamped by samples stuck at one
                // value: count it as its neighbours' mean.
                const std::uint32_t lo = i > 0 ? h[static_cast<std::size_t>(i - 1)] : 0;
                const std::uint32_t hi = i + 1 < nx ? h[static_cast<std::size_t>(i + 1)] : 0;
                F += (lo + hi) / 2;
            } else {
                F += c;
            }
            continue;
        }
        F += c;
        M1 += static_cast<std::int64_t>(c) * x;
        M2 += static_cast<std::int64_t>(c) * x * x;
    }
    r.total = F;
    if (F != 0) {
        r.mean = static_cast<double>(M1) / F;
        const double var = static_cast<double>(M2) / F - r.mean * r.mean;
        r.sigma = var > 0 ? std::sqrt(var) : 0.0;
    }
    auto L = static_cast<std::uint32_t>(static_cast<double>(F) * fraction);
    for (int k = 0; k < decades && k < 3; ++k) {
        std::uint32_t sum = 0;
        int p = 0;
        if (low_end) {
            p = nx;
            for (int i = 0; i < nx; ++i) {
                sum += h[static_cast<std::size_t>(i)];
                if (sum > L) {
                    p = i;
                    break;
                }
            }
        } else {
            for (int i = nx - 1; i >= 0; --i) {
                sum += h[static_cast<std::size_t>(i)];
                if (sum > L) {
                    p = i + 1;
                    break;
                }
            }
        }
        r.tail[static_cast<std::size_t>(k)] = p - mid;
        L /= 10;
    }
    return r;
}

int app_kelvane3_measure_diff_hist(int cn, int path, int diff, double fraction, int decades,
                                   int settings, int mask_0_diff) {
    const int num_chan = klv3_get_num_chan(path);
    if (num_chan < 1) {
        sv_printf(cn, "! ERROR: Cannot read num_chan from path %d, %s\n", path,
                  klv3_get_error_message());
        return -1;
    }
    const bool series = diff == 5;
    int d = diff;
    std::string noise_name;
    int rows = 5;
    if (series) {
        d = 0;
        noise_name = "run_ave_noise";
        rows = 2 * settings;
    } else if (d < 0 || d > 4) {
        sv_printf(cn, "! Coding ERROR:app_kelvane3_measure_diff_hist, diff num %d %s:%d\n", diff,
                  kSourceFile, __LINE__);
        return -1;
    }
    if (decades > 3 || decades < 1) {
        sv_printf(cn, "! Coding ERROR:app_kelvane3_measure_diff_hist, decades %d %s:%d\n", decades,
                  kSourceFile, __LINE__);
        return -1;
    }
    if (!series) {
        noise_name = settings > 1 ? ko::string_printf("%s_vary", kNoiseNames[d]) : kNoiseNames[d];
        rows = settings > 1 ? 2 * settings : 5;
    }
    ModuleLinks links;
    MOD_IMAGE *noise = links.make(cn, noise_name, num_chan, rows, "Chan", "Function", 1);
    if (!noise) return -1;
    clear_mod(noise);

    for (int s = 0; s < settings; ++s) {
        std::string name;
        int q = 1;
        if (series) {
            name = ko::string_printf("hist_diff_sum%04d", 1 << s);
            q = std::min(1 << s, 128);
        } else if (settings == 1) {
            name = kHistNames[d];
        } else if (d == 0) {
            name = ko::string_printf("hist_diff_sum%d_sep%d", 1 << (s / 16), s % 16 + 1);
        } else {
            sv_printf(cn,
                      "! ERROR: Cannot handle multiple setting for differentail type %d yet at "
                      "%s:%d\n",
                      d, kSourceFile, __LINE__);
            return -1;
        }
        ModuleLinks hist_link;
        auto *hist = static_cast<MOD_IMAGE *>(hist_link.link(name));
        if (!hist) {
            sv_printf(cn, "! Cannot link to data module %s\n", name.c_str());
            return -1;
        }
        if (static_cast<int>(hist->num_y) != num_chan) {
            sv_printf(cn,
                      "! ERROR: Module %s does not have 1 row per channel. num_chan=%d num_y=%d\n",
                      name.c_str(), num_chan, static_cast<int>(hist->num_y));
            return -1;
        }
        const int nx = static_cast<int>(hist->num_x);
        // The trigger-C averaging length rides in the first word.
        const bool trig_c = d == 4 && settings == 1;
        auto *first_word = static_cast<std::uint32_t *>(vy_get_ptr(hist, 0, 0, 0));
        int a = 1;
        if (trig_c) {
            a = static_cast<int>(*first_word);
            *first_word = 0;
            if (a < 1 || a > 16) {
                sv_printf(cn,
                          "##### WARNING: Cannot find trig C num ave, should be in first point of "
                          "data module, but found %d\n",
                          a);
                a = 2;
            }
        }
        for (int ch = 0; ch < num_chan; ++ch) {
            const auto *row = static_cast<const std::uint32_t *>(vy_get_ptr(hist, 0, ch, 0));
            const DiffStats st = diff_stats({row, static_cast<std::size_t>(nx)}, mask_0_diff != 0,
                                            d == 0, fraction, decades);
            if (series) {
                cell(noise, ch, s) = static_cast<float>(st.sigma / q);
            } else if (settings == 1) {
                cell(noise, ch, 0) = static_cast<float>(st.mean);
                cell(noise, ch, 1) = static_cast<float>(trig_c ? st.sigma / a : st.sigma);
            } else {
                cell(noise, ch, s) = static_cast<float>(st.sigma);
            }
            for (int k = 0; k < decades; ++k) {
                const int v = trig_c ? st.tail[static_cast<std::size_t>(k)] / a
                                     : st.tail[static_cast<std::size_t>(k)];
                if (settings == 1)
                    cell(noise, ch, 2 + k) = static_cast<float>(v);
                else
                    cell(noise, ch, settings + s) = static_cast<float>(v);
            }
        }
        if (trig_c) *first_word = static_cast<std::uint32_t>(a);
    }
    return 0;
}

int measure_diff_hist(int cn, int path, unsigned quals) {
    const int mask = (quals & (1u << 6)) ? 0 : 1;
    if ((quals & 1u) || (quals & 0x3Fu) == 0)
        return app_kelvane3_measure_diff_hist(cn, path, 0, 0.0001, 3, 1, mask);
    // Every measurement asked for runs; the first that fails gives the result.
    int rc = 0;
    auto keep = [&rc](int r) {
        if (rc == 0 && r < 0) rc = r;
    };
    if (quals & (1u << 1)) keep(app_kelvane3_measure_diff_hist(cn, path, 1, 0.0001, 3, 1, mask));
    if (quals & (1u << 2)) keep(app_kelvane3_measure_diff_hist(cn, path, 3, 0.0001, 3, 1, mask));
    if (quals & (1u << 3)) keep(app_kelvane3_measure_diff_hist(cn, path, 4, 0.0001, 3, 1, mask));
    if (quals & (1u << 4)) keep(app_kelvane3_measure_diff_hist(cn, path, 0, 0.000001, 1, 48, mask));
    if (quals & (1u << 5)) keep(app_kelvane3_measure_diff_hist(cn, path, 5, 0.000001, 1, 12, mask));
    return rc;
}

namespace {

struct Threshold {
    const char *name;
    int diff;          // the differential measured
    const char *noise; // its noise module
    double scale;      // default sigma scale
    bool trigger_c;    // set through the trigger-C engine
    int what;          // the engine's change code
};
constexpr Threshold kThresholds[7] = {
    {"Arm-B", 1, "noise_diff1_trig_b", 5.0, false, 1},
    {"End-B", 1, "noise_diff1_trig_b", 2.5, false, 2},
    {"Rearm-B", 3, "noise_diff2_trig_b", 4.0, false, 3},
    {"Start-C", 4, "noise_diff_trig_c", 5.0, true, 1},
    {"End-C", 4, "noise_diff_trig_c", 2.5, true, 2},
    {"A-Fast", 2, "noise_diff1_trig_b_fast", 3.0, false, 12},
    {"E-Fast", 2, "noise_diff1_trig_b_fast", 1.5, false, 13},
};

} // namespace

int adjust_trigger_thresholds(int cn, int path, const AdjustThresholds &a,
                              const TriggerChange &trigger_b, const TriggerChange &trigger_c) {
    const int num_chan = klv3_get_num_chan(path);
    if (num_chan < 1) {
        sv_printf(cn, "! ERROR: Cannot read num_chan from path %d, %s\n", path,
                  klv3_get_error_message());
        return -1;
    }
    int first = 0, last = num_chan - 1;
    if (a.chan) first = last = *a.chan;
    if (a.first) first = *a.first;
    if (a.last) last = *a.last;
    if (!(0 <= first && first <= last && last < num_chan)) {
        sv_printf(cn,
                  "! ERROR : expected %d <= first_chan <= last_chan <= %d , not first_chan=%d, "
                  "last_chan=%d\n",
                  0, num_chan - 1, first, last);
        return -1;
    }
    int lo = 0, hi = 6;
    if (a.trig_b && !a.trig_b_fast && !a.trig_c)
        hi = 2;
    else if (a.trig_b_fast && !a.trig_b && !a.trig_c)
        lo = 5;
    else if (a.trig_c && !a.trig_b && !a.trig_b_fast)
        lo = 3, hi = 4;

    std::array<int, 7> mode{};
    std::array<double, 7> value{};
    for (int t = 0; t < 7; ++t)
        mode[static_cast<std::size_t>(t)] = 1,
        value[static_cast<std::size_t>(t)] = kThresholds[t].scale;
    bool b_given = false, c_given = false;
    for (int t = 0; t < 5; ++t) {
        const bool given =
            a.std_dev[static_cast<std::size_t>(t)] || a.fraction[static_cast<std::size_t>(t)];
        (t < 3 ? b_given : c_given) |= given;
    }
    if (!b_given && lo == 0)
        sv_printf(cn,
                  "# Using default settings, for trigger-B:Arm thres=%g*sigma, end=%g*sigma, "
                  "re-arm %g*sigma\n",
                  5.0, 2.5, 4.0);
    if (!c_given && hi == 4)
        sv_printf(cn, "# Using default settings, for trigger-C:Arm thres=%g*sigma, end=%g*sigma\n",
                  5.0, 2.5);
    for (int t = 0; t < 7; ++t) {
        const auto i = static_cast<std::size_t>(t);
        if (a.std_dev[i] && a.fraction[i]) {
            sv_printf(cn, "! Please specify only one of scaler-sigma or fraction\n");
            return -1;
        }
        if (a.std_dev[i]) mode[i] = 1, value[i] = *a.std_dev[i];
        if (a.fraction[i]) mode[i] = 2, value[i] = *a.fraction[i];
    }

    ModuleLinks links;
    MOD_IMAGE *res = links.make(cn, "kelvane3_thresholds", num_chan, 10, "Chan", "Function", 1);
    if (!res) return -1;
    bool any_fast = false;
    for (int ch = first; ch <= last; ++ch) {
        for (int r = 0; r < 10; ++r) cell(res, ch, r) = 0.0f;
        Kelvane3_TriggerB b{};
        if (klv3_get_trigger_b(path, ch, &b) < 0) {
            sv_printf(cn, "! ERROR extracting trigger b setup on chan %d\n", ch);
            return -1;
        }
        any_fast |= b.enb_fast_otd != 0;
    }
    if (!any_fast && hi == 6) {
        if (lo == 5) {
            sv_printf(cn,
                      "! ERROR, attempting to adjust fast OTD threshold but it is not enabled\n");
            return -1;
        }
        hi = 4;
    }

    for (int t = lo; t <= hi; ++t) {
        const auto i = static_cast<std::size_t>(t);
        const Threshold &th = kThresholds[t];
        const double fraction = mode[i] == 1 ? 0.001 : value[i];
        if (app_kelvane3_measure_diff_hist(cn, path, th.diff, fraction, 3, 1, 1) < 0) {
            sv_printf(cn, "! Problem measuring histogram run hist-diffs first\n");
            return -1;
        }
        ModuleLinks noise_link;
        auto *noise = static_cast<MOD_IMAGE *>(noise_link.link(th.noise));
        if (!noise) {
            sv_printf(cn, "! Cannot link to data module %s\n", th.noise);
            return -1;
        }
        if (static_cast<int>(noise->num_x) != num_chan) {
            sv_printf(cn, "# ERROR: Noise module %s width %d does not match num_chan=%d\n",
                      th.noise, static_cast<int>(noise->num_x), num_chan);
            return -1;
        }
        for (int ch = first; ch <= last; ++ch) {
            Kelvane3_TriggerB b{};
            if (klv3_get_trigger_b(path, ch, &b) < 0) {
                sv_printf(cn, "! ERROR extracting trigger b setup on chan %d\n", ch);
                return -1;
            }
            if (t >= 5 && !b.enb_fast_otd) continue;
            int thres = 0;
            if (mode[i] == 1) {
                const double sigma = cell(noise, ch, 1);
                thres = static_cast<int>(sigma * value[i]);
                if (t == 0) cell(res, ch, 7) = static_cast<float>(sigma);
                if (t == 2) cell(res, ch, 8) = static_cast<float>(sigma);
            } else {
                thres = static_cast<int>(cell(noise, ch, 2));
            }
            cell(res, ch, t) = static_cast<float>(thres);
            const TriggerChange &engine = th.trigger_c ? trigger_c : trigger_b;
            if (engine) engine(cn, path, ch, th.what, thres, 0, 0);
        }
    }

    std::string head = "# Chan";
    for (int t = lo; t <= hi; ++t) head += ko::string_printf("\t%s", kThresholds[t].name);
    sv_printf(cn, "%s\n", head.c_str());
    for (int ch = first; ch <= last; ++ch) {
        std::string line = ko::string_printf("# %d", ch);
        for (int t = lo; t <= hi; ++t)
            line += ko::string_printf("\t%d", static_cast<int>(cell(res, ch, t)));
        sv_printf(cn, "%s\n", line.c_str());
    }
    return 0;
}

} // namespace calib
