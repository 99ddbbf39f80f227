// The session table and the server-wide state.

#include "session/server.h"

#include "session_api/session_api.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Keeps the fixed table of sessions, moves bytes between a session and its descriptors, and
// forwards events to the application's hooks. A slot comes into use through sv_init_session and is
// retired by sv_free_session; both change `valid` under the slot's output_mutex, which
// sv_push_output and sv_send_session take before they test it. Input passes from the descriptor
// into `rin`, and sv_input_byte hands it out byte by byte, while sv_input_unread can put bytes
// back in front. Output ends in a loop that waits a limited time for a slow peer and then drops
// it.
client_descriptor client[SV_MAX_CLIENTS];

int listen_socket = -1;
int nr_conns = 0;
int use_network = 0;
int timebar_on = 0;
volatile int close_server = 0;
int port = 0;
std::string startup_file;
bool startup_file_set = false;
FILE *log_file = nullptr;
FILE *vlog_file = nullptr;
int detach = 0;

namespace {
// Every hook may be empty, so the wrappers below test a hook before they call it.
sv_application g_app;
} // namespace

void sv_set_application(const sv_application &app) {
    g_app = app;
}

// The reference is to the one global object, so a later sv_set_application changes what its holder
// sees.
const sv_application &sv_app() {
    return g_app;
}

// The two log parameters hide the globals of the same name; the hook gets the files the caller
// chose. Without a hook the result is 0.
int sv_run_line(int cn, char *line, int show_return, FILE *log_file, FILE *vlog_file) {
    return g_app.user_service ? g_app.user_service(cn, line, show_return, log_file, vlog_file) : 0;
}

int sv_run_script_line(int cn, char *line, int show_return, FILE *log_file, FILE *vlog_file,
                       int *was_assignment) {
    // Cleared before the hook runs, so the caller reads a defined value even when no hook is set.
    if (was_assignment) *was_assignment = 0;
    return g_app.user_service_script ? g_app.user_service_script(cn, line, show_return, log_file,
                                                                 vlog_file, was_assignment)
                                     : 0;
}

std::string sv_loggable_line(std::string_view line) {
    return g_app.loggable_line ? g_app.loggable_line(line) : std::string(line);
}

std::string sv_loggable_text(std::string_view text) {
    return g_app.loggable_text ? g_app.loggable_text(text) : std::string(text);
}

void sv_user_connect(int cn) {
    if (g_app.user_connect) g_app.user_connect(cn);
}

void sv_user_disconnect(int cn) {
    if (g_app.user_disconnect) g_app.user_disconnect(cn);
}

void sv_user_exit() {
    if (g_app.user_exit) g_app.user_exit();
}

// The pointer goes into the static table, so it stays usable as an address, but after
// sv_free_session the same slot can be set up for another session.
client_descriptor *sv_get_descriptor(int cn) {
    // The range test must come first, since the next line indexes the table with cn.
    if (cn < 0 || cn >= SV_MAX_CLIENTS) return nullptr;
    if (!client[cn].valid) return nullptr;
    return &client[cn];
}

namespace {

// Milliseconds left until `deadline`, at least 0.
int millis_left(std::chrono::steady_clock::time_point deadline) {
    // Whole milliseconds, rounded down: 0.6 ms left counts as 0. The narrowing to int happens only
    // for a positive count, so a deadline far in the past, such as a default time_point, gives 0.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}
} // namespace

// While include files run, `in` need not be the client's descriptor; include_top_path keeps the
// one the session started with.
int sv_connection(const client_descriptor &cd) {
    return cd.include_lvl > 0 ? cd.include_top_path : cd.in;
}

client_descriptor *sv_session_of_connection(int fd) {
    if (fd < 0) return nullptr;
    for (client_descriptor &cd : client)
        if (cd.valid && cd.network && sv_connection(cd) == fd) return &cd;
    return nullptr;
}

namespace {

// sv_input_fill for a session that is no TCP one (the terminal): one byte
// per read.
long terminal_fill(client_descriptor &cd, int fd, int wait_ms,
                   std::chrono::steady_clock::time_point deadline) {
    // Bytes already buffered are reported without touching the descriptor, so a caller never waits
    // while it has input.
    if (!cd.rin.empty()) return static_cast<long>(cd.rin.size());
    for (;;) {
        // With a negative wait the poll is skipped and the read itself blocks. With 0 the deadline
        // is long past, so the poll returns at once.
        if (wait_ms >= 0) {
            pollfd p{fd, POLLIN, 0};
            const int r = ::poll(&p, 1, millis_left(deadline));
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return SV_INPUT_ERROR;
            if (r == 0) return SV_INPUT_NOTHING;
        }
        unsigned char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n > 0) {
            cd.rin.append(&c, 1);
            return 1;
        }
        if (n == 0) return SV_INPUT_END;
        if (errno == EINTR) continue;
        // Only "no data yet" gets past this line; any other read error ends the wait.
        if (errno != EAGAIN && errno != EWOULDBLOCK) return SV_INPUT_ERROR;
        if (wait_ms == 0) return SV_INPUT_NOTHING;
        if (wait_ms < 0) {
            // A descriptor that is non-blocking after all: wait for it.
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, -1);
        }
    }
}

} // namespace

// Returns the number of bytes now buffered, or one of the SV_INPUT codes. A wait_ms of 0 looks
// once, a positive value limits the wait, and a negative one waits until something arrives.
long sv_input_fill(client_descriptor &cd, int wait_ms) {
    const int fd = sv_connection(cd);
    // A command that waits for its client first lets what it printed go.
    if (wait_ms != 0 && cd.command_running.load(std::memory_order_relaxed)) sv_push_output(cd);
    // Only a bounded wait needs the clock.
    const auto deadline =
        wait_ms > 0 ? std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms)
                    : std::chrono::steady_clock::time_point{};
    if (!cd.network) return terminal_fill(cd, fd, wait_ms, deadline);
    // A look for input while waiting lasts at most this long: the watch of
    // the running command may receive the input meanwhile.
    constexpr int kLookMillis = 50;
    for (;;) {
        // The buffer is filled before the time is checked, so even a wait of 0 makes one attempt,
        // and input that arrives during the last poll is still found.
        switch (cd.rin.fill(fd)) {
        case ko::SessionInput::Fill::Some:
            return static_cast<long>(cd.rin.size());
        case ko::SessionInput::Fill::End:
            return SV_INPUT_END;
        case ko::SessionInput::Fill::Error:
            return SV_INPUT_ERROR;
        case ko::SessionInput::Fill::Nothing:
            break;
        }
        if (wait_ms == 0 || (wait_ms > 0 && millis_left(deadline) <= 0)) return SV_INPUT_NOTHING;
        // A wait of 120 ms is split into looks of about 50, 50 and 20 ms.
        const int look = wait_ms < 0 ? kLookMillis : std::min(millis_left(deadline), kLookMillis);
        pollfd p{fd, POLLIN, 0};
        // A timeout, a ready descriptor and an interrupted poll are all treated alike: the next
        // fill decides.
        if (::poll(&p, 1, look) < 0 && errno != EINTR) return SV_INPUT_ERROR;
    }
}

bool sv_input_read_ahead = false;

int sv_input_byte(client_descriptor &cd, unsigned char &c, int wait_ms) {
    if (cd.take_buffered(c)) return 1;
    long r = sv_input_fill(cd, wait_ms);
    if (r <= 0) return static_cast<int>(r);
    // One fill can bring in more than the byte taken here, so the main loop must know that input
    // may be left in the buffer.
    sv_input_read_ahead = true;
    cd.take_buffered(c);
    return 1;
}

void sv_input_unread(client_descriptor &cd, const std::string &bytes,
                     const std::vector<bool> &looked) {
    // With nothing to put back the read-ahead flag stays as it was.
    if (bytes.empty()) return;
    std::deque<client_descriptor::Unread> back;
    // The bytes are collected first and inserted as one block to keep their order: putting back
    // "ab" before a waiting "c" gives "abc". A byte beyond the end of `looked` counts as not
    // looked at.
    for (std::size_t i = 0; i < bytes.size(); ++i)
        back.push_back({static_cast<unsigned char>(bytes[i]), i < looked.size() && looked[i]});
    cd.unread.insert(cd.unread.begin(), back.begin(), back.end());
    // The main loop looks for sessions with input left after its pass.
    sv_input_read_ahead = true;
}

int sv_send_flags(const client_descriptor &cd) {
    // The terminal (and whatever descriptors it has) is written as it is.
    if (!cd.network) return 0;
    // MSG_MORE lets the kernel gather the small pieces of a running command's reply into fuller
    // segments. Outside a command the send must not block.
    return cd.command_running.load(std::memory_order_relaxed) ? MSG_MORE : MSG_DONTWAIT;
}

void sv_push_output(client_descriptor &cd) {
    std::lock_guard lock(cd.output_mutex);
    if (!cd.valid || !cd.network || cd.out < 0 || cd.out_dropped) return;
    sv_send_waiting(cd);
}

namespace {

// Drops a peer that took no output for the whole stall time: the connection
// is reset (what it holds is discarded) and shut down, so every later send
// fails at once and the main loop reads its end and closes the session.  A
// session whose own command runs is interrupted as ^C would.
void drop_stalled_peer(int fd) {
    int cn = -1;
    bool data_port = false;
    // The search ends at the first session that uses the descriptor. sv_connection is compared
    // too, since `in` may differ from the connection during an include.
    for (int i = 0; i < SV_MAX_CLIENTS && cn < 0; ++i) {
        const client_descriptor &cd = client[i];
        if (!cd.valid || !cd.network) continue;
        if (cd.out == fd || sv_connection(cd) == fd)
            cn = i;
        else if (cd.data == fd)
            cn = i, data_port = true;
    }
    linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::shutdown(fd, SHUT_RDWR);
    if (cn < 0) {
        std::printf("Dropped a connection (descriptor %d) that took no output for %d s\n", fd,
                    SV_OUTPUT_STALL_SECONDS);
        return;
    }
    // A stalled data connection does not stop the command here; the command learns of it from its
    // failed send.
    if (data_port) {
        std::printf("%d: Dropped the data connection: the client took no data for %d s\n", cn,
                    SV_OUTPUT_STALL_SECONDS);
        return;
    }
    std::printf("%d: Dropped: the client took no output for %d s\n", cn, SV_OUTPUT_STALL_SECONDS);
    sv_stop_command(cn);
}

} // namespace

// Sends the whole buffer or fails: the result is `length` or -1, and a partial send is not
// reported to the caller.
int sv_send_wrapped(int fd, const void *buffer, std::size_t length, int flags) {
    if (fd < 0) return -1;
    const char *p = static_cast<const char *>(buffer);
    std::size_t done = 0;
    bool socket = true;
    // The stall clock starts at the first send that finds no room and is
    // never restarted by a partial send: the peer has the stall time in
    // total to take the whole buffer.
    bool stalled = false;
    std::chrono::steady_clock::time_point deadline{};
    while (done < length) {
        ssize_t n;
        if (socket) {
            n = ::send(fd, p + done, length - done,
                       ko::send_flags(MSG_NOSIGNAL | MSG_DONTWAIT).with(flags));
            // The descriptor is a terminal, file or pipe. `done` is unchanged, so the same bytes
            // go out again through write.
            if (n < 0 && errno == ENOTSOCK) {
                socket = false;
                continue;
            }
        } else {
            n = ::write(fd, p + done, length - done);
        }
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!stalled) {
                stalled = true;
                deadline = std::chrono::steady_clock::now() +
                           std::chrono::seconds(SV_OUTPUT_STALL_SECONDS);
            }
            pollfd pfd{fd, POLLOUT, 0};
            const int left = millis_left(deadline);
            // With no time left the poll is skipped and r is 0, which leads to the drop below.
            const int r = left > 0 ? ::poll(&pfd, 1, left) : 0;
            // A poll result above 0 can also mean an error or hangup; the next send then reports
            // it.
            if (r > 0 || (r < 0 && errno == EINTR)) continue;
            if (socket) drop_stalled_peer(fd);
            // Set again because the calls made while dropping the peer may have changed errno.
            errno = EAGAIN;
            return -1;
        }
        return -1;
    }
    return static_cast<int>(length);
}

int sv_send_session(int cn, const void *buffer, std::size_t length) {
    if (cn < 0 || cn >= SV_MAX_CLIENTS) return -1;
    client_descriptor &cd = client[cn];
    std::lock_guard lock(cd.output_mutex);
    if (!cd.valid) return -1;
    return sv_output(cd, buffer, length, sv_send_flags(cd));
}

// The caller must pass a cn inside the table; it is not checked here. Slots are reused, so each
// leftover of the previous session is reset.
void sv_init_session(int cn, int in, int out, bool network) {
    client_descriptor &cd = client[cn];
    std::lock_guard lock(cd.output_mutex);
    cd.in = in;
    cd.out = out;
    cd.addr = sockaddr_in{};
    cd.input.fill('\0');
    cd.saved_input.fill('\0');
    cd.saved_len = 0;
    cd.saved_pos = 0;
    cd.completion_index = 0;
    cd.completion_escape = false;
    cd.lc.cvec.clear();
    cd.include_lvl = 0;
    // At include level 0 both fields name the same descriptor.
    cd.include_top_path = in;
    cd.data_port = -1;
    cd.data = -1;
    cd.radix = 10;
    cd.echo_mode = 0;
    cd.inp_state = InpState::First;
    cd.neg_state = NegState::None;
    cd.prompt = "> ";
    // The length of the prompt "> " set above; the two must change together.
    cd.plen = 2;
    cd.pos = 0;
    cd.oldpos = 0;
    cd.len = 0;
    cd.cols = 40;
    cd.maxrows = 0;
    cd.history_index = 0;
    cd.history_max_len = 100;
    cd.history.clear();
    cd.seq.fill('\0');
    cd.new_width = 0;
    cd.new_height = 0;
    cd.overflow = false;
    cd.network = network;
    cd.peer_host.clear();
    cd.command_running = false;
    cd.rin.clear();
    cd.last_looked = false;
    cd.unread.clear();
    cd.outq.discard();
    cd.outq.end_command();
    cd.out_dropped = false;
    cd.note_output();
    cd.watched = 0;
    cd.data_stall = SvStall{};
    cd.marks_owed = 0;
    cd.discard_owed = false;
    cd.valid = 1;
}

// Closes no descriptor; that is left to the caller.
void sv_free_session(int cn) {
    client_descriptor &cd = client[cn];
    {
        std::lock_guard lock(cd.output_mutex);
        // Cleared under the lock, so a sender that was waiting for the mutex finds the slot
        // invalid and sends nothing.
        cd.valid = 0;
        cd.command_running = false;
        cd.outq.discard();
        cd.note_output();
    }
    cd.history.clear();
    // clear alone keeps the memory, which an idle slot would then hold until its next use.
    cd.history.shrink_to_fit();
    cd.lc.cvec.clear();
    cd.network = false;
    cd.rin.clear();
    cd.unread.clear();
    cd.unread.shrink_to_fit();
}
