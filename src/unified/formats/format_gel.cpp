// Gel output format: a 16-bit TIFF image carrying the gel private tags,
// written with libtiff into a private temporary file and then copied to
// the sink.

#include "common/unique_fd.h"
#include "session_api/session_api.h"
#include "unified/formats/unif_format.h"
#include "unified/handles/unif_types.h"

#include <tiffio.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// The gel private tags; libtiff does not know them, so they are merged
// into every TIFF the process opens.
constexpr ttag_t kFileTag = 33445, kScalePixel = 33446, kColorTable = 33447, kLabName = 33448,
                 kSampleInfo = 33449, kPrepDate = 33450, kPrepTime = 33451, kFileUnits = 33452;

// Writable arrays, because the name member of TIFFFieldInfo is a plain char pointer, to which a
// string literal does not convert. They have static storage, so the pointers in kGelFields stay
// good for the life of the process.
char kNameFileTag[] = "MDFileTag", kNameScalePixel[] = "MDScalePixel",
     kNameColorTable[] = "MDColorTable", kNameLabName[] = "MDLabName",
     kNameSampleInfo[] = "MDSampleInfo", kNamePrepDate[] = "MDPrepDate",
     kNamePrepTime[] = "MDPrepTime", kNameFileUnits[] = "MDFileUnits";

// Each row gives tag, read count, write count, type, field bit, whether the tag may change once
// writing has begun, whether a count is passed, and name. Only kColorTable passes a count, so its
// TIFFSetField call takes 17 and then the array, while the text tags take just a string.
const TIFFFieldInfo kGelFields[] = {
    {kFileTag, 1, 1, TIFF_LONG, FIELD_CUSTOM, 1, 0, kNameFileTag},
    {kScalePixel, 1, 1, TIFF_RATIONAL, FIELD_CUSTOM, 1, 0, kNameScalePixel},
    {kColorTable, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_SHORT, FIELD_CUSTOM, 1, 1, kNameColorTable},
    {kLabName, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_ASCII, FIELD_CUSTOM, 1, 0, kNameLabName},
    {kSampleInfo, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_ASCII, FIELD_CUSTOM, 1, 0, kNameSampleInfo},
    {kPrepDate, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_ASCII, FIELD_CUSTOM, 1, 0, kNamePrepDate},
    {kPrepTime, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_ASCII, FIELD_CUSTOM, 1, 0, kNamePrepTime},
    {kFileUnits, TIFF_VARIABLE, TIFF_VARIABLE, TIFF_ASCII, FIELD_CUSTOM, 1, 0, kNameFileUnits},
};

// The extender installed before ours, or null if there was none. gel_tag_extender hands on to it,
// so that tags registered by another user of libtiff keep working.
TIFFExtendProc g_parent_extender = nullptr;

// Runs when libtiff sets up the default directory of a TIFF, and adds the gel fields which that
// TIFF lacks.
void gel_tag_extender(TIFF *tif) {
    for (const auto &field : kGelFields) {
        // Merged one by one, so that a tag which is already defined keeps its definition and does
        // not hold back the others.
        if (!TIFFFindField(tif, field.field_tag, TIFF_ANY)) TIFFMergeFieldInfo(tif, &field, 1);
    }
    if (g_parent_extender) g_parent_extender(tif);
}

// Installs the extender once per process. A second installation would get gel_tag_extender back as
// its own parent, and the extender would then call itself without end.
void register_gel_tags() {
    static std::once_flag once;
    std::call_once(once, [] { g_parent_extender = TIFFSetTagExtender(gel_tag_extender); });
}

// TIFFClose also writes what is still pending and closes the descriptor that TIFFFdOpen was given.
struct TiffCloser {
    void operator()(TIFF *tif) const { TIFFClose(tif); }
};

// What a gel read keeps.  The temporary file is unlinked as soon as it is
// made; `file` keeps it readable until the copy to the sink is done.
struct GelState : UnifFormatState {
    std::unique_ptr<TIFF, TiffCloser> tif;
    // The TIFF works on a duplicate of this descriptor, so closing the TIFF leaves this one open
    // for copy_to_sink.
    ko::unique_fd file;
    // Used for messages only; the path no longer exists when this is set.
    std::string name;
    int width = 0, height = 0;
    // Also the index of the next scan line to write.
    int lines_written = 0;
    std::vector<std::uint16_t> row; // the scan line being filled
    std::size_t row_fill = 0;
};

// The cast holds because gel_start is what puts a state into a record running these operations.
// Null after a failed start and once gel_stop is done.
GelState *gel_of(UnifFormat *f) {
    return static_cast<GelState *>(f->state.get());
}

// The calls are chained with &&, so the first refused tag ends the work and gives false. The
// private tags are accepted only if register_gel_tags ran before the TIFF was opened.
bool set_gel_tags(TIFF *tif, int width, int height) {
    std::uint16_t colours[17];
    // Integer steps of a sixteenth of the range: 0, 4095, 8191 and so on up to 61439 for i = 15;
    // entry 16 closes the table at full scale.
    for (int i = 0; i < 16; ++i) colours[i] = static_cast<std::uint16_t>(i * 65535 / 16);
    colours[16] = 65535;
    // StripByteCounts (width x height x 2, one strip) is computed by libtiff
    // from RowsPerStrip; it cannot be set.  The old SubfileType (255) is
    // dropped by libtiff and so not set.
    bool ok =
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0) && TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width) &&
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height) &&
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16) &&
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
        TIFFSetField(tif, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB) &&
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height) &&
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) &&
        TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
        TIFFSetField(tif, TIFFTAG_XRESOLUTION, 114.0) &&
        TIFFSetField(tif, TIFFTAG_YRESOLUTION, 114.0) &&
        TIFFSetField(tif, TIFFTAG_SOFTWARE, "Vadozov ovuz avedod") &&
        TIFFSetField(tif, TIFFTAG_HOSTCOMPUTER, "OS9-680x0 system") &&
        TIFFSetField(tif, kLabName, "Quillmoor LAB") &&
        TIFFSetField(tif, kSampleInfo, "Sample info goes here") &&
        TIFFSetField(tif, kPrepDate, "Prep date ...") &&
        TIFFSetField(tif, kPrepTime, "Prep time") && TIFFSetField(tif, kFileUnits, "Counts") &&
        TIFFSetField(tif, kColorTable, 17, colours) &&
        TIFFSetField(tif, kFileTag, std::uint32_t{1}) &&
        TIFFSetField(tif, TIFFTAG_MINSAMPLEVALUE, 0) &&
        TIFFSetField(tif, TIFFTAG_MAXSAMPLEVALUE, 65535) && TIFFSetField(tif, kScalePixel, 1.0);
    return ok;
}

// Prepares the temporary TIFF with its tags but no pixels. The state enters the record only after
// the last step has succeeded; on an earlier return the local owners close what was opened, and
// gel_write and gel_stop then answer -1.
int gel_start(UnifFormat *f, int, int, int, int dx, int dy, int dt, int data_type,
              UnifOutput *output, int) {
    f->state.reset();
    f->nx = dx;
    f->ny = dy;
    f->nt = dt;
    f->output = output;
    if (data_type != UNIF_SHORT) {
        sv_printf(output->cn, "! Unified library cannot supply 16-bit sized information.\n");
        return -1;
    }
    f->data_type = data_type;
    f->size = 2;
    // Folds the long axes of the region into an image: 512 x 512 x 1 gives 512 by 512, 512 x 1 x
    // 100 gives width 512 and height 100, 1 x 256 x 40 gives width 256 and height 40. This relies
    // on max_dimension = 2, since with three long axes dt would be ignored.
    int width = dx == 1 ? dy : dx;
    int height = (dx == 1 || dy == 1) ? dt : dy;
    if (width < 1 || height < 1) {
        sv_printf(output->cn, "! A GEL image of %d x %d pixels cannot be written.\n", width,
                  height);
        return -1;
    }
    // Must come before TIFFFdOpen, which is when libtiff runs the extender for the new TIFF.
    register_gel_tags();

    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    // mkstemp replaces the X characters in place, so from then on name holds the real path.
    std::string name = (dir / "ko_gel_XXXXXX").string();
    ko::unique_fd file(mkstemp(name.data()));
    // A second descriptor for libtiff to own. Both share one file offset, hence the rewind in
    // copy_to_sink.
    ko::unique_fd for_tiff(file ? dup(file.get()) : -1);
    TIFF *tif = for_tiff ? TIFFFdOpen(for_tiff.get(), name.c_str(), "w") : nullptr;
    // Done whether or not the TIFF was opened, so no later return can leave the file behind.
    if (file) unlink(name.c_str());
    if (!tif) {
        sv_printf(output->cn, "! Cannot open temporary TIFF file for output.\n");
        return -1;
    }
    for_tiff.release(); // TIFFClose closes it
    auto gel = std::make_unique<GelState>();
    gel->tif.reset(tif);
    if (!set_gel_tags(tif, width, height)) {
        sv_printf(output->cn, "! Cannot set the GEL tags of the temporary TIFF file.\n");
        return -1;
    }
    gel->file = std::move(file);
    gel->name = name;
    gel->width = width;
    gel->height = height;
    gel->row.assign(static_cast<std::size_t>(width), 0);
    f->state = std::move(gel);
    return 0;
}

// The elements of the region arrive in raster order (x, then y, then t,
// axes of length 1 dropped), so they fill the image's scan lines in turn,
// whether a block holds whole rows or only part of one.
int gel_write(UnifFormat *f, const void *data, int dx, int dy, int dt) {
    GelState *gel = gel_of(f);
    if (!gel || !gel->tif || dx < 0 || dy < 0 || dt < 0) return -1;
    const int cn = f->output->cn;
    const auto *src = static_cast<const unsigned char *>(data);
    std::size_t left =
        static_cast<std::size_t>(dx) * static_cast<std::size_t>(dy) * static_cast<std::size_t>(dt);
    const std::size_t width = gel->row.size();
    while (left > 0) {
        // Takes no more than the current line can hold. With a width of 512, row_fill at 500 and
        // 100 elements left, 12 finish this line and the next pass puts 88 into a new one.
        std::size_t n = std::min(left, width - gel->row_fill);
        std::memcpy(gel->row.data() + gel->row_fill, src, n * 2);
        src += n * 2;
        left -= n;
        gel->row_fill += n;
        // A line that is still short means the block is used up; the next call goes on filling it.
        if (gel->row_fill < width) break;
        // A full line past the image height means more data came than gel_start was told of.
        // row_fill stays at width, so further non-empty blocks fail here too.
        if (gel->lines_written >= gel->height) {
            sv_printf(cn, "! Programming error in SERVER/unifgel at line %d.\n", __LINE__);
            sv_printf(cn, "! Scan lines in the image: %d  Scan lines written: %d.\n", gel->height,
                      gel->lines_written + 1);
            return -1;
        }
        if (TIFFWriteScanline(gel->tif.get(), gel->row.data(),
                              static_cast<std::uint32_t>(gel->lines_written), 0) < 0) {
            sv_printf(cn, "! TIFFWriteScanline failed on line %d.\n", gel->lines_written);
            return -1;
        }
        ++gel->lines_written;
        gel->row_fill = 0;
    }
    return 0;
}

int copy_to_sink(const GelState &gel, UnifOutput *output) {
    const int cn = output->cn;
    // The offset stands where libtiff left it, so the copy has to rewind first.
    if (lseek(gel.file.get(), 0, SEEK_SET) != 0) {
        sv_printf(cn, "! Failed to re-read temporary file %s.\n", gel.name.c_str());
        return -1;
    }
    char block[4096];
    for (;;) {
        ssize_t n = read(gel.file.get(), block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            sv_printf(cn, "! Failed to re-read temporary file %s.\n", gel.name.c_str());
            return -1;
        }
        if (n == 0) return 0;
        if (output->write(block, static_cast<int>(n)) < 0) {
            sv_printf(cn, "! Failed when writing GEL to output.\n");
            return -1;
        }
    }
}

// Only a complete image that was flushed without error reaches the sink. The state is dropped in
// each of these cases, so a second stop returns -1.
int gel_stop(UnifFormat *f, int error) {
    GelState *gel = gel_of(f);
    if (!gel || !gel->tif) return -1;
    const int cn = f->output->cn;
    int rc = 0;
    if (error) {
        rc = 0; // the read has reported its failure; the file is dropped
    } else if (gel->lines_written < gel->height) {
        sv_printf(cn, "! Programming error in SERVER/unifgel at line %d.\n", __LINE__);
        sv_printf(cn, "! Total scan lines: %d  Wrote: %d.\n", gel->height, gel->lines_written);
        rc = -1;
    } else if (!TIFFFlush(gel->tif.get())) {
        sv_printf(cn, "! Cannot complete the temporary TIFF file %s.\n", gel->name.c_str());
        rc = -1;
    } else {
        // Closing comes after TIFFFlush, because TIFFClose returns nothing and could not report a
        // failed write, and before the copy, so that the file is finished when it is read back.
        gel->tif.reset();
        rc = copy_to_sink(*gel, f->output);
    }
    f->state.reset(); // the temporary file goes with it
    return rc;
}

// Conversion to UNIF_SHORT matches the type check in gel_start. No swapping is asked for, as
// libtiff writes in host byte order and records that order in the TIFF header.
constexpr UnifFormatOps kGel{.type = UnifFormatType::Gel,
                             .startfn = gel_start,
                             .stopfn = gel_stop,
                             .writefn = gel_write,
                             .needs_conversion = 1,
                             .data_type_required = UNIF_SHORT,
                             .swapping = UnifSwapping::none,
                             .max_dimension = 2,
                             .transpose_read = 0};

} // namespace

// Assigns the operations part only; sink, sizes and state in the record stay as they are.
void gel_setup_format(UnifFormat *f) {
    static_cast<UnifFormatOps &>(*f) = kGel;
}
