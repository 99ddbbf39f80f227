#pragma once
// Register initialisation and the look-up tables of a channel: the default
// register block, the newer generations' global defaults, the default
// content of every look-up memory (BRAM region 1..13), the quotient table
// with its gain scaling, the region-of-interest map, the pile-up time table
// and the crosstalk map.  Where the firmware applies a table in the host
// (software look-up tables), the table goes to the channel's Histogram
// record instead of the card.
//
// Every call returns 0 (or the count it names) or a negative code with the
// library's error text (kelvane3.h).  A negative chan means every channel
// in use, a negative card every card.

#include <cstdint>

// One region of interest: input energies lhs..rhs (inclusive) onto out_bins
// consecutive output bins.
struct KLV3Roi {
    int lhs;
    int rhs;
    int out_bins;
};

// One point of the pile-up curve: energy 0..4095 and maximum event width
// 0..127.
struct KLV3_PileupTimes {
    int eng;
    int width;
};

// The 64 default words of a channel's register block, to the channels and,
// for every channel, also to every unused channel slot of each card.
int klv3_register_init(int path, int chan);
// Newer generations: trigger select 0x3210 and, on Kelvane4, the board
// number (the card's index) in global 0.
int klv3_glob_register_init(int path, int card);
// Default content of one region, or of regions 1..13 for a negative region;
// region 3 (quotients) scaled by `scaling` (0 or negative: unscaled).
int klv3_bram_init(int path, int chan, int region, double scaling);
int klv3_init_roi(int path, int chan);
// Lays the regions of interest into the energy map (the last bin collects
// every energy outside them); answers the output bins used.
int klv3_set_roi(int path, int chan, int num_roi, const KLV3Roi *roi);
// Software tables: region 4 (4096 words, region of interest; null data
// releases it) and region 7 (2048 words, pile-up time).
int klv3_write_soft_lut(int path, int chan, int region_num, int nwords, const std::uint32_t *data);
int klv3_read_soft_lut(int path, int chan, int region_num, int nwords, std::uint32_t *data);
// The pile-up time table interpolated between `num` points; written as text
// to `fname` too when it is not null.  A single point of negative width
// gives 127 everywhere (and the point's width becomes 127).
int klv3_build_pileup_time(int path, int chan, int num, KLV3_PileupTimes *pileup_time,
                           const char *fname);
// The crosstalk map of one back-to-back stream 0..6 (negative: the map at
// offset 0), identity when enabled, else zero.
int klv3_bram_init_xtk(int path, int chan, int b2b_stream, int enable);
// The gain scaling of the channel's quotient table, or -1.0.
double klv3_get_scaling(int path, int chan);
