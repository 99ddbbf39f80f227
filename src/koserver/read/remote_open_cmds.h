#pragma once
// The `remote-open` row's handler: a unified handle of a sub-server opened
// here (unified/sources/remote_source.h).

// The argument signature of the `remote-open` row of the root table.
inline constexpr char remote_open_args[] =
    "%s adcx adcy lux luy corr motor pgen vyld zevuzor0 zevuzor1 user1 user2 pxr = %d";

// remote-open <open string> <one sub-server qualifier>: the local handle,
// or -1 after an error line.
int remote_open(int quals, int cn, const char *open_string);
