// The `iseg` command table: the iseg NHQ high-voltage supply.

#include "instruments/iseg.h"
#include "koserver/instruments/instrument_trees.h"

#include <bit>
#include <optional>
#include <string>

namespace {

using ko::instruments::Iseg;
using ko::lang::pt_qual_bit;

// The supply this server drives.
Iseg iseg;

// Each signature below goes both to the command's table row and to pt_qual_bit in its handler, so
// the handler's bit masks follow the text that the row carries. A keyword renamed or moved here
// must still match the name the handler asks for. The part after the equals sign goes with the
// handler's return type: %d for int, %g for double and %s for optional text.
constexpr char kConfigArgs[] = " port %s debug = %d";
constexpr char kSetLimitArgs[] = "%d %d = %d";
constexpr char kSetArgs[] = "%d %d v i ramp no-wait = %d";
constexpr char kGetArgs[] = "%d v i vl il vs ramp = %g";
constexpr char kStatusArgs[] = "%d = %s";
constexpr char kStatusNumArgs[] = "%d = %d";
constexpr char kWaitArgs[] = "%d quiet = %s";

int iseg_config(int quals, int cn) {
    constexpr int Q_PORT = pt_qual_bit(kConfigArgs, "port");
    constexpr int Q_DEBUG = pt_qual_bit(kConfigArgs, "debug");
    // The port text is read from slot 0 by a fixed number, not looked up by name, so port has to
    // remain the first keyword of kConfigArgs. When port is not given, null is passed instead of
    // whatever the slot holds.
    return iseg.config(cn, quals & Q_PORT ? Qualifier[0].StringArg : nullptr, quals & Q_DEBUG);
}

int iseg_set_limit(int, int cn, int channel, int value) {
    return iseg.set_limit(cn, channel, value);
}

int iseg_set(int quals, int cn, int channel, int value) {
    constexpr int Q_V = pt_qual_bit(kSetArgs, "v");
    constexpr int Q_I = pt_qual_bit(kSetArgs, "i");
    constexpr int Q_RAMP = pt_qual_bit(kSetArgs, "ramp");
    constexpr int Q_NO_WAIT = pt_qual_bit(kSetArgs, "no-wait");
    // The no-wait bit is left out of this mask, otherwise "v no-wait" would match none of the
    // single-bit comparisons and would count as two choices.
    const int which = quals & (Q_V | Q_I | Q_RAMP);
    // Voltage is the result for no choice and also for several, so this value alone does not show
    // a bad command.
    const Iseg::Value what = which == Q_I      ? Iseg::Value::current
                             : which == Q_RAMP ? Iseg::Value::ramp
                                               : Iseg::Value::voltage;
    // The number of chosen settings goes along with the setting itself. For "v i" the count is 2
    // and the value says voltage, for "i" the count is 1 with current, and for no keyword it is 0
    // with voltage. The driver needs the count to tell these apart.
    return iseg.set(cn, channel, value, std::popcount(static_cast<unsigned>(which)), what,
                    quals & Q_NO_WAIT);
}

double iseg_get(int quals, int cn, int channel) {
    constexpr int Q_V = pt_qual_bit(kGetArgs, "v");
    constexpr int Q_I = pt_qual_bit(kGetArgs, "i");
    constexpr int Q_VL = pt_qual_bit(kGetArgs, "vl");
    constexpr int Q_IL = pt_qual_bit(kGetArgs, "il");
    constexpr int Q_VS = pt_qual_bit(kGetArgs, "vs");
    constexpr int Q_RAMP = pt_qual_bit(kGetArgs, "ramp");
    const int which = quals & (Q_V | Q_I | Q_VL | Q_IL | Q_VS | Q_RAMP);
    // As in iseg_set, the comparisons match only when exactly one bit is set. "vl il" therefore
    // falls through to voltage, and the count of 2 passed below is what marks it as ambiguous.
    const Iseg::Value what = which == Q_I      ? Iseg::Value::current
                             : which == Q_VL   ? Iseg::Value::voltage_limit
                             : which == Q_IL   ? Iseg::Value::current_limit
                             : which == Q_VS   ? Iseg::Value::voltage_set
                             : which == Q_RAMP ? Iseg::Value::ramp
                                               : Iseg::Value::voltage;
    return iseg.get(cn, channel, std::popcount(static_cast<unsigned>(which)), what);
}

std::optional<std::string> iseg_status(int, int cn, int channel) {
    return iseg.status(cn, channel);
}

int iseg_status_num(int, int cn, int channel) {
    return iseg.status_num(cn, channel);
}

std::optional<std::string> iseg_wait(int quals, int cn, int channel) {
    constexpr int Q_QUIET = pt_qual_bit(kWaitArgs, "quiet");
    return iseg.wait(cn, channel, quals & Q_QUIET);
}

} // namespace

// clang-format off
PARSE_TREE iseg_tree[] = {
    PT_COMMAND("config", "Open tty comms to ISEG", "Specify port (default /dev/ttyS0)/Enable debug messages", kConfigArgs, iseg_config),
    PT_COMMAND("set-limit", "Set software Voltage limit", "Channel (1 or 2)/Value", kSetLimitArgs, iseg_set_limit),
    PT_COMMAND("set", "Set any of the writeable settings", "Channel (1 or 2)/Value/V (default)/Current Limit (uA)/Ramp rate 2...255/Don't wait for PSU to ramp", kSetArgs, iseg_set),
    PT_COMMAND("get", "Read any of the readable data from the ISEG", "Channel (1 or 2)/Measured Voltage/Measure Current (uA)/Voltage Limit/Current Limit (uA)/Voltage Setpoint/Ramp rate", kGetArgs, iseg_get),
    PT_COMMAND("status", "Read ISEG Status", "Channel (1 or 2)", kStatusArgs, iseg_status),
    PT_COMMAND("status-num", "Read ISEG Status number", "Channel (1 or 2)", kStatusNumArgs, iseg_status_num),
    PT_COMMAND("wait", "Wait for ISEG Status to stop ramping", "Channel (1 or 2)/Do not show ramping voltage", kWaitArgs, iseg_wait),
    PT_END,
};
// clang-format on
