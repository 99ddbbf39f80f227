// The table fetch from files on another machine, through a real FTP server
// on 127.0.0.1: text tables of longs and binary tables of any type.

#include "unified/fetch/write_get.h"

#include "files/ftp.h"
#include "lang/parse_tree.h"
#include "unified/handles/unif_types.h"

#include "ko_test/fake_session.h"
#include "ko_test/ftp_server.h"
#include "ko_test/tempdir.h"
#include "ko_test/timing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace {

constexpr int CN = 8;

class WriteGetFtp : public ::testing::Test {
  protected:
    // Fetches `name` from the server as `size` elements of `type`.
    template <class T>
    std::vector<T> fetch(const std::string &name, int size, int type, bool binary) {
        int mask = 0;
        auto set = [&](int k, const std::string &v) {
            mask |= 1 << k;
            std::snprintf(Qualifier[k].StringArg, sizeof Qualifier[k].StringArg, "%s", v.c_str());
        };
        set(UWG_REMOTE_FILE, name);
        set(UWG_ON, "127.0.0.1");
        set(UWG_USER, ko_test::FtpServer::user);
        set(UWG_PASSWORD, ko_test::FtpServer::password);
        if (binary) mask |= 1 << UWG_BINARY;
        std::vector<T> v(static_cast<std::size_t>(size));
        rc = unified_write_get(mask, CN, 0, size, type, std::as_writable_bytes(std::span<T>(v)));
        said = ko_test::take_session_output(CN);
        if (rc < 0) v.clear();
        return v;
    }
    ko_test::FtpServer server{ko_test::ftp_server_script()};
    int rc = 0;
    std::string said;
};

TEST_F(WriteGetFtp, TextTablesOfLongs) {
    ko_test::write_file(server.root() / "t.txt", "1 2\t3\n");
    ko_test::write_file(server.root() / "open.txt", "1 2 3");
    ko_test::write_file(server.root() / "big.txt", "4294967295 -1 7x 8\n");
    EXPECT_EQ(fetch<std::uint32_t>("/t.txt", 3, UNIF_LONG, false),
              (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(fetch<std::uint32_t>("/big.txt", 4, UNIF_LONG, false),
              (std::vector<std::uint32_t>{4294967295u, 4294967295u, 7, 8}));
    // The last number must be followed by another character.
    EXPECT_TRUE(fetch<std::uint32_t>("/open.txt", 3, UNIF_LONG, false).empty());
    EXPECT_EQ(said, "! Read error at data word 2.\n");
    EXPECT_TRUE(fetch<std::uint32_t>("/t.txt", 4, UNIF_LONG, false).empty());
    EXPECT_EQ(said, "! Read error at data word 3.\n");
    // Only longs, refused before any connection: no new login reaches the
    // server (the previous session's last lines may still be arriving).
    auto logins = [&] {
        const std::string log = server.log();
        int n = 0;
        for (auto at = log.find("CMD USER"); at != std::string::npos;
             at = log.find("CMD USER", at + 1))
            ++n;
        return n;
    };
    const int before = logins();
    EXPECT_TRUE(fetch<std::uint16_t>("/t.txt", 3, UNIF_SHORT, false).empty());
    EXPECT_EQ(said, "! unif_write_get from ASCII FTP only supports LONG data at moment\n");
    EXPECT_EQ(logins(), before);
}

TEST_F(WriteGetFtp, BinaryTablesMustArriveWhole) {
    const double values[3] = {1.25, -2.5, 1e300};
    std::string bytes(sizeof values, '\0');
    std::memcpy(bytes.data(), values, sizeof values);
    ko_test::write_file(server.root() / "d.bin", bytes);
    EXPECT_EQ(fetch<double>("/d.bin", 3, UNIF_DOUBLE, true),
              (std::vector<double>{1.25, -2.5, 1e300}));
    EXPECT_TRUE(fetch<double>("/d.bin", 4, UNIF_DOUBLE, true).empty());
    EXPECT_EQ(said, "! Read failed: remote file '/d.bin' ended after 24 of 32 bytes.\n");
    EXPECT_TRUE(fetch<double>("/none.bin", 1, UNIF_DOUBLE, true).empty());
    EXPECT_TRUE(said.starts_with("! FTP error: ")) << said;
}

// A server that announces the table but sends nothing: the fetch fails
// within the reply bound.
TEST_F(WriteGetFtp, AServerThatSendsNothingIsBounded) {
    ftpSetReplyTimeout(1);
    for (const bool binary : {false, true}) {
        SCOPED_TRACE(binary ? "binary" : "text");
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_TRUE(fetch<std::uint32_t>("/never-sent", 3, UNIF_LONG, binary).empty());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, ko_test::late(std::chrono::seconds(1)));
        EXPECT_LT(rc, 0);
    }
    ftpSetReplyTimeout(30);
}

} // namespace
