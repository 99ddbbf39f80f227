// Playback memories loaded from det files of scope recordings: one frame per
// card recorded, a row per stream, a column per sample.  Frame q of a file
// is the k3 multi-stream layout of `height` streams of `width` samples from
// byte 2048 + 2 q width height.

#include "klv3/playback/kelvane3_playback_detfile.h"

#include "klv3/playback/kelvane3_playback.h"
#include "klv3/transport/kelvane3_error.h"

#include "files/detfile.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>

using klv3::print;
using klv3::set_error;

namespace {

// Deleter that lets Det close the file on every way out of a scope, the early error returns
// included.
struct DetClose {
    void operator()(DETFILE *d) const { klv3_det_close(d); }
};
using Det = std::unique_ptr<DETFILE, DetClose>;

} // namespace

// Checks that frame q can be read from the open file, then has the k3 reader fill the columns of
// the image whose sources lie in file fnum. Calls for different files fill one shared image in
// turn. The file stays the caller's to close.
int klv3::playback_det_frame(int path, DETFILE *det, const char *name, int fnum, int q,
                             int nstreams, const int *src, int str0dig, int smooth_join,
                             int no_retry, int kelvane4_dig, int glob_reset,
                             std::uint16_t *write_buff, std::size_t max_playback_num_t) {
    // Errors raised here carry the public loader's name, as that is the call the user made.
    const char *fn = "klv3_playback_load_detfile_multi";
    // Samples are taken as 16-bit little-endian words: a file of another
    // type would be replayed as garbage.
    if (det->data_type != INTEL_UINT16 && det->data_type != INTEL_INT16) {
        set_error("%s: File '%s' does not hold 16-bit data", fn, name);
        return -1;
    }
    // Frames count from 0: with num_t 4, q = 3 is the last one accepted.
    if (q >= det->num_t) {
        set_error("%s: source card number=%d does not fit in file with num_cards=%d", fn, q,
                  det->num_t);
        return -1;
    }
    // The off_t casts come before the products, so a large recording is not computed in int. With
    // width 1000, height 8 and q = 2 the frame starts 32000 bytes after the header.
    const off_t offset = DET_HEADER_SIZE + 2 * off_t{q} * off_t{det->width} * off_t{det->height};
    // The file's height is passed as its stream count and its width as the samples per stream. A
    // negative width becomes 0, since as size_t it would turn into a huge count.
    return klv3_playback_load_k3_internal(
        path, ::fileno(det->fp), name, fnum, nstreams, src, det->height, str0dig, smooth_join,
        no_retry, kelvane4_dig, glob_reset, write_buff,
        static_cast<std::size_t>(std::max(det->width, 0)), max_playback_num_t, offset);
}

// Fills one image per frame from all the files, uploads it, and sets the run flag once at the end.
// When each card has its own frame, card q is uploaded before frame q + 1 is read, so a later
// failure returns with earlier cards already loaded.
int klv3_playback_load_detfile_multi(int path, int hw_card, const char *const *file_list,
                                     const int *src, int file_card, int str0dig, int smooth_join,
                                     int enb_higher_chan, int no_retry, int kelvane4_dig,
                                     int glob_reset) {
    const char *fn = "klv3_playback_load_detfile_multi";
    // Must come first, as path indexes Klv3Sys just below.
    if (!klv3::path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    const int num_cards = Klv3Sys[path].num_cards;
    if (hw_card < -1 || hw_card >= num_cards) {
        set_error("%s: illegal card specified (%d)", fn, hw_card);
        return -3;
    }
    // A null list counts as no files; the source check below then accepts negative sources only.
    int num_files = 0;
    while (num_files < 10 && file_list && file_list[num_files]) ++num_files;
    print("klv3_playback_load_detfile_multi: Determined num_files=%d\n", num_files);

    klv3::PlaybackGeometry g;
    if (int rc = klv3::playback_geometry(fn, path, hw_card, enb_higher_chan, g); rc != 0) return rc;
    // With two files, source 199 (stream 99 of file 1) passes and 200 is refused.
    for (int s = 0; s < g.nstreams && s < 16; ++s)
        if (src[s] >= 100 * num_files) {
            set_error("%s: File Stream[%d]=%d does not fit in any file 0...%d", fn, s, src[s],
                      num_files - 1);
            return -1;
        }
    // Which frames are read: one for every card, or each card its own.
    const bool replicate = hw_card >= 0 || file_card >= 0;
    // file_card wins over hw_card: hw_card 2 with file_card -1 reads frame 2, but with file_card 0
    // card 2 gets frame 0. With both -1, card q gets frame q.
    const int file_first = file_card >= 0 ? file_card : hw_card >= 0 ? hw_card : 0;
    const int file_last = replicate ? file_first : num_cards - 1;
    if (path_debug(Klv3Sys[path]) > 0)
        print("klv3_playback_load_detfile_multi: determined nstreams=%d, max_playback_nbytes=%u, "
              "max_playback_num_t=%zd\n",
              g.nstreams, g.max_nbytes, static_cast<ssize_t>(g.max_num_t));
    std::vector<std::uint32_t> image;
    try {
        // Rounded up to whole 32-bit words: 10 bytes take 3 words.
        image.assign((std::size_t{g.max_nbytes} + 3) / 4, 0);
    } catch (const std::bad_alloc &) {
        set_error("%s: Can't malloc enough memory %d bytes", fn, static_cast<int>(g.max_nbytes));
        return -1;
    }
    auto *img = klv3::words16(image).data();

    for (int q = file_first; q <= file_last; ++q) {
        for (int f = 0; f < num_files; ++f) {
            const char *name = file_list[f];
            // Looks at 16 entries whatever the stream count, so src must hold at least 16.
            const bool needed = std::any_of(
                src, src + 16, [&](int v) { return v >= 100 * f && v <= 100 * f + 99; });
            if (!needed) {
                print("WARNING File %d:%s appears not to be needed, continuing\n", f, name);
                continue;
            }
            print("Getting data for file '%s', card=t=%d\n", name, q);
            // Opened as a regular file only: a FIFO or a device never holds
            // the caller.
            Det det(klv3_det_open(name, "r"));
            if (!det) {
                set_error("%s: Can't open file '%s'", fn, name);
                return -1;
            }
            if (klv3::playback_det_frame(path, det.get(), name, f, q, g.nstreams, src, str0dig,
                                         smooth_join, no_retry, kelvane4_dig, glob_reset, img,
                                         g.max_num_t) != 0)
                return -1;
        }
        // A single frame goes to all selected cards; otherwise q is both the frame and the card
        // number.
        const int first = replicate ? g.first_card : q;
        const int last = replicate ? g.last_card : q;
        if (int rc = klv3::playback_upload(fn, path, first, last, image.data(), no_retry, true);
            rc != 0)
            return rc;
    }
    image.clear();
    // Reached only after every upload has succeeded.
    return klv3::playback_switch_on(fn, path, g.first_card, g.last_card, g.nstreams, false);
}
