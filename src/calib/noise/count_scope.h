#pragma once
// Three quick diagnostics of a Kelvane3 path in scope mode, and the stream
// walks they are made of: counting resets and events per channel with a
// histogram of how long each event mark lasts ("resets_and_events",
// "event_time"); histograms of the raw ADC values ("kelvane3_hist") with
// optional noise figures; and the mean, standard deviation, minimum,
// maximum and spread of the ADC values ("kelvane3_noise").
//
// The commands print to session cn and return 0, or -1 after a "! " line
// (or "STOPPED By ^c" when interrupted between captures, the passes taken
// so far kept in the modules).

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace ko::calib {

// Bins of the event-duration histogram; the last collects the longer ones.
inline constexpr int kEventTimeBins = 100;

// Walks num_t samples of one channel's digital marks (sample i at
// dig[i * inc]): a rising reset mark counts a reset, a rising event mark an
// event, and each event mark that clears adds its length in samples to
// `durations` (a mark still set at the end adds nothing).
void count_marks(const std::uint16_t *dig, int num_t, int inc, std::uint16_t reset_bit,
                 std::uint16_t event_bit, std::uint32_t &resets, std::uint32_t &events,
                 std::span<std::uint32_t> durations);

// Adds every sample's 16-bit value to its bin of `hist` (65536 bins),
// skipping the samples whose digital word has skip_bit set (skip_bit 0 or
// dig null: none skipped).
void histogram_adc(const std::uint16_t *ana, const std::uint16_t *dig, int num_t, int inc,
                   std::uint16_t skip_bit, std::span<std::uint32_t> hist);

// The noise figures of one ADC histogram.
struct HistFigures {
    double mean = 0;
    double sd = 0; // 0 when the variance is not positive
    int first = 0; // lowest and highest bins with counts
    int last = 0;
    // Full width above 1/10, 1/100, 1/1000 and 1/10000 of the highest count
    // (bins from the first to the last above the level); only the first
    // `levels` are defined, the later levels rounding to 0 counts.
    std::array<int, 4> width{};
    int levels = 0;
};
// None for an empty histogram.
std::optional<HistFigures> hist_figures(std::span<const std::uint32_t> hist);

// The fixed wait of the three diagnostics after a system start, in
// milliseconds: 2000, or KO_CALIB_SCOPE_WAIT_MS of the environment (0 to
// 60000), which the tests set to keep a 101-step phase scan short.
int scope_diag_wait_ms();

// The commands; without `chan` every channel of the path is measured.
int count_scope(int cn, int path, int num_pass, std::optional<int> chan);
int hist_scope(int cn, int path, int num_pass, std::optional<int> chan, bool full_width,
               bool mask_reset);
int measure_noise(int cn, int path, int num_pass, std::optional<int> chan);

} // namespace ko::calib
