// Headed data modules: constructors, size rule, labels, addressing, clear,
// copy and resize.

#include "datamod/mod_header.h"
#include "datamod_fixture.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using dm_test::ModuleName;
using dm_test::stop_capture_stderr;

namespace {

// Checks modules that carry a header in front of their data, 2D ones made by vy_mkmod and 3D ones
// by vy_mkmod3d. Both create a module or accept an existing one after comparing kind, type, shape
// and label room; the other calls then work from the header in shared memory. Tests compare raw
// byte offsets, exact messages on stderr and the number of links left, since a refusal must not
// keep one. The byte reader here copies the value out, so an offset needs no particular alignment.
// Where a test changes a header field by hand, later calls in it see the changed value.
template <class T> T at(const void *mod, std::size_t offset) {
    T v{};
    std::memcpy(&v, static_cast<const char *>(mod) + offset, sizeof v);
    return v;
}
// Reads up to the first NUL, so the field at that offset has to be terminated.
std::string text_at(const void *mod, std::size_t offset) {
    return std::string(static_cast<const char *>(mod) + offset);
}

// Drops every link this process holds on a handle's mapping; returns how many.
int drop_all(mh_com *head, const void *mod) {
    // The size query comes first, so munlink is not called again once the mapping is gone, which
    // would print an error. The count lets a test detect a link that was left over.
    int n = 0;
    while (datamod_mod_size(mod) != -1 && munlink(head) == 0) ++n;
    return n;
}

TEST(DatamodHeader, Make2dWritesHeaderAtSpecifiedOffsets) {
    ModuleName n;
    mh_com *head = nullptr;
    testing::internal::CaptureStderr();
    MOD_IMAGE *m = vy_mkmod(n.c_str(), 7, 5, "energy", nullptr, DATA_DOUBLE, &head);
    EXPECT_EQ(stop_capture_stderr(), "");
    ASSERT_NE(m, nullptr);
    // A 2D header takes 360 bytes and the data follows at once: 360 + 280 = 640.
    EXPECT_EQ(datamod_mod_size(m), 360 + 7 * 5 * 8);
    EXPECT_EQ(at<std::int32_t>(m, 0), 4);
    EXPECT_EQ(at<std::int32_t>(m, 4), 3);
    EXPECT_EQ(at<std::uint32_t>(m, 8), 7u);
    EXPECT_EQ(at<std::uint32_t>(m, 12), 5u);
    EXPECT_EQ(at<std::int32_t>(m, 16), 0);
    // The five 4-byte fields end at 20, and the double sits at the next multiple of eight, 24.
    EXPECT_EQ(at<double>(m, 24), -1.0);
    // The four text fields are 82 bytes apart, at 32, 114, 196 and 278, and the last one ends at
    // 360 where the data begins.
    EXPECT_EQ(text_at(m, 32), "energy");
    // A null label gets a default, here "Y" and below it "COUNTS", and the title is the module's
    // name.
    EXPECT_EQ(text_at(m, 114), "Y");
    EXPECT_EQ(text_at(m, 196), "COUNTS");
    EXPECT_EQ(text_at(m, 278), n.name);
    // Only the caller's link: the creation's own is dropped.
    EXPECT_EQ(drop_all(head, m), 1);
}

TEST(DatamodHeader, LongLabelsKeepEightyCharactersAndLongNamesAreRefused) {
    ModuleName n;
    mh_com *head = nullptr;
    std::string label(100, 'x');
    MOD_IMAGE *m = vy_mkmod(n.c_str(), 1, 1, label.c_str(), label.c_str(), DATA_LONG, &head);
    ASSERT_NE(m, nullptr);
    // Labels are cut silently at 80 characters, while a name that does not fit is refused, because
    // a shortened title would no longer name the module.
    EXPECT_EQ(text_at(m, 32), std::string(80, 'x'));
    EXPECT_EQ(text_at(m, 114), std::string(80, 'x'));
    drop_all(head, m);

    // 81 characters fill the title; 82 do not fit and are refused.
    std::string fits = n.name + std::string(81 - n.name.size(), 'f');
    // Giving this object the long name makes its cleanup remove the module created under that
    // name.
    ModuleName cleanup_fits;
    cleanup_fits.name = fits;
    m = vy_mkmod(fits.c_str(), 1, 1, nullptr, nullptr, DATA_LONG, &head);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(text_at(m, 278), fits);
    drop_all(head, m);

    ModuleName too_long;
    // With its NUL an 82-character name would need 83 bytes, one more than the title field has.
    too_long.name = n.name + std::string(82 - n.name.size(), 'g');
    testing::internal::CaptureStderr();
    EXPECT_EQ(vy_mkmod(too_long.c_str(), 1, 1, nullptr, nullptr, DATA_LONG, &head), nullptr);
    EXPECT_NE(stop_capture_stderr().find("longer than 81 characters"), std::string::npos);
    // The length is refused before any object is made.
    EXPECT_FALSE(too_long.exists());
}

TEST(DatamodHeader, DataTypeZeroIsTakenAsLong) {
    ModuleName n;
    mh_com *head = nullptr;
    testing::internal::CaptureStderr();
    MOD_IMAGE *m = vy_mkmod(n.c_str(), 2, 2, nullptr, nullptr, 0, &head);
    EXPECT_EQ(stop_capture_stderr(),
              "WARNING caller to vy_mkmod using old data_float value 0 , assuming  DATA_LONG\n");
    ASSERT_NE(m, nullptr);
    // The header stores the replacement type, so later readers do not meet a zero.
    EXPECT_EQ(m->data_type, DATA_LONG);
    drop_all(head, m);
}

// An existing module is accepted by the size rule and type, refused otherwise,
// and a refusal leaves no link behind.
TEST(DatamodHeader, ExistingModuleFollowsSizeRule) {
    ModuleName n;
    mh_com *owner = nullptr;
    MOD_IMAGE *m = vy_mkmod(n.c_str(), 100, 10, "ax", "ay", DATA_FLOAT, &owner);
    ASSERT_NE(m, nullptr);
    *static_cast<float *>(vy_get_ptr(m, 3, 4, 0)) = 2.5f;

    struct Case {
        int nx, ny, type;
        const char *message; // null: accepted
    };
    const std::string name = n.name;
    // A positive size must match exactly, a negative one is a minimum, and zero accepts anything.
    // Against (100, 10), -100 and -5 pass because 100 >= 100 and 10 >= 5, while -101 asks for more
    // than there is and 99 is not equal.
    const Case cases[] = {
        {100, 10, DATA_FLOAT, nullptr},
        {-100, 10, DATA_FLOAT, nullptr},
        {0, -5, DATA_FLOAT, nullptr},
        {0, 0, DATA_FLOAT, nullptr},
        {-101, 10, DATA_FLOAT, "wrong size (100,10) not (-101, 10)"},
        {99, 10, DATA_FLOAT, "wrong size (100,10) not (99, 10)"},
        {100, 11, DATA_FLOAT, "wrong size (100,10) not (100, 11)"},
        {100, 10, DATA_LONG, "wrong data type 3 not 1"},
    };
    for (const Case &c : cases) {
        mh_com *h = nullptr;
        testing::internal::CaptureStderr();
        // The labels differ from those of the existing module so that an overwrite would show in
        // the check after the loop.
        MOD_IMAGE *got = vy_mkmod(n.c_str(), c.nx, c.ny, "other", "other", c.type, &h);
        std::string out = stop_capture_stderr();
        if (c.message == nullptr) {
            EXPECT_EQ(got, m);
            // An accepted module comes back with the creator's own handle and one more link, which
            // has to be dropped here to keep the final count at one.
            EXPECT_EQ(h, owner);
            EXPECT_EQ(out, "Warning: module \"" + name + "\" already exists\n");
            munlink(h);
        } else {
            EXPECT_EQ(got, nullptr);
            // The handle is null after a refusal, so the caller has nothing to drop.
            EXPECT_EQ(h, nullptr);
            EXPECT_EQ(out, "Error, module '" + name + "' exists but is " + c.message + "\n");
        }
    }
    // Nothing of the existing module changed.
    EXPECT_EQ(text_at(m, 32), "ax");
    EXPECT_EQ(m->num_x, 100u);
    // The value written before the loop proves that accepting a module does not clear its data.
    EXPECT_EQ(*static_cast<float *>(vy_get_ptr(m, 3, 4, 0)), 2.5f);
    // Only the creator's link remains: refusals dropped theirs.
    EXPECT_EQ(drop_all(owner, m), 1);
}

TEST(DatamodHeader, NegativeSizesCreateTheirAbsoluteValue) {
    ModuleName n;
    mh_com *head = nullptr;
    // For a new module there is nothing to compare with, so the minimum becomes the actual size.
    MOD_IMAGE3D *m =
        vy_mkmod3d(n.c_str(), -100, -3, -2, nullptr, nullptr, nullptr, nullptr, DATA_SHORT, &head);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->num_x, 100u);
    EXPECT_EQ(m->num_y, 3u);
    EXPECT_EQ(m->num_t, 2u);
    // The 3D header takes 464 bytes, and 600 elements of two bytes add 1200, which gives 1664.
    EXPECT_EQ(datamod_mod_size(m), 464 + 100 * 3 * 2 * 2);
    drop_all(head, m);
}

TEST(DatamodHeader, KindsAreNotInterchangeable) {
    ModuleName n2, n3;
    mh_com *h2 = nullptr, *h3 = nullptr, *h = nullptr;
    // Both modules are 4 x 4 of the same type, so the kind is the only thing that can cause the
    // refusal.
    MOD_IMAGE *m2 = vy_mkmod(n2.c_str(), 4, 4, nullptr, nullptr, DATA_LONG, &h2);
    MOD_IMAGE3D *m3 =
        vy_mkmod3d(n3.c_str(), 4, 4, 1, nullptr, nullptr, nullptr, nullptr, DATA_LONG, &h3);
    ASSERT_NE(m2, nullptr);
    ASSERT_NE(m3, nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vy_mkmod(n3.c_str(), 4, 4, nullptr, nullptr, DATA_LONG, &h), nullptr);
    EXPECT_EQ(vy_mkmod3d(n2.c_str(), 4, 4, 1, nullptr, nullptr, nullptr, nullptr, DATA_LONG, &h),
              nullptr);
    EXPECT_EQ(stop_capture_stderr(), "Error: Module '" + n3.name +
                                         "' exists but is not a 2D module, cannot change type\n"
                                         "Error: Module '" +
                                         n2.name +
                                         "' exists but is not a 3D module, cannot change type\n");
    // A count of one shows that the refused call dropped the link it had taken to look at the
    // header.
    EXPECT_EQ(drop_all(h2, m2), 1);
    EXPECT_EQ(drop_all(h3, m3), 1);
}

TEST(DatamodHeader, RowLabelsAreLaidOutAfterTheHeader) {
    ModuleName n;
    mh_com *head = nullptr;
    const char *labels[] = {"a", "bb", nullptr};
    MOD_IMAGE3D *m = vy_mkmod3d(n.c_str(), 2, 5, 3, "x", "y", nullptr, labels, DATA_LONG, &head);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(at<std::int32_t>(m, 4), 0x10003);
    EXPECT_EQ(at<std::uint32_t>(m, 16), 3u);
    // In a 3D module a null third label becomes "T", and the extra axis moves "COUNTS" to 278 and
    // the title to 360.
    EXPECT_EQ(text_at(m, 196), "T");
    EXPECT_EQ(text_at(m, 278), "COUNTS");
    EXPECT_EQ(text_at(m, 360), n.name);
    // The title ends at 442, and the label count sits at the next multiple of four, 444.
    EXPECT_EQ(at<std::int32_t>(m, 444), 2);
    // Two 4-byte offsets and the texts with their NULs take 8 + 2 + 3 = 13 bytes, rounded up to
    // 16. The data therefore starts at 464 + 16 = 480.
    EXPECT_EQ(at<std::int32_t>(m, 448), 16);
    EXPECT_EQ(at<std::int32_t>(m, 456), 480);
    // Label offsets count from the start of the module, not of the label area. The table fills 464
    // to 471, "a" starts at 472, and "bb" follows its NUL at 474.
    EXPECT_EQ(at<std::int32_t>(m, 464), 472);
    EXPECT_EQ(at<std::int32_t>(m, 468), 474);
    EXPECT_STREQ(vy_get_label(m, 0), "a");
    EXPECT_STREQ(vy_get_label(m, 1), "bb");
    // Valid rows run from 0 to labels_num - 1; any other index gives null.
    EXPECT_EQ(vy_get_label(m, 2), nullptr);
    EXPECT_EQ(vy_get_label(m, -1), nullptr);
    EXPECT_EQ(datamod_mod_size(m), 480 + 2 * 5 * 3 * 4);

    // An existing module needs room for the labels asked for now.
    const char *longer[] = {"a much longer row label", nullptr};
    mh_com *h = nullptr;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vy_mkmod3d(n.c_str(), 2, 5, 3, nullptr, nullptr, nullptr, longer, DATA_LONG, &h),
              nullptr);
    // The new label needs a 4-byte offset and 24 bytes of text, 28 in all, which rounds up to 32
    // and exceeds the 16 bytes reserved at creation.
    EXPECT_EQ(stop_capture_stderr(), "Error, module '" + n.name +
                                         "' exists has only 16 bytes allowed for labels, now "
                                         "need 32\n");
    EXPECT_EQ(drop_all(head, m), 1);
}

TEST(DatamodHeader, OnlyOneLabelPerRowIsKept) {
    ModuleName n;
    mh_com *head = nullptr;
    const char *labels[] = {"r0", "r1", "r2", nullptr};
    MOD_IMAGE3D *m =
        vy_mkmod3d(n.c_str(), 1, 2, 1, nullptr, nullptr, nullptr, labels, DATA_LONG, &head);
    ASSERT_NE(m, nullptr);
    // The module has two rows, so "r2" is dropped and takes no room in the label area either.
    EXPECT_EQ(m->labels_num, 2);
    EXPECT_EQ(m->labels_size, 16); // 3 + 3 + 8 rounded up
    EXPECT_STREQ(vy_get_label(m, 1), "r1");
    EXPECT_EQ(vy_get_label(m, 2), nullptr);
    drop_all(head, m);

    // The first module's links are dropped before this point, so head can be used again without
    // losing one.
    ModuleName flat;
    MOD_IMAGE *m2 = vy_mkmod(flat.c_str(), 1, 1, nullptr, nullptr, DATA_LONG, &head);
    ASSERT_NE(m2, nullptr);
    // A 2D header has no label area, so even row 0 gives null.
    EXPECT_EQ(vy_get_label(m2, 0), nullptr);
    drop_all(head, m2);
}

TEST(DatamodHeader, ElementAddressing) {
    ModuleName n2, n3;
    mh_com *h2 = nullptr, *h3 = nullptr;
    MOD_IMAGE *m2 = vy_mkmod(n2.c_str(), 3, 2, nullptr, nullptr, DATA_DOUBLE, &h2);
    const char *labels[] = {"L", nullptr};
    MOD_IMAGE3D *m3 =
        vy_mkmod3d(n3.c_str(), 10, 4, 3, nullptr, nullptr, nullptr, labels, DATA_SHORT, &h3);
    ASSERT_NE(m2, nullptr);
    ASSERT_NE(m3, nullptr);
    auto offset = [](const void *mod, const void *p) {
        return static_cast<const char *>(p) - static_cast<const char *>(mod);
    };
    // The third index is ignored for a 2D module: 360 + (2 + 1 * 3) * 8 = 400, whatever t is.
    EXPECT_EQ(offset(m2, vy_get_ptr(m2, 2, 1, 7)), 400);
    EXPECT_EQ(offset(m3, vy_get_ptr(m3, 0, 0, 0)), m3->data_offset);
    // One row is 10 elements and one frame 40, so this element is number 92 and lies 184 bytes
    // into the data.
    EXPECT_EQ(offset(m3, vy_get_ptr(m3, 2, 1, 2)), m3->data_offset + (2 + 10 + 2 * 40) * 2);
    // The last element ends exactly at the end of the object.
    EXPECT_EQ(offset(m3, vy_get_ptr(m3, 9, 3, 2)) + 2, datamod_mod_size(m3));

    int nx = 0, ny = 0, nt = 0;
    // The result is the element size in bytes, and the shape goes out through the pointers. The
    // combined value 10 * 100 + 4 * 10 + 3 = 1043 checks all three at once.
    EXPECT_EQ(vy_mod_get_shape(m3, &nx, &ny, &nt), 2);
    EXPECT_EQ(nx * 100 + ny * 10 + nt, 1043);
    // Null pointers are skipped, and a 2D module reports one frame.
    EXPECT_EQ(vy_mod_get_shape(m2, nullptr, nullptr, &nt), 8);
    EXPECT_EQ(nt, 1);

    // The type is spoiled in the header itself, since each of the calls below looks it up there.
    m2->data_type = 99;
    testing::internal::CaptureStderr();
    EXPECT_EQ(vy_get_ptr(m2, 0, 0, 0), nullptr);
    // With an unknown type the shape query still answers, using an element size of 4, while
    // addressing and clearing fail.
    EXPECT_EQ(vy_mod_get_shape(m2, nullptr, nullptr, nullptr), 4);
    EXPECT_EQ(vy_clear_mod(m2), -1);
    EXPECT_EQ(stop_capture_stderr(),
              "vy_get_ptr:Unknown data type 99 \nUnknown data type 99 \nUnknown data type 99 \n");
    drop_all(h2, m2);
    drop_all(h3, m3);
}

TEST(DatamodHeader, ElementSizes) {
    struct Case {
        int type, size;
    };
    // Types 39 and 48 lie just outside 40 and 47, so a range check that is off by one would show.
    // Unknown types give 0, which callers can tell from a real size.
    for (Case c : {Case{1, 4}, Case{2, 2}, Case{3, 4}, Case{4, 8}, Case{32, 2}, Case{33, 2},
                   Case{40, 4}, Case{47, 4}, Case{0, 0}, Case{5, 0}, Case{39, 0}, Case{48, 0}}) {
        EXPECT_EQ(datamod_elem_size(c.type), c.size) << c.type;
    }
}

TEST(DatamodHeader, ClearAndCopyWholeDataAreas) {
    ModuleName a, b, c, d;
    mh_com *ha = nullptr, *hb = nullptr, *hc = nullptr, *hd = nullptr;
    MOD_IMAGE3D *src =
        vy_mkmod3d(a.c_str(), 4, 3, 2, nullptr, nullptr, nullptr, nullptr, DATA_DOUBLE, &ha);
    MOD_IMAGE3D *dst =
        vy_mkmod3d(b.c_str(), 4, 3, 2, nullptr, nullptr, nullptr, nullptr, DATA_DOUBLE, &hb);
    // This module holds the same 24 doubles as the source, so it can only be refused for its kind.
    MOD_IMAGE *flat = vy_mkmod(c.c_str(), 24, 1, nullptr, nullptr, DATA_DOUBLE, &hc);
    MOD_IMAGE3D *narrow =
        vy_mkmod3d(d.c_str(), 4, 3, 2, nullptr, nullptr, nullptr, nullptr, DATA_FLOAT, &hd);
    ASSERT_TRUE(src && dst && flat && narrow);
    auto *sv = static_cast<double *>(vy_get_ptr(src, 0, 0, 0));
    // The values run from 1 to 24 with no zero among them, so an element missed by the copy shows
    // up.
    for (int i = 0; i < 24; ++i) sv[i] = i + 1;

    // The source is the first argument and the destination the second.
    EXPECT_EQ(vy_copy_mod(src, dst), 0);
    auto *dv = static_cast<double *>(vy_get_ptr(dst, 0, 0, 0));
    EXPECT_EQ(std::vector<double>(dv, dv + 24), std::vector<double>(sv, sv + 24));

    testing::internal::CaptureStderr();
    EXPECT_EQ(vy_copy_mod(src, flat), -1);
    // Only the header field changes, and it is set back before the next check so that the element
    // size is the one remaining difference.
    dst->num_t = 1;
    EXPECT_EQ(vy_copy_mod(src, dst), -1);
    dst->num_t = 2;
    // The shapes agree, but 24 doubles take 192 bytes and the float module has 96.
    EXPECT_EQ(vy_copy_mod(src, narrow), -1) << "doubles would overrun a float module";
    EXPECT_EQ(stop_capture_stderr(), "Modules are different type 1 and 0\n"
                                     "Modules are different sizes (4, 3, 2) and (4, 3, 1)\n"
                                     "Modules have different element sizes, data types 4 and 3\n");

    EXPECT_EQ(vy_clear_mod(dst), 0);
    // dv was taken before the clear and stays valid, because clearing changes the bytes and not
    // the mapping.
    EXPECT_EQ(std::vector<double>(dv, dv + 24), std::vector<double>(24, 0.0));
    drop_all(ha, src);
    drop_all(hb, dst);
    drop_all(hc, flat);
    drop_all(hd, narrow);
}

TEST(DatamodHeader, ResizeStaysWithinTheObject) {
    ModuleName n, n3;
    mh_com *head = nullptr, *h3 = nullptr;
    MOD_IMAGE *m = vy_mkmod(n.c_str(), 100, 10, nullptr, nullptr, DATA_FLOAT, &head);
    MOD_IMAGE3D *m3 =
        vy_mkmod3d(n3.c_str(), 10, 4, 3, nullptr, nullptr, nullptr, nullptr, DATA_FLOAT, &h3);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m3, nullptr);
    // Only the number of elements counts: 50 * 20 = 1000 fills the object just as 100 * 10 did.
    EXPECT_EQ(vy_mod_resize(m, 50, 20, 1), 0);
    EXPECT_EQ(m->num_x * 1000 + m->num_y, 50020u);
    testing::internal::CaptureStderr();
    // 101 * 10 = 1010 elements exceed the 1000 that fit.
    EXPECT_EQ(vy_mod_resize(m, 101, 10, 1), -1);
    EXPECT_EQ(vy_mod_resize(m, 100, 10, 2), -1);
    // Unlike the constructors, a resize does not take negative sizes as minimums.
    EXPECT_EQ(vy_mod_resize(m, -100, -10, 1), -1);
    // The object has room for 120 elements, and 10 * 4 * 4 would need 160.
    EXPECT_EQ(vy_mod_resize(m3, 10, 4, 4), -1);
    const std::string t = n.name, t3 = n3.name;
    EXPECT_EQ(stop_capture_stderr(),
              "Data module '" + t + "' size (50, 20) too small to resize to (101, 10)\n" +
                  "Cannot resize a 2-d data module to 3-d (num_t > 1)\n" + "Data module '" + t +
                  "' cannot be resized to (-100, -10, 1)\n" + "Data module '" + t3 +
                  "' size (10, 4, 3) too small to resize to (10, 4, 4)\n");
    // Four refusals later the header still has the shape from the last resize that succeeded.
    EXPECT_EQ(m->num_x * 1000 + m->num_y, 50020u);
    EXPECT_EQ(vy_mod_resize(m3, 20, 2, 3), 0);
    // A single dimension may grow far beyond its first value as long as the product stays within
    // 120.
    EXPECT_EQ(vy_mod_resize(m3, 1, 1, 120), 0);
    EXPECT_EQ(m3->num_t, 120u);
    drop_all(head, m);
    drop_all(h3, m3);
}

// Objects whose header promises more than the object holds, or that are not
// modules at all, are refused instead of being read out of bounds.
TEST(DatamodHeader, TruncatedOrForeignObjectsAreRefused) {
    // The header is sound in itself but promises 1000 * 1000 floats, so it needs 360 + 4000000 =
    // 4000360 bytes.
    mod_header big{};
    big.data_type = DATA_FLOAT;
    big.disp_type = 3;
    big.num_x = 1000;
    big.num_y = 1000;
    mod_header3d bad_labels{};
    bad_labels.data_type = DATA_LONG;
    bad_labels.disp_type = 0x10003;
    bad_labels.num_x = bad_labels.num_y = bad_labels.num_t = 1;
    // A hundred labels need 400 bytes for their offsets alone, while the area has 16. The data
    // offset 480 = 464 + 16 is consistent, so the label count is the only thing to object to.
    bad_labels.labels_num = 100;
    bad_labels.labels_size = 16;
    bad_labels.data_offset = 480;
    struct Case {
        std::size_t object_size;
        const void *bytes;
        std::size_t len;
        bool three_d;
        std::string message; // after the module name
    };
    // The rows go from too short for any header, through a cut header and a shape larger than the
    // object, to a label table that does not fit its area.
    const Case cases[] = {
        {4, nullptr, 0, false, "' holds 4 bytes, too few for a module header\n"},
        {200, nullptr, 0, false, "' holds 200 bytes but its header needs 360\n"},
        {400, &big, sizeof big, false, "' holds 400 bytes but its header needs 4000360\n"},
        {4096, &bad_labels, sizeof bad_labels, true, "' has an invalid label area\n"},
    };
    for (const Case &c : cases) {
        ModuleName n;
        dm_test::make_raw_object(n, c.object_size, c.bytes, c.len);
        mh_com *h = nullptr;
        testing::internal::CaptureStderr();
        // Sizes of zero accept any shape and the types match the prepared headers, so neither the
        // size rule nor the type check can refuse the object first.
        void *got =
            c.three_d
                ? static_cast<void *>(vy_mkmod3d(n.c_str(), 0, 0, 0, nullptr, nullptr, nullptr,
                                                 nullptr, DATA_LONG, &h))
                : static_cast<void *>(vy_mkmod(n.c_str(), 0, 0, nullptr, nullptr, DATA_FLOAT, &h));
        EXPECT_EQ(got, nullptr);
        EXPECT_EQ(stop_capture_stderr(), "Error, module '" + n.name + c.message);
        EXPECT_EQ(h, nullptr);
        // The probe's link was dropped: a fresh link maps the object anew.
        const char *name = n.c_str();
        void *mod = nullptr;
        ASSERT_EQ(_os_link(&name, &h, &mod, nullptr, nullptr), 0);
        // _os_link maps any object without looking at a header, so the check has to be made
        // separately and fails here as well.
        EXPECT_EQ(vy_mod_check(mod, name), -1);
        EXPECT_EQ(munlink(h), 0);
        // A single drop is enough to unmap it, so the refused call cannot have kept a link.
        EXPECT_EQ(datamod_mod_size(mod), -1);
    }
}

TEST(DatamodHeader, AbsurdShapesAreRefusedBeforeAnythingIsMade) {
    ModuleName n;
    mh_com *h = nullptr;
    testing::internal::CaptureStderr();
    // The product is 2^71 elements, which overflows 64 bits, and the absolute value of INT32_MIN
    // does not fit in 32 bits.
    EXPECT_EQ(vy_mkmod3d(n.c_str(), 1 << 20, 1 << 20, INT32_MIN, nullptr, nullptr, nullptr, nullptr,
                         DATA_DOUBLE, &h),
              nullptr);
    // Here the element count, just under 2^62, still fits in 64 bits; only the multiplication by
    // eight bytes overflows.
    EXPECT_EQ(vy_mkmod(n.c_str(), INT32_MAX, INT32_MAX, nullptr, nullptr, DATA_DOUBLE, &h),
              nullptr);
    EXPECT_EQ(stop_capture_stderr(), "Error, module '" + n.name +
                                         "' of (1048576, 1048576, -2147483648) elements is " +
                                         "too large\nError, module '" + n.name +
                                         "' of (2147483647, 2147483647) elements is too large\n");
    EXPECT_FALSE(n.exists());
}

} // namespace
