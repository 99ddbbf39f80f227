#pragma once
// On-board DMA: the commands of each card's DMA processor
// (build, start, resend and reuse descriptors, reset streams, check their
// progress, print diagnostics on the processor's console), the card memory
// layout and the stream sizes it gives, the run flags of a path and the
// time-frame status modules (the run start: kelvane3_run_start.h).
//
// DMA streams of a card: 1 playback, 2.. scope (2 and 3 on the Kelvane3;
// 2 .. 1 + num_scope_dma on the newer generations), 4 scalers, 5 histogram
// frames (Kelvane3 Mini), 6 card memory to 10G, 7 10G to card memory, 8
// histogram event list, 9..24 the Kelvane3 Mini diagnostic histograms.  A
// command's stream mask is 1 << stream.
//
// Common checks of the commands, in order: -2 "invalid path %d", -3
// "illegal card specified (%d)", -4 "resolved illegal sub path (path=%d)",
// -5 "invalid dma stream number %d" (the bound: the path's
// max_real_dma_stream unless said otherwise).  A command the processor
// refuses returns the processor's non-zero result word with a text.

#include "klv3/dma/kelvane3_dma_check.h" // the descriptor checks (sub-command 13)

#include <cstddef>
#include <cstdint>

// Run flags of a path (copied into every card of a system).
enum Klv3RunFlags : int {
    Klv3Run_Playback = 0x1,
    Klv3Run_Scope = 0x2,
    Klv3Run_Scalers = 0x4,
    Klv3Run_Histogram = 0x8,
    Klv3Run_DiagHistogram = 0x10,
    Klv3Run_Circular = 0x100,
};

// Payload records of the DMA commands (32-bit words in this order).
struct __attribute__((packed)) KLV3_DMA_MsgBuildDesc {
    std::int32_t src_stream;
    std::uint32_t addr;
    std::uint32_t size_bytes; // total bytes of the stream (0: as configured)
    std::uint32_t block_size; // bytes per block (0: as configured)
};

struct __attribute__((packed)) KLV3_DMA_MsgBuildDebugDesc {
    std::int32_t src_stream;
    std::uint32_t addr;
    std::uint32_t size_bytes;
    std::uint32_t flags;
    std::uint32_t packet_size;
    std::uint32_t frame_size;
};

struct __attribute__((packed)) KLV3_DMA_MsgTestPat {
    std::uint32_t address;
    std::uint32_t num_bytes;
    std::uint32_t start_val;
    std::uint32_t options;
};

struct __attribute__((packed)) KLV3_DMA_MsgPrint {
    std::uint32_t offset;
    std::uint32_t num_bytes;
    std::uint32_t options;
};

// Start, resend, reuse and print of descriptors first_desc ..
// first_desc + num_desc - 1 (start: options 1 = circular buffer).
struct __attribute__((packed)) KLV3_DMA_MsgStart {
    std::uint32_t first_desc;
    std::uint32_t num_desc;
    std::uint32_t options;
};
using KLV3_DMA_MsgResend = KLV3_DMA_MsgStart;
using KLV3_DMA_MsgReuse = KLV3_DMA_MsgStart;
using KLV3_DMA_MsgPrintDesc = KLV3_DMA_MsgStart;

struct __attribute__((packed)) KLV3_DMA_MsgGetDescStatus {
    std::uint32_t first_desc;
};

static_assert(sizeof(KLV3_DMA_MsgBuildDesc) == 16);
static_assert(sizeof(KLV3_DMA_MsgBuildDebugDesc) == 24);
static_assert(sizeof(KLV3_DMA_MsgTestPat) == 16);
static_assert(sizeof(KLV3_DMA_MsgPrint) == 12);
static_assert(sizeof(KLV3_DMA_MsgStart) == 12);
static_assert(sizeof(KLV3_DMA_MsgGetDescStatus) == 4);

// ---------------------------------------------------------------------------
// DMA commands.

// Streams of the mask (at most 0x1fe, streams 1-8) back to their idle state.
int klv3_dma_reset(int path, int card, std::uint32_t stream_mask);
int klv3_dma_build_desc(int path, int card, int stream, const KLV3_DMA_MsgBuildDesc *msg);
int klv3_dma_start(int path, int card, int stream, const KLV3_DMA_MsgStart *msg);
// Streams up to 24, whatever the card's highest real stream.
int klv3_dma_build_test_pat(int path, int card, int stream, const KLV3_DMA_MsgTestPat *msg);
int klv3_dma_print_data(int path, int card, int stream, const KLV3_DMA_MsgPrint *msg);
int klv3_dma_print_scope_data(int path, int card, const KLV3_DMA_MsgPrint *msg);
int klv3_dma_resend(int path, int card, int stream, int first, int num);
int klv3_dma_reuse(int path, int card, int stream, int first, int num);
// The processor's answer (>= 0) is the result.
int klv3_dma_read_status(int path, int card, std::uint32_t stream_mask);
int klv3_dma_build_debug_desc(int path, int card, int stream,
                              const KLV3_DMA_MsgBuildDebugDesc *msg);
int klv3_dma_print_desc(int path, int card, int stream, const KLV3_DMA_MsgPrintDesc *msg);
// Debug level of the card's processors ppc1 and/or ppc2 (card -1: every
// card); the last result, 0 when nothing was sent.
int klv3_set_ppc_debuglevel(int path, int card, int ppc1, int ppc2, int level);
// The processor's result word is the result; one status word goes to
// *status when it is not null.
int klv3_dma_get_desc_status(int path, int card, int stream, const KLV3_DMA_MsgGetDescStatus *msg,
                             std::uint32_t *status);
// ---------------------------------------------------------------------------
// Card memory layout, run flags, time-frame status.

// Configures the memory layout of one card (card -1: every card, the last
// result returned) and takes the stream sizes from the card's status block
// into the path records: force 0 and the layout already in force sends
// nothing; just_read sends nothing and only reads the block back.  A layout
// the card refuses fails the call and is not recorded.
int klv3_dma_config_memory_int(int path, int card, int layout, int just_read, int force);
int klv3_dma_config_memory(int path, int card, int layout); // forced
// The layout in force on a card (-1 on a bad path, card or sub path).
int klv3_dma_get_memory_config(int path, int card);
// The smallest histogram-frame count over the cards of a path.
int klv3m_calc_hist_num_tf(int path);

// Circular-buffer mode (0x100) only with the output formats 1, 3, 4 and 5.
int klv3_set_run_flags(int path, int flags);
int klv3_get_run_flags(int path);
