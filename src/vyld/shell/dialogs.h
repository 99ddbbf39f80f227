#pragma once
// Ready-made dialogs.  Until the form dialogs land, the message box is a
// plain modal GTK dialog with the same buttons and results.

struct MainWin;

// Shows the formatted message with up to four buttons (null for none);
// the index of the button pressed, 1 when the window was closed, -1 when
// the dialog could not be shown.
int dialog_box(MainWin *mw, const char *but0, const char *but1, const char *but2, const char *but3,
               const char *format, ...) __attribute__((format(printf, 6, 7)));
