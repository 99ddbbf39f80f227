// Every row of vyld's tables describes each of its arguments and qualifiers
// with one piece of its argument help.
#include "vyld/shell/commands.h"

#include "ko_test/help_pieces.h"

#include <gtest/gtest.h>

namespace {

TEST(VyldHelpPieces, EveryRowOfVyldDescribesEachArgumentAndQualifier) {
    const std::vector<std::string> wrong = ko_test::help_mismatches(main_parse_tree);
    std::string all;
    for (const auto &w : wrong) all += w + "\n";
    EXPECT_TRUE(wrong.empty()) << all;
}

} // namespace
