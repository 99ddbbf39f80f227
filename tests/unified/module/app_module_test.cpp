// Server-side module constructors and utilities, reporting to a session.

#include "unified/module/app_module.h"

#include "ko_test/fake_session.h"
#include "module_fixture.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using module_test::ModuleName;

namespace {

// Checks the module constructors, clear, scale and resize by calling them directly and comparing
// three things: the header fields, the exact text sent to one session, and how many links the
// process still holds. Text piles up in that session until take_output drains it, so each check
// covers what was said since the previous drain, in call order. drop_links does the link
// accounting: a test makes a module, gives back any extra link it took itself, then expects 1
// where it still owns the module and 0 where the call should have kept nothing. ModuleName objects
// supply the names.
constexpr int kSession = 5;

// Reading also empties the session, so a second call returns only newer text. An expected ""
// therefore means that nothing was reported since the last call.
std::string take_output() {
    std::string out = ko_test::session_output(kSession);
    ko_test::clear_session_output(kSession);
    return out;
}

// Drops every link this process holds on the module `name` and returns
// how many there were (0 when it was not mapped).
int drop_links(const char *name) {
    // The probe link supplies the address and handle needed to count. A name that cannot be linked
    // gives -1, so a test that expects 0 also proves that the module still exists.
    mh_com *h = nullptr;
    void *mod = nullptr;
    if (_os_link(&name, &h, &mod, nullptr, nullptr) != 0) return -1;
    int n = 0;
    // Each munlink takes back one link. The size query answers -1 once the address is no longer
    // mapped, which ends the loop. With one owner link plus the probe the loop runs twice, and 2 -
    // 1 = 1 is returned.
    while (datamod_mod_size(mod) != -1) {
        munlink(h);
        ++n;
    }
    return n - 1; // without the probe's own link
}

class AppModule : public testing::Test {
  protected:
    void SetUp() override { ko_test::clear_session_output(kSession); }
};

// A data_float of 0 gives type 1 and 2 gives type 4 (8 bytes); the other values tried, 1, 7 and
// -1, all give type 3, so an odd value falls back to float and is not refused. The size is a
// 360-byte header plus 5 * 3 elements: 420 bytes for 4-byte types, 480 for double.
TEST_F(AppModule, DataFloatSelectsTheType) {
    struct Case {
        int data_float, type, bytes;
    };
    for (Case c : {Case{0, 1, 4}, Case{1, 3, 4}, Case{7, 3, 4}, Case{-1, 3, 4}, Case{2, 4, 8}}) {
        ModuleName n;
        mh_com *h = nullptr;
        MOD_IMAGE *m =
            app_mkmod_head(kSession, n.c_str(), 5, 3, nullptr, nullptr, c.data_float, &h);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->data_type, c.type) << c.data_float;
        EXPECT_EQ(datamod_mod_size(m), 360 + 15 * c.bytes);
        EXPECT_EQ(drop_links(n.c_str()), 1);
    }
    EXPECT_EQ(take_output(), "");
}

TEST_F(AppModule, Make2dAndAcceptOrRefuseExisting) {
    ModuleName n;
    const std::string name = n.name;
    mh_com *owner = nullptr;
    MOD_IMAGE *m = app_mkmod_head(kSession, n.c_str(), 256, 1, "adc", nullptr, 1, &owner);
    ASSERT_NE(m, nullptr);
    // A null y label becomes "Y" and the title is the module name, while a label that is passed in
    // is stored as given.
    EXPECT_EQ(m->disp_type, 3);
    EXPECT_EQ(m->aspect, -1.0);
    EXPECT_STREQ(m->x_label, "adc");
    EXPECT_STREQ(m->y_label, "Y");
    EXPECT_STREQ(m->z_label, "COUNTS");
    EXPECT_STREQ(m->title, n.c_str());
    EXPECT_EQ(take_output(), "");

    mh_com *h = nullptr;
    // A second request with matching size and type returns the same address and only warns. The
    // new label "other" is ignored: the existing header wins.
    EXPECT_EQ(app_mkmod_head(kSession, n.c_str(), 256, 1, "other", nullptr, 1, &h), m);
    EXPECT_EQ(take_output(), "# Warning: module \"" + name + "\" already exists\n");
    EXPECT_STREQ(m->x_label, "adc");
    // The accepted call took a link of its own. It is given back here so that the count at the end
    // sees the owner's link alone.
    munlink(h);

    // Each call differs from the stored module in one property, first the height and then the
    // type, so each refusal message is tied to a single check.
    EXPECT_EQ(app_mkmod_head(kSession, n.c_str(), 256, 2, nullptr, nullptr, 1, &h), nullptr);
    EXPECT_EQ(app_mkmod_head(kSession, n.c_str(), 256, 1, nullptr, nullptr, 2, &h), nullptr);
    EXPECT_EQ(take_output(),
              "! Error, module '" + name + "' exists but is wrong size (256,1) not (256, 2)\n" +
                  "! Error, module '" + name + "' exists but is wrong data type 3 not 4\n");
    EXPECT_EQ(drop_links(n.c_str()), 1) << "refusals leave no link behind";
}

// Builds one 3D module with labels, then asks for it again with one mismatch at a time. The
// expected text lists the refusals in call order, so moving a call means moving its message too.
TEST_F(AppModule, Make3dWithLabelsAndRefusals) {
    ModuleName n, flat;
    const std::string name = n.name;
    // The null pointer ends the list; the two label counts below depend on it.
    const char *labels[] = {"first", "second", "third", nullptr};
    mh_com *owner = nullptr;
    MOD_IMAGE3D *m =
        app_mkmod3d(kSession, n.c_str(), 4, 2, 3, nullptr, nullptr, "time", labels, 2, &owner);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->disp_type, 0x10003);
    EXPECT_EQ(m->data_type, DATA_DOUBLE);
    EXPECT_STREQ(m->t_label, "time");
    EXPECT_EQ(m->labels_num, 2);
    EXPECT_EQ(m->labels_size, 32); // 6 + 7 + 8 = 21, rounded up
    EXPECT_EQ(m->data_offset, 464 + 32);
    // Label indexes start at 0, so 1 is the second string in the packed label area.
    EXPECT_STREQ(vy_get_label(m, 1), "second");
    EXPECT_EQ(datamod_mod_size(m), 496 + 4 * 2 * 3 * 8);

    // mkmod_head keeps no link on the flat module, so the final count of 0 for it shows that the
    // refused 3D request dropped the link it needed to look at the header.
    ASSERT_EQ(mkmod_head(kSession, flat.c_str(), 4, 2, nullptr, nullptr, 0), 0);
    mh_com *h = nullptr;
    // 42 characters and the terminator make 43 bytes, which round up to 48, more than the 32 bytes
    // reserved when the module was made.
    const char *wide[] = {"a label that needs more room than there is", nullptr};
    EXPECT_EQ(
        app_mkmod3d(kSession, flat.c_str(), 4, 2, 3, nullptr, nullptr, nullptr, nullptr, 2, &h),
        nullptr);
    EXPECT_EQ(app_mkmod3d(kSession, n.c_str(), 4, 2, 4, nullptr, nullptr, nullptr, nullptr, 2, &h),
              nullptr);
    EXPECT_EQ(app_mkmod3d(kSession, n.c_str(), 4, 2, 3, nullptr, nullptr, nullptr, nullptr, 1, &h),
              nullptr);
    EXPECT_EQ(app_mkmod3d(kSession, n.c_str(), 4, 2, 3, nullptr, nullptr, nullptr, wide, 2, &h),
              nullptr);
    EXPECT_EQ(app_mkmod_head(kSession, n.c_str(), 4, 2, nullptr, nullptr, 2, &h), nullptr);
    EXPECT_EQ(take_output(),
              "! ERROR: Module '" + flat.name +
                  "' exists but is not a 3D module, cannot change type\n"
                  "! ERROR, module '" +
                  name + "' exists but is wrong size (4,2, 3) not (4, 2, 4)\n" + "ERROR, module '" +
                  name + "' exists but is wrong data type 4 not 3\n" + "ERROR, module '" + name +
                  "' exists has only 32 bytes allowed for labels, now need 48\n" +
                  "! Error: Module '" + name +
                  "' exists but is not a 2D module, cannot change type\n");

    // The width -4 matches the stored 4, so the sign plays no part in the comparison. The same
    // three labels again need 32 bytes, which is just what the module has.
    EXPECT_EQ(app_mkmod3d(kSession, n.c_str(), -4, 2, 3, nullptr, nullptr, nullptr, labels, 2, &h),
              m)
        << "labels that fit are accepted and not rewritten";
    EXPECT_EQ(take_output(), "# Warning: module \"" + name + "\" already exists\n");
    munlink(h);
    EXPECT_EQ(drop_links(n.c_str()), 1);
    EXPECT_EQ(drop_links(flat.c_str()), 0);
}

// These variants return 0 or -1 and hand out no handle, so a link left behind could not be
// released by the caller. The count is taken after making a module and again after finding one,
// since both paths have to let go.
TEST_F(AppModule, EnsureExistsKeepsNoLinkForTheCaller) {
    ModuleName n, n3;
    EXPECT_EQ(mkmod_head(kSession, n.c_str(), 10, 4, "x", "y", 1), 0);
    EXPECT_EQ(drop_links(n.c_str()), 0) << "a made module keeps no link";
    EXPECT_EQ(mkmod_head(kSession, n.c_str(), 10, 4, "x", "y", 1), 0);
    // The mismatch is reported but the link count afterwards is still 0, so the refusal path is
    // covered by the same check.
    EXPECT_EQ(mkmod_head(kSession, n.c_str(), 11, 4, "x", "y", 1), -1);
    EXPECT_EQ(drop_links(n.c_str()), 0) << "a found module keeps no link";
    EXPECT_EQ(mkmod_head3d(kSession, n3.c_str(), 10, 4, 3, nullptr, nullptr, nullptr, 1), 0);
    EXPECT_EQ(drop_links(n3.c_str()), 0);
    EXPECT_EQ(take_output(), "# Warning: module \"" + n.name + "\" already exists\n" +
                                 "! Error, module '" + n.name +
                                 "' exists but is wrong size (10,4) not (11, 4)\n");
}

TEST_F(AppModule, ModuleWithoutHeader) {
    ModuleName n, zero;
    // The size counts 4-byte elements, not bytes: 100 gives the 400 bytes measured at the end.
    EXPECT_EQ(mkmod_nohead(kSession, n.c_str(), 100), 0);
    EXPECT_EQ(drop_links(n.c_str()), 0);
    EXPECT_EQ(mkmod_nohead(kSession, n.c_str(), 5), 0) << "an existing module is not checked";
    // Whatever the failing call writes to stderr is caught and dropped, which keeps it out of the
    // test log. Only the session text is compared.
    testing::internal::CaptureStderr();
    EXPECT_EQ(mkmod_nohead(kSession, zero.c_str(), 0), -1);
    std::fflush(stderr);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(zero.exists());
    EXPECT_EQ(take_output(), "# Warning: module \"" + n.name + "\" already exists.\n" +
                                 "! Cannot create data module \"" + zero.name +
                                 "\", errno = -1.\n");
    const char *name = n.c_str();
    mh_com *h = nullptr;
    void *mod = nullptr;
    // Linking directly, without a header check, is what works here, because this module has no
    // header to read.
    ASSERT_EQ(_os_link(&name, &h, &mod, nullptr, nullptr), 0);
    EXPECT_EQ(datamod_mod_size(mod), 400);
    munlink(h);
}

TEST_F(AppModule, ClearZeroesExactlyTheDataArea) {
    ModuleName n;
    mh_com *h = nullptr;
    MOD_IMAGE3D *m =
        app_mkmod3d(kSession, n.c_str(), 4, 3, 2, nullptr, nullptr, nullptr, nullptr, 2, &h);
    ASSERT_NE(m, nullptr);
    // Data lies in one contiguous run, so a pointer to element (0, 0, 0) reaches all 4 * 3 * 2 =
    // 24 values across both frames.
    auto *d = static_cast<double *>(vy_get_ptr(m, 0, 0, 0));
    for (int i = 0; i < 24; ++i) d[i] = i + 0.5;
    clear_mod(m);
    EXPECT_EQ(std::vector<double>(d, d + 24), std::vector<double>(24, 0.0));

    // With one frame in the header, the second frame is not data any more.
    for (int i = 0; i < 24; ++i) d[i] = 1.0;
    // Resizing changes the header and leaves the data where it is, so d stays valid. The data area
    // is now 4 * 3 * 1 = 12 values, and the 12 after it must keep their 1.0.
    ASSERT_EQ(app_mod_resize(kSession, m, 4, 3, 1), 0);
    clear_mod(m);
    EXPECT_EQ(std::vector<double>(d, d + 12), std::vector<double>(12, 0.0));
    EXPECT_EQ(std::vector<double>(d + 12, d + 24), std::vector<double>(12, 1.0));
    EXPECT_EQ(take_output(), "");
}

// Scales one element per case and compares exactly. Integer results are cut toward zero (7 * 0.5 =
// 3.5 gives 3) and unsigned ones are held at the type's limits (60000 * 2 gives 65535). DATA_DET15
// data is left as it was, although 200 would fit in its 16 bits.
TEST_F(AppModule, ScaleByDataType) {
    struct Case {
        int type;
        double before, scaling, after;
    };
    const Case cases[] = {
        {DATA_LONG, 7, 0.5, 3},
        {DATA_LONG, 3e9, 0.5, 1.5e9}, // unsigned, not read as negative
        {DATA_LONG, 7, -1.0, 0},      // held at the type's limits
        {DATA_LONG, 4e9, 2.0, 4294967295.0},
        {DATA_FLOAT, 7, 0.5, 3.5},
        {DATA_DOUBLE, 0.1, 3.0, 0.1 * 3.0},
        {DATA_SHORT, 60000, 2.0, 65535},
        {DATA_SHORT, 9, 0.5, 4},
        {44, -8, 0.5, -4},
        {44, -7, 0.5, -3}, // toward zero
        {DATA_DET15, 100, 2.0, 100},
    };
    for (const Case &c : cases) {
        ModuleName n;
        mh_com *h = nullptr;
        // A double module: its object holds two elements of every type.
        MOD_IMAGE *m = app_mkmod_head(kSession, n.c_str(), 2, 1, nullptr, nullptr, 2, &h);
        ASSERT_NE(m, nullptr);
        // The type has to be changed before vy_get_ptr is called, because the address of element 1
        // depends on the element size. Using element 1 and not 0 also shows that scaling goes past
        // the first element.
        m->data_type = c.type;
        void *p = vy_get_ptr(m, 1, 0, 0);
        // The cast to an unsigned type is defined only while the value fits, so negative start
        // values belong to the signed default branch, as the two cases of type 44 do.
        auto put = [&](double v) {
            switch (c.type) {
            case DATA_LONG:
                *static_cast<std::uint32_t *>(p) = static_cast<std::uint32_t>(v);
                break;
            case DATA_FLOAT:
                *static_cast<float *>(p) = static_cast<float>(v);
                break;
            case DATA_DOUBLE:
                *static_cast<double *>(p) = v;
                break;
            case DATA_SHORT:
            case DATA_DET15:
                *static_cast<std::uint16_t *>(p) = static_cast<std::uint16_t>(v);
                break;
            default:
                *static_cast<std::int32_t *>(p) = static_cast<std::int32_t>(v);
            }
        };
        auto get = [&]() -> double {
            switch (c.type) {
            case DATA_LONG:
                return *static_cast<std::uint32_t *>(p);
            case DATA_FLOAT:
                return *static_cast<float *>(p);
            case DATA_DOUBLE:
                return *static_cast<double *>(p);
            case DATA_SHORT:
            case DATA_DET15:
                return *static_cast<std::uint16_t *>(p);
            default:
                return *static_cast<std::int32_t *>(p);
            }
        };
        put(c.before);
        scale_mod(m, c.scaling);
        EXPECT_EQ(get(), c.after) << "type " << c.type << " value " << c.before;
    }
}

// Resizing never grows the object: a new shape is accepted if it fits the bytes already there. The
// float module has 360 + 40 * 4 = 520 bytes, so 20 x 2 fits, while 10 x 5 needs 560 and is
// refused.
TEST_F(AppModule, ResizeWithinTheObject) {
    ModuleName n, n3;
    const std::string name = n.name;
    mh_com *h = nullptr, *h3 = nullptr;
    MOD_IMAGE *m = app_mkmod_head(kSession, n.c_str(), 10, 4, nullptr, nullptr, 1, &h);
    MOD_IMAGE3D *m3 =
        app_mkmod3d(kSession, n3.c_str(), 10, 4, 2, nullptr, nullptr, nullptr, nullptr, 1, &h3);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m3, nullptr);
    EXPECT_EQ(app_mod_resize(kSession, m, 20, 2, 1), 0);
    EXPECT_EQ(app_mod_resize(kSession, m, 10, 5, 1), -1);
    EXPECT_EQ(app_mod_resize(kSession, m, 10, 4, 2), -1);
    EXPECT_EQ(app_mod_resize(kSession, m, 10, -4, 1), -1);
    EXPECT_EQ(app_mod_resize(kSession, m3, 10, 4, 3), -1);
    // 80 * 1 * 1 is as many elements as 10 * 4 * 2, so a 3D module may trade frames for width. The
    // refused three frames would have needed 120.
    EXPECT_EQ(app_mod_resize(kSession, m3, 80, 1, 1), 0);
    EXPECT_EQ(take_output(), "ERROR: Data module '" + name +
                                 "' size (20, 2) size 520 too small to resize to (10, 5) requires "
                                 "560\n" +
                                 "! ERROR: Cannot resize a 2-d data module to 3-d (num_t > 1)\n" +
                                 "! ERROR: Cannot resize data module '" + name +
                                 "' to (10, -4, 1)\n" + "! ERROR: Data module '" + n3.name +
                                 "' size (10, 4, 2) too small to resize to (10, 4, 3)\n");
    // Packs the shape into one number: 20 * 100 + 2 = 2002. It shows that the three refused calls
    // after the accepted one left the header alone.
    EXPECT_EQ(m->num_x * 100 + m->num_y, 2002u);
    EXPECT_EQ(m3->num_x * 100 + m3->num_y * 10 + m3->num_t, 8011u);
}

TEST_F(AppModule, TruncatedObjectIsRefusedWithALine) {
    ModuleName n;
    // The header agrees with the later request in size and type, so only the comparison with the
    // real object size can refuse it: 360 + 64 * 64 * 4 = 16744 bytes against 1000.
    mod_header lie{};
    lie.data_type = DATA_FLOAT;
    lie.disp_type = 3;
    lie.num_x = 64;
    lie.num_y = 64;
    module_test::make_raw_object(n, 1000, &lie, sizeof lie);
    mh_com *h = nullptr;
    EXPECT_EQ(app_mkmod_head(kSession, n.c_str(), 64, 64, nullptr, nullptr, 1, &h), nullptr);
    EXPECT_EQ(take_output(),
              "! Error, module '" + n.name + "' holds 1000 bytes but its header needs 16744\n");
    // The object can still be linked, otherwise this would be -1, and the refused call left no
    // link on it.
    EXPECT_EQ(drop_links(n.c_str()), 0);
}

} // namespace
