// Calibration measurements stop between captures: with many passes over
// captures in which their scans find nothing to measure, ^C ends them with
// "STOPPED By ^c" within a moment, and a client that leaves (after typing a
// line ahead) lets another session be served within a moment.  A ^C from
// the client while measure-reset-tail makes its large persistence images
// stops it before the next image.  One
// simulated Kelvane4 card of four channels with a small, empty scope
// buffer (fixed ports and addresses in a private network namespace, fixed
// module names in a private /dev/shm).

#include "ko_test/eventually.h"
#include "ko_test/timing.h"
#include "one_card_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// What a stopped measurement is given to end.
constexpr auto kStopBound = 2500ms;

class CalibStop : public klv3cmd_test::OneCardCapture {
  protected:
    CalibStop() : OneCardCapture(8192) {}
};

struct Measurement {
    const char *line;
    const char *stopped_result; // the result line after a ^C
};

const Measurement kMeasurements[] = {
    {"kelvane3 calib measure-servo-tail 0 average 'st' num-pass 1000000", "* -1"},
    {"kelvane3 calib measure-resets2 0 average 'r2' num-pass 1000000", "* -1"},
    {"kelvane3 calib emulate-low-energy 0 num-pass 1000000", "* 0"},
};

long millis_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t)
        .count();
}

// Waits until the command sent after the card's log entry `from` asks the
// card for its captures: it runs.
void wait_asked(ko_test::Klv3Sim &sim, std::uint64_t from) {
    ASSERT_TRUE(
        ko_test::eventually([&] { return !ko_test::of_kind(sim.log("c0", from), "req").empty(); }));
}

TEST_F(CalibStop, CtrlCEndsManyFruitlessPasses) {
    for (const Measurement &m : kMeasurements) {
        const std::uint64_t from = sim->log_next("c0");
        c->send_line(m.line);
        wait_asked(*sim, from);
        // Passes run: the command has not ended.
        const std::string early = c->read_some(1s);
        EXPECT_EQ(early.find("\n* "), std::string::npos) << m.line << ": " << early;
        const auto start = std::chrono::steady_clock::now();
        server->process().signal(SIGINT);
        const std::string reply = ko_test::crlf_to_lf(c->read_until("> ", 30s));
        EXPECT_LE(millis_since(start), ko_test::late(kStopBound).count()) << m.line;
        EXPECT_NE(reply.find(std::string("STOPPED By ^c\n") + m.stopped_result + "\n> "),
                  std::string::npos)
            << m.line << ": " << reply.substr(reply.size() > 400 ? reply.size() - 400 : 0);
        EXPECT_EQ(cmd("echo 'served'"), "served\n* 0\n");
    }
}

TEST_F(CalibStop, CtrlCFromTheClientStopsResetTailBetweenItsImages) {
    // Eight persistence images of 22 MB, each made and cleared in turn: the
    // ^C sent once the first exists ends the command before the last.
    c->send_line("kelvane3 calib measure-reset-tail 0 pre 2000 post 20000 persist 'rtp' "
                 "scale-reset 256 num-pass 1000000");
    ASSERT_TRUE(
        ko_test::eventually([] { return std::filesystem::exists("/dev/shm/rtp_phase1_00"); }));
    const auto start = std::chrono::steady_clock::now();
    c->send_raw("\x03");
    const std::string reply = ko_test::crlf_to_lf(c->read_until("> ", 30s));
    EXPECT_LE(millis_since(start), ko_test::late(kStopBound).count());
    EXPECT_NE(reply.find("! STOPPED By ^c\n* -1\n> "), std::string::npos) << reply;
    EXPECT_FALSE(std::filesystem::exists("/dev/shm/rtp_phase2_03"));
    EXPECT_EQ(cmd("echo 'served'"), "served\n* 0\n");
}

TEST_F(CalibStop, AClientThatLeavesAfterTypingAheadLetsOthersBeServed) {
    for (const Measurement &m : kMeasurements) {
        auto leaver = server->connect();
        const std::uint64_t from = sim->log_next("c0");
        leaver->send_line(m.line);
        wait_asked(*sim, from);
        leaver->send_line("echo 'typed ahead'");
        leaver->reset(); // gone: its connection is reset
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c->command("echo 'served'", std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  kStopBound + 20s)),
                  "served\n* 0\n");
        EXPECT_LE(millis_since(start), ko_test::late(kStopBound).count()) << m.line;
    }
    EXPECT_EQ(server->process().output().find("typed ahead"), std::string::npos);
}

} // namespace
