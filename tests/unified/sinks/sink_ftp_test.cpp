// The remote-file output sink against a real FTP server on 127.0.0.1:21.

#include "unified/handles/unif_types.h"
#include "unified/sinks/sink.h"
#include "unified/sinks/unif_output.h"

#include "ko_test/fake_session.h"
#include "ko_test/ftp_server.h"
#include "ko_test/tempdir.h"
#include "sink_helpers.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using ko_test::base64;
using ko_test::FtpServer;

namespace {

// Drives the remote-file sink directly through an output record, without the read command: prepare
// fills the record and binds it, init logs in and opens the remote file, printf and write send
// data, and term closes the file or, when given 1, deletes it. Results are checked in three
// places: the server's directory, its command log and the text sent to the session.
constexpr int cn = 4;

using sink_test::contains;
using sink_test::set_text;

class RemoteSink : public ::testing::Test {
  protected:
    void SetUp() override { ko_test::clear_session_output(); }

    // A remote output for `file`, logged in as the test user unless the
    // caller changes the record before init.
    void prepare(const std::string &file, const std::string &coded_password) {
        // A fresh record drops the descriptor, masked password and machine name of an earlier use,
        // which matters where one test prepares several times.
        out = UnifOutput{};
        out.to = output_to_remote;
        out.cn = cn;
        set_text(out.filename, file);
        set_text(out.username, FtpServer::user);
        set_text(out.password, coded_password);
        // Runs once the kind is set, because the record's operations are chosen from it. The user
        // and machine names can still be changed afterwards, since they are first needed by init.
        all_setup_output(&out);
    }
    std::string said() const { return ko_test::session_output(cn); }

    FtpServer server{ko_test::ftp_server_script()};
    UnifOutput out;
};

TEST_F(RemoteSink, StoresTheFileAndMasksThePassword) {
    prepare("result.dat", base64(FtpServer::password));
    ASSERT_EQ(out.init(4, 1, 1, UNIF_LONG), 0) << said();
    EXPECT_STREQ(out.machinename, "127.0.0.1"); // empty: the client's own host
    EXPECT_STREQ(out.password, "XXXXXXXX");
    EXPECT_GE(out.fd, 0);
    out.printf("# %s\n", "text");
    // A transfer in text mode could alter the carriage return or line feed, and code that treats
    // the data as a string would stop at the leading zero byte.
    const char bin[] = {'\0', '\r', '\n', '\xff'};
    ASSERT_EQ(out.write(bin, 4), 0);
    EXPECT_EQ(out.term(0), 0);
    EXPECT_EQ(ko_test::read_file(server.root() / "result.dat"),
              "# text\n" + std::string(bin, 4)); // binary: stored byte for byte
    EXPECT_EQ(said().find(FtpServer::password), std::string::npos);
}

TEST_F(RemoteSink, AbortDeletesTheRemoteFile) {
    prepare("aborted.dat", base64(FtpServer::password));
    ASSERT_EQ(out.init(4, 1, 1, UNIF_LONG), 0) << said();
    ASSERT_EQ(out.write("abcd", 4), 0);
    // The result is 0 because the abort itself succeeded.
    EXPECT_EQ(out.term(1), 0);
    EXPECT_FALSE(fs::exists(server.root() / "aborted.dat"));
}

TEST_F(RemoteSink, AnonymousLoginUsesTheDefaultPasswordAsItIs) {
    // This password goes in without base64 coding, unlike those of the other tests.
    prepare("anon.dat", unif_anonymous_password);
    set_text(out.username, "anonymous");
    set_text(out.machinename, "localhost");
    ASSERT_EQ(out.init(1, 1, 1, UNIF_BYTE), 0) << said();
    ASSERT_EQ(out.write("z", 1), 0);
    EXPECT_EQ(out.term(0), 0);
    EXPECT_EQ(ko_test::read_file(server.root() / "anon.dat"), "z");
}

TEST_F(RemoteSink, RefusalsAreReportedAndLeaveNothingOpen) {
    struct Case {
        std::string password, file, machine;
        const char *lines[2];
        // Whether the server should see a USER command before the failure.
        bool logs_in;
    };
    const std::string good = base64(FtpServer::password);
    // The cases fail at successive depths: a base64 text cut short by one character, a wrong
    // password, a missing directory after a good login, and a host name under .invalid, a domain
    // reserved so that it does not resolve.
    const Case cases[] = {
        {good.substr(0, good.size() - 1),
         "f",
         "",
         {"! ERROR: Password decoding failed\n", nullptr},
         false},
        {base64("not the password"),
         "f",
         "",
         {"! FTP Authorisation failed to machine '127.0.0.1', user 'kouser'\n",
          "! FTP authorization failed: Not logged in.\n"},
         true},
        {good,
         "no-such-dir/f",
         "",
         {"! FTP open remote file failed: File unavailable (e.g., file not found, no access).\n",
          nullptr},
         true},
        {good,
         "f",
         "no-such-host.invalid",
         {"! FTP open failed to machine 'no-such-host.invalid'\n", "! FTP open failed: hostname\n"},
         false},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.lines[0]);
        ko_test::clear_session_output();
        prepare(tc.file, tc.password);
        set_text(out.machinename, tc.machine);
        // The server and its log are shared by the cases, so the length of the log so far marks
        // where this case's commands begin.
        std::string before = server.log();
        EXPECT_EQ(out.init(1, 1, 1, UNIF_BYTE), -1);
        for (const char *line : tc.lines) {
            if (!line) continue;
            EXPECT_TRUE(contains(said(), line)) << said();
        }
        EXPECT_EQ(said().find(FtpServer::password), std::string::npos);
        std::string sent = server.log().substr(before.size());
        EXPECT_EQ(contains(sent, "CMD USER"), tc.logs_in) << sent;
        // With a machine name that does not resolve, this server is not contacted and has no QUIT
        // to log.
        if (!tc.machine.empty()) continue;
        // The session was closed: the server saw QUIT.
        for (int i = 0; i < 100 && !contains(server.log().substr(before.size()), "CMD QUIT"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // This holds for the undecodable password too: no USER was sent, yet the connection was
        // already open and had to be closed. The server logs on its own time, hence the wait of up
        // to 100 x 10 ms.
        EXPECT_TRUE(contains(server.log().substr(before.size()), "CMD QUIT"));
    }
    EXPECT_FALSE(fs::exists(server.root() / "f"));
}

} // namespace
