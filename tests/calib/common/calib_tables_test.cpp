// Correction table words, width-dependent rows, table files and the lines
// of a failed region write (on a hardware-free system).

#include "calib/common/calib_tables.h"
#include "klv3/system/kelvane3.h"
#include "ko_test/fake_session.h"
#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// The calls that print and take_session_output are given this same number, so a line printed under
// another number would not reach the comparisons below.
constexpr int kCn = 2;

TEST(TableWords, TruncatedThenLimited) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double value;
        std::int32_t word;
    } cases[] = {
        {0.5 * 131072, 65536},
        {1.0 * 131072, 131071},   // exactly 1.0 is one below the top
        {-1.0 * 131072, -131071}, // never -131072
        {-5.0 * 131072, -131071},
        {1e300, 131071},
        {inf, 131071},
        {-inf, -131071},
        {0.0 / std::numeric_limits<double>::quiet_NaN(), 0},
        {std::nan(""), 0},
        {1234.9, 1234},
        {-1234.9, -1234},
        {131070.99, 131070},
    };
    // The fraction is dropped toward zero and the result then held to +-131071, so 131070.99 gives
    // 131070 and both infinities land on the limits. NaN gives 0. The streamed value tells which
    // case failed.
    for (const auto &c : cases) EXPECT_EQ(ko::calib::table_word(c.value), c.word) << c.value;

    // Read back: the low 18 bits, sign extended from bit 17.
    EXPECT_EQ(ko::calib::table_read_back(0x1FFFF), 131071);
    // 0x20001 is 131073 with bit 17 set, so it reads as 131073 - 262144 = -131071.
    EXPECT_EQ(ko::calib::table_read_back(0x20001), -131071);
    // The bits above bit 17 are ignored: only the 5 is left of 0xFFFC0005, and its bit 17 is
    // clear.
    EXPECT_EQ(ko::calib::table_read_back(0xFFFC0005), 5);
    EXPECT_EQ(ko::calib::table_read_back(static_cast<std::uint32_t>(-42)), -42);
}

TEST(TableWords, WidthDependentRow) {
    // The row starts at -1, a value the table of eights cannot produce, so an entry left unwritten
    // would show.
    std::vector<std::int32_t> t(1024, 8), row(512, -1);
    ko::calib::width_row(t, row);
    for (int i = 0; i < 511; ++i) ASSERT_EQ(row[static_cast<std::size_t>(i)], 8) << i;
    // The last entry is 0 even though the four table words it would average, 1020 to 1023, are all
    // 8.
    EXPECT_EQ(row[511], 0);
    // First half entry by entry, second half means of 4 toward zero.
    for (int i = 0; i < 1024; ++i) t[static_cast<std::size_t>(i)] = i % 4 == 0 ? -7 : i;
    // Entry 256 + i averages the words 4i to 4i + 3. Entry 356 therefore takes words 400 to 403:
    // (-7 + 401 + 402 + 403) / 4 = 1199 / 4, which gives 299.
    ko::calib::width_row(t, row);
    EXPECT_EQ(row[5], 5);
    EXPECT_EQ(row[0], -7);
    // An arithmetic shift by 2 would give -1 here, so this entry tells division from shifting.
    EXPECT_EQ(row[256], (-7 + 1 + 2 + 3) / 4); // -1/4 -> 0
    EXPECT_EQ(row[257], (-7 + 5 + 6 + 7) / 4); // 11/4 -> 2
    EXPECT_EQ(row[256 + 100], (-7 + 401 + 402 + 403) / 4);
}

TEST(TableFiles, RawHostOrderWordsAndFailures) {
    ko_test::TempDir dir;
    const std::string root = (dir / "tail").string();
    EXPECT_EQ(ko::calib::table_file_name(root, 7), root + "_07.dat");
    EXPECT_EQ(ko::calib::width_time_file_name(root, 12), root + "_width_time_12.dat");

    std::vector<std::int32_t> words(8192);
    for (int i = 0; i < 8192; ++i) words[static_cast<std::size_t>(i)] = i - 4096;
    const std::string file = ko::calib::table_file_name(root, 3);
    // The old content is longer than the 32768 bytes to be written, so a file opened without
    // truncation would keep a tail and fail the size check.
    ko_test::write_file(file, std::string(40000, 'x'));
    ASSERT_TRUE(ko::calib::write_words_file(kCn, file, words));
    const std::string bytes = ko_test::read_file(file);
    ASSERT_EQ(bytes.size(), 4u * 8192) << "replaced, not appended";
    std::vector<std::int32_t> back(8192);
    std::memcpy(back.data(), bytes.data(), bytes.size());
    EXPECT_EQ(back, words);

    const std::string nowhere = (dir / "no" / "tail_00.dat").string();
    EXPECT_FALSE(ko::calib::write_words_file(kCn, nowhere, words));
    EXPECT_EQ(ko_test::take_session_output(kCn),
              "! ERROR: Cannot open output file " + nowhere + ": No such file or directory\n");
    // The device exists only on some systems, so this part is skipped where it cannot be opened.
    // Opening it succeeds and writing fails with no space left, which reaches the write error
    // rather than the open error.
    if (std::FILE *full = std::fopen("/dev/full", "w")) {
        std::fclose(full);
        EXPECT_FALSE(ko::calib::write_words_file(kCn, "/dev/full", words));
        EXPECT_EQ(ko_test::take_session_output(kCn),
                  "! ERROR writing file /dev/full: No space left on device\n");
    }
}

TEST(TableRegions, AFailedWriteNamesTheTable) {
    const int path = klv3_config_tcp(nullptr, 0, 1, -1, 0, KelvaneDummy3);
    ASSERT_GE(path, 0);
    const std::vector<std::int32_t> words(1024);
    const struct {
        int region;
        const char *line;
    } cases[] = {
        {ko::calib::kRegionEventTail, "! Error writing event tail BRAM, chan 1 : "},
        {ko::calib::kRegionServoTail, "! Error writing servo tail BRAM, chan 1 : "},
        {ko::calib::kRegionEventLead, "! Error writing event lead BRAM, chan 1 : "},
        {ko::calib::kRegionWidthTime, "! Error writing Width Time LUT chan 1 : "},
    };
    for (const auto &c : cases) {
        EXPECT_FALSE(ko::calib::write_table_region(kCn, path, 1, c.region, words));
        const std::string out = ko_test::take_session_output(kCn);
        // rfind from position 0 can match only at the start, so this compares the beginning of the
        // output. The text after the colon is left open and shown if the case fails.
        EXPECT_EQ(out.rfind(c.line, 0), 0u) << out;
    }
    klv3_close(path, Klv3UnlinkNone);
}

} // namespace
