// Commands that clear a large module before they fill it stop at ^C from
// the client while the clear runs: the reply ends with the stop line and a
// negative result, the part of the module the clear had not reached keeps
// its data, and the session's next command runs.  Each command clears a
// 512 MiB module of ones; the ^C is sent once the clear has zeroed the
// module's first element.

#include "ko_test/e2e_helpers.h"
#include "ko_test/eventually.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

using namespace ko_test;

namespace {

// The modules' shape: 32-bit elements, 4 KiB rows.
constexpr int kX = 1024, kY = 128 * 1024;
constexpr std::int64_t kDataBytes = std::int64_t{4} * kX * kY;
// Where a 2D module's elements start.
constexpr std::int64_t kDataOffset = 360;

// The 32-bit element at byte `at` of the module's data, read through its
// object; -1 when it cannot be read.
std::int64_t element_at(const ModuleName &m, std::int64_t at) {
    const int fd = ::open(("/dev/shm/" + m.name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::uint32_t v = 0;
    const ssize_t n = ::pread(fd, &v, sizeof v, kDataOffset + at);
    ::close(fd);
    return n == sizeof v ? std::int64_t{v} : -1;
}

// Sets every element of the module's data to 1, through its object.
void fill_with_ones(const ModuleName &m) {
    const int fd = ::open(("/dev/shm/" + m.name).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << m.name;
    const std::vector<std::uint32_t> ones(std::size_t{1} << 20, 1u);
    const std::int64_t piece = static_cast<std::int64_t>(ones.size() * sizeof ones[0]);
    for (std::int64_t at = 0; at < kDataBytes; at += piece) {
        const std::int64_t n = std::min(piece, kDataBytes - at);
        ASSERT_EQ(::pwrite(fd, ones.data(), static_cast<std::size_t>(n), kDataOffset + at), n);
    }
    ::close(fd);
}

// What a command may name: the module `big` it clears first, the module
// `small` of two rows of 16, a test source of 4 x 4 and a handle of `big`.
struct Names {
    const ModuleName &big, &small;
    std::string source, handle;
};

// A command that clears `big` first, and whether its stop line names the
// module.
struct ClearingCommand {
    const char *what;
    std::string (*line)(const Names &n);
    bool names_module = true;
};

const ClearingCommand kCommands[] = {
    {"module clear", [](const Names &n) { return "module clear " + n.big.q(); }},
    // A read into a region of the module that does not cover it.
    {"read into a module",
     [](const Names &n) {
         return "read 0 0 0 4 4 1 from " + n.source + " long to-module " + n.big.q() + " clear-mod";
     }},
    // The source is as large as the destination.
    {"maths mark-contour",
     [](const Names &n) {
         return "maths mark-contour '" + n.big.name + "_src' " + n.big.q() + " 50 7 clear";
     }},
    {"maths histogram",
     [](const Names &n) { return "maths histogram " + n.small.q() + " " + n.big.q(); }},
    // The clear of a module's handle.
    {"clear", [](const Names &n) { return "clear " + n.handle; }, false},
};

std::string stop_line(const ClearingCommand &k, const ModuleName &big) {
    if (!k.names_module) return "! STOPPED By ^c: the clear was given up\n";
    return "! STOPPED By ^c: the clear of module '" + big.name + "' was given up\n";
}

// The handle a command's reply "* <handle>" gives.
std::string handle_of(const std::string &reply) {
    EXPECT_TRUE(reply.starts_with("* ")) << reply;
    return reply.size() < 3 ? std::string() : reply.substr(2, reply.size() - 3);
}

} // namespace

TEST(LargeClearStopE2e, CtrlCStopsEachCommandDuringItsClear) {
    for (const ClearingCommand &k : kCommands) {
        SCOPED_TRACE(k.what);
        ServerProcess srv(KO_SERVER_PATH);
        auto c = srv.connect();
        const ModuleName big, small;
        const ModuleName src(big.name + "_src");
        ASSERT_EQ(c->command("module create " + big.q() + " " + std::to_string(kX) + " " +
                             std::to_string(kY) + " header"),
                  "* 0\n");
        ASSERT_EQ(c->command("module create " + small.q() + " 16 2 header"), "* 0\n");
        if (std::string(k.what) == "maths mark-contour")
            ASSERT_EQ(c->command("module create " + src.q() + " " + std::to_string(kX) + " " +
                                 std::to_string(kY) + " header"),
                      "* 0\n");
        const Names names{big, small, handle_of(c->command("test open 4 4 1 long")),
                          handle_of(c->command("module open " + big.q() + " header"))};
        fill_with_ones(big);
        ASSERT_EQ(element_at(big, 0), 1);

        c->send_line(k.line(names));
        ASSERT_TRUE(eventually([&] { return element_at(big, 0) == 0; }, kPatience));
        c->send_raw("\x03");
        const std::string reply = crlf_to_lf(c->read_until("> ", kPatience));
        EXPECT_NE(reply.find(stop_line(k, big)), std::string::npos) << reply;
        EXPECT_TRUE(reply.ends_with("* -1\n> ")) << reply;
        // The clear ended where it was stopped.
        EXPECT_EQ(element_at(big, kDataBytes - 4), 1);
        EXPECT_EQ(c->command("echo 'served'"), "served\n* 0\n");
    }
}
