// Start and restart of the per-channel receive threads of farm-mode cards.

#include "datamod/access.h"
#include "klv3/readout/kelvane3_hist_diffs.h"
#include "klv3/readout/kelvane3_hist_hgt64.h"
#include "klv3/readout/kelvane3_histogram.h"
#include "klv3/readout/kelvane3_thread.h"
#include "klv3/readout/kelvane3_udp.h"

#include "klv3/scope/kelvane3_scope_mode.h"
#include "klv3/scope/kelvane3_scope_raw.h"

#include <algorithm>
#include <cstddef>
#include <string>

using klv3::path_ok;
using klv3::set_error;

namespace {

// A stream of the path's scope module that a difference thread may fill:
// 2^26 samples of layout 1 whose pages exist, so that no write can fault.
std::uint16_t *diffs_stream(const char *fn, KLV3ScopeModule *mod, int card, int stream) {
    std::uint16_t *p = klv3_scope_mod_get_ptr(mod, card, stream);
    if (p == nullptr) {
        const std::string why = klv3::error_text();
        set_error("%s: card %d has no scope stream %d for its difference data: %s", fn, card,
                  stream, why.c_str());
        return nullptr;
    }
    const std::int64_t offset =
        reinterpret_cast<std::byte *>(p) - reinterpret_cast<std::byte *>(mod);
    const std::string why =
        ko::datamod::reserve_span(mod, offset, std::int64_t{klv3::diffs::kSamples} * 2);
    if (!why.empty()) {
        set_error("%s: scope stream %d of card %d: %s", fn, stream, card, why.c_str());
        return nullptr;
    }
    return p;
}

// Points the card's channel records at their streams: the samples of
// channel ch in stream ch + 2, count enable and time frame in streams 0
// and 1.  Cards that send differences need the path's scope module in
// layout 1, whose streams hold 2^26 samples each.
int point_at_streams(const char *fn, int path, int card, KLV3Path &l, int nchan) {
    KLV3ScopeModule *mod = Klv3Sys[path].scope_mod;
    if (mod == nullptr || klv3_scope_mod_get_nstreams(mod) != 10) {
        set_error("%s: card %d sends scope difference data (output format 8), which needs the "
                  "path's scope module in layout 1",
                  fn, card);
        return -1;
    }
    std::uint16_t *dig = diffs_stream(fn, mod, card, 0);
    std::uint16_t *tf = dig ? diffs_stream(fn, mod, card, 1) : nullptr;
    if (tf == nullptr) return -1;
    for (int ch = 0; ch < nchan; ++ch) {
        std::uint16_t *samples = diffs_stream(fn, mod, card, ch + 2);
        if (samples == nullptr) return -1;
        Histogram &h = l.histogram[ch];
        h.diffs_ptr = samples;
        h.tf_ptr = tf;
        h.dig_ptr = dig;
    }
    return 0;
}

} // namespace

int klv3_config_histogram_threads(int path, int card) {
    const char *fn = "klv3_config_histogram_threads";
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    const KLV3Path &top = Klv3Sys[path];
    if (card != -1 && (card < 0 || card >= top.num_cards)) {
        set_error("%s: illegal card specified (%d)", fn, card);
        return -3;
    }
    const int first = card < 0 ? 0 : card, last = card < 0 ? top.num_cards : card + 1;
    for (int k = first; k < last; ++k) {
        const int leaf = klv3::card_leaf(fn, "invalid path", path, k);
        if (leaf < 0) return leaf;
        KLV3Path &l = Klv3Sys[leaf];
        if (!l.features.farm_mode || l.max_num_chan < 1) continue;
        const bool diffs = l.features.output_format == 8;
        const int nchan = std::min(l.max_num_chan, KLV3_CHANS_PER_PATH);
        for (int ch = 0; ch < nchan; ++ch) {
            // A thread that had ended on its own error (1) is joined and
            // started afresh below, as one that stopped on the request.
            const int rc = klv3::stop_channel_thread(leaf, ch);
            if (rc > 1) {
                set_error("%s: CAnnot cancel and join thread for card=%d, chan=%d, rc=%d", fn, k,
                          ch, rc);
                return rc < 0 ? rc : -rc;
            }
        }
        if (diffs && point_at_streams(fn, path, k, l, nchan) != 0) return -1;
        for (int ch = 0; ch < nchan; ++ch) {
            Histogram &h = l.histogram[ch];
            pthread_mutex_init(&h.mutex, nullptr);
            pthread_mutex_init(&h.tf_mutex, nullptr);
            pthread_mutex_init(&h.tfstat_mutex, nullptr);
            if (int err = klv3::start_channel_thread(
                    leaf, ch, diffs ? read_and_save_diffs : klv3_read_and_histogram_hgt64);
                err != 0) {
                set_error("%s: failed to create thread", fn);
                return -err;
            }
        }
    }
    return 0;
}
