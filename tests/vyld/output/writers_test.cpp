// The image writers in the test's process, on data modules made by the
// test: raw longs, the three ASCII layouts, det files through the det
// reader, GEL and TIFF files through libtiff, and the failures each one
// reports (a read that fails part way, bad ranges, too wide images).

#include "files/detfile.h"
#include "forms/form_driver.h"
#include "ko_test/tempdir.h"
#include "module_writer.h"
#include "vyld/frame/options.h"
#include "vyld/output/write.h"
#include "vyld/output/write_state.h"
#include "vyld/store/gel_image.h"
#include "vyld/store/mod_image.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <tiffio.h>

namespace {

using namespace forms_test;
using ko_test::read_file;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;
using vyld_test::ModuleWriter;

// Ends the capture that CaptureStdout began and returns its text. The two must be called in pairs,
// because gtest aborts the program when a second capture of the same stream starts while one is
// still open.
std::string captured_stdout() {
    // Text still held in the C library's buffer has to reach the capture before it is closed.
    std::fflush(stdout);
    return GetCapturedStdout();
}

// Tests build modules with module(), which also shows them as images, then call a writer and
// compare the file's bytes or samples. The writers work on process-wide state (outname, images,
// reg_stack, the buffer limits), so SetUp and TearDown put that state in order around each test.
struct Writers : ::testing::Test {
    ko_test::TempDir dir;
    // Owns the modules behind the images for the whole test. A test can still reach the latest one
    // through modules.back() and change it under its image.
    std::vector<std::unique_ptr<ModuleWriter>> modules;
    void SetUp() override {
        gtkx::start();
        // The colours are loaded here because some tests raise the TIFF range form.
        load_form_colours();
        while (reg_stack >= 0) ms_oldreg();
        // Starts one fresh level after the loop above has popped whatever an earlier test left, so
        // reg_stack does not grow from test to test.
        ms_newreg();
        max_img_buffer = glob_maxbuff = 1 << 20;
        // Only a limit that is not positive is replaced, here by 268435456; one that is already
        // set stays as it is.
        if (max_ram_to_use <= 0) max_ram_to_use = 256 << 20;
    }
    void TearDown() override {
        // gtest runs TearDown before it destroys the fixture's members, so the images are
        // discarded while the modules they show still exist.
        for (int i = 0; i < VY_MAX_IMAGES; ++i)
            if (images[i]) img_discard(i);
        while (reg_stack >= 0) ms_oldreg();
    }
    // A 2D module of nx x ny whose element (x, y) is f(x, y), shown as an
    // image; its number.
    template <class T, class F> int module(int type, unsigned nx, unsigned ny, F f) {
        // Held by pointer, so a module keeps its address when the vector grows.
        modules.push_back(std::make_unique<ModuleWriter>(type, nx, ny));
        // The elements are filled in before mod_defimg below, so the image is defined on finished
        // data.
        ModuleWriter &m = *modules.back();
        for (unsigned y = 0; y < ny; ++y)
            for (unsigned x = 0; x < nx; ++x) m.set<T>(x, y, 0, static_cast<T>(f(x, y)));
        // Swallows what mod_defimg prints, so that it neither clutters the test log nor mixes with
        // the output a test checks later.
        CaptureStdout();
        const int inum = mod_defimg(m.name.c_str(), 1, DispModXY);
        captured_stdout();
        return inum;
    }
    // Sets the global outname, from which output_long and output_ascii take their destination;
    // write_det, write_gel and write_tiff are given a path instead. The returned pointer is
    // outname itself, so the next call overwrites the text behind it.
    const char *out(const std::string &file) {
        std::snprintf(outname, sizeof outname, "%s", (dir / file).c_str());
        return outname;
    }
};

// Reads the bytes as 32-bit integers in the machine's own order. The size is divided by 4 rounding
// down, so a stray tail of one to three bytes is dropped; callers check the element count
// themselves.
std::vector<std::int32_t> ints_of(const std::string &bytes) {
    std::vector<std::int32_t> v(bytes.size() / 4);
    std::memcpy(v.data(), bytes.data(), v.size() * 4);
    return v;
}

TEST_F(Writers, RawLongsOfWholeRowsAndOfRegions) {
    // 100000 elements: moved in blocks of 32768, 32768, 32768 and 1696.
    const int big =
        module<std::int32_t>(DATA_LONG, 1000, 100, [](int x, int y) { return 1000 * y + x; });
    // Must come before output_long, which has no path argument.
    out("whole.dat");
    CaptureStdout();
    // Four corners of -1 stand for the whole image, here and in the other writers.
    ASSERT_EQ(output_long(big, -1, -1, -1, -1, 0), 0);
    EXPECT_NE(captured_stdout().find("Finished writing data\n"), std::string::npos);
    const std::vector<std::int32_t> all = ints_of(read_file(outname));
    ASSERT_EQ(all.size(), 100000u);
    // The module is 1000 wide and holds 1000 * y + x, so each value equals its index in the file.
    // Steps of 997 sample 101 elements up to 99700 and touch all four blocks; the last block
    // begins at 98304.
    for (int i = 0; i < 100000; i += 997) EXPECT_EQ(all[static_cast<std::size_t>(i)], i);

    // Corners in either order; rows 7..8 whole, then a part of rows 1..2.
    out("rows.dat");
    CaptureStdout();
    // Columns 0..999 and rows 7..8 give 2 x 1000 elements, from 7000 to 8999, although the larger
    // corner is passed first.
    ASSERT_EQ(output_long(big, 999, 8, 0, 7, 0), 0);
    captured_stdout();
    const std::vector<std::int32_t> rows = ints_of(read_file(outname));
    ASSERT_EQ(rows.size(), 2000u);
    EXPECT_EQ(rows[0], 7000);
    EXPECT_EQ(rows[1999], 8999);
    out("part.dat");
    CaptureStdout();
    // Columns 10..12 of rows 1..2: each row contributes a piece of three, and the pieces follow
    // each other in the file without a gap.
    ASSERT_EQ(output_long(big, 12, 2, 10, 1, 0), 0);
    captured_stdout();
    EXPECT_EQ(ints_of(read_file(outname)),
              (std::vector<std::int32_t>{1010, 1011, 1012, 2010, 2011, 2012}));

    // The folder does not exist, so opening the file fails with error code 2 and the writer
    // returns -1.
    out("no/such/dir.dat");
    CaptureStdout();
    EXPECT_EQ(output_long(big, -1, -1, -1, -1, 0), -1);
    EXPECT_NE(captured_stdout().find("Can't open file " + std::string(outname) +
                                     ". Error code 2: No such file or directory\n"),
              std::string::npos);
}

TEST_F(Writers, AsciiLayouts) {
    // The value 10 * y + x shows its origin: 23 is column 3 of row 2. In the column layout a text
    // line holds one x with the rows side by side, so x = 1 gives "1 11 21".
    const int i5x3 = module<std::int32_t>(DATA_LONG, 5, 3, [](int x, int y) { return 10 * y + x; });
    // Quarters are exact in binary, so the expected text has no rounding digits.
    const int f5x3 = module<float>(DATA_FLOAT, 5, 3, [](int x, int y) { return x + 0.25f * y; });
    const int i5x11 =
        module<std::int32_t>(DATA_LONG, 2, 11, [](int x, int y) { return 10 * y + x; });
    // The titles are needed because options 1 and 2 begin with them.
    const std::string t = get_image(i5x3)->title, t11 = get_image(i5x11)->title;
    struct Case {
        int inum, x1, y1, x2, y2, option;
        std::string text;
    };
    // Option 0 is the plain layout, 1 the Excel one with tabs and line numbers, 2 the one with a
    // header. The header gives the size of the whole image, 5, 3, even when only columns 1..3 of
    // rows 0..1 are written. Excel's line numbers count lines, not columns: a region that starts
    // at column 2 still begins with 0.
    const Case cases[] = {
        {i5x3, -1, -1, -1, -1, 0, "0 10 20\n1 11 21\n2 12 22\n3 13 23\n4 14 24\n"},
        {i5x3, -1, -1, -1, -1, 1,
         "# " + t + "\n0\t0\t10\t20\n1\t1\t11\t21\n2\t2\t12\t22\n3\t3\t13\t23\n4\t4\t14\t24\n"},
        {i5x3, 3, 1, 1, 0, 2,
         "# Title  : " + t + "\n# X_label: XL\n# Y_label: YL\n# Size   : 5, 3\n1 11\n2 12\n3 13\n"},
        // One row: the row layout; Excel numbers the lines from 0.
        {i5x3, 2, 1, 4, 1, 1, "# " + t + "\n0\t12\n1\t13\n2\t14\n"},
        {i5x3, 2, 1, 4, 1, 0, "12\n13\n14\n"},
        {f5x3, 0, 1, 1, 2, 0, "0.25 0.5\n1.25 1.5\n"},
        // Eleven rows: Plain goes by rows, Excel keeps the columns.
        {i5x11, 0, 0, 0, 10, 0, "0\n10\n20\n30\n40\n50\n60\n70\n80\n90\n100\n"},
        {i5x11, 0, 0, 0, 10, 1, "# " + t11 + "\n0\t0\t10\t20\t30\t40\t50\t60\t70\t80\t90\t100\n"},
    };
    for (const Case &c : cases) {
        out("a.asc");
        CaptureStdout();
        ASSERT_EQ(output_ascii(c.inum, c.x1, c.y1, c.x2, c.y2, 0, c.option), 0);
        captured_stdout();
        EXPECT_EQ(read_file(outname), c.text) << c.option << " " << c.x1;
    }
}

// A fixed-point module (data types 40 to 47) is read as its words, tag
// bits and all: raw longs keep them as the integer read gives them.
TEST_F(Writers, RawLongsOfFixedPointModulesKeepTheirWords) {
    // The first and third words have their top bit set and would be negative as signed integers,
    // so a conversion or a clamp on the way would show.
    const std::uint32_t words[] = {0x80000400u, 0x00000c01u, 0xff0007ffu, 5u};
    // Only the two ends of the range of types are tried.
    for (const int type : {DATA_FIXED_FIRST, DATA_FIXED_LAST}) {
        SCOPED_TRACE(type);
        const int f = module<std::uint32_t>(type, 4, 1, [&](int x, int) { return words[x]; });
        out("f.dat");
        CaptureStdout();
        ASSERT_EQ(output_long(f, -1, -1, -1, -1, 0), 0);
        captured_stdout();
        const std::string raw = read_file(outname);
        ASSERT_EQ(raw.size(), sizeof words);
        // Bytes are compared, not numbers, since the point is that no bit changes.
        EXPECT_EQ(std::memcmp(raw.data(), words, sizeof words), 0);
    }
}

TEST_F(Writers, DetFilesOfIntegersAndFloats) {
    // Columns 1..3 of rows 1..2 hold 11, 12, 13 and 21, 22, 23, the values expected below for both
    // integer cases.
    const int ints = module<std::int32_t>(DATA_LONG, 5, 3, [](int x, int y) { return 10 * y + x; });
    const int floats = module<float>(DATA_FLOAT, 4, 2, [](int x, int y) { return x + 0.5f * y; });
    struct Case {
        int inum, as_float, type, y1, y2;
        std::vector<float> values;
    };
    // The second case passes its rows as 2, 1 and expects the same order of values as the first,
    // so swapped corners do not flip the picture.
    const Case cases[] = {
        {ints, 0, INTEL_INT32, 1, 2, {11, 12, 13, 21, 22, 23}},
        {ints, 1, INTEL_IEEEFLOAT, 2, 1, {11, 12, 13, 21, 22, 23}},
        // A float image is written as floats also as "DET file".
        {floats, 0, INTEL_IEEEFLOAT, 0, 1, {1, 2, 3, 1.5f, 2.5f, 3.5f}},
    };
    for (const Case &c : cases) {
        const std::string p = (dir / "d.det").string();
        CaptureStdout();
        // The x corners are passed as 3 and 1, larger first, in each case; the message checked
        // below names them in rising order.
        ASSERT_EQ(write_det(c.inum, p.c_str(), 3, c.y1, 1, c.y2, 0, "", "", "", "", c.as_float), 0);
        const std::string o = captured_stdout();
        EXPECT_NE(o.find("Writing DET '" + p + "' file (1," + std::to_string(std::min(c.y1, c.y2)) +
                         ")-(3," + std::to_string(std::max(c.y1, c.y2)) + ") of " +
                         (c.type == INTEL_INT32 ? "longs" : "floats") + ".\n"),
                  std::string::npos)
            << o;
        DETFILE *det = det_open(p.c_str(), "r");
        ASSERT_NE(det, nullptr);
        EXPECT_EQ(det->data_type, c.type);
        EXPECT_EQ(det->width, 3);
        // The det file holds just the region, so it is 3 x 2 and is read from its own origin 0, 0.
        EXPECT_EQ(det->height, 2);
        EXPECT_EQ(det->x_lab.value_or(""), "XL");
        EXPECT_EQ(det->title.value_or(""), get_image(c.inum)->title);
        EXPECT_DOUBLE_EQ(det->aspect, 2.0);
        std::vector<float> v(6);
        // Reading as floats lets one list of expected values serve both the integer file and the
        // float files.
        ASSERT_EQ(det_read(det, 0, 0, 3, 2, v.data(), INTEL_IEEEFLOAT), 0);
        det_close(det);
        EXPECT_EQ(v, c.values);
    }
}

// Tags and samples of a GEL or TIFF file.
struct TiffFile {
    // Null when the file could not be opened, so tests check it before they use the other members.
    TIFF *t = nullptr;
    explicit TiffFile(const std::string &p) {
        // libtiff must know the GEL tags before the file is opened, or TIFFGetField could not
        // return them.
        gel_register_tags();
        t = TIFFOpen(p.c_str(), "r");
    }
    // The tests put a TiffFile in a block of its own, so the file is closed before the same path
    // is written again.
    ~TiffFile() {
        if (t) TIFFClose(t);
    }
    // T must have the width of one sample. The scanline size is in bytes: three 16-bit samples
    // make 6 bytes and so a vector of 3.
    template <class T> std::vector<T> row(int y) {
        std::vector<T> v(static_cast<std::size_t>(TIFFScanlineSize(t)) / sizeof(T));
        TIFFReadScanline(t, v.data(), static_cast<std::uint32_t>(y), 0);
        return v;
    }
    // Only for tags whose value is 16 bits wide, as TIFFGetField stores through the pointer with
    // the tag's own type. A tag the file lacks gives 0.
    std::uint16_t u16(unsigned tag) {
        std::uint16_t v = 0;
        TIFFGetField(t, tag, &v);
        return v;
    }
};

TEST_F(Writers, GelFilesLinearOrSquareRoot) {
    // 0..200000: square-root samples.
    const int big = module<std::int32_t>(DATA_LONG, 3, 2, [](int x, int y) {
        return std::array{0, 50000, 200000, 0, 1, 2}[static_cast<std::size_t>(3 * y + x)];
    });
    const std::string p = (dir / "g.gel").string();
    CaptureStdout();
    ASSERT_EQ(write_gel(big, p.c_str(), -1, -1, -1, -1), 0);
    std::string o = captured_stdout();
    EXPECT_NE(o.find("Measured min = 0, max = 200000\n"), std::string::npos) << o;
    {
        TiffFile f(p);
        ASSERT_NE(f.t, nullptr);
        std::uint32_t md = 0;
        ASSERT_TRUE(TIFFGetField(f.t, GEL_TAG_FILETAG, &md));
        // File tag 2 goes with square-root samples; the linear file further down has 1.
        EXPECT_EQ(md, 2u);
        EXPECT_EQ(f.u16(TIFFTAG_MAXSAMPLEVALUE), 32767);
        // A sample is 32767 times the square root of value / maximum, rounded down: 50000 / 200000
        // is a quarter, its root one half, and 16383.5 becomes 16383.
        EXPECT_EQ(f.row<std::uint16_t>(0), (std::vector<std::uint16_t>{0, 16383, 32767}));
        EXPECT_EQ(f.row<std::uint16_t>(1)[0], 0);
        char *info = nullptr;
        ASSERT_TRUE(TIFFGetField(f.t, GEL_TAG_SAMPLEINFO, &info));
        EXPECT_STREQ(info, get_image(big)->title);
    }
    // The reader of gel files gets the values back within the encoding's step.
    CaptureStdout();
    const int back = gel_defimg(p.c_str(), 4);
    captured_stdout();
    ASSERT_GE(back, 0);
    // Near the top one sample step is worth about 2 x 200000 / 32767 = 12.2, hence a tolerance of
    // 15.
    EXPECT_NEAR(get_image(back)->getintusr(get_image(back), 2, 0, 1)[0], 200000, 15);

    // Maximum 1000: linear, with the colour table up to it; a region that
    // does not start at the origin is named in the sample information.
    const int small = module<std::int32_t>(DATA_LONG, 4, 2,
                                           [](int x, int y) { return 1000 - 100 * (x + 4 * y); });
    CaptureStdout();
    ASSERT_EQ(write_gel(small, p.c_str(), 1, 0, 3, 1), 0);
    captured_stdout();
    {
        TiffFile f(p);
        ASSERT_NE(f.t, nullptr);
        std::uint32_t md = 0;
        TIFFGetField(f.t, GEL_TAG_FILETAG, &md);
        EXPECT_EQ(md, 1u);
        // The region's own largest value is 900; 1000 is element (0, 0), outside it, so the
        // maximum comes from the whole image.
        EXPECT_EQ(f.u16(TIFFTAG_MAXSAMPLEVALUE), 1000);
        std::uint16_t count = 0;
        std::uint16_t *table = nullptr;
        ASSERT_TRUE(TIFFGetField(f.t, GEL_TAG_COLORTABLE, &count, &table));
        // The 17 entries divide 0..1000 into 16 steps of 62.5, rounded down: 62, 125, 187, 250 and
        // so on up to 1000.
        ASSERT_EQ(count, 17);
        EXPECT_EQ(std::vector<std::uint16_t>(table, table + 5),
                  (std::vector<std::uint16_t>{0, 62, 125, 187, 250}));
        EXPECT_EQ(table[16], 1000);
        EXPECT_EQ(f.row<std::uint16_t>(1), (std::vector<std::uint16_t>{500, 400, 300}));
        char *info = nullptr;
        ASSERT_TRUE(TIFFGetField(f.t, GEL_TAG_SAMPLEINFO, &info));
        EXPECT_EQ(std::string(info),
                  std::string("Region (1,0) to (3,1) of ") + get_image(small)->title + "\n");
    }

    // A float image of 5 .. 100 is scaled from 0.
    const int fl =
        module<float>(DATA_FLOAT, 2, 2, [](int x, int y) { return x + y == 0 ? 5.0f : 100.0f; });
    CaptureStdout();
    ASSERT_EQ(write_gel(fl, p.c_str(), -1, -1, -1, -1), 0);
    o = captured_stdout();
    // 65534 / 100 = 655.34. Scaling from the minimum 5 would have given 65534 / 95, about 689.8,
    // and an offset other than 0.
    EXPECT_FLOAT_EQ(static_cast<float>(get_image(fl)->float2i_m), 655.34f);
    EXPECT_EQ(get_image(fl)->float2i_c, 0.0);
    EXPECT_NE(o.find("Measured 5 < image < 100\n"), std::string::npos) << o;
}

TEST_F(Writers, FailuresLeaveNoEmptyFileAndReportReadsThatFail) {
    // 9000 columns exceed the limit of 8192 that write_gel reports.
    const int wide = module<std::int32_t>(DATA_LONG, 9000, 1, [](int x, int) { return x; });
    const std::string g = (dir / "wide.gel").string();
    CaptureStderr();
    EXPECT_EQ(write_gel(wide, g.c_str(), -1, -1, -1, -1), 1);
    EXPECT_NE(GetCapturedStderr().find("ERROR: Image too wide, require width < 8192\n"),
              std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(g));

    // The module shrinks to one row under its image: the rows beyond fail.
    const int m = module<std::int32_t>(DATA_LONG, 4, 3, [](int x, int y) { return x + y; });
    // Done after module() has defined the image, so the image still counts three rows while the
    // module has data for one.
    modules.back()->header()->num_y = 1;
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(write_gel(m, g.c_str(), 0, 0, 3, 2), 1);
    out("rows.asc");
    EXPECT_EQ(output_ascii(m, 0, 0, 3, 2, 0, 0), 1); // column layout
    // Row layout: row 0 is written, then the read fails: no partial file.
    EXPECT_EQ(output_ascii(m, 0, 0, 3, 10, 0, 0), 1);
    // One check serves both ASCII calls above, since they share outname.
    EXPECT_FALSE(std::filesystem::exists(outname));
    const std::string o = captured_stdout();
    GetCapturedStderr();
    EXPECT_NE(o.find("Error getting data\n"), std::string::npos);
}

// The TIFF range form: "  OK  " is row 8, "Cancel" row 9.
Step tiff_button(int row) {
    // The form is looked up when the step runs, not when the script is built: local points to a
    // form only while one is on the screen.
    return [row] { return click_row(local->form[row])(); };
}
// Replaces the text of an entry row of the range form; row 3 is the minimum and row 4 the maximum.
// Twelve BackSpaces from the end clear an old text of up to 12 characters, so a longer default
// would leave its beginning in place. The waits on curr_text_entry keep keys from being sent
// before the entry is open and the next step from starting before it is closed. For an empty text
// the typing step is replaced by one that is done at once.
std::vector<Step> retype(int row, const std::string &text) {
    return {[row] {
                const FORM &f = local->form[row];
                return click(local->form_x + f.pos_x + 145, local->form_y + f.pos_y + 8)();
            },
            until([] { return local->curr_text_entry != nullptr; }),
            keys({"End"}),
            keys(std::vector<std::string>(12, "BackSpace")),
            text.empty() ? until([] { return true; }) : type(text),
            keys({"Return"}),
            until([] { return local->curr_text_entry == nullptr; })};
}

TEST_F(Writers, TiffOfTheChosenRangeWithColourPalette) {
    const int img =
        module<std::int32_t>(DATA_LONG, 3, 2, [](int x, int y) { return 500 * (x + 3 * y); });
    const std::string p = (dir / "t.tif").string();
    // The defaults are the image's range, 0 .. 2500; palette of 240.
    int r = -99;
    CaptureStdout();
    ASSERT_TRUE(
        drive([&] { r = write_tiff(img, p.c_str(), -1, -1, -1, -1); }, {shown(), tiff_button(8)}));
    captured_stdout();
    ASSERT_EQ(r, 0);
    {
        TiffFile f(p);
        ASSERT_NE(f.t, nullptr);
        EXPECT_EQ(f.u16(TIFFTAG_PHOTOMETRIC), PHOTOMETRIC_PALETTE);
        EXPECT_EQ(f.u16(TIFFTAG_BITSPERSAMPLE), 8);
        // 239 x v / 2500
        EXPECT_EQ(f.row<unsigned char>(0), (std::vector<unsigned char>{0, 47, 95}));
        // Colours are rounded down: 500 gives 47.8 and becomes 47, 1500 gives 143.4 and becomes
        // 143, and only the maximum reaches 239.
        EXPECT_EQ(f.row<unsigned char>(1), (std::vector<unsigned char>{143, 191, 239}));
        std::uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
        ASSERT_TRUE(TIFFGetField(f.t, TIFFTAG_COLORMAP, &red, &green, &blue));
        // The image's colours take entries 0..239, so 240 is the first entry beyond them.
        EXPECT_EQ(red[240], 65535);
        EXPECT_EQ(blue[255], 65535);
    }
    // A chosen range 0 .. 1000 clamps; Cancel writes nothing.
    std::vector<Step> steps{shown()};
    for (auto &s : retype(3, "0")) steps.push_back(s);
    for (auto &s : retype(4, "1000")) steps.push_back(s);
    steps.push_back(tiff_button(8));
    CaptureStdout();
    ASSERT_TRUE(drive([&] { r = write_tiff(img, p.c_str(), -1, -1, -1, -1); }, steps));
    captured_stdout();
    ASSERT_EQ(r, 0);
    {
        TiffFile f(p);
        // Row 0 holds 0, 500 and 1000; with the new maximum 500 becomes 239 x 500 / 1000 = 119.5,
        // stored as 119.
        EXPECT_EQ(f.row<unsigned char>(0), (std::vector<unsigned char>{0, 119, 239}));
    }
    const std::string q = (dir / "cancelled.tif").string();
    ASSERT_TRUE(
        drive([&] { r = write_tiff(img, q.c_str(), -1, -1, -1, -1); }, {shown(), tiff_button(9)}));
    // Cancel returns 1, the same value as a refused range, so the missing file and the message
    // tell the cases apart.
    EXPECT_EQ(r, 1);
    EXPECT_FALSE(std::filesystem::exists(q));

    // A float image whose chosen max is not above its min is refused
    // before any file is made, and keeps its scaling.
    const int fl = module<float>(DATA_FLOAT, 2, 1, [](int x, int) { return 2.5f * x; });
    steps = {shown()};
    // The minimum is left at its default, the image's own 0, so typing 0 as the maximum makes the
    // two equal.
    for (auto &s : retype(4, "0")) steps.push_back(s);
    steps.push_back(tiff_button(8));
    CaptureStderr();
    ASSERT_TRUE(drive([&] { r = write_tiff(fl, q.c_str(), -1, -1, -1, -1); }, steps));
    EXPECT_NE(
        GetCapturedStderr().find("write_tiff: absolute max must be greater than absolute min.\n"),
        std::string::npos);
    EXPECT_EQ(r, 1);
    EXPECT_FALSE(std::filesystem::exists(q));
    // The multiplier is still 1.0, so the refusal came before any rescaling of the image.
    EXPECT_EQ(get_image(fl)->float2i_m, 1.0);
}

TEST_F(Writers, TiffRangeThatIsNoNumberIsRefusedAndAnEmptyBoundIsZero) {
    const int img = module<std::int32_t>(DATA_LONG, 3, 1, [](int x, int) { return 500 * x; });
    // Holds 0, 2.5 and 5, so a range of 0..5 places the middle element at 119.5, stored as 119.
    const int fl = module<float>(DATA_FLOAT, 3, 1, [](int x, int) { return 2.5f * x; });
    struct Case {
        int image;
        const char *min, *max;
        const char *says; // null: written
        std::vector<unsigned char> row;
    };
    // Each text gets past the entry's own filter of keys.
    const Case cases[] = {
        {img, "1-2", "1000", "write_tiff: absolute min '1-2' is not an integer.\n", {}},
        {img, "0", "1.5", "write_tiff: absolute max '1.5' is not an integer.\n", {}},
        {fl, "0", "5E", "write_tiff: absolute max '5E' is not a number.\n", {}},
        {fl, "1E39", "5", "write_tiff: absolute min '1E39' is not a number.\n", {}},
        // 239 x v / 1000; 239 / 5 x v in single precision (5 falls just
        // short of 239)
        {img, "", "1000", nullptr, {0, 119, 239}},
        {fl, "", "5", nullptr, {0, 119, 238}},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.min) + " .. " + c.max);
        // Each case has its own file name, so a file written by one case cannot upset the check
        // for a missing file in another.
        const std::string p = (dir / ("range" + std::to_string(n++) + ".tif")).string();
        std::vector<Step> steps{shown()};
        for (auto &s : retype(3, c.min)) steps.push_back(s);
        for (auto &s : retype(4, c.max)) steps.push_back(s);
        steps.push_back(tiff_button(8));
        int r = -99;
        CaptureStdout();
        CaptureStderr();
        ASSERT_TRUE(drive([&] { r = write_tiff(c.image, p.c_str(), -1, -1, -1, -1); }, steps));
        captured_stdout();
        const std::string err = GetCapturedStderr();
        // A refused text must be named in the message exactly as typed. 1E39 is well formed but
        // lies above the largest float, about 3.4E38, and is refused like 5E, which lacks the
        // digits of its exponent.
        if (c.says) {
            EXPECT_EQ(r, 1);
            EXPECT_NE(err.find(c.says), std::string::npos) << err;
            EXPECT_FALSE(std::filesystem::exists(p));
            // Checked after the integer refusals too. Keep cases that write the float image behind
            // the refused ones, so that this value reflects refusals alone.
            EXPECT_EQ(get_image(fl)->float2i_m, 1.0);
        } else {
            ASSERT_EQ(r, 0) << err;
            TiffFile f(p);
            EXPECT_EQ(f.row<unsigned char>(0), c.row);
        }
    }
}

// A module of data type 1 holds unsigned words: every image file keeps
// them, the integer read (and what reads through it) takes those above the
// signed range as the largest it holds, never as negatives.
TEST_F(Writers, UnsignedWordsAboveTheSignedRange) {
    // Zero, the largest signed value, the first one above it and the largest unsigned one: both
    // sides of the limit and both ends.
    const std::uint32_t words[] = {0, 2147483647u, 2147483648u, 4294967295u};
    const int u = module<std::uint32_t>(DATA_LONG, 4, 1, [&](int x, int) { return words[x]; });
    for (int option : {0, 1}) {
        out("u.asc");
        CaptureStdout();
        ASSERT_EQ(output_ascii(u, -1, -1, -1, -1, 0, option), 0);
        captured_stdout();
        EXPECT_EQ(read_file(outname),
                  option == 0 ? "0\n2147483647\n2147483648\n4294967295\n"
                              : "# " + std::string(get_image(u)->title) +
                                    "\n0\t0\n1\t2147483647\n2\t2147483648\n3\t4294967295\n");
    }
    // Raw longs keep the words.
    out("u.dat");
    CaptureStdout();
    ASSERT_EQ(output_long(u, -1, -1, -1, -1, 0), 0);
    captured_stdout();
    const std::string raw = read_file(outname);
    ASSERT_EQ(raw.size(), sizeof words);
    EXPECT_EQ(std::memcmp(raw.data(), words, sizeof words), 0);
    // A det file of longs cannot hold them: doubles.
    const std::string d = (dir / "u.det").string();
    CaptureStdout();
    // The last argument asks for no floats, yet the file gets doubles. A float has 24 bits of
    // precision and would round 4294967295, while a double holds any 32-bit integer exactly, so
    // the comparison below can be exact.
    ASSERT_EQ(write_det(u, d.c_str(), -1, -1, -1, -1, 0, "", "", "", "", 0), 0);
    std::string o = captured_stdout();
    EXPECT_NE(o.find(") of doubles.\n"), std::string::npos) << o;
    {
        DETFILE *det = det_open(d.c_str(), "r");
        ASSERT_NE(det, nullptr);
        EXPECT_EQ(det->data_type, INTEL_IEEEDOUBLE);
        std::vector<double> v(4);
        ASSERT_EQ(det_read(det, 0, 0, 4, 1, v.data(), INTEL_IEEEDOUBLE), 0);
        det_close(det);
        EXPECT_EQ(v, std::vector<double>(std::begin(words), std::end(words)));
    }
    // TIFF: the default range is the words' own, 0 .. 2^32 - 1 over 240
    // colours.
    const std::string t = (dir / "u.tif").string();
    int r = -99;
    CaptureStdout();
    ASSERT_TRUE(
        drive([&] { r = write_tiff(u, t.c_str(), -1, -1, -1, -1); }, {shown(), tiff_button(8)}));
    captured_stdout();
    ASSERT_EQ(r, 0);
    {
        TiffFile f(t);
        ASSERT_NE(f.t, nullptr);
        // The two middle words give just under 119.5 and about 119.5, so both become 119; read as
        // signed, the third would have been negative.
        EXPECT_EQ(f.row<unsigned char>(0), (std::vector<unsigned char>{0, 119, 119, 239}));
    }
    // GEL: square-root samples of the words up to 2^32 - 1.
    const std::string g = (dir / "u.gel").string();
    CaptureStdout();
    ASSERT_EQ(write_gel(u, g.c_str(), -1, -1, -1, -1), 0);
    o = captured_stdout();
    EXPECT_NE(o.find("Measured min = 0, max = 4294967295\n"), std::string::npos) << o;
    {
        TiffFile f(g);
        ASSERT_NE(f.t, nullptr);
        std::vector<std::uint16_t> samples;
        // Computes the expected samples by the square-root rule, with 1073676289 = 32767 x 32767;
        // both middle words come to 23169.
        for (std::uint32_t w : words)
            samples.push_back(
                static_cast<std::uint16_t>(std::sqrt(w * (1073676289.0 / 4294967295.0))));
        // Tests the expectation itself first: a rounding error just below the top would have been
        // cut down to 32766.
        EXPECT_EQ(samples.back(), 32767);
        EXPECT_EQ(f.row<std::uint16_t>(0), samples);
    }
    IMAGE *img = get_image(u);
    // The arguments after the image are x, y and the number of elements.
    const DLong *ints = img->getintusr(img, 0, 0, 4);
    ASSERT_NE(ints, nullptr);
    EXPECT_EQ(std::vector<DLong>(ints, ints + 4),
              (std::vector<DLong>{0, INT32_MAX, INT32_MAX, INT32_MAX}));
    DLong max = 0, min = 0;
    // The largest value is passed before the smallest. Unlike the GEL writer above, which measured
    // 4294967295, this goes through the integer read and so reports the clamped maximum.
    ASSERT_EQ(img_imaxmin(img, -1, &max, &min), 0);
    EXPECT_EQ(max, INT32_MAX);
    EXPECT_EQ(min, 0);
}

} // namespace
