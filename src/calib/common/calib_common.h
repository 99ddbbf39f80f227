#pragma once
// What every calibration command shares: the channel range checks, the
// interrupt test between captures and the session hooks of the capture pass
// (the operator's playback line before each pass, ^C after each card).  The
// result modules are held in a ko::module::ModuleSet.

#include "calib/common/calib_setup.h"
#include "datamod/mod_header.h"
#include "unified/module/module_handle.h"

#include <string>

namespace ko::calib {

// The element (x, y) of a 2D module as a double, whatever its numeric type
// (0 for a type without a value).
double module_value(const void *mod, int x, int y);

// "! ERROR : expected 0 <= <what> <= num_chan - 1 , not <value>" and false
// when value is outside the channels.
bool check_chan(int cn, const char *what, int value, int num_chan);

// The interrupt test: true after "STOPPED By ^c" when ^C was typed since
// the command line started.
bool stopped(int cn);

// Zeroes a module the command made, the stop asked as it goes
// (clear_mod_unless_asked_to_end): false after "! STOPPED By ^c" when the
// stop came first.
bool clear_or_stop(int cn, void *mod);

// Fills the session hook of a capture: the playback line (none when null
// or empty) before each pass.  (The capture looks at the stop itself.)
void session_hooks(CapturePass &p, const char *playback);

} // namespace ko::calib
