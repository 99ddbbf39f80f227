// The read command on bad regions and sinks: what a session can ask for
// that the server must refuse cleanly.

#include "unified/read/read.h"

#include "datamod/img_mod.h"
#include "datamod/mod_header.h"

#include "ko_test/command_fixture.h"
#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/mman.h>

namespace {

constexpr int CN = 5;

class ReadReview : public ko_test::CommandFixture {
  protected:
    ReadReview() : CommandFixture(CN) {}
    void TearDown() override {
        ::shm_unlink(ko::datamod::object_name(name_).c_str());
        CommandFixture::TearDown();
    }
    std::string name_ = ko_test::unique_name("korr");
};

// A region of 2e9 x 2e9 x 2e9 long elements is far larger than any module:
// the headerless module sink refuses it at once instead of computing a byte
// count that wraps.
TEST_F(ReadReview, HugeRegionIntoHeaderlessModuleIsRefused) {
    ASSERT_EQ(run("module create '" + name_ + "' size 250"), "* 0\n");
    ASSERT_EQ(run("test open 2000000000 2000000000 2000000000 long"), "* 0\n");
    const std::string reply =
        run("read 0 0 0 2000000000 2000000000 2000000000 from 0 long to-module '" + name_ +
            "' no-header");
    EXPECT_NE(reply.find("! This data module will not be large enough"), std::string::npos)
        << reply;
    EXPECT_NE(reply.find("* -1"), std::string::npos) << reply;
    EXPECT_EQ(run("test close 0"), "* 0\n");
}

} // namespace
