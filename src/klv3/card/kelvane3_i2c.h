#pragma once
// The small I2C devices around the pulse processors, reached through the
// front-end module's I2C bridge: the LM75 temperature sensors of the ADC
// board and the Kelvane4 mid-plane, the LM82 sensor of the Kelvane3
// front-end module, the LMK61E2 clock synthesiser of the ADC board or the
// Kelvane4 mid-plane, and the Kelvane3 Mini's fan controller.
//
// Common rules: a path outside 0..33 or not open gives -2 with the call's
// "invalid path" text; card -1 means every card of the path in turn (a path
// without cards gives -1); a card of a node path is resolved to its leaf
// (-4 when there is none).  Temperatures are in degrees Celsius; one that
// could not be read holds -100.0.  A bridge failure keeps the bridge's code.

#include <cstdint>

// One register write of the LMK61E2.
struct Klv3I2CAddrData {
    std::uint8_t addr;
    std::uint8_t data;
};

// The LMK61E2 register file holds at most this many lines.
inline constexpr int KLV3_LMK61E2_MAX_LINES = 60;

// The four ADC board temperatures of a card into temps[0..3]; card -1
// appends four per card in card order, going on after a failing card and
// returning the last card's result.  0, -3 (card), or the bridge's code.
int klv3_i2c_read_adc_temp(int path, int card, float temps[]);
// The three mid-plane temperatures of a Kelvane4 system.
int klv3_i2c_read_mid_plane_temp(int path, float temps[3]);
// The over-temperature limit (T_OS = critical, T_HYST = critical - 5) of
// every ADC board sensor of the card(s); the sensors are left pointing at
// their temperature.
int klv3_i2c_set_adc_temp_limit(int path, int card, int critical);
// The two temperature sensors of a Kelvane3 front-end module (bus 0, device
// 0x18; local and remote) into temps[0] and temps[1]; card -1 reads every
// card into consecutive pairs.  0, or -2 (invalid path or another
// generation), -3 (card), -4 (node entry), or the bridge's code.
int klv3_i2c_read_fem_temp(int path, int card, float temps[]);
// Prints the LM82 registers of the Kelvane3 front-end module(s) on the
// standard output.
int klv3_i2c_print_lm82_regs(int path, int card);

// LMK61E2 on the ADC board (bus 3, 0x58) or, with mid_plane, the Kelvane4
// mid-plane (bus 7, 0x5a).  Card -1 writes every card, stopping at the
// first failure; a card outside the path gives -3.
int klv3_lmk61e2_write(int path, int card, int mid_plane, int num, const Klv3I2CAddrData regs[]);
// Writes the pairs of a register file ("R<index> <value>" lines, value bits
// 8-15 the register, bits 0-7 the data), echoing each on the standard
// output; nothing is written when a line is malformed or there are more
// than 60.
int klv3_lmk61e2_write_from_file(int path, int card, int mid_plane, const char *fname);
// Makes the device copy its registers into its EEPROM.
int klv3_lmk61e2_save_to_eeprom(int path, int card, int mid_plane);
// num registers from reg_addr into values.
int klv3_lmk61e2_read(int path, int card, int mid_plane, int reg_addr, int num,
                      std::uint8_t values[]);

// The Kelvane3 Mini's fan speed (0..255).  Card -1 writes every card,
// stopping at the first failure; a card outside the path gives -3.
int klv3m_write_fan_speed(int path, int card, int speed);
int klv3m_read_fan_speed(int path, int card, int *speed);
