// End-to-end: module get-remote copies a module of a sub-server (a second
// real ko.server, or the Python image server for odd answers) into a local
// module, and asks the display program (a recording Python peer) to show it
// when display forwarding allows.

#include "peers.h"

#include "client/client.h"

#include "ko_test/e2e_helpers.h"
#include "ko_test/eventually.h"
#include "ko_test/module_name.h"
#include "ko_test/tcp.h"
#include "ko_test/tempdir.h"
#include "ko_test/timing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

using namespace ko_test;

namespace {

// The first frame of module `name` as the server reads it (raw bytes).
std::string module_bytes(TcpClient &c, const ModuleName &name, const std::string &region,
                         const TempDir &dir) {
    const int h = result_of(c.command("module open " + name.q() + " header"));
    std::string bytes = read_raw(c, region, h, dir, name.name + ".raw");
    EXPECT_EQ(c.command("module close " + std::to_string(h)), "* 0\n");
    return bytes;
}

std::size_t count_of(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::string connected(const std::string &name, int port) {
    return "# Connected to " + name + " on 127.0.0.1 port " + std::to_string(port) + ".\n";
}

// The copy's reply without the sub-server's information lines ("# - ...",
// which the read there prints) and the warning that the local module exists
// already (a copy into it again).
std::string without_relayed_info(const std::string &reply) {
    std::string out;
    std::size_t at = 0;
    while (at < reply.size()) {
        const std::size_t end = reply.find('\n', at);
        const std::string line = reply.substr(at, end == std::string::npos ? end : end - at + 1);
        if (!line.starts_with("# - ") && !line.starts_with("# Warning: module")) out += line;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return out;
}

TEST(ModuleGetRemote, CopiesTheFirstFrameFromEverySourceSubServer) {
    ServerProcess peer(KO_SERVER_PATH);
    auto p = peer.connect();
    ModuleName flat, cube;
    ASSERT_EQ(p->command("module create " + flat.q() + " 5 3 header double"), "* 0\n");
    ASSERT_EQ(p->command("module set-point " + flat.q() + " 4 2 -3.5"), "* 0\n");
    ASSERT_EQ(p->command("module set-point " + flat.q() + " 1 0 2e9"), "* 0\n");
    ASSERT_EQ(p->command("module create " + cube.q() + " 4 2 header float num-t 3"), "* 0\n");
    ASSERT_EQ(p->command("module set-point " + cube.q() + " 1 1 9.5 t 0"), "* 0\n");
    ASSERT_EQ(p->command("module set-point " + cube.q() + " 2 1 7 t 2"), "* 0\n");

    struct Source {
        std::string qualifier, key, name;
    };
    const std::vector<Source> sources = {
        {"adc-x", "adcx", "ADC Boards for X"},
        {"adc-y", "adcy", "ADC Boards for Y"},
        {"lku-x", "lux", "Look-Up Board for X"},
        {"lku-y", "luy", "Look-Up Board for Y"},
        {"corr", "corr", "Correlator"},
        {"motor", "motors", "Stepper Motors"},
        {"user1", "user1", "User 1"},
        {"user2", "user2", "User 2"},
    };
    std::string ini;
    for (const Source &src : sources) ini += ini_line(src.key, peer.port());
    ServerWithSubServers s(ini);
    TempDir out;
    const std::string want = module_bytes(*p, flat, "0 0 0 5 3 1", out);
    for (const Source &src : sources) {
        ModuleName local;
        const std::string reply = without_relayed_info(
            s.c().command("module get-remote " + flat.q() + " " + local.q() + " " + src.qualifier));
        EXPECT_EQ(reply, connected(src.name, peer.port()) + "* 0\n") << src.qualifier;
        EXPECT_EQ(module_bytes(s.c(), local, "0 0 0 5 3 1", out), want) << src.qualifier;
    }
    // Of a 3D module the first frame, as a 2D module of its type.
    ModuleName frame;
    EXPECT_EQ(without_relayed_info(
                  s.c().command("module get-remote " + cube.q() + " " + frame.q() + " user1")),
              "* 0\n");
    const std::string first = module_bytes(s.c(), frame, "0 0 0 4 2 1", out);
    EXPECT_EQ(first, module_bytes(*p, cube, "0 0 0 4 2 1", out));
    EXPECT_EQ(as_vector<float>(first)[5], 9.5f);
    // The remote handles were closed again.
    for (int h = 0; h < 4; ++h) EXPECT_EQ(p->command("unif-get-nx " + std::to_string(h)), "* -1\n");
}

TEST(ModuleGetRemote, AsksTheDisplayProgramOnlyWhenExplicitDisplaysAreForwarded) {
    ServerProcess peer(KO_SERVER_PATH);
    auto p = peer.connect();
    ModuleName remote, local;
    ASSERT_EQ(p->command("module create " + remote.q() + " 3 2 header"), "* 0\n");
    PythonPeer display("image_server.py");
    ServerWithSubServers s(ini_line("user1", peer.port()) + ini_line("vyld", display.port()));
    const std::string copy = "module get-remote " + remote.q() + " " + local.q() + " user1 ";
    const std::vector<ReplyCase> cases = {
        {"vyld enable reset", "* 0\n"},
        {copy + "display1d", connected("User 1", peer.port()) + "* 0\n"},
        {"vyld enable reset config set-shape auto-display pxr", "* 0\n"},
        {copy + "display2d", "* 0\n"},
        {"vyld enable reset display", "* 0\n"},
        {copy + "display2d", connected("Image Display", display.port()) + "* 0\n"},
        {"vyld enable reset", "* 0\n"},
        {"vyld enable all", "* 0\n"},
        {copy + "display1d", "* 0\n"},
        {copy + "display1d display2d", "! Cannot display module as both 1D and 2D\n* 0\n"},
        {copy, "* 0\n"},
        {"vyld enable reset", "* 0\n"},
        {"vyld enable config", "* 0\n"},
        {"vyld enable display", "* 0\n"},
        {copy + "display2d", "* 0\n"},
    };
    for (const ReplyCase &rc : cases)
        EXPECT_EQ(without_relayed_info(s.c().command(rc.line)), rc.reply) << rc.line;
    ASSERT_TRUE(display.process().wait_for_output("GOT module open " + local.q() + " display2d\n" +
                                                  "GOT module open " + local.q() + " display1d\n" +
                                                  "GOT module open " + local.q() + " display2d\n"))
        << display.process().output();
}

TEST(ModuleGetRemote, RefusalsAndFailuresCloseTheRemoteHandle) {
    ServerProcess peer(KO_SERVER_PATH);
    PythonPeer int64_peer("image_server.py", {"--type", "7"});
    PythonPeer short_peer("image_server.py", {"--short"});
    PythonPeer whole_peer("image_server.py");
    ServerWithSubServers s(ini_line("user1", peer.port()) + ini_line("adcx", int64_peer.port()) +
                           ini_line("adcy", short_peer.port()) +
                           ini_line("corr", whole_peer.port()));
    ModuleName local;
    const std::string one_source =
        "! Must Supply one of adc-x adc-y lku-x lku-y corr motors user1 user2\n* -1\n";
    const std::string quoted = "! Module name holds a quote or a control character\n* -1\n";
    expect_replies(s.c(), {
                              {"module get-remote 'a' adc-x lku-x", one_source},
                              {"module get-remote 'a' display1d", one_source},
                              {"module get-remote \"a'b\" user1", quoted},
                              {"module get-remote 'a' \"b'c\" user1", quoted},
                              {"module get-remote 'a' \"b`c\" user1", quoted},
                          });
    // A module the peer does not have.
    const std::string missing = s.c().command("module get-remote " + local.q() + " user1");
    EXPECT_TRUE(missing.ends_with("! Cannot open handle to module\n* -1\n")) << missing;

    // An int64 source: refused, its handle closed.
    EXPECT_EQ(s.c().command("module get-remote 'src' " + local.q() + " adc-x"),
              connected("ADC Boards for X", int64_peer.port()) +
                  "! ERROR: Unknow remote data module type 7\n* -1\n");
    EXPECT_TRUE(int64_peer.process().wait_for_output("GOT module close 3"));
    EXPECT_EQ(int64_peer.process().output().find("GOT read"), std::string::npos);

    // Half the data: a failure, and the handle is closed.
    const std::string half = s.c().command("module get-remote 'src' " + local.q() + " adc-y");
    EXPECT_NE(half.find("! client_get_data: Data connection closed after 16 of 32 bytes\n"),
              std::string::npos)
        << half;
    EXPECT_TRUE(half.ends_with("* -1\n")) << half;
    EXPECT_TRUE(short_peer.process().wait_for_output("GOT module close 3"));

    // All of it, into a local module named like the remote one.
    ModuleName same;
    EXPECT_EQ(s.c().command("module get-remote " + same.q() + " corr"),
              connected("Correlator", whole_peer.port()) + "* 0\n");
    EXPECT_TRUE(whole_peer.process().wait_for_output("GOT read 0 0 0 4 2 1 from 3 long intel\n"));
    EXPECT_TRUE(whole_peer.process().wait_for_output("GOT module close 3"));
    TempDir out;
    const std::string bytes = module_bytes(s.c(), same, "0 0 0 4 2 1", out);
    ASSERT_EQ(bytes.size(), 32u);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        EXPECT_EQ(static_cast<unsigned char>(bytes[i]), i);
}

// A sub-server that connects to the data port and then sends nothing: the
// copy fails within the client library's reply time, a ^C ends it at once,
// and a client that goes (a reset) frees the server at once.
TEST(ModuleGetRemote, ADataConnectionThatSendsNothingIsBoundedStoppedAndLeft) {
    using namespace std::chrono_literals;
    PythonPeer stalled("image_server.py", {"--stall"});
    ServerWithSubServers s(ini_line("user1", stalled.port()));
    ModuleName local;
    const std::string copy = "module get-remote 'src' " + local.q() + " user1";
    for (const std::string how : {"bound", "^C", "leave"}) {
        SCOPED_TRACE(how);
        auto c = s.server().connect();
        const auto start = std::chrono::steady_clock::now();
        if (how == "bound") {
            const std::string reply = c->command(copy, 30s);
            EXPECT_LT(std::chrono::steady_clock::now() - start,
                      ko_test::late(std::chrono::milliseconds(CLN_REPLY_TIMEOUT_MS)));
            EXPECT_NE(reply.find("! client_get_data: Read error, errno = 110\n"), std::string::npos)
                << reply;
            EXPECT_TRUE(reply.ends_with("* -1\n")) << reply;
            continue;
        }
        // Counted before the line goes: the peer may print its read at once.
        const std::size_t reads = count_of(stalled.process().output(), "GOT read ");
        c->send_line(copy);
        ASSERT_TRUE(
            eventually([&] { return count_of(stalled.process().output(), "GOT read ") > reads; }));
        const auto stop = std::chrono::steady_clock::now();
        if (how == "^C") {
            c->send_raw("\x03");
            const std::string reply = crlf_to_lf(c->read_until("> ", 30s));
            EXPECT_LT(std::chrono::steady_clock::now() - stop, ko_test::late(0s));
            EXPECT_TRUE(reply.ends_with("* -1\n> ")) << reply;
            // Stopped, not given up at the bound (which time alone may not
            // tell apart on a loaded machine).
            EXPECT_EQ(reply.find("errno = 110"), std::string::npos) << reply;
        } else {
            c->reset();
            auto other = s.server().connect();
            EXPECT_EQ(other->command("echo 'served'", 30s), "served\n* 0\n");
            EXPECT_LT(std::chrono::steady_clock::now() - stop, ko_test::late(0s));
        }
    }
}

} // namespace
