// What reaches a card is what the user typed, or a refusal: every setter
// row below writes one field of the table of register fields, on a
// simulated Kelvane3 and a simulated Kelvane3 Mini.  The values at the
// field's edges are found in the written word exactly (decoded through the
// table); one past each edge, the int's own edges, NaN and infinity are
// refused with an "! " line and -1, and the word is left as it was.

#include "klv3/card/kelvane3_fields.h"
#include "klv3sim_harness.h"
#include "ko_test/e2e_helpers.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fld = klv3::fields;
using Words = std::vector<std::uint32_t>;

constexpr std::uint32_t kKelvane3 = 0x00001003;
constexpr std::uint32_t kMini = 0x00021003;
constexpr std::uint32_t kCShareFirmware = 0x00080000; // feature word 1

// Where a row's word is read back: channel (or 30 for the Mini's global
// registers), region and offset.
struct Where {
    int chan, region, offset;
};

struct Row {
    const char *line; // "{}" stands for the value
    fld::Field field;
    Where where;
    bool kelvane3, mini;                                // the presets it runs on
    std::function<std::int64_t(std::int64_t)> decode{}; // from the field to the value given
};

std::string with(const char *line, const std::string &value) {
    std::string s = line;
    s.replace(s.find("{}"), 2, value);
    return s;
}

// Every setter row: the fields a command writes from one argument.
std::vector<Row> rows() {
    const Where thres{1, 0, 10}, time_b{1, 0, 12};
    return {
        {"kelvane3 set-trigger-b 0 1 {} 0 0 10 10 10 10 1 1 1", fld::kTrigBArm, thres, true, true},
        {"kelvane3 set-trigger-b 0 1 1023 {} 0 10 10 10 10 1 1 1", fld::kTrigBEnd, thres, true,
         true},
        {"kelvane3 set-trigger-b 0 1 1023 0 {} 10 10 10 10 1 1 1", fld::kTrigBRearm, thres, true,
         true},
        {"kelvane3 set-trigger-b 0 1 100 0 0 10 10 10 10 {} 1 1", fld::kTrigBOtdDelay, time_b, true,
         true},
        {"kelvane3 set-trigger-b 0 1 100 0 0 10 10 10 10 1 {} 1", fld::kTrigBOtdStretch, time_b,
         true, true},
        {"kelvane3 set-trigger-b 0 1 100 0 0 10 10 10 10 1 1 {}", fld::kTrigBOtdTrim, time_b, true,
         true},
        {"kelvane3 set-mwd-dc-offset 0 1 {}", fld::kMwdDcOffset, {1, 0, 6}, true, true},
        {"kelvane3 set-diff-baseline 0 1 {} 0", fld::kNegFrac, {1, 0, 5}, true, true},
        {"kelvane3 set-diff-baseline 0 1 0 {}", fld::kPosFrac, {1, 0, 5}, true, true},
        {"kelvane3 cshare set-min-eng-mark 0 1 {}", fld::kMinEng[0], {1, 0, 50}, true, false},
        {"kelvane3 cshare set-min-eng-trig 0 1 {}", fld::kMinEng[2], {1, 0, 52}, true, false},
        {"kelvane3 fan-cont set-speed 0 0 {}",
         fld::kMiniFanSpeed,
         {30, 15, 1},
         false,
         true,
         [](std::int64_t v) { return 255 - v; }},
        {"kelvane3 adc-board set-trig-in-term 0 0 {}",
         fld::shifted(fld::kMiniTermMask, 28),
         {30, 15, 3},
         false,
         true},
        {"kelvane3 adc-board set-trig-out-term 0 0 {}",
         fld::shifted(fld::kMiniTermMask, 12),
         {30, 15, 3},
         false,
         true},
    };
}

class RegisterFields : public ::testing::TestWithParam<bool> { // true: the Mini
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_NETNS();
        sim = std::make_unique<ko_test::Klv3Sim>();
        sim->card("c0", GetParam() ? "gen2" : "gen1", "addr=127.0.0.2 port1=30123 port2=30124");
        sim->board("c0", GetParam() ? kMini : kKelvane3, 4, 0, kCShareFirmware, 0);
        sim->ok("i2c c0 on");
        server = std::make_unique<ko_test::ServerProcess>(KLV3CMD_SERVER_PATH);
        c = server->connect();
        ASSERT_EQ(c->command("klv3-test config 0 1 '127.0.0.2' 30123"), "* 0\n");
    }
    std::uint32_t word(const Where &w) {
        return sim->regpeek("c0", w.chan, w.region, w.offset, 1)[0];
    }

    std::unique_ptr<ko_test::Klv3Sim> sim;
    std::unique_ptr<ko_test::ServerProcess> server;
    std::unique_ptr<ko_test::TcpClient> c;
};

TEST_P(RegisterFields, EdgesAreWrittenExactlyAndWhatLiesPastThemIsRefused) {
    constexpr std::uint32_t kMark = 0x5A5A5A5A;
    for (const Row &r : rows()) {
        if (!(GetParam() ? r.mini : r.kelvane3)) continue;
        SCOPED_TRACE(r.line);
        for (const std::int64_t v : {r.field.lo, r.field.hi}) {
            const std::string line = with(r.line, std::to_string(v));
            const std::string reply = c->command(line);
            EXPECT_TRUE(reply.ends_with("* 0\n")) << line << "\n" << reply;
            const std::int64_t got = r.field.get(word(r.where));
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
            const std::string line = with(r.line, v);
            sim->regpoke("c0", r.where.chan, r.where.region, r.where.offset, {kMark});
            const std::string reply = c->command(line);
            EXPECT_TRUE(reply.starts_with("! ") || reply.find("\n! ") != std::string::npos)
                << line << "\n"
                << reply;
            EXPECT_TRUE(reply.ends_with("* -1\n")) << line << "\n" << reply;
            EXPECT_EQ(word(r.where), kMark) << line;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Presets, RegisterFields, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Mini" : "Kelvane3"; });

} // namespace
