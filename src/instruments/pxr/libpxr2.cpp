// libpxr2: one driver request per register, action and block operation.

#include "instruments/pxr/libpxr2.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/ioctl.h>
#include <vector>

namespace {

// Gives the variadic ::ioctl the fixed signature of pxr2_request_fn, so that its address can stand
// in request_fn.
int system_ioctl(int fd, unsigned long request, unsigned long arg) {
    return ::ioctl(fd, request, arg);
}

// One pointer for the whole process, read without a lock by every request: replace it while no
// other thread is issuing one.
pxr2_request_fn request_fn = system_ioctl;

int request(int fd, unsigned long code, unsigned long arg) {
    return request_fn(fd, code, arg);
}

// The driver gets the address of the caller's block, which lives on that caller's stack and is
// gone once the calling function returns.
int block_request(int fd, unsigned nr, IOBlock &block) {
    return request(fd, pxr2_block_code(nr), reinterpret_cast<unsigned long>(&block));
}

std::uint32_t read_register(int fd, unsigned nr) {
    std::uint32_t value = 0;
    // Only a negative result is a failure; the all-ones value then replaces whatever the word
    // holds.
    if (request(fd, pxr2_read_code(nr), reinterpret_cast<unsigned long>(&value)) < 0)
        return 0xFFFFFFFFu;
    return value;
}

int write_register(int fd, unsigned nr, std::uint32_t value) {
    // The value itself travels as the argument, not its address; being unsigned it widens without
    // sign extension, so 0xFFFFFFFF stays 0xFFFFFFFF.
    return request(fd, pxr2_value_code(nr), value);
}

// Tested while still signed: after the cast into ddr_sel a bank of -1 would read as 0xFFFFFFFF.
bool bank_ok(const char *who, int bank) {
    if (bank >= 0 && bank <= 2) return true;
    std::fprintf(stderr, "%s: Bank %d is out of range\n", who, bank);
    return false;
}

// Bank and region of 32-bit words inside the bank.
bool region_ok(const char *who, int bank, std::uint32_t start, std::uint32_t size) {
    if (!bank_ok(who, bank)) return false;
    // The end is exclusive: start 0x3FFFFFF with size 1 sums to 0x4000000 and passes, size 2 does
    // not. A size of 0 passes for a start inside the bank, but start 0x4000000 is refused even
    // then. The 64-bit sum cannot wrap.
    if (start < PXR2_MEM_WORDS && size <= PXR2_MEM_WORDS &&
        std::uint64_t{start} + size <= PXR2_MEM_WORDS)
        return true;
    std::fprintf(stderr, "%s: Start=%#x and Size=%#x out of range\n", who, start, size);
    return false;
}

// Checks nothing: callers run region_ok first. The zero initialisation sends status, signum and
// procid as 0.
IOBlock region_block(int bank, std::uint32_t start, std::uint32_t size, void *ptr) {
    IOBlock b{};
    b.ddr_sel = static_cast<std::uint32_t>(bank);
    b.start = start;
    b.size = size;
    b.ptr = ptr;
    return b;
}

} // namespace

pxr2_request_fn pxr2_set_request_function(pxr2_request_fn fn) {
    // Returning the previous function lets a caller put it back by passing it in again.
    pxr2_request_fn before = request_fn;
    request_fn = fn ? fn : system_ioctl;
    return before;
}

// The number comes from the read list: pxr2_rd_pxr_status uses 0x01, which pxr2_read_code turns
// into 0x8004d201.
#define PXR2_DEFINE_READ(name, nr)                                                                 \
    std::uint32_t pxr2_rd_##name(int path) {                                                       \
        return read_register(path, nr);                                                            \
    }
// Write numbers are separate from read numbers: pxr_cont is read with 0x00 but written with 0x50,
// request 0xd250.
#define PXR2_DEFINE_WRITE(name, nr)                                                                \
    int pxr2_wr_##name(int path, std::uint32_t value) {                                            \
        return write_register(path, nr, value);                                                    \
    }
// An action is a register write whose value is always 0; pxr2_start, number 0x40, sends request
// 0xd240.
#define PXR2_DEFINE_ACTION(name, nr)                                                               \
    int pxr2_##name(int path) {                                                                    \
        return write_register(path, nr, 0);                                                        \
    }
// The header declares these functions from the same lists, so a register or action added to a list
// gets both its declaration and its definition.
PXR2_READ_REGISTERS(PXR2_DEFINE_READ)
PXR2_WRITE_REGISTERS(PXR2_DEFINE_WRITE)
PXR2_ACTIONS(PXR2_DEFINE_ACTION)
#undef PXR2_DEFINE_READ
#undef PXR2_DEFINE_WRITE
#undef PXR2_DEFINE_ACTION

int pxr2_rd_pxr_outputs(int path, PXR2Outputs *outputs) {
    IOBlock b{};
    // The driver writes its results straight into the caller's record, which must stay valid for
    // the call.
    b.ptr = outputs;
    return block_request(path, 0x70, b);
}

// Sends the parameter record alone and checks nothing in it; pxr2_config_pxr adds the checks and
// the loading of the sequence.
int pxr2_config_pxr_regs(int path, PXR2Config *config) {
    IOBlock b{};
    b.ptr = config;
    return block_request(path, 0x71, b);
}

int pxr2_config_pxr(int path, PXR2Config *config) {
    // config itself must not be null, as it is read here at once. Requiring num of at least 1 also
    // keeps the index num - 1 below from going negative.
    if (config->num < 1 || !config->tfdata) {
        std::fprintf(stderr, "pxr2_config_pxr: num=%d is invalid\n", config->num);
        return -1;
    }
    const std::size_t num = static_cast<std::size_t>(config->num);
    // A sequence the generator would run past its end: refused before the
    // board is touched.
    if (!(config->tfdata[num - 1].control & PXR2_CONTROL_EOC)) {
        std::fprintf(stderr, "Programming error: Last word does not have EOC set\n");
        return -1;
    }
    // Stops the generator before its sequence memory is overwritten. Nothing here writes the old
    // value back, so a later failure returns with the register at 0.
    if (const int r = pxr2_wr_pxr_cont(path, 0); r != 0) return r;
    // The 6-byte words fill (num * 3 + 1) / 2 32-bit words; the copy is
    // padded with zeros so that an odd num reads nothing past the sequence.
    const std::uint64_t words = (std::uint64_t{num} * 3 + 1) / 2;
    // The largest num that fits is 44739242, which needs 67108863 words. Past this test the cast
    // of words to 32 bits loses nothing.
    if (words > PXR2_MEM_WORDS) {
        std::fprintf(stderr, "pxr2_config_pxr: num=%d is invalid\n", config->num);
        return -1;
    }
    std::vector<std::uint32_t> image(static_cast<std::size_t>(words), 0);
    std::memcpy(image.data(), config->tfdata, num * sizeof(PXR2Mem));
    // Always loads from word 0 of bank 1, replacing the start of any earlier sequence; on failure
    // the parameter record is not sent.
    if (const int r = pxr2_write_mem(path, 1, 0, static_cast<std::uint32_t>(words), image.data());
        r != 0)
        return r;
    // Comes last, so that the driver receives the parameters only once the sequence they describe
    // is in memory.
    return pxr2_config_pxr_regs(path, config);
}

int pxr2_irq_enb(int path, std::uint32_t mask, int procid, int signum) {
    IOBlock b{};
    // The mask, process and signal are passed on unchecked; any refusal comes from the request's
    // result.
    b.status = mask;
    b.procid = procid;
    b.signum = signum;
    return block_request(path, 0x72, b);
}

int pxr2_set_irq_level(int path, int level, int vector) {
    if (level < 1 || level > 7) {
        std::fprintf(stderr, "pxr2_set_irq_level: level=%d is invalid\n", level);
        return -1;
    }
    IOBlock b{};
    // This request reuses the region fields: level 5 with vector 0x40 is sent as start 5 and size
    // 0x40. The vector is not range-checked.
    b.start = static_cast<std::uint32_t>(level);
    b.size = static_cast<std::uint32_t>(vector);
    return block_request(path, 0x73, b);
}

int pxr2_config_cc(int path, PXR2CCConfig *config) {
    IOBlock b{};
    b.ptr = config;
    return block_request(path, 0x78, b);
}

int pxr2_write_mem(int path, int bank, std::uint32_t start, std::uint32_t size,
                   const std::uint32_t *buffer) {
    if (!region_ok("pxr2_write_mem", bank, start, size)) return -1;
    // The driver only reads the caller's buffer for this request.
    IOBlock b = region_block(bank, start, size, const_cast<std::uint32_t *>(buffer));
    return block_request(path, 0x80, b);
}

int pxr2_read_mem(int path, int bank, std::uint32_t start, std::uint32_t size,
                  std::uint32_t *buffer) {
    // The buffer must have room for size 32-bit words; its length is not known here, only the
    // region in the bank is checked.
    if (!region_ok("pxr2_read_mem", bank, start, size)) return -1;
    IOBlock b = region_block(bank, start, size, buffer);
    return block_request(path, 0x81, b);
}

int pxr2_clear_wait(int path, int bank, std::uint32_t start, std::uint32_t size) {
    if (!region_ok("pxr2_clear_wait", bank, start, size)) return -1;
    // No data passes between caller and board, hence the null pointer. Apart from the name in its
    // error line, this differs from pxr2_clear_start only in the request number.
    IOBlock b = region_block(bank, start, size, nullptr);
    return block_request(path, 0x82, b);
}

int pxr2_clear_start(int path, int bank, std::uint32_t start, std::uint32_t size) {
    if (!region_ok("pxr2_clear_start", bank, start, size)) return -1;
    IOBlock b = region_block(bank, start, size, nullptr);
    return block_request(path, 0x83, b);
}

int pxr2_wait_for_clear(int path, int bank) {
    if (!bank_ok("pxr2_wait_for_clear", bank)) return -1;
    IOBlock b{};
    // Only the bank is selected; start and size stay 0, so the wait is not tied to a particular
    // region.
    b.ddr_sel = static_cast<std::uint32_t>(bank);
    return block_request(path, 0x84, b);
}

// ---- Tables ----

const double pxr2_time_units[8] = {1e-8, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1};

// The index is the trigger input number, shared with pxr2_trig_full_names and the rows of
// pxr2_alt_trigger_names: a new input needs an entry at the same place in all three.
const char *const pxr2_trig_short_names[17] = {
    "Software", "Beam Circ", "ADC0", "ADC1", "ADC2",        "ADC3",     "ADC4",     "ADC5",  "TTL0",
    "TTL1",     "TTL2",      "TTL3", "LVDS", "CTF1/Vthres", "Comb TF2", "Comb TF3", "Vthres"};

const char *const pxr2_trig_full_names[17] = {"None/Software",
                                              "Beam Circulation",
                                              "ADC0",
                                              "ADC1",
                                              "ADC2",
                                              "ADC3",
                                              "ADC4",
                                              "ADC5",
                                              "TTL0",
                                              "TTL1",
                                              "TTL2",
                                              "TTL3",
                                              "LVDS",
                                              "Combined TF 1 or V Thres",
                                              "Combined TF 2",
                                              "Combined TF 3",
                                              "Variable Threshold"};

// Index 3 has a text as well, so every index 0..3 can be printed.
const char *const pxr2_clk_names[4] = {"Xtal", "LVDS", "PLL", "Undefined"};

const char *const pxr2_lemo_names[7] = {"veto0",  "veto1", "veto2", "fzero0",
                                        "fzero1", "xfer0", "xfer1"};

const char *const pxr2_tf3_section_names[4] = {"Lower 10 bits", "Upper 5 Bits", "Veto", "Xfer"};

// Entry i gives the bits of section i of pxr2_tf3_section_names within the 48-bit sequence word:
// bits 47..38 are the 10 lower bits, bits 36..32 the 5 upper ones, and the bit between them, 37,
// is Xfer.
const char *const pxr2_tf3_mem_bit_names[4] = {"Mem 47..38", "Mem 36..32", "Mem 31", "Mem 37"};

// Indexes 0..7 are the scalers, 8..11 the TTL inputs, 12..26 TF3(0) to TF3(14), 27 the TF3 veto
// and 28..31 spares; so TF3(n) is at 12 + n, TF3(5) at 17.
const char *const pxr2_extra_veto_names[32] = {
    "Scaler(0)", "Scaler(1)", "Scaler(2)", "Scaler(3)", "Scaler(4)", "Scaler(5)", "Scaler(6)",
    "Scaler(7)", "TTL0",      "TTL1",      "TTL2",      "TTL3",      "TF3(0)",    "TF3(1)",
    "TF3(2)",    "TF3(3)",    "TF3(4)",    "TF3(5)",    "TF3(6)",    "TF3(7)",    "TF3(8)",
    "TF3(9)",    "TF3(10)",   "TF3(11)",   "TF3(12)",   "TF3(13)",   "TF3(14)",   "TF3(Veto)",
    "Spare0",    "Spare1",    "Spare2",    "Spare3"};

// clang-format off
const char *const pxr2_alt_trigger_names[17][8] = {
    {nullptr,       "",       "",          "",          "",       "",          "",          ""},
    {"Beam Circ",   "",       "",          "",          "",       "",          "",          ""},
    {"ADC0",        "TF3(0)", "TF3(8)",    "Scaler(0)", "TF3(2)", "TF3(11)",   "Scaler(4)", "Spare"},
    {"ADC1",        "TF3(1)", "TF3(9)",    "Scaler(1)", "TF3(3)", "TF3(12)",   "Scaler(5)", "Spare"},
    {"ADC2",        "TF3(2)", "TF3(10)",   "Scaler(2)", "TF3(4)", "TF3(13)",   "Scaler(6)", "Spare"},
    {"ADC3",        "TF3(3)", "TF3(11)",   "Scaler(3)", "TF3(5)", "TF3(14)",   "Scaler(7)", "Spare"},
    {"ADC4",        "TF3(4)", "TF3(12)",   "Scaler(4)", "TF3(6)", "TF3(Veto)", "Scaler(0)", "Spare"},
    {"ADC5",        "TF3(5)", "TF3(13)",   "Scaler(5)", "TF3(7)", "TF3(Xfer)", "Scaler(1)", "Spare"},
    {"TTL0",        "",       "",          "",          "",       "",          "",          ""},
    {"TTL1",        "",       "",          "",          "",       "",          "",          ""},
    {"TTL2",        "",       "",          "",          "",       "",          "",          ""},
    {"TTL3",        "",       "",          "",          "",       "",          "",          ""},
    {"LVDS",        "",       "",          "",          "",       "",          "",          ""},
    {"CTF1/Vthres", "",       "",          "",          "",       "",          "",          ""},
    {"CTF2",        "TF3(6)", "TF3(14)",   "Scaler(6)", "TF3(0)", "TF3(8)",    "Scaler(2)", "Spare"},
    {"CTF3",        "TF3(7)", "TF3(Veto)", "Scaler(7)", "TF3(1)", "TF3(9)",    "Scaler(3)", "Spare"},
    {"Vthres",      "",       "",          "",          "",       "",          "",          ""},
};
// clang-format on
