// What reaches a card is what the user typed, or a refusal: every setter
// row below writes one field of the table of register fields, on a
// simulated Kelvane3 and a simulated Kelvane3 Mini.  The values at the
// field's edges are found in the written word exactly (decoded through the
// table); one past each edge, the int's own edges, NaN and infinity are
// refused with an "! " line and -1, and the word is left as it was.

#include "klv3sim_harness.h"
#include "ko_test/e2e_helpers.h"
#include "netns.h"
#include "register_field_rows.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t kKelvane3 = 0x00001003;
constexpr std::uint32_t kMini = 0x00021003;
constexpr std::uint32_t kCShareFirmware = 0x00080000; // feature word 1
constexpr std::uint32_t kGlobalReset = 2 << 16;       // feature word 2

class RegisterFields : public ::testing::TestWithParam<bool> { // true: the Mini
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_NETNS();
        sim = std::make_unique<ko_test::Klv3Sim>();
        sim->card("c0", GetParam() ? "gen2" : "gen1", "addr=127.0.0.2 port1=30123 port2=30124");
        sim->board("c0", GetParam() ? kMini : kKelvane3, 4, 0, kCShareFirmware, kGlobalReset);
        sim->ok("i2c c0 on");
        server = std::make_unique<ko_test::ServerProcess>(KLV3CMD_SERVER_PATH);
        c = server->connect();
        ASSERT_EQ(c->command("klv3-test config 0 1 '127.0.0.2' 30123"), "* 0\n");
    }
    std::uint32_t word(const ko_test::FieldRow &r) {
        return sim->regpeek("c0", r.global ? r.global_chan : 1, r.region, r.offset, 1)[0];
    }

    std::unique_ptr<ko_test::Klv3Sim> sim;
    std::unique_ptr<ko_test::ServerProcess> server;
    std::unique_ptr<ko_test::TcpClient> c;
};

TEST_P(RegisterFields, EdgesAreWrittenExactlyAndWhatLiesPastThemIsRefused) {
    constexpr std::uint32_t kMark = 0x5A5A5A5A;
    for (const ko_test::FieldRow &r : ko_test::register_field_rows()) {
        if (!(GetParam() ? r.mini : r.kelvane3)) continue;
        SCOPED_TRACE(r.line);
        for (const std::int64_t v : {r.field.lo, r.field.hi}) {
            const std::string line = ko_test::field_line(r, std::to_string(v));
            const std::string reply = c->command(line);
            EXPECT_TRUE(reply.ends_with("* 0\n")) << line << "\n" << reply;
            const std::int64_t got = r.field.get(word(r));
            EXPECT_EQ(r.decode ? r.decode(got) : got, v) << line;
        }
        const std::vector<std::string> refused = {std::to_string(r.field.lo - 1),
                                                  std::to_string(r.field.hi + 1),
                                                  "2147483647",
                                                  "-2147483648",
                                                  "nan",
                                                  "inf",
                                                  "(0.0/0.0)"};
        for (const std::string &v : refused) {
            const std::string line = ko_test::field_line(r, v);
            sim->regpoke("c0", r.global ? r.global_chan : 1, r.region, r.offset, {kMark});
            const std::string reply = c->command(line);
            EXPECT_TRUE(reply.starts_with("! ") || reply.find("\n! ") != std::string::npos)
                << line << "\n"
                << reply;
            EXPECT_TRUE(reply.ends_with("* -1\n")) << line << "\n" << reply;
            EXPECT_EQ(word(r), kMark) << line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Presets, RegisterFields, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Mini" : "Kelvane3"; });

} // namespace
