// Output of a session's own command: gathered while the command runs and
// sent with what ends it (the prompt, a progress line, a read from the
// client, the session's end), so that the reply and the prompt leave in one
// send; output between commands goes at once.

#include "session_fixture.h"

#include <mutex>
#include <string>
#include <thread>

using namespace session_test;

namespace {

class CommandOutput : public SessionTest {
  protected:
    void begin_command() {
        std::lock_guard lock(cd().output_mutex);
        cd().command_running = true;
    }
    // As the main loop ends a command: output goes at once from here on,
    // and the prompt follows what the command printed.
    void end_command() {
        {
            std::lock_guard lock(cd().output_mutex);
            cd().command_running = false;
        }
        sv_send_session(kCn, "> ", 2);
    }
};

TEST_F(CommandOutput, ReplyLeavesWithThePromptAndNothingBefore) {
    begin_command();
    EXPECT_EQ(sv_printf(kCn, "# one\n"), 6);
    EXPECT_EQ(sv_write(kCn, "raw", 3), 3);
    // A thread of the command prints too, in its turn.
    std::thread([] { sv_printf(kCn, "# worker\n"); }).join();
    sv_printf(kCn, "* 0\n");
    EXPECT_EQ(received(), "");
    end_command();
    EXPECT_EQ(received(), "# one\r\nraw# worker\r\n* 0\r\n> ");
    // Between commands, output goes at once.
    sv_printf(kCn, "# later\n");
    EXPECT_EQ(received(), "# later\r\n");
}

TEST_F(CommandOutput, ProgressLinesAndReadsFromTheClientSendWhatWasPrinted) {
    begin_command();
    sv_printf(kCn, "# before\n");
    sv_timebar(kCn, 1, 2, "half");
    EXPECT_EQ(received(), "# before\r\n@ 1 2 'half'\r\n");

    // A command that waits for its client shows it the question first.
    sv_printf(kCn, "~ Name?\n");
    EXPECT_EQ(received(), "");
    send_peer("fred\r\n");
    char line[64];
    ASSERT_NE(sv_getline(kCn, line, sizeof line), nullptr);
    EXPECT_STREQ(line, "fred");
    EXPECT_EQ(received(), "~ Name?\r\n");

    sv_printf(kCn, "* 0\n");
    end_command();
    EXPECT_EQ(received(), "* 0\r\n> ");
}

TEST_F(CommandOutput, MuchOutputIsNotHeldToTheEnd) {
    begin_command();
    const std::string big(80 << 10, 'x');
    sv_write(kCn, big.data(), big.size());
    // Everything a connection has been given arrives; the collector reads
    // as it comes.
    const std::string got = received_through(std::string(100, 'x'), std::chrono::seconds(10));
    EXPECT_FALSE(got.empty());
    end_command();
    const std::string rest = received_through("> ");
    EXPECT_EQ(got.size() + rest.size(), big.size() + 2);
}

TEST_F(CommandOutput, SessionClosedByItsCommandStillSendsWhatItPrinted) {
    begin_command();
    sv_printf(kCn, "# bye\n");
    sv_disconnect_client(kCn);
    EXPECT_EQ(received(), "# bye\r\n");
    char c;
    EXPECT_EQ(::recv(peer, &c, 1, 0), 0); // and then the end of the stream
}

} // namespace
