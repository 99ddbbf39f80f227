#pragma once
// Card clocks: the set-up of each card's sampling and processing clocks (one
// sequence per hardware generation behind one entry), the ADC clock MMCM and
// its reconfiguration port, and the frequency measurement that fixes each
// card's register clock period (`clock_period` of the card path and of the
// path the caller gave).  A card of -1 means every card of the path.

#include <cstdint>

// Clock sources.
enum Klv3ClockSource : int {
    KLV3_CLK_SRC_INT = 0,
    KLV3_CLK_SRC_XTAL = 1,
    KLV3_CLK_SRC_EXT = 2,
    KLV3_CLK_SRC_FPGA = 3,
    KLV3M_CLK_SRC_CDCM61004 = 16,   // ADC board
    KLV3M_CLK_SRC_LMK61E2 = 17,     // ADC board
    KLV4_CLK_SRC_MP_CDCM61004 = 32, // mid-plane
    KLV4_CLK_SRC_MP_LMK61E2 = 33,   // mid-plane
};

// Set-up flags; each generation uses its own subset.
enum Klv3ClockFlags : int {
    KLV3_CLK_MASTER = 1 << 0,
    KLV3_CLK_NO_DITHER = 1 << 1,
    KLV3_CLK_STAGE1_ONLY = 1 << 2,
    KLV3_CLK_NO_CHECK = 1 << 3,
    KLV3_CLK_TP_ENB = 1 << 4,
    KLV3_CLK_DIS_OVER_TEMP = 1 << 5,
    KLV3_CLK_SHUTDOWN0 = 1 << 6,
    KLV3_CLK_SHUTDOWN123 = 1 << 7,
    KLV3_CLK_SHUTDOWN4 = 1 << 8,
    KLV3_CLK_SHUTDOWN5678 = 1 << 9,
    KLV3_CLK_SHUTDOWN1 = 1 << 10,
    KLV3_CLK_SHUTDOWN2 = 1 << 11,
    KLV3_CLK_SHUTDOWN3 = 1 << 12,
    KLV3_CLK_SHUTDOWN5 = 1 << 13,
    KLV3_CLK_SHUTDOWN6 = 1 << 14,
    KLV3_CLK_SHUTDOWN7 = 1 << 15,
    KLV3_CLK_SHUTDOWN8 = 1 << 16,
    KLV3_CLK_SHUTDOWN9 = 1 << 17,
    KLV3_CLK_TS_SYNC_RUN = 1 << 30,
};

// Sets up the clocks of a card (card -1: every card, the last result).
// Kelvane3: 0; Kelvane3 Mini and Kelvane4: the measured frequency in Hz;
// negative on failure.  A successful set-up is stored in the card path's
// `clock_setup`.  Delays of -1 take the defaults (Kelvane3: ADC 0, FPGA 11).
int klv3_clocks_setup_int(int path, int card, int clk_src, int flags, int tp_type,
                          int adc_clk_delay, int fpga_clk_delay);
int klv3_clocks_setup(int path, int card, int clk_src, int flags, int tp_type);
// The steps of one generation (0, 1 for a Kelvane4 whose MMCM did not lock,
// or negative); called by klv3_clocks_setup_int.
int klv3m_clocks_setup_int(int path, int card, int clk_src, int flags, int tp_type,
                           int adc_clk_delay, int fpga_clk_delay);
int klv4_clocks_setup_int(int path, int card, int clk_src, int flags, int tp_type,
                          int adc_clk_delay, int fpga_clk_delay);

// The ADC clock MMCM: program the output divide and three phases (degrees),
// reload its configuration, reset it.  Lock failures are reported on the
// diagnostic output; the reset answers 1 when a card did not lock.
int klv3_adc_mmcm_setup(int path, int card, int divide, double phase0, double phase1,
                        double phase2);
int klv3_adc_mmcm_reload(int path, int card);
int klv3_adc_mmcm_reset(int path, int card);

// Measures the ADC clock of the card(s) and stores the register clock
// period: the last card's frequency in Hz, or negative.
int klv3_measure_clock_frequency(int path, int card);
// The four counter words of each card (num = 4, or 4 x cards for card -1):
// raw words and frequencies in Hz, in card order; the number of words not
// ready, or negative.
int klv3_measure_clock_frequency_all(int path, int card, int num, std::uint32_t *raw, int *freq);
// The card's register clock period in seconds; -1.0 (bad path or card) or
// -4.0 (no card path).
double klv3_get_clock_period(int path, int card);
