#pragma once
// Pointers into the scope module: the readout threads' own way in, for
// filling a capture in place under their guard sets (datamod/access.h
// GuardSet) and decoding it where it lies.  Code outside the hardware
// library does not include this header; it reads a capture through the
// guarded copies (klv3_scope_mod_read_stream, klv3::ScopeCapture,
// klv3_scope_stream_marks in klv3/scope/kelvane3_scope_mode.h), and its
// tests and benches may use it to look at a module they made themselves.

#include "klv3/scope/kelvane3_scope_mode.h"
#include "klv3/system/kelvane3_mod_raw.h"

#include <cstdint>

// Sample 0 of a card's stream; successive samples are klv3_scope_mod_get_inc
// 16-bit words apart.  Null on a bad card, stream or layout.
std::uint16_t *klv3_scope_mod_get_ptr(KLV3ScopeModule *mod, int card, int stream);

// The stream's kind, and where its digital marks (num_dig bits from bit
// bit_posn of the samples at dig_ptr) and extra bits lie; every output may
// be null.
Klv3ScopeStream klv3_scope_stream_details(KLV3ScopeModule *mod, int card, int stream, int *num_dig,
                                          int *bit_posn, std::uint16_t **dig_ptr, int *num_extra,
                                          int *extra_posn, std::uint16_t **extra_ptr);
