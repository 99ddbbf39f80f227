// The histogram commands of the `kelvane3` tree: run control of the
// histograms (start, arm, pause, continue, stop, a timed collection), the
// test pattern and the dropped-frame count; and `open-mca`, which offers a
// system's histograms as a unified handle whose read, clear, enable and
// disable go to the hardware library.

#include "koserver/klv3cmd/hist/hist_cmds.h"

#include "klv3/control/kelvane3_dtc_read.h"
#include "klv3/control/kelvane3_hist_control.h"
#include "klv3/mini/kelvane3m_histogram.h"
#include "klv3/readout/kelvane3_histogram.h"
#include "klv3/readout/kelvane3_subframe_region.h"
#include "klv3/scalers/kelvane3_dtc.h"
#include "klv3/scalers/kelvane3_scaler.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "koserver/klv3cmd/common/handles.h"
#include "session_api/session_api.h"
#include "unified/handles/unified.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>

namespace {

constexpr char kCollectArgs[] = "%d %g = %d";
constexpr char kTestPatternArgs[] = "%d inc = %d";
constexpr char kReadDroppedArgs[] = "%d %d = %d";
// What follows the plus sign may be left out. The five run-control rows share this string and
// leave it to card_arg to supply the card in that case.
constexpr char kRunArgs[] = "%d + %d = %d";

// Without this keyword the test-pattern command selects the pattern with peaks.
constexpr int TP_INC = ko::lang::pt_qual_bit(kTestPatternArgs, "inc");

// The optional card: -1 (every card) unless it was given.
int card_arg(int card) {
    // The count is tested and not the value, because card has a typed value only when the count is
    // above zero. Typing 0 selects card 0, while leaving the card out selects all cards.
    return OptionalArgumentCount > 0 ? card : -1;
}

// A library call of the run-control rows: its result, with the row's
// failure line when it is negative.
int run_call(int cn, int rc, const char *what) {
    // Zero and positive results pass through silently and become the command's result; only
    // negative ones print a line.
    if (rc < 0) sv_printf(cn, "! ERROR %s histogram: %s\n", what, klv3_get_error_message());
    return rc;
}

// This handler and the four after it differ only in the library call and the word for the message.
// The call is evaluated as an argument of run_call, so its error text is fetched after it has
// finished.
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

// The dropped count is the command's result, which is why only negative values are treated as
// failures.
int kelvane3_hist_read_dropped(int, int cn, int path, int chan) {
    const int rc = klv3_histogram_get_dropped(path, chan);
    if (rc < 0) sv_printf(cn, "! ERROR reading dropped frames: %s\n", klv3_get_error_message());
    return rc;
}

// Leaves the session parameter unnamed because it prints nothing: the library's code is the only
// sign of a failure.
int kelvane3_hist_test_pattern(int quals, int, int path) {
    return klv3_histogram_write_test_pat(path, (quals & TP_INC) ? Klv3TP_Inc : Klv3TP_IncPlusPeaks);
}

// Waits `seconds`, or until ^C.  The wait is cut into short slices so that
// a ^C counted by any thread ends it soon.
void wait_interruptible(double seconds) {
    // The end is fixed once, on the monotonic clock, so that setting the system's time of day
    // neither shortens nor stretches the wait.
    timespec end{};
    ::clock_gettime(CLOCK_MONOTONIC, &end);
    double whole = 0;
    // Splits the time into the two parts of a timespec: 2.75 gives 2 whole seconds and 750000000
    // ns.
    const double fraction = std::modf(seconds, &whole);
    end.tv_sec += static_cast<std::time_t>(whole);
    end.tv_nsec += static_cast<long>(fraction * 1e9);
    // Both addends are below one second, so a single carry is enough. A clock at 500000000 ns plus
    // 750000000 ns becomes one more second and 250000000 ns.
    if (end.tv_nsec >= 1000000000L) {
        end.tv_sec += 1;
        end.tv_nsec -= 1000000000L;
    }
    constexpr long kSliceNs = 50000000L;
    // The stop request is checked before every slice, so one made beforehand ends the wait without
    // sleeping.
    while (!sv_should_stop()) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // The remainder is worked out afresh from the clock on each pass, so slices that end early
        // or run long do not add up to an error. The nanosecond difference may be negative, which
        // the sum allows for.
        const long double left =
            static_cast<long double>(end.tv_sec - now.tv_sec) * 1e9L + (end.tv_nsec - now.tv_nsec);
        if (left <= 0) return;
        // Slices last at most 50 ms, which bounds the delay after ^C. The last one is cut to what
        // is left, and tv_nsec stays well below the one second that nanosleep accepts.
        const long step = left < kSliceNs ? static_cast<long>(left) : kSliceNs;
        timespec slice{0, step};
        ::nanosleep(&slice, nullptr); // a signal ends a slice early
    }
}

// Starts all cards, waits, and stops them again, all in the calling thread. Failures go to the
// server's standard error as well as to the session.
int kelvane3_hist_collect(int, int cn, int path, double seconds) {
    // Longer than any run; keeps the conversion to time_t defined.
    constexpr double kLongest = 1e9;
    // The finite test is needed for NaN, which would pass both comparisons because each of them is
    // false for it.
    if (!std::isfinite(seconds) || seconds < 0 || seconds > kLongest) {
        sv_printf(cn, "! ERROR: acquisition time %g s is not a time from 0 to %g s\n", seconds,
                  kLongest);
        return -1;
    }
    int rc = klv3_histogram_start(path, -1);
    if (rc != 0) {
        std::fprintf(stderr, "failed to start histogram: %s\n", klv3_get_error_message());
        sv_printf(cn, "! ERROR Histogram Start: %s\n", klv3_get_error_message());
        return rc;
    }
    std::fprintf(stderr, "started histogramming\n");
    // A ^C only shortens the wait. Control still reaches the stop below, so an interrupted
    // collection does not leave the histograms running.
    wait_interruptible(seconds);
    rc = klv3_histogram_stop(path, -1);
    if (rc != 0) {
        std::fprintf(stderr, "failed to stop histogram: %s\n", klv3_get_error_message());
        sv_printf(cn, "! ERROR Histogram stop: %s\n", klv3_get_error_message());
        return rc;
    }
    std::fprintf(stderr, "histogramming stopped()\n");
    return 0;
}

// ---------------------------------------------------------------------------
// Operations of the MCA handles.  They have no session: failures are printed
// on the standard output or error and the library's code is returned.

int kelvane3_read_hist(int path, void *buffer, int x, int y, int t, int dx, int dy, int dt) {
    // The buffer is taken as 32-bit words, which must agree with the UNIF_LONG type this reader is
    // registered with when the handle is opened.
    const int rc =
        klv3_histogram_read3d(path, static_cast<std::uint32_t *>(buffer), x, y, t, dx, dy, dt);
    if (rc < 0) std::printf("kelvane3_read_hist: Error on read: %s\n", klv3_get_error_message());
    return rc;
}

int kelvane3_read_calib_hist(int path, void *buffer, int x, int y, int t, int dx, int dy, int dt) {
    const int rc = klv3_calib_histogram_read3d(path, static_cast<std::uint32_t *>(buffer), x, y, t,
                                               dx, dy, dt, 1);
    if (rc < 0)
        std::printf("kelvane3_read_calib_hist: Error on read: %s\n", klv3_get_error_message());
    return rc;
}

int kelvane3_read_diag_hist(int path, void *buffer, int x, int y, int t, int dx, int dy, int dt) {
    return klv3_diag_histogram_read3d(path, static_cast<std::uint32_t *>(buffer), x, y, t, dx, dy,
                                      dt);
}

// Doubles.  With sub-frames the rows y are (channel, sub-frame) entries,
// split into the corrected reads by the sub-frame region rule.
int kelvane3_read_hist_dtc(int path, void *buffer, int x, int y, int t, int dx, int dy, int dt) {
    auto *out = static_cast<double *>(buffer);
    // Below two sub-frames a row y needs no splitting, and the three-dimensional read takes the
    // region as it is.
    const int q = klv3_scaler_get_num_sub_frames(path);
    if (q < 2) {
        const int rc = klv3_hist_dtc_read3d(path, out, x, y, t, dx, dy, dt);
        if (rc < 0)
            std::printf("kelvane3_read_hist_dtc: Error on read: %s\n", klv3_get_error_message());
        return rc;
    }
    // The lambda runs for the pieces of the region, and r.entry tells how many rows of dx doubles
    // lie ahead of a piece in the buffer. With dx 1024, a piece at entry 3 is stored from element
    // 3072.
    return klv3_subframe_region(y, dy, t, dt, q, [&](const Klv3SubframeRead &r) {
        const int rc =
            klv3_hist_dtc_read4d(path, out + r.entry * static_cast<std::size_t>(dx), nullptr, x,
                                 r.first_sf, r.chan, r.t, dx, r.n_sf, r.n_chan, r.dt);
        // A region read as a single piece gets the same short message as the plain read; for the
        // others the text also names the piece and its frame index.
        if (rc < 0 && r.piece != Klv3SubframeRead::Single)
            std::fprintf(stderr,
                         "ERROR kelvane3_read_hist_dtc(path=%d, %d, %d, %d, %d, %d, %d) : "
                         "%s, i=%d: %s\n",
                         path, x, y, t, dx, dy, dt, klv3_subframe_piece_text(r.piece),
                         r.frame_index, klv3_get_error_message());
        else if (rc < 0)
            std::printf("kelvane3_read_hist_dtc: Error on read: %s\n", klv3_get_error_message());
        return rc;
    });
}

// Clears whole channels: every channel that the rows y .. y + dy - 1 touch.
int clear_channels(int path, int y, int dy, int t, int dt, int diag, const char *fn,
                   int (*clear)(int, int, int, int, int)) {
    // The diag argument selects the format that is asked for and has to match the clear function
    // passed in, since the row count per channel is taken from that format.
    int aux1 = 0, aux2 = 0;
    if (int rc = klv3_get_format_diag(path, 0, diag, nullptr, &aux1, &aux2, nullptr); rc < 0)
        return rc;
    const int A = aux1 * aux2;
    // Both divisions below use A, so a format without aux bins has to end here.
    if (A <= 0) {
        std::fprintf(stderr, "%s: Cannot clear memory: the format has %d aux bins\n", fn, A);
        return -1;
    }
    // Rows are rounded outwards to whole channels. With A = 4, y = 6 and dy = 5, rows 6 to 10
    // touch channels 1 and 2: the first is 6 / 4 = 1 and the count is 10 / 4 + 1 - 1 = 2, so rows
    // 4 to 11 are cleared.
    const int rc = clear(path, y / A, (y + dy - 1) / A + 1 - y / A, t, dt);
    if (rc < 0) std::fprintf(stderr, "%s: Cannot clear memory: %s\n", fn, klv3_get_error_message());
    return rc;
}

// The x range is ignored, as clearing works on whole channels; a request for part of a spectrum
// clears all of it.
int kelvane3_unif_clear_hist(int path, int, int y, int t, int, int dy, int dt) {
    return clear_channels(path, y, dy, t, dt, 0, "kelvane3_unif_clear_hist", klv3_histogram_clear);
}

int kelvane3_unif_clear_diag_hist(int path, int, int y, int t, int, int dy, int dt) {
    return clear_channels(path, y, dy, t, dt, 1, "kelvane3_unif_clear_diag_hist",
                          klv3_diag_histogram_clear);
}

// Reports success without touching the hardware, so a clear on a calibration handle leaves the
// data as it was.
int kelvane3_unif_clear_calib_hist(int, int, int, int, int, int, int) {
    return 0;
}

// Called through the handle, without a session, so messages go to standard error only. It starts
// all cards, and any nonzero code counts as a failure.
int kelvane3_hist_unif_enable(int path) {
    const int rc = klv3_histogram_start(path, -1);
    if (rc != 0) {
        std::fprintf(stderr, "failed to start histogram: %s\n", klv3_get_error_message());
        return rc;
    }
    std::fprintf(stderr, "started histogramming\n");
    return 0;
}

// Counterpart of the enable call: it stops all cards, whichever part of the data the handle is
// used for.
int kelvane3_hist_unif_disable(int path) {
    const int rc = klv3_histogram_stop(path, -1);
    if (rc != 0) {
        std::fprintf(stderr, "failed to stop histogram: %s\n", klv3_get_error_message());
        return rc;
    }
    std::fprintf(stderr, "histogramming stopped()\n");
    return 0;
}

constexpr int MCA_DIAG = ko::lang::pt_qual_bit(kOpenMcaArgs, "diag");
constexpr int MCA_DTC = ko::lang::pt_qual_bit(kOpenMcaArgs, "dtc");
constexpr int MCA_CALIB = ko::lang::pt_qual_bit(kOpenMcaArgs, "calib");

} // namespace

// Checks the mode, asks the library for the dimensions, picks the matching set of callbacks, opens
// the handle and records it in the handle table. The result is the handle number, or a negative
// code after a message.
int kelvane3_open_histogram(int quals, int cn, int path) {
    const bool diag = quals & MCA_DIAG, calib = quals & MCA_CALIB, dtc = quals & MCA_DTC;
    if (diag) {
        const int gen = klv3_get_generation(path, 0);
        if (gen != KelvaneGen3Mini) {
            sv_printf(cn,
                      "! ERROR: Diagnostic histogram is only supported on Kelvane3 mini, not "
                      "generation %d\n",
                      gen);
            return -1;
        }
    }
    int eng = 0, aux1 = 0, aux2 = 0, frames = 0;
    if (int rc = klv3_get_format_diag(path, 0, diag ? 1 : 0, &eng, &aux1, &aux2, &frames); rc < 0) {
        sv_printf(cn, "! ERROR: Cannot get current memory config: %s\n", klv3_get_error_message());
        return rc;
    }
    const int nchan = klv3_get_num_chan(path);
    if (nchan < 0) {
        sv_printf(cn, "! ERROR: Cannot get num_chan : %s\n", klv3_get_error_message());
        return nchan;
    }
    // Gathers what differs between the modes, so there is a single unified_open call. The element
    // type and the read function must be changed together, since the reader casts the buffer to
    // that type.
    struct Kind {
        int nx, type;
        const char *description;
        unif_read_fn read;
        unif_clear_fn clear;
        Kelvane3UnifType table_type;
    };
    Kind k;
    // The order of the tests settles combinations: diag comes before calib, and calib before dtc.
    // With diag and calib together the diagnostic reader is used with 1024 bins; dtc has an effect
    // only when it stands alone.
    if (diag)
        k = {calib ? 1024 : eng,
             UNIF_LONG,
             "Kelvane3 System - Diagnostic Histogram Mode",
             kelvane3_read_diag_hist,
             kelvane3_unif_clear_diag_hist,
             calib ? Kelvane3Path_Calib : Kelvane3Path_Diag};
    else if (calib)
        k = {1024,
             UNIF_LONG,
             "Kelvane3 System - Cal Event Histogram Mode",
             kelvane3_read_calib_hist,
             kelvane3_unif_clear_calib_hist,
             Kelvane3Path_Calib};
    else if (dtc)
        k = {eng,
             UNIF_DOUBLE,
             "Kelvane3 System - Histogram Mode - DTC",
             kelvane3_read_hist_dtc,
             kelvane3_unif_clear_hist,
             Kelvane3Path_MCA};
    else
        k = {eng,
             UNIF_LONG,
             "Kelvane3 System - Histogram Mode",
             kelvane3_read_hist,
             kelvane3_unif_clear_hist,
             Kelvane3Path_MCA};
    // The rows are all aux bins of all channels: 8 channels with aux sizes 2 and 4 make 64 rows.
    // Each channel owns aux1 * aux2 neighbouring rows, the same grouping that clear_channels
    // divides by.
    const int h = unified_open(
        cn, path, static_cast<unsigned>(k.nx), static_cast<unsigned>(aux1 * nchan * aux2),
        static_cast<unsigned>(frames), k.type, k.description, k.read, kelvane3_close, nullptr,
        nullptr, nullptr, k.clear, kelvane3_hist_unif_enable, kelvane3_hist_unif_disable);
    if (h < 0) {
        sv_printf(cn, "! Unified open command failed.\n");
        return -1;
    }
    // The handle number is the table index, so this must follow the check for a negative value.
    // The entry keeps the path and the kind of data beside the handle.
    kelvane3_unif_handle[static_cast<std::size_t>(h)] = {1, path, k.table_type};
    return h;
}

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
