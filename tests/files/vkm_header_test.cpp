// VKM header files through the real dispatcher and ko.server's root table:
// the header, the binary index and the run log checked byte for byte.

#include "files/vkm_header.h"
#include "lang/variables.h"

#include "dated.h"
#include "ko_test/command_fixture.h"
#include "ko_test/tempdir.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace fs = std::filesystem;
using namespace files_test;
using ko_test::read_file;
using ko_test::write_file;

namespace {

// Runs the file commands against a temporary directory and compares the replies and the files left
// behind with text built here. The small helpers compose the expected lines, index bytes and names
// from a broken-down time, separately from the code under test. Because a header holds the second
// of its creation, tests construct a Clock before the command and hand expected_at a function of
// the time instead of a fixed string. Command defaults and variables outlive a single command, so
// the fixture resets them around each test.
constexpr int CN = 7;

// One character per month: 1 to 9 stay digits and 10 to 12 become A to C, so October, tm_mon 9,
// gives 'A'. It repeats the rule of vkm_month_char on purpose-built input, so the file name checks
// do not lean on that function.
char month_char(const std::tm &tm) {
    const int m = tm.tm_mon + 1;
    return m <= 9 ? static_cast<char>('0' + m) : static_cast<char>('A' + m - 10);
}

// First header line when no title has been set. The year is padded to two digits here, so 2005
// appears as 05; the run log prints the same year as a bare 5.
std::string title_line(const std::tm &tm) {
    return printf_string("Created from ko.server on %s %d/%d/%02d at %d:%02d:%02d\n", weekday(tm),
                         tm.tm_mday, tm.tm_mon + 1, tm.tm_year % 100, tm.tm_hour, tm.tm_min,
                         tm.tm_sec);
}

// One indicator line: each number right-aligned in seven columns, with a single space between
// numbers and none before the first. Thus 10 and 4 give five spaces, 10, seven spaces, 4 and a
// newline.
std::string ind(std::initializer_list<int> f) {
    std::string s;
    for (int v : f) s += printf_string("%s%7d", s.empty() ? "" : " ", v);
    return s + "\n";
}

// The eight bytes of an index file: a 32-bit number in host byte order, the month character, two
// day digits and a zero. Number 5 on 13 December is 05 00 00 00, then C13, then 00 on a
// little-endian machine.
std::string index_bytes(int seq, const std::tm &tm) {
    // The zero fill also supplies byte 7, the terminator; an index without it is refused.
    std::string b(8, '\0');
    const std::int32_t n = seq;
    std::memcpy(b.data(), &n, 4);
    b[4] = month_char(tm);
    b[5] = static_cast<char>('0' + tm.tm_mday / 10);
    b[6] = static_cast<char>('0' + tm.tm_mday % 10);
    return b;
}

// A data file name is the header name with its letter in upper case and the sixth character
// replaced by the kind digit. The refused header names break one rule each: the digits before the
// dot must end in 000, the first character must be a letter, and the extension needs three
// characters.
TEST(VkmNames, MonthCharactersDataNamesAndNameFormat) {
    EXPECT_EQ(vkm_month_char(1), '1');
    EXPECT_EQ(vkm_month_char(9), '9');
    EXPECT_EQ(vkm_month_char(10), 'A');
    EXPECT_EQ(vkm_month_char(12), 'C');
    EXPECT_EQ(vkm_data_name("a05000.c13", '3'), "A05003.c13");
    EXPECT_TRUE(vkm_valid_header_name("a05000.c13"));
    EXPECT_FALSE(vkm_valid_header_name("a05001.c13"));
    EXPECT_FALSE(vkm_valid_header_name("505000.c13"));
    EXPECT_FALSE(vkm_valid_header_name("a05000.c1"));
}

class VkmCommand : public ko_test::CommandFixture {
  protected:
    VkmCommand() : CommandFixture(CN) {}
    // vkm_defaults is shared by the whole process, so a detector or title set by an earlier test
    // would otherwise show up in the headers of this one.
    void SetUp() override {
        CommandFixture::SetUp();
        vkm_defaults = {};
    }
    void TearDown() override {
        vkm_defaults = {};
        clear_all_variables();
        CommandFixture::TearDown();
    }
    std::string d() const { return dir.path().string(); }
    // Passes the directory rather than a file, so the command has to pick the name itself from the
    // first letter and the index. Tests that need a fixed name call run with a full path instead.
    std::string hdr(const std::string &rest) {
        return run("file write-vkm-header '" + d() + "' " + rest);
    }
    // Letter A, two sequence digits, 000, then month character and day: number 5 on 13 December is
    // A05000.C13.
    std::string name_at(int seq, const std::tm &tm) {
        return printf_string("A%02d000.%c%02d", seq, month_char(tm), tm.tm_mday);
    }
    ko_test::TempDir dir;
};

TEST_F(VkmCommand, FirstHeaderOfALetterInAnEmptyDirectory) {
    Clock c;
    const std::string reply = hdr("10 'sample 1' first 'a' saxs-x 512 calib 16 waxs-x 128 var 'v'");
    const std::tm tm = local(std::time(nullptr));
    const std::string name = name_at(0, tm);
    ASSERT_EQ(reply, "* \"" + d() + "/" + name + "\"\n");
    const std::string data = "A0000" + name.substr(5);
    // name.substr(6) in the expected text is the extension with its dot, so each data file differs
    // from the header only in its last digit before the dot. For the one-dimensional detectors the
    // resolution comes first and the count 10 second; the calibration and time lines put the 10
    // first, followed by 16 and 4.
    const std::string header = read_file(dir / name);
    EXPECT_EQ(header, expected_at(c, header, [&](const std::tm &t) {
                  return title_line(t) + "sample 1\n" + ind({512, 10, 1, 0, 0, 0, 0, 0, 0, 1}) +
                         "A00001" + name.substr(6) + "\n" + ind({10, 16, 1, 0, 0, 0, 0, 0, 0, 1}) +
                         "A00002" + name.substr(6) + "\n" + ind({128, 10, 1, 0, 0, 0, 0, 0, 0, 1}) +
                         "A00003" + name.substr(6) + "\n" + ind({10, 4, 1, 0, 0, 0, 0, 0, 0, 0}) +
                         "A00004" + name.substr(6) + "\n";
              }));
    EXPECT_EQ(read_file(dir / "AINDEX.NDX"), index_bytes(0, tm));
    const std::string log = read_file(dir / "AINFO.LOG");
    EXPECT_EQ(log, expected_at(c, log, [&](const std::tm &t) {
                  return printf_string("%s Created on %s %d/%d/%d at %d:%02d:%02d\n", name.c_str(),
                                       weekday(t), t.tm_mday, t.tm_mon + 1, t.tm_year % 100,
                                       t.tm_hour, t.tm_min, t.tm_sec) +
                         "sample 1\n" + rule;
              }));
    // With var 'v' the command leaves the data file names in members of v, and the kind digit ties
    // each member to its file: 1 saxs, 2 calib, 3 waxs, 4 time.
    for (auto [var, kind] :
         {std::pair{"v.saxs", '1'}, {"v.calib", '2'}, {"v.waxs", '3'}, {"v.time", '4'}}) {
        Variable *v = get_variable(var);
        ASSERT_NE(v, nullptr) << var;
        EXPECT_EQ(v->StringVar, std::string("A0000") + kind + name.substr(6)) << var;
    }
    // The next header of the letter, and the query.
    EXPECT_EQ(hdr("1 first 'A'"), "* \"" + d() + "/" + name_at(1, tm) + "\"\n");
    EXPECT_EQ(read_file(dir / "AINDEX.NDX"), index_bytes(1, tm));
    // The query names the latest header, number 1, not the next free one, and gives the name
    // without its directory.
    EXPECT_EQ(hdr("1 first 'a' query"), "* \"" + name_at(1, tm) + "\"\n");
}

TEST_F(VkmCommand, LayoutsOfTheIndicatorLines) {
    struct Case {
        std::string quals;
        std::string lines; // indicator lines with the data file names
    };
    // The time line closes the layouts even when no qualifier is given. Only time-v1 changes its
    // shape, with 8 in place of 4 and a 1 in the sixth number.
    const std::string t4 = ind({10, 4, 1, 0, 0, 0, 0, 0, 0, 0}) + "A05004.c13\n";
    // A second resolution moves the count from the second number to the third, and intel sets the
    // fourth number to 1. The seventh number is derived from the detector code: 537927424 is
    // 0x20101F00 and yields 0x30000000, while the calibration code leaves it 0.
    const std::vector<Case> cases = {
        {"", t4},
        {"saxs-x 512", ind({512, 10, 1, 0, 0, 0, 0, 0, 0, 1}) + "A05001.c13\n" + t4},
        {"saxs-x 512 saxs-y 512", ind({512, 512, 10, 0, 0, 0, 0, 0, 0, 1}) + "A05001.c13\n" + t4},
        {"waxs-x 64 waxs-y 32 intel", ind({64, 32, 10, 1, 0, 0, 0, 0, 0, 1}) + "A05003.c13\n" +
                                          ind({10, 4, 1, 1, 0, 0, 0, 0, 0, 0}) + "A05004.c13\n"},
        {"time-v1", ind({10, 8, 1, 0, 0, 1, 0, 0, 0, 0}) + "A05004.c13\n"},
        {"saxs-x 128 saxs-det 537927424 cal-det 806392064 calib 2",
         ind({128, 10, 1, 0, 0, 537927424, 0x30000000, 0, 0, 1}) + "A05001.c13\n" +
             ind({10, 2, 1, 0, 0, 806392064, 0, 0, 0, 1}) + "A05002.c13\n" + t4},
    };
    for (const Case &k : cases) {
        const fs::path p = dir / "a05000.c13";
        // The cases share one path, and an existing header is refused unless over is given.
        fs::remove(p);
        Clock c;
        ASSERT_EQ(run("file write-vkm-header '" + p.string() + "' 10 " + k.quals),
                  "* \"" + p.string() + "\"\n")
            << k.quals;
        const std::string header = read_file(p);
        // No note is passed, so the second header line is empty; that is the bare newline between
        // the title and the indicator lines.
        EXPECT_EQ(header,
                  expected_at(c, header,
                              [&](const std::tm &t) { return title_line(t) + "\n" + k.lines; }))
            << k.quals;
    }
    EXPECT_FALSE(fs::exists(dir / "XINDEX.NDX"));
}

TEST_F(VkmCommand, DefaultsTitleAndExtraLines) {
    EXPECT_EQ(run("file vkm-default-saxs-det zavel2-quad128"),
              "# Set default SAXS detector = 269492480 = 0x10102100\n* 0\n");
    // Only the low byte of the serial number enters the code: 261 is 0x105, so 0x10102100 becomes
    // 0x10102105.
    EXPECT_EQ(run("file vkm-default-saxs-serial 261"),
              "# Set default SAXS detector = 269492485 = 0x10102105\n* 0\n");
    EXPECT_EQ(run("file vkm-default-waxs-det zevuzor512"),
              "# Set default WAXS detector = 269550080 = 0x10110200\n* 0\n");
    EXPECT_EQ(run("file vkm-default-waxs-serial 3"),
              "# Set default WAXS detector = 269550083 = 0x10110203\n* 0\n");
    EXPECT_EQ(run("file vkm-default-cal-chan pxr2"),
              "# Set default Cal Chan = 806392064 = 0x30109100\n* 0\n");
    EXPECT_EQ(run("file vkm-default-saxs-det psd-1d psd-2d"),
              "! Must specify one and only one detector type\n* -1\n");
    EXPECT_EQ(run("file vkm-default-waxs-det"),
              "! Must specify one and only one detector type\n* -1\n");
    // The refused command with two detector types must leave the earlier default untouched.
    EXPECT_EQ(vkm_defaults.saxs_det, 0x10102105);
    EXPECT_EQ(run("file vkm-title 'Beamline 2 " + std::string(100, 'x') + "'"), "* 0\n");
    const fs::path p = dir / "b01000.113";
    Clock c;
    ASSERT_EQ(
        run("file write-vkm-header '" + p.string() +
            "' 3 'note' saxs-x 8 waxs-x 4 calib 1 extra0 'zero' extra3 'three' extra9 'nine'"),
        "* \"" + p.string() + "\"\n");
    // The title is cut to 80 characters: the 11 of the leading text plus 69 of the 100 x.
    const std::string title = "Beamline 2 " + std::string(69, 'x');
    const std::string header = read_file(p);
    // The defaults set above must appear in the sixth number although this command names no
    // detector. Extra lines follow in order of their number, and the unused ones between 0, 3 and
    // 9 leave no blank lines.
    EXPECT_EQ(header, expected_at(c, header, [&](const std::tm &t) {
                  return printf_string("Created at %s on %s %d/%d/%02d at %d:%02d:%02d\n",
                                       title.c_str(), weekday(t), t.tm_mday, t.tm_mon + 1,
                                       t.tm_year % 100, t.tm_hour, t.tm_min, t.tm_sec) +
                         "note\n" + ind({8, 3, 1, 0, 0, 0x10102105, 0x10000000, 0, 0, 1}) +
                         "B01001.113\n" + ind({3, 1, 1, 0, 0, 0x30109100, 0, 0, 0, 1}) +
                         "B01002.113\n" + ind({4, 3, 1, 0, 0, 0x10110203, 0x10000000, 0, 0, 1}) +
                         "B01003.113\n" + ind({3, 4, 1, 0, 0, 0, 0, 0, 0, 0}) + "B01004.113\n" +
                         "zero\nthree\nnine\n";
              }));
    // A code of no known class is refused and the default kept.
    const int waxs = vkm_defaults.waxs_det;
    for (const char *which : {"saxs", "waxs"})
        for (const char *code : {"0", "1234", "1879048193"}) {
            SCOPED_TRACE(std::string(which) + " " + code);
            // The message shows just the top hex digit of the code: 1879048193 is 0x70000001 and
            // prints as 70000000, while 1234 is 0x4D2 and prints as zeros.
            const std::string top = std::string(code) == "1879048193" ? "70000000" : "00000000";
            EXPECT_EQ(run("file vkm-default-" + std::string(which) + "-det " + code),
                      "! Unknown detector default display type = 0x" + top + "\n* -1\n");
        }
    EXPECT_EQ(vkm_defaults.saxs_det, 0x10102105);
    EXPECT_EQ(vkm_defaults.waxs_det, waxs);
}

TEST_F(VkmCommand, SequenceLimitExistingHeadersAndQueries) {
    Clock c;
    const std::tm tm = local(std::time(nullptr));
    // No index: the query is empty and writes nothing.
    EXPECT_EQ(hdr("1 first 'a' query"), "* \"\"\n");
    EXPECT_TRUE(fs::is_empty(dir.path()));
    // The 100th header has number 99; the next is refused.
    write_file(dir / "AINDEX.NDX", index_bytes(98, tm));
    EXPECT_EQ(hdr("1 first 'a'"), "* \"" + d() + "/" + name_at(99, tm) + "\"\n");
    EXPECT_EQ(hdr("1 first 'a'"),
              "! Sequence number has read 99, pick a new first letter\n* (null)\n");
    // An existing header is refused without over; the number is used up.
    write_file(dir / "AINDEX.NDX", index_bytes(4, tm));
    write_file(dir / name_at(5, tm), "keep");
    EXPECT_EQ(hdr("1 first 'a'"), "! ERROR: File '" + d() + "/" + name_at(5, tm) +
                                      "' Exists, specified over to force overwrite\n* (null)\n");
    EXPECT_EQ(read_file(dir / name_at(5, tm)), "keep");
    // The index already holds 5 although the header was refused, so the next call moves on to 6
    // instead of meeting the same file again.
    EXPECT_EQ(read_file(dir / "AINDEX.NDX"), index_bytes(5, tm));
    EXPECT_EQ(hdr("1 first 'a'"), "* \"" + d() + "/" + name_at(6, tm) + "\"\n");
    // With over an existing header is replaced.
    const fs::path p = dir / "a05000.c13";
    // The old content is far longer than the new header, so a rewrite that failed to truncate the
    // file would leave some z behind.
    write_file(p, std::string(5000, 'z'));
    EXPECT_EQ(run("file write-vkm-header '" + p.string() + "' 1 over"),
              "* \"" + p.string() + "\"\n");
    EXPECT_EQ(read_file(p).find('z'), std::string::npos);
    (void)c;
}

TEST_F(VkmCommand, RefusedArgumentsAndGarbageIndexFiles) {
    const std::string nul = "* (null)\n";
    EXPECT_EQ(hdr("1 first 'a' saxs-y 4"),
              "! If Using 2D saxs, must specify both saxs X and Y resolution\n" + nul);
    EXPECT_EQ(hdr("1 first 'a' waxs-y 4"),
              "! If Using 2D waxs, must specify both waxs X and Y resolution\n" + nul);
    EXPECT_EQ(hdr("1 first 'a' on 'h'"),
              "! Must specify all of on machine user uid password xxx for ftp\n" + nul);
    // The message quotes the file name without its directory.
    EXPECT_EQ(run("file write-vkm-header 'dir/a05001.c13' 1"),
              "! Wrong format for VKM header file name 'a05001.c13', expected 'xnn000.mdd'\n" +
                  nul);
    EXPECT_EQ(run("file write-vkm-header 'a05000.c13' 1 query"),
              "! ERROR: If query option is specified, first letter must be specified\n" + nul);
    // A detector code of no known class: refused before anything is written.
    EXPECT_EQ(hdr("1 first 'a' saxs-x 8 saxs-det 1234"),
              "! Unknown SAXS detector default display type = 0x00000000\n" + nul);
    EXPECT_EQ(hdr("1 first 'a' waxs-x 8 waxs-det 1879048193"),
              "! Unknown WAXS detector default display type = 0x70000000\n" + nul);
    // None of the refusals above may create the index either, or a mistyped command would use up a
    // sequence number.
    EXPECT_TRUE(fs::is_empty(dir.path()));
    const std::string idx = d() + "/AINDEX.NDX";
    struct Case {
        std::string bytes, reply;
    };
    // Lengths are given explicitly because the bytes contain zeros. In turn: a file too short for
    // the number, a missing terminator, 0x3039 or 12345 as too large a number, a negative number,
    // and a valid number with an unreadable date. The -7 literal is split because a hex escape
    // would otherwise swallow the C13 after it.
    const std::vector<Case> cases = {
        {std::string("\0\0\0", 3), "! Cannot read sequence number from local file '" + idx + "'\n"},
        {std::string("\x05\0\0\0C13x", 8), "! Index file string termination 0 missing\n"},
        {std::string("\x39\x30\0\0C13\0", 8),
         "! Index file '" + idx + "' does not hold a sequence number (12345) and date\n"},
        {std::string("\xf9\xff\xff\xff"
                     "C13\0",
                     8),
         "! Index file '" + idx + "' does not hold a sequence number (-7) and date\n"},
        {std::string("\x05\0\0\0\x01\x02\x03\0", 8),
         "! Index file '" + idx + "' does not hold a sequence number (5) and date\n"},
    };
    for (const Case &k : cases) {
        write_file(dir / "AINDEX.NDX", k.bytes);
        EXPECT_EQ(hdr("1 first 'a'"), k.reply + nul);
        EXPECT_EQ(hdr("1 first 'a' query"), k.reply + nul);
        // Neither the write nor the query may repair or advance a damaged index.
        EXPECT_EQ(read_file(dir / "AINDEX.NDX"), k.bytes);
    }
    // The index is the sole entry, so the failed writes left no header and no log.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator{}), 1);
}

} // namespace
