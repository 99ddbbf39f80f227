#pragma once
// The remote PXR client: every PXR operation becomes one command line
// beginning with "pxr " sent to the remote PXR server over sub-server link
// 12 (CLIENT_PXR), whose reply is the operation's result.  The client keeps
// a local copy of the server's frame-time module `pxr_times` (8 float rows:
// row 0 dead and row 1 live durations per frame), counts the starts since
// the last clear and the laps of the current sequence, and after each start
// writes rows 2 and 3: the durations times starts times laps.
//
// Every operation takes the keywords of its command in the PXR table
// (signatures in pxr_signatures.h) and the session first: the qualifier
// mask where only keywords without values count, else the keywords as the
// table's handler decoded them.  Results below 0 are failures.  Integers
// are passed on as given, reals in "%g"; a real that is not a finite number
// is refused with a "! " line before anything is sent, and `config` refuses
// a port outside 1..65535 before it changes anything.  Main thread.

#include "datamod/mod_header.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

// A keyword passed on to the remote server as a word of the command line:
// its name, then its value when it has one (an integer in %d, a real in %g,
// a text in single quotes).
struct RpxrWord {
    std::string name;
    std::variant<std::monostate, int, double, std::string> value;
};
// The given keywords of a command, in the order of its signature.
using RpxrWords = std::vector<RpxrWord>;

// The keywords of `config`.
struct RpxrConfigOptions {
    bool pxr2 = false;
    std::optional<int> max_frames;
    std::optional<std::string> server; // connect the PXR link to this server
    std::optional<int> port;           // its port (default 1972)
    bool brx_ipxr = false;
};

// The keywords of `setup-groups`.
struct RpxrGroupsOptions {
    bool help = false;
    std::optional<int> cycles;       // laps of the sequence (default 1)
    std::optional<std::string> file; // the group lines, else from the session
    RpxrWords words;                 // passed on with the command
};

int rpxrgen_config(const RpxrConfigOptions &o, int cn, const char *device);
int rpxrgen_get_ver(int quals, int cn);
int rpxrgen_clear_starts(int quals, int cn);
int rpxrgen_setup_groups(const RpxrGroupsOptions &o, int cn);
// `input`: the trigger input, when the command gave one.
int rpxrgen_setup_trig(const RpxrWords &o, int cn, std::optional<int> input);
int rpxrgen_setup_tf(const RpxrWords &o, int cn);
int rpxrgen_setup_veto(const RpxrWords &o, int cn);
int rpxrgen_alternate_veto(int quals, int cn);
int rpxrgen_setup_port(int quals, int cn, int inversion, int drive);
int rpxrgen_seq_list(int quals, int cn, const char *name);
int rpxrgen_options(const RpxrWords &o, int cn);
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
int rpxrgen_wait(const RpxrWords &o, int cn);
int rpxrgen_generate(const RpxrWords &o, int cn, int laps, int frame_pairs, double dead,
                     double live, int pause);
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
void *pxr_times_module();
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
