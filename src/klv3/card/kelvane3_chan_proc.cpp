// Channel processing registers: packing of the trigger, crosstalk, ringing,
// calibration, window and threshold settings into the words of a channel's
// region-0 block, and unpacking them again.  Each word's layout is written
// down once (kelvane3_chan_regs.h and the tables below) and both directions
// use it.

#include "klv3/card/kelvane3_chan_proc.h"

#include "klv3/card/kelvane3_chan_regs.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_fields.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace klv3::card {
// This file's key to the whole-word fields: a channel's plain words, given whole.
class ChanWholeWords {
  public:
    // The one place in this file that makes a WholeWordKey, which place_word asks for. The
    // plain-word setters pass through here by way of write_whole_words; settings with a field
    // layout go through fld::pack and its range checks instead.
    static Word place(const fields::WholeField &f, std::uint32_t v) {
        return place_word(f, v, WholeWordKey());
    }
};
} // namespace klv3::card

using klv3::path_ok;
using klv3::set_error;
using namespace klv3::regs;
namespace fld = klv3::fields;

namespace {

// How a record member fills its field: a value, a flag that is 1 when the
// member is non-zero, or bit `from_bit` of the member (whose whole value
// the setter checks by a field of its own).  A field with `only_with` is
// packed only while that member is non-zero; reading back fills every
// field.
enum class Kind { Value, Flag, BitOf };

// One row of a layout table, joining a record member to a field of one of the record's words. pack
// and unpack walk the same rows, so a row added or changed here alters both directions together.
// The rows are written as aggregates, so the order of these members must stay as the tables spell
// it.
template <class Rec> struct FieldMap {
    int Rec::*member;
    int word; // index in the record's words
    // A reference, so the constexpr tables can name just fields that have static storage.
    const fld::Field &f;
    Kind kind = Kind::Value;
    int from_bit = 0;
    int Rec::*only_with = nullptr;
};

// Packs the record into its words; false, with the error text naming the
// member's argument, its value and the range, when a value does not fit.
template <class Rec, std::size_t N>
bool pack(const char *who, const Rec &r, std::span<const FieldMap<Rec>> map,
          std::array<std::uint32_t, N> &w) {
    // Built in a local copy, so the caller's words stay as they were when a later row is refused.
    // Bits that no row names end up 0.
    std::array<std::uint32_t, N> out{};
    for (const auto &f : map) {
        // A member skipped here is not range-checked either: with enb_fast_otd at 0, whatever
        // fast_arm_thres holds is ignored and its bits stay 0.
        if (f.only_with && r.*f.only_with == 0) continue;
        // The member is read as a plain int; how it becomes field bits depends on the row's kind.
        // For BitOf, enable = 2 gives (2 >> 0) & 1 = 0 for the row with from_bit 0 and (2 >> 1) &
        // 1 = 1 for the row with from_bit 1.
        const int v = r.*f.member;
        const std::int64_t bits = f.kind == Kind::Flag    ? (v != 0 ? 1 : 0)
                                  : f.kind == Kind::BitOf ? (v >> f.from_bit) & 1
                                                          : v;
        // Several rows share one word, so this relies on fld::pack leaving the word's other fields
        // alone. It also writes the error text when the value is out of range.
        if (!fld::pack(who, out[static_cast<std::size_t>(f.word)], {{f.f, bits}})) return false;
    }
    // Replaces the whole array, so bits the caller adds by hand must go in after this call, not
    // before it.
    w = out;
    return true;
}

// The reverse of pack. It ignores `only_with` and fills the members from whatever the words hold.
// Flags come back as the field's bit, so a flag given as 5 is stored as 1 and read back as 1.
template <class Rec, std::size_t N>
void unpack(const std::array<std::uint32_t, N> &w, std::span<const FieldMap<Rec>> map, Rec &r) {
    // The loop ORs values in, so the record must start from zero or old bits would remain. The OR
    // is what lets two rows rebuild one member: fields 0 and 1 for enable give 0 | (1 << 1) = 2.
    r = Rec{};
    for (const auto &f : map)
        // not a field: a value read back into its record
        r.*f.member |= static_cast<int>(f.f.get(w[static_cast<std::size_t>(f.word)]) << f.from_bit);
}

// ---------------------------------------------------------------------------
// Trigger B: thresholds (10), time A (11), time B (12), fast trigger (21),
// time C (22).

using TB = Kelvane3_TriggerB;
// Indexes into the packed array, not register offsets. The first three words are adjacent on the
// card and the last two form a second run, which is why klv3_set_trigger_regs_b needs two
// transfers. kBWords is the array size and must stay last.
enum { kBThres, kBTimeA, kBTimeB, kBFast, kBTimeC, kBWords };

// enable has two rows, since its bit 0 and bit 1 live in different words. scaled_thres_mode has
// none, because its encoding fits no kind; klv3_set_trigger_b and klv3_get_trigger_b handle it
// beside the table. The rows tied to enb_fast_otd or enb_variable_width leave their bits 0 when
// that feature is off.
constexpr FieldMap<TB> kTriggerB[] = {
    {&TB::arm_thres, kBThres, fld::kTrigBArm},
    {&TB::end_thres, kBThres, fld::kTrigBEnd},
    {&TB::rearm_thres, kBThres, fld::kTrigBRearm},
    {&TB::two_over_mode, kBThres, fld::kTrigBTwoOver, Kind::Flag},
    {&TB::enable, kBThres, fld::kTrigBEnableCfd, Kind::BitOf, 0},
    {&TB::sep1, kBTimeA, fld::kTrigBSep1},
    {&TB::sep2, kBTimeA, fld::kTrigBSep2},
    {&TB::data_delay, kBTimeA, fld::kTrigBDataDelay},
    {&TB::event_time, kBTimeA, fld::kTrigBEventTime},
    {&TB::avemode, kBTimeA, fld::kTrigBAveMode},
    {&TB::disable_split, kBTimeA, fld::kTrigBDisableSplit, Kind::Flag},
    {&TB::enable, kBTimeA, fld::kTrigBEnableOtd, Kind::BitOf, 1},
    {&TB::over_thres_delay, kBTimeB, fld::kTrigBOtdDelay},
    {&TB::over_thres_stretch, kBTimeB, fld::kTrigBOtdStretch},
    {&TB::over_thres_trim, kBTimeB, fld::kTrigBOtdTrim},
    {&TB::enb_otd_split, kBTimeB, fld::kTrigBOtdSplit, Kind::Flag},
    {&TB::fast_avemode, kBFast, fld::kTrigBFastAve, Kind::Value, 0, &TB::enb_fast_otd},
    {&TB::fast_sep1, kBFast, fld::kTrigBFastSep, Kind::Value, 0, &TB::enb_fast_otd},
    {&TB::fast_align, kBFast, fld::kTrigBFastAlign, Kind::Value, 0, &TB::enb_fast_otd},
    {&TB::fast_arm_thres, kBFast, fld::kTrigBFastArm, Kind::Value, 0, &TB::enb_fast_otd},
    {&TB::fast_end_thres, kBFast, fld::kTrigBFastEnd, Kind::Value, 0, &TB::enb_fast_otd},
    {&TB::enb_fast_otd, kBFast, fld::kTrigBFastOn, Kind::Flag},
    {&TB::enb_variable_width, kBTimeC, fld::kTrigBVaryOn, Kind::Flag},
    {&TB::variable_width_delay, kBTimeC, fld::kTrigBVaryDelay, Kind::Value, 0,
     &TB::enb_variable_width},
    {&TB::enb_split_touching, kBTimeC, fld::kTrigBSplitTouching, Kind::Flag, 0,
     &TB::enb_variable_width},
    {&TB::enb_fast_diff2, kBTimeC, fld::kTrigBFastDiff2, Kind::Flag, 0, &TB::enb_fast_otd},
};
// Time B's scaled-threshold mode: bit 31 "on" (any mode but 0), bit 30 the
// mode's bit 0; read back as 8 (end divided by 4) or 9 (by 2).
constexpr int kScaledDiv4 = 8;

// ---------------------------------------------------------------------------
// Trigger C: over-threshold servo word (13), thresholds (14).

using TC = Kelvane3_TriggerC;
// Array indexes in the order of the registers, which are adjacent, so one transfer carries both
// words.
enum { kCServo, kCThres, kCWords };

// No row here depends on another member, so every member is range-checked or reduced to a flag
// whatever the others hold.
constexpr FieldMap<TC> kTriggerC[] = {
    {&TC::over_thres_servo_delay, kCServo, fld::kTrigCServoDelay},
    {&TC::over_thres_servo_stretch, kCServo, fld::kTrigCServoStretch},
    {&TC::over_thres_servo_trim, kCServo, fld::kTrigCServoTrim},
    {&TC::min_width, kCServo, fld::kTrigCMinWidth},
    {&TC::use_det_reset_b, kCServo, fld::kTrigCDetResetB, Kind::Flag},
    {&TC::use_det_reset_c, kCServo, fld::kTrigCDetResetC, Kind::Flag},
    {&TC::arm_thres, kCThres, fld::kTrigCArm},
    {&TC::end_thres, kCThres, fld::kTrigCEnd},
    {&TC::sep1, kCThres, fld::kTrigCSep},
    {&TC::avemode, kCThres, fld::kTrigCAveMode},
    {&TC::two_over_mode, kCThres, fld::kTrigCTwoOver, Kind::Flag},
    {&TC::enb_negative, kCThres, fld::kTrigCNegative, Kind::Flag},
    {&TC::ignore_near_glitch, kCThres, fld::kTrigCIgnoreGlitch, Kind::Flag},
};

// ---------------------------------------------------------------------------
// Other words.

// Ringing subtraction (15).
constexpr double kRingScaleUnit = 2048.0;
// The word holds the delay less the minimum, so 3..34 is stored as 0..31. The setter subtracts and
// the getter adds the same constant; change it for both or not at all.
constexpr int kRingMinDelay = 3, kRingMaxDelay = 34;

// Calibration events (16).
constexpr int kCalMaxPeriod = 16383;

// ---------------------------------------------------------------------------
// Word access.

int write_words(int path, int chan, int offset, std::initializer_list<klv3::card::Word> words) {
    // The list's elements are contiguous, so begin() serves as the array pointer. The words go to
    // consecutive registers of region 0 starting at `offset`.
    return klv3::card::write_chan_words(path, chan, 0, offset, words.begin(),
                                        static_cast<int>(words.size()));
}

// The plain-word setters: words their caller gave whole.
int write_whole_words(int path, int chan, int offset, std::initializer_list<std::uint32_t> words) {
    // The plain values are first turned into card words, the type write_chan_words takes, in a
    // buffer that lives until the call below returns.
    std::vector<klv3::card::Word> w;
    for (std::uint32_t x : words)
        w.push_back(klv3::card::ChanWholeWords::place(fld::kChanPlainWord, x));
    return klv3::card::write_chan_words(path, chan, 0, offset, w.data(),
                                        static_cast<int>(w.size()));
}

// Reads consecutive words into the outputs (null outputs are skipped); the
// outputs stay as they were when the read fails.
int read_words(int path, int chan, int offset, std::initializer_list<std::uint32_t *> outs) {
    // Room for eight words, which bounds the length of `outs`; the callers in this file ask for at
    // most three.
    std::array<std::uint32_t, 8> w{};
    // The count comes from the list, null entries included, so the transfer always covers the full
    // run of registers.
    int rc = klv3_read_reg(path, chan, 0, offset, static_cast<int>(outs.size()), w.data());
    if (rc != 0) return rc;
    std::size_t i = 0;
    for (std::uint32_t *o : outs) {
        if (o) *o = w[i];
        // Advances for a null output too, so later outputs keep their own word: for {a, null, c},
        // c receives w[2].
        ++i;
    }
    return 0;
}

// The checks shared by the per-channel setters that keep copies or look at
// the channel's own card: path (-2), every channel (the setter calls itself
// per channel, `none` when there are none), a channel in use (-1), and the
// channel resolved to its card's leaf path.
struct ChannelTarget {
    // Callers test rc first, then `all`, and use the two indexes below after that.
    int rc = 0; // non-zero: return it
    bool all = false;
    // Stays -1 when rc is set by the checks or when `all` is true, so it must not index Klv3Sys in
    // those cases.
    int leaf = -1;
    int chan_of_card = -1;
};

// Gives the callers one order of checks: path, then every-channel request, then channel range,
// then resolution. The path has to come first because the range check reads Klv3Sys[path].
ChannelTarget target(const char *name, int path, int chan) {
    ChannelTarget t;
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", name, path);
        t.rc = -2;
        return t;
    }
    // A negative channel returns without being resolved, since it belongs to no single card. The
    // caller then hands the work to every_channel, which comes back with real channel numbers.
    if (chan < 0) {
        t.all = true;
        return t;
    }
    if (chan >= Klv3Sys[path].num_chan) {
        set_error("%s: illegal channel specified (%d)", name, chan);
        t.rc = -1;
        return t;
    }
    // A failed resolution passes its own code back through rc, with the error text left to
    // klv3_resolve_path.
    t.rc = klv3_resolve_path(path, chan, &t.leaf, &t.chan_of_card);
    return t;
}

// Calls `one(chan)` for channels 0..num_chan-1 and answers the last result,
// or `none` when the path has no channels.
template <class F> int every_channel(const char *name, int path, int none, F one) {
    // The path must have been checked already, which target does for the callers here.
    const int n = Klv3Sys[path].num_chan;
    if (n < 1) {
        // The text is set just for callers that treat an empty path as a failure. klv3_set_window
        // passes 0 and so succeeds quietly, while klv3_set_xtk_corr and klv3_set_good_thres pass
        // -1.
        if (none < 0) set_error("%s: illegal channel specified (%d)", name, -1);
        return none;
    }
    int rc = none;
    // Goes on after a failing channel, so the remaining channels are still set. The result of an
    // earlier failure is replaced by that of the next channel.
    for (int c = 0; c < n; ++c) rc = one(c);
    return rc;
}

// A fraction as the ringing word stores it: times 2048, truncated toward
// zero, in the 11-bit field (a negative value in two's complement), so
// -1024..2047; nothing for a value the field cannot hold, or not a number.
std::optional<int> ringing_scale(double scale) {
    // Worked values: 0.5 gives 1024, -0.5 gives -1024 and 0.9999 gives 2047.8, cut to 2047, while
    // 1.0 gives 2048 and is refused.
    const double t = std::trunc(scale * kRingScaleUnit);
    // Written as a negated test because comparisons with a NaN are false: this form refuses a NaN,
    // whereas testing for "below or above" would let it through to the cast, which is undefined
    // for it.
    if (!(t >= -1024.0 && t <= 2047.0)) return std::nullopt;
    return static_cast<int>(t);
}

} // namespace

// ---------------------------------------------------------------------------
// Plain words

int klv3_set_reset(int path, int chan, std::uint32_t resetA, std::uint32_t resetB,
                   std::uint32_t resetC) {
    // Three adjacent registers go out in one transfer, without range checks on the values.
    return write_whole_words(path, chan, kReset, {resetA, resetB, resetC});
}

int klv3_get_reset(int path, int chan, std::uint32_t *resetA, std::uint32_t *resetB,
                   std::uint32_t *resetC) {
    // A caller wanting just one of the words may pass null for the others; the same holds for the
    // other plain-word getters here.
    return read_words(path, chan, kReset, {resetA, resetB, resetC});
}

int klv3_set_mwd_multiplier(int path, int chan, std::uint32_t multiplier) {
    return write_whole_words(path, chan, kReset, {multiplier});
}

int klv3_set_mwd_dc_offset(int path, int chan, std::uint32_t offset_val) {
    // 16 bits; bit 16 of the word is another setting's.
    klv3::card::Word w;
    if (!fld::pack("klv3_set_mwd_dc_offset", w, {{fld::kMwdDcOffset, offset_val}})) return -1;
    return write_words(path, chan, kMwdDcOffset, {w});
}

int klv3_set_glitch(int path, int chan, std::uint32_t glitchA, std::uint32_t glitchB) {
    return write_whole_words(path, chan, kGlitch, {glitchA, glitchB});
}

int klv3_get_glitch(int path, int chan, std::uint32_t *glitchA, std::uint32_t *glitchB) {
    return read_words(path, chan, kGlitch, {glitchA, glitchB});
}

int klv3_set_servo(int path, int chan, std::uint32_t servoA, std::uint32_t servoB,
                   std::uint32_t servoC) {
    return write_whole_words(path, chan, kServo, {servoA, servoB, servoC});
}

int klv3_get_servo(int path, int chan, std::uint32_t *servoA, std::uint32_t *servoB,
                   std::uint32_t *servoC) {
    return read_words(path, chan, kServo, {servoA, servoB, servoC});
}

int klv3_set_rst_xtk(int path, int chan, std::uint32_t rst_xtk) {
    return write_whole_words(path, chan, kRstXtk, {rst_xtk});
}

int klv3_get_rst_xtk(int path, int chan, std::uint32_t *rst_xtk) {
    return read_words(path, chan, kRstXtk, {rst_xtk});
}

int klv3_set_scope_search(int path, int chan, std::uint32_t scope_search) {
    return write_whole_words(path, chan, kScopeSearch, {scope_search});
}

int klv3_get_scope_search(int path, int chan, std::uint32_t *scope_search) {
    return read_words(path, chan, kScopeSearch, {scope_search});
}

int klv3_set_trigger_regs_b(int path, int chan, std::uint32_t trigb_thres,
                            std::uint32_t trigb_timea, std::uint32_t trigb_timeb,
                            std::uint32_t trigb_fast, std::uint32_t trigb_timec) {
    // The registers lie in two separate runs, so two transfers are needed. The second is sent even
    // when the first has failed.
    const int first =
        write_whole_words(path, chan, kTrigBThres, {trigb_thres, trigb_timea, trigb_timeb});
    const int second = write_whole_words(path, chan, kTrigBFast, {trigb_fast, trigb_timec});
    // A negative second result takes precedence; otherwise the first transfer's result is the
    // answer, so a failure of either one is reported.
    return second < 0 ? second : first;
}

int klv3_get_trigger_regs_b(int path, int chan, std::uint32_t *trigb_thres,
                            std::uint32_t *trigb_timea, std::uint32_t *trigb_timeb,
                            std::uint32_t *trigb_fast, std::uint32_t *trigb_timec) {
    // When the second read fails, the first three outputs have already been filled.
    // klv3_get_trigger_b avoids passing on such a half-read set by reading into its own array.
    int rc = read_words(path, chan, kTrigBThres, {trigb_thres, trigb_timea, trigb_timeb});
    if (rc != 0) return rc;
    return read_words(path, chan, kTrigBFast, {trigb_fast, trigb_timec});
}

int klv3_set_trigger_regs_c(int path, int chan, std::uint32_t trigc_otd_servo,
                            std::uint32_t trigc_thres) {
    return write_whole_words(path, chan, kTrigCServo, {trigc_otd_servo, trigc_thres});
}

int klv3_get_trigger_regs_c(int path, int chan, std::uint32_t *trigc_otd_servo,
                            std::uint32_t *trigc_thres) {
    return read_words(path, chan, kTrigCServo, {trigc_otd_servo, trigc_thres});
}

// ---------------------------------------------------------------------------
// Trigger records

int klv3_set_trigger_b(int path, int chan, const Kelvane3_TriggerB *trig_b) {
    // A null record means the default settings: everything off or zero apart from data_delay.
    Kelvane3_TriggerB defaults{};
    defaults.data_delay = 56;
    const Kelvane3_TriggerB &r = trig_b ? *trig_b : defaults;
    static constexpr const char *kName = "klv3_set_trigger_b";
    std::array<std::uint32_t, kBWords> w{};
    // The table takes bits 0 and 1 of enable separately and would drop higher ones: enable = 4
    // would pack as 0 and quietly disable the trigger. The whole value is therefore checked here
    // first.
    if (!fld::check(kName, {{fld::kTrigBEnable, r.enable}})) return -1;
    if (!pack<TB>(kName, r, kTriggerB, w)) return -1;
    // Must follow pack, which assigns the whole array and would wipe these bits. Mode 8 sets the
    // "on" bit with a low bit of 0, mode 9 sets both, and mode 0 leaves both clear.
    if (r.scaled_thres_mode != 0)
        w[kBTimeB] |= fld::place(fld::kTrigBScaledOn, 1) |
                      fld::place(fld::kTrigBScaledLow, r.scaled_thres_mode & 1);
    // The firmware is asked just when the feature is requested, and any answer other than 1
    // refuses the setting. Both feature checks stand before the write, so a refusal leaves the
    // card's trigger registers untouched.
    if (r.enb_fast_otd && klv3_has_dual_diff_trig(path, chan) != 1) {
        set_error(" klv3_set_trigger_b: Requested fast otd on channel %d, but it is not supported",
                  chan);
        return -1;
    }
    if (r.enb_variable_width && klv3_has_varaiable_width_cfd(path, chan) != 1) {
        set_error(" klv3_set_trigger_b: Requestedvariable width CFD on channel %d, but it is not "
                  "supported",
                  chan);
        return -1;
    }
    // The words are passed in the order of the enum, which is also the parameter order of
    // klv3_set_trigger_regs_b.
    return klv3_set_trigger_regs_b(path, chan, w[kBThres], w[kBTimeA], w[kBTimeB], w[kBFast],
                                   w[kBTimeC]);
}

int klv3_get_trigger_b(int path, int chan, Kelvane3_TriggerB *trig_b) {
    std::array<std::uint32_t, kBWords> w{};
    // Read into a local array, so the caller's record is untouched if either transfer fails.
    int rc = klv3_get_trigger_regs_b(path, chan, &w[kBThres], &w[kBTimeA], &w[kBTimeB], &w[kBFast],
                                     &w[kBTimeC]);
    if (rc != 0) return rc;
    Kelvane3_TriggerB r;
    unpack<TB>(w, kTriggerB, r);
    // Rebuilds the mode that the table leaves out: the "on" bit with low bit 0 gives 8, with low
    // bit 1 gives 9, and without the "on" bit the mode is 0 whatever the low bit says.
    r.scaled_thres_mode = fld::kTrigBScaledOn.get(w[kBTimeB])
                              ? kScaledDiv4 + static_cast<int>(fld::kTrigBScaledLow.get(w[kBTimeB]))
                              : 0;
    if (trig_b) *trig_b = r;
    return 0;
}

int klv3_set_trigger_c(int path, int chan, const Kelvane3_TriggerC *trig_c) {
    // A null record packs as all zeros, which clears both registers, thresholds and flags alike.
    const Kelvane3_TriggerC zero{};
    std::array<std::uint32_t, kCWords> w{};
    if (!pack<TC>("klv3_set_trigger_c", trig_c ? *trig_c : zero, kTriggerC, w)) return -1;
    return klv3_set_trigger_regs_c(path, chan, w[kCServo], w[kCThres]);
}

int klv3_get_trigger_c(int path, int chan, Kelvane3_TriggerC *trig_c) {
    std::array<std::uint32_t, kCWords> w{};
    int rc = klv3_get_trigger_regs_c(path, chan, &w[kCServo], &w[kCThres]);
    if (rc != 0) return rc;
    Kelvane3_TriggerC r;
    // Flag members come back as 0 or 1, not as the non-zero value the setter may have been given.
    unpack<TC>(w, kTriggerC, r);
    if (trig_c) *trig_c = r;
    return 0;
}

// ---------------------------------------------------------------------------
// Ringing subtraction

int klv3_set_trigger_b_ringing(int path, int chan, double scale_a, int delay_a, double scale_b,
                               int delay_b) {
    // A scale past the field would be cut to another one: refused before
    // anything is written.
    const std::optional<int> sa = ringing_scale(scale_a);
    // Both scales are converted before either is judged, so the message can name the one at fault;
    // when both are bad it names scale_a.
    const std::optional<int> sb = ringing_scale(scale_b);
    if (!sa || !sb) {
        set_error("klv3_set_trigger_b_ringing: %s=%g not in range -0.5 <= scale < 1",
                  sa ? "scale_b" : "scale_a", sa ? scale_b : scale_a);
        return -1;
    }
    const int ia = *sa;
    const int ib = *sb;
    // A scale that truncates to 0 switches that term off, so its delay is replaced by the minimum,
    // is not checked and is stored as 0. For example 0.0004 * 2048 = 0.82 truncates to 0, and any
    // delay_a is then accepted.
    if (ia == 0) delay_a = kRingMinDelay;
    if (ib == 0) delay_b = kRingMinDelay;
    // Both ends are accepted: 3 is stored as 0 and 34 as 31.
    if (delay_a < kRingMinDelay || delay_a > kRingMaxDelay) {
        set_error(" klv3_set_trigger_b_ringing: delay_a=%d not in range %d < delay < %d", delay_a,
                  kRingMinDelay, kRingMaxDelay);
        return -1;
    }
    if (delay_b < kRingMinDelay || delay_b > kRingMaxDelay) {
        set_error(" klv3_set_trigger_b_ringing: delay_b=%d not in range %d < delay < %d", delay_b,
                  kRingMinDelay, kRingMaxDelay);
        return -1;
    }
    klv3::card::Word word;
    if (!fld::pack("klv3_set_trigger_b_ringing", word,
                   {{fld::kRingScaleA, ia},
                    {fld::kRingDelayA, delay_a - kRingMinDelay},
                    {fld::kRingScaleB, ib},
                    {fld::kRingDelayB, delay_b - kRingMinDelay}}))
        return -1;
    // Firmware without the filter is asked before the word is written: a
    // refusal leaves the card as it was.
    if (ia != 0 || ib != 0) {
        // Asked just when at least one term is on, so ringing subtraction can be switched off on
        // firmware that lacks it. A negative answer is an error of the query itself and is
        // returned as it is.
        const int has = klv3_get_ringing_sub(path, chan);
        if (has < 0) return has;
        if (has == 0) {
            set_error("klv3_set_trigger_b_ringing: Ringing subtraction requested but firmware "
                      "does not support it");
            return -1;
        }
    }
    return write_words(path, chan, kRinging, {word});
}

int klv3_get_trigger_b_ringing(int path, int chan, double *scale_a, int *delay_a, double *scale_b,
                               int *delay_b) {
    std::uint32_t w = 0;
    int rc = read_words(path, chan, kRinging, {&w});
    if (rc != 0) return rc;
    // Undoes the setter's scaling: a stored 1024 reads back as 0.5. Truncation in the setter means
    // the value read can be closer to zero than the one given, by less than 1/2048.
    if (scale_a) *scale_a = static_cast<double>(fld::kRingScaleA.get(w)) / kRingScaleUnit;
    // A term that was switched off reads back with scale 0 and delay 3, not with the delay its
    // caller passed.
    if (delay_a) *delay_a = static_cast<int>(fld::kRingDelayA.get(w)) + kRingMinDelay;
    if (scale_b) *scale_b = static_cast<double>(fld::kRingScaleB.get(w)) / kRingScaleUnit;
    if (delay_b) *delay_b = static_cast<int>(fld::kRingDelayB.get(w)) + kRingMinDelay;
    return 0;
}

// ---------------------------------------------------------------------------
// Reset detector B bits

namespace {

// Changes some fields of the reset detector B word and keeps the rest, by reading the word,
// replacing the fields and writing it back. The setters below use it because they share that
// register with one another and with the word klv3_set_reset writes whole.
int modify_reset_b(const char *who, int path, int chan, std::initializer_list<fld::Value> fields) {
    // Checked before the read, so a bad value costs no transfer. It is also why the result of the
    // later fld::pack on the same fields needs no test.
    if (!fld::check(who, fields)) return -1;
    klv3::card::Word w;
    int rc = klv3::card::read_chan_words(path, chan, 0, kResetB, &w, 1);
    if (rc != 0) return rc;
    // Works on the word just read, so the fields not listed go back as they came.
    fld::pack(who, w, fields);
    return write_words(path, chan, kResetB, {w});
}

} // namespace

int klv3_set_diff_baseline_shifts_offset(int path, int chan, int neg_frac, int pos_frac) {
    // Both fractions go into one read and one write, so the card does not see a new value of one
    // beside the old value of the other.
    return modify_reset_b("klv3_set_diff_baseline_shifts_offset", path, chan,
                          {{fld::kNegFrac, neg_frac}, {fld::kPosFrac, pos_frac}});
}

int klv3_enable_diff_baseline(int path, int chan, int enable) {
    // The argument is passed on as a field value, not reduced to 0 or 1, so one that does not fit
    // the field is refused with -1.
    return modify_reset_b("klv3_enable_diff_baseline", path, chan, {{fld::kDiffBaseline, enable}});
}

int klv3_enable_trigc_magic(int path, int chan, int enable) {
    return modify_reset_b("klv3_enable_trigc_magic", path, chan, {{fld::kTrigCMagic, enable}});
}

// ---------------------------------------------------------------------------
// Crosstalk correction

int klv3_set_xtk_corr(int path, int chan, int len, int pre_samples, int min_eng, int max_delete,
                      int delete_mode, int enb_servo_delete_trig_b, int servo_max_delete,
                      int servo_delete, int del_min_agg, int disable_split, int servo_pre_time,
                      int servo_stretch, int discard_flags) {
    static constexpr const char *kName = "klv3_set_xtk_corr";
    // On a request for every channel the setter calls itself with real channel numbers, so the
    // firmware check below is made against each channel's own card.
    const ChannelTarget t = target(kName, path, chan);
    if (t.rc != 0) return t.rc;
    if (t.all)
        return every_channel(kName, path, -1, [&](int c) {
            return klv3_set_xtk_corr(path, c, len, pre_samples, min_eng, max_delete, delete_mode,
                                     enb_servo_delete_trig_b, servo_max_delete, servo_delete,
                                     del_min_agg, disable_split, servo_pre_time, servo_stretch,
                                     discard_flags);
        });
    // Taken from the leaf, since the cards of a node may differ in firmware. Either of bits 2 and
    // 3 is enough. It matters just when correction or deletion is requested, so both can be turned
    // off on firmware without them.
    const bool has_xtk = (Klv3Sys[t.leaf].features.neighbour_events & 0xC) != 0;
    // The upper limit comes from the field itself, so the check follows its width. del_min_agg is
    // held to the same limit.
    const int max_agg = static_cast<int>(fld::kXtkMinEng.hi);
    const int max_delete_mode = 4, max_servo_delete = 4;
    klv3::card::Word a, b, c;
    // A length of 0 turns the correction off: pre_samples and min_eng are then neither checked nor
    // packed, and the "has length" bit is not set.
    if (len != 0) {
        if (!has_xtk) {
            set_error("klv3_set_xtk_corr: Enables Crosstalk correction, but firmware does not "
                      "support it");
            return -1;
        }
        if (len < 1 || len > 127) {
            set_error("klv3_set_xtk_corr: invalid shape length %d, expected 1..127", len);
            return -1;
        }
        if (pre_samples < 1 || pre_samples > 63) {
            set_error("klv3_set_xtk_corr: invalid shape pre_samples %d, expected 1..63",
                      pre_samples);
            return -1;
        }
        if (min_eng < 0 || min_eng > max_agg) {
            set_error("klv3_set_xtk_corr: invalid minimum aggressor height %d ADUs, expected 0..%d",
                      min_eng, max_agg);
            return -1;
        }
        if (!fld::pack(kName, a,
                       {{fld::kXtkHasLen, 1},
                        {fld::kXtkLen, len},
                        {fld::kXtkPreSamples, pre_samples},
                        {fld::kXtkMinEng, min_eng}}))
            return -1;
    }
    // A count of 0 turns deletion off, and the delete modes, servo limits and del_min_agg are
    // ignored. This is independent of len, so either feature can be used without the other.
    if (max_delete != 0) {
        if (!has_xtk) {
            set_error("klv3_set_xtk_corr: Enables Crosstalk noise trigger deletion, but firmware "
                      "does not support it");
            return -1;
        }
        if (max_delete < 0 || max_delete > 255) {
            set_error("klv3_set_xtk_corr: invalid maximum number of deleted events %d, expected "
                      "0..255",
                      max_delete);
            return -1;
        }
        if (delete_mode < 1 || delete_mode > max_delete_mode) {
            set_error("klv3_set_xtk_corr: invalid noise event delete mode %d , expected 1..%d",
                      delete_mode, max_delete_mode);
            return -1;
        }
        if (del_min_agg < 0 || del_min_agg > max_agg) {
            set_error("klv3_set_xtk_corr: invalid minimum aggressor size for coincident "
                      "aggressort check %d , expected 0..%d",
                      del_min_agg, max_agg);
            return -1;
        }
        if (servo_delete < 0 || servo_delete > max_servo_delete) {
            set_error("klv3_set_xtk_corr: invalid Servo OTD event delete mode %d , expected 0..%d",
                      servo_delete, max_servo_delete);
            return -1;
        }
        // The count goes into word A beside the shape fields packed above, the rest into word B.
        // servo_max_delete has no check of its own above; fld::pack refuses it if it does not fit.
        if (!fld::pack(kName, a, {{fld::kXtkMaxDelete, max_delete}}) ||
            !fld::pack(kName, b,
                       {{fld::kXtkDeleteMode, delete_mode},
                        {fld::kXtkServoDeleteTrigB, enb_servo_delete_trig_b != 0 ? 1 : 0},
                        {fld::kXtkServoDelete, servo_delete},
                        {fld::kXtkServoMaxDelete, servo_max_delete},
                        {fld::kXtkDelMinAgg, del_min_agg}}))
            return -1;
    }
    // These settings are packed whether or not correction or deletion is on, so their values are
    // range-checked on every call. Word B keeps the deletion fields already in it.
    if (!fld::pack(kName, b,
                   {{fld::kXtkDisableSplit, disable_split != 0 ? 1 : 0},
                    {fld::kXtkServoPreTime, servo_pre_time}}) ||
        !fld::pack(
            kName, c,
            {{fld::kXtkServoStretch, servo_stretch}, {fld::kXtkDiscardFlags, discard_flags}}))
        return -1;
    // All three words are written; the first failure is the answer.
    const std::pair<int, klv3::card::Word> words[] = {{kXtkA, a}, {kXtkB, b}, {kXtkC, c}};
    // With everything off the words are still sent, which is how settings from an earlier call are
    // cleared from the card.
    int rc = 0;
    for (const auto &[offset, word] : words) {
        const int r = write_words(path, chan, offset, {word});
        // Keeps the first non-zero result while the loop goes on to the remaining words.
        if (rc == 0) rc = r;
    }
    return rc;
}

// ---------------------------------------------------------------------------
// Windows and the good-event threshold

int klv3_set_window(int path, int chan, int win, int low, int high) {
    static constexpr const char *kName = "klv3_set_window";
    const ChannelTarget t = target(kName, path, chan);
    if (t.rc != 0) return t.rc;
    if (t.all)
        return every_channel(kName, path, 0,
                             [&](int c) { return klv3_set_window(path, c, win, low, high); });
    // Has to come before the copy below, where win indexes a two-entry choice, and before the
    // register offset is formed from it.
    if (win != 0 && win != 1) {
        set_error("klv3_set_window: invalid window %d", win);
        return -1;
    }
    // Limits are bin numbers, so the highest is one less than the bin count: with 4096 bins,
    // 0..4095 is accepted.
    const int top = klv3_get_bins_per_mca(path) - 1;
    if (low < 0 || low > top || high < 0 || high > top) {
        set_error("klv3_set_window: invalid limits on path=%d, chan=%d: low=%d, high=%d, "
                  "expected 0..%d",
                  path, chan, low, high, top);
        return -1;
    }
    klv3::card::Word w;
    // Packed before the copy is touched, so limits that do not fit the fields change neither the
    // host's copy nor the card.
    if (!fld::pack(kName, w, {{fld::kWinLow, low}, {fld::kWinHigh, high}})) return -1;
    // The host's copy, kept under the leaf path and the card's own channel number. klv3_get_window
    // answers from it when the path has soft_scalers set, so the two must use the same resolved
    // indexes.
    Klv3Sys[t.leaf].histogram[t.chan_of_card].window[win] = {low, high};
    // Written through the path and channel the caller gave; the two windows sit in adjacent
    // registers, so win is added to the first one's offset.
    return write_words(path, chan, kWindow0 + win, {w});
}

int klv3_get_window(int path, int chan, int win, std::uint32_t *low, std::uint32_t *high) {
    if (!path_ok(path)) {
        set_error("klv3_get_window: invalid path %d", path);
        return -2;
    }
    // Two sources for the limits: without soft_scalers they are read from the card's register,
    // with it they come from the copy klv3_set_window keeps and no transfer is made.
    if (!Klv3Sys[path].features.soft_scalers) {
        if (win != 0 && win != 1) {
            set_error("klv3_get_window: invalid window %d", win);
            return -1;
        }
        std::uint32_t w = 0;
        int rc = read_words(path, chan, kWindow0 + win, {&w});
        if (rc != 0) return rc;
        if (low) *low = static_cast<std::uint32_t>(fld::kWinLow.get(w));
        if (high) *high = static_cast<std::uint32_t>(fld::kWinHigh.get(w));
        return 0;
    }
    int leaf = -1, c = -1;
    // Finds the card that holds the copy; the output indexes are valid after a non-negative
    // result.
    int rc = klv3_resolve_path(path, chan, &leaf, &c);
    if (rc < 0) return rc;
    if (win != 0 && win != 1) {
        set_error("klv3_get_window: invalid win %d", win);
        return -1;
    }
    // The copy's limits are signed ints; the setter admits no negative ones, so the casts below
    // keep their values.
    const window_limits &kept = Klv3Sys[leaf].histogram[c].window[win];
    if (low) *low = static_cast<std::uint32_t>(kept.low);
    if (high) *high = static_cast<std::uint32_t>(kept.high);
    return 0;
}

int klv3_set_good_thres(int path, int chan, std::uint32_t good_thres) {
    static constexpr const char *kName = "klv3_set_good_thres";
    const ChannelTarget t = target(kName, path, chan);
    if (t.rc != 0) return t.rc;
    if (t.all)
        return every_channel(kName, path, -1,
                             [&](int c) { return klv3_set_good_thres(path, c, good_thres); });
    const int bins = klv3_get_bins_per_mca(path);
    // The value is unsigned, so this one comparison covers both ends: a caller's -1 arrives as
    // 4294967295 and is refused. The message prints it as an int, so it shows as -1 again.
    if (good_thres >= static_cast<std::uint32_t>(bins)) {
        set_error("klv3_set_good_thres: invalid threshold on path=%d, chan=%d: threshold=%d, "
                  "expected 0..%d",
                  path, chan, static_cast<int>(good_thres), bins - 1);
        return -1;
    }
    // Stored before the write, for klv3_get_good_thres to return on paths with soft_scalers.
    Klv3Sys[t.leaf].histogram[t.chan_of_card].good_thres = static_cast<int>(good_thres);
    return write_whole_words(path, chan, kGoodThres, {good_thres});
}

int klv3_get_good_thres(int path, int chan, std::uint32_t *good_thres) {
    if (!path_ok(path)) {
        set_error("klv3_get_good_thres: invalid path %d", path);
        return -2;
    }
    // Without soft_scalers the register itself is the source; otherwise the copy under the
    // resolved leaf is returned, as for the windows.
    if (!Klv3Sys[path].features.soft_scalers)
        return read_words(path, chan, kGoodThres, {good_thres});
    int leaf = -1, c = -1;
    int rc = klv3_resolve_path(path, chan, &leaf, &c);
    if (rc < 0) return rc;
    if (good_thres) *good_thres = static_cast<std::uint32_t>(Klv3Sys[leaf].histogram[c].good_thres);
    return 0;
}

// ---------------------------------------------------------------------------
// Calibration events

int klv3_set_cal_events(int path, int chan, int enable, int period, int avoid, int enb_ext_rise,
                        int enb_ext_fall, int sel_ttl3) {
    klv3::card::Word w;
    // Three outcomes share the single write at the end: internal events, external events, or
    // neither. In the last case the word goes out with no source selected, which is how
    // calibration events are turned off.
    if (enable) {
        if (enb_ext_rise || enb_ext_fall) {
            set_error("klv3_set_cal_events: Please enable at most one of internal or external "
                      "calibration events, not both");
            return -1;
        }
        // The cast folds both limits into one test: -1 becomes 4294967295, which is above 16383,
        // so a negative period is refused too.
        if (static_cast<unsigned>(period) > static_cast<unsigned>(kCalMaxPeriod)) {
            set_error("klv3_set_cal_events: out of range period %d, expected 0...%d", period,
                      kCalMaxPeriod);
            return -1;
        }
        // sel_ttl3 has no part in internal events and is ignored here.
        fld::pack(
            "klv3_set_cal_events", w,
            {{fld::kCalInternal, 1}, {fld::kCalPeriod, period}, {fld::kCalAvoid, avoid ? 1 : 0}});
    } else if (enb_ext_rise || enb_ext_fall) {
        // Rising and falling edges may be selected together. The period is neither checked nor
        // stored, since the events come from the external input.
        fld::pack("klv3_set_cal_events", w,
                  {{fld::kCalExtRise, enb_ext_rise ? 1 : 0},
                   {fld::kCalExtFall, enb_ext_fall ? 1 : 0},
                   {fld::kCalTtl3, sel_ttl3 ? 1 : 0},
                   {fld::kCalAvoid, avoid ? 1 : 0}});
    }
    return write_words(path, chan, kCalEvents, {w});
}
