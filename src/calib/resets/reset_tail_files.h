#pragma once
// The output of the reset-tail measurement: one binary table file per
// channel ("%s.c%02d.d32", 1024 signed 32-bit host-order words, the tail
// from the first sample after the reset, 4 x ADC codes, limited to
// -131071..131071), optionally with a straight-line ramp removed first, and
// a script of `kelvane3 set-reset-corr` lines that load them with a stretch
// time chosen from the standard deviation of the measured tails.
//
// Both read modules laid out as the measurement makes them: row = channel,
// x = window position 0 .. pre + post - 1, doubles; the average module has
// one more row, where the ramp fit is written.

#include "datamod/mod_header.h"

#include <cstdint>
#include <span>
#include <string>

namespace ko::calib {

inline constexpr int kTailEntries = 1024;
inline constexpr std::int32_t kTailMax = 131071;

// "%s.c%02d.d32" (root, channel).
std::string tail_file_name(const std::string &root, int chan);

// The 1024 entries of one channel from its average row `a` (at least pre +
// min(post, 1024) values): entry j = floor(scale x a[pre + j] + 0.5),
// limited to +-131071; entries from post on repeat entry post - 1.
void tail_entries(std::span<const double> a, int pre, int post, double scale,
                  std::span<std::int32_t, kTailEntries> out);

// What the script line of one channel keeps of its reset registers.
struct ResetFields {
    int delay = 0;     // resetA bits 12-15, written when not 0
    int req_thres = 0; // resetA bits 16-31, written when not 0
    bool extend = false;
    int extend_level = 0; // resetC bits 0-15, written when extend is set
};
ResetFields reset_fields(std::uint32_t reset_a, std::uint32_t reset_c);
// "kelvane3 set-reset-corr <path> <chan> <stretch> tail-sub binary
// from-local-file '<file>'" with the fields that apply, no line end.
std::string reset_corr_line(int path, int chan, int stretch, const std::string &file,
                            const ResetFields &f);

// The stretch time of one channel from its standard-deviation row `sigma`
// (pre + post values), with the session's "# " notes on cn: the first
// position after the last unstable pair of the tail, refined.
struct StretchChoice {
    double mu = 0;  // mean deviation over the second half of the tail
    int coarse = 0; // q: the last unstable pair (-1 when none)
    int stretch = 0;
};
StretchChoice choose_stretch(int cn, int chan, std::span<const double> sigma, int pre, int post,
                             double scale_sigma);

} // namespace ko::calib

// Writes the table file of each channel first..last from `ave_mod` (named
// `ave_name`; rows - 1 is the fit row), the ramp from position fit_ramp on
// removed first when fit_ramp > 0.  0, or -1 after a "! " line.
int kelvane3_create_tail_files(int cn, int first_chan, int last_chan, int pre, int post,
                               MOD_IMAGE *ave_mod, const char *root, double scale, int fit_ramp,
                               const char *ave_name);
// Writes the script `script` of set-reset-corr lines for channels
// first..last of `path` from the deviations in `stdev_mod` (named
// `stdev_name`).  0; -1 when the script cannot be opened or the module
// read; the library's code when a channel's reset registers cannot be read.
int kelvane3_create_script(int cn, int path, int first_chan, int last_chan, int pre, int post,
                           MOD_IMAGE *stdev_mod, const char *stdev_name, const char *script,
                           const char *root, double scale_sigma);
