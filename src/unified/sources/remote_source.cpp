// Remote data handles (see remote_source.h).

#include "unified/sources/remote_source.h"

#include "client/clients.h"
#include "common/string_printf.h"
#include "files/file_io.h"
#include "session_api/session_api.h"
#include "unified/handles/unified.h"

#include <array>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace {

// One remote path: the handle on the sub-server behind a local handle.
struct path_desc {
    // Kept at 0 or 1, because remote_paths_in_use adds these fields up to get its count.
    int used = 0;
    int rpath = -1;  // the remote unified handle
    int client = -1; // the sub-server index
    int size = 0;    // bytes per element
    // Points at one of the string literals from type_quals_of, so a slot has nothing to free when
    // it is reset.
    const char *type_quals = "";
};

std::array<path_desc, REMOTE_PATHS> paths;
// Guards `paths` and the use of the links by the operations.
std::mutex remote_mutex;

constexpr const char *kDescription = "Remote memory system image";

// The read qualifiers of an accepted remote type, null for any other.
const char *type_quals_of(int type) {
    switch (type) {
    case UNIF_LONG:
        return "long intel";
    case UNIF_FLOAT:
        return "float intel";
    case UNIF_DOUBLE:
        return "double intel";
    default:
        return nullptr;
    }
}

bool control_free(std::string_view text) {
    for (char c : text) {
        // The cast lets bytes from 0x80 up pass; where char is signed they would be negative and
        // fall under the 0x20 test.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return false;
    }
    return true;
}

// The slot of a valid path in use, else null after `message` (with the
// path) on the standard error stream.  Called with remote_mutex held.
path_desc *slot_of(int path, const char *message) {
    if (path < 0 || path >= REMOTE_PATHS || !paths[static_cast<std::size_t>(path)].used) {
        // The message itself is the format, so it must hold exactly one %d for the path.
        std::fprintf(stderr, message, path);
        return nullptr;
    }
    return &paths[static_cast<std::size_t>(path)];
}

constexpr const char *kInvalidPath = "Invalid local path passed to qm200 read %d\n";

// Drops the remote handle after a failed open. The reply is not looked at, since the callers
// already return -1 for an earlier error.
void close_remote(int cn, int client, int rpath) {
    send_wait(cn, client, ko::string_printf("close %d", rpath).c_str());
}

} // namespace

int unif_remote_open(int cn, int client, const char *open_string) {
    // A null string is treated as an empty one and refused below. A newline inside the string
    // could otherwise split it into two commands.
    const std::string_view open = open_string ? open_string : "";
    // The open string goes out as one command line.
    if (open.empty() || !control_free(open)) {
        sv_printf(cn, "! Remote open string is empty or holds a control character\n");
        return -1;
    }

    // A local slot is looked for before anything is sent, so a full table never leaves a remote
    // handle that must be closed again.
    int slot = -1;
    {
        std::lock_guard lock(remote_mutex);
        for (int i = 0; i < REMOTE_PATHS && slot < 0; ++i)
            if (!paths[static_cast<std::size_t>(i)].used) slot = i;
    }
    if (slot < 0) {
        sv_printf(cn, "! Sorry, no more remote paths available\n");
        return -1;
    }

    // Once this succeeds a handle is open on the sub-server, and each later failure has to send it
    // a close before returning.
    const int rpath = send_wait(cn, client, std::string(open).c_str());
    if (rpath < 0) {
        sv_printf(cn, "! Remote open '%s' returned and error\n", std::string(open).c_str());
        return -1;
    }
    std::array<int, 4> shape{};
    constexpr std::array<const char *, 4> queries = {"unif-get-nx %d", "unif-get-ny %d",
                                                     "unif-get-nt %d", "unif-get-type %d"};
    for (std::size_t i = 0; i < queries.size(); ++i) {
        const std::string query = ko::string_printf(queries[i], rpath);
        // The replies fill shape in the order nx, ny, nt, type. Only a negative reply counts as a
        // failure, so a size of zero is passed on to unified_open.
        shape[i] = send_wait(cn, client, query.c_str());
        if (shape[i] < 0) {
            sv_printf(cn, "! Error executing '%s'\n", query.c_str());
            close_remote(cn, client, rpath);
            return -1;
        }
    }
    const int type = shape[3];
    // A type this server cannot read leaves nothing open.
    const char *type_quals = type_quals_of(type);
    if (!type_quals) {
        sv_printf(cn, "! ERROR: Unknow remote data module type %d\n", type);
        close_remote(cn, client, rpath);
        return -1;
    }

    {
        std::lock_guard lock(remote_mutex);
        // The type indexes bytesizeof only after type_quals_of has accepted it. The slot is filled
        // before unified_open, because the operations handed over there find the remote handle
        // through it.
        paths[static_cast<std::size_t>(slot)] =
            path_desc{1, rpath, client, bytesizeof[static_cast<std::size_t>(type)], type_quals};
    }
    const int handle =
        unified_open(cn, slot, static_cast<unsigned>(shape[0]), static_cast<unsigned>(shape[1]),
                     static_cast<unsigned>(shape[2]), type, kDescription, remote_read, remote_close,
                     nullptr, nullptr, nullptr, remote_clear, remote_enable, remote_disable);
    if (handle < 0) {
        sv_printf(cn, "! Unified open return error\n");
        close_remote(cn, client, rpath);
        std::lock_guard lock(remote_mutex);
        paths[static_cast<std::size_t>(slot)] = path_desc{};
        return -1;
    }
    {
        std::lock_guard lock(remote_mutex);
        // Takes the element size the unified layer reports for the new handle; remote_read
        // multiplies by it to know how many bytes to expect.
        paths[static_cast<std::size_t>(slot)].size = unified_get_bsize(handle);
    }
    return handle;
}

int remote_read(int path, void *to, int x, int y, int t, int dx, int dy, int dt) {
    std::lock_guard lock(remote_mutex);
    const path_desc *p = slot_of(path, kInvalidPath);
    if (!p) return -1;
    // clients_get_data takes the count as an int, hence the limit of INT_MAX. With 4-byte elements
    // a region of 1024 x 1024 x 511 passes, while 512 frames make 2147483648 bytes, one more than
    // the limit, and are refused before anything is sent.
    const std::uint64_t bytes = std::uint64_t{static_cast<std::uint32_t>(p->size)} *
                                static_cast<std::uint32_t>(dx) * static_cast<std::uint32_t>(dy) *
                                static_cast<std::uint32_t>(dt);
    if (dx < 0 || dy < 0 || dt < 0 || bytes > INT_MAX) {
        std::fprintf(stderr, "remote read: region of %llu bytes is too large\n",
                     static_cast<unsigned long long>(bytes));
        return -1;
    }
    // The data port has to be ready before the command goes out, because the sub-server answers
    // the read through it.
    if (clients_init_data(-1, p->client) < 0) {
        std::fprintf(stderr, "remote read: cannot set up the data port\n");
        return -1;
    }
    // For frame 5 of a 128 x 128 long source with remote handle 3 the line is "read 0 0 5 128 128
    // 1 from 3 long intel".
    const std::string line = ko::string_printf("read %d %d %d %d %d %d from %d %s", x, y, t, dx, dy,
                                               dt, p->rpath, p->type_quals);
    // Sent without waiting: the data must be taken off the data port before the reply to the
    // command is collected by wait_for.
    if (send_nowait(-1, p->client, line.c_str()) < 0) {
        std::fprintf(stderr, "remote read returned error from client\n");
        return -1;
    }
    // Every byte must arrive; the read's result is collected in any case so
    // that the link stays in step.
    const int got = clients_get_data(-1, p->client, to, static_cast<int>(bytes));
    if (wait_for(-1, p->client) < 0) {
        std::fprintf(stderr, "remote read returned error from client when transfering data\n");
        return -1;
    }
    if (got < 0) {
        std::fprintf(stderr, "remote read: not all data arrived from client\n");
        return -1;
    }
    return 0;
}

void remote_close(int path, int) {
    int client = -1, rpath = -1;
    std::lock_guard lock(remote_mutex);
    if (path < 0 || path >= REMOTE_PATHS) {
        std::fprintf(stderr, "! qm200 close passed invalid local path\n");
        return;
    }
    path_desc &p = paths[static_cast<std::size_t>(path)];
    // A slot that is already free is passed over silently, so a repeated close sends nothing to
    // the sub-server.
    if (!p.used) return;
    client = p.client;
    rpath = p.rpath;
    // The slot is freed before the close is sent, so it can be used again even when the sub-server
    // reports an error. The client and handle were copied out first for that reason.
    p = path_desc{};
    if (send_wait(-1, client, ko::string_printf("close %d", rpath).c_str()) < 0)
        std::fprintf(stderr, "! Error closing read handle\n");
}

int remote_clear(int path, int x, int y, int t, int dx, int dy, int dt) {
    std::lock_guard lock(remote_mutex);
    const path_desc *p = slot_of(path, kInvalidPath);
    if (!p) return -1;
    // The remote handle comes first here, unlike in the read command, where it follows the region.
    // The sub-server's reply is returned as it is.
    return send_wait(
        -1, p->client,
        ko::string_printf("clear %d %d %d %d %d %d %d", p->rpath, x, y, t, dx, dy, dt).c_str());
}

int remote_enable(int path) {
    std::lock_guard lock(remote_mutex);
    const path_desc *p = slot_of(path, kInvalidPath);
    if (!p) return -1;
    return send_wait(-1, p->client, ko::string_printf("enable %d", p->rpath).c_str());
}

int remote_disable(int path) {
    std::lock_guard lock(remote_mutex);
    const path_desc *p = slot_of(path, kInvalidPath);
    if (!p) return -1;
    return send_wait(-1, p->client, ko::string_printf("disable %d", p->rpath).c_str());
}

int remote_paths_in_use() {
    std::lock_guard lock(remote_mutex);
    int n = 0;
    for (const path_desc &p : paths) n += p.used;
    return n;
}
