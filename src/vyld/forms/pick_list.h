#pragma once
// Ready-made dialogs on the form runner: one string from a list, several
// strings from a list, and a message box with up to four buttons.
//
// GUI thread only.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

struct MainWin;

// The index chosen (suggest preselected: 0 when negative, the last string
// when beyond the list); -1 when cancelled or the form could not run.  x
// and y are not used.
int pick_list(int x, int y, const char *message, const char *const *list, int suggest, MainWin *mw);
// Sets select_flags[i] to 1 for each string chosen and 0 for the others
// (the array holds one flag per string); the number chosen, -1 when
// cancelled or the form could not run.
int pick_multi_list(int x, int y, const char *message, const char *const *list, int *select_flags,
                    MainWin *mw);
// Shows the formatted message (at most 10 lines) with up to four buttons
// (null for none); the index of the button pressed, 1 when the window was
// closed, -1 when the form could not run.
int dialog_box(MainWin *mw, const char *but0, const char *but1, const char *but2, const char *but3,
               const char *format, ...) __attribute__((format(printf, 6, 7)));
// File > Exit: asks "Exit Application?" and ends the main loop on "Yes";
// the button's index as dialog_box.
int stop(MainWin *mwp);

// The longest line of a message box, in characters.
inline constexpr std::size_t kDialogLineMax = 129;
// The message box's lines, each at most `width` characters: cut at line
// feeds, else at the last blank of the first width + 1 characters (the
// blank dropped), else after `width` characters; at most 10 lines, the
// rest of the message left out.
std::vector<std::string> dialog_lines(std::string_view message, std::size_t width = kDialogLineMax);
