// The handle commands and the `test` command set driven through the real
// dispatcher and ko.server's root table.

#include "unified/handles/unified.h"
#include "unified/sources/test_source.h"

#include "ko_test/command_fixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Sends command lines through the dispatcher and compares the printed answer: messages marked ! or
// # come first, and the result follows after an asterisk. Handles are the numbers that the open
// commands answer, so the expected texts depend on the order of the opens, the first one in a test
// getting 0. What is opened stays open until a close command, and later lines of a test build on
// that.
constexpr int CN = 6;

class UnifiedCommands : public ko_test::CommandFixture {
  protected:
    UnifiedCommands() : CommandFixture(CN) {}
};

TEST_F(UnifiedCommands, OpenQueryAndCloseATestSource) {
    EXPECT_EQ(run("test open 4 3 2 double"), "* 0\n");
    // The first handle is still open, so this one gets 1. The extra word egg is accepted beside
    // one type name; without a type name it is refused further down.
    EXPECT_EQ(run("test open 8 8 1 long egg"), "* 1\n");
    EXPECT_EQ(run("unif-get-nx 0"), "* 4\n");
    EXPECT_EQ(run("unif-get-ny 0"), "* 3\n");
    EXPECT_EQ(run("unif-get-nt 0"), "* 2\n");
    EXPECT_EQ(run("unif-get-type 0"), "* 6\n");
    EXPECT_EQ(run("unif-get-bsize 0"), "* 8\n");
    EXPECT_EQ(run("unif-get-type 5"), "* -1\n"); // free slot: no message
    EXPECT_EQ(run("test open 4 4 1 long float"),
              "! Must specify one and only one of byte, short, long, float or double.\n* -1\n");
    EXPECT_EQ(run("test open 4 4 1 egg"),
              "! Must specify one and only one of byte, short, long, float or double.\n* -1\n");
    EXPECT_EQ(run("test close 0"), "* 0\n");
    EXPECT_EQ(run("test close 0"),
              "! Invalid handle 0\n"
              "! No handle 0 is open: open one first ('module open', 'file open', 'kelvane3 "
              "open-mca' ...) and give the number it answers\n* -1\n");
    EXPECT_EQ(run("close 1"), "* 0\n");
    EXPECT_EQ(run("close 1"), "! Invalid handle 1\n"
                              "! No handle 1 is open: open one first ('module open', 'file open', "
                              "'kelvane3 open-mca' ...) and give the number it answers\n* -1\n");
    // Both earlier handles are closed, so the lowest number, 0, is given out again.
    EXPECT_EQ(run("test open 1 1 1 int64"), "* 0\n");
    EXPECT_EQ(run("close-all"), "* 0\n");
    EXPECT_EQ(unif_get_handle(0), nullptr);
}

TEST_F(UnifiedCommands, ClearTakesOneThreeOrSevenArguments) {
    ASSERT_EQ(run("test open 4 3 2 double"), "* 0\n");
    EXPECT_EQ(run("clear 0"), "* 0\n");
    EXPECT_EQ(run("clear 0 0 2"), "* 0\n");
    EXPECT_EQ(run("clear 0 0 0 0 4 3 2"), "* 0\n");
    const std::string usage =
        "! unified_clear requires either\n"
        "! 1 argument  (handle)                         => clear all\n"
        "! 3 arguments (handle, first, num time frames) => clear time frames\n"
        "! 7 arguments (handle, x, y, t, dx, dy, dt)    => clear volume\n"
        "* -1\n";
    // The handle counts as an argument, so this line passes 2 and the next one 4, neither of them
    // an accepted form.
    EXPECT_EQ(run("clear 0 1"), usage);
    EXPECT_EQ(run("clear 0 1 2 3"), usage);
    // Three arguments clear the full 4x3 plane of the chosen frames, hence (4, 3, 3) in the
    // message. Starting at frame 1, three frames end at 1 + 3 = 4, past the 2 frames of the image.
    EXPECT_EQ(run("clear 0 1 3"),
              "! This app-clear request does not lie within the boundaries of the image, read "
              "(0, 0, 1) for (4, 3, 3)\n# The size of the image is 4x3x2.\n* -1\n");
    EXPECT_EQ(run("clear 7"), "! Invalid handle passed to unified clear\n"
                              "! No handle 7 is open: open one first ('module open', 'file open', "
                              "'kelvane3 open-mca' ...) and give the number it answers\n* -1\n");
}

TEST_F(UnifiedCommands, EnableAndDisableATestSource) {
    ASSERT_EQ(run("test open 4 3 2 float"), "* 0\n");
    EXPECT_EQ(run("enable 0"), "* 0\n");
    EXPECT_EQ(run("disable 0"), "* 0\n");
    EXPECT_EQ(run("enable 3"), "! Device handle is stale (passed 3).\n* -1\n");
    // Handle 0 is still open, so this is 1. Its width of 0 leaves no room for the 1x1x1 region
    // that the disable command checks at the origin.
    ASSERT_EQ(run("test open 0 3 2 float"), "* 1\n");
    EXPECT_EQ(run("disable 1"),
              "! This disable request does not lie within the boundaries of the image, read (0, "
              "0, 0) for (1, 1, 1)\n# The size of the image is 0x3x2.\n* -1\n");
}

TEST_F(UnifiedCommands, FixedResultTestCommands) {
    EXPECT_EQ(run("test config"), "* 0\n");
    EXPECT_EQ(run("test ok 17"), "# OK command recognized. Returning 17.\n* 17\n");
    EXPECT_EQ(run("test error"), "! Error command recognized. Returning -1.\n* -1\n");
    EXPECT_EQ(run("test return-ok-string"), "# OK: Returning a successful message in a string.\n"
                                            "* \"This command was successful.\"\n");
    EXPECT_EQ(run("test return-error-string"),
              "# Returning a NULL pointer, which would indicate an error.\n* (null)\n");
    const std::string doubles = "# a = 1.023\n# b = 2.047\n* 0\n";
    EXPECT_EQ(run("test print-double1 'v'"), doubles);
    EXPECT_EQ(run("test print-double5 'v' 1 2 3 'w'"), doubles);
    EXPECT_EQ(run("test print-double8 'v' 1 2 3 4 5 6 'w'"), doubles);
    // One number too few: 'v' is argument 1 and the numbers are 2 to 6, so 'w' lands at 7, where
    // an integer is expected. The search allows other text before this message.
    const std::string wrong = run("test print-double8 'v' 1 2 3 4 5 'w'");
    EXPECT_NE(
        wrong.find("! Argument 7 should be of type '%d': an integer, not the string 'w'\n* -1\n"),
        std::string::npos)
        << wrong;
}

} // namespace
