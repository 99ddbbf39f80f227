// The histogram commands of the `kelvane3` tree: run control of the
// histograms (start, arm, pause, continue, stop, a timed collection), the
// test pattern and the dropped-frame count; and `open-mca`, which offers a
// system's histograms as a unified handle whose read, clear, enable and
// disable go to the hardware library.

#include "koserver/klv3cmd/kelvane3_hist.h"

#include "klv3/kelvane3.h"
#include "klv3/kelvane3_hist_control.h"
#include "klv3/kelvane3_histogram.h"
#include "lang/session_api.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace {

constexpr char kCollectArgs[] = "%d %g = %d";
constexpr char kTestPatternArgs[] = "%d inc = %d";
constexpr char kReadDroppedArgs[] = "%d %d = %d";
constexpr char kRunArgs[] = "%d + %d = %d";

constexpr int TP_INC = ko::lang::pt_qual_bit(kTestPatternArgs, "inc");

const char *lib_error() {
    return klv3_get_error_message();
}

// The optional card: -1 (every card) unless it was given.
int card_arg(int card) {
    return OptionalArgumentCount > 0 ? card : -1;
}

// A library call of the run-control rows: its result, with the row's
// failure line when it is negative.
int run_call(int cn, int rc, const char *what) {
    if (rc < 0) sv_printf(cn, "! ERROR %s histogram: %s\n", what, lib_error());
    return rc;
}

int kelvane3_hist_start(int, int cn, int path, int card) {
    return run_call(cn, klv3_histogram_start(path, card_arg(card)), "starting");
}
int kelvane3_hist_arm(int, int cn, int path, int card) {
    return run_call(cn, klv3_histogram_arm(path, card_arg(card)), "arming");
}
int kelvane3_hist_pause(int, int cn, int path, int card) {
    return run_call(cn, klv3_histogram_pause(path, card_arg(card)), "pausing");
}
int kelvane3_hist_continue(int, int cn, int path, int card) {
    return run_call(cn, klv3_histogram_continue(path, card_arg(card)), "continuing");
}
int kelvane3_hist_stop(int, int cn, int path, int card) {
    return run_call(cn, klv3_histogram_stop(path, card_arg(card)), "stopping");
}

int kelvane3_hist_read_dropped(int, int cn, int path, int chan) {
    const int rc = klv3_histogram_get_dropped(path, chan);
    if (rc < 0) sv_printf(cn, "! ERROR reading dropped frames: %s\n", lib_error());
    return rc;
}

int kelvane3_hist_test_pattern(int quals, int, int path) {
    return klv3_histogram_write_test_pat(path, (quals & TP_INC) ? Klv3TP_Inc : Klv3TP_IncPlusPeaks);
}

// Waits `seconds`, or until ^C.  The wait is cut into short slices so that
// a ^C counted by any thread ends it soon.
void wait_interruptible(double seconds) {
    timespec end{};
    ::clock_gettime(CLOCK_MONOTONIC, &end);
    double whole = 0;
    const double fraction = std::modf(seconds, &whole);
    end.tv_sec += static_cast<std::time_t>(whole);
    end.tv_nsec += static_cast<long>(fraction * 1e9);
    if (end.tv_nsec >= 1000000000L) {
        end.tv_sec += 1;
        end.tv_nsec -= 1000000000L;
    }
    constexpr long kSliceNs = 50000000L;
    while (!sv_quit) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long double left =
            static_cast<long double>(end.tv_sec - now.tv_sec) * 1e9L + (end.tv_nsec - now.tv_nsec);
        if (left <= 0) return;
        const long step = left < kSliceNs ? static_cast<long>(left) : kSliceNs;
        timespec slice{0, step};
        ::nanosleep(&slice, nullptr); // a signal ends a slice early
    }
}

int kelvane3_hist_collect(int, int cn, int path, double seconds) {
    // Longer than any run; keeps the conversion to time_t defined.
    constexpr double kLongest = 1e9;
    if (!std::isfinite(seconds) || seconds < 0 || seconds > kLongest) {
        sv_printf(cn, "! ERROR: acquisition time %g s is not a time from 0 to %g s\n", seconds,
                  kLongest);
        return -1;
    }
    int rc = klv3_histogram_start(path, -1);
    if (rc != 0) {
        std::fprintf(stderr, "failed to start histogram: %s\n", lib_error());
        sv_printf(cn, "! ERROR Histogram Start: %s\n", lib_error());
        return rc;
    }
    std::fprintf(stderr, "started histogramming\n");
    wait_interruptible(seconds);
    rc = klv3_histogram_stop(path, -1);
    if (rc != 0) {
        std::fprintf(stderr, "failed to stop histogram: %s\n", lib_error());
        sv_printf(cn, "! ERROR Histogram stop: %s\n", lib_error());
        return rc;
    }
    std::fprintf(stderr, "histogramming stopped()\n");
    return 0;
}

} // namespace

// clang-format off
PARSE_TREE kelvane3_histogram_tree[] = {
    PT_COMMAND("collect", "Histogram with software timing", "path/acquisition time", kCollectArgs, kelvane3_hist_collect),
    PT_COMMAND("test-pattern", "Fill histogram data modules with a test pattern (directly)", "Path/Simple incrementing pattern", kTestPatternArgs, kelvane3_hist_test_pattern),
    PT_COMMAND("read-dropped", "Read dropped packet count", "Path/Channel", kReadDroppedArgs, kelvane3_hist_read_dropped),
    PT_COMMAND("start", "Start Histograming", "path/card", kRunArgs, kelvane3_hist_start),
    PT_COMMAND("arm", "Arm Histograming (use contine to start counting in software timing mode)", "path/card", kRunArgs, kelvane3_hist_arm),
    PT_COMMAND("pause", "Pause Histograming software mode, can continue into next frame", "path/card", kRunArgs, kelvane3_hist_pause),
    PT_COMMAND("continue", "Continue Histograming into next frame in software timing mode", "path/card", kRunArgs, kelvane3_hist_continue),
    PT_COMMAND("stop", "Stop Histograming", "path/card", kRunArgs, kelvane3_hist_stop),
    PT_END,
};
// clang-format on
