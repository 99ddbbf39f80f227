/*
 * Plays the small I2C devices of a simulated card and lets a test set or inspect them. Transfers
 * arrive item by item through Card::store_item and Card::load_item, which pass them to the FEM
 * sensor, to a claimed model or to plain memory. The bus and device numbers choose the model; on
 * the devices with registers, item 0 of a transfer settles the register pointer and later items
 * are placed by their index. The control commands work on the same device state and log.
 */
#include "i2c_devices.h"

#include "card.h"
#include "numbers.h"
#include "simulator.h"

#include "klv3/transport/kelvane3_fem_protocol.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace klv3sim {

namespace {

constexpr int kLmkControl = 0x31;
constexpr int kLmkUnlock = 0x38;
constexpr std::uint8_t kLmkUnlockKey = 0xbe;
constexpr int kFanDevice = 0x2c;

std::string hex2(unsigned v) {
    char b[8];
    std::snprintf(b, sizeof b, "%02x", v & 0xff);
    return b;
}

} // namespace

// The generations differ in the LM75 range on bus 3: 0x48 is a sensor on a generation-1 card
// alone, 0x4c and 0x4d on the others alone. None makes claims() false, and the transfer then goes
// to plain memory.
I2cDevices::Kind I2cDevices::kind(bool gen1, int bus, int device) {
    if (bus == 3) {
        const int first = gen1 ? 0x48 : 0x49, last = gen1 ? 0x4b : 0x4d;
        if (device >= first && device <= last) return Kind::Lm75;
        if (device == 0x58) return Kind::Lmk61e2;
        if (device == kFanDevice) return Kind::Fan;
    }
    if (bus == 4 && device >= 0x4d && device <= 0x4f) return Kind::Lm75;
    if (bus == 7 && device == 0x5a) return Kind::Lmk61e2;
    return Kind::None;
}

// Switching off forgets the device state, so a later switch-on starts from the defaults; the log
// stays. Switching on twice keeps what is there, which i2c-temp relies on when a test sets one
// sensor after another.
void I2cDevices::set_on(bool on) {
    on_ = on;
    if (!on) {
        lm75_.clear();
        lmk_.clear();
        fan_ = 0;
    }
}

void I2cDevices::log_write(std::uint64_t txn, std::uint32_t address, std::uint32_t index,
                           std::uint8_t byte) {
    // A change of transaction also opens an entry, so a write first seen at an index above 0 is
    // not added to another transaction's bytes. The empty test must come before back().
    if (index == 0 || log_.empty() || log_.back().txn != txn) {
        I2cWrite w;
        w.txn = txn;
        w.bus = bus_of(address);
        w.device = device_of(address);
        w.reg = reg_addressed(address) ? reg_of(address) : -1;
        log_.push_back(std::move(w));
    }
    log_.back().bytes.push_back(byte);
}

bool I2cDevices::claims(bool gen1, std::uint32_t address) const {
    return on_ && kind(gen1, bus_of(address), device_of(address)) != Kind::None;
}

void I2cDevices::write(bool gen1, std::uint32_t address, std::uint32_t index, std::uint8_t byte) {
    const int bus = bus_of(address), device = device_of(address);
    const bool by_reg = reg_addressed(address);
    switch (kind(gen1, bus, device)) {
    case Kind::Lm75: {
        Lm75 &d = lm75(bus, device);
        if (by_reg && index == 0) d.pointer = static_cast<std::uint8_t>(reg_of(address));
        if (!by_reg && index == 0) {
            d.pointer = byte;
            return;
        }
        // A plain write spent item 0 on the pointer, so its data starts at item 1: {3, 0x50, 0}
        // points at T_OS, then stores 0x50 and 0 as its two bytes.
        const std::uint32_t at = by_reg ? index : index - 1;
        // The pointer may hold a value above 3, but that selects no register; such data, and bytes
        // past the second, are dropped.
        if (d.pointer < 4 && at < 2) d.regs[d.pointer][at] = byte;
        return;
    }
    case Kind::Lmk61e2: {
        Lmk61e2 &d = lmk(bus, device);
        if (by_reg && index == 0) d.pointer = static_cast<std::uint8_t>(reg_of(address));
        if (!by_reg && index == 0) {
            d.pointer = byte;
            return;
        }
        // The pointer stays put and the item index moves the register, wrapping at 256: a
        // register-addressed write to 0xff puts item 1 in register 0x00.
        const int r = (d.pointer + static_cast<int>(by_reg ? index : index - 1)) & 0xff;
        d.regs[static_cast<std::size_t>(r)] = byte;
        // The byte is already in regs here, so the EEPROM image holds the control register with
        // bit 0 set. The unlock key is not used up: another such write saves and counts again.
        if (r == kLmkControl && (byte & 1) && d.regs[kLmkUnlock] == kLmkUnlockKey) {
            d.eeprom = d.regs;
            ++d.saves;
        }
        return;
    }
    case Kind::Fan:
        if (index == 1) fan_ = byte;
        return;
    case Kind::None:
        return;
    }
}

std::uint8_t I2cDevices::read(bool gen1, std::uint32_t address, std::uint32_t index) {
    const int bus = bus_of(address), device = device_of(address);
    const bool by_reg = reg_addressed(address);
    switch (kind(gen1, bus, device)) {
    case Kind::Lm75: {
        Lm75 &d = lm75(bus, device);
        // A plain read leaves the pointer where the last transfer put it, so the host chooses the
        // register with a write beforehand.
        if (by_reg) d.pointer = static_cast<std::uint8_t>(reg_of(address));
        return d.pointer < 4 && index < 2 ? d.regs[d.pointer][index] : 0;
    }
    case Kind::Lmk61e2: {
        Lmk61e2 &d = lmk(bus, device);
        if (by_reg && index == 0) d.pointer = static_cast<std::uint8_t>(reg_of(address));
        return d.regs[(d.pointer + index) & 0xff];
    }
    case Kind::Fan:
        return fan_;
    case Kind::None:
        return 0;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// The card's side: host transfers to the I2C bus go item by item through the
// FEM sensor and these models.

bool Card::is_i2c(std::uint32_t space) const {
    return space ==
           (persona_ == Persona::Gen1 ? std::uint32_t{BUS_I2C} : std::uint32_t{KLV4_BUS_I2C});
}

bool Card::is_fem_sensor(std::uint32_t space, std::uint32_t address) const {
    return is_i2c(space) && address == FemSensor::kAddress;
}

void Card::load_item(std::uint32_t space, std::uint32_t address, std::uint32_t index,
                     std::uint8_t *item, int width) const {
    const bool gen1 = persona_ == Persona::Gen1;
    if (is_fem_sensor(space, address)) {
        fem_sensor_.read(index, item, width);
    } else if (in_host_ && is_i2c(space) && i2c_.claims(gen1, address)) {
        // A model supplies one byte per item, so the rest of a wider item is zeroed rather than
        // left with the caller's old bytes.
        std::memset(item, 0, static_cast<std::size_t>(width));
        item[0] = i2c_.read(gen1, address, index);
    } else {
        load(space, address, item, width);
    }
}

void Card::store_item(std::uint32_t space, std::uint32_t address, std::uint32_t index,
                      const std::uint8_t *item, int width) {
    const bool gen1 = persona_ == Persona::Gen1;
    // Logging comes before the routing so that writes to the FEM sensor and to addresses without a
    // model are recorded too. Stores made outside a host transfer are not logged.
    if (in_host_ && is_i2c(space)) i2c_.log_write(txn_, address, index, item[0]);
    if (is_fem_sensor(space, address))
        fem_sensor_.write(index, item);
    else if (in_host_ && is_i2c(space) && i2c_.claims(gen1, address))
        i2c_.write(gen1, address, index, item[0]);
    else
        store(space, address, item, width);
}

// ---------------------------------------------------------------------------
// Control commands

namespace {

bool device_args(const std::vector<std::string> &w, std::size_t at, int &bus, int &device) {
    return w.size() > at + 1 && number(w[at], bus) && number(w[at + 1], device) && bus >= 0 &&
           bus < 256 && device >= 0 && device < 128;
}

} // namespace

// Replies start with "* " on success and "! " on refusal. The commands handled here share the card
// name in w[1], so the lookup is done once, before the command is told apart.
std::string i2c_command(Simulator &sim, const std::vector<std::string> &w) {
    const std::string &cmd = w[0];
    if (w.size() < 2) return "! " + cmd + ": needs a card name\n";
    SimCard *c = sim.find(w[1]);
    if (!c) return "! no card " + w[1] + "\n";
    Card &card = *c->card;
    I2cDevices &dev = card.i2c();

    if (cmd == "i2c") {
        if (w.size() != 3 || (w[2] != "on" && w[2] != "off")) return "! usage: i2c NAME on|off\n";
        dev.set_on(w[2] == "on");
        return "* ok\n";
    }
    if (cmd == "i2c-temp") {
        const std::string usage = "! usage: i2c-temp NAME BUS DEV DEGREES (an LM75 sensor)\n";
        int bus, device;
        if (w.size() != 5 || !device_args(w, 2, bus, device)) return usage;
        char *end = nullptr;
        const double t = std::strtod(w[4].c_str(), &end);
        // The range test is negated so that NaN, for which both comparisons are false, is refused
        // as well.
        if (*end != '\0' || !(t >= -128 && t < 128)) return usage;
        dev.set_on(true);
        // The register holds signed 1/256 degrees, high byte first: 25.5 becomes 6528, or 0x1980,
        // stored as 0x19 and 0x80; -1 becomes 0xff00.
        const auto raw =
            static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(t * 256)));
        dev.lm75(bus, device).regs[0] = {static_cast<std::uint8_t>(raw >> 8),
                                         static_cast<std::uint8_t>(raw & 0xff)};
        return "* ok\n";
    }
    if (cmd == "i2c-lm75") {
        int bus, device;
        if (w.size() != 4 || !device_args(w, 2, bus, device))
            return "! usage: i2c-lm75 NAME BUS DEV\n";
        // Looking up a device that has not been touched creates it, so the reply then shows the
        // defaults, with thyst=0x4b00 and tos=0x5000.
        const Lm75 &d = dev.lm75(bus, device);
        char line[96];
        std::snprintf(line, sizeof line,
                      "* lm75 pointer=%d config=0x%02x thyst=0x%02x%02x tos=0x%02x%02x "
                      "temp=0x%02x%02x\n",
                      d.pointer, d.regs[1][0], d.regs[2][0], d.regs[2][1], d.regs[3][0],
                      d.regs[3][1], d.regs[0][0], d.regs[0][1]);
        return line;
    }
    if (cmd == "i2c-lmk") {
        const std::string usage = "! usage: i2c-lmk NAME BUS DEV regs|eeprom [FIRST [N]]\n";
        int bus, device, first = 0, n = 256;
        if (w.size() < 5 || w.size() > 7 || !device_args(w, 2, bus, device) ||
            (w[4] != "regs" && w[4] != "eeprom") || (w.size() > 5 && !number(w[5], first)) ||
            (w.size() > 6 && !number(w[6], n)) || first < 0 || n < 1 || first + n > 256)
            return usage;
        const Lmk61e2 &d = dev.lmk(bus, device);
        const auto &bytes = w[4] == "regs" ? d.regs : d.eeprom;
        std::string out = "* saves=" + std::to_string(d.saves);
        for (int i = first; i < first + n; ++i) {
            out += ' ';
            out += hex2(bytes[static_cast<std::size_t>(i)]);
        }
        return out + "\n";
    }
    if (cmd == "lm82") {
        const std::string usage = "! usage: lm82 NAME REG V (REG 0x02 0x03 0x05 0x07 0x42 0xfe)\n";
        int reg, v;
        if (w.size() != 4 || !number(w[2], reg) || !number(w[3], v) || v < 0 || v > 255)
            return usage;
        if (reg != 0x02 && reg != 0x03 && reg != 0x05 && reg != 0x07 && reg != 0x42 && reg != 0xfe)
            return usage;
        card.fem_sensor().regs[static_cast<std::size_t>(reg)] = {static_cast<std::uint8_t>(v), 0};
        return "* ok\n";
    }
    if (cmd == "i2c-log") {
        std::string out;
        for (const I2cWrite &e : dev.log()) {
            char head[48];
            // The first word of the line tells the two kinds of write apart: a plain write of 0
            // and 0x40 to the fan prints "* i2c 3 0x2c 00 40", while a register-addressed one
            // starts with "* reg" and shows its register.
            if (e.reg < 0)
                std::snprintf(head, sizeof head, "* i2c %d 0x%02x", e.bus, e.device);
            else
                std::snprintf(head, sizeof head, "* reg %d 0x%02x 0x%02x", e.bus, e.device, e.reg);
            out += head;
            for (std::uint8_t b : e.bytes) {
                out += ' ';
                out += hex2(b);
            }
            out += "\n";
        }
        return out + "* end\n";
    }
    if (cmd == "i2c-log-clear") {
        dev.clear_log();
        return "* ok\n";
    }
    return "! unknown command " + cmd + "\n";
}

} // namespace klv3sim
