// The split of sub-frame regions into reads, shared by the data handles.

#include "klv3/readout/kelvane3_subframe_region.h"

#include "klv3/system/kelvane3.h"

#include <cstdint>

// Turns a rectangle of sub-frame rows and frames into the fewest reads the library's calls can
// express, handing each to the caller's callback. Arguments are checked first, then the two shapes
// that fit one call are tried, and what is left is cut frame by frame into up to three pieces.
// Nothing is kept between calls; the callback's negative result ends the walk, with the earlier
// reads already made.
int klv3_subframe_region(int y, int dy, int t, int dt, int q,
                         const std::function<int(const Klv3SubframeRead &)> &read) {
    if (y < 0 || dy < 1 || t < 0 || dt < 0 || q < 1) {
        klv3::set_error("klv3_subframe_region: invalid region y=%d dy=%d t=%d dt=%d with %d "
                        "sub-frames per channel",
                        y, dy, t, dt, q);
        return -6;
    }
    // y + dy - 1 may lie beyond int.
    const std::int64_t end = static_cast<std::int64_t>(y) + dy - 1;
    const int first = y / q, first_sf = y % q;
    const int last = static_cast<int>(end / q), last_sf = static_cast<int>(end % q);

    // With dt 0 this read and the next are still made, with a frame count of 0.
    if (first == last) return read({Klv3SubframeRead::Single, 0, first, 1, first_sf, dy, t, dt, 0});
    if (first_sf == 0 && last_sf == q - 1)
        return read({Klv3SubframeRead::Single, 0, first, dy / q, 0, q, t, dt, 0});

    const std::size_t per_frame = static_cast<std::size_t>(dy);
    // With q 10, y 7 and dy 20 the region ends at row 26: channel 0 gives 3 sub-frames at entry 0,
    // channel 1 gives 10 at entry 3, channel 2 gives 7 at entry 13, and the next frame starts at
    // entry 20.
    for (int i = 0; i < dt; ++i) {
        std::size_t entry = static_cast<std::size_t>(i) * per_frame;
        int rc = read(
            {Klv3SubframeRead::FirstLine, i, first, 1, first_sf, q - first_sf, t + i, 1, entry});
        if (rc < 0) return rc;
        entry += static_cast<std::size_t>(q - first_sf);
        if (last - first > 1) {
            rc = read({Klv3SubframeRead::MiddleLines, i, first + 1, last - first - 1, 0, q, t + i,
                       1, entry});
            if (rc < 0) return rc;
            entry += static_cast<std::size_t>(last - first - 1) * static_cast<std::size_t>(q);
        }
        rc = read({Klv3SubframeRead::LastLine, i, last, 1, 0, last_sf + 1, t + i, 1, entry});
        if (rc < 0) return rc;
    }
    return 0;
}

const char *klv3_subframe_piece_text(Klv3SubframeRead::Piece piece) {
    switch (piece) {
    case Klv3SubframeRead::FirstLine:
        return "Reading first line";
    case Klv3SubframeRead::MiddleLines:
        return "Reading Middle lines";
    case Klv3SubframeRead::LastLine:
        return "Reading last line";
    case Klv3SubframeRead::Single:
        break;
    }
    return "";
}
