// The session API of ko.server: output, input, settings, the reverse data
// port and signals of a session.

#include "session_api/session_api.h"

#include "common/peer_deadline.h"
#include "common/relayed_run.h"
#include "common/string_printf.h"
#include "session/editor.h"
#include "session/server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

std::atomic<int> sv_quit{0};
int sv_break_include = 0;

namespace {

// Guards output to the standard output for a negative session number.
std::mutex stdout_mutex;

// The progress wheel of terminal progress lines (turned by workers of
// several threads at once).
constexpr char wheel[] = "-\\|/-\\|/";
std::atomic<unsigned> wheel_index{0};

bool in_range(int cn) {
    return cn >= 0 && cn < SV_MAX_CLIENTS;
}

std::string crlf(const char *buffer, std::size_t length) {
    const std::size_t lines = static_cast<std::size_t>(std::count(buffer, buffer + length, '\n'));
    std::string t(length + lines, '\0');
    char *w = t.data();
    const char *p = buffer;
    const char *const end = buffer + length;
    // Whole lines at a time: a reply of millions of lines costs no append
    // per character.
    while (p < end) {
        const auto *nl =
            static_cast<const char *>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        const char *stop = nl ? nl : end;
        std::memcpy(w, p, static_cast<std::size_t>(stop - p));
        w += stop - p;
        if (!nl) break;
        *w++ = '\r';
        *w++ = '\n';
        p = nl + 1;
    }
    return t;
}

// Writes to the standard output, after what stdio holds for it.
int write_stdout(const void *buffer, std::size_t length) {
    std::lock_guard lock(stdout_mutex);
    std::fflush(stdout);
    return sv_send_wrapped(1, buffer, length, 0);
}

// One byte from fd, waiting when the descriptor is non-blocking.  1 when a
// byte was read, 0 at end of stream, -1 on error (errno set).
int read_one(int fd, unsigned char &c) {
    for (;;) {
        ssize_t n = ::read(fd, &c, 1);
        if (n == 1) return 1;
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, -1);
            continue;
        }
        return -1;
    }
}

// One byte of the session's own connection (also while include files run),
// waiting for the client: 1, 0 at end of stream, -1 on error (errno set).
int read_own(client_descriptor &cd, unsigned char &c) {
    int r = sv_input_byte(cd, c, -1);
    return r == SV_INPUT_NOTHING ? -1 : r;
}

// A ^C (the byte 3, or telnet's IAC IP) met by a command that reads the
// session's input: it interrupts the command, as ^C at the server's
// terminal would, and the read is abandoned.  One the command watch looked
// at was counted by it already: it stops the read while its interrupt is
// pending, and is passed over once that was taken back (the command it
// stopped has ended, or a mask took it).  True when the read stops.
bool interrupt_met(const client_descriptor &cd) {
    if (!cd.last_looked) {
        sv_stop_command(static_cast<int>(&cd - client));
        return true;
    }
    sv_settle_watch();
    return sv_should_stop();
}

// Telnet commands in the session's input while a command reads a line of
// it: ^C (IAC IP) interrupts the command, a request for a timing mark is
// answered (unless the command watch answered it), the rest is passed
// over.  False when the read stops (an interrupt, or the input ended).
bool telnet_command(int cn, client_descriptor &cd) {
    constexpr unsigned char kIp = 244, kSb = 250, kSe = 240, kWill = 251, kDo = 253, kDont = 254,
                            kTimingMark = 6;
    static constexpr unsigned char will_mark[3] = {0xFF, kWill, kTimingMark};
    unsigned char c = 0;
    if (read_own(cd, c) != 1) return false;
    if (c == kIp) {
        if (!interrupt_met(cd)) return true;
        // Telnet asks for a timing mark right after its interrupt: when the
        // request came with it, it is answered before the command's reply.
        static constexpr unsigned char do_mark[3] = {0xFF, kDo, kTimingMark};
        unsigned char b = 0;
        bool mark_looked = false;
        for (std::size_t i = 0; i < sizeof do_mark; ++i)
            if (!cd.peek_buffered(b, i, &mark_looked) || b != do_mark[i]) return false;
        for (std::size_t i = 0; i < sizeof do_mark; ++i) cd.take_buffered(b);
        if (!mark_looked) sv_send_session(cn, will_mark, sizeof will_mark);
        return false;
    }
    if (c >= kWill && c <= kDont) {
        unsigned char option = 0;
        if (read_own(cd, option) != 1) return false;
        if (c == kDo && option == kTimingMark && !cd.last_looked)
            sv_send_session(cn, will_mark, sizeof will_mark);
        return true;
    }
    if (c == kSb) {
        // To its end, IAC SE (a doubled IAC is a data byte).
        unsigned char prev = 0;
        for (;;) {
            if (read_own(cd, c) != 1) return false;
            if (prev == 0xFF && c == kSe) break;
            prev = prev == 0xFF && c == 0xFF ? 0 : c;
        }
    }
    return true;
}

void log_line(int cn, const std::string &line) {
    if (log_file) {
        std::fprintf(log_file, "%d: %s\n", cn, line.c_str());
        std::fflush(log_file);
    }
    if (vlog_file) {
        std::fprintf(vlog_file, "%d: %s\n", cn, line.c_str());
        std::fflush(vlog_file);
    }
}

char *getline_impl(int cn, char *buffer, int len, bool top) {
    client_descriptor *cd = sv_get_descriptor(cn);
    if (!cd) return nullptr;
    const bool from_file = cd->include_lvl > 0 && !top;
    const int fd = from_file ? cd->in : sv_connection(*cd);
    // An include file has line ends of its own: it does not share the line
    // state of the session's connection.
    InpState file_state = InpState::First;
    InpState &st = from_file ? file_state : cd->inp_state;

    std::string line;
    bool overflow = false;
    for (;;) {
        if (st == InpState::PrevCR) st = InpState::IgnoreLF;
        if (st == InpState::PrevLF) st = InpState::IgnoreCR;
        unsigned char c = 0;
        int r = from_file ? read_one(fd, c) : read_own(*cd, c);
        if (r == 0) {
            if (from_file) {
                // End of the script: a last line without a line end counts.
                if (line.empty() || overflow) return nullptr;
                break;
            }
            // The client only ended its input: a last line without its
            // line end counts, as it does for a batch's commands; then no
            // line comes, but the command's reply still goes out, and the
            // main loop ends the session once it is sent.
            if (line.empty() || overflow) return nullptr;
            break;
        }
        if (r < 0) {
            if (from_file) return nullptr;
            int err = errno;
            if (err != ECONNRESET && err != EBADF && err != ENOTCONN && err != ECONNREFUSED)
                std::fprintf(stderr,
                             "Read failed when polling client=%d, path=%d, sock_errno=%d in "
                             "'_getline'\n",
                             cn, fd, err);
            sv_disconnect_client(cn);
            return nullptr;
        }
        if (!from_file && (c == 3 || c == 0xFF)) {
            // ^C from the client interrupts the command that reads, as ^C
            // at the server's terminal would: the line is abandoned.
            if (c == 3 ? interrupt_met(*cd) : !telnet_command(cn, *cd)) {
                // The session's next line starts afresh.
                st = InpState::First;
                return nullptr;
            }
            continue;
        }
        // The second byte of a line end (the LF of CR LF) is no key: it is
        // not echoed either.
        if ((st == InpState::IgnoreLF && c == '\n') || (st == InpState::IgnoreCR && c == '\r')) {
            st = InpState::Normal;
            continue;
        }
        if (cd->echo_mode && !from_file) {
            if (c == 127 || c == 8)
                sv_send_session(cn, "\b \b", 3);
            else if (c == '\r' || c == '\n')
                sv_send_session(cn, "\r\n", 2);
            else
                sv_send_session(cn, &c, 1);
        }
        st = InpState::Normal;
        if (c == 0) continue;
        if (c == '\n' || c == '\r') {
            st = c == '\n' ? InpState::PrevLF : InpState::PrevCR;
            if (overflow) {
                sv_printf(cn, "! Input line longer than %d characters ignored\n", SV_MAX_LINE);
                line.clear();
                overflow = false;
                continue;
            }
            break;
        }
        if (c == 127 || c == 8) {
            if (!line.empty()) line.pop_back();
            continue;
        }
        if (line.size() >= static_cast<std::size_t>(SV_MAX_LINE))
            overflow = true;
        else
            line.push_back(static_cast<char>(c));
    }
    log_line(cn, line);
    if (len > 0) {
        std::size_t n = std::min(line.size(), static_cast<std::size_t>(len - 1));
        std::memcpy(buffer, line.data(), n);
        buffer[n] = '\0';
    }
    cd->pos = 0;
    return buffer;
}

void close_data(int cn, client_descriptor &cd) {
    if (cd.data_port >= 0 && cd.data >= 0) {
        if (::shutdown(cd.data, SHUT_RDWR) != 0)
            sv_printf(cn, "! Error on shutdown, sock_errno = %d\n", errno);
        ::close(cd.data);
    }
    cd.data = -1;
    cd.data_stall.stop();
}

std::string peer_name(const sockaddr_in &addr);

// The session's peer host name, looked up once per connection.
const std::string &session_host(client_descriptor &cd) {
    if (cd.peer_host.empty()) cd.peer_host = peer_name(cd.addr);
    return cd.peer_host;
}

std::string peer_name(const sockaddr_in &addr) {
    char host[NI_MAXHOST];
    if (::getnameinfo(reinterpret_cast<const sockaddr *>(&addr), sizeof addr, host, sizeof host,
                      nullptr, 0, NI_NAMEREQD) == 0)
        return host;
    char dotted[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &addr.sin_addr, dotted, sizeof dotted);
    return dotted;
}

int set_signal(int cn, int signum, int not_if_path0, const char *what) {
    client_descriptor *cd = sv_get_descriptor(cn);
    if (!cd) return -1;
    int fd = sv_connection(*cd);
    if (fd == 0 && not_if_path0) return 0;
    if (::fcntl(fd, F_SETSIG, signum) != 0) {
        sv_printf(cn, "! Cannot perform %s. Errno = %d\n", what, errno);
        return -1;
    }
    return 0;
}

} // namespace

// ---------------------------------------------------------------- output

int sv_printf(int cn, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    int n = sv_vprintf(cn, format, ap);
    va_end(ap);
    return n;
}

int sv_vprintf(int cn, const char *format, va_list ap) {
    std::string text = ko::string_vprintf(format, ap);
    if (vlog_file) {
        std::fprintf(vlog_file, "%d:Print:%s", cn, sv_loggable_text(text).c_str());
        std::fflush(vlog_file);
    }
    sv_writeln(cn, text.data(), text.size());
    return static_cast<int>(text.size());
}

namespace {

// Prints text whose lines end in CR LF to session cn (the standard output
// when negative).  `relayed`: a program's output, which a telnet client's
// ^C drops for the rest of its command (ko::OutputQueue::drop_relayed_output).
int write_crlf_text(int cn, std::string_view t, bool relayed = false) {
    if (cn < 0) return write_stdout(t.data(), t.size());
    if (!in_range(cn)) return -1;
    client_descriptor &cd = client[cn];
    std::lock_guard lock(cd.output_mutex);
    if (!cd.valid) return -1;
    if (relayed && cd.network) {
        sv_take_owed(cd);
        if (cd.outq.drops_relayed()) return static_cast<int>(t.size());
    }
    const int flags = sv_send_flags(cd);
    if (!use_network) {
        std::fflush(stdout);
        if (timebar_on) {
            timebar_on = 0;
            sv_output(cd, "\n", 1, flags);
        }
    }
    return sv_output(cd, t.data(), t.size(), flags);
}

} // namespace

int sv_writeln(int cn, const char *buffer, std::size_t length) {
    return write_crlf_text(cn, crlf(buffer, length));
}

int sv_print_lines(int cn, std::string_view block, std::string_view prefix, std::string &buf) {
    if (vlog_file) {
        std::string logged;
        std::fprintf(vlog_file, "%d:Print:%s", cn,
                     sv_loggable_text(ko::prefix_lines(block, prefix, "\n", logged)).c_str());
        std::fflush(vlog_file);
    }
    return write_crlf_text(cn, ko::prefix_lines(block, prefix, "\r\n", buf), true);
}

int sv_write(int cn, const void *buffer, std::size_t length) {
    if (cn < 0) return static_cast<int>(length);
    return sv_send_session(cn, buffer, length);
}

int sv_timebar(int cn, int done, int outoff, const char *message) {
    std::string line;
    if (use_network) {
        line = ko::string_printf("@ %d %d '%s'\r\n", done, outoff, message ? message : "");
    } else {
        char w = wheel[wheel_index.fetch_add(1, std::memory_order_relaxed) % 8];
        double pct = done * 100.0 / outoff;
        if (message)
            line = ko::string_printf("@ '%s' %c %3d/%-3d = %5.1f%%  %c", message, w, done, outoff,
                                     pct, '\r');
        else
            line = ko::string_printf("@ %c %3d/%-3d = %5.1f%%  %c", w, done, outoff, pct, '\r');
    }
    if (cn < 0) return write_stdout(line.data(), line.size());
    if (!in_range(cn)) return -1;
    client_descriptor &cd = client[cn];
    std::lock_guard lock(cd.output_mutex);
    if (!cd.valid) return -1;
    if (!use_network) {
        std::fflush(stdout);
        timebar_on = 1;
    }
    // A progress line leaves at once, with what was printed before it.
    return sv_output(cd, line.data(), line.size(), sv_send_flags(cd) & ~MSG_MORE);
}

void sv_prerr(int cn, int errcode) {
    sv_printf(cn, "! ERRNO = %d\n", errcode);
}

void sv_display_server_status(int cn) {
    if (!use_network) {
        sv_printf(cn, "# Not connected to the network.\n");
        return;
    }
    // One text, sent (and logged) at once: host names come from the cache
    // of each connection, so the table costs no look-ups.
    std::string text = "# Connection status:\n";
    text.reserve(SV_MAX_CLIENTS * 24);
    char row[NI_MAXHOST + 48];
    for (int i = 0; i < SV_MAX_CLIENTS; ++i) {
        if (client[i].valid && client[i].network)
            std::snprintf(row, sizeof row, "#\t%d\tOpen\t%s:%d\n", i,
                          session_host(client[i]).c_str(), ntohs(client[i].addr.sin_port));
        else
            std::snprintf(row, sizeof row, "#\t%d\tClosed\n", i);
        text += row;
    }
    sv_printf(cn, "%s", text.c_str());
}

int sv_wait_retry(int cn) {
    sv_printf(cn, "~ Retry (Y/N)\n");
    client_descriptor *cd = sv_get_descriptor(cn);
    if (!cd) return -1;
    for (;;) {
        unsigned char c;
        if (read_own(*cd, c) != 1) return -1;
        if (c == 'Y' || c == 'y') return 1;
        if (c == 'N' || c == 'n') return 0;
    }
}

// ----------------------------------------------------------------- input

char *sv_getline(int cn, char *buffer, int len) {
    return getline_impl(cn, buffer, len, false);
}

char *sv_getline_top(int cn, char *buffer, int len) {
    return getline_impl(cn, buffer, len, true);
}

int sv_getc(int cn) {
    client_descriptor *cd = sv_get_descriptor(cn);
    if (!cd) return -1;
    unsigned char c;
    if (read_own(*cd, c) != 1) return -1;
    return static_cast<signed char>(c);
}

long sv_lseek(int cn, long posn, int place) {
    if (cn < 0) return 0;
    client_descriptor *cd = sv_get_descriptor(cn);
    if (!cd || cd->include_lvl == 0) {
        sv_printf(cn, "! Not include file, Cannot lsek\n");
        return -1;
    }
    return static_cast<long>(::lseek(cd->in, posn, place));
}

int sv_get_include_lvl(int cn) {
    client_descriptor *cd = sv_get_descriptor(cn);
    return cd ? cd->include_lvl : -1;
}

// -------------------------------------------------------------- settings

void sv_set_radix(int cn, int radix) {
    client_descriptor *cd = sv_get_descriptor(cn);
    if (cd && (radix == 2 || radix == 10 || radix == 16)) cd->radix = radix;
}

int sv_get_radix(int cn) {
    client_descriptor *cd = sv_get_descriptor(cn);
    return cd ? cd->radix : -1;
}

void sv_set_echo(int cn, int mode) {
    client_descriptor *cd = sv_get_descriptor(cn);
    if (!cd) return;
    cd->echo_mode = mode;
    // Only a session connection has a remote terminal to measure.
    if (mode && cd->network)
        cd->cols = static_cast<std::size_t>(sv_getColumns(sv_connection(*cd), cd->out));
}

void sv_get_hostname(int cn, char *name_return, std::size_t size) {
    if (!name_return || size == 0) return;
    std::string name;
    if (!use_network || !in_range(cn)) {
        char host[256] = "";
        ::gethostname(host, sizeof host - 1);
        name.assign(host, strnlen(host, 32));
    } else {
        name = client[cn].valid && client[cn].network ? session_host(client[cn])
                                                      : peer_name(client[cn].addr);
    }
    std::size_t n = std::min(name.size(), size - 1);
    std::memcpy(name_return, name.data(), n);
    name_return[n] = '\0';
}

// ------------------------------------------------------------- data port

void sv_data_setport(int cn, int port_number) {
    client_descriptor *cd = sv_get_descriptor(cn);
    if (!cd) return;
    if (cd->data >= 0) {
        ::shutdown(cd->data, SHUT_RDWR);
        ::close(cd->data);
    }
    cd->data_port = port_number;
    cd->data = -1;
    cd->data_stall.stop();
}

int sv_data_open(int cn) {
    client_descriptor *cd = sv_get_descriptor(cn);
    if (!cd) return -1;
    // The client sees the replies so far before the data.
    sv_push_output(*cd);
    if (cd->data >= 0) return cd->data;
    if (cd->data_port < 0) {
        std::fprintf(stderr, "server: Not connected to client's data port yet.\n");
        return -1;
    }
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        std::fprintf(stderr, "server: sv_data: Failed when creating a socket. (sock_errno=%d)\n",
                     errno);
        return -1;
    }
    sockaddr_in a = cd->addr;
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(cd->data_port));
    // A listener that never answers is given the output stall time, not
    // the system's minutes of connect retries, and the wait ends with the
    // command (^C, the client gone) rather than begin again at an interrupt.
    if (ko::connect_peer(s, reinterpret_cast<const sockaddr *>(&a), sizeof a,
                         ko::PeerDeadline(SV_OUTPUT_STALL_SECONDS),
                         sv_should_stop) != ko::PeerWait::ready) {
        std::fprintf(stderr, "server: sv_data: Failed to connect to data socket (sock_errno=%d).\n",
                     errno);
        ::close(s);
        return -1;
    }
    make_blocking(s);
    cd->data = s;
    cd->data_stall.stop();
    return s;
}

int sv_data_write(int cn, const void *data, int length) {
    client_descriptor *cd = sv_get_descriptor(cn);
    if (!cd || cd->data_port < 0 || cd->data < 0) {
        std::fprintf(stderr, "server: Not connected to client's data port yet.\n");
        return -1;
    }
    if (length < 0) return -1;
    // The whole block goes out, within the data connection's stall clock.
    return sv_data_send(*cd, data, static_cast<std::size_t>(length));
}

int sv_data_read(int cn, void *data, int length) {
    client_descriptor *cd = sv_get_descriptor(cn);
    if (!cd || cd->data_port < 0 || cd->data < 0) {
        std::fprintf(stderr, "server: Not connected to client's data port yet.\n");
        return -1;
    }
    if (length < 0) return -1;
    // The client's data are waited for within the data connection's stall
    // time, and no longer than the command runs (^C, the client gone).
    const ko::PeerDeadline bound(SV_OUTPUT_STALL_SECONDS);
    for (;;) {
        const ssize_t n = ::recv(cd->data, data, static_cast<std::size_t>(length), MSG_DONTWAIT);
        if (n >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            return static_cast<int>(n);
        if (!ko::wait_ready(cd->data, POLLIN, bound, sv_should_stop)) {
            if (errno == ETIMEDOUT)
                std::printf("%d: The client sent nothing on its data connection for %d s\n", cn,
                            SV_OUTPUT_STALL_SECONDS);
            return -1;
        }
    }
}

int sv_get_data_sock(int cn) {
    client_descriptor *cd = sv_get_descriptor(cn);
    return cd ? cd->data : -1;
}

void sv_data_close(int cn) {
    client_descriptor *cd = sv_get_descriptor(cn);
    if (cd) close_data(cn, *cd);
}

void sv_data_abort(int cn) {
    sv_data_close(cn);
}

// --------------------------------------------------------------- signals

int sv_signal(int cn, int signum, int not_if_path0) {
    return set_signal(cn, signum, not_if_path0, "sv_signal");
}

int sv_release(int cn, int not_if_path0) {
    return set_signal(cn, SIGIO, not_if_path0, "sv_release");
}

int sv_input_fd(int cn) {
    client_descriptor *cd = sv_get_descriptor(cn);
    return cd ? sv_connection(*cd) : -1;
}

int sv_input_buffered(int cn) {
    client_descriptor *cd = sv_get_descriptor(cn);
    return cd && cd->has_input() ? 1 : 0;
}

// ------------------------------------------------------- session control

void sv_disconnect_client(int cn) {
    if (!in_range(cn)) return;
    client_descriptor &cd = client[cn];
    if (cd.include_lvl > 0) cd.in = cd.include_top_path;
    if (!use_network) {
        close_server = 1;
        return;
    }
    if (!cd.valid) return;
    const bool network = cd.network;
    if (network) {
        sv_release_watch(cd);
        // Under the output mutex, so that no other thread writes to the
        // descriptor once it is closed (its number may be reused).
        std::lock_guard lock(cd.output_mutex);
        sv_close_connection(cd);
        cd.valid = 0;
    }
    if (cd.data_port >= 0 && cd.data >= 0) {
        ::shutdown(cd.data, SHUT_RDWR);
        ::close(cd.data);
    }
    cd.data = -1;
    if (network) --nr_conns;
    std::printf("%d: Disconnected\n", cn);
    sv_free_session(cn);
    if (network) sv_user_disconnect(cn);
}

void sv_stop_server() {
    close_server = 1;
}
