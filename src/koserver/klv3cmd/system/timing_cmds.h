#pragma once
// The `kelvane3` commands of time framing and synchronisation: timing
// register A of a card, the time framing of a whole system, the TTL
// outputs, the synchronisation wiring, the user time-stamp sync and the
// global reset generator.  The signatures are shared with the table rows.

inline constexpr char kKlv3SetTimingArgs[] =
    "%d %d ttl-veto ttl-both lvds-veto lvds-both ipxr hw-marker first %d inv-f0 inv-veto "
    "debounce %d loop-io ttl-ipxr-all ttl-win ttl-win-live ttl-win-live-tog ttl-win-good-live "
    "ttl-win-good-tog ttl-veto-gr ttl-all-gr ttl-run-veto radial = %d";
inline constexpr char kKlv3SetupTimingArgs[] =
    "%d ttl-veto ttl-both lvds-veto lvds-both ipxr hw-marker first %d inv-f0 inv-veto debounce "
    "%d loop-io debounce-others %d = %d";
inline constexpr char kKlv3SetAltTtlOutArgs[] =
    "%d %d force ttl-ipxr-all ttl-win ttl-win-live ttl-win-live-tog ttl-win-good-live "
    "ttl-win-good-tog ttl-veto-gr ttl-all-gr ttl-run-veto = %d";
inline constexpr char kKlv3SetSyncModeArgs[] =
    "%d none lemo-radial lemo-daisy idc mid-plane lemo-t-daisy global-reset %d = %d";
inline constexpr char kKlv3SetUserTsyncArgs[] =
    "%d %d framing standalone glob-reset test-alone = %d";
inline constexpr char kKlv3SetGlobRstGenArgs[] = " %d %d + %d %d %d %d sync %d = %d";

int kelvane3_set_timing(int quals, int cn, int path, int card);
int kelvane3_setup_timing(int quals, int cn, int path);
int kelvane3_set_alt_ttl_out(int quals, int cn, int path, int card);
int kelvane3_set_sync_mode(int quals, int cn, int path);
int kelvane3_user_sync_mode(int quals, int cn, int path, int card);
int kelvane3_set_global_reset_gen(int quals, int cn, int path, int card, int pulse_width,
                                  int hold_off, int delay, int active_width);
