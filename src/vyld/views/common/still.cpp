#include "vyld/views/common/still.h"

#include "vyld/store/mod_image.h"
#include "vyld/views/common/digest.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace {

// Bands side by side hold at least this many elements each: a short row
// is one band.
constexpr Coord kMinBandElements = 4096;

bool is_module(const IMAGE *img) {
    return img && (img->image_type == IMG_TYPE_MODULE || img->image_type == IMG_TYPE_MODULE3D);
}

// The start of part k of n parts of [from, from + size).
Coord part_start(Coord from, Coord size, std::size_t k, std::size_t n) {
    return from + static_cast<Coord>(std::int64_t{size} * static_cast<std::int64_t>(k) /
                                     static_cast<std::int64_t>(n));
}

} // namespace

std::uint64_t StillBands::band(IMAGE *img, std::size_t b) const {
    const std::size_t down = digest_.size() / across_;
    const std::size_t r = b / across_, c = b % across_;
    const Coord y0 = part_start(y_, rows_, r, down), y1 = part_start(y_, rows_, r + 1, down);
    const Coord x0 = part_start(x_, num_, c, across_), x1 = part_start(x_, num_, c + 1, across_);
    Digest d;
    if (!mod23d_visit_rect_bytes(
            img, x0, y0, x1 - x0, y1 - y0,
            [&d](const std::byte *run, std::size_t length) { d.words(run, length); }))
        return 0;
    return d.value();
}

bool StillBands::take(IMAGE *img, Coord x, Coord y, Coord num, Coord rows, Clock::time_point now) {
    digest_.clear();
    if (!is_module(img) || num < 1 || rows < 1) return false;
    x_ = x, y_ = y, num_ = num, rows_ = rows;
    const auto down = static_cast<std::size_t>(std::min(rows, VY_STILL_BANDS));
    across_ = static_cast<std::size_t>(
        std::clamp<Coord>(num / kMinBandElements, 1, VY_STILL_BANDS / static_cast<Coord>(down)));
    try {
        digest_.resize(down * across_);
    } catch (const std::bad_alloc &) {
        digest_.clear();
        return false;
    }
    for (std::size_t k = 0; k < digest_.size(); ++k)
        if ((digest_[k] = band(img, k)) == 0) {
            digest_.clear();
            return false;
        }
    next_ = looked_ = 0;
    sweep_began_ = now;
    return true;
}

bool StillBands::unchanged(IMAGE *img, Clock::time_point now) {
    const std::size_t n = digest_.size();
    if (n == 0) return false;
    // Band k is due once k + 1 n-ths of the sweep have passed: each band is
    // looked at once a sweep, a lone band at its end rather than every pass.
    const double part = std::chrono::duration<double>(now - sweep_began_) / VY_STILL_SWEEP;
    const std::size_t due =
        part >= 1 ? n : std::min(n, static_cast<std::size_t>(std::floor(part * double(n))));
    for (; looked_ < due; ++looked_, next_ = (next_ + 1) % n)
        if (band(img, next_) != digest_[next_]) return false;
    if (looked_ == n) {
        looked_ = 0;
        sweep_began_ = now;
    }
    return true;
}
