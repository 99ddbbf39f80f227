#pragma once
// What the instrument dialogues share: the set-up of a serial line, a TCP
// connection to an instrument, whole writes, waiting for reply bytes within
// the instrument time-out, and the removal of flow-control bytes.

#include "common/checked_number.h"
#include "common/peer_deadline.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <termios.h>

namespace ko::instruments {

// Seconds an exchange waits for an echo or a reply: the environment's
// KO_INSTRUMENT_TIMEOUT (a positive integer), else 30.
int instrument_timeout_seconds();

// The one bound of an exchange with an instrument, taken when the exchange
// begins: every wait of it (writing the command, each piece and line of the
// reply, lines nobody asked for, a resynchronisation) ends by the same
// time, so a peer that chatters or answers in dribbles cannot stretch it.
class ExchangeDeadline : public ko::PeerDeadline {
  public:
    ExchangeDeadline() : PeerDeadline(instrument_timeout_seconds()) {}
};

// The terminal settings of one instrument's serial line.
struct SerialSettings {
    speed_t baud = B9600;
    tcflag_t iflag = IGNPAR | IGNCR;
    // Every one of the first seventeen control characters is set (end of
    // file 4, minimum count 1, the flow-control pair when `flow`, others
    // 0); otherwise only the read time and the flow-control pair are set.
    bool all_control_chars = true;
    bool flow = false; // start 0x11 and stop 0x13
    bool read_back = true;
};

// Opens `path` for reading and writing (not as the controlling terminal)
// and, unless it is "/dev/null", applies `s`.  0 with fd set; -1 after the
// "! " lines.  A failed open or set-up leaves fd at -1; a difference read
// back returns -1 with fd set (the line stays open).
int open_serial_line(int cn, const std::string &path, const SerialSettings &s, int &fd);

// Connects an IPv4 stream socket to host:port (a name or a dotted address)
// within the instrument time-out, or until ^C.  The socket, or -1 after the
// "! " line.
int connect_instrument(int cn, const char *host, int port);

// Writes all of `data` (a socket raises no SIGPIPE; interrupted and short
// writes go on).  A line that takes nothing is waited for at most the
// instrument timeout (errno ETIMEDOUT), and not after ^C or once the
// client has gone (errno EINTR).  The number of bytes written, or -1 or
// the failed call's result (errno set).
long write_whole(int fd, std::string_view data);
// The same for a thread other than the command's (a logger): `stopped`,
// not the command's ^C, ends the wait.
long write_whole(int fd, std::string_view data, const std::function<bool()> &stopped);
// The same within an exchange's bound.
long write_whole(int fd, std::string_view data, const std::function<bool()> &stopped,
                 const ExchangeDeadline &deadline);

// Who holds an instrument's line, and for how long: each exchange records
// its bound as it begins, so that a session that waits for the line waits
// as long as the holder may rightly keep it; and a session that waits is
// known, so that a logger lets it go before its next reading.
class LineHold {
  public:
    using clock = ko::PeerDeadline::clock;
    void began(const ExchangeDeadline &deadline) {
        until_.store(deadline.when().time_since_epoch().count());
    }
    // The bound of the exchange begun last (one long past when none).
    clock::time_point until() const { return clock::time_point(clock::duration(until_.load())); }
    // The sessions waiting for the line (lock_for_session).
    std::atomic<int> sessions_waiting{0};

  private:
    std::atomic<clock::rep> until_{clock::time_point::min().time_since_epoch().count()};
};

// Takes `lock` (made with std::defer_lock) for a session's command: waits
// while another thread (a logger) holds it, as long as the exchange it
// runs may last (`hold`) and then the instrument timeout, and not after ^C
// or once the client has gone.  False after an "! " line when it was not
// taken.
bool lock_for_session(int cn, std::unique_lock<std::mutex> &lock, LineHold &hold, const char *who);
// Takes `lock` (made with std::defer_lock) for a logger's reading, after
// the sessions waiting for the line (their wait is bounded), so that
// readings that follow each other at once do not keep them out.
void lock_for_logger(std::unique_lock<std::mutex> &lock, const LineHold &hold);

// Closes a line (a no-op for -1) without waiting for output the far end
// never took.
void close_line_fd(int fd);

// The outcome of waiting for bytes on the line.
enum class LineWait { ready, timeout, interrupted, error };
// Waits until fd has bytes (or end of file) within the exchange's bound,
// looking at `stopped` (^C or the client gone; a logger's stop) at least
// every tenth of a second: `interrupted` once it is true.
LineWait wait_readable(int fd, const ExchangeDeadline &deadline,
                       const std::function<bool()> &stopped);

// How an instrument's reply lines are read, and how its error lines name it.
struct ReplyReading {
    char terminator;       // the end of a reply line
    std::size_t read_size; // the most one read asks for (1: never past a line's end)
    std::size_t capacity;  // room for a line with its terminator; a longer one is an over-run
    const char *name;      // "! ERROR: <name> closed the line"
    const char *reader;    // "! ERROR reading from <reader>: ..."
    // When given, a session's first ^C only prints this line and the read
    // goes on; a second one ends it.  Otherwise the first one ends it.
    const char *first_stop_note = nullptr;
};

// How a reply read ended (every end but `line` has printed its "! " line,
// except a stop of a read that is not the session's).
enum class ReplyEnd { line, stopped, timeout, over_run, closed, failed };

// Reads one reply line (without its terminator) from fd within the
// exchange's bound.  `stop` ends the waits: for a `session` read (^C, the
// client gone) with the "! " line, for a logger's read (its own stop)
// silently.  With `pending`, the bytes a read brings after the terminator
// are kept there for the next line (and a line already waiting in it is
// taken first); without it, they stay in the line, which then ends at a
// read that ends with the terminator: its caller sees more than one line.
// A line longer than `capacity` is read to its end and dropped.  `where`
// names the instrument in the time-out line ("KE2410 on /dev/ttyS0").
ReplyEnd read_reply_line(int cn, int fd, const ReplyReading &how, std::string_view where,
                         const ExchangeDeadline &deadline, const std::function<bool()> &stop,
                         bool session, std::string *pending, std::string &line);

// Removes every carriage return (when `cr`), XON (0x11) and XOFF (0x13).
void strip_flow_bytes(std::string &s, bool cr);

// True when the line can no longer carry an exchange: its peer has hung up
// or closed (end of file waits), or the descriptor reports an error.
// Bytes waiting on a live line are left where they are.
bool line_is_dead(int fd);

// Reads and drops whatever has already arrived on the line (an answer that
// came too late, a line nobody asked for), waiting `settle` for more after
// each piece; the bytes are reported on the standard error stream (the
// server's log) naming `who`.  False when the line has hung up.
bool drain_stale(int fd, const char *who,
                 std::chrono::milliseconds settle = std::chrono::milliseconds(0));
// The same within an exchange's bound: a line that keeps talking is drained
// no later than `deadline`.
bool drain_stale(int fd, const char *who, std::chrono::milliseconds settle,
                 const ExchangeDeadline &deadline);

// The exchange of a line instrument (a command line, a one-line reply),
// shared by the instruments that differ only in the texts below.
struct LineInstrumentTexts {
    const char *name;     // in the busy-line and stale-bytes reports ("KE2410")
    const char *writer;   // in the failed write's line ("KE2410 PSU")
    const char *shown;    // in the debug lines ("Keithley 2410")
    const char *identity; // what the reply to "*IDN?" holds ("MODEL 2410")
    char terminator;      // the end of a command line
    bool reply_length;    // the debug line of a reply gives its length
};
// The instrument's line as its exchanges use it (its own members).
struct LineInstrumentState {
    std::atomic<int> &tty;
    bool &out_of_step; // under mutex
    std::mutex &mutex;
    LineHold &hold;          // the bound of the exchange under mutex
    const std::string &name; // the open line
    bool debug;
};
// Reads one reply line (without its end) within the exchange's bound; 0, or
// -1 after the "! " line.
using LineReplyReader =
    std::function<int(int cn, std::string &reply, bool logger, const ExchangeDeadline &deadline)>;

// Sends `command` (at most 98 characters) ended by the terminator and, when
// `reply` is given, reads its reply line: under the line's lock (a session
// waits for a logger within the instrument time-out), with one bound for
// the whole exchange (bringing an out-of-step line back in step, dropping
// stale bytes, the command and every byte of its reply).  A reply that
// holds more than one line came unasked: it fails, and the line is brought
// back in step before the next command.  `stop` ends the waits (a logger's
// stop, or ^C and the client gone).  0, or -1 after the "! " line.
int line_exchange(int cn, const LineInstrumentTexts &t, LineInstrumentState line,
                  const LineReplyReader &read_reply, const std::function<bool()> &stop, bool quiet,
                  std::string *reply, std::string_view command, bool logger);
// Brings an out-of-step line back in step (under its lock): drops what is
// waiting, asks for the identity and drops every line before it.
int line_resync(int cn, const LineInstrumentTexts &t, LineInstrumentState line,
                const LineReplyReader &read_reply, const std::function<bool()> &stop, bool logger,
                const ExchangeDeadline &deadline);

// `text` as a session can show it in quotes: at most `max` characters (then
// "..."), every byte outside printable ASCII, a quote and a backslash
// escaped.
std::string printable(std::string_view text, std::size_t max = 60);

} // namespace ko::instruments
