// Output of TCP sessions and their data connections that never holds the
// server: what a client's connection cannot take now is kept in order and
// written by the main loop as the connection takes it; a client (or a
// data-port listener) that takes nothing for the stall time is dropped, and
// so is a client whose kept output passes its bound.

#include "session/server.h"

#include "session_api/session_api.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

std::atomic<int> sv_wake_fd{-1};

namespace {

using Clock = std::chrono::steady_clock;

// How often a command that waits for its client to take output looks
// whether it is to stop.
constexpr int kLookMillis = 100;

// The thread that starts the program runs the commands: only it may wait
// for a client (its own command's), never a thread that prints for it.
const pthread_t command_thread = ::pthread_self();

int slot_of(const client_descriptor &cd) {
    return static_cast<int>(&cd - client);
}

// Milliseconds until `t`, between 0 and one stall time.
int millis_until(Clock::time_point t) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now());
    if (left.count() <= 0) return 0;
    return static_cast<int>(std::min<long long>(left.count(), SV_OUTPUT_STALL_SECONDS * 1000));
}

void discard(client_descriptor &cd) {
    cd.outq.discard();
    cd.note_output();
}

// Notes at the end of a call whether output of the session waits.
struct NoteOutput {
    client_descriptor &cd;
    ~NoteOutput() { cd.note_output(); }
};

// The connection failed (the client has gone): nothing more is sent, its
// input is not read any more, and the main loop closes the session.
void connection_failed(client_descriptor &cd) {
    cd.out_dropped = true;
    discard(cd);
    sv_output_waits();
}

// The session's own command prints, on the thread that runs it, and is not
// to stop: it may wait for its client.
bool may_wait(const client_descriptor &cd) {
    return cd.command_running.load(std::memory_order_relaxed) &&
           ::pthread_equal(::pthread_self(), command_thread) && !sv_should_stop();
}

} // namespace

void sv_output_waits() {
    const int fd = sv_wake_fd.load(std::memory_order_relaxed);
    if (fd < 0) return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

bool sv_flush_output(client_descriptor &cd) {
    if (!cd.has_output()) return true;
    NoteOutput note{cd};
    if (!cd.outq.flush(cd.out)) {
        discard(cd);
        return false;
    }
    return true;
}

void sv_drop_output(client_descriptor &cd, bool over_bound) {
    if (cd.out_dropped) return;
    cd.out_dropped = true;
    const int cn = slot_of(cd);
    ko::drop_client_output(cn, cd.out, cd.outq, over_bound);
    cd.note_output();
    sv_stop_command(cn);
    // The main loop closes the session.
    sv_output_waits();
}

namespace {

// Sends buffer[0, length) to session cd's connection after what is kept for
// it, keeping what the connection cannot take now; with `gather` (its
// command's output, more to follow) in blocks (ko::OutputQueue::write).
int write_out(client_descriptor &cd, const char *p, std::size_t length, bool gather) {
    NoteOutput note{cd};
    // Sends what is kept; false after the connection failed.
    const auto flushed = [&cd] {
        if (sv_flush_output(cd)) return true;
        connection_failed(cd);
        return false;
    };
    // True when the client took nothing within its stall clock: what is
    // kept is dropped.
    const auto stalled = [&cd] {
        if (!cd.outq.stall.expired(Clock::now(), cd.out)) return false;
        sv_drop_output(cd);
        errno = EAGAIN;
        return true;
    };
    const bool was_waiting = cd.has_output();
    if (!cd.outq.write(cd.out, p, length, gather)) {
        const int err = errno;
        connection_failed(cd);
        errno = err;
        return -1;
    }
    if (stalled()) return -1;
    // Much kept: the session's own command waits for its client to take
    // some, within its stall clock, unless it is to stop (it prints little
    // more: the client takes that later, and ^C is never held up by a slow
    // client).  The watch may ask meanwhile for the output to be discarded
    // (telnet's ^C).
    while (cd.queued() > ko::kSessionOutputWaitAt && may_wait(cd)) {
        pollfd pfd{cd.out, POLLOUT, 0};
        const int wait = std::min(millis_until(cd.outq.stall.deadline()), kLookMillis);
        const int r = wait > 0 ? ::poll(&pfd, 1, wait) : 0;
        if (r < 0 && errno != EINTR) return -1;
        sv_take_owed(cd);
        if (!flushed() || stalled()) return -1;
    }
    // Output that cannot wait for the client may not pass the bound.
    if (cd.queued() > ko::kSessionOutputBound) {
        sv_drop_output(cd, true);
        errno = EAGAIN;
        return -1;
    }
    if (!was_waiting && cd.has_output()) {
        // The main loop learns which session waits before it wakes: it
        // waits without a clock when it knows of no waiting output.
        cd.note_output();
        sv_output_waits();
    }
    return static_cast<int>(length);
}

} // namespace

void sv_take_owed(client_descriptor &cd) {
    if (!cd.discard_owed.load(std::memory_order_relaxed) &&
        cd.marks_owed.load(std::memory_order_relaxed) == 0)
        return;
    const bool drop = cd.discard_owed.exchange(false);
    const int marks = cd.marks_owed.exchange(0);
    if (!cd.network || cd.out_dropped || cd.out < 0) return;
    if (drop) {
        // The client discards everything up to the mark: what the
        // connection has not taken yet need not reach it, nor what the
        // stopped command still relays.
        NoteOutput note{cd};
        if (cd.command_running.load(std::memory_order_relaxed))
            cd.outq.drop_relayed_output();
        else
            cd.outq.discard();
    }
    static constexpr unsigned char kWillMark[3] = {255, 251, 6}; // IAC WILL TIMING-MARK
    for (int i = 0; i < marks; ++i)
        write_out(cd, reinterpret_cast<const char *>(kWillMark), sizeof kWillMark, false);
}

bool sv_send_waiting(client_descriptor &cd) {
    sv_take_owed(cd);
    if (cd.out_dropped || cd.out < 0) return false;
    if (!sv_flush_output(cd)) connection_failed(cd);
    return !cd.out_dropped;
}

int sv_output(client_descriptor &cd, const void *buffer, std::size_t length, int flags) {
    if (!cd.network) return sv_send_wrapped(cd.out, buffer, length, flags);
    if (cd.out_dropped || cd.out < 0) {
        errno = EPIPE;
        return -1;
    }
    sv_take_owed(cd);
    // The running command's output leaves in blocks, its last with what
    // follows it (the prompt, a progress line).
    const bool gather = (flags & MSG_MORE) && cd.command_running.load(std::memory_order_relaxed);
    return write_out(cd, static_cast<const char *>(buffer), length, gather);
}

int sv_data_send(client_descriptor &cd, const void *buffer, std::size_t length) {
    const int fd = cd.data;
    if (fd < 0) {
        errno = EBADF;
        return -1;
    }
    if (ko::send_block(fd, static_cast<const char *>(buffer), length, cd.data_stall))
        return static_cast<int>(length);
    if (errno == EAGAIN)
        std::printf("%d: Dropped the data connection: the client took no data for %d s\n",
                    slot_of(cd), SV_OUTPUT_STALL_SECONDS);
    return -1;
}
