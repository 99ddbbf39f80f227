// Firmware features: decoding of revision and feature words, the
// capability predicates in their three argument forms, the look-up memory
// rules and the name tables.  The records are filled on a hardware-free
// system, so no card is needed.

#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/system/kelvane3.h"

#include <gtest/gtest.h>

#include <functional>
#include <span>
#include <string>

namespace {

// Returns the message as a string of its own, so text taken for a comparison does not change when
// a later library call sets another message.
std::string err() {
    return klv3_get_error_message();
}

// Builds a record straight from a revision and three feature words, without any card. The record
// starts value-initialised, so nothing carries over from an earlier decode. The tests below use it
// to give a simulated card whatever features a case needs.
Kelvane3_features decode(unsigned rev, unsigned w0, unsigned w1, unsigned w2) {
    const unsigned w[3] = {w0, w1, w2};
    Kelvane3_features f{};
    klv3_features_decode(rev, w, f);
    return f;
}

// Checks the decoder in three steps: one realistic set of words, then a pattern that tells all 24
// nibbles apart, then the values derived from the revision and from single nibbles. In the first
// call trigger_b is the lowest nibble of 0x80C and trigger_extra its third, so they read 0xC and
// 8.
TEST(Features, WordsDecodeIntoTheRecord) {
    Kelvane3_features f = decode(0x00001005, 0x00001000, 0x0000080C, 0x00004030);
    EXPECT_EQ(f.generation, KelvaneGen3);
    EXPECT_EQ(f.inl_corr, 1);
    EXPECT_EQ(f.nbits_frac_be, 2);
    EXPECT_EQ(f.trigger_b, 0xC);
    EXPECT_EQ(f.trigger_extra, 8);
    EXPECT_EQ(f.output_format, 3);
    EXPECT_EQ(f.format_details_b, 4);
    EXPECT_EQ(f.farm_mode, 1);
    EXPECT_EQ(f.soft_scalers, 1);
    EXPECT_EQ(f.ack_eof, 1);
    EXPECT_EQ(f.num_scope_dma, 2);
    EXPECT_EQ(f.max_real_dma_stream, 7);

    // Every nibble lands in its own field.
    f = decode(0, 0x87654321, 0xFEDCBA98, 0x13579BDF);
    // The order of this list is the bit layout under test: eight fields per word, lowest nibble
    // first, words 0 to 2 in turn. Moving an entry would compare a field with another field's
    // nibble.
    const char got[24] = {
        f.test_data_source, f.real_data_source, f.data_mux,         f.inl_corr,
        f.reset_detector,   f.reset_corr,       f.glitch_detect,    f.glitch_pad,
        f.trigger_b,        f.trigger_c,        f.trigger_extra,    f.calibrator,
        f.neighbour_events, f.servo_base,       f.servo_details,    f.run_ave,
        f.lead_tail_corr,   f.output_format,    f.format_details_a, f.format_details_b,
        f.global_reset,     f.timing_source,    f.timing_generator, f.scope_mode};
    const unsigned w[3] = {0x87654321, 0xFEDCBA98, 0x13579BDF};
    // Field i sits in word i / 8 at bit 4 * (i % 8). For i = 13, servo_base, that is word 1
    // shifted right by 20, and 0xFEDCBA98 gives 0xD there. The index is streamed so that a failure
    // names the field.
    for (int i = 0; i < 24; ++i) EXPECT_EQ(got[i], (w[i / 8] >> (4 * (i % 8))) & 15) << i;

    // Each row pins values that are computed rather than copied. The major number is the revision
    // shifted right by 12, so 0x00021000 gives 33, the one row with send mode 1. The fourth nibble
    // of w0 is inl_corr, and 5 there gives 4 fraction bits instead of 2. The second nibble of w2
    // is the output format: 1 and 8 mean farm mode here, 0 and 4 do not.
    const struct {
        unsigned rev, w0, w2;
        KelvaneGeneration gen;
        int farm, ack_eof, frac, playback, send_mode, min_nbits;
    } cases[] = {
        {0x00000001, 0x0000, 0x0040, KelvaneGen3, 0, 0, 2, 2, 0, 1},    // format 4
        {0x00000001, 0x0000, 0x0080, KelvaneGen3, 1, 0, 2, 2, 0, 1},    // format 8
        {0x00000001, 0x5000, 0x5010, KelvaneGen3, 1, 2, 4, 2, 0, 1},    // format 1, ack bits
        {0x00010000, 0x0002, 0x0000, KelvaneGen3V7, 0, 0, 2, 12, 0, 1}, // 12 playback streams
        {0x00010000, 0x0001, 0x0000, KelvaneGen3V7, 0, 0, 2, 16, 0, 1},
        {0x00020000, 0x0000, 0x0040, KelvaneGen3Mini, 0, 0, 2, 2, 0, 3}, // major 32
        {0x00021000, 0x0000, 0x0040, KelvaneGen3Mini, 0, 0, 2, 2, 1, 3}, // major 33
        {0x00050000, 0x0002, 0x0000, KelvaneGen4, 0, 0, 2, 12, 0, 1},
    };
    // Word 1 stays 0 throughout because no value checked here is expected to depend on it. Soft
    // scalers are compared with the farm column, since the two go together in every row.
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.rev << " " << c.w0 << " " << c.w2);
        f = decode(c.rev, c.w0, 0, c.w2);
        EXPECT_EQ(f.generation, c.gen);
        EXPECT_EQ(f.farm_mode, c.farm);
        EXPECT_EQ(f.soft_scalers, c.farm);
        EXPECT_EQ(f.ack_eof, c.ack_eof);
        EXPECT_EQ(f.nbits_frac_be, c.frac);
        EXPECT_EQ(f.num_playback_streams, c.playback);
        EXPECT_EQ(f.klv3m_send_mode, c.send_mode);
        EXPECT_EQ(f.min_nbits_eng, c.min_nbits);
    }
}

// A node of two dummy cards (4 channels each) whose features the test sets.
class Predicates : public ::testing::Test {
  protected:
    // Nothing is unpacked from hardware, so each test must write the records it relies on before
    // it calls a predicate. The assertions stop the test early, because the helpers below index
    // the system table with this path.
    void SetUp() override {
        node = klv3_config_tcp(nullptr, 0, 2, -1, 0, KelvaneDummy3);
        ASSERT_GE(node, 0) << err();
        ASSERT_EQ(klv3_features_unpack(node, -1), 0) << err();
    }
    void TearDown() override { klv3_close(node, Klv3UnlinkNone); }
    // Goes from the node to the sub-path of card k and returns a reference, so an assignment
    // changes the library's own record at once. The node keeps a separate record, which has to be
    // set on its own.
    Kelvane3_features &card(int k) { return Klv3Sys[Klv3Sys[node].sub_path[k]].features; }
    int node = -1;
};

// With four channels per card, channels 0 to 3 are answered from card 0 and 4 to 7 from card 1, so
// channel 8 and card 2 are the first ones out of range. The two cards differ in their run average,
// servo and trigger nibbles, which shows which record a call has read.
TEST_F(Predicates, CardChannelAndAllChannelForms) {
    card(0) = decode(0x1000, 0x0B000000, 0xF0000E0C, 0x00021031); // format 3, farm
    card(1) = decode(0x1000, 0x01000000, 0x08000804, 0x00000031);
    // Some calls take only the path and no card or channel, such as the soft scaler query, so the
    // node's own record is filled too.
    Klv3Sys[node].features = card(0);
    // The start value 99 is neither of the expected results, so the checks after the loop prove
    // that the glitch call wrote both outputs.
    int min_thres = 99, rst = 99;
    // Failure codes differ between functions: a bad card gives -1 or -3 and a bad channel -1 or
    // -6, so callers should test for a negative value. The all-channel form ANDs the answers bit
    // by bit, starting from 1. Ringing answers 3 for channel 0 but 1 for all, and dual diff is 1
    // on channel 2 but 0 for all.
    const struct {
        const char *what;
        int expect;
        std::function<int()> call;
    } cases[] = {
        {"glitch card 0", 3, [&] { return klv3_has_glitch_det(node, 0, &min_thres, &rst); }},
        {"ipxr card 0", 0, [&] { return klv3_has_ipxr(node, 0); }},
        {"lead corr card 0", 1, [&] { return klv3_has_lead_corr(node, 0); }},
        {"scope alt0 card 0", 0, [&] { return klv3_has_scope_dig_alt0(node, 0); }},
        {"xtk card 1", 0, [&] { return klv3_get_xtk_corr(node, 1); }},
        {"generation card 2", -1, [&] { return klv3_get_generation(node, 2); }},
        {"scope dma card 1", 2, [&] { return klv3_get_num_scope_dma(node, 1); }},
        {"ipxr card 2", -3, [&] { return klv3_has_ipxr(node, 2); }},
        {"trigger c chan 5", 0, [&] { return klv3_has_trigger_c(node, 5); }},
        {"fine run ave chan 0", 1, [&] { return klv3_has_fine_run_ave_len(node, 0); }},
        {"max run ave chan 0", 4096, [&] { return klv3_max_run_ave_len(node, 0); }},
        {"max run ave chan 4", 1024, [&] { return klv3_max_run_ave_len(node, 4); }},
        {"bi-linear chan 0", 0, [&] { return klv3_has_servo_bi_linear_time(node, 0); }},
        {"bi-linear chan 4", 1, [&] { return klv3_has_servo_bi_linear_time(node, 4); }},
        {"pre-time chan 8", -6, [&] { return klv3_has_servo_reset_pre_time(node, 8); }},
        {"trigger c chan 8", -1, [&] { return klv3_has_trigger_c(node, 8); }},
        {"ringing all", 3 & 3 & 1, [&] { return klv3_get_ringing_sub(node, -1); }},
        {"ringing chan 0", 3, [&] { return klv3_get_ringing_sub(node, 0); }},
        {"ringing chan 9", -6, [&] { return klv3_get_ringing_sub(node, 9); }},
        {"dual diff all", 0, [&] { return klv3_has_dual_diff_trig(node, -1); }},
        {"dual diff chan 2", 1, [&] { return klv3_has_dual_diff_trig(node, 2); }},
        {"fine time all", 1, [&] { return klv3_has_fine_time(node, -1); }},
        {"variable cfd all", 0, [&] { return klv3_has_varaiable_width_cfd(node, -1); }},
        {"roi chan 0 (farm)", 2, [&] { return klv3_has_roi(node, 0); }},
        {"roi all", 2 & 1 & 0, [&] { return klv3_has_roi(node, -1); }},
        {"soft scalers", 1, [&] { return klv3_get_has_soft_scalers(node); }},
        {"64-bit frames", 0, [&] { return klv3_has_64bit_time_frame(node); }},
        {"nbits adc 5", 12, [&] { return klv3_nbits_adc(node, 5); }},
        {"nbits adc 8", -1, [&] { return klv3_nbits_adc(node, 8); }},
        {"nbits aux1 8", 12, [&] { return klv3_nbits_aux1(node, 8); }},
        {"nbits aux1 16", -1, [&] { return klv3_nbits_aux1(node, 16); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.expect);
    }
    EXPECT_EQ(min_thres, -1023);
    EXPECT_EQ(rst, 1);
    // Here -1 is an illegal card and does not mean all cards, unlike the channel argument of the
    // predicates above. Each failing call is made again right before its message is read, because
    // later rows of the table may have replaced the text.
    EXPECT_EQ(klv3_get_generation(node, -1), -1);
    EXPECT_EQ(err(), "klv3_get_generation: illegal card specified (-1)");
    EXPECT_EQ(klv3_nbits_aux1(node, 16), -1);
    EXPECT_EQ(err(), "klv3_nbits_aux1: called bad aux1_mode=16");
    EXPECT_EQ(klv3_nbits_adc(node, -1), -1);
    EXPECT_EQ(err(), "klv3_nbits_adc: called bad adc_cont=-1");

    // Every channel of a farm-mode system answers 2: the AND with the start
    // value 1 is 0.
    card(1) = card(0);
    EXPECT_EQ(klv3_has_roi(node, -1), 0);
    Kelvane3_features copy{};
    // Card 1 was just made equal to card 0, so the copy must show the glitch nibble 0xB that card
    // 0 was given.
    EXPECT_EQ(klv3_get_features(node, 1, &copy), 0);
    EXPECT_EQ(copy.glitch_detect, card(0).glitch_detect);

    int sep_offset = 0, sep_max = 0, lo = 0, hi = 0;
    // Only the node's record is changed here, not the cards', and the results follow it, so these
    // two parameter calls read the node's record. Trigger_b 2 gives a separation offset of 1 and
    // trigger_b 0 an offset of 3.
    Klv3Sys[node].features.trigger_b = 2;
    EXPECT_EQ(klv3_trigger_b_get_diff_params(node, &sep_offset, &sep_max), 0);
    EXPECT_EQ(sep_offset, 1);
    EXPECT_EQ(sep_max, 31);
    Klv3Sys[node].features.trigger_b = 0;
    // The second output may be null when the caller wants the offset alone.
    EXPECT_EQ(klv3_trigger_b_get_diff_params(node, &sep_offset, nullptr), 0);
    EXPECT_EQ(sep_offset, 3);
    EXPECT_EQ(klv3_trigger_b_get_ringing_params(node, &lo, &hi), 0);
    EXPECT_EQ(lo, 3);
    EXPECT_EQ(hi, 34);
}

TEST_F(Predicates, LookUpMemoryRules) {
    // (output format, format_details_b, lead_tail_corr, trigger_extra,
    // neighbour_events, test_data_source, servo_base, format_details_a)
    struct Fw {
        // The initialisers in the table below are positional, so the member order must match them.
        // Each value has to stay within 0 to 15, or it would spill into the neighbouring nibble
        // when it is shifted into place.
        int of, fdb, ltc, tx, ne, tds, sb, fda;
    };
    // Packs the fields back into the nibble positions that the decoder reads and stores the result
    // on card 0 only. Format 3 with format_details_b 8 becomes word 2 = 0x8030, for example. The
    // queries must therefore use a channel from 0 to 3.
    auto set = [&](const Fw &w) {
        card(0) = decode(0x1000, static_cast<unsigned>(w.tds),
                         static_cast<unsigned>(w.tx << 8 | w.ne << 16 | w.sb << 20),
                         static_cast<unsigned>(w.ltc | w.of << 4 | w.fda << 8 | w.fdb << 12));
    };
    // The three answers are independent, so a size alone does not show that a memory exists:
    // region 6 without servo_base reports 512 entries but has 0. Presence is not always 0 or 1
    // either, as region 10 returns lead_tail_corr values 3 and 2. A soft table can stand in where
    // the memory is absent, as in region 4 for format 3 with details 8.
    const struct {
        Fw fw;
        int region;
        int has, size, soft;
    } cases[] = {
        {{0, 0, 0, 0, 0, 0, 0, 0}, 0, -1, 64, 0},   {{0, 0, 0, 0, 0, 4, 0, 0}, 1, 1, 0, 0},
        {{0, 0, 0, 0, 0, 3, 0, 0}, 1, 0, 0, 0},     {{2, 0, 0, 0, 0, 0, 0, 0}, 3, 1, 1024, 0},
        {{0, 0, 0, 0, 0, 0, 0, 0}, 4, 1, 4096, 0},  {{4, 8, 0, 0, 0, 0, 0, 0}, 4, 0, 0, 0},
        {{3, 8, 0, 0, 0, 0, 0, 0}, 4, 0, 4096, 1},  {{3, 0, 2, 0, 0, 0, 0, 0}, 5, 1, 8192, 0},
        {{2, 0, 0, 0, 0, 0, 0, 0}, 5, 0, 1024, 1},  {{1, 0, 0, 0, 0, 0, 1, 0}, 6, 1, 512, 0},
        {{1, 0, 0, 0, 0, 0, 0, 0}, 6, 0, 512, 0},   {{4, 0, 0, 0, 0, 0, 0, 0}, 7, 1, 2048, 0},
        {{8, 0, 0, 0, 0, 0, 0, 0}, 7, 0, 0, 1},     {{1, 0, 0, 0, 0, 0, 0, 8}, 8, 1, 4096, 0},
        {{1, 0, 0, 0, 0, 0, 0, 4}, 8, 0, 4096, 0},  {{2, 0, 0, 0, 0, 0, 0, 12}, 8, 0, 4096, 1},
        {{3, 0, 3, 0, 0, 0, 0, 0}, 10, 3, 8192, 0}, {{3, 0, 2, 0, 0, 0, 0, 0}, 10, 2, 0, 0},
        {{2, 0, 1, 0, 0, 0, 0, 0}, 10, 0, 1024, 1}, {{0, 0, 0, 8, 0, 0, 0, 0}, 11, 1, 256, 0},
        {{8, 0, 0, 8, 0, 0, 0, 0}, 11, 0, 0, 0},    {{0, 0, 0, 0, 4, 0, 0, 0}, 12, 1, 256, 0},
        {{0, 0, 0, 0, 1, 0, 0, 0}, 13, 0, 0, 0},    {{0, 0, 0, 0, 8, 0, 0, 0}, 13, 1, 2048, 0},
        {{0, 0, 0, 0, 0, 0, 0, 0}, 9, 1, 1024, 0},  {{0, 0, 0, 0, 0, 0, 0, 0}, 14, -1, -1, 0},
        {{0, 0, 0, 0, 0, 0, 0, 0}, -1, -1, -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "region " << c.region << " format " << c.fw.of);
        set(c.fw);
        EXPECT_EQ(klv3_has_bram(node, 1, c.region), c.has);
        EXPECT_EQ(klv3_bram_size(node, 1, c.region), c.size);
        EXPECT_EQ(klv3_has_soft_lut(node, 1, c.region), c.soft);
    }
    // Region 0 is refused by this call although klv3_bram_size answers 64 for it in the first row,
    // so the two functions do not share one valid range.
    EXPECT_EQ(klv3_has_bram(node, 1, 0), -1);
    EXPECT_EQ(err(), "klv3_has_bram: unexpcted region number 0");
    EXPECT_EQ(klv3_bram_size(node, 1, 14), -1);
    EXPECT_EQ(err(), "klv3_bram_size: Invalid region number 14");
    EXPECT_EQ(klv3_bram_size(node, 9, 2), -1); // channel out of range

    // An unknown width code: the default size, and a message.
    set({3, 0, 6, 0, 0, 0, 0, 0});
    // This message goes to stderr and the call still succeeds, so it has to be captured instead of
    // read through err(). The code 3 in the text is lead_tail_corr 6 without its lowest bit, 6 >>
    // 1.
    testing::internal::CaptureStderr();
    EXPECT_EQ(klv3_bram_size(node, 0, 5), 1024);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unexpected Run Ave feature code 3\n");

    int num_t = 0, num_wid = 0;
    set({3, 0, 3, 0, 0, 0, 0, 0});
    // The table is split into times and widths whose product is the memory size: 512 * 16 = 8192,
    // the size listed above for region 10 with lead_tail_corr 3.
    EXPECT_EQ(klv3_has_lead_tail_corr_width(node, 0, 10, &num_t, &num_wid), 1);
    EXPECT_EQ(num_t, 512);
    EXPECT_EQ(num_wid, 16);
    set({3, 0, 0, 0, 0, 0, 0, 0});
    // The value 77 marks the outputs so that a call which leaves them alone can be told from one
    // which writes them.
    num_t = num_wid = 77;
    EXPECT_EQ(klv3_has_lead_tail_corr_width(node, 0, 10, &num_t, &num_wid), 0);
    EXPECT_EQ(num_t, 77); // no lead table: outputs untouched
    // Returns 0 like the call before, yet fills both outputs: 1024 times and a single width. A
    // caller cannot tell from a 0 whether the outputs were set, so it should initialise them
    // first.
    EXPECT_EQ(klv3_has_lead_tail_corr_width(node, 0, 5, &num_t, &num_wid), 0);
    EXPECT_EQ(num_t, 1024);
    EXPECT_EQ(num_wid, 1);
    EXPECT_EQ(klv3_has_lead_tail_corr_width(node, 0, 4, &num_t, &num_wid), -1);
    EXPECT_EQ(err(), "klv3_has_lead_tail_corr_width: region number 4 should be lead or tail");
}

// An array initialised with fewer texts than its declared size has null pointers at its end, and
// printing one of those would be undefined. The loop finds such gaps, and the checks after it pin
// single entries so that a shifted table is noticed too.
TEST(Features, EveryNameTableEntryHoldsAText) {
    const std::span<const char *const> tables[] = {klv3_feature_test_data_source_a,
                                                   klv3_feature_test_data_source_b,
                                                   klv3_feature_real_data_source,
                                                   klv3_feature_data_mux20_pr,
                                                   klv3_feature_data_mux3,
                                                   klv3_feature_inl_corr_a,
                                                   klv3_feature_inl_corr_b,
                                                   klv3_feature_reset_detector,
                                                   klv3_feature_reset_corr,
                                                   klv3_feature_glitch_detect02,
                                                   klv3_feature_glitch_detect3,
                                                   klv3_feature_glitch_pad,
                                                   klv3_feature_trigger_b_l,
                                                   klv3_feature_trigger_b_m,
                                                   klv3_feature_trigger_c,
                                                   klv3_feature_trigger_extra0,
                                                   klv3_feature_trigger_extra1,
                                                   klv3_feature_trigger_extra2,
                                                   klv3_feature_trigger_extra3,
                                                   klv3_feature_calibrator,
                                                   klv3_feature_neighbour_events0,
                                                   klv3_feature_neighbour_events32,
                                                   klv3_feature_servo_base,
                                                   klv3_feature_servo_details0,
                                                   klv3_feature_servo_details1,
                                                   klv3_feature_servo_details23,
                                                   klv3_feature_run_ave1,
                                                   klv3_feature_run_ave3,
                                                   klv3_feature_lead_tail0,
                                                   klv3_feature_lead_tail12,
                                                   klv3_feature_output_format,
                                                   klv3_feature_format_details_a01,
                                                   klv3_feature_format_details_a23,
                                                   klv3_feature_global_reset,
                                                   klv3_feature_timing_generator,
                                                   klv3_feature_scope_mode210,
                                                   klv3_feature_scope_mode3,
                                                   klv4_aurora_names,
                                                   klv3_bram_name};
    for (std::size_t t = 0; t < std::size(tables); ++t)
        for (std::size_t i = 0; i < tables[t].size(); ++i)
            EXPECT_NE(tables[t][i], nullptr) << "table " << t << " entry " << i;
    // Index 15 is the largest value a 4-bit field can hold, so a decoded nibble can index these
    // two tables directly.
    EXPECT_STREQ(klv3_feature_real_data_source[15], "unknown");
    EXPECT_STREQ(klv3_feature_timing_generator[15], "unknown");
    EXPECT_STREQ(klv3_feature_timing_generator[5],
                 "Minimal Internal PXR with test Marker feature and Count Trigger Mode");
    EXPECT_STREQ(klv3_feature_trigger_b_l[1], "unknown");
    // An empty text is a valid entry and differs from a null pointer, which the loop above
    // rejects.
    EXPECT_STREQ(klv3_feature_glitch_detect3[0], "");
    EXPECT_STREQ(klv3_feature_inl_corr_b[0], "NBitsFracBE=2 ");
    EXPECT_STREQ(klv3_feature_output_format[8], "ADC data offset differences");
    EXPECT_STREQ(klv3_bram_name[11], "Width Time");
    // These number tables agree with the functions tested above: region 7 has 2048 entries in
    // format 4, and aux1 mode 8 gives 12 bits.
    EXPECT_EQ(klv3_bram_size_table[7], 2048);
    EXPECT_EQ(klv3_bram_width[4], 12);
    EXPECT_EQ(klv3_nbits_aux1_1[8], 12);
}

} // namespace
