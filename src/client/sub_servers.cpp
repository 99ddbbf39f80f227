// The shared pieces of the sub-server tables (see sub_servers.h).

#include "client/sub_servers.h"

#include "client/client.h"
#include "client/inifile.h"
#include "common/peer_deadline.h"
#include "common/user_file.h"
#include "session_api/session_api.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <vector>

namespace ko {

namespace {

constexpr std::array<const char *, 2> configfile = {"ko.clients.ini", "/etc/ko.clients.ini"};

// The first regular file of `configfile` (a FIFO or a device of that name
// never holds the start-up): its name and text, or null.
const char *find_config(std::string &text) {
    for (const char *f : configfile) {
        std::string why;
        if (read_regular_file(f, text, why)) return f;
    }
    return nullptr;
}

} // namespace

int load_sub_servers(std::span<SubServer> rows, std::span<const SubServer> defaults,
                     std::span<const char *const> keys, void (*say)(const char *line)) {
    const std::size_t n = std::min({rows.size(), defaults.size(), keys.size()});
    std::vector<ini_values> values(n);
    std::vector<INIF> table(n + 1);
    for (std::size_t i = 0; i < n; ++i) table[i] = INIF{keys[i], "%s %d", &values[i], 0, {}};
    if (ini_select(table.data()) != 0) return -1;
    // The table ends with this call: the reader holds it no longer.
    struct Deselect {
        ~Deselect() { ini_select(nullptr); }
    } deselect;
    std::copy_n(defaults.begin(), n, rows.begin());

    std::string text;
    const char *name = find_config(text);
    if (!name) {
        say("Sub-server configuration file not in:\n");
        for (const char *f : configfile) say(("    " + std::string(f) + "\n").c_str());
        say("Loading default configuration instead.\n");
        return 0;
    }
    say(("Configuring sub-servers from file " + std::string(name) + ".\n").c_str());
    // Pieces of at most 255 characters, line end included.
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        end = std::min(end, at + 255);
        const int r = ini_read(std::string_view(text).substr(at, end - at), 1);
        at = end;
        if (r == -1 || r >= static_cast<int>(n)) {
            std::fprintf(stderr, "Error in ini-file %s at line %d.\n", name, ini_line_number());
            return -1;
        }
        if (r >= 0) {
            const ini_values &v = values[static_cast<std::size_t>(r)];
            rows[static_cast<std::size_t>(r)].host = std::get<std::string>(v.at(0));
            rows[static_cast<std::size_t>(r)].port = std::get<int>(v.at(1));
        }
    }
    return 0;
}

namespace {

// Waits until the data connection fd can take or give the next bytes:
// false with errno ETIMEDOUT, ECANCELED or the connection's error.
bool data_wait(int fd, short events) {
    return wait_ready(fd, events, PeerDeadline((cln_reply_timeout_ms() + 999) / 1000),
                      sv_should_stop, -1, ECANCELED);
}

// Moves num bytes with `io` (a recv or a send that does not block).
template <class Io> DataMoved transfer(int fd, std::size_t num, short events, Io io) {
    DataMoved moved;
    while (moved.bytes < num) {
        const ssize_t n = io(moved.bytes, num - moved.bytes);
        if (n > 0) {
            moved.bytes += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) break;
        if ((errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) && data_wait(fd, events))
            continue;
        moved.error = errno != 0 ? errno : EIO;
        break;
    }
    return moved;
}

} // namespace

DataMoved receive_data(int fd, void *buffer, std::size_t num) {
    auto *p = static_cast<char *>(buffer);
    return transfer(fd, num, POLLIN, [&](std::size_t done, std::size_t left) {
        return ::recv(fd, p + done, left, MSG_DONTWAIT);
    });
}

DataMoved send_data(int fd, const void *buffer, std::size_t num) {
    const auto *p = static_cast<const char *>(buffer);
    return transfer(fd, num, POLLOUT, [&](std::size_t done, std::size_t left) {
        return ::send(fd, p + done, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    });
}

} // namespace ko
