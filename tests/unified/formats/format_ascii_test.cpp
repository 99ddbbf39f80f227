// Text output formats of the read command: rows and columns.

#include "format_sink.h"

#include "ko_test/fake_session.h"
#include "unified/handles/unif_types.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

using namespace format_test;

namespace {

// Drives the row and column text formats through the steps of a read: setup, startfn, then writefn
// with raw element bytes, and compares the text that collects in g_text. The radix comes from the
// fake session kCn, so it is set before anything is written. The helpers rows and columns do a
// whole run with one block, while column_format stops after startfn so that a test can choose its
// own blocks. Every run starts from a new test_output, because g_text is shared and the
// comparisons expect the text of one run.
constexpr int kCn = 3;

// Raw element bytes of one value of a unified type.
template <typename T> std::string elem(T v) {
    // Copies the value's bytes as they lie in memory, so the data is in the byte order of the
    // machine running the test.
    return std::string(reinterpret_cast<const char *>(&v), sizeof v);
}
// Joins the two parts as strings because a struct of a 16-bit and a 32-bit field would normally be
// padded to eight bytes, while an int48 element takes six.
std::string int48(std::uint16_t first, std::uint32_t second) {
    return elem(first) + elem(second);
}
std::string int64(std::uint32_t first, std::uint32_t second) {
    return elem(first) + elem(second);
}

// Prints one block of `bytes` (dx x dy x dt elements of `type`) in the row
// format at `radix`.
std::string rows(int type, int radix, const std::string &bytes, int dx, int dy = 1, int dt = 1) {
    ko_test::set_fake_radix(kCn, radix);
    UnifFormat f;
    ascii_setup_format(&f);
    UnifOutput out = test_output(kCn);
    EXPECT_EQ(f.startfn(&f, 0, 0, 0, dx, dy, dt, type, &out, 0), 0);
    EXPECT_EQ(f.writefn(&f, bytes.data(), dx, dy, dt), 0);
    EXPECT_EQ(f.stopfn(&f, 0), 0);
    // A text format must send nothing to the binary side of the sink.
    EXPECT_TRUE(g_bytes.empty());
    return g_text;
}

// Returns a format that is already started. writefn is not given the output, so the format depends
// on what startfn was handed, and `out` therefore belongs to the caller and must live as long as
// the format is used.
UnifFormat column_format(int dx, int dy, int dt, int type, UnifOutput &out, bool angles = false,
                         double start = 0, double step = 0) {
    UnifFormat f;
    // The angle fields are filled in before setup runs, so setup has to leave them as they are.
    if (angles) {
        f.specific.asc.use_ang = 1;
        f.specific.asc.start_ang = start;
        f.specific.asc.step_ang = step;
    }
    ascii_col_setup_format(&f);
    // The region starts at 5, 6, 7, yet the expected first columns count from 0: positions are
    // relative to the region.
    EXPECT_EQ(f.startfn(&f, 5, 6, 7, dx, dy, dt, type, &out, 0), 0);
    return f;
}

std::string columns(int type, int radix, const std::string &bytes, int dx, int dy, int dt) {
    ko_test::set_fake_radix(kCn, radix);
    UnifOutput out = test_output(kCn);
    UnifFormat f = column_format(dx, dy, dt, type, out);
    EXPECT_EQ(f.writefn(&f, bytes.data(), dx, dy, dt), 0);
    return g_text;
}

// Integers are followed by a tab and reals by a blank. Reals ignore the radix and keep eight
// significant digits, so 3.14159265358979 prints as 3.1415927 even in hex. The two-part types
// print as first:second in decimal. In the other radixes a tab separates the parts and the second
// is padded to full width, 8 hex or 32 binary digits, so that 9 becomes 00000009.
TEST(UnifFormatAscii, RowsPrintEveryTypeInTheSessionRadix) {
    struct Case {
        const char *what;
        int type, radix;
        std::string bytes;
        int dx;
        const char *expected;
    } cases[] = {
        {"short hex", UNIF_SHORT, 16,
         elem<std::uint16_t>(0x1a) + elem<std::uint16_t>(0) + elem<std::uint16_t>(0xffff) +
             elem<std::uint16_t>(0x100),
         4, "1A\t0\tFFFF\t100\t\n"},
        {"byte binary", UNIF_BYTE, 2, elem<std::uint8_t>(5) + elem<std::uint8_t>(0), 2,
         "101\t0\t\n"},
        {"byte decimal", UNIF_BYTE, 10, elem<std::uint8_t>(255), 1, "255\t\n"},
        {"long decimal is unsigned", UNIF_LONG, 10, elem<std::uint32_t>(0x80000000u), 1,
         "2147483648\t\n"},
        {"long hex", UNIF_LONG, 16, elem<std::uint32_t>(0xdeadbeefu), 1, "DEADBEEF\t\n"},
        {"float", UNIF_FLOAT, 10, elem(1.5f) + elem(-0.1f), 2, "1.5 -0.1 \n"},
        {"double", UNIF_DOUBLE, 16, elem(3.14159265358979) + elem(1e300), 2, "3.1415927 1e+300 \n"},
        {"int48 decimal", UNIF_INT48, 10, int48(7, 4000000000u), 1, "7:4000000000 \n"},
        {"int48 hex", UNIF_INT48, 16, int48(0x1f, 9), 1, "1F\t00000009\t\n"},
        {"int64 decimal", UNIF_INT64, 10, int64(3, 5), 1, "3:5 \n"},
        {"int64 binary", UNIF_INT64, 2, int64(3, 5), 1, "11\t00000000000000000000000000000101\t\n"},
        {"no type", UNIF_NONE, 10, "", 2, "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(rows(c.type, c.radix, c.bytes, c.dx), c.expected);
    }
}

TEST(UnifFormatAscii, RowsBreakEveryRowOfEveryFrame) {
    // Twelve values as 3 x 2 x 2 make four lines of three, with no blank line or other mark
    // between the frames.
    std::vector<std::uint16_t> v{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(rows(UNIF_SHORT, 10, bytes_of(v), 3, 2, 2),
              "1\t2\t3\t\n4\t5\t6\t\n7\t8\t9\t\n10\t11\t12\t\n");
}

TEST(UnifFormatAscii, BadOrUnknownRadixNeverStopsTheProcess) {
    std::string one = elem<std::uint16_t>(12);
    // A session that has gone answers -1: its text still comes out, in decimal.
    EXPECT_EQ(rows(UNIF_SHORT, -1, one, 1), "12\t\n");

    for (bool col : {false, true}) {
        // 8 is a radix the formats do not know. startfn still succeeds with it, and the error
        // comes from writefn.
        ko_test::set_fake_radix(kCn, 8);
        UnifOutput out = test_output(kCn);
        UnifFormat f;
        if (col) {
            f = column_format(1, 1, 1, UNIF_SHORT, out);
        } else {
            ascii_setup_format(&f);
            ASSERT_EQ(f.startfn(&f, 0, 0, 0, 1, 1, 1, UNIF_SHORT, &out, 0), 0);
        }
        // The complaint goes to stderr and not to the session, so it has to be captured to be
        // compared.
        testing::internal::CaptureStderr();
        EXPECT_LT(f.writefn(&f, one.data(), 1, 1, 1), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "unifascii: write: Internal error. Radix may only be 2, 10 or 16.\n");
        EXPECT_EQ(g_text, "");
    }
}

// A line is printed for each step of the first dimension larger than 1, trying x, then y, then t.
// In the 2 x 2 x 2 case the value at (x, y, t) is 1 + x + 2y + 4t, so the line for x = 0 reads 1,
// 5, 3, 7. Unlike rows, columns print a decimal long as signed and join the two-part types with a
// colon in hex as well.
TEST(UnifFormatAscii, ColumnsPrintPositionAndValues) {
    struct Case {
        const char *what;
        int type, radix;
        std::string bytes;
        int dx, dy, dt;
        const char *expected;
    } cases[] = {
        {"frames", UNIF_SHORT, 10,
         elem<std::uint16_t>(7) + elem<std::uint16_t>(8) + elem<std::uint16_t>(9), 1, 1, 3,
         "0\t7\n1\t8\n2\t9\n"},
        {"long decimal is signed", UNIF_LONG, 10, elem<std::uint32_t>(0x80000000u), 1, 1, 1,
         "0\t-2147483648\n"},
        {"byte hex", UNIF_BYTE, 16, elem<std::uint8_t>(0xab) + elem<std::uint8_t>(1), 2, 1, 1,
         "0\tAB\n1\t1\n"},
        {"float", UNIF_FLOAT, 10, elem(0.25f), 1, 1, 1, "0\t0.25\n"},
        {"int48 decimal", UNIF_INT48, 10, int48(1, 2), 1, 1, 1, "0\t1:2\n"},
        {"int64 hex", UNIF_INT64, 16, int64(0x10, 0xff), 1, 1, 1, "0\t10:000000FF\n"},
        // One line per x: every (y, t) value at that x, t fastest.
        {"x first", UNIF_SHORT, 10, bytes_of(std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6, 7, 8}), 2,
         2, 2, "0\t1\t5\t3\t7\n1\t2\t6\t4\t8\n"},
        // dx = 1: one line per y with the frames' values.
        {"y first", UNIF_SHORT, 10, bytes_of(std::vector<std::uint16_t>{1, 2, 3, 4, 5, 6}), 1, 3, 2,
         "0\t1\t4\n1\t2\t5\n2\t3\t6\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(columns(c.type, c.radix, c.bytes, c.dx, c.dy, c.dt), c.expected);
    }
}

TEST(UnifFormatAscii, ColumnsPrintAnglesForTheFirstColumn) {
    ko_test::set_fake_radix(kCn, 10);
    UnifOutput out = test_output(kCn);
    UnifFormat f = column_format(4, 1, 1, UNIF_SHORT, out, true, 10, 0.5);
    // With angles on, the format asks for a transposed read, and the data is then handed over one
    // x at a time.
    EXPECT_EQ(f.transpose_read, 1);
    std::vector<std::uint16_t> v{1, 2, 3, 4};
    // Four blocks of one element each. The angle must carry on from block to block, 10 + 0.5 * x,
    // and not start again at 10.
    ASSERT_EQ(write_in_blocks(f, v, 4, 1, 1, 1, 1, 1, true), 0);
    EXPECT_EQ(g_text, "10\t1\n10.5\t2\n11\t3\n11.5\t4\n");
}

// However the read command splits the region into column blocks, the text
// is the same as for one block.
TEST(UnifFormatAscii, ColumnsKeepLinesWholeAcrossBlocks) {
    ko_test::set_fake_radix(kCn, 10);
    // The shapes cover lines that run along x, along y and along t, and a region with a single
    // value per line.
    struct Shape {
        int nx, ny, nt;
    } shapes[] = {{3, 4, 5}, {1, 4, 5}, {1, 1, 7}, {6, 1, 1}};
    // 100 is larger than any dimension used here, so it leaves that direction undivided. A height
    // of 3 splits four rows unevenly, and the blocks with a height of 1 and a depth of 2 or 3 cut
    // a line in the middle of its values.
    struct Blocks {
        int bx, by, bt;
    } blockings[] = {{1, 100, 100}, {1, 2, 100}, {1, 3, 100}, {1, 1, 2}, {1, 1, 3}, {2, 100, 100}};
    for (const auto &s : shapes) {
        std::vector<std::uint16_t> v(static_cast<std::size_t>(s.nx * s.ny * s.nt));
        // All values differ, so one printed in the wrong place changes the text.
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::uint16_t>(100 + i);
        UnifOutput out = test_output(kCn);
        UnifFormat whole = column_format(s.nx, s.ny, s.nt, UNIF_SHORT, out);
        ASSERT_EQ(whole.writefn(&whole, v.data(), s.nx, s.ny, s.nt), 0);
        // Copied because g_text is shared and the runs below write to it again.
        std::string expected = g_text;
        for (const auto &b : blockings) {
            SCOPED_TRACE(testing::Message() << s.nx << "x" << s.ny << "x" << s.nt << " in blocks "
                                            << b.bx << "x" << b.by << "x" << b.bt);
            out = test_output(kCn);
            UnifFormat f = column_format(s.nx, s.ny, s.nt, UNIF_SHORT, out);
            ASSERT_EQ(write_in_blocks(f, v, s.nx, s.ny, s.nt, b.bx, b.by, b.bt, true), 0);
            EXPECT_EQ(g_text, expected);
        }
    }
}

TEST(UnifFormatAscii, SetupDeclaresTheTextFormats) {
    UnifFormat rows_f, cols_f;
    ascii_setup_format(&rows_f);
    ascii_col_setup_format(&cols_f);
    for (const UnifFormat *f : {&rows_f, &cols_f}) {
        EXPECT_EQ(f->needs_conversion, 0);
        EXPECT_EQ(f->swapping, UnifSwapping::none);
        EXPECT_EQ(f->max_dimension, 3);
    }
    EXPECT_EQ(rows_f.type, UnifFormatType::Ascii);
    EXPECT_EQ(cols_f.type, UnifFormatType::Ascii_col);
    UnifOutput out = test_output(kCn);
    // 42 is not a unified type, so startfn must refuse it and tell the session why.
    EXPECT_EQ(rows_f.startfn(&rows_f, 0, 0, 0, 1, 1, 1, 42, &out, 0), -1);
    EXPECT_NE(ko_test::session_output(kCn).find("! "), std::string::npos);
}

} // namespace
