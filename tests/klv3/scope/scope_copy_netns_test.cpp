// The cards' scope selection copied into the path's scope module and back,
// against two simulated cards of each generation on their own loopback
// addresses at the fixed ports (private network namespace, label "netns";
// skipped where namespaces are not allowed).

#include "fixed_ports.h"
#include "klv3/scope/kelvane3_scope_mode.h"
#include "klv3/scope/kelvane3_scope_select.h"
#include "klv3sim_harness.h"
#include "netns.h"
#include "scope_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using ko_test::Klv3Sim;
using scope_test::err;
using scope_test::field;
using scope_test::Module;

const std::vector<std::string> kAddrs = {"127.0.0.2", "127.0.0.3"};
const auto kHosts = ko_test::fem_host_names(kAddrs);
const char *const kNames[] = {"c0", "c1"};
constexpr std::size_t kLayoutAt = 8, kNumTAt = 24, kCurrentAt = 28;

// The seven words of a card record of the large header from `card` on:
// control, channel 0 and 1, source 0 and 1, alternative 0 and 1.
std::vector<std::uint32_t> record7(KLV3ScopeModule *m, int card) {
    std::vector<std::uint32_t> w(7);
    std::memcpy(w.data(), reinterpret_cast<char *>(m) + 32 + 48 * card, 28);
    return w;
}

std::vector<std::uint32_t> record3(KLV3ScopeModule *m, int card) {
    std::vector<std::uint32_t> w(3);
    std::memcpy(w.data(), reinterpret_cast<char *>(m) + 28 + 12 * card, 12);
    return w;
}

class ScopeCopy : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_NETNS("127.0.0.2", "127.0.0.3");
        sim = std::make_unique<Klv3Sim>();
    }
    void TearDown() override { close_all(); }
    void close_all() {
        for (int p = 0; p < KLV3_NUM_PATHS; ++p)
            if (Klv3Sys[p].valid && Klv3Sys[p].type == 1) {
                Klv3Sys[p].scope_mod = nullptr; // the test's Module holds the link
                klv3_close(p, Klv3UnlinkNone);
            }
    }
    // A two-card system of the revision's generation whose scope module is
    // `mod` (made with 1200 words per card).
    int open(std::uint32_t rev, Module &mod, int layout) {
        const bool gen1 = ((rev >> 16) & 0xff) == 0;
        for (int i = 0; i < 2; ++i) {
            sim->card(kNames[i], gen1 ? "gen1" : "gen2",
                      ko_test::at_fixed_ports(kAddrs[static_cast<std::size_t>(i)]));
            sim->board(kNames[i], rev, 4);
        }
        const int node = ko_test::open_at_fixed_ports(kHosts, 2);
        if (node < 0) return node;
        EXPECT_NE(mod.create(2, 1200, layout), nullptr) << err();
        Klv3Sys[node].scope_mod = mod.mod;
        return node;
    }
    // Global register words of a card (Kelvane3: channel 15, else 31).
    std::vector<std::uint32_t> globals(int card, int offset, int n, bool k3) {
        return sim->regpeek(kNames[card], k3 ? 15 : 31, 15, offset, n);
    }
    void set_globals(int card, int offset, const std::vector<std::uint32_t> &v, bool k3) {
        sim->regpoke(kNames[card], k3 ? 15 : 31, 15, offset, v);
    }

    std::unique_ptr<Klv3Sim> sim;
};

TEST_F(ScopeCopy, Kelvane3SelectionGoesToTheSmallHeaderAndBack) {
    Module mod;
    int node = open(0x00001003, mod, 0);
    ASSERT_GE(node, 0);
    set_globals(0, 4, {0x7654321c, 0x00432101, 0x1000, 0x00000f0e}, true);
    set_globals(1, 4, {0x12345674, 0x00010203, 0x2000, 0x00000001}, true);
    ASSERT_EQ(klv3_scope_settings_to_mod(node), 0) << err();
    EXPECT_EQ(record3(mod.mod, 0), std::vector<std::uint32_t>({0x7654321c, 0x00432101, 0x0f0e}));
    EXPECT_EQ(record3(mod.mod, 1), std::vector<std::uint32_t>({0x12345674, 0x00010203, 0x0001}));
    EXPECT_EQ(field(mod.mod, kLayoutAt), 0);
    EXPECT_EQ(field(mod.mod, kNumTAt), 400);

    // The cards forget their selection; the module puts it back, keeping
    // each card's number of words.
    set_globals(0, 4, {0, 0, 0x3000, 0}, true);
    set_globals(1, 4, {0, 0, 0x4000, 0}, true);
    ASSERT_EQ(klv3_scope_settings_from_mod(node), 0) << err();
    EXPECT_EQ(globals(0, 4, 4, true),
              std::vector<std::uint32_t>({0x7654321c, 0x00432101, 0x3000, 0x0f0e}));
    EXPECT_EQ(globals(1, 4, 4, true),
              std::vector<std::uint32_t>({0x12345674, 0x00010203, 0x4000, 0x0001}));
    // And the words of the decoded stream: card 1's stream 2 is channel 5,
    // source 2 (Servo Out).
    EXPECT_EQ(klv3_scope_chan(mod.mod, 1, 2), 5);
    EXPECT_STREQ(klv3_scope_stream_name(mod.mod, 1, 2), "Servo Out");

    // Start options change the cards' control bits; the small header has no
    // control word and keeps what it holds.
    const Klv3ScopeOptions delay{Klv3ScopeOpt_DelayStart, 0};
    ASSERT_EQ(klv3_set_scope_options(node, -1, &delay), 0) << err();
    EXPECT_EQ(globals(0, 4, 1, true)[0], 0x76543214u);
    EXPECT_EQ(globals(1, 4, 1, true)[0], 0x12345674u);
    EXPECT_EQ(record3(mod.mod, 0), std::vector<std::uint32_t>({0x7654321c, 0x00432101, 0x0f0e}));
    EXPECT_EQ(field(mod.mod, kNumTAt), 400);

    // A failing read ends the copy with the read's code and text.
    sim->fault("c1", 1, "count 1");
    const int rc = klv3_scope_settings_to_mod(node);
    EXPECT_LT(rc, 0);
    EXPECT_EQ(err().rfind("klv3_scope_settings_to_mod: Error reading scope settings: "
                          "klv3_read_glob_reg: at offset 0x4",
                          0),
              0u)
        << err();
}

TEST_F(ScopeCopy, NewerGenerationsFollowTheCardsStreamMode) {
    const struct {
        const char *what;
        std::uint32_t rev;
        int created;
        int nstreams, code, moved; // a stream count of the options, its code and layout
        // control code (bits 4-6) -> module layout (-1: left as it was)
        std::vector<std::pair<int, int>> codes;
    } gens[] = {
        {"Kelvane3 Mini",
         0x00021003,
         12,
         3,
         2,
         10,
         {{0, 8}, {1, 9}, {2, 10}, {3, 11}, {4, 12}, {5, 12}, {6, 12}, {7, 12}}},
        {"Kelvane4", 0x00031003, 18, 8, 1, 17, {{0, 16}, {1, 17}, {2, 18}, {3, -1}, {7, -1}}},
        {"Kelvane3 V7", 0x00011003, 16, 16, 2, 18, {{2, 18}, {1, 17}, {0, 16}}},
    };
    for (const auto &g : gens) {
        SCOPED_TRACE(g.what);
        close_all();
        Module mod;
        int node = open(g.rev, mod, g.created);
        ASSERT_GE(node, 0);
        // The module was set up for 600 words per card of its 1200.
        ASSERT_EQ(mod.create(2, 600, g.created), mod.mod) << err();
        int layout = g.created;
        for (const auto &[code, want] : g.codes) {
            const std::uint32_t ctl0 = 0x10c | static_cast<std::uint32_t>(code) << 4;
            const std::uint32_t ctl1 = 0x004 | static_cast<std::uint32_t>(code) << 4;
            set_globals(
                0, 4,
                {ctl0, 0x76543210, 0xfedcba98, 0x11111111, 0x22222222, 0x33333333, 0x44444444},
                false);
            set_globals(
                1, 4,
                {ctl1, 0x01234567, 0x89abcdef, 0x55555555, 0x66666666, 0x77777777, 0x88888888},
                false);
            ASSERT_EQ(klv3_scope_settings_to_mod(node), 0) << err();
            if (want >= 0) layout = want;
            EXPECT_EQ(field(mod.mod, kLayoutAt), layout) << "code " << code;
            EXPECT_EQ(record7(mod.mod, 0),
                      std::vector<std::uint32_t>({ctl0, 0x76543210, 0xfedcba98, 0x11111111,
                                                  0x22222222, 0x33333333, 0x44444444}));
            EXPECT_EQ(record7(mod.mod, 1)[0], ctl1);
        }
        // num_t follows the layout from the current 600 words.
        const int nt_of[19] = {0,   0,   0,   0, 0, 0, 0,   0,   1200, 600,
                               400, 300, 200, 0, 0, 0, 300, 150, 75};
        EXPECT_EQ(field(mod.mod, kNumTAt), nt_of[layout]);
        EXPECT_EQ(field(mod.mod, kCurrentAt), 600);

        // Back to the cards: bit 8 of the control word stays as each card
        // has it, bits 4-6 come from the module's layout.
        std::vector<std::uint32_t> m0 = record7(mod.mod, 0), m1 = record7(mod.mod, 1);
        set_globals(0, 4, {0x000, 0, 0, 0, 0, 0, 0}, false); // bit 8 clear here ...
        set_globals(1, 4, {0x100, 0, 0, 0, 0, 0, 0}, false); // ... and set here
        ASSERT_EQ(klv3_scope_settings_from_mod(node), 0) << err();
        const std::uint32_t code = layout >= 16 ? layout - 16 : layout - 8;
        m0[0] = (m0[0] & ~0x170u) | code << 4;
        m1[0] = (m1[0] & ~0x170u) | 0x100 | code << 4;
        EXPECT_EQ(globals(0, 4, 7, false), m0);
        EXPECT_EQ(globals(1, 4, 7, false), m1);
        EXPECT_EQ(record7(mod.mod, 0), m0); // the module keeps what it wrote
        EXPECT_EQ(record7(mod.mod, 1), m1);

        // Scope options: each card's new control word (start bits, stream
        // count, bit 8 as the card has it) goes to the card and into the
        // module's record, the selection words stay, and num_t is
        // recomputed; the layout moves on the next copy to the module.
        scope_test::set_field(mod.mod, kNumTAt, 1);
        const Klv3ScopeOptions opts{Klv3ScopeOpt_DelayStart | Klv3ScopeOpt_ExtraDelayOn0,
                                    g.nstreams};
        ASSERT_EQ(klv3_set_scope_options(node, -1, &opts), 0) << err();
        const std::uint32_t new_code = static_cast<std::uint32_t>(g.code) << 4;
        m0[0] = 0x00c | new_code;
        m1[0] = 0x104 | new_code;
        EXPECT_EQ(globals(0, 4, 7, false), m0);
        EXPECT_EQ(globals(1, 4, 7, false), m1);
        EXPECT_EQ(record7(mod.mod, 0), m0);
        EXPECT_EQ(record7(mod.mod, 1), m1);
        EXPECT_EQ(field(mod.mod, kLayoutAt), layout);
        EXPECT_EQ(field(mod.mod, kNumTAt), nt_of[layout]);
        ASSERT_EQ(klv3_scope_settings_to_mod(node), 0) << err();
        EXPECT_EQ(field(mod.mod, kLayoutAt), g.moved);
        EXPECT_EQ(field(mod.mod, kNumTAt), nt_of[g.moved]);

        // Without a module the options change the cards' registers only.
        std::vector<char> before(800);
        std::memcpy(before.data(), mod.mod, before.size());
        Klv3Sys[node].scope_mod = nullptr;
        const Klv3ScopeOptions radial{Klv3ScopeOpt_RadialStart, 0};
        ASSERT_EQ(klv3_set_scope_options(node, -1, &radial), 0) << err();
        EXPECT_EQ(globals(0, 4, 1, false)[0], 0x008 | new_code);
        EXPECT_EQ(globals(1, 4, 1, false)[0], 0x108 | new_code);
        EXPECT_EQ(std::memcmp(before.data(), mod.mod, before.size()), 0);
        Klv3Sys[node].scope_mod = mod.mod;
    }
}

TEST_F(ScopeCopy, ModulesThatDoNotFitAreRefused) {
    Module mod;
    int node = open(0x00021003, mod, 18); // a Kelvane4 module on Kelvane3 Mini cards
    ASSERT_GE(node, 0);
    set_globals(0, 4, {0x10, 1, 2, 3, 4, 5, 6}, false);
    EXPECT_EQ(klv3_scope_settings_from_mod(node), -1);
    EXPECT_EQ(err(), "klv3_scope_settings_from_mod: Unexpected module layout =18 for Kelvane3Mini "
                     "system");
    EXPECT_EQ(globals(0, 4, 7, false), std::vector<std::uint32_t>({0x10, 1, 2, 3, 4, 5, 6}));

    // A small-header module cannot take the newer cards' records.
    Module small(2, 1200, 0);
    ASSERT_NE(small.mod, nullptr) << err();
    Klv3Sys[node].scope_mod = small.mod;
    EXPECT_EQ(klv3_scope_settings_to_mod(node), -1);
    EXPECT_EQ(err(), "klv3_scope_settings_to_mod: Module layout=0 does not suit a system of "
                     "generation 2");
    EXPECT_EQ(record3(small.mod, 1), std::vector<std::uint32_t>({0, 0, 0}));
    EXPECT_EQ(klv3_scope_settings_from_mod(node), -1);
    // The options write card 0's control word, then report the module that
    // cannot hold it.
    const Klv3ScopeOptions delay{Klv3ScopeOpt_DelayStart, 0};
    EXPECT_EQ(klv3_set_scope_options(node, -1, &delay), -1);
    EXPECT_EQ(err(), "klv3_set_scope_options: Module layout=0 does not suit a system of "
                     "generation 2");
    EXPECT_EQ(globals(0, 4, 1, false)[0], 0x14u);
    EXPECT_EQ(globals(1, 4, 1, false)[0], 0u);
    EXPECT_EQ(record3(small.mod, 0), std::vector<std::uint32_t>({0, 0, 0}));

    Klv3Sys[node].scope_mod = nullptr;
    EXPECT_EQ(klv3_scope_settings_to_mod(node), -7);
    EXPECT_EQ(err(), "klv3_scope_set_to_mod: Scope Module not defined");
    EXPECT_EQ(klv3_scope_settings_from_mod(node), -7);
    EXPECT_EQ(err(), "klv3_scope_settings_from_mod: Scope Module not defined");
    EXPECT_EQ(klv3_set_scope_options(node, -1, &delay), 0) << err(); // registers only
    EXPECT_EQ(klv3_scope_settings_to_mod(33), -2);
    EXPECT_EQ(err(), "klv3_scope_set_to_mod: invalid path 33");
    EXPECT_EQ(klv3_scope_settings_from_mod(-1), -2);
    EXPECT_EQ(err(), "klv3_scope_settings_from_mod: invalid path -1");
}

} // namespace
