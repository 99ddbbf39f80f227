// End-to-end: the link operations against a real ko.server sub-server,
// bulk data through the reverse data port, and no descriptor left behind
// over many connect / data / disconnect cycles.

#include "client/clients.h"

#include "ko_test/e2e_helpers.h"
#include "ko_test/tcp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <unistd.h>
#include <vector>

using namespace ko_test;

namespace {

std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST(SubServerLinks, BulkDataOnTheDataPortWithoutDescriptorLeaks) {
    ServerProcess peer(KO_SERVER_PATH);
    TempDir dir;
    write_file(dir / "ko.clients.ini", "user1 = 127.0.0.1 " + std::to_string(peer.port()) + "\n");
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    ASSERT_EQ(clients_init(), 0);
    std::filesystem::current_path(cwd);

    std::size_t after_first = 0;
    for (int cycle = 0; cycle < 30; ++cycle) {
        const int h = send_wait(-1, CLIENT_USER1, "test open 8 4 2 long");
        ASSERT_GE(h, 0);
        ASSERT_EQ(clients_init_data(-1, CLIENT_USER1), 0);
        const std::string read = "read 0 0 0 8 4 2 from " + std::to_string(h) + " long";
        ASSERT_EQ(send_nowait(-1, CLIENT_USER1, read.c_str()), 0);
        std::vector<std::uint32_t> v(8 * 4 * 2);
        ASSERT_EQ(clients_get_data(-1, CLIENT_USER1, v.data(), static_cast<int>(v.size() * 4)), 0);
        ASSERT_EQ(wait_for(-1, CLIENT_USER1), 0);
        for (int t = 0; t < 2; ++t)
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 8; ++x)
                    ASSERT_EQ(v[static_cast<std::size_t>((t * 4 + y) * 8 + x)],
                              static_cast<std::uint32_t>(x + 2 * y + 3 * t));
        // The link and its data port go; the peer drops the session's handle.
        disconnect_from(-1, CLIENT_USER1);
        ASSERT_FALSE(client_connected(CLIENT_USER1));
        if (cycle == 0) after_first = open_descriptors();
    }
    EXPECT_EQ(open_descriptors(), after_first);
}

TEST(SubServerLinks, DataWaitEndsWhenTheSubServerGoesAway) {
    auto peer = std::make_unique<ServerProcess>(KO_SERVER_PATH);
    TempDir dir;
    write_file(dir / "ko.clients.ini", "user2 = 127.0.0.1 " + std::to_string(peer->port()) + "\n");
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    ASSERT_EQ(clients_init(), 0);
    std::filesystem::current_path(cwd);

    ASSERT_EQ(clients_init_data(-1, CLIENT_USER2), 0);
    // Nothing is sent that would connect back; the peer dies instead.
    peer.reset();
    char buffer[16];
    EXPECT_EQ(clients_get_data(-1, CLIENT_USER2, buffer, sizeof buffer), -1);
    EXPECT_EQ(send_wait(-1, CLIENT_USER2, "1"), -1);
}

} // namespace
