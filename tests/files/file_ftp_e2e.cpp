// FTP passwords in a real ko.server: the run index and VKM headers on
// another machine (a real FTP server on 127.0.0.1) with the command and
// verbose logs on; the password reaches the login and nothing else.

#include "ko_test/ftp_server.h"
#include "ko_test/tcp.h"
#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace ko_test;

namespace {

// Sends four commands with FTP logins to one server process, three with the accepted password and
// one with a wrong one, then shuts it down and searches its output, both logs and the files it
// left on the FTP side. The replies are checked before the search, because finding no secret
// proves little unless the logins really took place.
TEST(FileFtpE2e, PasswordsNeverReachALog) {
    FtpServer ftp(ftp_server_script());
    fs::create_directory(ftp.root() / "runs");
    TempDir logs;
    // Commands carry the password in base64, so the plain and the coded form must both be looked
    // for.
    const std::string coded = base64(FtpServer::password);
    {
        ServerProcess srv(KO_SERVER_PATH, {"-log=" + (logs / "cmd.log").string(),
                                           "-vlog=" + (logs / "verbose.log").string()});
        auto c = srv.connect();
        const std::string login = " on '127.0.0.1' user 'kouser' password '" + coded + "'";
        std::string replies;
        replies += c->command("file get-next-index '/runs' 'c1'" + login);
        replies += c->command("file get-next-index '/runs' 'c2' append" + login);
        replies += c->command("file write-vkm-header '/runs' 3 first 'b'" + login);
        replies += c->command("file get-next-index '/runs' on '127.0.0.1' user 'kouser' "
                              "password '" +
                              base64("not-it") + "'");
        // The first command starts index 0 and the appending one stays on it, hence two replies of
        // 0.
        EXPECT_NE(replies.find("* 0\n* 0\n* \"/runs/B00000."), std::string::npos) << replies;
        EXPECT_NE(replies.find("! FTP Authorisation failed"), std::string::npos) << replies;
        c->send_line("shutdown");
        // The process must have ended before its output and logs are read, or late lines could be
        // missed.
        EXPECT_TRUE(srv.process().wait().has_value());
        for (const std::string &secret :
             {std::string(FtpServer::password), coded, base64("not-it"), std::string("not-it")}) {
            EXPECT_EQ(replies.find(secret), std::string::npos) << secret;
            EXPECT_EQ(srv.process().output().find(secret), std::string::npos) << secret;
            EXPECT_EQ(read_file(logs / "cmd.log").find(secret), std::string::npos) << secret;
            EXPECT_EQ(read_file(logs / "verbose.log").find(secret), std::string::npos) << secret;
            for (const char *f : {"index.txt", "koserver.log", "BINFO.LOG"})
                EXPECT_EQ(read_file(ftp.root() / "runs" / f).find(secret), std::string::npos) << f;
        }
        // The commands themselves were logged, with the password masked.
        EXPECT_NE(read_file(logs / "cmd.log").find("get-next-index"), std::string::npos);
    }
    EXPECT_EQ(read_file(ftp.root() / "runs" / "koserver.log").find("c1\nc2\n") != std::string::npos,
              true);
    // The FTP server's own log is held to the same rule.
    EXPECT_EQ(ftp.log().find(FtpServer::password), std::string::npos);
}

} // namespace
