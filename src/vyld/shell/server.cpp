// vyld's command server: listener, sessions and the line machine, all on
// the GTK thread through GLib watches.

#include "vyld/shell/server.h"

#include "common/gone_watch.h"
#include "common/interrupts.h"
#include "common/string_printf.h"
#include "common/unique_fd.h"
#include "common/user_file.h"
#include "lang/dispatch.h"
#include "lang/parse_tree.h"
#include "lang/secrets.h"
#include "lang/service.h"
#include "session_api/session_api.h"
#include "vyld/frame/options.h"
#include "vyld/frame/program.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <memory>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

vy_client client[VY_MAX_CLIENTS];
int nr_conns = 0;
int use_network = 0;
int listen_socket = -1;

namespace {

// While a command of a network session runs, the watch stops it as ^C would
// when its client sends ^C or has gone: it counts the interrupt and wakes
// the command with the signal below (SIGINT keeps its default, ending the
// program, at the terminal).
constexpr int kGoneSignal = SIGUSR2;
// vyld negotiates no telnet option, but serves a telnet client as
// ko.server does: the watch of a command sends what waits for its client
// while the command prints nothing (a no-op now and then to a telnet
// client), and drops a client that takes nothing for the stall time
// meanwhile.  A telnet client's request for a timing mark (its ^C asks for
// one) is answered ahead of the command's reply, and its ^C drops the
// output it has not taken.
class OutputHooks : public ko::ConnectionWatch::Hooks {
  public:
    bool serve(int cn, bool nop) override;
    void answer_timing_marks(int cn, int marks, bool discard) override;
};
OutputHooks watch_hooks;
std::unique_ptr<ko::ConnectionWatch> gone_watch;
int commands_running = 0; // nested: a dialog's main loop may run other sessions' lines
int command_session = -1; // the session whose command runs (the innermost), -1 none

} // namespace

bool vy_command_client_gone() {
    return gone_watch && gone_watch->gone();
}

namespace {

void start_gone_watch() {
    ko::install_wake_signal(kGoneSignal);
    gone_watch = std::make_unique<ko::ConnectionWatch>(kGoneSignal, watch_hooks, sv_quit);
}

GIOChannel *listen_chan = nullptr;
guint listen_watch = 0;

gboolean poll_listen(GIOChannel *, GIOCondition, gpointer);
gboolean poll_client(GIOChannel *, GIOCondition, gpointer);

void watch_listener() {
    if (use_network && listen_chan && !listen_watch)
        listen_watch =
            g_io_add_watch(listen_chan, GIOCondition(G_IO_IN | G_IO_PRI), poll_listen, nullptr);
}

// The listener rests while no connection can be taken (every slot busy, or
// no descriptor left), so that GLib does not call it over and over; it is
// watched again when a session closes, or after a short pause.
gboolean resume_listener(gpointer) {
    watch_listener();
    return FALSE;
}

void watch_client(int cn) {
    vy_client &c = client[cn];
    if (c.valid && !c.watch && c.in_chan)
        c.watch = g_io_add_watch(c.in_chan, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                 poll_client, GINT_TO_POINTER(cn));
}

void unwatch_client(vy_client &c) {
    if (c.watch) g_source_remove(c.watch);
    c.watch = 0;
}

// The session's connection (its socket, also while an include file runs).
int connection_fd(const vy_client &c) {
    return c.include_lvl > 0 ? c.include_top_path : c.in;
}

enum class Got { Byte, Empty, End, Error };

// How long one wait for input lasts before the buffer is looked at again
// (the watch of the running command may receive the input meanwhile).
constexpr int kLookMillis = 50;

// Receives what the session's connection has now into its input: a socket
// all it holds, the terminal one byte.
ko::SessionInput::Fill receive(vy_client &c) {
    const int fd = connection_fd(c);
    if (use_network) return c.rin.fill(fd);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return ko::SessionInput::Fill::Nothing;
    unsigned char b = 0;
    const ssize_t n = ::read(fd, &b, 1);
    if (n == 0) return ko::SessionInput::Fill::End;
    if (n < 0) {
        return errno == EINTR || errno == EAGAIN ? ko::SessionInput::Fill::Nothing
                                                 : ko::SessionInput::Fill::Error;
    }
    c.rin.append(&b, 1);
    return ko::SessionInput::Fill::Some;
}

// The next byte of the session's connection: buffered first, then received;
// `wait` waits until one arrives.  `looked`: the watch of the running
// command had looked at it (a ^C in it was counted).
Got next_byte(vy_client &c, bool wait, unsigned char &b, bool *looked = nullptr) {
    for (;;) {
        bool l = false;
        if (c.rin.take(b, l)) {
            if (looked) *looked = l;
            return Got::Byte;
        }
        switch (receive(c)) {
        case ko::SessionInput::Fill::Some:
            continue;
        case ko::SessionInput::Fill::End:
            return Got::End;
        case ko::SessionInput::Fill::Error:
            return Got::Error;
        case ko::SessionInput::Fill::Nothing:
            break;
        }
        if (!wait) return Got::Empty;
        pollfd p{connection_fd(c), POLLIN, 0};
        ::poll(&p, 1, kLookMillis);
    }
}

// What one input byte did to the line being assembled.
enum class Fed { More, Line, Close };

// Answers a telnet client's request for a timing mark at once.
void answer_timing_mark(int cn);

// Feeds one byte to the line being assembled; `looked`: the watch of the
// running command had looked at it (a timing mark in it was answered).
// `interrupted`, when given, is set when the byte was an interrupt: ^C
// among the data, or the end of a telnet interrupt (IAC IP).  The byte 3
// of a telnet command (option 3, or within a sub-negotiation) is none.
Fed feed_byte(int cn, unsigned char b, bool looked, bool *interrupted = nullptr) {
    vy_client &c = client[cn];
    // A telnet command (the interrupt IAC IP, which the watch counts as
    // ^C, or an option) is no part of the line; a request for a timing mark
    // is answered.
    ko::InterruptScan::Found found;
    const bool data = c.telnet.step(b, found);
    if (interrupted) *interrupted = found.interrupts > 0;
    if (!data) {
        if (found.timing_marks > 0 && !looked) answer_timing_mark(cn);
        return Fed::More;
    }
    // ^C interrupts the running command (the watch sees it); between
    // commands there is none: it changes nothing.  NUL is no part of a line
    // (telnet ends a line with CR NUL).
    if (b == 3 || b == 0) return Fed::More;
    // ^D at the start of a line ends the session; elsewhere it is no part
    // of the line.
    if (b == 4) return c.input.empty() && !c.overflow ? Fed::Close : Fed::More;
    if (c.echo_mode) {
        if (b == 8 || b == 127)
            vy_write_all(cn, "\b \b", 3);
        else
            vy_write_all(cn, &b, 1);
    }
    if (b == '\r' || b == '\n') {
        if (c.crstate == 1 && b == '\n') {
            c.crstate = 0;
            return Fed::More;
        }
        c.crstate = b == '\r';
        return Fed::Line;
    }
    c.crstate = 0;
    if (b == 8 || b == 127) {
        if (!c.input.empty() && !c.overflow) c.input.pop_back();
        return Fed::More;
    }
    if (c.input.size() >= VY_MAX_INPUT)
        c.overflow = true;
    else
        c.input.push_back(static_cast<char>(b));
    return Fed::More;
}

// A line that grew past the limit is dropped whole, never run in part.
bool drop_overflow(int cn) {
    vy_client &c = client[cn];
    if (!c.overflow) return false;
    c.overflow = false;
    c.input.clear();
    std::fprintf(stderr, "server: Client input line is longer than %zu chars\n", VY_MAX_INPUT);
    sv_printf(cn, "! Input line longer than %zu characters ignored\n", VY_MAX_INPUT);
    return true;
}

void lost_connection(int cn, Got why) {
    if (why == Got::End)
        std::printf("Infered disconnect because of EOF\n");
    else
        std::printf("Detected error reading from socket client_num=%d\n", cn);
    sv_disconnect_client(cn);
}

// Hands a complete line of session cn to the language.
void run_command_line(int cn) {
    vy_client &c = client[cn];
    std::string line = std::move(c.input);
    c.input.clear();
    // Nothing a client typed ahead runs once it has gone: its connection
    // failed (as when the reply to its last line met an end that had
    // closed, and was answered with a reset).
    if (use_network && ko::connection_failed(connection_fd(c))) {
        std::printf("%d: The client has gone: its lines typed ahead are dropped\n", cn);
        sv_disconnect_client(cn);
        return;
    }
    if (!drop_overflow(cn)) {
        // The session's own input waits until its command is done, also
        // while nested main loops of dialogs serve other sessions.
        unwatch_client(c);
        // Password values never reach the logs.
        if (sv_options.log_file || sv_options.vlog_file) {
            const std::string logged = mask_secrets(line);
            if (sv_options.log_file)
                std::fprintf(sv_options.log_file, "%d: %s ", cn, logged.c_str());
            if (sv_options.vlog_file)
                std::fprintf(sv_options.vlog_file, "%d: %s\n", cn, logged.c_str());
        }
        // The interrupts of a command nested in another's dialog end with
        // it: the outer command gets its own count back.
        const int outer_quit = sv_quit.exchange(0);
        // Only the outermost command is watched: a nested one ends first.
        const bool outermost = commands_running++ == 0;
        const bool watched = gone_watch && outermost;
        if (watched) {
            // What the session received ahead of the command and the watch
            // never saw: its ^C are the command's.
            gone_watch->begin(cn, c.in, c.telnet.telnet(), c.rin, c.rin.look());
        }
        const int outer_session = std::exchange(command_session, cn);
        ++c.running;
        user_service(cn, line.data(), 1, sv_options.log_file, sv_options.vlog_file);
        --c.running;
        if (c.running == 0) {
            std::lock_guard lock(c.out_mutex);
            c.outq.end_command();
        }
        command_session = outer_session;
        bool overflow = false;
        const bool client_gone = watched && gone_watch->end(&overflow);
        --commands_running;
        // An interrupt belongs to the command it stopped: drawing, redraws
        // and continuous update after it never see it.
        sv_quit = outermost ? 0 : outer_quit;
        if (sv_options.log_file) {
            std::fputc('\n', sv_options.log_file);
            std::fflush(sv_options.log_file);
        }
        if (sv_options.vlog_file) std::fflush(sv_options.vlog_file);
        if (!c.valid) return;
        if (client_gone) {
            // Nothing the client typed ahead runs once it has gone; one that
            // sent too much is told why it is dropped.
            if (overflow)
                sv_printf(cn,
                          "! More than %zu bytes of input came while the command ran: the "
                          "session is closed\n",
                          ko::kSessionInputBound);
            sv_disconnect_client(cn);
            return;
        }
    }
    user_prompt(cn);
    watch_client(cn);
}

// Ends the program when a command asked it to and no command runs (after
// the command's prompt).
void end_if_stopped();

// Runs a complete line of session cn; the program ends after it when its
// command asked it to.
void run_line(int cn) {
    run_command_line(cn);
    end_if_stopped();
}

// True while output waits for session c's client: its lines wait too.
bool output_waits(vy_client &c) {
    std::lock_guard lock(c.out_mutex);
    return !c.outq.empty() && !c.out_dropped;
}

// Runs the lines session cn has sent, in order, while no output waits for
// its client.  False when the session has closed.
bool run_received(int cn) {
    vy_client &c = client[cn];
    for (;;) {
        if (output_waits(c)) return true;
        unsigned char b;
        bool looked = false;
        const Got got = next_byte(c, false, b, &looked);
        if (got == Got::Empty) return true;
        if (got != Got::Byte) {
            // The last line of a batch may lack its line end: it runs at
            // the end of the input.
            if (got == Got::End && !c.input.empty() && !c.overflow) {
                run_line(cn);
                if (!c.valid) return false;
            }
            lost_connection(cn, got);
            return false;
        }
        const Fed fed = feed_byte(cn, b, looked);
        if (fed == Fed::Close) {
            sv_disconnect_client(cn);
            return false;
        }
        if (fed == Fed::More) continue;
        run_line(cn);
        if (!c.valid) {
            std::printf("%d: Returning False from poll_client to tell GLIB to remove it\n", cn);
            return false;
        }
        // The line's command re-made the input watch; this pass goes on.
    }
}

gboolean poll_client(GIOChannel *, GIOCondition cond, gpointer data) {
    const int cn = GPOINTER_TO_INT(data);
    vy_client &c = client[cn];
    if (!c.valid) {
        std::printf("Connection already closed\n");
        return FALSE;
    }
    const guint mine = c.watch;
    if (!(cond & G_IO_IN) && (cond & (G_IO_HUP | G_IO_ERR)) && c.rin.empty()) {
        std::printf("%d: Disconnecting client from disconnect event\n", cn);
        sv_disconnect_client(cn);
        return FALSE;
    }
    // Everything that came is received, also while output waits: a telnet
    // client's ^C then drops that output, and the prompt comes at once.
    if (c.rin.may_receive()) {
        c.rin.fill(c.in);
        if (output_waits(c) && gone_watch &&
            gone_watch->take_between_commands(cn, c.telnet.telnet(), c.rin,
                                              [&c] { return c.rin.look(); }))
            user_prompt(cn);
    }
    if (!run_received(cn)) return FALSE;
    // While the input cannot take more (its bound, or its end), it is not
    // watched: the session goes on when its output has gone.
    if (c.watch == mine && !c.rin.may_receive() && output_waits(c)) {
        c.watch = 0;
        return FALSE;
    }
    // A line run here re-made the watch: this one is already gone.
    return c.watch == mine ? TRUE : FALSE;
}

void set_nodelay(int cn, int fd) {
    const protoent *p = ::getprotobyname("tcp");
    if (!p) {
        std::printf("%d: Cannot get protocol TCP\n", cn);
        return;
    }
    int one = 1;
    if (::setsockopt(fd, p->p_proto, TCP_NODELAY, &one, sizeof one) != 0)
        std::printf("%d: Cannot set socket options: error code=%d\n", cn, errno);
}

gboolean poll_listen(GIOChannel *, GIOCondition, gpointer) {
    if (!use_network) return TRUE;
    if (nr_conns >= VY_MAX_CLIENTS) {
        // Further connections wait in the listen queue until a slot frees.
        listen_watch = 0;
        return FALSE;
    }
    int cn = 0;
    while (client[cn].valid) ++cn;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    const int fd = ::accept4(listen_socket, reinterpret_cast<sockaddr *>(&addr), &len,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) {
            std::printf("Repolling listen but why using select ?\n");
            return TRUE;
        }
        // One connection that cannot be taken does not end the server.
        std::fprintf(stderr, "Error in accept when listening for new connections (%s)\n",
                     std::strerror(err));
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
            listen_watch = 0;
            g_timeout_add(100, resume_listener, nullptr);
            return FALSE;
        }
        return TRUE;
    }
    std::printf("%d: New connection established to %s\n", cn, inet_ntoa(addr.sin_addr));
    set_nodelay(cn, fd);
    // A client that went away while its command prints nothing is found.
    ko::keep_alive(fd);
    ko::prepare_session_connection(fd);
    GIOChannel *ch = g_io_channel_unix_new(fd);
    if (!ch) {
        std::printf("Cannot create IO channel for IO socket\n");
        ::close(fd);
        return TRUE;
    }
    client_struct_init(cn);
    g_io_channel_set_encoding(ch, nullptr, nullptr);
    vy_client &c = client[cn];
    c.addr = addr;
    c.in_chan = ch;
    c.valid = 1;
    c.in = c.out = fd;
    c.data_pending = 0;
    ++nr_conns;
    watch_client(cn);
    user_prompt(cn);
    return TRUE;
}

[[noreturn]] void fail_start(const char *message) {
    const int err = errno;
    std::fputs(message, stderr);
    std::exit(err ? err : 1);
}

} // namespace

void client_struct_init(int cn) {
    vy_client &c = client[cn];
    c.valid = 0;
    c.in = 0;
    c.out = 1;
    c.input.clear();
    c.overflow = false;
    c.include_lvl = 0;
    c.include_top_path = -1;
    c.data_port = -1;
    c.data = -1;
    c.radix = 10;
    c.echo_mode = 0;
    c.crstate = 0;
    c.telnet.reset();
    c.in_chan = nullptr;
    c.watch = 0;
    c.rin.clear();
    std::lock_guard lock(c.out_mutex);
    c.outq.discard();
    c.outq.end_command();
    c.out_dropped = false;
    c.marks_owed.store(0);
    c.discard_owed.store(false);
    c.out_watch = c.out_timer = 0;
    c.running = 0;
    c.data_stall = ko::OutputStall{};
}

bool vy_valid(int cn) {
    return cn >= 0 && cn < VY_MAX_CLIENTS && client[cn].valid;
}

namespace {

using Clock = std::chrono::steady_clock;

// The thread that starts the program runs the commands: only it may wait
// for a client (its own command's).
const pthread_t command_thread = ::pthread_self();

// Drops session cn's client (its output mutex held): what waits for it is
// discarded and its connection reset, so that its command stops (the watch
// sees it gone) and the main loop closes the session.
void drop_client(int cn, bool over_bound) {
    vy_client &c = client[cn];
    if (c.out_dropped) return;
    c.out_dropped = true;
    ko::drop_client_output(cn, c.out, c.outq, over_bound);
}

// The connection of a session's client failed (its output mutex held):
// what waits is discarded and nothing more is sent; the shut connection
// shows the watch and the main loop the client gone.
void connection_failed(vy_client &c) {
    c.out_dropped = true;
    c.outq.discard();
    ::shutdown(c.out, SHUT_RDWR);
}

// Sends what waits for session cn's client (its output mutex held); drops
// the client when its connection failed or its stall clock ran out.
void flush_locked(int cn) {
    vy_client &c = client[cn];
    if (c.out_dropped || c.outq.empty()) return;
    if (!c.outq.flush(c.out)) {
        connection_failed(c);
        return;
    }
    if (c.outq.stall.expired(Clock::now(), c.out)) drop_client(cn, false);
}

// The connections of sessions that have closed, until their clients have
// all their output (see ko::ClosingConnection), each watched for what it
// waits for (`watched`) and served at its due time at the latest (`timer`).
// Only the main loop's (and the exit's).
struct Lingering {
    explicit Lingering(int fd) : conn(fd) {}
    ko::ClosingConnection conn;
    guint watch = 0;
    short watched = 0;
    guint timer = 0;
};
std::list<Lingering> lingering;

gboolean lingering_event(GIOChannel *, GIOCondition, gpointer d);
gboolean lingering_tick(gpointer d);

// Serves lingering connection l, then watches it for what it waits for
// next; false once it is closed (the caller lets go of it).
bool serve_lingering(Lingering &l) {
    const auto now = Clock::now();
    if (!l.conn.serve(now)) return false;
    const short want = l.conn.events();
    if (want != l.watched) {
        if (l.watch) g_source_remove(l.watch);
        GIOChannel *ch = g_io_channel_unix_new(l.conn.fd());
        l.watch = g_io_add_watch(
            ch, GIOCondition((want == POLLIN ? G_IO_IN : G_IO_OUT) | G_IO_HUP | G_IO_ERR),
            lingering_event, &l);
        g_io_channel_unref(ch);
        l.watched = want;
    }
    if (l.timer) g_source_remove(l.timer);
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(l.conn.due(now) - now).count();
    l.timer = g_timeout_add(static_cast<guint>(std::max<long long>(ms, 0) + 1), lingering_tick, &l);
    return true;
}

// Lets go of lingering connection l once closed: its watches (but the one
// that calls, which has set its own to 0 and returns FALSE) and the record.
void forget_lingering(Lingering &l) {
    if (l.watch) g_source_remove(l.watch);
    if (l.timer) g_source_remove(l.timer);
    lingering.remove_if([&l](const Lingering &x) { return &x == &l; });
}

gboolean lingering_event(GIOChannel *, GIOCondition, gpointer d) {
    Lingering &l = *static_cast<Lingering *>(d);
    const guint mine = l.watch;
    if (serve_lingering(l)) return l.watch == mine ? TRUE : FALSE;
    if (l.watch == mine) l.watch = 0;
    forget_lingering(l);
    return FALSE;
}

gboolean lingering_tick(gpointer d) {
    Lingering &l = *static_cast<Lingering *>(d);
    l.timer = 0;
    if (!serve_lingering(l)) forget_lingering(l);
    return FALSE;
}

// Hands session c's connection (its output mutex held), with what waits for
// its client, to a lingering connection, which owns it from now on.
void linger_connection(vy_client &c) {
    Lingering &l = lingering.emplace_back(c.out);
    c.outq.move_to(l.conn.out);
    if (!l.conn.out.empty()) l.conn.out.stall.start(Clock::now(), l.conn.fd());
    if (!serve_lingering(l)) lingering.pop_back();
}

// The program ends: the lingering connections are served until every
// client has all its output or its stall clock has run out (no one else is
// served meanwhile).
void drain_lingering() {
    while (!lingering.empty()) {
        std::vector<pollfd> fds;
        auto soonest = Clock::now() + std::chrono::seconds(ko::kSessionStallSeconds);
        for (const Lingering &l : lingering) {
            fds.push_back(pollfd{l.conn.fd(), l.conn.events(), 0});
            soonest = std::min(soonest, l.conn.due(Clock::now()));
        }
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(soonest - Clock::now()).count();
        ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(left, 0) + 1));
        for (auto it = lingering.begin(); it != lingering.end();) {
            Lingering &l = *it++;
            if (!l.conn.serve(Clock::now())) forget_lingering(l);
        }
    }
}

gboolean serve_output(GIOChannel *, GIOCondition, gpointer data);

// Lets the session go on once its output has gone: its input is watched
// again and what it sent meanwhile runs (unless its own command runs: that
// command's end does it).
gboolean resume_session(gpointer data) {
    const int cn = GPOINTER_TO_INT(data);
    vy_client &c = client[cn];
    if (!c.valid || c.running) return FALSE;
    if (c.out_dropped) {
        sv_disconnect_client(cn);
        return FALSE;
    }
    if (!run_received(cn)) return FALSE;
    watch_client(cn);
    return FALSE;
}

// Output waits for session cn's client (its output mutex held): room on its
// connection sends it, and its stall clock is looked at now and then.
void watch_output(int cn) {
    vy_client &c = client[cn];
    if (c.out_watch || !c.in_chan) return;
    c.out_watch = g_io_add_watch(c.in_chan, GIOCondition(G_IO_OUT | G_IO_HUP | G_IO_ERR),
                                 serve_output, GINT_TO_POINTER(cn));
    // The stall clock runs out also while the client takes nothing at all.
    if (c.out_timer) return;
    c.out_timer = g_timeout_add(
        ko::kSessionStallSeconds * 1000 / 4 + 1,
        [](gpointer d) -> gboolean {
            vy_client &s = client[GPOINTER_TO_INT(d)];
            std::lock_guard lock(s.out_mutex);
            if (s.valid && s.out_watch) flush_locked(GPOINTER_TO_INT(d));
            if (s.valid && s.out_watch && !s.out_dropped) return TRUE;
            if (s.valid && s.out_dropped) g_idle_add(resume_session, d);
            s.out_timer = 0;
            return FALSE;
        },
        GINT_TO_POINTER(cn));
}

gboolean serve_output(GIOChannel *, GIOCondition, gpointer data) {
    const int cn = GPOINTER_TO_INT(data);
    vy_client &c = client[cn];
    if (!c.valid) return FALSE;
    {
        std::lock_guard lock(c.out_mutex);
        flush_locked(cn);
        if (!c.out_dropped && !c.outq.empty()) return TRUE;
        c.out_watch = 0;
    }
    g_idle_add(resume_session, data);
    return FALSE;
}

// The session's own command prints on the thread that runs it and is not
// to stop: it may wait for its client.
bool may_wait(int cn) {
    const vy_client &c = client[cn];
    return c.running && ::pthread_equal(::pthread_self(), command_thread) && !sv_should_stop();
}

// Telnet's answer to a request for a timing mark.
constexpr char kWillMark[3] = {static_cast<char>(ko::kTelnetIac),
                               static_cast<char>(ko::kTelnetWill), ko::kTelnetTimingMark};

// Carries out what the watch asked of session cn's output and could not do
// (out_mutex held): the output the client has not taken is dropped when its
// telnet ^C asked for it (with the rest of what its command relays), then
// the timing marks owed are queued ahead of any other output.
void take_owed_marks(int cn) {
    vy_client &c = client[cn];
    if (c.discard_owed.exchange(false) && !c.out_dropped) {
        if (c.running)
            c.outq.drop_relayed_output();
        else
            c.outq.discard();
    }
    for (int n = c.marks_owed.exchange(0); n > 0 && !c.out_dropped; --n) {
        if (!c.outq.write(c.out, kWillMark, sizeof kWillMark)) connection_failed(c);
    }
}

bool OutputHooks::serve(int cn, bool nop) {
    if (!vy_valid(cn)) return true;
    vy_client &c = client[cn];
    std::unique_lock lock(c.out_mutex, std::try_to_lock);
    // The command prints: it sends itself.
    if (!lock.owns_lock()) return true;
    take_owed_marks(cn);
    flush_locked(cn);
    // A telnet client that went away while its command prints nothing is
    // found by the answer to a no-op.
    if (nop && !c.out_dropped && c.outq.empty()) {
        static constexpr char kNop[2] = {static_cast<char>(ko::kTelnetIac),
                                         static_cast<char>(ko::kTelnetNop)};
        if (!c.outq.write(c.out, kNop, sizeof kNop)) connection_failed(c);
    }
    return !c.out_dropped;
}

// Never waits for the session's output: a command that prints holds it,
// and its next output does what is owed first.
void OutputHooks::answer_timing_marks(int cn, int marks, bool discard) {
    if ((marks <= 0 && !discard) || !vy_valid(cn)) return;
    vy_client &c = client[cn];
    if (discard) c.discard_owed.store(true);
    if (marks > 0) c.marks_owed.fetch_add(marks);
    std::unique_lock lock(c.out_mutex, std::try_to_lock);
    if (!lock.owns_lock()) return;
    take_owed_marks(cn);
    // What the client cannot take now is sent by the next look (serve).
    flush_locked(cn);
}

void answer_timing_mark(int cn) {
    if (!use_network || !vy_valid(cn)) return;
    vy_write_all(cn, kWillMark, sizeof kWillMark);
}

} // namespace

int vy_write_all(int cn, const void *data, std::size_t length, bool relayed) {
    if (!vy_valid(cn)) return static_cast<int>(length);
    const char *p = static_cast<const char *>(data);
    if (!use_network) {
        const int fd = client[cn].out;
        std::size_t done = 0;
        std::fflush(stdout);
        while (done < length) {
            const ssize_t n = ::write(fd, p + done, length - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd pf{fd, POLLOUT, 0};
                ::poll(&pf, 1, -1);
                continue;
            }
            return -1;
        }
        return static_cast<int>(done);
    }
    vy_client &c = client[cn];
    std::lock_guard lock(c.out_mutex);
    take_owed_marks(cn);
    if (c.out_dropped) {
        errno = EPIPE;
        return -1;
    }
    if (relayed && c.outq.drops_relayed()) return static_cast<int>(length);
    // The session's own command's output leaves in blocks, and its last
    // block with the prompt (the watch sends what gathers meanwhile).
    const bool gather = c.running && ::pthread_equal(::pthread_self(), command_thread);
    if (!c.outq.write(c.out, p, length, gather)) {
        connection_failed(c);
        return -1;
    }
    // Much waits: the session's own command waits for its client to take
    // some, within its stall clock, unless it is to stop.
    while (!c.out_dropped && c.outq.queued() > ko::kSessionOutputWaitAt && may_wait(cn)) {
        pollfd pf{c.out, POLLOUT, 0};
        ::poll(&pf, 1, 100);
        flush_locked(cn);
    }
    if (!c.out_dropped && c.outq.stall.expired(Clock::now(), c.out)) drop_client(cn, false);
    if (!c.out_dropped && c.outq.queued() > ko::kSessionOutputBound) drop_client(cn, true);
    if (c.out_dropped) {
        errno = EPIPE;
        return -1;
    }
    if (!c.outq.empty()) watch_output(cn);
    return static_cast<int>(length);
}

// Telnet asks for a timing mark right after its interrupt: when the
// request came with the interrupt that stopped a read, it is taken and
// answered before the command's reply (unless the watch answered it).
void answer_mark_with_interrupt(int cn) {
    static constexpr unsigned char do_mark[3] = {0xFF, 253, 6};
    vy_client &c = client[cn];
    unsigned char b = 0;
    bool looked = false;
    for (std::size_t i = 0; i < sizeof do_mark; ++i)
        if (!c.rin.peek(i, b, looked) || b != do_mark[i]) return;
    // Whether the watch looked at a byte is told by its take, not the
    // peek: the watch may look between them, and then answers the mark.
    for (std::size_t i = 0; i < sizeof do_mark; ++i) {
        c.rin.take(b, looked);
        feed_byte(cn, b, looked);
    }
}

bool vy_read_line(int cn, bool top, std::string &line) {
    if (!vy_valid(cn)) return false;
    vy_client &c = client[cn];
    if (c.include_lvl > 0 && !top) {
        // A line of the include file that runs.
        line.clear();
        unsigned char b;
        bool any = false;
        for (;;) {
            ssize_t n = ::read(c.in, &b, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            any = true;
            if (b == '\n') break;
            line.push_back(static_cast<char>(b));
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return any;
    }
    c.input.clear();
    for (;;) {
        unsigned char b;
        bool looked = false;
        const Got got = next_byte(c, true, b, &looked);
        if (got == Got::End) {
            // The client only ended its input: no line comes, but the
            // command's reply still goes out; the main loop ends the
            // session once it is sent.
            c.input.clear();
            return false;
        }
        if (got != Got::Byte) {
            lost_connection(cn, got);
            return false;
        }
        // ^C from the client (or telnet's IAC IP) interrupts the command
        // that reads, as the watch's interrupt would: the line is
        // abandoned.  One the watch looked at was counted by it already: it
        // stops the read while its interrupt is pending, and is passed over
        // once that was taken back (the command it stopped has ended).
        auto stops = [&] {
            if (looked && gone_watch) gone_watch->settle_look();
            if (looked && !sv_should_stop()) return false;
            if (!looked) ko::count_interrupts(sv_quit, 1);
            c.input.clear();
            return true;
        };
        bool interrupted = false;
        // ^D is no part of a line a command reads.
        const Fed fed = feed_byte(cn, b, looked, &interrupted);
        if (interrupted) {
            if (!stops()) continue;
            if (b != 3) answer_mark_with_interrupt(cn);
            return false;
        }
        if (fed != Fed::Line) continue;
        if (drop_overflow(cn)) continue;
        line = std::move(c.input);
        c.input.clear();
        if (sv_options.log_file || sv_options.vlog_file) {
            const std::string logged = mask_secrets(line);
            if (sv_options.log_file)
                std::fprintf(sv_options.log_file, "%d: %s\n", cn, logged.c_str());
            if (sv_options.vlog_file)
                std::fprintf(sv_options.vlog_file, "%d: %s\n", cn, logged.c_str());
        }
        return true;
    }
}

int vy_read_byte(int cn) {
    if (!vy_valid(cn)) return -1;
    unsigned char b;
    const Got got = next_byte(client[cn], true, b);
    if (got == Got::Byte) return b;
    lost_connection(cn, got);
    return -1;
}

void print_title() {
    const std::string rule(70, '-');
    std::printf("%s\n", rule.c_str());
    std::printf("vyld - the display program's command server\n");
    if (use_network)
        std::printf("Listening for connections on port %d.\n", sv_options.port);
    else
        std::printf("Directly connected to the terminal.\n");
    std::printf("%s\n", rule.c_str());
}

void include_startup() {
    if (sv_options.startup_file.empty()) return;
    std::string why;
    const int fd = ko::open_regular_file(sv_options.startup_file.c_str(), why).release();
    if (fd < 0) {
        std::fprintf(stderr,
                     "Warning: cannot open start-up file %s (%s): no start-up commands run\n",
                     sv_options.startup_file.c_str(), why.c_str());
        return;
    }
    std::printf("Executing initialization commands from %s\n", sv_options.startup_file.c_str());
    TotalArgumentCount = 0;
    sv_include_file(0, fd, 0, 0, 0, 0);
    ::close(fd);
}

void start_server() {
    for (int cn = 0; cn < VY_MAX_CLIENTS; ++cn) client_struct_init(cn);
    if (sv_options.log_file && sv_options.log_file == sv_options.vlog_file) {
        sv_options.log_file = nullptr;
        std::fprintf(stderr, "Cannot log anbd verbose log to same file, so doing verbose log\n");
    }
    if (sv_options.port) {
        use_network = 1;
        errno = 0;
        listen_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (listen_socket < 0) fail_start("Can't open /socket.\n");
        // Started again right after the last run ended, the port is bound at
        // once, whatever connections of the last run are still closing.
        const int one = 1;
        ::setsockopt(listen_socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_ANY);
        addr.sin_port = htons(static_cast<uint16_t>(sv_options.port));
        if (::bind(listen_socket, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
            fail_start("Can't bind socket.\n"
                       "Either another process is using this port already, or else you must wait\n"
                       "a short while for OS-9's Internet library to time-out and allow further "
                       "binds.\n");
        // As many clients as may connect at once wait to be accepted while
        // a command runs (as at ko.server).
        constexpr int kListenBacklog = 4096;
        if (::listen(listen_socket, kListenBacklog) != 0) fail_start("Can't do listen on socket\n");
        listen_chan = g_io_channel_unix_new(listen_socket);
        if (!listen_chan) fail_start("Cannot create IO channel for listen scoket\n");
        watch_listener();
        start_gone_watch();
        print_title();
        return;
    }
    use_network = 0;
    vy_client &c = client[0];
    c.valid = 1;
    c.in = 0;
    c.out = 1;
    print_title();
    include_startup();
}

namespace {

// The message for the person at the display goes to the running command's
// session while there is one.
bool tell_session(std::string_view text) {
    if (command_session < 0 || !client[command_session].valid) return false;
    sv_printf(command_session, "! %.*s\n", static_cast<int>(text.size()), text.data());
    return true;
}

// Wherever the server is linked, the frame's messages reach its sessions.
[[maybe_unused]] const bool teller_named = (set_command_session_teller(tell_session), true);

} // namespace

void sv_disconnect_client(int cn) {
    if (cn < 0 || cn >= VY_MAX_CLIENTS) return;
    vy_client &c = client[cn];
    if (c.include_lvl > 0) c.in = c.include_top_path;
    if (!use_network || !c.valid) return;
    unwatch_client(c);
    if (c.in_chan) g_io_channel_unref(c.in_chan);
    c.in_chan = nullptr;
    // The watch of a running command may wait on the connection: it lets
    // go of it before its number can be given to the next one.
    if (gone_watch) gone_watch->release(c.in);
    if (c.data >= 0) ::close(c.data);
    c.data = -1;
    c.rin.clear();
    {
        std::lock_guard lock(c.out_mutex);
        if (c.out_watch) g_source_remove(c.out_watch);
        if (c.out_timer) g_source_remove(c.out_timer);
        c.out_watch = c.out_timer = 0;
        // The connection stays until its client has all the output (what
        // waits is written from the main loop), and what the client still
        // sends meanwhile is discarded; a dropped client's ends now.
        if (c.out_dropped) {
            ::shutdown(c.in, SHUT_RDWR);
            ::close(c.in);
        } else {
            linger_connection(c);
        }
        c.outq.discard();
        c.out_dropped = false;
    }
    --nr_conns;
    c.valid = 0;
    std::printf("%d: Disconnected\n", cn);
    watch_listener();
}

namespace {

// `shutdown` ran in a command: the program ends once the outermost command
// has ended (see end_if_stopped).
bool stop_pending = false;

[[noreturn]] void stop_now();

void end_if_stopped() {
    if (stop_pending && commands_running == 0) stop_now();
}

void stop_now() {
    for (int cn = 0; cn < VY_MAX_CLIENTS; ++cn)
        if (client[cn].valid) sv_disconnect_client(cn);
    if (listen_watch) g_source_remove(listen_watch);
    listen_watch = 0;
    if (listen_chan) g_io_channel_unref(listen_chan);
    listen_chan = nullptr;
    if (listen_socket >= 0) ::close(listen_socket);
    listen_socket = -1;
    // What the sessions' clients have not taken yet still goes to them.
    drain_lingering();
    for (FILE *log : {sv_options.log_file, sv_options.vlog_file})
        if (log && log != stdout) std::fclose(log);
    std::fflush(stdout);
    std::exit(1);
}

} // namespace

// Asked by a command (`shutdown`), the program ends once that command has
// ended, as ko.server does: its session gets the rest of its reply and its
// prompt like every other, and then the end.
void sv_stop_server() {
    if (commands_running > 0) {
        stop_pending = true;
        return;
    }
    stop_now();
}
