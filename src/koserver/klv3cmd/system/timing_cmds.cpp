// Time framing and synchronisation of the cards: timing register A, the
// system's framing set-up, TTL outputs, sync wiring, user time-stamp sync
// and the global reset generator.

#include "koserver/klv3cmd/system/timing_cmds.h"

#include "klv3/card/kelvane3_timing.h"
#include "klv3/system/kelvane3.h"
#include "klv3/transport/kelvane3_fields.h"
#include "koserver/klv3cmd/common/keywords.h"
#include "lang/arg_check.h"
#include "lang/parse_tree.h"
#include "lang/variables.h"
#include "session_api/session_api.h"

#include <array>
#include <climits>
#include <cstdint>
#include <string_view>

namespace {

using ko::klv3cmd::Choice;
using ko::klv3cmd::choose;
using ko::lang::pt_qual_bit;
using ko::lang::pt_qual_index;

// A keyword and its hardware code, without a qualifier bit, because the bit depends on the
// signature the keyword stands in. group() joins the two for each command.
struct NamedCode {
    std::string_view name;
    int code;
};

// Frame sources (timing register A bits 0-2), the same keywords in
// set-timing and setup-timing.
constexpr int kSourceIpxr = 1;
// The codes go unshifted into the low three bits of timing register A, so none may exceed 7. Code
// 0 is kept for "no keyword", the software-started frame 0 that the error messages mention.
constexpr NamedCode kFrameSources[] = {
    {"ttl-veto", 4},  {"ttl-both", 5},       {"lvds-veto", 6},
    {"lvds-both", 7}, {"ipxr", kSourceIpxr}, {"hw-marker", 2},
};
// Alternate TTL output modes (bits 24-27), in set-timing and set-alt-ttl-out.
constexpr NamedCode kTtlModes[] = {
    {"ttl-ipxr-all", 1},
    {"ttl-run-veto", 2},
    {"ttl-veto-gr", KLV3_ALT_TTL_TIMING_VETO_GR},
    {"ttl-all-gr", KLV3_ALT_TTL_TIMING_ALL_GR},
    {"ttl-win", 8},
    {"ttl-win-live", 9},
    {"ttl-win-live-tog", 10},
    {"ttl-win-good-live", 11},
    {"ttl-win-good-tog", 12},
};

// The keyword group of `codes` in the signature `Sig`.
template <const char *Sig, std::size_t N>
consteval std::array<Choice, N> group(const NamedCode (&codes)[N]) {
    // Each keyword is looked up by name, so the order of the table need not follow the signature:
    // ttl-run-veto is second in kTtlModes but comes after the other TTL modes in both signatures.
    // Being consteval, the table is built at compile time.
    std::array<Choice, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = {pt_qual_bit(Sig, codes[i].name), codes[i].code};
    return out;
}

// The same frame sources are resolved once per signature. Each of these four tables fits only the
// qualifiers of its own command, since the same keyword can have another bit elsewhere.
constexpr auto kTimingSources = group<kKlv3SetTimingArgs>(kFrameSources);
constexpr auto kSetupSources = group<kKlv3SetupTimingArgs>(kFrameSources);
constexpr auto kTimingTtl = group<kKlv3SetTimingArgs>(kTtlModes);
constexpr auto kAltTtl = group<kKlv3SetAltTtlOutArgs>(kTtlModes);

constexpr const char *kST = kKlv3SetTimingArgs;
constexpr int ST_FIRST = pt_qual_bit(kST, "first");
constexpr int ST_INV_F0 = pt_qual_bit(kST, "inv-f0");
constexpr int ST_INV_VETO = pt_qual_bit(kST, "inv-veto");
constexpr int ST_DEBOUNCE = pt_qual_bit(kST, "debounce");
constexpr int ST_LOOP_IO = pt_qual_bit(kST, "loop-io");
constexpr int ST_RADIAL = pt_qual_bit(kST, "radial");
constexpr int kStFirstQual = pt_qual_index(kST, "first");
constexpr int kStDebounceQual = pt_qual_index(kST, "debounce");

constexpr const char *kSU = kKlv3SetupTimingArgs;
constexpr int SU_FIRST = pt_qual_bit(kSU, "first");
constexpr int SU_INV_F0 = pt_qual_bit(kSU, "inv-f0");
constexpr int SU_INV_VETO = pt_qual_bit(kSU, "inv-veto");
constexpr int SU_DEBOUNCE = pt_qual_bit(kSU, "debounce");
constexpr int SU_LOOP_IO = pt_qual_bit(kSU, "loop-io");
constexpr int SU_DEBOUNCE_OTHERS = pt_qual_bit(kSU, "debounce-others");
constexpr int kSuFirstQual = pt_qual_index(kSU, "first");
constexpr int kSuDebounceQual = pt_qual_index(kSU, "debounce");
constexpr int kSuDebounceOthersQual = pt_qual_index(kSU, "debounce-others");

constexpr int ALT_FORCE = pt_qual_bit(kKlv3SetAltTtlOutArgs, "force");

// `none` is a choice that must be typed, not the default. The handler marks a missing keyword with
// -1, so the codes here must not be negative.
constexpr Choice kSyncModes[] = {
    {pt_qual_bit(kKlv3SetSyncModeArgs, "none"), KLV3_SYNC_NONE},
    {pt_qual_bit(kKlv3SetSyncModeArgs, "lemo-radial"), KLV3_SYNC_RADIAL_VETO},
    {pt_qual_bit(kKlv3SetSyncModeArgs, "lemo-daisy"), KLV3_SYNC_VETO_DAISY_CHAIN},
    {pt_qual_bit(kKlv3SetSyncModeArgs, "idc"), KLV3_SYNC_IDC},
    {pt_qual_bit(kKlv3SetSyncModeArgs, "mid-plane"), KLV3_SYNC_MIDPLANE},
    {pt_qual_bit(kKlv3SetSyncModeArgs, "lemo-t-daisy"), KLV3_SYNC_CHAINED},
};
constexpr int SYNC_GLOBAL_RESET = pt_qual_bit(kKlv3SetSyncModeArgs, "global-reset");
constexpr int kSyncGlobalResetQual = pt_qual_index(kKlv3SetSyncModeArgs, "global-reset");

// `framing` has code 0, which is also the default, so typing no keyword selects it.
constexpr Choice kUserTsModes[] = {
    {pt_qual_bit(kKlv3SetUserTsyncArgs, "framing"), 0},
    {pt_qual_bit(kKlv3SetUserTsyncArgs, "standalone"), 1},
    {pt_qual_bit(kKlv3SetUserTsyncArgs, "glob-reset"), 4},
    {pt_qual_bit(kKlv3SetUserTsyncArgs, "test-alone"), 6},
};

constexpr int GRG_SYNC = pt_qual_bit(kKlv3SetGlobRstGenArgs, "sync");
constexpr int kGrgSyncQual = pt_qual_index(kKlv3SetGlobRstGenArgs, "sync");

// Used by both timing commands when no debounce is typed.
constexpr int kDefaultDebounce = 70;
// The largest value eight bits can hold.
constexpr int kMaxDebounce = 255;

bool debounce_ok(int value) {
    return value >= 0 && value <= kMaxDebounce;
}

// Writes 1 for the ipxr source and 0 for any other, so moving from ipxr to, say, ttl-veto also
// clears the variable. Both callers do this only after the hardware call succeeded, which keeps
// the variable in step with the accepted source.
void set_use_ipxr(int cn, int source) {
    set_int_command(0, cn, "kelvane3_use_ipxr", source == kSourceIpxr ? 1 : 0);
}

} // namespace

// Builds timing register A for the given card from the keywords. Sources, debounce, first frame
// and TTL mode are checked before the first write, so a bad argument leaves the hardware as it
// was. Register A is written first and the first time frame second.
int kelvane3_set_timing(int quals, int cn, int path, int card) {
    int source = 0;
    if (!choose(quals, kTimingSources, 0, source)) {
        sv_printf(cn, "! Please Specify at most 1 time frame source (default software starting "
                      "frame 0)\n");
        return -1;
    }
    // The check that follows sees the typed value or the default of 70, whichever applies.
    const int debounce =
        (quals & ST_DEBOUNCE) ? Qualifier[kStDebounceQual].IntArg : kDefaultDebounce;
    // A negative debounce would spill into the TTL output mode above it.
    if (!debounce_ok(debounce)) {
        sv_printf(cn, "! ERROR in debounce value %d, should be 0..255\n", debounce);
        return -1;
    }
    // The first time frame: a negative one would be written as some four
    // thousand million.
    const int first = (quals & ST_FIRST) ? Qualifier[kStFirstQual].IntArg : 0;
    // An int cannot exceed INT_MAX, so in effect only negative values are refused, which keeps the
    // later cast to unsigned exact.
    if (!arg_in_range(cn, "first time frame", first, 0, INT_MAX)) return -1;
    int ttl = 0;
    if (!choose(quals, kTimingTtl, 0, ttl)) {
        sv_printf(cn, "! Please specify at most one alternate mode for TTL Out\n");
        return -1;
    }
    // The source fills bits 0-2 and the single-bit keywords are added around it. For example,
    // ttl-veto with inv-veto gives 4 + 16 = 0x14 before the debounce and the TTL mode are packed
    // in.
    std::uint32_t word = static_cast<std::uint32_t>(source);
    if (quals & ST_INV_F0) word |= 1u << 3;
    if (quals & ST_INV_VETO) word |= 1u << 4;
    if (quals & ST_LOOP_IO) word |= 1u << 7;
    if (quals & ST_RADIAL) word |= 1u << 15;
    // The two multi-bit fields are packed into the word that already holds the source and the
    // single bits. A failure returns before anything is written.
    if (!klv3::fields::pack(
            "set-timing", word,
            {{klv3::fields::kTimeADebounce, debounce}, {klv3::fields::kTimeATtlMode, ttl}})) {
        sv_printf(cn, "! ERROR %s\n", klv3_get_error_message());
        return -1;
    }

    // Any non-zero code counts as failure here, and the first time frame is then not written.
    int rc = klv3_set_glob_timeA(path, card, word);
    if (rc != 0) {
        sv_printf(cn, "! ERROR %s\n", klv3_get_error_message());
        return rc;
    }
    // The variable follows card 0 only: it is updated for card 0 or for -1, while setting card 1
    // alone leaves it as it was.
    if (card == -1 || card == 0) set_use_ipxr(cn, source);
    return klv3_set_glob_timeFixed(path, card, static_cast<std::uint32_t>(first));
}

// Fills one Klv3Timing from the keywords and hands it over in a single call for the whole path.
// Nothing is sent until each typed value has passed its check.
int kelvane3_setup_timing(int quals, int cn, int path) {
    Klv3Timing t{};
    // Set before the keywords are read, so a typed debounce replaces it and an omitted one leaves
    // 70.
    t.debounce = kDefaultDebounce;
    if (!choose(quals, kSetupSources, 0, t.t_src)) {
        sv_printf(cn, "! Please Specify at most 1 time frame source (default software starting "
                      "frame 0)\n");
        return -1;
    }
    if (quals & SU_FIRST) {
        const int first = Qualifier[kSuFirstQual].IntArg;
        if (!arg_in_range(cn, "first time frame", first, 0, INT_MAX)) return -1;
        t.fixed = static_cast<std::uint32_t>(first);
    }
    t.inv_f0 = (quals & SU_INV_F0) ? 1 : 0;
    t.inv_veto = (quals & SU_INV_VETO) ? 1 : 0;
    t.loop_io = (quals & SU_LOOP_IO) ? 1 : 0;
    // Only a typed value needs the check, since the default already lies within 0..255.
    if (quals & SU_DEBOUNCE) {
        t.debounce = Qualifier[kSuDebounceQual].IntArg;
        if (!debounce_ok(t.debounce)) {
            sv_printf(cn, "! ERROR in debounce value %d, should be 0..255\n", t.debounce);
            return -1;
        }
    }
    // Without the keyword the field keeps the value the initialisation of t gave it.
    if (quals & SU_DEBOUNCE_OTHERS) {
        t.override_debounce_other = Qualifier[kSuDebounceOthersQual].IntArg;
        if (!debounce_ok(t.override_debounce_other)) {
            sv_printf(cn, "! ERROR in debounce other value %d, should be 0..255\n",
                      t.override_debounce_other);
            return -1;
        }
    }
    const int rc = klv3_set_timing(path, &t);
    if (rc < 0) {
        sv_printf(cn, "! ERROR setting time framing: %s\n", klv3_get_error_message());
        return rc;
    }
    // No card test is needed as in kelvane3_set_timing, because this command always acts on the
    // whole path.
    set_use_ipxr(cn, t.t_src);
    // A non-negative rc counts as success and is reported as plain 0.
    return 0;
}

int kelvane3_set_alt_ttl_out(int quals, int cn, int path, int card) {
    int mode = 0;
    // With no TTL keyword the mode is 0, and that value is still sent to the card.
    if (!choose(quals, kAltTtl, 0, mode)) {
        sv_printf(cn, "! Please specify at most one alternate mode for TTL Out\n");
        return -1;
    }
    const int rc = klv3_set_alt_ttl_out(path, card, mode, (quals & ALT_FORCE) ? 1 : 0);
    if (rc < 0)
        sv_printf(cn,
                  "! ERROR setting alternate TTL output, conside force qualifier with care: %s\n",
                  klv3_get_error_message());
    return rc;
}

int kelvane3_set_sync_mode(int quals, int cn, int path) {
    int mode = -1;
    // The default of -1 tells "nothing typed" apart from a typed `none`. Together the two tests
    // refuse both a missing keyword and more than one.
    if (!choose(quals, kSyncModes, -1, mode) || mode < 0) {
        sv_printf(cn, "! ERROR: Please specify exactly one sync mode\n");
        return -1;
    }
    const bool gr = quals & SYNC_GLOBAL_RESET;
    // The value after global-reset is read only when the keyword was typed; otherwise 0 is passed
    // for both the switch and the value.
    const int rc =
        klv3_set_sync_mode(path, mode, gr ? 1 : 0, gr ? Qualifier[kSyncGlobalResetQual].IntArg : 0);
    if (rc < 0) sv_printf(cn, "! ERROR: Setting sync mode: %s\n", klv3_get_error_message());
    return rc;
}

int kelvane3_user_sync_mode(int quals, int cn, int path, int card) {
    int mode = 0;
    if (!choose(quals, kUserTsModes, 0, mode)) {
        sv_printf(cn, "! ERROR: Please specifiy at most one user time stamp sync mode\n");
        return -1;
    }
    const int rc = klv3_set_user_ts_sync_mode(path, card, mode);
    if (rc < 0)
        sv_printf(cn, "! ERROR setting user time stamp sync mode : %s\n", klv3_get_error_message());
    return rc;
}

int kelvane3_set_global_reset_gen(int quals, int cn, int path, int card, int pulse_width,
                                  int hold_off, int delay, int active_width) {
    // Path and card alone mean "switch off": the enable argument and the settings after it are
    // passed as 0.
    if (TotalArgumentCount == 2) return klv3_set_global_reset_gen(path, card, 0, 0, 0, 0, 0, 0, 0);
    // Six is path and card plus the four values after the `+`. A partial list of 3, 4 or 5
    // arguments is refused, so a width or delay that was not typed never reaches the hardware.
    if (TotalArgumentCount != 6) {
        sv_printf(cn, "! ERROR: Please specify just path and card to disbale global reset "
                      "generator or specify all arguments\n");
        return -1;
    }
    const bool sync = quals & GRG_SYNC;
    // The 1 after the card enables the generator. The last argument carries the value typed after
    // `sync`, or 0 without it.
    const int rc =
        klv3_set_global_reset_gen(path, card, 1, sync ? 1 : 0, pulse_width, hold_off, delay,
                                  active_width, sync ? Qualifier[kGrgSyncQual].IntArg : 0);
    if (rc < 0) sv_printf(cn, "! ERROR : %s\n", klv3_get_error_message());
    return rc;
}
