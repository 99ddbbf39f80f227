// Local files as unified handles through the real dispatcher: how text, raw
// and det files are sized, reading regions of them in any order, reads that
// fail half-way, and closing.

#include "unified/sources/file_source.h"

#include "files/detfile.h"
#include "unified/handles/unified.h"

#include "ko_test/command_fixture.h"
#include "ko_test/fake_session.h"
#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Drives `file open`, `file close` and app_unified_read against small files written on the spot,
// and compares shapes, values and reply text. The fixture links the steps: put() writes a file
// into the temporary directory, open() runs the command and keeps its answer in reply_, and the
// handle it returns goes on to read() and shape(). File contents follow formulas of position, so
// an expected value can be worked out from its coordinates. Open handles hold slots in a count
// that outlives a single test, so tests have to bring it back to zero.
constexpr int CN = 6;

class FileSource : public ko_test::CommandFixture {
  protected:
    FileSource() : CommandFixture(CN) {}
    // The count is taken after the base teardown has run, so a slot still held at that point fails
    // the very test that held it.
    void TearDown() override {
        CommandFixture::TearDown();
        EXPECT_EQ(file_slots_in_use(), 0);
    }
    std::string path(const std::string &name) const { return (dir_ / name).string(); }
    std::string put(const std::string &name, const std::string &text) const {
        ko_test::write_file(dir_ / name, text);
        return path(name);
    }
    // Runs `file open` and returns the handle (or -1); the reply is kept.
    int open(const std::string &rest) {
        // reply_ is overwritten by the next open(), so a test has to check it before opening
        // another file.
        reply_ = run("file open " + rest);
        // Searches from the end because information and error lines come before the status line:
        // "# Setting size = 4x6x1\n* 0\n" gives 0. A reply without a status gives -100, which
        // keeps it apart from the -1 of a refused open.
        const auto at = reply_.rfind("* ");
        return at == std::string::npos ? -100 : std::stoi(reply_.substr(at + 2));
    }
    template <class T>
    std::vector<T> read(int h, int x, int y, int t, int dx, int dy, int dt, int *rc = nullptr) {
        // T has to match the element type of the handle, since the read is passed a bare pointer
        // and element counts but no element size. The cast comes first so that the product is
        // formed in size_t and not in int.
        std::vector<T> v(static_cast<std::size_t>(dx) * dy * dt);
        const int r = app_unified_read(CN, h, v.data(), x, y, t, dx, dy, dt);
        if (rc) *rc = r;
        return v;
    }
    // The order nx, ny, nt, type is the one the `shape` lists in the case tables use.
    std::vector<int> shape(int h) {
        return {unified_get_nx(h), unified_get_ny(h), unified_get_nt(h), unified_get_type(h)};
    }

    ko_test::TempDir dir_;
    std::string reply_;
};

// Numbers 0 .. n-1, one per line, with comments and blank lines between.
std::string column_text(int n) {
    std::string s = "# a column of numbers\n\n";
    for (int i = 0; i < n; ++i) {
        s += std::to_string(i) + "\n";
        if (i % 5 == 2) s += "# comment\n   \n";
    }
    return s;
}

// Value c of row r is r * 100 + c, so 801 names row 8, column 1. This stays unambiguous up to 100
// columns. A comment and a blank line sit between rows 0 and 1, and no space follows the last
// value of a row.
std::string rows_text(int rows, int cols) {
    std::string s;
    for (int r = 0; r < rows; ++r) {
        if (r == 1) s += "\n# between rows\n";
        for (int c = 0; c < cols; ++c) s += std::to_string(r * 100 + c) + (c + 1 < cols ? " " : "");
        s += "\n";
    }
    return s;
}

// Expected after the error line when the sizes do not fit or are zero, but not after a column
// mismatch, a missing format or a file that cannot be opened.
const std::string kUsage = "! Must Specify either;-\n"
                           "! No size,  => guess all\n"
                           "! nx        => calc ny, nt\n"
                           "! nx ny     => calc nt\n"
                           "! nx ny nt  => Check size\n";

// Missing sizes come from dividing the data: 24 numbers with nx 4 give ny 6, and with 4 3 give nt
// 2. Without sizes, 65536 numbers become 256x256 while 24 and 70000, which are no squares, stay
// one row. For rows of several values nx is the column count and the lines are divided up: 10
// lines with ny 5 give nt 2. ascii-vy takes nx from the lines and ny from the columns, whatever
// sizes are given.
TEST_F(FileSource, TextFilesAreSizedByTheirLayoutAndTheSizesGiven) {
    const std::string col24 = put("col24.txt", column_text(24));
    const std::string col65536 = put("sq.txt", column_text(65536));
    const std::string col70000 = put("c70000.txt", column_text(70000));
    const std::string rows = put("rows.txt", rows_text(10, 3));
    const std::string vy = put("vy.txt", rows_text(100, 4));
    struct Case {
        std::string args;
        std::string reply; // empty: the size line and a handle
        std::vector<int> shape = {};
    };
    // The refusals show the rounded-down division: 24 / 5 gives ny 4, and 5x4 = 20 leaves numbers
    // over. For 10 rows of 3 with ny 4, nt is 10 / 4 = 2, and 3x4x2 = 24 is not 30.
    const std::vector<Case> cases = {
        {"'" + col24 + "' ascii", "", {24, 1, 1, 4}},
        {"'" + col24 + "' 4 ascii double", "", {4, 6, 1, 6}},
        {"'" + col24 + "' 4 3 ascii", "", {4, 3, 2, 4}},
        {"'" + col24 + "' 4 3 2 ascii", "", {4, 3, 2, 4}},
        {"'" + col65536 + "' ascii", "", {256, 256, 1, 4}},
        {"'" + col70000 + "' ascii", "", {70000, 1, 1, 4}},
        {"'" + rows + "' ascii", "", {3, 10, 1, 4}},
        {"'" + rows + "' 3 5 ascii", "", {3, 5, 2, 4}},
        {"'" + vy + "' ascii-vy", "", {100, 4, 1, 4}},
        {"'" + vy + "' 7 7 7 ascii-vy", "", {100, 4, 1, 4}},
        {"'" + col24 + "' 5 ascii", "! Cannot determine size. Tried 5x4x1 = 20 != 24\n" + kUsage},
        {"'" + col24 + "' 4 3 3 ascii",
         "! Cannot determine size. Tried 4x3x3 = 36 != 24\n" + kUsage},
        {"'" + rows + "' 4 ascii", "! ERROR: nx (4) must match number of cols (3)\n"},
        {"'" + rows + "' 3 4 ascii", "! Cannot determine size. Tried 3x4x2 = 24 != 30\n" + kUsage},
        // A zero size is refused, never divided by.
        {"'" + col24 + "' 0 ascii",
         "! ERROR: sizes must be greater than 0 (given 0 0 0)\n" + kUsage},
        {"'" + rows + "' 3 0 ascii",
         "! ERROR: sizes must be greater than 0 (given 3 0 0)\n" + kUsage},
        {"'" + col24 + "' ascii raw-long",
         "! Must specify one of detfile, ascii, raw-long raw-float\n"},
        {"'" + col24 + "'", "! Must specify one of detfile, ascii, raw-long raw-float\n"},
        {"'" + path("none.txt") + "' ascii",
         "! Cannot open ascii file '" + path("none.txt") + "'\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const int h = open(c.args);
        if (c.reply.empty()) {
            // Stops the test on a refused open, because the lines below would otherwise query and
            // close a negative handle.
            ASSERT_GE(h, 0) << reply_;
            EXPECT_EQ(reply_, "# Setting size = " + std::to_string(c.shape[0]) + "x" +
                                  std::to_string(c.shape[1]) + "x" + std::to_string(c.shape[2]) +
                                  "\n* " + std::to_string(h) + "\n");
            EXPECT_EQ(shape(h), c.shape);
            EXPECT_EQ(run("file close " + std::to_string(h)), "* 0\n");
        } else {
            EXPECT_EQ(reply_, c.reply + "* -1\n");
        }
        // Checked after both branches: a refused open must give its slot back just as a closed
        // handle does.
        EXPECT_EQ(file_slots_in_use(), 0);
    }
}

TEST_F(FileSource, BadTextFilesAreRefusedWithTheLineAtFault) {
    struct Case {
        std::string text, reply;
    };
    // A last line without a newline gets the same message as one that is too long. The strings
    // with NUL bytes are built with an explicit length, since a plain literal would end at the
    // first NUL; the message echoes the line only up to that byte, hence '' and '1'.
    const std::vector<Case> cases = {
        {"1\n2\n3", "! Input line too long for ascii read. Sorry!\n"},
        {"1\n" + std::string(31000, '1') + "\n", "! Input line too long for ascii read. Sorry!\n"},
        {"# c\n1 2\n1a 2\n", "! Non-numeric data in line 3 \n! '1a 2'\n"},
        {"1 2\n\n1 2 3\n", "! WRONG number of cols. Expected 2 found 3 in line 3\n! '1 2 3'\n"},
        {"# nothing\n\n", "! Read error or unexpected EOF. Found no data lines\n"},
        // A data line without a number is no line of zero columns, and a
        // NUL byte does not end a line (the handle would be no element wide).
        {" x\n", "! Non-numeric data in line 1 \n! ' x'\n"},
        {std::string("\0\0\x10\0 4e\n", 8), "! Non-numeric data in line 1 \n! ''\n"},
        {std::string("1\0 2\n1 2\n", 10), "! Non-numeric data in line 1 \n! '1'\n"},
    };
    for (const Case &c : cases) {
        // Shortened so that the line of 31000 digits does not flood a failure message.
        SCOPED_TRACE(c.text.substr(0, 20));
        EXPECT_EQ(open("'" + put("bad.txt", c.text) + "' ascii"), -1);
        EXPECT_EQ(reply_, c.reply + "* -1\n");
    }
    // Only the character right after the last number is looked at.
    const int h = open("'" + put("odd.txt", "1 x 2\n3 y\n") + "' ascii");
    ASSERT_GE(h, 0) << reply_;
    // "1 x 2" counts as one column, because a space follows the 1 and reading stops at the x. Two
    // such lines make a 2x1x1 column, and the 2 is not part of the data.
    EXPECT_EQ(shape(h), (std::vector<int>{2, 1, 1, 4}));
    EXPECT_EQ(read<float>(h, 0, 0, 0, 2, 1, 1), (std::vector<float>{1, 3}));
    EXPECT_EQ(run("close " + std::to_string(h)), "* 0\n");
}

TEST_F(FileSource, TextRegionsReadInAnyOrder) {
    // One column, 4 x 3 x 2: element (x, y, t) is data line x + (y + 3t) * 4.
    const int col = open("'" + put("col.txt", column_text(24)) + "' 4 3 ascii double");
    ASSERT_GE(col, 0) << reply_;
    // The value equals its data line number, so (1, 1, 1) is 1 + (1 + 3) * 4 = 17.
    auto at = [](int x, int y, int t) { return double(x + (y + 3 * t) * 4); };
    struct Region {
        int x, y, t, dx, dy, dt;
    };
    // Forward, then back (a rewind), then forward again from the middle.
    for (Region r : {Region{1, 1, 1, 2, 2, 1}, Region{0, 0, 0, 4, 3, 2}, Region{3, 2, 0, 1, 1, 2},
                     Region{0, 0, 1, 4, 1, 1}, Region{2, 0, 0, 2, 3, 1}}) {
        // Packs the six numbers into decimal digits, so a failure in the first region shows as
        // 111221.
        SCOPED_TRACE(r.x * 100000 + r.y * 10000 + r.t * 1000 + r.dx * 100 + r.dy * 10 + r.dt);
        std::vector<double> want;
        // x runs fastest, then y, then t, which is the order the read fills its buffer in. The
        // first region gives 17, 18, 21, 22.
        for (int t = r.t; t < r.t + r.dt; ++t)
            for (int y = r.y; y < r.y + r.dy; ++y)
                for (int x = r.x; x < r.x + r.dx; ++x) want.push_back(at(x, y, t));
        int rc = 0;
        EXPECT_EQ(read<double>(col, r.x, r.y, r.t, r.dx, r.dy, r.dt, &rc), want);
        EXPECT_EQ(rc, 0);
    }

    // Rows, 3 x 5 x 2: element (x, y, t) is value x of data line y + 5t.
    const int rows = open("'" + put("rows.txt", rows_text(10, 3)) + "' 3 5 ascii");
    ASSERT_GE(rows, 0) << reply_;
    EXPECT_EQ(read<float>(rows, 1, 3, 1, 2, 2, 1), (std::vector<float>{801, 802, 901, 902}));
    EXPECT_EQ(read<float>(rows, 0, 0, 0, 1, 2, 1), (std::vector<float>{0, 100}));

    // Columns: element (x, y) is value y of data line x; rows run along y.
    const int vy = open("'" + put("vy.txt", rows_text(100, 4)) + "' ascii-vy");
    ASSERT_GE(vy, 0) << reply_;
    std::vector<float> want;
    for (int y = 1; y <= 2; ++y)
        for (int x = 10; x < 20; ++x) want.push_back(float(x * 100 + y));
    EXPECT_EQ(read<float>(vy, 10, 1, 0, 10, 2, 1), want);
    EXPECT_EQ(read<float>(vy, 0, 3, 0, 2, 1, 1), (std::vector<float>{3, 103}));
    for (int h : {col, rows, vy}) EXPECT_EQ(run("file close " + std::to_string(h)), "* 0\n");
}

TEST_F(FileSource, AFailedTextReadLeavesLaterReadsRight) {
    const std::string name = put("col.txt", column_text(10));
    const int h = open("'" + name + "' ascii");
    ASSERT_GE(h, 0) << reply_;
    // The file changes under the handle: line 6 no longer holds a number,
    // then the file ends early.
    std::string broken = column_text(10);
    // The newlines on both sides make the search hit the line holding just 6; the + 1 steps over
    // the first of them so that the digit alone is replaced.
    broken.replace(broken.find("\n6\n") + 1, 1, "x");
    // column_text(7) ends with the value 6, so the request for ten values runs out of data after
    // seven.
    for (const std::string &text : {broken, column_text(7)}) {
        SCOPED_TRACE(text.size());
        ko_test::write_file(dir_ / "col.txt", text);
        // Drops what the session has received so far, so that the text taken after the read is the
        // read's own message.
        ko_test::clear_session_output(CN);
        int rc = 0;
        read<float>(h, 0, 0, 0, 10, 1, 1, &rc);
        EXPECT_LT(rc, 0);
        EXPECT_EQ(ko_test::take_session_output(CN), "! Device read failed.\n");
        // The good text goes back under the same open handle. A line position left over from the
        // failed read would now show as shifted values.
        ko_test::write_file(dir_ / "col.txt", column_text(10));
        // Later reads, forward from the top, find their own lines.
        EXPECT_EQ(read<float>(h, 2, 0, 0, 3, 1, 1, &rc), (std::vector<float>{2, 3, 4}));
        EXPECT_EQ(rc, 0);
        // Continues forward from the previous read, skipping 5 and 6, and crosses the comment that
        // column_text puts between 7 and 8.
        EXPECT_EQ(read<float>(h, 7, 0, 0, 2, 1, 1, &rc), (std::vector<float>{7, 8}));
    }
    EXPECT_EQ(run("file close " + std::to_string(h)), "* 0\n");
}

// Words are stored in the byte order of the machine. The integers start at 0x01000000, so swapped
// bytes would change the value, and the halves in the floats are exact, which allows comparing
// with ==.
std::string raw_words(int n, bool floats) {
    std::string s(static_cast<std::size_t>(n) * 4, '\0');
    for (int i = 0; i < n; ++i) {
        if (floats) {
            const float f = float(i) + 0.5f;
            std::memcpy(s.data() + 4 * i, &f, 4);
        } else {
            const std::uint32_t v = 0x01000000u + static_cast<std::uint32_t>(i);
            std::memcpy(s.data() + 4 * i, &v, 4);
        }
    }
    return s;
}

// The word count is the file size divided by four, rounded down: odd.raw has 98 bytes and so 24
// words, which 4 3 turns into 4x3x2. Without sizes the 1024 words stay one row, although 1024 is a
// square; with nx 30, ny becomes 34 and 30x34 = 1020 is refused.
TEST_F(FileSource, RawFilesAreSizedByTheirWordsAndReadByRegion) {
    const std::string longs = put("l.raw", raw_words(1024, false));
    // A size that does not divide by four: the partial word is not data.
    const std::string odd = put("odd.raw", raw_words(24, true) + "ab");
    struct Case {
        std::string args, reply;
        std::vector<int> shape = {};
    };
    const std::vector<Case> cases = {
        {"'" + longs + "' raw-long", "", {1024, 1, 1, 3}},
        {"'" + longs + "' 32 raw-long", "", {32, 32, 1, 3}},
        {"'" + longs + "' 8 8 raw-long", "", {8, 8, 16, 3}},
        {"'" + odd + "' 4 3 raw-float", "", {4, 3, 2, 4}},
        {"'" + longs + "' 30 raw-long",
         "! Cannot determine size. Tried 30x34x1 = 1020 != 1024\n" + kUsage},
        {"'" + longs + "' 8 0 raw-long",
         "! ERROR: sizes must be greater than 0 (given 8 0 0)\n" + kUsage},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        const int h = open(c.args);
        if (c.reply.empty()) {
            ASSERT_GE(h, 0) << reply_;
            EXPECT_EQ(shape(h), c.shape);
            EXPECT_EQ(run("file close " + std::to_string(h)), "* 0\n");
        } else {
            EXPECT_EQ(reply_, c.reply + "* -1\n");
        }
    }
    EXPECT_EQ(open("'" + path("none.raw") + "' raw-long"), -1);
    // Compares the beginning only, as the reply goes on after the quoted path.
    EXPECT_TRUE(reply_.starts_with("! Cannot open raw file '" + path("none.raw") + "'")) << reply_;

    // Parts of rows, whole rows of some frames, and whole frames.
    const int h = open("'" + longs + "' 8 8 raw-long");
    ASSERT_GE(h, 0);
    // Index of the word in an 8x8x16 file: (2, 3, 4) is 2 + 8 * (3 + 8 * 4) = 282.
    auto word = [](int x, int y, int t) {
        return 0x01000000u + std::uint32_t(x + 8 * (y + 8 * t));
    };
    EXPECT_EQ(
        read<std::uint32_t>(h, 2, 3, 4, 2, 2, 2),
        (std::vector<std::uint32_t>{word(2, 3, 4), word(3, 3, 4), word(2, 4, 4), word(3, 4, 4),
                                    word(2, 3, 5), word(3, 3, 5), word(2, 4, 5), word(3, 4, 5)}));
    // Rows 6 and 7 of frames 1 and 2: the rows are whole, but rows 0 to 5 of frame 2 lie between
    // the two parts and must be skipped.
    const auto rows = read<std::uint32_t>(h, 0, 6, 1, 8, 2, 2);
    ASSERT_EQ(rows.size(), 32u);
    EXPECT_EQ(rows[0], word(0, 6, 1));
    EXPECT_EQ(rows[31], word(7, 7, 2));
    // The last two of 16 frames, so the final value is word 1023, the end of the file.
    const auto frames = read<std::uint32_t>(h, 0, 0, 14, 8, 8, 2);
    EXPECT_EQ(frames.front(), word(0, 0, 14));
    EXPECT_EQ(frames.back(), word(7, 7, 15));
    EXPECT_EQ(run("file close " + std::to_string(h)), "* 0\n");

    const int f = open("'" + odd + "' raw-float");
    ASSERT_GE(f, 0);
    // Elements 22 and 23 are the last whole words, right before the two stray bytes.
    EXPECT_EQ(read<float>(f, 22, 0, 0, 2, 1, 1), (std::vector<float>{22.5f, 23.5f}));
    EXPECT_EQ(run("close " + std::to_string(f)), "* 0\n");
}

// A det file of the given type made by the det writer: value x + 10y + 100t.
void write_det(const std::string &name, int type, int nx, int ny, int nt) {
    det_ptr d(det_open(name.c_str(), "w"));
    // A failed ASSERT leaves this helper but not the test that called it, so the caller carries on
    // and fails later at its own checks.
    ASSERT_TRUE(d);
    d->width = nx;
    d->height = ny;
    d->num_t = nt;
    d->data_type = type;
    // The header is written from the fields set above, so size and type have to be filled in
    // before this call.
    ASSERT_EQ(det_write_header(d.get()), 0);
    std::vector<double> v;
    for (int t = 0; t < nt; ++t)
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x) v.push_back(x + 10 * y + 100 * t);
    // The values are handed over as doubles whatever data_type the file has, so the writer does
    // the conversion. The largest value in the 5x4x3 files, 4 + 30 + 200 = 234, fits all the types
    // used.
    ASSERT_EQ(det_write3d(d.get(), 0, 0, 0, nx, ny, nt, v.data(), INTEL_IEEEDOUBLE), 0);
}

TEST_F(FileSource, DetFilesGiveTheirShapeTypeAndValuesInMachineOrder) {
    struct Case {
        int det_type, unif_type;
    };
    // Covers both byte orders. Signed and unsigned 16-bit files both map to unified type 2.
    for (Case c : {Case{INTEL_IEEEFLOAT, 4}, Case{MOTOROLA_INT32, 3}, Case{MOTOROLA_IEEEDOUBLE, 6},
                   Case{INTEL_UINT16, 2}, Case{MOTOROLA_INT16, 2}}) {
        SCOPED_TRACE(c.det_type);
        const std::string name = path("f.det");
        write_det(name, c.det_type, 5, 4, 3);
        // Sizes given with a det file are not used.
        const int h = open("'" + name + "' 9 9 detfile");
        ASSERT_GE(h, 0) << reply_;
        EXPECT_EQ(reply_, "* " + std::to_string(h) + "\n");
        EXPECT_EQ(shape(h), (std::vector<int>{5, 4, 3, c.unif_type}));
        std::vector<double> got;
        // The buffer is sized in bytes from the unified type, not from the type in the file: eight
        // elements of es bytes.
        const int es = bytesizeof[c.unif_type];
        std::vector<unsigned char> buf(static_cast<std::size_t>(2 * 2 * 2 * es));
        ASSERT_EQ(app_unified_read(CN, h, buf.data(), 3, 2, 1, 2, 2, 2), 0);
        // Elements are copied out with memcpy, as the byte buffer holds no typed objects, and
        // widened to double so that one expected list serves every type. Reading signed data as
        // unsigned is harmless here because no value is negative.
        for (int i = 0; i < 8; ++i) {
            const unsigned char *p = buf.data() + i * es;
            if (c.unif_type == 4) {
                float f;
                std::memcpy(&f, p, 4);
                got.push_back(f);
            } else if (c.unif_type == 3) {
                std::uint32_t u;
                std::memcpy(&u, p, 4);
                got.push_back(u);
            } else if (c.unif_type == 6) {
                double d;
                std::memcpy(&d, p, 8);
                got.push_back(d);
            } else {
                std::uint16_t u;
                std::memcpy(&u, p, 2);
                got.push_back(u);
            }
        }
        // The region starts at (3, 2, 1), which is 3 + 20 + 100 = 123, and ends at (4, 3, 2),
        // which is 234.
        EXPECT_EQ(got, (std::vector<double>{123, 124, 133, 134, 223, 224, 233, 234}));
        EXPECT_EQ(run("file close " + std::to_string(h)), "* 0\n");
    }
    // A header that claims more data than the file holds is refused.
    const std::string name = path("short.det");
    write_det(name, INTEL_IEEEFLOAT, 5, 4, 3);
    // 5x4x3 floats take 240 bytes; cutting off the last one leaves the 236 named in the message.
    std::filesystem::resize_file(name, DET_HEADER_SIZE + 5 * 4 * 3 * 4 - 4);
    EXPECT_EQ(open("'" + name + "' detfile"), -1);
    EXPECT_EQ(reply_, "! ERROR: detfile '" + name +
                          "' header size 5x4x3 does not match the 236 bytes of data in the "
                          "file\n* -1\n");
    EXPECT_EQ(open("'" + path("none.det") + "' detfile"), -1);
    // Only the end is compared, so lines printed ahead of this message do not matter.
    EXPECT_TRUE(reply_.ends_with("! Cannot open detfile '" + path("none.det") + "'\n* -1\n"))
        << reply_;
}

TEST_F(FileSource, CloseTakesFileHandlesOnly) {
    // Takes handle 0 with a source that is not a file, which is why the file opened later is
    // expected to get handle 1.
    ASSERT_EQ(run("test open 4 4 1 long"), "* 0\n");
    EXPECT_EQ(run("file close 0"), "! Handle 0 is not a file handle\n* -1\n");
    EXPECT_EQ(run("file close 7"), "! FILE close passed invalid local path\n* -1\n");
    const int h = open("'" + put("c.txt", "1\n2\n") + "' ascii");
    ASSERT_EQ(h, 1);
    EXPECT_EQ(file_slots_in_use(), 1);
    EXPECT_EQ(run("file close 1"), "* 0\n");
    EXPECT_EQ(file_slots_in_use(), 0);
    // After the close, handle 1 gets the same answer as handle 7, which was never opened.
    EXPECT_EQ(run("file close 1"), "! FILE close passed invalid local path\n* -1\n");
    // The test source is still open and still reads.
    EXPECT_EQ(unified_get_nx(0), 4);
    EXPECT_EQ(run("close 0"), "* 0\n");
    // A session that goes takes its file handles with it.
    ASSERT_GE(open("'" + path("c.txt") + "' ascii"), 0);
    // No `file close` is sent for the handle just opened, so the count can reach zero only through
    // this call.
    unif_connection_lost(CN);
    EXPECT_EQ(file_slots_in_use(), 0);
}

} // namespace
