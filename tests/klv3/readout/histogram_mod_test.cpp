// Histogram and calibration modules of a system's channels, on systems
// without hardware, in a private /dev/shm (the names are fixed); and the
// record, busy and callback queries.

#include "klv3/readout/kelvane3_histogram.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_mod.h"
#include "private_shm.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

std::string err() {
    return klv3_get_error_message();
}

bool exists(const std::string &name) {
    struct stat st {};
    return ::stat(("/dev/shm/" + name).c_str(), &st) == 0;
}

class HistogramModules : public ::testing::Test {
  protected:
    void SetUp() override { KO_REQUIRE_PRIVATE_SHM(); }
    void TearDown() override {
        for (int p = 0; p < KLV3_NUM_PATHS; ++p) klv3_close(p, Klv3UnlinkNone);
    }
    // A hardware-free card of 12 channels with num_chan in use.
    static int open(int num_chan) {
        return klv3_config_tcp(nullptr, 0, 1, num_chan, 0, KelvaneDummy3V7);
    }
};

TEST_F(HistogramModules, NamesTakeTwoDigitsBeyondTenChannels) {
    const struct {
        int chans;
        const char *root;
        std::vector<std::string> first_last;
    } cases[] = {
        {10, nullptr, {"klv3_sys0_chan0", "klv3_sys0_chan9"}},
        {11, nullptr, {"klv3_sys0_chan00", "klv3_sys0_chan10"}},
        {3, "spectrum", {"spectrum0", "spectrum2"}},
        {12, "spectrum", {"spectrum00", "spectrum11"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.chans);
        int path = open(c.chans);
        ASSERT_GE(path, 0) << err();
        ASSERT_EQ(klv3_histogram_mkmod(path, -1, c.root, 3, 1), 0) << err();
        for (const auto &n : c.first_last) EXPECT_TRUE(exists(n)) << n;
        const Histogram &h = Klv3Sys[path].histogram[c.chans - 1];
        ASSERT_NE(h.module, nullptr);
        EXPECT_EQ(h.module->num_x, 4096u);
        EXPECT_EQ(h.module->num_y, 3u);
        EXPECT_STREQ(h.module->x_label, "Energy");
        EXPECT_STREQ(h.module->y_label, "T");
        EXPECT_EQ(h.bufsiz, 3u * 4096);
        EXPECT_EQ(reinterpret_cast<char *>(h.buffer), reinterpret_cast<char *>(h.module) + 360);
        ASSERT_EQ(klv3_calib_histogram_mkmod(path, 1, c.root ? "calib" : nullptr, 2), 0) << err();
        const Histogram &h1 = Klv3Sys[path].histogram[1];
        EXPECT_EQ(h1.calib_bufsiz, 2u * 1024);
        EXPECT_EQ(h1.calib_module->num_x, 1024u);
        EXPECT_STREQ(h1.calib_module->title,
                     c.root ? (c.chans > 10 ? "calib01" : "calib1")
                            : (c.chans > 10 ? "klv3_sys0_calib_chan01" : "klv3_sys0_calib_chan1"));
        ASSERT_EQ(klv3_close(path, Klv3UnlinkAll), 0);
        if (!c.root) {
            for (const auto &n : c.first_last) EXPECT_FALSE(exists(n)) << n;
        }
    }
}

TEST_F(HistogramModules, ChannelCountIsFoundFromTheModulesOfAnEarlierRun) {
    for (int earlier : {4, 11}) {
        SCOPED_TRACE(earlier);
        int path = open(earlier);
        ASSERT_GE(path, 0) << err();
        ASSERT_EQ(klv3_histogram_mkmod(path, -1, nullptr, 2, 1), 0) << err();
        ASSERT_EQ(klv3_close(path, Klv3UnlinkNone), 0);
        path = open(-1);
        ASSERT_EQ(klv3_get_num_chan(path), 12);
        ASSERT_EQ(klv3_histogram_mkmod(path, -1, nullptr, 2, 0), 0) << err();
        EXPECT_EQ(klv3_get_num_chan(path), earlier);
        // The frames of the existing modules are kept on re-link.
        EXPECT_EQ(Klv3Sys[path].histogram[0].bufsiz, 2u * 4096);
        ASSERT_EQ(klv3_close(path, Klv3UnlinkAll), 0);
    }
    // Nothing earlier: the count stays.
    int path = open(-1);
    ASSERT_EQ(klv3_histogram_mkmod(path, -1, nullptr, 1, 0), 0) << err();
    EXPECT_EQ(klv3_get_num_chan(path), 12);
}

// A histogram module that exists is linked whatever its rows (its own rows
// count), so that a run of another frame count than the last one starts.
TEST_F(HistogramModules, HistogramModulesOfAnotherFrameCountAreLinked) {
    int path = open(3);
    ASSERT_GE(path, 0) << err();
    ASSERT_EQ(klv3_histogram_mkmod(path, -1, nullptr, 2, 1), 0) << err();
    for (int frames : {3, 1}) {
        SCOPED_TRACE(frames);
        ASSERT_EQ(klv3_histogram_mkmod(path, -1, nullptr, frames, 1), 0) << err();
        for (int c = 0; c < 3; ++c) EXPECT_EQ(Klv3Sys[path].histogram[c].bufsiz, 2u * 4096) << c;
    }
    ASSERT_EQ(klv3_close(path, Klv3UnlinkAll), 0);
    // Made afresh, the new count holds.
    path = open(3);
    ASSERT_EQ(klv3_histogram_mkmod(path, 0, nullptr, 3, 1), 0) << err();
    EXPECT_EQ(Klv3Sys[path].histogram[0].bufsiz, 3u * 4096);
}

// A calibration module that exists is linked whatever its rows (its own
// rows count); a call that fails at a later channel removes the modules it
// made and leaves the channels bound as they were.
TEST_F(HistogramModules, CalibrationModulesLinkAnyRowsAndFailWhole) {
    int path = open(3);
    ASSERT_GE(path, 0) << err();
    ASSERT_EQ(klv3_calib_histogram_mkmod(path, 0, nullptr, 2), 0) << err();
    for (int frames : {3, -1, 1}) {
        SCOPED_TRACE(frames);
        ASSERT_EQ(klv3_calib_histogram_mkmod(path, 0, nullptr, frames), 0) << err();
        EXPECT_EQ(Klv3Sys[path].histogram[0].calib_bufsiz, 2u * 1024);
    }
    // Channel 2's name is held by a module of another width: the call for
    // every channel fails there, and channel 1's new module goes again.
    mh_com *head = nullptr;
    ASSERT_NE(klv3_mkmod("klv3_sys0_calib_chan2", 1000, 2, nullptr, nullptr, DATA_LONG, &head),
              nullptr);
    EXPECT_LT(klv3_calib_histogram_mkmod(path, -1, nullptr, 4), 0);
    EXPECT_NE(err().find("/dev/shm/klv3_sys0_calib_chan2; remove them all (rm -f "
                         "/dev/shm/klv3_sys0_calib_chan*) and configure again"),
              std::string::npos)
        << err();
    EXPECT_TRUE(exists("klv3_sys0_calib_chan0")); // it was there before
    EXPECT_FALSE(exists("klv3_sys0_calib_chan1"));
    EXPECT_EQ(Klv3Sys[path].histogram[0].calib_bufsiz, 2u * 1024);
    EXPECT_EQ(Klv3Sys[path].histogram[1].calib_module, nullptr);
    EXPECT_EQ(Klv3Sys[path].histogram[2].calib_module, nullptr);
    munlink_linux(head, ImgModUnlinkAll);
    // Once the name is free the same call makes all three.
    ASSERT_EQ(klv3_calib_histogram_mkmod(path, -1, nullptr, 4), 0) << err();
    EXPECT_EQ(Klv3Sys[path].histogram[0].calib_bufsiz, 2u * 1024);
    EXPECT_EQ(Klv3Sys[path].histogram[2].calib_bufsiz, 4u * 1024);
    ASSERT_EQ(klv3_close(path, Klv3UnlinkAll), 0);
    EXPECT_FALSE(exists("klv3_sys0_calib_chan2"));

    // Several of another width: every one is named in the one refusal,
    // with the one command that removes them all; none is touched.
    path = open(3);
    ASSERT_GE(path, 0) << err();
    mh_com *h0 = nullptr, *h2 = nullptr;
    ASSERT_NE(klv3_mkmod("klv3_sys0_calib_chan0", 1000, 2, nullptr, nullptr, DATA_LONG, &h0),
              nullptr);
    ASSERT_NE(klv3_mkmod("klv3_sys0_calib_chan2", 512, 2, nullptr, nullptr, DATA_LONG, &h2),
              nullptr);
    EXPECT_LT(klv3_calib_histogram_mkmod(path, -1, nullptr, 4), 0);
    EXPECT_EQ(err(), "klv3_calib_histogram_mkmod: this system's data modules from an earlier run "
                     "are of another size than this configuration makes: "
                     "/dev/shm/klv3_sys0_calib_chan0 to /dev/shm/klv3_sys0_calib_chan2 (2 "
                     "channels); remove them all (rm -f /dev/shm/klv3_sys0_calib_chan*) and "
                     "configure again");
    EXPECT_TRUE(exists("klv3_sys0_calib_chan0"));
    EXPECT_FALSE(exists("klv3_sys0_calib_chan1"));
    EXPECT_TRUE(exists("klv3_sys0_calib_chan2"));
    munlink_linux(h0, ImgModUnlinkAll);
    munlink_linux(h2, ImgModUnlinkAll);
    ASSERT_EQ(klv3_close(path, Klv3UnlinkAll), 0);
}

// All or nothing at the binding too: a node whose second card's record
// cannot be reached fails the call for every channel after card 0's
// channels were bound; they go back to the modules they had (whose links
// still serve them), and the modules the call made are removed.
TEST_F(HistogramModules, ABindingFailurePartWayPutsTheEarlierBindingsBack) {
    const std::vector<char> hosts(32, '\0');
    const int node = klv3_config_tcp(hosts.data(), 0, 2, -1, 0, KelvaneDummy3);
    ASSERT_GE(node, 0) << err();
    const int nchan = klv3_get_num_chan(node);
    ASSERT_EQ(nchan, 8);
    ASSERT_EQ(klv3_histogram_mkmod(node, -1, "before", 1, 1), 0) << err();
    const int leaf0 = Klv3Sys[node].sub_path[0], leaf1 = Klv3Sys[node].sub_path[1];
    const Histogram &h0 = Klv3Sys[leaf0].histogram[0];
    const MOD_IMAGE *was = h0.module;
    const std::uint32_t *was_buffer = h0.buffer;
    ASSERT_STREQ(was->title, "before0");

    Klv3Sys[node].sub_path[1] = -1;
    EXPECT_EQ(klv3_histogram_mkmod(node, -1, "after", 2, 1), -1);
    EXPECT_NE(err().find("Cannot set data module pointers: klv3_resolve_path: resolved illegal "
                         "sub path (path=-1)"),
              std::string::npos)
        << err();
    Klv3Sys[node].sub_path[1] = leaf1;
    EXPECT_EQ(h0.module, was);
    EXPECT_EQ(h0.buffer, was_buffer);
    EXPECT_EQ(h0.bufsiz, 4096u);
    EXPECT_STREQ(h0.module->title, "before0");
    for (int ch = 0; ch < nchan; ++ch) {
        EXPECT_TRUE(exists("before" + std::to_string(ch)));
        EXPECT_FALSE(exists("after" + std::to_string(ch)));
    }
    // The call again on the whole node binds every channel to its new
    // module; closing removes them through the records' links.
    ASSERT_EQ(klv3_histogram_mkmod(node, -1, "after", 2, 1), 0) << err();
    EXPECT_STREQ(h0.module->title, "after0");
    EXPECT_EQ(Klv3Sys[leaf1].histogram[0].bufsiz, 2u * 4096);
    ASSERT_EQ(klv3_close(node, Klv3UnlinkAll), 0);
    EXPECT_FALSE(exists("after0"));
    EXPECT_TRUE(exists("before0")); // no record holds it any more
}

TEST_F(HistogramModules, RefusalsLeaveNothingBehind) {
    int path = open(4);
    ASSERT_GE(path, 0) << err();
    const struct {
        int rc;
        int got;
        std::string text;
    } cases[] = {
        {-2, klv3_histogram_mkmod(34, 0, nullptr, 1, 1), "klv3_histogram_mkmod: invalid path 34"},
        {-6, klv3_histogram_mkmod(path, 4, nullptr, 1, 1),
         "klv3_histogram_mkmod: chan 4 out of range 0.. 3"},
        {-6, klv3_histogram_mkmod(path, 0, "a_root_name_of_thirty_chars__", 1, 1),
         "klv3_histogram_mkmod: root_module name a_root_name_of_thirty_chars__0 is too long"},
        {-1, klv3_histogram_mkmod(path, 0, nullptr, 0, 1), ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.got, c.rc) << c.text;
    }
    EXPECT_EQ(err().rfind("klv3_histogram_mkmod: Cannot create data module 'klv3_sys0_chan0': "
                          "klv3_mkmod: cannot create module",
                          0),
              0u)
        << err();
    EXPECT_FALSE(exists("klv3_sys0_chan0"));
    EXPECT_EQ(klv3_histogram_mkmod(path, 0, "a_root_name_of_29_characters", 1, 1), 0) << err();
    EXPECT_EQ(std::string(Klv3Sys[path].histogram[0].module->title),
              "a_root_name_of_29_characters0");
}

TEST_F(HistogramModules, RecordsOfCardsOfANode) {
    const std::vector<char> hosts(32, '\0');
    int node = klv3_config_tcp(hosts.data(), 0, 2, -1, 0, KelvaneDummy3);
    ASSERT_GE(node, 0) << err();
    ASSERT_EQ(Klv3Sys[node].type, 1);
    const int leaf1 = Klv3Sys[node].sub_path[1];
    EXPECT_EQ(klv3_get_histogram_ptr(node, 1, 3), &Klv3Sys[leaf1].histogram[3]);
    EXPECT_EQ(klv3_get_histogram_ptr(leaf1, 99, 15), &Klv3Sys[leaf1].histogram[15]);
    const struct {
        int path, card, chan;
        const char *text;
    } refused[] = {
        {-1, 0, 0, "klv3_get_histogram_ptr: invalid path -1"},
        {node, 2, 0, "klv3_get_histogram_ptr: invalid card 2"},
        {node, -1, 0, "klv3_get_histogram_ptr: invalid card -1"},
        {node, 0, 16, "klv3_get_histogram_ptr: invalid chan_of_card 16"},
    };
    for (const auto &r : refused) {
        EXPECT_EQ(klv3_get_histogram_ptr(r.path, r.card, r.chan), nullptr);
        EXPECT_EQ(err(), r.text);
    }
    // A node whose entry for the card is negative: refused, never indexed.
    Klv3Sys[node].sub_path[1] = -1;
    EXPECT_EQ(klv3_get_histogram_ptr(node, 1, 0), nullptr);
    EXPECT_EQ(err(), "klv3_get_histogram_ptr: resolved illegal sub path (path=-1)");
    Klv3Sys[node].sub_path[1] = leaf1;

    // Busy flags of a card that is not in farm mode are its channel 0's.
    Klv3Sys[node].features.farm_mode = 0;
    Klv3Sys[leaf1].histogram[0].busy = 1;
    EXPECT_EQ(klv3_histogram_is_busy(node, 7), 1); // channel 3 of card 1
    EXPECT_EQ(klv3_histogram_is_busy(node, 3), 0);
    EXPECT_EQ(klv3_histogram_is_any_busy(node), 1);
    Klv3Sys[leaf1].histogram[0].dropped_frames = 5;
    EXPECT_EQ(klv3_histogram_get_dropped(node, 6), 5);
    EXPECT_EQ(klv3_histogram_get_dropped(node, 8), -6);

    // New-frame callbacks: one kind set, the other cleared.
    auto cb = [](int, int, int, std::int64_t, std::uint32_t *, void *) {};
    int user = 0;
    ASSERT_EQ(klv3_histogram_set_new_frame_callback(node, -1, cb, &user, 1), 0);
    ASSERT_EQ(klv3_histogram_set_new_frame_callback(node, 5, cb, nullptr, 0), 0);
    EXPECT_EQ(Klv3Sys[leaf1].histogram[1].new_frame_early, cb);
    EXPECT_EQ(Klv3Sys[leaf1].histogram[1].new_frame_late, nullptr);
    EXPECT_EQ(Klv3Sys[leaf1].histogram[0].new_frame_late, cb);
    EXPECT_EQ(Klv3Sys[leaf1].histogram[0].user_ptr, &user);
    EXPECT_EQ(klv3_histogram_set_new_frame_callback(node, 8, cb, nullptr, 0), -1);
    EXPECT_EQ(err(), "klv3_histogram_set_new_frame_callback: invalid channel 8");
}

} // namespace
