// What each scope stream carries, decoded from the selection words of a
// module's card records: display names, source and alternative, event marks
// and the places of analogue, digital and extra bits, for the Kelvane3, the
// Kelvane3 Mini and the Kelvane4 layouts.  Selections are set per hardware
// slot (Kelvane3: per stream) on card 1 of a two-card module.

#include "klv3/scope/kelvane3_scope_raw.h"
#include "scope_test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using scope_test::err;
using scope_test::Module;

// Using the second card makes a wrong record offset show up, since card 0 has no selection set.
constexpr int kCard = 1;

// One selection: the slot (Kelvane3: stream) whose source and alternative
// are set, and the channel nibble set with them.
struct Sel {
    // A nibble of 15 in chan is not a channel number but marks a charge-sharing source on the
    // Kelvane4 slots that support it.
    int slot, src, alt, chan;
};

// Added to failure messages, because the table rows have no names of their own. An empty list
// gives an empty string.
std::string sels_text(const std::vector<Sel> &sels) {
    std::string t;
    for (const Sel &s : sels)
        t += " [slot " + std::to_string(s.slot) + " src " + std::to_string(s.src) + " alt " +
             std::to_string(s.alt) + " chan " + std::to_string(s.chan) + "]";
    return t;
}

// A fresh module of the layout with the selections on card 1.
struct Selected {
    Module m;
    // Selections are applied in list order on top of a new module; slots that are not listed keep
    // what create left there.
    Selected(int layout, const std::vector<Sel> &sels) {
        m.create(2, 1200, layout);
        for (const Sel &s : sels) {
            // Layouts below 8 have the small header with one selection per stream, the others the
            // large header with one per hardware slot, so each needs its own setter.
            if (layout < 8)
                scope_test::set_k3(m.mod, kCard, s.slot, s.src, s.alt, s.chan);
            else
                scope_test::set_slot(m.mod, kCard, s.slot, s.src, s.alt, s.chan);
        }
    }
};

// The name depends on layout, slot, source and alternative together: source 15 is "IntPXR" on slot
// 0 of layout 12, "Time Frame" on slot 1 and has no name on slot 3.
TEST(ScopeDecode, StreamNames) {
    const struct {
        // The stream is the number passed to the call, while the selection sits in a slot, and the
        // two differ in the reduced layouts. Stream 1 of layout 9, stream 2 of layout 10 and
        // stream 3 of layout 11 all read slot 5. In layout 16 stream 3 reads slot 12; in layout 17
        // streams 6 and 7 read slots 12 and 13. Layouts 12 and 18 map one to one.
        int layout, stream;
        std::vector<Sel> sels;
        // Compared character by character, spacing and case included: layout 0 says "Time Frame",
        // layout 1 "Time frame".
        const char *name; // null: no name
    } cases[] = {
        // Kelvane3: stream 0 never shows the reset output.
        {0, 0, {{0, 0, 1, 0}}, "ADC Inp"},
        {0, 0, {{0, 1, 0, 0}}, "Digital"},
        {0, 0, {{0, 3, 0, 0}}, "All Reset Detector"},
        {0, 0, {{0, 4, 0, 0}}, "Invalid Src Sel"},
        {0, 2, {{2, 0, 1, 0}}, "Reset Det Out"},
        {0, 1, {{1, 3, 0, 0}}, "Hist Out"},
        {0, 3, {{3, 5, 0, 0}}, "Invalid Src Sel"},
        {0, 4, {{4, 3, 0, 0}}, "Gdet Diff"},
        {0, 4, {{4, 15, 0, 0}}, "IntPXR"},
        {0, 5, {{5, 15, 0, 0}}, "Time Frame"},
        {0, 5, {{5, 12, 0, 0}}, "Unused"},
        {1, 0, {}, "Digital"},
        {1, 1, {}, "Time frame"},
        {1, 9, {}, "ADC Inp"},
        // Kelvane3 Mini, by slot; slot 5 never shows the reset output.
        {12, 0, {{0, 15, 0, 0}}, "IntPXR"},
        {12, 1, {{1, 15, 0, 0}}, "Time Frame"},
        {12, 3, {{3, 15, 0, 0}}, nullptr},
        {12, 2, {{2, 11, 0, 0}}, "Run  Average"},
        {12, 4, {{4, 0, 1, 0}}, "Reset Det Out"},
        {12, 5, {{5, 0, 1, 0}}, "ADC Inp"},
        {12, 5, {{5, 8, 0, 0}}, "5 bit digital"},
        {9, 1, {{5, 9, 0, 0}}, "3 bit digital"},
        {11, 3, {{5, 15, 0, 0}}, "AllFineTime"},
        {10, 2, {{5, 1, 0, 0}}, "Unused"},
        // Kelvane4, by slot; slots 14 and 15 never show the reset output.
        {18, 13, {{13, 0, 1, 0}}, "Reset Det Out"},
        {18, 14, {{14, 0, 1, 0}}, "Unused"},
        {18, 15, {{15, 15, 0, 0}}, "AllFineTime"},
        {18, 13, {{13, 10, 0, 0}}, "2 bit digial"},
        {18, 12, {{12, 10, 0, 0}}, "Unused"},
        {18, 6, {{6, 4, 0, 0}}, "Xtk events to sub"},
        {18, 5, {{5, 15, 0, 0}}, "Not Impl"},
        {18, 0, {{0, 11, 0, 0}}, "Xtk Corrected"},
        {18, 1, {{1, 15, 0, 0}}, "Time Frame"},
        // Channel nibble 0xF: a charge-sharing source, on slots below 12.
        {18, 6, {{6, 11, 0, 15}}, "CShare Concentrater"},
        {18, 11, {{11, 0, 0, 15}}, "Chan 0 CShare Combiner"},
        {18, 12, {{12, 9, 0, 15}}, "4 bit digital"},
        {16, 3, {{12, 1, 0, 15}}, "TrigB Out"},
        {16, 2, {{2, 9, 0, 15}}, "Chan 9 CShare Combiner"},
        // The 8-stream layout: stream 6 (slot 12) tests nibble 6, stream 7
        // (slot 13) nothing.
        {17, 6, {{12, 3, 0, 0}, {6, 0, 0, 15}}, "Chan 3 CShare Combiner"},
        {17, 6, {{12, 8, 0, 15}}, "5 bit digital"},
        {17, 7, {{13, 10, 0, 15}, {7, 0, 0, 15}}, "2 bit digial"},
        {17, 5, {{5, 5, 0, 0}}, "TrigB Diff2"},
    };
    for (const auto &c : cases) {
        // A new module per row keeps selections of earlier rows from leaking in, which matters as
        // a stream may be decoded with the help of another slot.
        Selected s(c.layout, c.sels);
        ASSERT_NE(s.m.mod, nullptr) << err();
        const char *name = klv3_scope_stream_name(s.m.mod, kCard, c.stream);
        // EXPECT_STREQ accepts a null pointer and treats it as equal only to another null, so rows
        // without a name need no special case.
        EXPECT_STREQ(name, c.name)
            << "layout " << c.layout << " stream " << c.stream << sels_text(c.sels);
    }
    Selected s(0, {});
    // Card 2 and stream 6 are the first values past the two cards and the six streams of layout 0.
    EXPECT_EQ(klv3_scope_stream_name(s.m.mod, 2, 0), nullptr);
    EXPECT_EQ(err(), "klv3_scope_stream_name: card=2 out of range 0 .. 1");
    EXPECT_EQ(klv3_scope_stream_name(s.m.mod, 0, 6), nullptr);
    EXPECT_EQ(err(), "klv3_scope_stream_name: stream=6 out of range 0 .. 5");
    // Byte offset 8 holds the layout. With a number that belongs to no known layout the lookup
    // returns null but sets no message, so the text of the previous call is still there.
    scope_test::set_field(s.m.mod, 8, 6);
    EXPECT_EQ(klv3_scope_stream_name(s.m.mod, 0, 0), nullptr);
    EXPECT_EQ(err(), "klv3_scope_stream_name: stream=6 out of range 0 .. 5"); // no new text
}

TEST(ScopeDecode, SourceAndAlternative) {
    // Source, alternative and channel all differ, so a mix-up of the fields cannot pass.
    Selected k3(0, {{3, 7, 9, 2}});
    // Slot 7 holds a decoy: stream 7 of layout 17 must come from slot 13 and give 4 and 11, not 1
    // and 1.
    Selected k4(17, {{13, 4, 11, 0}, {7, 1, 1, 0}});
    Selected all(18, {{9, 12, 5, 0}});
    Selected raw(1, {});
    // No selection can hold -5, so the value shows whether an output was written.
    int src = -5, alt = -5;
    EXPECT_EQ(klv3_scope_stream_src_alt(k3.m.mod, kCard, 3, &src, &alt), 0);
    EXPECT_EQ(src, 7);
    EXPECT_EQ(alt, 9);
    EXPECT_EQ(klv3_scope_get_str_sel(k3.m.mod, kCard, 3), 7);
    EXPECT_EQ(klv3_scope_stream_src_alt(k4.m.mod, kCard, 7, &src, &alt), 0); // slot 13
    EXPECT_EQ(src, 4);
    EXPECT_EQ(alt, 11);
    // The alternative is optional; a null pointer just skips it.
    EXPECT_EQ(klv3_scope_stream_src_alt(all.m.mod, kCard, 9, &src, nullptr), 0);
    EXPECT_EQ(src, 12);
    // This call returns the source itself, so -1 is its error value. It does not handle layout 18,
    // although klv3_scope_stream_src_alt does.
    EXPECT_EQ(klv3_scope_get_str_sel(all.m.mod, kCard, 9), -1);
    EXPECT_EQ(err(), "klv3_scope_get_str_sel: Module layout=18 is unknown");

    // Layout 1 has no selection: 0, 1, 2 and the outputs untouched.
    src = alt = -5;
    // For layout 1 the return value is the answer, not a status: stream 0 gives 0, stream 1 gives
    // 1, streams 2 and 9 give 2. A caller must therefore look at the layout before taking a
    // nonzero value for a failure.
    for (int s : {0, 1, 2, 9})
        EXPECT_EQ(klv3_scope_stream_src_alt(raw.m.mod, 0, s, &src, &alt), s < 2 ? s : 2);
    EXPECT_EQ(src, -5);
    EXPECT_EQ(alt, -5);
    // These match the source codes of layout 0, where source 1 on stream 0 is "Digital" and source
    // 0 is "ADC Inp".
    EXPECT_EQ(klv3_scope_get_str_sel(raw.m.mod, 0, 0), 1);
    EXPECT_EQ(klv3_scope_get_str_sel(raw.m.mod, 0, 4), 0);

    EXPECT_EQ(klv3_scope_stream_src_alt(k4.m.mod, kCard, 8, &src, &alt), -1);
    EXPECT_EQ(err(), "klv3_scope_stream_src_alt: stream=8 out of range 0 .. 7");
    EXPECT_EQ(klv3_scope_stream_src_alt(k4.m.mod, 2, 0, &src, &alt), -1);
    EXPECT_EQ(err(), "klv3_scope_stream_src_alt: card=2 out of range 0 .. 1");
    scope_test::set_field(raw.m.mod, 8, 14); // a layout outside the table
    EXPECT_EQ(klv3_scope_stream_src_alt(raw.m.mod, 0, 0, &src, &alt), -1);
    EXPECT_EQ(err(), "klv3_scope_stream_src_alt: Module layout=14 is unknown");
    // Covers the three failing calls above: bad stream, bad card and bad layout all leave both
    // outputs alone.
    EXPECT_EQ(src, -5);
    EXPECT_EQ(alt, -5);
}

constexpr int X = 99; // an output left as it was

// Source and alternative decide which marks a stream has and where. On slot 3 of layout 12, source
// 1 with alternative 0 gives 0, 1, 2 and 4; alternative 5 gives 3, 4 and 2 and no fourth mark.
TEST(ScopeDecode, EventMarks) {
    const struct {
        int layout, stream;
        std::vector<Sel> sels;
        // The result is 1 for an event and 0 for none. A reset mark alone does not count: stream 4
        // of layout 0 with source 2 and alternative 3 returns 0 although reset is 1.
        int result;
        // An absent mark is written as -1, which differs from X. Only the first row keeps X, as
        // stream 0 of layout 0 returns before any output is written.
        int otd, cfd, reset, glob;
    } cases[] = {
        {0, 0, {{0, 1, 0, 0}}, 0, X, X, X, X},
        {0, 2, {{2, 1, 0, 0}}, 1, 0, 1, 2, -1},
        {0, 2, {{2, 1, 3, 0}}, 1, 0, 1, -1, -1},
        {0, 1, {{1, 2, 5, 0}}, 1, -1, 0, 1, -1},
        {0, 3, {{3, 3, 0, 0}}, 0, -1, -1, -1, -1},
        {0, 4, {{4, 1, 1, 0}}, 1, 0, 1, -1, -1},
        {0, 5, {{5, 2, 0, 0}}, 1, -1, 0, 1, -1},
        {0, 5, {{5, 2, 2, 0}}, 1, -1, 0, -1, -1},
        {0, 4, {{4, 2, 3, 0}}, 0, -1, -1, 1, -1},
        {0, 4, {{4, 2, 4, 0}}, 0, -1, -1, -1, -1},
        {1, 0, {}, 0, -1, -1, -1, -1},
        {12, 3, {{3, 1, 0, 0}}, 1, 0, 1, 2, 4},
        {12, 3, {{3, 1, 5, 0}}, 1, 3, 4, 2, -1},
        {12, 2, {{2, 1, 2, 0}}, 1, 0, 1, -1, -1},
        {12, 0, {{0, 2, 2, 0}}, 1, 3, 0, 4, -1},
        {12, 0, {{0, 3, 0, 0}}, 0, -1, -1, -1, -1},
        {8, 0, {{0, 1, 4, 0}}, 1, 2, 3, -1, -1},
        {9, 1, {{5, 2, 1, 0}}, 1, -1, 0, 4, -1},
        {10, 1, {{1, 1, 3, 0}}, 1, -1, 0, -1, -1},
        {16, 2, {{2, 1, 6, 0}}, 1, 0, 1, 2, 4},
        {16, 2, {{2, 1, 5, 0}}, 1, 3, 4, -1, -1},
        {16, 3, {{12, 1, 0, 0}}, 0, -1, -1, -1, -1},
        {17, 5, {{5, 2, 3, 0}}, 1, -1, 0, -1, -1},
        {17, 6, {{12, 1, 0, 0}}, 0, -1, -1, -1, -1},
        {17, 7, {{13, 2, 0, 0}}, 0, -1, -1, -1, -1},
        {18, 4, {{4, 1, 4, 0}}, 1, 2, 3, -1, -1},
        {18, 8, {{8, 5, 9, 0}}, 1, -1, 0, -1, -1},
        {18, 11, {{11, 6, 0, 0}}, 1, -1, 0, -1, -1},
        {18, 7, {{7, 7, 3, 0}}, 1, -1, 0, 3, -1},
        {18, 9, {{9, 2, 1, 0}}, 1, -1, 0, 4, -1},
        {18, 10, {{10, 3, 0, 0}}, 0, -1, -1, -1, -1},
        {18, 12, {{12, 1, 0, 0}}, 1, 0, 1, 2, -1},
        {18, 13, {{13, 1, 1, 0}}, 1, -1, 1, -1, -1},
        {18, 13, {{13, 2, 2, 0}}, 1, -1, 0, -1, -1},
        {18, 15, {{15, 1, 0, 0}}, 0, -1, -1, -1, -1},
    };
    for (const auto &c : cases) {
        Selected s(c.layout, c.sels);
        ASSERT_NE(s.m.mod, nullptr) << err();
        // Set again for every row, so an output that is not written cannot pass with the value of
        // the row before.
        int o = X, f = X, r = X, g = X;
        EXPECT_EQ(klv3_scope_stream_has_event(s.m.mod, kCard, c.stream, &o, &f, &r, &g), c.result)
            << err();
        // Comparing all four as one vector prints the whole set when a single mark is wrong.
        EXPECT_EQ(std::vector<int>({o, f, r, g}), std::vector<int>({c.otd, c.cfd, c.reset, c.glob}))
            << "layout " << c.layout << " stream " << c.stream << sels_text(c.sels);
    }

    // The alternatives allowed depend on family, slot and source. Source 1 with alternative 6 is
    // accepted on slot 2 of layout 16 above but refused on slot 3 of layout 12; slot 12 of layout
    // 18 already refuses alternative 2.
    const struct {
        int layout, stream;
        Sel sel;
        std::string text;
    } errors[] = {
        {12, 3, {3, 1, 6, 0}, "stream=3, src_sel 1, alterante 6 not known"},
        {12, 1, {1, 2, 4, 0}, "stream=1, src_sel 2, alterante 4 not known"},
        {16, 0, {0, 1, 7, 0}, "stream=0, src_sel 1, alterante 7 not known"},
        {18, 12, {12, 1, 2, 0}, "stream=12, src_sel 1, alterante 2 not known"},
        {18, 13, {13, 2, 3, 0}, "stream=13, src_sel 2, alterante 3 not known"},
    };
    for (const auto &e : errors) {
        Selected s(e.layout, {e.sel});
        int o = X;
        // The three outputs not under test are passed as null.
        EXPECT_EQ(
            klv3_scope_stream_has_event(s.m.mod, kCard, e.stream, &o, nullptr, nullptr, nullptr),
            -1);
        EXPECT_EQ(err(), "klv3_scope_stream_has_event: " + e.text);
        // An unknown alternative must be noticed before the output is written.
        EXPECT_EQ(o, X);
    }
    // Layout 9 has two streams, so 2 is the first one out of range.
    Selected s(9, {});
    EXPECT_EQ(klv3_scope_stream_has_event(s.m.mod, kCard, 2, nullptr, nullptr, nullptr, nullptr),
              -1);
    EXPECT_EQ(err(), "klv3_scope_stream_has_event: stream=2 out of range 0 .. 1");
}

// Expected details: kind, digital bits (count, first bit, stream holding
// them) and extra bits (count, first bit, stream); X for outputs left as
// they were.
struct Want {
    // The Klv3ScopeStream value as a plain int, which keeps the rows short.
    int kind;
    // The position and stream can be set while the count is 0: stream 6 of layout 17 with source 8
    // gives count 0, bit 12, stream 7. With no digital bits at all the pointer goes to stream 0
    // rather than being null.
    int num_dig, bit_posn, dig_stream;
    // X for the stream means that the pointer must still be null after the call.
    int num_extra, extra_posn, extra_stream;
};

TEST(ScopeDecode, AnalogueDigitalAndExtraBits) {
    // Kelvane3 streams 1 to 5 get three bits each in stream 0, so stream n starts at bit 3 * (n -
    // 1): stream 2 at bit 3, stream 4 at 9, stream 5 at 12. On the Mini the source of slot 5 sets
    // the width per slot: source 8 gives five bits, so slot 2 starts at bit 10; source 9 gives
    // three, so slot 4 starts at bit 12.
    const struct {
        // With fewer streams the pointer names the stream, not the slot: in layout 11 the marks
        // selected on slot 5 are found in stream 3.
        int layout, stream;
        // Rows often select two slots, the one decoded and the one that carries its marks. In
        // layout 17 stream 6 carries the five-bit marks of stream 0, while stream 7 starts again
        // at stream 3, so stream 4 is at bit 5.
        std::vector<Sel> sels;
        // Extra bits are found by channel nibble, not by slot. In layout 18 channel 2 has its four
        // bits in stream 14 from bit 4 * 2 = 8, and channel 5 in stream 15 from 4 * (5 - 4) = 4.
        // With fine time selected on slot 14 only, channel 5 gets none.
        Want want;
    } cases[] = {
        // Kelvane3: marks of streams 1 to 5 in stream 0 when it shows
        // "Digital"; fine time in the stream itself.
        {0, 0, {{0, 0, 0, 0}}, {1, 0, 0, 0, 0, 0, 0}},
        {0, 0, {{0, 1, 0, 0}}, {4, 0, 0, 0, 0, 0, 0}},
        {0, 0, {{0, 2, 0, 0}}, {3, 0, 0, 0, 0, 0, 0}},
        {0, 2, {{0, 1, 0, 0}, {2, 0, 0, 0}}, {1, 3, 3, 0, 0, 0, 0}},
        {0, 2, {{0, 0, 0, 0}, {2, 0, 0, 0}}, {1, 0, 0, 0, 0, 0, 0}},
        {0, 4, {{0, 1, 0, 0}, {4, 3, 0, 0}}, {2, 3, 9, 0, 0, 0, 0}},
        {0, 4, {{0, 1, 0, 0}, {4, 12, 0, 0}}, {1, 3, 9, 0, 0, 0, 0}},
        {0, 5, {{0, 1, 0, 0}, {5, 15, 0, 0}}, {3, 0, 0, 0, 0, 0, 0}},
        {0, 5, {{0, 1, 0, 0}, {5, 1, 2, 0}}, {1, 3, 12, 0, 4, 12, 5}},
        {0, 3, {{3, 1, 3, 0}}, {1, 0, 0, 0, 4, 12, 3}},
        {0, 4, {{4, 1, 1, 0}}, {1, 0, 0, 0, 0, 0, 0}},
        // Layout 1: no digital bits; the extra outputs are not written.
        {1, 0, {}, {3, 0, 0, 0, X, X, X}},
        {1, 7, {}, {1, 0, 0, 0, X, X, X}},
        // Kelvane3 Mini: marks in the slot-5 stream, by its source.
        {8, 0, {{0, 4, 0, 0}}, {2, 0, 0, 0, 0, 0, 0}},
        {9, 1, {{5, 8, 0, 0}}, {4, 0, 0, 0, 0, 0, 0}},
        {12, 5, {{5, 10, 0, 0}}, {3, 0, 0, 0, 0, 0, 0}},
        {12, 4, {{5, 8, 0, 0}}, {1, 0, 0, 0, 0, 0, 0}},
        {12, 4, {{5, 9, 0, 0}}, {1, 3, 12, 5, 0, 0, 0}},
        {12, 2, {{2, 1, 0, 0}, {5, 8, 0, 0}}, {1, 5, 10, 5, 0, 0, 0}},
        {12, 0, {{0, 0, 0, 0}, {5, 8, 0, 0}}, {1, 4, 0, 5, 0, 0, 0}},
        {12, 1, {{1, 12, 0, 0}, {5, 9, 0, 0}}, {1, 0, 3, 5, 0, 0, 0}},
        {11, 2, {{2, 4, 0, 0}, {5, 8, 0, 0}}, {2, 5, 10, 3, 0, 0, 0}},
        {12, 1, {{1, 3, 0, 1}, {5, 15, 0, 0}}, {1, 4, 4, 5, 4, 12, 5}},
        {12, 1, {{1, 3, 0, 2}, {5, 15, 0, 0}}, {1, 4, 4, 5, 0, 0, 0}},
        {12, 2, {{2, 3, 0, 0}, {5, 15, 0, 0}}, {1, 0, 0, 0, 0, 0, 0}},
        {10, 0, {{0, 11, 0, 1}, {5, 15, 0, 0}}, {1, 3, 0, 2, 4, 12, 2}},
        // Kelvane4, 4 streams: marks in stream 3 (slot 12).
        {16, 1, {{1, 0, 0, 0}, {12, 8, 0, 0}}, {1, 5, 5, 3, 0, 0, 0}},
        {16, 2, {{2, 8, 0, 0}, {12, 9, 0, 0}}, {2, 4, 8, 3, 0, 0, 0}},
        {16, 0, {{0, 0, 0, 0}, {12, 0, 0, 0}}, {1, 0, 0, 3, 0, 0, 0}},
        {16, 3, {{12, 8, 0, 0}}, {4, 0, 0, 0, 0, 0, 0}},
        // 8 streams: streams 6 and 7 (slots 12 and 13) hold the marks.
        {17, 4, {{4, 0, 0, 0}, {13, 8, 0, 0}}, {1, 5, 5, 7, 0, 0, 0}},
        {17, 5, {{5, 0, 0, 0}, {13, 9, 0, 0}}, {1, 4, 4, 7, 0, 0, 0}},
        {17, 3, {{3, 0, 0, 0}, {13, 10, 0, 0}}, {1, 2, 6, 7, 0, 0, 0}},
        {17, 0, {{0, 0, 0, 0}, {12, 8, 0, 0}, {13, 10, 0, 0}}, {1, 5, 0, 6, 0, 0, 0}},
        {17, 6, {{12, 1, 0, 0}, {13, 10, 0, 0}}, {1, 2, 12, 7, 0, 0, 0}},
        {17, 6, {{12, 8, 0, 0}, {13, 10, 0, 0}}, {4, 0, 12, 7, 0, 0, 0}},
        {17, 7, {{13, 10, 0, 0}}, {4, 0, 0, 0, 0, 0, 0}},
        // 16 streams: marks in streams 12 to 15, fine time in 14 and 15.
        {18, 7, {{7, 1, 0, 0}, {14, 10, 0, 0}, {15, 10, 0, 0}}, {1, 2, 0, 15, 0, 0, 0}},
        {18, 6, {{6, 1, 0, 0}, {14, 10, 0, 0}}, {1, 2, 12, 14, 0, 0, 0}},
        {18, 5, {{5, 1, 0, 0}, {13, 8, 0, 0}}, {1, 5, 10, 13, 0, 0, 0}},
        {18, 10, {{10, 2, 0, 0}, {14, 9, 0, 0}}, {1, 4, 8, 14, 0, 0, 0}},
        {18, 3, {{3, 0, 0, 2}, {14, 15, 0, 0}}, {1, 0, 0, 0, 4, 8, 14}},
        {18, 6, {{6, 0, 0, 5}, {15, 15, 0, 0}}, {1, 0, 0, 0, 4, 4, 15}},
        {18, 6, {{6, 0, 0, 5}, {14, 15, 0, 0}}, {1, 0, 0, 0, 0, 0, 0}},
        {18, 12, {{12, 1, 0, 0}, {15, 10, 0, 0}}, {1, 2, 10, 15, 0, 0, 0}},
        {18, 13, {{13, 8, 0, 0}, {15, 10, 0, 0}}, {4, 0, 12, 15, 0, 0, 0}},
        // A charge-sharing source on a slot below 12 has five marks.
        {18, 6, {{6, 15, 0, 15}, {14, 10, 0, 0}}, {1, 2, 12, 14, 0, 0, 0}},
        {18, 6, {{6, 15, 0, 0}, {14, 10, 0, 0}}, {1, 0, 12, 14, 0, 0, 0}},
        {18, 14, {{14, 10, 0, 0}}, {4, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        Selected s(c.layout, c.sels);
        ASSERT_NE(s.m.mod, nullptr) << err();
        int nd = X, bp = X, ne = X, ep = X;
        // Starting from null makes a pointer that was never written recognisable.
        std::uint16_t *dp = nullptr, *xp = nullptr;
        const Klv3ScopeStream kind =
            klv3_scope_stream_details(s.m.mod, kCard, c.stream, &nd, &bp, &dp, &ne, &ep, &xp);
        const Want &w = c.want;
        SCOPED_TRACE("layout " + std::to_string(c.layout) + " stream " + std::to_string(c.stream) +
                     sels_text(c.sels));
        EXPECT_EQ(kind, w.kind) << err();
        EXPECT_EQ(std::vector<int>({nd, bp, ne, ep}),
                  std::vector<int>({w.num_dig, w.bit_posn, w.num_extra, w.extra_posn}));
        // The pointer must be the first sample of the carrying stream on the same card, so that a
        // caller can index it with the same time step as the analogue stream.
        EXPECT_EQ(dp, klv3_scope_mod_get_ptr(s.m.mod, kCard, w.dig_stream));
        EXPECT_EQ(xp, w.extra_stream == X ? nullptr
                                          : klv3_scope_mod_get_ptr(s.m.mod, kCard, w.extra_stream));
    }

    // Source 6 is not valid on stream 2. The call reports it and leaves the count untouched.
    Selected k3(0, {{2, 6, 0, 0}});
    int nd = X;
    EXPECT_EQ(klv3_scope_stream_details(k3.m.mod, kCard, 2, &nd, nullptr, nullptr, nullptr, nullptr,
                                        nullptr),
              Klv3ScopeStream_Error);
    EXPECT_EQ(err(), "klv3_scope_stream_details: Invalid Src select=6 on card=1, stream=2");
    EXPECT_EQ(nd, X);
    Selected mini(9, {});
    // A stream number that other layouts have but this one lacks gives NotPresent, which a caller
    // can tell apart from a real error. The message is set all the same.
    EXPECT_EQ(klv3_scope_stream_details(mini.m.mod, kCard, 2, &nd, nullptr, nullptr, nullptr,
                                        nullptr, nullptr),
              Klv3ScopeStream_NotPresent);
    EXPECT_EQ(err(), "klv3_scope_stream_details: stream=2 out of range 0 .. 1");
    // Layout 18 has the most streams, 0 to 15, so 16 fits no layout and is an error instead.
    EXPECT_EQ(klv3_scope_stream_details(mini.m.mod, kCard, 16, &nd, nullptr, nullptr, nullptr,
                                        nullptr, nullptr),
              Klv3ScopeStream_Error);
    EXPECT_EQ(klv3_scope_stream_details(mini.m.mod, 2, 0, &nd, nullptr, nullptr, nullptr, nullptr,
                                        nullptr),
              Klv3ScopeStream_Error);
    EXPECT_EQ(err(), "klv3_scope_stream_details: card=2 out of range 0 .. 1");
    // None of the four failing calls may have written the count.
    EXPECT_EQ(nd, X);
}

} // namespace
