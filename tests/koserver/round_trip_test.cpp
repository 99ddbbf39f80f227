// ko.server over TCP: the reply lines of a command and the prompt after them
// leave together, while the lines of a long command, and what a command
// prints before it waits for its client, still arrive as they are printed.

#include "ko_test/tcp.h"
#include "ko_test/timing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <poll.h>
#include <string>
#include <sys/socket.h>

using namespace ko_test;
using namespace std::chrono_literals;

namespace {

// Waits until the connection has something to read, then takes what one
// receive gives.
std::string one_receive(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return "<nothing arrived>";
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "<receive failed>";
}

TEST(KoserverRoundTrip, ReplyLinesAndPromptArriveTogether) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    // Several lines of one command, its result and the prompt: one receive
    // takes them all, every time.
    for (int i = 0; i < 20; ++i) {
        c->send_line("printf '%d-%s' " + std::to_string(i) + " 'x' direct");
        const std::string n = std::to_string(i);
        EXPECT_EQ(one_receive(c->fd()), "# " + n + "-x\r\n* \"" + n + "-x\"\r\n> ") << i;
    }
    c->send_line("help");
    const std::string help = one_receive(c->fd());
    EXPECT_EQ(help.rfind("# Help notes:\r\n", 0), 0u) << help;
    EXPECT_TRUE(help.ends_with("# by a space and a '?'.\r\n* 0\r\n> ")) << help;
}

TEST(KoserverRoundTrip, LinesOfALongCommandArriveAsPrinted) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    // The first line arrives while the command still runs (it sleeps for
    // longer than a loaded machine may hold a step up before the second),
    // not with the prompt at its end.
    const auto start = std::chrono::steady_clock::now();
    c->send_line("system 'echo first; sleep " + std::to_string(2 * ko_test::kLate.count() / 1000) +
                 "; echo second'");
    EXPECT_EQ(crlf_to_lf(c->read_until("# first\r\n")), "# first\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, ko_test::late(0ms));
    EXPECT_EQ(crlf_to_lf(c->read_until()), "# second\n* 0\n> ");
}

TEST(KoserverRoundTrip, ACommandThatWaitsForItsClientShowsWhatItPrinted) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    // `input` prints its message and then reads a line: the client sees the
    // message before it answers.
    c->send_line("input 'how many?' 'n' int");
    EXPECT_EQ(crlf_to_lf(c->read_until("# how many?\r\n")), "# how many?\n");
    c->send_line("12");
    EXPECT_EQ(c->read_until(), "> "); // input shows no result

    EXPECT_EQ(c->command("%n"), "* 12\n");
}

} // namespace
