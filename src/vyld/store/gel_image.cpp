// TIFF and gel files as images.

#include "vyld/store/gel_image.h"

#include "common/user_file.h"

#include "vyld/forms/file_chooser.h"
#include "vyld/frame/program.h"
#include "vyld/store/file_image.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <tiffio.h>

namespace {

// Turns TIFF and gel files into images whose pixels are fetched on demand through libtiff. Opening
// a file checks its directory, stores the open TIFF, a one-line buffer and the decoding settings
// in the image, and installs the read, update and discard operations. A later read asks the store
// for a window, decodes scan lines into the shared buffer and converts them to 32-bit integers
// there. The gel tags must be registered before a file is opened, because libtiff applies the
// extender while it sets up a new TIFF.
TIFFExtendProc parent_extender = nullptr;

void gel_extender(TIFF *tif) {
    // A count of -1 marks a variable length. Only the colour table passes its count explicitly, so
    // reading or writing that tag takes a count argument besides the values.
    static const TIFFFieldInfo gel_fields[] = {
        {GEL_TAG_FILETAG, 1, 1, TIFF_LONG, FIELD_CUSTOM, 1, 0, const_cast<char *>("MD_FileTag")},
        {GEL_TAG_SCALEPIXEL, 1, 1, TIFF_RATIONAL, FIELD_CUSTOM, 1, 0,
         const_cast<char *>("MD_ScalePixel")},
        {GEL_TAG_COLORTABLE, -1, -1, TIFF_SHORT, FIELD_CUSTOM, 1, 1,
         const_cast<char *>("MD_ColorTable")},
        {GEL_TAG_LABNAME, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0, const_cast<char *>("MD_LabName")},
        {GEL_TAG_SAMPLEINFO, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0,
         const_cast<char *>("MD_SampleInfo")},
        {GEL_TAG_PREPDATE, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0,
         const_cast<char *>("MD_PrepDate")},
        {GEL_TAG_PREPTIME, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0,
         const_cast<char *>("MD_PrepTime")},
        {GEL_TAG_FILEUNITS, -1, -1, TIFF_ASCII, FIELD_CUSTOM, 1, 0,
         const_cast<char *>("MD_FileUnits")},
    };
    TIFFMergeFieldInfo(tif, gel_fields, sizeof gel_fields / sizeof gel_fields[0]);
    // libtiff holds a single extender, so the one that was installed before is called from here;
    // without this its tags would be lost.
    if (parent_extender) parent_extender(tif);
}

// The pixel scale of a gel file; libtiff keeps a custom rational as a float
// or a double depending on its version.
double read_scale(TIFF *tif) {
    const TIFFField *fip = TIFFFieldWithTag(tif, GEL_TAG_SCALEPIXEL);
    // The size decides which variable libtiff may write into: eight bytes stored through a pointer
    // to a float would overrun it. A missing tag gives a scale of 1.0 on either path.
    if (fip && TIFFFieldSetGetSize(fip) == 8) {
        double d = 1.0;
        return TIFFGetField(tif, GEL_TAG_SCALEPIXEL, &d) ? d : 1.0;
    }
    float f = 1.0f;
    return TIFFGetField(tif, GEL_TAG_SCALEPIXEL, &f) ? static_cast<double>(f) : 1.0;
}

// Pixels first .. first + count - 1 of a scan line into out.
void convert(const unsigned char *buf, DLong *out, int first, int count, int type, int bits, int md,
             double scaling, int samples) {
    for (int i = 0; i < count; ++i) {
        const std::size_t p = static_cast<std::size_t>(first + i);
        DLong v = 0;
        // Gel samples are 16 bits wide. With encoding 2 a sample of 300 and a scale of 0.5 gives
        // 300 x 300 x 0.5 = 45000. Squares can pass the range of DLong (65535 squared is
        // 4294836225), so float_to_dlong limits the result.
        if (type == 1) {
            std::uint16_t s;
            std::memcpy(&s, buf + 2 * p, 2);
            double d = s;
            if (md == 2) d *= d;
            v = float_to_dlong(d * scaling);
        } else {
            switch (bits) {
            case 1:
                // Packed pixels start at the high bit of each byte. Pixel 10 is in byte 1, shifted
                // right by 7 - 2 = 5.
                v = (buf[p / 8] >> (7 - p % 8)) & 1;
                break;
            case 2:
                // Pixel 5 is in byte 1, shifted right by 6 - 2 = 4.
                v = (buf[p / 4] >> (6 - 2 * (p % 4))) & 3;
                break;
            case 4:
                // Even pixels take the high half of the byte, odd ones the low half.
                v = (buf[p / 2] >> (p % 2 ? 0 : 4)) & 15;
                break;
            case 8:
                // Three interleaved samples are averaged into one grey value: 30, 60 and 90 give
                // 60.
                if (samples == 3)
                    v = (buf[3 * p] + buf[3 * p + 1] + buf[3 * p + 2]) / 3;
                else
                    v = buf[p];
                break;
            case 16: {
                std::uint16_t s;
                std::memcpy(&s, buf + 2 * p, 2);
                v = s;
                break;
            }
            case 32:
                std::memcpy(&v, buf + 4 * p, 4);
                break;
            default:
                break;
            }
        }
        out[i] = v;
    }
}

int open_file(MainWin *mwp, const char *ext) {
    char name[FNAME_MAX] = {};
    const int r = get_fname(ext, name, mwp);
    if (r < 0) return 1;
    const int inum = gel_defimg(name, 4);
    // r doubles as the dimension handed to display_file; when it is 0 the image is opened but not
    // shown, and its number is returned.
    if (inum >= 0 && r > 0) return display_file(inum, r);
    return inum;
}

} // namespace

void gel_register_tags() {
    // The static initialiser makes this run once. A second registration would get gel_extender
    // back as the previous extender, and it would then call itself without end.
    static const bool registered = [] {
        parent_extender = TIFFSetTagExtender(gel_extender);
        return true;
    }();
    (void)registered;
}

void gel_to_int(const unsigned char *buffer, DLong *intbuf, int pixels, int type, int bits, int md,
                double scaling, int samples) {
    convert(buffer, intbuf, 0, pixels, type, bits, md, scaling, samples);
}

DLong *gel_getint(IMAGE *img, Coord x, Coord y, Coord num) {
    if (img->image_type != IMG_TYPE_TIFF) {
        std::printf("In read_gel, function gel_getint: asked to read image type %d\n",
                    img->image_type);
        return nullptr;
    }
    // Computed in 64 bits, since the store takes the element offset as an int and the product
    // could overflow before the range check.
    const std::int64_t off = x + std::int64_t{img->num_x} * y;
    if (off < 0 || off > INT32_MAX) return nullptr;
    DLong *out = nullptr;
    // Any result but 1 means there is nothing to fill: out is either the run already held or null.
    if (new_region(img, static_cast<int>(off), num, glob_maxbuff, &out) != 1) return out;
    auto &t = img->img_priv.tiff_file;
    auto *tif = static_cast<TIFF *>(t.tif);
    // The window may begin in the middle of a row. With num_x 1000 and int_base 2500 it starts at
    // row 2, column 500; the first pass converts at most 500 pixels and later rows start at column
    // 0.
    int row = img->int_base / img->num_x, col = img->int_base % img->num_x;
    int filled = 0;
    while (filled < img->int_size && row < img->num_y) {
        if (TIFFReadScanline(tif, t.buffer, static_cast<std::uint32_t>(row), 0) == -1) {
            std::printf("Error in read_gel: TIFFReadScanLine returned -1.\n");
            // The window is only partly filled here; if it stayed valid, a later read would take
            // the stale elements for pixels.
            img_invalidate_windows(img);
            return nullptr;
        }
        const int n = std::min(img->num_x - col, img->int_size - filled);
        convert(t.buffer, img->int_ptr + filled, col, n, t.type, t.bits, t.md_scaling, t.scaling,
                t.samples);
        filled += n;
        ++row;
        col = 0;
    }
    return out;
}

// The windows stay valid, so an update does not read the file again.
int gel_update(IMAGE *) {
    return 0;
}

int gel_discard(IMAGE *img) {
    auto &t = img->img_priv.tiff_file;
    if (t.tif) TIFFClose(static_cast<TIFF *>(t.tif));
    // Cleared pointers make a repeated discard harmless, and the null checks let it run on an
    // image whose opening stopped halfway.
    t.tif = nullptr;
    if (t.buffer) sffree(t.buffer);
    t.buffer = nullptr;
    return 0;
}

int gel_defimg(const char *name, int) {
    if (IMAGE *old = search_for_file(name, IMG_TYPE_TIFF, 0)) {
        std::printf("Already opened file '%s'\n", name);
        return old->inum;
    }
    gel_register_tags();
    // A regular file only, opened without waiting; TIFFClose closes it.
    std::string why;
    ko::unique_fd fd = ko::open_regular_file(name, why);
    TIFF *tif = fd ? TIFFFdOpen(fd.get(), name, "r") : nullptr;
    // Ownership of the descriptor passes to the TIFF only on success; otherwise unique_fd still
    // closes it.
    if (tif) fd.release();
    if (!tif) {
        std::fprintf(stderr, "in read_gel: Error opening file %s\n", name);
        std::fprintf(stderr, "Errno = %d\n", errno);
        return -1;
    }
    IMAGE *img = img_create();
    if (!img) {
        std::fprintf(stderr, "in read_gel: Error creating image.\n");
        std::fprintf(stderr, "Errno = %d\n", errno);
        TIFFClose(tif);
        return -1;
    }
    // From here the image owns the TIFF: discarding it closes the file.
    img->image_type = IMG_TYPE_TIFF;
    auto &t = img->img_priv.tiff_file;
    // Starts as a plain TIFF with one sample, scale 1.0 and no line buffer, so that gel_discard
    // finds defined pointers on every failure below.
    t = {tif, 0, 0, 1, 0, 1.0, nullptr};
    img->discard = gel_discard;
    auto failed = [&] {
        img_discard(img->inum);
        std::fflush(stdout);
        return -1;
    };
    save_file_details(name, img);
    std::uint32_t width = 0, length = 0;
    std::uint16_t bits = 0, samples = 1;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &length) ||
        !TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits)) {
        std::printf("in read_gel: TIFF directory does not contain required fields.\n");
        return failed();
    }
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    std::uint32_t md = 0;
    // The presence of this tag alone makes the file a gel file; its value selects the encoding.
    if (TIFFGetField(tif, GEL_TAG_FILETAG, &md)) {
        t.type = 1;
        t.md_scaling = static_cast<int>(md);
        t.scaling = read_scale(tif);
    }
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16 && bits != 32) {
        std::printf("in read_gel: Can't read a TIFF/GEL file with %d bits per sample.\n", bits);
        return failed();
    }
    if (t.type == 1 && bits != 16) {
        std::printf("in read_gel: Can only read 16 bit GEL files.\n");
        return failed();
    }
    // The product is taken in 64 bits, as 65536 x 65536 would wrap to 0 in 32. The limit keeps
    // every element offset within an int.
    if (width < 1 || length < 1 || std::uint64_t{width} * length > INT32_MAX) {
        std::printf("in read_gel: Cannot show an image of %u x %u pixels.\n", width, length);
        return failed();
    }
    std::printf("Reading %s: %s file, %d x %d, %d bits deep.\n", name, t.type ? "GEL" : "TIFF",
                static_cast<int>(width), static_cast<int>(length), bits);
    // The strings belong to libtiff and must not be freed here.
    char *text = nullptr;
    if (TIFFGetField(tif, TIFFTAG_DOCUMENTNAME, &text) && text)
        std::printf("Document name     %s\n", text);
    if (TIFFGetField(tif, TIFFTAG_IMAGEDESCRIPTION, &text) && text)
        std::printf("Image description %s\n", text);
    std::uint16_t compression = 0;
    if (TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression))
        std::printf("Compression type  %d\n", compression);
    std::uint32_t rows_per_strip = 0;
    if (TIFFGetField(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip))
        std::printf("Rows per strip    %d\n", static_cast<int>(rows_per_strip));
    // The scan line as libtiff reads it: whole bytes per row, every sample.
    const std::uint64_t line = TIFFScanlineSize64(tif);
    // sfmalloc takes its size as an int, so longer lines are refused before the cast.
    if (line == 0 || line > INT32_MAX) {
        std::printf("in read_gel: Cannot read scan lines of %llu bytes.\n",
                    static_cast<unsigned long long>(line));
        return failed();
    }
    t.buffer = static_cast<unsigned char *>(sfmalloc(static_cast<int>(line)));
    if (!t.buffer) {
        std::printf("in read_gel: No memory for a scan line of %d bytes.\n",
                    static_cast<int>(line));
        return failed();
    }
    // With the samples in planes of their own a scan line holds the first
    // sample only.
    std::uint16_t planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    t.bits = bits;
    // A separate plane has one sample per pixel in its line, so a count of 3 would make convert
    // read triples past the end of the buffer.
    t.samples = planar == PLANARCONFIG_SEPARATE ? 1 : samples;
    img->data_type = 1;
    img->num_x = static_cast<Coord>(width);
    img->num_y = static_cast<Coord>(length);
    // A single row is shown as a 1D curve, anything taller as 2D.
    img->disp_type = length == 1 ? 3 : 1;
    img_set_text(img->x_label, "X");
    img_set_text(img->y_label, "Y");
    img_set_text(img->z_label, "Counts");
    // The prefix takes 7 characters and the name at most 72, which fits the title field with its
    // terminator.
    std::snprintf(img->title, sizeof img->title, "FILE = %.72s", name);
    img->aspect = 1.0;
    img->version = 0;
    img->inc_type = 2;
    img->data_ptr = nullptr;
    img->getintusr = img->getintsys = img->getintonb = gel_getint;
    img->getfloat = img_int2flt;
    img->update = gel_update;
    if (samples > 1) std::printf("Sample per pixel =%d != 1, so display is not correct\n", samples);
    std::fflush(stdout);
    return img->inum;
}

int file_gel(MainWin *mwp) {
    return open_file(mwp, ".gel");
}

int file_tiff(MainWin *mwp) {
    return open_file(mwp, ".tif*");
}
