// The read command through the real dispatcher: qualifier checks, the
// block plan, conversion, corrections and byte order, and the abort paths,
// with output to the session, to local files and to data modules.

#include "unified/read/read.h"

#include "unified/handles/unified.h"
#include "unified/read/corrections.h"
#include "unified/sources/test_source.h"

#include "common/unique_fd.h"
#include "ko_test/command_fixture.h"
#include "ko_test/eventually.h"
#include "ko_test/fake_session.h"
#include "ko_test/process.h"
#include "ko_test/tempdir.h"
#include "read_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using read_test::as_vector;
using read_test::make_source;
using read_test::MemSource;
using read_test::Module;
using read_test::open_source;

// The same number goes to the fixture and to open_source, so that a source opened directly in a
// test is found by the commands that run() sends: both work on one table of handles.
constexpr int CN = 5;

class ReadCommand : public ko_test::CommandFixture {
  protected:
    ReadCommand() : CommandFixture(CN) {}
    // unif_max_mem is a global that several tests lower to force a particular block plan. The base
    // set-up runs first, then the value is remembered so that TearDown can put it back.
    void SetUp() override {
        CommandFixture::SetUp();
        saved_max_mem_ = unif_max_mem;
    }
    // Restores the limit even after a failed assertion, because gtest still calls TearDown then;
    // otherwise a limit of a few bytes would carry over into the next test of the process.
    void TearDown() override {
        unif_max_mem = saved_max_mem_;
        CommandFixture::TearDown();
    }
    // The local file `name` in the test's folder, quoted for a command line.
    std::string file(const std::string &name) const { return (dir_ / name).string(); }
    // The leading space lets the result be appended straight to the last word of a command line.
    std::string to_file(const std::string &name) const {
        return " to-local-file '" + file(name) + "'";
    }
    std::string contents(const std::string &name) const { return ko_test::read_file(file(name)); }
    bool exists(const std::string &name) const { return std::filesystem::exists(file(name)); }

    // gtest builds a new fixture object for each test, so each gets its own folder and short names
    // such as "o" or "r" can be used again without meeting an earlier test's files.
    ko_test::TempDir dir_;
    unsigned saved_max_mem_ = 0;
};

// The lines of a reply that carry data: without information, progress,
// error and result lines.
std::string data_lines(const std::string &reply) {
    std::istringstream in(reply);
    std::string line, out;
    while (std::getline(in, line)) {
        // rfind with position 0 matches only at the start of the line. The space belongs to the
        // marker, so a line is dropped only for a marker character followed by a space, never for
        // its first character alone.
        if (line.rfind("# ", 0) == 0 || line.rfind("@ ", 0) == 0 || line.rfind("* ", 0) == 0 ||
            line.rfind("! ", 0) == 0)
            continue;
        // getline strips the newline, so it is added back; tabs and trailing spaces are kept, and
        // the expected strings have to contain them.
        out += line + "\n";
    }
    return out;
}

// The test source pattern of a fixed long source: x + 2y + 3t.
std::uint32_t pattern(int x, int y, int t) {
    // For example (3, 2, 1) gives 3 + 4 + 3 = 10. Different pixels can share a value, as (2, 0, 0)
    // and (0, 1, 0) do, so tests that need to notice misplaced pixels fill a MemSource with
    // distinct values instead.
    return static_cast<std::uint32_t>(x + 2 * y + 3 * t);
}

// Replies are compared in full, so an additional line of output fails a case just as a wrong
// message does.
TEST_F(ReadCommand, BadQualifiersFailBeforeAnythingIsCreated) {
    ASSERT_EQ(run("test open 4 4 2 long"), "* 0\n");
    const std::string f = to_file("out");
    // 40 characters, past the limit of 31 that the reply names.
    const std::string long_name(40, 'm');
    struct Case {
        std::string line, reply;
    };
    // Only the last two cases expect this line. Errors in the qualifiers are reported before the
    // region is announced; the format's limit on dimensions and the bounds of the image are
    // checked after it.
    const std::string reading = "# Reading from handle 0 region (0,0,0) for ";
    // The angles go with asc-col and only as a pair: start-ang alone, or both without asc-col,
    // count as a mixture of formats, while the three together are accepted in the block plan test
    // below. In the last case x runs from 0 to 4 in an image 4 wide.
    const Case cases[] = {
        {"read 0 0 0 2 2 1" + f, "! 'from device-handle' is required in the read command\n* -1\n"},
        {"read 0 0 0 2 2 1 from 7" + f,
         "! device-handle is required invalid or stale in the read command\n* -1\n"},
        {"read 0 0 0 2 2 1 from -1" + f,
         "! device-handle is required invalid or stale in the read command\n* -1\n"},
        {"read 0 0 0 2 2 1 from 0 raw long" + f, "! Only specify one file format\n* -1\n"},
        {"read 0 0 0 2 2 1 from 0 asc-col start-ang 1.0" + f,
         "! Only specify one file format\n* -1\n"},
        {"read 0 0 0 2 2 1 from 0 start-ang 1.0 step-ang 2.0" + f,
         "! Only specify one file format\n* -1\n"},
        {"read 0 0 0 2 2 1 from 0 to-remote-file 'x' user 'u'",
         "! Incorrect combination of output qualifiers.\n* -1\n"},
        {"read 0 0 0 2 2 1 from 0 on 'host'",
         "! Incorrect combination of output qualifiers.\n* -1\n"},
        {"read 0 0 0 2 2 1 from 0 to-module 'm'" + f,
         "! Incorrect combination of output qualifiers.\n* -1\n"},
        {"read 0 0 0 2 2 1 from 0 no-header",
         "! Incorrect combination of output qualifiers.\n* -1\n"},
        {"read 0 0 0 2 2 1 from 0 to-module '" + long_name + "'",
         "! The module name '" + long_name + "' is too long (at most 31 characters).\n* -1\n"},
        {"read 0 0 0 2 2 1 from 0 intel motorola" + f,
         "! Cannot have both intel and motorola formats.\n* -1\n"},
        {"read 0 0 0 2 2 2 from 0 gel" + f,
         reading + "(2,2,2)\n! This file format does not allow files with this many "
                   "dimensions.\n* -1\n"},
        {"read 0 0 1 5 2 1 from 0 long" + f,
         "# Reading from handle 0 region (0,0,1) for (5,2,1)\n! This client read request does not "
         "lie "
         "within the boundaries of the image, read (0, 0, 1) for (5, 2, "
         "1)\n# The size of the image is 4x4x2.\n* -1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(run(c.line), c.reply);
        // Checked inside the loop, so that a file left behind is reported with the line that
        // created it.
        EXPECT_FALSE(exists("out"));
    }
}

TEST_F(ReadCommand, AsciiGoesToTheSessionItself) {
    ASSERT_EQ(run("test open 10 10 1 long"), "* 0\n");
    const std::string reply = run("read 0 0 0 10 10 1 from 0");
    // A match at position 0 pins the opening lines and their order. The 400 bytes are 10 x 10
    // elements of 4 bytes, which fit the memory limit and so need no block plan.
    EXPECT_EQ(
        reply.rfind("# Reading from handle 0 region (0,0,0) for (10,10,1)\n# Scaling: no. Able "
                    "to prescan min/max: no. do_convert=0, swap_bytes=0\n# Got RAM required "
                    "in one go (400 bytes).\n",
                    0),
        0u)
        << reply;
    std::string expected;
    for (int y = 0; y < 10; ++y) {
        // The row format puts a tab after every value, the last one of a line included.
        for (int x = 0; x < 10; ++x) expected += std::to_string(pattern(x, y, 0)) + "\t";
        expected += "\n";
    }
    EXPECT_EQ(data_lines(reply), expected);
    EXPECT_TRUE(reply.ends_with("\n# Finished write\n* 0\n")) << reply;
}

TEST_F(ReadCommand, LargeRegionsAreReadInBlocksOfWholeLines) {
    // x * 1000 + y differs for every pixel here, since y stays below 1000; a line lost or repeated
    // where two blocks meet would change the file.
    MemSource src = make_source<std::uint32_t>(
        200, 200, 0, 3, [](int x, int y, int) { return static_cast<std::uint32_t>(x * 1000 + y); });
    ASSERT_EQ(open_source(CN, 0, src), 0);
    const std::string reply = run("read 0 0 0 200 200 1 from 0 raw" + to_file("o"));
    // A line takes 200 x 4 = 800 bytes and a limit of 0x20000 bytes holds 131072 / 800 = 163 whole
    // lines.
    EXPECT_NE(reply.find("# Reading image in pieces.\n# Dimension 2, blk_dx=200, blk_dy 163, "
                         "blk_dt=1.\n"),
              std::string::npos)
        << reply;
    EXPECT_TRUE(reply.ends_with("* 0\n")) << reply;
    // Two reads cover the 200 lines: 163 and then the remaining 37. The largest one is counted in
    // elements, not bytes.
    EXPECT_EQ(src.reads, 2);
    EXPECT_EQ(src.largest_read, 200 * 163);
    EXPECT_EQ(contents("o"), std::string(src.bytes.begin(), src.bytes.end()));
}

TEST_F(ReadCommand, WholePlanesPerBlockWithProgressLines) {
    // The value is the element's own index in the source, so the file shows any plane written out
    // of order.
    MemSource src = make_source<std::uint32_t>(64, 64, 20, 3, [](int x, int y, int t) {
        return static_cast<std::uint32_t>(x + 64 * y + 4096 * t);
    });
    ASSERT_EQ(open_source(CN, 0, src), 0);
    const std::string reply = run("read 0 0 0 64 64 20 from 0 long" + to_file("o"));
    // A plane takes 64 x 64 x 4 = 16384 bytes, so 8 planes fill 0x20000 bytes. Each progress line
    // gives the first frame of its block and the total: blocks start at 0, 8 and 16, and the last
    // holds only 4 planes.
    EXPECT_NE(reply.find("# Dimension 3, blk_dx=64, blk_dy 64, blk_dt=8.\n@ 0 20 'Outputing "
                         "Data'\n@ 8 20 'Outputing Data'\n@ 16 20 'Outputing Data'\n* 0\n"),
              std::string::npos)
        << reply;
    EXPECT_EQ(src.reads, 3);
    EXPECT_EQ(contents("o"), std::string(src.bytes.begin(), src.bytes.end()));
}

TEST_F(ReadCommand, TextIsTheSameInOnePieceAndInAnyBlockPlan) {
    MemSource src = make_source<std::uint32_t>(7, 5, 6, 3, [](int x, int y, int t) {
        return static_cast<std::uint32_t>(x + 10 * y + 100 * t);
    });
    ASSERT_EQ(open_source(CN, 0, src), 0);
    // Planes or y-t blocks; lines or frame runs; runs of elements (the row
    // format ends a line with every block row, so it is read in whole
    // lines).
    struct Case {
        const char *format;
        // Values for unif_max_mem, in bytes. All are below the 480 bytes of the region (6 x 4 x 5
        // elements of 4 bytes), so each one forces a read in pieces.
        std::vector<unsigned> limits;
    };
    // At 4 bytes an element a line takes 24 bytes and a plane 96. A limit of 300 holds whole
    // planes, 64 holds two lines but no plane, and 16 holds four elements, less than a line; the
    // row format is therefore not tried with 16.
    const Case cases[] = {{"", {300, 64}},
                          {" asc-col", {300, 64, 16}},
                          {" asc-col start-ang 10.0 step-ang 0.5", {300, 64, 16}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        // The region starts at 1 on every axis and reaches the far corner of the 7 x 5 x 6 source,
        // so a block's offset has to be added to the region's origin and not used alone.
        const std::string line = std::string("read 1 1 1 6 4 5 from 0") + c.format;
        // Set again for each format, because the inner loop leaves its last small limit behind.
        unif_max_mem = 0x20000;
        const std::string whole = run(line);
        ASSERT_TRUE(whole.ends_with("# Finished write\n* 0\n")) << whole;
        for (unsigned max_mem : c.limits) {
            SCOPED_TRACE(max_mem);
            unif_max_mem = max_mem;
            const std::string pieces = run(line);
            EXPECT_NE(pieces.find("# Reading image in pieces.\n"), std::string::npos);
            EXPECT_TRUE(pieces.ends_with("* 0\n")) << pieces;
            // Only the data lines can be compared: the information and progress lines depend on
            // the block plan.
            EXPECT_EQ(data_lines(pieces), data_lines(whole));
        }
    }
}

TEST_F(ReadCommand, RunsOfElementsAndMemoryLimits) {
    MemSource src = make_source<std::uint32_t>(
        3000, 1, 0, 3, [](int x, int, int) { return static_cast<std::uint32_t>(x * 7); });
    ASSERT_EQ(open_source(CN, 0, src), 0);
    unif_max_mem = 4096;
    const std::string reply = run("read 0 0 0 3000 1 1 from 0 raw" + to_file("o"));
    // 4096 bytes hold 1024 elements of 4 bytes, so the 3000 elements arrive as 1024, 1024 and 952.
    EXPECT_NE(reply.find("# Dimension 1, blk_dx=1024, blk_dy 1, blk_dt=1.\n"), std::string::npos)
        << reply;
    EXPECT_EQ(contents("o"), std::string(src.bytes.begin(), src.bytes.end()));

    // Not even one element fits: the read fails and its file goes.
    unif_max_mem = 2;
    EXPECT_TRUE(run("read 0 0 0 3000 1 1 from 0 raw" + to_file("p"))
                    .ends_with("! Failed to allocate enough memory even for one pixel (1D) or line "
                               "(2D/3D).\n* -1\n"));
    EXPECT_FALSE(exists("p"));
    // A single pixel takes another path with its own message: there is nothing to divide, so the
    // limit of 2 bytes cannot hold its 4.
    EXPECT_TRUE(
        run("read 5 0 0 1 1 1 from 0 raw" + to_file("p"))
            .ends_with("! Currently we must be able to allocate enough memory for complete 0D "
                       "images\n* -1\n"));
    EXPECT_FALSE(exists("p"));
}

TEST_F(ReadCommand, NarrowingScalesByTheRangeOfTheWholeRegion) {
    // Doubles up to 8e9 as 32-bit integers: mapped onto 0 .. 4294967295.
    const double top = 8e9;
    // x + 16 * y counts the pixels from 0 to 255, so the values rise evenly from 0 to exactly top.
    // Those above 4294967295 would not fit the output type without scaling.
    auto value = [top](int x, int y, int) { return top * (x + 16 * y) / 255.0; };
    MemSource ranged = make_source<double>(16, 16, 0, 6, value);
    MemSource plain = make_source<double>(16, 16, 0, 6, value);
    // The last argument decides whether the source offers a range call-back. The two sources hold
    // the same data, so their files must agree whichever way the range is found.
    ASSERT_EQ(open_source(CN, 0, ranged, true), 0);
    ASSERT_EQ(open_source(CN, 1, plain, false), 1);
    // Value divided by the scale step top / 4294967295. For i = 51 the value is 1.6e9, a fifth of
    // top, and the result is about 858993459.
    std::vector<std::uint32_t> expected;
    for (int i = 0; i < 256; ++i)
        expected.push_back(static_cast<std::uint32_t>(top * i / 255.0 / (top / 4294967295.0)));

    std::string reply = run("read 0 0 0 16 16 1 from 0 long" + to_file("a"));
    EXPECT_NE(reply.find("# Scaling: yes. Able to prescan min/max: yes. do_convert=1, "
                         "swap_bytes=0\n"),
              std::string::npos)
        << reply;
    // The call-back supplies the range and the 2048 bytes fit in one piece, so the single read is
    // the one that fetches the data.
    EXPECT_EQ(ranged.reads, 1);
    // Without a range call-back, and in blocks: a scan pass first.
    unif_max_mem = 512;
    reply = run("read 0 0 0 16 16 1 from 1 long" + to_file("b"));
    EXPECT_NE(reply.find("# Scaling: yes. Able to prescan min/max: no."), std::string::npos);
    // A line of 16 doubles takes 128 bytes, so 512 bytes hold 4 lines and the 16 lines make 4
    // blocks. Scanning for the range and then converting goes through them twice, hence 8 reads. A
    // range taken from each block alone would scale the blocks differently.
    EXPECT_NE(reply.find("blk_dy 4,"), std::string::npos) << reply;
    EXPECT_EQ(plain.reads, 8);
    for (const char *name : {"a", "b"}) {
        const auto got = as_vector<std::uint32_t>(contents(name));
        ASSERT_EQ(got.size(), expected.size()) << name;
        // One unit of tolerance allows for rounding in the floating point scale. The last element
        // is checked exactly, since the maximum must reach the top of the range and not wrap round
        // to 0.
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], expected[i], 1.0) << name << " " << i;
        EXPECT_EQ(got.back(), 4294967295u);
    }

    // A float source read as floats converts nothing.
    ASSERT_EQ(run("test open 4 4 1 float"), "* 2\n");
    reply = run("read 0 0 0 4 4 1 from 2 float" + to_file("c"));
    EXPECT_NE(reply.find("# Scaling: no. Able to prescan min/max: no. do_convert=0, swap_bytes=0"),
              std::string::npos);
}

TEST_F(ReadCommand, MotorolaSwapsOnlyFormatsThatAskForIt) {
    ASSERT_EQ(run("test open 4 3 1 long"), "* 0\n");
    ASSERT_EQ(run("test open 4 3 1 double"), "* 1\n");
    EXPECT_TRUE(run("read 0 0 0 4 3 1 from 0 long motorola" + to_file("m")).ends_with("* 0\n"));
    // The file is read back in host order, so big-endian data appear byte-swapped: a pixel of
    // value 1 shows as 0x01000000.
    const auto swapped = as_vector<std::uint32_t>(contents("m"));
    ASSERT_EQ(swapped.size(), 12u);
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(swapped[static_cast<std::size_t>(i)],
                  __builtin_bswap32(pattern(i % 4, i / 4, 0)));

    // 8-byte elements are swapped as well.
    EXPECT_TRUE(run("read 0 0 0 4 3 1 from 1 raw motorola" + to_file("d")).ends_with("* 0\n"));
    const auto doubles = contents("d");
    ASSERT_EQ(doubles.size(), 96u);
    // The bytes are swapped as an integer and only then copied into a double; the swapped pattern
    // is never handled as a floating point value. memcpy also avoids any demand on the alignment
    // of the string's data.
    for (int i = 0; i < 12; ++i) {
        std::uint64_t bits;
        std::memcpy(&bits, doubles.data() + 8 * i, 8);
        double v;
        bits = __builtin_bswap64(bits);
        std::memcpy(&v, &bits, 8);
        EXPECT_EQ(v, pattern(i % 4, i / 4, 0));
    }

    // The det format is little-endian whatever is asked: its data (floats
    // for a long source) end the file in host order.
    EXPECT_TRUE(run("read 0 0 0 4 3 1 from 0 det motorola" + to_file("e")).ends_with("* 0\n"));
    const std::string det = contents("e");
    ASSERT_GT(det.size(), 48u);
    // Taking the last 48 bytes, 12 floats of 4 bytes, keeps the test independent of the length of
    // what precedes the data.
    const auto floats = as_vector<float>(det.substr(det.size() - 48));
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(floats[static_cast<std::size_t>(i)],
                  static_cast<float>(pattern(i % 4, i / 4, 0)));

    // 6-byte elements have no big-endian form: refused, nothing written.
    MemSource i48 = make_source<std::uint16_t>(3, 1, 0, 5, [](int, int, int) { return 1; });
    // Three elements of 6 bytes need 18 bytes, more than three 16-bit values provide. The contents
    // do not matter, because the read is refused before any data are used.
    i48.bytes.resize(18);
    ASSERT_EQ(open_source(CN, 0, i48), 2);
    EXPECT_EQ(
        run("read 0 0 0 3 1 1 from 2 raw motorola" + to_file("f")),
        "# Reading from handle 2 region (0,0,0) for (3,1,1)\n! i48 swab not supported\n* -1\n");
    EXPECT_FALSE(exists("f"));
}

TEST_F(ReadCommand, UnsupportedConversionsAreRefused) {
    ASSERT_EQ(run("test open 4 4 1 byte"), "* 0\n");
    ASSERT_EQ(run("test open 4 4 1 int64"), "* 1\n");
    // Both refusals come after the region is announced but leave no file, so one name serves for
    // the two reads and a single check follows them.
    EXPECT_EQ(run("read 0 0 0 4 4 1 from 0 gel" + to_file("g")),
              "# Reading from handle 0 region (0,0,0) for (4,4,1)\n! unifcvt: conversions "
              "between b and s are not supported.\n* -1\n");
    EXPECT_EQ(run("read 0 0 0 4 4 1 from 1 long" + to_file("g")),
              "# Reading from handle 1 region (0,0,0) for (4,4,1)\n! unifcvt: conversions "
              "between i6 and l are not yet implemented.\n* -1\n");
    EXPECT_FALSE(exists("g"));
    // int64 to double is supported.
    EXPECT_TRUE(run("read 0 0 0 4 4 1 from 1 double" + to_file("h")).ends_with("* 0\n"));
    // Element 15 is the pixel (3, 3). Its value is 12, whereas pattern(3, 3, 0) is 9: the int64
    // test source does not follow pattern().
    EXPECT_EQ(as_vector<double>(contents("h")).at(15), 3.0 * 4 * 1);
}

// The n-th read of the source fails with a value other than -1.
TEST_F(ReadCommand, FailuresAbortTheFormatAndTheSink) {
    MemSource src = make_source<std::uint32_t>(
        200, 200, 0, 3, [](int x, int, int) { return static_cast<std::uint32_t>(x); });
    ASSERT_EQ(open_source(CN, 0, src), 0);
    // The index counts from 0, so this fails the second read. The region needs two blocks, and the
    // first has already been fetched when the error comes; the file must still go.
    src.fail_at_read = 1;
    // A result other than -1 shows that the command does not look for -1 alone.
    src.fail_result = -2;
    EXPECT_TRUE(run("read 0 0 0 200 200 1 from 0 raw" + to_file("r"))
                    .ends_with("! Error during read\n* -1\n"));
    EXPECT_FALSE(exists("r"));
    // The source keeps counting over successive commands. Without the reset the next read would
    // have a later index and never match fail_at_read = 0.
    src.reads = 0;
    src.fail_at_read = 0;
    EXPECT_TRUE(run("read 0 0 0 20 20 1 from 0 raw" + to_file("r"))
                    .ends_with("! Error during read\n* -1\n"));
    EXPECT_FALSE(exists("r"));
    // No read has the index -1, so the source stops failing and the errors below have other
    // causes.
    src.fail_at_read = -1;

    // Here the format's own initialization fails. Two messages appear, the specific one first and
    // then the general one from the read command.
    EXPECT_TRUE(
        run("read 0 0 0 20 20 1 from 0 otoko" + to_file("r"))
            .ends_with("! The OTOKO file format is not available.\n! Failed when calling the "
                       "initialization function for this output format.\n* -1\n"));
    EXPECT_FALSE(exists("r"));

    // The folder "no" does not exist, so the open fails with ENOENT, which is 2 on Linux.
    EXPECT_TRUE(run("read 0 0 0 20 20 1 from 0 raw to-local-file '" + file("no/such") + "'")
                    .ends_with("! Error when opening a file or a module (errno 2).\n* -1\n"));

    // A correction that cannot be applied to the data.
    ASSERT_EQ(run("test open 200 2 1 int64"), "* 1\n");
    Module flat(200, 1, 0, DATA_FLOAT);
    // Setting the correction succeeds although the source is int64; the data type is refused only
    // when a read applies it.
    ASSERT_EQ(run(std::string("unif-set-correction 1 '") + flat.name() + "' mult1d"), "* 0\n");
    EXPECT_TRUE(run("read 0 0 0 200 2 1 from 1 raw" + to_file("r"))
                    .ends_with("! ERROR: Unsupported data type 7 for 1D multiply or divide "
                               "correction\n! Error during correction\n* -1\n"));
    EXPECT_FALSE(exists("r"));
}

TEST_F(ReadCommand, CorrectionsApplyInTheWorkingType) {
    ASSERT_EQ(run("test open 4 2 1 long"), "* 0\n");
    Module flat(4, 1, 0, DATA_FLOAT);
    // One factor per column: row 0 of the module multiplies every line of the image.
    flat.fill_row<float>(0, 0, 2.5f);
    flat.set<float>(3, 0, 0, 0.5f);
    ASSERT_EQ(run(std::string("unif-set-correction 0 '") + flat.name() + "' mult1d"), "* 0\n");
    // Text works in float: 2.5 x pattern, column 3 halved.
    EXPECT_EQ(data_lines(run("read 0 0 0 4 2 1 from 0")), "0 2.5 5 1.5 \n5 7.5 10 2.5 \n");
    // Binary formats correct in their own type.
    EXPECT_TRUE(run("read 1 0 0 3 2 1 from 0 long" + to_file("l")).ends_with("* 0\n"));
    // The fraction is cut off, not rounded: 1 x 2.5 gives 2, 3 x 0.5 gives 1 and 3 x 2.5 gives 7.
    // The region starts at x = 1, yet the factor 0.5 still falls on source column 3, so factors
    // follow the column of the image and not of the region.
    EXPECT_EQ(as_vector<std::uint32_t>(contents("l")),
              (std::vector<std::uint32_t>{2, 5, 1, 7, 10, 2}));

    // Polynomial text works in double: 1 + 0.5 v per column.
    Module poly(4, 2, 0, DATA_DOUBLE);
    // Row 0 holds the constant term of each column and row 1 the factor of the linear term.
    poly.fill_row<double>(0, 0, 1.0);
    poly.fill_row<double>(1, 0, 0.5);
    ASSERT_EQ(run(std::string("unif-set-correction 0 '") + poly.name() + "' poly1d"), "* 0\n");
    EXPECT_EQ(data_lines(run("read 0 1 0 4 1 1 from 0")), "2 2.5 3 3.5 \n");
}

TEST_F(ReadCommand, WarningsDoNotStopTheRead) {
    ASSERT_EQ(run("test open 4 4 1 long"), "* 0\n");
    std::string reply = run("read 0 0 0 4 4 1 from 0 long preserve-socket" + to_file("p"));
    // A warning begins with "! " just as an error does; only the result line at the end tells them
    // apart. It comes first, ahead of the line that announces the region.
    EXPECT_EQ(reply.rfind("! preserve-socket option only applicable to data socket data "
                          "transfer\n",
                          0),
              0u);
    EXPECT_TRUE(reply.ends_with("* 0\n"));
    EXPECT_EQ(contents("p").size(), 64u);
    reply = run("read 0 0 0 2 1 1 from 0 fsync");
    EXPECT_EQ(reply.rfind("! fsync option only applies to to-local-file output\n", 0), 0u);
    EXPECT_EQ(data_lines(reply), "0\t1\t\n");
    EXPECT_TRUE(run("read 0 0 0 4 4 1 from 0 long fsync" + to_file("q")).ends_with("* 0\n"));
    // Accepted qualifiers without an effect.
    EXPECT_TRUE(
        run("read 0 0 0 4 4 1 from 0 long scale-c scale-m dtc" + to_file("s")).ends_with("* 0\n"));
    // Both files hold the same region in the same format, so any effect of the additional
    // qualifiers would show as a difference.
    EXPECT_EQ(contents("s"), contents("q"));
}

TEST_F(ReadCommand, RegionsGoIntoHeadedModules) {
    ASSERT_EQ(run("test open 6 6 1 long"), "* 0\n");
    Module whole(6, 6, 0, DATA_LONG);
    EXPECT_TRUE(run(std::string("read 0 0 0 6 6 1 from 0 long to-module '") + whole.name() + "'")
                    .ends_with("* 0\n"));
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x) EXPECT_EQ(whole.get<std::uint32_t>(x, y, 0), pattern(x, y, 0));

    Module part(8, 8, 0, DATA_LONG);
    // start-x and start-y place the region's origin inside the larger module: pixel (1, 1) lands
    // at (4, 5), and the last one, (3, 2), at (4 + 2, 5 + 1) = (6, 6).
    EXPECT_TRUE(run(std::string("read 1 1 0 3 2 1 from 0 long to-module '") + part.name() +
                    "' start-x 4 start-y 5")
                    .ends_with("* 0\n"));
    EXPECT_EQ(part.get<std::uint32_t>(4, 5, 0), pattern(1, 1, 0));
    EXPECT_EQ(part.get<std::uint32_t>(6, 6, 0), pattern(3, 2, 0));
    // The element just left of the region is still 0, so a line of the region does not spill over
    // what lies beside it.
    EXPECT_EQ(part.get<std::uint32_t>(3, 5, 0), 0u);
}

// What is already at a local file's name: a regular file is replaced, a
// link followed (its target replaced, the link kept), a FIFO is
// written in place and stays (also when the read fails after opening it), a
// FIFO without a reader and a directory are refused.
TEST_F(ReadCommand, ALocalFileReplacesOnlyARegularFileOrALinksTarget) {
    namespace fs = std::filesystem;
    ASSERT_EQ(run("test open 20 20 1 long"), "* 0\n");
    const std::string read = "read 0 0 0 20 20 1 from 0";
    const std::size_t bytes = 20 * 20 * 4;
    // The target starts with 4 bytes; its size at the end of the test shows whether the data went
    // through the link.
    ko_test::write_file(file("target"), "keep");
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string words; // format words of the read
        bool reader;       // a reader drains the FIFO meanwhile
        std::string reply; // how the reply ends
        fs::file_type after;
    };
    // A failed ASSERT in a lambda returns from the lambda only; the case then goes on and its
    // later checks report the missing FIFO.
    auto fifo = [&](const std::string &n) { ASSERT_EQ(::mkfifo(file(n).c_str(), 0600), 0); };
    // errno 6 is ENXIO, which a non-blocking open for writing gives on a FIFO that nobody reads,
    // and 21 is EISDIR. The otoko case fails in the format's initialization, with a reader present
    // so that the open itself can succeed.
    const Case cases[] = {
        {"regular", [&] { ko_test::write_file(file("regular"), "old"); }, " raw", false, "* 0\n",
         fs::file_type::regular},
        {"link", [&] { fs::create_symlink(file("target"), file("link")); }, " raw", false, "* 0\n",
         fs::file_type::symlink},
        {"fifo", [&] { fifo("fifo"); }, " raw", true, "* 0\n", fs::file_type::fifo},
        {"fifo-failed", [&] { fifo("fifo-failed"); }, " otoko", true,
         "! Failed when calling the initialization function for this output format.\n* -1\n",
         fs::file_type::fifo},
        {"fifo-alone", [&] { fifo("fifo-alone"); }, " raw", false,
         "! Error when opening a file or a module (errno 6).\n* -1\n", fs::file_type::fifo},
        {"dir", [&] { fs::create_directory(file("dir")); }, " raw", false,
         "! Cannot create local file '" + file("dir") +
             "': is a directory\n! Error when opening a file or a module (errno 21).\n* -1\n",
         fs::file_type::directory},
    };
    for (const Case &c : cases) {
        c.make();
        // Filled by the reader thread and looked at only after the join, so it needs no lock.
        std::string drained;
        std::thread reader;
        std::atomic<int> reader_tid{0};
        if (c.reader)
            reader = std::thread([&] {
                // Published before the open, because opening a FIFO for reading blocks until a
                // writer comes and nothing after it would run in time.
                reader_tid = static_cast<int>(::gettid());
                ko::unique_fd fd(::open(file(c.name).c_str(), O_RDONLY));
                char b[4096];
                // read returns 0 once the last writer has closed the FIFO, which ends the loop
                // with everything that was written.
                for (ssize_t n; (n = ::read(fd.get(), b, sizeof b)) > 0;)
                    drained.append(b, static_cast<std::size_t>(n));
            });
        // The reader is waiting on the FIFO before the read opens it.
        if (c.reader) {
            // Two steps are needed: a thread id shows that the thread runs, and its sleep that it
            // has reached the blocking open. A read command sent earlier could find no reader and
            // fail as "fifo-alone" does.
            EXPECT_TRUE(ko_test::eventually([&] { return reader_tid != 0; }));
            EXPECT_TRUE(ko_test::wait_sleeping(reader_tid));
        }
        const std::string reply = run(read + c.words + to_file(c.name));
        // Opening and at once closing a write end releases a reader that would otherwise block the
        // join for good. With O_NONBLOCK the open fails instead of hanging when the reader has
        // already finished.
        if (c.reader) {
            // Ends a reader still waiting (a read that never opened the FIFO).
            ko::unique_fd(::open(file(c.name).c_str(), O_WRONLY | O_NONBLOCK));
            reader.join();
        }
        EXPECT_TRUE(reply.ends_with(c.reply)) << c.name << ": " << reply;
        // symlink_status looks at the name itself; status would follow the link and report the
        // regular file behind it.
        EXPECT_EQ(fs::symlink_status(file(c.name)).type(), c.after) << c.name;
        if (c.after == fs::file_type::regular) {
            EXPECT_EQ(fs::file_size(file(c.name)), bytes);
        }
        if (c.name == "fifo") {
            EXPECT_EQ(drained.size(), bytes);
        }
    }
    // 1600 bytes instead of the 4 of "keep": the image reached the link's target, while the loop
    // has shown that the link is still a link.
    EXPECT_EQ(fs::file_size(file("target")), bytes);
}

} // namespace
