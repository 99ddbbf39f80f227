// The channel processing words of one card against the board simulator:
// every setter's words are checked in the simulator's registers, read back
// through the getters, and every refusal leaves the registers as they were.

#include "klv3/card/kelvane3_chan_proc.h"
#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/system/kelvane3.h"
#include "klv3sim_harness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace {

using ko_test::Klv3Sim;
using Words = std::vector<std::uint32_t>;

// Returned by value as a std::string, so EXPECT_EQ compares the text itself and the result stays
// as it was when a later call fails with another message.
std::string err() {
    return klv3_get_error_message();
}

// Kept at namespace scope because open() hands its data() pointer to klv3_config_tcp for each card
// it configures.
const auto kHost = ko_test::fem_host_names({"127.0.0.1"});

// Feature words: W1 nibble 0 trigger B (bits 2-3 ringing subtraction),
// nibble 2 trigger extra (bit 1 dual differential, bit 2 variable width),
// nibble 4 neighbour events (bit 2 crosstalk correction); W2 nibble 1 the
// output format (3 has software scalers).
constexpr std::uint32_t kRinging = 0x4, kDualDiff = 0x200, kVarWidth = 0x400, kXtk = 0x40000;
constexpr std::uint32_t kSoftScalers = 0x30;

// A read that fails: the card answers fewer items than asked for (-1).
const char *const kReadFault = "count 0";

// Channels are numbered 0 to 3, so kChans itself is the first illegal number and shows up as "(4)"
// in the expected messages.
constexpr int kChans = 4;
constexpr std::uint32_t kMark = 0xA5A5A5A5; // a word no setter writes here

// Each test gets its own simulator and has to call open() before it touches the card. Registers
// are looked at through the simulator rather than the library, so a setter and a getter that agree
// on a wrong layout still fail.
class Chan : public ::testing::Test {
  protected:
    // A Kelvane3 card of four channels with the given feature words.
    int open(std::uint32_t w1, std::uint32_t w2 = 0, const std::string &persona = "gen1",
             std::uint32_t rev = 0x00001002) {
        // Several tests call open() once per table row with other feature words. The library's
        // paths outlive one call, so the ones left from the previous row are closed before the
        // card is set up again.
        for (int p = 0; p < KLV3_NUM_PATHS; ++p) klv3_close(p, Klv3UnlinkNone);
        auto c = sim.card("c", persona, "port2=+1");
        sim.ok("clear c");
        // The feature words have to be in the simulator before klv3_features_unpack runs below,
        // since the setters decide from the unpacked features what they accept.
        sim.board("c", rev, kChans, 0, w1, w2);
        path = klv3_config_tcp(kHost.data(), c.port1, 1, -1, 0, KelvaneReal);
        // A failed unpack is recorded without ending the test, and the path is still returned. The
        // callers' ASSERT_GE therefore stops a test for a failed configuration, not for a failed
        // unpack.
        if (path >= 0 && klv3_features_unpack(path, -1) != 0) ADD_FAILURE() << err();
        return path;
    }
    // Runs before the fixture's members are destroyed, so the paths are closed while the simulator
    // still exists.
    void TearDown() override {
        for (int p = 0; p < KLV3_NUM_PATHS; ++p) klv3_close(p, Klv3UnlinkNone);
    }
    Words reg(int chan, int offset, int n = 1) { return sim.regpeek("c", chan, 0, offset, n); }
    // Fills the registers on all four channels, so that a later look can tell a register never
    // written from one written with 0.
    void mark(int offset, int n = 1) {
        for (int ch = 0; ch < kChans; ++ch) sim.regpoke("c", ch, 0, offset, Words(n, kMark));
    }
    // True while each channel still holds the mark in all n words. One changed word on one channel
    // is enough for false, which is how the tests prove that a refused call for every channel
    // wrote nothing at all.
    bool unmarked_nowhere(int offset, int n = 1) {
        for (int ch = 0; ch < kChans; ++ch)
            if (reg(ch, offset, n) != Words(n, kMark)) return false;
        return true;
    }
    Klv3Sim sim;
    int path = -1;
};

// The opaque words: set on every channel and on one, read back, and a
// failing read leaves the outputs alone.
TEST_F(Chan, PlainWordsOfOneOrEveryChannel) {
    ASSERT_GE(open(0), 0) << err();
    using Set = std::function<int(int, int, const Words &)>;
    using Get = std::function<int(int, int, Words &)>;
    // The lambdas bring setters and getters of one, two or three words to one signature taking a
    // vector, so a single loop can drive them all. A new row has to give n equal to the number of
    // words its lambdas index.
    const struct {
        const char *name;
        int offset, n;
        Set set;
        Get get;
        std::uint32_t mask = ~0u; // the bits the setter takes
    } cases[] = {
        {"reset", 4, 3,
         [](int p, int c, const Words &v) { return klv3_set_reset(p, c, v[0], v[1], v[2]); },
         [](int p, int c, Words &v) { return klv3_get_reset(p, c, &v[0], &v[1], &v[2]); }},
        {"glitch", 7, 2,
         [](int p, int c, const Words &v) { return klv3_set_glitch(p, c, v[0], v[1]); },
         [](int p, int c, Words &v) { return klv3_get_glitch(p, c, &v[0], &v[1]); }},
        {"servo", 17, 3,
         [](int p, int c, const Words &v) { return klv3_set_servo(p, c, v[0], v[1], v[2]); },
         [](int p, int c, Words &v) { return klv3_get_servo(p, c, &v[0], &v[1], &v[2]); }},
        {"reset crosstalk", 30, 1,
         [](int p, int c, const Words &v) { return klv3_set_rst_xtk(p, c, v[0]); },
         [](int p, int c, Words &v) { return klv3_get_rst_xtk(p, c, &v[0]); }},
        {"scope search", 29, 1,
         [](int p, int c, const Words &v) { return klv3_set_scope_search(p, c, v[0]); },
         [](int p, int c, Words &v) { return klv3_get_scope_search(p, c, &v[0]); }},
        {"trigger C words", 13, 2,
         [](int p, int c, const Words &v) { return klv3_set_trigger_regs_c(p, c, v[0], v[1]); },
         [](int p, int c, Words &v) { return klv3_get_trigger_regs_c(p, c, &v[0], &v[1]); }},
        // The MWD words share the reset words: read back through them.
        {"MWD multiplier", 4, 1,
         [](int p, int c, const Words &v) { return klv3_set_mwd_multiplier(p, c, v[0]); },
         [](int p, int c, Words &v) {
             // klv3_get_reset hands back three words at once. The multiplier is the first of them,
             // register 4, and the other two go into locals that are dropped.
             std::uint32_t b, cc;
             return klv3_get_reset(p, c, &v[0], &b, &cc);
         }},
        {"MWD DC offset", 6, 1,
         [](int p, int c, const Words &v) { return klv3_set_mwd_dc_offset(p, c, v[0]); },
         [](int p, int c, Words &v) {
             // The DC offset sits in register 6, the third of the reset words that start at
             // register 4, so here the first two are dropped.
             std::uint32_t a, b;
             return klv3_get_reset(p, c, &a, &b, &v[0]);
         },
         0xFFFF},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Words all, one;
        for (int i = 0; i < k.n; ++i) {
            // The value carries the register number, so a word that lands in the wrong place is
            // noticed: the reset row at offset 4 gets 0xF0000040, 0xF0000041 and 0xF0000042. The
            // mask keeps the DC offset row within its 16 bits, where 0xF0000060 becomes 0x0060.
            all.push_back((0xF0000000u + static_cast<std::uint32_t>(k.offset * 16 + i)) & k.mask);
            one.push_back((0x0000ABC0u + static_cast<std::uint32_t>(i)) & k.mask);
        }
        // Every channel is written first and channel 2 afterwards with other values. This order
        // shows both that -1 reaches all four channels and that a single channel write leaves the
        // other three alone.
        ASSERT_EQ(k.set(path, -1, all), 0) << err();
        ASSERT_EQ(k.set(path, 2, one), 0) << err();
        for (int ch = 0; ch < kChans; ++ch)
            EXPECT_EQ(reg(ch, k.offset, k.n), ch == 2 ? one : all) << "channel " << ch;
        Words got(static_cast<std::size_t>(k.n), 0);
        ASSERT_EQ(k.get(path, 2, got), 0) << err();
        EXPECT_EQ(got, one);
        ASSERT_EQ(k.get(path, 3, got), 0) << err();
        EXPECT_EQ(got, all);

        // Neither value written above is 7, so an output that a failing getter touched would show.
        Words kept(static_cast<std::size_t>(k.n), 7);
        // The number counts transactions from this call on, so 1 makes the very next one fail,
        // which is the read in the line below.
        sim.fault("c", 1, kReadFault);
        EXPECT_EQ(k.get(path, 1, kept), -1);
        EXPECT_EQ(kept, Words(static_cast<std::size_t>(k.n), 7));
        // The setters take -1 for every channel, but a read has to name one channel, so the
        // getters refuse it.
        EXPECT_EQ(k.get(path, -1, kept), -1);
        EXPECT_EQ(err(), "klv3_read_reg: illegal channel specified (-1)");
        EXPECT_EQ(k.set(path, kChans, one), -1);
        EXPECT_EQ(err(), "klv3_write_reg: illegal channel specified (4)");
        // No path but the one from open() is configured, and a bad path answers -2 where a bad
        // channel answers -1.
        EXPECT_EQ(k.set(path + 1, 0, one), -2);
    }
    // The dc offset is 16 bits (bit 16 is another setting's): a wider
    // value is refused, nothing written.
    mark(6);
    EXPECT_EQ(klv3_set_mwd_dc_offset(path, 1, 0x10000), -1);
    EXPECT_EQ(err(), "klv3_set_mwd_dc_offset: dc offset 65536 is outside 0..65535");
    EXPECT_TRUE(unmarked_nowhere(6));
}

// The raw trigger B words go to two groups (10-12 and 21-22): both are
// written whatever the first did; the answer is the second's failure, else
// the first's.  Reading stops at the first failing group.
TEST_F(Chan, TriggerBWordsInTwoGroups) {
    ASSERT_GE(open(0), 0) << err();
    const struct {
        int faulty_txn; // 0: none
        int rc;
    } cases[] = {{0, 0}, {1, -5}, {2, -5}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.faulty_txn);
        // The marks are set again in each round, otherwise the words of the previous round would
        // pass for a successful write.
        mark(10, 3);
        mark(21, 2);
        if (k.faulty_txn) sim.fault("c", k.faulty_txn, "nack");
        EXPECT_EQ(klv3_set_trigger_regs_b(path, 1, 1, 2, 3, 4, 5), k.rc);
        EXPECT_EQ(reg(1, 10, 3), k.faulty_txn == 1 ? Words(3, kMark) : Words({1, 2, 3}));
        EXPECT_EQ(reg(1, 21, 2), k.faulty_txn == 2 ? Words(2, kMark) : Words({4, 5}));
    }
    std::uint32_t w[5] = {9, 9, 9, 9, 9};
    // Five different values, so that two words swapped between the setter and the getter cannot
    // cancel out unseen.
    EXPECT_EQ(klv3_set_trigger_regs_b(path, -1, 11, 12, 13, 14, 15), 0) << err();
    EXPECT_EQ(klv3_get_trigger_regs_b(path, 3, &w[0], &w[1], &w[2], &w[3], &w[4]), 0) << err();
    EXPECT_EQ(Words(w, w + 5), Words({11, 12, 13, 14, 15}));
    // Registers 10-12 are read in one transaction. A difference of exactly one after the fault
    // therefore shows that registers 21-22 were not asked for.
    const auto before = sim.transactions("c");
    sim.fault("c", 1, kReadFault);
    EXPECT_EQ(klv3_get_trigger_regs_b(path, 0, &w[0], &w[1], &w[2], &w[3], &w[4]), -1);
    EXPECT_EQ(sim.transactions("c") - before, 1u);
}

// Starts from a record of zeros, so a table row names just the fields it is about and the rest are
// known to be 0.
Kelvane3_TriggerB trigger_b(std::function<void(Kelvane3_TriggerB &)> f) {
    Kelvane3_TriggerB r{};
    f(r);
    return r;
}

// Compares the bytes of the whole record, so a field added later is covered without a change here.
// This stands for field by field equality as long as the record has no padding between its fields.
bool same(const Kelvane3_TriggerB &a, const Kelvane3_TriggerB &b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST_F(Chan, TriggerBRecordsPackAndReadBackFieldForField) {
    // Both features are switched on because the rows below fill in the fast trigger and the
    // variable width fields, which are refused without them.
    ASSERT_GE(open(kDualDiff | kVarWidth), 0) << err();
    using Edit = std::function<void(Kelvane3_TriggerB &)>;
    const auto none = [](Kelvane3_TriggerB &) {};
    // A null record is not the same as a record of zeros: it stores a data delay of 56, and 56 <<
    // 14 is the 0xE0000 expected in the time A word. A zero record leaves that field 0, as the
    // other rows show.
    const struct {
        const char *name;
        bool null_record;
        Edit in;
        Words words; // thresholds, time A, time B, fast, time C
        Edit back;   // what reading back changes in the record
    } cases[] = {
        {"null record", true, none, {0, 0xE0000, 0, 0, 0}, [](auto &r) { r.data_delay = 56; }},
        {"thresholds, enable 1 and 2",
         false,
         [](auto &r) {
             // The two enable bits are stored apart: bit 0 of enable becomes bit 31 of the
             // thresholds word and bit 1 becomes bit 31 of time A. two_over_mode is kept as one
             // bit, so 5 is stored as 1 << 30 and reads back as 1.
             r.arm_thres = 0x3FF, r.end_thres = 1, r.rearm_thres = 0x200, r.two_over_mode = 5;
             r.enable = 3;
         },
         {0x3FF | 1u << 10 | 0x200u << 20 | 1u << 30 | 1u << 31, 1u << 31, 0, 0, 0},
         [](auto &r) { r.two_over_mode = 1; }},
        {"enable bit 1 alone", false, [](auto &r) { r.enable = 2; }, {0, 1u << 31, 0, 0, 0}, none},
        {"time A",
         false,
         [](auto &r) {
             // The fields lie next to each other from bit 0 up, seven bits each for the first
             // four. sep1 is at its top value 127 right beside sep2 = 1, so a spill from one into
             // the other would change the word.
             r.sep1 = 127, r.sep2 = 1, r.data_delay = 0x55, r.event_time = 0x40, r.avemode = 3;
             r.disable_split = 1;
         },
         {0, 127 | 1u << 7 | 0x55u << 14 | 0x40u << 21 | 3u << 28 | 1u << 30, 0, 0, 0},
         none},
        {"time B, scaled mode 1",
         false,
         [](auto &r) {
             // Scaled mode 1 reads back as 9 and mode 2, in the next row, as 8. The 8 comes from
             // bit 31, which both modes set, and the 1 from a further bit that mode 1 sets as
             // well.
             r.over_thres_delay = 31, r.over_thres_stretch = 0x21, r.over_thres_trim = 17;
             r.enb_otd_split = 1, r.scaled_thres_mode = 1;
         },
         {0, 0, 31 | 0x21u << 8 | 17u << 16 | 1u << 29 | 1u << 30 | 1u << 31, 0, 0},
         [](auto &r) { r.scaled_thres_mode = 9; }},
        {"scaled mode 2",
         false,
         [](auto &r) { r.scaled_thres_mode = 2; },
         {0, 0, 1u << 31, 0, 0},
         [](auto &r) { r.scaled_thres_mode = 8; }},
        {"fast trigger",
         false,
         [](auto &r) {
             // Any non-zero enb_fast_otd counts as on, so 4 reads back as 1. The two flags of this
             // row end up in different registers, one in bit 31 of the fast word and one in bit 7
             // of time C. With the fast trigger off, the next row shows its fields stored as 0.
             r.enb_fast_otd = 4, r.fast_avemode = 2, r.fast_sep1 = 31, r.fast_align = 9;
             r.fast_arm_thres = 0x155, r.fast_end_thres = 0x3FF, r.enb_fast_diff2 = 1;
         },
         {0, 0, 0, 2 | 31u << 2 | 9u << 7 | 0x155u << 11 | 0x3FFu << 21 | 1u << 31, 1u << 7},
         [](auto &r) { r.enb_fast_otd = 1; }},
        {"fast fields without the fast trigger",
         false,
         [](auto &r) { r.fast_sep1 = 3, r.fast_arm_thres = 9, r.enb_fast_diff2 = 1; },
         {0, 0, 0, 0, 0},
         [](auto &r) { r.fast_sep1 = 0, r.fast_arm_thres = 0, r.enb_fast_diff2 = 0; }},
        {"variable width",
         false,
         [](auto &r) {
             // The delay takes bits 1-5, so 31 fills it right up to the flag in bit 6.
             // enb_split_touching is a single bit and 2 reads back as 1. Without
             // enb_variable_width both are stored as 0, which the following row checks.
             r.enb_variable_width = 1, r.variable_width_delay = 31, r.enb_split_touching = 2;
         },
         {0, 0, 0, 0, 1 | 31u << 1 | 1u << 6},
         [](auto &r) { r.enb_split_touching = 1; }},
        {"variable width fields without it",
         false,
         [](auto &r) { r.variable_width_delay = 7, r.enb_split_touching = 1; },
         {0, 0, 0, 0, 0},
         [](auto &r) { r.variable_width_delay = 0, r.enb_split_touching = 0; }},
        {"combined not kept",
         false,
         [](auto &r) { r.arm_thres = 5, r.sep1 = 1, r.avemode = 1, r.combined = 1; },
         {5, 1 | 1u << 28, 0, 0, 0},
         [](auto &r) { r.combined = 0; }},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const Kelvane3_TriggerB in = trigger_b(k.in);
        ASSERT_EQ(klv3_set_trigger_b(path, 1, k.null_record ? nullptr : &in), 0) << err();
        // Put together in the order the table uses: thresholds, time A, time B, fast, time C. They
        // come from two separate groups of registers, 10-12 and 21-22.
        const Words got{reg(1, 10)[0], reg(1, 11)[0], reg(1, 12)[0], reg(1, 21)[0], reg(1, 22)[0]};
        EXPECT_EQ(got, k.words);
        // The expected record is the input with the row's edit on top, so the rows state just the
        // differences: flags reduced to 1, dropped fields back to 0, and the default delay of the
        // null record.
        Kelvane3_TriggerB expect = in;
        k.back(expect);
        Kelvane3_TriggerB out;
        // Filled with a pattern first, so a field that the getter forgets to set does not pass as
        // 0 by luck.
        std::memset(&out, 0x5A, sizeof out);
        ASSERT_EQ(klv3_get_trigger_b(path, 1, &out), 0) << err();
        EXPECT_TRUE(same(out, expect));
    }
    // A value past its field is refused, naming it, and nothing is written
    // (never cut to another value).
    const struct {
        // Most values would turn into a plausible other one if they were cut to their field: 0x405
        // & 0x3FF is 5, 0x81 & 0x7F is 1, and enable 4 & 3 would be 0, switching the trigger off.
        // The last row turns the fast trigger on because its thresholds reach the card only then.
        Edit in;
        const char *text;
    } refused[] = {
        {[](auto &r) { r.arm_thres = 0x405; }, "arm threshold 1029 is outside 0..1023"},
        {[](auto &r) { r.end_thres = -1; }, "end threshold -1 is outside 0..1023"},
        {[](auto &r) { r.sep1 = 0x81; }, "sep1 129 is outside 0..127"},
        {[](auto &r) { r.avemode = 5; }, "averaging mode 5 is outside 0..3"},
        {[](auto &r) { r.over_thres_stretch = 67; }, "over threshold stretch 67 is outside 0..63"},
        {[](auto &r) { r.data_delay = 135; }, "data delay (less 3) 135 is outside 0..127"},
        {[](auto &r) { r.enable = 4; }, "enable 4 is outside 0..3"},
        {[](auto &r) { r.enb_fast_otd = 1, r.fast_arm_thres = 1024; },
         "fast-arm 1024 is outside 0..1023"},
    };
    for (const auto &k : refused) {
        SCOPED_TRACE(k.text);
        mark(10, 3);
        mark(21, 2);
        const Kelvane3_TriggerB in = trigger_b(k.in);
        // Asked for every channel, so the two checks below also catch a setter that writes some
        // channels before it notices the bad value.
        EXPECT_EQ(klv3_set_trigger_b(path, -1, &in), -1);
        EXPECT_EQ(err(), std::string("klv3_set_trigger_b: ") + k.text);
        EXPECT_TRUE(unmarked_nowhere(10, 3));
        EXPECT_TRUE(unmarked_nowhere(21, 2));
    }
    // Every channel.
    const Kelvane3_TriggerB e3 = trigger_b([](auto &r) { r.enable = 3; });
    ASSERT_EQ(klv3_set_trigger_b(path, -1, &e3), 0) << err();
    for (int ch = 0; ch < kChans; ++ch) EXPECT_EQ(reg(ch, 11)[0], 1u << 31) << ch;
}

// Each refused row runs on firmware that has the other of the two features, so a setter testing
// the wrong feature bit would let the record through. The last two rows give each record the
// feature it needs.
TEST_F(Chan, TriggerBRefusesWhatTheFirmwareLacksBeforeWriting) {
    const Kelvane3_TriggerB fast = trigger_b([](auto &r) { r.enb_fast_otd = 1; });
    const Kelvane3_TriggerB wide = trigger_b([](auto &r) { r.enb_variable_width = 1; });
    const struct {
        std::uint32_t w1;
        const Kelvane3_TriggerB *rec;
        int chan;
        const char *text; // null: accepted
    } cases[] = {
        {kVarWidth, &fast, 2,
         " klv3_set_trigger_b: Requested fast otd on channel 2, but it is not supported"},
        {kDualDiff, &wide, -1,
         " klv3_set_trigger_b: Requestedvariable width CFD on channel -1, but it is not "
         "supported"},
        {kDualDiff, &fast, -1, nullptr},
        {kVarWidth, &wide, 2, nullptr},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << k.w1);
        // Features are taken over when the card is opened, so each row needs a card of its own.
        ASSERT_GE(open(k.w1), 0) << err();
        mark(10, 3);
        mark(21, 2);
        if (k.text) {
            EXPECT_EQ(klv3_set_trigger_b(path, k.chan, k.rec), -1);
            EXPECT_EQ(err(), k.text);
            EXPECT_TRUE(unmarked_nowhere(10, 3));
            EXPECT_TRUE(unmarked_nowhere(21, 2));
        } else {
            EXPECT_EQ(klv3_set_trigger_b(path, k.chan, k.rec), 0) << err();
            // It is enough here that the words were written, as their exact layout is covered by
            // the packing test above. Channel 2 is looked at because both accepted rows, the one
            // for channel 2 and the one for every channel, include it.
            EXPECT_NE(reg(2, 21, 2), Words(2, kMark));
        }
    }
}

TEST_F(Chan, TriggerCRecordsPackAndReadBack) {
    ASSERT_GE(open(0), 0) << err();
    Kelvane3_TriggerC full{};
    // Neighbouring fields get different patterns, so a wrong shift changes the words.
    // use_det_reset_c = 3 and ignore_near_glitch = 8 are deliberately more than 1, since both are
    // stored as one bit.
    full.over_thres_servo_delay = 0x15, full.over_thres_servo_stretch = 0x2A;
    full.over_thres_servo_trim = 9, full.min_width = 0x41, full.use_det_reset_b = 0;
    full.use_det_reset_c = 3, full.arm_thres = 0x123, full.end_thres = 0x3FF, full.sep1 = 0x7F;
    full.avemode = 2, full.two_over_mode = 1, full.enb_negative = 0, full.ignore_near_glitch = 8;
    // What reading back gives: the two flags above come back as 1 and the other fields unchanged.
    Kelvane3_TriggerC full_back = full;
    full_back.use_det_reset_c = 1, full_back.ignore_near_glitch = 1;
    const Kelvane3_TriggerC zero{};
    const struct {
        const char *name;
        const Kelvane3_TriggerC *in;
        Words words;
        Kelvane3_TriggerC back;
    } cases[] = {
        {"null record", nullptr, {0, 0}, zero},
        {"every field",
         &full,
         {0x15 | 0x2Au << 8 | 9u << 16 | 0x41u << 21 | 1u << 31,
          0x123 | 0x3FFu << 10 | 0x7Fu << 20 | 2u << 27 | 1u << 29 | 1u << 31},
         full_back},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        mark(13, 2);
        ASSERT_EQ(klv3_set_trigger_c(path, 3, k.in), 0) << err();
        EXPECT_EQ(reg(3, 13, 2), k.words);
        Kelvane3_TriggerC out;
        std::memset(&out, 0x5A, sizeof out);
        ASSERT_EQ(klv3_get_trigger_c(path, 3, &out), 0) << err();
        EXPECT_EQ(std::memcmp(&out, &k.back, sizeof out), 0);
    }
    // Past their fields: refused, nothing written.
    Kelvane3_TriggerC trim{}, sep{};
    // 0x1F is one bit wider than the four bit trim and would be cut to 15, and the separation 0x83
    // below would be cut to 3. Both have to be refused with the value as it was given.
    trim.over_thres_servo_trim = 0x1F;
    sep.sep1 = 0x80 | 3;
    mark(13, 2);
    EXPECT_EQ(klv3_set_trigger_c(path, 3, &trim), -1);
    EXPECT_EQ(err(), "klv3_set_trigger_c: servo trim 31 is outside 0..15");
    EXPECT_EQ(klv3_set_trigger_c(path, 3, &sep), -1);
    EXPECT_EQ(err(), "klv3_set_trigger_c: separation 131 is outside 0..127");
    EXPECT_TRUE(unmarked_nowhere(13, 2));
    // use_det_reset_b is 0 in the full record, so its bit is checked on its own: bit 30 of
    // register 13 must read back as that flag and leave use_det_reset_c at 0.
    sim.regpoke("c", 0, 0, 13, {1u << 30});
    Kelvane3_TriggerC out{};
    ASSERT_EQ(klv3_get_trigger_c(path, 0, &out), 0) << err();
    EXPECT_EQ(out.use_det_reset_b, 1);
    EXPECT_EQ(out.use_det_reset_c, 0);
}

TEST_F(Chan, RingingSubtraction) {
    const struct {
        std::uint32_t w1;
        double scale_a;
        int delay_a;
        double scale_b;
        int delay_b;
        int rc;
        bool written;
        // Each half of the word holds scale * 2048 in its low 11 bits and delay - 3 in the 5 bits
        // above, with filter B in the upper half. Scale 0.5 with delay 10 gives 1024 | 7 << 11.
        // Delays 3 and 34 are both accepted and fill the field from 0 to 31.
        std::uint32_t word;
        const char *text;
        // The getter does not restore the sign: -0.5 is stored as -1024 cut to 11 bits, which is
        // 1024, and comes back as +0.5. Scales are also rounded to the step, so 0.00097 (1.98
        // steps) comes back as 1/2048. Refused rows do not use these columns.
        double back_a, back_b;
        int back_delay_a, back_delay_b;
    } cases[] = {
        // A delay whose scale is 0 is stored as 3.
        {kRinging, 0.5, 10, 0.0, 99, 0, true, 1024 | 7u << 11, nullptr, 0.5, 0.0, 10, 3},
        {kRinging, 0.25, 3, 0.75, 34, 0, true, 512 | 1536u << 16 | 31u << 27, nullptr, 0.25, 0.75,
         3, 34},
        // Truncated toward zero, cut to 11 bits.
        {kRinging, 0.00097, 4, -0.5, 4, 0, true, 1 | 1u << 11 | 1024u << 16 | 1u << 27, nullptr,
         1.0 / 2048, 0.5, 4, 4},
        {kRinging, 0.5, 35, 0.0, 3, -1, false, 0,
         " klv3_set_trigger_b_ringing: delay_a=35 not in range 3 < delay < 34", 0, 0, 0, 0},
        {kRinging, 0.0, 35, 0.1, 2, -1, false, 0,
         " klv3_set_trigger_b_ringing: delay_b=2 not in range 3 < delay < 34", 0, 0, 0, 0},
        // The field's ends; past them (or not a number) a scale is refused
        // before anything is written, instead of being cut to another one.
        {kRinging, 2047.0 / 2048, 3, -1024.9 / 2048, 3, 0, true, 2047 | 1024u << 16, nullptr,
         2047.0 / 2048, 0.5, 3, 3},
        {kRinging, 1.0, 10, 0.0, 3, -1, false, 0,
         "klv3_set_trigger_b_ringing: scale_a=1 not in range -0.5 <= scale < 1", 0, 0, 0, 0},
        {kRinging, 0.25, 10, -0.6, 3, -1, false, 0,
         "klv3_set_trigger_b_ringing: scale_b=-0.6 not in range -0.5 <= scale < 1", 0, 0, 0, 0},
        {kRinging, 1e300, 10, 0.0, 3, -1, false, 0,
         "klv3_set_trigger_b_ringing: scale_a=1e+300 not in range -0.5 <= scale < 1", 0, 0, 0, 0},
        {kRinging, std::numeric_limits<double>::quiet_NaN(), 10, 0.0, 3, -1, false, 0,
         "klv3_set_trigger_b_ringing: scale_a=nan not in range -0.5 <= scale < 1", 0, 0, 0, 0},
        {kRinging, 0.0, 3, -std::numeric_limits<double>::infinity(), 3, -1, false, 0,
         "klv3_set_trigger_b_ringing: scale_b=-inf not in range -0.5 <= scale < 1", 0, 0, 0, 0},
        // Without the feature a non-zero scale is refused with nothing
        // written; zero scales (the filter off) are written.
        {0, 0.0, 3, 0.5, 4, -1, false, 0,
         "klv3_set_trigger_b_ringing: Ringing subtraction requested but firmware does not support "
         "it",
         0, 0, 0, 0},
        {0, 0.0, 20, 0.0, 20, 0, true, 0, nullptr, 0.0, 0.0, 3, 3},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message()
                     << k.scale_a << " " << k.delay_a << " " << k.scale_b << " " << k.delay_b);
        ASSERT_GE(open(k.w1), 0) << err();
        mark(15);
        // A delay is checked only together with a non-zero scale. That is why the row with scale_a
        // 0 and delay_a 35 is refused for delay_b, and why delay 20 with scale 0 is accepted and
        // stored as 3.
        EXPECT_EQ(klv3_set_trigger_b_ringing(path, -1, k.scale_a, k.delay_a, k.scale_b, k.delay_b),
                  k.rc);
        if (k.text) {
            EXPECT_EQ(err(), k.text);
        }
        for (int ch = 0; ch < kChans; ++ch)
            EXPECT_EQ(reg(ch, 15)[0], k.written ? k.word : kMark) << ch;
        if (k.rc != 0) continue;
        double a = -1, b = -1;
        int da = -1, db = -1;
        ASSERT_EQ(klv3_get_trigger_b_ringing(path, 1, &a, &da, &b, &db), 0) << err();
        // Every stored scale is a whole number of 2048ths, which a double holds exactly, so no
        // wider tolerance is needed.
        EXPECT_DOUBLE_EQ(a, k.back_a);
        EXPECT_DOUBLE_EQ(b, k.back_b);
        EXPECT_EQ(da, k.back_delay_a);
        EXPECT_EQ(db, k.back_delay_b);
    }
}

TEST_F(Chan, ResetDetectorBBitsChangeByReadModifyWrite) {
    ASSERT_GE(open(0), 0) << err();
    // The bits around the fields under test are set and the fields themselves are clear, so both a
    // lost neighbour and a missing change are visible in the word.
    sim.regpoke("c", 1, 0, 5, {0xFFFF0C00});
    sim.regpoke("c", 2, 0, 5, {0x12345678});
    // Shifts past their four bits and enables other than 0 and 1 are
    // refused before the word is read.
    const auto before = sim.transactions("c");
    EXPECT_EQ(klv3_set_diff_baseline_shifts_offset(path, 1, 0x13, 0xA), -1);
    EXPECT_EQ(err(), "klv3_set_diff_baseline_shifts_offset: negative shift 19 is outside 0..15");
    EXPECT_EQ(klv3_enable_diff_baseline(path, 1, 3), -1);
    EXPECT_EQ(err(), "klv3_enable_diff_baseline: enable bit 3 is outside 0..1");
    EXPECT_EQ(klv3_enable_trigc_magic(path, 1, 2), -1);
    EXPECT_EQ(sim.transactions("c"), before);
    EXPECT_EQ(reg(1, 5)[0], 0xFFFF0C00u);
    // The first shift goes to bits 0-3 and the second to bits 4-7, so 0x3 and 0xA turn the low
    // byte 0x00 into 0xA3. The two enables that follow set bit 8 (0x0C becomes 0x0D) and bit 9
    // (0x0D becomes 0x0F).
    ASSERT_EQ(klv3_set_diff_baseline_shifts_offset(path, 1, 0x3, 0xA), 0) << err();
    EXPECT_EQ(reg(1, 5)[0], 0xFFFF0CA3u);
    ASSERT_EQ(klv3_enable_diff_baseline(path, 1, 1), 0) << err();
    EXPECT_EQ(reg(1, 5)[0], 0xFFFF0DA3u);
    ASSERT_EQ(klv3_enable_trigc_magic(path, 1, 1), 0) << err();
    EXPECT_EQ(reg(1, 5)[0], 0xFFFF0FA3u);
    // Switching both off again has to give exactly the word from before they were switched on,
    // with the shifts still in place.
    ASSERT_EQ(klv3_enable_diff_baseline(path, 1, 0), 0) << err();
    ASSERT_EQ(klv3_enable_trigc_magic(path, 1, 0), 0) << err();
    EXPECT_EQ(reg(1, 5)[0], 0xFFFF0CA3u);
    EXPECT_EQ(reg(2, 5)[0], 0x12345678u);
    // These setters read the word before they change it, and a read needs one channel, so unlike
    // the plain setters they refuse -1 with the message of the read.
    EXPECT_EQ(klv3_enable_diff_baseline(path, -1, 1), -1);
    EXPECT_EQ(err(), "klv3_read_reg: illegal channel specified (-1)");
    // The read is the first transaction, so when it fails there is no word to modify and the
    // setter must stop without writing. The register keeps its old value.
    sim.fault("c", 1, kReadFault);
    EXPECT_EQ(klv3_enable_trigc_magic(path, 2, 1), -1);
    EXPECT_EQ(reg(2, 5)[0], 0x12345678u);
}

// Names for the thirteen integer arguments of klv3_set_xtk_corr, all 0 unless a test sets them, so
// a table row shows just what matters to it.
struct Xtk {
    int len = 0, pre_samples = 0, min_eng = 0, max_delete = 0, delete_mode = 0,
        enb_servo_delete_trig_b = 0, servo_max_delete = 0, servo_delete = 0, del_min_agg = 0,
        disable_split = 0, servo_pre_time = 0, servo_stretch = 0, discard_flags = 0;
    // All arguments are plain integers, so the compiler would not notice two of them swapped.
    // Their order here has to follow the declaration of klv3_set_xtk_corr.
    int set(int path, int chan) const {
        return klv3_set_xtk_corr(path, chan, len, pre_samples, min_eng, max_delete, delete_mode,
                                 enb_servo_delete_trig_b, servo_max_delete, servo_delete,
                                 del_min_agg, disable_split, servo_pre_time, servo_stretch,
                                 discard_flags);
    }
};

Xtk xtk(std::function<void(Xtk &)> f) {
    Xtk x;
    f(x);
    return x;
}

TEST_F(Chan, CrosstalkCorrectionWords) {
    // The numeric fields are at the largest value accepted, so each one touches its neighbours in
    // the words. enb_servo_delete_trig_b = 9 is a flag and adds just bit 3 of register 27.
    const auto full = xtk([](Xtk &x) {
        x.len = 127, x.pre_samples = 63, x.min_eng = 1023, x.max_delete = 255, x.delete_mode = 4;
        x.enb_servo_delete_trig_b = 9, x.servo_max_delete = 0xFF, x.servo_delete = 4;
        x.del_min_agg = 1023, x.disable_split = 1, x.servo_pre_time = 31, x.servo_stretch = 63;
        x.discard_flags = 0x7FF;
    });
    const struct {
        const char *name;
        std::uint32_t w1;
        Xtk x;
        // In register 9, bit 0 says that the shape is on, followed by len at bit 1, pre_samples at
        // bit 8, min_eng at bit 14 and max_delete at bit 24. A non-zero len switches the shape on
        // and a non-zero max_delete the deletion, and each part is stored as 0 while it is off.
        Words abc; // registers 9, 27, 23
    } cases[] = {
        {"nothing enabled needs no feature",
         0,
         xtk([](Xtk &x) {
             // With len and max_delete both 0, pre_samples 99, min_eng 5000 and delete_mode 9 are
             // neither checked nor stored, though all are out of range. disable_split and the
             // servo and discard fields are written regardless: 2 counts as on and sets bit 31 of
             // register 27.
             x.pre_samples = 99, x.min_eng = 5000, x.delete_mode = 9, x.disable_split = 2;
             x.servo_pre_time = 1, x.servo_stretch = 1, x.discard_flags = 0x40;
         }),
         {0, 1u << 31 | 1u << 26, 1u << 11 | 0x40}},
        {"every field at its top",
         kXtk,
         full,
         {1 | 127u << 1 | 63u << 8 | 1023u << 14 | 255u << 24,
          4 | 8 | 4u << 4 | 0xFFu << 8 | 1023u << 16 | 31u << 26 | 1u << 31, 63u << 11 | 0x7FF}},
        {"shape alone",
         kXtk,
         xtk([](Xtk &x) { x.len = 1, x.pre_samples = 1, x.delete_mode = 7; }),
         {1 | 1u << 1 | 1u << 8, 0, 0}},
        {"deletion alone",
         kXtk,
         xtk([](Xtk &x) { x.max_delete = 1, x.delete_mode = 1, x.len = 0, x.pre_samples = 0; }),
         {1u << 24, 1, 0}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_GE(open(k.w1), 0) << err();
        ASSERT_EQ(k.x.set(path, -1), 0) << err();
        for (int ch = 0; ch < kChans; ++ch)
            EXPECT_EQ((Words{reg(ch, 9)[0], reg(ch, 27)[0], reg(ch, 23)[0]}), k.abc) << ch;
    }
}

TEST_F(Chan, CrosstalkCorrectionRefusalsWriteNothing) {
    // Starts from a shape that would be accepted, so the one field a row changes is the sole
    // reason for the refusal. The helper below does the same for deletion.
    const auto shape = [](std::function<void(Xtk &)> f) {
        return xtk([&](Xtk &x) {
            x.len = 10, x.pre_samples = 5;
            f(x);
        });
    };
    const auto del = [](std::function<void(Xtk &)> f) {
        return xtk([&](Xtk &x) {
            x.max_delete = 10, x.delete_mode = 2;
            f(x);
        });
    };
    const auto keep = [](Xtk &) {};
    const std::string p = "klv3_set_xtk_corr: ";
    const struct {
        std::uint32_t w1;
        // The rows with no feature at all and just a servo or discard field set show that these
        // ranges are checked even when neither shape nor deletion is on. An uncut 0x1AB matters
        // too: cut to eight bits it would pass as 171.
        Xtk x;
        std::string text;
    } cases[] = {
        {0, shape(keep), p + "Enables Crosstalk correction, but firmware does not support it"},
        {0, del(keep),
         p + "Enables Crosstalk noise trigger deletion, but firmware does not "
             "support it"},
        {kXtk, shape([](Xtk &x) { x.len = 128; }), p + "invalid shape length 128, expected 1..127"},
        {kXtk, shape([](Xtk &x) { x.len = -1; }), p + "invalid shape length -1, expected 1..127"},
        {kXtk, shape([](Xtk &x) { x.pre_samples = 0; }),
         p + "invalid shape pre_samples 0, expected 1..63"},
        {kXtk, shape([](Xtk &x) { x.pre_samples = 64; }),
         p + "invalid shape pre_samples 64, expected 1..63"},
        {kXtk, shape([](Xtk &x) { x.min_eng = 1024; }),
         p + "invalid minimum aggressor height 1024 ADUs, expected 0..1023"},
        {kXtk, del([](Xtk &x) { x.max_delete = 256; }), ""},
        {kXtk, del([](Xtk &x) { x.delete_mode = 0; }),
         p + "invalid noise event delete mode 0 , expected 1..4"},
        {kXtk, del([](Xtk &x) { x.delete_mode = 5; }),
         p + "invalid noise event delete mode 5 , expected 1..4"},
        {kXtk, del([](Xtk &x) { x.del_min_agg = 1024; }),
         p + "invalid minimum aggressor size for coincident aggressort check 1024 , expected "
             "0..1023"},
        {kXtk, del([](Xtk &x) { x.servo_delete = 5; }),
         p + "invalid Servo OTD event delete mode 5 , expected 0..4"},
        // Fields the setter used to cut to their bits.
        {kXtk, del([](Xtk &x) { x.servo_max_delete = 0x1AB; }),
         p + "servo maximum deleted events 427 is outside 0..255"},
        {0, xtk([](Xtk &x) { x.servo_pre_time = 33; }), p + "servo pre time 33 is outside 0..31"},
        {0, xtk([](Xtk &x) { x.servo_stretch = 64; }), p + "servo stretch 64 is outside 0..63"},
        {0, xtk([](Xtk &x) { x.discard_flags = 0x800; }),
         p + "discard flags 2048 is outside 0..2047"},
        // The checks come in order: the delete mode before the others.
        {kXtk, del([](Xtk &x) { x.delete_mode = 0, x.servo_delete = 9; }),
         p + "invalid noise event delete mode 0 , expected 1..4"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.text);
        ASSERT_GE(open(k.w1), 0) << err();
        // Registers 9, 27 and 23 hold the three words of one setting, and a refusal must leave all
        // of them alone, since a half written set would mix old and new values.
        for (int off : {9, 23, 27}) mark(off);
        EXPECT_EQ(k.x.set(path, -1), -1);
        if (!k.text.empty()) {
            EXPECT_EQ(err(), k.text);
        }
        for (int off : {9, 23, 27}) EXPECT_TRUE(unmarked_nowhere(off)) << off;
    }
    // A setting of all zeros is valid and needs no feature, so these two calls can fail just for
    // the channel and for the path. KLV3_NUM_PATHS is one past the last path.
    EXPECT_EQ(Xtk{}.set(path, kChans), -1);
    EXPECT_EQ(err(), "klv3_set_xtk_corr: illegal channel specified (4)");
    EXPECT_EQ(Xtk{}.set(KLV3_NUM_PATHS, 0), -2);
    EXPECT_EQ(err(), "klv3_set_xtk_corr: invalid path 34");
}

// A failing write of any of the three words is the answer, though the
// others are still written; for every channel the last channel answers.
TEST_F(Chan, CrosstalkCorrectionAnswersItsFirstFailingWrite) {
    ASSERT_GE(open(kXtk), 0) << err();
    const Xtk x = xtk([](Xtk &v) { v.len = 2, v.pre_samples = 2, v.servo_stretch = 1; });
    // The setter writes register 9, then 27 (0x1b), then 23 (0x17), so the number of the failing
    // transaction picks the word that is lost and the offset in the message.
    for (int failing = 1; failing <= 3; ++failing) {
        SCOPED_TRACE(failing);
        for (int off : {9, 23, 27}) mark(off);
        sim.fault("c", failing, "nack");
        EXPECT_EQ(x.set(path, 2), -5);
        EXPECT_EQ(err(), "klv3_write_reg: at offset 0x" +
                             std::string(failing == 1   ? "9"
                                         : failing == 2 ? "1b"
                                                        : "17") +
                             " array of values: returns -5");
        const Words got{reg(2, 9)[0], reg(2, 27)[0], reg(2, 23)[0]};
        // Exactly the failing word may still hold the mark. This works for register 27 too, whose
        // new value is 0 here, because 0 differs from the mark.
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(got[static_cast<std::size_t>(i)] == kMark, i + 1 == failing) << i;
    }
    sim.fault("c", 1, "nack"); // channel 0's first word
    // The failure on channel 0 is not reported: the later channels succeed and the answer is the
    // last one's, 0. Channel 0 still holds the mark from the last round of the loop, while channel
    // 3 has its new word.
    EXPECT_EQ(x.set(path, -1), 0);
    EXPECT_EQ(reg(0, 9)[0], kMark);
    EXPECT_EQ(reg(3, 9)[0], 1 | 2u << 1 | 2u << 8);
}

// The same calls run on both kinds of firmware. The setters write the registers either way, but
// the getters answer from the card with hardware scalers and from values kept by the library with
// software scalers.
TEST_F(Chan, WindowsAndGoodThresholdOnHardwareAndSoftwareScalers) {
    for (std::uint32_t w2 : {0u, kSoftScalers}) {
        const bool soft = w2 != 0;
        SCOPED_TRACE(soft ? "software scalers" : "hardware scalers");
        ASSERT_GE(open(0, w2), 0) << err();
        ASSERT_EQ(klv3_get_has_soft_scalers(path), soft ? 1 : 0);
        // Register 24 holds window 0, register 25 window 1 and register 26 the good threshold. A
        // window has its low limit at bit 0 and its high limit at bit 16.
        mark(24, 3);
        // low above high is accepted.
        ASSERT_EQ(klv3_set_window(path, -1, 1, 100, 50), 0) << err();
        ASSERT_EQ(klv3_set_window(path, 2, 0, 0, 4095), 0) << err();
        ASSERT_EQ(klv3_set_good_thres(path, -1, 4095), 0) << err();
        ASSERT_EQ(klv3_set_good_thres(path, 3, 7), 0) << err();
        for (int ch = 0; ch < kChans; ++ch) {
            // Window 0 was set on channel 2 alone, so the other channels must still show the mark
            // there, which also proves that setting window 1 does not touch window 0. Channel 3
            // differs just in its threshold.
            EXPECT_EQ(reg(ch, 24, 3),
                      (Words{ch == 2 ? 4095u << 16 : kMark, 100 | 50u << 16, ch == 3 ? 7u : 4095u}))
                << ch;
        }
        std::uint32_t lo = 1, hi = 1, thr = 1;
        ASSERT_EQ(klv3_get_window(path, 1, 1, &lo, &hi), 0) << err();
        EXPECT_EQ(Words({lo, hi}), Words({100, 50}));
        ASSERT_EQ(klv3_get_good_thres(path, 3, &thr), 0) << err();
        EXPECT_EQ(thr, 7u);

        // Refusals write nothing.
        const struct {
            // Stored as a callable so that each call runs inside the loop below, directly before
            // its message is read. Made while the table is built, the calls would leave just the
            // last message. A refused call for every channel names the last channel, 3.
            std::function<int()> call;
            std::string text;
        } refused[] = {
            {[&] { return klv3_set_window(path, 1, 1, 0, 4096); },
             "klv3_set_window: invalid limits on path=" + std::to_string(path) +
                 ", chan=1: low=0, high=4096, expected 0..4095"},
            {[&] { return klv3_set_window(path, -1, 0, -1, 5); },
             "klv3_set_window: invalid limits on path=" + std::to_string(path) +
                 ", chan=3: low=-1, high=5, expected 0..4095"},
            {[&] { return klv3_set_window(path, 1, 2, 1, 2); },
             "klv3_set_window: invalid window 2"},
            {[&] { return klv3_set_window(path, 4, 0, 1, 2); },
             "klv3_set_window: illegal channel specified (4)"},
            {[&] { return klv3_set_good_thres(path, 1, 4096); },
             "klv3_set_good_thres: invalid threshold on path=" + std::to_string(path) +
                 ", chan=1: threshold=4096, expected 0..4095"},
            {[&] { return klv3_set_good_thres(path, 4, 1); },
             "klv3_set_good_thres: illegal channel specified (4)"},
        };
        for (const auto &r : refused) {
            EXPECT_EQ(r.call(), -1);
            EXPECT_EQ(err(), r.text);
        }
        // Channel 1 was the target of several refused calls and must still hold what was set
        // before them. The getter is asked as well, because with software scalers it would reveal
        // a changed copy in the library that the register does not show.
        EXPECT_EQ(reg(1, 25, 2), (Words{100 | 50u << 16, 4095}));
        EXPECT_EQ(klv3_get_window(path, 1, 1, &lo, &hi), 0);
        EXPECT_EQ(Words({lo, hi}), Words({100, 50}));

        // A changed hardware word shows only without software scalers.
        sim.regpoke("c", 1, 0, 25, {0x00200010});
        sim.regpoke("c", 3, 0, 26, {99});
        ASSERT_EQ(klv3_get_window(path, 1, 1, &lo, &hi), 0) << err();
        EXPECT_EQ(Words({lo, hi}), soft ? Words({100, 50}) : Words({0x10, 0x20}));
        ASSERT_EQ(klv3_get_good_thres(path, 3, &thr), 0) << err();
        EXPECT_EQ(thr, soft ? 7u : 99u);
        EXPECT_EQ(klv3_get_window(path, 1, 2, &lo, &hi), -1);
        EXPECT_EQ(err(),
                  soft ? "klv3_get_window: invalid win 2" : "klv3_get_window: invalid window 2");
        // The two kinds of scalers check the channel in different places, so the same illegal
        // channel 4 answers -6 or -1. An invalid path is refused alike for both.
        EXPECT_EQ(klv3_get_window(path, 4, 0, &lo, &hi), soft ? -6 : -1);
        EXPECT_EQ(klv3_get_window(-1, 0, 0, &lo, &hi), -2);
        EXPECT_EQ(err(), "klv3_get_window: invalid path -1");
        EXPECT_EQ(klv3_get_good_thres(40, 0, &thr), -2);
        EXPECT_EQ(err(), "klv3_get_good_thres: invalid path 40");
    }
    EXPECT_EQ(klv3_set_window(-3, 0, 0, 1, 2), -2);
    EXPECT_EQ(err(), "klv3_set_window: invalid path -3");
    EXPECT_EQ(klv3_set_good_thres(-3, 0, 1), -2);
    EXPECT_EQ(err(), "klv3_set_good_thres: invalid path -3");
}

// Internal events (enable) and external ones (rise or fall) exclude each other, and each kind
// stores its own fields: the period goes into the word just for internal events and ttl3 just for
// external ones.
TEST_F(Chan, CalibrationEventModes) {
    ASSERT_GE(open(0), 0) << err();
    const std::string p = "klv3_set_cal_events: ";
    const struct {
        // For internal events the word is 1, the period from bit 1 and avoid in bit 31, so period
        // 100 with avoid gives 1 | 100 << 1 | 1 << 31 and the ttl3 given there leaves no trace.
        // For external events the flags fill bits 28-31, and the period 77 is dropped.
        int enable, period, avoid, rise, fall, ttl3;
        std::uint32_t word;
        std::string text; // non-empty: refused
    } cases[] = {
        {1, 100, 1, 0, 0, 1, 1 | 100u << 1 | 1u << 31, ""},
        {1, 16383, 0, 0, 0, 0, 1 | 16383u << 1, ""},
        {1, 16384, 0, 0, 0, 0, 0, p + "out of range period 16384, expected 0...16383"},
        {1, -1, 0, 0, 0, 0, 0, p + "out of range period -1, expected 0...16383"},
        {1, 5, 0, 1, 0, 0, 0,
         p + "Please enable at most one of internal or external calibration events, not both"},
        {1, 5, 0, 0, 1, 0, 0,
         p + "Please enable at most one of internal or external calibration events, not both"},
        {0, 77, 1, 1, 1, 1, 0xF0000000, ""},
        {0, 0, 0, 0, 1, 0, 1u << 28, ""},
        {0, 0, 0, 1, 0, 1, 1u << 30 | 1u << 29, ""},
        {0, 50, 1, 0, 0, 1, 0, ""}, // avoid alone writes 0
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(testing::Message() << k.enable << " " << k.period << " " << k.rise << k.fall);
        mark(16);
        const int rc =
            klv3_set_cal_events(path, -1, k.enable, k.period, k.avoid, k.rise, k.fall, k.ttl3);
        if (k.text.empty()) {
            EXPECT_EQ(rc, 0) << err();
            for (int ch = 0; ch < kChans; ++ch) EXPECT_EQ(reg(ch, 16)[0], k.word) << ch;
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(err(), k.text);
            EXPECT_TRUE(unmarked_nowhere(16));
        }
    }
    mark(16);
    // One channel alone: 1 | 3 << 1 is 7 on channel 2, while channel 1 keeps the mark.
    ASSERT_EQ(klv3_set_cal_events(path, 2, 1, 3, 0, 0, 0, 0), 0) << err();
    EXPECT_EQ(reg(2, 16)[0], 7u);
    EXPECT_EQ(reg(1, 16)[0], kMark);
}

} // namespace
