// On-board DMA and run start against the simulator's card processor: every
// DMA command with its checks and texts, the memory layout, run flags, the
// start and arm of systems of one and three cards of the Kelvane3 and newer
// generations, stop, pause, continue and the scope wait.  Cards sit on
// their own loopback addresses at fixed ports, in a private network
// namespace.

#include "fixed_ports.h"
#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/card/kelvane3_timing.h"
#include "klv3/control/kelvane3_hist_control.h"
#include "klv3/control/kelvane3_run_start.h"
#include "klv3/dma/kelvane3_dma.h"
#include "klv3/system/kelvane3.h"
#include "klv3sim_harness.h"
#include "netns.h"
#include "processor_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ko_test::Klv3Sim;
using Words = std::vector<std::uint32_t>;

// Each text is compared before the next driver call is made, so that it still belongs to the call
// under test.
std::string err() {
    return klv3_get_error_message();
}

// Card i has the address kAddrs[i] and the name kNames[i], so the two lists must keep the same
// order and length.
const std::vector<std::string> kAddrs = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};
const auto kHosts = ko_test::fem_host_names(kAddrs);
const char *const kNames[] = {"c0", "c1", "c2"};
constexpr std::uint32_t kKelvane3 = 0x00001005;
constexpr std::uint32_t kKelvane4 = 0x00031000;

using Cmd = ko_test::ProcessorCmd;

class Dma : public ::testing::Test {
  protected:
    void SetUp() override {
        KO_REQUIRE_PRIVATE_NETNS("127.0.0.2", "127.0.0.3", "127.0.0.4");
        sim = std::make_unique<Klv3Sim>();
    }
    void TearDown() override {
        // Closes every path number, open or not, so a test that an ASSERT ends early leaves no
        // path open for the next one. The simulator is a member and is destroyed only after this,
        // so it is still there while the paths close.
        for (int p = 0; p < KLV3_NUM_PATHS; ++p) klv3_close(p, Klv3UnlinkNone);
    }
    // Sets up the simulated cards first, since the driver connects to them in the last step. Each
    // card gets the same revision and W2 word; the result is the path number, negative on failure.
    int open(int ncards, const char *persona, std::uint32_t revision, std::uint32_t w2 = 0) {
        for (int i = 0; i < ncards; ++i) {
            sim->card(kNames[i], persona,
                      ko_test::at_fixed_ports(kAddrs[static_cast<std::size_t>(i)]));
            sim->board(kNames[i], revision, 4, 0, 0, w2);
        }
        // The whole host list is handed over, and ncards decides how much of it is used.
        return ko_test::open_at_fixed_ports(kHosts, ncards);
    }
    // The processor's commands from entry `from` on.
    std::vector<Cmd> commands(const std::string &card, std::size_t from = 0) {
        return ko_test::processor_commands(*sim, card, from);
    }
    // Timing A is register 2 of channel 15 on the globals board. That board is 15 for the first
    // generation, the default here, and 31 for the newer one, which must be passed.
    std::uint32_t timing_a(int card, int globals = 15) {
        return sim->regpeek(kNames[card], globals, 15, 2)[0];
    }
    std::unique_ptr<Klv3Sim> sim;
};

TEST_F(Dma, EveryCommandReachesTheProcessorWithItsChecksAndTexts) {
    int path = open(1, "gen1", kKelvane3);
    ASSERT_GE(path, 0);
    // Read from the unpacked features, so it is valid only once the path is open. The test pattern
    // and print commands have a higher bound of their own, 24.
    const int top = Klv3Sys[path].features.max_real_dma_stream;
    const KLV3_DMA_MsgBuildDesc build{3, 0x100, 0x2000, 0x400};
    const KLV3_DMA_MsgStart start{5, 6, 1};
    const KLV3_DMA_MsgTestPat pat{0x10, 0x20, 7, 1};
    const KLV3_DMA_MsgPrint print{4, 8, 2};
    const KLV3_DMA_MsgBuildDebugDesc debug{2, 1, 2, 3, 4, 5};
    const KLV3_DMA_MsgGetDescStatus desc{9};
    const KLV3_DMA_MsgCheckDesc check{5, 6, 1};
    std::uint32_t status = 0;
    const struct {
        const char *fn;
        std::function<int(int stream)> call;
        // A stream number reaches the processor as a mask with that one bit set: stream 3 is sent
        // as 0x8, stream 24 as 1 << 24.
        int stream;          // -1: the command has no stream argument
        int bound;           // the highest stream accepted
        // For these commands 7 would be a valid answer, so the loop uses 0xfffffffb, which is -5
        // as a signed word, to make the processor refuse.
        bool count;          // answers a count: only a negative word is a refusal
        // Command number, mask or plain word, then the arguments. Resend and reuse are called with
        // two arguments but send three words, the last being 0. The debug level travels in the
        // word itself.
        Cmd sent;            // as the processor records it
        // Matched as a prefix, so it may stop before a part that varies. Null means that only the
        // return code is checked.
        const char *refusal; // text of a refused command (word 7 or -5)
    } cases[] = {
        {"klv3_dma_reset",
         [&](int) { return klv3_dma_reset(path, 0, 0x1fe); },
         -1,
         -1,
         false,
         {1, 0x1fe, {}},
         "klv3_dma_reset: Error writing stream_mask 0x1fe: return code 7"},
        {"klv3_dma_build_desc",
         [&](int s) { return klv3_dma_build_desc(path, 0, s, &build); },
         3,
         top,
         false,
         {3, 0x8, {3, 0x100, 0x2000, 0x400}},
         "klv3_dma_build_desc: Error writing stream 0x8: return code 7"},
        {"klv3_dma_start",
         [&](int s) { return klv3_dma_start(path, 0, s, &start); },
         4,
         top,
         false,
         {4, 0x10, {5, 6, 1}},
         "klv3_dma_start: Error writing stream 0x10: return code 7"},
        {"klv3_dma_build_test_pat",
         [&](int s) { return klv3_dma_build_test_pat(path, 0, s, &pat); },
         24,
         24,
         false,
         {6, 1u << 24, {0x10, 0x20, 7, 1}},
         "klv3_dma_build_test_pat: Error writing stream 0x1000000: return code 7"},
        {"klv3_dma_print_data",
         [&](int s) { return klv3_dma_print_data(path, 0, s, &print); },
         2,
         24,
         false,
         {7, 0x4, {4, 8, 2}},
         "klv3_dma_print_data: Error writing stream 0x4: return code 7"},
        {"klv3_dma_print_scope_data",
         [&](int) { return klv3_dma_print_scope_data(path, 0, &print); },
         -1,
         -1,
         false,
         {8, 0, {4, 8, 2}},
         "klv3_dma_print_scope_data: Error writing command, return code 7"},
        {"klv3_dma_resend",
         [&](int s) { return klv3_dma_resend(path, 0, s, 11, 12); },
         2,
         top,
         false,
         {9, 0x4, {11, 12, 0}},
         "klv3_dma_resend: Error writing stream 0x4: returns "},
        {"klv3_dma_read_status",
         [&](int) { return klv3_dma_read_status(path, 0, 0x30); },
         -1,
         -1,
         true,
         {10, 0x30, {}},
         "klv3_dma_read_status: Error writing stream 0x30: return code -5"},
        {"klv3_dma_build_debug_desc",
         [&](int s) { return klv3_dma_build_debug_desc(path, 0, s, &debug); },
         2,
         top,
         false,
         {11, 0x4, {2, 1, 2, 3, 4, 5}},
         "klv3_dma_build_debug_desc: Error writing stream 0x4: return code 7"},
        {"klv3_dma_print_desc",
         [&](int s) { return klv3_dma_print_desc(path, 0, s, &start); },
         1,
         top,
         false,
         {12, 0x2, {5, 6, 1}},
         "klv3_dma_print_desc: Error writing stream 0x2: return code 7"},
        {"klv3_dma_check_desc",
         [&](int s) { return klv3_dma_check_desc(path, 0, s, &check, nullptr, nullptr, nullptr); },
         2,
         top,
         true,
         {13, 0x4, {5, 6, 1}},
         "klv3_dma_check_desc: Error writing stream 0x4: return code -5"},
        {"klv3_set_ppc_debuglevel",
         [&](int) { return klv3_set_ppc_debuglevel(path, 0, 0, 1, 3); },
         -1,
         -1,
         true,
         {15, 3, {}},
         "klv3_set_ppc_debuglevel: Error writing debug level 3: return code -5"},
        {"klv3_dma_reuse",
         [&](int s) { return klv3_dma_reuse(path, 0, s, 1, 2); },
         5,
         top,
         false,
         {17, 0x20, {1, 2, 0}},
         "klv3_dma_reuse: Error writing stream 0x20: returns "},
        {"klv3_dma_get_desc_status",
         [&](int s) { return klv3_dma_get_desc_status(path, 0, s, &desc, &status); },
         6,
         top,
         true,
         {16, 0x40, {9}},
         nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fn);
        // Marks the end of the log, so that the comparison below sees this call's command alone
        // and would fail on a second one.
        std::size_t from = commands("c0").size();
        int rc = c.call(c.stream < 0 ? 0 : c.stream);
        // A count may be positive on success, so only the other commands must return exactly 0.
        if (!c.count) {
            EXPECT_EQ(rc, 0) << err();
        }
        EXPECT_GE(rc, 0) << err();
        EXPECT_EQ(commands("c0", from), std::vector<Cmd>{c.sent});

        // The processor refuses: its word comes back with the text.
        const std::string word = c.count ? "0xfffffffb" : "7";
        sim->ok("personality c0 " + std::to_string(c.sent.sub) + " " + word);
        rc = c.call(c.stream < 0 ? 0 : c.stream);
        EXPECT_EQ(rc, c.count ? -5 : 7);
        if (c.refusal) {
            EXPECT_EQ(err().rfind(c.refusal, 0), 0u) << err();
        }
        // Makes the processor accept the command again, as the build and the check of stream 2 are
        // used once more after the loop.
        sim->ok("personality c0 " + std::to_string(c.sent.sub) + " 0");

        // Arguments refused before anything is sent.
        from = commands("c0").size();
        // Counts all traffic to the card, not just processor commands, so even a register read
        // ahead of the argument check would fail the test.
        const std::uint64_t before = sim->transactions("c0");
        if (c.stream >= 0) {
            EXPECT_EQ(c.call(c.bound + 1), -5);
            EXPECT_EQ(err(), std::string(c.fn) + ": invalid dma stream number " +
                                 std::to_string(c.bound + 1));
            EXPECT_EQ(c.call(-1), -5) << "a negative stream is out of bound too";
        }
        EXPECT_EQ(sim->transactions("c0"), before);
    }
    // 0x1ff differs from the accepted 0x1fe only in bit 0, so it is stream 0 that may not be
    // reset.
    EXPECT_EQ(klv3_dma_reset(path, 0, 0x1ff), -5);
    // Each kind of bad argument has its own code: -3 for a card outside the system, -2 for an
    // unknown path, and -5 above for a stream or mask out of bounds.
    EXPECT_EQ(klv3_dma_build_desc(path, 1, 2, &build), -3);
    EXPECT_EQ(err(), "klv3_dma_build_desc: illegal card specified (1)");
    EXPECT_EQ(klv3_dma_start(40, 0, 2, &start), -2);
    EXPECT_EQ(err(), "klv3_dma_start: invalid path 40");
    EXPECT_EQ(klv3m_dma_check_desc(path, 0, 4, nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(err(), "klv3m_dma_check_desc: Only supported on Kelvane3mini");

    // Built descriptors are reported completed, or the count a test sets.
    const KLV3_DMA_MsgBuildDesc scope{2, 0, 0x4000, 0x1000};
    ASSERT_EQ(klv3_dma_build_desc(path, 0, 2, &scope), 0) << err();
    // The total of 0x4000 bytes in transfers of 0x1000 makes 4 descriptors.
    EXPECT_EQ(klv3_dma_check_desc(path, 0, 2, &check, nullptr, nullptr, nullptr), 4);
    sim->ok("dma c0 complete 2 1");
    EXPECT_EQ(klv3_dma_check_desc(path, 0, 2, &check, nullptr, nullptr, nullptr), 1);
}

TEST_F(Dma, MemoryLayoutForcedUnchangedReadOnlyAndRefused) {
    int path = open(1, "gen1", kKelvane3);
    ASSERT_GE(path, 0);
    sim->ok("dma c0 size 2 0x6000");
    // 0x16 has bits 1, 2 and 4 set, so the layout covers streams 1, 2 and 4.
    ASSERT_EQ(klv3_dma_config_memory(path, 0, 0x16), 0) << err();
    EXPECT_EQ(commands("c0"), (std::vector<Cmd>{{2, 0x16, {}}}));
    EXPECT_EQ(klv3_dma_get_memory_config(path, 0), 0x16);
    // Bytes become words by the division by 4, and this generation counts twice that: 0x6000 gives
    // 6144 and then 12288. The newer generation is not doubled, as its own test shows.
    EXPECT_EQ(Klv3Sys[path].total_lwords_per_card, 0x6000 / 4 * 2);

    // Unchanged without force: nothing goes to the card.
    const std::uint64_t before = sim->transactions("c0");
    EXPECT_EQ(klv3_dma_config_memory_int(path, 0, 0x16, 0, 0), 0) << err();
    EXPECT_EQ(sim->transactions("c0"), before);
    // Read only: the status block alone (the scope size changed in the card).
    sim->ok("dma-status c0 stream 2 0 0 0 0 0 0 0x2000");
    EXPECT_EQ(klv3_dma_config_memory_int(path, 0, 0x1e, 1, 1), 0) << err();
    // Still the one layout command from the start: the read-only call refreshes the size, now
    // 0x2000 / 4 * 2 = 4096, but neither sends the mask 0x1e nor records it as the layout.
    EXPECT_EQ(commands("c0").size(), 1u);
    EXPECT_EQ(Klv3Sys[path].total_lwords_per_card, 0x2000 / 4 * 2);
    EXPECT_EQ(klv3_dma_get_memory_config(path, 0), 0x16);

    // A layout the card refuses fails and is not taken as in force.
    sim->ok("personality c0 2 9");
    // Card -1 addresses all cards. The processor's word 9 comes back unchanged, and the layout
    // stays 0x16 because a mask is recorded only when the card has accepted it.
    EXPECT_EQ(klv3_dma_config_memory(path, -1, 0x6), 9);
    EXPECT_EQ(err(), "klv3_dma_config_memory: Error writing stream_mask 0x6: return code 9");
    EXPECT_EQ(klv3_dma_get_memory_config(path, 0), 0x16);
    EXPECT_EQ(klv3_dma_get_memory_config(path, 1), -1);
}

TEST_F(Dma, CircularModeOnlyWithEventFormats) {
    for (std::uint32_t format : {0u, 1u, 2u, 3u}) {
        SCOPED_TRACE(format);
        sim->card("c0", "gen1", ko_test::at_fixed_ports("127.0.0.2"));
        // W2 bits 4-7: the output format.
        sim->board("c0", kKelvane3, 4, 0, 0, format << 4);
        int path = klv3_config_tcp(kHosts.data(), ko_test::kFixedPort1, 1, -1, 0, KelvaneReal);
        ASSERT_GE(path, 0) << err();
        ASSERT_EQ(klv3_features_unpack(path, -1), 0) << err();
        // A value known to be accepted, which shows below that a refused change keeps the old
        // flags. 0x108 adds bit 0x100, the circular mode, to histogramming.
        ASSERT_EQ(klv3_set_run_flags(path, 0xA), 0);
        const bool allowed = format == 1 || format == 3;
        EXPECT_EQ(klv3_set_run_flags(path, 0x108), allowed ? 0 : -1);
        EXPECT_EQ(klv3_get_run_flags(path), allowed ? 0x108 : 0xA);
        // Each round sets the card up anew with another format, so the path is closed before the
        // next one opens.
        klv3_close(path, Klv3UnlinkNone);
    }
    EXPECT_EQ(klv3_get_run_flags(40), -2);
}

TEST_F(Dma, Kelvane3StartTrafficAndThreeCardsEnterRunModeLastFirst) {
    int path = open(3, "gen1", kKelvane3);
    ASSERT_GE(path, 0);
    ASSERT_EQ(klv3_dma_config_memory(path, -1, 0x1e), 0) << err();
    ASSERT_EQ(Klv3Sys[path].total_lwords_per_card, 0x4000 / 4 * 2);
    // Sets how many scaler blocks the start asks for; it becomes the factor 3 in the total size of
    // stream 4.
    Klv3Sys[path].scaler_num_tf = 3;
    ASSERT_EQ(klv3_set_run_flags(path, 0xE), 0); // scope, scalers, histogramming
    for (int c = 0; c < 3; ++c) {
        sim->regpoke(kNames[c], 15, 15, 3, {0x12345678}); // fixed time frame
        sim->regpoke(kNames[c], 15, 15, 2, {0x00000001});
        // The layout command sent above is in the log too and would otherwise head the expected
        // list.
        sim->ok("dma " + std::string(kNames[c]) + " log-clear");
    }
    ASSERT_EQ(klv3_system_start(path, -1), 0) << err();
    // 8 words for each of the 4 channels plus 2 more, at 4 bytes a word: 34 * 4 = 136 bytes, so
    // three blocks make 408.
    const std::uint32_t block = (8 * 4 + 2) * 4;
    // The order matters as well as the content. All streams but 0 are reset, streams 2 and 3 are
    // both built before either is started, and the scaler stream 4 follows. Its start carries the
    // low 24 bits of the fixed time frame, so 0x12345678 is sent as 0x345678.
    const std::vector<Cmd> expected = {{1, 0xfe, {}},
                                       {3, 0x4, {2, 0, 0, 0}},
                                       {3, 0x8, {3, 0, 0, 0}},
                                       {4, 0x4, {0, 0, 0}},
                                       {4, 0x8, {0, 0, 0}},
                                       {3, 0x10, {4, 0, 3 * block, block}},
                                       {4, 0x10, {0x345678, 0, 0}}};
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(commands(kNames[c]), expected);
        // 4 channels in bits 8-11, scalers (5), histogramming (6), run bits.
        EXPECT_EQ(timing_a(c), 0xB0000461u);
        // The register takes the plain count, 4096, not the doubled one kept in
        // total_lwords_per_card.
        EXPECT_EQ(sim->regpeek(kNames[c], 15, 15, 6)[0], 0x4000u / 4) << "scope words";
        EXPECT_EQ(sim->regpeek(kNames[c], 15, 15, 8)[0], 0u) << "data path";
    }

    // Arm with playback: the bit-30 pulse, playback descriptors; counting off.
    ASSERT_EQ(klv3_set_run_flags(path, 0x1), 0);
    for (int c = 0; c < 3; ++c) sim->ok("dma " + std::string(kNames[c]) + " log-clear");
    // Taken before the arm so that the timing A writes of the start above are left out.
    const std::uint64_t log_from = sim->log_next("c1");
    ASSERT_EQ(klv3_system_arm(path, 1), 0) << err();
    EXPECT_EQ(commands("c1"),
              (std::vector<Cmd>{{1, 0xfe, {}}, {3, 0x2, {1, 0, 0, 0}}, {4, 0x2, {0, 0, 0}}}));
    EXPECT_TRUE(commands("c0").empty());
    // Against a started card's 0xB0000000 only bit 29 is missing from the run bits, and that is
    // the counting bit which pause clears and continue sets.
    EXPECT_EQ(timing_a(1), 0x90000401u) << "armed, no scalers or histogramming";
    // The writes of timing A on card 1: stop, pulse on, pulse off, run.
    Words writes;
    for (const auto &e : ko_test::of_kind(sim->log("c1", log_from), "req")) {
        // The length test must come first, as the value is read from bytes 16 to 19.
        if (e.bytes.size() < 20 || e.bytes[4] != 1 || e.bytes[7] != 2) continue; // access write
        // Board 15 and channel 15 sit in bits 20 and 16 upwards, and register 2 is at byte offset
        // 8, which makes 0xA0FF0008.
        if (ko_test::be32_at(e.bytes, 8) != 0xA0000000u + (15u << 20) + (15u << 16) + 8) continue;
        writes.push_back(ko_test::be32_at(e.bytes, 16));
    }
    // The pulse is made on the stopped value, which still has the old enable bits 0x60; these go
    // only with the last write, together with the run bits.
    EXPECT_EQ(writes, (Words{0x00000461, 0x40000461, 0x00000461, 0x90000401}));

    // Stop, pause and continue.
    ASSERT_EQ(klv3_system_start(path, -1), 0) << err();
    EXPECT_EQ(klv3_histogram_pause(path, -1), 0) << err();
    for (int c = 0; c < 3; ++c) EXPECT_EQ(timing_a(c), 0x90000401u);
    EXPECT_EQ(klv3_histogram_continue(path, -1), 0) << err();
    for (int c = 0; c < 3; ++c) EXPECT_EQ(timing_a(c), 0xB0000401u);
    EXPECT_EQ(klv3_histogram_stop(path, 2), 0) << err();
    // A stop clears all the run bits, unlike a pause, so the card has to be started or armed again
    // before it can continue.
    EXPECT_EQ(timing_a(2), 0x00000401u);
    // Card 2 is not armed: continue fails there, after cards 0 and 1.
    EXPECT_EQ(klv3_histogram_continue(path, -1), -1);
    EXPECT_EQ(err(), "klv3_histogram_continue: System should be armed and ready on all cards "
                     "and in software timing mode or IPXR on card 0, but card 2 Timea=00000401");
    // Card 0 in external timing (source 2) cannot be paused; card 1 can.
    sim->regpoke("c0", 15, 15, 2, {0xB0000002});
    EXPECT_EQ(klv3_histogram_pause(path, 0), -1);
    EXPECT_EQ(err(), "klv3_histogram_pause: System should be armed and ready in software timing "
                     "mode, but Timea=B0000002");
    // The same value that card 0 was refused for: the timing source is checked on card 0 only.
    sim->regpoke("c1", 15, 15, 2, {0xB0000002});
    EXPECT_EQ(klv3_histogram_pause(path, 1), 0) << err();
    EXPECT_EQ(klv3_histogram_stop(path, 3), -3);
    EXPECT_EQ(err(), "klv3_histogram_stop: illegal card specified (3)");
    EXPECT_EQ(klv3_histogram_pause(path, 3), -3);
    EXPECT_EQ(err(), "klv3_histogram_pause: invalid card 3");

    // Run mode is entered last card first: a refused final write on card 1
    // leaves card 2 running and cards 1 and 0 stopped.
    ASSERT_EQ(klv3_histogram_stop(path, -1), 0) << err();
    // Histogramming alone keeps the traffic of the start short and fixed, which the count of
    // transactions below depends on.
    ASSERT_EQ(klv3_set_run_flags(path, 0x8), 0);
    // Card 1: read, write, data path, reset, data path, then read and write A.
    sim->fault("c1", 7, "nack");
    EXPECT_LT(klv3_system_start(path, -1), 0);
    EXPECT_EQ(err().rfind("klv3_system_start: Error writing Global Timing reg A ", 0), 0u) << err();
    // Only the run bits are compared, so the test does not depend on the timing source poked
    // earlier.
    EXPECT_EQ(timing_a(2) & 0xB0000000u, 0xB0000000u);
    EXPECT_EQ(timing_a(1) & 0xB0000000u, 0u);
    EXPECT_EQ(timing_a(0) & 0xB0000000u, 0u);

    // The scope word count must still match the configuration.
    ASSERT_EQ(klv3_set_run_flags(path, 0x2), 0);
    sim->ok("dma c1 size 2 0x8000");
    // The expected count is kept once for the whole path, so configuring card 1 with 0x8000 / 4 *
    // 2 = 16384 replaces the value for card 0, whose own status block still gives 8192. The start
    // of card 0 then finds the mismatch.
    ASSERT_EQ(klv3_dma_config_memory(path, 1, 0x1e), 0) << err();
    EXPECT_EQ(klv3_system_start(path, 0), -1);
    EXPECT_EQ(err(), "klv3_system_start: Number of Lwords has changed since configuration. From "
                     "Klv3Sys=16384, From DMA status block=8192");
}

TEST_F(Dma, NewerGenerationStartAndScopeWait) {
    int path = open(1, "gen2", kKelvane4, 0x40); // output format 4: events, hardware scalers
    ASSERT_GE(path, 0);
    ASSERT_EQ(Klv3Sys[path].features.generation, KelvaneGen4);
    ASSERT_EQ(klv3_dma_config_memory(path, 0, 0x1e), 0) << err();
    // 4096 words, without the doubling of the first generation.
    EXPECT_EQ(Klv3Sys[path].total_lwords_per_card, 0x4000 / 4);
    Klv3Sys[path].scaler_num_tf = 2;
    klv3_set_sync_mode(path, 4, 0, 0);
    ASSERT_EQ(klv3_set_run_flags(path, 0x10F), 0) << "circular with a Kelvane4 event format";
    // Only the low 24 bits count as the time frame, so the scaler start below carries 0x10.
    sim->regpoke("c0", 31, 15, 3, {0xAB000010});
    sim->regpoke("c0", 31, 15, 4, {0x0000F0F0});
    sim->ok("dma c0 log-clear");
    ASSERT_EQ(klv3_histogram_start(path, 0), 0) << err();
    const std::uint32_t block = (8 * 4 + 2) * 4;
    // Each stream is started right after it is built. Stream 3 is neither built nor part of the
    // reset mask, 0xf6 instead of 0xfe, although the histogramming flag is set and its enable bit
    // appears in timing A.
    EXPECT_EQ(commands("c0"), (std::vector<Cmd>{{1, 0xf6, {}},
                                                {3, 0x2, {1, 0, 0, 0}},
                                                {4, 0x2, {0, 0, 0}},
                                                {3, 0x4, {2, 0, 0, 0}},
                                                {4, 0x4, {0, 0, 0}},
                                                {3, 0x10, {4, 0, 2 * block, block}},
                                                {4, 0x10, {0x10, 0, 1}}}));
    EXPECT_EQ(timing_a(0, 31), 0xB0000460u);
    // Against the poked 0xF0F0 only bit 14 is cleared; the other bits have to survive the start.
    EXPECT_EQ(sim->regpeek("c0", 31, 15, 4)[0], 0x0000B0F0u) << "playback in mid-plane sync";
    // This register counts in units of 8 words: 0x4000 / 4 = 4096 words give 512.
    EXPECT_EQ(sim->regpeek("c0", 31, 15, 11)[0], 0x4000u / 4 / 8) << "scope words";
    EXPECT_EQ(sim->regpeek("c0", 31, 15, 12)[0], 0u) << "data path";
    EXPECT_EQ(klv3_histogram_stop(path, -1), 0) << err();
    EXPECT_EQ(timing_a(0, 31), 0x00000460u);

    // Scope wait: complete at once; a stream that never completes times out.
    EXPECT_EQ(klv3_scope_wait(path, -1), 0) << err();
    sim->ok("dma c0 complete 2 0");
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(klv3_scope_wait(path, 0), -1);
    // A lower bound only, so a slow machine cannot fail it; it proves that the call kept waiting
    // and did not give up at the first look. The test therefore takes about five seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4900));
    EXPECT_EQ(err(), "klv3_scope_wait: Timeout waiting for DMA stream 2, path=" +
                         std::to_string(path) + ", card=0, done 0 out of 1");
    EXPECT_EQ(klv3_scope_wait(path, 1), -3);
}

} // namespace
