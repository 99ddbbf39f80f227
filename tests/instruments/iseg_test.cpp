// The `iseg` commands through a real ko.server session, with a fake supply
// on a pseudo-terminal: the line set-up, the exchange bytes, the limits and
// refusals, the readings, `wait`, and the mended failures of the exchange.

#include "fake_instruments.h"
#include "instrument_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <termios.h>

using namespace ko_test;

namespace {

// Opens the fake's line from the session.
void config(InstrumentServer &ko, FakeIseg &fake) {
    // A failed ASSERT here returns from this helper only, so the calling test goes on. Expecting
    // "# Opened" also proves that no line was open before: with one in use the reply would say "is
    // already open" instead.
    ASSERT_EQ(ko("iseg config port '" + fake.line().slave_path() + "'"),
              "# Opened " + fake.line().slave_path() +
                  "\n# Note module id = 12345;2.03;3000V;500nA\n* 0\n");
}

} // namespace

TEST(Iseg, ConfigSetsTheLineUpAndReadsTheIdentity) {
    FakeIseg fake;
    InstrumentServer ko;
    config(ko, fake);
    // The empty line, then the identity; each line leaves as CR LF.
    EXPECT_EQ(fake.line().raw(), "\r\n#\r\n");
    termios t{};
    // Terminal settings belong to the device and not to a descriptor, so reading them through the
    // fake's own slave descriptor shows what the server has set.
    ASSERT_EQ(tcgetattr(fake.line().slave_fd(), &t), 0);
    // Equality rather than a mask, so that a stray parity, second stop bit or hardware
    // flow-control flag fails too. CLOCAL makes the line ignore the modem control signals.
    EXPECT_EQ(t.c_cflag, static_cast<tcflag_t>(B9600 | CS8 | CREAD | CLOCAL));
    // IGNCR drops each received carriage return, so a reply that ends in CR LF reaches the server
    // ending in a bare LF.
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNPAR | IGNCR));
    // ONLCR turns each written LF into CR LF, which is why the raw bytes above hold "\r\n".
    EXPECT_EQ(t.c_oflag, static_cast<tcflag_t>(OPOST | ONLCR));
    // In canonical mode a read hands over at most one line, and only once it is complete.
    EXPECT_TRUE(t.c_lflag & ICANON);
    // With ECHO on, the terminal would send the supply's own replies back to it; with ISIG on, a
    // control byte on the line could raise a signal.
    EXPECT_FALSE(t.c_lflag & (ISIG | ECHO | ECHOE));
    EXPECT_EQ(t.c_cc[VEOF], 4);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(t.c_cc[VINTR], 0);
    // A later config reports the line in use open.
    EXPECT_EQ(ko("iseg config port '/dev/ttyUSB0'"),
              "# " + fake.line().slave_path() + " is already open\n* 0\n");
    // The port named above was not opened: this query is still answered by the fake. A value
    // without an exponent is taken as it stands, so "00500" is 500.
    fake.set_reply("U1", "00500");
    EXPECT_EQ(ko("iseg get 1"), "* 500\n");
}

TEST(Iseg, IdentityGivesTheMaximaOrItsParseError) {
    // One identity and what follows from it. A good one has four parts split by semicolons: serial
    // number, software release, maximum voltage and maximum current. The parts are checked in that
    // order, and the first bad one names the error.
    struct Case {
        std::string id;
        std::string il_reply; // `get 1 il` with N1 = 100 (percent): the maximum current
    };
    // The current limit is shown in microamperes, so with N1 at 100 percent 500nA gives 0.5 and
    // 3mA gives 3000. A hexadecimal serial number is accepted, but a comma in place of a semicolon
    // spoils the part before it.
    const std::vector<Case> cases = {
        {"12345;2.03;3000V;500nA", "* 0.5\n"},
        {"12345;2.03;3000V;3mA", "* 3000\n"},
        {"0x1F;1.0;2000V;4uA", "* 4\n"},
        {"x12;2.03;3000V;3mA", "! ERROR Parsing serial number from module id\n"},
        {"12345,2.03;3000V;3mA", "! ERROR Parsing serial number from module id\n"},
        {"12345;2.03,3000V;3mA", "! ERROR Parsing software release from module id\n"},
        {"12345;2.03;3000W;3mA", "! ERROR Parsing Max output voltage from module id\n"},
        {"12345;2.03;3000V;3kA", "! ERROR Parsing Max output current from module id\n"},
        // A maximum the current limit is scaled by: a current a module can
        // give, not none, nor a number past any module.
        {"12345;2.03;3000V;0uA", "! ERROR Parsing Max output current from module id\n"},
        {"12345;2.03;3000V;-5uA", "! ERROR Parsing Max output current from module id\n"},
        {"12345;2.03;3000V;1e300mA", "! ERROR Parsing Max output current from module id\n"},
        {"12345;2.03;3000V;nanuA", "! ERROR Parsing Max output current from module id\n"},
    };
    // Each case needs a new fake and a new session, because the identity is read when config opens
    // the line and a later config would find that line in use.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        FakeIseg fake;
        fake.set_reply("#", c.id);
        fake.set_reply("N1", "100");
        fake.set_reply("M1", "050");
        fake.set_reply("T1", "3");
        InstrumentServer ko;
        const std::string path = fake.line().slave_path();
        const std::string reply = ko("iseg config port '" + path + "'");
        const std::string head = "# Opened " + path + "\n# Note module id = " + c.id + "\n";
        // The second member serves two purposes: with a leading "! " it is the error line that
        // config prints, otherwise it is the reply to the later query for the current limit.
        if (c.il_reply.starts_with("! ")) {
            EXPECT_EQ(reply, head + c.il_reply + "* -1\n");
            // The line stays open after a parse error.
            EXPECT_EQ(ko("iseg status-num 1"), "* 3\n");
        } else {
            EXPECT_EQ(reply, head + "* 0\n");
            EXPECT_EQ(ko("iseg get 1 il"), c.il_reply);
        }
    }
}

TEST(Iseg, SetSendsTheSupplysCommandsWithinTheLimits) {
    FakeIseg fake;
    InstrumentServer ko;
    config(ko, fake);
    fake.line().clear();
    // The order of these lines matters, since all of them run in one session. Limits are kept per
    // channel: after channel 1 is given 500, channel 2 is still refused for having none.
    expect_replies(
        *ko.session,
        {
            // No limit yet: refused, nothing sent.
            {"iseg set 1 10", "! ERROR: Please specify the software volatge limits first using "
                              "iseg set-limit\n* -1\n"},
            {"iseg set-limit 3 100", "! ERROR: Please specify channel  1 or 2 not 3\n* -1\n"},
            {"iseg set-limit 1 -5", "! ERROR Please specify magnitude (absoluyte) volatge limit "
                                    "(e.g. +100)\n* -1\n"},
            {"iseg set-limit 1 500", "# Setting software V limit chann 1 = 500\n* 0\n"},
            {"iseg set 1 501", "! ERROR: Requested voltage 501 >  software limit 500 \n* -1\n"},
            {"iseg set 1 -1", "! ERROR: Please specify magnitude of required voltage\n* -1\n"},
            {"iseg set 1 10 i ramp", "! ERROR: Please specify at most one qualifier\n* -1\n"},
            {"iseg set 3 10", "! ERROR: Please specify channel  1 or 2 not 3\n* -1\n"},
            {"iseg set 2 10", "! ERROR: Please specify the software volatge limits first using "
                              "iseg set-limit\n* -1\n"},
        });
    // Neither the refusals nor the accepted limit reach the supply; the voltage limit lives in the
    // server alone.
    EXPECT_EQ(fake.line().raw(), "");
    // The ramp speed and the current are not held to the voltage limit: channel 2 has none here,
    // and its ramp is still set. A voltage equal to the limit, 500 against 500, is accepted.
    expect_replies(*ko.session, {
                                    {"iseg set 2 50 ramp", "* 0\n"},
                                    {"iseg set 1 7 i", "* 0\n"},
                                    {"iseg set 1 250 no-wait", "# Status S1=ON\n* 0\n"},
                                    {"iseg set 1 500 v no-wait", "# Status S1=ON\n* 0\n"},
                                });
    // V takes three digits, L and D four, padded with zeros. A voltage takes two commands: D1
    // stores the target and G1 starts the ramp. No S1 is sent, so the status printed with no-wait
    // is the answer to G1.
    EXPECT_EQ(fake.line().raw(), "V2=050\r\nL1=0007\r\nD1=0250\r\nG1\r\nD1=0500\r\nG1\r\n");
    // Without no-wait, set waits for the ramp to end.
    fake.line().clear();
    // G1 takes the first status and the two S1 polls take the others, so the wait ends at the
    // second poll, on ON.
    fake.script_status(1, {"S1=L2H", "S1=L2H", "S1=ON"});
    // The tail is a power of ten: 1000 times 10 to the -1 is 100 V.
    fake.set_reply("U1", "01000-01");
    EXPECT_EQ(ko("iseg set 1 100"), "# Status S1=L2H\n"
                                    "# Status= 'S1=L2H' V=100\n"
                                    "# Status= 'S1=ON' V=100\n* 0\n");
    // Each poll asks for the status and then for the voltage, which is what fills the V=100 in the
    // printed lines.
    EXPECT_EQ(fake.line().texts(),
              (std::vector<std::string>{"D1=0100", "G1", "S1", "U1", "S1", "U1"}));
    // A setting the supply answers is an error.
    fake.set_reply("V2=050", "?WCN");
    EXPECT_EQ(ko("iseg set 2 50 ramp"), "! ERROR: Command V2=050 returned message '?WCN'\n* -1\n");
}

// Values are digits with an optional signed exponent. Voltages are printed in volts and currents
// in microamperes, while the two limits arrive as percentages of the maxima in the identity, here
// 3000 V and 500 nA.
TEST(Iseg, GetReadsEveryValueWithItsExponent) {
    FakeIseg fake;
    InstrumentServer ko;
    config(ko, fake);
    fake.set_reply("U1", "01234-01");
    fake.set_reply("U2", "01234");
    // 2500 times 10 to the -9 is 2.5e-06 A, printed as 2.5.
    fake.set_reply("I1", "02500-09");
    // 50 percent of 3000 V gives the 1500 expected below.
    fake.set_reply("M1", "050");
    // 80 percent of 0.5 microamperes gives the 0.4 expected below.
    fake.set_reply("N1", "080");
    fake.set_reply("D1", "00250+01");
    fake.set_reply("V1", "010");
    fake.set_reply("T2", "132");
    fake.script_status(2, {"S2=H2L"});
    // A refused get ends in nan, where a refused set ends in -1, so a caller can't take the
    // failure for a reading.
    expect_replies(*ko.session, {
                                    {"iseg get 1", "* 123.4\n"},
                                    {"iseg get 2 v", "* 1234\n"},
                                    {"iseg get 1 i", "* 2.5\n"},
                                    {"iseg get 1 vl", "* 1500\n"},
                                    {"iseg get 1 il", "* 0.4\n"},
                                    {"iseg get 1 vs", "* 2500\n"},
                                    {"iseg get 1 ramp", "* 10\n"},
                                    {"iseg status 2", "# Status= 'S2=H2L'\n* \"S2=H2L\"\n"},
                                    {"iseg status-num 2", "* 132\n"},
                                    {"iseg get 1 v i", "! ERROR: Please specify at most one "
                                                       "qualifier\n* nan\n"},
                                    {"iseg get 0", "! ERROR: Please specify channel  1 or 2 not "
                                                   "0\n* nan\n"},
                                });
}

TEST(Iseg, WaitEndsOnAStateAndToleratesTenTrips) {
    FakeIseg fake;
    InstrumentServer ko;
    config(ko, fake);
    fake.set_reply("U1", "00000");
    fake.line().clear();
    EXPECT_EQ(ko("iseg wait 1 quiet"), "* \"S1=ON\"\n");
    // With quiet the poll sends S1 alone: no voltage is asked for, because no status line is
    // printed.
    EXPECT_EQ(fake.line().texts(), std::vector<std::string>{"S1"});

    // Eleven trips and then ON. Ten are passed over and the eleventh ends the wait, so the ON at
    // the end must not be reached.
    std::deque<std::string> trips(12, "S1=TRP");
    trips.back() = "S1=ON";
    fake.script_status(1, trips);
    fake.line().clear();
    EXPECT_EQ(ko("iseg wait 1 quiet"), "* \"S1=TRP\"\n");
    EXPECT_EQ(fake.line().texts(), std::vector<std::string>(11, "S1"));

    // A ramp that ends tripped fails `set`.
    fake.script_status(1, {"S1=L2H", "S1=TRP"});
    ko("iseg set-limit 1 100");
    const std::string reply = ko("iseg set 1 100");
    // Only the end is compared, which leaves the number of status lines before it open. V=0 comes
    // from the U1 reply set at the start of the test.
    EXPECT_TRUE(reply.ends_with("# Status= 'S1=TRP' V=0\n* -1\n")) << reply;
}

// A supply that reports a ramp for ever is waited for only as long as the
// widest swing takes at the slowest speed (4 V at 2 V/s) and the time-out.
TEST(Iseg, ARampThatNeverEndsIsNotWaitedForEver) {
    FakeIseg fake;
    InstrumentServer ko({"KO_INSTRUMENT_TIMEOUT=1"});
    config(ko, fake);
    // The last scripted status is repeated, so this single entry keeps the channel ramping for
    // ever.
    fake.script_status(1, {"S1=L2H"});
    // The software limit bounds the swing and so the wait: 4 V at 2 V/s is 2 s, and the time-out
    // of 1 s makes the 3 s in the error line.
    ASSERT_EQ(ko("iseg set-limit 1 4"), "# Setting software V limit chann 1 = 4\n* 0\n");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ko("iseg wait 1 quiet"),
              "! ERROR: ISEG channel 1 still ramping ('S1=L2H') after 3 s\n* (null)\n");
    // The bound is far above 3 s to leave room for a loaded machine; it only has to tell a limited
    // wait from an endless one.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    fake.set_reply("U2", "00042");
    EXPECT_EQ(ko("iseg get 2"), "* 42\n");
}

TEST(Iseg, ASilentGoneOrTalkativeSupplyGivesAnErrorLine) {
    FakeIseg fake;
    InstrumentServer ko({"KO_INSTRUMENT_TIMEOUT=1"});
    // Nothing open yet: the write fails.
    EXPECT_EQ(ko("iseg status-num 1"),
              "! ERROR Failed to write to ISEG PSU: retval=-1, errorno=9, descr=Bad file "
              "descriptor\n! ERROR on getting status\n* -1\n");
    EXPECT_EQ(ko("iseg get 1"), "! ERROR: Please open TTY using iseg config first\n* nan\n");
    config(ko, fake);
    // A reply longer than the buffer: an over-run, and the next exchange is clean.
    fake.set_reply("U1", std::string(150, '7'));
    fake.set_reply("U2", "00042");
    EXPECT_EQ(ko("iseg get 1"),
              "! ERROR: Over run receiving data, modify code for longer buffers?\n* nan\n");
    EXPECT_EQ(ko("iseg get 2"), "* 42\n");
    // A silent supply: the time-out.
    fake.set_silent(true);
    EXPECT_EQ(ko("iseg get 2"), "! ERROR: No reply from ISEG within 1 s\n* nan\n");
    EXPECT_EQ(ko("iseg wait 2"), "! ERROR: No reply from ISEG within 1 s\n"
                                 "! ERROR on getting status\n* (null)\n");
}

// Opening /dev/null succeeds and writes to it vanish, but a read returns end of file at once. The
// error comes twice because config makes two exchanges, the empty line and the identity.
TEST(Iseg, DevNullIsOpenedButReadsEndOfFile) {
    InstrumentServer ko;
    const std::string failed = "# Opened /dev/null\n"
                               "! ERROR: ISEG closed the line\n"
                               "! ERROR: ISEG closed the line\n"
                               "# Closing /dev/null\n* -1\n";
    EXPECT_EQ(ko("iseg config port '/dev/null'"), failed);
    // Without an identity nothing stays open: the next config tries afresh.
    EXPECT_EQ(ko("iseg config"), failed);
    EXPECT_EQ(ko("iseg get 1"), "! ERROR: Please open TTY using iseg config first\n* nan\n");
}

// An answer has two lines, the echo of the command and then the value. The cases break the echo,
// the form of the value, its range or its timing, and each must fail without putting the next
// exchange out of step.
TEST(Iseg, RepliesOfTheWrongFormOrOutOfStepFailWithWhatArrived) {
    using namespace std::chrono_literals;
    struct Case {
        std::string command;
        std::string device_command;
        // The raw bytes the fake sends, echo included, with an optional delay. Empty bytes mean no
        // answer at all.
        FakeAnswer answer;
        std::string expected;
    };
    const std::string status_failed = "! ERROR on getting status\n";
    // The case with a zero byte gives its length, 12, since the string would otherwise end at that
    // byte. Error lines show such a byte as \x00 and cut long text to 60 characters. Range errors
    // show the parsed number, so "10000+99" appears as 1e+103.
    const std::vector<Case> cases = {
        {"iseg status 1",
         "S1",
         {"S1\r\n?garbage\r\n"},
         "! ERROR: ISEG answered 'S1' with '?garbage', not a status\n" + status_failed +
             "* (null)\n"},
        {"iseg status 1",
         "S1",
         {"S1\r\nS2=ON\r\n"},
         "! ERROR: ISEG answered 'S1' with 'S2=ON', not a status\n" + status_failed + "* (null)\n"},
        {"iseg status 1",
         "S1",
         {std::string("S1\r\nS1=\0ON\r\n", 12)},
         "! ERROR: ISEG answered 'S1' with 'S1=\\x00ON', not a status\n" + status_failed +
             "* (null)\n"},
        {"iseg status-num 2",
         "T2",
         {"T2\r\nbusy\r\n"},
         "! ERROR: ISEG answered 'T2' with 'busy', not a status number\n" + status_failed +
             "* -1\n"},
        {"iseg status-num 2",
         "T2",
         {"X\r\n132\r\n"},
         "! ERROR in response from ISEG Sent 'T2' received 'X\n" + status_failed + "* -1\n"},
        {"iseg get 1",
         "U1",
         {"U1\r\n12V\r\n"},
         "! ERROR: ISEG answered 'U1' with '12V', not a number\n* nan\n"},
        {"iseg get 1",
         "U1",
         {"U1\r\n01234-0x\r\n"},
         "! ERROR: ISEG answered 'U1' with '01234-0x', not a number\n* nan\n"},
        {"iseg get 1 vl",
         "M1",
         {"M1\r\n\r\n"},
         "! ERROR: ISEG answered 'M1' with '', not a number\n* nan\n"},
        {"iseg get 1",
         "U1",
         {"U1\r\n" + std::string(80, '#') + "\r\n"},
         "! ERROR: ISEG answered 'U1' with '" + std::string(60, '#') +
             "...', not a number\n* nan\n"},
        // A number past what the supply holds is no reading.
        {"iseg get 1 i",
         "I1",
         {"I1\r\n1e300\r\n"},
         "! ERROR: ISEG answered 'I1' with '1e+300', not a current within -0.1..0.1\n* nan\n"},
        {"iseg get 1 vl",
         "M1",
         {"M1\r\n1e300\r\n"},
         "! ERROR: ISEG answered 'M1' with '1e+300', not a percentage within 0..100\n* nan\n"},
        {"iseg get 1 il",
         "N1",
         {"N1\r\n-1\r\n"},
         "! ERROR: ISEG answered 'N1' with '-1', not a percentage within 0..100\n* nan\n"},
        {"iseg get 1 ramp",
         "V1",
         {"V1\r\n1e300\r\n"},
         "! ERROR: ISEG answered 'V1' with '1e+300', not a ramp speed within 2..255\n* nan\n"},
        {"iseg get 1 vs",
         "D1",
         {"D1\r\n10000+99\r\n"},
         "! ERROR: ISEG answered 'D1' with '1e+103', not a voltage within -3300..3300\n* nan\n"},
        // A line nobody asked for after the reply is not the next reply.
        {"iseg get 1", "U1", {"U1\r\n00100\r\nS1=TRP\r\n"}, "* 100\n"},
        // An answer that comes after the time-out: the command fails, and
        // the late lines are not read as the next command's.
        {"iseg get 1",
         "U1",
         {"U1\r\n00100\r\n", 1300ms},
         "! ERROR: No reply from ISEG within 1 s\n* nan\n"},
        {"iseg status 1",
         "S1",
         {"", 0ms},
         "! ERROR: No reply from ISEG within 1 s\n" + status_failed + "* (null)\n"},
    };
    FakeIseg fake;
    fake.set_reply("U2", "00042");
    // The answer delayed by 1300 ms misses this 1 s time-out by 0.3 s and so arrives while the
    // following get is under way.
    InstrumentServer ko({"KO_INSTRUMENT_TIMEOUT=1"});
    config(ko, fake);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command + " / " + c.answer.bytes);
        fake.set_answer(c.device_command, c.answer);
        EXPECT_EQ(ko(c.command), c.expected);
        // Taking the override away gives the command its usual answer again, so that no case
        // affects the next.
        fake.set_answer(c.device_command, std::nullopt);
        // The server serves on, in step with the supply.
        EXPECT_EQ(ko("iseg get 2"), "* 42\n");
    }
}

TEST(Iseg, AFailedConfigLeavesNothingOpen) {
    FakeIseg fake;
    fake.set_silent(true);
    InstrumentServer ko({"KO_INSTRUMENT_TIMEOUT=1"});
    const std::string path = fake.line().slave_path();
    // The time-out is reported twice, once for the empty line and once for the identity; only then
    // is the line closed.
    EXPECT_EQ(ko("iseg config port '" + path + "'"),
              "# Opened " + path +
                  "\n! ERROR: No reply from ISEG within 1 s\n! ERROR: No reply from ISEG within 1 "
                  "s\n# Closing " +
                  path + "\n* -1\n");
    // The supply answers now: the next config opens the line afresh.
    fake.set_silent(false);
    config(ko, fake);
    EXPECT_EQ(ko("iseg status 1"), "# Status= 'S1=ON'\n* \"S1=ON\"\n");
    // An open line whose supply falls silent is closed and opened again.
    fake.set_silent(true);
    const std::string again = ko("iseg config");
    // A position of 0 means the reply starts with this text. One time-out on the old line is
    // enough to close it and open it again.
    EXPECT_EQ(again.find("! ERROR: No reply from ISEG within 1 s\n# Closing " + path +
                         "\n# Opened " + path + "\n"),
              0u)
        << again;
    EXPECT_TRUE(again.ends_with("# Closing " + path + "\n* -1\n")) << again;
    fake.set_silent(false);
    // The helper expects "# Opened", so this also proves that the failed attempt above closed the
    // line.
    config(ko, fake);
}
