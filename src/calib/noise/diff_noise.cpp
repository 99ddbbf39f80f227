// Differential noise statistics and the trigger thresholds set from them.

#include "calib/noise/diff_noise.h"

#include "datamod/module_rows.h"

#include "calib/common/calib_common.h"
#include "calib/common/channel_range.h"
#include "common/string_printf.h"
#include "klv3/card/kelvane3_chan_proc.h"
#include "klv3/system/kelvane3.h"
#include "klv3/transport/kelvane3_error.h"
#include "session_api/session_api.h"
#include "unified/module/app_module.h"

#include <climits>
#include <cmath>
#include <string>

namespace ko::calib {

namespace {

constexpr char kSourceFile[] = "kelvane3_diff_noise.cpp";

// Both name tables are indexed by the differential number 0..4 that app_kelvane3_measure_diff_hist
// receives, so their entries must stay in the same order.
const char *const kHistNames[5] = {"hist_diff_glitch", "hist_diff1_trig_b",
                                   "hist_diff1_trig_b_fast", "hist_diff2_trig_b",
                                   "hist_diff_trig_c"};
const char *const kNoiseNames[5] = {"noise_diff_glitch", "noise_diff1_trig_b",
                                    "noise_diff1_trig_b_fast", "noise_diff2_trig_b",
                                    "noise_diff_trig_c"};

// In this file x is the channel and y the result row. The returned object is assigned to as well
// as read.
ko::datamod::ModuleCell<float> cell(MOD_IMAGE *m, int x, int y) {
    return {m, x, y};
}

} // namespace

// One pass collects the total and the first two moments, then one scan per decade finds the tail
// limits. Bin i stands for the differential i - nx/2, so with 1024 bins bin 512 is zero and bin
// 500 is -12.
DiffStats diff_stats(std::span<const std::uint32_t> h, bool mask_zero, bool low_end,
                     double fraction, int decades) {
    DiffStats r;
    const int nx = static_cast<int>(h.size());
    const int mid = nx / 2;
    std::uint32_t F = 0;
    // Signed 64-bit sums, because x is negative below the middle bin and c * x * x soon outgrows
    // 32 bits.
    std::int64_t M1 = 0, M2 = 0;
    for (int i = 0; i < nx; ++i) {
        const std::uint32_t c = h[static_cast<std::size_t>(i)];
        const std::int64_t x = i - mid;
        if (x == 0) {
            // A zero differential adds nothing to M1 or M2, so masking changes only the total that
            // the mean and sigma are divided by. Neighbours of 5 and 8 count as 6, as the division
            // is whole.
            if (mask_zero) {
                // The zero differential is swamped by samples stuck at one
                // value: count it as its neighbours' mean.
                const std::uint32_t lo = i > 0 ? h[static_cast<std::size_t>(i - 1)] : 0;
                // A neighbour outside the histogram counts as 0, which keeps a one-bin histogram
                // within bounds.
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
    // An empty histogram skips the divisions, leaving mean and sigma as DiffStats initialises
    // them.
    if (F != 0) {
        r.mean = static_cast<double>(M1) / F;
        // Variance as the mean square less the squared mean. Counts 2, 0, 2 at -1, 0, 1 give M2 =
        // 4; unmasked F is 4 and sigma 1, masked F is 6 and sigma about 0.82.
        const double var = static_cast<double>(M2) / F - r.mean * r.mean;
        // Rounding can leave a tiny negative variance when all the entries share one bin; it
        // becomes 0 instead of the square root giving NaN.
        r.sigma = var > 0 ? std::sqrt(var) : 0.0;
    }
    // L is how many entries may lie beyond the limit, cut to a whole number: 55000 entries at a
    // fraction of 0.0001 give 5.5, so 5. The scans below add up the stored counts, including the
    // zero bin as it stands, whatever mask_zero is.
    auto L = static_cast<std::uint32_t>(static_cast<double>(F) * fraction);
    for (int k = 0; k < decades && k < 3; ++k) {
        std::uint32_t sum = 0;
        int p = 0;
        // If the sum never exceeds L (no entries, or a fraction of 1), p keeps its start value: nx
        // from the low end, 0 from the high end. With 1024 bins the tail is then 512 or -512.
        if (low_end) {
            p = nx;
            for (int i = 0; i < nx; ++i) {
                sum += h[static_cast<std::size_t>(i)];
                if (sum > L) {
                    // The low limit is the bin that takes the sum past L, so at most L entries lie
                    // strictly below it.
                    p = i;
                    break;
                }
            }
        } else {
            for (int i = nx - 1; i >= 0; --i) {
                sum += h[static_cast<std::size_t>(i)];
                if (sum > L) {
                    // The high limit is one bin above the one that takes the sum past L, so at
                    // most L entries lie at or above it.
                    p = i + 1;
                    break;
                }
            }
        }
        r.tail[static_cast<std::size_t>(k)] = p - mid;
        // The next tail allows a tenth as many entries, again cut to a whole number: 55, then 5,
        // then 0. At 0 the first occupied bin ends the scan.
        L /= 10;
    }
    return r;
}

// Turns histogram modules into one noise module with a column per channel, returning 0, or -1
// after an error line. With one setting the rows are mean, sigma and up to three tails; with
// several, or for the series, they are all the sigmas followed by all the tails.
int app_kelvane3_measure_diff_hist(int cn, int path, int diff, double fraction, int decades,
                                   int settings, int mask_0_diff) {
    const int num_chan = klv3_get_num_chan(path);
    if (num_chan < 1) {
        sv_printf(cn, "! ERROR: Cannot read num_chan from path %d, %s\n", path,
                  klv3_get_error_message());
        return -1;
    }
    // Differential 5 is the running-average series. It goes on as d = 0, so its tails are taken
    // from the low end like the glitch ones.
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
    // Three decades fill rows 2 to 4 of the five-row layout; a fourth would run past it.
    if (decades > 3 || decades < 1) {
        sv_printf(cn, "! Coding ERROR:app_kelvane3_measure_diff_hist, decades %d %s:%d\n", decades,
                  kSourceFile, __LINE__);
        return -1;
    }
    if (!series) {
        noise_name = settings > 1 ? ko::string_printf("%s_vary", kNoiseNames[d]) : kNoiseNames[d];
        rows = settings > 1 ? 2 * settings : 5;
    }
    ko::module::ModuleSet links;
    MOD_IMAGE *noise = links.make(cn, noise_name, num_chan, rows, "Chan", "Function", 1);
    if (!noise || !clear_or_stop(cn, noise)) return -1;

    for (int s = 0; s < settings; ++s) {
        std::string name;
        int q = 1;
        if (series) {
            // The sum length doubles with each setting: s = 3 reads hist_diff_sum0008 and s = 11
            // reads hist_diff_sum2048. The divisor q follows it up to 128 and stays there.
            name = ko::string_printf("hist_diff_sum%04d", 1 << s);
            q = std::min(1 << s, 128);
        } else if (settings == 1) {
            name = kHistNames[d];
        } else if (d == 0) {
            // Sixteen separations for each sum length: s = 17 gives 1 << 1 = 2 and 17 % 16 + 1 =
            // 2, so hist_diff_sum2_sep2.
            name = ko::string_printf("hist_diff_sum%d_sep%d", 1 << (s / 16), s % 16 + 1);
        } else {
            sv_printf(cn,
                      "! ERROR: Cannot handle multiple setting for differentail type %d yet at "
                      "%s:%d\n",
                      d, kSourceFile, __LINE__);
            return -1;
        }
        ko::module::ModuleSet hist_link;
        void *hist = hist_link.link(name);
        if (!hist) {
            sv_printf(cn, "! Cannot link to data module %s\n", name.c_str());
            return -1;
        }
        ko::datamod::ModuleShape shape;
        if (const std::string why = ko::datamod::module_shape(hist, shape); !why.empty()) {
            sv_printf(cn, "! ERROR: %s\n", why.c_str());
            return -1;
        }
        // The loop below uses the channel number as the row number, so the two counts must agree
        // before a row is loaded.
        if (static_cast<int>(shape.ny) != num_chan) {
            sv_printf(cn,
                      "! ERROR: Module %s does not have 1 row per channel. num_chan=%d num_y=%d\n",
                      name.c_str(), num_chan, static_cast<int>(shape.ny));
            return -1;
        }
        // The trigger-C averaging length rides in the first word; the
        // statistics read it as 0 (in the copy of row 0).
        const bool trig_c = d == 4 && settings == 1;
        int a = 1;
        if (trig_c) {
            std::uint32_t first_word = 0;
            if (const std::string why = ko::datamod::read_cell(hist, 0, 0, 0, first_word);
                !why.empty()) {
                sv_printf(cn, "! ERROR: %s\n", why.c_str());
                return -1;
            }
            a = static_cast<int>(first_word);
            // An averaging length outside 1..16 is replaced by 2 with a warning, and the
            // measurement goes on.
            if (a < 1 || a > 16) {
                sv_printf(cn,
                          "##### WARNING: Cannot find trig C num ave, should be in first point of "
                          "data module, but found %d\n",
                          a);
                a = 2;
            }
        }
        for (int ch = 0; ch < num_chan; ++ch) {
            ko::datamod::ModuleRow<std::uint32_t> row;
            if (const std::string why = row.load(hist, ch, 0, DATA_LONG); !why.empty()) {
                sv_printf(cn, "! ERROR: %s\n", why.c_str());
                return -1;
            }
            // Left in place, the averaging length would count as entries in the lowest bin: with
            // 1024 bins a length of 2 would add two differentials of -512, distorting channel 0's
            // sigma.
            if (trig_c && ch == 0 && row.size() > 0) row[0] = 0;
            // The glitch differential and the series take their tails from the low end, the
            // trigger-B and trigger-C ones from the high end.
            const DiffStats st =
                diff_stats(row.span(), mask_0_diff != 0, d == 0, fraction, decades);
            if (series) {
                // The series' sigma is divided by q, while its tail, stored further down, stays in
                // the histogram's own units.
                cell(noise, ch, s) = static_cast<float>(st.sigma / q);
            } else if (settings == 1) {
                cell(noise, ch, 0) = static_cast<float>(st.mean);
                // Trigger-C differentials are between sums of a samples, so dividing by a brings
                // sigma to the scale of a single sample. The mean is stored undivided.
                cell(noise, ch, 1) = static_cast<float>(trig_c ? st.sigma / a : st.sigma);
            } else {
                cell(noise, ch, s) = static_cast<float>(st.sigma);
            }
            for (int k = 0; k < decades; ++k) {
                // Whole division cuts towards zero: a tail of 23 with a = 2 becomes 11.
                const int v = trig_c ? st.tail[static_cast<std::size_t>(k)] / a
                                     : st.tail[static_cast<std::size_t>(k)];
                // With several settings there is one tail row for each, after the sigma rows:
                // setting 17 of 48 has its sigma in row 17 and its tail in row 65. A second decade
                // would overwrite the first, so such callers ask for one.
                if (settings == 1)
                    cell(noise, ch, 2 + k) = static_cast<float>(v);
                else
                    cell(noise, ch, settings + s) = static_cast<float>(v);
            }
        }
        // Writes back the length that was used. If the stored word was out of range, the module
        // now holds 2 and a later measurement reads that without the warning.
        if (trig_c) (void)ko::datamod::write_cell(hist, 0, 0, 0, static_cast<std::uint32_t>(a));
    }
    return 0;
}

// Bits 0 to 5 choose the measurements and bit 6 turns off the masking of zero differentials. Bit
// 0, or none of bits 0 to 5, runs the plain glitch measurement alone: 0x03 measures just that,
// while 0x0A measures the first trigger-B differential and then trigger C.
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
    // The 48 settings are sums of 1, 2 and 4 samples at separations 1 to 16; the series below has
    // 12 sum lengths, 1 to 2048.
    if (quals & (1u << 4)) keep(app_kelvane3_measure_diff_hist(cn, path, 0, 0.000001, 1, 48, mask));
    if (quals & (1u << 5)) keep(app_kelvane3_measure_diff_hist(cn, path, 5, 0.000001, 1, 12, mask));
    return rc;
}

namespace {

struct Threshold {
    const char *name;
    int diff;          // the differential measured
    // Must be the kNoiseNames entry for diff: set_threshold measures by number and then links the
    // result by this name.
    const char *noise; // its noise module
    double scale;      // default sigma scale
    bool trigger_c;    // set through the trigger-C engine
    // Passed unchanged to the trigger engine, and meaningful only together with trigger_c, since
    // both engines use codes 1 and 2.
    int what;          // the engine's change code
};
// A threshold's place in this table is also its index in the qualifiers, its row in the result
// module and its position in the range constants below, so reordering it means changing all of
// them.
constexpr int kNumThresholds = 7;
constexpr Threshold kThresholds[kNumThresholds] = {
    {"Arm-B", 1, "noise_diff1_trig_b", 5.0, false, 1},
    {"End-B", 1, "noise_diff1_trig_b", 2.5, false, 2},
    {"Rearm-B", 3, "noise_diff2_trig_b", 4.0, false, 3},
    {"Start-C", 4, "noise_diff_trig_c", 5.0, true, 1},
    {"End-C", 4, "noise_diff_trig_c", 2.5, true, 2},
    {"A-Fast", 2, "noise_diff1_trig_b_fast", 3.0, false, 12},
    {"E-Fast", 2, "noise_diff1_trig_b_fast", 1.5, false, 13},
};

// The rows of the result module: the thresholds set (in the order of
// kThresholds), then the sigmas of Arm-B and Rearm-B, and a spare row.
constexpr int kResultRows = 10, kArmBSigmaRow = 7, kRearmBSigmaRow = 8;
// kThresholds' ranges: trigger B, trigger C and the fast filter.
constexpr int kLastTriggerB = 2, kFirstTriggerC = 3, kLastTriggerC = 4, kFirstFast = 5,
              kLastFast = 6;
// Scaled from sigma, the noise measurement still takes its tails at this
// fraction.
constexpr double kSigmaModeFraction = 0.001;

// How one threshold is set: from sigma x value, or at a tail fraction.
enum class ThresholdMode { Sigma = 1, Fraction = 2 };

struct ThresholdSettings {
    std::array<ThresholdMode, kNumThresholds> mode{};
    // A multiple of sigma or a fraction of the entries, depending on the mode at the same index.
    std::array<double, kNumThresholds> value{};
};

// The channel range: false after the line.
bool threshold_channels(int cn, int num_chan, const AdjustThresholds &a, int &first, int &last) {
    return ordered_channel_range(cn, num_chan, ChannelRange{a.chan, a.first, a.last}, first, last);
}

// Each threshold's mode and value from the qualifiers (defaults: the
// table's sigma scales), after the lines naming the defaults in use: false
// after the line when both are given for one.
bool threshold_settings(int cn, const AdjustThresholds &a, ThresholdSpan span,
                        ThresholdSettings &ts) {
    for (int t = 0; t < kNumThresholds; ++t)
        ts.mode[static_cast<std::size_t>(t)] = ThresholdMode::Sigma,
        ts.value[static_cast<std::size_t>(t)] = kThresholds[t].scale;
    // The defaults lines are held back for a whole trigger as soon as one of its thresholds is
    // given; the fast filter's thresholds do not count here.
    bool b_given = false, c_given = false;
    for (int t = 0; t <= kLastTriggerC; ++t) {
        const bool given =
            a.std_dev[static_cast<std::size_t>(t)] || a.fraction[static_cast<std::size_t>(t)];
        (t <= kLastTriggerB ? b_given : c_given) |= given;
    }
    if (!b_given && span.lo == 0)
        sv_printf(cn,
                  "# Using default settings, for trigger-B:Arm thres=%g*sigma, end=%g*sigma, "
                  "re-arm %g*sigma\n",
                  5.0, 2.5, 4.0);
    if (!c_given && span.hi == kLastTriggerC)
        sv_printf(cn, "# Using default settings, for trigger-C:Arm thres=%g*sigma, end=%g*sigma\n",
                  5.0, 2.5);
    // All seven thresholds are checked, including those outside the selected span, so a bad value
    // for an unselected one still stops the command.
    for (int t = 0; t < kNumThresholds; ++t) {
        const auto i = static_cast<std::size_t>(t);
        if (a.std_dev[i] && a.fraction[i]) {
            sv_printf(cn, "! Please specify only one of scaler-sigma or fraction\n");
            return false;
        }
        if (a.std_dev[i]) ts.mode[i] = ThresholdMode::Sigma, ts.value[i] = *a.std_dev[i];
        if (a.fraction[i]) ts.mode[i] = ThresholdMode::Fraction, ts.value[i] = *a.fraction[i];
        // A scale of the noise, and a fraction of the entries: refused before
        // anything is measured or written when they are no such number.
        const double v = ts.value[i];
        // Written as a negated range so that NaN, which fails every comparison, is refused too. A
        // scale of 0 is accepted, unlike a fraction of 0 below.
        if (ts.mode[i] == ThresholdMode::Sigma && !(v >= 0 && std::isfinite(v))) {
            // A NaN may carry a sign bit that would print as "-nan"; fabs drops it.
            sv_printf(cn,
                      "! ERROR: %s scale should be a finite number of sigma, 0 or more, not %g\n",
                      kThresholds[t].name, std::isnan(v) ? std::fabs(v) : v);
            return false;
        }
        if (ts.mode[i] == ThresholdMode::Fraction && !(v > 0 && v <= 1)) {
            sv_printf(cn, "! ERROR: %s fraction should be above 0 and at most 1, not %g\n",
                      kThresholds[t].name, v);
            return false;
        }
    }
    return true;
}

// Clears the channels' result rows; whether any has the fast filter on.
// False after the line.
bool clear_results(int cn, int path, MOD_IMAGE *res, int first, int last, bool &any_fast) {
    any_fast = false;
    for (int ch = first; ch <= last; ++ch) {
        // Channels outside first..last are not touched. The zeros also remain as the result
        // wherever set_threshold skips a channel.
        for (int r = 0; r < kResultRows; ++r) cell(res, ch, r) = 0.0f;
        Kelvane3_TriggerB b{};
        if (klv3_get_trigger_b(path, ch, &b) < 0) {
            sv_printf(cn, "! ERROR extracting trigger b setup on chan %d: %s\n", ch,
                      klv3_get_error_message());
            return false;
        }
        any_fast |= b.enb_fast_otd != 0;
    }
    return true;
}

// Threshold t of every channel from its measured noise, into the result
// module and through its trigger engine: false after the line.
// Sets threshold t of channels first..last: false when it cannot be worked
// out; a threshold the trigger engine refuses (with its own line) is kept in
// the results and counted in `refused`, and the other channels go on.
bool set_threshold(int cn, int path, int t, const ThresholdSettings &ts, int num_chan, int first,
                   int last, MOD_IMAGE *res, const TriggerChange &trigger_b,
                   const TriggerChange &trigger_c, int &refused) {
    const auto i = static_cast<std::size_t>(t);
    const Threshold &th = kThresholds[t];
    const bool by_sigma = ts.mode[i] == ThresholdMode::Sigma;
    // In sigma mode the tails are still computed but not used for the threshold.
    const double fraction = by_sigma ? kSigmaModeFraction : ts.value[i];
    // Measures every channel, even when only some are being set, and repeats for each threshold
    // because the fraction can differ between two that share a module, as Arm-B and End-B do. It
    // must come before the link below, since it fills the module read there.
    if (app_kelvane3_measure_diff_hist(cn, path, th.diff, fraction, 3, 1, 1) < 0) {
        sv_printf(cn, "! Problem measuring histogram run hist-diffs first\n");
        return false;
    }
    ko::module::ModuleSet noise_link;
    MOD_IMAGE *noise = ko::datamod::image_handle(noise_link.link(th.noise));
    if (!noise) {
        sv_printf(cn, "! Cannot link to data module %s\n", th.noise);
        return false;
    }
    ko::datamod::ModuleShape shape;
    if (const std::string why = ko::datamod::module_shape(noise, shape); !why.empty()) {
        sv_printf(cn, "! ERROR: %s\n", why.c_str());
        return false;
    }
    // The channel number is used as the column of this module, so its width has to match.
    if (static_cast<int>(shape.nx) != num_chan) {
        sv_printf(cn, "# ERROR: Noise module %s width %d does not match num_chan=%d\n", th.noise,
                  static_cast<int>(shape.nx), num_chan);
        return false;
    }
    for (int ch = first; ch <= last; ++ch) {
        Kelvane3_TriggerB b{};
        if (klv3_get_trigger_b(path, ch, &b) < 0) {
            sv_printf(cn, "! ERROR extracting trigger b setup on chan %d: %s\n", ch,
                      klv3_get_error_message());
            return false;
        }
        // Channels without the fast filter keep the 0 from clear_results, and the engine is not
        // called for them.
        if (t >= kFirstFast && !b.enb_fast_otd) continue;
        // Noise rows: 1 sigma, 2 the first tail.
        double x = 0;
        if (by_sigma) {
            const double sigma = cell(noise, ch, 1);
            // A sigma of 3.7 at a scale of 5 gives 18.5, which becomes a threshold of 18 below.
            x = sigma * ts.value[i];
            if (t == 0) cell(res, ch, kArmBSigmaRow) = static_cast<float>(sigma);
            if (t == kLastTriggerB) cell(res, ch, kRearmBSigmaRow) = static_cast<float>(sigma);
        } else {
            // The tail at the requested fraction; for trigger C it is already divided by the
            // averaging length.
            x = cell(noise, ch, 2);
        }
        // A threshold no integer holds (a noise module holding no number,
        // or a huge one) is refused, never converted; the engine refuses
        // the integers past its field.
        if (!(std::trunc(x) >= INT_MIN && std::trunc(x) <= INT_MAX)) {
            sv_printf(cn, "! ERROR: %s threshold %g for chan %d is no integer threshold\n", th.name,
                      x, ch);
            return false;
        }
        const int thres = static_cast<int>(x);
        // Stored before the engine is called, so that a refused threshold still appears in the
        // printed table.
        cell(res, ch, t) = static_cast<float>(thres);
        const TriggerChange &engine = th.trigger_c ? trigger_c : trigger_b;
        // An empty engine is skipped, in which case the threshold is just worked out and stored.
        if (engine && engine(cn, path, ch, th.what, thres, 0, 0) < 0) ++refused;
    }
    return true;
}

// One line per channel with the thresholds of the span; the sigma rows of the result module are
// not printed.
void print_thresholds(int cn, MOD_IMAGE *res, ThresholdSpan span, int first, int last) {
    std::string head = "# Chan";
    for (int t = span.lo; t <= span.hi; ++t) head += ko::string_printf("\t%s", kThresholds[t].name);
    sv_printf(cn, "%s\n", head.c_str());
    for (int ch = first; ch <= last; ++ch) {
        std::string line = ko::string_printf("# %d", ch);
        for (int t = span.lo; t <= span.hi; ++t)
            line += ko::string_printf("\t%d", static_cast<int>(cell(res, ch, t)));
        sv_printf(cn, "%s\n", line.c_str());
    }
}

} // namespace

// One trigger flag alone selects its own thresholds: B rows 0 to 2, C rows 3 to 4, fast rows 5 to
// 6. No flag, or two or more together, selects all seven.
ThresholdSpan threshold_span(const AdjustThresholds &a) {
    ThresholdSpan s{0, kLastFast};
    if (a.trig_b && !a.trig_b_fast && !a.trig_c)
        s.hi = kLastTriggerB;
    else if (a.trig_b_fast && !a.trig_b && !a.trig_c)
        s.lo = kFirstFast;
    else if (a.trig_c && !a.trig_b && !a.trig_b_fast)
        s.lo = kFirstTriggerC, s.hi = kLastTriggerC;
    return s;
}

// The channel range and the settings are checked before the result module is made and before an
// engine is called, so bad arguments change no trigger setting.
int adjust_trigger_thresholds(int cn, int path, const AdjustThresholds &a,
                              const TriggerChange &trigger_b, const TriggerChange &trigger_c) {
    const int num_chan = klv3_get_num_chan(path);
    if (num_chan < 1) {
        sv_printf(cn, "! ERROR: Cannot read num_chan from path %d, %s\n", path,
                  klv3_get_error_message());
        return -1;
    }
    int first = 0, last = 0;
    if (!threshold_channels(cn, num_chan, a, first, last)) return -1;
    ThresholdSpan span = threshold_span(a);
    ThresholdSettings ts;
    if (!threshold_settings(cn, a, span, ts)) return -1;

    ko::module::ModuleSet links;
    MOD_IMAGE *res =
        links.make(cn, "kelvane3_thresholds", num_chan, kResultRows, "Chan", "Function", 1);
    if (!res) return -1;
    bool any_fast = false;
    // Has to run before the loop below: it zeroes the rows that set_threshold fills in and finds
    // out whether the fast thresholds apply to any selected channel.
    if (!clear_results(cn, path, res, first, last, any_fast)) return -1;
    // Without the fast filter on any channel, "all" stops at trigger C.
    if (!any_fast && span.hi == kLastFast) {
        if (span.lo == kFirstFast) {
            sv_printf(cn,
                      "! ERROR, attempting to adjust fast OTD threshold but it is not enabled\n");
            return -1;
        }
        span.hi = kLastTriggerC;
    }
    int refused = 0;
    // A threshold that cannot be worked out ends the command at once without the table; those
    // already passed to the engines stay as set.
    for (int t = span.lo; t <= span.hi; ++t)
        if (!set_threshold(cn, path, t, ts, num_chan, first, last, res, trigger_b, trigger_c,
                           refused))
            return -1;
    print_thresholds(cn, res, span, first, last);
    // The card did not take every threshold shown: the command failed.
    return refused ? -1 : 0;
}

} // namespace ko::calib
