// End-to-end: the ftp commands of a real ko.server against a real FTP
// server on 127.0.0.1 (the machine the session comes from).

#include "ko_test/e2e_helpers.h"
#include "ko_test/ftp_server.h"
#include "ko_test/tcp.h"
#include "ko_test/tempdir.h"
#include "ko_test/timing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using namespace ko_test;

namespace {

std::string binary_bytes(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * seed + i / 7) & 0xFF);
    return s;
}

const std::string login =
    std::string(" user '") + FtpServer::user + "' password '" + FtpServer::password + "'";

TEST(FtpCommandsE2e, PutAndGetFilesBetweenTheServerAndTheSessionsMachine) {
    FtpServer ftp(ftp_server_script());
    TempDir work;
    ServerProcess srv(KO_SERVER_PATH, {}, in_folder(work.path()));
    auto c = srv.connect();
    const std::string in = binary_bytes(20000, 13);
    write_file(ftp.root() / "in.bin", in);
    write_file(ftp.root() / "text.txt", "a\r\nb\r\n");
    const std::string out = binary_bytes(9000, 7);
    write_file(work / "out.bin", out);
    write_file(work / "lines.txt", "x\ny\n");

    expect_replies(*c, {
                           // put: the server fetches the file from the session's machine.
                           {"ftp put 'in.bin'" + login, "* 0\n"},
                           {"ftp put 'in.bin' 'copy.bin' host '127.0.0.1'" + login, "* 0\n"},
                           {"ftp put 'text.txt' 'text.local' ascii" + login, "* 0\n"},
                           // get: the server sends its file there.
                           {"ftp get 'out.bin'" + login, "* 0\n"},
                           {"ftp get 'out.bin' 'there.bin' host '127.0.0.1'" + login, "* 0\n"},
                           {"ftp get 'lines.txt' 'lines.txt' ascii" + login, "* 0\n"},
                           {"ftp put 'in.bin' 'anon.bin' user 'anonymous'", "* 0\n"},
                       });
    EXPECT_EQ(read_file(work / "in.bin"), in);
    EXPECT_EQ(read_file(work / "copy.bin"), in);
    EXPECT_EQ(read_file(work / "text.local"), "a\nb\n");
    EXPECT_EQ(read_file(ftp.root() / "out.bin"), out);
    EXPECT_EQ(read_file(ftp.root() / "there.bin"), out);
    EXPECT_EQ(read_file(ftp.root() / "lines.txt"), "x\ny\n");
    EXPECT_EQ(read_file(work / "anon.bin"), in);
    EXPECT_NE(ftp.log().find("CMD TYPE A"), std::string::npos);
    EXPECT_NE(ftp.log().find("CMD TYPE I"), std::string::npos);
}

TEST(FtpCommandsE2e, FailuresAreReportedWithTheClientsText) {
    FtpServer ftp(ftp_server_script());
    TempDir work;
    ServerProcess srv(KO_SERVER_PATH, {}, in_folder(work.path()));
    auto c = srv.connect();
    write_file(ftp.root() / "in.bin", "data");

    // Without user and password: user ftp with the built-in password, which
    // this server does not accept.
    EXPECT_EQ(c->command("ftp put 'in.bin' 'd.bin'"),
              "! FTP error: the FTP server replied 530: Authentication failed.\n* -1\n");
    EXPECT_NE(ftp.log().find("CMD USER ftp\nCMD PASS \n"), std::string::npos) << ftp.log();
    EXPECT_FALSE(fs::exists(work / "d.bin"));
    // A remote file that is not there leaves no local file.
    EXPECT_EQ(c->command("ftp put 'none.bin'" + login),
              "! FTP error: the FTP server replied 550: No such file or directory.\n* -1\n");
    EXPECT_FALSE(fs::exists(work / "none.bin"));
    // A local file that cannot be read: nothing is sent.
    EXPECT_EQ(c->command("ftp get 'missing.bin'" + login),
              "! FTP error: error reading from local file: local file 'missing.bin': No such file "
              "or directory\n* -1\n");
    EXPECT_EQ(ftp.log().find("missing.bin"), std::string::npos);
    // A local file that cannot be made: the data connection is closed and
    // the session with the server ended.
    EXPECT_EQ(c->command("ftp put 'in.bin' 'no/such/folder/in.bin'" + login),
              "! FTP error: error writing to local file: local file 'no/such/folder/in.bin': No "
              "such file or directory\n* -1\n");
    const std::string log = ftp.log();
    const auto retr = log.find("CMD RETR in.bin");
    ASSERT_NE(retr, std::string::npos) << log;
    EXPECT_NE(log.find("CMD QUIT", retr), std::string::npos) << log;
    EXPECT_EQ(c->command("ftp put 'in.bin' 'ok.bin'" + login), "* 0\n");
    EXPECT_EQ(read_file(work / "ok.bin"), "data");
    // A transfer the server fails after part of the data (451) keeps the
    // old local file, and leaves nothing beside it.
    write_file(ftp.root() / "fail451.bin", std::string(100000, 'n'));
    // The line says whose failure it was and what became of the local file.
    EXPECT_EQ(c->command("ftp put 'fail451.bin' 'ok.bin'" + login),
              "! FTP error: the FTP server replied 451: Local error in processing; transfer "
              "aborted.; the old local file is kept\n* -1\n");
    EXPECT_EQ(read_file(work / "ok.bin"), "data");
    for (const auto &e : fs::directory_iterator(work.path()))
        EXPECT_EQ(e.path().filename().string().find("ok.bin."), std::string::npos) << e.path();
    // The password went to the login only.
    EXPECT_EQ(srv.process().output().find(FtpServer::password), std::string::npos);
}

// A transfer whose data connection stalls fails at the reply bound (30 s),
// counted once: the final reply and the QUIT are not waited for again.
// The line says whose failure it was, and that the old local file is kept.
TEST(FtpCommandsE2e, AStalledTransferFailsOnceAtTheReplyBound) {
    using namespace std::chrono_literals;
    FtpServer ftp(ftp_server_script());
    TempDir work;
    ServerProcess srv(KO_SERVER_PATH, {}, in_folder(work.path()));
    auto c = srv.connect();
    write_file(work / "never-sent.bin", "old");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c->command("ftp put 'never-sent.bin'" + login, 60s),
              "! FTP error: the FTP server sent no data within 30 s; the old local file is "
              "kept\n* -1\n");
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 29s);
    EXPECT_LT(took, ko_test::late(30s)); // one bound, not two
    EXPECT_EQ(read_file(work / "never-sent.bin"), "old");
}

// A server that answers a transfer with a reply that never ends (a line
// every quarter second) fails at the reply bound, which its lines do not
// restart; one that sends a reply line of megabytes fails at once at the
// line's length limit.  Each line says which, and that the old local file
// is kept.
TEST(FtpCommandsE2e, AChatteringServerFailsAtTheBoundAndAHugeLineAtItsLimit) {
    using namespace std::chrono_literals;
    FtpServer ftp(ftp_server_script());
    TempDir work;
    ServerProcess srv(KO_SERVER_PATH, {}, in_folder(work.path()));
    auto c = srv.connect();
    write_file(work / "huge-line.bin", "old");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c->command("ftp put 'huge-line.bin'" + login, 60s),
              "! FTP error: the FTP server sent a reply line longer than 65536 bytes; the old "
              "local file is kept\n* -1\n");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_EQ(read_file(work / "huge-line.bin"), "old");

    write_file(work / "chatter.bin", "old");
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c->command("ftp put 'chatter.bin'" + login, 60s),
              "! FTP error: no reply within 30 s from the FTP server; the old local file is "
              "kept\n* -1\n");
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 29s);
    EXPECT_LT(took, ko_test::late(30s)); // one bound, not two
    EXPECT_EQ(read_file(work / "chatter.bin"), "old");
    EXPECT_EQ(c->command("7"), "* 7\n");
}

TEST(FtpCommandsE2e, SetDebugSendsTheClientsLogToAFileOrTheStandardOutput) {
    FtpServer ftp(ftp_server_script());
    TempDir work;
    ServerProcess srv(KO_SERVER_PATH, {}, in_folder(work.path()));
    auto c = srv.connect();
    write_file(ftp.root() / "in.bin", "data");
    const std::string logfile = (work / "ftp.log").string();
    write_file(logfile, "earlier\n");
    expect_replies(*c, {
                           {"ftp set-debug 2 '" + logfile + "'", "* 0\n"},
                           {"ftp put 'in.bin' 'a.bin'" + login, "* 0\n"},
                           {"ftp set-debug 0", "* 0\n"},
                       });
    const std::string first = read_file(logfile);
    EXPECT_TRUE(first.starts_with("earlier\nftpreply: 220")) << first;
    EXPECT_NE(first.find("User successfully logged in\n"), std::string::npos) << first;
    EXPECT_NE(first.find("4 bytes transferred in"), std::string::npos) << first;
    EXPECT_EQ(first.find(FtpServer::password), std::string::npos);

    // Level 1 on the standard output; the closed file is left alone.
    expect_replies(*c, {
                           {"ftp set-debug 1", "* 0\n"},
                           {"ftp put 'in.bin' 'b.bin'" + login, "* 0\n"},
                       });
    EXPECT_TRUE(srv.process().wait_for_output("4 bytes transferred in"));
    EXPECT_EQ(srv.process().output().find("ftpreply:"), std::string::npos);
    EXPECT_EQ(read_file(logfile), first);
    expect_replies(
        *c,
        {
            {"ftp set-debug 1 'no/such/folder/log'",
             "! Cannot open output file 'no/such/folder/log': No such file or directory\n* -1\n"},
            // A file is appended to.
            {"ftp set-debug 1 '" + logfile + "'", "* 0\n"},
            {"ftp get 'b.bin' 'c.bin'" + login, "* 0\n"},
            {"ftp set-debug 0", "* 0\n"},
        });
    const std::string second = read_file(logfile);
    EXPECT_TRUE(second.starts_with(first)) << second;
    EXPECT_NE(second.find("4 bytes transferred in", first.size()), std::string::npos) << second;
    EXPECT_EQ(second.find("ftpreply:", first.size()), std::string::npos) << second;
}

} // namespace
