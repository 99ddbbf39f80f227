// The Kelvane3 Mini's histogram streams and memory-clear wait at run start.

#include "klv3/mini/kelvane3m_dma.h"

#include "klv3/dma/kelvane3_dma.h"
#include "klv3/mini/kelvane3m_active_readout.h"
#include "klv3/system/kelvane3.h"

#include <string>

using klv3::print;
using klv3::set_error;

namespace {

// Run-start steps for a Mini system. The first function builds and then starts DMA stream 5,
// stream 8 or both, as the run flags and readout mode ask; the second polls the cards until their
// memory clear is over and then flushes and resets the software readout. Both read their settings
// from Klv3Sys[path] and return at the first failure, leaving the later steps undone. Failures
// found here carry the kLabel prefix, while those of the flush and reset pass through unchanged.
constexpr const char *kLabel = "klv4_system_start_count_enb";
constexpr int kStatusA = 32;
constexpr std::uint32_t kClearing = 1u << 16;
constexpr int kClearReads = 100;
constexpr std::uint32_t kListBlockBytes = 8192;

// "<label>: <step><callee's text>" (every step text here ends in ": ").
int fail(int rc, const char *step) {
    // Copied first, because set_error replaces the text that error_text() reports.
    const std::string inner = klv3::error_text();
    set_error("%s: %s%s", kLabel, step, inner.c_str());
    return rc;
}

} // namespace

namespace klv3 {

int mini_start_hist_streams(int path, int card, bool first_card, std::uint32_t fixed) {
    const KLV3Path &p = Klv3Sys[path];
    const bool event_list = (p.readout_mode & Klv3mRd_SendHistList) != 0;
    // Event-list readout rules out stream 5 even when the histogram flag is set.
    if ((p.run_flags & Klv3Run_Histogram) && !event_list) {
        if (p.debug >= 2)
            print(".... Building hist frames descriptors for %u time frames, block size=%d, "
                  "total=%d\n",
                  p.scaler_num_tf, 0, 0);
        else if (p.debug == 1 && first_card)
            print(" Hist Frames for %u time frames", p.scaler_num_tf);
        const KLV3_DMA_MsgBuildDesc build{5, 0, 0, 0};
        if (int rc = klv3_dma_build_desc(path, card, 5, &build); rc != 0)
            return fail(rc, "Error Building Hist Frames descriptors : ");
        // Only the low 24 bits of the frame are passed on, so 0x1000002 starts at frame 2.
        const KLV3_DMA_MsgStart start{fixed & 0xFFFFFFu, 0,
                                      (p.run_flags & Klv3Run_Circular) ? 1u : 0u};
        if (int rc = klv3_dma_start(path, card, 5, &start); rc != 0)
            return fail(rc, "Error Starting Hist Frames descriptors : ");
    }
    // Not an alternative to the block above: with both the histogram and diagnostic flags set
    // outside event-list readout, streams 5 and 8 are both started.
    if ((p.run_flags & Klv3Run_DiagHistogram) || event_list) {
        const std::uint32_t block = event_list ? kListBlockBytes : 0;
        if (p.debug >= 2)
            print(".... Building hist list descriptors block size=%u, total=%d\n", block, 0);
        else if (p.debug == 1 && first_card)
            print(" Hist List ");
        const KLV3_DMA_MsgBuildDesc build{8, 0, 0, block};
        if (int rc = klv3_dma_build_desc(path, card, 8, &build); rc != 0)
            return fail(rc, "Error Building Hist List descriptors : ");
        const KLV3_DMA_MsgStart start{0, 0, 0};
        if (int rc = klv3_dma_start(path, card, 8, &start); rc != 0)
            return fail(rc, "Error Starting Hist List descriptors : ");
    }
    return 0;
}

int mini_start_wait_and_reset(int path, int card, int first, int last) {
    if (card < 0) card = -1;
    const KLV3Path &p = Klv3Sys[path];
    for (int c = first; c <= last; ++c) {
        if (p.debug >= 2) print(".... Checking BRAM Clear Finished Card = %d\n", c);
        bool clear = false;
        // There is no delay between reads, so the limit counts register reads and not time.
        for (int i = 0; i < kClearReads && !clear; ++i) {
            std::uint32_t status = 0;
            if (int rc = klv4_read_glob_reg(path, c, kStatusA, 1, &status); rc != 0)
                return fail(rc, "Error Reading status to determine whether Clearing has "
                                "finished : ");
            clear = (status & kClearing) == 0;
        }
        if (!clear) {
            set_error("%s: Timeout waiting for BRAM clearing to finish on card %d", kLabel, c);
            return -1;
        }
    }
    // Reached only once every card in first..last reads clear. Only negative codes count as
    // failures here.
    if (int rc = klv3m_flush_readout_tcp(path, card); rc < 0) return rc;
    if (int rc = klv3m_reset_readout(path, card); rc < 0) return rc;
    return 0;
}

} // namespace klv3
