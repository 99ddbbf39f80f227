#pragma once
// The Keithley 2700 multimeter, optionally with a 7700 switch card in slot
// 1, on a serial line or a TCP connection; and its logger.  One object
// holds the state of the instrument a server drives; its calls print to
// the session that issued the command ("! " lines on failure).
//
// Locks: `mutex_` is held over one exchange; `read_mutex_` over the
// channel, sample-count and read commands of one measurement (`measure`
// and the logger) and around `close`.  The order is always read_mutex_,
// then mutex_.

#include "instruments/instrument_line.h"
#include "instruments/instrument_logger.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ko::instruments {

// The statistics of a burst of readings (population standard deviation;
// both not-a-number without readings).
struct KeStatistics {
    bool valid = true; // false when a piece of the reply is not a number
    int count = 0;
    double mean = 0.0;
    double stdev = 0.0;
};
// Reads at most `max_readings` comma-separated numbers from a "READ?"
// reply (the rest is checked, not counted) and their statistics; an empty
// reply has no readings.
KeStatistics ke2700_statistics(std::string_view reply, int max_readings = 100);

class Ke2700 {
  public:
    Ke2700();

    struct OpenOptions {
        const char *port = nullptr; // serial device (null: "/dev/ttyS0")
        bool ke7700 = false;
        bool debug = false;
        bool b9600 = false;
        const char *ip_addr = nullptr;
        int ip_port = 0; // 0: 1394
        bool telnet = false;
    };
    struct FilterOptions {
        int type = -1;       // index of the reading type (dcv ... temp), -1: none given
        int type_count = 0;  // reading types given
        int speed_count = 0; // speed qualifiers given
        bool medium = false;
        bool fast = false;
        const double *nplc = nullptr;
        const double *aper = nullptr;
        const int *bw = nullptr;
        const int *ave_count = nullptr;
        const double *ave_window = nullptr;
        bool moving = false;
    };

    int open(int cn, const OpenOptions &o);
    int close(int cn);
    // `range` is the index of the range qualifier (dc-auto-V ... r-100M),
    // -1 for none, -2 for several.
    int set_range(int cn, int range, bool four_wire, bool freq);
    int set_filter(int cn, const FilterOptions &o);
    std::optional<std::string> user_send(int cn, const char *text);
    int measure(int cn, const int *samples, const int *channel, const char *var);
    double mean() const { return dmean_; }
    double stdev() const { return dstdev_; }

    int start_logger(int cn, const char *file, bool truncate, const int *period, const int *samples,
                     const int *channel, bool debug, bool roll, const int *max_len);
    int stop_logger(int cn) { return logger_.stop_or_pause(cn, false); }
    int pause_logger(int cn) { return logger_.stop_or_pause(cn, true); }
    int continue_logger(int cn);

    // One exchange: writes the command and a carriage return; with `reply`
    // reads the reply (up to its final line feed, at most 1000 bytes).
    int send_command(int cn, bool quiet, std::string *reply, std::string_view command,
                     bool logger = false);

    // Takes over an open descriptor as the instrument's line (for tools and
    // tests that bring their own line); a line open before is closed.
    void use_line(int fd);

    bool is_open() const { return tty_ >= 0; }
    const std::string &function() const { return func_; }

  private:
    int read_reply(int cn, std::string &reply, bool logger, const ExchangeDeadline &deadline);
    bool not_open(int cn);
    // Brings an out-of-step line back in step (under mutex_): drops what is
    // waiting, asks for the identity and drops every line before it.
    int resync(int cn, bool logger, const ExchangeDeadline &deadline);
    // What ends a wait on the line: the logger's stop on its thread, ^C or
    // the client gone on the command's.
    std::function<bool()> line_stop(bool logger);
    // The line and the reply reader of the shared exchange.
    LineInstrumentState line_state();
    LineReplyReader reply_reader();
    // Closes the line under both locks; false after a "! " line when a
    // logger kept the line busy, or on ^C.
    bool close_line(int cn);
    // The statistics of a "READ?" reply, or -1 after an "! " line naming
    // what arrived (the line is then brought back in step before the next
    // command).
    int readings(int cn, const std::string &reply, KeStatistics &s);

    std::atomic<int> tty_{-1}; // written under read_mutex_ and mutex_
    bool out_of_step_ = false; // under mutex_
    std::string path_ = "/dev/ttyS0";
    // What the open line is: the device, or host:port (written under mutex_).
    std::string name_;
    std::atomic<bool> have_7700_{false};
    std::atomic<bool> debug_{false};
    std::string func_; // empty before the first open
    double dmean_ = 0.0;
    double dstdev_ = 0.0;
    std::mutex mutex_;
    std::mutex read_mutex_;
    KeLogger logger_;
};

// The bench supply: two outputs, reached by TCP at KO_TTI_ADDRESS
// ("a.b.c.d" or "a.b.c.d:port"; default the build's address, port 9221).
// It never answers: each command is one write.
class TtiSupply {
  public:
    ~TtiSupply();
    int open(int cn);
    int set(int cn, double volts, int channel);
    int close(int cn);
    bool is_open() const { return sock_ >= 0; }

  private:
    void drop(); // closes the connection: the supply is not open
    int sock_ = -1;
};

} // namespace ko::instruments
