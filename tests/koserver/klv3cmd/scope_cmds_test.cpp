// The `kelvane3 scope` commands through a real session on hardware-free
// (dummy) systems: the refusals of the options and set-up families, the
// scope handle, searches over samples the test writes into the path's scope
// module, recorded files loaded into a scope module, and the set-up script.
// The dummy systems' modules have fixed names: a private /dev/shm.

#include "ko_test/e2e_helpers.h"
#include "private_shm.h"

#include "datamod/img_mod.h"
#include "klv3/scope/kelvane3_scope_mode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

class ScopeCommands : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_SHM();
        server = std::make_unique<ko_test::ServerProcess>(KO_SERVER_PATH);
        c = server->connect();
    }
    void TearDown() override {
        for (mh_com *h : links) munlink(h);
    }
    std::string cmd(const std::string &line) { return c->command(line); }
    // Links a scope module the server made.
    KLV3ScopeModule *link(const std::string &name) {
        const char *np = name.c_str();
        mh_com *h = nullptr;
        mh_data *d = nullptr;
        if (_os_link(&np, &h, &d, nullptr, nullptr) != 0) return nullptr;
        links.push_back(h);
        return reinterpret_cast<KLV3ScopeModule *>(d);
    }

    std::unique_ptr<ko_test::ServerProcess> server;
    std::unique_ptr<ko_test::TcpClient> c;
    std::vector<mh_com *> links;
};

// Keyword groups, families and ranges are refused before any register
// access (a dummy card has none: anything past the checks fails with the
// library's text).
TEST_F(ScopeCommands, OptionsAndSetupRefusals) {
    ASSERT_EQ(cmd("kelvane3 config 1 1 0 dummy3"), "* 0\n");
    const std::string nohw = "klv3_read_glob_reg: at offset 0x4: kelvane3FemGetIntArray() "
                             "returns -1\n* -1\n";
    ko_test::expect_replies(
        *c,
        {
            {"kelvane3 scope set-options 0 -1 delay-start extra-0 force-extra",
             "! ERROR: Do not specify force-extra and extra-0\n* -1\n"},
            {"kelvane3 scope set-options 0 -1 extra-0",
             "! ERROR: extra delay qualifiers can only be used with delay-start\n* -1\n"},
            {"kelvane3 scope set-options 0 -1 radial sync",
             "! ERROR: With synchronised option do not specify other delay start "
             "qualifiers\n* -1\n"},
            {"kelvane3 scope set-options 0 -1 radial delay-start",
             "! ERROR: With radial option do not specify other delay start qualifiers\n* -1\n"},
            {"kelvane3 scope set-options 0 -1 delay-start extra-0",
             "# Setting scope options.flags=0x5, options.nstreams=0x0\n! ERROR specifying scope "
             "options : klv3_set_scope_options: Error reading scope settings: " +
                 nohw},
            {"kelvane3 scope setup123 0 -1 1 2 trig-b src 1",
             "! ERROR please 1 and only 1 scope source\n* -1\n"},
            {"kelvane3 scope setup123 0 -1 1 2",
             "! ERROR please 1 and only 1 scope source\n* -1\n"},
            {"kelvane3 scope setup123 0 -1 4 2 inp",
             "! ERROR: Please specify stream in range 1..3, not 4\n* -1\n"},
            {"kelvane3 scope setup45 0 -1 3 2 inp",
             "! ERROR: Please specify stream in range 4..5, not 3\n* -1\n"},
            {"kelvane3 scope setup45 0 -1 4 16 inp",
             "! ERROR: Please specify channel in range 0..15, not 16\n* -1\n"},
            // The keyword's pair reaches the card (which a dummy has not).
            {"kelvane3 scope setup45 0 -1 4 3 gdet-det-rst",
             "# Setting quals=0x00000200, Chan=3, Src Sel = 3, Alternates=1\n! ERROR: Setting "
             "scope stream 4: klv3_set_scope_stream: Error reading scope settings: " +
                 nohw},
            {"kelvane3 scope v7-setup0-5 0 -1 0 0 inp",
             "! ERROR: Please use the original setup commands on kelvane3 in virtex-5\n* -1\n"},
            {"kelvane3 scope k3m-setup5 0 -1 99 inp",
             "! ERROR: Not Kelvane3 Mini, Please use the original setup commands on kelvane3 in "
             "virtex-5 and v7-setup on kelvane4\n* -1\n"},
            {"kelvane3 scope setup0 9 -1 inp",
             "! ERROR Determining kelvane3 generation : klv3_get_generation: invalid path 9\n* "
             "-1\n"},
            {"kelvane3 scope open 9", "* -1\n"},
        });
}

// Samples written into the path's scope module, found again by the
// searches.
TEST_F(ScopeCommands, SearchesOverWrittenSamples) {
    ASSERT_EQ(cmd("kelvane3 config 1 1 0 dummy3"), "* 0\n");
    KLV3ScopeModule *mod = link("klv3_scope0");
    ASSERT_NE(mod, nullptr);
    const int inc = klv3_scope_mod_get_inc(mod);
    // Stream 0 records the digital marks of streams 1..5.
    mod->card[0].src_sel = 1;
    std::uint16_t *s1 = klv3_scope_mod_get_ptr(mod, 0, 1);
    int num_dig = 0, bit = 0;
    std::uint16_t *dig = nullptr;
    ASSERT_GE(klv3_scope_stream_details(mod, 0, 1, &num_dig, &bit, &dig, nullptr, nullptr, nullptr),
              0);
    ASSERT_NE(dig, nullptr);
    ASSERT_GE(num_dig, 1);
    const auto at = [&](std::uint16_t *p, int t) -> std::uint16_t & {
        return p[static_cast<std::ptrdiff_t>(t) * inc];
    };
    // Values 500 at 1000..1002 and 7000; bit 0 set over 5000..5009.
    for (int t : {1000, 1001, 1002, 7000}) at(s1, t) = 500;
    for (int t = 5000; t < 5010; ++t) at(dig, t) |= static_cast<std::uint16_t>(1u << bit);
    ko_test::expect_replies(
        *c,
        {
            {"kelvane3 scope search 0 0 1 65535 400", "! ERROR, Please specify either all of "
                                                      "mask, min, max or none\n* -1\n"},
            {"kelvane3 scope search 0 0 1 65535 400 600",
             "#\tNum\tPosn\tRow\tCol\n#\t0\t1000\t0\t1000\t500\n#\t1\t1001\t0\t1001\t500\n#\t2\t"
             "1002\t0\t1002\t500\n#\t3\t7000\t0\t7000\t500\n# Card 0: matches=4\n* 4\n"},
            // limit 1 lists two.
            {"kelvane3 scope search 0 0 1 65535 400 600 limit 1 count",
             "#\tNum\tPosn\tRow\tCol\n# Card 0: matches=2\n* 2\n"},
            // not-bit0 then rise0: the rising edge wins.
            {"kelvane3 scope search 0 0 1 rise0 not-bit0",
             "#\tNum\tPosn\tRow\tCol\n#\t0\t5000\t0\t5000\n# Card 0: matches=1\n* 1\n"},
            {"kelvane3 scope search 0 0 1 fall0",
             "#\tNum\tPosn\tRow\tCol\n#\t0\t5010\t0\t5010\n# Card 0: matches=1\n* 1\n"},
            // The end of a run of 10 matches: reported with min-time-true 12, not 9.
            {"kelvane3 scope search 0 0 1 bit0 min-time-true 12",
             "#\tNum\tPosn\tRow\tCol\n#\t0\t5010\t0\t5010\n# Card 0: matches=1\n* 1\n"},
            {"kelvane3 scope search 0 0 1 bit0 min-time-true 9 count",
             "#\tNum\tPosn\tRow\tCol\n# Card 0: matches=0\n* 0\n"},
            {"kelvane3 scope search 0 0 1 bit0 save 'a b'",
             "! ERROR: save name 'a b' must not hold quotes, blanks or control characters\n* "
             "-1\n"},
            {"kelvane3 scope search 0 0 1 rise 5",
             "! ERROR Expected rising bit number 0..4, not 5\n* -1\n"},
        });
    // Over every card (one here), the average of the 200 samples around
    // each hit of value 500 far from the ends.
    const ko_test::ModuleName ave;
    EXPECT_EQ(cmd("kelvane3 scope search 0 -1 1 65535 500 500 count average " + ave.q()),
              "#\tNum\tPosn\tRow\tCol\n# Card 0: matches=4\n# Dividing 4 averages\n* 4\n");
    {
        const char *np = ave.c_str();
        mh_com *h = nullptr;
        mh_data *d = nullptr;
        ASSERT_EQ(_os_link(&np, &h, &d, nullptr, nullptr), 0);
        const double *row1 = reinterpret_cast<const double *>(reinterpret_cast<const char *>(d) +
                                                              sizeof(mod_header)) +
                             200;
        // Column 100 is the hit itself: 500 in every average.
        EXPECT_DOUBLE_EQ(row1[100], 500.0);
        // Column 101 after 1000 and 1001 is 500, after 1002 and 7000 is 0.
        EXPECT_DOUBLE_EQ(row1[101], 250.0);
        munlink(h);
    }
    // Time stamps with 12 bits: 4090 then 5 steps by 11.
    for (int t : {4100, 4200}) at(dig, t) |= static_cast<std::uint16_t>(1u << bit);
    at(s1, 4100) = 4090;
    at(s1, 4200) = 5;
    for (int t = 5000; t < 5010; ++t) at(dig, t) &= static_cast<std::uint16_t>(~(1u << bit));
    EXPECT_EQ(cmd("kelvane3 scope search-ts 0 0 1 10 ts12"),
              "#\tNum\tPosn\tRow\tCol\n#\t0\t4200\t0\t4200\tprev=4090\tts=5\tdiff=11\n* 1\n");
    EXPECT_EQ(cmd("kelvane3 scope search-ts 0 0 1 11 ts12"), "#\tNum\tPosn\tRow\tCol\n* 0\n");
}

} // namespace
