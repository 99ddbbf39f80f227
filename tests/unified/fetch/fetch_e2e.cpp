// The table fetch in a real command server: tables typed on the session and
// sent over the session's data port.

#include "ko_test/tcp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <thread>

using namespace ko_test;

namespace {

TEST(FetchE2e, TablesFromTheSessionAndItsDataPort) {
    ServerProcess srv(FETCH_SERVER_PATH);
    auto c = srv.connect();

    // Lines typed after the command are the table.
    c->send_line("fetch 3 3");
    c->send_line("12");
    c->send_line("-3");
    c->send_line("7 trailing words");
    EXPECT_EQ(crlf_to_lf(c->read_until("> ")), "# 12\n# 4294967293\n# 7\n* 0\n> ");
    c->send_line("fetch 2 4");
    c->send_line("1.5");
    c->send_line("one");
    EXPECT_EQ(crlf_to_lf(c->read_until("> ")), "! Read failed at line 1, line='one'.\n* -1\n> ");

    // Binary tables arrive over the data port; a short stream fails.
    EXPECT_EQ(c->command("fetch 2 3 binary"),
              "! Failed to open data port (have you sent the PORT command yet?)\n* -1\n");
    TcpListener data;
    EXPECT_EQ(c->command("port " + std::to_string(data.port())), "* 0\n");
    struct Case {
        std::string line, bytes, reply;
    };
    const std::uint32_t words[2] = {0x01020304u, 5u};
    std::string eight(8, '\0');
    std::memcpy(eight.data(), words, 8);
    for (const Case &k :
         {Case{"fetch 2 3 binary", eight, "# 16909060\n# 5\n* 0\n"},
          Case{"fetch 2 3 binary swap", eight, "# 67305985\n# 83886080\n* 0\n"},
          Case{"fetch 3 3 binary", eight,
               "! Read failed: the data stream ended after 8 of 12 bytes.\n* -1\n"}}) {
        SCOPED_TRACE(k.line);
        c->send_line(k.line);
        auto fd = data.accept();
        ASSERT_GE(fd.get(), 0);
        ASSERT_EQ(::send(fd.get(), k.bytes.data(), k.bytes.size(), 0),
                  static_cast<ssize_t>(k.bytes.size()));
        fd.reset();
        EXPECT_EQ(crlf_to_lf(c->read_until("> ")), k.reply + "> ");
    }
}

} // namespace
