// Timing and synchronisation: the synchronisation mode and per-path
// settings of hardware-free systems (whose cards refuse every transfer, so
// a refusal by the library shows apart from an accepted call), and the
// timing registers of one card in the board simulator.

#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/card/kelvane3_timing.h"
#include "klv3/system/kelvane3.h"
#include "klv3sim_harness.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

// A refusal's own line: a path refused before any system is configured
// carries a second line saying to configure one first.
static std::string first_line(const std::string &text) {
    // Text without a newline comes back whole: find then returns npos, and substr takes everything
    // up to the end.
    return text.substr(0, text.find('\n'));
}

namespace {

using ko_test::Klv3Sim;
using Words = std::vector<std::uint32_t>;

std::string err() {
    return klv3_get_error_message();
}

// Goes over each path slot, open or not, and ignores what the close returns, so a test may call it
// between cases and TearDown may call it again.
void close_all() {
    for (int p = 0; p < KLV3_NUM_PATHS; ++p) klv3_close(p, Klv3UnlinkNone);
}

// A hardware-free system of `ncards` cards of the kind, features decoded
// (the generation is set even where a kind has no feature set).
int dummy(KelvaneDummy kind, int ncards) {
    // There is no host list and the port is 0, because a dummy kind opens no connection.
    int path = klv3_config_tcp(nullptr, 0, ncards, -1, 0, kind);
    // EXPECT is used because an ASSERT can only return from a void function, and this one returns
    // the path.
    EXPECT_GE(path, 0) << err();
    klv3_features_unpack(path, -1);
    return path;
}

// Tests open as many systems as they like and leave them open; TearDown closes whatever remains,
// so no path carries over into the next test.
class Dummy : public ::testing::Test {
  protected:
    void TearDown() override { close_all(); }
};

TEST_F(Dummy, SyncModeIsRefusedWhereTheGenerationCannotUseIt) {
    const char *const midplane3 =
        "klv3_set_sync_mode: sync_mode=4 => KLV3_SYNC_MIDPLANE not supported on KELVANE3";
    const struct {
        KelvaneGeneration gen;
        int mode;
        const char *refusal; // null: accepted
    } cases[] = {
        {KelvaneGen3, 4, midplane3},
        {KelvaneGen3Mini, 4,
         "klv3_set_sync_mode: sync_mode=4 => KLV3_SYNC_MIDPLANE not supported on KELVANE3Mini"},
        {KelvaneGen4, 3,
         "klv3_set_sync_mode: sync_mode=3 => KLV3_SYNC_IDC not supported on KELVANE4"},
        {KelvaneGen4, 4, nullptr},
        {KelvaneGen3V7, 4, nullptr},
        {KelvaneGen3V7, 3, nullptr},
        {KelvaneGen3, 3, nullptr},
        {KelvaneGen3Mini, 5, nullptr},
    };
    // Every dummy kind decodes as a Kelvane3: the generation is set here.
    int path = dummy(KelvaneDummy3, 3);
    // One path serves all the cases, so each must set both the generation and the old mode word
    // before its call.
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "generation " << c.gen << " mode " << c.mode);
        Klv3Sys[path].features.generation = c.gen;
        // No case uses 77 as a mode, so finding it afterwards proves that a refused call left the
        // word alone, and finding the new mode proves that an accepted one replaced it.
        Klv3Sys[path].sync_mode = 77;
        int rc = klv3_set_sync_mode(path, c.mode, 0, 0);
        if (c.refusal) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(err(), c.refusal);
            EXPECT_EQ(Klv3Sys[path].sync_mode, 77);
        } else {
            EXPECT_EQ(rc, 0) << err();
            EXPECT_EQ(Klv3Sys[path].sync_mode, c.mode);
        }
    }
    // The last case left the generation at KelvaneGen3Mini; the calls below are meant to run as a
    // plain Kelvane3 again.
    Klv3Sys[path].features.generation = KelvaneGen3;

    // The driving card's low bits show in the mode byte.
    ASSERT_EQ(klv3_set_sync_mode(path, 3, 1, 2), 0) << err();
    // The word holds the mode in its low bits, the driving card from bit 6 and the global reset
    // flag in bit 15: 3 + 0x80 + 0x8000 = 0x8083.
    EXPECT_EQ(Klv3Sys[path].sync_mode, 3 | 2 << 6 | 0x8000);
    int mode = -1, gr = -1, card = -1;
    EXPECT_EQ(klv3_get_sync_mode(path, &mode, &gr, &card), 3 | 2 << 6 | 0x8000);
    // The mode is returned as the whole low byte, which overlaps the card field: 0x83 is 131, that
    // is mode 3 plus card 2 shifted up by 6. A caller who wants the plain mode cannot compare this
    // value directly.
    EXPECT_EQ(mode, 131);
    EXPECT_EQ(gr, 1);
    EXPECT_EQ(card, 2);
    // Each output pointer may be null; the return value still carries the full word.
    EXPECT_EQ(klv3_get_sync_mode(path, nullptr, nullptr, nullptr), 0x8083);
    // With global reset off, card 5 is accepted on a system of three cards and is not recorded, so
    // the word is just 2 and the getter reports card 0.
    ASSERT_EQ(klv3_set_sync_mode(path, 2, 0, 5), 0);
    EXPECT_EQ(klv3_get_sync_mode(path, &mode, &gr, &card), 2);
    EXPECT_EQ(gr, 0);
    EXPECT_EQ(card, 0);
}

// The card that drives the global reset is one of the system's cards: any
// other is refused with the card and the range, and the word is left as it
// was (never cut to the six bits that record it, so card 70 is never card 6).
TEST_F(Dummy, GlobalResetCardIsOneOfTheSystems) {
    // The pairs sit on both sides of the limit ncards - 1, with INT_MIN as the far extreme. Card
    // 70 matters because 70 is 64 + 6, so its low six bits alone would look like card 6.
    const struct {
        int ncards, card;
        const char *refusal; // null: accepted
    } cases[] = {
        {1, 0, nullptr},
        {1, 1, "klv3_set_sync_mode: global-reset card 1 is outside 0..0"},
        {1, 70, "klv3_set_sync_mode: global-reset card 70 is outside 0..0"},
        {1, -1, "klv3_set_sync_mode: global-reset card -1 is outside 0..0"},
        {2, 1, nullptr},
        {2, 2, "klv3_set_sync_mode: global-reset card 2 is outside 0..1"},
        {2, 70, "klv3_set_sync_mode: global-reset card 70 is outside 0..1"},
        {2, INT_MIN, "klv3_set_sync_mode: global-reset card -2147483648 is outside 0..1"},
        {16, 15, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.ncards << " cards, card " << c.card);
        const int path = dummy(KelvaneDummy3, c.ncards);
        // A marker that the call below would overwrite if it recorded anything.
        Klv3Sys[path].sync_mode = 77;
        const int rc = klv3_set_sync_mode(path, 1, 1, c.card);
        if (c.refusal) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(err(), c.refusal);
            EXPECT_EQ(Klv3Sys[path].sync_mode, 77);
        } else {
            EXPECT_EQ(rc, 0) << err();
            int card = -1, gr = -1;
            // For 16 cards and card 15 the word is 1 + 0x3C0 + 0x8000 = 0x83C1, the widest card
            // number tried here.
            EXPECT_EQ(klv3_get_sync_mode(path, nullptr, &gr, &card), 1 | c.card << 6 | 0x8000);
            EXPECT_EQ(card, c.card);
            EXPECT_EQ(gr, 1);
        }
        // Without the global reset the card is not looked at.
        EXPECT_EQ(klv3_set_sync_mode(path, 1, 0, 70), 0) << err();
        // The accepted cases had just stored a card and the reset flag; a call without global
        // reset replaces the whole word, so both are gone.
        EXPECT_EQ(Klv3Sys[path].sync_mode, 1);
        // Each case configures a system of its own, so it is closed here and does not pile up with
        // the next ones.
        close_all();
    }
}

TEST_F(Dummy, InvalidPathsAndPathSettings) {
    Klv3Timing t{};
    Klv3TriggerMux mux{};
    std::uint32_t v = 0;
    // Each entry pairs the name that must open the error text with a call that takes only the
    // path. The other arguments are fixed, and the getters share v and mux as output, whose
    // contents are not looked at.
    const std::vector<std::pair<const char *, std::function<int(int)>>> ops = {
        {"klv3_set_clock_control", [](int p) { return klv3_set_clock_control(p, 0, 1); }},
        {"klv3_get_clock_control", [&](int p) { return klv3_get_clock_control(p, 0, &v); }},
        {"klv3_set_glob_timeA", [](int p) { return klv3_set_glob_timeA(p, 0, 1); }},
        {"klv3_get_glob_timeA", [&](int p) { return klv3_get_glob_timeA(p, 0, &v); }},
        {"klv3_set_glob_timeFixed", [](int p) { return klv3_set_glob_timeFixed(p, 0, 1); }},
        {"klv3_get_glob_timeFixed", [&](int p) { return klv3_get_glob_timeFixed(p, 0, &v); }},
        {"klv3_get_glob_status_a", [&](int p) { return klv3_get_glob_status_a(p, 0, &v); }},
        {"klv3_get_glob_time_statA", [&](int p) { return klv3_get_glob_time_statA(p, 0, &v); }},
        {"klv3_set_data_mux_cont", [](int p) { return klv3_set_data_mux_cont(p, 0, 1); }},
        {"klv3_get_data_mux_cont", [&](int p) { return klv3_get_data_mux_cont(p, 0, &v); }},
        {"klv3_set_glob_trigger_select",
         [&](int p) { return klv3_set_glob_trigger_select(p, 0, &mux); }},
        {"klv3_get_glob_trigger_select",
         [&](int p) { return klv3_get_glob_trigger_select(p, 0, &mux); }},
        {"klv4_setup_10g_tpg", [](int p) { return klv4_setup_10g_tpg(p, 0, 1, 1, 1); }},
        {"klv3_set_global_reset_gen",
         [](int p) { return klv3_set_global_reset_gen(p, 0, 1, 0, 0, 0, 0, 0, 0); }},
        {"klv3_set_sync_mode", [](int p) { return klv3_set_sync_mode(p, 0, 0, 0); }},
        {"klv3_get_sync_mode",
         [](int p) { return klv3_get_sync_mode(p, nullptr, nullptr, nullptr); }},
        {"klv3_set_alt_ttl_out", [](int p) { return klv3_set_alt_ttl_out(p, 0, 0, 1); }},
        {"klv3_set_timing", [&](int p) { return klv3_set_timing(p, &t); }},
        {"klv3_set_user_ts_sync_mode", [](int p) { return klv3_set_user_ts_sync_mode(p, 0, 1); }},
        {"klv3_get_first_card", [](int p) { return klv3_get_first_card(p); }},
        {"klv3_set_debug", [](int p) { return klv3_set_debug(p, 1, 0); }},
        {"klv3_set_disable_threading", [](int p) { return klv3_set_disable_threading(p, 1); }},
        {"klv3_get_disable_threading", [](int p) { return klv3_get_disable_threading(p); }},
    };
    for (const auto &[name, call] : ops) {
        // A bad path gives -2, unlike the -1 of a refused value or failed transfer and the -3 of a
        // bad card. The paths tried are a negative number, 34 and an unopened slot.
        for (int path : {-1, 34, 5}) { // 5 is not open
            EXPECT_EQ(call(path), -2) << name;
            EXPECT_EQ(first_line(err()), std::string(name) + ": invalid path " + std::to_string(path));
        }
    }

    int path = dummy(KelvaneDummy4, 2);
    // The field is set by hand so that the getter has something other than zero to return.
    Klv3Sys[path].startingCard = 3;
    EXPECT_EQ(klv3_get_first_card(path), 3);
    EXPECT_EQ(klv3_set_disable_threading(path, 1), 0);
    EXPECT_EQ(klv3_get_disable_threading(path), 1);
    // A burst length reaches every channel of every card at level 2 and up.
    EXPECT_EQ(klv3_set_debug(path, 1, 9), 0);
    EXPECT_EQ(Klv3Sys[path].debug, 1);
    // At level 1 the burst length of 9 is dropped although the level itself is stored. The value
    // is read from the second card's own path, since histogram settings live there and not in the
    // path of the whole system.
    EXPECT_EQ(Klv3Sys[Klv3Sys[path].sub_path[1]].histogram[0].debug_burst, 0);
    EXPECT_EQ(klv3_set_debug(path, 2, 9), 0);
    for (int chan = 0; chan < klv3_get_num_chan(path); ++chan) {
        int leaf, c;
        // Translates a channel number of the whole system into the path of one card and the
        // channel within it, which is where the burst length must have arrived.
        ASSERT_EQ(klv3_resolve_path(path, chan, &leaf, &c), 0);
        EXPECT_EQ(Klv3Sys[leaf].histogram[c].debug_burst, 9) << chan;
    }
}

// What klv3_set_alt_ttl_out answers for one card of a dummy node: a
// refusal, or, for an accepted mode, the failure of the timing register
// read (the dummy cards have no connection).
TEST_F(Dummy, AlternativeTtlOutputsAreCheckedAgainstTheSynchronisation) {
    // An accepted mode gets as far as reading global register 2, the timing A word, and fails
    // there for lack of a connection. Both outcomes therefore return -1, and only this text tells
    // acceptance from refusal.
    const std::string accepted = "klv3_read_glob_reg: at offset 0x2: kelvane3FemGetIntArray() "
                                 "returns -1";
    // The refusal strings stop just before the mode number, which the loop appends, so one string
    // serves several modes.
    const std::string single =
        "klv3_set_alt_ttl_out: single card drives global reset, only acceptable TTL modes are "
        "KLV3_ALT_TTL_TIMING_VETO_GR or KLV3_ALT_TTL_TIMING_ALL_GR not ";
    const std::string radial_gr =
        "klv3_set_alt_ttl_out: Card 0 drives global reset, with radial veto, only acceptable TTL "
        "mode KLV3_ALT_TTL_TIMING_VETO_GR, not ";
    const std::string daisy_gr =
        "klv3_set_alt_ttl_out: Card 4 drives global reset, with veto daisychain, only acceptable "
        "TTL modes are KLV3_ALT_TTL_TIMING_VETO_GR or KLV3_ALT_TTL_TIMING_ALL_GR not ";
    auto no_veto_gr = [](int card) {
        return "klv3_set_alt_ttl_out: Card " + std::to_string(card) +
               " drives global reset but no vetos? Only acceptable TTL modes are "
               "KLV3_ALT_TTL_TIMING_VETO_GR or KLV3_ALT_TTL_TIMING_ALL_GR not ";
    };
    const std::string radial =
        "klv3_set_alt_ttl_out: Card 0 with radial veto, only acceptable TTL modes are "
        "KLV3_ALT_TTL_TIMING_VETO (or KLV3_ALT_TTL_TIMING_VETO_GR) not ";
    auto daisy = [](int card) {
        return "klv3_set_alt_ttl_out: Card " + std::to_string(card) +
               " with veto daisychain, must output veto on at least TTL_OUT(1) not alt_ttl=";
    };
    // Bit 15 of the synchronisation word, the flag that says a card of this system drives the
    // global reset.
    const int GR = 0x8000;
    // The answer depends on the card's place as well as the mode. With mode 2 and card 4 driving,
    // six cards leave one after it and the daisy chain rule applies; with five it is the last and
    // gets the no-veto text. Likewise the last of two chained cards may use TTL mode 3 while card
    // 0 may not, and mode 1 counts as radial with three cards but as a chain with two.
    const struct {
        int ncards, sync_mode, card, alt_ttl;
        std::string refusal; // empty: accepted; else the text before the mode
    } cases[] = {
        {1, GR, 0, 3, single},
        {1, GR, 0, 5, ""},
        {1, 0, 0, 3, ""},
        {3, 1 | GR, 0, 5, radial_gr},
        {3, 1 | GR, 0, 4, ""},
        {3, 5 | GR, 0, 0, radial_gr},
        // The mode is the low byte of the word: a driving card 4 leaves it
        // 2, a driving card 1 makes it 66 (no chain at all).
        {6, 2 | GR | 4 << 6, 4, 3, daisy_gr},
        {6, 2 | GR | 4 << 6, 4, 5, ""},
        {5, 2 | GR | 4 << 6, 4, 3, no_veto_gr(4)},
        {3, 2 | GR | 1 << 6, 1, 3, no_veto_gr(1)},
        {3, 2 | GR | 1 << 6, 0, 3, ""},
        {3, 1, 0, 5, radial},
        {3, 1, 0, 0, ""},
        {2, 1, 0, 3, daisy(0)},
        {2, 1, 0, 5, ""},
        {2, 2, 0, 3, daisy(0)},
        {2, 2, 1, 3, ""},
        {3, 5, 0, 7, daisy(0)},
        {3, 5, 1, 7, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.ncards << " cards, sync 0x" << std::hex << c.sync_mode << std::dec
                     << ", card " << c.card << ", mode " << c.alt_ttl);
        int path = dummy(KelvaneDummy3, c.ncards);
        // The word is written directly rather than through klv3_set_sync_mode, so each combination
        // is in place exactly as the table gives it.
        Klv3Sys[path].sync_mode = c.sync_mode;
        // The last argument is the force flag. It is 0 here, so the mode is checked against the
        // synchronisation word first.
        EXPECT_EQ(klv3_set_alt_ttl_out(path, c.card, c.alt_ttl, 0), -1);
        EXPECT_EQ(err(), c.refusal.empty() ? accepted : c.refusal + std::to_string(c.alt_ttl))
            << err();
        // Forced, every mode goes to the register.
        EXPECT_EQ(klv3_set_alt_ttl_out(path, c.card, c.alt_ttl, 1), -1);
        EXPECT_EQ(err(), accepted);
        close_all();
    }
    int path = dummy(KelvaneDummy3, 2);
    // Forcing skips the check of the TTL mode but not that of the card: card 2 is one past the end
    // of two cards and gives -3.
    EXPECT_EQ(klv3_set_alt_ttl_out(path, 2, 0, 1), -3);
    EXPECT_EQ(err(), "klv3_set_alt_ttl_out: invalid card 2, expected 0..1");
}

// ---------------------------------------------------------------------------
// One card in the simulator

const auto kHost = ko_test::fem_host_names({"127.0.0.1"});

class OneCard : public ::testing::Test {
  protected:
    // Sets up the simulated card before connecting, because klv3_features_unpack reads the
    // features that the revision and w2 describe. It returns the path, negative on failure, so
    // callers must assert on it. A test that opens a second persona closes the first path
    // beforehand, since both use the card name "c".
    int open(const char *persona, std::uint32_t revision, std::uint32_t w2 = 0) {
        auto c = sim.card("c", persona, "port2=+1");
        sim.board("c", revision, 2, 0, 0, w2);
        int path = klv3_config_tcp(kHost.data(), c.port1, 1, -1, 0, KelvaneReal);
        EXPECT_GE(path, 0) << err();
        if (path >= 0) {
            EXPECT_EQ(klv3_features_unpack(path, -1), 0) << err();
        }
        return path;
    }
    // TearDown runs before the members are destroyed, so the paths are closed while the simulator
    // still exists.
    void TearDown() override { close_all(); }
    Klv3Sim sim;
};

TEST_F(OneCard, PlainTimingWordsOfBothFamilies) {
    // Each row gives the setter, the getter and the place of the word in both families. Adding
    // 0x100000 to an offset marks a word in the second global block, so 0x100000 alone means word
    // 0 of that block.
    const struct {
        const char *name;
        std::function<int(int path, std::uint32_t)> set; // null: read only
        std::function<int(int path, std::uint32_t *)> get;
        int klv3_offset, klv4_offset; // >= 0x100000: second block
    } rows[] = {
        {"clock control", [](int p, std::uint32_t v) { return klv3_set_clock_control(p, -1, v); },
         [](int p, std::uint32_t *v) { return klv3_get_clock_control(p, 0, v); }, 0, 0x100000},
        {"timing A", [](int p, std::uint32_t v) { return klv3_set_glob_timeA(p, 0, v); },
         [](int p, std::uint32_t *v) { return klv3_get_glob_timeA(p, 0, v); }, 2, 2},
        {"fixed time frame",
         [](int p, std::uint32_t v) { return klv3_set_glob_timeFixed(p, 0, v); },
         [](int p, std::uint32_t *v) { return klv3_get_glob_timeFixed(p, 0, v); }, 3, 3},
        {"status A", nullptr,
         [](int p, std::uint32_t *v) { return klv3_get_glob_status_a(p, 0, v); }, 32, 32},
        {"time status A", nullptr,
         [](int p, std::uint32_t *v) { return klv3_get_glob_time_statA(p, 0, v); }, 34, 34},
        {"data multiplexer", [](int p, std::uint32_t v) { return klv3_set_data_mux_cont(p, 0, v); },
         [](int p, std::uint32_t *v) { return klv3_get_data_mux_cont(p, 0, v); }, 10, 13},
    };
    const struct {
        const char *persona;
        std::uint32_t revision;
        bool klv3;
    } gens[] = {{"gen1", 0x00001003, true}, {"gen2", 0x00031000, false}};
    for (const auto &g : gens) {
        int path = open(g.persona, g.revision);
        ASSERT_GE(path, 0);
        for (const auto &r : rows) {
            SCOPED_TRACE(std::string(r.name) + " " + g.persona);
            const int offset = g.klv3 ? r.klv3_offset : r.klv4_offset;
            // The first family keeps its global words in channel 15. The second uses channel 31,
            // or channel 30 for the second block: clock control is channel 30 word 0, and the data
            // multiplexer is channel 31 word 13 where the first family has channel 15 word 10.
            const int chan = g.klv3 ? 15 : offset & 0x100000 ? 30 : 31;
            const int word = offset & 0xFFFFF;
            // The status words have no setter, so for them only the read below is tested.
            if (r.set) {
                ASSERT_EQ(r.set(path, 0xFEDCBA95), 0) << err();
                EXPECT_EQ(sim.regpeek("c", chan, 15, word)[0], 0xFEDCBA95u);
            }
            // The register is changed behind the library's back after the write, so the getter
            // passes only if it reads the card and does not return the value last written.
            sim.regpoke("c", chan, 15, word, {0x13572468});
            std::uint32_t got = 0;
            ASSERT_EQ(r.get(path, &got), 0) << err();
            EXPECT_EQ(got, 0x13572468u);
        }
        // The timing source of the last timing A write stays with the path.
        ASSERT_EQ(klv3_set_glob_timeA(path, 0, 0x10006), 0);
        // Only the low part of the word counts as the source: from 0x10006 the path keeps 6, and
        // bit 16 is left out.
        EXPECT_EQ(Klv3Sys[path].timing_src, 6);
        close_all();
    }
}

TEST_F(OneCard, ClockSyncTriggerSelectAndTestPattern) {
    // Kelvane3: user time-stamp sync mode in global 0; no trigger select; the
    // test pattern generator may only be disabled.
    int path = open("gen1", 0x00001003);
    ASSERT_GE(path, 0);
    // Starting from all ones makes a bit cleared outside the mode field visible.
    sim.regpoke("c", 15, 15, 0, {0xFFFFFFFF});
    // A mode past its three bits is refused, not cut to them.
    EXPECT_EQ(klv3_set_user_ts_sync_mode(path, -1, 9), -1);
    EXPECT_EQ(err(), "klv3_set_user_ts_sync_mode: user time stamp sync mode 9 is outside 0..7");
    EXPECT_EQ(sim.regpeek("c", 15, 15, 0)[0], 0xFFFFFFFFu);
    ASSERT_EQ(klv3_set_user_ts_sync_mode(path, -1, 1), 0) << err();
    // Mode 1 leaves bit 9 set and clears bits 10 and 11, while the other bits keep their ones.
    EXPECT_EQ(sim.regpeek("c", 15, 15, 0)[0], 0xFFFFF3FFu); // bits 9-11 = 1
    Klv3TriggerMux mux{{1, 2, 3, 4}};
    EXPECT_EQ(klv3_set_glob_trigger_select(path, 0, &mux), -1);
    EXPECT_EQ(err(), "klv3_set_glob_trigger_select: Not supported on Kelvane3");
    EXPECT_EQ(klv3_get_glob_trigger_select(path, 0, &mux), -1);
    EXPECT_EQ(err(), "klv3_get_glob_trigger_select: Not supported on Kelvane3");
    // The disable call and the refused enable must both finish without talking to the card, so the
    // transaction count may not move.
    const auto before = sim.transactions("c");
    EXPECT_EQ(klv4_setup_10g_tpg(path, 0, 0, 5, 5), 0);
    EXPECT_EQ(klv4_setup_10g_tpg(path, 0, 1, 5, 5), -1);
    EXPECT_EQ(err(), "klv4_setup_10g_tpg: not supported on kelvane3");
    EXPECT_EQ(sim.transactions("c"), before);
    close_all();

    path = open("gen2", 0x00031000);
    ASSERT_GE(path, 0);
    // Here bits 9 to 11 hold 7 and bit 0 is set. Writing mode 5 must give 0xA00 for the field and
    // keep bit 0, hence 0xA01.
    sim.regpoke("c", 30, 15, 0, {0x00000E01});
    ASSERT_EQ(klv3_set_user_ts_sync_mode(path, 0, 5), 0) << err();
    EXPECT_EQ(sim.regpeek("c", 30, 15, 0)[0], 0x00000A01u);
    ASSERT_EQ(klv3_set_glob_trigger_select(path, 0, &mux), 0) << err();
    // Four bits per selection with entry 0 lowest, so {1, 2, 3, 4} reads 0x4321. It also shows
    // that the refused get on the Kelvane3 did not disturb mux.
    EXPECT_EQ(sim.regpeek("c", 31, 15, 14)[0], 0x4321u);
    // The upper half is filled with ones to show that the getter takes only the low sixteen bits:
    // C, 5, A and 0, from the lowest up.
    sim.regpoke("c", 31, 15, 14, {0xFFFF0A5C});
    ASSERT_EQ(klv3_get_glob_trigger_select(path, 0, &mux), 0) << err();
    EXPECT_EQ(mux.trig_sel[0], 0xC);
    EXPECT_EQ(mux.trig_sel[1], 0x5);
    EXPECT_EQ(mux.trig_sel[2], 0xA);
    EXPECT_EQ(mux.trig_sel[3], 0x0);
    // A failed transfer must come back as -1. The fault has to be used up by this read, since the
    // next call is expected to succeed.
    sim.fault("c", 1, "nack");
    EXPECT_EQ(klv3_get_glob_trigger_select(path, 0, &mux), -1);
    ASSERT_EQ(klv4_setup_10g_tpg(path, -1, 1, 0x12345, 0x2AB), 0) << err();
    // Enable is bit 31, the frame count starts at bit 20 and the word count at bit 0, which
    // together make 0xAAB12345.
    EXPECT_EQ(sim.regpeek("c", 30, 15, 2)[0], 0x80000000u | 0x2AB << 20 | 0x12345);
    ASSERT_EQ(klv4_setup_10g_tpg(path, 0, 0, 0x12345, 0x2AB), 0) << err();
    // Disabling clears the whole word; the two counts passed with it are not stored.
    EXPECT_EQ(sim.regpeek("c", 30, 15, 2)[0], 0u);
}

// The Kelvane4's trigger selections and its 10G test pattern generator,
// which no command sets: each field's edges are written exactly, and a
// value past them (or an extreme of int) is refused naming it and the
// range, the word left as it was.
TEST_F(OneCard, Kelvane4TriggerSelectAndTestPatternFieldsAtTheirEdges) {
    const int path = open("gen2", 0x00031003);
    ASSERT_GE(path, 0);
    // who and arg are the pieces of the expected refusal; first and width locate the field within
    // the register word.
    struct Row {
        const char *who, *arg;
        std::function<int(int value)> set;
        int chan, offset, first, width;
    };
    // Each setter varies one argument and holds the others at accepted values, so a refusal can
    // only be about the argument under test.
    std::vector<Row> rows = {
        {"klv4_setup_10g_tpg", "nqwords",
         [&](int v) { return klv4_setup_10g_tpg(path, 0, 1, v, 1); }, 30, 2, 0, 20},
        {"klv4_setup_10g_tpg", "nframes",
         [&](int v) { return klv4_setup_10g_tpg(path, 0, 1, 1, v); }, 30, 2, 20, 10},
    };
    // One row for each of the four selections, at bits 0, 4, 8 and 12.
    for (int k = 0; k < 4; ++k)
        rows.push_back({"klv3_set_glob_trigger_select", "trigger select",
                        [&, k](int v) {
                            // k is captured by value because these functions run after the loop
                            // has ended. The other three selections stay 0.
                            Klv3TriggerMux mux{};
                            mux.trig_sel[k] = v;
                            return klv3_set_glob_trigger_select(path, 0, &mux);
                        },
                        31, 14, 4 * k, 4});
    constexpr std::uint32_t kMark = 0x5A5A5A5A;
    for (const auto &r : rows) {
        SCOPED_TRACE(std::string(r.who) + " " + r.arg + " at bit " + std::to_string(r.first));
        // The largest value the field can hold: 1048575 for 20 bits, 1023 for 10 bits and 15 for 4
        // bits.
        const int hi = (1 << r.width) - 1;
        for (const int v : {0, hi}) {
            ASSERT_EQ(r.set(v), 0) << err();
            const std::uint32_t word = sim.regpeek("c", r.chan, 15, r.offset)[0];
            // Only the field under test is cut out and compared, since the word also carries the
            // enable bit and the other argument.
            EXPECT_EQ(static_cast<int>(word >> r.first & static_cast<std::uint32_t>(hi)), v);
        }
        for (const int v : {-1, hi + 1, INT_MAX, INT_MIN}) {
            // The mark is written again before each value, so a partial or cut write would show as
            // a changed word whichever value caused it.
            sim.regpoke("c", r.chan, 15, r.offset, {kMark});
            EXPECT_EQ(r.set(v), -1) << v;
            EXPECT_EQ(err(), std::string(r.who) + ": " + r.arg + " " + std::to_string(v) +
                                 " is outside 0.." + std::to_string(hi));
            EXPECT_EQ(sim.regpeek("c", r.chan, 15, r.offset)[0], kMark) << v;
        }
    }
}

TEST_F(OneCard, GlobalResetGenerator) {
    // The value 2 in the upper half of the word sets bit 17. The last part of this test sets bit
    // 16 instead and must find the generator missing.
    const std::uint32_t kHasGlobalReset = 2 << 16; // feature word W2
    const struct {
        const char *persona;
        std::uint32_t revision;
        int chan, offset;
    } gens[] = {{"gen1", 0x00001003, 15, 13}, {"gen2", 0x00031000, 31, 20}};
    for (const auto &g : gens) {
        SCOPED_TRACE(g.persona);
        int path = open(g.persona, g.revision, kHasGlobalReset);
        ASSERT_GE(path, 0);
        // A negative card on a system of one card is card 0.
        ASSERT_EQ(klv3_set_global_reset_gen(path, -1, 1, 2, 100, 1000, 120, 1001, 2000), 0)
            << err();
        // The first word holds enable in bit 0, the sync mode from bit 1, the pulse width from bit
        // 4, the hold-off time from bit 12 and the active delay from bit 22. The second holds the
        // active width from bit 0 and the circ offset from bit 12.
        EXPECT_EQ(sim.regpeek("c", g.chan, 15, g.offset, 2),
                  (Words{1 | 2 << 1 | 100 << 4 | 1000 << 12 | 120u << 22, 1001 | 2000 << 12}));
        // Enabling the generator also records card 0 as the driver of the global reset in the
        // path's synchronisation word, which is then the flag alone.
        EXPECT_EQ(Klv3Sys[path].sync_mode, 0x8000);

        // Out of range: refused, nothing written, nothing recorded.
        const struct {
            // In the order of the call: pulse width, hold-off time, active delay, active width,
            // circ offset. Each row breaks one limit, by one step, and leaves the rest at 0.
            int args[5];
            const char *text;
        } bad[] = {
            {{128, 0, 0, 0, 0},
             "klv3_set_global_reset_gen: Invalid detector reset pulse width = 128, should be <= "
             "127"},
            {{0, 1024, 0, 0, 0},
             "klv3_set_global_reset_gen: Invalid hold_off_time = 1024, should be <= 1023"},
            {{0, 0, 128, 0, 0},
             "klv3_set_global_reset_gen: Invalid gr_acive_del = 128, should be <= 127"},
            {{0, 0, 0, 1024, 0},
             "klv3_set_global_reset_gen: Invalid gr_active_width = 1024, should be <= 1023"},
            {{0, 0, 0, 0, 2048},
             "klv3_set_global_reset_gen: Invalid circ_offset = 2048, should be <= 2047"},
            // Negative values are refused, not cut to their bits.
            {{-1, 0, 0, 0, 0},
             "klv3_set_global_reset_gen: detector reset pulse width -1 is outside 0..127"},
            {{0, 0, 0, 0, -1}, "klv3_set_global_reset_gen: circ offset -1 is outside 0..2047"},
        };
        const auto before = sim.transactions("c");
        for (const auto &b : bad) {
            // Reset to 1 for each row, so that a refused call which still recorded the global
            // reset flag would be noticed.
            Klv3Sys[path].sync_mode = 1;
            EXPECT_EQ(klv3_set_global_reset_gen(path, 0, 1, 0, b.args[0], b.args[1], b.args[2],
                                                b.args[3], b.args[4]),
                      -1);
            EXPECT_EQ(err(), b.text);
            EXPECT_EQ(Klv3Sys[path].sync_mode, 1);
        }
        // The arguments are checked before any register access, so none of the refused calls may
        // have added a transaction.
        EXPECT_EQ(sim.transactions("c"), before);
        // The card is checked even when disabling, and a card beyond the system gives -3 where a
        // bad field gives -1.
        EXPECT_EQ(klv3_set_global_reset_gen(path, 1, 0, 0, 0, 0, 0, 0, 0), -3);
        EXPECT_EQ(err(), "klv3_set_global_reset_gen: illegal card specified (1)");

        // Disabling writes the fields passed; one outside its bits (a sync mode
        // of 6, a negative width) is refused there too, nothing written.
        EXPECT_EQ(klv3_set_global_reset_gen(path, 0, 0, 6, 0, 0, 0, 0, 5), -1);
        EXPECT_EQ(err(), "klv3_set_global_reset_gen: sync mode 6 is outside 0..3");
        EXPECT_EQ(klv3_set_global_reset_gen(path, 0, 0, 1, -1, 0, 0, 0, 5), -1);
        EXPECT_EQ(sim.transactions("c"), before);
        ASSERT_EQ(klv3_set_global_reset_gen(path, 0, 0, 1, 127, 0, 0, 0, 5), 0) << err();
        // The enable bit is clear but the fields are still written: sync mode 1 and width 127 make
        // 0x7F2, and the offset 5 makes 0x5000.
        EXPECT_EQ(sim.regpeek("c", g.chan, 15, g.offset, 2), (Words{1 << 1 | 127 << 4, 5 << 12}));
        close_all();
    }
    // Without the feature only disabling is possible.
    int path = open("gen1", 0x00001003, 1 << 16);
    ASSERT_GE(path, 0);
    EXPECT_EQ(klv3_set_global_reset_gen(path, 0, 1, 0, 1, 1, 1, 1, 1), -1);
    EXPECT_EQ(err(), "klv3_set_global_reset_gen: Cannot enable gloabl reset generator on path=" +
                         std::to_string(path) + ", card=0, feature not present");
    // The refusal must come before the synchronisation word is updated, or the path would claim a
    // global reset that the card cannot drive.
    EXPECT_EQ(Klv3Sys[path].sync_mode, 0);
    EXPECT_EQ(klv3_set_global_reset_gen(path, 0, 0, 0, 1, 1, 1, 1, 1), 0) << err();
}

} // namespace
