// Network optimisation on host files of a fixture tree and on scripted
// counter readings: counter files, CPU lists and topology, interface
// addresses, the use analysis of the interrupt searches and the CPU
// assignment.

#include "klv3/card/kelvane3_net_opt_host.h"

#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace no = klv3::netopt;

std::vector<int> cpus(const cpu_set_t &s) {
    std::vector<int> v;
    for (int k = 0; k < KLV3_NET_OPT_CPUS; ++k)
        if (CPU_ISSET(static_cast<std::size_t>(k), &s)) v.push_back(k);
    return v;
}

cpu_set_t set_of(std::initializer_list<int> ks) {
    cpu_set_t s;
    CPU_ZERO(&s);
    for (int k : ks) CPU_SET(static_cast<std::size_t>(k), &s);
    return s;
}

class NetOpt : public ::testing::Test {
  protected:
    void SetUp() override { no::init(w); }
    void put(const std::string &name, const std::string &text) {
        const std::filesystem::path p = dir.path() / name.substr(1);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }

    ko_test::TempDir dir;
    Kelvane3NetOpt w{};
    no::Lines out;
};

const char kInterrupts[] = "           CPU0       CPU1\n"
                           "  0:         40          2   IO-APIC-edge      timer\n"
                           " 24:       1000        500   IR-PCI-MSI-edge      eth2-TxRx-0\n"
                           " 25:         10         20   IR-PCI-MSI-edge      eth2-TxRx-1\n"
                           " 26:          0          7   IR-PCI-MSI-edge      "
                           "a-very-long-device-name\n"
                           "NMI:          1          2   Non-maskable interrupts\n"
                           "ERR:          3\n"
                           "MIS:          0\n";

// The first reading lays out the rows; numbered lines become interrupt
// entries named after the controller type; total lines such as ERR and
// MIS keep their single count and hold no entry.
TEST_F(NetOpt, CounterFileRowsAndInterruptEntries) {
    no::CounterLayout layout;
    ASSERT_EQ(no::counters_setup(kInterrupts, "/proc/interrupts", w, layout, out), 0) << out.text();
    EXPECT_EQ(out.text(), "# WARNING: Truncating IRQ name a-very-long-device-name\n");
    EXPECT_EQ(layout.ncpu, 2);
    EXPECT_EQ(layout.labels,
              (std::vector<std::string>{"0", "24", "25", "26", "NMI", "ERR", "MIS"}));
    EXPECT_EQ(w.irq[0].irq_num, 0);
    EXPECT_STREQ(w.irq[0].name, "timer");
    EXPECT_EQ(w.irq[1].irq_num, 24);
    EXPECT_STREQ(w.irq[1].name, "eth2-TxRx-0");
    EXPECT_STREQ(w.irq[3].name, "a-very-long-device-");
    for (int i = 4; i < 7; ++i) EXPECT_EQ(w.irq[i].irq_num, -1) << i;

    // Readings: plane 1 the change since the one before; ERR lacks a CPU
    // column, which is zeroed with a warning.
    std::vector<double> p0(14, 0), p1(14, 0);
    out.clear();
    ASSERT_EQ(no::counters_pass(kInterrupts, layout, p0, p1, out), 0);
    std::string later = kInterrupts;
    later.replace(later.find("1000        500"), 15, "1300        500");
    ASSERT_EQ(no::counters_pass(later, layout, p0, p1, out), 0);
    EXPECT_EQ(p0[2], 1300);
    EXPECT_EQ(p1[2], 300);
    EXPECT_EQ(p1[3], 0);
    EXPECT_EQ(p0[10], 3);
    EXPECT_EQ(p0[11], 0);
    EXPECT_EQ(out.text(), "# Warning omitting from CPU 1 on line 7\n# Warning omitting from CPU 1 "
                          "on line 8\n# Warning omitting from CPU 1 on line 7\n# Warning "
                          "omitting from CPU 1 on line 8\n");

    // A count that cannot be one is named and its cell kept; the rest of
    // the reading is taken, and the reading fails.
    std::string bad = later;
    bad.replace(bad.find("1300        500"), 15, "1400         -5");
    out.clear();
    EXPECT_EQ(no::counters_pass(bad, layout, p0, p1, out), -1);
    EXPECT_EQ(out.text().rfind("! ERROR: Bad number from '24' => -5\n", 0), 0u) << out.text();
    EXPECT_EQ(p0[2], 1400);
    EXPECT_EQ(p0[3], 500);
    EXPECT_EQ(p0[4], 10);

    // A line whose number changed takes the new number and name.
    std::string moved = kInterrupts;
    moved.replace(moved.find(" 25:"), 4, " 27:");
    out.clear();
    ASSERT_EQ(no::counters_setup(moved, "/proc/interrupts", w, layout, out), 0);
    EXPECT_NE(out.text().find("# WARNING: IRQ Line 2 has changed from 25 to 27. WHY\n"),
              std::string::npos);
    EXPECT_EQ(w.irq[2].irq_num, 27);
}

TEST_F(NetOpt, CounterFileRefusals) {
    struct Case {
        std::string text, message;
    } cases[] = {
        {"  CPU0 CPU2\n 0: 1 2 x y\n",
         "! ERROR: unexpected CPU number 2 at position 1 from 'CPU2'\n"},
        {"  CPU0 GPU1\n", "! ERROR: Expecting CPU at first line, posn 1\n"},
        {"  CPU0 CPU1\n 0: 1 2 a b\n 1  3 4 a b\n",
         "! ERROR: Cannot find first ':' in line 3, ' 1  3 4 a b'\n"},
        {"  CPU0 CPU1\n 0: 1 2 a b\n 5: 3\n",
         "! ERROR: Cannot read number of interrupts at line=3, cpu=1\n"},
    };
    for (const Case &c : cases) {
        Kelvane3NetOpt fresh{};
        no::init(fresh);
        no::CounterLayout layout;
        no::Lines lines;
        EXPECT_EQ(no::counters_setup(c.text, "/proc/interrupts", fresh, layout, lines), -1);
        EXPECT_EQ(lines.text(), c.message);
    }
    // 199 lines after the header are taken, the 200th is refused.
    std::string text = "  CPU0\n";
    for (int i = 0; i < 199; ++i)
        text += std::to_string(i) + ": 1 X dev" + std::to_string(i) + "\n";
    no::CounterLayout layout;
    EXPECT_EQ(no::counters_setup(text, "f", w, layout, out), 0) << out.text();
    EXPECT_EQ(layout.nlines(), 199);
    text += "199: 1 X dev\n";
    EXPECT_EQ(no::counters_setup(text, "f", w, layout, out), -1);
    EXPECT_EQ(out.text(), "! ERROR: too many lines\n");
}

TEST_F(NetOpt, CpuLists) {
    struct Case {
        const char *text;
        std::vector<int> cpus;
        const char *message;
    } cases[] = {
        {"0-3,8,10-11\n", {0, 1, 2, 3, 8, 10, 11}, ""},
        {" 1 , 4 - 5 ", {1, 4, 5}, ""},
        {"", {}, ""},
        {"1023", {1023}, ""},
        {"3-1", {}, "! ERROR reading file f, line '3-1' posn 3\n"},
        {"1024", {}, "! ERROR: reading file 'f', CPU number 1024 is out of range 0..1023\n"},
        {"2-", {}, "! ERROR reading file f, line '2-' posn 2\n"},
        {"1--2", {}, "! ERROR reading file f, line '1--2' posn 2\n"},
        {"1;2", {}, "! ERROR reading file f, line '1;2' posn 1\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        cpu_set_t s = set_of({500});
        no::Lines lines;
        EXPECT_EQ(no::parse_cpu_list(c.text, "f", s, lines), *c.message ? -1 : 0);
        EXPECT_EQ(lines.text(), c.message);
        if (!*c.message) {
            EXPECT_EQ(cpus(s), c.cpus);
        }
    }
}

// A host of two sockets of eight cores with hyper-threading pairs (k, k+8)
// in socket 0 and (k+4, k+12) ... : CPUs 0-3 and 8-11 in socket 0, 4-7
// and 12-15 in socket 1.
TEST_F(NetOpt, TopologyAndLocalCpus) {
    put("/sys/devices/system/cpu/online", "0-15\n");
    for (int k = 0; k < 16; ++k) {
        const std::string cpu = "/sys/devices/system/cpu/cpu" + std::to_string(k) + "/topology/";
        put(cpu + "thread_siblings_list",
            std::to_string(k % 8) + "," + std::to_string(k % 8 + 8) + "\n");
        put(cpu + "physical_package_id", (k % 8) < 4 ? "0\n" : "1\n");
    }
    put("/sys/class/net/eth2/device/local_cpulist", "0-3,8-11,20\n");
    const no::HostFiles host(dir.path().string());
    std::snprintf(w.card[0].if_name, sizeof w.card[0].if_name, "eth2");
    ASSERT_EQ(no::read_online(host, w, out), 0) << out.text();
    ASSERT_EQ(no::cpu_physical(host, w, out), 0) << out.text();
    ASSERT_EQ(no::if_cpu(host, w, 1, out), 0) << out.text();
    EXPECT_EQ(cpus(w.online).size(), 16u);
    EXPECT_EQ(cpus(w.physical), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(w.num_sockets, 2);
    EXPECT_EQ(w.cpu_package[9], 0);
    EXPECT_EQ(w.cpu_package[13], 1);
    EXPECT_EQ(w.cpu_package[16], -1);
    EXPECT_EQ(cpus(w.card[0].cpu_local), (std::vector<int>{0, 1, 2, 3, 8, 9, 10, 11}));
    // A missing file names itself.
    std::snprintf(w.card[1].if_name, sizeof w.card[1].if_name, "eth3");
    EXPECT_EQ(no::if_cpu(host, w, 2, out), -1);
    EXPECT_EQ(out.text(), "! ERROR: Cannot open file '/sys/class/net/eth3/device/local_cpulist'\n");
    // A card whose interface is not known is refused, not looked up under
    // an empty name.
    out.clear();
    w.card[1].if_name[0] = '\0';
    EXPECT_EQ(no::if_cpu(host, w, 2, out), -1);
    EXPECT_EQ(out.text(),
              "! ERROR: Card 1: network interface not determined (see find-interfaces)\n");
}

// Topology files a step cannot use end it with an error line and -1.
TEST_F(NetOpt, TopologyRefusals) {
    const std::string cpu1 = "/sys/devices/system/cpu/cpu1/topology/";
    struct Case {
        const char *file, *text, *message;
    } cases[] = {
        {"physical_package_id", "200\n",
         "! ERROR a package id=200 does not fit in char, modify code\n"},
        {"physical_package_id", "-129\n",
         "! ERROR a package id=-129 does not fit in char, modify code\n"},
        {"physical_package_id", "x\n",
         "! ERROR: Cannot read file "
         "'/sys/devices/system/cpu/cpu1/topology/physical_package_id'\n"},
        {"thread_siblings_list", "1-0\n",
         "! ERROR reading file /sys/devices/system/cpu/cpu1/topology/thread_siblings_list, "
         "line '1-0' posn 3\n"},
        {"thread_siblings_list", nullptr,
         "! ERROR: Cannot open file "
         "'/sys/devices/system/cpu/cpu1/topology/thread_siblings_list'\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        ko_test::TempDir tree;
        const auto put_in = [&](const std::string &name, const std::string &text) {
            const std::filesystem::path p = tree.path() / name.substr(1);
            std::filesystem::create_directories(p.parent_path());
            std::ofstream(p) << text;
        };
        put_in("/sys/devices/system/cpu/online", "0-1\n");
        for (const std::string k : {"0", "1"}) {
            const std::string dir = "/sys/devices/system/cpu/cpu" + k + "/topology/";
            put_in(dir + "thread_siblings_list", k + "\n");
            put_in(dir + "physical_package_id", "0\n");
        }
        if (c.text)
            put_in(cpu1 + c.file, c.text);
        else
            std::filesystem::remove(tree.path() / (cpu1 + c.file).substr(1));
        const no::HostFiles host(tree.path().string());
        Kelvane3NetOpt fresh{};
        no::init(fresh);
        no::Lines lines;
        ASSERT_EQ(no::read_online(host, fresh, lines), 0) << lines.text();
        EXPECT_EQ(no::cpu_physical(host, fresh, lines), -1);
        EXPECT_EQ(lines.text(), c.message);
    }
}

TEST_F(NetOpt, InterfacesAndTheirInterrupts) {
    const std::vector<no::IfAddr> addrs = {
        {"lo", 0x7F000001},
        {"eth2", 0xC0A80045},           // 192.168.0.69: card 1 of a path from card 0
        {"ens1f0np0-long", 0xC0A80049}, // .73: card 2
        {"eth9", 0xC0A80041},           // .65: card 0
    };
    std::string results;
    const std::vector<std::uint32_t> hosts = {
        no::ipv4_of("192.168.0.65"), no::ipv4_of("192.168.0.69"), no::ipv4_of("192.168.0.73")};
    EXPECT_EQ(no::match_interfaces(w, hosts, addrs, out, &results), 0);
    EXPECT_EQ(out.text(), "# Card 0: eth9\n# Card 1: eth2\n# Card 2: ens1f0np0-long\n"
                          "# WARNING: Truncating interface name ens1f0np0-long\n");
    EXPECT_EQ(results, "0\teth9\n1\teth2\n2\tens1f0np0-long\n");
    EXPECT_STREQ(w.card[2].if_name, "ens1f0np0-l");
    // A path from card 1 on has .69 as its card 0; a card of no known
    // address or one no interface carries stays unnamed, is named in an
    // error line, and the search fails.
    Kelvane3NetOpt w1{};
    no::init(w1);
    out.clear();
    const std::vector<std::uint32_t> from1 = {no::ipv4_of("192.168.0.69"), 0,
                                              no::ipv4_of("127.0.0.164")};
    EXPECT_EQ(no::match_interfaces(w1, from1, addrs, out, nullptr), -1);
    EXPECT_STREQ(w1.card[0].if_name, "eth2");
    EXPECT_STREQ(w1.card[1].if_name, "");
    EXPECT_STREQ(w1.card[2].if_name, "");
    EXPECT_EQ(out.text(), "# Card 0: eth2\n"
                          "! ERROR: Card 1 has no host address to look for\n"
                          "! ERROR: Card 2: host address 127.0.0.164 is on no network interface\n");
    EXPECT_EQ(no::ipv4_of("127.0.0.164"), 0x7F0000A4u);
    EXPECT_EQ(no::ipv4_of("not an address"), 0u);
    EXPECT_EQ(no::ipv4_of(nullptr), 0u);

    no::CounterLayout layout;
    ASSERT_EQ(no::counters_setup(kInterrupts, "/proc/interrupts", w1, layout, out), 0);
    out.clear();
    EXPECT_EQ(no::card_to_irq(w1, 1, out), 0);
    EXPECT_EQ(out.text(), "# Card 0: Searching for irqs names 'eth2'\n# Card 0: 2 IRQS found\n");
    EXPECT_EQ(w1.irq[1].card, 0);
    EXPECT_EQ(w1.irq[2].card, 0);
    EXPECT_EQ(w1.irq[0].card, -1);
    out.clear();
    EXPECT_EQ(no::card_to_irq(w1, 2, out), -1);
    EXPECT_EQ(out.text(), "# Card 0: Searching for irqs names 'eth2'\n# Card 0: 2 IRQS found\n"
                          "! ERROR: Card 1: network interface not determined (see "
                          "find-interfaces)\n");
    std::snprintf(w1.card[1].if_name, sizeof w1.card[1].if_name, "eth7");
    out.clear();
    EXPECT_EQ(no::card_to_irq(w1, 2, out), -1);
    EXPECT_NE(out.text().find("! ERROR: Cannot find which IRQ services network interface 'eth7' "
                              "for card 1\n"),
              std::string::npos);
}

// The use of each of a card's interrupts in a scripted reading (plane 1,
// two CPUs): one carries it all, a vast majority, or it is spread.
TEST_F(NetOpt, UseAnalysisOfAReading) {
    for (int i = 0; i < 12; ++i) {
        w.irq[i].irq_num = 40 + i;
        w.irq[i].card = i < 10 ? 0 : 1;
    }
    struct Case {
        const char *what;
        std::vector<double> uses; // per entry, split over the two CPUs
        int most_irq, num_used;
        bool spread;
        const char *lines;
    } cases[] = {
        {"one", {0, 800, 0}, 41, 1, false, "# ....  All on IRQ=41\n"},
        {"none", {0, 0}, -1, 0, false, "# ....  All on IRQ=-1\n"},
        {"majority",
         {10, 1000, 5, 0},
         41,
         3,
         false,
         "# ....  Num with significant use=1, total on others=15\n# ....  Vast majority on "
         "IRQ=41\n"},
        {"two significant",
         {1000, 30},
         40,
         2,
         true,
         "# ....  Num with significant use=2, total on others=30\n"},
        {"many small",
         {1000, 15, 15, 15, 15, 15, 15, 15, 15},
         40,
         9,
         true,
         "# ....  Num with significant use=1, total on others=120\n"},
        {"first of equals",
         {0, 500, 500},
         41,
         2,
         true,
         "# ....  Num with significant use=2, total on others=500\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> plane1(24, 0);
        for (std::size_t i = 0; i < c.uses.size(); ++i) {
            plane1[2 * i] = c.uses[i] / 2;
            plane1[2 * i + 1] = c.uses[i] / 2;
        }
        plane1[2 * 10] = 99999; // card 1's interrupt does not count
        no::Lines lines;
        const no::Use u = no::analyse_use(w, 0, plane1, 2, lines);
        EXPECT_EQ(u.most_irq, c.most_irq);
        EXPECT_EQ(u.num_used, c.num_used);
        EXPECT_EQ(u.spread, c.spread);
        EXPECT_EQ(lines.text(), c.lines);
    }
}

// Two cards whose interfaces are local to socket 0 (CPUs 0-7) of a host
// with socket 1 (CPUs 8-15), no hyper-threading, four channels per card.
class Assign : public NetOpt {
  protected:
    void SetUp() override {
        NetOpt::SetUp();
        CPU_ZERO(&w.online);
        for (int k = 0; k < 16; ++k) {
            CPU_SET(static_cast<std::size_t>(k), &w.online);
            w.cpu_package[k] = k < 8 ? 0 : 1;
        }
        w.physical = w.online;
        w.num_sockets = 2;
        for (int c = 0; c < 2; ++c) {
            w.card[c].cpu_local = set_of({0, 1, 2, 3, 4, 5, 6, 7});
            w.irq[c].irq_num = 30 + c;
            w.irq[c].card = c;
        }
        for (int ch = 0; ch < 8; ++ch) {
            w.chan[ch].card = ch / 4;
            w.chan[ch].chan_of_card = ch % 4;
        }
    }
    std::vector<int> scope_cpus() const { return {w.card[0].scope_cpu_id, w.card[1].scope_cpu_id}; }
    std::vector<int> hist_cpus() const {
        std::vector<int> v;
        for (int ch = 0; ch < 8; ++ch) v.push_back(w.chan[ch].hist_cpu_id);
        return v;
    }
};

TEST_F(Assign, InterfaceCpusAndUnconnectedSockets) {
    ASSERT_EQ(no::assign_by_nic(w, 2, 8, {}, out), 0);
    EXPECT_EQ(out.text(), "# Card 0: CPU 0\n# Card 1: CPU 1\n"
                          "# Number of unconnected CPU sockets = 1 :  1\n");
    EXPECT_EQ(w.irq[0].cpu_id, 0);
    EXPECT_EQ(w.irq[1].cpu_id, 1);
    EXPECT_EQ(scope_cpus(), (std::vector<int>{-1, -1}));
    EXPECT_EQ(hist_cpus(), std::vector<int>(8, -1));
}

TEST_F(Assign, ScopeAndHistogramThreads) {
    struct Case {
        no::AssignOptions opt;
        std::vector<int> scope, hist;
    } cases[] = {
        {{1, 0, false}, {0, 1}, std::vector<int>(8, -1)},
        // Near: the least used CPUs of socket 0.
        {{2, 0, false}, {2, 3}, std::vector<int>(8, -1)},
        // Wide: the sockets least used by the interrupts first.
        {{3, 0, false}, {8, 9}, std::vector<int>(8, -1)},
        // From CPU 1 on: interrupts on 1 and 2, scope threads on 3 and 4.
        {{2, 1, false}, {3, 4}, std::vector<int>(8, -1)},
        // Histogram threads fill the free CPUs of socket 0, then socket 1;
        // the scope choices do not weigh on them.
        {{2, 0, true}, {2, 3}, {2, 3, 4, 5, 6, 7, 8, 9}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.opt.scope_mode * 100 + c.opt.first_cpu);
        Kelvane3NetOpt keep = w;
        no::Lines lines;
        ASSERT_EQ(no::assign_by_nic(w, 2, 8, c.opt, lines), 0) << lines.text();
        EXPECT_EQ(scope_cpus(), c.scope);
        EXPECT_EQ(hist_cpus(), c.hist);
        if (c.opt.scope_mode) {
            EXPECT_NE(
                lines.text().find("# Card 1: Scope CPU ID=" + std::to_string(c.scope[1]) + "\n"),
                std::string::npos);
        }
        w = keep;
    }
    // No CPU from first-cpu on is local: the card's refusal lists the CPUs.
    no::AssignOptions far;
    far.first_cpu = 8;
    EXPECT_EQ(no::assign_by_nic(w, 2, 8, far, out), -1);
    EXPECT_EQ(out.text().rfind("! ERROR: Cannot choose a core for card 0\n"
                               "# cpu 0: Online=1, physical=1, local=1, used=0\n",
                               0),
              0u);
}

// Spread wide on a host whose two CPUs both serve the interfaces: no card
// gets a scope CPU, each is named, the histogram threads are still
// placed, and the assignment fails.
TEST_F(Assign, NoFreeCoreForAWideScopeThreadFails) {
    CPU_ZERO(&w.online);
    CPU_SET(0, &w.online);
    CPU_SET(1, &w.online);
    w.physical = w.online;
    no::AssignOptions opt;
    opt.scope_mode = 3;
    opt.hist_near = true;
    EXPECT_EQ(no::assign_by_nic(w, 2, 8, opt, out), -1);
    EXPECT_EQ(scope_cpus(), (std::vector<int>{-1, -1}));
    EXPECT_EQ(hist_cpus(), (std::vector<int>{0, 1, 0, 1, 0, 1, 0, 1}));
    const std::string text = out.text();
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find("! ERROR: Cannot choose a core for anywhere ???? \n",
                                             at)) != std::string::npos;
         ++at)
        ++n;
    EXPECT_EQ(n, 2u) << text;
    EXPECT_NE(text.find("# Card 1: Scope CPU ID=-1\n# Chan 0: CPU 0\n"), std::string::npos) << text;
}

TEST_F(Assign, ResultsAndScripts) {
    no::AssignOptions opt;
    opt.scope_mode = 1;
    opt.hist_near = true;
    ASSERT_EQ(no::assign_by_nic(w, 2, 8, opt, out), 0);
    std::snprintf(w.card[0].if_name, sizeof w.card[0].if_name, "eth2");
    w.card[0].scope_irq_num = 30;
    std::string irq, cpu;
    no::Lines lines;
    no::results(w, 3, 2, 2, lines, &irq, &cpu);
    EXPECT_EQ(lines.text(),
              "# Info Card 0 : interface name='eth2'\n"
              "# .... Scope IRQ Number = 30, needs all card=0\n"
              "# Info Card 1 : interface name not determined yet.\n"
              "# Card 0: Scope CPU ID=0\n# Card 1: Scope CPU ID=1\n"
              "# Chan 0: Hist CPU ID=2\n# Chan 1: Hist CPU ID=3\n"
              "# Total Number of cores=16, Number of physical cores=16, Number of "
              "sockets=2\n"
              "# IRQ Line 0 : Number 30, => CPU 0\n# IRQ Line 1 : Number 31, => CPU 1\n");
    EXPECT_EQ(irq,
              "echo 0 >/proc/irq/30/smp_affinity_list\necho 1 >/proc/irq/31/smp_affinity_list\n");
    EXPECT_EQ(cpu, "kelvane3 net-opt scope-set 3 0 0\nkelvane3 net-opt scope-set 3 1 1\n"
                   "kelvane3 net-opt hist-set 3 0 2\nkelvane3 net-opt hist-set 3 1 3\n");
}

TEST(NetOptRange, CpuRanges) {
    struct Case {
        int first, last, step;
        std::vector<int> cpus;
    } cases[] = {
        {4, 7, 2, {4, 6}},
        {4, 0, 0, {4}},
        {4, 2, 1, {}},
        {1, 3, 0, {1, 2, 3}},
        {1021, 1030, 1, {1021, 1022, 1023}},
        {-2, 1, 1, {0, 1}},
        {2000, 0, 0, {}},
        // The step keeps its phase from a negative first id; the widest
        // ranges end at the last id at once.
        {-5, 3, 2, {1, 3}},
        {1022, 2147483647, 1, {1022, 1023}},
        {-2147483647 - 1, 1, 1, {0, 1}},
        {-2147483647 - 1, 2147483647, 1073741824, {0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + " " + std::to_string(c.last));
        EXPECT_EQ(cpus(no::cpu_range(c.first, c.last, c.step)), c.cpus);
    }
}

} // namespace
