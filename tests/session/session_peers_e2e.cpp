// Peers that misbehave never take ko.server down or freeze it: a client that
// floods output and never reads (simple and editor mode), a data-port
// listener that never reads or never accepts, a client that vanishes while
// its command sleeps, a burst of 339 connects; and passwords brought in by
// a macro stay out of both logs.  In each the server stays up, says why in
// its log, and the other sessions are served within the stall bound.

#include "session_e2e.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace ko_test;
using namespace std::chrono_literals;

namespace {

// A session that floods output and never reads: `input` is sent (from a
// thread, without blocking on a full connection) and nothing is read until
// the server drops the connection.
void flood_never_read(ServerProcess &srv, const std::string &input) {
    auto flooder = srv.connect();
    RawSender sender(flooder->fd(), input);
    // Meanwhile a second session is answered within the stall bound, every
    // time, until the server has dropped the flooder.
    auto other = srv.connect();
    const auto until = std::chrono::steady_clock::now() + 30s;
    bool dropped = false;
    while (!dropped && std::chrono::steady_clock::now() < until) {
        EXPECT_LE(round_trip(*other).count(), kServedWithinMillis);
        dropped = srv.process().output().find(": Dropped: the client took no output for 5 s") !=
                  std::string::npos;
    }
    EXPECT_TRUE(dropped) << srv.process().output().substr(0, 2000);
    EXPECT_TRUE(flooder->wait_closed(10s));
    EXPECT_LE(round_trip(*other).count(), 1000);
    EXPECT_TRUE(srv.process().running());
}

TEST(SessionPeersE2e, ClientThatFloodsAndNeverReadsIsDropped) {
    ServerProcess srv(KO_SERVER_PATH);
    std::string lines;
    for (int i = 0; i < 4000; ++i) lines += "status\r\n"; // about 20 MB of replies
    flood_never_read(srv, lines);
}

TEST(SessionPeersE2e, EditorModeClearScreenFloodIsDropped) {
    ServerProcess srv(KO_SERVER_PATH);
    // IAC NOP puts the session into editor mode; then ^L redraws, each a few
    // bytes of output for one byte of input.
    std::string bytes = "\xff\xf1";
    bytes += std::string(4 << 20, '\x0c');
    flood_never_read(srv, bytes);
}

// Runs a read of 64 MiB to the data port of `c` (whose listener misbehaves)
// and checks that it fails within the bound while another session is served.
void read_to_stalled_port(ServerProcess &srv, TcpClient &c, int port) {
    ASSERT_TRUE(c.command("port " + std::to_string(port)).ends_with("* 0\n"));
    const std::string t = c.command("test open 2048 2048 4 long");
    ASSERT_TRUE(t.starts_with("* ")) << t;
    const auto start = std::chrono::steady_clock::now();
    std::string reply;
    std::thread reader([&] {
        reply =
            c.command("read 0 0 0 2048 2048 4 from " + t.substr(2, t.size() - 3) + " long", 60s);
    });
    auto other = srv.connect();
    // The server is busy with the read until the listener is dropped; it
    // answers the other session within the bound.
    EXPECT_LE(round_trip(*other).count(), kServedWithinMillis);
    reader.join();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
              kServedWithinMillis);
    EXPECT_NE(reply.find("\n! "), std::string::npos) << reply.substr(0, 2000);
    EXPECT_TRUE(reply.ends_with("* -1\n"))
        << reply.substr(reply.size() > 400 ? reply.size() - 400 : 0);
    EXPECT_NE(srv.process().output().find("Dropped the data connection"), std::string::npos);
    EXPECT_EQ(c.command("42"), "* 42\n");
    EXPECT_TRUE(srv.process().running());
}

TEST(SessionPeersE2e, DataPortListenerThatNeverReads) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    TcpListener listener;
    ko::unique_fd accepted;
    std::thread acceptor([&] { accepted = listener.accept(20s); });
    read_to_stalled_port(srv, *c, listener.port());
    acceptor.join();
}

TEST(SessionPeersE2e, DataPortListenerThatNeverAccepts) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    TcpListener listener; // listens, and is never asked to accept
    read_to_stalled_port(srv, *c, listener.port());
}

TEST(SessionPeersE2e, SleepingCommandStopsWhenItsClientVanishes) {
    // The verbose log on the standard output shows when the command starts.
    ServerProcess srv(KO_SERVER_PATH, {"-vlog"});
    auto sleeper = srv.connect();
    sleeper->send_line("sleep 1e9");
    ASSERT_TRUE(srv.process().wait_for_output("0: sleep 1e9", 10s));
    sleeper->close();
    // The sleep stops as ^C would once its client has gone, and a new
    // session is served at once.
    const auto start = std::chrono::steady_clock::now();
    auto other = srv.connect();
    EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count(),
              3000);
    EXPECT_TRUE(srv.process().wait_for_output("0: The client has gone", 5s));
    EXPECT_TRUE(srv.process().wait_for_output("0: Disconnected", 5s));
    EXPECT_EQ(other->command("sleep 0.01"), "* 0\n");
}

TEST(SessionPeersE2e, BurstOf339ConnectsAllGetAPromptAndThe340thWaits) {
    raise_open_file_limit();
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect(); // one session of the 339 sends status later
    std::vector<ko::unique_fd> conns = connect_all(srv.port(), 338);
    for (std::size_t i = 0; i < conns.size(); ++i)
        ASSERT_TRUE(read_prompt(conns[i].get(), 20s)) << "connection " << i;
    // All slots are taken: the 340th is connected by the system but waits.
    std::vector<ko::unique_fd> extra = connect_all(srv.port(), 1);
    EXPECT_FALSE(read_prompt(extra[0].get(), 300ms));
    // A session ends: the waiting one is taken.
    conns.back().reset();
    EXPECT_TRUE(read_prompt(extra[0].get(), 10s));

    // status with 339 sessions costs the server well under a millisecond.
    const std::string first = c->command("status");
    EXPECT_NE(first.find("#\t338\tOpen\t"), std::string::npos) << first.substr(0, 300);
    constexpr int kRuns = 200;
    const long before = cpu_ticks(srv.process().pid());
    for (int i = 0; i < kRuns; ++i) c->command("status");
    const long ticks = cpu_ticks(srv.process().pid()) - before;
    const double ms_each =
        1000.0 * static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / kRuns;
    // About 0.3 ms in a sanitizer build on an idle machine (a look-up of
    // every host name would cost hundreds); room is left for a busy one.
    EXPECT_LT(ms_each, 3.0) << ticks << " ticks for " << kRuns << " status commands";
}

TEST(SessionPeersE2e, PasswordsFromMacrosAndFailingLinesStayOutOfBothLogs) {
    TempDir dir;
    const auto log = dir / "cmd.log", vlog = dir / "verbose.log";
    ServerProcess srv(KO_SERVER_PATH, {"-log=" + log.string(), "-vlog=" + vlog.string()});
    auto c = srv.connect();
    EXPECT_EQ(c->command("macro 'ep' 'enc-password'"), "* 0\n");
    c->command("@ep 'SECRETONE'");
    c->command("@ep SECRETTWO");
    c->command("macro 'rd' 'read 0 0 0 1 1 1 from 0 to-remote-file x on y user u password'");
    c->command("@rd 'SECRETTHREE'");
    c->command("enc-password 'SECRETFOUR' 'extra'");
    c->command("read 0 0 0 1 1 1 from 0 to-remote-file 'x' password 'SECRETFIVE' bogus");
    c->command("enc-password 'SECRETSIX");
    EXPECT_EQ(c->command("77"), "* 77\n");
    // Both logs are written line by line: what is logged is there now.
    const std::string cmd = read_file(log), verbose = read_file(vlog);
    EXPECT_NE(cmd.find("@ep '****'"), std::string::npos) << cmd;
    EXPECT_NE(cmd.find("77"), std::string::npos) << cmd;
    EXPECT_NE(verbose.find("Ret => 77"), std::string::npos) << verbose;
    EXPECT_EQ(cmd.find("SECRET"), std::string::npos) << cmd;
    EXPECT_EQ(verbose.find("SECRET"), std::string::npos) << verbose;
}

} // namespace
