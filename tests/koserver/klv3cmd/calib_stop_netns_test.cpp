// Calibration measurements stop: with many passes over captures in which
// their scans find nothing to measure, or while the card has stopped
// answering in the middle of a capture, ^C ends each kind of capture loop
// with "! STOPPED By ^c" and a negative result within a moment, and a
// client that leaves (after typing a line ahead) lets another session be
// served within a moment; however they end, the scope-read run flag is
// written back, which the card shows at the next start.  A ^C from the
// client while measure-reset-tail makes its large persistence images stops
// it before the next image, and one while the playback analysis clears its
// result modules stops it before the last.  One simulated Kelvane4 card of
// four channels with a small, empty scope buffer (fixed ports and addresses
// in a private network namespace, fixed module names in a private
// /dev/shm).  The scope read commands say so too when a stop cuts their
// read short.

#include "ko_test/eventually.h"
#include "ko_test/timing.h"
#include "one_card_capture.h"
#include "processor_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// What a stopped measurement is given to end.
constexpr auto kStopBound = 2500ms;

// The card processor's command that builds a stream's descriptors, and
// the scope streams a start in scope-read mode builds them for.
constexpr std::uint32_t kBuildDesc = 3;
constexpr std::uint32_t kScopeStreams = (1u << 2) | (1u << 3);
constexpr std::uint32_t kKelvane3 = 0x00001003;

// A measurement and how the reply to a ^C ends.
struct Measurement {
    const char *line;
    const char *stopped_end;
};

class CalibStop : public klv3cmd_test::OneCardCapture {
  protected:
    CalibStop() : OneCardCapture(8192) {}

    void stop_every_way(const Measurement &m, const char *persona, std::uint32_t revision);

    // Whether the card processor's commands from entry `from` on built the
    // scope streams' descriptors, as a start does with the scope-read run
    // flag set.
    bool scope_built_since(std::size_t from) {
        for (const ko_test::ProcessorCmd &pc : ko_test::processor_commands(*sim, "c0", from))
            if (pc.sub == kBuildDesc && (pc.mask & kScopeStreams)) return true;
        return false;
    }
    std::size_t processor_log_size() { return ko_test::processor_commands(*sim, "c0").size(); }
    // The run flags as a start shows them to the card: true in scope-read
    // mode.
    bool start_in_scope_mode() {
        const std::size_t from = processor_log_size();
        EXPECT_EQ(cmd("kelvane3 start 0 no-set"), "* 0\n");
        return scope_built_since(from);
    }
    // The scope transfers the card has been asked for.
    int scope_reads() {
        const std::string s = sim->ok("stream6 c0 status");
        const auto at = s.find("starts=");
        return at == std::string::npos ? -1 : std::stoi(s.substr(at + 7));
    }
    // The run flags the library was asked to set since the last call (its
    // trace).
    std::string run_flag_requests() {
        std::string out;
        const std::string text = server->process().output();
        const std::string key = "Trying to set run_flags=";
        for (auto at = text.find(key, seen_); at != std::string::npos; at = text.find(key, at + 1))
            out += text.substr(at + key.size(), 8) + " ";
        seen_ = text.size();
        return out;
    }

  private:
    std::size_t seen_ = 0;
};

// One command of each kind of capture loop: the capture pass of the noise
// measurements, the captures a measurement sets up itself over several
// passes (servo tail, resets2, low-energy emulation, differential
// histograms), and the per-card workers of trigger B and of the MWD.
const Measurement kMeasurements[] = {
    {"kelvane3 calib hist-scope 0 num-pass 1000000", "! STOPPED By ^c\n* -1\n> "},
    {"kelvane3 calib measure-servo-tail 0 average 'st' num-pass 1000000",
     "! STOPPED By ^c\n* -1\n> "},
    {"kelvane3 calib measure-resets2 0 average 'r2' num-pass 1000000", "! STOPPED By ^c\n* -1\n> "},
    {"kelvane3 calib emulate-low-energy 0 num-pass 1000000", "! STOPPED By ^c\n* -1\n> "},
    {"kelvane3 calib hist-diffs 0 num-pass 1000000", "! STOPPED By ^c\n* -1\n> "},
    {"kelvane3 calib measure-trigger-b 0 average 'tb' num-pass 1000000",
     "! STOPPED By ^c\n* -1\n> "},
    // Its row shows no result.
    {"kelvane3 calib measure-mwd 0 num-pass 1000000", "! STOPPED By ^c\n> "},
};

// Where the stop finds the command: between passes that find nothing, or
// waiting for a card that has stopped answering in the middle of its
// passes (a start, a wait or a read).
enum class Where { BetweenPasses, CardSilent };
// How it is stopped: ^C, or its client gone after typing a line ahead.
enum class How { CtrlC, ClientGone };

long millis_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t)
        .count();
}

// Waits until the card has taken a request after its log entry `from`.
void wait_asked(ko_test::Klv3Sim &sim, std::uint64_t from) {
    ASSERT_TRUE(
        ko_test::eventually([&] { return !ko_test::of_kind(sim.log("c0", from), "req").empty(); }));
}

// Runs measurement m and stops it every way, on a card of `persona` and
// `revision` (the one started last).
void CalibStop::stop_every_way(const Measurement &m, const char *persona, std::uint32_t revision) {
    for (const Where where : {Where::BetweenPasses, Where::CardSilent})
        for (const How how : {How::CtrlC, How::ClientGone}) {
            SCOPED_TRACE(std::string(m.line) +
                         (where == Where::CardSilent ? ", card silent" : ", between passes") +
                         (how == How::CtrlC ? ", ^C" : ", client gone"));
            run_flag_requests();
            const std::size_t built_from = processor_log_size();
            const int reads = scope_reads();
            std::unique_ptr<ko_test::TcpClient> leaver;
            ko_test::TcpClient &client = how == How::CtrlC ? *c : *(leaver = server->connect());
            client.send_line(m.line);
            // Its passes run.
            ASSERT_TRUE(ko_test::eventually([&] { return scope_reads() > reads; }));
            if (where == Where::CardSilent) {
                // The card answers nothing from its next request on.
                const std::uint64_t from = sim->log_next("c0");
                sim->fault("c0", 1, "mute");
                wait_asked(*sim, from);
            } else if (how == How::CtrlC) {
                // The command has not ended.
                const std::string early = client.read_some(1s);
                EXPECT_EQ(early.find("\n* "), std::string::npos) << early;
            }
            const auto stop_at = std::chrono::steady_clock::now();
            if (how == How::CtrlC) {
                server->process().signal(SIGINT);
                const std::string reply = ko_test::crlf_to_lf(c->read_until("> ", 30s));
                EXPECT_LE(millis_since(stop_at), ko_test::late(kStopBound).count());
                EXPECT_NE(reply.find(m.stopped_end), std::string::npos)
                    << reply.substr(reply.size() > 400 ? reply.size() - 400 : 0);
                EXPECT_EQ(cmd("echo 'served'"), "served\n* 0\n");
            } else {
                leaver->send_line("echo 'typed ahead'");
                leaver->reset(); // gone: its connection is reset
                EXPECT_EQ(c->command("echo 'served'",
                                     std::chrono::duration_cast<std::chrono::milliseconds>(
                                         kStopBound + 20s)),
                          "served\n* 0\n");
                EXPECT_LE(millis_since(stop_at), ko_test::late(kStopBound).count());
            }
            // The scope-read flag was set for the passes and written back.
            EXPECT_EQ(run_flag_requests(), "0000000E 0000000C ");
            EXPECT_TRUE(scope_built_since(built_from));
            if (where == Where::CardSilent) {
                // The exchange cut short closed the card's connection.
                sim->ok("faults-clear c0");
                start(persona, revision);
                continue;
            }
            EXPECT_FALSE(start_in_scope_mode());
        }
    EXPECT_EQ(server->process().output().find("typed ahead"), std::string::npos);
}

TEST_F(CalibStop, EveryCaptureLoopStopsFailsAndWritesTheRunFlagsBack) {
    for (const Measurement &m : kMeasurements) stop_every_way(m, "gen2", kKelvane4);
}

// The reset measurement of the first generation sets up each capture
// itself.
TEST_F(CalibStop, TheResetMeasurementOfAKelvane3StopsTheSameWay) {
    start("gen1", kKelvane3);
    stop_every_way({"kelvane3 calib measure-resets 0 average 'r1' num-pass 1000000",
                    "! STOPPED By ^c\n* -1\n> "},
                   "gen1", kKelvane3);
}

// The scope read commands: a read the card leaves waiting is stopped by
// ^C with the read's own line, the stop line and a negative result.
TEST_F(CalibStop, TheScopeReadCommandsSayTheyWereStopped) {
    for (const char *line : {"kelvane3 read-scope-data 0 0", "kelvane3 start 0 no-set read"}) {
        SCOPED_TRACE(line);
        const std::uint64_t from = sim->log_next("c0");
        sim->fault("c0", 1, "mute");
        c->send_line(line);
        wait_asked(*sim, from);
        server->process().signal(SIGINT);
        const std::string reply = ko_test::crlf_to_lf(c->read_until("> ", 30s));
        EXPECT_NE(reply.find("(^C, or the client has gone)"), std::string::npos) << reply;
        EXPECT_NE(reply.find("\n! STOPPED By ^c\n* -"), std::string::npos) << reply;
        // The exchange cut short closed the card's connection.
        sim->ok("faults-clear c0");
        start("gen2", kKelvane4);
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

TEST_F(CalibStop, CtrlCFromTheClientStopsThePlaybackAnalysisInItsClears) {
    // Result modules of 2048 x 1024 points per channel (64 MiB each), made
    // and cleared in turn: the ^C sent once the first of the channel
    // modules exists ends the command before the last module is made.
    c->send_line("kelvane3 playback analyse-gen-mod 0 'pba' num-sep 1024 num-hgt 2048");
    ASSERT_TRUE(ko_test::eventually([] { return std::filesystem::exists("/dev/shm/pba_otd"); },
                                    ko_test::kPatience));
    c->send_raw("\x03");
    const std::string reply = ko_test::crlf_to_lf(c->read_until("> ", ko_test::kPatience));
    EXPECT_TRUE(reply.ends_with("* -1\n> ")) << reply;
    // Stopped in a clear, or in making a module.
    EXPECT_TRUE(reply.find("! STOPPED By ^c\n") != std::string::npos ||
                reply.find("was stopped; nothing was made") != std::string::npos)
        << reply;
    EXPECT_EQ(reply.find("Analysis stopped"), std::string::npos) << reply;
    EXPECT_FALSE(std::filesystem::exists("/dev/shm/pba_sep_summary"));
    EXPECT_EQ(cmd("echo 'served'"), "served\n* 0\n");
}

} // namespace
