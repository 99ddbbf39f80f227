// Channel selection, formatting and source names of the trigger commands.

#include "koserver/klv3cmd/trigger/trigger_select.h"

#include "klv3/system/kelvane3.h"
#include "session_api/session_api.h"

#include <cstring>

namespace ko::klv3cmd {

ChannelRange select_channels(int cn, int path, int chan, const char *who) {
    ChannelRange r;
    const int nchan = klv3_get_num_chan(path);
    if (nchan < 0) {
        sv_printf(cn, "! ERROR %s\n", klv3_get_error_message());
        r.rc = nchan;
        return r;
    }
    // Only the upper bound is tested, as a negative chan means all. With 8 channels, 8 is refused
    // and -1 gives 0..7; with none, -1 gives 0..-1, which is empty with rc 0.
    if (chan >= nchan) {
        sv_printf(cn, "! ERROR: %s: Expected channel=%d in range 0..%d or -1 for all\n", who, chan,
                  nchan - 1);
        r.rc = -1;
        return r;
    }
    r.first = chan < 0 ? 0 : chan;
    r.last = chan < 0 ? nchan - 1 : chan;
    return r;
}

// The result points into the argument, so it lives only as long as that string; a path without a
// slash comes back whole.
const char *source_name(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

} // namespace ko::klv3cmd
