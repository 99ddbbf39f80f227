// End-to-end: data sources of another command server used as local unified
// handles (remote-open).  The other server is a second real ko.server as
// sub-server user1; a Python peer sends short data.

#include "peers.h"

#include "ko_test/e2e_helpers.h"
#include "ko_test/eventually.h"
#include "ko_test/module_name.h"
#include "ko_test/tcp.h"
#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

#include <string>

using namespace ko_test;

namespace {

// Waits until the peer's handle is closed.
bool peer_handle_closed(TcpClient &peer, int handle) {
    return eventually(
        [&] { return peer.command("unif-get-nx " + std::to_string(handle)) == "* -1\n"; });
}

TEST(RemoteOpen, RemoteHandlesReadClearEnableDisableAndCloseLikeLocalOnes) {
    ServerProcess peer(KO_SERVER_PATH);
    auto p = peer.connect();
    ModuleName m;
    ASSERT_EQ(p->command("module create " + m.q() + " 6 4 header float"), "* 0\n");
    for (const char *point : {" 0 0 1.5", " 5 0 -2", " 2 3 7.25", " 5 3 100"})
        ASSERT_EQ(p->command("module set-point " + m.q() + point), "* 0\n");
    ServerWithSubServers s(ini_line("user1", peer.port()));
    TempDir out;

    // A counting test source of the peer: its handle there is 0.
    const std::string opened = s.c().command("remote-open 'test open 8 4 2 long' user1");
    EXPECT_EQ(opened, "# Connected to User 1 on 127.0.0.1 port " + std::to_string(peer.port()) +
                          ".\n* 0\n");
    const int h = result_of(opened);
    expect_replies(s.c(), {{"unif-get-nx 0", "* 8\n"},
                           {"unif-get-ny 0", "* 4\n"},
                           {"unif-get-nt 0", "* 2\n"},
                           {"unif-get-type 0", "* 3\n"}});
    const std::string fixed = read_raw(s.c(), "0 0 0 8 4 2", h, out, "fixed");
    EXPECT_EQ(fixed.size(), 8u * 4 * 2 * 4);
    EXPECT_EQ(fixed, read_raw(*p, "0 0 0 8 4 2", 0, out, "peer-fixed"));
    // A region inside the source.
    EXPECT_EQ(read_raw(s.c(), "3 1 1 4 2 1", h, out, "part"),
              read_raw(*p, "3 1 1 4 2 1", 0, out, "peer-part"));
    // Enable starts the peer's counting, disable stops it.
    expect_replies(s.c(), {{"enable " + std::to_string(h), "* 0\n"},
                           {"disable " + std::to_string(h), "* 0\n"}});
    const std::string stopped = read_raw(s.c(), "0 0 0 8 4 2", h, out, "stopped");
    EXPECT_NE(stopped, fixed);
    EXPECT_EQ(stopped, read_raw(*p, "0 0 0 8 4 2", 0, out, "peer-stopped"));

    // A float module of the peer, cleared through the remote handle.
    const int hm =
        result_of(s.c().command("remote-open \"module open " + m.q() + " header\" user1"));
    EXPECT_EQ(hm, 1);
    expect_replies(s.c(), {{"unif-get-type 1", "* 4\n"}, {"unif-get-nt 1", "* 1\n"}});
    const std::string before = read_raw(s.c(), "0 0 0 6 4 1", hm, out, "module");
    EXPECT_EQ(before, read_raw(*p, "0 0 0 6 4 1", 1, out, "peer-module"));
    EXPECT_EQ(as_vector<float>(before)[5], -2.0f);
    EXPECT_EQ(as_vector<float>(before)[23], 100.0f);
    // Rows 0 and 1.
    EXPECT_EQ(s.c().command("clear " + std::to_string(hm) + " 0 0 0 6 2 1"), "* 0\n");
    const std::string cleared = read_raw(*p, "0 0 0 6 4 1", 1, out, "peer-cleared");
    EXPECT_EQ(cleared, read_raw(s.c(), "0 0 0 6 4 1", hm, out, "cleared"));
    EXPECT_EQ(as_vector<float>(cleared)[5], 0.0f);
    EXPECT_EQ(as_vector<float>(cleared)[20], 7.25f);

    // close closes the peer's handle too.
    EXPECT_EQ(s.c().command("close " + std::to_string(h)), "* 0\n");
    EXPECT_EQ(p->command("unif-get-nx 0"), "* -1\n");
    EXPECT_EQ(s.c().command("unif-get-nx " + std::to_string(h)), "* -1\n");
    EXPECT_EQ(p->command("unif-get-nx 1"), "* 6\n");

    // A session that goes closes its remote handles.
    auto other = s.server().connect();
    EXPECT_EQ(result_of(other->command("remote-open 'test open 3 3 1 float' user1")), 0);
    EXPECT_EQ(p->command("unif-get-nx 0"), "* 3\n");
    other->close();
    EXPECT_TRUE(peer_handle_closed(*p, 0));
}

TEST(RemoteOpen, RefusedOpensLeaveNothingOpenHereOrThere) {
    ServerProcess peer(KO_SERVER_PATH);
    auto p = peer.connect();
    ServerWithSubServers s(ini_line("user1", peer.port()));
    const std::string only_one =
        "! Must specify one and only one of adcx adcy lux luy corr\n* -1\n";
    // Refused before any sub-server is contacted: no "Connected" line.
    expect_replies(s.c(), {{"remote-open 'test open 2 2 1 long' user1 user2", only_one},
                           {"remote-open 'test open 2 2 1 long'", only_one}});
    const std::string error = s.c().command("remote-open 'test error' user1");
    EXPECT_NE(error.find("! Remote open 'test error' returned and error\n"), std::string::npos)
        << error;
    EXPECT_TRUE(error.ends_with("* -1\n")) << error;

    // A 16-bit source: refused, and the peer's handle is closed again.
    expect_replies(s.c(), {{"remote-open 'test open 2 2 1 short' user1",
                            "! ERROR: Unknow remote data module type 2\n* -1\n"}});
    EXPECT_EQ(p->command("unif-get-nx 0"), "* -1\n");
    // Nothing is left of it here either: the next open takes handle 0 and
    // path 0 again.
    EXPECT_EQ(s.c().command("remote-open 'test open 2 2 1 double' user1"), "* 0\n");

    // 20 remote handles fill the table; the 21st is refused.
    for (int i = 1; i < 20; ++i)
        ASSERT_EQ(s.c().command("remote-open 'test open 2 2 1 long' user1"),
                  "* " + std::to_string(i) + "\n");
    EXPECT_EQ(s.c().command("remote-open 'test open 2 2 1 long' user1"),
              "! Sorry, no more remote paths available\n* -1\n");
    EXPECT_EQ(s.c().command("close-all"), "* 0\n");
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(p->command("unif-get-nx " + std::to_string(i)), "* -1\n");
    EXPECT_EQ(s.c().command("remote-open 'test open 2 2 1 long' user1"), "* 0\n");
}

TEST(RemoteOpen, AReadWhoseDataEndEarlyFails) {
    PythonPeer whole("image_server.py");
    PythonPeer short_peer("image_server.py", {"--short"});
    ServerWithSubServers s(ini_line("user1", whole.port()) + ini_line("user2", short_peer.port()));
    TempDir out;
    const int h1 = result_of(s.c().command("remote-open 'test open' user1"));
    const int h2 = result_of(s.c().command("remote-open 'test open' user2"));
    // The whole region arrives: bytes 0 .. 31.
    const std::string data = read_raw(s.c(), "0 0 0 4 2 1", h1, out, "whole");
    ASSERT_EQ(data.size(), 32u);
    for (std::size_t i = 0; i < data.size(); ++i) EXPECT_EQ(static_cast<unsigned char>(data[i]), i);
    EXPECT_TRUE(whole.process().wait_for_output("GOT read 0 0 0 4 2 1 from 3 long intel"));
    // Half of it: the read fails and writes nothing.
    const auto file = out / "short";
    const std::string reply = s.c().command("read 0 0 0 4 2 1 from " + std::to_string(h2) +
                                            " raw to-local-file '" + file.string() + "'");
    EXPECT_TRUE(reply.ends_with("* -1\n")) << reply;
    EXPECT_TRUE(s.server().process().wait_for_output(
        "! client_get_data: Data connection closed after 16 of 32 bytes"));
    EXPECT_TRUE(s.server().process().wait_for_output("remote read: not all data arrived"));
    // The link stays in step.
    EXPECT_EQ(s.c().command("unif-get-nx " + std::to_string(h2)), "* 4\n");
    EXPECT_EQ(s.c().command("enable " + std::to_string(h2)), "* 0\n");
    EXPECT_TRUE(short_peer.process().wait_for_output("GOT enable 3"));
}

} // namespace
