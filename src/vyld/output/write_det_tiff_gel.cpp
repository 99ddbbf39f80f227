// det, TIFF and GEL image files.

#include "common/path_join.h"
#include "common/user_file.h"
#include "files/detfile.h"
#include "files/ftp.h"
#include "vyld/drawing/drawing.h"
#include "vyld/forms/form_number.h"
#include "vyld/forms/pick_form.h"
#include "vyld/output/write.h"
#include "vyld/output/write_state.h"
#include "vyld/store/gel_image.h"
#include "vyld/store/mod_image.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tiffio.h>
#include <unistd.h>
#include <vector>

// Set to 1 by write_det as soon as ftpAuth has accepted the login, before the transfer itself is
// attempted.
extern int password_ok;

namespace {

// A TIFF file written afresh (common/user_file.h): the library writes a
// copy of the new file's descriptor, and the file takes the old one's place
// only in commit(), once the library has written all of it.
struct tiff_output {
    // The constructor body needs this open first, since the library handle is made from its
    // descriptor. Destruction runs the other way: the handle is closed in the destructor body,
    // then this member goes.
    ko::replacement_file file;
    TIFF *tif = nullptr;
    explicit tiff_output(const char *name) : file(name) {
        if (!file) return;
        // TIFFClose closes the descriptor it was given, so the library gets a duplicate and `file`
        // keeps its own for commit().
        const int copy = ::dup(file.fd());
        tif = copy >= 0 ? TIFFFdOpen(copy, name, "w") : nullptr;
        // A failed TIFFFdOpen leaves the descriptor open, so the duplicate has to be closed here
        // or it would leak.
        if (!tif && copy >= 0) ::close(copy);
    }
    // Reached with tif still set when a writer returns without commit(); the library is closed but
    // the old file is not replaced. After commit() tif is null, so the handle is not closed twice.
    ~tiff_output() {
        if (tif) TIFFClose(tif);
    }
    // A copy would hold the same TIFF handle and close it a second time.
    tiff_output(const tiff_output &) = delete;
    tiff_output &operator=(const tiff_output &) = delete;
    // Needs a non-null tif, so callers test the open first. The order is flush, close, then
    // replace: the old file may give way only after the library has handed over its last bytes and
    // its directory.
    bool commit() {
        // TIFFClose returns nothing, so a write error can be seen only by flushing first. errno is
        // kept at once because the close may change it.
        const bool flushed = TIFFFlush(tif) == 1;
        const int err = errno;
        TIFFClose(std::exchange(tif, nullptr));
        if (!flushed) {
            // A flush can fail without setting errno; EIO then gives why() a reason to report.
            errno = err ? err : EIO;
            return false;
        }
        return file.commit();
    }
    // The reason of a failure of the open or of commit().
    std::string why() const {
        // The replacement file's own reason comes first. Without one, the failure was in dup, the
        // library's open or the flush, and errno describes it, so this has to be called before
        // anything else changes errno.
        return file.why().empty() ? ko::user_file_detail::reason(errno) : file.why();
    }
};

constexpr int kMaxWidth = 8192;

// Twelve characters, the width of the form fields, and the terminating null. write_tiff prints the
// image's extremes into the defaults before it shows the form, and typed_bound reads the other two
// afterwards. The longest float in %g form, such as -1.17549e-38, just fits.
char min_default[13], max_default[13], min_out[13], max_out[13];

// clang-format off
FORM tf_form[] = {
    {.type = form_kind::title, .text = "Write TIFF file"},
    {.type = form_kind::text, .text = "Type absolute minimum and maximum", .y = 8},
    {.type = form_kind::text, .text = "range of image intensity to write.", .y = 7},
    {.type = form_kind::text_entry, .text = "Absolute min: ", .key_mask = "0123456789+-.E", .width = 12,
     .default_text = min_default, .text_entry = std::span<char>(min_out), .y = 6},
    {.type = form_kind::text_entry, .text = "Absolute max: ", .key_mask = "0123456789+-.E", .width = 12,
     .default_text = max_default, .text_entry = std::span<char>(max_out), .y = 5},
    {.type = form_kind::check_box, .text = " Use 6-bit palette", .y = 4},
    {.type = form_kind::check_box, .text = " Add colour palette", .default_selected = 1, .y = 3},
    {.type = form_kind::check_box, .text = " Invert palette", .y = 2},
    {.type = form_kind::stop_button, .text = "  OK  ", .default_selected = 0, .stop_now = 1},
    {.type = form_kind::stop_button, .text = "Cancel", .default_selected = 1, .x = 10, .stop_now = 1},
    {},
};
// clang-format on
constexpr int kSixBit = 5, kAddColour = 6, kInvert = 7;

// The image's float scaling, put back when the writer returns.
struct saved_scaling {
    // Not owned; the image has to outlive this object, whose destructor writes to it.
    IMAGE *img;
    double m, c;
    explicit saved_scaling(IMAGE *i) : img(i), m(i->float2i_m), c(i->float2i_c) {}
    // Acts on each way out of the writer, error returns included. Windows are invalidated only if
    // the scaling really changed, so writing an integer image does not disturb them.
    ~saved_scaling() {
        if (img->float2i_m != m || img->float2i_c != c) {
            img->float2i_m = m;
            img->float2i_c = c;
            img_invalidate_windows(img);
        }
    }
};

// The tags that setup_tiff and setup_gel have in common. Like the other layout tags, they have to
// be set before the first scanline is written, because the library then fixes the layout.
void common_tags(TIFF *tif, int width, int height) {
    TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0);
    TIFFSetField(tif, TIFFTAG_OSUBFILETYPE, OFILETYPE_IMAGE);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
}

// One sample per pixel lets a scanline be a plain array of width values, and the top-left
// orientation makes file row 0 the top row of the region.
void resolution_tags(TIFF *tif) {
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT);
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // TIFFSetField takes variable arguments and reads a double here; an integer literal would be
    // misread.
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 114.0);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 114.0);
    TIFFSetField(tif, TIFFTAG_SOFTWARE, "Vyld Viewer");
    TIFFSetField(tif, TIFFTAG_HOSTCOMPUTER, "OS9-680x0 system");
}

// Whole numbers of an integer image: an unsigned module's words as they
// are (its integer read gives those above the signed range as the largest
// element), any other image's integer elements.
struct whole_numbers {
    IMAGE *img;
    // Buffer for reads as doubles. write_det also uses it directly as its row buffer when it
    // writes a file of doubles.
    std::vector<double> words;
    // Holds the result of the latest read(); the pointer returned is good until the next call.
    std::vector<std::int64_t> row;

    bool wide() const { return mod_unsigned_words(img); }
    // The largest and smallest value of the image; false after saying so.
    bool range(std::int64_t &max, std::int64_t &min) {
        // Measures the whole image, not the region being written, so different regions of one
        // image are written on the same scale. Unsigned words are measured as doubles because the
        // integer route would cap them.
        if (wide()) {
            double top = 0, bottom = 0;
            if (img_dmaxmin(img, -1, &top, &bottom) == 0) {
                max = static_cast<std::int64_t>(top);
                min = static_cast<std::int64_t>(bottom);
                return true;
            }
        } else if (DLong top = 0, bottom = 0; img_imaxmin(img, -1, &top, &bottom) == 0) {
            max = top;
            min = bottom;
            return true;
        }
        std::fprintf(stderr, "Error reading max / min\n");
        return false;
    }
    // n values from (x, y), or null when they cannot be read.
    const std::int64_t *read(Coord x, Coord y, Coord n) {
        // A negative count becomes an empty row; cast directly to size_t it would ask for a huge
        // one.
        row.resize(static_cast<std::size_t>(std::max<Coord>(n, 0)));
        if (wide()) {
            words.resize(row.size());
            if (!img_read_doubles(img, x, y, n, words.data())) return nullptr;
            std::copy(words.begin(), words.end(), row.begin());
            return row.data();
        }
        // For a float image these integers are already float2i_m * value + float2i_c, which is why
        // the writers set the scaling before they read rows.
        const DLong *d = img->getintusr(img, x, y, n);
        if (!d) return nullptr;
        // Widened to 64 bits so that callers handle both kinds of image with the same arithmetic.
        std::copy(d, d + n, row.begin());
        return row.data();
    }
};

} // namespace

// Opens the destination first, then chooses the element type and sends header and rows through one
// stdio stream. Once the stream is open, failures set `result` instead of returning, so that the
// closing steps at the end run for all of them.
int write_det(int inum, const char *name, int x1, int y1, int x2, int y2, int use_ftp,
              const char *host, const char *user, const char *passwd, const char *rdir,
              int as_float) {
    const std::string path = ko::path_in(rdir ? rdir : "", name);
    FTP *ftp = nullptr;
    std::FILE *stream = nullptr;
    ko::replacement_file local; // a local file takes the old one's place when whole
    if (use_ftp) {
        ftp = ftpOpen(host);
        // There is no connection to close yet, hence the null; the later failures pass ftp so that
        // ftperror closes it.
        if (!ftp) return ftperror(nullptr);
        if (ftpAuth(ftp, user, passwd) != 0) return ftperror(ftp);
        password_ok = 1;
        // Binary mode has to be set before the data connection opens, since an ASCII transfer may
        // alter bytes that look like line ends.
        if (ftpSetBinary(ftp) != 0 || ftpOpenData(ftp, path.c_str(), "w") != 0)
            return ftperror(ftp);
        // The stream gets a duplicate of the data socket, so that fclose on it and ftpCloseData
        // each close a descriptor of their own.
        const int copy = ::dup(ftp->dsock);
        stream = copy >= 0 ? ::fdopen(copy, "wb") : nullptr;
        if (!stream) {
            // fdopen does not take over the descriptor when it fails.
            if (copy >= 0) ::close(copy);
            return ftperror(ftp);
        }
    } else {
        local = ko::replacement_file(path.c_str());
        stream = local.stream("wb");
        if (!stream) {
            std::printf("Can't open local file %s: %s\n", path.c_str(), local.why().c_str());
            return 1;
        }
    }
    IMAGE *img = get_image(inum);
    int result = 0;
    // Closing the det file must leave the stream open: it is still needed afterwards by
    // local.commit() or by the fclose of the FTP branch.
    DETFILE *det = det_fpopen(stream, "w");
    if (!det) {
        std::printf("Can't open file pointer as DET file\n");
        result = 1;
    } else if (!refresh_for_write(img)) {
        result = -1;
    }
    if (result == 0) {
        // Marks the image as in use until the rows have been read and written.
        const image_in_use pin(img);
        const write_region r = order_region(img, x1, y1, x2, y2);
        // Zero means that there is no det type for this image, and the write is refused below. An
        // integer image (data_type 1) becomes floats or 32-bit integers as as_float asks; a float
        // image (data_type 3) is always written as floats.
        int type = 0;
        if (img->data_type == 1)
            type = as_float ? INTEL_IEEEFLOAT : INTEL_INT32;
        else if (img->data_type == 3)
            type = INTEL_IEEEFLOAT;
        // Unsigned words that longs cannot hold are written whole, as doubles.
        whole_numbers whole{img, {}, {}};
        std::int64_t top = 0, bottom = 0;
        // The choice follows the largest value of the whole image. With a maximum of 3000000000,
        // above INT_MAX (2147483647), the file becomes doubles; with 2000000000 it stays 32-bit
        // integers. A request for floats skips this test.
        if (type == INTEL_INT32 && whole.wide()) {
            if (!whole.range(top, bottom))
                result = 1;
            else if (top > INT_MAX)
                type = INTEL_IEEEDOUBLE;
        }
        // The range could not be read and that has been reported already; nothing more is done but
        // to close up.
        if (result != 0) {
        } else if (type == 0) {
            std::printf("Can't write images other than float or long to a DET file.\n");
            result = 1;
        } else {
            std::printf("Writing DET '%s' file (%d,%d)-(%d,%d) of %s.\n", path.c_str(), r.x1, r.y1,
                        r.x2, r.y2,
                        type == INTEL_IEEEFLOAT    ? "floats"
                        : type == INTEL_IEEEDOUBLE ? "doubles"
                                                   : "longs");
            det->width = r.width();
            det->height = r.height();
            det->num_t = 1;
            det->data_type = type;
            det->title = img->title;
            det->x_lab = img->x_label;
            det->y_lab = img->y_label;
            det->z_lab = img->z_label;
            det->aspect = img->aspect;
            det_set_date_time(det);
            // After a failed header the row loop does not start, because it tests `result`.
            if (det_write_header(det) != 0) {
                std::printf("Can't write DET file header.\n");
                result = 1;
            }
            // img_read_doubles fills a buffer of the caller, so it must hold a full row before the
            // loop.
            if (type == INTEL_IEEEDOUBLE) whole.words.resize(static_cast<std::size_t>(r.width()));
            // This is the type of the image, not of the file. For an integer image written as
            // floats the rows are read as integers, and det_write is told INTEL_INT32 for the row
            // while det->data_type says float.
            const bool ints = img->data_type == 1;
            const bool doubles = type == INTEL_IEEEDOUBLE;
            for (int y = r.y1; y <= r.y2 && result == 0; ++y) {
                // Null from whichever reader applies means that the row could not be read, and
                // ends the loop with result 1.
                const void *row =
                    doubles ? (img_read_doubles(img, r.x1, y, r.width(), whole.words.data())
                                   ? whole.words.data()
                                   : nullptr)
                    : ints  ? static_cast<const void *>(img->getintusr(img, r.x1, y, r.width()))
                            : img->getfloat(img, r.x1, y, r.width());
                if (!row) {
                    std::printf(ints ? "getint failed on line %d of image.\n"
                                     : "getfloat failed on line %d of image.\n",
                                y);
                    result = 1;
                } else if (det_write(det, 0, y - r.y1, r.width(), 1, row,
                                     doubles ? INTEL_IEEEDOUBLE
                                     : ints  ? INTEL_INT32
                                             : INTEL_IEEEFLOAT) != 0) {
                    std::printf("Write failed on line %d of image (errno %d).\n", y, errno);
                    result = 1;
                }
            }
        }
    }
    // Closing can fail too and then counts as a failed write, so it comes before the decision to
    // commit.
    if (det && det_fpclose(det) != 0) result = 1;
    if (!ftp) {
        // The stream belongs to `local`: kept only when all of it was written.
        if (result == 0 && !local.commit()) {
            std::printf("Can't write local file %s: %s\n", path.c_str(), local.why().c_str());
            result = 1;
        }
    } else {
        // fclose comes first because it sends the bytes still buffered in the stream; only then
        // may the data connection and the control connection be closed.
        std::fclose(stream);
    }
    if (ftp) {
        ftpCloseData(ftp);
        ftpClose(ftp);
    }
    std::printf("Finished writing data\n");
    return result;
}

// `pal` is the number of colours in use: pixel values run from 0 to pal - 1. The caller must scale
// its pixels to the same count.
int setup_tiff(TIFF *tif, int width, int height, const char *, int add_col, int pal,
               int invert_pal) {
    common_tags(tif, width, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    // With one row to a strip, each scanline written is a strip of its own.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1);
    resolution_tags(tif);
    if (!add_col) {
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        return 0;
    }
    // An 8-bit palette image needs 256 entries per channel, so those from `pal` upwards stay
    // white: 64 to 255 with 64 colours, 240 to 255 with 240. The library copies the arrays, so
    // they may go when this function returns.
    std::vector<std::uint16_t> red(256, 65535), green(256, 65535), blue(256, 65535);
    for (int j = 0; j < pal && j < 256; ++j) {
        int rr = 0, gg = 0, bb = 0;
        // Inverting mirrors the used part alone: with 240 colours, entry 0 takes colour 239 and
        // entry 239 takes colour 0.
        PALgetcol(invert_pal ? pal - 1 - j : j, &rr, &gg, &bb);
        // TIFF colour maps are 16 bits deep, so a component of 255 is stored as 65280.
        red[static_cast<std::size_t>(j)] = static_cast<std::uint16_t>(rr << 8);
        green[static_cast<std::size_t>(j)] = static_cast<std::uint16_t>(gg << 8);
        blue[static_cast<std::size_t>(j)] = static_cast<std::uint16_t>(bb << 8);
    }
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_PALETTE);
    TIFFSetField(tif, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
    return 0;
}

// A bound typed in the range form, an integer or (`real`) a number a
// float holds: an empty field reads as 0; text that is not one such number
// is refused on the error stream.
bool typed_bound(const char *which, const char *text, bool real, double &v) {
    long i = 0;
    // The type of the second argument picks the conversion, double or long. The FLT_MAX test
    // belongs to the `real` case: write_tiff narrows the bound to float, so 1E39 is refused here,
    // as are infinity and NaN, for which the comparison is false.
    if (real ? field_or_zero(text, v) && std::abs(v) <= FLT_MAX : field_or_zero(text, i)) {
        if (!real) v = static_cast<double>(i);
        return true;
    }
    std::fprintf(stderr, "write_tiff: absolute %s '%s' is not %s.\n", which, text,
                 real ? "a number" : "an integer");
    return false;
}

// Asks for an intensity range, maps it to the palette's pixel values and writes one byte per
// pixel. The form, the bounds and the width are all dealt with before the output is opened, so a
// cancelled or refused write does not touch an existing file.
int write_tiff(int inum, const char *name, int x1, int y1, int x2, int y2) {
    IMAGE *img = get_image(inum);
    if (!refresh_for_write(img)) return -1;
    const write_region r = order_region(img, x1, y1, x2, y2);
    // Taken before the float branch below changes the scaling, so that later returns put the old
    // one back.
    const saved_scaling saved(img);
    const image_in_use pin(img);
    const bool is_float = img->data_type == 3;
    whole_numbers whole{img, {}, {}};
    if (is_float) {
        DFloat fmax = 0, fmin = 0;
        if (img_fmaxmin(img, -1, &fmax, &fmin) != 0) {
            std::fprintf(stderr, "Error reading max / min\n");
            return 1;
        }
        // %g keeps six digits, so a default can lie slightly off the true extreme: 1234567 is
        // offered as 1.23457e+06. Elements that fall outside the range are clamped when the rows
        // are written.
        std::snprintf(min_default, sizeof min_default, "%g", static_cast<double>(fmin));
        std::snprintf(max_default, sizeof max_default, "%g", static_cast<double>(fmax));
    } else {
        std::int64_t imax = 0, imin = 0;
        if (!whole.range(imax, imin)) return 1;
        std::snprintf(min_default, sizeof min_default, "%lld", static_cast<long long>(imin));
        std::snprintf(max_default, sizeof max_default, "%lld", static_cast<long long>(imax));
    }
    if (pick_form(tf_form, nullptr) != 0) return 1;
    int pal = tf_form[kSixBit].selected ? 64 : 256;
    const int add_col = tf_form[kAddColour].selected;
    // Colour output uses 240 entries unless the 6-bit palette was chosen, which keeps its 64;
    // plain grey output uses all 256.
    if (add_col && pal == 256) pal = 240;
    double typed_min = 0, typed_max = 0;
    if (!typed_bound("min", min_out, is_float, typed_min) ||
        !typed_bound("max", max_out, is_float, typed_max))
        return 1;
    // The element values that become the first and the last pixel value: the typed bounds for an
    // integer image, 0 and pal - 1 for a float image, which is scaled while it is read.
    long imin = 0, imax = 0;
    if (is_float) {
        const float fmin = static_cast<float>(typed_min), fmax = static_cast<float>(typed_max);
        // Compared after narrowing, since two different typed numbers can become the same float: 1
        // and 1.00000001 both give 1, and the division below would be by zero.
        if (!(fmax > fmin)) {
            std::fprintf(stderr, "write_tiff: absolute max must be greater than absolute min.\n");
            return 1;
        }
        imin = 0;
        imax = pal - 1;
        // Maps fmin to 0 and fmax to pal - 1. For 2 to 6 with 240 colours, m is 239 / 4 = 59.75
        // and the offset -119.5, so 2 gives 0 and 6 gives 239.
        const float m = static_cast<float>(pal - 1) / (fmax - fmin);
        img->float2i_m = m;
        img->float2i_c = -fmin * m;
        img_invalidate_windows(img);
    } else {
        imin = static_cast<long>(typed_min);
        imax = static_cast<long>(typed_max);
    }
    // Keeps the divisor imax - imin in the pixel loop above zero. A float image always passes, as
    // its range is 0 to at least 63.
    if (imax <= imin) {
        std::fprintf(stderr, "write_tiff: absolute max must be greater than absolute min.\n");
        return 1;
    }
    // Checked before the file is made, so that no empty file stays.
    if (r.width() > kMaxWidth) {
        std::fprintf(stderr, "ERROR: Image too wide, require width < %d\n", kMaxWidth);
        return -1;
    }
    tiff_output out(name);
    TIFF *const tif = out.tif;
    if (!tif) {
        std::fprintf(stderr, "ERROR: Cannot open TIFF file %s: %s\n", name, out.why().c_str());
        return -1;
    }
    setup_tiff(tif, r.width(), r.height(), img->title, add_col, pal, tf_form[kInvert].selected);
    std::vector<unsigned char> line(static_cast<std::size_t>(r.width()));
    int result = 0;
    for (int y = r.y1; y <= r.y2; ++y) {
        // A float image's elements come scaled to the palette already.
        const std::int64_t *d = whole.read(r.x1, y, r.width());
        if (!d) {
            std::printf("Error getting data\n");
            result = 1;
            break;
        }
        for (int i = 0; i < r.width(); ++i) {
            // Elements below or above the range take the first or the last pixel value instead of
            // wrapping round in a byte.
            const long v = static_cast<long>(std::clamp<std::int64_t>(d[i], imin, imax));
            // Integer division rounds down: for a range of 100 to 1100 and 256 greys, 600 gives
            // 255 * 500 / 1000 = 127. For a float image the multiplier and the divisor are equal,
            // so the scaled element passes unchanged.
            line[static_cast<std::size_t>(i)] =
                static_cast<unsigned char>((pal - 1) * (v - imin) / (imax - imin));
        }
        // File rows count from 0 whatever the region's first row is. Returning here skips
        // commit(), so the replacement is not made.
        if (TIFFWriteScanline(tif, line.data(), static_cast<std::uint32_t>(y - r.y1), 0) != 1) {
            std::fprintf(stderr, "Cannot write data to %s: %s\n", name, std::strerror(errno));
            return 1;
        }
    }
    if (result != 0) return result; // the old file stays
    if (!out.commit()) {
        std::fprintf(stderr, "Cannot write data to %s: %s\n", name, out.why().c_str());
        return 1;
    }
    std::printf("Finished writing data\n");
    return result;
}

// `colortabmax` is the top of the 17-step colour table and has to fit in 16 bits; write_gel passes
// at most 65534. The GEL tags must be registered before the file is opened.
int setup_gel(TIFF *tif, int width, int height, const char *title, int colortabmax, int x1, int y1,
              int x2, int y2) {
    common_tags(tif, width, height);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB);
    // The whole image forms a single strip.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    resolution_tags(tif);
    TIFFSetField(tif, GEL_TAG_LABNAME, "Quillmoor LAB");
    // Longer text is cut to 139 characters by snprintf.
    char info[140];
    if (x1 != 0 || y1 != 0)
        std::snprintf(info, sizeof info, "Region (%d,%d) to (%d,%d) of %s\n", x1, y1, x2, y2,
                      title);
    else
        std::snprintf(info, sizeof info, "%s", title);
    TIFFSetField(tif, GEL_TAG_SAMPLEINFO, info);
    TIFFSetField(tif, GEL_TAG_PREPDATE, "Prep date ...");
    TIFFSetField(tif, GEL_TAG_PREPTIME, "Prep time");
    TIFFSetField(tif, GEL_TAG_FILEUNITS, "Counts");
    // Seventeen evenly spaced levels from 0 to colortabmax, both ends included: for 32767 they
    // begin 0, 2047, 4095 and end with 32767.
    std::uint16_t table[17];
    for (int i = 0; i < 17; ++i)
        table[i] = static_cast<std::uint16_t>(std::int64_t{colortabmax} * i / 16);
    TIFFSetField(tif, GEL_TAG_COLORTABLE, 17, table);
    return 0;
}

// Writes 16-bit pixels in one of two encodings: values as they are when the maximum fits,
// otherwise scaled square roots, with the factor needed to undo them stored in the file. Float
// images are first scaled to integers that fit, so they take the first way.
int write_gel(int inum, const char *name, int x1, int y1, int x2, int y2) {
    IMAGE *img = get_image(inum);
    if (!refresh_for_write(img)) return -1;
    const write_region r = order_region(img, x1, y1, x2, y2);
    const image_in_use pin(img);
    std::int64_t imax = 0, imin = 0;
    whole_numbers whole{img, {}, {}};
    if (img->data_type == 3) {
        DFloat fmax = 0, fmin = 0;
        if (img_fmaxmin(img, -1, &fmax, &fmin) != 0) {
            std::fprintf(stderr, "Error measuring max / min \n");
            return 1;
        }
        std::printf("Measured %g < image < %g\n", static_cast<double>(fmin),
                    static_cast<double>(fmax));
        // A positive image whose minimum is below a tenth of its maximum is scaled from zero,
        // which keeps pixel values proportional to the data: 5 to 100 is treated as 0 to 100,
        // while 20 to 100 keeps its minimum.
        if (fmin > 0 && fmax > 0 && 0.1f * fmax > fmin) fmin = 0;
        // A flat image is spread over a range of one.
        const float span = fmax > fmin ? fmax - fmin : 1.0f;
        // Maps fmin to 0 and fmax to 65534. For 20 to 100, m is 65534 / 80 = 819.175 and the
        // offset -16383.5.
        const float m = 65534.0f / span;
        img->float2i_m = m;
        img->float2i_c = -fmin * m;
        img_invalidate_windows(img);
        // Just at the limit tested below, so a float image is not written as square roots.
        imax = 65534;
        std::printf(
            "This is a floating point image.\nScaling to ints using disp = %g * data + %g\n",
            img->float2i_m, img->float2i_c);
        // The scaling has changed since the first refresh, so the image is refreshed again before
        // rows are read; it may also have gone, which gives -1 as before.
        if (!refresh_for_write(img)) return -1;
    } else {
        if (!whole.range(imax, imin)) return 1;
        std::printf("Measured min = %lld, max = %lld\n", static_cast<long long>(imin),
                    static_cast<long long>(imax));
    }
    // Checked before the file is made, so that no empty file stays.
    if (r.width() > kMaxWidth) {
        std::fprintf(stderr, "ERROR: Image too wide, require width < %d\n", kMaxWidth);
        return 1;
    }
    // Comes before the open so that the new handle accepts the GEL_TAG_ fields.
    gel_register_tags();
    tiff_output out(name);
    TIFF *const tif = out.tif;
    if (!tif) {
        std::fprintf(stderr, "ERROR: Cannot open gel file %s: %s\n", name, out.why().c_str());
        return 1;
    }
    const bool square_root = imax > 65534;
    double scaleup = 1.0;
    if (!square_root) {
        setup_gel(tif, r.width(), r.height(), img->title, static_cast<int>(imax), r.x1, r.y1, r.x2,
                  r.y2);
        TIFFSetField(tif, GEL_TAG_FILETAG, 1u);
        TIFFSetField(tif, TIFFTAG_MINSAMPLEVALUE, 0);
        TIFFSetField(tif, TIFFTAG_MAXSAMPLEVALUE, static_cast<std::uint16_t>(imax));
        TIFFSetField(tif, GEL_TAG_SCALEPIXEL, 1.0);
    } else {
        setup_gel(tif, r.width(), r.height(), img->title, 32767, r.x1, r.y1, r.x2, r.y2);
        TIFFSetField(tif, GEL_TAG_FILETAG, 2u);
        // The constant is 32767 squared, so the largest value is stored as 32767. With a maximum
        // of 1000000 the factor is about 1073.68, and 250000 is stored as 16383, the square root
        // of 268419072 rounded down.
        scaleup = 1073676289.0 / static_cast<double>(imax);
        std::printf("Scaleup = %g\n", scaleup);
        std::printf("Scale down = %g\n", 1 / scaleup);
        TIFFSetField(tif, TIFFTAG_MINSAMPLEVALUE, 0);
        TIFFSetField(tif, TIFFTAG_MAXSAMPLEVALUE, 32767);
        // Squaring a pixel and multiplying by this gives the value back, less the rounding: 16383
        // yields about 249985 for the 250000 above.
        TIFFSetField(tif, GEL_TAG_SCALEPIXEL, 1 / scaleup);
    }
    std::vector<std::uint16_t> line(static_cast<std::size_t>(r.width()));
    int result = 0;
    for (int y = r.y1; y <= r.y2; ++y) {
        const std::int64_t *d = whole.read(r.x1, y, r.width());
        if (!d) {
            std::printf("Error getting data\n");
            result = 1;
            break;
        }
        for (int i = 0; i < r.width(); ++i) {
            // Zero stays in place for elements that are not positive when square roots are
            // written.
            std::uint16_t s = 0;
            if (!square_root)
                s = static_cast<std::uint16_t>(d[i]);
            else if (d[i] > 0) // no square root of a negative value
                s = static_cast<std::uint16_t>(std::sqrt(static_cast<double>(d[i]) * scaleup));
            line[static_cast<std::size_t>(i)] = s;
        }
        if (TIFFWriteScanline(tif, line.data(), static_cast<std::uint32_t>(y - r.y1), 0) != 1) {
            std::fprintf(stderr, "Cannot write data to %s: %s\n", name, std::strerror(errno));
            return 1;
        }
    }
    if (result != 0) return result; // the old file stays
    // The new file takes the old one's place here, after the last row; a failure up to this point
    // leaves the old file as it was.
    if (!out.commit()) {
        std::fprintf(stderr, "Cannot write data to %s: %s\n", name, out.why().c_str());
        return 1;
    }
    std::printf("Finished writing data\n");
    return result;
}
