// The generic ini reader: keys, fields of every type, comments, quoting,
// counts and ranges, and the reported errors.

#include "client/inifile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Feeds single lines to ini_read and checks the returned index of the matching table entry, the
// values stored through that entry's pointer and the text written to stderr. The fixture selects a
// three-key table before each of its tests. The selection and the line count live in the reader
// between calls, so the order of reads matters. The last test selects faulty tables and expects
// none to stay selected.
class IniReader : public ::testing::Test {
  protected:
    ini_values host_port, numbers, flags;
    // ini_select gets only a pointer, so the empty INIF{} has to stay last to mark the end.
    std::vector<INIF> table{
        INIF{"vyld", "%s %d", &host_port, 0, {}},
        INIF{"nums", "%x %u 2-3%g", &numbers, 0, {}},
        INIF{"flag", "", &flags, 0, {}},
        INIF{},
    };
    void SetUp() override { ASSERT_EQ(ini_select(table.data()), 0); }
};

TEST_F(IniReader, LinesOfEveryKind) {
    EXPECT_EQ(ini_read("  VyLd = other-host 1970   # the display\n", 1), 0);
    EXPECT_EQ(host_port, (ini_values{std::string("other-host"), 1970}));
    EXPECT_EQ(ini_read("vyld='my host'\t-5", 1), 0);
    EXPECT_EQ(host_port, (ini_values{std::string("my host"), -5}));
    // A tab does not end an unquoted text.
    EXPECT_EQ(ini_read("vyld = a\tb 1 ", 1), 0);
    EXPECT_EQ(host_port, (ini_values{std::string("a\tb"), 1}));
    // The result is the entry's index, 1 for nums. %x reads ff as 255, and 2-3%g takes two or
    // three numbers, here 1.5 and .25.
    EXPECT_EQ(ini_read("nums = ff 7 1.5 .25", 1), 1);
    EXPECT_EQ(numbers, (ini_values{255u, 7u, 1.5, 0.25}));
    // A negative number in the %x field is expected as 0, not wrapped to a large unsigned value.
    EXPECT_EQ(ini_read("nums = -3 4 1e3 2 3", 1), 1);
    EXPECT_EQ(numbers, (ini_values{0u, 4u, 1000.0, 2.0, 3.0}));
    EXPECT_EQ(ini_read("flag", 1), 2);
    EXPECT_EQ(ini_read("   # only a comment", 1), -2);
    EXPECT_EQ(ini_read("", 1), -2);
    // Each ini_read counts, the comment and the empty line included: eight calls give 8.
    EXPECT_EQ(ini_line_number(), 8);
}

TEST_F(IniReader, ErrorsNameTheLineAndTheReason) {
    struct Case {
        std::string line, report;
    };
    // The number in each report is the case's place in this list, so inserting a case renumbers
    // those after it. 99999999999 is refused because it exceeds a 32-bit int.
    const std::vector<Case> cases = {
        {"vyld localhost 1970", "(1) vyld localhost 1970\nidentifier not recognised\n"},
        {"vyld = host\n", "(2) vyld = host\ntoo few fields, or wrong type\n"},
        {"vyld = host port", "(3) vyld = host port\ntoo few fields, or wrong type\n"},
        {"vyld = host 1 2", "(4) vyld = host 1 2\ntoo many fields\n"},
        {"vyld = 'open 1", "(5) vyld = 'open 1\ntoo few fields, or wrong type\n"},
        {"vyld = h 99999999999", "(6) vyld = h 99999999999\ntoo few fields, or wrong type\n"},
        {"nums = zz 1 1", "(7) nums = zz 1 1\ntoo few fields, or wrong type\n"},
        {"flag = 1", "(8) flag = 1\ntoo many fields\n"},
        {"= 1", "(9) = 1\nidentifier not recognised\n"},
    };
    for (const auto &tc : cases) {
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(ini_read(tc.line, 1), -1) << tc.line;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), tc.report);
    }
    // Without report nothing is written.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ini_read("nonsense", 0), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(IniSelect, WrongTypeStringsAreRefusedWithoutEndingTheProgram) {
    struct Case {
        const char *type, *message;
    };
    const std::vector<Case> cases = {
        {"3d", "ini_select: Type field expected in INIF type string.\n"},
        {"%q", "ini_select: Don't recognise type 'q' in INIF\n"},
        {"4-2%d", "ini_select: low=4, high=2 array boundaries don't make sense\n"},
        {"%d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d",
         "ini_select: Increase the value of MAX_INI_FIELDS in inifiles\n"
         "            and recompile the inifiles library.\n"},
    };
    for (const auto &tc : cases) {
        ini_values v;
        INIF t[] = {INIF{"k", tc.type, &v, 0, {}}, INIF{}};
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(ini_select(t), -1) << tc.type;
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), tc.message);
        ::testing::internal::CaptureStderr();
        // A refused table leaves nothing selected, and this message is written even with report 0.
        EXPECT_EQ(ini_read("k = 1", 0), -1);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                  "ini_read: no INIF array selected yet.\n");
    }
}

} // namespace
