// ko.server over TCP: prompt, line ends, replies, quit, shutdown, the session
// limit, over-long lines and clients that misbehave.

#include "ko_test/tcp.h"
#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

#include <memory>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <thread>
#include <vector>

using namespace ko_test;
using namespace std::chrono_literals;

namespace {

// Reads as much as `expect` (with LF for the server's CR LF) holds on the
// wire; returns it with CR LF turned into LF.
std::string read_expect(TcpClient &c, const std::string &expect) {
    std::size_t wire = expect.size();
    for (char ch : expect) wire += ch == '\n';
    return crlf_to_lf(c.read_at_least(wire));
}

// Closes with a reset rather than an orderly end.
void reset_connection(TcpClient &c) {
    linger l{1, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    c.close();
}

} // namespace

TEST(SessionServer, PromptAndClassifiedReplies) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    EXPECT_EQ(c->command("42"), "* 42\n");
    std::string r = c->command("no-such-command-here");
    EXPECT_TRUE(r.rfind("! ", 0) == 0 || r.find("\n! ") != std::string::npos) << r;
    EXPECT_NE(r.find("* -1\n"), std::string::npos) << r;
    // An empty line runs nothing and gets the prompt back.
    EXPECT_EQ(c->command(""), "");
    EXPECT_TRUE(srv.process().wait_for_output("0: New connection established to 127.0.0.1"));
}

TEST(SessionServer, LineEndsAndSimpleModeEditing) {
    struct Case {
        const char *name;
        std::string bytes;
        std::string expect;
    };
    const std::vector<Case> cases = {
        {"CR LF then LF", "1\r\n2\n", "* 1\n> * 2\n> "},
        {"CR only", "3\r4\r", "* 3\n> * 4\n> "},
        {"LF CR pairs", "5\n\r6\n\r", "* 5\n> * 6\n> "},
        // After a CR-ended line the next LF is dropped even after other bytes.
        {"late LF dropped", "7\r8\n9\r", "* 7\n> * 89\n> "},
        {"backspace without echo",
         "12\b3\x7f"
         "4\r\n",
         "* 14\n> "},
        {"backspace on empty line", "\b\b5\r\n", "* 5\n> "},
        {"NUL ignored",
         std::string("6\0"
                     "7\r\n",
                     5),
         "* 67\n> "},
    };
    ServerProcess srv(KO_SERVER_PATH);
    for (const auto &tc : cases) {
        auto c = srv.connect();
        // A last line of our own: nothing else may come before its reply.
        c->send_raw(tc.bytes + "0\r\n");
        const std::string expect = tc.expect + "* 0\n> ";
        EXPECT_EQ(read_expect(*c, expect), expect) << tc.name;
    }
}

TEST(SessionServer, LinesArrivingTogetherAreRunInOrder) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    // Enough lines for several receives, so that some line is cut by the
    // end of one; then the client's end of stream right behind them.
    std::string burst, expect;
    for (int i = 0; i < 2000; ++i) {
        burst += std::to_string(i) + "\r\n";
        expect += "* " + std::to_string(i) + "\n> ";
    }
    c->send_raw(burst);
    ::shutdown(c->fd(), SHUT_WR);
    EXPECT_EQ(read_expect(*c, expect), expect);
    EXPECT_TRUE(c->wait_closed());
    EXPECT_TRUE(srv.process().wait_for_output("Infered disconnect because of EOF"));
}

TEST(SessionServer, InputReadsTheBytesThatFollowItsCommand) {
    ServerProcess srv(KO_SERVER_PATH);
    auto a = srv.connect();
    auto b = srv.connect();
    // The command, its answer and the next command in one segment.
    a->send_raw("input 'Value?' 'v' int\r\n42\r\n%v\r\n");
    EXPECT_EQ(read_expect(*a, "# Value?\n> * 42\n> "), "# Value?\n> * 42\n> ");

    // An answer that has not come yet is waited for, and every other
    // session waits with it.
    a->send_line("input 'Value?' 'w' string");
    a->read_until("# Value?\r\n");
    b->send_line("5");
    EXPECT_EQ(b->read_some(300ms), "");
    // Typed slowly, one byte per segment (the pause only paces the bytes).
    for (char ch : std::string("slow\r\n")) {
        a->send_raw(std::string(1, ch));
        std::this_thread::sleep_for(10ms);
    }
    a->read_until("> ");
    EXPECT_EQ(crlf_to_lf(b->read_until("> ")), "* 5\n> ");
    EXPECT_EQ(a->command("%w"), "* \"slow\"\n");
}

TEST(SessionServer, OverlongLineIsRefusedAndServerGoesOn) {
    ServerProcess srv(KO_SERVER_PATH);
    auto a = srv.connect();
    auto b = srv.connect();

    // 1023 characters are a line like any other.
    std::string r = a->command(std::string(1023, 'x'));
    EXPECT_EQ(r.find("longer than"), std::string::npos) << r.substr(0, 80);

    // Longer lines are dropped whole, with an error line, in both forms.
    for (std::size_t n : {1024u, 5000u}) {
        r = a->command(std::string(n, '7'));
        EXPECT_EQ(r, "! Input line longer than 1023 characters ignored\n") << n;
        EXPECT_EQ(a->command("12"), "* 12\n");
    }
    EXPECT_EQ(b->command("13"), "* 13\n");
    EXPECT_TRUE(srv.process().running());
}

TEST(SessionServer, QuitClosesOnlyThatSession) {
    ServerProcess srv(KO_SERVER_PATH);
    auto a = srv.connect();
    auto b = srv.connect();
    a->send_line("quit");
    EXPECT_TRUE(a->wait_closed());
    EXPECT_TRUE(srv.process().wait_for_output("0: Disconnected"));
    EXPECT_EQ(b->command("5"), "* 5\n");
    // The freed slot is taken by the next connection.
    auto c = srv.connect();
    EXPECT_TRUE(srv.process().wait_for_output("0: New connection established", 5s));
    EXPECT_EQ(c->command("6"), "* 6\n");
}

TEST(SessionServer, ShutdownWithSessionsAttached) {
    ServerProcess srv(KO_SERVER_PATH);
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(srv.connect());
    clients[1]->send_line("shutdown");
    for (auto &c : clients) EXPECT_TRUE(c->wait_closed());
    EXPECT_EQ(srv.process().wait(), 0);
    std::string out = srv.process().output();
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(out.find(std::to_string(i) + ": Disconnected"), std::string::npos) << out;
}

TEST(SessionServer, SessionTableHolds339AndTheNextWaits) {
    ServerProcess srv(KO_SERVER_PATH);
    std::vector<std::unique_ptr<TcpClient>> clients;
    for (int i = 0; i < 339; ++i) clients.push_back(srv.connect());
    EXPECT_EQ(clients[338]->command("338"), "* 338\n");

    // The 340th connects at the TCP level but is not served.
    TcpClient extra(srv.port());
    EXPECT_EQ(extra.read_some(500ms), "");
    // It is served once a slot is free, and it gets that slot.
    clients[17]->send_line("quit");
    EXPECT_TRUE(clients[17]->wait_closed());
    extra.read_until("> ");
    EXPECT_EQ(extra.command("340"), "* 340\n");
    EXPECT_TRUE(srv.process().wait_for_output("17: New connection established"));
    EXPECT_EQ(clients[0]->command("1"), "* 1\n");
}

TEST(SessionServer, ClientVanishingMidCommandLeavesServerRunning) {
    ServerProcess srv(KO_SERVER_PATH);
    auto keep = srv.connect();
    for (int round = 0; round < 5; ++round) {
        // Many commands, then a reset before any reply is read: the replies
        // go to a dead connection.
        auto c = srv.connect();
        std::string burst;
        for (int i = 0; i < 200; ++i) burst += "123456\r\n";
        c->send_raw(burst);
        reset_connection(*c);
        // A half-sent line, then gone.
        auto d = srv.connect();
        d->send_raw("99");
        d->close();
    }
    EXPECT_EQ(keep->command("7"), "* 7\n");
    EXPECT_TRUE(srv.process().running());
    auto fresh = srv.connect();
    EXPECT_EQ(fresh->command("8"), "* 8\n");
}

TEST(SessionServer, RandomBytesDoNotHurtTheServer) {
    ServerProcess srv(KO_SERVER_PATH);
    auto keep = srv.connect();
    std::mt19937 rng(20240611);
    for (int round = 0; round < 20; ++round) {
        auto c = srv.connect();
        std::string junk(4096, '\0');
        for (auto &ch : junk) ch = static_cast<char>(rng() & 0xFF);
        try {
            c->send_raw(junk);
            c->read_some(50ms);
        } catch (const std::exception &) {
            // The server may have closed it (^D in editor mode): fine.
        }
    }
    EXPECT_EQ(keep->command("9"), "* 9\n");
    EXPECT_TRUE(srv.process().running());
}

TEST(SessionServer, CommandAndVerboseLogs) {
    TempDir dir;
    ServerProcess srv(KO_SERVER_PATH, {"-log=" + (dir / "cmd.log").string(),
                                       "-vlog=" + (dir / "verbose.log").string()});
    auto c = srv.connect();
    EXPECT_EQ(c->command("42"), "* 42\n");
    c->send_line("shutdown");
    EXPECT_TRUE(c->wait_closed());
    EXPECT_EQ(srv.process().wait(), 0);
    std::string cmd = read_file(dir / "cmd.log");
    std::string verbose = read_file(dir / "verbose.log");
    EXPECT_EQ(cmd.rfind("0: 42 ", 0), 0u) << cmd;
    EXPECT_NE(cmd.find("\n0: shutdown \n"), std::string::npos) << cmd;
    EXPECT_NE(verbose.find("0: 42\n"), std::string::npos) << verbose;
    EXPECT_NE(verbose.find("0:Print:* 42\n"), std::string::npos) << verbose;
    EXPECT_NE(verbose.find("0: shutdown\n"), std::string::npos) << verbose;
}

TEST(SessionServer, BothLogsOnStandardOutputKeepOnlyTheVerboseOne) {
    ServerProcess srv(KO_SERVER_PATH, {"-log", "-vlog"});
    EXPECT_TRUE(srv.process().wait_for_output(
        "Cannot log anbd verbose log to same file, so doing verbose log"));
    auto c = srv.connect();
    EXPECT_EQ(c->command("31"), "* 31\n");
    EXPECT_TRUE(srv.process().wait_for_output("0:Print:* 31"));
    EXPECT_EQ(srv.process().output().find("0: 31 "), std::string::npos);
}

TEST(SessionServer, HandlesOfAClosedSessionAreReleased) {
    ServerProcess srv(KO_SERVER_PATH);
    auto a = srv.connect();
    EXPECT_EQ(a->command("test open 4 4 1 byte"), "* 0\n");
    a->send_line("quit");
    EXPECT_TRUE(a->wait_closed());
    // The slot of the handle is free again for the next session.
    auto b = srv.connect();
    EXPECT_EQ(b->command("test open 4 4 1 byte"), "* 0\n");
}
