// Scope stream selection and start options of one card of every generation
// against the board simulator, checked in the card's global registers.

#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/scope/kelvane3_scope_select.h"
#include "klv3/system/kelvane3.h"
#include "klv3sim_harness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using ko_test::Klv3Sim;
using Words = std::vector<std::uint32_t>;

std::string err() {
    return klv3_get_error_message();
}

const auto kHost = ko_test::fem_host_names({"127.0.0.1"});

// Revision words naming each generation.
constexpr std::uint32_t kRevK3 = 0x00001002, kRevV7 = 0x00010005, kRevMini = 0x00021001,
                        kRevK4 = 0x00031000;

// Each test opens one simulated card and then works through three steps: set_glob plants a known
// pattern in the global registers, a library call changes it, and glob reads it back through the
// simulator rather than the library. A library call that wrote to the wrong place therefore cannot
// hide behind its own getter. open must come first, since it sets both path and newer, and newer
// decides which block glob and set_glob reach.
class Scope : public ::testing::Test {
  protected:
    int open(std::uint32_t rev) {
        // A test may call open several times. Closing every path first drops the previous
        // connection before the simulated card is set up again.
        for (int p = 0; p < KLV3_NUM_PATHS; ++p) klv3_close(p, Klv3UnlinkNone);
        newer = rev != kRevK3;
        auto c = sim.card("c", newer ? "gen2" : "gen1", "port2=+1");
        sim.ok("clear c");
        sim.board("c", rev, 2);
        path = klv3_config_tcp(kHost.data(), c.port1, 1, -1, 0, KelvaneReal);
        // A failed unpack is recorded but does not stop the test, because the fatal assertion
        // macros cannot be used in a function that returns a value. Callers only check that the
        // path is not negative.
        if (path >= 0 && klv3_features_unpack(path, -1) != 0) ADD_FAILURE() << err();
        return path;
    }
    // Runs even after a fatal assertion, and before the fixture's members are destroyed, so the
    // paths are closed while the simulator object still exists.
    void TearDown() override {
        for (int p = 0; p < KLV3_NUM_PATHS; ++p) klv3_close(p, Klv3UnlinkNone);
    }
    // Global registers are region 15 of channel 15 on a Kelvane3 and of channel 31 on the newer
    // generations. Before open has run, newer is false and this would address the Kelvane3 block.
    Words glob(int offset, int n) { return sim.regpeek("c", newer ? 31 : 15, 15, offset, n); }
    void set_glob(int offset, const Words &w) { sim.regpoke("c", newer ? 31 : 15, 15, offset, w); }
    Klv3Sim sim;
    int path = -1;
    bool newer = false;
};

// On a Kelvane3 the channel nibble sits one place higher than the source and alternate nibbles.
// Stream 2 with channel 5, source 3 and alternate 1 changes nibble 3 of global 4 (0x76543210 to
// 0x76545210), nibble 2 of global 5 (0xFEDCBA98 to 0xFEDCB398) and nibble 2 of global 7
// (0x13579BDF to 0x135791DF). Global 6, the number of words, must stay 0x1000.
TEST_F(Scope, Kelvane3StreamChangesOnlyItsOwnNibbles) {
    ASSERT_GE(open(kRevK3), 0) << err();
    // Channel select, source select, number of words, alternates.
    const Words start{0x76543210, 0xFEDCBA98, 0x1000, 0x13579BDF};
    const struct {
        int stream, chan, src, alt;
        Words words;
    } cases[] = {
        {2, 5, 3, 1, {0x76545210, 0xFEDCB398, 0x1000, 0x135791DF}},
        {0, 9, 8, 7, {0x76543290, 0xFEDCBA98, 0x1000, 0x13579BD7}},
        // The last stream whose channel fits.
        {6, 0xF, 0x2, 0x3, {0xF6543210, 0xF2DCBA98, 0x1000, 0x13579BDF}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.stream);
        // Every nibble of a select word starts with a different value, so a change to a
        // neighbouring nibble shows up. Restoring the pattern for each case keeps an earlier case
        // from masking a later one.
        set_glob(4, start);
        ASSERT_EQ(klv3_set_scope_stream(path, -1, k.stream, k.chan, k.src, k.alt), 0) << err();
        EXPECT_EQ(glob(4, 4), k.words);
    }
    // Stream 7 would need channel nibble 8, which is past the end of a 32-bit word, so 6 is the
    // last stream even though source and alternate would still fit.
    for (int stream : {7, 8, -1}) {
        set_glob(4, start);
        EXPECT_EQ(klv3_set_scope_stream(path, 0, stream, 1, 1, 1), -1);
        EXPECT_EQ(err(), "klv3_set_scope_stream: Bad stream " + std::to_string(stream) +
                             ", expected 0...6");
        EXPECT_EQ(glob(4, 4), start);
    }
    // A channel, source or alternate past its four bits is refused, not cut.
    const struct {
        int chan, src, alt;
        // Masking to four bits would turn 31 into 15, 18 into 2 and -1 into 15, all of them
        // plausible selections. The message must give the value as passed.
        const char *text;
    } wide[] = {{0x1F, 2, 3, "klv3_set_scope_stream: chan 31 is outside 0..15"},
                {1, 0x12, 3, "klv3_set_scope_stream: src 18 is outside 0..15"},
                {1, 2, -1, "klv3_set_scope_stream: alt -1 is outside 0..15"}};
    for (const auto &w : wide) {
        set_glob(4, start);
        // Stream 6 is valid, so only the oversized field can cause the refusal.
        EXPECT_EQ(klv3_set_scope_stream(path, 0, 6, w.chan, w.src, w.alt), -1);
        EXPECT_EQ(err(), w.text);
        EXPECT_EQ(glob(4, 4), start);
    }

    // The four words as a whole.
    ASSERT_EQ(klv3_set_scope(path, -1, 1, 2, 3, 4), 0) << err();
    EXPECT_EQ(glob(4, 4), (Words{1, 2, 3, 4}));
    // The 9s differ from all four expected values, so an output that the getter leaves unset is
    // noticed.
    std::uint32_t w[4] = {9, 9, 9, 9};
    ASSERT_EQ(klv3_get_scope(path, 0, &w[0], &w[1], &w[2], &w[3]), 0) << err();
    EXPECT_EQ(Words(w, w + 4), (Words{1, 2, 3, 4}));
    // Makes the next card access return too few items. The getter must then fail and leave the
    // caller's four variables at 1 to 4 from the successful read.
    sim.fault("c", 1, "count 0");
    EXPECT_EQ(klv3_get_scope(path, 0, &w[0], &w[1], &w[2], &w[3]), -1);
    EXPECT_EQ(Words(w, w + 4), (Words{1, 2, 3, 4}));
}

// Here all three selections use the same nibble: streams 0 to 7 lie in the first word of each pair
// and 8 to 15 in the second, without the Kelvane3's one-place channel shift. Stream 9 is nibble 1
// of the second word, so channel 5 turns 0x22222222 into 0x22222252.
TEST_F(Scope, NewerGenerationsSelectSixteenStreamsInWordPairs) {
    // Channel select 0/1, source select 0/1, alternates 0/1 at globals 5-10.
    const Words start{0x11111111, 0x22222222, 0x33333333, 0x44444444, 0x55555555, 0x66666666};
    const struct {
        std::uint32_t rev;
        int stream, chan, src, alt;
        Words words; // empty: refused
    } cases[] = {
        {kRevK4,
         9,
         5,
         3,
         1,
         {0x11111111, 0x22222252, 0x33333333, 0x44444434, 0x55555555, 0x66666616}},
        {kRevK4,
         0,
         0xA,
         0,
         0xF,
         {0x1111111A, 0x22222222, 0x33333330, 0x44444444, 0x5555555F, 0x66666666}},
        {kRevK4, 16, 1, 1, 1, {}},
        {kRevV7,
         15,
         9,
         8,
         7,
         {0x11111111, 0x92222222, 0x33333333, 0x84444444, 0x55555555, 0x76666666}},
        {kRevMini,
         5,
         0xA,
         0xB,
         0xC,
         {0x11A11111, 0x22222222, 0x33B33333, 0x44444444, 0x55C55555, 0x66666666}},
        {kRevMini, 6, 1, 1, 1, {}},
        {kRevMini, -1, 1, 1, 1, {}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.rev << std::dec << " stream " << k.stream);
        ASSERT_GE(open(k.rev), 0) << err();
        // Global 4 holds the start control on these generations and lies just below the selection
        // words. The check at the end of the loop shows that selecting a stream leaves it alone,
        // whether the call succeeds or is refused.
        set_glob(4, {0xC0});
        set_glob(5, start);
        const int rc = klv3_set_scope_stream(path, 0, k.stream, k.chan, k.src, k.alt);
        if (k.words.empty()) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(err(), "klv3_set_scope_stream: Bad stream " + std::to_string(k.stream) +
                                 ", expected 0...15");
            EXPECT_EQ(glob(5, 6), start);
        } else {
            EXPECT_EQ(rc, 0) << err();
            EXPECT_EQ(glob(5, 6), k.words);
        }
        EXPECT_EQ(glob(4, 1)[0], 0xC0u);
    }
}

TEST_F(Scope, RefusedArgumentsAndFailedAccess) {
    for (std::uint32_t rev : {kRevK3, kRevK4}) {
        SCOPED_TRACE(testing::Message() << std::hex << rev);
        ASSERT_GE(open(rev), 0) << err();
        const Klv3ScopeOptions opts{Klv3ScopeOpt_DelayStart, 0};
        EXPECT_EQ(klv3_set_scope_stream(KLV3_NUM_PATHS, 0, 0, 0, 0, 0), -2);
        EXPECT_EQ(err(), "klv3_set_scope_stream: invalid path 34");
        EXPECT_EQ(klv3_set_scope_stream(path, 1, 0, 0, 0, 0), -3);
        EXPECT_EQ(err(), "klv3_set_scope_stream: invalid card 1");
        // open closed every path before opening this one, so the next index has no connection
        // behind it.
        EXPECT_EQ(klv3_set_scope_options(path + 1, 0, &opts), -2);
        EXPECT_EQ(err(), "klv3_set_scope_options: invalid path " + std::to_string(path + 1));
        EXPECT_EQ(klv3_set_scope_options(path, 1, &opts), -3);
        EXPECT_EQ(err(), "klv3_set_scope_options: invalid card 1");
        EXPECT_EQ(klv3_set_scope_options(path, 0, nullptr), -1);
        EXPECT_EQ(err(), "klv3_set_scope_options: no options given");

        // The register layer's text is embedded.  A failing read: too few
        // items from a first-generation card, a refusal from the second.
        const char *read_fault = newer ? "nack" : "count 0";
        // The result code depends on how the read fails: a short read gives -1, while a refused
        // access gives -5 on either generation.
        const int read_rc = newer ? -5 : -1;
        const std::string family = newer ? "klv4" : "klv3";
        const std::string read_err = family + "_read_glob_reg: ";
        // Stream selection writes from global 4 on a Kelvane3 but from global 5 on the newer
        // block. The start options write at global 4 on both, which is why their expected text
        // further down has a fixed offset.
        const std::string write_err = family + "_write_glob_reg: at offset 0x" +
                                      (newer ? "5" : "4") + " array of values: returns -5";
        sim.fault("c", 1, read_fault);
        EXPECT_EQ(klv3_set_scope_stream(path, -1, 1, 2, 3, 4), read_rc);
        std::string want = "klv3_set_scope_stream: Error reading scope settings: " + read_err;
        // rfind with position 0 is a prefix test. Only the start of the text is compared, since
        // what follows depends on the kind of read failure.
        EXPECT_EQ(err().rfind(want, 0), 0u) << err();
        // Setting a stream reads the words and then writes them back. Failing the second access
        // lets the read through and hits the write.
        sim.fault("c", 2, "nack");
        EXPECT_EQ(klv3_set_scope_stream(path, -1, 1, 2, 3, 4), -5);
        EXPECT_EQ(err(), "klv3_set_scope_stream: Error writing scope settings: " + write_err);

        sim.fault("c", 1, read_fault);
        EXPECT_EQ(klv3_set_scope_options(path, 0, &opts), read_rc);
        want = "klv3_set_scope_options: Error reading scope settings: " + read_err;
        EXPECT_EQ(err().rfind(want, 0), 0u) << err();
        sim.fault("c", 2, "nack");
        EXPECT_EQ(klv3_set_scope_options(path, 0, &opts), -5);
        EXPECT_EQ(err(), "klv3_set_scope_options: Error writing scope settings: " + family +
                             "_write_glob_reg: at offset 0x4 array of values: returns -5");
    }
}

// Bit 2 of global 4 is the delayed start and bit 3 the extra delay, or the radial start on the
// newer generations. On a Kelvane3, 0x1234567F with only the delayed start becomes 0x12345677, and
// with neither it becomes 0x12345673. The newer control also holds a stream-count code in bits 4
// to 6: counts 4, 8 and 16 give 0, 1 and 2, while the Mini's 1, 2, 3, 4 and 6 give 0 to 4. A count
// of 0 keeps the code, so 7 survives in 0x17C.
TEST_F(Scope, StartOptionsAndStreamCountsOfOneCard) {
    // The synchronised flag overrides the others and takes the start bits from the path's sync
    // mode. With mode 0 both bits are cleared even if the delayed start is also asked for. On the
    // newer generations mode 4 sets bit 3 alone, giving 0x178, and mode 2 sets both, giving 0x17C.
    constexpr int D = Klv3ScopeOpt_DelayStart, F = Klv3ScopeOpt_ForceExtraDelay,
                  E0 = Klv3ScopeOpt_ExtraDelayOn0, R = Klv3ScopeOpt_RadialStart,
                  S = Klv3ScopeOpt_Synchronised;
    const std::string k4_counts = "klv3_set_scope_options: Unsupported number of streams %d, "
                                  "currently 4, 8 or 16";
    const std::string mini_counts = "klv3_set_scope_options: Unsupported number of streams %d, "
                                    "currently 1, 2,3 ,4 anad 6 for Kelvane3 Mini";
    // Kelvane3 starts from channel select 0x1234567F, the newer generations
    // from control 0x17C (bit 8, code 7, both start bits).
    const struct {
        std::uint32_t rev;
        int flags, nstreams, sync_mode;
        std::uint32_t control; // ignored when refused
        std::string refused;   // "%d" stands for nstreams
    } cases[] = {
        {kRevK3, D, 0, 0, 0x12345677, ""},
        {kRevK3, D | F, 0, 0, 0x1234567F, ""},
        {kRevK3, D | E0, 0, 0, 0x1234567F, ""},
        {kRevK3, E0 | F, 0, 0, 0x12345673, ""}, // nothing without the delayed start
        {kRevK3, R, 0, 0, 0x12345673, ""},      // radial start is for the newer generations
        {kRevK3, S | D, 0, 0, 0x12345673, ""},  // one card needs no sync mode
        {kRevK3, S, 0, 4, 0x1234567F, ""},
        {kRevK3, D, 5, 0, 0x12345677, ""}, // no stream count on Kelvane3
        {kRevK4, 0, 8, 0, 0x110, ""},
        {kRevK4, D, 4, 0, 0x104, ""},
        {kRevK4, R | D, 16, 0, 0x128, ""},
        {kRevK4, D | F, 0, 0, 0x17C, ""},
        {kRevK4, S | R, 0, 0, 0x170, ""},
        {kRevK4, S, 0, 4, 0x178, ""},
        {kRevK4, S, 0, 2, 0x17C, ""},
        {kRevK4, D, 5, 0, 0, k4_counts},
        {kRevK4, D, 6, 0, 0, k4_counts},
        {kRevV7, R, 16, 0, 0x128, ""},
        {kRevV7, 0, 2, 0, 0, k4_counts},
        {kRevMini, 0, 1, 0, 0x100, ""},
        {kRevMini, 0, 2, 0, 0x110, ""},
        {kRevMini, 0, 3, 0, 0x120, ""},
        {kRevMini, 0, 4, 0, 0x130, ""},
        {kRevMini, D | E0, 6, 0, 0x14C, ""},
        {kRevMini, 0, 5, 0, 0, mini_counts},
        {kRevMini, 0, 8, 0, 0, mini_counts},
    };
    std::uint32_t opened = 0;
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.rev << " flags " << k.flags << std::dec
                                        << " nstreams " << k.nstreams << " sync " << k.sync_mode);
        // The table is grouped by revision, so the card is reopened only when the revision
        // changes. The initial 0 matches no revision and forces the first open.
        if (k.rev != opened) {
            ASSERT_GE(open(k.rev), 0) << err();
            opened = k.rev;
        }
        // On a Kelvane3 the option bits share global 4 with the channel nibbles, so the three
        // words after it are planted too, to show that they are not disturbed.
        const Words start = newer ? Words{0x17C} : Words{0x1234567F, 0xAAA, 0xBBB, 0xCCC};
        set_glob(4, start);
        // Written straight into the path's settings, and for every case, so that a mode from an
        // earlier row does not carry over while the same card stays open.
        Klv3Sys[path].sync_mode = k.sync_mode;
        const Klv3ScopeOptions opts{k.flags, k.nstreams};
        const int rc = klv3_set_scope_options(path, -1, &opts);
        if (!k.refused.empty()) {
            EXPECT_EQ(rc, -1);
            std::string text = k.refused;
            text.replace(text.find("%d"), 2, std::to_string(k.nstreams));
            EXPECT_EQ(err(), text);
            // A refused stream count must leave the control word as planted, with neither the
            // start bits nor the code partly applied.
            EXPECT_EQ(glob(4, 1), Words{start[0]});
            continue;
        }
        ASSERT_EQ(rc, 0) << err();
        Words want = start;
        want[0] = k.control;
        EXPECT_EQ(glob(4, static_cast<int>(start.size())), want);
    }
}

} // namespace
