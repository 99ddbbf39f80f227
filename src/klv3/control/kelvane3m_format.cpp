// The Kelvane3 Mini's part of the run format and its read-back.

#include "klv3/control/kelvane3m_format.h"

#include "klv3/card/kelvane3_card_bus.h"
#include "klv3/control/kelvane3_hist_control.h"
#include "klv3/dma/kelvane3_dma.h"
#include "klv3/system/kelvane3.h"
#include "klv3/transport/kelvane3_fields.h"

#include <cstdint>
#include <string>

using klv3::path_in_range;
using klv3::print;
using klv3::set_error;

namespace {

// Carries the energy bit count to a Mini card inside its memory layout word, and reads the card's
// resulting setup back from its DMA status block. Both entry points resolve path and channel to a
// leaf entry of the shared Klv3Sys table. The write side builds on the layout stored in that
// entry, and the read side refreshes it, so a stale entry would carry old fields into the next
// format call.
constexpr int kDiagStream = 9; // channel k's diagnostic histogram: 9 + k

int chans_in_layout(std::int32_t layout) {
    return (static_cast<std::uint32_t>(layout) >> 24) & 0x3F;
}

} // namespace

namespace klv3 {

int mini_format_layout(int path, int chan, int nbits_eng) {
    int leaf, c, card;
    if (int rc = klv3_resolve_path_chan_card(path, chan, &leaf, &c, &card); rc < 0) return rc;
    auto layout_word = static_cast<std::uint32_t>(Klv3Sys[leaf].mem_layout);
    // Packing into the stored layout keeps its other fields: with 12 bits, 0x08A00000 becomes
    // 0x08C00000. A failed pack returns before histogramming is stopped or anything is sent.
    if (!klv3::fields::pack("klv3_format_run", layout_word,
                            {{klv3::fields::kMemLayoutEngBits, nbits_eng}}))
        return -1;
    const KLV3Path &p = Klv3Sys[path];
    if (Klv3Sys[leaf].histogram[c].nbits_eng != nbits_eng &&
        (p.readout_mode & Klv3mRd_SendHistFrames))
        klv3_histogram_stop(path, card);
    const auto layout = static_cast<int>(layout_word);
    // The last argument, force, is 0, so a layout equal to the stored one returns 0 without a
    // transfer.
    if (klv3_dma_config_memory_int(leaf, 0, layout, 0, 0) != 0) {
        const std::string inner = klv3::error_text();
        set_error("klv3_format_run: Cannot setup memory layout for nbits_eng=%d => layout=0x%08X "
                  ": %s",
                  nbits_eng, static_cast<unsigned>(layout), inner.c_str());
        return -1;
    }
    return 0;
}

int mini_read_format_card(int path, int chan, int *num_used_chan) {
    int leaf, c;
    if (int rc = klv3_resolve_path(path, chan, &leaf, &c); rc < 0) return rc;
    KLV3Path &p = Klv3Sys[path];
    KLV3Path &card = Klv3Sys[leaf];
    auto read_block = [](int on, int k, KLV4_DMA_StatusBlock &block) {
        const int rc = klv4_get_dma_status_block(on, k, &block);
        if (rc != 0) {
            const std::string inner = klv3::error_text();
            set_error("klv3_read_format: %s : returns %d", inner.c_str(), rc);
        }
        return rc;
    };
    KLV4_DMA_StatusBlock block{};
    if (int rc = read_block(leaf, 0, block); rc != 0) return rc;
    card.hist_frames_num_tf = block.stream_def[5].num_desc;
    // The card's own count has to be stored before this call, which takes the minimum of the
    // stored counts: 100, 80 and 120 give 80.
    p.hist_frames_num_tf = static_cast<std::uint32_t>(klv3m_calc_hist_num_tf(path));
    // The size is in bytes and the buffer is counted in 32-bit words, so 4096 becomes 1024.
    if (c >= 0 && kDiagStream + c < KLV4_DMA_NUM_STREAMS)
        card.histogram[c].diag_bufsiz = block.stream_def[kDiagStream + c].data_size / 4;
    if (p.debug) {
        print("klv3_read_format: Kelvane3mini normal hist buffer chan=%d, board_num_tf=%u, "
              "sys_num_tf=%u\n",
              chan, card.hist_frames_num_tf, p.hist_frames_num_tf);
        print("klv3_read_format: Kelvane3mini diag/soft hist buffer size=%u lwords\n",
              card.histogram[c].diag_bufsiz);
    }
    card.mem_layout = p.mem_layout = block.mem_layout;
    if (!num_used_chan) return 0;
    if (p.type != 1) {
        const int n = chans_in_layout(block.mem_layout);
        *num_used_chan = n != 0 ? n : p.num_chan;
        return 0;
    }
    // On a system path each card's block is read again through the path. Layout counts of 8 and 0,
    // the second card having num_chan 10, add up to 18. A failed read returns with *num_used_chan
    // unwritten.
    int total = 0;
    for (int k = 0; k < p.num_cards && k < KLV3_MAX_CARDS; ++k) {
        if (!path_in_range(p.sub_path[k])) continue;
        KLV4_DMA_StatusBlock other{};
        if (int rc = read_block(path, k, other); rc != 0) return rc;
        const int n = chans_in_layout(other.mem_layout);
        total += n != 0 ? n : Klv3Sys[p.sub_path[k]].num_chan;
    }
    *num_used_chan = total;
    return 0;
}

} // namespace klv3
