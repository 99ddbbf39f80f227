// The read command storing files on another machine by FTP, against a real
// FTP server on 127.0.0.1.

#include "unified/read/read.h"

#include "files/ftp.h"
#include "unified/handles/unified.h"
#include "unified/sources/test_source.h"

#include "ko_test/command_fixture.h"
#include "ko_test/ftp_server.h"
#include "ko_test/tempdir.h"
#include "read_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>

namespace {

using ko_test::base64;
using ko_test::FtpServer;
using read_test::as_vector;

// Runs whole read commands through the command fixture and checks both ends of the transfer: the
// reply the session gets and the file that appears under the FTP server's root. Each test gets its
// own server and starts with a 10 x 10 x 2 test source open as handle 0. The cases cover a good
// store, a refused login and a stalled transfer.
constexpr int CN = 8;

class ReadFtp : public ko_test::CommandFixture {
  protected:
    ReadFtp() : CommandFixture(CN) {}
    void SetUp() override {
        CommandFixture::SetUp();
        ASSERT_EQ(run("test open 10 10 2 long"), "* 0\n");
    }
    // Looks straight into the server's directory on this machine, so the answer does not depend on
    // what the client was told.
    bool stored(const std::string &name) const {
        return std::filesystem::exists(server_.root() / name);
    }

    FtpServer server_{ko_test::ftp_server_script()};
};

TEST_F(ReadFtp, StoresTheRegionAsTheUserOrAnonymously) {
    const std::string pw = base64(FtpServer::password);
    std::string reply = run("read 0 0 1 10 10 1 from 0 long to-remote-file 'u.dat' user 'kouser' "
                            "password '" +
                            pw + "'");
    EXPECT_TRUE(reply.ends_with("* 0\n")) << reply;
    EXPECT_EQ(reply.find(FtpServer::password), std::string::npos);
    // One frame of 10 x 10 four-byte elements is 400 bytes, read back as 100 values.
    const auto values = as_vector<std::uint32_t>(ko_test::read_file(server_.root() / "u.dat"));
    ASSERT_EQ(values.size(), 100u);
    // The two values fit x + 2y + 3t: 0 + 0 + 3 = 3 here and 9 + 18 + 3 = 30 for the last element.
    EXPECT_EQ(values[0], 3u);   // (0, 0, 1)
    EXPECT_EQ(values[99], 30u); // (9, 9, 1)

    // Anonymous, to a named machine, as text.
    reply = run("read 0 0 0 3 1 1 from 0 to-remote-file 'a.txt' on '127.0.0.1'");
    EXPECT_TRUE(reply.ends_with("* 0\n")) << reply;
    EXPECT_EQ(ko_test::read_file(server_.root() / "a.txt"), "0\t1\t2\t\n");
    EXPECT_NE(server_.log().find("CMD USER anonymous"), std::string::npos);
}

TEST_F(ReadFtp, RefusedLoginStoresNothing) {
    const std::string reply = run("read 0 0 0 10 10 1 from 0 long to-remote-file 'x.dat' user "
                                  "'kouser' password '" +
                                  base64("wrong") + "'");
    EXPECT_TRUE(reply.ends_with("* -1\n")) << reply;
    EXPECT_NE(reply.find("! Error when opening a file or a module"), std::string::npos) << reply;
    EXPECT_FALSE(stored("x.dat"));
}

// A server that announces the store but takes nothing: the read fails
// within the reply bound (once the connection's buffers are full), and
// nothing is stored.
TEST_F(ReadFtp, AServerThatTakesNothingIsBounded) {
    // Handle 0 belongs to SetUp's source, so this one is handle 1. Its 2048 x 2048 x 4 longs are
    // 64 MiB, meant to outgrow the socket buffers; a small file could be sent in full without the
    // server reading a byte.
    ASSERT_EQ(run("test open 2048 2048 4 long"), "* 1\n");
    // The timeout outlives this test, so it is set back to 30 below; the check in between is an
    // EXPECT, which lets the test go on to that line after a failure.
    ftpSetReplyTimeout(1);
    const auto t0 = std::chrono::steady_clock::now();
    const std::string reply =
        run("read 0 0 0 2048 2048 4 from 1 long to-remote-file 'never-read' user 'kouser' "
            "password '" +
            base64(FtpServer::password) + "'");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(8000));
    ftpSetReplyTimeout(30);
    EXPECT_NE(reply.find("! Error sending to remote file 'never-read'"), std::string::npos)
        << reply.substr(0, 2000);
    EXPECT_TRUE(reply.ends_with("* -1\n")) << reply.substr(0, 2000);
    EXPECT_FALSE(stored("never-read"));
}

} // namespace
