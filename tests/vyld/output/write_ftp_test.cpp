// The Write Images dialog writing to another machine by FTP (a real FTP
// server on 127.0.0.1): numbered ASCII files with the remote index and
// log, a failed numbered write that records nothing, raw and det files, a
// refused login and a missing password.

#include "files/detfile.h"
#include "ko_test/ftp_server.h"
#include "write_driver.h"

#include <gtest/gtest.h>

namespace {

using namespace write_test;
using ko_test::FtpServer;
using ko_test::read_file;

struct WriteFtp : WriteFixture {
    FtpServer server{ko_test::ftp_server_script()};
    void SetUp() override {
        WriteFixture::SetUp();
        std::filesystem::create_directory(server.root() / "out");
    }
    // "Use FTP" with the account, the remote folder /out, the type and name
    // (set on the widgets: the dialog grows as the FTP frame appears).
    static Step toggle(GtkWidget *const &w) {
        return act([&w] { gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w), TRUE); });
    }
    static Step ok() {
        return act([] { gtk_dialog_response(GTK_DIALOG(ww.dialog), GTK_RESPONSE_ACCEPT); });
    }
    std::vector<Step> by_ftp(GtkWidget *const &type, const std::string &password,
                             const std::string &name) {
        return {dialog_shown(),
                toggle(ww.use_ftp),
                set_text(ww.host, "127.0.0.1"),
                set_text(ww.user, FtpServer::user),
                set_text(ww.passwd, password),
                set_text(ww.dir_entry, "/out"),
                toggle(type),
                set_text(ww.name_field, name)};
    }
};

TEST_F(WriteFtp, NumberedAsciiRawAndDetFiles) {
    const int a = module(5, 3, 0);
    std::vector<Step> steps = by_ftp(ww.file_type[1], FtpServer::password, "f");
    steps.push_back(toggle(ww.ascii_type[0]));
    steps.push_back(act([] { gtk_widget_activate(ww.dir_entry); }));
    steps.push_back(toggle(ww.numbering[1]));
    steps.push_back(
        until([] { return std::string(gtk_entry_get_text(GTK_ENTRY(ww.seq_field))) == "000"; }));
    steps.push_back(ok());
    std::string out;
    ASSERT_EQ(run(listed({{a, -1}}), -1, -1, -1, -1, steps, &out), 0) << out << server.log();
    const auto root = server.root() / "out";
    EXPECT_EQ(read_file(root / "000_f.asc"), "0 10 20\n1 11 21\n2 12 22\n3 13 23\n4 14 24\n");
    const std::string index = read_file(root / "index.txt");
    EXPECT_TRUE(index == "0 3\r\n\r\n" || index == "0 3\n\n") << index;
    const std::string log = read_file(root / "koserver.log");
    EXPECT_NE(log.find("Index 0 Created on "), std::string::npos) << log;
    EXPECT_NE(log.find("File=000_f.asc"), std::string::npos) << log;
    EXPECT_EQ(server.log().find(FtpServer::password), std::string::npos);

    // Raw longs and a det file without numbering: the account is remembered.
    for (int type : {0, 4}) {
        steps = {dialog_shown(), toggle(ww.file_type[type]), toggle(ww.numbering[0]),
                 set_text(ww.name_field, type == 0 ? "r.dat" : "d.det"), ok()};
        ASSERT_EQ(run(listed({{a, -1}}), -1, -1, -1, -1, steps, &out), 0) << out;
    }
    const std::string raw = read_file(root / "r.dat");
    ASSERT_EQ(raw.size(), 60u);
    std::int32_t last = 0;
    std::memcpy(&last, raw.data() + 56, 4);
    EXPECT_EQ(last, 24);
    DETFILE *det = det_open((root / "d.det").c_str(), "r");
    ASSERT_NE(det, nullptr);
    EXPECT_EQ(det->data_type, INTEL_INT32);
    std::vector<std::int32_t> v(15);
    ASSERT_EQ(det_read(det, 0, 0, 5, 3, v.data(), INTEL_INT32), 0);
    det_close(det);
    EXPECT_EQ(v[14], 24);
}

// A numbered write whose second file cannot be stored (a folder has its
// name) spends no number, logs nothing and deletes the first file again;
// the next write takes that number.
TEST_F(WriteFtp, AFailedNumberedWriteSpendsNoNumberAndLeavesNothing) {
    const auto root = server.root() / "out";
    ko_test::write_file(root / "index.txt", "0 3\n\n");
    std::filesystem::create_directory(root / "001_f001.asc");
    const int a = module(5, 3, 0), b = module(5, 3, 100);
    const auto numbered = [&](std::vector<Step> more) {
        std::vector<Step> steps = by_ftp(ww.file_type[1], FtpServer::password, "f");
        steps.push_back(toggle(ww.ascii_type[0]));
        steps.push_back(act([] { gtk_widget_activate(ww.dir_entry); }));
        steps.push_back(toggle(ww.numbering[1]));
        steps.push_back(until(
            [] { return std::string(gtk_entry_get_text(GTK_ENTRY(ww.seq_field))) == "001"; }));
        steps.push_back(ok());
        steps.insert(steps.end(), more.begin(), more.end());
        std::string out;
        const int r = run(listed({{a, -1}, {b, -1}}), -1, -1, -1, -1, steps, &out);
        return std::make_pair(r, out);
    };
    const auto [r, out] = numbered({answer("OK")}); // "Cannot output file ..."
    EXPECT_NE(r, 0) << out;
    EXPECT_FALSE(std::filesystem::exists(root / "001_f000.asc")) << server.log();
    EXPECT_EQ(read_file(root / "index.txt"), "0 3\n\n");
    EXPECT_FALSE(std::filesystem::exists(root / "koserver.log"));

    std::filesystem::remove(root / "001_f001.asc");
    const auto [r2, out2] = numbered({});
    ASSERT_EQ(r2, 0) << out2 << server.log();
    EXPECT_EQ(read_file(root / "001_f000.asc").substr(0, 8), "0 10 20\n");
    EXPECT_EQ(read_file(root / "001_f001.asc").substr(0, 12), "100 110 120\n");
    const std::string index = read_file(root / "index.txt");
    EXPECT_TRUE(index == "1 3\r\n\r\n" || index == "1 3\n\n") << index;
    const std::string log = read_file(root / "koserver.log");
    EXPECT_NE(log.find("Index 1 Created on "), std::string::npos) << log;
    EXPECT_NE(log.find("File=001_f001.asc"), std::string::npos) << log;
    EXPECT_EQ(log.find("Index 0"), std::string::npos) << log;
}

TEST_F(WriteFtp, RefusedLoginAndMissingPasswordWriteNothing) {
    const int a = module(5, 3, 0);
    std::vector<Step> steps = by_ftp(ww.file_type[0], "wrong", "x.dat");
    steps.push_back(toggle(ww.numbering[0]));
    steps.push_back(ok());
    steps.push_back(answer("OK")); // "Cannot output file ..."
    std::string out;
    EXPECT_EQ(run(listed({{a, -1}}), -1, -1, -1, -1, steps, &out), -1);
    EXPECT_NE(out.find("FTP error: "), std::string::npos) << out;
    EXPECT_EQ(server.log().find("CMD STOR"), std::string::npos) << server.log();

    steps = {dialog_shown(), set_text(ww.passwd, ""), ok()};
    EXPECT_EQ(run(listed({{a, -1}}), -1, -1, -1, -1, steps, &out), -1);
    EXPECT_NE(out.find("For FTP please specify machine, user id and password\n"),
              std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(server.root() / "out"));
}

} // namespace
