#pragma once
// `kelvane3 open-scalers`: the scalers of a system as a unified handle,
// 9 scalers x (channels x sub-frames) x scaler time frames, plain 32-bit
// words, dead-time corrected doubles, or on a Kelvane3 Mini read straight
// from the card.

inline constexpr char kOpenScalersArgs[] = "%d dtc direct = %d";
int kelvane3_open_scaler(int quals, int cn, int path);
