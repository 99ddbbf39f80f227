// Numbers and sizes a session gives ko.server that no command can use: a
// number beyond 32 bits is refused where it is read (never cut to its low
// 32 bits), a module with no data is not made, and text sent into a headed
// module fails the read.  Each is an "! " line and a failure result.

#include "ko_test/e2e_helpers.h"
#include "ko_test/module_name.h"
#include "ko_test/process.h"
#include "ko_test/tcp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using namespace ko_test;
using namespace std::chrono_literals;

namespace {

bool has_line(const std::string &reply, const std::string &line) {
    return reply.starts_with(line) || reply.find("\n" + line) != std::string::npos;
}

} // namespace

TEST(ArgumentRangesE2e, IntegersBeyond32BitsAreRefusedNotWrapped) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    const ModuleName m;
    const struct {
        std::string line, number;
    } cases[] = {
        {"eval int 4294967306 0 add", "4294967306"},
        {"module create " + m.q() + " 4294967306 1 header", "4294967306"},
        {"client connect -2147483649", "2147483649"},
        {"2147483648", "2147483648"},
        {"eval int $100000000 0 add", "$100000000"},
    };
    for (const auto &k : cases) {
        const auto start = std::chrono::steady_clock::now();
        const std::string r = c->command(k.line, 10s);
        EXPECT_TRUE(has_line(r, "! Integer " + k.number + " is out of range")) << k.line << "\n"
                                                                               << r;
        EXPECT_TRUE(r.ends_with("* -1\n")) << k.line << "\n" << r;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << k.line;
    }
    EXPECT_FALSE(m.exists());
    // The ends of the range, and 32-bit patterns in hexadecimal, still hold.
    expect_replies(*c, {
                           {"-2147483648", "* -2147483648\n"},
                           {"2147483647", "* 2147483647\n"},
                           {"$FFFFFFFF", "* -1\n"},
                       });
}

TEST(ArgumentRangesE2e, ModulesWithoutDataAreNotMade) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    const ModuleName a, b, d, e, f;
    expect_replies(*c, {
                           {"module create " + a.q() + " 0 5 header",
                            "! Error, module '" + a.name +
                                "' of (0, 5) elements would hold no data: a new module needs "
                                "sizes other than 0\n* -1\n"},
                           {"module create " + b.q() + " 3 4 header num-t 0",
                            "! ERROR, module '" + b.name +
                                "' of (3, 4, 0) elements would hold no data: a new module needs "
                                "sizes other than 0\n* -1\n"},
                           {"module create " + d.q() + " size 0",
                            "! Cannot create data module \"" + d.name +
                                "\", errno = -1.\n* -1\n"},
                           {"module create " + e.q() + " size -4",
                            "! Cannot create data module \"" + e.name +
                                "\", errno = -1.\n* -1\n"},
                           // A negative size is its absolute value.
                           {"module create " + f.q() + " -3 4 header", "* 0\n"},
                           // 0 accepts an existing module of any size.
                           {"module create " + f.q() + " 0 0 header",
                            "# Warning: module \"" + f.name + "\" already exists\n* 0\n"},
                       });
    for (const ModuleName *n : {&a, &b, &d, &e}) EXPECT_FALSE(n->exists()) << n->name;
    EXPECT_TRUE(f.exists());
}

TEST(ArgumentRangesE2e, TextIntoAHeadedModuleFailsTheRead) {
    ServerProcess srv(KO_SERVER_PATH);
    auto c = srv.connect();
    const ModuleName m;
    ASSERT_EQ(c->command("module create " + m.q() + " 4 4 header"), "* 0\n");
    const std::string t = c->command("test open 4 4 1 long");
    ASSERT_TRUE(t.starts_with("* ")) << t;
    const std::string h = t.substr(2, t.size() - 3);
    std::string r = c->command("read 0 0 0 4 4 1 from " + h + " to-module " + m.q());
    EXPECT_TRUE(has_line(r, "! Cannot printf ASCII data into VY data modules\n")) << r;
    EXPECT_TRUE(r.ends_with("* -1\n")) << r;
    // A binary format goes in.
    r = c->command("read 0 0 0 4 4 1 from " + h + " long to-module " + m.q());
    EXPECT_TRUE(r.ends_with("* 0\n")) << r;
}
