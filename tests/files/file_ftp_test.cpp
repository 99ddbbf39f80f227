// The run index and VKM headers in a directory on another machine reached
// by FTP (a real FTP server on 127.0.0.1), through the real dispatcher.

#include "files/vkm_header.h"
#include "lang/variables.h"

#include "dated.h"
#include "ko_test/command_fixture.h"
#include "ko_test/ftp_server.h"
#include "ko_test/tempdir.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace fs = std::filesystem;
using namespace files_test;
using ko_test::FtpServer;
using ko_test::read_file;
using ko_test::write_file;

namespace {

constexpr int CN = 9;

// Fixture for index and header commands that work on a directory behind FTP. Googletest builds a
// new object for each test, so the server member is already constructed when SetUp asks for its
// root, and it outlives TearDown. Tests send commands through run() and then look at the resulting
// files straight on the server's disk.
class FileFtp : public ko_test::CommandFixture {
  protected:
    FileFtp() : CommandFixture(CN) {}
    void SetUp() override {
        CommandFixture::SetUp();
        // The commands name this directory as '/runs'. It has to exist beforehand, because a
        // missing directory makes the index write fail, as the '/nowhere' case below shows.
        fs::create_directories(server.root() / "runs");
        // These defaults live outside the fixture, so they are reset here to keep one test's
        // values from reaching the next.
        vkm_defaults = {};
    }
    void TearDown() override {
        clear_all_variables();
        CommandFixture::TearDown();
    }
    // Starts with a space so that it can be appended to any command. The password goes in base64
    // because the command decodes it before logging in.
    std::string login() const {
        return " on '127.0.0.1' user 'kouser' password '" + ko_test::base64(FtpServer::password) +
               "'";
    }
    // A non-empty `rest` must start with its own space, since it directly follows the closing
    // quote of '/runs'.
    std::string next(const std::string &rest) {
        return run("file get-next-index '/runs'" + rest + login());
    }
    // Gives the path on the server's own disk, so checks on a file do not pass through the FTP
    // code under test.
    fs::path remote(const std::string &name) const { return server.root() / "runs" / name; }

    FtpServer server{ko_test::ftp_server_script()};
};

TEST_F(FileFtp, RunIndexOnAnotherMachine) {
    Clock c;
    // A query with no index yet answers -1, also through the variable, and creates no file. The
    // first real call then starts at 0.
    EXPECT_EQ(next(" query var 'q'"), "* -1\n");
    EXPECT_EQ(get_variable("q")->IntVar, -1);
    EXPECT_FALSE(fs::exists(remote("index.txt")));
    EXPECT_EQ(next(""), "* 0\n");
    EXPECT_EQ(next(" 'first comment' file-suffix 'dat' set-prefix 'r' set-digits 4 get-fname 'f'"),
              "* 1\n");
    // The FTP form of the index holds the number only (sent with CR LF in
    // ASCII type, stored with the server's line ends).
    EXPECT_EQ(read_file(remote("index.txt")), "1\n");
    Variable *f = get_variable("f");
    ASSERT_NE(f, nullptr);
    // The name is built from prefix 'r', the number 1 padded to 4 digits, and '_' with the suffix.
    // The variable holds it with the directory, while the log below has the bare name.
    EXPECT_EQ(f->StringVar, "/runs/r0001_dat");
    EXPECT_EQ(next(" query"), "* 1\n");
    // With append the number stays at 1 and the comment joins the existing log entry, so no new
    // rule or index line appears before "added".
    EXPECT_EQ(next(" 'added' append"), "* 1\n");
    // set over FTP logs the stored number and returns it.
    EXPECT_EQ(next(" set 10"), "* 9\n");
    EXPECT_EQ(read_file(remote("index.txt")), "9\n");
    EXPECT_EQ(next(" set 5"),
              "! ERROR: Setting sequence 5 would overwrite files from 5 to 9\n* -2\n");
    // Getting 10 shows that the refused set left the stored 9 alone.
    EXPECT_EQ(next(""), "* 10\n");
    const std::string log = read_file(remote("koserver.log"));
    // Four entries are expected, for 0, 1, 9 and 10. The queries and the refused set leave no
    // trace in the log.
    EXPECT_EQ(log, expected_at(c, log, [](const std::tm &t) {
                  return rule + index_line(0, t) + rule + index_line(1, t) +
                         "first comment\nFile:r0001_dat\nadded\n" + rule + index_line(9, t) + rule +
                         index_line(10, t);
              }));
    // The password never went anywhere but the login.
    EXPECT_NE(server.log().find("CMD PASS \n"), std::string::npos);
    // The server logs PASS without its argument, so a password found here would have come through
    // some other command.
    EXPECT_EQ(server.log().find(FtpServer::password), std::string::npos);
}

TEST_F(FileFtp, LoginFailuresAndGarbageRemoteIndex) {
    // Valid base64 of a wrong password, so decoding succeeds and the refusal comes from the
    // server.
    const std::string pw = ko_test::base64("wrong-password");
    EXPECT_EQ(run("file get-next-index '/runs' on '127.0.0.1' user 'kouser' password '" + pw + "'"),
              "! FTP Authorisation failed to machine '127.0.0.1', user 'kouser'\n"
              "! Please check user name 'kouser' and password\n"
              "! FTP ftp-auth failed: Not logged in.\n* -2\n");
    // A login that fails for another reason than the user or password says
    // what happened, and nothing of the password.
    const struct {
        const char *user, *what;
    } failures[] = {
        {"hugeline", "the FTP server sent a reply line longer than 65536 bytes"},
        {"dropped", "the FTP server closed the connection"},
    };
    for (const auto &f : failures) {
        SCOPED_TRACE(f.user);
        const std::string reply = run("file get-next-index '/runs' on '127.0.0.1' user '" +
                                      std::string(f.user) + "' password '" + pw + "'");
        // rfind with position 0 tests for a prefix. The server-dependent text after "failed: " is
        // left open.
        EXPECT_EQ(reply.rfind("! FTP login to machine '127.0.0.1' as user '" + std::string(f.user) +
                                  "' failed: " + f.what +
                                  "\n! FTP ftp-auth "
                                  "failed: ",
                              0),
                  0u)
            << reply;
        // "password\n" is how the hint to check user name and password ends, which would mislead
        // when the login failed for another reason.
        EXPECT_EQ(reply.find("password\n"), std::string::npos) << reply;
        EXPECT_TRUE(reply.ends_with("\n* -2\n")) << reply;
    }
    // '!' is outside the base64 alphabet, so decoding fails.
    EXPECT_EQ(run("file get-next-index '/runs' on '127.0.0.1' user 'kouser' password 'a!b'"),
              "! ERROR: Password decoding failed\n* -2\n");
    // The top-level domain .invalid is reserved and does not resolve.
    EXPECT_EQ(
        run("file get-next-index '/runs' on 'no.such.host.invalid' user 'u' password '" + pw + "'"),
        "! FTP open failed to machine 'no.such.host.invalid'. Please check machine name\n"
        "! FTP ftp-open failed: hostname\n* -2\n");
    write_file(remote("index.txt"), "garbage\n");
    // Unlike a missing index, an unreadable one does not start again at 0: the command fails and
    // the file keeps its contents.
    EXPECT_EQ(next(""), "! Cannot read sequence number from remote file '/runs/index.txt'\n* -2\n");
    EXPECT_EQ(read_file(remote("index.txt")), "garbage\n");
    EXPECT_EQ(run("file get-next-index '/nowhere'" + login()),
              "! ERROR opening remote index file file '/nowhere/index.txt' for write\n"
              "! FTP ftp-open-data failed: File unavailable (e.g., file not found, no access).\n"
              "* -2\n");
    EXPECT_EQ(server.log().find("wrong-password"), std::string::npos);
}

TEST_F(FileFtp, VkmHeaderOnAnotherMachine) {
    Clock c;
    const std::string reply =
        run("file write-vkm-header '/runs' 5 'remote run' first 'q' saxs-x 16 saxs-y 8" + login());
    const std::tm tm = local(std::time(nullptr));
    const int m = tm.tm_mon + 1;
    // The month must fit one character: 1 to 9 stay digits, and 10, 11 and 12 become 'A', 'B' and
    // 'C'. On 12 November the name is Q00000.B12.
    const char mc = m <= 9 ? static_cast<char>('0' + m) : static_cast<char>('A' + m - 10);
    const std::string name = printf_string("Q00000.%c%02d", mc, tm.tm_mday);
    // Fatal on mismatch, because the checks below use the name to find the remote file.
    ASSERT_EQ(reply, "* \"/runs/" + name + "\"\n");
    // The index is stored in binary type: exactly 8 bytes.
    std::string idx(8, '\0');
    // Bytes 4 to 6 hold the month character and two day digits, 'B', '1', '2' for 12 November. The
    // other five bytes stay zero.
    idx[4] = mc;
    idx[5] = static_cast<char>('0' + tm.tm_mday / 10);
    idx[6] = static_cast<char>('0' + tm.tm_mday % 10);
    EXPECT_EQ(read_file(remote("QINDEX.NDX")), idx);
    const std::string header = read_file(remote(name));
    // 16, 8 and 5 come from the command line. substr(6) drops "Q00000" and keeps the date
    // extension, so the further names are Q00001.B12 and Q00004.B12 on that day.
    EXPECT_EQ(header, expected_at(c, header, [&](const std::tm &t) {
                  return printf_string("Created from ko.server on %s %d/%d/%02d at %d:%02d:%02d\n",
                                       weekday(t), t.tm_mday, t.tm_mon + 1, t.tm_year % 100,
                                       t.tm_hour, t.tm_min, t.tm_sec) +
                         "remote run\n" +
                         "     16       8       5       0       0       0       0       0       0  "
                         "     1\n" +
                         "Q00001" + name.substr(6) + "\n" +
                         "      5       4       1       0       0       0       0       0       0  "
                         "     0\n" +
                         "Q00004" + name.substr(6) + "\n";
              }));
    const std::string log = read_file(remote("QINFO.LOG"));
    EXPECT_EQ(log, expected_at(c, log, [&](const std::tm &t) {
                  // The year is not padded here, unlike in the header: 2005 would give "5" in the
                  // log and "05" there.
                  return printf_string("%s Created on %s %d/%d/%d at %d:%02d:%02d\n", name.c_str(),
                                       weekday(t), t.tm_mday, t.tm_mon + 1, t.tm_year % 100,
                                       t.tm_hour, t.tm_min, t.tm_sec) +
                         "remote run\n" + rule;
              }));
    // A query reports the header just written, without the directory in front. For a first letter
    // with no index it gives an empty name and no error.
    EXPECT_EQ(run("file write-vkm-header '/runs' 5 first 'q' query" + login()),
              "* \"" + name + "\"\n");
    EXPECT_EQ(run("file write-vkm-header '/runs' 5 first 'z' query" + login()), "* \"\"\n");
    EXPECT_EQ(server.log().find(FtpServer::password), std::string::npos);
}

} // namespace
