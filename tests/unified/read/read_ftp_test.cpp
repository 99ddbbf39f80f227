// The read command storing files on another machine by FTP, against a real
// FTP server on 127.0.0.1.

#include "unified/read.h"

#include "lang/dispatch.h"
#include "unified/test_source.h"
#include "unified/unified.h"

#include "ko_test/fake_session.h"
#include "ko_test/ftp_server.h"
#include "ko_test/tempdir.h"
#include "read_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <tomcrypt.h>

namespace {

using ko_test::FtpServer;
using read_test::as_vector;

constexpr int CN = 8;

// clang-format off
PARSE_TREE root[] = {
    PT_COMMAND("read", "unified read command", "x/y/time/width/height/timeframes", "%d %d %d %d %d %d intel motorola raw long float gel otoko det from %d to-local-file %s to-remote-file %s on %s user %s password %s to-module %s no-header scale-c scale-m start-x %d start-y %d start-t %d clear-mod asc-col start-ang %g step-ang %g dtc preserve-socket fsync double = %d", cli_unified_read),
    PT_SUBTREE("test", "prefix for test functions", test_tree),
    PT_END,
};
// clang-format on

std::string base64(const std::string &plain) {
    unsigned char out[128];
    unsigned long len = sizeof out;
    EXPECT_EQ(base64_encode(reinterpret_cast<const unsigned char *>(plain.data()), plain.size(),
                            out, &len),
              CRYPT_OK);
    return std::string(reinterpret_cast<char *>(out), len);
}

class ReadFtp : public ::testing::Test {
  protected:
    void SetUp() override {
        set_root_parse_tree(root);
        cli_unified_close_all(0, CN);
        ko_test::clear_session_output();
        ASSERT_EQ(run("test open 10 10 2 long"), "* 0\n");
    }
    void TearDown() override {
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
    EXPECT_TRUE(ends_with(reply, "* 0\n")) << reply;
    EXPECT_EQ(reply.find(FtpServer::password), std::string::npos);
    const auto values = as_vector<std::uint32_t>(ko_test::read_file(server_.root() / "u.dat"));
    ASSERT_EQ(values.size(), 100u);
    EXPECT_EQ(values[0], 3u);   // (0, 0, 1)
    EXPECT_EQ(values[99], 30u); // (9, 9, 1)

    // Anonymous, to a named machine, as text.
    reply = run("read 0 0 0 3 1 1 from 0 to-remote-file 'a.txt' on '127.0.0.1'");
    EXPECT_TRUE(ends_with(reply, "* 0\n")) << reply;
    EXPECT_EQ(ko_test::read_file(server_.root() / "a.txt"), "0\t1\t2\t\n");
    EXPECT_NE(server_.log().find("CMD USER anonymous"), std::string::npos);
}

TEST_F(ReadFtp, RefusedLoginStoresNothing) {
    const std::string reply = run("read 0 0 0 10 10 1 from 0 long to-remote-file 'x.dat' user "
                                  "'kouser' password '" +
                                  base64("wrong") + "'");
    EXPECT_TRUE(ends_with(reply, "* -1\n")) << reply;
    EXPECT_NE(reply.find("! Error when opening a file or a module"), std::string::npos) << reply;
    EXPECT_FALSE(stored("x.dat"));
}

} // namespace
