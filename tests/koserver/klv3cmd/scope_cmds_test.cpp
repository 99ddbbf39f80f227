// The `kelvane3 scope` commands through a real session on hardware-free
// (dummy) systems: the refusals of the options and set-up families, the
// scope handle, searches over samples the test writes into the path's scope
// module, recorded files loaded into a scope module, and the set-up script.
// The dummy systems' modules have fixed names: a private /dev/shm.

#include "ko_test/e2e_helpers.h"
#include "ko_test/timing.h"
#include "private_shm.h"

#include "datamod/img_mod.h"
#include "klv3/scope/kelvane3_scope_mode.h"
#include "klv3/scope/kelvane3_scope_raw.h"
#include "klv3/transport/kelvane3_error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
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
    // Searches copy a card's capture out of a large module, loads read
    // files of 128 MiB: a loaded machine takes its time.
    std::string cmd(const std::string &line) { return c->command(line, 2 * ko_test::kPatience); }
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
            // A path without a scope module says so.
            {"kelvane3 scope open 9", "! ERROR: Path 9 has no scope data module\n* -1\n"},
            {"kelvane3 scope setup-save 9 'fz_no_file'",
             "! ERROR: Path 9 has no scope data module\n* -1\n"},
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
        },
        std::chrono::seconds(60));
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
    // Each hit saves 700 samples of every stream from 600 before it (none
    // for a hit within the first 600).
    {
        at(s1, 500) = 500;
        ko_test::TempDir dir;
        const std::string root = (dir / "hit").string();
        const std::string reply =
            cmd("kelvane3 scope search 0 0 1 65535 500 500 count save '" + root + "'");
        EXPECT_TRUE(reply.ends_with("# Card 0: matches=5\n* 5\n")) << reply;
        for (int k = 0; k < 4; ++k) {
            char name[32];
            std::snprintf(name, sizeof name, "hit_%03d.asc", k);
            std::ifstream in(dir / name);
            std::vector<double> row(7);
            for (double &x : row) in >> x;
            SCOPED_TRACE(name);
            EXPECT_TRUE(in) << "no file";
            // Row 600 is the hit; its stream 1 column is 500.
            for (int skip = 1; skip < 600 && in; ++skip)
                for (double &x : row) in >> x;
            for (double &x : row) in >> x;
            EXPECT_EQ(row[2], 500.0);
        }
        EXPECT_FALSE(std::filesystem::exists(dir / "hit_004.asc"));
        at(s1, 500) = 0;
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

// Recorded files into a small scope module the test made: the file's
// stream lands in module stream 1 and stream 0 is cleared; patterns,
// modules and files that cannot be used are refused before anything is
// written outside the module.
TEST_F(ScopeCommands, LoadRecordedFiles) {
    constexpr std::int64_t kStreamBytes = 134063320;
    ko_test::TempDir dir;
    const auto file = [&](int card, std::int64_t size, std::uint16_t first) {
        const std::string name = (dir / ("card" + std::to_string(card) + ".dat")).string();
        std::ofstream out(name, std::ios::binary);
        const std::uint16_t v[3] = {first, static_cast<std::uint16_t>(first + 1),
                                    static_cast<std::uint16_t>(first + 2)};
        out.write(reinterpret_cast<const char *>(v), sizeof v);
        out.close();
        EXPECT_EQ(::truncate(name.c_str(), size), 0);
    };
    file(0, kStreamBytes, 100);
    file(1, kStreamBytes - 2, 200); // one sample short
    mh_com *h = nullptr;
    // Layout 0, two cards of 300 words: 100 samples per stream.
    KLV3ScopeModule *mod = klv3_scope_mod_create("klv3_scope7", 2, 300, &h, 0);
    ASSERT_NE(mod, nullptr) << klv3_get_error_message();
    links.push_back(h);
    std::uint16_t *s0 = klv3_scope_mod_get_ptr(mod, 0, 0);
    const int inc = klv3_scope_mod_get_inc(mod);
    s0[0] = 9;
    const std::string pat = (dir / "card%d.dat").string();
    EXPECT_EQ(cmd("kelvane3 scope load-mod 7 '" + pat + "'"),
              "# Writing file stream 0 to module stream 1, file_num_t=67031660, mod_num_t=" +
                  std::to_string(mod->num_t) + ", num_t=" + std::to_string(mod->num_t) +
                  ", mod_inc=" + std::to_string(inc) + "\n* 0\n");
    const std::uint16_t *s1 = klv3_scope_mod_get_ptr(mod, 0, 1);
    EXPECT_EQ(s0[0], 0);
    EXPECT_EQ(s1[0], 100);
    EXPECT_EQ(s1[2 * inc], 102);
    EXPECT_EQ(s1[3 * inc], 0);
    const std::string shortline = "# Warning : File sizes do not seem to match or size = " +
                                  std::to_string(kStreamBytes - 2) +
                                  " does NOT divide into 1 streams. Are you sure?\n";
    ko_test::expect_replies(
        *c, {
                {"kelvane3 scope load-mod 7 '" + (dir / "c%s.dat").string() + "'",
                 "! ERROR: File name '" + (dir / "c%s.dat").string() +
                     "' may hold one %d for the card number and no other conversion\n* -1\n"},
                {"kelvane3 scope load-mod 7 '" + pat + "' first-card 1 num-cards 2",
                 "! ERROR: Scope module exists but with space for only 2 cards, requested "
                 "total_cards=3, first=1, num=2\n* -1\n"},
                {"kelvane3 scope load-mod 7 '" + pat + "' first-card 2 total-cards 2",
                 "! ERROR: Cards 2..2 do not fit in scope module 'klv3_scope7' with space for 2 "
                 "cards\n* -1\n"},
                // The second file ends before its stream does.
                {"kelvane3 scope load-mod 7 '" + pat + "' num-cards 2",
                 "# Writing file stream 0 to module stream 1, file_num_t=67031660, mod_num_t=100, "
                 "num_t=100, mod_inc=3\n" +
                     shortline + "! ERROR: error reading file '" + (dir / "card1.dat").string() +
                     "'\n* -1\n"},
                // One stream with first-dig gives none to load.
                {"kelvane3 scope load-mod 7 '" + pat + "' first-dig",
                 "# ERROR : first =0 + num=0 does not fit in module with 6 streams\n* -1\n"},
            });
    // A module of that name that is not a scope module.
    mh_com *oh = nullptr;
    mh_data *od = nullptr;
    ASSERT_EQ(_os_datmod("klv3_scope8", 4096, nullptr, nullptr, 0644, &od, &oh), 0);
    links.push_back(oh);
    EXPECT_EQ(cmd("kelvane3 scope load-mod 8 '" + pat + "'"),
              "! ERROR: Module 'klv3_scope8' exists but is not a scope data module\n* -1\n");
}

// The set-up script of a Kelvane3 path from the selections in the module.
TEST_F(ScopeCommands, SetupSaveFromModule) {
    ASSERT_EQ(cmd("kelvane3 config 1 1 0 dummy3"), "* 0\n");
    KLV3ScopeModule *mod = link("klv3_scope0");
    ASSERT_NE(mod, nullptr);
    mod->card[0].chan_sel = 0x00032100u; // streams 1..3 on channels 1, 2, 3
    mod->card[0].src_sel = 0x00000121u;
    mod->card[0].alternate = 0x00000030u;
    ko_test::TempDir dir;
    const std::string f = (dir / "scope.kcl").string();
    ASSERT_EQ(cmd("kelvane3 scope setup-save 0 '" + f + "' from-mod"), "* 0\n");
    std::ifstream in(f);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "kelvane3 scope setup0 0 0 0 src 1\n"
                    "kelvane3 scope setup123 0 0 1 1 src 2 alt 3\n"
                    "kelvane3 scope setup123 0 0 2 2 src 1 alt 0\n"
                    "kelvane3 scope setup123 0 0 3 3 src 0 alt 0\n"
                    "kelvane3 scope setup45 0 0 4 0 src 0 alt 0\n"
                    "kelvane3 scope setup45 0 0 5 0 src 0 alt 0\n");
    EXPECT_EQ(cmd("kelvane3 scope setup-save 0 '" + (dir / "no/such").string() + "'"),
              "! ERROR: CAnnot open file '" + (dir / "no/such").string() +
                  "': No such file or directory\n* -1\n");
}

// The scope handle: samples of a card's streams, card major, then stream,
// then time, as 16-bit words or as floats.
TEST_F(ScopeCommands, HandleReadsSamples) {
    ASSERT_EQ(cmd("kelvane3 config 1 1 0 dummy3"), "* 0\n");
    KLV3ScopeModule *mod = link("klv3_scope0");
    ASSERT_NE(mod, nullptr);
    const int inc = klv3_scope_mod_get_inc(mod);
    std::uint16_t *s1 = klv3_scope_mod_get_ptr(mod, 0, 1), *s2 = klv3_scope_mod_get_ptr(mod, 0, 2);
    for (int i = 0; i < 3; ++i) {
        s1[(10 + i) * inc] = static_cast<std::uint16_t>(7 + i);
        s2[(10 + i) * inc] = static_cast<std::uint16_t>(60000 + i);
    }
    // Stream 4 records a first differential: signed samples.
    mod->card[0].src_sel = 0x40000;
    std::uint16_t *s4 = klv3_scope_mod_get_ptr(mod, 0, 4);
    s4[10 * inc] = 65535;
    ko_test::TempDir dir;
    const auto values = [&](const std::string &handle, const std::string &name,
                            const std::string &region = "10 1 0 3 2 1") {
        const std::string f = (dir / name).string();
        const std::string reply =
            cmd("read " + region + " from " + handle + " to-local-file '" + f + "' asc-col");
        EXPECT_TRUE(reply.ends_with("# Finished write\n* 0\n")) << reply;
        std::ifstream in(f);
        std::vector<double> v;
        for (double x; in >> x;) v.push_back(x);
        return v;
    };
    // One row per sample: its index, then stream 1 and stream 2.
    const std::vector<double> want{0, 7, 60000, 1, 8, 60001, 2, 9, 60002};
    const std::string h16 = cmd("kelvane3 scope open 0");
    ASSERT_EQ(h16.rfind("* ", 0), 0u) << h16;
    EXPECT_EQ(values(h16.substr(2, h16.size() - 3), "a.asc"), want);
    const std::string hf = cmd("kelvane3 scope open 0 float");
    ASSERT_EQ(hf.rfind("* ", 0), 0u) << hf;
    EXPECT_NE(hf, h16);
    EXPECT_EQ(values(hf.substr(2, hf.size() - 3), "b.asc"), want);
    EXPECT_EQ(values(hf.substr(2, hf.size() - 3), "c.asc", "10 4 0 1 1 1"),
              (std::vector<double>{0, -1}));
    EXPECT_EQ(values(h16.substr(2, h16.size() - 3), "d.asc", "10 4 0 1 1 1"),
              (std::vector<double>{0, 65535}));
}

// Event marks of a trigger output: a CFD pulse without OTD is missing its
// OTD, an OTD after the CFD ended is late.
TEST_F(ScopeCommands, SearchEventsFindsUnpairedMarks) {
    ASSERT_EQ(cmd("kelvane3 config 1 1 0 dummy3"), "* 0\n");
    KLV3ScopeModule *mod = link("klv3_scope0");
    ASSERT_NE(mod, nullptr);
    // Stream 0 the digital marks, stream 1 the trigger-B output.
    mod->card[0].src_sel = 0x11;
    mod->card[0].alternate = 0x10;
    int otd = -1, cfd = -1, rst = -1, gr = -1, bit = 0;
    std::uint16_t *dig = nullptr;
    ASSERT_EQ(klv3_scope_stream_has_event(mod, 0, 1, &otd, &cfd, &rst, &gr), 1)
        << klv3_get_error_message();
    ASSERT_GE(otd, 0);
    ASSERT_GE(cfd, 0);
    ASSERT_GE(klv3_scope_stream_details(mod, 0, 1, nullptr, &bit, &dig, nullptr, nullptr, nullptr),
              0);
    const int inc = klv3_scope_mod_get_inc(mod);
    const auto mark = [&](int from, int to, int posn) {
        for (int t = from; t < to; ++t)
            dig[t * inc] |= static_cast<std::uint16_t>(1u << (bit + posn));
    };
    mark(100, 110, cfd); // CFD alone
    mark(200, 210, cfd); // a paired event
    mark(202, 212, otd);
    mark(300, 305, otd); // OTD alone
    // Each search scans the whole module of the dummy system (several seconds
    // under the sanitizers, more on a loaded machine).
    const auto cmd = [&](const std::string &line) {
        return c->command(line, std::chrono::seconds(120));
    };
    EXPECT_EQ(cmd("kelvane3 scope search-events 0 0 1"),
              "#\tNum\tPosn\tRow\tCol\n# Stream 1: Missing OTD near 109 =(0,109)\n# Stream 1: "
              "Extra or late OTD near 304 =(0,304)\n# Stream 1: Missing OTD=1, Late OTD=1\n* 0\n");
    EXPECT_EQ(cmd("kelvane3 scope search-events 0 0 1 count-missing"),
              "#\tNum\tPosn\tRow\tCol\n# Stream 1: Extra or late OTD near 304 =(0,304)\n# Stream "
              "1: Missing OTD=1, Late OTD=1\n* 0\n");
    EXPECT_EQ(cmd("kelvane3 scope search-events 0 0 0"),
              "! ERROR: Stream 0 does not has event info: " + std::string("") + "\n* -1\n");
}

} // namespace
