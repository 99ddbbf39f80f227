// Running a Kelvane3 system: the output format of the histograms, the run
// start with its optional scope read, the scope read alone and the
// progress monitor of an acquisition.

#include "koserver/klv3cmd/system/run_cmds.h"

#include "calib/common/calib_common.h"
#include "klv3/card/kelvane3_lut.h"
#include "klv3/control/kelvane3_format.h"
#include "klv3/control/kelvane3_run_start.h"
#include "klv3/dma/kelvane3_dma.h"
#include "klv3/readout/kelvane3_histogram.h"
#include "klv3/readout/kelvane3_scope_read.h"
#include "klv3/scalers/kelvane3_scaler.h"
#include "klv3/scope/kelvane3_scope_mode.h"
#include "klv3/system/kelvane3.h"
#include "koserver/klv3cmd/common/handles.h"
#include "koserver/klv3cmd/common/keywords.h"
#include "lang/parse_tree.h"
#include "session_api/session_api.h"

#include <cstdint>

namespace {

using ko::klv3cmd::Choice;
using ko::klv3cmd::choose;
using ko::lang::pt_qual_bit;
using ko::lang::pt_qual_index;

// ---- start, read-scope-data ----

constexpr int START_READ = pt_qual_bit(kKlv3StartArgs, "read");
// The bit is looked up by keyword in the same signature string the command uses, so reordering the
// keywords there moves the bits with them. A bit taken from one signature must not be tested
// against the qualifiers of another command.
constexpr int START_PAUSE = pt_qual_bit(kKlv3StartArgs, "pause");
constexpr int START_NO_SET = pt_qual_bit(kKlv3StartArgs, "no-set");
constexpr int SCOPE_TEST = pt_qual_bit(kKlv3ReadScopeDataArgs, "test");

// ---- format-run ----

constexpr int AUX1_CSHARE = pt_qual_bit(kKlv3FormatRunArgs, "aux1-cshare");
// The bit tells whether the keyword was typed; the index picks the Qualifier[] slot that holds the
// value typed after it. A keyword with a value needs both.
constexpr int kAux1CshareQual = pt_qual_index(kKlv3FormatRunArgs, "aux1-cshare");
// Aux1 modes; aux1-cshare stands for 10 or 11 by its value (below).
constexpr int kAux1Cshare = -1;
// Code 0 is also the default handed to choose(), so leaving the group out equals aux1-none.
// kAux1Cshare is only a marker and has to differ from each real mode in this table.
constexpr Choice kAux1Modes[] = {
    {pt_qual_bit(kKlv3FormatRunArgs, "aux1-none"), 0},
    {pt_qual_bit(kKlv3FormatRunArgs, "aux1-top"), 4},
    {pt_qual_bit(kKlv3FormatRunArgs, "aux1-bot"), 5},
    {pt_qual_bit(kKlv3FormatRunArgs, "aux1-pileup"), 7},
    {AUX1_CSHARE, kAux1Cshare},
};
// The code is half the number of bits less one: nbits-aux4 gives 4/2 - 1 = 1 and nbits-aux16 gives
// 16/2 - 1 = 7. Code 0 is left free for "no keyword given".
constexpr Choice kAux2Bits[] = {
    {pt_qual_bit(kKlv3FormatRunArgs, "nbits-aux4"), 1},
    {pt_qual_bit(kKlv3FormatRunArgs, "nbits-aux6"), 2},
    {pt_qual_bit(kKlv3FormatRunArgs, "nbits-aux8"), 3},
    {pt_qual_bit(kKlv3FormatRunArgs, "nbits-aux10"), 4},
    {pt_qual_bit(kKlv3FormatRunArgs, "nbits-aux12"), 5},
    {pt_qual_bit(kKlv3FormatRunArgs, "nbits-aux14"), 6},
    {pt_qual_bit(kKlv3FormatRunArgs, "nbits-aux16"), 7},
};
// Codes start at 1 because 0 is the value used when no source keyword is typed.
constexpr Choice kAux2Sources[] = {
    {pt_qual_bit(kKlv3FormatRunArgs, "aux-width"), 1},
    {pt_qual_bit(kKlv3FormatRunArgs, "aux-rst-start-adc"), 2},
    {pt_qual_bit(kKlv3FormatRunArgs, "aux-neb-rst-adc"), 3},
    {pt_qual_bit(kKlv3FormatRunArgs, "aux-neb-rst-rst-start-adc"), 4},
    {pt_qual_bit(kKlv3FormatRunArgs, "aux-rst-and-time"), 5},
    {pt_qual_bit(kKlv3FormatRunArgs, "aux-neb-rst-time"), 6},
    {pt_qual_bit(kKlv3FormatRunArgs, "aux-neb-rst-timex8"), 7},
};
// These are flag bits rather than mode numbers: the chosen one is added to the flags word of the
// format call.
constexpr Choice kCshareFlags[] = {
    {pt_qual_bit(kKlv3FormatRunArgs, "cshare-mark"), 2},
    {pt_qual_bit(kKlv3FormatRunArgs, "cshare-delete"), 4},
};
constexpr int FMT_PILEUP_REJECT = pt_qual_bit(kKlv3FormatRunArgs, "pileup-reject");
constexpr int FMT_GOOD_GRADE = pt_qual_bit(kKlv3FormatRunArgs, "good-grade");
constexpr int FMT_SUB_FRAMES = pt_qual_bit(kKlv3FormatRunArgs, "sub-frames");
constexpr int FMT_TS_DIVIDE = pt_qual_bit(kKlv3FormatRunArgs, "ts-divide");
constexpr int FMT_LIST_MODE = pt_qual_bit(kKlv3FormatRunArgs, "list-mode");
constexpr int kGoodGradeQual = pt_qual_index(kKlv3FormatRunArgs, "good-grade");
constexpr int kSubFramesQual = pt_qual_index(kKlv3FormatRunArgs, "sub-frames");
constexpr int kTsDivideQual = pt_qual_index(kKlv3FormatRunArgs, "ts-divide");
constexpr int kListModeQual = pt_qual_index(kKlv3FormatRunArgs, "list-mode");

// Serves as the default, as the upper limit of the typed value and as the condition for setting up
// the regions of interest after formatting.
constexpr int kMaxEnergyBits = 12;
// This mode and the next have no row in kAux1Modes. Their own keywords set them after the group is
// resolved and replace whatever aux1 keyword was typed.
constexpr int kAux1GoodGrade = 15;
constexpr int kAux1ListMode = 100;
// Bit 31 does not fit a positive int, hence the unsigned constant and the cast where the flags
// word is built.
constexpr unsigned kPileupReject = 0x80000000u;

// ---- check-progress ----

constexpr int PROG_BUSY = pt_qual_bit(kKlv3CheckProgressArgs, "busy");
constexpr int PROG_ONCE = pt_qual_bit(kKlv3CheckProgressArgs, "once");
constexpr int PROG_NUM_T = pt_qual_bit(kKlv3CheckProgressArgs, "num-t");
constexpr int kNumTQual = pt_qual_index(kKlv3CheckProgressArgs, "num-t");
// Histogram records of every card, spare slots included.
constexpr int kRecordsPerCard = 16;

// The state of every channel's readout record, after a ^C.  False after an
// error line.
bool report_channels(int cn, int path) {
    const int ncards = klv3_get_num_cards(path);
    for (int card = 0; card < ncards; ++card) {
        for (int chan = 0; chan < kRecordsPerCard; ++chan) {
            // A null record ends the whole report, and the caller then gives up monitoring with
            // -1.
            const Histogram *h = klv3_get_histogram_ptr(path, card, chan);
            if (!h) {
                sv_printf(cn, "! ERROR getting histogarm pointer : %s\n", klv3_get_error_message());
                return false;
            }
            sv_printf(cn, "# Card %d, chan of card=%d : busy=%d, cur_tf=%d, cur_tf_ext=%lld\n",
                      card, chan, h->busy, h->cur_tf, static_cast<long long>(h->cur_tf_ext));
        }
    }
    return true;
}

} // namespace

// Starts the system and, with `read`, also waits for the scope data and reads them back. Without
// `read` the result is that of the start; with it, the result is that of the scope read, or the
// error code of the step that stopped the command earlier.
int kelvane3_start(int quals, int cn, int path, int card_arg) {
    // The card follows the `+` in the signature, so card_arg is used only when it was really
    // typed; otherwise -1 is passed on.
    const int card = OptionalArgumentCount >= 1 ? card_arg : -1;
    // The settings are refreshed before the start, and a failure here returns while nothing has
    // been started. `no-set` skips the refresh.
    if (!(quals & START_NO_SET)) {
        const int rc = klv3_scope_settings_from_mod(path);
        if (rc < 0) {
            sv_printf(cn, "! ERROR updating scope settings from module: %s\n",
                      klv3_get_error_message());
            return rc;
        }
    }
    const int count_enb = (quals & START_PAUSE) ? 0 : 1;
    // A plain start ends here without touching the run flags, so there is nothing to restore on
    // this path.
    if (!(quals & START_READ)) {
        const int rc = klv3_system_start_count_enb(path, card, count_enb, 0, 0);
        if (rc < 0) sv_printf(cn, "! ERROR starting system: %s\n", klv3_get_error_message());
        return rc;
    }

    // A run whose scope data are read back: scope mode for this run only.
    const int saved_flags = klv3_get_run_flags(path);
    // This test has to come before the scope bit is added: a negative error code would otherwise
    // be written back as a set of flags.
    if (saved_flags < 0) {
        sv_printf(cn, "! ERROR starting system: %s\n", klv3_get_error_message());
        return saved_flags;
    }
    // The scope bit is added to the flags already set, so the others still apply to this run. From
    // here on each way out has to write saved_flags back, or later runs would stay in scope mode.
    klv3_set_run_flags(path, saved_flags | Klv3Run_Scope);
    const int rc = klv3_system_start_count_enb(path, card, count_enb, 0, 0);
    if (rc < 0) {
        sv_printf(cn, "! ERROR starting system: %s\n", klv3_get_error_message());
        (void)ko::calib::stopped(cn); // the stop line when the start was stopped
        klv3_set_run_flags(path, saved_flags);
        return rc;
    }
    // A failed wait only prints its message; the read below still runs and alone decides the
    // return value.
    if (klv3_scope_wait(path, card) < 0)
        sv_printf(cn, "! ERROR waiting for scope DMAs %s\n", klv3_get_error_message());
    const int read = klv3_read_scope_data(path, card);
    if (read < 0) {
        sv_printf(cn, "! ERROR reading scope data %s\n", klv3_get_error_message());
        (void)ko::calib::stopped(cn); // the stop line when the read was stopped
    }
    // Reached after a good and after a failed read alike. It stands after the error output, so the
    // message printed belongs to the read and not to this call.
    klv3_set_run_flags(path, saved_flags);
    return read;
}

int kelvane3_read_scope_data(int quals, int cn, int path, int card) {
    // The keyword is inverted on the way: the last argument is 1 normally and 0 with `test`.
    const int rc = klv3_read_scope_data_debug(path, card, (quals & SCOPE_TEST) ? 0 : 1);
    if (rc < 0) {
        sv_printf(cn, "! ERROR %s\n", klv3_get_error_message());
        (void)ko::calib::stopped(cn); // the stop line when the read was stopped
    }
    return rc;
}

// Sets the histogram format in a fixed order: check the arguments, switch list mode on or off,
// format, set up the regions of interest at full energy resolution, then refresh the paths. An
// error at a step ends the command there. On success the result is that of the format call.
int kelvane3_format_run_simple(int quals, int cn, int path, int chan, int nbits_arg) {
    int nbits_eng = kMaxEnergyBits;
    // Path and channel are the two required arguments, so a count above 2 means the number of
    // energy bits was typed. Otherwise nbits_arg is ignored and 12 is used.
    if (TotalArgumentCount > 2) {
        nbits_eng = nbits_arg;
        if (nbits_eng < 1 || nbits_eng > kMaxEnergyBits) {
            sv_printf(cn, "! ERROR: Expected nbits eng in range %d .. %d not %d\n", 1,
                      kMaxEnergyBits, nbits_eng);
            return -1;
        }
    }

    // Every keyword group is checked before anything changes.
    int aux1_mode = 0;
    if (!choose(quals, kAux1Modes, 0, aux1_mode)) {
        sv_printf(cn, "! ERROR : Please specify one and only one aux1 mode\n");
        return -1;
    }
    // The marker must be replaced before the mode reaches the format call. `aux1-cshare 1` gives
    // mode 11, `aux1-cshare 0` gives 10.
    if (aux1_mode == kAux1Cshare) aux1_mode = Qualifier[kAux1CshareQual].IntArg > 0 ? 11 : 10;
    int aux2_bits = 0;
    if (!choose(quals, kAux2Bits, 0, aux2_bits)) {
        sv_printf(cn, "! Please specify at most 1 number of ADC/AUX bits\n");
        return -1;
    }
    int aux2_mode = 0;
    if (!choose(quals, kAux2Sources, 0, aux2_mode)) {
        sv_printf(cn, "! Please specify at most 1 Aux mode\n");
        return -1;
    }
    int cshare = 0;
    if (!choose(quals, kCshareFlags, 0, cshare)) {
        sv_printf(cn, "! ERROR: Please specify at most one of cshare-mark or cshare-delete\n");
        return -1;
    }
    int flags = (quals & FMT_PILEUP_REJECT) ? static_cast<int>(kPileupReject) : 0;
    // Adding works like OR because the bits never overlap: pileup-reject with cshare-delete gives
    // 0x80000000 + 4 = 0x80000004.
    flags += cshare;

    int threshold = 0, just_good = 0;
    // Good-grade overrides an aux1 keyword. just_good carries the same choice to the sub-frame
    // format, which takes no aux1 mode.
    if (quals & FMT_GOOD_GRADE) {
        aux1_mode = kAux1GoodGrade;
        threshold = Qualifier[kGoodGradeQual].IntArg;
        just_good = 1;
    }
    const int sub_frames = (quals & FMT_SUB_FRAMES) ? Qualifier[kSubFramesQual].IntArg : 0;
    // The divider defaults to 1 and is used only by the sub-frame format.
    const int ts_divide = (quals & FMT_TS_DIVIDE) ? Qualifier[kTsDivideQual].IntArg : 1;

    int rc = 0;
    // Tested after good-grade, so list mode wins when both are typed. Without the keyword list
    // mode is stopped explicitly, so an earlier list-mode set-up does not carry over into this
    // format.
    if (quals & FMT_LIST_MODE) {
        aux1_mode = kAux1ListMode;
        just_good = 0;
        rc = klv3_histogram_start_list_mode(path, chan, Qualifier[kListModeQual].StringArg);
    } else {
        rc = klv3_histogram_stop_list_mode(path, chan);
    }
    if (rc < 0) {
        sv_printf(cn, "! ERROR: %s\n", klv3_get_error_message());
        return rc;
    }

    // `sub-frames 0` and `sub-frames 1` both lead to the plain format. The sub-frame call does not
    // receive the aux1 mode, the aux bits or the aux source, so those keywords have no effect on
    // it.
    const int result = sub_frames > 1
                           ? klv3_format_sub_frames(path, chan, just_good, threshold, flags,
                                                    nbits_eng, sub_frames, ts_divide)
                           : klv3_format_run(path, chan, aux1_mode, threshold, aux2_bits, flags,
                                             aux2_mode, nbits_eng);
    if (result < 0) {
        sv_printf(cn, "! ERROR: %s\n", klv3_get_error_message());
        return result;
    }
    // Done only at the full 12 bits, which includes the case where no number of bits was typed.
    // The -1 is passed whatever channel was formatted.
    if (nbits_eng == kMaxEnergyBits) {
        rc = klv3_init_roi(path, -1);
        if (rc < 0) {
            sv_printf(cn, "! ERROR: %s\n", klv3_get_error_message());
            return rc;
        }
    }
    kelvane3_format_update_paths(cn, path);
    return result;
}

// Polls the progress and prints a line when something changed. It ends with `once`, when the
// wanted number of frames is complete and nothing is busy, on a second ^C, or on an error, which
// returns -1. Otherwise the last completed count is returned.
int kelvane3_check_progress(int quals, int cn, int path) {
    if ((quals & PROG_ONCE) && (quals & PROG_NUM_T)) {
        sv_printf(cn, "! ERROR: Please do not specify once and wait for num-tf at the same "
                      "time\n");
        return -1;
    }
    // A target of 0 stands for no target, because the test below asks for target > 0; `num-t 0`
    // therefore behaves as if it had not been typed.
    const int target = (quals & PROG_NUM_T) ? Qualifier[kNumTQual].IntArg : 0;
    // A completed count is never negative once the error test has passed, so starting from -1
    // makes the first pass print a line.
    int last = -1, last_busy = 0, last_quit = 0;
    for (;;) {
        Klv3ErrFlag flags{};
        std::int64_t furthest = 0;
        const int completed =
            static_cast<int>(klv3_scaler_check_progress_details(path, &flags, 0, &furthest));
        if (completed < 0) {
            sv_printf(cn, "! ERROR: Cannot read progress: %s\n", klv3_get_error_message());
            return -1;
        }
        const int busy = klv3_histogram_is_any_busy(path);
        // Read once per pass, so the comparison, the report and the stored last_quit agree. A ^C
        // arriving later in the pass is picked up by the next one.
        const int quit = sv_quit;
        // A change of busy alone prints only with the `busy` keyword; a new frame count or a new
        // ^C prints in either case.
        if (completed != last || ((quals & PROG_BUSY) && busy != last_busy) || quit > last_quit) {
            sv_printf(cn, "# Completed=%d, Flags=0x%08X, busy=%d, furthest_frame=%lld\n", completed,
                      static_cast<unsigned>(flags), busy, static_cast<long long>(furthest));
            // Each new ^C dumps the channel records. When sv_quit goes from 0 to 1 they are
            // printed and polling goes on; at 2 they are printed again and the loop ends below.
            if (quit > last_quit && !report_channels(cn, path)) return -1;
        }
        last = completed;
        last_busy = busy;
        // Both conditions are needed: with `num-t 100` and 100 frames complete, polling continues
        // while a histogram is still busy.
        if (!busy && target > 0 && completed >= target) {
            sv_printf(cn, "# Finished\n");
            return completed;
        }
        last_quit = quit;
        // Tested at the end of the pass, so `once` still prints its line before leaving.
        if (quit >= 2 || (quals & PROG_ONCE)) break;
    }
    return last;
}
