// The `kelvane3 ipxr` subtree: set-up, status, wait, stop and restart of the
// cards' internal time frame generators.

#include "klv3/card/kelvane3_clocks.h"
#include "klv3/card/kelvane3_ipxr.h"
#include "klv3/card/kelvane3_timing.h"
#include "klv3/system/kelvane3.h"
#include "koserver/klv3cmd/tree.h"
#include "lang/arg_check.h"
#include "lang/parse_tree.h"
#include "lang/variables.h"
#include "session_api/session_api.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <ctime>

namespace {

using ko::lang::pt_qual_bit;
using ko::lang::pt_qual_index;

// Drives the cards' time frame generators from the command line. Setup turns the keywords into a
// trigger mode, a length in clock cycles or triggers, a gap mode and test markers, and refuses bad
// combinations before the one library call that programs the card. Status and wait decode the same
// status word, whose low 24 bits hold the frame number and whose bits 24 to 27 hold the state.
// Wait polls that word until the generator pauses, ends or the user stops it; stop and start pass
// straight to the library.
constexpr char kSetupArgs[] =
    "%d %d %d %g software hardware pb-gr0 first-only  int-time %d gap %d  count-trig %d "
    "wait-for-first mark-period %d mark-frame %d  = %d";
constexpr char kPathCardArgs[] = "%d %d = %d";
constexpr char kWaitArgs[] = "%d %d progress ignore-pause = %d";

// Bits and indexes are computed from the same string that the command table hands to the parser,
// so a keyword added in the middle moves them all together. The spelling here must match the
// string exactly.
constexpr int SOFTWARE = pt_qual_bit(kSetupArgs, "software");
constexpr int HARDWARE = pt_qual_bit(kSetupArgs, "hardware");
constexpr int PB_GR0 = pt_qual_bit(kSetupArgs, "pb-gr0");
constexpr int FIRST_ONLY = pt_qual_bit(kSetupArgs, "first-only");
constexpr int INT_TIME = pt_qual_bit(kSetupArgs, "int-time");
constexpr int GAP = pt_qual_bit(kSetupArgs, "gap");
constexpr int COUNT_TRIG = pt_qual_bit(kSetupArgs, "count-trig");
constexpr int WAIT_FOR_FIRST = pt_qual_bit(kSetupArgs, "wait-for-first");
constexpr int MARK_PERIOD = pt_qual_bit(kSetupArgs, "mark-period");
constexpr int MARK_FRAME = pt_qual_bit(kSetupArgs, "mark-frame");
// The index finds a keyword's value in Qualifier[]; the bit of the same keyword tells whether it
// was given. Read the value only when the bit is set.
constexpr int kIntTimeQual = pt_qual_index(kSetupArgs, "int-time");
constexpr int kGapQual = pt_qual_index(kSetupArgs, "gap");
constexpr int kCountTrigQual = pt_qual_index(kSetupArgs, "count-trig");
constexpr int kMarkPeriodQual = pt_qual_index(kSetupArgs, "mark-period");
constexpr int kMarkFrameQual = pt_qual_index(kSetupArgs, "mark-frame");

constexpr int WAIT_PROGRESS = pt_qual_bit(kWaitArgs, "progress");
constexpr int WAIT_IGNORE_PAUSE = pt_qual_bit(kWaitArgs, "ignore-pause");

// Time status A.
constexpr std::uint32_t kCounting = 1u << 24, kRunning = 1u << 25, kPaused = 1u << 26,
                        kFinished = 1u << 27;

int bit(std::uint32_t status, std::uint32_t mask) {
    return (status & mask) ? 1 : 0;
}

int kelvane3_ipxr_setup(int quals, int cn, int path, int card, int frames, double seconds) {
    // The trigger keywords that may go together, and their mode.
    const int trig = quals & (SOFTWARE | HARDWARE | PB_GR0 | FIRST_ONLY);
    // first-only adds 4 to the mode of the trigger it goes with: software is 1 and becomes 5,
    // hardware is 2 and becomes 6. On its own or with pb-gr0 it is refused, as is any pair of
    // trigger sources.
    int trig_mode;
    if (trig == 0)
        trig_mode = 0;
    else if (trig == SOFTWARE)
        trig_mode = 1;
    else if (trig == HARDWARE)
        trig_mode = 2;
    else if (trig == PB_GR0)
        trig_mode = 3;
    else if (trig == (SOFTWARE | FIRST_ONLY))
        trig_mode = 5;
    else if (trig == (HARDWARE | FIRST_ONLY))
        trig_mode = 6;
    else {
        sv_printf(cn, "! ERROR: Invalid trigger mode qualifiers\n");
        return -1;
    }
    if (card < 0)
        sv_printf(cn,
                  "# Warning, cloning IPXR setup to all card, but this may not be what you want\n");
    // When every card is addressed (card below 0) the period of card 0 stands for them all, and
    // the one cycle count worked out from it is sent to each.
    const double period = klv3_get_clock_period(path, card < 0 ? 0 : card);
    if (period < 0) {
        sv_printf(cn, "! ERROR: Determining clock period: %s\n", klv3_get_error_message());
        return -1;
    }
    std::uint32_t cycles;
    if (quals & INT_TIME) {
        // Cycles as given, at least the shortest collection: a negative
        // count would become some four thousand million cycles.
        const int given = Qualifier[kIntTimeQual].IntArg;
        if (!arg_in_range(cn, "int-time (cycles)", given, 2, INT_MAX)) return -1;
        cycles = static_cast<std::uint32_t>(given);
    } else {
        // Twice INT_MAX is 4294967294, the largest even number that fits the 32-bit cycle count,
        // so the conversion below cannot overflow. With a period of 12.5 ns the limit is about
        // 53.7 seconds.
        const double limit = 2 * period * static_cast<double>(INT_MAX);
        if (!std::isfinite(seconds)) {
            // fabs drops the sign of a NaN, so the message shows nan and not -nan.
            sv_printf(cn, "! Collection time should be a finite number of seconds, not %g\n",
                      std::isnan(seconds) ? std::fabs(seconds) : seconds);
            return -1;
        }
        if (!(seconds <= limit)) {
            sv_printf(cn, "! Collection time %g too long, must be <= %g\n", seconds, limit);
            return -1;
        }
        // The fraction of a cycle is dropped: 30 ns at a period of 12.5 ns is 2.4 cycles and
        // becomes 2. A negative time passes the upper limit but is caught here, because its
        // quotient is below 2.
        const double c = seconds / period;
        if (!(c >= 2)) {
            sv_printf(cn, "! Minimum collection = 25 ns\n");
            return -1;
        }
        cycles = static_cast<std::uint32_t>(c);
    }
    // Mode 3 is the 1 us gap that the help text gives as the default.
    int gap = 3;
    if (quals & GAP) {
        gap = Qualifier[kGapQual].IntArg;
        if (gap < 0 || gap > 3) {
            sv_printf(cn, "! ERROR: gap mode must be 0..3 not %d\n", gap);
            return -1;
        }
    }
    int acq_in_pause = 0;
    if (quals & COUNT_TRIG) {
        // The first-only modes 5 and 6 are refused, since counting triggers needs a pause in every
        // frame.
        if (trig_mode == 5 || trig_mode == 6) {
            sv_printf(cn, "! ERROR: Count trigger mode must be combined with hardware or software "
                          "triggered pause in every frame mode\n");
            return -1;
        }
        const int count = Qualifier[kCountTrigQual].IntArg;
        if (!arg_in_range(cn, "count-trig (triggers per frame)", count, 0, INT_MAX)) return -1;
        // From here `cycles` holds triggers per frame and no longer a time. The collection time or
        // int-time has already been checked by then, so it must be acceptable even though its
        // value is now replaced.
        cycles = static_cast<std::uint32_t>(count);
        // 1 acquires from the start of the frame while triggers are counted; 2 waits for the first
        // trigger before acquiring.
        acq_in_pause = (quals & WAIT_FOR_FIRST) ? 2 : 1;
    } else if (quals & WAIT_FOR_FIRST) {
        sv_printf(cn, "! ERROR: If using exclude-first please specify count-trig with number of "
                      "triggers\n");
        return -1;
    }
    const int mark_period = (quals & MARK_PERIOD) ? Qualifier[kMarkPeriodQual].IntArg : 0;
    const int mark_frame = (quals & MARK_FRAME) ? Qualifier[kMarkFrameQual].IntArg : 0;
    const int rc = klv3_ipxr_setup2(path, card, frames, cycles, trig_mode, gap, acq_in_pause,
                                    mark_period, mark_frame);
    if (rc != 0) sv_printf(cn, "! ERROR klv3_ipxr_setup returns : %s\n", klv3_get_error_message());
    set_int_command(0, cn, "kelvane3_num_tf", frames);
    return rc;
}

int kelvane3_ipxr_status(int, int cn, int path, int card) {
    std::uint32_t s = 0;
    const int rc = klv3_get_glob_time_statA(path, card, &s);
    if (rc != 0) {
        sv_printf(cn, "! ERROR: Cannot read timing status: %s\n", klv3_get_error_message());
        return rc;
    }
    // Example: 0x03000005 prints frame 5 with running and counting 1, paused and finished 0. The
    // whole word is also the command's result, so a script can take the fields apart itself.
    sv_printf(cn,
              "# Timing Status A = 0x%08X => frame = %d, running=%d, counting=%d, paused=%d, "
              "finished=%d\n",
              s, static_cast<int>(s & 0xffffff), bit(s, kRunning), bit(s, kCounting),
              bit(s, kPaused), bit(s, kFinished));
    return static_cast<int>(s);
}

// Returns 1 when a pause ends the wait and 0 when the generator has ended. With ignore-pause a
// pause does not end the wait, and the result is the pause bit of the last status read.
int kelvane3_ipxr_wait(int quals, int cn, int path, int card) {
    const bool progress = (quals & WAIT_PROGRESS) != 0;
    const bool ignore_pause = (quals & WAIT_IGNORE_PAUSE) != 0;
    bool first = true;
    std::uint32_t last = 0;
    for (;;) {
        std::uint32_t s = 0;
        const int rc = klv3_get_glob_time_statA(path, card, &s);
        if (rc != 0) {
            sv_printf(cn, "! ERROR: Cannot read timing status: %s\n", klv3_get_error_message());
            return rc;
        }
        const int paused = bit(s, kPaused);
        const bool over = !(s & kRunning) || (s & kFinished);
        // A line is printed on the first pass, when the frame number or the pause bit changes, and
        // at the finish. `first` is needed because `last` starts at 0, which would hide an opening
        // status of frame 0, not paused.
        if (progress && (first || (s & 0xffffff) != (last & 0xffffff) ||
                         (s & kPaused) != (last & kPaused) || (s & kFinished)))
            sv_printf(cn, "# Frame = %d, running=%d, counting=%d, paused=%d, finished=%d\n",
                      static_cast<int>(s & 0xffffff), bit(s, kRunning), bit(s, kCounting), paused,
                      bit(s, kFinished));
        first = false;
        last = s;
        // The pause is tested before the end, so a status showing both counts as paused unless
        // ignore-pause was given.
        if (!ignore_pause && paused) return 1;
        if (over) return ignore_pause || progress ? paused : 0;
        // A user stop gives the same result as a normal end, so the caller cannot tell them apart.
        // It only ends the waiting; the generator is not told to stop.
        if (sv_should_stop()) return ignore_pause || progress ? paused : 0;
        // Five polls a second: a change of state or a user stop is noticed after at most about 200
        // ms plus the time of the status read.
        const timespec slice{0, 200000000};
        ::nanosleep(&slice, nullptr);
    }
}

int kelvane3_ipxr_stop(int, int cn, int path, int card) {
    const int rc = klv3_ipxr_stop(path, card);
    if (rc != 0) sv_printf(cn, "! ERROR stopping IPXR : %s\n", klv3_get_error_message());
    return rc;
}

int kelvane3_ipxr_start(int, int cn, int path, int card) {
    const int rc = klv3_ipxr_start(path, card);
    if (rc != 0) sv_printf(cn, "! ERROR starting IPXR : %s\n", klv3_get_error_message());
    return rc;
}

} // namespace

// clang-format off
PARSE_TREE kelvane3_ipxr_tree[] = {
    PT_COMMAND("setup", "Setup KELVANE3 internal time frame generator", "Path/Card/Number of time frames/Collection time seconds/Pause before each (or first-only) frame and wait for software trigger/Pause before each (or first-only)  Frame and wait for hardware trigger/Use Playback 0 GlobReset as trigger (for sub-frames testing)/Wait for hardware or software trigger in first frame only/Over ride integration time as integer number of  80 MHz Cycles/Gap between frame 0=>25ns, 1=>200ns, 2=>500ns 3=>1us (default 1us)/Acquire while waiting for triggers, count <n> trigger per frame (ignores collection time)/Modifies Count trigger mode to wait for first trigger before acquiring/Test mode marker period in frames/Marker frame (0.. period-1)", kSetupArgs, kelvane3_ipxr_setup),
    PT_COMMAND("status", "Read frame number (all timing sources) and status of IPXR", "Path/Card", kPathCardArgs, kelvane3_ipxr_status),
    PT_COMMAND("wait", "Wait for IPXR to stop (either paused or finished)", "Path/Card/Print progress/Ignore paused, wait for really finished", kWaitArgs, kelvane3_ipxr_wait),
    PT_COMMAND("stop", "Stop the IPXR Only", "Path/Card", kPathCardArgs, kelvane3_ipxr_stop),
    PT_COMMAND("start", "Re-start the IPXR and ipxr stop", "Path/Card", kPathCardArgs, kelvane3_ipxr_start),
    PT_END,
};
// clang-format on
