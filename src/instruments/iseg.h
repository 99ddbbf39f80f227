#pragma once
// The two-channel iseg NHQ high-voltage supply on a serial line: each
// command line is echoed by the supply and answered with one reply line.
// One object holds the state of the supply a server drives; its calls print
// to the session that issued the command ("! " lines on failure).

#include "instruments/instrument_line.h"

#include <optional>
#include <string>

namespace ko::instruments {

class Iseg {
  public:
    // Which value `set` writes and `get` reads.
    enum class Value { voltage, current, voltage_limit, current_limit, voltage_set, ramp };

    // Sets the path (when given, at most 99 characters kept) and the debug
    // flag, then opens and sets up the line and reads the identity unless
    // a line is open already.
    int config(int cn, const char *port, bool debug);
    int close(int cn);
    int set_limit(int cn, int channel, int value);
    // `what_count` is the number of v, i and ramp qualifiers given; `what`
    // the chosen one (voltage when none).
    int set(int cn, int channel, int value, int what_count, Value what, bool no_wait);
    // `what_count` is the number of qualifiers given.
    double get(int cn, int channel, int what_count, Value what);
    std::optional<std::string> status(int cn, int channel);
    int status_num(int cn, int channel);
    std::optional<std::string> wait(int cn, int channel, bool quiet);

    // One exchange: sends the command, reads its echo and the reply line.
    // With `reply` the reply is stored there; without, a non-empty reply to
    // a non-empty command is an error.  0 or -1.
    int send_command(int cn, std::string *reply, const std::string &command);

    // Takes over an open descriptor as the supply's line (for tools and
    // tests that bring their own line); a line open before is closed.
    void use_line(int fd);

    bool is_open() const { return tty_ >= 0; }
    const std::string &path() const { return path_; }
    double vout_max() const { return vout_max_; }
    double iout_max() const { return iout_max_; }
    int soft_limit(int channel) const { return soft_vlimit_[channel - 1]; }

  private:
    // Reads one line (newline removed) within the instrument time-out.
    int read_line(int cn, std::string &line, const ExchangeDeadline &deadline);
    // An exchange whose reply must be a number of the supply's form (with
    // an exponent when `exponent`) or a status of the channel; another
    // reply fails it with an "! " line naming what arrived.
    // A voltage reply: a number within what the module can give.
    int query_voltage(int cn, const std::string &command, double &value);
    // A number in lo..hi, or -1 after the malformed reply's line.
    int query_within(int cn, const std::string &command, bool exponent, double lo, double hi,
                     const char *what, double &value);
    int query_number(int cn, const std::string &command, bool exponent, double &value);
    int query_status(int cn, const std::string &command, int channel, std::string &status);
    int malformed(int cn, const std::string &command, const std::string &reply, const char *what);
    void close_line();
    // Brings an out-of-step line back in step: asks for the identity and
    // drops every line before its echo.
    int resync(int cn, const ExchangeDeadline &deadline);
    // Drops (and logs) the lines read but not yet asked for.
    void drop_pending();
    int parse_identity(int cn, const std::string &id);
    bool channel_ok(int cn, int channel);

    int tty_ = -1;
    // A reply went missing: drop what arrives before the next command.
    bool out_of_step_ = false;
    std::string path_ = "/dev/ttyS0";
    std::string name_;    // the device of the open line
    std::string pending_; // bytes read past the last line taken
    int soft_vlimit_[2] = {0, 0};
    double vout_max_ = 0.0;
    double iout_max_ = 0.0;
    bool debug_ = false;
};

// A number of the supply's replies: a decimal mantissa optionally followed
// by a signed exponent of ten without a letter ("01234-01" is 123.4).
double iseg_value(const std::string &reply);
// The same, strictly: false unless the whole reply is such a number.
bool iseg_parse_value(const std::string &reply, double &value);

} // namespace ko::instruments
