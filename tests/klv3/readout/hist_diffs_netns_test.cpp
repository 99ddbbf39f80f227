// Output-format-8 cards: a simulated card of two channels sends scope
// differences to the receive thread of each channel, which fills the
// path's layout-1 scope module; the threads are stopped and joined when
// the path's threads are set up again.  A private network namespace (the
// 10G addresses are loopback aliases) and a private /dev/shm large enough
// for the four streams the card fills.

#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/readout/kelvane3_hist_diffs.h"
#include "klv3/readout/kelvane3_histogram.h"
#include "klv3/readout/kelvane3_scope_read.h"
#include "klv3/readout/kelvane3_udp.h"
#include "klv3/scope/kelvane3_scope_mode.h"
#include "klv3/scope/kelvane3_scope_raw.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3sim_harness.h"
#include "ko_test/eventually.h"
#include "netns.h"
#include "private_shm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace {

using ko_test::eventually;
using ko_test::Klv3Sim;

const char kHostIP[] = "127.0.0.10";
const char kCardIP[] = "127.0.0.20";
const char kCardMAC[] = "2.0.0.0.0.1";
constexpr int kCardPort = 0x2000;
constexpr int kHostPort = 30300;

std::string err() {
    return klv3_get_error_message();
}

class Diffs : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_NETNS(kHostIP, kCardIP);
        KO_REQUIRE_PRIVATE_SHM("768m");
        sim = std::make_unique<Klv3Sim>();
    }
    void TearDown() override {
        if (sim) sim->control("diffs c stop");
        for (int p = 0; p < KLV3_NUM_PATHS; ++p) klv3_close(p, Klv3UnlinkAll);
    }
    // One card of two channels with output format 8, its scope module in
    // `layout`.
    int open(int layout) {
        auto c = sim->card("c", "gen1", "port2=+1");
        sim->board("c", 0x00001005, 2, 0, 0, 0x80);
        const auto host = ko_test::fem_host_names({"127.0.0.1"});
        path = klv3_config_tcp(host.data(), c.port1, 1, -1, 0, KelvaneReal);
        EXPECT_GE(path, 0) << err();
        if (path < 0) return path;
        EXPECT_EQ(klv3_features_unpack(path, -1), 0) << err();
        EXPECT_EQ(klv3_config_udp(path, 0, kCardMAC, kCardIP, kCardPort, kHostIP, kHostPort, 0), 0)
            << err();
        EXPECT_EQ(klv3_create_data_module(path, "klv3_diffs_test", layout), 0) << err();
        return klv3_config_histogram_udp(path, 0, kHostIP, kHostPort, kCardIP, kCardPort, 0);
    }
    std::vector<int> at(int stream, int from, int n) {
        const std::uint16_t *s = klv3_scope_mod_get_ptr(Klv3Sys[path].scope_mod, 0, stream);
        std::vector<int> v;
        for (int k = 0; s && k < n; ++k)
            v.push_back(std::atomic_ref<const std::uint16_t>(s[from + k]).load());
        return v;
    }
    int stored(int ch) {
        Histogram &h = Klv3Sys[path].histogram[ch];
        pthread_mutex_lock(&h.tf_mutex);
        const int n = klv3::relaxed_load(h.cur_tf);
        pthread_mutex_unlock(&h.tf_mutex);
        return n;
    }
    void send(const std::string &options) {
        sim->ok("diffs c send " + options);
        ASSERT_TRUE(eventually(
            [&] { return sim->ok("diffs c status").find(" done ") != std::string::npos; }));
    }

    std::unique_ptr<Klv3Sim> sim;
    int path = -1;
};

TEST_F(Diffs, EachChannelFillsItsStreamUntilItsThreadIsStopped) {
    ASSERT_EQ(open(1), 0) << err();
    for (int ch = 0; ch < 2; ++ch) ASSERT_TRUE(Klv3Sys[path].thread_created[ch]);
    // Channel 1's inner marker is ignored; channel 0's sets the frame.
    send("chan=1 first=200,3,1 marker=100,9,0 fields=200,130,130,130 "
         "chan=0 first=10,4,1 marker=12,5,0 fields=300,131,131");
    ASSERT_TRUE(eventually([&] { return stored(0) == 5 && stored(1) == 6; }))
        << stored(0) << " " << stored(1);
    EXPECT_EQ(at(2, 10, 6), (std::vector<int>{0, 3, 6, 6, 6, 0}));
    EXPECT_EQ(at(3, 200, 7), (std::vector<int>{0, 2, 4, 6, 6, 6, 0}));
    EXPECT_EQ(at(1, 10, 6), (std::vector<int>{4, 4, 5, 5, 5, 0}));
    EXPECT_EQ(at(0, 10, 6), (std::vector<int>{1, 1, 0, 0, 0, 0}));
    EXPECT_EQ(at(1, 98, 4), (std::vector<int>{0, 0, 0, 0})) << "channel 1 writes no frames";

    // Set up again: both threads are stopped and joined, and new ones
    // start with fresh decoders.
    ASSERT_EQ(klv3_config_histogram_threads(path, 0), 0) << err();
    EXPECT_TRUE(eventually([&] { return stored(0) == 0; }));
    send("chan=0 first=20,4,1 fields=140");
    ASSERT_TRUE(eventually([&] { return stored(0) == 3; })) << stored(0);
    EXPECT_EQ(at(2, 20, 4), (std::vector<int>{0, 0, 0, 0})) << "the value starts again at 0";
    EXPECT_EQ(klv3_histogram_is_any_busy(path), 0);

    // A scope module of another layout has no room for the streams: the
    // set-up stops the threads and starts none.
    Klv3Sys[path].total_lwords_per_card = 3 * 1024;
    ASSERT_EQ(klv3_create_data_module(path, "klv3_diffs_test0", 0), 0) << err();
    EXPECT_EQ(klv3_config_histogram_threads(path, 0), -1);
    EXPECT_EQ(err(), "klv3_config_histogram_threads: card 0 sends scope difference data (output "
                     "format 8), which needs the path's scope module in layout 1");
    for (int ch = 0; ch < 2; ++ch) EXPECT_FALSE(Klv3Sys[path].thread_created[ch]);
}

} // namespace
