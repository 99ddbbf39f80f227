#pragma once
// The System menu's "TEST CODE" entries that run the test dialogs.

struct MainWin;

// Runs the test form and prints what it returned.
void test_pick_form(MainWin *mw);
// A message box with four buttons; prints the button pressed.
void test_dialog_box1(MainWin *mw);
