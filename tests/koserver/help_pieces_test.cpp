// Every row of ko.server's tables describes each of its arguments and
// qualifiers with one piece of its argument help, so that "command ?" puts
// each text beside the word it explains.
#include "koserver/main_tree/main_parse_tree.h"

#include "ko_test/help_pieces.h"

#include <gtest/gtest.h>

namespace {

TEST(HelpPieces, EveryRowOfKoServerDescribesEachArgumentAndQualifier) {
    const std::vector<std::string> wrong = ko_test::help_mismatches(main_parse_tree);
    std::string all;
    for (const auto &w : wrong) all += w + "\n";
    EXPECT_TRUE(wrong.empty()) << all;
}

// A flag takes no value: its help never offers a default one.
TEST(HelpPieces, FlagsOfKoServerAreHelpedAsFlags) {
    const std::vector<std::string> wrong = ko_test::flags_helped_as_values(main_parse_tree);
    std::string all;
    for (const auto &w : wrong) all += w + "\n";
    EXPECT_TRUE(wrong.empty()) << all;
}

// The splitting the help printer uses: a '/' inside parentheses is text.
TEST(HelpPieces, SlashesInsideParenthesesStayInTheirPiece) {
    const struct {
        const char *help;
        std::vector<std::string_view> pieces;
    } cases[] = {
        {"", {}},
        {"Path", {"Path"}},
        {"Specify port (default /dev/ttyS0)/Enable debug messages",
         {"Specify port (default /dev/ttyS0)", "Enable debug messages"}},
        {"Path/Card/First register address/Number of Registers/",
         {"Path", "Card", "First register address", "Number of Registers"}},
        {"Path//Value", {"Path", "", "Value"}},
        {"name (or numbered files/Raw data (default)/Next",
         {"name (or numbered files", "Raw data (default)", "Next"}},
    };
    for (const auto &c : cases) EXPECT_EQ(ko::lang::pt_help_pieces(c.help), c.pieces) << c.help;
}

} // namespace
