/*
 * Ties the words typed after `kelvane3 scope` to the functions that carry them out. An args string
 * lists the positional arguments, then the qualifier words, then the result after "=". The command
 * tree pairs such a string with a handler taking quals, cn and the positional values in the same
 * order. Qualifiers arrive as bits in quals, and a handler finds each bit by looking the word up
 * in the same string. The string, the handler's parameters and the slash-separated help in the
 * tree therefore have to change together.
 */
#pragma once
// `kelvane3 scope`: scope mode from the command line - the unified handle on
// the path's scope module, the start options, the stream selections of each
// hardware generation, searches of the recorded samples, loading recorded
// files into a scope module, the ADC-input set-up and saving the set-up as a
// script.

#include "lang/parse_tree.h"

#include <optional>
#include <string>

// Only pointers to the module pass through this header, so the type can stay incomplete here.
struct KLV3ScopeModule;

// The path's scope module, or null after the "! " line saying it has none.
KLV3ScopeModule *scope_module_of(int cn, int path);

// The single %d before the qualifier becomes the path parameter of kelvane3_open_scope. The bare
// word `float` has no value of its own and shows up only as a bit in quals.
inline constexpr char kScopeOpenArgs[] = "%d float = %d";
// setup-save writes a line of this form with card -1, `sync` and `set-streams`, so renaming those
// words would stop saved scripts from replaying.
inline constexpr char kScopeSetOptionsArgs[] =
    "%d %d delay-start force-extra extra-0 radial sync set-streams %d = %d";
// Stream 0 takes neither a stream number nor `alt`, unlike the other setup strings of this
// generation; the line setup-save writes for it leaves both out as well.
inline constexpr char kScopeSetup0Args[] =
    "%d %d + %d inp digital all-resets reset-detector src %d = %d";
inline constexpr char kScopeSetup123Args[] =
    "%d %d %d %d inp trig-b servo-out output output-search output-veto output-fifo trig-b-servo "
    "reset-det-out src %d alt %d = %d";
inline constexpr char kScopeSetup45Args[] =
    "%d %d %d %d inp trig-b servo-out servo-out-rst-eve servo-out-glc-eve servo-out-cal-eve "
    "servo-out-rst-glc gdet gdet-glob-rst gdet-det-rst diff1 diff1-otd diff2 diff2-top "
    "servo-feedback servo-grad-est fine-est-eve-upd fine-est-accum fine-est-bad fine-ot-acc "
    "gross-est-eve-upd gross-est-accum gross-est-bad gross-ot-acc reset-det trig-b-servo trig-c "
    "reset-det-out src %d alt %d = %d";
// Shared by `enable` and `disable`, so a change here alters both commands.
inline constexpr char kScopeEnableArgs[] = "%d";
inline constexpr char kScopeSearchArgs[] =
    "%d %d %d + %d %d %d bit0 not-bit0 bit1 not-bit1 bit2 not-bit2 save %s min-time-true %d "
    "max-time-true %d min-time-false %d max-time-false %d  limit %d count other-bit0 %d "
    "not-other-bit0 %d other-bit1 %d not-other-bit1 %d other-bit2 %d not-other-bit2 %d "
    "other-offset0 %d other-offset1 %d other-offset2 %d rise0 rise1 rise2 rise %d fall %d fall0 "
    "fall1 average %s dig-mask %d not-mask %d = %d";
inline constexpr char kScopeSearchEventsArgs[] = "%d %d %d + %d count count-missing = %d";
inline constexpr char kScopeSearchTsArgs[] = "%d %d %d %d most-neg %d ts12 = %d";
// A word followed by %d carries a value, which the handler fetches from Qualifier at that word's
// index; `first-dig` is a plain flag. A word left out has no bit in quals and the handler puts a
// default in its place.
inline constexpr char kScopeLoadArgs[] =
    "%d %s first-card %d num-cards %d total-cards %d first-dig mod-first-stream %d = %d";
inline constexpr char kScopeV7Setup0to5Args[] =
    "%d %d %d %d inp reset-det-out trig-b servo-out output diff1 fast-diff1 diff2 servo-feedback "
    "servo-grad-est gross-grad-est reset-det trig-c gdet xtk-out-corr src %d alt %d = %d";
inline constexpr char kScopeV7Setup6to11Args[] =
    "%d %d %d %d inp reset-det-out trig-b servo-out output xtk-event-hgt xtk-event-ts "
    "xtk-out-uncorr xtk-out-corr xtk-correction xtk-ts xtk-ts-out xtk-hgt-out src %d alt %d = %d";
inline constexpr char kScopeV7Setup12Args[] =
    "%d %d %d inp reset-det-out trig-b servo-out output dig-5-bit dig-4-bit extra-dig dig-all src "
    "%d alt %d = %d";
inline constexpr char kScopeV7Setup13Args[] =
    "%d %d %d inp reset-det-out trig-b servo-out output dig-5-bit dig-4-bit dig-2-bit dig-all src "
    "%d alt %d = %d";
// Streams 14 and 15 have no channel argument, so their handlers end at card.
inline constexpr char kScopeV7Setup14Args[] =
    "%d %d dig-5-bit dig-4-bit dig-2-bit extra-dig dig-all src %d alt %d = %d";
inline constexpr char kScopeV7Setup15Args[] =
    "%d %d dig-5-bit dig-2-bit extra-dig all-det-reset all-reset-detector all-raw-event "
    "all-reset-and-event src %d alt %d = %d";
inline constexpr char kScopeK3mSetup0to4Args[] =
    "%d %d %d %d inp reset-det-out trig-b servo-out output diff1 fast-diff1 diff2 servo-feedback "
    "servo-grad-est gross-grad-est reset-det trig-c gdet alt %d = %d";
inline constexpr char kScopeK3mSetup5Args[] =
    "%d %d + %d inp dig-3-bit dig-5-bit extra-dig alt %d = %d";
// The result is text here, so the handler returns an optional string, with nullopt for failure,
// instead of an int status.
inline constexpr char kScopeInputArgs[] = "%d do-upper sync = %s";
inline constexpr char kScopeSaveArgs[] = "%d %s from-mod = %d";

int kelvane3_open_scope(int quals, int cn, int path);
// No entry of kelvane3_scope_tree names this function or its float twin; they are not commands.
int kelvane3_read_scope(int path, void *to, int x, int y, int t, int dx, int dy, int dt);
int kelvane3_read_scope_float(int path, void *to, int x, int y, int t, int dx, int dy, int dt);
int kelvane3_scope_set_options(int quals, int cn, int path, int card);
int kelvane3_scope_enable(int quals, int cn, int path);
int kelvane3_scope_disable(int quals, int cn, int path);
int kelvane3_scope_setup0(int quals, int cn, int path, int card, int chan);
int kelvane3_scope_setup123(int quals, int cn, int path, int card, int stream, int chan);
int kelvane3_scope_setup45(int quals, int cn, int path, int card, int stream, int chan);
int kelvane3_scope_V7_setup0_5(int quals, int cn, int path, int card, int stream, int chan);
int kelvane3_scope_V7_setup6_11(int quals, int cn, int path, int card, int stream, int chan);
int kelvane3_scope_V7_setup12(int quals, int cn, int path, int card, int chan);
int kelvane3_scope_V7_setup13(int quals, int cn, int path, int card, int chan);
int kelvane3_scope_V7_setup14(int quals, int cn, int path, int card);
int kelvane3_scope_V7_setup15(int quals, int cn, int path, int card);
int kelvane3m_scope_setup0_4(int quals, int cn, int path, int card, int stream, int chan);
int kelvane3m_scope_setup5(int quals, int cn, int path, int card, int chan);
int kelvane3_search_scope(int quals, int cn, int path, int card, int stream, int mask, int min,
                          int max);
int kelvane3_search_scope_events(int quals, int cn, int path, int card, int stream0, int stream1);
int kelvane3_search_scope_xtk_ts(int quals, int cn, int path, int card, int stream, int most_pos);
// Returns 0 when the cards are loaded or fewer than one was asked for, and -1 on a refusal, an
// error or a stop.
int kelvane3_scope_load(int quals, int cn, int sysnum, const char *pattern);
std::optional<std::string> kelvane3_scope_input(int quals, int cn, int path);
int kelvane3_scope_save(int quals, int cn, int path, const char *file);

namespace ko::klv3cmd {
// The `read` line a scope search with `save` runs for each match: samples
// first_t.. of every stream of `card` in unified handle `handle`, written as
// columns to `file`.
std::string search_save_line(int first_t, int card, int samples, int streams, int handle,
                             const std::string &file);
} // namespace ko::klv3cmd
