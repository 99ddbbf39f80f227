/*
 * Collects in memory what code prints to a session, so that a test can read it back. The state
 * sits in one map keyed by session number and guarded by one mutex: the ko_test functions prepare
 * or read it, the sv_ functions act on it. Formatted printing ends in sv_writeln, which appends to
 * the session's text. The data connection is a real TCP socket to a loopback port, opened on
 * demand. Calls such as forking or including a file just return fixed answers.
 */
#include "ko_test/fake_session.h"

#include "session_api/session_api.h"

#include "common/session_io.h"
#include "common/stop_question.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

// A count rather than a flag: a value above zero means stop.
std::atomic<int> sv_quit{0};

bool sv_should_stop() {
    return sv_quit.load() > 0;
}

// The libraries below the language (the FTP client, the hardware
// library) ask the stop question; this provider answers it on the thread
// that starts the program (the tests' main thread).
[[maybe_unused]] static const bool stop_question_installed =
    (ko::install_stop_question(sv_should_stop), true);
int sv_break_include = 0;

namespace {
// For both data_port and data, -1 means not set: no port chosen, no connection open.
struct FakeSession {
    std::string out;
    int radix = 10;
    int data_port = -1;
    int data = -1;
    ko::OutputStall data_stall; // as the real providers: a client that stops reading fails the send
    std::deque<std::string> input; // lines sv_getline hands out
};
// Not recursive: a function that holds it must not call another one that locks, which is why
// sv_data_open reads the socket field directly instead of asking sv_get_data_sock.
std::mutex g_mutex;
std::map<int, FakeSession> g_sessions;
// The caller must hold g_mutex. An unknown number gets a new entry with the defaults, so reading
// the output of an unused session gives an empty text.
FakeSession &session(int cn) {
    return g_sessions[cn];
}
} // namespace

namespace ko_test {
std::string session_output(int cn) {
    std::lock_guard lock(g_mutex);
    return session(cn).out;
}
void clear_session_output(int cn) {
    std::lock_guard lock(g_mutex);
    if (cn < 0) {
        // Clears the text alone; radix, pending input and data connection stay as they are.
        for (auto &[k, s] : g_sessions) s.out.clear();
    } else {
        session(cn).out.clear();
    }
}
std::string take_session_output(int cn) {
    std::lock_guard lock(g_mutex);
    return std::exchange(session(cn).out, std::string());
}
void set_fake_radix(int cn, int radix) {
    std::lock_guard lock(g_mutex);
    session(cn).radix = radix;
}
void set_fake_input(int cn, std::vector<std::string> lines) {
    std::lock_guard lock(g_mutex);
    // Replaces lines that were not yet read instead of adding to them.
    session(cn).input.assign(lines.begin(), lines.end());
}
void set_fake_data_port(int cn, int port) {
    std::lock_guard lock(g_mutex);
    session(cn).data_port = port;
}
} // namespace ko_test

int sv_vprintf(int cn, const char *format, va_list ap) {
    va_list copy;
    // A va_list can be walked only once, so the measuring pass uses a copy and the printing pass
    // uses ap.
    va_copy(copy, ap);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) return n;
    // One byte more than n for the terminating null, which vsnprintf writes but the session's text
    // does not get.
    std::vector<char> buf(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), format, ap);
    sv_writeln(cn, buf.data(), static_cast<std::size_t>(n));
    return n;
}

int sv_printf(int cn, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = sv_vprintf(cn, format, ap);
    va_end(ap);
    return n;
}

// Appends the bytes as given and adds no line end.
int sv_writeln(int cn, const char *buffer, std::size_t length) {
    std::lock_guard lock(g_mutex);
    session(cn).out.append(buffer, length);
    return static_cast<int>(length);
}

int sv_write(int cn, const void *buffer, std::size_t length) {
    std::lock_guard lock(g_mutex);
    session(cn).out.append(static_cast<const char *>(buffer), length);
    return static_cast<int>(length);
}

int sv_timebar(int cn, int done, int outoff, const char *message) {
    return sv_printf(cn, "@ %d %d '%s'\n", done, outoff, message ? message : "");
}
void sv_prerr(int cn, int errcode) {
    sv_printf(cn, "! ERRNO = %d\n", errcode);
}
void sv_display_server_status(int cn) {
    sv_printf(cn, "# Not connected to the network.\n");
}
int sv_fork_command(int, const char *) {
    return -1;
}
int sv_fork_argv(int, const char *const[]) {
    return -1;
}
int sv_wait_retry(int) {
    return -1;
}
// Hands out one queued line per call and null once none are left. The length includes the
// terminator: with len 5 the line "status" arrives as "stat", and the rest is dropped because the
// whole line has left the queue.
char *sv_getline(int cn, char *buffer, int len) {
    std::lock_guard lock(g_mutex);
    auto &input = session(cn).input;
    if (input.empty() || len <= 0) return nullptr;
    const std::string line = std::move(input.front());
    input.pop_front();
    const std::size_t n = std::min(line.size(), static_cast<std::size_t>(len - 1));
    std::memcpy(buffer, line.data(), n);
    buffer[n] = '\0';
    return buffer;
}
char *sv_getline_top(int, char *, int) {
    return nullptr;
}
int sv_getc(int) {
    return -1;
}
long sv_lseek(int, long, int) {
    return -1;
}
int sv_get_include_lvl(int) {
    return 0;
}
int sv_include_file(int, int, int, int, int, int) {
    return -1;
}
void sv_set_radix(int cn, int radix) {
    // Other values are ignored and the old radix stays.
    if (radix == 2 || radix == 10 || radix == 16) ko_test::set_fake_radix(cn, radix);
}
int sv_get_radix(int cn) {
    std::lock_guard lock(g_mutex);
    return session(cn).radix;
}
void sv_set_echo(int, int) {}
void sv_get_hostname(int, char *name_return, std::size_t size) {
    if (size > 0) std::snprintf(name_return, size, "%s", "127.0.0.1");
}

void sv_data_setport(int cn, int port) {
    // An open socket would be returned by sv_data_open whatever the port, so the old connection
    // has to go before a new port can take effect. Both calls lock for themselves.
    sv_data_close(cn);
    ko_test::set_fake_data_port(cn, port);
}
// Connects on the first call and returns the same socket until it is closed; -1 when no port was
// set or the connection fails.
int sv_data_open(int cn) {
    std::lock_guard lock(g_mutex);
    auto &s = session(cn);
    if (s.data >= 0) return s.data;
    if (s.data_port < 0) return -1;
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(s.data_port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    s.data = fd;
    return fd;
}
int sv_data_write(int cn, const void *data, int length) {
    int fd = sv_get_data_sock(cn);
    if (fd < 0) return -1;
    if (length < 0) return -1;
    // The stall state is copied out and stored back afterwards so that the send runs without the
    // lock; a slow reader then does not block other threads that print.
    ko::OutputStall stall;
    {
        std::lock_guard lock(g_mutex);
        stall = session(cn).data_stall;
    }
    const bool sent = ko::send_block(fd, static_cast<const char *>(data),
                                     static_cast<std::size_t>(length), stall);
    std::lock_guard lock(g_mutex);
    session(cn).data_stall = stall;
    return sent ? length : -1;
}
int sv_data_read(int cn, void *data, int length) {
    int fd = sv_get_data_sock(cn);
    if (fd < 0) return -1;
    // Gives 0 when the peer has closed the connection and -1 on an error.
    return static_cast<int>(::recv(fd, data, static_cast<std::size_t>(length), 0));
}
int sv_get_data_sock(int cn) {
    std::lock_guard lock(g_mutex);
    return session(cn).data;
}
void sv_data_close(int cn) {
    std::lock_guard lock(g_mutex);
    auto &s = session(cn);
    if (s.data >= 0) {
        ::shutdown(s.data, SHUT_RDWR);
        ::close(s.data);
    }
    // Makes a second close do nothing and lets the next sv_data_open connect again, since the port
    // is kept.
    s.data = -1;
}
void sv_data_abort(int cn) {
    sv_data_close(cn);
}
int sv_signal(int, int, int) {
    return 0;
}
int sv_release(int, int) {
    return 0;
}
void sv_disconnect_client(int) {}
void sv_stop_server() {}
// The stand-in sessions have no socket: nothing to watch for input.
int sv_input_fd(int) {
    return -1;
}
int sv_input_buffered(int) {
    return 0;
}
