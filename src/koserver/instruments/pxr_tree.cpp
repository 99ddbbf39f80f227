// The `pxr` command table: handlers that refuse without a remote PXR server
// and forward to the remote client with one, the set-up summary and the
// motor scan.

#include "koserver/instruments/pxr_tree.h"

#include "files/vkm_header.h"
#include "instruments/pxr/pxr_signatures.h"
#include "instruments/pxr/rpxr.h"
#include "koserver/client/client_tree.h"
#include "lang/arg_check.h"
#include "session_api/session_api.h"
#include "unified/handles/unified.h"

#include <array>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>

using ko::lang::pt_qual_bit;
using ko::lang::pt_qual_index;

namespace {

// These numbers reach users as well: get-version answers 2 and 50 for two of them, written there
// as literals, so a change here has to be repeated there. The state starts at kLocalPxr1, which
// get-version reports as not configured.
constexpr int kLocalPxr1 = 1;
constexpr int kLocalPxr2 = 2;
constexpr int kLocalZemp = 50;
constexpr int kRemote = 100;

// This table's own state; the remote client keeps its counters apart.
int pxr_version = kLocalPxr1;
// Laps of the last local generate or scan, used as a factor when times are scaled. It starts at 1,
// so scaling before any generate multiplies by the starts alone.
int num_laps = 1;
// The number of starts that scale-times falls back on when the user types none.
int num_starts = 0;

// Experiments longer than this (seconds) are taken for scripts that still
// give times in other units.
constexpr double kVeryLong = 108000.0;
// The dead time of the frames of a scan (seconds).
constexpr double kScanDeadTime = 0.00002;

// Nearly every handler branches on this. It becomes true when pxrgen_config sees the remote
// keyword, and no code here sets the version back afterwards.
bool remote() {
    return pxr_version == kRemote;
}

// Prints the refusal and supplies the -1, so that a handler can use it as the other arm of its
// return expression.
int not_supported(int cn) {
    sv_printf(cn, "! PXR 1 not supported\n");
    return -1;
}

// Prints only; the callers return the error themselves.
void very_long(int cn) {
    sv_printf(cn, "# Time frames set for very long experiment\n");
    sv_printf(cn, "# Note that pxr generate now takes times in seconds, adjust scripts to suit?\n");
}

constexpr int Q_CFG_PXR2 = pt_qual_bit(pxr_config_args, "pxr2");
constexpr int Q_CFG_REMOTE = pt_qual_bit(pxr_config_args, "remote");
constexpr int Q_CFG_BRX = pt_qual_bit(pxr_config_args, "brx-ipxr");
// The scan needs both forms: the bit to see whether mem was typed, the index to find its value in
// Qualifier.
constexpr int Q_SCAN_MEM = pt_qual_bit(pxr_scan_motor_args, "mem");
constexpr int I_SCAN_MEM = pt_qual_index(pxr_scan_motor_args, "mem");

// A keyword passed on to the remote server as a word: its name, then its
// value by kind (0 none, 'd' integer, 'g' real, 's' text).
struct Word {
    // The word as the remote server is to receive it. It is the same text that the local signature
    // uses, because PXR_WORD takes both from one name.
    const char *name;
    // Serves both as the bit number in the qualifier mask and as the slot number in Qualifier.
    int index;
    // Must agree with the format that follows the keyword in its signature, since it decides which
    // member of the slot is read.
    char kind;
};
// Looks the index up from the signature. The tables built with it are constexpr, so this happens
// at compile time and their order need not follow the signature.
#define PXR_WORD(sig, name, kind)                                                                  \
    Word {                                                                                         \
        name, pt_qual_index(sig, name), kind                                                       \
    }

// The given keywords of `list`, with their values.
RpxrWords forwarded(int quals, std::span<const Word> list) {
    RpxrWords out;
    // The words come out in the order of the list, not in the order typed. A keyword that is set
    // in the mask but absent from the list is dropped without a message.
    for (const Word &w : list) {
        if (!(quals & (1 << w.index))) continue;
        const _qualtype &q = Qualifier[w.index];
        // The entry is added first and filled in place, so a word without a value still goes out
        // by its name alone.
        RpxrWord &word = out.emplace_back();
        word.name = w.name;
        switch (w.kind) {
        case 'd':
            word.value = q.IntArg;
            break;
        case 'g':
            word.value = q.DoubleArg;
            break;
        case 's':
            // An owned string is built from the slot's text, which must not be null. The kind 's'
            // therefore belongs only to keywords that carry text.
            word.value = std::string(q.StringArg);
            break;
        // Kind 0 ends here and leaves the value as it was constructed.
        default:
            break;
        }
    }
    return out;
}

// help and file are not in this list because groups_options puts them in fields of their own.
// cycles is in both places.
constexpr std::array kGroupWords{
    PXR_WORD(pxr_setup_groups_args, "ext-start", 0),
    PXR_WORD(pxr_setup_groups_args, "ext-inh", 0),
    PXR_WORD(pxr_setup_groups_args, "cycles", 'd'),
    PXR_WORD(pxr_setup_groups_args, "no-min-20us", 0),
    PXR_WORD(pxr_setup_groups_args, "silent", 0),
    PXR_WORD(pxr_setup_groups_args, "sequence", 's'),
    PXR_WORD(pxr_setup_groups_args, "auto-rearm", 0),
    PXR_WORD(pxr_setup_groups_args, "ext-falling", 0),
};

// A short form for the trigger words that carry no value. debounce and threshold take a real
// number and are therefore written out with PXR_WORD.
#define TRIG(name) PXR_WORD(pxr_setup_trig_args, name, 0)
constexpr std::array kTrigWords{
    TRIG("help"),
    TRIG("start"),
    PXR_WORD(pxr_setup_trig_args, "pause", 0),
    TRIG("pause-dead"),
    TRIG("falling"),
    PXR_WORD(pxr_setup_trig_args, "debounce", 'g'),
    PXR_WORD(pxr_setup_trig_args, "threshold", 'g'),
    TRIG("now"),
    TRIG("beam-circ"),
    TRIG("adc0"),
    TRIG("adc1"),
    TRIG("adc2"),
    TRIG("adc3"),
    TRIG("adc4"),
    TRIG("adc5"),
    TRIG("ttl0"),
    TRIG("ttl1"),
    TRIG("ttl2"),
    TRIG("ttl3"),
    TRIG("lvds"),
    TRIG("ctf1"),
    TRIG("ctf2"),
    TRIG("ctf3"),
    TRIG("vthres"),
};
#undef TRIG

// Every word of this table carries an integer, so an explicit 0 is forwarded as a value. "s1-mux
// 0" sends the word with 0, while leaving it out sends nothing.
#define TF(name) PXR_WORD(pxr_setup_tfout_args, name, 'd')
constexpr std::array kTfoutWords{
    TF("mask-width"), TF("enb-ext-veto"),  TF("ext-veto-high"), TF("ttl-drive1"),
    TF("ttl-drive2"), TF("ttl-drive3"),    TF("veto2-inv"),     TF("xfer2-inv"),
    TF("veto3-inv"),  TF("xfer3-inv"),     TF("s1-mux"),        TF("s2-mux"),
    TF("enb-tf3"),    TF("lvds1-qovwaxs"), TF("lvds2-qovwaxs"),
};
#undef TF

// As with the time frame outputs, each word takes an integer. The server can thus be told to turn
// an inversion off (0) as distinct from not mentioning it.
#define VETO(name) PXR_WORD(pxr_setup_veto_args, name, 'd')
constexpr std::array kVetoWords{
    VETO("veto0-inv"),     VETO("veto1-inv"),   VETO("veto2-inv"),     VETO("fzero0-inv"),
    VETO("fzero1-inv"),    VETO("xfer0-inv"),   VETO("xfer1-inv"),     VETO("veto0-drive"),
    VETO("veto1-drive"),   VETO("veto2-drive"), VETO("fzero0-drive"),  VETO("fzero1-drive"),
    VETO("xfer0-drive"),   VETO("xfer1-drive"), VETO("lvds-veto-inv"), VETO("lvds-fzero-inv"),
    VETO("lvds-xfer-inv"),
};
#undef VETO

constexpr std::array kOptionWords{
    PXR_WORD(pxr_options_args, "auto-disarm", 'd'),
    PXR_WORD(pxr_options_args, "auto-cont", 'd'),
    PXR_WORD(pxr_options_args, "signal", 'd'),
};

#define WAIT(name) PXR_WORD(pxr_wait_args, name, 0)
constexpr std::array kWaitWords{
    WAIT("ignore-pause"), WAIT("timebar"),  WAIT("lux"),     WAIT("luy"),
    WAIT("stream1"),      WAIT("stream12"), WAIT("stream3"), WAIT("stream34"),
};
#undef WAIT

// Only keywords are listed. The laps, frame pairs, times and pause are ordinary arguments and are
// passed to the remote generate directly.
constexpr std::array kGenerateWords{
    PXR_WORD(pxr_generate_args, "help", 0),
    PXR_WORD(pxr_generate_args, "ext-start", 0),
    PXR_WORD(pxr_generate_args, "silent", 0),
    PXR_WORD(pxr_generate_args, "ext-falling", 0),
};

// A field is written only when its keyword was typed; otherwise the value that RpxrConfigOptions
// starts with remains. Reading a slot without testing its bit could pick up a value that does not
// belong to this command.
RpxrConfigOptions config_options(int quals) {
    constexpr int kMaxFrames = pt_qual_index(pxr_config_args, "max-frames");
    constexpr int kServer = pt_qual_index(pxr_config_args, "server");
    constexpr int kPort = pt_qual_index(pxr_config_args, "port");
    RpxrConfigOptions o;
    o.pxr2 = quals & Q_CFG_PXR2;
    if (quals & (1 << kMaxFrames)) o.max_frames = Qualifier[kMaxFrames].IntArg;
    if (quals & (1 << kServer)) o.server = Qualifier[kServer].StringArg;
    if (quals & (1 << kPort)) o.port = Qualifier[kPort].IntArg;
    o.brx_ipxr = quals & Q_CFG_BRX;
    return o;
}

// Splits the command in two: help, cycles and file as named fields, and the words to forward as a
// list. "cycles 5" sets o.cycles to 5 and also yields the word cycles with value 5, so both have
// to be kept consistent if either is changed.
RpxrGroupsOptions groups_options(int quals) {
    constexpr int kCycles = pt_qual_index(pxr_setup_groups_args, "cycles");
    constexpr int kFile = pt_qual_index(pxr_setup_groups_args, "file");
    RpxrGroupsOptions o;
    o.help = quals & pt_qual_bit(pxr_setup_groups_args, "help");
    if (quals & (1 << kCycles)) o.cycles = Qualifier[kCycles].IntArg;
    if (quals & (1 << kFile)) o.file = Qualifier[kFile].StringArg;
    o.words = forwarded(quals, kGroupWords);
    return o;
}

// ---- handlers ----

int pxrgen_config(int quals, int cn, const char *device) {
    // The remote keyword is tested first, so pxr2 and brx-ipxr typed with it are passed on as
    // options and not refused.
    if (quals & Q_CFG_REMOTE) {
        // The mode changes before the remote configuration is tried and is not undone if that
        // returns an error. From here on the handlers use the remote client.
        pxr_version = kRemote;
        return rpxrgen_config(config_options(quals), cn, device);
    }
    // Without remote every path ends in -1 and the tests only choose the message. pxr2 takes
    // precedence: brx-ipxr alone gets the IPXR line, but both together get the PXR2 line.
    // pxr_version keeps its earlier value.
    if (!(quals & Q_CFG_PXR2) && (quals & Q_CFG_BRX))
        sv_printf(cn, "! ERROR: BRELOX IPXR is not supported under OS9000 (yet?)\n");
    else if (quals & Q_CFG_PXR2)
        sv_printf(cn, "! ERROR: PXR2 is not supported under OS9000 (yet?)\n");
    else
        sv_printf(cn, "! PXR 1 not supported\n");
    return -1;
}

int pxrgen_get_ver(int quals, int cn) {
    // The result is the command's answer and not a status, so local versions return their number
    // and -1 means that no version can be named.
    switch (pxr_version) {
    case kRemote:
        return rpxrgen_get_ver(quals, cn);
    case kLocalPxr1:
        sv_printf(cn, "! ERROR: PXR not configured yet. Use get-version after config\n");
        return -1;
    case kLocalPxr2:
        sv_printf(cn, "# LOCAL PXR2 TK6158R\n");
        return 2;
    case kLocalZemp:
        sv_printf(cn, "# LOCAL ZEMP Integrated PXR (Ripple Pri Enc)\n");
        return 50;
    default:
        sv_printf(cn, "! ERROR: Unknown PXR version number %d\n", pxr_version);
        return -1;
    }
}

// Refuses in remote mode too: frames can be set up remotely through setup-groups or generate, not
// through this command.
int pxrgen_setup(int, int cn, const char *) {
    return not_supported(cn);
}

int pxrgen_setup_groups(int quals, int cn) {
    // The summary is cleared before the mode is checked, so even a refused command leaves it as
    // unknown instead of describing an earlier set-up.
    pxr_summary_clear();
    if (!remote()) return not_supported(cn);
    return rpxrgen_setup_groups(groups_options(quals), cn);
}

int pxrgen_options(int quals, int cn) {
    return remote() ? rpxrgen_options(forwarded(quals, kOptionWords), cn) : not_supported(cn);
}

int pxrgen_generate(int quals, int cn, int laps, int frame_pairs, double dead, double live,
                    int pause) {
    // Done for both modes, as the old summary no longer describes what is being asked for.
    pxr_summary_clear();
    if (remote())
        return rpxrgen_generate(forwarded(quals, kGenerateWords), cn, laps, frame_pairs, dead, live,
                                pause);
    // Recorded before the checks below, so the lap count for scale-times changes even though a
    // local generate ends in -1.
    num_laps = laps;
    // The product is formed in 64 bits because two ordinary int arguments can exceed the int
    // range: 100000 laps of 100000 pairs make 10000000000 frames.
    const long long frames = static_cast<long long>(laps) * frame_pairs;
    // The limit is exclusive and applies to laps, pairs and both times together. One lap of 1000
    // pairs at 0.01 s dead and 109 s live takes 109010 s, which is over 108000 s, so the hint
    // about units is printed in place of the usual refusal.
    if (static_cast<double>(frames) * (dead + live) > kVeryLong) {
        very_long(cn);
        return -1;
    }
    return not_supported(cn);
}

int pxrgen_init(int quals, int cn) {
    return remote() ? rpxrgen_init(quals, cn) : not_supported(cn);
}

// An input number that was not typed is passed as an empty optional, so it cannot be mistaken for
// input 0. The argument count decides this, not the value of input. Without a remote server the
// result is -1 with no line printed.
int pxrgen_setup_trig(int quals, int cn, int input) {
    return remote() ? rpxrgen_setup_trig(forwarded(quals, kTrigWords), cn,
                                         TotalArgumentCount > 0 ? std::optional<int>(input)
                                                                : std::nullopt)
                    : -1;
}

// Like the other port and trigger set-up commands here, this one returns -1 silently in local
// mode, whereas those using not_supported also print a line.
int pxrgen_setup_tf(int quals, int cn) {
    return remote() ? rpxrgen_setup_tf(forwarded(quals, kTfoutWords), cn) : -1;
}

int pxrgen_setup_veto(int quals, int cn) {
    return remote() ? rpxrgen_setup_veto(forwarded(quals, kVetoWords), cn) : -1;
}

int pxrgen_setup_alternate_veto(int quals, int cn) {
    return remote() ? rpxrgen_alternate_veto(quals, cn) : -1;
}

int pxrgen_setup_port(int quals, int cn, int inversion, int drive) {
    return remote() ? rpxrgen_setup_port(quals, cn, inversion, drive) : -1;
}

int pxrgen_stop(int quals, int cn) {
    return remote() ? rpxrgen_stop(quals, cn) : -1;
}

int pxrgen_seq_list(int quals, int cn, const char *name) {
    return remote() ? rpxrgen_seq_list(quals, cn, name) : -1;
}

int pxrgen_start(int quals, int cn) {
    return remote() ? rpxrgen_start(quals, cn) : not_supported(cn);
}

int pxrgen_arm(int quals, int cn) {
    return remote() ? rpxrgen_arm(quals, cn) : not_supported(cn);
}

int pxrgen_cont(int quals, int cn) {
    return remote() ? rpxrgen_cont(quals, cn) : not_supported(cn);
}

int pxrgen_wait(int quals, int cn) {
    return remote() ? rpxrgen_wait(forwarded(quals, kWaitWords), cn) : not_supported(cn);
}

int pxrgen_clear_starts(int quals, int cn) {
    return remote() ? rpxrgen_clear_starts(quals, cn) : not_supported(cn);
}

// Rows 0 and 1 of pxr_times into rows 2 and 3 by starts times this table's laps.
int pxrgen_scale_times(int cn, int starts) {
    // Local PXR2 is excluded before the table of times is touched. With 3 starts and 4 laps the
    // factor handed on is made of both, 3 and 4.
    if (pxr_version == kLocalPxr2) {
        sv_printf(cn, "! ERROR: pxrgen_scale_times called with PXR2 enabled\n");
        return -1;
    }
    return pxr_times_scale(cn, starts, num_laps);
}

int cli_pxrgen_scale_times(int quals, int cn, int starts) {
    if (remote()) return cli_rpxrgen_scale_times(quals, cn, starts);
    // A typed number of starts overrides the table's own count. The test is on the argument count,
    // so a typed 0 is used as 0 and not replaced by the default.
    return pxrgen_scale_times(cn, TotalArgumentCount > 0 ? starts : num_starts);
}

int pxrgen_read_lap(int quals, int cn) {
    return remote() ? rpxrgen_read_lap(quals, cn) : not_supported(cn);
}

int pxrgen_read_frame(int quals, int cn) {
    return remote() ? rpxrgen_read_frame(quals, cn) : not_supported(cn);
}

// The command returns text, so an empty optional takes the place of the -1 used elsewhere. The
// message has already been printed by then.
std::optional<std::string> pxrgen_read_status(int quals, int cn) {
    if (remote()) return rpxrgen_read_status(quals, cn);
    not_supported(cn);
    return std::nullopt;
}

int pxrgen_read_fullstatus(int quals, int cn) {
    return remote() ? rpxrgen_read_fullstatus(quals, cn) : not_supported(cn);
}

std::optional<std::string> pxrgen_read_progress(int quals, int cn) {
    if (remote()) return rpxrgen_read_progress(quals, cn);
    not_supported(cn);
    return std::nullopt;
}

// Refused in both modes; the remote client is not asked.
int pxrgen_read_starts(int, int cn) {
    return not_supported(cn);
}

// The memory system's frames 0 .. points-1 cleared before a scan: 0, or -1
// after a line.
int clear_scan_memory(int cn, int handle, int points) {
    const int nx = unified_get_nx(handle);
    const int ny = unified_get_ny(handle);
    const int nt = unified_get_nt(handle);
    // A negative size means that the handle could not be queried. All three are tested before
    // anything is changed, so a bad handle leaves the memory alone.
    if (nx < 0 || ny < 0 || nt < 0) {
        sv_printf(cn, "! ERROR: Determining size of memory system\n");
        return -1;
    }
    // Each scan point needs one frame. With nt 100 a scan of 100 points fits and one of 101 is
    // refused, still before the memory is disabled.
    if (points > nt) {
        sv_printf(cn, "! Insufficient memory for %d steps, only enough for %d\n", points, nt);
        return -1;
    }
    // The memory is disabled while it is cleared and is enabled again only after the clear has
    // succeeded, so that the scan starts from empty frames.
    app_unified_disable(cn, handle);
    // The three zeros are the origin and the next three the extent: the full x and y size but only
    // as many frames as the scan will use. Later frames keep their contents.
    if (app_unified_clear(cn, handle, 0, 0, 0, nx, ny, points) < 0) {
        sv_printf(cn, "! Unified clear returned error\n");
        return -1;
    }
    app_unified_enable(cn, handle);
    return 0;
}

// Binds the general scan to the motor: set_motor is called for each position, and the motor number
// travels as its option.
int pxrgen_scan_motor(int quals, int cn, int first, int last, int step, double time, int motor) {
    return pxrgen_scan(quals, cn, first, last, step, time, set_motor, motor);
}

// clang-format off
PARSE_TREE read_tree[] = {
    PT_COMMAND("lap", "read lap counter", "", "= %d", pxrgen_read_lap),
    PT_COMMAND("frame", "read frame counter", "", "= %d", pxrgen_read_frame),
    PT_COMMAND("status", "read condition, ie. idle, running or paused", "Show Armed Status for PXR2", pxr_read_status_args, pxrgen_read_status),
    PT_COMMAND("full", "read full status register", "", "= %d", pxrgen_read_fullstatus),
    PT_COMMAND("progress", "read progress in term of cycles, frames and time", "", "= %s", pxrgen_read_progress),
    PT_COMMAND("starts", "read number of starts since clear", "", "= %d", pxrgen_read_starts),
    PT_END,
};

// This table and read_tree are local to this source file and are reached through the PT_SUBTREE
// rows of pxr_tree. Another kind of scan would need a setter of type pxr_set_fn and a handler like
// pxrgen_scan_motor.
PARSE_TREE scan_tree[] = {
    PT_COMMAND("motor", "Scan stepper motor", "First posn/Last posn/Number of steps per move/Time (s)/Motor Number/Memory system handle if used", pxr_scan_motor_args, pxrgen_scan_motor),
    PT_END,
};
// clang-format on

} // namespace

// Gives other code the table's mode, which is private here: 1 before a remote config and 100 after
// one.
int pxr_table_version() {
    return pxr_version;
}

void pxr_summary_clear() {
    // Emptying every line first prevents remains of a longer earlier summary from showing below
    // the new first line.
    for (auto &line : pxr_summary) line[0] = '\0';
    // strncpy fills the line up to PXR_SUMMARY_WIDTH with zeros, so a line must have at least that
    // many characters.
    std::strncpy(pxr_summary[0], "PXR Setup Unknown", PXR_SUMMARY_WIDTH);
}

// Adapts motor_move_to to the setter form that pxrgen_scan calls. The option is the motor number,
// and the last two arguments change places.
int set_motor(int quals, int cn, int position, int option) {
    return motor_move_to(quals, cn, option, position);
}

// Works out the number of points, clears the memory if asked, has the remote generator make one
// frame pair per point, then moves and continues once per position. Returns 0 when the scan ends
// and -1 when it is refused or aborted.
int pxrgen_scan(int quals, int cn, int first, int last, int step, double time, pxr_set_fn set,
                int option) {
    // This has to come first because the step is the divisor below.
    if (step == 0) {
        sv_printf(cn, "! ERROR: Step must not be 0\n");
        return -1;
    }
    // Before the memory system is cleared: a time that is no finite number
    // would only be refused by the generator.
    if (!arg_is_finite(cn, "time", time)) return -1;
    // The subtraction is done in 64 bits since the distance between two ints may not fit in an
    // int. The division drops the remainder: from 0 to 10 by 3 gives 3, hence 4 points, and the
    // last one reached is 0 + 3 * 3 = 9, not 10.
    const long long quotient = (static_cast<long long>(last) - first) / step;
    const long long points_ll = quotient + 1;
    const long long last_reached = first + static_cast<long long>(step) * quotient;
    // The count of frame pairs the generator is asked for is an int: a scan
    // of more points would ask for a count cut to another one.
    if (points_ll > std::numeric_limits<int>::max()) {
        // From -2000000000 to 2000000000 by 1 there would be 4000000001 points, above the int
        // limit of 2147483647.
        sv_printf(cn, "! ERROR: A scan of %lld points is more than %d\n", points_ll,
                  std::numeric_limits<int>::max());
        return -1;
    }
    const int points = static_cast<int>(points_ll);

    // A negative handle is treated as no memory system, so a script can pass one to leave the
    // clearing out. The clear needs the point count and therefore follows its calculation.
    if ((quals & Q_SCAN_MEM) && Qualifier[I_SCAN_MEM].IntArg >= 0) {
        if (clear_scan_memory(cn, Qualifier[I_SCAN_MEM].IntArg, points) < 0) return -1;
    }
    pxr_summary_clear();
    if (!remote()) {
        // A scan is a single lap, and recording that keeps a lap count from an earlier generate
        // out of later scaling.
        num_laps = 1;
        // The same limit as in pxrgen_generate, with the fixed dead time of 20 microseconds added
        // to each point. 1000 points of 109 s exceed it, 1000 points of 100 s do not.
        if (static_cast<double>(points) * (time + kScanDeadTime) > kVeryLong) {
            very_long(cn);
            return -1;
        }
        return not_supported(cn);
    }
    // One lap with as many frame pairs as there are points; the dead time is the constant and the
    // live time comes from the user. If this fails nothing is started and nothing is moved.
    if (rpxrgen_generate({}, cn, 1, points, kScanDeadTime, time, -1) < 0) return -1;
    // The generator is started and waited for before the first move, so the loop begins with the
    // set call and not with a frame.
    rpxrgen_start(0, cn);
    rpxrgen_wait({}, cn);

    // Each position once, at most `points` of them (a downward step that
    // never passes the last position would otherwise go on for ever).
    long long pos = first;
    // pos is 64 bits wide because it is advanced once more after the last position, which could
    // pass the int range when last is near its limit. Inside the loop it is at most last_reached.
    for (long long visited = 0; visited < points_ll && pos <= last_reached;
         ++visited, pos += step) {
        const int p = static_cast<int>(pos);
        // Progress is printed only for live times above half a second: 1.0 reports each position,
        // 0.5 does not.
        if (time > 0.5) sv_printf(cn, "# Setting Scan variable to %d\n", p);
        // A failed move is reported but does not end the scan. The generator is still continued,
        // which keeps one continue per position.
        if (set(0, cn, p, option) < 0) sv_printf(cn, "# Set function returned ERROR\n");
        if (rpxrgen_cont(0, cn) < 0) sv_printf(cn, "! PXR cannot continue\n");
        rpxrgen_wait({}, cn);
        // The quit signal is looked at after the wait, so the position in progress is finished
        // before the scan is given up and no further move is made.
        if (sv_should_stop()) {
            sv_printf(cn, "! Scan Aborted by quit signal\n");
            return -1;
        }
    }
    // Catches a quit that arrives after the last check in the loop, or when the loop had no
    // position to visit, so that an aborted scan does not return 0.
    if (sv_should_stop()) {
        sv_printf(cn, "! Scan Aborted by quit signal\n");
        return -1;
    }
    return 0;
}

// Takes the arguments only to fit its declared form and uses none of them. Only the count of
// starts is reset; the lap count stays.
int pxrgen_clear(int, int, int, int, int, int, int) {
    num_starts = 0;
    return 0;
}

// Writes the low eight bits, highest first, so the caller's buffer needs room for nine characters
// with the closing zero. 5 becomes 00000101. Higher bits are ignored, so 256 becomes 00000000.
int pxrgen_int2binary(int port, char *text) {
    for (int bit = 7; bit >= 0; --bit) *text++ = ((port >> bit) & 1) ? '1' : '0';
    *text = '\0';
    return 0;
}

// clang-format off
PARSE_TREE pxr_tree[] = {
    PT_COMMAND("config", "configure PXR or PXR2", "device name/Use PXR2 enhanced PXR/Max frames for PXR Times module/Enabled Debugging/Enable remote PXR/Specify Server/Specify Port/ZEMP Integrated Time frame generator", pxr_config_args, pxrgen_config),
    PT_COMMAND("get-version", "Inquire which PXR version is fitted", "", " = %d", pxrgen_get_ver),
    PT_COMMAND("setup", "set-up PXR frames directly or from a local file", "optional file name/Print help on file format", "+%s help = %d", pxrgen_setup),
    PT_COMMAND("setup-groups", "set-up PXR frames using series of groups, directly or from a local file", "Print help on file format/Enable External Start/Enable External Inhibit/Set number of cycles (default 1)/Take data from file/Disable forcing of minimum dead time of 20 us to allow scaler to copy data/Turn off debug messages/Record Named sequence for use later/Auto rearm at end (PXR2)/Use Falling edge of ext start (IPXR)", pxr_setup_groups_args, pxrgen_setup_groups),
    PT_COMMAND("options", "set-up persistent options for PXR ", "Use interrupts to disable Ext Start at end of Run/Use Interrupts to continue from pause/Force Linux version to use old OS9 like signal handler rather than new driver", pxr_options_args, pxrgen_options),
    PT_COMMAND("generate", "generate a set of identical timeframes", "laps/frame pairs/dead time/live time/pause/Display Help for PXR2/Enable external start/Disable messages/Ext Start falling (IPXR)", pxr_generate_args, pxrgen_generate),
    PT_COMMAND("init", "re-initialize the PXR", "", "= %d", pxrgen_init),
    PT_COMMAND("setup-trig", "Setup PXR2 external trigger inputs to be used in setup-groups", "Input Number 1..16/Display Help/Config External Start/Config External Pause (neither => config for continue)/Pause in next dead frame/Trigger on falling edge (default rising)/Ignore glitches below width in seconds/Specify threshold (in volts) for ADC and Vthres Trigs/Write register now rather than at next setup-groups/Raw threshold value rather than adjusted/Use Alternate trigger input 1..6(7) default 0/Enable (1) or disable (0) Level sensitive contrinue (also masked by mem bit 39)/Trigger from Beam Circulation input/Trigger from ADC Board Chan 0/Trigger from ADC Board Chan 1/Trigger from ADC Board Chan 2/Trigger from ADC Board Chan 2/Trigger from ADC Board Chan 4/Trigger from ADC Board Chan 5/TTL Trigger LEMO 0/TTL Trigger LEMO 1/TTL Trigger LEMO 2/TTL Trigger LEMO 3/LVDS LEMO Trigger/Trigger in LVDS Combined Time Frame 1/Trigger in LVDS Combined Time Frame 2/Trigger in LVDS Combined Time Frame 3/Variable Threshold Trigger", pxr_setup_trig_args, pxrgen_setup_trig),
    PT_COMMAND("setup-tfout", "Setup the format and drive strengths for the Time frame outputs", "Width of notch in VETO to mask Time frame changes 0..3/External Veto Input enable   1=>Enable, 0=>Ignore/External Veto input polarity 1=>Veto when High, 0=>Veto when low/TTL Time Frame 1 (IDC14) Drive 1=> Series term, 0=> Full Strength/TTL Time Frame 2 (D-type 25) Drive 1=> Series term, 0=> Full Strength/TTL Time Frame 3 (D-type 25) Drive 1=> Series term, 0=> Full Strength/TTL TF2 VETO (D-type 25) polarity 0=> Normal (high to count) 1=> inverted/TTL TF2 XFER (D-type 25) polarity 0=> Normal (low to count)  1=> inverted/TTL TF3 VETO (D-type 25) polarity 0=> Normal (high to count) 1=> inverted/TTL TF3 XFER (D-type 25) polarity 0=> Normal (low to count)  1=> inverted/LVDS Time frame 1 and 2 Format control (0..63)/LVDS Time frame 3       Format control (0..63)/Control TTL Time Frame 3 direction: as 1 => Output, 0 => Input 0/Configure LVDS Conn 1 to suit ZEVUZOR (1) or normal (0)/Configure LVDS Conn 2 to suit ZEVUZOR (1) or normal (0)/", pxr_setup_tfout_args, pxrgen_setup_tf),
    PT_COMMAND("setup-veto", "Setup the LEMO Veto and Xfer Signals", "Set Polarity of TTL VETO LEMO 0..2/0=> High to count (normal)/1=> Low to Count (Inverted)/Set Polarity of TTL Frame Zero LEMO 0..1/0=>High in frame 0 (Normal), 1=> Low in frame/Set Polarity of TTL XFER Lemo 0..1/0=> Low to Count high to Xfer, 1=> Inverted/Set Drive strength of TTL VETO  0..2/0 => Full Drive (for far end termination)/1=> Series termination at driver for unterminated cable/Set Drive strength of TTL FZERO 0..1/Full Drive strength for busses and treed cables/Set Drive Strength of TTL XFER  0..1/Series Terminated is ideal for long point to point/Set Polarity of LVDS VETO  LEMO, 1 to invert/Set Polarity of LVDS FZERO LEMO, 1 to invert/Set Polarity of LVDS XFER  LEMO, 1 to invert/Set VETO2, XFer1 and Framing1 to drive LEDs", pxr_setup_veto_args, pxrgen_setup_veto),
    PT_COMMAND("alternate-veto", "Enable alternate functions on TTL VETO, FZERO and XFER signals", "VETO0  from Live frame/VETO0  is DC level from veto0-inv bit/VETO0  from memory bit 32/VETO1  from Live frame/VETO1  is DC level from veto1-inv bit/VETO1  from memory bit 33/VETO2  from Live frame/VETO2  is DC level from veto2-inv bit/VETO2  from memory bit 34/FZERO0 from frame=0/FZERO0 is DC level from fzero0-inv bit/FZERO0 from memory bit 35/FZERO1 from frame=0/FZERO1 is DC level from fzero1-inv bit/FZERO1 from memory bit 36/XFER0  from not Live frame/XFER0  is DC level from xfer0-inv bit/XFER0  from memory bit 37/XFER1  from not Live frame/XFER1  is DC level from xfer1-inv bit/XFER1  from memory bit 38/", pxr_alternate_veto_args, pxrgen_setup_alternate_veto),
    PT_COMMAND("setup-port", "Setup User Port Inversion and Output drive strength", "8 bit Inversion Control, 1 to invert/8 Bit Drive strength 0=> full drive, 1 => Series terminated/Suppress info messages", pxr_setup_port_args, pxrgen_setup_port),
    PT_COMMAND("stop", "Stop the PXR2 only", "Pause at beginning of next frame/Stop at end of current cycle (unless in last frame)", pxr_stop_args, pxrgen_stop),
    PT_COMMAND("list-seq", "List Currently defined PXR2 sequences or details of specified sequence", "Sequence to list", pxr_list_seq_args, pxrgen_seq_list),
    PT_COMMAND("start", "start experiment", "Do not force PXR back to stopped before start", pxr_start_args, pxrgen_start),
    PT_COMMAND("arm", "Arm PXR for external start", "Do not force PXR back to stopped before arm", pxr_start_args, pxrgen_arm),
    PT_COMMAND("cont", "continue experiment after a pause", "Don't Check that it is paused first (PXR2 Only)", pxr_cont_args, pxrgen_cont),
    PT_COMMAND("wait", "wait until the PXR stops or pauses ", "Ingore pauses, wait till stops/Make a Progress timebarQuery rate from Lookup-x/Query rate from Lookup-Y/Stream 1/Stream 1 and 2/Stream 3/Stream 3 and 4", pxr_wait_args, pxrgen_wait),
    PT_COMMAND("clear-starts", "Clear Start counter (software for MZ433, HW for PXR2)", "", " = %d", pxrgen_clear_starts),
    PT_COMMAND("scale-times", "Scale total integration time if number of starts since clear > 1", "Override counted number of starts", pxr_scale_times_args, cli_pxrgen_scale_times),
    PT_SUBTREE("read", "PXR read functions", read_tree),
    PT_SUBTREE("scan", "PXR controlled scans", scan_tree),
    PT_END,
};
// clang-format on
