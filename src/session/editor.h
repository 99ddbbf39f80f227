#pragma once
// The line editor of sessions in editor mode: editing operations, redraw
// with ANSI sequences, per-session history, the terminal-width query and
// the completion candidate list.  Main thread only.

#include "session/server.h"

#include <chrono>
#include <cstddef>

using sv_linenoiseCompletionCallback = void(const char *text, sv_linenoiseCompletions *lc);
using sv_linenoiseHintsCallback = char *(const char *text, int *color, int *bold);
using sv_linenoiseFreeHintsCallback = void(void *hint);

// Editing operations: each redraws when something changed.
void sv_linenoiseEditInsert(client_descriptor *cd, char c);
void sv_linenoiseEditBackspace(client_descriptor *cd);
void sv_linenoiseEditDelete(client_descriptor *cd);
void sv_linenoiseEditDeletePrevWord(client_descriptor *cd);
void sv_linenoiseEditMoveLeft(client_descriptor *cd);
void sv_linenoiseEditMoveRight(client_descriptor *cd);
void sv_linenoiseEditMoveHome(client_descriptor *cd);
void sv_linenoiseEditMoveEnd(client_descriptor *cd);
// dir 1: older entry, 0: newer entry.
void sv_linenoiseEditHistoryNext(client_descriptor *cd, int dir);
void sv_refreshLine(client_descriptor *cd);
void sv_show_completion(client_descriptor *cd);
// Completion: asks the completion callback for the candidates of the line;
// with none it sounds the bell and returns false, else it keeps the line as
// typed, shows the first candidate and returns true.
bool sv_completion_start(client_descriptor *cd);
// One key while candidates are shown: TAB shows the next (after the last,
// the text as typed, with a bell), ESC brings back the text as typed; any
// other key ends completion with the candidate shown kept, and is for the
// caller to handle.  The candidates are freed unless the result is Shown.
enum class SvCompletionStep { Shown, Restored, Other };
SvCompletionStep sv_completion_key(client_descriptor *cd, unsigned char c);
// The same cycling as one call that reads the keys itself from the session's
// connection (the session loop does not use it): returns the key that ended
// completion, for the caller to handle, 0 when there was nothing to offer or
// ESC restored the line, or -1 when the connection ended.
int sv_completeLine(client_descriptor *cd);
void sv_linenoiseClearScreen(int fd);
void sv_linenoiseBeep(int fd);

// Width in columns of the terminal behind `in`/`out`; 80 when it cannot be
// measured.  Waits at most `timeout` for each answer of the terminal.  Other
// bytes read from a session's connection meanwhile stay that session's input.
int sv_getColumns(int in, int out,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

// History.
int sv_linenoiseHistoryAdd(client_descriptor *cd, const char *line);
void sv_freeHistory(client_descriptor *cd);
int sv_linenoiseHistorySetMaxLen(int cn, int n);
int sv_linenoiseHistorySave(int cn, const char *filename);
int sv_linenoiseHistoryLoad(int cn, const char *filename);

// Completion candidates.
void sv_linenoiseAddCompletion(sv_linenoiseCompletions *lc, const char *text);
void sv_freeCompletions(sv_linenoiseCompletions *lc);

// Editor-wide settings.
void sv_linenoiseSetCompletionCallback(sv_linenoiseCompletionCallback *fn);
void sv_linenoiseSetHintsCallback(sv_linenoiseHintsCallback *fn);
void sv_linenoiseSetFreeHintsCallback(sv_linenoiseFreeHintsCallback *fn);
void sv_linenoiseSetMultiLine(int on);
void sv_linenoiseMaskModeEnable();
void sv_linenoiseMaskModeDisable();
extern sv_linenoiseCompletionCallback *sv_completionCallback;

// Completion sources.  The session completion: the candidates for `text`,
// the line typed so far, each the whole line as it would read completed.
// Lines starting with "~" or "@", and lines of 100 or more characters, get
// none; a candidate that would not fit in 99 characters is left out.
void user_sv_ln_completion(const char *text, sv_linenoiseCompletions *lc);
// Longest completed line the session completion offers.
constexpr std::size_t SV_COMPLETION_MAX = 99;
// The completion of the terminal session, installed for the readline
// interface: "~" completes script names (files <name>.cmd offered as
// ~<name>), "@" nothing, anything else command names (the readline
// file-name completion takes over once the line reached a command).
char **user_rl_completion(const char *text, int start, int end);
// The generators behind it: one allocated candidate per call, null after
// the last (state 0 starts anew).
char *user_completion_generator(const char *text, int state);
char *script_completion_generator(const char *text, int state);
