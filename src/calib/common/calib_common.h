#pragma once
// What every calibration command shares: the links of its result modules
// (dropped on every exit), the channel range checks, the interrupt test
// between captures and the session hooks of the capture pass (the operator's
// playback line before each pass, ^C after each card).

#include "calib/common/calib_setup.h"
#include "datamod/mod_header.h"

#include <string>
#include <vector>

namespace ko::calib {

// Result and input modules of one command; every link is dropped when the
// object goes, the modules stay in shared memory.
class ModuleLinks {
  public:
    ModuleLinks() = default;
    ~ModuleLinks();
    ModuleLinks(const ModuleLinks &) = delete;
    ModuleLinks &operator=(const ModuleLinks &) = delete;

    // Makes (or reuses) a 2D module: kind 0 32-bit counts, 1 floats, 2
    // doubles.  Null after the module library's line.
    MOD_IMAGE *make(int cn, const std::string &name, int num_x, int num_y, const char *x_label,
                    const char *y_label, int kind);
    MOD_IMAGE3D *make3d(int cn, const std::string &name, int num_x, int num_y, int num_t,
                        const char *x_label, const char *y_label, const char *t_label, int kind);
    // Links an existing module whose header fits its object; null (errno
    // set, nothing printed) when there is none or it is unusable.
    void *link(const std::string &name);

  private:
    std::vector<mh_com *> heads_;
};

// The element (x, y) of a 2D module as a double, whatever its numeric type
// (0 for a type without a value).
double module_value(const void *mod, int x, int y);

// "! ERROR : expected 0 <= <what> <= num_chan - 1 , not <value>" and false
// when value is outside the channels.
bool check_chan(int cn, const char *what, int value, int num_chan);

// The interrupt test: true after "STOPPED By ^c" when ^C was typed since
// the command line started.
bool stopped(int cn);
// The same test without a line, for loops that say it their own way.
bool stop_requested();

// Fills the session hooks of a capture: the playback line (none when null
// or empty) before each pass and the interrupt test after each card.
void session_hooks(CapturePass &p, const char *playback);

} // namespace ko::calib
