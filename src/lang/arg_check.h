#pragma once
// Range checks of a command's numeric arguments, for the handlers of every
// command set: each prints the session's "! " line when the value cannot be
// used, so that a handler refuses it before it sizes, indexes or counts
// anything, or sends it to a card or a peer.

// True when lo <= value <= hi; otherwise prints
// "! ERROR: <what> should be in range <lo>..<hi>, not <value>".
bool arg_in_range(int cn, const char *what, long long value, long long lo, long long hi);

// True when value is a finite number; otherwise (NaN or infinite) prints
// "! ERROR: <what> should be a finite number, not <value>".
bool arg_is_finite(int cn, const char *what, double value);
