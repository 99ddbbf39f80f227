#pragma once
// The card processor's descriptor check of one DMA stream: how many of the
// stream's descriptors are complete, and (generation 2 and the Kelvane3
// Mini's circular streams) the frame last sent and the status words.
//
// Checks, in order: the path (-2, "<name>: invalid path %d"), the card (-3,
// "<name>: illegal card specified (%d)"), the Kelvane3 Mini form only on a
// Kelvane3 Mini (-1), the stream (-5, "<name>: invalid dma stream number
// %d"), the node's entry for the card (-4, "<name>: resolved illegal sub
// path (path=%d)", naming the system path).  A negative answer of the card
// is returned with "<name>: Error writing stream 0x%x: return code %d".

#include "klv3/transport/kelvane3_dma_protocol.h"

#include <cstdint>

// Streams up to the path's `max_real_dma_stream`.  The number of good
// descriptors; the three detail words of the answer go to the outputs that
// are not null (a generation-1 card answers none: they read 0).
int klv3_dma_check_desc(int path, int card, int stream, const KLV3_DMA_MsgCheckDesc *msg,
                        std::uint32_t *completed_desc, std::uint32_t *last_frame,
                        std::uint32_t *status);

// Kelvane3 Mini streams 4 (scalers) and 5 (histogram frames): the number of
// good descriptors (64-bit), with the counts and status words of the
// answer in the outputs that are not null.  Bit 8 of the DMA status means a
// DMA error or over-run.
std::int64_t klv3m_dma_check_desc(int path, int card, int stream, std::uint64_t *completed_desc,
                                  std::uint64_t *last_frame, std::uint32_t *dma_status,
                                  std::uint32_t *desc_status, std::uint64_t *desc_frame);
