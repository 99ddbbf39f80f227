// vyld's table of other command servers (see clients.h).

#include "vyld/remote/clients.h"

#include "client/client.h"
#include "client/inifile.h"
#include "common/peer_deadline.h"
#include "common/string_printf.h"
#include "common/unique_fd.h"
#include "common/user_file.h"
#include "lang/session_api.h"
#include "vyld/remote/remote_window.h"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// One server description.
struct cconfig_t {
    std::string name; // display name: messages, tab label, image titles
    std::string host;
    int port = 0;
};

// Every built-in row uses the workstation the program runs on.
constexpr const char *DEFAULT_HOST = "localhost";

const std::array<cconfig_t, VY_MAX_CLIENTS> defaultconfig = {{
    {"Look-Up Board for X", DEFAULT_HOST, 1974},
    {"Look-Up Board for Y", DEFAULT_HOST, 1974},
    {"Correlator", DEFAULT_HOST, 1976},
    {"ADC Boards for X", DEFAULT_HOST, 1978},
    {"ADC Boards for Y", DEFAULT_HOST, 1978},
    {"PXR server", DEFAULT_HOST, 1972},
    {"Zevuzor discriminator0", DEFAULT_HOST, 1972},
    {},
    {},
    {},
}};
constexpr int NUM_CONFIGURED = 7;

std::array<cconfig_t, VY_MAX_CLIENTS> clientconfig = defaultconfig;

constexpr std::array<const char *, 2> configfile = {"ko.clients.ini", "/etc/ko.clients.ini"};

// The ini records: one per configured row, a host and a port.
std::array<ini_values, NUM_CONFIGURED> cfgrtn;
std::array<INIF, NUM_CONFIGURED + 1> configinif = {{
    {"lux", "%s %d", &cfgrtn[0]},
    {"luy", "%s %d", &cfgrtn[1]},
    {"corr", "%s %d", &cfgrtn[2]},
    {"adcx", "%s %d", &cfgrtn[3]},
    {"adcy", "%s %d", &cfgrtn[4]},
    {"pxr", "%s %d", &cfgrtn[5]},
    {"zevuzor0", "%s %d", &cfgrtn[6]},
    {},
}};

struct client_struct {
    int connected = 0;
    int sn = -1;
    RemoteTab *rtab = nullptr;
    std::vector<MessageList> messages;
    int save_messages = 0;
    std::string last_error; // the client library's last error on the connection
    // While the data port is set up: a library error is kept in last_error
    // and said in the one line of that failure (connected_to).
    bool setting_up = false;
};
std::array<client_struct, VY_MAX_CLIENTS> client;

bool in_range(int code) {
    return code >= 0 && code < VY_MAX_CLIENTS;
}
client_struct &slot(int code) {
    return client[static_cast<std::size_t>(code)];
}
cconfig_t &config(int code) {
    return clientconfig[static_cast<std::size_t>(code)];
}

// A line for the slot's tab; a slot without one prints it instead.
void log_line(int code, int cls, const char *format, const char *text) {
    client_struct &c = slot(code);
    if (c.rtab)
        remote_win_printf(c.rtab, cls, format, text);
    else
        std::printf(format, text);
}

// A failure of the slot's connection: printed, and shown in the slot's
// tab (when it has one) as an error line, so that the window says why.
void report(int code, const std::string &text) {
    std::printf("%s", text.c_str());
    if (RemoteTab *t = slot(code).rtab) remote_win_printf(t, 1, "%s", text.c_str());
}

// Whether the server has closed the slot's connection (its end of input
// is waiting to be read).
bool peer_closed(int sn) {
    const int fd = cln_socket(sn);
    if (fd < 0) return true;
    char b;
    const ssize_t r = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void save_message(int code, int type, const char *text) {
    client_struct &c = slot(code);
    if (c.save_messages != 1) return;
    try {
        c.messages.push_back({text, type});
    } catch (const std::bad_alloc &) {
        std::printf("Out of memory saving messages\n");
    }
}

// Calls f(code) for every connected slot on client-library connection sn.
template <class F> bool for_each_on(int sn, F f) {
    bool found = false;
    for (int code = 0; code < VY_MAX_CLIENTS; ++code) {
        if (slot(code).connected && slot(code).sn == sn) {
            found = true;
            f(code);
        }
    }
    return found;
}

void errmsg(int sn, const char *text) {
    const bool found = for_each_on(sn, [&](int code) {
        log_line(code, 1, "! - %s\n", text);
        save_message(code, 1, text);
    });
    if (!found) std::fprintf(stderr, "Error message from unknown client #%d:\n    %s\n", sn, text);
}

void debugmsg(int sn, const char *text) {
    for_each_on(sn, [&](int code) {
        log_line(code, 2, "# - %s\n", text);
        save_message(code, 2, text);
    });
}

void timebar(int sn, int done, int outoff, const char *msg) {
    for_each_on(sn, [&](int code) {
        const std::string line = ko::string_printf("%g  %s", done * 100.0 / outoff, msg);
        log_line(code, 3, "@ - %s\n", line.c_str());
    });
}

void errors(int sn, const char *text, int fatal) {
    const char *insert = fatal ? " (fatal)" : "";
    const bool found = for_each_on(sn, [&](int code) {
        if (!slot(code).setting_up)
            report(code, std::string("! Client library") + insert + ": " + text + "\n");
        slot(code).last_error = text;
        if (fatal) disconnect_from(code);
    });
    if (!found)
        std::fprintf(stderr, "Library error message%s generated by client #%d:\n    %s\n", insert,
                     sn, text);
}

// Waits up to the client library's reply time for the data socket, and no
// longer than the command runs (^C, its client gone): an interrupt does
// not begin the wait again.
bool wait_data(int fd, short events) {
    switch (ko::wait_peer(fd, events, ko::PeerDeadline((CLN_REPLY_TIMEOUT_MS + 999) / 1000),
                          sv_should_stop)) {
    case ko::PeerWait::ready:
        return true;
    case ko::PeerWait::timeout:
        errno = ETIMEDOUT;
        return false;
    case ko::PeerWait::stopped:
        errno = ECANCELED;
        return false;
    case ko::PeerWait::error:
        return false;
    }
    return false;
}

} // namespace

void clients_init() {
    static bool done = false;
    if (done) return;
    done = true;
    cln_init(errmsg, debugmsg, timebar, errors);
    if (load_config() != 0) std::exit(1);
    for (client_struct &c : client) c = client_struct{};
}

int load_config() {
    if (ini_select(configinif.data()) != 0) return -1;
    // A regular file only: a FIFO or a device of that name never holds the
    // start-up.
    std::istringstream in;
    const char *name = nullptr;
    for (const char *f : configfile) {
        std::string text, why;
        if (ko::read_regular_file(f, text, why)) {
            in.str(text);
            name = f;
            break;
        }
    }
    clientconfig = defaultconfig;
    if (!name) {
        std::printf("Sub-server configuration file not in:\n");
        for (const char *f : configfile) std::printf("    %s\n", f);
        std::printf("Loading default configuration instead.\n");
        return 0;
    }
    std::printf("Configuring sub-servers from file %s.\n", name);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const int r = ini_read(line, 0);
        if (r == -2) continue;
        if (r < 0 || r >= NUM_CONFIGURED) {
            std::fprintf(stderr, "Error in ini-file %s at line %d.\n", name, number);
            return -1;
        }
        const ini_values &v = cfgrtn[static_cast<std::size_t>(r)];
        config(r).host = std::get<std::string>(v.at(0));
        config(r).port = std::get<int>(v.at(1));
    }
    return 0;
}

int client_take(const char *name, const char *host, int port) {
    int code = -1;
    for (int i = 0; i < VY_MAX_CLIENTS && code < 0; ++i)
        if (!config(i).host.empty() && config(i).host == host && config(i).port == port) code = i;
    // A slot with a tab in the Remote Servers window belongs to its server
    // for good, connected or not: its tab's label and commands name it.
    for (int i = 0; i < VY_MAX_CLIENTS && code < 0; ++i)
        if (!slot(i).connected && !slot(i).rtab) code = i;
    if (code < 0) {
        std::printf("Too many clients, please tidy up\n");
        return -1;
    }
    if (slot(code).connected || slot(code).rtab) return code;
    config(code) = {name ? name : "", host ? host : "", port};
    return code;
}

int client_define(const char *name, const char *host, int port) {
    const int code = client_take(name, host, port);
    if (code < 0 || slot(code).connected) return code;
    const int r = connected_to(code);
    if (r < 0) return r;
    std::printf("Defining new client=%d\n", code);
    return code;
}

const char *clients_get_name(int code) {
    return in_range(code) ? config(code).name.c_str() : nullptr;
}
const char *clients_get_host(int code) {
    return in_range(code) ? config(code).host.c_str() : nullptr;
}
int clients_get_port(int code) {
    return in_range(code) ? config(code).port : 0;
}
const char *name_of(int code) {
    return config(code).name.c_str();
}

int clients_set_window(int code, RemoteTab *rtab) {
    if (!in_range(code)) return -1;
    slot(code).rtab = rtab;
    return 0;
}

int connected_to(int code) {
    if (!in_range(code)) return 0;
    client_struct &c = slot(code);
    if (c.connected) return 1;
    const cconfig_t &cf = config(code);
    const int sn = cln_connect(cf.host.c_str(), cf.port);
    if (sn < 0) {
        const int e = errno;
        report(code, ko::string_printf(
                         "! Can't connect to %s on %s port %d.\n! OS-9 error code: %d.\n! %s.\n",
                         cf.name.c_str(), cf.host.c_str(), cf.port, e, std::strerror(e)));
        return 0;
    }
    c.connected = 1;
    c.sn = sn;
    c.save_messages = 0;
    c.messages.clear();
    c.last_error.clear();
    std::printf("# Connected to %s on %s port %d.\n", cf.name.c_str(), cf.host.c_str(), cf.port);
    c.setting_up = true;
    const int data_port = cln_init_data_port(sn);
    c.setting_up = false;
    if (data_port >= 0) return 1;
    // One line names the server and the reason: the server went, or what
    // the client library saw.
    const bool closed = !c.connected || peer_closed(sn);
    const std::string why = closed                  ? "the server closed the connection"
                            : !c.last_error.empty() ? c.last_error
                                                    : "its set-up failed";
    report(code, "! No data port with " + cf.name + ": " + why + ".\n");
    // A connection the server has closed is over; one that stays silent
    // is kept, as the next command's wait for a prompt tells.
    if (c.connected && closed) disconnect_from(code);
    return -1;
}

namespace {

// The line that refuses a command the server cannot be sent.
void refuse(int code, const char *command) {
    report(code, std::string("! '") + command + "' not sent: no connection to " +
                     config(code).name + ".\n");
}

} // namespace

int send_nowait(int code, const char *command) {
    if (!in_range(code)) return -1;
    // A data-port failure does not stop the command, unless the connection
    // went with it.
    if (connected_to(code) == 0 || !slot(code).connected) {
        refuse(code, command);
        return -1;
    }
    client_struct &c = slot(code);
    if (cln_wait_prompt(c.sn) != 0) {
        // A wait given up has its own line already.
        if (!cln_gave_up(c.sn))
            report(code, "! Time-out before client sent a prompt. Disconnecting.\n");
        disconnect_from(code);
        refuse(code, command);
        return -1;
    }
    if (cln_cmd_printf(c.sn, "%s\n", command) != 0) {
        refuse(code, command);
        return -1;
    }
    log_line(code, 0, "%s\n", command);
    return 0;
}

int send_wait(int code, const char *command) {
    if (send_nowait(code, command) != 0) return -1;
    int reply = 0;
    const int r = cln_wait_response(slot(code).sn, &reply);
    if (r != 0) return r;
    char text[32];
    std::snprintf(text, sizeof text, "%d", reply);
    log_line(code, 4, "* %s\n", text);
    return reply;
}

int wait_for(int code) {
    if (connected_to(code) == 0) return -1;
    int reply = 0;
    if (cln_wait_response(slot(code).sn, &reply) < 0) return -1;
    char text[32];
    std::snprintf(text, sizeof text, "%d", reply);
    log_line(code, 4, "* %s\n", text);
    return reply;
}

void disconnect_from(int code) {
    if (!in_range(code) || !slot(code).connected) return;
    cln_disconnect(slot(code).sn);
    slot(code).connected = 0;
    const std::string text = "# Disconnected from " + config(code).name + ".\n";
    std::printf("%s", text.c_str());
    if (RemoteTab *t = slot(code).rtab) remote_win_printf(t, 2, "%s", text.c_str());
}

int clients_get_data(int code, void *buffer, int num, int *received) {
    if (received) *received = 0;
    if (num <= 0) return 0;
    ko::unique_fd fd(in_range(code) && slot(code).connected ? cln_accept(slot(code).sn) : -1);
    if (!fd) {
        std::printf("! Couldn't open data port.\n");
        return -1;
    }
    auto *p = static_cast<char *>(buffer);
    int got = 0;
    ssize_t r = 1;
    while (got < num) {
        r = wait_data(fd.get(), POLLIN) ? ::recv(fd.get(), p + got, num - got, 0) : -1;
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<int>(r);
    }
    if (received) *received = got;
    if (r < 0) {
        std::printf("! client_get_data: Read error, errno = %d\n", errno);
        return -1;
    }
    return 0;
}

int clients_send_data(int code, const void *buffer, int num) {
    if (num <= 0) return 0;
    ko::unique_fd fd(in_range(code) && slot(code).connected ? cln_accept(slot(code).sn) : -1);
    if (!fd) {
        std::printf("! Couldn't open data port.\n");
        return -1;
    }
    const auto *p = static_cast<const char *>(buffer);
    int sent = 0;
    ssize_t r = 1;
    while (sent < num) {
        r = wait_data(fd.get(), POLLOUT) ? ::send(fd.get(), p + sent, num - sent, MSG_NOSIGNAL)
                                         : -1;
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        sent += static_cast<int>(r);
    }
    const int e = errno;
    ::shutdown(fd.get(), SHUT_RDWR);
    if (r < 0) {
        std::printf("! client_send_data: Write error, errno = %d\n", e);
        return -1;
    }
    return 0;
}

int clients_printf(int code, const char *format, ...) {
    if (connected_to(code) == 0) return -1;
    char line[1024];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof line) {
        std::printf("! Command line of %d characters is too long (at most %zu)\n", n,
                    sizeof line - 1);
        return -1;
    }
    return cln_cmd_printf(slot(code).sn, "%s\n", line) == 0 ? 0 : -1;
}

int clients_save_messages(int code) {
    if (connected_to(code) == 0) return -1;
    slot(code).messages.clear();
    slot(code).save_messages = 1;
    return 0;
}

int clients_stop_messages(int code) {
    if (in_range(code)) slot(code).save_messages = 0;
    return 0;
}

const std::vector<MessageList> &clients_get_messages(int code) {
    return slot(code).messages;
}

int clients_free_messages(int code) {
    if (!in_range(code)) return 0;
    slot(code).messages.clear();
    slot(code).messages.shrink_to_fit();
    slot(code).save_messages = 0;
    return 0;
}
