// The `ke2410` command table: the Keithley 2410 source-meter and its logger.

#include "instruments/ke2410.h"
#include "koserver/instruments/instrument_quals.h"
#include "koserver/instruments/instrument_trees.h"

#include <optional>
#include <string>

namespace {

using ko::instruments::double_qualifier;
using ko::instruments::int_qualifier;
using ko::instruments::Ke2410;
using ko::instruments::single_choice;
using ko::instruments::string_qualifier;
using ko::lang::pt_qual_bit;
using ko::lang::pt_qual_index;

// The source-meter this server drives.
Ke2410 ke2410;

// The handlers look qualifiers up by name in these strings, for the bit as well as for the value
// slot. The three range and limit strings are the exception: there the position of a word is
// itself the number sent to the driver.
constexpr char kConfigArgs[] = " port %s debug ip-addr %s ip-port %d telnet = %d";
constexpr char kSendArgs[] = "%s = %s";
constexpr char kSetLimitArgs[] = "%g + %g = %d";
constexpr char kSetModeArgs[] = "current v %g i %g ui %g rsync auto-off bipolar = %d";
// Word order is the contract with set_i_range: i1uA is 0, i1mA is 3, i1A is 6 and auto is 7. A
// word inserted in the middle would renumber the ones after it.
constexpr char kSetIRangeArgs[] = "i1uA i10uA i100uA i1mA i20mA i100mA i1A auto = %d";
constexpr char kSetVRangeArgs[] = "v200mV v2V v20V v1000V auto = %d";
// These eight words fill bits 0 to 7, with none as number 7. It is a real choice and differs from
// giving no keyword, which arrives at the driver as -1.
constexpr char kSetSrcVLimitArgs[] = "v20V v40V v100V v200V v300V v400V v500V none = %d";
constexpr char kEnableArgs[] = "%d = %d";
// The word wait is accepted by the signature but the handler does not read it.
constexpr char kSetArgs[] = "%g v i ramp wait no-slew = %d";
constexpr char kGetArgs[] = "v i vl il vs var %s = %g";
constexpr char kReadErrorArgs[] = "clear = %s";
constexpr char kStartLogArgs[] =
    "%s truncate period %d samples %d debug roll max-len %d wevq %s = %d";
// Shared by the three logger commands that take neither arguments nor qualifiers.
constexpr char kNoArgs[] = " = %d";

// Gathers the qualifiers into one options struct before the driver is called. Texts that were not
// given are null, and flags are false.
int ke2410_config(int quals, int cn) {
    Ke2410::ConfigOptions o;
    o.port = string_qualifier(quals, pt_qual_index(kConfigArgs, "port"));
    o.debug = quals & pt_qual_bit(kConfigArgs, "debug");
    o.ip_addr = string_qualifier(quals, pt_qual_index(kConfigArgs, "ip-addr"));
    const int *port = int_qualifier(quals, pt_qual_index(kConfigArgs, "ip-port"));
    // Zero stands for "no port given", so a typed ip-port of 0 cannot be told from a missing one.
    o.ip_port = port ? *port : 0;
    o.telnet = quals & pt_qual_bit(kConfigArgs, "telnet");
    return ke2410.config(cn, o);
}

std::optional<std::string> ke2410_user_send(int, int cn, const char *text) {
    return ke2410.user_send(cn, text);
}

int ke2410_set_limit(int, int cn, double a, double b) {
    // b is an optional argument, and its value alone cannot show whether it was typed. The
    // argument count is passed so that the driver can tell a single limit from a minimum and
    // maximum pair.
    return ke2410.set_limit(cn, a, b, TotalArgumentCount);
}

int ke2410_set_mode(int quals, int cn) {
    Ke2410::ModeOptions o;
    o.current = quals & pt_qual_bit(kSetModeArgs, "current");
    // Presence is recorded apart from the value because zero is a possible value: "v 0" gives
    // has_v true with v 0, while leaving v out keeps has_v as the struct sets it.
    if (const double *v = double_qualifier(quals, pt_qual_index(kSetModeArgs, "v"))) {
        o.has_v = true;
        o.v = *v;
    }
    if (const double *i = double_qualifier(quals, pt_qual_index(kSetModeArgs, "i"))) {
        o.has_i = true;
        o.i = *i;
    }
    // The i and ui qualifiers are stored independently and in the units typed, amperes and
    // microamperes. If both are given, both flags are set and the choice is left to set_mode.
    if (const double *ui = double_qualifier(quals, pt_qual_index(kSetModeArgs, "ui"))) {
        o.has_ui = true;
        o.ui = *ui;
    }
    o.rsync = quals & pt_qual_bit(kSetModeArgs, "rsync");
    o.auto_off = quals & pt_qual_bit(kSetModeArgs, "auto-off");
    o.bipolar = quals & pt_qual_bit(kSetModeArgs, "bipolar");
    return ke2410.set_mode(cn, o);
}

int ke2410_set_irange(int quals, int cn) {
    // The mask 0xff covers all eight words, auto included. For i20mA the mask is 16, bit 4, so 4
    // is sent. No word or more than one gives -1.
    return ke2410.set_i_range(cn, single_choice(quals & 0xff));
}

// The result is 0 to 3 for one range and -1 otherwise. With "v20V auto" the mask is 4 + 16 = 20,
// 0xf cuts it to 4, and range 2 is sent. With auto alone nothing is left and -1 is sent.
int ke2410_set_vrange(int quals, int cn) {
    // `auto` is offered but not acted on: only the four ranges count.
    return ke2410.set_v_range(cn, single_choice(quals & 0xf));
}

int ke2410_set_src_v_limit(int quals, int cn) {
    // For v500V the mask is 64 and 6 is sent; for none it is 128 and 7 is sent.
    return ke2410.set_src_v_limit(cn, single_choice(quals & 0xff));
}

int ke2410_set_enable(int, int cn, int on) {
    return ke2410.set_enable(cn, on);
}

int ke2410_set(int quals, int cn, double value) {
    constexpr int Q_V = pt_qual_bit(kSetArgs, "v");
    constexpr int Q_I = pt_qual_bit(kSetArgs, "i");
    constexpr int Q_RAMP = pt_qual_bit(kSetArgs, "ramp");
    // Only the words that name a setting are kept, so wait and no-slew can be added without
    // disturbing the comparisons below.
    const int which = quals & (Q_V | Q_I | Q_RAMP);
    // No word means voltage, the same as v. A combination such as "v ramp" equals none of the
    // single bits and becomes bad, so here the value itself carries the error and no count is
    // needed.
    const Ke2410::Value what = which == 0 || which == Q_V ? Ke2410::Value::voltage
                               : which == Q_I             ? Ke2410::Value::current
                               : which == Q_RAMP          ? Ke2410::Value::ramp
                                                          : Ke2410::Value::bad;
    return ke2410.set(cn, value, what, quals & pt_qual_bit(kSetArgs, "no-slew"));
}

double ke2410_get(int quals, int cn) {
    constexpr int Q_V = pt_qual_bit(kGetArgs, "v");
    constexpr int Q_I = pt_qual_bit(kGetArgs, "i");
    constexpr int Q_VL = pt_qual_bit(kGetArgs, "vl");
    constexpr int Q_IL = pt_qual_bit(kGetArgs, "il");
    constexpr int Q_VS = pt_qual_bit(kGetArgs, "vs");
    // The var bit stays out of this mask because it does not choose a quantity. "var x" alone
    // therefore still reads the voltage.
    const int which = quals & (Q_V | Q_I | Q_VL | Q_IL | Q_VS);
    const Ke2410::Value what = which == 0 || which == Q_V ? Ke2410::Value::voltage
                               : which == Q_I             ? Ke2410::Value::current
                               : which == Q_VL            ? Ke2410::Value::voltage_limit
                               : which == Q_IL            ? Ke2410::Value::current_limit
                               : which == Q_VS            ? Ke2410::Value::voltage_set
                                                          : Ke2410::Value::bad;
    // A null name tells the driver that no variables are to be stored.
    return ke2410.get(cn, what, string_qualifier(quals, pt_qual_index(kGetArgs, "var")));
}

std::optional<std::string> ke2410_read_error(int quals, int cn) {
    return ke2410.read_error(cn, quals & pt_qual_bit(kReadErrorArgs, "clear"));
}

// The numeric options are passed as pointers, null when not given, which keeps a typed 0 distinct
// from an absent option. They point straight into the shared Qualifier slots and not at copies, so
// the values have to be read out before those slots change.
int ke2410_start_logger(int quals, int cn, const char *file) {
    // `wevq` is accepted and adds nothing to the log.
    return ke2410.start_logger(cn, file, quals & pt_qual_bit(kStartLogArgs, "truncate"),
                               int_qualifier(quals, pt_qual_index(kStartLogArgs, "period")),
                               int_qualifier(quals, pt_qual_index(kStartLogArgs, "samples")),
                               quals & pt_qual_bit(kStartLogArgs, "debug"),
                               quals & pt_qual_bit(kStartLogArgs, "roll"),
                               int_qualifier(quals, pt_qual_index(kStartLogArgs, "max-len")));
}

// Stop, pause and continue act on the same ke2410 object that start-log used, whichever session
// gives the command. A logger started in one session can thus be controlled from another.
int ke2410_stop_logger(int, int cn) {
    return ke2410.stop_logger(cn);
}

int ke2410_pause_logger(int, int cn) {
    return ke2410.pause_logger(cn);
}

int ke2410_continue_logger(int, int cn) {
    return ke2410.continue_logger(cn);
}

} // namespace

// clang-format off
PARSE_TREE ke2410_tree[] = {
    PT_COMMAND("config", "Open tty comms to Keithley 2410", "Specify port (default ttyS0)/Enable debug messages/Connect via TCP to this IP address/Specify IP Port number (default 5000)/Use telent port (23)", kConfigArgs, ke2410_config),
    PT_COMMAND("send", "Send a use entered command to the Ke2410 and return string if it contains a ?", "String to send", kSendArgs, ke2410_user_send),
    PT_COMMAND("set-limit", "Set software Voltage limits", "Single signed value or minimum/Maxmimum for bipolar range", kSetLimitArgs, ke2410_set_limit),
    PT_COMMAND("set-mode", "Setup mode of operation as current or voltage source", "Enable current source (otherwise Voltage source)/Specify maximum voltage for protection and range/Specify maximum current in A/Specify Maximum current in uA/Link measure range to compliance range/Turn off source after each measurement/Allow +ve and -ve output", kSetModeArgs, ke2410_set_mode),
    PT_COMMAND("set-i-range", "Set current sense range", "1uA/10uA/100uA/1mA/20mA/100mA/1A/Auto-range", kSetIRangeArgs, ke2410_set_irange),
    PT_COMMAND("set-v-range", "Set voltage source range", "200mV/2V/20V/1000/Auto range", kSetVRangeArgs, ke2410_set_vrange),
    PT_COMMAND("set-src-v-limit", "Set Source Voltage limit in ke2410", "20V/40V/100V/200V/300V/400V/500V/None (to 1100 V?)", kSetSrcVLimitArgs, ke2410_set_src_v_limit),
    PT_COMMAND("enable", "Turn Output on/off", "0=> off, 1=> On", kEnableArgs, ke2410_set_enable),
    PT_COMMAND("set", "Set any of the writeable settings", "Value/Source voltage (default, ramped 1 V/s within the software limits)/Current compliance (uA)/Voltage protection of the instrument (V)/No effect/Set the voltage at once, without the ramp", kSetArgs, ke2410_set),
    PT_COMMAND("get", "Read any of the readable data from the Keithley 2410", "Measured voltage (default)/Measured current (uA)/Voltage protection/Current compliance (uA)/Voltage set-point/Store voltage, current (uA) and set-point in local variables <name>.v, .i and .vs", kGetArgs, ke2410_get),
    PT_COMMAND("read-error", "Read and display oldest error message", "Clear entire error queue after read", kReadErrorArgs, ke2410_read_error),
    PT_COMMAND("start-log", "Start logging thread for KE22410 measurements", "File name for results/Truncate the file if it exists (default is to append)/Sampling period in seconds (default 10 s)/Number of Samples to average/Enable debugging message from log thread (usually undesirable)/Rename file when file reach maximum length/Specify maximum file length in bytes/Add head power, HV and temperature info from specified Wevq system", kStartLogArgs, ke2410_start_logger),
    PT_COMMAND("stop-log", "Stop logging thread for KE2410 measurements", "", kNoArgs, ke2410_stop_logger),
    PT_COMMAND("pause-log", "Pause logging thread for KE2410 measurements", "", kNoArgs, ke2410_pause_logger),
    PT_COMMAND("continue-log", "Continue logging thread for KE2410 measurements", "", kNoArgs, ke2410_continue_logger),
    PT_END,
};
// clang-format on
