// I2C devices of the cards: temperature sensors, the clock synthesiser and
// the Kelvane3 Mini's fan controller.

#include "klv3/card/kelvane3_i2c.h"

#include "common/user_file.h"
#include "klv3/system/kelvane3.h"
#include "klv3/transport/kelvane3_fem_bus.h"
#include "klv3/transport/kelvane3_fields.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using klv3::path_in_range;
using klv3::path_ok;
using klv3::set_error;

namespace {

// Marks a temperature that could not be read. On a failure the readers fill the failing entry and
// those after it, while the values already read for that card are kept.
constexpr float kNotRead = -100.0f;

constexpr int kFemSensorBus = 0;
constexpr int kFemSensorDevice = 0x18;

constexpr int kAdcSensorBus = 3;
// Also the stride of the caller's array when every card is read: card k uses entries 4k to 4k + 3.
constexpr int kAdcSensors = 4;
constexpr int kMidPlaneBus = 4;
// The three sensors sit at consecutive addresses, 0x4d to 0x4f.
constexpr int kMidPlaneFirst = 0x4d;
constexpr int kMidPlaneSensors = 3;

// LM75 registers.
constexpr std::uint8_t kLm75Temp = 0;
constexpr std::uint8_t kLm75Config = 1;
constexpr std::uint8_t kLm75Hyst = 2;
constexpr std::uint8_t kLm75Tos = 3;
constexpr std::uint8_t kLm75ConfigValue = 0x10;
// Degrees between the limit and the point below it that is written to the hysteresis register.
constexpr int kHysteresis = 5;

constexpr int kLmkBus = 3, kLmkDevice = 0x58;
constexpr int kLmkMidBus = 7, kLmkMidDevice = 0x5a;
// Lines of this many characters or more are refused, so the longest accepted line has 99.
constexpr std::size_t kLmkLineBuffer = 100;

constexpr int kFanBus = 3, kFanDevice = 0x2c;

// Looks at the generation of the path given, not of the card's leaf. This works for nodes because
// klv3_features_unpack stores the generation in both, so the features have to be unpacked before
// the I2C calls are used.
bool gen3(int path) {
    return Klv3Sys[path].features.generation == KelvaneGen3;
}

// The first ADC board sensor's device address.
int adc_sensor_base(int path) {
    // Sensors follow one another from here: 0x48 to 0x4b on Kelvane3, from 0x49 on the other
    // generations.
    return gen3(path) ? 0x48 : 0x49;
}

// A two-byte reading: a signed 16-bit value in 1/256 degree, of which only
// the half-degree bit of the low byte is significant.
float temperature(const std::uint8_t b[2]) {
    // not a field: a reading
    const auto raw = static_cast<std::int16_t>((b[0] << 8) | (b[1] & 0x80));
    // Bytes 0x19 0x80 give 0x1980 = 6528, which is 25.5 degrees; 0xFF 0x80 gives -128, which is
    // -0.5. The 16-bit signed type is what makes the second one negative.
    return static_cast<float>(raw) / 256.0f;
}

// The card's connection: the path's own, or its leaf's on a node path.
// Null with the "resolved illegal sub path" text (and *rc = -4).
FemHandle *card_handle(const char *fn, int path, int card, int *rc) {
    const KLV3Path &p = Klv3Sys[path];
    int leaf = path;
    if (p.type == 1) {
        // A card outside the table becomes -1 here instead of indexing beyond sub_path; the check
        // that follows works on the resolved path.
        leaf = card >= 0 && card < KLV3_MAX_CARDS ? p.sub_path[card] : -1;
        if (!path_in_range(leaf)) {
            set_error("%s: resolved illegal sub path (path=%d)", fn, leaf);
            *rc = -4;
            return nullptr;
        }
    }
    return Klv3Sys[leaf].femHandle;
}

// The card path that reports name the card in texts.
int card_path(int path, int card) {
    // Serves error texts only, so it falls back to the given path and reports nothing itself.
    const KLV3Path &p = Klv3Sys[path];
    if (p.type == 1 && card >= 0 && card < KLV3_MAX_CARDS) return p.sub_path[card];
    return path;
}

bool card_in_range(int path, int card) {
    return card >= 0 && card < std::min(Klv3Sys[path].num_cards, KLV3_MAX_CARDS);
}

// Capped at KLV3_MAX_CARDS so that loops over the cards stay within sub_path.
int num_cards(int path) {
    return std::min(Klv3Sys[path].num_cards, KLV3_MAX_CARDS);
}

// ---------------------------------------------------------------------------
// Temperatures

int read_adc_temp(int path, int card, float temps[kAdcSensors]) {
    static constexpr const char *fn = "klv3_i2c_read_adc_temp";
    if (!card_in_range(path, card)) {
        set_error("%s: illegal card specified (%d)", fn, card);
        return -3;
    }
    int rc = 0;
    FemHandle *h = card_handle(fn, path, card, &rc);
    if (!h) return rc;
    const int base = adc_sensor_base(path);
    for (int i = 0; i < kAdcSensors; ++i) {
        // The sensors are left pointing at their temperature register.
        std::uint8_t b[2] = {0, 0};
        // Reads two bytes without first writing a register number. This depends on
        // set_adc_temp_limit putting the pointer back to the temperature register after it has
        // used the others.
        rc = kelvane3FemI2CRead(h, kAdcSensorBus, base + i, 2, b);
        if (rc != 0) {
            // Covers the failing sensor and those behind it; entries before i keep their readings.
            std::fill(temps + i, temps + kAdcSensors, kNotRead);
            set_error("%s: kelvane3FemI2CRead returns error %d", fn, rc);
            return rc;
        }
        temps[i] = temperature(b);
    }
    return 0;
}

int set_adc_temp_limit(int path, int card, int critical) {
    static constexpr const char *fn = "klv3_i2c_set_adc_temp_limit";
    if (!card_in_range(path, card)) {
        set_error("%s: illegal card specified (%d)", fn, card);
        return -3;
    }
    int rc = 0;
    FemHandle *h = card_handle(fn, path, card, &rc);
    if (!h) return rc;
    const int cp = card_path(path, card);
    // Kelvane3 sends the register number as the first byte of a plain write, while the other
    // generations pass it to a call that takes it separately. The name in bridge follows the same
    // choice so that the error text shows the call that failed.
    const bool plain = gen3(path);
    const char *bridge = plain ? "kelvane3FemI2CWrite" : "kelvane3FemI2CWriteRegAddr";
    // Kelvane4 has a fifth address to program, base + 4 = 0x4d on the ADC bus. It does not clash
    // with the mid-plane sensor of that address, which is on another bus.
    const int sensors = Klv3Sys[path].features.generation == KelvaneGen4 ? 5 : 4;
    // The low byte is the two's complement form of a negative limit: -10 becomes 0xF6.
    const auto crit = static_cast<std::uint8_t>(critical & 0xff);
    // The register takes the low byte; any int argument is subtracted from
    // without overflow.
    const auto hyst = static_cast<std::uint8_t>((std::int64_t{critical} - kHysteresis) & 0xff);
    struct Step {
        std::uint8_t reg;
        std::array<std::uint8_t, 2> data;
        int size;
        const char *what;
    };
    // The limits are whole degrees, so their second byte is 0. The configuration register takes a
    // single byte, and its second array entry is only filler that the size keeps off the bus.
    const Step steps[] = {
        {kLm75Config, {kLm75ConfigValue, 0}, 1, "LM75_REG_CONFIG "},
        {kLm75Tos, {crit, 0}, 2, "LM75_REG_T_OS"},
        {kLm75Hyst, {hyst, 0}, 2, "LM75_REG_T_HYST"},
    };
    const int base = adc_sensor_base(path);
    for (int n = 0; n < sensors; ++n) {
        const int device = base + n;
        for (const Step &s : steps) {
            if (plain) {
                // The size is raised by one below because the register number travels with the
                // data: two bytes for the configuration, three for a limit.
                const std::uint8_t bytes[3] = {s.reg, s.data[0], s.data[1]};
                rc = kelvane3FemI2CWrite(h, kAdcSensorBus, device, s.size + 1, bytes);
            } else {
                rc = kelvane3FemI2CWriteRegAddr(h, kAdcSensorBus, device, s.reg, s.size,
                                                s.data.data());
            }
            if (rc != 0) {
                set_error("%s: path %d, chip %d %s returns error %d writing %s", fn, cp, n, bridge,
                          rc, s.what);
                // The first failure ends the work on this card; chips already handled keep their
                // new limits.
                return rc;
            }
        }
        // Plain reads return the temperature again.
        const std::uint8_t pointer = kLm75Temp;
        // One plain write serves both generations, since it sends only the register number and no
        // data. Without it, later temperature reads would return the hysteresis register, the last
        // one written above.
        rc = kelvane3FemI2CWrite(h, kAdcSensorBus, device, 1, &pointer);
        if (rc != 0) {
            set_error("%s: path %d, chip %d kelvane3FemI2CWrite returns error %d writing "
                      "LM75_REG_TEMP",
                      fn, cp, n, rc);
            return rc;
        }
    }
    return 0;
}

// The names are padded to twelve characters so that the printed columns line up.
struct Lm82Reg {
    const char *name;
    std::uint8_t address;
};
constexpr Lm82Reg kLm82Regs[] = {
    {"Local Temp  ", 0x00}, {"Remote Temp ", 0x01}, {"Status      ", 0x02}, {"Config      ", 0x03},
    {"Manf Id     ", 0xfe}, {"Local Hi Set", 0x05}, {"Rem High Set", 0x07}, {"T_CRIT      ", 0x42},
};

int print_lm82_regs(int path, int card) {
    static constexpr const char *fn = "klv3_i2c_print_lm82_regs";
    if (!card_in_range(path, card)) {
        set_error("%s: illegal card specified (%d)", fn, card);
        return -3;
    }
    int rc = 0;
    FemHandle *h = card_handle(fn, path, card, &rc);
    if (!h) return rc;
    for (const Lm82Reg &r : kLm82Regs) {
        // Writing the address alone selects the register that the following one-byte read returns.
        kelvane3FemI2CWrite(h, kFemSensorBus, kFemSensorDevice, 1, &r.address);
        std::uint8_t v = 0;
        rc = kelvane3FemI2CRead(h, kFemSensorBus, kFemSensorDevice, 1, &v);
        if (rc != 0) {
            set_error("%s: kelvane3FemI2CRead returns error %d", fn, rc);
            return rc;
        }
        // The byte is printed unsigned, so a temperature of -10 appears as 246.
        std::printf("Card %d: Reg %s Addr=%02X = %3d = 0x%02X\n", card, r.name, r.address, v, v);
    }
    std::fflush(stdout);
    return 0;
}

int read_fem_temp(int path, int card, float temps[2]) {
    static constexpr const char *fn = "klv3_i2c_read_fem_temp";
    // Only the upper bounds are tested: each_card_all, the caller of this function, passes on no
    // negative card.
    if (card >= Klv3Sys[path].num_cards || card >= KLV3_MAX_CARDS) {
        set_error("%s: illegal card specified (%d)", fn, card);
        return -3;
    }
    int rc = 0;
    FemHandle *h = card_handle(fn, path, card, &rc);
    if (!h) return rc;
    for (int i = 0; i < 2; ++i) {
        // The pointer register chooses the local (0) or remote (1) sensor.
        const std::uint8_t pointer = static_cast<std::uint8_t>(i);
        kelvane3FemI2CWrite(h, kFemSensorBus, kFemSensorDevice, 1, &pointer);
        std::uint8_t b[2] = {0, 0};
        rc = kelvane3FemI2CRead(h, kFemSensorBus, kFemSensorDevice, 2, b);
        if (rc != 0) {
            // If the local sensor fails, both entries are marked; if the remote one fails, the
            // local reading stays.
            std::fill(temps + i, temps + 2, kNotRead);
            set_error("%s: kelvane3FemI2CRead returns error %d", fn, rc);
            return rc;
        }
        temps[i] = temperature(b);
    }
    return 0;
}

// Runs `one` for every card (going on after a failure, the last card's
// result) or for the one card.
template <typename F> int each_card_all(const char *fn, int path, int card, F one) {
    // The card is handed on without a range check here, so the function passed in has to do it.
    if (card >= 0) return one(card);
    if (card < -1) {
        set_error("%s: illegal card specified (%d)", fn, card);
        return -3;
    }
    // Without this check a path with no cards would skip the loop and report success.
    if (num_cards(path) < 1) {
        set_error("%s: illegal card specified (%d)", fn, card);
        return -1;
    }
    int rc = 0;
    // Each result replaces the one before, so a return of 0 tells only about the last card.
    for (int k = 0; k < num_cards(path); ++k) rc = one(k);
    return rc;
}

// The same, stopping at the first failure; a card outside the path is
// refused before anything is sent.
template <typename F> int each_card_until_failure(const char *fn, int path, int card, F one) {
    // Takes everything but -1. Values below -1 get here too, so that card_in_range refuses them
    // with the same text as a card that is too high.
    if (card >= 0 || card < -1) {
        if (!card_in_range(path, card)) {
            set_error("%s: illegal card specified (%d)", fn, card);
            return -3;
        }
        return one(card);
    }
    if (num_cards(path) < 1) {
        set_error("%s: illegal card specified (%d)", fn, card);
        return -1;
    }
    for (int k = 0; k < num_cards(path); ++k)
        if (int rc = one(k); rc != 0) return rc;
    return 0;
}

// ---------------------------------------------------------------------------
// LMK61E2

void lmk_device(int mid_plane, int *bus, int *device) {
    *bus = mid_plane ? kLmkMidBus : kLmkBus;
    *device = mid_plane ? kLmkMidDevice : kLmkDevice;
}

// Writes the pairs strictly in the order given, one register per transfer. The order matters to
// callers such as the EEPROM sequence, which writes register 0x31 four times with different data.
// A failure stops the list, and the registers before it stay written.
int lmk_write_card(int path, int card, int mid_plane, int num, const Klv3I2CAddrData regs[]) {
    int rc = 0;
    FemHandle *h = card_handle("klv3_lmk61e2_write", path, card, &rc);
    if (!h) return rc;
    int bus, device;
    lmk_device(mid_plane, &bus, &device);
    for (int i = 0; i < num; ++i) {
        rc = kelvane3FemI2CWriteRegAddr(h, bus, device, regs[i].addr, 1, &regs[i].data);
        if (rc != 0) return rc;
    }
    return 0;
}

// One "R<index> <value>" line (the index read and not used; the value in C
// notation); false when the line does not match.
// One line of a register file, "R%d %i": the letter R, a decimal register
// index (not used), then one integer in C notation (0x hexadecimal or
// leading-0 octal) and nothing after it but white space.  The integer
// carries the register address in bits 8-15 and the data in bits 0-7.
enum class LmkLine { ok, bad_format, out_of_range };

// Takes a line such as "R25 0x1904" and yields 0x1904, from which the caller makes address 0x19
// and data 0x04. The three results let the caller tell a malformed line from a well-formed one
// whose number does not fit 16 bits.
LmkLine parse_lmk_line(const std::string &line, long *value) {
    // A NUL inside the line is refused because strtol works on a C string and would stop there,
    // hiding whatever follows.
    if (line.empty() || line[0] != 'R' || line.find('\0') != std::string::npos)
        return LmkLine::bad_format;
    const char *p = line.c_str() + 1;
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so it is reset before each
    // conversion.
    errno = 0;
    std::strtol(p, &end, 10);
    // An unchanged end pointer means that no digits followed the R.
    if (end == p || errno == ERANGE) return LmkLine::bad_format;
    p = end;
    errno = 0;
    *value = std::strtol(p, &end, 0);
    if (end == p) return LmkLine::bad_format;
    // Kept aside so that the trailing text is judged first: a line with both an oversized number
    // and stray characters counts as a format error, not a range error.
    const bool overflow = errno == ERANGE;
    for (; *end; ++end)
        if (!std::isspace(static_cast<unsigned char>(*end))) return LmkLine::bad_format;
    // 0xFFFF is the largest accepted value; 0x10000 and negative numbers are out of range.
    if (overflow || *value < 0 || *value > 0xffff) return LmkLine::out_of_range;
    return LmkLine::ok;
}

} // namespace

int klv3_i2c_read_adc_temp(int path, int card, float temps[]) {
    if (!path_ok(path)) {
        set_error("klv3_i2c_read_adc_temp: invalid path %d", path);
        return -2;
    }
    return each_card_all("klv3_i2c_read_adc_temp", path, card, [&](int k) {
        // For all cards the results are laid out card after card, so temps needs four entries per
        // card; for one card they start at temps[0]. A sensor failure on an earlier card shows as
        // kNotRead entries, because the return value is the last card's.
        return read_adc_temp(path, k, temps + (card < 0 ? kAdcSensors * k : 0));
    });
}

int klv3_i2c_read_mid_plane_temp(int path, float temps[3]) {
    static constexpr const char *fn = "klv3_i2c_read_mid_plane_temp";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    if (Klv3Sys[path].features.generation != KelvaneGen4) {
        set_error("%s: Only supported on KElvane4", fn);
        return -2;
    }
    int rc = 0;
    // The mid-plane takes no card argument; on a node it is reached through card 0's connection.
    FemHandle *h = card_handle(fn, path, 0, &rc);
    if (!h) return rc;
    for (int i = 0; i < kMidPlaneSensors; ++i) {
        std::uint8_t b[2] = {0, 0};
        rc = kelvane3FemI2CRead(h, kMidPlaneBus, kMidPlaneFirst + i, 2, b);
        if (rc != 0) {
            // Marks the failing sensor and the ones after it, as the other temperature readers do.
            std::fill(temps + i, temps + kMidPlaneSensors, kNotRead);
            set_error("%s: kelvane3FemI2CRead returns error %d", fn, rc);
            return rc;
        }
        temps[i] = temperature(b);
    }
    return 0;
}

int klv3_i2c_set_adc_temp_limit(int path, int card, int critical) {
    if (!path_ok(path)) {
        set_error("klv3_i2c_set_adc_temp_limit: invalid path %d", path);
        return -2;
    }
    // The sensor's limit register takes -55..125 degrees (its hysteresis
    // below that), each a byte of two's complement.
    if (!klv3::fields::check("klv3_i2c_set_adc_temp_limit",
                             {{klv3::fields::kAdcTempLimit, critical}}))
        return -1;
    // The limit has been checked once for all cards, so what can still fail in the loop is a card
    // number or a transfer.
    return each_card_all("klv3_i2c_set_adc_temp_limit", path, card,
                         [&](int k) { return set_adc_temp_limit(path, k, critical); });
}

int klv3_i2c_read_fem_temp(int path, int card, float temps[]) {
    if (!path_ok(path)) {
        set_error("klv3_i2c_read_fem_temp: invalid path %d", path);
        return -2;
    }
    if (!gen3(path)) {
        set_error("klv3_i2c_read_fem_temp: Only supported on Kelvane3 ");
        return -2;
    }
    return each_card_all("klv3_i2c_read_fem_temp", path, card, [&](int k) {
        // Two entries per card, local then remote, so card k starts at 2k when every card is read.
        return read_fem_temp(path, k, temps + (card < 0 ? 2 * k : 0));
    });
}

int klv3_i2c_print_lm82_regs(int path, int card) {
    if (!path_ok(path)) {
        set_error("klv3_i2c_print_lm82_regs: invalid path %d", path);
        return -2;
    }
    if (!gen3(path)) {
        set_error("klv3_i2c_print_lm82_regs: Only supported on Kelvane3 ");
        return -2;
    }
    return each_card_all("klv3_i2c_print_lm82_regs", path, card,
                         [&](int k) { return print_lm82_regs(path, k); });
}

int klv3_lmk61e2_write(int path, int card, int mid_plane, int num, const Klv3I2CAddrData regs[]) {
    if (!path_ok(path)) {
        set_error("klv3_lmk61e2_write: invalid path %d", path);
        return -2;
    }
    // The same pairs go to each card in turn. A failure leaves the cards before it fully written
    // and those after it untouched.
    return each_card_until_failure("klv3_lmk61e2_write", path, card, [&](int k) {
        return lmk_write_card(path, k, mid_plane, num, regs);
    });
}

int klv3::lmk61e2_parse(std::istream &in, std::vector<Klv3I2CAddrData> &pairs) {
    static constexpr const char *fn = "klv3_lmk61e2_prog_from_file";
    // The list is rebuilt from empty. After a failure it still holds the lines accepted before the
    // bad one, so the caller must go by the result and not by the contents.
    pairs.clear();
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // getline reaches the end of the stream only when the last line has no line feed, so this
        // tells whether one was consumed.
        const bool had_newline = !in.eof();
        // Checked before the line is parsed, so a surplus line fails even if it is well formed or
        // blank.
        if (number > KLV3_LMK61E2_MAX_LINES) {
            set_error("%s: Too many lines of data, maximum %d", fn, KLV3_LMK61E2_MAX_LINES);
            return -1;
        }
        // The echo shows the line without its line end; its length counts
        // every character read, the line feed too.
        const std::size_t length = line.size() + (had_newline ? 1 : 0);
        // Measured before the carriage return is removed, so 99 characters followed by a carriage
        // return already count as too long.
        const bool too_long = line.size() >= kLmkLineBuffer;
        // Lets files with CR LF line ends parse and keeps the carriage return out of the echo.
        // "R25 0x1904" with such an end is echoed as 10 characters but with len=12.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        long value = 0;
        // A line that is too long skips the parser and gets the format message. A blank line gets
        // the same message, because it does not start with R.
        const LmkLine parsed = too_long ? LmkLine::bad_format : parse_lmk_line(line, &value);
        if (parsed == LmkLine::bad_format) {
            set_error("%s: Unexpected format at line %d,  '%s'", fn, number, line.c_str());
            return -1;
        }
        if (parsed == LmkLine::out_of_range) {
            set_error("%s: Register and value out of range 0..0xFFFF at line %d,  '%s'", fn, number,
                      line.c_str());
            return -1;
        }
        // The high byte is the register address and the low byte its data; the parser's 16-bit
        // limit ensures that nothing is cut off here.
        const Klv3I2CAddrData d{static_cast<std::uint8_t>(value >> 8 & 0xff),
                                static_cast<std::uint8_t>(value & 0xff)};
        std::printf("'%s' => len=%zu, Addr %02X, Data %02X\n", line.c_str(), length, d.addr,
                    d.data);
        pairs.push_back(d);
    }
    std::fflush(stdout);
    return 0;
}

int klv3_lmk61e2_write_from_file(int path, int card, int mid_plane, const char *fname) {
    static constexpr const char *fn = "klv3_lmk61e2_prog_from_file";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    // Only a regular file, read whole: a directory, a FIFO or a device is
    // refused, and a read that fails is a failure, not an empty list.
    std::string why;
    ko::unique_fd fd = ko::open_regular_file(fname, why);
    if (!fd) {
        set_error("%s: Cannot open file %s, errno=%d (%s)", fn, fname ? fname : "", errno,
                  why.c_str());
        return -1;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        // A read may return less than the buffer holds, so pieces are appended until it returns 0.
        // A read interrupted by a signal is simply repeated.
        const ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            set_error("%s: Cannot read file %s, errno=%d", fn, fname, errno);
            return -1;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    std::istringstream in(text);
    std::vector<Klv3I2CAddrData> pairs;
    // The whole file is parsed before the first transfer, so a mistake on any line leaves the
    // synthesiser as it was.
    if (klv3::lmk61e2_parse(in, pairs) != 0) {
        // Name the file too: nothing has been written.
        const std::string why = klv3_get_error_message();
        set_error("%s in file %s", why.c_str(), fname);
        return -1;
    }
    // An empty file gives a count of 0, and then no register is written. A card of -1 programs
    // every card.
    return klv3_lmk61e2_write(path, card, mid_plane, static_cast<int>(pairs.size()), pairs.data());
}

int klv3_lmk61e2_save_to_eeprom(int path, int card, int mid_plane) {
    if (!path_ok(path)) {
        set_error("klv3_lmk61e2_save_to_eeprom: invalid path %d", path);
        return -2;
    }
    // The non-volatile memory control and unlock sequence that copies the
    // registers into the EEPROM.
    static constexpr Klv3I2CAddrData kSave[] = {{0x31, 0x50}, {0x38, 0xbe}, {0x31, 0x53},
                                                {0x38, 0x00}, {0x31, 0x50}, {0x31, 0x10}};
    // The count must match the number of pairs in kSave, and their order must be kept. Going
    // through klv3_lmk61e2_write gives card -1 the same meaning as for a register write. Registers
    // must be programmed before this call, since it is their contents that are copied.
    return klv3_lmk61e2_write(path, card, mid_plane, 6, kSave);
}

int klv3_lmk61e2_read(int path, int card, int mid_plane, int reg_addr, int num,
                      std::uint8_t values[]) {
    static constexpr const char *fn = "klv3_lmk61e2_read";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    // Unlike the write, this takes one card only: values has room for a single card's registers,
    // so -1 is refused.
    if (!card_in_range(path, card)) {
        set_error("%s: Illegal card %d, expected 0..%d", fn, card, num_cards(path) - 1);
        return -1;
    }
    int rc = 0;
    FemHandle *h = card_handle(fn, path, card, &rc);
    if (!h) return rc;
    int bus, device;
    lmk_device(mid_plane, &bus, &device);
    // The bus call's result is passed back unchanged, and no error text is added here.
    return kelvane3FemI2CReadRegAddr(h, bus, device, reg_addr, num, values);
}

int klv3m_write_fan_speed(int path, int card, int speed) {
    static constexpr const char *fn = "klv3m_write_fan_speed";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    // Register 0 holds the speed inverted.
    if (!klv3::fields::check(fn, {{klv3::fields::kMiniFanSpeed, speed}})) return -1;
    // Speed 200 is sent as 55, and 255 as 0. The first byte is the register number.
    const std::uint8_t bytes[2] = {0, static_cast<std::uint8_t>(255 - speed)};
    // Stops at the first card that fails; the cards before it already run at the new speed.
    return each_card_until_failure(fn, path, card, [&](int k) {
        int rc = 0;
        FemHandle *h = card_handle(fn, path, k, &rc);
        if (!h) return rc;
        return kelvane3FemI2CWrite(h, kFanBus, kFanDevice, 2, bytes);
    });
}

int klv3m_read_fan_speed(int path, int card, int *speed) {
    static constexpr const char *fn = "klv3m_read_fan_speed";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    if (!card_in_range(path, card)) {
        set_error("%s: Illegal card %d, expected 0..%d", fn, card, num_cards(path) - 1);
        return -1;
    }
    int rc = 0;
    FemHandle *h = card_handle(fn, path, card, &rc);
    if (!h) return rc;
    std::uint8_t v = 0;
    rc = kelvane3FemI2CRead(h, kFanBus, kFanDevice, 1, &v);
    if (rc != 0) return rc;
    // Undoes the inversion of the write, so a stored 55 is reported as 200. On a failed read the
    // caller's value is left alone, and a null speed only tests the transfer.
    if (speed) *speed = 255 - v;
    return 0;
}
