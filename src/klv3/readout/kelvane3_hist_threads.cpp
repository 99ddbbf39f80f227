// Start and restart of the per-channel receive threads of farm-mode cards.

#include "klv3/readout/kelvane3_hist_hgt64.h"
#include "klv3/readout/kelvane3_histogram.h"
#include "klv3/readout/kelvane3_thread.h"
#include "klv3/readout/kelvane3_udp.h"

#include <algorithm>

using klv3::path_ok;
using klv3::set_error;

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
        // Cards that send scope differences (output format 8) need a thread
        // of their own kind, which this library does not have.
        if (l.features.output_format == 8) {
            set_error("%s: card %d sends scope difference data (output format 8), which has no "
                      "receive thread here",
                      fn, k);
            return -1;
        }
        const int nchan = std::min(l.max_num_chan, KLV3_CHANS_PER_PATH);
        for (int ch = 0; ch < nchan; ++ch) {
            const int rc = klv3::stop_channel_thread(leaf, ch);
            if (rc != 0) {
                set_error("%s: CAnnot cancel and join thread for card=%d, chan=%d, rc=%d", fn, k,
                          ch, rc);
                return rc < 0 ? rc : -rc;
            }
            Histogram &h = l.histogram[ch];
            pthread_mutex_init(&h.mutex, nullptr);
            pthread_mutex_init(&h.tf_mutex, nullptr);
            pthread_mutex_init(&h.tfstat_mutex, nullptr);
            if (int err = klv3::start_channel_thread(leaf, ch, klv3_read_and_histogram_hgt64);
                err != 0) {
                set_error("%s: failed to create thread", fn);
                return -err;
            }
        }
    }
    return 0;
}
