#pragma once
// Every register field a command writes: where it lives (word or register,
// first bit, width), whether it holds two's complement, and the values the
// command takes when fewer than its bits hold.  Every setter packs its
// values through `pack` (or checks them with `check` first when it writes
// several words), so a value that does not fit is refused, naming the
// argument, the value and the range, before anything reaches a card; a
// value is never cut to its bits.  A card word is made only here: code
// elsewhere that makes one of a raw integer does not compile, and
// scripts/check-register-fields fails when code elsewhere places a value
// into a plain integer word by hand.

#include <cstdint>
#include <initializer_list>
#include <limits>

namespace klv3::fields {
struct Field;
struct Value;
class WholeField;
} // namespace klv3::fields

namespace klv3::card {

// A word on its way to a card's register.  Only the table of fields below
// makes one from values (every field checked first); code elsewhere cannot
// make one from a raw integer.  The few words that are whole by nature
// (a register value the user typed for a raw register command, a word of
// a bulk table, a word read back from a card) are made by the two doors
// befriended below, each a class defined in the one file that implements
// its path; a word its caller gives whole is placed through a whole-word
// field of the table, by the files that hold its key (WholeWordKey).
class RegisterWordDoor; // card/kelvane3_regs.cpp: raw register writes, tables, typed reads
class FemWordDoor;      // transport/kelvane3_fem_bus.cpp: RDMA words read back

// The key to the whole-word fields of the table (fields::WholeField),
// which take every 32-bit integer: held only by the files whose setters
// take their caller's word whole or write back a word a save kept, each
// through a class of its own defined in that file.  Code elsewhere cannot
// make one, so it cannot make a card word of any integer through them.
class WholeWordKey {
    constexpr WholeWordKey() = default;
    // Not copied, so not trivially copyable: no key is made of other bytes
    // (a bit cast, a pointer cast, a union) and handed on; its holders pass
    // the one they make.
    constexpr WholeWordKey(const WholeWordKey &) {}
    WholeWordKey &operator=(const WholeWordKey &) = delete;
    friend class TimingWholeWords;  // card/kelvane3_timing.cpp: timing words given whole
    friend class ControlWholeWords; // card/kelvane3_card_bus.cpp: a control word given whole
    friend class ChanWholeWords;    // card/kelvane3_chan_proc.cpp: a channel's plain words
    friend class IpxrWholeWords;    // card/kelvane3_ipxr.cpp: the column time
    friend class MdioWholeWords;    // card/kelvane3_mdio.cpp: MDIO command words
    friend class FormatWholeWords;  // control/kelvane3_format.cpp: control and format words
    friend class DmaWholeWords;     // readout/kelvane3_udp_write.cpp: playback data
    friend class ScopeWholeWords;   // scope/kelvane3_scope_select.cpp: selections given whole
    friend class ScopeSavedWords;   // scope/kelvane3_scope_copy.cpp: selections a module kept
    friend class SetupSavedWords;   // setup/kelvane3_save_restore.cpp: words a save kept
};

class Word {
  public:
    // Every bit clear.
    constexpr Word() = default;
    // Copied only as a word: the copies are written out, so the type is not
    // trivially copyable and no other bytes become a word by a bit cast or
    // by copying memory into one (a warning the build takes as an error).
    constexpr Word(const Word &o) : bits_(o.bits_) {}
    constexpr Word &operator=(const Word &o) {
        bits_ = o.bits_;
        return *this;
    }
    constexpr std::uint32_t bits() const { return bits_; }

    // A fixed word of a device's set-up, known when the program is built
    // (a constant of a programming sequence): no value reaches it at run
    // time, so no caller's value can be cut on its way in.
    static consteval Word constant(std::uint32_t w) { return Word(w); }

  private:
    explicit constexpr Word(std::uint32_t w) : bits_(w) {}
    // A whole register word the user typed (raw debug register writes).
    static constexpr Word raw_from_user(std::uint32_t w) { return Word(w); }
    // A word of a bulk table (lookup tables, tails, tables loaded from files).
    static constexpr Word raw_table(std::uint32_t w) { return Word(w); }
    // A word read back from the card, written again with fields replaced.
    static constexpr Word raw_read_back(std::uint32_t w) { return Word(w); }

    std::uint32_t bits_ = 0;

    friend Word place_word(const fields::Field &f, std::int64_t v);
    friend constexpr Word place_word(const fields::WholeField &f, std::uint32_t v, WholeWordKey);
    friend Word set_in(Word word, const fields::Field &f, std::int64_t v);
    friend class RegisterWordDoor;
    friend class FemWordDoor;
};

// The bits of one or more fields: what a read-modify-write clears before
// it sets the bits of a word.  Made only from fields (and, by the raw
// register commands' door, from the mask the user typed).
class Bits {
  public:
    constexpr Bits() = default;
    constexpr Bits(const fields::Field &f); // NOLINT: a field is its bits
    // Copied only as bits, as a Word is.
    constexpr Bits(const Bits &o) : bits_(o.bits_) {}
    constexpr Bits &operator=(const Bits &o) {
        bits_ = o.bits_;
        return *this;
    }
    constexpr Bits operator|(Bits o) const { return Bits(bits_ | o.bits_); }
    constexpr std::uint32_t bits() const { return bits_; }

  private:
    explicit constexpr Bits(std::uint32_t b) : bits_(b) {}
    // The bits a raw read-modify-write clears: the complement of the mask
    // the user typed (raw debug register commands).
    static constexpr Bits raw_from_user_and_mask(std::uint32_t and_mask) { return Bits(~and_mask); }

    std::uint32_t bits_ = 0;

    friend class RegisterWordDoor;
};

// The bits of `f` holding `v`, every other bit clear, and `word` with the
// field replaced by `v`: for a value the caller has checked (a value that
// does not fit aborts, as fields::place).
Word place_word(const fields::Field &f, std::int64_t v);
Word set_in(Word word, const fields::Field &f, std::int64_t v);
// A whole word placed through a whole-word field, by a holder of the key.
constexpr Word place_word(const fields::WholeField &f, std::uint32_t v, WholeWordKey);

} // namespace klv3::card

namespace klv3::fields {

// A field's members are constant: a copy of a field of the table cannot be
// widened or moved to other bits and then place a value the table refuses.
struct Field {
    const char *const arg; // the argument as a refusal names it
    const int word;        // register word, offset or register number
    const int first;       // first bit
    const int width;       // bits
    const bool is_signed;  // two's complement
    const std::int64_t lo; // the values taken
    const std::int64_t hi;

    constexpr std::uint32_t mask() const { return width >= 32 ? ~0u : (1u << width) - 1u; }
    constexpr std::int64_t bits_lo() const {
        return is_signed ? -(std::int64_t{1} << (width - 1)) : 0;
    }
    constexpr std::int64_t bits_hi() const {
        return is_signed ? (std::int64_t{1} << (width - 1)) - 1 : (std::int64_t{1} << width) - 1;
    }
    constexpr bool fits(std::int64_t v) const { return v >= lo && v <= hi; }
    // The field's value in `word` (sign-extended when signed).
    constexpr std::int64_t get(std::uint32_t word) const {
        const std::int64_t raw = (word >> first) & mask();
        return is_signed && raw > bits_hi() ? raw - (std::int64_t{1} << width) : raw;
    }
};

} // namespace klv3::fields

namespace klv3::card {
constexpr Bits::Bits(const fields::Field &f) : bits_(f.mask() << f.first) {}
} // namespace klv3::card

namespace klv3::fields {

// A field taking every value of its bits, unsigned or signed.
constexpr Field bits(const char *arg, int word, int first, int width) {
    return {arg, word, first, width, false, 0, (std::int64_t{1} << width) - 1};
}
constexpr Field signed_bits(const char *arg, int word, int first, int width) {
    return {arg,
            word,
            first,
            width,
            true,
            -(std::int64_t{1} << (width - 1)),
            (std::int64_t{1} << (width - 1)) - 1};
}
// A field whose command takes lo..hi only (a negative value is placed in
// two's complement; reading back gives the bits unsigned).
constexpr Field range(const char *arg, int word, int first, int width, std::int64_t lo,
                      std::int64_t hi) {
    return {arg, word, first, width, false, lo, hi};
}

// The same field starting `first` bits further up (for a layout repeated
// at several places of a word).
constexpr Field shifted(const Field &f, int first) {
    return {f.arg, f.word, f.first + first, f.width, f.is_signed, f.lo, f.hi};
}

struct Value {
    const Field &f;
    std::int64_t v;
};

// True when every value fits its field; else false with the library's
// error text "<who>: <arg> <value> is outside <lo>..<hi>" for the first
// that does not.
bool check(const char *who, std::initializer_list<Value> values);

// A value as its caller's user typed it: the field holds `typed - less`,
// and a refusal names `arg`, the value typed and the range in those terms.
struct Typed {
    const Field &f;
    const char *arg;
    std::int64_t typed;
    std::int64_t less = 0;
};

// As check, for values in their user's terms: "<who>: <arg> <typed> is
// outside <lo + less>..<hi + less>" for the first that does not fit.
bool check_typed(const char *who, std::initializer_list<Typed> values);

// Checks every value, then places each into its bits of `word` (the other
// bits kept).  False, `word` untouched, when one does not fit.
bool pack(const char *who, std::uint32_t &word, std::initializer_list<Value> values);

// As pack, for a value the caller has checked already (a fixed constant or
// a value `check` passed); a value that does not fit is a fault of the
// caller and aborts.
std::uint32_t place(const Field &f, std::int64_t v);
// `word` with the field replaced by `v`, a value the caller has checked
// (as place; the other bits kept).
std::uint32_t set_in(std::uint32_t word, const Field &f, std::int64_t v);

// As pack, into a card word: false, `word` untouched, when a value does
// not fit.
bool pack(const char *who, card::Word &word, std::initializer_list<Value> values);

// The table, word by word.  `word` is the register the field belongs to;
// the comments name the command that writes it.
// ---------------------------------------------------------------------------
// Channel region 0 (offsets of kelvane3_chan_regs.h).

// Channel control (2): the data source (adc, alt, mux, pb0, pb1, pb-chan,
// grst), live-ticks mode, good-grade mode, the neighbour
// event mode, the averaging-length code and the energy shift.
inline constexpr Field kChanContSource = bits("data source", 2, 0, 3);
inline constexpr Field kChanContLive = bits("live ticks mode", 2, 12, 3);
inline constexpr Field kChanContGrade = bits("good grade mode", 2, 15, 2);
inline constexpr Field kChanContNebMode = bits("neb event mode", 2, 20, 3);
inline constexpr Field kChanContAveCode = bits("run-ave-len", 2, 24, 3);
inline constexpr Field kChanContShiftEng = signed_bits("shift-eng", 2, 28, 4);
// Fine running-average length (second control word, 56): bits 2-11.
inline constexpr Field kChanCont2FineAve = range("fine-run-ave-len", 56, 0, 12, 4, 4095);

// MWD dc offset (6): the offset in bits 0-15; bit 16 enables the reset
// extension (set-mwd-dc-offset).
inline constexpr Field kMwdDcOffset = bits("dc offset", 6, 0, 16);

// Run format (28): aux1 mode and threshold (the good-grade threshold of
// format-run), the sub-frames bit, the energy shift (12 less the bits of
// energy), the aux2 content and mode.
inline constexpr Field kFmtSubFrames = bits("sub-frames", 28, 3, 1);
inline constexpr Field kFmtAux1Mode = bits("aux1 mode", 28, 4, 4);
inline constexpr Field kFmtAux1Thres = bits("aux1 threshold", 28, 8, 10);
inline constexpr Field kFmtEngShift = bits("energy shift", 28, 21, 4);
inline constexpr Field kFmtAux2Cont = bits("aux2 content", 28, 25, 3);
inline constexpr Field kFmtAux2Mode = bits("aux2 mode", 28, 28, 3);

// Trigger B thresholds (10), time A (11), time B (12), fast (21), time C (22).
inline constexpr Field kTrigBArm = bits("arm threshold", 10, 0, 10);
inline constexpr Field kTrigBEnd = bits("end threshold", 10, 10, 10);
inline constexpr Field kTrigBRearm = bits("re-arm threshold", 10, 20, 10);
inline constexpr Field kTrigBTwoOver = bits("two-over", 10, 30, 1);
inline constexpr Field kTrigBEnableCfd = bits("enable", 10, 31, 1);
inline constexpr Field kTrigBSep1 = bits("sep1", 11, 0, 7);
inline constexpr Field kTrigBSep2 = bits("sep2", 11, 7, 7);
inline constexpr Field kTrigBDataDelay = bits("data delay (less 3)", 11, 14, 7);
inline constexpr Field kTrigBEventTime = bits("event time", 11, 21, 7);
inline constexpr Field kTrigBAveMode = bits("averaging mode", 11, 28, 2);
inline constexpr Field kTrigBDisableSplit = bits("split", 11, 30, 1);
inline constexpr Field kTrigBEnableOtd = bits("enable", 11, 31, 1);
inline constexpr Field kTrigBOtdDelay = bits("over threshold delay", 12, 0, 5);
inline constexpr Field kTrigBOtdStretch = bits("over threshold stretch", 12, 8, 6);
inline constexpr Field kTrigBOtdTrim = bits("over threshold trim", 12, 16, 5);
inline constexpr Field kTrigBOtdSplit = bits("no-split-otd", 12, 29, 1);
inline constexpr Field kTrigBScaledLow = bits("scaled end threshold", 12, 30, 1);
inline constexpr Field kTrigBScaledOn = bits("scaled end threshold", 12, 31, 1);
inline constexpr Field kTrigBFastAve = bits("fast averaging mode", 21, 0, 2);
inline constexpr Field kTrigBFastSep = bits("fast-sep (less 1)", 21, 2, 5);
inline constexpr Field kTrigBFastAlign = bits("fast-align", 21, 7, 4);
inline constexpr Field kTrigBFastArm = bits("fast-arm", 21, 11, 10);
inline constexpr Field kTrigBFastEnd = bits("fast-end", 21, 21, 10);
inline constexpr Field kTrigBFastOn = bits("fast OTD", 21, 31, 1);
inline constexpr Field kTrigBVaryOn = bits("vary-cfd", 22, 0, 1);
inline constexpr Field kTrigBVaryDelay = bits("vary-cfd", 22, 1, 5);
inline constexpr Field kTrigBSplitTouching = bits("split-touching", 22, 6, 1);
inline constexpr Field kTrigBFastDiff2 = bits("fast-diff2", 22, 7, 1);
// The two enable bits of trigger B (CFD, OTD) as one argument.
inline constexpr Field kTrigBEnable = bits("enable", 0, 0, 2);

// Trigger C servo word (13) and thresholds (14).
inline constexpr Field kTrigCServoDelay = bits("servo delay", 13, 0, 5);
inline constexpr Field kTrigCServoStretch = bits("servo stretch", 13, 8, 6);
inline constexpr Field kTrigCServoTrim = bits("servo trim", 13, 16, 4);
inline constexpr Field kTrigCMinWidth = bits("min-width", 13, 21, 7);
inline constexpr Field kTrigCDetResetB = bits("use-det-reset-b", 13, 30, 1);
inline constexpr Field kTrigCDetResetC = bits("use-det-reset-c", 13, 31, 1);
inline constexpr Field kTrigCArm = bits("arm threshold", 14, 0, 10);
inline constexpr Field kTrigCEnd = bits("end threshold", 14, 10, 10);
inline constexpr Field kTrigCSep = bits("separation", 14, 20, 7);
inline constexpr Field kTrigCAveMode = bits("averaging mode", 14, 27, 2);
inline constexpr Field kTrigCTwoOver = bits("two-over", 14, 29, 1);
inline constexpr Field kTrigCNegative = bits("enb-negative", 14, 30, 1);
inline constexpr Field kTrigCIgnoreGlitch = bits("ignore-glitch", 14, 31, 1);

// Ringing subtraction (15): scale (times 2048) and delay less 3 of A and B.
inline constexpr Field kRingScaleA = range("scale_a", 15, 0, 11, -1024, 2047);
inline constexpr Field kRingDelayA = bits("delay_a (less 3)", 15, 11, 5);
inline constexpr Field kRingScaleB = range("scale_b", 15, 16, 11, -1024, 2047);
inline constexpr Field kRingDelayB = bits("delay_b (less 3)", 15, 27, 5);

// Reset detector B (5): baseline shifts, and two enables.
inline constexpr Field kNegFrac = bits("negative shift", 5, 0, 4);
inline constexpr Field kPosFrac = bits("positive shift", 5, 4, 4);
inline constexpr Field kDiffBaseline = bits("enable bit", 5, 8, 1);
inline constexpr Field kTrigCMagic = bits("enable bit", 5, 9, 1);

// Reset detector A (4): stretch, over-range extend, delay and request
// threshold (all ones when not given) (set-reset-corr).
inline constexpr Field kResetAStretch = bits("reset stretch", 4, 0, 10);
inline constexpr Field kResetAExtend = bits("extend", 4, 11, 1);
inline constexpr Field kResetADelay = bits("reset delay", 4, 12, 4);
inline constexpr Field kResetAReqThres = bits("reset request threshold", 4, 16, 16);

// Reset detector B (5), on a card with a reset detector: the separation
// (16 stored as 0), data delay, running sum code (1 sum 2, 2 sum 4), bits
// 4-14 of the differential threshold (always negative), the fixed width or
// hold-off and the mode (1 fixed, 2 diff, 3 level).  Reset detector C (6):
// the end threshold in bits 16-31, a level 0..65535 or a difference
// -32768..32767 (set-reset-det).
inline constexpr Field kResetDetSep = range("separation", 5, 0, 4, 1, 16);
inline constexpr Field kResetDetDataDelay = bits("data delay", 5, 4, 6);
inline constexpr Field kResetDetSum = range("running sum", 5, 10, 2, 0, 2);
inline constexpr Field kResetDetDiffThres =
    range("differential threshold / 16", 5, 12, 11, -2048, -1);
inline constexpr Field kResetDetTime = bits("raw time", 5, 23, 6);
inline constexpr Field kResetDetMode = range("mode", 5, 30, 2, 1, 3);
inline constexpr Field kResetCEndThres = range("end threshold", 6, 16, 16, -32768, 65535);
// On a reset detector of kind 2, reset C's bits 16-19 hold the long
// hold-off instead (set-reset-det long-hold-off).
inline constexpr Field kResetCHoldOff = bits("long-hold-off", 6, 16, 4);
// Reset detector C (6): the reset extension in bits 0-15 (set-reset-corr
// extend).
inline constexpr Field kResetCExtend = bits("extend", 6, 0, 16);

// Glitch detector A (7): the pre-time code, its low five bits in 20-24 and
// its top two in 30-31 (set-glitch, set-rst-xtk).  Glitch detector B (8):
// the stretch near an event (set-glitch-stretch).
inline constexpr Field kGlitchPreTimeLow = bits("pre-time", 7, 20, 5);
inline constexpr Field kGlitchPreTimeHigh = bits("pre-time", 7, 30, 2);
inline constexpr Field kGlitchBStretch = bits("glitch stretch", 8, 12, 6);
// Glitch detector A (7): the glitch time, and the (negative) threshold in
// 8 bits on detector kind 1, 10 on the others.  Glitch detector B (8): the
// re-trigger hold-off, running sum code (1 sum 2, 2 sum 4), the BGE
// stretch and the separation less 1 (set-glitch).
inline constexpr Field kGlitchTime = bits("glitch time", 7, 1, 9);
inline constexpr Field kGlitchThres8 = range("glitch threshold", 7, 10, 8, -255, 0);
inline constexpr Field kGlitchThres10 = range("glitch threshold", 7, 10, 10, -1023, 0);
inline constexpr Field kGlitchHoldOff = bits("hold off time", 8, 0, 9);
inline constexpr Field kGlitchRunningSum = range("running sum", 8, 9, 2, 0, 2);
inline constexpr Field kGlitchBgeStretch = bits("bge stretch", 8, 18, 5);
inline constexpr Field kGlitchSepCode = bits("separation (less 1)", 8, 24, 4);

// Reset crosstalk padding (30): the aggressor channels, the enable, the
// rising edge and the stretch (set-rst-xtk).
inline constexpr Field kRstXtkChans = bits("channels", 30, 0, 16);
inline constexpr Field kRstXtkEnable = bits("enable", 30, 16, 1);
inline constexpr Field kRstXtkEdge = bits("edge", 30, 17, 1);
inline constexpr Field kRstXtkStretch = bits("stretch", 30, 18, 9);

// Servo A (17): divide code, stretch, PWL length code, pre-gap, error
// limit and calibration factor code.  Servo B (18): gradient limit and the
// global adjust's size code, position (in steps of 4) and overall shift
// (set-servo).  Servo C (19): the stretch (set-servo), or the reset stretch,
// dither code, bi-linear chunk length and count codes, reset pre-time and
// the global reset's pre-time (steps of 4) and stretch (steps of 8)
// (set-servo2).
inline constexpr Field kServoDivide = bits("divide", 17, 0, 3);
inline constexpr Field kServoStretch = bits("stretch", 17, 3, 7);
inline constexpr Field kServoPwl = bits("pwl", 17, 10, 2);
inline constexpr Field kServoPreGap = bits("pre-gap", 17, 12, 4);
inline constexpr Field kServoErrLimit = bits("err-limit", 17, 16, 8);
inline constexpr Field kServoCal = bits("cal", 17, 27, 2);
inline constexpr Field kServoGradLimit = bits("grad-limit", 18, 0, 16);
inline constexpr Field kServoGlobSize = bits("glob-adj-size", 18, 17, 2);
inline constexpr Field kServoGlobPosn = bits("glob-adj-posn / 4", 18, 19, 7);
inline constexpr Field kServoGlobShift = bits("glob-adj shift", 18, 26, 3);
inline constexpr Field kServoCStretch = bits("stretch", 19, 3, 7);
inline constexpr Field kServoCResetStretch = bits("reset-stretch", 19, 3, 9);
inline constexpr Field kServoCDither = range("dither", 19, 12, 3, 0, 5);
inline constexpr Field kServoCLenCode = bits("chunk length", 19, 16, 2);
inline constexpr Field kServoCCountCode = range("chunk count", 19, 18, 3, 0, 6);
inline constexpr Field kServoCResetPre = bits("reset-pre", 19, 21, 5);
inline constexpr Field kServoCGrPreTime = bits("gr-pre-time / 4", 19, 26, 3);
inline constexpr Field kServoCGrStretch = bits("gr-stretch / 8", 19, 29, 3);

// Crosstalk correction A (9), B (27), C (23).
inline constexpr Field kXtkHasLen = bits("shape length", 9, 0, 1);
inline constexpr Field kXtkLen = range("shape length", 9, 1, 7, 1, 127);
inline constexpr Field kXtkPreSamples = range("pre samples", 9, 8, 6, 1, 63);
inline constexpr Field kXtkMinEng = bits("minimum aggressor height", 9, 14, 10);
inline constexpr Field kXtkMaxDelete = bits("maximum deleted events", 9, 24, 8);
inline constexpr Field kXtkDeleteMode = range("delete mode", 27, 0, 3, 1, 4);
inline constexpr Field kXtkServoDeleteTrigB = bits("servo delete trigger B", 27, 3, 1);
inline constexpr Field kXtkServoDelete = range("servo delete mode", 27, 4, 4, 0, 4);
inline constexpr Field kXtkServoMaxDelete = bits("servo maximum deleted events", 27, 8, 8);
inline constexpr Field kXtkDelMinAgg = bits("delete minimum aggressor", 27, 16, 10);
inline constexpr Field kXtkServoPreTime = bits("servo pre time", 27, 26, 5);
inline constexpr Field kXtkDisableSplit = bits("disable split", 27, 31, 1);
inline constexpr Field kXtkDiscardFlags = bits("discard flags", 23, 0, 11);
inline constexpr Field kXtkServoStretch = bits("servo stretch", 23, 11, 6);

// Calibration events (16).
inline constexpr Field kCalInternal = bits("enable", 16, 0, 1);
inline constexpr Field kCalPeriod = bits("period", 16, 1, 14);
inline constexpr Field kCalExtFall = bits("enb-ext-fall", 16, 28, 1);
inline constexpr Field kCalTtl3 = bits("sel-ttl3", 16, 29, 1);
inline constexpr Field kCalExtRise = bits("enb-ext-rise", 16, 30, 1);
inline constexpr Field kCalAvoid = bits("avoid", 16, 31, 1);

// Windows (24, 25): low and high bin.
inline constexpr Field kWinLow = bits("low", 24, 0, 16);
inline constexpr Field kWinHigh = bits("high", 24, 16, 16);

// Charge sharing minimum energies (mark and trigger words): three 10-bit
// values per word.
inline constexpr Field kMinEng[3] = {bits("minimum energy", 0, 0, 10),
                                     bits("minimum energy", 0, 10, 10),
                                     bits("minimum energy", 0, 20, 10)};
// Charge sharing control: the enable in bit 0, coincidence mode in bits
// 1-2, neighbour triggers in 8, masking of large events in 9, the discard
// override in 10.
inline constexpr Field kCShareEnable = bits("enable", 0, 0, 1);
inline constexpr Field kCShareCoincMode = bits("coincidence mode", 0, 1, 2);
inline constexpr Field kCShareNebTrig = bits("neighbour trigger", 0, 8, 1);
inline constexpr Field kCShareMaskLarge = bits("mask large", 0, 9, 1);
inline constexpr Field kCShareOverrideDiscard = bits("override discard", 0, 10, 1);
// The 36-bit neighbour map over two words: its low 32 bits, then its top 4.
inline constexpr Field kCShareMapLow = bits("neighbour map", 0, 0, 32);
inline constexpr Field kCShareMapHigh = bits("neighbour map", 1, 0, 4);
// Charge sharing neighbour map: per neighbour 6 bits (board 2, channel 4).
inline constexpr Field kCShareMapChan = bits("channel of card", 0, 0, 4);
inline constexpr Field kCShareMapBoard = bits("relative board", 0, 4, 2);

// ---------------------------------------------------------------------------
// Card and board registers.

// Global timing word A: debounce in bits 16-23, the TTL output mode in
// bits 24-27, the channel count of the hardware scalers (16 written as 0)
// in bits 8-11.
inline constexpr Field kTimeADebounce = bits("debounce", 0, 16, 8);
// Its time frame source in bits 0-2.
inline constexpr Field kTimeASource = bits("time frame source", 0, 0, 3);
inline constexpr Field kTimeATtlMode = bits("TTL out mode", 0, 24, 4);
inline constexpr Field kTimeAScalerChans = bits("scaler channels", 0, 8, 4);
// Timing A's run bits: bit 31 arms the card, bit 28 enables counting (and
// runs the internal time frame generator), bit 29 counting of every event,
// bit 30 pulses playback, bit 5 enables the hardware scalers and bit 6 the
// histogram.
inline constexpr Field kTimeARun = bits("run", 0, 31, 1);
inline constexpr Field kTimeACount = bits("count enable", 0, 28, 1);
inline constexpr Field kTimeACountAll = bits("count all", 0, 29, 1);
inline constexpr Field kTimeAPlayback = bits("playback pulse", 0, 30, 1);
inline constexpr Field kTimeAScalers = bits("hardware scalers", 0, 5, 1);
inline constexpr Field kTimeAHistogram = bits("histogram", 0, 6, 1);
// The data path control (Kelvane3 global 8, newer 12): the reset of the
// path in bits 30-31, its mode in bits 0-5 (6 an upload, 0x20 a Mini's
// event list).
inline constexpr Field kDataPathReset = bits("data path reset", 0, 30, 2);
inline constexpr Field kDataPathMode = bits("data path mode", 0, 0, 6);
// The scope streams' words per stream (Kelvane3 global 6, newer 11).
inline constexpr Field kScopeWords = bits("scope words", 0, 0, 32);
// The newer scope control word (global 4): the playback synchronisation
// in bits 12 and 14, and bit 8 the higher playback stream count.
inline constexpr Field kScopeContPbSync12 = bits("playback sync", 0, 12, 1);
inline constexpr Field kScopeContPbSync14 = bits("playback sync", 0, 14, 1);
inline constexpr Field kScopeContSwap = bits("byte swap", 0, 1, 1);
inline constexpr Field kScopeContPbHigh = bits("higher playback streams", 0, 8, 1);
// The Kelvane3 Mini's ADC control (0x100003): the trigger out and in
// terminations in bits 12-13 and 28-29, ignoring over-temperature in 30.
inline constexpr Field kMiniTrigOut = bits("trigger out termination", 0, 12, 2);
inline constexpr Field kMiniTrigOutDriver = bits("trigger out driver", 0, 13, 1);
inline constexpr Field kMiniTrigIn = bits("trigger in termination", 0, 28, 2);
inline constexpr Field kMiniIgnoreOverTemp = bits("ignore over temperature", 0, 30, 1);

// The system's synchronisation word (kept by the library, read by the timing
// set-up): the card that drives the global reset in bits 6-11, and bit 15
// set when one does (set-sync-mode global-reset).
inline constexpr Field kSyncGrCard = bits("global-reset card", 0, 6, 6);
inline constexpr Field kSyncGrOn = bits("global reset", 0, 15, 1);
// Clock control: the user time stamp sync mode in bits 9-11.
inline constexpr Field kClockCtlUserTsSync = bits("user time stamp sync mode", 0, 9, 3);
// Kelvane3 clock control (global 0): run in bit 0, reset in bit 1, the ADC
// test pattern in bit 8.
inline constexpr Field kK3ClockRun = bits("clock run", 0, 0, 1);
inline constexpr Field kK3ClockReset = bits("clock reset", 0, 1, 1);
inline constexpr Field kK3ClockTestPattern = bits("test pattern", 0, 8, 1);
// The newer clock control (0x100000): the external clock in bit 0, the
// ADC MMCM reset in bit 3, run in bit 6 or run on the time stamp sync in 7.
inline constexpr Field kClockCtlExternal = bits("external clock", 0, 0, 1);
inline constexpr Field kClockCtlMmcmReset = bits("mmcm reset", 0, 3, 1);
inline constexpr Field kClockCtlRun = bits("clock run", 0, 6, 1);
inline constexpr Field kClockCtlTsSyncRun = bits("run on time stamp sync", 0, 7, 1);
// The newer ADC control (0x100003), clock bits: the Mini's LMK61E2 in bit
// 7, dither in 9, Kelvane4's mid-plane clock in 10, the Mini's shut-downs
// in 16-17 (over-temperature: kMiniIgnoreOverTemp).
inline constexpr Field kAdcClkLmk61e2 = bits("LMK61E2 clock", 0, 7, 1);
inline constexpr Field kAdcClkDither = bits("dither", 0, 9, 1);
inline constexpr Field kAdcClkMidPlane = bits("mid-plane clock", 0, 10, 1);
inline constexpr Field kMiniAdcShutdown0 = bits("shutdown 0", 0, 16, 1);
inline constexpr Field kMiniAdcShutdown1 = bits("shutdown 1", 0, 17, 1);
// The newer clock frequency counters (0x100010): written whole to start.
inline constexpr Field kFreqCounterStart = bits("frequency counters", 0, 0, 32);
// Kelvane3 clock PLL words: the FPGA or ADC clock delay in bits 4-7; the
// SPI control word: the ADC test pattern type in bits 21-22.
inline constexpr Field kPllFpgaDelay = bits("fpga clock delay", 0, 4, 4);
inline constexpr Field kPllAdcDelay = bits("adc clock delay", 0, 4, 4);
inline constexpr Field kClkCtlTpType = bits("test pattern type", 0, 21, 2);
// The rest of the Kelvane3 SPI control word after lock: the ADC test
// pattern in bit 23, the over-temperature shutdown disabled in bit 9, the
// ADC shut-downs in bits 10-13.
inline constexpr Field kClkCtlTestPattern = bits("test pattern", 0, 23, 1);
inline constexpr Field kClkCtlDisOverTemp = bits("disable over-temperature", 0, 9, 1);
inline constexpr Field kClkCtlShutdown0 = bits("shutdown 0", 0, 10, 1);
inline constexpr Field kClkCtlShutdown123 = bits("shutdown 1-3", 0, 11, 1);
inline constexpr Field kClkCtlShutdown4 = bits("shutdown 4", 0, 12, 1);
inline constexpr Field kClkCtlShutdown5678 = bits("shutdown 5-8", 0, 13, 1);
// ADC clock MMCM clock register 1: the phase in eighths of a period, bits
// 13-15.
inline constexpr Field kMmcmPhaseMux = bits("phase mux", 0, 13, 3);
// Its counter's low and high times (cycles of the divide) in bits 0-5 and
// 6-11; clock register 2: the delay in whole periods in bits 0-5.
inline constexpr Field kMmcmLowTime = bits("low time", 0, 0, 6);
inline constexpr Field kMmcmHighTime = bits("high time", 0, 6, 6);
inline constexpr Field kMmcmDelayTime = bits("delay time", 0, 0, 6);
// Clock register 2: the odd edge of an odd divide in bit 7.
inline constexpr Field kMmcmOddEdge = bits("odd edge", 0, 7, 1);
// Kelvane4 trigger select: four 4-bit selections.
inline constexpr Field kTrigSelect[4] = {
    bits("trigger select", 0, 0, 4), bits("trigger select", 0, 4, 4),
    bits("trigger select", 0, 8, 4), bits("trigger select", 0, 12, 4)};
// Kelvane4 board number (global 0): the card's number in the system.
inline constexpr Field kBoardNumber = bits("board number", 0, 0, 32);
// Kelvane4 10G test pattern generator: quad words per frame, frames, enable.
inline constexpr Field kTpgQwords = bits("nqwords", 0, 0, 20);
inline constexpr Field kTpgFrames = bits("nframes", 0, 20, 10);
inline constexpr Field kTpgEnable = bits("enable", 0, 31, 1);
// Global reset generator, words 0 and 1: enable, sync mode, detector reset
// pulse width, hold-off time, delay and width of GR active, circular offset.
inline constexpr Field kGrgEnable = bits("enable", 0, 0, 1);
inline constexpr Field kGrgSyncMode = bits("sync mode", 0, 1, 2);
inline constexpr Field kGrgDetResetWidth = bits("detector reset pulse width", 0, 4, 7);
inline constexpr Field kGrgHoldOff = bits("hold off time", 0, 12, 10);
inline constexpr Field kGrgActiveDelay = bits("gr active delay", 0, 22, 7);
inline constexpr Field kGrgActiveWidth = bits("gr active width", 1, 0, 10);
inline constexpr Field kGrgCircOffset = bits("circ offset", 1, 12, 11);
// Data multiplexer control: the ADC channel in bits 0-3 (set-adc-mux).
inline constexpr Field kDataMuxAdcChan = bits("ADC Channel", 0, 0, 4);
// Crosstalk map words (region 12, a word per source channel): the
// neighbour number in bits 0-3, the servo masking mode in 4-5 (1
// unconditional, 2 conditional), the enables in 6-7 (7: the neighbour
// enabled), the masking delay in 8-13 and width in 14-19, the measure-event
// width or stretch in 20-25, the stretch of the sending channel's event
// signal in 29, the measure trigger in 30 and the masking stretch in 31.
inline constexpr Field kXtkMapNeb = bits("neighbour", 0, 0, 4);
inline constexpr Field kXtkMapMaskMode = bits("mask mode", 0, 4, 2);
inline constexpr Field kXtkMapEnables = bits("enables", 0, 6, 2);
inline constexpr Field kXtkMapNebEnabled = bits("neighbour enabled", 0, 7, 1);
inline constexpr Field kXtkMapMaskDelay = bits("delay", 0, 8, 6);
inline constexpr Field kXtkMapMaskWidth = bits("mask width", 0, 14, 6);
inline constexpr Field kXtkMapWidth = bits("width", 0, 20, 6);
inline constexpr Field kXtkMapStretch = bits("stretch", 0, 29, 1);
inline constexpr Field kXtkMapTrigger = bits("measure trigger", 0, 30, 1);
inline constexpr Field kXtkMapMaskStretch = bits("mask stretch", 0, 31, 1);

// The internal time frame generator (ipxr setup, words 1 and 2): frames,
// trigger mode, acquire-in-pause and gap modes; marker period less 1 and
// marker frame.
inline constexpr Field kIpxrFrames = bits("number of time frames", 1, 0, 24);
inline constexpr Field kIpxrTrigMode = bits("trigger mode", 1, 24, 3);
inline constexpr Field kIpxrAcqInPause = bits("acquire in pause mode", 1, 27, 2);
inline constexpr Field kIpxrGapMode = bits("gap mode", 1, 30, 2);
inline constexpr Field kIpxrMarkerFrame = bits("marker frame", 2, 0, 16);
inline constexpr Field kIpxrMarkerPeriod = bits("marker period (less 1)", 2, 16, 16);

// Kelvane3 Mini memory layout: the bits of energy of the histograms in bits
// 20-23.  Diagnostic histogram test pattern: the channel in bits 28-31.
inline constexpr Field kMemLayoutEngBits = bits("nbits_eng", 0, 20, 4);
// Its channels of the card in bits 24-29 (when the layout given has none).
inline constexpr Field kMemLayoutChans = bits("channels of the card", 0, 24, 6);
inline constexpr Field kTestPatChan = bits("channel", 0, 28, 4);

// Scope stream select words: per stream a nibble of channel, source and
// alternates; on newer generations the stream-count code of the control
// word in bits 4-6.
inline constexpr Field kScopeChan = bits("chan", 0, 0, 4);
inline constexpr Field kScopeSrc = bits("src", 0, 0, 4);
inline constexpr Field kScopeAlt = bits("alt", 0, 0, 4);
inline constexpr Field kScopeCountCode = bits("stream count code", 0, 4, 3);
// Scope start control (Kelvane3: the low bits of channel select; newer: the
// control word): delayed start in bit 2, extra delay in bit 3.
inline constexpr Field kScopeDelayedStart = bits("delayed start", 0, 2, 1);
inline constexpr Field kScopeExtraDelay = bits("extra delay", 0, 3, 1);

// Kelvane3 fan drive (global register): 4000 less the fan speed.
inline constexpr Field kFanDrive = range("fan drive", 0, 0, 12, 0, 4000);
// The fan controller's words (by word address): the mode (0 off, 1 loop
// logging, 2 one single shot, 3 loop logging with the controller running)
// and its trigger, the set point in units of 0.5 degree (the sensor reads
// 0..125 degrees), and the proportional and integral terms (any value an
// int argument holds that is not negative).
inline constexpr Field kFanMode = range("mode", 0, 0, 32, 0, 3);
inline constexpr Field kFanTrigger = range("trigger", 1, 0, 32, 1, 1);
inline constexpr Field kFanSetPoint = range("set point (0.5 Deg C)", 7, 0, 32, 0, 250);
inline constexpr Field kFanPTerm = range("P term", 8, 0, 32, 0, 2147483647);
inline constexpr Field kFanITerm = range("I term", 9, 0, 32, 0, 2147483647);
// The Kelvane3 Mini's readout mode as the readout driver's statics hold it
// (word 0): the mode's low three bits.
inline constexpr Field kReadoutMode = bits("readout mode", 0, 0, 3);
// Kelvane3 Mini fan control (global register): 255 - speed in bits 4-11.
inline constexpr Field kMiniFanSpeed = bits("speed", 0, 4, 8);
// User trigger terminations, placed at the inputs' or the outputs' bits:
// Kelvane3 Mini two, Kelvane4 four.
inline constexpr Field kMiniTermMask = bits("bit mask", 0, 0, 2);
inline constexpr Field kK4TermMask = bits("bit mask", 0, 0, 4);
// ADC board channel SPI registers: the offset DAC (0), and the gain switch
// word (1): a switch pair closed for each clear bit of stage 2 (bit 0 in
// bits 2 and 5, bit 2 in 3 and 6, bit 1 in 4 and 7), 7 - stage 1 in bits
// 10-12 and again in 13-15.  kGainStage1/2 are the gains the word takes.
inline constexpr Field kAdcOffsetDac = bits("Offset DAC value", 0, 0, 16);
inline constexpr Field kGainStage1 = bits("Stage 1 gain", 1, 0, 3);
inline constexpr Field kGainStage2 = bits("Stage 2 gain", 1, 0, 3);
inline constexpr Field kGainSwitchB0[2] = {bits("stage 2 switch", 1, 2, 1),
                                           bits("stage 2 switch", 1, 5, 1)};
inline constexpr Field kGainSwitchB2[2] = {bits("stage 2 switch", 1, 3, 1),
                                           bits("stage 2 switch", 1, 6, 1)};
inline constexpr Field kGainSwitchB1[2] = {bits("stage 2 switch", 1, 4, 1),
                                           bits("stage 2 switch", 1, 7, 1)};
inline constexpr Field kGainStage1Low = bits("7 - stage 1 gain", 1, 10, 3);
inline constexpr Field kGainStage1High = bits("7 - stage 1 gain", 1, 13, 3);
// ADC board over-temperature shutdown, degrees C (the sensor's register
// takes -55..125).
inline constexpr Field kAdcTempLimit = range("threshold temperature", 0, 0, 8, -55, 125);
// The address of an ADC board's channel SPI transfer: the channel of the
// card in bits 0-7, the register in bits 8-9.
inline constexpr Field kChanSpiChan = bits("channel of card", 0, 0, 8);
inline constexpr Field kChanSpiReg = bits("register", 0, 8, 2);
// MDIO of the FMC via the aux cable: port 23-27, device 18-22, address in
// the next word, data 0-15.
inline constexpr Field kMdioPort = bits("port", 0, 23, 5);
// Bit 31 of a Kelvane3 command word: the auxiliary connector (set on every
// word when it is in use).
inline constexpr Field kMdioBusy = bits("auxiliary connector", 0, 31, 1);
inline constexpr Field kMdioDevice = bits("device", 0, 18, 5);
inline constexpr Field kMdioAddr = bits("address", 0, 0, 16);
inline constexpr Field kMdioData = bits("data", 0, 0, 16);

// The 10G block's RDMA registers: the destination host port (9), its bytes
// swapped, in bits 0-15; the packet size (12) as bytes / 8 less 2 in bits
// 0-15.
inline constexpr Field kFemHostPort = bits("host port (bytes swapped)", 9, 0, 16);
inline constexpr Field kFemPacketSize = bits("packet size / 8 less 2", 12, 0, 16);
// A UDP port as the 10G block's registers hold it; the IP header's
// identification count (4, bits 16-31) and packet length base (bits 0-15).
inline constexpr Field kUdpPort = bits("port", 0, 0, 16);
inline constexpr Field kFemIpIdent = bits("ip ident count", 4, 16, 16);
inline constexpr Field kFemIpLength = bits("ip packet length base", 4, 0, 16);
// The bytes of a MAC or IPv4 address as the 10G block's words hold them,
// four to a word (registers 0-2, 6-8 and the farm look-up table).
inline constexpr Field kFemByte[4] = {bits("address byte", 0, 0, 8), bits("address byte", 0, 8, 8),
                                      bits("address byte", 0, 16, 8),
                                      bits("address byte", 0, 24, 8)};
// The inter-packet gap (13), cycles of 6.4 ns: any value an int argument
// holds that is not negative (set-int-pack-gap).
inline constexpr Field kFemIntPktGap = range("gap", 13, 0, 32, 0, 2147483647);
// The control register (15): the 10G block's enable in bit 0, the scope
// link in bit 4, farm mode in bit 5, the frame counter's reset in bit 31.
inline constexpr Field kFemCtlEnable = bits("10G enable", 15, 0, 1);
inline constexpr Field kFemCtlLink = bits("link enable", 15, 4, 1);
inline constexpr Field kFemCtlFarm = bits("farm mode", 15, 5, 1);
inline constexpr Field kFemCtlFrameReset = bits("frame counter reset", 15, 31, 1);
// A farm look-up table entry's host port (0x10000 + entry).
inline constexpr Field kFarmHostPort = bits("host port", 0, 0, 16);

// ---------------------------------------------------------------------------
// Whole words: registers whose setter takes its caller's whole word (the
// library's plain-word setters, the word of a command or selection given
// whole) and words a save or a module kept, written back.  Every value of
// 32 bits fits, so such a field is placed only with card::WholeWordKey,
// which the files that write these words alone can make.
class WholeField {
  public:
    constexpr WholeField(const char *arg, int word) : f_(bits(arg, word, 0, 32)) {}

  private:
    Field f_;
    friend constexpr card::Word card::place_word(const WholeField &f, std::uint32_t v,
                                                 card::WholeWordKey);
};
constexpr WholeField whole(const char *arg, int word) {
    return WholeField(arg, word);
}
// Global timing words (clock control 0, time A 2, time fixed 3, data
// multiplexer control 10) and the newer generations' control words given
// whole (Aurora and ADC control).
inline constexpr WholeField kClockControlWord = whole("clock control", 0);
inline constexpr WholeField kTimeAWord = whole("time A", 2);
inline constexpr WholeField kTimeFixedWord = whole("time fixed", 3);
inline constexpr WholeField kDataMuxWord = whole("data mux control", 10);
inline constexpr WholeField kControlWord = whole("control word", 0);
// A channel's plain words (reset, glitch, servo, trigger and threshold
// words given whole), its control words (2, 56), run format (28) and
// number of sub-frames (48).
inline constexpr WholeField kChanPlainWord = whole("channel word", 0);
inline constexpr WholeField kChanContWord = whole("chan cont", 2);
inline constexpr WholeField kChanCont2Word = whole("chan cont2", 56);
inline constexpr WholeField kFormatWord = whole("format", 28);
inline constexpr WholeField kNumSubFramesWord = whole("number of sub-frames", 48);
// The internal PXR's column time (word 0 of its set-up).
inline constexpr WholeField kIpxrColTime = whole("column time", 0);
// An MDIO command word (the auxiliary connector's bit placed over it).
inline constexpr WholeField kMdioCommandWord = whole("mdio command", 0);
// Scope stream selections given whole (channel, source, words, alternate).
inline constexpr WholeField kScopeSelectWord = whole("scope selection", 0);
// A word a save read back from the card (global words, scope selections
// kept in the scope module), written again.
inline constexpr WholeField kSavedWord = whole("saved word", 0);
// Words of memory written whole: the Kelvane3 Mini's on-board DMA buffers
// (playback data).
inline constexpr WholeField kDmaBufferWord = whole("DMA buffer word", 0);

} // namespace klv3::fields

namespace klv3::card {
constexpr Word place_word(const fields::WholeField &f, std::uint32_t v, WholeWordKey) {
    return Word(v << f.f_.first);
}
} // namespace klv3::card
