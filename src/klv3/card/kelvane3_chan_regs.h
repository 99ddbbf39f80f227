#pragma once
// The layout of a channel's region-0 register block: the offset of every
// word the library drives and the bit fields it reads or writes in them.
// Each word's layout is written down here once; the files that pack, unpack
// or check a word take it from here.

#include <cstdint>

namespace klv3::regs {

// One field of a register word.
struct Bits {
    int first;
    int width;
    constexpr std::uint32_t mask() const { return width >= 32 ? ~0u : (1u << width) - 1u; }
    constexpr std::uint32_t put(std::uint32_t v) const { return (v & mask()) << first; }
    constexpr std::uint32_t get(std::uint32_t word) const { return (word >> first) & mask(); }
    constexpr std::uint32_t replace(std::uint32_t word, std::uint32_t v) const {
        return (word & ~(mask() << first)) | put(v);
    }
};

// Region-0 offsets.
enum Offset : int {
    kChanCont = 2,
    kReset = 4, // reset detector A, then B and C
    kResetB = 5,
    kMwdDcOffset = 6,
    kGlitch = 7, // glitch detector A, then B
    kXtkA = 9,
    kTrigBThres = 10, // then time A, time B
    kTrigCServo = 13, // then trigger C thresholds
    kRinging = 15,
    kCalEvents = 16,
    kServo = 17,     // servo A, then B and C
    kTrigBFast = 21, // then time C
    kXtkC = 23,
    kWindow0 = 24,
    kGoodThres = 26,
    kXtkB = 27,
    kFormat = 28,
    kScopeSearch = 29,
    kRstXtk = 30,
    kNumSubFrames = 48,
    kChanCont2 = 56,
};

// Words in the block.
inline constexpr int kBlockWords = 64;

// Channel control (2): the good-grade mode, the averaging-length code
// (maximum averaging length 128 << code), the width-time table in use and
// its fine-time mode.
inline constexpr Bits kGoodGradeMode{15, 2}, kWidthTimeLut{18, 1}, kAveCode{24, 3},
    kFineTimeLut{27, 1};

// Run format (28).  Bits 1-2 are taken from the caller's flags; the pattern
// 01 there widens the aux1 axis by one bit.
inline constexpr Bits kFmtFlags12{1, 2}, kFmtSubFrames{3, 1}, kFmtAux1Mode{4, 4},
    kFmtAux1Thres{8, 10}, kFmtEngShift{21, 4}, kFmtAux2Cont{25, 3}, kFmtAux2Mode{28, 3},
    kFmtFlag31{31, 1};
inline constexpr std::uint32_t kFmtFlagsKept = 0x80000006u; // flag bits copied into the word
inline constexpr std::uint32_t kFmtAux1ExtraBit = 1;        // bits 1-2 pattern adding a bit

// Glitch detector A (7): enable, and the global reset active.
inline constexpr Bits kGlitchEnable{0, 1}, kGlitchGlobal{25, 1};
// Reset crosstalk (30): crosstalk taken from the reset.
inline constexpr Bits kRstXtkFromReset{16, 1};
// Servo A (17): mask the update on a global glitch, and on a glitch.
inline constexpr Bits kServoMaskGlobalGlitch{24, 1}, kServoMaskGlitch{30, 1};

// Register initialisation: every word 0 but reset detector A.
inline constexpr std::uint32_t kResetADefault = 0xFFFF0000u;

} // namespace klv3::regs
