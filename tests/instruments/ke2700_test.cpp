// The `ke2700` commands through a real ko.server session, with a fake
// multimeter on a pseudo-terminal or loopback TCP: the opening sequence,
// ranges and filters byte for byte, measurements and their statistics, raw
// lines, and the mended failures of the exchange.

#include "fake_instruments.h"
#include "instrument_fixture.h"
#include "ko_test/eventually.h"
#include "ko_test/timing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

using namespace ko_test;

namespace {

const std::vector<std::string> kOpen = {"",
                                        "",
                                        "*RST",
                                        "TRAC:CLE",
                                        "*RST",
                                        "SYST:AZER:STAT ON",
                                        "SYST:LSYN:STAT ON",
                                        "INIT:CONT 0",
                                        "FUNC 'VOLT:DC'",
                                        "FORM:ELEM READ",
                                        "VOLT:DC:RANG 10"};

// A multimeter on TCP, opened (with the card when asked), its lines cleared.
struct Opened {
    FakeKe2700 fake{FakeLine::Kind::tcp};
    InstrumentServer ko;
    explicit Opened(const std::string &more = "", std::vector<std::string> env = {})
        : ko(std::move(env)) {
        EXPECT_EQ(ko("ke2700 open ip-addr '127.0.0.1' ip-port " +
                     std::to_string(fake.line().port()) + more),
                  "# Connected to Keithley 2700 @ 127.0.0.1\n* 0\n");
        EXPECT_TRUE(fake.line().wait_lines(kOpen.size() + (more.empty() ? 0 : 1)));
        fake.line().clear();
    }
    void expect_sent(const std::vector<std::string> &expected) {
        EXPECT_EQ(sent_lines(fake.line(), expected.size()), expected);
    }
};

} // namespace

TEST(Ke2700, OpenOnASerialLineAtEitherBaudRate) {
    FakeKe2700 fake(FakeLine::Kind::pty);
    InstrumentServer ko;
    const std::string path = fake.line().slave_path();
    EXPECT_EQ(ko("ke2700 open port '" + path + "'"), "# Opened " + path + "\n* 0\n");
    ASSERT_TRUE(fake.line().wait_lines(kOpen.size()));
    std::string expected;
    for (const auto &c : kOpen) expected += c + "\r"; // CR only
    EXPECT_EQ(fake.line().raw(), expected);
    termios t{};
    ASSERT_EQ(tcgetattr(fake.line().slave_fd(), &t), 0);
    EXPECT_EQ(t.c_cflag, static_cast<tcflag_t>(B19200 | CS8 | CREAD | CLOCAL));
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNPAR | IGNCR | IXON));
    EXPECT_EQ(t.c_oflag, static_cast<tcflag_t>(OPOST | ONLCR));
    EXPECT_EQ(t.c_cc[VSTART], 0x11);
    EXPECT_EQ(t.c_cc[VSTOP], 0x13);
    EXPECT_TRUE(t.c_lflag & ICANON);
    // Open again on the open line: the meter is asked whether it still
    // answers, then the sequence runs again, with the card.
    fake.line().clear();
    EXPECT_EQ(ko("ke2700 open port '" + path + "' ke7700"),
              "# " + path + " is already open\n* 0\n");
    std::vector<std::string> with_card = {"*IDN?"};
    with_card.insert(with_card.end(), kOpen.begin(), kOpen.end());
    with_card.push_back("ROUT:OPEN:ALL");
    EXPECT_EQ(sent_lines(fake.line(), with_card.size()), with_card);
    EXPECT_EQ(ko("ke2700 close"), "# Closed " + path + "\n* 0\n");
    EXPECT_EQ(ko("ke2700 close"), "# " + path + " is not open\n* 0\n");
    EXPECT_EQ(ko("ke2700 open port '" + path + "' b9600"), "# Opened " + path + "\n* 0\n");
    ASSERT_EQ(tcgetattr(fake.line().slave_fd(), &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    fake.set_readings("0.25");
    EXPECT_EQ(ko("ke2700 measure"), "# Received : 0.25 \n# mean = 0.25000000, std dev= "
                                    "0.00000000\n* 0\n");
}

TEST(Ke2700, OpenOverTcpAndItsFailures) {
    Opened o;
    const std::string again = o.ko("ke2700 open ip-addr '127.0.0.1'");
    EXPECT_TRUE(again.starts_with("# Warning RS-232 path or ethernet socket already open at path "))
        << again;
    EXPECT_TRUE(again.ends_with("* 0\n")) << again;
    {
        // A peer that falls silent without closing: open asks, gives up
        // within the bound, and connects afresh.
        Opened quiet("", {"KO_INSTRUMENT_TIMEOUT=1"});
        const std::string peer = "127.0.0.1:" + std::to_string(quiet.fake.line().port());
        quiet.fake.set_silent(true);
        const std::string reopened = quiet.ko("ke2700 open ip-addr '127.0.0.1' ip-port " +
                                              std::to_string(quiet.fake.line().port()));
        EXPECT_TRUE(reopened.starts_with("! ERROR: No reply from KE2700 on " + peer +
                                         " within 1 s\n# Closing " + peer +
                                         "\n# Connected to Keithley 2700 @ 127.0.0.1\n"))
            << reopened;
    }

    InstrumentServer ko;
    EXPECT_EQ(ko("ke2700 measure"), "# /dev/ttyS0 is not open\n* -1\n");
    // No line before the first open.
    EXPECT_EQ(ko("ke2700 set-filter"),
              "! ERROR: KE2700 is not open: use ke2700 open first\n* -1\n");
    EXPECT_EQ(ko("ke2700 set-range dc-1V"), "! ERROR Failed to write to KE2700: retval=-1, "
                                            "errorno=9, descr=Bad file descriptor\n"
                                            "! setup failed\n* -1\n");
    // set-range chose the function even though the send failed; the
    // filter still has no line to go to.
    EXPECT_EQ(ko("ke2700 set-filter"),
              "! ERROR: KE2700 is not open: use ke2700 open first\n* -1\n");
    const std::string refused =
        ko("ke2700 open ip-addr '127.0.0.1' ip-port " + std::to_string(free_tcp_port()));
    EXPECT_TRUE(refused.starts_with("! Error: socket connect failed errno=111, ")) << refused;
    // A port past 16 bits is refused, not cut to another one (the fake's).
    const std::string past = std::to_string(o.fake.line().port() + 65536);
    EXPECT_EQ(ko("ke2700 open ip-addr '127.0.0.1' ip-port " + past),
              "! ERROR: IP port should be in range 1..65535, not " + past + "\n* -1\n");
}

TEST(Ke2700, RangesAndFiltersSendTheInstrumentsCommands) {
    Opened o;
    struct Case {
        std::string args;
        std::string reply;
        std::vector<std::string> sent;
    };
    const std::vector<Case> cases = {
        {"set-range dc-10V dc-1V",
         "! ERROR: Please specify at most 1 voltage or current range\n* -1\n",
         {}},
        {"set-range", "* 0\n", {":FUNC 'VOLT:DC'", ":VOLT:DC:RANG:AUTO ON"}},
        {"set-range dc-10V", "* 0\n", {":FUNC 'VOLT:DC'", ":VOLT:DC:RANG 10"}},
        {"set-range dc-20mA", "* 0\n", {":FUNC 'CURR:DC'", ":CURR:DC:RANG 0.02"}},
        {"set-range ac-10V freq", "* 0\n", {":FUNC 'FREQ'", ":VOLT:AC:RANG 10"}},
        {"set-range r-10k four-wire", "* 0\n", {":FUNC 'FRES'", ":FRES:RANG 10E3"}},
        // Without a reading type the filter acts on the present function.
        {"set-filter", "* 0\n", {":FRES:NPLC 5.000000", ":FRES:AVER:STATE OFF"}},
        {"set-filter acv fast",
         "* 0\n",
         {":VOLT:AC:NPLC 1.000000", ":VOLT:AC:DET:BAND 300", ":VOLT:AC:AVER:STATE OFF"}},
        {"set-filter aci bw 30", "* 0\n", {":CURR:AC:DET:BAND 30", ":CURR:AC:AVER:STATE OFF"}},
        {"set-filter freq medium", "* 0\n", {":FREQ:APER 0.100000", ":FREQ:AVER:STATE OFF"}},
        {"set-filter period", "* 0\n", {":PER:APER 1.000000", ":PER:AVER:STATE OFF"}},
        {"set-filter dcv ave-count 10 ave-window 0.5 moving",
         "* 0\n",
         {":VOLT:DC:NPLC 5.000000", ":VOLT:DC:AVER:TCON MOV", ":VOLT:DC:AVER:WIND 0.500000",
          ":VOLT:DC:AVER:COUN 10", ":VOLT:DC:AVER:STATE ON"}},
        {"set-filter res ave-count 3",
         "* 0\n",
         {":RES:NPLC 5.000000", ":RES:AVER:TCON REP", ":RES:AVER:WIND 0.000000", ":RES:AVER:COUN 3",
          ":RES:AVER:STATE ON"}},
        {"set-filter dcv ave-count 1",
         "* 0\n",
         {":VOLT:DC:NPLC 5.000000", ":VOLT:DC:AVER:STATE OFF"}},
        {"set-filter dcv nplc 2.0 aper 0.5",
         "# WARNING: Normally specify either NPLC or aperture\n* 0\n",
         {":VOLT:DC:NPLC 2.000000", ":VOLT:DC:APER 0.500000", ":VOLT:DC:AVER:STATE OFF"}},
        {"set-filter dcv slow fast",
         "! ERROR: Please specify at most 1 of fast, meduim or slow\n* -1\n",
         {}},
        {"set-filter cont slow fast", "* 0\n", {":CONT:NPLC 0.010000", ":CONT:AVER:STATE OFF"}},
        {"set-filter dcv acv",
         "! ERROR: Please specify at most 1 of reading type qualifier\n* -1\n",
         {}},
        {"set-filter temp", "! ERROR: Function TEMP not supported yet\n* -1\n", {}},
        // A setting that is not a finite number is refused before anything is sent.
        {"set-filter dcv nplc 1e999",
         "! ERROR: nplc should be a finite number, not inf\n* -1\n",
         {}},
        {"set-filter freq aper -1e999",
         "! ERROR: aper should be a finite number, not -inf\n* -1\n",
         {}},
        {"set-filter dcv ave-count 10 ave-window 1e999",
         "! ERROR: ave-window should be a finite number, not inf\n* -1\n",
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args);
        o.fake.line().clear();
        EXPECT_EQ(o.ko("ke2700 " + c.args), c.reply);
        o.expect_sent(c.sent);
    }
}

TEST(Ke2700, MeasureGivesTheStatisticsOfABurst) {
    Opened o(" ke7700");
    o.fake.set_readings("1,2,3,4");
    expect_replies(
        *o.ko.session,
        {
            {"ke2700 measure samples 4 channel 10 var 'dmm'",
             "# Received : 1,2,3,4 \n# mean = 2.50000000, std dev= 1.11803399\n* 0\n"},
            {"%dmm.mean", "* 2.5\n"},
            {"%dmm.stddev", "* 1.11803\n"},
            {"ke2700 get-mean", "* 2.5\n"},
            {"ke2700 get-stdev", "* 1.11803\n"},
            {"ke2700 measure samples 51", "! ERROR sample range is 1..50 not 51\n* -1\n"},
            {"ke2700 measure channel 8", "! ERROR channel range is 9..10 not 8\n* -1\n"},
        });
    o.expect_sent({"ROUT:CLOS (@110)", "SAMP:COUN 4", "READ?"});
    o.fake.line().clear();
    o.fake.set_readings("1,2,3");
    EXPECT_EQ(o.ko("ke2700 measure samples 5"),
              "# Received : 1,2,3 \n# Warning : samples requested 5 != samples received 3\n"
              "# mean = 2.00000000, std dev= 0.81649658\n* 0\n");
    o.expect_sent({"ROUT:CLOS (@109)", "SAMP:COUN 5", "READ?"});
    o.fake.set_readings("");
    EXPECT_EQ(o.ko("ke2700 measure"),
              "# Received :  \n# Warning : samples requested 1 != samples received 0\n"
              "# mean = nan, std dev= nan\n* 0\n");
    EXPECT_EQ(o.ko("ke2700 get-mean"), "* nan\n");
    // More than 100 readings: the first 100 count.
    std::string many;
    for (int k = 0; k < 101; ++k) many += (k ? "," : "") + std::string(k < 100 ? "1" : "1000");
    o.fake.set_readings(many);
    const std::string reply = o.ko("ke2700 measure samples 50");
    EXPECT_TRUE(reply.ends_with("# Warning : samples requested 50 != samples received 100\n"
                                "# mean = 1.00000000, std dev= 0.00000000\n* 0\n"))
        << reply;
}

TEST(Ke2700, RawLinesAndTheMendedFailures) {
    Opened o("", {"KO_INSTRUMENT_TIMEOUT=1"});
    o.fake.set_readings("1.5,\x11\x13"
                        "2.5");
    expect_replies(*o.ko.session,
                   {
                       {"ke2700 send 'READ?'", "* \"1.5,2.5\"\n"},
                       {"ke2700 send 'SYST:BEEP:STAT 0'", "* \"\"\n"},
                       {"ke2700 send '" + std::string(99, 'B') + "'",
                        "! ERROR: Command too long (99 characters, at most 98)\n* (null)\n"},
                   });
    o.expect_sent({"READ?", "SYST:BEEP:STAT 0"});
    o.fake.set_readings(std::string(1100, '9'));
    EXPECT_EQ(o.ko("ke2700 measure"),
              "! ERROR: Over run receiving data, modify code for longer buffers?\n"
              "! setup failed\n* -1\n");
    o.fake.set_readings("7");
    EXPECT_EQ(o.ko("ke2700 measure"), "# Received : 7 \n# mean = 7.00000000, std dev= "
                                      "0.00000000\n* 0\n");
    o.fake.set_silent(true);
    EXPECT_EQ(o.ko("ke2700 measure"),
              "! ERROR: No reply from KE2700 on 127.0.0.1:" + std::to_string(o.fake.line().port()) +
                  " within 1 s\n! setup failed\n* -1\n");

    InstrumentServer ko;
    EXPECT_EQ(ko("ke2700 open port '/dev/null'"), "# Opened /dev/null\n* 0\n");
    EXPECT_EQ(ko("ke2700 measure"), "! ERROR: KE2700 closed the line\n! setup failed\n* -1\n");
}

TEST(Ke2700, RepliesOfTheWrongFormOrOutOfStepFailWithWhatArrived) {
    using namespace std::chrono_literals;
    struct Case {
        std::string readings; // what "READ?" answers
        std::chrono::milliseconds delay;
        std::string error; // the error lines of `measure`
    };
    Opened o("", {"KO_INSTRUMENT_TIMEOUT=1"});
    const std::string name = "127.0.0.1:" + std::to_string(o.fake.line().port());
    const std::string answered = "! ERROR: KE2700 on " + name + " answered 'READ?' with '";
    const std::vector<Case> cases = {
        {"garbage", 0ms, answered + "garbage', not readings\n"},
        {"1.5,abc", 0ms, answered + "1.5,abc', not readings\n"},
        {"1.5,,2.5", 0ms, answered + "1.5,,2.5', not readings\n"},
        {"1.5,", 0ms, answered + "1.5,', not readings\n"},
        {std::string("1.5\0", 4), 0ms, answered + "1.5\\x00', not readings\n"},
        {"nan", 0ms, answered + "nan', not readings\n"},
        {std::string(120, '8') + "x", 0ms,
         answered + std::string(60, '8') + "...', not readings\n"},
        // A line nobody asked for before the readings.
        {"NOTICE: power\n1.5", 0ms,
         "! ERROR: KE2700 on " + name +
             " sent 'NOTICE: power\\n1.5' as one reply\n! setup failed\n"},
        // Readings that come after the time-out are not the next measurement's.
        {"6.5", 1300ms,
         "! ERROR: No reply from KE2700 on " + name + " within 1 s\n! setup failed\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.readings);
        o.fake.set_readings(c.readings, c.delay);
        EXPECT_EQ(o.ko("ke2700 measure"), c.error + "* -1\n");
        // Readings that did not parse leave no mean behind.
        if (c.error.starts_with(answered)) {
            EXPECT_EQ(o.ko("ke2700 get-mean"), "* nan\n");
        }
        o.fake.set_readings("7");
        EXPECT_EQ(o.ko("ke2700 measure"), "# Received : 7 \n# mean = 7.00000000, std dev= "
                                          "0.00000000\n* 0\n");
    }
    EXPECT_EQ(o.ko("ke2700 close"), "# Closed " + name + "\n* 0\n");
}

TEST(Ke2700, OpenConnectsAgainWhenThePeerHasGone) {
    Opened o("", {"KO_INSTRUMENT_TIMEOUT=1"});
    const std::string port = std::to_string(o.fake.line().port());
    o.fake.hang_up_next();
    EXPECT_EQ(o.ko("ke2700 measure"), "! ERROR: KE2700 closed the line\n! setup failed\n* -1\n");
    EXPECT_EQ(o.ko("ke2700 open ip-addr '127.0.0.1' ip-port " + port),
              "# 127.0.0.1:" + port +
                  " has hung up: closing it and opening it again\n"
                  "# Connected to Keithley 2700 @ 127.0.0.1\n* 0\n");
    o.fake.set_readings("4");
    EXPECT_EQ(o.ko("ke2700 measure"), "# Received : 4 \n# mean = 4.00000000, std dev= "
                                      "0.00000000\n* 0\n");
}

// A serial line whose far end never answers (a port with no device behind
// it): a pseudo-terminal in packet mode, so that the test sees what the
// line was sent and when its output is held.
class DeadLine {
  public:
    DeadLine() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
        EXPECT_GE(master_.get(), 0);
        EXPECT_EQ(::grantpt(master_.get()), 0);
        EXPECT_EQ(::unlockpt(master_.get()), 0);
        slave_ = ::ptsname(master_.get());
        // Raw: a canonical line would drop what does not fit instead of
        // holding it.
        termios raw{};
        EXPECT_EQ(tcgetattr(master_.get(), &raw), 0);
        cfmakeraw(&raw);
        EXPECT_EQ(tcsetattr(master_.get(), TCSANOW, &raw), 0);
        int on = 1;
        EXPECT_EQ(::ioctl(master_.get(), TIOCPKT, &on), 0);
    }
    const std::string &slave() const { return slave_; }

    // The far end sends XOFF: once the line's output is held.
    bool hold() {
        EXPECT_EQ(::write(master_.get(), "\x13", 1), 1);
        return wait([this] { return held_; });
    }
    // Once the line was sent `text` (it is never answered).
    bool received(const std::string &text) {
        return wait([&] { return sent_.find(text) != std::string::npos; });
    }

  private:
    template <typename F> bool wait(F done) {
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                give_up - std::chrono::steady_clock::now());
            pollfd p{master_.get(), POLLIN | POLLPRI, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return false;
            char buf[4096];
            const ssize_t n = ::read(master_.get(), buf, sizeof buf);
            if (n <= 0) return false;
            // A packet is the line's output after a 0, or its flow status.
            if (buf[0] == TIOCPKT_DATA)
                sent_.append(buf + 1, static_cast<std::size_t>(n - 1));
            else if (buf[0] & TIOCPKT_STOP)
                held_ = true;
        }
        return true;
    }
    ko::unique_fd master_;
    std::string slave_;
    std::string sent_;
    bool held_ = false;
};

// Every dialogue on a line that takes nothing, whether nothing answers or
// the far end holds the output, gives its error line and a negative
// result within the instrument time-out, and one whose client leaves stops
// at once, whether it waits to write or to read.
TEST(InstrumentLines, ALineThatTakesNothingEndsEveryDialogue) {
    struct Case {
        std::vector<std::string> before; // run first (their results do not matter)
        std::string line;
        bool held = false;          // the far end then sends XOFF: the line's output waits
        bool logger = false;        // a logger then waits for its reading
        bool fails = true;          // false: it ends well once the logger has given up
        bool may_find_busy = false; // it may also give up, the line still busy
    };
    TempDir logs;
    const std::string log = (logs.path() / "k.log").string();
    // The cases on the line at `path`.
    const auto cases = [&](const std::string &path) {
        const std::string port = "port '" + path + "'";
        const std::string logging = "ke2700 start-log '" + log + "' period 1";
        return std::vector<Case>{
            {{}, "iseg config " + port},
            {{}, "iseg config " + port + " debug"},
            {{}, "ke2410 config " + port},
            {{"ke2700 open " + port}, "ke2700 set-range freq", true},
            {{"ke2700 open " + port}, "ke2700 set-range 2", true},
            // The logger waits for its reading: a measurement waits for the line.
            {{"ke2700 open " + port, logging}, "ke2700 measure var 'm'", false, true},
            // A new start ends the logger that waits for its reading first.
            {{"ke2700 open " + port, logging},
             "ke2700 start-log '" + log + "' channel 3",
             false,
             true},
            // Closing waits for the logger's reading, within bounds.  (Its
            // query is not waited for: the close waits for the line no
            // longer than the reading may last, so on a loaded machine,
            // where the logger can be held up past that, it may give up
            // first, saying so.)
            {{"ke2700 open " + port, logging}, "ke2700 close", false, false, false, true},
        };
    };
    // The state the case's line is to be in: a held output, or a logger
    // waiting for its reading.
    const auto prepare = [](const Case &c, DeadLine &line) {
        if (c.held) {
            EXPECT_TRUE(line.hold());
        }
        if (c.logger) {
            EXPECT_TRUE(line.received("READ?"));
        }
    };
    for (std::size_t i = 0; i < cases("").size(); ++i) {
        {
            DeadLine line;
            const Case c = cases(line.slave())[i];
            SCOPED_TRACE(c.line);
            InstrumentServer ko({"KO_INSTRUMENT_TIMEOUT=1"});
            for (const auto &b : c.before) ko(b);
            prepare(c, line);
            const auto t0 = std::chrono::steady_clock::now();
            const std::string reply = ko(c.line);
            // Within two bounds of 1 s (the logger's reading, then the
            // command's own), not the default's.
            EXPECT_LT(std::chrono::steady_clock::now() - t0,
                      ko_test::late(std::chrono::seconds(2)));
            if (c.fails) {
                EXPECT_NE(reply.find("! "), std::string::npos) << reply;
                EXPECT_NE(reply.find("* -1\n"), std::string::npos) << reply;
            } else if (c.may_find_busy && reply.find("* 0\n") == std::string::npos) {
                EXPECT_EQ(reply, "! ERROR: KE2700: the line stayed busy for 1 s\n* -1\n");
            } else {
                EXPECT_NE(reply.find("* 0\n"), std::string::npos) << reply;
            }
        }
        // With a long time-out the client leaves while its command waits:
        // a new session gets its prompt at once.
        DeadLine line;
        const Case c = cases(line.slave())[i];
        SCOPED_TRACE(c.line + ", its client gone");
        InstrumentServer ko({"KO_INSTRUMENT_TIMEOUT=60"}, {}, {"-log"});
        // Opening only writes, and a logger waits on its own: each returns.
        for (const auto &b : c.before) ko(b);
        prepare(c, line);
        auto gone = ko.server->connect();
        const std::size_t seen = ko.server->process().output().size();
        gone->send_line(c.line);
        // The command log shows the command as it begins.
        EXPECT_TRUE(eventually([&] {
            return ko.server->process().output().find(": " + c.line, seen) != std::string::npos;
        })) << ko.server->process().output();
        gone->reset(); // a client that has gone: its connection is reset
        const auto t0 = std::chrono::steady_clock::now();
        TcpClient probe(ko.server->port(), std::chrono::seconds(5));
        EXPECT_NO_THROW(probe.read_until("> ", std::chrono::seconds(5)));
        EXPECT_LT(std::chrono::steady_clock::now() - t0, ko_test::late(std::chrono::seconds(0)));
    }
}
