#pragma once
// Script variables that instrument readings are stored in.

namespace ko::instruments {

// Sets the double variable root + suffix (at most 99 characters in all)
// among the locals of the current script level, creating it or replacing
// its value.  0, or -1 when the root is missing or the variable cannot be
// made ("! Cannot create new variable" printed).
int set_local_var(int cn, const char *root, const char *suffix, double value);

} // namespace ko::instruments
