// The system table: geometry queries, channel resolution, the
// binding of data buffers and modules to channels and the histogram shape.

#include "klv3/system/kelvane3.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <iterator>
#include <type_traits>

// Holds the table of open paths and answers questions about it without sending anything to a card.
// Calls vet their path with path_ok, then klv3_resolve_path_chan_card turns a system channel into
// a leaf entry and an index; data binding, histogram shape and packet counters all build on that
// pair. A node entry supplies totals, modes and flags, while the channel records used here are
// those of the leaves. set_scaler_frames stores the total that klv3_update_scalar_num_sub_frames
// later divides. No lock is taken in this code; the scaler frame count is published with relaxed
// stores instead.
static_assert(std::is_trivially_copyable_v<KLV3Path>,
              "path records are cleared and restored as plain memory");

// Static storage starts zeroed, so valid is 0 in every entry and path_ok refuses each path until
// one has been opened.
KLV3Path Klv3Sys[KLV3_NUM_PATHS];

namespace klv3 {

// Adds neither a prefix nor a newline, so the caller's format must carry its own.
void print(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

// Tests only the index, not whether the path is open. Sub-path entries go through it before they
// index the table, since -1 marks a slot with no card.
bool path_in_range(int path) {
    return path >= 0 && path < KLV3_NUM_PATHS;
}

// Besides testing the path it resets per-call error state, so it belongs at the start of a call,
// before that call writes any error text. The range test comes first in each condition because it
// guards the table access.
bool path_ok(int path) {
    // A new call on a path: a reason the transport gave for an earlier
    // call's failure is not this one's.
    clear_transport_reason();
    clear_error_hint();
    if (path_in_range(path) && Klv3Sys[path].valid) return true;
    // A path of a session that has not configured any system yet: its
    // refusal says what to do first.
    if (path_in_range(path) && std::none_of(std::begin(Klv3Sys), std::end(Klv3Sys),
                                            [](const KLV3Path &p) { return p.valid; }))
        set_error_hint("No system is configured: give 'kelvane3 config' first");
    return false;
}

// Precondition: path is already known to be open, because the table is indexed before any check.
// card_leaf is the variant for callers that have not checked it.
int leaf_of(const char *fn, int path, int card) {
    const KLV3Path &p = Klv3Sys[path];
    if (card < 0 || card >= p.num_cards || card >= KLV3_MAX_CARDS) {
        set_error("%s: illegal card specified (%d)", fn, card);
        return -3;
    }
    // A leaf stands for its own single card, so the card number has done its work once the range
    // check above passes.
    if (p.type != 1) return path;
    const int leaf = p.sub_path[card];
    if (!path_in_range(leaf)) {
        set_error("%s: resolved illegal sub path (path=%d)", fn, leaf);
        return -4;
    }
    return leaf;
}

// The caller supplies the wording for a bad path through `invalid`, which lets entry points with
// different messages share this check. The -3 and -4 of leaf_of pass through unchanged.
int card_leaf(const char *fn, const char *invalid, int path, int card) {
    if (!path_ok(path)) {
        set_error("%s: %s %d", fn, invalid, path);
        return -2;
    }
    return leaf_of(fn, path, card);
}

} // namespace klv3

using klv3::path_ok;
using klv3::set_error;

namespace {

// A path query: the field of an open path, or -2 with "<name>: invalid path".
template <typename F> int query(const char *name, int path, F field) {
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", name, path);
        return -2;
    }
    return field(Klv3Sys[path]);
}

} // namespace

int klv3_get_revision(int path) {
    return query("klv3_get_revision", path, [](const KLV3Path &p) { return p.revision; });
}

int klv3_get_num_chan(int path) {
    return query("klv3_get_num_chan", path, [](const KLV3Path &p) { return p.num_chan; });
}

int klv3_get_num_chan_special(int path, int chan_type) {
    if (!path_ok(path)) {
        set_error("klv3_get_num_chan_special: invalid path %d", path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    switch (chan_type) {
    case Klv3ChanTypeNormal:
        return p.num_chan;
    case Klv3ChanTypeUnused:
        // Spare channels are those available but not in use: with max_num_chan 16 and num_chan 12
        // the answer is 4.
        return p.max_num_chan - p.num_chan;
    default:
        set_error("klv3_get_num_chan_special: invalid channel type %d", chan_type);
        return -1;
    }
}

int klv3_get_num_cards(int path) {
    return query("klv3_get_num_cards", path, [](const KLV3Path &p) { return p.num_cards; });
}

int klv3_get_chans_per_card(int path) {
    return query("klv3_get_chans_per_card", path,
                 [](const KLV3Path &p) { return p.chans_per_card; });
}

int klv3_get_num_chan_used(int path, int card) {
    if (!path_ok(path)) {
        set_error("klv3_get_num_chan_used: invalid path %d", path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    // On a leaf the card argument is ignored, even when it is out of range; only a node checks it
    // and looks up the card's own count.
    if (p.type != 1) return p.num_chan;
    if (card < 0 || card >= p.num_cards) {
        set_error("klv3_get_num_chan_used: illegal path, card (%d, %d)", path, card);
        return -3;
    }
    int leaf = p.sub_path[card];
    if (!klv3::path_in_range(leaf)) {
        set_error("klv3_get_num_chan_used: resolved illegal sub path (path=%d)", leaf);
        return -4;
    }
    return Klv3Sys[leaf].num_chan;
}

// The bin count is the same constant for every system, yet the path is still checked, so a closed
// path gives -2 rather than 4096.
int klv3_get_bins_per_mca(int path) {
    return query("klv3_get_bins_per_mca", path, [](const KLV3Path &) { return 4096; });
}

int klv3_get_max_num_chan(int path) {
    return query("klv3_get_max_num_chan", path, [](const KLV3Path &p) { return p.max_num_chan; });
}

// ---------------------------------------------------------------------------
// Resolution

int klv3_resolve_path_chan_card(int path, int chan, int *thisPath, int *chanIdx, int *card) {
    if (!path_ok(path)) {
        set_error("klv3_resolve_path: invalid path %d", path);
        return -2;
    }
    const KLV3Path &p = Klv3Sys[path];
    if (chan < 0 || chan >= p.num_chan) {
        set_error("klv3_resolve_path: chan=%d out of range 0..%d", chan, p.num_chan - 1);
        return -6;
    }
    // These defaults are already the answer for a leaf: the path itself, the channel unchanged and
    // card 0.
    int leaf = path, c = chan, k = 0;
    if (p.type == 1) {
        bool found = false;
        for (k = 0; k < p.num_cards && k < KLV3_MAX_CARDS; ++k) {
            leaf = p.sub_path[k];
            if (!klv3::path_in_range(leaf)) {
                set_error("klv3_resolve_path: resolved illegal sub path (path=%d)", leaf);
                return -4;
            }
            if (c < Klv3Sys[leaf].num_chan) {
                found = true;
                break;
            }
            c -= Klv3Sys[leaf].num_chan;
        }
        // Reached when the leaves' num_chan values add up to less than the node's num_chan. The
        // two must be kept in step whenever the channels in use change.
        if (!found) {
            set_error("klv3_resolve_path: Ran out of cards: Coding error");
            return -1;
        }
    } else if (chan >= p.max_num_chan) {
        set_error("klv3_resolve_path: illegal channel (%d) on single device path", chan);
        return -1;
    }
    // Outputs are stored only here, after the last possible failure, which is what keeps the
    // caller's variables untouched on an error.
    if (thisPath) *thisPath = leaf;
    if (chanIdx) *chanIdx = c;
    if (card) *card = k;
    return 0;
}

int klv3_resolve_path(int path, int chan, int *thisPath, int *chanIdx) {
    return klv3_resolve_path_chan_card(path, chan, thisPath, chanIdx, nullptr);
}

// The 64-bit arguments keep first + num from overflowing for any pair of int values. With limit
// 4096, first=4000 and num=96 pass while num=97 fails; an empty range at first == limit is
// accepted. `shown` affects the message only.
bool klv3::range_ok(const char *fn, const char *what, std::int64_t first, std::int64_t num,
                    std::int64_t limit, std::int64_t shown) {
    if (first >= 0 && num >= 0 && first + num <= limit) return true;
    set_error("%s: invalid %s range first=%d, num=%d out of range 0..%d", fn, what,
              static_cast<int>(first), static_cast<int>(num), static_cast<int>(shown));
    return false;
}

int klv3::resolve_chan(const char *fn, int path, int chan, int *leaf, int *idx, int *card) {
    const int rc = klv3_resolve_path_chan_card(path, chan, leaf, idx, card);
    if (rc < 0) {
        // The text is copied before set_error runs because both use the one library-wide error
        // buffer; passing it directly would format the buffer from itself.
        const std::string inner = klv3::error_text();
        set_error("%s: %s", fn, inner.c_str());
    }
    return rc;
}

// For the unused type, chan counts from 0 within the spare channels, not from the start of the
// system. Normal channels are handed to the ordinary resolver, whose error texts then carry its
// own name.
int klv3_resolve_path_chan_card_special(int path, int chan, int chan_type, int *thisPathP,
                                        int *chanIdxP, int *cardP) {
    if (chan_type == Klv3ChanTypeNormal)
        return klv3_resolve_path_chan_card(path, chan, thisPathP, chanIdxP, cardP);
    if (!path_ok(path)) {
        set_error("klv3_resolve_path_chan_card_special: invalid path %d", path);
        return -2;
    }
    if (chan_type != Klv3ChanTypeUnused) {
        set_error("klv3_resolve_path_chan_card_special: Unrecognised chan_type=%d", chan_type);
        return -1;
    }
    const KLV3Path &p = Klv3Sys[path];
    int spare = p.max_num_chan - p.num_chan;
    if (chan < 0 || chan >= spare) {
        set_error("klv3_resolve_path_chan_card_special: chan=%d type %d out of range 0..%d", chan,
                  chan_type, spare);
        return -6;
    }
    int leaf = path, card = 0;
    if (p.type == 1) {
        // Spare channels of a node are placed on its last card, since channels in use are dealt
        // over the cards in order.
        card = p.num_cards - 1;
        leaf = card >= 0 && card < KLV3_MAX_CARDS ? p.sub_path[card] : -1;
        if (!klv3::path_in_range(leaf)) {
            set_error("klv3_resolve_path_chan_card_special: resolved illegal sub path (path=%d)",
                      leaf);
            return -4;
        }
    }
    if (thisPathP) *thisPathP = leaf;
    // Spare channels follow directly after the used ones: on a leaf with 12 channels in use, spare
    // channel 1 is index 13.
    if (chanIdxP) *chanIdxP = Klv3Sys[leaf].num_chan + chan;
    if (cardP) *cardP = card;
    return 0;
}

// ---------------------------------------------------------------------------
// Channel data binding

namespace {

// The record of a system channel, or null (with the code in *rc and the
// text set).
Histogram *channel_record(const char *name, int path, int chan, int *rc) {
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", name, path);
        *rc = -2;
        return nullptr;
    }
    int leaf, c;
    *rc = klv3_resolve_path(path, chan, &leaf, &c);
    if (*rc < 0) return nullptr;
    // The pointer goes into the leaf's entry in the table, so a value set through a node is also
    // seen when the leaf path is used directly.
    return &Klv3Sys[leaf].histogram[c];
}

} // namespace

// Stores the pointer without copying or freeing anything: the memory must outlive the binding, and
// a previous buffer is dropped without being released. bufsiz counts 32-bit words, and the module
// fields keep their values.
int klv3_set_data_buffer(int path, int chan, std::uint32_t *buffer, std::uint32_t bufsiz) {
    int rc;
    Histogram *h = channel_record("klv3_set_data_buffer", path, chan, &rc);
    if (!h) return rc;
    h->buffer = buffer;
    h->bufsiz = bufsiz;
    return 0;
}

int klv3_set_data_module(int path, int chan, MOD_IMAGE *module, mh_com *mod_head,
                         std::uint32_t *buffer, std::uint32_t bufsiz) {
    int rc;
    Histogram *h = channel_record("klv3_set_data_module", path, chan, &rc);
    if (!h) return rc;
    h->module = module;
    h->mod_head = mod_head;
    h->buffer = buffer;
    h->bufsiz = bufsiz;
    return 0;
}

// Fills the separate calibration fields, leaving the channel's histogram module and buffer bound
// as they were.
int klv3_set_calib_data_module(int path, int chan, MOD_IMAGE *module, mh_com *mod_head,
                               std::uint32_t *buffer, std::uint32_t bufsiz) {
    int rc;
    Histogram *h = channel_record("klv3_set_calib_data_module", path, chan, &rc);
    if (!h) return rc;
    h->calib_module = module;
    h->calib_head = mod_head;
    h->calib_buffer = buffer;
    h->calib_bufsiz = bufsiz;
    return 0;
}

// Null has two meanings: the lookup failed and the error text says why, or the channel has no
// module bound.
MOD_IMAGE *klv3_get_data_module(int path, int chan) {
    int rc;
    Histogram *h = channel_record("klv3_get_data_module", path, chan, &rc);
    return h ? h->module : nullptr;
}

// ---------------------------------------------------------------------------
// Histogram shape

int klv3_get_format_diag(int path, int chan, int diag_hist, int *nbins_eng, int *nbins_aux1,
                         int *nbins_aux2, int *nbins_tf) {
    if (!path_ok(path)) {
        set_error("klv3_get_format: invalid path %d", path);
        return -2;
    }
    int leaf, c;
    int rc = klv3_resolve_path(path, chan, &leaf, &c);
    if (rc < 0) return rc;
    // Generation, readout mode, flags and scaler frames come from the path asked about, whereas
    // bin counts and buffer sizes come from the leaf that holds the channel.
    const KLV3Path &top = Klv3Sys[path];
    const Histogram &h = Klv3Sys[leaf].histogram[c];
    // Widened before multiplying so that the product is formed in long rather than int. For
    // example, 4096 x 1 x 1 bins in a buffer of 40960 words gives 10 frames.
    const long size = long{h.nbins_eng} * h.nbins_aux1 * h.nbins_aux2;
    // Frames of `words` counters of this shape (none for an empty shape).
    auto frames = [&](std::uint32_t words) { return size > 0 ? long{words} / size : 0; };
    int eng = h.nbins_eng, aux1 = h.nbins_aux1, aux2 = h.nbins_aux2;
    long t;
    if (top.features.generation != KelvaneGen3Mini) {
        // Generations other than KelvaneGen3Mini report an all-zero shape for the diagnostic
        // histogram, and the call still succeeds.
        if (diag_hist == 1) {
            eng = aux1 = aux2 = 0;
            t = 0;
        } else {
            t = frames(h.bufsiz);
        }
    } else if (diag_hist == 0) {
        // Bit 2 is tested before bit 4, so it decides when both are set. The auxiliary axes
        // collapse to 1 and frames are counted in energy spectra; without run flag 0x100 one frame
        // is held back, so 40960 words of 4096 bins give 9.
        if (top.readout_mode & 2) {
            aux1 = aux2 = 1;
            t = h.nbins_eng > 0 ? long{h.bufsiz} / h.nbins_eng : 0;
            if (!(top.run_flags & 0x100)) t -= 1;
        } else if (!(top.readout_mode & 4)) {
            aux1 = aux2 = 1;
            // With neither bit set, the count comes from the path's configured number of frames
            // and not from the size of the channel's buffer.
            t = top.hist_frames_num_tf;
        } else {
            t = frames(h.bufsiz);
        }
    } else if (diag_hist == 1) {
        // The diagnostic histograms live in the card's own buffer: its
        // frames, counted as one when it holds less than a frame (as the
        // diagnostic reads count them).
        if (h.diag_bufsiz == 0)
            t = 0;
        else
            t = std::max<long>(frames(h.diag_bufsiz), 1);
    } else {
        t = frames(h.bufsiz);
    }
    // With scalers running a histogram frame needs its scaler frame.  The
    // diagnostic buffer is not tied to scaler frames that were never laid
    // out (none yet): it keeps its own count then.
    const bool diag = top.features.generation == KelvaneGen3Mini && diag_hist == 1;
    // The smaller count wins: 10 histogram frames with 8 scaler frames are reported as 8.
    if ((top.run_flags & 4) && !(diag && top.scaler_num_tf == 0))
        t = std::min<long>(t, top.scaler_num_tf);
    if (nbins_eng) *nbins_eng = eng;
    if (nbins_aux1) *nbins_aux1 = aux1;
    if (nbins_aux2) *nbins_aux2 = aux2;
    if (nbins_tf) *nbins_tf = static_cast<int>(t);
    return 0;
}

int klv3_get_format(int path, int chan, int *nbins_eng, int *nbins_aux1, int *nbins_aux2,
                    int *nbins_tf) {
    return klv3_get_format_diag(path, chan, 0, nbins_eng, nbins_aux1, nbins_aux2, nbins_tf);
}

// ---------------------------------------------------------------------------
// Other

namespace {

// Runs apply(q) on each card path of a multi-card path, then on the path.
template <typename F> void cards_then_path(KLV3Path &p, F apply) {
    if (p.type == 1)
        for (int k = 0; k < p.num_cards && k < KLV3_MAX_CARDS; ++k)
            if (klv3::path_in_range(p.sub_path[k])) apply(Klv3Sys[p.sub_path[k]]);
    apply(p);
}

} // namespace

// The total and the current count start equal because there is one sub-frame per frame. The total
// is kept apart so that later divisions begin from the full number.
void klv3::set_scaler_frames(KLV3Path &p, int num_tf) {
    cards_then_path(p, [num_tf](KLV3Path &q) {
        q.total_scaler_num_tf = static_cast<std::uint32_t>(num_tf);
        klv3::relaxed_store(q.scaler_num_tf, static_cast<std::uint32_t>(num_tf));
        q.scaler_num_sub_frames = 1;
    });
}

// Finds the largest sub-frame count among the channels in use and applies it to the path and all
// its cards. Nothing is changed until every channel has resolved, so a failure leaves the old
// counts in place.
int klv3_update_scalar_num_sub_frames(int path) {
    if (!path_ok(path)) {
        set_error("klv3_update_scalar_num_sub_frames: invalid path %d", path);
        return -2;
    }
    KLV3Path &p = Klv3Sys[path];
    // Starting at 1 keeps the divisor below from being zero when there are no channels or their
    // counts are unset.
    int s = 1;
    for (int chan = 0; chan < p.num_chan; ++chan) {
        int leaf, c;
        int rc = klv3_resolve_path(path, chan, &leaf, &c);
        if (rc < 0) return rc;
        s = std::max(s, Klv3Sys[leaf].histogram[c].num_sub_frames);
    }
    cards_then_path(p, [s](KLV3Path &q) {
        q.scaler_num_sub_frames = s;
        // Dividing the stored total, not the current count, makes repeated calls give the same
        // result. A total of 1000 with 3 sub-frames gives 333; the remainder is dropped. The store
        // is relaxed because receive threads may read this field meanwhile.
        klv3::relaxed_store(q.scaler_num_tf, q.total_scaler_num_tf / static_cast<std::uint32_t>(s));
    });
    return 0;
}

namespace {

// The member pointer selects which counter to read, so both getters share one lookup. Every
// failure is returned as -1, including those where the resolver gave a more specific code; only
// the text keeps the detail.
int packet_counter(const char *name, int path, int chan, int Histogram::*field) {
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", name, path);
        return -1;
    }
    int leaf, c;
    if (klv3_resolve_path(path, chan, &leaf, &c) < 0) {
        std::string inner = klv3::error_text();
        set_error("%s : Error with channel number: %s", name, inner.c_str());
        return -1;
    }
    return Klv3Sys[leaf].histogram[c].*field;
}

} // namespace

int klv3_get_dummy_packets(int path, int chan) {
    return packet_counter("klv3_get_dummy_packets", path, chan, &Histogram::dummy_packets);
}

int klv3_get_padded_packets(int path, int chan) {
    return packet_counter("klv3_get_padded_packets", path, chan, &Histogram::num_padded);
}

int klv3_get_scope_options(int, int, Klv3ScopeOptions *) {
    return 0;
}
