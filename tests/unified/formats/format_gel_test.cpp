// Gel output format: 16-bit TIFF images with the gel private tags, checked
// with libtiff's own command-line readers.

#include "format_sink.h"

#include "ko_test/fake_session.h"
#include "ko_test/process.h"
#include "ko_test/tempdir.h"
#include "unified/handles/unif_types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

using namespace format_test;

namespace {

// Drives the gel format through its start, write and stop calls and lets libtiff's command-line
// tools read the result back. The fixture points TMPDIR at an empty folder, so a test can tell
// whether the format leaves a temporary file behind. Its read helper sends pixels in blocks, after
// which the sink's buffers hold the image bytes; a test saves them in a second folder and searches
// the tools' printout. The failing cases make the same calls by hand, with a wrong row count, a
// wrong type or a limited sink. Making a sink empties the buffers, so it comes before the start
// call.
constexpr int kCn = 2;

// Output of one of libtiff's tools run on `file`.
std::string run_tool(const std::vector<std::string> &argv) {
    ko_test::ChildProcess p(argv);
    auto status = p.wait();
    // A non-zero status is recorded as a failure with the printed text, but the text is still
    // returned, so the caller's own checks run too.
    EXPECT_EQ(status, 0) << p.output();
    return p.output();
}

// The strip bytes as tiffinfo -d prints them: "Strip 0:" then hex bytes.
std::string strip_hex(const std::vector<std::uint16_t> &pixels) {
    std::ostringstream s;
    for (std::uint16_t v : pixels) {
        char buf[16];
        // Low byte first: 0x1234 becomes " 34 12". The leading space lets the text follow "Strip
        // 0:" directly.
        std::snprintf(buf, sizeof buf, " %02x %02x", v & 0xff, v >> 8);
        s << buf;
    }
    return s.str();
}

// The tool can split its hex dump over lines; without the newlines the bytes form one run
// separated by spaces, as strip_hex builds it.
std::string without_newlines(std::string s) {
    std::erase(s, '\n');
    return s;
}

// Temporary files of the format go to a folder of the test's own.
class UnifFormatGel : public testing::Test {
  protected:
    void SetUp() override {
        // A copy is kept because the setenv below may change getenv's text. An unset variable
        // leaves old_tmpdir_ empty, and TearDown then unsets it again.
        if (const char *old = std::getenv("TMPDIR")) old_tmpdir_ = old;
        setenv("TMPDIR", tmp_.path().c_str(), 1);
    }
    void TearDown() override {
        if (old_tmpdir_) {
            setenv("TMPDIR", old_tmpdir_->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
    bool tmp_empty() const { return std::filesystem::is_empty(tmp_.path()); }
    std::filesystem::path save(const std::string &bytes) {
        auto p = out_.path() / "image.gel";
        ko_test::write_file(p, bytes);
        return p;
    }
    // Runs a whole gel read of `pixels` as a region (dx, dy, dt) in blocks
    // of at most (bx, by, bt); returns the stop result.
    int gel_read(const std::vector<std::uint16_t> &pixels, int dx, int dy, int dt, int bx, int by,
                 int bt) {
        UnifFormat f;
        gel_setup_format(&f);
        // stopfn takes no sink, so its output goes to the one given to startfn here.
        out_sink_ = test_output(kCn);
        EXPECT_EQ(f.startfn(&f, 0, 0, 0, dx, dy, dt, UNIF_SHORT, &out_sink_, 0), 0);
        // Checked right after the start: no file may be visible in the folder even while the image
        // is still being built.
        EXPECT_TRUE(tmp_empty());
        EXPECT_EQ(write_in_blocks(f, pixels, dx, dy, dt, bx, by, bt, false), 0);
        return f.stopfn(&f, 0);
    }

    std::optional<std::string> old_tmpdir_;
    // Two folders, so that the image saved to out_ does not count as a left-over when tmp_empty
    // looks at tmp_.
    ko_test::TempDir tmp_, out_;
    UnifOutput out_sink_;
};

TEST_F(UnifFormatGel, WritesTheGelTagsAndPixels) {
    std::vector<std::uint16_t> pixels{1, 2, 3, 0x1234, 0xfffe, 0xffff};
    ASSERT_EQ(gel_read(pixels, 3, 2, 1, 3, 2, 1), 0);
    EXPECT_TRUE(tmp_empty());
    EXPECT_EQ(g_text, "");
    auto file = save(g_bytes);

    std::string dump = run_tool({"/usr/bin/tiffdump", file.string()});
    // Some values follow from the shape: 2 rows of 3 pixels at 2 bytes make a single strip of 2
    // rows and 12 bytes.
    for (const char *line : {
             "SubFileType (254) LONG (4) 1<0>",
             "ImageWidth (256) SHORT (3) 1<3>",
             "ImageLength (257) SHORT (3) 1<2>",
             "BitsPerSample (258) SHORT (3) 1<16>",
             "Compression (259) SHORT (3) 1<1>",
             "Photometric (262) SHORT (3) 1<1>",
             "FillOrder (266) SHORT (3) 1<1>",
             "Orientation (274) SHORT (3) 1<1>",
             "SamplesPerPixel (277) SHORT (3) 1<1>",
             "RowsPerStrip (278) SHORT (3) 1<2>",
             "StripByteCounts (279) LONG (4) 1<12>",
             "MinSampleValue (280) SHORT (3) 1<0>",
             "MaxSampleValue (281) SHORT (3) 1<65535>",
             "XResolution (282) RATIONAL (5) 1<114>",
             "YResolution (283) RATIONAL (5) 1<114>",
             "PlanarConfig (284) SHORT (3) 1<1>",
             "Software (305) ASCII (2) 20<Vadozov ovuz avedod\\0>",
             "HostComputer (316) ASCII (2) 17<OS9-680x0 system\\0>",
             "33445 (0x82a5) LONG (4) 1<1>",
             "33446 (0x82a6) RATIONAL (5) 1<1>",
             "33447 (0x82a7) SHORT (3) 17<0 4095 8191 12287 16383 20479 24575 28671 32767 36863 "
             "40959 45055 49151 53247 57343 61439 65535>",
             "33448 (0x82a8) ASCII (2) 14<Quillmoor LAB\\0>",
             "33449 (0x82a9) ASCII (2) 22<Sample info goes here\\0>",
             "33450 (0x82aa) ASCII (2) 14<Prep date ...\\0>",
             "33451 (0x82ab) ASCII (2) 10<Prep time\\0>",
             "33452 (0x82ac) ASCII (2) 7<Counts\\0>",
         }) {
        EXPECT_NE(dump.find(line), std::string::npos) << line << "\n" << dump;
    }
    EXPECT_EQ(dump.find("SampleFormat"), std::string::npos); // unsigned, the default

    std::string info = run_tool({"/usr/bin/tiffinfo", "-d", file.string()});
    EXPECT_NE(without_newlines(info).find("Strip 0:" + strip_hex(pixels)), std::string::npos)
        << info;
}

// When dx or dy is 1 the frames become the rows: 1x4x3 gives an image 4 wide and 3 high, while
// 4x5x1 stays 4 by 5. The rows of 6x1x3 arrive as blocks of 4 and then 2 pixels, so two writes
// must join into one row.
TEST_F(UnifFormatGel, ShapesTheImageAndFillsRowsAcrossBlocks) {
    struct Case {
        int dx, dy, dt, bx, by, bt;
        int width, height;
    } cases[] = {
        {1, 4, 3, 1, 4, 1, 4, 3}, // dx = 1: rows of dy, one per frame
        {5, 1, 2, 5, 1, 2, 5, 2}, // dy = 1: rows of dx, one per frame
        {6, 1, 3, 4, 1, 1, 6, 3}, // blocks of part of a row
        {4, 5, 1, 4, 2, 1, 4, 5}, // blocks of whole rows
        {1, 1, 3, 1, 1, 2, 1, 3}, // one pixel per row
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.dx << "x" << c.dy << "x" << c.dt);
        std::vector<std::uint16_t> pixels(static_cast<std::size_t>(c.dx * c.dy * c.dt));
        // Both bytes get the same number, so the fifth pixel is 0x505 and a misplaced one can be
        // told from the dump. The largest case has 20 pixels and ends at 0x1414, within 16 bits.
        for (std::size_t i = 0; i < pixels.size(); ++i)
            pixels[i] = static_cast<std::uint16_t>(0x101 * (i + 1));
        ASSERT_EQ(gel_read(pixels, c.dx, c.dy, c.dt, c.bx, c.by, c.bt), 0);
        auto file = save(g_bytes);
        std::string info = run_tool({"/usr/bin/tiffinfo", "-d", file.string()});
        std::string size = "Image Width: " + std::to_string(c.width) +
                           " Image Length: " + std::to_string(c.height);
        EXPECT_NE(info.find(size), std::string::npos) << info;
        EXPECT_NE(without_newlines(info).find("Strip 0:" + strip_hex(pixels)), std::string::npos)
            << info;
    }
}

TEST_F(UnifFormatGel, RefusesOtherTypes) {
    UnifFormat f;
    gel_setup_format(&f);
    EXPECT_EQ(f.needs_conversion, 1);
    EXPECT_EQ(f.data_type_required, UNIF_SHORT);
    EXPECT_EQ(f.max_dimension, 2);
    UnifOutput out = test_output(kCn);
    ko_test::clear_session_output(kCn);
    EXPECT_EQ(f.startfn(&f, 0, 0, 0, 2, 2, 1, UNIF_FLOAT, &out, 0), -1);
    EXPECT_EQ(ko_test::session_output(kCn),
              "! Unified library cannot supply 16-bit sized information.\n");
    EXPECT_TRUE(tmp_empty());
}

// A stop without an error compares the rows sent with the rows announced, 2 against 3 here, and
// fails with a message. A stop that is told of an error drops the image and answers 0.
TEST_F(UnifFormatGel, WrongRowCountsAndFailedReadsSendNothing) {
    std::vector<std::uint16_t> pixels(12, 7);
    struct Case {
        const char *what;
        int rows_sent;
        int error;
        int stop_result;
        const char *message;
    } cases[] = {
        {"too few rows", 2, 0, -1, "! Total scan lines: 3  Wrote: 2.\n"},
        {"failed read", 1, 1, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        UnifFormat f;
        gel_setup_format(&f);
        UnifOutput out = test_output(kCn);
        ko_test::clear_session_output(kCn);
        ASSERT_EQ(f.startfn(&f, 0, 0, 0, 4, 3, 1, UNIF_SHORT, &out, 0), 0);
        ASSERT_EQ(f.writefn(&f, pixels.data(), 4, c.rows_sent, 1), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(f.stopfn(&f, c.error), c.stop_result);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_bytes, "");
        // The failed read has an empty message, which is found in any text, so that case rests on
        // the stop result and the empty g_bytes.
        EXPECT_NE(ko_test::session_output(kCn).find(c.message), std::string::npos)
            << ko_test::session_output(kCn);
        EXPECT_TRUE(tmp_empty());
    }

    // More rows than the image holds.
    UnifFormat f;
    gel_setup_format(&f);
    UnifOutput out = test_output(kCn);
    ko_test::clear_session_output(kCn);
    ASSERT_EQ(f.startfn(&f, 0, 0, 0, 4, 2, 1, UNIF_SHORT, &out, 0), 0);
    // 3 rows for an image of 2: the write itself is refused, before the stop.
    EXPECT_LT(f.writefn(&f, pixels.data(), 4, 3, 1), 0);
    EXPECT_NE(ko_test::session_output(kCn).find("! Scan lines in the image: 2"), std::string::npos);
    testing::internal::CaptureStderr();
    EXPECT_EQ(f.stopfn(&f, 1), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_bytes, "");
}

TEST_F(UnifFormatGel, SinkFailureIsReported) {
    std::vector<std::uint16_t> pixels(4, 1);
    UnifFormat f;
    gel_setup_format(&f);
    UnifOutput out = test_output(kCn);
    ko_test::clear_session_output(kCn);
    ASSERT_EQ(f.startfn(&f, 0, 0, 0, 2, 2, 1, UNIF_SHORT, &out, 0), 0);
    ASSERT_EQ(f.writefn(&f, pixels.data(), 2, 2, 1), 0);
    // Set after test_output, which puts the limit back to -1. With 0 a write of one or more bytes
    // is refused, so the rows are all accepted and the sending in stopfn is what fails.
    g_write_limit = 0;
    EXPECT_EQ(f.stopfn(&f, 0), -1);
    EXPECT_EQ(ko_test::session_output(kCn), "! Failed when writing GEL to output.\n");
    EXPECT_TRUE(tmp_empty());
}

} // namespace
