// Histogram control of the Kelvane3 Mini's card memory: clears, circular
// acknowledge through descriptor reuse, status records and markers.

#include "klv3/mini/kelvane3m_hist_control.h"

#include "klv3/card/kelvane3_card_bus.h"
#include "klv3/dma/kelvane3_dma.h"
#include "klv3/mini/kelvane3m_active_readout.h"
#include "klv3/readout/kelvane3_module_cells.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_hist_lock.h"
#include "klv3/transport/kelvane3_fem_bus.h"

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>
#include <vector>

using klv3::path_ok;
using klv3::print;
using klv3::set_error;

namespace {

// Clears and acknowledges histogram data held on Mini cards and reads their per-frame records.
// Callers give system channels; each function resolves them to a leaf path, an index on the card
// and a card number, then works with the buffer sizes of that leaf. Clears zero stream 5 memory,
// descriptor reuse hands frames of streams 4 and 5 back, and the scaler acknowledge zeroes cells
// of a status module under a mutex. Work goes card by card or channel by channel and stops at the
// first error, so what was done before it stays done.
constexpr int kFramesStream = 5;
constexpr int kScalerStream = 4;
constexpr int kScalerRecord = 15;
constexpr int kSubStatus = 19;  // personality read: frame status records
constexpr int kSubMarkers = 20; // personality read: frame markers

bool is_mini(const KLV3Path &p) {
    return p.features.generation == KelvaneGen3Mini;
}

bool circular(const KLV3Path &p) {
    return (p.run_flags & Klv3Run_Circular) != 0;
}

// Zeroes `words` words of card `card`'s histogram-frame buffer from `from`.
int zero_frames(int path, int card, std::int64_t from, std::int64_t words) {
    if (words <= 0) return 0;
    // The zeroing call takes a 32-bit start and an int count, so larger values are refused here
    // before the casts below could cut them short.
    if (from > UINT32_MAX || words > INT_MAX) {
        set_error("klv3_histogram_clear: region of %lld words at %lld exceeds the card's buffer",
                  static_cast<long long>(words), static_cast<long long>(from));
        return -1;
    }
    return klv3m_zero_dma_buff(path, card, kFramesStream, static_cast<std::uint32_t>(from),
                               static_cast<int>(words));
}

// The frame range of a card that holds `card_tf` frames: [from, to).
void frame_range(const KLV3Path &p, bool all, int first, int num, std::int64_t card_tf,
                 std::int64_t &from, std::int64_t &to) {
    if (all) {
        from = 0;
        to = card_tf;
        return;
    }
    from = first;
    // The sum is taken in 64 bits so that a large first plus num cannot overflow. With 100 frames
    // on the card, first 90 and num 20 give [90, 100); first 120 gives an end below its start,
    // which mini_clear treats as nothing to do.
    to = std::min<std::int64_t>(std::int64_t{first} + num, card_tf);
    if (std::int64_t{first} + num > card_tf && p.debug > 1)
        print("Note requested region too big: Klv3Sys[path].hist_frames_num_tf=%lld\n",
              static_cast<long long>(card_tf));
}

} // namespace

namespace klv3 {

int mini_clear(int path, int c0, int nc, int first_frame, int num_frames) {
    const char *fn = "klv3_histogram_clear";
    const KLV3Path &p = Klv3Sys[path];
    // Either value being negative selects every frame, whatever the other one holds.
    const bool all_frames = first_frame < 0 || num_frames < 0;
    // The scaler clear checks its ranges before anything is zeroed; an
    // "all frames" clear is its whole frame range.
    if (p.readout_mode & Klv3mRd_SendScalars) {
        const int rc =
            klv3m_scaler_mod_clear(path, c0, all_frames ? 0 : first_frame, nc,
                                   all_frames ? static_cast<int>(p.scaler_num_tf) : num_frames);
        if (rc < 0) return rc;
    }
    if (nc <= 0) return 0;
    int leaf_last, idx_last, card_last;
    // Resolving the last channel up front makes a bad end of range fail before any histogram
    // memory is zeroed, and tells the loop on which card and index to stop.
    if (int rc = klv3::resolve_chan(fn, path, c0 + nc - 1, &leaf_last, &idx_last, &card_last);
        rc < 0)
        return rc;
    for (int ch = c0; ch < c0 + nc;) {
        int leaf, k0, card;
        if (int rc = klv3::resolve_chan(fn, path, ch, &leaf, &k0, &card); rc < 0) return rc;
        const KLV3Path &lp = Klv3Sys[leaf];
        const int card_chans = std::max(lp.num_chan, 1);
        // The channels to clear on this card. With 16 channels on each card, c0 = 10 and nc = 30
        // end at index 7 of the third card, so the passes take 6, 16 and 8 channels.
        const int n = card == card_last ? idx_last - k0 + 1 : card_chans - k0;
        if (n <= 0) break;
        const std::int64_t nbins = lp.histogram[k0].nbins_eng;
        const std::int64_t card_tf = lp.hist_frames_num_tf;
        // Card memory is ordered by frame, then channel, then bin, so one frame covers the bins of
        // all the card's channels. The product is 64-bit because nbins is.
        const std::int64_t frame_words = nbins * card_chans;
        if (p.debug > 1)
            print("Clearing histogram Kelvane3Mini : chan %d for %d, board num_chan=%d "
                  "first_tf=%d, num_tf=%d, system max=%u, board max=%u\n",
                  ch, n, card_chans, first_frame, num_frames, p.hist_frames_num_tf,
                  lp.hist_frames_num_tf);
        std::int64_t from = 0, to = 0;
        frame_range(p, all_frames, first_frame, num_frames, card_tf, from, to);
        int rc = 0;
        // With every channel of the card selected, the frames lie back to back and one zeroing
        // call covers them all.
        if (k0 == 0 && n == card_chans) {
            if (all_frames && p.debug > 1)
                print("Clearing histogram Kelvane3Mini : all buffer from Klv3Sys values. "
                      "num_tf=%lld\n",
                      static_cast<long long>(card_tf));
            if (to > from)
                rc = zero_frames(path, card, from * frame_words, (to - from) * frame_words);
        } else {
            // A part of the card's channels is contiguous only within a frame, so each frame needs
            // its own call. With 16 channels of 1024 bins, k0 = 10 and n = 6, frame 2 starts at
            // word (10 + 32) * 1024 = 43008 and 6144 words are zeroed.
            for (std::int64_t f = from; f < to && rc == 0; ++f)
                rc = zero_frames(path, card, (k0 + f * card_chans) * nbins, n * nbins);
        }
        if (rc != 0) return rc;
        ch += n;
    }
    return 0;
}

int mini_ack_scaler_status(int path, int chan, int tf, int num_chan, int num_tf) {
    const char *fn = "klv3_histogram_circ_ack";
    const KLV3Path &p = Klv3Sys[path];
    if (!p.scalar_tf_status_mod) {
        set_error("klv3_histogram_circ_ack: Scalar circular buffer module not created?");
        return -1;
    }
    const std::int64_t frames = p.scaler_num_tf;
    // An empty ring would make the modulo below divide by zero, and more frames than the ring
    // holds would visit cells twice.
    if (frames <= 0 || num_tf > frames) {
        set_error("%s: cannot acknowledge %d frames of %lld scaler frames", fn, num_tf,
                  static_cast<long long>(frames));
        return -1;
    }
    const klv3::ModuleCells cells(p.scalar_tf_status_mod);
    for (int ch = chan; ch < chan + num_chan; ++ch) {
        int leaf, idx, card;
        if (klv3_resolve_path_chan_card(path, ch, &leaf, &idx, &card) < 0) return -1;
        // The mutex belongs to record 15 of the channel's leaf path. It is held for all frames of
        // this channel and released before the next channel, so the whole acknowledge is not one
        // atomic step.
        klv3::MutexLock lock(Klv3Sys[leaf].histogram[kScalerRecord].tfstat_mutex);
        for (int i = 0; i < num_tf; ++i) {
            const std::uint32_t zero = 0;
            std::string why = cells.problem();
            // Frames wrap round the ring: with 100 frames, tf = 98 and num_tf = 4 zero cells 98,
            // 99, 0 and 1. The cell is addressed by the system channel, not by the index on the
            // card. An empty text means success.
            if (why.empty()) why = cells.write((std::int64_t{tf} + i) % frames, 0, ch, &zero);
            if (!why.empty()) {
                set_error("klv3_histogram_circ_ack: Scalar circular buffer module cannot get "
                          "pointer: %s",
                          why.c_str());
                return -1;
            }
        }
    }
    return 0;
}

} // namespace klv3

int klv3m_histogram_circ_ack(int path, int chan, int tf, int num_chan, int num_tf) {
    const char *fn = "klv3m_histogram_circ_ack";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    if (!circular(p)) {
        set_error("klv3m_histogram_circ_ack: Not in circular buffer mode");
        return -1;
    }
    if (!is_mini(p)) {
        set_error("klv3m_histogram_circ_ack: Called on non-Kelvane3Mini system");
        return -1;
    }
    // This comes before the range check, so an empty channel range succeeds whatever the other
    // arguments are.
    if (num_chan == 0) return 0;
    if (chan < 0 || tf < 0 || num_chan < 0 || num_tf < 0) {
        set_error("%s: invalid range chan=%d, tf=%d, num_chan=%d, num_tf=%d", fn, chan, tf,
                  num_chan, num_tf);
        return -1;
    }
    std::vector<int> done;
    for (int ch = chan; ch < chan + num_chan; ++ch) {
        int leaf, idx, card;
        if (int rc = klv3::resolve_chan(fn, path, ch, &leaf, &idx, &card); rc < 0) return rc;
        // Descriptors are reused per card, not per channel, so the other channels of a card
        // already handled are skipped. Acknowledging one channel therefore acknowledges its whole
        // card.
        if (std::find(done.begin(), done.end(), card) != done.end()) continue;
        done.push_back(card);
        const KLV3Path &lp = Klv3Sys[leaf];
        const auto ntf = static_cast<unsigned>(num_tf);
        if (ntf > lp.hist_frames_num_tf) {
            set_error("klv3m_histogram_circ_ack: Trying to acknowledge %u frames, but Histogram "
                      "buffer only %u long\n",
                      ntf, lp.hist_frames_num_tf);
            return -1;
        }
        if (ntf > lp.scaler_num_tf_fw) {
            set_error("klv3m_histogram_circ_ack: Trying to acknowledge %u frames, but Scalar "
                      "buffer only %u long\n",
                      ntf, lp.scaler_num_tf_fw);
            return -1;
        }
        // The two streams may hold different numbers of frames, so the start is wrapped for each
        // on its own: tf = 130 becomes 30 in a buffer of 100 and 2 in one of 64. A count of zero
        // gives 0 instead of dividing by zero.
        auto first_of = [&](std::uint32_t count) {
            return count > 0 ? static_cast<int>(static_cast<unsigned>(tf) % count) : 0;
        };
        int rc = klv3_dma_reuse(path, card, kFramesStream, first_of(lp.hist_frames_num_tf), num_tf);
        if (rc != 0) {
            const std::string inner = klv3::error_text();
            set_error("klv3m_histogram_circ_ack: Cannot reuse Histogram Descriptors: %s : %d",
                      inner.c_str(), rc);
            return rc;
        }
        // By now the histogram descriptors of this card have been reused; a failure here does not
        // undo that, nor the cards handled before.
        rc = klv3_dma_reuse(path, card, kScalerStream, first_of(lp.scaler_num_tf_fw), num_tf);
        if (rc != 0) {
            const std::string inner = klv3::error_text();
            set_error("klv3m_histogram_circ_ack: Cannot reuse Scalars Descriptors: %s : %d",
                      inner.c_str(), rc);
            print("\nERROR: %s, note Klv3Sys[path].hist_frames_num_tf=%u, "
                  "Klv3Sys[thisPath].hist_frames_num_tf=%u, Klv3Sys[path].scaler_num_tf_fw=%u, "
                  "Klv3Sys[thisPath].scaler_num_tf_fw=%u\n",
                  klv3::error_text().c_str(), p.hist_frames_num_tf, lp.hist_frames_num_tf,
                  p.scaler_num_tf_fw, lp.scaler_num_tf_fw);
            return rc;
        }
    }
    return 0;
}

namespace {

// A personality read of `n` frame records of `width` bytes from the card
// of `chan`: the checks and names of the status and marker reads.
int read_card_records(const char *fn, int path, int chan, unsigned tf, unsigned n, int sub,
                      int width, void *out) {
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    if (!is_mini(p)) {
        set_error("%s: called on none KElvane3Mini system", fn);
        return -2;
    }
    int leaf, idx, card;
    if (int rc = klv3::resolve_chan(fn, path, chan, &leaf, &idx, &card); rc < 0) return rc;
    const KLV3Path &lp = Klv3Sys[leaf];
    std::uint32_t count, mask;
    // Histogram frames take precedence when both flags are set. The count used for the range check
    // and the stream bit in the mask must describe the same stream.
    if (p.run_flags & Klv3Run_Histogram) {
        count = lp.hist_frames_num_tf;
        mask = 1u << kFramesStream;
    } else if (p.run_flags & Klv3Run_Scalers) {
        count = lp.scaler_num_tf;
        mask = 1u << kScalerStream;
    } else {
        set_error("%s: Neither Histogram nor scalars enabled, so cannot determine TFStatus.", fn);
        return -1;
    }
    if (!circular(p)) {
        // The sum is widened to 64 bits so that it cannot wrap past the check. With 100 frames, tf
        // = 95 passes with n = 5 and fails with n = 6; tf = 100 fails even with n = 0.
        if (tf >= count || std::uint64_t{tf} + n > count) {
            set_error("%s: time frame %u+%u is out of range 0.. %u", fn, tf, n, count);
            return -1;
        }
    } else {
        if (n > count || count == 0) {
            set_error("%s: Circular mode, number of frames =%u > buffer size=%d", fn, n,
                      static_cast<int>(count) - 1);
            return -1;
        }
        // In circular mode tf may keep counting past the buffer length, and only the start is
        // wrapped: with 100 frames, tf = 230 reads from 30. The check above has ruled out a zero
        // count.
        tf %= count;
    }
    // Placed after the checks, so a bad path, channel or mode is still reported when no records
    // are asked for.
    if (n == 0) return 0;
    const int rc =
        kelvane3FemPersonalityRead(lp.femHandle, sub, mask, width, tf, static_cast<int>(n), out);
    if (rc < 0) {
        const std::string inner = klv3::error_text();
        set_error("%s: %s", fn, inner.c_str());
    }
    return rc;
}

} // namespace

int klv3m_histogram_get_tf_status_block(int path, int chan, unsigned tf, unsigned ntf,
                                        Klv3TFStatus *tf_status) {
    // The record width is the size of the struct, so its layout has to match what the card sends,
    // and tf_status must have room for ntf entries.
    return read_card_records("klv3m_histogram_get_tf_status_block", path, chan, tf, ntf, kSubStatus,
                             static_cast<int>(sizeof(Klv3TFStatus)), tf_status);
}

int klv3m_histogram_get_tf_markers(int path, int chan, unsigned tf, unsigned num_tf, int *markers) {
    return read_card_records("klv3m_histogram_get_tf_markers", path, chan, tf, num_tf, kSubMarkers,
                             4, markers);
}
