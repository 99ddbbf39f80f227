/*
 * Models the sensor as 256 two-byte registers and a pointer: a bus write selects a register, and
 * reads return its bytes. The control command fills registers 0 and 1 through set_temperature.
 */
#include "fem_sensor.h"

#include "card.h"
#include "simulator.h"

#include "klv3/transport/kelvane3_fem_protocol.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

namespace klv3sim {

// 25.5 degrees becomes 6528, or 0x1980, stored as 0x19 and 0x80; negative values are kept in two's
// complement.
void FemSensor::set_temperature(int sensor, double degrees) {
    const auto raw =
        static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(degrees * 256)));
    regs[static_cast<std::size_t>(sensor) & 255] = {static_cast<std::uint8_t>(raw >> 8),
                                                    static_cast<std::uint8_t>(raw & 0xff)};
}

void FemSensor::write(std::uint32_t index, const std::uint8_t *item) {
    if (index == 0) pointer = item[0];
}

// Reading does not move the pointer, and items past the second byte read as zero.
void FemSensor::read(std::uint32_t index, std::uint8_t *item, int width) const {
    std::memset(item, 0, static_cast<std::size_t>(width));
    if (index < 2) item[0] = regs[pointer][index];
}

std::string fem_temp_command(Simulator &sim, const std::vector<std::string> &w) {
    const std::string usage = "! usage: fem-temp NAME LOCAL REMOTE (degrees)\n";
    if (w.size() != 4) return usage;
    SimCard *c = sim.find(w[1]);
    if (!c) return "! no card " + w[1] + "\n";
    double t[2];
    for (int i = 0; i < 2; ++i) {
        const std::string &s = w[static_cast<std::size_t>(i) + 2];
        char *end = nullptr;
        t[i] = std::strtod(s.c_str(), &end);
        // The range test is written negated so that NaN is refused too.
        if (s.empty() || *end != '\0' || !(t[i] >= -128 && t[i] < 128)) return usage;
    }
    for (int i = 0; i < 2; ++i) c->card->fem_sensor().set_temperature(i, t[i]);
    return "* ok\n";
}

} // namespace klv3sim
