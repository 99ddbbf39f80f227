#pragma once
// The Keithley 2410 source-meter, a detector's bias supply, on a serial line
// or a TCP connection with its SCPI text commands.  One object holds the
// state of the instrument a server drives and its logger; its calls print
// to the session that issued the command ("! " lines on failure).
//
// Locks (see LineInstrument): `read_mutex_` is held over the logger's
// reading and `enable`'s switch.

#include "instruments/instrument_line.h"
#include "instruments/instrument_logger.h"
#include "instruments/line_instrument.h"

#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace ko::instruments {

class Ke2410 final : public LineInstrument {
  public:
    Ke2410();
    ~Ke2410() override = default;

    struct ConfigOptions {
        const char *port = nullptr; // serial device (null: keep)
        bool debug = false;
        const char *ip_addr = nullptr; // connect by TCP to this host
        int ip_port = 0;               // 0: 5000
        bool telnet = false;           // port 23
    };
    struct ModeOptions {
        bool current = false;
        bool has_v = false;
        double v = 0.0;
        bool has_i = false;
        double i = 0.0;
        bool has_ui = false;
        double ui = 0.0;
        bool rsync = false;
        bool auto_off = false;
        bool bipolar = false;
    };
    // What `set` writes and `get` reads; `bad` for several qualifiers.
    enum class Value { voltage, current, ramp, voltage_limit, current_limit, voltage_set, bad };

    int config(int cn, const ConfigOptions &o);
    int close(int cn);
    // `count` is the number of arguments given (1 or 2).
    int set_limit(int cn, double a, double b, int count);
    int set_mode(int cn, const ModeOptions &o);
    // The range chosen: its index among the qualifiers (i1uA ... i1A, auto
    // last), or -1 when not exactly one was given.
    int set_i_range(int cn, int choice);
    int set_v_range(int cn, int choice);     // v200mV, v2V, v20V, v1000V; -1
    int set_src_v_limit(int cn, int choice); // v20V ... v500V, none; -1
    int set(int cn, double value, Value what, bool no_slew);
    int set_v(int cn, double target, bool no_slew);
    int set_enable(int cn, int on);
    // `var` (not null) stores the reading in script variables under that root.
    double get(int cn, Value what, const char *var);
    std::optional<std::string> read_error(int cn, bool clear);
    int set_i_limit(int cn, double microamperes);
    int set_v_limit(int cn, int quals);

    // The logger's reading: output state, then with the output on the
    // voltage and current, then the set-point.  0 or -1.
    int get_wevq(int cn, bool quiet, double &v, double &i, double &vs, int &state,
                 bool logger = false);

    int start_logger(int cn, const char *file, bool truncate, const int *period, const int *samples,
                     bool debug, bool roll, const int *max_len);
    int stop_logger(int cn) { return logger_.stop_or_pause(cn, false); }
    int pause_logger(int cn) { return logger_.stop_or_pause(cn, true); }
    int continue_logger(int cn);

    double limit_neg() const { return soft_vlimit_neg_; }
    double limit_pos() const { return soft_vlimit_pos_; }

  private:
    int open_first(int cn);
    int read_reply(int cn, std::string &reply, bool logger,
                   const ExchangeDeadline &deadline) override;
    bool logger_stopping() override { return logger_.stopping(); }
    // Opens the TCP connection (host not null) or the serial line at path_
    // and names it; 0 or -1 with no line open.
    int open_line(int cn, const char *host, int port);
    // Queries whose replies must be a number, the output state, or a
    // reading (voltage, current and further numbers, comma-separated).  A
    // reply of another form fails the exchange with an "! " line naming
    // what arrived, and the line is brought back in step before the next.
    // A number reply must lie within -bound..bound (what the instrument can
    // hold); another fails like a reply of another form.
    int query_number(int cn, bool quiet, std::string_view command, double &value,
                     bool logger = false, double bound = std::numeric_limits<double>::max());
    int query_state(int cn, bool quiet, int &state, bool logger = false);
    int query_reading(int cn, bool quiet, double &v, double &i, bool logger = false);
    int malformed(int cn, std::string_view command, const std::string &reply, const char *what);

    std::string host_; // the host of an open TCP connection (else empty)
    int host_port_ = 0;
    double soft_vlimit_neg_ = 0.0;
    double soft_vlimit_pos_ = 0.0;
    int i_source_ = 0;
    KeLogger logger_;
};

} // namespace ko::instruments
