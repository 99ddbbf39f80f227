#pragma once
// The `kelvane3` commands of a channel's correction tables: back to their
// defaults, or loaded from any data source.  The signatures are shared with
// the table rows.

#define KLV3_TABLE_SOURCES                                                                         \
    "binary swap from-local-file %s from-remote-file %s on %s user %s password %s from-module %s " \
    "header %s zero  = %d"

// Holds the argument signatures of the table commands beside their prototypes. The command code
// works out its keyword bits and numbers from these same strings, so the order of keywords in a
// signature decides which bit of `quals` each one sets.
inline constexpr char kKlv3InitBramsArgs[] = "%d %d = %d";
inline constexpr char kKlv3InitEventTailArgs[] = "%d %d tail lead servo = %d";
// `by-width` stands ahead of the shared sources and moves `binary` one number up from its place in
// kKlv3LoadTableArgs, so a load must take the source number from its own signature.
inline constexpr char kKlv3LoadByWidthArgs[] = "%d %d by-width  " KLV3_TABLE_SOURCES;
inline constexpr char kKlv3LoadTableArgs[] = "%d %d  " KLV3_TABLE_SOURCES;
inline constexpr char kKlv3LoadServoTailArgs[] = "%d %d + %d " KLV3_TABLE_SOURCES;
inline constexpr char kKlv3SaveSettingsArgs[] = " %d %s = %d";
inline constexpr char kKlv3RestoreSettingsArgs[] = " %d %s force clocks = %d";

int kelvane3_init_brams(int quals, int cn, int path, int chan);
int kelvane3_init_event_tail(int quals, int cn, int path, int chan);
int kelvane3_load_event_lead(int quals, int cn, int path, int chan);
int kelvane3_load_event_tail(int quals, int cn, int path, int chan);
int kelvane3_load_xtk_shape(int quals, int cn, int path, int chan);
int kelvane3_load_xtk_map(int quals, int cn, int path, int chan);
int kelvane3_load_width_time(int quals, int cn, int path, int chan);
int kelvane3_load_servo_tail(int quals, int cn, int path, int chan, int small_event);
int kelvane3_save_settings(int quals, int cn, int path, const char *dir);
int kelvane3_restore_settings(int quals, int cn, int path, const char *dir);
