// The `ke2700` command table: the Keithley 2700 multimeter with its switch
// card and its logger, and the bench supply.

#include "instruments/ke2700.h"
#include "koserver/instruments/instrument_quals.h"
#include "koserver/instruments/instrument_trees.h"
#include "session_api/session_api.h"

#include <bit>
#include <optional>
#include <string>

namespace {

using ko::instruments::double_qualifier;
using ko::instruments::int_qualifier;
using ko::instruments::Ke2700;
using ko::instruments::single_choice;
using ko::instruments::string_qualifier;
using ko::instruments::TtiSupply;
using ko::lang::pt_qual_bit;
using ko::lang::pt_qual_index;

// The multimeter and the bench supply this server drives.
Ke2700 ke2700;
// The supply is a separate object with its own open and close. The tti commands share this table
// with the multimeter but do not touch ke2700.
TtiSupply tti;

// The handlers find these words by name, so they can be reordered as long as the help texts in the
// table row, which are listed in signature order, move with them.
constexpr char kOpenArgs[] = " port %s ke7700 debug b9600 ip-addr %s ip-port %d telnet = %d";
// The 28 range words must come first and keep their order, because the bit position is the range
// number given to set_range: dc-auto-V is 0, ac-auto-V is 6, dc-auto-A is 12, ac-auto-A is 17 and
// r-auto is 20. The last two words, at bits 28 and 29, are modifiers and not ranges.
constexpr char kSetRangeArgs[] =
    " dc-auto-V dc-100mV dc-1V dc-10V dc-100V dc-1000V ac-auto-V ac-100mV ac-1V ac-10V ac-100V "
    "ac-750V dc-auto-A dc-20mA dc-100mA dc-1A dc-3A ac-auto-A ac-1A ac-3A r-auto r-100 r-1k r-10k "
    "r-100k r-1M r-10M r-100M four-wire freq = %d";
// The function words have to stay at the front with temp as the last of them, since
// ke2700_set_filter builds its mask from every bit up to temp. Their positions, dcv 0 to temp 9,
// are also the type numbers sent to the driver.
constexpr char kSetFilterArgs[] = "dcv acv dci aci res res4 freq period cont temp slow medium fast "
                                  "nplc %g aper %g bw %d ave-count %d ave-window %g moving = %d";
constexpr char kSendArgs[] = "%s = %s";
constexpr char kMeasureArgs[] = " samples %d channel %d var %s = %d";
constexpr char kGetArgs[] = " = %g";
constexpr char kStartLogArgs[] =
    "%s truncate period %d samples %d channel %d debug roll max-len %d wevq %s = %d";
constexpr char kNoArgs[] = " = %d";
// Used by tti-open and tti-close, whose handlers ignore the qualifier mask.
constexpr char kTtiArgs[] = " dummy = %d";
constexpr char kTtiSetArgs[] = " %g channel %d = %d";

int ke2700_open(int quals, int cn) {
    Ke2700::OpenOptions o;
    o.port = string_qualifier(quals, pt_qual_index(kOpenArgs, "port"));
    o.ke7700 = quals & pt_qual_bit(kOpenArgs, "ke7700");
    o.debug = quals & pt_qual_bit(kOpenArgs, "debug");
    o.b9600 = quals & pt_qual_bit(kOpenArgs, "b9600");
    o.ip_addr = string_qualifier(quals, pt_qual_index(kOpenArgs, "ip-addr"));
    const int *port = int_qualifier(quals, pt_qual_index(kOpenArgs, "ip-port"));
    // As with the port of the ke2410, 0 means that none was given.
    o.ip_port = port ? *port : 0;
    o.telnet = quals & pt_qual_bit(kOpenArgs, "telnet");
    return ke2700.open(cn, o);
}

int ke2700_close(int, int cn) {
    return ke2700.close(cn);
}

int ke2700_set_range(int quals, int cn) {
    constexpr int Q_FOUR_WIRE = pt_qual_bit(kSetRangeArgs, "four-wire");
    constexpr int Q_FREQ = pt_qual_bit(kSetRangeArgs, "freq");
    // The two modifiers are removed first, so that "r-1k four-wire" still counts as one range.
    const int ranges = quals & ~(Q_FOUR_WIRE | Q_FREQ);
    // Three outcomes need separate codes: -1 for no range word, -2 for several, otherwise the
    // index. single_choice returns -1 for both failures, which is why the bits are tested before
    // it is used. For r-1k only bit 22 is set and the range is 22; "dc-1V dc-10V" gives -2;
    // four-wire alone gives -1 with the modifier still passed on.
    const int range = ranges == 0                                         ? -1
                      : std::popcount(static_cast<unsigned>(ranges)) == 1 ? single_choice(ranges)
                                                                          : -2;
    return ke2700.set_range(cn, range, quals & Q_FOUR_WIRE, quals & Q_FREQ);
}

int ke2700_set_filter(int quals, int cn) {
    // Without a line every command of the filter would fail on its own.
    if (!ke2700.is_open()) {
        // The handler returns here, before any option is read, so the user gets one line for the
        // whole command.
        sv_printf(cn, "! ERROR: KE2700 is not open: use ke2700 open first\n");
        return -1;
    }
    // Shifting the temp bit up by one and subtracting one sets that bit and all below it: temp is
    // bit 9, so 512 becomes 1024 and then 1023, which covers the ten function words. A function
    // word added after temp would be missed.
    constexpr int Q_TYPES = (pt_qual_bit(kSetFilterArgs, "temp") << 1) - 1;
    constexpr int Q_SLOW = pt_qual_bit(kSetFilterArgs, "slow");
    constexpr int Q_MEDIUM = pt_qual_bit(kSetFilterArgs, "medium");
    constexpr int Q_FAST = pt_qual_bit(kSetFilterArgs, "fast");
    Ke2700::FilterOptions o;
    o.type_count = std::popcount(static_cast<unsigned>(quals & Q_TYPES));
    // The type is a valid index only when type_count is 1. With -1 the driver has to look at the
    // count to tell "none given" (0) from "several given" (2 or more). For res4 the mask is 32 and
    // the type is 5.
    o.type = o.type_count == 1 ? single_choice(quals & Q_TYPES) : -1;
    // The slow word has no field of its own and shows only in this count. slow gives 1 with medium
    // and fast both false, no speed word gives 0 with the same flags, and "slow fast" gives 2.
    o.speed_count = std::popcount(static_cast<unsigned>(quals & (Q_SLOW | Q_MEDIUM | Q_FAST)));
    o.medium = quals & Q_MEDIUM;
    o.fast = quals & Q_FAST;
    // These values are pointers into the Qualifier slots, null when the word is missing. They let
    // the driver separate a typed 0 from no request, but they are good only while the slots keep
    // this command's values.
    o.nplc = double_qualifier(quals, pt_qual_index(kSetFilterArgs, "nplc"));
    o.aper = double_qualifier(quals, pt_qual_index(kSetFilterArgs, "aper"));
    o.bw = int_qualifier(quals, pt_qual_index(kSetFilterArgs, "bw"));
    o.ave_count = int_qualifier(quals, pt_qual_index(kSetFilterArgs, "ave-count"));
    o.ave_window = double_qualifier(quals, pt_qual_index(kSetFilterArgs, "ave-window"));
    o.moving = quals & pt_qual_bit(kSetFilterArgs, "moving");
    return ke2700.set_filter(cn, o);
}

std::optional<std::string> ke2700_user_send(int, int cn, const char *text) {
    return ke2700.user_send(cn, text);
}

int ke2700_measure(int quals, int cn) {
    // Missing samples, channel or var arrive as null, so the defaults named in the help text are
    // not applied here.
    return ke2700.measure(cn, int_qualifier(quals, pt_qual_index(kMeasureArgs, "samples")),
                          int_qualifier(quals, pt_qual_index(kMeasureArgs, "channel")),
                          string_qualifier(quals, pt_qual_index(kMeasureArgs, "var")));
}

// The mean and the deviation come from the one ke2700 object of the server and not from the
// session, so whichever session asks gets the same numbers. The session is not passed on, so
// mean() has none to print a message to.
double ke2700_get_mean(int, int) {
    return ke2700.mean();
}

double ke2700_get_stdev(int, int) {
    return ke2700.stdev();
}

// Takes the same options as the ke2410 logger plus the channel. Numbers are again pointers into
// the Qualifier slots, null when absent, and must be read before the slots are filled anew.
int ke2700_start_logger(int quals, int cn, const char *file) {
    // `wevq` is accepted and adds nothing to the log.
    return ke2700.start_logger(cn, file, quals & pt_qual_bit(kStartLogArgs, "truncate"),
                               int_qualifier(quals, pt_qual_index(kStartLogArgs, "period")),
                               int_qualifier(quals, pt_qual_index(kStartLogArgs, "samples")),
                               int_qualifier(quals, pt_qual_index(kStartLogArgs, "channel")),
                               quals & pt_qual_bit(kStartLogArgs, "debug"),
                               quals & pt_qual_bit(kStartLogArgs, "roll"),
                               int_qualifier(quals, pt_qual_index(kStartLogArgs, "max-len")));
}

// The commands that stop, pause and continue need no name or handle because the ke2700 object
// stands for its logger too.
int ke2700_stop_logger(int, int cn) {
    return ke2700.stop_logger(cn);
}

int ke2700_pause_logger(int, int cn) {
    return ke2700.pause_logger(cn);
}

int ke2700_continue_logger(int, int cn) {
    return ke2700.continue_logger(cn);
}

int tti_open(int, int cn) {
    return tti.open(cn);
}

int tti_close(int, int cn) {
    return tti.close(cn);
}

int tti_set(int quals, int cn, double volts) {
    const int *channel = int_qualifier(quals, pt_qual_index(kTtiSetArgs, "channel"));
    // The default channel is applied here, unlike the multimeter's options, so the driver receives
    // a plain number. A typed channel is passed on unchecked by this handler, even if it is
    // outside the 1 and 2 that the help text names.
    return tti.set(cn, volts, channel ? *channel : 1);
}

} // namespace

// clang-format off
PARSE_TREE ke2700_tree[] = {
    PT_COMMAND("open", "Open tty comms to ke2700", "Specify serial port (default ttyS0)/Enable code for ke7700 switching module in slot 1/Enable verbose messages/Switch to 9600 Baud (default 19200)/Connect by ethernet to the specified IP address or name/IP Port number/Use telnet port", kOpenArgs, ke2700_open),
    PT_COMMAND("close", "close tty comms to ke2700", "", kNoArgs, ke2700_close),
    PT_COMMAND("set-range", "Setup the KE2700 as a current or volatge meter and specify the range", "DC volts, auto range/100 mV/1 V/10 V/100 V/1000 V/AC volts, auto range/100 mV/1 V/10 V/100 V/750 V/DC current, auto range/20 mA/100 mA/1 A/3 A/AC current, auto range/1 A/3 A/Resistance, auto range/100 Ohm/1 kOhm/10 kOhm/100 kOhm/1 MOhm/10 MOhm/100 MOhm/Four-wire resistance/Measure frequency", kSetRangeArgs, ke2700_set_range),
    PT_COMMAND("set-filter", "Setup the ADC speed and post averaging filter", "Apply to DC Volts (default to current function set with set-range)/Apply to AC Volts/Apply to DC Current/Apply to AC Current/Apply to 2-wire resistance/Apply to 4-wire resistance/Apply to frequency/Apply to period/Apply to continuity/Apply to temperature/Slow (high accuracy settings - default)/Medium speed and accuracy/Fastest spped, lower accuracy/Specify Conversion speed in power line cycles (0.01 to 50)/Specify Convertion time in seconds (0.0002 - 1)/Bandwidth in Hz (3 to 300000)/Enable averaging of this number of samples (default or 1 disables averaging)/Window to restart average in %, 0...10% of full scale/Using an moving window rather than repeat new each time", kSetFilterArgs, ke2700_set_filter),
    PT_COMMAND("send", "Send a command to the KE2700 and return its reply if it contains a ?", "String to send", kSendArgs, ke2700_user_send),
    PT_COMMAND("measure", "trigger measurement on ke2700", "number of samples 1(default)..50/channel number 9(default)..10/Variable name to save the mean and standard deviation", kMeasureArgs, ke2700_measure),
    PT_COMMAND("get-mean", "gets last mean of measurement from ke2700", "", kGetArgs, ke2700_get_mean),
    PT_COMMAND("get-stdev", "gets last stdev of measurement from ke2700", "", kGetArgs, ke2700_get_stdev),
    PT_COMMAND("start-log", "Start logging thread for KE2700 measurements", "File name for results/Truncate the file if it exists (default is to append)/Sampling period in seconds (default 10 s)/Number of Samples to average/Channel when using KE7700/Enable debugging message from log thread (usually undesirable)/Rename file when file reach maximum length/Specify maximum file length in bytes/Add head power, HV and temperature info from specified Wevq system", kStartLogArgs, ke2700_start_logger),
    PT_COMMAND("stop-log", "Stop logging thread for KE2700 measurements", "", kNoArgs, ke2700_stop_logger),
    PT_COMMAND("pause-log", "Pause logging thread for KE2700 measurements", "", kNoArgs, ke2700_pause_logger),
    PT_COMMAND("continue-log", "Continue logging thread for KE2700 measurements", "", kNoArgs, ke2700_continue_logger),
    PT_COMMAND("tti-open", "Open tty comms to tti", "dummy qualifier", kTtiArgs, tti_open),
    PT_COMMAND("tti-close", "close tty comms to tti", "dummy qualifier", kTtiArgs, tti_close),
    PT_COMMAND("tti-set", "setup output voltage on tti", "volts/PSU channel to set 1(default)..2", kTtiSetArgs, tti_set),
    PT_END,
};
// clang-format on
