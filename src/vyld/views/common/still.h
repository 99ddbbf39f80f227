#pragma once
// A cheap look, made every pass of continuous update, at whether a module's
// values under a view changed since they were last read: the digests of
// the module's bytes under the rectangle the view reads, band by band.
// Each pass digests again the bands due, so that every band is looked at
// within VY_STILL_SWEEP; the values are read again only when one differs.
// A still view so costs about the reading of its bytes once a sweep, far
// below reading, converting and drawing its values every pass.

#include "vyld/store/image.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

inline constexpr std::chrono::milliseconds VY_STILL_SWEEP{100};
// At most this many bands: rows of the rectangle in groups, and the
// columns too when there are fewer rows than bands (a graph's one row).
inline constexpr int VY_STILL_BANDS = 32;

class StillBands {
  public:
    using Clock = std::chrono::steady_clock;

    // Digests every band of the module's bytes under the rectangle from
    // (x, y), num elements of rows rows, just before its values are read.
    // False, with no bands, when img is no module or a band cannot be read.
    bool take(IMAGE *img, Coord x, Coord y, Coord num, Coord rows, Clock::time_point now);
    // Digests again the bands of img (the image they were taken of) due by
    // `now`: true when each is as it was.
    bool unchanged(IMAGE *img, Clock::time_point now);
    bool empty() const { return digest_.empty(); }
    void clear() { digest_.clear(); }

  private:
    // The digest of band b, or 0 when its bytes cannot be read.
    std::uint64_t band(IMAGE *img, std::size_t b) const;

    Coord x_ = 0, y_ = 0, num_ = 0, rows_ = 0;
    std::size_t across_ = 1; // bands side by side in a group of rows
    std::vector<std::uint64_t> digest_;
    std::size_t next_ = 0;
    std::size_t looked_ = 0; // bands looked at since the sweep began
    Clock::time_point sweep_began_{};
};
