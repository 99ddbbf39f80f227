// Peers that misbehave never take ko.server down or freeze it: a client that
// floods output and never reads (simple and editor mode), a data-port
// listener that never reads or never accepts (or whose queue is full), a
// client that vanishes while its command sleeps, a long command whose
// output must not wait for its end, a large `system` reply to a client that
// reads nothing, a burst of 339 connects; and passwords
// brought in by a macro stay out of both logs.  In each the server stays up, says why in
// its log, and the other sessions are served at once (a data-port listener
// holds only the command that sends to it, for at most one stall bound).

#include "session_e2e.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <thread>
#include <vector>

using namespace ko_test;
using namespace std::chrono_literals;

namespace {

std::size_t count_of(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Sessions that flood output and never read: each of `inputs` is sent on a
// connection of its own (from a thread, without blocking on a full
// connection) and nothing is read until the server drops the connection.
void flood_never_read(ServerProcess &srv, const std::vector<std::string> &inputs) {
    std::vector<std::unique_ptr<TcpClient>> flooders;
    std::vector<std::unique_ptr<RawSender>> senders;
    for (const std::string &input : inputs) {
        flooders.push_back(srv.connect());
        senders.push_back(std::make_unique<RawSender>(flooders.back()->fd(), input));
    }
    // Every flooder's output backs up first.
    for (auto &f : flooders) {
        const auto until = std::chrono::steady_clock::now() + 60s;
        int held = 0;
        while ((::ioctl(f->fd(), FIONREAD, &held) != 0 || held == 0) &&
               std::chrono::steady_clock::now() < until) {
            pollfd p{f->fd(), POLLIN, 0};
            ::poll(&p, 1, 20);
        }
        ASSERT_GT(held, 0) << "a flooder got no output";
    }
    // Meanwhile a second session is answered, every time, until the server
    // has dropped every flooder: a stalled client costs the others nothing,
    // however many there are.  A server that waited for a flooder would
    // answer no one until that flooder was dropped: the replies that came
    // while none was dropped yet are counted.
    const std::string dropped_line = ": Dropped: the client took no output for 5 s";
    auto other = srv.connect();
    const auto until = std::chrono::steady_clock::now() + 60s;
    int before_any_drop = 0;
    bool dropped = false;
    while (!dropped && std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(other->command("1", 30s), "* 1\n");
        const std::size_t drops = count_of(srv.process().output(), dropped_line);
        if (drops == 0) ++before_any_drop;
        dropped = drops == inputs.size();
    }
    EXPECT_GT(before_any_drop, 0) << "the other session waited for a flooder";
    EXPECT_TRUE(dropped) << srv.process().output().substr(0, 2000);
    for (auto &f : flooders) EXPECT_TRUE(f->wait_closed(10s));
    EXPECT_EQ(other->command("1", 30s), "* 1\n");
    EXPECT_TRUE(srv.process().running());
}

std::string status_flood() {
    std::string lines;
    for (int i = 0; i < 4000; ++i) lines += "status\r\n"; // about 20 MB of replies
    return lines;
}

// IAC NOP puts the session into editor mode; then ^L redraws, each a few
// bytes of output for one byte of input.
std::string clear_screen_flood() {
    std::string bytes = "\xff\xf1";
    bytes += std::string(4 << 20, '\x0c');
    return bytes;
}

TEST(SessionPeersE2e, ClientThatFloodsAndNeverReadsIsDropped) {
    ServerProcess srv(KO_SERVER_PATH);
    flood_never_read(srv, {status_flood()});
}

TEST(SessionPeersE2e, EditorModeClearScreenFloodIsDropped) {
    ServerProcess srv(KO_SERVER_PATH);
    flood_never_read(srv, {clear_screen_flood()});
}

TEST(SessionPeersE2e, SeveralFloodersAtOnceCostTheOthersNothing) {
    ServerProcess srv(KO_SERVER_PATH);
    flood_never_read(srv, {status_flood(), clear_screen_flood(), status_flood(),
                           clear_screen_flood(), status_flood(), clear_screen_flood()});
}

// A client that takes its output a little at a time costs the others
// nothing: its lines wait while its output does, and the server answers
// everyone else at once.
TEST(SessionPeersE2e, TricklingReaderCostsTheOthersNothing) {
    ServerProcess srv(KO_SERVER_PATH);
    ko::unique_fd c = connect_small(srv.port(), 4096);
    ASSERT_TRUE(read_prompt(c.get(), 10s));
    RawSender sender(c.get(), status_flood());
    auto other = srv.connect();
    const auto start = std::chrono::steady_clock::now();
    std::size_t trickled = 0;
    while (std::chrono::steady_clock::now() - start < 8s) {
        char buf[512];
        const ssize_t n = ::recv(c.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) trickled += static_cast<std::size_t>(n);
        EXPECT_LE(round_trip(*other).count(), kServedWithinMillis);
        std::this_thread::sleep_for(300ms);
    }
    EXPECT_GT(trickled, 0u);
    EXPECT_TRUE(srv.process().running());
}

// A client that takes its output late, but takes it, gets every byte in its
// order, also when the server ends meanwhile; its lines waited meanwhile,
// and the other sessions were served.
TEST(SessionPeersE2e, LateReaderGetsEveryByteInOrder) {
    ServerProcess srv(KO_SERVER_PATH);
    auto other = srv.connect();
    const std::string status = other->command("status");
    ASSERT_TRUE(status.starts_with("# Connection status:")) << status;
    // Two sessions are open: the status replies of the reader name both, as
    // they did for `other`, but with its own port in its row.
    ko::unique_fd c = connect_small(srv.port(), 4096);
    ASSERT_TRUE(read_prompt(c.get(), 10s));
    constexpr int kLines = 300;
    std::string lines;
    for (int i = 0; i < kLines; ++i) lines += "status\r\n";
    lines += "42\r\n";
    for (int i = 0; i < kLines; ++i) lines += "status\r\n";
    RawSender sender(c.get(), lines);
    // The reader takes nothing for a while (shorter than the stall bound).
    const auto pause_end = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < pause_end)
        EXPECT_LE(round_trip(*other).count(), kServedWithinMillis);
    // Then it reads; once the reply to 42 is there, the server is told to
    // end while more replies still wait.
    std::string got;
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (got.find("* 42\r\n> ") == std::string::npos &&
           std::chrono::steady_clock::now() < give_up) {
        pollfd p{c.get(), POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char buf[65536];
        const ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    other->send_line("shutdown");
    got += read_all(c.get(), 60s);
    EXPECT_EQ(srv.process().wait(30s), 0);
    // Every reply whole and in order: kLines status tables, "* 42", and as
    // many tables as the server ran before it ended.
    const std::string first_end = "\r\n> ";
    std::size_t at = 0;
    int tables = 0;
    bool seen42 = false;
    while (at < got.size()) {
        const std::size_t end = got.find(first_end, at);
        ASSERT_NE(end, std::string::npos) << "a reply was cut at byte " << at;
        const std::string reply = got.substr(at, end - at);
        if (!seen42 && tables == kLines) {
            EXPECT_EQ(reply, "* 42");
            seen42 = true;
        } else {
            ASSERT_TRUE(reply.starts_with("# Connection status:")) << "at byte " << at;
            ASSERT_NE(reply.find("\t1\tOpen\t"), std::string::npos);
            ++tables;
        }
        at = end + first_end.size();
    }
    EXPECT_TRUE(seen42);
    EXPECT_GE(tables, kLines);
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
    EXPECT_LE(round_trip(*other).count(), kDataPortServedWithinMillis);
    reader.join();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LE(std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
              kDataPortServedWithinMillis);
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

// A data-port listener whose queue is full: the connection to it is
// neither made nor refused.  A ^C ends the wait at once, and so does the
// client's going (whose interrupts keep coming: none begins the wait
// again).
TEST(SessionPeersE2e, DataPortListenerWithAFullQueueStopsOnCtrlCAndWhenTheClientGoes) {
    ko::unique_fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr *>(&a), &len), 0);
    ko::unique_fd queued(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(::connect(queued.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ServerProcess srv(KO_SERVER_PATH);
    for (const std::string how : {"^C", "leave"}) {
        SCOPED_TRACE(how);
        auto c = srv.connect();
        ASSERT_TRUE(c->command("port " + std::to_string(ntohs(a.sin_port))).ends_with("* 0\n"));
        const std::string t = c->command("test open 64 64 1 long");
        ASSERT_TRUE(t.starts_with("* ")) << t;
        c->send_line("read 0 0 0 64 64 1 from " + t.substr(2, t.size() - 3) + " long");
        std::this_thread::sleep_for(500ms);
        const auto stop = std::chrono::steady_clock::now();
        if (how == "^C") {
            // A ^C that comes before the command runs (a slow server)
            // changes nothing: it is sent again until the command answers.
            std::string reply;
            auto sent = stop;
            for (int i = 0; i < 8 && reply.find("> ") == std::string::npos; ++i) {
                sent = std::chrono::steady_clock::now();
                c->send_raw("\x03");
                reply += c->read_some(500ms);
            }
            if (reply.find("> ") == std::string::npos) reply += c->read_until("> ", 30s);
            reply = crlf_to_lf(reply);
            EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);
            EXPECT_TRUE(reply.ends_with("* -1\n> ")) << reply;
        } else {
            c->reset();
            auto other = srv.connect();
            EXPECT_EQ(other->command("echo 'served'", 30s), "served\n* 0\n");
            EXPECT_LT(std::chrono::steady_clock::now() - stop, 3s);
        }
    }
}

TEST(SessionPeersE2e, SleepingCommandStopsWhenItsClientVanishes) {
    // The verbose log on the standard output shows when the command starts.
    ServerProcess srv(KO_SERVER_PATH, {"-vlog"});
    auto sleeper = srv.connect();
    sleeper->send_line("sleep 1e9");
    ASSERT_TRUE(srv.process().wait_for_output("0: sleep 1e9", 10s));
    // Its client is killed (its connection is reset).
    sleeper->reset();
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

TEST(SessionPeersE2e, OutputOfALongCommandArrivesWhileItRuns) {
    // A command's reply waits for its end to leave with the prompt, but not
    // for the whole of a long command.
    TempDir dir;
    std::ofstream(dir / "slow.cmd") << "echo 'early'\nsleep 4\necho 'late'\n";
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    c->send_line("include '" + (dir / "slow.cmd").string() + "'");
    const std::string first = c->read_until_contains("early", 3s);
    EXPECT_EQ(first.find("late"), std::string::npos);
    EXPECT_EQ(crlf_to_lf(first + c->read_until("> ", 20s)), "early\nlate\n* 0\n> ");
}

// A client that reads nothing of a large `system` reply holds no one: the
// command queues the reply and ends, the other session is answered while
// all of that reply still waits (before the reader could be dropped), and
// the reader then gets it whole, its prompt last.
TEST(SessionPeersE2e, LargeSystemReplyToAClientThatReadsNothingHoldsNoOne) {
    ServerProcess srv(KO_SERVER_PATH);
    ko::unique_fd c = connect_small(srv.port(), 4096);
    ASSERT_TRUE(read_prompt(c.get(), 10s));
    auto other = srv.connect();
    // Two million lines "# y": 10 MB, far more than the connection holds.
    constexpr std::size_t kLines = 2'000'000;
    const std::string line =
        "system 'yes 2>/dev/null | head -n " + std::to_string(kLines) + "'\r\n";
    ASSERT_EQ(::send(c.get(), line.data(), line.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(line.size()));
    // The reply backs up first.
    int held = 0;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while ((::ioctl(c.get(), FIONREAD, &held) != 0 || held == 0) &&
           std::chrono::steady_clock::now() < until) {
        pollfd p{c.get(), POLLIN, 0};
        ::poll(&p, 1, 20);
    }
    ASSERT_GT(held, 0) << "the reader got no output";
    EXPECT_EQ(other->command("echo \"x\"", 60s), "x\n* 0\n");
    EXPECT_EQ(srv.process().output().find(": Dropped"), std::string::npos)
        << "the other session was answered only after the reader was dropped";
    std::string got;
    const std::string end = "* 0\r\n> ";
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!got.ends_with(end) && std::chrono::steady_clock::now() < give_up) {
        pollfd p{c.get(), POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) continue;
        char buf[65536];
        const ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_TRUE(got.ends_with(end)) << srv.process().output();
    EXPECT_EQ(count_of(got, "# y\r\n"), kLines);
    // Nothing but those lines between what came before them and the prompt.
    EXPECT_EQ(got.size() - got.find("# y\r\n"), kLines * 5 + end.size());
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
    // About 0.3 ms in a sanitizer build on an idle machine, over 3 ms on a
    // loaded one; a look-up of every host name would cost hundreds.  The
    // bound only catches that kind of fault, with room for a busy machine.
    EXPECT_LT(ms_each, 20.0) << ticks << " ticks for " << kRuns << " status commands";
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
