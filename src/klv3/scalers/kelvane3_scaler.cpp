// Hardware scalers (card memory and the Kelvane3 Mini scaler stream), the
// dispatch to software scalers, and run progress with its module.

#include "klv3/scalers/kelvane3_scaler.h"
#include "klv3/card/kelvane3_card_bus.h"
#include "klv3/card/kelvane3_timing.h"
#include "klv3/dma/kelvane3_dma_check.h"
#include "klv3/readout/kelvane3_module_cells.h"
#include "klv3/readout/kelvane3_soft_scaler.h"
#include "klv3/system/kelvane3.h"
#include "klv3/system/kelvane3_hist_lock.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <new>
#include <string>
#include <sys/time.h>
#include <vector>

using klv3::path_in_range;
using klv3::path_ok;
using klv3::print;
using klv3::range_ok;
using klv3::set_error;

namespace {

// This name also heads messages of the Mini reads and of allocate, so the text alone does not tell
// which read function failed.
constexpr const char *kRead = "klv3_scaler_read";
constexpr const char *kProgress = "klv3_scaler_check_progress_details";
// The bit of run_flags for circular mode. It makes klv3m_scaler_read wrap frame numbers into the
// buffer, and makes the progress check return its 64-bit counts.
constexpr std::uint32_t kCircular = 0x100;

bool is_mini(const KLV3Path &p) {
    return p.features.generation == KelvaneGen3Mini;
}

// The leaf path of card m, or -1.
int card_path(const KLV3Path &p, int path, int m) {
    // A path of type 1 holds one sub-path for each card. For other types the path is its own leaf,
    // whatever m is.
    const int leaf = p.type == 1 ? p.sub_path[m] : path;
    return path_in_range(leaf) ? leaf : -1;
}

// Scaler and channel ranges of every read: 0 or -6.
int check_ranges(const KLV3Path &p, unsigned scaler, unsigned n_scalers, unsigned chan,
                 unsigned n_chan) {
    if (!range_ok(kRead, "scaler", scaler, n_scalers, KLV3_NUM_SCALERS)) return -6;
    if (!range_ok(kRead, "channel", chan, n_chan, std::max(p.num_chan, 0))) return -6;
    return 0;
}

// A zeroed buffer of `words`, or false with -8's text.
bool allocate(std::vector<std::uint32_t> &buf, std::uint64_t words) {
    try {
        // The callers pass the buffer size on as an int, so a larger request is refused here.
        // Throwing bad_alloc sends it down the same route as a real allocation failure.
        if (words > static_cast<std::uint64_t>(INT_MAX)) throw std::bad_alloc();
        // The reads call this once for each leaf with the same vector; assign resizes it and
        // clears what the previous leaf left.
        buf.assign(words, 0);
        return true;
    } catch (const std::bad_alloc &) {
        set_error("%s: Cannot malloc buffer for %lu bytes\n", kRead,
                  static_cast<unsigned long>(words * 4));
        return false;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Configuration

int klv3_config_scaler(int path) {
    // Copies the definition of DMA stream 4 from each card's status block into that card's leaf
    // path, then gives the top path the smallest frame counts found, so that a frame number below
    // the top path's count exists on all its cards.
    static constexpr const char *name = "klv3_config_scaler";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", name, path);
        return -2;
    }
    KLV3Path &p = Klv3Sys[path];
    // A Kelvane3 Mini that sends its scalers itself sizes them elsewhere.
    const bool mini_sends = is_mini(p) && (p.readout_mode & 1);
    // Starting at the largest value lets the first card's count replace it. A system without cards
    // never does so and is set to 0 after the loop.
    std::uint32_t min_tf = UINT32_MAX, min_fw = UINT32_MAX;
    for (int m = 0; m < p.num_cards && m < KLV3_MAX_CARDS; ++m) {
        const int cp = card_path(p, path, m);
        if (cp < 0) {
            set_error("%s: resolved illegal sub path (path=%d)", name, path);
            return -4;
        }
        print("Calling klv3_get_dma_status_block()\n");
        KLV3_DMA_StatusBlock block{};
        const int rc = klv3_get_dma_status_block(cp, 0, &block);
        if (rc < 0) {
            // The earlier text is copied out first, because the new message replaces it and quotes
            // it.
            const std::string inner = klv3::error_text();
            set_error("%s: Cannot read Status block: %s\n", name, inner.c_str());
            return rc;
        }
        const DMAStream &s = block.stream_def[4];
        KLV3Path &c = Klv3Sys[cp];
        c.scaler_start = s.data_start;
        // The Mini test here is on the card's own path, while mini_sends was decided from the top
        // path. A Mini card gets its start address but a size of 0.
        c.scaler_size = is_mini(c) ? 0 : s.data_size;
        // The descriptor count is kept here even for a Mini that sends its scalers, whose
        // scaler_num_tf and total_scaler_num_tf are left untouched.
        c.scaler_num_tf_fw = s.num_desc;
        if (!mini_sends) {
            klv3::relaxed_store(c.scaler_num_tf, s.num_desc);
            c.total_scaler_num_tf = s.num_desc;
        }
        c.scaler_num_sub_frames = 1;
        // For a sending Mini this picks up the count set elsewhere, and min_tf then serves only
        // the closing print.
        min_tf = std::min(min_tf, c.scaler_num_tf);
        min_fw = std::min(min_fw, c.scaler_num_tf_fw);
    }
    if (p.num_cards < 1) min_tf = min_fw = 0;
    p.scaler_num_tf_fw = min_fw;
    // With two cards of 1000 and 800 descriptors the top path gets 800, although the first leaf
    // keeps its 1000.
    if (!mini_sends) {
        klv3::relaxed_store(p.scaler_num_tf, min_tf);
        p.total_scaler_num_tf = min_tf;
    }
    p.scaler_num_sub_frames = 1;
    print("Finished klv3_config_scaler with num_tf=%d\n", static_cast<int>(min_tf));
    return 0;
}

// A negative answer is an error code, not a count. The count is the one klv3_config_scaler stored,
// or for a sending Mini the one set elsewhere.
int klv3_scaler_get_num_tf(int path) {
    if (!path_ok(path)) {
        set_error("klv3_scaler_get_num_tf: invalid path %d", path);
        return -2;
    }
    return static_cast<int>(Klv3Sys[path].scaler_num_tf);
}

// klv3_config_scaler sets this to 1, on the top path as on the leaves.
int klv3_scaler_get_num_sub_frames(int path) {
    if (!path_ok(path)) {
        set_error("klv3_scaler_get_num_sub_frames: invalid path %d", path);
        return -2;
    }
    return Klv3Sys[path].scaler_num_sub_frames;
}

// ---------------------------------------------------------------------------
// Reads

int klv3_scaler_read(int path, std::uint32_t *dest, unsigned scaler, unsigned chan, unsigned t,
                     unsigned n_scalers, unsigned n_chan, unsigned dt) {
    // Results go to dest with the scaler fastest, then the channel, then the frame: scaler s of
    // channel k in frame f lands at (f * n_chan + k) * n_scalers + s, counted from the first of
    // each requested. The soft and Mini routes are chosen before any range check, which they are
    // left to do themselves.
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", kRead, path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    // This test comes before the one for a Mini, so a Mini with software scalers is read from
    // those and never reaches its DMA buffer.
    if (p.features.soft_scalers)
        return klv3_soft_scaler_read(path, dest, scaler, chan, t, n_scalers, n_chan, dt);
    if (is_mini(p)) {
        if (p.readout_mode & 1) {
            set_error("%s: the scaler module of a Kelvane3 Mini sending scalers cannot be read "
                      "yet (path %d)",
                      kRead, path);
            return -1;
        }
        return klv3m_scaler_read(path, dest, scaler, chan, t, n_scalers, n_chan, dt);
    }
    if (int rc = check_ranges(p, scaler, n_scalers, chan, n_chan); rc < 0) return rc;
    // The ranges have been checked by now, so an empty request with a bad scaler range still
    // fails.
    if (n_chan == 0) return 0;
    std::vector<std::uint32_t> buf;
    // Each pass serves one leaf path. If channel 6 resolves to index 6 of a leaf with 8 channels,
    // a request for 4 channels from 6 takes two there, and the next pass starts at channel 8. A
    // failure in a later pass leaves the earlier channels already written in dest.
    for (unsigned done = 0; done < n_chan;) {
        const int sys_chan = static_cast<int>(chan + done);
        int leaf, idx;
        if (int rc = klv3_resolve_path(path, sys_chan, &leaf, &idx); rc < 0) return rc;
        const KLV3Path &c = Klv3Sys[leaf];
        // The pass ends at the leaf's last channel or at the end of the request, whichever comes
        // first. The subtraction relies on idx lying below the leaf's num_chan, since its result
        // is taken as unsigned.
        const unsigned this_n = std::min(static_cast<unsigned>(c.num_chan - idx), n_chan - done);
        if (p.debug > 1)
            print("klv3_scaler_read: channels %d..%d from path %d, channel %d on\n", sys_chan,
                  sys_chan + static_cast<int>(this_n) - 1, leaf, idx);
        // The sum is made in 64 bits, so a large t plus dt cannot wrap round to a valid range. The
        // limit is the leaf's own count, not the smaller one of the top path.
        if (std::uint64_t{t} + dt > c.scaler_num_tf) {
            set_error("%s: invalid time frame range channel %d, first=%d, num=%d out of range "
                      "0..%d",
                      kRead, sys_chan, static_cast<int>(t), static_cast<int>(dt),
                      static_cast<int>(c.scaler_num_tf) - 1);
            return -6;
        }
        if (p.dummy_system != KelvaneReal) {
            // A hardware-free card has no scaler memory: it counted nothing,
            // as the software scalers of the other dummy systems hold.
            for (unsigned f = 0; f < dt; ++f)
                std::fill_n(dest + (std::uint64_t{f} * n_chan + done) * n_scalers,
                            std::uint64_t{this_n} * n_scalers, 0u);
            done += this_n;
            continue;
        }
        // A frame in card memory is two leading words and then eight words for each channel of the
        // card. With 8 channels that is 66 words, so frame 3 starts 4 * 3 * 66 = 792 bytes after
        // scaler_start.
        const std::uint64_t frame_words = 8 * std::uint64_t(std::max(c.num_chan, 0)) + 2;
        if (dt > 0) {
            // Whole frames of the card are read even if only a few of its channels are wanted, so
            // one transfer serves the pass and the copy below picks the channels out.
            if (!allocate(buf, dt * frame_words)) return -8;
            const auto address =
                static_cast<std::uint32_t>(c.scaler_start + 4 * std::uint64_t{t} * frame_words);
            const int rc =
                klv3_read_raw_reg(leaf, 0, address, static_cast<int>(buf.size()), buf.data());
            if (rc != 0) {
                const std::string inner = klv3::error_text();
                set_error("%s: Cannot read raw reg: %s\n", kRead, inner.c_str());
                return rc;
            }
        }
        for (unsigned f = 0; f < dt; ++f) {
            const std::uint32_t *frame = buf.data() + f * frame_words;
            // The first word of a frame is its number. Comparing it catches memory that holds
            // another frame than the one asked for; frames copied before the mismatch remain in
            // dest.
            if (frame[0] != t + f) {
                set_error("%s: Frame Mismatch read %d expected %d", kRead,
                          static_cast<int>(frame[0]), static_cast<int>(t + f));
                return -1;
            }
            for (unsigned k = 0; k < this_n; ++k) {
                const std::uint32_t *words = frame + 2 + 8 * (idx + k);
                // The stride is the width of the whole request, not of this pass, so the channels
                // of several leaves end up side by side within each frame.
                std::uint32_t *out = dest + (std::uint64_t{f} * n_chan + done + k) * n_scalers;
                for (unsigned s = 0; s < n_scalers; ++s) {
                    const unsigned which = scaler + s;
                    // Scalers 0 and 8 both come from the second leading word, which the card's
                    // channels share. Scalers 1 to 7 come from the channel's words 0 to 6, and its
                    // last word is not returned.
                    out[s] = which == 0 || which == 8 ? frame[1] : words[which - 1];
                }
            }
        }
        done += this_n;
    }
    return 0;
}

// Reads one leaf's part of a request from the DMA buffer of stream 4. The caller has already moved
// dest to the leaf's first channel; n_chan is the width of a frame in dest and this_n_chan the
// number of channels copied here. The frame t is a position in the buffer, so wrapping a circular
// buffer is the caller's task.
int klv3m_scaler_read_board(int path, int thisPath, std::uint32_t *dest, unsigned scaler,
                            unsigned chanIdx, unsigned t, unsigned n_scalers, unsigned n_chan,
                            unsigned this_n_chan, unsigned dt) {
    static constexpr const char *name = "klv3m_scaler_read_board";
    // The top path must pass path_ok, while the leaf only has to be in range; the message names
    // whichever of the two failed.
    if (!path_ok(path) || !path_in_range(thisPath)) {
        set_error("%s: invalid path %d", kRead, path_ok(path) ? thisPath : path);
        return -2;
    }
    const KLV3Path &c = Klv3Sys[thisPath];
    if (std::uint64_t{chanIdx} + this_n_chan >
        static_cast<std::uint64_t>(std::max(c.num_chan, 0))) {
        set_error("%s: invalid channel range first=%d, num=%d out of range 0..%d for (sub)path=%d",
                  name, static_cast<int>(chanIdx), static_cast<int>(this_n_chan), c.num_chan - 1,
                  thisPath);
        return -6;
    }
    if (std::uint64_t{t} + dt > c.scaler_num_tf) {
        set_error("%s: invalid time frame thisPath %d, first=%d, num=%d out of range 0..%d", name,
                  thisPath, static_cast<int>(t), static_cast<int>(dt),
                  static_cast<int>(c.scaler_num_tf) - 1);
        return -6;
    }
    // This follows the range checks on purpose of order: an empty request that lies outside the
    // leaf is still answered with -6, and klv3m_read_dma_buff is not asked for zero words.
    if (dt == 0 || this_n_chan == 0) return 0;
    // Unlike card memory, these frames have no leading words, so there is no frame number to
    // compare after the read.
    const std::uint64_t frame_words = 8 * std::uint64_t(c.num_chan);
    std::vector<std::uint32_t> buf;
    if (!allocate(buf, dt * frame_words)) return -8;
    // The offset is counted in words here, not in bytes as for klv3_read_raw_reg. With 2 channels
    // a frame has 16 words, so frame 5 starts at 80.
    const int rc = klv3m_read_dma_buff(thisPath, 0, 4, static_cast<std::uint32_t>(t * frame_words),
                                       static_cast<int>(buf.size()), buf.data());
    if (rc != 0) {
        const std::string inner = klv3::error_text();
        set_error("%s: Cannot read Scalar DMA buffer: %s\n", kRead, inner.c_str());
        return rc;
    }
    for (unsigned f = 0; f < dt; ++f)
        for (unsigned k = 0; k < this_n_chan; ++k) {
            const std::uint32_t *words = buf.data() + f * frame_words + 8 * (chanIdx + k);
            std::uint32_t *out = dest + (std::uint64_t{f} * n_chan + k) * n_scalers;
            for (unsigned s = 0; s < n_scalers; ++s) {
                const unsigned which = scaler + s;
                // Scaler 8 repeats the channel's word 0, the same value as scaler 0. Scalers 1 to
                // 7 are the words of the same number, one place further on than in card memory.
                out[s] = words[which == 8 ? 0 : which];
            }
        }
    return 0;
}

// Splits a request over the leaf paths and, in circular mode, folds frame numbers into the buffer
// before klv3m_scaler_read_board copies them.
int klv3m_scaler_read(int path, std::uint32_t *dest, unsigned scaler, unsigned chan, unsigned t,
                      unsigned n_scalers, unsigned n_chan, unsigned dt) {
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", kRead, path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    if (!is_mini(p)) {
        set_error("klv3m_scaler_read: Called on non-kelvane3 mini system : path %d", path);
        return -1;
    }
    if (int rc = check_ranges(p, scaler, n_scalers, chan, n_chan); rc < 0) return rc;
    if (n_chan == 0) return 0;
    const bool circular = p.run_flags & kCircular;
    for (unsigned done = 0; done < n_chan;) {
        const int sys_chan = static_cast<int>(chan + done);
        int leaf, idx;
        if (int rc = klv3_resolve_path(path, sys_chan, &leaf, &idx); rc < 0) return rc;
        const KLV3Path &c = Klv3Sys[leaf];
        const unsigned this_n = std::min(static_cast<unsigned>(c.num_chan - idx), n_chan - done);
        // Only the channel offset is applied here; the board read steps over whole frames of
        // n_chan channels by itself.
        std::uint32_t *out = dest + std::uint64_t{done} * n_scalers;
        int rc;
        // The order of the branches below matters when B is 0: a dt of 1 or more is refused as
        // larger than the buffer and a dt of 0 returns early, so t % B never divides by zero.
        const std::uint32_t B = c.scaler_num_tf;
        if (!circular) {
            // Outside circular mode t is used as it stands, and the board read refuses frames
            // beyond the buffer.
            rc = klv3m_scaler_read_board(path, leaf, out, scaler, static_cast<unsigned>(idx), t,
                                         n_scalers, n_chan, this_n, dt);
        } else if (dt > B) {
            set_error("klv3m_scaler_read: Circular mode, chan=%d, number of time frames=%d larger "
                      "than circular buffer=%d",
                      sys_chan, static_cast<int>(dt), static_cast<int>(B));
            return -6;
        } else if (dt == 0) {
            rc = 0;
        } else {
            // With B = 100, t = 250 and dt = 70, w is 50. The 70 frames do not fit before the end,
            // so 50 come from position 50 and the other 20 from position 0, written 50 whole
            // frames further on in dest.
            const unsigned w = t % B;
            if (w + dt <= B) {
                rc = klv3m_scaler_read_board(path, leaf, out, scaler, static_cast<unsigned>(idx), w,
                                             n_scalers, n_chan, this_n, dt);
            } else {
                const unsigned first_part = B - w;
                rc = klv3m_scaler_read_board(path, leaf, out, scaler, static_cast<unsigned>(idx), w,
                                             n_scalers, n_chan, this_n, first_part);
                if (rc == 0)
                    rc = klv3m_scaler_read_board(
                        path, leaf, out + std::uint64_t{first_part} * n_chan * n_scalers, scaler,
                        static_cast<unsigned>(idx), 0, n_scalers, n_chan, this_n, dt - first_part);
            }
        }
        if (rc != 0) return rc;
        done += this_n;
    }
    return 0;
}

int klv3_scaler_read_sf(int path, std::uint32_t *dest, unsigned scaler, unsigned first_sf,
                        unsigned chan, unsigned t, unsigned n_scalers, unsigned n_sf,
                        unsigned n_chan, unsigned dt) {
    // Hardware scalers have no sub-frames, so a request for sub-frame 0 alone becomes an ordinary
    // read with the same layout. Other sub-frames need software scalers.
    if (!path_ok(path)) {
        set_error("klv3_scaler_read_sf: invalid path %d", path);
        return -2;
    }
    if (Klv3Sys[path].features.soft_scalers)
        return klv3_soft_scaler_read_sf(path, dest, scaler, first_sf, chan, t, n_scalers, n_sf,
                                        n_chan, dt);
    if (first_sf == 0 && n_sf <= 1) {
        // No sub-frame asked for: nothing to write into the caller's layout.
        if (n_sf == 0) return 0;
        return klv3_scaler_read(path, dest, scaler, chan, t, n_scalers, n_chan, dt);
    }
    set_error("klv3_scaler_read_sf: Sub-frames are only supported on KElvane3/4 with 64 bit list "
              "mode output");
    return -1;
}

// ---------------------------------------------------------------------------
// Progress

namespace {

using ChanTf = std::array<std::int64_t, KLV3_PROGRESS_CHAN_TF>;

// The values one progress check gathers.
struct Progress {
    // Card branches fill either the 32-bit or the 64-bit pair, and the end of the check returns
    // just one of them, so a new branch must fill the pair that will be chosen. The minima start
    // at the largest value so that the first count taken replaces it.
    int flags = 0;
    std::int32_t min32 = INT32_MAX, max32 = 0;
    std::int64_t min64 = INT64_MAX, furthest = 0;
    // Entry i ends up in row i + 4 of the progress module. Entries that nobody sets stay 0.
    ChanTf chan_tf{};

    // Values beyond the array are dropped silently, so a large system loses rows of the module but
    // not its share of the minimum.
    void put(std::size_t i, std::int64_t v) {
        if (i < chan_tf.size()) chan_tf[i] = v;
    }
    // For counters where one value serves both as the frames done and as the furthest frame. The
    // descriptor checks keep these two apart and do not use it.
    void take64(std::int64_t v) {
        min64 = std::min(min64, v);
        furthest = std::max(furthest, v);
    }
};

// A descriptor check that failed ends the progress check: -1 with its text.
int check_failed(int card, int stream) {
    const std::string inner = klv3::error_text();
    set_error("%s: descriptor check of card %d, stream %d failed: %s", kProgress, card, stream,
              inner.c_str());
    return -1;
}

// Farm-mode cards: the readout threads' frame counters.
void farm_card(const KLV3Path &p, KLV3Path &c, int m, bool circular, bool quiet, Progress &g) {
    // The second bound is the size of the histogram array, which guards against a larger num_chan.
    for (int j = 0; j < c.num_chan && j < KLV3_CHANS_PER_PATH; ++j) {
        Histogram &h = c.histogram[j];
        // Each card has chans_per_card + 1 entries, the first reserved for the card's frame number
        // that klv3_progress_update fills in. With 8 channels a card, channel 2 of card 1 gets 9 +
        // 1 + 2 = 12, which is row 16, labelled RX10.
        const std::size_t slot = static_cast<std::size_t>(m) * (p.chans_per_card + 1) + 1 + j;
        // The lock keeps the frame counter and the over-run fields consistent with each other
        // while they are read.
        klv3::MutexLock lock(h.tf_mutex);
        if (circular) {
            g.take64(h.cur_tf_ext);
            g.put(slot, h.cur_tf_ext);
            // The flag is raised whether or not the check is quiet; quiet only stops the print.
            if (h.num_circ_overrun != 0) {
                g.flags |= Klv3ErrFlag_CircBuffOverRun;
                if (!quiet)
                    print("Circular Buffer overrun at card%d,chan%d: First Frame %lld, "
                          "Number=%lld\n",
                          m, j, static_cast<long long>(h.first_circ_overrun),
                          static_cast<long long>(h.num_circ_overrun));
            }
        } else {
            g.min32 = std::min(g.min32, h.cur_tf);
            g.max32 = std::max(g.max32, h.cur_tf);
            g.put(slot, h.cur_tf);
        }
    }
    // A negative counter must not reach the caller as the result, where it would look like an
    // error code, so the minimum is raised to 0. The channel's own entry keeps the raw value.
    if (g.min64 < 0) g.min64 = 0;
    if (g.min32 < 0) g.min32 = 0;
}

// A Kelvane3 Mini that sends its data: its readout records.
int sending_mini(const KLV3Path &p, KLV3Path &c, int m, bool quiet, Progress &g) {
    // Bit 0 of readout_mode stands for sent scalers and bits 1 and 2 for sent spectra. The caller
    // comes here if any of them is set, but the counts can be compared only when both kinds are
    // sent.
    const bool scalers = p.readout_mode & 1, spectra = p.readout_mode & 6;
    if (!scalers || !spectra) {
        set_error("%s: Cannot check progress with mixture of Passive and Active (send data) "
                  "between scalars  and spectra",
                  kProgress);
        return -1;
    }
    if (p.run_flags & 8) {
        // With bit 2 set the spectra have up to two records, otherwise one. They fill the card's
        // entries 1 and 2, labelled Chan0 and Chan1.
        const int records = p.readout_mode & 4 ? std::min(c.num_chan, 2) : 1;
        for (int i = 0; i < records; ++i) {
            Histogram &h = c.histogram[i];
            klv3::MutexLock lock(h.tf_mutex);
            g.take64(h.cur_tf_ext);
            g.put(static_cast<std::size_t>(4 * m + 1 + i), h.cur_tf_ext);
            if (h.num_circ_overrun != 0) {
                g.flags |= Klv3ErrFlag_CircBuffOverRun;
                if (!quiet)
                    print("Circular Buffer overrun at card%d, Histogram Data: First Frame %lld, "
                          "Number=%lld\n",
                          m, static_cast<long long>(h.first_circ_overrun),
                          static_cast<long long>(h.num_circ_overrun));
            }
            if (h.error_flags != 0) {
                // The record's error bits are merged unchanged, so they have to use the values of
                // Klv3ErrFlag.
                g.flags |= h.error_flags;
                if (!quiet)
                    print("Hist Readout thread at card%d:%ddetected error flags=%08X\n", m, i,
                          static_cast<unsigned>(h.error_flags));
            }
        }
    }
    if (p.run_flags & 4) {
        // The scalers have their record at index 15, apart from the spectra at 0 and 1. An
        // over-run here raises its own flag, so the caller can tell which of the two was lost.
        Histogram &h = c.histogram[15];
        klv3::MutexLock lock(h.tf_mutex);
        g.take64(h.cur_tf_ext);
        g.put(static_cast<std::size_t>(4 * m + 3), h.cur_tf_ext);
        if (h.num_circ_overrun != 0) {
            g.flags |= Klv3ErrFlag_CircBuffOverRunScalars;
            if (!quiet)
                print("Circular Buffer overrun at card%d, Scalars: First Frame %lld, Number=%lld\n",
                      m, static_cast<long long>(h.first_circ_overrun),
                      static_cast<long long>(h.num_circ_overrun));
        }
        if (h.error_flags != 0) {
            g.flags |= h.error_flags;
            if (!quiet)
                print("Scalar Readout thread at card%d detected error flags=%08X\n", m,
                      static_cast<unsigned>(h.error_flags));
        }
    }
    if (g.min64 < 0) g.min64 = 0;
    return 0;
}

// One stream's descriptor counts of a passive Kelvane3 Mini.
struct Counts {
    // Stays false for a stream that was not asked for, which keeps report_mismatch from judging
    // its zero counts.
    bool checked = false;
    std::int64_t good = 0;
    std::uint64_t completed = 0, last = 0, desc_frame = 0;
    std::uint32_t dma_status = 0, desc_status = 0;
};

// Notes a DMA over-run in the card's first histogram record, whichever stream it came from. The
// count of 1 is a mark, not a number of lost frames, and the first lost frame is taken as the one
// after the last sent: 100 if that was 99.
void mark_overrun(KLV3Path &c, std::uint64_t last) {
    Histogram &h = c.histogram[0];
    klv3::MutexLock lock(h.tf_mutex);
    h.num_circ_overrun = 1;
    h.first_circ_overrun = static_cast<std::int64_t>(last) + 1;
}

// Frames are numbered from 0, so 100 good descriptors agree with 100 completed and a last frame of
// 99, while 102 completed is a mismatch. With no good descriptor nothing is reported, which also
// keeps good - 1 from wrapping round.
bool mismatched(const Counts &n) {
    return n.good != 0 && (static_cast<std::uint64_t>(n.good) != n.completed ||
                           static_cast<std::uint64_t>(n.good - 1) != n.last);
}

// A checked stream whose counts disagree: `flag`, and unless quiet the
// counts (`what`: "scalars" or "hist"; the scalars print their descriptor
// status with 0x).
void report_mismatch(const Counts &n, const char *what, int flag, bool desc_status_0x,
                     bool circular, bool quiet, Progress &g) {
    if (!n.checked || !mismatched(n)) return;
    g.flags |= flag;
    if (!quiet && circular) {
        // The longest text is 0x with eight digits, 11 characters with the terminator, so it fits.
        char desc_status[16];
        std::snprintf(desc_status, sizeof desc_status, desc_status_0x ? "0x%0X" : "%08X",
                      n.desc_status);
        print("Mismatch on %s descriptors: Completed %lld descriptors, but only %lld are good. "
              "The last frame sent was %lld, DMAstatus=%08X, DescStatus=%s\n",
              what, static_cast<long long>(n.completed), static_cast<long long>(n.good),
              static_cast<long long>(n.last), n.dma_status, desc_status);
    } else if (!quiet) {
        // Outside circular mode the counts come from the 32-bit check, hence the narrower formats.
        print("Mismatch on %s descriptors: Completed %d descriptors, but only %d are good. The "
              "last frame sent was %d, staus=%08X\n",
              what, static_cast<int>(n.completed), static_cast<int>(n.good),
              static_cast<int>(n.last), n.dma_status);
    }
}

// The mismatch tests and the card's global status A (passive Kelvane3 Mini).
int mini_status(const KLV3Path &p, int path, int m, bool circular, bool quiet, const Counts &s,
                const Counts &h, Progress &g) {
    // The mismatch flags are set before the status register is read, but a failed read ends the
    // whole check and they do not reach the caller.
    report_mismatch(s, "scalars", Klv3ErrFlag_ScalarMissing, true, circular, quiet, g);
    report_mismatch(h, "hist", Klv3ErrFlag_HistFramesMissing, false, circular, quiet, g);
    std::uint32_t status = 0;
    if (klv3_get_glob_status_a(path, m, &status) != 0) {
        const std::string inner = klv3::error_text();
        set_error("%s: Cannot read global status A of card %d: %s", kProgress, m, inner.c_str());
        return -1;
    }
    const int rf = p.run_flags;
    // A status bit counts only if the matching part of the run is enabled; each sits one place
    // above its run_flags bit, as 0x8 does for 0x4. The scaler bit is also ignored when software
    // scalers are in use.
    if ((rf & 0x1) && (status & 0x2)) g.flags |= Klv3ErrFlag_Playback;
    if ((rf & 0x2) && (status & 0x4)) g.flags |= Klv3ErrFlag_Scope;
    if ((rf & 0x4) && !p.features.soft_scalers && (status & 0x8))
        g.flags |= Klv3ErrFlag_ScalarOverRun;
    if ((rf & 0x8) && (status & 0x10)) g.flags |= Klv3ErrFlag_HistFramesOverRun;
    if ((rf & 0x10) && (status & 0x20)) g.flags |= Klv3ErrFlag_DiagHistOverRun;
    return 0;
}

// The 64-bit descriptor check of one stream of a passive Kelvane3 Mini in
// circular mode: its good count goes to row 4 * m + `row`; an error or
// over-run of its DMA sets `flag` and is printed as "<what> DMA Error or
// over-run: <count>=...".
int check64(int path, KLV3Path &c, int m, int stream, int row, int flag, const char *what,
            const char *count, bool quiet, Counts &n, Progress &g) {
    n.good = klv3m_dma_check_desc(path, m, stream, &n.completed, &n.last, &n.dma_status,
                                  &n.desc_status, &n.desc_frame);
    // A negative good count is the failure of the check itself, so it must be caught before it can
    // enter the minimum.
    if (n.good < 0) return check_failed(m, stream);
    n.checked = true;
    g.put(static_cast<std::size_t>(4 * m + row), n.good);
    // The minimum takes the number of good descriptors, but the furthest frame takes the number of
    // the last one sent, which can be ahead of what is usable.
    g.min64 = std::min(g.min64, n.good);
    g.furthest = std::max(g.furthest, static_cast<std::int64_t>(n.last));
    if (n.dma_status & 0x100) {
        g.flags |= flag;
        if (!quiet)
            print("%s DMA Error or over-run: %s=%lld, Status=%08X\n", what, count,
                  static_cast<long long>(n.good), n.dma_status);
        // Done even when quiet, since it changes the card's record and not just the output.
        mark_overrun(c, n.last);
    }
    return 0;
}

// A passive Kelvane3 Mini in circular mode: the 64-bit descriptor checks.
int passive_mini_circular(const KLV3Path &p, int path, KLV3Path &c, int m, bool quiet,
                          Progress &g) {
    // A stream whose run_flags bit is clear is not asked and stays unchecked, so mini_status makes
    // no mismatch test on it.
    Counts s, h;
    if (p.run_flags & 4) {
        if (check64(path, c, m, 4, 3, Klv3ErrFlag_ScalarOverRun, "Scalar", "num_done", quiet, s,
                    g) < 0)
            return -1;
    }
    if (p.run_flags & 8) {
        if (check64(path, c, m, 5, 1, Klv3ErrFlag_HistFramesOverRun, "Histogram", "num_hist", quiet,
                    h, g) < 0)
            return -1;
        // In this mode the entry labelled Chan1 carries the frame number from the histogram
        // descriptor, not a second channel's count.
        g.put(static_cast<std::size_t>(4 * m + 2), static_cast<std::int64_t>(h.desc_frame));
    }
    return mini_status(p, path, m, true, quiet, s, h, g);
}

// The 32-bit descriptor check of one stream.
int check32(int path, int m, int stream, Counts &n) {
    // The 32-bit results are widened into Counts so that both kinds of check share the mismatch
    // test. desc_status is not available here and stays 0.
    std::uint32_t completed = 0, last = 0, status = 0;
    const KLV3_DMA_MsgCheckDesc msg{};
    const int good = klv3_dma_check_desc(path, m, stream, &msg, &completed, &last, &status);
    if (good < 0) return check_failed(m, stream);
    n.checked = true;
    n.good = good;
    n.completed = completed;
    n.last = last;
    n.dma_status = status;
    return 0;
}

} // namespace

// Returns the lowest count of usable frames over the cards, or a negative code. Each card is
// counted from one source, chosen in order: readout records for farm mode or a dummy system,
// descriptors of hardware scalers, then for a Mini its sending records or its circular or plain
// descriptors. The flags and the furthest frame are written only if all cards succeeded.
std::int64_t klv3_scaler_check_progress_details(int path, Klv3ErrFlag *flagsP, int quiet,
                                                std::int64_t *furthest_frame) {
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", kProgress, path);
        return -2;
    }
    KLV3Path &p = Klv3Sys[path];
    if (p.debug > 1) print(" %s: path %d\n", kProgress, path);
    const bool circular = p.run_flags & kCircular;
    const bool mini = is_mini(p);
    // Any of the three low bits makes the Mini a sending one; sending_mini then refuses a mixture.
    const bool sends = mini && (p.readout_mode & 7);
    Progress g;
    // 64-bit counts come from a sending Mini's records; farm-mode cards
    // count in 32 bits unless circular.
    bool sent64 = false;
    for (int m = 0; m < p.num_cards && m < KLV3_MAX_CARDS; ++m) {
        const int cp = card_path(p, path, m);
        if (cp < 0) {
            set_error("%s: resolved illegal sub path (path=%d)", kProgress, path);
            return -4;
        }
        // The counters come from the card's leaf path, while the run and readout modes are those
        // of the top path.
        KLV3Path &c = Klv3Sys[cp];
        if (c.features.farm_mode || p.dummy_system != KelvaneReal) {
            // A hardware-free card has no descriptors to ask: its records'
            // frame counters serve, as a farm-mode card's do.
            farm_card(p, c, m, circular, quiet, g);
        } else if (!mini) {
            // Hardware scalers: the good count goes to the card's first
            // receive row.
            Counts s;
            if (check32(path, m, 4, s) < 0) return -1;
            g.put(static_cast<std::size_t>(m) * (p.chans_per_card + 1) + 1, s.good);
            // The minimum uses the count of good descriptors and the maximum the last frame
            // number, so after 100 frames they are 100 and 99.
            g.min32 = std::min(g.min32, static_cast<std::int32_t>(s.good));
            g.max32 = std::max(g.max32, static_cast<std::int32_t>(s.last));
        } else if (sends) {
            if (sending_mini(p, c, m, quiet, g) < 0) return -1;
            // The records count in 64 bits even outside circular mode, so the 64-bit pair has to
            // be returned for them.
            sent64 = true;
        } else if (circular) {
            if (passive_mini_circular(p, path, c, m, quiet, g) < 0) return -1;
        } else {
            // Both streams are checked here whatever run_flags says, unlike in circular mode.
            Counts s, h;
            if (check32(path, m, 4, s) < 0) return -1;
            g.put(static_cast<std::size_t>(4 * m + 3), s.good);
            g.min32 = std::min(g.min32, static_cast<std::int32_t>(s.good));
            g.max32 = std::max(g.max32, static_cast<std::int32_t>(s.last));
            if (check32(path, m, 5, h) < 0) return -1;
            g.put(static_cast<std::size_t>(4 * m + 1), h.good);
            g.min32 = std::min(g.min32, static_cast<std::int32_t>(h.good));
            if (mini_status(p, path, m, false, quiet, s, h, g) < 0) return -1;
        }
    }
    if (flagsP) *flagsP = static_cast<Klv3ErrFlag>(g.flags);
    const bool wide = sent64 || circular;
    // All cards must have filled the pair chosen here; the other one may still hold its starting
    // values.
    const std::int64_t result = wide ? g.min64 : g.min32;
    if (furthest_frame) *furthest_frame = wide ? g.furthest : g.max32;
    // A failure of the module is at most printed and does not change the result: the module is a
    // display of the progress, not part of it. The update also fills the cards' first entries in
    // chan_tf.
    if (p.progress_mod && klv3_progress_update(path, result, g.chan_tf.data()) < 0 && !quiet)
        print("%s: %s\n", kProgress, klv3_get_error_message());
    if (p.debug > 1) print(" %s: returns %lld\n", kProgress, static_cast<long long>(result));
    return result;
}

// Not quiet, so over-runs and mismatches are printed; this is the only trace of them, as the flags
// are not handed out.
int klv3_scaler_check_progress(int path) {
    return static_cast<int>(klv3_scaler_check_progress_details(path, nullptr, 0, nullptr));
}

// Asks about the scaler stream of one card alone and passes the answer on, without touching the
// progress module.
int klv3_scaler_check_desc(int path, int card) {
    const KLV3_DMA_MsgCheckDesc msg{};
    return klv3_dma_check_desc(path, card, 4, &msg, nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Progress module

namespace {

// The sample after (x, t): the next in the chunk, the first of the next
// chunk, or the last sample of the last chunk again.
void advance(int &x, int &t, std::int64_t chunks) {
    // The starting x of -1 becomes 0 here, so the first state goes to the first sample.
    if (x + 1 < KLV3_PROGRESS_SAMPLES) {
        ++x;
    } else if (t + 1 < chunks) {
        ++t;
        x = 0;
    }
}

// The labels fix the row order and, by their number, the height of the module. Rows 0 to 2 are
// written on their own, row 3 is the result and the rest follow the entries of chan_tf, so a
// change here needs the same change in the entry formulas of the progress check and in
// klv3_progress_update_ack.
std::vector<std::string> progress_labels(const KLV3Path &p) {
    std::vector<std::string> l{"Time(s)", "Time(us)", "NumPoll"};
    const int cards = std::clamp(p.num_cards, 0, KLV3_MAX_CARDS);
    if (is_mini(p)) {
        l.emplace_back("Returned TF");
        // Four rows for each card, matching entries 4 * m to 4 * m + 3 of the progress check.
        for (int m = 0; m < cards; ++m)
            for (const char *r : {"FW TF:", "Chan0:", "Chan1:", "Scalar:"})
                l.push_back(r + std::to_string(m));
        return l;
    }
    l.emplace_back("PollTF");
    const int cpc = std::max(p.chans_per_card, 0);
    for (int m = 0; m < cards; ++m) {
        l.push_back("FW TF:" + std::to_string(m));
        for (int j = 0; j < cpc; ++j) l.push_back("RX" + std::to_string(m * cpc + j));
    }
    // The acknowledge rows come after the rows of all cards. Two cards of 8 channels give 4 + 18 +
    // 16 = 38 rows, with Ack0 in row 22.
    for (int c = 0; c < cards * cpc; ++c) l.push_back("Ack" + std::to_string(c));
    return l;
}

// The rows one poll writes after row 3.
std::int64_t polled_rows(const KLV3Path &p, const klv3::ModuleCells &cells) {
    if (is_mini(p)) return cells.num_y();
    // Stops before the acknowledge rows, so a poll neither compares nor overwrites what
    // klv3_progress_update_ack wrote there.
    return std::min<std::int64_t>(cells.num_y(),
                                  std::int64_t{p.num_cards} * (p.chans_per_card + 1) + 4);
}

int module_failed(const char *name, const std::string &why) {
    set_error("%s: progress module: %s", name, why.c_str());
    return -1;
}

} // namespace

int klv3_progess_create(int path, int num_chunks) {
    static constexpr const char *name = "klv3_progess_create";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", name, path);
        return -2;
    }
    KLV3Path &p = Klv3Sys[path];
    const std::string mod_name = "klv3_progress" + std::to_string(path);
    if (p.progress_mod) {
        // A second call with the same number of chunks succeeds and keeps the samples; another
        // number is refused and the old module stays in use.
        const klv3::ModuleCells cells(p.progress_mod);
        if (cells.num_t() != num_chunks) {
            set_error("%s: Module %s exists but is has %d chunks, not %d, contining with old "
                      "module\n",
                      name, mod_name.c_str(), static_cast<int>(cells.num_t()), num_chunks);
            return -1;
        }
        return 0;
    }
    if (num_chunks < 1) {
        set_error("%s: invalid number of chunks %d", name, num_chunks);
        return -1;
    }
    const std::vector<std::string> labels = progress_labels(p);
    std::vector<const char *> ptrs;
    // The pointers refer to the strings in labels, so that vector must be complete before this
    // loop and outlive the call that creates the module.
    for (const std::string &l : labels) ptrs.push_back(l.c_str());
    ptrs.push_back(nullptr);
    mh_com *head = nullptr;
    MOD_IMAGE3D *mod =
        vy_mkmod3d(mod_name.c_str(), KLV3_PROGRESS_SAMPLES, static_cast<int>(labels.size()),
                   num_chunks, "Sample", "Function", "Time Hi", ptrs.data(), DATA_LONG, &head);
    if (!mod) {
        set_error("%s: Cannot create module %s", name, mod_name.c_str());
        return -1;
    }
    p.progress_mod = mod;
    p.progress_head = head;
    // An x of -1 means that no sample exists yet. The first update then opens sample 0, and
    // acknowledgements are ignored until it has.
    p.progress_x = -1;
    p.progress_t = 0;
    return 0;
}

// Records one poll. If the result and all polled rows equal the current sample, only its poll
// count and time change; otherwise a new sample is opened, so a run that stands still uses up no
// space. chan_tf must have KLV3_PROGRESS_CHAN_TF entries, and the first of each card is
// overwritten here.
int klv3_progress_update(int path, std::int64_t ret_tf, std::int64_t *chan_tf) {
    static constexpr const char *name = "klv3_progress_update";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", name, path);
        return -2;
    }
    KLV3Path &p = Klv3Sys[path];
    const klv3::ModuleCells cells(p.progress_mod);
    if (!cells.problem().empty()) return module_failed(name, cells.problem());
    const bool mini = is_mini(p);
    for (int m = 0; m < p.num_cards && m < KLV3_MAX_CARDS; ++m) {
        std::uint32_t status = 0;
        if (klv3_get_glob_time_statA(path, m, &status) != 0) {
            const std::string inner = klv3::error_text();
            set_error("%s: Cannot read time status A of card %d: %s", name, m, inner.c_str());
            return -1;
        }
        // The first entry of each card was left free by the progress check for this value, the low
        // 24 bits of the card's time status.
        const std::size_t i = mini ? 4u * m : static_cast<std::size_t>(m) * (p.chans_per_card + 1);
        if (i < KLV3_PROGRESS_CHAN_TF) chan_tf[i] = status & 0xFFFFFF;
    }
    // Limited to what chan_tf can supply, even if the module has more rows.
    const std::int64_t rows =
        std::min<std::int64_t>(polled_rows(p, cells), KLV3_PROGRESS_CHAN_TF + 4);
    // The polled state: row 3 and the rows after it.
    std::vector<std::uint32_t> state(static_cast<std::size_t>(std::max<std::int64_t>(rows - 3, 1)));
    // The cells are 32 bits wide, so long runs keep only the low half of a 64-bit frame number.
    // The vector has at least one element, so this index exists even for a very low module.
    state[0] = static_cast<std::uint32_t>(ret_tf);
    for (std::int64_t r = 4; r < rows; ++r)
        state[static_cast<std::size_t>(r - 3)] = static_cast<std::uint32_t>(chan_tf[r - 4]);
    int x = p.progress_x, t = p.progress_t;
    // Without a sample there is nothing to compare with, and the first poll opens one.
    bool same = x >= 0;
    for (std::int64_t r = 3; same && r < rows; ++r) {
        std::uint32_t v = 0;
        if (std::string why = cells.read(x, r, t, &v); !why.empty())
            return module_failed(name, why);
        same = v == state[static_cast<std::size_t>(r - 3)];
    }
    std::string why;
    if (same) {
        std::uint32_t polls = 0;
        why = cells.read(x, 2, t, &polls);
        ++polls;
        if (why.empty()) why = cells.write(x, 2, t, &polls);
    } else {
        // The position moves in local copies and is stored in the path after the rows have been
        // tried.
        advance(x, t, cells.num_t());
        const std::uint32_t one = 1;
        why = cells.write(x, 2, t, &one);
        for (std::int64_t r = 3; why.empty() && r < rows; ++r)
            why = cells.write(x, r, t, &state[static_cast<std::size_t>(r - 3)]);
        p.progress_x = x;
        p.progress_t = t;
    }
    if (!why.empty()) return module_failed(name, why);
    timeval now{};
    gettimeofday(&now, nullptr);
    std::int64_t sec = now.tv_sec - p.start_time.tv_sec;
    std::int64_t usec = now.tv_usec - p.start_time.tv_usec;
    // Borrows a second when the microseconds go negative: from 10.9 s to 12.2 s the differences
    // are 2 s and -700000 us, which become 1 s and 300000 us.
    if (usec < 0) {
        usec += 1000000;
        sec -= 1;
    }
    const std::uint32_t times[2] = {static_cast<std::uint32_t>(sec),
                                    static_cast<std::uint32_t>(usec)};
    // Written for repeated and new states alike, so a sample shows the time of its latest poll,
    // not of its first.
    for (int r = 0; r < 2 && why.empty(); ++r) why = cells.write(x, r, t, &times[r]);
    if (!why.empty()) return module_failed(name, why);
    return 0;
}

// Writes acknowledged frame numbers into the current sample of the progress module, in the rows
// that polls leave alone. It never moves the current position.
int klv3_progress_update_ack(int path, unsigned chan, unsigned tf, unsigned num_chan,
                             unsigned num_tf) {
    static constexpr const char *name = "klv3_progress_update_ack";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", name, path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    // A Mini's module has no acknowledge rows, so there is nothing to write.
    if (is_mini(p)) return 0;
    // The first sample is opened by the progress check, so an earlier acknowledgement is dropped
    // with a warning and still counts as success.
    if (p.progress_x < 0) {
        print("WARNING: ACK befor calling check_progress_details ???\n");
        return 0;
    }
    const klv3::ModuleCells cells(p.progress_mod);
    if (!cells.problem().empty()) return module_failed(name, cells.problem());
    // Must agree with the place of the Ack labels: 2 * 9 + 4 = 22 for two cards of 8 channels.
    const std::int64_t first_row = std::int64_t{p.num_cards} * (p.chans_per_card + 1) + 4;
    auto write_rows = [&](int x, int t, std::uint32_t value) {
        for (unsigned c = 0; c < num_chan; ++c) {
            const std::string why = cells.write(x, first_row + chan + c, t, &value);
            if (!why.empty()) return module_failed(name, why);
        }
        return 0;
    };
    if (write_rows(p.progress_x, p.progress_t, tf) < 0) return -1;
    // For a block of frames the end goes into the following sample: tf = 10 with num_tf = 5 writes
    // 10 here and 15 there. The next changed poll opens that sample and keeps the value. At the
    // very last sample the position cannot advance, so the second value replaces the first.
    if (num_tf > 1) {
        int x = p.progress_x, t = p.progress_t;
        advance(x, t, cells.num_t());
        if (write_rows(x, t, tf + num_tf) < 0) return -1;
    }
    return 0;
}
