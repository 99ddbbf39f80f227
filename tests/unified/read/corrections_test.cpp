// Corrections of unified handles: the commands that set them from real
// shared-memory modules, and the arithmetic applied to blocks of each type.

#include "unified/read/corrections.h"

#include "unified/handles/unified.h"
#include "unified/sources/test_source.h"

#include "ko_test/command_fixture.h"
#include "ko_test/fake_session.h"
#include "read_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using read_test::Module;

// The session number shared by the fixture, the test sources and the direct calls. Messages are
// collected per session, so a call made with another number would leave the checked output empty.
constexpr int CN = 4;

// Each test opens a test source as handle 0, sets a correction by command or by direct call, and
// then either inspects the handle's record or applies the correction to a small block.
class ReadCorrection : public ko_test::CommandFixture {
  protected:
    ReadCorrection() : CommandFixture(CN) {}
    void TearDown() override {
        CommandFixture::TearDown();
        // The dead time module is kept in globals, not in a handle, so a test that sets it would
        // leave it to the next one. The link is released when there is one, and both pointers are
        // cleared so that neither refers to an unlinked module.
        if (unif_dtc_head) munlink(unif_dtc_head);
        unif_dtc_head = nullptr;
        unif_dtc_mod = nullptr;
    }
    // A long test source `nx` wide; its handle.
    static int open_long(int nx, int ny = 2, int nt = 2) { return test_open_long(CN, nx, ny, nt); }
};

TEST_F(ReadCorrection, CommandQualifiersAndArguments) {
    // The commands below name handle 0 literally, so the test stops here if the source gets
    // another number.
    const int h = open_long(8);
    ASSERT_EQ(h, 0);
    Module flat(8, 1, 0, DATA_FLOAT);
    const std::string m = flat.name();
    EXPECT_EQ(run("unif-set-correction 0 mult1d"),
              "! ERROR: Must specify module if enabling correction\n* -1\n");
    // Two correction types at once are refused, and so is the next line, where a scaling value
    // stands between them.
    EXPECT_EQ(run("unif-set-correction 0 '" + m + "' mult1d div1d"),
              "! ERROR: Invalid qualifiers to the unif-set-correction command\n* -1\n");
    EXPECT_EQ(run("unif-set-correction 0 '" + m + "' chebyshev1d 0.5 poly1d"),
              "! ERROR: Invalid qualifiers to the unif-set-correction command\n* -1\n");
    EXPECT_EQ(run("unif-set-correction 7 '" + m + "' mult1d"),
              "! Invalid handle 7\n"
              "! No handle 7 is open: open one first ('module open', 'file open', 'kelvane3 "
              "open-mca' ...) and give the number it answers\n* -1\n");
    // Removing a correction checks the handle just as setting one does, and gives the same
    // message.
    EXPECT_EQ(run("unif-set-correction 7"),
              "! Invalid handle 7\n"
              "! No handle 7 is open: open one first ('module open', 'file open', 'kelvane3 "
              "open-mca' ...) and give the number it answers\n* -1\n");

    EXPECT_EQ(run("unif-set-correction 0 '" + m + "' div1d"), "* 0\n");
    // The record stays in place while corrections are set and removed, so this one pointer serves
    // for the checks after both commands.
    const _unif_open_tbl *rec = unif_get_handle(h);
    EXPECT_EQ(rec->corr_type, UNIF_CORR_DIV);
    EXPECT_EQ(rec->corr_from_module, 1);
    // The handle points straight into the shared module, at frame 0 because the command gave no
    // frame number. This is why the record also keeps a link to the module for as long as the
    // correction is set.
    EXPECT_EQ(rec->corr_data, vy_get_ptr(flat.mod(), 0, 0, 0));
    EXPECT_EQ(rec->corr_scaling, 1.0);

    // Without a qualifier the correction goes, with its link.
    EXPECT_EQ(run("unif-set-correction 0"), "* 0\n");
    EXPECT_EQ(rec->corr_type, UNIF_CORR_NONE);
    EXPECT_EQ(rec->corr_from_module, 0);
    EXPECT_EQ(rec->corr_head, nullptr);
}

TEST_F(ReadCorrection, CurveModulesGiveTheirOrderFrameAndScaling) {
    ASSERT_EQ(open_long(8, 2, 2), 0);
    // Three rows hold the coefficients c0, c1 and c2 for each of the eight columns, which makes
    // the order 2. The four frames are separate sets of coefficients.
    Module cheb(8, 3, 4, DATA_DOUBLE);
    // The number after the module name is the time frame, and the number after chebyshev1d is the
    // scaling.
    EXPECT_EQ(run(std::string("unif-set-correction 0 '") + cheb.name() + "' 2 chebyshev1d 0.001"),
              "* 0\n");
    const _unif_open_tbl *rec = unif_get_handle(0);
    EXPECT_EQ(rec->corr_type, UNIF_CORR_CHEBYSHEV);
    EXPECT_EQ(rec->corr_order, 2);
    EXPECT_EQ(rec->corr_scaling, 0.001);
    EXPECT_EQ(rec->corr_data, vy_get_ptr(cheb.mod(), 0, 0, 2));
    // A new setting replaces the old one without a removal in between. As no frame is given, the
    // data pointer goes back from frame 2 to frame 0.
    EXPECT_EQ(run(std::string("unif-set-correction 0 '") + cheb.name() + "' poly1d"), "* 0\n");
    EXPECT_EQ(rec->corr_type, UNIF_CORR_POLY);
    EXPECT_EQ(rec->corr_data, vy_get_ptr(cheb.mod(), 0, 0, 0));
}

TEST_F(ReadCorrection, RefusedModulesLeaveNoCorrectionAndNoLink) {
    ASSERT_EQ(open_long(1024, 1, 1), 0);
    Module good(1024, 1, 0, DATA_FLOAT);
    Module narrow(512, 1, 0, DATA_FLOAT);
    Module doubles(1024, 2, 0, DATA_DOUBLE);
    Module one_row(1024, 1, 0, DATA_DOUBLE);
    Module longs(1024, 2, 0, DATA_LONG);
    const std::string g = good.name(), n = narrow.name(), d = doubles.name(), o = one_row.name(),
                      l = longs.name();
    struct Case {
        std::string line, reply;
    };
    // A module is checked for its width, its data type, its rows and its frame. Curves need
    // doubles (type 4) with at least two rows, while multipliers need floats (type 3). A module
    // with one time frame accepts frame 0 alone, so both 1 and -1 are refused.
    const Case cases[] = {
        {"unif-set-correction 0 \'" + n + "\' div1d",
         "! ERROR: Module '" + n + "' is wrong width 512, not 1024\n* -1\n"},
        {"unif-set-correction 0 \'" + o + "\' poly1d",
         "! ERROR: Module '" + o + "' has only 1, row(s), need at least 2 for y=mx+c\n* -1\n"},
        {"unif-set-correction 0 \'" + l + "\' poly1d",
         "! ERROR: Module '" + l + "' is wrong data type 1, not 4\n* -1\n"},
        {"unif-set-correction 0 \'" + d + "\' mult1d",
         "! ERROR: Module '" + d + "' is wrong data type 4, not 3\n* -1\n"},
        {"unif-set-correction 0 \'" + g + "\' 1 mult1d",
         "! ERROR: Module '" + g + "' has 1 time frame(s), cannot use frame 1\n* -1\n"},
        {"unif-set-correction 0 \'" + g + "\' -1 mult1d",
         "! ERROR: Module '" + g + "' has 1 time frame(s), cannot use frame -1\n* -1\n"},
        {"unif-set-correction 0 'no_such_module_kord' mult1d",
         "! ERROR: Cannot open correction module 'no_such_module_kord'\n* -1\n"},
    };
    const _unif_open_tbl *rec = unif_get_handle(0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // A working correction first: a failed setting must remove it.
        ASSERT_EQ(run("unif-set-correction 0 '" + g + "' mult1d"), "* 0\n");
        EXPECT_EQ(run(c.line), c.reply);
        // All three fields are checked because a type left behind without its data, or a link
        // without a type, would be a half-removed correction.
        EXPECT_EQ(rec->corr_type, UNIF_CORR_NONE);
        EXPECT_EQ(rec->corr_from_module, 0);
        EXPECT_EQ(rec->corr_head, nullptr);
    }
}

TEST_F(ReadCorrection, SetFromMemoryChecksThePolynomialOrder) {
    ASSERT_EQ(open_long(4, 1, 1), 0);
    // Order 1 at width 4 takes two rows of four coefficients, which are these eight values.
    std::vector<double> coeffs(8);
    // A polynomial of order 0 is refused, although multipliers are set with order 0 elsewhere in
    // these tests: there the argument does not describe a curve.
    EXPECT_EQ(unified_set_corr_ptr(CN, 0, UNIF_CORR_POLY, coeffs.data(), 0), -1);
    EXPECT_EQ(ko_test::session_output(CN), "! ERROR, expected correction order >= 1, not 0\n");
    EXPECT_EQ(unif_get_handle(0)->corr_type, UNIF_CORR_NONE);
    EXPECT_EQ(unified_set_corr_ptr(CN, 0, UNIF_CORR_POLY, coeffs.data(), 1), 0);
    EXPECT_EQ(unif_get_handle(0)->corr_type, UNIF_CORR_POLY);
    // Session output accumulates. It is cleared once here, and the two failing calls that follow
    // then leave their messages one after the other, so the expected text holds the same message
    // twice.
    ko_test::clear_session_output(CN);
    EXPECT_EQ(unified_set_corr_ptr(CN, 3, UNIF_CORR_POLY, coeffs.data(), 1), -1);
    EXPECT_EQ(unified_set_corr_pre_post(CN, 3, nullptr), -1);
    EXPECT_EQ(ko_test::session_output(CN),
              "! Invalid handle 3\n! No handle 3 is open: open one first ('module open', 'file "
              "open', 'kelvane3 open-mca' ...) and give the number it answers\n! Invalid handle "
              "3\n! No handle 3 is open: open one first ('module open', 'file open', 'kelvane3 "
              "open-mca' ...) and give the number it answers\n");
}

// ---- Arithmetic ----

template <class T>
std::vector<T> correct(_unif_open_tbl *rec, int type, std::vector<T> data, int x, int t, int dx,
                       int dy, int dt, int expect = 0) {
    // The correction works in place on `data`, which is this function's own copy, so callers can
    // pass literals and compare the returned block. The block starts at column x, row 0 and frame
    // t of the image.
    EXPECT_EQ(do_corrections(CN, rec, type, data.data(), x, 0, t, dx, dy, dt), expect);
    return data;
}

TEST_F(ReadCorrection, MultiplyAndDivideSaturateIntegers) {
    ASSERT_EQ(open_long(4, 1, 1), 0);
    _unif_open_tbl *rec = unif_get_handle(0);
    std::vector<float> w{1.5f, 0.5f, 0.0f, -1.0f};
    ASSERT_EQ(unified_set_corr_ptr(CN, 0, UNIF_CORR_MULT, w.data(), 0), 0);
    // 200 * 1.5 = 300 is held at 255. A negative product is not held at 0 for bytes: 9 * -1 = -9
    // keeps its low eight bits, 0xF7.
    EXPECT_EQ((correct<std::uint8_t>(rec, UNIF_BYTE, {200, 100, 7, 9}, 0, 0, 4, 1, 1)),
              (std::vector<std::uint8_t>{255, 50, 0, 0xF7}));
    // 3000000000 * 1.5 = 4.5e9 is held at the 32-bit maximum, and 9 * 0.5 = 4.5 is cut to 4.
    // Unlike for bytes, the negative product becomes 0.
    EXPECT_EQ((correct<std::uint32_t>(rec, UNIF_LONG, {3000000000u, 9, 9, 9}, 0, 0, 4, 1, 1)),
              (std::vector<std::uint32_t>{4294967295u, 4, 0, 0}));
    EXPECT_EQ((correct<double>(rec, UNIF_DOUBLE, {2, 2, 2, 2}, 0, 0, 4, 1, 1)),
              (std::vector<double>{3, 1, 0, -2}));
    // Columns are absolute: a block from x = 2 uses w[2] and w[3].
    EXPECT_EQ((correct<float>(rec, UNIF_FLOAT, {4, 4, 6, 6}, 2, 0, 2, 2, 1)),
              (std::vector<float>{0, -4, 0, -6}));

    // Changing the type in the record keeps the same weights, now as divisors: 60000 / 1.5 = 40000
    // and 9 / 0.5 = 18. 5 / 0 is infinite and is held at 65535, and 0 / -1 gives 0.
    rec->corr_type = UNIF_CORR_DIV;
    EXPECT_EQ((correct<std::uint16_t>(rec, UNIF_SHORT, {60000, 9, 5, 0}, 0, 0, 4, 1, 1)),
              (std::vector<std::uint16_t>{40000, 18, 65535, 0}));

    ko_test::clear_session_output(CN);
    EXPECT_EQ((correct<std::int64_t>(rec, UNIF_INT64, {1, 2}, 0, 0, 2, 1, 1, -1)),
              (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(ko_test::session_output(CN),
              "! ERROR: Unsupported data type 7 for 1D multiply or divide correction\n");
    // A multiply or divide type without data is an error, not a crash or a silent pass. The
    // pointer stays null for the next case, where the unknown type 9 is reported instead.
    rec->corr_data = nullptr;
    ko_test::clear_session_output(CN);
    correct<float>(rec, UNIF_FLOAT, {1}, 0, 0, 1, 1, 1, -1);
    EXPECT_EQ(ko_test::session_output(CN), "! ERROR: Unified convert called with 1D multiply or "
                                           "divide type, but ptr== NULL\n");
    rec->corr_type = 9;
    ko_test::clear_session_output(CN);
    correct<float>(rec, UNIF_FLOAT, {1}, 0, 0, 1, 1, 1, -1);
    EXPECT_EQ(ko_test::session_output(CN), "! ERROR: Unsupported correction type 9\n");
}

TEST_F(ReadCorrection, PolynomialPerColumnClampsIntegers) {
    ASSERT_EQ(open_long(2, 1, 1), 0);
    _unif_open_tbl *rec = unif_get_handle(0);
    // Rows c0, c1: column 0 is 1 + 2v, column 1 is -100 + v.
    std::vector<double> c{1, -100, 2, 1};
    // The coefficients are stored row by row, so column x finds its constant at c[x] and its slope
    // at c[2 + x].
    ASSERT_EQ(unified_set_corr_ptr(CN, 0, UNIF_CORR_POLY, c.data(), 1), 0);
    // Column 0 gives 1 + 2 * 10 = 21. Column 1 gives -100 + 10 = -90, which is held at 0.
    EXPECT_EQ((correct<std::uint32_t>(rec, UNIF_LONG, {10, 10}, 0, 0, 2, 1, 1)),
              (std::vector<std::uint32_t>{21, 0}));
    // Column 0 gives 1 + 2 * 200 = 401, held at 255, and column 1 gives -100 + 150 = 50.
    EXPECT_EQ((correct<std::uint8_t>(rec, UNIF_BYTE, {200, 150}, 0, 0, 2, 1, 1)),
              (std::vector<std::uint8_t>{255, 50}));
    EXPECT_EQ((correct<double>(rec, UNIF_DOUBLE, {0.5, 0.5}, 0, 0, 2, 1, 1)),
              (std::vector<double>{2, -99.5}));
    ko_test::clear_session_output(CN);
    correct<std::int64_t>(rec, UNIF_INT64, {1, 2}, 0, 0, 2, 1, 1, -1);
    EXPECT_EQ(ko_test::session_output(CN),
              "! ERROR: Unsupported data type 7 for 1D polynomial correction\n");
}

// Pre and post multipliers per absolute frame: frame f scales input by f
// and output by 10.
int hook_calls = 0;
// Gives the factors for one frame. `pre` is applied to the value before the curve and `post` to
// the result of the curve. The call counter lets the test see how often it is asked.
int frame_hook(int, int, int frame, double *pre, double *post) {
    ++hook_calls;
    *pre = frame;
    *post = 10;
    return 0;
}

TEST_F(ReadCorrection, HookScalesEachFrameOfTheBlock) {
    ASSERT_EQ(open_long(1, 1, 8), 0);
    _unif_open_tbl *rec = unif_get_handle(0);
    std::vector<double> c{1, 1}; // 1 + u
    // The constant term makes the two factors distinguishable. With them exchanged, frame 5 would
    // give (1 + 2 * 10) * 5 = 105 instead of 110.
    ASSERT_EQ(unified_set_corr_ptr(CN, 0, UNIF_CORR_POLY, c.data(), 1), 0);
    ASSERT_EQ(unified_set_corr_pre_post(CN, 0, frame_hook), 0);
    // The counter is a global, so it is reset right before the block that is measured. Two frames
    // of one element must then give two calls.
    hook_calls = 0;
    // Frames 5 and 6 of value 2: (1 + 2 * 5) * 10 and (1 + 2 * 6) * 10.
    EXPECT_EQ((correct<float>(rec, UNIF_FLOAT, {2, 2}, 0, 5, 1, 1, 2)),
              (std::vector<float>{110, 130}));
    EXPECT_EQ(hook_calls, 2);
}

TEST_F(ReadCorrection, ChebyshevMapsOntoMinusOneToOne) {
    ASSERT_EQ(open_long(1, 1, 1), 0);
    _unif_open_tbl *rec = unif_get_handle(0);
    Module cheb(1, 3, 0, DATA_DOUBLE);
    cheb.set<double>(0, 2, 0, 1.0); // c0 = c1 = 0, c2 = 1: T2(u) = 2u^2 - 1
    // With scaling 0.001 a value v is mapped to u = v * 0.001 - 1, so 0 to 2000 covers -1 to 1.
    // The value 1000 gives u = 0 and T2 = -1.
    ASSERT_EQ(unified_set_corr_module(CN, 0, UNIF_CORR_CHEBYSHEV, cheb.name(), 0, 0.001), 0);
    testing::internal::CaptureStderr();
    // The block starts at frame 3, and the trace line on stderr must show that absolute number,
    // not 0 for the first frame of the block. No hook is set, so the pre factor is 1.
    EXPECT_EQ((correct<float>(rec, UNIF_FLOAT, {1000}, 0, 3, 1, 1, 1)), (std::vector<float>{-1}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "corr1d_chebyshev_float: tf=3, pre_scale=1\n");
    // 2000 gives u = 1 and T2 = 1; 1500 gives u = 0.5 and T2 = -0.5.
    testing::internal::CaptureStderr();
    EXPECT_EQ((correct<double>(rec, UNIF_DOUBLE, {2000, 1500}, 0, 0, 1, 2, 1)),
              (std::vector<double>{1, -0.5}));
    // The text is dropped, but the call is needed to end the capture, since gtest allows one
    // stderr capture at a time.
    testing::internal::GetCapturedStderr();
    // Integers truncate toward zero in their width, without clamping.
    EXPECT_EQ((correct<std::uint16_t>(rec, UNIF_SHORT, {1000}, 0, 0, 1, 1, 1)),
              (std::vector<std::uint16_t>{65535}));
}

TEST_F(ReadCorrection, ModuleThatNoLongerCoversTheImageIsRefused) {
    ASSERT_EQ(open_long(4, 1, 1), 0);
    _unif_open_tbl *rec = unif_get_handle(0);
    // The module is exactly as wide as the handle at this point, so setting it succeeds and the
    // first correction doubles the four values.
    Module flat(4, 1, 0, DATA_FLOAT);
    flat.fill_row<float>(0, 0, 2.0f);
    ASSERT_EQ(unified_set_corr_module(CN, 0, UNIF_CORR_MULT, flat.name(), 0, 1.0), 0);
    EXPECT_EQ((correct<float>(rec, UNIF_FLOAT, {1, 2, 3, 4}, 0, 0, 4, 1, 1)),
              (std::vector<float>{2, 4, 6, 8}));
    // The handle grows wider than the module: its rows would be read past
    // the end of the module.
    ASSERT_EQ(unified_set_nx(CN, 0, 1 << 20), 0);
    ko_test::clear_session_output(CN);
    std::vector<float> wide(1 << 20, 1.0f);
    // The width check made when the module was set no longer holds, so it has to be repeated when
    // the correction is applied. The data buffer really has 1048576 values, which leaves the
    // four-column module as the one thing that is too small.
    EXPECT_EQ(do_corrections(CN, rec, UNIF_FLOAT, wide.data(), 0, 0, 0, 1 << 20, 1, 1), -1);
    EXPECT_EQ(ko_test::session_output(CN),
              "! ERROR: The correction module no longer covers the image width 1048576\n");
}

TEST_F(ReadCorrection, DeadTimeModuleMustHoldEightRowsOfFloats) {
    // Of the three modules one has a row too few, one has the right size but the wrong type, and
    // one is right, so each refusal has a single cause.
    Module seven(16, 7, 0, DATA_FLOAT);
    Module longs(16, 8, 0, DATA_LONG);
    Module good(16, 8, 0, DATA_FLOAT);
    EXPECT_EQ(run(std::string("unif-set-dtc-mod '") + seven.name() + "'"),
              "! ERROR: Module '" + std::string(seven.name()) +
                  "' is wrong size, ny = 7 != 8 .. so not understood\n* -1\n");
    EXPECT_EQ(unif_dtc_mod, nullptr);
    EXPECT_EQ(run(std::string("unif-set-dtc-mod '") + longs.name() + "'"),
              "! ERROR: Module '" + std::string(longs.name()) +
                  "' is wrong data type 1, not 3\n* -1\n");
    EXPECT_EQ(run(std::string("unif-set-dtc-mod '") + good.name() + "'"), "* 0\n");
    EXPECT_EQ(unif_dtc_mod, good.mod());
    // A failed setting forgets the module that was set before.
    EXPECT_EQ(run("unif-set-dtc-mod 'no_such_module_kord'"),
              "! ERROR: Cannot open dead time correction module 'no_such_module_kord'\n* -1\n");
    // Both globals are cleared, the data pointer and the link, so nothing is left for TearDown to
    // release.
    EXPECT_EQ(unif_dtc_mod, nullptr);
    EXPECT_EQ(unif_dtc_head, nullptr);
}

} // namespace
