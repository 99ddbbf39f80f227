// Opening a Kelvane3 system and setting it up: configuration, debug level,
// clocks, run mode, scope threading, the settings check and the Kelvane3
// Mini's diagnostic histogrammer.

#include "koserver/klv3cmd/system/config_cmds.h"

#include "klv3/card/kelvane3_clocks.h"
#include "klv3/card/kelvane3_timing.h"
#include "klv3/dma/kelvane3_dma.h"
#include "klv3/setup/kelvane3_check.h"
#include "klv3/setup/kelvane3_sysconfig.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_fields.h"
#include "koserver/klv3cmd/common/handles.h"
#include "koserver/klv3cmd/common/keywords.h"
#include "lang/parse_tree.h"
#include "lang/variables.h"
#include "session_api/session_api.h"

#include <cstdlib>

namespace {

using ko::klv3cmd::Choice;
using ko::klv3cmd::choose;
using ko::lang::pt_qual_bit;
using ko::lang::pt_qual_index;

// ---- config ----

constexpr int CFG_BASE_IP = pt_qual_bit(kKlv3ConfigArgs, "baseIP");
// Each CFG_ constant is the mask of one keyword of kKlv3ConfigArgs and is tested against quals.
// Adding or moving a keyword in that string moves the masks with it, so none is written as a
// number here.
constexpr int CFG_BASE_PORT = pt_qual_bit(kKlv3ConfigArgs, "basePort");
constexpr int CFG_BASE_MAC = pt_qual_bit(kKlv3ConfigArgs, "baseMAC");
constexpr int CFG_NCHAN = pt_qual_bit(kKlv3ConfigArgs, "nchan");
constexpr int CFG_NO_CREATE = pt_qual_bit(kKlv3ConfigArgs, "no-create");
constexpr int CFG_MODNAME = pt_qual_bit(kKlv3ConfigArgs, "modname");
constexpr int CFG_DEBUG = pt_qual_bit(kKlv3ConfigArgs, "debug");
constexpr int CFG_VERBOSE = pt_qual_bit(kKlv3ConfigArgs, "verbose");
constexpr int CFG_NO_UDP = pt_qual_bit(kKlv3ConfigArgs, "no-udp");
constexpr int CFG_NO_INIT = pt_qual_bit(kKlv3ConfigArgs, "no-init");
constexpr int CFG_PASSIVE = pt_qual_bit(kKlv3ConfigArgs, "passive");
constexpr int CFG_SEND_SCALARS = pt_qual_bit(kKlv3ConfigArgs, "send-scalars");
constexpr int CFG_SEND_LIST = pt_qual_bit(kKlv3ConfigArgs, "send-hist-list");
constexpr int CFG_SEND_FRAMES = pt_qual_bit(kKlv3ConfigArgs, "send-hist-frames");
constexpr int CFG_DUMMY3 = pt_qual_bit(kKlv3ConfigArgs, "dummy3");
constexpr int CFG_DUMMY3M = pt_qual_bit(kKlv3ConfigArgs, "dummy3m");
constexpr int CFG_DUMMY4 = pt_qual_bit(kKlv3ConfigArgs, "dummy4");
// Where the masks tell whether a keyword was given, these positions pick the Qualifier entry that
// holds its value. An entry is read only after its mask has been found in quals.
constexpr int kBaseIPQual = pt_qual_index(kKlv3ConfigArgs, "baseIP");
constexpr int kBasePortQual = pt_qual_index(kKlv3ConfigArgs, "basePort");
constexpr int kBaseMACQual = pt_qual_index(kKlv3ConfigArgs, "baseMAC");
constexpr int kNchanQual = pt_qual_index(kKlv3ConfigArgs, "nchan");
constexpr int kModnameQual = pt_qual_index(kKlv3ConfigArgs, "modname");

constexpr Choice kDummyKinds[] = {
    {CFG_DUMMY3, KelvaneDummy3},
    {CFG_DUMMY3M, KelvaneDummy3Mini},
    {CFG_DUMMY4, KelvaneDummy4},
};

// An all-zero base MAC: the library then leaves out the UDP link and the
// Kelvane3 Mini stream set-up.  Written in the library's dotted form.
constexpr const char *kNoMAC = "00.00.00.00.00.00";

// ---- setup-clocks ----

constexpr Choice kClockSources[] = {
    {pt_qual_bit(kKlv3SetupClocksArgs, "xtal"), KLV3_CLK_SRC_XTAL},
    {pt_qual_bit(kKlv3SetupClocksArgs, "int"), KLV3_CLK_SRC_INT},
    {pt_qual_bit(kKlv3SetupClocksArgs, "ext"), KLV3_CLK_SRC_EXT},
    {pt_qual_bit(kKlv3SetupClocksArgs, "fpga"), KLV3_CLK_SRC_FPGA},
    {pt_qual_bit(kKlv3SetupClocksArgs, "adc-cdcm61004"), KLV3M_CLK_SRC_CDCM61004},
    {pt_qual_bit(kKlv3SetupClocksArgs, "adc-lmk61e2"), KLV3M_CLK_SRC_LMK61E2},
    {pt_qual_bit(kKlv3SetupClocksArgs, "mp-cdcm61004"), KLV4_CLK_SRC_MP_CDCM61004},
    {pt_qual_bit(kKlv3SetupClocksArgs, "mp-lmk61e2"), KLV4_CLK_SRC_MP_LMK61E2},
};
// The flag keywords from `master` to `shutdown9` are the set-up's flag bits
// 0 .. 17 in signature order.
constexpr int kClockFlagFirst = pt_qual_index(kKlv3SetupClocksArgs, "master");
// Both ends are positions in the same string: master counts as flag 0, no-dither as 1, and
// shutdown9 comes out as 17. A keyword put between them shifts every flag after it.
constexpr int kClockFlagLast = pt_qual_index(kKlv3SetupClocksArgs, "shutdown9");
// These checks stop the build when the keywords no longer line up with the library's flag bits:
// shutdown9 must give 1 << 17, and tp-enb, the fifth keyword of the run, 1 << 4. They pin only
// those two positions, so the order of the others has to be kept by hand.
static_assert(1 << (kClockFlagLast - kClockFlagFirst) == KLV3_CLK_SHUTDOWN9);
static_assert(1 << (pt_qual_index(kKlv3SetupClocksArgs, "tp-enb") - kClockFlagFirst) ==
              KLV3_CLK_TP_ENB);
// Eighteen ones, 0x3FFFF. It cuts off adc-del, fpga-del and ts-sync-run, which follow shutdown9 in
// the signature and would otherwise land on bits 18 and up.
constexpr int kClockFlagMask = (1 << (kClockFlagLast - kClockFlagFirst + 1)) - 1;
constexpr int CLK_TP_ENB = pt_qual_bit(kKlv3SetupClocksArgs, "tp-enb");
constexpr int CLK_ADC_DEL = pt_qual_bit(kKlv3SetupClocksArgs, "adc-del");
constexpr int CLK_FPGA_DEL = pt_qual_bit(kKlv3SetupClocksArgs, "fpga-del");
// This keyword stands after the two delays, outside the run of flag keywords, so
// kelvane3_setup_clocks adds its flag on its own.
constexpr int CLK_TS_SYNC_RUN = pt_qual_bit(kKlv3SetupClocksArgs, "ts-sync-run");
constexpr int kTpEnbQual = pt_qual_index(kKlv3SetupClocksArgs, "tp-enb");
constexpr int kAdcDelQual = pt_qual_index(kKlv3SetupClocksArgs, "adc-del");
constexpr int kFpgaDelQual = pt_qual_index(kKlv3SetupClocksArgs, "fpga-del");

// ---- set-run-mode, setup-diag ----

constexpr int RUN_PLAYBACK = pt_qual_bit(kKlv3SetRunModeArgs, "playback");
constexpr int RUN_SCOPE = pt_qual_bit(kKlv3SetRunModeArgs, "scope-mode");
// This keyword and no-hist work the other way round from the rest: giving them leaves a flag out,
// because scalers and histograms are on by default.
constexpr int RUN_NO_SCALER = pt_qual_bit(kKlv3SetRunModeArgs, "no-scaler");
constexpr int RUN_NO_HIST = pt_qual_bit(kKlv3SetRunModeArgs, "no-hist");
constexpr int RUN_DIAG = pt_qual_bit(kKlv3SetRunModeArgs, "diag-hist");
constexpr int RUN_CIRC = pt_qual_bit(kKlv3SetRunModeArgs, "circ-buffer");

constexpr int DIAG_ON = pt_qual_bit(kKlv3SetupDiagArgs, "on");
constexpr int DIAG_ALL = pt_qual_bit(kKlv3SetupDiagArgs, "all");
// Bits of the memory layout that place the diagnostic histogrammer.
constexpr int kDiagLayoutMask = 0xFC000;
// Both placements lie wholly inside kDiagLayoutMask (bits 14 to 19), so clearing the mask removes
// whichever was set before. This one sets bit 16, the next bits 14 and 16.
constexpr int kDiagLayoutOn = 0x10000;
constexpr int kDiagLayoutAll = 0x14000;

constexpr int THREAD_SCOPE = pt_qual_bit(kKlv3SetThreadingArgs, "scope");

// ---- set-ppc-debuglevel ----

constexpr int PPC1 = pt_qual_bit(kKlv3SetPpcDebugArgs, "ppc1");
constexpr int PPC2 = pt_qual_bit(kKlv3SetPpcDebugArgs, "ppc2");
constexpr Choice kPpcLevels[] = {
    {pt_qual_bit(kKlv3SetPpcDebugArgs, "quiet"), 0},
    {pt_qual_bit(kKlv3SetPpcDebugArgs, "sparse"), 1},
    {pt_qual_bit(kKlv3SetPpcDebugArgs, "normal"), 2},
    {pt_qual_bit(kKlv3SetPpcDebugArgs, "verbose"), 3},
};

// Gives nullptr when the keyword is missing, so an absent string is told apart from an empty one.
// The bit and the index must belong to the same keyword, and the string is handed on without a
// copy.
const char *qual_string(int quals, int bit, int index) {
    return (quals & bit) ? Qualifier[index].StringArg : nullptr;
}

} // namespace

// Conflicting keywords are refused before the library is called, so a bad line opens nothing. On
// success the result is the path, the number that the other handlers here take as their path
// argument; a negative result means failure.
int kelvane3_config(int quals, int cn, int ncards, int num_tf, int card_index) {
    if ((quals & CFG_PASSIVE) && (quals & (CFG_SEND_SCALARS | CFG_SEND_FRAMES))) {
        sv_printf(cn, "! ERROR: If specifiying passive readout, don't enable any of the active "
                      "modes\n");
        return -1;
    }
    if ((quals & CFG_SEND_LIST) && (quals & CFG_SEND_FRAMES)) {
        sv_printf(cn, "! ERROR: Please specify at  most one of send-hist-list and "
                      "send-hist-frames\n");
        return -1;
    }
    // Each readout keyword adds its own value once. With none given the sum stays Klv3mRd_Auto,
    // which the test for the Mini notice further down relies on.
    int mode = Klv3mRd_Auto;
    if (quals & CFG_SEND_SCALARS) mode += Klv3mRd_SendScalars;
    if (quals & CFG_SEND_FRAMES) mode += Klv3mRd_SendHistFrames;
    if (quals & CFG_SEND_LIST) mode += Klv3mRd_SendHistList;
    if (quals & CFG_PASSIVE) mode += Klv3mRd_Passive;

    int dummy = KelvaneReal;
    if (!choose(quals, kDummyKinds, KelvaneReal, dummy)) {
        sv_printf(cn, "! ERROR: Please specify at most one type of dummy system\n");
        return -1;
    }
    // The stronger keyword wins: verbose gives 2 whether or not debug is there too.
    const int debug = (quals & CFG_VERBOSE) ? 2 : (quals & CFG_DEBUG) ? 1 : 0;
    const bool no_init = quals & CFG_NO_INIT;
    // Three outcomes: the zero address when no-udp or no-init is given, even if baseMAC is on the
    // line as well; the address from baseMAC; or nullptr when none of them is given.
    const char *mac = (quals & (CFG_NO_UDP | CFG_NO_INIT))
                          ? kNoMAC
                          : qual_string(quals, CFG_BASE_MAC, kBaseMACQual);
    // Without the keyword the library makes the scope module; with it, none.
    const int create_module = (quals & CFG_NO_CREATE) ? 0 : -1;

    const int path =
        klv3_config_init(ncards, num_tf, qual_string(quals, CFG_BASE_IP, kBaseIPQual),
                         (quals & CFG_BASE_PORT) ? Qualifier[kBasePortQual].IntArg : 0, mac,
                         (quals & CFG_NCHAN) ? Qualifier[kNchanQual].IntArg : -1, create_module,
                         qual_string(quals, CFG_MODNAME, kModnameQual), debug, card_index,
                         no_init ? Klv3Init_None : Klv3Init_Normal,
                         static_cast<Klv3mReadoutMode>(mode), static_cast<KelvaneDummy>(dummy));
    if (path < 0) {
        sv_printf(cn, "! ERROR %s\n", klv3_get_error_message());
        return path;
    }
    const int num_chan = klv3_get_num_chan(path);
    if (num_chan < 0) {
        sv_printf(cn, "! ERROR: Cannot determine number of channels for path %d: %s\n", path,
                  klv3_get_error_message());
        return -1;
    }
    // Reached only when the system is open and its channel count is known, so a failed config
    // leaves an earlier value of this variable alone. A second successful config overwrites it.
    set_int_command(0, cn, "kelvane3_num_chan", num_chan);
    // A Mini's readout mode decides what reaches the server: without one
    // on the line it is the environment's, or event lists and scalers,
    // which a card that sends histogram frames never fills.
    if (mode == Klv3mRd_Auto && dummy == KelvaneReal &&
        klv3_get_generation(path, 0) == KelvaneGen3Mini)
        sv_printf(cn,
                  "# Kelvane3 Mini readout: %s; for cards that send histogram frames give "
                  "send-hist-frames send-scalars on the kelvane3 config line\n",
                  std::getenv("KLV3READOUT") ? "as KLV3READOUT says"
                                             : "event lists and scalers (the default)");
    return path;
}

// Unlike the other handlers here, it prints nothing on failure and hands the library's result
// straight back.
int kelvane3_set_debug(int, int, int path, int level, int burst) {
    return klv3_set_debug(path, level, burst);
}

// Turns the keywords into one source, one word of flag bits and three values, and checks the
// delays before any clock is touched. The library's result is returned unchanged.
int kelvane3_setup_clocks(int quals, int cn, int path, int card) {
    int source = KLV3_CLK_SRC_XTAL;
    // With no source keyword the crystal source is taken; more than one is refused.
    if (!choose(quals, kClockSources, KLV3_CLK_SRC_XTAL, source)) {
        sv_printf(cn, "! Please specify 1 clock source\n");
        return -1;
    }
    // The shift drops the source keywords below master and brings master to bit 0; the mask drops
    // what lies above shutdown9. For example, master with stage1-only gives 1 + 4 = 5. The
    // unsigned cast makes the shift fill with zeros even if the top bit of quals is set.
    int flags = static_cast<int>(static_cast<unsigned>(quals) >> kClockFlagFirst) & kClockFlagMask;
    if (quals & CLK_TS_SYNC_RUN) flags |= KLV3_CLK_TS_SYNC_RUN;
    // The tp-enb flag itself is already in flags from the shift; only its value is fetched here.
    const int tp_type = (quals & CLK_TP_ENB) ? Qualifier[kTpEnbQual].IntArg : 0;
    const int adc_del = (quals & CLK_ADC_DEL) ? Qualifier[kAdcDelQual].IntArg : -1;
    const int fpga_del = (quals & CLK_FPGA_DEL) ? Qualifier[kFpgaDelQual].IntArg : -1;
    // -1 asks the library for the default delay: a delay given is checked
    // against its field, so that a negative one is refused, not defaulted.
    namespace fld = klv3::fields;
    // A delay is checked only if its keyword was given, so the -1 of a missing one is never
    // refused. The first bad delay ends the test, and its message is the one printed.
    if (((quals & CLK_ADC_DEL) && !fld::check("setup-clocks", {{fld::kPllAdcDelay, adc_del}})) ||
        ((quals & CLK_FPGA_DEL) && !fld::check("setup-clocks", {{fld::kPllFpgaDelay, fpga_del}}))) {
        sv_printf(cn, "! ERROR setting clocks:%s\n", klv3_get_error_message());
        return -1;
    }
    const int rc = klv3_clocks_setup_int(path, card, source, flags, tp_type, adc_del, fpga_del);
    if (rc < 0) sv_printf(cn, "! ERROR setting clocks:%s\n", klv3_get_error_message());
    return rc;
}

// The flags are built from nothing, not from the current ones, so each call states the whole run
// mode. With no keywords the result is scalers plus histograms, and a diagnostic flag set earlier
// by kelvane3_setup_diag is dropped unless diag-hist is given.
int kelvane3_set_run_mode(int quals, int cn, int path) {
    int flags = 0;
    if (quals & RUN_PLAYBACK) flags |= Klv3Run_Playback;
    if (quals & RUN_SCOPE) flags |= Klv3Run_Scope;
    if (!(quals & RUN_NO_SCALER)) flags |= Klv3Run_Scalers;
    if (!(quals & RUN_NO_HIST)) flags |= Klv3Run_Histogram;
    if (quals & RUN_DIAG) flags |= Klv3Run_DiagHistogram;
    if (quals & RUN_CIRC) flags |= Klv3Run_Circular;
    const int rc = klv3_set_run_flags(path, flags);
    if (rc < 0) sv_printf(cn, "! ERROR: Cannot set run flags : %s\n", klv3_get_error_message());
    return rc;
}

// The keyword turns threading off: with scope the library gets 1 for disable, without it 0, so a
// call with no keyword undoes an earlier one.
int kelvane3_set_multi_threading(int quals, int cn, int path) {
    if (klv3_set_disable_threading(path, (quals & THREAD_SCOPE) ? 1 : 0) < 0) {
        sv_printf(cn, "! ERROR: Cannot set multi threading flags: %s\n", klv3_get_error_message());
        return -1;
    }
    return 0;
}

int kelvane3_check_settings(int, int cn, int path, int chan) {
    // The channel is optional in the signature. The argument count, not the value of chan, tells
    // whether it was typed, so channel 0 can still be asked for; -1 is passed when it was left
    // out.
    const int rc = klv3_check_settings(path, TotalArgumentCount >= 2 ? chan : -1);
    if (rc < 0)
        sv_printf(cn, "! ERROR Checking settings :%s\n", klv3_get_error_message());
    else if (rc > 0)
        sv_printf(cn, "# WARNING: Check settings found %d warnings\n", rc);
    // A positive result is the number of warnings and also goes back to the caller, so only a
    // negative one means that the check failed.
    return rc;
}

// Works in a fixed order: generation, run flags, memory layout, then the format update. The run
// flags are written before the layout is read, so an error from the layout steps returns with the
// new flags already in place. With neither keyword it switches the histogrammer off.
int kelvane3_setup_diag(int quals, int cn, int path) {
    const int generation = klv3_get_generation(path, 0);
    if (generation < 0) {
        sv_printf(cn, "! ERROR Determining kelvane3 generation : %s\n", klv3_get_error_message());
        return -1;
    }
    // The keyword all includes on, so giving both is the same as giving all.
    const bool enable = quals & (DIAG_ON | DIAG_ALL);
    const bool all = quals & DIAG_ALL;
    // Only switching on is tied to the Mini. Switching off passes for other generations and goes
    // on to clear the flag and the layout bits.
    if (enable && generation != KelvaneGen3Mini) {
        sv_printf(cn, "! ERROR: Separate diagnostic histogram is only available of Kelvane3Mini\n");
        return -1;
    }
    int flags = klv3_get_run_flags(path);
    if (flags < 0) {
        sv_printf(cn, "! ERROR reading run_flags\n");
        return -1;
    }
    // Starts from the flags read back, so playback, scope and the others keep their state, unlike
    // in kelvane3_set_run_mode.
    flags &= ~Klv3Run_DiagHistogram;
    if (enable) flags |= Klv3Run_DiagHistogram;
    // Only all takes scalers and histograms out. A later call with on, or with no keyword, does
    // not bring them back; kelvane3_set_run_mode does.
    if (all) flags &= ~(Klv3Run_Scalers | Klv3Run_Histogram);
    if (klv3_set_run_flags(path, flags) < 0) {
        sv_printf(cn, "! ERROR setting run_flags\n");
        return -1;
    }

    int layout = klv3_dma_get_memory_config(path, 0);
    // Tests for exactly -1, since the layout is a word of bits and another negative value is
    // passed on as a layout.
    if (layout == -1) {
        sv_printf(cn, "! ERROR: Cannot read memory layout: %s\n", klv3_get_error_message());
        return layout;
    }
    // Clears the old placement before setting the new one, leaving all other layout bits alone.
    // For example, 0x14005 with on becomes 0x5 and then 0x10005, printed as 65541=00010005.
    layout &= ~kDiagLayoutMask;
    if (all)
        layout |= kDiagLayoutAll;
    else if (enable)
        layout |= kDiagLayoutOn;
    sv_printf(cn, "# Setting memory layout=%d=%08X\n", layout, static_cast<unsigned>(layout));
    // A card that refuses the layout answers with its (positive) result
    // word: a failure too.
    const int rc = klv3_dma_config_memory(path, -1, layout);
    if (rc != 0) {
        // This line has no class: scripts may match it as it is.
        sv_printf(cn, "! ERROR: Cannot configure memory : %s\n", klv3_get_error_message());
        // Callers see failure as a negative number: a result word of 5 becomes -1, while -3 stays
        // -3.
        return rc < 0 ? rc : -1;
    }
    // Comes last because it must follow the change of layout; no failed call gets this far.
    kelvane3_format_update_paths(cn, path);
    return 0;
}

// One call may set both processors, but at least one has to be named; there is no default for
// either the processor or the level.
int kelvane3_set_ppc_debuglevel(int quals, int cn, int path, int card) {
    const int ppc1 = (quals & PPC1) ? 1 : 0;
    const int ppc2 = (quals & PPC2) ? 1 : 0;
    if (!ppc1 && !ppc2) {
        sv_printf(cn, "! Please Specify which ppc to set the debug level for\n");
        return -1;
    }
    int level = -1;
    // The default of -1 lies outside the levels 0 to 3, so a missing level is caught by the second
    // test and a double one by the first.
    if (!choose(quals, kPpcLevels, -1, level) || level < 0) {
        sv_printf(cn, "! Please Specify 1 debug level\n");
        return -1;
    }
    const int rc = klv3_set_ppc_debuglevel(path, card, ppc1, ppc2, level);
    // Any result other than 0 counts as an error, positive ones too, and is returned as it came.
    if (rc != 0) sv_printf(cn, "! ERROR %s\n", klv3_get_error_message());
    return rc;
}
