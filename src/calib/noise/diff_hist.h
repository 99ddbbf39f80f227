#pragma once
// Histograms of the trigger-filter differentials over "clean" background
// chunks: stretches of fixed length between detector resets whose two ends
// agree within the event tolerance.  Every differential slot (A samples in
// each of two sums, S samples apart) is evaluated at every position of
// every clean chunk of every selected channel and counted into one row per
// channel of the slot's module.  The noise statistics and the threshold
// adjustment read these modules back by name.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace ko::calib {

inline constexpr int kDiffSlots = 48;

// The differential slots of one command.  A slot takes part when its
// separation is at least 1; an errant limit at or below 0 is off.
struct DiffSlotTable {
    DiffSlotTable() {
        ave.fill(-1);
        sep.fill(-1);
        errant.fill(-1);
    }
    std::array<int, kDiffSlots> ave{}, sep{}, errant{};
    // 0 single settings, 1 all glitch settings, 2 running-average series.
    int mode = 0;
    // The second trigger-B differential (slot 3 in mode 0) is built from the
    // fast filter's first differential (slot 2) rather than slot 1's.
    bool fast_diff2 = false;
    // Bins per channel and the bin of a zero differential.
    int num_x = 1024, offset = 512;

    // The slot whose first differentials slot 3 differentiates in mode 0.
    int diff2_source() const { return fast_diff2 ? 2 : 1; }
    // Whether slot k is histogrammed: separation at least 1, and in mode 0
    // slot 3 only when the slot it reads is histogrammed too.
    bool in_use(int k) const;
    // The name of slot k's module ("" for an unnamed slot of mode 0).
    std::string module_name(int k) const;
};

// The slot settings of the single-setting mode as the qualifiers give them,
// before the hardware settings and the series modes are applied.
struct DiffSlotQualifiers {
    bool glitch_short = false, glitch_long = false, glitch_sum2 = false, glitch_sum4 = false;
    std::optional<int> glitch_sep;
    int trig_b_ave = 1; // 1, 2, 4 or 8
    std::optional<int> trig_b_sep1, trig_b_sep2;
    int trig_c_ave = 2; // 2, 4, 8 or 16
    std::optional<int> trig_c_sep;
};
void apply_slot_qualifiers(DiffSlotTable &t, const DiffSlotQualifiers &q);
// The 48 glitch settings (mode 1) and the running-average series (mode 2);
// each overwrites the slots it defines.
void apply_all_glitch(DiffSlotTable &t);
void apply_all_run_ave(DiffSlotTable &t);

// Histograms the differentials of one clean chunk x[0 .. chunk) of one
// channel: positions from n (the baseline samples at each end) on, rows[k]
// the channel's row (num_x counts) of slot k's module or null for a slot
// not in use, d1 a workspace of at least chunk values.  Returns the number
// of differential values beyond their slot's errant limit.
int histogram_chunk(const DiffSlotTable &t, std::span<const int> x, int n,
                    std::span<std::uint32_t *const> rows, std::span<int> d1);

// Whether a chunk is clean for a channel: the means of its first and last
// n samples differ by at most `tolerance`; lhs receives the first mean.
bool chunk_is_flat(std::span<const int> x, int n, double tolerance, float &lhs);

// The command `hist-diffs`.
struct HistDiffs {
    std::optional<int> length;
    std::optional<std::string> persist;
    int num_pass = 1;
    int col_sat = 0;
    std::optional<int> chan;
    double event_tol = 40.0;
    std::optional<std::string> playback;
    // errant-glitch, errant-diff1, errant-diff2, errant-trig-c: limits of
    // slots 0..3.
    std::array<std::optional<int>, 4> errant;
    DiffSlotQualifiers slots;
    bool trig_b_hw = false, trig_c_hw = false;
    bool all_glitch = false, all_run_ave = false;
    std::optional<int> first, last;
    bool ignore_others = false;
};

// Prints to session cn; 0, or a negative value after a "! " line.
int histogram_diffs(int cn, int path, const HistDiffs &h);

} // namespace ko::calib
