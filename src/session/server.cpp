// Start-up code and main loop of ko.server: options, the start-up file, the
// terminal session and the TCP sessions.

#include "session/server.h"

#include "session/command_watch.h"
#include "session/editor.h"

#include "session_api/session_api.h"

#include "common/gone_watch.h"
#include "common/interrupts.h"
#include "common/stop_question.h"
#include "common/unique_fd.h"
#include "common/user_file.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <string_view>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <readline.h>

namespace {

constexpr const char *kCredit = "data acquisition and command server";
// A normal backlog: a burst of connections waits in the queue until the
// main loop takes all of them in its next pass.
constexpr int kListenBacklog = SOMAXCONN;
// Exists while network mode runs.
ko::ConnectionWatch *command_watch = nullptr;
// The watch wakes the thread that runs the commands with this signal (^C
// at the terminal keeps SIGINT).
constexpr int kWakeSignal = SIGUSR2;

// Keeps one descriptor in reserve, so that a connection can still be
// accepted (and closed) when the process has run out of descriptors.
ko::unique_fd spare_fd;

// The sessions' connections and the listening socket are watched with epoll,
// so that a pass of the main loop costs the same however many sessions sit
// idle.  Applications that hook into the wait (user_select_add,
// user_select_test) get select instead.  The event data is the slot + 1 with
// the descriptor in the high half (0: the listening socket; the tags below
// for the wake-up descriptor and closed connections still being written).
ko::unique_fd epoll_fd;
bool epoll_listening = false;
constexpr std::uint32_t kWakeTag = 0xFFFFFFFFu;
constexpr std::uint32_t kLingerTag = 0xFFFFFFFEu;
// Marks `watched` of a session in the epoll set (its events may be none).
constexpr std::uint32_t kWatching = 0x80000000u;

std::uint64_t event_data(int fd, std::uint32_t tag) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(fd)) << 32) | tag;
}

using Clock = std::chrono::steady_clock;

// Signalled by sv_output_waits: output of a session waits, or a client was
// dropped, while the loop may be waiting.
ko::unique_fd wake_fd;

// Connections of sessions that have ended, until their clients have all
// their output (see ko::ClosingConnection), watched for what each waits for
// (`watched`: the events in the epoll set).  Only while network mode's loop
// runs.
struct Lingering {
    ko::ClosingConnection conn;
    std::uint32_t watched = 0;
};
std::vector<Lingering> lingering;
bool loop_running = false;

// The epoll set watches lingering connection l for what it waits for now.
void watch_lingering(Lingering &l) {
    const std::uint32_t want = l.conn.events() == POLLIN ? EPOLLIN : EPOLLOUT;
    if (!epoll_fd || want == l.watched) return;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = event_data(l.conn.fd(), kLingerTag);
    if (::epoll_ctl(epoll_fd.get(), l.watched == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, l.conn.fd(),
                    &ev) == 0)
        l.watched = want;
}

// Serves the lingering connections; lets go of those closed (the epoll set
// forgets a closed descriptor by itself).
void flush_lingering(Clock::time_point now) {
    for (std::size_t i = 0; i < lingering.size();) {
        Lingering &l = lingering[i];
        if (l.conn.serve(now)) {
            watch_lingering(l);
            ++i;
            continue;
        }
        lingering.erase(lingering.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

// True while output of session cd waits for its client: its input waits too.
bool output_waits(const client_descriptor &cd) {
    return cd.out_waiting.load(std::memory_order_relaxed);
}

// Sessions whose output began or stopped waiting since the main loop last
// looked (sv_output_state_changed, from any thread), in slot numbers.
std::mutex changes_mutex;
std::vector<int> output_changes;

// The sessions the main loop knows to have output waiting (or a dropped
// client), in no order, so that a pass looks at those and not at every
// slot.  Only the main loop's.
std::vector<int> waiting;
std::array<bool, SV_MAX_CLIENTS> is_waiting{};

void forget_waiting(int cn) {
    if (!is_waiting[static_cast<std::size_t>(cn)]) return;
    is_waiting[static_cast<std::size_t>(cn)] = false;
    std::erase(waiting, cn);
}

// The soonest a stall clock of waiting output runs out, if before `limit`.
Clock::time_point next_deadline(Clock::time_point limit) {
    for (int cn : waiting) {
        client_descriptor &cd = client[cn];
        if (!cd.valid || !cd.network || !output_waits(cd)) continue;
        std::lock_guard lock(cd.output_mutex);
        if (cd.has_output() && cd.outq.stall.running && cd.outq.stall.deadline() < limit)
            limit = cd.outq.stall.deadline();
    }
    const Clock::time_point now = Clock::now();
    for (const Lingering &l : lingering) limit = std::min(limit, l.conn.due(now));
    return limit;
}

// How long the loop's next wait may last: until the first stall clock of
// waiting output runs out, not at all while input is left in a buffer, and
// without end (-1) while nothing waits for a clock: everything else that
// needs the loop ends its wait (input, connections, output from other
// threads through the wake-up descriptor, signals).
int wait_millis(const std::vector<int> &buffered) {
    if (!buffered.empty()) return 0;
    if (waiting.empty() && lingering.empty()) return -1;
    const Clock::time_point now = Clock::now();
    const Clock::time_point until = next_deadline(now + std::chrono::milliseconds(5000));
    return static_cast<int>(
        std::chrono::ceil<std::chrono::milliseconds>(std::max(until - now, Clock::duration{}))
            .count());
}

void watch_listener(bool on) {
    if (!epoll_fd || on == epoll_listening) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = 0;
    if (::epoll_ctl(epoll_fd.get(), on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listen_socket, &ev) == 0)
        epoll_listening = on;
}

// What the main loop watches on session cd's connection: input while more
// may be received (the input has not ended and its buffer is below its
// bound), and room while output waits for the client.
std::uint32_t wanted_events(const client_descriptor &cd) {
    return (cd.rin.may_receive() ? EPOLLIN : 0u) | (output_waits(cd) ? EPOLLOUT : 0u);
}

void watch_session(int cn) {
    if (!epoll_fd) return;
    const int fd = client[cn].in;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = event_data(fd, static_cast<std::uint32_t>(cn + 1));
    if (::epoll_ctl(epoll_fd.get(), EPOLL_CTL_ADD, fd, &ev) != 0) {
        // Every session must be watched: select watches them all from now on.
        std::fprintf(stderr, "%d: Cannot watch the connection (error code=%d), using select\n", cn,
                     errno);
        epoll_fd.reset();
        epoll_listening = false;
        return;
    }
    client[cn].watched = EPOLLIN | kWatching;
}

// Session cn's connection is watched for input and for room as
// wanted_events says (its input is received also while its output waits).
void update_watch(int cn) {
    client_descriptor &cd = client[cn];
    if (!epoll_fd || !cd.valid || !cd.network || cd.watched == 0) return;
    const std::uint32_t want = wanted_events(cd) | kWatching;
    if (want == cd.watched) return;
    epoll_event ev{};
    ev.events = want & ~kWatching;
    ev.data.u64 = event_data(cd.in, static_cast<std::uint32_t>(cn + 1));
    if (::epoll_ctl(epoll_fd.get(), EPOLL_CTL_MOD, cd.in, &ev) == 0) cd.watched = want;
}

// Brings what the main loop watches up to date with the sessions whose
// output began or stopped waiting.  A session whose output no longer waits
// and that has input left is read in the next pass (`buffered`).
void take_output_changes(std::vector<int> &buffered) {
    static std::vector<int> changed;
    {
        std::lock_guard lock(changes_mutex);
        changed.swap(output_changes);
    }
    for (int cn : changed) {
        client_descriptor &cd = client[cn];
        const bool live = cd.valid && cd.network;
        if (live && output_waits(cd)) {
            if (!is_waiting[static_cast<std::size_t>(cn)]) {
                is_waiting[static_cast<std::size_t>(cn)] = true;
                waiting.push_back(cn);
            }
        } else {
            forget_waiting(cn);
            if (live && cd.input_pending()) buffered.push_back(cn);
        }
        if (live) update_watch(cn);
    }
    changed.clear();
}

// Writes the output that waits for session clients whose connection has room
// (`writable`) or whose stall clock has run out, and closes the sessions
// whose connection failed or whose client was dropped.  A session whose
// output has gone and that has input left is read in this pass (`ready`).
void serve_output(const std::vector<int> &writable, std::vector<int> &ready) {
    if (waiting.empty() && lingering.empty()) return;
    const Clock::time_point now = Clock::now();
    static std::vector<int> sessions;
    sessions = waiting;
    for (int i : sessions) {
        client_descriptor &cd = client[i];
        if (!cd.valid || !cd.network || !output_waits(cd)) {
            // Input left while output waited.
            if (cd.valid && cd.network && cd.input_pending()) ready.push_back(i);
            forget_waiting(i);
            continue;
        }
        bool gone = false, resume = false;
        {
            std::lock_guard lock(cd.output_mutex);
            if (cd.out_dropped) {
                gone = true;
            } else if (cd.has_output() &&
                       (std::find(writable.begin(), writable.end(), i) != writable.end() ||
                        cd.outq.stall.due(now))) {
                if (!sv_flush_output(cd)) {
                    gone = true;
                } else if (cd.has_output() && cd.outq.stall.expired(now, cd.out)) {
                    sv_drop_output(cd);
                    gone = true;
                }
            }
            // Input left while output waited is read once the output has
            // gone (however it went).
            resume = !gone && !cd.has_output() && cd.input_pending();
        }
        if (gone)
            sv_disconnect_client(i);
        else if (resume)
            ready.push_back(i);
    }
    flush_lingering(now);
}

void print_title(const char *argv0) {
    std::printf("%s\n", std::string(70, '-').c_str());
    std::printf("%s - %s\n", argv0, kCredit);
}

void print_server_usage(FILE *out) {
    std::fprintf(out, "SERVER: By the %s developers\n", kCredit);
    std::fprintf(out,
                 "The following arguments are understood by the server directly, and not passed\n");
    std::fprintf(out, "to the main program:\n");
    std::fprintf(out, "  -port[=<nn>]      Start up in server mode on port nn (default: %d)\n",
                 sv_app().user_default_port);
    std::fprintf(out, "  -startup[=<name>] Execute given start-up file (default: %s)\n",
                 sv_app().user_default_startup_file);
    std::fprintf(out, "  -log[=<name>]     Log commands to stdout or to the given file\n");
    std::fprintf(out, "  -vlog[=<name>]    Verbose Log commands to stdout or to the given file\n");
    std::fprintf(out, "  -detach           Detach from the terminal (only in server mode)\n");
}

FILE *open_log(const char *argv0, const char *name) {
    std::string why;
    FILE *f = ko::fopen_fresh_log(name, why);
    if (!f) {
        std::fprintf(stderr, "%s: cannot open log file '%s': %s\n", argv0, name, why.c_str());
        std::exit(1);
    }
    // Every line reaches the file as it is written.
    std::setvbuf(f, nullptr, _IOLBF, 0);
    return f;
}

// Takes the server's options out of argv; returns the new argc.
int parse_options(int argc, char **argv) {
    int i = 1;
    while (i < argc) {
        std::string_view a = argv[i];
        if (a.starts_with("-port=")) {
            std::string_view v = a.substr(6);
            int value = -1;
            auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
            if (ec != std::errc() || p != v.data() + v.size() || value < 0 || value > 65535) {
                std::fprintf(stderr, "%s: invalid port number '%s'\n", argv[0], argv[i] + 6);
                std::fprintf(stderr, "%s: the form is -port[=<nn>], nn from 0 to 65535\n", argv[0]);
                std::exit(1);
            }
            port = value;
        } else if (a == "-port") {
            port = sv_app().user_default_port;
        } else if (a.starts_with("-startup=")) {
            startup_file = std::string(a.substr(9));
            startup_file_set = true;
        } else if (a == "-startup") {
            startup_file = sv_app().user_default_startup_file;
            startup_file_set = true;
        } else if (a.starts_with("-log=")) {
            log_file = open_log(argv[0], argv[i] + 5);
        } else if (a == "-log") {
            log_file = stdout;
        } else if (a.starts_with("-vlog=")) {
            vlog_file = open_log(argv[0], argv[i] + 6);
        } else if (a == "-vlog") {
            vlog_file = stdout;
        } else if (a == "-detach") {
            detach = 1;
        } else if (a == "-server?") {
            // Asked for, the usage is an answer, not a failure.
            print_server_usage(stderr);
            std::exit(0);
        } else if (a == "-h" || a == "--help") {
            std::printf("Usage: %s [-options]\n", argv[0]);
            print_server_usage(stdout);
            std::printf("  -server?          Print these options on the standard error\n"
                        "  -h, --help        Print this usage\n");
            std::exit(0);
        } else {
            ++i;
            continue;
        }
        for (int j = i; j < argc; ++j) argv[j] = argv[j + 1];
        --argc;
    }
    return argc;
}

void close_logs() {
    if (log_file && log_file != stdout) std::fclose(log_file);
    if (vlog_file && vlog_file != stdout) std::fclose(vlog_file);
    log_file = vlog_file = nullptr;
    std::fflush(stdout);
}

void send_prompt(int cn) {
    const std::string &p = client[cn].prompt;
    sv_send_session(cn, p.data(), p.size());
}

void refuse_long_line(int cn) {
    std::fprintf(stderr, "server: Client input line is longer than %d chars\n", SV_LINE_SIZE);
    sv_printf(cn, "! Input line longer than %d characters ignored\n", SV_MAX_LINE);
    send_prompt(cn);
    client[cn].pos = 0;
}

// What session cd received ahead of the command that starts now and the
// watch never saw: its ^C and timing marks are the command's (see
// ConnectionWatch::begin); every byte received is looked at from here on.
ko::InterruptScan::Found look_ahead(client_descriptor &cd) {
    // Bytes handed back (rare) come first; those not looked at are scanned
    // on their own.
    std::string back;
    for (client_descriptor::Unread &u : cd.unread)
        if (!std::exchange(u.looked, true)) back.push_back(static_cast<char>(u.c));
    ko::InterruptScan scan;
    ko::InterruptScan::Found found;
    scan.feed(reinterpret_cast<const unsigned char *>(back.data()), back.size(), found);
    const ko::InterruptScan::Found rest = cd.rin.look();
    found.interrupts += rest.interrupts;
    found.timing_marks += rest.timing_marks;
    found.telnet_ips += rest.telnet_ips;
    return found;
}

// Runs the complete line of session cn.  False when the command closed the
// session.
bool execute_line(int cn) {
    client_descriptor &cd = client[cn];
    cd.input[cd.len] = '\0';
    // Nothing a client typed ahead runs once it has gone: its connection
    // failed (as when the reply to its last line met an end that had
    // closed, and was answered with a reset).
    if (cd.network && ko::connection_failed(sv_connection(cd))) {
        std::printf("%d: The client has gone: its lines typed ahead are dropped\n", cn);
        sv_disconnect_client(cn);
        return false;
    }
    // The command gets a copy: commands that read further lines from the
    // session must not change the line being run.  (The line, not the
    // whole buffer.)
    std::array<char, SV_LINE_SIZE> line;
    std::memcpy(line.data(), cd.input.data(), cd.len + 1);
    // While the command runs its reads and its output wait for the client
    // (the socket itself stays blocking; reads between commands do not
    // wait, see poll_client), and its output is gathered.
    cd.command_running = true;
    if (log_file || vlog_file) {
        // Password values never reach the logs.
        const std::string logged = sv_loggable_line(line.data());
        if (log_file) {
            std::fprintf(log_file, "%d: %s ", cn, logged.c_str());
            std::fflush(log_file);
        }
        if (vlog_file) {
            std::fprintf(vlog_file, "%d: %s\n", cn, logged.c_str());
            std::fflush(vlog_file);
        }
    }
    ko::clear_interrupts(sv_quit);
    const bool watched = command_watch && cd.network;
    if (watched)
        command_watch->begin(cn, sv_connection(cd), cd.neg_state != NegState::None, cd.rin,
                             look_ahead(cd));
    sv_run_line(cn, line.data(), 1, log_file, vlog_file);
    bool overflow = false;
    const bool client_gone = watched && command_watch->end(&overflow);
    // The line has run: what a command read of the session's input itself
    // (the lines of `ascii write`, an answer to `input`) leaves no part of
    // it for the end of the input to run again.
    if (!cd.echo_mode) {
        cd.len = cd.pos = cd.oldpos = 0;
        cd.input[0] = '\0';
        cd.overflow = false;
    }
    // An interrupt belongs to the command it stopped.
    ko::clear_interrupts(sv_quit);
    {
        // Output from here on is sent as it comes; what the command printed
        // leaves with the prompt.
        std::lock_guard lock(cd.output_mutex);
        cd.command_running = false;
        cd.outq.end_command();
    }
    if (log_file) {
        std::fputs("\n", log_file);
        std::fflush(log_file);
    }
    if (!cd.valid) return false;
    if (client_gone) {
        // Nothing the client typed ahead runs once it has gone; one that
        // sent too much is told why it is dropped.
        if (overflow)
            sv_printf(cn,
                      "! More than %zu bytes of input came while the command ran: the session "
                      "is closed\n",
                      ko::kSessionInputBound);
        sv_disconnect_client(cn);
        return false;
    }
    send_prompt(cn);
    cd.pos = 0;
    return true;
}

// After a line has run: the byte that ends its line end (the LF of CR LF,
// the CR of LF CR), when it has been received already, goes through the
// input machine now (it only moves the machine on), so that a line that
// came whole leaves nothing to look at in the next pass.
void finish_line_end(int cn) {
    client_descriptor &cd = client[cn];
    unsigned char c = 0;
    if (!cd.valid || output_waits(cd) || !cd.peek_buffered(c)) return;
    if (!((cd.inp_state == InpState::PrevCR && c == '\n') ||
          (cd.inp_state == InpState::PrevLF && c == '\r')))
        return;
    cd.take_buffered(c);
    sv_process_byte(cn, c);
}

// A telnet client sent ^C (the byte 3 or IAC IP) between its commands
// while output waits for it: the watch's rule drops that output and
// answers the timing marks asked for (ConnectionWatch::take_between_commands),
// and the prompt comes at once.
void interrupt_waiting_output(int cn) {
    client_descriptor &cd = client[cn];
    if (!command_watch ||
        !command_watch->take_between_commands(cn, cd.neg_state != NegState::None, cd.rin,
                                              [&cd] { return look_ahead(cd); }))
        return;
    std::lock_guard lock(cd.output_mutex);
    if (!cd.out_dropped) sv_output(cd, cd.prompt.data(), cd.prompt.size(), sv_send_flags(cd));
}

// The input of session cn ended or failed (`n`, from sv_input_fill) with
// nothing left to take: the session ends.
void input_ended(int cn, long n) {
    client_descriptor &cd = client[cn];
    if (n == SV_INPUT_END) {
        // The last line of a batch may lack its line end: it runs at the
        // end of the input.
        if (sv_partial_line(cn)) {
            if (cd.overflow)
                refuse_long_line(cn);
            else if (!execute_line(cn))
                return;
        }
        std::printf("Infered disconnect because of EOF\n");
        sv_disconnect_client(cn);
        return;
    }
    int err = errno;
    if (err == EBADF || err == EINVAL || err == ECONNABORTED || err == ECONNRESET)
        std::printf("Infered disconnect because of sock_errno=%d\n", err);
    else
        std::fprintf(stderr,
                     "Read failed when polling client=%d, path=%d, sock_errno=%d, "
                     "'poll_client'\n",
                     cn, cd.in, err);
    // Only this session ends; the server goes on.
    sv_disconnect_client(cn);
}

// Reads what session cn has sent: whatever the connection holds is received
// into the session's input (up to its bound) as it comes, also while output
// waits for the client; then the bytes go through the input machine one by
// one.  Returns when the input is used up, or the session stops reading for
// this pass (^C in editor mode: the bytes after it stay buffered for the
// next pass), or output to the session waits for its client: its lines
// then wait, so that a client that does not read cannot make the server
// produce more for it (a telnet client's ^C drops that output).  A pass
// takes at most one line, or SV_PASS_BYTES bytes, of each session: the rest
// stays buffered for the next pass.
void poll_client(int cn, bool readable) {
    client_descriptor &cd = client[cn];
    if (readable && cd.rin.may_receive()) {
        cd.rin.fill(cd.in);
        if (output_waits(cd)) interrupt_waiting_output(cn);
    }
    std::size_t taken = 0;
    for (;;) {
        if (!cd.valid || output_waits(cd) || taken >= SV_PASS_BYTES) break;
        if (!cd.has_input()) {
            const long n = sv_input_fill(cd, 0);
            if (n == SV_INPUT_NOTHING) break;
            if (n <= 0) {
                input_ended(cn, n);
                return;
            }
        }
        unsigned char c = 0;
        cd.take_buffered(c);
        ++taken;
        const SvByte what = sv_process_byte(cn, c);
        if (what == SvByte::StopPass) break;
        if (what == SvByte::Close) {
            sv_disconnect_client(cn);
            return;
        }
        if (what == SvByte::Dropped) refuse_long_line(cn);
        if (what == SvByte::Line) {
            if (execute_line(cn)) finish_line_end(cn);
            break;
        }
    }
    if (cd.valid) update_watch(cn);
}

// Accepts one waiting connection into the lowest free slot.  False when
// there was none to take (or no slot): the caller stops taking them.
// `first`: the first of this pass, the only one expected to be there.
bool accept_connection(bool first) {
    int slot = 0;
    while (slot < SV_MAX_CLIENTS && client[slot].valid) ++slot;
    if (slot == SV_MAX_CLIENTS) return false;
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    int s = ::accept4(listen_socket, reinterpret_cast<sockaddr *>(&a), &alen, SOCK_CLOEXEC);
    if (s < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            if (first) std::printf("Repolling listen but why using select ?\n");
        } else if ((err == EMFILE || err == ENFILE) && spare_fd) {
            // Out of descriptors: take the connection with the reserve one
            // and close it, so that it does not wait in the queue for ever.
            spare_fd.reset();
            ko::unique_fd refused(::accept4(listen_socket, nullptr, nullptr, SOCK_CLOEXEC));
            refused.reset();
            spare_fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            std::fprintf(stderr, "Connection refused: no descriptor left (sock_errno=%d)\n", err);
        } else {
            // The connection went away before it was taken, or the call was
            // interrupted: the server goes on.
            std::fprintf(stderr,
                         "Error in accept when listening for new connections (sock_errno=%d)\n",
                         err);
        }
        return false;
    }
    if (s >= FD_SETSIZE) {
        // A fresh connection has room for the one line; the server never
        // waits for a client it turns away.
        static constexpr char msg[] = "! Server cannot watch more connections\r\n";
        ::send(s, msg, sizeof msg - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(s);
        std::fprintf(stderr, "Connection refused: descriptor %d is beyond what select watches\n",
                     s);
        return true;
    }
    std::printf("%d: New connection established to %s\n", slot, inet_ntoa(a.sin_addr));
    const protoent *proto = ::getprotobyname("tcp");
    if (!proto) std::fprintf(stderr, "%d: Cannot get protocol TCP\n", slot);
    int one = 1;
    if (::setsockopt(s, proto ? proto->p_proto : IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
        std::fprintf(stderr, "%d: Cannot set socket options: error code=%d\n", slot, errno);
    // A client that went away while its command prints nothing is found.
    ko::keep_alive(s);
    ko::prepare_session_connection(s);
    // The socket stays blocking: reads between commands ask with
    // MSG_DONTWAIT, and output between commands waits for room only a while
    // (sv_send_flags), so no descriptor flags change per line.
    sv_init_session(slot, s, s, true);
    client[slot].addr = a;
    watch_session(slot);
    ++nr_conns;
    sv_user_connect(slot);
    send_prompt(slot);
    return true;
}

// Serves the lingering connections until every client has all its output
// or its stall clock has run out (the server is ending: no one else is
// served).
void drain_lingering() {
    while (!lingering.empty()) {
        std::vector<pollfd> fds;
        for (const Lingering &l : lingering) fds.push_back(pollfd{l.conn.fd(), l.conn.events(), 0});
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            next_deadline(Clock::now() + std::chrono::seconds(SV_OUTPUT_STALL_SECONDS)) -
            Clock::now());
        ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(left.count(), 0) + 1));
        flush_lingering(Clock::now());
    }
}

void shutdown_server() {
    for (int i = 0; i < SV_MAX_CLIENTS; ++i)
        if (client[i].valid) sv_disconnect_client(i);
    drain_lingering();
    loop_running = false;
    sv_wake_fd = -1;
    wake_fd.reset();
    if (listen_socket >= 0) ::close(listen_socket);
    listen_socket = -1;
    epoll_fd.reset();
    epoll_listening = false;
    sv_user_exit();
    close_logs();
}

// The listening socket on the server's port (the server ends when it cannot
// be had), and the spare descriptor.
void open_listener() {
    listen_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_socket < 0) {
        int err = errno;
        std::fprintf(stderr, "Can't open /socket.\n");
        std::exit(err);
    }
    // A server started again right after the last one ended binds its port
    // at once, whatever connections of the last one are still closing.
    const int one = 1;
    ::setsockopt(listen_socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(listen_socket, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        int err = errno;
        std::fprintf(stderr, "Can't bind socket.\n");
        std::fprintf(stderr, "Either another process is using this port already, or else you must "
                             "wait\n");
        std::fprintf(stderr, "a short while for Linux's Internet library to time-out and allow "
                             "further binds.\n");
        std::exit(err);
    }
    if (::listen(listen_socket, kListenBacklog) != 0) {
        int err = errno;
        std::fprintf(stderr, "Can't do listen on socket\n");
        std::exit(err);
    }
    make_non_blocking(listen_socket);
    spare_fd.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

// The epoll set and the wake-up descriptor that other threads write to.
void open_wakeups() {
    epoll_fd.reset(::epoll_create1(EPOLL_CLOEXEC));
    wake_fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (epoll_fd && wake_fd) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = event_data(wake_fd.get(), kWakeTag);
        ::epoll_ctl(epoll_fd.get(), EPOLL_CTL_ADD, wake_fd.get(), &ev);
    }
    sv_wake_fd = wake_fd ? wake_fd.get() : -1;
}

// What one wait of the loop found: sessions whose connection has input
// (`readable`), sessions whose connection has room for output that waits,
// and a connection waiting on the listener.  `ready` gets the sessions to
// read in this pass: the readable ones, and those with input left in their
// buffers.
struct PassEvents {
    std::vector<int> readable;
    std::vector<int> writable;
    std::vector<int> ready;
    bool listener_ready = false;
    void clear() {
        readable.clear();
        writable.clear();
        ready.clear();
        listener_ready = false;
    }
};

// Waits through epoll at most wait_ms; false when a signal cut the wait
// short (the pass starts again).
bool wait_epoll(int wait_ms, std::vector<epoll_event> &events, PassEvents &ev) {
    // While every slot is taken a new connection waits in the
    // listen queue; the listening socket is not watched meanwhile.
    watch_listener(nr_conns < SV_MAX_CLIENTS);
    int n = ::epoll_wait(epoll_fd.get(), events.data(), static_cast<int>(events.size()), wait_ms);
    if (n < 0) {
        int err = errno;
        if (err == EINTR) return false;
        std::fprintf(stderr, "select returns error %d\n", err);
        std::exit(err);
    }
    for (int k = 0; k < n; ++k) {
        const epoll_event &e = events[static_cast<std::size_t>(k)];
        const std::uint64_t d = e.data.u64;
        if (d == 0) {
            ev.listener_ready = true;
            continue;
        }
        const auto tag = static_cast<std::uint32_t>(d & 0xFFFFFFFFu);
        if (tag == kWakeTag) {
            std::uint64_t count = 0;
            [[maybe_unused]] ssize_t r = ::read(wake_fd.get(), &count, sizeof count);
            continue;
        }
        if (tag == kLingerTag) continue; // written below
        const int cn = static_cast<int>(tag) - 1;
        const int fd = static_cast<int>(d >> 32);
        if (cn < 0 || cn >= SV_MAX_CLIENTS || client[cn].in != fd) continue;
        if (e.events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) ev.writable.push_back(cn);
        if (e.events & (EPOLLIN | EPOLLERR | EPOLLHUP)) ev.readable.push_back(cn);
    }
    return true;
}

// Waits through select at most wait_ms, with the application's own
// descriptors; false when a signal cut the wait short (the pass starts
// again).
bool wait_select(int wait_ms, PassEvents &ev) {
    fd_set rs, ws;
    FD_ZERO(&rs);
    FD_ZERO(&ws);
    int maxfd = -1;
    auto add = [&maxfd](int fd, fd_set &set) {
        if (fd < 0 || fd >= FD_SETSIZE) return;
        FD_SET(fd, &set);
        if (fd > maxfd) maxfd = fd;
    };
    if (nr_conns < SV_MAX_CLIENTS) add(listen_socket, rs);
    if (wake_fd) add(wake_fd.get(), rs);
    for (int i = 0; i < SV_MAX_CLIENTS; ++i) {
        client_descriptor &cd = client[i];
        if (!cd.valid || !cd.network || cd.in < 0) continue;
        if (cd.rin.may_receive()) add(cd.in, rs);
        if (output_waits(cd)) add(cd.in, ws);
    }
    for (const Lingering &l : lingering) add(l.conn.fd(), l.conn.events() == POLLIN ? rs : ws);
    if (sv_app().user_select_add) maxfd = sv_app().user_select_add(&rs, maxfd);
    timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
    int r = ::select(maxfd + 1, &rs, &ws, nullptr, wait_ms < 0 ? nullptr : &tv);
    if (r < 0) {
        int err = errno;
        if (err == EINTR) return false;
        std::fprintf(stderr, "select returns error %d\n", err);
        std::exit(err);
    }
    if (sv_app().user_select_test) sv_app().user_select_test(&rs);
    if (r > 0) {
        ev.listener_ready = FD_ISSET(listen_socket, &rs);
        if (wake_fd && FD_ISSET(wake_fd.get(), &rs)) {
            std::uint64_t count = 0;
            [[maybe_unused]] ssize_t n = ::read(wake_fd.get(), &count, sizeof count);
        }
        for (int i = 0; i < SV_MAX_CLIENTS; ++i) {
            const client_descriptor &cd = client[i];
            if (!cd.valid || !cd.network || cd.in < 0 || cd.in >= FD_SETSIZE) continue;
            if (FD_ISSET(cd.in, &rs)) ev.readable.push_back(i);
            if (FD_ISSET(cd.in, &ws)) ev.writable.push_back(i);
        }
    }
    return true;
}

// One pass over what the wait found: output that waits, new connections,
// then the sessions' input in slot order.  `buffered` gets the sessions
// with input left in their buffers (after ^C in editor mode), which are
// read in the next pass whether or not more arrives.
void serve_pass(PassEvents &ev, std::vector<int> &buffered) {
    ev.ready.insert(ev.ready.end(), ev.readable.begin(), ev.readable.end());
    ev.ready.insert(ev.ready.end(), buffered.begin(), buffered.end());
    buffered.clear();
    // Output that waits goes as far as the connections take it.
    serve_output(ev.writable, ev.ready);
    // Every connection waiting is taken (while slots are free), so a
    // burst of connects leaves none connected and unserved.
    if (ev.listener_ready) {
        bool first = true;
        while (nr_conns < SV_MAX_CLIENTS && accept_connection(first)) first = false;
    }
    // Sessions are read in slot order.
    std::sort(ev.readable.begin(), ev.readable.end());
    std::sort(ev.ready.begin(), ev.ready.end());
    ev.ready.erase(std::unique(ev.ready.begin(), ev.ready.end()), ev.ready.end());
    sv_input_read_ahead = false;
    for (int i : ev.ready) {
        client_descriptor &cd = client[i];
        if (!cd.valid || !cd.network || cd.in < 0) continue;
        poll_client(i, std::binary_search(ev.readable.begin(), ev.readable.end(), i));
        if (cd.valid && cd.input_pending() && !output_waits(cd)) buffered.push_back(i);
    }
    // A command read ahead from a connection other than its own: find
    // every buffer with input left.
    if (sv_input_read_ahead) {
        buffered.clear();
        for (int i = 0; i < SV_MAX_CLIENTS; ++i)
            if (client[i].valid && client[i].network && client[i].has_input() &&
                !output_waits(client[i]))
                buffered.push_back(i);
    }
}

int network_mode(const char *argv0) {
    use_network = 1;
    open_listener();

    print_title(argv0);
    std::printf("Listening for connections on port %d.\n", port);
    std::printf("Use ^C to quit scripts, wait etc, ^\\ to really quit the server\n");
    include_startup();
    // TAB in editor mode completes command names.
    if (sv_app().user_complete_command) sv_linenoiseSetCompletionCallback(user_sv_ln_completion);

    SessionWatchHooks hooks;
    ko::install_wake_signal(kWakeSignal);
    ko::ConnectionWatch watch(kWakeSignal, hooks, sv_quit);
    command_watch = &watch;
    open_wakeups();
    loop_running = true;
    std::vector<int> buffered; // sessions with input left in their buffers
    std::vector<epoll_event> events(SV_MAX_CLIENTS + 2);
    PassEvents ev;
    ev.readable.reserve(SV_MAX_CLIENTS);
    ev.writable.reserve(SV_MAX_CLIENTS);
    ev.ready.reserve(SV_MAX_CLIENTS);
    while (!close_server) {
        ev.clear();
        take_output_changes(buffered);
        const bool hooked = sv_app().user_select_add || sv_app().user_select_test;
        int wait_ms = wait_millis(buffered);
        // An application's own descriptors are looked at now and then.
        if (hooked && wait_ms < 0) wait_ms = 5000;
        const bool waited =
            epoll_fd && !hooked ? wait_epoll(wait_ms, events, ev) : wait_select(wait_ms, ev);
        if (!waited) continue;
        serve_pass(ev, buffered);
    }
    command_watch = nullptr;
    shutdown_server();
    return 0;
}

int terminal_mode(const char *argv0) {
    use_network = 0;
    sv_init_session(0, 0, 1, false);
    print_title(argv0);
    std::printf("Directly connected to the terminal.\n");
    std::printf("Use ^C to quit scripts, wait etc, ^\\ to really quit the server\n");
    include_startup();
    sv_user_connect(0);
    using_history();
    while (!close_server) {
        errno = 0;
        // An interrupt from before the line (after the last command ended)
        // is none of the line's command; one that comes once the line is
        // taken, before its command has begun to wait, is its own.
        ko::clear_interrupts(sv_quit);
        std::unique_ptr<char, decltype(&std::free)> line(readline("> "), &std::free);
        if (!line) {
            // ^C at the prompt interrupts the read: it does not end the server.
            if (sv_quit > 0 || errno == EINTR) {
                ko::clear_interrupts(sv_quit);
                std::printf("\n");
                continue;
            }
            break;
        }
        if (line.get()[0] != '\0') add_history(line.get());
        std::size_t n = std::strlen(line.get());
        if (n > static_cast<std::size_t>(SV_MAX_LINE)) {
            sv_printf(0, "! Input line longer than %d characters ignored\n", SV_MAX_LINE);
            continue;
        }
        std::array<char, SV_LINE_SIZE> text{};
        std::memcpy(text.data(), line.get(), n);
        sv_run_line(0, text.data(), 1, nullptr, nullptr);
    }
    sv_user_disconnect(0);
    sv_user_exit();
    close_logs();
    return 0;
}

} // namespace

void sv_stop_command(int cn) {
    if (cn < 0 || cn >= SV_MAX_CLIENTS) return;
    if (client[cn].command_running.load(std::memory_order_relaxed))
        ko::count_interrupts(sv_quit, 1);
}

void sv_settle_watch() {
    if (command_watch) command_watch->settle_look();
}

bool sv_should_stop() {
    if (sv_quit.load() > 0) return true;
    // The watch keeps an interrupt standing while a gone client's command
    // runs; this covers the moment a mask took it back.
    return command_watch && command_watch->gone();
}

// The libraries below the language (the FTP client, the hardware
// library) ask the stop question; this provider answers it, once, on the
// thread that starts the program, which runs the commands (threads started
// for a command's work take its stop; other threads are never asked).
[[maybe_unused]] static const bool stop_question_installed =
    (ko::install_stop_question(sv_should_stop), true);

bool sv_client_gone(int cn) {
    client_descriptor *cd = sv_get_descriptor(cn);
    if (!cd || !cd->network) return false;
    if (command_watch && command_watch->gone(cn)) return true;
    std::lock_guard lock(cd->output_mutex);
    return cd->out_dropped;
}

void sv_unwatch(int fd) {
    if (epoll_fd && fd >= 0) ::epoll_ctl(epoll_fd.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void sv_output_state_changed(const client_descriptor &cd) {
    if (!cd.network) return;
    std::lock_guard lock(changes_mutex);
    output_changes.push_back(static_cast<int>(&cd - client));
}

void sv_release_watch(client_descriptor &cd) {
    if (command_watch) command_watch->release(sv_connection(cd));
}

void sv_close_connection(client_descriptor &cd) {
    // What the session's command printed goes first.
    sv_send_waiting(cd);
    const int fd = cd.in;
    sv_unwatch(fd);
    if (!loop_running || cd.out_dropped) {
        ko::close_gracefully(fd);
        ::close(fd);
        return;
    }
    // The connection stays until its client has all the output (what waits
    // is written from the loop), and what the client still sends meanwhile
    // is discarded.
    Lingering l{ko::ClosingConnection(fd)};
    cd.outq.move_to(l.conn.out);
    if (!l.conn.out.empty()) l.conn.out.stall.start(Clock::now(), l.conn.fd());
    cd.note_output();
    if (!l.conn.serve(Clock::now())) return;
    watch_lingering(l);
    lingering.push_back(std::move(l));
}

void quit_handler(int) {
    ko::count_interrupts(sv_quit, 1);
    if (sv_app().user_quit_handler) sv_app().user_quit_handler(0);
}

void make_non_blocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        std::printf(" fcntl(F_GETFL) returns error %d\n", errno);
        return;
    }
    if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        std::printf("fcntl(F_SETFL) returns error %d\n", errno);
}

void make_blocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) {
        std::printf(" fcntl(F_GETFL) returns error %d\n", errno);
        return;
    }
    if (::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
        std::printf("fcntl(F_SETFL) returns error %d\n", errno);
}

void include_startup() {
    if (!startup_file_set) return;
    std::string why;
    ko::unique_fd fd = ko::open_regular_file(startup_file.c_str(), why);
    if (!fd) {
        // The server goes on without it, but not without a word.
        std::fprintf(stderr,
                     "Warning: cannot open start-up file %s (%s): no start-up commands run\n",
                     startup_file.c_str(), why.c_str());
        return;
    }
    std::printf("Executing initialization commands from %s\n", startup_file.c_str());
    // In network mode session 0 is lent to the file for its run, with its
    // output on the standard output.
    const bool lent = use_network && !client[0].valid;
    if (lent) sv_init_session(0, 0, 1, false);
    sv_include_file(0, fd.get(), 0, 0, 0, 0);
    if (lent && client[0].valid) sv_free_session(0);
}

int sv_main(int argc, char **argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    argc = parse_options(argc, argv);
    if (log_file && log_file == vlog_file) {
        log_file = nullptr;
        std::fprintf(stderr, "Cannot log anbd verbose log to same file, so doing verbose log\n");
    }
    if (sv_app().user_main) sv_app().user_main(argc, argv);

    struct sigaction sa {};
    sa.sa_handler = quit_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(SIGINT, &sa, nullptr);
    // TAB on the terminal completes command and script names.
    rl_attempted_completion_function = user_rl_completion;

    if (detach && port > 0) {
        std::fflush(stdout);
        std::fflush(stderr);
        ::close(0);
        ::close(1);
        ::close(2);
        for (int i = 0; i < 3; ++i) {
            if (::open("/dev/null", O_RDWR) < 0) break;
        }
    }
    const char *argv0 = argv[0] ? argv[0] : "ko.server";
    return port == 0 ? terminal_mode(argv0) : network_mode(argv0);
}
