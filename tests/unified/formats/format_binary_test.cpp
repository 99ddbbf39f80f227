// Binary output formats of the read command: raw, 32-bit integer, float,
// double, det, and the unavailable OTOKO format.

#include "format_sink.h"

#include "files/detfile.h"
#include "ko_test/fake_session.h"
#include "ko_test/tempdir.h"
#include "unified/handles/unif_types.h"

#include <gtest/gtest.h>

#include <cstdint>

using namespace format_test;

namespace {

// Takes the binary formats through setup, startfn, writefn and stopfn and compares the bytes that
// collect in g_bytes. Raw, long and float formats must pass blocks on as they are. The det format
// puts a header before its first block, so its output is also written to a file and read back with
// the det reader. Setting g_write_limit after test_output makes the sink fail part way. The OTOKO
// format has a setup like the others but refuses at startfn.
constexpr int kCn = 5;

TEST(UnifFormatBinary, SetupDeclaresConversionAndSwapping) {
    // Raw takes whatever type the source has. The others name the type they need and leave the
    // conversion to the caller, since their writefn copies its input unchanged.
    struct Case {
        void (*setup)(UnifFormat *);
        UnifFormatType type;
        int needs_conversion, required;
    } cases[] = {
        {raw_setup_format, UnifFormatType::Raw, 0, UNIF_NONE},
        {long_setup_format, UnifFormatType::Long, 1, UNIF_LONG},
        {float32_setup_format, UnifFormatType::Float32, 1, UNIF_FLOAT},
        {float64_setup_format, UnifFormatType::Float64, 1, UNIF_DOUBLE},
    };
    for (const auto &c : cases) {
        UnifFormat f;
        c.setup(&f);
        EXPECT_EQ(f.type, c.type);
        EXPECT_EQ(f.needs_conversion, c.needs_conversion);
        EXPECT_EQ(f.data_type_required, c.required);
        EXPECT_EQ(f.swapping, UnifSwapping::from_quals);
        EXPECT_EQ(f.max_dimension, 3);
    }
}

TEST(UnifFormatBinary, WritesBlocksUnchanged) {
    struct Case {
        void (*setup)(UnifFormat *);
        int type;
        // A successful start does not mean the same number everywhere: raw and long return the
        // element size, the float formats 0. Failure is negative, so callers cannot test for
        // nonzero.
        int start_result;
        int size;
    } cases[] = {
        {raw_setup_format, UNIF_SHORT, 2, 2},      {raw_setup_format, UNIF_INT48, 6, 6},
        {long_setup_format, UNIF_LONG, 4, 4},      {float32_setup_format, UNIF_FLOAT, 0, 4},
        {float64_setup_format, UNIF_DOUBLE, 0, 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(nameof[static_cast<std::size_t>(c.type)]);
        UnifFormat f;
        c.setup(&f);
        UnifOutput out = test_output(kCn);
        ASSERT_EQ(f.startfn(&f, 0, 0, 0, 3, 2, 2, c.type, &out, 0), c.start_result);
        std::string data;
        // Twelve elements of at most 8 bytes are 96 bytes, and multiples of 7 do not repeat within
        // 256, so a lost or moved byte shows.
        for (int i = 0; i < 12 * c.size; ++i) data.push_back(static_cast<char>(i * 7));
        // Two blocks of one frame each, as the read command hands them over.
        auto frame = static_cast<std::size_t>(6 * c.size);
        // Each call passes the size of its own block, one frame, and not the whole region given to
        // startfn.
        ASSERT_EQ(f.writefn(&f, data.data(), 3, 2, 1), 0);
        ASSERT_EQ(f.writefn(&f, data.data() + frame, 3, 2, 1), 0);
        EXPECT_EQ(f.stopfn(&f, 0), 0);
        EXPECT_EQ(g_bytes, data);
        EXPECT_EQ(g_text, "");
    }
}

TEST(UnifFormatBinary, ReportsSinkFailureAndBadTypes) {
    UnifFormat f;
    raw_setup_format(&f);
    UnifOutput out = test_output(kCn);
    ASSERT_EQ(f.startfn(&f, 0, 0, 0, 4, 1, 1, UNIF_LONG, &out, 0), 4);
    // The four longs take 16 bytes, so the sink gives out half way through the block.
    g_write_limit = 8;
    std::vector<std::uint32_t> v{1, 2, 3, 4};
    EXPECT_LT(f.writefn(&f, v.data(), 4, 1, 1), 0);

    ko_test::clear_session_output(kCn);
    // Type 9 and UNIF_NONE are both refused with -1, though the message is checked for type 9
    // alone.
    EXPECT_EQ(f.startfn(&f, 0, 0, 0, 4, 1, 1, 9, &out, 0), -1);
    EXPECT_EQ(f.startfn(&f, 0, 0, 0, 4, 1, 1, UNIF_NONE, &out, 0), -1);
    EXPECT_NE(ko_test::session_output(kCn).find("! Raw output cannot carry data of type 9"),
              std::string::npos);
}

// Reads back a det file sent to the sink.
det_ptr parse_det(const std::string &bytes, const ko_test::TempDir &dir) {
    auto p = dir / "sent.det";
    ko_test::write_file(p, bytes);
    return det_ptr(det_open(p.c_str(), "r"));
}

// Short, float and double are kept as they are, and any other handle type listed here is to be
// converted to float.
TEST(UnifFormatDet, SetupPicksTheDetType) {
    struct Case {
        int handle_type, required;
    } cases[] = {{UNIF_SHORT, UNIF_SHORT}, {UNIF_DOUBLE, UNIF_DOUBLE}, {UNIF_FLOAT, UNIF_FLOAT},
                 {UNIF_LONG, UNIF_FLOAT},  {UNIF_BYTE, UNIF_FLOAT},    {UNIF_INT64, UNIF_FLOAT}};
    for (const auto &c : cases) {
        UnifFormat f;
        det_setup_format(&f, c.handle_type);
        EXPECT_EQ(f.type, UnifFormatType::Det);
        EXPECT_EQ(f.needs_conversion, 1);
        EXPECT_EQ(f.data_type_required, c.required);
        EXPECT_EQ(f.swapping, UnifSwapping::to_intel);
        EXPECT_EQ(f.max_dimension, 3);
    }
}

TEST(UnifFormatDet, SendsHeaderThenData) {
    ko_test::TempDir dir;
    UnifFormat f;
    det_setup_format(&f, UNIF_SHORT);
    UnifOutput out = test_output(kCn);
    // A 1 x 5 x 3 region: a 5 x 3 image of one frame.
    ASSERT_EQ(f.startfn(&f, 2, 0, 0, 1, 5, 3, UNIF_SHORT, &out, 0), 0);
    std::vector<std::uint16_t> v(15);
    // The largest value is 1000 * 14 + 1 = 14001, which fits in 16 bits, and no two values are
    // alike.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint16_t>(1000 * i + 1);
    EXPECT_EQ(g_bytes, ""); // nothing before the first block
    ASSERT_EQ(f.writefn(&f, v.data(), 1, 5, 2), 0);
    // The first block held two frames of five values, so the third frame starts at element 10.
    ASSERT_EQ(f.writefn(&f, v.data() + 10, 1, 5, 1), 0);
    EXPECT_EQ(f.stopfn(&f, 0), 0);
    // The header goes out once although there were two blocks, followed by 15 values of 2 bytes.
    ASSERT_EQ(g_bytes.size(), static_cast<std::size_t>(DET_HEADER_SIZE + 30));
    EXPECT_EQ(g_bytes.substr(DET_HEADER_SIZE), bytes_of(v));

    det_ptr det = parse_det(g_bytes, dir);
    ASSERT_TRUE(det);
    EXPECT_EQ(det->width, 5);
    EXPECT_EQ(det->height, 3);
    EXPECT_EQ(det->num_t, 1);
    EXPECT_EQ(det->data_type, INTEL_UINT16);
    // Date and time are optional fields, and both are dereferenced below to build the expected
    // header.
    ASSERT_TRUE(det->date && det->time);
    // The header byte for byte, with the date and time it was made at.
    std::string expected =
        std::string(DET_MAGIC) +
        "\r\nNUMX=5\r\nNUMY=3\r\nNUMT=1\r\nDATATYPE=INTEL_UINT16\r\nASPECT=-1\r\n"
        "TITLE=DET file produced by Vadozov ovuz avedod.\r\nDATE=" +
        *det->date + "\r\nTIME=" + *det->time +
        "\r\nEND\r\nNote: Raw data starts at offset 2048 in the file.\r\n";
    // The rest of the header is filled with zero bytes up to its fixed size.
    expected.resize(DET_HEADER_SIZE, '\0');
    EXPECT_EQ(g_bytes.substr(0, DET_HEADER_SIZE), expected);
    std::vector<std::uint16_t> back(15);
    ASSERT_EQ(det_read(det.get(), 0, 0, 5, 3, back.data(), INTEL_UINT16), 0);
    EXPECT_EQ(back, v);
}

TEST(UnifFormatDet, ShapesTheImageFromTheRegion) {
    ko_test::TempDir dir;
    // A dimension of 1 is dropped to get an image: 4 x 1 x 3 becomes 4 wide and 3 high with one
    // frame, and 1 x 1 x 6 becomes 1 wide and 6 high. With x and y both larger than 1 the frames
    // stay separate, as in 2 x 3 x 4.
    struct Case {
        int dx, dy, dt, type;
        int width, height, frames, det_type;
    } cases[] = {
        {4, 1, 3, UNIF_FLOAT, 4, 3, 1, INTEL_IEEEFLOAT},
        {2, 3, 4, UNIF_DOUBLE, 2, 3, 4, INTEL_IEEEDOUBLE},
        {1, 1, 6, UNIF_SHORT, 1, 6, 1, INTEL_UINT16},
        {4, 3, 1, UNIF_FLOAT, 4, 3, 1, INTEL_IEEEFLOAT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.dx << "x" << c.dy << "x" << c.dt);
        UnifFormat f;
        det_setup_format(&f, c.type);
        UnifOutput out = test_output(kCn);
        ASSERT_EQ(f.startfn(&f, 0, 0, 0, c.dx, c.dy, c.dt, c.type, &out, 0), 0);
        // Doubles are the widest type in the table, so the buffer is large enough for the shorter
        // ones too. The values do not matter here.
        std::vector<double> v(static_cast<std::size_t>(c.dx * c.dy * c.dt), 0.0);
        ASSERT_EQ(f.writefn(&f, v.data(), c.dx, c.dy, c.dt), 0);
        f.stopfn(&f, 0);
        det_ptr det = parse_det(g_bytes, dir);
        ASSERT_TRUE(det);
        EXPECT_EQ(det->width, c.width);
        EXPECT_EQ(det->height, c.height);
        EXPECT_EQ(det->num_t, c.frames);
        EXPECT_EQ(det->data_type, c.det_type);
        // For 2 x 3 x 4 doubles the data part is 24 * 8 = 192 bytes.
        EXPECT_EQ(static_cast<std::int64_t>(g_bytes.size()),
                  DET_HEADER_SIZE + det_data_bytes(det.get()));
    }
}

// startfn judges the type it is given, not the one setup asked for. For bytes and longs setup
// requires float, so starting with the unconverted type has to fail.
TEST(UnifFormatDet, RefusesOtherTypesAndEmptyRegions) {
    for (int type : {UNIF_BYTE, UNIF_LONG, UNIF_INT48, UNIF_INT64}) {
        UnifFormat f;
        det_setup_format(&f, type);
        UnifOutput out = test_output(kCn);
        ko_test::clear_session_output(kCn);
        EXPECT_EQ(f.startfn(&f, 0, 0, 0, 2, 2, 1, type, &out, 0), -1);
        EXPECT_EQ(ko_test::session_output(kCn),
                  "! DET files may only contain 16-bit [u]int, 32-bit or 64-bit floating point "
                  "information.\n");
    }
    UnifFormat f;
    det_setup_format(&f, UNIF_SHORT);
    UnifOutput out = test_output(kCn);
    ko_test::clear_session_output(kCn);
    testing::internal::CaptureStderr();
    // A depth of 0 leaves no image to describe, so the start fails and not a single byte is sent.
    EXPECT_EQ(f.startfn(&f, 0, 0, 0, 2, 2, 0, UNIF_SHORT, &out, 0), -1);
    // Captured to keep the expected complaint out of the test's own output; its text is not
    // checked.
    testing::internal::GetCapturedStderr();
    EXPECT_NE(ko_test::session_output(kCn).find("! Cannot compose a DET header"),
              std::string::npos);
    EXPECT_EQ(g_bytes, "");
}

TEST(UnifFormatDet, HeaderFailureEndsTheRead) {
    UnifFormat f;
    det_setup_format(&f, UNIF_SHORT);
    UnifOutput out = test_output(kCn);
    ASSERT_EQ(f.startfn(&f, 0, 0, 0, 2, 1, 1, UNIF_SHORT, &out, 0), 0);
    // The header is longer than 100 bytes, so the sink fails inside it. Since the header waits for
    // the first block, the start above still succeeds and the error comes from writefn.
    g_write_limit = 100;
    std::vector<std::uint16_t> v{1, 2};
    EXPECT_LT(f.writefn(&f, v.data(), 2, 1, 1), 0);
    // stopfn must still work after a failed write.
    EXPECT_EQ(f.stopfn(&f, 1), 0);
}

// The fields start at -1, a value the test does not pass, so a hook that was not called would be
// noticed.
struct HookCall {
    int handle = -1, x = -1, y = -1, t = -1, dx = -1, dy = -1, dt = -1;
} g_hook;

// Gets the det object as a void pointer and may change it before the header is composed, so what
// it adds ends up in the file.
void add_details(int handle, int x, int y, int t, int dx, int dy, int dt, void *handle_det) {
    g_hook = {handle, x, y, t, dx, dy, dt};
    auto *det = static_cast<DETFILE *>(handle_det);
    det->comment.push_back("from the source");
    det->unknown.push_back({"GAIN", "3"});
}

TEST(UnifFormatDet, SourceHookAddsDetailsToTheHeader) {
    ko_test::TempDir dir;
    UnifFormat f;
    // Set before setup runs, so setup must not clear the hook.
    f.detfile_details = add_details;
    det_setup_format(&f, UNIF_FLOAT);
    UnifOutput out = test_output(kCn);
    // The last argument, 7, is the handle number that the hook receives as its first argument.
    ASSERT_EQ(f.startfn(&f, 1, 2, 3, 2, 2, 1, UNIF_FLOAT, &out, 7), 0);
    std::vector<float> v{1, 2, 3, 4};
    ASSERT_EQ(f.writefn(&f, v.data(), 2, 2, 1), 0);
    f.stopfn(&f, 0);
    EXPECT_EQ(g_hook.handle, 7);
    EXPECT_EQ(g_hook.x, 1);
    EXPECT_EQ(g_hook.t, 3);
    EXPECT_EQ(g_hook.dy, 2);
    // The comment and the extra GAIN entry must survive being written as header text and parsed
    // again.
    det_ptr det = parse_det(g_bytes, dir);
    ASSERT_TRUE(det);
    EXPECT_EQ(det->comment, std::vector<std::string>{"from the source"});
    ASSERT_EQ(det->unknown.size(), 1u);
    EXPECT_EQ(det->unknown[0].value, "3");
}

// Setup still declares a conversion to float, so the refusal shows when the read starts and not
// before.
TEST(UnifFormatOtoko, RefusesAtStartAndWritesNothing) {
    UnifFormat f;
    otoko_setup_format(&f);
    EXPECT_EQ(f.type, UnifFormatType::Otoko);
    EXPECT_EQ(f.needs_conversion, 1);
    EXPECT_EQ(f.data_type_required, UNIF_FLOAT);
    EXPECT_EQ(f.swapping, UnifSwapping::none);
    UnifOutput out = test_output(kCn);
    ko_test::clear_session_output(kCn);
    testing::internal::CaptureStderr();
    EXPECT_EQ(f.startfn(&f, 0, 0, 0, 2, 2, 1, UNIF_FLOAT, &out, 0), -1);
    std::string err = testing::internal::GetCapturedStderr();
    // The search text stops before the line number, so moving code in the format's source does not
    // break the test.
    EXPECT_NE(err.find("unifotoko: Called function at line"), std::string::npos);
    EXPECT_EQ(ko_test::session_output(kCn), "! The OTOKO file format is not available.\n");
    EXPECT_EQ(g_bytes, "");
    EXPECT_EQ(g_text, "");
}

} // namespace
