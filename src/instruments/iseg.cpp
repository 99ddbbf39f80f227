// The iseg NHQ supply: opening its line, the command-and-echo exchange and
// the commands built on it.

#include "instruments/iseg.h"

#include "common/string_printf.h"
#include "instruments/instrument_line.h"
#include "lang/arg_check.h"
#include "session_api/session_api.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unistd.h>

namespace ko::instruments {

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
// The largest output of a module, and what a four-digit set-point holds.
constexpr double kMaxModuleVolts = 10000;
// The largest output current of a module, microamperes (a high-voltage
// module gives at most a few milliamperes).
constexpr double kMaxModuleMicroamps = 1e5;
constexpr int kMaxSetPoint = 9999;
// Ramp speeds the module takes, V/s.
constexpr int kMinRamp = 2, kMaxRamp = 255;
// The reply buffer holds a line of at most this many characters.
constexpr std::size_t ISEG_LINE_MAX = 99;
constexpr std::size_t ISEG_PATH_MAX = 99;

} // namespace

double iseg_value(const std::string &reply) {
    const char *s = reply.c_str();
    char *end = nullptr;
    const double mantissa = std::strtod(s, &end);
    if (*end != '+' && *end != '-') return mantissa;
    const long exponent = std::strtol(end, nullptr, 10);
    return mantissa * std::pow(10.0, static_cast<double>(exponent));
}

bool iseg_parse_value(const std::string &reply, double &value) {
    const std::size_t e = reply.find_first_of("+-", 1);
    double mantissa = 0;
    if (!parse_number(std::string_view(reply).substr(0, e), mantissa)) return false;
    long exponent = 0;
    if (e != std::string::npos) {
        const std::string_view ex = std::string_view(reply).substr(e + 1);
        if (ex.empty() || ex.find_first_not_of("0123456789") != std::string_view::npos ||
            !parse_integer(reply.substr(e), exponent) || exponent < -99 || exponent > 99)
            return false;
    }
    value = mantissa * std::pow(10.0, static_cast<double>(exponent));
    return std::isfinite(value);
}

bool Iseg::channel_ok(int cn, int channel) {
    if (channel == 1 || channel == 2) return true;
    sv_printf(cn, "! ERROR: Please specify channel  1 or 2 not %d\n", channel);
    return false;
}

int Iseg::config(int cn, const char *port, bool debug) {
    if (port) path_.assign(port, strnlen(port, ISEG_PATH_MAX));
    debug_ = debug;
    if (tty_ >= 0 && line_is_dead(tty_)) {
        sv_printf(cn, "# %s has hung up: closing it and opening it again\n", name_.c_str());
        close_line();
    }
    if (tty_ >= 0) {
        // An open line whose supply no longer answers (switched off or
        // unplugged behind a port that stays open) is opened afresh.
        std::string id;
        if (send_command(cn, &id, "#") == 0) {
            sv_printf(cn, "# %s is already open\n", name_.c_str());
            return 0;
        }
        sv_printf(cn, "# Closing %s\n", name_.c_str());
        close_line();
    }
    SerialSettings s;
    s.baud = B9600;
    s.iflag = IGNPAR | IGNCR;
    s.all_control_chars = true;
    s.flow = false;
    s.read_back = true;
    int fd = -1;
    const int r = open_serial_line(cn, path_, s, fd);
    tty_ = fd;
    out_of_step_ = false;
    pending_.clear();
    name_ = path_;
    if (r != 0) return -1;
    sv_printf(cn, "# Opened %s\n", path_.c_str());
    send_command(cn, nullptr, "");
    std::string id;
    // A supply that does not tell its identity is not kept open: the next
    // config tries afresh.
    if (send_command(cn, &id, "#") != 0) {
        sv_printf(cn, "# Closing %s\n", name_.c_str());
        close_line();
        return -1;
    }
    sv_printf(cn, "# Note module id = %s\n", id.c_str());
    return parse_identity(cn, id);
}

int Iseg::parse_identity(int cn, const std::string &id) {
    const char *p = id.c_str();
    char *end = nullptr;
    std::strtol(p, &end, 0);
    if (end == p || *end != ';') {
        sv_printf(cn, "! ERROR Parsing serial number from module id\n");
        return -1;
    }
    p = end + 1;
    std::strtod(p, &end);
    if (end == p || *end != ';') {
        sv_printf(cn, "! ERROR Parsing software release from module id\n");
        return -1;
    }
    p = end + 1;
    const double vmax = std::strtod(p, &end);
    if (end == p || *end != 'V' || !(vmax > 0 && vmax <= kMaxModuleVolts)) {
        sv_printf(cn, "! ERROR Parsing Max output voltage from module id\n");
        return -1;
    }
    vout_max_ = vmax;
    // Past "V" and the separator; the text may end right after "V".
    p = end[1] ? end + 2 : end + 1;
    const double imax = std::strtod(p, &end);
    const char unit = end == p ? '\0' : *end;
    const double scale = unit == 'u' ? 1.0 : unit == 'n' ? 0.001 : unit == 'm' ? 1000.0 : 0.0;
    // A current the module can give: the limits and readings are scaled by it.
    const double microamps = imax * scale;
    if (!(microamps > 0 && microamps <= kMaxModuleMicroamps)) {
        sv_printf(cn, "! ERROR Parsing Max output current from module id\n");
        return -1;
    }
    iout_max_ = microamps;
    return 0;
}

void Iseg::use_line(int fd) {
    close_line_fd(tty_);
    tty_ = fd;
    out_of_step_ = false;
    pending_.clear();
    name_ = "the given line";
}

void Iseg::close_line() {
    close_line_fd(tty_);
    tty_ = -1;
    pending_.clear();
    out_of_step_ = false;
}

int Iseg::close(int cn) {
    if (tty_ < 0) {
        sv_printf(cn, "# %s is not open\n", path_.c_str());
        return 0;
    }
    close_line();
    sv_printf(cn, "# Closed %s\n", name_.c_str());
    return 0;
}

int Iseg::malformed(int cn, const std::string &command, const std::string &reply,
                    const char *what) {
    sv_printf(cn, "! ERROR: ISEG answered '%s' with '%s', not %s\n", command.c_str(),
              printable(reply).c_str(), what);
    return -1;
}

int Iseg::query_number(int cn, const std::string &command, bool exponent, double &value) {
    std::string reply;
    if (send_command(cn, &reply, command) != 0) return -1;
    const bool ok = exponent ? iseg_parse_value(reply, value) : parse_number(reply, value);
    return ok ? 0 : malformed(cn, command, reply, "a number");
}

int Iseg::query_within(int cn, const std::string &command, bool exponent, double lo, double hi,
                       const char *what, double &value) {
    double v = 0;
    if (query_number(cn, command, exponent, v) != 0) return -1;
    if (!(v >= lo && v <= hi))
        return malformed(cn, command, ko::string_printf("%g", v),
                         ko::string_printf("%s within %g..%g", what, lo, hi).c_str());
    value = v;
    return 0;
}

int Iseg::query_voltage(int cn, const std::string &command, double &value) {
    // A voltage the module can give (over-ranged by a tenth).
    const double top = 1.1 * (vout_max_ > 0 ? vout_max_ : kMaxModuleVolts);
    return query_within(cn, command, true, -top, top, "a voltage", value);
}

int Iseg::query_status(int cn, const std::string &command, int channel, std::string &status) {
    if (send_command(cn, &status, command) != 0) return -1;
    // "S", the channel digit, "=", then the state word.
    std::string head = "S";
    head += std::to_string(channel);
    head += '=';
    const bool ok =
        status.size() > head.size() && status.starts_with(head) &&
        std::all_of(status.begin(), status.end(), [](char c) { return c > ' ' && c < 0x7f; });
    return ok ? 0 : malformed(cn, command, status, "a status");
}

int Iseg::set_limit(int cn, int channel, int value) {
    if (!channel_ok(cn, channel)) return -1;
    if (value < 0) {
        sv_printf(cn, "! ERROR Please specify magnitude (absoluyte) volatge limit (e.g. +100)\n");
        return -1;
    }
    // Within what the module can give (once its identity is known), and
    // what its four-digit set-point holds.
    const double top = vout_max_ > 0 ? vout_max_ : kMaxSetPoint;
    if (value > top || value > kMaxSetPoint) {
        sv_printf(cn, "! ERROR: voltage limit should be in range 0..%g, not %d\n",
                  std::min(top, static_cast<double>(kMaxSetPoint)), value);
        return -1;
    }
    soft_vlimit_[channel - 1] = value;
    sv_printf(cn, "# Setting software V limit chann %d = %d\n", channel, value);
    return 0;
}

int Iseg::read_line(int cn, std::string &line, const ExchangeDeadline &deadline) {
    // A read may bring more than one line (the echo and the answer): the
    // rest waits in pending_.
    static constexpr ReplyReading kReading{'\n', ISEG_LINE_MAX + 1, ISEG_LINE_MAX + 1, "ISEG",
                                           " ISEG PSU"};
    return read_reply_line(cn, tty_, kReading, "ISEG", deadline, sv_should_stop, true, &pending_,
                           line) == ReplyEnd::line
               ? 0
               : -1;
}

void Iseg::drop_pending() {
    if (pending_.empty()) return;
    std::fprintf(stderr, "ISEG: dropped a late line '%s'\n", printable(pending_).c_str());
    pending_.clear();
}

int Iseg::resync(int cn, const ExchangeDeadline &deadline) {
    drop_pending();
    drain_stale(tty_, "ISEG", std::chrono::milliseconds(0), deadline);
    if (write_whole(tty_, "#\n", sv_should_stop, deadline) != 2) {
        const int e = errno;
        sv_printf(cn, "! ERROR Failed to write to ISEG PSU: retval=%d, errorno=%d, descr=%s\n", -1,
                  e, std::strerror(e));
        return -1;
    }
    // The supply answers in order: the lines before the echo of "#" belong
    // to earlier commands; the identity follows the echo.
    std::string line;
    for (;;) {
        if (read_line(cn, line, deadline) != 0) break;
        if (line == "#") {
            if (read_line(cn, line, deadline) != 0) break;
            out_of_step_ = false;
            return 0;
        }
        std::fprintf(stderr, "ISEG: dropped a late line '%s'\n", printable(line).c_str());
    }
    // The failed read has said why; the next command tries again.
    return -1;
}

int Iseg::send_command(int cn, std::string *reply, const std::string &command) {
    if (reply) reply->clear();
    // A reply that came too late, or a line nobody asked for, is not
    // read as this command's.
    // One bound for the whole exchange: bringing the line back in step,
    // the command, its echo and its answer.
    const ExchangeDeadline deadline;
    if (out_of_step_ && tty_ >= 0 && resync(cn, deadline) != 0) return -1;
    drop_pending();
    drain_stale(tty_, "ISEG", std::chrono::milliseconds(0), deadline);
    const std::string text = command + "\n";
    const long w = write_whole(tty_, text, sv_should_stop, deadline);
    if (w != static_cast<long>(text.size())) {
        const int e = errno;
        sv_printf(cn, "! ERROR Failed to write to ISEG PSU: retval=%d, errorno=%d, descr=%s\n",
                  static_cast<int>(w), e, std::strerror(e));
        return -1;
    }
    std::string echo;
    if (read_line(cn, echo, deadline) != 0) {
        out_of_step_ = true;
        return -1;
    }
    if (debug_)
        sv_printf(cn, "# ECHO from ISEG Sent '%s' len %d received '%s' len %d\n", command.c_str(),
                  static_cast<int>(command.size()), echo.c_str(), static_cast<int>(echo.size()));
    if (echo != command) {
        // Not this command's echo: the exchange is out of step.
        sv_printf(cn, "! ERROR in response from ISEG Sent '%s' received '%s\n", command.c_str(),
                  printable(echo).c_str());
        out_of_step_ = true;
        return -1;
    }
    std::string answer;
    if (read_line(cn, answer, deadline) != 0) {
        out_of_step_ = true;
        return -1;
    }
    if (debug_)
        sv_printf(cn, "# Response from ISEG Sent '%s' len %d received '%s' len %d\n",
                  command.c_str(), static_cast<int>(command.size()), answer.c_str(),
                  static_cast<int>(answer.size()));
    if (reply) {
        *reply = answer;
        return 0;
    }
    if (command.empty() || answer.empty()) return 0;
    sv_printf(cn, "! ERROR: Command %s returned message '%s'\n", command.c_str(), answer.c_str());
    return -1;
}

int Iseg::set(int cn, int channel, int value, int what_count, Value what, bool no_wait) {
    if (tty_ < 0) {
        sv_printf(cn, "! ERROR: Please open TTY using iseg config first\n");
        return -1;
    }
    if (!channel_ok(cn, channel)) return -1;
    if (what_count > 1) {
        sv_printf(cn, "! ERROR: Please specify at most one qualifier\n");
        return -1;
    }
    // The module's set-points: a current trip of four digits, a ramp speed
    // of 2..255 V/s.
    if (what == Value::current) {
        if (!arg_in_range(cn, "current trip", value, 0, kMaxSetPoint)) return -1;
        return send_command(cn, nullptr, ko::string_printf("L%d=%04d", channel, value));
    }
    if (what == Value::ramp) {
        if (!arg_in_range(cn, "ramp speed", value, kMinRamp, kMaxRamp)) return -1;
        return send_command(cn, nullptr, ko::string_printf("V%d=%03d", channel, value));
    }
    const int limit = soft_vlimit_[channel - 1];
    if (value < 0) {
        sv_printf(cn, "! ERROR: Please specify magnitude of required voltage\n");
        return -1;
    }
    if (limit == 0) {
        sv_printf(
            cn, "! ERROR: Please specify the software volatge limits first using iseg set-limit\n");
        return -1;
    }
    if (value > limit) {
        sv_printf(cn, "! ERROR: Requested voltage %d >  software limit %d \n", value, limit);
        return -1;
    }
    if (send_command(cn, nullptr, ko::string_printf("D%d=%04d", channel, value)) != 0) return -1;
    std::string status;
    if (query_status(cn, ko::string_printf("G%d", channel), channel, status) != 0) return -1;
    sv_printf(cn, "# Status %s\n", status.c_str());
    if (no_wait) return 0;
    const std::optional<std::string> last = wait(cn, channel, false);
    return last && last->size() >= 2 && last->compare(2, std::string::npos, "=ON") == 0 ? 0 : -1;
}

double Iseg::get(int cn, int channel, int what_count, Value what) {
    if (tty_ < 0) {
        sv_printf(cn, "! ERROR: Please open TTY using iseg config first\n");
        return NaN;
    }
    if (!channel_ok(cn, channel)) return NaN;
    if (what_count > 1) {
        sv_printf(cn, "! ERROR: Please specify at most one qualifier\n");
        return NaN;
    }
    double x = 0;
    switch (what) {
    case Value::voltage:
        return query_voltage(cn, ko::string_printf("U%d", channel), x) != 0 ? NaN : x;
    case Value::current: {
        // A current a module can measure, amperes (a reading may pass the
        // module's own maximum while it trips).
        const double top = 1e-6 * kMaxModuleMicroamps;
        return query_within(cn, ko::string_printf("I%d", channel), true, -top, top, "a current",
                            x) != 0
                   ? NaN
                   : x * 1e6;
    }
    case Value::voltage_limit:
        return query_within(cn, ko::string_printf("M%d", channel), false, 0, 100, "a percentage",
                            x) != 0
                   ? NaN
                   : x * 0.01 * vout_max_;
    case Value::current_limit:
        return query_within(cn, ko::string_printf("N%d", channel), false, 0, 100, "a percentage",
                            x) != 0
                   ? NaN
                   : x * 0.01 * iout_max_;
    case Value::voltage_set:
        return query_voltage(cn, ko::string_printf("D%d", channel), x) != 0 ? NaN : x;
    case Value::ramp:
        return query_within(cn, ko::string_printf("V%d", channel), false, kMinRamp, kMaxRamp,
                            "a ramp speed", x) != 0
                   ? NaN
                   : x;
    }
    return NaN;
}

std::optional<std::string> Iseg::status(int cn, int channel) {
    if (tty_ < 0) {
        sv_printf(cn, "! ERROR: Please open TTY using iseg config first\n");
        return std::nullopt;
    }
    if (!channel_ok(cn, channel)) return std::nullopt;
    std::string reply;
    if (query_status(cn, ko::string_printf("S%d", channel), channel, reply) != 0) {
        sv_printf(cn, "! ERROR on getting status\n");
        return std::nullopt;
    }
    sv_printf(cn, "# Status= '%s'\n", reply.c_str());
    return reply;
}

int Iseg::status_num(int cn, int channel) {
    if (!channel_ok(cn, channel)) return -1;
    std::string reply;
    long number = 0;
    if (send_command(cn, &reply, ko::string_printf("T%d", channel)) != 0 ||
        ((!parse_integer(reply, number) || number < 0 || number > 0xffff) &&
         malformed(cn, ko::string_printf("T%d", channel), reply, "a status number") != 0)) {
        sv_printf(cn, "! ERROR on getting status\n");
        return -1;
    }
    return static_cast<int>(number);
}

std::optional<std::string> Iseg::wait(int cn, int channel, bool quiet) {
    if (!channel_ok(cn, channel)) return std::nullopt;
    // A ramp lasts at most the widest swing the channel can make (its
    // software limit, else the module's maximum) at the slowest ramp speed,
    // and the instrument time-out more: a supply that reports a ramp for
    // longer is not waited for.
    const int limit = soft_vlimit_[channel - 1];
    const double swing = limit > 0 ? limit : vout_max_ > 0 ? vout_max_ : kMaxModuleVolts;
    const long bound =
        static_cast<long>(std::ceil(swing / kMinRamp)) + instrument_timeout_seconds();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(bound);
    int trips = 10;
    std::string status;
    for (;;) {
        if (query_status(cn, ko::string_printf("S%d", channel), channel, status) != 0) {
            sv_printf(cn, "! ERROR on getting status\n");
            return std::nullopt;
        }
        if (!quiet) {
            double volts = 0;
            if (query_voltage(cn, ko::string_printf("U%d", channel), volts) != 0)
                return std::nullopt;
            sv_printf(cn, "# Status= '%s' V=%g\n", status.c_str(), volts);
        }
        if (sv_should_stop()) break;
        const std::string word = status.size() > 3 ? status.substr(3) : std::string();
        if (word == "L2H" || word == "H2L") {
            if (std::chrono::steady_clock::now() < deadline) continue;
            sv_printf(cn, "! ERROR: ISEG channel %d still ramping ('%s') after %ld s\n", channel,
                      status.c_str(), bound);
            return std::nullopt;
        }
        if (word == "TRP" && trips >= 1) {
            --trips;
            continue;
        }
        break;
    }
    return status;
}

} // namespace ko::instruments
