#pragma once
// Board bus operations: every resource of a card (channel and global
// registers, RDMA registers, SPI, I2C, fan controller, FEM configuration
// store, system monitor, DMA peripherals and buffers, transceiver ports,
// readout-driver statics, card DRAM, the card processor) reached through the
// card's FemHandle.  Each operation is one transfer of the handle's protocol
// generation with a fixed bus, item width, address formula and address step;
// a resource the generation lacks is refused with a fixed text and nothing
// is sent.
//
// Common rules: a null handle (or one of an unknown generation) returns -1
// without a text; counts are items; values travel in host order; the result
// is the transfer's (0 or its negative code) unless said otherwise; every
// refusal returns -1 after setting its text.
//
// Also here: the 10G link and farm look-up set-up, which program the card's
// RDMA registers through these operations on both generations.

#include "klv3/transport/kelvane3_fem.h"
#include "klv3/transport/kelvane3_fields.h"

#include <cstdint>
#include <memory>

// Channel and global registers, addressed by (chan, region, offset).  A
// word written is a card word (made by the table of fields, or through one
// of its named doors).
int kelvane3FemSetInt(FemHandle *handle, int chan, int region, int offset, klv3::card::Word value);
int kelvane3FemSetIntArray(FemHandle *handle, int chan, int region, int offset, int num_writes,
                           const klv3::card::Word *values);
int kelvane3FemGetInt(FemHandle *handle, int chan, int region, int offset, std::uint32_t *value);
int kelvane3FemGetIntArray(FemHandle *handle, int chan, int region, int offset, int num_reads,
                           std::uint32_t *values);
// new = (old AND NOT clear) OR set: the card is sent the and-mask NOT clear
// and the or-mask set; *ret_value (when given) receives the new value.
// Generation 1 reads and writes in two separately locked calls.
int kelvane3FemRMW(FemHandle *handle, int chan, int region, int offset, klv3::card::Bits clear,
                   klv3::card::Word set, std::uint32_t *ret_value);

int kelvane3FemReadRawReg(FemHandle *handle, std::uint32_t address, int num_reads,
                          std::uint32_t *values);
// `size` in bytes: size / 4 words.
int kelvane3FemGetDMAStatusBlock(FemHandle *handle, int size, std::uint32_t *values);

// The writes below of words into a card's registers and devices (RDMA,
// timing SPI, MGT DRP, DMA and clock peripherals) take card words too.
int kelvane3FemRDMAWrite(FemHandle *handle, std::uint32_t address, int n,
                         const klv3::card::Word *values);
int kelvane3FemRDMARead(FemHandle *handle, std::uint32_t address, int n, std::uint32_t *values);
// As kelvane3FemRDMARead, the words as card words (to be written again
// with fields replaced); `values` is left as it was on a failure.
int kelvane3FemRDMAReadWords(FemHandle *handle, std::uint32_t address, int n,
                             klv3::card::Word *values);
int kelvane3FemRDMARMW(FemHandle *handle, std::uint32_t address, klv3::card::Bits clear,
                       klv3::card::Word set, std::uint32_t *ret_value);

// Timing SPI (generation 1), mid-plane SPI and ADC-board SPI (generation 2).
int kelvane3FemSPIWrite(FemHandle *handle, std::uint32_t address, int n,
                        const klv3::card::Word *values);
int kelvane3FemSPIRead(FemHandle *handle, std::uint32_t address, int n, std::uint32_t *values);
int kelvane3FemMPSPIWrite(FemHandle *handle, int chip, int reg, std::uint32_t *value);
int kelvane3FemMPSPIRead(FemHandle *handle, int chip, int reg, std::uint32_t *value);
int kelvane3FemChanSPIWrite(FemHandle *handle, std::uint32_t address, int n,
                            const std::uint16_t *values);
int kelvane3FemChanSPIRead(FemHandle *handle, std::uint32_t address, int n, std::uint16_t *values);

int kelvane3FemI2CWrite(FemHandle *handle, int fem_i2c_bus, int address, int size,
                        const std::uint8_t *bytes);
int kelvane3FemI2CRead(FemHandle *handle, int fem_i2c_bus, int address, int size,
                       std::uint8_t *bytes);
int kelvane3FemI2CWriteRegAddr(FemHandle *handle, int fem_i2c_bus, int address, int reg_addr,
                               int size, const std::uint8_t *bytes);
int kelvane3FemI2CReadRegAddr(FemHandle *handle, int fem_i2c_bus, int address, int reg_addr,
                              int size, std::uint8_t *bytes);

int kelvane3FemWriteFanControl(FemHandle *handle, std::uint32_t offset, int n,
                               const klv3::card::Word *values);
int kelvane3FemReadFanControl(FemHandle *handle, std::uint32_t offset, int n,
                              std::uint32_t *values);

// The FEM configuration store (bytes).
int kelvane3FemConfigWrite(FemHandle *handle, std::uint32_t address, int n,
                           const std::uint8_t *bytes);
int kelvane3FemConfigRead(FemHandle *handle, std::uint32_t address, int n, std::uint8_t *bytes);

// FPGA system monitor.
int kelvane3FemXADCRead(FemHandle *handle, std::uint32_t address, int size, std::uint32_t *values);

// DMA and clock peripherals, DMA buffers.
int kelvane3FemWriteDMAorClk(FemHandle *handle, std::uint32_t offset, int n,
                             const klv3::card::Word *values);
int kelvane3FemReadDMAorClk(FemHandle *handle, std::uint32_t offset, int n, std::uint32_t *values);
int kelvane3FemWriteDMABuff(FemHandle *handle, int dma_stream, std::uint32_t address, int n,
                            const klv3::card::Word *values);
int kelvane3FemReadDMABuff(FemHandle *handle, int dma_stream, std::uint32_t address, int n,
                           std::uint32_t *values);
int kelvane3FemZeroDMABuff(FemHandle *handle, int dma_stream, std::uint32_t address, int n);
int kelvane3FemReadDMABuffRoI(FemHandle *handle, int dma_stream, std::uint32_t address,
                              int row_length_ops, int num_rows, int src_stride_ops,
                              int dst_stride_ops, std::uint32_t *values);

// Transceiver (MGT) configuration ports.
int kelvane3FemSetIntMGTDRP(FemHandle *handle, int link, int offset, klv3::card::Word value);
int kelvane3FemSetIntArrayMGTDRP(FemHandle *handle, int link, int offset, int n,
                                 const klv3::card::Word *values);
int kelvane3FemGetIntMGTDRP(FemHandle *handle, int link, int offset, std::uint32_t *value);
int kelvane3FemGetIntArrayMGTDRP(FemHandle *handle, int link, int offset, int n,
                                 std::uint32_t *values);

// Readout-driver statics.
int kelvane3FemWriteDriverStatics(FemHandle *handle, std::uint32_t offset, int n,
                                  const klv3::card::Word *values);
int kelvane3FemReadDriverStatics(FemHandle *handle, std::uint32_t offset, int n,
                                 std::uint32_t *values);

// Card DRAM.
int kelvane3FemDRAMWrite(FemHandle *handle, std::uint32_t address, int n,
                         const klv3::card::Word *values);

// The card processor's commands: the command's 32-bit result word, or a
// negative code.  Details (generation 2 only) receive up to 3 words.
int kelvane3FemPersonalityWrite(FemHandle *handle, int sub_command, std::uint32_t stream_mask,
                                int size, const std::uint32_t *values, int num_details,
                                std::uint32_t *details);
int kelvane3FemPersonalityRead(FemHandle *handle, int sub_command, std::uint32_t stream_mask,
                               int width_bytes, std::uint32_t first, int num_ops, void *value);

// ---------------------------------------------------------------------------
// 10G link and farm look-up set-up (RDMA registers of the 10G block).

inline constexpr std::uint32_t IP_IDENT_COUNT = 0xDB00;
inline constexpr std::uint32_t IP_PKT_LENGTH_BASE = 28;
inline constexpr std::uint32_t UDP_LENGTH_BASE = 8;
inline constexpr std::uint32_t PACKET_SPLIT_SIZE = 998; // bytes / 8 - 2: 8000-byte packets
inline constexpr std::uint32_t INT_PKT_GAP_VAL = 10;
inline constexpr std::uint32_t INT_PKT_GAP_EN = 1;
inline constexpr std::uint32_t DEBUG_MODE_EN = 2;
inline constexpr std::uint32_t DEBUG_MODE_STEP = 4;
inline constexpr std::uint32_t FXD_PKT_SZE = 8;

// Programs the card's 10G block from dotted texts (MAC: six decimal byte
// values; IPv4: four) and the MAC of the local interface owning hostIPaddress.
int kelvane3FemConfigUDP(FemHandle *handle, const char *fpgaMACaddress, const char *fpgaIPaddress,
                         int fpgaPort, const char *hostIPaddress, int hostPort);
// Programs farm look-up entry `index` (0..255).
int kelvane3FemSetFarmLUT(FemHandle *handle, int index, const char *hostIPaddress, int hostPort);
int kelvane3FemSetHostPort(FemHandle *handle, int hostPort);
int kelvane3FemSetPacketSize(FemHandle *handle, int sizeInBytes);
int kelvane3FemResetFrameCounter(FemHandle *handle);

// Reads n decimal numbers separated by single characters into n bytes.  -1
// when the text ends before n numbers, a field does not start with a digit
// or a number is above 255 (never cut to another byte).
int to_bytes(const char *text, std::uint8_t *bytes, int n);
// The 6-byte hardware address of the local interface whose IPv4 address, in
// numeric dotted form, is `ipName` (all zero when that interface has none);
// null when no interface owns the address.
std::unique_ptr<std::uint8_t[]> getMacAddressFromIP(const char *ipName);
