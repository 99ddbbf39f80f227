#pragma once
// A line instrument: one that takes a text command line and answers with a
// line, on a serial line or a TCP connection.  What every such instrument
// keeps (its line, its locks, whether the line is in step) and does with
// it (the exchange, resynchronisation, taking over and closing the line);
// each instrument adds its own reply reader and commands.
//
// Locks: `mutex_` is held over one exchange (command and reply);
// `read_mutex_` over a group of exchanges that a logger must not split.
// The order is always read_mutex_, then mutex_.

#include "instruments/instrument_line.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ko::instruments {

class LineInstrument {
  public:
    LineInstrument(const LineInstrument &) = delete;
    LineInstrument &operator=(const LineInstrument &) = delete;

    // One exchange: writes the command and the instrument's terminator;
    // with `reply` reads the reply line into it.  `quiet` suppresses the
    // debug lines; `logger` marks the logger thread's exchanges, which do
    // not look at the command's ^C.  0 or -1.
    int send_command(int cn, bool quiet, std::string *reply, std::string_view command,
                     bool logger = false);
    // A line typed by the user: with a '?' its reply, else an empty text;
    // nothing after a failed exchange.
    std::optional<std::string> user_send(int cn, const char *text);

    // Takes over an open descriptor as the instrument's line (for tools and
    // tests that bring their own line); a line open before is closed.
    void use_line(int fd);

    bool is_open() const { return tty_ >= 0; }

  protected:
    explicit LineInstrument(const LineInstrumentTexts &texts) : texts_(texts) {}
    virtual ~LineInstrument() = default;

    // Reads one reply line (without its end) within the exchange's bound;
    // 0, or -1 after the "! " line.
    virtual int read_reply(int cn, std::string &reply, bool logger,
                           const ExchangeDeadline &deadline) = 0;
    // True once the instrument's logger has been asked to end.
    virtual bool logger_stopping() = 0;

    // Brings an out-of-step line back in step (under mutex_): drops what is
    // waiting, asks for the identity and drops every line before it.
    int resync(int cn, bool logger, const ExchangeDeadline &deadline);
    // What ends a wait on the line: the logger's stop on its thread, ^C or
    // the client gone on the command's.
    std::function<bool()> line_stop(bool logger);
    // Makes `fd` the instrument's line, named `name`, in step (under both
    // locks).
    void take_line(int fd, std::string name);
    // Closes the line under both locks; false after a "! " line when a
    // logger kept the line busy, or on ^C.
    bool close_line(int cn);

    const LineInstrumentTexts &texts_;
    std::atomic<int> tty_{-1}; // written under read_mutex_ and mutex_
    bool out_of_step_ = false; // under mutex_
    std::string path_ = "/dev/ttyS0";
    // What the open line is: the device, or host:port (written under mutex_).
    std::string name_;
    std::atomic<bool> debug_{false};
    std::mutex mutex_;
    std::mutex read_mutex_;
    LineHold hold_; // the bound of the exchange under mutex_

  private:
    LineInstrumentState line_state();
    LineReplyReader reply_reader();
};

} // namespace ko::instruments
