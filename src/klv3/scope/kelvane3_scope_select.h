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

#include "klv3/system/kelvane3.h"
#include "klv3/transport/kelvane3_fields.h"

#include <cstdint>

// The four Kelvane3 words of one card, or of every card on set.
int klv3_set_scope(int path, int card, std::uint32_t scope_chn, std::uint32_t scope_src,
                   std::uint32_t scope_nwd, std::uint32_t scope_alt);
int klv3_get_scope(int path, int card, std::uint32_t *scope_chn, std::uint32_t *scope_src,
                   std::uint32_t *scope_nwd, std::uint32_t *scope_alt);

// One stream's channel, source and alternative (each cut to 4 bits).
// Streams: Kelvane3 0..6, Kelvane3 Mini 0..5, the others 0..15.
int klv3_set_scope_stream(int path, int card, int stream, int chan, int src, int alt);

// Start options (Klv3ScopeOptions flags) and, on the newer generations, the
// stream count (options->nstreams when positive).  When the path has a scope
// module, the newer generations' control words go into its card records too
// and its samples per stream are recomputed.
int klv3_set_scope_options(int path, int card, const Klv3ScopeOptions *options);

// The scope block of a card's global registers, shared by the selection
// calls above and the copies to and from the scope module.
namespace klv3::scope {

// Kelvane3: channel select (with the control bits), source select, number
// of words and alternates.
inline constexpr int kKlv3RegBase = 4;
inline constexpr int kKlv3RegWords = 4;

// Newer generations: the control word, then channel select, source select
// and alternates, two words each.
inline constexpr int kControlReg = 4;
inline constexpr int kSelectRegBase = 5;
inline constexpr int kSelectRegWords = 6;
inline constexpr int kBlockRegWords = 1 + kSelectRegWords;

// Control bits (Kelvane3: the low bits of channel select).
inline constexpr std::uint32_t kDelayedStart = 1u << 2;
inline constexpr std::uint32_t kExtraDelay = 1u << 3; // alone on newer generations: radial start
inline constexpr std::uint32_t kStartBits = kDelayedStart | kExtraDelay;
// Newer generations: the stream-count code (klv3::scope::stream_modes).
inline constexpr int kCountShift = klv3::fields::kScopeCountCode.first;
inline constexpr std::uint32_t kCountMask = klv3::fields::kScopeCountCode.mask() << kCountShift;

} // namespace klv3::scope
