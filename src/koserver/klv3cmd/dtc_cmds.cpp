// The `kelvane3 dtc` commands: the dead-time correction energy and
// parameters of a system's channels, parameters derived from the channels'
// trigger-B event width (with a replay script), their listing, and the
// correction run offline between two data modules that any process fills
// with scaler data.

#include "common/stdio_file.h"
#include "common/user_file.h"
#include "koserver/klv3cmd/tree.h"

#include "datamod/access.h"
#include "klv3/card/kelvane3_chan_proc.h"
#include "klv3/card/kelvane3_clocks.h"
#include "klv3/scalers/kelvane3_dtc.h"
#include "klv3/scalers/kelvane3_dtc_offline.h"
#include "klv3/system/kelvane3.h"
#include "lang/session_report.h"
#include "session_api/session_api.h"
#include "unified/module/app_module.h"
#include "unified/module/module_handle.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <sys/statvfs.h>
#include <vector>

namespace {

using ko::lang::pt_qual_bit;
using ko::lang::pt_qual_index;
using ko::module::ModuleLink;
using ko::module::ModView;

// Argument strings of the commands, used both in the command table at the end and for the
// qualifier lookups below. Their order and types must agree with the parameters of the handler
// functions.
constexpr char kEnergyArgs[] = "%d %g = %d";
constexpr char kSetParamsArgs[] = "%d %d %g %g %g %g omit-chan use-good-event all-rate-c %g "
                                  "all-rate-m %g win-rate-c %g win-rate-m %g = %d";
constexpr char kFromTriggerArgs[] =
    "%d + %s first %d last %d omit-chan use-good-event plus-half = %d";
constexpr char kListArgs[] = "%d + %d %d = %d";
constexpr char kOfflineMkmodArgs[] = "%d %d %s = %d";
constexpr char kOfflineArgs[] = "%d %s num-t %d = %d";

// Each bit tells whether the user gave the qualifier. It is looked up by name in the same string
// the parser uses, so inserting a qualifier there moves the bits along with it.
constexpr int SET_OMIT = pt_qual_bit(kSetParamsArgs, "omit-chan");
constexpr int SET_GOOD = pt_qual_bit(kSetParamsArgs, "use-good-event");
constexpr int SET_ALL_RATE_C = pt_qual_bit(kSetParamsArgs, "all-rate-c");
constexpr int SET_ALL_RATE_M = pt_qual_bit(kSetParamsArgs, "all-rate-m");
constexpr int SET_WIN_RATE_C = pt_qual_bit(kSetParamsArgs, "win-rate-c");
constexpr int SET_WIN_RATE_M = pt_qual_bit(kSetParamsArgs, "win-rate-m");
// Positions of the qualifiers' values in the Qualifier table. An entry is read only when the
// matching bit is set.
constexpr int kAllRateCQual = pt_qual_index(kSetParamsArgs, "all-rate-c");
constexpr int kAllRateMQual = pt_qual_index(kSetParamsArgs, "all-rate-m");
constexpr int kWinRateCQual = pt_qual_index(kSetParamsArgs, "win-rate-c");
constexpr int kWinRateMQual = pt_qual_index(kSetParamsArgs, "win-rate-m");

// The same qualifier names appear in set-params, but these bits come from another string and may
// differ, so the SET_ and TRIG_ constants must not be interchanged.
constexpr int TRIG_FIRST = pt_qual_bit(kFromTriggerArgs, "first");
constexpr int TRIG_LAST = pt_qual_bit(kFromTriggerArgs, "last");
constexpr int TRIG_OMIT = pt_qual_bit(kFromTriggerArgs, "omit-chan");
constexpr int TRIG_GOOD = pt_qual_bit(kFromTriggerArgs, "use-good-event");
constexpr int TRIG_PLUS_HALF = pt_qual_bit(kFromTriggerArgs, "plus-half");
constexpr int kFirstQual = pt_qual_index(kFromTriggerArgs, "first");
constexpr int kLastQual = pt_qual_index(kFromTriggerArgs, "last");

constexpr int OFFLINE_NUM_T = pt_qual_bit(kOfflineArgs, "num-t");
constexpr int kNumTQual = pt_qual_index(kOfflineArgs, "num-t");

// Longest root name of the offline modules.
constexpr std::size_t kMaxRootName = 100;
// The first dimension of the scalar module, taken from the offline correction's own constant so
// that the module made here has the size it works with.
constexpr int kScalers = klv3::scalers::kDtcOfflineScalers;
// Variable-width triggers end this many ticks before the event time.
constexpr int kVariableWidthTicks = 3;

// The value of an optional qualifier, or 0.0 when it was not given. For set-params an omitted rate
// term is therefore written as zero; it does not keep its earlier value.
double qual_double(int quals, int bit, int index) {
    return (quals & bit) ? Qualifier[index].DoubleArg : 0.0;
}

// The two names are built only by these helpers, so that offline-mkmod and offline arrive at the
// same modules from the same root: "run1" gives "run1_scalars" and "run1_dtc_factors".
std::string scalars_name(const char *root) {
    return std::string(root) + "_scalars";
}
std::string factors_name(const char *root) {
    return std::string(root) + "_dtc_factors";
}

// A linked module's checked shape; nullopt after an error line.
std::optional<ModView> module_view(int cn, const ModuleLink &link, const std::string &name) {
    // Filled with the reason when the module's shape is refused, and printed with the error.
    std::string why;
    std::optional<ModView> v = ko::module::view_module(link.mod(), name, &why);
    if (!v) sv_printf(cn, "! ERROR: %s\n", why.c_str());
    return v;
}

} // namespace

// The library's result goes back unchanged; only a negative one counts as an error and prints a
// line.
int kelvane3_dtc_energy(int, int cn, int path, double energy) {
    const int rc = klv3_setDeadtimeCalculationEnergy(path, energy);
    if (rc < 0) sv_printf(cn, "! ERROR %s\n", klv3_get_error_message());
    return rc;
}

// The command takes each gradient before its offset, whereas the library call takes the offset
// first. The pairs are therefore swapped on the way through, and both orders must be kept when
// either side is edited.
int kelvane3_set_dtc_parameters(int quals, int cn, int path, int chan, double ae_gradient,
                                double ae_offset, double iw_gradient, double iw_offset) {
    // The two qualifiers are independent and may be combined. Leaving both out passes 0, so the
    // flags are stated afresh with each call.
    const int flags =
        ((quals & SET_OMIT) ? KLV3_DTC_OMIT : 0) | ((quals & SET_GOOD) ? KLV3_DTC_GOOD_EVENT : 0);
    const int rc = klv3_setDeadtimeCorrectionParameters2(
        path, chan, flags, ae_offset, ae_gradient,
        qual_double(quals, SET_ALL_RATE_C, kAllRateCQual),
        qual_double(quals, SET_ALL_RATE_M, kAllRateMQual), iw_offset, iw_gradient,
        qual_double(quals, SET_WIN_RATE_C, kWinRateCQual),
        qual_double(quals, SET_WIN_RATE_M, kWinRateMQual));
    if (rc < 0) sv_printf(cn, "! ERROR %s\n", klv3_get_error_message());
    return rc;
}

// Works in three stages: read all triggers and compute their times, open the script if a file was
// named, then set each channel and log the matching command. Errors in the first two stages return
// before any channel is changed.
int kelvane3_dtc_from_trigger(int quals, int cn, int path, const char *file) {
    const int num_chan = klv3_get_num_chan(path);
    if (num_chan < 0) {
        sv_printf(cn, "! ERROR: Cannot determine number of channels: '%s'\n",
                  klv3_get_error_message());
        return -1;
    }
    const double clock_period = klv3_get_clock_period(path, 0);
    if (clock_period < 0.0) {
        sv_printf(cn, "! ERROR: Cannot determine Clock period: '%s'\n", klv3_get_error_message());
        return -1;
    }
    // Both ends are inclusive and default to the whole system: with 8 channels, 0 to 7. If last is
    // below first, the loops do nothing and the command still succeeds.
    const int first = (quals & TRIG_FIRST) ? Qualifier[kFirstQual].IntArg : 0;
    const int last = (quals & TRIG_LAST) ? Qualifier[kLastQual].IntArg : num_chan - 1;
    const int flags =
        ((quals & TRIG_OMIT) ? KLV3_DTC_OMIT : 0) | ((quals & TRIG_GOOD) ? KLV3_DTC_GOOD_EVENT : 0);
    // Part of a clock period added to the width in ticks: a whole one by default, half of one with
    // "plus-half".
    const double extra = (quals & TRIG_PLUS_HALF) ? 0.5 : 1.0;

    // Every channel's trigger is read before anything changes.
    std::vector<double> tp;
    for (int chan = first; chan <= last; ++chan) {
        // Zeroed for each channel, so no field carries over from the one before.
        Kelvane3_TriggerB trig{};
        if (klv3_get_trigger_b(path, chan, &trig) != 0) {
            sv_printf(cn, "! ERROR extracting trigger b setup on chan %d: %s\n", chan,
                      klv3_get_error_message());
            return -1;
        }
        // An event time of 10 with variable width gives 10 - 3 = 7 ticks, plus 1.0 makes 8 clock
        // periods. Without variable width it is 11, or 10.5 with "plus-half".
        const int width = trig.event_time - (trig.enb_variable_width ? kVariableWidthTicks : 0);
        tp.push_back((width + extra) * clock_period);
    }

    // The script takes the old file's place only once it is whole.
    ko::replacement_file script;
    // Stays null when no file was named; the steps below use it to tell whether there is a script
    // to write.
    std::FILE *out = nullptr;
    if (file) {
        script = ko::replacement_file(file);
        out = script.stream();
        if (!out) {
            sv_printf(cn, "! ERROR: Cannot open output file '%s', errno=%d: %s\n", file, errno,
                      script.why().c_str());
            return -1;
        }
    }
    for (int chan = first; chan <= last; ++chan) {
        // The vector starts at the first selected channel, not at channel 0: with first 4, channel
        // 6 is entry 2.
        const double t = tp[static_cast<std::size_t>(chan - first)];
        const int rc = klv3_setDeadtimeCorrectionParameters(path, chan, flags, 0.0, t, t, 0.0);
        // Channels set before the failing one keep their new values, and the script is not
        // committed, so an older file of that name is not replaced by a partial one.
        if (rc < 0) {
            sv_printf(cn, "! ERROR setting dead time: '%s'\n", klv3_get_error_message());
            return rc;
        }
        // One replayable command per channel, written only after the channel was set. The values
        // follow the order set-params expects, gradient then offset for all events and again for
        // the window, hence 0, t, 0, t. A flag that is off prints as an empty string and leaves
        // only a blank.
        if (out)
            std::fprintf(out, "kelvane3 dtc set-params %d %d %g %g %g %g %s %s\n", path, chan, 0.0,
                         t, 0.0, t, (flags & KLV3_DTC_OMIT) ? "omit-chan" : "",
                         (flags & KLV3_DTC_GOOD_EVENT) ? "use-good-event" : "");
    }
    // The channels already have their new parameters at this point, so a failure here concerns the
    // script alone, although the command reports -1.
    if (out && !script.commit()) {
        sv_printf(cn, "! ERROR: Cannot write output file '%s', errno=%d: %s\n", file, errno,
                  script.why().c_str());
        return -1;
    }
    return 0;
}

// The number of optional arguments given picks the range: none lists every channel, one lists just
// that channel, and two list num channels from first. A num of zero or less lists nothing.
int kelvane3_dtc_list_params(int, int cn, int path, int first, int num) {
    // The end is computed in 64 bits: first + num may lie beyond any int.
    std::int64_t begin = 0, end = 0;
    if (OptionalArgumentCount >= 2) {
        begin = first;
        // The cap keeps each channel in the loop within an int. With first 2147483647 and num 5
        // the end becomes 2147483648, so exactly one channel is asked for.
        end = std::min<std::int64_t>(std::int64_t{first} + num, std::int64_t{INT32_MAX} + 1);
    } else if (OptionalArgumentCount == 1) {
        begin = first;
        end = std::int64_t{first} + 1;
    } else {
        end = klv3_get_num_chan(path);
        // A negative count is the library's error code. It came from an int, so returning it from
        // the 64-bit variable loses nothing.
        if (end < 0) {
            sv_printf(cn, "! ERROR getting dead time parameters: %s\n", klv3_get_error_message());
            return end;
        }
    }
    // The counter must be 64 bits wide too: it has to reach an end one past the largest int, which
    // an int counter could not do without overflowing.
    for (std::int64_t c = begin; c < end; ++c) {
        const int chan = static_cast<int>(c);
        int flags = 0;
        double ae_off = 0, ae_grad = 0, ae_rate_off = 0, ae_rate_grad = 0;
        double iw_off = 0, iw_grad = 0, iw_rate_off = 0, iw_rate_grad = 0;
        const int rc = klv3_getDeadtimeCorrectionParameters2(path, chan, &flags, &ae_off, &ae_grad,
                                                             &ae_rate_off, &ae_rate_grad, &iw_off,
                                                             &iw_grad, &iw_rate_off, &iw_rate_grad);
        // The first failure ends the listing, so a range running past the last valid channel shows
        // the lines before it and then the error.
        if (rc < 0) {
            sv_printf(cn, "! ERROR getting dead time parameters: %s\n", klv3_get_error_message());
            return rc;
        }
        // The short form is used only when all four rate terms are exactly zero. One nonzero term
        // is enough to print all eight values.
        if (ae_rate_off == 0.0 && ae_rate_grad == 0.0 && iw_rate_off == 0.0 && iw_rate_grad == 0.0)
            sv_printf(cn, "# Chan %d : Tp-all=%g, gradient=%g, Tp-win=%g, gradient=%g\n", chan,
                      ae_off, ae_grad, iw_off, iw_grad);
        else
            sv_printf(cn,
                      "# Chan %d : Tp-all=%g, grad=%g, rate-dep=%g, grad=%g, Tp-win=%g, grad=%g, "
                      "rate-dep=%g, grad=%g\n",
                      chan, ae_off, ae_grad, ae_rate_off, ae_rate_grad, iw_off, iw_grad,
                      iw_rate_off, iw_rate_grad);
    }
    return 0;
}

// True when a module of `bytes` could be filled at all: it is no larger than
// the shared-memory file system; false after the error line.
static bool fits_shared_memory(int cn, const std::string &name, std::int64_t bytes) {
    struct statvfs fs {};
    if (::statvfs("/dev/shm", &fs) != 0) return true; // nothing to measure against
    // f_blocks counts units of f_frsize bytes, so 1000 blocks of 4096 are 4096000 bytes. This is
    // the total size, not the free space: the test refuses what could never fit, not what does not
    // fit just now.
    const std::int64_t total = static_cast<std::int64_t>(fs.f_blocks) * fs.f_frsize;
    if (bytes <= total) return true;
    sv_printf(cn,
              "! ERROR: Cannot create module '%s' : %lld bytes, larger than the %lld of "
              "shared memory\n",
              name.c_str(), static_cast<long long>(bytes), static_cast<long long>(total));
    return false;
}

// Makes two modules: one for 4-byte scalars, ordered scaler, channel, frame, and one for 8-byte
// factors, ordered channel, frame and two functions. Both sizes are checked before either is
// created, so an oversized request leaves nothing behind.
int kelvane3_dtc_offline_mkmod(int, int cn, int path, int num_t, const char *root) {
    const int num_chan = klv3_get_num_chan(path);
    if (num_chan < 0) {
        sv_printf(cn, "! ERROR: Cannot get number of channels from path %d, : %s\n", path,
                  klv3_get_error_message());
        return -1;
    }
    // The limit applies to the root alone; the suffixes are added afterwards and come on top of
    // it.
    if (std::strlen(root) > kMaxRootName) {
        sv_printf(cn, "! ERROR: Root module name is longer than %zu characters: '%s'\n",
                  kMaxRootName, root);
        return -1;
    }
    const std::string scalars = scalars_name(root);
    const std::string factors = factors_name(root);
    // The offline run fills every frame: modules that could never be filled
    // are refused.
    if (!fits_shared_memory(
            cn, scalars,
            ko::datamod::module_bytes(MOD_HEADER3D_SIZE, 4, kScalers, num_chan, num_t)) ||
        !fits_shared_memory(cn, factors,
                            ko::datamod::module_bytes(MOD_HEADER3D_SIZE, 8, num_chan, num_t, 2)))
        return -1;
    mh_com *head = nullptr;
    // The dimensions must match those in the size check above, or the check would measure a
    // different module. For 8 channels and 1000 frames the factors alone take 8 * 1000 * 2 * 8 =
    // 128000 bytes.
    if (!app_mkmod3d(cn, scalars.c_str(), kScalers, num_chan, num_t, "Scalar", "Chan", "Time Frame",
                     nullptr, 0, &head)) {
        sv_printf(cn, "! ERROR: Cannot create module '%s' : %s\n", scalars.c_str(),
                  klv3_get_error_message());
        return -1;
    }
    // Only the creation is needed here, so the link is given up at once. The offline command finds
    // the modules again by name.
    munlink(head);
    head = nullptr;
    if (!app_mkmod3d(cn, factors.c_str(), num_chan, num_t, 2, "Chan", "Time Frame", "Func", nullptr,
                     2, &head)) {
        sv_printf(cn, "! ERROR: Cannot create module '%s' : %s\n", factors.c_str(),
                  klv3_get_error_message());
        return -1;
    }
    munlink(head);
    return 0;
}

// Expects both modules to exist under the names offline-mkmod builds from the same root. Each is
// linked, then its shape is checked, and only when both pass does the correction start.
int kelvane3_dtc_offline(int quals, int cn, int path, const char *root) {
    const int num_chan = klv3_get_num_chan(path);
    if (num_chan < 0) {
        sv_printf(cn, "! ERROR: Cannot get number of channels from path %d, : %s\n", path,
                  klv3_get_error_message());
        return -1;
    }
    const std::string scalars = scalars_name(root);
    const std::string factors = factors_name(root);
    // Declared at function level so that both links last until the correction has returned; the
    // views below are made from the linked modules.
    ModuleLink scal_link, corr_link;
    if (!scal_link.link(scalars.c_str())) {
        sv_printf(cn, "! Cannot link to scalar data module, '%s'\n", scalars.c_str());
        return -1;
    }
    if (!corr_link.link(factors.c_str())) {
        sv_printf(cn, "! Cannot link to DTC factors data module, '%s'\n", factors.c_str());
        return -1;
    }
    const std::optional<ModView> scal = module_view(cn, scal_link, scalars);
    if (!scal) return -1;
    const std::optional<ModView> corr = module_view(cn, corr_link, factors);
    if (!corr) return -1;
    // Left empty when "num-t" is absent, so the correction can tell "no limit given" from a
    // number, including 0.
    std::optional<int> frames;
    if (quals & OFFLINE_NUM_T) frames = Qualifier[kNumTQual].IntArg;
    // The correction's result is the command's result, and its messages go to this session through
    // the report object.
    return klv3::scalers::dtc_offline(path, num_chan, *scal, *corr, frames, ko::session_report(cn));
}

// clang-format off
PARSE_TREE kelvane3_dtc_tree[] = {
    PT_COMMAND("energy", "Set the dead time correction energy", "path/energy", kEnergyArgs, kelvane3_dtc_energy),
    PT_COMMAND("set-params", "Set the dead time correction parameters", "Path/Channel number (-1 for all)/all-event gradient (energy adjustment)/all-event offset (seconds - fixed or at 0 energy)/in window gradient/in-window offset (seconds - fixed or at 0 energy)/Omit this channel/use the good event scaler (default is allevent scaler)/All Event rate dependence constant/All Event rate dependence energy gradient/In Window rate dependence constant/In Window rate dependence energy gradient/", kSetParamsArgs, kelvane3_set_dtc_parameters),
    PT_COMMAND("from-trigger", "Estimate dead time parameters from trigger settings", "Path/File name to save script of settings/First Chan (default 0)/Last Chan (default n-1)/Omit this channel/use the good event scaler (default is allevent scaler)/Add 0.5 rather than default of 1.0", kFromTriggerArgs, kelvane3_dtc_from_trigger),
    PT_COMMAND("list", "List dead-time correction parameters", "Path/First Channel (default 0)/Number of channels (default all)", kListArgs, kelvane3_dtc_list_params),
    PT_COMMAND("offline-mkmod", "Make data modules for offline DTC processing ready to be populated with scaler data", "Path of real or dummy system (with correct number of channels and DTC parameterss loaded)/Number of time frames to process/Root module name", kOfflineMkmodArgs, kelvane3_dtc_offline_mkmod),
    PT_COMMAND("offline", "Perform offline DTC processing between data modules", "Path of real or dummy system (with correct number of channels and DTC parameterss loaded)/Root module name/Limit number of time frames to process/", kOfflineArgs, kelvane3_dtc_offline),
    PT_END,
};
// clang-format on
