#pragma once
// The remote PXR client: every PXR operation becomes one command line
// beginning with "pxr " sent to the remote PXR server over sub-server link
// 12 (CLIENT_PXR), whose reply is the operation's result.  The client keeps
// a local copy of the server's frame-time module `pxr_times` (8 float rows:
// row 0 dead and row 1 live durations per frame), counts the starts since
// the last clear and the laps of the current sequence, and after each start
// writes rows 2 and 3: the durations times starts times laps.
//
// Every operation takes the qualifier mask of its command in the PXR table
// (signatures in pxr_signatures.h) and the session first; qualifier values
// are read from Qualifier[].  Results below 0 are failures.  Main thread.

#include "datamod/mod_header.h"

#include <optional>
#include <string>

int rpxrgen_config(int quals, int cn, const char *device);
int rpxrgen_get_ver(int quals, int cn);
int rpxrgen_clear_starts(int quals, int cn);
int rpxrgen_setup_groups(int quals, int cn);
// `input` counts only when the optional argument was given
// (TotalArgumentCount > 0).
int rpxrgen_setup_trig(int quals, int cn, int input);
int rpxrgen_setup_tf(int quals, int cn);
int rpxrgen_setup_veto(int quals, int cn);
int rpxrgen_alternate_veto(int quals, int cn);
int rpxrgen_setup_port(int quals, int cn, int inversion, int drive);
int rpxrgen_seq_list(int quals, int cn, const char *name);
int rpxrgen_options(int quals, int cn);
int rpxrgen_start(int quals, int cn);
int rpxrgen_arm(int quals, int cn);
int rpxrgen_stop(int quals, int cn);
int rpxrgen_cont(int quals, int cn);
int rpxrgen_init(int quals, int cn);
int rpxrgen_read_lap(int quals, int cn);
int rpxrgen_read_frame(int quals, int cn);
int rpxrgen_read_fullstatus(int quals, int cn);
std::optional<std::string> rpxrgen_read_status(int quals, int cn);
std::optional<std::string> rpxrgen_read_progress(int quals, int cn);
int rpxrgen_wait(int quals, int cn);
int rpxrgen_generate(int quals, int cn, int laps, int frame_pairs, double dead, double live,
                     int pause);
// Changes nothing; 0.
int cli_rpxrgen_scale_times(int quals, int cn, int starts);
// Scales rows 0 and 1 into rows 2 and 3 by `starts` times the laps; -1
// without a module.
int rpxrgen_scale_times(int cn, int starts);
// Fetches `pxr_times` and the frame count `num_tf` again.
int rpxrgen_get_module(int cn);
// The unified clear callback that `config` registers: the next start counts
// as the first.
int rpxrgen_clear(int handle, int x, int y, int t, int dx, int dy, int dt);

// ---- Shared with the PXR command table ----

// The local `pxr_times` module made by the last `config`, or null.
MOD_IMAGE *pxr_times_module();
// Writes rows 2 and 3 of the module from rows 0 and 1 (columns 0 .. width-2)
// times starts times laps, in single precision.  Without a module prints
// "! PXR times module not in use, so no times file possible" and returns -1;
// a module that cannot be accessed is an error line and -1.
int pxr_times_scale(int cn, int starts, int laps);

// State of the client, for tests: generation (0 before config, 1, 2, 50),
// laps, starts and the last frame count.
struct rpxr_state_view {
    int version, laps, starts, frames;
};
rpxr_state_view rpxr_state();
