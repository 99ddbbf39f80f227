#pragma once
// The program shell of vyld: its end flag, the experiment configuration,
// command-line images and the File > Exit confirmation.

#include <string>

struct MainWin;

// A non-zero value ends the main loop.
extern int stop_app;

struct ExpConfig {
    struct mem_sys_entry {
        char name[22] = {};
        int inum0 = -1;
    } mem_sys[10];
    struct {
        int inum = -1;
    } cal_chan;
    struct {
        char name[256] = {};
        int version = 0;
        int num_tf = 0;
        int inum = -1;
    } time_frames;
};
extern ExpConfig exp_config;
void init_exp_config();

// Image-memory budget.
extern int max_ram_to_use;
extern int max_img_buffer;
extern int glob_maxbuff;

void add_commandline_images(MainWin *mwp);
// File > Exit: asks "Exit Application?" and ends the main loop on "Yes".
int stop(MainWin *mwp);

// A message for the person at the display.  While a command from the
// command port runs it goes to that command's session as an "! " line, for
// a command never waits for a person, and true is returned; otherwise
// false, and the caller shows it in a dialog (menu actions).
bool tell_command_session(const char *format, ...) __attribute__((format(printf, 1, 2)));
