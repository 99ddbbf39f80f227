// Synthetic test sources read through the unified layer, their counting
// states, open and close checks, and the fixed-result `test` commands.

#include "koserver/test/test_cmds.h"
#include "koserver/test/test_tree.h"
#include "unified/handles/unified.h"
#include "unified/sources/test_source.h"

#include "ko_test/fake_session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The session number given to the opens and reads here. take() drains the output of this session
// unless told otherwise, so text sent to another one, such as session 9 further down, would not
// show up in these checks.
constexpr int CN = 4;

// Qualifier bits of `test open`, in signature order.
enum : int {
    // Plain int masks, so that they can be joined with | and passed straight to do_open. Each bit
    // is the qualifier's place in the `open` entry of the command table: the last test finds
    // "mg-quad" at name[6] and "int64" at name[7], matching bits 6 and 7.
    BYTE = 1 << 0,
    SHORT = 1 << 1,
    LONG = 1 << 2,
    FLOAT = 1 << 3,
    DOUBLE = 1 << 4,
    EGG = 1 << 5,
    MGQUAD = 1 << 6,
    INT64 = 1 << 7,
};

// The handle table, the test images and the captured session output are shared by the whole
// process, so each test starts and ends with reset(). Tests rely on this when they expect the
// first handle or entry to be 0.
class TestSource : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    // Handles are closed first and the output cleared second, so that any text printed while
    // closing is dropped too and cannot leak into the next test's take().
    static void reset() {
        unified_close_all();
        ko_test::clear_session_output();
    }
    static std::string take(int cn = CN) { return ko_test::take_session_output(cn); }
    // The whole source, read through the locked read.
    template <class T> static std::vector<T> read_all(int h) {
        // The sizes come from the handle, but T is the caller's choice and must match the element
        // size of the source, because the read writes into raw memory. A failed read is only an
        // EXPECT, so the caller then gets the zero-filled vector.
        const int nx = unified_get_nx(h), ny = unified_get_ny(h), nt = unified_get_nt(h);
        std::vector<T> v(static_cast<std::size_t>(nx) * ny * nt);
        EXPECT_EQ(app_unified_read(CN, h, v.data(), 0, 0, 0, nx, ny, nt), 0);
        return v;
    }
    // Pretends that a counting source started `seconds` earlier.
    static void backdate(int h, int seconds) {
        // Moving the start back makes the elapsed time look longer without sleeping. The path of a
        // test handle is its index in test_image, and the entry is dereferenced unchecked, so the
        // handle must be an open test source. With 0.1 per second, 20 seconds give a factor of 2.
        std::lock_guard lock(test_image_mutex);
        test_image[static_cast<std::size_t>(unif_handle2path(h))]->started -= seconds;
    }
};

TEST_F(TestSource, DoublePatternIsXPlusTwoYPlusThreeT) {
    int h = do_open(DOUBLE, CN, 4, 3, 2);
    ASSERT_GE(h, 0);
    auto v = read_all<double>(h);
    for (int t = 0; t < 2; ++t)
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 4; ++x)
                EXPECT_EQ(v[static_cast<std::size_t>((t * 3 + y) * 4 + x)], x + 2 * y + 3 * t);
    // The last element is (3, 2, 1), so 3 + 2*2 + 3*1 = 10. Later tests use this same corner to
    // read off the counting factor.
    EXPECT_EQ(v.back(), 10.0);
    // A sub-region starts at its own origin.
    double one[2] = {};
    // Starts at (2, 1, 1) and takes two columns of one row, so the expected values are 7 and 8.
    // Had the pattern been computed from the buffer position, they would be 0 and 1.
    ASSERT_EQ(app_unified_read(CN, h, one, 2, 1, 1, 2, 1, 1), 0);
    EXPECT_EQ(one[0], 2 + 2 + 3);
    EXPECT_EQ(one[1], 3 + 2 + 3);
    unif_display_status(CN, h);
    EXPECT_EQ(take(), "#  0    4 x    3 x    2 double Image of Made-up Test Data\n");
}

// One accepted qualifier set with the type code and the bytes per element that the opened handle
// must report.
struct OpenCase {
    int quals;
    int type;
    int bsize;
};

TEST_F(TestSource, EveryAcceptedQualifierSetGivesItsType) {
    const OpenCase cases[] = {
        {BYTE, 1, 1},        {SHORT, 2, 2},         {LONG, 3, 4},
        {FLOAT, 4, 4},       {DOUBLE, 6, 8},        {LONG | EGG, 3, 4},
        {FLOAT | EGG, 4, 4}, {LONG | MGQUAD, 3, 4}, {INT64, 7, 8},
    };
    // The handles stay open until TearDown, so each set is tried beside the sources opened before
    // it. EGG and MGQUAD choose a pattern and leave the type alone: LONG | EGG still reports type
    // 3 with 4 bytes.
    for (const OpenCase &c : cases) {
        int h = do_open(c.quals, CN, 5, 6, 7);
        ASSERT_GE(h, 0) << c.quals;
        EXPECT_EQ(unified_get_type(h), c.type) << c.quals;
        EXPECT_EQ(unified_get_bsize(h), c.bsize) << c.quals;
        EXPECT_EQ(unified_get_nx(h), 5);
        EXPECT_EQ(unified_get_ny(h), 6);
        EXPECT_EQ(unified_get_nt(h), 7);
    }
    EXPECT_EQ(take(), "");
    // This entry point takes no qualifiers, so the type has to come out as long by itself.
    int h = test_open_long(CN, 2, 2, 1);
    EXPECT_EQ(unified_get_type(h), UNIF_LONG);
}

// Covers no type at all, two types, a pattern without a type, a pattern with a type it does not go
// with, both patterns at once, and a bit above the eight known ones. All of them get the same
// message.
TEST_F(TestSource, OtherQualifierSetsAreRefused) {
    for (int quals :
         std::initializer_list<int>{0, LONG | FLOAT, EGG, MGQUAD, BYTE | EGG, DOUBLE | EGG,
                                    FLOAT | MGQUAD, LONG | EGG | MGQUAD, INT64 | LONG, 1 << 8}) {
        EXPECT_EQ(do_open(quals, CN, 4, 4, 1), -1) << quals;
        EXPECT_EQ(take(),
                  "! Must specify one and only one of byte, short, long, float or double.\n");
    }
    // A refusal must come before a handle is taken, otherwise the failed opens would use up the
    // table.
    for (int h = 0; h < UNIF_MAX_HANDLES; ++h) EXPECT_EQ(unif_get_handle(h), nullptr);
}

TEST_F(TestSource, IntegerPatternsKeepTheLowBits) {
    // 300 columns: x = 299 is 0x12B, so a byte keeps 0x2B and a short all of it.
    int hb = do_open(BYTE, CN, 300, 1, 1);
    int hs = do_open(SHORT, CN, 300, 1, 1);
    int hl = do_open(LONG, CN, 300, 1, 1);
    auto b = read_all<std::uint8_t>(hb);
    auto s = read_all<std::uint16_t>(hs);
    auto l = read_all<std::uint32_t>(hl);
    // 299 is 256 + 43, and 43 is 0x2B. The next two checks sit on either side of the wrap: 255
    // still fits in a byte and 256 becomes 0.
    EXPECT_EQ(b[299], 0x2B);
    EXPECT_EQ(b[255], 255);
    EXPECT_EQ(b[256], 0);
    EXPECT_EQ(s[299], 299);
    EXPECT_EQ(l[299], 299u);

    // The base pattern is cut to 23 bits: 0x800000 becomes 0.
    int big = do_open(LONG, CN, 4, 1, 0x800000 / 3 + 2);
    std::uint32_t v[2];
    // The integer division gives 2796202, and the source was opened with two frames more than
    // that, so frame t exists.
    const int t = 0x800000 / 3; // 3t = 8388606
    // Reads only columns 1 and 2 of one frame. The source is described as millions of frames long,
    // yet two elements of buffer are enough because only the region asked for is filled.
    ASSERT_EQ(app_unified_read(CN, big, v, 1, 0, t, 2, 1, 1), 0);
    EXPECT_EQ(v[0], 8388607u); // 1 + 3t
    EXPECT_EQ(v[1], 0u);       // 2 + 3t = 0x800000
}

TEST_F(TestSource, Int64IsTheProductInFixedStateAndTheFactorWhenCounting) {
    int h = do_open(INT64, CN, 5, 3, 2);
    auto v = read_all<std::int64_t>(h);
    EXPECT_EQ(v[0], 0);
    // This is the last element, index 29. The expected 24 is 4 * (2 + 1) * (1 + 1), while the
    // first element is 0 because its x is 0.
    EXPECT_EQ(v[4 + 5 * 2 + 15 * 1], 4 * 3 * 2); // (4, 2, 1)
    ASSERT_EQ(app_unified_enable(CN, h), 0);
    backdate(h, 50);
    // While counting, the position no longer matters and every element holds the factor itself.
    // The elements are integers, so a little real time passing during the test does not change the
    // 5.
    for (std::int64_t e : read_all<std::int64_t>(h)) EXPECT_EQ(e, 5); // 0.1 x 50 s
}

TEST_F(TestSource, CountingScalesThePatternByTimeAndClearZeroes) {
    int h = do_open(DOUBLE, CN, 4, 3, 2);
    auto base = read_all<double>(h);
    ASSERT_EQ(app_unified_enable(CN, h), 0);
    backdate(h, 20); // 20 s of counting: factor 2
    auto counted = read_all<double>(h);
    for (std::size_t i = 0; i < base.size(); ++i) EXPECT_NEAR(counted[i], 2 * base[i], 1e-9);
    // If a second enable restarted the clock, the factor would fall back to 0 and the corner
    // element would read 0 instead of 2 * 10 = 20.
    EXPECT_EQ(app_unified_enable(CN, h), 0); // enabling again changes nothing
    EXPECT_NEAR(read_all<double>(h).back(), 20.0, 1e-9);

    ASSERT_EQ(app_unified_disable(CN, h), 0);
    // After the disable the source keeps the time counted so far, so the factor stays at 2 and
    // does not return to the fixed pattern.
    auto stopped = read_all<double>(h);
    for (std::size_t i = 0; i < base.size(); ++i) EXPECT_NEAR(stopped[i], 2 * base[i], 1e-9);

    // Counting resumes from the time already counted.
    ASSERT_EQ(app_unified_enable(CN, h), 0);
    // The 20 seconds from before the stop and these 10 add up to a factor of 3, so the corner
    // reads 3 * 10 = 30. Starting again from zero would give 10.
    backdate(h, 10);
    EXPECT_NEAR(read_all<double>(h).back(), 30.0, 1e-9);
    ASSERT_EQ(app_unified_disable(CN, h), 0);

    // A count of 0 stands for a command typed without a region, so the zeros passed as arguments
    // are not a region of size zero. The read below shows the whole source cleared.
    OptionalArgumentCount = 0;
    ASSERT_EQ(unif_clear_command(CN, h, OptionalArgumentCount, 0, 0, 0, 0, 0, 0), 0);
    for (double e : read_all<double>(h)) EXPECT_EQ(e, 0.0);
    EXPECT_EQ(take(), "");
}

TEST_F(TestSource, ClearAndDisableFromFixedStopAtZero) {
    int a = do_open(FLOAT, CN, 3, 3, 1);
    ASSERT_EQ(app_unified_clear(CN, a, 0, 0, 0, 1, 1, 1), 0); // region ignored: all zero
    for (float e : read_all<float>(a)) EXPECT_EQ(e, 0.0f);
    int b = do_open(FLOAT, CN, 3, 3, 1);
    // The source was never enabled, so it has no counted time. Disabling it therefore leaves the
    // fixed pattern for a stopped count of zero seconds, and every element reads 0.
    ASSERT_EQ(app_unified_disable(CN, b), 0);
    for (float e : read_all<float>(b)) EXPECT_EQ(e, 0.0f);
    // A clear while counting restarts the count from now.
    int c = do_open(FLOAT, CN, 3, 3, 1);
    ASSERT_EQ(app_unified_enable(CN, c), 0);
    backdate(c, 100);
    ASSERT_EQ(app_unified_clear(CN, c, 0, 0, 0, 3, 3, 1), 0);
    // The last element is (2, 2, 0) with pattern value 6. One second after the clear it would be
    // 0.6, still under the limit of 0.8, whereas keeping the 100 seconds would give about 60.
    EXPECT_LT(read_all<float>(c).back(), 4 * 0.1 * 2);
}

TEST_F(TestSource, EggPeaksAtItsCentre) {
    int hl = do_open(LONG | EGG, CN, 64, 64, 8);
    int hf = do_open(FLOAT | EGG, CN, 64, 64, 8);
    auto l = read_all<std::uint32_t>(hl);
    auto f = read_all<float>(hf);
    auto at = [](int x, int y, int t) { return static_cast<std::size_t>((t * 64 + y) * 64 + x); };
    // Using the terms worked out below for (0, 0, 0), x and y add nothing here and t leaves (3 -
    // 2.4)^2 / 4 = 0.09. That is under 0.1, where the value is held at 1000 instead of 100 / r2.
    EXPECT_EQ(l[at(32, 19, 3)], 1000u);
    EXPECT_EQ(f[at(32, 19, 3)], 1000.0f);
    for (auto [x, y, t] : {std::array{0, 0, 0}, std::array{63, 63, 7}, std::array{0, 63, 0}}) {
        EXPECT_LT(l[at(x, y, t)], 60u);
        // The float egg holds the same whole numbers as the integer one, so the fraction is cut
        // off before the value is stored: 30.68 becomes 30 in both.
        EXPECT_EQ(f[at(x, y, t)], static_cast<float>(l[at(x, y, t)]));
    }
    // (0, 0, 0): 1 + 361/441 + (2.4)^2/4 = 3.259..., 100 / r2 = 30.
    EXPECT_EQ(l[at(0, 0, 0)], 30u);
    // The egg ignores counting.
    ASSERT_EQ(app_unified_enable(CN, hl), 0);
    // With the 0.1 per second of the plain patterns, this would multiply every value by 100.
    backdate(hl, 1000);
    EXPECT_EQ(read_all<std::uint32_t>(hl), l);
}

TEST_F(TestSource, EggOfTinySourcesAvoidsDivisionByZero) {
    int h = do_open(LONG | EGG, CN, 1, 1, 1);
    // Starts at a value the egg does not give here, so a read that writes nothing would be
    // noticed.
    std::uint32_t v = 7;
    ASSERT_EQ(app_unified_read(CN, h, &v, 0, 0, 0, 1, 1, 1), 0);
    // cx = ry = rt = 0, divisors taken as 1: r2 = 0 + 0 + 0.3^2 < 0.1.
    EXPECT_EQ(v, 1000u);
}

TEST_F(TestSource, MicrogapHasOneLinePerColumn) {
    int h = do_open(LONG | MGQUAD, CN, 256, 100, 1);
    auto v = read_all<std::uint32_t>(h);
    for (int x = 0; x < 256; ++x) {
        // Every column lights a single row, and the lit element holds its own row number. Column
        // 128 is the one exception, at row 55 instead of 50.
        const int row = x == 128 ? 55 : 50;
        for (int y = 0; y < 100; ++y) {
            const std::uint32_t want = y == row ? static_cast<std::uint32_t>(row) : 0;
            ASSERT_EQ(v[static_cast<std::size_t>(y * 256 + x)], want) << x << "," << y;
        }
    }
}

TEST_F(TestSource, MicrogapFillsEveryFrameAskedFor) {
    int h = do_open(LONG | MGQUAD, CN, 300, 60, 3);
    // Poison the buffer: nothing of it may survive the read.
    std::vector<std::uint32_t> v(300 * 60 * 3, 0xDEADBEEF);
    ASSERT_EQ(app_unified_read(CN, h, v.data(), 0, 0, 0, 300, 60, 3), 0);
    const std::size_t plane = 300 * 60;
    // The frames must be equal element by element, so filling only the first one would leave the
    // poison value in the others and fail here.
    for (std::size_t i = 0; i < plane; ++i) {
        ASSERT_EQ(v[i + plane], v[i]) << i;
        ASSERT_EQ(v[i + 2 * plane], v[i]) << i;
    }
    EXPECT_EQ(v[50 * 300 + 1], 50u);
    // Column 256 lies just past the 256 columns checked in the previous test and is dark at row
    // 50. It must be written as 0, not skipped, since the buffer was poisoned.
    EXPECT_EQ(v[2 * plane + 50 * 300 + 256], 0u);
    EXPECT_EQ(v[2 * plane + 50 * 300 + 0], 50u);
}

TEST_F(TestSource, TwentyFirstTestImageRunsOut) {
    // Handles and test images are both handed out from 0 upwards, so the i-th open answers i. The
    // next open fails on the image table, as its message shows, and not on the handle table.
    for (int i = 0; i < TEST_IMAGE_USED; ++i) ASSERT_EQ(do_open(SHORT, CN, 2, 2, 1), i);
    EXPECT_EQ(do_open(SHORT, CN, 2, 2, 1), -1);
    EXPECT_EQ(take(), "! ERROR, run out of test images\n");
    // Closing one makes its entry and slot free again.
    EXPECT_EQ(do_close(0, CN, 7), 0);
    EXPECT_EQ(do_open(BYTE, CN, 2, 2, 1), 7);
}

int other_read(int, void *, int, int, int, int, int, int) {
    return 0;
}
void other_destroy(int, int) {}

TEST_F(TestSource, FullHandleTableLeavesNoTestImageBehind) {
    // Other sources hold every handle: the test image is refused and its
    // entry given back.
    for (int i = 0; i < UNIF_MAX_HANDLES; ++i)
        ASSERT_EQ(unified_open(CN, 0, 1, 1, 1, UNIF_BYTE, nullptr, other_read, other_destroy,
                               nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                  i);
    // The image table is empty at this point, so the refusal can only come from the handles. An
    // entry claimed on the way must be released again, which the loop below checks.
    EXPECT_EQ(do_open(LONG, CN, 2, 2, 1), -1);
    EXPECT_EQ(take(), "! ERROR, run out of unified handles\n");
    // Held to the end of the test body, so it is released before TearDown closes the handles.
    std::lock_guard lock(test_image_mutex);
    for (const auto &img : test_image) EXPECT_EQ(img, nullptr);
}

TEST_F(TestSource, CloseRefusesHandlesItDidNotOpen) {
    int other = unified_open(CN, 0, 1, 1, 1, UNIF_BYTE, nullptr, other_read, other_destroy, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr);
    // Both sources now have path 0. A close that went by the path alone would accept the other
    // source's handle and free this test image.
    int mine = do_open(LONG, CN, 2, 2, 1); // test entry 0, like the other's path
    ASSERT_EQ(unif_handle2path(mine), 0);
    EXPECT_EQ(do_close(0, CN, other), -1);
    EXPECT_EQ(do_close(0, CN, 19), -1);
    EXPECT_EQ(do_close(0, CN, -1), -1);
    EXPECT_EQ(take(), "! Handle 0 is not a test handle\n! Invalid handle 19\n"
                      "! No handle 19 is open: open one first ('module open', 'file open', "
                      "'kelvane3 open-mca' ...) and give the number it answers\n! Invalid handle "
                      "-1\n! No handle -1 is open: open one first ('module open', 'file open', "
                      "'kelvane3 open-mca' ...) and give the number it answers\n");
    // Neither the other source nor the test image was touched.
    EXPECT_EQ(unif_handle2path(other), 0);
    std::uint32_t v[4];
    EXPECT_EQ(app_unified_read(CN, mine, v, 0, 0, 0, 2, 2, 1), 0);

    EXPECT_EQ(do_close(0, CN, mine), 0);
    EXPECT_EQ(unif_get_handle(mine), nullptr);
    std::lock_guard lock(test_image_mutex);
    EXPECT_EQ(test_image[0], nullptr);
}

TEST_F(TestSource, UnifiedCloseAndLostSessionsFreeTheTestImages) {
    int a = do_open(LONG, CN, 2, 2, 1);
    int b = do_open(LONG, 9, 2, 2, 1);
    int c = do_open(LONG, CN, 2, 2, 1);
    EXPECT_EQ(unified_close_and_destroy(CN, a), 0);
    unif_connection_lost(9);
    {
        // The block ends the lock before do_open runs again further down, since opening claims an
        // entry of the same table.
        std::lock_guard lock(test_image_mutex);
        EXPECT_EQ(test_image[0], nullptr);
        EXPECT_EQ(test_image[1], nullptr);
        EXPECT_NE(test_image[2], nullptr);
    }
    EXPECT_EQ(unif_get_handle(b), nullptr);
    EXPECT_NE(unif_get_handle(c), nullptr);
    // The freed entries are reused lowest first.
    EXPECT_EQ(unif_handle2path(do_open(BYTE, CN, 1, 1, 1)), 0);
}

TEST_F(TestSource, FixedResultCommands) {
    EXPECT_EQ(do_config(0, CN), 0);
    EXPECT_EQ(do_ok(0, CN, 42), 42);
    EXPECT_EQ(do_error(0, CN), -1);
    EXPECT_EQ(do_return_ok_string(0, CN),
              std::optional<std::string>("This command was successful."));
    // An empty optional is how a string command reports an error, where the integer commands
    // answer -1.
    EXPECT_EQ(do_return_error_string(0, CN), std::nullopt);
    EXPECT_EQ(take(), "# OK command recognized. Returning 42.\n"
                      "! Error command recognized. Returning -1.\n"
                      "# OK: Returning a successful message in a string.\n"
                      "# Returning a NULL pointer, which would indicate an error.\n");
    // Every print-double command prints these same two lines whatever its arguments, and the last
    // call passes null strings to show that they are not needed.
    const std::string two = "# a = 1.023\n# b = 2.047\n";
    EXPECT_EQ(test_print_double1(0, CN, "x"), 0);
    EXPECT_EQ(test_print_double2(0, CN, "x", 1), 0);
    EXPECT_EQ(test_print_double3(0, CN, "x", 1, 2), 0);
    EXPECT_EQ(test_print_double4(0, CN, "x", 1, 2, 3), 0);
    EXPECT_EQ(test_print_double5(0, CN, "x", 1, 2, 3, "y"), 0);
    EXPECT_EQ(test_print_double6(0, CN, "x", 1, 2, 3, 4, "y"), 0);
    EXPECT_EQ(test_print_double7(0, CN, "x", 1, 2, 3, 4, 5, "y"), 0);
    EXPECT_EQ(test_print_double8(0, CN, nullptr, 1, 2, 3, 4, 5, 6, nullptr), 0);
    std::string eight;
    for (int i = 0; i < 8; ++i) eight += two;
    EXPECT_EQ(take(), eight);
}

TEST_F(TestSource, TimebarPrintsElevenProgressLines) {
    const auto saved = test_timebar_step;
    // The step is a global, shortened so that eleven steps take 55 ms. Only EXPECT is used until
    // it is restored, because a failed ASSERT would return early and leave the short step to later
    // tests.
    test_timebar_step = std::chrono::milliseconds(5);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(do_timebar(0, CN), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(55));
    test_timebar_step = saved;
    std::string want;
    for (int i = 0; i <= 10; ++i) want += "@ " + std::to_string(i) + " 10\n";
    EXPECT_EQ(take(), want);
}

TEST_F(TestSource, CommandTableListsTheCommandsInOrder) {
    const char *names[] = {"config",
                           "open",
                           "close",
                           "ok",
                           "error",
                           "timebar",
                           "return-ok-string",
                           "return-error-string",
                           "print-double1",
                           "print-double2",
                           "print-double3",
                           "print-double4",
                           "print-double5",
                           "print-double6",
                           "print-double7",
                           "print-double8"};
    std::size_t i = 0;
    for (; test_tree[i].type != PT_TYPE_END; ++i) {
        // Stops before names[i] is read past its end if the table has grown. The check after the
        // loop catches a table that has become shorter.
        ASSERT_LT(i, std::size(names));
        EXPECT_STREQ(test_tree[i].name, names[i]);
        EXPECT_EQ(test_tree[i].type, PT_TYPE_COMMAND);
        EXPECT_NE(_xx_parse_args(&test_tree[i]), nullptr) << test_tree[i].name;
    }
    EXPECT_EQ(i, std::size(names));
    const _pt_args &open = *_xx_parse_args(&test_tree[1]);
    EXPECT_EQ(open.nr_args, 3);
    // An ASSERT, because name[6] and name[7] are read next. The qualifier names take the first
    // places of name, in the order of the bits that do_open receives.
    ASSERT_EQ(open.nr_quals, 8);
    EXPECT_EQ(open.name[6], "mg-quad");
    EXPECT_EQ(open.name[7], "int64");
}

} // namespace
