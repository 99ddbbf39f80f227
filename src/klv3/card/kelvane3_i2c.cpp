// I2C devices of the cards: the temperature sensors of the front-end
// module.

#include "klv3/card/kelvane3_i2c.h"
#include "klv3/system/kelvane3.h"
#include "klv3/transport/kelvane3_fem_bus.h"

#include <algorithm>
#include <cstdint>

using klv3::path_in_range;
using klv3::path_ok;
using klv3::set_error;

namespace {

constexpr int kFemSensorBus = 0;
constexpr int kFemSensorDevice = 0x18;
constexpr float kNotRead = -100.0f;

// A two-byte reading: a signed 16-bit value in 1/256 degree, of which only
// the half-degree bit of the low byte is significant.
float temperature(const std::uint8_t b[2]) {
    const auto raw = static_cast<std::int16_t>((b[0] << 8) | (b[1] & 0x80));
    return static_cast<float>(raw) / 256.0f;
}

int read_fem_temp(int path, int card, float temps[2]) {
    const KLV3Path &p = Klv3Sys[path];
    if (card >= p.num_cards || card >= KLV3_MAX_CARDS) {
        set_error("klv3_i2c_read_fem_temp: illegal card specified (%d)", card);
        return -3;
    }
    int leaf = path;
    if (p.type == 1) {
        leaf = p.sub_path[card];
        if (!path_in_range(leaf)) {
            set_error("klv3_i2c_read_fem_temp: resolved illegal sub path (path=%d)", leaf);
            return -4;
        }
    }
    FemHandle *h = Klv3Sys[leaf].femHandle;
    for (int i = 0; i < 2; ++i) {
        // The pointer register chooses the local (0) or remote (1) sensor.
        const std::uint8_t pointer = static_cast<std::uint8_t>(i);
        kelvane3FemI2CWrite(h, kFemSensorBus, kFemSensorDevice, 1, &pointer);
        std::uint8_t b[2] = {0, 0};
        int rc = kelvane3FemI2CRead(h, kFemSensorBus, kFemSensorDevice, 2, b);
        if (rc != 0) {
            std::fill(temps + i, temps + 2, kNotRead);
            set_error("klv3_i2c_read_fem_temp: kelvane3FemI2CRead returns error %d", rc);
            return rc;
        }
        temps[i] = temperature(b);
    }
    return 0;
}

} // namespace

int klv3_i2c_read_fem_temp(int path, int card, float temps[]) {
    if (!path_ok(path)) {
        set_error("klv3_i2c_read_fem_temp: invalid path %d", path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    if (p.features.generation != KelvaneGen3) {
        set_error("klv3_i2c_read_fem_temp: Only supported on Kelvane3 ");
        return -2;
    }
    if (card >= 0) return read_fem_temp(path, card, temps);
    if (p.num_cards < 1) {
        set_error("klv3_i2c_read_fem_temp: illegal card specified (%d)", card);
        return -1;
    }
    int rc = 0;
    for (int k = 0; k < std::min(p.num_cards, KLV3_MAX_CARDS); ++k)
        rc = read_fem_temp(path, k, temps + 2 * k);
    return rc;
}
