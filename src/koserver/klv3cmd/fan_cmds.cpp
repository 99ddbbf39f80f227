// The `kelvane3 fan-cont` subtree (each card's temperature controller and
// fans) and the `kelvane3 sys-log` subtree (the system monitor logger).

#include "datamod/access.h"
#include "datamod/mod_header.h"
#include "klv3/card/kelvane3_card_bus.h"
#include "klv3/card/kelvane3_i2c.h"
#include "klv3/card/kelvane3_sys_monitor.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_features.h"
#include "klv3/transport/kelvane3_fields.h"
#include "koserver/klv3cmd/common/keywords.h"
#include "koserver/klv3cmd/tree.h"
#include "lang/arg_check.h"
#include "lang/parse_tree.h"
#include "session_api/session_api.h"
#include "unified/module/app_module.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace fld = klv3::fields;

using ko::klv3cmd::Choice;
using ko::klv3cmd::choose;
using ko::lang::pt_qual_bit;
using ko::lang::pt_qual_index;

// The part after the equals sign is the handler's result. The set-point and set-speed rows share
// this string because both handlers take a path, a card and one int and return an int.
constexpr char kSetPointArgs[] = "%d %d %d = %d";
constexpr char kSetControllerArgs[] = "%d %d %d %d = %g";
// Keywords are not passed as handler parameters: their presence arrives as bits in quals, and the
// number typed after fan is fetched from the Qualifier table.
constexpr char kTriggerLogArgs[] = "%d %d off loop one-shot control fan %d = %d";
constexpr char kPathCardArgs[] = "%d %d = %d";
constexpr char kReadLogArgs[] = "%d %d %s = %d";
constexpr char kStartArgs[] = "%d %s period %d max-count %d replace keep-files no-adc = %d";
constexpr char kPathArgs[] = "%d = %d";

// Fan controller word addresses.
constexpr std::uint32_t kFanMode = 0;
// The temperature read takes five words from here, 2 to 6, and so ends just before the set point
// at 7.
constexpr std::uint32_t kFanTemps = 2;
constexpr std::uint32_t kFanSetPoint = 7;
constexpr int kMaxSetPoint = 125;
constexpr std::uint32_t kFanTerms = 8;
constexpr std::uint32_t kFanCurrentPoint = 10;
// The log read starts here and takes 15000 words when a point has three values, or 10000 when it
// has two.
constexpr std::uint32_t kFanLog = 11;
constexpr int kLogPoints = 10000;

// Kelvane3 fan drive: global register 31 holds 4000 minus the fan input.
constexpr int kGlobFanDrive = 31;
constexpr int kMaxFanInput = 4000;
// Kelvane3 Mini fan drive word.
constexpr int kGlobMiniFan = 0x100001;

// Each entry pairs a keyword's qualifier bit with the number placed in the controller's mode
// field. The bits are worked out from the argument string at compile time, so a keyword renamed
// there must be renamed here too.
constexpr Choice kModes[] = {
    {pt_qual_bit(kTriggerLogArgs, "off"), 0},
    {pt_qual_bit(kTriggerLogArgs, "loop"), 1},
    {pt_qual_bit(kTriggerLogArgs, "one-shot"), 2},
    {pt_qual_bit(kTriggerLogArgs, "control"), 3},
};
// The bit tells from quals whether fan was typed, and the index below finds its number in
// Qualifier. The number has a meaning only when the bit is set, so the bit is tested first.
constexpr int TL_FAN = pt_qual_bit(kTriggerLogArgs, "fan");
constexpr int kTlFanQual = pt_qual_index(kTriggerLogArgs, "fan");

// Only period and max-count take a number and therefore also need an index; the other three are
// plain switches.
constexpr int SL_PERIOD = pt_qual_bit(kStartArgs, "period");
constexpr int SL_MAX_COUNT = pt_qual_bit(kStartArgs, "max-count");
constexpr int SL_REPLACE = pt_qual_bit(kStartArgs, "replace");
constexpr int SL_KEEP_FILES = pt_qual_bit(kStartArgs, "keep-files");
constexpr int SL_NO_ADC = pt_qual_bit(kStartArgs, "no-adc");
constexpr int kSlPeriodQual = pt_qual_index(kStartArgs, "period");
constexpr int kSlMaxCountQual = pt_qual_index(kStartArgs, "max-count");

// The cards of `card` (below 0: all), or false after the row's messages
// (the code in *rc).
bool card_range(int cn, int path, int card, int &first, int &last, int &n, int &rc) {
    n = klv3_get_num_cards(path);
    if (n < 1) {
        sv_printf(cn, "! ERROR: klv3_get_num_cards returns error : %s\n", klv3_get_error_message());
        // A count of zero is a failure without a negative code of its own, so it becomes -1.
        // Passing the zero on would make the callers return 0 as their result.
        rc = n < 0 ? n : -1;
        return false;
    }
    // Only the upper end is refused, because a negative card is the request for all cards.
    if (card >= n) {
        sv_printf(cn, "! ERROR: card %d is out of range 0..%d\n", card, n - 1);
        rc = -1;
        return false;
    }
    // Both ends are inclusive, so callers loop while c <= last. With three cards, card -1 gives 0
    // to 2 and card 1 gives 1 to 1.
    first = card < 0 ? 0 : card;
    last = card < 0 ? n - 1 : card;
    return true;
}

// Checks the temperature before anything is written, then sends it as a count of half degrees: 40
// is written as 80, and the limit of 125 as 250.
int kelvane3_fan_set_setpoint(int, int cn, int path, int card, int degrees) {
    // The controller's sensor reads 0 .. 125 degrees Celsius.
    if (!arg_in_range(cn, "set point (Deg C)", degrees, 0, kMaxSetPoint)) return -1;
    // Units of 0.5 degree.
    const klv3::card::Word v = klv3::card::place_word(fld::kFanSetPoint, 2 * degrees);
    const int rc = klv3_write_fan_cont(path, card, kFanSetPoint, 1, &v);
    if (rc != 0) sv_printf(cn, "! ERROR writing set point: %s\n", klv3_get_error_message());
    return rc;
}

// The result is a double to agree with the %g that ends the row's argument string, so the -1 for a
// bad argument and the library's int codes are converted on return.
double kelvane3_fan_set_controller(int, int cn, int path, int card, int p_term, int i_term) {
    if (!arg_in_range(cn, fld::kFanPTerm.arg, p_term, fld::kFanPTerm.lo, fld::kFanPTerm.hi) ||
        !arg_in_range(cn, fld::kFanITerm.arg, i_term, fld::kFanITerm.lo, fld::kFanITerm.hi))
        return -1;
    const klv3::card::Word v[2] = {klv3::card::place_word(fld::kFanPTerm, p_term),
                                   klv3::card::place_word(fld::kFanITerm, i_term)};
    const int rc = klv3_write_fan_cont(path, card, kFanTerms, 2, v);
    if (rc != 0)
        sv_printf(cn, "! ERROR writing controller constants: %s\n", klv3_get_error_message());
    return rc;
}

// Writes mode and trigger first and the optional fixed fan input second. When the first write
// fails the function returns at once, and the fan is not touched.
int kelvane3_fan_trigger_log(int quals, int cn, int path, int card) {
    // With no mode keyword the value stays 3, the control entry of kModes.
    int mode = 3;
    if (!choose(quals, kModes, 3, mode)) {
        sv_printf(cn, "! Please specify at most one mode\n");
        return -1;
    }
    const int gen = klv3_get_generation(path, 0);
    // The elements follow the controller's word order, mode at word 0 and trigger at word 1,
    // because the write starts at kFanMode and covers both. Swapping them would put each field
    // into the other's word.
    const klv3::card::Word words[2] = {klv3::card::place_word(fld::kFanMode, mode),
                                       klv3::card::place_word(fld::kFanTrigger, 1)};
    int rc = klv3_write_fan_cont(path, card, kFanMode, 2, words);
    if (rc != 0) {
        sv_printf(cn, "! ERROR writing mode and trigger: %s\n", klv3_get_error_message());
        return rc;
    }
    if (!(quals & TL_FAN)) return rc;
    const int v = Qualifier[kTlFanQual].IntArg;
    if (gen == KelvaneGen3) {
        if (v < 0 || v > kMaxFanInput) {
            sv_printf(cn, "! ERROR: fan speed should be in range 0..4000, not %d\n", v);
            return -1;
        }
        // The drive value runs opposite to the requested input: 1000 is written as 3000, and 0 as
        // 4000. The range check above keeps the difference within 0 to 4000.
        rc = klv3::card::write_glob_word(
            path, card, kGlobFanDrive,
            klv3::card::place_word(klv3::fields::kFanDrive, kMaxFanInput - v));
    } else {
        // Every generation other than KelvaneGen3 comes here and uses a scale of 0 to 255. The
        // speed is handed over as typed, without the inversion of the other branch.
        if (v < 0 || v > 255) {
            sv_printf(cn, "! ERROR: fan speed should be in range 0..255 for KELVANE3Mini, not %d\n",
                      v);
            return -1;
        }
        rc = klv3m_write_fan_speed(path, card, v);
    }
    if (rc != 0) sv_printf(cn, "! ERROR writing fan speed: %s\n", klv3_get_error_message());
    return rc;
}

// Prints a line for each card it can read and returns the highest maximum in whole degrees; the
// cast drops the fraction, so 42.5 returns 42. A single unreadable card makes the result -1,
// although the lines of the other cards have been printed.
int kelvane3_fan_get_temp(int, int cn, int path, int card) {
    int first = 0, last = -1, n = 0, rc = 0;
    if (!card_range(cn, path, card, first, last, n, rc)) return rc;
    // Lower than any reading, since the words are unsigned, so the first card that is read
    // replaces it.
    double highest = -200.0;
    bool failed = false;
    for (int c = first; c <= last; ++c) {
        std::uint32_t w[5] = {};
        // A card that cannot be read has no temperatures to show; the
        // others are still read.
        if (klv3_read_fan_cont(path, c, kFanTemps, 5, w) != 0) {
            sv_printf(cn, "! ERROR reading current temperature: %s\n", klv3_get_error_message());
            failed = true;
            continue;
        }
        // The words count half degrees: a raw 85 prints as 42.5.
        sv_printf(cn, "# Card=%d\t%g\t%g\t%g\t%g max=%g\n", c, w[0] * 0.5, w[1] * 0.5, w[2] * 0.5,
                  w[3] * 0.5, w[4] * 0.5);
        highest = std::max(highest, w[4] * 0.5);
    }
    return failed ? -1 : static_cast<int>(highest);
}

// Copies the temperature logs into a data module with one column per log point and two or three
// rows per card. A card's rows sit at a place fixed by its number, also when only one card is
// asked for; the rows of the other cards then stay as clear_mod left them.
int kelvane3_fan_get_log(int, int cn, int path, int card, const char *name) {
    int n = klv3_get_num_cards(path);
    if (n < 1) {
        sv_printf(cn, "! ERROR: klv3_get_num_cards returns error : %s\n", klv3_get_error_message());
        return n < 0 ? n : -1;
    }
    const int gen = klv3_get_generation(path, 0);
    // Older Kelvane3 firmware logs two values per point.
    const int rows = gen == KelvaneGen3 && ((klv3_get_revision(path) >> 12) & 0xfff) <= 2 ? 2 : 3;
    int first = 0, last = -1, rc = 0;
    if (!card_range(cn, path, card, first, last, n, rc)) return rc;
    mh_com *head = nullptr;
    // The size depends on all n cards and not on the requested range: four cards with three values
    // per point make 12 rows of 10000.
    MOD_IMAGE *mod = app_mkmod_head(cn, name, kLogPoints, rows * n, "Time", "Function", 1, &head);
    if (!mod) return -1;
    // Unlinks the module on every way out, including the error returns inside the card loop. It is
    // set up only once the module exists.
    struct Link {
        mh_com *h;
        ~Link() {
            if (h) munlink(h);
        }
    } link{head};
    clear_mod(mod);
    // The card's rows are written through the module access calls at the
    // offset a checked copy of the header gives: another process may
    // truncate or rewrite the module at any time.
    ko::datamod::ModuleShape shape;
    if (const std::string why = ko::datamod::read_shape(mod, name, shape); !why.empty()) {
        sv_printf(cn, "! ERROR: %s\n", why.c_str());
        return -1;
    }
    // Three 16-bit values per point need 10000 * 3 / 2 = 15000 words. Two values fit in one word,
    // so that layout needs 10000.
    const std::size_t words = rows == 3 ? 15000 : 10000;
    std::vector<std::uint32_t> log(words);
    // Holds one card's rows, one row after the other. Each pass of the card loop fills every
    // element before the write, so nothing carries over from the previous card.
    std::vector<float> card_rows(static_cast<std::size_t>(rows) * kLogPoints);
    for (int c = first; c <= last; ++c) {
        sv_printf(cn, "# Card=%d\n", c);
        std::uint32_t point = 0;
        // The current point is only printed. A failure here does not end the command, because
        // unpacking the log does not depend on it.
        if (klv3_read_fan_cont(path, c, kFanCurrentPoint, 1, &point) != 0)
            sv_printf(cn, "! ERROR reading current point: %s\n", klv3_get_error_message());
        sv_printf(cn, "# Current data point=%d\n", static_cast<int>(point));
        std::fill(log.begin(), log.end(), 0u);
        rc = klv3_read_fan_cont(path, c, kFanLog, static_cast<int>(words), log.data());
        // This ends the whole command, unlike the temperature read, which goes on to the next
        // card. Cards copied before the failure remain in the module.
        if (rc != 0) {
            sv_printf(cn, "! ERROR reading temperature log: %s\n", klv3_get_error_message());
            return rc;
        }
        auto put = [&](int row, int k, double v) {
            card_rows[static_cast<std::size_t>(row) * kLogPoints + static_cast<std::size_t>(k)] =
                static_cast<float>(v);
        };
        for (int k = 0; k < kLogPoints; ++k) {
            if (rows == 2) {
                // One word per point: temperature in the high half.
                const std::uint32_t w = log[static_cast<std::size_t>(k)];
                // The raw temperature counts twentieths of a degree: 600 * 0.5 / 10 is 30. The low
                // half is stored unscaled.
                put(0, k, (w >> 16) * 0.5 / 10);
                put(1, k, w & 0xffff);
                continue;
            }
            // Triples of 16-bit values (a, b, c).
            std::uint16_t v[3];
            // Values are packed without gaps, so a point may begin in the middle of a word. Point
            // 0 takes values 0 to 2 from words 0 and 1; point 1 takes values 3 to 5, beginning in
            // the second half of word 1 and using up word 2.
            for (int j = 0; j < 3; ++j) {
                const std::size_t idx = static_cast<std::size_t>(3 * k + j);
                const std::uint32_t w = log[idx / 2];
                if (gen == KelvaneGen3) {
                    // The first value of a word sits in its high half.
                    v[j] = static_cast<std::uint16_t>(idx % 2 == 0 ? w >> 16 : w & 0xffff);
                } else {
                    // The halves are taken in the host's memory order. On a little-endian host the
                    // first value is therefore the low half, the reverse of the branch above.
                    std::uint16_t halves[2];
                    std::memcpy(halves, &w, sizeof w);
                    v[j] = halves[idx % 2];
                }
            }
            put(0, k, v[0] * 0.5 / 10);
            // The scale of the second value depends on the generation: a raw 600 becomes 60 on
            // KelvaneGen3 and 30 elsewhere.
            put(1, k, gen == KelvaneGen3 ? v[1] / 10.0 : v[1] * 0.5 / 10);
            put(2, k, v[2]);
        }
        // Card c begins at row rows * c, so with three rows per card, card 2 begins at row 6. The
        // length is in bytes, 4 for each float, and an empty string means success.
        const std::string why =
            ko::datamod::write_span(mod, shape.offset_of(0, std::int64_t{rows} * c, 0),
                                    card_rows.data(), std::int64_t{rows} * kLogPoints * 4);
        if (!why.empty()) {
            sv_printf(cn, "! ERROR: %s\n", why.c_str());
            return -1;
        }
    }
    return 0;
}

// Direct fan speed control: Kelvane3 Mini only.
bool mini_only(int cn, int path) {
    const int gen = klv3_get_generation(path, 0);
    // A negative generation is a failed query and gets its own message, so that it is not reported
    // as the wrong kind of system.
    if (gen < 0) {
        sv_printf(cn, "! ERROR reading generation: %s\n", klv3_get_error_message());
        return false;
    }
    if (gen != KelvaneGen3Mini) {
        sv_printf(cn, "! ERROR: Direct fan spped control only available Kelvane3 mini\n");
        return false;
    }
    return true;
}

int kelvane3_fan_set_speed(int, int cn, int path, int card, int speed) {
    if (!mini_only(cn, path)) return -1;
    klv3::card::Word w;
    // The packed word is not used afterwards. What counts is the result: a speed that cannot be
    // packed is refused before either write below.
    if (!klv3::fields::pack("set-speed", w, {{klv3::fields::kMiniFanSpeed, speed}})) {
        sv_printf(cn, "! ERROR: %s\n", klv3_get_error_message());
        return -1;
    }
    if (klv3m_write_fan_speed(path, card, speed) != 0)
        sv_printf(cn, "! ERROR writing fan speed: %s\n", klv3_get_error_message());
    // The register holds the speed inverted.
    return klv3::card::write_glob4_word(
        path, card, kGlobMiniFan, klv3::card::place_word(klv3::fields::kMiniFanSpeed, 255 - speed));
}

// The speed itself is the command's result, so failures have to be told apart by the printed
// message and the returned code.
int kelvane3_fan_get_speed(int, int cn, int path, int card) {
    if (!mini_only(cn, path)) return -1;
    int speed = 0;
    const int rc = klv3m_read_fan_speed(path, card, &speed);
    if (rc != 0) {
        sv_printf(cn, "! ERROR reading fan speed: %s\n", klv3_get_error_message());
        return rc;
    }
    return speed;
}

// Turns the qualifiers into the library's arguments. An absent period or max-count is passed as 0,
// and its Qualifier entry is not read; the three switches are combined into one flag word, so they
// can be given together.
int kelvane3_sys_log_start(int quals, int cn, int path, const char *fname) {
    const int period = (quals & SL_PERIOD) ? Qualifier[kSlPeriodQual].IntArg : 0;
    const int max_count = (quals & SL_MAX_COUNT) ? Qualifier[kSlMaxCountQual].IntArg : 0;
    unsigned flags = 0;
    if (quals & SL_REPLACE) flags |= Klv3SysLog_StartNewFile;
    if (quals & SL_KEEP_FILES) flags |= Klv3SysLog_KeepFiles;
    if (quals & SL_NO_ADC) flags |= Klv3SysLog_DisableADCTemp;
    const int rc = klv3_sys_log_start(path, fname, period, max_count, flags);
    if (rc != 0) {
        sv_printf(cn, "! ERROR: Starting temperature logging thread: %s\n",
                  klv3_get_error_message());
        return rc;
    }
    return 0;
}

// Shared ending of stop, pause and continue. Any result from zero up is reduced to 0, so a
// positive library result does not show as the row's value; a negative one is printed and returned
// unchanged.
int sys_log_result(int cn, int rc, const char *what) {
    if (rc >= 0) return 0;
    sv_printf(cn, "! ERROR: %s temperature logging thread: %s\n", what, klv3_get_error_message());
    return rc;
}

// The library call is an argument, so it has finished before sys_log_result asks for the error
// message.
int kelvane3_sys_log_stop(int, int cn, int path) {
    return sys_log_result(cn, klv3_sys_log_stop(path), "Stopping");
}

int kelvane3_sys_log_pause(int, int cn, int path) {
    return sys_log_result(cn, klv3_sys_log_pause(path), "Pausing");
}

int kelvane3_sys_log_continue(int, int cn, int path) {
    return sys_log_result(cn, klv3_sys_log_continue(path), "Continuing");
}

} // namespace

// clang-format off
PARSE_TREE kelvane3_fan_tree[] = {
    PT_COMMAND("set-point", "Set the set-point for the temperature controller", "path/card/Target temperature (Deg C)", kSetPointArgs, kelvane3_fan_set_setpoint),
    PT_COMMAND("set-controler", "Set the controller coefficients for the temperature controller", "path/card/P term/I term", kSetControllerArgs, kelvane3_fan_set_controller),
    PT_COMMAND("trigger-log", "Set mode of operation a trigger logging for the temperature controller", "path/card/Turn off temperature controller (so can access I2C directly)/Loop logging with fixed fan input/Take single shot of 10000 temperature logs with fixed fan input/Loop logging and run controller (default)/Set fixed fan input (0..4000)", kTriggerLogArgs, kelvane3_fan_trigger_log),
    PT_COMMAND("read-temp", "Read the current temperature from the controller", "path/card", kPathCardArgs, kelvane3_fan_get_temp),
    PT_COMMAND("read-log", "Read temperature log from the controller", "path/card/Target data module", kReadLogArgs, kelvane3_fan_get_log),
    PT_COMMAND("set-speed", "Set fan speed (Kelvane3Mini)", "path/card/speed (0..255)", kSetPointArgs, kelvane3_fan_set_speed),
    PT_COMMAND("get-speed", "Get fan speed (Kelvane3Mini)", "path/card", kPathCardArgs, kelvane3_fan_get_speed),
    PT_END,
};

// The slash-separated help texts follow the order of the argument string, a keyword and its number
// sharing one text. Plain arguments must match the handler's parameters after quals and cn, so a
// change to a string usually needs a change to both.
PARSE_TREE kelvane3_sys_log_tree[] = {
    PT_COMMAND("start", "Start the temperature logging thread", "Path/Filename for the log file/Override the sampling period (default 10 s)/Override the number of samples per file befor file roll-over (default 40 days)/Replace the current fiel (default is to append)/Keep all files a file roll-over, renamed to the last modified date (otherwise rename name.1 name.2 ... name.10)/Do not read temperatures from ADC board/", kStartArgs, kelvane3_sys_log_start),
    PT_COMMAND("stop", "Stop the temperature logging thread and close files", "Path", kPathArgs, kelvane3_sys_log_stop),
    PT_COMMAND("pause", "Pause the temperature logging thread, keeping files open ready for continue", "Path", kPathArgs, kelvane3_sys_log_pause),
    PT_COMMAND("continue", "Continue the temperature logging thread after a pause", "Path", kPathArgs, kelvane3_sys_log_continue),
    PT_END,
};
// clang-format on
