// module get-remote: a copy of another server's module (see
// module_get_remote.h).

#include "unified/module/module_get_remote.h"

#include "client/clients.h"
#include "client/vyld_forward.h"
#include "common/string_printf.h"
#include "files/file_io.h"
#include "session_api/session_api.h"
#include "unified/handles/unif_types.h"
#include "unified/module/app_module.h"
#include "unified/module/module_handle.h"

#include <array>
#include <climits>
#include <cstdint>
#include <string>

using ko::module::ModuleLink;

namespace {

// A remote type this server copies: the local module's `data_float`
// selector, element size and the read words.
struct RemoteType {
    int data_float;
    int size;
    const char *read_words;
};
bool remote_type(int type, RemoteType &out) {
    switch (type) {
    case UNIF_FLOAT:
        out = {1, 4, "float intel"};
        return true;
    case UNIF_DOUBLE:
        out = {2, 8, "double intel"};
        return true;
    case UNIF_LONG:
        out = {0, 4, "long intel"};
        return true;
    default:
        return false;
    }
}

// The part of the copy between opening and closing the remote handle h:
// true when the local module holds every byte of the remote frame.
bool copy_frame(int cn, int client, int h, const char *lname) {
    const int nx = send_wait(cn, client, ko::string_printf("unif-get-nx %d", h).c_str());
    const int ny = send_wait(cn, client, ko::string_printf("unif-get-ny %d", h).c_str());
    const int type = send_wait(cn, client, ko::string_printf("unif-get-type %d", h).c_str());
    // An empty shape is refused too: the remote read of it would never
    // open the data connection.
    if (nx <= 0 || ny <= 0 || type < 0) {
        sv_printf(cn, "! Error getting info on remote module\n");
        return false;
    }
    RemoteType rt{};
    if (!remote_type(type, rt)) {
        sv_printf(cn, "! ERROR: Unknow remote data module type %d\n", type);
        return false;
    }
    const std::uint64_t bytes = std::uint64_t{static_cast<std::uint32_t>(nx)} *
                                static_cast<std::uint32_t>(ny) *
                                static_cast<std::uint32_t>(rt.size);
    mh_com *head = nullptr;
    MOD_IMAGE *mod = bytes > INT_MAX
                         ? nullptr
                         : app_mkmod_head(cn, lname, nx, ny, "X", "Y", rt.data_float, &head);
    ModuleLink link;
    if (mod) link.adopt(head, mod);
    std::string why;
    const auto view = mod ? ko::module::view_module(link.mod(), lname, &why) : std::nullopt;
    if (!view || view->three_d || view->nx != nx || view->ny != ny || view->es != rt.size) {
        sv_printf(cn, "! Cannot make local module\n");
        return false;
    }
    if (send_nowait(
            cn, client,
            ko::string_printf("read 0 0 0 %d %d 1 from %d %s", nx, ny, h, rt.read_words).c_str()) <
        0) {
        sv_printf(cn, "! read returned error from client\n");
        return false;
    }
    // The data go straight into the module, under the guard: a module cut
    // short meanwhile is a refusal, not a fault.
    int got = -1;
    why = view->touch(
        view->data_offset, static_cast<std::int64_t>(bytes), [&](const ko::module::ModuleBytes &b) {
            got = clients_get_data(cn, client, b.at(0, 0, 0), static_cast<int>(bytes));
        });
    if (wait_for(cn, client) < 0) {
        sv_printf(cn, "! read returned error from client when transfering data\n");
        return false;
    }
    if (!why.empty()) {
        sv_printf(cn, "! %s\n", why.c_str());
        return false;
    }
    // A data connection that ended early has already been reported.
    return got == 0;
}

} // namespace

int app_module_get_remote(int, int cn, const char *rname, const char *lname, int client,
                          int display) {
    // Both names go into remote command lines between quotes.
    if (!ko::module::check_module_name(cn, rname) || !ko::module::check_module_name(cn, lname))
        return -1;
    clients_init_data(cn, client);
    const int h =
        send_wait(cn, client, ko::string_printf("module open '%s' header", rname).c_str());
    if (h < 0) {
        sv_printf(cn, "! Cannot open handle to module\n");
        return -1;
    }
    const bool copied = copy_frame(cn, client, h, lname);
    const int closed = send_wait(cn, client, ko::string_printf("module close %d", h).c_str());
    if (!copied) return -1;
    if (closed < 0) {
        sv_printf(cn, "! close returned error\n");
        return -1;
    }
    if (display != 0 && (vyld_enabled & VYLD_DISPLAY))
        send_wait(cn, CLIENT_VYLD,
                  ko::string_printf("module open '%s' display%dd", lname, display).c_str());
    return 0;
}
