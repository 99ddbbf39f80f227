// The internal time frame generator of systems of two cards in the board
// simulator, a Kelvane3 and a Kelvane4 system, each card on its own
// loopback address at the fixed ports in a private network namespace
// (label "netns"; skipped where namespaces are not allowed).

#include "fixed_ports.h"
#include "klv3/card/kelvane3_ipxr.h"
#include "klv3/card/kelvane3_timing.h"
#include "klv3/system/kelvane3.h"
#include "klv3sim_harness.h"
#include "netns.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

namespace {

using ko_test::Klv3Sim;
using Words = std::vector<std::uint32_t>;

// Returns the message by value, so EXPECT_EQ compares characters with literals and built-up
// strings alike. Where the tail of a message may vary, rfind(prefix, 0) == 0 on this string tests
// just its beginning.
std::string err() {
    return klv3_get_error_message();
}

// The index in this list is the card number within the system: kHosts is built from it in the same
// order, and kNames[i] is the simulated card at kAddrs[i]. Reordering one list alone would make
// the register checks look at the wrong card.
const std::vector<std::string> kAddrs = {"127.0.0.2", "127.0.0.3"};
const auto kHosts = ko_test::fem_host_names(kAddrs);
const char *const kNames[] = {"c0", "c1"};

// What differs between the generations when a test reaches generator registers directly in the
// simulator. Word 1 follows word 0, but word 2 needs an offset of its own: kKlv3 has the three
// words at 11, 12 and 15, kKlv4 at 16, 17 and 18.
struct Kind {
    const char *persona;
    std::uint32_t revision;
    int glob_chan; // pseudo-channel of the global registers
    int words;     // global offset of generator word 0
    int marker;    // global offset of word 2
};
const Kind kKlv3{"gen1", 0x00001003, 15, 11, 15};
const Kind kKlv4{"gen2", 0x00031000, 31, 16, 18};

// The tests shape two simulated cards, open them as one node through the library, and compare what
// the library did with registers read straight from the simulator. The library keeps its state in
// the global Klv3Sys, so paths must be closed again before the next test starts.
class Generator : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_NETNS("127.0.0.2", "127.0.0.3");
        // Held by pointer so that construction waits for the namespace check above; a skipped test
        // then has no simulator, which is why TearDown does not use sim.
        sim = std::make_unique<Klv3Sim>();
    }
    void TearDown() override {
        // Goes through the whole path table because the fixture does not keep the node number, and
        // a failed ASSERT leaves a test before its own close. It runs while the simulator still
        // exists, as members are destroyed after TearDown.
        for (int p = 0; p < KLV3_NUM_PATHS; ++p) klv3_close(p, Klv3UnlinkNone);
    }
    // A node of two cards whose generators are of these variants.
    int open(const Kind &k, int variant0, int variant1) {
        for (int i = 0; i < 2; ++i)
            sim->card(kNames[i], k.persona,
                      ko_test::at_fixed_ports(kAddrs[static_cast<std::size_t>(i)]));
        // The variants are in the boards before the node is opened, so the library meets the
        // intended feature words from its first access.
        set_variants(k, variant0, variant1);
        return ko_test::open_at_fixed_ports(kHosts, 2);
    }
    // The generator variant is feature word W2, bits 24-27.
    void set_variants(const Kind &k, int variant0, int variant1) {
        const int v[2] = {variant0, variant1};
        // Variant 5 becomes 0x05000000. The value is not masked, so a variant above 15 would spill
        // past bit 27.
        for (int i = 0; i < 2; ++i)
            sim->board(kNames[i], k.revision, 2, 0, 0, static_cast<std::uint32_t>(v[i]) << 24);
    }
    // Generator words 0-2 of a card.
    Words words(const Kind &k, int card) {
        Words w = sim->regpeek(kNames[card], k.glob_chan, 15, k.words, 2);
        w.push_back(sim->regpeek(kNames[card], k.glob_chan, 15, k.marker)[0]);
        return w;
    }
    // Summed over both cards, so a request to either one shows. Tests sample it right before calls
    // that must be refused and expect the same sum afterwards.
    std::uint64_t traffic() { return sim->transactions("c0") + sim->transactions("c1"); }

    std::unique_ptr<Klv3Sim> sim;
};

// Card 0 has variant 2 throughout and serves as the bystander; card 1 takes the variant of the
// case and is the one set up. Word 0 is the column time, word 1 packs num_tf | trig << 24 | acq <<
// 27 | gap << 30, and word 2 holds (period - 1) << 16 | frame: period 4 with frame 3 gives
// 0x30003.
TEST_F(Generator, SetUpWritesTheWordsOfEveryVariant) {
    const std::string refusal_no = "klv3_ipxr_setup: This system/card does not contain an "
                                   "internal PXR. path=%d, card 1";
    const struct {
        const Kind *kind;
        int variant;
        int num_tf;
        std::uint32_t col_time;
        int trig, gap, acq, period, frame;
        Words want; // words 0-2 of card 1; empty: refused
        std::string text;
    } cases[] = {
        {&kKlv3, 1, 1000, 80000, 1, 3, 0, 0, 0, {80000, 1000 + (1u << 24) + (3u << 30), 0}, ""},
        {&kKlv3,
         1,
         5,
         9,
         0,
         0,
         1,
         0,
         0,
         {},
         "klv3_ipxr_setup: Requested Acquire in Pause mode, but this system/card contains the "
         "original IPXR generation 1 which does not support this. path=%d, card 1"},
        {&kKlv4,
         2,
         0xFFFFFF,
         0xFFFFFFFF,
         7,
         2,
         3,
         0,
         0,
         {0xFFFFFFFF, 0xFFFFFF | 7u << 24 | 3u << 27 | 2u << 30, 0},
         ""},
        {&kKlv4, 2, 7, 100, 5, 1, 2, 0, 0, {100, 7 | 5u << 24 | 2u << 27 | 1u << 30, 0}, ""},
        {&kKlv4, 3, 10, 100, 0, 0, 0, 4, 3, {100, 10, (3u << 16) + 3}, ""},
        {&kKlv4, 5, 10, 100, 0, 0, 0, 65536, 65535, {100, 10, 0xFFFFFFFF}, ""},
        // A period below 1 is no period: word 2 is 0, whatever the frame.
        {&kKlv4, 3, 10, 100, 0, 0, 0, -1, 0, {100, 10, 0}, ""},
        {&kKlv4, 5, 10, 100, 0, 0, 0, INT_MIN, 7, {100, 10, 0}, ""},
        {&kKlv3,
         3,
         10,
         100,
         0,
         0,
         0,
         4,
         4,
         {},
         "klv3_ipxr_setup: Expected marker frame in range0..3, not 4"},
        {&kKlv4,
         4,
         10,
         100,
         0,
         0,
         0,
         0,
         2,
         {},
         "klv3_ipxr_setup: Requested Markers, but this system/card does not contain IPXR plus "
         "Markers variant. path=%d, card 1"},
        {&kKlv4, 0, 10, 100, 0, 0, 0, 0, 0, {}, refusal_no},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.kind->persona) + " variant " + std::to_string(k.variant));
        int node = open(*k.kind, 2, k.variant);
        ASSERT_GE(node, 0);
        // Snapshots are taken after the open, so the comparisons below do not depend on what the
        // registers held beforehand, be it zero or the words of the previous case.
        const Words before0 = words(*k.kind, 0), before1 = words(*k.kind, 1);
        // Raised first because the field may already be 0; only then does the 0 expected after a
        // successful set-up prove that the call cleared it.
        Klv3Sys[node].sf_warnings_sent = 1;
        int rc = klv3_ipxr_setup2(node, 1, k.num_tf, k.col_time, k.trig, k.gap, k.acq, k.period,
                                  k.frame);
        EXPECT_EQ(words(*k.kind, 0), before0); // card 0 is never touched
        if (k.want.empty()) {
            EXPECT_EQ(rc, -1);
            char text[512];
            // The node number is known only after the open, so the table keeps %d and it is filled
            // in here. Texts without %d ignore the extra argument, but a literal percent sign in
            // the table would have to be doubled.
            std::snprintf(text, sizeof text, k.text.c_str(), node);
            EXPECT_EQ(err(), text);
            EXPECT_EQ(words(*k.kind, 1), before1);
        } else {
            EXPECT_EQ(rc, 0) << err();
            EXPECT_EQ(words(*k.kind, 1), k.want);
            // The path's record must agree with the card, as it holds the library's own copy of
            // the settings.
            const KLV3Path &p = Klv3Sys[node];
            EXPECT_EQ(p.ipxr_col_time, k.col_time);
            EXPECT_EQ(p.ipxr_trig_mode, k.trig);
            EXPECT_EQ(p.ipxr_gap_mode, k.gap);
            EXPECT_EQ(p.ipxr_acq_in_pause, k.acq);
            EXPECT_EQ(p.sf_warnings_sent, 0);
        }
        // Closed inside the loop because the next case opens the same two cards at the same fixed
        // ports.
        klv3_close(node, Klv3UnlinkNone);
    }
}

TEST_F(Generator, RefusedSetUpsTouchNoCard) {
    int node = open(kKlv4, 3, 3);
    ASSERT_GE(node, 0);
    // The limits follow from the field widths: 24 bits for the frames, 3 for the trigger, 2 each
    // for gap and acquire, and 16 for period - 1, which is why period 65536 is still valid and
    // 65537 is not. Card -1 means both cards, so -2 is the first invalid negative number.
    const struct {
        int card, num_tf, trig, gap, acq, period, frame;
        const char *text;
    } cases[] = {
        {-1, 0x1000000, 0, 0, 0, 0, 0,
         "klv3_ipxr_setup2: number of time frames 16777216 out of range 0..16777215"},
        {-1, -1, 0, 0, 0, 0, 0,
         "klv3_ipxr_setup2: number of time frames -1 out of range 0..16777215"},
        {0, 10, 8, 0, 0, 0, 0, "klv3_ipxr_setup2: trigger mode 8 out of range 0..7"},
        {0, 10, -1, 0, 0, 0, 0, "klv3_ipxr_setup2: trigger mode -1 out of range 0..7"},
        {0, 10, 0, 4, 0, 0, 0, "klv3_ipxr_setup2: gap mode 4 out of range 0..3"},
        {0, 10, 0, 0, 4, 0, 0, "klv3_ipxr_setup2: acquire in pause mode 4 out of range 0..3"},
        {0, 10, 0, 0, -2, 0, 0, "klv3_ipxr_setup2: acquire in pause mode -2 out of range 0..3"},
        {0, 10, 0, 0, 0, 65537, 0, "klv3_ipxr_setup2: marker period 65537 out of range 0..65536"},
        {0, 10, 0, 0, 0, 4, -1, "klv3_ipxr_setup2: marker frame -1 out of range 0..65535"},
        {2, 10, 0, 0, 0, 0, 0, "klv3_ipxr_setup: invalid card 2"},
        {-2, 10, 0, 0, 0, 0, 0, "klv3_ipxr_setup: invalid card -2"},
    };
    for (const auto &k : cases) {
        const auto before = traffic();
        EXPECT_EQ(
            klv3_ipxr_setup2(node, k.card, k.num_tf, 100, k.trig, k.gap, k.acq, k.period, k.frame),
            -1);
        EXPECT_EQ(err(), k.text);
        EXPECT_EQ(traffic(), before);
    }
    // A bad path returns -2, which callers can tell from the -1 of a bad argument.
    EXPECT_EQ(klv3_ipxr_setup2(34, 0, 1, 1, 0, 0, 0, 0, 0), -2);
    EXPECT_EQ(err(), "klv3_ipxr_setup2: invalid path 34");

    // Cloning to every card only without synchronisation.
    ASSERT_EQ(klv3_set_sync_mode(node, KLV3_SYNC_RADIAL_VETO, 0, 0), 0) << err();
    auto before = traffic();
    EXPECT_EQ(klv3_ipxr_setup(node, -1, 10, 100, 0, 3), -1);
    EXPECT_EQ(err(), "klv3_ipxr_setup2: Cloning ipxr setup to all cards is only allowed in "
                     "sync_mode == KLV3_SYNC_MODE_NONE, not 1");
    EXPECT_EQ(traffic(), before);
    // Back to no synchronisation, after which cloning succeeds; this shows that the mode alone
    // caused the refusal.
    ASSERT_EQ(klv3_set_sync_mode(node, KLV3_SYNC_NONE, 0, 0), 0) << err();
    // This shorter call has no acquire, period or frame argument, and those fields come out as 0:
    // word 1 is 0xC200000A and word 2 is 0 on both cards.
    ASSERT_EQ(klv3_ipxr_setup(node, -1, 10, 100, 2, 3), 0) << err();
    for (int c = 0; c < 2; ++c)
        EXPECT_EQ(words(kKlv4, c), (Words{100, 10 | 2u << 24 | 3u << 30, 0})) << c;
    // The timing set-up, like the generator's, lets the software scalers'
    // live-time advice be printed again.
    Klv3Sys[node].sf_warnings_sent = 1;
    const Klv3Timing timing{};
    ASSERT_EQ(klv3_set_timing(node, &timing), 0) << err();
    EXPECT_EQ(Klv3Sys[node].sf_warnings_sent, 0);
}

TEST_F(Generator, ReadBackStartAndStopOnTheCard) {
    for (const Kind *k : {&kKlv3, &kKlv4}) {
        SCOPED_TRACE(k->persona);
        // Card 1 has a generator and card 0 has none, so one node serves both the working calls
        // and the refusals further down.
        int node = open(*k, 0, 1);
        ASSERT_GE(node, 0);
        // The read-back comes from the card, not from the path.
        ASSERT_EQ(klv3_ipxr_setup(node, 1, 3, 500, 1, 2), 0) << err();
        // Overwrites the set-up behind the library's back. 0xC6ABCDEF splits into 0xABCDEF frames,
        // trigger 6 in bits 24-26, acquire 0 in bits 27-29 and gap 3 in bits 30-31, none of which
        // equals what was just set.
        sim->regpoke("c1", k->glob_chan, 15, k->words, {777, 0xC6ABCDEF});
        int num_tf = 0, trig = 0, gap = 0;
        std::uint32_t col = 0;
        ASSERT_EQ(klv3_ipxr_get_setup(node, 1, &num_tf, &col, &trig, &gap), 0) << err();
        EXPECT_EQ(col, 777u);
        EXPECT_EQ(num_tf, 0xABCDEF);
        EXPECT_EQ(trig, 6);
        EXPECT_EQ(gap, 3);
        // Callers may pass null for outputs they do not want.
        EXPECT_EQ(klv3_ipxr_get_setup(node, 1, nullptr, nullptr, nullptr, nullptr), 0);

        // Start sets bit 28 of timing register A and keeps the other bits;
        // while it runs, time status A steps to the frame count.
        sim->ok("ipxr c1 on");
        // A bit unrelated to the start bit, there to show that start and stop change bit 28 and
        // nothing else.
        sim->regpoke("c1", k->glob_chan, 15, 2, {0x40});
        sim->regpoke("c1", k->glob_chan, 15, k->words + 1, {3});
        ASSERT_EQ(klv3_ipxr_start(node, 1), 0) << err();
        EXPECT_EQ(sim->regpeek("c1", k->glob_chan, 15, 2)[0], 0x10000040u);
        Words status;
        for (int i = 0; i < 4; ++i) {
            std::uint32_t v = 0;
            ASSERT_EQ(klv3_get_glob_time_statA(node, 1, &v), 0) << err();
            status.push_back(v);
        }
        // The low digits count 1, 2, 3 up to the frame count poked above. At 3 the upper part
        // changes from 0x3 to 0x8, and the fourth read shows that the status then stays put.
        EXPECT_EQ(status, (Words{0x3000001, 0x3000002, 0x8000003, 0x8000003}));
        ASSERT_EQ(klv3_ipxr_stop(node, 1), 0) << err();
        EXPECT_EQ(sim->regpeek("c1", k->glob_chan, 15, 2)[0], 0x40u);

        // Card -1 is accepted by the set-up but not by these three calls. The texts lack the
        // function name because one row is checked against all three, each putting its own name in
        // front.
        const struct {
            int path, card, rc;
            std::string text;
        } refused[] = {
            {node, 0, -1,
             "This system/card does not contain an internal PXR. path=" + std::to_string(node) +
                 ", card 0"},
            {node, 2, -1, "invalid card 2"},
            {node, -1, -1, "invalid card -1"},
            {34, 0, -2, "invalid path 34"},
        };
        for (const auto &r : refused) {
            const auto before = traffic();
            EXPECT_EQ(klv3_ipxr_start(r.path, r.card), r.rc);
            EXPECT_EQ(err(), "klv3_ipxr_start: " + r.text);
            EXPECT_EQ(klv3_ipxr_stop(r.path, r.card), r.rc);
            EXPECT_EQ(err(), "klv3_ipxr_stop: " + r.text);
            EXPECT_EQ(klv3_ipxr_get_setup(r.path, r.card, &num_tf, &col, &trig, &gap), r.rc);
            EXPECT_EQ(err(), "klv3_ipxr_get_setup: " + r.text);
            EXPECT_EQ(traffic(), before);
        }
        // Start has to read the register before it can keep the other bits, so a fault on the
        // first exchange surfaces as a read error.
        sim->fault("c1", 1, "truncate 4");
        EXPECT_LT(klv3_ipxr_start(node, 1), 0);
        EXPECT_EQ(err().rfind("klv3_ipxr_start: Error reading Global Timing reg A ", 0), 0u)
            << err();
        klv3_close(node, Klv3UnlinkNone);
    }
}

} // namespace
