// Register initialisation and the look-up tables of one card against the
// board simulator, whose look-up memories hold exactly the words the
// feature words give each region (a transfer past the end is refused):
// every table is checked in the simulator's memory or in the channel's
// software table, and every refusal leaves them as they were.

#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/card/kelvane3_lut.h"
#include "klv3/control/kelvane3_format.h"
#include "klv3/system/kelvane3.h"
#include "klv3sim_harness.h"
#include "ko_test/tempdir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ko_test::Klv3Sim;
using Words = std::vector<std::uint32_t>;

// A copy of the library's current message; tests that expect success without any message first
// plant a known text and look for it here.
std::string err() {
    return klv3_get_error_message();
}

const auto kHost = ko_test::fem_host_names({"127.0.0.1"});

// Passed to the simulated board as its number of slots, and also the channel count of a path
// opened with the default num_chan. Opening with fewer channels leaves the remaining slots unused.
constexpr int kSlots = 4;
// A pattern that none of the expected tables contains, so a word still holding it was not written.
constexpr std::uint32_t kMark = 0xA5A5A5A5;
constexpr std::uint32_t kGen1 = 0x00001002, kV7 = 0x00011000, kKelvane4 = 0x00031000;
// Feature words.  W1: trigger extra bit 3 (fine time: region 11), neighbour
// events bit 2 (crosstalk: regions 12, 13), servo base (region 6).  W2:
// lead/tail bit 0 (region 10), output format in nibble 1 (0: tables in the
// card, 3: software tables), format details A 8 (region 8), format details
// B bit 3 (no region of interest).
constexpr std::uint32_t kAllW1 = 0x800 | 0x40000 | 0x100000;
constexpr std::uint32_t kAllW2 = 0x801;
// Nibble 1 set to 3 moves the region-of-interest and pile-up tables into the channel's record; bit
// 3 of nibble 3 takes the region-of-interest map away.
constexpr std::uint32_t kSoftTables = 0x30, kNoRoi = 0x8000;

// The fixture gives one simulated card a chosen set of features and opens it. Tests then mark
// memory with regpoke, call the library, and read the result back through region() or the
// channel's Histogram record. The member path always refers to the latest open().
class Lut : public ::testing::Test {
  protected:
    int open(std::uint32_t w1 = 0, std::uint32_t w2 = 0, const char *persona = "gen1",
             std::uint32_t rev = kGen1, int num_chan = -1) {
        // Closing first lets a test call open() repeatedly with other feature words, and it drops
        // the software tables of the earlier path.
        for (int p = 0; p < KLV3_NUM_PATHS; ++p) klv3_close(p, Klv3UnlinkNone);
        auto c = sim.card("c", persona, "port2=+1");
        sim.ok("clear c");
        sim.board("c", rev, kSlots, 0, w1, w2);
        path = klv3_config_tcp(kHost.data(), c.port1, 1, num_chan, 0, KelvaneReal);
        // The negative code goes back to the caller, whose ASSERT_GE stops the test with the
        // library's message.
        if (path < 0) return path;
        // ADD_FAILURE rather than an ASSERT, because fatal assertions need a function returning
        // void.
        if (klv3_features_unpack(path, -1) != 0) ADD_FAILURE() << err();
        Klv3Sys[path].run_flags = 0;
        for (int ch = 0; ch < klv3_get_num_chan(path); ++ch)
            klv3_set_data_buffer(path, ch, nullptr, 1u << 20);
        return path;
    }
    void TearDown() override {
        for (int p = 0; p < KLV3_NUM_PATHS; ++p) klv3_close(p, Klv3UnlinkNone);
    }
    // Reads the simulator's memory without going through the library, so a mistake in the
    // library's own read-back cannot hide one in its writes. Note that the offset comes last here
    // but before the count in regpeek.
    Words region(int chan, int r, int n, int offset = 0) {
        return sim.regpeek("c", chan, r, offset, n);
    }
    // Refers into the global path table, so do not hold the reference across another open().
    Histogram &hist(int chan) { return Klv3Sys[path].histogram[chan]; }
    // The channel's pile-up software table, as the histogram set-up makes it
    // (closing releases it).
    void give_pileup_table(int chan) {
        // One byte for each of the 2048 entries, which is why wider values lose their upper bits
        // when written.
        hist(chan).pileup_time_lut = static_cast<std::uint8_t *>(std::calloc(2048, 1));
    }
    Klv3Sim sim;
    int path = -1;
};

// Every channel's register block and every unused slot's: the 64 default
// words (the probe word at offset 0 is the card's own and stays), the
// explicit control copies cleared.
TEST_F(Lut, RegisterInitialisation) {
    // Two channels on a board of four slots, so slots 2 and 3 are the unused ones.
    ASSERT_GE(open(0, 0, "gen1", kGen1, 2), 0) << err();
    Words def(64, 0);
    def[0] = kGen1;
    def[4] = 0xFFFF0000;
    // What an untouched slot looks like after mark_all: the poke covers all 64 words, but offset 0
    // still reads as the revision.
    Words marked(64, kMark);
    marked[0] = kGen1;
    auto mark_all = [&] {
        for (int s = 0; s < kSlots; ++s) sim.regpoke("c", s, 0, 0, Words(64, kMark));
    };
    mark_all();
    // Leaves 0x77 both at offset 2 of the two channels' registers and in their explicit copies, so
    // the next call has something to clear in each place.
    ASSERT_EQ(klv3_set_chan_cont(path, -1, 0x77), 0) << err();
    ASSERT_EQ(klv3_register_init(path, 1), 0) << err();
    EXPECT_EQ(region(1, 0, 64), def);
    // Initialising channel 1 alone must leave channel 0 and the unused slots as they were. Slots 2
    // and 3 keep the mark even at offset 2, because the control value went to configured channels
    // only.
    for (int s : {0, 2, 3}) {
        Words want = marked;
        if (s == 0) want[2] = 0x77;
        EXPECT_EQ(region(s, 0, 64), want) << s;
    }
    EXPECT_EQ(Klv3Sys[path].explicit_chan_cont[0], 0x77u);
    EXPECT_EQ(Klv3Sys[path].explicit_chan_cont[1], 0u);

    mark_all();
    ASSERT_EQ(klv3_set_chan_cont(path, -1, 0x77), 0) << err();
    // With -1 the defaults also reach the unused slots, unlike the single-channel call above.
    ASSERT_EQ(klv3_register_init(path, -1), 0) << err();
    for (int s = 0; s < kSlots; ++s) EXPECT_EQ(region(s, 0, 64), def) << s;
    EXPECT_EQ(Klv3Sys[path].explicit_chan_cont[0], 0u);

    // Failures: the channels' write, then an unused slot's.
    sim.fault("c", 1, "nack");
    EXPECT_LT(klv3_register_init(path, 0), 0);
    EXPECT_EQ(err().rfind("klv3_register_init: Write failed: klv3_write_reg: ", 0), 0u) << err();
    // The third request is the one refused: the first two initialise channels 0 and 1, and the
    // next goes to slot 2, hence chan=2 in the message.
    sim.fault("c", 3, "nack");
    EXPECT_EQ(klv3_register_init(path, -1), -1);
    EXPECT_EQ(err().rfind("klv3_register_init: Writing unused register card=0, chan=2 failed: "
                          "klv3_write_unused_reg: ",
                          0),
              0u)
        << err();
    EXPECT_EQ(klv3_register_init(KLV3_NUM_PATHS, 0), -2);
    EXPECT_EQ(err(), "klv3_register_init: invalid path 34");
}

// The newer generations' global defaults: trigger select, and on Kelvane4
// the board number; nothing at all on Kelvane3.
TEST_F(Lut, GlobalDefaults) {
    struct Case {
        const char *persona;
        std::uint32_t rev;
        bool writes, board_number;
    };
    for (const Case &k : {Case{"gen1", kGen1, false, false}, Case{"gen2", kV7, true, false},
                          Case{"gen2", kKelvane4, true, true}}) {
        SCOPED_TRACE(k.rev);
        ASSERT_GE(open(0, 0, k.persona, k.rev), 0) << err();
        // The two revisions that write are also the ones with their globals at pseudo-channel 31,
        // so one flag can select both.
        const int globals = k.writes ? 31 : 15;
        // Unlike offset 0 of a channel's block, this word takes the mark, so its survival shows
        // that no board number was written.
        sim.regpoke("c", globals, 15, 0, {kMark});
        sim.regpoke("c", globals, 15, 14, {kMark});
        const std::uint64_t before = sim.transactions("c");
        ASSERT_EQ(klv3_glob_register_init(path, -1), 0) << err();
        // Kelvane3 may not even be read, which the register values alone would not reveal.
        if (!k.writes) {
            EXPECT_EQ(sim.transactions("c"), before);
        }
        EXPECT_EQ(sim.regpeek("c", globals, 15, 14), Words{k.writes ? 0x3210u : kMark});
        EXPECT_EQ(sim.regpeek("c", globals, 15, 0), Words{k.board_number ? 0u : kMark});
        EXPECT_EQ(klv3_glob_register_init(path, 1), -3);
        EXPECT_EQ(err(), "klv3_glob_register_init: Invalid card number 1");
    }
    // Relies on the last case of the loop, Kelvane4, still being open; on Kelvane3 the call sends
    // nothing that could fail.
    sim.fault("c", 1, "nack");
    EXPECT_LT(klv3_glob_register_init(path, 0), 0);
    EXPECT_EQ(err().rfind("klv3_glob_register_init: Write failed: klv4_write_glob_reg: ", 0), 0u)
        << err();
    EXPECT_EQ(klv3_glob_register_init(-1, 0), -2);
}

// Every region of every channel gets its default content, on both protocol
// generations; the quotient table carries the gain scaling.
TEST_F(Lut, LookUpMemoryDefaults) {
    // Expected content by region; those not named are zero. Region 4 maps an index to itself,
    // region 7 is all ones, and regions 11 and 12 repeat every 16 words: index 0x25 gives 5 and
    // 0xC5.
    auto defaults = [](int r, int n) {
        Words w(static_cast<std::size_t>(n), 0);
        for (int i = 0; i < n; ++i) {
            const auto u = static_cast<std::uint32_t>(i);
            if (r == 4) w[u] = u;
            if (r == 7) w[u] = 0xFFFFFFFF;
            if (r == 11) w[u] = u & 15;
            if (r == 12) w[u] = 0xC0 | (u & 15);
        }
        return w;
    };
    // Word counts indexed by region number. The first two entries are unused, as the check starts
    // at region 2.
    const int sizes[14] = {0,    0,    1024, 1024, 4096, 1024, 512,
                           2048, 4096, 1024, 1024, 256,  256,  2048};
    for (auto [persona, rev] : {std::pair{"gen1", kGen1}, std::pair{"gen2", kV7}}) {
        SCOPED_TRACE(persona);
        ASSERT_GE(open(kAllW1, kAllW2, persona, rev), 0) << err();
        // A scaling of 0.0 does not zero the table; the scaling read back below is 1.0.
        ASSERT_EQ(klv3_bram_init(path, -1, -1, 0.0), 0) << err();
        for (int ch = 0; ch < kSlots; ++ch) {
            for (int r = 2; r <= 13; ++r) {
                // Region 3 holds quotients rather than a simple pattern and is sampled separately
                // below.
                if (r == 3) continue;
                EXPECT_EQ(region(ch, r, sizes[r]), defaults(r, sizes[r])) << ch << " " << r;
            }
            // Entry i is 2^31 / (i + 1), rounded: 2^31, 2^30, 715827882.67 rounded up to
            // 715827883, and 2^31 / 1024 = 2097152 at the end.
            const Words q = region(ch, 3, 1024);
            EXPECT_EQ((Words{q[0], q[1], q[2], q[1023]}),
                      (Words{0x80000000u, 1073741824u, 715827883u, 2097152u}));
            EXPECT_EQ(klv3_get_scaling(path, ch), 1.0);
        }
        // One channel's quotients scaled; the others keep theirs.
        ASSERT_EQ(klv3_bram_init(path, 2, 3, 0.5), 0) << err();
        // Half of the former values: 2^30, 2^29, and 2^30 / 3 = 357913941.33 rounded down.
        EXPECT_EQ(region(2, 3, 3), (Words{1073741824u, 536870912u, 357913941u}));
        EXPECT_EQ(region(1, 3, 1), Words{0x80000000u});
        EXPECT_EQ(klv3_get_scaling(path, 2), 0.5);
        EXPECT_EQ(klv3_get_scaling(path, 1), 1.0);
    }

    // Refusals.
    ASSERT_GE(open(), 0) << err();
    const struct {
        int chan, region, code;
        const char *text;
    } bad[] = {
        {kSlots, 3, -6, "klv3_bram_init: invalid chan 4"},
        {0, 14, -6, "klv3_bram_init: region 14 is out of range 1 to 13"},
        {0, 0, -6, "klv3_bram_init: region 0 is out of range 1 to 13"},
    };
    for (const auto &b : bad) {
        EXPECT_EQ(klv3_bram_init(path, b.chan, b.region, 0.0), b.code);
        EXPECT_EQ(err(), b.text);
    }
    EXPECT_EQ(klv3_bram_init(-1, 0, 3, 0.0), -2);
    sim.fault("c", 1, "nack");
    EXPECT_LT(klv3_bram_init(path, 0, 2, 0.0), 0);
    EXPECT_EQ(err().rfind("klv3_bram_init: Write failed of region 2: klv3_write_reg: ", 0), 0u)
        << err();
    // The function returns the scaling itself, so failure is signalled by the value -1.0.
    EXPECT_EQ(klv3_get_scaling(path, kSlots), -1.0);
    EXPECT_EQ(err().rfind("klv3_get_scaling : Error with channel number: ", 0), 0u) << err();
}

// Regions of interest laid into the card's map: the map, the bins used,
// and every refusal with the map left alone.
TEST_F(Lut, RegionsOfInterestInTheCard) {
    auto identity = [](int e) { return e; };
    // Energies 0..99 share 10 bins, ten to a bin; 100..199 get one bin each, starting at 10, so
    // 199 lands in bin 109. Together that is 110 bins, and energies outside both regions go to the
    // last bin, 4095.
    auto two = [](int e) { return e < 100 ? e / 10 : e < 200 ? e - 90 : 4095; };
    auto others = [](int) { return 4095; };
    struct Case {
        const char *name;
        int nbits_eng;
        std::vector<KLV3Roi> rois;
        int num_roi; // 0: rois.size()
        int want;
        std::string text;
        std::function<int(int)> map; // null: untouched
    };
    // With 6 energy bits a channel has 64 bins. A region of 64 bins over energies 0..63 is
    // refused, since the other energies need the last bin; 64 bins over all 4096 energies are
    // accepted, because nothing is left over and bin e / 64 serves 64 energies.
    const Case cases[] = {
        {"identity", 12, {{0, 4095, 4096}}, 0, 4096, "", identity},
        {"two regions", 12, {{0, 99, 10}, {100, 199, 100}}, 0, 110, "", two},
        {"no regions: everything to the last bin", 12, {{0, 1, 1}}, -1, 0, "", others},
        {"overlap",
         12,
         {{0, 99, 100}, {50, 149, 100}},
         0,
         -6,
         "klv3_set_roi: ROI 1 overlaps previous bins in 50 locations",
         nullptr},
        {"width not a multiple",
         12,
         {{0, 9, 3}},
         0,
         -6,
         "klv3_set_roi: ROI 0, input range left=0 and right=9 must divide by output number of "
         "bins 3",
         nullptr},
        {"no output bins",
         12,
         {{0, 9, 0}},
         0,
         -6,
         "klv3_set_roi: ROI 0, output number of bins 0, expected at least 1",
         nullptr},
        {"left above right",
         12,
         {{0, 9, 10}, {20, 10, 1}},
         0,
         -6,
         "klv3_set_roi: ROI 1, left=20 > right=10",
         nullptr},
        {"outside the energies",
         12,
         {{4000, 4096, 97}},
         0,
         -6,
         "klv3_set_roi: ROI 0, left=4000 and right=4096 should be in range 0..4095",
         nullptr},
        {"more bins than the channel has",
         6,
         {{0, 63, 64}},
         0,
         -6,
         "klv3_set_roi: Chan 1, total output bins required =64 > available =63 Note last bin is "
         "reserved for 'others'",
         nullptr},
        {"identity of a smaller channel",
         6,
         {{0, 4095, 64}},
         0,
         64,
         "",
         [](int e) { return e / 64; }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_GE(open(), 0) << err();
        // Sets the number of bins of each channel, against which the regions are then checked, so
        // it has to come between the open and klv3_set_roi.
        ASSERT_GE(klv3_format_run(path, -1, 0, 0, 0, 0, 0, k.nbits_eng), 0) << err();
        for (int ch = 0; ch < kSlots; ++ch) sim.regpoke("c", ch, 4, 0, Words(4096, kMark));
        // A count of -1 reaches the library as it is and sends everything to the last bin, whereas
        // a count of 0, tried after the loop, restores the default map.
        const int n = k.num_roi ? k.num_roi : static_cast<int>(k.rois.size());
        // A planted message: if it is still there afterwards, the successful call reported
        // nothing.
        klv3::set_error("before");
        EXPECT_EQ(klv3_set_roi(path, 1, n, k.rois.data()), k.want);
        EXPECT_EQ(err(), k.text.empty() ? "before" : k.text);
        Words want(4096, kMark);
        if (k.map)
            for (int e = 0; e < 4096; ++e) want[static_cast<std::size_t>(e)] = k.map(e);
        EXPECT_EQ(region(1, 4, 4096), want);
        // Channel 0 still has its marks, so the call for channel 1 did not spread.
        EXPECT_EQ(region(0, 4, 4), Words(4, kMark));
    }

    // No regions at all: the default map on the chosen channels.
    ASSERT_EQ(klv3_set_roi(path, -1, 0, nullptr), 0) << err();
    EXPECT_EQ(region(3, 4, 3), (Words{0, 1, 2}));
    EXPECT_EQ(klv3_set_roi(path, kSlots, 1, nullptr), -6);
    EXPECT_EQ(err(), "klv3_set_roi: invalid chan 4");

    // Firmware without a map of either kind.
    ASSERT_GE(open(0, kNoRoi), 0) << err();
    ASSERT_GE(klv3_format_run(path, -1, 0, 0, 0, 0, 0, 12), 0) << err();
    const KLV3Roi one{0, 9, 10};
    EXPECT_EQ(klv3_set_roi(path, 0, 1, &one), -1);
    EXPECT_EQ(err(), "klv3_set_roi: Chan 0, does not support RoI");
}

// Software tables: the region-of-interest map in the channel's record,
// read back, released by the default; wrong sizes refused with the record's
// lock left free; paths outside the table never indexed.
TEST_F(Lut, SoftwareTables) {
    ASSERT_GE(open(0, kSoftTables), 0) << err();
    ASSERT_GE(klv3_format_run(path, -1, 0, 0, 0, 0, 0, 12), 0) << err();
    const KLV3Roi rois[] = {{0, 99, 10}, {100, 199, 100}};
    ASSERT_EQ(klv3_set_roi(path, -1, 2, rois), 110) << err();
    Words got(4096);
    for (int ch = 0; ch < kSlots; ++ch) {
        ASSERT_EQ(klv3_read_soft_lut(path, ch, 4, 4096, got.data()), 0) << err();
        // Both edges of each region: 99 is the last energy of bin 9, 100 opens bin 10, 199 ends at
        // 109, and 200 is already outside.
        EXPECT_EQ((Words{got[0], got[99], got[100], got[199], got[200]}),
                  (Words{0, 9, 10, 109, 4095}));
    }
    EXPECT_EQ(region(0, 4, 2), (Words{0, 0})); // the card's map is not used

    EXPECT_EQ(klv3_write_soft_lut(path, 1, 4, 4095, got.data()), -1);
    EXPECT_EQ(err(), "klv3_write_soft_lut: Nwords 4095 mistmacth on RoI Memory");
    // trylock returns 0 only when the mutex is free, so a refusal that kept the lock shows up as a
    // failure instead of a hang. The unlock below is needed for the calls that follow.
    ASSERT_EQ(pthread_mutex_trylock(&hist(1).mutex), 0);
    pthread_mutex_unlock(&hist(1).mutex);
    EXPECT_EQ(klv3_read_soft_lut(path, 1, 4, 100, got.data()), -1);
    EXPECT_EQ(err(), "klv3_read_soft_lut: Nwords 100 mistmacth on RoI Memory");

    // Going back to the default releases the table of channel 1 only, so a null roi_lut is the
    // normal state and reading it is refused.
    ASSERT_EQ(klv3_init_roi(path, 1), 0) << err();
    EXPECT_EQ(hist(1).roi_lut, nullptr);
    EXPECT_NE(hist(0).roi_lut, nullptr);
    EXPECT_EQ(klv3_read_soft_lut(path, 1, 4, 4096, got.data()), -1);
    EXPECT_EQ(err(), "klv3_read_soft_lut: RoI LUT has not been malloced");

    // One below and one above the valid indices. Reading reports a bad path as -1, writing as -2.
    for (int bad : {-1, KLV3_NUM_PATHS}) {
        EXPECT_EQ(klv3_read_soft_lut(bad, 0, 4, 4096, got.data()), -1);
        EXPECT_EQ(err(), "klv3_read_soft_lut: invalid path " + std::to_string(bad));
        EXPECT_EQ(klv3_write_soft_lut(bad, 0, 4, 4096, got.data()), -2);
    }
    EXPECT_EQ(klv3_read_soft_lut(path, kSlots, 4, 4096, got.data()), -1);
    // Other tables are not kept in software.
    EXPECT_EQ(klv3_write_soft_lut(path, 0, 5, 1024, got.data()), 0);
    EXPECT_EQ(klv3_read_soft_lut(path, 0, 5, 1024, got.data()), 0);

    // The pile-up table needs the record's table (made by the histogram
    // set-up); entries keep the low 8 bits.
    EXPECT_EQ(klv3_read_soft_lut(path, 0, 7, 2048, got.data()), -1);
    EXPECT_EQ(err(), "klv3_read_soft_lut: Pileup Max Width LUT has not been malloced");
    give_pileup_table(0);
    const Words widths(2048, 0x1FF);
    ASSERT_EQ(klv3_write_soft_lut(path, 0, 7, 2048, widths.data()), 0) << err();
    ASSERT_EQ(klv3_read_soft_lut(path, 0, 7, 2048, got.data()), 0) << err();
    EXPECT_EQ((Words{got[0], got[2047]}), (Words{0xFF, 0xFF}));
    EXPECT_EQ(klv3_write_soft_lut(path, 0, 7, 2047, got.data()), -1);
    EXPECT_EQ(err(), "klv3_write_soft_lut: Nwords 2047 mistmacth on Pileup Max width LUT");
}

// Pile-up time tables: interpolated widths by half-energy, in the card or
// in software, with the optional text file written first.
TEST_F(Lut, PileupTimeTables) {
    ko_test::TempDir dir;
    const std::string file = (dir / "pileup.txt").string();

    ASSERT_GE(open(), 0) << err();
    // Entry i stands for energy 2 * i, and fractions are cut off. Entry 1023 is energy 2046,
    // giving 10 + 10 * 2046 / 4094 = 14.998, stored as 14; entry 2047 is energy 4094, exactly the
    // second point, hence 20.
    KLV3_PileupTimes two[] = {{0, 10}, {4094, 20}};
    ASSERT_EQ(klv3_build_pileup_time(path, 1, 2, two, file.c_str()), 0) << err();
    const Words t = region(1, 7, 2048);
    EXPECT_EQ((Words{t[0], t[1023], t[2046], t[2047]}), (Words{10, 14, 19, 20}));
    EXPECT_EQ(region(0, 7, 1), Words{0});
    std::istringstream lines(ko_test::read_file(file));
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count)
        ASSERT_EQ(line, std::to_string(count) + "\t" + std::to_string(t[count])) << count;
    EXPECT_EQ(count, 2048);

    // Three points: flat below the first, lines between, flat after.
    KLV3_PileupTimes three[] = {{100, 40}, {300, 60}, {1000, 4}};
    ASSERT_EQ(klv3_build_pileup_time(path, -1, 3, three, nullptr), 0) << err();
    for (int ch = 0; ch < kSlots; ++ch) {
        const Words u = region(ch, 7, 2048);
        // Energy 298 in entry 149 gives 40 + 20 * 198 / 200 = 59.8, cut to 59. On the falling
        // line, energy 650 in entry 325 gives 60 - 56 * 350 / 700 = 32.
        EXPECT_EQ(
            (Words{u[0], u[49], u[50], u[100], u[149], u[150], u[325], u[499], u[500], u[2047]}),
            (Words{40, 40, 40, 50, 59, 60, 32, 4, 4, 4}));
    }

    // A width of -1 is accepted for a single point and replaced by 127 in the caller's own array,
    // which is why the points are not const. With two points the same -1 is refused below.
    KLV3_PileupTimes single[] = {{1000, -1}};
    ASSERT_EQ(klv3_build_pileup_time(path, 2, 1, single, nullptr), 0) << err();
    EXPECT_EQ(single[0].width, 127);
    EXPECT_EQ(region(2, 7, 2048), Words(2048, 127));

    // Refusals write neither file nor table.
    sim.regpoke("c", 3, 7, 0, Words(2048, kMark));
    const std::string never = (dir / "never.txt").string();
    const std::string missing = (dir / "missing" / "p.txt").string();
    // Equal energies are refused too, as the order must be strictly ascending; 128 and 4096 are
    // the first values past their ranges.
    KLV3_PileupTimes down[] = {{100, 10}, {100, 20}}, wide[] = {{100, 10}, {200, 128}},
                     high[] = {{4096, 10}}, negative[] = {{100, -1}, {200, 5}};
    const struct {
        int chan, num;
        KLV3_PileupTimes *pts;
        const char *fname;
        const char *text;
    } bad[] = {
        {3, 0, two, never.c_str(), "klv3_build_pileup_time: Expected at least one point, not 0"},
        {3, 2, down, never.c_str(),
         "klv3_build_pileup_time: Expected Energy values in range 0..4095 and ascending order. "
         "Problem at pair 1, energy=100"},
        {3, 1, high, never.c_str(),
         "klv3_build_pileup_time: Expected Energy values in range 0..4095 and ascending order. "
         "Problem at pair 0, energy=4096"},
        {3, 2, wide, never.c_str(),
         "klv3_build_pileup_time: Expected Max event width in range 0..127, not 128 at pair 1"},
        {3, 2, negative, never.c_str(),
         "klv3_build_pileup_time: Expected Max event width in range 0..127, not -1 at pair 0"},
        {kSlots, 2, two, never.c_str(), "klv3_build_pileup_time: Invalid Channel 4, expected 0..3"},
        {3, 2, two, missing.c_str(), nullptr},
    };
    for (const auto &b : bad) {
        EXPECT_EQ(klv3_build_pileup_time(path, b.chan, b.num, b.pts, b.fname), -1);
        // The row without a text is the one whose file cannot be opened; its message contains the
        // temporary directory and so has to be built here. As the file comes first, that failure
        // also leaves the table alone.
        const std::string want = b.text ? b.text
                                        : "klv3_build_pileup_time: Cannot open output file " +
                                              missing + ": No such file or directory";
        EXPECT_EQ(err(), want);
        EXPECT_FALSE(std::filesystem::exists(never));
        EXPECT_EQ(region(3, 7, 2048), Words(2048, kMark));
    }
    EXPECT_EQ(klv3_build_pileup_time(KLV3_NUM_PATHS, 0, 2, two, nullptr), -2);
    sim.fault("c", 1, "nack");
    EXPECT_LT(klv3_build_pileup_time(path, 0, 2, two, nullptr), 0);
    EXPECT_EQ(err().rfind("klv3_build_pileup_time: Write failed on Pileup Time BRAM chan 0: ", 0),
              0u)
        << err();

    // Software tables.
    ASSERT_GE(open(0, kSoftTables), 0) << err();
    // Only channel 0 receives a table, so the same call for channel 1 has nowhere to write and
    // fails.
    give_pileup_table(0);
    ASSERT_EQ(klv3_build_pileup_time(path, 0, 2, two, nullptr), 0) << err();
    EXPECT_EQ((Words{hist(0).pileup_time_lut[0], hist(0).pileup_time_lut[1023],
                     hist(0).pileup_time_lut[2047]}),
              (Words{10, 14, 20}));
    EXPECT_EQ(klv3_build_pileup_time(path, 1, 2, two, nullptr), -1);
    EXPECT_EQ(err(), "klv3_build_pileup_time: Write failed on Pileup Time Software LUT chan 1: "
                     "klv3_write_soft_lut: Pileup Max Width LUT has not been malloced");
}

// The crosstalk map of a back-to-back stream, or the one at offset 0.
TEST_F(Lut, CrosstalkMap) {
    ASSERT_GE(open(kAllW1, kAllW2), 0) << err();
    Words on(256);
    // The pattern when switched on is the same as the default content of region 12.
    for (std::uint32_t i = 0; i < 256; ++i) on[i] = 0xC0 | (i & 15);
    // Marks 2048 words, enough to hold the block of any stream tested here together with the words
    // in front of it.
    for (int ch = 0; ch < kSlots; ++ch) sim.regpoke("c", ch, 12, 0, Words(2048, kMark));
    ASSERT_EQ(klv3_bram_init_xtk(path, 2, 6, 1), 0) << err();
    // The block for stream 6 covers 0x602 to 0x701; the two marked words before it, checked next,
    // show that it does not start early.
    EXPECT_EQ(region(2, 12, 256, 0x602), on);
    EXPECT_EQ(region(2, 12, 2, 0x600), Words(2, kMark));
    // Stream -1 selects the map at offset 0, and a last argument of 0 clears its 256 words instead
    // of filling them.
    ASSERT_EQ(klv3_bram_init_xtk(path, -1, -1, 0), 0) << err();
    for (int ch = 0; ch < kSlots; ++ch) EXPECT_EQ(region(ch, 12, 256), Words(256, 0)) << ch;

    EXPECT_EQ(klv3_bram_init_xtk(path, 0, 7, 1), -6);
    EXPECT_EQ(err(), "klv3_bram_init_xtk: region 7 is out of range 0 to 6");
    EXPECT_EQ(klv3_bram_init_xtk(path, kSlots, 0, 1), -6);
    EXPECT_EQ(err(), "klv3_bram_init_xtk: invalid chan 4");
    EXPECT_EQ(klv3_bram_init_xtk(-1, 0, 0, 1), -2);
    // Firmware without the map: the card refuses the write.
    ASSERT_GE(open(), 0) << err();
    // The library does not turn this down itself, so the error carries the text of the failed
    // register write.
    EXPECT_LT(klv3_bram_init_xtk(path, 0, 0, 1), 0);
    EXPECT_EQ(err().rfind("klv3_bram_init_xtk: Write failed of region 0: klv3_write_reg: ", 0), 0u)
        << err();
}

} // namespace
