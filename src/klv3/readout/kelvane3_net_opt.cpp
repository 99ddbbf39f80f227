// CPU sets of the receive threads.

#include "klv3/readout/kelvane3_net_opt.h"

#include "klv3/readout/kelvane3_udp.h"
#include "klv3/system/kelvane3.h"

#include <pthread.h>
#include <string>

using klv3::set_error;

namespace {

// Applies the channel's stored set to its running thread (farm mode, a set
// that names a CPU); the outcome is not reported.
void apply(int path, int leaf, int c) {
    KLV3Path &l = Klv3Sys[leaf];
    const Histogram &h = l.histogram[c];
    // The farm flag comes from the path given, the set and the thread from the leaf. An empty set
    // leaves a running thread on the CPUs it already has.
    if (!Klv3Sys[path].features.farm_mode || CPU_COUNT(&h.cpu_set) == 0) return;
    if (l.thread_created[c])
        (void)pthread_setaffinity_np(l.thread[c], sizeof h.cpu_set, &h.cpu_set);
}

// One channel: resolve, store (when a set is given), apply.
int one(const char *fn, int path, int chan, const cpu_set_t *set) {
    int leaf = 0, c = 0;
    if (int rc = klv3::resolve_chan(fn, path, chan, &leaf, &c); rc < 0) return rc;
    // Stored before apply(), which reads the set back from the record; a null set just applies
    // what is stored.
    if (set) Klv3Sys[leaf].histogram[c].cpu_set = *set;
    apply(path, leaf, c);
    return 0;
}

int each(const char *fn, int path, int chan, const cpu_set_t *set) {
    if (!klv3::path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    if (chan >= 0) return one(fn, path, chan, set);
    // Stays -1 when there are no channels. Otherwise a failing channel does not stop the loop, and
    // its code is lost if a later one succeeds.
    int rc = -1;
    if (Klv3Sys[path].max_num_chan <= 0) set_error("%s: path %d has no channels", fn, path);
    for (int c = 0; c < Klv3Sys[path].max_num_chan; ++c) rc = one(fn, path, c, set);
    return rc;
}

} // namespace

int klv3_scope_cpu_set(int path, int card, const cpu_set_t *set) {
    const char *fn = "klv3_scope_cpu_set";
    if (!klv3::path_ok(path)) {
        set_error("%s: invalid path %d", fn, path);
        return -2;
    }
    const int leaf = klv3::card_leaf(fn, "invalid path", path, card);
    if (leaf < 0) return leaf;
    if (set == nullptr) {
        set_error("%s: no CPU set given", fn);
        return -1;
    }
    // Only stored here: read_card binds its thread to the set at the start of each read.
    Klv3Sys[leaf].scope_cpu_set = *set;
    return 0;
}

int klv3_hist_cpu_set(int path, int chan, const cpu_set_t *set) {
    // Refused here because each() takes a null set as a request to apply the stored ones again. A
    // bad path still answers -2, ahead of the missing set.
    if (set == nullptr) {
        set_error("klv3_hist_cpu_set: no CPU set given");
        return klv3::path_ok(path) ? -1 : -2;
    }
    return each("klv3_hist_cpu_set", path, chan, set);
}

int klv3_hist_cpu_set_update(int path, int chan) {
    return each("klv3_hist_cpu_set_update", path, chan, nullptr);
}
