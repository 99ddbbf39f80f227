#pragma once
// The register writes of whole integers: the public entry points for the
// command layer's raw register commands (a word the user typed) and for
// callers outside the hardware library.  Inside the library a card word is
// made by the table of fields and written through the typed writes of
// klv3/system/kelvane3.h; only the file implementing these includes this
// header there, so a raw write in the library does not compile
// (scripts/check-register-fields fails on another include of it in
// src/klv3).  A negative chan or card means every one, in ascending order,
// the last result returned.

#include "klv3/system/kelvane3.h"

#include <cstdint>

int klv3_write_reg(int path, int chan, int region, int offset, int size,
                   const std::uint32_t *value);
int klv3_rmw_chan_reg(int path, int chan, int offset, std::uint32_t and_mask, std::uint32_t or_mask,
                      std::uint32_t *value);
int klv3_write_unused_reg(int path, int card, int chan_of_card, int region, int offset, int size,
                          const std::uint32_t *value);
// Kelvane3 generation (transport channel 15, region 15).
int klv3_write_glob_reg(int path, int card, int offset, int size, const std::uint32_t *value);
int klv3_rmw_glob_reg(int path, int card, int offset, std::uint32_t and_mask, std::uint32_t or_mask,
                      std::uint32_t *value);
// Newer generations (transport channel 31; offset bit 0x100000 selects the
// second block, channel 30).
int klv4_write_glob_reg(int path, int card, int offset, int size, const std::uint32_t *value);
int klv4_rmw_glob_reg(int path, int card, int offset, std::uint32_t and_mask, std::uint32_t or_mask,
                      std::uint32_t *value);
