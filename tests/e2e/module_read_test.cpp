// Module handles read by ko.server's read command: a module opened as a
// handle comes out in the element type of its data type, frame by frame.

#include "read_fixture.h"

#include "ko_test/e2e_helpers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace ko_test;

namespace {

// Deriving adds nothing to the fixture; it gives these tests a suite name of their own, since
// TEST_F names the suite after the class.
class ModuleReadE2e : public ReadCommandE2e {};

} // namespace

TEST_F(ModuleReadE2e, LongFloatAndDoubleModulesThroughTheReadCommand) {
    ModuleName f, l, d;
    ASSERT_EQ(c_->command("module create " + f.q() + " 3 2 header float num-t 2"), "* 0\n");
    // "t 1" picks the second frame; the set-point without it, further down, writes to frame 0.
    ASSERT_EQ(c_->command("module set-point " + f.q() + " 1 1 2.5 t 1"), "* 0\n");
    ASSERT_EQ(c_->command("module set-point " + f.q() + " 2 0 -1 t 1"), "* 0\n");
    ASSERT_EQ(c_->command("module set-point " + f.q() + " 0 0 9"), "* 0\n");
    ASSERT_EQ(c_->command("module create " + l.q() + " 2 2 header"), "* 0\n");
    // The value is above 2147483647, so it comes back right only if elements are treated as
    // unsigned throughout.
    ASSERT_EQ(c_->command("module set-point " + l.q() + " 1 1 4000000000.0"), "* 0\n");
    ASSERT_EQ(c_->command("module create " + d.q() + " 2 1 header double"), "* 0\n");
    // 1e300 is beyond the range of a float, so a detour through single precision would show.
    ASSERT_EQ(c_->command("module set-point " + d.q() + " 1 0 1e300"), "* 0\n");
    ASSERT_EQ(c_->command("module open " + f.q() + " header"), "* 0\n");
    ASSERT_EQ(c_->command("module open " + l.q() + " header"), "* 1\n");
    ASSERT_EQ(c_->command("module open " + d.q() + " header"), "* 2\n");

    EXPECT_EQ(as_vector<float>(read_to_file("0 0 1 3 2 1", 0, "float")),
              (std::vector<float>{0, 0, -1, 0, 2.5f, 0}));
    // Frames follow one another: frame 0 fills elements 0 to 5, and in frame 1 the point (2, 0) is
    // element 6 + 2 = 8 and (1, 1) is element 6 + 3 + 1 = 10.
    EXPECT_EQ(as_vector<float>(read_to_file("0 0 0 3 2 2", 0, "float")),
              (std::vector<float>{9, 0, 0, 0, 0, 0, 0, 0, -1, 0, 2.5f, 0}));
    EXPECT_EQ(as_vector<std::uint32_t>(read_to_file("0 0 0 2 2 1", 1, "long")),
              (std::vector<std::uint32_t>{0, 0, 0, 4000000000u}));
    EXPECT_EQ(as_vector<double>(read_to_file("0 0 0 2 1 1", 2, "double")),
              (std::vector<double>{0, 1e300}));

    // After a close the number no longer reads the module.
    EXPECT_EQ(c_->command("module close 0"), "* 0\n");
    // Only the failing result line is checked, so the wording of the error is left open.
    EXPECT_NE(c_->command("read 0 0 0 1 1 1 from 0").find("* -1\n"), std::string::npos);
}
