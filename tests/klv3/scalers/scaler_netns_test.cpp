// Hardware scalers and run progress against the board simulator: systems
// of two unequal Kelvane3 cards and a Kelvane3 Mini, each card on its own
// loopback address at the fixed ports in a private network namespace, the
// progress module ("klv3_progress<path>") in a private /dev/shm (label
// "netns"; skipped where namespaces are not allowed).  Hardware-free
// systems stand in for cards whose readout threads keep the frame counters.

#include "fixed_ports.h"
#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/scalers/kelvane3_scaler.h"
#include "klv3/system/kelvane3.h"
#include "klv3sim_harness.h"
#include "netns.h"
#include "scaler_test_util.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using ko_test::Klv3Sim;
using scaler_test::err;
using Words = std::vector<std::uint32_t>;

// Plants known counts in simulated cards, or directly in the Klv3Sys records, then reads them back
// through the scaler and progress calls and compares values, return codes and error texts. The
// usual path is open(), which sets up the simulated cards and opens them as one system, then
// simulator commands that set memory, descriptors, registers or faults, then the klv3 call under
// test. Scaler reads rely on an earlier klv3_config_scaler, and row() needs a module made by
// klv3_progess_create. Steps inside a test build on one another, because counters, run flags and
// progress samples stay in Klv3Sys until the paths are closed.
const std::vector<std::string> kAddrs = {"127.0.0.2", "127.0.0.3"};
const auto kHosts = ko_test::fem_host_names(kAddrs);
// Entry i belongs to kAddrs[i]. open() and traffic() index both by card number, so a system here
// can have at most two cards.
const char *const kNames[] = {"c0", "c1"};

constexpr std::uint32_t kKlv3Rev = 0x00001003;
constexpr std::uint32_t kMiniRev = 0x00021000;

// Fixture that gives a test its own simulator and closes the paths afterwards. The simulator is a
// member, so it is still alive while TearDown closes the paths that talk to it.
class Scalers : public ::testing::Test {
  protected:
    void SetUp() override {
        // These macros come before the simulator because a namespace change reaches only this
        // process and children started later. When private shared memory cannot be had, the skip
        // leaves SetUp at once and sim stays null.
        KO_REQUIRE_PRIVATE_NETNS("127.0.0.2", "127.0.0.3");
        // Mounts an empty tmpfs for this test, so a module with a fixed name left by an earlier
        // test cannot be picked up again.
        KO_REQUIRE_PRIVATE_SHM();
        sim = std::make_unique<Klv3Sim>();
    }
    // Runs after a skip or a fatal assertion too, so it must not use sim and cannot know which
    // paths were opened. It therefore goes through all path numbers.
    void TearDown() override { scaler_test::close_all(); }

    // A system of cards with these channel slots (no farm mode: hardware
    // scalers), features decoded.
    int open(const char *persona, std::uint32_t revision, const std::vector<int> &slots) {
        const int n = static_cast<int>(slots.size());
        for (int i = 0; i < n; ++i) {
            // The card and its board are described before the system is opened, because opening
            // decodes the features from them.
            sim->card(kNames[i], persona,
                      ko_test::at_fixed_ports(kAddrs[static_cast<std::size_t>(i)]));
            sim->board(kNames[i], revision, slots[static_cast<std::size_t>(i)]);
        }
        // With two cards the result is a node whose sub_path entries lead to the cards. With one
        // card the tests use it as the card's own path. Callers must check for a negative result
        // before indexing Klv3Sys.
        return ko_test::open_at_fixed_ports(kHosts, n);
    }
    // Stream 4 of a card's status block: data start, size and descriptors.
    void scaler_stream(const char *card, std::uint32_t start, std::uint32_t size,
                       std::uint32_t num_desc) {
        // The command takes the descriptor count before start and size, unlike the parameters. For
        // c1 with start 0x200000, size 8192 and 4 descriptors the line ends in "4 2097152 8192".
        sim->ok("dma-status " + std::string(card) + " stream 4 1 0 0 0 " +
                std::to_string(num_desc) + " " + std::to_string(start) + " " +
                std::to_string(size));
    }
    // Sum of the transaction counts of the first `cards` cards. Equal sums before and after a call
    // show that it was settled without contacting a card.
    std::uint64_t traffic(int cards) {
        std::uint64_t n = 0;
        for (int i = 0; i < cards; ++i) n += sim->transactions(kNames[i]);
        return n;
    }

    std::unique_ptr<Klv3Sim> sim;
};

// Word w of channel k of card `card` in frame f of the scaler memory.
std::uint32_t hw_word(int card, int f, int k, int w) {
    // The decimal digits tell where a word came from: card 1, frame 3, channel 2, word 0 gives
    // 10320. Values stay distinct while k and w are below 10 and f is below 100.
    return static_cast<std::uint32_t>(card * 10000 + f * 100 + k * 10 + w);
}

// System channels 0..3 are card 0's and 4..6 are card 1's. The unequal sizes catch code that finds
// a card by dividing the channel by a fixed number of slots.
TEST_F(Scalers, HardwareScalersOfTwoUnequalCards) {
    int node = open("gen1", kKlv3Rev, {4, 3});
    ASSERT_GE(node, 0);
    ASSERT_EQ(klv3_get_num_chan(node), 7);
    const std::uint32_t start[2] = {0x100000, 0x200000};
    // Card 0 has one frame more than card 1, so the system must report the smaller count, 4.
    const int chans[2] = {4, 3}, frames[2] = {5, 4};
    for (int c = 0; c < 2; ++c) {
        scaler_stream(kNames[c], start[c], 4096u * (c + 1), static_cast<std::uint32_t>(frames[c]));
        for (int f = 0; f < frames[c]; ++f) {
            // f goes in twice: first as the frame's position in memory, then as the frame number
            // stored there. The mismatch step further down makes these two differ. The last field
            // is the frame's time word.
            std::string line = "scaler-frame " + std::string(kNames[c]) + " " +
                               std::to_string(start[c]) + " " + std::to_string(chans[c]) + " " +
                               std::to_string(f) + " " + std::to_string(f) + " " +
                               std::to_string(1000 + f);
            // Word 7 is planted although no scaler returns it: scaler 8 must be the time word, so
            // returning word 7 there would fail.
            for (int k = 0; k < chans[c]; ++k)
                for (int w = 0; w < 8; ++w)
                    line.append(" ").append(std::to_string(hw_word(c, f, k, w)));
            sim->ok(line);
        }
    }
    ASSERT_EQ(klv3_config_scaler(node), 0) << err();
    EXPECT_EQ(klv3_scaler_get_num_tf(node), 4);
    EXPECT_EQ(klv3_scaler_get_num_sub_frames(node), 1);
    const KLV3Path &card1 = Klv3Sys[Klv3Sys[node].sub_path[1]];
    EXPECT_EQ(card1.scaler_start, 0x200000u);
    EXPECT_EQ(card1.scaler_size, 8192u);
    EXPECT_EQ(card1.scaler_num_tf, 4u);

    // Every scaler of channels 2..5 (card 0's 2-3, card 1's 0-1), frames
    // 1..2: the time word twice, channel words 0..6 as scalers 1..7.
    Words out(9 * 4 * 2, 0xDEAD);
    // The arguments are first scaler, channel and frame (0, 2, 1), then their counts (9, 4, 2).
    ASSERT_EQ(klv3_scaler_read(node, out.data(), 0, 2, 1, 9, 4, 2), 0) << err();
    for (int f = 1; f <= 2; ++f)
        for (int h = 2; h < 6; ++h) {
            const int card = h < 4 ? 0 : 1, k = h < 4 ? h : h - 4;
            for (int s = 0; s < 9; ++s) {
                const std::uint32_t want = s == 0 || s == 8 ? static_cast<std::uint32_t>(1000 + f)
                                                            : hw_word(card, f, k, s - 1);
                // Scalers vary fastest, then channels, then frames. Frame 2, channel 5, scaler 3
                // is at ((1 * 4) + 3) * 9 + 3 = 66 and must be hw_word(1, 2, 1, 2) = 10212.
                EXPECT_EQ(out[static_cast<std::size_t>(((f - 1) * 4 + (h - 2)) * 9 + s)], want)
                    << f << "/" << h << "/" << s;
            }
        }
    // Sub-frame 0 alone is the plain read; other sub-frames are refused.
    Words sf(3);
    // System channel 6 is card 1's channel 2, and scalers 1..3 are its words 0..2, so frame 3
    // gives 10320, 10321 and 10322.
    ASSERT_EQ(klv3_scaler_read_sf(node, sf.data(), 1, 0, 6, 3, 3, 1, 1, 1), 0) << err();
    EXPECT_EQ(sf, (Words{hw_word(1, 3, 2, 0), hw_word(1, 3, 2, 1), hw_word(1, 3, 2, 2)}));
    EXPECT_EQ(klv3_scaler_read_sf(node, sf.data(), 0, 1, 0, 0, 1, 1, 1, 1), -1);
    EXPECT_EQ(err(), "klv3_scaler_read_sf: Sub-frames are only supported on KElvane3/4 with 64 "
                     "bit list mode output");

    // The huge first values guard the range checks against unsigned wrap: 0xFFFFFFFF + 2 is 1 in
    // 32 bits, which a plain test of the sum against 4 frames would accept. The messages print
    // such values as signed, hence first=-1.
    const struct {
        unsigned scaler, chan, t, ns, nc, dt;
        int rc;
        const char *text;
    } refused[] = {
        {0, 0, 0, 10, 1, 1, -6,
         "klv3_scaler_read: invalid scaler range first=0, num=10 out of range 0..8"},
        {0xFFFFFFF0u, 0, 0, 0x20, 1, 1, -6,
         "klv3_scaler_read: invalid scaler range first=-16, num=32 out of range 0..8"},
        {0, 6, 0, 1, 2, 1, -6,
         "klv3_scaler_read: invalid channel range first=6, num=2 out of range 0..6"},
        {0, 4, 3, 1, 1, 2, -6,
         "klv3_scaler_read: invalid time frame range channel 4, first=3, num=2 out of range 0..3"},
        {0, 4, 0xFFFFFFFFu, 1, 1, 2, -6,
         "klv3_scaler_read: invalid time frame range channel 4, first=-1, num=2 out of range 0..3"},
    };
    for (const auto &k : refused) {
        Words none(8, 0xDEAD);
        // A refusal must be decided from the stored configuration alone, with the destination
        // still holding its 0xDEAD filler and no transaction made.
        const auto before = traffic(2);
        EXPECT_EQ(klv3_scaler_read(node, none.data(), k.scaler, k.chan, k.t, k.ns, k.nc, k.dt),
                  k.rc);
        EXPECT_EQ(err(), k.text);
        EXPECT_EQ(none, Words(8, 0xDEAD));
        EXPECT_EQ(traffic(2), before);
    }
    const auto before = traffic(2);
    EXPECT_EQ(klv3_scaler_read(node, out.data(), 0, 0, 0, 9, 0, 4), 0); // no channels
    EXPECT_EQ(traffic(2), before);

    // A frame whose first word is not its number fails the whole read.
    sim->ok("scaler-frame c1 " + std::to_string(start[1]) + " 3 2 7 1002");
    // Channel 5 lies on card 1, and the four frames asked for include the damaged frame 2, whose
    // stored number is now 7.
    EXPECT_EQ(klv3_scaler_read(node, out.data(), 0, 5, 0, 1, 1, 4), -1);
    EXPECT_EQ(err(), "klv3_scaler_read: Frame Mismatch read 7 expected 2");
    sim->fault("c1", 1, "truncate 4");
    EXPECT_LT(klv3_scaler_read(node, out.data(), 0, 5, 0, 1, 1, 1), 0);
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // text, from the layer below, is left open.
    EXPECT_EQ(err().rfind("klv3_scaler_read: Cannot read raw reg: ", 0), 0u) << err();
    sim->fault("c0", 1, "truncate 4");
    EXPECT_LT(klv3_config_scaler(node), 0);
    EXPECT_EQ(err().rfind("klv3_config_scaler: Cannot read Status block: ", 0), 0u) << err();
}

TEST_F(Scalers, MiniScalerBufferWrapsInCircularMode) {
    int path = open("gen2", kMiniRev, {2});
    ASSERT_GE(path, 0);
    ASSERT_EQ(Klv3Sys[path].features.generation, KelvaneGen3Mini);
    // 100 descriptors mean 100 frames of 2 channels with 8 words each, the 1600 words filled
    // below. The size 4096 given here is not kept for this card: scaler_size stays 0.
    scaler_stream("c0", 0, 4096, 100);
    ASSERT_EQ(klv3_config_scaler(path), 0) << err();
    EXPECT_EQ(Klv3Sys[path].scaler_size, 0u);
    EXPECT_EQ(klv3_scaler_get_num_tf(path), 100);
    // Frame f, channel k, word w at 16 f + 8 k + w holds that index.
    sim->ok("fill c0 dmabuf4 0 1600 0 1");
    Klv3Sys[path].run_flags |= 0x100;
    Words out(80 * 2 * 9, 0xDEAD);
    // First frame 250 is beyond the buffer but allowed in circular mode: 250 mod 100 is 50, and 80
    // frames from there pass the end once.
    ASSERT_EQ(klv3_scaler_read(path, out.data(), 0, 0, 250, 9, 2, 80), 0) << err();
    for (int i = 0; i < 80; ++i) {
        const int f = i < 50 ? 50 + i : i - 50; // frames 50..99, then 0..29
        // Scalers 0..7 are the channel's words in order and scaler 8 repeats word 0. For i = 60, k
        // = 1, s = 3 the frame is 10, so the value is 160 + 8 + 3 = 171.
        for (int k = 0; k < 2; ++k)
            for (int s = 0; s < 9; ++s)
                EXPECT_EQ(out[static_cast<std::size_t>((i * 2 + k) * 9 + s)],
                          static_cast<std::uint32_t>(16 * f + 8 * k + (s == 8 ? 0 : s)))
                    << i << "/" << k << "/" << s;
    }
    Words none(8, 0xDEAD);
    // One frame more than the buffer holds would have to return the same slot twice, so it is
    // refused rather than wrapped.
    EXPECT_EQ(klv3_scaler_read(path, none.data(), 0, 0, 0, 1, 1, 101), -6);
    EXPECT_EQ(err(), "klv3m_scaler_read: Circular mode, chan=0, number of time frames=101 larger "
                     "than circular buffer=100");
    // Without the circular flag nothing wraps: frames 99 and 100 run past the last frame, 99, and
    // the read fails.
    Klv3Sys[path].run_flags &= ~0x100;
    EXPECT_EQ(klv3_scaler_read(path, none.data(), 0, 0, 99, 1, 1, 2), -6);
    EXPECT_EQ(err(), "klv3m_scaler_read_board: invalid time frame thisPath " +
                         std::to_string(path) + ", first=99, num=2 out of range 0..99");
    // Must stay ahead of the next read, which uses the same vector as its destination.
    EXPECT_EQ(none, Words(8, 0xDEAD));
    // Two scalers per frame, so frame 99 starts at none[2]. none[0] is 1568 + 8 + 3 = 1579 and
    // none[3] is 1584 + 8 + 4 = 1596.
    ASSERT_EQ(klv3_scaler_read(path, none.data(), 3, 1, 98, 2, 1, 2), 0) << err();
    EXPECT_EQ(none[0], 16u * 98 + 8 + 3);
    EXPECT_EQ(none[3], 16u * 99 + 8 + 4);
    klv3_close(path, Klv3UnlinkNone);
    int k3 = klv3_config_tcp(nullptr, 0, 1, -1, 0, KelvaneDummy4);
    ASSERT_GE(k3, 0);
    EXPECT_EQ(klv3m_scaler_read(k3, none.data(), 0, 0, 0, 1, 1, 1), -1);
    EXPECT_EQ(err(),
              "klv3m_scaler_read: Called on non-kelvane3 mini system : path " + std::to_string(k3));
}

// Row `label` of the progress module of a path, sample x of chunk t.
std::uint32_t row(int path, const std::string &label, int x, int t = 0) {
    // Rows are found by label because their positions depend on the kind and number of cards. A
    // null label ends the list.
    const void *mod = Klv3Sys[path].progress_mod;
    for (int r = 0;; ++r) {
        const char *l = vy_get_label(mod, r);
        if (!l) {
            // The failure is recorded here because the 0 returned next could satisfy a caller that
            // expects 0.
            ADD_FAILURE() << "no row " << label;
            return 0;
        }
        if (label == l) return scaler_test::element(mod, x, r, t);
    }
}

TEST_F(Scalers, ProgressOfHardwareScalerCardsAndItsModule) {
    int node = open("gen1", kKlv3Rev, {4, 4});
    ASSERT_GE(node, 0);
    ASSERT_EQ(klv3_progess_create(node, 2), 0) << err();
    const void *mod = Klv3Sys[node].progress_mod;
    std::vector<std::string> labels;
    for (int r = 0; vy_get_label(mod, r); ++r) labels.push_back(vy_get_label(mod, r));
    // Four common rows, then a firmware row and four receive rows per card, then one acknowledge
    // row per channel: 4 + 2 * 5 + 8 = 22.
    EXPECT_EQ(labels,
              (std::vector<std::string>{
                  "Time(s)", "Time(us)", "NumPoll", "PollTF", "FW TF:0", "RX0", "RX1",  "RX2",
                  "RX3",     "FW TF:1",  "RX4",     "RX5",    "RX6",     "RX7", "Ack0", "Ack1",
                  "Ack2",    "Ack3",     "Ack4",    "Ack5",   "Ack6",    "Ack7"}));
    int nx, ny, nt;
    vy_mod_get_shape(mod, &nx, &ny, &nt);
    EXPECT_EQ(nx, 32768);
    EXPECT_EQ(nt, 2);
    // Asking for another chunk count reports -1 but leaves the old module in place, so mod and the
    // later row() calls remain valid.
    EXPECT_EQ(klv3_progess_create(node, 3), -1);
    EXPECT_EQ(err(), "klv3_progess_create: Module klv3_progress" + std::to_string(node) +
                         " exists but is has 2 chunks, not 3, contining with old module");
    EXPECT_EQ(klv3_progess_create(node, 2), 0);

    // An acknowledge before any progress check writes nothing.
    testing::internal::CaptureStderr();
    EXPECT_EQ(klv3_progress_update_ack(node, 0, 5, 8, 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WARNING: ACK befor calling check_progress_details ???\n");
    EXPECT_EQ(row(node, "Ack0", 0), 0u);

    // Stream 4 of c0 stands at 5 and that of c1 at 3, so the system's progress is the slower
    // card's 3.
    sim->ok("check-desc c0 4 5 5 4");
    sim->ok("check-desc c1 4 3 3 2");
    // The bit at 0x1000000 must not reach the progress row, which is expected to show 7.
    sim->regpoke("c0", 15, 15, 34, {0x1000007});
    sim->regpoke("c1", 15, 15, 34, {0x9});
    // Both outputs start with values that differ from the expected ones, so the checks show that
    // the call really wrote them.
    Klv3ErrFlag flags = Klv3ErrFlag_Scope;
    std::int64_t furthest = -1;
    EXPECT_EQ(klv3_scaler_check_progress_details(node, &flags, 1, &furthest), 3);
    EXPECT_EQ(flags, 0);
    EXPECT_EQ(furthest, 0); // a first-generation card's answer has no detail words
    EXPECT_EQ(klv3_scaler_check_progress(node), 3);
    EXPECT_EQ(klv3_scaler_check_desc(node, 1), 3);
    // Two polls of one state: one sample.  Each card's good scaler count is
    // in its own first receive row.
    EXPECT_EQ(Klv3Sys[node].progress_x, 0);
    EXPECT_EQ(row(node, "NumPoll", 0), 2u);
    EXPECT_EQ(row(node, "PollTF", 0), 3u);
    EXPECT_EQ(row(node, "FW TF:0", 0), 7u);
    EXPECT_EQ(row(node, "RX0", 0), 5u);
    EXPECT_EQ(row(node, "RX1", 0), 0u);
    EXPECT_EQ(row(node, "FW TF:1", 0), 9u);
    EXPECT_EQ(row(node, "RX4", 0), 3u);
    EXPECT_LT(row(node, "Time(us)", 0), 1000000u);
    // c1 moves from 3 to 4, which is still the minimum. The changed state opens sample 1 and its
    // poll count starts again at 1.
    sim->ok("check-desc c1 4 4 4 3");
    EXPECT_EQ(klv3_scaler_check_progress(node), 4);
    EXPECT_EQ(Klv3Sys[node].progress_x, 1);
    EXPECT_EQ(row(node, "NumPoll", 1), 1u);
    EXPECT_EQ(row(node, "RX4", 1), 4u);

    // Acknowledges of channels 1 and 2: frame 5 in this sample, 5 + 3 in
    // the next; the current sample stays.
    ASSERT_EQ(klv3_progress_update_ack(node, 1, 5, 2, 3), 0) << err();
    EXPECT_EQ(Klv3Sys[node].progress_x, 1);
    EXPECT_EQ(row(node, "Ack1", 1), 5u);
    EXPECT_EQ(row(node, "Ack2", 1), 5u);
    // Channel 3 is the first one past the two acknowledged, so its row must stay untouched.
    EXPECT_EQ(row(node, "Ack3", 1), 0u);
    EXPECT_EQ(row(node, "Ack1", 2), 8u);
    EXPECT_EQ(row(node, "Ack2", 2), 8u);

    sim->fault("c1", 1, "truncate 4");
    EXPECT_EQ(klv3_scaler_check_progress(node), -1);
    EXPECT_EQ(err().rfind("klv3_scaler_check_progress_details: descriptor check of card 1, "
                          "stream 4 failed: klv3_dma_check_desc: Error writing stream 0x10",
                          0),
              0u)
        << err();
    // The null outputs are passed on purpose: the path number is refused with -2.
    EXPECT_EQ(klv3_scaler_check_progress_details(34, nullptr, 0, nullptr), -2);
    EXPECT_EQ(err(), "klv3_scaler_check_progress_details: invalid path 34");
}

TEST_F(Scalers, ProgressSamplesFillChunksAndKeepTheLast) {
    int path = open("gen1", kKlv3Rev, {1});
    ASSERT_GE(path, 0);
    ASSERT_EQ(klv3_progess_create(path, 2), 0) << err();
    KLV3Path &p = Klv3Sys[path];
    std::int64_t chan_tf[KLV3_PROGRESS_CHAN_TF] = {};
    // A new frame count on each call makes each call a new sample. The first lands at x = 0, so
    // 32768 calls end exactly on the last sample, 32767, of chunk 0.
    for (int i = 0; i < 32768; ++i) ASSERT_EQ(klv3_progress_update(path, i, chan_tf), 0) << err();
    EXPECT_EQ(p.progress_x, 32767);
    EXPECT_EQ(p.progress_t, 0);
    EXPECT_EQ(row(path, "PollTF", 32767), 32767u);
    ASSERT_EQ(klv3_progress_update(path, 40000, chan_tf), 0) << err();
    EXPECT_EQ(p.progress_x, 0);
    EXPECT_EQ(p.progress_t, 1);
    EXPECT_EQ(row(path, "PollTF", 0, 1), 40000u);
    // In the last chunk the last sample is overwritten from then on.
    p.progress_x = 32766;
    // progress_x was moved by hand to avoid filling the chunk again. The first value steps from
    // 32766 to 32767; the next two find no room and replace it, with NumPoll back at 1 each time.
    for (std::int64_t tf : {50000, 50001, 50002}) {
        ASSERT_EQ(klv3_progress_update(path, tf, chan_tf), 0) << err();
        EXPECT_EQ(p.progress_x, 32767);
        EXPECT_EQ(p.progress_t, 1);
        EXPECT_EQ(row(path, "PollTF", 32767, 1), static_cast<std::uint32_t>(tf));
        EXPECT_EQ(row(path, "NumPoll", 32767, 1), 1u);
    }
}

TEST_F(Scalers, MiniProgressFlagsOnlyWithTheirRunFlags) {
    int path = open("gen2", kMiniRev, {2});
    ASSERT_GE(path, 0);
    KLV3Path &p = Klv3Sys[path];
    ASSERT_EQ(klv3_progess_create(path, 1), 0) << err();
    const void *mod = p.progress_mod;
    std::vector<std::string> labels;
    for (int r = 0; vy_get_label(mod, r); ++r) labels.push_back(vy_get_label(mod, r));
    EXPECT_EQ(labels, (std::vector<std::string>{"Time(s)", "Time(us)", "NumPoll", "Returned TF",
                                                "FW TF:0", "Chan0:0", "Chan1:0", "Scalar:0"}));
    // Passive and not circular: both streams' descriptor checks, the
    // mismatches and global status A.
    sim->ok("check-desc c0 4 6 6 5");
    // Stream 4 stands at 6 and stream 5 at 4, so 4 is returned. The furthest frame is the larger
    // of their last figures, 5 and 3.
    sim->ok("check-desc c0 5 4 4 3");
    // This value stays set through the whole table, so the run flags alone decide what is
    // reported. With run_flags 0 nothing may be.
    sim->regpoke("c0", 31, 15, 32, {0x3E});
    const struct {
        int run_flags;
        int want;
    } cases[] = {
        {0x0, 0},
        {0x1, Klv3ErrFlag_Playback},
        {0x2, Klv3ErrFlag_Scope},
        {0x4, Klv3ErrFlag_ScalarOverRun},
        {0x8, Klv3ErrFlag_HistFramesOverRun},
        {0x10, Klv3ErrFlag_DiagHistOverRun},
        {0x1F, Klv3ErrFlag_Playback | Klv3ErrFlag_Scope | Klv3ErrFlag_ScalarOverRun |
                   Klv3ErrFlag_HistFramesOverRun | Klv3ErrFlag_DiagHistOverRun},
    };
    for (const auto &k : cases) {
        p.run_flags = k.run_flags;
        Klv3ErrFlag flags{};
        std::int64_t furthest = 0;
        EXPECT_EQ(klv3_scaler_check_progress_details(path, &flags, 1, &furthest), 4);
        EXPECT_EQ(flags, k.want) << k.run_flags;
        EXPECT_EQ(furthest, 5);
    }
    EXPECT_EQ(row(path, "Scalar:0", 0), 6u);
    EXPECT_EQ(row(path, "Chan0:0", 0), 4u);
    // With register and run flags cleared, the next flags can come only from the descriptor
    // counts. Stream 4's second figure, 7, is ahead of its 6, and stream 5's third, 9, is ahead of
    // its 4. Both are reported even with run_flags 0.
    sim->regpoke("c0", 31, 15, 32, {0});
    p.run_flags = 0;
    sim->ok("check-desc c0 4 6 7 5");
    sim->ok("check-desc c0 5 4 4 9");
    Klv3ErrFlag flags{};
    EXPECT_EQ(klv3_scaler_check_progress_details(path, &flags, 1, nullptr), 4);
    EXPECT_EQ(flags, Klv3ErrFlag_ScalarMissing | Klv3ErrFlag_HistFramesMissing);

    // Passive, circular: 64-bit counts; an over-run marks the card's first
    // record.
    p.run_flags = 0x10C;
    // 5000000000 does not fit in 32 bits, so a truncated count would show up in the results below.
    sim->ok("check-desc c0 4 5000000000 5000000000 4999999999 0x100");
    sim->ok("check-desc c0 5 4000000000 4000000000 4000000005 0 0 77");
    std::int64_t furthest = 0;
    EXPECT_EQ(klv3_scaler_check_progress_details(path, &flags, 1, &furthest), 4000000000);
    // flags still held ScalarMissing from the previous call. Its absence here shows that the
    // result is replaced, not added to.
    EXPECT_EQ(flags, Klv3ErrFlag_ScalarOverRun | Klv3ErrFlag_HistFramesMissing);
    EXPECT_EQ(furthest, 5000000000 - 1);
    EXPECT_EQ(p.histogram[0].num_circ_overrun, 1);
    EXPECT_EQ(p.histogram[0].first_circ_overrun, 5000000000);
    EXPECT_EQ(row(path, "Chan1:0", p.progress_x), 77u);

    // A card that sends its data itself: the readout records, their error
    // flags or-ed in and left set; scalers and spectra must both be sent.
    p.readout_mode = Klv3mRd_SendScalars;
    // Only the scalars are sent by the card in this mode while the spectra remain passive, and the
    // check refuses that mixture.
    EXPECT_EQ(klv3_scaler_check_progress_details(path, &flags, 1, nullptr), -1);
    EXPECT_EQ(err(), "klv3_scaler_check_progress_details: Cannot check progress with mixture of "
                     "Passive and Active (send data) between scalars  and spectra");
    p.readout_mode = static_cast<Klv3mReadoutMode>(Klv3mRd_SendScalars | Klv3mRd_SendHistList);
    p.run_flags = 0xC;
    p.histogram[0].cur_tf_ext = 12;
    // The circular step above left a 1 here. It is cleared so that record 15 is the only one with
    // an over-run count.
    p.histogram[0].num_circ_overrun = 0;
    p.histogram[1].cur_tf_ext = 11;
    p.histogram[1].error_flags = Klv3ErrFlag_TFMismatch;
    p.histogram[15].cur_tf_ext = 13;
    p.histogram[15].num_circ_overrun = 2;
    // Records 0 and 1 stand at 12 and 11 and the scalar record, 15, at 13: the lowest is returned
    // and the highest is the furthest.
    EXPECT_EQ(klv3_scaler_check_progress_details(path, &flags, 1, &furthest), 11);
    EXPECT_EQ(flags, Klv3ErrFlag_TFMismatch | Klv3ErrFlag_CircBuffOverRunScalars);
    EXPECT_EQ(furthest, 13);
    EXPECT_EQ(p.histogram[1].error_flags, Klv3ErrFlag_TFMismatch);
    EXPECT_EQ(row(path, "Scalar:0", p.progress_x), 13u);
}

TEST_F(Scalers, FarmCardsReportTheirThreadsFrames) {
    int path = klv3_config_tcp(nullptr, 0, 2, -1, 0, KelvaneDummy3);
    ASSERT_GE(path, 0) << err();
    ASSERT_EQ(klv3_features_unpack(path, -1), 0) << err();
    KLV3Path &p = Klv3Sys[path];
    KLV3Path *cards[2] = {&Klv3Sys[p.sub_path[0]], &Klv3Sys[p.sub_path[1]]};
    for (int c = 0; c < 2; ++c)
        for (int j = 0; j < 4; ++j) {
            // The two counters get clearly different values so that the results show which was
            // read: cur_tf normally, cur_tf_ext in circular mode.
            cards[c]->histogram[j].cur_tf = 10 + 4 * c + j;
            cards[c]->histogram[j].cur_tf_ext = 5000000000 + 4 * c + j;
        }
    // One late channel on the second card holds the whole system back to 7, while the furthest
    // stays 10 + 4 + 3 = 17.
    cards[1]->histogram[2].cur_tf = 7;
    Klv3ErrFlag flags{};
    std::int64_t furthest = 0;
    EXPECT_EQ(klv3_scaler_check_progress_details(path, &flags, 1, &furthest), 7);
    EXPECT_EQ(furthest, 17);
    // A channel without a frame must give a progress of 0, not pass its -1 on as if it were an
    // error code.
    cards[0]->histogram[1].cur_tf = -1; // no frame yet
    EXPECT_EQ(klv3_scaler_check_progress_details(path, &flags, 1, &furthest), 0);
    // From here the -1 and the 7 in cur_tf no longer count: the extended counters run from
    // 5000000000 to 5000000007.
    p.run_flags |= 0x100;
    cards[1]->histogram[3].num_circ_overrun = 1;
    EXPECT_EQ(klv3_scaler_check_progress_details(path, &flags, 1, &furthest), 5000000000);
    EXPECT_EQ(flags, Klv3ErrFlag_CircBuffOverRun);
    EXPECT_EQ(furthest, 5000000007);
}

} // namespace
