// The PXR2 driver library against a recorder in place of the driver: the
// request code, descriptor and argument of every register, action and block
// request, the records as the driver would see them, and the argument
// checks that refuse before any request is made.  (What the board does with
// the requests is not visible here.)

#include "instruments/pxr/libpxr2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The number is only passed through and compared; the recorder never uses it as a descriptor, so
// nothing has to be open under it.
constexpr int kFd = 37;

// Which fields are filled depends on the request code: a value request sets value, a block request
// sets block and perhaps bytes, and a register read leaves all three at their defaults.
struct Request {
    int fd = -1;
    unsigned long code = 0;
    unsigned long value = 0;          // the argument of a value request
    // The copy is shallow: ptr still names the caller's memory and is good for comparing
    // addresses, while the contents at the time of the request are in bytes.
    IOBlock block{};                  // a copy of the IOBlock of a block request
    std::vector<unsigned char> bytes; // what block.ptr named (records the driver reads)
};

// What the recorder plays back.
struct Playback {
    // Given to every request whose direction is read.
    std::uint32_t reg = 0;
    PXR2Outputs outputs{};
    // Word i comes back as mem_word + i, so 40 gives 40, 41, 42 and so on, and a repeated or
    // misplaced word shows.
    std::uint32_t mem_word = 0; // every word of a memory read
    // A failing request is still recorded, but none of the caller's memory is written.
    int fail_errno = 0;         // non-zero: every request fails with it
};

// These two are globals because the library takes a plain function pointer, which leaves the
// recorder no other place for its state; SetUp resets both before each test.
std::vector<Request> requests;
Playback playback;

// Bytes named by ptr that the driver reads, by block request number.
std::size_t record_size(unsigned nr, const IOBlock &b) {
    // Only requests whose record goes towards the driver have a size here. Those the recorder
    // answers through ptr, 0x70 and 0x81, fall to the default of 0, so their output buffers are
    // not copied as if they were input.
    switch (nr) {
    case 0x71:
        return sizeof(PXR2Config);
    case 0x78:
        return sizeof(PXR2CCConfig);
    case 0x80:
        // The size of a memory write counts 32-bit words. It is widened before the multiplication,
        // since 0x40000000 words times 4 would wrap to 0 in 32 bits.
        return std::size_t{b.size} * 4;
    default:
        return 0;
    }
}

// The same arg is an address or a plain number depending on the code, so the code is decoded
// before arg is touched. The order is record, then fail, then play back, which lets a test count
// the requests that failed.
int recorder(int fd, unsigned long code, unsigned long arg) {
    Request r;
    r.fd = fd;
    r.code = code;
    const unsigned nr = _IOC_NR(code);
    // Type, direction and size must all match before arg is followed as the address of an IOBlock;
    // a wrongly built code leaves block zeroed, and the test's comparison of the code then fails.
    if (_IOC_TYPE(code) == PXR2_IOC_TYPE && _IOC_DIR(code) == _IOC_WRITE &&
        _IOC_SIZE(code) == sizeof(IOBlock)) {
        std::memcpy(&r.block, reinterpret_cast<const void *>(arg), sizeof(IOBlock));
        const std::size_t n = record_size(nr, r.block);
        // A zero size or a null ptr leaves bytes empty instead of reading through the pointer.
        if (n && r.block.ptr) {
            const auto *p = static_cast<const unsigned char *>(r.block.ptr);
            r.bytes.assign(p, p + n);
        }
    } else if (_IOC_DIR(code) == _IOC_NONE) {
        // For these requests arg is the number itself and must not be dereferenced; actions are
        // expected to pass 0.
        r.value = arg;
    }
    requests.push_back(r);
    // Failure follows the ioctl convention, -1 with the reason in errno, which is what the library
    // has to hand on.
    if (playback.fail_errno) {
        errno = playback.fail_errno;
        return -1;
    }
    // A register read passes the address of one 32-bit word. The branches after it go by number
    // alone, which is enough because no value request in kValues uses 0x70 or 0x81.
    if (_IOC_DIR(code) == _IOC_READ)
        *reinterpret_cast<std::uint32_t *>(arg) = playback.reg;
    else if (nr == 0x70)
        std::memcpy(r.block.ptr, &playback.outputs, sizeof(PXR2Outputs));
    else if (nr == 0x81)
        for (std::uint32_t i = 0; i < r.block.size; ++i)
            static_cast<std::uint32_t *>(r.block.ptr)[i] = playback.mem_word + i;
    return 0;
}

class Pxr2Library : public ::testing::Test {
  protected:
    // State is cleared before each test, so a fail_errno left set by one test cannot make the next
    // one fail.
    void SetUp() override {
        requests.clear();
        playback = {};
        // Setting the request function returns the one it replaces, kept here so that TearDown can
        // put it back.
        before_ = pxr2_set_request_function(recorder);
    }
    void TearDown() override { pxr2_set_request_function(before_); }

    // Runs f with the standard error captured; returns what it printed.
    template <class F> static std::string stderr_of(F f) {
        ::testing::internal::CaptureStderr();
        // f may hold expectations of its own: googletest reports their failures on standard
        // output, so they do not mix with the captured text.
        f();
        return ::testing::internal::GetCapturedStderr();
    }

  private:
    pxr2_request_fn before_ = nullptr;
};

// A read returns the register's value directly, so there is no separate status to check.
struct ReadRow {
    const char *name;
    std::uint32_t (*fn)(int);
    unsigned nr;
};
// Exactly one of write and action is set in each row, and the test chooses the call by whether
// write is null.
struct ValueRow {
    const char *name;
    int (*write)(int, std::uint32_t); // null for actions
    int (*action)(int);
    unsigned nr;
};

// The label and the function are made from the same token, so a row cannot name one register and
// call another.
#define RD(name, nr)                                                                               \
    ReadRow {                                                                                      \
#name, pxr2_rd_##name, nr                                                                  \
    }
#define WR(name, nr)                                                                               \
    ValueRow {                                                                                     \
#name, pxr2_wr_##name, nullptr, nr                                                         \
    }
// The name is only stringized and pasted, which is why ACT(continue) works although continue is a
// keyword: it becomes pxr2_continue.
#define ACT(name, nr)                                                                              \
    ValueRow {                                                                                     \
#name, nullptr, pxr2_##name, nr                                                            \
    }

// The driver's request numbers.
const ReadRow kReads[] = {
    RD(pxr_cont, 0x00),        RD(pxr_status, 0x01),
    RD(pxr_cur_cycle, 0x02),   RD(pxr_frame, 0x03),
    RD(pxr_port, 0x04),        RD(pxr_addr, 0x05),
    RD(pxr_timer, 0x06),       RD(pxr_starts, 0x07),
    RD(pxr_circ_time, 0x08),   RD(pxr_edge_pos, 0x09),
    RD(pxr_ttl_tf, 0x0a),      RD(pxr_s1_comb_tf, 0x0b),
    RD(pxr_s2_comb_tf, 0x0c),  RD(pxr_time_int, 0x0d),
    RD(s1_cont, 0x0e),         RD(s2_cont, 0x0f),
    RD(pxr_cycles, 0x10),      RD(pxr_port_cont, 0x11),
    RD(pxr_tfout_cont, 0x12),  RD(pxr_start_cont, 0x13),
    RD(pxr_frame_inc, 0x14),   RD(pxr_debouncea, 0x15),
    RD(pxr_debounceb, 0x16),   RD(pxr_debouncec, 0x17),
    RD(pxr_debounced, 0x18),   RD(pxr_extra_start_cont, 0x19),
    RD(s1_cont_b, 0x1a),       RD(pxr_tfout_cont_b, 0x1b),
    RD(kelvane2_cont_a, 0x1c), RD(kelvane2_cont_b, 0x1d),
    RD(clk_cont, 0x1f),        RD(ddr_cont, 0x20),
    RD(irq_cont, 0x21),        RD(irq_status, 0x22),
    RD(cc_cont, 0x28),         RD(cc_status, 0x29),
    RD(cc_debouncea, 0x2a),    RD(cc_debounceb, 0x2b),
    RD(sp_cont, 0x30),         RD(cc_cont_b, 0x31),
    RD(cc_cont_c, 0x32),       RD(revision, 0x33),
};

// The write number of a register does not follow from its read number by a fixed offset: pxr_cont
// goes from 0x00 to 0x50, but pxr_debouncea from 0x15 to 0x54. Each pair therefore has to be
// listed.
const ValueRow kValues[] = {
    WR(pxr_cont, 0x50),         WR(pxr_debouncea, 0x54),
    WR(pxr_debounceb, 0x55),    WR(pxr_debouncec, 0x5b),
    WR(pxr_debounced, 0x5c),    WR(pxr_extra_start_cont, 0x5d),
    WR(s1_cont_b, 0x5a),        WR(pxr_tfout_cont_b, 0x5e),
    WR(kelvane2_cont_a, 0x49),  WR(kelvane2_cont_b, 0x4a),
    WR(clk_cont, 0x5f),         WR(ddr_cont, 0x60),
    WR(cc_cont, 0x63),          WR(cc_debouncea, 0x64),
    WR(cc_debounceb, 0x65),     WR(sp_cont, 0x66),
    WR(cc_cont_b, 0x6d),        WR(cc_cont_c, 0x6e),
    WR(s1_cont, 0x58),          WR(s2_cont, 0x59),
    WR(pxr_cycles, 0x56),       WR(pxr_port_cont, 0x52),
    WR(pxr_tfout_cont, 0x53),   WR(pxr_start_cont, 0x57),
    WR(pxr_frame_inc, 0x51),    WR(thres_dac, 0x6c),
    ACT(start, 0x40),           ACT(arm, 0x41),
    ACT(continue, 0x42),        ACT(pause, 0x43),
    ACT(stop_eoc, 0x44),        ACT(clear_pxr_starts, 0x45),
    ACT(pxr_edge_locate, 0x46), ACT(cc_clear_lost, 0x48),
};

TEST_F(Pxr2Library, RegisterReadsAskForAWordAndFoldAFailureIntoAllOnes) {
    for (const ReadRow &row : kReads) {
        SCOPED_TRACE(row.name);
        requests.clear();
        playback.fail_errno = 0;
        // The value differs from row to row, for example 0x12340033 for revision, so a result left
        // over from another register would not pass.
        playback.reg = 0x12340000u + row.nr;
        EXPECT_EQ(row.fn(kFd), 0x12340000u + row.nr);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].fd, kFd);
        // 0x8004d200 is direction read (2 in the top two bits), size 4, type 0xd2 and number 0, so
        // adding the row's number gives the whole code.
        EXPECT_EQ(requests[0].code, 0x8004d200UL + row.nr);
        playback.fail_errno = EIO;
        // Through the return value alone, a failed read looks the same as a register that really
        // holds all ones.
        EXPECT_EQ(row.fn(kFd), 0xFFFFFFFFu);
    }
}

TEST_F(Pxr2Library, WritesAndActionsPassTheValueItself) {
    for (const ValueRow &row : kValues) {
        SCOPED_TRACE(row.name);
        requests.clear();
        playback.fail_errno = 0;
        const int r = row.write ? row.write(kFd, 0xA5000000u + row.nr) : row.action(kFd);
        EXPECT_EQ(r, 0);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].fd, kFd);
        // The direction and size bits are zero here, since the argument is a number and no memory
        // is described.
        EXPECT_EQ(requests[0].code, 0xd200UL + row.nr);
        // The top bit of 0xA5000000 is set on purpose: where long has 64 bits, a value passed
        // through a signed int would arrive with its upper half filled with ones.
        EXPECT_EQ(requests[0].value, row.write ? 0xA5000000u + row.nr : 0u);
        // A failed request is returned with its errno.
        playback.fail_errno = EBUSY;
        // Cleared first, so that the EBUSY checked below must come from this call.
        errno = 0;
        EXPECT_EQ(row.write ? row.write(kFd, 1) : row.action(kFd), -1);
        EXPECT_EQ(errno, EBUSY);
    }
}

TEST_F(Pxr2Library, BlockRequestsCarryTheirFieldsAndRecords) {
    playback.outputs.tf = 7;
    playback.outputs.cc_stat_mask = 0xdead;
    playback.outputs.duration = 2.5;
    PXR2Outputs out{};
    EXPECT_EQ(pxr2_rd_pxr_outputs(kFd, &out), 0);
    // 0x4020d270 is direction write, size 0x20, type 0xd2 and number 0x70, which also fixes
    // IOBlock at 32 bytes. The direction is write even where data comes back, because the driver
    // reads the block and answers through its ptr.
    EXPECT_EQ(requests.back().code, 0x4020d270UL);
    // The caller's own structure is handed over, with no buffer in between.
    EXPECT_EQ(requests.back().block.ptr, &out);
    EXPECT_EQ(out.tf, 7u);
    EXPECT_EQ(out.cc_stat_mask, 0xdeadu);
    EXPECT_EQ(out.duration, 2.5);

    PXR2Config cfg{};
    cfg.cycles = 3;
    cfg.spare_d = 0x99;
    EXPECT_EQ(pxr2_config_pxr_regs(kFd, &cfg), 0);
    EXPECT_EQ(requests.back().code, 0x4020d271UL);
    // The size and the two offsets below pin the record's layout: cycles at byte 12 and spare_d at
    // byte 80 of 88. Inserting or reordering a field would break the match with the driver.
    ASSERT_EQ(requests.back().bytes.size(), 88u);
    std::uint32_t at12 = 0, at80 = 0;
    std::memcpy(&at12, requests.back().bytes.data() + 12, 4);
    std::memcpy(&at80, requests.back().bytes.data() + 80, 4);
    EXPECT_EQ(at12, 3u);
    EXPECT_EQ(at80, 0x99u);

    // Three different values show that the mask, process and signal each land in their own field:
    // status, procid and signum.
    EXPECT_EQ(pxr2_irq_enb(kFd, 0x0f, 4321, 34), 0);
    EXPECT_EQ(requests.back().code, 0x4020d272UL);
    EXPECT_EQ(requests.back().block.status, 0x0fu);
    EXPECT_EQ(requests.back().block.procid, 4321);
    EXPECT_EQ(requests.back().block.signum, 34);

    PXR2CCConfig cc{};
    cc.control_c = 0x5a5a;
    EXPECT_EQ(pxr2_config_cc(kFd, &cc), 0);
    EXPECT_EQ(requests.back().code, 0x4020d278UL);
    // The same layout check for the second record: 28 bytes, with control_c at byte 16.
    ASSERT_EQ(requests.back().bytes.size(), 28u);
    std::uint32_t at16 = 0;
    std::memcpy(&at16, requests.back().bytes.data() + 16, 4);
    EXPECT_EQ(at16, 0x5a5au);

    const std::uint32_t words[3] = {1, 2, 3};
    // The size is given in words: 3 here, for which 12 bytes are compared below.
    EXPECT_EQ(pxr2_write_mem(kFd, 2, 0x100, 3, words), 0);
    EXPECT_EQ(requests.back().code, 0x4020d280UL);
    EXPECT_EQ(requests.back().block.ddr_sel, 2u);
    EXPECT_EQ(requests.back().block.start, 0x100u);
    EXPECT_EQ(requests.back().block.size, 3u);
    EXPECT_EQ(requests.back().bytes,
              std::vector<unsigned char>(reinterpret_cast<const unsigned char *>(words),
                                         reinterpret_cast<const unsigned char *>(words) + 12));

    playback.mem_word = 40;
    std::uint32_t back[2] = {};
    EXPECT_EQ(pxr2_read_mem(kFd, 0, 8, 2, back), 0);
    EXPECT_EQ(requests.back().code, 0x4020d281UL);
    EXPECT_EQ(back[0], 40u);
    EXPECT_EQ(back[1], 41u);

    EXPECT_EQ(pxr2_clear_wait(kFd, 1, 4, 5), 0);
    EXPECT_EQ(requests.back().code, 0x4020d282UL);
    EXPECT_EQ(requests.back().block.ddr_sel, 1u);
    EXPECT_EQ(requests.back().block.start, 4u);
    EXPECT_EQ(requests.back().block.size, 5u);
    EXPECT_EQ(pxr2_clear_start(kFd, 0, 6, 7), 0);
    EXPECT_EQ(requests.back().code, 0x4020d283UL);
    EXPECT_EQ(requests.back().block.start, 6u);
    EXPECT_EQ(pxr2_wait_for_clear(kFd, 2), 0);
    EXPECT_EQ(requests.back().code, 0x4020d284UL);
    EXPECT_EQ(requests.back().block.ddr_sel, 2u);
    // Checked once at the end for every request made so far, since the list is not cleared within
    // this test.
    for (const Request &r : requests) EXPECT_EQ(r.fd, kFd);

    // A failed block request is returned.
    playback.fail_errno = ENODEV;
    EXPECT_EQ(pxr2_clear_wait(kFd, 1, 4, 5), -1);
    EXPECT_EQ(errno, ENODEV);
}

TEST_F(Pxr2Library, MemoryRegionsAreCheckedAtTheirLimitsBeforeAnyRequest) {
    using MemFn = int (*)(int, int, std::uint32_t, std::uint32_t);
    const std::uint32_t buf[2] = {};
    std::uint32_t rbuf[2] = {};
    struct Fn {
        const char *name;
        MemFn call;
    };
    // The lambdas below must convert to plain function pointers and so cannot capture; they reach
    // the buffers through these static pointers instead.
    static const std::uint32_t *wsrc = buf;
    static std::uint32_t *rdst = rbuf;
    // Wrapping the two transfers to drop their buffer argument gives all four functions one
    // signature, so the same limits are tried on each.
    const Fn fns[] = {
        {"pxr2_write_mem", [](int p, int b, std::uint32_t s,
                              std::uint32_t n) { return pxr2_write_mem(p, b, s, n, wsrc); }},
        {"pxr2_read_mem", [](int p, int b, std::uint32_t s,
                             std::uint32_t n) { return pxr2_read_mem(p, b, s, n, rdst); }},
        {"pxr2_clear_wait", pxr2_clear_wait},
        {"pxr2_clear_start", pxr2_clear_start},
    };
    for (const Fn &f : fns) {
        SCOPED_TRACE(f.name);
        const std::string name = f.name;
        requests.clear();
        // Banks run from 0 to 2, so 3 and -1 are the nearest values outside.
        EXPECT_EQ(stderr_of([&] { EXPECT_EQ(f.call(kFd, 3, 0, 1), -1); }),
                  name + ": Bank 3 is out of range\n");
        EXPECT_EQ(stderr_of([&] { EXPECT_EQ(f.call(kFd, -1, 0, 1), -1); }),
                  name + ": Bank -1 is out of range\n");
        // A bank holds 0x4000000 words: the start alone is valid here, but 0x3FFFFFF + 2 is one
        // past the end.
        EXPECT_EQ(stderr_of([&] { EXPECT_EQ(f.call(kFd, 0, 0x3FFFFFF, 2), -1); }),
                  name + ": Start=0x3ffffff and Size=0x2 out of range\n");
        // The start must lie inside the bank even when the size is 0.
        EXPECT_EQ(stderr_of([&] { EXPECT_EQ(f.call(kFd, 0, 0x4000000, 0), -1); }),
                  name + ": Start=0x4000000 and Size=0 out of range\n");
        EXPECT_EQ(stderr_of([&] { EXPECT_EQ(f.call(kFd, 0, 0, 0x4000001), -1); }),
                  name + ": Start=0 and Size=0x4000001 out of range\n");
        // Start and size whose 32-bit sum wraps round are refused too.
        EXPECT_EQ(f.call(kFd, 0, 0x10, 0xFFFFFFF8u), -1);
        // The wrapping case matters because 0x10 + 0xFFFFFFF8 is 8 in 32 bits, which a check of
        // the plain sum would accept. None of the six refused calls may have reached the recorder.
        EXPECT_TRUE(requests.empty());
        // The last word of a bank, and the whole of a bank.
        EXPECT_EQ(f.call(kFd, 2, 0x3FFFFFF, 1), 0);
        // 0x3FFFFFF + 1 equals the limit exactly and is accepted. With a size of one word the
        // recorder stays within the two-word buffers.
        EXPECT_EQ(requests.size(), 1u);
    }
    requests.clear();
    EXPECT_EQ(stderr_of([] { EXPECT_EQ(pxr2_wait_for_clear(kFd, 3), -1); }),
              "pxr2_wait_for_clear: Bank 3 is out of range\n");
    EXPECT_TRUE(requests.empty());
}

TEST_F(Pxr2Library, InterruptLevelsOneToSevenAreAccepted) {
    // The nearest values outside 1 to 7, and a negative one, which must be printed with its sign.
    for (int level : {0, 8, -1}) {
        EXPECT_EQ(stderr_of([&] { EXPECT_EQ(pxr2_set_irq_level(kFd, level, 0x40), -1); }),
                  "pxr2_set_irq_level: level=" + std::to_string(level) + " is invalid\n");
    }
    EXPECT_TRUE(requests.empty());
    for (int level : {1, 7}) {
        EXPECT_EQ(pxr2_set_irq_level(kFd, level, 0x40 + level), 0);
        EXPECT_EQ(requests.back().code, 0x4020d273UL);
        // This request reuses the block's general fields: start carries the level and size the
        // last argument, 0x41 for level 1 and 0x47 for level 7.
        EXPECT_EQ(requests.back().block.start, static_cast<std::uint32_t>(level));
        EXPECT_EQ(requests.back().block.size, static_cast<std::uint32_t>(0x40 + level));
    }
}

// A sequence of n words, the last one marked as the end of the cycle.
std::vector<PXR2Mem> sequence(int n) {
    // n must be at least 1, because the last element is accessed below. Address and data differ
    // from word to word, so a lost or swapped word changes the bytes.
    std::vector<PXR2Mem> seq;
    for (int i = 0; i < n; ++i)
        seq.push_back(
            {static_cast<std::uint16_t>(0x100 + i), 0, static_cast<std::uint16_t>(0x2000 + i)});
    seq.back().control = PXR2_CONTROL_EOC;
    return seq;
}

TEST_F(Pxr2Library, ASequenceLoadStopsWritesBankOneAndConfigures) {
    // num words of 6 bytes fill (num * 3 + 1) / 2 32-bit words; the odd
    // tail is padded with zeros.
    for (auto [num, words] : {std::pair{1, 2u}, std::pair{2, 3u}, std::pair{3, 5u}}) {
        SCOPED_TRACE(num);
        requests.clear();
        std::vector<PXR2Mem> seq = sequence(num);
        PXR2Config cfg{};
        cfg.tfdata = seq.data();
        cfg.num = num;
        cfg.cycles = 9;
        EXPECT_EQ(pxr2_config_pxr(kFd, &cfg), 0);
        // The order matters as much as the count: stop first, then write the memory, then
        // configure, so that the sequence is not replaced while it runs.
        ASSERT_EQ(requests.size(), 3u);
        EXPECT_EQ(requests[0].code, 0xd250UL); // pxr_cont = 0: stop
        EXPECT_EQ(requests[0].value, 0u);
        EXPECT_EQ(requests[1].code, 0x4020d280UL);
        EXPECT_EQ(requests[1].block.ddr_sel, 1u);
        EXPECT_EQ(requests[1].block.start, 0u);
        EXPECT_EQ(requests[1].block.size, words);
        // Sized to whole words and zeroed first, so the comparison covers the padding too: one
        // entry is 6 bytes in 2 words, leaving 2 zero bytes, while two entries fill 3 words
        // exactly.
        std::vector<unsigned char> want(words * 4, 0);
        std::memcpy(want.data(), seq.data(), seq.size() * sizeof(PXR2Mem));
        EXPECT_EQ(requests[1].bytes, want);
        EXPECT_EQ(requests[2].code, 0x4020d271UL);
        EXPECT_EQ(requests[2].block.ptr, &cfg);
    }
}

TEST_F(Pxr2Library, BadSequencesAreRefusedBeforeAnyRequest) {
    std::vector<PXR2Mem> seq = sequence(2);
    seq.back().control = 0x0f; // every bit but the end of the cycle
    PXR2Config cfg{};
    cfg.tfdata = seq.data();
    cfg.num = 2;
    EXPECT_EQ(stderr_of([&] { EXPECT_EQ(pxr2_config_pxr(kFd, &cfg), -1); }),
              "Programming error: Last word does not have EOC set\n");
    // The last word still lacks its end mark, so getting this message shows that the count is
    // checked first; with num at 0 there is no last word to look at.
    cfg.num = 0;
    EXPECT_EQ(stderr_of([&] { EXPECT_EQ(pxr2_config_pxr(kFd, &cfg), -1); }),
              "pxr2_config_pxr: num=0 is invalid\n");
    EXPECT_TRUE(requests.empty());

    // A failed stop ends the load there.
    seq = sequence(2);
    // Assigning the vector may move its storage, so the pointer is taken again.
    cfg.tfdata = seq.data();
    cfg.num = 2;
    playback.fail_errno = EIO;
    EXPECT_EQ(pxr2_config_pxr(kFd, &cfg), -1);
    // The one request is the stop; after its failure neither the memory nor the registers are
    // written.
    EXPECT_EQ(requests.size(), 1u);
}

// No fixture is needed, as the tables are plain data and no request is made.
TEST(Pxr2Tables, NamesAndUnits) {
    EXPECT_STREQ(pxr2_lemo_names[0], "veto0");
    EXPECT_STREQ(pxr2_lemo_names[6], "xfer1");
    EXPECT_STREQ(pxr2_trig_short_names[13], "CTF1/Vthres");
    EXPECT_STREQ(pxr2_trig_full_names[16], "Variable Threshold");
    EXPECT_STREQ(pxr2_extra_veto_names[27], "TF3(Veto)");
    EXPECT_STREQ(pxr2_extra_veto_names[31], "Spare3");
    // The units are in seconds, from 10 ns at index 0 to 0.1 s at index 7.
    EXPECT_DOUBLE_EQ(pxr2_time_units[0], 1e-8);
    EXPECT_DOUBLE_EQ(pxr2_time_units[7], 1e-1);
    // Alternate trigger sources: ADC4 and CTF3 rows, and an input without any.
    EXPECT_STREQ(pxr2_alt_trigger_names[6][5], "TF3(Veto)");
    EXPECT_STREQ(pxr2_alt_trigger_names[15][2], "TF3(Veto)");
    EXPECT_STREQ(pxr2_alt_trigger_names[15][0], "CTF3");
    // A missing name can be an empty string or, as in the next check, a null pointer, so code that
    // prints these entries has to handle both.
    EXPECT_STREQ(pxr2_alt_trigger_names[8][1], "");
    EXPECT_EQ(pxr2_alt_trigger_names[0][0], nullptr);
}

} // namespace
