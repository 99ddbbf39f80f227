// Settings save and restore on hardware-free systems: the refusals that
// come before any file is touched, and a dummy system's restore, which
// takes the sync mode and the dead-time parameters only.

#include "klv3/setup/kelvane3_save_restore.h"
#include "klv3/system/kelvane3.h"
#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string err() {
    return klv3_get_error_message();
}

TEST(SaveRestore, RefusedBeforeAnyFile) {
    ko_test::TempDir tmp;
    const int path = klv3_config_tcp(nullptr, 0, 1, -1, 0, KelvaneDummy3);
    ASSERT_GE(path, 0) << err();
    const std::string long_name = tmp.path().string() + "/" + std::string(1100, 'x');
    EXPECT_EQ(klv3_save_settings(path, long_name.c_str()), -1);
    EXPECT_EQ(err(), "klv3_save_settings: directory name too long");
    EXPECT_EQ(klv3_restore_settings(path, long_name.c_str(), 0), -1);
    EXPECT_EQ(err(), "klv3_restore_settings: directory name too long");
    EXPECT_EQ(klv3_restore_settings_and_clock(path, long_name.c_str(), 0), -1);
    EXPECT_EQ(err(), "klv3_restore_settings_and_clock: directory name too long");
    EXPECT_EQ(klv3_save_settings(33, tmp.path().c_str()), -2);
    EXPECT_EQ(err(), "klv3_save_settings: invalid path 33");
    EXPECT_EQ(klv3_restore_settings(-1, tmp.path().c_str(), 0), -2);
    EXPECT_EQ(err(), "klv3_restore_settings: invalid path -1");
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));

    // A sync word naming a card the one-card system lacks as driving the
    // global reset is refused, and nothing is restored.
    const std::int32_t card1 = 0x8042;
    std::ofstream(tmp / "sync_mode.dat", std::ios::binary)
        .write(reinterpret_cast<const char *>(&card1), sizeof card1);
    const int mode_before = Klv3Sys[path].sync_mode;
    EXPECT_EQ(klv3_restore_settings(path, tmp.path().c_str(), 0), -1);
    EXPECT_EQ(err(), "klv3_restore_settings: " + (tmp / "sync_mode.dat").string() +
                         ": global-reset card 1 is outside 0..0");
    EXPECT_EQ(Klv3Sys[path].sync_mode, mode_before);

    // A dummy system: sync mode and dead-time records, nothing else read.
    const std::int32_t mode = 0x8002;
    std::ofstream(tmp / "sync_mode.dat", std::ios::binary)
        .write(reinterpret_cast<const char *>(&mode), sizeof mode);
    std::vector<char> dtc(1152, 0);
    const std::int32_t flags = 3;
    const double gradient = 2.5e-6;
    std::memcpy(dtc.data() + 72 * 5, &flags, 4);
    std::memcpy(dtc.data() + 72 * 5 + 8, &gradient, 8);
    std::ofstream(tmp / "dtc_parameters2.dat", std::ios::binary).write(dtc.data(), 1152);
    ASSERT_EQ(klv3_restore_settings(path, tmp.path().c_str(), 0), 0) << err();
    EXPECT_EQ(Klv3Sys[path].sync_mode, 0x8002);
    EXPECT_EQ(Klv3Sys[path].dtc[5].flags, 3);
    EXPECT_EQ(Klv3Sys[path].dtc[5].processDeadTimeAllEventGradient, 2.5e-6);
    klv3_close(path, Klv3UnlinkNone);
}

} // namespace
