#pragma once
// A scope module of the hardware library is left sparse: a part never
// written gets its page only when it is first touched, and that fails when
// shared memory is full.  A command that reads or writes the samples of a
// scope module in place therefore does so under one guard over the whole
// module, armed once for the command (or for one pass of it), never per
// sample.  A page that cannot be had reads as zeros meanwhile; the command
// is told when it finishes, and then ends with an error line that names
// the module and a negative result.

#include "datamod/access.h"
#include "klv3/scope/kelvane3_scope_mode.h"
#include "session_api/session_api.h"

#include <string>

namespace ko::calib {

class ScopeGuard {
  public:
    // Tells session `cn` (an error line) when the module cannot be touched.
    ScopeGuard(int cn, const KLV3ScopeModule *mod) : cn_(cn), guard_(mod, 0, -1) {
        report(guard_.refusal());
    }
    // True while the module may be touched.
    bool ok() const { return guard_.refusal().empty(); }
    // Disarms the guard: true when every page touched could be had, else
    // the error line has been printed.
    bool finish() { return report(guard_.finish()); }

  private:
    bool report(const std::string &why) {
        if (why.empty()) return true;
        sv_printf(cn_, "! ERROR: %s\n", why.c_str());
        return false;
    }
    int cn_;
    ko::datamod::MappingGuard guard_;
};

} // namespace ko::calib
