// Descriptor checks of a card's DMA streams through its processor.

#include "klv3/dma/kelvane3_dma_check.h"
#include "klv3/system/kelvane3.h"
#include "klv3/transport/kelvane3_fem_bus.h"

#include <cstring>

using klv3::path_in_range;
using klv3::path_ok;
using klv3::set_error;

namespace {

// Sub-command of the check that sends three request words and receives up to three detail words.
constexpr int kCheckDesc = 13;
constexpr int kCheckCircular = 18;

// The path and card checks; 0, or the negative code with the text set.
int check_card(const char *name, int path, int card) {
    if (!path_ok(path)) {
        set_error("%s: invalid path %d", name, path);
        return -2;
    }
    // card later indexes sub_path in leaf_of, so it must lie below both the path's own card count
    // and the fixed limit KLV3_MAX_CARDS.
    if (card < 0 || card >= Klv3Sys[path].num_cards || card >= KLV3_MAX_CARDS) {
        set_error("%s: illegal card specified (%d)", name, card);
        return -3;
    }
    return 0;
}

// The leaf path of a checked card, or -4 with the text set.
int leaf_of(const char *name, int path, int card) {
    const KLV3Path &p = Klv3Sys[path];
    // A type 1 path has one entry per card, while another path is its own leaf. The entry is range
    // checked here because the callers index Klv3Sys with the result.
    const int leaf = p.type == 1 ? p.sub_path[card] : path;
    if (path_in_range(leaf)) return leaf;
    set_error("%s: resolved illegal sub path (path=%d)", name, path);
    return -4;
}

} // namespace

int klv3_dma_check_desc(int path, int card, int stream, const KLV3_DMA_MsgCheckDesc *msg,
                        std::uint32_t *completed_desc, std::uint32_t *last_frame,
                        std::uint32_t *status) {
    static constexpr const char *name = "klv3_dma_check_desc";
    // This check must come first: the stream test below reads Klv3Sys[path], which a bad path
    // would index out of range.
    if (int rc = check_card(name, path, card); rc < 0) return rc;
    // The bound is inclusive: with max_real_dma_stream 7, stream 7 passes and stream 8 gives -5.
    if (stream < 0 || static_cast<unsigned>(stream) >
                          static_cast<unsigned>(Klv3Sys[path].features.max_real_dma_stream)) {
        set_error("%s: invalid dma stream number %d", name, stream);
        return -5;
    }
    const int leaf = leaf_of(name, path, card);
    if (leaf < 0) return leaf;
    // A null msg is sent as an all-zero request, so the card still receives three payload words.
    KLV3_DMA_MsgCheckDesc request{};
    if (msg) request = *msg;
    std::uint32_t words[3];
    std::memcpy(words, &request, sizeof words);
    // Zeroed beforehand so that a detail word the card does not answer reads 0 and not stack
    // contents.
    std::uint32_t details[3] = {0, 0, 0};
    const std::uint32_t mask = 1u << stream;
    const int rc = kelvane3FemPersonalityWrite(Klv3Sys[leaf].femHandle, kCheckDesc, mask, 3, words,
                                               3, details);
    if (rc < 0) {
        set_error("%s: Error writing stream 0x%x: return code %d", name, mask, rc);
        return rc;
    }
    // The outputs are written after the failure return, so on a negative code the caller's
    // variables keep their old values.
    if (completed_desc) *completed_desc = details[0];
    if (last_frame) *last_frame = details[1];
    if (status) *status = details[2];
    return rc;
}

std::int64_t klv3m_dma_check_desc(int path, int card, int stream, std::uint64_t *completed_desc,
                                  std::uint64_t *last_frame, std::uint32_t *dma_status,
                                  std::uint32_t *desc_status, std::uint64_t *desc_frame) {
    static constexpr const char *name = "klv3m_dma_check_desc";
    if (int rc = check_card(name, path, card); rc < 0) return rc;
    if (Klv3Sys[path].features.generation != KelvaneGen3Mini) {
        set_error("%s: Only supported on Kelvane3mini", name);
        return -1;
    }
    if (stream != 4 && stream != 5) {
        set_error("%s: invalid dma stream number %d", name, stream);
        return -5;
    }
    const int leaf = leaf_of(name, path, card);
    if (leaf < 0) return leaf;
    const std::uint32_t mask = 1u << stream;
    // Zeroed before the read. Its length goes to the bus call in 32-bit words, hence the division
    // by 4, so the record must stay a whole number of words.
    KLV3_DMA_CheckCircular answer{};
    const int rc = kelvane3FemPersonalityRead(Klv3Sys[leaf].femHandle, kCheckCircular, mask, 4, 0,
                                              sizeof answer / 4, &answer);
    if (rc < 0) {
        set_error("%s: Error writing stream 0x%x: return code %d", name, mask, rc);
        return rc;
    }
    if (completed_desc) *completed_desc = answer.num_completed;
    if (last_frame) *last_frame = answer.last_tf;
    if (dma_status) *dma_status = answer.dma_status;
    if (desc_status) *desc_status = answer.desc_status;
    if (desc_frame) *desc_frame = answer.desc_tf;
    // The count is returned as a signed 64-bit value because the same result also carries the
    // negative error codes.
    return static_cast<std::int64_t>(answer.num_good);
}
