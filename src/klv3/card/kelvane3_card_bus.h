#pragma once
// A card's resources besides its channel and global registers, each reached
// by path and card: raw registers, RDMA registers, the timing SPI bus, the
// Kelvane4 mid-plane parallel expander, DRAM, the fan controller, the FEM
// configuration store, the DMA and clock peripherals, the Kelvane3 Mini DMA
// buffers and readout-driver statics, the transceiver (MGT) ports, the DMA
// status block, the channel SPI registers of the ADC boards and the FPGA
// system monitor.
//
// Common steps of every operation taking (path, card), in order: the path
// (-2, "<name>: invalid path %d"); the generation where the operation has a
// restriction; a negative card where the operation takes one means every
// card 0..num_cards-1 in turn, the last result returned (some return -1,
// most 0, for a path without cards); the card (-3, or -1 where noted,
// "<name>: illegal card specified (%d)"); on a node the card's leaf path
// (-4, "<name>: resolved illegal sub path (path=%d)"); then one transport
// call on the leaf's connection, whose non-zero result is returned after
// the operation's own failure text.  A dummy system has no connection: its
// transport calls fail with -1.

#include "klv3/transport/kelvane3_dma_protocol.h"
#include "klv3/transport/kelvane3_fields.h"

#include <cstdint>

// Any generation.  Writes take a negative card for every card.  The writes
// of words into the card's registers and devices (RDMA, timing SPI, the DMA
// and clock peripherals, MGT DRP) take card words, made by the table of
// register fields.
int klv3_read_raw_reg(int path, int card, std::uint32_t address, int size, std::uint32_t *value);
int klv3_write_rdma_reg(int path, int card, std::uint32_t address, int size,
                        const klv3::card::Word *value); // no cards: -1
int klv3_read_rdma_reg(int path, int card, std::uint32_t address, int size, std::uint32_t *value);
namespace klv3::card {
// As klv3_read_rdma_reg, the words as card words (to be written again with
// fields replaced).
int read_rdma_words(int path, int card, std::uint32_t address, int size, Word *value);
} // namespace klv3::card
int klv3_write_spi_reg(int path, int card, std::uint32_t address, int size,
                       const klv3::card::Word *value);
int klv3_read_spi_reg(int path, int card, std::uint32_t address, int size, std::uint32_t *value);
int klv3_write_dram(int path, int card, std::uint32_t address, int size,
                    const klv3::card::Word *value);
int klv3_write_fan_cont(int path, int card, std::uint32_t offset, int size,
                        const klv3::card::Word *value);
int klv3_read_fan_cont(int path, int card, std::uint32_t offset, int size, std::uint32_t *value);
int klv3_write_fem_config(int path, int card, std::uint32_t offset, int size,
                          const std::uint8_t *bytes);
int klv3_read_fem_config(int path, int card, std::uint32_t offset, int size, std::uint8_t *bytes);

// Kelvane4 only (-1).  A negative card writes card 0 alone when the path's
// synchronisation mode is mid-plane (4), else every card, stopping at the
// first failure.
int klv4_write_spi_par_exp(int path, int card, int chip, int reg, int val);
int klv4_read_spi_par_exp(int path, int card, int chip, int reg, int *val);

// Not on the Kelvane3 generation (-2).
int klv3_write_dma_or_clk_reg(int path, int card, std::uint32_t offset, int size,
                              const klv3::card::Word *value);
int klv3_read_dma_or_clk_reg(int path, int card, std::uint32_t offset, int size,
                             std::uint32_t *value);

// Kelvane3 Mini only (-2).  The writes answer -1 for a card out of range.
int klv3m_write_dma_buff(int path, int card, int stream, std::uint32_t offset, int size,
                         const klv3::card::Word *value);
int klv3m_read_dma_buff(int path, int card, int stream, std::uint32_t offset, int size,
                        std::uint32_t *value);
int klv3m_read_dma_buff_roi(int path, int card, int stream, std::uint32_t offset, int row_len,
                            int num_rows, int src_stride, int dst_stride, std::uint32_t *value);
int klv3m_zero_dma_buff(int path, int card, int stream, std::uint32_t offset, int size);
// The mode must fit the driver's three bits (0..7): another is refused,
// -1, before anything is sent.
int klv3m_set_readout_mode(int path, int card, std::uint32_t value);
// Firmware without a selectable send mode reads 0 on any open path.
int klv3m_get_readout_mode(int path, int card, std::uint32_t *value);

// Kelvane4 only (-2); link 0..5 (-3); the words offset..offset+size-1 within
// the link's port of 1024 words (-1).  A transport failure keeps the
// transport's own text.
int klv4_write_mgt_drp(int path, int card, int link, int offset, int size,
                       const klv3::card::Word *value);
int klv4_read_mgt_drp(int path, int card, int link, int offset, int size, std::uint32_t *value);

// Second-block global registers of the newer generations (the register
// layer checks the card).
int klv4_get_adc_brd_status(int path, int card, std::uint32_t *status);
// Six 10-bit link fields: links 0-2 in bits 0-9, 10-19, 20-29 of the first
// word, links 3-5 likewise in the second.
int klv4_get_aurora_status(int path, int card, std::uint16_t aurora_status[6]);
int klv4_set_aurora_cont(int path, int card, std::uint32_t control); // Kelvane4 only
int klv4_get_aurora_cont(int path, int card, std::uint32_t *control);
int klv4_set_adc_cont(int path, int card, std::uint32_t control);
int klv4_get_adc_cont(int path, int card, std::uint32_t *control);

// The card's DMA status block.  On the newer generations the larger block
// is read and its first eight status words and stream definitions returned.
int klv3_get_dma_status_block(int path, int card, KLV3_DMA_StatusBlock *statusBlock);
// The larger block itself; a Kelvane3 path is refused (-1).
int klv4_get_dma_status_block(int path, int card, KLV4_DMA_StatusBlock *statusBlock);

// ADC-board channel SPI registers of `num` consecutive system channels from
// `chan`, one 16-bit value per channel; a node's range is split by card.
int klv3_write_chan_spi_reg(int path, int chan, int region, int num, const std::uint16_t *value);
int klv3_read_chan_spi_reg(int path, int chan, int region, int num, std::uint16_t *value);

// System-monitor words first..first+num-1 (thousandths of a degree or of a
// volt).  The Kelvane3 generation has no system monitor: its words 0 and 1
// are the two FEM temperatures and every other word is 0.  Elsewhere the
// words lie in 0..10.
int klv3_read_xadc(int path, int card, int first, int num, std::uint32_t *data);
