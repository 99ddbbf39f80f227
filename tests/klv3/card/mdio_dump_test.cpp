// The MDIO register dumps against the simulator's PHY model: the listed
// registers with their status words, and the full dump's read-with-increment
// block and its port-1 writes, which land in the PHY's registers.

#include "fixed_ports.h"
#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/card/kelvane3_mdio.h"
#include "klv3/system/kelvane3.h"
#include "klv3sim_harness.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// kHosts is built from kAddrs, so this definition has to stay above it: namespace-scope objects in
// one file are initialised in the order they are written.
const std::vector<std::string> kAddrs = {"127.0.0.2"};
const auto kHosts = ko_test::fem_host_names(kAddrs);

std::string err() {
    return klv3_get_error_message();
}

class MdioDump : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_NETNS("127.0.0.2");
        sim = std::make_unique<ko_test::Klv3Sim>();
        sim->card("c0", "gen2", ko_test::at_fixed_ports(kAddrs[0]));
        sim->board("c0", 0x00031003, 4, 0, 0, 0);
        sim->ok("mdio c0 on");
        path = klv3_config_tcp(kHosts.data(), ko_test::kFixedPort1, 1, -1, 0, KelvaneReal);
        ASSERT_GE(path, 0) << err();
        ASSERT_EQ(klv3_features_unpack(path, -1), 0) << err();
    }
    void TearDown() override {
        // When SetUp stops before a system is configured, path is still -1, so the range test has
        // to come before the array is indexed. The close runs while sim is still alive, since
        // members are destroyed after TearDown.
        if (path >= 0 && Klv3Sys[path].valid) klv3_close(path, Klv3UnlinkNone);
    }
    std::string get(int port, int dev, int addr) {
        return sim->ok("mdio c0 get " + std::to_string(port) + " " + std::to_string(dev) + " " +
                       std::to_string(addr));
    }

    std::unique_ptr<ko_test::Klv3Sim> sim;
    int path = -1;
};

// Registers 1.0, 3.32 and 3.43 are preset and 1.1 and 3.37 are not, so the listing must show both
// stored values and zeros. A 16-bit value prints as eight digits: 0x00ab becomes 000000AB.
TEST_F(MdioDump, TenGBaseRListingShowsEachRegistersStatusWord) {
    sim->ok("mdio c0 set 0 1 0 0x2040");
    sim->ok("mdio c0 set 0 3 32 0x1001");
    sim->ok("mdio c0 set 0 3 43 0x00ab");
    testing::internal::CaptureStdout();
    EXPECT_EQ(klv3_mdio_display_10baser(path, 0), 0) << err();
    const std::string out = testing::internal::GetCapturedStdout();
    for (const char *line :
         {"MDIO Register 1.0: PMA/PMD Control 1 = 00002040\n",
          "MDIO Register 1.1: PMA/PMD Status 1 = 00000000\n",
          "MDIO Register 3.32: 10GBASE-R Status 1 = 00001001\n",
          "MDIO Register 3.37: 10GBASE-R Test Pattern Seed A3 = 00000000\n",
          "MDIO Register 3.43: 10GBASE-R Test Pattern Error Counter\t = 000000AB\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
}

// Address 49175 is 0xC017. Port 1 starts with 0x1111 there, and the dump must print that old value
// as well as the FEB0 it reads back from each port after its writes.
TEST_F(MdioDump, FullDumpReadsBlocksAndWritesBothPorts) {
    sim->ok("mdio c0 set 0 1 5 0x009a");
    sim->ok("mdio c0 set 1 1 49175 0x1111"); // 1.C017 on port 1
    testing::internal::CaptureStdout();
    EXPECT_EQ(klv3_mdio_display(path, 0), 0) << err();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Addr=1.0005 Data=0000009A\n"), std::string::npos) << out;
    // Nothing presets 3.002A, so only the address part of its line is matched.
    EXPECT_NE(out.find("Addr=3.002A Data="), std::string::npos) << out;
    EXPECT_NE(out.find("A:8000 "), std::string::npos) << out;
    EXPECT_NE(out.find("Reading 1.C017=1111\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Reading port 0: 1.C017=FEB0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Reading port 1: 1.C017=FEB0\n"), std::string::npos) << out;
    // These reads go through the simulator's own command, not the library, so they pass only if
    // the writes reached the model of each port.
    for (int port : {0, 1}) {
        EXPECT_EQ(get(port, 1, 0xC017), "* 0xfeb0\n") << port;
        EXPECT_EQ(get(port, 1, 0xC01F), "* 0x0428\n") << port;
    }
}

} // namespace
