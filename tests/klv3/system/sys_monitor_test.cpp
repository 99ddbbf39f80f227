// The system monitor logger against one simulated card: the header and the
// fields of each generation, appending to a file that holds lines, the
// roll-over to numbered and to dated files, pause, continue and stop, a
// failed read ending the thread with its code for the next stop, and a path
// closed under a running logger.  Tests wait for lines in the files, never
// for a time alone.

#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/card/kelvane3_sys_monitor.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3sim_harness.h"
#include "ko_test/eventually.h"
#include "ko_test/tempdir.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

std::string err() {
    return klv3_get_error_message();
}

const auto kHost = ko_test::fem_host_names({"127.0.0.1"});

constexpr std::uint32_t kKelvane3 = 0x00001003;
constexpr std::uint32_t kV7 = 0x00011003;
constexpr std::uint32_t kMini = 0x00021003;
constexpr std::uint32_t kKelvane4 = 0x00031003;

// The complete lines of a file.
Lines lines_of(const fs::path &p) {
    std::ifstream in(p);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    Lines out;
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        out.push_back(text.substr(at, nl - at));
    return out;
}

Lines fields(const std::string &line) {
    Lines out;
    std::size_t at = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', at);
        out.push_back(line.substr(at, tab - at));
        if (tab == std::string::npos) return out;
        at = tab + 1;
    }
}

class SysMonitor : public ::testing::Test {
  protected:
    int open(const char *persona, std::uint32_t revision) {
        if (path >= 0) {
            klv3_sys_log_stop(path);
            klv3_close(path, Klv3UnlinkNone);
        }
        card = sim.card("c", persona, "port2=+1");
        sim.board("c", revision, 4);
        path = configure();
        return path;
    }
    int configure() {
        const int p = klv3_config_tcp(kHost.data(), card.port1, 1, -1, 0, KelvaneReal);
        EXPECT_GE(p, 0) << err();
        if (p >= 0) {
            EXPECT_EQ(klv3_features_unpack(p, -1), 0) << err();
        }
        return p;
    }
    void TearDown() override {
        if (path >= 0) {
            klv3_sys_log_stop(path);
            klv3_close(path, Klv3UnlinkNone);
        }
    }
    // Waits until the file holds at least n complete lines.
    bool wait_lines(const fs::path &p, std::size_t n) {
        return ko_test::eventually([&] { return lines_of(p).size() >= n; });
    }
    ko_test::Klv3Sim sim;
    ko_test::SimCard card;
    ko_test::TempDir tmp;
    int path = -1;
};

TEST_F(SysMonitor, HeaderAndFieldsPerGeneration) {
    const struct {
        const char *persona;
        std::uint32_t revision;
        unsigned flags;
        std::string header;
        std::string first_line_fields; // after card and time
    } gens[] = {
        {"gen1", kKelvane3, 0, "Card\tUnix-Time\tTadc0\tTadc1\tTadc2\tTadc3\tTfem1\tTvirtex5",
         "25.5\t-3.0\t 0.0\t99.0\t41.5\t-3.5"},
        {"gen2", kMini, Klv3SysLog_DisableADCTemp,
         "Card\tUnix-Time\tTzynq\tTzynq\tVzynInt\tVzynAux\tVznBRAM\tVznPint\tVznPaux\tVZnDDR",
         "40.0\t40.5\t1.002\t1.003\t1.004\t1.005\t1.006\t1.007"},
        {"gen2", kKelvane4, Klv3SysLog_DisableADCTemp,
         "Card\tUnix-Time\tTzynq\tTvirtex\tVzynInt\tVzynAux\tVznBRAM\tVznPint\tVznPaux\tVZnDDR\t"
         "Vv7Int\tVv7Aux\tVv7BRAM",
         "40.0\t40.5\t1.002\t1.003\t1.004\t1.005\t1.006\t1.007\t1.008\t1.009\t1.010"},
        // The V7 lines carry words 8 to 10, as its header names them.
        {"gen2", kV7, 0,
         "Card\tUnix-Time\tTadc0\tTadc1\tTadc2\tTadc3\tTzynq\tTvirtex\tVzynInt\tVzynAux\tVznBRAM\t"
         "VznPint\tVznPaux\tVZnDDR\tVv7Int\tVv7Aux\tVv7BRAM",
         "25.5\t-3.0\t 0.0\t99.0\t40.0\t40.5\t1.002\t1.003\t1.004\t1.005\t1.006\t1.007\t1.008\t"
         "1.009\t1.010"},
    };
    std::vector<std::uint32_t> monitor;
    for (std::uint32_t i = 0; i <= 10; ++i) monitor.push_back(i < 2 ? 40000 + 500 * i : 1000 + i);
    int k = 0;
    for (const auto &g : gens) {
        SCOPED_TRACE(g.revision);
        ASSERT_GE(open(g.persona, g.revision), 0);
        const int first = std::string(g.persona) == "gen1" ? 0x48 : 0x49;
        const double adc[] = {25.5, -3, 0, 99};
        for (int i = 0; i < 4; ++i)
            sim.ok("i2c-temp c 3 " + std::to_string(first + i) + " " + std::to_string(adc[i]));
        if (std::string(g.persona) == "gen1")
            sim.ok("fem-temp c 41.5 -3.5");
        else
            sim.poke("c", "xadc", 0, monitor);
        const fs::path log = tmp / ("log" + std::to_string(k++));
        const long before = static_cast<long>(std::time(nullptr));
        ASSERT_EQ(klv3_sys_log_start(path, log.c_str(), 1, 0, g.flags), 0) << err();
        ASSERT_TRUE(wait_lines(log, 3));
        EXPECT_EQ(klv3_sys_log_stop(path), 0) << err();
        const Lines lines = lines_of(log);
        EXPECT_EQ(lines[0], g.header);
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const Lines f = fields(lines[i]);
            ASSERT_GE(f.size(), 2u);
            EXPECT_EQ(f[0], "0");
            EXPECT_GE(std::stol(f[1]), before);
            EXPECT_EQ(lines[i].substr(lines[i].find('\t', 2) + 1), g.first_line_fields);
            EXPECT_EQ(f.size(), fields(g.header).size());
        }
    }
}

TEST_F(SysMonitor, AppendsCountingLinesAndRollsToNumberedFiles) {
    ASSERT_GE(open("gen2", kMini), 0);
    const fs::path log = tmp / "t.log";
    // Two lines already there: no header, and they count towards the
    // roll-over after 3 lines.
    std::ofstream(log) << "old 1\nold 2\n";
    for (int i = 1; i <= 10; ++i)
        std::ofstream(log.string() + "." + std::to_string(i)) << i << "\n";
    ASSERT_EQ(klv3_sys_log_start(path, log.c_str(), 1, 3, Klv3SysLog_DisableADCTemp), 0) << err();
    // The first pass fills the file to 3 and rolls it to t.log.1.
    ASSERT_TRUE(ko_test::eventually([&] { return lines_of(log.string() + ".1").size() == 3; }));
    ASSERT_TRUE(wait_lines(log, 2)); // header and the second pass
    EXPECT_EQ(klv3_sys_log_stop(path), 0) << err();
    const Lines rolled = lines_of(log.string() + ".1");
    EXPECT_EQ(rolled[0], "old 1");
    EXPECT_EQ(rolled[2].substr(0, 2), "0\t");
    for (int i = 2; i <= 10; ++i)
        EXPECT_EQ(lines_of(log.string() + "." + std::to_string(i)), Lines{std::to_string(i - 1)})
            << i;
    EXPECT_FALSE(fs::exists(log.string() + ".11"));
    EXPECT_EQ(lines_of(log)[0].substr(0, 15), "Card\tUnix-Time\t");
}

TEST_F(SysMonitor, RollsToDatedFilesWithLetters) {
    ASSERT_GE(open("gen2", kMini), 0);
    // Three roll-overs within one minute: away from its end.
    ASSERT_TRUE(
        ko_test::eventually([] { return std::time(nullptr) % 60 < 50; }, std::chrono::seconds(15)));
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M", &local);
    const fs::path log = tmp / "d.log";
    const std::string dated = log.string() + "." + stamp;
    // Names up to the letter Y are taken: Z, then ZA, ZB.
    std::ofstream(dated) << "x\n";
    for (char l = 'A'; l <= 'Y'; ++l) std::ofstream(dated + l) << "x\n";
    ASSERT_EQ(klv3_sys_log_start(path, log.c_str(), 1, 1,
                                 Klv3SysLog_KeepFiles | Klv3SysLog_StartNewFile |
                                     Klv3SysLog_DisableADCTemp),
              0)
        << err();
    ASSERT_TRUE(ko_test::eventually([&] { return fs::exists(dated + "ZB"); }));
    EXPECT_EQ(klv3_sys_log_stop(path), 0) << err();
    for (const char *s : {"Z", "ZA", "ZB"}) {
        const Lines l = lines_of(dated + s);
        ASSERT_EQ(l.size(), 2u) << s;
        EXPECT_EQ(l[1].substr(0, 2), "0\t");
    }
}

TEST_F(SysMonitor, PauseContinueAndStop) {
    ASSERT_GE(open("gen2", kKelvane4), 0);
    const fs::path log = tmp / "p.log";
    EXPECT_EQ(klv3_sys_log_stop(path), 0) << "idle";
    EXPECT_EQ(klv3_sys_log_pause(path), 0) << "idle";
    EXPECT_EQ(klv3_sys_log_continue(path), -1);
    EXPECT_EQ(err(), "klv3_sys_log_continue: Logger file not available, presumably logger was "
                     "not started ");
    EXPECT_EQ(klv3_sys_log_start(path, log.c_str(), -5, 0, 0), -1);
    EXPECT_EQ(err(), "klv3_sys_log_start: Expected period > 1, not -5");

    ASSERT_EQ(klv3_sys_log_start(path, log.c_str(), 1, 0, Klv3SysLog_DisableADCTemp), 0) << err();
    ASSERT_TRUE(wait_lines(log, 2));
    EXPECT_EQ(klv3_sys_log_continue(path), 0) << "running";
    EXPECT_EQ(klv3_sys_log_pause(path), 0);
    const std::size_t paused = lines_of(log).size();
    EXPECT_EQ(klv3_sys_log_continue(path), 0) << err();
    ASSERT_TRUE(wait_lines(log, paused + 1));
    EXPECT_EQ(klv3_sys_log_stop(path), 0);
    const Lines l = lines_of(log);
    EXPECT_EQ(std::count(l.begin(), l.end(), l[0]), 1) << "one header";
    EXPECT_EQ(klv3_sys_log_stop(path), 0);

    EXPECT_EQ(klv3_sys_log_start(40, log.c_str(), 1, 0, 0), -2);
    EXPECT_EQ(err(), "klv3_sys_log_start: invalid path 40");
    EXPECT_EQ(klv3_sys_log_stop(40), -2);
    EXPECT_EQ(err(), "klv3_sys_log_stop_or_pause: invalid path 40");
    EXPECT_EQ(klv3_sys_log_start(path, (tmp / "no" / "x").c_str(), 1, 0, 0), -1);
    EXPECT_EQ(err().rfind("klv3_sys_log_opn: Cannot open file '", 0), 0u) << err();
}

TEST_F(SysMonitor, AFailedReadEndsTheThreadAndTheNextStopReportsIt) {
    ASSERT_GE(open("gen2", kMini), 0);
    const fs::path log = tmp / "f.log";
    ASSERT_EQ(klv3_sys_log_start(path, log.c_str(), 1, 0, 0), 0) << err();
    ASSERT_TRUE(wait_lines(log, 2));
    // The next pass's first sensor read fails.
    sim.fault("c", 1, "count 0");
    const std::string error_line = "klv3_sys_log_func : ERROR reading ADC temperatures: "
                                   "klv3_i2c_read_adc_temp: kelvane3FemI2CRead returns error -1";
    ASSERT_TRUE(ko_test::eventually([&] { return lines_of(log).back() == error_line; }));
    // Ended: continue waits for a stop or pause to collect the code.
    EXPECT_EQ(klv3_sys_log_continue(path), 0);
    EXPECT_EQ(klv3_sys_log_pause(path), -1);
    EXPECT_EQ(klv3_sys_log_continue(path), 0) << err();
    ASSERT_TRUE(ko_test::eventually([&] { return lines_of(log).back() != error_line; }));
    EXPECT_EQ(klv3_sys_log_stop(path), 0);
}

// A path closed under a running logger: the next pass fails with the
// library's text and the thread ends; the logger is still there when the
// path is configured again, and its stop reports the code.
TEST_F(SysMonitor, APathClosedUnderTheLogger) {
    ASSERT_GE(open("gen2", kKelvane4), 0);
    const fs::path log = tmp / "c.log";
    ASSERT_EQ(klv3_sys_log_start(path, log.c_str(), 1, 0, 0), 0) << err();
    ASSERT_TRUE(wait_lines(log, 2));
    ASSERT_EQ(klv3_close(path, Klv3UnlinkNone), 0);
    const std::string error_line = "klv3_sys_log_func : ERROR reading ADC temperatures: "
                                   "klv3_i2c_read_adc_temp: invalid path " +
                                   std::to_string(path);
    // With no system left configured, the library's text goes on with a line
    // saying to configure one first.
    ASSERT_TRUE(ko_test::eventually([&] {
        const auto lines = lines_of(log);
        return std::find(lines.begin(), lines.end(), error_line) != lines.end();
    }));
    EXPECT_EQ(klv3_sys_log_stop(path), -2) << "the path is not open";
    const int again = configure();
    ASSERT_EQ(again, path);
    EXPECT_EQ(klv3_sys_log_stop(path), -2) << "the thread's code";
    EXPECT_EQ(klv3_sys_log_stop(path), 0);
}

} // namespace
