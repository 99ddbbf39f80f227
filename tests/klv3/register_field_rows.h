#pragma once
// The setter rows of the table of register fields, for the tests that run
// them against the board simulator: each row is a command that writes one
// field from one of its arguments (or the value after a qualifier), with
// where the simulator keeps the word.  A line of a row answers success
// only when the word then holds the value given (decode() turns the
// field's bits into that value; a step or a clamp the command's
// definition gives is applied first).  The register field test runs every
// row on both presets; the command fuzz judges every line of a row's
// command by it and draws the rows' values from their ranges.

#include "klv3/transport/kelvane3_fields.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace ko_test {

struct FieldRow {
    const char *path; // the command row, as its table names it
    const char *line; // a whole line on path 0, "{}" where the value goes
    int nargs;        // the arguments a line must have for the field to be this one (0: any)
    int value_arg;    // index of the value among the arguments
    int chan_arg;     // index of the channel (or card) argument
    bool global;      // a card's global register (card 0 only), not a channel's
    klv3::fields::Field field;
    int region, offset;                             // of the word
    bool kelvane3, mini;                            // the presets it runs on
    std::int64_t (*decode)(std::int64_t) = nullptr; // field bits to the value given
    int global_chan = 30; // where the simulator keeps a global register (31: the newer block)
    // The field's name in the table (kelvane3_fields.h), for the check that
    // every field is reached by a row.
    const char *name = nullptr;
    // The values the command takes, when they differ from the field's own
    // range (hi < lo: the field's), and the step the field keeps them in (a
    // value between two steps is written as the step below it).
    std::int64_t lo = 0, hi = -1;
    int step = 1;
    // The value is the word after this qualifier rather than a positional
    // argument; such a row is judged only on lines of its own form.
    const char *qual = nullptr;
    // Judged only on lines of its own form, although positional (the field
    // is written only when another argument says so).
    bool own_form = false;
    // The whole word to the value given, for a value spread over two fields.
    std::int64_t (*decode_word)(std::uint32_t) = nullptr;
    // A word the simulator keeps in a device model rather than a register:
    // the control line that answers it ("* <number>"), and the one that sets
    // it ("%u" for the value); the card is "c0".
    // Without a setting line, a refusal is judged by the word staying as it
    // was.  `sim_key` names the number in a longer answer ("tos=").
    const char *sim_get = nullptr, *sim_set = nullptr, *sim_key = nullptr;
    // A word the card is sent rather than one it keeps (a command frame):
    // the control line that lists the words sent ("* 0x..." lines, then
    // "* end N") and the one that empties the list.  The row's word is the
    // first the line sent (the list emptied before it); a refusal is judged
    // by nothing sent.
    const char *sim_log = nullptr, *sim_log_clear = nullptr;
    // The line sends the word several times: the row's word is the last
    // one sent (what the card keeps).
    bool last_sent = false;
    // A control line of the simulator run before each of the row's lines
    // (the card's state the command reads), "c0" the card.
    const char *sim_setup = nullptr;
    // A line run before each of the row's lines, that must succeed (the
    // state a command that changes one field of a set-up starts from).
    const char *setup = nullptr;
    // Needs a system configured with its histogram memory and scope module
    // (kelvane3 config), not the test configuration of the other rows.
    bool configured = false;
    // Feature word 0 of the card the row needs, when it differs from the
    // test's (0: the test's).
    std::uint32_t features0 = 0;
    // Firmware the row needs that only the register field test's card has
    // (its feature words), named; the command fuzz's card lacks it.
    const char *firmware = nullptr;
    // The card's board revision the row needs, when it differs from the
    // preset's (a Kelvane4 on the Mini's generation of interface); the
    // command fuzz's card is a Kelvane3.
    std::uint32_t revision = 0;
    // The command takes a value past this edge as the edge itself, as its
    // definition says (a clamp, never a cut to the field's bits).
    bool clamp_lo = false, clamp_hi = false;
    // The command writes another word before it refuses the value, as its
    // definition says (the fan controller's mode before the fan input);
    // every other refusal writes nothing to the card.
    bool writes_first = false;

    FieldRow in(std::int64_t l, std::int64_t h) const {
        return with([&](FieldRow &r) { r.lo = l, r.hi = h; });
    }
    FieldRow stepped(int s) const {
        return with([&](FieldRow &r) { r.step = s; });
    }
    FieldRow after(const char *q) const {
        return with([&](FieldRow &r) { r.qual = q; });
    }
    FieldRow decoded(std::int64_t (*d)(std::int64_t)) const {
        return with([&](FieldRow &r) { r.decode = d; });
    }
    FieldRow decoded_word(std::int64_t (*d)(std::uint32_t)) const {
        return with([&](FieldRow &r) { r.decode_word = d; });
    }
    FieldRow in_device(const char *get, const char *set, const char *key = nullptr) const {
        return with([&](FieldRow &r) { r.sim_get = get, r.sim_set = set, r.sim_key = key; });
    }
    FieldRow in_log(const char *list, const char *clear) const {
        return with([&](FieldRow &r) { r.sim_log = list, r.sim_log_clear = clear; });
    }
    FieldRow last_of_log() const {
        return with([&](FieldRow &r) { r.last_sent = true; });
    }
    FieldRow on_board(std::uint32_t rev) const {
        return with([&](FieldRow &r) { r.revision = rev; });
    }
    FieldRow after_sim(const char *l) const {
        return with([&](FieldRow &r) { r.sim_setup = l; });
    }
    FieldRow after_line(const char *l) const {
        return with([&](FieldRow &r) { r.setup = l; });
    }
    FieldRow on_configured() const {
        return with([&](FieldRow &r) { r.configured = true; });
    }
    FieldRow with_features0(std::uint32_t w) const {
        return with([&](FieldRow &r) { r.features0 = w; });
    }
    FieldRow needs(const char *f) const {
        return with([&](FieldRow &r) { r.firmware = f; });
    }
    FieldRow alone() const {
        return with([&](FieldRow &r) { r.own_form = true; });
    }
    FieldRow clamped(bool l, bool h) const {
        return with([&](FieldRow &r) { r.clamp_lo = l, r.clamp_hi = h; });
    }
    FieldRow written_first() const {
        return with([&](FieldRow &r) { r.writes_first = true; });
    }
    FieldRow on(bool k3, bool m) const {
        return with([&](FieldRow &r) { r.kelvane3 = k3, r.mini = m; });
    }
    template <class F> FieldRow with(F f) const {
        FieldRow r = *this;
        f(r);
        return r;
    }

    std::int64_t min() const { return hi < lo ? field.lo : lo; }
    std::int64_t max() const { return hi < lo ? field.hi : hi; }
    bool takes(std::int64_t v) const {
        return (clamp_lo || v >= min()) && (clamp_hi || v <= max());
    }
    // The value the word holds after a line that gave `v`.
    std::int64_t expected(std::int64_t v) const {
        if (clamp_lo && v < min()) v = min();
        if (clamp_hi && v > max()) v = max();
        return step > 1 ? v - ((v % step) + step) % step : v;
    }
    // The row's word among the words a line sent (sim_log), if it sent any.
    std::optional<std::uint32_t> sent_word(const std::vector<std::uint32_t> &sent) const {
        if (sent.empty()) return std::nullopt;
        return last_sent ? sent.back() : sent.front();
    }
    // The value the row's field holds in `word`, as a line gives it.
    std::int64_t value_in(std::uint32_t word) const {
        if (decode_word) return decode_word(word);
        const std::int64_t bits = field.get(word);
        return decode ? decode(bits) : bits;
    }
};

// A row writing a channel's word `offset` (region 0) of channel 1, from the
// positional argument `value_arg`.
inline FieldRow chan_row(const char *path, const char *line, const char *name,
                         const klv3::fields::Field &f, int offset, int nargs = 0,
                         int value_arg = 2) {
    FieldRow r{path, line, nargs, value_arg, 1, false, f, 0, offset, true, true};
    r.name = name;
    return r;
}
// A row writing a card's global register (card 0 of path 0).
inline FieldRow global_row(const char *path, const char *line, const char *name,
                           const klv3::fields::Field &f, int region, int offset, int global_chan,
                           int nargs = 0, int value_arg = 2) {
    FieldRow r{path, line, nargs, value_arg, 1, true, f, region, offset, true, true};
    r.name = name;
    r.global_chan = global_chan;
    return r;
}

// Two's complement of a field `width` bits wide that a command takes
// signed although the table keeps it unsigned (its range says which).
template <int width> std::int64_t negative(std::int64_t bits) {
    return bits >= (std::int64_t{1} << (width - 1)) ? bits - (std::int64_t{1} << width) : bits;
}

// A field of `width` bits holding -(2^width - 1)..0 (its sign implied).
template <int width> std::int64_t below_zero(std::int64_t bits) {
    return bits == 0 ? 0 : bits - (std::int64_t{1} << width);
}

// A Kelvane4's board revision, a card of the Mini's generation of
// interface.
inline constexpr std::uint32_t kKelvane4Revision = 0x00031003;

inline std::vector<FieldRow> register_field_rows() {
    namespace fld = klv3::fields;
    const char *tb = "kelvane3 set-trigger-b";
    const char *tc = "kelvane3 set-trigger-c";
    // The set-ups the subtrees' rows start from (the fast OTD on, or not).
    const char *kTbBase = "kelvane3 set-trigger-b 0 1 1023 0 0 10 10 10 10 1 1 1";
    const char *kTbFastBase =
        "kelvane3 set-trigger-b 0 1 1023 0 0 10 10 10 10 1 1 1 fast-sep 1 fast-arm 1023 fast-end 0";
    const char *kTcBase = "kelvane3 set-trigger-c 0 1 1023 0 3 0 0 0";
    const char *rc = "kelvane3 set-reset-corr";
    const char *rd = "kelvane3 set-reset-det";
    const char *gl = "kelvane3 set-glitch";
    const char *xc = "kelvane3 set-xtk-corr";
    const char *sv = "kelvane3 set-servo";
    const char *s2 = "kelvane3 set-servo2";
    const char *cc = "kelvane3 set-chan-cont";
    const char *kK4Streams16 = "kelvane3 scope set-options 0 -1 sync set-streams 16";
    return {
        // Trigger B, the detailed form (12 arguments) for its times.
        chan_row(tb, "kelvane3 set-trigger-b 0 1 {} 0 0 10 10 10 10 1 1 1", "kTrigBArm",
                 fld::kTrigBArm, 10),
        chan_row(tb, "kelvane3 set-trigger-b 0 1 1023 {} 0 10 10 10 10 1 1 1", "kTrigBEnd",
                 fld::kTrigBEnd, 10, 0, 3),
        chan_row(tb, "kelvane3 set-trigger-b 0 1 1023 0 {} 10 10 10 10 1 1 1", "kTrigBRearm",
                 fld::kTrigBRearm, 10, 0, 4),
        chan_row(tb, "kelvane3 set-trigger-b 0 1 100 0 0 10 10 10 10 {} 1 1", "kTrigBOtdDelay",
                 fld::kTrigBOtdDelay, 12, 12, 9),
        chan_row(tb, "kelvane3 set-trigger-b 0 1 100 0 0 10 10 10 10 1 {} 1", "kTrigBOtdStretch",
                 fld::kTrigBOtdStretch, 12, 12, 10),
        chan_row(tb, "kelvane3 set-trigger-b 0 1 100 0 0 10 10 10 10 1 1 {}", "kTrigBOtdTrim",
                 fld::kTrigBOtdTrim, 12, 12, 11),
        chan_row(tb, "kelvane3 set-trigger-b 0 1 100 0 0 10 10 {} 10 1 1 1", "kTrigBDataDelay",
                 fld::kTrigBDataDelay, 11, 12, 7)
            .in(3, 130)
            .clamped(true, false)
            .decoded([](std::int64_t b) { return b + 3; }),
        chan_row(tb, "kelvane3 set-trigger-b 0 1 100 0 0 10 10 10 {} 1 1 1", "kTrigBEventTime",
                 fld::kTrigBEventTime, 11, 12, 8)
            .in(2, 127)
            .clamped(true, true),
        chan_row(tb, "kelvane3 set-trigger-b 0 1 100 0 0 {} 10 10 10 1 1 1", "kTrigBSep1",
                 fld::kTrigBSep1, 11, 12, 5)
            .in(3, 130)
            .clamped(true, true)
            .decoded([](std::int64_t b) { return b + 3; }),
        chan_row(tb, "kelvane3 set-trigger-b 0 1 100 0 0 10 {} 10 10 1 1 1", "kTrigBSep2",
                 fld::kTrigBSep2, 11, 12, 6)
            .in(3, 130)
            .clamped(true, true)
            .decoded([](std::int64_t b) { return b + 3; }),
        // The fast OTD trigger (21) and the variable width CFD (22).
        chan_row(tb,
                 "kelvane3 set-trigger-b 0 1 100 0 0 10 10 10 10 1 1 1 fast-sep {} fast-arm 10 "
                 "fast-end 5",
                 "kTrigBFastSep", fld::kTrigBFastSep, 21)
            .after("fast-sep")
            .in(1, 32)
            .decoded([](std::int64_t b) { return b + 1; }),
        chan_row(tb,
                 "kelvane3 set-trigger-b 0 1 100 0 0 10 10 10 10 1 1 1 fast-sep 1 fast-arm {} "
                 "fast-end 0",
                 "kTrigBFastArm", fld::kTrigBFastArm, 21)
            .after("fast-arm"),
        chan_row(tb,
                 "kelvane3 set-trigger-b 0 1 100 0 0 10 10 10 10 1 1 1 fast-sep 1 fast-arm 1023 "
                 "fast-end {}",
                 "kTrigBFastEnd", fld::kTrigBFastEnd, 21)
            .after("fast-end"),
        chan_row(tb,
                 "kelvane3 set-trigger-b 0 1 100 0 0 10 10 10 10 1 1 1 fast-sep 1 fast-arm 10 "
                 "fast-end 5 fast-align {}",
                 "kTrigBFastAlign", fld::kTrigBFastAlign, 21)
            .after("fast-align"),
        chan_row(tb, "kelvane3 set-trigger-b 0 1 100 0 0 10 10 10 10 1 1 1 vary-cfd {}",
                 "kTrigBVaryDelay", fld::kTrigBVaryDelay, 22)
            .after("vary-cfd"),
        // Trigger C: servo word (13) and thresholds (14); the separation is
        // kept less 3 (a smaller one as 3).
        chan_row(tc, "kelvane3 set-trigger-c 0 1 {} 0 3 0 0 0", "kTrigCArm", fld::kTrigCArm, 14),
        chan_row(tc, "kelvane3 set-trigger-c 0 1 1023 {} 3 0 0 0", "kTrigCEnd", fld::kTrigCEnd, 14,
                 0, 3),
        chan_row(tc, "kelvane3 set-trigger-c 0 1 100 0 {} 0 0 0", "kTrigCSep", fld::kTrigCSep, 14,
                 0, 4)
            .in(3, 130)
            .clamped(true, false)
            .decoded([](std::int64_t b) { return b + 3; }),
        chan_row(tc, "kelvane3 set-trigger-c 0 1 100 0 3 {} 0 0", "kTrigCServoDelay",
                 fld::kTrigCServoDelay, 13, 0, 5),
        chan_row(tc, "kelvane3 set-trigger-c 0 1 100 0 3 0 {} 0", "kTrigCServoStretch",
                 fld::kTrigCServoStretch, 13, 0, 6),
        chan_row(tc, "kelvane3 set-trigger-c 0 1 100 0 3 0 0 {}", "kTrigCServoTrim",
                 fld::kTrigCServoTrim, 13, 0, 7),
        // The trigger B and C subtrees change one field of the set-up.
        chan_row("kelvane3 trigger-b set-arm-thres", "kelvane3 trigger-b set-arm-thres 0 1 {}",
                 "kTrigBArm", fld::kTrigBArm, 10, 3)
            .after_line(kTbBase),
        chan_row("kelvane3 trigger-b set-end-thres", "kelvane3 trigger-b set-end-thres 0 1 {}",
                 "kTrigBEnd", fld::kTrigBEnd, 10, 3)
            .after_line(kTbBase),
        chan_row("kelvane3 trigger-b set-rearm-thres", "kelvane3 trigger-b set-rearm-thres 0 1 {}",
                 "kTrigBRearm", fld::kTrigBRearm, 10, 3)
            .after_line(kTbBase),
        chan_row("kelvane3 trigger-b set-fast-arm-thres",
                 "kelvane3 trigger-b set-fast-arm-thres 0 1 {}", "kTrigBFastArm",
                 fld::kTrigBFastArm, 21, 3)
            .after_line(kTbFastBase),
        chan_row("kelvane3 trigger-b set-fast-end-thres",
                 "kelvane3 trigger-b set-fast-end-thres 0 1 {}", "kTrigBFastEnd",
                 fld::kTrigBFastEnd, 21, 3)
            .after_line(kTbFastBase),
        chan_row("kelvane3 trigger-b set-fast-align", "kelvane3 trigger-b set-fast-align 0 1 {}",
                 "kTrigBFastAlign", fld::kTrigBFastAlign, 21, 3)
            .after_line(kTbFastBase)
            .clamped(true, true),
        chan_row("kelvane3 trigger-b set-sep1", "kelvane3 trigger-b set-sep1 0 1 {}", "kTrigBSep1",
                 fld::kTrigBSep1, 11, 3)
            .after_line(kTbBase)
            .in(3, 130)
            .clamped(true, true)
            .decoded([](std::int64_t b) { return b + 3; }),
        chan_row("kelvane3 trigger-b set-sep2", "kelvane3 trigger-b set-sep2 0 1 {}", "kTrigBSep2",
                 fld::kTrigBSep2, 11, 3)
            .after_line(kTbBase)
            .in(3, 130)
            .clamped(true, true)
            .decoded([](std::int64_t b) { return b + 3; }),
        chan_row("kelvane3 trigger-b set-cfd-width", "kelvane3 trigger-b set-cfd-width 0 1 {}",
                 "kTrigBEventTime", fld::kTrigBEventTime, 11, 3)
            .after_line(kTbBase)
            .in(0, 127)
            .clamped(true, true),
        chan_row("kelvane3 trigger-c set-arm-thres", "kelvane3 trigger-c set-arm-thres 0 1 {}",
                 "kTrigCArm", fld::kTrigCArm, 14, 3)
            .after_line(kTcBase),
        chan_row("kelvane3 trigger-c set-end-thres", "kelvane3 trigger-c set-end-thres 0 1 {}",
                 "kTrigCEnd", fld::kTrigCEnd, 14, 3)
            .after_line(kTcBase),
        chan_row("kelvane3 trigger-c set-sep", "kelvane3 trigger-c set-sep 0 1 {}", "kTrigCSep",
                 fld::kTrigCSep, 14, 3)
            .after_line(kTcBase)
            .in(3, 130)
            .clamped(true, true)
            .decoded([](std::int64_t b) { return b + 3; }),
        // The minimum width is kept less 2 (a smaller one as 2; 0 leaves it
        // off, the same word).
        chan_row("kelvane3 trigger-c set-min-width", "kelvane3 trigger-c set-min-width 0 1 {}",
                 "kTrigCMinWidth", fld::kTrigCMinWidth, 13, 3)
            .after_line(kTcBase)
            .in(2, 127)
            .clamped(true, false)
            .decoded([](std::int64_t b) { return b + 2; }),
        chan_row(tc, "kelvane3 set-trigger-c 0 1 100 0 3 0 0 0 min-width {}", "kTrigCMinWidth",
                 fld::kTrigCMinWidth, 13)
            .after("min-width")
            .in(2, 127)
            .clamped(true, false)
            .decoded([](std::int64_t b) { return b + 2; }),
        // The channel's other words.
        chan_row("kelvane3 set-mwd-dc-offset", "kelvane3 set-mwd-dc-offset 0 1 {}", "kMwdDcOffset",
                 fld::kMwdDcOffset, 6),
        chan_row("kelvane3 set-diff-baseline", "kelvane3 set-diff-baseline 0 1 {} 0", "kNegFrac",
                 fld::kNegFrac, 5),
        chan_row("kelvane3 set-diff-baseline", "kelvane3 set-diff-baseline 0 1 0 {}", "kPosFrac",
                 fld::kPosFrac, 5, 0, 3),
        chan_row("kelvane3 cshare set-min-eng-mark", "kelvane3 cshare set-min-eng-mark 0 1 {}",
                 "kMinEng", fld::kMinEng[0], 50)
            .on(true, false),
        chan_row("kelvane3 cshare set-min-eng-trig", "kelvane3 cshare set-min-eng-trig 0 1 {}",
                 "kMinEng", fld::kMinEng[0], 52)
            .on(true, false),
        // Neighbours 1 and 2 of the same words.
        chan_row("kelvane3 cshare set-min-eng-mark", "kelvane3 cshare set-min-eng-mark 0 1 0 {}",
                 "kMinEng", fld::kMinEng[1], 50, 0, 3)
            .on(true, false),
        chan_row("kelvane3 cshare set-min-eng-trig", "kelvane3 cshare set-min-eng-trig 0 1 0 0 {}",
                 "kMinEng", fld::kMinEng[2], 52, 0, 4)
            .on(true, false),
        chan_row(cc, "kelvane3 set-chan-cont 0 1 run-ave-len {}", "kChanContAveCode",
                 fld::kChanContAveCode, 2)
            .after("run-ave-len"),
        chan_row(cc, "kelvane3 set-chan-cont 0 1 shift-eng {}", "kChanContShiftEng",
                 fld::kChanContShiftEng, 2)
            .after("shift-eng")
            .in(-4, 4),
        chan_row(cc, "kelvane3 set-chan-cont 0 1 fine-run-ave-len {}", "kChanCont2FineAve",
                 fld::kChanCont2FineAve, 56)
            .after("fine-run-ave-len")
            .stepped(4),
        // Reset detector A (word 4), the reset detector (5, 6).
        chan_row(rc, "kelvane3 set-reset-corr 0 1 {}", "kResetAStretch", fld::kResetAStretch, 4, 3),
        chan_row(rc, "kelvane3 set-reset-corr 0 1 0 delay {}", "kResetADelay", fld::kResetADelay, 4)
            .after("delay"),
        chan_row(rc, "kelvane3 set-reset-corr 0 1 0 req-thres {}", "kResetAReqThres",
                 fld::kResetAReqThres, 4)
            .after("req-thres"),
        chan_row(rc, "kelvane3 set-reset-corr 0 1 0 extend {}", "kResetCExtend", fld::kResetCExtend,
                 6)
            .after("extend"),
        chan_row(rd, "kelvane3 set-reset-det 0 1 sep {} diff-thres -16 data-delay 0 fixed 0",
                 "kResetDetSep", fld::kResetDetSep, 5)
            .after("sep")
            .decoded([](std::int64_t b) { return b == 0 ? std::int64_t{16} : b; }),
        chan_row(rd, "kelvane3 set-reset-det 0 1 sep 1 diff-thres {} data-delay 0 fixed 0",
                 "kResetDetDiffThres", fld::kResetDetDiffThres, 5)
            .after("diff-thres")
            .in(-32768, -1)
            .stepped(16)
            .decoded([](std::int64_t b) { return (b - 2048) * 16; }),
        chan_row(rd, "kelvane3 set-reset-det 0 1 sep 1 diff-thres -16 data-delay {} fixed 0",
                 "kResetDetDataDelay", fld::kResetDetDataDelay, 5)
            .after("data-delay"),
        chan_row(rd, "kelvane3 set-reset-det 0 1 sep 1 diff-thres -16 data-delay 0 fixed {}",
                 "kResetDetTime", fld::kResetDetTime, 5)
            .after("fixed"),
        chan_row(rd,
                 "kelvane3 set-reset-det 0 1 sep 1 diff-thres -16 data-delay 0 diff {} hold-off 0",
                 "kResetCEndThres", fld::kResetCEndThres, 6)
            .after("diff")
            .in(-32768, 32767)
            .decoded(negative<16>),
        chan_row(rd,
                 "kelvane3 set-reset-det 0 1 sep 1 diff-thres -16 data-delay 0 level {} hold-off 0",
                 "kResetCEndThres", fld::kResetCEndThres, 6)
            .after("level")
            .in(0, 65535),
        // The glitch detector (words 7, 8): a detector of kind 2 with reset
        // crosstalk padding.
        chan_row(gl, "kelvane3 set-glitch 0 1 glitch-time {} glitch-thres -1", "kGlitchTime",
                 fld::kGlitchTime, 7)
            .after("glitch-time"),
        chan_row(gl, "kelvane3 set-glitch 0 1 glitch-time 1 glitch-thres {}", "kGlitchThres10",
                 fld::kGlitchThres10, 7)
            .after("glitch-thres")
            .decoded(below_zero<10>),
        // A detector of kind 1 keeps an 8-bit threshold; one of kind 3 takes
        // pre-times up to 511, past 63 in steps of 8 (the code's top bits).
        chan_row(gl, "kelvane3 set-glitch 0 1 glitch-time 1 glitch-thres {}", "kGlitchThres8",
                 fld::kGlitchThres8, 7)
            .after("glitch-thres")
            .decoded(below_zero<8>)
            .with_features0(0x09010000),
        chan_row(gl, "kelvane3 set-glitch 0 1 pre-time {}", "kGlitchPreTimeHigh",
                 fld::kGlitchPreTimeHigh, 7)
            .after("pre-time")
            .in(0, 511)
            .stepped(8)
            .decoded_word([](std::uint32_t w) {
                const std::int64_t code =
                    fld::kGlitchPreTimeLow.get(w) | fld::kGlitchPreTimeHigh.get(w) << 5;
                return code & 64 ? (code & 63) << 3 : code;
            })
            .with_features0(0x0B010000),
        chan_row(gl, "kelvane3 set-glitch 0 1 pre-time {}", "kGlitchPreTimeLow",
                 fld::kGlitchPreTimeLow, 7)
            .after("pre-time"),
        chan_row(gl, "kelvane3 set-glitch 0 1 re-trig {}", "kGlitchHoldOff", fld::kGlitchHoldOff, 8)
            .after("re-trig"),
        chan_row(gl, "kelvane3 set-glitch 0 1 mask-bog-event {}", "kGlitchBStretch",
                 fld::kGlitchBStretch, 8)
            .after("mask-bog-event"),
        chan_row(gl, "kelvane3 set-glitch 0 1 mask-bog-event 0 bge-stretch {}", "kGlitchBgeStretch",
                 fld::kGlitchBgeStretch, 8)
            .after("bge-stretch"),
        chan_row(gl, "kelvane3 set-glitch 0 1 sep {}", "kGlitchSepCode", fld::kGlitchSepCode, 8)
            .after("sep")
            .in(1, 16)
            .decoded([](std::int64_t b) { return b + 1; }),
        chan_row("kelvane3 set-glitch-stretch", "kelvane3 set-glitch-stretch 0 1 {}",
                 "kGlitchBStretch", fld::kGlitchBStretch, 8, 3)
            .alone(),
        chan_row("kelvane3 set-rst-xtk", "kelvane3 set-rst-xtk 0 1 {} c0", "kRstXtkStretch",
                 fld::kRstXtkStretch, 30, 3)
            .alone(),
        chan_row("kelvane3 set-rst-xtk", "kelvane3 set-rst-xtk 0 1 0 pre-time {}",
                 "kGlitchPreTimeLow", fld::kGlitchPreTimeLow, 7)
            .after("pre-time"),
        // Crosstalk correction (words 9, 27, 23).
        chan_row(xc, "kelvane3 set-xtk-corr 0 1 {} 1 0 0", "kXtkLen", fld::kXtkLen, 9, 6)
            .in(0, 127),
        chan_row(xc, "kelvane3 set-xtk-corr 0 1 1 {} 0 0", "kXtkPreSamples", fld::kXtkPreSamples, 9,
                 6, 3)
            .alone(),
        chan_row(xc, "kelvane3 set-xtk-corr 0 1 1 1 {} 0", "kXtkMinEng", fld::kXtkMinEng, 9, 6, 4)
            .alone(),
        chan_row(xc, "kelvane3 set-xtk-corr 0 1 0 1 0 {}", "kXtkMaxDelete", fld::kXtkMaxDelete, 9,
                 6, 5),
        chan_row(xc, "kelvane3 set-xtk-corr 0 1 0 1 0 1 coinc-min-eng {}", "kXtkDelMinAgg",
                 fld::kXtkDelMinAgg, 27)
            .after("coinc-min-eng"),
        chan_row(xc, "kelvane3 set-xtk-corr 0 1 0 1 0 1 servo-max-delete {}", "kXtkServoMaxDelete",
                 fld::kXtkServoMaxDelete, 27)
            .after("servo-max-delete"),
        chan_row(xc, "kelvane3 set-xtk-corr 0 1 0 1 0 0 servo-pre-time {}", "kXtkServoPreTime",
                 fld::kXtkServoPreTime, 27)
            .after("servo-pre-time"),
        chan_row(xc, "kelvane3 set-xtk-corr 0 1 0 1 0 0 servo-stretch {}", "kXtkServoStretch",
                 fld::kXtkServoStretch, 23)
            .after("servo-stretch"),
        // Ringing subtraction (15): the delays (3 added to the field).
        chan_row("kelvane3 set-ringing", "kelvane3 set-ringing 0 1 0.5 {} 0.5 3", "kRingDelayA",
                 fld::kRingDelayA, 15, 6, 3)
            .alone()
            .in(3, 34)
            .decoded([](std::int64_t b) { return b + 3; }),
        chan_row("kelvane3 set-ringing", "kelvane3 set-ringing 0 1 0.5 3 0.5 {}", "kRingDelayB",
                 fld::kRingDelayB, 15, 6, 5)
            .alone()
            .in(3, 34)
            .decoded([](std::int64_t b) { return b + 3; }),
        // Servo (words 17-19).
        chan_row(sv, "kelvane3 set-servo 0 1 stretch {}", "kServoStretch", fld::kServoStretch, 17)
            .after("stretch"),
        chan_row(sv, "kelvane3 set-servo 0 1 stretch {}", "kServoCStretch", fld::kServoCStretch, 19)
            .after("stretch"),
        chan_row(sv, "kelvane3 set-servo 0 1 pre-gap {}", "kServoPreGap", fld::kServoPreGap, 17)
            .after("pre-gap"),
        chan_row(sv, "kelvane3 set-servo 0 1 err-limit {}", "kServoErrLimit", fld::kServoErrLimit,
                 17)
            .after("err-limit"),
        chan_row(sv, "kelvane3 set-servo 0 1 grad-limit {}", "kServoGradLimit",
                 fld::kServoGradLimit, 18)
            .after("grad-limit"),
        chan_row(sv, "kelvane3 set-servo 0 1 glob-adj-size {}", "kServoGlobSize",
                 fld::kServoGlobSize, 18)
            .after("glob-adj-size"),
        chan_row(sv, "kelvane3 set-servo 0 1 glob-adj-posn {}", "kServoGlobPosn",
                 fld::kServoGlobPosn, 18)
            .after("glob-adj-posn")
            .in(0, 511)
            .stepped(4)
            .decoded([](std::int64_t b) { return b * 4; }),
        // The overall shift: the average's (1 with size 0) and the extra.
        chan_row(sv, "kelvane3 set-servo 0 1 glob-adj-div {}", "kServoGlobShift",
                 fld::kServoGlobShift, 18)
            .after("glob-adj-div")
            .in(0, 6)
            .decoded([](std::int64_t b) { return b - 1; }),
        chan_row(s2, "kelvane3 set-servo2 0 1 reset-stretch {}", "kServoCResetStretch",
                 fld::kServoCResetStretch, 19)
            .after("reset-stretch"),
        chan_row(s2, "kelvane3 set-servo2 0 1 dither {}", "kServoCDither", fld::kServoCDither, 19)
            .after("dither"),
        chan_row(s2, "kelvane3 set-servo2 0 1 reset-pre {}", "kServoCResetPre",
                 fld::kServoCResetPre, 19)
            .after("reset-pre"),
        chan_row(s2, "kelvane3 set-servo2 0 1 gr-pre-time {}", "kServoCGrPreTime",
                 fld::kServoCGrPreTime, 19)
            .after("gr-pre-time")
            .in(0, 31)
            .stepped(4)
            .decoded([](std::int64_t b) { return b * 4; }),
        chan_row(s2, "kelvane3 set-servo2 0 1 gr-stretch {}", "kServoCGrStretch",
                 fld::kServoCGrStretch, 19)
            .after("gr-stretch")
            .in(0, 63)
            .stepped(8)
            .decoded([](std::int64_t b) { return b * 8; }),
        // Calibration events (16).
        chan_row("kelvane3 set-cal-events", "kelvane3 set-cal-events 0 1 {}", "kCalPeriod",
                 fld::kCalPeriod, 16, 3),
        // Run format (28): the energy bits (12 less the shift) and the
        // good-grade threshold.
        // (The Mini keeps 3 bits of energy at least.)
        chan_row("kelvane3 format-run", "kelvane3 format-run 0 1 {}", "kFmtEngShift",
                 fld::kFmtEngShift, 28, 3)
            .in(1, 12)
            .decoded([](std::int64_t b) { return 12 - b; })
            .on_configured()
            .on(true, false),
        chan_row("kelvane3 format-run", "kelvane3 format-run 0 1 {}", "kFmtEngShift",
                 fld::kFmtEngShift, 28, 3)
            .in(3, 12)
            .decoded([](std::int64_t b) { return 12 - b; })
            .on_configured()
            .on(false, true),
        chan_row("kelvane3 format-run", "kelvane3 format-run 0 1 12 good-grade {}", "kFmtAux1Thres",
                 fld::kFmtAux1Thres, 28)
            .after("good-grade")
            .on_configured(),
        // The Mini's memory layout takes the bits of energy too (the layout
        // word of its DMA status block, word 334).
        global_row("kelvane3 format-run", "kelvane3 format-run 0 0 {}", "kMemLayoutEngBits",
                   fld::kMemLayoutEngBits, 0, 0, 0, 3, 2)
            .in(3, 12)
            .in_device("peek c0 status 334", "dma-status c0 layout %u")
            .on_configured()
            .on(false, true),
        // The measure-event width of the charge sharing trigger map, in the
        // crosstalk map word of channel 1 whose source (2) is its enabled
        // neighbour 0; the map files go to the server's folder.
        chan_row("kelvane3 cshare trigger-map",
                 "kelvane3 cshare trigger-map 0 {} 'xtk' chan 1 neb0", "kXtkMapWidth",
                 fld::kXtkMapWidth, 2, 0, 1)
            .with([](FieldRow &r) { r.region = 12; })
            .after_sim("regpoke c0 1 12 2 0x80")
            .needs("charge sharing")
            .alone()
            .in(1, 63)
            .on(true, false),
        chan_row("kelvane3 cshare trigger-map",
                 "kelvane3 cshare trigger-map 0 {} 'xtk' chan 1 stretch neb0", "kXtkMapWidth",
                 fld::kXtkMapWidth, 2, 0, 1)
            .with([](FieldRow &r) { r.region = 12; })
            .after_sim("regpoke c0 1 12 2 0x80")
            .needs("charge sharing")
            .alone()
            .on(true, false),
        // The windows (24).
        chan_row("kelvane3 set-window", "kelvane3 set-window 0 1 0 {} 0", "kWinLow", fld::kWinLow,
                 24, 5, 3)
            .in(0, 4095),
        chan_row("kelvane3 set-window", "kelvane3 set-window 0 1 0 0 {}", "kWinHigh", fld::kWinHigh,
                 24, 5, 4)
            .in(0, 4095),
        // Card registers.
        global_row("kelvane3 fan-cont set-speed", "kelvane3 fan-cont set-speed 0 0 {}",
                   "kMiniFanSpeed", fld::kMiniFanSpeed, 15, 1, 30)
            .on(false, true)
            .decoded([](std::int64_t v) { return 255 - v; }),
        global_row("kelvane3 adc-board set-trig-in-term",
                   "kelvane3 adc-board set-trig-in-term 0 0 {}", "kMiniTermMask",
                   fld::shifted(fld::kMiniTermMask, 28), 15, 3, 30)
            .on(false, true),
        global_row("kelvane3 adc-board set-trig-out-term",
                   "kelvane3 adc-board set-trig-out-term 0 0 {}", "kMiniTermMask",
                   fld::shifted(fld::kMiniTermMask, 12), 15, 3, 30)
            .on(false, true),
        // The ADC board's channel SPI registers of channel 1: the offset
        // DAC (register 0) and the gain switch word (register 1), on the
        // Mini.
        global_row("kelvane3 adc-board set-offset", "kelvane3 adc-board set-offset 0 1 1 {}",
                   "kAdcOffsetDac", fld::kAdcOffsetDac, 0, 0, 0, 0, 3)
            .in_device("peek c0 chanspi 1 1", "poke c0 chanspi 1 %u")
            .on(false, true),
        global_row("kelvane3 adc-board set-gain", "kelvane3 adc-board set-gain 0 1 1 {} 0",
                   "kGainStage1", fld::kGainStage1, 0, 0, 0, 0, 3)
            .in_device("peek c0 chanspi 257 1", "poke c0 chanspi 257 %u")
            .decoded_word([](std::uint32_t w) { return std::int64_t{7} - ((w >> 10) & 7); })
            .on(false, true),
        global_row("kelvane3 adc-board set-gain", "kelvane3 adc-board set-gain 0 1 1 0 {}",
                   "kGainStage2", fld::kGainStage2, 0, 0, 0, 0, 4)
            .in_device("peek c0 chanspi 257 1", "poke c0 chanspi 257 %u")
            .decoded_word([](std::uint32_t w) {
                // A switch pair is closed for each clear bit of stage 2.
                return std::int64_t{((w >> 2) & 1) ? 0 : 1} + (((w >> 4) & 1) ? 0 : 2) +
                       (((w >> 3) & 1) ? 0 : 4);
            })
            .on(false, true),
        // A Kelvane4 keeps them in its mid-plane's parallel expander (SPI
        // register 11 of chip 2): the inputs' mask in bits 4-7, the
        // outputs' in bits 0-3.
        global_row("kelvane3 adc-board set-trig-in-term",
                   "kelvane3 adc-board set-trig-in-term 0 0 {}", "kK4TermMask",
                   fld::shifted(fld::kK4TermMask, 4), 0, 0, 0)
            .in_device("peek c0 spi 2818 1", "poke c0 spi 2818 %u")
            .on_board(kKelvane4Revision)
            .on(false, true),
        global_row("kelvane3 adc-board set-trig-out-term",
                   "kelvane3 adc-board set-trig-out-term 0 0 {}", "kK4TermMask", fld::kK4TermMask,
                   0, 0, 0)
            .in_device("peek c0 spi 2818 1", "poke c0 spi 2818 %u")
            .on_board(kKelvane4Revision)
            .on(false, true),
        // The newer scope control word (register 4 of the newer block)
        // keeps a code for the number of streams: a Mini takes 1, 2, 3, 4
        // or 6 (codes 0-4), a Kelvane4 4, 8 or 16 (codes 0-2).
        global_row("kelvane3 scope set-options", "kelvane3 scope set-options 0 0 set-streams {}",
                   "kScopeCountCode", fld::kScopeCountCode, 15, 4, 31)
            .after("set-streams")
            .in(1, 6)
            .decoded([](std::int64_t b) { return b == 4 ? 6 : b + 1; })
            .on(false, true),
        global_row("kelvane3 scope set-options", "kelvane3 scope set-options 0 0 set-streams {}",
                   "kScopeCountCode", fld::kScopeCountCode, 15, 4, 31)
            .after("set-streams")
            .in(4, 16)
            .decoded([](std::int64_t b) { return std::int64_t{4} << b; })
            .on_board(kKelvane4Revision)
            .on(false, true),
        // Global timing word A (register 2): the debounce.
        global_row("kelvane3 set-timing", "kelvane3 set-timing 0 0 debounce {}", "kTimeADebounce",
                   fld::kTimeADebounce, 15, 2, 15)
            .after("debounce")
            .on(true, false),
        global_row("kelvane3 set-timing", "kelvane3 set-timing 0 0 debounce {}", "kTimeADebounce",
                   fld::kTimeADebounce, 15, 2, 31)
            .after("debounce")
            .on(false, true),
        // The Kelvane3 clock set-up: the delays in the PLL chips' words
        // (SPI address 2, item 2 the FPGA clock's, item 4 the first ADC
        // clock's), the PLL made to lock at once.
        global_row("kelvane3 setup-clocks", "kelvane3 setup-clocks 0 0 ext fpga-del {}",
                   "kPllFpgaDelay", fld::kPllFpgaDelay, 0, 0, 15)
            .after("fpga-del")
            .after_sim("clk-lock c0 1")
            .in_log("clk-log c0 spi 2 2", "clk-log-clear c0")
            .on(true, false),
        global_row("kelvane3 setup-clocks", "kelvane3 setup-clocks 0 0 ext adc-del {}",
                   "kPllAdcDelay", fld::kPllAdcDelay, 0, 0, 15)
            .after("adc-del")
            .after_sim("clk-lock c0 1")
            .in_log("clk-log c0 spi 2 4", "clk-log-clear c0")
            .on(true, false),
        // The test pattern type, in the clock chips' control word (SPI
        // address 5): the set-up writes that word three times (start,
        // locked, then the word the chips keep, with the type).
        global_row("kelvane3 setup-clocks", "kelvane3 setup-clocks 0 0 ext tp-enb {}",
                   "kClkCtlTpType", fld::kClkCtlTpType, 0, 0, 15)
            .after("tp-enb")
            .after_sim("clk-lock c0 1")
            .in_log("clk-log c0 spi 5 0", "clk-log-clear c0")
            .last_of_log()
            .on(true, false),
        // The Kelvane3 scope stream selection (global 4-7): stream s's
        // channel in nibble s + 1 of the first word, its source and its
        // alternates in nibble s of the second and the fourth.
        global_row("kelvane3 scope setup0", "kelvane3 scope setup0 0 0 {} src 3", "kScopeChan",
                   fld::shifted(fld::kScopeChan, 4), 15, 4, 15)
            .alone()
            .on(true, false),
        global_row("kelvane3 scope setup0", "kelvane3 scope setup0 0 0 1 src {}", "kScopeSrc",
                   fld::kScopeSrc, 15, 5, 15)
            .after("src")
            .on(true, false),
        global_row("kelvane3 scope setup123", "kelvane3 scope setup123 0 0 1 9 src 2 alt {}",
                   "kScopeAlt", fld::shifted(fld::kScopeAlt, 4), 15, 7, 15)
            .after("alt")
            .on(true, false),
        // The newer scope stream selection (registers 5-10 of the newer
        // block): stream s's channel, source and alternates in nibble s % 8
        // of words 5, 7 and 9 (streams 0-7); the set-ups check the stream
        // against the scope module's layout, so they run on a configured
        // system.
        global_row("kelvane3 scope v7-setup0-5", "kelvane3 scope v7-setup0-5 0 0 1 {} src 2 alt 3",
                   "kScopeChan", fld::shifted(fld::kScopeChan, 4), 15, 5, 31)
            .alone()
            .on_configured()
            .on(false, true),
        global_row("kelvane3 scope v7-setup0-5", "kelvane3 scope v7-setup0-5 0 0 1 1 src {} alt 3",
                   "kScopeSrc", fld::shifted(fld::kScopeSrc, 4), 15, 7, 31)
            .after("src")
            .on_configured()
            .on(false, true),
        global_row("kelvane3 scope v7-setup0-5", "kelvane3 scope v7-setup0-5 0 0 1 1 src 2 alt {}",
                   "kScopeAlt", fld::shifted(fld::kScopeAlt, 4), 15, 9, 31)
            .after("alt")
            .on_configured()
            .on(false, true),
        // A Kelvane4 with its module laid out for 16 streams: stream 9 in
        // nibble 1 of words 6, 8 and 10.
        global_row("kelvane3 scope v7-setup6-11",
                   "kelvane3 scope v7-setup6-11 0 0 9 {} src 2 alt 3", "kScopeChan",
                   fld::shifted(fld::kScopeChan, 4), 15, 6, 31)
            .alone()
            .after_line(kK4Streams16)
            .on_board(kKelvane4Revision)
            .on_configured()
            .on(false, true),
        global_row("kelvane3 scope v7-setup6-11",
                   "kelvane3 scope v7-setup6-11 0 0 9 1 src {} alt 3", "kScopeSrc",
                   fld::shifted(fld::kScopeSrc, 4), 15, 8, 31)
            .after("src")
            .after_line(kK4Streams16)
            .on_board(kKelvane4Revision)
            .on_configured()
            .on(false, true),
        global_row("kelvane3 scope v7-setup6-11",
                   "kelvane3 scope v7-setup6-11 0 0 9 1 src 2 alt {}", "kScopeAlt",
                   fld::shifted(fld::kScopeAlt, 4), 15, 10, 31)
            .after("alt")
            .after_line(kK4Streams16)
            .on_board(kKelvane4Revision)
            .on_configured()
            .on(false, true),
        global_row("kelvane3 setup-timing", "kelvane3 setup-timing 0 debounce {}", "kTimeADebounce",
                   fld::kTimeADebounce, 15, 2, 15)
            .after("debounce")
            .on(true, false),
        // The internal time frame generator: its words 1 and 2 are global
        // registers 12 and 15 of a Kelvane3, 17 and 18 of the Mini.
        global_row("kelvane3 ipxr setup", "kelvane3 ipxr setup 0 0 {} 1", "kIpxrFrames",
                   fld::kIpxrFrames, 15, 12, 15, 4)
            .on(true, false),
        global_row("kelvane3 ipxr setup", "kelvane3 ipxr setup 0 0 {} 1", "kIpxrFrames",
                   fld::kIpxrFrames, 15, 17, 31, 4)
            .on(false, true),
        global_row("kelvane3 ipxr setup",
                   "kelvane3 ipxr setup 0 0 1 1 mark-period 65536 mark-frame {}",
                   "kIpxrMarkerFrame", fld::kIpxrMarkerFrame, 15, 15, 15)
            .after("mark-frame")
            .on(true, false),
        global_row("kelvane3 ipxr setup",
                   "kelvane3 ipxr setup 0 0 1 1 mark-period 65536 mark-frame {}",
                   "kIpxrMarkerFrame", fld::kIpxrMarkerFrame, 15, 18, 31)
            .after("mark-frame")
            .on(false, true),
        // The marker period, kept less 1; 0 (no marker) writes the word of
        // a period of 1 with its frame 0.
        global_row("kelvane3 ipxr setup", "kelvane3 ipxr setup 0 0 1 1 mark-period {} mark-frame 0",
                   "kIpxrMarkerPeriod", fld::kIpxrMarkerPeriod, 15, 15, 15)
            .after("mark-period")
            .in(1, 65536)
            .clamped(true, false)
            .decoded([](std::int64_t b) { return b + 1; })
            .on(true, false),
        global_row("kelvane3 ipxr setup", "kelvane3 ipxr setup 0 0 1 1 mark-period {} mark-frame 0",
                   "kIpxrMarkerPeriod", fld::kIpxrMarkerPeriod, 15, 18, 31)
            .after("mark-period")
            .in(1, 65536)
            .clamped(true, false)
            .decoded([](std::int64_t b) { return b + 1; })
            .on(false, true),
        // The data of an MDIO write, in the PHY model's register; its port,
        // device and address in the first frame sent (the address frame).
        global_row("kelvane3 dma write-mdio", "kelvane3 dma write-mdio 0 0 0 1 7 {}", "kMdioData",
                   fld::kMdioData, 0, 0, 0, 6, 5)
            .in_device("mdio c0 get 0 1 7", "mdio c0 set 0 1 7 %u"),
        global_row("kelvane3 dma write-mdio", "kelvane3 dma write-mdio 0 0 {} 1 7 4660",
                   "kMdioPort", fld::kMdioPort, 0, 0, 0, 6, 2)
            .in_log("mdio c0 log", "mdio c0 log-clear"),
        global_row("kelvane3 dma write-mdio", "kelvane3 dma write-mdio 0 0 0 {} 7 4660",
                   "kMdioDevice", fld::kMdioDevice, 0, 0, 0, 6, 3)
            .in_log("mdio c0 log", "mdio c0 log-clear"),
        global_row("kelvane3 dma write-mdio", "kelvane3 dma write-mdio 0 0 0 1 {} 4660",
                   "kMdioAddr", fld::kMdioAddr, 0, 0, 0, 6, 4)
            .in_log("mdio c0 log", "mdio c0 log-clear"),
        // The ADC board's over-temperature limit: the first byte of the
        // LM75 sensors' T_OS register (bus 3, the first sensor at 0x48 on a
        // Kelvane3, 0x49 on the Mini).
        global_row("kelvane3 dma set-adc-temp", "kelvane3 dma set-adc-temp 0 0 {}", "kAdcTempLimit",
                   fld::shifted(fld::kAdcTempLimit, 8), 0, 0, 0, 3)
            .in_device("i2c-lm75 c0 3 72", nullptr, "tos=")
            .decoded(negative<8>)
            .on(true, false),
        global_row("kelvane3 dma set-adc-temp", "kelvane3 dma set-adc-temp 0 0 {}", "kAdcTempLimit",
                   fld::shifted(fld::kAdcTempLimit, 8), 0, 0, 0, 3)
            .in_device("i2c-lm75 c0 3 73", nullptr, "tos=")
            .decoded(negative<8>)
            .on(false, true),
        // The data multiplexer's ADC channel: global register 10 of a
        // Kelvane3, 13 of the Mini.
        global_row("kelvane3 set-adc-mux", "kelvane3 set-adc-mux 0 0 {}", "kDataMuxAdcChan",
                   fld::kDataMuxAdcChan, 15, 10, 15, 3)
            .in(0, 8)
            .on(true, false),
        global_row("kelvane3 set-adc-mux", "kelvane3 set-adc-mux 0 0 {}", "kDataMuxAdcChan",
                   fld::kDataMuxAdcChan, 15, 13, 31, 3)
            .in(0, 8)
            .on(false, true),
        // The global reset generator (needs the feature): global registers
        // 13-14 of a Kelvane3, 20-21 of the Mini's block of newer ones.
        global_row("kelvane3 set-glob-rst-gen", "kelvane3 set-glob-rst-gen 0 0 {} 1 1 1",
                   "kGrgDetResetWidth", fld::kGrgDetResetWidth, 15, 13, 15, 6, 2)
            .on(true, false),
        global_row("kelvane3 set-glob-rst-gen", "kelvane3 set-glob-rst-gen 0 0 1 {} 1 1",
                   "kGrgHoldOff", fld::kGrgHoldOff, 15, 13, 15, 6, 3)
            .on(true, false),
        global_row("kelvane3 set-glob-rst-gen", "kelvane3 set-glob-rst-gen 0 0 1 1 {} 1",
                   "kGrgActiveDelay", fld::kGrgActiveDelay, 15, 13, 15, 6, 4)
            .on(true, false),
        global_row("kelvane3 set-glob-rst-gen", "kelvane3 set-glob-rst-gen 0 0 1 1 1 {}",
                   "kGrgActiveWidth", fld::kGrgActiveWidth, 15, 14, 15, 6, 5)
            .on(true, false),
        global_row("kelvane3 set-glob-rst-gen", "kelvane3 set-glob-rst-gen 0 0 1 1 1 1 sync {}",
                   "kGrgCircOffset", fld::kGrgCircOffset, 15, 14, 15, 6, 2)
            .on(true, false)
            .after("sync"),
        global_row("kelvane3 set-glob-rst-gen", "kelvane3 set-glob-rst-gen 0 0 {} 1 1 1",
                   "kGrgDetResetWidth", fld::kGrgDetResetWidth, 15, 20, 31, 6, 2)
            .on(false, true),
        global_row("kelvane3 set-glob-rst-gen", "kelvane3 set-glob-rst-gen 0 0 1 {} 1 1",
                   "kGrgHoldOff", fld::kGrgHoldOff, 15, 20, 31, 6, 3)
            .on(false, true),
        global_row("kelvane3 set-glob-rst-gen", "kelvane3 set-glob-rst-gen 0 0 1 1 {} 1",
                   "kGrgActiveDelay", fld::kGrgActiveDelay, 15, 20, 31, 6, 4)
            .on(false, true),
        global_row("kelvane3 set-glob-rst-gen", "kelvane3 set-glob-rst-gen 0 0 1 1 1 {}",
                   "kGrgActiveWidth", fld::kGrgActiveWidth, 15, 21, 31, 6, 5)
            .on(false, true),
        global_row("kelvane3 set-glob-rst-gen", "kelvane3 set-glob-rst-gen 0 0 1 1 1 1 sync {}",
                   "kGrgCircOffset", fld::kGrgCircOffset, 15, 21, 31, 6, 2)
            .on(false, true)
            .after("sync"),
        // The 10G block's inter-packet gap: RDMA register 13.
        global_row("kelvane3 dma set-int-pack-gap", "kelvane3 dma set-int-pack-gap 0 0 {}",
                   "kFemIntPktGap", fld::kFemIntPktGap, 0, 0, 0, 3, 2)
            .in_device("peek c0 rdma 13 1", "poke c0 rdma 13 %u"),
        // A Kelvane3's fixed fan input: global register 31 holds 4000 less
        // the input (the controller's mode written before the input is
        // checked).
        global_row("kelvane3 fan-cont trigger-log", "kelvane3 fan-cont trigger-log 0 0 fan {}",
                   "kFanDrive", fld::kFanDrive, 15, 31, 15)
            .after("fan")
            .decoded([](std::int64_t b) { return 4000 - b; })
            .written_first()
            .on(true, false),
    };
}

// The words of a list the simulator answers ("* 0x..." lines, then
// "* end N").
inline std::vector<std::uint32_t> listed_words(const std::string &reply) {
    std::istringstream in(reply);
    std::vector<std::uint32_t> out;
    for (std::string star, w; in >> star >> w && w != "end";)
        out.push_back(static_cast<std::uint32_t>(std::stoul(w, nullptr, 0)));
    return out;
}

// The word of a row kept in a device model, from the simulator's answer
// to its sim_get line ("* <number>", or the number after sim_key).
inline std::uint32_t answered_word(const FieldRow &r, const std::string &reply) {
    const std::size_t at = r.sim_key ? reply.find(r.sim_key) : std::string::npos;
    const std::string number =
        at != std::string::npos ? reply.substr(at + std::strlen(r.sim_key)) : reply.substr(2);
    return static_cast<std::uint32_t>(std::stoul(number, nullptr, 0));
}

inline std::string field_line(const FieldRow &r, const std::string &value) {
    std::string s = r.line;
    s.replace(s.find("{}"), 2, value);
    return s;
}

// What a line of the row writes: the channel whose word to read (global_chan for a
// card's global registers) and the value given; nothing when the line is
// not of this row's form (path 0, an integer value, a channel of the card
// (0..3, or -1 read on channel 0), card 0 for a global register).
struct FieldWrite {
    int chan;
    std::int64_t value;
};
inline std::optional<FieldWrite> field_write(const FieldRow &r, const std::string &line) {
    const std::string path = r.path;
    if (line.size() <= path.size() || !line.starts_with(path + " ")) return std::nullopt;
    auto split = [](const std::string &text) {
        std::istringstream in(text);
        std::vector<std::string> out;
        for (std::string w; in >> w;) out.push_back(w);
        return out;
    };
    if (r.qual || r.own_form) {
        // Only a line of the row's own form: its words but the value's.
        const std::vector<std::string> want = split(r.line), got = split(line);
        if (want.size() != got.size()) return std::nullopt;
        std::optional<std::int64_t> v;
        for (std::size_t k = 0; k < want.size(); ++k) {
            if (want[k] != "{}") {
                if (want[k] != got[k]) return std::nullopt;
                continue;
            }
            std::int64_t x = 0;
            const std::string &w = got[k];
            const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), x);
            if (ec != std::errc() || end != w.data() + w.size()) return std::nullopt;
            v = x;
        }
        if (!v) return std::nullopt;
        return FieldWrite{r.global ? r.global_chan : 1, *v};
    }
    const std::vector<std::string> words = split(line.substr(path.size()));
    auto integer = [&](int k) -> std::optional<std::int64_t> {
        if (k >= static_cast<int>(words.size())) return std::nullopt;
        const std::string &w = words[static_cast<std::size_t>(k)];
        std::int64_t v = 0;
        const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
        if (ec != std::errc() || end != w.data() + w.size()) return std::nullopt;
        return v;
    };
    // The positional arguments: the words up to the first that is no integer.
    int nargs = 0;
    while (integer(nargs)) ++nargs;
    if (r.nargs && nargs != r.nargs) return std::nullopt;
    const auto p = integer(0), c = integer(r.chan_arg), v = integer(r.value_arg);
    if (!p || *p != 0 || !c || !v || r.value_arg >= nargs) return std::nullopt;
    if (r.global) {
        if (*c != 0) return std::nullopt;
        return FieldWrite{r.global_chan, *v};
    }
    if (*c < -1 || *c > 3) return std::nullopt;
    return FieldWrite{*c < 0 ? 0 : static_cast<int>(*c), *v};
}

} // namespace ko_test
