// Run format, channel control and the settings check of one card against
// the board simulator: the words are checked in the simulator's registers,
// the geometry in the channels' Histogram records, and every refusal leaves
// the registers and the geometry as they were.

#include "klv3/card/kelvane3_chan_proc.h"
#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/control/kelvane3_format.h"
#include "klv3/setup/kelvane3_check.h"
#include "klv3/system/kelvane3.h"
#include "klv3sim_harness.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using ko_test::Klv3Sim;
using Words = std::vector<std::uint32_t>;

// Returned as a std::string, so comparing it with a literal compares the text and not two
// pointers.
std::string err() {
    return klv3_get_error_message();
}

const auto kHost = ko_test::fem_host_names({"127.0.0.1"});

// Channels are numbered 0..3, so kChans itself doubles as the first illegal channel number in the
// refusal tests.
constexpr int kChans = 4;
// Poked into a register before a call that must be refused; a write by that call would replace the
// pattern and show up in the comparison.
constexpr std::uint32_t kMark = 0xA5A5A5A5;
// Feature words: W0 nibble 6 the glitch detector (bit 3 with reset
// crosstalk), W1 nibble 2 trigger extra (bit 3 fine time), W2 nibble 1 the
// output format (3: time stamps).
constexpr std::uint32_t kGlitch = 0x01000000, kGlitchRstXtk = 0x09000000;
// Nibble 2 covers bits 8..11, so its bit 3 is bit 11 of the word, 0x800.
constexpr std::uint32_t kFineTime = 0x800;
constexpr std::uint32_t kTimeStamps = 0x30;
// A read that fails: the card answers fewer items than asked for.
const char *const kReadFault = "count 0";

// Each test calls open() itself, because the feature words differ from test to test and the case
// loops need a fresh card for each row. The members sim and path are shared by the helpers, which
// are meaningful after a successful open().
class Format : public ::testing::Test {
  protected:
    // Sets up card, board, connection, features and buffers in that order. The feature words have
    // to be on the board before klv3_features_unpack runs. A negative result means no usable path,
    // so callers assert on it before they touch Klv3Sys[path].
    int open(std::uint32_t w0 = 0, std::uint32_t w1 = 0, std::uint32_t w2 = 0) {
        // Closing all paths first lets a case loop call open() again without a connection left
        // over from the previous row.
        for (int p = 0; p < KLV3_NUM_PATHS; ++p) klv3_close(p, Klv3UnlinkNone);
        auto c = sim.card("c", "gen1", "port2=+1");
        // The format test expects registers 28 and 48 to read 0 on channels a call did not choose,
        // even after earlier rows wrote them, so the card has to start without old words.
        sim.ok("clear c");
        sim.board("c", 0x00001002, kChans, w0, w1, w2);
        path = klv3_config_tcp(kHost.data(), c.port1, 1, -1, 0, KelvaneReal);
        // A negative path would index outside Klv3Sys in the lines below.
        if (path < 0) return path;
        // ADD_FAILURE is used because the fatal ASSERT macros need a function that returns void.
        if (klv3_features_unpack(path, -1) != 0) ADD_FAILURE() << err();
        Klv3Sys[path].run_flags = 0;
        // The tests give a size without memory. The size decides the number of time frames: 1 <<
        // 20 with 4096 energy bins gives 1048576 / 4096 = 256.
        for (int ch = 0; ch < kChans; ++ch) klv3_set_data_buffer(path, ch, nullptr, 1u << 20);
        return path;
    }
    void TearDown() override {
        for (int p = 0; p < KLV3_NUM_PATHS; ++p) klv3_close(p, Klv3UnlinkNone);
    }
    // Reads through the simulator and not through the library, so the expectations do not depend
    // on the library's own register reads.
    Words reg(int chan, int offset, int n = 1) { return sim.regpeek("c", chan, 0, offset, n); }
    // Returns a reference into Klv3Sys: a test can overwrite fields through it, and a reference
    // kept across a library call shows the values after that call.
    Histogram &hist(int chan) { return Klv3Sys[path].histogram[chan]; }
    Klv3Sim sim;
    int path = -1;
};

// The format word, the geometry, the sub-frame word and the time frames of
// each request; the read-back from the registers gives the same shape.
TEST_F(Format, RunFormatWordGeometryAndTimeFrames) {
    // One request and its expected outcome: the inputs up to scaler_tf, then the word at offset
    // 28, the bins of the three axes and the returned number of time frames.
    struct Case {
        const char *name;
        int chan; // -1: every channel
        int aux1_mode, aux1_thres, aux2_cont, flags, aux2_mode, nbits_eng;
        std::uint32_t bufsiz;
        int run_flags, scaler_tf;
        std::uint32_t word;
        int eng, aux1, aux2, tf;
    };
    // The word holds 12 - nbits_eng from bit 21: 10 bits give 2u << 21 and 1024 bins. Time frames
    // are the buffer size over the product of the bins, as in 2^24 / (1024 * 32 * 64) = 8. They
    // are also capped at 2^(28 - bits): with 12 bits a buffer of 2^30 gives 2^16 and not 2^18, and
    // with 28 bits a buffer of 2^29 gives 1 and not 2.
    const Case cases[] = {
        {"defaults, every channel", -1, 0, 0, 0, 0, 0, 12, 1u << 20, 0, 0, 0, 4096, 1, 1, 256},
        {"frames limited by the bits", 1, 0, 0, 0, 0, 0, 12, 1u << 30, 0, 0, 0, 4096, 1, 1,
         1 << 16},
        {"lowest energy bits", 2, 0, 0, 0, 0, 0, 1, 64, 0, 0, 11u << 21, 2, 1, 1, 32},
        {"aux1 mode 100", 0, 100, 0, 0, 0, 0, 12, 1u << 20, 0, 0, 8, 4096, 1, 1, 256},
        {"aux1, aux2, flags 01 widen aux1", 3, 3, 0x155, 2, static_cast<int>(0x80000002u), 5, 10,
         1u << 24, 0, 0, 0x80000002u | 2u << 25 | 2u << 21 | 5u << 28 | 0x155u << 8 | 3u << 4, 1024,
         32, 64, 8},
        {"flags 11 do not widen aux1", 3, 3, 0, 0, 6, 0, 12, 1u << 20, 0, 0, 6u | 3u << 4, 4096, 16,
         1, 16},
        {"28 bits: one frame", 0, 8, 0, 1, 0, 0, 12, 1u << 29, 0, 0, 8u << 4 | 1u << 25, 4096, 4096,
         16, 1},
        {"run flag 4: scaler frames", 0, 0, 0, 0, 0, 0, 12, 1u << 20, 4, 10, 0, 4096, 1, 1, 10},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_GE(open(), 0) << err();
        // Set after open(), which resets run_flags to 0. The row with flag 4 takes its 10 frames
        // from total_scaler_num_tf where the buffer alone would give 256.
        Klv3Sys[path].run_flags = k.run_flags;
        Klv3Sys[path].total_scaler_num_tf = static_cast<std::uint32_t>(k.scaler_tf);
        // Replaces the default size from open(); it has to happen before the format call, which
        // derives the frames from it.
        for (int ch = 0; ch < kChans; ++ch) klv3_set_data_buffer(path, ch, nullptr, k.bufsiz);
        // The return value is the number of time frames on success, so a refusal shows up here as
        // a negative number.
        EXPECT_EQ(klv3_format_run(path, k.chan, k.aux1_mode, k.aux1_thres, k.aux2_cont, k.flags,
                                  k.aux2_mode, k.nbits_eng),
                  k.tf)
            << err();
        // Channel -1 stands for 0..3. The geometry is then checked on the last chosen channel,
        // while the registers are checked on all four.
        const int first = k.chan < 0 ? 0 : k.chan, last = k.chan < 0 ? kChans - 1 : k.chan;
        for (int ch = 0; ch < kChans; ++ch) {
            const bool chosen = ch >= first && ch <= last;
            EXPECT_EQ(reg(ch, 28), Words{chosen ? k.word : 0u}) << ch;
            // Offset 48 holds the sub-frame count. A run without sub-frames still writes 1 there,
            // and channels that were not chosen keep 0.
            EXPECT_EQ(reg(ch, 48), Words{chosen ? 1u : 0u}) << ch;
        }
        // A reference, so the expectations after klv3_read_format see what the read-back stored
        // and not a copy from before.
        const Histogram &h = hist(last);
        EXPECT_EQ(h.nbins_eng, k.eng);
        EXPECT_EQ(h.nbins_aux1, k.aux1);
        EXPECT_EQ(h.nbins_aux2, k.aux2);
        EXPECT_EQ(h.format_reg, k.word);
        // Mode 100 is stored as mode 0; what remains of it is bit 3 in the format word, the 8
        // expected in that row.
        EXPECT_EQ(h.aux1_mode, k.aux1_mode == 100 ? 0 : k.aux1_mode);
        EXPECT_EQ(h.aux2_mode, k.aux2_mode);

        // The geometry read back from the hardware is the same shape.
        hist(last).nbins_eng = hist(last).nbins_aux1 = hist(last).nbins_aux2 = 1;
        // The bins were just overwritten with 1, so the expected values can come back only if
        // klv3_read_format rebuilds them from the register word.
        int used = 0, eng = 0, aux1 = 0, aux2 = 0, tf = 0;
        ASSERT_EQ(klv3_read_format(path, last, 0, &used, &eng, &aux1, &aux2, &tf), 0) << err();
        EXPECT_EQ(used, kChans);
        EXPECT_EQ((std::vector{eng, aux1, aux2, tf}), (std::vector{k.eng, k.aux1, k.aux2, k.tf}));
        EXPECT_EQ(h.nbins_eng, k.eng);
        // For a power of two, __builtin_ctz gives its logarithm. With 1024, 32 and 64 bins the sum
        // is 10 + 5 + 6 = 21 bits.
        EXPECT_EQ(h.nbits_aux1 + h.nbits_aux2 + h.nbits_eng,
                  __builtin_ctz(k.eng) + __builtin_ctz(k.aux1) + __builtin_ctz(k.aux2));
    }
}

// Sub-frames: the aux1 axis times the sub-frames, the count at offset 48,
// and the checks that come with them.
TEST_F(Format, SubFrames) {
    // The time-stamp output format is needed here: without it klv3_format_sub_frames refuses a
    // request for 4 sub-frames.
    ASSERT_GE(open(0, 0, kTimeStamps), 0) << err();
    // Four sub-frames use four times the bins per frame, so 1048576 / (4096 * 4) leaves 64 time
    // frames.
    ASSERT_EQ(klv3_format_sub_frames(path, 1, 1, 77, 0, 12, 4, 3), 256 / 4) << err();
    // Just-good puts aux1 mode 15 at bit 4 and its threshold 77 at bit 8; bit 3 is set as well.
    EXPECT_EQ(reg(1, 28), Words{8u | 15u << 4 | 77u << 8});
    EXPECT_EQ(reg(1, 48), Words{4});
    // The axis has 4 bins, one per sub-frame; mode 15 adds no bins of its own.
    EXPECT_EQ(hist(1).nbins_aux1, 4);
    EXPECT_EQ(hist(1).num_sub_frames, 4);
    EXPECT_EQ(hist(1).ts_divide, 3);
    EXPECT_EQ(Klv3Sys[path].scaler_num_sub_frames, 4);

    // Read back: the sub-frames from offset 48, the time-stamp divider 1.
    hist(1).nbins_aux1 = 1;
    // The value 7 is used by neither call, so reading 1 afterwards shows that the read-back sets
    // the divider itself. The 3 given to the format call is not recovered.
    hist(1).ts_divide = 7;
    int aux1 = 0, tf = 0;
    // Outputs the caller does not want may be null.
    ASSERT_EQ(klv3_read_format(path, 1, 0, nullptr, nullptr, &aux1, nullptr, &tf), 0) << err();
    EXPECT_EQ(aux1, 4);
    EXPECT_EQ(tf, 64);
    EXPECT_EQ(hist(1).ts_divide, 1);

    // Without sub-frames, just-good is aux1 mode 15 alone.
    ASSERT_EQ(klv3_format_sub_frames(path, 2, 0, 0, 0, 12, 1, 0), 256) << err();
    // One sub-frame with just-good off and divider 0 is accepted and gives the plain word, with a
    // count of 1.
    EXPECT_EQ(reg(2, 28), Words{0});
    EXPECT_EQ(reg(2, 48), Words{1});
}

// Every refused request: its code and text, and neither the registers nor
// the geometry of the channel change.
TEST_F(Format, RefusedFormatsWriteNothing) {
    struct Case {
        const char *name;
        std::uint32_t w2;
        std::uint32_t bufsiz;
        // Takes the path as an argument because it is not known until open() has run for the row,
        // and lets each row choose its entry point.
        std::function<int(int)> call;
        int code;
        std::string text;
    };
    // Bad settings give -1, a bad channel -6 and a bad path -2. Each row breaks one rule: a buffer
    // of 1000, for instance, cannot hold one frame of 4096 bins. The aux1 threshold 1026 needs 11
    // bits, and its low 10 bits alone would be the valid but different threshold 2.
    const Case cases[] = {
        {"energy bits above 12", 0, 1u << 20,
         [](int p) { return klv3_format_run(p, 1, 0, 0, 0, 0, 0, 13); }, -1,
         "klv3_format_run: nbits_eng=13, expected 1..12"},
        {"energy bits below the minimum", 0, 1u << 20,
         [](int p) { return klv3_format_run(p, 1, 0, 0, 0, 0, 0, 0); }, -1,
         "klv3_format_run: nbits_eng=0, expected 1..12"},
        {"aux1 with sub-frames", 0, 1u << 20,
         [](int p) { return klv3_format_run_int(p, 1, 3, 0, 0, 0, 0, 12, 4, 1); }, -1,
         "klv3_format_run: Subframes modes is only possible with NO aux1 data, cannot do "
         "aux1_mode=3"},
        {"aux2 with sub-frames", 0, 1u << 20,
         [](int p) { return klv3_format_run_int(p, 1, 15, 0, 2, 0, 0, 12, 4, 1); }, -1,
         "klv3_format_run: Subframes modes is only possible with NO aux1 data, cannot do "
         "aux2_cont=2"},
        {"sub-frames without a divider", 0, 1u << 20,
         [](int p) { return klv3_format_run_int(p, 1, 0, 0, 0, 0, 0, 12, 4, 0); }, -1,
         "klv3_format_run: Subframes modes requires ts_dive>= 1, not 0"},
        {"sub-frames without time stamps", 0, 1u << 20,
         [](int p) { return klv3_format_sub_frames(p, 1, 1, 0, 0, 12, 4, 1); }, -1,
         "klv3_format_sub_frames: Called on firmware which does not support outputing time "
         "stamps"},
        {"frame bigger than the buffer", 0, 1000,
         [](int p) { return klv3_format_run(p, 1, 0, 0, 0, 0, 0, 12); }, -1,
         "klv3_format_run: Requested time frame (nbits_eng=12, nbits_aux1=0, nbits_aux=0) is "
         "too big from buffer size 1000"},
        {"no buffer", 0, 0, [](int p) { return klv3_format_run(p, 1, 0, 0, 0, 0, 0, 8); }, -1,
         "klv3_format_run: Requested time frame (nbits_eng=8, nbits_aux1=0, nbits_aux=0) is too "
         "big from buffer size 0"},
        {"bad ADC-bit code", 0, 1u << 20,
         [](int p) { return klv3_format_run(p, 1, 0, 0, 8, 0, 0, 12); }, -1,
         "klv3_format_run: aux2 content 8 is outside 0..7"},
        {"bad aux1 mode", 0, 1u << 20,
         [](int p) { return klv3_format_run(p, 1, 16, 0, 0, 0, 0, 12); }, -1,
         "klv3_format_run: aux1 mode 16 is outside 0..15"},
        // The good-grade threshold is the aux1 threshold's 10 bits.
        {"aux1 threshold past its bits", 0, 1u << 20,
         [](int p) { return klv3_format_run(p, 1, 12, 1026, 0, 0, 0, 12); }, -1,
         "klv3_format_run: aux1 threshold 1026 is outside 0..1023"},
        {"channel out of range", 0, 1u << 20,
         [](int p) { return klv3_format_run(p, kChans, 0, 0, 0, 0, 0, 12); }, -6,
         "klv3_resolve_path: chan=4 out of range 0..3"},
        {"invalid path", 0, 1u << 20,
         [](int) { return klv3_format_run(KLV3_NUM_PATHS, 1, 0, 0, 0, 0, 0, 12); }, -2,
         "klv3_format_run: invalid path 34"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_GE(open(0, 0, k.w2), 0) << err();
        for (int ch = 0; ch < kChans; ++ch) {
            // A row's buffer size has to replace the default from open() before the call, since
            // two of the refusals depend on it.
            klv3_set_data_buffer(path, ch, nullptr, k.bufsiz);
            // All channels are marked, not just the requested one, so a write to a wrong channel
            // is noticed too.
            sim.regpoke("c", ch, 0, 28, {kMark});
            sim.regpoke("c", ch, 0, 48, {kMark});
        }
        // A copy and not a reference, because it has to keep the values from before the call.
        const Histogram before = hist(1);
        EXPECT_EQ(k.call(path), k.code);
        // Read directly after the call, before another library call can set a new message.
        EXPECT_EQ(err(), k.text);
        for (int ch = 0; ch < kChans; ++ch) {
            EXPECT_EQ(reg(ch, 28), Words{kMark}) << ch;
            EXPECT_EQ(reg(ch, 48), Words{kMark}) << ch;
        }
        // The stored geometry must stay in step with the registers: if a refused call changed it,
        // the library would describe a format the card does not have.
        EXPECT_EQ(hist(1).nbins_eng, before.nbins_eng);
        EXPECT_EQ(hist(1).nbins_aux1, before.nbins_aux1);
        EXPECT_EQ(hist(1).format_reg, before.format_reg);
    }
}

// Read-back of words the library did not write: a damaged energy field is
// refused, diagnostic histograms do not exist here, every channel answers
// for the last, and a failing read names itself.
TEST_F(Format, ReadFormatRefusalsAndEveryChannel) {
    ASSERT_GE(open(), 0) << err();
    // The energy field holds 12 minus the bits, so 13 decodes to 12 - 13 = -1.
    sim.regpoke("c", 0, 0, 28, {13u << 21});
    int eng = 7, aux1 = 7, aux2 = 7, tf = 7;
    EXPECT_EQ(klv3_read_format(path, 0, 0, nullptr, &eng, &aux1, &aux2, &tf), -1);
    EXPECT_EQ(err(), "klv3_read_format: Chan 0: format word 0x01A00000 gives nbits_eng=-1, "
                     "expected 1..12");
    // The 7 set beforehand is still there: a refused word leaves this output alone.
    EXPECT_EQ(eng, 7);

    // Field 4 decodes to 12 - 4 = 8 energy bits, a valid word. The refusal comes from the third
    // argument, 1, which asks for the diagnostic histograms, whose buffer size is 0.
    sim.regpoke("c", 1, 0, 28, {4u << 21});
    EXPECT_EQ(klv3_read_format(path, 1, 1, nullptr, &eng, &aux1, &aux2, &tf), -1);
    // Unlike the damaged word above, this refusal does clear the bin outputs.
    EXPECT_EQ((std::vector{eng, aux1, aux2}), (std::vector{0, 0, 0}));
    EXPECT_EQ(err(), "klv3_read_format: Requested time frame (nbits_eng=8, nbits_aux1=0, "
                     "nbits_aux=0) is too big from buffer size 0");

    // Every channel: the outputs are the last channel's.
    sim.regpoke("c", 0, 0, 28, {0});
    // Channel 0 was given a valid word again first, since its damaged one would make the read of
    // all channels fail. Field 2 on channel 3 means 10 bits, so 1024 bins and 1048576 / 1024 =
    // 1024 frames.
    sim.regpoke("c", 3, 0, 28, {2u << 21});
    int used = 0;
    ASSERT_EQ(klv3_read_format(path, -1, 0, &used, &eng, &aux1, &aux2, &tf), 0) << err();
    EXPECT_EQ(eng, 1024);
    EXPECT_EQ(tf, 1024);
    EXPECT_EQ(used, kChans);
    // The geometry is stored for each channel, although the outputs describe the last one: channel
    // 1 still holds field 4, hence 256 bins.
    EXPECT_EQ(hist(0).nbins_eng, 4096);
    EXPECT_EQ(hist(1).nbins_eng, 256);

    // The number counts requests from here on, so 1 makes the next read fail.
    sim.fault("c", 1, kReadFault);
    EXPECT_LT(klv3_read_format(path, 2, 0, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    // rfind with position 0 tests for a prefix. The text after the two function names comes from
    // the failing read and is left open.
    EXPECT_EQ(err().rfind("klv3_read_format: klv3_read_reg: ", 0), 0u) << err();
    EXPECT_EQ(klv3_read_format(-1, 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr), -2);
    EXPECT_EQ(err(), "klv3_read_format: invalid path -1");
}

// Channel control: the explicit copy and the good-grade mode, control 2
// without a copy, the averaging length and the raw words.
TEST_F(Format, ChannelControlAndRawWords) {
    ASSERT_GE(open(), 0) << err();
    ASSERT_EQ(klv3_set_chan_cont(path, -1, 0x03018000), 0) << err();
    // Has to follow the call for all channels, which would otherwise overwrite the word of channel
    // 2.
    ASSERT_EQ(klv3_set_chan_cont(path, 2, 0x00010000), 0) << err();
    for (int ch = 0; ch < kChans; ++ch) {
        const std::uint32_t want = ch == 2 ? 0x00010000 : 0x03018000;
        EXPECT_EQ(reg(ch, 2), Words{want}) << ch;
        EXPECT_EQ(Klv3Sys[path].explicit_chan_cont[ch], want) << ch;
        // The mode is in bits 15 and 16: 0x03018000 gives 3 and 0x00010000 gives 2.
        EXPECT_EQ(hist(ch).good_grade_mode, ch == 2 ? 2 : 3) << ch;
        std::uint32_t got = 0;
        ASSERT_EQ(klv3_get_chan_cont(path, ch, &got), 0) << err();
        EXPECT_EQ(got, want);
    }
    // Bits 24 and 25 hold 3 on channel 0 and 0 on channel 2; the results fit 128 << 3 = 1024 and
    // 128 << 0 = 128.
    EXPECT_EQ(klv3_get_max_ave(path, 0), 1024);
    EXPECT_EQ(klv3_get_max_ave(path, 2), 128);

    ASSERT_EQ(klv3_set_chan_cont2(path, 1, 0xCAFE), 0) << err();
    EXPECT_EQ(reg(1, 56), Words{0xCAFE});
    // The explicit copy belongs to the first control word, which klv3_check_settings later
    // compares with the register, so control 2 must not replace it.
    EXPECT_EQ(Klv3Sys[path].explicit_chan_cont[1], 0x03018000u);

    // A raw word goes out unchanged and without the checks of klv3_format_run.
    ASSERT_EQ(klv3_set_format_reg(path, -1, 0x12345670), 0) << err();
    for (int ch = 0; ch < kChans; ++ch) EXPECT_EQ(reg(ch, 28), Words{0x12345670}) << ch;
    int mode = 0, thres = 0;
    ASSERT_EQ(klv3_get_aux1_mode(path, 3, &mode, &thres), 0) << err();
    EXPECT_EQ(mode, 7);
    // The threshold is the 10 bits from bit 8: 0x12345670 >> 8 is 0x123456, and its low 10 bits
    // are 0x056. The mode 7 is the nibble just below.
    EXPECT_EQ(thres, 0x056);
    ASSERT_EQ(klv3_set_num_sub_frames_reg(path, 3, 9), 0) << err();
    std::uint32_t w = 0;
    ASSERT_EQ(klv3_get_num_sub_frames_reg(path, 3, &w), 0) << err();
    EXPECT_EQ(w, 9u);
    ASSERT_EQ(klv3_get_format_reg(path, 0, &w), 0) << err();
    EXPECT_EQ(w, 0x12345670u);

    // Refusals leave the words alone.
    sim.regpoke("c", 0, 0, 2, {kMark});
    // These setters answer -1 for a bad channel, where klv3_format_run answers -6, so callers
    // cannot rely on one code for it.
    EXPECT_EQ(klv3_set_chan_cont(path, kChans, 1), -1);
    EXPECT_EQ(err(), "klv3_set_chan_cont: illegal channel specified (4)");
    EXPECT_EQ(klv3_set_chan_cont2(path, kChans, 1), -1);
    EXPECT_EQ(err(), "klv3_set_chan_cont2: illegal channel specified (4)");
    EXPECT_EQ(klv3_set_chan_cont(KLV3_NUM_PATHS, 0, 1), -2);
    EXPECT_EQ(err(), "klv3_set_chan_cont: invalid path 34");
    EXPECT_EQ(klv3_get_max_ave(-1, 0), -2);
    EXPECT_EQ(err(), "klv3_get_max_ave: invalid path -1");
    EXPECT_EQ(reg(0, 2), Words{kMark});
    sim.fault("c", 1, kReadFault);
    // The function returns a length, so a failed read has to come back as a negative number to be
    // told apart.
    EXPECT_EQ(klv3_get_max_ave(path, 0), -1);
    EXPECT_EQ(err().rfind("klv3_get_max_ave: klv3_read_reg: ", 0), 0u) << err();
    sim.fault("c", 1, kReadFault);
    EXPECT_LT(klv3_get_aux1_mode(path, 0, &mode, nullptr), 0);
    EXPECT_EQ(err().rfind("klv3_get_aux1_mode: klv3_read_reg: ", 0), 0u) << err();
}

// The settings check: warnings counted, the note not, and the width-time
// table's hard errors.
TEST_F(Format, SettingsCheck) {
    // The constants belong to three registers: the two table bits are in the channel control,
    // kEnable and kGlobal in the glitch word, and the two masks in the servo word.
    constexpr std::uint32_t kWidthLut = 1u << 18, kFineLut = 1u << 27;
    constexpr std::uint32_t kEnable = 1, kGlobal = 1u << 25;
    constexpr std::uint32_t kMaskGlitch = 1u << 30, kMaskGlobal = 1u << 24;
    Words identity(256), zero(256, 0), coarse(256);
    for (std::uint32_t i = 0; i < 256; ++i) {
        // The low nibble repeats the index, which the check reports as pass width only. The
        // constant 0x30 above it shows that higher bits do not hide this.
        identity[i] = 0x30 | (i & 15);
        // Shifted by one, so entry 0 is 1 and entry 15 is 0: neither all zero nor a plain copy of
        // the width.
        coarse[i] = (i + 1) & 15;
    }
    // The wanted result is a count of warnings, or a negative code for a hard error. An empty text
    // means the check must leave the error message alone.
    struct Case {
        const char *name;
        std::uint32_t w0, w1;
        std::uint32_t cont;    // set explicitly
        std::uint32_t cont_hw; // then found in the register
        Words width_time;
        std::uint32_t glitch_a, rst_xtk, servo_a;
        int want;
        std::string text;
    };
    // Warnings add up. In "both, and control changed" the servo masks a glitch detector that is
    // off, global is on without its servo mask, and the control went from 1 to 0: three in all.
    // The two reset crosstalk rows use the same registers and differ in the feature word, which
    // turns 0 warnings into 1.
    const Case cases[] = {
        {"unchanged, nothing to check", 0, 0, 5, 5, {}, kEnable | kGlobal, 0, 0, 0, ""},
        {"control changed since set", 0, 0, 5, 6, {}, 0, 0, 0, 1, ""},
        {"width-time table all zero", 0, kFineTime, kWidthLut, kWidthLut, zero, 0, 0, 0, -1,
         "klv3_check_settings: ERROR: chan 1, requires width_time LUT, but reads all zero"},
        {"fine time with a pass-width table", 0, kFineTime, kWidthLut | kFineLut,
         kWidthLut | kFineLut, identity, 0, 0, 0, -1,
         "klv3_check_settings: ERROR: chan 1, requires width_time LUT to use fine_time, but "
         "reads pass width only"},
        {"pass-width table without fine time", 0, kFineTime, kWidthLut, kWidthLut, identity, 0, 0,
         0, 0, ""},
        {"fine-time table", 0, kFineTime, kWidthLut | kFineLut, kWidthLut | kFineLut, coarse, 0, 0,
         0, 0, ""},
        {"no table needed without fine time", 0, 0, kWidthLut, kWidthLut, zero, 0, 0, 0, 0, ""},
        {"glitch on, no servo mask: a note", kGlitch, 0, 0, 0, {}, kEnable, 0, 0, 0, ""},
        {"servo masks a disabled glitch detector", kGlitch, 0, 0, 0, {}, 0, 0, kMaskGlitch, 1, ""},
        {"servo masks global glitch without global",
         kGlitch,
         0,
         0,
         0,
         {},
         kEnable,
         0,
         kMaskGlitch | kMaskGlobal,
         1,
         ""},
        {"global without the servo mask",
         kGlitch,
         0,
         0,
         0,
         {},
         kEnable | kGlobal,
         0,
         kMaskGlitch,
         1,
         ""},
        {"both, and control changed", kGlitch, 0, 1, 0, {}, kGlobal, 0, kMaskGlitch, 3, ""},
        {"reset crosstalk counts as global",
         kGlitchRstXtk,
         0,
         0,
         0,
         {},
         kEnable,
         1u << 16,
         kMaskGlitch | kMaskGlobal,
         0,
         ""},
        {"reset crosstalk ignored without the feature",
         kGlitch,
         0,
         0,
         0,
         {},
         kEnable,
         1u << 16,
         kMaskGlitch | kMaskGlobal,
         1,
         ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_GE(open(k.w0, k.w1), 0) << err();
        ASSERT_EQ(klv3_set_chan_cont(path, 1, k.cont), 0) << err();
        // Poked behind the library's back after the set call, so the explicit copy keeps cont
        // while the register holds cont_hw. In the other order the set call would overwrite the
        // difference.
        sim.regpoke("c", 1, 0, 2, {k.cont_hw});
        if (!k.width_time.empty()) sim.regpoke("c", 1, 11, 0, k.width_time);
        ASSERT_EQ(klv3_set_glitch(path, 1, k.glitch_a, 0), 0) << err();
        ASSERT_EQ(klv3_set_rst_xtk(path, 1, k.rst_xtk), 0) << err();
        ASSERT_EQ(klv3_set_servo(path, 1, k.servo_a, 0, 0), 0) << err();
        // Plants a known message, so the test can tell that warnings and notes do not set one.
        klv3::set_error("before");
        EXPECT_EQ(klv3_check_settings(path, 1), k.want);
        EXPECT_EQ(err(), k.text.empty() ? "before" : k.text);
    }

    // Every channel: the sum, and the first hard error ends it.
    ASSERT_GE(open(kGlitch), 0) << err();
    ASSERT_EQ(klv3_set_servo(path, -1, kMaskGlitch, 0, 0), 0) << err();
    // The glitch feature is present but disabled, and the servo mask is on for all channels, so
    // each contributes one warning.
    EXPECT_EQ(klv3_check_settings(path, -1), kChans);
    sim.fault("c", 1, kReadFault); // channel 0's control word
    // A read error gives a negative code and not the sum of the warnings so far.
    EXPECT_LT(klv3_check_settings(path, -1), 0);
    // An invalid path is -1 here, where most other calls in these tests give -2; the bad channel
    // below is -6 again.
    EXPECT_EQ(klv3_check_settings(KLV3_NUM_PATHS, 0), -1);
    EXPECT_EQ(err(), "klv3_check_settings: invalid path 34");
    EXPECT_EQ(klv3_check_settings(path, kChans), -6);
}

} // namespace
