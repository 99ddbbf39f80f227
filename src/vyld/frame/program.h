#pragma once
// What every layer of vyld shares about the running program: its end flag,
// the experiment configuration, the image-memory budget, the message for
// the person at the display, and line reads from a descriptor.

#include <string_view>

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

// A message for the person at the display.  While a command from the
// command port runs it goes to that command's session as an "! " line, for
// a command never waits for a person, and true is returned; otherwise
// false, and the caller shows it in a dialog (menu actions).
bool tell_command_session(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The command server, which knows the session of the running command,
// names how such a message reaches it: true when it did.
using command_session_teller = bool (*)(std::string_view text);
void set_command_session_teller(command_session_teller teller);

// Reads byte by byte up to and including a line feed, or `count` bytes;
// the count read, or the failing read's result (0 at end of file, -1 on
// error).
int readln(int fd, char *buffer, int count);
