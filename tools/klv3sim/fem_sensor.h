#pragma once
// The temperature sensor of a Kelvane3 front-end module, on I2C bus 0 at
// device 0x18: a one-byte write sets its register pointer, and a read
// returns the pointed register's bytes in order.  Registers 0 (local) and 1
// (remote) hold the two temperatures as a signed 16-bit value in 1/256
// degree, high byte first; every other register reads zero.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace klv3sim {

class Simulator;

struct FemSensor {
    // The device's address on the card's I2C bus (bus << 8 | device).
    static constexpr std::uint32_t kAddress = (0u << 8) | 0x18;

    std::array<std::array<std::uint8_t, 2>, 256> regs{};
    std::uint8_t pointer = 0;

    // Sets a temperature register from degrees (steps of 1/256).
    void set_temperature(int sensor, double degrees);
    // Item `index` of a write to the device: the first byte sets the pointer.
    void write(std::uint32_t index, const std::uint8_t *item);
    // Item `index` of a read from the device.
    void read(std::uint32_t index, std::uint8_t *item, int width) const;
};

// The control command `fem-temp NAME LOCAL REMOTE`: the card's two FEM
// temperatures in degrees.
std::string fem_temp_command(Simulator &sim, const std::vector<std::string> &w);

} // namespace klv3sim
