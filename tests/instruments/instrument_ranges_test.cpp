// What reaches an instrument is a setting it can take, or a refusal: the
// source-meter's and the multimeter's settings past the instrument's
// ranges are refused before anything is sent, and a reply holding a
// number the instrument cannot hold fails like a reply of another form,
// so that a ramp never starts from it.

#include "fake_instruments.h"
#include "instrument_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

using namespace ko_test;
using namespace std::chrono_literals;

namespace {

struct Ke2410Opened {
    FakeKe2410 fake{FakeLine::Kind::tcp};
    InstrumentServer ko;
    Ke2410Opened() {
        EXPECT_EQ(
            ko("ke2410 config ip-addr '127.0.0.1' ip-port " + std::to_string(fake.line().port())),
            "# Connected to Keithley 2410 @ 127.0.0.1\n* 0\n");
        EXPECT_TRUE(fake.line().wait_lines(8));
        fake.line().clear();
    }
};

struct Ke2700Opened {
    FakeKe2700 fake{FakeLine::Kind::tcp};
    InstrumentServer ko;
    Ke2700Opened() {
        EXPECT_EQ(
            ko("ke2700 open ip-addr '127.0.0.1' ip-port " + std::to_string(fake.line().port())),
            "# Connected to Keithley 2700 @ 127.0.0.1\n* 0\n");
        EXPECT_TRUE(fake.line().wait_lines(11));
        fake.line().clear();
    }
};

// Every line sent that sets the output level.
std::vector<std::string> levels_sent(FakeLine &line) {
    std::vector<std::string> out;
    for (const std::string &t : line.texts())
        if (t.starts_with(":SOUR:VOLT:LEV ")) out.push_back(t);
    return out;
}

} // namespace

TEST(InstrumentRanges, SourceMeterSettingsPastTheInstrumentAreRefused) {
    Ke2410Opened o;
    EXPECT_EQ(o.ko("ke2410 set-limit -200"),
              "# Setting software V limits : -200 <= Vset <= 0\n* 0\n");
    const struct {
        const char *line, *reply;
    } cases[] = {
        {"ke2410 set-limit -1e300 1e300",
         "! ERROR: voltage limit should be in range -1100..1100, not -1e+300\n"},
        {"ke2410 set-limit 1100.5", "! ERROR: voltage limit should be in range -1100..1100, not "
                                    "1100.5\n"},
        {"ke2410 set-mode v 1e300",
         "! ERROR: voltage should be in range -1100..1100, not 1e+300\n"},
        {"ke2410 set-mode i 2.0", "! ERROR: current should be in range 0..1.05, not 2\n"},
        {"ke2410 set-mode v 10.0 ui -1.0",
         "! ERROR: current should be in range 0..1.05e+06, not -1\n"},
        {"ke2410 set 1e300 i",
         "! ERROR: current limit (uA) should be in range 0..1.05e+06, not 1e+300\n"},
        {"ke2410 set 1100.9 ramp",
         "! ERROR: Expected voltage limit in range -1100 to 1100, not 1100.9\n"},
        {"ke2410 set 1e300 ramp",
         "! ERROR: Expected voltage limit in range -1100 to 1100, not 1e+300\n"},
    };
    for (const auto &c : cases) EXPECT_EQ(o.ko(c.line), std::string(c.reply) + "* -1\n") << c.line;
    EXPECT_TRUE(o.fake.line().texts().empty());
    // The edges are taken.
    EXPECT_EQ(o.ko("ke2410 set-limit -1100 1100"),
              "# Setting software V limits : -1100 <= Vset <= 1100\n* 0\n");
}

// A source-meter whose level reads 1e300 or NaN (or lies outside the
// software limits) would make the ramp step for ever, or send levels the
// limits forbid: the command fails within the exchange's time and sends no
// level at all.
TEST(InstrumentRanges, ARampNeverStartsFromALevelTheLimitsOrTheInstrumentForbid) {
    Ke2410Opened o;
    o.fake.set_output(1);
    o.ko("ke2410 set-limit -200");
    const struct {
        const char *level, *reply;
    } cases[] = {
        {"1e300", "answered ':SOUR:VOLT:LEV?' with '1e300', not a number within -1100..1100\n"},
        {"-1101", "answered ':SOUR:VOLT:LEV?' with '-1101', not a number within -1100..1100\n"},
        {"nan", "answered ':SOUR:VOLT:LEV?' with 'nan', not a number\n"},
        {"50", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        o.fake.set_reply_for(":SOUR:VOLT:LEV?", std::string(c.level));
        o.fake.line().clear();
        const auto start = std::chrono::steady_clock::now();
        const std::string reply = o.ko("ke2410 set -3");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        if (*c.reply)
            EXPECT_NE(reply.find(c.reply), std::string::npos) << reply;
        else
            EXPECT_NE(reply.find("! ERROR: KE2410 output level 50 is outside the software limits "
                                 "-200 <= vset <= 0: not ramping from it\n"),
                      std::string::npos)
                << reply;
        EXPECT_TRUE(reply.ends_with("* -1\n")) << reply;
        EXPECT_TRUE(levels_sent(o.fake.line()).empty());
    }
}

TEST(InstrumentRanges, MultimeterFilterSettingsPastTheInstrumentAreRefused) {
    Ke2700Opened o;
    const struct {
        const char *args, *reply;
    } cases[] = {
        {"dcv nplc 1e300", "! ERROR: nplc should be in range 0.01..50, not 1e+300\n"},
        {"dcv nplc 100.0", "! ERROR: nplc should be in range 0.01..50, not 100\n"},
        {"dcv nplc 0.001", "! ERROR: nplc should be in range 0.01..50, not 0.001\n"},
        {"freq aper 5.0", "! ERROR: aper should be in range 0.0002..1, not 5\n"},
        {"acv bw 2147483647", "! ERROR: bandwidth should be 3, 30 or 300, not 2147483647\n"},
        {"dcv ave-count 2147483647",
         "! ERROR: ave-count should be in range 1..100, not 2147483647\n"},
        {"dcv ave-count 2 ave-window 11.0",
         "! ERROR: ave-window should be in range 0..10, not 11\n"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(o.ko(std::string("ke2700 set-filter ") + c.args), std::string(c.reply) + "* -1\n")
            << c.args;
    EXPECT_TRUE(o.fake.line().texts().empty());
    // The edges are taken.
    EXPECT_EQ(o.ko("ke2700 set-filter dcv nplc 50.0 ave-count 100 ave-window 10.0"), "* 0\n");
}

// A reading the multimeter cannot hold (its overflow mark) is no reading.
TEST(InstrumentRanges, AnOverflowReadingIsNoReading) {
    Ke2700Opened o;
    o.fake.set_readings("1.5,9.9e37,1.5");
    const std::string reply = o.ko("ke2700 measure samples 3");
    EXPECT_NE(reply.find("answered 'READ?' with '1.5,9.9e37,1.5', not readings\n"),
              std::string::npos)
        << reply;
    EXPECT_TRUE(reply.ends_with("* -1\n")) << reply;
}

// The ramp's second between steps ends on ^C: the command fails at once
// with the level it reached, and sends no further level.
TEST(InstrumentRanges, ARampStopsOnCtrlC) {
    Ke2410Opened o;
    o.fake.set_output(1);
    o.ko("ke2410 set-limit -200");
    o.fake.line().clear();
    const auto start = std::chrono::steady_clock::now();
    o.ko.session->send_line("ke2410 set -100");
    ASSERT_TRUE(o.fake.line().wait_lines(4, std::chrono::seconds(5)));
    o.ko.session->send_raw("\x03");
    const std::string reply = o.ko.session->read_until("> ");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
    EXPECT_NE(reply.find("! ERROR: Ramp stopped with ^C at "), std::string::npos) << reply;
    EXPECT_NE(reply.find("* -1"), std::string::npos) << reply;
    const std::size_t sent = levels_sent(o.fake.line()).size();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(levels_sent(o.fake.line()).size(), sent);
    EXPECT_LT(sent, 20u);
}
