// The system table on hardware-free (dummy) systems: creation of every
// kind, channel dealing and resolution, geometry, binding, histogram shape,
// argument errors that leave the table untouched, register access that the
// missing connection refuses, and the library's error text.

#include "klv3/card/kelvane3_features_unpack.h"
#include "klv3/card/kelvane3_raw_regs.h"
#include "klv3/system/kelvane3.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// A refusal's own line: a path refused before any system is configured
// carries a second line saying to configure one first.
static std::string first_line(const std::string &text) {
    // Without a newline, find gives npos and substr keeps the whole text, so one-line messages
    // pass through unchanged.
    return text.substr(0, text.find('\n'));
}

namespace {

// Copies the library's text into a string, so comparisons are by content and later library calls
// cannot change a value already taken.
std::string err() {
    return klv3_get_error_message();
}

// A snapshot of the whole table, to show that a failure changed nothing.
struct TableCopy {
    // Held on the heap, so a test can keep snapshots of the whole table without loading the stack.
    std::unique_ptr<std::array<KLV3Path, KLV3_NUM_PATHS>> bytes =
        std::make_unique<std::array<KLV3Path, KLV3_NUM_PATHS>>();
    // Klv3Sys is an array, so sizeof covers every path and not just a pointer. The copy is raw
    // bytes: pointers in the table are copied as addresses, not what they point to.
    TableCopy() { std::memcpy(bytes->data(), Klv3Sys, sizeof Klv3Sys); }
    // Any differing byte counts as a change, but a write into a buffer the table merely points to
    // goes unnoticed.
    bool same() const { return std::memcmp(bytes->data(), Klv3Sys, sizeof Klv3Sys) == 0; }
};

// Builds a dummy system without a host and returns its path, or a negative code. A num_chan of -1
// puts every channel of the cards in use: KelvaneDummy3 with three cards gives 12.
int dummy(KelvaneDummy kind, int ncards = 1, int num_chan = -1) {
    return klv3_config_tcp(nullptr, 0, ncards, num_chan, 0, kind);
}

// The table is global to the process, so each test must leave it empty for the next one. Tests may
// therefore return early from a failed ASSERT without cleaning up.
class SystemTable : public ::testing::Test {
  protected:
    void TearDown() override {
        // Nodes (type 1) go first, because closing a node also closes the leaves in its sub_path.
        // Leaves are thus closed through their owner while it still stands.
        for (int p = 0; p < KLV3_NUM_PATHS; ++p)
            if (Klv3Sys[p].valid && Klv3Sys[p].type == 1) klv3_close(p, Klv3UnlinkNone);
        // Takes the remaining single-card systems. No check of valid is needed, since closing a
        // path that is already closed does nothing.
        for (int p = 0; p < KLV3_NUM_PATHS; ++p) klv3_close(p, Klv3UnlinkNone);
    }
};

// Builds one single-card system of each kind and then a two-card node, checking the defaults, the
// getters and the decoded features of each before closing it.
TEST_F(SystemTable, DummySystemsOfEveryKindAreBuiltWithoutNetwork) {
    const struct {
        KelvaneDummy kind;
        int chans;
        int revision;
        int unpack; // result of decoding the features
        int farm, output_format, nbits_frac_be;
        double clock_period;
    } cases[] = {
        {KelvaneDummy3, 4, 0x01, 0, 1, 3, 2, 1.25e-8},
        {KelvaneDummy3V7, 12, 0x11, -1, 0, 0, 0, 1.25e-8},
        {KelvaneDummy3Mini, 2, 0x21, 0, 0, 4, 2, 1.25e-8},
        {KelvaneDummy4, 10, 0x31, 0, 1, 4, 4, 1e-8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        int path = dummy(c.kind);
        // Must be an ASSERT: a negative path would index before the start of the table in the
        // lines below.
        ASSERT_GE(path, 0) << err();
        const KLV3Path &p = Klv3Sys[path];
        // Type 0 is a single card (a leaf); a system of several cards gets a node of type 1, as
        // the second half of this test shows.
        EXPECT_EQ(p.type, 0);
        EXPECT_EQ(p.femHandle, nullptr);
        // 12 is 8 + 4. The histogram shape test shows the effect: with 12 the frames are limited
        // to the scaler frames, with 8 alone they are not.
        EXPECT_EQ(p.run_flags, 12);
        EXPECT_EQ(p.udpsock.socket, -1);
        // Index 15 lies beyond the channels of every kind here (12 at most), so the defaults must
        // fill histogram entries that no channel uses.
        EXPECT_EQ(p.histogram[15].list_mode_fd, -1);
        EXPECT_EQ(p.histogram[3].nbins_aux2, 1);
        EXPECT_EQ(klv3_get_revision(path), c.revision);
        EXPECT_EQ(klv3_get_num_chan(path), c.chans);
        // The used, maximum and per-card counts agree here because there is one card and all its
        // channels are in use. With fewer channels requested, the count in use drops below the
        // other two.
        EXPECT_EQ(klv3_get_max_num_chan(path), c.chans);
        EXPECT_EQ(klv3_get_chans_per_card(path), c.chans);
        EXPECT_EQ(klv3_get_num_cards(path), 1);
        EXPECT_EQ(klv3_get_num_chan_used(path, 7), c.chans); // a leaf ignores the card
        EXPECT_EQ(klv3_get_bins_per_mca(path), 4096);
        // Unused channels are those the cards have beyond the ones in use; with a num_chan of -1
        // none are left over.
        EXPECT_EQ(klv3_get_num_chan_special(path, Klv3ChanTypeUnused), 0);

        EXPECT_EQ(klv3_features_unpack(path, -1), c.unpack) << err();
        // Each dummy kind reports KelvaneGen3, including KelvaneDummy3V7, whose decoding has just
        // failed. Tests that need another generation write features.generation themselves.
        EXPECT_EQ(klv3_get_generation(path, 0), KelvaneGen3);
        if (c.unpack == 0) {
            EXPECT_EQ(p.features.farm_mode, c.farm);
            EXPECT_EQ(p.features.soft_scalers, c.farm);
            EXPECT_EQ(p.features.output_format, c.output_format);
            EXPECT_EQ(p.features.nbits_frac_be, c.nbits_frac_be);
            EXPECT_DOUBLE_EQ(p.clock_period, c.clock_period);
        } else {
            // klv3_get_generation ran after the failed decoding, so this also shows that a
            // successful getter leaves the error text in place.
            EXPECT_EQ(err(), "klv3_features_unpack: dummy system type 2 has no feature set");
        }
        EXPECT_EQ(klv3_close(path, Klv3UnlinkCreated), 0);
        // Closing clears valid but the entry stays in the table, so the path number can still be
        // indexed and later be handed out again.
        EXPECT_FALSE(Klv3Sys[path].valid);
        EXPECT_EQ(klv3_close(path, Klv3UnlinkCreated), 0); // closed already: nothing to do
    }

    // A two-card Kelvane4 dummy: 20 channels, every card revision 0x31.
    int node = dummy(KelvaneDummy4, 2);
    // Two cards take three paths: one node of type 1 and a leaf for each card.
    ASSERT_GE(node, 0) << err();
    EXPECT_EQ(Klv3Sys[node].type, 1);
    EXPECT_EQ(klv3_get_num_chan(node), 20);
    EXPECT_EQ(klv3_get_num_cards(node), 2);
    for (int card = 0; card < 2; ++card) {
        // sub_path maps a card number to the path of its leaf; the node's per-card getters must
        // agree with what the leaf holds.
        int leaf = Klv3Sys[node].sub_path[card];
        ASSERT_GE(leaf, 0);
        EXPECT_TRUE(Klv3Sys[leaf].valid);
        EXPECT_EQ(Klv3Sys[leaf].revision, 0x31);
        EXPECT_EQ(klv3_get_num_chan_used(node, card), 10);
    }
    // The entry after the last card is -1, so a walk over the cards can tell where they end.
    EXPECT_EQ(Klv3Sys[node].sub_path[2], -1);
    // Called on a node, the decoding also fills the node's own features, which the next check
    // reads.
    EXPECT_EQ(klv3_features_unpack(node, -1), 0) << err();
    EXPECT_EQ(Klv3Sys[node].features.output_format, 4);
    EXPECT_EQ(klv3_close(node, Klv3UnlinkCreated), 0);
    // The node's sub_path keeps its leaf numbers after the close, which is what lets these two
    // lines find the leaves that were closed with it.
    EXPECT_FALSE(Klv3Sys[Klv3Sys[node].sub_path[0]].valid);
    EXPECT_FALSE(Klv3Sys[Klv3Sys[node].sub_path[1]].valid);
    // 34 is the first number past the table. klv3_close words its refusal differently from the
    // other calls and without the path number, so it is tested here and not in the sweep over
    // invalid paths.
    EXPECT_EQ(klv3_close(34, Klv3UnlinkCreated), -2);
    EXPECT_EQ(err(), "klv3_close: Invalid Path");
    EXPECT_EQ(klv3_close(-1, Klv3UnlinkCreated), -2);
}

// Channels fill the first card, then the next, and the last card takes the rest. A request is
// accepted if each card gets at least one channel and the cards can hold them all.
TEST_F(SystemTable, ChannelsAreDealtOverTheCardsInOrder) {
    int node = dummy(KelvaneDummy3, 3); // 4 channels per card
    ASSERT_GE(node, 0) << err();
    // With 3 cards of 4 channels, 9 is dealt as 4 + 4 + 1. A request for 8 would fill two cards
    // and leave the third empty, so it is refused with -1; 13 exceeds 3 * 4 = 12 and gives -6. The
    // rows build on each other: refused ones repeat the split of the last accepted row.
    const struct {
        int request;
        int rc;
        std::array<int, 3> per_card; // after the call
        const char *text;
    } cases[] = {
        {-1, 0, {4, 4, 4}, nullptr},
        {9, 0, {4, 4, 1}, nullptr},
        {11, 0, {4, 4, 3}, nullptr},
        {8,
         -1,
         {4, 4, 3},
         "klv3_set_num_chan: too many cards specified(3) for the requested number of channels "
         "(8)"},
        {0,
         -1,
         {4, 4, 3},
         "klv3_set_num_chan: too many cards specified(3) for the requested number of channels "
         "(0)"},
        {13,
         -6,
         {4, 4, 3},
         "klv3_set_num_chan: number requested (13) exceeds maximum possible (12)"},
        {12, 0, {4, 4, 4}, nullptr},
    };
    // Holds the last accepted count. After 11 is accepted, the refused 8, 0 and 13 must all still
    // read back 11.
    int expect_num = 12;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.request);
        // Taken anew for each row, because accepted rows do change the table.
        TableCopy before;
        EXPECT_EQ(klv3_set_num_chan(node, c.request), c.rc);
        if (c.rc == 0)
            expect_num = c.request < 0 ? 12 : c.request;
        else {
            EXPECT_EQ(err(), c.text);
            EXPECT_TRUE(before.same());
        }
        EXPECT_EQ(klv3_get_num_chan(node), expect_num);
        for (int card = 0; card < 3; ++card)
            EXPECT_EQ(klv3_get_num_chan_used(node, card), c.per_card[card]);
    }
    EXPECT_EQ(klv3_set_num_chan(34, 1), -2);
    EXPECT_EQ(err(), "klv3_set_num_chan: invalid path 34");
}

// The node has 8 channels of which 7 are in use: four on card 0 and three on card 1. System
// channels (type 0) and spare ones (type 1) are numbered separately, each from 0.
TEST_F(SystemTable, SystemAndSpareChannelsResolveToTheirCard) {
    int node = dummy(KelvaneDummy3, 2, 7); // 4 + 3 channels in use
    ASSERT_GE(node, 0) << err();
    const int leaf0 = Klv3Sys[node].sub_path[0], leaf1 = Klv3Sys[node].sub_path[1];
    // Channel 5 passes the 4 channels of card 0 and becomes channel 1 of card 1. Spare 0 lies
    // behind the three used channels of card 1, so it is channel 3 there; card 0 has no spare to
    // offer first.
    const struct {
        int chan, type;
        int rc, leaf, chan_of_card, card;
        const char *text;
    } cases[] = {
        {0, 0, 0, leaf0, 0, 0, nullptr},
        {3, 0, 0, leaf0, 3, 0, nullptr},
        {5, 0, 0, leaf1, 1, 1, nullptr},
        {6, 0, 0, leaf1, 2, 1, nullptr},
        {7, 0, -6, 0, 0, 0, "klv3_resolve_path: chan=7 out of range 0..6"},
        {-1, 0, -6, 0, 0, 0, "klv3_resolve_path: chan=-1 out of range 0..6"},
        {0, 1, 0, leaf1, 3, 1, nullptr},
        {1, 1, -6, 0, 0, 0, "klv3_resolve_path_chan_card_special: chan=1 type 1 out of range 0..1"},
        {-1, 1, -6, 0, 0, 0,
         "klv3_resolve_path_chan_card_special: chan=-1 type 1 out of range 0..1"},
        {0, 2, -1, 0, 0, 0, "klv3_resolve_path_chan_card_special: Unrecognised chan_type=2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.chan) + " type " + std::to_string(c.type));
        // 99 is neither a path, a channel nor a card here, so an output that was not written, or
        // was written on a failure, shows up.
        int leaf = 99, chan_of_card = 99, card = 99;
        int rc =
            klv3_resolve_path_chan_card_special(node, c.chan, c.type, &leaf, &chan_of_card, &card);
        EXPECT_EQ(rc, c.rc);
        if (rc == 0) {
            EXPECT_EQ(leaf, c.leaf);
            EXPECT_EQ(chan_of_card, c.chan_of_card);
            EXPECT_EQ(card, c.card);
            // For type 0 the shorter klv3_resolve_path must give the same leaf and channel.
            if (c.type == 0) {
                // Reset first, otherwise the values left by the previous call would pass the
                // checks.
                leaf = chan_of_card = 99;
                EXPECT_EQ(klv3_resolve_path(node, c.chan, &leaf, &chan_of_card), 0);
                EXPECT_EQ(leaf, c.leaf);
                EXPECT_EQ(chan_of_card, c.chan_of_card);
            }
        } else {
            EXPECT_EQ(err(), c.text);
            EXPECT_EQ(leaf, 99); // no output on failure
            EXPECT_EQ(chan_of_card, 99);
            EXPECT_EQ(card, 99);
        }
    }
    // Each output pointer may be null; the caller takes just what it needs.
    EXPECT_EQ(klv3_resolve_path_chan_card_special(node, 0, 1, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(klv3_get_num_chan_special(node, Klv3ChanTypeUnused), 1);
    EXPECT_EQ(klv3_get_num_chan_special(node, 2), -1);
    EXPECT_EQ(err(), "klv3_get_num_chan_special: invalid channel type 2");
    EXPECT_EQ(klv3_get_num_chan_used(node, 1), 3);
    // On a node the card is checked and an absent one gives -3, unlike on a leaf, where it is
    // ignored.
    EXPECT_EQ(klv3_get_num_chan_used(node, 2), -3);
    EXPECT_EQ(err(),
              "klv3_get_num_chan_used: illegal path, card (" + std::to_string(node) + ", 2)");

    // Spare channels of a single card follow its channels in use.
    int leaf = dummy(KelvaneDummy3, 1, 2);
    // Channels 0 and 1 of the 4 are in use, so spares 0 and 1 are channels 2 and 3 of the card.
    int got = -1;
    EXPECT_EQ(klv3_resolve_path_chan_card_special(leaf, 1, 1, nullptr, &got, nullptr), 0);
    EXPECT_EQ(got, 3);
    EXPECT_EQ(klv3_resolve_path_chan_card_special(leaf, 2, 1, nullptr, &got, nullptr), -6);
    EXPECT_EQ(err(), "klv3_resolve_path_chan_card_special: chan=2 type 1 out of range 0..2");

    // A node whose cards hold fewer channels than it counts runs out of
    // cards: a failure, and no output.
    Klv3Sys[node].num_chan = 9;
    int out = 99;
    // Channel 8 passes the range check 0..8, but the cards hold 4 + 3 = 7: taking those off leaves
    // 1 and no card to place it on.
    EXPECT_EQ(klv3_resolve_path(node, 8, &out, &out), -1);
    EXPECT_EQ(err(), "klv3_resolve_path: Ran out of cards: Coding error");
    EXPECT_EQ(out, 99);
    // Puts the count back to what the cards hold before the node is closed.
    Klv3Sys[node].num_chan = 7;
}

// Calls on the node store nothing for the channel in the node: they resolve the channel and write
// into the histogram entry of the leaf. With 4 channels on card 0, node channels 5 and 6 are
// entries 1 and 2 of leaf1.
TEST_F(SystemTable, BuffersAndModulesBindToTheResolvedChannel) {
    int node = dummy(KelvaneDummy3, 2, 7);
    ASSERT_GE(node, 0) << err();
    KLV3Path &leaf1 = Klv3Sys[Klv3Sys[node].sub_path[1]];
    std::vector<std::uint32_t> buf(100), calib(50);
    // The test needs just an address it can recognise again; it does not fill in a module here.
    auto *module = reinterpret_cast<MOD_IMAGE *>(buf.data());
    EXPECT_EQ(klv3_set_data_buffer(node, 5, buf.data(), 100), 0);
    EXPECT_EQ(leaf1.histogram[1].buffer, buf.data());
    EXPECT_EQ(leaf1.histogram[1].bufsiz, 100u);
    EXPECT_EQ(klv3_set_data_module(node, 6, module, nullptr, buf.data(), 60), 0);
    EXPECT_EQ(leaf1.histogram[2].module, module);
    EXPECT_EQ(leaf1.histogram[2].bufsiz, 60u);
    EXPECT_EQ(klv3_get_data_module(node, 6), module);
    // The calibration buffer and its size have fields of their own, so binding them does not
    // replace the data buffer set above.
    EXPECT_EQ(klv3_set_calib_data_module(node, 6, module, nullptr, calib.data(), 50), 0);
    EXPECT_EQ(leaf1.histogram[2].calib_buffer, calib.data());
    EXPECT_EQ(leaf1.histogram[2].calib_bufsiz, 50u);

    TableCopy before;
    EXPECT_EQ(klv3_set_data_buffer(node, 7, buf.data(), 1), -6);
    EXPECT_EQ(err(), "klv3_resolve_path: chan=7 out of range 0..6");
    // This call returns a pointer, so a failure shows as null and not as a code.
    EXPECT_EQ(klv3_get_data_module(node, 7), nullptr);
    EXPECT_TRUE(before.same());

    // Sub-frames: the largest count of the channels in use sets the scaler
    // frames of the node and of every card.
    leaf1.histogram[2].num_sub_frames = 4;
    // The three totals differ so that each path must be seen to divide its own: by 4 sub-frames,
    // 100, 80 and 40 become 25, 20 and 10. Card 0 is divided by 4 too, although the 4 was set on a
    // channel of card 1.
    Klv3Sys[node].total_scaler_num_tf = 100;
    Klv3Sys[Klv3Sys[node].sub_path[0]].total_scaler_num_tf = 80;
    leaf1.total_scaler_num_tf = 40;
    EXPECT_EQ(klv3_update_scalar_num_sub_frames(node), 0);
    EXPECT_EQ(Klv3Sys[node].scaler_num_sub_frames, 4);
    EXPECT_EQ(Klv3Sys[node].scaler_num_tf, 25u);
    EXPECT_EQ(Klv3Sys[Klv3Sys[node].sub_path[0]].scaler_num_tf, 20u);
    EXPECT_EQ(leaf1.scaler_num_tf, 10u);
    EXPECT_EQ(leaf1.scaler_num_sub_frames, 4);

    // Written to the leaf and read back through the node, where entry 1 of leaf1 is channel 5.
    leaf1.histogram[1].dummy_packets = 17;
    leaf1.histogram[1].num_padded = 3;
    EXPECT_EQ(klv3_get_dummy_packets(node, 5), 17);
    EXPECT_EQ(klv3_get_padded_packets(node, 5), 3);
    // The resolver's text is embedded in the new one.
    EXPECT_EQ(klv3_get_dummy_packets(node, 9), -1);
    // These two getters return a count, and a bad channel gives -1 here in place of the resolver's
    // -6. The cause survives in the text, so the resolver's message must be read before the new
    // one is written.
    EXPECT_EQ(err(), "klv3_get_dummy_packets : Error with channel number: klv3_resolve_path: "
                     "chan=9 out of range 0..6");
    EXPECT_EQ(klv3_get_padded_packets(node, -2), -1);
    EXPECT_EQ(err(), "klv3_get_padded_packets : Error with channel number: klv3_resolve_path: "
                     "chan=-2 out of range 0..6");
    // Preset to values that would reveal a write: on this dummy the call succeeds and leaves flags
    // at 7.
    Klv3ScopeOptions opts{7, 8};
    EXPECT_EQ(klv3_get_scope_options(node, 0, &opts), 0);
    EXPECT_EQ(opts.flags, 7);
}

// The number of frames is the buffer size in words divided by eng * aux1 * aux2, then adjusted by
// generation, readout mode and run flags. The test writes these fields straight into the table to
// reach combinations the dummy would not have by itself.
TEST_F(SystemTable, HistogramShapeFollowsGenerationReadoutModeAndRunFlags) {
    int path = dummy(KelvaneDummy3);
    ASSERT_GE(path, 0) << err();
    KLV3Path &p = Klv3Sys[path];
    Histogram &h = p.histogram[1];
    // One frame is 1024 * 2 * 1 = 2048 words, the divisor behind most of the expected counts
    // below.
    h.nbins_eng = 1024;
    h.nbins_aux1 = 2;
    h.nbins_aux2 = 1;
    // 3 and 7 differ from the 5 frames that fit the buffer, so the result tells which of the
    // limits was applied.
    p.scaler_num_tf = 3;
    p.hist_frames_num_tf = 7;
    // 10240 words, exactly five frames of 2048.
    const std::uint32_t frames5 = 1024 * 2 * 5;
    // In mode 3 aux1 counts as 1, so 10240 / 1024 gives 10 frames: one is held back, giving 9,
    // unless flag 0x100 is set. Mode 1 takes its 7 from hist_frames_num_tf. With diag 1 a buffer
    // of 8192 words gives 8192 / 2048 = 4 frames, and 16384 words give 8, cut to 3 by the scalers.
    // Diag 2 uses bufsiz again.
    const struct {
        KelvaneGeneration gen;
        int readout_mode, run_flags;
        std::uint32_t bufsiz, diag_bufsiz;
        int diag;
        std::array<int, 4> out; // eng, aux1, aux2, frames
    } cases[] = {
        {KelvaneGen3, 256, 8, frames5, 0, 0, {1024, 2, 1, 5}},
        {KelvaneGen3, 256, 12, frames5, 0, 0, {1024, 2, 1, 3}}, // limited to the scaler frames
        {KelvaneGen3, 256, 8, frames5, 0, 1, {0, 0, 0, 0}},
        {KelvaneGen4, 256, 8, 100, 0, 0, {1024, 2, 1, 0}},
        {KelvaneGen3Mini, 3, 0, frames5, 0, 0, {1024, 1, 1, 9}},
        {KelvaneGen3Mini, 3, 0x100, frames5, 0, 0, {1024, 1, 1, 10}},
        {KelvaneGen3Mini, 1, 0, frames5, 0, 0, {1024, 1, 1, 7}},
        {KelvaneGen3Mini, 5, 0, frames5, 0, 0, {1024, 2, 1, 5}},
        {KelvaneGen3Mini, 5, 0, frames5, 0, 1, {1024, 2, 1, 0}},
        {KelvaneGen3Mini, 5, 0, frames5, 2048 * 4, 1, {1024, 2, 1, 4}},
        // The diagnostic frames follow the card's diagnostic buffer, not
        // the host's: one when it holds less than a frame.
        {KelvaneGen3Mini, 5, 0, 100, 2048 * 4, 1, {1024, 2, 1, 4}},
        {KelvaneGen3Mini, 5, 0, frames5, 100, 1, {1024, 2, 1, 1}},
        // Scalers running: limited to their frames once they have some.
        {KelvaneGen3Mini, 5, 12, frames5, 2048 * 8, 1, {1024, 2, 1, 3}},
        {KelvaneGen3Mini, 5, 0, frames5, 0, 2, {1024, 2, 1, 5}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.gen << " mode " << c.readout_mode << " flags "
                                        << c.run_flags << " diag " << c.diag);
        p.features.generation = c.gen;
        p.readout_mode = static_cast<Klv3mReadoutMode>(c.readout_mode);
        p.run_flags = c.run_flags;
        p.scaler_num_tf = 3;
        h.bufsiz = c.bufsiz;
        h.diag_bufsiz = c.diag_bufsiz;
        // Starts at -9 so that the expected zeros prove the outputs were written, and not merely
        // left alone.
        std::array<int, 4> out{-9, -9, -9, -9};
        EXPECT_EQ(klv3_get_format_diag(path, 1, c.diag, &out[0], &out[1], &out[2], &out[3]), 0);
        EXPECT_EQ(out, c.out);
    }
    // Before any scaler frames are laid out the diagnostic buffer keeps
    // its frames; the histograms get none.
    p.features.generation = KelvaneGen3Mini;
    p.readout_mode = static_cast<Klv3mReadoutMode>(5);
    p.run_flags = 12;
    // With run flags 12 the limit of 0 scaler frames applies to the histograms, giving 0 of their
    // 5 frames. The diagnostic buffer ignores a limit of 0 and keeps 8192 / 2048 = 4.
    p.scaler_num_tf = 0;
    h.bufsiz = frames5;
    h.diag_bufsiz = 2048 * 4;
    int t = -9;
    EXPECT_EQ(klv3_get_format_diag(path, 1, 1, nullptr, nullptr, nullptr, &t), 0);
    EXPECT_EQ(t, 4);
    EXPECT_EQ(klv3_get_format_diag(path, 1, 0, nullptr, nullptr, nullptr, &t), 0);
    EXPECT_EQ(t, 0);
    // All outputs may be null, which leaves a plain check of path and channel.
    EXPECT_EQ(klv3_get_format(path, 1, nullptr, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(klv3_get_format(path, 4, nullptr, nullptr, nullptr, nullptr), -6);
    EXPECT_EQ(err(), "klv3_resolve_path: chan=4 out of range 0..3");
}

// Every call that takes a path refuses -1, 34 and a closed path before it
// touches the table.
TEST_F(SystemTable, InvalidPathsAreRefusedByEveryCall) {
    // Creating and closing a system yields a number inside the table whose entry is not valid, a
    // case that a mere range check would let through.
    int closed = dummy(KelvaneDummy3);
    ASSERT_GE(closed, 0);
    ASSERT_EQ(klv3_close(closed, Klv3UnlinkNone), 0);
    std::uint32_t v[4] = {};
    int i = 0;
    Kelvane3_features f{};
    const struct {
        // The routine that reports the refusal, which need not be the one called:
        // klv3_get_format_diag reports as klv3_get_format, and several feature queries leave it to
        // klv3_resolve_path.
        const char *name; // of the text "<name>: invalid path <path>"
        // Mostly -2, but some getters report -1. klv3_get_data_module returns a pointer, so its
        // lambda turns the expected null into 0.
        int code;
        // Lambdas with and without captures have to share one type. Those that capture refer to v,
        // i and f, which are declared before the table and so outlive it.
        std::function<int(int)> call;
    } calls[] = {
        {"klv3_get_revision", -2, [](int p) { return klv3_get_revision(p); }},
        {"klv3_get_num_chan", -2, [](int p) { return klv3_get_num_chan(p); }},
        {"klv3_get_num_chan_special", -2, [](int p) { return klv3_get_num_chan_special(p, 1); }},
        {"klv3_get_num_cards", -2, [](int p) { return klv3_get_num_cards(p); }},
        {"klv3_get_chans_per_card", -2, [](int p) { return klv3_get_chans_per_card(p); }},
        {"klv3_get_num_chan_used", -2, [](int p) { return klv3_get_num_chan_used(p, 0); }},
        {"klv3_get_bins_per_mca", -2, [](int p) { return klv3_get_bins_per_mca(p); }},
        {"klv3_get_max_num_chan", -2, [](int p) { return klv3_get_max_num_chan(p); }},
        {"klv3_resolve_path", -2, [&](int p) { return klv3_resolve_path(p, 0, &i, &i); }},
        {"klv3_resolve_path", -2,
         [&](int p) { return klv3_resolve_path_chan_card_special(p, 0, 0, &i, &i, &i); }},
        {"klv3_resolve_path_chan_card_special", -2,
         [&](int p) { return klv3_resolve_path_chan_card_special(p, 0, 1, &i, &i, &i); }},
        {"klv3_set_data_buffer", -2, [&](int p) { return klv3_set_data_buffer(p, 0, v, 1); }},
        {"klv3_set_data_module", -2,
         [&](int p) { return klv3_set_data_module(p, 0, nullptr, nullptr, v, 1); }},
        {"klv3_set_calib_data_module", -2,
         [&](int p) { return klv3_set_calib_data_module(p, 0, nullptr, nullptr, v, 1); }},
        {"klv3_get_data_module", 0,
         [](int p) { return klv3_get_data_module(p, 0) == nullptr ? 0 : 1; }},
        {"klv3_get_format", -2, [&](int p) { return klv3_get_format(p, 0, &i, &i, &i, &i); }},
        {"klv3_get_format", -2,
         [&](int p) { return klv3_get_format_diag(p, 0, 1, &i, &i, &i, &i); }},
        {"klv3_update_scalar_num_sub_frames", -2,
         [](int p) { return klv3_update_scalar_num_sub_frames(p); }},
        {"klv3_get_dummy_packets", -1, [](int p) { return klv3_get_dummy_packets(p, 0); }},
        {"klv3_get_padded_packets", -1, [](int p) { return klv3_get_padded_packets(p, 0); }},
        {"klv3_set_num_chan", -2, [](int p) { return klv3_set_num_chan(p, -1); }},
        {"klv3_write_reg", -2, [&](int p) { return klv3_write_reg(p, -1, 0, 0, 1, v); }},
        {"klv3_read_reg", -2, [&](int p) { return klv3_read_reg(p, 0, 0, 0, 1, v); }},
        {"klv3_rmw_chan_reg", -2, [&](int p) { return klv3_rmw_chan_reg(p, -1, 0, 0, 0, v); }},
        {"klv3_write_unused_reg", -2,
         [&](int p) { return klv3_write_unused_reg(p, -1, -1, 0, 0, 1, v); }},
        {"klv3_write_glob_reg", -2, [&](int p) { return klv3_write_glob_reg(p, -1, 0, 1, v); }},
        {"klv3_read_glob_reg", -2, [&](int p) { return klv3_read_glob_reg(p, 0, 0, 1, v); }},
        {"klv3_rmw_glob_reg", -2, [&](int p) { return klv3_rmw_glob_reg(p, -1, 0, 0, 0, v); }},
        {"klv4_write_glob_reg", -2, [&](int p) { return klv4_write_glob_reg(p, -1, 0, 1, v); }},
        {"klv4_read_glob_reg", -2, [&](int p) { return klv4_read_glob_reg(p, 0, 0, 1, v); }},
        {"klv4_rmw_glob_reg", -2, [&](int p) { return klv4_rmw_glob_reg(p, -1, 0, 0, 0, v); }},
        {"klv3_features_unpack", -2, [](int p) { return klv3_features_unpack(p, -1); }},
        {"klv3_get_features", -2, [&](int p) { return klv3_get_features(p, 0, &f); }},
        {"klv3_get_generation", -1, [](int p) { return klv3_get_generation(p, 0); }},
        {"klv3_get_playback_nstreams", -1, [](int p) { return klv3_get_playback_nstreams(p, 0); }},
        {"klv3_get_num_scope_dma", -1, [](int p) { return klv3_get_num_scope_dma(p, 0); }},
        {"klv3_has_ipxr", -2, [](int p) { return klv3_has_ipxr(p, 0); }},
        {"klv3_has_glitch_det", -2, [&](int p) { return klv3_has_glitch_det(p, 0, &i, &i); }},
        {"klv3_get_xtk_corr", -2, [](int p) { return klv3_get_xtk_corr(p, 0); }},
        {"klv3_has_trigger_c", -2, [](int p) { return klv3_has_trigger_c(p, 0); }},
        {"klv3_max_run_ave_len", -2, [](int p) { return klv3_max_run_ave_len(p, 0); }},
        {"klv3_resolve_path", -2, [](int p) { return klv3_has_servo_bi_linear_time(p, 0); }},
        {"klv3_resolve_path", -2, [](int p) { return klv3_has_servo_reset_pre_time(p, 0); }},
        {"klv3_get_ringing_sub", -1, [](int p) { return klv3_get_ringing_sub(p, -1); }},
        {"klv3_has_roi", -1, [](int p) { return klv3_has_roi(p, 0); }},
        {"klv3_get_has_soft_scalers", -2, [](int p) { return klv3_get_has_soft_scalers(p); }},
        {"klv3_has_64bit_time_frame", -2, [](int p) { return klv3_has_64bit_time_frame(p); }},
        {"klv3_nbits_adc", -2, [](int p) { return klv3_nbits_adc(p, 1); }},
        {"klv3_nbits_aux1", -2, [](int p) { return klv3_nbits_aux1(p, 1); }},
        {"klv3_trigger_b_get_diff_params", -2,
         [&](int p) { return klv3_trigger_b_get_diff_params(p, &i, &i); }},
        {"klv3_trigger_b_get_ringing_params", -2,
         [&](int p) { return klv3_trigger_b_get_ringing_params(p, &i, &i); }},
        {"klv3_resolve_path", -1, [](int p) { return klv3_has_bram(p, 0, 2); }},
        {"klv3_resolve_path", -1, [](int p) { return klv3_bram_size(p, 0, 2); }},
        {"klv3_resolve_path", -1, [](int p) { return klv3_has_soft_lut(p, 0, 4); }},
        {"klv3_resolve_path", -1,
         [&](int p) { return klv3_has_lead_tail_corr_width(p, 0, 5, &i, &i); }},
    };
    // One snapshot serves the whole sweep, since no call in it may change anything.
    TableCopy before;
    // -1 and 34 are the nearest numbers outside the table and closed is inside it. The two far
    // values would reach well outside the table if a call used the path as an index before
    // checking it.
    for (int path : {-1, 34, closed, -100000, 1 << 30}) {
        for (const auto &c : calls) {
            SCOPED_TRACE(std::string(c.name) + " on path " + std::to_string(path));
            EXPECT_EQ(c.call(path), c.code);
            EXPECT_EQ(first_line(err()), std::string(c.name) + ": invalid path " + std::to_string(path));
        }
    }
    EXPECT_TRUE(before.same());
}

// A creation can be refused for its card count, its kind, its channel count or a lack of paths. In
// each case the table must match its earlier bytes, so no path may stay taken.
TEST_F(SystemTable, RefusedCreationsLeaveTheTableAsItWas) {
    // The kind is a plain int so that values outside the enumeration, 7 and -1, can be passed. The
    // last two rows are refused by klv3_set_num_chan: 5 channels do not fit one card of 4, and 4
    // channels on two cards would leave the second empty.
    const struct {
        int ncards, num_chan, kind;
        int rc;
        const char *text;
    } cases[] = {
        {17, -1, KelvaneDummy3, -1, "klv3_config: Too many cards specified for system"},
        {0, -1, KelvaneDummy3, -1, "klv3_config: invalid number of ncards=0"},
        {1, -1, 7, -1, "klv3_config: Unrecognised dummy system type 7"},
        {3, -1, -1, -1, "klv3_config: Unrecognised dummy system type -1"},
        {1, 5, KelvaneDummy3, -6,
         "klv3_set_num_chan: number requested (5) exceeds maximum possible (4)"},
        {2, 4, KelvaneDummy3, -1,
         "klv3_set_num_chan: too many cards specified(2) for the requested number of channels "
         "(4)"},
    };
    // A live two-card system, taking three paths, stands in the table throughout, so the snapshots
    // also show that refusals do not disturb it.
    int existing = dummy(KelvaneDummy3Mini, 2);
    ASSERT_GE(existing, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        TableCopy before;
        EXPECT_EQ(
            klv3_config_tcp(nullptr, 0, c.ncards, c.num_chan, 0, static_cast<KelvaneDummy>(c.kind)),
            c.rc);
        EXPECT_EQ(err(), c.text);
        EXPECT_TRUE(before.same());
    }

    // Every path in use: nothing more is created, a node of which only the
    // top fits neither.
    std::vector<int> paths;
    // Creates single-card systems until one is refused; the loop ends on the first negative path,
    // which is not stored.
    for (int p; (p = dummy(KelvaneDummy3)) >= 0;) paths.push_back(p);
    // 34 paths less the node and two leaves of the existing system leave 31.
    EXPECT_EQ(paths.size(), KLV3_NUM_PATHS - 3u);
    for (int p = 0; p < KLV3_NUM_PATHS; ++p) EXPECT_TRUE(Klv3Sys[p].valid);
    EXPECT_EQ(err(), "klv3_config: No free path, all 34 paths are in use");
    TableCopy full;
    EXPECT_EQ(dummy(KelvaneDummy4), -1);
    EXPECT_TRUE(full.same());
    ASSERT_EQ(klv3_close(paths.back(), Klv3UnlinkNone), 0);
    TableCopy one_free;
    // A two-card system needs three paths and one is free. The refusal must come without keeping
    // that one for the node.
    EXPECT_EQ(dummy(KelvaneDummy4, 2), -1);
    EXPECT_EQ(err(), "klv3_config: No free path, all 34 paths are in use");
    EXPECT_TRUE(one_free.same());
    // The single free path is still usable after the refusal, and the new system gets exactly that
    // number.
    EXPECT_EQ(dummy(KelvaneDummy4), paths.back());
}

// Without a connection the transport fails, and each register call wraps that -1 in a text with
// its own name and the offset. Bad cards, channels and generations are refused with other texts
// instead.
TEST_F(SystemTable, RegisterAccessOfADummyPathFailsWithTheWrappedTransportText) {
    int path = dummy(KelvaneDummy3);
    ASSERT_GE(path, 0);
    ASSERT_EQ(klv3_features_unpack(path, -1), 0);
    std::uint32_t v[4] = {1, 2, 3, 4};
    // A channel of -1 is accepted by the write and read-modify-write calls, which then name
    // channel 3, the last of the card, where their text gives one; reads need one definite channel
    // and refuse it. Most texts print the offset in hex, so 32 appears as 0x20, while the
    // generation refusal prints 0x100004 in decimal as 1048580.
    const struct {
        int rc;
        const char *text;
        std::function<int()> call;
    } cases[] = {
        {-1, "klv3_write_reg: at offset 0x5 array of values: returns -1",
         [&] { return klv3_write_reg(path, 2, 0, 5, 1, v); }},
        {-1, "klv3_write_reg: at offset 0x5 array of values: returns -1",
         [&] { return klv3_write_reg(path, -1, 0, 5, 1, v); }},
        {-1, "klv3_read_reg: at offset 0x10: returns -1",
         [&] { return klv3_read_reg(path, 1, 3, 0x10, 2, v); }},
        {-1, "klv3_rmw_chan_reg: at chan 3, offset 0x7 array of values: returns -1",
         [&] { return klv3_rmw_chan_reg(path, -1, 7, 1, 2, v); }},
        {-1,
         "klv3_write_unused_reg: at card=0, cahn_of_card=3, offset 0x0 array of values: "
         "returns -1",
         [&] { return klv3_write_unused_reg(path, -1, -1, 0, 0, 1, v); }},
        {-1, "klv3_write_glob_reg: at offset 0x2 array of values: returns -1",
         [&] { return klv3_write_glob_reg(path, -1, 2, 1, v); }},
        {-1, "klv3_read_glob_reg: at offset 0x20: kelvane3FemGetIntArray() returns -1",
         [&] { return klv3_read_glob_reg(path, 0, 32, 1, v); }},
        {-1, "klv3_rmw_glob_reg: at offset 0x2 array of values: returns -1",
         [&] { return klv3_rmw_glob_reg(path, 0, 2, 1, 2, v); }},
        {-2, "klv4_write_glob_reg: Called on Kelvane3 system at offset 1048580",
         [&] { return klv4_write_glob_reg(path, 9, 0x100004, 1, v); }},
        {-3, "klv3_read_glob_reg: illegal card specified (-1)",
         [&] { return klv3_read_glob_reg(path, -1, 2, 1, v); }},
        {-3, "klv3_write_glob_reg: illegal card specified (1)",
         [&] { return klv3_write_glob_reg(path, 1, 2, 1, v); }},
        {-1, "klv3_read_reg: illegal channel specified (-1)",
         [&] { return klv3_read_reg(path, -1, 0, 0, 1, v); }},
        {-1, "klv3_write_reg: illegal channel specified (4)",
         [&] { return klv3_write_reg(path, 4, 0, 0, 1, v); }},
        {-6, "klv3_resolve_path: chan=4 out of range 0..3",
         [&] { return klv3_rmw_chan_reg(path, 4, 0, 0, 0, v); }},
        {-1, "klv3_write_unused_reg: illegal channel 4 on card 0",
         [&] { return klv3_write_unused_reg(path, 0, 4, 0, 0, 1, v); }},
        {-1, "klv3_write_unused_reg: illegal card specified (1)",
         [&] { return klv3_write_unused_reg(path, 1, 0, 0, 0, 1, v); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // A known text beforehand, so that a call which fails without setting its own message is
        // caught.
        klv3::set_error("before");
        EXPECT_EQ(c.call(), c.rc);
        EXPECT_EQ(err(), c.text);
    }
    // The newer family names the path and card and appends the transport's own text.
    Klv3Sys[path].features.generation = KelvaneGen4;
    // The dummy transport sets no text of its own, so what the wrapper appends is whatever stood
    // there before.
    klv3::set_error("earlier text");
    // The text gives the offset as 0x4, without the 0x100000 part of the address passed in. On a
    // single card thisPath is the path itself.
    EXPECT_EQ(klv4_read_glob_reg(path, 0, 0x100004, 1, v), -1);
    EXPECT_EQ(err(), "klv4_read_glob_reg: path=" + std::to_string(path) +
                         ", card=0, thisPath=" + std::to_string(path) +
                         ", at offset 0x4: kelvane3FemGetIntArray() returns -1, earlier text");
    // Card 7 does not exist either, yet the result is -2 and not -3: the generation is checked
    // before the card.
    EXPECT_EQ(klv3_write_glob_reg(path, 7, 2, 1, v), -2);
    EXPECT_EQ(err(), "klv3_write_glob_reg: Called on None Kelvane3 generation system at offset 2");
}

// Uses no system, hence a plain TEST without the fixture that closes paths.
TEST(ErrorText, WritersOfSeveralThreadsNeverTearTheTextAndLongTextsAreCut) {
    // The stored text holds 1024 characters; the remaining 976 of the 2000 are dropped.
    klv3::set_error("%s", std::string(2000, 'x').c_str());
    EXPECT_EQ(err(), std::string(1024, 'x'));
    // The argument is the library's own current text, so the new message must be formatted before
    // the old one is overwritten. The prefix takes 6 characters, which leaves 1024 - 6 = 1018 of
    // the x's.
    klv3::set_error("wrap: %s", klv3_get_error_message());
    EXPECT_EQ(err(), "wrap: " + std::string(1018, 'x'));

    // Replaces the mixed "wrap: xxx" text before the threads start; a first read of that text
    // would otherwise be counted as torn.
    klv3::set_error("%s", std::string(1024, 'a').c_str());
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> writers;
    for (char ch = 'a'; ch < 'e'; ++ch)
        writers.emplace_back([ch, &stop] {
            // ch is captured by value because the loop changes it while the threads run. 1100
            // characters exceed the limit, so each writer's text is cut to the same 1024 and a
            // wrong length points to a torn read.
            const std::string text(1100, ch);
            while (!stop) klv3::set_error("%s", text.c_str());
        });
    for (int i = 0; i < 20000; ++i) {
        // Reads into a string of its own while the writers keep replacing the text.
        std::string s = klv3::error_text();
        // An intact text is 1024 copies of one letter. A second letter in it means that parts of
        // two messages were mixed.
        if (s.size() != 1024 || s.find_first_not_of(s[0]) != std::string::npos) ++torn;
    }
    // The writers loop until they see this, and they must be joined before stop goes out of scope,
    // as they hold a reference to it. Destroying a thread that is still joinable would end the
    // program.
    stop = true;
    for (auto &t : writers) t.join();
    EXPECT_EQ(torn, 0);
}

} // namespace
