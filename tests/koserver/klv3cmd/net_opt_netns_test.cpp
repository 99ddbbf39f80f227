// Network optimisation through a real ko.server session against two
// simulated cards in a private network namespace, the host files read from
// a fixture tree (KO_HOST_ROOT) and the cards' host-side addresses on
// loopback aliases with interface names of their own.  The interrupt
// counters of the fixture do not move with the cards' traffic: the
// searches run their whole flow and find nothing used.

#include "klv3sim_harness.h"
#include "ko_test/e2e_helpers.h"
#include "ko_test/tempdir.h"
#include "linked_module.h"
#include "netns.h"
#include "private_shm.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <net/if.h>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint32_t kKelvane3 = 0x00001005;
constexpr std::uint32_t kIpxrFirmware = 0x01000000; // W2: time frame generator 1

// Adds `addr` to lo under the label `name`; empty or why not.
std::string alias(const std::string &name, const std::string &addr) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
    auto *sin = reinterpret_cast<sockaddr_in *>(&ifr.ifr_addr);
    sin->sin_family = AF_INET;
    ::inet_pton(AF_INET, addr.c_str(), &sin->sin_addr);
    const bool ok = ::ioctl(fd, SIOCSIFADDR, &ifr) == 0;
    const std::string why = ok ? "" : std::string("SIOCSIFADDR: ") + std::strerror(errno);
    ::close(fd);
    return why;
}

std::string slurp(const std::filesystem::path &p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

const char kInterrupts[] = "           CPU0       CPU1\n"
                           "  0:          5          6   IO-APIC-edge      timer\n"
                           " 30:        100        200   IR-PCI-MSI-edge      lo:cardA-TxRx-0\n"
                           " 31:         10         20   IR-PCI-MSI-edge      lo:cardA-TxRx-1\n"
                           " 40:          7          8   IR-PCI-MSI-edge      lo:12345678-TxRx-0\n"
                           "ERR:          0\n";

class NetOptSystem : public ::testing::Test {
  protected:
    void SetUp() override {
        // The host sides of the cards' data links (127.0.0.164 and .168 for
        // the base address 127.0.0.100) get interface names of their own
        // below.
        std::vector<std::string> aliases{"127.0.0.101", "127.0.0.102"};
        for (int d = 164; d < 164 + 2 * 4; ++d)
            if (d != 164 && d != 168) aliases.push_back("127.0.0." + std::to_string(d));
        const std::string why = ko_test::enter_private_netns(aliases);
        if (!why.empty())
            GTEST_SKIP() << "needs a private network namespace (unshare -n as root): " << why;
        KO_REQUIRE_PRIVATE_SHM();
        // The cards' host sides as configured (card k at the base address
        // + 64 + 4k); card 1's name is 12 characters long.  The library's
        // default network is present too and names nothing.
        ASSERT_EQ(alias("lo:cardA", "127.0.0.164"), "");
        ASSERT_EQ(alias("lo:123456789", "127.0.0.168"), "");
        ASSERT_EQ(alias("lo:default", "192.168.0.65"), "");
        // A host of two sockets of eight CPUs (0-7, 8-15), no hyper-threads,
        // both interfaces local to socket 0.
        put("/proc/interrupts", kInterrupts);
        put("/proc/softirqs", "      CPU0  CPU1\n  HI:  1  2\n  NET_RX:  30  40\n");
        put("/sys/devices/system/cpu/online", "0-15\n");
        for (int k = 0; k < 16; ++k) {
            const std::string cpu =
                "/sys/devices/system/cpu/cpu" + std::to_string(k) + "/topology/";
            put(cpu + "thread_siblings_list", std::to_string(k) + "\n");
            put(cpu + "physical_package_id", k < 8 ? "0\n" : "1\n");
        }
        put("/sys/class/net/lo:cardA/device/local_cpulist", "0-7\n");
        put("/sys/class/net/lo:12345678/device/local_cpulist", "0-7\n");

        sim = std::make_unique<ko_test::Klv3Sim>();
        std::istringstream lines(sim->ok("system k gen1 127.0.0.100 2"));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream w(line);
            std::string star, card, name;
            w >> star >> card >> name;
            sim->board(name, kKelvane3, 4, 0, 0, kIpxrFirmware);
            sim->ok("dma-status " + name + " stream 4 0 0 0 0 16");
        }
        ko_test::ProcessOptions opts;
        opts.env = {"KO_HOST_ROOT=" + root.path().string()};
        opts.cwd = work.path();
        server = std::make_unique<ko_test::ServerProcess>(KO_SERVER_PATH,
                                                          std::vector<std::string>{}, opts);
        c = server->connect();
    }
    void TearDown() override {
        c.reset();
        server.reset();
        if (std::filesystem::exists("/dev/shm"))
            for (const auto &e : std::filesystem::directory_iterator("/dev/shm"))
                std::filesystem::remove(e.path());
    }
    void put(const std::string &name, const std::string &text) {
        const std::filesystem::path p = root.path() / name.substr(1);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    std::string cmd(const std::string &line) { return c->command(line); }
    void config(const std::string &words = " no-create") {
        ASSERT_EQ(cmd("kelvane3 config 2 2 0 baseIP '127.0.0.100' basePort 30123 baseMAC "
                      "'2.0.0.0.16.0'" +
                      words),
                  "* 0\n")
            << server->process().output();
    }
    std::string file(const std::string &name) { return (work / name).string(); }

    ko_test::TempDir root, work;
    std::unique_ptr<ko_test::Klv3Sim> sim;
    std::unique_ptr<ko_test::ServerProcess> server;
    std::unique_ptr<ko_test::TcpClient> c;
};

// Counters into a module: plane 0 the counts, plane 1 the change since the
// call before.
TEST_F(NetOptSystem, InterruptCountersIntoAModule) {
    // The ERR total has one column: every reading says the rest is 0.
    const std::string err_line = "# Warning omitting from CPU 1 on line 6\n";
    EXPECT_EQ(cmd("kelvane3 net-opt show-irqs 'irq_test'"), err_line + "* 0\n");
    {
        klv3cmd_test::Linked m("irq_test");
        ASSERT_NE(m.head, nullptr);
        EXPECT_EQ(m.h().num_x, 2);
        EXPECT_EQ(m.h().num_y, 5);
        EXPECT_EQ(m.h().num_t, 2);
        const double *d = m.data<double>();
        EXPECT_EQ(d[2], 100); // line 1 (interrupt 30), CPU 0
        EXPECT_EQ(d[10 + 3], 200);
    }
    std::string moved = kInterrupts;
    moved.replace(moved.find("100        200"), 14, "150        260");
    put("/proc/interrupts", moved);
    EXPECT_EQ(cmd("kelvane3 net-opt show-irqs 'irq_test' num-pass 1"),
              "# Using default delay of 1 s\n# Warning: module \"irq_test\" already exists\n" +
                  err_line + "* 0\n");
    {
        klv3cmd_test::Linked m("irq_test");
        ASSERT_NE(m.head, nullptr);
        const double *d = m.data<double>();
        EXPECT_EQ(d[2], 150);
        EXPECT_EQ(d[10 + 2], 50);
        EXPECT_EQ(d[10 + 3], 60);
        EXPECT_EQ(d[10 + 4], 0);
    }
    EXPECT_EQ(cmd("kelvane3 net-opt show-irqs 'soft_test' softirqs"), "* 0\n");
    put("/proc/interrupts", "  CPU0 CPU2\n");
    EXPECT_EQ(cmd("kelvane3 net-opt show-irqs 'irq_test'"),
              "! ERROR: unexpected CPU number 2 at position 1 from 'CPU2'\n* -1\n");
    EXPECT_EQ(cmd("kelvane3 net-opt show-irqs 'irq_test' num-pass -1"),
              "# Using default delay of 1 s\n* 0\n");
    std::filesystem::remove(root.path() / "proc/interrupts");
    EXPECT_EQ(cmd("kelvane3 net-opt show-irqs 'irq_test'"),
              "! ERROR Cannot open " + (root.path() / "proc/interrupts").string() + "\n* -1\n");
}

// A card whose host address no interface carries is named, and the
// discovery fails; find-cpus does not go on with an unnamed interface.
TEST_F(NetOptSystem, CardAddressOnNoInterface) {
    ASSERT_EQ(cmd("kelvane3 config 1 2 10 dummy3 baseIP '127.0.0.100'"), "* 0\n");
    const std::string nowhere =
        "! ERROR: Card 0: host address 127.0.0.204 is on no network interface\n* -1\n";
    EXPECT_EQ(cmd("kelvane3 net-opt find-interfaces 0"), nowhere);
    EXPECT_EQ(cmd("kelvane3 net-opt find-cpus 0"), nowhere);
    EXPECT_EQ(cmd("kelvane3 net-opt show-results 0"),
              "! ERROR: No CPU topology has been read: run 'kelvane3 net-opt find-cpus 0' "
              "first\n* -1\n");
    EXPECT_EQ(cmd("kelvane3 net-opt card-to-irq 0"),
              "! ERROR: Card 0: network interface not determined (see find-interfaces)\n* -1\n");
}

// Host files the commands cannot use fail them, after the lines that name
// what is wrong.
TEST_F(NetOptSystem, HostFilesThatCannotBeUsedFail) {
    config();
    ASSERT_EQ(cmd("kelvane3 net-opt find-interfaces 0").rfind("# Card 0: lo:cardA\n", 0), 0u);
    put("/sys/devices/system/cpu/cpu3/topology/physical_package_id", "200\n");
    EXPECT_EQ(cmd("kelvane3 net-opt find-cpus 0"),
              "! ERROR a package id=200 does not fit in char, modify code\n* -1\n");
    // A count that cannot be one: the reading's other counts are stored.
    std::string bad = kInterrupts;
    bad.replace(bad.find("100        200"), 14, "150         -7");
    put("/proc/interrupts", bad);
    EXPECT_EQ(cmd("kelvane3 net-opt show-irqs 'irq_bad'"),
              "! ERROR: Bad number from '30' => -7\n"
              "# Warning omitting from CPU 1 on line 6\n* -1\n");
    klv3cmd_test::Linked m("irq_bad");
    ASSERT_NE(m.head, nullptr);
    EXPECT_EQ(m.data<double>()[2], 150);
    EXPECT_EQ(m.data<double>()[4], 10);
}

// Discovery, assignment, the scripts, and the CPU sets they set.
TEST_F(NetOptSystem, DiscoverAssignAndWriteScripts) {
    EXPECT_EQ(cmd("kelvane3 net-opt show-results 0"),
              "! ERROR: No network optimisation results to show\n* -1\n");
    config();
    EXPECT_EQ(cmd("kelvane3 net-opt find-interfaces 0 '" + file("ifs.txt") + "'"),
              "# Card 0: lo:cardA\n# Card 1: lo:123456789\n"
              "# WARNING: Truncating interface name lo:123456789\n* 0\n");
    EXPECT_EQ(slurp(file("ifs.txt")), "0\tlo:cardA\n1\tlo:123456789\n");
    EXPECT_EQ(cmd("kelvane3 net-opt find-cpus 0"), "* 0\n");
    EXPECT_EQ(cmd("kelvane3 net-opt card-to-irq 0"),
              "# Card 0: Searching for irqs names 'lo:cardA'\n"
              "! ERROR: Cannot find which IRQ services network interface 'lo:cardA' for card "
              "0\n* -1\n")
        << "no counters read yet";

    EXPECT_EQ(cmd("kelvane3 net-opt irq-by-nic 0 scope-with-irq scope-wide"),
              "! ERROR: Please specify at most 1 scope CPU choice\n* -1\n");
    EXPECT_EQ(cmd("kelvane3 net-opt irq-by-nic 0 first-cpu -1"),
              "! ERROR: Expected first-cpu >= 0, not -1\n* -1\n");
    EXPECT_EQ(cmd("kelvane3 net-opt irq-by-nic 0 scope-near-irq hist-near"),
              "# Warning omitting from CPU 1 on line 6\n"
              "# Card 0: Searching for irqs names 'lo:cardA'\n# Card 0: 2 IRQS found\n"
              "# Card 1: Searching for irqs names 'lo:12345678'\n# Card 1: 1 IRQS found\n"
              "# Card 0: CPU 0\n# Card 1: CPU 1\n"
              "# Number of unconnected CPU sockets = 1 :  1\n"
              "# Card 0: Scope CPU ID=2\n# Card 1: Scope CPU ID=3\n"
              "# Chan 0: CPU 2\n# Chan 1: CPU 3\n# Chan 2: CPU 4\n# Chan 3: CPU 5\n"
              "# Chan 4: CPU 6\n# Chan 5: CPU 7\n# Chan 6: CPU 8\n# Chan 7: CPU 9\n* 0\n");
    EXPECT_EQ(
        cmd("kelvane3 net-opt show-results 0 '" + file("irq.sh") + "' '" + file("cpu.ko") + "'"),
        "# Info Card 0 : interface name='lo:cardA'\n"
        "# Info Card 1 : interface name='lo:12345678'\n"
        "# Card 0: Scope CPU ID=2\n# Card 1: Scope CPU ID=3\n"
        "# Chan 0: Hist CPU ID=2\n# Chan 1: Hist CPU ID=3\n# Chan 2: Hist CPU ID=4\n"
        "# Chan 3: Hist CPU ID=5\n# Chan 4: Hist CPU ID=6\n# Chan 5: Hist CPU ID=7\n"
        "# Chan 6: Hist CPU ID=8\n# Chan 7: Hist CPU ID=9\n"
        "# Total Number of cores=16, Number of physical cores=16, Number of sockets=2\n"
        "# IRQ Line 1 : Number 30, => CPU 0\n# IRQ Line 2 : Number 31, => CPU 0\n"
        "# IRQ Line 3 : Number 40, => CPU 1\n* 0\n");
    EXPECT_EQ(slurp(file("irq.sh")), "echo 0 >/proc/irq/30/smp_affinity_list\n"
                                     "echo 0 >/proc/irq/31/smp_affinity_list\n"
                                     "echo 1 >/proc/irq/40/smp_affinity_list\n");
    const std::string script = slurp(file("cpu.ko"));
    EXPECT_EQ(script.rfind("kelvane3 net-opt scope-set 0 0 2\nkelvane3 net-opt scope-set 0 1 3\n"
                           "kelvane3 net-opt hist-set 0 0 2\n",
                           0),
              0u)
        << script;
    EXPECT_NE(script.find("kelvane3 net-opt hist-set 0 7 9\n"), std::string::npos);
    // The command file runs as it is.
    EXPECT_EQ(cmd("include '" + file("cpu.ko") + "'").rfind("! ", 0), std::string::npos);

    // CPU ranges into the library's sets, as save-settings writes them.
    struct Range {
        const char *args;
        std::uint8_t byte0; // CPUs 0-7 of card 1's set
    } ranges[] = {{"4 7 2", 0x50}, {"4", 0x10}, {"4 2", 0x00}, {"0 6 3", 0x49}};
    int n = 0;
    for (const Range &r : ranges) {
        SCOPED_TRACE(r.args);
        ASSERT_EQ(cmd(std::string("kelvane3 net-opt scope-set 0 1 ") + r.args), "* 0\n");
        const std::string dir = file("save" + std::to_string(++n));
        std::filesystem::create_directories(dir);
        const std::string saved = cmd("kelvane3 save-settings 0 '" + dir + "'");
        ASSERT_EQ(saved.find("! "), std::string::npos) << saved;
        const std::string set = slurp(dir + "/card1_scope_cpu_set.dat");
        ASSERT_EQ(set.size(), 128u);
        EXPECT_EQ(static_cast<std::uint8_t>(set[0]), r.byte0);
        EXPECT_EQ(set.find_first_not_of('\0', 1), std::string::npos);
    }
    EXPECT_EQ(cmd("kelvane3 net-opt scope-set 0 1 0 4 -1"),
              "! ERROR: Expected step >= 0, not -1\n* -1\n");
    EXPECT_EQ(cmd("kelvane3 net-opt scope-set 0 2 1"),
              "! ERROR: setting CPU SET : klv3_scope_cpu_set: illegal card specified (2)\n* -3\n");
    EXPECT_EQ(cmd("kelvane3 net-opt hist-set 0 -1 1 3"), "* 0\n");
}

// The histogram search on a quiet system stops at its check run.
TEST_F(NetOptSystem, HistogramSearchNeedsCounts) {
    config();
    const std::string out = cmd("kelvane3 net-opt find-hist-irq 0 no-playback");
    EXPECT_NE(out.find("# Running system for 1 s to check all channel are receiving counts\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("# WARNING: Chan 7: Count 0 < 20000\n"), std::string::npos) << out;
    EXPECT_NE(out.find("! ERROR: Cannot find good counts on any channel. System should be setup "
                       "to allow IPXR control with moderate count rate or real or playback "
                       "data\n* -1\n"),
              std::string::npos)
        << out;
}

} // namespace

namespace {

// The scope search reads each card's scope data once; the fixture's
// counters do not move, so no interrupt is found used.
TEST_F(NetOptSystem, ScopeSearchRunsEachCard) {
    config("");
    const std::string out = cmd("kelvane3 net-opt find-scope-irq 0");
    EXPECT_NE(out.find("# Card 0: Most used IRQ=-1, num_used=0\n# ....  All on IRQ=-1\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("# Card 1: Most used IRQ=-1, num_used=0\n# ....  All on IRQ=-1\n* 0\n"),
              std::string::npos)
        << out;
}

} // namespace
