#pragma once
// libpxr2: the user-space side of the PXR2 time frame generator's kernel
// driver.  Every function is one request of type 0xd2 on a descriptor of the
// driver's character device that the caller opened (`path`); the library
// never opens, names or closes a device and keeps no state.  It also holds
// the PXR2 name tables and the time-unit table.
//
// Register reads return the register, or 0xFFFFFFFF when the request fails
// (a register holding all ones cannot be told from a failure).  Register
// writes, actions and block requests return the request's result (0, or -1
// with errno set).  Argument errors print one line on the standard error
// stream and return -1 without a request.

#include <cstddef>
#include <cstdint>
#include <linux/ioctl.h>

// ---- Records passed to the driver (little-endian, 64-bit pointers) ----

static_assert(sizeof(void *) == 8, "the driver's records hold 64-bit pointers");

// The argument of every block request; fields not named for a request carry
// no meaning for it.
struct IOBlock {
    std::uint32_t status;  // interrupt enable mask
    std::int32_t signum;   // signal sent on an interrupt
    std::int32_t procid;   // process to signal
    std::uint32_t ddr_sel; // memory bank 0..2
    std::uint32_t start;   // first 32-bit word of a memory region; interrupt level
    std::uint32_t size;    // number of 32-bit words; interrupt vector
    void *ptr;             // caller's buffer or parameter record
};
static_assert(sizeof(IOBlock) == 32);
static_assert(offsetof(IOBlock, status) == 0 && offsetof(IOBlock, signum) == 4 &&
              offsetof(IOBlock, procid) == 8 && offsetof(IOBlock, ddr_sel) == 12 &&
              offsetof(IOBlock, start) == 16 && offsetof(IOBlock, size) == 20 &&
              offsetof(IOBlock, ptr) == 24);

// One word of a frame sequence; a sequence is an array of these, packed.
struct _tfmem {
    std::uint16_t port;    // user-port output
    std::uint16_t control; // control bits; PXR2_CONTROL_EOC marks the end of a cycle
    std::uint16_t count;
};
using PXR2Mem = _tfmem;
static_assert(sizeof(PXR2Mem) == 6);
static_assert(offsetof(PXR2Mem, port) == 0 && offsetof(PXR2Mem, control) == 2 &&
              offsetof(PXR2Mem, count) == 4);
inline constexpr std::uint16_t PXR2_CONTROL_EOC = 0x10;

struct _pxr_config {
    PXR2Mem *tfdata;  // the sequence
    std::int32_t num; // number of sequence words
    std::uint32_t cycles, frame_inc, port_cont, tfout_cont, start_cont, debouncea, debounceb,
        s1_cont, s2_cont, s1_cont_b, extra_start_cont, debouncec, debounced, tfout_cont_b, spare_a,
        spare_b, spare_c, spare_d;
};
using PXR2Config = _pxr_config;
static_assert(sizeof(PXR2Config) == 88);
static_assert(offsetof(PXR2Config, tfdata) == 0 && offsetof(PXR2Config, num) == 8 &&
              offsetof(PXR2Config, cycles) == 12 && offsetof(PXR2Config, frame_inc) == 16 &&
              offsetof(PXR2Config, start_cont) == 28 && offsetof(PXR2Config, s1_cont_b) == 48 &&
              offsetof(PXR2Config, tfout_cont_b) == 64 && offsetof(PXR2Config, spare_d) == 80);

// The set-up of the board's cycle counter section.
struct _cc_config {
    std::uint32_t control, debouncea, debounceb, control_b, control_c, spare_a, spare_b;
};
using PXR2CCConfig = _cc_config;
static_assert(sizeof(PXR2CCConfig) == 28);
static_assert(offsetof(PXR2CCConfig, control_b) == 12 && offsetof(PXR2CCConfig, spare_b) == 24);

// Filled by the driver.
struct _pxr_op {
    std::uint32_t tf, ttl_tf, s1_comb_tf, s2_comb_tf, port, time_int, status, status_mask, cc_stat,
        cc_stat_mask;
    double start_time;
    double duration;
};
using PXR2Outputs = _pxr_op;
static_assert(sizeof(PXR2Outputs) == 56);
static_assert(offsetof(PXR2Outputs, cc_stat_mask) == 36 &&
              offsetof(PXR2Outputs, start_time) == 40 && offsetof(PXR2Outputs, duration) == 48);

// ---- Request codes: the Linux ioctl encoding of type 0xd2 ----

inline constexpr unsigned PXR2_IOC_TYPE = 0xd2;
// Register read: the driver fills the 32-bit word the argument points to.
constexpr unsigned long pxr2_read_code(unsigned nr) {
    return _IOR(PXR2_IOC_TYPE, nr, std::uint32_t);
}
// Register write or action: the argument is the value itself.
constexpr unsigned long pxr2_value_code(unsigned nr) {
    return _IO(PXR2_IOC_TYPE, nr);
}
// Block request: the argument points to an IOBlock.
constexpr unsigned long pxr2_block_code(unsigned nr) {
    return _IOW(PXR2_IOC_TYPE, nr, IOBlock);
}
static_assert(pxr2_read_code(0x01) == 0x8004d201UL);
static_assert(pxr2_value_code(0x50) == 0xd250UL);
static_assert(pxr2_block_code(0x71) == 0x4020d271UL);

// Memory regions: banks 0..2 of this many 32-bit words each.
inline constexpr std::uint32_t PXR2_MEM_WORDS = 0x4000000;

// ---- The request seam ----
// Every request goes through one function, ::ioctl by default; `arg` is the
// value of a write or action, or the address of the read word or IOBlock.
using pxr2_request_fn = int (*)(int fd, unsigned long request, unsigned long arg);
// Installs `fn` (null: ::ioctl again); returns the one installed before.
pxr2_request_fn pxr2_set_request_function(pxr2_request_fn fn);

// ---- Registers ----
// X(name, read number); X(name, write number).
#define PXR2_READ_REGISTERS(X)                                                                     \
    X(pxr_cont, 0x00)                                                                              \
    X(pxr_status, 0x01)                                                                            \
    X(pxr_cur_cycle, 0x02)                                                                         \
    X(pxr_frame, 0x03)                                                                             \
    X(pxr_port, 0x04)                                                                              \
    X(pxr_addr, 0x05)                                                                              \
    X(pxr_timer, 0x06)                                                                             \
    X(pxr_starts, 0x07)                                                                            \
    X(pxr_circ_time, 0x08)                                                                         \
    X(pxr_edge_pos, 0x09)                                                                          \
    X(pxr_ttl_tf, 0x0a)                                                                            \
    X(pxr_s1_comb_tf, 0x0b)                                                                        \
    X(pxr_s2_comb_tf, 0x0c)                                                                        \
    X(pxr_time_int, 0x0d)                                                                          \
    X(s1_cont, 0x0e)                                                                               \
    X(s2_cont, 0x0f)                                                                               \
    X(pxr_cycles, 0x10)                                                                            \
    X(pxr_port_cont, 0x11)                                                                         \
    X(pxr_tfout_cont, 0x12)                                                                        \
    X(pxr_start_cont, 0x13)                                                                        \
    X(pxr_frame_inc, 0x14)                                                                         \
    X(pxr_debouncea, 0x15)                                                                         \
    X(pxr_debounceb, 0x16)                                                                         \
    X(pxr_debouncec, 0x17)                                                                         \
    X(pxr_debounced, 0x18)                                                                         \
    X(pxr_extra_start_cont, 0x19)                                                                  \
    X(s1_cont_b, 0x1a)                                                                             \
    X(pxr_tfout_cont_b, 0x1b)                                                                      \
    X(kelvane2_cont_a, 0x1c)                                                                       \
    X(kelvane2_cont_b, 0x1d)                                                                       \
    X(clk_cont, 0x1f)                                                                              \
    X(ddr_cont, 0x20)                                                                              \
    X(irq_cont, 0x21)                                                                              \
    X(irq_status, 0x22)                                                                            \
    X(cc_cont, 0x28)                                                                               \
    X(cc_status, 0x29)                                                                             \
    X(cc_debouncea, 0x2a)                                                                          \
    X(cc_debounceb, 0x2b)                                                                          \
    X(sp_cont, 0x30)                                                                               \
    X(cc_cont_b, 0x31)                                                                             \
    X(cc_cont_c, 0x32)                                                                             \
    X(revision, 0x33)

#define PXR2_WRITE_REGISTERS(X)                                                                    \
    X(pxr_cont, 0x50)                                                                              \
    X(pxr_debouncea, 0x54)                                                                         \
    X(pxr_debounceb, 0x55)                                                                         \
    X(pxr_debouncec, 0x5b)                                                                         \
    X(pxr_debounced, 0x5c)                                                                         \
    X(pxr_extra_start_cont, 0x5d)                                                                  \
    X(s1_cont_b, 0x5a)                                                                             \
    X(pxr_tfout_cont_b, 0x5e)                                                                      \
    X(kelvane2_cont_a, 0x49)                                                                       \
    X(kelvane2_cont_b, 0x4a)                                                                       \
    X(clk_cont, 0x5f)                                                                              \
    X(ddr_cont, 0x60)                                                                              \
    X(cc_cont, 0x63)                                                                               \
    X(cc_debouncea, 0x64)                                                                          \
    X(cc_debounceb, 0x65)                                                                          \
    X(sp_cont, 0x66)                                                                               \
    X(cc_cont_b, 0x6d)                                                                             \
    X(cc_cont_c, 0x6e)                                                                             \
    X(s1_cont, 0x58)                                                                               \
    X(s2_cont, 0x59)                                                                               \
    X(pxr_cycles, 0x56)                                                                            \
    X(pxr_port_cont, 0x52)                                                                         \
    X(pxr_tfout_cont, 0x53)                                                                        \
    X(pxr_start_cont, 0x57)                                                                        \
    X(pxr_frame_inc, 0x51)                                                                         \
    X(thres_dac, 0x6c)

#define PXR2_DECLARE_READ(name, nr) std::uint32_t pxr2_rd_##name(int path);
#define PXR2_DECLARE_WRITE(name, nr) int pxr2_wr_##name(int path, std::uint32_t value);
PXR2_READ_REGISTERS(PXR2_DECLARE_READ)
PXR2_WRITE_REGISTERS(PXR2_DECLARE_WRITE)
#undef PXR2_DECLARE_READ
#undef PXR2_DECLARE_WRITE

// ---- Actions ----
#define PXR2_ACTIONS(X)                                                                            \
    X(start, 0x40)                                                                                 \
    X(arm, 0x41)                                                                                   \
    X(continue, 0x42)                                                                              \
    X(pause, 0x43)                                                                                 \
    X(stop_eoc, 0x44)         /* stop at the end of the current cycle */                           \
    X(clear_pxr_starts, 0x45) /* clear the hardware start counter */                               \
    X(pxr_edge_locate, 0x46)                                                                       \
    X(cc_clear_lost, 0x48)

#define PXR2_DECLARE_ACTION(name, nr) int pxr2_##name(int path);
PXR2_ACTIONS(PXR2_DECLARE_ACTION)
#undef PXR2_DECLARE_ACTION

// ---- Block requests ----
int pxr2_rd_pxr_outputs(int path, PXR2Outputs *outputs); // 0x70
int pxr2_config_pxr_regs(int path, PXR2Config *config);  // 0x71
// Loads the sequence config->tfdata[0 .. num-1] into memory bank 1 (after
// stopping the generator), then issues 0x71.  The last word must carry the
// end-of-cycle bit and num must be at least 1.
int pxr2_config_pxr(int path, PXR2Config *config);
int pxr2_irq_enb(int path, std::uint32_t mask, int procid, int signum); // 0x72
int pxr2_set_irq_level(int path, int level, int vector);                // 0x73, level 1..7
int pxr2_config_cc(int path, PXR2CCConfig *config);                     // 0x78
// Memory regions of bank 0..2: start < 0x4000000 and start + size <= 0x4000000.
int pxr2_write_mem(int path, int bank, std::uint32_t start, std::uint32_t size,
                   const std::uint32_t *buffer); // 0x80
int pxr2_read_mem(int path, int bank, std::uint32_t start, std::uint32_t size,
                  std::uint32_t *buffer);                                          // 0x81
int pxr2_clear_wait(int path, int bank, std::uint32_t start, std::uint32_t size);  // 0x82
int pxr2_clear_start(int path, int bank, std::uint32_t start, std::uint32_t size); // 0x83
int pxr2_wait_for_clear(int path, int bank);                                       // 0x84

// ---- Name and unit tables ----
extern const double pxr2_time_units[8]; // seconds
extern const char *const pxr2_trig_short_names[17];
extern const char *const pxr2_trig_full_names[17];
extern const char *const pxr2_clk_names[4];
extern const char *const pxr2_lemo_names[7];
extern const char *const pxr2_tf3_section_names[4];
extern const char *const pxr2_tf3_mem_bit_names[4];
extern const char *const pxr2_extra_veto_names[32];
// By trigger input (order of pxr2_trig_short_names) and alternate selection
// 0..7; entries that do not exist are empty texts, and input 0 (software)
// has none at all (null).
extern const char *const pxr2_alt_trigger_names[17][8];
