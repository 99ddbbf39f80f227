// det files as images.

#include "vyld/store/det_image.h"

#include "files/detfile.h"
#include "vyld/forms/file_chooser.h"
#include "vyld/frame/options.h"
#include "vyld/frame/program.h"
#include "vyld/store/file_image.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>

namespace {

// A frame whose rows are wider than this is folded: each file row becomes an image of its own, cut
// into lines of kChunk elements. A row of 200000 elements gives 13 lines; the last holds 200000 -
// 12 * 16384 = 3392 elements and zeros after them. A width of exactly 131072 is not folded.
constexpr int kFoldWidth = 131072;
constexpr int kChunk = 16384;
// A file title equal to this text counts as no title in make_titles.
constexpr const char *kNoTitle = "DET file produced by Vadozov ovuz avedod.";

// How many frame images use each open det handle; the last one closes it.
std::map<DETFILE *, int> det_users;

// Gives up one frame's use of the handle. A handle that is not in the map, null included, is
// ignored, so a repeated discard does no harm.
void release_handle(DETFILE *det) {
    auto it = det_users.find(det);
    if (it == det_users.end()) return;
    // The count can fall to -1: detfile_defimg enters a handle with 0 users and releases it when
    // not even the first image could be created.
    if (--it->second <= 0) {
        det_users.erase(it);
        det_close(det);
    }
}

// Elements of the window [base, base + size) that lie in the file's row.
int valid_elements(const IMAGE *img, int base, int size) {
    const auto &d = img->img_priv.det_file;
    if (d.num_chunks <= 1) return size;
    // Only a folded image has padding after the row. With a width of 200000, the window from
    // 196608 of size 16384 has 3392 valid elements, and a window starting past the width has none.
    return std::clamp(d.width - base, 0, size);
}

// Reads `count` elements of `bytes` each from element `base` of the image
// into buf; false after the error lines.
bool read_elements(IMAGE *img, int base, int count, int bytes, void *buf, bool float_read) {
    const auto &d = img->img_priv.det_file;
    // Counted in elements and in 64 bits: the start of this image's data in the file, then the
    // window's base within the image. The header is added below, also in elements, which needs its
    // size to be a multiple of `bytes`.
    const std::int64_t first = d.tf_offset + base;
    const off_t at = static_cast<off_t>((first + DET_HEADER_SIZE / bytes) * bytes);
    if (float_read)
        std::printf("Seeking address 0x%X\n", static_cast<unsigned>(first * bytes));
    else
        std::printf("Seeking address 0x%X path %d\n", static_cast<unsigned>(first * bytes), d.fd);
    // The frames of a file share one descriptor, so its position may be where another frame's read
    // left it; every read has to seek first.
    if (::lseek(d.fd, at, SEEK_SET) < 0) {
        if (float_read)
            std::printf("Error seeking file fd=%d, Errno = %d\n", d.fd, errno);
        else
            std::printf("Error seeking file. Code = %d\n", errno);
        return false;
    }
    std::printf("Reading from path %d\n", d.fd);
    const int want = count * bytes;
    const int got = read_wrapped(d.fd, buf, want);
    if (got != want) {
        std::printf("Error reading file.\n");
        if (got < 0)
            std::printf("Error code = %d\n", -got);
        else
            std::printf("Read only %d bytes when expecting %d\n", got, want);
        return false;
    }
    return true;
}

// Serves the 32-bit kinds. T and float_read must agree (DLong with false, DFloat with true), since
// T picks the allocator and float_read picks the window that is filled.
template <class T> T *read32(IMAGE *img, Coord x, Coord y, Coord num, bool float_read) {
    if (img->image_type != IMG_TYPE_DET) {
        std::printf("FILE_DET code asked to read image type %d\n", img->image_type);
        return nullptr;
    }
    // The position in the flattened image, worked out in 64 bits so that the product cannot
    // overflow before the range check; window bases are plain ints.
    const std::int64_t off = x + std::int64_t{img->num_x} * y;
    if (off < 0 || off > INT32_MAX) return nullptr;
    T *out = nullptr;
    int r = 0;
    if constexpr (sizeof(T) == 4 && std::is_same_v<T, DFloat>)
        r = new_fltreg(img, static_cast<int>(off), num, glob_maxbuff, &out);
    else
        r = new_region(img, static_cast<int>(off), num, glob_maxbuff, &out);
    // Only 1 means that the window was set to a new range and has to be filled, the whole of it
    // and not just the `num` elements asked for. Otherwise `out` is already the answer.
    if (r != 1) return out;
    const int base = float_read ? img->float_base : img->int_base;
    const int size = float_read ? img->float_size : img->int_size;
    T *window =
        float_read ? reinterpret_cast<T *>(img->float_ptr) : reinterpret_cast<T *>(img->int_ptr);
    const int valid = valid_elements(img, base, size);
    if (valid > 0 && !read_elements(img, base, valid, 4, window, float_read)) {
        // The window is already recorded as holding this range; left so, the next request would be
        // served from it without a read.
        img_invalidate_windows(img);
        return nullptr;
    }
    if (img->img_priv.det_file.byte_swap) vy_bswap(window, window, valid);
    // The padding of a folded row's last line reads as zero.
    std::fill(window + valid, window + size, T{});
    return out;
}

DLong *detfile_getint(IMAGE *img, Coord x, Coord y, Coord num) {
    return read32<DLong>(img, x, y, num, false);
}

DFloat *detfile_getfloat(IMAGE *img, Coord x, Coord y, Coord num) {
    return read32<DFloat>(img, x, y, num, true);
}

DLong *detfile_getint16(IMAGE *img, Coord x, Coord y, Coord num) {
    if (img->image_type != IMG_TYPE_DET) {
        std::printf("FILE_DET code asked to read image type %d\n", img->image_type);
        return nullptr;
    }
    const std::int64_t off = x + std::int64_t{img->num_x} * y;
    if (off < 0 || off > INT32_MAX) return nullptr;
    DLong *out = nullptr;
    if (new_region(img, static_cast<int>(off), num, glob_maxbuff, &out) != 1) return out;
    const int base = img->int_base, size = img->int_size;
    const int valid = valid_elements(img, base, size);
    // The window has 4 bytes per element, so the 2-byte values fit in its lower half until they
    // are widened.
    auto *half = reinterpret_cast<std::uint16_t *>(img->int_ptr);
    if (valid > 0 && !read_elements(img, base, valid, 2, half, false)) {
        img_invalidate_windows(img);
        return nullptr;
    }
    if (img->img_priv.det_file.byte_swap) vy_bswap16(half, half, valid);
    // Widened in place, from the last element down; both 16-bit kinds read
    // as 0..65535.
    for (int i = valid - 1; i >= 0; --i) {
        // Writing element i covers halves 2i and 2i + 1. Going down, those above i have been used
        // already, and at i = 0 the value's own half is overwritten, hence the copy in v.
        std::uint16_t v;
        std::memcpy(&v, half + i, 2);
        img->int_ptr[i] = v;
    }
    std::fill(img->int_ptr + valid, img->int_ptr + size, 0);
    return out;
}

// Nothing is read here: with the windows dropped, the next request goes back to the file.
int detfile_update(IMAGE *img) {
    img_invalidate_windows(img);
    return 0;
}

int detfile_discard(IMAGE *img) {
    release_handle(img->img_priv.det_file.det);
    img->img_priv.det_file.det = nullptr;
    return 0;
}

std::string after_slash(const std::string &s) {
    const std::size_t cut = s.find_last_of("/\\");
    return cut == std::string::npos ? s : s.substr(cut + 1);
}

// Builds the long title from file name and file title as far as both fit in L characters, then
// adds the frame. Unfolded, L is 58: a name of 20 with a title of 25 gives "FILE=name, title"
// (52), a title of 35 gives "name:title" (56), and a title of 40 is dropped.
void make_titles(IMAGE *img, const std::string &name, const DETFILE &det, int k, bool folded) {
    std::string title_text = det.title ? *det.title : "";
    if (title_text == kNoTitle) title_text.clear();
    const int flen = static_cast<int>(name.size()), tlen = static_cast<int>(title_text.size());
    const int extra = folded ? 0 : 10, L = 68 - extra;
    auto no_title = [&] {
        if (flen + 5 < L) return "FILE=" + name;
        return "..." + name.substr(static_cast<std::size_t>(flen - (L - 3)));
    };
    std::string t;
    if (tlen == 0)
        t = no_title();
    else if (tlen + flen + 7 < L)
        t = "FILE=" + name + ", " + title_text;
    else if (tlen + flen + 1 < L)
        t = name + ":" + title_text;
    else
        t = no_title();
    t.resize(std::min<std::size_t>(t.size(), static_cast<std::size_t>(L)));
    // When folded, k counts file rows over all frames: with a height of 10, k = 25 is row 5 of
    // frame 2. num_from_one shifts the printed frame number but not the row.
    const int h = std::max(det.height, 1);
    char tf[64];
    if (folded)
        std::snprintf(tf, sizeof tf, ":TF=%d:y=%d", k / h + num_from_one, k % h);
    else
        std::snprintf(tf, sizeof tf, ":TF=%d", k + num_from_one);
    t += tf;
    std::string s = after_slash(name);
    s.resize(std::min<std::size_t>(s.size(), static_cast<std::size_t>(70 - extra)));
    if (folded)
        std::snprintf(tf, sizeof tf, ":%d:y=%d", k / h + num_from_one, k % h);
    else
        std::snprintf(tf, sizeof tf, ":%d", k + num_from_one);
    s += tf;
    std::printf("Title=%s\n", t.c_str());
    std::printf("Short title=%s\n", s.c_str());
    img_set_text(img->title, t.c_str(), t.size() + 1);
    img_set_text(img->stitle, s.c_str(), s.size() + 1);
}

} // namespace

int detfile_defimg(const char *name) {
    // A file that is already open is found through its first frame, tf 0, whose image number is
    // returned.
    if (IMAGE *old = search_for_file(name, IMG_TYPE_DET, 0)) {
        std::printf("Already opened file '%s'\n", name);
        return old->inum;
    }
    DETFILE *det = det_open(name, "r");
    if (!det) {
        std::fprintf(stderr, "Error opening file %s\n", name);
        std::fprintf(stderr, "Errno = %d\n", errno);
        return -1;
    }
    // Data is read through the descriptor directly, not through the stream; it still belongs to
    // the handle and must not be closed separately.
    const int fd = ::fileno(det->fp);
    std::printf("Path opened = %d\n", fd);
    // The 16-bit kinds keep type 1 like the 32-bit integers, because their reader widens them to
    // DLong.
    int data_type = 1, byte_swap = 0;
    bool is16 = false, is_float = false;
    switch (det->data_type) {
    case INTEL_IEEEFLOAT:
    case MOTOROLA_IEEEFLOAT:
        is_float = true;
        data_type = 3;
        break;
    case INTEL_INT32:
    case MOTOROLA_INT32:
        break;
    case INTEL_UINT16:
    case INTEL_INT16:
    case MOTOROLA_UINT16:
    case MOTOROLA_INT16:
        is16 = true;
        break;
    default:
        std::printf("unknown data type %d for file %s\n", det->data_type, name);
        det_close(det);
        return -1;
    }
    byte_swap = (det->data_type & DET_MOTOROLA_BIT) ? 1 : 0;
    const bool folded = det->width > kFoldWidth;
    int num_x = det->width, num_y = det->height, frames = det->num_t;
    int chunks = 1;
    if (folded) {
        std::printf("Very wide/long image (num_x=%d), Chunking into %d lines\n", det->width,
                    kChunk);
        // Rounded up so that a partial last line is kept. A file 200000 wide and 10 high with 3
        // frames becomes 30 images of 16384 x 13.
        chunks = (det->width + kChunk - 1) / kChunk;
        num_x = kChunk;
        num_y = chunks;
        frames = det->num_t * det->height;
    }
    if (num_x < 1 || num_y < 1 || frames < 1) {
        std::printf("No data in file %s\n", name);
        det_close(det);
        return -1;
    }
    // Entered with no users before the first image exists, so that release_handle can close it if
    // that image cannot be created.
    det_users[det] = 0;
    int first = -1, prev = -1;
    for (int k = 0; k < frames; ++k) {
        IMAGE *img = img_create();
        if (!img) {
            // Images made before the failure keep the handle in use, so it is closed here only
            // when there are none.
            if (det_users[det] == 0) release_handle(det);
            return -1;
        }
        ++det_users[det];
        save_file_details(name, img);
        auto &d = img->img_priv.det_file;
        d.det = det;
        d.fd = fd;
        d.byte_swap = byte_swap;
        d.num_chunks = chunks;
        d.width = det->width;
        // In elements. Folded with a width of 200000 and a height of 10, k = 25 starts at 5 *
        // 200000 + 2 * 2000000 = 5000000, which is 25 whole rows.
        d.tf_offset = folded ? std::int64_t{det->width} * (k % det->height) +
                                   std::int64_t{det->width} * det->height * (k / det->height)
                             : std::int64_t{num_x} * num_y * k;
        img->image_type = IMG_TYPE_DET;
        img->data_type = data_type;
        img->num_x = num_x;
        img->num_y = num_y;
        img->disp_type = num_y == 1 ? 3 : 1;
        img->inc_type = 2;
        img->version = 0;
        img->data_ptr = nullptr;
        if (is_float) {
            // The reader of the file's own kind is installed directly; the other kind goes through
            // a converter.
            img->getfloat = detfile_getfloat;
            img->getintusr = img->getintsys = img->getintonb = img_float2int;
        } else {
            img->getintusr = img->getintsys = img->getintonb =
                is16 ? detfile_getint16 : detfile_getint;
            img->getfloat = img_int2flt;
        }
        img->update = detfile_update;
        img->discard = detfile_discard;
        std::printf("Detfile Size (%dx%d) => Setting size = (%dx%d)\n", det->width, det->height,
                    num_x, num_y);
        img->tf = k;
        img_set_text(img->x_label, det->x_lab ? det->x_lab->c_str() : "X", 256);
        if (folded) {
            char yl[96];
            // One step in y is 16384 steps along the file's X axis, hence a label such as
            // "X/16384".
            std::snprintf(yl, sizeof yl, "%.70s/%d", det->x_lab ? det->x_lab->c_str() : "X",
                          kChunk);
            img_set_text(img->y_label, yl);
        } else {
            img_set_text(img->y_label, det->y_lab ? det->y_lab->c_str() : "Y", 256);
        }
        img_set_text(img->z_label, det->z_lab ? det->z_lab->c_str() : "Counts", 256);
        make_titles(img, name, *det, k, folded);
        img->aspect = det->aspect;
        if (first < 0) first = img->inum;
        // The first frame points to itself here. The frames are chained by next_inum, and the last
        // one keeps -1.
        img->inum_tf0 = first;
        img->next_inum = -1;
        if (IMAGE *p = get_image(prev)) p->next_inum = img->inum;
        prev = img->inum;
    }
    std::fflush(stdout);
    return first;
}

int file_det(MainWin *mwp) {
    char name[FNAME_MAX] = {};
    const int r = get_fname(".det", name, mwp);
    if (r < 0) return 1;
    const int inum = detfile_defimg(name);
    // A positive chooser result asks for the image to be shown at once and says how; with 0 the
    // image is only defined.
    if (inum >= 0 && r > 0) return display_file(inum, r);
    return inum;
}
