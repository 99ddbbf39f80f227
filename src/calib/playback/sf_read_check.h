#pragma once
// Checks of the library's random-access reads of sub-frame data: the whole
// block of a path (scalers or histograms, inner index fastest, then
// sub-frame, channel and frame) is read once, then again one point at a
// time and as a fixed set of sub-regions, and every value that differs
// from the whole-block read is reported; first without, then with
// dead-time correction.  One error counter serves both stages; at most 99
// differences are printed.

#include "calib/playback/sub_frames.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ko::calib {

enum class SfReadKind { scalers, mca };

// One range of a dimension: first index and count.
struct SfRange {
    int first = 0, count = 0;
    bool operator==(const SfRange &) const = default;
};
// The ranges of each dimension in the order the region pass uses them,
// those that do not fit a dimension of n left out.
std::vector<SfRange> sf_outer_ranges(int n);     // frames and channels
std::vector<SfRange> sf_sub_frame_ranges(int n); // sub-frames
std::vector<SfRange> sf_inner_ranges(SfReadKind kind);

// The reads checked: regions (inner, sub-frame, channel, frame; first and
// count each), dense with the inner index fastest.  The dead-time corrected
// histogram read also gives nine scalers per sub-frame, channel and frame
// when `scalers` is not null.  0 or more, or a negative code with error().
class SfReads {
  public:
    virtual ~SfReads() = default;
    virtual int raw(SfReadKind kind, std::uint32_t *to, const int first[4], const int count[4]) = 0;
    virtual int corrected(SfReadKind kind, double *to, double *scalers, const int first[4],
                          const int count[4]) = 0;
    virtual std::string error() const = 0;
};
// The hardware library's reads of `path`.
std::unique_ptr<SfReads> library_sf_reads(int path);

// Both stages over F frames, `chans` channels and S sub-frames.  0 after
// "# Finished with no errors"; -1 after "! Finished with %d errors" or an
// allocation failure; a failed read's negative code after its error line.
int check_sf_reads(SfReadKind kind, SfReads &reads, int frames, int chans, int sub_frames,
                   const SayLine &say);

// The command: the sizes from the library, `num_tf` frames (default 1).
int check_sf_read_command(int cn, int path, SfReadKind kind, std::optional<int> num_tf);

} // namespace ko::calib
