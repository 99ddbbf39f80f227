// Card clocks: the set-up sequence of each generation, the ADC clock MMCM
// and the frequency measurement.  Register values are data, next to the
// sequences that send them.

#include "klv3/card/kelvane3_clocks.h"
#include "klv3/card/kelvane3_card_bus.h"
#include "klv3/system/kelvane3.h"
#include "klv3/transport/kelvane3_fields.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <span>
#include <string>
#include <vector>

using klv3::error_text;
using klv3::path_in_range;
using klv3::path_ok;
using klv3::print;
using klv3::set_error;

namespace {

using klv3::card::set_in;
using klv3::card::Word;

// Fixed words of a device's programming sequence, as card words.
template <std::size_t N> consteval std::array<Word, N> constants(const std::uint32_t (&w)[N]) {
    // consteval makes the words at compile time, and the array length follows from the braced
    // list, so a table can be extended without keeping a count beside it.
    std::array<Word, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = Word::constant(w[i]);
    return out;
}

// ---------------------------------------------------------------------------
// Registers

// Kelvane3: devices on the card's timing SPI bus, clock control.
constexpr int kSpiDist0 = 0; // clock distribution chips
constexpr int kSpiDist1 = 1;
constexpr int kSpiPll0 = 2; // dual-loop PLL chips
constexpr int kSpiPll1 = 3;
// One address with two uses: the set-up writes the control word here and klv3_wait_lock reads the
// lock bits back from it.
constexpr int kSpiControl = 5; // control and status word
constexpr int kKlv3ClockControl = 0;

// Kelvane3 Mini and Kelvane4 globals.
constexpr int kClockControl = 0x100000;
constexpr int kAdcControl = 0x100003;
constexpr int kFreqCounters = 0x100010;

// ADC clock MMCM (DMA-or-clock registers).
constexpr int kMmcmControl = 0x1c00; // reset value kMmcmReset
// check_mmcm_lock reads two registers from this address in one go, the status and then the monitor
// after it.
constexpr int kMmcmStatus = 0x1c01;  // status (bit 0 locked), clock monitor
constexpr int kMmcmDrp = 0x1cc0;     // the DRP words
// Directly follows the 23 configuration words, which run from 0x1cc0 to 0x1cd6.
constexpr int kMmcmLoad = 0x1cd7;    // load command
constexpr Word kMmcmReset = Word::constant(10);
constexpr Word kMmcmLoadNew = Word::constant(3);    // load after new DRP words
constexpr Word kMmcmLoadReload = Word::constant(1); // load the words again

// Channel 0's ADC board SPI register of the power supply control.
constexpr int kAdcBoardPsuRegister = 2;

// ---------------------------------------------------------------------------
// Kelvane3 set-up data

constexpr Word kSpiStart = Word::constant(0x80000000);
// Closes a chip's sequence when the chosen source comes in on that chip: the FPGA clock on chip 0,
// the external clock on chip 1. It differs from kDistLast in bit 29. With the crystal both chips
// get kDistLast.
constexpr Word kDistLastOwnSource = Word::constant(0x4800000e); // the chip's clock input in use
constexpr Word kDistLast = Word::constant(0x6800000e);

// Distribution chip 0: all eight outputs on for a master, else output 3.
constexpr auto kDist0Master =
    constants({0x10100, 0x10101, 0x10102, 0x10103, 0x10104, 0x10105, 0x10106, 0x10107});
constexpr auto kDist0 = constants({0x100, 0x101, 0x102, 0x10103, 0x104, 0x105, 0x106, 0x107});
// Chip 1 has outputs 0 and 1 on, and the master flag makes no difference to it.
constexpr auto kDist1 = constants({0x10100, 0x10101, 0x102, 0x103, 0x104, 0x105, 0x106, 0x107});

// The PLL block of both PLL chips; some words carry a delay field (the
// fixed word has its bits clear).
enum class Delay { None, Fpga, Adc };
// `delay` says which of the two delay values is filled into the word before it is sent; words
// marked None go out as they stand here.
struct PllWord {
    Word value;
    Delay delay = Delay::None;
};
// The table order is the order of sending, and the same block goes to both PLL chips. Two words
// take the FPGA delay and five the ADC delay.
constexpr std::array<PllWord, 15> kPllBlock = {{
    {Word::constant(0x80000000)},
    {Word::constant(0x12070800)},
    {Word::constant(0x70801), Delay::Fpga},
    {Word::constant(0x70802), Delay::Fpga},
    {Word::constant(0x70403), Delay::Adc},
    {Word::constant(0x70404), Delay::Adc},
    {Word::constant(0x70405), Delay::Adc},
    {Word::constant(0x70406), Delay::Adc},
    {Word::constant(0x70407), Delay::Adc},
    {Word::constant(0x10000908)},
    {Word::constant(0xa0022a09)},
    {Word::constant(0x0082000b)},
    {Word::constant(0x028a000d)},
    {Word::constant(0x0830640e)},
    {Word::constant(0x8806400f)},
}};
// Sent to both PLL chips once the first stage has locked, and left out altogether when
// KLV3_CLK_STAGE1_ONLY is given.
constexpr auto kPllStage2 = constants({0x1a070800, 0x8800640f});

// The default delays replace a negative argument, which is what klv3_clocks_setup passes for both.
constexpr int kDefaultFpgaDelay = 11;
constexpr int kDefaultAdcDelay = 0;

constexpr Word kSpiControlStart = Word::constant(0xf3);
constexpr Word kSpiControlLocked = Word::constant(0x3f);
// Both bits have to be set in the same read. The comparison is with the whole mask, so a single
// locked PLL does not count.
constexpr std::uint32_t kPllLockBits = 0x03000000; // bits 24 and 25 of the status
// The reads follow one another without a pause, so the waiting time is just the duration of ten
// register reads.
constexpr int kLockReads = 10;

struct FlagBits {
    int flag;
    std::uint32_t bits;
};
// The control word after lock: 0x1ff (0xff without dither), the test
// pattern and its type, and the bits of the flags.
constexpr Word kControlDither = Word::constant(0x1ff);
constexpr Word kControlNoDither = Word::constant(0xff);

// ---------------------------------------------------------------------------
// Kelvane3 Mini and Kelvane4 set-up data

// The bits a flag of the set-up sets: the Kelvane3 control word's, the
// Mini's ADC control's.
struct FlagField {
    // The field is held by reference, so a table can only name field objects that live for the
    // whole program.
    int flag;
    const klv3::fields::Field &field;
};
constexpr std::array<FlagField, 5> kKlv3ControlFields = {{
    {KLV3_CLK_DIS_OVER_TEMP, klv3::fields::kClkCtlDisOverTemp},
    {KLV3_CLK_SHUTDOWN0, klv3::fields::kClkCtlShutdown0},
    {KLV3_CLK_SHUTDOWN123, klv3::fields::kClkCtlShutdown123},
    {KLV3_CLK_SHUTDOWN4, klv3::fields::kClkCtlShutdown4},
    {KLV3_CLK_SHUTDOWN5678, klv3::fields::kClkCtlShutdown5678},
}};
// The flag for supply 1 and the flag for the group 1 to 3 lead to the same shut-down bit here, so
// giving both has the same effect as giving one.
constexpr std::array<FlagField, 4> kMiniAdcFields = {{
    {KLV3_CLK_DIS_OVER_TEMP, klv3::fields::kMiniIgnoreOverTemp},
    {KLV3_CLK_SHUTDOWN0, klv3::fields::kMiniAdcShutdown0},
    {KLV3_CLK_SHUTDOWN1, klv3::fields::kMiniAdcShutdown1},
    {KLV3_CLK_SHUTDOWN123, klv3::fields::kMiniAdcShutdown1},
}};

constexpr std::uint32_t kPsuBase = 0x8000;
// The group flags are the OR of their single ones: 0x000e is 0x0002, 0x0004 and 0x0008 together.
// Overlapping flags are therefore harmless, as flag_bits merges them with OR.
constexpr std::array<FlagBits, 12> kKlv4PsuBits = {{
    {KLV3_CLK_SHUTDOWN0, 0x0001},
    {KLV3_CLK_SHUTDOWN123, 0x000e},
    {KLV3_CLK_SHUTDOWN5678, 0x01e0},
    {KLV3_CLK_SHUTDOWN4, 0x0010},
    {KLV3_CLK_SHUTDOWN1, 0x0002},
    {KLV3_CLK_SHUTDOWN2, 0x0004},
    {KLV3_CLK_SHUTDOWN3, 0x0008},
    {KLV3_CLK_SHUTDOWN5, 0x0020},
    {KLV3_CLK_SHUTDOWN6, 0x0040},
    {KLV3_CLK_SHUTDOWN7, 0x0080},
    {KLV3_CLK_SHUTDOWN8, 0x0100},
    {KLV3_CLK_SHUTDOWN9, 0x0200},
}};

// ---------------------------------------------------------------------------
// ADC clock MMCM data

constexpr int kDrpWords = 23;
constexpr Word kDrpPowerWord = Word::constant(0xffff);
constexpr Word kDrpFeedbackWord = Word::constant(0x1041);
constexpr Word kDrpCounterBase = Word::constant(0x1000);
constexpr std::uint32_t kDrpLockedBit = 1;
constexpr int kScopeModeDrp = 8; // bit of the `scope_mode` feature

// Words 18 to 22 (lock and filter settings) by output divide.
struct DrpDivide {
    // A divide without a row in this table is refused by klv3_adc_mmcm_setup, so supporting
    // another one starts with its five words here.
    int divide;
    std::array<Word, 5> words;
};
constexpr std::array<DrpDivide, 4> kDrpByDivide = {{
    {8, constants({0x03e8, 0x5801, 0x5be9, 0x0800, 0x1990})},
    {10, constants({0x03e8, 0x7001, 0x73e9, 0x0800, 0x9190})},
    {14, constants({0x02bc, 0x7c01, 0x7fe9, 0x0800, 0x1190})},
    {17, constants({0x023f, 0x7c01, 0x7fe9, 0x0800, 0x8190})},
}};

// ---------------------------------------------------------------------------
// Frequency measurement data

constexpr std::uint32_t kCounterReady = 1u << 31;
// The count is 20 bits wide, at most 1048575. Over a gate of 100000 register clocks that leaves
// room for an ADC clock of about ten times the register clock.
constexpr std::uint32_t kCounterMask = 0xfffff;
constexpr double kGateRegisterClocks = 100000;
// A count of 9999 over the gate means an ADC clock just under a tenth of the register clock.
constexpr std::uint32_t kMinCount = 9999; // counts up to this are refused
constexpr int kCounterReads = 10;

struct KnownPeriod {
    // A frequency inside a window is taken to be the nominal one and gets its exact period. The
    // windows reach 0.2 % to either side of 80 and 100 MHz; 80.05 MHz, for example, becomes 12.5
    // ns.
    double low_mhz, high_mhz; // strictly between
    double period;
};
constexpr std::array<KnownPeriod, 2> kKnownPeriods = {{
    {79.84, 80.16, 1.25e-8},
    {99.8, 100.2, 1e-8},
}};

// ---------------------------------------------------------------------------
// Helpers

std::uint32_t flag_bits(int flags, std::span<const FlagBits> table) {
    std::uint32_t v = 0;
    for (const FlagBits &f : table)
        if (flags & f.flag) v |= f.bits;
    return v;
}

// The card leaf of (path, card), or -1 after the resolve text.
int card_path(const char *name, int path, int card) {
    // Indexes the table of paths with no check of its own, so callers must have tested `path`. A
    // path that is not of type 1 is its own card 0; otherwise the card is looked up among the sub
    // paths.
    const KLV3Path &p = Klv3Sys[path];
    if (p.type != 1 && card == 0) return path;
    // The card number is tested before it is used as an index. One that is out of bounds gives -1
    // and so meets the same refusal as an illegal sub path.
    int leaf = card >= 0 && card < KLV3_MAX_CARDS ? p.sub_path[card] : -1;
    if (!path_in_range(leaf)) {
        set_error("%s: resolved illegal sub path (path=%d)", name, leaf);
        return -1;
    }
    return leaf;
}

// Cards first..last of a card argument (-1: all).
struct CardRange {
    int first, last;
};
CardRange cards_of(int path, int card) {
    // Both ends are included, so a path without cards gives 0 to -1 and loops over the range do
    // nothing.
    if (card < 0) return {0, Klv3Sys[path].num_cards - 1};
    return {card, card};
}

// Sleeps one millisecond, resuming after a signal.
void sleep_1ms() {
    timespec ts{0, 1000000};
    // On a signal nanosleep puts the time still to go into its second argument. Passing the same
    // variable twice makes the next round sleep for the remainder and not for a full millisecond
    // again.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Sets "<fn>: <what>: <the text of the failure>: <rc>"; returns rc.
int failed(const char *fn, const char *what, int rc) {
    // The old text is copied first, because set_error replaces it and the new message quotes it.
    const std::string why = error_text();
    set_error("%s: %s: %s: %d", fn, what, why.c_str(), rc);
    return rc;
}

// ---------------------------------------------------------------------------
// Kelvane3 sequence

int klv3_spi_write(int path, int card, int address, std::span<const Word> words) {
    int rc = klv3_write_spi_reg(path, card, address, static_cast<int>(words.size()), words.data());
    if (rc != 0) failed("klv3_clocks_setup", "Cannot write SPI regs", rc);
    return rc;
}

// Waits for both PLL lock bits.  0 when locked, or when not locked with
// `no_check` (then `final_rc` becomes -1); else the failure's code.
int klv3_wait_lock(int path, int card, const char *timeout_text, bool no_check, int &final_rc) {
    std::uint32_t status = 0;
    for (int i = 0; i < kLockReads; ++i) {
        int rc = klv3_read_spi_reg(path, card, kSpiControl, 1, &status);
        if (rc != 0) return failed("klv3_clocks_setup", "Cannot read SPI regs", rc);
        // Success ends the polling at once. The time-out below is reached only when none of the
        // ten reads showed both bits.
        if ((status & kPllLockBits) == kPllLockBits) return 0;
    }
    // `timeout_text` is a format with one place for a number, filled with the last status read.
    set_error(timeout_text, status);
    if (!no_check) return -1;
    print("%s, continuing\n", error_text().c_str());
    // The missing lock is remembered in `final_rc` while 0 lets the sequence continue. The set-up
    // then runs to its end but answers -1, so it is not recorded as a valid one.
    final_rc = -1;
    return 0;
}

// The Kelvane3 sequence.  `store` tells whether a result of 0 or more is a
// set-up to keep; the delays come back as applied.
int klv3_clocks_setup_kelvane3(int path, int card, int clk_src, int flags, int tp_type,
                               int &adc_clk_delay, int &fpga_clk_delay, bool &store) {
    // Cleared first, so that each early return below counts as nothing to keep. It becomes true at
    // the very end.
    store = false;
    // Relies on the source constants being numbered in one run from INT to FPGA.
    if (clk_src < KLV3_CLK_SRC_INT || clk_src > KLV3_CLK_SRC_FPGA) {
        set_error("klv3_clocks_setup: invalid clk_src %d", clk_src);
        return -6;
    }
    // The internal clock needs no external chips, so a single register write replaces the
    // sequence. `store` is still false here, so even a successful switch does not change the
    // remembered set-up.
    if (clk_src == KLV3_CLK_SRC_INT) {
        return klv3::card::write_glob_word(path, card, kKlv3ClockControl, klv3::card::Word());
    }
    // The delays are references, so the defaults filled in here reach the caller and are what gets
    // recorded.
    if (fpga_clk_delay < 0) fpga_clk_delay = kDefaultFpgaDelay;
    if (adc_clk_delay < 0) adc_clk_delay = kDefaultAdcDelay;
    namespace fld = klv3::fields;
    // All variable field values are checked before the first SPI write, so a bad delay or pattern
    // type does not leave the chips half programmed. The pattern type counts only when the test
    // pattern is enabled and is checked as 0 otherwise.
    if (!fld::check("klv3_clocks_setup",
                    {{fld::kPllFpgaDelay, fpga_clk_delay},
                     {fld::kPllAdcDelay, adc_clk_delay},
                     {fld::kClkCtlTpType, flags & KLV3_CLK_TP_ENB ? tp_type : 0}}))
        return -1;
    std::vector<Word> dist0{kSpiStart};
    const auto &outputs0 = flags & KLV3_CLK_MASTER ? kDist0Master : kDist0;
    dist0.insert(dist0.end(), outputs0.begin(), outputs0.end());
    dist0.push_back(clk_src == KLV3_CLK_SRC_FPGA ? kDistLastOwnSource : kDistLast);
    std::vector<Word> dist1{kSpiStart};
    dist1.insert(dist1.end(), kDist1.begin(), kDist1.end());
    dist1.push_back(clk_src == KLV3_CLK_SRC_EXT ? kDistLastOwnSource : kDistLast);

    std::vector<Word> pll;
    // Makes one list with the delays filled in, which is then sent to both PLL chips unchanged.
    for (const PllWord &w : kPllBlock)
        pll.push_back(w.delay == Delay::Fpga  ? set_in(w.value, fld::kPllFpgaDelay, fpga_clk_delay)
                      : w.delay == Delay::Adc ? set_in(w.value, fld::kPllAdcDelay, adc_clk_delay)
                                              : w.value);

    // Built up now but sent only after the first lock. Until then the control address gets the
    // fixed start word and then the locked word.
    Word control = flags & KLV3_CLK_NO_DITHER ? kControlNoDither : kControlDither;
    if (flags & KLV3_CLK_TP_ENB)
        control = set_in(set_in(control, fld::kClkCtlTestPattern, 1), fld::kClkCtlTpType, tp_type);
    for (const FlagField &f : kKlv3ControlFields)
        if (flags & f.flag) control = set_in(control, f.field, 1);

    const Word start = kSpiControlStart, locked = kSpiControlLocked;
    const bool no_check = flags & KLV3_CLK_NO_CHECK;
    int final_rc = 0;
    int rc;
    // The order matters: the distribution chips that pass the clock on come first, then the start
    // word, then the PLLs. The || chain stops at the first failure, and its code is returned.
    if ((rc = klv3_spi_write(path, card, kSpiDist0, dist0)) != 0 ||
        (rc = klv3_spi_write(path, card, kSpiDist1, dist1)) != 0 ||
        (rc = klv3_spi_write(path, card, kSpiControl, {&start, 1})) != 0 ||
        (rc = klv3_spi_write(path, card, kSpiPll0, pll)) != 0 ||
        (rc = klv3_spi_write(path, card, kSpiPll1, pll)) != 0)
        return rc;
    rc = klv3_wait_lock(path, card,
                        "klv3_clocks_setup: Timeout waiting for Lock detect Stage 1 (VCO), "
                        "SPARTAN=0x%08X\n",
                        no_check, final_rc);
    if (rc != 0) return rc;
    if ((rc = klv3_spi_write(path, card, kSpiControl, {&locked, 1})) != 0 ||
        (rc = klv3_spi_write(path, card, kSpiControl, {&control, 1})) != 0)
        return rc;
    if (!(flags & KLV3_CLK_STAGE1_ONLY)) {
        // Second stage: it builds on the first lock, so it is sent only after that wait, and both
        // lock bits are polled again afterwards.
        if ((rc = klv3_spi_write(path, card, kSpiPll0, kPllStage2)) != 0 ||
            (rc = klv3_spi_write(path, card, kSpiPll1, kPllStage2)) != 0)
            return rc;
        rc = klv3_wait_lock(path, card,
                            "klv3_clocks_setup: Timeout waiting for Lock detect Stage 2 "
                            "(ZeroDelay), SPARTAN=0x%08X\n",
                            no_check, final_rc);
        if (rc != 0) return rc;
    }
    // The clock control writes may fail without failing the set-up; the
    // text of an earlier failure stays.
    const std::string text = error_text();
    namespace card_ = klv3::card;
    const card_::Word reset = card_::place_word(fld::kK3ClockReset, 1);
    const card_::Word run =
        card_::set_in(card_::place_word(fld::kK3ClockRun, 1), fld::kK3ClockTestPattern,
                      flags & KLV3_CLK_TP_ENB ? 1 : 0);
    // Reset goes first and run second, as two full writes of the same register. Run also carries
    // the test pattern bit.
    card_::write_glob_word(path, card, kKlv3ClockControl, reset);
    card_::write_glob_word(path, card, kKlv3ClockControl, run);
    set_error("%s", text.c_str());
    // Says that there is a complete set-up to keep. The caller also wants a result of 0 or more,
    // so a run that went on without lock is still not recorded.
    store = true;
    return final_rc;
}

} // namespace

// ---------------------------------------------------------------------------
// Common entry

int klv3_clocks_setup_int(int path, int card, int clk_src, int flags, int tp_type,
                          int adc_clk_delay, int fpga_clk_delay) {
    if (!path_ok(path)) {
        set_error("klv3_clocks_setup: invalid path %d", path);
        return -2;
    }
    print("klv3_clocks_setup_int: Called with card=%d, clk_src=%d, flags=0x%04X\n", card, clk_src,
          static_cast<unsigned>(flags));
    const KLV3Path &p = Klv3Sys[path];
    // A negative card runs the set-up on the cards one after another. A failing card does not stop
    // the others, and the answer is that of the last card, or -1 when the path has none.
    if (card < 0) {
        int rc = -1;
        for (int k = 0; k < p.num_cards && k < KLV3_MAX_CARDS; ++k)
            rc = klv3_clocks_setup_int(path, k, clk_src, flags, tp_type, adc_clk_delay,
                                       fpga_clk_delay);
        return rc;
    }
    if (card >= p.num_cards || card >= KLV3_MAX_CARDS) {
        set_error("klv3_clocks_setup_int: illegal card specified (%d)", card);
        return -3;
    }
    // The generation's sequence is given path and card, while the finished set-up is recorded
    // under this resolved path.
    const int leaf = card_path("klv3_clocks_setup_int", path, card);
    if (leaf < 0) return -4;

    int rc = 0;
    bool store = true;
    switch (p.features.generation) {
    case KelvaneGen3Mini:
        rc = klv3m_clocks_setup_int(path, card, clk_src, flags, tp_type, adc_clk_delay,
                                    fpga_clk_delay);
        // The clock may have changed, so it is measured again. The measurement's answer becomes
        // the result: a successful call returns the frequency in Hz and not 0, and a failed
        // measurement turns the set-up into a failure that is not recorded.
        if (rc >= 0) rc = klv3_measure_clock_frequency(path, card);
        break;
    case KelvaneGen4:
        rc = klv4_clocks_setup_int(path, card, clk_src, flags, tp_type, adc_clk_delay,
                                   fpga_clk_delay);
        if (rc >= 0) rc = klv3_measure_clock_frequency(path, card);
        break;
    case KelvaneGen3:
        rc = klv3_clocks_setup_kelvane3(path, card, clk_src, flags, tp_type, adc_clk_delay,
                                        fpga_clk_delay, store);
        break;
    default:
        print("WARNING: Clocking for Kelvane generation %d not coded yet\n",
              static_cast<int>(p.features.generation));
        break;
    }
    // Keeps the arguments as applied, including any default delays that the Kelvane3 sequence
    // filled in through its references.
    if (rc >= 0 && store)
        Klv3Sys[leaf].clock_setup =
            ClockSetup{clk_src, flags, tp_type, adc_clk_delay, fpga_clk_delay};
    return rc;
}

int klv3_clocks_setup(int path, int card, int clk_src, int flags, int tp_type) {
    // The two -1 ask for the default delays.
    return klv3_clocks_setup_int(path, card, clk_src, flags, tp_type, -1, -1);
}

// ---------------------------------------------------------------------------
// Kelvane3 Mini

int klv3m_clocks_setup_int(int path, int card, int clk_src, int flags, int /*tp_type*/,
                           int /*adc_clk_delay*/, int /*fpga_clk_delay*/) {
    if (!path_ok(path)) {
        set_error("klv3m_clocks_setup_int: invalid path %d", path);
        return -2;
    }
    // The source is spread over two registers: `external` goes into the clock control, and the
    // choice of oscillator goes into the ADC control.
    int external = 0;
    bool lmk61e2 = false;
    switch (clk_src) {
    case KLV3_CLK_SRC_INT:
        break;
    case KLV3_CLK_SRC_XTAL:
        print("Clock source KLV3_CLK_SRC_XTAL defaulting to KLV3M_CLK_SRC_CDCM61004 for "
              "kelvane3mini\n");
        external = 1;
        break;
    case KLV3M_CLK_SRC_CDCM61004:
        external = 1;
        break;
    case KLV3M_CLK_SRC_LMK61E2:
        external = 1;
        lmk61e2 = true;
        break;
    default:
        set_error("klv3m_clocks_setup_int: Allowed clock sources for Kelvane3Mini are: Internal, "
                  "CDCM61004 or LMK61E2, not %d\n",
                  clk_src);
        return -1;
    }
    namespace fld = klv3::fields;
    namespace card_ = klv3::card;
    card_::Word adc;
    int rc = card_::read_glob4_word(path, card, kAdcControl, adc);
    if (rc != 0) return failed("klv3m_clocks_setup_int", "Cannot read ADC control register", rc);
    // The clock source; dither, the shut-downs and over-temperature as the
    // flags say, every other bit kept.
    adc = card_::set_in(adc, fld::kAdcClkLmk61e2, lmk61e2 ? 1 : 0);
    adc = card_::set_in(adc, fld::kAdcClkDither, flags & KLV3_CLK_NO_DITHER ? 0 : 1);
    // The shut-down and over-temperature bits are cleared before the flags are applied. Without
    // this, a supply shut down by an earlier set-up would stay off although the new flags no
    // longer ask for it.
    adc = card_::set_in(adc, fld::kMiniAdcShutdown0, 0);
    adc = card_::set_in(adc, fld::kMiniAdcShutdown1, 0);
    adc = card_::set_in(adc, fld::kMiniIgnoreOverTemp, 0);
    for (const FlagField &f : kMiniAdcFields)
        if (flags & f.flag) adc = card_::set_in(adc, f.field, 1);

    print("klv3m_clocks_setup_int: write adc_cont=0x%08X\n", adc.bits());
    // The ADC control goes out first, so the oscillator and the supplies are chosen before the
    // clock control switches to the external clock.
    rc = card_::write_glob4_word(path, card, kAdcControl, adc);
    if (rc != 0) return failed("klv3m_clocks_setup_int", "Cannot write ADC control register", rc);
    // Unlike the ADC control, this register is not read first: the whole word is replaced, and
    // bits other than the external one become zero.
    rc = card_::write_glob4_word(path, card, kClockControl,
                                 card_::place_word(fld::kClockCtlExternal, external));
    if (rc != 0) return failed("klv3m_clocks_setup_int", "Cannot write Clock control register", rc);
    return 0;
}

// ---------------------------------------------------------------------------
// Kelvane4

int klv4_clocks_setup_int(int path, int card, int clk_src, int flags, int /*tp_type*/,
                          int /*adc_clk_delay*/, int /*fpga_clk_delay*/) {
    if (!path_ok(path)) {
        set_error("klv4_clocks_setup_int: invalid path %d", path);
        return -2;
    }
    switch (clk_src) {
    case KLV3_CLK_SRC_INT:
    case KLV3M_CLK_SRC_CDCM61004:
    case KLV3M_CLK_SRC_LMK61E2:
    case KLV4_CLK_SRC_MP_CDCM61004:
    case KLV4_CLK_SRC_MP_LMK61E2:
        break;
    default:
        set_error("klv4_clocks_setup_int: Allowed clock sources for Kelvane4 are: Internal, ADC "
                  "boad or Midplane CDCM61004 or ADC boad or Midplane LMK61E2, not %d\n",
                  clk_src);
        return -1;
    }
    namespace fld = klv3::fields;
    namespace card_ = klv3::card;
    card_::Word adc;
    int rc = card_::read_glob4_word(path, card, kAdcControl, adc);
    if (rc != 0) return failed("klv4_clocks_setup_int", "Cannot read ADC control register", rc);
    const bool mid_plane =
        clk_src == KLV4_CLK_SRC_MP_CDCM61004 || clk_src == KLV4_CLK_SRC_MP_LMK61E2;
    // Only the mid-plane and dither bits change; the rest of the register is written back as it
    // was read.
    adc = card_::set_in(adc, fld::kAdcClkMidPlane, mid_plane ? 1 : 0);
    adc = card_::set_in(adc, fld::kAdcClkDither, flags & KLV3_CLK_NO_DITHER ? 0 : 1);
    // The base bit is set in every case and the flags add theirs. Supplies 1 and 4 shut down give
    // 0x8000 | 0x0002 | 0x0010 = 0x8012.
    const std::uint16_t psu = static_cast<std::uint16_t>(kPsuBase | flag_bits(flags, kKlv4PsuBits));

    rc = card_::write_glob4_word(path, card, kAdcControl, adc);
    if (rc != 0) return failed("klv4_clocks_setup_int", "Cannot write ADC control register", rc);
    // The reset comes after the ADC clock has been chosen, so that the MMCM starts again on the
    // new input, and before the clock control is told to run.
    rc = klv3_adc_mmcm_reset(path, card);
    if (rc != 0) return failed("klv4_clocks_setup_int", "Cannot reset the ADC MMCM", rc);
    // One of the two run bits is set, not both: the time stamp sync one when its flag is given,
    // the plain one otherwise.
    const card_::Word clock_control = card_::set_in(
        card_::place_word(fld::kClockCtlExternal, clk_src == KLV3_CLK_SRC_INT ? 0 : 1),
        flags & KLV3_CLK_TS_SYNC_RUN ? fld::kClockCtlTsSyncRun : fld::kClockCtlRun, 1);
    rc = card_::write_glob4_word(path, card, kClockControl, clock_control);
    if (rc != 0) return failed("klv4_clocks_setup_int", "Cannot write Clock control register", rc);
    // The power supplies of this card's own ADC board (its channel 0).
    const int leaf = card_path("klv4_clocks_setup_int", path, card);
    if (leaf < 0) return -4;
    rc = klv3_write_chan_spi_reg(leaf, 0, kAdcBoardPsuRegister, 1, &psu);
    if (rc != 0)
        return failed("klv4_clocks_setup_int", "Cannot PSU Control register via SPI bus ", rc);
    return 0;
}

// ---------------------------------------------------------------------------
// ADC clock MMCM

namespace {

// Phase steps of a phase in degrees: eighths of the divided clock period.
int phase_steps(int divide, double degrees) {
    // Written as a negated range test so that a NaN, for which both comparisons are false, also
    // ends up as phase 0.
    if (!(degrees >= -360 && degrees <= 360)) return 0;
    // A negative phase is turned into its positive equal, -90 into 270. A full turn is then the
    // same as none, and returning 0 for it keeps the result below 8 * `divide`.
    if (degrees < 0) degrees += 360;
    if (degrees == 360) return 0;
    // A divide of 10 has 80 steps to the period, so 90 degrees give 20 steps. Fractions of a step
    // are cut off and not rounded.
    return static_cast<int>(std::trunc(divide * 8 * degrees / 360));
}

// The eighths of a period go to clock register 1, the whole periods to
// clock register 2.
Word with_phase_mux(Word reg1, int steps) {
    // For the 20 steps of the example above the remainder is 4 eighths, and with_delay_time puts
    // the 2 whole periods into the other register.
    return set_in(reg1, klv3::fields::kMmcmPhaseMux, steps % 8);
}

Word with_delay_time(Word reg2, int steps) {
    return set_in(reg2, klv3::fields::kMmcmDelayTime, steps / 8);
}

// Reads each card's status and clock monitor; `report` prints a card that
// is not locked.  0, or the read's code after the function's text.
template <typename Report>
int check_mmcm_lock(const char *name, int path, int card, Report report) {
    // A card without lock does not end the loop, so each one in the range gets its report. Only a
    // failed read stops early. What a missing lock means for the result is up to the callable,
    // which may capture variables of the caller.
    CardRange r = cards_of(path, card);
    for (int k = r.first; k <= r.last; ++k) {
        std::uint32_t sr[2] = {0, 0};
        int rc = klv3_read_dma_or_clk_reg(path, k, kMmcmStatus, 2, sr);
        if (rc != 0) {
            std::string why = error_text();
            set_error("%s: error reading status register : %s\n", name, why.c_str());
            return rc;
        }
        if (!(sr[0] & kDrpLockedBit)) report(k, sr[0], sr[1]);
    }
    return 0;
}

int mmcm_write(const char *name, const char *what, int path, int card, int offset, Word value) {
    int rc = klv3_write_dma_or_clk_reg(path, card, offset, 1, &value);
    if (rc != 0) {
        // Copied before set_error replaces the text it is taken from.
        std::string why = error_text();
        set_error("%s: %s : %s\n", name, what, why.c_str());
    }
    return rc;
}

// Loads the DRP words (`how`: kMmcmLoadNew or kMmcmLoadReload) and resets
// the MMCM: 0, or the failing write's code.
int mmcm_load(const char *name, int path, int card, Word how) {
    // The words have to be loaded before the reset, so that the MMCM comes up again with the new
    // settings. A failed load leaves out the reset.
    int rc = mmcm_write(name, "error writing to DRP registers", path, card, kMmcmLoad, how);
    if (rc != 0) return rc;
    return mmcm_write(name, "error writing to DRP register 0", path, card, kMmcmControl,
                      kMmcmReset);
}

} // namespace

int klv3_adc_mmcm_setup(int path, int card, int divide, double phase0, double phase1,
                        double phase2) {
    static const char name[] = "klv3_adc_mmcm_setup";
    if (!path_ok(path)) {
        set_error("klv3_adc_mmcm_setup: invalid path %d", path);
        return -2;
    }
    const DrpDivide *row = nullptr;
    for (const DrpDivide &d : kDrpByDivide)
        if (d.divide == divide) row = &d;
    // A missing row ends the call before anything has been written to the card.
    if (!row) {
        print("Missing divide case %d\n", divide);
        set_error("klv3_adc_mmcm_setup: Missing divide case %d", divide);
        return -1;
    }
    // An odd divide gets its extra period in the low time. A divide of 17 gives 8 high and 9 low
    // with the edge bit set, and 14 gives 7 and 7 with the bit clear.
    const int high = divide / 2;
    const int low = divide % 2 ? high + 1 : high;
    const Word base1 = set_in(set_in(kDrpCounterBase, klv3::fields::kMmcmLowTime, low),
                              klv3::fields::kMmcmHighTime, high);
    const Word edge = klv3::card::place_word(klv3::fields::kMmcmOddEdge, divide % 2);

    // The 23 words are 1 power word, 2 for each of 7 outputs, 3 for the feedback and the unshifted
    // counter, and 5 from the divide's row. The steps below must add up to kDrpWords, since `i` is
    // not checked against the end.
    std::array<Word, kDrpWords> w{};
    std::size_t i = 0;
    w[i++] = kDrpPowerWord;
    // The first three outputs have their own phases, and the remaining four follow `phase0`.
    const double phases[7] = {phase0, phase1, phase2, phase0, phase0, phase0, phase0};
    for (double ph : phases) {
        const int v = phase_steps(divide, ph);
        // Each output takes two neighbouring words: the counter times with the eighths of a
        // period, then the edge bit with the whole periods. Both start from the same base values,
        // so the outputs differ in phase only.
        w[i++] = with_phase_mux(base1, v);
        w[i++] = with_delay_time(edge, v);
    }
    w[i++] = kDrpFeedbackWord;
    w[i++] = base1;
    w[i++] = edge;
    for (Word x : row->words) w[i++] = x;

    for (int k = 0; k < kDrpWords; ++k)
        print("DRP%d: %04d = %08X\n", k, static_cast<int>(w[k].bits()), w[k].bits());
    int rc = klv3_write_dma_or_clk_reg(path, card, kMmcmDrp, kDrpWords, w.data());
    if (rc != 0) {
        std::string why = error_text();
        set_error("klv3_adc_mmcm_setup: error writing to DRP registers : %s\n", why.c_str());
        return rc;
    }
    // A card that is unlocked beforehand is printed and not refused, since the new configuration
    // may be what brings it to lock.
    rc = check_mmcm_lock(name, path, card, [](int k, std::uint32_t, std::uint32_t) {
        print("Card %d not locked before changing config\n", k);
    });
    if (rc != 0) return rc;
    if ((rc = mmcm_load(name, path, card, kMmcmLoadNew)) != 0) return rc;
    // A card still unlocked after the change is printed too, but the answer stays 0.
    // klv3_adc_mmcm_reset differs in this and reports it through its result.
    return check_mmcm_lock(name, path, card, [](int k, std::uint32_t sr, std::uint32_t mon) {
        print("Card %d not locked after changing config, status = 0x%04X, clock_monitor=%04X\n", k,
              sr, mon);
    });
}

int klv3_adc_mmcm_reload(int path, int card) {
    static const char name[] = "klv3_adc_mmcm_reload";
    if (!path_ok(path)) {
        set_error("klv3_adc_mmcm_reload: invalid path %d", path);
        return -2;
    }
    // A reload writes no configuration words: it applies those already in the registers once more.
    // As in the set-up, a missing lock before or after is only printed.
    int rc = check_mmcm_lock(name, path, card, [](int k, std::uint32_t, std::uint32_t) {
        print("klv3_adc_mmcm_reload: Card %d not locked before changing config\n", k);
    });
    if (rc != 0) return rc;
    if ((rc = mmcm_load(name, path, card, kMmcmLoadReload)) != 0) return rc;
    return check_mmcm_lock(name, path, card, [](int k, std::uint32_t sr, std::uint32_t mon) {
        print("klv3_adc_mmcm_reload: Card %d not locked after changing config Status=%08X, "
              "Monitor=0x%08X\n",
              k, sr, mon);
    });
}

int klv3_adc_mmcm_reset(int path, int card) {
    static const char name[] = "klv3_adc_mmcm_reset";
    if (!path_ok(path)) {
        set_error("klv3_adc_mmcm_reset: invalid path %d", path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    if (p.features.generation == KelvaneGen3) {
        set_error("klv3_adc_mmcm_reset: Not supported on Kelvane3");
        return -1;
    }
    // This feature bit decides between two ways of resetting: the MMCM's own control register,
    // followed by a lock check, or a pulse on a bit of the clock control word.
    if (p.features.scope_mode & kScopeModeDrp) {
        int rc = mmcm_write(name, "error writing to DRP register 0", path, card, kMmcmControl,
                            kMmcmReset);
        if (rc != 0) return rc;
        int result = 0;
        // The callable captures `result` by reference and raises it to 1 for a card without lock,
        // which keeps this case apart from the negative errors. With several unlocked cards the
        // error text is that of the last one.
        rc = check_mmcm_lock(name, path, card, [&](int k, std::uint32_t sr, std::uint32_t mon) {
            print("Card %d not locked after reseting SR=0x%08X, Monitor=0x%08X\n", k, sr, mon);
            // Callers that stop on the result report this text.
            set_error("klv3_adc_mmcm_reset: Card %d not locked after reseting SR=0x%08X, "
                      "Monitor=0x%08X",
                      k, sr, mon);
            result = 1;
        });
        return rc != 0 ? rc : result;
    }
    // Without the reconfiguration port: a pulse of the MMCM reset bit of the
    // clock control word.
    CardRange r = cards_of(path, card);
    // Each card's control word is read separately, because the pulse has to leave that card's
    // other clock bits alone. This way answers 0 without reading the lock status.
    for (int k = r.first; k <= r.last; ++k) {
        klv3::card::Word control;
        int rc = klv3::card::read_glob4_word(path, k, kClockControl, control);
        if (rc != 0) {
            std::string why = error_text();
            set_error("klv3_adc_mmcm_reset: error reading clock control from card %d : %s\n", k,
                      why.c_str());
            return rc;
        }
        // Both writes start from the same word read above and differ in the reset bit alone. The
        // reset is raised and then released, in that order.
        const auto pulse = [&](int on) {
            return klv3::card::write_glob4_word(
                path, k, kClockControl,
                klv3::card::set_in(control, klv3::fields::kClockCtlMmcmReset, on));
        };
        if ((rc = pulse(1)) != 0 || (rc = pulse(0)) != 0) {
            std::string why = error_text();
            set_error("klv3_adc_mmcm_reset: error writing clock control to card %d : %s\n", k,
                      why.c_str());
            return rc;
        }
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Frequency measurement

namespace {

// The checks shared by both measurements: 0, or the failure's code.
int measure_checks(const char *name, int path, int card) {
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", name, path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    if (p.features.generation == KelvaneGen3) {
        set_error("%s: Not supported on Kelvane Generation 3", name);
        return -1;
    }
    // A negative card passes, as it stands for all cards of the path. The upper bounds also
    // protect the later look-ups by card.
    if (card >= p.num_cards || card >= KLV3_MAX_CARDS) {
        set_error("%s: Invalid card number %d", name, card);
        return -1;
    }
    return 0;
}

// Starts a measurement on the card: 0 or -1.
int start_measurement(const char *name, int path, int card) {
    // The value written is 0: it is the write to the counter register that starts a measurement.
    if (klv3::card::write_glob4_word(path, card, kFreqCounters,
                                     klv3::card::place_word(klv3::fields::kFreqCounterStart, 0)) !=
        0) {
        set_error("%s: Error Writing to trigger clock frequency measurement)", name);
        return -1;
    }
    return 0;
}

// Reads n counter words until word 0 is ready, at most ten times, 1 ms
// apart: 0 (ready or not), or -1.
int read_counters(const char *name, int path, int card, int n, std::uint32_t *words) {
    for (int i = 0; i < kCounterReads; ++i) {
        // The pause comes before the first read as well, to give the measurement just started time
        // to finish.
        sleep_1ms();
        if (klv4_read_glob_reg(path, card, kFreqCounters, n, words) != 0) {
            set_error("%s: Error reading clock frequency measurement)", name);
            return -1;
        }
        // The ready bit is looked at in word 0 alone, even when several counters are read. Running
        // out of tries is not an error here, so the callers must test the bit themselves.
        if (words[0] & kCounterReady) break;
    }
    return 0;
}

} // namespace

int klv3_measure_clock_frequency(int path, int card) {
    static const char name[] = "klv3_measure_clock_frequency";
    int rc = measure_checks(name, path, card);
    if (rc != 0) return rc;
    KLV3Path &p = Klv3Sys[path];
    const double reg_period = p.features.reg_clock_period;
    // The length of the counting window. With a register clock period of 12.5 ns it is 1.25 ms, in
    // which an 80 MHz clock is counted 100000 times.
    const double gate = kGateRegisterClocks * reg_period; // seconds
    // The negated comparison also refuses a period that is NaN.
    if (!(gate > 0)) {
        // No frequency can be derived, and a period of 0 would be divided by.
        set_error("klv3_measure_clock_frequency: register clock period %g s of path %d is not "
                  "positive",
                  reg_period, path);
        return -1;
    }
    int result = 0;
    const CardRange r = cards_of(path, card);
    for (int k = r.first; k <= r.last; ++k) {
        const int leaf = card_path(name, path, k);
        if (leaf < 0) return -4;
        if (start_measurement(name, path, k) != 0) return -1;
        std::uint32_t word = 0;
        if (read_counters(name, path, k, 1, &word) != 0) return -1;
        const std::uint32_t count = word & kCounterMask;
        // Worked out before the ready bit is tested, because the error text below shows the value
        // too. In the example, 100000 / (1e6 * 0.00125) = 80.
        const double mhz = count / (1e6 * gate);
        if (!(word & kCounterReady)) {
            set_error("klv3_measure_clock_frequency: Frequency measurement not ready, timer "
                      "done=%d, ADC Valid=%d, measured freq=%g MHz",
                      static_cast<int>(word >> 30 & 1), static_cast<int>(word >> 29 & 1), mhz);
            return -1;
        }
        if (p.debug)
            print("Measured Clock frequency OK on board %d = %g MHz, assuming register clock "
                  "period=%g\n",
                  k, mhz, reg_period);
        // Besides refusing implausible clocks, this keeps a count of 0 away from the division by
        // `count` below.
        if (count <= kMinCount) {
            set_error("klv3_measure_clock_frequency: Measured Frequency = %g unreasonably low",
                      mhz);
            return -1;
        }
        if (mhz > 155 && mhz < 158) {
            set_error("klv3_measure_clock_frequency: Measured Frequency = %g close to 156.25 MHz. "
                      "Has LMK61E2 been programmed correctly?",
                      mhz);
            return -1;
        }
        // The measured period stands unless the frequency lies inside one of the known windows,
        // whose exact period then replaces it.
        double period = gate / count;
        for (const KnownPeriod &known : kKnownPeriods)
            if (mhz > known.low_mhz && mhz < known.high_mhz) period = known.period;
        if (p.debug) print("Determined clock period = %g\n", period);
        // The period is kept both for the card and for the path it was reached through. With
        // several cards the path ends up with the period of the last one measured.
        Klv3Sys[leaf].clock_period = period;
        p.clock_period = period;
        // The frequency in Hz, from the raw count and not from the rounded nominal period. With
        // several cards the answer is that of the last one.
        result = static_cast<int>(std::trunc(count / gate));
    }
    return result;
}

int klv3_measure_clock_frequency_all(int path, int card, int num, std::uint32_t *raw, int *freq) {
    static const char name[] = "klv3_measure_clock_frequency_all";
    int rc = measure_checks(name, path, card);
    if (rc != 0) return rc;
    const CardRange r = cards_of(path, card);
    const int cards = r.last - r.first + 1;
    // The caller's arrays need four entries for each card, in the order of the cards: three cards
    // take exactly 12. Neither a shorter nor a longer length is accepted.
    if (num != 4 * cards) {
        set_error("klv3_measure_clock_frequency_all: Expected number of words %d to equal %d x "
                  "%d, but it does not",
                  num, 4, cards);
        return -1;
    }
    if (!raw || !freq) {
        set_error("klv3_measure_clock_frequency_all: no arrays for the counter words");
        return -1;
    }
    int not_ready = 0;
    for (int k = r.first; k <= r.last; ++k) {
        // The resolved path itself is not needed here; the call serves to refuse a card that has
        // none.
        if (card_path(name, path, k) < 0) return -4;
        if (start_measurement(name, path, k) != 0) return -1;
        std::uint32_t words[4] = {0, 0, 0, 0};
        if (read_counters(name, path, k, 4, words) != 0) return -1;
        for (int j = 0; j < 4; ++j) {
            // Counted from the first card of the range, so that a request for card 2 alone fills
            // entries 0 to 3.
            const int at = 4 * (k - r.first) + j;
            raw[at] = words[j];
            // The count is at most 1048575, so the product stays near 1.05e9 and fits an int.
            freq[at] = static_cast<int>((words[j] & kCounterMask) * 1000);
            // A counter that is not ready still has its values stored. The answer is how many
            // there were, so 0 means complete, a positive number means partly valid and a negative
            // one means failure.
            if (!(words[j] & kCounterReady)) ++not_ready;
        }
    }
    return not_ready;
}

double klv3_get_clock_period(int path, int card) {
    if (!path_ok(path)) {
        set_error("klv3_get_clock_period: invalid path %d", path);
        return -1.0;
    }
    const KLV3Path &p = Klv3Sys[path];
    // A negative card is refused here, unlike in the measurements, because a single number cannot
    // answer for all cards.
    if (card < 0 || card >= p.num_cards || card >= KLV3_MAX_CARDS) {
        set_error("klv3_get_clock_period: Invalid card number %d", card);
        return -1.0;
    }
    const int leaf = card_path("klv3_get_clock_period", path, card);
    if (leaf < 0) return -4.0;
    // Gives the period stored for the card, such as the one left by the last successful
    // measurement; the hardware is not read.
    return Klv3Sys[leaf].clock_period;
}
