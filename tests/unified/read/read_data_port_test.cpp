// The read command's binary output to the session's data port: a real
// listener on loopback stands in for the client's port.

#include "unified/read/read.h"

#include "session_api/session_api.h"
#include "unified/handles/unified.h"
#include "unified/sources/test_source.h"

#include "ko_test/command_fixture.h"
#include "ko_test/tcp.h"
#include "read_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdint>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using read_test::as_vector;

constexpr int CN = 7;

class ReadDataPort : public ko_test::CommandFixture {
  protected:
    ReadDataPort() : CommandFixture(CN) {}
    void SetUp() override {
        CommandFixture::SetUp();
        sv_data_setport(CN, listener_.port());
    }
    void TearDown() override {
        sv_data_close(CN);
        CommandFixture::TearDown();
    }

    ko_test::TcpListener listener_;
};

TEST_F(ReadDataPort, LongValuesArriveLittleEndian) {
    ASSERT_EQ(run("test open 10 10 1 long"), "* 0\n");
    // The data (400 bytes) wait in the connection until the client accepts.
    EXPECT_TRUE(run("read 0 0 0 10 10 1 from 0 long").ends_with("# Finished write\n* 0\n"));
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
    EXPECT_TRUE(run("read 0 0 0 4 1 1 from 0 long preserve-socket").ends_with("* 0\n"));
    EXPECT_TRUE(run("read 0 0 0 2 1 1 from 0 float").ends_with("* 0\n"));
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
    EXPECT_TRUE(reply.ends_with("* -1\n"))
        << reply.substr(reply.size() > 400 ? reply.size() - 400 : 0);
    EXPECT_EQ(reply.find("# Finished write\n* 0"), std::string::npos);
}

TEST_F(ReadDataPort, NoClientListening) {
    ASSERT_EQ(run("test open 4 1 1 long"), "* 0\n");
    // A port held bound but not listening for the whole test: no other
    // test's listener can take it, and a connection to it is refused.
    ko::unique_fd held(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_TRUE(held);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(::getsockname(held.get(), reinterpret_cast<sockaddr *>(&a), &len), 0);
    sv_data_setport(CN, ntohs(a.sin_port));
    EXPECT_TRUE(run("read 0 0 0 4 1 1 from 0 long")
                    .ends_with("! Error when opening a file or a module (errno 111).\n* -1\n"));
}

} // namespace
