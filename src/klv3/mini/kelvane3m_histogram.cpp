// Kelvane3 Mini histogram data in card memory: diagnostic histograms and
// histogram frames read into caller buffers, the diagnostic clear and the
// card's test pattern.

#include "klv3/mini/kelvane3m_histogram.h"

#include "klv3/card/kelvane3_card_bus.h"
#include "klv3/dma/kelvane3_dma.h"
#include "klv3/system/kelvane3.h"
#include "klv3/transport/kelvane3_fields.h"

#include <algorithm>
#include <cstddef>
#include <new>
#include <string>
#include <vector>

using klv3::path_ok;
using klv3::set_error;

namespace {

constexpr int kFramesStream = 5;
constexpr int kFirstDiagStream = 9;

bool is_mini(const KLV3Path &p) {
    return p.features.generation == KelvaneGen3Mini;
}

// A default shape is all zero, so its frame() is 0, the value callers test for before dividing by
// a frame size. The products are formed in long, so large bin counts are not multiplied as int.
struct Shape {
    int eng = 0, aux1 = 0, aux2 = 0;
    long aux() const { return long{aux1} * aux2; }
    long frame() const { return eng * aux(); }
    bool operator==(const Shape &o) const {
        return eng == o.eng && aux1 == o.aux1 && aux2 == o.aux2;
    }
};

// The diagnostic (diag 1) or histogram (diag 0) shape of a channel, or the
// format's code with `fail` formatted around its text.
int shape_of(int path, int chan, int diag, Shape &s, const char *fail) {
    const int rc = klv3_get_format_diag(path, chan, diag, &s.eng, &s.aux1, &s.aux2, nullptr);
    if (rc < 0) {
        // The inner text is copied into a string before set_error is asked for a new text built
        // around it. `fail` must therefore hold exactly one %s.
        const std::string inner = klv3::error_text();
        set_error(fail, inner.c_str());
    }
    return rc;
}

// The -1 defaults are not usable indices: record() and diag_stream() are only meaningful after
// resolve() has returned without an error.
struct Channel {
    int leaf = -1, idx = -1;
    const Histogram &record() const { return Klv3Sys[leaf].histogram[idx]; }
    int diag_stream() const { return kFirstDiagStream + idx; }
};

// A system channel's card path and index; the resolver's code and text.
int resolve(int path, int chan, Channel &c) {
    return klv3_resolve_path(path, chan, &c.leaf, &c.idx);
}

// Frames a channel's diagnostic buffer holds, one when less than a frame.
long diag_frames(const Histogram &h, long frame) {
    // With a frame of 1024 words, a buffer of 4096 gives 4 frames and one of 500 gives 0, raised
    // to 1. An empty frame gives 0 and skips the division.
    return frame > 0 ? std::max<long>(long{h.diag_bufsiz} / frame, 1) : 0;
}

// Words [from, from + n) of a channel's diagnostic buffer into dst; the
// words past the end of the buffer are 0.
int read_diag(const Channel &c, long from, long n, std::uint32_t *dst) {
    // A `from` past the end makes the difference negative and is clamped to 0, so no transfer is
    // asked for. For example a buffer of 1000 words read from 0 for 1024 gives have = 1000, and
    // the last 24 words are filled with 0. n must not be negative, since clamp needs its bounds in
    // order.
    const long have = std::clamp(long{c.record().diag_bufsiz} - from, 0L, n);
    if (have > 0) {
        const int rc =
            klv3m_read_dma_buff(c.leaf, 0, c.diag_stream(), static_cast<std::uint32_t>(from),
                                static_cast<int>(have), dst);
        if (rc != 0) return rc;
    }
    // Reached only after a successful transfer or when there was nothing to transfer, so a failed
    // read does not zero the tail of dst.
    std::fill(dst + have, dst + n, 0u);
    return 0;
}

// Storage for n words, or nullptr with "<fn>: Cannot malloc ..." (-8).
bool stage(std::vector<std::uint32_t> &v, long n, const char *fn) {
    // The result is only true or false; the caller turns false into -8. The vector keeps the
    // storage, so no path has to free it.
    try {
        v.assign(static_cast<std::size_t>(n), 0);
        return true;
    } catch (const std::bad_alloc &) {
        set_error("%s: Cannot malloc %lu bytes for buffer\n", fn,
                  static_cast<unsigned long>(n) * 4ul);
        return false;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Diagnostic histograms

int klv3_diag_histogram_read4d(int path, std::uint32_t *buffer, int eng, int aux, int chan, int tf,
                               int num_eng, int num_aux, int num_chan, int num_tf) {
    const char *fn = "klv3_diag_histogram_read4d";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    if (!is_mini(p)) {
        set_error("klv3_diag_histogram_read4d: Only supported on kelvane3 mini");
        return -2;
    }
    // A channel outside the path is refused below with the region texts.
    const int shape_chan = chan >= 0 && chan < p.num_chan ? chan : 0;
    Shape s;
    const char *format_fail = "klv3_diag_histogram_read4d: get current memory config: %s\n";
    if (int rc = shape_of(path, shape_chan, 1, s, format_fail); rc < 0) return rc;
    Channel first;
    if (int rc = resolve(path, shape_chan, first); rc < 0) return rc;
    // Frame size and frame count come from the first requested channel. The loop below compares
    // formats, not buffer sizes, so a channel with a shorter buffer is not refused: read_diag
    // fills its missing words with 0.
    const long F = s.frame();
    const long T = diag_frames(first.record(), F);
    auto no_fit = [&] {
        set_error("klv3_diag_histogram_read4d: Requested region from (%d, %d, %d, %d) for (%d, "
                  "%d, %d, %d) DOES NOT FIT IN (%d, %d, %d, %d)",
                  eng, aux, chan, tf, num_eng, num_aux, num_chan, num_tf, s.eng,
                  static_cast<int>(s.aux()), p.num_chan, static_cast<int>(T));
        return -6;
    };
    // Negative values are tested before zero counts, so a request with both gets the region text
    // and not the empty-request text.
    if (eng < 0 || aux < 0 || chan < 0 || tf < 0 || num_eng < 0 || num_aux < 0 || num_chan < 0 ||
        num_tf < 0)
        return no_fit();
    if (num_eng == 0 || num_aux == 0 || num_chan == 0 || num_tf == 0) {
        set_error("klv3_diag_histogram_read4d: num data requested from region from (%d, %d, %d, "
                  "%d) for (%d, %d, %d, %d)",
                  eng, aux, chan, tf, num_eng, num_aux, num_chan, num_tf);
        return -6;
    }
    // The sum is taken in long so that it cannot wrap. The test has to precede the loop, which
    // adds the same values as int and asks for the format of each channel up to the end.
    if (long{chan} + num_chan > p.num_chan) return no_fit();
    for (int c = chan + 1; c < chan + num_chan; ++c) {
        Shape o;
        if (int rc = shape_of(path, c, 1, o, format_fail); rc < 0) return rc;
        // One stride, s.eng words per row and F per frame, is applied to each channel in the copy
        // below, so a channel of another shape would be read at wrong offsets.
        if (!(o == s)) {
            set_error("klv3_diag_histogram_read4d: If reading more than 1 channel formats must "
                      "match but Chan %d=(%d,%d,%d), Chan %d=(%d, %d, %d)",
                      chan, s.eng, s.aux1, s.aux2, c, o.eng, o.aux1, o.aux2);
            return -1;
        }
    }
    // The frame limit is tested here and not with the channel limit above, so a format mismatch is
    // reported before a region that is too large.
    if (F == 0 || long{eng} + num_eng > s.eng || long{aux} + num_aux > s.aux() ||
        long{tf} + num_tf > T)
        return no_fit();

    // For whole frames of one channel the card's layout equals the caller's, so no staging is
    // needed. `first` is the requested channel here, because an out-of-range chan, which would
    // have been replaced by 0, has been refused by now.
    if (eng == 0 && num_eng == s.eng && aux == 0 && num_aux == s.aux() && num_chan == 1)
        return read_diag(first, tf * F, num_tf * F, buffer);

    std::vector<std::uint32_t> frames;
    // The staging area holds the requested frames of a single channel and is reused for each one,
    // so its size does not grow with num_chan.
    if (!stage(frames, num_tf * F, fn)) return -8;
    for (int ci = 0; ci < num_chan; ++ci) {
        Channel c;
        if (int rc = resolve(path, chan + ci, c); rc < 0) return rc;
        // Whole frames are fetched even when only some rows or bins are wanted; the copy below
        // picks the region out of them.
        if (int rc = read_diag(c, tf * F, num_tf * F, frames.data()); rc != 0) return rc;
        for (long k = 0; k < num_tf; ++k)
            for (long a = 0; a < num_aux; ++a) {
                // With E = 1024 and 4 rows, F is 4096: frame k = 1, row aux + a = 2 and eng = 10
                // start at word 4096 + 2048 + 10 = 6154.
                const std::uint32_t *from = frames.data() + k * F + (aux + a) * s.eng + eng;
                // The caller's buffer is packed to the requested counts, not to the card's. With 2
                // channels, 3 rows and 100 bins, frame 1, channel 1, row 2 goes to ((1 x 2 + 1) x
                // 3 + 2) x 100 = 1100.
                std::uint32_t *to = buffer + ((k * num_chan + ci) * num_aux + a) * num_eng;
                std::copy(from, from + num_eng, to);
            }
    }
    return 0;
}

int klv3_diag_histogram_read_chan(int path, std::uint32_t *buffer, int chan, int eng, int aux,
                                  int tf, int num_eng, int num_aux, int num_tf) {
    // The argument order differs: chan comes before eng and aux here and after them in the 4-D
    // call. Errors carry the 4-D function's name.
    return klv3_diag_histogram_read4d(path, buffer, eng, aux, chan, tf, num_eng, num_aux, 1,
                                      num_tf);
}

int klv3_diag_histogram_read3d(int path, std::uint32_t *buffer, int x, int y, int t, int dx, int dy,
                               int dt) {
    const char *fn = "klv3_diag_histogram_read3d";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    if (!is_mini(p)) {
        set_error("klv3_diag_histogram_read3d: called on non kelvane3 mini path");
        return -2;
    }
    const char *format_fail = "klv3_diag_histogram_read3d: get current memory config: %s\n";
    Shape s;
    if (int rc = shape_of(path, 0, 1, s, format_fail); rc < 0) return rc;
    // All channels of the path are compared, even those outside the requested rows, because y is
    // split into channel and row with channel 0's row count.
    for (int c = 1; c < p.num_chan; ++c) {
        Shape o;
        if (int rc = shape_of(path, c, 1, o, format_fail); rc < 0) return rc;
        if (!(o == s)) {
            set_error("klv3_diag_histogram_read3d: Formats must match but Chan %d=(%d,%d,%d), "
                      "Chan %d=(%d, %d, %d)",
                      0, s.eng, s.aux1, s.aux2, c, o.eng, o.aux1, o.aux2);
            return -1;
        }
    }
    Channel ch0;
    if (int rc = resolve(path, 0, ch0); rc < 0) return rc;
    const long E = s.eng, M = s.aux(), F = s.frame();
    const long T = diag_frames(ch0.record(), F);
    auto no_fit = [&] {
        set_error("klv3_diag_histogram_read3d: Requested region from (%d, %d, %d for (%d, %d, %d "
                  "DOES NOT FIT IN (%d, %dx%d, %d)",
                  x, y, t, dx, dy, dt, s.eng, static_cast<int>(M), p.num_chan, static_cast<int>(T));
        return -6;
    };
    if (x < 0 || y < 0 || t < 0 || dx < 0 || dy < 0 || dt < 0) return no_fit();
    if (dx == 0 || dy == 0 || dt == 0) {
        set_error("klv3_diag_histogram_read3d: num data requested from region from (%d, %d, %d "
                  "for (%d, %d, %d)",
                  x, y, t, dx, dy, dt);
        return -6;
    }
    // Refusing F == 0 also keeps M from being 0 in the divisions and remainders below.
    if (F == 0 || long{x} + dx > E || long{y} + dy > M * p.num_chan || long{t} + dt > T)
        return no_fit();

    // Whole rows of exactly one channel: one transfer.
    if (x == 0 && dx == E && y % M == 0 && dy == M) {
        Channel c;
        if (int rc = resolve(path, static_cast<int>(y / M), c); rc < 0) return rc;
        return read_diag(c, t * F, dt * F, buffer);
    }
    // Otherwise one transfer per frame and run of rows of one channel:
    // whole rows straight into the caller's buffer, part rows through one
    // channel frame.
    const bool whole_rows = dx == E;
    std::vector<std::uint32_t> rows;
    if (!whole_rows && !stage(rows, F, fn)) return -8;
    for (long k = 0; k < dt; ++k) {
        // Each pass takes the rows up to the next channel boundary. With M = 4, y = 3 and dy = 6
        // the runs are row 3 of channel 0, rows 4 to 7 of channel 1 and row 8 of channel 2.
        for (long r0 = y; r0 < y + dy;) {
            const long chan = r0 / M;
            const long n = std::min<long>(y + dy, (chan + 1) * M) - r0;
            Channel c;
            if (int rc = resolve(path, static_cast<int>(chan), c); rc < 0) return rc;
            const long from = (t + k) * F + (r0 % M) * E;
            std::uint32_t *out = buffer + (k * dy + (r0 - y)) * dx;
            if (whole_rows) {
                if (int rc = read_diag(c, from, n * E, out); rc != 0) return rc;
            } else {
                // A run is at most M rows, so n x E never exceeds the F words staged in `rows`.
                // Full rows are read, then dx bins of each are copied from bin x on.
                if (int rc = read_diag(c, from, n * E, rows.data()); rc != 0) return rc;
                for (long r = 0; r < n; ++r)
                    std::copy(rows.data() + r * E + x, rows.data() + r * E + x + dx, out + r * dx);
            }
            r0 += n;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Histogram frames

int klv3m_histogram_read_frames(int path, std::uint32_t *buffer, int eng, int chan, int tf,
                                int num_eng, int num_chan, int num_tf) {
    if (!path_ok(path)) {
        set_error("klv3_histogram_read: invalid path %d", path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    const char *format_fail = "klv3_histogram_read: get current memory config: %s\n";
    const int shape_chan = chan >= 0 && chan < p.num_chan ? chan : 0;
    Shape s;
    if (int rc = shape_of(path, shape_chan, 0, s, format_fail); rc < 0) return rc;
    Channel first;
    if (int rc = resolve(path, shape_chan, first); rc < 0) return rc;
    const long E = s.eng;
    // The frame count is taken from the card of the first channel and applied to the whole
    // request, including channels on further cards.
    const long B = Klv3Sys[first.leaf].hist_frames_num_tf;
    const bool circ = (p.run_flags & Klv3Run_Circular) != 0;
    auto no_fit = [&] {
        set_error("klv3_histogram_read: Requested region from (%d, %d, %d) for (%d, %d, %d) DOES "
                  "NOT FIT IN (%d, %d, %d)",
                  eng, chan, tf, num_eng, num_chan, num_tf, s.eng, p.num_chan, static_cast<int>(B));
        return -6;
    };
    if (eng < 0 || chan < 0 || tf < 0 || num_eng < 0 || num_chan < 0 || num_tf < 0) return no_fit();
    if (num_eng == 0 || num_chan == 0 || num_tf == 0) {
        set_error("klv3_histogram_read: num data requested from region from (%d, %d, %d) for (%d, "
                  "%d, %d)",
                  eng, chan, tf, num_eng, num_chan, num_tf);
        return -6;
    }
    if (long{chan} + num_chan > p.num_chan) return no_fit();
    for (int c = chan + 1; c < chan + num_chan; ++c) {
        Shape o;
        if (int rc = shape_of(path, c, 0, o, format_fail); rc < 0) return rc;
        if (!(o == s)) {
            set_error("klv3_histogram_read: If reading more than 1 channel formats must match but "
                      "Chan %d=(%d,%d,%d), Chan %d=(%d, %d, %d)",
                      chan, s.eng, s.aux1, s.aux2, c, o.eng, o.aux1, o.aux2);
            return -1;
        }
    }
    Channel last;
    if (int rc = resolve(path, chan + num_chan - 1, last); rc < 0) return rc;
    // In circular mode tf may lie beyond the buffer, since it is wrapped below; only linear reads
    // have their end tested. Refusing B == 0 here also protects the tf % B that follows.
    if (E == 0 || B == 0 || long{eng} + num_eng > E || (!circ && long{tf} + num_tf > B))
        return no_fit();
    // More than B frames would wrap onto slots already read, and the two-piece split below relies
    // on at most one wrap.
    if (circ && num_tf > B) {
        set_error("klv3_histogram_read: Circular buffer read requested num_tf=%d, but buffer is "
                  "only %d",
                  num_tf, static_cast<int>(B));
        return -6;
    }

    // The frames in at most two pieces: (first frame, count, frames before).
    struct Piece {
        long f0, n, out;
    };
    std::vector<Piece> pieces;
    if (!circ) {
        pieces.push_back({tf, num_tf, 0});
    } else {
        // With B = 10, tf = 27 and num_tf = 5, w is 7 and n1 is 3: frames 7 to 9 go to output
        // frame 0 on, then frames 0 and 1 to output frame 3 on.
        const long w = tf % B, n1 = std::min<long>(num_tf, B - w);
        pieces.push_back({w, n1, 0});
        if (n1 < num_tf) pieces.push_back({0, num_tf - n1, n1});
    }

    // All channels of one card over the whole energy range: one transfer
    // per piece.
    const long N0 = Klv3Sys[first.leaf].num_chan;
    // These conditions together mean exactly the channels of one card, in card order. Only then do
    // the card's frames have the caller's layout, so that a piece can be copied as one block.
    if (first.idx == 0 && num_chan == N0 && last.leaf == first.leaf && eng == 0 && num_eng == E) {
        for (const Piece &pc : pieces) {
            const int rc = klv3m_read_dma_buff(
                first.leaf, 0, kFramesStream, static_cast<std::uint32_t>(pc.f0 * N0 * E),
                static_cast<int>(pc.n * N0 * E), buffer + pc.out * N0 * E);
            if (rc != 0) return rc;
        }
        return 0;
    }
    // Otherwise one strided transfer per channel and piece: a row of
    // num_eng words per frame.
    for (int ci = 0; ci < num_chan; ++ci) {
        Channel c;
        if (int rc = resolve(path, chan + ci, c); rc < 0) return rc;
        // The stride inside a frame depends on the channel count of the card that holds this
        // channel, so it is looked up again for each channel.
        const long N = Klv3Sys[c.leaf].num_chan;
        for (const Piece &pc : pieces) {
            // The source advances by a card frame, N x E words, and the destination by a caller
            // frame, num_chan x num_eng. With N = 4, idx = 2, E = 1024, eng = 100 and f0 = 3 the
            // first word is (3 x 4 + 2) x 1024 + 100 = 14436.
            const int rc = klv3m_read_dma_buff_roi(
                c.leaf, 0, kFramesStream, static_cast<std::uint32_t>((pc.f0 * N + c.idx) * E + eng),
                num_eng, static_cast<int>(pc.n), static_cast<int>(N * E), num_chan * num_eng,
                buffer + (pc.out * num_chan + ci) * num_eng);
            if (rc != 0) return rc;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Clear and test pattern

int klv3_diag_histogram_clear(int path, int first_chan, int num_chan, int first_frame,
                              int num_frames) {
    if (!path_ok(path)) {
        set_error("klv3_diag_histogram_clear: invalid path %d", path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    const bool all_chan = first_chan < 0 || num_chan < 0;
    // A num_chan of 0 with a valid first channel passes, and the call then returns 0 without
    // zeroing anything.
    if (!all_chan && (first_chan >= p.num_chan || long{first_chan} + num_chan > p.num_chan)) {
        set_error("klv3_diag_histogram_clear: Invalid channel first=%d, num=%d", first_chan,
                  num_chan);
        return -6;
    }
    if (!is_mini(p)) {
        set_error("klv3_diag_histogram_clear: Only supported on kelvane3 mini, not generation %d",
                  static_cast<int>(p.features.generation));
        return -1;
    }
    const int c0 = all_chan ? 0 : first_chan, nc = all_chan ? p.num_chan : num_chan;
    const bool all_frames = first_frame < 0 || num_frames < 0;

    // Every channel's range is checked before anything is zeroed.
    struct Zero {
        Channel c;
        long from, words;
    };
    std::vector<Zero> zeros;
    for (int ch = c0; ch < c0 + nc; ++ch) {
        Channel c;
        if (int rc = resolve(path, ch, c); rc < 0) {
            const std::string inner = klv3::error_text();
            set_error("klv3_diag_histogram_clear: %s", inner.c_str());
            return rc;
        }
        const Histogram &h = c.record();
        // The frame size comes from each channel's own record, so unlike the reads the clear
        // accepts channels of different formats.
        const long F = long{h.nbins_eng} * h.nbins_aux1 * h.nbins_aux2;
        const long size = h.diag_bufsiz;
        // A buffer smaller than one frame still counts as one frame for the reads, but size / F
        // below would give 0. Asking for frame 0 alone therefore clears what there is: with size
        // 1000 and F 1024, all 1000 words.
        if (all_frames || (first_frame == 0 && num_frames == 1 && size < F)) {
            zeros.push_back({c, 0, size});
            continue;
        }
        const long total = F > 0 ? size / F : 0;
        if (long{first_frame} + num_frames > total) {
            set_error("klv3_diag_histogram_clear: invalid frame range Chan=%d: first=%d, num=%d, "
                      "total_frames=%d",
                      ch, first_frame, num_frames, static_cast<int>(total));
            return -6;
        }
        zeros.push_back({c, first_frame * F, num_frames * F});
    }
    for (const Zero &z : zeros) {
        // Empty entries come from num_frames = 0 or a channel without a buffer; skipping them
        // avoids a transfer of length 0.
        if (z.words == 0) continue;
        const int rc =
            klv3m_zero_dma_buff(z.c.leaf, 0, z.c.diag_stream(), static_cast<std::uint32_t>(z.from),
                                static_cast<int>(z.words));
        // Stopping here leaves the channels earlier in the list already zeroed.
        if (rc != 0) return rc;
    }
    return 0;
}

int klv3_diag_histogram_write_test_pat(int path, int chan) {
    if (!path_ok(path)) {
        set_error("klv3_diag_histogram_write_test_pat: invalid path %d", path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    if (!is_mini(p)) {
        set_error("klv3_diag_histogram_write_test_pat: Only supported on kelvane3 mini, not "
                  "generation %d",
                  static_cast<int>(p.features.generation));
        return -1;
    }
    // The call repeats itself per channel, so each one goes through the same resolve and error
    // text as a single request.
    if (chan == -1) {
        for (int c = 0; c < p.num_chan; ++c)
            if (int rc = klv3_diag_histogram_write_test_pat(path, c); rc != 0) return rc;
        return 0;
    }
    Channel c;
    if (int rc = resolve(path, chan, c); rc < 0) return rc;
    // The pattern is built from the path's channel number, while the stream below is chosen by the
    // channel's index on its card.
    std::uint32_t pattern = 0;
    if (!klv3::fields::pack("klv3_diag_histogram_write_test_pat", pattern,
                            {{klv3::fields::kTestPatChan, chan}}))
        return -1;
    const KLV3_DMA_MsgTestPat msg{0, 0, pattern, 0};
    const int rc = klv3_dma_build_test_pat(c.leaf, 0, c.diag_stream(), &msg);
    if (rc != 0) {
        const std::string inner = klv3::error_text();
        set_error("klv3_diag_histogram_write_test_pat: Error build test pattern for channel %d : "
                  "%s",
                  chan, inner.c_str());
    }
    return rc;
}
