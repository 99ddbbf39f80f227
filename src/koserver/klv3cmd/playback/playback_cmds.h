#pragma once
// What the `kelvane3 playback` command sets share.

// mean + sdev x (the sum of twelve draws rand() / 2147483647.0 - 0.5): a
// normal deviate of mean 0 and variance 1 from the process-wide generator,
// which the server never seeds (every run repeats its sequence).
double kelvane3_simulate_noise(double mean, double sdev);
