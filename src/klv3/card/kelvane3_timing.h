#pragma once
// Timing and synchronisation of the cards of a system: the synchronisation
// mode kept in the path record, timing register A and the fixed time frame
// of every card, the clock control's user time-stamp sync mode, the global
// reset generator, the alternative TTL outputs, the trigger select and 10G
// test pattern generator of the newer generations, the data multiplexer,
// and a few per-path settings (debug level, threading flags, first card).
//
// The path's `sync_mode` word: bits 0-7 the synchronisation mode, bits 6-11
// the card that drives the global reset, bit 15 global reset enabled.  The
// mode is read as the low 8 bits, so a driving card of 1 or more shows in
// it (such a mode takes the defaults of an unknown mode).
//
// Register operations take (path, card); a negative card on a setter means
// every card.  Each chooses the Kelvane3 or the newer register family by
// the path's generation; failures of the register layer come back with
// their own code and text.

#include <cstdint>

enum Klv3SyncMode : int {
    KLV3_SYNC_NONE = 0,
    KLV3_SYNC_RADIAL_VETO = 1,
    KLV3_SYNC_VETO_DAISY_CHAIN = 2,
    KLV3_SYNC_IDC = 3,      // not on Kelvane4
    KLV3_SYNC_MIDPLANE = 4, // Kelvane4 (and Kelvane3 V7) only
    KLV3_SYNC_CHAINED = 5,  // card 0 special, trigger lines terminated at the ends
};

// Alternative TTL output modes (timing register A bits 24-27) named by the
// library's messages.
enum Klv3AltTTL : int {
    KLV3_ALT_TTL_TIMING_VETO = 0,
    KLV3_ALT_TTL_TIMING_VETO_GR = 4,
    KLV3_ALT_TTL_TIMING_ALL_GR = 5,
};

// The set-up of timing register A and the fixed time frame of a system.
struct Klv3Timing {
    int t_src;           // timing source, 0..7
    std::uint32_t fixed; // fixed time frame
    int inv_f0;
    int inv_veto;
    int loop_io;
    int debounce;                // 0..255
    int override_debounce_other; // > 0: the debounce of cards 1..n-1 in a synchronised mode
    std::uint32_t card0_a_extra; // ORed into card 0's word
    std::uint32_t cardn_a_extra; // ORed into the other cards' words
    int padding[2];
};

// Four 4-bit trigger-select fields (global 14 of the newer generations).
struct Klv3TriggerMux {
    int trig_sel[4];
};

// Plain register accessors (Kelvane3 global offset / newer generations').
int klv3_set_clock_control(int path, int card, std::uint32_t value); // 0 / 0x100000
int klv3_get_clock_control(int path, int card, std::uint32_t *value);
// Timing register A (2 / 2); the setter also keeps bits 0-2 as the path's
// `timing_src`.
int klv3_set_glob_timeA(int path, int card, std::uint32_t value);
int klv3_get_glob_timeA(int path, int card, std::uint32_t *value);
int klv3_set_glob_timeFixed(int path, int card, std::uint32_t value); // 3 / 3
int klv3_get_glob_timeFixed(int path, int card, std::uint32_t *value);
int klv3_get_glob_status_a(int path, int card, std::uint32_t *value);   // 32 / 32
int klv3_get_glob_time_statA(int path, int card, std::uint32_t *value); // 34 / 34
int klv3_set_data_mux_cont(int path, int card, std::uint32_t value);    // 10 / 13
int klv3_get_data_mux_cont(int path, int card, std::uint32_t *value);

// Newer generations only (-1 on Kelvane3).
int klv3_set_glob_trigger_select(int path, int card, const Klv3TriggerMux *trig_mux);
int klv3_get_glob_trigger_select(int path, int card, Klv3TriggerMux *trig_mux);

// The 10G test pattern generator (bit 31 enable, bits 0-19 64-bit words,
// bits 20-29 frames); on a Kelvane3 only disabling is accepted (and does
// nothing).
int klv4_setup_10g_tpg(int path, int card, int enable, int nqwords, int nframes);

// The global reset generator of one card (a negative card on a system of
// several cards may only disable it, on every card).  Enabling records the
// card as the driver of the global reset in the path's `sync_mode`.
int klv3_set_global_reset_gen(int path, int card, int enable, int sync_mode, int det_reset_width,
                              int hold_off_time, int gr_active_del, int gr_active_wid,
                              int circ_offset);

// Records the synchronisation mode (no register is written): the mode
// alone, or with enb_global_reset the mode, the driving card and bit 15.
int klv3_set_sync_mode(int path, int sync_mode, int enb_global_reset, int gr_card);
// Fills the non-null outputs and returns the whole word.
int klv3_get_sync_mode(int path, int *sync_mode, int *enb_global_reset, int *gr_card);

// Sets bits 24-27 of timing register A of a card (negative: every card),
// refusing modes that conflict with the synchronisation unless `force`.
int klv3_set_alt_ttl_out(int path, int card, int alt_ttl, int force);

// Writes timing register A and the fixed time frame of every card, and on a
// Kelvane3 Mini of several cards the termination of the trigger lines.
int klv3_set_timing(int path, const Klv3Timing *setup);

// Bits 9-11 of the clock control (every other bit kept).
int klv3_set_user_ts_sync_mode(int path, int card, int mode);

// Per-path settings.
int klv3_get_first_card(int path);
int klv3_set_debug(int path, int level, int burst_len);
int klv3_set_disable_threading(int path, int flags);
int klv3_get_disable_threading(int path);
