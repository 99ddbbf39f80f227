#pragma once
// The small I2C devices around the pulse processors, reached through the
// front-end module's I2C bridge.

// The two temperature sensors of a Kelvane3 front-end module (bus 0, device
// 0x18; local and remote), in degrees Celsius, into temps[0] and temps[1];
// a negative card reads every card into consecutive pairs, going on after a
// failing card and returning the last card's result.  A sensor that could
// not be read (and any after it) holds -100.0.  0, or -2 (invalid path or
// another generation), -3 (card), -4 (node entry), or the bridge's code.
int klv3_i2c_read_fem_temp(int path, int card, float temps[]);
