// The read command in a real ko.server: text to the session, binary data to
// the client's data port, local files, corrections from a module another
// process made, and bad requests that leave the session serving.

#include "read_fixture.h"

#include "common/unique_fd.h"
#include "datamod/mod_header.h"

#include "ko_test/e2e_helpers.h"
#include "ko_test/tcp.h"
#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace ko_test;
using namespace std::chrono_literals;

namespace {

// Lines of a reply without information, progress, error and result lines.
std::string data_lines(const std::string &reply) {
    std::istringstream in(reply);
    std::string line, out;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#' || line[0] == '@' || line[0] == '*' || line[0] == '!')
            continue;
        out += line + "\n";
    }
    return out;
}

class ReadE2e : public ReadCommandE2e {};

TEST_F(ReadE2e, TextBinaryAndFilesThroughARealSession) {
    ASSERT_EQ(c_->command("test open 10 10 2 long"), "* 0\n");
    EXPECT_EQ(data_lines(c_->command("read 0 0 0 3 2 1 from 0")), "0\t1\t2\t\n2\t3\t4\t\n");

    // Big-endian 32-bit values on the data port.
    TcpListener listener;
    ASSERT_TRUE(c_->command("port " + std::to_string(listener.port())).ends_with("* 0\n"));
    EXPECT_TRUE(c_->command("read 0 0 0 10 10 2 from 0 long motorola").ends_with("* 0\n"));
    ko::unique_fd conn = listener.accept(5s);
    ASSERT_TRUE(conn);
    const auto values = as_vector<std::uint32_t>(read_all(conn.get(), 10s));
    ASSERT_EQ(values.size(), 200u);
    for (int t = 0; t < 2; ++t)
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 10; ++x)
                ASSERT_EQ(values[static_cast<std::size_t>((t * 10 + y) * 10 + x)],
                          __builtin_bswap32(static_cast<std::uint32_t>(x + 2 * y + 3 * t)));

    // Floats into a file on the server.
    const auto floats = as_vector<float>(read_to_file("0 0 1 10 10 1", 0, "float"));
    ASSERT_EQ(floats.size(), 100u);
    EXPECT_EQ(floats[99], 9.0f + 18.0f + 3.0f);

    // Bad requests get their error and the session goes on.
    EXPECT_EQ(c_->command("read 0 0 0 10 10 1 from 0 raw long"),
              "! Only specify one file format\n* -1\n");
    EXPECT_EQ(c_->command("read 0 0 0 1 1 1 from 5"),
              "! device-handle is required invalid or stale in the read command\n* -1\n");
    EXPECT_EQ(c_->command("42"), "* 42\n");
}

TEST_F(ReadE2e, LargeRegionInBlocksToTheDataPort) {
    ASSERT_EQ(c_->command("test open 1024 1024 4 float"), "* 0\n");
    TcpListener listener;
    ASSERT_TRUE(c_->command("port " + std::to_string(listener.port())).ends_with("* 0\n"));
    std::string received;
    std::thread client([&] {
        ko::unique_fd conn = listener.accept(20s);
        if (conn) received = read_all(conn.get(), 60s);
    });
    const std::string reply = c_->command("read 0 0 0 1024 1024 4 from 0 float", 60s);
    client.join();
    EXPECT_NE(reply.find("# Reading image in pieces.\n"), std::string::npos);
    EXPECT_TRUE(reply.ends_with("* 0\n")) << reply.substr(reply.size() - 200);
    const auto values = as_vector<float>(received);
    ASSERT_EQ(values.size(), 1024u * 1024u * 4u);
    for (std::size_t i = 0; i < values.size(); i += 4099) {
        const std::size_t x = i % 1024, y = i / 1024 % 1024, t = i / (1024 * 1024);
        ASSERT_EQ(values[i], static_cast<float>(x + 2 * y + 3 * t)) << i;
    }
    // Other sessions are served again.
    auto other = srv_->connect();
    EXPECT_EQ(other->command("7"), "* 7\n");
}

TEST_F(ReadE2e, CorrectionFromAModuleMadeByAnotherProcess) {
    // A 4 x 1 float module made here, as another program would.
    const ModuleName module;
    const std::string &name = module.name;
    ko::unique_fd fd(::shm_open(module.object().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
    ASSERT_TRUE(fd);
    mod_header h{};
    h.data_type = DATA_FLOAT;
    h.disp_type = 3;
    h.num_x = 4;
    h.num_y = 1;
    h.aspect = -1.0;
    const float w[4] = {2.0f, 2.0f, 0.5f, 10.0f};
    std::string bytes(reinterpret_cast<const char *>(&h), sizeof h);
    bytes.append(reinterpret_cast<const char *>(w), sizeof w);
    ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), 0),
              static_cast<ssize_t>(bytes.size()));
    fd.reset();

    ASSERT_EQ(c_->command("test open 4 2 1 long"), "* 0\n");
    EXPECT_EQ(c_->command("unif-set-correction 0 'no_such_kore2e' mult1d"),
              "! ERROR: Cannot open correction module 'no_such_kore2e'\n* -1\n");
    EXPECT_EQ(c_->command("unif-set-correction 0 '" + name + "' mult1d"), "* 0\n");
    EXPECT_EQ(as_vector<std::uint32_t>(read_to_file("0 0 0 4 2 1", 0, "long")),
              (std::vector<std::uint32_t>{0, 2, 1, 30, 4, 6, 2, 50}));
    // Off again: the data as they are.
    EXPECT_EQ(c_->command("unif-set-correction 0"), "* 0\n");
    EXPECT_EQ(data_lines(c_->command("read 0 1 0 4 1 1 from 0")), "2\t3\t4\t5\t\n");
}

} // namespace
