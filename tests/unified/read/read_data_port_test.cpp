// The read command's binary output to the session's data port: a real
// listener on loopback stands in for the client's port.

#include "unified/read.h"

#include "lang/dispatch.h"
#include "lang/session_api.h"
#include "unified/test_source.h"
#include "unified/unified.h"

#include "ko_test/fake_session.h"
#include "ko_test/tcp.h"
#include "read_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using read_test::as_vector;

constexpr int CN = 7;

// clang-format off
PARSE_TREE root[] = {
    PT_COMMAND("read", "unified read command", "x/y/time/width/height/timeframes", "%d %d %d %d %d %d intel motorola raw long float gel otoko det from %d to-local-file %s to-remote-file %s on %s user %s password %s to-module %s no-header scale-c scale-m start-x %d start-y %d start-t %d clear-mod asc-col start-ang %g step-ang %g dtc preserve-socket fsync double = %d", cli_unified_read),
    PT_SUBTREE("test", "prefix for test functions", test_tree),
    PT_END,
};
// clang-format on

class ReadDataPort : public ::testing::Test {
  protected:
    void SetUp() override {
        set_root_parse_tree(root);
        cli_unified_close_all(0, CN);
        ko_test::clear_session_output();
        sv_data_setport(CN, listener_.port());
    }
    void TearDown() override {
        sv_data_close(CN);
        cli_unified_close_all(0, CN);
        set_root_parse_tree(nullptr);
    }
    static std::string run(const std::string &line) {
        ko_test::clear_session_output(CN);
        service_line(CN, line.c_str(), nullptr, 1, nullptr, nullptr, nullptr);
        return ko_test::session_output(CN);
    }
    static bool ends_with(const std::string &s, const std::string &tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    }

    ko_test::TcpListener listener_;
};

TEST_F(ReadDataPort, LongValuesArriveLittleEndian) {
    ASSERT_EQ(run("test open 10 10 1 long"), "* 0\n");
    // The data (400 bytes) wait in the connection until the client accepts.
    EXPECT_TRUE(ends_with(run("read 0 0 0 10 10 1 from 0 long"), "# Finished write\n* 0\n"));
    ko::unique_fd conn = listener_.accept(5s);
    ASSERT_TRUE(conn);
    const auto values = as_vector<std::uint32_t>(ko_test::read_all(conn.get(), 5s));
    ASSERT_EQ(values.size(), 100u);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x)
            EXPECT_EQ(values[static_cast<std::size_t>(y * 10 + x)],
                      static_cast<std::uint32_t>(x + 2 * y));
}

TEST_F(ReadDataPort, PreservedSocketCarriesTheNextRead) {
    ASSERT_EQ(run("test open 4 1 1 long"), "* 0\n");
    EXPECT_TRUE(ends_with(run("read 0 0 0 4 1 1 from 0 long preserve-socket"), "* 0\n"));
    EXPECT_TRUE(ends_with(run("read 0 0 0 2 1 1 from 0 float"), "* 0\n"));
    ko::unique_fd conn = listener_.accept(5s);
    ASSERT_TRUE(conn);
    const std::string bytes = ko_test::read_all(conn.get(), 5s);
    ASSERT_EQ(bytes.size(), 24u);
    EXPECT_EQ(as_vector<std::uint32_t>(bytes.substr(0, 16)),
              (std::vector<std::uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(as_vector<float>(bytes.substr(16)), (std::vector<float>{0.0f, 1.0f}));
    // One connection for both reads.
    EXPECT_FALSE(listener_.accept(100ms));
}

TEST_F(ReadDataPort, ClientThatLeavesEarlyFailsTheRead) {
    ASSERT_EQ(run("test open 512 512 8 long"), "* 0\n");
    std::thread client([this] {
        ko::unique_fd conn = listener_.accept(10s);
        // Gone without reading: the 8 MiB cannot all arrive.
    });
    const std::string reply = run("read 0 0 0 512 512 8 from 0 long");
    client.join();
    EXPECT_TRUE(ends_with(reply, "* -1\n"))
        << reply.substr(reply.size() > 400 ? reply.size() - 400 : 0);
    EXPECT_EQ(reply.find("# Finished write\n* 0"), std::string::npos);
}

TEST_F(ReadDataPort, NoClientListening) {
    ASSERT_EQ(run("test open 4 1 1 long"), "* 0\n");
    const int port = ko_test::free_tcp_port();
    sv_data_setport(CN, port);
    EXPECT_TRUE(ends_with(run("read 0 0 0 4 1 1 from 0 long"),
                          "! Error when opening a file or a module (errno 111).\n* -1\n"));
}

} // namespace
