// The read command in a real ko.server storing a file by FTP on the
// client's own machine (a real FTP server on 127.0.0.1).

#include "ko_test/ftp_server.h"
#include "ko_test/tcp.h"
#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace ko_test;

namespace {

TEST(ReadFtpE2e, AnonymousStoreOnTheClientsHost) {
    FtpServer ftp(ftp_server_script());
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    ASSERT_EQ(c->command("test open 8 4 1 short"), "* 0\n");
    // No machine named: the session's own host.
    const std::string reply = c->command("read 0 0 0 8 4 1 from 0 raw to-remote-file 'r.dat'");
    EXPECT_EQ(reply.substr(reply.size() - 4), "* 0\n") << reply;
    const std::string bytes = read_file(ftp.root() / "r.dat");
    ASSERT_EQ(bytes.size(), 64u);
    std::vector<std::uint16_t> v(32);
    std::memcpy(v.data(), bytes.data(), 64);
    EXPECT_EQ(v[31], 7 + 2 * 3);
    EXPECT_NE(ftp.log().find("CMD USER anonymous"), std::string::npos);
}

} // namespace
