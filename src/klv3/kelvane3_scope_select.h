#pragma once
// Scope stream selection and start options: the small block of global
// registers of each card that says which channel, source signal and
// alternative each scope stream records, how many streams there are (newer
// generations), and how the start of a recording is delayed or synchronised
// across the cards.
//
// Kelvane3 cards: global 4 channel select (bits 0-3 control, then the
// channel of stream s in bits 4s+4..4s+7), 5 source select, 6 number of
// words, 7 alternates (stream s in bits 4s..4s+3).  Newer generations:
// global 4 control (bit 2 delayed start, bit 3 extra delay or radial start,
// bits 4-6 stream-count code), 5-6 channel select, 7-8 source select, 9-10
// alternates (stream s in nibble s of the first word, s-8 of the second).
//
// Every call returns 0 or a negative code with the library's error text
// (kelvane3.h); a negative card means every card in ascending order.

#include "klv3/kelvane3.h"

#include <cstdint>
#include <span>

// The four Kelvane3 words of one card, or of every card on set.
int klv3_set_scope(int path, int card, std::uint32_t scope_chn, std::uint32_t scope_src,
                   std::uint32_t scope_nwd, std::uint32_t scope_alt);
int klv3_get_scope(int path, int card, std::uint32_t *scope_chn, std::uint32_t *scope_src,
                   std::uint32_t *scope_nwd, std::uint32_t *scope_alt);

// One stream's channel, source and alternative (each cut to 4 bits).
// Streams: Kelvane3 0..6, Kelvane3 Mini 0..5, the others 0..15.
int klv3_set_scope_stream(int path, int card, int stream, int chan, int src, int alt);

// Start options (Klv3ScopeOptions flags) and, on the newer generations, the
// stream count (options->nstreams when positive).
int klv3_set_scope_options(int path, int card, const Klv3ScopeOptions *options);

namespace klv3 {

// A stream count of the newer generations, its code in control bits 4-6 and
// the scope-module layout that goes with it.
struct ScopeStreamCount {
    KelvaneGeneration generation; // Kelvane3 Mini, or Kelvane4 (Kelvane3 V7 alike)
    int streams;
    int code;
    int layout;
};

std::span<const ScopeStreamCount> scope_stream_counts();

} // namespace klv3
