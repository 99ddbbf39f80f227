#pragma once
// Sub-frame playback test data: a staircase of events and resets for every
// playback stream of a card, with in-band time-stamp synchronisation codes,
// and beside it what the electronics must count when they process it (per
// channel an MCA and nine scalers per sub-frame and time frame); and the
// check of what they counted against that expectation.
//
// Sizes: N streams, T samples per stream, S sub-frames of D time stamps (a
// pattern of P = S x D samples), F time frames of R patterns (L = P x R
// samples per frame).  Frame F of the expectation collects what falls
// beyond frame F - 1.
//
// The session-level commands (generate_sub_frames, check_sub_frames) read
// the library and the modules, print to session cn and return 0 (or the
// run-flag result) on success, a negative value after an error line.  The
// calculations below them are pure and testable on small sizes.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ko::calib {

// Lines of the calculations, already formatted (each with its newline).
using SayLine = std::function<void(std::string_view)>;

inline constexpr int kSfEnergies = 4096;
inline constexpr int kSfScalers = 9;
inline constexpr int kSfShapeLength = 175;

// The qualifiers of a generation (absent: the default).
struct SfGenRequest {
    std::optional<double> min_hgt, max_hgt, vary_hgt, sine, rand, mod_rate;
    std::optional<int> sub_frames, ts_divide, min_sep, max_sep, num_tf, fixed_ts, reset_width;
    bool quantised = false, sync_on_zero = false, no_pileup = false;
};

enum class SfHeights { linear, sine, quantised };
enum class SfSeparations { linear, random, random_no_pileup, modulated };

// Everything the generation needs, derived from the request and the card.
struct SfGenPlan {
    int N = 0;
    std::int64_t T = 0;
    int S = 0, D = 0, F = 0;
    std::int64_t P = 0, R = 0, L = 0;
    bool avoid_frame_change = false;      // events kept out of sync - 638 .. sync + 20
    std::vector<double> hgt_min, hgt_max; // per stream
    std::vector<int> sep_min, sep_max;    // per stream
    SfHeights heights = SfHeights::linear;
    double sine_cycles = 1.0;
    SfSeparations separations = SfSeparations::linear;
    double rate = 0.0;  // events per sample of the random modes
    double depth = 0.0; // modulation depth
    int fixed_ts = -1;
    bool sync_on_zero = false;
    int reset_width = 10;
};

// Steps 2 to 6 of a generation: heights, separations, pattern and frame
// sizes.  The plan, or nullopt after the refusal line (the command then
// returns -1).  `clock_period` in seconds.
std::optional<SfGenPlan> plan_sub_frames(const SfGenRequest &q, int num_streams,
                                         std::int64_t samples, double clock_period,
                                         const SayLine &say);

// One channel of the path: its stream, thresholds and expectation arrays
// (MCA: energy fastest, then sub-frame, then frame, kSfEnergies x S x
// (F + 1); scalers likewise with kSfScalers).
struct SfChannel {
    int stream = 0;
    std::uint32_t good = 0;
    std::uint32_t win_lo[2] = {0, 0}, win_hi[2] = {0, 0};
    std::span<std::uint32_t> mca, scalers;
};

// The built-in event shape: 26 samples of 0, a four-sample edge, then 1.
std::span<const double> sf_event_shape();

// Fills `words` (N words per sample, stream s in word N - 1 - s, T x N
// words) and the channels' expectations, which start cleared.  `level` is
// the work row of T doubles.  `draw` gives values 0 .. 2^31 - 1 (the POSIX
// generator).
void generate_sub_frame_data(const SfGenPlan &plan, std::span<SfChannel> channels,
                             std::span<std::uint16_t> words, std::span<double> level,
                             const std::function<long()> &draw, const SayLine &say);

// The playback word of a level outside the synchronisation samples.
std::uint16_t sf_plain_word(double level);
// The words of one stream, sample t of `level` into words[t x stride +
// col]: with `sync`, the codes of samples t mod P = 1 and 10, a reset start
// that falls on sample 10 and a reset end that falls on sample 1 moved to
// the next sample.
void sf_stream_words(std::span<const double> level, std::int64_t P, bool sync,
                     std::span<std::uint16_t> words, std::size_t stride, std::size_t col);

// ---- The check

struct SfCheckCounts {
    unsigned mca_errors = 0, scaler_errors = 0;
    unsigned extra = 0, missing = 0, extra_where_zero = 0;
};
inline constexpr unsigned kSfCheckPrintLimit = 200;

// One MCA row of 4096 energies of (frame, channel, sub-frame): an expected
// count may straddle two measured bins (e - 1 and e); bin 0 is never
// compared with an expectation, but a count where 0 is expected at e and
// e + 1 is an error.
void check_mca_row(std::span<const std::uint32_t> expected, std::span<const std::uint32_t> measured,
                   int tf, int ch, int sf, SfCheckCounts &c, const SayLine &say);
// Scalers 0 to 6 of one (frame, channel, sub-frame); 7 and 8 are not
// compared.
void check_scaler_row(std::span<const std::uint32_t> expected,
                      std::span<const std::uint32_t> measured, int tf, int ch, int sf,
                      SfCheckCounts &c, const SayLine &say);
// The summary lines; 0 without errors, else -1.
int check_summary(const SfCheckCounts &c, const SayLine &say);

// ---- Commands

int generate_sub_frames(int cn, int path, int card, const std::string &root, const SfGenRequest &q);

struct SfCheckRequest {
    std::optional<int> first_chan, last_chan, num_tf;
    bool mca = false, scalers = false; // neither or both: both
};
int check_sub_frames(int cn, int path, const std::string &root, const SfCheckRequest &q);

} // namespace ko::calib
