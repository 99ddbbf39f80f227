#pragma once
// The analogue front end of the newer generations' ADC boards: the two-stage
// gain and offset DAC of each channel (channel SPI registers 1 and 0), the
// ADC board revision and power supply control word (Kelvane4), the
// over-temperature override (Kelvane3 Mini) and the 50-ohm terminations of
// the user trigger inputs and outputs (Kelvane3 Mini and Kelvane4).  The
// Kelvane3 generation has none of them.  Every call reads or writes the
// hardware (nothing is cached) and returns 0 or a negative code with the
// library's error text.

#include <cstdint>

// The gain switch word (16 bits) of stage-1 gain s1 and stage-2 gain s2,
// 0..7 each; -1 with the error text when a gain lies outside.  And back.
int klv3_calc_gain_switches(int stage1, int stage2);
void klv3_unpack_gain_switches(std::uint16_t word, int *stage1, int *stage2);

// Channels first .. first + count - 1 (a negative count: to the last
// channel).
int klv3_set_gain(int path, int first, int count, int stage1, int stage2);
int klv3_get_gain(int path, int first, int count, int *stage1, int *stage2);
int klv3_set_offset(int path, int first, int count, int offset);

// Card -1: every card.
int klv3_set_ignore_over_temp(int path, int card, int value);
int klv3_set_trig_in_term(int path, int card, int flags);
int klv3_set_trig_out_term(int path, int card, int flags);
int klv3_get_trig_in_term(int path, int card, int *flags);
int klv3_get_trig_out_term(int path, int card, int *flags);

int klv3_read_adc_revision(int path, int card, int *revision);
int klv3_read_psu_cont(int path, int card, int *value);
