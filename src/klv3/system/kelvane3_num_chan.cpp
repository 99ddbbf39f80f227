// The channels in use of a path: the most its cards allow, dealt over the
// cards of a node in order.

#include "klv3/system/kelvane3.h"

#include <array>

using klv3::path_ok;
using klv3::print;
using klv3::set_error;

namespace {

// The channels in use of every card of a node, dealt card by card; false
// (with the text set) when a card would be left without channels.
bool deal_channels(const KLV3Path &p, int num_chan, std::array<int, 17> &per_card) {
    int remaining = num_chan;
    for (int i = 0; i < p.num_cards && i < KLV3_MAX_CARDS; ++i) {
        int leaf = p.sub_path[i];
        if (leaf < 0) break;
        if (remaining <= 0) {
            set_error("klv3_set_num_chan: too many cards specified(%d) for the requested number "
                      "of channels (%d)\n",
                      p.num_cards, num_chan);
            return false;
        }
        int cpc = Klv3Sys[leaf].chans_per_card;
        if (remaining >= cpc) {
            per_card[i] = cpc;
            remaining -= cpc;
        } else {
            per_card[i] = remaining;
            if (p.debug)
                print("klv3_set_num_chan: Remaining number of channels on path %d is set as %d\n",
                      leaf, remaining);
            remaining = 0;
        }
    }
    return true;
}

} // namespace

int klv3::set_num_chan(int path, int num_chan) {
    KLV3Path &p = Klv3Sys[path];
    int max = 0;
    if (p.type == 1) {
        for (int i = 0; i < p.num_cards && i < KLV3_MAX_CARDS; ++i) {
            if (p.sub_path[i] < 0) break;
            max += Klv3Sys[p.sub_path[i]].chans_per_card;
        }
    } else {
        max = p.chans_per_card;
    }
    if (p.debug)
        print("klv3_set_num_chan: Max number of channels on path %d is set to %d\n", path, max);
    if (num_chan == -1) {
        num_chan = max;
    } else if (num_chan > max || num_chan < -1) {
        set_error("klv3_set_num_chan: number requested (%d) exceeds maximum possible (%d)",
                  num_chan, max);
        return -6;
    }
    std::array<int, 17> per_card{};
    if (p.type == 1 && !deal_channels(p, num_chan, per_card)) return -1;
    p.max_num_chan = max;
    if (p.type == 1)
        for (int i = 0; i < p.num_cards && i < KLV3_MAX_CARDS && p.sub_path[i] >= 0; ++i)
            Klv3Sys[p.sub_path[i]].num_chan = per_card[i];
    p.num_chan = num_chan;
    if (p.debug)
        print("klv3_set_num_chan: Number of channels on path %d is set as %d\n", path, num_chan);
    return 0;
}

int klv3_set_num_chan(int path, int num_chan) {
    if (!path_ok(path)) {
        set_error("klv3_set_num_chan: invalid path %d", path);
        return -2;
    }
    return klv3::set_num_chan(path, num_chan);
}
