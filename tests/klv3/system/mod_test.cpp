// The library's data modules: creation with the header filled, re-use under
// the size rule, labels of 3D modules, and element addresses.

#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_mod.h"
#include "klv3/system/kelvane3_mod_raw.h"

#include "ko_test/module_name.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>

namespace {

using ko_test::ModuleName;

std::string err() {
    return klv3_get_error_message();
}

// Makes a 2D module of 4096 x 16 longs the way another process would, so
// that this process holds no link on it afterwards.
void make_foreign(const ModuleName &n) {
    void *mod = nullptr;
    mh_com *head = nullptr;
    // The size is a 360-byte header plus 4096 * 16 longs of 4 bytes, 262504 bytes in all. A failed
    // assertion leaves only this helper, and the calling test runs on.
    ASSERT_EQ(_os_datmod(n.c_str(), 360 + 4096 * 16 * 4, nullptr, nullptr, 0644, &mod, &head), 0);
    auto *h = static_cast<mod_header *>(mod);
    // Sets just the type and the sizes, which a later klv3_mkmod compares with its request. The
    // labels stay empty, and the re-use test relies on that to see that the header is not
    // rewritten.
    h->data_type = 1;
    h->disp_type = 3;
    h->num_x = 4096;
    h->num_y = 16;
    munlink(head);
}

// Passes type 0 and no y label to see the defaults filled in. The object is 364 + 1200 = 1564
// bytes long: the 360-byte header, the data and the four spare bytes.
TEST(Klv3Mod, NewTwoDModuleHasItsHeaderAndFourSpareBytes) {
    ModuleName n;
    mh_com *head = nullptr;
    MOD_IMAGE *m = klv3_mkmod(n.c_str(), 100, 3, "Energy", nullptr, 0, &head);
    ASSERT_NE(m, nullptr) << err();
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(m->data_type, 1); // type 0 is taken as longs
    EXPECT_EQ(m->disp_type, 3);
    EXPECT_EQ(m->num_x, 100u);
    EXPECT_EQ(m->num_y, 3u);
    EXPECT_EQ(m->aspect, -1.0);
    EXPECT_STREQ(m->x_label, "Energy");
    EXPECT_STREQ(m->y_label, "Y");
    EXPECT_STREQ(m->z_label, "COUNTS");
    EXPECT_EQ(std::string(m->title), n.name);
    EXPECT_EQ(n.size(), 364u + 4 * 100 * 3);
    munlink(head);
}

TEST(Klv3Mod, ExistingTwoDModuleIsReusedUnderTheSizeRuleOrRefusedWithoutALink) {
    ModuleName n;
    make_foreign(n);
    const std::string exists = "Warning: module \"" + n.name + "\" already exists";
    // A size of 0 accepts what the module has. A negative size is compared by its magnitude as a
    // minimum: -4000 fits into 4096, while -17 needs more than the 16 rows present. The message
    // prints the size as the caller gave it, sign included.
    const struct {
        int x, y, type;
        std::string text; // empty: accepted
    } cases[] = {
        {4096, 16, 1, ""},
        {0, 0, 1, ""},
        {-4000, 16, 1, ""},
        {4096, -17, 1,
         "Error, module '" + n.name + "' exists but is wrong size (4096,16) not (4096, -17)"},
        {4097, 16, 1,
         "Error, module '" + n.name + "' exists but is wrong size (4096,16) not (4097, 16)"},
        {4096, 16, 3, "Error, module '" + n.name + "' exists but is wrong data type 1 not 3"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + " x " + std::to_string(c.y) + " type " +
                     std::to_string(c.type));
        mh_com *head = nullptr;
        MOD_IMAGE *m = klv3_mkmod(n.c_str(), c.x, c.y, "a", "b", c.type, &head);
        if (!c.text.empty()) {
            // A refused call returns no module, so there is nothing to unlink before the next
            // case.
            EXPECT_EQ(m, nullptr);
            EXPECT_EQ(err(), c.text);
            continue;
        }
        ASSERT_NE(m, nullptr) << err();
        // A successful re-use also sets the error text, so success must be judged by the returned
        // pointer and not by an empty message.
        EXPECT_EQ(err(), exists);
        EXPECT_STREQ(m->x_label, ""); // the header is not rewritten
        // The only link this process holds is the one it got back: no
        // refusal before left one behind.
        munlink(head);
        EXPECT_EQ(datamod_mod_size(m), -1);
    }
    mh_com *head = nullptr;
    // The sizes would fit, but a 2D module has display type 3 and not 0x10003, and its type is
    // never converted.
    EXPECT_EQ(klv3_mkmod3d(n.c_str(), 4096, 16, 1, nullptr, nullptr, nullptr, nullptr, 1, &head),
              nullptr);
    EXPECT_EQ(err(), "klv3_mkmod3d: Module '" + n.name +
                         "' exists but is not a 3s module, cannot change type");
}

TEST(Klv3Mod, NothingIsCreatedForSizesBelowOneOrNamesBeyondTheTitleField) {
    for (auto [x, y] : {std::pair{0, 4}, {4, 0}, {-4, 4}, {4, -1}}) {
        // A fresh name for each pair means that exists() can only report a module made by this
        // very call. Zero and negative sizes are fine for re-use, but they give no size to create
        // a 2D module with.
        ModuleName n;
        EXPECT_EQ(klv3_mkmod(n.c_str(), x, y, nullptr, nullptr, 1, nullptr), nullptr);
        EXPECT_EQ(err(), "klv3_mkmod: cannot create module '" + n.name + "' of size (" +
                             std::to_string(x) + ", " + std::to_string(y) +
                             "): sizes must be positive");
        EXPECT_FALSE(n.exists());
    }
    // The unique part comes first, so cutting the name to 81 characters keeps it. 81 is the
    // longest name accepted and comes back whole as the title; one more character is refused by
    // both the 2D and the 3D call.
    ModuleName longest(ko_test::unique_name("k") + std::string(81, 'x'));
    longest.name.resize(81);
    ModuleName too_long(longest.name + "y");
    EXPECT_EQ(klv3_mkmod(too_long.c_str(), 4, 4, nullptr, nullptr, 1, nullptr), nullptr);
    EXPECT_NE(err().find("does not fit the title field"), std::string::npos) << err();
    EXPECT_EQ(
        klv3_mkmod3d(too_long.c_str(), 4, 4, 4, nullptr, nullptr, nullptr, nullptr, 1, nullptr),
        nullptr);
    EXPECT_NE(err().find("does not fit the title field"), std::string::npos) << err();
    EXPECT_FALSE(too_long.exists());
    mh_com *head = nullptr;
    MOD_IMAGE *m = klv3_mkmod(longest.c_str(), 4, 4, nullptr, nullptr, 1, &head);
    ASSERT_NE(m, nullptr) << err();
    EXPECT_EQ(std::string(m->title), longest.name);
    munlink(head);
}

// Labels are stored between the header and the data as one 4-byte offset per row followed by the
// texts. The offsets count from the start of the module: the first text is at 464 + 12 = 476, and
// "A" with its terminator puts the second at 478. The data then begins at 464 + 32 = 496.
TEST(Klv3Mod, ThreeDModuleKeepsItsRowLabelsAndTakesAbsoluteSizes) {
    ModuleName n;
    const char *labels[] = {"A", "BB", "CCC", "not taken: beyond num_y", nullptr};
    mh_com *head = nullptr;
    MOD_IMAGE3D *m = klv3_mkmod3d(n.c_str(), -8, 3, -2, "x", nullptr, "frames", labels, 1, &head);
    ASSERT_NE(m, nullptr) << err();
    EXPECT_EQ(m->disp_type, 0x10003);
    EXPECT_EQ(m->num_x, 8u);
    EXPECT_EQ(m->num_y, 3u);
    EXPECT_EQ(m->num_t, 2u);
    EXPECT_STREQ(m->y_label, "Y");
    EXPECT_STREQ(m->t_label, "frames");
    EXPECT_EQ(m->labels_num, 3);
    EXPECT_EQ(m->labels_size, 32); // 12 + 2 + 3 + 4 rounded up to 16
    EXPECT_EQ(m->data_offset, 496);
    const auto *base = reinterpret_cast<const char *>(m);
    std::int32_t off[3];
    std::memcpy(off, base + 464, sizeof off);
    EXPECT_EQ(off[0], 476);
    EXPECT_EQ(off[1], 478);
    EXPECT_EQ(off[2], 481);
    EXPECT_STREQ(base + 478, "BB");
    EXPECT_EQ(n.size(), 464u + 32 + 4 * 8 * 3 * 2);

    // Re-use: labels needing more room than the module has are refused.
    const char *longer[] = {"AAAAAAAAAAAAAAAAAAAA", "B", "C"};
    EXPECT_EQ(klv3_mkmod3d(n.c_str(), 8, 3, 2, nullptr, nullptr, nullptr, longer, 1, nullptr),
              nullptr);
    EXPECT_EQ(err(), "klv3_mkmod3d: module '" + n.name +
                         "' exists has only 32 bytes allowed for labels, now need 48");
    EXPECT_EQ(klv3_mkmod3d(n.c_str(), 8, 3, 3, nullptr, nullptr, nullptr, nullptr, 1, nullptr),
              nullptr);
    EXPECT_EQ(err(), "klv3_mkmod3d: module '" + n.name +
                         "' exists but is wrong size (8,3, 2) not (8, 3, 3)");
    EXPECT_EQ(klv3_mkmod(n.c_str(), 8, 3, nullptr, nullptr, 1, nullptr), nullptr);
    EXPECT_EQ(err(),
              "Error: Module '" + n.name + "' exists but is not a 2D module, cannot change type");
    mh_com *again = nullptr;
    // Magnitude 1, size 0 and an equal frame count all fit, and the same labels need no more room.
    // The address equals m because the module is still linked here, and each successful call is
    // paired with its own munlink.
    EXPECT_EQ(klv3_mkmod3d(n.c_str(), -1, 0, 2, nullptr, nullptr, nullptr, labels, 1, &again), m);
    munlink(again);
    munlink(head);
}

TEST(Klv3Mod, ElementAddressesAndTheirLimits) {
    ModuleName two, three;
    mh_com *h2 = nullptr, *h3 = nullptr;
    MOD_IMAGE *m2 = klv3_mkmod(two.c_str(), 10, 4, nullptr, nullptr, 2, &h2);
    const char *labels[] = {"row", nullptr};
    MOD_IMAGE3D *m3 =
        klv3_mkmod3d(three.c_str(), 5, 3, 2, nullptr, nullptr, nullptr, labels, 4, &h3);
    ASSERT_NE(m2, nullptr) << err();
    ASSERT_NE(m3, nullptr) << err();
    auto *b2 = reinterpret_cast<std::byte *>(m2);
    auto *b3 = reinterpret_cast<std::byte *>(m3);
    // The frame number 99 is ignored for a 2D module. Elements run along x first, so (3, 1) is
    // element 13, at byte 360 + 26.
    EXPECT_EQ(klv3_mod_get_ptr(m2, 3, 1, 99), b2 + 360 + 2 * (10 * 1 + 3));
    EXPECT_EQ(klv3_mod_get_ptr(m2, 9, 3, 0), b2 + 360 + 2 * 39);
    // The last element of the 3D module, number 29 of 0 to 29. The data offset is read from the
    // header because it depends on the labels.
    EXPECT_EQ(klv3_mod_get_ptr(m3, 4, 2, 1), b3 + m3->data_offset + 8 * (5 * (3 * 1 + 2) + 4));

    const struct {
        void *mod;
        int x, y, t;
        const char *text;
    } refused[] = {
        {m2, 10, 0, 0, "klv3_mod_get_ptr: Coordinates (10, 0) lie outside module (10, 4)"},
        {m2, 0, -1, 0, "klv3_mod_get_ptr: Coordinates (0, -1) lie outside module (10, 4)"},
        {m3, 0, 0, 2, "klv3_mod_get_ptr: Coordinates (0, 0, 2) lie outside module (5, 3, 2)"},
        {m3, 0, 3, 0, "klv3_mod_get_ptr: Coordinates (0, 3, 0) lie outside module (5, 3, 2)"},
    };
    for (const auto &r : refused) {
        EXPECT_EQ(klv3_mod_get_ptr(r.mod, r.x, r.y, r.t), nullptr);
        EXPECT_EQ(err(), r.text);
    }
    m2->data_type = 32; // 16-bit detector words are not addressed here
    EXPECT_EQ(klv3_mod_get_ptr(m2, 0, 0, 0), nullptr);
    EXPECT_EQ(err(), "klv3_mod_get_ptr: Unknown data type 32");
    // Restores the real type; otherwise the checks below would fail on the type and never reach
    // the length.
    m2->data_type = 2;

    // Another process shrinks the object: the elements beyond its end are
    // refused instead of faulting.
    ASSERT_EQ(::truncate(("/dev/shm/" + two.name).c_str(), 360 + 2 * 20), 0);
    // The object now ends at byte 400, after 20 elements. Element (9, 1) is number 19 and fills
    // the last two bytes, while (0, 2) would start at the end. The header still says four rows, so
    // the refusal must come from the object's real length.
    EXPECT_NE(klv3_mod_get_ptr(m2, 9, 1, 0), nullptr);
    EXPECT_EQ(klv3_mod_get_ptr(m2, 0, 2, 0), nullptr);
    EXPECT_EQ(err().rfind("klv3_mod_get_ptr: module '" + two.name + "'", 0), 0u) << err();
    munlink(h2);
    munlink(h3);
}

} // namespace
