// `kelvane3 scope`: the scope data handle, start options, DMA switch and the
// stream selections of every hardware generation.  Searches, loading,
// the ADC-input set-up and the set-up script are in scope_files.cpp
// and scope_search.cpp.

#include "koserver/klv3cmd/scope/scope_cmds.h"

#include "datamod/access.h"
#include "klv3/dma/kelvane3_dma.h"
#include "klv3/readout/kelvane3_scope_read.h"
#include "klv3/scope/kelvane3_scope_mode.h"
#include "klv3/scope/kelvane3_scope_select.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_error.h"
#include "koserver/klv3cmd/scope/scope_tree.h"
#include "session_api/session_api.h"
#include "unified/handles/unified.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace {

using ko::lang::pt_qual_bit;
using ko::lang::pt_qual_index;

// Stands in for a clear callback in the unified handle: it reports success and leaves the scope
// data untouched.
int scope_no_op_clear(int, int, int, int, int, int, int) {
    return 0;
}
// Fills both switch callbacks of the unified handle. It ignores its argument and reports success,
// so DMA is switched only by the enable, disable and set-up commands in this file.
int scope_no_op_switch(int) {
    return 0;
}

// Copies samples [x, x+dx) of streams [y, y+dy) of cards [t, t+dt), card
// major, through `put(kind, sample)`.
template <typename Put>
int read_samples(int path, int x, int y, int t, int dx, int dy, int dt, bool need_kind, Put put) {
    // All three axes come from the caller: x is the sample, y the stream, t the card. A zero or
    // negative dy or dt runs no loop and returns 0 without calling put.
    KLV3ScopeModule *mod = klv3_scope_get_module(path);
    if (!mod) return -1;
    // The increment serves only as a check that the module has samples laid out to read; the
    // offsets themselves are worked out inside klv3_scope_mod_read_stream.
    const int inc = klv3_scope_mod_get_inc(mod);
    if (inc < 1) return -1;
    // Each stream's part copied out through the guard: a module cut short
    // or gone meanwhile is a refusal with the reason, never a fault.
    std::vector<std::uint16_t> part;
    // The sample index runs fastest, then the stream, then the card. With t=1, dt=1, y=0, dy=2 the
    // caller gets stream 0 of card 1 and then stream 1 of card 1. A failure part way returns -1,
    // but samples already handed to put stay in the caller's buffer.
    for (int c = t; c < t + dt; ++c)
        for (int s = y; s < y + dy; ++s) {
            // The call returns text, and an empty one means success. A negative dx is clamped to 0
            // here, so it asks for no samples.
            if (!klv3_scope_mod_read_stream(mod, c, s, part, x, std::max(dx, 0)).empty()) return -1;
            int kind = Klv3ScopeStream_Unsigned;
            if (need_kind) {
                // Only the return value is wanted, so all the output pointers are null. The kind
                // is looked up per stream because signed and unsigned streams can sit in one
                // request; the raw reader skips this call.
                kind = klv3_scope_stream_marks(mod, c, s, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, nullptr);
                if (kind < 0) return -1;
            }
            // put is called once per sample and keeps its own output position, so this function
            // needs no knowledge of the destination type.
            for (const std::uint16_t v : part) put(kind, v);
        }
    return 0;
}

// ---- the stream set-ups ----

enum class Family { Klv3, V7, Mini };

// One named source of a set-up command: when the qualifier with this bit is given, the pair src
// and alt goes to klv3_set_scope_stream. Several names may share a src and differ only in alt.
struct Key {
    int bit;
    int src;
    int alt;
};

// Everything run_setup needs to know about one set-up command. The rows are also told apart by
// address in layout_allows and run_setup, so they must be passed by reference; a copy would lose
// its special checks without any message.
struct SetupRow {
    Family family;
    const char *args;
    int first_slot, last_slot; // stream argument range; first = last: a fixed slot
    // False for commands with a fixed slot, which pass their own constant, so the range test is
    // skipped.
    bool stream_arg;
    // False skips the test that the channel lies in 0..15.
    bool chan_checked;
    std::span<const Key> keys;
    // A qualifier that gives the source as a plain number in place of a named key; src_slot is its
    // index in Qualifier, where the number is read.
    int src_bit; // 0 when the row has no `src`
    int src_slot;
    // Optional number that replaces the alternate of the chosen source. With a bit of 0 the test
    // against quals cannot succeed, so alt_slot is then never read.
    int alt_bit;
    int alt_slot;
};

// Builds a Key from a qualifier name by looking up its bit in the command's own argument string.
// The tables are constexpr, so the lookup is done while compiling. The argument string must be
// that of the command using the table, as bits from another string would select the wrong
// qualifier.
#define KEY(args, name, s, a)                                                                      \
    Key {                                                                                          \
        pt_qual_bit(args, name), s, a                                                              \
    }

// No source of slot 0 has an alternate, so the last column is 0 throughout and kSetup0 has no alt
// qualifier either.
constexpr Key kSetup0Keys[] = {
    KEY(kScopeSetup0Args, "inp", 0, 0),
    KEY(kScopeSetup0Args, "digital", 1, 0),
    KEY(kScopeSetup0Args, "all-resets", 2, 0),
    KEY(kScopeSetup0Args, "reset-detector", 3, 0),
};
// The four output names share source 3 and differ by alternate 0 to 3. Likewise trig-b-servo is
// alternate 1 of trig-b, and reset-det-out is alternate 1 of inp.
constexpr Key kSetup123Keys[] = {
    KEY(kScopeSetup123Args, "inp", 0, 0),           KEY(kScopeSetup123Args, "trig-b", 1, 0),
    KEY(kScopeSetup123Args, "servo-out", 2, 0),     KEY(kScopeSetup123Args, "output", 3, 0),
    KEY(kScopeSetup123Args, "output-search", 3, 1), KEY(kScopeSetup123Args, "output-veto", 3, 2),
    KEY(kScopeSetup123Args, "output-fifo", 3, 3),   KEY(kScopeSetup123Args, "trig-b-servo", 1, 1),
    KEY(kScopeSetup123Args, "reset-det-out", 0, 1),
};
// Some names are synonyms: servo-out and servo-out-rst-eve are both (2, 0), gdet and gdet-det-rst
// both (3, 1), servo-grad-est and fine-est-eve-upd both (7, 0). Under source 7 the fine signals
// take the even alternates and the gross ones the odd, so fine-est-bad is 4 and gross-est-bad is
// 5.
constexpr Key kSetup45Keys[] = {
    KEY(kScopeSetup45Args, "inp", 0, 0),
    KEY(kScopeSetup45Args, "trig-b", 1, 0),
    KEY(kScopeSetup45Args, "servo-out", 2, 0),
    KEY(kScopeSetup45Args, "servo-out-rst-eve", 2, 0),
    KEY(kScopeSetup45Args, "servo-out-glc-eve", 2, 1),
    KEY(kScopeSetup45Args, "servo-out-cal-eve", 2, 2),
    KEY(kScopeSetup45Args, "servo-out-rst-glc", 2, 3),
    KEY(kScopeSetup45Args, "gdet", 3, 1),
    KEY(kScopeSetup45Args, "gdet-glob-rst", 3, 0),
    KEY(kScopeSetup45Args, "gdet-det-rst", 3, 1),
    KEY(kScopeSetup45Args, "diff1", 4, 0),
    KEY(kScopeSetup45Args, "diff1-otd", 4, 1),
    KEY(kScopeSetup45Args, "diff2", 5, 0),
    KEY(kScopeSetup45Args, "diff2-top", 5, 1),
    KEY(kScopeSetup45Args, "servo-feedback", 6, 0),
    KEY(kScopeSetup45Args, "servo-grad-est", 7, 0),
    KEY(kScopeSetup45Args, "fine-est-eve-upd", 7, 0),
    KEY(kScopeSetup45Args, "fine-est-accum", 7, 2),
    KEY(kScopeSetup45Args, "fine-est-bad", 7, 4),
    KEY(kScopeSetup45Args, "fine-ot-acc", 7, 6),
    KEY(kScopeSetup45Args, "gross-est-eve-upd", 7, 1),
    KEY(kScopeSetup45Args, "gross-est-accum", 7, 3),
    KEY(kScopeSetup45Args, "gross-est-bad", 7, 5),
    KEY(kScopeSetup45Args, "gross-ot-acc", 7, 7),
    KEY(kScopeSetup45Args, "reset-det", 8, 0),
    KEY(kScopeSetup45Args, "trig-b-servo", 1, 1),
    KEY(kScopeSetup45Args, "trig-c", 9, 0),
    KEY(kScopeSetup45Args, "reset-det-out", 0, 1),
};
// The source numbers are not those of the older tables throughout: gdet is source 10 here but
// source 3 in kSetup45Keys, and source 3 is output here. A table must therefore not be reused for
// another family.
constexpr Key kV7Setup0to5Keys[] = {
    KEY(kScopeV7Setup0to5Args, "inp", 0, 0),
    KEY(kScopeV7Setup0to5Args, "reset-det-out", 0, 1),
    KEY(kScopeV7Setup0to5Args, "trig-b", 1, 0),
    KEY(kScopeV7Setup0to5Args, "servo-out", 2, 0),
    KEY(kScopeV7Setup0to5Args, "output", 3, 0),
    KEY(kScopeV7Setup0to5Args, "diff1", 4, 0),
    KEY(kScopeV7Setup0to5Args, "fast-diff1", 4, 1),
    KEY(kScopeV7Setup0to5Args, "diff2", 5, 0),
    KEY(kScopeV7Setup0to5Args, "servo-feedback", 6, 0),
    KEY(kScopeV7Setup0to5Args, "servo-grad-est", 7, 0),
    KEY(kScopeV7Setup0to5Args, "gross-grad-est", 7, 1),
    KEY(kScopeV7Setup0to5Args, "reset-det", 8, 0),
    KEY(kScopeV7Setup0to5Args, "trig-c", 9, 0),
    KEY(kScopeV7Setup0to5Args, "gdet", 10, 0),
    KEY(kScopeV7Setup0to5Args, "xtk-out-corr", 11, 0),
};
// Sources 0 to 3 agree with slots 0..5, but the higher numbers depend on the slot: source 4 is
// diff1 there and xtk-event-hgt here. Source 11 is used with alternates 3 and 5 only.
constexpr Key kV7Setup6to11Keys[] = {
    KEY(kScopeV7Setup6to11Args, "inp", 0, 0),
    KEY(kScopeV7Setup6to11Args, "reset-det-out", 0, 1),
    KEY(kScopeV7Setup6to11Args, "trig-b", 1, 0),
    KEY(kScopeV7Setup6to11Args, "servo-out", 2, 0),
    KEY(kScopeV7Setup6to11Args, "output", 3, 0),
    KEY(kScopeV7Setup6to11Args, "xtk-event-hgt", 4, 0),
    KEY(kScopeV7Setup6to11Args, "xtk-event-ts", 4, 1),
    KEY(kScopeV7Setup6to11Args, "xtk-out-uncorr", 5, 0),
    KEY(kScopeV7Setup6to11Args, "xtk-out-corr", 6, 0),
    KEY(kScopeV7Setup6to11Args, "xtk-correction", 7, 0),
    KEY(kScopeV7Setup6to11Args, "xtk-ts", 8, 0),
    KEY(kScopeV7Setup6to11Args, "xtk-ts-out", 11, 3),
    KEY(kScopeV7Setup6to11Args, "xtk-hgt-out", 11, 5),
};
// The digital sources start at 8. Slots 12 and 13 differ in one name: this one offers extra-dig
// (15), slot 13 offers dig-2-bit (10).
constexpr Key kV7Setup12Keys[] = {
    KEY(kScopeV7Setup12Args, "inp", 0, 0),       KEY(kScopeV7Setup12Args, "reset-det-out", 0, 1),
    KEY(kScopeV7Setup12Args, "trig-b", 1, 0),    KEY(kScopeV7Setup12Args, "servo-out", 2, 0),
    KEY(kScopeV7Setup12Args, "output", 3, 0),    KEY(kScopeV7Setup12Args, "dig-5-bit", 8, 0),
    KEY(kScopeV7Setup12Args, "dig-4-bit", 9, 0), KEY(kScopeV7Setup12Args, "extra-dig", 15, 0),
    KEY(kScopeV7Setup12Args, "dig-all", 11, 0),
};
constexpr Key kV7Setup13Keys[] = {
    KEY(kScopeV7Setup13Args, "inp", 0, 0),       KEY(kScopeV7Setup13Args, "reset-det-out", 0, 1),
    KEY(kScopeV7Setup13Args, "trig-b", 1, 0),    KEY(kScopeV7Setup13Args, "servo-out", 2, 0),
    KEY(kScopeV7Setup13Args, "output", 3, 0),    KEY(kScopeV7Setup13Args, "dig-5-bit", 8, 0),
    KEY(kScopeV7Setup13Args, "dig-4-bit", 9, 0), KEY(kScopeV7Setup13Args, "dig-2-bit", 10, 0),
    KEY(kScopeV7Setup13Args, "dig-all", 11, 0),
};
// No analogue names are listed, and the command takes no channel; it passes 0, which satisfies the
// channel check.
constexpr Key kV7Setup14Keys[] = {
    KEY(kScopeV7Setup14Args, "dig-5-bit", 8, 0),  KEY(kScopeV7Setup14Args, "dig-4-bit", 9, 0),
    KEY(kScopeV7Setup14Args, "dig-2-bit", 10, 0), KEY(kScopeV7Setup14Args, "extra-dig", 15, 0),
    KEY(kScopeV7Setup14Args, "dig-all", 11, 0),
};
// Sources 11 to 14 are the all- selections. The test for src below 11 in run_setup relies on this
// numbering: in layouts 16 and 17 it turns away dig-5-bit (8) and dig-2-bit (10) and lets 11 to 15
// through.
constexpr Key kV7Setup15Keys[] = {
    KEY(kScopeV7Setup15Args, "dig-5-bit", 8, 0),
    KEY(kScopeV7Setup15Args, "dig-2-bit", 10, 0),
    KEY(kScopeV7Setup15Args, "extra-dig", 15, 0),
    KEY(kScopeV7Setup15Args, "all-det-reset", 11, 0),
    KEY(kScopeV7Setup15Args, "all-reset-detector", 12, 0),
    KEY(kScopeV7Setup15Args, "all-raw-event", 13, 0),
    KEY(kScopeV7Setup15Args, "all-reset-and-event", 14, 0),
};
// Same names and numbers as kV7Setup0to5Keys, without xtk-out-corr.
constexpr Key kK3mSetup0to4Keys[] = {
    KEY(kScopeK3mSetup0to4Args, "inp", 0, 0),
    KEY(kScopeK3mSetup0to4Args, "reset-det-out", 0, 1),
    KEY(kScopeK3mSetup0to4Args, "trig-b", 1, 0),
    KEY(kScopeK3mSetup0to4Args, "servo-out", 2, 0),
    KEY(kScopeK3mSetup0to4Args, "output", 3, 0),
    KEY(kScopeK3mSetup0to4Args, "diff1", 4, 0),
    KEY(kScopeK3mSetup0to4Args, "fast-diff1", 4, 1),
    KEY(kScopeK3mSetup0to4Args, "diff2", 5, 0),
    KEY(kScopeK3mSetup0to4Args, "servo-feedback", 6, 0),
    KEY(kScopeK3mSetup0to4Args, "servo-grad-est", 7, 0),
    KEY(kScopeK3mSetup0to4Args, "gross-grad-est", 7, 1),
    KEY(kScopeK3mSetup0to4Args, "reset-det", 8, 0),
    KEY(kScopeK3mSetup0to4Args, "trig-c", 9, 0),
    KEY(kScopeK3mSetup0to4Args, "gdet", 10, 0),
};
// Source 9 is named dig-3-bit here, while the V7 tables call 9 dig-4-bit.
constexpr Key kK3mSetup5Keys[] = {
    KEY(kScopeK3mSetup5Args, "inp", 0, 0),
    KEY(kScopeK3mSetup5Args, "dig-3-bit", 9, 0),
    KEY(kScopeK3mSetup5Args, "dig-5-bit", 8, 0),
    KEY(kScopeK3mSetup5Args, "extra-dig", 15, 0),
};
#undef KEY

// Supplies the last four fields of SetupRow, in the order src_bit, src_slot, alt_bit, alt_slot.
// The order of the struct's fields must stay in step with this.
#define SRC_ALT(args)                                                                              \
    pt_qual_bit(args, "src"), pt_qual_index(args, "src"), pt_qual_bit(args, "alt"),                \
        pt_qual_index(args, "alt")
// For commands without a src qualifier: the two zeros keep run_setup from looking for one.
#define ALT_ONLY(args) 0, 0, pt_qual_bit(args, "alt"), pt_qual_index(args, "alt")

// Written out in full because it is the one row with a src qualifier but no alt, which neither
// macro covers.
const SetupRow kSetup0{Family::Klv3,
                       kScopeSetup0Args,
                       0,
                       0,
                       false,
                       true,
                       kSetup0Keys,
                       pt_qual_bit(kScopeSetup0Args, "src"),
                       pt_qual_index(kScopeSetup0Args, "src"),
                       0,
                       0};
const SetupRow kSetup123{Family::Klv3,  kScopeSetup123Args,         1, 3, true, true,
                         kSetup123Keys, SRC_ALT(kScopeSetup123Args)};
const SetupRow kSetup45{Family::Klv3, kScopeSetup45Args,         4, 5, true, true,
                        kSetup45Keys, SRC_ALT(kScopeSetup45Args)};
const SetupRow kV7Setup0to5{Family::V7,       kScopeV7Setup0to5Args,         0, 5, true, true,
                            kV7Setup0to5Keys, SRC_ALT(kScopeV7Setup0to5Args)};
const SetupRow kV7Setup6to11{Family::V7,        kScopeV7Setup6to11Args,         6, 11, true, true,
                             kV7Setup6to11Keys, SRC_ALT(kScopeV7Setup6to11Args)};
// From here to slot 15 first and last slot are equal and stream_arg is false; the command
// functions pass the same number as a constant, and the two must agree.
const SetupRow kV7Setup12{Family::V7,     kScopeV7Setup12Args,         12, 12, false, true,
                          kV7Setup12Keys, SRC_ALT(kScopeV7Setup12Args)};
const SetupRow kV7Setup13{Family::V7,     kScopeV7Setup13Args,         13, 13, false, true,
                          kV7Setup13Keys, SRC_ALT(kScopeV7Setup13Args)};
const SetupRow kV7Setup14{Family::V7,     kScopeV7Setup14Args,         14, 14, false, true,
                          kV7Setup14Keys, SRC_ALT(kScopeV7Setup14Args)};
const SetupRow kV7Setup15{Family::V7,     kScopeV7Setup15Args,         15, 15, false, true,
                          kV7Setup15Keys, SRC_ALT(kScopeV7Setup15Args)};
const SetupRow kK3mSetup0to4{Family::Mini,      kScopeK3mSetup0to4Args,          0, 4, true, true,
                             kK3mSetup0to4Keys, ALT_ONLY(kScopeK3mSetup0to4Args)};
const SetupRow kK3mSetup5{Family::Mini,   kScopeK3mSetup5Args,          5, 5, false, false,
                          kK3mSetup5Keys, ALT_ONLY(kScopeK3mSetup5Args)};
#undef SRC_ALT
#undef ALT_ONLY

// Reads the layout number from the module head through the guarded fetch. A failed read gives -1,
// which equals none of the layouts tested in layout_allows or run_setup, so no layout refusal then
// applies.
int module_layout(KLV3ScopeModule *mod) {
    std::int32_t layout = -1;
    if (!klv3::scope::fetch(mod, offsetof(klv3_scope_module_head, layout), &layout, sizeof layout,
                            "scope"))
        return -1;
    return layout;
}

// last is the highest output stream of the current layout, one less than nstreams. A null note
// prints the first message alone.
void print_stream_mode_refusal(int cn, int nstreams, int stream, int last, const char *note) {
    sv_printf(cn,
              "! ERROR: Current module layout is for %d streams, so stream %d is not available. "
              "Use kelvane3 scope set-options ... set-streams if necessary or use streams 0..%d\n",
              nstreams, stream, last);
    if (note) sv_printf(cn, "%s", note);
}

constexpr const char *kNote4 = "! ERROR: Note that in 4 stream mode output stream 3 comes from "
                               "stream 12 (usually 5 bit digital but can be analog)\n";
constexpr const char *kNote8 = "! ERROR: Note that in 8 stream mode output streams 6 and 7 comes "
                               "from streams 12 and 13 (usually 5 bit digital but can be analog)\n";

// The layout refusals of the newer families before the source is known;
// false after the lines.
bool layout_allows(int cn, const SetupRow &row, int layout, int slot) {
    // The row is recognised by its address. Layout 16 has 4 output streams and the last is fed
    // from slot 12, so slots 0 to 2 can be set here and 3 to 5 cannot. Layout 17 brings no refusal
    // for this row.
    if (&row == &kV7Setup0to5) {
        if (layout == 16 && slot >= 3)
            return print_stream_mode_refusal(cn, 4, slot, 3, kNote4), false;
    } else if (&row == &kV7Setup6to11) {
        // Every slot of this row is 6 or above. Layout 16 has no such output, and in layout 17
        // outputs 6 and 7 are fed from slots 12 and 13, so the whole row is refused in both.
        if (layout == 16) return print_stream_mode_refusal(cn, 4, slot, 3, kNote4), false;
        if (layout == 17) return print_stream_mode_refusal(cn, 8, slot, 7, kNote8), false;
    } else if (&row == &kV7Setup13) {
        if (layout == 16) {
            sv_printf(cn, "# ERROR: Current module layout is for 4 streams with stream 3 coming "
                          "from stream 12. Stream 13 is not used in this case\n");
            return false;
        }
    } else if (&row == &kV7Setup14) {
        if (layout == 16) {
            sv_printf(cn, "# ERROR: Current module layout is for 4 streams with stream 3 coming "
                          "from stream 12. Stream 14 is not used in this case\n");
            return false;
        }
        // Slot 14 is unused in the 8-stream layout too, whereas slot 13 feeds output 7 there and
        // is refused only in layout 16.
        if (layout == 17) {
            sv_printf(cn, "# ERROR: Current module layout is for 8 streams with streams 6 and 7 "
                          "coming from streams 12 and 13. Stream 14 is not used in this case\n");
            return false;
        }
    } else if (&row == &kK3mSetup0to4) {
        // Layouts 8 to 11 give 1 to 4 output streams. From two streams up, the last output is fed
        // from slot 5, so the slots that can be set here are 0 in layouts 8 and 9, 0..1 in layout
        // 10 and 0..2 in layout 11.
        if (layout == 8 && slot > 0)
            return print_stream_mode_refusal(cn, 1, slot, 0, nullptr), false;
        if (layout == 9 && slot > 0)
            return print_stream_mode_refusal(
                       cn, 2, slot, 1,
                       "! ERROR: Note that in 2 stream mode output stream 1 comes from stream 5 "
                       "(usually 5 bit digital but can be analog)\n"),
                   false;
        if (layout == 10 && slot > 1)
            return print_stream_mode_refusal(
                       cn, 3, slot, 2,
                       "! ERROR: Note that in 3 stream mode output stream 2 comes from stream 5 "
                       "(usually 5 bit digital but can be analog)\n"),
                   false;
        if (layout == 11 && slot >= 3)
            return print_stream_mode_refusal(
                       cn, 4, slot, 3,
                       "! ERROR: Note that in 4 stream mode output stream 3 comes from stream 5 "
                       "(usually 5 bit digital but can be analog)\n"),
                   false;
    }
    // Rows not named above pass in any layout, as do the older set-ups, whose layout argument is
    // -1.
    return true;
}

// Scope-mode DMA on or off in the run flags: the library's result or -1.
int switch_scope_dma(int cn, int path, bool on) {
    // The flags are read first so that only the bit of value 2 changes: 0x5 becomes 0x7 when
    // switched on, and 0x7 becomes 0x5 when switched off. A negative value means the read failed,
    // and nothing is written.
    const int flags = klv3_get_run_flags(path);
    if (flags < 0) {
        sv_printf(cn, "! ERROR: Cannot read run flags: %s\n", klv3_get_error_message());
        return -1;
    }
    return klv3_set_run_flags(path, on ? (flags | 2) : (flags & ~2));
}

// Common body of the set-up commands. It checks generation, slot, channel and layout, settles on
// one source, and only then touches the hardware, so a refusal with a message from these checks
// changes nothing.
int run_setup(const SetupRow &row, int quals, int cn, int path, int card, int slot, int chan) {
    const int gen = klv3_get_generation(path, 0);
    if (gen < 0) {
        sv_printf(cn, "! ERROR Determining kelvane3 generation : %s\n", klv3_get_error_message());
        return -1;
    }
    // The older set-ups need exactly KelvaneGen3 and the Mini ones exactly KelvaneGen3Mini; the V7
    // ones turn away only KelvaneGen3.
    if (row.family == Family::Klv3 && gen != KelvaneGen3) {
        sv_printf(cn, "! ERROR: Please use the v7setup commands on kelvane3 in virtex-7 onwards\n");
        return -1;
    }
    if (row.family == Family::V7 && gen == KelvaneGen3) {
        sv_printf(cn, "! ERROR: Please use the original setup commands on kelvane3 in virtex-5\n");
        return -1;
    }
    if (row.family == Family::Mini && gen != KelvaneGen3Mini) {
        sv_printf(cn, "! ERROR: Not Kelvane3 Mini, Please use the original setup commands on "
                      "kelvane3 in virtex-5 and v7-setup on kelvane4\n");
        return -1;
    }
    // The older family has no layout rules, so it keeps -1 and does not need a data module at this
    // point. For the others scope_module_of has already printed the reason when it returns null.
    int layout = -1;
    if (row.family != Family::Klv3) {
        KLV3ScopeModule *mod = scope_module_of(cn, path);
        if (!mod) return -1;
        layout = module_layout(mod);
    }
    if (row.stream_arg && (slot < row.first_slot || slot > row.last_slot)) {
        sv_printf(cn, "! ERROR: Please specify stream in range %d..%d, not %d\n", row.first_slot,
                  row.last_slot, slot);
        return -1;
    }
    if (row.chan_checked && (chan < 0 || chan > 15)) {
        sv_printf(cn, "! ERROR: Please specify channel in range 0..%d, not %d\n", 15, chan);
        return -1;
    }
    if (!layout_allows(cn, row, layout, slot)) return -1;
    // given gathers the bit of each source qualifier seen, so that the number of sources can be
    // counted afterwards. With two keys src and alt hold the later one, but the count then refuses
    // the command before they are used.
    unsigned given = 0;
    int src = 0, alt = 0;
    for (const Key &k : row.keys)
        if (quals & k.bit) {
            given |= static_cast<unsigned>(k.bit);
            src = k.src;
            alt = k.alt;
        }
    // A numeric source counts as one more source, so it cannot be combined with a named key. Its
    // alternate starts at 0.
    if (row.src_bit && (quals & row.src_bit)) {
        given |= static_cast<unsigned>(row.src_bit);
        src = Qualifier[row.src_slot].IntArg;
        alt = 0;
    }
    // Exactly one bit must be set: no source and two sources are both refused. Synonyms count
    // separately, so servo-out with servo-out-rst-eve is refused although both mean (2, 0). alt is
    // not counted and cannot stand alone.
    if (std::popcount(given) != 1) {
        sv_printf(cn, "! ERROR please 1 and only 1 scope source\n");
        return -1;
    }
    // Comes after the source is settled, so an explicit alternate wins over the key's own. In
    // setup123, output with alt 2 gives (3, 2), the same as output-veto.
    if (quals & row.alt_bit) alt = Qualifier[row.alt_slot].IntArg;
    // This check has to wait for the source, unlike those in layout_allows. It also covers a
    // number given through src: 5 is refused in these layouts, 12 is accepted.
    if (&row == &kV7Setup15 && (layout == 16 || layout == 17) && src < 11) {
        sv_printf(cn,
                  "# ERROR: Current module layout is for 4 or 8 streams. Stream 15 is used to "
                  "specify all dig options if required, but not src=%d\n",
                  src);
        return -1;
    }
    // Only a warning; the selection still goes ahead.
    if (&row == &kV7Setup12 && layout == 16 &&
        (quals & pt_qual_bit(kScopeV7Setup12Args, "dig-4-bit")))
        sv_printf(cn, "# WARNING: Current module layout is for 4 streams with stream 3 coming from "
                      "stream 12, but requested 4 bit digitial which is unusual (usually 5 bit "
                      "digital, can be analog or all-dig)\n");
    if (&row == &kSetup45)
        sv_printf(cn, "# Setting quals=0x%08X, Chan=%d, Src Sel = %d, Alternates=%d\n",
                  static_cast<unsigned>(quals), chan, src, alt);
    // A refusal by the library is passed back unchanged, and then neither the module settings nor
    // the DMA flag are touched.
    const int rc = klv3_set_scope_stream(path, card, slot, chan, src, alt);
    if (rc != 0) {
        sv_printf(cn, "! ERROR: Setting scope stream %d: %s\n", slot, klv3_get_error_message());
        return rc;
    }
    // After a successful selection the settings are carried to the data module and scope DMA is
    // turned on, so a set-up needs no separate enable. The return value speaks for the selection
    // alone.
    klv3_scope_settings_to_mod(path);
    switch_scope_dma(cn, path, true);
    return 0;
}

// Bit masks for testing quals, fixed while compiling from the argument string of set-options.
constexpr int OPT_DELAY = pt_qual_bit(kScopeSetOptionsArgs, "delay-start");
constexpr int OPT_FORCE = pt_qual_bit(kScopeSetOptionsArgs, "force-extra");
constexpr int OPT_EXTRA0 = pt_qual_bit(kScopeSetOptionsArgs, "extra-0");
constexpr int OPT_RADIAL = pt_qual_bit(kScopeSetOptionsArgs, "radial");
constexpr int OPT_SYNC = pt_qual_bit(kScopeSetOptionsArgs, "sync");
constexpr int OPT_STREAMS = pt_qual_bit(kScopeSetOptionsArgs, "set-streams");
// An index into Qualifier, not a mask: OPT_STREAMS tells whether the count was given, this tells
// where its value is.
constexpr int kStreamsQual = pt_qual_index(kScopeSetOptionsArgs, "set-streams");

} // namespace

// Raw reader used by the 16-bit handle. Samples are stored as they come, with no regard to sign,
// and the buffer needs room for dx * dy * dt values of 16 bits.
int kelvane3_read_scope(int path, void *to, int x, int y, int t, int dx, int dy, int dt) {
    auto *out = static_cast<std::uint16_t *>(to);
    return read_samples(path, x, y, t, dx, dy, dt, false,
                        [&](int, std::uint16_t v) { *out++ = v; });
}

// Float reader, with the same order and extent as the raw one. The sign matters here: the bits
// 0xFFFF become -1.0 from a signed stream and 65535.0 from any other.
int kelvane3_read_scope_float(int path, void *to, int x, int y, int t, int dx, int dy, int dt) {
    auto *out = static_cast<float *>(to);
    return read_samples(path, x, y, t, dx, dy, dt, true, [&](int kind, std::uint16_t v) {
        *out++ = kind == Klv3ScopeStream_Signed ? static_cast<float>(static_cast<std::int16_t>(v))
                                                : static_cast<float>(v);
    });
}

// For commands that need the module: the message is already printed when this returns null, so
// callers just return -1. The read functions have no connection to print to and ask the library
// directly.
KLV3ScopeModule *scope_module_of(int cn, int path) {
    KLV3ScopeModule *mod = klv3_scope_get_module(path);
    if (!mod) sv_printf(cn, "! ERROR: Path %d has no scope data module\n", path);
    return mod;
}

int kelvane3_open_scope(int quals, int cn, int path) {
    KLV3ScopeModule *mod = scope_module_of(cn, path);
    if (!mod) return -1;
    // The flag picks both the element type and the reader below. These must change together, since
    // each reader writes elements of its own size into the handle's buffer.
    const bool as_float = quals & pt_qual_bit(kScopeOpenArgs, "float");
    std::int32_t num_t = 0, num_cards = 0;
    klv3::scope::fetch(mod, offsetof(klv3_scope_module_head, num_t), &num_t, sizeof num_t,
                       "scope open");
    klv3::scope::fetch(mod, offsetof(klv3_scope_module_head, num_cards), &num_cards,
                       sizeof num_cards, "scope open");
    const int nstreams = klv3_scope_mod_get_nstreams(mod);
    // The dimensions are samples, streams and cards, matching x, y and t in the readers. A
    // negative stream count is an error code and becomes 0, because converting -1 to unsigned
    // would claim 4294967295 streams.
    const int h = unified_open(
        cn, path, static_cast<unsigned>(num_t), static_cast<unsigned>(nstreams < 0 ? 0 : nstreams),
        static_cast<unsigned>(num_cards), as_float ? UNIF_FLOAT : UNIF_SHORT,
        "Kelvane3 System - Scope Mode", as_float ? kelvane3_read_scope_float : kelvane3_read_scope,
        nullptr, nullptr, nullptr, nullptr, scope_no_op_clear, scope_no_op_switch,
        scope_no_op_switch);
    if (h < 0) {
        sv_printf(cn, "! Unified open command failed.\n");
        return -1;
    }
    return h;
}

int kelvane3_scope_set_options(int quals, int cn, int path, int card) {
    const bool delay = quals & OPT_DELAY, force = quals & OPT_FORCE, extra0 = quals & OPT_EXTRA0;
    const bool radial = quals & OPT_RADIAL, sync = quals & OPT_SYNC;
    // The checks here and below leave at most one start mode: delay-start, radial or sync. The two
    // extra delay qualifiers exclude each other and are meaningful only with delay-start.
    if (force && extra0) {
        sv_printf(cn, "! ERROR: Do not specify force-extra and extra-0\n");
        return -1;
    }
    if ((force || extra0) && !delay) {
        sv_printf(cn, "! ERROR: extra delay qualifiers can only be used with delay-start\n");
        return -1;
    }
    // Covers radial with either other mode, and words the message by whether sync was among them.
    // The pair sync and delay-start is left for the next check.
    if (radial && (delay || sync)) {
        sv_printf(cn, sync ? "! ERROR: With synchronised option do not specify other delay start "
                             "qualifiers\n"
                           : "! ERROR: With radial option do not specify other delay start "
                             "qualifiers\n");
        return -1;
    }
    if (sync && delay) {
        sv_printf(
            cn, "! ERROR: With synchronised option do not specify other delay start qualifiers\n");
        return -1;
    }
    // The library takes 0 streams as "keep the card's count"; a count given
    // must be one, not a way to skip it.
    if ((quals & OPT_STREAMS) && Qualifier[kStreamsQual].IntArg < 1) {
        sv_printf(cn,
                  "! ERROR specifying scope options : set-streams %d is no number of streams "
                  "(1 or more)\n",
                  Qualifier[kStreamsQual].IntArg);
        return -1;
    }
    // Flags start at 0, so giving no start qualifier selects none of the start modes.
    Klv3ScopeOptions o{0, (quals & OPT_STREAMS) ? Qualifier[kStreamsQual].IntArg : 0};
    // Plain assignment is enough in these three statements because the modes exclude each other by
    // now. As an example, delay-start with extra-0 gives DelayStart and ExtraDelayOn0 combined.
    if (delay)
        o.flags = Klv3ScopeOpt_DelayStart | (force ? Klv3ScopeOpt_ForceExtraDelay : 0) |
                  (extra0 ? Klv3ScopeOpt_ExtraDelayOn0 : 0);
    if (radial) o.flags = Klv3ScopeOpt_RadialStart;
    if (sync) o.flags = Klv3ScopeOpt_Synchronised;
    sv_printf(cn, "# Setting scope options.flags=0x%X, options.nstreams=0x%X\n",
              static_cast<unsigned>(o.flags), static_cast<unsigned>(o.nstreams));
    const int rc = klv3_set_scope_options(path, card, &o);
    if (rc < 0) sv_printf(cn, "! ERROR specifying scope options : %s\n", klv3_get_error_message());
    // Runs whether or not the library accepted the options; rc still carries the outcome to the
    // caller.
    klv3_scope_settings_to_mod(path);
    return rc;
}

// Enable and disable return the result of writing the run flags, or -1 when the flags could not be
// read.
int kelvane3_scope_enable(int, int cn, int path) {
    return switch_scope_dma(cn, path, true);
}
int kelvane3_scope_disable(int, int cn, int path) {
    return switch_scope_dma(cn, path, false);
}

// The channel is optional: when it was not typed, 0 is used and the value in chan is ignored.
int kelvane3_scope_setup0(int quals, int cn, int path, int card, int chan) {
    return run_setup(kSetup0, quals, cn, path, card, 0, OptionalArgumentCount >= 1 ? chan : 0);
}
int kelvane3_scope_setup123(int quals, int cn, int path, int card, int stream, int chan) {
    return run_setup(kSetup123, quals, cn, path, card, stream, chan);
}
int kelvane3_scope_setup45(int quals, int cn, int path, int card, int stream, int chan) {
    return run_setup(kSetup45, quals, cn, path, card, stream, chan);
}
int kelvane3_scope_V7_setup0_5(int quals, int cn, int path, int card, int stream, int chan) {
    return run_setup(kV7Setup0to5, quals, cn, path, card, stream, chan);
}
int kelvane3_scope_V7_setup6_11(int quals, int cn, int path, int card, int stream, int chan) {
    return run_setup(kV7Setup6to11, quals, cn, path, card, stream, chan);
}
int kelvane3_scope_V7_setup12(int quals, int cn, int path, int card, int chan) {
    return run_setup(kV7Setup12, quals, cn, path, card, 12, chan);
}
int kelvane3_scope_V7_setup13(int quals, int cn, int path, int card, int chan) {
    return run_setup(kV7Setup13, quals, cn, path, card, 13, chan);
}
// Slots 14 and 15 have no channel argument, so a fixed 0 is passed on to the library.
int kelvane3_scope_V7_setup14(int quals, int cn, int path, int card) {
    return run_setup(kV7Setup14, quals, cn, path, card, 14, 0);
}
int kelvane3_scope_V7_setup15(int quals, int cn, int path, int card) {
    return run_setup(kV7Setup15, quals, cn, path, card, 15, 0);
}
int kelvane3m_scope_setup0_4(int quals, int cn, int path, int card, int stream, int chan) {
    return run_setup(kK3mSetup0to4, quals, cn, path, card, stream, chan);
}
// The slot is fixed at 5, and the channel is optional as in setup0.
int kelvane3m_scope_setup5(int quals, int cn, int path, int card, int chan) {
    return run_setup(kK3mSetup5, quals, cn, path, card, 5, OptionalArgumentCount >= 1 ? chan : 0);
}
