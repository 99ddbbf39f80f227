// The loggers of both Keithley instruments through a real ko.server
// session with fake instruments on loopback TCP: the schedule, the lines,
// slow readings, a session that waits for a logger's reading, pause and
// continue, the state transitions, a logger ended by `close`, and the
// rolling of full log files.

#include "fake_instruments.h"
#include "instrument_fixture.h"
#include "ko_test/timing.h"

#include "ko_test/eventually.h"
#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/time.h>

using namespace ko_test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Splits each line of the file at its tabs. A file that does not exist yet gives no lines, so
// callers can poll before the logger has created it.
std::vector<std::vector<std::string>> log_lines(const fs::path &p) {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(p);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream s(line);
        std::string f;
        while (std::getline(s, f, '\t')) fields.push_back(f);
        out.push_back(fields);
    }
    return out;
}

// Reads the whole file again on each try. The default of 15 s is well below the 100 s period some
// tests use, so a line seen in time there cannot be one that waited for the period.
bool has_lines(const fs::path &p, std::size_t n, std::chrono::milliseconds t = 15s) {
    return eventually([&] { return log_lines(p).size() >= n; }, t);
}

// Whole seconds of the system clock, the form of a log line's first field, so that the two can be
// compared directly.
long long now_s() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The receipt times of one command at the fake.
std::vector<std::chrono::steady_clock::time_point> times_of(FakeLine &line,
                                                            const std::string &text) {
    // The text must match the whole line. The times keep the order of arrival, so differences
    // between neighbours are the gaps between commands.
    std::vector<std::chrono::steady_clock::time_point> t;
    for (const auto &l : line.lines())
        if (l.text == text) t.push_back(l.time);
    return t;
}

// Connects a server to the fake and forgets the opening exchange, so that a test finds just its
// own commands in the fake's record. Members are destroyed in reverse order: the server goes
// first, then the fake, then the directory that the server runs in.
struct Ke2410Setup {
    TempDir dir;
    FakeKe2410 fake{FakeLine::Kind::tcp};
    InstrumentServer ko;
    explicit Ke2410Setup(std::vector<std::string> env = {})
        : ko(std::move(env), dir.path().string()) {
        EXPECT_EQ(
            ko("ke2410 config ip-addr '127.0.0.1' ip-port " + std::to_string(fake.line().port())),
            "# Connected to Keithley 2410 @ 127.0.0.1\n* 0\n");
        // The server's reply can come before the last setup commands reach the fake. Clearing
        // without this wait would let them turn up among the test's own lines.
        EXPECT_TRUE(fake.line().wait_lines(8));
        fake.line().clear();
    }
};

// The same arrangement for the multimeter, where `more` is added to the end of the open command
// and must begin with a space.
struct Ke2700Setup {
    TempDir dir;
    FakeKe2700 fake{FakeLine::Kind::tcp};
    InstrumentServer ko;
    explicit Ke2700Setup(const std::string &more = "", std::vector<std::string> env = {})
        : ko(std::move(env), dir.path().string()) {
        EXPECT_EQ(ko("ke2700 open ip-addr '127.0.0.1' ip-port " +
                     std::to_string(fake.line().port()) + more),
                  "# Connected to Keithley 2700 @ 127.0.0.1\n* 0\n");
        // The one option passed in these tests, " ke7700", makes the server send a twelfth line
        // while opening.
        EXPECT_TRUE(fake.line().wait_lines(more.empty() ? 11 : 12));
        fake.line().clear();
    }
};

} // namespace

TEST(KeLogger, Ke2410LogsAReadingEveryPeriod) {
    Ke2410Setup s;
    s.fake.set_output(1);
    s.fake.set_setpoint(-150);
    // The first two numbers come back as the log's last two fields; the third is not logged.
    s.fake.set_read_reply("-150,-2e-09,1.5");
    const fs::path log = s.dir / "bias.log";
    const long long before = now_s();
    EXPECT_EQ(s.ko("ke2410 start-log '" + log.string() + "' period 1 samples 5"), "* 0\n");
    ASSERT_TRUE(has_lines(log, 3));
    EXPECT_EQ(s.ko("ke2410 stop-log"), "* 0\n");
    const long long after = now_s();
    // Read after stop-log has replied, so the loop below looks at a file that no longer grows.
    const auto lines = log_lines(log);
    ASSERT_GE(lines.size(), 3u);
    for (std::size_t k = 0; k < lines.size(); ++k) {
        ASSERT_EQ(lines[k].size(), 5u);
        const long long t = std::stoll(lines[k][0]);
        EXPECT_GE(t, before);
        EXPECT_LE(t, after);
        EXPECT_EQ(lines[k][1], "1");
        // Field 2 is the setpoint and field 3 the measured voltage. They agree here, but with the
        // output off below field 2 stays -150 while field 3 drops to 0.
        EXPECT_EQ(lines[k][2], "-150");
        EXPECT_EQ(lines[k][3], "-150");
        EXPECT_EQ(lines[k][4], "-2e-09");
        if (k) {
            // Both stamps are cut to whole seconds, so a gap can look up to a second longer than
            // it was; hence the extra 1 in the upper limit.
            const long long step = t - std::stoll(lines[k - 1][0]);
            EXPECT_GE(step, 0);
            EXPECT_LE(step, static_cast<long long>(ko_test::late_seconds(1)) + 1);
        }
    }
    // One reading a second.
    const auto reads = times_of(s.fake.line(), ":READ?");
    ASSERT_GE(reads.size(), 3u);
    // Three readings span two periods of 1 s, with 100 ms allowed for jitter in when the lines
    // arrive.
    EXPECT_GE(reads[2] - reads[0], 1900ms);
    EXPECT_LE(reads[2] - reads[0], ko_test::late(2s));

    // With the output off the line holds zeros and nothing is measured.
    s.fake.set_output(0);
    // Forgets the first logger's queries, which would otherwise make the check for no :READ? fail.
    s.fake.line().clear();
    // Without truncate the file would still hold the lines logged with the output on, and the loop
    // below expects zeros in each line.
    EXPECT_EQ(s.ko("ke2410 start-log '" + log.string() + "' truncate period 1"), "* 0\n");
    ASSERT_TRUE(has_lines(log, 2));
    EXPECT_EQ(s.ko("ke2410 stop-log"), "* 0\n");
    for (const auto &l : log_lines(log)) {
        ASSERT_EQ(l.size(), 5u);
        EXPECT_EQ(l[1] + " " + l[2] + " " + l[3] + " " + l[4], "0 -150 0 0");
    }
    EXPECT_TRUE(times_of(s.fake.line(), ":READ?").empty());
    // The logger did ask for the output state, so the missing :READ? is its choice and not a sign
    // that it never ran.
    EXPECT_FALSE(times_of(s.fake.line(), ":OUTP:STAT?").empty());
}

TEST(KeLogger, Ke2700LogsTheMeanAndASlowReadingIsFollowedAtOnce) {
    Ke2700Setup s(" ke7700");
    // Three samples of 1, 2 and 3 are logged as one value, their mean (1 + 2 + 3) / 3 = 2.
    s.fake.set_readings("1,2,3");
    const fs::path log = s.dir / "dmm.log";
    EXPECT_EQ(s.ko("ke2700 start-log '" + log.string() + "' period 1 samples 3 channel 10"),
              "* 0\n");
    ASSERT_TRUE(has_lines(log, 2));
    EXPECT_EQ(s.ko("ke2700 stop-log"), "* 0\n");
    for (const auto &l : log_lines(log)) {
        ASSERT_EQ(l.size(), 2u);
        EXPECT_EQ(l[1], "2");
    }
    const auto sent = s.fake.line().texts();
    // A reading takes three commands, so two logged lines mean at least six. A third reading may
    // have begun before the stop, so just the first six are compared.
    ASSERT_GE(sent.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 6),
              (std::vector<std::string>{"ROUT:CLOS (@110)", "SAMP:COUN 3", "READ?",
                                        "ROUT:CLOS (@110)", "SAMP:COUN 3", "READ?"}));

    // A reading of 1.5 s with a period of 1 s: the next begins at once.
    s.fake.line().clear();
    // The fake holds back its answer for 1.5 s, which is longer than the period.
    s.fake.set_readings("5", 1500ms);
    EXPECT_EQ(s.ko("ke2700 start-log '" + log.string() + "' truncate period 1"), "* 0\n");
    ASSERT_TRUE(has_lines(log, 3, 20s));
    EXPECT_EQ(s.ko("ke2700 stop-log"), "* 0\n");
    const auto reads = times_of(s.fake.line(), "READ?");
    ASSERT_GE(reads.size(), 3u);
    for (int k : {1, 2}) {
        // Each gap is the reading's own 1.5 s, less 100 ms for jitter. A logger that slept a full
        // period after each reading would show gaps of 2.5 s.
        EXPECT_GE(reads[k] - reads[k - 1], 1400ms);
        EXPECT_LE(reads[k] - reads[k - 1], ko_test::late(1500ms));
    }
    for (const auto &l : log_lines(log)) EXPECT_EQ(l.at(1), "5");
}

TEST(KeLogger, ASessionWaitsForTheLineWhileTheLoggersReadingMayLast) {
    // Each of the logger's three queries is answered after 3 s, within the
    // instrument time-out of 8 s by a loaded machine's margin, the reading
    // as a whole (9 s) later: a session's exchange that begins to wait at
    // the reading's first query gets the line once the reading ends, not a
    // busy line after 8 s.
    Ke2410Setup s({"KO_INSTRUMENT_TIMEOUT=8"});
    // With the output off the logger would skip :READ?, and the reading would be shorter than the
    // time-out.
    s.fake.set_output(1);
    for (const char *query : {":OUTP:STAT?", ":READ?", ":SOUR:VOLT:LEV?"})
        s.fake.set_reply_delay(query, 3s);
    const fs::path log = s.dir / "bias.log";
    // The long period keeps a second reading from starting during the test, so the list of lines
    // below can be compared exactly.
    EXPECT_EQ(s.ko("ke2410 start-log '" + log.string() + "' period 100"), "* 0\n");
    // Once the first query has arrived the logger holds the line, so the session's command is sure
    // to find it taken.
    ASSERT_TRUE(s.fake.line().wait_lines(1));
    EXPECT_EQ(s.ko("ke2410 send '*IDN?'"),
              "* \"KEITHLEY INSTRUMENTS INC.,MODEL 2410,1234567,C30\"\n");
    // *IDN? comes last: the session's exchange did not slip in between the queries of one reading.
    EXPECT_EQ(s.fake.line().texts(),
              (std::vector<std::string>{":OUTP:STAT?", ":READ?", ":SOUR:VOLT:LEV?", "*IDN?"}));
    ASSERT_TRUE(has_lines(log, 1));
    EXPECT_EQ(s.ko("ke2410 stop-log"), "* 0\n");
}

TEST(KeLogger, ASessionIsServedBetweenReadingsThatFollowEachOtherAtOnce) {
    // Readings of 1.5 s with a period of 1 s: the logger takes the line
    // again as soon as a reading ends, and a session that waits for it is
    // served between two readings.
    Ke2700Setup s;
    s.fake.set_readings("5", 1500ms);
    const fs::path log = s.dir / "dmm.log";
    EXPECT_EQ(s.ko("ke2700 start-log '" + log.string() + "' period 1"), "* 0\n");
    // Makes sure the logger is at work on the line before the session asks for it.
    ASSERT_TRUE(s.fake.line().wait_lines(2));
    // One sample of 5 has the mean 5 and no spread. The reply also shows that the session got a
    // reading of its own and not a busy line.
    EXPECT_EQ(s.ko("ke2700 measure"),
              "# Received : 5 \n# mean = 5.00000000, std dev= 0.00000000\n* 0\n");
    EXPECT_EQ(s.ko("ke2700 stop-log"), "* 0\n");
}

TEST(KeLogger, StopAndPauseDuringTheSleepReturnAtOnce) {
    Ke2700Setup s;
    const fs::path log = s.dir / "slow.log";
    // The first reading is taken at once, and the logger then sleeps for 100 s. The pause and the
    // stop below both fall into such a sleep.
    EXPECT_EQ(s.ko("ke2700 start-log '" + log.string() + "' period 100"), "* 0\n");
    ASSERT_TRUE(has_lines(log, 1));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.ko("ke2700 pause-log"), "* 0\n");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, ko_test::late(0s)); // not the period of 100 s
    EXPECT_EQ(s.ko("ke2700 continue-log"), "* 0\n");
    // Continuing takes a reading straight away: the second line must come within 15 s, long before
    // the period is over.
    ASSERT_TRUE(has_lines(log, 2));
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.ko("ke2700 stop-log"), "* 0\n");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, ko_test::late(0s));
    // One line from the start and one from the continue; neither pause nor stop adds a line.
    EXPECT_EQ(log_lines(log).size(), 2u);
}

TEST(KeLogger, PauseContinueAndReadingsIntoAPausedLog) {
    Ke2410Setup s;
    s.fake.set_output(1);
    s.fake.set_read_reply("-10,-1e-09,0");
    const fs::path log = s.dir / "pause.log";
    EXPECT_EQ(s.ko("ke2410 start-log '" + log.string() + "' period 1"), "* 0\n");
    ASSERT_TRUE(has_lines(log, 2));
    EXPECT_EQ(s.ko("ke2410 pause-log"), "* 0\n");
    // Counted after pause-log has replied, so a line from a reading still under way at the pause
    // must already be in the file.
    const std::size_t n = log_lines(log).size();
    // Longer than the period of 1 s, so a logger that still ran would have added a line.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(log_lines(log).size(), n);
    // `get var` adds its reading to the paused log.
    EXPECT_EQ(s.ko("ke2410 get var 'b'"), "* 0\n");
    const auto lines = log_lines(log);
    ASSERT_EQ(lines.size(), n + 1);
    // Field 2 is left out because this test sets no setpoint on the fake.
    EXPECT_EQ(lines.back().at(1) + " " + lines.back().at(3) + " " + lines.back().at(4),
              "1 -10 -1e-09");
    EXPECT_EQ(s.ko("ke2410 continue-log"), "* 0\n");
    // The file holds n + 1 lines by now. Two more show that the logger goes on with its period
    // instead of taking a single reading.
    ASSERT_TRUE(has_lines(log, n + 3));
    EXPECT_EQ(s.ko("ke2410 stop-log"), "* 0\n");
}

TEST(KeLogger, StateTransitionsAndRefusals) {
    Ke2410Setup s;
    const std::string f = (s.dir / "states.log").string();
    // The order matters, as each command finds the state the one before it left. After a pause,
    // stop-log reports that nothing is running but still gives up the paused file: the last
    // continue-log finds no file to go on with.
    expect_replies(
        *s.ko.session,
        {
            {"ke2410 pause-log", "# WARNING : Logger was not running so cannot pause\n* 0\n"},
            {"ke2410 stop-log", "! ERROR : KE2410 logger not running\n* -1\n"},
            {"ke2410 continue-log", "# Warning: Logger file not availabel, presumably logger was "
                                    "not started \n* 0\n"},
            {"ke2410 start-log 'x' period 0", "! ERROR: Expected period > 1, not 0\n* -1\n"},
            {"ke2410 start-log 'x' samples 0",
             "! ERROR: Number of samples 0 is out of range 1...50\n* -1\n"},
            {"ke2410 start-log 'x' samples 51",
             "! ERROR: Number of samples 51 is out of range 1...50\n* -1\n"},
            {"ke2410 start-log '/nonexistent/x.log'",
             "! ERROR: Cannot open file '/nonexistent/x.log' mode 'a'. Errno=2: No such file or "
             "directory\n* -1\n"},
            {"ke2410 start-log '" + f + "' period 100 wevq 'sys1'", "* 0\n"},
            {"ke2410 continue-log", "# Warning: Logger already running\n* 0\n"},
            // A second start stops the first.
            {"ke2410 start-log '" + f + "' period 100", "* 0\n"},
            {"ke2410 pause-log", "* 0\n"},
            {"ke2410 pause-log", "# WARNING : Logger was not running so cannot pause\n* 0\n"},
            {"ke2410 stop-log", "! ERROR : KE2410 logger not running\n* -1\n"},
            {"ke2410 continue-log", "# Warning: Logger file not availabel, presumably logger was "
                                    "not started \n* 0\n"},
        });
    // A new server with no instrument opened. Starting and continuing ask for an open line first,
    // while stop-log just reports that no logger runs.
    InstrumentServer ko;
    expect_replies(*ko.session,
                   {
                       {"ke2410 start-log 'x'", "! ERROR: Please open TTY using ke2410 config "
                                                "first\n* -1\n"},
                       {"ke2410 continue-log", "! ERROR: Please open TTY using ke2410 config "
                                               "first\n* -1\n"},
                       {"ke2700 start-log 'x'", "# /dev/ttyS0 is not open\n* -1\n"},
                       {"ke2700 continue-log", "# /dev/ttyS0 is not open\n* -1\n"},
                       {"ke2700 stop-log", "! ERROR : KE2700 logger not running\n* -1\n"},
                   });
    // Channels 8 and 11 are the nearest values on either side of the allowed 9..10.
    Ke2700Setup m;
    expect_replies(*m.ko.session,
                   {
                       {"ke2700 start-log 'x' channel 8", "! ERROR channel range is 9..10 not 8\n* "
                                                          "-1\n"},
                       {"ke2700 start-log 'x' channel 11", "! ERROR channel range is 9..10 not "
                                                           "11\n* -1\n"},
                   });
}

namespace {

// True when process `pid` holds `file` open.
bool holds_open(int pid, const fs::path &file) {
    // Linux lists a process's open descriptors as links in /proc. The comparison is by exact text,
    // so `file` must be an absolute path without links in it.
    for (const auto &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ec;
        // A descriptor may be closed between the listing and this call. The error then gives an
        // empty path, which does not match, instead of an exception.
        if (fs::read_symlink(e.path(), ec) == file) return true;
    }
    return false;
}

} // namespace

TEST(KeLogger, AStartClosesThePausedLoggersFile) {
    Ke2410Setup s;
    const fs::path first = s.dir / "first.log", second = s.dir / "second.log";
    const int pid = s.ko.server->process().pid();
    EXPECT_EQ(s.ko("ke2410 start-log '" + first.string() + "' period 100"), "* 0\n");
    ASSERT_TRUE(has_lines(first, 1));
    EXPECT_EQ(s.ko("ke2410 pause-log"), "* 0\n");
    // A paused logger keeps its file open, which is what lets continue-log add to it.
    EXPECT_TRUE(holds_open(pid, first));
    EXPECT_EQ(s.ko("ke2410 start-log '" + second.string() + "' period 100"), "* 0\n");
    // Checked right after the reply, so the old file must be closed before start-log answers and
    // not some time later. The same goes for stop-log below.
    EXPECT_FALSE(holds_open(pid, first));
    EXPECT_TRUE(holds_open(pid, second));
    EXPECT_EQ(s.ko("ke2410 stop-log"), "* 0\n");
    EXPECT_FALSE(holds_open(pid, second));
}

TEST(KeLogger, CloseEndsARunningKe2700Logger) {
    Ke2700Setup s;
    const fs::path log = s.dir / "closed.log";
    EXPECT_EQ(s.ko("ke2700 start-log '" + log.string() + "' period 1"), "* 0\n");
    // Closing after a first line shows that the logger was working and that the close is what
    // ended it.
    ASSERT_TRUE(has_lines(log, 1));
    EXPECT_EQ(s.ko("ke2700 close"),
              "# Closed 127.0.0.1:" + std::to_string(s.fake.line().port()) + "\n* 0\n");
    // The thread's next reading fails on the closed line and it ends.  Its
    // lines arrive between the session's commands: they go to the server's
    // log, and the session hears nothing until its next command.
    auto &server = s.ko.server->process();
    ASSERT_TRUE(server.wait_for_output("! setup failed", 10s)) << server.output();
    // Error 9 is EBADF on Linux: the write was tried on a descriptor that is no longer open.
    EXPECT_NE(server.output().find("! ERROR Failed to write to KE2700: retval=-1, errorno=9"),
              std::string::npos)
        << server.output();
    // An empty result means that nothing reached the session within 300 ms, so the thread's report
    // cannot be mistaken for part of a later reply.
    EXPECT_EQ(s.ko.session->read_some(300ms), "");
    const std::size_t n = log_lines(log).size();
    // An ended logger still counts as running.
    EXPECT_EQ(s.ko("ke2700 stop-log"), "* 0\n");
    EXPECT_EQ(log_lines(log).size(), n);
}

TEST(KeLogger, AReadingOfTheWrongFormEndsTheLoggerWithOneReport) {
    Ke2700Setup s;
    const fs::path log = s.dir / "garbage.log";
    EXPECT_EQ(s.ko("ke2700 start-log '" + log.string() + "' period 1"), "* 0\n");
    ASSERT_TRUE(has_lines(log, 1));
    // Changed after a good line has been logged, so the failure hits a running logger and not its
    // start.
    s.fake.set_readings("OVERFLOW");
    // The thread's report goes to the server's log, not between the
    // session's commands.
    auto &server = s.ko.server->process();
    ASSERT_TRUE(server.wait_for_output("! Read command failed", 10s)) << server.output();
    EXPECT_NE(server.output().find("answered 'READ?' with 'OVERFLOW', not readings"),
              std::string::npos)
        << server.output();
    EXPECT_EQ(s.ko.session->read_some(300ms), "");
    const std::size_t n = log_lines(log).size();
    // No line with a made-up mean, and no second report: the thread ended.
    for (const auto &fields : log_lines(log)) EXPECT_EQ(fields.at(1), "1.5");
    // Two and a half periods of 1 s: a thread still alive would have tried at least two more
    // readings by then.
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(log_lines(log).size(), n);
    EXPECT_EQ(s.ko("ke2700 stop-log"), "* 0\n");
}

TEST(KeLogger, StartRollsAFullLogFileAside) {
    // 2024-01-02 15:30:20 UTC.
    const time_t stamp = 1704209420;
    // Makes a file of the given size with a fixed modification time, from which the server builds
    // the name it rolls to. The inner block closes the stream first, because data written out
    // later would set the time anew.
    auto make = [&](const fs::path &p, std::size_t size) {
        {
            std::ofstream out(p, std::ios::binary | std::ios::trunc);
            // No newline is written, so the contents count as a single line in log_lines().
            out << std::string(size, 'x');
        }
        const timeval tv[2] = {{stamp, 0}, {stamp, 0}};
        ASSERT_EQ(::utimes(p.c_str(), tv), 0);
    };
    // The server puts local time in the name; with TZ set to UTC it does not depend on the
    // machine's zone.
    Ke2700Setup s("", {"TZ=UTC"});
    const fs::path log = s.dir / "roll.log";
    const std::string start = "ke2700 start-log '" + log.string() + "' period 100 roll";
    // The stamp 15:30:20 on 2 January 2024 becomes 202401021530: the seconds are dropped.
    const std::string rolled = log.string() + ".202401021530";

    // Exactly at the default maximum, which already counts as full.
    make(log, 1036800);
    EXPECT_EQ(s.ko(start),
              "# Note renaming log file " + log.string() + " to " + rolled + "\n* 0\n");
    ASSERT_TRUE(has_lines(log, 1));
    EXPECT_EQ(s.ko("ke2700 stop-log"), "* 0\n");
    EXPECT_EQ(fs::file_size(rolled), 1036800u);
    // The new file holds just the first reading, as the next one is 100 s away.
    EXPECT_EQ(log_lines(log).size(), 1u);

    // The stamped name and its "A" are taken: "B".
    make(rolled + "A", 3);
    // The plain stamped name is in use since the first roll, as this file has the same
    // modification time.
    make(log, 1036801);
    EXPECT_EQ(s.ko(start),
              "# Note renaming log file " + log.string() + " to " + rolled + "B\n* 0\n");
    ASSERT_TRUE(has_lines(log, 1));
    EXPECT_EQ(s.ko("ke2700 stop-log"), "* 0\n");
    EXPECT_EQ(fs::file_size(rolled + "B"), 1036801u);

    // One byte short: appended to.
    make(log, 1036799);
    EXPECT_EQ(s.ko(start), "* 0\n");
    // has_lines() would not do here: the filler already counts as one line, so the test watches
    // the size grow past 1036799 instead.
    EXPECT_TRUE(eventually([&] { return fs::file_size(log) > 1036799u; }));
    EXPECT_EQ(s.ko("ke2700 stop-log"), "* 0\n");

    // A maximum of our own.
    make(log, 10);
    // Ten bytes reach the maximum of 10, so the file is full. It is renamed before truncate can
    // empty it, and the name ends in C because the plain name, A and B are taken.
    EXPECT_EQ(s.ko(start + " max-len 10 truncate"),
              "# Note renaming log file " + log.string() + " to " + rolled + "C\n* 0\n");
    ASSERT_TRUE(has_lines(log, 1));
    EXPECT_EQ(s.ko("ke2700 stop-log"), "* 0\n");
    EXPECT_EQ(log_lines(log).size(), 1u);
}
