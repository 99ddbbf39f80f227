#pragma once
// Reset crosstalk on first-generation paths: for each source channel the
// path is captured in scope mode (streams 1..5 carrying five channels of
// every card, stream 0 their marks), the source's resets (or events) are
// found, and the stretch around each is added into the source's average and
// persistence image and, for every other channel, into the averages of the
// crosstalk it shows; stop/start values, reset timing, a second phase that
// keeps only stretches following the first phase's average, and card time
// alignment on multi-card paths.  The command prints to session cn and
// returns 0, or -1 after a "! " line.

#include "calib/resets/reset_shared.h"

#include <optional>
#include <string>

namespace ko::calib {

struct MeasureResets {
    int pre = 120, post = 100;
    std::optional<std::string> persist, average;
    bool reset_only = false;
    int num_pass = 1;
    int scale_reset = 32;
    double event_tolerance = -1.0;
    bool reset_xtk = false;
    int col_sat = 0;
    int event_thres = 0;
    int rise_time = 20;
    std::optional<int> src;
    std::optional<std::string> debug_trig;
    int glitch_thres = 0;
    std::optional<std::string> stop_start;
    int stop_stretch = 0;
    bool de_glitched = false;
    std::optional<std::string> reset_time;
    bool two_phase = false;
    std::optional<int> first_src, last_src;
    bool hw_event = false;
    bool sep_detected = false;
    double min_event = -1.0, max_event = -1.0;
    std::optional<std::string> stop_start_scatter;
    std::optional<std::string> playback;
    bool align_start = false;
};

int measure_resets(int cn, int path, const MeasureResets &m);

// What becomes of a destination's stretch in phase `phase` of `phases`,
// from its levels at the start and end of the stretch (lhs, rhs) and just
// outside it (lhs4, rhs4): with one phase and no tolerance (negative)
// every stretch is taken; a stretch flat within the tolerance on both
// measures is taken; the first of two phases takes the rest, the second
// compares it with the first phase's average; one phase drops it.
CrosstalkVerdict accept_crosstalk(int phases, int phase, double tolerance, double lhs, double rhs,
                                  double lhs4, double rhs4);

// The channel of a card that scope stream j (1..5) carries in destination
// half `half` (0, 1) of a capture whose source is channel k of its card.
int stream_channel(int half, int k, int j);

} // namespace ko::calib
