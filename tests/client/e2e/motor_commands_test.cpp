// End-to-end: ko.server drives stepper motors of a motor server (the Python
// peer of this folder) and watches each move for the server's reply, a key
// press of the operator and ^C.

#include "peers.h"

#include "ko_test/e2e_helpers.h"
#include "ko_test/tcp.h"

#include <csignal>
#include <gtest/gtest.h>

using namespace ko_test;

namespace {

class MotorCommands : public ::testing::Test {
  protected:
    PythonPeer motors_{"motor_server.py"};
    ServerWithSubServers s_{ini_line("motors", motors_.port())};

    // Starts a long move of motor 1 and waits until the motor server runs it.
    void start_long_move(int k) {
        s_.c().send_line("motor move-by 1 100000");
        ASSERT_TRUE(motors_.process().wait_for_output("MOVING " + std::to_string(k)))
            << motors_.process().output();
    }
};

TEST_F(MotorCommands, ConfigureZeroQueryAndMove) {
    expect_replies(
        s_.c(),
        {
            {"motor move-by 0 100", "! ERROR: Stepper motor 0 not configures yet\n* -1\n"},
            {"motor zero 16", "! ERROR: Motor number 16 out of range\n* -1\n"},
            {"motor get-posn -1", "! ERROR: Motor number -1 out of range\n* -1\n"},
            {"motor config remote 'stage x'", "# Connected to Stepper Motors on 127.0.0.1 port " +
                                                  std::to_string(motors_.port()) + ".\n* 1\n"},
            {"motor config remote 'stage y'", "* 2\n"},
            {"motor config remote 'stage x'",
             "# Remote motor 0 on server 5  already configured, as motor 1, OK.\n* 1\n"},
            {"motor move-by 1 50", "* 50\n"},
            {"motor move-to 1 20", "* 20\n"},
            {"motor get-posn 1", "* 20\n"},
            {"motor zero 1", "* 0\n"},
            {"motor get-posn 1", "* 0\n"},
            {"motor move-by 2 -30", "* -30\n"},
            {"motor get-posn 2", "* -30\n"},
        });
    // Local motor 1 is the motor server's motor 0.
    EXPECT_NE(motors_.process().output().find("GOT motor move-by 0 50\n"), std::string::npos)
        << motors_.process().output();
}

TEST_F(MotorCommands, KeyPressStopsAMoveButABareLineEndDoesNot) {
    ASSERT_EQ(s_.c().command("motor config remote 'stage x'").substr(0, 2), "# ");
    start_long_move(1);
    s_.c().send_raw("\r\n"); // a bare line end: the move goes on
    s_.c().send_raw("x");    // any other key: emergency stop
    const std::string reply = crlf_to_lf(s_.c().read_until("> "));
    EXPECT_TRUE(reply.starts_with("# Sent Emergency stop\n! Key press Detected\n"
                                  "# - Emergency stop\n* "))
        << reply;
    EXPECT_TRUE(motors_.process().wait_for_output("STOPPED ")) << motors_.process().output();
    // The key was taken by the watch, not left for the next command line.
    EXPECT_EQ(s_.c().command("6"), "* 6\n");
    // The motor server heard one empty line, and the motor stands where it stopped.
    const std::string out = motors_.process().output();
    EXPECT_EQ(out.find("GOT \n"), out.rfind("GOT \n")) << out;
    const std::string stopped = out.substr(out.find("STOPPED ") + 8);
    EXPECT_EQ(s_.c().command("motor get-posn 1"),
              "* " + stopped.substr(0, stopped.find('\n')) + "\n");
}

TEST_F(MotorCommands, TheEndOfTheClientsInputIsNoKeyPress) {
    ASSERT_EQ(s_.c().command("motor config remote 'stage x'").substr(0, 2), "# ");
    // A client that ends its input while the move runs (a line typed
    // ahead would be a key press): the move runs to its end.
    s_.c().send_raw("motor move-by 1 500\r\n");
    s_.c().end_input();
    EXPECT_EQ(crlf_to_lf(read_all(s_.c().fd(), 20s)), "* 500\n> ");
}

TEST_F(MotorCommands, InterruptStopsAMove) {
    ASSERT_EQ(s_.c().command("motor config remote 'stage x'").substr(0, 2), "# ");
    start_long_move(1);
    s_.server().process().signal(SIGINT);
    const std::string reply = crlf_to_lf(s_.c().read_until("> "));
    EXPECT_TRUE(reply.starts_with("# Sent Emergency stop\n! Detected ^C\n# - Emergency stop\n* "))
        << reply;
    // The next move runs to its end as usual.
    EXPECT_EQ(s_.c().command("motor move-to 1 0"), "* 0\n");
}

} // namespace
