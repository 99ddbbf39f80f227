#pragma once
// The session server of ko.server: the session table, the server-wide state,
// the start-up code and main loop, and the hooks an application supplies.
//
// One thread (the main thread) runs the loop, the interpreter and every
// command.  Other threads only print, through the session API, which takes
// the session's `output_mutex`.

#include <array>
#include <atomic>
#include <cstddef>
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

    // The session's own command runs.  Its output then waits for the client
    // as long as that takes, and the kernel holds it (MSG_MORE) so that the
    // reply lines and the prompt after them leave in one segment; a
    // progress line, a read from the client, the data port or the prompt
    // send it at once, and the kernel sends what it holds after about 200 ms
    // anyway.  Between commands a full socket is waited for at most a stall
    // time, so that a client that stops reading cannot hold the server.
    // Read by threads that print, hence atomic.
    std::atomic<bool> command_running{false};

    // Bytes received from the session's connection and not yet taken, in
    // rbuf[rhead, rtail).  Every reader of the connection (the byte
    // machines, line and byte reads of commands, the width query) takes
    // from here first, so that bytes received ahead of need keep their order.
    std::array<unsigned char, SV_INPUT_CHUNK> rbuf;
    std::size_t rhead = 0;
    std::size_t rtail = 0;
    // Bytes taken from the connection and handed back unused (the width
    // query reads past what the client typed while it looks for its
    // answer).  They come before rbuf[rhead, rtail) in the stream.
    std::deque<unsigned char> unread;
    bool has_input() const { return !unread.empty() || rhead < rtail; }
    // Takes the next byte already received, if there is one.
    bool take_buffered(unsigned char &c) {
        if (!unread.empty()) {
            c = unread.front();
            unread.pop_front();
            return true;
        }
        if (rhead < rtail) {
            c = rbuf[rhead++];
            return true;
        }
        return false;
    }

    int history_len() const { return static_cast<int>(history.size()); }
};

extern client_descriptor client[SV_MAX_CLIENTS];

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

// How long a peer (a session's client or a data-port listener) may take no
// output at all before it is dropped.  The time counts from the first send
// that finds the connection full and is never restarted by a partial send.
constexpr int SV_OUTPUT_STALL_SECONDS = 5;

// Sends the whole buffer (partial sends and signals are retried).  A socket
// is never blocked on: when it has no room, room is waited for up to
// SV_OUTPUT_STALL_SECONDS in total; then the peer is dropped (its
// connection reset and shut down, a line on the server's console, the
// session's own command interrupted) and the send fails with EAGAIN, as
// does every later send to it.  Returns length, or -1.
int sv_send_wrapped(int fd, const void *buffer, std::size_t length, int flags);
// The send flags for output to session cd: MSG_DONTWAIT between its
// commands, MSG_MORE while its own command runs (see `command_running`).
int sv_send_flags(const client_descriptor &cd);
// Sends at once what session cd's connection holds back (a progress line, a
// command about to wait for its client or to use the data port).
void sv_push_output(client_descriptor &cd);
// Writes raw bytes to the session's output under its output mutex.
int sv_send_session(int cn, const void *buffer, std::size_t length);

// The session's own connection: its socket, also while include files run.
int sv_connection(const client_descriptor &cd);
// The open TCP session whose own connection is `fd`, or null.
client_descriptor *sv_session_of_connection(int fd);

// Results of reading a session's connection.
constexpr int SV_INPUT_END = 0;      // end of stream
constexpr int SV_INPUT_ERROR = -1;   // receive failed, errno set
constexpr int SV_INPUT_NOTHING = -2; // nothing came within the wait
// Receives what session cd's own connection has now into its (empty) input
// buffer: the number of bytes received, or one of the results above.  A TCP
// session takes up to SV_INPUT_CHUNK bytes in one receive; any other session
// (the terminal) one byte per read, so that nothing is taken from input that
// others read.  `wait_ms`: -1 waits as long as it takes, 0 not at all,
// otherwise at most that long.
long sv_input_fill(client_descriptor &cd, int wait_ms);
// Takes the next byte of session cd's own connection into `c`: a byte
// handed back or received earlier, else one from sv_input_fill (`wait_ms` as there).
// Returns 1, or one of the results above.
int sv_input_byte(client_descriptor &cd, unsigned char &c, int wait_ms);
// Hands bytes taken with sv_input_byte back to session cd, in their order,
// ahead of everything received after them: the next reader takes them first.
void sv_input_unread(client_descriptor &cd, const std::string &bytes);
// Set when sv_input_byte received input ahead of need, so that the main
// loop looks for buffers with input left after a pass.
extern bool sv_input_read_ahead;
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
// Runs one byte through the simple-mode or editor-mode machine of session cn.
SvByte sv_process_byte(int cn, unsigned char c);
