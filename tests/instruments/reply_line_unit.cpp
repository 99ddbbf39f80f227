// The one reply reader of the instruments on a real pseudo-terminal, with
// the stand-in session: lines that arrive over several reads, a read that
// brings two lines (kept for the next one, or left in the reply for the
// exchange to refuse), over-long lines, the first ^C that only warns, a
// logger's silent stop and the exchange's deadline.

#include "instruments/instrument_line.h"

#include "common/unique_fd.h"
#include "session_api/session_api.h"

#include "ko_test/fake_session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <unistd.h>

namespace {

using ko::instruments::ExchangeDeadline;
using ko::instruments::read_reply_line;
using ko::instruments::ReplyEnd;
using ko::instruments::ReplyReading;

constexpr int CN = 3;

// A raw pseudo-terminal: the instrument's end (`line`, what the reader
// reads) and the far end (`far`, what the test writes).
struct Pty {
    ko::unique_fd far, line;
    Pty() {
        far.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        EXPECT_GE(far.get(), 0);
        EXPECT_EQ(::grantpt(far.get()), 0);
        EXPECT_EQ(::unlockpt(far.get()), 0);
        line.reset(::open(::ptsname(far.get()), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK));
        EXPECT_GE(line.get(), 0);
        termios raw{};
        EXPECT_EQ(::tcgetattr(line.get(), &raw), 0);
        ::cfmakeraw(&raw);
        EXPECT_EQ(::tcsetattr(line.get(), TCSANOW, &raw), 0);
    }
    void send(const std::string &bytes) const {
        ASSERT_EQ(::write(far.get(), bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }
};

struct ReplyLine : ::testing::Test {
    void SetUp() override {
        ::setenv("KO_INSTRUMENT_TIMEOUT", "1", 1);
        ko_test::clear_session_output(CN);
        sv_quit = 0;
    }
    void TearDown() override { sv_quit = 0; }
    // One read with `how`; the line (or what the session was told after a
    // failure) in `text`.
    ReplyEnd read(const ReplyReading &how, std::string *pending, std::string &text,
                  bool session = true, const std::function<bool()> &stop = sv_should_stop) {
        const ExchangeDeadline deadline;
        const ReplyEnd end =
            read_reply_line(CN, pty.line.get(), how, "DEV", deadline, stop, session, pending, text);
        said = ko_test::take_session_output(CN);
        return end;
    }
    Pty pty;
    std::string said;
};

TEST_F(ReplyLine, LinesOverSeveralReadsAndReadsOfSeveralLines) {
    // Kept lines: the echo and the answer in one write, read in pieces of
    // four bytes; each line whole, the rest kept for the next.
    const ReplyReading kept{'\n', 4, 16, "DEV", "DEV PSU"};
    std::string pending, text;
    pty.send("echo-line\nanswer\n");
    ASSERT_EQ(read(kept, &pending, text), ReplyEnd::line) << said;
    EXPECT_EQ(text, "echo-line");
    ASSERT_EQ(read(kept, &pending, text), ReplyEnd::line) << said;
    EXPECT_EQ(text, "answer");
    EXPECT_EQ(pending, "");
    // A line already waiting is taken without a read.
    pending = "first\nsecond";
    pty.send("-tail\n");
    ASSERT_EQ(read(kept, &pending, text), ReplyEnd::line);
    EXPECT_EQ(text, "first");
    ASSERT_EQ(read(kept, &pending, text), ReplyEnd::line);
    EXPECT_EQ(text, "second-tail");

    // A byte at a time: the line ends at its terminator and what follows
    // stays on the line.
    const ReplyReading bytes{'\n', 1, 100, "DEV", "DEV PSU"};
    pty.send("1.5,2\r\nnext\n");
    ASSERT_EQ(read(bytes, nullptr, text), ReplyEnd::line) << said;
    EXPECT_EQ(text, "1.5,2\r");
    ASSERT_EQ(read(bytes, nullptr, text), ReplyEnd::line) << said;
    EXPECT_EQ(text, "next");

    // Blocks, without keeping: a line that came in the same read as the
    // reply stays in it (the exchange refuses a reply of two lines).
    const ReplyReading blocks{'\n', 1000, 1000, "DEV", "DEV"};
    pty.send("NOTICE\n7.5\n");
    ASSERT_EQ(read(blocks, nullptr, text), ReplyEnd::line) << said;
    EXPECT_EQ(text, "NOTICE\n7.5");
    EXPECT_EQ(said, "");
}

TEST_F(ReplyLine, AnOverLongLineIsReadToItsEndAndTheNextOneIsClean) {
    const std::string over = "! ERROR: Over run receiving data, modify code for longer buffers?\n";
    struct Case {
        ReplyReading how;
        bool keep;
    } const cases[] = {
        {{'\n', 1, 8, "DEV", "DEV"}, false},
        {{'\n', 8, 8, "DEV", "DEV"}, false},
        {{'\n', 3, 8, "DEV", "DEV"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.how.read_size) + (c.keep ? " kept" : ""));
        std::string pending, text;
        // Seven characters and the terminator fit; eight do not.
        pty.send("1234567\n12345678\n");
        std::string *keep = c.keep ? &pending : nullptr;
        ASSERT_EQ(read(c.how, keep, text), ReplyEnd::line) << said;
        EXPECT_EQ(text, "1234567");
        EXPECT_EQ(read(c.how, keep, text), ReplyEnd::over_run);
        EXPECT_EQ(said, over);
        pty.send(std::string(40, 'x') + "\n");
        EXPECT_EQ(read(c.how, keep, text), ReplyEnd::over_run);
        EXPECT_EQ(said, over);
        pty.send("ok\n");
        ASSERT_EQ(read(c.how, keep, text), ReplyEnd::line) << said;
        EXPECT_EQ(text, "ok");
    }
}

TEST_F(ReplyLine, StopsAndTheDeadline) {
    const std::string stopped = "! ERROR: Read stopped with ^C, Hope this is OK\n";
    const ReplyReading plain{'\n', 1, 100, "DEV", "DEV"};
    const ReplyReading noting{'\n', 1, 100, "DEV", "DEV", "# first ^C noted\n"};
    std::string text;
    // ^C ends a session's read at once.
    sv_quit = 1;
    EXPECT_EQ(read(plain, nullptr, text), ReplyEnd::stopped);
    EXPECT_EQ(said, stopped);
    // With a note, the first ^C only notes, and the reply is still read ...
    pty.send("7\n");
    ASSERT_EQ(read(noting, nullptr, text), ReplyEnd::line) << said;
    EXPECT_EQ(text, "7");
    EXPECT_EQ(said, "# first ^C noted\n");
    // ... and the second one ends the read.
    sv_quit = 2;
    EXPECT_EQ(read(noting, nullptr, text), ReplyEnd::stopped);
    EXPECT_EQ(said, stopped);
    sv_quit = 0;
    // A logger's stop ends its read silently.
    EXPECT_EQ(read(plain, nullptr, text, false, [] { return true; }), ReplyEnd::stopped);
    EXPECT_EQ(said, "");
    // Nothing, or a line that never ends, within the deadline: the time-out.
    EXPECT_EQ(read(plain, nullptr, text), ReplyEnd::timeout);
    EXPECT_EQ(said, "! ERROR: No reply from DEV within 1 s\n");
    pty.send("no end");
    EXPECT_EQ(read(plain, nullptr, text), ReplyEnd::timeout);
    EXPECT_EQ(said, "! ERROR: No reply from DEV within 1 s\n");
}

} // namespace
