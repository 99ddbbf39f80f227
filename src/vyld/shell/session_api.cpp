// vyld's session API: how the command language and every handler of vyld
// talk to the calling session.  Everything runs on the GTK thread.

#include "session_api/session_api.h"

#include "common/peer_deadline.h"
#include "common/relayed_run.h"
#include "common/script_line.h"
#include "common/stop_question.h"
#include "common/string_printf.h"
#include "lang/service.h"
#include "vyld/frame/options.h"
#include "vyld/shell/server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

// Moves text, lines and raw data between the command language and a session, named by its index cn
// into client[]. sv_printf builds its text whole, logs it when a verbose log is open, and hands it
// to vy_write_all; input comes back through vy_read_line and vy_read_byte. sv_include_file puts a
// file in place of the session's input and runs its lines, which may include further files. The
// data connection needs sv_data_setport and then sv_data_open before sv_data_read or
// sv_data_write. Long waits here take sv_should_stop as their way out, and a positive sv_quit
// makes it say yes.
std::atomic<int> sv_quit{0};

// Asks without clearing anything, so a stop stays visible to all the nested files and waits that
// ask after the first one has seen it.
bool sv_should_stop() {
    return sv_quit.load() > 0 || vy_command_client_gone();
}

// The libraries below the language (the FTP client, the hardware
// library) ask the stop question; this provider answers it, once, on the
// thread that starts the program, which runs the commands (threads started
// for a command's work take its stop; other threads are never asked).
[[maybe_unused]] static const bool stop_question_installed =
    (ko::install_stop_question(sv_should_stop), true);
// A nonzero value ends the innermost include file after its current line. sv_include_file clears
// it on entry and on exit, so the file that included it carries on.
int sv_break_include = 0;

namespace {

// Eight characters before the terminator; wheel_index runs modulo 8 and so never lands on the
// terminator.
constexpr char wheel[] = "-\\|/-\\|/";
int wheel_index = 0;

} // namespace

// Returns the length of the formatted text even when the write fails, so callers cannot learn of a
// lost client from it. The log entry is written first and is there either way. A negative cn
// prints nothing and gives 0.
int sv_vprintf(int cn, const char *format, va_list ap) {
    if (cn < 0) return 0;
    const std::string text = ko::string_vprintf(format, ap);
    if (sv_options.vlog_file) std::fprintf(sv_options.vlog_file, "%d:Print:%s", cn, text.c_str());
    vy_write_all(cn, text.data(), text.size());
    return static_cast<int>(text.size());
}

int sv_print_lines(int cn, std::string_view block, std::string_view prefix, std::string &buf) {
    if (cn < 0) return 0;
    const std::string_view text = ko::prefix_lines(block, prefix, "\n", buf);
    if (sv_options.vlog_file)
        std::fprintf(sv_options.vlog_file, "%d:Print:%.*s", cn, static_cast<int>(text.size()),
                     text.data());
    // Unlike sv_printf this returns the result of the write, so a relaying caller can see -1. The
    // text is formatted in buf, which must stay untouched until the write is done.
    return vy_write_all(cn, text.data(), text.size(), true);
}

int sv_printf(int cn, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const int n = sv_vprintf(cn, format, ap);
    va_end(ap);
    return n;
}

// A negative cn counts as fully written, so callers that compare the result with length see no
// error. These bytes do not go to the verbose log.
int sv_write(int cn, const void *buffer, std::size_t length) {
    if (cn < 0) return static_cast<int>(length);
    return vy_write_all(cn, buffer, length);
}

// Adds no line end: the caller's bytes must already hold one.
int sv_writeln(int cn, const char *buffer, std::size_t length) {
    return sv_write(cn, buffer, length);
}

// A network client gets a line to parse, such as "@ 5 20 'Scan'" for 5 of 20; a terminal gets a
// drawn bar for the same call, with 25.0% in it.
int sv_timebar(int cn, int done, int outoff, const char *message) {
    if (!vy_valid(cn)) return 0;
    const bool named = message && *message;
    std::string text;
    if (use_network) {
        text = named ? "@ " + std::to_string(done) + " " + std::to_string(outoff) + " '" + message +
                           "'\r\n"
                     : "@ " + std::to_string(done) + " " + std::to_string(outoff) + " ''\r\n";
    } else {
        // A total of zero or less shows 0.0% instead of dividing by it.
        const double percent = outoff > 0 ? done * 100.0 / outoff : 0.0;
        const char w = wheel[wheel_index];
        wheel_index = (wheel_index + 1) % 8;
        char buf[64];
        // The carriage return without a newline lets the next bar overwrite this one. The message
        // is joined outside buf, so a long one is not cut.
        std::snprintf(buf, sizeof buf, "%c %3d/%-3d = %5.1f%%  \r", w, done, outoff, percent);
        text = named ? "@ '" + std::string(message) + "' " + buf : "@ " + std::string(buf);
    }
    return vy_write_all(cn, text.data(), text.size());
}

void sv_prerr(int cn, int errcode) {
    sv_printf(cn, "! ERRNO = %d\n", errcode);
}

// The buffer is checked before anything is read, so an unusable one consumes no input. A longer
// line is cut to len - 1 characters and its rest is lost, not kept for the next call: len 8 keeps
// 7.
char *sv_getline(int cn, char *buffer, int len) {
    std::string line;
    if (!buffer || len <= 0 || !vy_read_line(cn, false, line)) return nullptr;
    std::snprintf(buffer, static_cast<std::size_t>(len), "%s", line.c_str());
    return buffer;
}

char *sv_getline_top(int cn, char *buffer, int len) {
    std::string line;
    if (!buffer || len <= 0 || !vy_read_line(cn, true, line)) return nullptr;
    std::snprintf(buffer, static_cast<std::size_t>(len), "%s", line.c_str());
    return buffer;
}

int sv_getc(int cn) {
    return vy_read_byte(cn);
}

// Moves the offset of the descriptor that the loop in sv_include_file reads from, which lets a
// script jump within its own file. Outside an include file the input is no script, so it is
// refused.
long sv_lseek(int cn, long posn, int place) {
    if (cn < 0) return 0;
    if (!vy_valid(cn) || client[cn].include_lvl == 0) {
        sv_printf(cn, "! Not include file, Cannot lsek\n");
        return -1;
    }
    return ::lseek(client[cn].in, posn, place);
}

int sv_get_include_lvl(int cn) {
    return vy_valid(cn) ? client[cn].include_lvl : -1;
}

// Runs the file's lines one by one and returns the result of the last line run, or -1 after a stop
// or a read failure. The descriptor is read from its current offset and is not closed here.
int sv_include_file(int cn, int fd, int echo, int exit_on_error, int show_return,
                    int mask_sv_quit) {
    if (!vy_valid(cn)) return -1;
    vy_client &c = client[cn];
    if (c.include_lvl >= VY_MAX_INCLUDE_DEPTH) {
        std::fprintf(stderr, "server: Current maximum include depth (%d) exceeded\n",
                     VY_MAX_INCLUDE_DEPTH);
        return -1;
    }
    // At level 0 c.in is still the session's own input; in a nested file it is already the outer
    // file, so it is kept just once.
    if (c.include_lvl == 0) c.include_top_path = c.in;
    const int saved_in = c.in;
    ++c.include_lvl;
    const int level = c.include_lvl;
    c.in = fd;
    sv_break_include = 0;
    int r = 0;
    bool failed = false;
    std::string line;
    // A line can close the session, so c.valid is asked again on each turn; c itself stays a sound
    // reference because client[] is a global array.
    while (!sv_break_include && c.valid) {
        // A line may be of any length, up to where it is taken to never end.
        const ko::ScriptLine got =
            ko::read_script_line(fd, line, ko::kScriptLineBound, sv_should_stop);
        if (got == ko::ScriptLine::End) break;
        if (got == ko::ScriptLine::Stopped) {
            // A stopped file never ends in success.
            r = -1;
            if (mask_sv_quit) break;
            sv_printf(cn, "! Include file aborted with ^C\n");
            break;
        }
        if (got == ko::ScriptLine::Endless) {
            sv_printf(cn, "%s", ko::endless_script_line_message().c_str());
            failed = true;
            break;
        }
        if (got != ko::ScriptLine::Line) {
            sv_printf(cn, "! An error occurred rading the include file\n");
            failed = true;
            break;
        }
        // A line ends at its first carriage return, too.
        if (auto cr = line.find('\r'); cr != std::string::npos) line.resize(cr);
        // Skipped before echo, log and execution, so a comment at the end of a file leaves r as
        // the last command set it.
        if (!line.empty() && (line[0] == '*' || line[0] == '#')) continue;
        if (echo) sv_printf(cn, "# %s\n", line.c_str());
        if (sv_options.vlog_file)
            std::fprintf(sv_options.vlog_file, "%d.File%d:Cmd:%s\n", cn, level, line.c_str());
        r = user_service_script(cn, line.data(), show_return, nullptr, sv_options.vlog_file,
                                nullptr);
        // A ^C is reported by every file it ends, also when the line it
        // stopped failed.
        if (!mask_sv_quit && sv_should_stop()) {
            sv_printf(cn, "! Include file aborted with ^C\n");
            r = -1;
            break;
        }
        // Without exit_on_error a failure is forgotten once a later line succeeds: results -1 then
        // 0 return 0.
        if (exit_on_error && r == -1) break;
    }
    sv_break_include = 0;
    // Every way out of the loop is a break or its condition, so the outer input and level are
    // restored on all of them.
    c.in = saved_in;
    c.include_lvl = level - 1;
    return failed ? -1 : r;
}

void sv_set_radix(int cn, int radix) {
    if (vy_valid(cn) && (radix == 2 || radix == 10 || radix == 16)) client[cn].radix = radix;
}

int sv_get_radix(int cn) {
    return vy_valid(cn) ? client[cn].radix : -1;
}

void sv_set_echo(int cn, int mode) {
    if (vy_valid(cn)) client[cn].echo_mode = mode;
}

void sv_get_hostname(int cn, char *name_return, std::size_t size) {
    if (!name_return || size == 0) return;
    name_return[0] = '\0';
    if (!use_network) {
        // One byte more than gethostname may fill, and zeroed, so a name cut at 32 bytes still
        // ends.
        char host[33] = {};
        ::gethostname(host, 32);
        std::snprintf(name_return, size, "%s", host);
        return;
    }
    if (cn < 0 || cn >= VY_MAX_CLIENTS) return;
    const sockaddr_in &a = client[cn].addr;
    char host[NI_MAXHOST];
    // NI_NAMEREQD makes the lookup fail when the address has no name, which leads to the dotted
    // address below.
    if (::getnameinfo(reinterpret_cast<const sockaddr *>(&a), sizeof a, host, sizeof host, nullptr,
                      0, NI_NAMEREQD) == 0)
        std::snprintf(name_return, size, "%s", host);
    else
        std::snprintf(name_return, size, "%s", inet_ntoa(a.sin_addr));
}

void sv_display_server_status(int cn) {
    if (!use_network) {
        sv_printf(cn, "# Not connected to the network.\n");
        return;
    }
    sv_printf(cn, "# Connection status:\n");
    for (int i = 0; i < VY_MAX_CLIENTS; ++i) {
        if (client[i].valid) {
            char host[NI_MAXHOST];
            sv_get_hostname(i, host, sizeof host);
            sv_printf(cn, "#\t%d\tOpen\t%s:%d\n", i, host, ntohs(client[i].addr.sin_port));
        } else {
            sv_printf(cn, "#\t%d\tClosed\n", i);
        }
    }
}

void sv_data_close(int cn) {
    if (!vy_valid(cn) || client[cn].data < 0) return;
    vy_client &c = client[cn];
    if (::shutdown(c.data, SHUT_RDWR) != 0)
        sv_printf(cn, "! Error on shutdown, errno = %d\n", errno);
    ::close(c.data);
    // Marks the connection as closed, so a second close does nothing and data_ready refuses
    // further transfers.
    c.data = -1;
}

void sv_data_abort(int cn) {
    sv_data_close(cn);
}

void sv_data_setport(int cn, int port) {
    if (!vy_valid(cn)) return;
    // The open connection belongs to the old port, so it goes first. Nothing is connected until
    // sv_data_open.
    sv_data_close(cn);
    client[cn].data_port = port;
    client[cn].data = -1;
}

namespace {

// How long the client's data listener may take to accept (as ko.server).
constexpr int kDataConnectSeconds = 5;

} // namespace

int sv_data_open(int cn) {
    if (!vy_valid(cn)) return -1;
    vy_client &c = client[cn];
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        std::fprintf(stderr, "server: sv_data: Failed when creating a socket. (errno=%d)\n", errno);
        return -1;
    }
    // The data listener is on the host the session came from: its address is copied and just the
    // port replaced.
    sockaddr_in to = c.addr;
    to.sin_port = htons(static_cast<uint16_t>(c.data_port));
    // A listener that never answers is given a bound, not the system's
    // minutes of connect retries, and the wait ends with the command.
    if (ko::connect_peer(s, reinterpret_cast<const sockaddr *>(&to), sizeof to,
                         ko::PeerDeadline(kDataConnectSeconds),
                         sv_should_stop) != ko::PeerWait::ready) {
        std::fprintf(stderr, "server: sv_data: Failed to connect to data socket (errno=%d).\n",
                     errno);
        ::close(s);
        return -1;
    }
    c.data = s;
    // Each new connection starts with a fresh stall clock, so waits on an earlier one do not count
    // against it.
    c.data_stall = ko::OutputStall{};
    return s;
}

int sv_get_data_sock(int cn) {
    return vy_valid(cn) ? client[cn].data : -1;
}

namespace {

bool data_ready(int cn) {
    if (vy_valid(cn) && client[cn].data_port >= 0 && client[cn].data >= 0) return true;
    std::fprintf(stderr, "server: Not connected to client's data port yet.\n");
    return false;
}

} // namespace

// Gives length or -1, never a short count. EAGAIN after a failed send means the stall time ran
// out.
int sv_data_write(int cn, const void *data, int length) {
    if (!data_ready(cn) || length < 0) return -1;
    // The whole block goes out, within the data connection's stall clock.
    if (ko::send_block(client[cn].data, static_cast<const char *>(data),
                       static_cast<std::size_t>(length), client[cn].data_stall))
        return length;
    if (errno == EAGAIN)
        std::printf("%d: Dropped the data connection: the client took no data for %d s\n", cn,
                    ko::kSessionStallSeconds);
    return -1;
}

int sv_data_read(int cn, void *data, int length) {
    if (!data_ready(cn) || length < 0) return -1;
    // The client's data are waited for within the stall time, and no longer
    // than the command runs (^C, the client gone).
    const int fd = client[cn].data;
    // Made once before the loop, so interrupted or empty reads do not extend the wait.
    const ko::PeerDeadline bound(ko::kSessionStallSeconds);
    for (;;) {
        // Receiving never blocks; the waiting is left to wait_ready, which also asks for a stop.
        // The result may be shorter than length, and 0 means the client closed its end.
        const ssize_t n = ::recv(fd, data, static_cast<std::size_t>(length), MSG_DONTWAIT);
        if (n >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
            return static_cast<int>(n);
        if (!ko::wait_ready(fd, POLLIN, bound, sv_should_stop)) {
            if (errno == ETIMEDOUT)
                std::printf("%d: The client sent nothing on its data connection for %d s\n", cn,
                            ko::kSessionStallSeconds);
            return -1;
        }
    }
}

int sv_signal(int, int, int) {
    return 0;
}

int sv_release(int, int) {
    return 0;
}

int sv_wait_retry(int) {
    return 0;
}

int sv_tn_negotiate() {
    return -1;
}
