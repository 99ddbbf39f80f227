// `module open`, `close`, `copy` and `get-remote`: the qualifiers decoded
// into calls of the unified library's module functions.

#include "koserver/module/module_handle_cmds.h"

#include "client/clients.h"
#include "lang/parse_tree.h"
#include "session_api/session_api.h"
#include "unified/module/module_copy.h"
#include "unified/module/module_get_remote.h"
#include "unified/module/module_handle.h"

#include <array>
#include <optional>
#include <string_view>

namespace {

using ko::lang::pt_qual_bit;

// Qualifier numbers of the copy signature.
consteval int qual(std::string_view name) {
    // Being consteval, the lookup runs while compiling, so no signature text is searched when a
    // command runs.
    return ko::lang::pt_qual_index(module_copy_args, name);
}
// These are bit positions, not masks: the same number shifts `quals` to test a qualifier and
// indexes `Qualifier` to fetch its value. They come from the signature text, so reordering the
// words there moves both uses together.
constexpr int MCOPY_TRANSPOSE = qual("transpose"), MCOPY_SRC_X = qual("src-x"),
              MCOPY_DST_X = qual("dst-x"), MCOPY_NUM_X = qual("num-x"), MCOPY_SRC_Y = qual("src-y"),
              MCOPY_DST_Y = qual("dst-y"), MCOPY_NUM_Y = qual("num-y"), MCOPY_SRC_T = qual("src-t"),
              MCOPY_DST_T = qual("dst-t"), MCOPY_NUM_T = qual("num-t"), MCOPY_MAX_X = qual("max-x"),
              MCOPY_MAX_Y = qual("max-y"), MCOPY_MAX_T = qual("max-t"), MCOPY_QUIET = qual("quiet"),
              MCOPY_VERBOSE = qual("verbose"), MCOPY_SCALE = qual("scale"), MCOPY_ADD = qual("add");

// The sub-server each source qualifier of get-remote names.
struct QualClient {
    int bit;
    int client;
};
constexpr std::array<QualClient, 8> kSources{{
    {pt_qual_bit(module_get_remote_args, "adc-x"), CLIENT_ADCX},
    {pt_qual_bit(module_get_remote_args, "adc-y"), CLIENT_ADCY},
    {pt_qual_bit(module_get_remote_args, "lku-x"), CLIENT_LUX},
    {pt_qual_bit(module_get_remote_args, "lku-y"), CLIENT_LUY},
    {pt_qual_bit(module_get_remote_args, "corr"), CLIENT_CORR},
    {pt_qual_bit(module_get_remote_args, "motor"), CLIENT_MOTORS},
    {pt_qual_bit(module_get_remote_args, "user1"), CLIENT_USER1},
    {pt_qual_bit(module_get_remote_args, "user2"), CLIENT_USER2},
}};
// Union of the source bits, used to strip the display qualifiers from `quals` before a source is
// compared.
constexpr int kSourceBits = [] {
    int all = 0;
    for (const QualClient &q : kSources) all |= q.bit;
    return all;
}();
constexpr int Q_DISPLAY1D = pt_qual_bit(module_get_remote_args, "display1d");
constexpr int Q_DISPLAY2D = pt_qual_bit(module_get_remote_args, "display2d");

} // namespace

int cli_module_open(int quals, int cn, const char *modname) {
    constexpr int header = pt_qual_bit(module_open_args, "header");
    return module_open(cn, modname, (quals & header) != 0);
}

int cli_module_close(int, int cn, int handle) {
    return module_close(cn, handle);
}

int cli_module_copy(int quals, int cn, const char *src_name, const char *dst_name) {
    ko::module::CopyRequest rq;
    // A null name becomes empty text, since a C++ string must not be built from a null pointer.
    rq.src_name = src_name ? src_name : "";
    rq.dst_name = dst_name ? dst_name : "";
    // Keeps an omitted qualifier distinct from an explicit zero: `src-x 0` yields 0, while no
    // `src-x` yields nullopt.
    auto value = [quals](int q) {
        return (quals >> q) & 1 ? std::optional<int>(Qualifier[q].IntArg) : std::nullopt;
    };
    // The order in each axis is source start, count, destination start, maximum. It differs from
    // the signature, where dst comes before num, so keep the positions when editing.
    rq.x = {value(MCOPY_SRC_X), value(MCOPY_NUM_X), value(MCOPY_DST_X), value(MCOPY_MAX_X)};
    rq.y = {value(MCOPY_SRC_Y), value(MCOPY_NUM_Y), value(MCOPY_DST_Y), value(MCOPY_MAX_Y)};
    rq.t = {value(MCOPY_SRC_T), value(MCOPY_NUM_T), value(MCOPY_DST_T), value(MCOPY_MAX_T)};
    rq.transpose = (quals >> MCOPY_TRANSPOSE) & 1;
    // Level 2 is verbose, 0 quiet and 1 the default; verbose wins when both are given.
    rq.level = (quals >> MCOPY_VERBOSE) & 1 ? 2 : (quals >> MCOPY_QUIET) & 1 ? 0 : 1;
    // Assigned only when given, so that otherwise the request keeps the scale it was constructed
    // with.
    if ((quals >> MCOPY_SCALE) & 1) rq.scale = Qualifier[MCOPY_SCALE].DoubleArg;
    rq.add = (quals >> MCOPY_ADD) & 1;
    return ko::module::copy_module(cn, rq);
}

int cli_module_get_remote(int quals, int cn, const char *rname, const char *lname) {
    int client = -1;
    // The masked bits must equal one entry exactly. With none given the value is 0, and with adc-x
    // and adc-y together it is the two bits combined; neither matches an entry, so `client` stays
    // -1 and the command is refused.
    for (const QualClient &q : kSources)
        if ((quals & kSourceBits) == q.bit) client = q.client;
    if (client < 0) {
        sv_printf(cn, "! Must Supply one of adc-x adc-y lku-x lku-y corr motors user1 user2\n");
        return -1;
    }
    // Asking for both displays prints a message but does not end the command: `display` stays 0
    // and the call below is still made.
    int display = 0;
    if ((quals & Q_DISPLAY1D) && (quals & Q_DISPLAY2D))
        sv_printf(cn, "! Cannot display module as both 1D and 2D\n");
    else if (quals & Q_DISPLAY1D)
        display = 1;
    else if (quals & Q_DISPLAY2D)
        display = 2;
    // Without a local name, the remote name serves for both.
    return app_module_get_remote(0, cn, rname, lname ? lname : rname, client, display);
}
