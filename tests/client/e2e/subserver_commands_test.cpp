// End-to-end: ko.server drives its sub-servers over real TCP links.  The
// generic sub-server is a second ko.server; misbehaving ones are the Python
// peer of this folder; a port nobody listens on is a sub-server that is down.

#include "peers.h"

#include "ko_test/e2e_helpers.h"
#include "ko_test/tcp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace ko_test;

namespace {

std::string connected(const std::string &name, int port) {
    return "# Connected to " + name + " on 127.0.0.1 port " + std::to_string(port) + ".\n";
}

// How often `text` occurs in `in`.
int count_of(const std::string &in, const std::string &text) {
    int n = 0;
    for (auto at = in.find(text); at != std::string::npos; at = in.find(text, at + text.size()))
        ++n;
    return n;
}

TEST(SubServerCommands, SendReturnsOrStoresTheSubServersResults) {
    ServerProcess peer(KO_SERVER_PATH);
    ServerWithSubServers s(ini_line("user1", peer.port()) + "USER2 = '127.0.0.1' " +
                           std::to_string(peer.port()) + "  # same peer, key in capitals\n");
    expect_replies(
        s.c(),
        {
            {"send user1 '42'", connected("User 1", peer.port()) + "* 42\n"},
            {"send user1 'test ok 7' int 'r'", "# - OK command recognized. Returning 7.\n* 0\n"},
            {"%r", "* 7\n"},
            {"send user1 '1.5' double 'd'", "* 0\n"},
            {"%d", "* 1.5\n"},
            {"send user2 'test return-ok-string' string 's' global",
             connected("User 2", peer.port()) +
                 "# - OK: Returning a successful message in a string.\n* 0\n"},
            {"%s", "* \"This command was successful.\"\n"},
            // The sub-server's error message reaches the session that sent.
            {"send user1 'test error'", "! - Error command recognized. Returning -1.\n* -1\n"},
            // An absent string is a failure; the command is not sent again.
            {"send user1 'test return-error-string' string 'q'",
             "# - Returning a NULL pointer, which would indicate an error.\n! ERRNO = 0\n"
             "* -1\n"},
            {"send corr 'x' int 'a' double 'b'", "! Please specify at most 1 data type\n* -1\n"},
            {"client disconnect",
             "# Disconnected from User 1.\n# Disconnected from User 2.\n* 0\n"},
        });
    // The peer was told to quit its sessions, and keeps serving.
    auto direct = peer.connect();
    EXPECT_EQ(direct->command("5"), "* 5\n");
}

TEST(SubServerCommands, UnreachableSubServersFailWithTheirAddress) {
    const int dead = free_tcp_port();
    ServerWithSubServers s(ini_line("user1", dead));
    const std::string refused =
        "! Can't connect to User 1 on 127.0.0.1 port " + std::to_string(dead) +
        ".\n! OS-9 error code: 111.\n! Connection refused: start the server of User 1 on "
        "127.0.0.1 port " +
        std::to_string(dead) + ", or give its host and port in ko.clients.ini.\n";
    expect_replies(
        s.c(),
        {
            {"send user1 '1'", refused + "* -1\n"},
            {"send user1 '1' int 'v'", refused + "* -1\n"},
            {"%v", "* -1\n"},
            {"client up", "! You must specify one qualifier from lux, luy, "
                          "corr, adcx or adcy.\n* -1\n"},
            {"client up lux luy", "! You must specify one qualifier from lux, "
                                  "luy, corr, adcx or adcy.\n* -1\n"},
            {"client define '127.0.0.1' 1", "! ERROR: You must specify one "
                                            "client to redefine\n* -1\n"},
            // A new address that takes no connection is a failure.
            {"client define '127.0.0.1' " + std::to_string(dead) + " user2",
             "! Can't connect to User 2 on 127.0.0.1 port " + std::to_string(dead) +
                 ".\n! OS-9 error code: 111.\n! Connection refused: start the "
                 "server of User 2 on 127.0.0.1 port " +
                 std::to_string(dead) + ", or give its host and port in ko.clients.ini.\n* -1\n"},
        });
    // Without a configured host: the placeholder, which no name resolves.
    const std::string lux = s.c().command("send lux 'x'");
    EXPECT_TRUE(lux.starts_with("! Can't connect to Look-Up Board for X on unconfigured port "
                                "1974.\n! OS-9 error code: "))
        << lux;
    EXPECT_NE(lux.find("\n! No route to host: give the host of Look-Up Board for X in "
                       "ko.clients.ini.\n"),
              std::string::npos)
        << lux;
    EXPECT_TRUE(lux.ends_with("* -1\n")) << lux;
    // Two rounds a second apart, then the time-out.
    const std::string conn = s.c().command("client connect 0 motor");
    EXPECT_NE(conn.find("@ 0 0 'Connecting'\n"), std::string::npos) << conn;
    EXPECT_NE(conn.find("! Abbandoned\tconnection attempts due time out after "), std::string::npos)
        << conn;
    EXPECT_TRUE(conn.ends_with("* -1\n")) << conn;
    EXPECT_EQ(s.c().command("7"), "* 7\n");
}

// A table port past 16 bits is not cut to another server's port (here the
// peer's): the connection is refused.
TEST(SubServerCommands, ATablePortPast16BitsReachesNoServer) {
    ServerProcess peer(KO_SERVER_PATH);
    const int bad = peer.port() + 65536;
    ServerWithSubServers s(ini_line("user1", bad));
    EXPECT_EQ(s.c().command("send user1 '42'"), "! Can't connect to User 1 on 127.0.0.1 port " +
                                                    std::to_string(bad) +
                                                    ".\n! OS-9 error code: 22.\n! Invalid "
                                                    "argument: give a port from 1 to 65535 for "
                                                    "User 1 in ko.clients.ini.\n* -1\n");
}

TEST(SubServerCommands, DefineMovesAUserServerAndStatusShowsIt) {
    ServerProcess peer(KO_SERVER_PATH);
    ServerWithSubServers s("");
    const std::string p = std::to_string(peer.port());
    EXPECT_EQ(s.c().command("client define '127.0.0.1' " + p + " user1"),
              connected("User 1", peer.port()) + "* 1\n");
    const std::string status = s.c().command("client status");
    EXPECT_NE(status.find("# 10: User 1                    127.0.0.1  " + p + " - Connected.\n"),
              std::string::npos)
        << status;
    EXPECT_NE(status.find("# 7: Image Display             127.0.0.1  1970 - Not connected.\n"),
              std::string::npos)
        << status;
    // Redefining a connected server closes its link first.
    EXPECT_EQ(s.c().command("client define 'localhost' " + p + " user1"),
              "# Disconnected from User 1.\n# Connected to User 1 on localhost port " + p +
                  ".\n* 1\n");
    EXPECT_EQ(s.c().command("send user1 '3'"), "* 3\n");
    // A port past 16 bits (here one that would be cut to the peer's) is
    // refused before the old link is closed.
    for (const int bad : {peer.port() + 65536, -peer.port(), 0}) {
        const std::string b = std::to_string(bad);
        EXPECT_EQ(s.c().command("client define '127.0.0.1' " + b + " user1"),
                  "! ERROR: Port should be in range 1..65535, not " + b + "\n* -1\n");
    }
    EXPECT_EQ(s.c().command("send user1 '4'"), "* 4\n");
    // connect: every chosen server answers its sequence number.
    EXPECT_EQ(s.c().command("client define '127.0.0.1' " + p + " motor"),
              connected("Stepper Motors", peer.port()) + "* 1\n");
    EXPECT_EQ(s.c().command("client connect 5 motor"), "* 0\n");
}

TEST(SubServerCommands, MisbehavingSubServersCostTheCommandNotTheServer) {
    PythonPeer cut("bad_peer.py", {"cut"}), garbage("bad_peer.py", {"garbage"}),
        longlines("bad_peer.py", {"long"}), bignum("bad_peer.py", {"bignum"}),
        chatty("bad_peer.py", {"chatty"});
    ServerWithSubServers s(ini_line("user1", cut.port()) + ini_line("user2", garbage.port()) +
                           ini_line("pgen", longlines.port()) + ini_line("corr", bignum.port()) +
                           ini_line("adcx", chatty.port()));

    // Progress and information lines reach the session that sent.
    EXPECT_EQ(s.c().command("send adcx 'p'"),
              "# Connected to ADC Boards for X on 127.0.0.1 port " + std::to_string(chatty.port()) +
                  ".\n@ 1 4 'ADC Boards for X-half'\n@ 4 4 'ADC Boards for X'\n# - note\n* 3\n");

    // A peer that closes in the middle of a result: a read error, the link
    // is closed, and the command fails without being sent again.
    const std::string r1 = s.c().command("send user1 'a'");
    EXPECT_NE(r1.find("# - working\n! Client library (fatal): cln_wait_response: Read error.\n"
                      "# Disconnected from User 1.\n"),
              std::string::npos)
        << r1;
    EXPECT_EQ(r1.find("resend"), std::string::npos) << r1;
    EXPECT_TRUE(r1.ends_with("* -1\n")) << r1;
    EXPECT_EQ(count_of(cut.process().output(), "GOT a\n"), 1) << cut.process().output();

    // Garbage: unknown lines are reported, a result that is no number fails.
    const std::string r2 = s.c().command("send user2 'b'");
    EXPECT_NE(r2.find("! Client library: cln_wait_response: Unknown string from server: Retry "
                      "(Y/N)\n"),
              std::string::npos)
        << r2;
    EXPECT_NE(r2.find("! Client library: cln_wait_response: Malformed value from server: zzz\n"),
              std::string::npos)
        << r2;
    EXPECT_TRUE(r2.ends_with("* -1\n")) << r2;

    // An over-long message is cut to 1023 characters; the result still counts.
    const std::string r3 = s.c().command("send pgen 'c'");
    EXPECT_NE(r3.find("! - " + std::string(1023, 'x') + "\n* 5\n"), std::string::npos) << r3;

    // A number of 200 digits is no result.
    const std::string r4 = s.c().command("send corr 'd' int 'v'");
    EXPECT_NE(r4.find("Malformed value from server: " + std::string(79, '9') + "...\n"),
              std::string::npos)
        << r4;
    EXPECT_TRUE(r4.ends_with("* 0\n")) << r4;
    EXPECT_EQ(s.c().command("%v"), "* -1\n");

    EXPECT_EQ(s.c().command("11"), "* 11\n");
}

// The "! " lines of a reply.
int error_lines(const std::string &reply) {
    int n = reply.starts_with("! ") ? 1 : 0;
    for (auto at = reply.find("\n! "); at != std::string::npos; at = reply.find("\n! ", at + 1))
        ++n;
    return n;
}

// A sub-server that accepts and never answers costs the command one bound
// of the client library (5 s), or less when the command's client goes:
// one error line, one connection (no second try), the link dropped as
// broken, and every session served.
TEST(SubServerCommands, ASilentSubServerIsGivenUpNotWaitedForWithoutEnd) {
    using namespace std::chrono_literals;
    PythonPeer mute("bad_peer.py", {"mute"});
    ServerWithSubServers s(ini_line("user1", mute.port()) + ini_line("user2", mute.port()));
    auto other = s.server().connect();

    auto start = std::chrono::steady_clock::now();
    const std::string r = s.c().command("send user1 'x'", 60s);
    const auto took = std::chrono::steady_clock::now() - start;
    // The fault was a second bound after a reconnect; the counts below
    // show it, the time only bounds it with room for a loaded machine.
    EXPECT_LT(took, 30s) << r;
    EXPECT_EQ(count_of(mute.process().output(), "CONN\n"), 1) << mute.process().output();
    EXPECT_EQ(r.find("resend"), std::string::npos) << r;
    EXPECT_NE(r.find("! Client library: The server sent nothing for 5 s: given up\n"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find("# Disconnected from User 1.\n"), std::string::npos) << r;
    EXPECT_TRUE(r.ends_with("* -1\n")) << r;
    EXPECT_EQ(error_lines(r), 1) << r; // the time-out's line alone
    EXPECT_EQ(other->command("12"), "* 12\n");

    // The client of a command waiting for the silent peer goes away: the
    // wait ends as ^C would end it.
    {
        auto gone = s.server().connect();
        gone->send_line("send user2 'y'");
        std::this_thread::sleep_for(500ms);
    }
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(other->command("13", 10s), "* 13\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// A command goes to a sub-server at most once: a peer that takes the line,
// answers with information and closes has had the command, so it is not
// sent again; a link that a sub-server closed after its last reply holds
// nothing of the next command, which goes out once over a new connection.
TEST(SubServerCommands, ACommandIsSentOnceAndALinkClosedBeforeItIsRenewed) {
    using namespace std::chrono_literals;
    PythonPeer part("bad_peer.py", {"part"}), once("bad_peer.py", {"once"});
    ServerWithSubServers s(ini_line("vyld", part.port()) + ini_line("user1", once.port()));

    const std::string r = s.c().command("send vyld \"echo 'x'\"", 60s);
    EXPECT_NE(r.find("# - part\n"), std::string::npos) << r;
    EXPECT_EQ(r.find("resend"), std::string::npos) << r;
    EXPECT_TRUE(r.ends_with("* -1\n")) << r;
    EXPECT_EQ(count_of(part.process().output(), "GOT echo 'x'\n"), 1) << part.process().output();
    EXPECT_EQ(count_of(part.process().output(), "CONN\n"), 1) << part.process().output();

    EXPECT_EQ(s.c().command("send user1 'first'", 60s), connected("User 1", once.port()) + "* 1\n");
    ASSERT_TRUE(once.process().wait_for_output("CLOSED\n"));
    const std::string again = s.c().command("send user1 'second'", 60s);
    EXPECT_TRUE(again.ends_with(connected("User 1", once.port()) + "* 1\n")) << again;
    EXPECT_EQ(error_lines(again), 0) << again;
    EXPECT_EQ(count_of(once.process().output(), "GOT second\n"), 1) << once.process().output();
    EXPECT_EQ(count_of(once.process().output(), "CONN\n"), 2) << once.process().output();
}

// The same for a command whose result is collected apart from its send
// (a motor move, watched for a key press meanwhile): a motor server that
// closed its link after its last reply gets the next move once, over a new
// connection; the result is its reply.
TEST(SubServerCommands, AMoveGoesOnceOverALinkRenewedAfterTheServerClosedIt) {
    using namespace std::chrono_literals;
    PythonPeer once("bad_peer.py", {"once"});
    ServerWithSubServers s(ini_line("motors", once.port()));
    // The motor server's motor 1 is the local motor 1.
    const std::string config = s.c().command("motor config remote 'm'", 60s);
    ASSERT_TRUE(config.ends_with("* 1\n")) << config;
    ASSERT_TRUE(once.process().wait_for_output("CLOSED\n"));
    const std::string move = s.c().command("motor move-by 1 5", 60s);
    EXPECT_TRUE(move.ends_with("* 1\n")) << move;
    EXPECT_EQ(error_lines(move), 0) << move;
    EXPECT_EQ(count_of(once.process().output(), "GOT motor move-by 1 5\n"), 1)
        << once.process().output();
    EXPECT_EQ(count_of(once.process().output(), "CONN\n"), 2) << once.process().output();
}

// A sub-server that chats but never gives a result: the lines do not
// stretch the wait, the command fails within the bound with an error line,
// the link is dropped, and every session is served.
TEST(SubServerCommands, AChatteringSubServerIsGivenUpWithinTheBound) {
    using namespace std::chrono_literals;
    PythonPeer chatter("bad_peer.py", {"chatter"});
    ServerWithSubServers s(ini_line("user1", chatter.port()));
    auto other = s.server().connect();
    const auto start = std::chrono::steady_clock::now();
    const std::string r = s.c().command("send user1 'x'", 30s);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s) << r;
    EXPECT_NE(r.find("# - noise\n"), std::string::npos) << r;
    EXPECT_NE(r.find("! Client library: The server sent no result or prompt within 5 s: given "
                     "up\n"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find("# Disconnected from User 1.\n"), std::string::npos) << r;
    EXPECT_TRUE(r.ends_with("* -1\n")) << r;
    EXPECT_EQ(error_lines(r), 1) << r;
    EXPECT_EQ(other->command("12"), "* 12\n");
}

// A sub-server that falls silent in the middle of its reply, or sends a
// line of 100 MB: the command is given up once, within the bound, with
// one line that says which, and the link is dropped.
TEST(SubServerCommands, ASubServerSilentMidReplyOrSendingAHugeLineIsGivenUpOnce) {
    using namespace std::chrono_literals;
    const struct {
        const char *mode;
        const char *line;
    } cases[] = {
        {"midreply",
         "! Client library: The server sent no result or prompt within 5 s: given up\n"},
        {"huge", "! Client library: The server sent a line longer than 1048576 bytes: given up\n"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.mode);
        PythonPeer peer("bad_peer.py", {k.mode});
        ServerWithSubServers s(ini_line("user1", peer.port()));
        const auto start = std::chrono::steady_clock::now();
        const std::string r = s.c().command("send user1 'x'", 30s);
        // Within the 5 s bound as a loaded machine keeps it; given up once
        // is shown by the one error line below.
        EXPECT_LT(std::chrono::steady_clock::now() - start, late(5s)) << r;
        EXPECT_NE(r.find(k.line), std::string::npos) << r.substr(0, 2000);
        EXPECT_NE(r.find("# Disconnected from User 1.\n"), std::string::npos) << r.substr(0, 2000);
        EXPECT_TRUE(r.ends_with("* -1\n")) << r.substr(0, 2000);
        EXPECT_EQ(error_lines(r), 1) << r.substr(0, 2000);
        EXPECT_EQ(s.c().command("12"), "* 12\n");
    }
}

TEST(SubServerTable, IniFileErrorsEndTheProgramNamingTheLine) {
    struct Case {
        std::string ini, report;
    };
    const std::vector<Case> cases = {
        // No "=": the whole line is taken as a key.
        {"# sub-servers\nvyld localhost 1970\n",
         "(2) vyld localhost 1970\nidentifier not recognised\n"
         "Error in ini-file ko.clients.ini at line 2.\n"},
        {"user1 = host\n", "(1) user1 = host\ntoo few fields, or wrong type\n"
                           "Error in ini-file ko.clients.ini at line 1.\n"},
        {"user1 = host 12 13\n", "(1) user1 = host 12 13\ntoo many fields\n"},
        {"nosuch = host 12", "(1) nosuch = host 12\nidentifier not recognised\n"},
    };
    for (const auto &tc : cases) {
        TempDir dir;
        write_file(dir / "ko.clients.ini", tc.ini);
        ChildProcess p({KO_SERVER_PATH, "-port=" + std::to_string(free_tcp_port())},
                       in_folder(dir.path()));
        EXPECT_EQ(p.wait(), 1) << tc.ini;
        EXPECT_NE(p.output().find(tc.report), std::string::npos) << p.output();
    }
}

TEST(SubServerTable, WithoutAFileTheDefaultsAreLoaded) {
    TempDir dir;
    ServerProcess s(KO_SERVER_PATH, {}, in_folder(dir.path()));
    EXPECT_NE(crlf_to_lf(s.process().output())
                  .find("Sub-server configuration file not in:\n    ko.clients.ini\n"
                        "    /etc/ko.clients.ini\nLoading default configuration instead.\n"),
              std::string::npos)
        << s.process().output();
}

} // namespace
