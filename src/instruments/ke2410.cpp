// The Keithley 2410 source-meter: its exchange, set-up, limits, ramp,
// turn-on guard, readings and logger.

#include "instruments/ke2410.h"

#include "common/string_printf.h"
#include "instruments/instrument_line.h"
#include "lang/arg_check.h"
#include "lang/variables.h"
#include "session_api/session_api.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>
#include <unistd.h>
#include <vector>

namespace ko::instruments {

namespace {

// Drives a source-meter over a serial line or a TCP socket, one query or command at a time. A
// config call opens the line and proves it with a level query; later calls first check that the
// line is open. Replies go through parsers that refuse anything malformed or out of range and mark
// the line out of step. Voltages sent through set_v are held to software limits that set_limit or
// set_mode must set first. A logger callback reads through the same get_wevq that a session uses,
// and read_mutex_ keeps its group of queries apart from a session's readings and output switching.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// The longest serial path that config keeps; characters past this count are dropped without a
// message.
constexpr std::size_t PATH_MAX_KEPT = 99;
// The reply buffer: a line with its line feed.
constexpr std::size_t REPLY_MAX = 100;
// What tells this instrument's exchanges from another line instrument's.
constexpr LineInstrumentTexts kLineTexts{"KE2410",     "KE2410 PSU", "Keithley 2410",
                                         "MODEL 2410", '\n',         true};

// What the instrument can source: -1100..1100 V, and a current limit
// (compliance) of at most 1.05 A.  Settings past them are refused before
// anything is sent; a reply past them is no reading of this instrument.
constexpr double kMaxVolts = 1100.0;
constexpr double kMaxAmps = 1.05;
// The same ceiling for options given in microamperes: 1.05 A is 1050000 uA.
constexpr double kMaxMicroamps = kMaxAmps * 1e6;

// True when lo <= value <= hi (a number); otherwise prints
// "! ERROR: <what> should be in range <lo>..<hi>, not <value>".
bool in_range(int cn, const char *what, double value, double lo, double hi) {
    if (!arg_is_finite(cn, what, value)) return false;
    if (value >= lo && value <= hi) return true;
    sv_printf(cn, "! ERROR: %s should be in range %g..%g, not %g\n", what, lo, hi, value);
    return false;
}

// The second and third texts are printf formats with one %d for the errno, so a reworded text must
// keep that one conversion.
const KeLoggerTexts kTexts = {
    "! ERROR : KE2410 logger not running\n",
    "! ERROR: Cannot create KE2410 logging thread, errno=%d\n",
    "! ERROR closing KE2410 log file. Errno= %d\n",
};

} // namespace

// The callback captures this, so the logger must not outlive the object, and a copied or moved
// object would have a logger still reading through the old one. The callback passes logger = true
// to get_wevq, which selects the logger's way of locking and stopping. On failure it fills failure
// and returns false.
Ke2410::Ke2410()
    : LineInstrument(kLineTexts),
      logger_(kTexts, [this](KeLogger &log, std::string &fields, std::string &failure) {
          double v = 0, i = 0, vs = 0;
          int state = 0;
          const bool quiet = !log.debug;
          if (get_wevq(log.cn, quiet, v, i, vs, state, true) != 0) {
              failure = "! Read command failed\n";
              return false;
          }
          // The trace needs both flags, the instrument's from config and the logger's from
          // start_logger, and it goes to the process's standard output, not to a session.
          if (debug_ && log.debug) {
              std::printf("Keithley Logger: Opstate=%d, V=%g, Vs=%g, Ibias=%g\n", state, v, vs, i);
              std::fflush(stdout);
          }
          // The columns are state, set level, measured voltage, measured current in amperes. The
          // leading tab leaves room for a column in front. The paused-logger line in get uses the
          // same order, so both must change together.
          fields = ko::string_printf("\t%d\t%g\t%g\t%g", state, vs, v, i);
          return true;
      }) {}

// Returns 0 when the line is open, so callers write "if (open_first(cn)) return -1;" and need no
// message of their own.
int Ke2410::open_first(int cn) {
    if (tty_ >= 0) return 0;
    sv_printf(cn, "! ERROR: Please open TTY using ke2410 config first\n");
    return -1;
}

int Ke2410::read_reply(int cn, std::string &reply, bool logger, const ExchangeDeadline &deadline) {
    // A byte at a time: what follows the line stays on the line.  A first
    // ^C is only noted (the read goes on); a second one stops it.
    static constexpr ReplyReading kReading{
        '\n',
        1,
        REPLY_MAX,
        "KE2410",
        "Keithley 2410 PSU",
        "# Ke2410 read interrupted with ^C, retrying read ^c again to stop\n"};
    // The logger flag picks the stop condition and, inverted, is passed on as a further argument,
    // so the logger's reads and a session's reads can end differently.
    const ReplyEnd end = read_reply_line(cn, tty_, kReading, "KE2410 on " + name_, deadline,
                                         line_stop(logger), !logger, nullptr, reply);
    if (end == ReplyEnd::line) {
        strip_flow_bytes(reply, true);
        return 0;
    }
    // A reply may still come: it must not be read as the next one.
    if (end == ReplyEnd::timeout || end == ReplyEnd::stopped || end == ReplyEnd::over_run)
        out_of_step_ = true;
    return -1;
}

int Ke2410::malformed(int cn, std::string_view command, const std::string &reply,
                      const char *what) {
    // Under the lock: a config on the main thread may be renaming the line.
    std::lock_guard lock(mutex_);
    sv_printf(cn, "! ERROR: KE2410 on %s answered '%.*s' with '%s', not %s\n", name_.c_str(),
              static_cast<int>(command.size()), command.data(), printable(reply).c_str(), what);
    // The reply may belong to an earlier command, so the line is marked out of step even though a
    // complete line arrived.
    out_of_step_ = true;
    return -1;
}

// Leaves value untouched unless the reply is a number within the bound. The bound is in the unit
// of the reply, so a current limit is checked in amperes before get turns it into microamperes.
int Ke2410::query_number(int cn, bool quiet, std::string_view command, double &value, bool logger,
                         double bound) {
    std::string reply;
    if (send_command(cn, quiet, &reply, command, logger) != 0) return -1;
    double v = 0;
    if (!parse_number(reply, v)) return malformed(cn, command, reply, "a number");
    // Written as a negated comparison so that NaN is refused too; "fabs(v) > bound" would let it
    // through.
    if (!(std::fabs(v) <= bound))
        return malformed(cn, command, reply,
                         ko::string_printf("a number within -%g..%g", bound, bound).c_str());
    value = v;
    return 0;
}

// Accepts only 0 or 1, which lets callers compare the state directly with the requested one.
int Ke2410::query_state(int cn, bool quiet, int &state, bool logger) {
    std::string reply;
    long v = 0;
    if (send_command(cn, quiet, &reply, ":OUTP:STAT?", logger) != 0) return -1;
    if (!parse_integer(reply, v, 0) || (v != 0 && v != 1))
        return malformed(cn, ":OUTP:STAT?", reply, "an output state");
    state = static_cast<int>(v);
    return 0;
}

// Gets voltage and current from one :READ? reply. It relies on the element order that config sets
// with :FORM:ELEM:SENS, voltage first and current second. The outputs are written only after the
// whole reply has passed.
int Ke2410::query_reading(int cn, bool quiet, double &v, double &i, bool logger) {
    std::string reply;
    if (send_command(cn, quiet, &reply, ":READ?", logger) != 0) return -1;
    // Voltage, current, then the further elements the format names (time).
    std::vector<double> values;
    std::size_t pos = 0;
    bool ok = true;
    for (;;) {
        const std::size_t comma = reply.find(',', pos);
        double x = 0;
        // With "100.2,5e-06,12" the first comma is at 5, so the piece is 0..4 and pos becomes 6.
        // After the last comma find gives npos, and substr then takes the rest of the text.
        const std::string_view piece =
            std::string_view(reply).substr(pos, comma == std::string::npos ? comma : comma - pos);
        if (!parse_number(piece, x)) {
            ok = false;
            break;
        }
        values.push_back(x);
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    // A voltage and a current the instrument can hold (an overflow reading
    // is no value).
    if (!ok || values.size() < 2 || values.size() > 5 || !(std::fabs(values[0]) <= kMaxVolts) ||
        !(std::fabs(values[1]) <= kMaxAmps))
        return malformed(cn, ":READ?", reply, "a reading");
    v = values[0];
    i = values[1];
    return 0;
}

// Opens a socket when a host is given, otherwise the serial device in path_. It does not close an
// earlier line itself; config does that first.
int Ke2410::open_line(int cn, const char *host, int port) {
    if (host) {
        const int fd = connect_instrument(cn, host, port);
        if (fd < 0) return -1;
        take_line(fd, ko::string_printf("%s:%d", host, port));
        // Kept so that config can reconnect to the same place when it is called later without an
        // address.
        host_ = host;
        host_port_ = port;
        sv_printf(cn, "# Connected to Keithley 2410 @ %s\n", host);
        return 0;
    }
    SerialSettings s;
    s.baud = B9600;
    // IGNCR drops carriage returns, so a reply ending in CR LF is seen as ending in the line feed
    // alone. IXON turns on XON/XOFF flow control for output.
    s.iflag = IGNPAR | IGNCR | IXON;
    s.all_control_chars = true;
    s.flow = true;
    s.read_back = true;
    int fd = -1;
    const int r = open_serial_line(cn, path_, s, fd);
    take_line(fd, path_);
    // An empty host_ marks the line as a serial one; config tests it when it chooses how to open
    // the line again.
    host_.clear();
    if (r != 0) return -1;
    sv_printf(cn, "# Opened %s\n", path_.c_str());
    return 0;
}

// Runs in three stages: get a line, prove it with a level query, then reset and set up the
// instrument. An open line that answers is kept, even when the call names another address or
// device. The set-up is skipped while the source level is above 2 V in magnitude.
int Ke2410::config(int cn, const ConfigOptions &o) {
    if (o.port) path_.assign(o.port, strnlen(o.port, PATH_MAX_KEPT));
    debug_ = o.debug;
    // The telnet option wins over an explicit port, and 5000 is used when neither is given.
    const int port = o.telnet ? 23 : o.ip_port ? o.ip_port : 5000;
    bool was_open = false;
    if (tty_ >= 0 && line_is_dead(tty_)) {
        sv_printf(cn, "# %s has hung up: closing it and opening it again\n", name_.c_str());
        if (!close_line(cn)) return -1;
    }
    if (tty_ >= 0) {
        sv_printf(cn, "# %s is already open\n", name_.c_str());
        was_open = true;
    } else if (open_line(cn, o.ip_addr, port) != 0) {
        return -1;
    }
    double level = 0;
    if (query_number(cn, false, ":SOUR:VOLT:LEV?", level, false, kMaxVolts) != 0) {
        // A line that no longer answers (a peer gone without a word, a
        // cable pulled) is opened afresh once; a new line that does not
        // answer is closed, so that the next config starts afresh too.
        const std::string host = o.ip_addr ? o.ip_addr : host_;
        // Address and port must come from the same source: either both from this call, or both
        // from the connection being replaced.
        const int again_port = o.ip_addr ? port : host_port_;
        sv_printf(cn, "# Closing %s\n", name_.c_str());
        // Only a line that was open before this call gets a second try. The close comes first in
        // the condition, so a fresh line that gave no answer is closed as well before -1 is
        // returned.
        if (!close_line(cn) || !was_open ||
            open_line(cn, host.empty() ? nullptr : host.c_str(), again_port) != 0)
            return -1;
        if (query_number(cn, false, ":SOUR:VOLT:LEV?", level, false, kMaxVolts) != 0) {
            sv_printf(cn, "# Closing %s\n", name_.c_str());
            close_line(cn);
            return -1;
        }
    }
    // *RST would drop the output abruptly, so a driven level is left alone together with all other
    // settings. A level of 2.0 V is still reset, 2.5 V is not. The call returns 0, because the
    // line itself is usable.
    if (std::fabs(level) > 2.0) {
        sv_printf(cn, "# Warning : Output is driving a voltage, not performing a reset, wind "
                      "Vbias down gently first\n");
        return 0;
    }
    // *RST has to come first, since it would undo the settings after it. The last command fixes
    // the reply format that query_reading parses.
    for (const char *c :
         {"*RST", ":SENS:FUNC:CONC 1 ", ":SENSE:VOLT:RANG:AUTO ON", ":SENSE:CURR:RANG:AUTO ON",
          ":SENS:FUNC \"CURR\" ", ":SENS:FUNC \"VOLT\" ", ":FORM:ELEM:SENS VOLT,CURR,TIME"})
        send_command(cn, false, nullptr, c);
    return 0;
}

int Ke2410::close(int cn) {
    if (tty_ < 0) {
        sv_printf(cn, "# %s is not open\n", path_.c_str());
        return 0;
    }
    if (!close_line(cn)) return -1;
    sv_printf(cn, "# Closed %s\n", name_.c_str());
    return 0;
}

// Changes only the limits held in this object; nothing is sent, so no open line is needed. A
// single value makes a one-sided range that ends at zero: -200 gives -200..0, and 200 gives
// 0..200. Limits of 0 and 0 count as not set in set_v.
int Ke2410::set_limit(int cn, double a, double b, int count) {
    // A limit that is not a number would pass every voltage: refused.
    if (!in_range(cn, "voltage limit", a, -kMaxVolts, kMaxVolts) ||
        (count == 2 && !in_range(cn, "voltage limit", b, -kMaxVolts, kMaxVolts)))
        return -1;
    if (count == 2) {
        // Equal values are accepted and allow just that one voltage.
        if (a > b) {
            sv_printf(cn, "! ERROR: Expecting min < max but got min=%g, max=%g\n", a, b);
            return -1;
        }
        soft_vlimit_neg_ = a;
        soft_vlimit_pos_ = b;
    } else if (a < 0) {
        soft_vlimit_neg_ = a;
        soft_vlimit_pos_ = 0;
    } else {
        soft_vlimit_neg_ = 0;
        soft_vlimit_pos_ = a;
    }
    sv_printf(cn, "# Setting software V limits : %g <= Vset <= %g\n", soft_vlimit_neg_,
              soft_vlimit_pos_);
    return 0;
}

// Checks the values given, then selects current or voltage sourcing. In current mode only the
// source function is sent and the voltage and current options are not applied. In voltage mode a
// given voltage sets the instrument's protection and range and also replaces the software limits;
// the output level is not set here.
int Ke2410::set_mode(int cn, const ModeOptions &o) {
    if (open_first(cn)) return -1;
    // Refused before anything is sent: a voltage that is not a number would
    // leave limits that pass every voltage.
    if ((o.has_v && !in_range(cn, "voltage", o.v, -kMaxVolts, kMaxVolts)) ||
        (o.has_i && !in_range(cn, "current", o.i, 0, kMaxAmps)) ||
        (o.has_ui && !in_range(cn, "current", o.ui, 0, kMaxMicroamps)))
        return -1;
    if (o.current) {
        // Remembered because set_i_range refuses to choose a measurement range while the
        // instrument is a current source.
        i_source_ = 1;
        return send_command(cn, false, nullptr, ":SOUR:FUNC CURRENT");
    }
    if (o.has_i && o.has_ui) {
        sv_printf(cn, "! ERROR: Please specify onpy one of current in A or uA\n");
        return -1;
    }
    // Every line is sent; one the instrument did not take (it has said
    // why) fails the command.
    int rc = 0;
    auto send = [&](const std::string &line) {
        if (send_command(cn, false, nullptr, line) != 0) rc = -1;
    };
    i_source_ = 0;
    send(":SOUR:FUNC VOLT");
    send(":SOUR:VOLT:MODE FIXED");
    if (o.has_v) {
        // The protection is the smallest step not below the magnitude: 350 V takes 400, exactly
        // 100 V takes 100, and anything over 500 V takes NONE.
        const double m = std::fabs(o.v);
        const char *prot = m > 500   ? "NONE" // up to the instrument's 1100 V
                           : m > 400 ? "500"
                           : m > 300 ? "400"
                           : m > 200 ? "300"
                           : m > 100 ? "200"
                           : m > 40  ? "100"
                           : m > 20  ? "40"
                                     : "20";
        send(ko::string_printf(":SOUR:VOLT:PROT %s", prot));
        // Bipolar allows both signs up to the magnitude, so -200 gives -200..200. Otherwise the
        // range runs from zero to the given voltage, as in set_limit.
        if (o.bipolar) {
            soft_vlimit_neg_ = -m;
            soft_vlimit_pos_ = m;
        } else if (o.v < 0) {
            soft_vlimit_neg_ = o.v;
            soft_vlimit_pos_ = 0;
        } else {
            soft_vlimit_neg_ = 0;
            soft_vlimit_pos_ = o.v;
        }
        send(ko::string_printf(":SOUR:VOLT:RANG %g", m));
        std::string p, r;
        // These read-backs only feed the line printed below; a failure here does not change rc.
        send_command(cn, false, &p, ":SOUR:VOLT:PROT?");
        send_command(cn, false, &r, ":SOUR:VOLT:RANG?");
        sv_printf(cn, "# Set Software voltage limit=%g, Hard Limit=%s, Range=%s\n", o.v, p.c_str(),
                  r.c_str());
    }
    if (o.has_i || o.has_ui) {
        // The commands take amperes, so 50 uA is sent as 5e-05.
        const double amps = o.has_i ? o.i : o.ui * 0.000001;
        send(ko::string_printf(":SENS:CURR:PROT %g", amps));
        // Auto-ranging is switched on only without rsync. With rsync the instrument ties the
        // measurement range to the protection level, and the auto command would work against that.
        if (o.rsync) {
            send(":SENS:CURR:PROT:RSYN ON");
        } else {
            send(":SENS:CURR:PROT:RSYN OFF");
            send(":SENS:CURR:RANG:AUTO 1");
        }
        std::string p, r;
        send_command(cn, false, &p, ":SENS:CURR:PROT?");
        send_command(cn, false, &r, ":SENS:CURR:RANG?");
        sv_printf(cn, "# User requested Current Limit=%g A =%g uA. Protection=%s, Range=%s\n", amps,
                  amps * 1e6, p.c_str(), r.c_str());
    }
    // Sent on every voltage-mode call, so leaving the option out switches automatic output-off
    // back off.
    send(o.auto_off ? ":SOUR1:CLE:AUTO ON" : ":SOUR1:CLE:AUTO OFF");
    return rc;
}

// Selects the current measurement range by index, 0 to 6 for fixed ranges and 7 for automatic.
int Ke2410::set_i_range(int cn, int choice) {
    // Each text carries its own separator because the last one continues the command word: index 0
    // gives ":SENSE:CURR:RANG 1e-6" and index 7 gives ":SENSE:CURR:RANG:AUTO ON".
    static const char *const texts[] = {" 1e-6",  " 10e-6",  " 100e-6", " 1e-3",
                                        " 20e-3", " 100e-3", " 1",      ":AUTO ON"};
    if (open_first(cn)) return -1;
    if (i_source_) {
        sv_printf(cn, "! ERROR: Cannot set current measurement range when working as a current "
                      "soucre\n");
        return -1;
    }
    if (choice < 0 || choice > 7) {
        sv_printf(cn, "! ERROR: Please specify one qualifier\n");
        return -1;
    }
    // Automatic ranging is set to match first, so that a fixed range chosen next is not overridden
    // by it.
    send_command(cn, false, nullptr,
                 ko::string_printf(":SENSE:CURR:RANG:AUTO %d ", choice == 7 ? 1 : 0));
    return send_command(cn, false, nullptr,
                        ko::string_printf(":SENSE:CURR:RANG%s ", texts[choice]));
}

int Ke2410::set_v_range(int cn, int choice) {
    static const char *const texts[] = {"200e-3", "2", "20", "1000"};
    if (open_first(cn)) return -1;
    if (choice < 0 || choice > 3) {
        sv_printf(cn, "! ERROR: Please specify one qualifier\n");
        return -1;
    }
    return send_command(cn, false, nullptr,
                        ko::string_printf(":SOUR:VOLT:RANG %s ", texts[choice]));
}

// Sets the protection inside the instrument, by index. The software limits that set_v checks stay
// as they are.
int Ke2410::set_src_v_limit(int cn, int choice) {
    static const char *const texts[] = {"20", "40", "100", "200", "300", "400", "500", "NONE"};
    if (open_first(cn)) return -1;
    if (choice < 0 || choice > 7) {
        sv_printf(cn, "! ERROR: Please specify one qualifier\n");
        return -1;
    }
    return send_command(cn, false, nullptr,
                        ko::string_printf(":SOUR:VOLT:PROT %s ", texts[choice]));
}

// Refuses values outside 0..1050000 uA before sending, then converts to amperes.
int Ke2410::set_i_limit(int cn, double microamperes) {
    if (open_first(cn)) return -1;
    if (!in_range(cn, "current limit (uA)", microamperes, 0, kMaxMicroamps)) return -1;
    return send_command(cn, false, nullptr,
                        ko::string_printf(":SENSE:CURR:PROT %g ", microamperes * 0.000001));
}

int Ke2410::set_v_limit(int cn, int quals) {
    if (open_first(cn)) return -1;
    const char *text = nullptr;
    switch (quals & 0xf) {
    case 1:
        text = "200e-3";
        break;
    case 2:
        text = "2";
        break;
    case 3:
        text = "20";
        break;
    case 8:
        text = "1000";
        break;
    default:
        sv_printf(cn, "! ERROR: Please specify one qualifier\n");
        return -1;
    }
    return send_command(cn, false, nullptr, ko::string_printf(":SOUR:VOLT:PROT %s ", text));
}

int Ke2410::set(int cn, double value, Value what, bool no_slew) {
    if (open_first(cn)) return -1;
    // The check has to be here because set_v compares the value with the limits only by < and >,
    // and NaN would pass both tests.
    if (!arg_is_finite(cn, "value", value)) return -1;
    switch (what) {
    case Value::voltage:
        return set_v(cn, value, no_slew);
    case Value::current:
        if (!in_range(cn, "current limit (uA)", value, 0, kMaxMicroamps)) return -1;
        return send_command(cn, false, nullptr,
                            ko::string_printf(":SENS:CURR:PROT:LEV %g ", value * 0.000001));
    case Value::ramp:
        if (!(value >= -kMaxVolts && value <= kMaxVolts)) {
            sv_printf(cn, "! ERROR: Expected voltage limit in range -1100 to 1100, not %g\n",
                      value);
            return -1;
        }
        // The level goes out in whole volts; the cast drops the fraction, so 40.7 is sent as 40.
        return send_command(cn, false, nullptr,
                            ko::string_printf(":SOUR:VOLT:PROT %d", static_cast<int>(value)));
    default:
        sv_printf(cn, "! ERROR: Please specify at most one qualifier\n");
        return -1;
    }
}

// Moves the source level to t, in steps of one volt per second unless no_slew is given or the
// distance is at most 1 V. The call blocks for the whole ramp. Expects a finite t.
int Ke2410::set_v(int cn, double t, bool no_slew) {
    if (open_first(cn)) return -1;
    // Zero passes without limits having been set, so the output can be brought down at any time in
    // that state.
    if (t != 0 && soft_vlimit_neg_ == 0 && soft_vlimit_pos_ == 0) {
        sv_printf(
            cn,
            "! ERROR: Please specify the software voltage limits first using ke2410 set-limit\n");
        return -1;
    }
    if (t > soft_vlimit_pos_ || t < soft_vlimit_neg_) {
        sv_printf(cn, "! ERROR: Requested voltage %g  not within range %g <= vset <= %g\n", t,
                  soft_vlimit_neg_, soft_vlimit_pos_);
        return -1;
    }
    int state = 0;
    if (query_state(cn, false, state) != 0) return -1;
    if (state == 0 && t != 0)
        sv_printf(cn,
                  "# WARNING : Setting output, but output not enabled. Is this what you want?\n");
    // The software limits have been checked by now; no_slew skips only the ramp, and with it the
    // query of the present level.
    if (no_slew)
        return send_command(cn, false, nullptr, ko::string_printf(":SOUR:VOLT:LEV %g", t)) ? -1 : 0;
    double s = 0;
    if (query_number(cn, false, ":SOUR:VOLT:LEV?", s, false, kMaxVolts) != 0) return -1;
    if (std::fabs(s - t) > 1.0) {
        // Every level sent lies between the present one and the target:
        // a present level outside the software limits would take the ramp
        // outside them.
        if (s > soft_vlimit_pos_ || s < soft_vlimit_neg_) {
            sv_printf(cn,
                      "! ERROR: KE2410 output level %g is outside the software limits %g <= "
                      "vset <= %g: not ramping from it\n",
                      s, soft_vlimit_neg_, soft_vlimit_pos_);
            return -1;
        }
        // One volt a second towards the target, the last step to it
        // exactly: at most 2200 steps, each level computed from the start.
        const double step = s < t ? 1.0 : -1.0;
        // The intermediate steps leave out the target. From 0 to -3.5 the distance rounds up to 4,
        // so 3 steps send -1, -2 and -3, and the final command below sends -3.5. Computing each
        // level from s keeps rounding errors from adding up.
        const int steps = static_cast<int>(std::ceil(std::fabs(t - s))) - 1;
        const int total = static_cast<int>(std::lround(t - s));
        for (int k = 1; k <= steps; ++k) {
            const double p = s + k * step;
            sv_timebar(cn, static_cast<int>(std::lround(p - s)), total, "Vbias");
            if (send_command(cn, false, nullptr, ko::string_printf(":SOUR:VOLT:LEV %g", p)) != 0)
                return -1;
            // A second between steps, ended by ^C.
            for (int tick = 0; tick < 10; ++tick) {
                // Tested every 100 ms, so ^C acts quickly within the one-second pause. The output
                // stays at p, the last level sent, and is not taken back to the start.
                if (sv_quit) {
                    sv_printf(cn, "! ERROR: Ramp stopped with ^C at %g V\n", p);
                    return -1;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }
    return send_command(cn, false, nullptr, ko::string_printf(":SOUR:VOLT:LEV %g", t)) ? -1 : 0;
}

// Switches the output on or off. Asking for the state it already has prints a note, and the
// command is still sent.
int Ke2410::set_enable(int cn, int on) {
    if (open_first(cn)) return -1;
    if (on != 0 && on != 1) {
        sv_printf(cn, "! ERROR: Expected on flag to be 0 or 1, not %d\n", on);
        return -1;
    }
    double level = 0;
    int state = 0;
    if (query_number(cn, false, ":SOUR:VOLT:LEV?", level, false, kMaxVolts) != 0) return -1;
    if (query_state(cn, false, state) != 0) return -1;
    if (state == on) sv_printf(cn, "# Note Output state is already %d\n", on);
    // Applies only to a change from off to on: with a level of 500 V set, closing the output would
    // step the load straight to it. The level is therefore set to 0 first, and the call then goes
    // on to switch on.
    if (state == 0 && on == 1 && std::fabs(level) > 1.0) {
        sv_printf(cn, "! ERROR: Attempting to step turn on HV supply while output fabs(setpoint) > "
                      "1.0. Setting HV to 0\n");
        send_command(cn, false, nullptr, ko::string_printf(":SOUR:VOLT:LEV %d", 0));
    }
    // Held while the output is switched. Otherwise a logger could see the output on in get_wevq,
    // have it switched off, and then send a :READ? that fails.
    std::unique_lock read_lock(read_mutex_, std::defer_lock);
    if (!lock_for_session(cn, read_lock, hold_, "KE2410")) return -1;
    return send_command(cn, false, nullptr, ko::string_printf(":OUTP:STAT %d", on));
}

// Returns the value asked for, with currents in microamperes, or NaN on failure. With var it
// stores a full reading in script variables instead and returns 0, ignoring what.
double Ke2410::get(int cn, Value what, const char *var) {
    if (open_first(cn)) return NaN;
    int state = 0;
    if (query_state(cn, false, state) != 0) return NaN;
    // This test covers every kind of value, so limits and the set level also give NaN while the
    // output is off.
    if (state == 0) {
        sv_printf(cn, "! ERROR: Power supply is disabled, READ? would fail\n");
        return NaN;
    }
    double v = 0, i = 0, x = 0;
    if (var) {
        double vs = 0;
        if (query_reading(cn, false, v, i) != 0) return NaN;
        if (query_number(cn, false, ":SOUR:VOLT:LEV?", vs, false, kMaxVolts) != 0) return NaN;
        // For var "r" the variables are r.v, r.vs and r.i, the last in microamperes. The log line
        // below keeps the current in amperes, as the logger does.
        set_local_var(cn, var, ".v", v);
        set_local_var(cn, var, ".vs", vs);
        set_local_var(cn, var, ".i", i * 1e6);
        // A paused logger's file gets this reading too.
        if (!logger_.active && logger_.has_file()) {
            const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
            // The state column can be a fixed 1, because a state of 0 has already returned above
            // and query_state admits no other value.
            logger_.write_line(ko::string_printf("%lld\t%d\t%g\t%g\t%g\n", now, 1, vs, v, i));
        }
        return 0;
    }
    switch (what) {
    case Value::voltage:
        return query_reading(cn, false, v, i) != 0 ? NaN : v;
    case Value::current:
        return query_reading(cn, false, v, i) != 0 ? NaN : i * 1e6;
    case Value::voltage_limit:
        return query_number(cn, false, ":SOUR:VOLT:PROT?", x) != 0 ? NaN : x;
    case Value::current_limit:
        return query_number(cn, false, ":SENSE:CURR:PROT?", x, false, kMaxAmps) != 0 ? NaN
                                                                                     : x * 1e6;
    case Value::voltage_set:
        return query_number(cn, false, ":SOUR:VOLT:LEV?", x, false, kMaxVolts) != 0 ? NaN : x;
    default:
        sv_printf(cn, "! ERROR: Please specify at most one qualifier\n");
        return NaN;
    }
}

// Reads the message before the optional clear, because :STAT:CLE empties the queue it comes from.
std::optional<std::string> Ke2410::read_error(int cn, bool clear) {
    std::string reply;
    send_command(cn, false, &reply, ":STAT:QUE?");
    sv_printf(cn, "# KE2410 message:'%s'\n", reply.c_str());
    if (clear) send_command(cn, false, nullptr, ":STAT:CLE");
    return reply;
}

// Collects state, measured values and set level as one group, with read_mutex_ held across all the
// exchanges so that they belong together. Both the logger callback and session commands can use
// it; the logger flag must tell which one is calling.
int Ke2410::get_wevq(int cn, bool quiet, double &v, double &i, double &vs, int &state,
                     bool logger) {
    if (tty_ < 0) {
        sv_printf(cn, "! ERROR: Please open TTY using ke2410 config first\n");
        return -1;
    }
    std::unique_lock read_lock(read_mutex_, std::defer_lock);
    if (logger)
        lock_for_logger(read_lock, hold_);
    else if (!lock_for_session(cn, read_lock, hold_, "KE2410"))
        return -1;
    if (query_state(cn, quiet, state, logger) != 0) return -1;
    // With the output off :READ? would fail, so it is not sent and the caller gets 0 for both
    // readings. The set level is still queried.
    v = i = 0;
    if (state && query_reading(cn, quiet, v, i, logger) != 0) return -1;
    return query_number(cn, quiet, ":SOUR:VOLT:LEV?", vs, logger, kMaxVolts);
}

// Stops an active logger before starting the new one, and gives up if it cannot be stopped. Null
// pointers mean "not given": period and samples then keep what reset left, and max_len falls back
// to KE_LOG_MAX_LENGTH.
int Ke2410::start_logger(int cn, const char *file, bool truncate, const int *period,
                         const int *samples, bool debug, bool roll, const int *max_len) {
    if (open_first(cn)) return -1;
    if (logger_.active && logger_.stop_or_pause(cn, false) != 0) return -1;
    // The fopen modes: "w" empties an existing file, "a" adds to its end.
    const char *mode = truncate ? "w" : "a";
    // Must come before the assignments below, which put this call's settings on top of the reset
    // state.
    logger_.reset(cn);
    if (period) {
        if (*period < 1) {
            sv_printf(cn, "! ERROR: Expected period > 1, not %d\n", *period);
            return -1;
        }
        logger_.period = *period;
    }
    if (samples) {
        if (*samples < 1 || *samples > 50) {
            sv_printf(cn, "! ERROR: Number of samples %d is out of range %d...%d\n", *samples, 1,
                      50);
            return -1;
        }
        logger_.samples = *samples;
    }
    logger_.debug = debug ? 1 : 0;
    return logger_.open_and_start(cn, file, mode, roll, max_len ? *max_len : KE_LOG_MAX_LENGTH);
}

// Resumes with the settings already held in logger_, and needs an open line just as start_logger
// does.
int Ke2410::continue_logger(int cn) {
    if (open_first(cn)) return -1;
    return logger_.resume(cn);
}

} // namespace ko::instruments
