/*
 * Builds an image whose pixels live in three parallel vectors, one for each type a reader can ask
 * for. The constructor converts the doubles once and hangs read functions on a new image. Those
 * functions find their way back through data_ptr, so the object must stay at its address and
 * outlive every read. The destructor discards the image if it is still registered. hard_doubles()
 * supplies values that show where precision or range gets lost.
 */
#pragma once
// An image of doubles held in memory, read as doubles (getdouble) and, as
// every image, as floats and integers: the source of the tests of values
// beyond the float range.

#include "vyld/store/image.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace graph_test {

struct DoubleImage {
    IMAGE *img = nullptr;
    std::vector<double> d;
    std::vector<DFloat> f;
    std::vector<DLong> ints;

    DoubleImage(int nx, int ny, std::vector<double> values, const char *title = "doubles")
        : d(std::move(values)) {
        // Makes the length fit nx * ny: missing values become 0 and surplus ones are dropped.
        d.resize(static_cast<std::size_t>(nx) * static_cast<std::size_t>(ny));
        img = img_create();
        inum_ = img->inum;
        img->num_x = nx;
        img->num_y = ny;
        img->data_type = 4;
        img->disp_type = ny == 1 ? 3 : 1;
        img->image_type = IMG_TYPE_MALLOC;
        img_set_text(img->title, title);
        img->data_ptr = this;
        for (double v : d) {
            f.push_back(static_cast<DFloat>(v));
            // Converting an out-of-range double to an integer is undefined in C++, so the value is
            // limited first: 1e300 becomes 2147483647. NaN passes through a clamp, hence its own
            // case giving 0.
            const double c = std::clamp(v, -2147483648.0, 2147483647.0);
            ints.push_back(std::isnan(v) ? 0 : static_cast<DLong>(c));
        }
        img->getdouble = [](IMAGE *i, Coord x, Coord y, Coord n, double *out) {
            auto *m = static_cast<DoubleImage *>(i->data_ptr);
            const std::size_t at = static_cast<std::size_t>(y * i->num_x + x);
            // Only the end of the whole image is checked, so a run may continue into the next row.
            if (x < 0 || y < 0 || n < 1 || at + static_cast<std::size_t>(n) > m->d.size())
                return -1;
            std::copy_n(m->d.begin() + static_cast<std::ptrdiff_t>(at), n, out);
            return 0;
        };
        img->getfloat = [](IMAGE *i, Coord x, Coord y, Coord n) -> DFloat * {
            auto *m = static_cast<DoubleImage *>(i->data_ptr);
            const std::size_t at = static_cast<std::size_t>(y * i->num_x + x);
            if (x < 0 || y < 0 || n < 1 || at + static_cast<std::size_t>(n) > m->f.size())
                return nullptr;
            // Points into the vector without copying, so the result is valid only while this
            // object lives.
            return m->f.data() + at;
        };
        img->getintusr = [](IMAGE *i, Coord x, Coord y, Coord n) -> DLong * {
            auto *m = static_cast<DoubleImage *>(i->data_ptr);
            const std::size_t at = static_cast<std::size_t>(y * i->num_x + x);
            if (x < 0 || y < 0 || n < 1 || at + static_cast<std::size_t>(n) > m->ints.size())
                return nullptr;
            return m->ints.data() + at;
        };
        img->update = [](IMAGE *) { return 0; };
        img->discard = [](IMAGE *) { return 0; };
        img->recalculate = [](IMAGE *) { return 0; };
    }
    ~DoubleImage() {
        // The image may already have been discarded elsewhere and its number given to another one,
        // so both number and pointer must match.
        if (get_image(inum_) == img) img_discard(inum_);
    }
    DoubleImage(const DoubleImage &) = delete;
    DoubleImage &operator=(const DoubleImage &) = delete;

  private:
    int inum_ = -1;
};

// The doubles that do not survive 16 significant digits or float range:
// sums, thirds, the largest and smallest normal and subnormal values, and
// a ramp from -1e300 to +1e300.
inline std::vector<double> hard_doubles() {
    constexpr double max = std::numeric_limits<double>::max();
    constexpr double min = std::numeric_limits<double>::min();
    constexpr double tiny = std::numeric_limits<double>::denorm_min();
    std::vector<double> v{0.1 + 0.2,
                          1.0 / 3,
                          -2.0 / 3,
                          max,
                          -max,
                          min,
                          -min,
                          tiny,
                          -tiny,
                          min / 3,
                          123456789.12345678,
                          0.0,
                          -0.0,
                          1e-300,
                          9007199254740993.0};
    // Steps from -1e300 through about 0 at i = 50 to +1e300, adding 101 values to the 15 above.
    for (int i = 0; i <= 100; ++i) v.push_back(-1e300 + i * 2e298);
    return v;
}

} // namespace graph_test
