// The table of unified handles serving Kelvane3 paths: resizing touches only
// the open handles of one path and kind, the unified layer's close frees an
// entry, and a path that does not exist is reported without resizing.

#include "koserver/klv3cmd/common/handles.h"

#include "ko_test/command_fixture.h"
#include "ko_test/fake_session.h"
#include "unified/handles/unif_types.h"
#include "unified/sources/test_source.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

constexpr int kCn = 5;

int read_nothing(int, void *, int, int, int, int, int, int) {
    return 0;
}

struct Shape {
    int nx, ny, nt;
    bool operator==(const Shape &) const = default;
};

Shape shape(int handle) {
    return {unified_get_nx(handle), unified_get_ny(handle), unified_get_nt(handle)};
}

class Kelvane3Handles : public ko_test::CommandFixture {
  protected:
    Kelvane3Handles() : CommandFixture(kCn) {}
    void SetUp() override {
        CommandFixture::SetUp();
        kelvane3_unif_handle.fill({});
    }
    void TearDown() override {
        kelvane3_unif_handle.fill({});
        CommandFixture::TearDown();
    }
    // A 4 x 6 x 3 handle entered for `path` and `type`.
    int open_entered(int path, Kelvane3UnifType type) {
        const int h = test_open_long(kCn, 4, 6, 3);
        EXPECT_GE(h, 0);
        if (h >= 0) kelvane3_unif_handle[static_cast<std::size_t>(h)] = {1, path, type};
        return h;
    }
};

TEST_F(Kelvane3Handles, ResizeTouchesOnlyOpenHandlesOfThePathAndKind) {
    const int mca_a = open_entered(2, Kelvane3Path_MCA);
    const int mca_b = open_entered(2, Kelvane3Path_MCA);
    const int scalers = open_entered(2, Kelvane3Path_Scalars);
    const int other_path = open_entered(3, Kelvane3Path_MCA);
    const int closed = open_entered(2, Kelvane3Path_MCA);
    kelvane3_unif_handle[static_cast<std::size_t>(closed)].valid = 0;
    const Shape start{4, 6, 3};

    const struct {
        int nx, ny, nt;
        Shape want;
    } steps[] = {
        {-1, -1, 5, {4, 6, 5}},   // frames only
        {10, -1, -1, {10, 6, 5}}, // width only; nt -1 keeps the frames
        {8, 0, 2, {8, 0, 2}},     // 0 is a size
        {7, 9, 0, {1, 1, 0}},     // no frames: a single element
        {16, 32, 4, {16, 32, 4}},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(std::to_string(s.nx) + "," + std::to_string(s.ny) + "," +
                     std::to_string(s.nt));
        ko_test::clear_session_output(kCn);
        EXPECT_EQ(kelvane3_unif_resize(kCn, 2, Kelvane3Path_MCA, s.nx, s.ny, s.nt), 0);
        EXPECT_EQ(ko_test::take_session_output(kCn),
                  "# kelvane3 resize type=0, (" + std::to_string(s.nx) + ", " +
                      std::to_string(s.ny) + ", " + std::to_string(s.nt) + ")\n");
        EXPECT_EQ(shape(mca_a), s.want);
        EXPECT_EQ(shape(mca_b), s.want);
        EXPECT_EQ(shape(scalers), start);
        EXPECT_EQ(shape(other_path), start);
        EXPECT_EQ(shape(closed), start);
    }
}

// The destroy call runs when the unified layer closes the handle, by
// command or when its session is lost; the freed entry is not resized.
TEST_F(Kelvane3Handles, ClosingTheHandleFreesItsEntry) {
    const int h =
        unified_open(kCn, 0, 9, 8, 2, UNIF_LONG, "kelvane3 scalers", read_nothing, kelvane3_close,
                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_GE(h, 0);
    kelvane3_unif_handle[static_cast<std::size_t>(h)] = {1, 1, Kelvane3Path_Scalars};
    EXPECT_EQ(run("close " + std::to_string(h)), "* 0\n");
    EXPECT_EQ(kelvane3_unif_handle[static_cast<std::size_t>(h)].valid, 0);

    // The slot is taken again by a handle of another owner: no resize of it.
    const int again = test_open_long(kCn, 4, 6, 3);
    ASSERT_EQ(again, h);
    kelvane3_unif_resize(kCn, 1, Kelvane3Path_Scalars, 9, 16, 0);
    EXPECT_EQ(shape(again), (Shape{4, 6, 3}));

    const int lost =
        unified_open(kCn, 0, 9, 8, 2, UNIF_LONG, "kelvane3 scalers", read_nothing, kelvane3_close,
                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_GE(lost, 0);
    kelvane3_unif_handle[static_cast<std::size_t>(lost)] = {1, 1, Kelvane3Path_Scalars};
    unif_connection_lost(kCn);
    EXPECT_EQ(kelvane3_unif_handle[static_cast<std::size_t>(lost)].valid, 0);
}

TEST_F(Kelvane3Handles, UpdateOfAPathThatIsNotOpenChangesNothing) {
    const int h = open_entered(7, Kelvane3Path_MCA);
    ko_test::clear_session_output(kCn);
    EXPECT_EQ(kelvane3_format_update_paths(kCn, 7), -1);
    EXPECT_EQ(ko_test::take_session_output(kCn),
              "! ERROR Determining kelvane3 generation : klv3_get_generation: invalid path 7\n"
              "! No system is configured: give 'kelvane3 config' first\n");
    EXPECT_EQ(shape(h), (Shape{4, 6, 3}));
}

} // namespace
