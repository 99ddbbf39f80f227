// The `ke2410` commands through a real ko.server session, with a fake
// source-meter on loopback TCP or a pseudo-terminal: the initialisation,
// limits, modes and ranges, the ramp and the turn-on guard, readings into
// variables, raw lines, and the mended failures of the exchange.

#include "fake_instruments.h"
#include "instrument_fixture.h"

#include "ko_test/eventually.h"
#include "ko_test/timing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include <termios.h>

using namespace ko_test;
using namespace std::chrono_literals;

namespace {

// The commands of a reset in the order they are sent, trailing spaces included, because the tests
// compare bytes. *RST comes first, since it would undo the settings that follow it. The last one
// fixes the order of a reading: voltage, current, time.
const std::vector<std::string> kInit = {"*RST",
                                        ":SENS:FUNC:CONC 1 ",
                                        ":SENSE:VOLT:RANG:AUTO ON",
                                        ":SENSE:CURR:RANG:AUTO ON",
                                        ":SENS:FUNC \"CURR\" ",
                                        ":SENS:FUNC \"VOLT\" ",
                                        ":FORM:ELEM:SENS VOLT,CURR,TIME"};

std::string tcp_config(const FakeKe2410 &fake) {
    // The fake picks its own port, so the command is built from it. The cast is there because
    // line() is called on a fake that is not const.
    return "ke2410 config ip-addr '127.0.0.1' ip-port " +
           std::to_string(const_cast<FakeKe2410 &>(fake).line().port());
}

// A source-meter on TCP, configured, with its lines cleared.
struct Opened {
    // Declared before the session so that it is built first and destroyed last: config needs a
    // listening port, and the server ends before its instrument goes.
    FakeKe2410 fake{FakeLine::Kind::tcp};
    InstrumentServer ko;
    // The strings are environment settings for the server, such as a shorter time-out. The checks
    // are EXPECT and not ASSERT because a constructor can't use the fatal form, which returns a
    // value.
    Opened(std::vector<std::string> env = {}) : ko(std::move(env)) {
        EXPECT_EQ(ko(tcp_config(fake)), "# Connected to Keithley 2410 @ 127.0.0.1\n* 0\n");
        // The set-point query and the seven commands of the reset.
        EXPECT_TRUE(fake.line().wait_lines(8));
        fake.line().clear();
    }
    // A snapshot that does not wait. A test that expects commands goes through expect_sent, as the
    // last write may still be on its way.
    std::vector<std::string> sent() { return fake.line().texts(); }
    // What the fake received, waiting for the commands the test expects.
    void expect_sent(const std::vector<std::string> &expected) {
        // The whole list is compared, so an extra, lacking or reordered command fails.
        EXPECT_EQ(sent_lines(fake.line(), expected.size()), expected);
    }
};

} // namespace

TEST(Ke2410, ConfigOverTcpResetsOnlyNearZeroVolts) {
    FakeKe2410 fake(FakeLine::Kind::tcp);
    InstrumentServer ko;
    EXPECT_EQ(ko(tcp_config(fake)), "# Connected to Keithley 2410 @ 127.0.0.1\n* 0\n");
    EXPECT_TRUE(fake.line().wait_lines(8));
    std::string expected = ":SOUR:VOLT:LEV?\n";
    for (const auto &c : kInit) expected += c + "\n";
    // The set-point is asked for before anything else, since its value decides whether the reset
    // may follow.
    EXPECT_EQ(fake.line().raw(), expected); // bare LF over TCP
    // Again on the open line, now driving -150 V: no reset.
    fake.set_setpoint(-150);
    fake.line().clear();
    EXPECT_EQ(ko("ke2410 config"), "# 127.0.0.1:" + std::to_string(fake.line().port()) +
                                       " is already open\n"
                                       "# Warning : Output is driving a voltage, not performing a "
                                       "reset, wind Vbias down gently first\n* 0\n");
    // The query is the only line sent, so the warning really stands in place of the reset.
    EXPECT_EQ(fake.line().texts(), std::vector<std::string>{":SOUR:VOLT:LEV?"});
}

TEST(Ke2410, ConfigOnASerialLine) {
    FakeKe2410 fake(FakeLine::Kind::pty);
    InstrumentServer ko;
    const std::string path = fake.line().slave_path();
    EXPECT_EQ(ko("ke2410 config port '" + path + "'"), "# Opened " + path + "\n* 0\n");
    EXPECT_TRUE(fake.line().wait_lines(8));
    // The same commands as over TCP, but the terminal's ONLCR adds a carriage return to each line
    // end.
    std::string expected = ":SOUR:VOLT:LEV?\r\n";
    for (const auto &c : kInit) expected += c + "\r\n";
    EXPECT_EQ(fake.line().raw(), expected);
    termios t{};
    ASSERT_EQ(tcgetattr(fake.line().slave_fd(), &t), 0);
    EXPECT_EQ(t.c_cflag, static_cast<tcflag_t>(B9600 | CS8 | CREAD | CLOCAL));
    // IXON lets the instrument pause the server's output with XOFF and resume it with XON. Those
    // are the bytes 0x13 and 0x11 checked below.
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNPAR | IGNCR | IXON));
    EXPECT_EQ(t.c_oflag, static_cast<tcflag_t>(OPOST | ONLCR));
    EXPECT_EQ(t.c_cc[VSTART], 0x11);
    EXPECT_EQ(t.c_cc[VSTOP], 0x13);
    EXPECT_EQ(t.c_cc[VEOF], 4);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    // Voltage, current and time, in the order the reset asked for; a plain get returns the first.
    fake.set_read_reply("-150,-2e-09,1234.5");
    // With the output off the get would be refused before it asked for a reading.
    fake.set_output(1);
    EXPECT_EQ(ko("ke2410 get"), "* -150\n");
}

TEST(Ke2410, ConfigFailuresLeaveTheLineClosed) {
    InstrumentServer ko;
    // A port that nobody listens on, so the connection is refused at once, which is errno 111 on
    // Linux.
    const int closed_port = free_tcp_port();
    const std::string reply =
        ko("ke2410 config ip-addr '127.0.0.1' ip-port " + std::to_string(closed_port));
    // Only the start is compared, because the system's own description of the error follows.
    EXPECT_TRUE(reply.starts_with("! Error: socket connect failed errno=111, ")) << reply;
    // Names under .invalid are reserved and never resolve, so the look-up fails on any network.
    EXPECT_EQ(ko("ke2410 config ip-addr 'no.such.host.invalid'"),
              "! Error looking up host name no.such.host.invalid\n* -1\n");
    // A port past 16 bits is refused, not cut to another one.
    EXPECT_EQ(
        ko("ke2410 config ip-addr '127.0.0.1' ip-port " + std::to_string(closed_port + 65536)),
        "! ERROR: IP port should be in range 1..65535, not " + std::to_string(closed_port + 65536) +
            "\n* -1\n");
    EXPECT_EQ(ko("ke2410 config ip-addr '127.0.0.1' ip-port -5"),
              "! ERROR: IP port should be in range 1..65535, not -5\n* -1\n");
    EXPECT_EQ(ko("ke2410 config port '/nonexistent/tty'"),
              "! ERROR could not open ttyS0 errorno=2, descr=No such file or directory\n* -1\n");
    // After all these failures no line is open, so commands that need one are refused.
    EXPECT_EQ(ko("ke2410 enable 1"), "! ERROR: Please open TTY using ke2410 config first\n* -1\n");
    EXPECT_EQ(ko("ke2410 get"), "! ERROR: Please open TTY using ke2410 config first\n* nan\n");
}

TEST(Ke2410, SoftwareLimitsGuardEveryVoltage) {
    Opened o;
    // A single limit makes a range with zero: -500 gives -500..0 and 100 gives 0..100. Two limits
    // are taken as lower and upper, and may be equal. Each accepted limit replaces the range
    // before it, while a refused one leaves it alone.
    expect_replies(
        *o.ko.session,
        {
            {"ke2410 set 10", "! ERROR: Please specify the software voltage limits first using "
                              "ke2410 set-limit\n* -1\n"},
            {"ke2410 set-limit 100 -500",
             "! ERROR: Expecting min < max but got min=100, max=-500\n* -1\n"},
            {"ke2410 set-limit -500", "# Setting software V limits : -500 <= Vset <= 0\n* 0\n"},
            {"ke2410 set -500.5", "! ERROR: Requested voltage -500.5  not within range -500 <= "
                                  "vset <= 0\n* -1\n"},
            {"ke2410 set 1", "! ERROR: Requested voltage 1  not within range -500 <= vset <= "
                             "0\n* -1\n"},
            {"ke2410 set 1 i ramp", "! ERROR: Please specify at most one qualifier\n* -1\n"},
            {"ke2410 set-limit 100", "# Setting software V limits : 0 <= Vset <= 100\n* 0\n"},
            {"ke2410 set-limit -500 100", "# Setting software V limits : -500 <= Vset <= 100\n* "
                                          "0\n"},
            {"ke2410 set-limit 7 7", "# Setting software V limits : 7 <= Vset <= 7\n* 0\n"},
        });
    // Limits are kept in the server and refused voltages stop there, so the instrument has seen
    // nothing yet.
    EXPECT_TRUE(o.sent().empty());
    // The last accepted range was 7..7, which would refuse the -500 that follows.
    o.ko("ke2410 set-limit -500");
    // With the output off a non-zero level warns; 0 V needs no limits.
    EXPECT_EQ(o.ko("ke2410 set -500 no-slew"),
              "# WARNING : Setting output, but output not enabled. Is this what you want?\n* 0\n");
    EXPECT_EQ(o.ko("ke2410 set 0 no-slew"), "* 0\n");
    o.expect_sent(std::vector<std::string>{":OUTP:STAT?", ":SOUR:VOLT:LEV -500", ":OUTP:STAT?",
                                           ":SOUR:VOLT:LEV 0"});
    // Within a volt of the set-point the target is sent at once.
    o.fake.set_output(1);
    // The range becomes 0..1. The set-point is 0 from the line before, so 0.8 is less than a volt
    // away and needs no step in between.
    o.ko("ke2410 set-limit 1");
    o.fake.line().clear();
    EXPECT_EQ(o.ko("ke2410 set 0.8"), "* 0\n");
    o.expect_sent({":OUTP:STAT?", ":SOUR:VOLT:LEV?", ":SOUR:VOLT:LEV 0.8"});
}

// A value that is not a finite number is refused before anything is sent:
// a limit or a voltage of NaN would otherwise pass every range check, so
// that any voltage could be driven afterwards.
TEST(Ke2410, ValuesThatAreNotFiniteAreRefused) {
    Opened o;
    EXPECT_EQ(o.ko("ke2410 set-limit -500 100"),
              "# Setting software V limits : -500 <= Vset <= 100\n* 0\n");
    // The percent sign marks where each bad value goes, so every argument is tried with NaN and
    // with both infinities.
    const struct {
        std::string line;
        std::string what; // the argument's name in the refusal
    } cases[] = {
        {"ke2410 set-limit %", "voltage limit"},
        {"ke2410 set-limit -10 %", "voltage limit"},
        {"ke2410 set-limit % 10", "voltage limit"},
        {"ke2410 set-mode v %", "voltage"},
        {"ke2410 set-mode v %  bipolar", "voltage"},
        {"ke2410 set-mode i %", "current"},
        {"ke2410 set-mode v 10.0 ui %", "current"},
        {"ke2410 set %", "value"},
        {"ke2410 set % no-slew", "value"},
        {"ke2410 set % i", "value"},
        {"ke2410 set % ramp", "value"},
    };
    for (const auto &c : cases) {
        // The session works out 0.0/0.0 itself, and 1e999 is too large for a double and becomes
        // infinity. The second string is how the refusal shows the value.
        for (const auto &[value, shown] :
             {std::pair{"(0.0/0.0)", "nan"}, {"1e999", "inf"}, {"-1e999", "-inf"}}) {
            std::string line = c.line;
            line.replace(line.find('%'), 1, value);
            SCOPED_TRACE(line);
            std::string reply = o.ko(line);
            // The sign of a NaN from 0.0/0.0 depends on the processor, so "-nan" is cut to "nan"
            // before the comparison. The text "-inf" is left as it is, since there the sign
            // matters.
            if (reply.find("-nan") != std::string::npos) reply.erase(reply.find("-nan"), 1);
            EXPECT_EQ(reply, "! ERROR: " + c.what + " should be a finite number, not " + shown +
                                 "\n* -1\n");
        }
    }
    // Nothing went to the instrument, and the limits are those set before.
    EXPECT_TRUE(o.sent().empty());
    // 101 is just past the old upper limit, so this refusal shows that none of the bad values
    // replaced the range.
    EXPECT_EQ(o.ko("ke2410 set 101"),
              "! ERROR: Requested voltage 101  not within range -500 <= vset <= 100\n* -1\n");
}

TEST(Ke2410, SetRampsOneVoltPerSecond) {
    Opened o;
    o.fake.set_output(1);
    o.ko("ke2410 set-limit -500");
    const std::string reply = o.ko("ke2410 set -3");
    // Each step on the way is reported with its level and the target, but the target itself is
    // not: going from 0 to -3 prints -1 and -2 only.
    EXPECT_EQ(crlf_to_lf(reply), "@ -1 -3 'Vbias'\n@ -2 -3 'Vbias'\n* 0\n");
    // Five lines: the output state, the set-point and the three levels. The last level has no
    // reply, so it has to be waited for.
    ASSERT_TRUE(o.fake.line().wait_lines(5));
    const auto lines = o.fake.line().lines();
    std::vector<std::string> levels;
    std::vector<std::chrono::steady_clock::time_point> times;
    for (const auto &l : lines)
        if (l.text.starts_with(":SOUR:VOLT:LEV ")) {
            // The prefix ends in a space, which keeps the query ":SOUR:VOLT:LEV?" out of the list.
            levels.push_back(l.text);
            times.push_back(l.time);
        }
    ASSERT_EQ(levels, (std::vector<std::string>{":SOUR:VOLT:LEV -1", ":SOUR:VOLT:LEV -2",
                                                ":SOUR:VOLT:LEV -3"}));
    for (int k : {1, 2}) {
        const auto gap = times[k] - times[k - 1];
        // The times are taken where the fake receives the lines, so a gap may come out a little
        // under a second; the upper bound leaves room for a loaded machine.
        EXPECT_GE(gap, 950ms);
        EXPECT_LE(gap, 2000ms);
    }
    // no-slew sends only the target.
    o.fake.line().clear();
    EXPECT_EQ(o.ko("ke2410 set -10 no-slew"), "* 0\n");
    // The set-point is not even asked for, because the distance no longer matters: the level goes
    // from -3 to -10 in one step.
    o.expect_sent(std::vector<std::string>{":OUTP:STAT?", ":SOUR:VOLT:LEV -10"});
}

TEST(Ke2410, SetModeChoosesProtectionRangeAndLimits) {
    Opened o;
    struct Case {
        std::string args;
        std::string v; // as printed
        std::string prot;
        std::string range;
        std::string limits; // "lower upper" through the range check of `set`
    };
    // The range is the size of the voltage without its sign. The hard limit is a fixed level at or
    // above it, so 40.5 gives 100, 250 gives 300 and 500 gives 500, while 500.1 lies past the last
    // level and gives NONE. The sign picks the side of the software range, and bipolar opens both.
    const std::vector<Case> cases = {
        {"v 250.0", "250", "300", "250", "0 <= vset <= 250"},
        {"v -250.0 bipolar", "-250", "300", "250", "-250 <= vset <= 250"},
        {"v -250.0", "-250", "300", "250", "-250 <= vset <= 0"},
        {"v 500.0", "500", "500", "500", "0 <= vset <= 500"},
        {"v 500.1", "500.1", "NONE", "500.1", "0 <= vset <= 500.1"},
        {"v 20.0", "20", "20", "20", "0 <= vset <= 20"},
        {"v 40.5", "40.5", "100", "40.5", "0 <= vset <= 40.5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        o.fake.line().clear();
        EXPECT_EQ(o.ko("ke2410 set-mode " + c.args), "# Set Software voltage limit=" + c.v +
                                                         ", Hard Limit=" + c.prot +
                                                         ", Range=" + c.range + "\n* 0\n");
        o.expect_sent(std::vector<std::string>{":SOUR:FUNC VOLT", ":SOUR:VOLT:MODE FIXED",
                                               ":SOUR:VOLT:PROT " + c.prot,
                                               ":SOUR:VOLT:RANG " + c.range, ":SOUR:VOLT:PROT?",
                                               ":SOUR:VOLT:RANG?", ":SOUR1:CLE:AUTO OFF"});
        // 1000 V lies outside the range of every case, so the refusal prints the range that
        // set-mode left behind, with no voltage driven.
        EXPECT_EQ(o.ko("ke2410 set 1000 no-slew"),
                  "! ERROR: Requested voltage 1000  not within range " + c.limits + "\n* -1\n");
    }
    // The current compliance.
    o.fake.line().clear();
    // The argument is in microamperes and the command in amperes: 10 becomes 1e-05. No voltage was
    // given, so no voltage protection or range is sent, and auto-off is what turns the last
    // command from OFF to ON.
    EXPECT_EQ(o.ko("ke2410 set-mode ui 10.0 auto-off"),
              "# User requested Current Limit=1e-05 A =10 uA. Protection=1e-05, Range=1e-4\n* 0\n");
    o.expect_sent(std::vector<std::string>{":SOUR:FUNC VOLT", ":SOUR:VOLT:MODE FIXED",
                                           ":SENS:CURR:PROT 1e-05", ":SENS:CURR:PROT:RSYN OFF",
                                           ":SENS:CURR:RANG:AUTO 1", ":SENS:CURR:PROT?",
                                           ":SENS:CURR:RANG?", ":SOUR1:CLE:AUTO ON"});
    o.fake.line().clear();
    EXPECT_EQ(o.ko("ke2410 set-mode i 0.001 ui 10.0"),
              "! ERROR: Please specify onpy one of current in A or uA\n* -1\n");
    // Refused before anything is sent.
    EXPECT_TRUE(o.sent().empty());
    // A current source: one command, and no current ranges until a voltage mode.
    o.fake.line().clear();
    EXPECT_EQ(o.ko("ke2410 set-mode current v 100.0"), "* 0\n");
    o.expect_sent(std::vector<std::string>{":SOUR:FUNC CURRENT"});
    // The server remembers the source mode and refuses this by itself.
    EXPECT_EQ(o.ko("ke2410 set-i-range i10uA"), "! ERROR: Cannot set current measurement range "
                                                "when working as a current soucre\n* -1\n");
    o.ko("ke2410 set-mode");
    // The lines were not cleared after the current mode was chosen, so its command comes first.
    // Nothing stands between it and the next mode, which proves that the refused range sent
    // nothing.
    o.expect_sent(
        {":SOUR:FUNC CURRENT", ":SOUR:FUNC VOLT", ":SOUR:VOLT:MODE FIXED", ":SOUR1:CLE:AUTO OFF"});
    o.fake.line().clear();
    // With the ramp qualifier, set changes the hard voltage limit and not the output: -1100 is
    // still accepted, 1200 is not, and 10.7 is cut to 10. With i it changes the current limit, 5
    // microamperes becoming 5e-06 A, and wait and no-slew make no difference to that.
    expect_replies(
        *o.ko.session,
        {
            {"ke2410 set-i-range i10uA", "* 0\n"},
            {"ke2410 set-i-range auto", "* 0\n"},
            {"ke2410 set-i-range i1uA i1A", "! ERROR: Please specify one qualifier\n* "
                                            "-1\n"},
            {"ke2410 set-v-range v2V", "* 0\n"},
            {"ke2410 set-v-range auto", "! ERROR: Please specify one qualifier\n* -1\n"},
            {"ke2410 set-src-v-limit v100V", "* 0\n"},
            {"ke2410 set-src-v-limit none", "* 0\n"},
            {"ke2410 set-src-v-limit v20V v40V", "! ERROR: Please specify one qualifier\n* -1\n"},
            {"ke2410 set 1200 ramp", "! ERROR: Expected voltage limit in range -1100 "
                                     "to 1100, not 1200\n* -1\n"},
            {"ke2410 set -1100 ramp", "* 0\n"},
            {"ke2410 set 10.7 ramp", "* 0\n"},
            {"ke2410 set 5 i", "* 0\n"},
            {"ke2410 set 5 wait no-slew i", "* 0\n"},
        });
    // A fixed current range first turns the automatic one off. The refused lines leave no trace in
    // this list.
    o.expect_sent(std::vector<std::string>{
        ":SENSE:CURR:RANG:AUTO 0 ", ":SENSE:CURR:RANG 10e-6 ", ":SENSE:CURR:RANG:AUTO 1 ",
        ":SENSE:CURR:RANG:AUTO ON ", ":SOUR:VOLT:RANG 2 ", ":SOUR:VOLT:PROT 100 ",
        ":SOUR:VOLT:PROT NONE ", ":SOUR:VOLT:PROT -1100", ":SOUR:VOLT:PROT 10",
        ":SENS:CURR:PROT:LEV 5e-06 ", ":SENS:CURR:PROT:LEV 5e-06 "});
}

TEST(Ke2410, EnableStepsTheLevelToZeroFirst) {
    Opened o;
    // Turning on at this level would put -150 V on the output in one step.
    o.fake.set_setpoint(-150);
    EXPECT_EQ(o.ko("ke2410 enable 1"), "! ERROR: Attempting to step turn on HV supply while "
                                       "output fabs(setpoint) > 1.0. Setting HV to 0\n* 0\n");
    // The level goes to zero before the output goes on, and this order is the whole guard. Despite
    // its error line the command carries on and returns 0.
    o.expect_sent(std::vector<std::string>{":SOUR:VOLT:LEV?", ":OUTP:STAT?", ":SOUR:VOLT:LEV 0",
                                           ":OUTP:STAT 1"});
    // The fake acts on a line before it records it, so once the list above has arrived the state
    // is up to date.
    EXPECT_EQ(o.fake.output(), 1);
    EXPECT_EQ(o.fake.setpoint(), 0);
    // The output is on by now, so the command only notes it.
    EXPECT_EQ(o.ko("ke2410 enable 1"), "# Note Output state is already 1\n* 0\n");
    o.ko("ke2410 enable 0");
    // The command ends with a write that has no reply: wait for the line itself
    // (the fake acts on a line before it records it), so that it cannot arrive
    // after the clear below.
    EXPECT_TRUE(eventually([&] {
        const auto sent = o.sent();
        return std::find(sent.begin(), sent.end(), ":OUTP:STAT 0") != sent.end();
    }));
    EXPECT_EQ(o.fake.output(), 0);
    // Half a volt is under the 1.0 of the guard, so the output goes on with the level left as it
    // is.
    o.fake.set_setpoint(0.5);
    o.fake.line().clear();
    EXPECT_EQ(o.ko("ke2410 enable 1"), "* 0\n");
    o.expect_sent(std::vector<std::string>{":SOUR:VOLT:LEV?", ":OUTP:STAT?", ":OUTP:STAT 1"});
    EXPECT_EQ(o.ko("ke2410 enable 2"), "! ERROR: Expected on flag to be 0 or 1, not 2\n* -1\n");
}

TEST(Ke2410, GetReadsValuesAndStoresThemInVariables) {
    Opened o;
    expect_replies(
        *o.ko.session,
        {
            {"ke2410 get", "! ERROR: Power supply is disabled, READ? would fail\n* nan\n"},
            {"ke2410 get vs", "! ERROR: Power supply is disabled, READ? would fail\n* "
                              "nan\n"},
        });
    o.fake.set_output(1);
    o.fake.set_setpoint(-149.5);
    o.fake.set_read_reply("-150,-2e-09,1234.5");
    // Currents are read in amperes and printed in microamperes, so -2e-09 becomes -0.002. The
    // set-point is a value of its own, -149.5 beside the measured -150. With var one command
    // stores voltage, current and set-point under the given name.
    expect_replies(*o.ko.session,
                   {
                       {"ke2410 get", "* -150\n"},
                       {"ke2410 get v", "* -150\n"},
                       {"ke2410 get i", "* -0.002\n"},
                       {"ke2410 get vs", "* -149.5\n"},
                       {"ke2410 get vl", "* 20\n"},
                       {"ke2410 get il", "* 105\n"},
                       {"ke2410 get v i", "! ERROR: Please specify at most one qualifier\n* nan\n"},
                       {"ke2410 get var 'bias'", "* 0\n"},
                       {"%bias.v", "* -150\n"},
                       {"%bias.i", "* -0.002\n"},
                       {"%bias.vs", "* -149.5\n"},
                   });
    // A reading without its comma is refused.
    o.fake.set_read_reply("-150");
    EXPECT_EQ(o.ko("ke2410 get i"),
              "! ERROR: KE2410 on 127.0.0.1:" + std::to_string(o.fake.line().port()) +
                  " answered ':READ?' with '-150', not a reading\n* nan\n");
}

TEST(Ke2410, RawLinesAndTheErrorQueue) {
    Opened o;
    // Flow-control bytes and carriage returns never reach the reply.
    o.fake.set_decoration("\r\x13\x11\x11", "\x11\x13\r\r");
    // A line without a question mark gets no reply, so send returns an empty string at once and
    // does not run into the time-out. The "%d" has to arrive unchanged, which it would not if the
    // text were used as a format. A line of 99 characters is one too long.
    expect_replies(
        *o.ko.session,
        {
            {"ke2410 send '*IDN?'", "* \"KEITHLEY INSTRUMENTS INC.,MODEL 2410,1234567,C30\"\n"},
            {"ke2410 send ':SYST:BEEP 100, 1'", "* \"\"\n"},
            {"ke2410 send ':DISP:TEXT \"50%d\"'", "* \"\"\n"},
            {"ke2410 read-error", "# KE2410 message:'0,\"No error\"'\n* \"0,\"No error\"\"\n"},
            {"ke2410 read-error clear", "# KE2410 message:'0,\"No error\"'\n* \"0,\"No "
                                        "error\"\"\n"},
            {"ke2410 send '" + std::string(99, 'A') + "'",
             "! ERROR: Command too long (99 characters, at most 98)\n* (null)\n"},
        });
    // The overlong line is absent, so it was refused whole and not sent cut short. With clear, the
    // queue is read first and emptied afterwards.
    o.expect_sent(std::vector<std::string>{"*IDN?", ":SYST:BEEP 100, 1", ":DISP:TEXT \"50%d\"",
                                           ":STAT:QUE?", ":STAT:QUE?", ":STAT:CLE"});
}

TEST(Ke2410, ASilentGoneOrTalkativeInstrumentGivesAnErrorLine) {
    Opened o({"KO_INSTRUMENT_TIMEOUT=1"});
    o.fake.set_output(1);
    o.fake.set_next_reply(std::string(150, '1'));
    EXPECT_EQ(o.ko("ke2410 get vs"),
              "! ERROR: Over run receiving data, modify code for longer buffers?\n* nan\n");
    // The next query has to get 3, and not what is left of the 150 ones.
    o.fake.set_setpoint(3);
    EXPECT_EQ(o.ko("ke2410 get vs"), "* 3\n");
    o.fake.set_silent(true);
    EXPECT_EQ(o.ko("ke2410 get vs"),
              "! ERROR: No reply from KE2410 on 127.0.0.1:" + std::to_string(o.fake.line().port()) +
                  " within 1 s\n* nan\n");
    // A time-out leaves the connection open, so the query works again without a new config.
    o.fake.set_silent(false);
    EXPECT_EQ(o.ko("ke2410 get vs"), "* 3\n");
    // The fake closes the connection in place of an answer. That is reported at once as a closed
    // line, not as a time-out.
    o.fake.hang_up_next();
    EXPECT_EQ(o.ko("ke2410 get vs"), "! ERROR: KE2410 closed the line\n* nan\n");
}

TEST(Ke2410, ConfigOpensALinkWhosePeerWentAwayAgain) {
    Opened o({"KO_INSTRUMENT_TIMEOUT=1"});
    const std::string name = "127.0.0.1:" + std::to_string(o.fake.line().port());
    o.fake.set_output(1);
    o.fake.set_setpoint(3);
    // The instrument closes its end; the fake listens again for a new one.
    o.fake.hang_up_next();
    EXPECT_EQ(o.ko("ke2410 get vs"), "! ERROR: KE2410 closed the line\n* nan\n");
    // Config notices the closed connection before using it. The new one finds 3 V on an output
    // that is on, so the reset is left out here as well.
    EXPECT_EQ(o.ko(tcp_config(o.fake)), "# " + name +
                                            " has hung up: closing it and opening it again\n"
                                            "# Connected to Keithley 2410 @ 127.0.0.1\n"
                                            "# Warning : Output is driving a voltage, not "
                                            "performing a reset, wind Vbias down gently first\n"
                                            "* 0\n");
    EXPECT_EQ(o.ko("ke2410 get vs"), "* 3\n");

    // A peer that answers no more without closing (half-open): config
    // closes the link, connects again and carries on with the new one.
    o.fake.set_silent(true);
    EXPECT_EQ(o.ko("ke2410 get vs"),
              "! ERROR: No reply from KE2410 on " + name + " within 1 s\n* nan\n");
    o.fake.set_silent(false);
    o.fake.line().clear();
    const std::string reply = o.ko(tcp_config(o.fake));
    // The fake answers again by now, so config keeps the connection it has, and no second
    // "Connected" appears.
    EXPECT_EQ(reply, "# " + name +
                         " is already open\n# Warning : Output is driving a voltage, "
                         "not performing a reset, wind Vbias down gently first\n* 0\n");
    // With the peer silent for good, config fails and leaves nothing open.
    o.fake.set_silent(true);
    // The old connection gets one time-out and is closed. A new one still connects, since the fake
    // goes on listening, but it times out too and is closed in turn.
    EXPECT_EQ(o.ko(tcp_config(o.fake)),
              "# " + name + " is already open\n! ERROR: No reply from KE2410 on " + name +
                  " within 1 s\n# Closing " + name +
                  "\n# Connected to Keithley 2410 @ 127.0.0.1\n! ERROR: No reply from KE2410 on " +
                  name + " within 1 s\n# Closing " + name + "\n* -1\n");
    EXPECT_EQ(o.ko("ke2410 get vs"), "! ERROR: Please open TTY using ke2410 config first\n* nan\n");
}

TEST(Ke2410, ALateReplyIsNeverTakenAsALaterReading) {
    // A late answer comes after the time-out, and before the time-out of
    // the command after it ends, each by more than a loaded machine may
    // hold the server up.
    const auto bound = 2 * ko_test::kLate;
    const auto late = ko_test::late(bound);
    // The setting takes whole seconds, and the error line repeats the same number.
    const std::string seconds =
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(bound).count());
    const std::string within = " within " + seconds + " s\n* nan\n";
    Opened o({"KO_INSTRUMENT_TIMEOUT=" + seconds});
    o.fake.set_output(1);
    o.fake.set_setpoint(-20);
    // The output state's answer comes after the time-out ...
    o.fake.set_reply_delay(":OUTP:STAT?", late);
    EXPECT_EQ(o.ko("ke2410 get v"), "! ERROR: No reply from KE2410 on 127.0.0.1:" +
                                        std::to_string(o.fake.line().port()) + within);
    o.fake.set_reply_delay(":OUTP:STAT?", std::chrono::milliseconds(0));
    // ... and is never read as the answer to a later query, whether it is
    // still on its way or already waiting when the next command comes.
    for (const bool waiting : {false, true}) {
        SCOPED_TRACE(waiting ? "waiting" : "on its way");
        // A late output state read here as the answer to a new query would give a wrong state or a
        // wrong reading, and every query after it would be one answer behind.
        EXPECT_EQ(o.ko("ke2410 get v"), "* -20\n");
        EXPECT_EQ(o.ko("ke2410 get vs"), "* -20\n");
        o.fake.set_reply_delay(":SOUR:VOLT:LEV?", late);
        // Only the end of the error line is compared; the port before it changes from run to run.
        EXPECT_THAT(o.ko("ke2410 get vs"), testing::HasSubstr(within));
        o.fake.set_reply_delay(":SOUR:VOLT:LEV?", std::chrono::milliseconds(0));
        // Waiting: the fake has sent every answer, the late one too.
        if (waiting) {
            // Without this wait the late set-point is still on its way when the second round
            // starts. With it, that answer already lies unread when the two queries after the loop
            // are sent, so both situations are met.
            EXPECT_TRUE(o.fake.line().wait_answered());
        }
    }
    EXPECT_EQ(o.ko("ke2410 get vs"), "* -20\n");
    EXPECT_EQ(o.ko("ke2410 get v"), "* -20\n");
}

TEST(Ke2410, RepliesOfTheWrongFormFailWithWhatArrived) {
    struct Case {
        std::string command;
        std::string query; // the query whose reply is replaced
        std::string reply;
        std::string shown; // as the error line shows it
        std::string what;
    };
    // The query column also shows what each command asks first: set begins with the output state
    // and enable with the set-point. One bad field spoils a whole reading, even when the voltage
    // asked for is good, and an output state may only be 0 or 1. Control bytes are shown as \x01,
    // and 90 characters are cut to 60.
    const std::vector<Case> cases = {
        {"ke2410 get v", ":READ?", "garbage", "garbage", "a reading"},
        {"ke2410 get v", ":READ?", "-150,abc,1", "-150,abc,1", "a reading"},
        {"ke2410 get i", ":READ?", "-150,,1", "-150,,1", "a reading"},
        {"ke2410 get v", ":READ?", std::string("1\0,2", 4), "1\\x00,2", "a reading"},
        {"ke2410 get vs", ":SOUR:VOLT:LEV?", "ON", "ON", "a number"},
        {"ke2410 get vs", ":SOUR:VOLT:LEV?", "", "", "a number"},
        {"ke2410 get vl", ":SOUR:VOLT:PROT?", "12V", "12V", "a number"},
        {"ke2410 get v", ":OUTP:STAT?", "yes", "yes", "an output state"},
        {"ke2410 get v", ":OUTP:STAT?", "7", "7", "an output state"},
        {"ke2410 set 0", ":OUTP:STAT?", "\x01\x7f", "\\x01\\x7f", "an output state"},
        {"ke2410 enable 1", ":SOUR:VOLT:LEV?", "1.5.3", "1.5.3", "a number"},
        {"ke2410 get v", ":READ?", std::string(90, 'x'), std::string(60, 'x') + "...", "a reading"},
    };
    Opened o;
    const std::string name = "127.0.0.1:" + std::to_string(o.fake.line().port());
    // With the output off, get would stop at the state and not reach the replies that are replaced
    // here.
    o.fake.set_output(1);
    o.fake.set_setpoint(-20);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command + " / " + c.reply);
        o.fake.set_reply_for(c.query, c.reply);
        // Commands that read a value fail with nan, the others with -1.
        const std::string failed = c.command.starts_with("ke2410 get") ? "* nan\n" : "* -1\n";
        EXPECT_EQ(o.ko(c.command), "! ERROR: KE2410 on " + name + " answered '" + c.query +
                                       "' with '" + c.shown + "', not " + c.what + "\n" + failed);
        // Without this the replaced reply would also answer the check below, which itself asks for
        // the state and the set-point.
        o.fake.set_reply_for(c.query, std::nullopt);
        // The server serves on, in step.
        EXPECT_EQ(o.ko("ke2410 get vs"), "* -20\n");
    }
}

TEST(Ke2410, AFirstCtrlCDuringAReadIsNotedAndASecondStopsIt) {
    // While the first ^C stands the command is woken again and again: the
    // read goes on all the same until its reply, or until a second ^C.
    Opened o({"KO_INSTRUMENT_TIMEOUT=20"});
    o.fake.set_setpoint(3);
    o.fake.set_reply_delay(":SOUR:VOLT:LEV?", 3000ms);
    const std::string note = "# Ke2410 read interrupted with ^C, retrying read ^c again to stop\n";
    for (const bool second : {false, true}) {
        SCOPED_TRACE(second ? "two" : "one");
        o.fake.line().clear();
        // The line is sent without waiting for its reply, since the ^C has to come while the
        // command is still running.
        o.ko.session->send_line("ke2410 send ':SOUR:VOLT:LEV?'");
        // Once the fake has the query, the server is past the write and the ^C falls into the
        // read.
        ASSERT_TRUE(o.fake.line().wait_lines(1));
        o.ko.session->send_raw("\x03");
        // Waiting for the note before the second ^C keeps the two apart; sent together they could
        // be taken as one.
        std::string reply = o.ko.session->read_until_contains("retrying read");
        if (second) o.ko.session->send_raw("\x03");
        reply = crlf_to_lf(reply + o.ko.session->read_until("> "));
        // The note appears once, however often the read is woken. With one ^C the answer still
        // arrives after its 3 s, and with two the command ends without a value.
        EXPECT_EQ(reply,
                  note + (second ? "! ERROR: Read stopped with ^C, Hope this is OK\n* (null)\n> "
                                 : "* \"3\"\n> "));
        // After a stopped read the answer is still to come, so each round lets the fake finish
        // sending before it ends.
        ASSERT_TRUE(o.fake.line().wait_answered());
    }
}
