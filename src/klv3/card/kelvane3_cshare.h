#pragma once
// Charge sharing: the per-channel registers of the firmware's charge-sharing
// detection (channel register region 0): the control word (offset 49), the
// minimum neighbour energies that mark the central channel's event (50, 51)
// or make the victim dummy-trigger (52, 53), and the neighbour map that
// says where each neighbour number's measurement is sent (54, 55).
//
// Every call takes a path (0..33, open) and a system channel (-1: every
// channel, for the writes only) and returns 0 (or the register call's
// non-negative result), -2 with "<function>: invalid path N" before any
// register traffic, or the register call's code.  A failed read leaves the
// caller's record or arrays as they were and sets "<function>: Read failed
// : <register layer's text>".  Neighbour counts above 6 count as 6; entries
// from num_neb on are written as 0, and num_neb <= 0 writes zero words and
// reads nothing.

#include "klv3/transport/kelvane3_fields.h"

#include <cstdint>

struct Klv3CShrControl {
    int enable;           // bit 0
    int coinc_mode;       // bits 1-2 (0 every measurement .. 3 exactly coincident)
    int enb_neb_trig;     // bit 8: dummy trigger on the victim
    int enb_mask_large;   // bit 9: mask very large measurements
    int override_discard; // bit 10: negative sets it, else value & 0x400; reads give 0 or 0x400
    int unused[8];
};

inline constexpr int KLV3_CSHARE_NEBS = 6;

namespace klv3::cshare {

inline constexpr int kControlOffset = 49;
inline constexpr int kMinEngMarkOffset = 50;
inline constexpr int kMinEngTrigOffset = 52;
inline constexpr int kMappingOffset = 54;

// The control word; false (word untouched, the error text naming the
// coincidence mode and its range) when the mode does not fit its bits.
bool pack_control(const char *who, const Klv3CShrControl &c, klv3::card::Word &word);
Klv3CShrControl unpack_control(std::uint32_t word);
// Six 10-bit energies, three per word from bit 0; false (words untouched,
// the error text naming the energy and the range 0..1023) when one does
// not fit.
bool pack_min_eng(const char *who, int num_neb, const int *value, klv3::card::Word words[2]);
void unpack_min_eng(const std::uint32_t words[2], int num_neb, int *value);
// The 36-bit map: entry n (6 bits: channel of card in 0-3, relative board
// in 4-5) at bit 6n; false (map untouched, the error text naming the value
// and its range) when a channel or board does not fit its bits.
bool pack_mapping(const char *who, int num_neb, const int *rel_board, const int *chan_of_card,
                  std::uint64_t &map);
void unpack_mapping(std::uint64_t map, int num_neb, int *rel_board, int *chan_of_card);

} // namespace klv3::cshare

int klv3_write_cshare_control(int path, int chan, const Klv3CShrControl *control);
int klv3_read_cshare_control(int path, int chan, Klv3CShrControl *control);
int klv3_write_cshare_min_eng_mark(int path, int chan, int num_neb, const int *value);
int klv3_write_cshare_min_eng_trig(int path, int chan, int num_neb, const int *value);
int klv3_read_cshare_min_eng_mark(int path, int chan, int num_neb, int *value);
int klv3_read_cshare_min_eng_trig(int path, int chan, int num_neb, int *value);
// Prints "mapping= ..." twice on the standard output before it writes.
int klv3_write_cshare_mapping(int path, int chan, int num_neb, const int *rel_board,
                              const int *chan_of_card);
int klv3_read_cshare_mapping(int path, int chan, int num_neb, int *rel_board, int *chan_of_card);
