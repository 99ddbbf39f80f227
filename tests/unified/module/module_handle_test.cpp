// Headed modules as unified handles: open, read, clear and close through
// the module commands, the handle commands and the handle table's calls.

#include "module_fixture.h"

#include "datamod/access.h"
#include "session_api/session_api.h"
#include "unified/module/module_handle.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <vector>

using namespace module_test;

using UnifiedModuleHandle = ModuleFixture;

namespace {

// The flush before GetCapturedStderr pushes out text still held in the C stream's buffer, so the
// returned string holds all that fn wrote. One capture must end before the next begins, so fn must
// not call stderr_of itself.
std::string stderr_of(auto fn) {
    testing::internal::CaptureStderr();
    fn();
    std::fflush(stderr);
    return testing::internal::GetCapturedStderr();
}

} // namespace

// Each pass closes its handle before the next case opens one, which is why handle 0 can be named
// throughout. A module made without num-t is expected to report one frame.
TEST_F(UnifiedModuleHandle, OpenGivesAHandleOfTheModulesShapeAndType) {
    struct Case {
        const char *quals;
        const char *type, *nt;
    };
    for (Case c :
         {Case{"header", "3", "1"}, Case{"header float", "4", "1"}, Case{"header double", "6", "1"},
          Case{"header float num-t 3", "4", "3"}, Case{"header double num-t 2", "6", "2"}}) {
        SCOPED_TRACE(c.quals);
        ModuleName n;
        ASSERT_EQ(run("module create " + n.q() + " 5 3 " + c.quals), "* 0\n");
        ASSERT_EQ(run("module open " + n.q() + " header"), "* 0\n");
        EXPECT_EQ(run("unif-get-nx 0"), "* 5\n");
        EXPECT_EQ(run("unif-get-ny 0"), "* 3\n");
        EXPECT_EQ(run("unif-get-nt 0"), std::string("* ") + c.nt + "\n");
        EXPECT_EQ(run("unif-get-type 0"), std::string("* ") + c.type + "\n");
        // The handle's description is the module's bare name, without the quotes that q() adds for
        // the command line.
        EXPECT_STREQ(unif_get_handle(0)->description, n.c_str());
        EXPECT_EQ(module_slots_in_use(), 1);
        EXPECT_EQ(run("module close 0"), "* 0\n");
        EXPECT_EQ(module_slots_in_use(), 0);
    }
}

TEST_F(UnifiedModuleHandle, OpenRefusesWhatItCannotReadAndKeepsNoLink) {
    ModuleName missing;
    EXPECT_EQ(run("module open " + missing.q() + " header"),
              "! Cannot open path to module " + missing.name + ": module '" + missing.name +
                  "' does not exist (never made, or removed)\n* -1\n");
    // A save of it fails the same way, with the reason.
    const std::string save = run("module save " + missing.q() + " 'never-written.txt'");
    EXPECT_NE(save.find("! Cannot open path to module " + missing.name + ": module '" +
                        missing.name + "' does not exist"),
              std::string::npos)
        << save;
    EXPECT_TRUE(save.ends_with("* -1\n")) << save;
    EXPECT_FALSE(std::filesystem::exists("never-written.txt"));

    ModuleName shorts, truncated, headless, odd_kind, cut, header_cut;
    // 360 is the header's size in bytes. Sixteen 2-byte shorts need 32 more, so this object is
    // long enough and is refused for its type alone.
    make_foreign(shorts, DATA_SHORT, 4, 4, 360 + 32);
    // 100 x 100 longs need 40000 bytes after the 360-byte header, which gives the 40360 of the
    // error line; the object holds 400.
    make_foreign(truncated, DATA_LONG, 100, 100, 400);
    // An object of 400 zero bytes: long enough for a header, but its data type reads as 0.
    make_raw_object(headless, 400, nullptr, 0);
    // The header kind sits above the low 16 bits of this word, so 0x20003 reads as kind 2, which
    // the open does not know.
    make_foreign(odd_kind, DATA_LONG, 2, 2, 1000, 0x20003);
    // Cut by another process: to nothing, and into its header (the part
    // left shows data type 0).
    make_raw_object(cut, 0, nullptr, 0);
    make_raw_object(header_cut, 100, nullptr, 0);

    // The missing qualifier is reported before the module's type is judged: these shorts would be
    // refused with it as well, as the next open shows.
    EXPECT_EQ(run("module open " + shorts.q()),
              "! Only headed modules accepted at the moment, please specify headed qualifier\n"
              "* -1\n");
    EXPECT_EQ(run("module open " + shorts.q() + " header"),
              "! Cannot handle module data type 2: module '" + shorts.name +
                  "' is of another type (1 32-bit integer, 3 float or 4 double can be "
                  "opened)\n* -1\n");
    EXPECT_EQ(run("module open " + truncated.q() + " header"),
              "! ERROR: module '" + truncated.name +
                  "' holds 400 bytes but its header needs 40360\n* -1\n");
    EXPECT_EQ(run("module open " + headless.q() + " header"),
              "! Cannot handle module data type 0: module '" + headless.name +
                  "' is of another type (1 32-bit integer, 3 float or 4 double can be "
                  "opened)\n* -1\n");
    EXPECT_EQ(run("module open " + cut.q() + " header"),
              "! Cannot open path to module " + cut.name + ": module '" + cut.name +
                  "' holds 0 bytes, too few for a module header (another process cut it)\n"
                  "* -1\n");
    // This header also shows type 0, yet the reply speaks of the length: an incomplete header is
    // refused before its type is looked at. The empty object above fails earlier still, when it is
    // linked.
    EXPECT_EQ(run("module open " + header_cut.q() + " header"),
              "! ERROR: module '" + header_cut.name +
                  "' holds 100 bytes but its header needs 360\n* -1\n");
    EXPECT_EQ(run("module open " + odd_kind.q() + " header"),
              "! ERROR: module '" + odd_kind.name + "' has an unknown header kind 2\n* -1\n");
    // A refusal can come after the object was mapped to read its header, so both the mapping and
    // the slot have to be given back on these paths.
    for (const ModuleName *n : {&shorts, &truncated, &headless, &odd_kind, &cut, &header_cut})
        EXPECT_FALSE(mapped_here(n->name)) << n->name;
    EXPECT_EQ(module_slots_in_use(), 0);
    EXPECT_EQ(unif_get_handle(0), nullptr);
}

// A handle reads the module of its name: one removed and made again with
// the same shape is read from its new object, in place (maths) or copied;
// made again with another shape, or gone, the read fails with a line that
// says which.
TEST_F(UnifiedModuleHandle, AHandleFollowsItsModulesName) {
    ModuleName n;
    // The module made afresh under the name, (nx, 2) longs from `base` up.
    const auto make = [&](std::uint32_t nx, std::uint32_t base) {
        ::shm_unlink(n.object().c_str());
        // The old name was unlinked first, so vy_mkmod has to create a new object instead of
        // finding the existing one. A mapping of the old object stays valid after the unlink,
        // which is how a handle could go on reading stale data.
        mh_com *h = nullptr;
        MOD_IMAGE *m =
            vy_mkmod(n.c_str(), static_cast<int>(nx), 2, nullptr, nullptr, DATA_LONG, &h);
        // A failed ASSERT inside a lambda returns from the lambda alone. The callers therefore
        // look at HasFatalFailure after each make.
        ASSERT_NE(m, nullptr);
        // With base 5 and nx 3 the rows are 5, 6, 7 and 15, 16, 17, so a value tells its column,
        // its row and the object it came from.
        for (std::uint32_t y = 0; y < 2; ++y)
            for (std::uint32_t x = 0; x < nx; ++x)
                *static_cast<std::uint32_t *>(
                    vy_get_ptr(m, static_cast<int>(x), static_cast<int>(y), 0)) = base + x + 10 * y;
        // This drops the maker's own link; the object lives on under its name for the handle to
        // find.
        munlink(h);
    };
    const auto take = [] { return ko_test::take_session_output(CN); };
    make(3, 5);
    if (HasFatalFailure()) return;
    ASSERT_EQ(run("module open " + n.q() + " header"), "* 0\n");
    // Earlier output of the session is thrown away here, so the exact comparisons below see just
    // what the reads say.
    take();
    std::vector<std::uint32_t> got(6);
    ASSERT_EQ(app_unified_read(CN, 0, got.data(), 0, 0, 0, 3, 2, 1), 0);
    EXPECT_EQ(got, (std::vector<std::uint32_t>{5, 6, 7, 15, 16, 17}));

    make(3, 9); // removed and made again with the same shape
    if (HasFatalFailure()) return;
    ModuleRegionHeld held;
    // The hold comes before the first read after the remake, so it has to find the new object by
    // itself and cannot lean on a read having switched the slot.
    EXPECT_TRUE(module_region_hold(0, 0, 0, 0, 3, 2, 1, &held));
    // Assigning an empty value lets go of the held region before the module is read and remade
    // again.
    held = ModuleRegionHeld{};
    ASSERT_EQ(app_unified_read(CN, 0, got.data(), 0, 0, 0, 3, 2, 1), 0);
    EXPECT_EQ(got, (std::vector<std::uint32_t>{9, 10, 11, 19, 20, 21}));
    EXPECT_EQ(take(), "");

    make(4, 1); // of another shape
    if (HasFatalFailure()) return;
    // The box (3, 2, 1) would fit inside the new (4, 2) module, but the row length differs from
    // the one the handle was opened with, so the shape itself is compared and not just the bounds.
    // The hold and the read together leave one report of the reason.
    EXPECT_FALSE(module_region_hold(0, 0, 0, 0, 3, 2, 1, &held));
    EXPECT_EQ(app_unified_read(CN, 0, got.data(), 0, 0, 0, 3, 2, 1), -1);
    EXPECT_EQ(take(), "! module '" + n.name +
                          "' was removed and made again with the shape (4, 2) of data type 1, not "
                          "the (3, 2) of data type 1 the handle was opened with: close the handle "
                          "and open the module again\n! Device read failed.\n");

    // Read or cleared for another session (a worker of its command): that
    // session is told why, and the one that opened the handle hears nothing.
    EXPECT_EQ(app_unified_read(CN + 1, 0, got.data(), 0, 0, 0, 3, 2, 1), -1);
    EXPECT_EQ(app_unified_clear(CN + 1, 0, 0, 0, 0, 3, 2, 1), -1);
    const std::string why_shape = "! module '" + n.name + "' was removed and made again";
    const std::string other = ko_test::take_session_output(CN + 1);
    EXPECT_EQ(other.find(why_shape), 0u) << other;
    // The search from position 1 finds a second copy of the reason: one comes from the read and
    // one from the clear.
    EXPECT_NE(other.find(why_shape, 1), std::string::npos) << other;
    EXPECT_EQ(take(), "");

    ::shm_unlink(n.object().c_str()); // gone
    EXPECT_EQ(app_unified_read(CN, 0, got.data(), 0, 0, 0, 3, 2, 1), -1);
    EXPECT_EQ(take(), "! module '" + n.name + "' was removed since the handle opened it (module '" +
                          n.name +
                          "' does not exist (never made, or removed))\n! Device read "
                          "failed.\n");
    // The handle still closes and frees its slot although its module no longer exists.
    EXPECT_EQ(run("close-all"), "* 0\n");
    EXPECT_EQ(module_slots_in_use(), 0);
}

// A worker reads a handle (under the handle's lock) while the main thread
// reads it too (the read command: the call-back without that lock) and the
// module is made again under its name: the main thread's read gives the
// newest object, and the slot switches one thread at a time.
TEST_F(UnifiedModuleHandle, AHandleFollowsItsNameWhileAWorkerReadsIt) {
    ModuleName n;
    constexpr int nx = 64, ny = 64;
    const auto make = [&](std::uint32_t base) {
        ::shm_unlink(n.object().c_str());
        mh_com *h = nullptr;
        MOD_IMAGE *m = vy_mkmod(n.c_str(), nx, ny, nullptr, nullptr, DATA_LONG, &h);
        ASSERT_NE(m, nullptr);
        for (int y = 0; y < ny; ++y)
            for (int x = 0; x < nx; ++x)
                *static_cast<std::uint32_t *>(vy_get_ptr(m, x, y, 0)) = base;
        munlink(h);
    };
    make(1);
    if (HasFatalFailure()) return;
    ASSERT_EQ(run("module open " + n.q() + " header"), "* 0\n");
    // The record gives the read call-back and its path, so the main thread can read without going
    // through app_unified_read, which the worker uses.
    const _unif_open_tbl *rec = unif_get_handle(0);
    ASSERT_NE(rec, nullptr);
    // Both are atomics because the two threads share them without a lock: done ends the worker's
    // loop, and reads lets the main thread see the worker's progress.
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::thread worker([&] {
        std::vector<std::uint32_t> buf(nx * ny);
        while (!done) {
            // Between the removal and the making the name gives nothing:
            // such a read fails, and is not counted.  (The values may be
            // those of an object being filled.)
            if (app_unified_read(CN, 0, buf.data(), 0, 0, 0, nx, ny, 1) == 0) ++reads;
        }
    });
    while (reads < 3) std::this_thread::yield();
    // By now the worker has finished three reads, so the remakes below run against a thread known
    // to be reading.
    std::vector<std::uint32_t> got(nx * ny);
    for (std::uint32_t base = 2; base < 40; ++base) {
        make(base);
        // This leaves the loop instead of returning, because destroying a std::thread that was not
        // joined ends the whole process.
        if (HasFatalFailure()) break;
        // The make and this read run one after the other on the same thread, so the object is
        // complete by now and the read must succeed, whatever the worker is doing with the slot.
        EXPECT_EQ(rec->read(rec->path, got.data(), 0, 0, 0, nx, ny, 1), 0);
        // All elements of one object hold the same base, so the first and last together would show
        // a read that mixed an old object with the new one.
        EXPECT_EQ(got.front(), base);
        EXPECT_EQ(got.back(), base);
    }
    // Three more good reads show that the worker finds the last object after the removals. After a
    // failed make there may be no module to read, and waiting for the count would then hang, so
    // the wait is skipped.
    const int before = reads;
    while (!HasFatalFailure() && reads < before + 3) std::this_thread::yield();
    done = true;
    worker.join();
    EXPECT_EQ(run("close-all"), "* 0\n");
    EXPECT_EQ(module_slots_in_use(), 0);
    EXPECT_FALSE(mapped_here(n.name));
    // The worker's failed reads left their reasons with this session; they are dropped so that
    // they do not turn up in later output.
    ko_test::take_session_output(CN);
}

TEST_F(UnifiedModuleHandle, OpenBeyondTheHandleTableFreesItsSlotAndLink) {
    ModuleName n;
    make_foreign(n, DATA_FLOAT, 2, 2, 360 + 16);
    // Opening one module again and again gives separate handles, numbered from 0 up, and each
    // takes a slot of its own.
    for (int i = 0; i < UNIF_MAX_HANDLES; ++i)
        ASSERT_EQ(run("module open " + n.q() + " header"), "* " + std::to_string(i) + "\n");
    EXPECT_EQ(run("module open " + n.q() + " header"),
              "! ERROR, run out of unified handles\n* -1\n");
    // The refused open found the handle table full and must leave no extra slot in use, so the
    // count equals the number of handles that were given out.
    EXPECT_EQ(module_slots_in_use(), UNIF_MAX_HANDLES);
    EXPECT_EQ(run("close-all"), "* 0\n");
    EXPECT_EQ(module_slots_in_use(), 0);
    EXPECT_FALSE(mapped_here(n.name));
}

TEST_F(UnifiedModuleHandle, ReadsA3dBoxFrameByFrame) {
    ModuleName n;
    mh_com *head = nullptr;
    MOD_IMAGE3D *m =
        vy_mkmod3d(n.c_str(), 10, 4, 3, nullptr, nullptr, nullptr, nullptr, DATA_FLOAT, &head);
    ASSERT_NE(m, nullptr);
    for (int t = 0; t < 3; ++t)
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 10; ++x)
                *static_cast<float *>(vy_get_ptr(m, x, y, t)) = float(x + 10 * y + 100 * t);
    ASSERT_EQ(run("module open " + n.q() + " header"), "* 0\n");

    std::vector<float> got(12, -1.0f);
    // The box starts at (2, 1, 1) and spans 3 x 2 x 2. Its first value is 2 + 10 + 100 = 112 and
    // its last is 4 + 20 + 200 = 224, packed with x fastest, then y, then t.
    ASSERT_EQ(app_unified_read(CN, 0, got.data(), 2, 1, 1, 3, 2, 2), 0);
    EXPECT_EQ(got,
              (std::vector<float>{112, 113, 114, 122, 123, 124, 212, 213, 214, 222, 223, 224}));
    // The handle's region check refuses a box beyond the last frame.
    EXPECT_EQ(app_unified_read(CN, 0, got.data(), 0, 0, 2, 1, 1, 2), -1);
    munlink(head);
    EXPECT_EQ(run("close-all"), "* 0\n"); // before the module names go
}

TEST_F(UnifiedModuleHandle, ReadsLongAndDoubleModulesRaw) {
    ModuleName l, d;
    mh_com *hl = nullptr, *hd = nullptr;
    MOD_IMAGE *ml = vy_mkmod(l.c_str(), 3, 2, nullptr, nullptr, DATA_LONG, &hl);
    MOD_IMAGE *md = vy_mkmod(d.c_str(), 3, 2, nullptr, nullptr, DATA_DOUBLE, &hd);
    ASSERT_TRUE(ml && md);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            *static_cast<std::uint32_t *>(vy_get_ptr(ml, x, y, 0)) = 0xFFFFFFF0u + x + 3 * y;
            *static_cast<double *>(vy_get_ptr(md, x, y, 0)) = 0.5 + x + 3 * y;
        }
    ASSERT_EQ(run("module open " + l.q() + " header"), "* 0\n");
    ASSERT_EQ(run("module open " + d.q() + " header"), "* 1\n");
    std::vector<std::uint32_t> lv(4);
    // The box takes columns 1 and 2 of both rows, so the offsets from 0xFFFFFFF0 are 1, 2, 4 and
    // 5; offset 3 is column 0 of row 1 and is left out.
    ASSERT_EQ(app_unified_read(CN, 0, lv.data(), 1, 0, 0, 2, 2, 1), 0);
    EXPECT_EQ(lv, (std::vector<std::uint32_t>{0xFFFFFFF1u, 0xFFFFFFF2u, 0xFFFFFFF4u, 0xFFFFFFF5u}));
    std::vector<double> dv(3);
    ASSERT_EQ(app_unified_read(CN, 1, dv.data(), 0, 1, 0, 3, 1, 1), 0);
    EXPECT_EQ(dv, (std::vector<double>{3.5, 4.5, 5.5}));
    munlink(hl);
    munlink(hd);
    EXPECT_EQ(run("close-all"), "* 0\n"); // before the module names go
}

TEST_F(UnifiedModuleHandle, A2dReadFillsOneFrameWhateverDtSays) {
    ModuleName n;
    ASSERT_EQ(run("module create " + n.q() + " 4 2 header float"), "* 0\n");
    ASSERT_EQ(run("module set-point " + n.q() + " 3 1 7.5"), "* 0\n");
    ASSERT_EQ(run("module open " + n.q() + " header"), "* 0\n");
    std::vector<float> buf(5 * 8, -1.0f);
    // module_read is called with the slot's path directly, so the handle's own region check plays
    // no part. The buffer has room for the five frames asked for, and the -1 filling shows which
    // elements were written.
    ASSERT_EQ(module_read(unif_handle2path(0), buf.data(), 0, 0, 0, 4, 2, 5), 0);
    // Element (3, 1) of rows four long lands at 3 + 4 * 1 = 7, the last one of the single frame.
    EXPECT_EQ(buf[7], 7.5f);
    EXPECT_EQ(buf[0], 0.0f);
    EXPECT_EQ(buf[8], -1.0f); // the second "frame" is left alone
    EXPECT_EQ(buf.back(), -1.0f);
    EXPECT_EQ(run("close-all"), "* 0\n"); // before the module names go
}

TEST_F(UnifiedModuleHandle, OperationsStayInsideAModuleResizedSinceTheOpen) {
    ModuleName n;
    ASSERT_EQ(run("module create " + n.q() + " 10 4 header"), "* 0\n");
    ASSERT_EQ(run("module open " + n.q() + " header"), "* 0\n");
    // Both shapes hold 40 longs, so the object keeps its size and just the row length changes. The
    // point set next, (19, 1), is element 19 + 20 * 1 = 39.
    ASSERT_EQ(run("module resize " + n.q() + " 20 2"), "* 0\n");
    ASSERT_EQ(run("module set-point " + n.q() + " 19 1 9"), "* 0\n");
    const int path = unif_handle2path(0);

    // The handle still says 10 x 4: row 3 at the new row length would lie
    // beyond the object.
    std::vector<std::uint32_t> buf(40, 1);
    std::string err =
        stderr_of([&] { EXPECT_EQ(app_unified_read(CN, 0, buf.data(), 0, 0, 0, 10, 4, 1), -1); });
    EXPECT_EQ(err, "module_read: region (0, 0, 0) for (10, 4, 1) lies outside module '" + n.name +
                       "' (20, 2, 1)\n");
    // The buffer began as all ones, so a one here shows that the refused read did not start
    // copying.
    EXPECT_EQ(buf[0], 1u);
    // Row 3 exists in the shape the handle recorded but not in the module's present two rows, and
    // the clear goes by the present ones.
    err = stderr_of([&] { EXPECT_EQ(mod_clear(path, 0, 3, 0, 10, 1, 1), -1); });
    EXPECT_NE(err.find("mod_clear: region (0, 3, 0)"), std::string::npos) << err;

    // Ten columns of two rows fit both the old and the new shape, so the read is allowed without
    // opening the module again.
    ASSERT_EQ(app_unified_read(CN, 0, buf.data(), 0, 0, 0, 10, 2, 1), 0);
    EXPECT_EQ(buf[9], 0u);
    ASSERT_EQ(run("module resize " + n.q() + " 10 4"), "* 0\n");
    ASSERT_EQ(app_unified_read(CN, 0, buf.data(), 0, 0, 0, 10, 4, 1), 0);
    EXPECT_EQ(buf[39], 9u); // element (19, 1) of the wide shape is (9, 3) now

    // Bad paths and types are refused on the standard error stream.
    err = stderr_of([&] {
        // The 3D calls report under the names of the 2D ones, so the expected text names
        // module_read twice and mod_clear once. One handle is open here, and path 5 does not
        // belong to it.
        EXPECT_EQ(module_read(0, buf.data(), 0, 0, 0, 1, 1, 1), -1);
        EXPECT_EQ(module_read3d(32, buf.data(), 0, 0, 0, 1, 1, 1), -1);
        EXPECT_EQ(mod_clear3d(-1, 0, 0, 0, 1, 1, 1), -1);
        module_destroy(5, 0);
    });
    EXPECT_EQ(err, "Invalid path sent to module_read value 0\n"
                   "Invalid path sent to module_read value 32\n"
                   "Invalid path sent to mod_clear value -1\n"
                   "Invalid path sent to module_destroy value 5\n");
    EXPECT_EQ(run("close-all"), "* 0\n"); // before the module names go
}

TEST_F(UnifiedModuleHandle, ClearZeroesTheBoxOnly) {
    ModuleName n;
    mh_com *head = nullptr;
    MOD_IMAGE3D *m =
        vy_mkmod3d(n.c_str(), 4, 3, 3, nullptr, nullptr, nullptr, nullptr, DATA_DOUBLE, &head);
    ASSERT_NE(m, nullptr);
    // The filling and the counting go through the link made here, while the clears go through the
    // handle's. Both see the same shared memory, so no read is needed to check a clear.
    auto fill = [&] {
        for (int t = 0; t < 3; ++t)
            for (int y = 0; y < 3; ++y)
                for (int x = 0; x < 4; ++x) *static_cast<double *>(vy_get_ptr(m, x, y, t)) = 1;
    };
    auto zeros = [&] {
        int z = 0;
        for (int t = 0; t < 3; ++t)
            for (int y = 0; y < 3; ++y)
                for (int x = 0; x < 4; ++x)
                    z += *static_cast<double *>(vy_get_ptr(m, x, y, t)) == 0;
        return z;
    };
    ASSERT_EQ(run("module open " + n.q() + " header"), "* 0\n");
    fill();
    // The first three numbers after the handle are the corner and the next three the extent: 2 x 2
    // x 2 gives 8 zeros. The box ends at (2, 2, 2), and (3, 2, 2) just beyond it keeps its 1.
    EXPECT_EQ(run("clear 0 1 1 1 2 2 2"), "* 0\n");
    EXPECT_EQ(zeros(), 8);
    EXPECT_EQ(*static_cast<double *>(vy_get_ptr(m, 2, 2, 2)), 0.0);
    EXPECT_EQ(*static_cast<double *>(vy_get_ptr(m, 3, 2, 2)), 1.0);
    fill();
    // With two numbers after the handle they are a first frame and a count of frames. One frame is
    // 4 x 3 = 12 elements.
    EXPECT_EQ(run("clear 0 2 1"), "* 0\n"); // frame 2
    EXPECT_EQ(zeros(), 12);
    // Without a box the whole module is cleared: 4 x 3 x 3 = 36 elements.
    EXPECT_EQ(run("clear 0"), "* 0\n");
    EXPECT_EQ(zeros(), 36);
    munlink(head);

    ModuleName flat;
    ASSERT_EQ(run("module create " + flat.q() + " 3 3 header"), "* 0\n");
    ASSERT_EQ(run("module set-point " + flat.q() + " 1 1 5"), "* 0\n");
    ASSERT_EQ(run("module set-point " + flat.q() + " 2 1 6"), "* 0\n");
    ASSERT_EQ(run("module open " + flat.q() + " header"), "* 1\n");
    // Two columns from x = 0 in row 1 reach (1, 1) but not (2, 1), which has to keep its 6.
    EXPECT_EQ(app_unified_clear(CN, 1, 0, 1, 0, 2, 1, 1), 0);
    Linked l(flat);
    EXPECT_EQ(l.at<std::uint32_t>(1, 1), 0u);
    EXPECT_EQ(l.at<std::uint32_t>(2, 1), 6u);
    EXPECT_EQ(run("close-all"), "* 0\n"); // before the module names go
}

// A command that makes a large module cleared asks its stop as the clear
// goes: with a stop standing (^C, its client gone) the make gives no module
// and leaves the data it did not reach; without one it clears everything.
TEST_F(UnifiedModuleHandle, AClearedMakeEndsAtTheCommandsStop) {
    ModuleName n;
    // Two pieces of the clear, all ones.
    constexpr int kX = 2048, kY = 1024;
    constexpr std::int64_t kBytes = std::int64_t{4} * kX * kY;
    std::uint32_t first = 0, last = 0;
    // Reads the first and the last long of the data, the last one starting 4 bytes before the end,
    // to tell whether a clear reached either end.
    auto ends = [&](void *m) {
        ASSERT_EQ(ko::datamod::read_span(m, MOD_HEADER_SIZE, &first, 4), "");
        ASSERT_EQ(ko::datamod::read_span(m, MOD_HEADER_SIZE + kBytes - 4, &last, 4), "");
    };
    ko::module::ModuleSet links;
    // The first make does not ask for a clear; the ones written next are what the stopped clear
    // must leave alone.
    MOD_IMAGE *m = links.make(CN, n.name, kX, kY, "x", "y", 0);
    ASSERT_NE(m, nullptr);
    const std::vector<std::uint32_t> ones(static_cast<std::size_t>(kX) * kY, 1);
    ASSERT_EQ(ko::datamod::write_span(m, MOD_HEADER_SIZE, ones.data(), kBytes), "");

    // The destructor takes the stop back when the block ends. Left standing, it would end the
    // second make as well.
    struct StopStands {
        StopStands() { sv_quit.store(1); }
        ~StopStands() { sv_quit.store(0); }
    };
    {
        const StopStands stop;
        EXPECT_EQ(links.make(CN, n.name, kX, kY, "x", "y", 0, ko::module::Clear::Zero), nullptr);
    }
    ends(m);
    // The first element is still 1, so the stop is asked before the first piece is cleared and not
    // just between pieces.
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(last, 1u);

    MOD_IMAGE *again = links.make(CN, n.name, kX, kY, "x", "y", 0, ko::module::Clear::Zero);
    ASSERT_NE(again, nullptr);
    ends(again);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(last, 0u);
}

TEST_F(UnifiedModuleHandle, CloseReleasesModuleHandlesOnly) {
    ModuleName n;
    make_foreign(n, DATA_LONG, 2, 2, 360 + 16);
    ASSERT_EQ(run("module open " + n.q() + " header"), "* 0\n");
    ASSERT_EQ(run("test open 2 2 1 long"), "* 1\n");

    // Another source's handle stays open and readable.
    EXPECT_EQ(run("module close 1"), "! Handle 1 is not a module handle\n* -1\n");
    std::uint32_t v[4];
    EXPECT_EQ(app_unified_read(CN, 1, v, 0, 0, 0, 2, 2, 1), 0);
    EXPECT_EQ(module_slots_in_use(), 1);

    EXPECT_EQ(run("module close 0"), "* 0\n");
    EXPECT_EQ(unif_get_handle(0), nullptr);
    EXPECT_EQ(module_slots_in_use(), 0);
    EXPECT_FALSE(mapped_here(n.name));

    std::string out;
    // An empty handle yields path -1, which module_destroy complains about on standard error,
    // while the session's reply is still success. The reply is kept in out because the capture
    // returns the error text alone.
    const std::string err = stderr_of([&] { out = run("module close 0"); });
    EXPECT_EQ(out, "* 0\n");
    EXPECT_EQ(err, "Invalid path sent to module_destroy value -1\n");

    // The general close and a lost session destroy module handles too.
    ASSERT_EQ(run("module open " + n.q() + " header"), "* 0\n");
    EXPECT_EQ(run("close 0"), "* 0\n");
    EXPECT_EQ(module_slots_in_use(), 0);
    ASSERT_EQ(run("module open " + n.q() + " header"), "* 0\n");
    // A lost session closes the handles of every source that it opened, here the module handle 0
    // and the test handle 1.
    unif_connection_lost(CN);
    EXPECT_EQ(module_slots_in_use(), 0);
    EXPECT_FALSE(mapped_here(n.name));
    EXPECT_EQ(unif_get_handle(1), nullptr) << "the test source belongs to this session too";
}

TEST_F(UnifiedModuleHandle, CloseWaitsForAWorkersRead) {
    ModuleName n;
    // 256 x 256 floats are 262144 bytes, which makes a read long enough for the close to arrive
    // during one.
    make_foreign(n, DATA_FLOAT, 256, 256, 360 + 256 * 256 * 4);
    ASSERT_EQ(run("module open " + n.q() + " header"), "* 0\n");
    std::atomic<int> reads{0};
    // The worker reads for another session, so the line of its last, failing read does not mix
    // with the reply of the close. That failure, once the handle is gone, is also what ends its
    // loop and lets the join return.
    std::thread worker([&] {
        std::vector<float> buf(256 * 256);
        while (app_unified_read(CN + 1, 0, buf.data(), 0, 0, 0, 256, 256, 1) == 0) ++reads;
    });
    while (reads < 3) std::this_thread::yield();
    EXPECT_EQ(run("module close 0"), "* 0\n");
    worker.join();
    EXPECT_EQ(module_slots_in_use(), 0);
    EXPECT_FALSE(mapped_here(n.name));
}
