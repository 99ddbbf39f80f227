// Gain calibration from peak fits, and the ADC clock phase scan.

#include "calib/gain/calib_gain.h"

#include "datamod/module_rows.h"

#include "calib/common/calib_common.h"
#include "calib/common/channel_range.h"
#include "common/stdio_file.h"
#include "common/string_printf.h"
#include "common/typed_line.h"
#include "common/user_file.h"
#include "datamod/mod_header.h"
#include "klv3/card/kelvane3_clocks.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_error.h"
#include "maths/linefit.h"
#include "session_api/session_api.h"
#include "unified/module/app_module.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace ko::calib {

namespace {

// Rows of a peak-fit result module that the gain reads.
constexpr int kFitRows = 16;
constexpr int kPosnRow = 0;
// Dividing the position row by this row gives the line energy, so it holds position units per keV.
constexpr int kEngCalRow = 5;

ko::datamod::ModuleCell<float> cellf(void *mod, int x, int y, int t = 0) {
    return {mod, x, y, t};
}

// The gain target / divisor, or 1.0 after the low-gradient line when it is
// not a finite number (a calibration or slope of 0) or, for a fitted slope
// (`slope`), when the slope is not positive; a usable gain outside 0.5..2.0
// is questioned by `warning`.
double checked_gain(int cn, int ch, double divisor, double target, bool slope,
                    const char *warning) {
    // A zero divisor is not tested beforehand: floating-point division turns it into an infinity
    // or NaN, which the next test catches. A target of 100 over a slope of 80 gives a gain of
    // 1.25.
    const double gain = target / divisor;
    if (!std::isfinite(gain) || (slope && !(divisor > 0))) {
        sv_printf(cn, "# ERROR: Strange low gradient on channel %d\n", ch);
        // The neutral gain lets the remaining channels go on; the caller gets no error and still
        // writes this channel out.
        return 1.0;
    }
    // The warning text is used as a format and must take a double and then an int. The gain is
    // returned unchanged even when questioned, so 2.5 is reported and used.
    if (gain < 0.5 || gain > 2.0) sv_printf(cn, warning, gain, ch);
    return gain;
}

} // namespace

// One fit module gives the gain directly from its calibration row. Several give a straight line of
// peak position against energy per channel, whose slope takes the place of that row and whose
// intercept becomes the offset.
int calc_gain(int cn, int path, const std::string &fname, double target,
              std::span<const std::string> fit_modules, GainRange range, bool const_zero) {
    const int n = klv3_get_num_chan(path);
    if (n < 1) {
        sv_printf(cn, "! ERROR: Cannot read num_chan from path %d, %s\n", path,
                  klv3_get_error_message());
        return -1;
    }
    int first = 0, last = 0;
    if (!ordered_channel_range(cn, n, ChannelRange{range.chan, range.first, range.last}, first,
                               last, RangeWording::InChannels))
        return -1;

    ko::module::ModuleSet links;
    std::vector<void *> fits;
    for (const std::string &name : fit_modules) {
        // The list ends at the first empty name, even if more names follow, and names after the
        // tenth module are ignored.
        if (name.empty() || fits.size() == 10) break;
        void *m = links.link(name);
        if (!m) {
            sv_printf(cn, "! Cannot link to module '%s', errno = %d\n", name.c_str(), errno);
            return -1;
        }
        // The shape from a checked copy of the header: another process may
        // truncate the module at any time.
        ko::datamod::ModuleShape h;
        if (const std::string why = ko::datamod::read_shape(m, name, h); !why.empty()) {
            sv_printf(cn, "! ERROR: %s\n", why.c_str());
            return -1;
        }
        // The sizes must match exactly because the cells are later read by channel number and by
        // fixed row.
        if (static_cast<int>(h.nx) != n || static_cast<int>(h.ny) != kFitRows) {
            sv_printf(cn, "! ERROR: Module %s is wrong size (%d, %d), expected (%d, %d)\n",
                      name.c_str(), static_cast<int>(h.nx), static_cast<int>(h.ny), n, kFitRows);
            return -1;
        }
        fits.push_back(m);
    }
    const int e = static_cast<int>(fits.size());
    if (e == 0) {
        // Reached when no name was given at all, hence the empty name and the fixed error code.
        sv_printf(cn, "! Cannot link to module '%s', errno = %d\n", "", ENOENT);
        return -1;
    }

    // Row 0 receives the gain and row 1 the fitted offset; with a single fit module there is no
    // offset to store.
    MOD_IMAGE *results = links.make(cn, ko::string_printf("kelvane3_gain_results%d", n), n, 2,
                                    "Chan", "Gain/Offset", 1);
    if (!results || !clear_or_stop(cn, results)) return -1;

    if (e == 1) {
        for (int ch = first; ch <= last; ++ch) {
            const double gain =
                checked_gain(cn, ch, module_value(fits[0], ch, kEngCalRow), target, false,
                             "# Warning required gain =%g on channel %d, questionable\n");
            cellf(results, ch, 0) = static_cast<float>(gain);
        }
    } else {
        const std::string fit_name = ko::string_printf("kelvane3_gain_fit%dx%d", e, n);
        // One column per energy. Rows 0 to n-1 hold the positions, the last row 3n the energies,
        // and the two blocks between are handed to the line fit. With n = 4, channel 2 uses rows
        // 2, 6 and 10, and the energies are in row 12.
        MOD_IMAGE *fit = links.make(cn, fit_name, e, 3 * n + 1, "Energy", "Chan/Func", 1);
        if (!fit) return -1;
        for (int k = 0; k < e; ++k) {
            // The line's energy in keV, from the first channel's fit.
            cellf(fit, k, 3 * n) = static_cast<float>(module_value(fits[k], first, kPosnRow) /
                                                      module_value(fits[k], first, kEngCalRow));
            for (int ch = first; ch <= last; ++ch)
                cellf(fit, k, ch) = static_cast<float>(module_value(fits[k], ch, kPosnRow));
        }
        for (int ch = first; ch <= last; ++ch) {
            const LinLeastSqrFit r = leastsqr_fit(cn, fit_name.c_str(), 0, e - 1, 3 * n, ch, n + ch,
                                                  2 * n + ch, const_zero ? 2 : 0, 0.0);
            // Stops the whole command, although channels already done keep their values in the
            // results module; the output file has not been opened yet.
            if (r.error) return -1;
            const double gain =
                checked_gain(cn, ch, r.m, target, true,
                             "# Warning require gain =%g on channel %d, questionable\n");
            cellf(results, ch, 0) = static_cast<float>(gain);
            cellf(results, ch, 1) = static_cast<float>(r.c);
        }
    }

    // Opened only once every gain is known, so an earlier failure does not reach the output file.
    ko::replacement_file out(fname.c_str());
    std::FILE *const f = out.stream();
    if (!f) {
        sv_printf(cn, "! ERROR: Cannot open output file '%s': %s\n", fname.c_str(),
                  out.why().c_str());
        return -1;
    }
    // Writes one command per channel of the chosen range, with the gain as rounded to float in the
    // results module.
    for (int ch = first; ch <= last; ++ch)
        std::fprintf(f, "kelvane3 set-scaling %d %d %g\n", path, ch,
                     static_cast<double>(cellf(results, ch, 0)));
    // The result counts as written only after the commit succeeds, so its failure must fail the
    // command too.
    if (!out.commit()) {
        sv_printf(cn, "! ERROR: Cannot open output file '%s': %s\n", fname.c_str(),
                  out.why().c_str());
        return -1;
    }
    return 0;
}

// For each phase step it sets the ADC clocks, runs the histogram command and copies two noise
// figures per channel into the result, so the set-up must come before the command.
int scan_adc_phase(int cn, int path, std::optional<int> first_q, std::optional<int> last_q,
                   int divide) {
    const int n = klv3_get_num_chan(path);
    if (n < 1) {
        sv_printf(cn, "! ERROR: Cannot read num_chan from path %d, %s\n", path,
                  klv3_get_error_message());
        return -1;
    }
    const int gen = klv3_get_generation(path, 0);
    if (gen < 0) {
        sv_printf(cn, "! ERROR: Cannot read num_chan from path %d, %s\n", path,
                  klv3_get_error_message());
        return -1;
    }
    if (gen == KelvaneGen3) {
        sv_printf(cn, "! ERROR: Scanning delay not supported on KELVANE3\n");
        return -1;
    }
    // Missing limits mean the whole channel range; given ones are checked against n before any
    // clock is changed.
    const int first = first_q.value_or(0), last = last_q.value_or(n - 1);
    if (!check_first_last(cn, n, first, last, LastChanWording::Ordered)) return -1;

    ko::module::ModuleSet links;
    MOD_IMAGE3D *out =
        links.make3d(cn, ko::string_printf("kelvane3_adc_phase%dx%d", kPhaseSteps, n), kPhaseSteps,
                     n, 2, "Delay step", "Chan", "RMS/Ave", 1);
    if (!out || !clear_or_stop(cn, out)) return -1;

    const std::string line = ko::string_printf("kelvane3 calib hist-scope %d full-width", path);
    void *noise = nullptr;
    for (int s = 0; s < kPhaseSteps; ++s) {
        const double phase = phase_of_step(s);
        // The second phase stays 23 above the first at every step, while the third stays at 90.
        if (klv3_adc_mmcm_setup(path, -1, divide, phase, phase + 23.0, 90.0) != 0) {
            sv_printf(cn, "! ERROR Setting clocks : %s\n", klv3_get_error_message());
            return -1;
        }
        // Runs the command through the same path as typed input and waits for its result, since
        // the noise module is read right afterwards.
        if (ko::run_as_typed(cn, line) < 0) {
            sv_printf(cn, "! Cannot colled histograam using '%s' image\n", line.c_str());
            return -1;
        }
        // The noise module is linked after the first run, so that the command has had the chance
        // to create it. The link and its shape check then serve all later steps.
        if (s == 0) {
            noise = links.link("kelvane3_noise");
            if (!noise) {
                sv_printf(cn, "! Cannot link to module '%s', errno = %d\n", "kelvane3_noise",
                          errno);
                return -1;
            }
            ko::datamod::ModuleShape h;
            if (const std::string why = ko::datamod::read_shape(noise, "kelvane3_noise", h);
                !why.empty()) {
                sv_printf(cn, "! ERROR: %s\n", why.c_str());
                return -1;
            }
            // One column per channel and two rows are the least the copy loop below reads.
            if (static_cast<int>(h.nx) != n || h.ny < 2) {
                sv_printf(cn, "! ERROR: FOund kelvan3_noise bit (num_x=%d) != (num_chan=%d)\n",
                          static_cast<int>(h.nx), n);
                return -1;
            }
        }
        for (int ch = first; ch <= last; ++ch) {
            // The two rows change places: row 1 of the noise module goes to plane 0 and row 0 to
            // plane 1, matching the RMS/Ave label of the result.
            cellf(out, s, ch, 0) = static_cast<float>(module_value(noise, ch, 1));
            cellf(out, s, ch, 1) = static_cast<float>(module_value(noise, ch, 0));
        }
    }
    return 0;
}

} // namespace ko::calib
