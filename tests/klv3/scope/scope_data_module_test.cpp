// The scope module of a path: created (or re-linked) for the path's cards
// and kept as its scope module, on hardware-free systems.

#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/readout/kelvane3_scope_read.h"
#include "klv3/scope/kelvane3_scope_raw.h"
#include "klv3/system/kelvane3_features.h"
#include "ko_test/module_name.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Returned as std::string so that the tests compare the text, not pointers.
std::string err() {
    return klv3_get_error_message();
}

// Copies four bytes with memcpy, so the read needs neither alignment nor the header's own type.
// The offset is in bytes from the start of the module and is not checked.
std::int32_t field(const KLV3ScopeModule *m, std::size_t offset) {
    std::int32_t v;
    std::memcpy(&v, reinterpret_cast<const char *>(m) + offset, 4);
    return v;
}

class ScopeDataModule : public ::testing::Test {
  protected:
    // Valid entries of type 1 are closed in a pass of their own before every index is closed in
    // turn. Return codes are ignored, as an index may hold nothing.
    void TearDown() override {
        for (int p = 0; p < KLV3_NUM_PATHS; ++p)
            if (Klv3Sys[p].valid && Klv3Sys[p].type == 1) klv3_close(p, Klv3UnlinkNone);
        for (int p = 0; p < KLV3_NUM_PATHS; ++p) klv3_close(p, Klv3UnlinkNone);
    }
    // A failed setup is recorded with EXPECT, because ASSERT cannot be used in a function that
    // returns a value; callers must check the path themselves. The words per card are set by hand
    // after the unpack, and num_t of the module follows from them.
    int system(KelvaneDummy kind, int ncards, int num_chan, int words) {
        int path = klv3_config_tcp(nullptr, 0, ncards, num_chan, 0, kind);
        EXPECT_GE(path, 0) << err();
        if (path >= 0) {
            EXPECT_EQ(klv3_features_unpack(path, -1), 0) << err();
            Klv3Sys[path].total_lwords_per_card = words;
        }
        return path;
    }
    // One name for the whole test, so a second create call meets the module the first one made.
    ko_test::ModuleName name;
};

TEST_F(ScopeDataModule, IsMadeForThePathsCardsAndLinkedAgainWhileItFits) {
    // Two Kelvane4 cards, 13 channels in use: 10 on card 0, 3 on card 1.
    int path = system(KelvaneDummy4, 2, 13, 1600);
    ASSERT_GE(path, 0);
    ASSERT_EQ(klv3_create_data_module(path, name.c_str(), 18), 0) << err();
    KLV3ScopeModule *mod = klv3_scope_get_module(path);
    ASSERT_NE(mod, nullptr);
    EXPECT_EQ(field(mod, offsetof(klv4_scope_module_head, layout)), 18);
    // 1600 words hold 3200 samples of 16 bits; shared by the 16 streams of layout 18 that gives
    // 200.
    EXPECT_EQ(field(mod, offsetof(klv4_scope_module_head, num_t)), 200);
    for (int card = 0; card < 2; ++card) {
        const std::size_t at = offsetof(klv4_scope_module_head, card) + 48 * std::size_t(card) +
                               offsetof(klv4_scope_card, num_chan);
        // The expected count comes from the card's own entry, which the system reaches through
        // sub_path.
        EXPECT_EQ(field(mod, at), Klv3Sys[Klv3Sys[path].sub_path[card]].num_chan) << card;
    }
    // The loop would also pass if both sides were wrong in the same way, so card 0 is checked
    // against the plain number too.
    EXPECT_EQ(
        field(mod, offsetof(klv4_scope_module_head, card) + offsetof(klv4_scope_card, num_chan)),
        10);

    // Configured again with fewer words and a layout of the same family:
    // the module keeps its layout and samples.
    klv3_scope_mod_get_ptr(mod, 0, 0)[3] = 0x1234;
    Klv3Sys[path].total_lwords_per_card = 800;
    // Layout 16 is asked for and the call succeeds, yet 18 stays. Callers must read the layout
    // from the module, not assume the one they passed.
    ASSERT_EQ(klv3_create_data_module(path, name.c_str(), 16), 0) << err();
    mod = klv3_scope_get_module(path);
    EXPECT_EQ(field(mod, offsetof(klv4_scope_module_head, layout)), 18);
    EXPECT_EQ(field(mod, offsetof(klv4_scope_module_head, current_lwords_per_card)), 800);
    EXPECT_EQ(klv3_scope_mod_get_ptr(mod, 0, 0)[3], 0x1234);

    // A module that does not fit leaves the path without one.
    EXPECT_EQ(klv3_create_data_module(path, name.c_str(), 0), -1);
    // Layout 0 uses the small header, so it cannot take over a module of layout 18. The earlier
    // link is dropped as well, and reading then fails until a create call succeeds.
    EXPECT_NE(err().find("layout=18 != 0"), std::string::npos) << err();
    EXPECT_EQ(klv3_scope_get_module(path), nullptr);
    EXPECT_EQ(klv3_read_scope_data(path, -1), -1);
    EXPECT_EQ(err(), "klv3_read_scope_data: data buffer has not been defined");
}

TEST_F(ScopeDataModule, RefusesBadPathsAndNames) {
    int path = system(KelvaneDummy3, 1, -1, 1200);
    ASSERT_GE(path, 0);
    // KLV3_NUM_PATHS is the first index past the table, path + 1 an index next to the open one;
    // both get the same code and text. A null and an empty name are likewise treated alike.
    struct Case {
        int path;
        const char *name;
        int rc;
        const char *text;
    } cases[] = {
        {KLV3_NUM_PATHS, name.c_str(), -2, "klv3_create_data_module: Invalid Path"},
        {path + 1, name.c_str(), -2, "klv3_create_data_module: Invalid Path"},
        {path, nullptr, -1, "klv3_create_data_module: Invalid module name"},
        {path, "", -1, "klv3_create_data_module: Invalid module name"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(klv3_create_data_module(c.path, c.name, 0), c.rc);
        EXPECT_EQ(err(), c.text);
    }
    EXPECT_EQ(klv3_scope_get_module(-1), nullptr);
    EXPECT_EQ(err(), "klv3_scope_get_module: Invalid Path");
    // None of the refused calls above may have left a module behind.
    EXPECT_EQ(klv3_scope_get_module(path), nullptr);
    // The small header of a Kelvane3: 1200 words per card.
    ASSERT_EQ(klv3_create_data_module(path, name.c_str(), 0), 0) << err();
    // 1200 words are 2400 samples, divided by six streams.
    EXPECT_EQ(field(klv3_scope_get_module(path), offsetof(klv3_scope_module_head, num_t)), 400);
}

} // namespace
