#pragma once
// How a region of a data handle whose y axis holds Q sub-frames per channel
// (y = channel x Q + sub-frame) becomes reads of the library's sub-frame
// calls, each taking a first channel and channel count, a first sub-frame
// and sub-frame count, and a first frame and frame count.  The MCA and the
// scaler handles both read through it.
//
// With first = y / Q, first_sf = y mod Q, last = (y + dy - 1) / Q and
// last_sf = (y + dy - 1) mod Q:
//  - one channel (first = last): one read of channel first, sub-frames
//    first_sf .. first_sf + dy - 1, frames t .. t + dt - 1;
//  - whole channels (first_sf = 0, last_sf = Q - 1): one read of channels
//    first .. first + dy / Q - 1, every sub-frame, every frame;
//  - otherwise three reads per frame t + i, i = 0 .. dt - 1 (none when dt
//    is 0): channel first from first_sf on, the whole channels between
//    (when there are any), channel last up to last_sf.
// Every read fills the caller's buffer from entry `entry` on, one entry per
// (frame, channel, sub-frame) it reads, so the buffer holds, frame after
// frame, dy entries in y order.

#include <cstddef>
#include <functional>

struct Klv3SubframeRead {
    enum Piece { Single, FirstLine, MiddleLines, LastLine };
    Piece piece;      // Single: the one read of a channel or of whole channels
    int frame_index;  // i of the per-frame reads (0 for Single)
    int chan, n_chan; // system channels
    int first_sf, n_sf;
    int t, dt;         // frames
    std::size_t entry; // (channel, sub-frame) entries of the buffer before this read
};

// Splits rows y .. y + dy - 1 of frames t .. t + dt - 1 on a path of q
// sub-frames per channel into reads and calls `read` for each in order.
// Returns the first negative result of `read` (no further reads are made),
// else 0.  A region with y or t below 0, dy below 1, dt below 0 or q below
// 1 is refused with -6 and the error text, before any read.
int klv3_subframe_region(int y, int dy, int t, int dt, int q,
                         const std::function<int(const Klv3SubframeRead &)> &read);

// "Reading first line", "Reading Middle lines" or "Reading last line" for a
// failed per-frame read ("" for Single), for the callers' error lines.
const char *klv3_subframe_piece_text(Klv3SubframeRead::Piece piece);
