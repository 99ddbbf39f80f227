#pragma once
// The session server of ko.server: the session table, the server-wide state,
// the start-up code and main loop, and the hooks an application supplies.
//
// One thread (the main thread) runs the loop, the interpreter and every
// command.  Other threads only print, through the session API, which takes
// the session's `output_mutex` (so does the command watch when it sends what
// a long command has printed, see command_watch.h).

#include "common/gone_watch.h"
#include "common/session_io.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <string_view>
#include <vector>

// Number of slots in the session table.
constexpr int SV_MAX_CLIENTS = 339;
// Size of a session's line buffer: a line holds at most 1023 characters.
constexpr int SV_LINE_SIZE = 1024;
constexpr int SV_MAX_LINE = SV_LINE_SIZE - 1;
// Deepest nesting of include files.
constexpr int SV_MAX_INCLUDE_DEPTH = 8;
// Most bytes taken from a session's connection by one receive.
constexpr std::size_t SV_INPUT_CHUNK = 4096;
// Most bytes of one session's input the main loop runs through the input
// machine in one pass (keys in editor mode each redraw the line), so that a
// client that sends much at once does not keep the others waiting.
constexpr std::size_t SV_PASS_BYTES = 1024;

enum class InpState : int {
    First = 0,
    Normal,
    PrevCR,
    PrevLF,
    IgnoreLF,
    IgnoreCR,
    Seq1,
    Seq2,
    Seq3,
    Completion,
    IACFromSimple,
    GotIAC,
    GotDO,
    GotDONT,
    GotWILL,
    GotWONT,
    GotSB,
    NAWS_W1,
    NAWS_W2,
    NAWS_H1,
    NAWS_H2,
};

enum class NegState : int { None = 0, SentRequests = 1 };

// Key codes of editor mode.
enum KEY_ACTION {
    KEY_NULL = 0,
    CTRL_A = 1,
    CTRL_B = 2,
    CTRL_C = 3,
    CTRL_D = 4,
    CTRL_E = 5,
    CTRL_F = 6,
    CTRL_H = 8,
    TAB = 9,
    CTRL_K = 11,
    CTRL_L = 12,
    ENTER = 13,
    CTRL_N = 14,
    CTRL_P = 16,
    CTRL_T = 20,
    CTRL_U = 21,
    CTRL_W = 23,
    ESC = 27,
    BACKSPACE = 127
};

// Candidate list of TAB completion.
struct sv_linenoiseCompletions {
    std::vector<std::string> cvec;
    std::size_t len() const { return cvec.size(); }
};

// How long a peer (a session's client or a data-port listener) may take no
// output at all before it is dropped.  The time counts from when output
// first has to wait for the peer (see ko::OutputStall).
constexpr int SV_OUTPUT_STALL_SECONDS = ko::kSessionStallSeconds;
using SvStall = ko::OutputStall;

// One session.
struct client_descriptor {
    int valid = 0;      // 1 while the slot holds an open session
    int in = -1;        // commands are read from here (an include file while one runs)
    int out = -1;       // replies go here
    sockaddr_in addr{}; // peer address
    std::array<char, SV_LINE_SIZE> input{};       // the line being assembled, NUL-terminated
    std::array<char, SV_LINE_SIZE> saved_input{}; // `input` when completion started
    int saved_len = 0;
    int saved_pos = 0;
    int completion_index = 0;
    bool completion_escape = false; // the ESC that ended a completion may start a key
    sv_linenoiseCompletions lc;
    int include_lvl = 0;
    int include_top_path = -1; // the session's own input while include files run
    int data_port = -1;
    int data = -1;
    int radix = 10;
    int echo_mode = 0; // 0 simple line mode, else editor mode
    InpState inp_state = InpState::First;
    NegState neg_state = NegState::None;
    std::string prompt = "> ";
    std::size_t plen = 2;
    std::size_t pos = 0;
    std::size_t oldpos = 0;
    std::size_t len = 0;
    std::size_t cols = 40;
    std::size_t maxrows = 0;
    int history_index = 0;
    int history_max_len = 100;
    std::vector<std::string> history; // oldest first
    std::array<char, 3> seq{};
    int new_width = 0;
    int new_height = 0;
    std::mutex output_mutex; // serialises output to this session

    // The line being assembled grew past SV_MAX_LINE: it is dropped at its end.
    bool overflow = false;
    // A TCP session: counted in nr_conns and owning its socket.
    bool network = false;
    // The peer's host name, looked up once per connection when first asked
    // (status, sv_get_hostname); empty until then.
    std::string peer_host;

    // The session's own command runs.  Its output then gathers in `outq`
    // and leaves in blocks (see ko::OutputQueue::write), so that the reply
    // lines and the prompt after them leave in one send; a progress line, a
    // read from the client, the data port or the prompt send it at once,
    // and a command that runs for a while has it sent by the command watch
    // now and then.  Changed under output_mutex; read by threads that
    // print, hence atomic.
    std::atomic<bool> command_running{false};

    // Bytes received from the session's connection and not yet taken: the
    // main loop receives what comes between commands, the command watch
    // while a command runs.  Every reader of the connection (the byte
    // machines, line and byte reads of commands, the width query) takes
    // from here, so that bytes received ahead of need keep their order;
    // the bytes the watch looked at are known (their ^C were counted and
    // their timing marks answered, see common/gone_watch.h).
    ko::SessionInput rin;
    // Bytes taken from the connection and handed back unused (the width
    // query reads past what the client typed while it looks for its
    // answer), each with whether the watch had looked at it.  They come
    // before `rin` in the stream.
    struct Unread {
        unsigned char c;
        bool looked;
    };
    std::deque<Unread> unread;
    // Whether the watch had looked at the byte taken last.
    bool last_looked = false;
    bool has_input() const { return !unread.empty() || !rin.empty(); }
    // Input to go through the input machine, or its end or failure to
    // take (nothing more comes, so the main loop's wait does not report it).
    bool input_pending() const { return has_input() || rin.finished(); }
    // The i-th next byte already received, if there is one, left in place;
    // `was_looked`: whether the watch had looked at it.
    bool peek_buffered(unsigned char &c, std::size_t i = 0, bool *was_looked = nullptr) const {
        bool l = false;
        if (i < unread.size()) {
            c = unread[i].c;
            l = unread[i].looked;
        } else if (!rin.peek(i - unread.size(), c, l)) {
            return false;
        }
        if (was_looked) *was_looked = l;
        return true;
    }
    // Takes the next byte already received, if there is one.
    bool take_buffered(unsigned char &c) {
        if (!unread.empty()) {
            c = unread.front().c;
            last_looked = unread.front().looked;
            unread.pop_front();
            return true;
        }
        return rin.take(c, last_looked);
    }

    int history_len() const { return static_cast<int>(history.size()); }

    // Output of a TCP session that its connection has not taken yet, with
    // its stall clock, under output_mutex.  The main loop writes it as the
    // connection takes it; meanwhile later output joins it in order, and the
    // session's lines wait (its input is still received, see sv_output).
    ko::OutputQueue outq;
    // The client took no output for the stall time and was dropped (its
    // connection is reset), or its connection failed: nothing more is sent,
    // its input is not read, and the main loop closes the session.
    bool out_dropped = false;
    // The events the main loop watches on the connection now.
    std::uint32_t watched = 0;
    // The stall clock of the data connection (sv_data_write).
    SvStall data_stall;
    // Timing marks the command watch answered while the output was busy,
    // and whether the client's IAC IP asked for the output not sent yet to
    // be discarded first: the next output to the session (sv_output, under
    // output_mutex) does it ahead of itself (sv_take_owed).
    std::atomic<int> marks_owed{0};
    std::atomic<bool> discard_owed{false};
    bool has_output() const { return !outq.empty(); }
    std::size_t queued() const { return outq.queued(); }
    // has_output() or out_dropped, as the main loop may read it without the
    // output mutex; set with note_output() under the mutex at each change,
    // which also tells the main loop which session changed.
    std::atomic<bool> out_waiting{false};
    void note_output();
};

extern client_descriptor client[SV_MAX_CLIENTS];

// Output of session cd began or stopped waiting for its client (the caller
// holds its output mutex): the main loop updates what it watches for the
// session before its next wait.
void sv_output_state_changed(const client_descriptor &cd);

inline void client_descriptor::note_output() {
    const bool waits = has_output() || out_dropped;
    if (out_waiting.load(std::memory_order_relaxed) == waits) return;
    out_waiting.store(waits, std::memory_order_relaxed);
    sv_output_state_changed(*this);
}

// Server-wide state.
extern int listen_socket;
extern int nr_conns;
extern int use_network;
extern int timebar_on;
extern volatile int close_server;
extern int port;
extern std::string startup_file; // empty: none
extern bool startup_file_set;
extern FILE *log_file;
extern FILE *vlog_file;
extern int detach;

// What an application plugs into the session server, registered once with
// sv_set_application before sv_main.  The server reaches the command
// interpreter only through the line handlers given here.
struct sv_application {
    // Port of the bare option -port, and start-up file of the bare -startup.
    int user_default_port = 0;
    const char *user_default_startup_file = "";
    // Runs one command line of session cn (a typed line); prints the result
    // when show_return is set and appends it to the logs.
    int (*user_service)(int cn, char *line, int show_return, FILE *log_file,
                        FILE *vlog_file) = nullptr;
    // The same for a line of an include file; was_assignment (may be null)
    // is set to 1 when the line was a bare value.
    int (*user_service_script)(int cn, char *line, int show_return, FILE *log_file, FILE *vlog_file,
                               int *was_assignment) = nullptr;
    // The line as it may be logged or echoed (secrets masked); null: as it is.
    std::string (*loggable_line)(std::string_view line) = nullptr;
    // Text printed to a session as the verbose log may record it (secrets
    // masked, such as a macro's password that macro-list shows); null: as
    // it is.
    std::string (*loggable_text)(std::string_view text) = nullptr;
    // Completion of command names on TAB (null: none).  Walks `line`, the
    // text typed so far, through the command tables: -1 nothing to offer;
    // 0 the line reached a command (its arguments follow); 1 `names` holds,
    // in table order, the names of the rows of the table reached that begin
    // with the word being typed, and `word_start` where that word begins
    // (the line's end when it ends after a blank).
    int (*user_complete_command)(std::string_view line, std::size_t &word_start,
                                 std::vector<std::string> &names) = nullptr;
    // After option parsing, with the arguments the server did not take.
    int (*user_main)(int argc, char **argv) = nullptr;
    void (*user_connect)(int cn) = nullptr;    // after a session opens
    void (*user_disconnect)(int cn) = nullptr; // after a session closes
    void (*user_exit)() = nullptr;             // before the program ends
    // Optional: called from the SIGINT handler, and around the wait of the
    // main loop (ko.server sets none of them).
    void (*user_quit_handler)(int) = nullptr;
    int (*user_select_add)(void *read_set, int maxfd) = nullptr;
    void (*user_select_test)(void *read_set) = nullptr;
};
void sv_set_application(const sv_application &app);
const sv_application &sv_app();
// The registered hooks, each doing nothing when the application left it null.
int sv_run_line(int cn, char *line, int show_return, FILE *log_file, FILE *vlog_file);
int sv_run_script_line(int cn, char *line, int show_return, FILE *log_file, FILE *vlog_file,
                       int *was_assignment);
std::string sv_loggable_line(std::string_view line);
std::string sv_loggable_text(std::string_view text);
// Prints each line of `block` after `prefix` to session cn, as sv_printf
// prints a line (logged, CR LF at its end), formatted in `buf` (reused from
// block to block: a program's output relayed a block at a time costs no
// formatting per line).
int sv_print_lines(int cn, std::string_view block, std::string_view prefix, std::string &buf);
void sv_user_connect(int cn);
void sv_user_disconnect(int cn);
void sv_user_exit();

// The program: options, start-up file, then the terminal or TCP sessions.
// Returns the exit status of an orderly end.
int sv_main(int argc, char **argv);

// Record of an open session, or null.
client_descriptor *sv_get_descriptor(int cn);
// Fills slot `cn` as a new session reading `in` and writing `out` and marks
// it open.  `network`: a TCP session that owns its socket.
void sv_init_session(int cn, int in, int out, bool network);
void sv_free_session(int cn);

void quit_handler(int sig);
void make_non_blocking(int fd);
void make_blocking(int fd);
void include_startup();

// Sends the whole buffer (partial sends and signals are retried), for
// descriptors that are not a session's connection (the standard output, a
// file).  A socket is never blocked on: when it has no room, room is waited
// for up to SV_OUTPUT_STALL_SECONDS in total; then the peer is reset and the
// send fails with EAGAIN.  Returns length, or -1.
int sv_send_wrapped(int fd, const void *buffer, std::size_t length, int flags);
// The send flags for output to session cd: MSG_DONTWAIT between its
// commands, MSG_MORE while its own command runs (see `command_running`):
// sv_output then gathers the output in the session's queue.
int sv_send_flags(const client_descriptor &cd);
// Sends at once what session cd's command has printed and not sent yet (a
// progress line, a command about to wait for its client or to use the data
// port).
void sv_push_output(client_descriptor &cd);
// Sends what the connection of session cd takes now of what waits for it,
// its command's gathered output too (the caller holds the output mutex).
// Returns false when the connection failed or the client was dropped.
bool sv_send_waiting(client_descriptor &cd);
// Carries out what the command watch asked of session cd's output while it
// was busy (the caller holds the output mutex): the output not sent yet is
// discarded when the client sent IAC IP, then the timing marks it asked for
// are answered.
void sv_take_owed(client_descriptor &cd);
// Writes raw bytes to the session's output under its output mutex.
int sv_send_session(int cn, const void *buffer, std::size_t length);
// Output to session cd, whose output mutex the caller holds.  While the
// session's own command runs, output with MSG_MORE gathers in its queue
// and leaves in blocks, the last with the next output without it.  A TCP
// session's connection is never waited on: what it cannot take now is kept
// (in order) and written by the main loop as it takes it, and the session's
// lines wait meanwhile.  A client whose stall clock has run out, or whose
// kept output would pass ko::kSessionOutputBound, is dropped
// (sv_drop_output).  Only the session's own command, on the thread that
// runs it and until it is to stop, waits for its client while more than
// ko::kSessionOutputWaitAt is kept, within the stall clock; the end of a
// command, its result and the prompt never wait.  Other sessions (the
// terminal) are written with sv_send_wrapped.  Returns length, or -1 when
// the connection failed or was dropped.
int sv_output(client_descriptor &cd, const void *buffer, std::size_t length, int flags);
// Writes what session cd's connection takes now of its kept output (the
// caller holds the output mutex).  False when the connection failed (what
// was kept is discarded).
bool sv_flush_output(client_descriptor &cd);
// Drops session cd's client, which took no output for the stall time (or
// whose kept output passed its bound, `over_bound`): its
// connection is reset and shut down, its kept output discarded, a line goes
// to the server's console and the session's own command is interrupted as
// ^C would.  The caller holds the output mutex; the main loop closes it.
void sv_drop_output(client_descriptor &cd, bool over_bound = false);
// The session's output mutex is held: the main loop is told that output now
// waits (from a thread other than the main loop's, it would not look).
void sv_output_waits();
// The descriptor sv_output_waits signals (an eventfd the main loop of
// network mode watches), -1 when there is none.
extern std::atomic<int> sv_wake_fd;

// Sends a block to session cd's data connection: waits for room as long as
// the listener takes data, but no longer than the data connection's stall
// clock allows; then the listener is dropped and the send fails with EAGAIN.
// Returns length, or -1.
int sv_data_send(client_descriptor &cd, const void *buffer, std::size_t length);
// Closes a TCP session's connection: what it has not taken yet is still
// written by the main loop (within the stall time) before the connection is
// closed.  The caller holds the output mutex.
void sv_close_connection(client_descriptor &cd);
// The watch of the running command lets go of the session's connection,
// before it is closed.  The caller does not hold the output mutex.
void sv_release_watch(client_descriptor &cd);

// The session's own connection: its socket, also while include files run.
int sv_connection(const client_descriptor &cd);
// The open TCP session whose own connection is `fd`, or null.
client_descriptor *sv_session_of_connection(int fd);

// Results of reading a session's connection.
constexpr int SV_INPUT_END = 0;      // end of stream
constexpr int SV_INPUT_ERROR = -1;   // receive failed, errno set
constexpr int SV_INPUT_NOTHING = -2; // nothing came within the wait
// Receives what session cd's own connection has now into its input buffer
// (up to its bound): the number of bytes the buffer holds then, or one of
// the results above.  A TCP session takes all its connection holds; any
// other session (the terminal) one byte per read, so that nothing is taken
// from input that others read.  `wait_ms`: -1 waits as long as it takes, 0
// not at all, otherwise at most that long.
long sv_input_fill(client_descriptor &cd, int wait_ms);
// Takes the next byte of session cd's own connection into `c`: a byte
// handed back or received earlier, else one from sv_input_fill (`wait_ms` as there).
// Returns 1, or one of the results above.
int sv_input_byte(client_descriptor &cd, unsigned char &c, int wait_ms);
// Hands bytes taken with sv_input_byte back to session cd, in their order,
// ahead of everything received after them: the next reader takes them first.
// `looked`: for each, whether the watch had looked at it (last_looked when
// it was taken).
void sv_input_unread(client_descriptor &cd, const std::string &bytes,
                     const std::vector<bool> &looked);
// Set when sv_input_byte received input ahead of need, so that the main
// loop looks for buffers with input left after a pass.
extern bool sv_input_read_ahead;
// Session cn's own command, if it runs, is interrupted as ^C would (its
// client has gone, or met ^C in a read the watch had not looked at).
void sv_stop_command(int cn);
// Returns once the command watch's look in progress (if any) has counted
// what it found (ConnectionWatch::settle_look).
void sv_settle_watch();
// True when session cn's client has gone while its command runs (its
// connection failed, or it took no output for the stall time): the
// command stops whatever masks ^C.
bool sv_client_gone(int cn);
// Stops watching a session connection that is about to be closed.
void sv_unwatch(int fd);

// What one input byte of a session did to its line.
enum class SvByte {
    More,     // the line goes on
    Line,     // the line in `input` is complete: run it
    Dropped,  // the line is complete but was too long: refuse it
    StopPass, // ^C in editor mode: read no more of this session in this pass
    Close,    // ^D on an empty line in editor mode: close the session
};
// True when session cn, in simple mode, has begun a line and not ended it.
bool sv_partial_line(int cn);
// Runs one byte through the simple-mode or editor-mode machine of session cn.
SvByte sv_process_byte(int cn, unsigned char c);
