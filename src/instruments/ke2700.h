#pragma once
// The Keithley 2700 multimeter, optionally with a 7700 switch card in slot
// 1, on a serial line or a TCP connection; and its logger.  One object
// holds the state of the instrument a server drives; its calls print to
// the session that issued the command ("! " lines on failure).
//
// Locks (see LineInstrument): `read_mutex_` is held over the channel,
// sample-count and read commands of one measurement (`measure` and the
// logger) and around `close`.

#include "instruments/instrument_line.h"
#include "instruments/instrument_logger.h"
#include "instruments/line_instrument.h"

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

class Ke2700 final : public LineInstrument {
  public:
    Ke2700();
    ~Ke2700() override = default;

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
    int measure(int cn, const int *samples, const int *channel, const char *var);
    double mean() const { return dmean_; }
    double stdev() const { return dstdev_; }

    int start_logger(int cn, const char *file, bool truncate, const int *period, const int *samples,
                     const int *channel, bool debug, bool roll, const int *max_len);
    int stop_logger(int cn) { return logger_.stop_or_pause(cn, false); }
    int pause_logger(int cn) { return logger_.stop_or_pause(cn, true); }
    int continue_logger(int cn);

    const std::string &function() const { return func_; }

  private:
    // The reply: up to its final line feed, at most 1000 bytes.
    int read_reply(int cn, std::string &reply, bool logger,
                   const ExchangeDeadline &deadline) override;
    bool logger_stopping() override { return logger_.stopping(); }
    bool not_open(int cn);
    // The statistics of a "READ?" reply, or -1 after an "! " line naming
    // what arrived (the line is then brought back in step before the next
    // command).
    int readings(int cn, const std::string &reply, KeStatistics &s);

    std::atomic<bool> have_7700_{false};
    std::string func_; // empty before the first open
    double dmean_ = 0.0;
    double dstdev_ = 0.0;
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
