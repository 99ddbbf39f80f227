// Opening whole systems without hardware (the dummy kinds), the remembered
// requests, the refusals and closing, in a private /dev/shm (the module
// names are fixed).

#include "klv3/setup/kelvane3_sysconfig.h"
#include "klv3/system/kelvane3.h"
#include "private_shm.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::string err() {
    return klv3_get_error_message();
}

// Looks for the name only: on Linux a POSIX shared memory object is a file under /dev/shm, so a
// module that was unlinked but is still mapped counts as gone here. mapped() below covers that
// case.
bool exists(const std::string &name) {
    struct stat st {};
    return ::stat(("/dev/shm/" + name).c_str(), &st) == 0;
}

// Closing the descriptor does not remove the name, so an empty object stays behind. A failed
// assertion returns from this helper only, not from the calling test.
void make_object(const std::string &name) {
    int fd = ::shm_open(("/" + name).c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0) << name;
    ::close(fd);
}

// Whether this process still maps an object of that name (removed or not).
bool mapped(const std::string &name) {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        // A removed object is still listed while it is mapped, as its path followed by "
        // (deleted)", so the path is searched for within the line.
        const auto at = line.find("/dev/shm/" + name);
        if (at == std::string::npos) continue;
        // The 9 is the length of "/dev/shm/". Asking for a blank or the end of the line after the
        // name keeps klv3_sys0_chan1 from matching klv3_sys0_chan10.
        const auto end = at + 9 + name.size();
        if (end == line.size() || line[end] == ' ') return true;
    }
    return false;
}

// Counts table entries, not systems: a system of one card takes one entry, one of several cards
// takes one for itself and one per card, so four cards count as 5.
int valid_paths() {
    int n = 0;
    for (int p = 0; p < KLV3_NUM_PATHS; ++p) n += Klv3Sys[p].valid != 0;
    return n;
}

// A hardware-free request; card index and kind vary, the rest is fixed.
int open_dummy(KelvaneDummy kind, int ncards, int card_index, int num_tf = 2,
               const char *mac = "2.0.0.0.0.0", Klv3mReadoutMode mode = Klv3mRd_Auto) {
    return klv3_config_init(ncards, num_tf, "127.0.0.0", 0, mac, -1, 0, nullptr, 0, card_index,
                            Klv3Init_Normal, mode, kind);
}

class SystemConfig : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_SHM();
        ::unsetenv("KLV3PROGRESS");
    }
    void TearDown() override {
        ::unsetenv("KLV3PROGRESS");
        // The path table outlives the fixture, so a system left open after a failed assertion
        // would disturb the next test. The loop need not ask which entries are in use, since
        // closing an unused path returns 0.
        for (int p = 0; p < KLV3_NUM_PATHS; ++p) klv3_close(p, Klv3UnlinkAll);
    }
};

TEST_F(SystemConfig, DummyKindsNeedNoNetwork) {
    // The chans column is the total for the system: two Kelvane4 cards give 20 channels, ten on
    // each, and klv3_sys0_chan19 shows that the numbering runs on across the cards.
    const struct {
        KelvaneDummy kind;
        int ncards, chans, revision;
        KelvaneGeneration gen;
        std::vector<std::string> modules;
    } cases[] = {
        {KelvaneDummy3Mini, 1, 2, 0x21, KelvaneGen3, {"klv3_sys0_chan0", "klv3_sys0_chan1"}},
        {KelvaneDummy3,
         1,
         4,
         0x01,
         KelvaneGen3,
         {"klv3_sys0_chan3", "klv3_scalers0", "klv3_tf_status0"}},
        {KelvaneDummy4,
         2,
         20,
         0x31,
         KelvaneGen3,
         {"klv3_sys0_chan19", "klv3_scalers0", "klv3_tf_status0"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        int path = open_dummy(c.kind, c.ncards, 0);
        ASSERT_GE(path, 0) << err();
        const KLV3Path &p = Klv3Sys[path];
        EXPECT_EQ(p.num_chan, c.chans);
        EXPECT_EQ(p.revision, c.revision);
        EXPECT_EQ(p.features.generation, c.gen);
        EXPECT_EQ(p.sync_mode, 1);
        EXPECT_EQ(p.debug_tf, -1);
        EXPECT_EQ(p.total_lwords_per_card, 0x4000000);
        for (int i = 0; i < c.ncards; ++i) {
            const KLV3Path &leaf = c.ncards > 1 ? Klv3Sys[p.sub_path[i]] : p;
            EXPECT_EQ(leaf.revision, c.revision);
            EXPECT_EQ(leaf.total_lwords_per_card, 0x4000000);
        }
        for (const std::string &m : c.modules) EXPECT_TRUE(exists(m)) << m;
        ASSERT_EQ(klv3_close(path, Klv3UnlinkCreated), 0);
        for (const std::string &m : c.modules) EXPECT_FALSE(exists(m)) << m;
        EXPECT_EQ(valid_paths(), 0);
    }

    // The V7 kind has no feature set: refused, and nothing of it stays.
    EXPECT_EQ(open_dummy(KelvaneDummy3V7, 2, 0), -1);
    EXPECT_EQ(err(),
              "klv3_do_config: klv3_features_unpack: dummy system type 2 has no feature set");
    EXPECT_EQ(valid_paths(), 0);
    EXPECT_FALSE(exists("klv3_sys0_chan0"));
}

// Per-card addresses from the base texts and the card index; the card MAC
// is written in decimal fields.
TEST_F(SystemConfig, PerCardAddresses) {
    // For card number k the host address ends in 64 + 4k, the card's in 65 + 4k, and the last MAC
    // field is 2k. Cards 5 and 6 therefore get .84 and .85 with 10, and .88 and .89 with 12; the 7
    // in the fifth field is kept.
    int path = open_dummy(KelvaneDummy3Mini, 2, 5, 1, "2.0.0.0.7.0");
    ASSERT_GE(path, 0) << err();
    const KLV3Path &p = Klv3Sys[path];
    EXPECT_EQ(p.startingCard, 5);
    const struct {
        const char *host10g, *fem10g, *mac;
    } want[] = {{"127.0.0.84", "127.0.0.85", "2.0.0.0.7.10"},
                {"127.0.0.88", "127.0.0.89", "2.0.0.0.7.12"}};
    for (int i = 0; i < 2; ++i) {
        const KLV3Path &leaf = Klv3Sys[p.sub_path[i]];
        // Both cards hold the first index of the system, 5, not their own number.
        EXPECT_EQ(leaf.startingCard, 5);
        EXPECT_STREQ(leaf.host10GIPaddr, want[i].host10g);
        EXPECT_STREQ(leaf.fem10GIPaddr, want[i].fem10g);
        EXPECT_STREQ(leaf.femMACaddr, want[i].mac);
    }
}

TEST_F(SystemConfig, IdenticalRequestReturnsTheSamePath) {
    int path = open_dummy(KelvaneDummy3Mini, 1, 0);
    ASSERT_GE(path, 0) << err();
    EXPECT_EQ(open_dummy(KelvaneDummy3Mini, 1, 0), path);
    EXPECT_EQ(valid_paths(), 1);

    // Another Mini readout mode in the same request is refused.
    EXPECT_EQ(open_dummy(KelvaneDummy3Mini, 1, 0, 2, "2.0.0.0.0.0", Klv3mRd_Passive), -1);
    // The mode is compared although the cards and addresses agree, so a repeated request cannot
    // return a path that runs in another mode. The numbers are the values of Klv3mRd_Auto and
    // Klv3mRd_Passive.
    EXPECT_EQ(err(), "klv3_config: Cannot change readoutmode of Kelvane3mini. previous=0, "
                     "requested=256 Please restart application (kelvane3.server)");

    // Closing forgets the request: the cards are free again.
    ASSERT_EQ(klv3_close(path, Klv3UnlinkNone), 0);
    // The mode refused a moment ago is accepted now. The shared memory names were kept, so it is
    // the close itself that drops the request, not the removal of modules.
    int again = open_dummy(KelvaneDummy3Mini, 1, 0, 2, "2.0.0.0.0.0", Klv3mRd_Passive);
    EXPECT_GE(again, 0) << err();
}

TEST_F(SystemConfig, Refusals) {
    ASSERT_GE(open_dummy(KelvaneDummy3Mini, 4, 0), 0) << err(); // cards 0..3
    // Each text is one character beyond its limit: 16 for the address, 18 for the MAC and 100 for
    // the module name.
    const std::string long_ip(17, '1');
    const std::string long_mac(19, '1');
    const std::string long_name(101, 'm');
    // Rows that test the count or a text use card index 10, clear of the open cards 0 to 3, so no
    // conflict gets in the way. Index 60 with 4 cards would reach 63, past the last card 62; index
    // 2 with 2 cards falls inside the open system. A null text checks the message prefix only.
    const struct {
        int ncards, card_index;
        const char *ip, *mac, *modname;
        const char *text;
    } cases[] = {
        {0, 10, "127.0.0.0", "2.0.0.0.0.0", nullptr, "klv3_config: invalid number of ncards=0"},
        {4, 60, "127.0.0.0", "2.0.0.0.0.0", nullptr,
         "klv3_config: starting card 60 + ncards 4 is out of range 0 to 62"},
        {2, 2, "127.0.0.0", "2.0.0.0.0.0", nullptr,
         "klv3_config: card index=2 and ncards=2 conflicts with saved card index=0, ncards=4 "
         "(path 0; this request differs in card index 2 (saved 0), cards 2 (saved 4)); to open "
         "these cards otherwise, end the server with 'shutdown' and start it again"},
        {1, 10, long_ip.c_str(), "2.0.0.0.0.0", nullptr, nullptr},
        {1, 10, "127.0.0.0", long_mac.c_str(), nullptr, nullptr},
        {1, 10, "127.0.0.0", "2.0.0.0.0.0", long_name.c_str(), nullptr},
        {1, 10, "127.0.0", "2.0.0.0.0.0", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.card_index);
        EXPECT_EQ(klv3_config_init(c.ncards, 2, c.ip, 0, c.mac, -1, 0, c.modname, 0, c.card_index,
                                   Klv3Init_Normal, Klv3mRd_Auto, KelvaneDummy3Mini),
                  -1);
        if (c.text)
            EXPECT_EQ(err(), c.text);
        else
            EXPECT_EQ(err().rfind("klv3_config: ", 0), 0u) << err();
        EXPECT_EQ(valid_paths(), 5);
    }
    // Card index 59 with 4 cards, and cards 4..5, pass the range tests.
    EXPECT_GE(open_dummy(KelvaneDummy3Mini, 4, 59), 0) << err();
    EXPECT_GE(open_dummy(KelvaneDummy3Mini, 2, 4), 0) << err();
}

TEST_F(SystemConfig, TenRememberedRequestsAtMost) {
    // Single cards at indexes 0 to 9 do not overlap, and index 10 is in range with paths still
    // free, so only the limit on remembered requests can refuse the eleventh.
    for (int i = 0; i < 10; ++i) ASSERT_GE(open_dummy(KelvaneDummy3Mini, 1, i), 0) << err();
    EXPECT_EQ(open_dummy(KelvaneDummy3Mini, 1, 10), -1);
    EXPECT_EQ(err(), "klv3_config: Reached maximum number of configs");
    EXPECT_EQ(valid_paths(), 10);
}

TEST_F(SystemConfig, FullPathTableChangesNothing) {
    std::vector<int> taken;
    // Paths opened this way do not count towards the ten remembered requests, or the loop could
    // not fill the table.
    for (int i = 0; i < KLV3_NUM_PATHS; ++i)
        taken.push_back(klv3_config_tcp(nullptr, 0, 1, -1, 0, KelvaneDummy3Mini));
    ASSERT_EQ(valid_paths(), KLV3_NUM_PATHS);
    EXPECT_EQ(open_dummy(KelvaneDummy3Mini, 1, 0), -1);
    EXPECT_EQ(err(), "klv3_config: klv3_config: No free path, all 34 paths are in use");
    EXPECT_EQ(valid_paths(), KLV3_NUM_PATHS);
    EXPECT_FALSE(exists("klv3_sys0_chan0"));
    ASSERT_EQ(klv3_close(taken.back(), Klv3UnlinkNone), 0);
    EXPECT_GE(open_dummy(KelvaneDummy3Mini, 1, 0), 0) << err();
}

// Each unlink mode: modules this system created, and one it only linked.
TEST_F(SystemConfig, CloseUnlinkModes) {
    const struct {
        int mode;
        bool created_kept, linked_kept;
    } cases[] = {{Klv3UnlinkNone, true, true},
                 {Klv3UnlinkCreated, false, true},
                 {Klv3UnlinkAll, false, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        // Channel 1's module exists before the system opens: another
        // process made it.
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves through _exit without closing the system, so the modules it made keep
        // their names. Its path table is a copy, and the parent still has no open path.
        if (child == 0) ::_exit(open_dummy(KelvaneDummy3Mini, 1, 0) >= 0 ? 0 : 1);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_EQ(status, 0);
        ::shm_unlink("/klv3_sys0_chan0");
        // Channel 0's name is gone and channel 1's is kept, so the parent creates the first and
        // links the second; the two columns of the table rest on this split.
        ASSERT_TRUE(exists("klv3_sys0_chan1"));

        int path = open_dummy(KelvaneDummy3Mini, 1, 0);
        ASSERT_GE(path, 0) << err();
        ASSERT_TRUE(exists("klv3_sys0_chan0"));
        EXPECT_EQ(klv3_close(path, c.mode), 0);
        EXPECT_EQ(exists("klv3_sys0_chan0"), c.created_kept);
        EXPECT_EQ(exists("klv3_sys0_chan1"), c.linked_kept);
        // Whatever stays in the namespace, the closed system maps nothing:
        // a removed module's memory goes back at once.
        for (const char *m : {"klv3_sys0_chan0", "klv3_sys0_chan1"}) EXPECT_FALSE(mapped(m)) << m;
        EXPECT_EQ(valid_paths(), 0);
        // Clears the names that the milder modes kept, so that the next round's child makes both
        // modules again.
        klv3_shm_unlink(0);
    }
    // A number inside the table that is not open closes without complaint; 34 is the first one
    // past the end and gives -2.
    EXPECT_EQ(klv3_close(3, Klv3UnlinkAll), 0);
    EXPECT_EQ(klv3_close(34, Klv3UnlinkAll), -2);
    EXPECT_EQ(err(), "klv3_close: Invalid Path");
}

TEST_F(SystemConfig, ShmUnlinkRemovesOneSystemsNames) {
    const std::vector<std::string> mine = {
        "klv3_scope3",    "klv3_scalers3",    "klv3_tf_status3",   "klv3_scalar_tf_status3",
        "klv3_progress3", "klv3_sys3_chan07", "klv3_sys3_chan255", "klv3_sys3_chan7"};
    // Near misses: klv3_scope30 begins with a name of system 3, and klv3_sys3_chan10x ends in a
    // letter after its digits. Removal has to match whole names, not prefixes.
    const std::vector<std::string> others = {"klv3_scope30", "klv3_sys4_chan0",
                                             "klv3_sys3_chan10x"};
    for (const auto &n : mine) make_object(n);
    for (const auto &n : others) make_object(n);
    EXPECT_EQ(klv3_shm_unlink(3), 0);
    for (const auto &n : mine) EXPECT_FALSE(exists(n)) << n;
    for (const auto &n : others) EXPECT_TRUE(exists(n)) << n;
    for (const auto &n : others) ::shm_unlink(("/" + n).c_str());
}

TEST_F(SystemConfig, ProgressModuleFromEnvironment) {
    ::setenv("KLV3PROGRESS", "0x3", 1);
    int path = open_dummy(KelvaneDummy3Mini, 1, 0);
    ASSERT_GE(path, 0) << err();
    ASSERT_NE(Klv3Sys[path].progress_mod, nullptr);
    // The module carries the path number in its name, so the expected name is built from the
    // returned path.
    EXPECT_TRUE(exists("klv3_progress" + std::to_string(path)));
    ASSERT_EQ(klv3_close(path, Klv3UnlinkCreated), 0);
    EXPECT_FALSE(exists("klv3_progress" + std::to_string(path)));
}

} // namespace
