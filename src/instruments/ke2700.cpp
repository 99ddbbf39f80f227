// The Keithley 2700 multimeter and its switch card: the exchange, opening,
// ranges, filters, measurements and the logger.

#include "instruments/ke2700.h"

#include "common/string_printf.h"
#include "instruments/instrument_line.h"
#include "lang/arg_check.h"
#include "lang/variables.h"
#include "session_api/session_api.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unistd.h>

namespace ko::instruments {

namespace {

// Stands for "no measurement": the statistics of an empty reply and the values kept after an
// unreadable one become NaN, so neither can pass for a real zero reading.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// Upper bound on how much of the caller's port string `open` copies into `path_`.
constexpr std::size_t PATH_MAX_KEPT = 100;
constexpr std::size_t REPLY_MAX = 1000;
// What tells this instrument's exchanges from another line instrument's.
constexpr LineInstrumentTexts kLineTexts{"KE2700",     "KE2700", "Keithley 2700",
                                         "MODEL 2700", '\r',     false};
// Bounds the count sent with SAMP:COUN, both for a single measurement and for the logger.
constexpr int MAX_SAMPLES = 50;

const KeLoggerTexts kTexts = {
    "! ERROR : KE2700 logger not running\n",
    "! ERROR: Cannot create KE2700 logging thread, errno=%d\n",
    "! ERROR closing ke2700 log file. Errno= %d\n",
};

// One row per range qualifier. `text` is appended directly after "RANG", so its first character
// matters: a space introduces a value and a colon a sub-command. Row 3 gives ":VOLT:DC:RANG 10",
// row 0 gives ":VOLT:DC:RANG:AUTO ON".
struct Range {
    const char *function;
    const char *text;
};
// In the order of the range qualifiers of `set-range`.
constexpr Range kRanges[] = {
    {"VOLT:DC", ":AUTO ON"}, {"VOLT:DC", " 0.1"},     {"VOLT:DC", " 1"},       {"VOLT:DC", " 10"},
    {"VOLT:DC", " 100"},     {"VOLT:DC", " 1000"},    {"VOLT:AC", ":AUTO ON"}, {"VOLT:AC", " 0.1"},
    {"VOLT:AC", " 1"},       {"VOLT:AC", " 10"},      {"VOLT:AC", " 100"},     {"VOLT:AC", " 750"},
    {"CURR:DC", ":AUTO ON"}, {"CURR:DC", " 0.02"},    {"CURR:DC", " 0.1"},     {"CURR:DC", " 1"},
    {"CURR:DC", " 3"},       {"CURR:AC", ":AUTO ON"}, {"CURR:AC", " 1"},       {"CURR:AC", " 3"},
    {"RES", ":AUTO ON"},     {"RES", " 100"},         {"RES", " 1000"},        {"RES", " 10E3"},
    {"RES", " 100E3"},       {"RES", " 1E6"},         {"RES", " 10E6"},        {"RES", " 100E6"},
};
// Taken from the table so that the bound check in `set_range` follows it when rows are added. A
// row's position is its qualifier's index, so inserting one shifts the meaning of those after it.
constexpr int kRangeCount = static_cast<int>(sizeof kRanges / sizeof kRanges[0]);

// In the order of the reading-type qualifiers of `set-filter`.
constexpr const char *kReadingTypes[] = {"VOLT:DC", "VOLT:AC", "CURR:DC", "CURR:AC", "RES",
                                         "FRES",    "FREQ",    "PER",     "CONT",    "TEMP"};

// The largest magnitude a reading of the instrument holds (its top range,
// 100 MOhm, over-ranged by 20 %); an overflow mark (9.9e37) is none.
constexpr double kMaxReading = 1.2e8;

// The settings the instrument takes: integration in power-line cycles,
// aperture in seconds, detector bandwidths, the averaging filter's count
// and window (per cent).
constexpr double kMinNplc = 0.01, kMaxNplc = 50;
constexpr double kMinAper = 0.0002, kMaxAper = 1.0;
constexpr int kMaxAveCount = 100;
constexpr double kMaxAveWindow = 10;

// Both ends are allowed. Infinities and NaN are refused by the finiteness test first, so the range
// message is printed just for ordinary numbers. With limits 0.01..50, a value of 50 passes and
// 50.1 is refused.
bool setting_in_range(int cn, const char *what, double value, double lo, double hi) {
    if (!arg_is_finite(cn, what, value)) return false;
    if (value >= lo && value <= hi) return true;
    sv_printf(cn, "! ERROR: %s should be in range %g..%g, not %g\n", what, lo, hi, value);
    return false;
}

} // namespace

// Splits the reply at commas and makes one number of each field; one bad field invalidates the
// whole reply instead of being skipped. A blank reply is not treated as malformed: it yields a
// count of 0 with NaN statistics, and callers notice it through the count. For "1,3" the count is
// 2, the mean 2 and the deviation 1.
KeStatistics ke2700_statistics(std::string_view reply, int max_readings) {
    std::vector<double> values;
    const bool empty = reply.find_first_not_of(" \t\r") == std::string_view::npos;
    // `pos <= size` lets a field after a trailing comma be looked at too. With no comma left,
    // `comma` becomes the size and `pos` moves one past it, which ends the loop: "1,3" is read at
    // positions 0 and 2, then `pos` is 4.
    for (std::size_t pos = 0; !empty && pos <= reply.size();) {
        std::size_t comma = reply.find(',', pos);
        if (comma == std::string_view::npos) comma = reply.size();
        double x = 0;
        // The comparison is negated so that NaN, which compares false with everything, is refused
        // along with overflow marks.
        if (!parse_number(reply.substr(pos, comma - pos), x) || !(std::fabs(x) <= kMaxReading)) {
            KeStatistics bad;
            bad.valid = false;
            return bad;
        }
        // Readings beyond the limit are still checked for form, but they are left out of the count
        // and the statistics.
        if (static_cast<int>(values.size()) < max_readings) values.push_back(x);
        pos = comma + 1;
    }
    KeStatistics s;
    s.count = static_cast<int>(values.size());
    if (values.empty()) {
        s.mean = s.stdev = NaN;
        return s;
    }
    double sum = 0;
    for (double v : values) sum += v;
    s.mean = sum / s.count;
    double sq = 0;
    for (double v : values) sq += (v - s.mean) * (v - s.mean);
    // Divides by n, not n - 1: this is the spread of the readings received, and a single reading
    // gives 0 instead of a division by zero.
    s.stdev = std::sqrt(sq / s.count);
    return s;
}

// The lambda handed to the logger takes one reading: on success it fills `fields` with a tab and
// the mean, on failure it sets `failure` and returns false. It captures `this`, so the logger must
// not run it once this object is gone. Its commands pass `true` as last argument to mark them as
// the logger's, and they are quiet unless the logger's debug flag is set.
Ke2700::Ke2700()
    : LineInstrument(kLineTexts),
      logger_(kTexts, [this](KeLogger &log, std::string &fields, std::string &failure) {
          const bool quiet = !log.debug;
          std::string reply;
          {
              // Held from the channel switch to the reply, so that a `measure` from a session
              // cannot change the channel or sample count in between. It is released before the
              // reply is parsed, which needs no instrument.
              std::unique_lock read_lock(read_mutex_, std::defer_lock);
              lock_for_logger(read_lock, hold_);
              // The channel is written with two digits after a 1: channel 9 becomes (@109) and
              // channel 10 becomes (@110). Without the switch card there is nothing to close and
              // the step is skipped.
              if (have_7700_ &&
                  send_command(log.cn, quiet, nullptr,
                               ko::string_printf("ROUT:CLOS (@1%02d)", log.channel), true) != 0) {
                  failure = "! ERROR Setting channel\n";
                  return false;
              }
              if (send_command(log.cn, quiet, nullptr,
                               ko::string_printf("SAMP:COUN %d", log.samples), true) != 0) {
                  failure = "! setup failed\n";
                  return false;
              }
              if (send_command(log.cn, quiet, &reply, "READ?", true) != 0) {
                  failure = "! Read command failed\n";
                  return false;
              }
          }
          KeStatistics s;
          if (readings(log.cn, reply, s) != 0) {
              failure = "! Read command failed\n";
              return false;
          }
          // A short or long reply is still logged; the mean is then taken over the readings that
          // arrived.
          if (s.count != log.samples)
              sv_printf(log.cn, "# Warning : samples requested %d != samples received %d\n",
                        log.samples, s.count);
          if (debug_ && log.debug) {
              std::printf("Keithley Logger: Mean=%g\n", s.mean);
              std::fflush(stdout);
          }
          fields = ko::string_printf("\t%g", s.mean);
          return true;
      }) {}

// Returns true when the line is closed, having told the session, so callers can write `if
// (not_open(cn)) return -1;`. A negative `tty_` means no line.
bool Ke2700::not_open(int cn) {
    if (tty_ >= 0) return false;
    sv_printf(cn, "# %s is not open\n", path_.c_str());
    return true;
}

int Ke2700::read_reply(int cn, std::string &reply, bool logger, const ExchangeDeadline &deadline) {
    // In blocks: a line that came with the reply stays in it, and the
    // exchange refuses it.
    static constexpr ReplyReading kReading{'\n', REPLY_MAX, REPLY_MAX, "KE2700", "KE2700"};
    // The reply ends at a newline. Messages name the line by `name_`, and the stop condition
    // depends on whether the logger or a session is asking.
    const ReplyEnd end = read_reply_line(cn, tty_, kReading, "KE2700 on " + name_, deadline,
                                         line_stop(logger), !logger, nullptr, reply);
    if (end == ReplyEnd::line) {
        strip_flow_bytes(reply, false);
        return 0;
    }
    // A reply may still come: it must not be read as the next one.
    if (end == ReplyEnd::timeout || end == ReplyEnd::stopped || end == ReplyEnd::over_run)
        out_of_step_ = true;
    return -1;
}

// Turns a READ? reply into statistics for `measure` and the logger alike. A malformed reply also
// marks the line out of step, since the text may belong to another exchange. Both callers have
// released `read_mutex_` by then; `mutex_` is taken here on the failure path, so do not call this
// with it held.
int Ke2700::readings(int cn, const std::string &reply, KeStatistics &s) {
    s = ke2700_statistics(reply);
    if (s.valid) return 0;
    // Under the lock: an open on the main thread may be renaming the line.
    std::lock_guard lock(mutex_);
    sv_printf(cn, "! ERROR: KE2700 on %s answered 'READ?' with '%s', not readings\n", name_.c_str(),
              printable(reply).c_str());
    out_of_step_ = true;
    return -1;
}

// Ends with a configured meter whichever way the line was obtained. A line that is dead or does
// not answer is closed first; one that answers is kept, even if another address was asked for. The
// setup below is then sent in each case, so opening again resets the meter's settings.
int Ke2700::open(int cn, const OpenOptions &o) {
    // `strnlen` bounds the copy, so a longer name is cut at 100 characters. The path is stored
    // even for a TCP connection, where `name_` holds the host and port instead.
    path_ = o.port ? std::string(o.port, strnlen(o.port, PATH_MAX_KEPT)) : "/dev/ttyS0";
    have_7700_ = o.ke7700;
    debug_ = o.debug;
    // Checked before the query below, so that a line known to have hung up is not asked for its
    // identity.
    if (tty_ >= 0 && line_is_dead(tty_)) {
        sv_printf(cn, "# %s has hung up: closing it and opening it again\n", name_.c_str());
        if (!close_line(cn)) return -1;
    }
    if (tty_ >= 0) {
        // An open line whose meter no longer answers (a peer that went
        // silent without closing, a meter switched off) is opened afresh.
        std::string id;
        if (send_command(cn, true, &id, "*IDN?") != 0) {
            sv_printf(cn, "# Closing %s\n", name_.c_str());
            if (!close_line(cn)) return -1;
        }
    }
    if (o.ip_addr) {
        if (tty_ >= 0) {
            sv_printf(cn, "# Warning RS-232 path or ethernet socket already open at path %d\n",
                      tty_.load());
        } else {
            // `telnet` wins over an explicit port: with `telnet` and `ip_port` 5000 the connection
            // goes to 23. With neither, it goes to 1394.
            const int port = o.telnet ? 23 : o.ip_port ? o.ip_port : 1394;
            const int fd = connect_instrument(cn, o.ip_addr, port);
            if (fd < 0) return -1;
            take_line(fd, ko::string_printf("%s:%d", o.ip_addr, port));
            sv_printf(cn, "# Connected to Keithley 2700 @ %s\n", o.ip_addr);
        }
    } else if (tty_ >= 0) {
        sv_printf(cn, "# %s is already open\n", name_.c_str());
    } else {
        // Carriage returns are dropped on input, so a reply ends at its newline alone, and
        // XON/XOFF flow control is enabled.
        SerialSettings s;
        s.baud = o.b9600 ? B9600 : B19200;
        s.iflag = IGNPAR | IGNCR | IXON;
        s.all_control_chars = false;
        s.flow = true;
        s.read_back = false;
        int fd = -1;
        if (open_serial_line(cn, path_, s, fd) != 0) return -1;
        take_line(fd, path_);
        sv_printf(cn, "# Opened %s\n", path_.c_str());
    }
    // The results of these three are ignored; success is judged from the sequence that follows,
    // which repeats the reset.
    send_command(cn, false, nullptr, "");
    send_command(cn, false, nullptr, "");
    send_command(cn, false, nullptr, "*RST");
    bool ok = true;
    // The first failure clears `ok`, and the `&&` then keeps the remaining commands from being
    // sent. Continuous triggering is turned off because READ? has to start its own measurement.
    for (const char *c : {"TRAC:CLE", "*RST", "SYST:AZER:STAT ON", "SYST:LSYN:STAT ON",
                          "INIT:CONT 0", "FUNC 'VOLT:DC'"})
        ok = ok && send_command(cn, false, nullptr, c) == 0;
    if (ok) {
        // Recorded once the meter has accepted the function; `set_filter` falls back on it when no
        // reading type is given.
        func_ = "VOLT:DC";
        // Restricts replies to the readings themselves. Units, time stamps or channel numbers
        // would arrive as extra text or fields, and `ke2700_statistics` takes each field for a
        // reading.
        ok = send_command(cn, false, nullptr, "FORM:ELEM READ") == 0 &&
             send_command(cn, false, nullptr, "VOLT:DC:RANG 10") == 0 &&
             (!o.ke7700 || send_command(cn, false, nullptr, "ROUT:OPEN:ALL") == 0);
    }
    if (!ok) {
        sv_printf(cn, "! setup failed\n");
        return -1;
    }
    return 0;
}

// Closing a line that is not open counts as success, so the call can be repeated.
int Ke2700::close(int cn) {
    if (tty_ < 0) {
        sv_printf(cn, "# %s is not open\n", path_.c_str());
        return 0;
    }
    // Under both locks: a running logger's next reading finds the line closed.
    if (!close_line(cn)) return -1;
    sv_printf(cn, "# Closed %s\n", name_.c_str());
    return 0;
}

// Index -1 means no range was given and selects row 0, autoranged DC volts. Index 9 sends ":FUNC
// 'VOLT:AC'" and then ":VOLT:AC:RANG 10". With `four_wire` the function is FRES while the range
// text still comes from the row, so index 21 gives ":FRES:RANG 100".
int Ke2700::set_range(int cn, int range, bool four_wire, bool freq) {
    if (range < -1 || range >= kRangeCount) {
        sv_printf(cn, "! ERROR: Please specify at most 1 voltage or current range\n");
        return -1;
    }
    const Range &r = kRanges[range < 0 ? 0 : range];
    func_ = four_wire ? "FRES" : r.function;
    const bool ok = send_command(cn, false, nullptr,
                                 freq ? std::string(":FUNC 'FREQ'")
                                      : ko::string_printf(":FUNC '%s'", func_.c_str())) == 0 &&
                    send_command(cn, false, nullptr,
                                 ko::string_printf(":%s:RANG%s", func_.c_str(), r.text)) == 0;
    if (!ok) {
        sv_printf(cn, "! setup failed\n");
        return -1;
    }
    return 0;
}

// Works in three stages: check the options, derive defaults from the function and speed, then let
// explicit options replace them. Every refusal happens before the first command, so a rejected
// call leaves the meter's settings untouched.
int Ke2700::set_filter(int cn, const FilterOptions &o) {
    if (o.type_count > 1) {
        sv_printf(cn, "! ERROR: Please specify at most 1 of reading type qualifier\n");
        return -1;
    }
    // A setting that is not a number is refused before anything is sent.
    if ((o.nplc && !setting_in_range(cn, "nplc", *o.nplc, kMinNplc, kMaxNplc)) ||
        (o.aper && !setting_in_range(cn, "aper", *o.aper, kMinAper, kMaxAper)) ||
        (o.ave_window && !setting_in_range(cn, "ave-window", *o.ave_window, 0, kMaxAveWindow)) ||
        (o.ave_count && !arg_in_range(cn, "ave-count", *o.ave_count, 1, kMaxAveCount)))
        return -1;
    if (o.bw && *o.bw != 3 && *o.bw != 30 && *o.bw != 300) {
        sv_printf(cn, "! ERROR: bandwidth should be 3, 30 or 300, not %d\n", *o.bw);
        return -1;
    }
    // An explicit type applies to this call and does not change `func_`, which stays empty until
    // `open` or `set_range` sets it.
    std::string f = o.type >= 0 ? kReadingTypes[o.type] : func_;
    if (f.empty()) {
        sv_printf(cn, "! ERROR: No function set, open the KE2700 first\n");
        return -1;
    }
    // -1 marks a setting that does not apply to the function; the sends below skip it.
    double nplc = -1, aper = -1;
    int bw = -1;
    // Slow is the default when neither `fast` nor `medium` is given.
    const int speed = o.fast ? 2 : o.medium ? 1 : 0;
    // Each function family has its own notion of speed: power-line cycles, detector bandwidth or
    // aperture. Medium VOLT:AC gives a bandwidth of 30 and sends no NPLC; fast gives 300 together
    // with 1 cycle. CONT has one fixed value, which is why it is exempt from the speed check. TEMP
    // is a known type but ends in the refusal.
    if (f == "VOLT:DC" || f == "CURR:DC" || f == "RES" || f == "FRES") {
        nplc = speed == 2 ? 0.1 : speed == 1 ? 1 : 5;
    } else if (f == "VOLT:AC" || f == "CURR:AC") {
        bw = speed == 2 ? 300 : speed == 1 ? 30 : 3;
        if (speed == 2) nplc = 1;
    } else if (f == "FREQ" || f == "PER") {
        aper = speed == 2 ? 0.01 : speed == 1 ? 0.1 : 1.0;
    } else if (f == "CONT") {
        nplc = 0.01;
    } else {
        sv_printf(cn, "! ERROR: Function %s not supported yet\n", f.c_str());
        return -1;
    }
    if (f != "CONT" && o.speed_count > 1) {
        sv_printf(cn, "! ERROR: Please specify at most 1 of fast, meduim or slow\n");
        return -1;
    }
    // Explicit values apply even where the function has no such default: `nplc` with FREQ sends
    // both the cycles given and the default aperture.
    if (o.nplc) nplc = *o.nplc;
    if (o.aper) aper = *o.aper;
    if (o.bw) bw = *o.bw;
    if (o.nplc && o.aper) sv_printf(cn, "# WARNING: Normally specify either NPLC or aperture\n");
    const int count = o.ave_count ? *o.ave_count : 1;
    const double window = o.ave_window ? *o.ave_window : 0;
    const char *c = f.c_str();
    // Every line is sent; one that fails (it has said why) fails the command.
    int rc = 0;
    auto send = [&](const std::string &line) {
        if (send_command(cn, false, nullptr, line) != 0) rc = -1;
    };
    if (nplc > 0) send(ko::string_printf(":%s:NPLC %f", c, nplc));
    if (aper > 0) send(ko::string_printf(":%s:APER %f", c, aper));
    if (bw > 0) send(ko::string_printf(":%s:DET:BAND %d", c, bw));
    // A count of 1 means no averaging, the same as giving none, and a window given without a
    // larger count is not sent. The filter is switched on last, after its type, window and count
    // are set.
    if (count > 1) {
        send(ko::string_printf(":%s:AVER:TCON %s", c, o.moving ? "MOV" : "REP"));
        send(ko::string_printf(":%s:AVER:WIND %f", c, window));
        send(ko::string_printf(":%s:AVER:COUN %d", c, count));
        send(ko::string_printf(":%s:AVER:STATE ON", c));
    } else {
        send(ko::string_printf(":%s:AVER:STATE OFF", c));
    }
    return rc;
}

// Takes one set of readings for a session and keeps the mean and deviation in `dmean_` and
// `dstdev_`. Defaults are one sample and channel 9; the channel is checked even without the switch
// card, where it goes unused.
int Ke2700::measure(int cn, const int *samples, const int *channel, const char *var) {
    if (not_open(cn)) return -1;
    const int n = samples ? *samples : 1;
    if (n < 1 || n > MAX_SAMPLES) {
        sv_printf(cn, "! ERROR sample range is %d..%d not %d\n", 1, MAX_SAMPLES, n);
        return -1;
    }
    const int ch = channel ? *channel : 9;
    if (ch < 9 || ch > 10) {
        sv_printf(cn, "! ERROR channel range is %d..%d not %d\n", 9, 10, ch);
        return -1;
    }
    std::string reply;
    {
        // Shares `read_mutex_` with the logger's reading, so channel, count and READ? form one
        // unit. The `&&` chain matters too: a failed channel switch must not be followed by a
        // reading of the wrong input.
        std::unique_lock read_lock(read_mutex_, std::defer_lock);
        if (!lock_for_session(cn, read_lock, hold_, "KE2700")) return -1;
        const bool ok =
            (!have_7700_ ||
             send_command(cn, false, nullptr, ko::string_printf("ROUT:CLOS (@1%02d)", ch)) == 0) &&
            send_command(cn, false, nullptr, ko::string_printf("SAMP:COUN %d", n)) == 0 &&
            send_command(cn, false, &reply, "READ?") == 0;
        if (!ok) {
            sv_printf(cn, "! setup failed\n");
            return -1;
        }
    }
    KeStatistics s;
    if (readings(cn, reply, s) != 0) {
        // The last mean is not kept as if it were this measurement's.
        dmean_ = dstdev_ = NaN;
        return -1;
    }
    sv_printf(cn, "# Received : %s \n", reply.c_str());
    if (s.count != n)
        sv_printf(cn, "# Warning : samples requested %d != samples received %d\n", n, s.count);
    dmean_ = s.mean;
    dstdev_ = s.stdev;
    sv_printf(cn, "# mean = %.8f, std dev= %.8f\n", dmean_, dstdev_);
    // Reached just for a valid reply, so a failed measurement leaves the script variables as they
    // were.
    if (var) {
        set_local_var(cn, var, ".mean", dmean_);
        set_local_var(cn, var, ".stddev", dstdev_);
    }
    return 0;
}

// A running logger is stopped before its settings are touched, because its reading uses the
// channel and sample count. The order also means that an argument refused further down leaves the
// earlier logger stopped.
int Ke2700::start_logger(int cn, const char *file, bool truncate, const int *period,
                         const int *samples, const int *channel, bool debug, bool roll,
                         const int *max_len) {
    if (not_open(cn)) return -1;
    if (logger_.active && logger_.stop_or_pause(cn, false) != 0) return -1;
    const char *mode = truncate ? "w" : "a";
    // Must come before the options are stored: they overwrite the reset state, and those not given
    // keep it.
    logger_.reset(cn);
    if (period) {
        if (*period < 1) {
            sv_printf(cn, "! ERROR: Expected period > 1, not %d\n", *period);
            return -1;
        }
        logger_.period = *period;
    }
    if (samples) {
        if (*samples < 1 || *samples > MAX_SAMPLES) {
            sv_printf(cn, "! ERROR: Number of samples %d is out of range %d...%d\n", *samples, 1,
                      MAX_SAMPLES);
            return -1;
        }
        logger_.samples = *samples;
    }
    if (channel) {
        if (*channel < 9 || *channel > 10) {
            sv_printf(cn, "! ERROR channel range is %d..%d not %d\n", 9, 10, *channel);
            return -1;
        }
        logger_.channel = *channel;
    }
    logger_.debug = debug ? 1 : 0;
    return logger_.open_and_start(cn, file, mode, roll, max_len ? *max_len : KE_LOG_MAX_LENGTH);
}

// Requires an open line, since the logger's reading sends its commands over it.
int Ke2700::continue_logger(int cn) {
    if (not_open(cn)) return -1;
    return logger_.resume(cn);
}

} // namespace ko::instruments
