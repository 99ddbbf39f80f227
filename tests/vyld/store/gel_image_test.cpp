// TIFF and gel files as images, in the test's process: each depth of
// sample and RGB, runs across rows, gel files of both encodings (and a
// scaled value beyond 32 bits), a file opened twice, and files refused with
// their message, no image and no open file.  Fixtures are written with
// libtiff here.

#include "ko_test/tempdir.h"
#include "vyld/frame/program.h"
#include "vyld/store/gel_image.h"
#include "vyld/store/image.h"

#include <climits>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <tiffio.h>
#include <unistd.h>
#include <vector>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Writes small TIFF and gel files with libtiff, opens them as images and compares the pixels with
// values worked out by hand. `write_tiff` builds a fixture from raw scan lines, the fixture's
// `open` captures the messages and returns the image, and `row_of` copies a row out for
// comparison. The image table is shared by the tests, so the fixture discards what is left after
// each one. Loops that reuse a file name also discard inside the loop, since opening a path that
// is still held returns the existing image.
std::string captured_stdout() {
    std::fflush(stdout);
    return GetCapturedStdout();
}

int image_count() {
    int n = 0;
    for (IMAGE *img : images) n += img != nullptr;
    return n;
}

// The system hands out the lowest unused descriptor, so this number moves when a file is left
// open. If it was 5 before and something still holds 5, the next call gives 6.
int free_fd() {
    const int fd = ::open("/dev/null", O_RDONLY);
    ::close(fd);
    return fd;
}

// In the cases below `md` selects the encoding, 2 for square root and 128 for linear, and `scale`
// multiplies the decoded sample.
struct Gel {
    std::uint32_t md;
    double scale;
};

// A TIFF of the given shape whose scan lines are `rows` (bytes as stored),
// with gel tags when `gel` is given.
void write_tiff(const std::filesystem::path &p, int width, int bits, int samples,
                const std::vector<std::vector<unsigned char>> &rows, const Gel *gel = nullptr) {
    // The gel tags must be known to libtiff before the file is opened, or setting them further
    // down would fail.
    gel_register_tags();
    TIFF *t = TIFFOpen(p.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, static_cast<int>(rows.size()));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
    // Samples of a pixel lie side by side, so an RGB row of 2 pixels is 6 bytes in the order R, G,
    // B, R, G, B.
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
    // With two rows to a strip, a three-row image is stored in two strips.
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
    TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, "made by the test");
    if (gel) {
        TIFFSetField(t, GEL_TAG_FILETAG, gel->md);
        TIFFSetField(t, GEL_TAG_SCALEPIXEL, gel->scale);
    }
    for (std::size_t r = 0; r < rows.size(); ++r) {
        // libtiff takes a writable buffer and may alter it, so it gets a copy. The row must hold a
        // full scan line, rounded up to whole bytes: 10 pixels of 1 bit need 2 bytes.
        std::vector<unsigned char> line = rows[r];
        ASSERT_EQ(TIFFWriteScanline(t, line.data(), static_cast<std::uint32_t>(r), 0), 1);
    }
    TIFFClose(t);
}

// The bytes are in the machine's own order, which is also the order libtiff uses for a file opened
// with plain "w".
std::vector<unsigned char> words16(std::initializer_list<std::uint16_t> v) {
    std::vector<unsigned char> b(v.size() * 2);
    std::memcpy(b.data(), std::data(v), b.size());
    return b;
}

std::vector<DLong> row_of(IMAGE *img, int y) {
    const DLong *p = img->getintusr(img, 0, y, img->num_x);
    // An empty result makes the comparison in the caller fail with a readable message instead of
    // reading through a null pointer.
    if (!p) return {};
    return {p, p + img->num_x};
}

struct GelImages : ::testing::Test {
    ko_test::TempDir dir;
    void SetUp() override {
        // These limits are filled in only when nothing has set them yet; 256 << 20 is 268435456
        // bytes.
        if (glob_maxbuff <= 0) glob_maxbuff = 1 << 20;
        if (max_ram_to_use <= 0) max_ram_to_use = 256 << 20;
    }
    void TearDown() override {
        for (int i = 0; i < VY_MAX_IMAGES; ++i)
            if (images[i]) img_discard(i);
    }
    IMAGE *open(const std::filesystem::path &p, std::string *out = nullptr) {
        CaptureStdout();
        const int inum = gel_defimg(p.c_str(), 4);
        const std::string o = captured_stdout();
        if (out) *out = o;
        return get_image(inum);
    }
};

TEST_F(GelImages, EverySampleDepthReadsItsPixels) {
    struct Case {
        const char *what;
        int width, bits, samples;
        std::vector<std::vector<unsigned char>> rows;
        std::vector<std::vector<DLong>> want;
    };
    // Samples narrower than a byte are packed from the high bit down: 0x1b is 00 01 10 11, giving
    // 0, 1, 2, 3. RGB pixels become the mean of their samples, cut to an integer: (255 + 255 +
    // 254) / 3 gives 254. The 32-bit rows list the lowest byte first, so they suit a little-endian
    // machine.
    const Case cases[] = {
        // Width 10: the last 6 bits of each row's second byte are ignored.
        {"1 bit",
         10,
         1,
         1,
         {{0xa5, 0xff}, {0x01, 0x40}},
         {{1, 0, 1, 0, 0, 1, 0, 1, 1, 1}, {0, 0, 0, 0, 0, 0, 0, 1, 0, 1}}},
        {"2 bits", 5, 2, 1, {{0x1b, 0xc0}, {0xe4, 0x00}}, {{0, 1, 2, 3, 3}, {3, 2, 1, 0, 0}}},
        {"4 bits", 3, 4, 1, {{0x12, 0xf0}, {0x0e, 0x70}}, {{1, 2, 15}, {0, 14, 7}}},
        {"8 bits", 3, 8, 1, {{0, 128, 255}, {7, 8, 9}}, {{0, 128, 255}, {7, 8, 9}}},
        {"8-bit RGB",
         2,
         8,
         3,
         {{10, 20, 30, 255, 255, 254}, {0, 0, 2, 3, 3, 3}},
         {{20, 254}, {0, 3}}},
        {"16 bits", 2, 16, 1, {words16({65535, 1}), words16({32768, 0})}, {{65535, 1}, {32768, 0}}},
        {"32 bits", 1, 32, 1, {{0xff, 0xff, 0xff, 0x7f}, {0x01, 0, 0, 0}}, {{INT_MAX}, {1}}},
    };
    for (const Case &c : cases) {
        const auto p = dir / "t.tif";
        write_tiff(p, c.width, c.bits, c.samples, c.rows);
        std::string out;
        IMAGE *img = open(p, &out);
        ASSERT_NE(img, nullptr) << c.what << out;
        EXPECT_EQ(img->num_x, c.width) << c.what;
        EXPECT_EQ(img->num_y, 2) << c.what;
        EXPECT_EQ(img->disp_type, 1) << c.what;
        EXPECT_EQ(row_of(img, 0), c.want[0]) << c.what;
        EXPECT_EQ(row_of(img, 1), c.want[1]) << c.what;
        EXPECT_NE(out.find("Reading " + p.string() + ": TIFF file, " + std::to_string(c.width) +
                           " x 2, " + std::to_string(c.bits) + " bits deep.\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("Image description made by the test\n"), std::string::npos);
        // Compares two truth values, so the warning must appear for the RGB case and must be
        // absent from the others.
        EXPECT_EQ(out.find("Sample per pixel =3 != 1, so display is not correct\n") !=
                      std::string::npos,
                  c.samples == 3)
            << c.what;
        // The next case writes to the same path and would be given this image again if it stayed
        // open.
        img_discard(img->inum);
    }
}

TEST_F(GelImages, RunsCrossRowsAndOneRowIsAGraph) {
    const auto p = dir / "wide.tif";
    std::vector<std::vector<unsigned char>> rows(3, std::vector<unsigned char>(10));
    // A pixel's value equals its element number, 10 x y + x, so a run that goes astray shows at
    // once.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 10; ++x) rows[y][x] = static_cast<unsigned char>(10 * y + x);
    write_tiff(p, 10, 8, 1, rows);
    IMAGE *img = open(p);
    ASSERT_NE(img, nullptr);
    // A run from the middle of row 0 into row 2, and a float run.
    const DLong *run = img->getintusr(img, 7, 0, 16);
    ASSERT_NE(run, nullptr);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(run[i], 7 + i);
    EXPECT_FLOAT_EQ(img->getfloat(img, 3, 2, 2)[1], 24.0f);
    EXPECT_STREQ(img->title, ("FILE = " + p.string()).c_str());

    // Opened again: the same image.
    std::string out;
    EXPECT_EQ(open(p, &out), img);
    EXPECT_NE(out.find("Already opened file '" + p.string() + "'\n"), std::string::npos);

    const auto one = dir / "one.tif";
    write_tiff(one, 4, 8, 1, {{1, 2, 3, 4}});
    IMAGE *graph = open(one);
    ASSERT_NE(graph, nullptr);
    // A single row gets display type 3, where the two-row images above get 1.
    EXPECT_EQ(graph->disp_type, 3);
}

TEST_F(GelImages, GelSamplesAreSquaredOrLinearAndScaled) {
    struct Case {
        Gel gel;
        std::uint16_t sample;
        DLong want;
    };
    // In the last case 65535 x 65535 x 1000 is about 4.3e12, far above INT_MAX, so the result must
    // stop at the limit and not wrap round.
    const Case cases[] = {
        {{2, 0.5}, 10, 50},            // square root encoded: 10 x 10 x 0.5
        {{128, 2.0}, 10, 20},          // linear
        {{2, 1000.0}, 65535, INT_MAX}, // beyond 32 bits: the largest integer
    };
    for (const Case &c : cases) {
        const auto p = dir / "g.gel";
        // The sample sits in opposite corners with zeros elsewhere, so swapped rows or columns
        // would be noticed.
        write_tiff(p, 2, 16, 1, {words16({c.sample, 0}), words16({0, c.sample})}, &c.gel);
        std::string out;
        IMAGE *img = open(p, &out);
        ASSERT_NE(img, nullptr) << out;
        EXPECT_NE(out.find("GEL file, 2 x 2, 16 bits deep.\n"), std::string::npos) << out;
        EXPECT_EQ(row_of(img, 0), (std::vector<DLong>{c.want, 0})) << c.sample;
        EXPECT_EQ(row_of(img, 1), (std::vector<DLong>{0, c.want})) << c.sample;
        img_discard(img->inum);
    }
}

TEST_F(GelImages, RefusedFilesLeaveNoImageAndNoOpenFile) {
    const Gel gel{2, 1.0};
    write_tiff(dir / "eight.gel", 2, 8, 1, {{1, 2}}, &gel);
    std::ofstream(dir / "text.tif") << "not a TIFF file at all\n";
    struct Case {
        std::string name, message;
    };
    const Case cases[] = {
        {"eight.gel", "in read_gel: Can only read 16 bit GEL files.\n"},
        {"missing.tif", "in read_gel: Error opening file " + (dir / "missing.tif").string()},
        {"text.tif", "in read_gel: Error opening file " + (dir / "text.tif").string()},
    };
    // Taken after the fixtures are written and while no capture is running, as is the second
    // reading at the end, because a capture holds descriptors of its own.
    const int before = free_fd();
    for (const Case &c : cases) {
        CaptureStdout();
        CaptureStderr();
        EXPECT_EQ(gel_defimg((dir / c.name).c_str(), 4), -1) << c.name;
        // The two streams are joined so that the check does not depend on which one carries the
        // message.
        const std::string all = captured_stdout() + GetCapturedStderr();
        EXPECT_NE(all.find(c.message), std::string::npos) << all;
    }
    EXPECT_EQ(image_count(), 0);
    EXPECT_EQ(free_fd(), before);
}

} // namespace
