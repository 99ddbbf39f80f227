#pragma once
// The card bus operations that the clock set-up drives: the timing SPI bus
// of a Kelvane3 card, the DMA-or-clock registers of the newer generations
// (the ADC clock MMCM among them) and the SPI registers of the ADC board
// channels.  Each checks the path (-2), the generation where it has a rule
// (-2), the card (-3) and a node's entry for the card (-4), then makes one
// transfer on the card's connection; a transport failure returns the
// transport's code.  Writes with a negative card go to every card in turn
// and return the last result (0 for a path without cards).

#include <cstdint>

int klv3_write_spi_reg(int path, int card, int address, int size, const std::uint32_t *value);
int klv3_read_spi_reg(int path, int card, int address, int size, std::uint32_t *value);

// Not on a Kelvane3 (-2).
int klv3_write_dma_or_clk_reg(int path, int card, int offset, int size, const std::uint32_t *value);
int klv3_read_dma_or_clk_reg(int path, int card, int offset, int size, std::uint32_t *value);

// `num` consecutive system channels from `chan`, one 16-bit register
// (region 0..3) each; a node's range is split by card.  A range outside the
// path's channels is refused with -3.
int klv3_write_chan_spi_reg(int path, int chan, int region, int num, const std::uint16_t *value);
int klv3_read_chan_spi_reg(int path, int chan, int region, int num, std::uint16_t *value);
