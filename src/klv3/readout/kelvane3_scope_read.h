#pragma once
// Reading the cards' scope buffers into the path's scope module after a
// scope run, and the module of the path itself.
//
// Every generation but the Kelvane3 Mini sends a buffer through the card's
// 10G transmit engine (DMA stream 6) as numbered frames of UDP datagrams on
// the card's scope socket (kelvane3_udp.h).  Each datagram ends in a trailer
// of two little-endian 32-bit words: the frame number (counted from the last
// frame-counter reset) and the packet word (bit 31 start of frame, bit 30
// end of frame, bit 29 padded, bits 27..0 packet number within the frame).
// A padded datagram's last pad_words * 8 payload bytes are padding: one
// unit without farm-mode firmware, else the count in the 32-bit word at 16
// bytes from the datagram's end.  Frame f holds bytes f * max_block_bytes
// onward of the buffer.  A receive pass takes frames in order, keeps the
// complete ones (bit f of the received-frames bitmap) and drops what does
// not fit: datagrams shorter than their trailer, frames numbered beyond the
// pass, data that would take a frame past its size, duplicates of complete
// frames; a frame that did not arrive whole is asked for again: every missing
// run in one resend pass, in groups of no more frames than the socket's
// buffer holds.  A pass ends when every frame is in, or 3 seconds after the
// last 100-datagram mark; in a read with resends also on a pause of the
// card once data have come (50 ms or 2000 datagram intervals of its
// inter-packet gap, 10 ms once the pass's last frame has shown).  A pass cut
// short stops the card's engine and builds its transfer again before the
// resend.  Every pass, the first transfer as much as the resends, stops
// when the command is stopped (^C, or its client has gone): a read stopped
// with frames missing fails, naming them.
// Nothing is ever written outside the destination or into a frame that is
// already complete.
//
// The Kelvane3 Mini's buffers are read through the board transport.  One
// thread per card reads (or, with bit 0 of the path's disable_multi_thread,
// the caller's thread reads the cards in order), pinned to the card's
// scope_cpu_set when it names a CPU.
//
// Results follow the library convention (kelvane3.h): 0 or a count, or a
// negative code with the error text.

#include "klv3/scope/kelvane3_scope_mode.h"
#include "klv3/system/kelvane3.h"
#include "klv3/transport/kelvane3_dma_protocol.h"

#include <cstdint>

// The arguments of one card's read.
struct Klv3ReadScopeArgs {
    int path;
    int card;
    int swap; // have the card swap the bytes of its 16-bit samples
    int enb_retry;
};

// Reads the scope buffers of one card, or of every card (card -1), into the
// path's scope module, with resends of lost frames; the Kelvane3 generation
// has its samples swapped to host order by the card.  For the 10G link the
// sum over the cards of the frames of each card's last buffer, 0 for the
// Kelvane3 Mini, negative on failure.
int klv3_read_scope_data(int path, int card);
// The same with resends switched by enb_retry: without them a read that
// lost frames answers the (positive) number of frames that arrived.
int klv3_read_scope_data_debug(int path, int card, int enb_retry);
int klv3_read_scope_data_int(int path, int card, int swap, int enb_retry);
// One card's read (the body of its thread).
std::intptr_t klv3_read_scope_data_card(Klv3ReadScopeArgs *args);

// Reads DMA buffer `stream` of a card (from byte offset_bytes, size_bytes
// bytes; 0: the rest of the buffer) over the 10G link into `buff`, which
// must hold the whole transfer.  With enb_retry, missing frames are asked
// for again until all are in; a read whose resend passes stop bringing new
// frames fails with the missing frames named.  The frames received, or
// negative.
int klv3_read_data_10g(int path, int card, int stream, std::uint32_t offset_bytes,
                       std::uint32_t size_bytes, void *buff, int enb_retry);
// One receive pass of the transfer that `statusBlock` (stream 6) describes:
// first_frame = num_frames = 0 starts the transfer, otherwise frames
// first_frame .. first_frame + num_frames - 1 are resent.  Complete frames
// set their bit in frame_flags ((num_frames of stream 6 + 31) / 32 words).
// The frames completed in this pass, or negative.
int klv3_read_data_10g_receive(int path, int card, const KLV3_DMA_StatusBlock *statusBlock,
                               void *buff_base, int first_frame, int num_frames,
                               std::uint32_t *frame_flags);

// Creates the path's scope module `name` in `layout` (1: 0x14000000 words
// per card; otherwise the path's total_lwords_per_card), or re-links an
// existing one that fits, and keeps it as the path's scope_mod.  Large
// header layouts take each card's channel count.  0, -2 invalid path, -1.
int klv3_create_data_module(int path, const char *name, int layout);
// The path's scope module, or null (an invalid path sets the error text).
KLV3ScopeModule *klv3_scope_get_module(int path);
