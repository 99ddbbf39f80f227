#pragma once
// Reset and event crosstalk on the later generations: in one to three
// phases of capture passes, the resets (or hardware events) of each source
// channel are found and the stretch around each, as every channel shows it,
// is added into per-destination averages (one row per source), counts,
// aggressor heights, height histograms, persistence images and snapshots;
// reset stop/start values, reset timing and card time alignment as well.
// The command prints to session cn and returns 0, or -1 after a "! " line.

#include "calib/common/calib_accum.h"
#include "calib/resets/reset_shared.h"
#include "datamod/mod_header.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The main peak of each histogram row first..last (bins 0..4095) of a 2D
// module (ends limits) or of every plane of a 3D one (plane 0 near limits,
// the others ends limits): limits = fraction x centroid / scale.  A row
// without counts leaves its limits as they were; a null array is not
// written.
void kelvane3_find_main_peak(int cn, void *mod, int first, int last, double scale, double *near_min,
                             double *near_max, double *ends_min, double *ends_max, double min_frac,
                             double max_frac);

// 1 after a warning line when the window of a trigger at t on destination
// dst (samples t - pre - 1 .. t + post - 1) holds a reset mark or an ADC jump
// across the 16-bit wrap (below 1000 to above 15000 or back); else 0.
int kelvane3_scan_for_sign_ext_problems(int cn, int src, int dst, const std::uint16_t *ana,
                                        const std::uint16_t *dig, std::uint16_t reset_mask, int t,
                                        int pre, int post, int scope_inc);

namespace ko::calib {

struct MeasureResets2 {
    int pre = 200, post = 160;
    std::optional<std::string> persist, average;
    bool reset_only = false;
    int num_pass = 1;
    int scale_reset = 32;
    double event_tolerance = -1.0;
    bool reset_xtk = false;
    int col_sat = 0;
    std::optional<int> src;
    std::optional<std::string> debug;
    int glitch_thres = 0;
    std::optional<std::string> stop_start;
    int stop_stretch = 0;
    bool de_glitched = false;
    std::optional<std::string> reset_time;
    bool two_phase = false;
    std::optional<int> first_src, last_src;
    bool hw_event = false;
    bool sep_detected = false;
    std::optional<double> min_event, max_event;
    std::optional<std::string> stop_start_scatter;
    std::optional<std::string> playback;
    bool align_start = false;
    bool check_gr = false;
    bool corrected = false;
    bool auto_height = false;
    int check_others = 0;
};

int measure_resets2(int cn, int path, const MeasureResets2 &m);

// Where one channel lies in a capture: its ADC samples and digital words
// (every `inc` words) and the masks of its reset, event and global-reset
// marks.
struct XtkChannel {
    int card = 0;
    const std::uint16_t *ana = nullptr, *dig = nullptr;
    std::uint16_t reset = 0, event = 0, gr = 0;
};

// The modules of one phase (null or empty where the command makes none).
struct XtkPhase {
    std::vector<MOD_IMAGE *> persist, average, debug;
    MOD_IMAGE *counts = nullptr, *aggressor = nullptr, *source_average = nullptr;
    MOD_IMAGE3D *hist = nullptr;
};

// Count, sum and sum of squares of one reset timing.
using XtkSums = ResetSums;

// What becomes of a destination's window in phase p (1..phases): without
// two-phase it is taken when the tolerance is off (negative) or the window
// is quiet; with two-phase a quiet window is taken, and so is every window
// of a phase before the last when the tolerance is off; the last of
// several phases compares the rest with the previous phase's average when
// there is one (can_compare); anything else is dropped.
CrosstalkVerdict accept_xtk_window(bool two_phase, int p, int phases, bool can_compare,
                                   double tolerance, bool quiet);

// The trigger scan of one source over one capture, accumulating into the
// modules of phase p (1..phases).  The command fills every member before
// the first scan; the counters carry over from scan to scan.
class XtkScan {
  public:
    XtkScan(int cn, const MeasureResets2 &m) : cn(cn), m(m) {}
    // False after "STOPPED By ^c".
    bool source(int src);

    int cn;
    const MeasureResets2 &m;
    int n = 0, cpc = 1, first_stream = 0, num_t = 0, inc = 1;
    int total = 0, extra = 0, persist_rows = 0;
    int p = 1, phases = 1;
    std::vector<XtkChannel> ch;
    std::vector<XtkPhase> ph;
    // Height limits per source (0 or below: off).
    std::vector<double> near_min, near_max, ends_min, ends_max;
    MOD_IMAGE *map = nullptr, *stop_start = nullptr, *stop_hist = nullptr;
    MOD_IMAGE *reset_time = nullptr, *time_cal = nullptr;
    std::vector<MOD_IMAGE *> scatter;
    bool align = false;
    std::vector<int> offsets;
    // Three timings per source, from its last scan in phase 1.
    std::vector<XtkSums> timing;
    int sign_ext_skips = 0;
    // Snapshot rows used in this phase.
    int example = 0;

  private:
    // What one trigger finds on a destination.
    struct Window {
        int found_reset = 0, found_event = 0;
        bool usable = false;
        int td = 0;
        K3FloatAve lhs = 0, rhs = 0, lhs4 = 0, rhs4 = 0;
    };
    // Triggers of one source's scan: raw, cleaned digitally, of good
    // height.
    struct TriggerCounts {
        int raw = 0, clean = 0, good = 0;
    };
    // Where the source's reset stands in reset mode: the value before it,
    // the start of its mark (for its length and for its fall) and the
    // start of its ADC fall (-1: not seen).
    struct ResetEdges {
        int start_value = -1, mark_start = -1, fall_from = -1, fall = -1;
    };
    enum class HwCandidate { None, Rejected, Taken };

    int sample(const XtkChannel &x, int t) const {
        return static_cast<int>(x.ana[static_cast<std::ptrdiff_t>(t) * inc]);
    }
    std::uint16_t word(const XtkChannel &x, int t) const {
        return x.dig[static_cast<std::ptrdiff_t>(t) * inc];
    }
    double mean(const XtkChannel &x, int from, int len) const {
        std::int64_t sum = 0;
        for (int i = 0; i < len; ++i) sum += sample(x, from + i);
        return static_cast<double>(sum) / len;
    }
    bool reset_edge_at(int src, int t, bool timing_now, ResetEdges &e);
    HwCandidate hw_event_at(int src, int t, TriggerCounts &counts, double &h, double &lhs);
    void process(int src, int t, double h, double lhs);
    bool accumulate_source(int src, int t, double h, double lhs);
    void measure_destinations(int src, int t);
    bool quiet(const Window &w) const;
    bool others_busy(int src) const;
    bool neighbours_busy(int src, int d) const;
    bool accept_destination(int src, int d);
    void accumulate_destination(int src, int d, double h);

    std::vector<Window> win;
    std::vector<std::uint16_t> raw;
};

} // namespace ko::calib
