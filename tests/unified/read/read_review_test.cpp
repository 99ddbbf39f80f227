// The read command on bad regions and sinks: what a session can ask for
// that the server must refuse cleanly.

#include "unified/read/read.h"

#include "datamod/mod_header.h"

#include "ko_test/command_fixture.h"
#include "ko_test/module_name.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr int CN = 5;

class ReadReview : public ko_test::CommandFixture {
  protected:
    ReadReview() : CommandFixture(CN) {}
    ko_test::ModuleName name_;
};

// A region of 2e9 x 2e9 x 2e9 long elements is far larger than any module:
// the headerless module sink refuses it at once instead of computing a byte
// count that wraps.
TEST_F(ReadReview, HugeRegionIntoHeaderlessModuleIsRefused) {
    ASSERT_EQ(run("module create " + name_.q() + " size 250"), "* 0\n");
    ASSERT_EQ(run("test open 2000000000 2000000000 2000000000 long"), "* 0\n");
    const std::string reply =
        run("read 0 0 0 2000000000 2000000000 2000000000 from 0 long to-module " + name_.q() +
            " no-header");
    EXPECT_NE(reply.find("! This data module will not be large enough"), std::string::npos)
        << reply;
    EXPECT_NE(reply.find("* -1"), std::string::npos) << reply;
    EXPECT_EQ(run("test close 0"), "* 0\n");
}

} // namespace
