#pragma once
// The small I2C devices of a simulated card, seen through the host's
// traffic on the card's I2C bridge (switched on by a test; until then, and
// for every other device, the bus is plain memory):
//  - LM75 temperature sensors on bus 3 (0x48..0x4b on a generation-1 card,
//    0x49..0x4d otherwise) and bus 4 (0x4d..0x4f): a pointer register and
//    the temperature (0), configuration (1), T_HYST (2) and T_OS (3)
//    registers; a plain write sets the pointer with its first byte and
//    writes the pointed register with the rest, a register-addressed write
//    sets the pointer to its register; a read returns the pointed register,
//    high byte first;
//  - LMK61E2 clock synthesisers on bus 3 at 0x58 and bus 7 at 0x5a: 256
//    registers written and read register-addressed; the save sequence
//    (register 0x31 written with bit 0 set while the unlock register 0x38
//    holds 0xbe) copies the registers into the device's EEPROM image;
//  - the Kelvane3 Mini fan controller on bus 3 at 0x2c: a write {0, v}
//    stores v, a one-byte read returns it.
// Every host write to an I2C device is logged in order, one entry per
// transaction, whether the models are on or not.

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace klv3sim {

class Simulator;

// One host write: the bus, device, register (register-addressed writes) and
// bytes of one transaction.
struct I2cWrite {
    std::uint64_t txn = 0;
    int bus = 0;
    int device = 0;
    int reg = -1; // -1: a plain write
    std::vector<std::uint8_t> bytes;
};

struct Lm75 {
    std::uint8_t pointer = 0;
    // Registers 0..3, two bytes each (configuration: its first byte).
    std::array<std::array<std::uint8_t, 2>, 4> regs{{{0, 0}, {0, 0}, {75, 0}, {80, 0}}};
};

struct Lmk61e2 {
    std::array<std::uint8_t, 256> regs{};
    std::array<std::uint8_t, 256> eeprom{};
    int saves = 0;
    std::uint8_t pointer = 0;
};

class I2cDevices {
  public:
    // The device address of a transfer (bus << 8 | device, bit 31 and
    // bits 16-23 the register of a register-addressed transfer).
    static int bus_of(std::uint32_t a) { return static_cast<int>(a >> 8 & 0xff); }
    static int device_of(std::uint32_t a) { return static_cast<int>(a & 0xff); }
    static bool reg_addressed(std::uint32_t a) { return (a & 0x80000000u) != 0; }
    static int reg_of(std::uint32_t a) { return static_cast<int>(a >> 16 & 0xff); }

    // Logs item `index` of a host write (a new entry at index 0).
    void log_write(std::uint64_t txn, std::uint32_t address, std::uint32_t index,
                   std::uint8_t byte);
    // Whether a switched-on model answers this address on a card of the
    // generation (gen1: the first generation's sensor addresses).
    bool claims(bool gen1, std::uint32_t address) const;
    void write(bool gen1, std::uint32_t address, std::uint32_t index, std::uint8_t byte);
    std::uint8_t read(bool gen1, std::uint32_t address, std::uint32_t index);

    bool on() const { return on_; }
    void set_on(bool on);
    Lm75 &lm75(int bus, int device) { return lm75_[key(bus, device)]; }
    Lmk61e2 &lmk(int bus, int device) { return lmk_[key(bus, device)]; }

    const std::deque<I2cWrite> &log() const { return log_; }
    void clear_log() { log_.clear(); }

  private:
    enum class Kind { None, Lm75, Lmk61e2, Fan };
    static int key(int bus, int device) { return bus << 8 | device; }
    static Kind kind(bool gen1, int bus, int device);

    bool on_ = false;
    std::map<int, Lm75> lm75_;
    std::map<int, Lmk61e2> lmk_;
    std::uint8_t fan_ = 0;
    std::deque<I2cWrite> log_;
};

// The control commands i2c, i2c-temp, i2c-lm75, i2c-lmk, lm82, i2c-log and
// i2c-log-clear (see the simulator's README).
std::string i2c_command(Simulator &sim, const std::vector<std::string> &w);

} // namespace klv3sim
