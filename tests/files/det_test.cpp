// Det files: header parsing and composition, region reads and writes.

#include "files/detfile.h"

#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

using ko_test::read_file;
using ko_test::TempDir;
using ko_test::write_file;

namespace {

// Writes and reads det files in temporary directories and checks them down to the byte. The
// helpers below build headers and pixel bytes without the library: reader tests store them with
// write_file and open the result, while writer tests compare read_file's output, mostly past the
// first DET_HEADER_SIZE bytes. A write handle takes its geometry and element type from fields set
// before the first det_write, and the file is compared only after its handle is closed. Refusals
// are checked by return value, often together with the text captured from stderr.
const std::string kFixture = std::string(KO_SOURCE_DIR) + "/tests/files/data/tiny_uint16.det";

// A hand-made header: the magic line and `lines`, each ended by CR LF,
// padded with NUL bytes to 2048.
std::string header_of(const std::vector<std::string> &lines) {
    std::string h = std::string(DET_MAGIC) + "\r\n";
    for (const auto &l : lines) h += l + "\r\n";
    // This resize also cuts: lines that add up to more than the header size lose their tail, END
    // included, so keep test headers short.
    h.resize(DET_HEADER_SIZE, '\0');
    return h;
}

template <typename T> std::string bytes_of(const std::vector<T> &v) {
    // Copies the elements as they lie in memory, so the result matches an INTEL_ type only on a
    // little-endian host.
    return std::string(reinterpret_cast<const char *>(v.data()), v.size() * sizeof(T));
}

// Takes the vector by value, so the caller's copy keeps its order. Each element is reversed on its
// own: 0x0102 becomes 0x0201, and a second call restores it.
template <typename T> std::vector<T> swapped(std::vector<T> v) {
    for (auto &e : v) {
        auto *p = reinterpret_cast<unsigned char *>(&e);
        std::reverse(p, p + sizeof(T));
    }
    return v;
}

det_ptr open_det(const std::filesystem::path &p, const char *mode) {
    // The det_ptr owns the handle and closes it when it goes out of scope. A failed open gives an
    // empty pointer, which callers must test before using it.
    return det_ptr(det_open(p.c_str(), mode));
}

// Parses a header made of `lines` (with END appended) from a file.
det_ptr parse(const TempDir &dir, const std::vector<std::string> &lines) {
    // Each call overwrites the same h.det, so use a returned handle for its parsed fields, not to
    // read data after a later call.
    auto p = dir / "h.det";
    auto all = lines;
    all.push_back("END");
    write_file(p, header_of(all));
    return open_det(p, "r");
}

TEST(DetFile, WritesTheHandMadeFixtureByteForByte) {
    TempDir dir;
    auto p = dir / "out.det";
    {
        det_ptr det = open_det(p, "w");
        ASSERT_TRUE(det);
        // Size and type must be set before the first det_write, because the header cannot be
        // composed without them and the position of a region depends on them.
        det->width = 3;
        det->height = 2;
        det->data_type = INTEL_UINT16;
        det->title = "tiny image";
        det->date = "Mon 01 Jan 2024";
        det->time = "12:00:00";
        det->x_lab = "pixel";
        det->comment = {"first note", "second note"};
        det->unknown = {{"OPERATOR", "someone"}, {"FLAGLINE", std::nullopt}};
        // 0x100 shows the byte order, stored as 00 01 for INTEL_UINT16. The last two values lie
        // above the signed 16-bit range, so the fixture can also reveal a wrong sign extension
        // when it is read.
        std::vector<std::uint16_t> data{1, 2, 3, 0x100, 0xfffe, 0xffff};
        ASSERT_EQ(det_write(det.get(), 0, 0, 3, 2, data.data(), INTEL_UINT16), 0);
        // release() hands the handle over so that the result of det_close can be checked; with
        // get() the det_ptr would close it a second time.
        ASSERT_EQ(det_close(det.release()), 0);
    }
    EXPECT_EQ(read_file(p), read_file(kFixture));
}

TEST(DetFile, ReadsTheHandMadeFixture) {
    det_ptr det = open_det(kFixture, "r");
    ASSERT_TRUE(det);
    EXPECT_EQ(det->header_state, DetHeaderState::hs_read);
    EXPECT_EQ(det->filepos, DET_HEADER_SIZE);
    EXPECT_EQ(det->width, 3);
    EXPECT_EQ(det->height, 2);
    EXPECT_EQ(det->num_t, 1);
    EXPECT_EQ(det->data_type, INTEL_UINT16);
    EXPECT_EQ(det->aspect, -1.0);
    EXPECT_EQ(det->title, "tiny image");
    EXPECT_EQ(det->x_lab, "pixel");
    // A label that was not written comes back as an absent optional, not as an empty string.
    EXPECT_FALSE(det->y_lab);
    EXPECT_EQ(det->comment, (std::vector<std::string>{"first note", "second note"}));
    ASSERT_EQ(det->unknown.size(), 2u);
    EXPECT_EQ(det->unknown[0].label, "OPERATOR");
    EXPECT_EQ(det->unknown[0].value, "someone");
    EXPECT_EQ(det->unknown[1].label, "FLAGLINE");
    // A line without "=" has no value at all, which is kept apart from a label followed by an
    // empty value.
    EXPECT_FALSE(det->unknown[1].value);

    std::vector<std::uint32_t> wide(6);
    // Unsigned file data is widened without a sign: 0xfffe must arrive as 65534, not as -2, even
    // though the local type is signed.
    ASSERT_EQ(det_read(det.get(), 0, 0, 3, 2, wide.data(), INTEL_INT32), 0);
    EXPECT_EQ(wide, (std::vector<std::uint32_t>{1, 2, 3, 0x100, 0xfffe, 0xffff}));
    std::vector<float> f(2);
    // The arguments are x, y, width and height. Row 1 holds 0x100, 0xfffe, 0xffff, so two elements
    // from column 1 are 65534 and 65535.
    ASSERT_EQ(det_read(det.get(), 1, 1, 2, 1, f.data(), INTEL_IEEEFLOAT), 0);
    EXPECT_EQ(f, (std::vector<float>{65534.0f, 65535.0f}));
    std::vector<std::uint16_t> same(3);
    // Between types of equal width and byte order the bits pass unchanged, so 0xfffe is not
    // clamped when the caller asks for signed values.
    for (int local : {INTEL_UINT16, INTEL_INT16}) {
        ASSERT_EQ(det_read(det.get(), 0, 1, 3, 1, same.data(), local), 0);
        EXPECT_EQ(same, (std::vector<std::uint16_t>{0x100, 0xfffe, 0xffff}));
    }
}

TEST(DetFile, HeaderRoundTripsEveryField) {
    TempDir dir;
    auto p = dir / "rt.det";
    {
        det_ptr det = open_det(p, "w");
        ASSERT_TRUE(det);
        det->width = 7;
        det->height = 5;
        det->num_t = 3;
        det->data_type = MOTOROLA_IEEEDOUBLE;
        det->aspect = 1.25;
        det->title = "t";
        det->x_lab = "X axis";
        det->y_lab = "Y axis";
        det->z_lab = "counts";
        // The text depends on the clock, so after reading it back the test can only ask that both
        // fields are present and not empty.
        ASSERT_EQ(det_set_date_time(det.get()), 0);
        for (int i = 0; i < DET_MAX_COMMENTS; ++i)
            det->comment.push_back(std::string("c").append(std::to_string(i)));
        // The first "=" ends the label and the rest belongs to the value, with its leading blank
        // and its further "=" kept. An empty label without a value becomes an empty line and is
        // read back as such.
        det->unknown = {
            {"K1", " value with = and blanks"}, {"LONE", std::nullopt}, {"", std::nullopt}};
        ASSERT_EQ(det_close(det.release()), 0); // writes the header
    }
    // No pixels were written, so the file ends with the header. It opens all the same: the 7 x 5 x
    // 3 doubles it declares are not checked against the file length at open.
    EXPECT_EQ(std::filesystem::file_size(p), static_cast<std::uintmax_t>(DET_HEADER_SIZE));
    det_ptr det = open_det(p, "r");
    ASSERT_TRUE(det);
    EXPECT_EQ(det->width, 7);
    EXPECT_EQ(det->height, 5);
    EXPECT_EQ(det->num_t, 3);
    EXPECT_EQ(det->data_type, MOTOROLA_IEEEDOUBLE);
    EXPECT_EQ(det->aspect, 1.25);
    EXPECT_EQ(det->title, "t");
    EXPECT_EQ(det->x_lab, "X axis");
    EXPECT_EQ(det->y_lab, "Y axis");
    EXPECT_EQ(det->z_lab, "counts");
    ASSERT_TRUE(det->date && det->time);
    EXPECT_FALSE(det->date->empty());
    EXPECT_FALSE(det->time->empty());
    ASSERT_EQ(det->comment.size(), static_cast<std::size_t>(DET_MAX_COMMENTS));
    EXPECT_EQ(det->comment[31], "c31");
    ASSERT_EQ(det->unknown.size(), 3u);
    EXPECT_EQ(det->unknown[0].label, "K1");
    EXPECT_EQ(det->unknown[0].value, " value with = and blanks");
    EXPECT_EQ(det->unknown[1].label, "LONE");
    EXPECT_FALSE(det->unknown[1].value);
    EXPECT_EQ(det->unknown[2].label, "");
}

TEST(DetFile, ParsesKeysAsTheFormatDefines) {
    TempDir dir;
    // Each row gives one header line and what it must leave behind. Width 0 and DET_NONE are the
    // values of fields that no line has set, and `unknown` counts the lines kept because their key
    // was not recognised.
    struct Case {
        std::string line;
        int width, type;
        std::size_t unknown;
    } cases[] = {
        {"numx = 5", 5, DET_NONE, 0},          // blanks around "=" are fine
        {"NUMX=12 trailing", 12, DET_NONE, 0}, // trailing text ignored
        {"NumX=5", 0, DET_NONE, 1},            // mixed case is not a key
        {"DATATYPE= intel_int16", 0, INTEL_INT16, 0},
        {"datatype=MOTOROLA_UINT16", 0, MOTOROLA_UINT16, 0},
        {"DATATYPE=INTEL_INT16 ", 0, DET_NONE, 0}, // trailing blank: no type
        {"DATATYPE=Intel_Int16", 0, DET_NONE, 0},
        {"DATATYPE=(unknown)", 0, DET_NONE, 0},
        {"", 0, DET_NONE, 1}, // empty line: empty label
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        det_ptr det = parse(dir, {c.line});
        ASSERT_TRUE(det);
        EXPECT_EQ(det->width, c.width);
        EXPECT_EQ(det->data_type, c.type);
        EXPECT_EQ(det->unknown.size(), c.unknown);
    }
    // "end" in lower case ends the header too; what follows is not parsed.
    det_ptr det = parse(dir, {"NUMX=2", "end", "NUMY=9"});
    ASSERT_TRUE(det);
    EXPECT_EQ(det->height, 0);
    // Lines ended by a lone LF parse as well.
    auto p = dir / "lf.det";
    // Built by hand because header_of() ends its lines with CR LF.
    std::string h = std::string(DET_MAGIC) + "\nNUMX=4\nNUMY=2\nEND\n";
    h.resize(DET_HEADER_SIZE, '\0');
    write_file(p, h);
    det = open_det(p, "r");
    ASSERT_TRUE(det);
    EXPECT_EQ(det->width, 4);
    EXPECT_EQ(det->height, 2);
}

TEST(DetFile, KeepsParsedTextWithinItsLimits) {
    TempDir dir;
    std::vector<std::string> lines;
    // Forty of each go beyond the limits checked below, yet all the lines together take about 800
    // bytes, so header_of() cuts nothing. Entries past a limit are dropped and the open still
    // succeeds.
    for (int i = 0; i < 40; ++i) lines.push_back(std::string("COMMENT=").append(std::to_string(i)));
    for (int i = 0; i < 40; ++i)
        lines.push_back(std::string("U").append(std::to_string(i)).append("=v"));
    det_ptr det = parse(dir, lines);
    ASSERT_TRUE(det);
    EXPECT_EQ(det->comment.size(), static_cast<std::size_t>(DET_MAX_COMMENTS));
    EXPECT_EQ(det->unknown.size(), static_cast<std::size_t>(DET_MAX_UNKNOWN));

    // An overlong label and value are each cut to their own limit; the line still yields a single
    // entry.
    det = parse(dir, {std::string(100, 'L') + "=" + std::string(300, 'v')});
    ASSERT_TRUE(det);
    ASSERT_EQ(det->unknown.size(), 1u);
    EXPECT_EQ(det->unknown[0].label.size(), static_cast<std::size_t>(DET_MAX_LABEL));
    EXPECT_EQ(det->unknown[0].value->size(), static_cast<std::size_t>(DET_MAX_VALUE));
}

TEST(DetFile, RefusesInvalidHeaders) {
    TempDir dir;
    auto p = dir / "bad.det";
    std::string good = header_of({"NUMX=2", "NUMY=2", "DATATYPE=INTEL_UINT16", "END"});
    std::string no_end(DET_HEADER_SIZE, '\0');
    {
        // The magic line takes 55 bytes and 221 lines of 9 bytes bring the header to 2044. The
        // last four bytes are then an unfinished line with no line end inside the header.
        std::string h = std::string(DET_MAGIC) + "\r\n";
        while (h.size() + 9 <= DET_HEADER_SIZE) h += "COMMENT\r\n";
        h.resize(DET_HEADER_SIZE, 'x'); // last line runs past the header
        no_end = h;
    }
    // Here the header is filled to its last byte with empty lines, each properly ended, so the
    // reader runs out of header without meeting a NUL, an unfinished line or END.
    std::string exact_fill = std::string(DET_MAGIC) + "\r\n";
    while (exact_fill.size() < DET_HEADER_SIZE) exact_fill += "\n";
    struct Case {
        const char *what;
        std::string header;
        const char *message; // on stderr, or "" for none
    } cases[] = {
        {"magic", "Quillmoor Laboratory Detector Group Image File Formal\r\n", "magic incorrect"},
        {"rubbish", std::string(DET_MAGIC) + " \r\n", "Extra rubbish after QMDGIFF"},
        {"NUL before END", header_of({"NUMX=2"}), ""},
        {"line past the end", no_end, ""},
        {"no END", exact_fill, "no 'end' found"},
        {"short file", good.substr(0, 1000), ""},
        {"negative size", header_of({"NUMX=-2", "NUMY=2", "END"}), "invalid image size"},
        {"size beyond int", header_of({"NUMX=99999999999", "END"}), "out of range"},
        {"bytes beyond 64 bits",
         header_of({"NUMX=2000000000", "NUMY=2000000000", "NUMT=2000000000",
                    "DATATYPE=INTEL_IEEEDOUBLE", "END"}),
         "invalid image size"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string h = c.header;
        // Padding lets the short strings fail for their own defect and not for their length; only
        // the "short file" row has to stay at 1000 bytes.
        if (std::string_view(c.what) != "short file") h.resize(DET_HEADER_SIZE, '\0');
        write_file(p, h);
        testing::internal::CaptureStderr();
        det_ptr det = open_det(p, "r");
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(det);
        // Searching for an empty string succeeds at position 0, so rows with "" as their message
        // rest on the null handle alone.
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    // The well-formed header must open, which shows that the refusals above come from the defects
    // and not from the way these headers are built.
    write_file(p, good);
    EXPECT_TRUE(open_det(p, "r"));
}

TEST(DetFile, OpenModesAndDummyHandles) {
    TempDir dir;
    testing::internal::CaptureStderr();
    EXPECT_EQ(det_open((dir / "a.det").c_str(), "a"), nullptr);
    EXPECT_EQ(det_open(nullptr, "r"), nullptr);
    EXPECT_EQ(det_fpopen(nullptr, "r+"), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Detfile now only supports modes r or w"), std::string::npos);
    EXPECT_NE(err.find("Cannot read from NULL file"), std::string::npos);
    EXPECT_NE(err.find("Invalid mode \"r+\""), std::string::npos);
    // The mode is refused before the file system is touched, so no empty file is left behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "a.det"));
    EXPECT_EQ(det_open((dir / "missing.det").c_str(), "r"), nullptr);

    // A dummy handle composes a header but has nowhere to write it.
    det_ptr det(det_open(nullptr, "w"));
    ASSERT_TRUE(det);
    EXPECT_EQ(det->num_t, 1);
    EXPECT_EQ(det->aspect, -1.0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(det_build_header(det.get()), -1); // sizes unset
    det->width = 2;
    det->height = 1;
    det->data_type = INTEL_IEEEFLOAT;
    EXPECT_EQ(det_build_header(det.get()), 0);
    // Writing the header of a dummy handle counts as success although nothing is stored, while
    // writing data fails. The state therefore stays at `built` afterwards.
    EXPECT_EQ(det_write_header(det.get()), 0);
    std::uint32_t two[2] = {1, 2};
    EXPECT_EQ(det_write(det.get(), 0, 0, 2, 1, two, INTEL_IEEEFLOAT), -1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("width, height, data_type fields must be set"), std::string::npos);
    EXPECT_NE(err.find("dummy (fp == NULL)"), std::string::npos);
    EXPECT_EQ(det->header_state, DetHeaderState::built);
    EXPECT_EQ(std::string_view(det->header.data(), 53), DET_MAGIC);

    // A read handle refuses to compose or write.
    write_file(dir / "r.det", read_file(kFixture));
    det_ptr rd = open_det(dir / "r.det", "r");
    ASSERT_TRUE(rd);
    testing::internal::CaptureStderr();
    // Composing is refused too, not just writing, so the header that was read stays as it is. The
    // handle works on a copy, which keeps the fixture out of reach.
    EXPECT_EQ(det_build_header(rd.get()), -1);
    EXPECT_EQ(det_write(rd.get(), 0, 0, 1, 1, two, INTEL_UINT16), -1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Tried to write to a file opened for reading"), std::string::npos);
}

TEST(DetFile, SkipsLinesThatWouldOverflowTheHeader) {
    det_ptr det(det_open(nullptr, "w"));
    det->width = det->height = 1;
    det->data_type = INTEL_INT32;
    // At 100 characters each, a full set of comments needs more than 3000 bytes and cannot fit
    // into the 2048 of the header.
    for (int i = 0; i < DET_MAX_COMMENTS; ++i)
        det->comment.push_back(std::string(100, 'a' + i % 26));
    det->unknown.push_back({"TAIL", std::nullopt});
    testing::internal::CaptureStderr();
    // Dropping lines is reported on stderr but is not a failure. A line that does not fit is
    // skipped alone, so the short TAIL after the comments still gets in, and there is always room
    // for END.
    ASSERT_EQ(det_build_header(det.get()), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("not written (header too long)"), std::string::npos);
    std::string text(det->header.data(), DET_HEADER_SIZE);
    EXPECT_NE(text.find("\r\nTAIL\r\nEND\r\n"), std::string::npos);
    EXPECT_EQ(text.find("Note: Raw data"), std::string::npos); // no room left for it

    TempDir dir;
    write_file(dir / "full.det", text);
    det_ptr back = open_det(dir / "full.det", "r");
    ASSERT_TRUE(back);
    // Comments are taken in order until the space is used up, so the first one survives and later
    // ones are lost.
    EXPECT_LT(back->comment.size(), det->comment.size());
    EXPECT_EQ(back->comment[0], det->comment[0]);
}

TEST(DetFile, ReadsBigEndianFramesWithSwap) {
    TempDir dir;
    auto p = dir / "be.det";
    // 3 x 2 x 2 signed 16-bit, big-endian.
    std::vector<std::int16_t> values{1, -2, 300, -400, 5000, -6000, 7, 8, 9, 10, 11, -32768};
    write_file(p, header_of({"NUMX=3", "NUMY=2", "NUMT=2", "DATATYPE=MOTOROLA_INT16", "END"}) +
                      bytes_of(swapped(values)));
    det_ptr det = open_det(p, "r");
    ASSERT_TRUE(det);
    std::vector<std::int16_t> all(12);
    // Elements lie with x running fastest, then y, then the frame, so element (x, y, t) of this
    // file has index t * 6 + y * 3 + x.
    ASSERT_EQ(det_read3d(det.get(), 0, 0, 0, 3, 2, 2, all.data(), INTEL_INT16), 0);
    EXPECT_EQ(all, values);
    // A sub-region read row by row, across frames, widened to doubles.
    std::vector<double> part(4);
    // Columns 1 and 2 of row 1 in both frames are elements 4, 5, 10 and 11. They arrive packed,
    // without gaps for the columns and rows left out.
    ASSERT_EQ(det_read3d(det.get(), 1, 1, 0, 2, 1, 2, part.data(), INTEL_IEEEDOUBLE), 0);
    EXPECT_EQ(part, (std::vector<double>{5000, -6000, 11, -32768}));
    // The caller may ask for big-endian data of another type too.
    std::vector<std::int32_t> be32(3);
    // The values are widened with their sign first and swapped afterwards, at the new width: 10
    // becomes the bytes 00 00 00 0a.
    ASSERT_EQ(det_read3d(det.get(), 0, 1, 1, 3, 1, 1, be32.data(), MOTOROLA_INT32), 0);
    EXPECT_EQ(be32, swapped(std::vector<std::int32_t>{10, 11, -32768}));
    // Left verbatim when the caller asks for the file's own order.
    std::vector<std::int16_t> raw(3);
    // Width and byte order agree with the file and only the sign differs, so nothing is swapped:
    // the first element, 1, looks like 256 on a little-endian host.
    ASSERT_EQ(det_read(det.get(), 0, 0, 3, 1, raw.data(), MOTOROLA_UINT16), 0);
    EXPECT_EQ(raw, swapped(std::vector<std::int16_t>{1, -2, 300}));
}

TEST(DetFile, RefusesBadRegionsAndNarrowingReads) {
    TempDir dir;
    auto p = dir / "f.det";
    write_file(p, header_of({"NUMX=4", "NUMY=3", "NUMT=2", "DATATYPE=INTEL_IEEEFLOAT", "END"}) +
                      std::string(4 * 3 * 2 * 4, '\0'));
    det_ptr det = open_det(p, "r");
    ASSERT_TRUE(det);
    std::vector<double> buf(64);
    // Each region breaks one bound. The width of 2147483647 at x = 3 would overflow an int if the
    // two were added, so the check must not depend on that sum. The last row starts at frame 2 of
    // 2 and is refused even though it asks for no frames.
    struct Region {
        int x, y, t, w, h, n;
    } bad[] = {{1, 0, 0, 4, 1, 1},          {0, 3, 0, 1, 1, 1}, {0, 0, 1, 1, 1, 2},
               {-1, 0, 0, 1, 1, 1},         {0, 0, 0, 0, 1, 1}, {0, 0, 0, 1, 1, -1},
               {3, 0, 0, 2147483647, 1, 1}, {0, 0, 2, 1, 1, 0}};
    for (const auto &r : bad) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(det_read3d(det.get(), r.x, r.y, r.t, r.w, r.h, r.n, buf.data(), INTEL_IEEEDOUBLE),
                  -1);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("detfile: image size (4,3, 2), requested area"), std::string::npos);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(det_read3d(det.get(), 1, 0, 0, 4, 1, 1, buf.data(), INTEL_IEEEDOUBLE), -1);
    std::string err = testing::internal::GetCapturedStderr();
    // The message gives inclusive corners: four columns from x = 1 end at 1 + 4 - 1 = 4, one past
    // the last valid column.
    EXPECT_NE(err.find("requested area (1,0,0)-(4,0,0)."), std::string::npos) << err;

    testing::internal::CaptureStderr();
    // Reading 4-byte floats into a 2-byte type is refused outright, not converted with loss.
    EXPECT_EQ(det_read(det.get(), 0, 0, 1, 1, buf.data(), INTEL_UINT16), -1);
    err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Cannot scale down data size on read"), std::string::npos);
    // Zero frames from a valid start succeed and read nothing, in contrast to the refused start at
    // frame 2 above.
    EXPECT_EQ(det_read3d(det.get(), 0, 0, 1, 4, 3, 0, buf.data(), INTEL_IEEEFLOAT), 0);
}

TEST(DetFile, ShortDataIsAReadError) {
    TempDir dir;
    auto p = dir / "short.det";
    // Only 32 of the 64 bytes are there, which is exactly rows 0 and 1.
    write_file(p, header_of({"NUMX=4", "NUMY=4", "DATATYPE=INTEL_INT32", "END"}) +
                      std::string(4 * 4 * 2, '\0'));
    det_ptr det = open_det(p, "r");
    ASSERT_TRUE(det);
    std::vector<std::int32_t> buf(16);
    testing::internal::CaptureStderr();
    EXPECT_EQ(det_read(det.get(), 0, 0, 4, 4, buf.data(), INTEL_INT32), -1);
    // A region narrower than the image is read line by line, so this takes a different path from
    // the full-width read before it and has its own message.
    EXPECT_EQ(det_read(det.get(), 1, 0, 2, 4, buf.data(), INTEL_INT32), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("in det_read (full lines)"), std::string::npos);
    EXPECT_NE(err.find("in det_read (partial lines)"), std::string::npos);
    // The handle still reads what is there after a failure.
    EXPECT_EQ(det_read(det.get(), 0, 1, 4, 1, buf.data(), INTEL_INT32), 0);
}

TEST(DetFile, WritesConvertAndSwapIntoTheFileType) {
    TempDir dir;
    // The values tell the conversions apart. Stored as 16 bits, 300000 (0x493e0) keeps its low
    // half 0x93e0, -7 becomes 0xfff9 and 65537 becomes 1. So writes may narrow, unlike reads.
    std::vector<std::int32_t> ints{1, -2, 300000, -7, 0, 65537};
    struct Case {
        int file_type;
        std::string expected;
    } cases[] = {
        {INTEL_IEEEFLOAT, bytes_of(std::vector<float>{1, -2, 300000, -7, 0, 65537})},
        {MOTOROLA_INT32, bytes_of(swapped(ints))},
        {INTEL_INT32, bytes_of(ints)},
        {INTEL_UINT16, bytes_of(std::vector<std::uint16_t>{1, 0xfffe, 0x93e0, 0xfff9, 0, 1})},
        {MOTOROLA_IEEEDOUBLE, bytes_of(swapped(std::vector<double>{1, -2, 300000, -7, 0, 65537}))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(det_type_name(c.file_type));
        // All cases share one path, so opening with "w" must discard the old contents: the 12
        // bytes of the INTEL_UINT16 case follow 24 bytes from the case before.
        auto p = dir / "w.det";
        det_ptr det = open_det(p, "w");
        det->width = 3;
        det->height = 2;
        det->data_type = c.file_type;
        ASSERT_EQ(det_write(det.get(), 0, 0, 3, 2, ints.data(), INTEL_INT32), 0);
        ASSERT_EQ(det_close(det.release()), 0);
        EXPECT_EQ(read_file(p).substr(DET_HEADER_SIZE), c.expected);
    }
}

TEST(DetFile, FloatToIntegerTruncatesTowardZeroAndSaturates) {
    TempDir dir;
    auto p = dir / "sat.det";
    // 3e9 lies beyond the 32-bit range and a plain C++ cast of it, or of NaN, would be undefined.
    // The expected results are the nearest limit for large values and 0 for NaN, and 70000.5 loses
    // only its fraction.
    std::vector<float> in{2.9f, -2.9f, 3e9f, -3e9f, std::nanf(""), 70000.5f};
    {
        // The block ends the handle's life, which closes the file before it is read below.
        det_ptr det = open_det(p, "w");
        det->width = 6;
        det->height = 1;
        det->data_type = INTEL_INT32;
        ASSERT_EQ(det_write(det.get(), 0, 0, 6, 1, in.data(), INTEL_IEEEFLOAT), 0);
    }
    EXPECT_EQ(read_file(p).substr(DET_HEADER_SIZE),
              bytes_of(std::vector<std::int32_t>{2, -2, 2147483647, -2147483647 - 1, 0, 70000}));
}

TEST(DetFile, WritesSubRegionsOfAMultiFrameFile) {
    TempDir dir;
    auto p = dir / "multi.det";
    {
        det_ptr det = open_det(p, "w");
        det->width = 4;
        det->height = 3;
        det->num_t = 2;
        det->data_type = MOTOROLA_UINT16;
        // Column 1..2 of rows 1..2 in both frames, out of order, row by row.
        std::vector<std::uint16_t> patch{11, 12, 21, 22, 111, 112, 121, 122};
        // The patch is packed: 11, 12 and 21, 22 go to rows 1 and 2 of frame 0, and the other four
        // to the same places in frame 1.
        ASSERT_EQ(det_write3d(det.get(), 1, 1, 0, 2, 2, 2, patch.data(), INTEL_UINT16), 0);
        std::vector<std::uint16_t> first_row{1, 2, 3, 4};
        ASSERT_EQ(det_write3d(det.get(), 0, 0, 0, 4, 1, 1, first_row.data(), INTEL_UINT16), 0);
        std::vector<std::uint16_t> last(2, 9);
        // Declared as already being in the file's order, the 9s are stored without a swap. Read
        // back as INTEL_UINT16 on a little-endian host they show as 0x900, and the first of them
        // replaces the 122 of the patch.
        ASSERT_EQ(det_write3d(det.get(), 2, 2, 1, 2, 1, 1, last.data(), MOTOROLA_UINT16), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(det_write3d(det.get(), 3, 0, 0, 2, 1, 1, last.data(), INTEL_UINT16), -1);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("requested area"), std::string::npos);
    }
    det_ptr det = open_det(p, "r");
    ASSERT_TRUE(det);
    EXPECT_EQ(det->data_type, MOTOROLA_UINT16);
    std::vector<std::uint16_t> all(24);
    // Places that were never written, such as the first row of frame 1, must read as 0.
    ASSERT_EQ(det_read3d(det.get(), 0, 0, 0, 4, 3, 2, all.data(), INTEL_UINT16), 0);
    EXPECT_EQ(all, (std::vector<std::uint16_t>{1, 2, 3, 4, 0, 11,  12,  0, 0, 21,  22,    0, //
                                               0, 0, 0, 0, 0, 111, 112, 0, 0, 121, 0x900, 0x900}));
}

TEST(DetFile, UtilitiesAndDump) {
    EXPECT_EQ(det_size_of(INTEL_IEEEDOUBLE), 8);
    EXPECT_EQ(det_size_of(MOTOROLA_INT16), 2);
    // A code without a known type has size 1, not 0 or an error.
    EXPECT_EQ(det_size_of(6), 1);
    EXPECT_EQ(det_size_of(99), 1);
    EXPECT_STREQ(det_type_name(0), "(none)");
    // MOTOROLA_IEEEDOUBLE is 19, which is 16 for the byte order plus base code 3. So 16 has no
    // base type and 22 has the unused base code 6; only a plain 0 is "(none)".
    EXPECT_STREQ(det_type_name(16), "(unknown)");
    EXPECT_STREQ(det_type_name(22), "(unknown)");
    EXPECT_STREQ(det_type_name(19), "MOTOROLA_IEEEDOUBLE");

    std::uint64_t v8 = 0x0102030405060708ull;
    // Source and destination may be the same array. The arguments are destination, source and
    // element count, as the separate arrays of det_bswap below show.
    det_bswap8(&v8, &v8, 1);
    EXPECT_EQ(v8, 0x0807060504030201ull);
    std::uint32_t v4[2] = {0x01020304u, 0xa0b0c0d0u}, o4[2];
    det_bswap(o4, v4, 2);
    EXPECT_EQ(o4[1], 0xd0c0b0a0u);
    std::uint16_t v2 = 0x1234;
    det_bswap2(&v2, &v2, 1);
    EXPECT_EQ(v2, 0x3412);

    det_ptr det = open_det(kFixture, "r");
    ASSERT_TRUE(det);
    TempDir dir;
    FILE *out = std::fopen((dir / "dump.txt").c_str(), "w");
    det_dump_header(det.get(), out);
    // Closing flushes the stream; without it the dump could still be in its buffer when the file
    // is read.
    std::fclose(out);
    std::string dump = read_file(dir / "dump.txt");
    EXPECT_NE(dump.find("  width = 3  height = 2  num_t = 1 type = INTEL_UINT16\n  title = tiny "
                        "image\n  date = Mon 01 Jan 2024\n"),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("  comments:\n    first note\n    second note\n  unknown tags:\n    "
                        "OPERATOR=someone\n    FLAGLINE\n"),
              std::string::npos)
        << dump;
}

} // namespace

namespace {

constexpr int kAllTypes[] = {
    INTEL_IEEEFLOAT,    INTEL_INT32,    INTEL_IEEEDOUBLE,    INTEL_UINT16,    INTEL_INT16,
    MOTOROLA_IEEEFLOAT, MOTOROLA_INT32, MOTOROLA_IEEEDOUBLE, MOTOROLA_UINT16, MOTOROLA_INT16};

// `values` encoded as elements of det type `type`, as they lie in a file.
std::string encode(const std::vector<int> &values, int type) {
    // Builds the expected bytes without calling the library's own conversion, so a mistake there
    // cannot hide itself.
    std::string out;
    for (int v : values) {
        std::string e;
        switch (type & DET_BASE_MASK) {
        case 1:
            e = bytes_of(std::vector<float>{static_cast<float>(v)});
            break;
        case 2:
            e = bytes_of(std::vector<std::int32_t>{v});
            break;
        case 3:
            e = bytes_of(std::vector<double>{static_cast<double>(v)});
            break;
        case 4:
            e = bytes_of(std::vector<std::uint16_t>{static_cast<std::uint16_t>(v)});
            break;
        case 5:
            e = bytes_of(std::vector<std::int16_t>{static_cast<std::int16_t>(v)});
            break;
        }
        // Reverses one element before it is appended; reversing the whole output would change the
        // order of the values too. 300 as a 16-bit value goes from 2c 01 to 01 2c.
        if (type & DET_MOTOROLA_BIT) std::reverse(e.begin(), e.end());
        out += e;
    }
    return out;
}

// Every file type code, written from every local type and read back into
// every local type at least as wide: the file holds the type's own bytes
// and the values survive.
TEST(DetFile, EveryTypeCodeWritesAndReadsThroughEveryLocalType) {
    TempDir dir;
    // The values all lie within 0 to 32767, so each type holds them exactly and no pair truncates
    // or saturates. Those above 255 give away a missing swap. Eight of them fill the 4 x 1 x 2
    // file.
    const std::vector<int> values{0, 1, 7, 300, 32767, 2, 65, 1000};
    for (int file_type : kAllTypes) {
        for (int write_type : kAllTypes) {
            SCOPED_TRACE(std::string(det_type_name(file_type)) + " from " +
                         det_type_name(write_type));
            auto p = dir / "t.det";
            {
                det_ptr det = open_det(p, "w");
                det->width = 4;
                det->height = 1;
                det->num_t = 2;
                det->data_type = file_type;
                std::string local = encode(values, write_type);
                ASSERT_EQ(det_write3d(det.get(), 0, 0, 0, 4, 1, 2, local.data(), write_type), 0);
            }
            ASSERT_EQ(read_file(p).substr(DET_HEADER_SIZE), encode(values, file_type));
            det_ptr det = open_det(p, "r");
            ASSERT_TRUE(det);
            EXPECT_EQ(det->data_type, file_type);
            for (int read_type : kAllTypes) {
                // Narrower local types are refused by det_read3d. Equal widths stay in, so a float
                // file is also read as 32-bit integers.
                if (det_size_of(read_type) < det_size_of(file_type)) continue;
                // A plain byte buffer serves each type; its size follows the type being read, not
                // the type in the file.
                std::string back(values.size() * static_cast<std::size_t>(det_size_of(read_type)),
                                 '\0');
                ASSERT_EQ(det_read3d(det.get(), 0, 0, 0, 4, 1, 2, back.data(), read_type), 0);
                EXPECT_EQ(back, encode(values, read_type))
                    << "read as " << det_type_name(read_type);
            }
        }
    }
}

} // namespace
